// Standard-stream drivers ("stdin", "stdout", "stderr") and the virtual devices ("null",
// "zero", "random"). Their handles are fixed: the descriptor plus 1 for the streams, 1 for the
// devices. Streams cannot seek: a positional call must name the stream's current position.
#define LOG_TAG "pal"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <unistd.h>

#include "libpal/basic/pal_err.h"
#include "libpal/memory/pal_memory.h"
#include "libpal/os/pal_file.h"
#include "liblog/log2.h"

namespace {

// Bytes moved through each stream by these drivers: its position when the descriptor cannot
// tell (a pipe or a terminal).
std::atomic<int64_t> g_stream_pos[3];

// Stream handles 1 to 3 become descriptors 0 to 2, which also index g_stream_pos. The virtual
// devices share handle 1 with stdin and must not use this.
int fd_of(uintptr_t file) { return static_cast<int>(file - 1); }

// A stream redirected to a file has a real position. A pipe has none, so the count stands in:
// after reads of 100 and 50 bytes it is 150.
int64_t stream_pos(int fd) {
    off_t cur = ::lseek(fd, 0, SEEK_CUR);
    return cur >= 0 ? cur : g_stream_pos[fd].load();
}

// Offset -1 and the current position are the only offsets a stream serves.
bool stream_at(int fd, int64_t offset) {
    // On a pipe with 150 bytes moved, offsets -1 and 150 pass, while 0 fails with ESPIPE.
    if (offset == -1 || offset == stream_pos(fd)) return true;
    errno = ESPIPE;
    return false;
}

// An interrupted call is made again unless a stop was requested.
bool again(long r) { return r < 0 && errno == EINTR && os_io_stop_requested() == 0; }

// May return fewer bytes than asked. The end of input and errors leave the count as it is.
int64_t stream_read(int fd, void* data, uint64_t len) {
    ssize_t r;
    do {
        r = ::read(fd, data, len);
    } while (again(r));
    if (r > 0) g_stream_pos[fd].fetch_add(r);
    return r;
}

// A partial write counts just the bytes accepted, so the position stays right for a caller that
// continues after it.
int64_t stream_write(int fd, const void* data, uint64_t len) {
    ssize_t r;
    do {
        r = ::write(fd, data, len);
    } while (again(r));
    if (r > 0) g_stream_pos[fd].fetch_add(r);
    return r;
}

// Writes to a stream are not buffered here; a pipe or terminal that cannot be synchronised has
// nothing pending.
bool stream_sync(int fd) {
    if (::fsync(fd) == 0) return true;
    // These two codes mean that the descriptor does not support fsync; others, such as EIO, are
    // still reported as failures.
    return errno == EINVAL || errno == EROFS;
}

// ---- shared virtual slots ----

uintptr_t os_comm_file_init(const char* name, uint32_t flags) { return 1; }
// The stream drivers open nothing: name and flags are ignored, and the handle stands for a
// descriptor the process already has.
uintptr_t os_stdin_file_init(const char* name, uint32_t flags) { return 1; }
uintptr_t os_stdout_file_init(const char* name, uint32_t flags) { return 2; }
uintptr_t os_stderr_file_init(const char* name, uint32_t flags) { return 3; }

// Closes nothing, so the standard streams stay usable by the rest of the process and can be opened
// again.
bool os_comm_file_exit(uintptr_t file) { return true; }

bool os_comm_file_sync(uintptr_t file) {
    chk_assert(file, false);
    return true;
}

// Reports success without any effect, so code that truncates its output also works on a stream.
bool os_comm_file_truncate(uintptr_t file, int64_t len) {
    chk_assert(file, false);
    return true;
}

// Returns 0 and moves nothing, whatever offset and whence are.
int64_t os_comm_file_seek(uintptr_t file, int64_t offset, int whence) {
    chk_assert(file, -1);
    return 0;
}

// Gives 0 for the streams as well; the position that positional calls are checked against comes
// from stream_pos.
int64_t os_comm_file_offset(uintptr_t file) {
    chk_assert(file, -1);
    return 0;
}

// 0 stands for no known size here, and an invalid handle gives the same value.
int64_t os_comm_file_size(uintptr_t file) {
    chk_assert(file, 0);
    return 0;
}

// Answers the two queries below with fixed values and refuses every other code. It serves streams
// and devices alike, so a stream also reports the virtual type.
bool os_comm_file_ioctl(uintptr_t file, int32_t code, void* arg, int64_t arg_len) {
    chk_assert(file, false);
    switch (code) {
    case OS_FILE_GET_INFO: {
        chk_assert(arg && arg_len >= (int64_t)sizeof(os_file_info), false);
        auto* info = static_cast<os_file_info*>(arg);
        info->type = OS_FILE_TYPE_VIRT;
        info->size = 0;
        info->offset = 0;
        // The same sector size the local driver falls back to when it cannot probe.
        info->sector_size = 512;
        return true;
    }
    case OS_FILE_GET_ERR_CLASS:
        chk_assert(arg && arg_len >= (int64_t)sizeof(int64_t), false);
        *static_cast<int64_t*>(arg) = 0;
        return true;
    default:
        return false;
    }
}

// ---- standard streams ----

int64_t os_stdin_file_read(uintptr_t file, void* data, uint64_t len) {
    chk_assert(file, -1);
    return stream_read(fd_of(file), data, len);
}

int64_t os_stdin_file_pread(uintptr_t file, void* data, uint64_t len, int64_t offset) {
    chk_assert(file, -1);
    // Once the offset has passed, the plain read is right, because it starts at that very
    // position.
    if (!stream_at(fd_of(file), offset)) return -1;
    return stream_read(fd_of(file), data, len);
}

// Handle 2 leads to descriptor 1, and the bytes written are added to that stream's count.
int64_t os_stdout_file_writ(uintptr_t file, const void* data, uint64_t len) {
    chk_assert(file, -1);
    return stream_write(fd_of(file), data, len);
}

int64_t os_stdout_file_pwrit(uintptr_t file, const void* data, uint64_t len, int64_t offset) {
    chk_assert(file, -1);
    // A refused offset writes nothing, so output cannot land in the wrong place on a stream that
    // is unable to seek.
    if (!stream_at(fd_of(file), offset)) return -1;
    return stream_write(fd_of(file), data, len);
}

bool os_stdout_file_sync(uintptr_t file) {
    chk_assert(file, false);
    return stream_sync(fd_of(file));
}

// Works as for stdout; handle 3 selects descriptor 2 and its own count.
int64_t os_stderr_file_writ(uintptr_t file, const void* data, uint64_t len) {
    chk_assert(file, -1);
    return stream_write(fd_of(file), data, len);
}

int64_t os_stderr_file_pwrit(uintptr_t file, const void* data, uint64_t len, int64_t offset) {
    chk_assert(file, -1);
    if (!stream_at(fd_of(file), offset)) return -1;
    return stream_write(fd_of(file), data, len);
}

// Shares the rule of stream_sync, so a terminal that does not support fsync still counts as
// synchronised.
bool os_stderr_file_sync(uintptr_t file) {
    chk_assert(file, false);
    return stream_sync(fd_of(file));
}

// ---- virtual devices ----

int64_t os_null_file_writ(uintptr_t file, const void* data, uint64_t len) {
    chk_assert(file && data, -1);
    return static_cast<int64_t>(len);
}

// The offset is ignored, as nothing is stored that could have a position.
int64_t os_null_file_pwrit(uintptr_t file, const void* data, uint64_t len, int64_t offset) {
    chk_assert(file && data, -1);
    return static_cast<int64_t>(len);
}

// The null device reads as an empty input.
int64_t os_null_file_read(uintptr_t file, void* data, uint64_t len) {
    chk_assert(file, -1);
    (void)data;
    (void)len;
    // 0 is what a read returns at the end of a file, so copying from this device ends at once.
    return 0;
}

int64_t os_null_file_pread(uintptr_t file, void* data, uint64_t len, int64_t offset) {
    (void)offset;
    return os_null_file_read(file, data, len);
}

// Fills the whole buffer each time and never signals an end, so the caller has to limit how much
// it reads.
int64_t os_zero_file_read(uintptr_t file, void* data, uint64_t len) {
    chk_assert(file && data, -1);
    std::memset(data, 0, len);
    return static_cast<int64_t>(len);
}

// Zeros are the same at every offset, so the offset is not looked at.
int64_t os_zero_file_pread(uintptr_t file, void* data, uint64_t len, int64_t offset) {
    chk_assert(file && data, -1);
    std::memset(data, 0, len);
    return static_cast<int64_t>(len);
}

int64_t os_random_file_read(uintptr_t file, void* buf, uint64_t len) {
    chk_assert(file && buf, -1);
    // An empty request is answered here and does not reach memory_random.
    if (len == 0) return 0;
    return memory_random(buf, static_cast<int64_t>(len));
}

// The offset plays no part: reading the same offset twice makes two separate requests for random
// bytes.
int64_t os_random_file_pread(uintptr_t file, void* data, uint64_t len, int64_t offset) {
    chk_assert(file && data, -1);
    if (len == 0) return 0;
    return memory_random(data, static_cast<int64_t>(len));
}

}  // namespace

