// Drivers whose formats are not part of this build yet:
// curl (http, https, ftp and ftps), smif (image libraries loaded at run time) and aff4.
// Their records are registered so that the probing order is complete; each refuses
// every name until its real driver file replaces its line below.
#define LOG_TAG "block2"

#include "libblock/block.h"
#include "libpal/basic/pal_err.h"
#include "libpal/string/pal_url.h"

namespace {

int bdrv_pending_probe(const char* path, int32_t oflag, void* user_data) {
    (void)path;
    (void)oflag;
    (void)user_data;
    return -1;
}

int bdrv_pending_close(void* handle) {
    (void)handle;
    return 0;
}

template <const char* Name>
void* bdrv_pending_open(const char* name, bd_open_args* args) {
    char shown[URL_BUF_SIZE];
    ERRP_SET(&args->dev->errp, -37, "driver [%s] not supported: [%s]", Name, url_safe_hide_fmt(name, shown));
    return nullptr;
}

template <const char* Name>
bd_drv bdrv_pending_record(uint32_t type) {
    return bd_drv{
        .type = type,
        .user_data = nullptr,
        .name = Name,
        .bdrv_probe = bdrv_pending_probe,
        .bdrv_open = bdrv_pending_open<Name>,
        .bdrv_close = bdrv_pending_close,
        .bdrv_read = nullptr,
        .bdrv_readz = nullptr,
        .bdrv_write = nullptr,
        .bdrv_writez = nullptr,
        .bdrv_size = nullptr,
        .bdrv_ioctl = nullptr,
    };
}

#define BDRV_PENDING(id, TYPE)                                          \
    constexpr char bdrv_##id##_name[] = #id;                            \
    bd_drv bdrv_##id = bdrv_pending_record<bdrv_##id##_name>(TYPE);

BDRV_PENDING(curl, BD_DRV_CURL)
BDRV_PENDING(smif, BD_DRV_SMIF)
BDRV_PENDING(aff4, BD_DRV_AFF4)

#undef BDRV_PENDING

}  // namespace

bd_drv* bd_curl_drv_init() { return &bdrv_curl; }
void bd_curl_drv_exit() {}
bd_drv* bd_smif_drv_init() { return &bdrv_smif; }
void bd_smif_drv_exit() {}
bd_drv* bd_aff4_drv_init() { return &bdrv_aff4; }
void bd_aff4_drv_exit() {}
