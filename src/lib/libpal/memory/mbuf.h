// Block rings over one preallocated data area cut into equal blocks: the one-pass block queue
// mbuf between one reader thread and one worker thread, and the block pool mbuf2 that hands
// block descriptors to thread-pool tasks, and the slot ring rbuf that drops its oldest slot
// when full.
#pragma once

#include <atomic>
#include <cstdint>

struct pl_mutex;
struct pcond;
struct errp;

// ---------------------------------------------------------------------------------------------
// One-pass block queue. The producer fills blocks in order and commits each; the consumer takes
// them in the same order and releases each. Indices only grow between two resets and never
// wrap, so one pass (one range) holds at most max_queue_size blocks.

struct mbuf {
    uint64_t all_size;        // size of the data area (at least 3)
    uint32_t block_size;      // at least 1, at most all_size
    uint64_t in_use;          // committed and not yet released
    uint64_t max_queue_size;  // all_size / block_size: blocks per pass
    uint8_t* base;            // the data area, not zeroed
    uint8_t* short_block;     // the block committed with fewer than block_size bytes, or NULL
    uint64_t short_size;      // its byte count
    int32_t read_idx;         // next block to consume
    int32_t write_idx;        // next block to fill
    pl_mutex* lock;           // guards the counters and indices
    pcond* put_event;         // auto-reset, signalled at every commit
    pcond* release_event;     // auto-reset, signalled at every release
};

mbuf* mbuf_init(uint64_t all_size, uint32_t block_size);
int32_t mbuf_exit(mbuf* m);  // 0, or -1 for NULL
// Producer, before each range while the consumer is idle: empties the ring.
void mbuf_reset(mbuf* m);
// Bytes one pass can carry: max_queue_size x block_size.
uint64_t mbuf_capacity(mbuf* m);
// Producer, before a range: 0 when a range of len bytes fits in one pass, else -1 with errp
// filled (status -2): the producer would otherwise wait for a block that never comes free.
int32_t mbuf_check_len(mbuf* m, uint64_t len, errp* errp);
// Producer: the block to fill next, or NULL when the pass is full (it stays full until the
// next mbuf_reset: releases do not make room).
uint8_t* mbuf_get_free(mbuf* m);
// Producer: whether write_idx has reached max_queue_size.
bool mbuf_pass_full(mbuf* m);
// Producer: commits the block being filled with size bytes (1..block_size); 0, or -1 with
// nothing committed.
int32_t mbuf_alloc_unref(mbuf* m, uint64_t size);
// Every committed block released.
bool mbuf_is_empty(mbuf* m);
// Producer: waits up to ms for a release, then mbuf_is_empty.
bool mbuf_wait_empty(mbuf* m, int32_t ms);
// Consumer: the head block and its byte count, or NULL when nothing is committed.
uint8_t* mbuf_peek(mbuf* m, uint64_t* size);
// Consumer: waits up to ms for a commit, then mbuf_peek.
uint8_t* mbuf_wait_peek(mbuf* m, uint64_t* size, int32_t ms);
// Consumer: done with the head block. 0, or -1 when nothing was committed.
int32_t mbuf_release(mbuf* m);

// ---------------------------------------------------------------------------------------------
// Block pool for thread-pool tasks; not locked: only the submitting thread calls it, each task
// touches only its own descriptor and block.

// Descriptor of one block: data is set by mbuf2_get_block, the other fields are the user's.
struct mbuf2_block {
    uint8_t* data;
    uint64_t len;  // user: bytes read into the block
    uint64_t idx;  // user: the block's index within the range
    void* job;     // user: the owning job
};
static_assert(sizeof(mbuf2_block) == 32, "descriptor: data and three 64-bit user fields");

struct mbuf2 {
    uint64_t block_size;
    uint64_t max_idx;    // all_size / block_size: blocks that can be handed out
    uint64_t alloc_idx;  // next block to hand out
    uint8_t* data;       // ceil(all_size / block_size) x block_size bytes, not zeroed
    mbuf2_block* desc;   // ceil(all_size / block_size) descriptors, behind the record
};

mbuf2* mbuf2_init(uint64_t all_size, uint32_t block_size);
int32_t mbuf2_free(mbuf2* p);  // NULL is allowed; returns 0
// Blocks are handed out from the first again; descriptors keep their user fields.
void mbuf2_clear(mbuf2* p);
// The next descriptor with its data set, or NULL when every block was handed out.
mbuf2_block* mbuf2_get_block(mbuf2* p);

// ---------------------------------------------------------------------------------------------
// Slot ring: fixed slots, each a length header (u16 or u32 in host order) and its payload.
// A write into a full ring drops the oldest slot. Writers serialise on the lock; one reader
// takes slots in order.

struct rbuf {
    uint64_t BlockSize;      // slot size in bytes, header included
    uint64_t count;          // slots in use
    uint64_t slot_count;
    uint8_t* data;           // slot_count x BlockSize bytes
    uint64_t read_idx;       // running slot counters (slot = counter mod slot_count)
    uint64_t write_idx;
    uint64_t total_written;  // payload bytes written
    uint64_t written;        // slots written
    uint64_t dropped;        // slots dropped
    uint64_t dropped_bytes;  // payload bytes dropped
    std::atomic<int32_t> pending;  // payload bytes written and not yet consumed or dropped
    pl_mutex* lock;
    pcond* put_event;        // signalled after every write
    pcond* get_event;        // signalled after every read
    uint8_t wide_header;     // 1: 4-byte headers, 0: 2-byte headers
    uint32_t bs_byte;        // header size, 4 or 2
};

// slot_count slots of BlockSize bytes (header included; more than the header, at most 65535 + 2
// with 2-byte headers; the whole ring at most 2^31 - 1 bytes). NULL for bad sizes or without
// memory.
rbuf* rbuf_init(uint64_t slot_count, uint64_t block_size, uint8_t wide_header);
int32_t rbuf_exit(rbuf* r);  // 0, or -1 for NULL
// Reserves the next slot for size bytes and returns its payload area with the lock held (the
// caller copies and calls rbuf_unlock), or NULL without locking for a bad size.
uint8_t* rbuf_alloc_lock(rbuf* r, uint64_t size);
void rbuf_unlock(rbuf* r);
// Writes one payload: 0, or -1 (NULL block or bad size).
int32_t rbuf_write(rbuf* r, const void* block, uint64_t size);
// Reader: copies the oldest payload into out (cap bytes) and frees its slot. Its size, 0 when
// the ring is empty, or -1 when cap is too small (the slot stays).
int64_t rbuf_read(rbuf* r, void* out, uint64_t cap);
// Reader: waits up to ms for a write, then rbuf_read.
int64_t rbuf_wait_read(rbuf* r, void* out, uint64_t cap, int32_t ms);
