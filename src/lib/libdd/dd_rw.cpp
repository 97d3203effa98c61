// The read step and the write step of the block loop, the handling of unreadable sectors (zero
// fill, or a piece-wise re-read that fills only the pieces that stay unreadable), and the rules
// that turn a device's status code into the job's result class.
#define LOG_TAG "dd"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "libcrypt/cipher.h"
#include "libdd/dd.h"
#include "libpal/basic/pal_err.h"
#include "libpal/hash/pal_digest.h"
#include "libpal/basic/pal_mem.h"
#include "libpal/os/pal_thread.h"
#include "libpal/string/pal_colour.h"
#include "libpal/string/pal_url.h"
#include "liblog/log2.h"

namespace {

// Status codes the mappings test.
constexpr int32_t k_no_memory = -8;
constexpr int32_t k_not_implemented = -12;
constexpr int32_t k_not_found = -102;
constexpr int32_t k_path_not_found = -103;
constexpr int32_t k_end_of_file = -110;
constexpr int32_t k_disk_full = -152;
constexpr int32_t k_io_error = -250;
constexpr int32_t k_crc_error = -254;
constexpr int32_t k_no_device = -258;
constexpr int32_t k_no_data = -304;  // ENODATA: Linux reports medium errors so too
// Failures a reopen cannot change.
constexpr int32_t k_bad_param = -2;
constexpr int32_t k_bad_magic = -3;
constexpr int32_t k_bad_handle = -4;   // EBADF
constexpr int32_t k_not_supported = -37;
constexpr int32_t k_overflow = -42;
constexpr int32_t k_bad_align = -97;
constexpr int32_t k_write_protect = -113;
constexpr int32_t k_bad_head = -147;   // an image's header does not hold
constexpr int32_t k_bad_data = -148;   // an image's frames or map do not hold
constexpr int32_t k_read_only = -149;

// dd_print_summary's result for the summary a SIGUSR1 asks for while the job goes on.
constexpr int32_t k_summary_interim = 1;

// Slice of the wait for a stream input to become readable: a stop request is seen this soon.
constexpr int k_poll_slice_ms = 200;

constexpr int k_fill_unit = 32;

// The last failure line and how often it came again since it was printed: a device that fails
// the same way on every retry gets one line and a count, not one line per attempt.
struct repeat_state {
    char text[1024] = "";
    int64_t repeats = 0;
};
repeat_state g_repeat;

void report_failure(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void report_failure(const char* fmt, ...) {
    char line[sizeof(g_repeat.text)];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(line, sizeof(line), fmt, ap);
    va_end(ap);
    if (std::strcmp(line, g_repeat.text) == 0) {
        ++g_repeat.repeats;
        return;
    }
    dd_report_repeats();
    std::memcpy(g_repeat.text, line, sizeof(line));
    os_fprintf_color(stderr, 8, "%s", line);
}

bool is_medium_error(int32_t status) {
    return status == k_crc_error || status == k_io_error || status == k_no_data;
}

bool is_stream(const dd_ctx* ctx, const bd_dev* dev) {
    return dev == ctx->in_dev ? ctx->in_stream != 0 : dev == ctx->out_dev && ctx->out_stream != 0;
}

// A descriptor of this process that reads the stream the input name leads to (a pipe, FIFO,
// socket or terminal), to wait on it; -1 when there is none. The block layer keeps its
// descriptor to itself; any descriptor of the same object reports the same readiness.
int stream_poll_fd(const char* url) {
    char path[DD_URL_MAX];
    if (url_get_path(url, path, sizeof(path)) != 0) return -1;
    struct stat want {};
    if (::stat(path, &want) != 0) return -1;
    if (!S_ISFIFO(want.st_mode) && !S_ISCHR(want.st_mode) && !S_ISSOCK(want.st_mode)) return -1;
    DIR* d = ::opendir("/proc/self/fd");
    if (d == nullptr) return -1;
    const int self = ::dirfd(d);
    int found = -1;
    while (dirent* e = ::readdir(d)) {
        char* end = nullptr;
        const long fd = std::strtol(e->d_name, &end, 10);
        if (end == e->d_name || *end != 0 || fd == self) continue;
        struct stat st {};
        if (::fstat(static_cast<int>(fd), &st) != 0 || st.st_dev != want.st_dev || st.st_ino != want.st_ino)
            continue;
        const int fl = ::fcntl(static_cast<int>(fd), F_GETFL);
        if (fl < 0 || (fl & O_ACCMODE) == O_WRONLY) continue;
        found = static_cast<int>(fd);
        break;
    }
    ::closedir(d);
    return found;
}

// Waits until fd has data (or its end), checking the stop request and the interim summary in
// short slices. 0, or -8 when a stop was requested.
int32_t wait_readable(dd_ctx* ctx, int fd) {
    for (;;) {
        if ((ctx->flags.load() & DD_F_STOP) != 0) return DD_ERR_STOP;
        if (ctx->summary_req.exchange(0) != 0) dd_print_summary(ctx, k_summary_interim);
        pollfd p{fd, POLLIN, 0};
        const int r = ::poll(&p, 1, k_poll_slice_ms);
        if (r > 0) return 0;
        if (r < 0 && errno != EINTR) return 0;  // let the read report what is wrong
    }
}

// The fill pattern over a piece: the first 32 bytes of bad_fill_str (zero bytes after its end)
// over each 32-byte unit; a last unit shorter than 32 bytes gets the pattern's beginning.
void fill_pattern(const dd_ctx* ctx, uint8_t* p, int64_t len) {
    uint8_t unit[k_fill_unit] = {0};
    std::memcpy(unit, ctx->bad_fill_str, strnlen(ctx->bad_fill_str, k_fill_unit));
    for (int64_t i = 0; i < len; i += k_fill_unit)
        std::memcpy(p + i, unit, static_cast<size_t>(std::min<int64_t>(k_fill_unit, len - i)));
}

// Reads of a stream: only at its current position, and a block is filled until it is whole or
// the stream ends, so a pipe gives the same steps as a file. Each read waits in slices first,
// so a stop request ends a copy that waits for data. Bytes, 0 at the end, or a class.
int64_t read_stream(dd_ctx* ctx, bd_dev* dev, uint8_t* buf, int64_t len, int64_t offset, const dd_side& side) {
    const int fd = dev == ctx->in_dev ? stream_poll_fd(side.url) : -1;
    int64_t got = 0;
    while (got < len) {
        if (fd >= 0) {
            const int32_t w = wait_readable(ctx, fd);
            if (w != 0) return got > 0 ? got : w;
        }
        ctx->stream_read_ms.store(std::max<int64_t>(os_get_mono_ms(), 1));
        const int64_t r = bd_pread(dev, buf + got, static_cast<uint64_t>(len - got), -1);
        ctx->stream_read_ms.store(0);
        if (r > len - got) {
            log_err("%s req_len=%d ret=%d ret>reqlen\n", "bd_pread", static_cast<int>(len - got), static_cast<int>(r));
            return DD_ERR_FATAL;
        }
        if (r < 0) {
            // What was read so far is delivered; the failure shows at the next read.
            if (got > 0) return got;
            if ((ctx->flags.load() & DD_F_STOP) != 0) return DD_ERR_STOP;
            const int32_t status = bd_errno(dev);
            ctx->fail_status = status;
            const dd_shown_name n(side.url);
            report_failure("read [%s] offset=%lli bs=%d errno=%d error: %s\n", n.text, static_cast<long long>(offset),
                           static_cast<int>(len), status, bd_strerror(dev));
            // A stream cannot be read again at an offset: no zero fill, no re-read.
            return dd_read_err(side.url_type, status);
        }
        if (r == 0) {
            if (bd_errno(dev) != 0)
                log_warn("%s rlen=%u ret=0 ioerr=%d error\n", "bd_pread", static_cast<unsigned>(len - got), bd_errno(dev));
            break;
        }
        got += r;
    }
    return got;
}

// The piece-wise re-read of a block with a bad sector (conv=bad_read).
int64_t reread_block(dd_ctx* ctx, const dd_side& side, uint8_t* buf, int64_t len, int64_t offset) {
    const bool input = side.dev == ctx->in_dev;
    const int64_t chunk = std::max<int64_t>(ctx->bad_chunk, 1);
    int64_t done = 0;
    while (done < len) {
        const int64_t piece = std::min(chunk, len - done);
        const int64_t r = bd_pread(side.dev, buf + done, static_cast<uint64_t>(piece), offset + done);
        if (r < 0) {
            if ((ctx->flags.load() & DD_F_STOP) != 0) return DD_ERR_STOP;
            if (!is_medium_error(bd_errno(side.dev))) {
                ctx->fail_status = bd_errno(side.dev);
                return dd_read_err(side.url_type, ctx->fail_status);
            }
            fill_pattern(ctx, buf + done, piece);
            if (input) ctx->bad_bytes += piece;
        } else if (r < piece) {
            // A piece that comes back short is filled for its missing bytes like a bad piece.
            fill_pattern(ctx, buf + done + r, piece - r);
            if (input) ctx->bad_bytes += piece - r;
        }
        if ((ctx->flags.load() & DD_F_STOP) != 0) return DD_ERR_STOP;
        done += piece;
        if ((ctx->flags.load() & DD_F_NONE) == 0) dd_print_progress(ctx, ctx->count, offset + done, -1);
    }
    return len;
}

// Writes all of a block to a stream: a write cut short (a signal, a full pipe) goes on from
// the exact byte where it stopped, since a stream has no other position. Bytes or -1.
int64_t write_stream(dd_ctx* ctx, const uint8_t* buf, int64_t len, int64_t packed_len) {
    int64_t done = 0;
    while (done < len) {
        const int64_t r = bd_pwritez(ctx->out_dev, buf + done, static_cast<uint64_t>(len - done), packed_len, -1);
        if (r < 0) return done > 0 ? done : -1;
        if (r == 0) break;
        done += r;
    }
    return done;
}

}  // namespace

void dd_report_repeats() {
    if (g_repeat.repeats > 0)
        os_fprintf_color(stderr, 8, "(the line above came %lli more times)\n", static_cast<long long>(g_repeat.repeats));
    g_repeat.repeats = 0;
}

// ---------------------------------------------------------------------------------------------
// Result classes.

int32_t dd_bad_sector_class(int32_t status) {
    if (status == k_no_device || status == k_not_found) return DD_ERR_FATAL;
    if (is_medium_error(status)) return 0;
    return DD_ERR_READ;
}

// An image whose header, frames or map do not hold: the input is damaged, whatever its kind.
static bool is_integrity_error(int32_t status) { return status == k_bad_head || status == k_bad_data; }

int32_t dd_read_err(int32_t url_type, int32_t status) {
    if (is_integrity_error(status)) return DD_ERR_READ;
    if (status == k_not_implemented || status == k_no_device || status == k_not_found || url_type == URL_TYPE_FILE)
        return DD_ERR_FATAL;
    return DD_ERR_READ;
}

int32_t dd_write_err(int32_t url_type, int32_t status) {
    if (status == k_not_implemented || status == k_disk_full || status == k_no_memory || status == k_no_device ||
        status == k_not_found || url_type == URL_TYPE_FILE)
        return DD_ERR_FATAL;
    return DD_ERR_WRITE;
}

int32_t dd_cal_err(bd_dev* dev) {
    const int32_t status = bd_errno(dev);
    if (is_integrity_error(status)) return DD_ERR_READ;
    if (status == k_no_device || status == k_not_found || is_medium_error(status)) return DD_ERR_FATAL;
    if (status == k_end_of_file) return DD_ERR_NODATA;
    return DD_ERR_READ;
}

bool dd_err_permanent(int32_t status) {
    switch (status) {
    case k_bad_param:
    case k_bad_magic:
    case k_bad_handle:
    case k_not_implemented:
    case k_not_supported:
    case k_overflow:
    case k_bad_align:
    case k_end_of_file:
    case k_write_protect:
    case k_bad_head:
    case k_bad_data:
    case k_read_only:
    case k_disk_full:
        return true;
    default:
        return false;
    }
}

int32_t dd_open_errno(const errp* e) {
    const int32_t status = e != nullptr ? e->code : 0;
    log_verb("ioerr=%d\n", status);
    if (status == k_not_found || status == k_path_not_found) return DD_ERR_FATAL;
    return DD_ERR_OPEN;
}

dd_shown_name::dd_shown_name(const char* name) { url_safe_hide_fmt(name != nullptr ? name : "", text); }

void dd_get_side(dd_ctx* ctx, int32_t is_input, dd_side* side) {
    if (is_input) {
        *side = {ctx->in_dev, ctx->in_sector_size, ctx->in_url_type, ctx->in_url};
    } else {
        *side = {ctx->out_dev, ctx->out_sector_size, ctx->out_url_type, ctx->out_url};
    }
}

// ---------------------------------------------------------------------------------------------
// Reads.

// The device read of a block (no stream): what the driver returned.
static int64_t raw_read(bd_dev* dev, uint8_t* buf, int64_t len, int64_t offset, int64_t* packed_len) {
    return packed_len != nullptr ? bd_preadz(dev, buf, static_cast<uint64_t>(len), packed_len, offset)
                                 : bd_pread(dev, buf, static_cast<uint64_t>(len), offset);
}

// What a read's result r means for the job: the bytes, the end, or the failure handling (report,
// zero fill or piece-wise re-read). The device's status is still the one of that read.
static int64_t read_result(dd_ctx* ctx, bd_dev* dev, uint8_t* buf, int64_t len, int64_t offset,
                           int64_t* packed_len, int64_t r, const dd_side& side) {
    const char* op = packed_len != nullptr ? "bd_preadz" : "bd_pread";
    if (r > 0 && r <= len) return r;
    if (r > len) {
        log_err("%s req_len=%d ret=%d ret>reqlen\n", op, static_cast<int>(len), static_cast<int>(r));
        return DD_ERR_FATAL;
    }
    if (r == 0) {
        if (bd_errno(dev) != 0)
            log_warn("%s rlen=%u ret=0 ioerr=%d error\n", op, static_cast<unsigned>(len), bd_errno(dev));
        return 0;
    }
    if ((ctx->flags.load() & DD_F_STOP) != 0) return DD_ERR_STOP;
    const int32_t status = bd_errno(dev);
    ctx->fail_status = status;
    {
        const dd_shown_name n(side.url);
        report_failure("read [%s] offset=%lli bs=%d errno=%d error: %s\n", n.text, static_cast<long long>(offset),
                       static_cast<int>(len), status, bd_strerror(dev));
    }
    if ((ctx->flags.load() & DD_F_NOERROR) != 0) return dd_read_err(side.url_type, status);
    const int32_t c = dd_bad_sector_class(status);
    if (c != 0) return c;

    int64_t n = len;
    if ((ctx->flags.load() & DD_F_BAD_READ) == 0) {
        // The whole block becomes zeros; those bytes are bad bytes of the summary.
        std::memset(buf, 0, static_cast<size_t>(len));
        if (dev == ctx->in_dev) ctx->bad_bytes += len;
    } else {
        n = reread_block(ctx, side, buf, len, offset);
        if (n < 0) return n;
    }
    // The buffer now holds plain data.
    if (packed_len != nullptr) *packed_len = 0;
    return n;
}

// ---------------------------------------------------------------------------------------------
// Read-ahead of an enciphered copy: while the block in hand is enciphered and written, a helper
// thread reads the next one into a second buffer. It makes exactly the device read the block
// loop would make next (same offset, length and call) and nothing else; the result is handled
// on the worker thread when the loop asks for that block, so reports, bad-sector handling,
// stops and retries happen in the same order as without it. A read-ahead the loop does not
// take (a failed write, a stop, the end) is waited for and dropped before the devices close.

namespace {

struct read_ahead {
    dd_ctx* ctx = nullptr;
    bool allowed = false;
    os_thread* thread = nullptr;
    pcond* go = nullptr;    // a read is asked for (or the end)
    pcond* done = nullptr;  // the read asked for has returned
    std::atomic<int32_t> quit{0};
    uint8_t* own = nullptr;    // the context's own input buffer, given back at the end
    uint8_t* extra = nullptr;  // the second buffer
    // Where the stream cipher puts a block read ahead (nullptr without a stream cipher). Enciphered
    // in place, a buffer would come back to the helper's next read with every line freshly
    // written in the worker's cache; the helper then reads only into buffers the worker has read.
    uint8_t* ciph = nullptr;
    bool busy = false;         // a read was asked for and not yet taken (worker side)
    std::atomic<uint64_t> asked{0};     // reads asked for
    std::atomic<uint64_t> answered{0};  // reads done
    // The read in hand: set by the worker before go, the result by the helper before done.
    std::atomic<bd_dev*> dev{nullptr};
    std::atomic<uint8_t*> buf{nullptr};
    std::atomic<int64_t> offset{0};
    std::atomic<int64_t> len{0};
    std::atomic<int32_t> z{0};  // bd_preadz rather than bd_pread
    std::atomic<int64_t> got{0};
    std::atomic<int64_t> packed{0};
    std::atomic<int64_t> ns{0};  // how long that read took
    int64_t step_ns = 0;         // running mean of the clean whole-block reads (worker side)
};

thread_local read_ahead* t_ahead = nullptr;


constexpr int32_t k_ahead_slice_ms = 200;
constexpr int32_t k_ahead_join_ms = 5000;
// How long each side looks for the other's hand-over before it sleeps: about one block's read
// or encipherment, so that a wake-up is not paid on every block.
constexpr int64_t k_ahead_spin_ns = 500000;

// Waits until counter reaches want: a short spin (yielding the processor), then sleeps on ev.
// False when quit was set meanwhile.
bool ahead_until(const std::atomic<uint64_t>& counter, uint64_t want, pcond* ev, const std::atomic<int32_t>& quit) {
    const int64_t until = os_get_mono_ns() + k_ahead_spin_ns;
    while (counter.load(std::memory_order_acquire) < want) {
        if (quit.load() != 0) return false;
        if (os_get_mono_ns() < until) {
            std::this_thread::yield();
            continue;
        }
        pcond_wait(ev, k_ahead_slice_ms);
    }
    return true;
}

int32_t ahead_main(void* user) {
    auto* a = static_cast<read_ahead*>(user);
    for (uint64_t n = 1;; ++n) {
        if (!ahead_until(a->asked, n, a->go, a->quit)) return 0;
        int64_t packed = 0;
        const int64_t t0 = os_get_mono_ns();
        const int64_t r = raw_read(a->dev.load(), a->buf.load(), a->len.load(), a->offset.load(),
                                   a->z.load() != 0 ? &packed : nullptr);
        a->ns.store(os_get_mono_ns() - t0);
        a->packed.store(packed);
        a->got.store(r);
        a->answered.store(n, std::memory_order_release);
        pcond_signal(a->done);
    }
}

// The two names lead to one file or to disks that may overlap (same driver major): a block
// read ahead could then miss the block just written.
bool may_overlap(const char* in_url, const char* out_url) {
    char in_path[DD_URL_MAX];
    char out_path[DD_URL_MAX];
    if (url_get_path(in_url, in_path, sizeof(in_path)) != 0 || url_get_path(out_url, out_path, sizeof(out_path)) != 0)
        return true;
    struct stat si {};
    struct stat so {};
    if (::stat(in_path, &si) != 0) return true;
    if (::stat(out_path, &so) != 0) return false;  // a new file
    if (si.st_dev == so.st_dev && si.st_ino == so.st_ino) return true;
    return S_ISBLK(si.st_mode) && S_ISBLK(so.st_mode) && major(si.st_rdev) == major(so.st_rdev);
}

// A copy whose blocks pass a cipher, between local files, one block per step, no cool-down, on
// more than one CPU: a helper that can only share the worker's one CPU takes turns with it,
// overlaps nothing and costs two switches per block (a device-key copy bs=64k on one CPU ran
// 0.53x the plain copy with it, 0.74x without).
bool ahead_fits(const dd_ctx* ctx) {
    const bool ciphered = ctx->cipher != nullptr || (ctx->in_dev != nullptr && ctx->in_dev->cipher != nullptr) ||
                          (ctx->out_dev != nullptr && ctx->out_dev->cipher != nullptr);
    return ciphered && ctx->mode == DD_MODE_COPY && ctx->use_in && ctx->use_out && ctx->in_stream == 0 &&
           ctx->in_url_type == URL_TYPE_FILE && ctx->out_url_type == URL_TYPE_FILE &&
           (ctx->flags.load() & DD_F_REBLOCK) == 0 && ctx->obuf == ctx->ibuf && ctx->cool_work_ms == 0 &&
           !may_overlap(ctx->in_url, ctx->out_url) && os_get_cpu_usable() > 1;
}

// The worker's read-ahead record of ctx, made on first use; nullptr when the job has none.
read_ahead* ahead_of(dd_ctx* ctx) {
    if (t_ahead != nullptr) return t_ahead->ctx == ctx && t_ahead->allowed ? t_ahead : nullptr;
    if (ctx->running.load() == 0) return nullptr;  // only inside the job's worker
    auto* a = new read_ahead;
    a->ctx = ctx;
    t_ahead = a;
    if (!ahead_fits(ctx)) return nullptr;
    a->go = pcond_malloc();
    a->done = pcond_malloc();
    a->extra = static_cast<uint8_t*>(os_malloc_align(static_cast<uint64_t>(ctx->ibs), 4096));
    if (ctx->cipher != nullptr)
        a->ciph = static_cast<uint8_t*>(os_malloc_align(static_cast<uint64_t>(ctx->ibs), 4096));
    if (a->go != nullptr && a->done != nullptr && a->extra != nullptr && (ctx->cipher == nullptr || a->ciph != nullptr))
        a->thread = os_thread_init("dd_read_ahead", ahead_main, a, 0);
    if (a->thread == nullptr) return nullptr;  // copies without it
    a->own = ctx->ibuf;
    a->allowed = true;
    return a;
}

// Waits for the read in flight; true when it is the read of len bytes at offset.
bool ahead_wait(read_ahead* a, int64_t offset, int64_t len) {
    if (!a->busy) return false;
    static const std::atomic<int32_t> k_no_quit{0};
    ahead_until(a->answered, a->asked.load(), a->done, k_no_quit);
    a->busy = false;
    return a->offset.load() == offset && a->len.load() == len && a->dev.load() == a->ctx->in_dev;
}

// The ciphers of the copy's output (the stream cipher, the output device's key) run on the worker
// while the helper reads the next block, so the read sets the pace: each cipher is told how long
// a clean whole-block read takes (a running mean, so that one slow read does not swing it) and
// uses just the pool threads that keep up with it (cipher_bs_pace). The rule assumes no core
// count: one thread where one thread enciphers faster than the page cache is read, all of the
// pool on a processor that enciphers slowly. More threads than that gain nothing, since the
// copy cannot go faster than its reads, and slow those reads down (15 threads enciphering a
// block measured 0.70-0.82x the plain copy, one or two 0.9-1.0x). An input device's cipher runs
// inside the helper's read and keeps its whole pool.
void ahead_pace(dd_ctx* ctx, read_ahead* a, int64_t len) {
    const int64_t ns = a->ns.load();
    if (ns <= 0) return;
    a->step_ns = a->step_ns == 0 ? ns : (7 * a->step_ns + ns) / 8;
    if (ctx->cipher != nullptr) cipher_bs_pace(ctx->cipher, a->step_ns, static_cast<uint64_t>(len));
    if (ctx->out_dev != nullptr && ctx->out_dev->cipher != nullptr)
        cipher_bs_pace(ctx->out_dev->cipher, a->step_ns, static_cast<uint64_t>(len));
}

}  // namespace

void dd_read_ahead_drop(dd_ctx* ctx) {
    if (t_ahead != nullptr && t_ahead->ctx == ctx && t_ahead->allowed) ahead_wait(t_ahead, -1, -1);
}

void dd_read_ahead_end(dd_ctx* ctx) {
    read_ahead* a = t_ahead;
    if (a == nullptr || a->ctx != ctx) return;
    t_ahead = nullptr;
    if (a->allowed) ahead_wait(a, -1, -1);
    if (a->thread != nullptr) {
        a->quit.store(1);
        pcond_signal(a->go);
        os_thread_wait_kill_exit(a->thread, k_ahead_join_ms, nullptr);
    }
    // The context gets its own buffer back (the block loop may have been handed any of them).
    if (a->own != nullptr) ctx->ibuf = ctx->obuf = a->own;
    os_free_align(a->extra);
    os_free_align(a->ciph);
    pcond_free(a->go);
    pcond_free(a->done);
    delete a;
}

int64_t dd_preadz_imp(dd_ctx* ctx, bd_dev* dev, void* buffer, int64_t len, int64_t offset, int64_t* packed_len) {
    chk_assert(ctx != nullptr && dev != nullptr && buffer != nullptr && len >= 0, DD_ERR_FATAL);
    auto* buf = static_cast<uint8_t*>(buffer);
    dd_side side{};
    dd_get_side(ctx, dev == ctx->in_dev ? 1 : 0, &side);
    if (packed_len != nullptr) *packed_len = 0;
    if (is_stream(ctx, dev)) return read_stream(ctx, dev, buf, len, offset, side);
    if (dev == ctx->in_dev) dd_read_ahead_drop(ctx);
    const int64_t r = raw_read(dev, buf, len, offset, packed_len);
    return read_result(ctx, dev, buf, len, offset, packed_len, r, side);
}

int64_t dd_pread_plain(dd_ctx* ctx, bd_dev* dev, void* buf, int64_t len, int64_t offset) {
    return dd_preadz_imp(ctx, dev, buf, len, offset, nullptr);
}

// The length of the step that starts at input offset in_off, with the output at out_at (its
// offset plus the re-blocked bytes waiting); 0 at the end of the data.
static int64_t step_len(const dd_ctx* ctx, int64_t in_off, int64_t out_at) {
    int64_t len = ctx->ibs;
    if (ctx->count != -1 && ctx->in_size > 0) {
        len = std::min(ctx->ibs, ctx->in_size - in_off);
        if (len <= 0) return 0;
    }
    // count= ends the data inside a step when the step is larger than the user's block.
    if (ctx->count_end > 0) {
        len = std::min(len, ctx->count_end - in_off);
        if (len <= 0) return 0;
    }
    // A copy into a fixed-size output reads no more than the output has room for.
    if (ctx->mode == DD_MODE_COPY && ctx->use_out && ctx->out_type == BD_SIZE_FIXED) {
        len = std::min(len, ctx->out_size - out_at);
        if (len <= 0) return 0;
    }
    return len;
}

int64_t dd_read_block(dd_ctx* ctx, int64_t* packed_len) {
    chk_assert(ctx != nullptr && ctx->in_dev != nullptr, DD_ERR_FATAL);
    const int64_t len = step_len(ctx, ctx->in_off, ctx->out_off + ctx->pending);
    if (len <= 0) return 0;
    if (ctx->mode == DD_MODE_BCOUNT || ctx->mode == DD_MODE_HASH) {
        // The input device's digest or count job reads the range itself.
        if (packed_len != nullptr) *packed_len = 0;
        return dd_cal_step(ctx, len);
    }
    read_ahead* a = ahead_of(ctx);
    int64_t r = 0;
    if (a == nullptr) {
        r = dd_preadz_imp(ctx, ctx->in_dev, ctx->ibuf, len, ctx->in_off, packed_len);
    } else {
        if (packed_len != nullptr) *packed_len = 0;
        int64_t raw = 0;
        if (ahead_wait(a, ctx->in_off, len)) {
            // The block was read ahead into the other buffer: it becomes the input buffer.
            ctx->ibuf = ctx->obuf = a->buf.load();
            raw = a->got.load();
            if (packed_len != nullptr) *packed_len = a->packed.load();
            if (raw == len && len == ctx->ibs) ahead_pace(ctx, a, len);
        } else {
            // The helper is idle: the block is read into the context's own buffer. The first such
            // read already paces the ciphers, so that even the first block does not wake the pool.
            ctx->ibuf = ctx->obuf = a->own;
            const int64_t t0 = os_get_mono_ns();
            raw = raw_read(ctx->in_dev, ctx->ibuf, len, ctx->in_off, packed_len);
            a->ns.store(os_get_mono_ns() - t0);
            if (raw == len && len == ctx->ibs && a->step_ns == 0) ahead_pace(ctx, a, len);
        }
        dd_side side{};
        dd_get_side(ctx, 1, &side);
        r = read_result(ctx, ctx->in_dev, ctx->ibuf, len, ctx->in_off, packed_len, raw, side);
        // A whole block read cleanly: the next one is asked for now, unless the loop will not
        // read it (count reached, the end of the data, a stop).
        const int64_t next_off = ctx->in_off + len;
        const int64_t next_len = step_len(ctx, next_off, ctx->out_off + len);
        if (raw == len && r == len && len == ctx->ibs && next_len > 0 &&
            (ctx->count == -1 || ctx->in_full + ctx->in_part + 1 < ctx->count) &&
            (ctx->flags.load() & DD_F_STOP) == 0) {
            a->buf.store(ctx->ibuf == a->own ? a->extra : a->own);
            a->dev.store(ctx->in_dev);
            a->offset.store(next_off);
            a->len.store(next_len);
            a->z.store(packed_len != nullptr ? 1 : 0);
            a->busy = true;
            a->asked.fetch_add(1, std::memory_order_release);
            pcond_signal(a->go);
        }
    }
    if (r > 0 && ctx->cipher != nullptr) {
        uint8_t* out = a != nullptr && a->ciph != nullptr ? a->ciph : ctx->ibuf;
        if (dd_crypt_buf2(ctx, ctx->in_off, ctx->ibuf, out, r) != 0) return DD_ERR_FATAL;
        ctx->ibuf = ctx->obuf = out;
    }
    return r;
}

// ---------------------------------------------------------------------------------------------
// Writes.

int32_t dd_pwrite(dd_ctx* ctx, const void* buffer, int64_t len, int64_t packed_len) {
    chk_assert(ctx != nullptr && len >= 0, DD_ERR_FATAL);
    const auto* buf = static_cast<const uint8_t*>(buffer);
    int64_t written = 0;
    switch (ctx->mode) {
    case DD_MODE_COPY: {
        int64_t r = ctx->out_stream ? write_stream(ctx, buf, len, packed_len)
                                    : bd_pwritez(ctx->out_dev, buf, static_cast<uint64_t>(len), packed_len, ctx->out_off);
        // A short write of plain data: the rest is tried once from the exact byte where it
        // stopped, so that a full disk reports itself (and is not retried) instead of hiding
        // behind the short count.
        if (r >= 0 && r < len && packed_len == 0 && !ctx->out_stream) {
            const int64_t more = bd_pwrite(ctx->out_dev, buf + r, static_cast<uint64_t>(len - r), ctx->out_off + r);
            if (more < 0 && dd_err_permanent(bd_errno(ctx->out_dev))) r = -1;
        }
        // The shown name is made only for a failure: it costs a parse of the name, on every block.
        if (r < 0) {
            const dd_shown_name out(ctx->out_name);
            const int32_t status = bd_errno(ctx->out_dev);
            ctx->fail_status = status;
            report_failure("writing '%s' offset=%lli len=%d eno=%d error: %s\n", out.text,
                           static_cast<long long>(ctx->out_off), static_cast<int>(len), status, bd_strerror(ctx->out_dev));
            return dd_write_err(ctx->out_url_type, status);
        }
        if (r != len) {
            const dd_shown_name out(ctx->out_name);
            report_failure("writing '%s' offset=%lli len=%d rlen=%d len!=rlen error\n", out.text,
                           static_cast<long long>(ctx->out_off), static_cast<int>(len), static_cast<int>(r));
            return DD_ERR_WRITE;
        }
        written = len;
        break;
    }
    case DD_MODE_CLEAR: {
        const int64_t r = bd_pwritex(ctx->out_dev, ctx->clear->fill, static_cast<uint64_t>(len), ctx->out_off);
        if (r < 0) {
            const dd_shown_name out(ctx->out_name);
            const int32_t status = bd_errno(ctx->out_dev);
            ctx->fail_status = status;
            os_fprintf_color(stderr, 8, "pwritex [%s] offset=%lli mode=%x eno=%d error: %s\n", out.text,
                             static_cast<long long>(ctx->out_off), static_cast<unsigned>(ctx->clear->fill), status,
                             bd_strerror(ctx->out_dev));
            return dd_write_err(ctx->out_url_type, status);
        }
        if (r != len) {
            // A wipe that wrote less than asked left old data behind.
            const dd_shown_name out(ctx->out_name);
            os_fprintf_color(stderr, 8, "pwritex [%s] offset=%lli len=%d rlen=%d len!=rlen error\n", out.text,
                             static_cast<long long>(ctx->out_off), static_cast<int>(len), static_cast<int>(r));
            return DD_ERR_WRITE;
        }
        written = r;
        break;
    }
    case DD_MODE_HASH:
    case DD_MODE_BCOUNT:
        written = len;  // the device's hook has consumed the data already
        break;
    default:
        written = 0;  // diff and sync move their own offsets
        break;
    }
    if ((ctx->flags.load() & DD_F_FSYNC) != 0 && ctx->out_dev != nullptr && bd_sync(ctx->out_dev) < 0) {
        const dd_shown_name out(ctx->out_name);
        os_fprintf_color(stderr, 8, "sync [%s] error: %s\n", out.text, bd_strerror(ctx->out_dev));
        return dd_write_err(ctx->out_url_type, bd_errno(ctx->out_dev));
    }
    // The digests of the data written: fed only once a write has succeeded, so a retried block
    // is counted once.
    if (ctx->mode == DD_MODE_COPY && written > 0) {
        const uint32_t f = ctx->flags.load();
        if ((f & DD_F_MD5) != 0) pl_md5_update(&ctx->md5, buf, static_cast<uint32_t>(written));
        if ((f & DD_F_SHA1) != 0) pl_sha1_update(&ctx->sha1, buf, static_cast<uint32_t>(written));
    }
    ctx->out_off += written;
    if (written == ctx->obs)
        ++ctx->out_full;
    else if (written != 0)
        ++ctx->out_part;
    ctx->bytes += written;
    return 0;
}
