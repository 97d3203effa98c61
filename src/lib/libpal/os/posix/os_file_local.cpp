// Local file driver: files, directories and device nodes over system descriptors.
// The handle is the descriptor plus 1, so 0 never names an open file.
#define LOG_TAG "pal"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include "libpal/basic/pal_err.h"
#include "libpal/basic/pal_mem.h"
#include "libpal/env/pal_env.h"
#include "libpal/os/pal_file.h"
#include "liblog/log2.h"

namespace {

// Size of one probe read and the step to which probe_size rounds its offsets.
constexpr int64_t k_probe_block = 4096;
// Size probes never read past this offset (1 EiB): no signed overflow while doubling.
constexpr int64_t k_probe_max = int64_t(1) << 60;

// Undoes the plus 1 of the handle: handle 1 is descriptor 0. Handle 0 would give -1, so the slots
// check for it first.
int fd_of(uintptr_t file) { return static_cast<int>(file - 1); }

// Standard descriptors (bits 0-2) that were closed when the process started; they hold
// placeholders, and their names open as a descriptor that was never there.
std::atomic<uint32_t> g_closed_std{0};
// Set by a stop request: an interrupted call is no longer repeated, so a device that keeps
// failing with EINTR cannot hold the job past the stop.
std::atomic<int32_t> g_io_stop{0};

// True while an interrupted system call is to be made again.
bool again(long r) { return r < 0 && errno == EINTR && g_io_stop.load() == 0; }

// The standard descriptor a name leads to (/dev/stdin, /dev/fd/1, /proc/self/fd/2), or -1.
int std_fd_of_name(const char* path) {
    // Names are compared as text; no links are followed, so another path leading to the same
    // stream gives -1.
    static const char* const k_names[] = {"/dev/stdin", "/dev/stdout", "/dev/stderr"};
    for (int i = 0; i < 3; ++i)
        if (std::strcmp(path, k_names[i]) == 0) return i;
    for (const char* pre : {"/dev/fd/", "/proc/self/fd/"}) {
        const size_t n = std::strlen(pre);
        // The test for the end of the string keeps "/dev/fd/10" from being taken for descriptor 1.
        if (std::strncmp(path, pre, n) == 0 && path[n] >= '0' && path[n] <= '2' && path[n + 1] == '\0')
            return path[n] - '0';
    }
    return -1;
}

// Repeats an interrupted open until it succeeds, fails otherwise or a stop is requested; errno is
// then that of the last try.
int open_fd(const char* path, int oflag, mode_t mode) {
    int fd;
    do {
        fd = ::open(path, oflag, mode);
    } while (again(fd));
    return fd;
}

// Descriptors are used in blocking mode whatever the open needed.
void set_blocking(int fd) {
    int fl = fcntl(fd, F_GETFL);
    // The other status flags, such as O_APPEND, are written back unchanged.
    if (fl >= 0 && (fl & O_NONBLOCK) != 0) fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
}

// Translates the OS_FILE flags for open. If several access flags are set, read-only wins over
// write-only and that over read-write; with none the file is opened for reading.
int oflag_of(uint32_t flags) {
    int oflag = O_RDONLY;
    if (flags & OS_FILE_RDONLY)
        oflag = O_RDONLY;
    else if (flags & OS_FILE_WRONLY)
        oflag = O_WRONLY;
    else if (flags & OS_FILE_RDWR)
        oflag = O_RDWR;
    if (flags & OS_FILE_CREATE) oflag |= O_CREAT;
    if (flags & OS_FILE_APPEND) oflag |= O_APPEND;
    if (flags & OS_FILE_TRUNC) oflag |= O_TRUNC;
    if (flags & OS_FILE_SYNC) oflag |= O_SYNC;
    // With O_NOFOLLOW the open fails when the last part of the path is a symbolic link.
    if (flags & OS_FILE_PRIVATE) oflag |= O_NOFOLLOW;
    // O_CLOEXEC keeps the descriptor from passing to programs started by exec.
    return oflag | O_CLOEXEC;
}

// Makes a single pread, repeated only after an interruption. The result may be a short count, so
// callers compare it with the length they asked for.
int64_t pread_full_try(int fd, void* buf, int64_t len, int64_t off) {
    ssize_t r;
    do {
        r = ::pread(fd, buf, static_cast<size_t>(len), off);
    } while (again(r));
    return r;
}

// Regular files and block devices can be read at an offset without using up data that another
// reader is waiting for.
bool is_probe_type(mode_t m) { return S_ISREG(m) || S_ISBLK(m); }

// Byte-range lock on the open file description: it conflicts with every other open of the
// file, this process's included, and is not dropped when another descriptor of the file is
// closed.
bool file_lock(int fd, int32_t mode, int64_t start, int64_t len) {
    // Zeroed as a whole because the open-file-description lock commands require l_pid to be 0.
    struct flock fl {};
    int kind = mode & 0xf;
    // Any kind other than unlock and shared asks for an exclusive lock.
    fl.l_type = kind == OS_FILE_LK_UNLOCK ? F_UNLCK : (kind == OS_FILE_LK_SHARED ? F_RDLCK : F_WRLCK);
    fl.l_whence = SEEK_SET;
    fl.l_start = start;
    // A length of 0 locks from start to the end of the file, however far it grows.
    fl.l_len = len;
    // Unlocking has nothing to wait for, so it uses the non-waiting command whatever the mode
    // says.
    int cmd = (kind == OS_FILE_LK_UNLOCK || (mode & OS_FILE_LK_NOWAIT)) ? F_OFD_SETLK : F_OFD_SETLKW;
    int r;
    do {
        r = fcntl(fd, cmd, &fl);
    } while (again(r));
    return r == 0;
}

// Reads 4096 bytes at off; true when all came.
bool probe_full(int fd, int64_t off, char* buf) { return pread_full_try(fd, buf, k_probe_block, off) == k_probe_block; }

// Size of a device that reports none, measured by reading: doubling, then halving.
int64_t probe_size(int fd) {
    // With 20480 readable bytes the reads at 4096, 8192 and 16384 succeed and the one at 32768
    // fails. Halving then tries 24576 (fails), 16384 (succeeds) and 20480 (fails), which leaves
    // low at 20480, the result. A last partial block is not counted.
    char* buf = static_cast<char*>(os_malloc(k_probe_block));
    if (buf == nullptr) return 0;
    int64_t low = 0;
    // Stays -1 if no read fails up to k_probe_max; the size is then given as 0.
    int64_t high = -1;
    for (int64_t off = k_probe_block; off <= k_probe_max; off *= 2) {
        if (!probe_full(fd, off, buf)) {
            high = off;
            break;
        }
        low = off;
    }
    int64_t res = 0;
    if (high >= 0) {
        while (low <= high) {
            // Dividing by 8192 before multiplying by 4096 rounds the middle down to a block
            // boundary: 4096 and 8192 give 4096, not 6144.
            int64_t mid = ((low + high) / 8192) * 4096;
            if (probe_full(fd, mid, buf))
                low = mid + k_probe_block;
            else
                high = mid - k_probe_block;
            // Below a sum of 8192 the middle would be offset 0, so the search ends and the read
            // after the loop settles the result.
            if (low + high < 8192) break;
        }
        // The loop can end without having tried low itself, so that block is read once more.
        res = probe_full(fd, low, buf) ? low + k_probe_block : low;
    }
    os_free(buf);
    return res;
}

// Sector size by reading from the start: 512, 1024, 2048, 4096 one after the other until a read
// returns exactly the count asked for; 512 when none does.
int32_t probe_sector(int fd) {
    char* buf = static_cast<char*>(os_malloc(4096));
    if (buf == nullptr) return 512;
    int64_t pos = 0;
    int32_t res = 512;
    for (int32_t n = 512; n <= 4096; n *= 2) {
        int64_t r = pread_full_try(fd, buf, n, pos);
        if (r == n) {
            res = n;
            break;
        }
        // A short read moves the start of the next try. A file of 100 bytes gives 100, then 0 at
        // offset 100 for the larger sizes, and the result stays 512.
        if (r > 0) pos += r;
    }
    os_free(buf);
    return res;
}

// Clears the whole record first, so the type has to be set after that. Everything that is neither
// a directory nor a link gets type 2, devices and FIFOs included.
void fill_stat(const struct stat& st, os_file_stat* out) {
    std::memset(out, 0, sizeof(*out));
    out->type = S_ISDIR(st.st_mode) ? 1 : (S_ISLNK(st.st_mode) ? 0x102 : 2);
    out->mode = st.st_mode;
    out->uid = st.st_uid;
    out->gid = st.st_gid;
    out->size = st.st_size;
    out->atime = {st.st_atim.tv_sec, static_cast<int32_t>(st.st_atim.tv_nsec)};
    out->mtime = {st.st_mtim.tv_sec, static_cast<int32_t>(st.st_mtim.tv_nsec)};
    out->ctime = {st.st_ctim.tv_sec, static_cast<int32_t>(st.st_ctim.tv_nsec)};
    out->nlink = st.st_nlink;
    out->dev = static_cast<int64_t>(st.st_dev);
    out->rdev = static_cast<int64_t>(st.st_rdev);
    out->ino = st.st_ino;
    out->blksize = st.st_blksize;
    out->blocks = st.st_blocks;
}

// ---- slots ----

uintptr_t os_local_file_init(const char* path, uint32_t flags) {
    chk_assert(path, 0);
    const int std_fd = std_fd_of_name(path);
    // The placeholder does occupy the descriptor number, so without this test opening such a name
    // could appear to work.
    if (std_fd >= 0 && (g_closed_std.load() & (1u << std_fd)) != 0) {
        errno = EBADF;
        return 0;
    }
    int oflag = oflag_of(flags);
    // A FIFO is opened blocking (the open waits for its peer); anything else non-blocking, so
    // that a device open does not hang, and is switched to blocking afterwards.
    struct stat st {};
    // A path that does not exist yet also takes the non-blocking way, since stat fails for it.
    if (!(::stat(path, &st) == 0 && S_ISFIFO(st.st_mode))) oflag |= O_NONBLOCK;
    // Applies only to a file the open creates, and the process umask can still remove bits.
    const mode_t mode = (flags & OS_FILE_PRIVATE) != 0 ? 0600 : 0644;
    int fd = open_fd(path, oflag, mode);
    // A missing parent directory is made only when creation was asked for. The open is then tried
    // once more, and its errno tells the caller if the parents could not be made.
    if (fd < 0 && (flags & OS_FILE_CREATE) && errno == ENOENT) {
        os_mkdirs_parent(path);
        fd = open_fd(path, oflag, mode);
    }
    if (fd < 0) return 0;
    set_blocking(fd);
    // Descriptor 0 thus becomes handle 1, and 0 is left to mean failure.
    return static_cast<uintptr_t>(fd) + 1;
}

}  // namespace

