// zqz image: open, close, reading and writing blocks.
#define LOG_TAG "zqz"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "liblog/log2.h"
#include "libpal/basic/pal_mem.h"
#include "libpal/hash/pal_guid.h"
#include "libpal/memory/pal_memory.h"
#include "libzqz/zqz.h"
#include "libzqz/zqz_int.h"

namespace {

// Limit for the image path plus the 4 characters of the "_off" suffix, so the side file name is
// checked along with the path itself.
constexpr uint32_t k_path_max = 4095;
// lz4 turns one input byte into at most 255 output bytes; a block can never be larger than
// this multiple of the largest frame a file holds.
constexpr uint64_t k_lz4_max_ratio = 255;

// Shared by zqz_close and the failure paths of zqz_open, so it has to cope with a handle that is
// only partly set up. It writes nothing to the image: recording the length is up to zqz_close
// before this call.
void zqz_free(zqz_file* h) {
    if (h == nullptr) return;
    off_cache_free(&h->index);
    zqz_pack_free(h);
    write_cache_info_close(&h->wci);
    os_free(h->woff_path);
    if (h->file != nullptr) {
        // Closing may overwrite errno, so the value is kept for a caller that looks at why the
        // open failed.
        int eno = errno;
        os_file_close(h->file);
        errno = eno;
    }
    os_free(h);
}

// Fills the header of an empty image: the defaults until its pack parameters are set.
int32_t zqz_new_head(zqz_file* h) {
    // pack_type, block_len and sector_size are left alone: zqz_open sets them before the call, and
    // zqz_truncate relies on their old values staying in place.
    zqz_head& hd = h->head;
    std::memcpy(hd.magic, "ZQZ0", 4);
    hd.major_ver = 1;
    hd.minor_ver = 0;
    hd.reserved1 = 0;
    hd.reserved2 = 0;
    hd.file_len = 0;
    hd.off_blksize = ZQZ_DEF_OFF_BLKSIZE;
    hd.off_cache = 0;
    h->head_off_cache = 0;
    // The guid also goes into the side file when zqz_woff_prepare creates it, so it must be set
    // before the first frame.
    if (guid_get_buf(hd.guid, 16) != 0) {
        zqz_set_os_err(h->err);
        return h->err->code;
    }
    h->endian = 0;
    h->is_new = 1;
    // Nothing has reached the file yet. zqz_append_frame writes the header in front of the first
    // frame, and tail stays 0 until then.
    h->head_pending = 1;
    h->finished = 0;
    h->tail = 0;
    h->rd_foff = ZQZ_HEAD_SIZE;
    h->rd_boff = 0;
    h->cur_off = 0;
    h->len_dirty = 0;
    h->cache_valid = 0;
    h->cache_off = -1;
    return 0;
}

// Decodes and checks the stored header. 0, or a negative status with e filled.
int32_t zqz_read_head(zqz_file* h, uint64_t size) {
    uint8_t b[ZQZ_HEAD_SIZE];
    int64_t r = zqz_read_at(h->file, b, ZQZ_HEAD_SIZE, 0);
    if (r < 0) {
        zqz_set_os_err(h->err);
        return h->err->code;
    }
    if (r != ZQZ_HEAD_SIZE) {
        ERRP_SET0(h->err, -147);
        return -147;
    }
    // The fourth magic character selects the byte order of all further numbers, in the header as
    // well as in the frame lengths.
    if (std::memcmp(b, "ZQZ0", 4) == 0) {
        h->endian = 0;
    } else if (std::memcmp(b, "ZQZ1", 4) == 0) {
        h->endian = 1;
    } else {
        ERRP_SET0(h->err, -3);
        return -3;
    }
    int sw = static_cast<int>(h->endian);
    zqz_head& hd = h->head;
    std::memcpy(hd.magic, b, 4);
    hd.major_ver = mem_get_u16(sw, b, 4);
    hd.minor_ver = mem_get_u16(sw, b, 6);
    hd.pack_type = mem_get_u32(sw, b, 8);
    hd.block_len = mem_get_u32(sw, b, 12);
    hd.sector_size = mem_get_u32(sw, b, 16);
    hd.reserved1 = mem_get_u32(sw, b, 20);
    hd.file_len = static_cast<int64_t>(mem_get_u64(sw, b, 24));
    hd.off_blksize = mem_get_u32(sw, b, 32);
    hd.reserved2 = mem_get_u32(sw, b, 36);
    hd.off_cache = static_cast<int64_t>(mem_get_u64(sw, b, 40));
    std::memcpy(hd.guid, b + 48, 16);
    // This check also protects later arithmetic: zqz_open and the read functions divide by
    // block_len.
    if (hd.block_len == 0 || hd.block_len > ZQZ_MAX_READ_BLOCK_LEN) {
        log_err("block_len=%u error\n", hd.block_len);
        ERRP_SET0(h->err, -147);
        return -147;
    }
    if (hd.file_len < 0) {
        log_err("file_len=%lld < 0 error\n", static_cast<long long>(hd.file_len));
        ERRP_SET0(h->err, -147);
        return -147;
    }
    if (hd.off_cache < 0) {
        log_err("off_cache=%lld < 0 error\n", static_cast<long long>(hd.off_cache));
        ERRP_SET0(h->err, -147);
        return -147;
    }
    // The index interval must hold at least one block, or no index could be built.
    if (zqz_stride(hd.off_blksize, hd.block_len) == 0) {
        log_err("off_blksize=%u < block_len=%u error\n", hd.off_blksize, hd.block_len);
        ERRP_SET(h->err, -147, "off_blksize=%u is below block_len=%u", hd.off_blksize, hd.block_len);
        return -147;
    }
    // Keeps the stored value even if the checks below drop hd.off_cache, so the two fields can
    // differ from here on.
    h->head_off_cache = hd.off_cache;
    if (hd.off_cache != 0) {
        uint64_t oc = static_cast<uint64_t>(hd.off_cache);
        // The trailer must start behind the header and hold 8 bytes plus a nonzero multiple of 8.
        // With off_cache 1000, a file size of 1024 leaves 16 bytes and passes, 1008 leaves only 8
        // and fails here, and 1012 fails the next test with 4 left over.
        if (oc < ZQZ_HEAD_SIZE || oc + 8 >= size) {
            log_err("off_cache=%llu error\n", static_cast<unsigned long long>(oc));
            // A bad trailer position is only dropped, not treated as an error: blocks can still be
            // found by walking the frames.
            hd.off_cache = 0;
        } else if ((size - oc - 8) % 8 != 0) {
            log_err("off_cache=%llu error2\n", static_cast<unsigned long long>(oc));
            hd.off_cache = 0;
        }
    }
    return 0;
}

// Offset -1 stands for the current position; anything else below 0 is refused.
bool zqz_bad_offset(zqz_file* h, int64_t offset) {
    if (offset >= -1) return false;
    ERRP_SET(h->err, -2, "offset=%lld is invalid", static_cast<long long>(offset));
    return true;
}

// Checks shared by both block writes. 0 with *offset resolved, or a negative status.
int32_t zqz_write_check(zqz_file* h, int64_t* offset, uint64_t len) {
    // A short block has ended the image, or the handle was opened for reading; both give -113.
    if (h->finished || !h->writing) {
        ERRP_SET0(h->err, -113);
        return -113;
    }
    if (zqz_bad_offset(h, *offset)) return -2;
    if (*offset == -1) *offset = h->head.file_len;
    // Frames are only appended. Since a short block sets finished, the file_len of a growing image
    // is a multiple of block_len, and each accepted write starts on a block boundary.
    if (*offset != h->head.file_len) {
        ERRP_SET(h->err, -2, "Only supports tail write data");
        return -2;
    }
    // On a new image block_len is 0 until the pack parameters are set, so any write with data is
    // refused here before that.
    if (len > h->head.block_len) {
        ERRP_SET0(h->err, -2);
        return -2;
    }
    return 0;
}

// Opens the side file before the first frame of this handle. 0, or -113.
int32_t zqz_woff_prepare(zqz_file* h) {
    if (h->woff_open) return 0;
    // A pending header means that no frame exists, so the side file starts empty with the identity
    // and geometry of the new header. Otherwise it has to match frames already in the image.
    if (h->head_pending) {
        if (write_cache_info_init(&h->wci, h->woff_path, h->head.guid, static_cast<int32_t>(h->endian),
                                  h->head.off_blksize, h->head.block_len, true) != 0) {
            ERRP_SET(h->err, -113, "side file %s cannot be created", h->woff_path);
            return -113;
        }
    } else if (zqz_writer_resume(h) != 0) {
        // The side file went with the trailer at write-done and could not be built again.
        char why[512];
        // The text is copied first because the new message goes into the same error record that it
        // quotes.
        std::snprintf(why, sizeof(why), "%s", errp2str(h->err));
        ERRP_SET(h->err, -113, "cannot continue the image: %s", why);
        return -113;
    }
    h->woff_open = 1;
    return 0;
}

// Appends one packed frame at the tail (the checks are done). len, or a negative status.
int64_t zqz_append_frame(zqz_file* h, int64_t offset, const void* data, uint64_t len, uint64_t zlen) {
    // An empty frame would read back as a damaged block.
    if (zlen == 0) {
        ERRP_SET(h->err, -2, "packed length 0 is invalid");
        return -2;
    }
    if (h->head_pending) {
        uint8_t hb[ZQZ_HEAD_SIZE];
        zqz_head_encode(&h->head, h->endian, hb);
        // If the header cannot be written, the file is emptied again and head_pending stays set,
        // so the next write starts over with the header.
        if (!zqz_write_at(h->file, hb, ZQZ_HEAD_SIZE, 0)) {
            zqz_set_os_err(h->err);
            os_file_ftruncate(h->file, 0);
            return h->err->code;
        }
        h->tail = ZQZ_HEAD_SIZE;
        h->head_pending = 0;
        h->head_off_cache = 0;
    }
    // A frame is the packed length (4 bytes), the data, zero padding and the packed length again.
    // If the frame size for 10 data bytes were 20, pad would be 2: the last write puts two zero
    // bytes and the length at t + 14 and ends at t + 20. pad + 4 must fit the 8 bytes of tail_b.
    const uint64_t t = h->tail;
    const int sw = static_cast<int>(h->endian);
    const uint64_t fs = zqz_frame_size(zlen);
    uint8_t b[8] = {};
    mem_set_u32(sw, b, 0, static_cast<uint32_t>(zlen));
    uint8_t tail_b[8] = {};
    const uint64_t pad = fs - 8 - zlen;
    mem_set_u32(sw, tail_b, pad, static_cast<uint32_t>(zlen));
    if (!zqz_write_at(h->file, b, 4, t) || !zqz_write_at(h->file, data, zlen, t + 4) ||
        !zqz_write_at(h->file, tail_b, pad + 4, t + 4 + zlen)) {
        // The error is recorded before the truncation, which could change errno. Cutting at t
        // removes a partly written frame, so the file again ends where tail says.
        zqz_set_os_err(h->err);
        os_file_ftruncate(h->file, static_cast<int64_t>(t));
        return h->err->code;
    }
    // The index entry goes with the frame: a frame whose entry could not be stored is taken back.
    if (write_cache_info_set(&h->wci, static_cast<uint64_t>(offset), t) != 0) {
        zqz_set_os_err(h->err);
        os_file_ftruncate(h->file, static_cast<int64_t>(t));
        return h->err->code;
    }
    // The handle moves on only once the frame and its index entry are both stored; after an
    // earlier failure the same offset can be written again.
    h->tail = t + fs;
    h->head.file_len += static_cast<int64_t>(len);
    // The length in the stored header now lags behind file_len. zqz_close brings it up to date, or
    // the branch below does for a short block.
    h->len_dirty = 1;
    h->cur_off = h->head.file_len;
    if (len < h->head.block_len) {
        // A short block ends the image; its length is recorded at once, after the data.
        h->finished = 1;
        // The sync comes first, so the stored length never covers a frame that has not reached the
        // disk.
        if (!os_file_fsync(h->file)) {
            zqz_set_os_err(h->err);
            return h->err->code;
        }
        if (!zqz_update_len(h, -1)) return h->err->code;
    }
    return static_cast<int64_t>(len);
}

// Reads and unpacks the block at boff (boff < file_len) into dst of cap bytes through the
// last-block cache. Its length, or -1.
int64_t zqz_pread_block(zqz_file* h, int64_t boff, uint8_t* dst, uint64_t cap) {
    if (zqz_pack_init(h) != 0) return -1;
    // The destination pointer decides about caching: only a block unpacked into blk_buf is
    // remembered, while one unpacked into the caller's memory leaves the cache as it was.
    const bool to_cache = dst == h->blk_buf;
    if (to_cache && h->cache_valid && h->cache_off == boff) return h->cache_len;
    // Unpacked size the block must have. With block_len 4096 and file_len 10000, the block at 8192
    // must give 1808 bytes, the ones before it 4096.
    int64_t expect = std::min<int64_t>(h->head.block_len, h->head.file_len - boff);
    int64_t zlen = 0;
    int64_t r = zqz_preadz_imp(h, boff, h->pk_buf, h->pk_cap, &zlen, true);
    if (r <= 0) {
        if (r == 0) ERRP_SET(h->err, -148, "offset=%lld: no frame", static_cast<long long>(boff));
        return -1;
    }
    // Unpacking overwrites blk_buf even if it fails halfway, so the old entry is invalid from here
    // until the new block has passed its length check.
    if (to_cache) h->cache_valid = 0;
    int64_t u = sdcomp_unpack(&h->comp, h->pk_buf, static_cast<uint64_t>(zlen), dst, cap);
    if (u < 0) {
        ERRP_SET(h->err, -148, "offset=%lld: frame of %lld bytes does not unpack (pack_type=%u)",
                 static_cast<long long>(boff), static_cast<long long>(zlen), h->head.pack_type);
        return -1;
    }
    // A frame can unpack without error and still be the wrong one; the length check catches a
    // block that does not fit its place in the image.
    if (u != expect) {
        ERRP_SET(h->err, -148, "offset=%lld: block holds %lld bytes, %lld expected",
                 static_cast<long long>(boff), static_cast<long long>(u), static_cast<long long>(expect));
        return -1;
    }
    if (to_cache) {
        h->cache_off = boff;
        h->cache_len = u;
        h->cache_valid = 1;
    }
    return u;
}

}  // namespace

