// Copy engine: the option record, the job context, the result classes and every call of the
// engine (options and usage, job set-up and shutdown, device open and totals, the read and write
// steps, the worker loop, the progress and summary output, diff and sync).
//
// Who implements what (one header, two sets of source files):
//   dd_opt.cpp  : option record, keyword table, parsing, usage, signal callback, lib init/exit.
//   dd_job.cpp  : dd_open, dd_work, dd_wait_stop, dd_stop, dd_close, dd_close_now,
//                 dd_add_proxy.
//   dd_crypt.cpp: the stream cipher dd_crypt_init/_buf/_free.
//   the other dd_*.cpp files: device open/resume/totals, read/write and error classes, the worker
//                 loop with retry and cool-down, progress and summary output.
// Notes for the worker side:
//   - The stop bit (DD_F_STOP in ctx->flags) and the cancel records' stop words are atomics written
//     by the signal callback; check `ctx->flags & DD_F_STOP` once per step.
//   - SIGUSR1 never prints from the signal handler: it sets ctx->summary_req. The worker, at its
//     next check (once per step, in waits), does `if (ctx->summary_req.exchange(0))
//     dd_print_summary(ctx, 0);`.
//   - ctx->running is set to 1 by dd_work before the thread starts and cleared by the worker at
//     its very end (after dd_close_now); dd_close polls it.
//   - A read of a stream input (stdin, pipe, FIFO) cannot be cut short by a stop request: store
//     os_get_mono_ms() into ctx->stream_read_ms just before such a read and 0 right after it.
//     dd_wait_stop then reports the stop (8) after a short grace while the worker stays blocked;
//     dd_close leaves such a worker detached with its context (never cancelled, never freed
//     under it), so the worker must not touch anything outside the context after its read.
//   - ctx->result: the worker stores its final class there too (besides returning it).
//   - dd_work fills bad_skip_sectors (128 when 0), bad_retry_count, bad_fill_str, retry_* and the
//     mode records; ibuf/obuf are aligned (os_malloc_align, freed with os_free_align).
#pragma once

#include <atomic>
#include <cstdint>

#include "libblock/block.h"
#include "libnet/net.h"
#include "libpal/hash/pal_digest.h"
#include "libpal/tframe/file_chain.h"

struct os_thread;
struct thread_pool;
struct cipher_bs_ctx;
struct mem_diff_ctx;

// ---------------------------------------------------------------------------------------------
// Version and identity of the program.

inline constexpr const char* DD_APP_NAME = "zqdd";
inline constexpr const char* DD_APP_VER = "1.7.7.0";
inline constexpr uint32_t DD_APP_VER_ID = 0x01070700;
inline constexpr const char* DD_APP_DATE = "2025-11-27";
inline constexpr const char* DD_APP_DESC = "convert and copy a file [staic]";

// ---------------------------------------------------------------------------------------------
// Job kinds (dd_opt.mode / dd_ctx.mode).

enum : int32_t {
    DD_MODE_COPY = 0,
    DD_MODE_CLEAR = 1,
    DD_MODE_HASH = 2,
    DD_MODE_DIFF = 3,       // as requested; stored as DD_MODE_DIFF_HASH by dd_work
    DD_MODE_DIFF_HASH = 4,
    DD_MODE_DIFF_BIN = 5,
    DD_MODE_SYNC = 6,
    DD_MODE_BCOUNT = 7,
};

// ---------------------------------------------------------------------------------------------
// The flag word. Bits 0-9 conv, 16-19 iflag, 20-22 oflag, 24-27 status, the rest by keywords or
// the job.

