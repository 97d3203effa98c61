// Volume by number: the byte range of volume N of a device's partition table becomes the
// device's window. The table is read through an open of the same name without vol_idx and
// sector_off, so it comes from the same bytes the device itself shows (an image is parsed
// exactly when the device is).
#define LOG_TAG "block"

#include <charconv>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <system_error>

#include "libblock/block.h"
#include "libblock/block_vol.h"
#include "libpal/basic/pal_err.h"
#include "libpal/basic/pal_mem.h"
#include "libpal/string/pal_str.h"
#include "libpal/string/pal_url.h"
#include "libpart/part.h"
#include "liblog/log2.h"

namespace {

// Table reads come at absolute offsets: the table device has no window.
int64_t bd_vol_src_read(void* user, int64_t offset, void* buf, int64_t len) {
    if (len < 0) return -1;
    return bd_pread(static_cast<bd_dev*>(user), buf, static_cast<uint64_t>(len), offset);
}

const char* bd_vol_src_strerror(void* user) { return bd_strerror(static_cast<bd_dev*>(user)); }

void bd_vol_src_fill(bd_dev* t, libpart_src* src) {
    src->read = bd_vol_src_read;
    src->user = t;
    src->strerror = bd_vol_src_strerror;
    src->size = t->fsize;
    src->sector_size = t->sector_size;
    // The memory check device is never parsed: it is one volume.
    src->whole = t->drv != nullptr && t->drv->type == BD_DRV_KMEM ? 1 : 0;
    src->info = nullptr;
}

// The name the table is read through: vol_idx 0 (no recursion) and no sector_off (the table is
// that of the whole device). The flag words go too: the table open is read-only, and "rw" there
// would ask for write access to a device that is only read. alg, key and sector_size stay.
int32_t bd_vol_table_name(const char* name, char* out, uint64_t size) {
    if (str_safecopy(out, size, name) != 0) return -1;
    if (url_set_query_int(out, "vol_idx", 0) != 0) return -1;
    if (url_del_query(out, "sector_off") != 0) return -1;
    if (url_del_query(out, "flags") != 0) return -1;
    return 0;
}

int32_t bd_vol_fail(errp* e, int32_t vol_idx, const char* text) {
    log_err("libpart_get_vol vol_idx=%d error: %s\n", vol_idx, text);
    ERRP_SET(e, -2, "%s", text);
    return -2;
}

// ---- the partition reader's opener: libpart_get by name ----

struct bd_vol_named {
    bd_dev* dev;
    bd_info info;
};

int64_t bd_vol_named_read(void* user, int64_t offset, void* buf, int64_t len) {
    return bd_vol_src_read(static_cast<bd_vol_named*>(user)->dev, offset, buf, len);
}

const char* bd_vol_named_strerror(void* user) { return bd_strerror(static_cast<bd_vol_named*>(user)->dev); }

int bd_vol_open_name(const char* name, libpart_src* src, char* text) {
    // Read-only, and the drivers' probes are asked even for a plain path.
    bd_dev* d = bd_open(name, BD_O_RDONLY | BD_O_PROBE, text);
    if (d == nullptr) return -1;
    char shown[URL_BUF_SIZE];
    if (bd_is_stream(d)) {
        std::snprintf(text, LIBPART_TEXT_SIZE, "[%s] is a stream: no partition table can be read",
                      url_safe_hide_fmt(name, shown));
        bd_close(d);
        return -1;
    }
    auto* n = static_cast<bd_vol_named*>(os_malloc0(sizeof(bd_vol_named)));
    if (n == nullptr) {
        str_safecopy_trunc(text, LIBPART_TEXT_SIZE, verr2str(-8));
        bd_close(d);
        return -1;
    }
    n->dev = d;
    if (bd_get_info(d, &n->info) < 0) {
        str_safecopy_trunc(text, LIBPART_TEXT_SIZE, bd_strerror(d));
        bd_close(d);
        os_free(n);
        return -1;
    }
    bd_vol_src_fill(d, src);
    src->read = bd_vol_named_read;
    src->user = n;
    src->strerror = bd_vol_named_strerror;
    src->size = n->info.size;
    src->info = n->info.info;
    return 0;
}

void bd_vol_close_name(libpart_src* src) {
    if (src == nullptr || src->user == nullptr) return;
    auto* n = static_cast<bd_vol_named*>(src->user);
    bd_close(n->dev);
    os_free(n);
    src->user = nullptr;
}

}  // namespace