// Fills closed standard descriptors with placeholders and returns them as bits: with input and
// output closed the result is 3. It has to run before other files are opened, because open hands
// out the lowest free number and a data file could become standard output.
uint32_t os_std_fds_guard() {
    uint32_t closed = 0;
    for (int fd = 0; fd < 3; ++fd) {
        // Only EBADF proves that the number is free; an open descriptor is left alone.
        if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
        // A path-only descriptor fails every read and write with EBADF.
        const int p = ::open("/dev/null", O_PATH);
        // Without a placeholder the bit stays clear, so the mask names only descriptors that were
        // filled.
        if (p < 0) continue;
        // open usually returns fd itself, the lowest free number, and then there is nothing to
        // move or close.
        if (p != fd) {
            ::dup2(p, fd);
            ::close(p);
        }
        closed |= 1u << fd;
    }
    // Bits add up over calls. A second call finds the placeholders open and returns 0 for them,
    // but the earlier bits remain.
    g_closed_std.fetch_or(closed);
    return closed;
}

// The flag is never cleared again in this process. Reads and writes that are interrupted after it
// is set return -1 with errno EINTR.
void os_io_stop_set() { g_io_stop.store(1); }

// Lets the stream drivers follow the same stop flag in their own retry loops.
int32_t os_io_stop_requested() { return g_io_stop.load(); }

