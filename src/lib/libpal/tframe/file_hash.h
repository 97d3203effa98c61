// Range hashing job: the digests of a hash mode mask over a byte source that the job reads
// itself, one byte range at a time.
//
// Whole-stream modes (md5, sha1, sha256, sha512, sm3, xxh3) run one streaming context over all
// ranges in the order they are given. Block-parallel p modes cut each range into blocks of bs
// bytes, digest every block alone and add the block digests into a byte-sum accumulator; the
// per-block digests of the last range stay available as records.
//
// Three ways to digest a range:
//  - pool: only p modes are selected and use_pool is set; the blocks are digested in parallel
//    on a thread pool ("phash_thread_pool_<i>" or a shared pool);
//  - ring: the caller's thread reads blocks into two small block rings used in turn and the
//    "hash_cal" thread digests them, so reading and digesting overlap in a cache-sized area;
//  - inline: no ring could be made; the caller's thread reads and digests each block.
// All three give the same digests.
//
// Reads go through a read-ahead buffer (2 MiB by default) that turns block reads into large
// sequential reads. A short read is not the end of the source: the read-ahead reads on until
// its buffer is full or a read returns 0.
//
// The state of every digest can be saved as a resume text after a range and given to a new job,
// which then continues the digests where the old one stopped.
#pragma once

#include <atomic>
#include <cstdint>

#include "libpal/hash/pal_digest.h"
#include "libpal/tframe/thread_pool.h"

struct errp;
struct mbuf;
struct mbuf2;
struct mem_add_ctx;
struct ring_pair;
struct os_thread;
struct str_buf;
struct str_vector;

// Positional read of the source: bytes read, 0 at the end, < 0 on error.
using file_hash_read_fn = int64_t (*)(void* user, void* buf, uint64_t len, uint64_t offset);
// Fills the error record from the source's own last error.
using file_hash_vperror_fn = int32_t (*)(void* user, errp* e);

// Limits of the block size: at least 1 byte, below 2 GiB (one-shot digests take i32 lengths).
inline constexpr uint64_t FILE_HASH_BS_MAX = 0x7fffffffULL;
inline constexpr uint64_t FILE_HASH_RA_SIZE = 0x200000;       // default read-ahead size
inline constexpr uint32_t FILE_HASH_TIMEOUT_MS = 120000;      // default end-of-range wait

// Filled by the caller of file_hash_open.
struct file_hash_param {
    uint32_t mask;                  // file_hash_flag: non-zero, at most FILE_HASH_MASK
    void* user;                     // passed unchanged to read and vperror
    file_hash_read_fn read;         // NULL: os_file_pread with user as the os_file
    file_hash_vperror_fn vperror;   // required when read is given
    uint32_t timeout_ms;            // end-of-range wait; 0 means 120000
    int64_t end;                    // the read-ahead reads nothing at or past it; 0: no limit
    uint64_t ra_size;               // read-ahead buffer size; 0 means 2 MiB
    uint64_t bs;                    // block size of the p modes and unit of the reads
    int32_t bs_count;               // blocks per range; 0: the first range fixes it
    uint8_t use_pool;               // digest the blocks of p modes on a thread pool
    const char* ctx_text;           // resume text or NULL; copied
    thread_pool* pool;              // a pool to share instead of creating one, or NULL
    const void* attrs;              // 16-byte thread attribute block or NULL; copied
};

// Read-ahead reader of one job.
struct file_hash_readahead {
    uint64_t size;                  // buffer size
    uint8_t* buf;
    uint64_t consumed;              // bytes of the buffer already handed out
    uint64_t filled;                // valid bytes in the buffer; 0 = empty
    int64_t end;                    // limit, 0 = none
    uint64_t buf_off;               // source offset of the buffer's first byte
    void* user;
    file_hash_read_fn read;
    int64_t eof;                    // offset at which the source was seen to end, -1 unknown
};

// The job. Created by file_hash_open, freed by file_hash_free.
struct file_hash_ctx {
    uint32_t mask;
    void* user;
    file_hash_read_fn read;
    file_hash_vperror_fn vperror;
    struct errp* errp;              // the caller's error record, filled on every failure
    uint64_t bs;
    int32_t bs_count;               // blocks per range: max_len / bs rounded up
    uint64_t max_len;               // longest range accepted, a multiple of bs; 0 until known
    char* ctx_text;                 // owned copy of the resume text, or NULL
    uint8_t use_pool;               // cleared when any whole-stream mode is selected
    int32_t timeout_ms;

