// Block device layer: one interface over every storage back end (driver). The registry of
// drivers, the opening of a device from its name (query parameters, volume window), reads and
// writes at volume-relative offsets, the control codes, the device description and the hooks
// for digests, byte counts, pattern writes and packed transfer.
#pragma once

#include <cstdint>
#include <cstring>

#include "libpal/basic/pal_err.h"
#include "libpal/os/pal_file.h"

struct bd_dev;
struct bd_open_args;

// Contexts of other modules a device may own; NULL while unused.
struct cipher_bs_ctx;    // block cipher of an encrypted device
struct file_hash_ctx;    // local range digest job
struct file_bcount_ctx;  // local byte-value counter
struct pwritex_ctx;      // pattern writer

// ---------------------------------------------------------------------------------------------
// Open flags. The low bits are the file layer's (OS_FILE_*); this layer tests read-only and adds
// sparse writing, plus two bits of its own.

enum : int32_t {
    BD_O_RDONLY = 0x1,
    BD_O_WRONLY = 0x2,
    BD_O_RDWR = 0x4,
    BD_O_CREATE = 0x8,
    // Keep the existing contents: no truncation at open and none when the write is done. The
    // descriptor is never opened in append mode (positional writes would all land at the end).
    BD_O_APPEND = 0x10,
    BD_O_TRUNC = 0x20,
    BD_O_DIRECT = 0x40,
    BD_O_INPUT = 0x80,      // set by the copy engine on its input; carried, never interpreted
    BD_O_SYNC = 0x800,
    BD_O_PROBE = 0x8000,    // ask the drivers' probes even for a plain path
    BD_O_VSS = 0x10000,
    BD_O_SPARSE = 0x20000,  // added by the file driver
};

// Driver type numbers.
enum : uint32_t {
    BD_DRV_FILE = 1,
    BD_DRV_KMEM = 2,
    BD_DRV_MEM = 3,
    BD_DRV_ZQSD = 4,
    BD_DRV_CURL = 5,
    BD_DRV_ZQZ = 6,
    BD_DRV_ZQI = 7,
    BD_DRV_VDI = 8,
    BD_DRV_VMDK2 = 9,
    BD_DRV_SMIF = 10,
    BD_DRV_AFF4 = 11,
};

// Device kinds of the information record: the file layer's (OS_FILE_TYPE_*) plus the fixed-size
// device that the memory drivers and images report.
enum : int32_t {
    BD_KIND_DIR = 1,
    BD_KIND_FILE = 2,
    BD_KIND_VIRT = 3,
    BD_KIND_BLOCK = 5,
    BD_KIND_FIXED = 6,
};

// Size types (bd_size_type).
enum : int32_t {
    BD_SIZE_FIXED = 1,
    BD_SIZE_EXTENSIBLE = 2,
    BD_SIZE_UNLIMITED = 3,
};

// ---------------------------------------------------------------------------------------------
// Control codes of bd_ioctl.

enum : int32_t {
    BLOCK_SYNC = 5,              // none
    BLOCK_SEEK = 6,              // u64 offset (volume-relative from callers, absolute to drivers)
    BLOCK_GET_OFFSET = 7,        // u64 out
    BLOCK_TRUNCATE = 8,          // u64 size
    BLOCK_GET_SECTOR_SIZE = 9,   // u32 out
    BLOCK_GET_SIZE_TYPE = 10,    // u32 out
    BLOCK_WRITE_DONE = 11,       // none: the copy has written everything it was to write
    BLOCK_GET_PACK_ALGO = 12,    // u32 out
    BLOCK_GET_PACK_PARAM = 13,   // bd_pack_param
    BLOCK_SET_PACK_PARAM = 14,   // bd_pack_param
    BLOCK_GET_VOLUME = 15,       // bd_volume_arg
    BLOCK_IS_FILE = 16,          // u32 out
    BLOCK_CHAIN_CPREAD = 17,     // bd_chain_arg
    BLOCK_CHAIN_CPWRITE = 18,    // bd_chain_arg
    BLOCK_PWRITEX_EXEC = 19,     // bd_pwritex_exec_arg
    BLOCK_HASH_INIT = 20,        // bd_hash_req
    BLOCK_HASH_CAL = 21,         // bd_range_arg
    BLOCK_HASH_GET = 22,         // bd_hash_get_arg
    BLOCK_HASH_BS_GET = 23,      // bd_hash_bs_get_arg
    BLOCK_COUNT_INIT = 24,       // bd_count_req
    BLOCK_COUNT_CAL = 25,        // bd_range_arg
    BLOCK_PWRITEX_INIT = 26,     // bd_pwritex_init_arg
    BLOCK_GET_HASH_ALGO = 27,    // u64 out
    BLOCK_GET_RAW_INFO = 28,     // os_file_info
    BLOCK_GET_INFO = 29,         // bd_info
    BLOCK_GET_ERROR = 30,        // errp
    BLOCK_GET_NAME = 31,         // const char* out
    BLOCK_GET_CACHE_NAME = 32,   // bd_cache_name_arg (no device needed)
    // u32 out: 1 when the device can be closed and opened again at an offset with its data intact.
    // 0 for a RAM disk (a new open is an empty disk) and for streams. Answered by the layer from
    // the driver's BLOCK_IS_VOLATILE and BLOCK_IS_STREAM.
    BLOCK_CAN_REOPEN = 33,
    // u32 out: 1 for a stream (standard streams, pipes, FIFOs, sockets, terminals): only its
    // current position can be read or written, so no seek, retry or re-read at an offset.
    BLOCK_IS_STREAM = 34,
    // u32 out: 1 when the device's data ends with the device (RAM disk).
    BLOCK_IS_VOLATILE = 35,
};