// Slots not named in these tables are null. This one has no writ or pwrit, so a caller must test a
// slot before using it.
const os_file_ops os_stdin_file_ops = {
    .name = "stdin",
    .init = os_stdin_file_init,
    .exit = os_comm_file_exit,
    .read = os_stdin_file_read,
    .pread = os_stdin_file_pread,
    .sync = os_comm_file_sync,
    .truncate = os_comm_file_truncate,
    .seek = os_comm_file_seek,
    .offset = os_comm_file_offset,
    .size = os_comm_file_size,
    .ioctl = os_comm_file_ioctl,
};

// Has no read or pread slot. The sync slot is the stream's own, while seek, offset and size are
// the fixed answers shared with the devices.
const os_file_ops os_stdout_file_ops = {
    .name = "stdout",
    .init = os_stdout_file_init,
    .exit = os_comm_file_exit,
    .writ = os_stdout_file_writ,
    .pwrit = os_stdout_file_pwrit,
    .sync = os_stdout_file_sync,
    .truncate = os_comm_file_truncate,
    .seek = os_comm_file_seek,
    .offset = os_comm_file_offset,
    .size = os_comm_file_size,
    .ioctl = os_comm_file_ioctl,
};

// Mirrors the stdout table with the functions for handle 3.
const os_file_ops os_stderr_file_ops = {
    .name = "stderr",
    .init = os_stderr_file_init,
    .exit = os_comm_file_exit,
    .writ = os_stderr_file_writ,
    .pwrit = os_stderr_file_pwrit,
    .sync = os_stderr_file_sync,
    .truncate = os_comm_file_truncate,
    .seek = os_comm_file_seek,
    .offset = os_comm_file_offset,
    .size = os_comm_file_size,
    .ioctl = os_comm_file_ioctl,
};

