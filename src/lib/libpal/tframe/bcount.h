// Byte-value counter: how often each of the 256 byte values occurs in the byte ranges of a
// source, range by range, with the counts kept as a resumable text and rendered as a
// distribution table.
//
// Two ways to count a range: on a thread pool ("bcount_thread_pool_<i>", one task per block,
// each merged once under a lock), or through two small block rings used in turn that the
// caller's thread fills and the "bcount_cal" thread counts (an inline buffer when no ring could
// be made).
#pragma once

#include <atomic>
#include <cstdint>

#include "libpal/tframe/thread_pool.h"

struct errp;
struct mbuf;
struct mbuf2;
struct os_thread;
struct pl_mutex;
struct ring_pair;
struct thread_pool;

// Positional read of the source: bytes read, 0 at the end, < 0 on error.
using file_bcount_read_fn = int64_t (*)(void* user, void* buf, uint64_t len, uint64_t offset);
// Fills the error record from the source's own last error.
using file_bcount_vperror_fn = int32_t (*)(void* user, errp* e);

inline constexpr uint64_t FILE_BCOUNT_BS = 0x200000;         // default block size
inline constexpr uint64_t FILE_BCOUNT_BS_MAX = 0x7fffffffULL;
inline constexpr uint32_t FILE_BCOUNT_TIMEOUT_MS = 120000;
inline constexpr uint64_t FILE_BCOUNT_TEXT_SIZE = 4096;       // holds the counts text below 2^56

// Filled by the caller of file_bcount_open.
struct file_bcount_param {
    void* user;                      // passed to the callbacks
    file_bcount_read_fn read;        // NULL: os_file_pread with user as the os_file
    file_bcount_vperror_fn vperror;  // required when read is given
    uint64_t bs;                     // block size; 0 means 2 MiB
    uint8_t use_pool;
    const char* counts_text;         // initial counts as text; never NULL, may be empty
    const void* attrs;               // 16-byte thread attribute block or NULL
};

// The counter.
struct file_bcount_ctx {
    void* user;
    file_bcount_read_fn read;
    file_bcount_vperror_fn vperror;
    struct errp* errp;               // the caller's error record
    uint8_t use_pool;
    uint64_t bs;
    uint64_t counts[256];            // count of byte value i at index i
    pl_mutex* lock;                  // pool path: serialises the merges into counts
    mbuf2* pool_blocks;              // block pool of the pool path
    ring_pair* ring;                 // block rings of the ring path, used in turn
    thread_pool* pool;               // own pool of the pool path
    os_thread* thread;               // "bcount_cal" of the ring path
    std::atomic<uint8_t> stop;       // tells "bcount_cal" to end
    uint8_t* inline_buf;             // bs bytes, used when no ring could be made
    uint8_t* bounce;                 // aligned read buffer for blocks that are not aligned

    uint64_t max_len;                // capacity fixed by the first range (a multiple of bs)
    int64_t eof;                     // offset at which the source was seen to end, -1 unknown
    uint64_t range_bytes;            // bytes the last range read (fewer when the source ended)
    uint8_t attrs[16];
    uint8_t has_attrs;
    pool_run run;                    // the pool path's blocks of one range on the pool
    std::atomic<int32_t> refs;       // owner, plus one while "bcount_cal" runs; the last frees
};

// The counter, or NULL with e filled: -2 for a block size of 2 GiB or more, a missing error
// callback or an initial counts text that is not empty and not 256 hexadecimal fields; -8
// when the pool cannot be made.
file_bcount_ctx* file_bcount_open(const file_bcount_param* param, errp* e);
// Adds the byte values of [offset, offset + len): 0 or -1 with errp filled. A range longer than
// the capacity fixed by the first range is refused (-2). A short block ends the range; a source
// that yields 0 bytes inside a range fails with -110.
int32_t file_bcount_cal(file_bcount_ctx* ctx, uint64_t offset, uint64_t len);
// The counts text: the 256 counts as "%llx" joined by ",". 0, or -1 with an empty text when it
// does not fit in cap.
int32_t file_bcount_get_ctx(file_bcount_ctx* ctx, char* text, uint64_t cap);
// The distribution table of a counts text (os_free it), or NULL when the text does not hold
// exactly 256 fields.
char* file_bcount_report(const char* counts_text);
// The distribution table of 256 counts and their total, or NULL without memory.
char* file_bcount_report_imp(const uint64_t counts[256], uint64_t total);
// Stops the counter's threads and frees it; 0 (also for NULL).
int32_t file_bcount_free(file_bcount_ctx* ctx);

// Adds the byte values of data to counts (several interleaved sub-tables, one merge).
void file_bcount_count(const uint8_t* data, uint64_t len, uint64_t counts[256]);

// Test seam: the block ring constructor (mbuf_init unless replaced). NULL restores the default.
using file_bcount_ring_fn = mbuf* (*)(uint64_t all_size, uint32_t block_size);
void file_bcount_set_ring_fn(file_bcount_ring_fn fn);
