// Driver "vmdk2": a streamOptimized VMDK image that is written (created or continued) through
// the VMDK writer's plug-in table. Chosen by the ".vmdk" extension unless the open is
// read-only (reading VMDK images is the image libraries' work).
#define LOG_TAG "block2"

#include "libblock/block.h"
#include "libblock/plug_comm.h"
#include "libvmdk/vmdk.h"

namespace {

int bdrv_vmdk2_probe(const char* path, int32_t oflag, void* user_data) {
    (void)user_data;
    if ((oflag & BD_O_RDONLY) != 0) return -1;
    return bd_path_has_ext(path, ".vmdk");
}

void* bdrv_vmdk2_open(const char* path, int32_t oflag, void* data, errp* e, const char* given) {
    return vmdk_comm_open(path, oflag, data, e, given);
}
int32_t bdrv_vmdk2_close(void* h) { return vmdk_close(static_cast<vmdk_file*>(h)); }
int64_t bdrv_vmdk2_size(void* h) { return vmdk_get_size(static_cast<vmdk_file*>(h)); }
int32_t bdrv_vmdk2_sector_size(void* h) { return vmdk_get_sector_size(static_cast<vmdk_file*>(h)); }
int32_t bdrv_vmdk2_kind(void* h) { return vmdk_get_kind(static_cast<vmdk_file*>(h)); }
int64_t bdrv_vmdk2_read(void* h, void* buf, uint64_t len, int64_t offset) {
    return vmdk_pread(static_cast<vmdk_file*>(h), buf, len, offset);
}
int64_t bdrv_vmdk2_write(void* h, const void* buf, uint64_t len, int64_t offset) {
    return vmdk_pwrite(static_cast<vmdk_file*>(h), buf, len, offset);
}
int32_t bdrv_vmdk2_sync(void* h) { return vmdk_sync(static_cast<vmdk_file*>(h)); }

extern bd_drv bdrv_vmdk2;

comm_plugin bdrv_vmdk2_table = {
    .kind = 1,
    .drv = &bdrv_vmdk2,
    .open = bdrv_vmdk2_open,
    .close = bdrv_vmdk2_close,
    .size = bdrv_vmdk2_size,
    .sector_size = bdrv_vmdk2_sector_size,
    .get_kind = bdrv_vmdk2_kind,
    .read = bdrv_vmdk2_read,
    .write = bdrv_vmdk2_write,
    .sync = bdrv_vmdk2_sync,
    .is_volatile = nullptr,
};

bd_drv bdrv_vmdk2 = comm_plugin_record(BD_DRV_VMDK2, "vmdk2", bdrv_vmdk2_probe, &bdrv_vmdk2_table);

}  // namespace

bd_drv* bd_vmdk2_drv_init() { return &bdrv_vmdk2; }
void bd_vmdk2_drv_exit() {}
