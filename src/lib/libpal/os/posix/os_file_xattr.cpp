// Extended-attribute driver: one attribute of a path opened as a file, and the attribute list
// of a path as text. Every call acts on the path itself, never following a final symbolic link.
#define LOG_TAG "pal"

#include <cerrno>
#include <cstring>
#include <linux/limits.h>
#include <sys/xattr.h>

#include "libpal/basic/pal_err.h"
#include "libpal/basic/pal_mem.h"
#include "libpal/os/pal_file.h"
#include "libpal/string/str_buf.h"
#include "liblog/log2.h"

namespace {

// Wraps one extended attribute in a heap handle that the operations table at the end exposes as a
// file. A read-only open loads the whole value, and reads then copy from that memory, moving a
// position kept in the handle. A writable open loads nothing: each non-empty write replaces the
// attribute in the system and then the copy in memory, so reads on such a handle return 0 bytes
// until something is written. Apart from the handle, one function translates set flags and another
// builds a text listing of a path's attributes, sharing the retry limit with the loader.
struct os_xattr_file {
    char* path;
    char* attr;
    char* value;        // loaded at a read-only open, or the last value written; NULL otherwise
    int64_t value_len;
    int64_t pos;        // read position
    uint8_t writable;   // the access mode allows writing
};

// A list or value can change between the size query and the read: a few attempts.
constexpr int k_size_retries = 4;

// Also used on a half-built handle: the handle is allocated zeroed, so members not yet set are
// NULL when they are freed here.
void xattr_free(os_xattr_file* h) {
    os_free(h->path);
    os_free(h->attr);
    os_free(h->value);
    os_free(h);
}

// Fills value and value_len, or returns false with errno set and both untouched. A missing
// attribute fails at the size query; a value that keeps growing uses up the attempts and leaves
// ERANGE.
bool load_value(os_xattr_file* h) {
    for (int i = 0; i < k_size_retries; ++i) {
        ssize_t n = ::lgetxattr(h->path, h->attr, nullptr, 0);
        if (n < 0) return false;
        char* v = static_cast<char*>(os_malloc(static_cast<uint64_t>(n) + 1));
        if (v == nullptr) {
            errno = ENOMEM;
            return false;
        }
        // An empty value must skip the second call: with size 0 the system reports the current
        // length instead of copying, and a value that had grown meanwhile would give a length
        // beyond the one-byte buffer.
        ssize_t got = n == 0 ? 0 : ::lgetxattr(h->path, h->attr, v, static_cast<size_t>(n));
        if (got < 0) {
            os_free(v);
            // ERANGE means the value grew after the size query, so the next round asks for the
            // size again. A value that shrank needs no retry, as the shorter count in got is used.
            if (errno == ERANGE) continue;
            return false;
        }
        // The extra byte allocated above holds this terminator; value_len does not count it.
        v[got] = '\0';
        h->value = v;
        h->value_len = got;
        return true;
    }
    return false;
}

// Reduces the flags to one access mode. Read-only wins over write-only, which wins over
// read-write, and flags with none of the three count as read-only.
uint32_t access_of(uint32_t flags) {
    if (flags & OS_FILE_RDONLY) return OS_FILE_RDONLY;
    if (flags & OS_FILE_WRONLY) return OS_FILE_WRONLY;
    if (flags & OS_FILE_RDWR) return OS_FILE_RDWR;
    return OS_FILE_RDONLY;
}

os_xattr_file* xh(uintptr_t file) { return reinterpret_cast<os_xattr_file*>(file); }

// ---- slots ----

uintptr_t os_xattr_file_init(const char* path, const char* kind, const char* attr, uint32_t flags) {
    chk_assert(path && attr, 0);
    auto* h = static_cast<os_xattr_file*>(os_malloc0(sizeof(os_xattr_file)));
    if (h == nullptr) {
        errno = ENOMEM;
        return 0;
    }
    h->path = os_strdup(path);
    h->attr = os_strdup(attr);
    if (h->path == nullptr || h->attr == nullptr) {
        xattr_free(h);
        errno = ENOMEM;
        return 0;
    }
    uint32_t acc = access_of(flags);
    h->writable = acc != OS_FILE_RDONLY;
    // A read-only open therefore fails when the attribute does not exist, while a writable open
    // succeeds and touches the attribute only at the first write.
    if (acc == OS_FILE_RDONLY && !load_value(h)) {
        // Freeing may change errno, so the cause of the failed load is put back for the caller.
        int eno = errno;
        xattr_free(h);
        errno = eno;
        return 0;
    }
    return reinterpret_cast<uintptr_t>(h);
}

bool os_xattr_file_exit(uintptr_t file) {
    chk_assert(file, false);
    xattr_free(xh(file));
    return true;
}

int64_t os_xattr_file_read(uintptr_t file, void* buf, uint64_t len) {
    chk_assert(file && buf, -1);
    os_xattr_file* h = xh(file);
    // Covers a handle with no value yet, a negative position set by a positioned call, and a
    // position at or past the end. All of them read as end of file, not as an error.
    if (h->value == nullptr || h->pos < 0 || h->pos >= h->value_len) return 0;
    uint64_t left = static_cast<uint64_t>(h->value_len - h->pos);
    // With a 10-byte value and position 8, a request for 4 bytes copies 2 and moves the position
    // to 10; the next read returns 0.
    uint64_t n = len < left ? len : left;
    std::memcpy(buf, h->value + h->pos, n);
    h->pos += static_cast<int64_t>(n);
    return static_cast<int64_t>(n);
}

int64_t os_xattr_file_pread(uintptr_t file, void* buf, uint64_t len, int64_t offset) {
    chk_assert(file && buf, -1);
    // An offset of -1 means the current position. Any other offset replaces it for good, so later
    // plain reads go on from there.
    if (offset != -1) xh(file)->pos = offset;
    return os_xattr_file_read(file, buf, len);
}

int64_t os_xattr_file_writ(uintptr_t h, const void* buf, uint64_t len) {
    chk_assert(h && buf, -1);
    os_xattr_file* x = xh(h);
    if (!x->writable) {
        errno = EBADF;
        return -1;
    }
    // An empty write succeeds without reaching the system, so the existing attribute keeps its
    // value.
    if (len == 0) return 0;
    // Flags 0 create the attribute or replace it. The position is not moved by a write: after
    // writing 5 bytes at position 0, a read returns those same 5 bytes.
    if (::lsetxattr(x->path, x->attr, buf, len, 0) != 0) return -1;
    // Keep the value just set, so that size and reads of this handle describe it.
    char* v = static_cast<char*>(os_malloc(len + 1));
    if (v != nullptr) {
        std::memcpy(v, buf, len);
        v[len] = '\0';
        os_free(x->value);
        x->value = v;
        x->value_len = static_cast<int64_t>(len);
    }
    return static_cast<int64_t>(len);
}

// The offset sets the read position only; the value is always replaced whole.
int64_t os_xattr_file_pwrit(uintptr_t h, const void* buf, uint64_t len, int64_t offset) {
    chk_assert(h && buf, -1);
    if (offset != -1) xh(h)->pos = offset;
    return os_xattr_file_writ(h, buf, len);
}

// These three slots refuse every request without looking at the handle. The read position is
// changed by reading or by the offset of a positioned call.
bool os_xattr_file_sync(uintptr_t file) { return false; }
bool os_xattr_file_truncate(uintptr_t file, int64_t len) { return false; }
int64_t os_xattr_file_seek(uintptr_t file, int64_t offset, int whence) { return -1; }

int64_t os_xattr_file_offset(uintptr_t file) {
    chk_assert(file, -1);
    return xh(file)->pos;
}

int64_t os_xattr_file_size(uintptr_t file) {
    chk_assert(file, -1);
    return xh(file)->value_len;
}

bool os_xattr_file_ioctl(uintptr_t file, int32_t code, void* arg, int64_t arg_len) {
    // Taken before anything else can change it, because the error-class request below classifies
    // the errno left by the caller's previous operation.
    int eno = errno;
    os_xattr_file* h = xh(file);
    chk_assert(h, false);
    switch (code) {
    case OS_FILE_GET_INFO: {
        chk_assert(arg && arg_len >= (int64_t)sizeof(os_file_info), false);
        auto* info = static_cast<os_file_info*>(arg);
        info->type = OS_FILE_TYPE_FILE;
        info->size = h->value_len;
        info->offset = h->pos;
        info->sector_size = 512;
        return true;
    }
    case OS_FILE_GET_ERR_CLASS:
        chk_assert(arg && arg_len >= (int64_t)sizeof(int64_t), false);
        *static_cast<int64_t*>(arg) = os_file_err_class(0, eno);
        return true;
    default:
        return false;
    }
}

}  // namespace

