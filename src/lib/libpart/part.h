// Partition tables: reads the table of a disk or image into a list of volumes and answers the
// byte range of volume N. Understood, tried in this order: an SGI disk volume header, an Amiga
// rigid disk block, an Apple partition map, and a DOS master boot record with its extended boot
// records (a protective MBR hands the disk to the GPT reader). The first reader that finds a
// volume decides; a disk without a known table is one volume covering it whole.
//
// The table is read through a read callback (libpart_src), so the caller decides how the device
// is opened: the block layer hands over a device opened the same way as the device the user
// named (image parsing or not). Every count, offset and length read from the disk is checked;
// chain walks are capped and stop at a place already visited.
#pragma once

#include <cstdint>

struct ptr_array;
struct u64_array;

// ---------------------------------------------------------------------------------------------
// Records.

// One volume; one allocation per volume.
struct libpart_vol {
    uint64_t start;   // first sector, in units of the device's sector size
    uint64_t count;   // number of sectors
    char name[256];   // empty when the table has no name for the volume
};
static_assert(sizeof(libpart_vol) == 272, "libpart_vol is 272 bytes");

// Table kinds.
enum : int32_t {
    LIBPART_KIND_VOLUME = 0,  // no table: the whole device
    LIBPART_KIND_MBR = 1,
    LIBPART_KIND_GPT = 2,
    LIBPART_KIND_APPLE = 3,
    LIBPART_KIND_AMIGA = 4,
    LIBPART_KIND_DVH = 5,
};

// Size of the text buffers that receive the reason of a failure.
inline constexpr uint64_t LIBPART_TEXT_SIZE = 4096;

// Caps of the chain walks and counts read from the disk.
inline constexpr int32_t LIBPART_MAX_EBR = 128;           // extended boot records per walk
inline constexpr int32_t LIBPART_AMIGA_MAX_PARTS = 128;   // PART blocks per chain
inline constexpr uint32_t LIBPART_APPLE_MAX_ENTRIES = 1024;
inline constexpr uint32_t LIBPART_GPT_MAX_ENTRIES = 4096;
inline constexpr uint32_t LIBPART_GPT_NAME_UNITS = 36;    // UTF-16 code units of a GPT name

// Partition list, filled by libpart_get / libpart_read and released with libpart_free.
struct libpart_info {
    libpart_vol** vols;     // in the order the reader found them
    uint64_t vol_count;
    int64_t size;           // device size in bytes
    int32_t sector_size;
    int32_t kind;           // LIBPART_KIND_*
    const char* kind_name;  // libpart_kind_name(kind)
    char info[128];         // the device's info text (may be empty)
};

// Reads len bytes at the absolute byte offset of the device into buf: bytes read, 0 at the end,
// or a negative value on a read failure. The readers only ask for whole sectors at sector-aligned
// offsets (so an encrypted device can serve them).
using libpart_read_fn = int64_t (*)(void* user, int64_t offset, void* buf, int64_t len);

// The device a table is read from.
struct libpart_src {
    libpart_read_fn read;
    void* user;                          // handed to read and strerror
    const char* (*strerror)(void* user); // text of the last failed read; may be NULL
    int64_t size;                        // device size in bytes
    int32_t sector_size;                 // 512, 1024, 2048 or 4096
    uint8_t whole;                       // 1: never parsed (memory check device): one volume
    const char* info;                    // the device's info text; may be NULL
};

// Byte range of one volume.
struct libpart_range {
    int64_t start;  // absolute byte offset on the device the table was read from
    int64_t size;   // bytes
};

// ---------------------------------------------------------------------------------------------
// Reading a table through a callback.

