// ENGB-NEEDS: dd.h's SIGUSR1 note should read `dd_print_summary(ctx, 1)`: 1 is the interim summary
// of a running job (always printed, never reports the copy as short); the worker does exactly that.
// What the user sees of a job besides the data: the progress line while it runs, the summary
// at its end (also on demand through SIGUSR1) and the digest lines of a hash job and of
// status=md5 / status=sha1.
//
// dd_print_summary takes the job's result class (0 or below), or 1 for the interim summary of a
// job that goes on: that one is always printed and never reports the job as short.
#define LOG_TAG "dd"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <cstdio>
#include <cstring>

#include "libdd/dd.h"
#include "libpal/hash/pal_digest.h"
#include "libpal/os/pal_thread.h"
#include "libpal/string/pal_colour.h"
#include "libpal/string/pal_str.h"
#include "libpal/string/pal_url.h"
#include "liblog/log2.h"

namespace {

constexpr int32_t k_summary_interim = 1;
constexpr size_t k_line_size = 128;

// Length of the last progress line; one job per process, so one value.
std::atomic<int> g_progress_len{0};
// errno of the first failed flush of standard output.
std::atomic<int> g_stdout_errno{0};

const char* job_name(int32_t mode) {
    switch (mode) {
    case DD_MODE_CLEAR:
        return "clear";
    case DD_MODE_HASH:
        return "hash";
    case DD_MODE_DIFF_HASH:
        return "diff_hash";
    case DD_MODE_DIFF_BIN:
        return "diff_bin";
    case DD_MODE_BCOUNT:
        return "bcount";
    default:
        return "copied";
    }
}

char* hex_text(const uint8_t* p, size_t n, char* out) {
    static constexpr char k_digits[] = "0123456789abcdef";
    for (size_t i = 0; i < n; ++i) {
        out[2 * i] = k_digits[p[i] >> 4];
        out[2 * i + 1] = k_digits[p[i] & 0xf];
    }
    out[2 * n] = 0;
    return out;
}

// True when the job's data goes to this process's standard output: the digest lines then go to
// standard error, where they cannot corrupt the data stream.
bool data_on_stdout(const dd_ctx* ctx) {
    if (!ctx->use_out) return false;
    struct stat so {};
    if (::fstat(STDOUT_FILENO, &so) != 0) return false;
    char path[DD_URL_MAX];
    struct stat st {};
    if (url_get_path(ctx->out_url, path, sizeof(path)) == 0 && ::stat(path, &st) == 0)
        return st.st_dev == so.st_dev && st.st_ino == so.st_ino && st.st_rdev == so.st_rdev;
    return ctx->out_name != nullptr && std::strcmp(ctx->out_name, "/dev/stdout") == 0;
}

// The digests of the data written so far, taken from copies so the running ones go on.
void print_stream_digests(const dd_ctx* ctx) {
    const uint32_t f = ctx->flags.load();
    if ((f & (DD_F_MD5 | DD_F_SHA1)) == 0) return;
    FILE* dst = data_on_stdout(ctx) ? stderr : stdout;
    char text[2 * PL_DIGEST_MAX_LEN + 1];
    if ((f & DD_F_MD5) != 0) {
        pl_md5_ctx c = ctx->md5;
        uint8_t d[PL_MD5_DIGEST_LEN];
        pl_md5_final(&c, d);
        os_fprintf_color(dst, 2, "MD5: %s\n", hex_text(d, sizeof(d), text));
    }
    if ((f & DD_F_SHA1) != 0) {
        pl_sha1_ctx c = ctx->sha1;
        uint8_t d[PL_SHA1_DIGEST_LEN];
        pl_sha1_final(&c, d);
        os_fprintf_color(dst, 2, "SHA1: %s\n", hex_text(d, sizeof(d), text));
    }
    std::fflush(dst);
}

struct hash_slot {
    uint32_t flag;
    const char* label;
    uint8_t* buf;
    size_t len;
};

// The digest buffers of the hash record, in the order the digests are fetched.
int hash_slots(dd_hash_rec* h, hash_slot* out) {
    const hash_slot s[] = {
        {FILE_HASH_MD5, "MD5", h->md5, sizeof(h->md5)},
        {FILE_HASH_SHA1, "SHA1", h->sha1, sizeof(h->sha1)},
        {FILE_HASH_SHA256, "SHA256", h->sha256, sizeof(h->sha256)},
        {FILE_HASH_SHA512, "SHA512", h->sha512, sizeof(h->sha512)},
        {FILE_HASH_SM3, "SM3", h->sm3, sizeof(h->sm3)},
        {FILE_HASH_XXH3, "XXH3", h->xxh3, sizeof(h->xxh3)},
        {FILE_HASH_PMD5, "PMD5", h->pmd5, sizeof(h->pmd5)},
        {FILE_HASH_PSHA1, "PSHA1", h->psha1, sizeof(h->psha1)},
        {FILE_HASH_PSHA256, "PSHA256", h->psha256, sizeof(h->psha256)},
        {FILE_HASH_PSHA512, "PSHA512", h->psha512, sizeof(h->psha512)},
        {FILE_HASH_PSM3, "PSM3", h->psm3, sizeof(h->psm3)},
        {FILE_HASH_PXXH3, "PXXH3", h->pxxh3, sizeof(h->pxxh3)},
    };
    std::copy(std::begin(s), std::end(s), out);
    return static_cast<int>(std::size(s));
}

}  // namespace

