// zqz: the program's own compressed, resumable block image.
//
// File layout (integers in the byte order of the magic: "ZQZ0" little-endian, "ZQZ1"
// big-endian; images created here are always "ZQZ0"):
//   header (64 bytes) | frame 0 | frame 1 | ... | [trailer]
//   frame:   u32 zlen | zlen packed bytes | 0-3 zero bytes to a multiple of 4 | u32 zlen
//   trailer: u32 (L | 0x80000000) | L bytes: u64 frame offsets, one per index stride | same u32
// Frame k holds uncompressed bytes [k * block_len, min((k + 1) * block_len, file_len)). While an
// image is being written, the index of frame offsets is kept in a side file "<image>_off"
// (16 guid bytes, then one u64 per stride) and becomes the trailer when the copy is done.
#pragma once

#include <cstdint>

#include "compress/zcomp.h"
#include "libpal/basic/pal_err.h"
#include "libpal/os/pal_file.h"

inline constexpr uint32_t ZQZ_HEAD_SIZE = 64;
inline constexpr uint32_t ZQZ_DEF_OFF_BLKSIZE = 0x8000000;   // index interval when 0 is stored
inline constexpr uint32_t ZQZ_MAX_READ_BLOCK_LEN = 0x40000000;  // largest block_len read
inline constexpr uint32_t ZQZ_MAX_WRITE_BLOCK_LEN = 0x8000000;  // block_len written: below this
inline constexpr uint32_t ZQZ_TRAILER_MIN = 8;                  // list bytes of a trailer
inline constexpr uint32_t ZQZ_TRAILER_MAX = 0x6400000;
inline constexpr uint32_t ZQZ_END_MARK = 0x80000000;            // top bit of a head: no frame

// Device kinds of BLOCK_GET_RAW_INFO.
inline constexpr int32_t ZQZ_KIND_GROWING = 2;
inline constexpr int32_t ZQZ_KIND_FINISHED = 5;

// The header fields in host byte order, in the order and widths of the 64 stored bytes
// (serialised field by field, never copied as a whole).
struct zqz_head {
    char magic[4];         // "ZQZ0" / "ZQZ1"
    uint16_t major_ver;    // 1 in images written here
    uint16_t minor_ver;    // 0 in images written here
    uint32_t pack_type;    // compression method id of every frame
    uint32_t block_len;    // uncompressed bytes per frame
    uint32_t sector_size;
    uint32_t reserved1;
    int64_t file_len;      // uncompressed length
    uint32_t off_blksize;  // index interval; 0 stands for ZQZ_DEF_OFF_BLKSIZE
    uint32_t reserved2;
    int64_t off_cache;     // file offset of the trailer, 0 when none
    uint8_t guid[16];      // raw bytes, never swapped
};
static_assert(sizeof(zqz_head) == ZQZ_HEAD_SIZE, "the zqz header is 64 bytes");

// One index entry: the frame that begins at uncompressed offset boff starts at file offset foff
// (0 while not known).
struct off_cache_entry {
    uint64_t boff;
    uint64_t foff;
};
static_assert(sizeof(off_cache_entry) == 16, "an index entry is two u64");

// In-memory index of a read-only open: entry i is for boff = i * stride.
struct off_cache {
    off_cache_entry* entries;
    int32_t max;    // number of entries
    int32_t known;  // entries 0 .. known - 1 have been considered (filled in order)
    uint64_t stride;
};

// Side-file context of a writer.
struct write_cache_info {
    os_file* file;     // NULL when closed
    int32_t last_idx;  // entries stored; next expected boundary (last_idx + 1) * stride
    int32_t endian;    // the image's byte-order flag (1: big-endian)
    uint64_t stride;
};

// The handle of an open image.
struct zqz_file {
    os_file* file;
    uint32_t oflag;       // the open flags as adjusted by zqz_open
    uint32_t endian;      // 0 little-endian ("ZQZ0"), 1 big-endian ("ZQZ1")
    errp* err;            // the caller's error record
    char* woff_path;      // "<image>_off"
    uint8_t finished;     // the last frame is short: nothing can be appended ("read_only")
    uint8_t is_new;       // the file was empty at open (or was truncated to 0)
    uint8_t head_pending; // the header of a new image is not on disk yet
    uint8_t index_on;     // the offset index of a read-only open is enabled
    uint8_t woff_open;    // the side file is open
    uint8_t len_dirty;    // file_len changed since the header was last patched
    uint8_t writing;      // opened for writing
    uint8_t recreate;     // a writing open without the append flag: the side file starts anew
    uint64_t tail;        // file offset of the next frame
    uint64_t rd_foff;     // read position pair: file offset and uncompressed offset of the
    int64_t rd_boff;      //   frame after the one last read or walked over
    int64_t cur_off;      // uncompressed offset used for -1
    zqz_head head;
    int64_t head_off_cache;  // off_cache as stored in the file (the in-memory one may be cleared)
    uint8_t pack_ready;   // compression open, buffers allocated
    zcomp_ctx comp;
    uint8_t* blk_buf;     // block buffer
    uint64_t blk_cap;
    uint8_t* pk_buf;      // packed buffer
    uint64_t pk_cap;
    uint8_t cache_valid;  // the block buffer holds the block at cache_off
    int64_t cache_off;
    int64_t cache_len;
    off_cache index;
    write_cache_info wci;
};