// Hash-algorithm mask a local device offers (BLOCK_GET_HASH_ALGO): every algorithm.
inline constexpr uint64_t BD_HASH_ALGO_ALL = 0xfff;

// ---------------------------------------------------------------------------------------------
// Records.

// One static record per driver, filled by its register function and never freed. Offsets given
// to the operations are absolute device offsets (the layer applies the volume window) or -1 for
// the driver's current position.
struct bd_drv {
    uint32_t type;
    void* user_data;
    const char* name;
    // 0 accepts the name; anything else refuses.
    int (*bdrv_probe)(const char* path, int32_t oflag, void* user_data);
    // Driver handle, or NULL after filling args->dev->errp.
    void* (*bdrv_open)(const char* path, bd_open_args* args);
    int (*bdrv_close)(void* handle);
    int64_t (*bdrv_read)(bd_dev* dev, void* handle, int64_t offset, void* buf, uint64_t len);
    int64_t (*bdrv_readz)(bd_dev* dev, void* handle, int64_t offset, void* buf, uint64_t len,
                          int64_t* packed_len);
    int64_t (*bdrv_write)(bd_dev* dev, void* handle, int64_t offset, const void* buf, uint64_t len);
    int64_t (*bdrv_writez)(bd_dev* dev, void* handle, int64_t offset, const void* buf, uint64_t len,
                           int64_t packed_len);
    int64_t (*bdrv_size)(bd_dev* dev, void* handle);
    // Unknown codes fail with status -37.
    int64_t (*bdrv_ioctl)(bd_dev* dev, void* handle, int32_t code, void* arg, int64_t arg_len);
};

// Arguments of the one bdrv_open call of bd_open2s.
struct bd_open_args {
    void* data;         // the caller's opaque pointer (the copy engine's cancel record)
    int32_t oflag;      // effective open flags; a driver may add bits
    int32_t vol_idx;    // volume asked for (0 = whole device); informative
    bd_dev* dev;        // the device being opened
    void* user_data;    // the driver's user_data
    const char* name;   // the name exactly as the caller gave it
};

// An open device, allocated by bd_open2s and released only by bd_close.
struct bd_dev {
    void* handle;            // the driver's handle
    int64_t fsize;           // size of the whole device at open (0 for a new or empty output)
    int32_t sector_size;     // 512, 1024, 2048 or 4096 after a successful open
    char* name;              // owned copy of the name as the caller gave it
    uint8_t self_pos;        // 1: the driver keeps the position; offset -1 goes to it unchanged
    int64_t offset;          // current position (volume-relative) for drivers without self_pos
    int64_t vol_start;       // absolute byte offset of the volume window
    uint64_t vol_size;       // window size; 0 means no fixed window (the driver's size)
    cipher_bs_ctx* cipher;   // owned; NULL when not encrypted
    file_hash_ctx* hash;     // owned
    uint8_t hash_local;
    file_bcount_ctx* bcount; // owned
    uint8_t count_local;
    pwritex_ctx* pwritex;    // owned pattern writer; NULL until initialised
    bd_drv* drv;
    uint8_t packed_read;
    uint8_t packed_write;
    uint8_t window;          // 1 when a volume window (sector_off or vol_idx) was asked for
    int32_t oflag;           // effective open flags given to the driver
    // Scratch of an encrypted device: a write is enciphered into it, never in the caller's
    // buffer. Page-aligned, grown to the longest write; owned.
    uint8_t* crypt_buf;
    uint64_t crypt_buf_len;
    struct errp errp;        // the device's last error
};