namespace {

// Turns access and disposition into OS_FILE flags and opens through os_local_file_init, so the
// handling of standard names, FIFOs and missing parents is the same. With disposition 1 a path
// that exists is refused with EEXIST.
uintptr_t os_local_file_init_w(const char* path, uint32_t access, uint32_t share, uint32_t disposition) {
    if (disposition == 1 && os_file_exist(path) >= 0) {
        errno = EEXIST;
        return 0;
    }
    return os_local_file_init(path, os_file_flags_w(access, disposition));
}

// Hands the system's own open flags through, adding just O_CLOEXEC. Parents are not created, and a
// descriptor opened with O_NONBLOCK stays non-blocking.
uintptr_t os_local_file_init_raw(const char* path, int oflag, int mode) {
    chk_assert(path, 0);
    int fd = open_fd(path, oflag | O_CLOEXEC, static_cast<mode_t>(mode));
    return fd < 0 ? 0 : static_cast<uintptr_t>(fd) + 1;
}

bool os_local_file_exit(uintptr_t file) {
    chk_assert(file, false);
    // Not repeated after EINTR: Linux has released the descriptor by then, and a second close
    // could hit a file another thread has just opened.
    return ::close(fd_of(file)) == 0;
}

// Makes one read and may return fewer bytes than asked; 0 means the end of the file.
int64_t os_local_file_read(uintptr_t file, void* data, uint64_t len) {
    chk_assert(file && data, -1);
    ssize_t r;
    do {
        r = ::read(fd_of(file), data, len);
    } while (again(r));
    return r;
}

// May write only part of the data; the caller continues from the count returned.
int64_t os_local_file_writ(uintptr_t file, const void* data, uint64_t len) {
    chk_assert(file && data, -1);
    ssize_t r;
    do {
        r = ::write(fd_of(file), data, len);
    } while (again(r));
    return r;
}

int64_t os_local_file_pread(uintptr_t file, void* data, uint64_t len, int64_t offset) {
    chk_assert(file, -1);
    // Offset -1 means the current position, which then moves on. With other offsets the position
    // stays where it is.
    if (offset == -1) return os_local_file_read(file, data, len);
    ssize_t r;
    do {
        r = ::pread(fd_of(file), data, len, offset);
    } while (again(r));
    return r;
}

// Offset -1 writes at the current position. On Linux a file opened with OS_FILE_APPEND gets the
// data at its end whatever offset is given.
int64_t os_local_file_pwrit(uintptr_t file, const void* data, uint64_t len, int64_t offset) {
    chk_assert(file, -1);
    if (offset == -1) return os_local_file_writ(file, data, len);
    ssize_t r;
    do {
        r = ::pwrite(fd_of(file), data, len, offset);
    } while (again(r));
    return r;
}

// An empty list is refused with -1; otherwise the buffers are filled in order, and a short count
// can end in the middle of one.
int64_t os_local_file_readv(uintptr_t file, const struct iovec* list, int size) {
    chk_assert(file && list && size, -1);
    ssize_t r;
    do {
        r = ::readv(fd_of(file), list, size);
    } while (again(r));
    return r;
}

int64_t os_local_file_writv(uintptr_t file, const struct iovec* list, int size) {
    chk_assert(file && list && size, -1);
    ssize_t r;
    do {
        r = ::writev(fd_of(file), list, size);
    } while (again(r));
    return r;
}

// Vector I/O at an offset; the file position does not move.
int64_t os_local_file_preadv(uintptr_t file, const struct iovec* list, int size, int64_t offset) {
    chk_assert(file && list && size, -1);
    ssize_t r;
    do {
        r = ::preadv(fd_of(file), list, size, offset);
    } while (again(r));
    return r;
}

// Unlike os_local_file_pwrit, offset -1 has no special meaning here and goes to the system call as
// it is.
int64_t os_local_file_pwritv(uintptr_t file, const struct iovec* list, int size, int64_t offset) {
    chk_assert(file && list && size, -1);
    ssize_t r;
    do {
        r = ::pwritev(fd_of(file), list, size, offset);
    } while (again(r));
    return r;
}

bool os_local_file_sync(uintptr_t file) {
    chk_assert(file, false);
    return ::fsync(fd_of(file)) == 0;
}

// Growing a file this way adds bytes that read as zero, and the file position does not move.
bool os_local_file_truncate(uintptr_t file, int64_t len) {
    chk_assert(file, false);
    int r;
    do {
        r = ::ftruncate(fd_of(file), len);
    } while (again(r));
    return r == 0;
}

int64_t os_local_file_seek(uintptr_t file, int64_t offset, int whence) {
    chk_assert(file, -1);
    return ::lseek(fd_of(file), offset, whence);
}

int64_t os_local_file_offset(uintptr_t file) {
    chk_assert(file, -1);
    return ::lseek(fd_of(file), 0, SEEK_CUR);
}

// Tries the cheapest source first: the status of a regular file, then a seek to the end, then the
// size a block device reports, and reading as the last resort. A result of 0 can therefore also
// mean that no size could be found.
int64_t os_local_file_size(uintptr_t file) {
    chk_assert(file, -1);
    int fd = fd_of(file);
    struct stat st {};
    bool have_st = ::fstat(fd, &st) == 0;
    if (have_st && S_ISREG(st.st_mode)) return st.st_size;
    if (!(have_st && (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode)))) {
        // The end of anything that can seek; pipes and sockets are not touched.
        off_t cur = ::lseek(fd, 0, SEEK_CUR);
        if (cur >= 0) {
            // This moves the position that sequential reads use, so it is put back right after.
            off_t end = ::lseek(fd, 0, SEEK_END);
            ::lseek(fd, cur, SEEK_SET);
            // An end of 0 may just mean that the device reports no size, so the other sources are
            // still asked.
            if (end != 0 && end != -1) return end;
        }
    }
    if (!have_st) {
        LOG2(LOG2_DBG | LOG2_ERRNO, LOG_TAG, "fstat error: ");
        return -1;
    }
    int64_t res = 0;
    if (S_ISBLK(st.st_mode)) {
        uint64_t bytes = 0;
        if (::ioctl(fd, BLKGETSIZE64, &bytes) != 0) {
            log_warn("BLKGETSIZE64 error\n");
            return 0;
        }
        res = static_cast<int64_t>(bytes);
    } else {
        res = st.st_size;
    }
    if (res != 0) return res;
    // Only block devices are measured by reading: a pipe, FIFO or character device would lose
    // the data that the probe reads.
    if (S_ISBLK(st.st_mode)) return probe_size(fd);
    return 0;
}

