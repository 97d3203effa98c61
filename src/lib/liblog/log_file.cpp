// Log file output: a text file with a prefix per line, kept below a maximum size by dropping its
// older half, or a pcap log of bsv records when the name ends in ".pcap".
#include <strings.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <new>
#include <string>
#include <vector>
#include <algorithm>

#include "libbsv/bsv.h"
#include "libbsvf/bsvf.h"
#include "liblog/log2.h"
#include "libpal/basic/pal_err.h"
#include "libpal/basic/pal_mem.h"
#include "libpal/env/pal_env.h"
#include "libpal/os/pal_file.h"
#include "libpal/os/pal_thread.h"
#include "libpal/string/pal_path.h"
#include "libpal/string/pal_str.h"

#define LOG_TAG "tag"

struct log_file {
    char path[4096];
    char pattern[4096];
    char dir[4096];
    char key[128];
    char mode[2];
    std::atomic<int32_t> max_size;
    int32_t kind;
    bsvf_pcap* pcap;
    os_file* file;
    log2_ctx* ctx;
    uint8_t key_warned;
    int64_t checked_ms;  // monotonic time of the last look at the file (deleted? its size)
    int64_t size_est;    // its size then, plus what this output wrote since
    int64_t stamp_sec;   // second of stamp
    char stamp[64];      // "YYYY-MM-DD HH:MM:SS" of stamp_sec, local time
};