enum : uint32_t {
    DD_F_NOTRUNC = 1u << 0,
    DD_F_SYNC = 1u << 1,
    DD_F_NOERROR = 1u << 2,
    DD_F_FSYNC = 1u << 3,
    DD_F_SWAB = 1u << 4,
    DD_F_RESUME = 1u << 5,
    DD_F_BAD_READ = 1u << 6,
    DD_F_OFF_BLOCKS = 1u << 7,
    DD_F_CAL_ONE_TASK = 1u << 8,
    DD_F_CAL_FORCE_LOCAL = 1u << 9,
    DD_F_SKIP_BYTES = 1u << 16,
    DD_F_IDIRECT = 1u << 17,
    DD_F_IFILE = 1u << 18,    // set by default; iflag=file clears it
    DD_F_VSS = 1u << 19,
    DD_F_SEEK_BYTES = 1u << 20,
    DD_F_ODIRECT = 1u << 21,
    DD_F_OFILE = 1u << 22,    // set by default; oflag=file clears it
    DD_F_NONE = 1u << 24,
    DD_F_NOXFER = 1u << 25,
    DD_F_MD5 = 1u << 26,
    DD_F_SHA1 = 1u << 27,
    DD_F_REBLOCK = 1u << 28,  // obs differs from ibs (set by dd_work)
    DD_F_COUNT = 1u << 29,    // a count was given
    DD_F_STOP = 1u << 30,     // stop requested
};

// Bit positions of the word lists.
inline constexpr int DD_CONV_SHIFT = 0;
inline constexpr int DD_IFLAG_SHIFT = 16;
inline constexpr int DD_OFLAG_SHIFT = 20;
inline constexpr int DD_STATUS_SHIFT = 24;

// ---------------------------------------------------------------------------------------------
// Result classes of the worker; the process exit status is the class without its sign.

enum : int32_t {
    DD_OK = 0,
    DD_ERR_FATAL = -1,   // set-up failure, device missing, not implemented, no memory, disk
                         // full, or a copy that wrote other than the expected number of bytes
    DD_ERR_OPEN = -2,
    DD_ERR_READ = -3,
    DD_ERR_WRITE = -4,
    DD_ERR_DIFF = -5,
    DD_ERR_LENGTH = -6,
    DD_ERR_NODATA = -7,
    DD_ERR_STOP = -8,
};

// ---------------------------------------------------------------------------------------------
// The option record. One process-wide instance (g_dd_opt), filled by main from the arguments and
// copied into the job by dd_work.

inline constexpr int DD_BAD_FILL_MAX = 32;

struct dd_opt {
    int32_t mode;
    uint32_t flags;
    char* if_;          // input name or URL as given ("if"); NULL: the job uses "/dev/stdin"
    char* of;           // output name or URL; NULL: "/dev/stdout"
    char* proxy;        // name of a proxy entry
    char* proxy_url;    // proxy URL
    int64_t count;      // input blocks to process (with DD_F_COUNT)
    int64_t seek;       // output start, obs blocks or bytes
    int64_t skip;       // input start, ibs blocks or bytes
    int32_t ibs;
    int32_t obs;
    int32_t mbs;        // digest block size of diff and sync
    int32_t bs_count;   // blocks per step of clear, hash, bcount, diff and sync
    int32_t bad_retry_count;
    int32_t bad_skip_sectors;
    char bad_fill_str[DD_BAD_FILL_MAX + 1];
    int32_t retry_kind;             // 1 by time, 2 by count
    int32_t retry_delay_seconds;
    int32_t retry_timeout_minutes;
    int32_t retry_count;
    uint8_t disable_os_hibernate;
    uint8_t disable_pack_transport;
    int64_t cool_work_ms;
    int64_t cool_rest_ms;
    int32_t clear_chr;  // 0-255, 256 random
    uint32_t hash_mode; // file_hash_flag mask
    uint32_t bcount_kind;
    int32_t diff_what;  // 2 by byte, 4 by block
    int32_t diff_max;
    const void* thread_attrs;  // 16-byte thread attribute block or NULL
};

extern dd_opt g_dd_opt;

// The running job, read by the signal callback; NULL before dd_open returned and from the start
// of shutdown.
struct dd_ctx;
extern std::atomic<dd_ctx*> dd_job;

// ---------------------------------------------------------------------------------------------
// Mode records.

struct dd_clear_rec {
    int32_t fill;      // clear_chr
    int64_t block;     // ibs as given
    int32_t bs_count;  // 1 when 0
};

