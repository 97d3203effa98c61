// zqi cache image: a copy-on-write block cache in front of any source the block layer opens.
// Reads come from the cache where a block was copied and from the source elsewhere; writes go
// into 1 MiB cache blocks (first filled from the source) and never reach the source. The cache
// lives in a cache file ("ZQI0" header, block table, block copies) or in memory.
//
// A device is opened from a name whose query holds `wcache` (URL mode: the value is the cache
// path, "memory", or empty for the default name) or from a ".zqi" ini description (sections
// "base" and "cache_wfile"). URL mode writes such a description beside the cache file, so the
// cached state can be opened again by its ".zqi" name.
#pragma once

#include <cstdint>

#include "libpal/basic/pal_err.h"

inline constexpr uint32_t ZQI_HEAD_SIZE = 24;
inline constexpr uint32_t ZQI_BLOCK_SIZE = 0x100000;  // block size of caches made here
inline constexpr int32_t ZQI_MAX_NESTING = 4;         // zqi sources inside zqi sources

// What zqi_open hands to the back end.
struct zqi_open_param {
    const char* src;         // source name (URL mode: the whole name; description: raw_file)
    const char* given;       // the name as the caller gave it
    const char* cache;       // cache file text
    const char* desc_path;   // path of the description; NULL in URL mode
    const char* desc_query;  // text after "?" of the description's name; NULL in URL mode
    uint32_t oflag;
    uint64_t wcache_max_size;
    uint8_t wcache_read;
    void* data;              // caller data for the source's bd_open2s
    struct errp* errp;
};

// The back-end call table ("cache_wfile").
struct zqi_backend {
    const char* name;
    void* (*open)(zqi_open_param* p);
    void (*close)(void* h);
    int64_t (*size)(void* h);
    int32_t (*sector_size)(void* h);
    int64_t (*pread)(void* h, void* buf, uint64_t len, int64_t offset);
    int64_t (*pwrite)(void* h, const void* buf, uint64_t len, int64_t offset);
    int32_t (*sync)(void* h);
    int32_t (*is_volatile)(void* h);  // 1 for a cache in memory
};

struct zqi_file {
    const zqi_backend* be;
    void* h;
};

// Chooses the "cache_wfile" back end; 0.
int32_t zqi_init();
// A zqi device of the name; NULL with e filled.
zqi_file* zqi_open(const char* name, int32_t oflag, void* data, errp* e, const char* given);
// Back-end close, then the handle is freed; 0.
int32_t zqi_close(zqi_file* f);
int64_t zqi_get_size(zqi_file* f);
int32_t zqi_get_sector_size(zqi_file* f);
// Bytes read or written, or -1 with the error record filled.
int64_t zqi_pread(zqi_file* f, void* buf, uint64_t len, int64_t offset);
int64_t zqi_pwrite(zqi_file* f, const void* buf, uint64_t len, int64_t offset);
// 0, or -1 when the cache file cannot be synced.
int32_t zqi_sync(zqi_file* f);
// 1 when the cache is in memory (its writes end with the handle).
int32_t zqi_is_volatile(zqi_file* f);
// "%x.cache" of the name's CRC-32 into out; 0, or -2 when it does not fit.
int32_t zqi_default_cache_name(const char* name, char* out, uint64_t cap);
// Writes a description (created 0600, never through a final symbolic link): 0 or -1 (errno).
int32_t zqi_create_wcache_proj(const char* desc_path, const char* src, const char* cache_path);

// The cache back end (fcache).
const zqi_backend* libfcache_get_backend();
