// Driver "aff4": the image stream of an AFF4 evidence container, read through an AFF4 library
// ("libaff4.so") loaded on the first open and used through six functions looked up by name.
// Read only; chosen by the ".aff4" extension.
#define LOG_TAG "block2"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <strings.h>

#include "libblock/block.h"
#include "libpal/basic/pal_err.h"
#include "libpal/basic/pal_mem.h"
#include "libpal/env/pal_env.h"
#include "libpal/string/pal_path.h"
#include "libpal/string/pal_url.h"
#include "liblog/log2.h"

namespace {

// Serves reads of an AFF4 image by forwarding them to a library bound at run time. The table
// bdrv_aff4 holds the driver's entry points; bdrv_aff4_open first runs libaff4_init, then opens
// the path, wraps the library's number in an aff4_handle and stores the image size in the device.
// Reads and close reach the library through the shared lib() object without its lock, which works
// because its pointers stay fixed once loading has succeeded. Failed library calls in open and
// read are recorded in dev->errp.
constexpr uint64_t k_path_size = 4096;
constexpr const char* k_lib_name = "libaff4.so";

using fn_version = const char* (*)();
using fn_init = void (*)();
using fn_open = int32_t (*)(const char* path);
using fn_close = void (*)(int32_t handle);
using fn_object_size = int64_t (*)(int32_t handle);
using fn_read = int32_t (*)(int32_t handle, int64_t offset, void* buf, uint32_t len);

// Seen under the lock, the state leaves UNLOADED once, for one of the other two, and then stays.
enum : int32_t { AFF4_UNLOADED = 0, AFF4_LOADED = 1, AFF4_FAILED = 2 };

// Kept apart from the mutex, which cannot be assigned, so that a failed load can clear all
// pointers in one assignment.
struct aff4_lib_fns {
    void* lib = nullptr;
    fn_version version = nullptr;
    fn_init init = nullptr;
    fn_open open = nullptr;
    fn_close close = nullptr;
    fn_object_size object_size = nullptr;
    fn_read read = nullptr;
};

struct aff4_lib : aff4_lib_fns {
    std::mutex lock;
    int32_t state = AFF4_UNLOADED;
    // Replaces the pointers only; state and the lock, which is held during the assignment in
    // libaff4_init, are left alone.
    aff4_lib& operator=(const aff4_lib_fns& f) {
        static_cast<aff4_lib_fns&>(*this) = f;
        return *this;
    }
};

aff4_lib& lib() {
    static aff4_lib l;
    return l;
}

template <class F>
F lookup(void* h, const char* name) {
    return bd_fn_cast<F>(os_dlsym(h, name));
}

// Loads the library once per process; a failed load is not tried again, and a library that
// fails after it was loaded is unloaded. 0 or -1.
int32_t libaff4_init() {
    aff4_lib& l = lib();
    std::lock_guard<std::mutex> g(l.lock);
    if (l.state != AFF4_UNLOADED) return l.state == AFF4_LOADED ? 0 : -1;
    // Set before the first step, so each early return below leaves the failure recorded; only the
    // end of the function turns it into LOADED.
    l.state = AFF4_FAILED;
    log_dbg("==>\n");
    l.lib = os_dlopen2(k_lib_name);
    if (l.lib == nullptr) {
        log_err("os_dlopen2 %s error: %s\n", k_lib_name, os_dlopen2_error());
        return -1;
    }
    // Needs l.lib for the unload, so the assignment that clears it comes after. state stays
    // AFF4_FAILED.
    auto fail = [&l](const char* what) {
        log_dbg("%s", what);
        os_dlclose(l.lib);
        l = aff4_lib_fns{};
        return -1;
    };
    l.version = lookup<fn_version>(l.lib, "AFF4_version");
    if (l.version == nullptr) return fail("os_dlsym AFF4_version failed\n");
    const char* v = l.version();
    log_dbg("aff4_version=[%s]\n", v != nullptr ? v : "");
    l.init = lookup<fn_init>(l.lib, "AFF4_init");
    if (l.init == nullptr) return fail("os_dlsym AFF4_init failed\n");
    l.init();
    l.open = lookup<fn_open>(l.lib, "AFF4_open");
    l.close = lookup<fn_close>(l.lib, "AFF4_close");
    l.object_size = lookup<fn_object_size>(l.lib, "AFF4_object_size");
    l.read = lookup<fn_read>(l.lib, "AFF4_read");
    if (l.open == nullptr || l.close == nullptr || l.object_size == nullptr || l.read == nullptr)
        return fail("os_dlsym AFF4_open AFF4_close AFF4_object_size AFF4_read failed\n");
    l.state = AFF4_LOADED;
    log_dbg("<==\n");
    return 0;
}

// The status of a failed library call from its errno; a failure that left errno 0 is still a
// failure.
void aff4_errno_fail(bd_dev* dev, int eno, const char* what) {
    if (eno == 0) {
        ERRP_SET(&dev->errp, -1, "%s failed without an error number", what);
        return;
    }
    char text[256];
    ERRP_SET(&dev->errp, os_verr_get(eno), "%s: %s", what, os_errno_2_str(eno, text, sizeof(text)));
}

// A box for the library's number. 0 is accepted as a valid handle, and passed directly as a
// pointer it would look like a failed open.
struct aff4_handle {
    int32_t h;
};

// Decides by the name alone; the file is not opened.
int bdrv_aff4_probe(const char* path, int32_t oflag, void* user_data) {
    (void)oflag;
    (void)user_data;
    return bd_path_has_ext(path, ".aff4");
}

void* bdrv_aff4_open(const char* name, bd_open_args* args) {
    bd_dev* dev = args->dev;
    log_dbg("==>\n");
    // Only the low three bits, the access mode, are tested; other flags are ignored.
    if ((args->oflag & 7) != BD_O_RDONLY) {
        ERRP_SET(&dev->errp, -1, "Only read-only operations are supported");
        return nullptr;
    }
    if (libaff4_init() != 0) {
        ERRP_SET(&dev->errp, -1, "libaff4 init failed\n");
        return nullptr;
    }
    char path[k_path_size];
    if (url_get_path(name, path, sizeof(path)) != 0) {
        ERRP_SET(&dev->errp, -2, "aff4 path missing or too long");
        return nullptr;
    }
    path_normalize(path);
    aff4_lib& l = lib();
    // A successful call need not reset errno, so an old value could be reported for this one. It
    // is copied right after the call because logging may change it.
    errno = 0;
    const int32_t handle = l.open(path);
    const int eno = errno;
    log_dbg("open [%s] h=%d errno=%d\n", path, handle, eno);
    if (handle < 0) {
        aff4_errno_fail(dev, eno, "AFF4_open");
        return nullptr;
    }
    // From here on a failure must also close the library's handle, since returning NULL leaves the
    // caller nothing to close.
    auto* h = static_cast<aff4_handle*>(os_malloc0(sizeof(aff4_handle)));
    if (h == nullptr) {
        l.close(handle);
        ERRP_SET0(&dev->errp, -8);
        return nullptr;
    }
    h->h = handle;
    const int64_t size = l.object_size(handle);
    if (size < 0) {
        l.close(handle);
        os_free(h);
        ERRP_SET(&dev->errp, -1, "AFF4_object_size gave %lld: not a size", static_cast<long long>(size));
        return nullptr;
    }
    dev->fsize = size;
    dev->self_pos = 0;
    return h;
}

int bdrv_aff4_close(void* handle) {
    auto* h = static_cast<aff4_handle*>(handle);
    chk_assert(h, -1);
    lib().close(h->h);
    os_free(h);
    return 0;
}

int64_t bdrv_aff4_read(bd_dev* dev, void* handle, int64_t offset, void* buf, uint64_t len) {
    auto* h = static_cast<aff4_handle*>(handle);
    const int64_t span = bd_drv_read_span(dev, offset, len);
    if (span <= 0) return span;
    // The library's count is 32-bit: one call reads at most 1 GiB.
    const uint64_t n = std::min<uint64_t>(static_cast<uint64_t>(span), 1u << 30);
    errno = 0;
    // A span of 3 GiB returns at most 1 GiB, so callers must continue from the count they get.
    const int32_t r = lib().read(h->h, offset, buf, static_cast<uint32_t>(n));
    const int eno = errno;
    if (r < 0) {
        aff4_errno_fail(dev, eno, "AFF4_read");
        return -1;
    }
    // The cast is valid because negative results have already returned. A count above n cannot
    // describe what was asked for, so it becomes an error instead of being passed on.
    if (static_cast<uint64_t>(r) > n) {
        ERRP_SET(&dev->errp, -1, "AFF4_read returned %d bytes for %llu asked at offset=%lld", r,
                 static_cast<unsigned long long>(n), static_cast<long long>(offset));
        return -1;
    }
    return r;
}


int64_t bdrv_aff4_ioctl(bd_dev* dev, void* handle, int32_t code, void* arg, int64_t arg_len) {
    (void)handle;
    return bd_ioctl_fixed_ro(dev, code, arg, arg_len, "aff4");
}

bd_drv bdrv_aff4 = {
    .type = BD_DRV_AFF4,
    .user_data = nullptr,
    .name = "aff4",
    .bdrv_probe = bdrv_aff4_probe,
    .bdrv_open = bdrv_aff4_open,
    .bdrv_close = bdrv_aff4_close,
    .bdrv_read = bdrv_aff4_read,
    .bdrv_readz = nullptr,
    .bdrv_write = nullptr,
    .bdrv_writez = nullptr,
    .bdrv_size = bd_drv_fsize,
    .bdrv_ioctl = bdrv_aff4_ioctl,
};

}  // namespace

// Returns the address of the one static table, which is not the caller's to free.
bd_drv* bd_aff4_drv_init() { return &bdrv_aff4; }

// The library stays loaded: it may keep state that outlives its handles.
void bd_aff4_drv_exit() {}
