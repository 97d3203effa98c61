// Driver "zqz": the program's own compressed block image, read and written through the zqz
// library. It is the local driver with packed transfer: it hands out a stored block still
// compressed and stores a block that arrives compressed, and it answers the pack-parameter
// codes with which the block layer negotiates packed copies. Chosen by the ".zqz" extension.
#define LOG_TAG "block2"

#include <algorithm>
#include <cstring>
#include <strings.h>

#include "compress/zcomp.h"
#include "libblock/block.h"
#include "libpal/basic/pal_err.h"
#include "libpal/basic/pal_mem.h"
#include "libpal/string/pal_path.h"
#include "libpal/string/pal_str.h"
#include "libpal/string/pal_url.h"
#include "libzqz/zqz.h"
#include "liblog/log2.h"

namespace {

constexpr uint64_t k_path_size = 4096;

struct bdrv_zqz_handle {
    zqz_file* zqz;
};

// True when the path part of a file name ends with ext (ASCII case-insensitive) and fits in
// a buffer of size bytes.
bool bdrv_zqz_has_ext(const char* name, const char* ext, uint64_t size) {
    if (url_get_type(name) != URL_TYPE_FILE) return false;
    char path[8192];
    if (size > sizeof(path) || url_get_path(name, path, size) != 0) return false;
    const size_t n = std::strlen(path);
    const size_t e = std::strlen(ext);
    return n > e && strcasecmp(path + n - e, ext) == 0;
}

int bdrv_zqz_probe(const char* path, int32_t oflag, void* user_data) {
    (void)oflag;
    (void)user_data;
    return bdrv_zqz_has_ext(path, ".zqz", k_path_size) ? 0 : -1;
}

// The compression method a new image asks for through the query parameter "pack_type": a
// method name ("none", "lz4") or its number. 0 with *id set, 1 when the name asks for none, -1
// for a method that does not exist.
int32_t bdrv_zqz_query_method(const char* name, uint32_t* id) {
    char value[64];
    url_get_query(name, "pack_type", "", value, sizeof(value));
    if (value[0] == '\0') return 1;
    zcomp_ctx c{};
    const bool numeric = value[0] >= '0' && value[0] <= '9';
    if (numeric) {
        c.id = url_get_query_int(name, "pack_type", -1);
    } else if (str_safecopy(c.name, sizeof(c.name), value) != 0) {
        return -1;
    }
    if (zcomp_open_ex(&c) != 0) return -1;
    *id = static_cast<uint32_t>(c.id);
    zcomp_close_ex(&c);
    return 0;
}

void* bdrv_zqz_open(const char* name, bd_open_args* args) {
    bd_dev* dev = args->dev;
    char path[k_path_size];
    if (url_get_path(name, path, sizeof(path)) != 0) {
        ERRP_SET(&dev->errp, -2, "zqz path missing or too long");
        return nullptr;
    }
    path_normalize(path);
    uint32_t method = 0;
    const int32_t m = bdrv_zqz_query_method(name, &method);
    if (m < 0) {
        char value[64];
        ERRP_SET(&dev->errp, -2, "pack_type=%s is not a compression method",
                 url_get_query(name, "pack_type", "", value, sizeof(value)));
        return nullptr;
    }
    zqz_file* z = zqz_open(path, static_cast<uint32_t>(args->oflag), &dev->errp);
    if (z == nullptr) return nullptr;
    const int64_t size = zqz_size(z);
    if (size < 0) {
        log_err("zqz_size failed\n");
        zqz_close(z);
        return nullptr;
    }
    // Only an image without frames can take a method; an existing one keeps its own.
    if (m == 0 && zqz_is_new(z)) zqz_set_pack_type(z, method);
    auto* h = static_cast<bdrv_zqz_handle*>(os_malloc0(sizeof(bdrv_zqz_handle)));
    if (h == nullptr) {
        zqz_close(z);
        ERRP_SET0(&dev->errp, -8);
        return nullptr;
    }
    h->zqz = z;
    dev->fsize = size;
    dev->self_pos = 1;
    // An existing image carries the sector size of the data it holds.
    if (dev->sector_size == 0 && !zqz_is_new(z)) dev->sector_size = static_cast<int32_t>(zqz_get_sector_size(z));
    return h;
}

int bdrv_zqz_close(void* handle) {
    auto* h = static_cast<bdrv_zqz_handle*>(handle);
    chk_assert(h, -1);
    zqz_close(h->zqz);
    os_free(h);
    return 0;
}

int64_t bdrv_zqz_pos(bdrv_zqz_handle* h, int64_t offset) { return offset == -1 ? zqz_get_offset(h->zqz) : offset; }

int64_t bdrv_zqz_read(bd_dev* dev, void* handle, int64_t offset, void* buf, uint64_t len) {
    (void)dev;
    auto* h = static_cast<bdrv_zqz_handle*>(handle);
    return zqz_pread(h->zqz, bdrv_zqz_pos(h, offset), buf, len);
}

// The caller's buffer holds twice the block length (a stored frame can be larger than the
// block it packs); len is the uncompressed length the caller expects at most.
int64_t bdrv_zqz_readz(bd_dev* dev, void* handle, int64_t offset, void* buf, uint64_t len, int64_t* packed_len) {
    (void)dev;
    auto* h = static_cast<bdrv_zqz_handle*>(handle);
    const uint64_t cap = std::max<uint64_t>(len, 2ull * zqz_get_block_len(h->zqz));
    return zqz_preadz(h->zqz, bdrv_zqz_pos(h, offset), buf, cap, packed_len);
}

int64_t bdrv_zqz_write(bd_dev* dev, void* handle, int64_t offset, const void* buf, uint64_t len) {
    (void)dev;
    auto* h = static_cast<bdrv_zqz_handle*>(handle);
    return zqz_pwrite(h->zqz, bdrv_zqz_pos(h, offset), buf, len);
}

int64_t bdrv_zqz_writez(bd_dev* dev, void* handle, int64_t offset, const void* buf, uint64_t len,
                        int64_t packed_len) {
    (void)dev;
    auto* h = static_cast<bdrv_zqz_handle*>(handle);
    const int64_t r = zqz_pwritez(h->zqz, bdrv_zqz_pos(h, offset), buf, len, packed_len);
    return r < 0 ? -1 : r;
}

int64_t bdrv_zqz_size(bd_dev* dev, void* handle) {
    (void)dev;
    return zqz_size(static_cast<bdrv_zqz_handle*>(handle)->zqz);
}

int64_t bdrv_zqz_ioctl(bd_dev* dev, void* handle, int32_t code, void* arg, int64_t arg_len) {
    auto* h = static_cast<bdrv_zqz_handle*>(handle);
    zqz_file* z = h->zqz;
    switch (code) {
    case BLOCK_SYNC:
        return zqz_sync(z) ? 0 : -1;
    case BLOCK_SEEK:
        if (!bd_arg_ok(dev, arg, arg_len, sizeof(uint64_t))) return -1;
        return zqz_set_offset(z, *static_cast<int64_t*>(arg)) != 0 ? -1 : 0;
    case BLOCK_TRUNCATE:
        if (!bd_arg_ok(dev, arg, arg_len, sizeof(uint64_t))) return -1;
        return zqz_truncate(z, *static_cast<int64_t*>(arg)) ? 0 : -1;
    case BLOCK_WRITE_DONE:
        return zqz_woff_cache_write_to_file(z);
    case BLOCK_GET_PACK_ALGO:
        return bd_ioctl_u32(dev, arg, arg_len, zqz_get_pack_type(z));
    case BLOCK_GET_PACK_PARAM: {
        if (!bd_arg_ok(dev, arg, arg_len, sizeof(bd_pack_param))) return -1;
        auto* p = static_cast<bd_pack_param*>(arg);
        p->is_new = static_cast<uint32_t>(zqz_is_new(z));
        p->pack_type = zqz_get_pack_type(z);
        p->sector_size = static_cast<uint32_t>(dev->sector_size);
        p->block_len = zqz_get_block_len(z);
        return 0;
    }
    case BLOCK_SET_PACK_PARAM: {
        if (!bd_arg_ok(dev, arg, arg_len, sizeof(bd_pack_param))) return -1;
        auto* p = static_cast<bd_pack_param*>(arg);
        if (!zqz_is_new(z)) {
            ERRP_SET(&dev->errp, -2, "the pack parameters of an image with data cannot change");
            return -1;
        }
        zqz_set_pack_type(z, p->pack_type);
        if (zqz_set_block_len(z, p->block_len) != 0) {
            ERRP_SET(&dev->errp, -2, "block_len=%llu is not valid for a zqz image",
                     static_cast<unsigned long long>(p->block_len));
            return -1;
        }
        zqz_set_sector_size(z, p->sector_size);
        dev->sector_size = static_cast<int32_t>(zqz_get_sector_size(z));
        return 0;
    }
    case BLOCK_GET_RAW_INFO: {
        os_file_info* info = bd_ioctl_raw_info(dev, arg, arg_len, zqz_get_kind(z), "zqz");
        if (info == nullptr) return -1;
        const int64_t off = zqz_get_offset(z);
        info->offset = off < 0 ? -1 : off;
        info->size = zqz_size(z);
        return 0;
    }
    case BLOCK_IS_VOLATILE:
    case BLOCK_IS_STREAM:
        return bd_ioctl_u32(dev, arg, arg_len, 0);
    default:
        return bd_ioctl_unsupported(dev);
    }
}

bd_drv bdrv_zqz = {
    .type = BD_DRV_ZQZ,
    .user_data = nullptr,
    .name = "zqz",
    .bdrv_probe = bdrv_zqz_probe,
    .bdrv_open = bdrv_zqz_open,
    .bdrv_close = bdrv_zqz_close,
    .bdrv_read = bdrv_zqz_read,
    .bdrv_readz = bdrv_zqz_readz,
    .bdrv_write = bdrv_zqz_write,
    .bdrv_writez = bdrv_zqz_writez,
    .bdrv_size = bdrv_zqz_size,
    .bdrv_ioctl = bdrv_zqz_ioctl,
};

}  // namespace

bd_drv* bd_zqz_drv_init() { return &bdrv_zqz; }

void bd_zqz_drv_exit() {}
