// Small process-level system services: device media names, resource limits, serial reads and
// writes, record locks, the system description and thin wrappers.
#define LOG_TAG "pal"

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>

#include "libpal/basic/pal_err.h"
#include "libpal/os/pal_proc.h"
#include "libpal/os/pal_thread.h"
#include "libpal/string/pal_str.h"
#include "liblog/log2.h"

namespace {

// A macro rather than a function, so that the file, line and function logged are those of the
// failing call.
#define LOG_ERRNO(level, ...) \
    log2_printf(nullptr, (level) | LOG2_ERRNO, LOG_TAG, __FILE__, __LINE__, __func__, __VA_ARGS__)

// A missing, unreadable or blank file gives an empty string, so callers need no separate error
// check. Only the ends are trimmed: "  Virtual disk  " gives "Virtual disk".
std::string first_line_trimmed(const std::string& path)
{
    std::ifstream in(path);
    std::string text;
    if (!in || !std::getline(in, text))
        return {};
    const size_t b = text.find_first_not_of(" \t\r\n");
    const size_t e = text.find_last_not_of(" \t\r\n");
    return b == std::string::npos ? std::string() : text.substr(b, e - b + 1);
}

// VERSION_ID of os-release(5), quotes removed; empty when neither file has it.
std::string os_release_version()
{
    for (const char* path : {"/etc/os-release", "/usr/lib/os-release"}) {
        std::ifstream in(path);
        if (!in)
            continue;
        std::string line;
        while (std::getline(in, line)) {
            // With start position 0, rfind tests for a prefix only. The key is 11 characters long,
            // hence the substr(11) below.
            if (line.rfind("VERSION_ID=", 0) != 0)
                continue;
            std::string v = line.substr(11);
            // The size test keeps a lone quote from counting as both ends. The 7 characters
            // "22.04" with quotes become the 5 of 22.04.
            if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front())
                v = v.substr(1, v.size() - 2);
            if (v.size() > 255)
                v.resize(255);
            return v;
        }
        // The first file that opens decides: /usr/lib/os-release is read only when /etc/os-release
        // cannot be opened.
        return {};
    }
    return {};
}

// Offsets count from the start of the file, and length 0 reaches to its end however far it grows.
// These locks belong to the process: closing any descriptor of the file drops them.
int lock_call(int fd, int cmd, short type, int64_t offset, int64_t length)
{
    struct flock fl {};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = offset;
    fl.l_len = length;
    int r;
    // A signal that interrupts a waiting F_SETLKW restarts the wait instead of failing the lock.
    do {
        r = fcntl(fd, cmd, &fl);
    } while (r != 0 && errno == EINTR);
    return r == 0 ? 0 : -1;
}

}  // namespace

// ---- devices ----

int32_t os_dev_get_media_name(const char* path, char* out, uint64_t capacity)
{
    // The result is 0 on every path; an empty out is what tells the caller that no name was found.
    if (out == nullptr || capacity == 0)
        return 0;
    out[0] = '\0';
    chk_assert(path != nullptr, 0);
    if (strcmp(path, "/dev/mem") == 0 || strcmp(path, "/dev/pmem") == 0 ||
        strcmp(path, "/dev/ram") == 0) {
        str_safecopy_trunc(out, capacity, "PhysicalMemory");
        return 0;
    }
    // A block device: vendor and model from sysfs, the whole disk's for a partition. No
    // program runs, so no name reaches a shell or an argument list.
    struct stat st {};
    // Block and character devices are numbered separately, so a character device's numbers could
    // match an unrelated disk in /sys/dev/block.
    if (stat(path, &st) != 0 || !S_ISBLK(st.st_mode))
        return 0;
    const std::string base = "/sys/dev/block/" + std::to_string(major(st.st_rdev)) + ":" +
                             std::to_string(minor(st.st_rdev));
    std::string model = first_line_trimmed(base + "/device/model");
    std::string vendor = first_line_trimmed(base + "/device/vendor");
    // A partition has no device directory of its own. The sysfs entry is a symbolic link, so ".."
    // is taken from its target and leads to the directory of the whole disk.
    if (model.empty() && vendor.empty() && access((base + "/partition").c_str(), F_OK) == 0) {
        model = first_line_trimmed(base + "/../device/model");
        vendor = first_line_trimmed(base + "/../device/vendor");
    }
    // The blank is added only when both parts exist: "ATA" and "Disk" give "ATA Disk", a model
    // alone stays as it is.
    const std::string name =
        vendor.empty() ? model : (model.empty() ? vendor : vendor + " " + model);
    str_safecopy_trunc(out, capacity, name.c_str());
    return 0;
}

