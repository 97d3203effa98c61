// Process and file-system services beside the file layer: environment variables, the running
// executable, shared libraries, directory creation, links, removal and the directory reader.
#pragma once

#include <cstdint>
#include <dirent.h>

#include "libpal/os/pal_file.h"

// ---------------------------------------------------------------------------------------------
// Environment.

const char* os_getenv(const char* name);
// The system result (0, or -1 with errno).
int os_setenv(const char* name, const char* value, int overwrite);
// Formats the value into 256 bytes (a value that does not fit is refused: -1, nothing set) and
// sets it, overwriting.
int os_setenv_fmt(const char* name, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
// Decimal value of the variable; 0 when unset.
int32_t os_getenv_int(const char* name);
// Size with unit suffixes; 0 when unset.
uint64_t os_getenv_size(const char* name);

// ---------------------------------------------------------------------------------------------
// Executable and command line.

// Full path of the running executable; 0, or -1 when it cannot be read or does not fit.
int32_t os_exe_get_name(char* buf, uint64_t size);
// The executable's path cut after its last "/" (kept); 0 or -1 (logged).
int32_t os_exe_get_dir(char* buf, uint64_t size);
// Every argument followed by one blank, an argument holding a blank in double quotes. Returns
// buf (empty when the text does not fit).
char* os_cmdline_str(int argc, const char* const* argv, char* buf, uint64_t size);

// ---------------------------------------------------------------------------------------------
// Shared libraries.

// Loads with lazy binding; NULL on failure (dlerror() tells why).
void* os_dlopen(const char* path);
void* os_dlsym(void* h, const char* name);
// os_dlopen with a trace line and a logged failure.
void* os_dlopen2(const char* path);
// The loader's reason for the last failed os_dlopen2 of this thread ("" when none).
const char* os_dlopen2_error();
// Unloads a library of os_dlopen; 0 or -1.
int32_t os_dlclose(void* h);

// ---------------------------------------------------------------------------------------------
// Paths and directories.

// Bounded copy with backslashes turned into "/" and a leading "file://" (and a long-path marker
// after it) removed. Returns out.
char* os_path_2_local(const char* src, char* out, uint64_t size);
// 1 directory, 0 another kind, -1 when the path cannot be examined.
int32_t os_path_is_dir(const char* path);
// 0 (created, or an existing directory) or -1 with errno (EACCES for an existing non-directory).
// The owner is set only when both uid and gid are not -1.
int32_t os_mkdir(const char* path, uint32_t mode, int32_t uid, int32_t gid);
int32_t os_mkdir_default(const char* path);
// Creates every missing component of the path; 0 or -1 with errno.
int32_t os_mkdirs(const char* path);
// os_mkdirs of the path without its last component; -1 when the path has no separator.
int32_t os_mkdirs_parent(const char* path);
// Link target, at most size - 1 bytes, terminated; its length, or -1.
int64_t os_readlink(const char* path, char* buf, uint64_t size);
// Link target made absolute (a relative target is joined to the link's directory); 0 or -1.
int32_t os_readlink_abs(const char* path, char* buf, uint64_t size);
// os_readlink_abs of the path, or the path itself when it is not a link; 0, or -1 when the
// result does not fit.
int32_t os_path_resolve_link(const char* path, char* out, uint64_t size);
int os_remove(const char* path);
int os_remove2(const char* path);
// Sets the mask and returns the previous one.
uint32_t os_umask(uint32_t mask);
// Status of the path, links followed (mode is the system mode word); 0, or -1 with errno.
int32_t os_path_stat(const char* path, os_file_stat* st);
// Effective user id of the process.
uint32_t os_geteuid();

// ---------------------------------------------------------------------------------------------
// Directory reader.

// Item type: kind in the low bits, marks above.
enum : uint32_t {
    OS_DIR_TYPE_DIR = 1,
    OS_DIR_TYPE_FILE = 2,
    OS_DIR_TYPE_SPECIAL = 3,        // FIFO, character or block device, socket
    OS_DIR_TYPE_KIND_MASK = 0xFF,
    OS_DIR_TYPE_LINK = 0x100,       // symbolic link, or a mount point with OS_DIR_F_MOUNT
    OS_DIR_TYPE_SPARSE = 0x400,     // allocated blocks x 512 below the size
    OS_DIR_TYPE_HAS_SUBDIR = 0x1000 // directory holding a subdirectory (OS_DIR_F_SUBDIR)
};

// Reader flags.
enum : uint32_t {
    OS_DIR_F_ABS_LINK = 0x2,   // link targets as absolute paths
    OS_DIR_F_XATTR = 0x4,      // each item carries its extended-attribute list
    OS_DIR_F_SUBDIR = 0x20,    // directory items are tested for a subdirectory
    OS_DIR_F_MOUNT = 0x10000,  // a directory on another device is marked as a link to "."
};

struct os_dir_item {
    os_file_stat st;    // the item's own status; type as above
    char* xattr;        // attribute list text (OS_DIR_F_XATTR), owned, or NULL
    char link[4096];    // link target, "." for a mount point, else empty
    char name[512];
};

struct os_dir {
    DIR* dir;           // system directory stream
    int fd;             // read-only descriptor of the directory, open while the handle lives
    uint32_t flags;     // OS_DIR_F_*
    char* pattern;      // "|"-separated glob list, owned, or NULL
    os_dir_item item;   // the current item, valid until the next read or the close
    uint64_t count;     // entries read from the system, matching or not
    char* path;         // directory path after link resolution, owned
    int64_t dev;        // device number of the directory
};

os_dir* os_opendir_ex(const char* path, const char* pattern, uint32_t flags);
os_dir* os_opendir(const char* path);
os_dir* os_opendir_pattern(const char* path, const char* pattern);
// The next item, or NULL at the end (errno 0 at a clean end).
os_dir_item* os_readdir(os_dir* d);
int32_t os_closedir(os_dir* d);
// 1 when the directory holds a subdirectory ("." and ".." do not count), 0 when not, -1 when it
// cannot be opened.
int32_t os_dir_is_has_subdir(const char* path);
// Keeps the last `keep` regular files matching the pattern in name order, removes the others;
// 0, or -1 when the directory cannot be opened.
int32_t os_dir_purge(const char* dir, const char* pattern, int32_t keep);
