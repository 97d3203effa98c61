// Driver "smif": the image libraries loaded at run time. Not part of this build: its record is registered so that
// the probing order is complete, and it refuses every name until the driver exists.
#define LOG_TAG "block2"

#include "libblock/block.h"
#include "libpal/basic/pal_err.h"
#include "libpal/string/pal_url.h"

namespace {

int bdrv_smif_probe(const char* path, int32_t oflag, void* user_data) {
    (void)path;
    (void)oflag;
    (void)user_data;
    return -1;
}

void* bdrv_smif_open(const char* name, bd_open_args* args) {
    char shown[URL_BUF_SIZE];
    ERRP_SET(&args->dev->errp, -37, "driver [smif] not supported: [%s]", url_safe_hide_fmt(name, shown));
    return nullptr;
}

int bdrv_smif_close(void* handle) {
    (void)handle;
    return 0;
}

bd_drv bdrv_smif = {
    .type = BD_DRV_SMIF,
    .user_data = nullptr,
    .name = "smif",
    .bdrv_probe = bdrv_smif_probe,
    .bdrv_open = bdrv_smif_open,
    .bdrv_close = bdrv_smif_close,
    .bdrv_read = nullptr,
    .bdrv_readz = nullptr,
    .bdrv_write = nullptr,
    .bdrv_writez = nullptr,
    .bdrv_size = nullptr,
    .bdrv_ioctl = nullptr,
};

}  // namespace

bd_drv* bd_smif_drv_init() { return &bdrv_smif; }
