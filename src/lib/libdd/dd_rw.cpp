// The read step and the write step of the block loop, the handling of unreadable sectors (zero
// fill, or a piece-wise re-read that fills only the pieces that stay unreadable), and the rules
// that turn a device's status code into the job's result class.
#define LOG_TAG "dd"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "libdd/dd.h"
#include "libpal/basic/pal_err.h"
#include "libpal/hash/pal_digest.h"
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

struct shown_name {
    char text[DD_URL_MAX];
    explicit shown_name(const char* name) { url_safe_hide_fmt(name != nullptr ? name : "", text); }
};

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
            const shown_name n(side.url);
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

void dd_get_side(dd_ctx* ctx, int32_t is_input, dd_side* side) {
    if (is_input) {
        *side = {ctx->in_dev, ctx->in_sector_size, ctx->in_url_type, ctx->in_url};
    } else {
        *side = {ctx->out_dev, ctx->out_sector_size, ctx->out_url_type, ctx->out_url};
    }
}

// ---------------------------------------------------------------------------------------------
// Reads.

int64_t dd_preadz_imp(dd_ctx* ctx, bd_dev* dev, void* buffer, int64_t len, int64_t offset, int64_t* packed_len) {
    chk_assert(ctx != nullptr && dev != nullptr && buffer != nullptr && len >= 0, DD_ERR_FATAL);
    auto* buf = static_cast<uint8_t*>(buffer);
    dd_side side{};
    dd_get_side(ctx, dev == ctx->in_dev ? 1 : 0, &side);
    if (packed_len != nullptr) *packed_len = 0;
    if (is_stream(ctx, dev)) return read_stream(ctx, dev, buf, len, offset, side);

    const char* op = packed_len != nullptr ? "bd_preadz" : "bd_pread";
    const int64_t r = packed_len != nullptr ? bd_preadz(dev, buf, static_cast<uint64_t>(len), packed_len, offset)
                                            : bd_pread(dev, buf, static_cast<uint64_t>(len), offset);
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
        const shown_name n(side.url);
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

int64_t dd_pread_plain(dd_ctx* ctx, bd_dev* dev, void* buf, int64_t len, int64_t offset) {
    return dd_preadz_imp(ctx, dev, buf, len, offset, nullptr);
}

int64_t dd_read_block(dd_ctx* ctx, int64_t* packed_len) {
    chk_assert(ctx != nullptr && ctx->in_dev != nullptr, DD_ERR_FATAL);
    int64_t len = ctx->ibs;
    if (ctx->count != -1 && ctx->in_size > 0) {
        len = std::min(ctx->ibs, ctx->in_size - ctx->in_off);
        if (len <= 0) return 0;
    }
    // count= ends the data inside a step when the step is larger than the user's block.
    if (ctx->count_end > 0) {
        len = std::min(len, ctx->count_end - ctx->in_off);
        if (len <= 0) return 0;
    }
    // A copy into a fixed-size output reads no more than the output has room for.
    if (ctx->mode == DD_MODE_COPY && ctx->use_out && ctx->out_type == BD_SIZE_FIXED) {
        len = std::min(len, ctx->out_size - ctx->out_off - ctx->pending);
        if (len <= 0) return 0;
    }
    if (ctx->mode == DD_MODE_BCOUNT || ctx->mode == DD_MODE_HASH) {
        // The input device's digest or count job reads the range itself.
        if (packed_len != nullptr) *packed_len = 0;
        return dd_cal_step(ctx, len);
    }
    const int64_t r = dd_preadz_imp(ctx, ctx->in_dev, ctx->ibuf, len, ctx->in_off, packed_len);
    if (r > 0 && ctx->cipher != nullptr && dd_crypt_buf(ctx, ctx->in_off, ctx->ibuf, r) != 0) return DD_ERR_FATAL;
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
        const shown_name out(ctx->out_name);
        if (r < 0) {
            const int32_t status = bd_errno(ctx->out_dev);
            ctx->fail_status = status;
            report_failure("writing '%s' offset=%lli len=%d eno=%d error: %s\n", out.text,
                           static_cast<long long>(ctx->out_off), static_cast<int>(len), status, bd_strerror(ctx->out_dev));
            return dd_write_err(ctx->out_url_type, status);
        }
        if (r != len) {
            report_failure("writing '%s' offset=%lli len=%d rlen=%d len!=rlen error\n", out.text,
                           static_cast<long long>(ctx->out_off), static_cast<int>(len), static_cast<int>(r));
            return DD_ERR_WRITE;
        }
        written = len;
        break;
    }
    case DD_MODE_CLEAR: {
        const int64_t r = bd_pwritex(ctx->out_dev, ctx->clear->fill, static_cast<uint64_t>(len), ctx->out_off);
        const shown_name out(ctx->out_name);
        if (r < 0) {
            const int32_t status = bd_errno(ctx->out_dev);
            ctx->fail_status = status;
            os_fprintf_color(stderr, 8, "pwritex [%s] offset=%lli mode=%x eno=%d error: %s\n", out.text,
                             static_cast<long long>(ctx->out_off), static_cast<unsigned>(ctx->clear->fill), status,
                             bd_strerror(ctx->out_dev));
            return dd_write_err(ctx->out_url_type, status);
        }
        if (r != len) {
            // A wipe that wrote less than asked left old data behind.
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
        const shown_name out(ctx->out_name);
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
