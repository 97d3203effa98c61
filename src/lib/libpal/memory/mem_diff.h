// Byte-sum accumulator of the block-parallel digests and the difference collector of the
// comparison jobs.
#pragma once

#include <cstdint>

struct pl_mutex;
struct lbuf;

// ---------------------------------------------------------------------------------------------
// Byte-sum accumulator: every block digest is added byte position by byte position into 32-bit
// sums; the combined digest is, per position, the CRC-8 of the sum's four little-endian bytes.
// Addition commutes, so the result does not depend on the order of the blocks. The digest of
// each block of the current range is also kept as a record (slot = block index in the range).

struct mem_add_ctx {
    int32_t width;        // bytes per digest (16, 20, 32 or 64; at most 512)
    int32_t r_count;      // record slots; 0 keeps no records
    uint32_t* sums;       // width sums, modulo 2^32
    uint8_t* records;     // width x r_count bytes, or NULL when r_count is 0
    char* hex;            // 2 x width + 1 bytes of scratch for the records text
    int32_t now_r_count;  // digests added since the last clear (guarded by lock)
    pl_mutex* lock;       // serialises additions
};

// sums_text: initial sums as written by mem_add_get_sum, or NULL / "" for zero sums. A text
// that is refused logs "set_sum [%s] failed\n" and leaves the sums at 0. NULL without memory
// or for a width outside 1..512 or a negative r_count.
mem_add_ctx* mem_add_malloc(int32_t width, int32_t r_count, const char* sums_text);
// Exactly width comma-separated hexadecimal fields of at most 32 bits each: 0; anything else
// -1 with the sums unchanged. now_r_count becomes 0 in both cases.
int32_t mem_add_set_sum(mem_add_ctx* acc, const char* text);
// Adds one digest of width bytes (not NULL) and stores it in record slot `slot`
// (0 <= slot < r_count; not checked when no records are kept). Safe from several threads.
void mem_add_buf(mem_add_ctx* acc, const uint8_t* digest, int32_t slot);
// Forgets the records of the range (now_r_count = 0); the sums stay.
void mem_add_clear(mem_add_ctx* acc);
// The combined digest (width bytes): 0, or -1 when cap < width.
int32_t mem_add_get_digest(mem_add_ctx* acc, uint8_t* out, uint64_t cap);
// The sums as "%x" fields joined by ",": 0, or -1 with an empty text when cap is too small.
int32_t mem_add_get_sum(mem_add_ctx* acc, char* text, uint64_t cap);
// The records of the current range as lower-case hex joined by "|" (empty without records):
// 0, or -1 with an empty text when cap is too small.
int32_t mem_add_get_record(mem_add_ctx* acc, char* text, uint64_t cap);
int32_t mem_add_free(mem_add_ctx* acc);  // NULL is allowed; returns 0

// The getters, mem_add_clear and mem_add_set_sum take no lock: call them only while no
// addition runs (after the pool that adds is idle).

// ---------------------------------------------------------------------------------------------
// Difference collector: counts the differences of compared buffers, keeps the first ones up to
// a limit as records and carries a status.

enum : int32_t {
    MDIFF_STOP_MODE = 0x1,  // end the comparison with -4 when the limit is reached
    MDIFF_BS_MODE = 0x4,    // one record per differing block instead of one per differing byte
};

// Record of byte mode.
struct mem_diff_byte_rec {
    uint64_t offset;  // offset of the differing byte
    uint8_t a;        // the byte of the first buffer
    uint8_t b;        // the byte of the second buffer
};
static_assert(sizeof(mem_diff_byte_rec) == 16, "byte record: u64 offset, two bytes, padding");

// Record of block mode.
struct mem_diff_bs_rec {
    uint64_t offset;  // offset of the differing block
};
static_assert(sizeof(mem_diff_bs_rec) == 8, "block record: u64 offset");

struct mem_diff_ctx {
    int32_t flag;     // MDIFF_STOP_MODE | MDIFF_BS_MODE
    int64_t limit;    // records kept (at least one is always kept)
    uint8_t full;     // set once the limit was reached; later differences are only counted
    uint64_t count;   // differences counted (bytes or blocks), also past the limit
    int32_t status;   // 0 none, -1 out of memory, -2 length mismatch, -3 differences, -4 limit
                      // reached in stop mode
    uint64_t end;     // offset + length of the last comparison that completed
    lbuf* list;       // records in the order found (mem_diff_byte_rec or mem_diff_bs_rec)
};

mem_diff_ctx* mem_diff_malloc(int32_t flag, int32_t limit);  // NULL without memory
int32_t mem_diff_free(mem_diff_ctx* diff);                   // NULL is allowed; returns 0
// Compares two buffers that stand at offset: 0, -1 (no memory for a record), -2 (unequal
// lengths) or -4 (limit reached in stop mode). Byte mode first skips buffers that are equal.
int32_t mem_diff_cmp(mem_diff_ctx* diff, uint64_t offset, const void* a, uint64_t a_len,
                     const void* b, uint64_t b_len);
// The same comparison; byte mode walks the bytes without testing the whole buffers first.
int32_t mem_diff_cmp_bytes(mem_diff_ctx* diff, uint64_t offset, const void* a, uint64_t a_len,
                           const void* b, uint64_t b_len);
// Records one differing block (block mode only): 0, -1 or -4.
int32_t mem_diff_add_bs(mem_diff_ctx* diff, uint64_t offset, uint64_t length);
void mem_diff_set_status(mem_diff_ctx* diff, int32_t status);
int32_t mem_diff_get_status(mem_diff_ctx* diff);
lbuf* mem_diff_get_list(mem_diff_ctx* diff);
uint64_t mem_diff_get_list_count(mem_diff_ctx* diff);
uint64_t mem_diff_get_count(mem_diff_ctx* diff);
uint64_t mem_diff_get_end(mem_diff_ctx* diff);

// Record allocator of every collector (lbuf_slab_malloc unless replaced); a test replaces it to
// simulate a lack of memory. NULL restores the default.
using mem_diff_alloc_fn = void* (*)(lbuf* list);
void mem_diff_set_alloc_fn(mem_diff_alloc_fn fn);
