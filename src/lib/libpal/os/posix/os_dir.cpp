// Directory creation, links, removal and the directory reader over the POSIX calls.
#include "libpal/env/pal_env.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "libpal/basic/pal_err.h"
#include "libpal/basic/pal_mem.h"
#include "libpal/string/pal_path.h"
#include "libpal/string/pal_str.h"
#include "liblog/log2.h"

// Makes, tests and removes paths with POSIX calls, and reads a directory entry by entry. A reader
// begins in os_opendir_ex, which resolves the path and gathers the stream, descriptor, path and
// pattern in one os_dir. os_readdir then fills the single item inside that os_dir, and os_closedir
// releases the whole. Because the item is reused, a returned pointer and its xattr hold only until
// the next os_readdir or os_closedir on the same reader.
#define LOG_TAG "pal"

namespace {

constexpr uint64_t kPathSize = 4096;

// Matches exactly "." and "..": a name such as "..a" fails on its third character, and an empty
// name fails on the first test.
inline bool is_dot_name(const char* n)
{
    return n[0] == '.' && (n[1] == '\0' || (n[1] == '.' && n[2] == '\0'));
}

// Kind of a mode: 1 directory, 2 regular file, 3 FIFO, device or socket, 0 unknown.
uint32_t kind_of(mode_t m)
{
    if (S_ISDIR(m))
        return OS_DIR_TYPE_DIR;
    if (S_ISREG(m))
        return OS_DIR_TYPE_FILE;
    if (S_ISFIFO(m) || S_ISCHR(m) || S_ISBLK(m) || S_ISSOCK(m))
        return OS_DIR_TYPE_SPECIAL;
    // A symbolic link ends here too; os_readdir sorts links out before it treats 0 as an
    // unrecognized mode.
    return 0;
}

// Leaves o->type alone, so os_readdir may set the type before or after this call.
void copy_stat(os_file_stat* o, const struct stat& st)
{
    o->mode = st.st_mode;
    o->uid = st.st_uid;
    o->gid = st.st_gid;
    o->size = st.st_size;
    o->atime = {static_cast<int64_t>(st.st_atim.tv_sec), static_cast<int32_t>(st.st_atim.tv_nsec)};
    o->mtime = {static_cast<int64_t>(st.st_mtim.tv_sec), static_cast<int32_t>(st.st_mtim.tv_nsec)};
    o->ctime = {static_cast<int64_t>(st.st_ctim.tv_sec), static_cast<int32_t>(st.st_ctim.tv_nsec)};
    o->nlink = st.st_nlink;
    o->dev = static_cast<int64_t>(st.st_dev);
    o->rdev = static_cast<int64_t>(st.st_rdev);
    o->ino = st.st_ino;
    o->blksize = st.st_blksize;
    o->blocks = st.st_blocks;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Paths and directories

int32_t os_path_is_dir(const char* path)
{
    struct stat st;
    if (path == nullptr || stat(path, &st) != 0)
        return -1;
    return S_ISDIR(st.st_mode) ? 1 : 0;
}

// An existing directory counts as success and keeps its mode and owner. A new one gets the mode
// less the process umask, and its owner is changed only when both uid and gid differ from -1.
int32_t os_mkdir(const char* path, uint32_t mode, int32_t uid, int32_t gid)
{
    chk_assert(path != nullptr, -1);
    struct stat st;
    if (stat(path, &st) == 0) {
        if (S_ISDIR(st.st_mode))
            return 0;
        errno = EACCES;
        return -1;
    }
    if (mkdir(path, static_cast<mode_t>(mode)) != 0) {
        // The stat below may overwrite errno, so the reason mkdir gave is kept and put back.
        int e = errno;
        // Made by someone else in the meantime.
        if (e == EEXIST && stat(path, &st) == 0 && S_ISDIR(st.st_mode))
            return 0;
        errno = e;
        return -1;
    }
    if (uid != -1 && gid != -1) {
        // If the owner cannot be set, the result is -1 but the new directory stays in place.
        if (chown(path, static_cast<uid_t>(uid), static_cast<gid_t>(gid)) != 0)
            return -1;
    }
    return 0;
}

// Returns the length stored, not the full length of the target: with size 4 and target "abcdef"
// the buffer gets "abc" and the result is 3.
int64_t os_readlink(const char* path, char* buf, uint64_t size)
{
    chk_assert(path != nullptr && buf != nullptr && size > 0, -1);
    // Read whole (a target is at most PATH_MAX - 1 bytes), then cut to the caller's room.
    char target[PATH_MAX];
    ssize_t n = readlink(path, target, sizeof(target));
    if (n < 0) {
        buf[0] = '\0';
        return -1;
    }
    // One byte is kept for the terminator, which readlink does not write.
    uint64_t len = static_cast<uint64_t>(n) < size ? static_cast<uint64_t>(n) : size - 1;
    memcpy(buf, target, len);
    buf[len] = '\0';
    return static_cast<int64_t>(len);
}

int os_remove(const char* path)
{
    chk_assert(path != nullptr, -1);
    // The C library's remove unlinks a file and calls rmdir on a directory, so a directory must be
    // empty.
    return remove(path);
}

int os_remove2(const char* path)
{
    return os_remove(path);
}

// ---------------------------------------------------------------------------------------------
// Directory reader

os_dir* os_opendir_ex(const char* path, const char* pattern, uint32_t flags)
{
    chk_assert(path != nullptr, nullptr);
    char real[kPathSize];
    if (os_path_resolve_link(path, real, sizeof(real)) != 0)
        return nullptr;
    DIR* ds = opendir(real);
    if (ds == nullptr)
        return nullptr;
    struct stat st;
    // Declared ahead of the first goto, with values that tell the cleanup what has been acquired
    // so far.
    int fd = -1;
    os_dir* d = nullptr;
    if (stat(real, &st) != 0)
        goto fail;
    fd = open(real, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        goto fail;
    // Zeroed memory matters here: the cleanup and os_readdir read path, pattern and item.xattr
    // before anything may have set them.
    d = static_cast<os_dir*>(os_malloc0(sizeof(os_dir)));
    if (d == nullptr)
        goto fail;
    d->dir = ds;
    d->fd = fd;
    d->flags = flags;
    // Device of the opened directory, against which os_readdir compares subdirectories to find
    // mount points.
    d->dev = static_cast<int64_t>(st.st_dev);
    d->path = os_strdup(real);
    if (d->path == nullptr)
        goto fail;
    // An empty pattern is stored as none, so every entry matches.
    if (pattern != nullptr && pattern[0] != '\0') {
        d->pattern = os_strdup(pattern);
        if (d->pattern == nullptr)
            goto fail;
    }
    return d;
fail:
    {
        // The closing and freeing below may change errno; the caller should see the cause of the
        // failure.
        int e = errno;
        if (d != nullptr) {
            os_free(d->path);
            os_free(d->pattern);
            os_free(d);
        }
        if (fd >= 0)
            close(fd);
        closedir(ds);
        errno = e;
    }
    return nullptr;
}

os_dir* os_opendir(const char* path)
{
    return os_opendir_ex(path, nullptr, 0);
}

os_dir* os_opendir_pattern(const char* path, const char* pattern)
{
    return os_opendir_ex(path, pattern, 0);
}

os_dir_item* os_readdir(os_dir* d)
{
    chk_assert(d != nullptr, nullptr);
    os_dir_item* it = &d->item;
    os_free(it->xattr);
    // Cleared at once, because at the end of the directory the function returns before the memset,
    // and os_closedir would otherwise free the same pointer again.
    it->xattr = nullptr;
    it->link[0] = '\0';

    struct dirent* ent;
    for (;;) {
        // readdir returns null both at the end and on an error, and only errno tells them apart.
        errno = 0;
        ent = readdir(d->dir);
        if (ent == nullptr)
            return nullptr;  // errno stays 0 at a clean end
        // Counts entries read, including those the pattern then rejects.
        ++d->count;
        if (d->pattern == nullptr || pl_glob_match_list(ent->d_name, d->pattern))
            break;
    }

    // Nothing from the previous entry may show through, since an entry that cannot be examined is
    // returned with just its name.
    memset(it, 0, sizeof(*it));
    str_safecopy_trunc(it->name, sizeof(it->name), ent->d_name);
    char full[kPathSize];
    path_join(full, sizeof(full), d->path, ent->d_name);

    struct stat st;
    if (full[0] == '\0' || lstat(full, &st) != 0)
        return it;  // gone (or unreachable) since the entry was read: the name only

    // lstat describes the link itself, so for a link this gives 0 and the kind is taken from the
    // target below.
    uint32_t type = kind_of(st.st_mode);
    bool is_link = S_ISLNK(st.st_mode);
    if (is_link) {
        if ((d->flags & OS_DIR_F_ABS_LINK) != 0)
            os_readlink_abs(full, it->link, sizeof(it->link));
        else
            os_readlink(full, it->link, sizeof(it->link));
        struct stat ts;
        // A link whose target is missing or of no known kind is reported as a file.
        type = OS_DIR_TYPE_FILE;
        if (stat(full, &ts) == 0) {
            uint32_t k = kind_of(ts.st_mode);
            if (k != 0)
                type = k;
        }
        type |= OS_DIR_TYPE_LINK;
    } else if (type == 0) {
        log_err("dir=[%s] item=[%s] unrecognized mode 0x%x", d->path, it->name,
                static_cast<unsigned>(st.st_mode));
        type = OS_DIR_TYPE_FILE;
    }

    if ((d->flags & OS_DIR_F_XATTR) != 0)
        it->xattr = os_get_file_xattr_info(full);

    if ((type & OS_DIR_TYPE_KIND_MASK) == OS_DIR_TYPE_DIR) {
        // A directory on another device than its parent is a mount point; it is marked as a link
        // with the target ".".
        if ((d->flags & OS_DIR_F_MOUNT) != 0 && static_cast<int64_t>(st.st_dev) != d->dev) {
            type |= OS_DIR_TYPE_LINK;
            str_safecopy(it->link, sizeof(it->link), ".");
        }
        if ((d->flags & OS_DIR_F_SUBDIR) != 0) {
            int32_t r = os_dir_is_has_subdir(full);
            if (r == 1)
                type |= OS_DIR_TYPE_HAS_SUBDIR;
            else if (r < 0)
                LOG2(LOG2_VERB | LOG2_ERRNO, LOG_TAG, "os_dir_is_has_subdir [%s] err: ", full);
        }
    } else if (!is_link && st.st_blocks * 512 < st.st_size) {
        // The status of a link describes the link itself: no sparse mark for it.
        type |= OS_DIR_TYPE_SPARSE;
    }

    it->st.type = type;
    copy_stat(&it->st, st);
    // The probes above may have left an errno behind although the entry itself was read well.
    errno = 0;
    return it;
}

// Frees the reader together with its item, so entries obtained from it must not be used
// afterwards. A null reader is accepted.
int32_t os_closedir(os_dir* d)
{
    if (d == nullptr)
        return 0;
    os_free(d->item.xattr);
    if (d->dir != nullptr)
        closedir(d->dir);
    if (d->fd >= 0)
        close(d->fd);
    os_free(d->pattern);
    os_free(d->path);
    os_free(d);
    return 0;
}

// Returns 1 at the first real subdirectory, 0 if none is found and -1 if the directory cannot be
// opened. Links to directories do not count.
int32_t os_dir_is_has_subdir(const char* path)
{
    chk_assert(path != nullptr, -1);
    DIR* ds = opendir(path);
    if (ds == nullptr)
        return -1;
    int32_t found = 0;
    while (struct dirent* ent = readdir(ds)) {
        if (is_dot_name(ent->d_name))
            continue;
        if (ent->d_type == DT_DIR) {
            found = 1;
            break;
        }
        // Some file systems do not fill in d_type; such entries need a stat, made relative to the
        // open directory and without following links.
        if (ent->d_type == DT_UNKNOWN) {
            struct stat st;
            if (fstatat(dirfd(ds), ent->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                S_ISDIR(st.st_mode)) {
                found = 1;
                break;
            }
        }
    }
    closedir(ds);
    return found;
}
