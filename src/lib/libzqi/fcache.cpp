// Cache back end "cache_wfile": the source opened read-only through the block layer, and the
// cache of copied blocks in a cache file or in memory.
//
// Cache file: a 24-byte header (magic "ZQI0" little-endian or "ZQI1" big-endian, version 1.0,
// sector size, block size, source size), one u64 per block (file offset of its copy, 0 when not
// cached), then the block copies in the order they were first written. The header and table
// appear with the first stored block; a table entry is written only once its copy is in place.
#define LOG_TAG "zqi"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <strings.h>
#include <vector>

#include "libblock/block.h"
#include "libpal/basic/pal_mem.h"
#include "libpal/env/pal_env.h"
#include "libpal/memory/pal_memory.h"
#include "libpal/os/pal_file.h"
#include "libpal/os/pal_thread.h"
#include "libpal/string/pal_path.h"
#include "libpal/string/pal_str.h"
#include "libpal/string/pal_url.h"
#include "libzqcli/client.h"
#include "libzqi/zqi.h"
#include "liblog/log2.h"

namespace {

constexpr uint64_t k_path_size = 4096;
constexpr uint32_t k_min_block = 4096;
constexpr uint32_t k_max_block = 64u << 20;
// Longest ini line the configuration reader reads back whole.
constexpr uint64_t k_ini_line = 1022;

// Depth of zqi sources being opened by this thread: a description naming itself (or a ring of
// them) would recurse without end.
thread_local int32_t t_depth = 0;

struct libfcache {
    uint8_t wcache_read;
    errp* e;
    bd_dev* src;
    os_file* file;      // NULL in memory mode and for a read-only open of an absent cache file
    char* path;         // the cache path (messages)
    // Header image.
    char magic[4];
    uint16_t major;
    uint16_t minor;
    uint32_t sector_size;
    uint32_t block_size;
    uint64_t file_size;
    uint8_t memory;
    uint8_t is_new;     // header and table not yet written
    uint8_t rdonly;
    int8_t endian;      // 0 little, 1 big, -1 not yet known
    uint64_t* table;    // file mode: offset of each block's copy; 0 = not cached
    uint8_t** blocks;   // memory mode: each block's buffer
    uint64_t max_size;
    uint64_t cached;
    int64_t count;
    uint8_t* block_buf;
    int64_t cache_end;  // file offset where the next block copy goes
};

const char* shown(const char* name, char* out) { return url_safe_hide_fmt(name, out); }

void set_os_err(errp* e, const char* fmt, const char* path) {
    const int eno = errno;
    ERRP_SET(e, os_verr_get(eno != 0 ? eno : EIO), fmt, path, os_last_error_str());
    errno = eno;
}

uint64_t table_end(const libfcache* c) { return ZQI_HEAD_SIZE + 8 * static_cast<uint64_t>(c->count); }

void put_u64(const libfcache* c, uint8_t* p, uint64_t v) { mem_set_u64(c->endian == 1 ? 1 : 0, p, 0, v); }

bool write_at(libfcache* c, const void* buf, uint64_t len, int64_t off) {
    uint64_t done = 0;
    while (done < len) {
        int64_t r = os_file_pwrit(c->file, static_cast<const uint8_t*>(buf) + done, len - done,
                                  off + static_cast<int64_t>(done));
        if (r <= 0) {
            log2_printf(nullptr, LOG2_ERR | LOG2_ERRNO, LOG_TAG, __FILE__, __LINE__, __func__, "pwrit error: ");
            ERRP_SET0(c->e, -152);
            return false;
        }
        done += static_cast<uint64_t>(r);
    }
    return true;
}

void libfcache_free(libfcache* c) {
    if (c == nullptr) return;
    if (c->src != nullptr) bd_close(c->src);
    if (c->file != nullptr) os_file_close(c->file);
    if (c->blocks != nullptr) {
        for (int64_t i = 0; i < c->count; ++i) os_free(c->blocks[i]);
        os_free(c->blocks);
    }
    os_free(c->table);
    os_free_align(c->block_buf);
    os_free(c->path);
    os_free(c);
}

// The source's open. It runs on a thread of its own with a fresh stack: the source may itself be
// a zqi device (a description over a description), and each level of the block layer's open
// needs tens of KiB that the copy engine's worker could not give four times over.
struct source_open {
    const char* url;
    int32_t oflag;
    void* data;
    errp* e;
    int32_t depth;
    bd_dev* dev;
};

int32_t source_open_fn(void* user) {
    auto* s = static_cast<source_open*>(user);
    t_depth = s->depth;
    s->dev = bd_open2s(s->url, s->oflag, s->data, s->e);
    return 0;
}

bd_dev* open_source(const char* url, int32_t oflag, void* data, errp* e) {
    source_open s{url, oflag, data, e, t_depth + 1, nullptr};
    os_thread* t = os_thread_init("zqi_src_open", source_open_fn, &s, 0);
    if (t == nullptr) {
        // No thread: open here.
        ++t_depth;
        s.dev = bd_open2s(url, oflag, data, e);
        --t_depth;
        return s.dev;
    }
    os_thread_wait(t, -1, nullptr);
    os_thread_exit(t);
    return s.dev;
}

libfcache* fail(libfcache* c) {
    libfcache_free(c);
    return nullptr;
}

bool has_ext(const char* path, const char* ext) {
    const size_t n = std::strlen(path);
    const size_t m = std::strlen(ext);
    return n >= m && strcasecmp(path + n - m, ext) == 0;
}

// The directory part of a path (with its separator), or "" when it has none.
void dir_of(const char* path, char* out, uint64_t size) {
    str_safecopy(out, size, path);
    path_get_dir(out);
}

// Joins a relative path to a directory (the current one when dir is empty), normalised; false
// when it does not fit.
bool join_to(const char* dir, char* path, uint64_t size) {
    char out[k_path_size];
    if (dir[0] == '\0') {
        path_get_abs(path, nullptr, out, sizeof(out));
    } else {
        path_join(out, sizeof(out), dir, path);
    }
    if (out[0] == '\0' || str_safecopy(path, size, out) != 0) return false;
    path_normalize(path);
    return true;
}

// A value the ini reader gives back exactly as written (after str_quote_ini).
const char* ini_unsafe(const char* v) {
    const size_t n = std::strlen(v);
    for (size_t i = 0; i < n; ++i) {
        const auto ch = static_cast<unsigned char>(v[i]);
        if (ch == '"') return "a double quote";
        if (ch < 0x20 || ch == 0x7f) return "a control character";
    }
    if (n > 0 && v[0] == '\'') return "a leading single quote";
    if (n > 0 && v[n - 1] == '\\') return "a trailing backslash";
    if (n + 2 + 11 > k_ini_line) return "a line longer than the ini reader reads";
    return nullptr;
}

// URL mode: the description beside the cache file. Never fails the open.
void write_description(const zqi_open_param* p, const char* cache_path) {
    char show[URL_BUF_SIZE];
    // Without the device's own keys and without key material.
    char raw[URL_BUF_SIZE];
    if (str_safecopy(raw, sizeof(raw), p->given) != 0) return;
    for (const char* k : {"flags", "wcache", "alg", "key"}) url_del_query(raw, k);
    url_info u{};
    char ubuf[URL_BUF_SIZE];
    url_parser(&u, ubuf, sizeof(ubuf), raw);
    if (u.password[0] != '\0' || url_has_query(raw, "password") || url_has_query(raw, "pwd")) {
        log_err("zqi_create_wcache_proj: no description for [%s]: the name carries a password\n",
                shown(p->given, show));
        return;
    }
    // A local relative source is stored as an absolute path.
    if (url_get_type(raw) == URL_TYPE_FILE) {
        char path[URL_BUF_SIZE];
        const char* q = std::strchr(raw, '?');
        str_safecopy_trunc(path, sizeof(path), raw);
        if (q != nullptr) path[q - raw] = '\0';
        if (!path_is_absolute(path)) {
            char abs[k_path_size];
            path_get_abs(path, nullptr, abs, sizeof(abs));
            std::string s = std::string(abs) + (q != nullptr ? q : "");
            if (abs[0] == '\0' || str_safecopy(raw, sizeof(raw), s.c_str()) != 0) return;
        }
    }
    // The extension of the last component only becomes ".zqi".
    char desc[k_path_size];
    str_safecopy(desc, sizeof(desc), cache_path);
    char* name = path_get_name(desc);
    char* dot = std::strrchr(name, '.');
    if (dot != nullptr) *dot = '\0';
    if (std::strlen(desc) + 5 > sizeof(desc)) return;
    std::strcat(desc, ".zqi");
    const char* cache_value = path_is_same_dir(desc, cache_path) ? path_get_name(cache_path) : cache_path;
    for (const char* v : {static_cast<const char*>(raw), cache_value}) {
        if (const char* why = ini_unsafe(v)) {
            log_err("zqi_create_wcache_proj: no description for [%s]: a value holds %s\n", shown(p->given, show), why);
            return;
        }
    }
    if (zqi_create_wcache_proj(desc, raw, cache_value) != 0)
        log2_printf(nullptr, LOG2_ERR | LOG2_ERRNO, LOG_TAG, __FILE__, __LINE__, __func__, "zqi_create_wcache_proj error: ");
}

// The source's URL: raw_file (description mode, relative to the description, plus its query)
// or the name without wcache (URL mode); never the device's own keys or the cipher.
bool source_url(const zqi_open_param* p, char* src, char* desc_dir, errp* e) {
    desc_dir[0] = '\0';
    if (p->desc_path != nullptr) {
        dir_of(p->desc_path, desc_dir, k_path_size);
        log_dbg("raw_file=[%s] param=[%s]\n", p->src, p->desc_query != nullptr ? p->desc_query : "");
        if (p->src[0] == '\0') {
            ERRP_SET(e, -2, "description [%s] names no raw_file", p->desc_path);
            return false;
        }
        if (path_is_absolute(p->src)) {
            if (str_safecopy(src, URL_BUF_SIZE, p->src) != 0) {
                ERRP_SET(e, -2, "raw_file too long");
                return false;
            }
        } else {
            path_join(src, URL_BUF_SIZE, desc_dir, p->src);
            if (src[0] == '\0') {
                ERRP_SET(e, -2, "raw_file too long");
                return false;
            }
        }
        if (p->desc_query != nullptr && p->desc_query[0] != '\0' && url_add_query(src, p->desc_query) != 0) {
            ERRP_SET(e, -2, "raw_file too long");
            return false;
        }
    } else {
        if (str_safecopy(src, URL_BUF_SIZE, p->src) != 0) {
            ERRP_SET(e, -2, "zqi name too long");
            return false;
        }
        url_del_query(src, "wcache");
    }
    // The zqi device holds the window and the cipher: the source is read as it is.
    for (const char* k : {"flags", "sector_off", "vol_idx", "alg", "key"}) url_del_query(src, k);
    char show[URL_BUF_SIZE];
    log_dbg("url=[%s]\n", shown(src, show));
    return true;
}

// The cache path: expanded, defaulted, normalised and made absolute; false when refused.
bool cache_path_of(const zqi_open_param* p, const char* desc_dir, const char* src, char* out, errp* e) {
    log_dbg("cache_file=[%s]\n", p->cache);
    if (p->cache[0] != '\0') {
        if (str_expand_pct_vars_buf(p->cache, out, k_path_size) != 0) {
            ERRP_SET(e, -2, "cache_file does not fit once expanded");
            return false;
        }
    } else {
        char def[k_path_size];
        zqi_default_cache_name(p->desc_path != nullptr ? p->src : p->given, def, sizeof(def));
        if (str_expand_pct_vars_buf(def, out, k_path_size) != 0) {
            ERRP_SET(e, -2, "cache_file does not fit once expanded");
            return false;
        }
        log_dbg("cache_file= use default\n");
    }
    path_normalize(out);
    log_dbg("cache_file_2=[%s]\n", out);
    if (!path_is_absolute(out)) {
        const char* dir = desc_dir;
        if (p->desc_path == nullptr) {
            const char* t = os_getenv(ZQ_CACHE);
            dir = t != nullptr ? t : "";
            log_dbg("t_path=[%s]\n", dir);
        }
        if (!join_to(dir, out, k_path_size)) {
            ERRP_SET(e, -2, "cache_file does not fit once joined to its directory");
            return false;
        }
    }
    if (has_ext(out, ".zqi")) {
        ERRP_SET(e, -2, "cache file [%s] must not end with .zqi (its description would overwrite it)", out);
        return false;
    }
    if (url_get_type(src) == URL_TYPE_FILE) {
        char sp[URL_BUF_SIZE];
        char sa[k_path_size];
        if (url_get_path(src, sp, sizeof(sp)) == 0) {
            path_normalize(sp);
            path_get_abs(sp, nullptr, sa, sizeof(sa));
            if (std::strcmp(sa, out) == 0) {
                ERRP_SET(e, -2, "cache file [%s] is the source itself", out);
                return false;
            }
        }
    }
    return true;
}

// Blocks of block_size that cover the source.
int64_t block_count(const libfcache* c) {
    return static_cast<int64_t>(c->file_size / c->block_size + (c->file_size % c->block_size != 0 ? 1 : 0));
}

// The zeroed per-block index of count blocks: the block buffers in memory mode, else the table
// of copy offsets.
bool alloc_index(libfcache* c) {
    const uint64_t len = std::max<uint64_t>(8 * static_cast<uint64_t>(c->count), 8);
    void* p = os_malloc0(len);
    if (p == nullptr) {
        log_err("malloc blen=%zu alloc failed\n", static_cast<size_t>(8 * c->count));
        ERRP_SET0(c->e, -8);
        return false;
    }
    if (c->memory)
        c->blocks = static_cast<uint8_t**>(p);
    else
        c->table = static_cast<uint64_t*>(p);
    return true;
}

// Header and table of an existing cache file, checked before use.
bool load_existing(libfcache* c, int64_t flen) {
    uint8_t hd[ZQI_HEAD_SIZE];
    const int64_t r = os_file_pread_full(c->file, hd, sizeof(hd), 0);
    if (r < 0) {
        log2_printf(nullptr, LOG2_ERR | LOG2_ERRNO, LOG_TAG, __FILE__, __LINE__, __func__, "os_file_pread url=%s error: ",
                    c->path);
        set_os_err(c->e, "read [%s] failed [%s]", c->path);
        return false;
    }
    if (r < static_cast<int64_t>(sizeof(hd))) {
        ERRP_SET(c->e, -147, "[%s] invalid head", c->path);
        return false;
    }
    if (std::memcmp(hd, "ZQI0", 4) == 0)
        c->endian = 0;
    else if (std::memcmp(hd, "ZQI1", 4) == 0)
        c->endian = 1;
    else {
        ERRP_SET(c->e, -3, "[%s] invalid magic", c->path);
        return false;
    }
    log_dbg("endian=%d\n", c->endian);
    const int sw = c->endian;
    std::memcpy(c->magic, hd, 4);
    c->major = mem_get_u16(sw, hd, 4);
    c->minor = mem_get_u16(sw, hd, 6);
    c->sector_size = mem_get_u32(sw, hd, 8);
    c->block_size = mem_get_u32(sw, hd, 12);
    c->file_size = mem_get_u64(sw, hd, 16);
    if (!bd_sector_size_valid(c->sector_size) || c->block_size < k_min_block || c->block_size > k_max_block ||
        c->block_size % c->sector_size != 0) {
        ERRP_SET(c->e, -147, "[%s] invalid head: sector_size=%u block_size=%u", c->path, c->sector_size, c->block_size);
        return false;
    }
    if (c->file_size != static_cast<uint64_t>(bd_get_size(c->src))) {
        ERRP_SET(c->e, -11, "[%s] mismatch file_size", c->path);
        return false;
    }
    c->count = block_count(c);
    const uint64_t tend = table_end(c);
    if (tend > static_cast<uint64_t>(flen)) {
        ERRP_SET(c->e, -147, "[%s] invalid head_2", c->path);
        return false;
    }
    if (!alloc_index(c)) return false;
    std::vector<uint8_t> raw(8 * static_cast<size_t>(c->count));
    const int64_t t = os_file_pread_full(c->file, raw.data(), raw.size(), ZQI_HEAD_SIZE);
    if (t < 0) {
        set_os_err(c->e, "read [%s] failed [%s]", c->path);
        return false;
    }
    if (t != static_cast<int64_t>(raw.size())) {
        ERRP_SET(c->e, -147, "[%s] invalid head_2", c->path);
        return false;
    }
    std::vector<uint64_t> used;
    for (int64_t i = 0; i < c->count; ++i) {
        const uint64_t v = mem_get_u64(sw, raw.data(), 8 * static_cast<uint64_t>(i));
        if (v == 0) continue;
        if (v < tend || (v - tend) % c->block_size != 0 || v > static_cast<uint64_t>(flen) ||
            static_cast<uint64_t>(flen) - v < c->block_size) {
            ERRP_SET(c->e, -147, "[%s] invalid table entry %lld", c->path, static_cast<long long>(i));
            return false;
        }
        c->table[i] = v;
        used.push_back(v);
    }
    std::sort(used.begin(), used.end());
    if (std::adjacent_find(used.begin(), used.end()) != used.end()) {
        ERRP_SET(c->e, -147, "[%s] two table entries name one block copy", c->path);
        return false;
    }
    // A block copy that a failed write left half-grown is overwritten by the next one.
    const uint64_t room = static_cast<uint64_t>(flen) - tend;
    c->cache_end = static_cast<int64_t>(tend + (room + c->block_size - 1) / c->block_size * c->block_size);
    return true;
}

void* libfcache_open(zqi_open_param* p) {
    errp* e = p->errp;
    log_dbg("==>\n");
    auto* c = static_cast<libfcache*>(os_malloc0(sizeof(libfcache)));
    if (c == nullptr) {
        ERRP_SET0(e, -8);
        return nullptr;
    }
    c->endian = -1;
    c->e = e;
    // On the heap: the source may itself be a zqi device, opened from inside this call.
    struct work {
        char show[URL_BUF_SIZE];
        char src[URL_BUF_SIZE];
        char desc_dir[k_path_size];
        char cache[k_path_size];
    };
    std::unique_ptr<work> w(new (std::nothrow) work);
    if (w == nullptr) {
        ERRP_SET0(e, -8);
        return fail(c);
    }
    char* show = w->show;
    char* src = w->src;
    char* desc_dir = w->desc_dir;
    char* cache = w->cache;

    // 2-3: the source.
    if (!source_url(p, src, desc_dir, e)) return fail(c);
    if (t_depth >= ZQI_MAX_NESTING) {
        ERRP_SET(e, -2, "zqi sources nested deeper than %d [%s]", ZQI_MAX_NESTING, shown(src, show));
        return fail(c);
    }
    const int32_t soflag = static_cast<int32_t>((p->oflag & ~0x3Fu) | BD_O_RDONLY);
    c->src = open_source(src, soflag, p->data, e);
    if (c->src == nullptr) {
        log_err("bd_open2s url=%s oflag=0x%x error: %s\n", shown(src, show), static_cast<unsigned>(soflag), errp2str(e));
        return fail(c);
    }
    bd_info info{};
    if (bd_get_info(c->src, &info) < 0) {
        errp_copy(e, &c->src->errp);
        return fail(c);
    }
    const bool writing = (p->oflag & (BD_O_WRONLY | BD_O_RDWR)) != 0;
    c->rdonly = writing ? 0 : 1;

    // 4-7: the cache.
    c->memory = std::strcmp(p->cache, "memory") == 0 ? 1 : 0;
    bool is_new = true;
    if (!c->memory) {
        if (!cache_path_of(p, desc_dir, src, cache, e)) return fail(c);
        c->path = os_strdup(cache);
        if (c->path == nullptr) {
            ERRP_SET0(e, -8);
            return fail(c);
        }
        log_dbg("cache_file_real=[%s]\n", cache);
        const int32_t ex = os_file_exist(cache);
        if (ex == 0) {
            log_err("cache_file=[%s] is_dir\n", cache);
            ERRP_SET(e, -2, "cache_file=[%s] is a directory", cache);
            return fail(c);
        }
        uint32_t fl = 0;
        if (writing)
            fl = OS_FILE_RDWR | OS_FILE_PRIVATE | (ex < 0 ? uint32_t{OS_FILE_CREATE} : 0u);
        else if (ex > 0)
            fl = OS_FILE_RDONLY;
        if (fl != 0) {
            os_mkdirs_parent(cache);
            c->file = os_file_open(cache, fl);
            if (c->file == nullptr) {
                log2_printf(nullptr, LOG2_ERR | LOG2_ERRNO, LOG_TAG, __FILE__, __LINE__, __func__,
                            "os_file_open url=%s oflag=0x%x error: ", cache, fl);
                set_os_err(e, "open %s failed [%s]", cache);
                return fail(c);
            }
            // Two writers would append their blocks at one end; readers share.
            os_file_lock_req lk{(writing ? OS_FILE_LK_EXCL : OS_FILE_LK_SHARED) | OS_FILE_LK_NOWAIT, 0, 0};
            if (!os_file_ioctl(c->file, OS_FILE_LOCK, &lk, sizeof(lk))) {
                ERRP_SET(e, -116, "cache file [%s] is in use by another open", cache);
                return fail(c);
            }
            const int64_t flen = os_file_size(c->file);
            if (flen < 0) {
                set_os_err(e, "open %s failed [%s]", cache);
                return fail(c);
            }
            if (flen > 0) {
                is_new = false;
                if (!load_existing(c, flen)) return fail(c);
            }
        }
    }

    // 8: a new cache (or memory).
    if (is_new) {
        std::memcpy(c->magic, "ZQI0", 4);
        c->major = 1;
        c->minor = 0;
        c->sector_size = static_cast<uint32_t>(info.sector_size);
        c->block_size = ZQI_BLOCK_SIZE;
        c->file_size = static_cast<uint64_t>(info.size);
        c->endian = 0;
        c->max_size = p->wcache_max_size;
        c->is_new = c->file != nullptr ? 1 : 0;
        c->count = block_count(c);
        c->cache_end = static_cast<int64_t>(table_end(c));
        if (!alloc_index(c)) return fail(c);
    }
    // 11: the block buffer.
    if (!c->memory) {
        c->block_buf = static_cast<uint8_t*>(os_malloc_align(c->block_size, 4096));
        if (c->block_buf == nullptr) {
            ERRP_SET0(e, -8);
            return fail(c);
        }
    }
    // The description beside a cache file opened for writing from a URL.
    if (p->desc_path == nullptr && c->file != nullptr && !c->rdonly) write_description(p, cache);
    c->wcache_read = p->wcache_read;
    log_dbg("cache_read=%d block_size=%d", c->wcache_read, static_cast<int>(c->block_size));
    return c;
}

// Offset and length: sector multiples (a length may end exactly at the source's end) and
// inside the blocks of the cache.
bool range_ok(libfcache* c, uint64_t len, int64_t offset) {
    const uint64_t ss = c->sector_size;
    if (offset < 0 || static_cast<uint64_t>(offset) % ss != 0 ||
        (len % ss != 0 && static_cast<uint64_t>(offset) + len != c->file_size) ||
        static_cast<uint64_t>(offset) + len > static_cast<uint64_t>(c->count) * c->block_size) {
        ERRP_SET(c->e, -2, "zqi offset=%lld len=%llu: not sector-aligned or past the end", static_cast<long long>(offset),
                 static_cast<unsigned long long>(len));
        return false;
    }
    return true;
}

bool cached(const libfcache* c, int64_t b) { return c->memory ? c->blocks[b] != nullptr : c->table[b] != 0; }

// Bytes of block b that belong to the source.
uint64_t block_len(const libfcache* c, int64_t b) {
    const uint64_t start = static_cast<uint64_t>(b) * c->block_size;
    return std::min<uint64_t>(c->block_size, c->file_size - start);
}

bool source_read(libfcache* c, void* buf, uint64_t len, int64_t off, int64_t* got) {
    *got = bd_pread(c->src, buf, len, off);
    if (*got < 0) {
        bd_vperror(c->src, c->e);
        return false;
    }
    return true;
}

bool write_head(libfcache* c) {
    std::vector<uint8_t> hd(table_end(c), 0);
    std::memcpy(hd.data(), c->magic, 4);
    mem_set_u16(0, hd.data(), 4, c->major);
    mem_set_u16(0, hd.data(), 6, c->minor);
    mem_set_u32(0, hd.data(), 8, c->sector_size);
    mem_set_u32(0, hd.data(), 12, c->block_size);
    mem_set_u64(0, hd.data(), 16, c->file_size);
    if (!write_at(c, hd.data(), hd.size(), 0)) return false;
    c->is_new = 0;
    return true;
}

// Stores len bytes at offset (inside one block: pos within it). An uncached block is created
// first and filled from the source, unless the piece covers all of it.
bool store_piece(libfcache* c, int64_t b, uint64_t pos, const uint8_t* data, uint64_t len) {
    const uint64_t blen = block_len(c, b);
    const int64_t start = b * static_cast<int64_t>(c->block_size);
    const bool whole = pos == 0 && len >= blen;
    if (!cached(c, b)) {
        if (c->memory) {
            auto* m = static_cast<uint8_t*>(os_malloc0(c->block_size));
            if (m == nullptr) {
                log_err("malloc %d failed\n", static_cast<int>(c->block_size));
                ERRP_SET0(c->e, -152);
                return false;
            }
            if (!whole) {
                int64_t got = 0;
                if (!source_read(c, m, blen, start, &got)) {
                    os_free(m);
                    return false;
                }
            }
            std::memcpy(m + pos, data, len);
            c->blocks[b] = m;
            return true;
        }
        const int64_t at = c->cache_end;
        if (!os_file_ftruncate(c->file, at + static_cast<int64_t>(c->block_size))) {
            log2_printf(nullptr, LOG2_ERR | LOG2_ERRNO, LOG_TAG, __FILE__, __LINE__, __func__, "ftruncate error: ");
            ERRP_SET0(c->e, -152);
            return false;
        }
        if (whole) {
            if (!write_at(c, data, len, at)) return false;
        } else {
            int64_t got = 0;
            if (!source_read(c, c->block_buf, blen, start, &got)) return false;
            // A short source read leaves zeros after what came.
            std::memset(c->block_buf + got, 0, c->block_size - static_cast<uint64_t>(got));
            std::memcpy(c->block_buf + pos, data, len);
            if (!write_at(c, c->block_buf, c->block_size, at)) return false;
        }
        uint8_t ent[8];
        put_u64(c, ent, static_cast<uint64_t>(at));
        if (!write_at(c, ent, sizeof(ent), ZQI_HEAD_SIZE + 8 * b)) return false;
        c->table[b] = static_cast<uint64_t>(at);
        c->cache_end = at + static_cast<int64_t>(c->block_size);
        return true;
    }
    if (c->memory) {
        std::memcpy(c->blocks[b] + pos, data, len);
        return true;
    }
    return write_at(c, data, len, static_cast<int64_t>(c->table[b] + pos));
}

int64_t libfcache_pwrite_imp(libfcache* c, const void* buf, uint64_t len, int64_t offset) {
    if (!range_ok(c, len, offset)) return -1;
    if (c->rdonly || (!c->memory && c->file == nullptr)) {
        ERRP_SET(c->e, -2, "zqi cache opened read-only");
        return -1;
    }
    if (c->is_new && !write_head(c)) return -1;
    const auto* src = static_cast<const uint8_t*>(buf);
    uint64_t done = 0;
    while (done < len) {
        const uint64_t at = static_cast<uint64_t>(offset) + done;
        const int64_t b = static_cast<int64_t>(at / c->block_size);
        const uint64_t pos = at % c->block_size;
        const uint64_t n = std::min<uint64_t>(len - done, c->block_size - pos);
        if (!store_piece(c, b, pos, src + done, n)) return -1;
        done += n;
    }
    return static_cast<int64_t>(done);
}

void libfcache_close(void* h) {
    log_dbg("==>\n");
    libfcache_free(static_cast<libfcache*>(h));
}

int64_t libfcache_get_size(void* h) { return static_cast<int64_t>(static_cast<libfcache*>(h)->file_size); }

int32_t libfcache_get_sector_size(void* h) { return static_cast<int32_t>(static_cast<libfcache*>(h)->sector_size); }

int64_t libfcache_pread(void* h, void* buf, uint64_t len, int64_t offset) {
    auto* c = static_cast<libfcache*>(h);
    if (!range_ok(c, len, offset)) return -1;
    auto* out = static_cast<uint8_t*>(buf);
    uint64_t done = 0;
    while (done < len) {
        const uint64_t at = static_cast<uint64_t>(offset) + done;
        const int64_t b = static_cast<int64_t>(at / c->block_size);
        const uint64_t pos = at % c->block_size;
        const uint64_t n = std::min<uint64_t>(len - done, c->block_size - pos);
        if (cached(c, b)) {
            if (c->memory) {
                std::memcpy(out + done, c->blocks[b] + pos, n);
            } else {
                const int64_t r = os_file_pread_full(c->file, out + done, n, static_cast<int64_t>(c->table[b] + pos));
                if (r != static_cast<int64_t>(n)) {
                    log2_printf(nullptr, LOG2_ERR | LOG2_ERRNO, LOG_TAG, __FILE__, __LINE__, __func__,
                                "pread offset=%llilen=%d rlen=%d  error: ", static_cast<long long>(c->table[b] + pos),
                                static_cast<int>(n), static_cast<int>(r));
                    ERRP_SET0(c->e, -258);
                    return -1;
                }
            }
            done += n;
            continue;
        }
        int64_t got = 0;
        if (!source_read(c, out + done, n, static_cast<int64_t>(at), &got)) return -1;
        if (got > 0 && c->wcache_read && !c->rdonly && (c->memory || c->file != nullptr) &&
            (c->max_size == 0 || c->cached < c->max_size)) {
            // A failed store does not fail the read.
            errp saved;
            errp_copy(&saved, c->e);
            if (libfcache_pwrite_imp(c, out + done, static_cast<uint64_t>(got), static_cast<int64_t>(at)) == got)
                c->cached += static_cast<uint64_t>(got);
            errp_copy(c->e, &saved);
        }
        done += static_cast<uint64_t>(got);
        if (static_cast<uint64_t>(got) < n) break;
    }
    return static_cast<int64_t>(done);
}

int64_t libfcache_pwrite(void* h, const void* buf, uint64_t len, int64_t offset) {
    return libfcache_pwrite_imp(static_cast<libfcache*>(h), buf, len, offset);
}

int32_t libfcache_sync(void* h) {
    auto* c = static_cast<libfcache*>(h);
    if (c->file == nullptr) return 0;
    if (os_file_fsync(c->file)) return 0;
    set_os_err(c->e, "sync [%s] failed [%s]", c->path);
    return -1;
}

int32_t libfcache_is_volatile(void* h) { return static_cast<libfcache*>(h)->memory; }

const zqi_backend k_fcache = {
    .name = "cache_wfile",
    .open = libfcache_open,
    .close = libfcache_close,
    .size = libfcache_get_size,
    .sector_size = libfcache_get_sector_size,
    .pread = libfcache_pread,
    .pwrite = libfcache_pwrite,
    .sync = libfcache_sync,
    .is_volatile = libfcache_is_volatile,
};

}  // namespace

const zqi_backend* libfcache_get_backend() { return &k_fcache; }
