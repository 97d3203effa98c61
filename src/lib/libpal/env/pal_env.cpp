// Portable parts of the environment and directory services: typed environment reads, the
// executable's directory, the command line as one text, local path form, directory paths,
// absolute link targets and the purge of old files.
#include "libpal/env/pal_env.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

#include "libpal/basic/pal_err.h"
#include "libpal/basic/pal_mem.h"
#include "libpal/string/pal_path.h"
#include "libpal/string/pal_str.h"
#include "liblog/log2.h"

// Wraps lower-level os_, str_ and path_ calls into typed reads, path rewriting, directory
// creation, link lookup and file clean-up. Some functions build on others: os_mkdirs_parent cuts
// the last name and passes the rest to os_mkdirs, and os_path_resolve_link falls back to the given
// path when os_readlink_abs fails. Nothing is kept here between calls.
#define LOG_TAG "pal"

namespace {

constexpr uint64_t kPathSize = 4096;

inline bool is_sep(char c)
{
    return c == '/' || c == '\\';
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Environment

int os_setenv_fmt(const char* name, const char* fmt, ...)
{
    chk_assert(name != nullptr && fmt != nullptr, -1);
    char value[256];
    va_list ap;
    va_start(ap, fmt);
    int n = str_vsprintf_s_imp(value, sizeof(value), fmt, ap, 1);
    va_end(ap);
    // A length of 256 leaves no room for the terminator, so 255 characters is the longest value
    // that gets set.
    if (n < 0 || static_cast<uint64_t>(n) >= sizeof(value))
        return -1;  // a cut value would be a wrong value
    return os_setenv(name, value, 1);
}

int32_t os_getenv_int(const char* name)
{
    const char* v = os_getenv(name);
    return v != nullptr ? str_atoi(v) : 0;
}

uint64_t os_getenv_size(const char* name)
{
    const char* v = os_getenv(name);
    return v != nullptr ? str_atosize(v) : 0;
}

// ---------------------------------------------------------------------------------------------
// Executable and command line

int32_t os_exe_get_dir(char* buf, uint64_t size)
{
    chk_assert(buf != nullptr && size > 0, -1);
    if (os_exe_get_name(buf, size) != 0) {
        LOG2(LOG2_VERB | LOG2_ERRNO, LOG_TAG, "os_exe_get_name error:");
        return -1;
    }
    // The cut is made in place, so buf must hold the whole executable name, not just the
    // directory: "/opt/app/tool" becomes "/opt/app/".
    char* s = strrchr(buf, '/');
    if (s != nullptr)
        s[1] = '\0';
    return 0;
}

char* os_cmdline_str(int argc, const char* const* argv, char* buf, uint64_t size)
{
    chk_assert(buf != nullptr && size > 0, buf);
    char line[kPathSize];
    str_join_args(argc, argv, line, sizeof(line));
    str_safecopy(buf, size, line);
    return buf;
}

// ---------------------------------------------------------------------------------------------
// Paths and directories

char* os_path_2_local(const char* src, char* out, uint64_t size)
{
    chk_assert(out != nullptr && size > 0, out);
    // Cleared before src is read, so a null or too long src yields an empty text, and src must not
    // be the same buffer as out.
    out[0] = '\0';
    if (src == nullptr)
        return out;
    if (strncmp(src, "file://", 7) == 0) {
        src += 7;
        if (strncmp(src, "\\?\\", 3) == 0)
            src += 3;
    }
    char work[8192];
    if (str_safecopy(work, sizeof(work), src) != 0)
        return out;
    for (char* p = work; *p != '\0'; ++p) {
        if (*p == '\\')
            *p = '/';
    }
    str_safecopy(out, size, work);
    return out;
}

int32_t os_mkdir_default(const char* path)
{
    return os_mkdir(path, 0755, -1, -1);
}

int32_t os_mkdirs(const char* path)
{
    chk_assert(path != nullptr, -1);
    char work[kPathSize];
    if (str_safecopy(work, sizeof(work), path) != 0) {
        errno = ENAMETOOLONG;
        return -1;
    }
    // Starts at the second character so that a leading "/" is not cut to an empty path. For
    // "/a/b/c" the loop makes "/a" and "/a/b", putting a "/" back after each cut, and the call
    // after the loop makes the full path.
    for (char* p = work + 1; *p != '\0'; ++p) {
        if (!is_sep(*p))
            continue;
        *p = '\0';
        if (access(work, F_OK) != 0 && os_mkdir_default(work) != 0)
            return -1;
        *p = '/';
    }
    return os_mkdir_default(work);
}

int32_t os_mkdirs_parent(const char* path)
{
    chk_assert(path != nullptr, -1);
    char work[kPathSize];
    if (str_safecopy(work, sizeof(work), path) != 0) {
        errno = ENAMETOOLONG;
        return -1;
    }
    // Ends on the last separator: "/a/b/f" and "/a/b/" both lead to os_mkdirs("/a/b"), while "f"
    // is refused with EINVAL.
    char* cut = nullptr;
    for (char* p = work; *p != '\0'; ++p) {
        if (is_sep(*p))
            cut = p;
    }
    if (cut == nullptr) {
        errno = EINVAL;
        return -1;
    }
    if (cut == work)
        return 0;  // the parent is the root
    *cut = '\0';
    return os_mkdirs(work);
}

int32_t os_readlink_abs(const char* path, char* buf, uint64_t size)
{
    chk_assert(path != nullptr && buf != nullptr && size > 0, -1);
    char target[kPathSize];
    if (os_readlink(path, target, sizeof(target)) < 0) {
        buf[0] = '\0';
        return -1;
    }
    if (target[0] == '/')
        return str_safecopy(buf, size, target) == 0 ? 0 : -1;
    char dir[kPathSize];
    if (str_safecopy(dir, sizeof(dir), path) != 0) {
        buf[0] = '\0';
        return -1;
    }
    // A relative target counts from the link's own directory: link "/a/l" with target "b" gives
    // "/a/b". Only one link is followed, so the result may itself be a link.
    path_get_dir(dir);
    if (dir[0] == '\0' && getcwd(dir, sizeof(dir)) == nullptr) {
        // A link named without a directory lies in the current one.
        buf[0] = '\0';
        return -1;
    }
    path_join(buf, size, dir, target);
    return buf[0] != '\0' ? 0 : -1;
}

int32_t os_path_resolve_link(const char* path, char* out, uint64_t size)
{
    chk_assert(path != nullptr && out != nullptr && size > 0, -1);
    // Any failure to read a link leads to the fallback below, a missing path included, so a result
    // of 0 does not prove that the path exists.
    if (os_readlink_abs(path, out, size) == 0)
        return 0;
    return str_safecopy(out, size, path) == 0 ? 0 : -1;
}

// ---------------------------------------------------------------------------------------------
// Purge

int32_t os_dir_purge(const char* dir, const char* pattern, int32_t keep)
{
    chk_assert(dir != nullptr && keep >= 0, -1);
    os_dir* d = os_opendir_pattern(dir, pattern);
    if (d == nullptr)
        return -1;
    // Names are copied because the reader reuses its item, and removal waits until reading has
    // ended so that the directory does not change under it.
    std::vector<std::string> names;
    while (os_dir_item* it = os_readdir(d)) {
        if (strcmp(it->name, ".") == 0 || strcmp(it->name, "..") == 0)
            continue;
        if ((it->st.type & OS_DIR_TYPE_KIND_MASK) == OS_DIR_TYPE_FILE)
            names.emplace_back(it->name);
    }
    if (names.size() > static_cast<size_t>(keep)) {
        // Sorts by bytes, not by age or number: of "log.10" and "log.9" with keep 1, "log.10" is
        // removed.
        std::sort(names.begin(), names.end());
        size_t drop = names.size() - static_cast<size_t>(keep);
        char full[kPathSize];
        // d->path is still needed here, so d is closed after the loop. A failed removal is only
        // logged and the result stays 0.
        for (size_t i = 0; i < drop; ++i) {
            path_join(full, sizeof(full), d->path, names[i].c_str());
            if (full[0] != '\0' && os_remove(full) != 0)
                LOG2(LOG2_VERB | LOG2_ERRNO, LOG_TAG, "remove [%s] err: ", full);
        }
    }
    os_closedir(d);
    return 0;
}
