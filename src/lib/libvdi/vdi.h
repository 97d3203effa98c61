// VDI reader: a dynamic or fixed VDI disk image (header version 1.x) read as a flat sequence
// of bytes. Read only; the block map is loaded lazily, one page of 1024 entries at a time.
//
// A driver opens an image with vdi_open, takes its size from vdi_get_size, positions with
// vdi_seek, reads with vdi_read and closes with vdi_close. Every header value is checked at
// open (the image is outside input); a read that cannot deliver true data fails with the
// error in the record given to vdi_open.
#pragma once

#include <cstdint>

#include "libpal/basic/pal_err.h"

struct os_file;

inline constexpr uint32_t VDI_SIGNATURE = 0xBEDA107Fu;
inline constexpr uint32_t VDI_HEADER_SIZE = 512;
inline constexpr uint32_t VDI_MAP_PAGE_ENTRIES = 1024;  // block-map entries per lazily loaded page
inline constexpr uint32_t VDI_BLOCK_FREE = 0xFFFFFFFFu;  // map entry: block not allocated
inline constexpr uint32_t VDI_BLOCK_ZERO = 0xFFFFFFFEu;  // map entry: block reads as zeros

// Header field offsets (little-endian, from the start of the file).
inline constexpr uint32_t VDI_OFF_SIGNATURE = 64;     // u32
inline constexpr uint32_t VDI_OFF_VERSION = 68;       // u32, major << 16 | minor
inline constexpr uint32_t VDI_OFF_IMAGE_TYPE = 76;    // u32
inline constexpr uint32_t VDI_OFF_MAP = 340;          // u32, file offset of the block map
inline constexpr uint32_t VDI_OFF_DATA = 344;         // u32, file offset of the data area
inline constexpr uint32_t VDI_OFF_DISK_SIZE = 368;    // u64, virtual disk size in bytes
inline constexpr uint32_t VDI_OFF_BLOCK_SIZE = 376;   // u32
inline constexpr uint32_t VDI_OFF_BLOCK_EXTRA = 380;  // u32, must be 0
inline constexpr uint32_t VDI_OFF_BLOCKS = 384;       // u32, number of blocks

// Image types (header offset 76).
inline constexpr uint32_t VDI_TYPE_NORMAL = 1;  // dynamic
inline constexpr uint32_t VDI_TYPE_FIXED = 2;
inline constexpr uint32_t VDI_TYPE_UNDO = 3;
inline constexpr uint32_t VDI_TYPE_DIFF = 4;    // differencing: refused

// The open image. Allocated zeroed by vdi_open, freed by vdi_close; one thread at a time.
struct vdi_file {
    uint8_t header[VDI_HEADER_SIZE];  // as read
    os_file* file;                    // the image, read only
    int64_t pos;                      // byte offset of the next vdi_read
    uint32_t* map;                    // one entry per block, valid where its page is loaded
    uint8_t* page_bitmap;             // one bit per page of VDI_MAP_PAGE_ENTRIES entries
    struct errp* errp;                // the caller's record, filled by later reads (may be NULL)
    // Header values, checked at open.
    uint64_t disk_size;     // <= blocks * block_size and <= INT64_MAX
    uint32_t block_size;    // > 0
    uint32_t blocks;        // the map (blocks * 4 bytes at map_offset) lies inside the file
    uint32_t map_offset;
    uint32_t data_offset;
    uint32_t image_type;
    int64_t file_size;      // of the image at open
};

// Opens and checks the image at path. The access and creation bits of oflag (open flags of
// the file layer) are replaced by read-only; other bits pass through. NULL with errp filled:
// the OS status when the file cannot be opened, -147 for a short or malformed header, -37 for
// an image kind this reader does not handle (differencing, block extra data, other
// versions), -8 when memory runs out.
vdi_file* vdi_open(const char* path, uint32_t oflag, errp* errp);

// Virtual disk size in bytes; -1 for a NULL handle.
int64_t vdi_get_size(vdi_file* vdi);

// whence 0 from the start, 1 from the position, 2 from the end. Returns the new position, or
// -1 (position kept) when the result lies below 0 or at or beyond the disk size.
int64_t vdi_seek(vdi_file* vdi, int64_t offset, int whence);

// Reads len bytes at the position and advances it; unallocated blocks and bytes past the disk
// size read as zeros. Returns len, or -1 with the handle's errp filled (a failed or short data
// read, a block whose data lies outside the image, a length that would overflow the position).
int64_t vdi_read(vdi_file* vdi, void* buf, uint64_t len);

// Closes the file and frees everything; NULL is allowed. The image is never written.
void vdi_close(vdi_file* vdi);
