// Driver "curl": the URL driver (http, https, ftp and ftps). Not part of this build: its record is registered so that
// the probing order is complete, and it refuses every name until the driver exists.
#define LOG_TAG "block2"

#include "libblock/block.h"
#include "libpal/basic/pal_err.h"
#include "libpal/string/pal_url.h"

namespace {

int bdrv_curl_probe(const char* path, int32_t oflag, void* user_data) {
    (void)path;
    (void)oflag;
    (void)user_data;
    return -1;
}

void* bdrv_curl_open(const char* name, bd_open_args* args) {
    char shown[URL_BUF_SIZE];
    ERRP_SET(&args->dev->errp, -37, "driver [curl] not supported: [%s]", url_safe_hide_fmt(name, shown));
    return nullptr;
}

int bdrv_curl_close(void* handle) {
    (void)handle;
    return 0;
}

bd_drv bdrv_curl = {
    .type = BD_DRV_CURL,
    .user_data = nullptr,
    .name = "curl",
    .bdrv_probe = bdrv_curl_probe,
    .bdrv_open = bdrv_curl_open,
    .bdrv_close = bdrv_curl_close,
    .bdrv_read = nullptr,
    .bdrv_readz = nullptr,
    .bdrv_write = nullptr,
    .bdrv_writez = nullptr,
    .bdrv_size = nullptr,
    .bdrv_ioctl = nullptr,
};

}  // namespace

bd_drv* bd_curl_drv_init() { return &bdrv_curl; }

void bd_curl_drv_exit() {}
