// File layer: one handle (os_file) over every local file, device node, standard stream,
// virtual device and extended attribute, bound to a driver table (os_file_ops).
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/uio.h>

#include "libpal/basic/pal_err.h"

// ---------------------------------------------------------------------------------------------
// Open flags. The first access bit that is set decides the access; none means read-only. Bits
// not listed belong to callers (the block layer) and are ignored here.

enum : uint32_t {
    OS_FILE_RDONLY = 0x1,
    OS_FILE_WRONLY = 0x2,
    OS_FILE_RDWR = 0x4,
    OS_FILE_CREATE = 0x8,        // create when absent (0644); parents made on ENOENT
    OS_FILE_APPEND = 0x10,       // every write appends; positional writes are refused
    OS_FILE_TRUNC = 0x20,        // truncate to 0 at open
    OS_FILE_DIRECT = 0x40,       // uncached I/O asked for; opened normally
    OS_FILE_SYNC = 0x800,        // synchronous writes
    OS_FILE_VSS = 0x10000,       // snapshot read asked for; no effect here
    OS_FILE_SPARSE = 0x20000,    // holes for zero runs (regular files this open emptied)
    OS_FILE_ZZ_LIST = 0x80000,   // the name is a NUL-separated list: path, kind, attribute
    OS_FILE_KEEP_NAME = 0x200000, // skip the name clean-up
    OS_FILE_PRIVATE = 0x400000   // created 0600; a final symbolic link is refused (ELOOP)
};

// ---------------------------------------------------------------------------------------------
// Control codes of os_file_ioctl and their argument records.

enum : int32_t {
    OS_FILE_GET_INFO = 0,           // os_file_info
    OS_FILE_GET_ERR_CLASS = 1,      // int64_t out
    OS_FILE_GET_STAT = 2,           // os_file_stat
    OS_FILE_GET_SPARSE_RANGES = 3,  // not available
    OS_FILE_IS_SPARSE = 4,          // no argument
    OS_FILE_WRITE_ZERO = 5,         // os_file_zero_req
    OS_FILE_SET_TIMES = 6,          // os_file_times
    OS_FILE_LOCK = 7,               // os_file_lock_req
    OS_FILE_SET_READ_TIMEOUT = 8,   // int32_t milliseconds
    OS_FILE_SET_WRITE_TIMEOUT = 9,  // int32_t milliseconds
    OS_FILE_CHMOD = 12,             // the permission bits in place of the pointer
    OS_FILE_CHOWN = 13,             // os_file_owner
};

// Device types of os_file_info.
enum : int32_t {
    OS_FILE_TYPE_DIR = 1,
    OS_FILE_TYPE_FILE = 2,   // regular file or character device
    OS_FILE_TYPE_VIRT = 3,   // null, zero, random and the standard streams
    OS_FILE_TYPE_BLOCK = 5,
};

// Error classes (control code 1, os_file_err_class).
enum : int32_t {
    OS_FILE_ERR_NONE = 0,
    OS_FILE_ERR_MEDIA = 1,
    OS_FILE_ERR_GONE = 2,
    OS_FILE_ERR_OTHER = 3,
};

// Device description (control code 0); 160 bytes, the layout other records copy.
struct os_file_info {
    int32_t type;
    int64_t size;
    int64_t offset;
    int32_t sector_size;
    char name[128];  // device or media name
};
static_assert(sizeof(os_file_info) == 160, "os_file_info is a 160-byte record");

struct os_file_time {
    int64_t sec;
    int32_t nsec;
};
static_assert(sizeof(os_file_time) == 16, "os_file_time is 16 bytes");

// File status (control code 2; head of each directory item).
struct os_file_stat {
    uint32_t type;  // 1 directory, 2 anything else, 0x102 symbolic link
    uint32_t mode;  // system mode word
    uint32_t uid;
    uint32_t gid;
    int64_t size;
    os_file_time atime;
    os_file_time mtime;
    os_file_time ctime;
    uint64_t nlink;
    int64_t dev;
    int64_t rdev;
    uint64_t ino;
    int64_t blksize;
    int64_t blocks;
};
static_assert(sizeof(os_file_stat) == 120, "os_file_stat is a 120-byte record");

// OS_FILE_WRITE_ZERO: positional write of buf (the zero bytes) at offset.
struct os_file_zero_req {
    const void* buf;
    int64_t offset;
    int64_t len;
};

