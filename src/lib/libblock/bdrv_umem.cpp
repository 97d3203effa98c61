// Driver "mem": a RAM disk named dev://umem_disk?size=..., held in a sparse memory disk. Its
// data ends with the device: a new open of the same name is an empty disk.
#define LOG_TAG "block2"

#include <algorithm>
#include <cstring>
#include <strings.h>

#include "libblock/block.h"
#include "libpal/basic/pal_err.h"
#include "libpal/basic/pal_mem.h"
#include "libpal/memory/pal_memory.h"
#include "libpal/os/pal_host.h"
#include "libpal/string/pal_str.h"
#include "libpal/string/pal_url.h"
#include "liblog/log2.h"

namespace {

// Serves a block device from a memory disk whose length is fixed at open. The probe claims a
// device URL by its host, and open turns the size parameter into bytes, allocates the disk and
// publishes its length in dev->fsize. Reads and writes clip their range against that length before
// they reach the disk, so open must set it before any transfer. The handle owns the disk, and
// close releases both.
struct bdrv_mem_handle {
    mem_disk* disk;
};

// Bytes of [offset, offset + len) that lie before the end of the disk.
int64_t bdrv_mem_clip(const bd_dev* dev, int64_t offset, uint64_t len) {
    // Subtracting the offset from the size avoids the overflow that offset + len could have. With
    // fsize 1000, offset 900 and len 200 this gives 100; offset 1000 or a negative one gives 0.
    if (offset < 0 || offset >= dev->fsize) return 0;
    return static_cast<int64_t>(std::min<uint64_t>(static_cast<uint64_t>(dev->fsize - offset), len));
}

int bdrv_mem_probe(const char* path, int32_t oflag, void* user_data) {
    (void)oflag;
    (void)user_data;
    if (url_get_type(path) != URL_TYPE_DEV) return -1;
    char host[4096];
    if (url_get_host(path, host) != 0) return -1;
    // The host is compared without regard to case; 0 claims the name and -1 declines it.
    return strcasecmp(host, "umem_disk") == 0 ? 0 : -1;
}

void* bdrv_mem_open(const char* name, bd_open_args* args) {
    bd_dev* dev = args->dev;
    uint64_t asked = url_get_query_size(name, "size", 0);
    // A value above INT64_MAX becomes -1, so it is refused below together with zero and a missing
    // parameter, which defaults to 0.
    int64_t size = asked > static_cast<uint64_t>(INT64_MAX) ? -1 : static_cast<int64_t>(asked);
    if (size <= 0) {
        ERRP_SET(&dev->errp, -1, "failed to get mem disk size");
        return nullptr;
    }
    // Values 1 to 99 are percentages and 100 or more is a byte count: size=25 with 8000000000
    // bytes available gives 2000000000, while size=100 is a disk of 100 bytes.
    if (size <= 99) {
        // A percentage of the available physical memory.
        uint64_t product = os_get_mem_avail() * static_cast<uint64_t>(size);
        // A product below 100 would divide down to a disk of zero bytes.
        if (product <= 99) {
            ERRP_SET(&dev->errp, -1, "failed to get kmem disk size");
            return nullptr;
        }
        size = static_cast<int64_t>(product / 100);
    }
    auto* h = static_cast<bdrv_mem_handle*>(os_malloc0(sizeof(bdrv_mem_handle)));
    if (h == nullptr) {
        ERRP_SET0(&dev->errp, -8);
        return nullptr;
    }
    h->disk = mem_disk_alloc(size);
    if (h->disk == nullptr) {
        // Close is not reached without a handle, so the handle must be freed here.
        os_free(h);
        ERRP_SET0(&dev->errp, -8);
        return nullptr;
    }
    dev->fsize = size;
    return h;
}

int bdrv_mem_close(void* handle) {
    auto* h = static_cast<bdrv_mem_handle*>(handle);
    chk_assert(h, -1);
    // The disk goes first, since its pointer is held in the handle.
    mem_disk_free(h->disk);
    os_free(h);
    return 0;
}

int64_t bdrv_mem_read(bd_dev* dev, void* handle, int64_t offset, void* buf, uint64_t len) {
    auto* h = static_cast<bdrv_mem_handle*>(handle);
    int64_t n = bdrv_mem_clip(dev, offset, len);
    // A range wholly outside the disk transfers 0 bytes and records no error.
    if (n == 0) return 0;
    int64_t r = mem_disk_pread(h->disk, buf, n, offset);
    if (r < 0) ERRP_SET(&dev->errp, -2, "mem disk read offset=%lld len=%lld", (long long)offset, (long long)n);
    return r;
}

int64_t bdrv_mem_write(bd_dev* dev, void* handle, int64_t offset, const void* buf, uint64_t len) {
    auto* h = static_cast<bdrv_mem_handle*>(handle);
    int64_t n = bdrv_mem_clip(dev, offset, len);
    // A write never grows the disk: one that crosses the end is shortened, and one that starts at
    // or past it returns 0.
    if (n == 0) return 0;
    int64_t r = mem_disk_pwrit(h->disk, buf, n, offset);
    if (r < 0) ERRP_SET0(&dev->errp, -8);
    return r;
}

int64_t bdrv_mem_ioctl(bd_dev* dev, void* handle, int32_t code, void* arg, int64_t arg_len) {
    (void)handle;
    switch (code) {
    case BLOCK_GET_RAW_INFO:
        // The helper returns a pointer, which is mapped here to 0 for success and -1 for null.
        return bd_ioctl_raw_info(dev, arg, arg_len, BD_KIND_FIXED, "mem") != nullptr ? 0 : -1;
    case BLOCK_GET_PACK_ALGO:
        return bd_ioctl_u32(dev, arg, arg_len, 0);
    case BLOCK_WRITE_DONE:
        // Nothing to finish: the data is in memory already.
        return 0;
    case BLOCK_IS_VOLATILE:
        return bd_ioctl_u32(dev, arg, arg_len, 1);
    case BLOCK_IS_STREAM:
        return bd_ioctl_u32(dev, arg, arg_len, 0);
    default:
        return bd_ioctl_unsupported(dev);
    }
}

bd_drv bdrv_mem = {
    .type = BD_DRV_MEM,
    .user_data = nullptr,
    .name = "mem",
    .bdrv_probe = bdrv_mem_probe,
    .bdrv_open = bdrv_mem_open,
    .bdrv_close = bdrv_mem_close,
    .bdrv_read = bdrv_mem_read,
    .bdrv_readz = nullptr,
    .bdrv_write = bdrv_mem_write,
    .bdrv_writez = nullptr,
    .bdrv_size = bd_drv_fsize,
    .bdrv_ioctl = bdrv_mem_ioctl,
};

}  // namespace

// The table is static, so nothing is allocated here and the exit function has nothing to release.
bd_drv* bd_mem_drv_init() { return &bdrv_mem; }

void bd_mem_drv_exit() {}
