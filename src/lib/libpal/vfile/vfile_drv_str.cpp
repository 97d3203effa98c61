// Virtual-file driver 1: a NUL-terminated text in memory, read in place.
#define LOG_TAG "pal"

#include <cstring>

#include <algorithm>

#include "libpal/basic/pal_mem.h"
#include "libpal/vfile/pal_vfile.h"

namespace {

struct vfdrv_str_ctx {
    const char* text;  // the caller's text, not copied
    int64_t pos;
    int64_t len;
};

vfdrv_str_ctx* as_ctx(uintptr_t h)
{
    return reinterpret_cast<vfdrv_str_ctx*>(h);
}

uintptr_t vfdrv_str_open(void* user, const char* text, uint32_t flags)
{
    (void)user;
    (void)flags;
    if (text == nullptr)
        return 0;
    auto* c = static_cast<vfdrv_str_ctx*>(os_malloc0(sizeof(vfdrv_str_ctx)));
    if (c == nullptr)
        return 0;
    c->text = text;
    c->len = static_cast<int64_t>(strlen(text));
    return reinterpret_cast<uintptr_t>(c);
}

int32_t vfdrv_str_close(uintptr_t h)
{
    os_free(as_ctx(h));
    return 0;
}

int64_t vfdrv_str_size(uintptr_t h)
{
    return as_ctx(h)->len;
}

// A position before the start (or one that overflows) is refused and the position kept.
int64_t vfdrv_str_seek(uintptr_t h, int64_t offset, int whence)
{
    vfdrv_str_ctx* c = as_ctx(h);
    int64_t base = 0;
    switch (whence) {
    case 0:
        base = 0;
        break;
    case 1:
        base = c->pos;
        break;
    case 2:
        base = c->len;
        break;
    default:
        return c->pos;
    }
    int64_t pos = 0;
    if (__builtin_add_overflow(base, offset, &pos) || pos < 0)
        return -1;
    c->pos = pos;
    return pos;
}

int64_t vfdrv_str_read(uintptr_t h, void* buf, uint64_t len)
{
    vfdrv_str_ctx* c = as_ctx(h);
    if (c->pos >= c->len)
        return 0;
    const uint64_t n = std::min<uint64_t>(len, static_cast<uint64_t>(c->len - c->pos));
    memcpy(buf, c->text + c->pos, n);
    c->pos += static_cast<int64_t>(n);
    return static_cast<int64_t>(n);
}

const vfile_drv vfdrv_str = {
    .mount = nullptr,
    .unmount = nullptr,
    .open = vfdrv_str_open,
    .close = vfdrv_str_close,
    .size = vfdrv_str_size,
    .seek = vfdrv_str_seek,
    .read = vfdrv_str_read,
    .write = nullptr,
    .flush = nullptr,
    .user = nullptr,
};

}  // namespace

void vfile_drv_str_register()
{
    zqfile_drv_register(VFILE_DRV_STR, &vfdrv_str);
}