// OS_FILE_SET_TIMES: the access time only when atime_valid is not 0, the modification time only
// when its seconds are not 0.
struct os_file_times {
    int64_t atime_sec;
    int64_t atime_nsec;
    int64_t mtime_sec;
    int64_t mtime_nsec;
    int64_t atime_valid;
};

// OS_FILE_LOCK mode: low four bits 3 unlock, 1 shared, other exclusive; 0x10 do not wait.
enum : int32_t {
    OS_FILE_LK_SHARED = 1,
    OS_FILE_LK_EXCL = 2,
    OS_FILE_LK_UNLOCK = 3,
    OS_FILE_LK_NOWAIT = 0x10,
};

struct os_file_lock_req {
    int32_t mode;
    int64_t start;
    int64_t len;
};

struct os_file_owner {
    int32_t uid;
    int32_t gid;
};

// ---------------------------------------------------------------------------------------------
// Driver table. Every slot may be empty; the file layer answers an empty slot with a soft check.
// A handle of 0 never names an open file.

struct os_file_ops {
    const char* name;
    uintptr_t (*init)(const char* name, uint32_t flags);
    uintptr_t (*init_w)(const char* name, uint32_t access, uint32_t share, uint32_t disposition);
    uintptr_t (*init_raw)(const char* name, int oflag, int mode);
    uintptr_t (*init_ext)(const char* path, const char* kind, const char* attr, uint32_t flags);
    bool (*exit)(uintptr_t h);
    int64_t (*read)(uintptr_t h, void* buf, uint64_t len);
    int64_t (*writ)(uintptr_t h, const void* buf, uint64_t len);
    int64_t (*pread)(uintptr_t h, void* buf, uint64_t len, int64_t offset);
    int64_t (*pwrit)(uintptr_t h, const void* buf, uint64_t len, int64_t offset);
    int64_t (*readv)(uintptr_t h, const struct iovec* iov, int count);
    int64_t (*writv)(uintptr_t h, const struct iovec* iov, int count);
    int64_t (*preadv)(uintptr_t h, const struct iovec* iov, int count, int64_t offset);
    int64_t (*pwritv)(uintptr_t h, const struct iovec* iov, int count, int64_t offset);
    bool (*sync)(uintptr_t h);
    bool (*truncate)(uintptr_t h, int64_t len);
    int64_t (*seek)(uintptr_t h, int64_t offset, int whence);
    int64_t (*offset)(uintptr_t h);
    int64_t (*size)(uintptr_t h);
    bool (*ioctl)(uintptr_t h, int32_t code, void* arg, int64_t arg_len);
};

// The eight drivers.
extern const os_file_ops os_local_file_ops;   // "file"
extern const os_file_ops os_stdin_file_ops;   // "stdin"
extern const os_file_ops os_stdout_file_ops;  // "stdout"
extern const os_file_ops os_stderr_file_ops;  // "stderr"
extern const os_file_ops os_null_file_ops;    // "null"
extern const os_file_ops os_zero_file_ops;    // "zero"
extern const os_file_ops os_random_file_ops;  // "random"
extern const os_file_ops os_xattr_file_ops;   // "xattr"

// ---------------------------------------------------------------------------------------------
// The handle.

struct os_file {
    uintptr_t handle;         // the driver's handle
    const os_file_ops* ops;   // not owned
    char* path;               // prepared name (the whole list for OS_FILE_ZZ_LIST), owned
    int64_t size;             // high-water size in sparse mode
    uint8_t sparse;           // 1: zero runs past the written end become holes
    uint8_t zeros_explicit;   // 1: every zero run is written
    uint32_t flags;           // the open flags
    uint64_t path_len;        // bytes of path, the final NUL included
};

// Opens name; NULL with errno on failure (ENAMETOOLONG for a name of 4096 bytes or more).
os_file* os_file_open(const char* name, uint32_t flags);
// True when the driver closed the file; the record is freed in every case but a missing exit.
bool os_file_close(os_file* ctx);