// ---- limits ----

int32_t os_ulimit(int resource)
{
    struct rlimit old {};
    if (getrlimit(resource, &old) != 0) {
        LOG_ERRNO(LOG2_ERR, "getrlimit [%d] error:", resource);
        return -1;
    }
    struct rlimit want {};
    want.rlim_cur = RLIM_INFINITY;
    want.rlim_max = RLIM_INFINITY;
    // Raising the hard limit needs privilege, so an ordinary process passes here only if its hard
    // limit is already unlimited.
    if (setrlimit(resource, &want) == 0)
        return 0;
    // Refused (always so for open files): both limits at the hard maximum.
    want.rlim_cur = old.rlim_max;
    want.rlim_max = old.rlim_max;
    log_verb("rlim.rlim_max=%d\n", static_cast<int>(old.rlim_max));
    // Raising the soft limit up to the hard one needs no privilege: soft 1024 with hard 4096
    // becomes 4096 for both.
    if (setrlimit(resource, &want) == 0)
        return 0;
    LOG_ERRNO(LOG2_ERR, "setrlimit [%d] error:", resource);
    return -1;
}

int32_t os_proc_limits()
{
    // The results are ignored on purpose: a refused limit is logged by os_ulimit and does not stop
    // the start.
    os_ulimit(RLIMIT_NOFILE);
    os_ulimit(RLIMIT_FSIZE);
    // The mask is only ever tightened: whatever the user masked stays masked.
    const mode_t old = umask(022);
    // The mask can only be read by setting it, hence two calls. An old mask of 002 becomes 022,
    // and 077 stays 077.
    umask(old | 022);
    return 0;
}

// ---- serial lines ----

int64_t os_serial_read(int fd, void* buf, uint64_t size, int32_t ms)
{
    chk_assert(buf != nullptr || size == 0, -1);
    // One deadline on the monotonic clock covers all waits: with ms 100 and the first byte after
    // 70, later bytes share the remaining 30. A negative ms counts as 0.
    const int64_t deadline = os_get_mono_ms() + (ms > 0 ? ms : 0);
    auto wait_readable = [&](bool first) -> int {
        for (;;) {
            int64_t left = deadline - os_get_mono_ms();
            // A negative time-out would make poll wait without limit; 0 makes it check once and
            // return.
            if (left < 0)
                left = 0;
            pollfd pf{fd, POLLIN, 0};
            int r = poll(&pf, 1, static_cast<int>(left));
            if (r < 0 && errno == EINTR)
                continue;
            // poll reports a bad descriptor as an event with a positive result, which would
            // otherwise pass for readable data.
            if (r > 0 && (pf.revents & POLLNVAL) != 0) {
                errno = EBADF;
                r = -1;
            }
            // Only a failure of the first wait is logged and returned as -1; a later one ends the
            // loop and the bytes read so far are returned.
            if (r < 0 && first)
                LOG_ERRNO(LOG2_ERR, "select error: ");
            return r;
        }
    };
    const int first = wait_readable(true);
    if (first < 0)
        return -1;
    if (first == 0)
        return 0;
    auto* p = static_cast<uint8_t*>(buf);
    uint64_t got = 0;
    while (got < size) {
        // After the first wait, a further read waits only as long as the time-out lasts, so
        // a line that goes quiet cannot block the caller for ever.
        if (got > 0 && wait_readable(false) <= 0)
            break;
        const ssize_t r = read(fd, p + got, size - got);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            break;
        got += static_cast<uint64_t>(r);
    }
    return static_cast<int64_t>(got);
}

