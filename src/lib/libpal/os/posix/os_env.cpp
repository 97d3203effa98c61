// Environment variables, the running executable's path and the file-creation mask.
#include "libpal/env/pal_env.h"

#include <cerrno>
#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

#include "libpal/basic/pal_err.h"
#include "liblog/log2.h"

#define LOG_TAG "pal"

const char* os_getenv(const char* name)
{
    if (name == nullptr)
        return nullptr;
    return getenv(name);
}

int os_setenv(const char* name, const char* value, int overwrite)
{
    chk_assert(name != nullptr && value != nullptr, -1);
    return setenv(name, value, overwrite);
}

int32_t os_exe_get_name(char* buf, uint64_t size)
{
    chk_assert(buf != nullptr && size > 0, -1);
    buf[0] = '\0';
    ssize_t n = readlink("/proc/self/exe", buf, size);
    if (n < 0)
        return -1;
    if (static_cast<uint64_t>(n) >= size) {
        // No room for the terminator: the path may be cut.
        buf[0] = '\0';
        errno = ENAMETOOLONG;
        return -1;
    }
    buf[n] = '\0';
    return 0;
}

uint32_t os_umask(uint32_t mask)
{
    return static_cast<uint32_t>(umask(static_cast<mode_t>(mask)));
}
