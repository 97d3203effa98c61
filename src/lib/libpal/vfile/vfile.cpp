// The vfile: a fully buffered, stdio-like stream over a virtual-file driver.
#define LOG_TAG "pal"

#include <cctype>
#include <cerrno>
#include <cstring>

#include <algorithm>
#include <atomic>
#include <mutex>

#include "libpal/basic/pal_err.h"
#include "libpal/basic/pal_mem.h"
#include "libpal/comm/pal_queue.h"
#include "libpal/os/pal_file.h"
#include "libpal/os/pal_host.h"
#include "libpal/os/pal_thread.h"
#include "libpal/string/pal_url.h"
#include "libpal/vfile/pal_vfile.h"
#include "liblog/log2.h"

ptr_array* g_write_fp_array = nullptr;
ptr_array* g_vfs_mount_array = nullptr;

namespace {

// Guards both arrays and the standard-stream slots. Taken before a vfile's own lock, never
// while one is held.
std::mutex& vfile_arrays_mutex()
{
    static std::mutex mu;
    return mu;
}

// The standard-stream vfiles (PL_STD_IN, PL_STD_OUT, PL_STD_ERR).
std::atomic<vfile*> g_std_vfiles[3];

void vfile_std_forget(vfile* f)
{
    for (auto& slot : g_std_vfiles) {
        vfile* expected = f;
        slot.compare_exchange_strong(expected, nullptr);
    }
}

// A driver write that keeps taking nothing makes no progress; after this many zero results in
// a row the write counts as failed.
constexpr int k_zero_write_limit = 64;
constexpr uint32_t k_share_default = 32;

class vfile_guard {
public:
    explicit vfile_guard(vfile* f) : f_(f) { mutex_lock(f_->lock); }
    ~vfile_guard() { mutex_unlock(f_->lock); }
    vfile_guard(const vfile_guard&) = delete;
    vfile_guard& operator=(const vfile_guard&) = delete;

private:
    vfile* f_;
};

// Every call on a vfile starts here: a NULL or dead vfile is a programming error.
#define ZQLOCK(f)                            \
    hard_assert(f!=NULL);                    \
    hard_assert(f->magic==VFILE_MAGIC);      \
    vfile_guard zq_guard_(f)

bool has_pending(const vfile* f)
{
    return f->wbase != nullptr && f->wpos > f->wbase;
}

uint64_t unread_bytes(const vfile* f)
{
    return f->rpos != nullptr ? static_cast<uint64_t>(f->rend - f->rpos) : 0;
}

void clear_read(vfile* f)
{
    f->rpos = nullptr;
    f->rend = nullptr;
}

void clear_write(vfile* f)
{
    f->wbase = nullptr;
    f->wpos = nullptr;
    f->wend = nullptr;
}

// The write area becomes the whole (empty) buffer.
void open_write(vfile* f)
{
    f->wbase = f->buf;
    f->wpos = f->buf;
    f->wend = f->buf + f->buf_size;
}

int64_t drv_seek(vfile* f, int64_t offset, int whence)
{
    if (f->drv->seek == nullptr) {
        errno = ESPIPE;
        return -1;
    }
    return f->drv->seek(f->handle, offset, whence);
}

// One driver read; a result beyond the request counts as a failure.
int64_t drv_read(vfile* f, void* buf, uint64_t len)
{
    if (f->drv->read == nullptr)
        return -1;
    const int64_t r = f->drv->read(f->handle, buf, len);
    return static_cast<uint64_t>(std::max<int64_t>(r, 0)) > len ? -1 : r;
}

// Writes len bytes, continuing after short writes. Returns the bytes taken; *ok false when the
// driver failed, refused or kept taking nothing.
uint64_t drv_write_all(vfile* f, const uint8_t* p, uint64_t len, bool* ok)
{
    uint64_t done = 0;
    int zeros = 0;
    *ok = true;
    while (done < len) {
        if (f->drv->write == nullptr) {
            *ok = false;
            break;
        }
        const int64_t r = f->drv->write(f->handle, p + done, len - done);
        if (r < 0 || static_cast<uint64_t>(r) > len - done) {
            *ok = false;
            break;
        }
        if (r == 0) {
            if (++zeros >= k_zero_write_limit) {
                log_err("vfile write makes no progress: %llu of %llu bytes written\n",
                        static_cast<unsigned long long>(done), static_cast<unsigned long long>(len));
                *ok = false;
                break;
            }
            continue;
        }
        zeros = 0;
        done += static_cast<uint64_t>(r);
    }
    return done;
}

// Writes the pending output, then len bytes of data. On success the write area becomes the
// whole buffer and *taken is len. On failure the write area is cleared, the error flag set,
// and *taken holds the new-data bytes written (0 when the pending output failed).
bool vfile_writv(vfile* f, const uint8_t* data, uint64_t len, uint64_t* taken)
{
    *taken = 0;
    bool ok = true;
    if (has_pending(f)) {
        const uint64_t pending = static_cast<uint64_t>(f->wpos - f->wbase);
        drv_write_all(f, f->wbase, pending, &ok);
    }
    if (ok && len > 0)
        *taken = drv_write_all(f, data, len, &ok);
    if (!ok) {
        clear_write(f);
        f->flags |= VFILE_F_ERR;
        return false;
    }
    open_write(f);
    return true;
}

bool write_pending(vfile* f)
{
    uint64_t taken = 0;
    return !has_pending(f) || vfile_writv(f, nullptr, 0, &taken);
}

// Pending output written, unread input given back to the driver, all cursors cleared.
int32_t flush_one(vfile* f)
{
    int32_t rc = 0;
    if (has_pending(f) && !write_pending(f))
        rc = -1;
    const uint64_t unread = unread_bytes(f);
    if (unread > 0)
        drv_seek(f, -static_cast<int64_t>(unread), 1);
    clear_read(f);
    clear_write(f);
    return rc;
}

// Write mode. Buffered input is dropped; the driver is first moved back by its unread part so
// that the output lands where the caller stands (a position that cannot be restored fails the
// write rather than putting the data elsewhere).
bool enter_write(vfile* f)
{
    if (f->wend != nullptr)
        return true;
    if (f->flags & VFILE_F_RDONLY) {
        f->flags |= VFILE_F_ERR;
        return false;
    }
    const uint64_t unread = unread_bytes(f);
    clear_read(f);
    if (unread > 0 && drv_seek(f, -static_cast<int64_t>(unread), 1) < 0) {
        f->flags |= VFILE_F_ERR;
        return false;
    }
    open_write(f);
    return true;
}

// Read mode: pending output goes out first; a write-only vfile cannot read.
bool enter_read(vfile* f)
{
    if (f->rpos != nullptr)
        return true;
    if (f->wbase != nullptr) {
        const bool ok = write_pending(f);
        clear_write(f);
        if (!ok)
            return false;
    }
    if (f->flags & VFILE_F_WRONLY) {
        f->flags |= VFILE_F_ERR;
        return false;
    }
    f->rpos = f->buf + f->buf_size;
    f->rend = f->rpos;
    return true;
}

// Refill for a destination of len bytes (len >= 1, nothing buffered). The first len - 1 bytes
// go straight into dst; only when that read was complete is the buffer filled, and the last
// byte taken from it. Returns the bytes delivered, 0 at the end of the data, -1 on failure.
int64_t refill(vfile* f, uint8_t* dst, uint64_t len)
{
    if (f->flags & VFILE_F_EOF)
        return 0;
    uint64_t got = 0;
    if (len > 1) {
        const int64_t r = drv_read(f, dst, len - 1);
        if (r < 0) {
            f->flags |= VFILE_F_ERR;
            return -1;
        }
        if (r == 0) {
            f->flags |= VFILE_F_EOF;
            return 0;
        }
        got = static_cast<uint64_t>(r);
        if (got < len - 1)
            return static_cast<int64_t>(got);
    }
    const int64_t r = drv_read(f, f->buf, f->buf_size);
    if (r <= 0) {
        f->rpos = f->rend = f->buf + f->buf_size;
        if (r < 0) {
            // Bytes already delivered stay delivered; the failure shows in the error flag.
            f->flags |= VFILE_F_ERR;
            return got > 0 ? static_cast<int64_t>(got) : -1;
        }
        if (got == 0)
            f->flags |= VFILE_F_EOF;
        return static_cast<int64_t>(got);
    }
    f->rpos = f->buf;
    f->rend = f->buf + r;
    dst[got++] = *f->rpos++;
    return static_cast<int64_t>(got);
}

// Next byte (refilling with a one-byte destination); -1 at the end, -2 on failure.
int next_byte(vfile* f)
{
    if (f->rpos < f->rend)
        return *f->rpos++;
    uint8_t c = 0;
    const int64_t r = refill(f, &c, 1);
    if (r > 0)
        return c;
    return r == 0 ? -1 : -2;
}

// Skips a UTF-8 byte-order mark at the handle's position. Anything else is given back: the
// driver is moved back, or, when it cannot seek, the bytes stay buffered for the first read.
void skip_bom(vfile* f)
{
    uint8_t head[3];
    uint64_t n = 0;
    while (n < sizeof(head)) {
        const int64_t r = drv_read(f, head + n, sizeof(head) - n);
        if (r <= 0)
            break;
        n += static_cast<uint64_t>(r);
    }
    if (n == 3 && head[0] == 0xEF && head[1] == 0xBB && head[2] == 0xBF)
        return;
    if (n == 0 || drv_seek(f, -static_cast<int64_t>(n), 1) >= 0)
        return;
    memcpy(f->buf, head, n);
    f->rpos = f->buf;
    f->rend = f->buf + n;
}

void write_list_add(vfile* f)
{
    std::lock_guard<std::mutex> lk(vfile_arrays_mutex());
    if (g_write_fp_array != nullptr)
        ptr_array_push_back(g_write_fp_array, f);
}

void write_list_remove(vfile* f)
{
    std::lock_guard<std::mutex> lk(vfile_arrays_mutex());
    if (g_write_fp_array != nullptr)
        ptr_array_remove(g_write_fp_array, f);
}

// The record and its buffer in one block; kept in the write list unless read-only.
vfile* vfile_new(uint32_t vflags, uint32_t owns)
{
    auto* f = static_cast<vfile*>(os_malloc(sizeof(vfile) + VFILE_BUF_SIZE));
    if (f == nullptr)
        return nullptr;
    memset(f, 0, sizeof(*f));
    f->lock = mutex_malloc();
    if (f->lock == nullptr) {
        os_free(f);
        return nullptr;
    }
    f->magic = VFILE_MAGIC;
    f->flags = vflags;
    f->owns = owns;
    f->buf = reinterpret_cast<uint8_t*>(f + 1);
    f->buf_size = VFILE_BUF_SIZE;
    if (!(vflags & VFILE_F_RDONLY))
        write_list_add(f);
    return f;
}

void vfile_free(vfile* f)
{
    write_list_remove(f);
    vfile_std_forget(f);
    f->magic = 0;
    mutex_free(f->lock);
    os_free(f);
}

// The volume path prefix: one digit and ':'.
bool is_vol_path(const char* name)
{
    return isdigit(static_cast<unsigned char>(name[0])) && name[1] == ':';
}

vfile* zqfile_open_imp(const char* name, const char* mode, int32_t share)
{
    zqfile_check_api();
    chk_assert(name != nullptr && mode != nullptr, nullptr);
    uint32_t oflags = 0;
    uint32_t vflags = 0;
    if (zqfile_parse_mode(mode, share, &oflags, &vflags) != 0)
        return nullptr;

    const vfile_drv* drv = nullptr;
    uintptr_t mount = 0;
    uintptr_t h = zqfile_vfs_open(name, oflags, &drv, &mount);
    if (h == 0)
        return nullptr;
    const bool vol = h != static_cast<uintptr_t>(-1);
    if (!vol) {
        drv = zqfile_drv_get(VFILE_DRV_FILE);
        if (drv == nullptr || drv->open == nullptr)
            return nullptr;
        char path[4096];
        if (url_get_path(name, path, sizeof(path)) != 0)
            return nullptr;
        h = drv->open(drv->user, path, oflags);
        if (h == 0)
            return nullptr;
    }
    vfile* f = vfile_new(vflags, 1);
    if (f == nullptr) {
        if (drv->close != nullptr)
            drv->close(h);
        if (mount != 0 && drv->unmount != nullptr)
            drv->unmount(mount);
        return nullptr;
    }
    f->handle = h;
    f->drv = drv;
    f->mount = mount;
    if (vol)
        f->flags |= VFILE_F_VOL;
    if (!(f->flags & (VFILE_F_WRONLY | VFILE_F_BINARY)))
        skip_bom(f);
    return f;
}

}  // namespace

