// zqz: pack parameters, the header length, the trailer (loading and writing) and getting an
// existing image ready for appending.
#define LOG_TAG "zqz"

#include <cerrno>
#include <cstring>

#include "liblog/log2.h"
#include "libpal/basic/pal_mem.h"
#include "libpal/env/pal_env.h"
#include "libpal/memory/pal_memory.h"
#include "libzqz/zqz.h"
#include "libzqz/zqz_int.h"

// ---- shared helpers ----

void zqz_set_os_err(errp* e) {
    int eno = errno;
    if (e != nullptr) ERRP_SET(e, os_verr_get(eno), "%s", os_last_error_str());
    errno = eno;
}

int64_t zqz_read_at(os_file* f, void* buf, uint64_t len, uint64_t off) {
    uint64_t done = 0;
    while (done < len) {
        int64_t r = os_file_pread(f, static_cast<uint8_t*>(buf) + done, len - done,
                                  static_cast<int64_t>(off + done));
        if (r < 0) return -1;
        if (r == 0) break;
        done += static_cast<uint64_t>(r);
    }
    return static_cast<int64_t>(done);
}

bool zqz_write_at(os_file* f, const void* buf, uint64_t len, uint64_t off) {
    // A short write goes on from the byte where it stopped, so a full disk reports ENOSPC.
    const auto* p = static_cast<const uint8_t*>(buf);
    uint64_t done = 0;
    while (done < len) {
        const int64_t r = os_file_pwrit(f, p + done, len - done, static_cast<int64_t>(off + done));
        if (r < 0) return false;
        if (r == 0) {
            errno = EIO;
            return false;
        }
        done += static_cast<uint64_t>(r);
    }
    return true;
}

void zqz_head_encode(const zqz_head* head, uint32_t endian, uint8_t out[ZQZ_HEAD_SIZE]) {
    int sw = static_cast<int>(endian);
    std::memset(out, 0, ZQZ_HEAD_SIZE);
    std::memcpy(out, head->magic, 4);
    mem_set_u16(sw, out, 4, head->major_ver);
    mem_set_u16(sw, out, 6, head->minor_ver);
    mem_set_u32(sw, out, 8, head->pack_type);
    mem_set_u32(sw, out, 12, head->block_len);
    mem_set_u32(sw, out, 16, head->sector_size);
    mem_set_u32(sw, out, 20, head->reserved1);
    mem_set_u64(sw, out, 24, static_cast<uint64_t>(head->file_len));
    mem_set_u32(sw, out, 32, head->off_blksize);
    mem_set_u32(sw, out, 36, head->reserved2);
    mem_set_u64(sw, out, 40, static_cast<uint64_t>(head->off_cache));
    std::memcpy(out + 48, head->guid, 16);
}

// ---- pack parameters ----

int32_t zqz_is_new(zqz_file* h) { return h->is_new && h->head_pending ? 1 : 0; }

uint32_t zqz_get_pack_type(zqz_file* h) { return h->head.pack_type; }

int32_t zqz_set_pack_type(zqz_file* h, uint32_t type) {
    // An open compression context of the old method must not pack frames of the new one.
    if (type != h->head.pack_type && h->pack_ready) zqz_pack_free(h);
    h->head.pack_type = type;
    return 0;
}

uint32_t zqz_get_block_len(zqz_file* h) { return h->head.block_len; }

int32_t zqz_set_block_len(zqz_file* h, uint64_t len) {
    if (!zqz_is_new(h)) return -1;
    if (len == 0) return -1;
    if (len >= ZQZ_MAX_WRITE_BLOCK_LEN) {
        log_err("len=%u error: max=%u\n", static_cast<uint32_t>(len > UINT32_MAX ? UINT32_MAX : len),
                ZQZ_MAX_WRITE_BLOCK_LEN);
        return -1;
    }
    // Buffers sized for another block length are made again on their next use.
    if (static_cast<uint32_t>(len) != h->head.block_len && h->pack_ready) zqz_pack_free(h);
    h->head.block_len = static_cast<uint32_t>(len);
    return 0;
}

int32_t zqz_set_sector_size(zqz_file* h, uint32_t size) {
    h->head.sector_size = size;
    return 0;
}