// ---- compression and buffers ----

int32_t zqz_pack_init(zqz_file* h) {
    // Runs at the first block that needs packing or unpacking, not at open, because a new image
    // has no block_len yet. Later calls return at once.
    if (h->pack_ready) return 0;
    const uint64_t bl = h->head.block_len;
    if (bl == 0) {
        ERRP_SET(h->err, -2, "block_len is not set");
        return -2;
    }
    std::memset(&h->comp, 0, sizeof(h->comp));
    h->comp.id = static_cast<int32_t>(h->head.pack_type);
    if (zcomp_open_ex(&h->comp) != 0) {
        log_dbg("zcomp_open_ex pack_type=%d failed\n", static_cast<int32_t>(h->head.pack_type));
        ERRP_SET(h->err, -2, "pack_type=%u is not available", h->head.pack_type);
        return -2;
    }
    uint64_t blk = bl;
    // Twice the block length is the largest packed size that the read and write paths accept.
    uint64_t pk = 2 * bl;
    if (!h->writing) {
        // A reader never needs more than the file can hold: no frame is larger than the file,
        // no block longer than file_len or than its frame can unpack to.
        pk = std::min<uint64_t>(pk, std::max<uint64_t>(h->tail, 8));
        uint64_t grow = h->head.pack_type == ZCOMP_NONE ? pk : pk * k_lz4_max_ratio + 64;
        // Example for a reader: block_len 1048576, a file of 1000 bytes and file_len 50000 give pk
        // 1000 and, for lz4, grow 255064, so blk becomes 50000. The lower bound of 1 keeps the
        // allocation from having size zero.
        blk = std::min({blk, std::max<uint64_t>(static_cast<uint64_t>(h->head.file_len), 1), grow});
    }
    h->blk_buf = static_cast<uint8_t*>(os_malloc(blk));
    h->pk_buf = static_cast<uint8_t*>(os_malloc(pk));
    if (h->blk_buf == nullptr || h->pk_buf == nullptr) {
        // One of the two allocations may have succeeded; this releases it together with the opened
        // compressor.
        zqz_pack_free(h);
        ERRP_SET0(h->err, -8);
        return -8;
    }
    h->blk_cap = blk;
    h->pk_cap = pk;
    h->cache_valid = 0;
    h->cache_off = -1;
    h->pack_ready = 1;
    return 0;
}