// The only device here with both read and write slots.
const os_file_ops os_null_file_ops = {
    .name = "null",
    .init = os_comm_file_init,
    .exit = os_comm_file_exit,
    .read = os_null_file_read,
    .writ = os_null_file_writ,
    .pread = os_null_file_pread,
    .pwrit = os_null_file_pwrit,
    .sync = os_comm_file_sync,
    .truncate = os_comm_file_truncate,
    .seek = os_comm_file_seek,
    .offset = os_comm_file_offset,
    .size = os_comm_file_size,
    .ioctl = os_comm_file_ioctl,
};

// Read-only: the write, sync and truncate slots stay null.
const os_file_ops os_zero_file_ops = {
    .name = "zero",
    .init = os_comm_file_init,
    .exit = os_comm_file_exit,
    .read = os_zero_file_read,
    .pread = os_zero_file_pread,
    .seek = os_comm_file_seek,
    .offset = os_comm_file_offset,
    .size = os_comm_file_size,
    .ioctl = os_comm_file_ioctl,
};

// Offers the same slots as the zero device; only the source of the bytes differs.
const os_file_ops os_random_file_ops = {
    .name = "random",
    .init = os_comm_file_init,
    .exit = os_comm_file_exit,
    .read = os_random_file_read,
    .pread = os_random_file_pread,
    .seek = os_comm_file_seek,
    .offset = os_comm_file_offset,
    .size = os_comm_file_size,
    .ioctl = os_comm_file_ioctl,
};