int64_t os_serial_write(int fd, const void* data, uint64_t length)
{
    chk_assert(data != nullptr || length == 0, -1);
    const auto* p = static_cast<const uint8_t*>(data);
    uint64_t done = 0;
    while (done < length) {
        // A write may take only a part: if 60 of 100 bytes go out, the next round offers the 40
        // from p + 60.
        const ssize_t w = write(fd, p + done, length - done);
        if (w < 0 && errno == EINTR)
            continue;
        // A full output queue is waited out, so even on a non-blocking descriptor the call returns
        // only when all is written or a real error comes.
        if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            os_sleep(1);
            continue;
        }
        if (w <= 0)
            return -1;
        done += static_cast<uint64_t>(w);
    }
    return static_cast<int64_t>(length);
}

// ---- record locks ----

int32_t os_file_lock(int fd, uint32_t kind, int64_t offset, int64_t length)
{
    // The low four bits choose the kind, and any value but shared means exclusive. A shared lock
    // needs a descriptor open for reading, an exclusive one a descriptor open for writing.
    const short type = (kind & 0xf) == OS_FILE_LOCK_SHARED ? F_RDLCK : F_WRLCK;
    const int cmd = (kind & OS_FILE_LOCK_NOWAIT) != 0 ? F_SETLK : F_SETLKW;
    return lock_call(fd, cmd, type, offset, length);
}

// Unlocking drops either kind and never has to wait, so kind is not used. Freeing a middle part
// splits the lock: 0-99 without 40-59 leaves 0-39 and 60-99.
int32_t os_file_unlock(int fd, uint32_t kind, int64_t offset, int64_t length)
{
    return lock_call(fd, F_SETLK, F_UNLCK, offset, length);
}

// ---- system description ----

int32_t os_get_info(char* buf, uint64_t size)
{
    chk_assert(buf != nullptr && size > 0, -1);
    buf[0] = '\0';
    struct utsname u {};
    if (uname(&u) != 0) {
        LOG_ERRNO(LOG2_DBG, "uname error: ");
        return -1;
    }
    const std::string product = os_release_version();
    const int n = str_sprintf_s(buf, size, "%s %s %s %s %s %s", u.sysname, u.nodename,
                                u.release, u.version, u.machine, product.c_str());
    // The length must stay below size to leave room for the terminator: 100 characters need 101
    // bytes.
    return n >= 0 && static_cast<uint64_t>(n) < size ? 0 : -1;
}

int32_t os_hibernate_disable()
{
    return 0;
}

int32_t os_hibernate_restore()
{
    return 0;
}

// ---- named pipes ----

int32_t os_name_pipe_srv_connect(const char* name)
{
    return 0;
}

// The result of read is passed on as it is, including short counts and EINTR, which os_serial_read
// would retry.
int64_t os_name_pipe_srv_read(os_name_pipe_srv* handle, void* buf, uint64_t size)
{
    chk_assert(handle != nullptr, -1);
    return read(handle->rfd, buf, size);
}

// May write fewer bytes than asked; the caller sends the rest.
int64_t os_name_pipe_srv_write(os_name_pipe_srv* handle, const void* data, uint64_t length)
{
    chk_assert(handle != nullptr, -1);
    return write(handle->wfd, data, length);
}

// ---- wrappers ----

uint32_t os_system_getpid()
{
    return static_cast<uint32_t>(getpid());
}

// Goes by the effective user, while access(2) in os_access goes by the real one; in a set-user-ID
// program the two can disagree.
int32_t os_is_root()
{
    return geteuid() == 0 ? 1 : 0;
}

int os_access(const char* path, int mode)
{
    return access(path, mode);
}

FILE* os_fopen(const char* path, const char* mode)
{
    if (path == nullptr || mode == nullptr) {
        errno = EINVAL;
        return nullptr;
    }
    char m[16];
    // The added "e" opens the file close-on-exec, so programs started later do not inherit it:
    // "rb" becomes "rbe".
    if (str_sprintf_s(m, sizeof(m), "%s%s", mode, strchr(mode, 'e') != nullptr ? "" : "e") < 0 ||
        m[0] == '\0') {
        errno = EINVAL;
        return nullptr;
    }
    return fopen(path, m);
}

// The third argument has no effect.
FILE* os_fopen2(const char* path, const char* mode, int32_t ignored)
{
    return os_fopen(path, mode);
}

char* os_getcwd(char* buf, uint64_t size)
{
    return getcwd(buf, size);
}

// The working directory belongs to the whole process, so relative paths change for all threads.
int os_chdir(const char* path)
{
    return chdir(path);
}