void zqz_pack_free(zqz_file* h) {
    // Puts the handle back to the state before zqz_pack_init. It also runs for handles that never
    // got that far, whose fields are still zero from os_malloc0.
    zcomp_close_ex(&h->comp);
    os_free(h->blk_buf);
    os_free(h->pk_buf);
    h->blk_buf = nullptr;
    h->pk_buf = nullptr;
    h->blk_cap = 0;
    h->pk_cap = 0;
    h->cache_valid = 0;
    h->cache_off = -1;
    h->pack_ready = 0;
}

// ---- open and close ----

zqz_file* zqz_open(const char* path, uint32_t oflag, errp* e) {
    // The handle keeps e and later calls report through it, so the record must outlive the handle.
    // A null result means that the file is closed again and, if e is given, that e holds the
    // reason.
    if (path == nullptr || e == nullptr) {
        if (e != nullptr) ERRP_SET0(e, -2);
        return nullptr;
    }
    // The 4 extra characters are the "_off" added for the side file.
    if (std::strlen(path) + 4 > k_path_max) {
        ERRP_SET(e, -2, "path too long");
        return nullptr;
    }
    uint32_t fl = oflag;
    const bool writing = (fl & (OS_FILE_WRONLY | OS_FILE_RDWR)) != 0;
    const bool recreate = writing && (fl & OS_FILE_APPEND) == 0;
    // A write-only request is widened to read and write, because a writer also has to read the
    // stored header of an existing image.
    if (writing) {
        fl &= ~(OS_FILE_RDONLY | OS_FILE_WRONLY | OS_FILE_RDWR);
        fl |= OS_FILE_RDWR;
    }
    // Never O_APPEND (header patches go to their offsets); frames are never written sparse.
    fl &= ~(OS_FILE_APPEND | OS_FILE_SPARSE | OS_FILE_ZZ_LIST);

    // A writer holds an exclusive lock on the image for as long as it is open, so a second writer
    // (which would mix its frames and its side-file entries with the first one's) is refused. The
    // emptying an open may ask for waits until the lock is held.
    const bool trunc = writing && (fl & OS_FILE_TRUNC) != 0;
    os_file* f = os_file_open(path, fl & ~OS_FILE_TRUNC);
    if (f == nullptr) {
        zqz_set_os_err(e);
        return nullptr;
    }
    if (writing) {
        // The request does not wait: if the lock cannot be had, the open fails at once with -114.
        os_file_lock_req lk{OS_FILE_LK_EXCL | OS_FILE_LK_NOWAIT, 0, 0};
        if (!os_file_ioctl(f, OS_FILE_LOCK, &lk, sizeof(lk))) {
            ERRP_SET(e, -114, "the image is being written by another process");
            os_file_close(f);
            return nullptr;
        }
        // Done before the lock, this would empty an image that its current writer is still
        // filling.
        if (trunc && !os_file_ftruncate(f, 0)) {
            zqz_set_os_err(e);
            os_file_close(f);
            return nullptr;
        }
    }
    auto* h = static_cast<zqz_file*>(os_malloc0(sizeof(zqz_file)));
    if (h == nullptr) {
        os_file_close(f);
        ERRP_SET0(e, -8);
        return nullptr;
    }
    // From here on the handle owns the file, so the failure paths below call zqz_free instead of
    // closing f themselves.
    h->file = f;
    h->oflag = fl;
    h->err = e;
    h->writing = writing ? 1 : 0;
    h->recreate = recreate ? 1 : 0;
    h->cache_off = -1;
    if (os_asprintf(&h->woff_path, "%s_off", path) < 0) {
        ERRP_SET0(e, -8);
        zqz_free(h);
        return nullptr;
    }
    int64_t size = os_file_size(f);
    if (size < 0) {
        zqz_set_os_err(e);
        zqz_free(h);
        return nullptr;
    }
    // An empty file is opened as a new image and stays empty until the first frame. block_len 0
    // marks the pack parameters as not yet chosen.
    if (size == 0) {
        h->head.pack_type = ZCOMP_LZ4;
        h->head.block_len = 0;
        h->head.sector_size = 512;
        if (zqz_new_head(h) != 0) {
            zqz_free(h);
            return nullptr;
        }
        return h;
    }
    if (size < ZQZ_HEAD_SIZE) {
        ERRP_SET0(e, -147);
        zqz_free(h);
        return nullptr;
    }
    if (zqz_read_head(h, static_cast<uint64_t>(size)) != 0) {
        zqz_free(h);
        return nullptr;
    }
    // Writers keep buffers of a whole block; images written here stay below this length.
    if (writing && h->head.block_len >= ZQZ_MAX_WRITE_BLOCK_LEN) {
        ERRP_SET(e, -147, "block_len=%u is too large for writing", h->head.block_len);
        zqz_free(h);
        return nullptr;
    }
    // Only the last block may be short, so a remainder means that the image has ended. With
    // block_len 4096, file_len 10000 is finished, while 12288 can still grow.
    h->finished = h->head.file_len % h->head.block_len != 0 ? 1 : 0;
    // For a reader this is the whole file size, trailer included, and it later bounds the frame
    // buffer in zqz_pack_init.
    h->tail = static_cast<uint64_t>(size);
    h->rd_foff = ZQZ_HEAD_SIZE;
    h->rd_boff = 0;
    if (!writing && zqz_frames_past_len(h, static_cast<uint64_t>(size))) {
        ERRP_SET(e, -147,
                 "the image is unfinished: frames lie past its recorded length of %lld bytes (its writer did not "
                 "close it); a writing open (conv=resume) recovers them",
                 static_cast<long long>(h->head.file_len));
        zqz_free(h);
        return nullptr;
    }
    if (!writing) {
        log_dbg("ro flag\n");
        if (zqz_off_cache_enable(h) != 0) {
            ERRP_SET0(e, -8);
            zqz_free(h);
            return nullptr;
        }
    } else if (!h->finished) {
        // A finished image skips this step, since zqz_write_check refuses all writes to it.
        int32_t r = zqz_writer_resume(h);
        if (r != 0) {
            log_err("cannot continue the image: %s\n", errp2str(e));
            zqz_free(h);
            return nullptr;
        }
    }
    log_dbg("endian=%d major_ver=%u minor_ver=%u\n", static_cast<int32_t>(h->endian), h->head.major_ver,
            h->head.minor_ver);
    log_dbg("pack_type=%u block_len=%u  read_only=%u\n", h->head.pack_type, h->head.block_len,
            h->finished);
    log_dbg("file_len=%llu sector_size=%u\n", static_cast<unsigned long long>(h->head.file_len),
            h->head.sector_size);
    uint64_t oc = static_cast<uint64_t>(h->head.off_cache);
    log_dbg("off_cache=%llu off_cache_size=%u off_blksize=%u\n", static_cast<unsigned long long>(oc),
            oc != 0 ? static_cast<uint32_t>(static_cast<uint64_t>(size) - oc - 8) : 0u, h->head.off_blksize);
    return h;
}

