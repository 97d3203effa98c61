// Virtual-file driver 2: an anonymous temporary file behind a stdio stream.
#define LOG_TAG "pal"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "libpal/basic/pal_err.h"
#include "libpal/basic/pal_mem.h"
#include "libpal/env/pal_env.h"
#include "libpal/vfile/pal_vfile.h"
#include "liblog/log2.h"

namespace {

enum : int32_t { k_op_none = 0, k_op_read = 1, k_op_write = 2 };

struct vfdrv_tmp_ctx {
    FILE* fp;
    int32_t last_op;  // stdio needs a positioning call between reading and writing
};

vfdrv_tmp_ctx* as_ctx(uintptr_t h)
{
    return reinterpret_cast<vfdrv_tmp_ctx*>(h);
}

// An unnamed file in TMPDIR (else /tmp), close-on-exec, readable only by its owner.
int tmp_fd_open()
{
    const char* dir = os_getenv("TMPDIR");
    if (dir == nullptr || dir[0] == '\0')
        dir = "/tmp";
    int fd = open(dir, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0)
        return fd;
    // File systems without unnamed files: a named one, removed at once.
    char path[4096];
    if (snprintf(path, sizeof(path), "%s/zqvf_XXXXXX", dir) >= static_cast<int>(sizeof(path))) {
        errno = ENAMETOOLONG;
        return -1;
    }
    fd = mkostemp(path, O_CLOEXEC);
    if (fd >= 0)
        unlink(path);
    return fd;
}

void switch_op(vfdrv_tmp_ctx* c, int32_t op)
{
    if (c->last_op != k_op_none && c->last_op != op)
        fseeko(c->fp, 0, SEEK_CUR);
    c->last_op = op;
}

uintptr_t vfdrv_tmp_open(void* user, const char* path, uint32_t flags)
{
    (void)user;
    (void)path;
    (void)flags;
    const int fd = tmp_fd_open();
    if (fd < 0) {
        log_err("temporary file error: %s\n", os_last_error_str());
        return 0;
    }
    FILE* fp = fdopen(fd, "w+");
    if (fp == nullptr) {
        close(fd);
        return 0;
    }
    auto* c = static_cast<vfdrv_tmp_ctx*>(os_malloc0(sizeof(vfdrv_tmp_ctx)));
    if (c == nullptr) {
        fclose(fp);
        return 0;
    }
    c->fp = fp;
    return reinterpret_cast<uintptr_t>(c);
}

int32_t vfdrv_tmp_close(uintptr_t h)
{
    vfdrv_tmp_ctx* c = as_ctx(h);
    const int rc = fclose(c->fp);
    os_free(c);
    return rc == 0 ? 0 : -1;
}

// The bytes the file holds, pending stdio output included.
int64_t vfdrv_tmp_size(uintptr_t h)
{
    vfdrv_tmp_ctx* c = as_ctx(h);
    fflush(c->fp);
    struct stat st;
    if (fstat(fileno(c->fp), &st) != 0)
        return -1;
    return static_cast<int64_t>(st.st_size);
}

int64_t vfdrv_tmp_seek(uintptr_t h, int64_t offset, int whence)
{
    vfdrv_tmp_ctx* c = as_ctx(h);
    if (fseeko(c->fp, offset, whence) != 0)
        return -1;
    c->last_op = k_op_none;
    return ftello(c->fp);
}

// stdio answers a failure with a short count: nothing read or written with the stream's error
// set is a failure, not the end of the data.
int64_t vfdrv_tmp_read(uintptr_t h, void* buf, uint64_t len)
{
    vfdrv_tmp_ctx* c = as_ctx(h);
    switch_op(c, k_op_read);
    const size_t n = fread(buf, 1, len, c->fp);
    if (n == 0 && ferror(c->fp)) {
        clearerr(c->fp);
        return -1;
    }
    return static_cast<int64_t>(n);
}

int64_t vfdrv_tmp_write(uintptr_t h, const void* data, uint64_t len)
{
    vfdrv_tmp_ctx* c = as_ctx(h);
    switch_op(c, k_op_write);
    const size_t n = fwrite(data, 1, len, c->fp);
    if (n == 0 && ferror(c->fp)) {
        clearerr(c->fp);
        return -1;
    }
    return static_cast<int64_t>(n);
}

int32_t vfdrv_tmp_flush(uintptr_t h)
{
    return fflush(as_ctx(h)->fp) == 0 ? 0 : -1;
}

const vfile_drv vfdrv_tmp = {
    .mount = nullptr,
    .unmount = nullptr,
    .open = vfdrv_tmp_open,
    .close = vfdrv_tmp_close,
    .size = vfdrv_tmp_size,
    .seek = vfdrv_tmp_seek,
    .read = vfdrv_tmp_read,
    .write = vfdrv_tmp_write,
    .flush = vfdrv_tmp_flush,
    .user = nullptr,
};

}  // namespace

void vfile_drv_tmp_register()
{
    zqfile_drv_register(VFILE_DRV_TMP, &vfdrv_tmp);
}
