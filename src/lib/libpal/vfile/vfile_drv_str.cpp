// Virtual-file driver 1: a NUL-terminated text in memory, read in place.
#define LOG_TAG "pal"

#include <cstring>

#include <algorithm>

#include "libpal/basic/pal_mem.h"
#include "libpal/vfile/pal_vfile.h"
#include "libpal/vfile/vfile_text.h"

namespace {

// Serves a caller's string as a read-only virtual file. Open measures the text once and puts a
// cursor in a small heap context whose address is the handle; seek and read then move that cursor,
// and close frees the context but not the text. The text must therefore outlive the handle.
struct vfdrv_str_ctx {
    vfile_text_cursor cur;  // over the caller's text, not copied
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
    c->cur.text = text;
    // The terminator is not counted: "abc" has size 3, and a read at position 3 returns 0. The
    // start position is not set here and relies on zeroed memory.
    c->cur.len = static_cast<int64_t>(strlen(text));
    return reinterpret_cast<uintptr_t>(c);
}

int32_t vfdrv_str_close(uintptr_t h)
{
    os_free(as_ctx(h));
    return 0;
}

int64_t vfdrv_str_size(uintptr_t h)
{
    return as_ctx(h)->cur.len;
}

int64_t vfdrv_str_seek(uintptr_t h, int64_t offset, int whence)
{
    return vfile_text_seek(&as_ctx(h)->cur, offset, whence);
}

int64_t vfdrv_str_read(uintptr_t h, void* buf, uint64_t len)
{
    return vfile_text_read(&as_ctx(h)->cur, buf, len);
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