// ---- header length ----

bool zqz_update_len(zqz_file* h, int64_t new_len) {
    if (new_len != -1) h->head.file_len = new_len;
    h->len_dirty = 0;
    // A new image has no header on disk yet; it is written whole with the first frame.
    if (h->head_pending) return true;
    uint8_t v[8];
    mem_set_u64(static_cast<int>(h->endian), v, 0, static_cast<uint64_t>(h->head.file_len));
    if (!zqz_write_at(h->file, v, 8, 24)) {
        log_dbg("os_file_pwrit 8 error\n");
        zqz_set_os_err(h->err);
        return false;
    }
    return true;
}

// ---- the trailer ----

int32_t zqz_trailer_read(zqz_file* h, uint64_t file_size, uint8_t** list, uint64_t* bytes) {
    *list = nullptr;
    *bytes = 0;
    uint64_t oc = static_cast<uint64_t>(h->head.off_cache);
    if (oc < ZQZ_HEAD_SIZE || oc + 8 >= file_size) return -2;
    uint8_t h0[4], h1[4];
    int64_t r0 = zqz_read_at(h->file, h0, 4, oc);
    int64_t r1 = r0 == 4 ? zqz_read_at(h->file, h1, 4, file_size - 4) : 0;
    if (r0 != 4 || r1 != 4) {
        if (r0 >= 0 && r1 >= 0) errno = EIO;
        zqz_set_os_err(h->err);
        return -1;
    }
    int sw = static_cast<int>(h->endian);
    uint32_t tlen = mem_get_u32(sw, h0, 0);
    uint32_t tlen1 = mem_get_u32(sw, h1, 0);
    uint64_t n = file_size - oc - 8;
    if (tlen != tlen1) {
        log_dbg("off_cache tlen=%x != tlen1=%x\n", tlen, tlen1);
        return -2;
    }
    if ((tlen & ZQZ_END_MARK) == 0) {
        log_dbg("off cache len data error\n");
        return -2;
    }
    uint32_t len = tlen & ~ZQZ_END_MARK;
    if (len < ZQZ_TRAILER_MIN || len > ZQZ_TRAILER_MAX) {
        log_dbg("tlen=%u off cache len data error2\n", len);
        return -2;
    }
    if (len != n) {
        log_dbg("len=%u tlen=%u off cache len data error3\n", static_cast<uint32_t>(n), len);
        return -2;
    }
    if (len % 8 != 0) {
        log_dbg("tlen=%u off cache len data error2\n", len);
        return -2;
    }
    auto* buf = static_cast<uint8_t*>(os_malloc(len));
    if (buf == nullptr) return -1;
    int64_t rl = zqz_read_at(h->file, buf, len, oc + 4);
    if (rl != static_cast<int64_t>(len)) {
        if (rl >= 0) errno = EIO;
        zqz_set_os_err(h->err);
        os_free(buf);
        return -1;
    }
    *list = buf;
    *bytes = len;
    return 0;
}

int32_t zqz_off_cache_file(zqz_file* h) {
    int64_t size = os_file_size(h->file);
    if (size < 0) return -1;
    uint8_t* list = nullptr;
    uint64_t bytes = 0;
    int32_t r = zqz_trailer_read(h, static_cast<uint64_t>(size), &list, &bytes);
    if (r != 0) return r;
    r = off_cache_set_buf(&h->index, list, bytes, static_cast<int>(h->endian));
    os_free(list);
    return r;
}

