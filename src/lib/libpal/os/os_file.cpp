// File layer core: opening (name preparation, driver choice, sparse set-up), forwarding to the
// driver table, sparse writing, control codes, time-out clamp, error classes and whole-file
// helpers.
#define LOG_TAG "pal"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <strings.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "libpal/basic/pal_err.h"
#include "libpal/basic/pal_mem.h"
#include "libpal/env/pal_env.h"
#include "libpal/os/pal_file.h"
#include "libpal/os/pal_proc.h"
#include "libpal/string/pal_conv.h"
#include "libpal/string/pal_path.h"
#include "libpal/string/pal_str.h"
#include "libpal/string/str_buf.h"
#include "liblog/log2.h"

namespace {

// Binds a name to a driver table in os_file_open, after which the other handle calls go through
// that table with the handle its init returned. An open that qualifies for sparse mode keeps a
// high-water size in the record: os_file_pwrit raises it past skipped zero runs, os_file_ftruncate
// resets it, and os_file_close extends the file to it, so trailing holes count only once the file
// is closed here. Control requests, including the writing of zeros, share the single ioctl slot.
// Failure paths save errno around clean-up so the caller sees the first error.
constexpr uint64_t k_name_max = 4096;
// Zero detection works in pieces of 65536 bytes counted from the start of the buffer. A piece with
// a single non-zero byte is written whole, so shorter zero stretches inside it never become holes.
constexpr uint64_t k_sparse_piece = 0x10000;

// The order of the tests matters: with both OS_FILE_RDONLY and OS_FILE_RDWR set the answer is
// read-only, and the open then skips the sparse set-up.
uint32_t access_of(uint32_t flags) {
    if (flags & OS_FILE_RDONLY) return OS_FILE_RDONLY;
    if (flags & OS_FILE_WRONLY) return OS_FILE_WRONLY;
    if (flags & OS_FILE_RDWR) return OS_FILE_RDWR;
    return OS_FILE_RDONLY;
}

// Compares the block with itself shifted by one byte: if the first byte is 0 and each byte equals
// the next, all are 0. The test for n == 0 keeps n - 1 from wrapping and p[0] from being read.
bool all_zero(const uint8_t* p, uint64_t n) {
    if (n == 0) return true;
    return p[0] == 0 && std::memcmp(p, p + 1, n - 1) == 0;
}

// Releases only the record and its path. The driver's handle must already be closed, or never have
// been opened.
void file_free(os_file* ctx) {
    os_free(ctx->path);
    os_free(ctx);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Names and drivers.

char* os_file_name_prepare(const char* name, uint32_t flags, char* out, uint64_t size) {
    if (out == nullptr || size == 0) return out;
    out[0] = '\0';
    if (name == nullptr || std::strlen(name) >= k_name_max) return out;
    char work[k_name_max];
    // The clean-up edits its argument in place, so it gets a copy. The length test above leaves
    // room for the NUL.
    std::memcpy(work, name, std::strlen(name) + 1);
    if ((flags & OS_FILE_KEEP_NAME) == 0) path_normalize(work);
    char local[k_name_max];
    os_path_2_local(work, local, sizeof(local));
    size_t n = std::strlen(local);
    // All or nothing: a result that does not fit leaves the empty string set at the top.
    if (n < size) std::memcpy(out, local, n + 1);
    return out;
}

int32_t os_file_open_prepare(char* path, uint64_t size, uint32_t flags) {
    // strnlen returns size when the buffer holds no NUL, so an unterminated buffer is refused
    // before strlen could run past it.
    if (path == nullptr || size == 0 || strnlen(path, size) >= size) return -1;
    char work[k_name_max];
    // The result goes to a separate buffer first, so path is still untouched if a check below
    // fails.
    os_file_name_prepare(path, flags, work, sizeof(work));
    // An empty result for a non-empty name means the preparation refused it; a path that was empty
    // from the start is accepted.
    if (work[0] == '\0' && path[0] != '\0') return -1;
    if (std::strlen(work) >= size) return -1;
    std::memcpy(path, work, std::strlen(work) + 1);
    return 0;
}

// The prefix is matched without regard to case, the device name exactly: "/DEV/null" gets the null
// driver, while "/dev/NULL" and real nodes such as "/dev/sda" fall through to the local driver.
const os_file_ops* os_file_ops_find(const char* name) {
    static const os_file_ops* const k_dev_ops[] = {
        &os_local_file_ops, &os_stdin_file_ops, &os_stdout_file_ops, &os_stderr_file_ops,
        &os_null_file_ops,  &os_zero_file_ops,  &os_random_file_ops,
    };
    if (name != nullptr && (strncasecmp(name, "/dev/", 5) == 0 || strncasecmp(name, "\\dev\\", 5) == 0)) {
        const char* rest = name + 5;
        for (const os_file_ops* ops : k_dev_ops)
            if (std::strcmp(rest, ops->name) == 0) return ops;
    }
    return &os_local_file_ops;
}

// ---------------------------------------------------------------------------------------------
// Open and close.

os_file* os_file_open(const char* name, uint32_t flags) {
    chk_assert(name, nullptr);
    auto* ctx = static_cast<os_file*>(os_malloc0(sizeof(os_file)));
    if (ctx == nullptr) {
        errno = ENOMEM;
        return nullptr;
    }
    ctx->flags = flags;
    const char* plain = name;
    if (flags & OS_FILE_ZZ_LIST) {
        const char* parts[3] = {};
        uint64_t list_size = 0;
        // One part is treated as an ordinary path below. Two or three parts select the attribute
        // driver, with a missing third part passed as an empty attribute name.
        int n = str_split_zz(name, 0, parts, 3, &list_size);
        if (n <= 0) {
            file_free(ctx);
            os_set_errno_verr(-2);
            return nullptr;
        }
        if (n == 1) {
            plain = parts[0];
        } else {
            if (std::strcmp(parts[1], "X") != 0) {
                file_free(ctx);
                os_set_errno_verr(-37);
                return nullptr;
            }
            ctx->ops = &os_xattr_file_ops;
            ctx->handle = ctx->ops->init_ext(parts[0], parts[1], n == 3 ? parts[2] : "", flags);
            if (ctx->handle == 0) {
                // Freeing may change errno, so the driver's reason is kept across it.
                int eno = errno;
                file_free(ctx);
                errno = eno;
                return nullptr;
            }
            // The list has NULs inside, so it is copied by its byte length; a string copy would
            // stop after the first part.
            ctx->path = static_cast<char*>(os_memdup(name, list_size));
            if (ctx->path == nullptr) {
                ctx->ops->exit(ctx->handle);
                file_free(ctx);
                errno = ENOMEM;
                return nullptr;
            }
            ctx->path_len = list_size;
            // Skips the open by name below, since the handle already exists.
            plain = nullptr;
        }
    }
    if (plain != nullptr) {
        // Tested here because the preparation would only return an empty name, which could not be
        // told apart from a name that really is empty.
        if (std::strlen(plain) >= k_name_max) {
            file_free(ctx);
            errno = ENAMETOOLONG;
            return nullptr;
        }
        char prepared[k_name_max];
        os_file_name_prepare(plain, flags, prepared, sizeof(prepared));
        ctx->ops = os_file_ops_find(prepared);
        ctx->handle = ctx->ops->init(prepared, flags);
        if (ctx->handle == 0) {
            int eno = errno;
            file_free(ctx);
            errno = eno;
            return nullptr;
        }
        ctx->path = os_strdup(prepared);
        if (ctx->path == nullptr) {
            // The driver has already opened its handle, and file_free does not close it.
            ctx->ops->exit(ctx->handle);
            file_free(ctx);
            errno = ENOMEM;
            return nullptr;
        }
        ctx->path_len = std::strlen(prepared) + 1;
    }

    // Holes only where nothing old can show through: a regular file that this open created or
    // emptied. A device or a file whose contents stay gets its zero runs written.
    uint32_t acc = access_of(flags);
    // The IS_SPARSE query asks the driver whether holes are possible on this handle; a driver that
    // says no leaves the file in plain mode and the open still succeeds.
    if ((flags & OS_FILE_SPARSE) && (acc == OS_FILE_WRONLY || acc == OS_FILE_RDWR) && ctx->ops->ioctl &&
        ctx->ops->ioctl(ctx->handle, OS_FILE_IS_SPARSE, nullptr, 0)) {
        os_file_stat st {};
        bool regular = ctx->ops->ioctl(ctx->handle, OS_FILE_GET_STAT, &st, sizeof(st)) && S_ISREG(st.mode);
        int64_t size = ctx->ops->size ? ctx->ops->size(ctx->handle) : -1;
        if (size < 0) {
            int eno = errno;
            // sparse is still 0 at this point, so this close goes straight to the driver's exit
            // and does not touch the file's length.
            os_file_close(ctx);
            errno = eno;
            return nullptr;
        }
        if (regular && ((flags & OS_FILE_TRUNC) || size == 0)) {
            ctx->size = size;
            ctx->sparse = 1;
            ctx->zeros_explicit = 0;
        }
    }
    return ctx;
}

// The length is settled before exit because it needs the open handle. A failed extension makes the
// result false, but the handle is still closed and the record freed.
bool os_file_close(os_file* ctx) {
    chk_assert(ctx, false);
    chk_assert(ctx->ops->exit, false);
    bool len_ok = true;
    if (ctx->sparse) {
        // Trailing holes get their length; a file that is already longer is never cut.
        int64_t cur = ctx->ops->size ? ctx->ops->size(ctx->handle) : -1;
        // For example, 65536 data bytes followed by 65536 zeros written at offset 0 leave a file
        // of 65536 bytes and a recorded size of 131072; this call supplies the missing half.
        if (cur >= 0 && cur < ctx->size && ctx->ops->truncate) len_ok = ctx->ops->truncate(ctx->handle, ctx->size);
        if (!len_ok) LOG2(LOG2_ERR | LOG2_ERRNO, LOG_TAG, "truncate [%s] size=%lld error: ", ctx->path, (long long)ctx->size);
        if (ctx->ops->sync) ctx->ops->sync(ctx->handle);
    }
    bool ok = ctx->ops->exit(ctx->handle);
    if (!ok) LOG2(LOG2_ERR | LOG2_ERRNO, LOG_TAG, "close [%s] error: ", ctx->path);
    file_free(ctx);
    return ok && len_ok;
}

// ---------------------------------------------------------------------------------------------
// Forwarding.

#define FILE_FWD(slot, fail, ...)               \
    do {                                        \
        chk_assert(ctx, fail);                  \
        chk_assert(ctx->ops->slot, fail);       \
        return ctx->ops->slot(__VA_ARGS__);     \
    } while (0)

// The macro contains the return statement and expands its arguments inside it, so ctx->handle is
// read only after ctx and the slot have been checked.
int64_t os_file_read(os_file* ctx, void* buf, uint64_t len) { FILE_FWD(read, -1, ctx->handle, buf, len); }
int64_t os_file_write(os_file* ctx, const void* buf, uint64_t len) { FILE_FWD(writ, -1, ctx->handle, buf, len); }
int64_t os_file_pread(os_file* ctx, void* buf, uint64_t len, int64_t offset) {
    FILE_FWD(pread, -1, ctx->handle, buf, len, offset);
}
// Each round asks for the remainder at the matching offset: with len 100 and a first read of 60,
// the next asks for 40 bytes at offset + 60. An error discards the count even if earlier rounds
// read something.
int64_t os_file_pread_full(os_file* ctx, void* buf, uint64_t len, int64_t offset) {
    uint64_t done = 0;
    while (done < len) {
        const int64_t r = os_file_pread(ctx, static_cast<uint8_t*>(buf) + done, len - done,
                                        offset + static_cast<int64_t>(done));
        if (r < 0) return -1;
        if (r == 0) break;
        done += static_cast<uint64_t>(r);
    }
    return static_cast<int64_t>(done);
}
int64_t os_file_readv(os_file* ctx, const struct iovec* iov, int count) { FILE_FWD(readv, -1, ctx->handle, iov, count); }
int64_t os_file_writv(os_file* ctx, const struct iovec* iov, int count) { FILE_FWD(writv, -1, ctx->handle, iov, count); }
bool os_file_fsync(os_file* ctx) { FILE_FWD(sync, false, ctx->handle); }
int64_t os_file_seek(os_file* ctx, int64_t offset, int whence) { FILE_FWD(seek, -1, ctx->handle, offset, whence); }
int64_t os_file_offset(os_file* ctx) { FILE_FWD(offset, -1, ctx->handle); }
int64_t os_file_size(os_file* ctx) { FILE_FWD(size, -1, ctx->handle); }

#undef FILE_FWD

// A truncation also moves the sparse end, so close does not grow the file back to a length
// it had before.
bool os_file_ftruncate(os_file* ctx, int64_t len) {
    chk_assert(ctx, false);
    chk_assert(ctx->ops->truncate, false);
    // The recorded size follows only a successful truncation, so after a failure it still
    // describes the file.
    if (!ctx->ops->truncate(ctx->handle, len)) return false;
    if (ctx->sparse) ctx->size = len;
    return true;
}

uintptr_t os_file_handle(os_file* ctx) { return ctx != nullptr ? ctx->handle : 0; }

// ---------------------------------------------------------------------------------------------
// Sparse writing.

int64_t os_file_pwrit(os_file* ctx, const void* buf, uint64_t len, int64_t offset) {
    chk_assert(ctx, -1);
    chk_assert(ctx->ops->pwrit, -1);
    if (offset != -1 && (ctx->flags & OS_FILE_APPEND)) {
        // Every write of an append descriptor lands at the end, whatever the offset says.
        errno = EINVAL;
        return -1;
    }
    if (offset == -1 || !ctx->sparse) return ctx->ops->pwrit(ctx->handle, buf, len, offset);
    chk_assert(buf, -1);
    // The sign test comes first so that INT64_MAX - offset cannot overflow; together they keep
    // every position computed below within int64_t.
    if (offset < 0 || len > static_cast<uint64_t>(INT64_MAX - offset)) {
        errno = EINVAL;
        return -1;
    }
    const auto* p = static_cast<const uint8_t*>(buf);
    // Zero runs below this end overwrite what is there; only those past it become holes.
    int64_t written_end = -1;
    int64_t done = 0;
    uint64_t pos = 0;
    // Each round joins neighbouring pieces of the same kind into one run. With 200000 bytes whose
    // first two pieces hold data and whose rest is zero, the driver gets one write of 131072 bytes
    // and the zero run covers the other 68928.
    while (pos < len) {
        uint64_t n = std::min(k_sparse_piece, len - pos);
        bool zero = all_zero(p + pos, n);
        uint64_t end = pos + n;
        while (end < len) {
            uint64_t m = std::min(k_sparse_piece, len - end);
            if (all_zero(p + end, m) != zero) break;
            end += m;
        }
        uint64_t run = end - pos;
        int64_t at = offset + static_cast<int64_t>(pos);
        if (!zero) {
            int64_t r = ctx->ops->pwrit(ctx->handle, p + pos, run, at);
            if (r < 0) return -1;
            done += r;
            // Going on after a short write would leave a gap inside the returned count.
            if (static_cast<uint64_t>(r) < run) break;
        } else {
            int64_t explicit_len = static_cast<int64_t>(run);
            if (!ctx->zeros_explicit) {
                // Looked up once, at the first zero run. Later data in this call needs no new
                // lookup, because runs only move forward and a following zero run starts behind
                // that data.
                if (written_end < 0) {
                    int64_t cur = ctx->ops->size ? ctx->ops->size(ctx->handle) : -1;
                    // The recorded size may exceed the file's own while trailing holes are
                    // pending. If the driver cannot tell the size, INT64_MAX makes every zero run
                    // explicit.
                    written_end = cur < 0 ? INT64_MAX : std::max(cur, ctx->size);
                }
                // With written_end 100000, a run of 131072 at 65536 writes 34464 zeros and leaves
                // 96608 as a hole. A run that starts past the end gives a negative difference,
                // clamped to 0.
                explicit_len = std::clamp<int64_t>(written_end - at, 0, static_cast<int64_t>(run));
            }
            if (explicit_len > 0 && !os_file_write_zeros(ctx, p + pos, at, explicit_len)) return -1;
            done += static_cast<int64_t>(run);
        }
        pos = end;
    }
    ctx->size = std::max(ctx->size, offset + done);
    return done;
}

// ---------------------------------------------------------------------------------------------
// Control codes.

bool os_file_ioctl(os_file* ctx, int32_t code, void* arg, int64_t arg_len) {
    if (ctx == nullptr) return false;
    chk_assert(ctx->ops->ioctl, false);
    bool ok = ctx->ops->ioctl(ctx->handle, code, arg, arg_len);
    // Drivers receive only their handle, so the name is filled in here from the record's path, and
    // only when the caller's buffer holds a whole os_file_info.
    if (ok && code == OS_FILE_GET_INFO && arg != nullptr && arg_len >= static_cast<int64_t>(sizeof(os_file_info))) {
        int eno = errno;
        auto* info = static_cast<os_file_info*>(arg);
        os_dev_get_media_name(ctx->path, info->name, sizeof(info->name));
        errno = eno;
    }
    return ok;
}

// Out-of-range values are adjusted, not refused: 500 or a negative value becomes 1000, and 700000
// becomes 600000.
bool os_file_read_write_timeout(os_file* ctx, int rw, int32_t ms) {
    if (ms <= 999) {
        log_warn("timeout=%ds fix=%ds error: too short\n", ms / 1000, 1);
        ms = 1000;
    } else if (ms > 600000) {
        log_warn("timeout=%ds fix=%ds error: too long\n", ms / 1000, 600);
        ms = 600000;
    }
    return os_file_ioctl(ctx, rw == 0 ? OS_FILE_SET_READ_TIMEOUT : OS_FILE_SET_WRITE_TIMEOUT, &ms, sizeof(ms));
}

bool os_file_read_timeout(os_file* ctx, int32_t ms) { return os_file_read_write_timeout(ctx, 0, ms); }
bool os_file_write_timeout(os_file* ctx, int32_t ms) { return os_file_read_write_timeout(ctx, 1, ms); }

// buf must supply len zero bytes; the request carries the pointer, not a copy.
bool os_file_write_zeros(os_file* ctx, const void* buf, int64_t offset, int64_t len) {
    os_file_zero_req req{buf, offset, len};
    return os_file_ioctl(ctx, OS_FILE_WRITE_ZERO, &req, sizeof(req));
}

bool os_file_is_sparse(os_file* ctx) { return os_file_ioctl(ctx, OS_FILE_IS_SPARSE, nullptr, 0); }

// ---------------------------------------------------------------------------------------------
// Errors.

int32_t os_file_err_class(int32_t kind, int64_t code) {
    // The kind must match the code's origin, as the same number differs: 2 is OS_FILE_ERR_GONE for
    // kind 1, but as an errno value it is ENOENT and classed as OS_FILE_ERR_OTHER.
    if (code == 0) return OS_FILE_ERR_NONE;
    if (kind == 1) {
        if (code == 23 || code == 1117) return OS_FILE_ERR_MEDIA;
        if (code == 2 || code == 55) return OS_FILE_ERR_GONE;
        return OS_FILE_ERR_OTHER;
    }
    if (code == EIO) return OS_FILE_ERR_MEDIA;
    if (code == ENXIO) return OS_FILE_ERR_GONE;
    return OS_FILE_ERR_OTHER;
}

int32_t os_file_last_vperror(void* user, errp* e) {
    int eno = errno;
    int32_t code = os_verr_get(eno);
    // Restored twice: here so the message text is built from the original error, and at the end so
    // the caller still finds it.
    errno = eno;
    ERRP_SET(e, code, "%s", os_last_error_str());
    errno = eno;
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Flag words.

uint32_t os_sflag2pf(char* text) {
    uint32_t flags = 0;
    if (text == nullptr) return 0;
    char* save = nullptr;
    // The last access word wins: each clears the other access bits first, since a leftover
    // OS_FILE_RDONLY would otherwise take precedence at open. "readonly,rw,direct" gives 0x44.
    // Unknown words are logged and skipped.
    for (char* w = strtok_r(text, ",.-", &save); w != nullptr; w = strtok_r(nullptr, ",.-", &save)) {
        if (strcasecmp(w, "rw") == 0) {
            flags = (flags & ~(OS_FILE_RDONLY | OS_FILE_WRONLY | OS_FILE_RDWR)) | OS_FILE_RDWR;
        } else if (strcasecmp(w, "readonly") == 0) {
            flags = (flags & ~(OS_FILE_RDONLY | OS_FILE_WRONLY | OS_FILE_RDWR)) | OS_FILE_RDONLY;
        } else if (strcasecmp(w, "direct") == 0) {
            flags |= OS_FILE_DIRECT;
        } else if (strcasecmp(w, "sync") == 0) {
            flags |= OS_FILE_SYNC;
        } else if (strcasecmp(w, "vss") == 0) {
            flags |= OS_FILE_VSS;
        } else {
            log_warn("flags=[%s] not support\n", w);
        }
    }
    return flags;
}

// Execute access counts as read. For example, access 0xC0000000 with disposition 2 gives
// OS_FILE_RDWR, OS_FILE_CREATE and OS_FILE_TRUNC, or 0x2c. Without any of the three access bits
// none is set, which the open treats as read-only.
uint32_t os_file_flags_w(uint32_t access, uint32_t disposition) {
    constexpr uint32_t k_read = 0x80000000u, k_write = 0x40000000u, k_exec = 0x20000000u;
    bool rd = (access & (k_read | k_exec)) != 0;
    bool wr = (access & k_write) != 0;
    uint32_t flags = 0;
    if (rd && wr)
        flags = OS_FILE_RDWR;
    else if (rd)
        flags = OS_FILE_RDONLY;
    else if (wr)
        flags = OS_FILE_WRONLY;
    switch (disposition) {
    case 1:
    case 4:
        flags |= OS_FILE_CREATE;
        break;
    case 2:
        flags |= OS_FILE_CREATE | OS_FILE_TRUNC;
        break;
    case 5:
        flags |= OS_FILE_TRUNC;
        break;
    default:
        break;
    }
    return flags;
}

// ---------------------------------------------------------------------------------------------
// Whole files.

int32_t os_file_exist(const char* path) {
    // stat follows symbolic links, so a link to a directory gives 0 and a dangling link -1.
    struct stat st {};
    if (path == nullptr || ::stat(path, &st) != 0) return -1;
    return S_ISDIR(st.st_mode) ? 0 : 1;
}

char* os_file_load(const char* path, int64_t* len) {
    if (len != nullptr) *len = 0;
    os_file* f = os_file_open(path, OS_FILE_RDONLY);
    if (f == nullptr) return nullptr;
    str_buf* b = str_buf_new();
    char piece[4096];
    bool ok = b != nullptr;
    // Reads until the driver reports the end and never asks for the size, so files that report a
    // length of 0 but have contents load too.
    while (ok) {
        int64_t r = os_file_read(f, piece, sizeof(piece));
        if (r < 0) {
            ok = false;
            break;
        }
        if (r == 0) break;
        ok = str_buf_add(b, piece, static_cast<uint64_t>(r)) == 0;
    }
    int eno = errno;
    os_file_close(f);
    if (!ok) {
        if (b != nullptr) str_buf_free(b);
        errno = b == nullptr ? ENOMEM : eno;
        return nullptr;
    }
    uint64_t n = b->len;
    char* data = str_buf_detach(b);
    // An empty file yields a one-byte empty string, so NULL is left to mean failure.
    if (data == nullptr) data = static_cast<char*>(os_malloc0(1));
    if (data == nullptr) {
        errno = ENOMEM;
        return nullptr;
    }
    if (len != nullptr) *len = static_cast<int64_t>(n);
    return data;
}

int32_t os_file_save(const char* path, const char* text) {
    if (path == nullptr || text == nullptr) return -1;
    os_mkdirs_parent(path);
    FILE* fp = std::fopen(path, "we");
    if (fp == nullptr) return -1;
    size_t n = std::strlen(text);
    bool ok = std::fwrite(text, 1, n, fp) == n;
    // Buffered bytes may reach the system only in fclose, so a full disk can first show up here.
    if (std::fclose(fp) != 0) ok = false;
    return ok ? 0 : -1;
}
