// Two one-pass block rings used in turn between one reader thread and one worker thread, so that
// a long stream of blocks cycles through a small, cache-resident area: the reader fills one
// ring's pass while the worker drains the other, and a ring is reset only once the worker has
// released every block of its pass. Used by the range hashing job and the byte-value counter.
#pragma once

#include <atomic>
#include <cstdint>

struct mbuf;

struct ring_pair {
    mbuf* ring[2];
    uint32_t pass_blocks;  // blocks per pass of each ring
    int32_t* slot[2];      // per ring and position: the user's index of the block committed there
    int32_t fill;          // reader: the ring it fills
    int32_t drain;         // worker: the ring it drains
    uint32_t drained;      // worker: blocks released from that ring in its pass
    // Whether each side looks for the other's hand-over for a short while (yielding) before
    // it sleeps: set while such looks succeed or sleeps end soon, cleared when a look fails.
    bool fill_spin;        // reader, waiting for the other ring to drain
    bool drain_spin;       // worker, waiting for a block
};

using ring_pair_make_fn = mbuf* (*)(uint64_t all_size, uint32_t block_size);

// Blocks per pass for a block size: about 4 MiB per ring, at least 1, at most what half of a
// range of range_blocks blocks needs.
uint32_t ring_pair_pass_blocks(uint64_t block_size, uint64_t range_blocks);
// NULL when a ring cannot be made (make is mbuf_init or a replacement).
ring_pair* ring_pair_new(uint64_t block_size, uint32_t pass_blocks, ring_pair_make_fn make);
void ring_pair_free(ring_pair* rp);  // NULL is allowed

// A side that waits for the other first looks for its hand-over for up to RING_PAIR_SPIN_NS
// (yielding the processor), while such waits have been short: a sleeping thread makes the
// other side pay a wake-up on every block (on a virtual machine tens of microseconds, as long as
// a fast digest of a 2 MiB block). Longer waits sleep at once.
inline constexpr int64_t RING_PAIR_SPIN_NS = 300000;

// Reader: the next block to fill. When the ring in use has no room left it turns to the other
// ring, waiting in 1 ms slices until the worker has drained it. NULL when stop is set or
// deadline_ms (monotonic) passes first.
uint8_t* ring_pair_get_free(ring_pair* rp, const std::atomic<uint8_t>& stop, int64_t deadline_ms);
// Reader: commits the block being filled with size bytes and the user's index of it.
int32_t ring_pair_commit(ring_pair* rp, uint64_t size, int32_t slot);
// Reader: every committed block released.
bool ring_pair_is_empty(ring_pair* rp);
// Reader: the same after waiting up to ms for a release.
bool ring_pair_wait_empty(ring_pair* rp, int32_t ms);

// Worker: the next committed block, its byte count and index, waiting up to ms; NULL when none.
uint8_t* ring_pair_wait_peek(ring_pair* rp, uint64_t* size, int32_t* slot, int32_t ms);
// Worker: done with that block.
void ring_pair_release(ring_pair* rp);
