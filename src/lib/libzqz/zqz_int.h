// Helpers shared by the zqz sources (not part of the module's interface).
#pragma once

#include <cstdint>

#include "libzqz/zqz.h"

// Bytes a frame of zlen packed bytes occupies: head, data, padding to 4, head again.
inline uint64_t zqz_frame_size(uint64_t zlen) { return (zlen + 11) & ~uint64_t{3}; }

// Fills e with the status of the thread's errno and its text (errno is kept).
void zqz_set_os_err(errp* e);

// Reads up to len bytes at off, continuing after short reads until the end of the file: the bytes
// read, or -1 (errno set).
int64_t zqz_read_at(os_file* f, void* buf, uint64_t len, uint64_t off);
// Writes all len bytes at off: true, or false (errno set; EIO for a short write).
bool zqz_write_at(os_file* f, const void* buf, uint64_t len, uint64_t off);

// Header encoding in the image's byte order.
void zqz_head_encode(const zqz_head* head, uint32_t endian, uint8_t out[ZQZ_HEAD_SIZE]);

// Opens compression and the block buffers on first use: 0, or a negative status (e filled).
int32_t zqz_pack_init(zqz_file* h);
// Releases compression and the buffers (they are made again on the next use).
void zqz_pack_free(zqz_file* h);

// Builds the index of a read-only open: 0, or a negative value.
int32_t zqz_off_cache_enable(zqz_file* h);
// Reads the trailer at off_cache of an image of file_size bytes after checking both heads and
// the length: 0 with the raw list (os_free it), -2 for a bad trailer, -1 for a failed read.
int32_t zqz_trailer_read(zqz_file* h, uint64_t file_size, uint8_t** list, uint64_t* bytes);
// Loads the trailer into the index: 0, or a negative value.
int32_t zqz_off_cache_file(zqz_file* h);

// Reads the side file: 0 with the list (NULL for none), 1 when there is no side file, -1 when it
// cannot be read or is malformed, -2 when its guid is another image's. With tolerant, a torn last
// entry (size not a multiple of 8) is left out instead of refusing the file.
int32_t zqz_woff_load(const char* path, const uint8_t guid[16], uint8_t** list, uint64_t* bytes,
                      bool tolerant);
// Writes entries (host order, count of them) after the guid of an open side file and sets
// last_idx to count: 0, or -1.
int32_t zqz_woff_seed(write_cache_info* ctx, const uint64_t* entries, uint64_t count);

// Makes an unfinished image ready for appending: takes over the whole frames a writer left past
// file_len without closing (the length in the header grows to them), cuts the file back after
// the frames kept (a trailer or a torn last frame goes), clears the trailer offset in the header
// and restarts the side file with the index of the frames kept. 0, or a negative status with e
// filled.
int32_t zqz_writer_resume(zqz_file* h);

// True when an unfinished image without a trailer has a whole frame right after the frames of
// its recorded length: a writer did not close it (killed, power lost), and its data is longer
// than the header says until a writing open recovers the frames.
bool zqz_frames_past_len(zqz_file* h, uint64_t file_size);

// Reads one frame (internal form of zqz_preadz; read_data 0 only locates it).
int64_t zqz_preadz_imp(zqz_file* h, int64_t offset, void* buf, uint64_t cap, int64_t* zlen,
                       bool read_data);