// ---------------------------------------------------------------------------------------------

int32_t zqfile_parse_mode(const char* mode, int32_t share, uint32_t* open_flags, uint32_t* vflags)
{
    if (mode == nullptr)
        return -1;
    uint32_t of = 0;
    uint32_t vf = 0;
    switch (mode[0]) {
    case 'r':
        of = OS_FILE_RDONLY;
        vf = VFILE_F_RDONLY;
        break;
    case 'w':
        of = OS_FILE_WRONLY | OS_FILE_CREATE | OS_FILE_TRUNC;
        vf = VFILE_F_WRONLY;
        break;
    case 'a':
        of = OS_FILE_WRONLY | OS_FILE_CREATE | OS_FILE_APPEND;
        vf = VFILE_F_WRONLY | VFILE_F_APPEND;
        break;
    default:
        return -1;
    }
    bool plus = false;
    bool bin = false;
    for (const char* p = mode + 1; *p != '\0'; ++p) {
        if (*p == '+' && !plus) {
            of = (of & ~0x7u) | OS_FILE_RDWR;
            vf &= ~(VFILE_F_WRONLY | VFILE_F_RDONLY);
            plus = true;
        } else if (*p == 'b' && !bin) {
            vf |= VFILE_F_BINARY;
            bin = true;
        } else if (*p != 't') {
            break;
        }
    }
    switch (share) {
    case 16:
        break;
    case 32:
        of |= 0x500;
        break;
    case 48:
        of |= 0x600;
        break;
    case 64:
        of |= 0x700;
        break;
    case 128:
        if (mode[0] == 'r')
            of |= 0x100;
        break;
    default:
        os_set_errno_verr(-2);
        return -1;
    }
    if (open_flags != nullptr)
        *open_flags = of;
    if (vflags != nullptr)
        *vflags = vf;
    return 0;
}