// The result is 0 in every case; a failed final sync shows only in the error record, which the
// caller has to look at after closing.
int32_t zqz_close(zqz_file* h) {
    if (h == nullptr) return 0;
    log_dbg("h=0x%p oflag=%x\n", static_cast<void*>(h), h->oflag);
    if (h->writing) {
        // The frames reach stable storage before the header length that covers them.
        if (h->len_dirty && !h->head_pending) {
            // If the sync fails, the header keeps its old length, so it never claims frames that
            // may not be on disk.
            if (!os_file_fsync(h->file)) zqz_set_os_err(h->err);
            else zqz_update_len(h, -1);
        }
        if (h->woff_open) {
            write_cache_info_close(&h->wci);
            h->woff_open = 0;
        }
    }
    zqz_free(h);
    return 0;
}

// ---- small queries ----

int64_t zqz_size(zqz_file* h) {
    // For a writer this counts frames already appended, even while the stored header still has the
    // older length.
    log_dbg("file_len=%lld\n", static_cast<long long>(h->head.file_len));
    return h->head.file_len;
}

uint32_t zqz_get_sector_size(zqz_file* h) { return h->head.sector_size; }

// cur_off is the position that zqz_pread uses for offset -1. Packed reads keep their own position
// in rd_boff, which this function does not show.
int64_t zqz_get_offset(zqz_file* h) { return h->cur_off; }