// Device description (BLOCK_GET_INFO).
struct bd_info {
    int32_t kind;
    int32_t size_type;        // 1 fixed, 2 extensible, 3 unlimited
    int32_t sector_size;
    int64_t vol_start;
    int64_t size;             // volume size, or the device size without a window
    int64_t offset;           // current position, volume-relative
    const char* size_type_name;
    char type_name[64];
    char info[128];
};

// Pack negotiation between an input and an output (kept by the copy engine).
struct bd_pack_info {
    int32_t packed;       // out: 1 when packed transfer is on
    int32_t sector_size;  // in: the job's sector size
    uint64_t block_len;   // in: the job's block size; out: the zqz side's block length
};
static_assert(sizeof(bd_pack_info) == 16, "bd_pack_info is 16 bytes");

// BLOCK_GET_PACK_PARAM / BLOCK_SET_PACK_PARAM.
struct bd_pack_param {
    uint32_t is_new;      // 1 when the image was empty at open
    uint32_t pack_type;   // compression method id: 0 none, 1 lz4
    uint32_t sector_size;
    uint64_t block_len;
};
static_assert(sizeof(bd_pack_param) == 24, "bd_pack_param is 24 bytes");

// Digest request (BLOCK_HASH_INIT travels as these 8216 bytes).
struct bd_hash_req {
    uint32_t hash_flag;   // mask of algorithms
    uint64_t bs;          // block size of the block-parallel digests
    uint8_t use_pool;
    uint8_t force_local;
    char ctx_text[8192];  // resume text: the job continues from it (empty: from the start);
                          // bd_hash_cal writes the text after each range back here
};
static_assert(sizeof(bd_hash_req) == 8216, "bd_hash_req is 8216 bytes");

// Byte-count request (BLOCK_COUNT_INIT travels as these 4120 bytes).
struct bd_count_req {
    uint32_t kind;        // 0
    uint64_t bs;
    uint8_t use_pool;
    uint8_t force_local;
    char counts_text[4096];  // initial counts (resume text); empty = all zero
};
static_assert(sizeof(bd_count_req) == 4120, "bd_count_req is 4120 bytes");

// Argument records of the control codes; the argument length is the record's size.
struct bd_chain_arg {         // BLOCK_CHAIN_CPREAD / BLOCK_CHAIN_CPWRITE
    const void* req;
    uint64_t req_len;
    void* reply;
    uint64_t reply_cap;
};
struct bd_pwritex_init_arg {  // BLOCK_PWRITEX_INIT
    int32_t fill;             // 0-255 a byte value, 256 random data
    uint64_t buf_len;
};
struct bd_pwritex_exec_arg {  // BLOCK_PWRITEX_EXEC
    int32_t fill;
    uint64_t offset;          // volume-relative
    uint64_t len;
};
struct bd_range_arg {         // BLOCK_HASH_CAL / BLOCK_COUNT_CAL
    uint64_t offset;
    uint64_t len;
    char* text;
    uint64_t cap;
};
struct bd_hash_get_arg {      // BLOCK_HASH_GET
    uint32_t alg;
    void* buf;
    uint64_t cap;
};
struct bd_hash_bs_get_arg {   // BLOCK_HASH_BS_GET
    uint64_t unused;
    char* text;
    uint64_t cap;
};
struct bd_volume_arg {        // BLOCK_GET_VOLUME
    int64_t vol_start;
    uint64_t vol_size;
};
struct bd_cache_name_arg {    // BLOCK_GET_CACHE_NAME
    const char* name;
    char* buf;
    uint64_t cap;
};

// ---------------------------------------------------------------------------------------------
// Registry.

// Once only: starts the platform and registers every driver; later calls return 0 at once.
int32_t bd_init();
void bd_drv_add(bd_drv* drv);
// Exit hooks of the drivers, then the lists; 0.
int32_t bd_exit();
// The first driver whose probe accepts the name: zqi, the dynamic list, then the registered list
// from last to first (the file driver accepts everything).
bd_drv* bd_probe_drv(const char* path, int32_t oflag);
// The driver a probing open of the name would use; NULL when the name does not resolve.
bd_drv* bd_find_drv(const char* name);
int32_t bd_get_drv_type(const char* name);
// The driver's name, or "unkown".
const char* bd_get_drv_name(const char* name);

