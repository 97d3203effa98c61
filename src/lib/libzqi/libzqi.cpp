// zqi layer: picks URL or description mode, fills the back end's parameters and forwards every
// call to the one back end, "cache_wfile".
#define LOG_TAG "zqi"

#include "libzqi/zqi.h"

#include <cerrno>
#include <cstring>
#include <vector>

#include "libconf/conf.h"
#include "libpal/basic/pal_mem.h"
#include "libpal/hash/pal_crc.h"
#include "libpal/os/pal_file.h"
#include "libpal/string/pal_colour.h"
#include "libpal/string/pal_path.h"
#include "libpal/string/pal_str.h"
#include "libpal/string/pal_url.h"
#include "liblog/log2.h"

namespace {

// Each open builds one zqi_open_param on the stack, and zqi_wrap pairs the opaque back-end handle
// with its call table in a zqi_file. Later calls go through the table stored in that zqi_file, so
// the shared g_backend matters only while opening. The cache and description strings in the
// parameters live in buffers or a loaded description that end with zqi_open, so the back end must
// use or copy them during its open call. zqi_create_wcache_proj writes the same sections and keys
// that description mode reads back.
constexpr uint64_t k_value_size = 4096;

const zqi_backend* g_backend = nullptr;

// Fetches the table on first use, so zqi_open also works when zqi_init was not called.
const zqi_backend* backend() {
    if (g_backend == nullptr) g_backend = libfcache_get_backend();
    return g_backend;
}

// Takes ownership of h: if the wrapper cannot be allocated, h is closed here, because the caller
// has no other reference to it. A null h, meaning a failed open, passes straight through.
zqi_file* zqi_wrap(void* h) {
    if (h == nullptr) return nullptr;
    auto* f = static_cast<zqi_file*>(os_malloc0(sizeof(zqi_file)));
    if (f == nullptr) {
        backend()->close(h);
        return nullptr;
    }
    f->be = backend();
    f->h = h;
    return f;
}

}  // namespace

int32_t zqi_init() {
    g_backend = libfcache_get_backend();
    return 0;
}

zqi_file* zqi_open(const char* name, int32_t oflag, void* data, errp* e, const char* given) {
    errp local{};
    // With no record from the caller, errors go to a local one, so the code below can write to e
    // unchecked.
    if (e == nullptr) e = &local;
    if (name == nullptr) {
        ERRP_SET0(e, -2);
        return nullptr;
    }
    // The bound includes the terminator, so an accepted name fits in a buffer of URL_BUF_SIZE
    // bytes.
    if (std::strlen(name) >= URL_BUF_SIZE) {
        ERRP_SET(e, -2, "zqi name too long (%zu bytes)", std::strlen(name));
        return nullptr;
    }
    zqi_open_param p{};
    p.given = given != nullptr ? given : name;
    p.oflag = static_cast<uint32_t>(oflag);
    p.data = data;
    p.errp = e;
    if (url_has_query(name, "wcache")) {
        // URL mode.
        // On the heap: a zqi source may itself be a zqi device, opened from inside this call.
        std::vector<char> cache(URL_BUF_SIZE);
        url_get_query(name, "wcache", "", cache.data(), cache.size());
        if (std::strlen(cache.data()) >= k_value_size) {
            ERRP_SET(e, -2, "wcache value too long");
            return nullptr;
        }
        p.src = name;
        p.cache = cache.data();
        // Any non-zero number counts as on and is stored as 1.
        p.wcache_read = url_get_query_int(name, "wcache_read", 0) != 0 ? 1 : 0;
        p.wcache_max_size = url_get_query_size(name, "wcache_max_size", 0);
        return zqi_wrap(backend()->open(&p));
    }
    // Description mode.
    std::vector<char> rel(URL_BUF_SIZE);
    std::vector<char> abs(URL_BUF_SIZE);
    if (url_get_path(name, rel.data(), rel.size()) != 0) {
        ERRP_SET0(e, -2);
        return nullptr;
    }
    // Names in the description are taken relative to its directory.
    char* path = path_get_abs(rel.data(), nullptr, abs.data(), abs.size());
    if (path[0] == '\0') {
        ERRP_SET(e, -2, "description path too long");
        return nullptr;
    }
    conf_ctx* conf = conf_load(path);
    if (conf == nullptr) {
        // errno is saved before logging, which could change it; when it is 0 the record gets -102
        // instead.
        const int eno = errno;
        log_err("conf_load [%s] failed\n", path);
        ERRP_SET(e, eno != 0 ? os_verr_get(eno) : -102, "conf_load [%s] failed", path);
        return nullptr;
    }
    const char* type = conf_get_str(conf, "base", "type", "");
    // A missing type reads as "" and is refused here too. The message uses type before conf_free,
    // since the string belongs to conf.
    if (std::strcmp(type, "cache_wfile") != 0) {
        ERRP_SET(e, -2, "Unsupported type=[%s]", type);
        conf_free(conf);
        return nullptr;
    }
    // For "a.zqi?x=1" desc_query is "x=1"; without a "?" it is "", not null, because null marks
    // URL mode.
    const char* q = std::strchr(name, '?');
    p.src = conf_get_str(conf, "cache_wfile", "raw_file", "");
    p.cache = conf_get_str(conf, "cache_wfile", "cache_file", "");
    p.desc_path = path;
    p.desc_query = q != nullptr ? q + 1 : "";
    zqi_file* f = zqi_wrap(backend()->open(&p));
    // Freed only after the open, since p.src and p.cache point to strings held by conf.
    conf_free(conf);
    return f;
}