void zqfile_check_api()
{
    bool have = false;
    {
        std::lock_guard<std::mutex> lk(vfile_arrays_mutex());
        have = g_write_fp_array != nullptr;
    }
    if (!have) {
        log_warn("pl_init must call..");
        pl_init();
        // A platform started before (or one whose start-up left this layer out) still gets it.
        zqfile_init();
    }
    if (zqfile_drv_get(VFILE_DRV_FILE) == nullptr)
        vfile_drv_file_register();
}

vfile* zqfile_open(const char* name, const char* mode, int32_t share)
{
    return zqfile_open_imp(name, mode, share);
}

vfile* zqfile_fopen(const char* name, const char* mode)
{
    return zqfile_open_imp(name, mode, k_share_default);
}

vfile* zqfile_open_str(const char* text)
{
    return zqfile_open_drv(VFILE_DRV_STR, text, "r");
}

vfile* zqfile_open_drv(int32_t drv_no, const char* arg, const char* mode)
{
    zqfile_check_api();
    const vfile_drv* drv = zqfile_drv_get(drv_no);
    if (drv == nullptr || drv->open == nullptr)
        return nullptr;
    uint32_t oflags = 0;
    uint32_t vflags = 0;
    if (zqfile_parse_mode(mode, k_share_default, &oflags, &vflags) != 0)
        return nullptr;
    if (!(vflags & VFILE_F_RDONLY) && drv->write == nullptr)
        return nullptr;  // a driver without write takes no output
    const uintptr_t h = drv->open(drv->user, arg, oflags);
    if (h == 0)
        return nullptr;
    vfile* f = vfile_new(vflags, 1);
    if (f == nullptr) {
        if (drv->close != nullptr)
            drv->close(h);
        return nullptr;
    }
    f->handle = h;
    f->drv = drv;
    if (!(f->flags & (VFILE_F_WRONLY | VFILE_F_BINARY)))
        skip_bom(f);
    return f;
}