// Reads the table of src into list (which is overwritten). 0; -1 with text when src is unusable
// (no read function, size smaller than one sector, bad sector size) or the table is refused as
// invalid; -2 with text when a read of the device failed. text: LIBPART_TEXT_SIZE bytes.
int libpart_read(const libpart_src* src, libpart_info* list, char* text);
// Byte range of volume vol_idx (counted from 1) of a list: 0, or -1 with the text
// "vol_idx=%d valid values: 1-%d" (or an overflow reason).
int libpart_vol_range(const libpart_info* list, int32_t vol_idx, libpart_range* out, char* text);
// libpart_read then libpart_vol_range; the list is freed before returning. 0, -1 or -2.
int libpart_get_vol_src(const libpart_src* src, int32_t vol_idx, libpart_range* out, char* text);

// ---------------------------------------------------------------------------------------------
// Reading a table by device name. The device layer installs the opener (this library does not
// open devices itself): open fills src from the name (0) or fails with text (-1); close releases
// what open made. Without an opener the name functions fail with -1.

using libpart_open_fn = int (*)(const char* name, libpart_src* src, char* text);
using libpart_close_fn = void (*)(libpart_src* src);
void libpart_set_opener(libpart_open_fn open, libpart_close_fn close);

// Opens the device through the opener and reads its table: 0, -1 or -2 with text.
int libpart_get(const char* name, libpart_info* list, char* text);
// libpart_get then libpart_vol_range; the list is freed before returning. 0 or -1 with text.
int libpart_get_vol(const char* name, int32_t vol_idx, libpart_range* out, char* text);

// Frees every volume record and the pointer array; count 0. Safe on a zeroed or freed list.
void libpart_free(libpart_info* list);

// 0 "volume", 1 "MBR", 2 "GPT", 3 "APPLE", 4 "AMIGA", 5 "DVH", anything else "UNKOWN".
const char* libpart_kind_name(int32_t kind);
// Name of a DOS partition type: the first row of the table with that id; row 0's name
// ("unknown type or empty") for an id no row has.
const char* dos_part_type_name(uint8_t type);

// ---------------------------------------------------------------------------------------------
// The readers and their context (one libpart_read call).

struct libpart_ctx {
    const libpart_src* dev;
    int32_t sector_size;
    uint8_t* sector;        // two sectors: a span that crosses a sector boundary fits
    uint64_t buf_off;       // device offset of the bytes held in sector
    uint64_t buf_len;       // bytes held (0: nothing valid)
    ptr_array* vols;        // libpart_vol*, owned until handed to the list
    int32_t kind;
    uint64_t last_ebr;      // sector of the extended boot record read last
    int32_t ebr_reads;      // extended boot records read so far
    u64_array* visited;     // table sectors a chain walk has read (loop detection)
    char* text;             // LIBPART_TEXT_SIZE bytes: reason of a refusal or a failed read
};

// Each reader: -2 when a read of the device failed (text filled), otherwise 0 or -1; a table
// refused as invalid also fills text. The volumes found are in the context's list whatever
// they return.
int dvh_get_parts(libpart_ctx* ctx);
int amiga_get_parts(libpart_ctx* ctx);
int apple_get_parts(libpart_ctx* ctx);
int dos_get_parts(libpart_ctx* ctx);
int get_extended_parts(libpart_ctx* ctx, uint64_t sector, uint64_t base);
int gpt_get_parts(libpart_ctx* ctx);

// Helpers shared by the readers.

// Reads len bytes (1 to 512) at the byte offset through whole aligned sectors
// into the context's buffer. The bytes, or NULL: *ret is -2 after a failed read (text filled)
// and -1 after a short or zero read (the span lies past the end of the device).
const uint8_t* libpart_ctx_read(libpart_ctx* ctx, uint64_t offset, uint64_t len, int* ret);
// Appends a volume; 0, or -2 with text when the list cannot grow.
int libpart_ctx_add(libpart_ctx* ctx, uint64_t start, uint64_t count, const char* name);
// Fills text with a refusal reason and returns -1.
int libpart_ctx_refuse(libpart_ctx* ctx, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
// 1 when the walk has read this table sector already, else records it and returns 0.
int libpart_ctx_seen(libpart_ctx* ctx, uint64_t sector);