struct dd_hash_rec {
    bd_hash_req req;   // mask, block size (ibs as given), use_pool, force_local
    int32_t bs_count;
    uint8_t md5[16];
    uint8_t pmd5[16];
    uint8_t sha1[20];
    uint8_t psha1[20];
    uint8_t sha256[32];
    uint8_t psha256[32];
    uint8_t sm3[32];
    uint8_t psm3[32];
    uint8_t xxh3[16];
    uint8_t pxxh3[16];
    uint8_t sha512[64];
    uint8_t psha512[64];
};

struct dd_bcount_rec {
    bd_count_req req;  // kind, block size (ibs as given), use_pool, force_local
    int32_t bs_count;
};

struct dd_diff_rec;  // diff and sync

// ---------------------------------------------------------------------------------------------
// The job context. Allocated zeroed by dd_open, freed by dd_close. While `running` is set the
// worker owns every field except the atomics, which the signal callback and dd_close touch.

inline constexpr int DD_URL_MAX = 8192;

struct dd_ctx {
    int32_t mode;                // mode 3 is stored as 4
    char in_url[DD_URL_MAX];     // input device name for the block layer (+ proxy parameters)
    char out_url[DD_URL_MAX];
    char* in_name;               // owned; input name as given ("/dev/stdin" by default)
    char* out_name;              // owned; "/dev/stdout" by default
    uint8_t* ibuf;               // owned, page-aligned
    uint8_t* obuf;               // ibuf, or its own page-aligned buffer with DD_F_REBLOCK
    int64_t ibs;
    int64_t bs;                  // ibs as given
    int64_t obs;
    int64_t mbs;
    int64_t seek;
    int64_t skip;
    std::atomic<uint32_t> flags; // flag word; DD_F_STOP is set from any thread / signal handler
    int32_t out_oflag;
    int32_t opened;
    uint8_t use_in;
    uint8_t use_out;
    net_cancel_ops cancel_in;
    net_cancel_ops cancel_out;
    bd_pack_info pack;
    uint8_t disable_os_hibernate;
    uint8_t disable_pack_transport;
    int64_t cool_work_ms;
    int64_t cool_rest_ms;
    bd_info in_info;
    bd_info out_info;
    int64_t in_off;
    int64_t out_off;
    int64_t in_size;
    int64_t out_size;
    int32_t in_sector_size;
    int32_t out_sector_size;
    int64_t pending;
    int64_t count;               // steps, -1 until the input ends
    int64_t all_count;
    int64_t off_count;
    int64_t need_bytes;          // -1 unknown
    int64_t bytes;
    int64_t out_full;
    int64_t out_part;
    int64_t in_full;
    int64_t in_part;
    int64_t start_ms;            // os_get_mono_ms
    int64_t progress_ms;
    int32_t retry_kind;
    int32_t retry_count;
    int32_t retry_delay;
    int32_t retry_tries;
    int64_t retry_timeout_ms;
    int64_t retry_deadline;
    int64_t cool_start_ms;
    int32_t bad_retry_count;
    int32_t bad_skip_sectors;
    int32_t bad_chunk;
    char bad_fill_str[DD_BAD_FILL_MAX + 1];
    int64_t bad_bytes;
    int32_t in_url_type;
    int32_t out_url_type;
    int32_t in_type;
    int32_t out_type;
    bd_dev* in_dev;
    bd_dev* out_dev;
    os_thread* thread;
    std::atomic<int32_t> running;
    int64_t progress_bytes;
    uint8_t progress_shown;
    pl_md5_ctx md5;
    pl_sha1_ctx sha1;
    dd_clear_rec* clear;
    dd_bcount_rec* bcount;
    dd_hash_rec* hash;
    dd_diff_rec* diff;
    thread_pool* pool;
    cipher_bs_ctx* cipher;
    int32_t crypt_enc;
    // Beyond the named fields:
    std::atomic<uint32_t> summary_req;  // SIGUSR1: the worker prints an interim summary
    int32_t result;                     // the worker's final class (also its thread result)
    int64_t pad_bytes;                  // zeros added by conv=sync (not part of need_bytes)
    uint8_t in_stream;                  // the input is a stream (no seek/retry/re-read)
    uint8_t out_stream;
    uint8_t in_can_reopen;              // bd_can_reopen of the devices at the first open
    uint8_t out_can_reopen;
    // os_get_mono_ms when the worker entered a read of a stream input (which a stop request
    // cannot cut short), 0 while it is not inside one. Set by the read step around bd_preadz
    // of a stream; dd_wait_stop then reports a stop after a short grace.
    std::atomic<int64_t> stream_read_ms;
    // Device status of the last read or write failure (0: none); a failure that a reopen cannot
    // change (dd_err_permanent) is not retried.
    int32_t fail_status;
    int64_t obs_given;                  // obs as given: the unit of seek
    int64_t count_end;                  // offset where count= ends the data (input; output without
                                        // one), 0 for none
    int64_t unfit_bytes;                // input bytes past the room of a fixed-size output
    uint8_t unfit_more;                 // unfit_bytes is only what one more read found (a stream)
};