void dd_print_progress(dd_ctx* ctx, int64_t total, int64_t bad_offset, int32_t rest_seconds) {
    chk_assert(ctx != nullptr, );
    if ((ctx->flags.load() & DD_F_NOXFER) != 0) return;
    const int64_t now = os_get_mono_ms();
    if (ctx->progress_ms == 0) {
        ctx->progress_ms = now != 0 ? now : 1;
        ctx->progress_bytes = ctx->bytes;
        return;
    }
    if (now - ctx->progress_ms < 1000) return;
    double interval = static_cast<double>(now - ctx->progress_ms) / 1000.0;
    if (interval <= 0) interval = 0.001;
    const double rate = static_cast<double>(ctx->bytes - ctx->progress_bytes) / interval;
    ctx->progress_ms = now;
    ctx->progress_bytes = ctx->bytes;

    char size[64];
    str_size_fmt(static_cast<uint64_t>(std::max<int64_t>(ctx->bytes, 0)), 0, size, sizeof(size));
    const long long bytes = static_cast<long long>(ctx->bytes);
    char line[k_line_size];
    char speed[64];
    if (rest_seconds >= 0) {
        str_sprintf_s(line, sizeof(line), "%s%lli bytes (%s), SLEEP %dS", "\r", bytes, size, rest_seconds);
    } else if (bad_offset >= 0) {
        str_sprintf_s(line, sizeof(line), "%s%lli bytes (%s), bad_sector_offset=%lli", "\r", bytes, size,
                      static_cast<long long>(bad_offset));
    } else if (total == -1) {
        str_sprintf_s(line, sizeof(line), "%s%lli bytes (%s), %s", "\r", bytes, size,
                      str_speed_fmt(speed, sizeof(speed), rate));
    } else {
        const int64_t steps = ctx->in_full + ctx->in_part;
        const double left = rate > 0 ? static_cast<double>(ctx->ibs) * static_cast<double>(total - steps) / rate : 0;
        char need[64];
        str_duration_fmt(need, sizeof(need), std::max(left, 0.0));
        double pct = 100;
        if ((ctx->flags.load() & DD_F_RESUME) != 0 && ctx->all_count > 0)
            pct = static_cast<double>(ctx->in_full + ctx->off_count + ctx->in_part) / static_cast<double>(ctx->all_count) * 100;
        else if (total > 0)
            pct = static_cast<double>(steps) / static_cast<double>(total) * 100;
        // Diff by digests and sync add their counts.
        char extra[96];
        dd_diff_progress_text(ctx, extra, sizeof(extra));
        str_sprintf_s(line, sizeof(line), "%s%lli bytes (%s), %s, %s, %d%%%s", "\r", bytes, size,
                      str_speed_fmt(speed, sizeof(speed), rate), need, static_cast<int>(pct), extra);
    }
    int len = static_cast<int>(std::strlen(line));
    const int prev = g_progress_len.load();
    std::fputs(line, stderr);
    // Blanks over what is left of a longer previous line.
    for (int i = len; i < prev; ++i) std::fputc(' ', stderr);
    std::fflush(stderr);
    g_progress_len.store(len);
    ctx->progress_shown = 1;
}