namespace {

// Writes the trailer with the side file's list and points the header at it. The data and the
// trailer reach stable storage before the header names them.
int32_t zqz_woff_cache_write_trailer(zqz_file* h, const uint8_t* list, uint64_t bytes) {
    if (bytes < ZQZ_TRAILER_MIN || bytes > ZQZ_TRAILER_MAX || bytes % 8 != 0) {
        log_err("trailer of %llu bytes refused\n", static_cast<unsigned long long>(bytes));
        return -1;
    }
    uint64_t pos = h->head.off_cache != 0 ? static_cast<uint64_t>(h->head.off_cache) : h->tail;
    auto* buf = static_cast<uint8_t*>(os_malloc(bytes + 8));
    if (buf == nullptr) return -1;
    int sw = static_cast<int>(h->endian);
    uint32_t head = static_cast<uint32_t>(bytes) | ZQZ_END_MARK;
    mem_set_u32(sw, buf, 0, head);
    std::memcpy(buf + 4, list, bytes);
    mem_set_u32(sw, buf, 4 + bytes, head);
    bool ok = zqz_write_at(h->file, buf, bytes + 8, pos);
    os_free(buf);
    // The trailer ends the file: a reader checks its length against the file size.
    if (ok) ok = os_file_ftruncate(h->file, static_cast<int64_t>(pos + bytes + 8));
    if (!ok) {
        zqz_set_os_err(h->err);
        if (h->head.off_cache == 0) os_file_ftruncate(h->file, static_cast<int64_t>(h->tail));
        return -1;
    }
    if (!os_file_fsync(h->file)) {
        zqz_set_os_err(h->err);
        return -1;
    }
    // The header length goes with the trailer: a reader sizes the index from it.
    if (h->len_dirty && !zqz_update_len(h, -1)) return -1;
    uint8_t v[8];
    mem_set_u64(sw, v, 0, pos);
    if (!zqz_write_at(h->file, v, 8, 40)) {
        zqz_set_os_err(h->err);
        return -1;
    }
    h->head.off_cache = static_cast<int64_t>(pos);
    h->head_off_cache = static_cast<int64_t>(pos);
    return 0;
}

}  // namespace

int32_t zqz_woff_cache_write_to_file(zqz_file* h) {
    log_verb("==>\n");
    if (h->woff_open) {
        h->woff_open = 0;
        write_cache_info_close(&h->wci);
    }
    if (!h->writing) {
        ERRP_SET0(h->err, -113);
        return -1;
    }
    // Nothing was ever written to a new image: nothing to index.
    if (h->head_pending) return 0;
    uint8_t* list = nullptr;
    uint64_t bytes = 0;
    int32_t r = write_cache_info_get(h->woff_path, h->head.guid, &list, &bytes);
    if (r == 1) return 0;  // no side file: the image has its trailer already, or needs none
    int32_t ret = 0;
    bool keep = false;
    if (r < 0) {
        ret = -1;
    } else if (bytes > 0) {
        ret = zqz_woff_cache_write_trailer(h, list, bytes);
        // Without a trailer the side file is the only index left: keep it for readers.
        keep = ret != 0;
    } else if (h->len_dirty) {
        if (!os_file_fsync(h->file) || !zqz_update_len(h, -1)) {
            zqz_set_os_err(h->err);
            ret = -1;
        }
    }
    os_free(list);
    if (!keep) os_remove(h->woff_path);
    return ret;
}

// ---- getting an image ready for appending ----

namespace {

// A growable list of frame offsets (host order).
struct u64_list {
    uint64_t* v = nullptr;
    uint64_t n = 0;
    uint64_t cap = 0;