// ---------------------------------------------------------------------------------------------
// Command line and options.

// Zeroes the record and sets the defaults.
void dd_opt_init(dd_opt* opt);
// Frees the owned texts of the record (if, of, proxy, proxy_url) and clears them.
void dd_opt_free(dd_opt* opt);
// Mask of the comma-separated words of text in the NUL-separated list words; an unknown word is
// a crit line "error: invalid arg [%s] in [%s]\n" (process ends with 1). text is unchanged.
uint32_t parse_comma_flags(char* text, const char* words, const char* keyword);
// The usage text to standard error, then exit status 1.
[[noreturn]] void dd_usage();
// The usage text (as printed by dd_usage) into buf; its length.
int dd_usage_text(char* buf, uint64_t size);
// Applies one argument "keyword=value" to opt: 0; -1 for a usage error (no "=", unknown
// keyword, bad cool_down / hash_mode / diff_mode value, or a bad_fill_str that is too long).
// "--" returns 0 and changes nothing.
int32_t dd_opt_apply(dd_opt* opt, const char* arg);
// Applies every argument (argv[1..argc-1]) in order; 0 or -1 like dd_opt_apply (it stops at the
// first failure).
int32_t dd_opt_parse(dd_opt* opt, int argc, char** argv);
// Keyword table lookup: index 0-32, -1 when unknown.
int32_t dd_keyword_index(const char* keyword);
// The command line (argv[1..]) joined by blanks into out, with every device name (if, of,
// proxy_url values) shown through url_safe_hide_fmt.
void dd_cmdline_hide(int argc, char** argv, char* out, uint64_t size);

int32_t dd_lib_init();
int32_t dd_lib_exit();
// Application signal callback: 0 handled, -1 not handled (the platform's handling applies).
// Only stores to atomics.
int dd_signal_callback(int signo);
// Clears dd_job and waits until no signal callback still looks at the old job (call before
// dd_close).
void dd_job_clear();

// ---------------------------------------------------------------------------------------------
// Job set-up and shutdown.

dd_ctx* dd_open();
// 0 when the worker was started, 1 on a set-up failure (logged). The caller still calls dd_close.
int32_t dd_work(dd_ctx* ctx, const dd_opt* opt);
// Waits for the worker; its result without its sign; 1 when the wait itself fails.
int32_t dd_wait_stop(dd_ctx* ctx);
// Stop request: the cancel records' stop words and DD_F_STOP. Async-signal-safe; 0.
int32_t dd_stop(dd_ctx* ctx);
// Stops and frees the job (never cancels the worker); 0.
int32_t dd_close(dd_ctx* ctx);
// Closes the devices and frees what the job owns except the context; idempotent.
void dd_close_now(dd_ctx* ctx);
// The device name with the proxy query parameter added for non-file names, into out (8192).
void dd_add_proxy(const char* name, const dd_opt* opt, char* out);

// ---------------------------------------------------------------------------------------------
// Device open, resume and totals.

int32_t dd_reopen_in_out(dd_ctx* ctx);
int32_t dd_pack_mode(dd_ctx* ctx, int32_t first);

// ---------------------------------------------------------------------------------------------
// Read and write steps, bad sectors and error classes.

struct dd_side {
    bd_dev* dev;
    int32_t sector_size;
    int32_t url_type;
    char* url;  // in_url or out_url
};

