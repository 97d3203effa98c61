// Driver "vdi": the VDI image (read). Not part of this build: its record is registered so that
// the probing order is complete, and it refuses every name until the driver exists.
#define LOG_TAG "block2"

#include "libblock/block.h"
#include "libpal/basic/pal_err.h"
#include "libpal/string/pal_url.h"

namespace {

int bdrv_vdi_probe(const char* path, int32_t oflag, void* user_data) {
    (void)path;
    (void)oflag;
    (void)user_data;
    return -1;
}

void* bdrv_vdi_open(const char* name, bd_open_args* args) {
    char shown[URL_BUF_SIZE];
    ERRP_SET(&args->dev->errp, -37, "driver [vdi] not supported: [%s]", url_safe_hide_fmt(name, shown));
    return nullptr;
}

int bdrv_vdi_close(void* handle) {
    (void)handle;
    return 0;
}

bd_drv bdrv_vdi = {
    .type = BD_DRV_VDI,
    .user_data = nullptr,
    .name = "vdi",
    .bdrv_probe = bdrv_vdi_probe,
    .bdrv_open = bdrv_vdi_open,
    .bdrv_close = bdrv_vdi_close,
    .bdrv_read = nullptr,
    .bdrv_readz = nullptr,
    .bdrv_write = nullptr,
    .bdrv_writez = nullptr,
    .bdrv_size = nullptr,
    .bdrv_ioctl = nullptr,
};

}  // namespace

bd_drv* bd_vdi_drv_init() { return &bdrv_vdi; }
