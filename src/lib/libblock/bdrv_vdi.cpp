// Driver "vdi": a VDI disk image (dynamic or fixed) read as a fixed-size device through the
// VDI reader. Read only; chosen by the ".vdi" extension.
#define LOG_TAG "block2"

#include <algorithm>
#include <cstring>
#include <strings.h>

#include "libblock/block.h"
#include "libpal/basic/pal_err.h"
#include "libpal/basic/pal_mem.h"
#include "libpal/string/pal_path.h"
#include "libpal/string/pal_str.h"
#include "libpal/string/pal_url.h"
#include "libvdi/vdi.h"
#include "liblog/log2.h"

namespace {

// Presents a VDI image as a read-only block device by wrapping a reader object in a handle. Open
// checks the access mode, extracts the path, opens the reader and stores the image's size in the
// device; each read then limits its range, seeks the reader and reads from there. The handle owns
// the reader until close, and the reader reports errors into the device's own error record.
constexpr uint64_t k_path_size = 8192;

struct bdrv_vdi_handle {
    vdi_file* vdi;
};

int bdrv_vdi_probe(const char* path, int32_t oflag, void* user_data) {
    (void)oflag;
    (void)user_data;
    // The open mode is ignored, so a ".vdi" name meant for writing still matches and is refused in
    // open.
    return bd_path_has_ext(path, ".vdi");
}

void* bdrv_vdi_open(const char* name, bd_open_args* args) {
    bd_dev* dev = args->dev;
    const int32_t oflag = args->oflag;
    // The low three bits must equal the read-only value exactly; higher bits are let through and
    // passed on to the reader.
    if ((oflag & 7) != BD_O_RDONLY) {
        ERRP_SET(&dev->errp, -1, "oflag=0x%x Only read-only open files are supported", static_cast<unsigned>(oflag));
        return nullptr;
    }
    char path[k_path_size];
    if (url_get_path(name, path, sizeof(path)) != 0) {
        ERRP_SET(&dev->errp, -2, "vdi path missing or too long");
        return nullptr;
    }
    path_normalize(path);
    auto* h = static_cast<bdrv_vdi_handle*>(os_malloc0(sizeof(bdrv_vdi_handle)));
    if (h == nullptr) {
        ERRP_SET0(&dev->errp, -8);
        return nullptr;
    }
    // The device's record outlives the reader: it is freed only after the driver's close.
    h->vdi = vdi_open(path, static_cast<uint32_t>(oflag), &dev->errp);
    // No error is set here because the reader was given the device's error record.
    if (h->vdi == nullptr) {
        os_free(h);
        return nullptr;
    }
    const int64_t size = vdi_get_size(h->vdi);
    if (size < 0) {
        // From here on the reader is open, so a failure must close it before freeing the handle
        // that points to it.
        vdi_close(h->vdi);
        os_free(h);
        ERRP_SET(&dev->errp, -1, "failed to get VDI file size");
        return nullptr;
    }
    dev->fsize = size;
    dev->self_pos = 0;
    // A sector size already set on the device is kept; 512 is only the default for zero.
    if (dev->sector_size == 0) dev->sector_size = 512;
    return h;
}

int bdrv_vdi_close(void* handle) {
    auto* h = static_cast<bdrv_vdi_handle*>(handle);
    chk_assert(h, -1);
    vdi_close(h->vdi);
    os_free(h);
    return 0;
}

int64_t bdrv_vdi_read(bd_dev* dev, void* handle, int64_t offset, void* buf, uint64_t len) {
    auto* h = static_cast<bdrv_vdi_handle*>(handle);
    const int64_t n = bd_drv_read_span(dev, offset, len);
    // Zero or a negative result goes straight back to the caller without moving the reader.
    if (n <= 0) return n;
    // Seek and read are two steps on one reader position, so another read on this handle must not
    // come between them.
    if (vdi_seek(h->vdi, offset, 0) < 0) {
        // An error already recorded is kept, as it may be more precise than this general one.
        if (dev->errp.code == 0) ERRP_SET(&dev->errp, -2, "vdi seek to offset=%lld failed", static_cast<long long>(offset));
        return -1;
    }
    const int64_t r = vdi_read(h->vdi, buf, n);
    // Any negative result becomes -1; a short count is returned as it is.
    return r < 0 ? -1 : r;
}


int64_t bdrv_vdi_ioctl(bd_dev* dev, void* handle, int32_t code, void* arg, int64_t arg_len) {
    (void)handle;
    return bd_ioctl_fixed_ro(dev, code, arg, arg_len, "vdi");
}

bd_drv bdrv_vdi = {
    .type = BD_DRV_VDI,
    .user_data = nullptr,
    .name = "vdi",
    .bdrv_probe = bdrv_vdi_probe,
    .bdrv_open = bdrv_vdi_open,
    .bdrv_close = bdrv_vdi_close,
    .bdrv_read = bdrv_vdi_read,
    .bdrv_readz = nullptr,
    .bdrv_write = bd_drv_write_refused,
    .bdrv_writez = nullptr,
    .bdrv_size = bd_drv_fsize,
    .bdrv_ioctl = bdrv_vdi_ioctl,
};

}  // namespace

bd_drv* bd_vdi_drv_init() { return &bdrv_vdi; }
