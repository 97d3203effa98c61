// streamOptimized VMDK writer: a sparse, deflate-compressed VMDK image written strictly from its
// start towards its end, in 64 KiB grains, that an interrupted copy can continue.
//
// The size is fixed at creation from the name's `fsize` query parameter. All-zero grains are left
// out; every other grain is compressed with zlib and appended behind a 12-byte marker. The grain
// directory and tables are reserved at the front and written at close, with the descriptor and
// the header. Until the last byte is written the header's magic is "kdmv" and it carries the
// grain-aligned offset and the sector from which a later open continues; a complete image has
// the magic "KDMV" and accepts no further data.
#pragma once

#include <cstdint>

#include "libpal/basic/pal_err.h"

struct os_file;

inline constexpr uint32_t VMDK_SECTOR = 512;
inline constexpr uint64_t VMDK_MAX_CAPACITY = 0xFFFFFFFFull;  // sectors (u32 sector numbers)

// Header field offsets (little-endian).
inline constexpr uint32_t VMDK_OFF_MAGIC = 0;
inline constexpr uint32_t VMDK_OFF_VERSION = 4;
inline constexpr uint32_t VMDK_OFF_FLAGS = 8;
inline constexpr uint32_t VMDK_OFF_CAPACITY = 12;
inline constexpr uint32_t VMDK_OFF_GRAIN = 20;
inline constexpr uint32_t VMDK_OFF_DESC = 28;
inline constexpr uint32_t VMDK_OFF_DESC_SIZE = 36;
inline constexpr uint32_t VMDK_OFF_GTE_PER_GT = 44;
inline constexpr uint32_t VMDK_OFF_RGD = 48;
inline constexpr uint32_t VMDK_OFF_GD = 56;
inline constexpr uint32_t VMDK_OFF_OVERHEAD = 64;
inline constexpr uint32_t VMDK_OFF_UNCLEAN = 72;
inline constexpr uint32_t VMDK_OFF_NL_TEST = 73;
inline constexpr uint32_t VMDK_OFF_COMPRESS = 77;
inline constexpr uint32_t VMDK_OFF_RESUME = 79;
inline constexpr uint32_t VMDK_OFF_NEXT_SECTOR = 87;
inline constexpr uint32_t VMDK_OFF_LEVEL = 91;

inline constexpr uint32_t VMDK_FLAG_NL_TEST = 0x1;
inline constexpr uint32_t VMDK_FLAG_COMPRESSED = 0x10000;
inline constexpr uint32_t VMDK_FLAG_MARKERS = 0x20000;

// The writer handle; allocated zeroed by vmdk_open, freed by vmdk_close. One thread at a time.
struct vmdk_file {
    // Header fields.
    uint32_t version;
    uint32_t flags;
    uint64_t capacity;        // sectors
    uint64_t grain_size;      // sectors per grain
    uint64_t desc_offset;     // sectors
    uint64_t desc_size;       // sectors
    uint32_t gte_per_gt;      // entries per grain table
    uint64_t rgd_offset;
    uint64_t gd_offset;
    uint64_t overhead;
    uint8_t unclean;
    uint16_t compress;
    uint64_t resume_offset;   // as read
    uint32_t next_sector;     // as read
    uint8_t stored_level;
    // Directory geometry.
    int64_t grains;
    int64_t full_grains;
    uint32_t last_grain_len;  // bytes of the last partial grain, 0 when none
    uint32_t tables;
    uint32_t gd_sectors;
    uint32_t gt_sectors;
    uint8_t* gd_buf;          // the directory followed by every table, 512-aligned
    uint64_t gd_buf_len;
    uint64_t gt_sector;       // first grain table: right after the directory
    uint32_t next_free;       // sector of the next grain
    // Compression: the batch of grains with a zlib stream and output buffer per slot, and the
    // pool that compresses them; NULL until started.
    void* batch;
    uint64_t out_len;         // output buffer of a slot: deflateBound of a grain plus the marker
    // File.
    os_file* file;
    char* path;
    struct errp* errp;        // the caller's record, filled by every later call
    uint8_t* grain_buf;
    int64_t cur_grain;        // -1 none
    uint32_t fill_start;
    uint32_t fill_end;
    uint8_t is_new;
    uint8_t complete;         // "KDMV" at open
    uint8_t has_desc;         // the descriptor is in the file
    uint64_t grain_bytes;
    uint64_t fsize;
    uint64_t w_offset;        // bytes accepted so far: the lowest offset a write may start at
    int32_t level;
};

// Plug-in entry: vmdk_open of the name (the caller data and the name as given are not used).
vmdk_file* vmdk_comm_open(const char* name, int32_t oflag, void* data, errp* e, const char* given);
// Opens (creates or continues) the image named by a path with its query (fsize, sector_size,
// pack_level). NULL with e filled.
vmdk_file* vmdk_open(const char* name, int32_t oflag, errp* e);
// Finishes what the handle wrote (grains, tables, descriptor, header) and frees it; 0 or -1.
int32_t vmdk_close(vmdk_file* h);
// fsize for an image complete at open, else the write offset.
int64_t vmdk_get_size(vmdk_file* h);
int32_t vmdk_get_sector_size(vmdk_file* h);
// 5 (disk) for an image complete at open, else 2 (extensible file).
int32_t vmdk_get_kind(vmdk_file* h);
// The writer reads nothing: 0.
int64_t vmdk_pread(vmdk_file* h, void* buf, uint64_t len, int64_t offset);
// Bytes accepted, 0 past fsize, or -1 with the error record filled.
int64_t vmdk_pwrite(vmdk_file* h, const void* buf, uint64_t len, int64_t offset);
int32_t vmdk_sync(vmdk_file* h);
