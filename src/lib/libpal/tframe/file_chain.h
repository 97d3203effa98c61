// Extent chain: moves the differing pieces of one copy block between devices for diff and sync.
// The owner adds the differing pieces of the block; adjacent pieces merge into runs (extents);
// then read passes fetch the extents from the input (and, for diff, from the output) and either
// compare them byte by byte into a difference collector or write them to the output (sync).
//
// Small extents travel in batches through packed extent requests, all integers little-endian:
//   read request : u64 base, then n entries {i32 off, i32 len} (off relative to base)
//   read reply   : per entry in request order {i32 got, got data bytes}; it stops after the
//                  first entry answered short (that entry included)
//   write request: u64 base, then entries {i32 off, i32 len, len data bytes} without gaps
//   write reply  : one i32 per processed entry (bytes written); it stops after the first entry
//                  written short (that entry included)
// The server routines file_chain_cpread_buf / file_chain_cpwrite_buf answer these requests over
// a positional read and write (the local file driver), and every reply a client receives is
// validated before it is used.
#pragma once

#include <atomic>
#include <cstdint>

struct errp;
struct mem_diff_ctx;
struct ptr_array;
struct file_chain_ctx;
struct file_chain_fctx;

// ---------------------------------------------------------------------------------------------
// Wire records (little-endian on the wire; serialised explicitly, never copied as structs).

struct file_chain_cpread_req {   // header of a packed read or write request
    uint64_t base;               // device offset the entries are relative to
};
static_assert(sizeof(file_chain_cpread_req) == 8, "request header: u64 base");

struct file_chain_cpread_ent {   // one entry of a packed read request
    int32_t off;
    int32_t len;
};
static_assert(sizeof(file_chain_cpread_ent) == 8, "read entry: i32 off, i32 len");

struct file_chain_cpwrite_req {  // entry header of a packed write request; len data bytes follow
    int32_t off;
    int32_t len;
};
static_assert(sizeof(file_chain_cpwrite_req) == 8, "write entry: i32 off, i32 len");

inline constexpr uint64_t FILE_CHAIN_REQ_HEAD = 8;   // bytes of the base
inline constexpr uint64_t FILE_CHAIN_ENT_SIZE = 8;   // bytes of one entry header
inline constexpr uint64_t FILE_CHAIN_GOT_SIZE = 4;   // bytes of one reply count

// A pass ended by its step callback while the owner left no error code.
inline constexpr int32_t FILE_CHAIN_STOPPED = -100;

// ---------------------------------------------------------------------------------------------
// Callbacks of the owner. dev is the device of the pass, handed through unchanged.

// Positional read: bytes read (0 at the end), or < 0.
using file_chain_pread_fn = int64_t (*)(void* dev, void* buf, uint64_t len, uint64_t off);
// Positional write: bytes written, or < 0.
using file_chain_pwrite_fn = int64_t (*)(void* dev, const void* buf, uint64_t len, uint64_t off);
// Sends a packed request and receives the reply (at most cap bytes): reply bytes, or < 0.
using file_chain_cp_fn = int64_t (*)(void* dev, const void* req, uint64_t req_len, void* reply,
                                     uint64_t cap);
// Progress and stop hook between pieces of work: non-zero stops the pass.
using file_chain_step_fn = int32_t (*)(file_chain_ctx* chain, file_chain_fctx* side);
// Called when a device operation of the side failed (op, is_read and err_off are set).
using file_chain_error_fn = int32_t (*)(file_chain_ctx* chain, file_chain_fctx* side);

// ---------------------------------------------------------------------------------------------
// Records.

struct file_chain_extent {
    int32_t off;      // relative to the pass base
    int32_t len;
    int32_t got;      // bytes read into buf
    int32_t written;  // bytes written from buf
    uint8_t* buf;     // len bytes, not cleared
};

// One side of the chain (the input, or the output of a diff).
struct file_chain_fctx {
    uint8_t* req;            // max_io bytes
    uint8_t* reply;          // max_io bytes
    uint64_t base;           // offset of the pass on its device
    uint64_t reply_need;     // reply bytes the current read batch needs
    uint64_t req_used;       // request bytes the current batch uses
    uint64_t first;          // list index of the batch's first extent
    uint64_t batch_count;    // entries in the batch
    const char* op;          // failed operation: "pread", "cpread", "pwrite" or "cpwrite"
    void* dev;               // device of the current pass
    uint64_t err_off;        // offset reported with the failure
    uint32_t is_read;        // 1 read failure, 0 write failure
    int64_t step_read;       // bytes since the owner last took them (the owner may reset them)
    int64_t step_written;
    int64_t pass_read;       // bytes of the current pass
    int64_t pass_written;
    ptr_array* extents;      // file_chain_extent*, from file_chain_begin to file_chain_end
    // The owner's class for a failure of this side (set by its error callback); each side has
    // its own, so two passes that run at once never overwrite each other's failure.
    std::atomic<int32_t> error_code;
};

