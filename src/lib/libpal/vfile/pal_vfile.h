// Virtual files: a buffered, stdio-like stream (vfile) over a numbered driver, and the driver
// registry (file, text, temporary file, command output, descriptor).
#pragma once

#include <cstdint>

struct pl_mutex;
struct ptr_array;

// ---------------------------------------------------------------------------------------------
// Driver table. A handle of 0 is what a failing open returns.

struct vfile_drv {
    // Volume and archive drivers only; none of the registered drivers has them.
    uintptr_t (*mount)(const char* path, uintptr_t* out_handle);
    void (*unmount)(uintptr_t mount);
    uintptr_t (*open)(void* user, const char* path, uint32_t flags);
    int32_t (*close)(uintptr_t h);                                // 0 on success
    int64_t (*size)(uintptr_t h);
    int64_t (*seek)(uintptr_t h, int64_t offset, int whence);     // new position, <0 on failure
    int64_t (*read)(uintptr_t h, void* buf, uint64_t len);        // 0 at the end, <0 on failure
    int64_t (*write)(uintptr_t h, const void* data, uint64_t len); // <0 on failure
    int32_t (*flush)(uintptr_t h);                                // 0 on success
    void* user;                                                   // first argument of open
};

// Driver numbers.
enum : int32_t {
    VFILE_DRV_FILE = 0,  // files through the file layer
    VFILE_DRV_STR = 1,   // a NUL-terminated text in memory (not copied)
    VFILE_DRV_TMP = 2,   // an anonymous temporary file
    VFILE_DRV_CMD = 3,   // the output of a command (run without a shell)
    VFILE_DRV_FD = 4,    // an open descriptor (handles come from zqfile_open_handle)
};

// ---------------------------------------------------------------------------------------------
// The vfile.

inline constexpr uint32_t VFILE_MAGIC = 0x5646494C;  // "VFIL"
inline constexpr uint64_t VFILE_BUF_SIZE = 262144;

// vfile flags.
enum : uint32_t {
    VFILE_F_WRONLY = 0x2,   // reads fail
    VFILE_F_RDONLY = 0x4,   // writes fail; not kept in g_write_fp_array
    VFILE_F_APPEND = 0x8,   // tell uses the end of the file while output is pending
    VFILE_F_BINARY = 0x10,  // no CR handling, no byte-order-mark check
    VFILE_F_EOF = 0x100,    // end of file reached by a read
    VFILE_F_ERR = 0x200,    // a read or write failed (sticky)
    VFILE_F_VOL = 0x800,    // opened through a volume path ("0:" to "9:")
};

// One allocation: the record, then its buffer.
struct vfile {
    uint32_t magic;          // VFILE_MAGIC while alive, 0 once freed
    uint32_t flags;
    const vfile_drv* drv;
    uint8_t* rpos;           // read cursor / end of buffered input (NULL when not reading)
    uint8_t* rend;
    uint8_t* wend;           // end of the write area, write cursor, start of pending output
    uint8_t* wpos;           // (all NULL when not writing)
    uint8_t* wbase;
    uint8_t* buf;            // directly behind the record
    uint64_t buf_size;
    pl_mutex* lock;
    uint32_t owns;           // 1: closing the vfile closes the driver handle
    uintptr_t handle;
    uintptr_t mount;         // mount handle of a volume path, 0 otherwise
};

// Every vfile that is not read-only; and the mounted volumes (always empty here). Created by
// zqfile_init, freed by zqfile_exit.
extern ptr_array* g_write_fp_array;
extern ptr_array* g_vfs_mount_array;

// Mode text and share code -> open flags of the file layer and vfile flags; 0 or -1 (an unknown
// share code also sets errno from status -2).
int32_t zqfile_parse_mode(const char* mode, int32_t share, uint32_t* open_flags, uint32_t* vflags);

vfile* zqfile_open(const char* name, const char* mode, int32_t share);
vfile* zqfile_fopen(const char* name, const char* mode);  // share code 32
// Read-only vfile over a NUL-terminated text that must outlive it.
vfile* zqfile_open_str(const char* text);
vfile* zqfile_open_drv(int32_t drv, const char* arg, const char* mode);
vfile* zqfile_open_handle(uintptr_t handle, int32_t drv, uint32_t owns, const char* mode);
// 0, or non-zero when the final flush or the driver's close failed. Pending output is always
// written, also for a vfile that does not own its handle.
int32_t zqfile_close(vfile* f);

uint64_t zqfile_fread(void* dst, uint64_t size, uint64_t count, vfile* f);
char* zqfile_fgets(char* buf, int32_t size, vfile* f);
uint64_t zqfile_fwrite(const void* data, uint64_t size, uint64_t count, vfile* f);
// NULL flushes every vfile of g_write_fp_array and returns 0.
int32_t zqfile_fflush(vfile* f);
int32_t zqfile_fseek(vfile* f, int64_t offset, int whence);
int64_t zqfile_ftell(vfile* f);
int32_t zqfile_feof(vfile* f);
int32_t zqfile_ferror(vfile* f);
// No cipher is available to virtual files: always -1.
int32_t zqfile_set_crypt(vfile* f, int32_t alg, const char* key);

// Starts the platform when that has not happened (pl_init) and makes sure the drivers are
// registered.
void zqfile_check_api();

// ---------------------------------------------------------------------------------------------
// Registry.

// Called once by pl_init: creates the arrays, registers the five drivers and wraps the standard
// streams in vfiles; 0.
int32_t zqfile_init();
// Called by pl_exit: flushes every write vfile, closes the standard-stream vfiles, frees the
// arrays; 0.
int32_t zqfile_exit();
// Table of a registered driver; NULL for an unknown or negative number.
const vfile_drv* zqfile_drv_get(int32_t drv);
// Puts a table under one of the fixed driver numbers (0 to 4); 0, or -1 for another number or
// a NULL table. zqfile_init uses it for the five drivers.
int32_t zqfile_drv_register(int32_t drv, const vfile_drv* table);
// Register functions of the five drivers (zqfile_init calls them).
void vfile_drv_file_register();
void vfile_drv_str_register();
void vfile_drv_tmp_register();
void vfile_drv_cmd_register();
void vfile_drv_fd_register();
// Volume paths ("<digit>:..."): handle, 0 on failure, or (uintptr_t)-1 when the name is no
// volume path. No volume is ever mounted here.
uintptr_t zqfile_vfs_open(const char* name, uint32_t open_flags, const vfile_drv** out_drv,
                          uintptr_t* out_mount);

// The standard-stream vfiles made by zqfile_init (PL_STD_IN, PL_STD_OUT, PL_STD_ERR of the file
// layer); NULL before zqfile_init or after zqfile_exit.
vfile* zqfile_std_get(int32_t idx);