// Moves only the position of zqz_pread; writes still go to the tail. A reader may set a position
// past the end and then reads 0 bytes, while a writer is held to file_len.
int32_t zqz_set_offset(zqz_file* h, int64_t offset) {
    if (offset < 0) {
        ERRP_SET(h->err, -2, "offset=%lld is invalid", static_cast<long long>(offset));
        return -1;
    }
    if (h->writing && offset > h->head.file_len) {
        ERRP_SET(h->err, -2, "Offset cannot be greater than file length");
        return -1;
    }
    h->cur_off = offset;
    return 0;
}

int32_t zqz_get_kind(zqz_file* h) { return h->finished ? ZQZ_KIND_FINISHED : ZQZ_KIND_GROWING; }

// ---- reading ----

int64_t zqz_preadz_imp(zqz_file* h, int64_t offset, void* buf, uint64_t cap, int64_t* zlen_out,
                       bool read_data) {
    // Returns the unpacked length of the block and gives the packed length through zlen_out. The
    // work is to find the file offset f of the frame: directly for offset 0, from the remembered
    // position for the next block in sequence, otherwise by walking frame heads from an index
    // entry. With read_data false buf is not touched, but the frame must still fit in cap.
    if (cap == 0) return 0;
    if (zqz_bad_offset(h, offset)) return -1;
    if (offset == -1) offset = h->rd_boff;
    if (offset >= h->head.file_len) {
        log_dbg("offset=%llu>=f_len return 0\n", static_cast<unsigned long long>(offset));
        return 0;
    }
    const uint64_t bl = h->head.block_len;
    const uint64_t zmax = 2 * bl;
    const uint64_t uoff = static_cast<uint64_t>(offset);
    const int sw = static_cast<int>(h->endian);
    // Frames are stored one per block, so only a block start can be looked up.
    if (uoff % bl != 0) {
        ERRP_SET(h->err, -2, "offset=%lld is not a multiple of block_len=%u", static_cast<long long>(offset),
                 h->head.block_len);
        return -1;
    }
    uint8_t b[4];
    uint64_t f;
    if (offset == 0) {
        f = ZQZ_HEAD_SIZE;
        h->rd_foff = ZQZ_HEAD_SIZE;
        h->rd_boff = 0;
    } else if (offset == h->rd_boff) {
        // Sequential reading needs no search: the previous call left the place where the next
        // frame starts. The index still gets the entry, for later jumps.
        f = h->rd_foff;
        if (h->index_on) off_cache_add(&h->index, uoff, f);
    } else {
        off_cache_entry st = h->index_on ? off_cache_find(&h->index, uoff) : off_cache_entry{0, 0};
        // The walk can only go forward, so an entry behind the wanted block is of no use.
        if (st.boff > uoff) {
            log_dbg("op.boff=%llu > offset=%llu error\n", static_cast<unsigned long long>(st.boff),
                    static_cast<unsigned long long>(uoff));
            ERRP_SET0(h->err, -148);
            return -1;
        }
        // File offset 0 belongs to the header, so foff 0 stands for "no entry" and the walk starts
        // at the first frame.
        uint64_t boff = st.foff != 0 ? st.boff : 0;
        f = st.foff != 0 ? st.foff : ZQZ_HEAD_SIZE;
        // One head is read for each block skipped. With block_len 4096, offset 40960 and an entry
        // at 32768, n is 2: f passes two frames and then points at the wanted one.
        for (uint64_t n = (uoff - boff) / bl; n > 0; n--) {
            int64_t r = zqz_read_at(h->file, b, 4, f);
            if (r < 0) {
                zqz_set_os_err(h->err);
                return -1;
            }
            uint32_t head = r == 4 ? mem_get_u32(sw, b, 0) : 0;
            // The frame sequence ends (file end or end mark) before the block asked for.
            if (r != 4 || (head & ZQZ_END_MARK) != 0) {
                ERRP_SET(h->err, -148, "offset=%lld: frames end at file offset %llu",
                         static_cast<long long>(offset), static_cast<unsigned long long>(f));
                return -1;
            }
            // A damaged length would send the walk to a wrong place, so it stops here. A length of
            // 0 is let through, and the empty frame is passed by its 8 bytes.
            if (head > zmax) {
                log_err("zlen=0x%x data baby error!\n", head);
                ERRP_SET0(h->err, -148);
                return -1;
            }
            boff += bl;
            f += zqz_frame_size(head);
            if (h->index_on) off_cache_add(&h->index, boff, f);
        }
        // Remembered before the frame is read, so that repeating the call for this block needs no
        // second walk.
        h->rd_foff = f;
        h->rd_boff = offset;
    }
    const int64_t blen = std::min<int64_t>(bl, h->head.file_len - offset);
    int64_t r = zqz_read_at(h->file, b, 4, f);
    if (r < 0) {
        zqz_set_os_err(h->err);
        return -1;
    }
    if (r == 0) {
        log_dbg("offset=%llu foffset=%llu pread ret=0\n", static_cast<unsigned long long>(offset),
                static_cast<unsigned long long>(f));
        ERRP_SET(h->err, -148, "offset=%lld: no frame at file offset %llu", static_cast<long long>(offset),
                 static_cast<unsigned long long>(f));
        return -1;
    }
    if (r != 4) {
        ERRP_SET(h->err, -148, "offset=%lld: frame head cut at file offset %llu",
                 static_cast<long long>(offset), static_cast<unsigned long long>(f));
        return -1;
    }
    const uint32_t zlen = mem_get_u32(sw, b, 0);
    // The mark is a bit in the length field, which is why zqz_pwritez refuses packed lengths that
    // contain it. The inner test only chooses the log message.
    if ((zlen & ZQZ_END_MARK) != 0) {
        if ((zlen & ~ZQZ_END_MARK) > zmax)
            log_err("offset=%llu foffset=%llu zlen=0x%x baby_error\n", static_cast<unsigned long long>(offset),
                    static_cast<unsigned long long>(f), zlen);
        else
            log_dbg("offset=%llu foffset=%llu last_file_off ret=0\n", static_cast<unsigned long long>(offset),
                    static_cast<unsigned long long>(f));
        ERRP_SET(h->err, -148, "offset=%lld: frames end at file offset %llu", static_cast<long long>(offset),
                 static_cast<unsigned long long>(f));
        return -1;
    }
    if (zlen == 0) {
        log_dbg("zlen==0 bad block\n");
        // The empty frame still occupies its 8 bytes; the next block follows them.
        h->rd_foff = f + zqz_frame_size(0);
        // The position names the following block, so a caller that gets -250 can go on with offset
        // -1 and skip the empty one.
        h->rd_boff = offset + blen;
        ERRP_SET(h->err, -250, "offset=%lld: empty frame at file offset %llu", static_cast<long long>(offset),
                 static_cast<unsigned long long>(f));
        return -1;
    }
    if (zlen > zmax) {
        log_err("offset=%llu foffset=%llu zlen=0x%x baby_error\n", static_cast<unsigned long long>(offset),
                static_cast<unsigned long long>(f), zlen);
        ERRP_SET0(h->err, -148);
        return -1;
    }
    // The read position still names this block, so the call can be repeated with a larger buffer.
    if (zlen > cap) {
        ERRP_SET(h->err, -2, "offset=%lld: frame of %u bytes does not fit in %llu", static_cast<long long>(offset),
                 zlen, static_cast<unsigned long long>(cap));
        return -1;
    }
    const uint64_t fs = zqz_frame_size(zlen);
    if (read_data) {
        r = zqz_read_at(h->file, buf, zlen, f + 4);
        if (r < 0) {
            zqz_set_os_err(h->err);
            return -1;
        }
        if (r != static_cast<int64_t>(zlen)) {
            // As with an empty frame, the position moves on, so sequential reading can continue
            // behind the damaged block.
            h->rd_foff = f + fs;
            h->rd_boff = offset + blen;
            ERRP_SET(h->err, -148, "offset=%lld: frame data cut at file offset %llu",
                     static_cast<long long>(offset), static_cast<unsigned long long>(f));
            return -1;
        }
    }
    *zlen_out = zlen;
    h->rd_foff = f + fs;
    // After the last block rd_boff equals file_len (8192 + 1808 = 10000), and the next call with
    // offset -1 returns 0.
    h->rd_boff = offset + blen;
    return blen;
}