void dd_print_summary(dd_ctx* ctx, int32_t result) {
    chk_assert(ctx != nullptr, );
    const bool interim = result == k_summary_interim;
    if (!interim) dd_report_repeats();
    if (!interim && result != 0 && result != DD_ERR_NODATA && ctx->bytes == 0) return;
    if (ctx->progress_shown) {
        std::fputc('\n', stderr);
        ctx->progress_shown = 0;
        g_progress_len.store(0);
    }
    print_stream_digests(ctx);
    if (ctx->mode == DD_MODE_COPY)
        std::fprintf(stderr, "%lli+%lli records in\n%lli+%lli records out\n", static_cast<long long>(ctx->in_full),
                     static_cast<long long>(ctx->in_part), static_cast<long long>(ctx->out_full),
                     static_cast<long long>(ctx->out_part));

    double elapsed = static_cast<double>(os_get_mono_ms() - ctx->start_ms) / 1000.0;
    if (elapsed <= 0) elapsed = 0.001;
    char duration[64];
    str_duration_fmt(duration, sizeof(duration), elapsed);
    // The bytes replaced by zeros or by the fill pattern, whenever there are any.
    char damage[128] = "";
    if (ctx->bad_bytes != 0 || (ctx->flags.load() & DD_F_BAD_READ) != 0) {
        char bad[64];
        str_size_fmt(static_cast<uint64_t>(ctx->bad_bytes), 0, bad, sizeof(bad));
        str_sprintf_s(damage, sizeof(damage), "bad_bytes: %lli (%s), ", static_cast<long long>(ctx->bad_bytes), bad);
    }
    const double rate = static_cast<double>(ctx->bytes) / elapsed;

    switch (ctx->mode) {
    case DD_MODE_DIFF_HASH:
    case DD_MODE_DIFF_BIN:
        dd_diff_summary(ctx, result);
        break;
    case DD_MODE_SYNC:
        dd_sync_summary(ctx, damage, duration, rate);
        return;
    case DD_MODE_BCOUNT:
        dd_bcount_print(ctx);
        break;
    case DD_MODE_HASH:
        if (result == 0) dd_hash_print(ctx);
        break;
    default:
        break;
    }

    const int64_t real = ctx->bytes - ctx->pad_bytes;
    if (!interim && ctx->mode == DD_MODE_COPY && result == 0 && ctx->need_bytes != -1 && ctx->need_bytes != real)
        os_fprintf_color(stderr, 8, "need_bytes=%llu error: Unread completed\n",
                         static_cast<unsigned long long>(ctx->need_bytes - real));

    char size[64];
    char speed[64];
    str_size_fmt(static_cast<uint64_t>(std::max<int64_t>(ctx->bytes, 0)), 0, size, sizeof(size));
    os_fprintf_color(stderr, ctx->bad_bytes != 0 ? 8 : 0, "%llu bytes (%s) %s, %s[%s], %s\n",
                     static_cast<unsigned long long>(ctx->bytes), size, job_name(ctx->mode), damage, duration,
                     str_speed_fmt(speed, sizeof(speed), rate));
    std::fflush(stderr);
}

void dd_stdout_flush() {
    errno = 0;
    if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) {
        int expected = 0;
        g_stdout_errno.compare_exchange_strong(expected, errno != 0 ? errno : EIO);
    }
}

int dd_stdout_errno() { return g_stdout_errno.load(); }

int32_t dd_hash_collect(dd_ctx* ctx) {
    chk_assert(ctx != nullptr && ctx->hash != nullptr, DD_ERR_FATAL);
    hash_slot slots[FILE_HASH_MODE_COUNT];
    const int n = hash_slots(ctx->hash, slots);
    for (int i = 0; i < n; ++i) {
        if ((ctx->hash->req.hash_flag & slots[i].flag) == 0) continue;
        if (bd_hash_get(ctx->in_dev, slots[i].flag, slots[i].buf, slots[i].len) < 0) {
            // A digest that could not be fetched (a server's reply refused) is no digest: the
            // job fails instead of printing the zeros of its buffer.
            const dd_shown_name shown(ctx->in_name);
            os_fprintf_color(stderr, 8, "bd_hash_get [%s] alg=0x%x error: %s\n", shown.text, slots[i].flag, bd_strerror(ctx->in_dev));
            return DD_ERR_READ;
        }
    }
    return 0;
}

void dd_hash_print(dd_ctx* ctx) {
    chk_assert(ctx != nullptr && ctx->hash != nullptr, );
    static constexpr uint32_t k_order[] = {
        FILE_HASH_MD5,    FILE_HASH_PMD5,    FILE_HASH_XXH3, FILE_HASH_PXXH3,  FILE_HASH_SHA1,   FILE_HASH_PSHA1,
        FILE_HASH_SHA256, FILE_HASH_PSHA256, FILE_HASH_SM3,  FILE_HASH_PSM3,   FILE_HASH_SHA512, FILE_HASH_PSHA512,
    };
    hash_slot slots[FILE_HASH_MODE_COUNT];
    const int n = hash_slots(ctx->hash, slots);
    const uint32_t mask = ctx->hash->req.hash_flag;
    char text[2 * PL_DIGEST_MAX_LEN + 1];
    for (uint32_t flag : k_order) {
        if ((mask & flag) == 0) continue;
        for (int i = 0; i < n; ++i) {
            if (slots[i].flag != flag) continue;
            os_fprintf_color(stdout, 2, "%s: %s\n", slots[i].label, hex_text(slots[i].buf, slots[i].len, text));
        }
    }
    // No third-party address follows the SHA-256 line: the program names no outside service.
    dd_stdout_flush();
}