    bool push(uint64_t x) {
        if (n == cap) {
            uint64_t nc = cap ? cap * 2 : 64;
            auto* nv = static_cast<uint64_t*>(os_realloc(v, nc * sizeof(uint64_t)));
            if (nv == nullptr) return false;
            v = nv;
            cap = nc;
        }
        v[n++] = x;
        return true;
    }
    ~u64_list() { os_free(v); }
};

// The size of the frame at foff when its head and its closing copy agree and fit the file, 0
// when there is no sound frame there.
uint64_t zqz_frame_at(zqz_file* h, uint64_t foff, uint64_t file_size) {
    const int sw = static_cast<int>(h->endian);
    uint8_t b[4];
    if (foff + 8 > file_size || zqz_read_at(h->file, b, 4, foff) != 4) return 0;
    uint32_t zlen = mem_get_u32(sw, b, 0);
    if ((zlen & ZQZ_END_MARK) != 0 || zlen == 0 || zlen > 2ull * h->head.block_len) return 0;
    uint64_t fs = zqz_frame_size(zlen);
    if (foff + fs > file_size || zqz_read_at(h->file, b, 4, foff + fs - 4) != 4 || mem_get_u32(sw, b, 0) != zlen)
        return 0;
    return fs;
}

// Walks the frames from (boff, foff), a frame boundary, to file_len, checking each frame's two
// heads, and records the frame offset at every stride boundary below file_len. The end of the
// last frame lands in *end. False when the frames do not reach file_len.
bool zqz_walk_frames(zqz_file* h, uint64_t boff, uint64_t foff, uint64_t file_size, uint64_t stride,
                     u64_list* list, uint64_t* end, bool* oom) {
    const uint64_t bl = h->head.block_len;
    const uint64_t flen = static_cast<uint64_t>(h->head.file_len);
    while (boff < flen) {
        uint64_t fs = zqz_frame_at(h, foff, file_size);
        if (fs == 0) return false;
        foff += fs;
        boff += bl;
        if (boff < flen && boff % stride == 0 && !list->push(foff)) {
            *oom = true;
            return false;
        }
    }
    *end = foff;
    return true;
}

// Whole frames a writer left past file_len when it did not close (killed, power lost): the
// header's length is patched only at a clean close. From (boff, foff), the end of the frames of
// file_len, each following frame whose two heads agree and that unpacks to a whole block is
// taken (a shorter block is the last one of the data and ends the walk); the first one that
// does not is where the recovered data ends. Index entries of the frames taken go to list.
// The new length, the end of its frames in *end; -1 with h->err filled when the buffers fail.
int64_t zqz_recover_frames(zqz_file* h, uint64_t boff, uint64_t foff, uint64_t file_size, uint64_t stride,
                           u64_list* list, uint64_t* end) {
    *end = foff;
    if (zqz_frame_at(h, foff, file_size) == 0) return static_cast<int64_t>(boff);
    if (zqz_pack_init(h) != 0) return -1;
    const int sw = static_cast<int>(h->endian);
    const uint64_t bl = h->head.block_len;
    for (;;) {
        const uint64_t fs = zqz_frame_at(h, foff, file_size);
        if (fs == 0) break;
        uint8_t b[4];
        if (zqz_read_at(h->file, b, 4, foff) != 4) break;
        const uint32_t zlen = mem_get_u32(sw, b, 0);
        if (zlen > h->pk_cap || zqz_read_at(h->file, h->pk_buf, zlen, foff + 4) != static_cast<int64_t>(zlen)) break;
        const int64_t u = sdcomp_unpack(&h->comp, h->pk_buf, zlen, h->blk_buf, bl);
        if (u <= 0 || static_cast<uint64_t>(u) > bl) break;
        if (boff > 0 && boff % stride == 0 && !list->push(foff)) {
            ERRP_SET0(h->err, -8);
            return -1;
        }
        h->cache_valid = 0;
        foff += fs;
        boff += static_cast<uint64_t>(u);
        *end = foff;
        if (static_cast<uint64_t>(u) < bl) break;
    }
    return static_cast<int64_t>(boff);
}

}  // namespace

bool zqz_frames_past_len(zqz_file* h, uint64_t file_size) {
    if (h->head_off_cache != 0 || h->head.block_len == 0 || h->finished) return false;
    // Only the end of the frames matters: a stride no block offset reaches keeps the list empty.
    u64_list list;
    uint64_t end = 0;
    bool oom = false;
    if (!zqz_walk_frames(h, 0, ZQZ_HEAD_SIZE, file_size, UINT64_MAX, &list, &end, &oom)) return false;
    return end < file_size && zqz_frame_at(h, end, file_size) != 0;
}