int32_t zqi_close(zqi_file* f) {
    if (f == nullptr) return 0;
    f->be->close(f->h);
    os_free(f);
    return 0;
}

// These forwarders dereference the handle at once; unlike zqi_close, they do not accept null.
int64_t zqi_get_size(zqi_file* f) { return f->be->size(f->h); }
int32_t zqi_get_sector_size(zqi_file* f) { return f->be->sector_size(f->h); }
int64_t zqi_pread(zqi_file* f, void* buf, uint64_t len, int64_t offset) { return f->be->pread(f->h, buf, len, offset); }
int64_t zqi_pwrite(zqi_file* f, const void* buf, uint64_t len, int64_t offset) {
    return f->be->pwrite(f->h, buf, len, offset);
}
int32_t zqi_sync(zqi_file* f) { return f->be->sync(f->h); }
int32_t zqi_is_volatile(zqi_file* f) { return f->be->is_volatile(f->h); }

int32_t zqi_default_cache_name(const char* name, char* out, uint64_t cap) {
    if (name == nullptr || out == nullptr) return -2;
    const uint32_t crc = hash_crc32(name, std::strlen(name), 0);
    const int n = str_sprintf_s(out, cap, "%x.cache", crc);
    // "%x" does not pad, so a CRC of 0xbeef gives "beef.cache"; the longest name is 14 characters
    // and needs cap 15. A clipped name is emptied so that it cannot pass for another cache's name.
    if (n < 0 || static_cast<uint64_t>(n) >= cap) {
        if (cap > 0) out[0] = '\0';
        return -2;
    }
    return 0;
}

int32_t zqi_create_wcache_proj(const char* desc_path, const char* src, const char* cache_path) {
    char qs[k_value_size + 3];
    char qc[k_value_size + 3];
    str_quote_ini(src, qs, sizeof(qs));
    str_quote_ini(cache_path, qc, sizeof(qc));
    char* text = nullptr;
    if (os_asprintf(&text, "[base]\ntype=cache_wfile\n\n[cache_wfile]\nraw_file=%s\ncache_file=%s\n", qs, qc) < 0) {
        errno = ENOMEM;
        return -1;
    }
    os_file* f = os_file_open(desc_path, OS_FILE_WRONLY | OS_FILE_CREATE | OS_FILE_TRUNC | OS_FILE_PRIVATE);
    if (f == nullptr) {
        os_free(text);
        return -1;
    }
    // An older description keeps its mode otherwise.
    os_file_ioctl(f, OS_FILE_CHMOD, reinterpret_cast<void*>(static_cast<uintptr_t>(0600)), 0);
    const uint64_t n = std::strlen(text);
    const bool ok = os_file_pwrit(f, text, n, 0) == static_cast<int64_t>(n);
    // Saved before the close and the free, which may change errno. A short write need not set it,
    // so 0 is reported as EIO.
    const int eno = errno;
    os_file_close(f);
    os_free(text);
    if (!ok) {
        errno = eno != 0 ? eno : EIO;
        return -1;
    }
    return 0;
}
