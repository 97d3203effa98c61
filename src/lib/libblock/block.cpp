// Block layer core: the driver registry, device open and close, and the small helpers of
// sector sizes, size types and volume windows.
#define LOG_TAG "block"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "libblock/block.h"
#include "libblock/block_vol.h"
#include "libnet/net.h"
#include "libpal/basic/pal_err.h"
#include "libpal/basic/pal_mem.h"
#include "libpal/memory/pal_memory.h"
#include "libpal/os/pal_file.h"
#include "libpal/os/pal_host.h"
#include "libpal/string/pal_str.h"
#include "libpal/string/pal_url.h"
#include "libzqcli/client.h"
#include "liblog/log2.h"

namespace {

constexpr uint64_t k_name_size = URL_BUF_SIZE;  // resolved names and query values
constexpr uint64_t k_text_size = 4096;          // caller error texts

struct bd_registry {
    std::mutex lock;            // guards start-up and shut-down
    bool started = false;
    mem_ptr_array registered{};  // registration order
    mem_ptr_array dynamic{};     // drivers added from outside; nothing adds to it here
    bd_drv* direct = nullptr;    // the file driver: plain paths
    bd_drv* first = nullptr;     // the zqi driver: asked first by every probe
};

bd_registry& registry() {
    static bd_registry r;
    return r;
}

// Releases what a device owns besides its driver handle.
void bd_dev_release(bd_dev* dev) {
    // The digest, count and pattern contexts, then the cipher and its scratch.
    bd_jobs_release(dev);
    bd_crypt_close(dev);
    os_free(dev->name);
    dev->name = nullptr;
}

void bd_dev_free(bd_dev* dev) {
    bd_dev_release(dev);
    os_free(dev);
}

// The network library's process-wide TLS client configuration.
void bd_net_exit() { libnet_exit(); }

void bd_open_text(const errp& e, char* text) {
    if (text == nullptr) return;
    str_safecopy_trunc(text, k_text_size, errp2str(&e));
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Registry.

int32_t bd_init() {
    bd_registry& r = registry();
    std::lock_guard<std::mutex> g(r.lock);
    if (r.started) return 0;
    pl_init();
    mem_ptr_array_init(&r.registered);
    mem_ptr_array_init(&r.dynamic);
    r.started = true;
    // Finds zq_client.ini and exports ZQ_PROXY_FILE and ZQ_CACHE, before any worker starts. A
    // missing file only means that session names cannot be resolved.
    conf_client_init();
    // Registration order: file, mem, kmem, zqsd, zqz, zqi, curl, vdi, smif, vmdk2, aff4.
    bd_drv* file = bd_file_drv_init();
    r.direct = file;
    mem_ptr_array_push(&r.registered, file);
    mem_ptr_array_push(&r.registered, bd_mem_drv_init());
    mem_ptr_array_push(&r.registered, bd_kmem_drv_init());
    mem_ptr_array_push(&r.registered, bd_zqsd_drv_init());
    mem_ptr_array_push(&r.registered, bd_zqz_drv_init());
    bd_drv* zqi = bd_zqi_drv_init();
    r.first = zqi;
    mem_ptr_array_push(&r.registered, zqi);
    mem_ptr_array_push(&r.registered, bd_curl_drv_init());
    mem_ptr_array_push(&r.registered, bd_vdi_drv_init());
    mem_ptr_array_push(&r.registered, bd_smif_drv_init());
    mem_ptr_array_push(&r.registered, bd_vmdk2_drv_init());
    mem_ptr_array_push(&r.registered, bd_aff4_drv_init());
    bd_vol_init();
    return 0;
}

void bd_drv_add(bd_drv* drv) {
    if (drv == nullptr) return;
    bd_init();
    bd_registry& r = registry();
    std::lock_guard<std::mutex> g(r.lock);
    mem_ptr_array_push(&r.registered, drv);
}

int32_t bd_exit() {
    bd_registry& r = registry();
    std::lock_guard<std::mutex> g(r.lock);
    if (!r.started) return 0;
    bd_file_drv_exit();
    bd_mem_drv_exit();
    bd_zqsd_drv_exit();
    bd_curl_drv_exit();
    bd_zqz_drv_exit();
    bd_zqi_drv_exit();
    bd_aff4_drv_exit();
    // Records of the dynamic list would be freed by the plug-in module; nothing adds to it.
    mem_ptr_array_destroy(&r.dynamic);
    mem_ptr_array_destroy(&r.registered);
    r.registered = mem_ptr_array{};
    r.dynamic = mem_ptr_array{};
    r.direct = nullptr;
    r.first = nullptr;
    r.started = false;
    bd_net_exit();
    return 0;
}

bd_drv* bd_probe_drv(const char* path, int32_t oflag) {
    if (path == nullptr) return nullptr;
    bd_init();
    bd_registry& r = registry();
    auto accepts = [&](bd_drv* d) {
        return d != nullptr && d->bdrv_probe != nullptr && d->bdrv_probe(path, oflag, d->user_data) == 0;
    };
    if (accepts(r.first)) return r.first;
    for (uint64_t i = 0; i < r.dynamic.count; ++i) {
        auto* d = static_cast<bd_drv*>(r.dynamic.items[i]);
        if (accepts(d)) return d;
    }
    for (uint64_t i = r.registered.count; i > 0; --i) {
        auto* d = static_cast<bd_drv*>(r.registered.items[i - 1]);
        if (accepts(d)) return d;
    }
    return nullptr;
}

bd_drv* bd_find_drv(const char* name) {
    if (name == nullptr) return nullptr;
    char resolved[k_name_size];
    if (conf_client_path_resolve(name, resolved, nullptr) != 0) return nullptr;
    return bd_probe_drv(resolved, BD_O_RDONLY);
}

int32_t bd_get_drv_type(const char* name) {
    bd_drv* d = bd_find_drv(name);
    return d != nullptr ? static_cast<int32_t>(d->type) : 0;
}

const char* bd_get_drv_name(const char* name) {
    bd_drv* d = bd_find_drv(name);
    return d != nullptr ? d->name : "unkown";
}

// ---------------------------------------------------------------------------------------------
// Device open and close.

bd_dev* bd_open2s(const char* name, int32_t oflag, void* data, errp* e) {
    errp local{};
    if (e == nullptr) e = &local;
    if (name == nullptr) {
        ERRP_SET(e, -2, "device name missing");
        return nullptr;
    }
    bd_init();

    // 1-2: resolve the name and give it the network time-outs.
    char resolved[k_name_size];
    // The resolved name may carry a session's password: it is shown only through
    // url_safe_hide_fmt.
    if (conf_client_path_resolve(name, resolved, e) != 0) return nullptr;
    char shown[k_name_size];
    if (conf_client_set_timeouts(resolved) != 0) {
        ERRP_SET(e, -2, "device name too long");
        return nullptr;
    }
    url_safe_hide_fmt(resolved, shown);

    // 3: the record.
    auto* dev = static_cast<bd_dev*>(os_malloc0(sizeof(bd_dev)));
    if (dev == nullptr) {
        ERRP_SET0(e, -8);
        return nullptr;
    }
    dev->sector_size = 512;
    dev->name = os_strdup(name);
    if (dev->name == nullptr) {
        os_free(dev);
        ERRP_SET0(e, -8);
        return nullptr;
    }
    bd_open_args args{};
    args.data = data;
    args.oflag = oflag;

    char value[k_name_size];
    // 4: encryption (query parameters alg and key); a writing open is stricter about the key.
    dev->oflag = oflag;
    if (bd_crypt_open(dev, name, resolved, e) != 0) {
        bd_dev_free(dev);
        return nullptr;
    }

    // 5: open-flag words of the name.
    url_get_query(resolved, "flags", "", value, sizeof(value));
    int32_t eff = oflag;
    if (value[0] != '\0') eff |= static_cast<int32_t>(os_sflag2pf(value));

    // 6: the sector size asked for (0 lets the driver choose).
    dev->sector_size = url_get_query_int(resolved, "sector_size", 0);

    // 7: a volume by number: its byte range, from the partition table of the whole device.
    int32_t vol_idx = 0;
    libpart_range vol{};
    if (bd_vol_idx_get(resolved, &vol_idx, e) != 0 ||
        (vol_idx != 0 && bd_vol_lookup(name, oflag, vol_idx, data, &vol, e) != 0)) {
        bd_dev_free(dev);
        return nullptr;
    }

    // The sector offset of the window is checked before anything is opened: a window on an
    // output must never let the open truncate the device.
    int64_t sector_off = url_get_query_ll(resolved, "sector_off", 0);
    if (sector_off < 0) {
        ERRP_SET(e, -2, "sector_off=%lld must not be negative [%s]", (long long)sector_off, shown);
        bd_dev_free(dev);
        return nullptr;
    }
    if (sector_off != 0 || vol_idx != 0) {
        dev->window = vol_idx != 0 ? BD_WINDOW_VOLUME : BD_WINDOW_OFFSET;
        // Keep the contents: no truncation at open and none when the write is done.
        eff = (eff & ~BD_O_TRUNC) | BD_O_APPEND;
    }
    args.oflag = eff;
    args.vol_idx = vol_idx;

    // 8: the driver.
    bd_drv* drv = nullptr;
    if (url_is_plain_path(resolved) && (oflag & BD_O_PROBE) == 0)
        drv = registry().direct;
    else
        drv = bd_probe_drv(resolved, oflag);
    if (drv == nullptr || drv->bdrv_open == nullptr) {
        ERRP_SET(e, -37, "no driver for [%s]", shown);
        bd_dev_free(dev);
        return nullptr;
    }

    // 9.
    log_dbg("open [%s] flag=0x%x vol_idx=%d vol_start=%lld vol_size=%lld drv_type=[%s]\n", shown,
            (unsigned)eff, vol_idx, (long long)vol.start, (long long)vol.size, drv->name);

    // 10: the driver's open.
    args.dev = dev;
    args.user_data = drv->user_data;
    args.name = name;
    dev->drv = drv;
    void* h = drv->bdrv_open(resolved, &args);
    if (h == nullptr) {
        if (dev->errp.code == 0) ERRP_SET(&dev->errp, -1, "open [%s] failed", shown);
        errp_copy(e, &dev->errp);
        bd_dev_free(dev);
        return nullptr;
    }
    dev->handle = h;
    dev->oflag = args.oflag;

    // 11: the sector size is one of the four valid sizes; anything else becomes 512.
    if (!bd_sector_size_valid(dev->sector_size)) dev->sector_size = 512;
    log_dbg("fsize=%lld sector_size=%d\n", (long long)dev->fsize, dev->sector_size);

    // 12: the window's start.
    int64_t dev_off = 0;
    if (__builtin_mul_overflow(sector_off, static_cast<int64_t>(dev->sector_size), &dev_off)) {
        ERRP_SET(&dev->errp, -2, "sector_off=%lld x sector_size=%d overflows [%s]", (long long)sector_off,
                 dev->sector_size, shown);
        errp_copy(e, &dev->errp);
        bd_close(dev);
        return nullptr;
    }
    log_dbg("sector_offset=%lld\n", (long long)dev_off);
    if (dev_off != 0 && dev_off >= dev->fsize) {
        ERRP_SET(&dev->errp, -2, "dev_offset=%llu >= %llu", (unsigned long long)dev_off,
                 (unsigned long long)dev->fsize);
        errp_copy(e, &dev->errp);
        bd_close(dev);
        return nullptr;
    }

    // 13: the window. Without a volume or a sector offset there is no fixed window: the size
    // stays the driver's, so a growing output reports its current size.
    if (vol_idx != 0 || dev_off != 0) {
        if (vol_idx != 0) {
            if (bd_vol_window(dev, &vol, dev_off) != 0) {
                errp_copy(e, &dev->errp);
                bd_close(dev);
                return nullptr;
            }
        } else {
            dev->vol_start = dev_off;
            dev->vol_size = static_cast<uint64_t>(dev->fsize - dev_off);
            log_dbg("2_vol_start=%lld vol_size=%lld\n", (long long)dev->vol_start, (long long)dev->vol_size);
        }
        if (bd_set_offset(dev, 0) != 0) {
            errp_copy(e, &dev->errp);
            bd_close(dev);
            return nullptr;
        }
    } else {
        // A fresh open is at the start already; a stream must not be asked to seek.
        dev->offset = 0;
    }

    // 14: the name was copied before the driver's open, so that its messages can name it.
    return dev;
}

bd_dev* bd_open(const char* name, int32_t oflag, char* text) { return bd_open2(name, oflag, nullptr, text); }

bd_dev* bd_open2(const char* name, int32_t oflag, void* data, char* text) {
    errp e{};
    bd_dev* dev = bd_open2s(name, oflag, data, &e);
    if (dev == nullptr) bd_open_text(e, text);
    return dev;
}

int bd_close(bd_dev* dev) {
    if (dev == nullptr) return 0;
    int ret = 0;
    bd_dev_release(dev);
    if (dev->drv != nullptr && dev->drv->bdrv_close != nullptr && dev->handle != nullptr)
        ret = dev->drv->bdrv_close(dev->handle);
    dev->handle = nullptr;
    os_free(dev);
    return ret;
}

int bd_seek(bd_dev* dev, int64_t offset) {
    chk_assert(dev, -1);
    if (offset == -1) {
        if (dev->self_pos) return 0;  // the driver is where it is
        offset = dev->offset;
    }
    return bd_set_offset(dev, offset);
}

// ---------------------------------------------------------------------------------------------
// Small helpers.

bool bd_sector_size_valid(int64_t size) { return size == 512 || size == 1024 || size == 2048 || size == 4096; }

int32_t bd_size_type(int32_t kind) {
    if (kind == 5 || kind == 6) return BD_SIZE_FIXED;
    if (kind == 2) return BD_SIZE_EXTENSIBLE;
    return BD_SIZE_UNLIMITED;
}

const char* bd_size_type_name(int32_t size_type) {
    switch (size_type) {
    case BD_SIZE_FIXED:
        return "fixed size type";
    case BD_SIZE_EXTENSIBLE:
        return "extensible size type";
    case BD_SIZE_UNLIMITED:
        return "unlimited size type";
    default:
        return "error size type";
    }
}

int64_t bd_clip_vol_size(int64_t dev_size, int64_t start, int64_t size) {
    if (dev_size > start) return std::min(dev_size - start, size);
    return 0;
}