vfile* zqfile_open_handle(uintptr_t handle, int32_t drv_no, uint32_t owns, const char* mode)
{
    zqfile_check_api();
    const vfile_drv* drv = zqfile_drv_get(drv_no);
    if (drv == nullptr)
        return nullptr;
    // A driver with an open never names a handle 0; the descriptor driver's handles are
    // descriptor numbers, 0 included.
    if (handle == 0 && drv->open != nullptr)
        return nullptr;
    uint32_t oflags = 0;
    uint32_t vflags = 0;
    if (zqfile_parse_mode(mode, k_share_default, &oflags, &vflags) != 0)
        return nullptr;
    if (!(vflags & VFILE_F_RDONLY) && drv->write == nullptr)
        return nullptr;
    vfile* f = vfile_new(vflags, owns != 0 ? 1 : 0);
    if (f == nullptr)
        return nullptr;
    f->handle = handle;
    f->drv = drv;
    // Standard input is not probed: the read would wait for input.
    const bool is_stdin =
        (drv_no == VFILE_DRV_FILE && handle == reinterpret_cast<uintptr_t>(pl_std_files_get(PL_STD_IN))) ||
        (drv_no == VFILE_DRV_FD && handle == 0);
    if (!is_stdin && !(f->flags & (VFILE_F_WRONLY | VFILE_F_BINARY)))
        skip_bom(f);
    return f;
}