// The caller may pass a null zlen if the packed length is of no interest.
int64_t zqz_preadz(zqz_file* h, int64_t offset, void* buf, uint64_t cap, int64_t* zlen) {
    int64_t dummy = 0;
    return zqz_preadz_imp(h, offset, buf, cap, zlen != nullptr ? zlen : &dummy, true);
}

// Splits the request into the rest of a first block, whole blocks and the start of a last block.
// With block_len 4096, offset 5000 and len 10000 inside a longer image, the parts are 3192, 4096
// and 2712 bytes. A failure in any part returns -1 and leaves cur_off unchanged, although buf may
// be partly filled.
int64_t zqz_pread(zqz_file* h, int64_t offset, void* buf, uint64_t len) {
    if (zqz_bad_offset(h, offset)) return -1;
    if (offset == -1) offset = h->cur_off;
    if (offset >= h->head.file_len) return 0;
    const uint64_t n = std::min<uint64_t>(len, static_cast<uint64_t>(h->head.file_len - offset));
    if (n == 0) return 0;
    // Must come before the calls that pass h->blk_buf, since the buffer does not exist until then.
    if (zqz_pack_init(h) != 0) return -1;
    auto* dst = static_cast<uint8_t*>(buf);
    const uint64_t bl = h->head.block_len;
    const uint64_t uoff = static_cast<uint64_t>(offset);
    const uint64_t rest = static_cast<uint64_t>(h->head.file_len) - uoff;
    // One whole block, or the complete short block at the end, is unpacked straight into buf. A
    // request for only part of a block has to go through blk_buf, because a frame can only be
    // unpacked as a whole.
    if (uoff % bl == 0 && (n == bl || (n < bl && n == rest))) {
        int64_t r = zqz_pread_block(h, offset, dst, n);
        if (r < 1) return r;
        h->cur_off = offset + r;
        return r;
    }
    const uint64_t c = uoff % bl;
    const uint64_t end = uoff + n;
    uint64_t total = 0;
    uint64_t pos = uoff;
    if (c > 0) {
        const uint64_t s = uoff - c;
        int64_t r = zqz_pread_block(h, static_cast<int64_t>(s), h->blk_buf, h->blk_cap);
        if (r < 1) return -1;
        uint64_t avail = static_cast<uint64_t>(r) > c ? static_cast<uint64_t>(r) - c : 0;
        uint64_t take = std::min(n, avail);
        std::memcpy(dst, h->blk_buf + c, take);
        total = take;
        pos = s + bl;
        // Either the request ends inside this block, or the block is short and therefore the last
        // one.
        if (total == n || static_cast<uint64_t>(r) < bl) {
            h->cur_off = offset + static_cast<int64_t>(total);
            return static_cast<int64_t>(total);
        }
    }
    const uint64_t tail_len = end % bl;
    const uint64_t whole_end = end - tail_len;
    while (pos < whole_end) {
        // Whole blocks go directly to the caller's memory, with no copy and without touching the
        // cached block.
        int64_t r = zqz_pread_block(h, static_cast<int64_t>(pos), dst + total, bl);
        if (r < 1) return -1;
        total += static_cast<uint64_t>(r);
        pos += bl;
        if (static_cast<uint64_t>(r) < bl) break;
    }
    if (tail_len != 0 && pos == whole_end && total < n) {
        // This block stays in blk_buf, so a following read that starts in the rest of it is served
        // without reading the frame again.
        int64_t r = zqz_pread_block(h, static_cast<int64_t>(whole_end), h->blk_buf, h->blk_cap);
        if (r < 1) return -1;
        uint64_t take = std::min<uint64_t>(tail_len, static_cast<uint64_t>(r));
        std::memcpy(dst + total, h->blk_buf, take);
        total += take;
    }
    h->cur_off = offset + static_cast<int64_t>(total);
    return static_cast<int64_t>(total);
}