// Fills type, sector size, size and position from the descriptor. Anything that is neither a block
// device nor a directory is reported as a file.
bool local_get_info(int fd, os_file_info* info) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return false;
    bool probe = false;
    if (S_ISBLK(st.st_mode)) {
        info->type = OS_FILE_TYPE_BLOCK;
        int ss = 0;
        if (::ioctl(fd, BLKSSZGET, &ss) == 0) info->sector_size = ss;
        if (info->sector_size == 0) probe = true;
    } else if (S_ISDIR(st.st_mode)) {
        info->type = OS_FILE_TYPE_DIR;
        info->sector_size = 512;
    } else {
        info->type = OS_FILE_TYPE_FILE;
        probe = true;
    }
    // Pipes and character devices get a fixed 512, since the probe would take data from them.
    if (probe) info->sector_size = is_probe_type(st.st_mode) ? probe_sector(fd) : 512;
    int64_t size = st.st_size;
    // Block devices show a status size of 0, so the size is measured instead; an unknown size is
    // reported as 0.
    if (size == 0 && !S_ISDIR(st.st_mode)) {
        size = os_local_file_size(static_cast<uintptr_t>(fd) + 1);
        if (size < 0) size = 0;
    }
    info->size = size;
    off_t cur = ::lseek(fd, 0, SEEK_CUR);
    info->offset = cur < 0 ? 0 : cur;  // a pipe or FIFO has no position
    return true;
}