int32_t zqfile_close(vfile* f)
{
    hard_assert(f!=NULL);
    hard_assert(f->magic==VFILE_MAGIC);
    // Out of the write list first (that list's lock is always taken before a vfile's).
    write_list_remove(f);
    mutex_lock(f->lock);
    int32_t rc = flush_one(f);
    if (f->owns != 0 && f->drv->close != nullptr)
        rc |= f->drv->close(f->handle) != 0 ? -1 : 0;
    if (f->mount != 0 && !(f->flags & VFILE_F_VOL) && f->drv->unmount != nullptr)
        f->drv->unmount(f->mount);
    mutex_unlock(f->lock);
    vfile_free(f);
    return rc;
}

uint64_t zqfile_fwrite(const void* data, uint64_t size, uint64_t count, vfile* f)
{
    ZQLOCK(f);
    if (size == 0 || count == 0)
        return 0;
    uint64_t n = 0;
    if (__builtin_mul_overflow(size, count, &n) || data == nullptr) {
        f->flags |= VFILE_F_ERR;
        return 0;
    }
    if (!enter_write(f))
        return 0;
    uint64_t taken = n;
    if (n > static_cast<uint64_t>(f->wend - f->wpos)) {
        vfile_writv(f, static_cast<const uint8_t*>(data), n, &taken);
    } else {
        memcpy(f->wpos, data, n);
        f->wpos += n;
    }
    return taken == n ? count : taken / size;
}