// Register functions of the drivers (their records) and their exit hooks.
bd_drv* bd_file_drv_init();
void bd_file_drv_exit();
bd_drv* bd_mem_drv_init();
void bd_mem_drv_exit();
bd_drv* bd_kmem_drv_init();
bd_drv* bd_zqsd_drv_init();
void bd_zqsd_drv_exit();
bd_drv* bd_zqz_drv_init();
void bd_zqz_drv_exit();
bd_drv* bd_zqi_drv_init();
void bd_zqi_drv_exit();
bd_drv* bd_curl_drv_init();
void bd_curl_drv_exit();
bd_drv* bd_vdi_drv_init();
bd_drv* bd_smif_drv_init();
// Tests only: the candidate file names of one image library (1 vmdk, 2 vhdi, 3 ewf, 4 smraw,
// 5 qcow), NULL-terminated; call before the first bd_init of the process.
void bd_smif_set_candidates_for_test(uint32_t id, const char* const* names);
bd_drv* bd_vmdk2_drv_init();
bd_drv* bd_aff4_drv_init();
void bd_aff4_drv_exit();

// ---------------------------------------------------------------------------------------------
// Device open and close.

// Opens a device from its name; NULL with e filled. data goes to the driver unchanged.
bd_dev* bd_open2s(const char* name, int32_t oflag, void* data, errp* e);
// The same with the failure text copied into text (4096 bytes).
bd_dev* bd_open(const char* name, int32_t oflag, char* text);
bd_dev* bd_open2(const char* name, int32_t oflag, void* data, char* text);
// Releases everything the device owns; the driver's close result.
int bd_close(bd_dev* dev);
// Positions the device at a volume-relative offset (-1: the current position); 0 or -1.
int bd_seek(bd_dev* dev, int64_t offset);

bool bd_sector_size_valid(int64_t size);
int32_t bd_size_type(int32_t kind);
const char* bd_size_type_name(int32_t size_type);
int64_t bd_clip_vol_size(int64_t dev_size, int64_t start, int64_t size);

// ---------------------------------------------------------------------------------------------
// I/O at volume-relative offsets (-1: the current position). Byte counts, 0 at the end, or a
// negative value with the device's errp filled.

int64_t bd_pread(bd_dev* dev, void* buf, uint64_t len, int64_t offset);
int64_t bd_preadz(bd_dev* dev, void* buf, uint64_t len, int64_t* packed_len, int64_t offset);
int64_t bd_pwrite(bd_dev* dev, const void* buf, uint64_t len, int64_t offset);
int64_t bd_pwritez(bd_dev* dev, const void* buf, uint64_t len, int64_t packed_len, int64_t offset);
// Encrypted I/O must be whole 512-byte units; 0 or -1.
int32_t bd_crypt_check(bd_dev* dev, uint64_t len, int64_t offset);
// Attaches the block cipher the query parameters alg and key of the resolved name ask for:
// 0 when none is asked or it is attached, -1 with e filled. The key material is wiped.
int32_t bd_crypt_open(bd_dev* dev, const char* name, const char* resolved, errp* e);
// Closes the cipher (its key schedules are wiped) and frees the scratch; bd_close calls it.
void bd_crypt_close(bd_dev* dev);
// Encrypted I/O at an absolute offset: the whole-unit check, the driver's read deciphered in
// place, or the caller's data enciphered into the scratch and written from there.
int64_t bd_crypt_pread(bd_dev* dev, int64_t abs, void* buf, uint64_t len);
int64_t bd_crypt_pwrite(bd_dev* dev, int64_t abs, const void* buf, uint64_t len);
// Any byte range through whole-sector reads; len or -1.
int64_t bd_pread_buf(bd_dev* dev, void* buf, uint64_t len, int64_t offset);
int64_t bd_get_size(bd_dev* dev);
int32_t bd_set_offset(bd_dev* dev, int64_t offset);
int64_t bd_offset_2_rel(bd_dev* dev, int64_t offset);

// ---------------------------------------------------------------------------------------------
// Control.

int64_t bd_ioctl(bd_dev* dev, int32_t code, void* arg, int64_t arg_len);