// Writes what req->buf holds, so the caller supplies the zeros and the buffer must cover all
// req->len bytes. If 4096 of 8192 bytes are written, the next round starts 4096 further in both
// buffer and file.
bool write_zero(int fd, const os_file_zero_req* req) {
    const char* p = static_cast<const char*>(req->buf);
    int64_t done = 0;
    while (done < req->len) {
        ssize_t r = ::pwrite(fd, p + done, static_cast<size_t>(req->len - done), req->offset + done);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) {
            // A write of 0 bytes sets no errno and would repeat endlessly, so it is turned into an
            // I/O error.
            if (r == 0) errno = EIO;
            return false;
        }
        done += r;
    }
    return true;
}

bool os_local_file_ioctl(uintptr_t file, int32_t code, void* arg, int64_t arg_len) {
    // Taken before any other call can change it: OS_FILE_GET_ERR_CLASS classifies the error of the
    // caller's previous operation.
    int eno = errno;
    chk_assert(file, false);
    int fd = fd_of(file);
    switch (code) {
    case OS_FILE_GET_INFO:
        chk_assert(arg && arg_len >= (int64_t)sizeof(os_file_info), false);
        return local_get_info(fd, static_cast<os_file_info*>(arg));
    case OS_FILE_GET_ERR_CLASS:
        chk_assert(arg && arg_len >= (int64_t)sizeof(int64_t), false);
        *static_cast<int64_t*>(arg) = os_file_err_class(0, eno);
        return true;
    case OS_FILE_GET_STAT: {
        chk_assert(arg && arg_len >= (int64_t)sizeof(os_file_stat), false);
        struct stat st {};
        if (::fstat(fd, &st) != 0) return false;
        fill_stat(st, static_cast<os_file_stat*>(arg));
        return true;
    }
    case OS_FILE_GET_SPARSE_RANGES:
        log_err("OS_FILE_GET_SPARSE_RANGES not imp!");
        return false;
    case OS_FILE_IS_SPARSE:
        return true;
    case OS_FILE_WRITE_ZERO: {
        chk_assert(arg && arg_len >= (int64_t)sizeof(os_file_zero_req), false);
        auto* req = static_cast<const os_file_zero_req*>(arg);
        chk_assert(req->buf && req->offset >= 0 && req->len >= 0, false);
        return write_zero(fd, req);
    }
    case OS_FILE_SET_TIMES: {
        chk_assert(arg && arg_len >= (int64_t)sizeof(os_file_times), false);
        auto* t = static_cast<const os_file_times*>(arg);
        struct timespec ts[2];
        ts[0].tv_sec = t->atime_sec;
        // With UTIME_OMIT futimens leaves this time unchanged and ignores the seconds.
        ts[0].tv_nsec = t->atime_valid ? t->atime_nsec : UTIME_OMIT;
        ts[1].tv_sec = t->mtime_sec;
        ts[1].tv_nsec = t->mtime_sec ? t->mtime_nsec : UTIME_OMIT;
        return ::futimens(fd, ts) == 0;
    }
    case OS_FILE_LOCK: {
        chk_assert(arg && arg_len >= (int64_t)sizeof(os_file_lock_req), false);
        auto* l = static_cast<const os_file_lock_req*>(arg);
        return file_lock(fd, l->mode, l->start, l->len);
    }
    // Timeouts are accepted so that callers need not tell drivers apart, but nothing is set.
    case OS_FILE_SET_READ_TIMEOUT:
    case OS_FILE_SET_WRITE_TIMEOUT:
        return true;
    case OS_FILE_CHMOD:
        // Here arg is the mode itself, not a pointer to it, so arg_len is not checked.
        return ::fchmod(fd, static_cast<mode_t>(reinterpret_cast<uintptr_t>(arg))) == 0;
    case OS_FILE_CHOWN: {
        chk_assert(arg && arg_len >= (int64_t)sizeof(os_file_owner), false);
        auto* o = static_cast<const os_file_owner*>(arg);
        return ::fchown(fd, static_cast<uid_t>(o->uid), static_cast<gid_t>(o->gid)) == 0;
    }
    default:
        errno = EPERM;
        return false;
    }
}

}  // namespace

// Follows symbolic links, so the record describes the target. A null argument gives EINVAL.
int32_t os_path_stat(const char* path, os_file_stat* st) {
    struct stat s {};
    if (path == nullptr || st == nullptr) {
        errno = EINVAL;
        return -1;
    }
    if (::stat(path, &s) != 0) return -1;
    fill_stat(s, st);
    return 0;
}

// The driver's table of slots. init_ext is null, so it must be tested before a call.
const os_file_ops os_local_file_ops = {
    .name = "file",
    .init = os_local_file_init,
    .init_w = os_local_file_init_w,
    .init_raw = os_local_file_init_raw,
    .init_ext = nullptr,
    .exit = os_local_file_exit,
    .read = os_local_file_read,
    .writ = os_local_file_writ,
    .pread = os_local_file_pread,
    .pwrit = os_local_file_pwrit,
    .readv = os_local_file_readv,
    .writv = os_local_file_writv,
    .preadv = os_local_file_preadv,
    .pwritv = os_local_file_pwritv,
    .sync = os_local_file_sync,
    .truncate = os_local_file_truncate,
    .seek = os_local_file_seek,
    .offset = os_local_file_offset,
    .size = os_local_file_size,
    .ioctl = os_local_file_ioctl,
};
