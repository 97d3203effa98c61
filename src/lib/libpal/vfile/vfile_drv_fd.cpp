// Virtual-file driver 4: an open descriptor (handles come from zqfile_open_handle).
#define LOG_TAG "pal"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "libpal/vfile/pal_vfile.h"

namespace {

// Serves the virtual-file operations straight from a POSIX descriptor that is carried by value in
// the handle, so there is no context to allocate or free. Seek, read and write share the kernel's
// offset of that descriptor. Close gives the descriptor back to the system, and the handle must
// not be used afterwards.
int as_fd(uintptr_t h)
{
    return static_cast<int>(static_cast<intptr_t>(h));
}

int32_t vfdrv_fd_close(uintptr_t h)
{
    return close(as_fd(h)) == 0 ? 0 : -1;
}

int64_t vfdrv_fd_size(uintptr_t h)
{
    struct stat st;
    if (fstat(as_fd(h), &st) != 0)
        return -1;
    return static_cast<int64_t>(st.st_size);
}

int64_t vfdrv_fd_seek(uintptr_t h, int64_t offset, int whence)
{
    return static_cast<int64_t>(lseek(as_fd(h), static_cast<off_t>(offset), whence));
}

int64_t vfdrv_fd_read(uintptr_t h, void* buf, uint64_t len)
{
    ssize_t r;
    // A signal that arrives before a byte is moved fails the call with EINTR, so it is repeated. A
    // short count goes to the caller as it is.
    do {
        r = read(as_fd(h), buf, len);
    } while (r < 0 && errno == EINTR);
    return static_cast<int64_t>(r);
}

int64_t vfdrv_fd_write(uintptr_t h, const void* data, uint64_t len)
{
    ssize_t r;
    do {
        r = write(as_fd(h), data, len);
    } while (r < 0 && errno == EINTR);
    return static_cast<int64_t>(r);
}

int32_t vfdrv_fd_flush(uintptr_t h)
{
    return fsync(as_fd(h)) == 0 ? 0 : -1;
}

const vfile_drv vfdrv_fd = {
    .mount = nullptr,
    .unmount = nullptr,
    .open = nullptr,
    .close = vfdrv_fd_close,
    .size = vfdrv_fd_size,
    .seek = vfdrv_fd_seek,
    .read = vfdrv_fd_read,
    .write = vfdrv_fd_write,
    .flush = vfdrv_fd_flush,
    .user = nullptr,
};

}  // namespace

void vfile_drv_fd_register()
{
    zqfile_drv_register(VFILE_DRV_FD, &vfdrv_fd);
}