// What every driver's control switch answers alike. bd_arg_ok: the argument holds at least
// need bytes, else -2 on the device. bd_ioctl_u32: a u32 answer (flags, the pack algorithm).
// bd_ioctl_raw_info: the BLOCK_GET_RAW_INFO reply with its kind and "bd_type=" text, returned
// for the driver's own fields (nullptr after a size error). bd_ioctl_unsupported: -37.
bool bd_arg_ok(bd_dev* dev, const void* arg, int64_t arg_len, uint64_t need);
int64_t bd_ioctl_u32(bd_dev* dev, void* arg, int64_t arg_len, uint32_t value);
os_file_info* bd_ioctl_raw_info(bd_dev* dev, void* arg, int64_t arg_len, int32_t kind, const char* type_name);
int64_t bd_ioctl_unsupported(bd_dev* dev);
// The size operation of a driver whose size was fixed at open (dev->fsize), and the write of a
// read-only driver (-37).
int64_t bd_drv_fsize(bd_dev* dev, void* handle);
int64_t bd_drv_write_refused(bd_dev* dev, void* handle, int64_t offset, const void* buf, uint64_t len);
// The byte count a read of such a driver serves at offset: len clipped at dev->fsize (0 at or past
// it), or -1 with the device's error for a negative offset.
int64_t bd_drv_read_span(bd_dev* dev, int64_t offset, uint64_t len);
// The control switch of a read-only device of fixed size: the raw-information reply (kind fixed,
// size fsize, "bd_type=<type_name>"), no packing, neither volatile nor a stream, else -37.
int64_t bd_ioctl_fixed_ro(bd_dev* dev, int32_t code, void* arg, int64_t arg_len, const char* type_name);
// The probe of a driver chosen by its extension: 0 when name is a local file name whose path ends
// with ext (any case, e.g. ".vdi"), else -1.
int bd_path_has_ext(const char* name, const char* ext);
// The function pointer behind an address a loaded library gave for a name (os_dlsym); NULL
// stays NULL. For drivers that use a library loaded at run time.
template <class F>
F bd_fn_cast(void* p) {
    static_assert(sizeof(F) == sizeof(p));
    F f;
    std::memcpy(&f, &p, sizeof(f));
    return f;
}
int32_t bd_errno(bd_dev* dev);
const char* bd_strerror(bd_dev* dev);
// Copies the device's last error into e (error callback of the subsystem workers); 0 or -1.
int32_t bd_vperror(void* dev, errp* e);
uint8_t bd_is_file(bd_dev* dev);
// 0 for a RAM disk and for streams: such a device must not be closed and reopened for a retry.
uint8_t bd_can_reopen(bd_dev* dev);
// 1 for a stream: only its current position can be read or written.
uint8_t bd_is_stream(bd_dev* dev);
int32_t bd_cpread_buf(bd_dev* dev, const void* req, uint64_t req_len, void* reply, uint64_t cap);
int32_t bd_cpwrite_buf(bd_dev* dev, const void* req, uint64_t req_len, void* reply, uint64_t cap);
// BLOCK_CHAIN_CPREAD / BLOCK_CHAIN_CPWRITE (bd_chain_arg): the request's base is volume-relative;
// with a window the layer serves it through bd_pread / bd_pwrite, else the driver does. Refused
// (-37) while a cipher is attached.
int64_t bd_chain_ioctl(bd_dev* dev, int32_t code, void* arg, int64_t arg_len);
// Truncates the device to size (volume-relative); refused while a volume window is set.
int64_t bd_truncate(bd_dev* dev, int64_t size);
int64_t bd_sync(bd_dev* dev);
int64_t bd_get_raw_info(bd_dev* dev, os_file_info* info);
int64_t bd_get_info(bd_dev* dev, bd_info* info);
int64_t bd_pwritex_init(bd_dev* dev, int32_t fill, uint64_t buf_len);
int64_t bd_pwritex(bd_dev* dev, int32_t fill, uint64_t len, int64_t offset);
int32_t bd_get_pack_algo(bd_dev* dev);
int64_t bd_get_pack_param(bd_dev* dev, bd_pack_param* param);
int64_t bd_set_pack_param(bd_dev* dev, bd_pack_param* param);
int32_t bd_set_best_pack_mode(bd_dev* in, bd_dev* out, bd_pack_info* info);
void bd_clear_pack_mode(bd_dev* in, bd_dev* out);

// ---------------------------------------------------------------------------------------------
// Digests and byte counts of a volume-relative range; 0 or -1.

int32_t bd_hash_init(bd_dev* dev, bd_hash_req* req);
int32_t bd_hash_cal(bd_dev* dev, int64_t offset, uint64_t len, char* text, uint64_t cap);
int32_t bd_hash_get(bd_dev* dev, uint32_t alg, void* buf, uint64_t cap);
int32_t bd_hash_bs_get(bd_dev* dev, char* text, uint64_t cap);
int32_t bd_count_init(bd_dev* dev, bd_count_req* req);
int32_t bd_count_cal(bd_dev* dev, int64_t offset, uint64_t len, char* text, uint64_t cap);
// Frees the device's digest job, byte counter and pattern writer (bd_close calls it).
void bd_jobs_release(bd_dev* dev);