// ---- truncation and sync ----

bool zqz_truncate(zqz_file* h, int64_t len) {
    // Only emptying the image is supported; any other length gives -12 and changes nothing.
    if (len != 0) {
        ERRP_SET0(h->err, -12);
        return false;
    }
    if (!os_file_ftruncate(h->file, 0)) {
        zqz_set_os_err(h->err);
        return false;
    }
    // The file is a new image now: fresh header (kept pack parameters, new guid) written with
    // the first frame, and a side file started anew.
    if (h->woff_open) {
        write_cache_info_close(&h->wci);
        h->woff_open = 0;
    }
    // The index entries point at frames that no longer exist.
    off_cache_free(&h->index);
    h->index_on = 0;
    if (h->head.off_blksize == 0) h->head.off_blksize = ZQZ_DEF_OFF_BLKSIZE;
    // A block length this large is not allowed for writing, so new pack parameters must be set
    // before the next write.
    if (h->head.block_len >= ZQZ_MAX_WRITE_BLOCK_LEN) h->head.block_len = 0;
    h->cache_valid = 0;
    if (zqz_new_head(h) != 0) return false;
    return true;
}

bool zqz_sync(zqz_file* h) {
    // Syncs the file but does not update the length in the header; that happens in zqz_close or
    // with a short block.
    if (!os_file_fsync(h->file)) {
        zqz_set_os_err(h->err);
        return false;
    }
    return true;
}

