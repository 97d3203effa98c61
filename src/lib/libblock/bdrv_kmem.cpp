// Driver "kmem": the memory check, dev://kmem_disk?size=... A device of the asked size (bytes
// within the available physical memory, or a percentage of it) that holds no data: only its
// first sector can be read, and it cannot be written.
#define LOG_TAG "block2"

#include <cstring>
#include <strings.h>

#include "libblock/block.h"
#include "libpal/basic/pal_err.h"
#include "libpal/basic/pal_mem.h"
#include "libpal/os/pal_host.h"
#include "libpal/string/pal_str.h"
#include "libpal/string/pal_url.h"
#include "liblog/log2.h"

namespace {

int bdrv_kmem_probe(const char* path, int32_t oflag, void* user_data) {
    (void)oflag;
    (void)user_data;
    if (url_get_type(path) != URL_TYPE_DEV) return -1;
    char host[4096];
    if (url_get_host(path, host) != 0) return -1;
    return strcasecmp(host, "kmem_disk") == 0 ? 0 : -1;
}

void* bdrv_kmem_open(const char* name, bd_open_args* args) {
    bd_dev* dev = args->dev;
    uint64_t asked = url_get_query_size(name, "size", 0);
    // A size above INT64_MAX becomes -1 and a missing one arrives as the default 0, so the single
    // test below refuses both before any signed arithmetic.
    int64_t size = asked > static_cast<uint64_t>(INT64_MAX) ? -1 : static_cast<int64_t>(asked);
    if (size <= 0) {
        log_err("size=%lld error: failed to get mem disk size\n", (long long)size);
        ERRP_SET(&dev->errp, -1, "failed to get mem disk size");
        return nullptr;
    }
    int64_t avail = static_cast<int64_t>(os_get_mem_avail());
    if (avail <= 0) {
        log_err("failed to get phy memory size\n");
        ERRP_SET(&dev->errp, -1, "failed to get phy memory size");
        return nullptr;
    }
    // Sizes 1 to 99 are percentages, 100 and above are bytes. With 8589934592 bytes available,
    // size=50 gives 50 * 8589934592 / 100 = 4294967296, while size=100 asks for 100 bytes.
    if (size <= 99) {
        log_dbg("memory Percentage mode\n");
        size = size * avail / 100;
    } else if (size > avail) {
        log_err("size=%lld avail=%lld size need <= avail\n", (long long)size, (long long)avail);
        ERRP_SET0(&dev->errp, -8);
        return nullptr;
    }
    // The handle carries no state; it exists because open reports failure by returning null, so
    // success needs a non-null pointer. bdrv_kmem_close frees it.
    void* token = os_malloc0(8);
    if (token == nullptr) {
        ERRP_SET0(&dev->errp, -8);
        return nullptr;
    }
    // Set only once nothing can fail any more, so a refused open leaves the device's size as it
    // was.
    dev->fsize = size;
    return token;
}

int bdrv_kmem_close(void* handle) {
    os_free(handle);
    return 0;
}

int64_t bdrv_kmem_read(bd_dev* dev, void* handle, int64_t offset, void* buf, uint64_t len) {
    (void)handle;
    (void)buf;
    // Both conditions must hold: with 512-byte sectors, offset 0 and len 512 succeed, while len
    // 1024 or offset 512 fail. The buffer is not filled; only the length is reported.
    if (offset == 0 && len == static_cast<uint64_t>(dev->sector_size)) return static_cast<int64_t>(len);
    ERRP_SET(&dev->errp, -37, "kmem_disk holds no data: offset=%lld len=%llu cannot be read", (long long)offset,
             (unsigned long long)len);
    return -1;
}

int64_t bdrv_kmem_write(bd_dev* dev, void* handle, int64_t offset, const void* buf, uint64_t len) {
    (void)handle;
    (void)buf;
    ERRP_SET(&dev->errp, -12, "kmem_disk cannot be written: offset=%lld len=%llu", (long long)offset,
             (unsigned long long)len);
    return -1;
}

int64_t bdrv_kmem_ioctl(bd_dev* dev, void* handle, int32_t code, void* arg, int64_t arg_len) {
    (void)handle;
    switch (code) {
    case BLOCK_GET_RAW_INFO:
        // A null result means the request was refused, which becomes -1 here.
        return bd_ioctl_raw_info(dev, arg, arg_len, BD_KIND_FIXED, "kmem") != nullptr ? 0 : -1;
    case BLOCK_GET_PACK_ALGO:
        return bd_ioctl_u32(dev, arg, arg_len, 0);
    default:
        return bd_ioctl_unsupported(dev);
    }
}

bd_drv bdrv_kmem = {
    .type = BD_DRV_KMEM,
    .user_data = nullptr,
    .name = "kmem",
    .bdrv_probe = bdrv_kmem_probe,
    .bdrv_open = bdrv_kmem_open,
    .bdrv_close = bdrv_kmem_close,
    .bdrv_read = bdrv_kmem_read,
    .bdrv_readz = nullptr,
    .bdrv_write = bdrv_kmem_write,
    .bdrv_writez = nullptr,
    .bdrv_size = bd_drv_fsize,
    .bdrv_ioctl = bdrv_kmem_ioctl,
};

}  // namespace

bd_drv* bd_kmem_drv_init() { return &bdrv_kmem; }
