// Loading of small regular files without ever waiting on a FIFO or device, and the effective
// user: what the configuration readers need before they trust a file.
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "libpal/basic/pal_mem.h"
#include "libpal/env/pal_env.h"
#include "libpal/os/pal_file.h"

char* os_file_load_regular(const char* path, uint64_t max, int64_t* len) {
    if (len != nullptr) *len = 0;
    if (path == nullptr) {
        errno = EINVAL;
        return nullptr;
    }
    // O_NONBLOCK keeps the open of a FIFO from waiting for a writer; the type is then checked
    // on the descriptor itself, so a file swapped in after a check cannot slip through.
    int fd;
    do {
        fd = ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return nullptr;
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        errno = EINVAL;
        return nullptr;
    }
    if (static_cast<uint64_t>(st.st_size) > max) {
        ::close(fd);
        errno = EFBIG;
        return nullptr;
    }
    // The file may grow between fstat and the reads: read at most max + 1 bytes and refuse more.
    uint64_t cap = static_cast<uint64_t>(st.st_size) + 1;
    char* buf = static_cast<char*>(os_malloc(cap + 1));
    if (buf == nullptr) {
        ::close(fd);
        errno = ENOMEM;
        return nullptr;
    }
    uint64_t got = 0;
    for (;;) {
        if (got == cap) {
            if (cap > max) break;
            uint64_t ncap = cap * 2 > max + 1 ? max + 1 : cap * 2;
            char* nb = static_cast<char*>(os_realloc(buf, ncap + 1));
            if (nb == nullptr) {
                os_free(buf);
                ::close(fd);
                errno = ENOMEM;
                return nullptr;
            }
            buf = nb;
            cap = ncap;
        }
        ssize_t r = ::read(fd, buf + got, cap - got);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) {
            int e = errno;
            os_free(buf);
            ::close(fd);
            errno = e;
            return nullptr;
        }
        if (r == 0) break;
        got += static_cast<uint64_t>(r);
    }
    ::close(fd);
    if (got > max) {
        os_free(buf);
        errno = EFBIG;
        return nullptr;
    }
    buf[got] = '\0';
    if (len != nullptr) *len = static_cast<int64_t>(got);
    return buf;
}

uint32_t os_geteuid() { return static_cast<uint32_t>(::geteuid()); }