// ---- writing ----

int64_t zqz_pwritez(zqz_file* h, int64_t offset, const void* buf, uint64_t len, int64_t zlen) {
    // A packed length of 0 means that buf holds plain data, which zqz_pwrite then packs. Otherwise
    // buf holds zlen packed bytes that stand for len bytes of the image.
    if (zlen == 0) return zqz_pwrite(h, offset, buf, len) < 0 ? -1 : static_cast<int64_t>(len);
    int32_t r = zqz_write_check(h, &offset, len);
    if (r != 0) return r;
    // Comes after the check, so an empty write at a wrong offset is still reported, unlike in
    // zqz_pwrite.
    if (len == 0) return 0;
    // These are the limits of the read path: it would take the mark bit for the end of the frames
    // and reject anything above twice block_len. The data is not unpacked here, so a wrong len
    // shows up only when the block is read.
    if (zlen < 0 || (static_cast<uint64_t>(zlen) & ZQZ_END_MARK) != 0 ||
        static_cast<uint64_t>(zlen) > 2ull * h->head.block_len) {
        ERRP_SET(h->err, -2, "packed length %lld is invalid for block_len=%u", static_cast<long long>(zlen),
                 h->head.block_len);
        return -2;
    }
    // The side file must be open before the frame is appended, because zqz_append_frame stores the
    // index entry there.
    r = zqz_woff_prepare(h);
    if (r != 0) return r;
    return zqz_append_frame(h, offset, buf, len, static_cast<uint64_t>(zlen));
}

int64_t zqz_pwrite(zqz_file* h, int64_t offset, const void* buf, uint64_t len) {
    if (len == 0) return 0;
    // Also replaces offset -1 with the current end, which zqz_append_frame needs for the index
    // entry.
    if (zqz_write_check(h, &offset, len) != 0) return -1;
    if (zqz_pack_init(h) != 0) return -1;
    const void* data = buf;
    int64_t zlen;
    if (h->head.pack_type == ZCOMP_NONE) {
        zlen = static_cast<int64_t>(len);  // stored as it is: no copy
    } else {
        // The output may take at most twice the input, within pk_buf: 2000 bytes for a short block
        // of 1000.
        zlen = sdcomp_pack(&h->comp, buf, len, h->pk_buf, std::min<uint64_t>(2 * len, h->pk_cap));
        data = h->pk_buf;
    }
    if (zlen <= 0) {
        ERRP_SET(h->err, -1, "block compression failed (pack_type=%u)", h->head.pack_type);
        return -1;
    }
    // Packing is done by now, so a block that cannot be compressed leaves both the side file and
    // the image untouched.
    if (zqz_woff_prepare(h) != 0) return -1;
    // Negative status codes are reduced to -1 here; the exact code stays in the error record.
    return zqz_append_frame(h, offset, data, len, static_cast<uint64_t>(zlen)) < 0 ? -1
                                                                                  : static_cast<int64_t>(len);
}