// A device name as messages show it: its secrets hidden (a null name shows as empty).
struct dd_shown_name {
    char text[DD_URL_MAX];
    explicit dd_shown_name(const char* name);
};

void dd_get_side(dd_ctx* ctx, int32_t is_input, dd_side* side);
// The read-ahead of an enciphered copy (worker thread only): drop waits for a read in flight
// and forgets it (before the devices close); end stops the helper and gives ibuf back.
void dd_read_ahead_drop(dd_ctx* ctx);
void dd_read_ahead_end(dd_ctx* ctx);
int64_t dd_read_block(dd_ctx* ctx, int64_t* packed_len);
int64_t dd_preadz_imp(dd_ctx* ctx, bd_dev* dev, void* buf, int64_t len, int64_t offset,
                      int64_t* packed_len);
int64_t dd_pread_plain(dd_ctx* ctx, bd_dev* dev, void* buf, int64_t len, int64_t offset);
int32_t dd_pwrite(dd_ctx* ctx, const void* buf, int64_t len, int64_t packed_len);
int32_t dd_bad_sector_class(int32_t status);
// A failure line that came again (the same device, offset and error on every retry) is printed
// once; this prints how often it came since, if at all (before the summary).
void dd_report_repeats();
int32_t dd_read_err(int32_t url_type, int32_t status);
int32_t dd_write_err(int32_t url_type, int32_t status);
int32_t dd_cal_err(bd_dev* dev);
// True for a device status that a reopen cannot change: a format or integrity error of an
// image, the end of a file, a refused parameter or alignment, a full disk, a bad descriptor.
bool dd_err_permanent(int32_t status);
int32_t dd_open_errno(const errp* e);
// Stream cipher from ZQ_CRYPT_NAME / ZQ_CRYPT_KEY / ZQ_CRYPT_ENC: 0 without ZQ_CRYPT_NAME;
// -1 (logged) when a cipher is asked for and cannot be set up.
int32_t dd_crypt_init(dd_ctx* ctx);
int32_t dd_crypt_buf(dd_ctx* ctx, int64_t offset, void* buf, int64_t len);
// The same from in to out (in == out allowed): the same bytes as in place.
int32_t dd_crypt_buf2(dd_ctx* ctx, int64_t offset, const void* in, void* out, int64_t len);
int32_t dd_crypt_free(dd_ctx* ctx);

// ---------------------------------------------------------------------------------------------
// Worker loop, retry and cool-down.

int32_t dd_work_thread(void* ctx);  // os_thread_fn; the job's result class
int32_t dd_cool_down(dd_ctx* ctx);

// ---------------------------------------------------------------------------------------------
// Progress and summary.

void dd_print_progress(dd_ctx* ctx, int64_t total, int64_t bad_offset, int32_t rest_seconds);
void dd_print_summary(dd_ctx* ctx, int32_t result);
// The digests of the hash job from its input device: 0, or DD_ERR_READ (reported) when one
// cannot be fetched, so that no digest the job did not compute is ever printed.
int32_t dd_hash_collect(dd_ctx* ctx);
// Flushes standard output (digest lines, the diff report); a failure keeps its errno for
// dd_stdout_errno (0 while every flush succeeded), so the end of the program can report it.
void dd_stdout_flush();
int dd_stdout_errno();
void dd_hash_print(dd_ctx* ctx);
// One step of a hash or byte count (dd_hash_out.cpp): hands [in_off, in_off + len) to the
// input device's digest or count job. The bytes the step had (fewer when the input ended inside
// it), 0 when an input of unknown size has ended, or a class below 0 (printed).
int64_t dd_cal_step(dd_ctx* ctx, int64_t len);
// The byte-value table of a byte count, to standard error.
void dd_bcount_print(dd_ctx* ctx);

// ---------------------------------------------------------------------------------------------
// Diff and sync (dd_diff.cpp). Mode 4 compares the per-block digests of both sides and then
// the differing blocks (block mode) or their bytes (byte mode); mode 5 compares the bytes of
// both sides; mode 6 rewrites on the output only the digest blocks that differ from the input.