uint64_t zqfile_fread(void* dst, uint64_t size, uint64_t count, vfile* f)
{
    ZQLOCK(f);
    if (size == 0 || count == 0)
        return 0;
    uint64_t n = 0;
    if (__builtin_mul_overflow(size, count, &n) || dst == nullptr) {
        f->flags |= VFILE_F_ERR;
        return 0;
    }
    if (!enter_read(f))
        return 0;
    auto* out = static_cast<uint8_t*>(dst);
    uint64_t got = 0;
    if (f->flags & VFILE_F_BINARY) {
        while (got < n) {
            const uint64_t take = std::min<uint64_t>(unread_bytes(f), n - got);
            if (take > 0) {
                memcpy(out + got, f->rpos, take);
                f->rpos += take;
                got += take;
                continue;
            }
            const int64_t r = refill(f, out + got, n - got);
            if (r <= 0)
                break;
            got += static_cast<uint64_t>(r);
        }
    } else {
        while (got < n) {
            const int c = next_byte(f);
            if (c < 0)
                break;
            if (c != '\r')
                out[got++] = static_cast<uint8_t>(c);
        }
    }
    return got == n ? count : got / size;
}

char* zqfile_fgets(char* buf, int32_t size, vfile* f)
{
    ZQLOCK(f);
    if (size <= 0 || buf == nullptr)
        return nullptr;
    if (size == 1) {
        buf[0] = '\0';
        return buf;
    }
    if (!enter_read(f))
        return nullptr;
    const uint64_t room = static_cast<uint64_t>(size) - 1;
    uint64_t len = 0;
    bool failed = false;
    while (len < room) {
        const uint64_t avail = unread_bytes(f);
        if (avail > 0) {
            uint64_t k = std::min(avail, room - len);
            const void* nl = memchr(f->rpos, '\n', k);
            if (nl != nullptr)
                k = static_cast<uint64_t>(static_cast<const uint8_t*>(nl) - f->rpos) + 1;
            memcpy(buf + len, f->rpos, k);
            f->rpos += k;
            len += k;
            if (nl != nullptr)
                break;
            continue;
        }
        const int c = next_byte(f);
        if (c < 0) {
            failed = c == -2;
            break;
        }
        buf[len++] = static_cast<char>(c);
        if (c == '\n')
            break;
    }
    if (len == 0 || failed)
        return nullptr;
    buf[len] = '\0';
    if (len >= 2 && buf[len - 2] == '\r' && buf[len - 1] == '\n') {
        buf[len - 2] = '\n';
        buf[len - 1] = '\0';
    } else if (buf[len - 1] == '\r') {
        buf[len - 1] = '\0';
    }
    return buf;
}

int32_t zqfile_fflush(vfile* f)
{
    if (f == nullptr) {
        std::lock_guard<std::mutex> lk(vfile_arrays_mutex());
        if (g_write_fp_array != nullptr) {
            for (uint64_t i = 0; i < g_write_fp_array->count; ++i) {
                auto* w = static_cast<vfile*>(g_write_fp_array->items[i]);
                ZQLOCK(w);
                flush_one(w);
            }
        }
        return 0;
    }
    ZQLOCK(f);
    return flush_one(f);
}

int32_t zqfile_fseek(vfile* f, int64_t offset, int whence)
{
    ZQLOCK(f);
    if (whence < 0 || whence > 2) {
        errno = EINVAL;
        return -1;
    }
    if (whence == 1 && __builtin_sub_overflow(offset, static_cast<int64_t>(unread_bytes(f)), &offset)) {
        errno = EOVERFLOW;
        return -1;
    }
    const bool ok = write_pending(f);
    clear_write(f);
    if (!ok)
        return -1;
    if (drv_seek(f, offset, whence) < 0)
        return -1;
    clear_read(f);
    f->flags &= ~VFILE_F_EOF;
    return 0;
}

