// Generic operations of the plug-in drivers: a comm_plugin call table behind the block driver
// interface. The device's size is fixed at open; fixed-size devices clip writes at their end.
#define LOG_TAG "block2"

#include "libblock/plug_comm.h"

#include <algorithm>
#include <cstring>
#include <strings.h>

#include "libpal/basic/pal_err.h"
#include "libpal/basic/pal_mem.h"
#include "libpal/string/pal_url.h"
#include "liblog/log2.h"

namespace {

// The device handle of a plug-in driver.
struct comm_plugin_dev {
    void* plugin;             // the plug-in's handle
    int32_t kind;             // device kind: get_kind, or 6
    const comm_plugin* table;
};

}  // namespace

// The handle returned here is what the other operations receive. A plug-in that fails to open has
// been given dev->errp to fill, so nullptr is passed on without setting an error here.
void* comm_plugin_open(const char* path, bd_open_args* args) {
    bd_dev* dev = args->dev;
    const auto* t = static_cast<const comm_plugin*>(args->user_data);
    chk_assert(t && t->kind == 1, nullptr);
    void* p = t->open(path, args->oflag, args->data, &dev->errp, args->name);
    if (p == nullptr) return nullptr;
    auto* h = static_cast<comm_plugin_dev*>(os_malloc0(sizeof(comm_plugin_dev)));
    if (h == nullptr) {
        // Nothing else holds p yet, so it must be closed here or the plug-in's handle would leak.
        t->close(p);
        ERRP_SET0(&dev->errp, -8);
        return nullptr;
    }
    h->plugin = p;
    h->table = t;
    h->kind = t->get_kind != nullptr ? t->get_kind(p) : BD_KIND_FIXED;
    // Taken once: the write clip and the raw information use this stored size and do not ask the
    // plug-in again.
    dev->fsize = t->size(p);
    dev->sector_size = t->sector_size(p);
    dev->self_pos = 0;
    return h;
}

int comm_plugin_close(void* handle) {
    auto* h = static_cast<comm_plugin_dev*>(handle);
    chk_assert(h, -1);
    // The result is kept so that h is freed even when the plug-in's close fails; after -1 the
    // handle is gone as well.
    const int32_t r = h->table->close(h->plugin);
    os_free(h);
    return r < 0 ? -1 : 0;
}

int64_t comm_plugin_read(bd_dev* dev, void* handle, int64_t offset, void* buf, uint64_t len) {
    auto* h = static_cast<comm_plugin_dev*>(handle);
    const int64_t n = bd_drv_read_span(dev, offset, len);
    // An empty or refused span is returned as it is, and the plug-in's read is not called.
    if (n <= 0) return n;
    const int64_t r = h->table->read(h->plugin, buf, n, offset);
    return r < 0 ? -1 : r;
}

// Returns the bytes written, which may be fewer than len on a fixed-size device: with fsize 1000,
// a write of 200 at offset 900 passes 100 to the plug-in. A write at 1000 returns 0 silently, one
// at 1001 returns 0 with a log line. Other kinds get len unchanged.
int64_t comm_plugin_write(bd_dev* dev, void* handle, int64_t offset, const void* buf, uint64_t len) {
    auto* h = static_cast<comm_plugin_dev*>(handle);
    if (offset < 0) {
        ERRP_SET(&dev->errp, -2, "offset=%lld is invalid", static_cast<long long>(offset));
        return -1;
    }
    if (h->kind == BD_KIND_FIXED) {
        // This test must come before the subtraction below: a negative difference cast to unsigned
        // would be huge and the clip would have no effect.
        if (offset > dev->fsize) {
            log_err("roffset=%ld > fsize=%ld\n", static_cast<long>(offset), static_cast<long>(dev->fsize));
            return 0;
        }
        len = std::min<uint64_t>(len, static_cast<uint64_t>(dev->fsize - offset));
        if (len == 0) return 0;
    }
    const int64_t r = h->table->write(h->plugin, buf, len, offset);
    return r < 0 ? -1 : r;
}

int64_t comm_plugin_ioctl(bd_dev* dev, void* handle, int32_t code, void* arg, int64_t arg_len) {
    auto* h = static_cast<comm_plugin_dev*>(handle);
    switch (code) {
    case BLOCK_SYNC:
        if (h->table->sync == nullptr) return bd_ioctl_unsupported(dev);
        return h->table->sync(h->plugin) < 0 ? -1 : 0;
    case BLOCK_GET_PACK_ALGO:
        return bd_ioctl_u32(dev, arg, arg_len, 0);
    case BLOCK_GET_RAW_INFO: {
        os_file_info* info = bd_ioctl_raw_info(dev, arg, arg_len, h->kind, h->table->drv->name);
        if (info == nullptr) return -1;
        info->size = dev->fsize;
        return 0;
    }
    case BLOCK_IS_VOLATILE:
        return bd_ioctl_u32(dev, arg, arg_len,
                            h->table->is_volatile != nullptr && h->table->is_volatile(h->plugin) != 0 ? 1 : 0);
    case BLOCK_IS_STREAM:
        return bd_ioctl_u32(dev, arg, arg_len, 0);
    default:
        // BLOCK_TRUNCATE included: a plug-in image is never cut.
        ERRP_SET(&dev->errp, -37, "comm_plugin_ioctl");
        return -1;
    }
}

// Both the record and its table must come from the os_malloc family; a record whose user_data is a
// static table must not be passed here.
void comm_plugin_drv_free(bd_drv* drv) {
    if (drv == nullptr) return;
    os_free(drv->user_data);
    os_free(drv);
}

