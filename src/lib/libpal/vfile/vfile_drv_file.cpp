// Virtual-file driver 0: files through the file layer.
#define LOG_TAG "pal"

#include "libpal/os/pal_file.h"
#include "libpal/vfile/pal_vfile.h"

namespace {

// Adapts the os_file layer to the driver table: the handle is the os_file pointer itself, so
// nothing is allocated here. Path and flags go through unchanged, as do the results of size, seek,
// read and write, while the yes/no answers of close and flush become 0 and -1.
os_file* as_file(uintptr_t h)
{
    return reinterpret_cast<os_file*>(h);
}

uintptr_t vfdrv_file_open(void* user, const char* path, uint32_t flags)
{
    (void)user;
    // Handle 0 stands for a failed open, the same value a null os_file pointer casts to.
    if (path == nullptr)
        return 0;
    return reinterpret_cast<uintptr_t>(os_file_open(path, flags));
}

int32_t vfdrv_file_close(uintptr_t h)
{
    return os_file_close(as_file(h)) ? 0 : -1;
}

int64_t vfdrv_file_size(uintptr_t h)
{
    return os_file_size(as_file(h));
}

int64_t vfdrv_file_seek(uintptr_t h, int64_t offset, int whence)
{
    return os_file_seek(as_file(h), offset, whence);
}

int64_t vfdrv_file_read(uintptr_t h, void* buf, uint64_t len)
{
    return os_file_read(as_file(h), buf, len);
}

int64_t vfdrv_file_write(uintptr_t h, const void* data, uint64_t len)
{
    return os_file_write(as_file(h), data, len);
}

int32_t vfdrv_file_flush(uintptr_t h)
{
    return os_file_fsync(as_file(h)) ? 0 : -1;
}

const vfile_drv vfdrv_file = {
    .mount = nullptr,
    .unmount = nullptr,
    .open = vfdrv_file_open,
    .close = vfdrv_file_close,
    .size = vfdrv_file_size,
    .seek = vfdrv_file_seek,
    .read = vfdrv_file_read,
    .write = vfdrv_file_write,
    .flush = vfdrv_file_flush,
    .user = nullptr,
};

}  // namespace

void vfile_drv_file_register()
{
    zqfile_drv_register(VFILE_DRV_FILE, &vfdrv_file);
}