    // Accumulators of the selected p modes (NULL when not selected).
    mem_add_ctx* pmd5;
    mem_add_ctx* psha1;
    mem_add_ctx* psha256;
    mem_add_ctx* psha512;
    mem_add_ctx* psm3;
    mem_add_ctx* pxxh3;
    // Contexts of the selected whole-stream modes (NULL when not selected).
    pl_md5_ctx* md5;
    pl_sha1_ctx* sha1;
    pl_sha256_ctx* sha256;
    pl_sha512_ctx* sha512;
    pl_sm3_ctx* sm3;
    XXH3_state_s* xxh3;

    str_buf* text;                  // resume and record texts are assembled here
    uint8_t* attrs;                 // own copy of the 16 attribute bytes, or NULL
    file_hash_readahead* ra;
    mbuf2* pool_blocks;             // block pool of the pool path
    uint8_t* side;                  // p-mode digests of blocks read ahead, one slot per pool block
    ring_pair* ring;                // block rings of the ring path, used in turn
    uint8_t shared_pool;            // 1 when pool came from the parameter
    thread_pool* pool;              // shared or own
    os_thread* thread;              // "hash_cal" of the ring path
    std::atomic<uint8_t> stop;      // tells "hash_cal" to end
    uint8_t* inline_buf;            // bs bytes, used when no ring could be made

    pool_run run;                   // the pool path's blocks of one range on the pool
    std::atomic<int32_t> refs;      // owner, plus one while "hash_cal" runs; the last frees
    uint8_t env_ready;              // file_hash_init_env has run successfully
    uint64_t range_bytes;           // bytes the last range read (fewer when the source ended)
    uint32_t spent;                 // whole-stream modes whose final was taken
    uint8_t final_digest[6][PL_DIGEST_MAX_LEN];  // their digests, in the fixed mode order
};

// The job, or NULL with e filled (nothing left allocated). Statuses: -37 for a mask above
// 0xfff; -2 for mask 0, a negative end, a block size of 0 or of 2 GiB or more, a missing error
// callback, or a resume text that is refused (a selected mode's line missing or not restorable);
// -8 without memory.
file_hash_ctx* file_hash_open(const file_hash_param* param, errp* e);
// Allocates the digest contexts, accumulators, pool and ring once max_len is known; 0 or -1.
int32_t file_hash_init_env(file_hash_ctx* job);
// Digests [offset, offset + len): 0 or -1 with errp filled. A short block (the source ended)
// ends the range without failure; a source that yields 0 bytes inside a range fails with -110.
int32_t file_hash_cal(file_hash_ctx* job, uint64_t offset, uint64_t len);
// The digest of the first mode in the fixed order that is selected and in asked: 0, or -1
// when none is or cap is below its digest size. A whole-stream final spends its context.
int32_t file_hash_get_digest(file_hash_ctx* job, uint32_t asked, uint8_t* out, uint64_t cap);
// The resume text of every selected mode, one line per mode ("<name> <context text>"), no
// newline at the end: 0, or -1 with an empty text when it does not fit in cap.
int32_t file_hash_get_ctx(file_hash_ctx* job, char* text, uint64_t cap);
// The per-block digests of the last range, one line per p mode ("<name> <hex>|<hex>|..."),
// then the records are forgotten. text NULL only forgets them. 0, or -1 with an empty text
// when the text does not fit.
int32_t file_hash_get_record(file_hash_ctx* job, char* text, uint64_t cap);
// Splits one record line (changed in place) into its digest texts: 0, or -1 without a blank.
int32_t file_hash_parse_record(char* line, str_vector* vec);
// Copies the body of the mode's line of a resume text into out (empty when absent): 0, or -1
// (out empty) when the body does not fit in cap.
int32_t file_hash_find_ctx(const char* text, uint32_t bit, char* out, uint64_t cap);
// Stops the job's threads and frees it; 0 (also for NULL).
int32_t file_hash_free(file_hash_ctx* job);

// Test seam: the block ring constructor (mbuf_init unless replaced), so that a test can take the
// inline path. NULL restores the default.
using file_hash_ring_fn = mbuf* (*)(uint64_t all_size, uint32_t block_size);
void file_hash_set_ring_fn(file_hash_ring_fn fn);