// The chain. The owner fills the fields up to max_io, then calls file_chain_init.
struct file_chain_ctx {
    uint8_t has_target;            // 1: the output side is read too (diff)
    uint8_t packed_read;           // batch the reads of both sides
    uint8_t packed_write;          // batch the writes
    file_chain_pread_fn pread;
    file_chain_pwrite_fn pwrite;
    file_chain_cp_fn cpread;
    file_chain_cp_fn cpwrite;
    file_chain_step_fn step;
    file_chain_error_fn error;
    void* user;                    // the owner
    uint64_t max_io;               // largest transfer and size of every request/reply buffer
    // Shared by the two read passes of a diff, which may run at the same time.
    std::atomic<int32_t> stop_result;  // last non-zero value of step
    std::atomic<int32_t> error_code;   // set by the owner's callbacks (class or stop code)
    int32_t run_off;               // run being collected by file_chain_add
    int32_t run_len;
    file_chain_fctx* src;          // input side
    file_chain_fctx* fctx;         // output side (has_target only)
};

// Operations of the file the server routines serve; user is handed through unchanged.
struct file_chain_fops {
    int64_t (*pread)(void* user, void* buf, uint64_t len, uint64_t off);
    int64_t (*pwrite)(void* user, const void* buf, uint64_t len, uint64_t off);
    int32_t (*vperror)(void* user, errp* e);  // fills e from the file's last error; may be NULL
};

// ---------------------------------------------------------------------------------------------
// Chain operations. Results: 0, or below 0 (the owner's error code, FILE_CHAIN_STOPPED for a
// stop without one, -1 for a malformed reply or a failure without a code, -8 without memory).

// Creates src and, with has_target, fctx (buffers of max_io bytes each): 0, -2 (max_io 0 or
// above 2^31 - 1) or -8. Packed batches are used only when max_io is at least 16.
int32_t file_chain_init(file_chain_ctx* chain);
void file_chain_free(file_chain_ctx* chain);
// Starts a copy block: clears the stop and error codes, the run and both sides' batches, and
// gives each side a new empty extent list. 0 or -8.
int32_t file_chain_begin(file_chain_ctx* chain);
// Adds a differing piece (off, len >= 0 relative to the block); len 0 ends the collection (the
// open run is pushed and each side's list is sorted by length). 0, -2 (bad piece) or -8.
int32_t file_chain_add(file_chain_ctx* chain, int32_t off, int32_t len);
// Read pass over src / fctx at base of dev. count (may be NULL) receives the bytes read.
int32_t file_chain_pread(void* dev, file_chain_ctx* chain, uint64_t base, int64_t* count);
int32_t file_chain_pread2(void* dev, file_chain_ctx* chain, uint64_t base, int64_t* count);
// Write pass: src's extents (got bytes each) are written to dev at base.
int32_t file_chain_pwrite(void* dev, file_chain_ctx* chain, uint64_t base, int64_t* count);
// Compares every src extent with its fctx extent (paired by offset) into the collector: the
// first non-zero result of the collector (-1, -2, -4), or 0; -2 when the sides do not pair.
int32_t file_chain_diff(file_chain_ctx* chain, mem_diff_ctx* collector);
// Frees both sides' extent lists and every extent's buffer.
void file_chain_end(file_chain_ctx* chain);

// Extents of a side, in their current order (count and the i-th), for tests and owners.
uint64_t file_chain_extent_count(const file_chain_fctx* side);
const file_chain_extent* file_chain_extent_at(const file_chain_fctx* side, uint64_t i);

// ---------------------------------------------------------------------------------------------
// Server routines: serve one packed request over the file operations. Reply (or result) bytes,
// or -1 with e (may be NULL) filled. Malformed requests (too short, a negative offset or length,
// an entry past the end of the request, a reply that would not fit) are refused without reading
// or writing outside the buffers.
int64_t file_chain_cpread_buf(void* user, const file_chain_fops* ops, const void* req,
                              uint64_t req_len, void* reply, uint64_t cap, errp* e);
int64_t file_chain_cpwrite_buf(void* user, const file_chain_fops* ops, const void* req,
                               uint64_t req_len, void* results, uint64_t cap, errp* e);