namespace {

constexpr int32_t kKindPcap = 1;
constexpr int32_t kKindText = 2;
constexpr int32_t kDefaultMax = 2097152;
constexpr int64_t kCopyChunk = 65536;
// A status call costs more than the write of a line: the file is looked at again only after
// this many milliseconds, so a burst of lines shares one look (and lines written within it
// after the file was deleted go with the deleted file).
constexpr int64_t kCheckMs = 100;

log_file* state_of(log2_ctx* ctx, bool make)
{
    if (ctx->file == nullptr && make) {
        void* mem = os_malloc0(sizeof(log_file));
        if (mem == nullptr)
            return nullptr;
        auto* s = new (mem) log_file{};
        s->mode[0] = 'w';
        s->max_size = kDefaultMax;
        s->kind = kKindText;
        s->ctx = ctx;
        ctx->file = s;
    }
    return ctx->file;
}

// The file name's prefix field of a level: the level byte's row, or "unkown(<n>)".
const char* level_text(int32_t level, char* buf, size_t size)
{
    const int32_t lv = level & 0xff;
    const char* name = log2_level_file_name(lv);
    if (name != nullptr)
        return name;
    snprintf(buf, size, "unkown(%d)", lv);
    return buf;
}

bool text_open(log_file* s, bool truncate)
{
    uint32_t flags = OS_FILE_RDWR | OS_FILE_CREATE | OS_FILE_APPEND;
    if (truncate)
        flags |= OS_FILE_TRUNC;
    s->file = os_file_open(s->path, flags);
    if (s->file == nullptr) {
        log_dbg_printf("fopen [%s] failed\n", s->path);
        return false;
    }
    return true;
}

void text_close(log_file* s)
{
    if (s->file != nullptr) {
        os_file_close(s->file);
        s->file = nullptr;
    }
}

bool write_all(os_file* f, const char* data, size_t n)
{
    return os_file_write(f, data, n) == static_cast<int64_t>(n);
}

// Finds the first byte c in [from, to) of the file, reading in chunks; -1 when none.
int64_t find_forward(os_file* f, int64_t from, int64_t to, char c, std::vector<char>& buf)
{
    for (int64_t off = from; off < to;) {
        const int64_t n = std::min<int64_t>(to - off, static_cast<int64_t>(buf.size()));
        const int64_t got = os_file_pread(f, buf.data(), static_cast<uint64_t>(n), off);
        if (got <= 0)
            return -1;
        const void* hit = memchr(buf.data(), c, static_cast<size_t>(got));
        if (hit != nullptr)
            return off + (static_cast<const char*>(hit) - buf.data());
        off += got;
    }
    return -1;
}

// Finds the last byte c in [from, to), reading backwards in chunks; -1 when none.
int64_t find_backward(os_file* f, int64_t from, int64_t to, char c, std::vector<char>& buf)
{
    for (int64_t end = to; end > from;) {
        const int64_t n = std::min<int64_t>(end - from, static_cast<int64_t>(buf.size()));
        const int64_t start = end - n;
        if (os_file_pread(f, buf.data(), static_cast<uint64_t>(n), start) != n)
            return -1;
        const void* hit = memrchr(buf.data(), c, static_cast<size_t>(n));
        if (hit != nullptr)
            return start + (static_cast<const char*>(hit) - buf.data());
        end = start;
    }
    return -1;
}

// Keeps the newest part of the file: from the first line start in its last half; when that
// half holds none, the newest line whole, or its last half-maximum bytes when it alone is
// longer than the maximum. The copy goes through a second, positional descriptor in bounded
// chunks; the append descriptor keeps writing at the (new) end.
void text_trim(log_file* s, int64_t size)
{
    const int64_t max = s->max_size;
    const int64_t half = max / 2;
    std::vector<char> buf(static_cast<size_t>(kCopyChunk));
    os_file* f = os_file_open(s->path, OS_FILE_RDWR);
    if (f == nullptr) {
        log_dbg_printf("fopen [%s] failed\n", s->path);
        return;
    }
    int64_t keep = -1;
    const int64_t start = size - half;
    const int64_t nl = find_forward(f, start, size, '\n', buf);
    if (nl >= 0 && nl + 1 < size) {
        keep = nl + 1;
    } else {
        const int64_t prev = find_backward(f, 0, start, '\n', buf);
        const int64_t line_start = prev >= 0 ? prev + 1 : 0;
        keep = size - line_start > max ? start : line_start;
    }
    if (keep > 0) {
        int64_t dst = 0;
        bool ok = true;
        for (int64_t src = keep; src < size && ok;) {
            const int64_t n = std::min<int64_t>(size - src, kCopyChunk);
            ok = os_file_pread(f, buf.data(), static_cast<uint64_t>(n), src) == n &&
                 os_file_pwrit(f, buf.data(), static_cast<uint64_t>(n), dst) == n;
            src += n;
            dst += n;
        }
        if (!ok || !os_file_ftruncate(f, size - keep))
            log_dbg_printf("log_file_write: trim of [%s] failed\n", s->path);
    }
    os_file_close(f);
}

// Template's base name as a glob pattern: variables become "?*", every other character matches
// itself. Empty when the name has no fixed character (such a template purges nothing).
void purge_pattern(const char* name, char* out, size_t size)
{
    std::string pat;
    bool fixed = false;
    const char* base = path_get_name(name);
    for (const char* p = base; *p != '\0';) {
        if (p[0] == '$' && p[1] == '{') {
            const char* end = strchr(p + 2, '}');
            if (end != nullptr) {
                pat += "?*";
                p = end + 1;
                continue;
            }
        } else if (p[0] == '$') {
            // A bare name runs to the characters that end it in the expansion.
            ++p;
            while (*p != '\0' && strchr("$-/:=\\", *p) == nullptr)
                ++p;
            pat += "?*";
            continue;
        }
        if (strchr("*?[]\\", *p) != nullptr)
            pat += '\\';
        pat += *p++;
        fixed = true;
    }
    if (!fixed || pat.size() >= size) {
        out[0] = '\0';
        return;
    }
    memcpy(out, pat.c_str(), pat.size() + 1);
}

void pcap_hook(int32_t level, const uint8_t* rec, int32_t len, void* user);

char* put_text(char* p, const char* end, const char* text)
{
    while (*text != '\0' && p < end)
        *p++ = *text++;
    return p;
}

char* put_uint(char* p, const char* end, uint64_t v, int width)
{
    char digits[24];
    int n = 0;
    do {
        digits[n++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v != 0 && n < 20);
    while (n < width && n < 20)
        digits[n++] = '0';
    while (n > 0 && p < end)
        *p++ = digits[--n];
    return p;
}

// The line prefix "YYYY-MM-DD HH:MM:SS.uuuuuu LEVEL pid --- [thread] tag " (the level padded to
// five characters); its length. The date part is formatted once per second.
int prefix_build(log_file* s, int32_t level, const char* tag, char* out, size_t size)
{
    os_timespec ts{};
    os_get_timespec(&ts);
    if (ts.sec != s->stamp_sec || s->stamp[0] == '\0') {
        const time_t sec = static_cast<time_t>(ts.sec);
        struct tm tm {};
        localtime_r(&sec, &tm);
        snprintf(s->stamp, sizeof(s->stamp), "%04d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                 tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
        s->stamp_sec = ts.sec;
    }
    char tname[128];
    os_thread_name_get(tname, sizeof(tname));
    char lvbuf[32];
    const char* lv = level_text(level, lvbuf, sizeof(lvbuf));
    char* p = out;
    const char* end = out + size - 1;
    p = put_text(p, end, s->stamp);
    p = put_text(p, end, ".");
    p = put_uint(p, end, static_cast<uint64_t>(ts.nsec / 1000), 6);
    p = put_text(p, end, " ");
    char* lv_start = p;
    p = put_text(p, end, lv);
    while (p - lv_start < 5 && p < end)
        *p++ = ' ';
    p = put_text(p, end, " ");
    p = put_uint(p, end, static_cast<uint64_t>(os_getpid()), 0);
    p = put_text(p, end, " --- [");
    p = put_text(p, end, tname);
    p = put_text(p, end, "] ");
    p = put_text(p, end, tag != nullptr ? tag : "");
    p = put_text(p, end, " ");
    *p = '\0';
    return static_cast<int>(p - out);
}

void file_close_imp(log_file* s)
{
    bsv_clear_pcap_hook(s);
    if (s->pcap != nullptr) {
        bsvf_pcap_free(s->pcap);
        s->pcap = nullptr;
    }
    text_close(s);
}

bool pcap_open(log_file* s, bool append)
{
    s->pcap = append ? bsvf_pcap_append(s->path, static_cast<int32_t>(bsv_reg_log_id()))
                     : bsvf_pcap_create(s->path, static_cast<int32_t>(bsv_reg_log_id()));
    return s->pcap != nullptr;
}

// Writes one record into the owner's pcap log (called with the record hook's lock held).
void pcap_hook(int32_t level, const uint8_t* rec, int32_t len, void* user)
{
    auto* s = static_cast<log_file*>(user);
    if (s->ctx->file_on == 0 || s->path[0] == '\0')
        return;
    const int64_t now = os_get_mono_ms();
    if (s->pcap != nullptr && (now - s->checked_ms >= kCheckMs || s->checked_ms == 0)) {
        s->checked_ms = now;
        if (os_file_exist(s->path) != 1) {
            bsvf_pcap_free(s->pcap);
            s->pcap = nullptr;
        }
    }
    if (s->pcap == nullptr && !pcap_open(s, true)) {
        log_dbg_printf("bsvf_pcap_file %s err\n", s->path);
        return;
    }
    bsvf_pcap_write(s->pcap, rec, len);
    if (bsvf_pcap_set_fsize(s->pcap, s->max_size) != 0) {
        // The file could not be rewritten: stop cleanly; the next record starts it again.
        bsvf_pcap_free(s->pcap);
        s->pcap = nullptr;
        return;
    }
    bsvf_pcap_flush(s->pcap);
}

}  // namespace

int32_t log_file_open(log2_ctx* ctx, const char* name)
{
    hard_assert(name != nullptr);
    log_file* s = state_of(ctx, true);
    if (s == nullptr)
        return -1;
    file_close_imp(s);
    s->path[0] = '\0';

    char expanded[4096];
    if (str_expand_vars_buf(name, expanded, sizeof(expanded)) != 0)
        return -1;
    purge_pattern(name, s->pattern, sizeof(s->pattern));
    char joined[8192];
    if (!path_is_absolute(expanded) && s->dir[0] != '\0')
        path_join(joined, sizeof(joined), s->dir, expanded);
    else
        str_safecopy(joined, sizeof(joined), expanded);
    char full[4096];
    full[0] = '\0';
    path_get_abs(joined, nullptr, full, sizeof(full));
    log_dbg_printf("log_file_path=[%s] buf=[%s]\n", name, full);
    if (full[0] == '\0')
        return -1;

    const size_t n = strlen(full);
    const bool append = s->mode[0] == 'a';
    if (n >= 5 && strcmp(full + n - 5, ".pcap") == 0) {
        s->kind = kKindPcap;
        bsv_reg_log();
        str_safecopy(s->path, sizeof(s->path), full);
        if (!pcap_open(s, append)) {
            log_dbg_printf("bsvf_pcap_file %s err\n", full);
            s->path[0] = '\0';
            return -1;
        }
        bsv_set_pcap_hook(pcap_hook, s);
        return 0;
    }
    s->kind = kKindText;
    str_safecopy(s->path, sizeof(s->path), full);
    if (!text_open(s, !append)) {
        s->path[0] = '\0';
        return -1;
    }
    if (s->key[0] != '\0')
        log_file_set_key(ctx, s->key);
    return 0;
}

int32_t log_file_set_dir(log2_ctx* ctx, const char* dir)
{
    log_file* s = state_of(ctx, true);
    if (s == nullptr)
        return -1;
    char buf[4096];
    if (!path_is_absolute(dir)) {
        char exe[4096];
        if (os_exe_get_dir(exe, sizeof(exe)) != 0)
            exe[0] = '\0';
        path_join(buf, sizeof(buf), exe, dir);
    } else {
        str_safecopy(buf, sizeof(buf), dir);
    }
    if (os_mkdirs(buf) != 0)
        log_dbg_printf("os_mkdirs %s failed\n", buf);
    str_safecopy(s->dir, sizeof(s->dir), buf);
    return 0;
}

int32_t log_file_set_size(log2_ctx* ctx, int32_t size)
{
    log_file* s = state_of(ctx, true);
    if (s == nullptr)
        return -1;
    s->max_size = size <= 1024 ? 1024 : size;
    return 0;
}

int32_t log_file_purge(log2_ctx* ctx, int32_t keep)
{
    log_file* s = state_of(ctx, true);
    if (s == nullptr || keep <= 1 || s->dir[0] == '\0' || s->pattern[0] == '\0')
        return 0;
    os_dir* d = os_opendir(s->dir);
    if (d == nullptr)
        return 0;
    // The open file counts among the kept ones and is never deleted.
    char open_dir[4096];
    str_safecopy(open_dir, sizeof(open_dir), s->path);
    path_get_dir(open_dir);
    char log_dir[4096];
    path_join(log_dir, sizeof(log_dir), s->dir, "");
    const bool open_here = s->path[0] != '\0' && path_is_same_dir(open_dir, log_dir);
    const char* open_name = open_here ? path_get_name(static_cast<const char*>(s->path)) : "";
    std::vector<std::string> names;
    size_t kept = static_cast<size_t>(keep);
    while (os_dir_item* it = os_readdir(d)) {
        if ((it->st.type & OS_DIR_TYPE_KIND_MASK) != OS_DIR_TYPE_FILE)
            continue;
        if (!pl_glob_match(s->pattern, it->name, false))
            continue;
        if (strcmp(it->name, open_name) == 0)
            --kept;  // the open file is one of the kept ones, wherever it sorts
        else
            names.emplace_back(it->name);
    }
    os_closedir(d);
    std::sort(names.begin(), names.end());
    if (names.size() > kept) {
        const size_t drop = names.size() - kept;
        for (size_t i = 0; i < drop; ++i) {
            char full[8192];
            path_join(full, sizeof(full), s->dir, names[i].c_str());
            if (full[0] != '\0' && os_remove(full) != 0)
                log_dbg_printf("remove [%s] failed\n", full);
        }
    }
    return 0;
}

int32_t log_file_set_key(log2_ctx* ctx, const char* key)
{
    log_file* s = state_of(ctx, true);
    if (s == nullptr)
        return -1;
    if (key != s->key)
        str_safecopy_trunc(s->key, sizeof(s->key), key);
    // Log files have no cipher: the file stays plain text, and the user is told once.
    if (s->key_warned == 0) {
        s->key_warned = 1;
        fputs("log file key ignored: log files are written as plain text\n", stderr);
    }
    return -1;
}

int32_t log_file_set_mode(log2_ctx* ctx, const char* mode)
{
    log_file* s = state_of(ctx, true);
    if (s == nullptr)
        return -1;
    if (strcmp(mode, "a") != 0 && strcmp(mode, "w") != 0) {
        log_dbg_printf("mode %s err\n", mode);
        return -1;
    }
    s->mode[0] = mode[0];
    s->mode[1] = '\0';
    return 0;
}

int32_t log_file_write(log2_ctx* ctx, int32_t level, const char* tag, const char* text, int32_t len)
{
    log_file* s = state_of(ctx, false);
    if (s == nullptr || s->kind != kKindText || s->path[0] == '\0')
        return 0;
    // A deleted file (no link left) or a file that failed is reopened for appending.
    const int64_t now = os_get_mono_ms();
    if (s->file != nullptr && (now - s->checked_ms >= kCheckMs || s->checked_ms == 0)) {
        os_file_stat st{};
        if (!os_file_ioctl(s->file, OS_FILE_GET_STAT, &st, sizeof(st)) || st.nlink == 0) {
            text_close(s);
        } else {
            s->size_est = st.size;
            s->checked_ms = now;
        }
    }
    if (s->file == nullptr) {
        if (!text_open(s, false))
            return -1;
        s->size_est = os_file_size(s->file);
        s->checked_ms = now;
    }

    char line[9216];
    const int n = prefix_build(s, level, tag, line, sizeof(line));
    // Prefix and text in one write: lines of processes sharing the file never interleave.
    std::string big;
    const char* out = line;
    size_t out_len = static_cast<size_t>(n);
    const size_t tlen = len > 0 ? static_cast<size_t>(len) : 0;
    if (out_len + tlen <= sizeof(line)) {
        memcpy(line + out_len, text, tlen);
        out_len += tlen;
    } else {
        big.assign(line, out_len);
        big.append(text, tlen);
        out = big.data();
        out_len = big.size();
    }
    if (!write_all(s->file, out, out_len)) {
        log_dbg_printf("log_file_write: fwrite error\n");
        text_close(s);
        if (!text_open(s, false))
            return -1;
        if (!write_all(s->file, out, out_len)) {
            text_close(s);
            return -1;
        }
    }
    s->size_est += static_cast<int64_t>(out_len);
    if (s->size_est >= s->max_size) {
        const int64_t real = os_file_size(s->file);
        if (real >= s->max_size)
            text_trim(s, real);
        s->size_est = os_file_size(s->file);
        s->checked_ms = os_get_mono_ms();
    }
    return 0;
}

void log_file_flush(log2_ctx* ctx)
{
    // Lines are written through at once.
}

void log_file_close(log2_ctx* ctx)
{
    log_file* s = state_of(ctx, false);
    if (s == nullptr)
        return;
    file_close_imp(s);
    explicit_bzero(s->key, sizeof(s->key));
    ctx->file = nullptr;
    s->~log_file();
    os_free(s);
}