int32_t bd_vol_idx_get(const char* name, int32_t* vol_idx, errp* e) {
    chk_assert(name && vol_idx && e, -2);
    *vol_idx = 0;
    char value[URL_BUF_SIZE];
    url_get_query(name, "vol_idx", "", value, sizeof(value));
    std::string_view v(value);
    const auto blank = [](char c) { return c == ' ' || c == '\t'; };
    while (!v.empty() && blank(v.front())) v.remove_prefix(1);
    while (!v.empty() && blank(v.back())) v.remove_suffix(1);
    if (v.empty()) return 0;
    if (v.size() > 1 && v[0] == '+' && v[1] >= '0' && v[1] <= '9') v.remove_prefix(1);
    int32_t n = 0;
    const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    if (ec != std::errc() || end != v.data() + v.size()) {
        ERRP_SET(e, -2, "vol_idx=%.64s is not a volume number", value);
        return -2;
    }
    *vol_idx = n;
    return 0;
}

int32_t bd_vol_lookup(const char* name, int32_t oflag, int32_t vol_idx, void* data, libpart_range* vol,
                      errp* e) {
    chk_assert(name && vol && e, -2);
    vol->start = 0;
    vol->size = 0;
    char shown[URL_BUF_SIZE];
    char tname[URL_BUF_SIZE];
    if (bd_vol_table_name(name, tname, sizeof(tname)) != 0) {
        char text[LIBPART_TEXT_SIZE];
        std::snprintf(text, sizeof(text), "device name too long [%s]", url_safe_hide_fmt(name, shown));
        return bd_vol_fail(e, vol_idx, text);
    }

    // The same kind of open as the device's own: a plain path goes to the drivers' probes only
    // when the caller asks for that.
    errp te{};
    bd_dev* t = bd_open2s(tname, BD_O_RDONLY | (oflag & BD_O_PROBE), data, &te);
    if (t == nullptr) {
        // The device itself cannot be opened: its own status (a missing device stays a missing
        // device), not that of an unreadable table.
        log_dbg("open [%s] error: %s\n", url_safe_hide_fmt(tname, shown), errp2str(&te));
        bd_vol_fail(e, vol_idx, errp2str(&te));
        errp_copy(e, &te);
        return -2;
    }
    if (bd_is_stream(t)) {
        bd_close(t);
        char text[LIBPART_TEXT_SIZE];
        std::snprintf(text, sizeof(text), "vol_idx=%d: the device is a stream, it has no partition table to read",
                      vol_idx);
        return bd_vol_fail(e, vol_idx, text);
    }

    libpart_src src{};
    bd_vol_src_fill(t, &src);
    char text[LIBPART_TEXT_SIZE];
    text[0] = '\0';
    const int ret = libpart_get_vol_src(&src, vol_idx, vol, text);
    bd_close(t);
    if (ret != 0) {
        if (text[0] == '\0') str_safecopy_trunc(text, sizeof(text), "partition table unreadable");
        return bd_vol_fail(e, vol_idx, text);
    }
    log_dbg("vol_idx=%d start=%lld size=%lld\n", vol_idx, (long long)vol->start, (long long)vol->size);
    return 0;
}

int32_t bd_vol_window(bd_dev* dev, const libpart_range* vol, int64_t dev_off) {
    chk_assert(dev && vol, -1);
    int64_t start = 0;
    if (vol->start < 0 || dev_off < 0 || __builtin_add_overflow(vol->start, dev_off, &start)) {
        ERRP_SET(&dev->errp, -2, "volume start=%lld + dev_offset=%lld out of range", (long long)vol->start,
                 (long long)dev_off);
        return -1;
    }
    const int64_t size = bd_clip_vol_size(dev->fsize, start, vol->size);
    if (size <= 0) {
        ERRP_SET(&dev->errp, -1, "volume size error [start=%llu size=%llu]", (unsigned long long)start, 0ULL);
        return -1;
    }
    dev->vol_start = start;
    dev->vol_size = static_cast<uint64_t>(size);
    log_dbg("1_vol_start=%lld vol_size=%lld\n", (long long)dev->vol_start, (long long)dev->vol_size);
    return 0;
}

void bd_vol_init() { libpart_set_opener(bd_vol_open_name, bd_vol_close_name); }