// ---- image handle ----

// Opens an image. Writing opens (OS_FILE_WRONLY or OS_FILE_RDWR) are read-write; without
// OS_FILE_APPEND the side file starts anew. OS_FILE_CREATE and OS_FILE_TRUNC pass through. An
// empty file is a new image whose header is written with its first frame. NULL with e filled.
zqz_file* zqz_open(const char* path, uint32_t oflag, errp* e);
// Patches the header length of a writer, closes the side file (kept on disk) and frees h. 0.
int32_t zqz_close(zqz_file* h);
int64_t zqz_size(zqz_file* h);
uint32_t zqz_get_sector_size(zqz_file* h);
int64_t zqz_get_offset(zqz_file* h);
// 0, or -1 (a writing open refuses offsets beyond file_len; negative offsets are refused).
int32_t zqz_set_offset(zqz_file* h, int64_t offset);
// ZQZ_KIND_FINISHED when finished, else ZQZ_KIND_GROWING.
int32_t zqz_get_kind(zqz_file* h);
// Reads len bytes at the uncompressed offset (-1: current offset): bytes copied, 0 at or past
// file_len, -1 on failure. Moves the current offset.
int64_t zqz_pread(zqz_file* h, int64_t offset, void* buf, uint64_t len);
// Reads one stored frame at a block-aligned offset (-1: the next frame) still packed: its
// uncompressed length (zlen receives the packed length), 0 at or past file_len, -1 on failure
// (a frame missing below file_len is a failure, not the end). A frame larger than cap is
// refused; a buffer of 2 * block_len bytes always suffices.
int64_t zqz_preadz(zqz_file* h, int64_t offset, void* buf, uint64_t cap, int64_t* zlen);
// Only 0 is accepted: the image becomes a new, empty image. True, or false with e.
bool zqz_truncate(zqz_file* h, int64_t len);
// Flushes the image to stable storage (a finished image too). True, or false with e.
bool zqz_sync(zqz_file* h);

// ---- pack parameters (settable while zqz_is_new) ----

// 1 while the file was empty at open and no frame is written yet, else 0.
int32_t zqz_is_new(zqz_file* h);
uint32_t zqz_get_pack_type(zqz_file* h);
int32_t zqz_set_pack_type(zqz_file* h, uint32_t type);
uint32_t zqz_get_block_len(zqz_file* h);
// 1 to 0x7FFFFFF on a new image: 0; anything else -1.
int32_t zqz_set_block_len(zqz_file* h, uint64_t len);
int32_t zqz_set_sector_size(zqz_file* h, uint32_t size);

// ---- writing (strictly at file_len) ----

// Compresses one block (len at most block_len) and appends it: len, 0 for len 0, -1.
int64_t zqz_pwrite(zqz_file* h, int64_t offset, const void* buf, uint64_t len);
// Appends one block already packed with the image's method (zlen bytes that unpack to len
// bytes); zlen 0 compresses buf first. len, 0 for len 0, or a negative status.
int64_t zqz_pwritez(zqz_file* h, int64_t offset, const void* buf, uint64_t len, int64_t zlen);
// Writes file_len (after taking new_len unless it is -1) into the header. True when it landed.
bool zqz_update_len(zqz_file* h, int64_t new_len);
// BLOCK_WRITE_DONE: turns the side file into the trailer and records it in the header. 0 or -1.
int32_t zqz_woff_cache_write_to_file(zqz_file* h);

// ---- the offset index (internal, exposed for tests) ----

// Index stride: off_blksize (0: the default) cut down to a multiple of block_len; 0 when
// off_blksize is below block_len.
uint64_t zqz_stride(uint32_t off_blksize, uint32_t block_len);
int32_t off_cache_init(off_cache* oc, int64_t file_len, uint64_t stride, uint64_t file_size);
void off_cache_free(off_cache* oc);
// Loads a list of u64 frame offsets (entry k for boff (k + 1) * stride): 0, or -2.
int32_t off_cache_set_buf(off_cache* oc, const void* list, uint64_t bytes, int endian);
void off_cache_add(off_cache* oc, uint64_t boff, uint64_t foff);
off_cache_entry off_cache_find(const off_cache* oc, uint64_t offset);

// ---- the side file (internal, exposed for tests) ----

int32_t write_cache_info_init(write_cache_info* ctx, const char* path, const uint8_t guid[16],
                              int32_t endian, uint32_t off_blksize, uint32_t block_len,
                              bool recreate);
// Records the frame at foff when boff is the next expected boundary. 0, or -1 when the entry
// could not be written (the side file is then as before).
int32_t write_cache_info_set(write_cache_info* ctx, uint64_t boff, uint64_t foff);
void write_cache_info_close(write_cache_info* ctx);
// Reads the whole list (free with os_free; NULL for none). 0, 1 when there is no side file, -1.
int32_t write_cache_info_get(const char* path, const uint8_t guid[16], uint8_t** list,
                             uint64_t* bytes);