int64_t os_file_read(os_file* ctx, void* buf, uint64_t len);
int64_t os_file_write(os_file* ctx, const void* buf, uint64_t len);
int64_t os_file_pread(os_file* ctx, void* buf, uint64_t len, int64_t offset);
// Reads len bytes at offset, going on after short reads until the end of the file: the count
// read (less than len only at the end), or -1 with errno.
int64_t os_file_pread_full(os_file* ctx, void* buf, uint64_t len, int64_t offset);
// Positional write; offset -1 writes at the current position. In sparse mode zero runs past
// the written end are skipped (holes) and counted. Stops at the first short write and returns
// the bytes written contiguously from offset.
int64_t os_file_pwrit(os_file* ctx, const void* buf, uint64_t len, int64_t offset);
int64_t os_file_readv(os_file* ctx, const struct iovec* iov, int count);
int64_t os_file_writv(os_file* ctx, const struct iovec* iov, int count);
bool os_file_fsync(os_file* ctx);
bool os_file_ftruncate(os_file* ctx, int64_t len);
int64_t os_file_seek(os_file* ctx, int64_t offset, int whence);
int64_t os_file_offset(os_file* ctx);
int64_t os_file_size(os_file* ctx);
bool os_file_ioctl(os_file* ctx, int32_t code, void* arg, int64_t arg_len);

// rw 0 read, 1 write; ms clamped to [1000, 600000] with a warning.
bool os_file_read_write_timeout(os_file* ctx, int rw, int32_t ms);
bool os_file_read_timeout(os_file* ctx, int32_t ms);
bool os_file_write_timeout(os_file* ctx, int32_t ms);
bool os_file_write_zeros(os_file* ctx, const void* buf, int64_t offset, int64_t len);
bool os_file_is_sparse(os_file* ctx);
uintptr_t os_file_handle(os_file* ctx);

// kind 1: code is a Windows system error code; any other kind: an errno value.
int32_t os_file_err_class(int32_t kind, int64_t code);
// Fills e from the thread's errno; returns 0.
int32_t os_file_last_vperror(void* user, errp* e);

// Open flags from words ("rw", "readonly", "direct", "sync", "vss") cut at ",", "." or "-";
// the text is cut in place.
uint32_t os_sflag2pf(char* text);
// Open flags from Windows-style access and disposition words.
uint32_t os_file_flags_w(uint32_t access, uint32_t disposition);

// Name preparation of the open into out: the path clean-up unless OS_FILE_KEEP_NAME, then the
// local form. A name that does not fit (4096 bytes, or size) gives an empty out: a cut name
// would name another file. Returns out.
char* os_file_name_prepare(const char* name, uint32_t flags, char* out, uint64_t size);
// The open's name preparation on the caller's buffer, in place. 0, or -1 for a NULL path or a
// name that does not fit (the buffer is then unchanged).
int32_t os_file_open_prepare(char* path, uint64_t size, uint32_t flags);
// Driver of a prepared name.
const os_file_ops* os_file_ops_find(const char* name);

// -1 when the path cannot be examined, 0 for a directory, 1 for anything else.
int32_t os_file_exist(const char* path);
// Whole file, NUL-terminated (free with os_free); *len (may be NULL) without the NUL.
char* os_file_load(const char* path, int64_t* len);
// Writes text (without its NUL), creating the parent directories; 0 or -1.
int32_t os_file_save(const char* path, const char* text);
// Whole regular file of at most max bytes, NUL-terminated (free with os_free); *len without the
// NUL. The open never waits: a FIFO, device or directory fails at once (errno EINVAL), a larger
// file fails with EFBIG.
char* os_file_load_regular(const char* path, uint64_t max, int64_t* len);

// ---------------------------------------------------------------------------------------------
// Extended attributes (act on the path itself, never following a final symbolic link).

// 0 create or replace, 1 create only, 2 replace only -> the system flag.
int pl_setxattr_flag_2_os(int flag);
// One line "name\tX\tsize\n" per attribute (free with os_free); NULL when there are none.
char* os_get_file_xattr_info(const char* path);

// ---------------------------------------------------------------------------------------------
// Standard-stream files, opened at platform start-up and closed at shut-down.

enum : int32_t {
    PL_STD_IN = 0,
    PL_STD_OUT = 1,
    PL_STD_ERR = 2,
};

// At start-up, before anything opens a descriptor: every closed one of 0, 1 and 2 gets a
// placeholder that fails reads and writes with EBADF (so no file, pipe or socket of the program
// takes its number), and the names of that stream then fail to open with EBADF. The mask of the
// closed ones (bit n for descriptor n).
uint32_t os_std_fds_guard();
// A stop request for the file layer: from then on a call interrupted by a signal (EINTR) is not
// repeated but fails, so no device can hold the process in a retry loop past a stop.
// Async-signal-safe.
void os_io_stop_set();
int32_t os_io_stop_requested();

int32_t pl_std_files_init();
void pl_std_files_exit();
// One of the three handles (PL_STD_IN, PL_STD_OUT, PL_STD_ERR), NULL when not open.
os_file* pl_std_files_get(int32_t idx);