// The record of modes 4, 5 and 6; made by dd_diff_rec_init, freed by dd_diff_rec_free.
struct dd_diff_rec {
    int32_t diff_what;           // 2 byte mode, 4 block mode (MDIFF_BS_MODE); 0 for sync
    int32_t diff_max;            // differences recorded
    uint8_t chain_on;            // modes 4 and 6: the extent chain is in use
    file_chain_ctx chain;        // extent chain of the differing pieces
    int32_t bs_count;            // digest blocks per step
    int64_t in_got;              // mode 5: bytes read from the input in the step
    int64_t out_got;             // mode 5: bytes read from the output in the step
    std::atomic<int32_t> in_err;   // class of the input-side task of the step, 0 = none
    std::atomic<int32_t> out_err;  // class of the output-side task
    int64_t len;                 // bytes of the step
    int64_t copy_bs;             // ibs as given: piece size of the copies and comparisons
    uint8_t* buf_a;              // copy_bs bytes, page-aligned (modes 4 and 6)
    uint8_t* buf_b;              // copy_bs bytes, page-aligned: the output side
    char* rec_buf;               // per-block digest records of the input (modes 4 and 6)
    uint64_t rec_cap;            // size of rec_buf and of rec_buf_out
    int64_t sync_bytes;          // bytes rewritten on the output by sync
    mem_diff_ctx* collector;     // difference collector
    bd_hash_req in_req;          // digest request of the input side
    bd_hash_req out_req;         // digest request of the output side
    // Beyond the named fields:
    char* rec_buf_out;           // per-block digest records of the output
    uint8_t* buf_in;             // mode 5: copy_bs bytes for the input side
    int64_t diff_bytes;          // block mode: bytes of the differing blocks
    int64_t blocks;              // block mode: digest blocks compared
    int64_t compared;            // bytes compared
    uint8_t in_end;              // mode 5: the side reached its end
    uint8_t out_end;
    uint8_t size_known;          // both sizes are known (not streams)
    // Pool tasks of the step (one per side); they live as long as the record.
    void* tasks;
};

// Set-up and release of the record, the pool-independent part of dd_work (step 5) and of
// dd_close_now: 0, or -1 with the failure logged.
int32_t dd_diff_rec_init(dd_ctx* ctx, const dd_opt* opt);
void dd_diff_rec_free(dd_ctx* ctx);
// Called by dd_reopen_in_out after every open of the devices (first = 1 at the first one,
// before the totals): the side flags, the digest masks, the digest jobs, the unequal-length
// status of the collector, and the refusal of what diff and sync cannot do on these devices.
// 0 or a class.
int32_t dd_diff_open(dd_ctx* ctx, int32_t first);
// The job's result at its end (modes 4 and 5): the collector's verdict when result is 0.
int32_t dd_diff_result(dd_ctx* ctx, int32_t result);
// Sync at the end of the data: the output is cut to where the input ended, when the whole
// input was consumed (never with count=). Returns result, or a write class when the cut fails.
int32_t dd_sync_finish(dd_ctx* ctx, int32_t result);
// The diff part of the summary: the full report (dd_diff_report) for a job that ended with 0;
// for an interim summary or a failed job only differences already found, never a verdict of
// equality or of unequal length that the data has not been fully compared for.
void dd_diff_summary(dd_ctx* ctx, int32_t result);
// The "Check ... Sync ..." summary line of a sync.
void dd_sync_summary(dd_ctx* ctx, const char* damage, const char* duration, double rate);
// Text appended to the progress line (" diff_count=..." / " sync_bytes=..."), empty otherwise.
void dd_diff_progress_text(dd_ctx* ctx, char* out, uint64_t cap);

int32_t diff_sync(dd_ctx* ctx);
int32_t diff_thread_pool_wait_check(dd_ctx* ctx);
int32_t dd_diff_or_sync(dd_ctx* ctx, int64_t length);
int32_t dd_sync_copy(dd_ctx* ctx, int64_t in_off, int64_t out_off, int64_t bytes);
int32_t dd_diff_report(dd_ctx* ctx);
int32_t dd_chain_step_cb(file_chain_ctx* chain);
int32_t dd_chain_error_cb(file_chain_ctx* chain, file_chain_fctx* side);