int32_t zqz_writer_resume(zqz_file* h) {
    uint64_t stride = zqz_stride(h->head.off_blksize, h->head.block_len);
    if (stride == 0) {
        ERRP_SET0(h->err, -147);
        return -147;
    }
    int64_t ssize = os_file_size(h->file);
    if (ssize < 0) {
        zqz_set_os_err(h->err);
        return h->err->code;
    }
    const uint64_t size = static_cast<uint64_t>(ssize);
    const uint64_t flen = static_cast<uint64_t>(h->head.file_len);
    const int sw = static_cast<int>(h->endian);

    // The index so far: the trailer's list, else (when continuing) the side file's.
    u64_list list;
    uint8_t* raw = nullptr;
    uint64_t bytes = 0;
    if (h->head.off_cache != 0) {
        if (zqz_trailer_read(h, size, &raw, &bytes) != 0) {
            log_warn("off_cache=%lld: trailer unreadable, the index is rebuilt\n",
                     static_cast<long long>(h->head.off_cache));
            bytes = 0;
        }
    } else if (!h->recreate) {
        int32_t r = zqz_woff_load(h->woff_path, h->head.guid, &raw, &bytes, true);
        if (r == -2) {
            log_err("guid unequal error\n");
            ERRP_SET(h->err, -147, "side file %s belongs to another image", h->woff_path);
            return -147;
        }
        if (r == -1) {
            ERRP_SET(h->err, -147, "side file %s cannot be used", h->woff_path);
            return -147;
        }
    }
    // Keep the entries that describe frames file_len covers and look like frame offsets.
    uint64_t prev = 0;
    for (uint64_t k = 0; k < bytes / 8; k++) {
        uint64_t foff = mem_get_u64(sw, raw, k * 8);
        uint64_t boff = (k + 1) * stride;
        if (boff >= flen || foff < ZQZ_HEAD_SIZE || (foff & 3) != 0 || foff <= prev ||
            zqz_frame_at(h, foff, size) == 0)
            break;
        if (!list.push(foff)) {
            os_free(raw);
            ERRP_SET0(h->err, -8);
            return -8;
        }
        prev = foff;
    }
    os_free(raw);

    // Walk from the last entry kept to file_len; when that fails, from the first frame.
    uint64_t end = 0;
    bool oom = false;
    bool ok = false;
    if (list.n > 0)
        ok = zqz_walk_frames(h, list.n * stride, list.v[list.n - 1], size, stride, &list, &end, &oom);
    if (!ok && !oom) {
        list.n = 0;
        ok = zqz_walk_frames(h, 0, ZQZ_HEAD_SIZE, size, stride, &list, &end, &oom);
    }
    if (oom) {
        ERRP_SET0(h->err, -8);
        return -8;
    }
    if (!ok) {
        ERRP_SET(h->err, -147, "frames end before file_len=%lld", static_cast<long long>(h->head.file_len));
        return -147;
    }

    // Frames past the recorded length (the writer did not close): recovered, not cut away.
    if (h->head_off_cache == 0 && end < size) {
        uint64_t rec_end = end;
        const int64_t nlen = zqz_recover_frames(h, flen, end, size, stride, &list, &rec_end);
        if (nlen < 0) return h->err->code;
        if (static_cast<uint64_t>(nlen) > flen) {
            log_info("recovered %llu bytes in frames past file_len=%lld\n",
                     static_cast<unsigned long long>(static_cast<uint64_t>(nlen) - flen),
                     static_cast<long long>(h->head.file_len));
            if (!zqz_update_len(h, nlen)) return h->err->code;
            h->finished = static_cast<uint64_t>(nlen) % h->head.block_len != 0 ? 1 : 0;
            end = rec_end;
        }
    }

    // The trailer (if any) goes: clear its offset first, so no crash leaves the header pointing
    // at frames; then cut the file back to the frames kept.
    if (h->head_off_cache != 0) {
        uint8_t zero[8] = {};
        if (!zqz_write_at(h->file, zero, 8, 40)) {
            zqz_set_os_err(h->err);
            return h->err->code;
        }
        h->head_off_cache = 0;
        h->head.off_cache = 0;
    }
    if (size > end) {
        log_info("cutting %llu bytes after the frames of file_len=%lld\n",
                 static_cast<unsigned long long>(size - end), static_cast<long long>(h->head.file_len));
        if (!os_file_ftruncate(h->file, static_cast<int64_t>(end))) {
            zqz_set_os_err(h->err);
            return h->err->code;
        }
    }
    h->tail = end;

    if (write_cache_info_init(&h->wci, h->woff_path, h->head.guid, sw, h->head.off_blksize,
                              h->head.block_len, true) != 0 ||
        zqz_woff_seed(&h->wci, list.v, list.n) != 0) {
        write_cache_info_close(&h->wci);
        ERRP_SET(h->err, -147, "side file %s cannot be written", h->woff_path);
        return -147;
    }
    h->woff_open = 1;
    return 0;
}