int64_t zqfile_ftell(vfile* f)
{
    ZQLOCK(f);
    const bool pending = has_pending(f);
    const int64_t pos = (f->flags & VFILE_F_APPEND) && pending ? drv_seek(f, 0, 2) : drv_seek(f, 0, 1);
    if (pos < 0)
        return pos;
    if (f->rpos != nullptr)
        return pos - static_cast<int64_t>(unread_bytes(f));
    if (pending)
        return pos + (f->wpos - f->wbase);
    return pos;
}

int32_t zqfile_feof(vfile* f)
{
    ZQLOCK(f);
    return (f->flags & VFILE_F_EOF) ? 1 : 0;
}

int32_t zqfile_ferror(vfile* f)
{
    ZQLOCK(f);
    return (f->flags & VFILE_F_ERR) ? 1 : 0;
}

int32_t zqfile_set_crypt(vfile* f, int32_t alg, const char* key)
{
    ZQLOCK(f);
    (void)alg;
    (void)key;
    return -1;
}

// ---------------------------------------------------------------------------------------------
// Layer start and shutdown.

int32_t zqfile_init()
{
    {
        std::lock_guard<std::mutex> lk(vfile_arrays_mutex());
        if (g_write_fp_array != nullptr)
            return 0;
        g_write_fp_array = ptr_array_new(8);
        hard_assert(g_write_fp_array!=NULL);
        g_vfs_mount_array = ptr_array_new(8);
        hard_assert(g_vfs_mount_array!=NULL);
    }
    vfile_drv_file_register();
    vfile_drv_tmp_register();
    vfile_drv_str_register();
    vfile_drv_cmd_register();
    vfile_drv_fd_register();
    static const char* const modes[3] = {"r", "w", "w"};
    for (int32_t i = PL_STD_IN; i <= PL_STD_ERR; ++i) {
        os_file* h = pl_std_files_get(i);
        if (h == nullptr)
            continue;
        vfile* f = zqfile_open_handle(reinterpret_cast<uintptr_t>(h), VFILE_DRV_FILE, 0, modes[i]);
        vfile* old = g_std_vfiles[i].exchange(f);
        if (old != nullptr)
            zqfile_close(old);
    }
    return 0;
}

int32_t zqfile_exit()
{
    zqfile_fflush(nullptr);
    for (auto& slot : g_std_vfiles) {
        vfile* f = slot.exchange(nullptr);
        if (f != nullptr)
            zqfile_close(f);
    }
    std::lock_guard<std::mutex> lk(vfile_arrays_mutex());
    ptr_array_free(g_write_fp_array);
    g_write_fp_array = nullptr;
    ptr_array_free(g_vfs_mount_array);
    g_vfs_mount_array = nullptr;
    return 0;
}

vfile* zqfile_std_get(int32_t idx)
{
    if (idx < PL_STD_IN || idx > PL_STD_ERR)
        return nullptr;
    return g_std_vfiles[idx].load();
}

uintptr_t zqfile_vfs_open(const char* name, uint32_t open_flags, const vfile_drv** out_drv,
                          uintptr_t* out_mount)
{
    (void)open_flags;
    if (out_drv != nullptr)
        *out_drv = nullptr;
    if (out_mount != nullptr)
        *out_mount = 0;
    if (name == nullptr || !is_vol_path(name))
        return static_cast<uintptr_t>(-1);
    const int idx = name[0] - '0';
    int count = 0;
    {
        std::lock_guard<std::mutex> lk(vfile_arrays_mutex());
        if (g_vfs_mount_array != nullptr)
            count = static_cast<int>(g_vfs_mount_array->count);
    }
    if (idx >= count) {
        log_err("vol_idx=%d > max_vol_count=%d", idx, count);
        return 0;
    }
    // A mounted volume would be opened through its mount driver; none is ever mounted here.
    return 0;
}