const os_file_ops os_xattr_file_ops = {
    .name = "xattr",
    .init_ext = os_xattr_file_init,
    .exit = os_xattr_file_exit,
    .read = os_xattr_file_read,
    .writ = os_xattr_file_writ,
    .pread = os_xattr_file_pread,
    .pwrit = os_xattr_file_pwrit,
    .sync = os_xattr_file_sync,
    .truncate = os_xattr_file_truncate,
    .seek = os_xattr_file_seek,
    .offset = os_xattr_file_offset,
    .size = os_xattr_file_size,
    .ioctl = os_xattr_file_ioctl,
};

int pl_setxattr_flag_2_os(int flag) {
    switch (flag) {
    // On Linux, 0 means create or replace, XATTR_CREATE fails if the attribute exists, and
    // XATTR_REPLACE fails if it does not.
    case 0:
        return 0;
    case 1:
        return XATTR_CREATE;
    case 2:
        return XATTR_REPLACE;
    default:
        log_err("flag=%d error: unspport\n", flag);
        return 0;
    }
}

// Returns one line per attribute: name, a fixed "X" and the value's length in bytes, separated by
// tabs. NULL stands both for a failure and for a path with no attributes. The caller owns the
// text.
char* os_get_file_xattr_info(const char* path) {
    if (path == nullptr) return nullptr;
    char* names = nullptr;
    ssize_t len = -1;
    for (int i = 0; i < k_size_retries; ++i) {
        ssize_t n = ::llistxattr(path, nullptr, 0);
        // Stopping at 0 also keeps the next call from being made with size 0, which would be
        // another size query rather than a read.
        if (n <= 0) return nullptr;
        names = static_cast<char*>(os_malloc(static_cast<uint64_t>(n)));
        if (names == nullptr) return nullptr;
        len = ::llistxattr(path, names, static_cast<size_t>(n));
        if (len >= 0) break;
        os_free(names);
        names = nullptr;
        if (errno != ERANGE) return nullptr;
    }
    // Reached with no list when every attempt met a list that had grown, and with an empty one
    // when the attributes disappeared between the two calls.
    if (names == nullptr || len <= 0) {
        os_free(names);
        return nullptr;
    }
    str_buf* out = str_buf_new();
    if (out == nullptr) {
        os_free(names);
        return nullptr;
    }
    for (ssize_t at = 0; at < len;) {
        const char* name = names + at;
        // The list is a run of zero-terminated names. "user.a" and "user.bc" take 7 + 8 = 15
        // bytes: the first step moves at from 0 to 7, the second to 15, which ends the loop. The
        // bound keeps the scan inside the list.
        size_t nl = strnlen(name, static_cast<size_t>(len - at));
        at += static_cast<ssize_t>(nl) + 1;
        if (nl == 0 || nl > XATTR_NAME_MAX) continue;
        char one[XATTR_NAME_MAX + 1];
        std::memcpy(one, name, nl);
        one[nl] = '\0';
        // Only the length is asked for. An attribute removed since the listing, or one that cannot
        // be read, is logged and left out while the rest are still reported.
        ssize_t vs = ::lgetxattr(path, one, nullptr, 0);
        if (vs < 0) {
            LOG2(LOG2_ERR | LOG2_ERRNO, LOG_TAG, "getxattr");
            continue;
        }
        str_buf_printf(out, "%s\t%s\t%lld\n", one, "X", static_cast<long long>(vs));
    }
    os_free(names);
    return str_buf_detach(out);
}
