// Driver "zqi": a copy-on-write cache device over any read-only source, through the zqi
// cache's plug-in table. Chosen by a `wcache` query parameter on any name, or by the ".zqi"
// extension of a cache description; the registry asks it before every other driver.
#define LOG_TAG "block2"

#include "libblock/block.h"
#include "libblock/plug_comm.h"
#include "libpal/string/pal_url.h"
#include "libzqi/zqi.h"

namespace {

int bdrv_zqi_probe(const char* path, int32_t oflag, void* user_data) {
    (void)oflag;
    (void)user_data;
    if (url_has_query(path, "wcache")) return 0;
    return bd_path_has_ext(path, ".zqi");
}

void* bdrv_zqi_open(const char* path, int32_t oflag, void* data, errp* e, const char* given) {
    return zqi_open(path, oflag, data, e, given);
}
int32_t bdrv_zqi_close(void* h) { return zqi_close(static_cast<zqi_file*>(h)); }
int64_t bdrv_zqi_size(void* h) { return zqi_get_size(static_cast<zqi_file*>(h)); }
int32_t bdrv_zqi_sector_size(void* h) { return zqi_get_sector_size(static_cast<zqi_file*>(h)); }
int64_t bdrv_zqi_read(void* h, void* buf, uint64_t len, int64_t offset) {
    return zqi_pread(static_cast<zqi_file*>(h), buf, len, offset);
}
int64_t bdrv_zqi_write(void* h, const void* buf, uint64_t len, int64_t offset) {
    return zqi_pwrite(static_cast<zqi_file*>(h), buf, len, offset);
}
int32_t bdrv_zqi_sync(void* h) { return zqi_sync(static_cast<zqi_file*>(h)); }
int32_t bdrv_zqi_is_volatile(void* h) { return zqi_is_volatile(static_cast<zqi_file*>(h)); }

extern bd_drv bdrv_zqi;

comm_plugin bdrv_zqi_table = {
    .kind = 1,
    .drv = &bdrv_zqi,
    .open = bdrv_zqi_open,
    .close = bdrv_zqi_close,
    .size = bdrv_zqi_size,
    .sector_size = bdrv_zqi_sector_size,
    .get_kind = nullptr,
    .read = bdrv_zqi_read,
    .write = bdrv_zqi_write,
    .sync = bdrv_zqi_sync,
    .is_volatile = bdrv_zqi_is_volatile,
};

bd_drv bdrv_zqi = comm_plugin_record(BD_DRV_ZQI, "zqi", bdrv_zqi_probe, &bdrv_zqi_table);

}  // namespace

bd_drv* bd_zqi_drv_init() {
    zqi_init();
    return &bdrv_zqi;
}
void bd_zqi_drv_exit() {}
