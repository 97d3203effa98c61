// streamOptimized VMDK writer. Grains are collected in a small batch, compressed on a thread
// pool (one deflate call per grain on a reused stream per slot) and appended in grain order;
// the directory and tables stay in memory until the close.
#define LOG_TAG "tag"

#include "libvmdk/vmdk.h"

#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include "libpal/basic/pal_mem.h"
#include "libpal/memory/pal_memory.h"
#include "libpal/os/pal_file.h"
#include "libpal/string/pal_path.h"
#include "libpal/string/pal_str.h"
#include "libpal/string/pal_url.h"
#include "libpal/tframe/thread_pool.h"
#include "libpal/utils/pal_utils.h"
#include "liblog/log2.h"

namespace {

// Turns mostly sequential writes into a compressed disk image that can be continued after an
// interruption. vmdk_pwrite gathers bytes in grain_buf, flushGrain moves a finished grain into the
// batch, and vmdk_drain compresses the batch and appends the results at next_free, noting each
// start sector in the in-memory tables. vmdk_open either lays out a new image or lets
// vmdk_open_existing restore the tables and resume point of an unfinished one. vmdk_close writes
// the tables, the descriptor and, last, the header, whose magic separates a complete image from a
// resumable one.
constexpr uint64_t k_path_size = 4096;
constexpr uint32_t k_marker = 12;        // u64 logical sector, u32 compressed length
constexpr int32_t k_max_slots = 8;       // grains compressed together
// A header check against text-mode copying: a transfer that rewrites line ends changes these
// bytes, and vmdk_open_existing then refuses the image.
constexpr const char k_nl_test[4] = {'\n', ' ', '\r', '\n'};
constexpr const char k_desc_magic[] = "# Disk DescriptorFile";

// One grain handed to the compressor: its bytes, its compressed form and the outcome.
struct vmdk_slot {
    // Swapped with the handle's grain_buf when a grain is queued, so both must keep the same size
    // and alignment.
    uint8_t* buf;       // grain_bytes
    uint8_t* out;       // marker, deflate stream, zero padding
    uint32_t out_cap;
    // zlib's internal state points back to this structure, so a slot must not be copied or moved
    // after deflateInit.
    z_stream zs;
    // Tells vmdk_free whether deflateInit succeeded for this slot and deflateEnd is due.
    uint8_t zs_ready;
    int64_t grain;
    uint32_t len;       // grain bytes held
    uint32_t packed;    // bytes to write (a multiple of 512), 0 for an all-zero grain
    // -1 when deflateReset failed, -2 when the stream did not finish in one call. Workers only
    // record it; vmdk_drain reports it on the calling thread.
    int32_t status;     // 0, or the zlib failure
};

// State beyond the header fields: the batch and its pool.
struct vmdk_batch {
    vmdk_slot slots[k_max_slots];
    int32_t nslots;
    // Slots 0 to used - 1 hold grains in the order they were queued, which is also the order they
    // take in the file.
    int32_t used;
    thread_pool* pool;
    // Limits pool creation to one attempt; if that fails, later batches are compressed on the
    // calling thread.
    uint8_t pool_tried;
};

vmdk_batch* batch_of(vmdk_file* h) { return static_cast<vmdk_batch*>(h->batch); }

// Saves errno on entry and restores it on exit, so a caller can still inspect the original failure
// after the message has been built.
void set_os_err(errp* e, const char* what, const char* path) {
    const int eno = errno;
    if (e != nullptr) ERRP_SET(e, os_verr_get(eno), "%s [%s] failed [%s]", what, path, os_last_error_str());
    errno = eno;
}

bool is_pow2(uint64_t v) { return v != 0 && (v & (v - 1)) == 0; }

// Rounds up without forming a + b - 1, which could overflow for a large a. For example, 1012 bytes
// in 512-byte sectors give 1 + 1 = 2.
uint64_t ceil_div(uint64_t a, uint64_t b) { return a / b + (a % b != 0 ? 1 : 0); }

// Tests eight bytes at a time and stops at the first non-zero word. memcpy makes the load valid at
// any alignment. A 20-byte input takes two words and then four single bytes.
bool all_zero(const uint8_t* p, uint64_t n) {
    uint64_t i = 0;
    for (; i + 8 <= n; i += 8) {
        uint64_t v;
        std::memcpy(&v, p + i, 8);
        if (v != 0) return false;
    }
    for (; i < n; ++i)
        if (p[i] != 0) return false;
    return true;
}

// Writes all len bytes at off; a failed write fills e from errno, a short one also logs.
bool safeWrite(vmdk_file* h, const void* data, uint64_t len, int64_t off) {
    uint64_t done = 0;
    while (done < len) {
        int64_t r = os_file_pwrit(h->file, static_cast<const uint8_t*>(data) + done, len - done,
                                  off + static_cast<int64_t>(done));
        if (r < 0) {
            set_os_err(h->errp, "write", h->path);
            return false;
        }
        // No progress is treated as a failure, since trying again could loop forever on a full
        // disk.
        if (r == 0) {
            log_err("Short write. Disk full?\n");
            ERRP_SET(h->errp, -152, "write [%s] failed: short write at %lld", h->path,
                     static_cast<long long>(off + static_cast<int64_t>(done)));
            return false;
        }
        done += static_cast<uint64_t>(r);
    }
    return true;
}

// Only the grain right after the full ones can be shorter. With 20500 sectors and 128-sector
// grains, grains 0 to 159 are full and grain 160 has 20 sectors, or 10240 bytes.
uint32_t grain_len(const vmdk_file* h, int64_t g) {
    if (g == h->full_grains && h->last_grain_len != 0) return h->last_grain_len;
    return static_cast<uint32_t>(h->grain_bytes);
}

// Computes the place of an entry from the fixed layout, directory first and then the tables back
// to back, without reading the directory. With 512 entries per table, 4 sectors per table and a
// 1-sector directory, grain 1000 is entry 488 of table 1, at byte (1 + 4) * 512 + 1952 = 4512.
uint8_t* gte_ptr(vmdk_file* h, int64_t g) {
    const uint64_t t = static_cast<uint64_t>(g) / h->gte_per_gt;
    const uint64_t i = static_cast<uint64_t>(g) % h->gte_per_gt;
    return h->gd_buf + (static_cast<uint64_t>(h->gd_sectors) + t * h->gt_sectors) * VMDK_SECTOR + i * 4;
}

// Zero means that the grain has no stored data; any other value is the sector where its marker
// starts.
uint32_t gte_get(vmdk_file* h, int64_t g) { return mem_get_u32(0, gte_ptr(h, g), 0); }

// Directory geometry from the header fields (gd_offset included), and the zeroed directory-and-tables buffer; a
// buffer longer than max_len (what the file can hold) is refused before it is allocated.
bool vmdk_init_gd(vmdk_file* h, uint64_t max_len) {
    // The limit of 128 sectors keeps a grain at 64 KiB or less, so the lengths within a grain fit
    // in 32 bits.
    if (!is_pow2(h->grain_size) || h->grain_size > 128) {
        ERRP_SET(h->errp, -147, "[%s] grain size %llu not supported", h->path, (unsigned long long)h->grain_size);
        return false;
    }
    if (!is_pow2(h->gte_per_gt) || h->gte_per_gt < 128) {
        ERRP_SET(h->errp, -147, "[%s] %u grain table entries not supported", h->path, h->gte_per_gt);
        return false;
    }
    // Example: 20500 sectors with 128-sector grains and 512 entries per table give 161 grains, 1
    // table of 4 sectors and a 1-sector directory. The buffer is then 5 * 512 = 2560 bytes, and
    // with the directory at sector 21 the first table is at sector 22.
    h->grain_bytes = h->grain_size * VMDK_SECTOR;
    h->full_grains = static_cast<int64_t>(h->capacity / h->grain_size);
    h->last_grain_len = static_cast<uint32_t>((h->capacity % h->grain_size) * VMDK_SECTOR);
    h->grains = h->full_grains + (h->last_grain_len != 0 ? 1 : 0);
    const uint64_t tables = ceil_div(static_cast<uint64_t>(h->grains), h->gte_per_gt);
    const uint64_t gt_sectors = ceil_div(uint64_t{h->gte_per_gt} * 4, VMDK_SECTOR);
    const uint64_t gd_sectors = ceil_div(tables * 4, VMDK_SECTOR);
    // Capacity is at most 2^32 sectors, so these stay far from overflowing.
    h->tables = static_cast<uint32_t>(tables);
    h->gt_sectors = static_cast<uint32_t>(gt_sectors);
    h->gd_sectors = static_cast<uint32_t>(std::max<uint64_t>(gd_sectors, 1));
    h->gd_buf_len = (tables * gt_sectors + h->gd_sectors) * VMDK_SECTOR;
    h->gt_sector = h->gd_offset + h->gd_sectors;
    if (h->gd_buf_len > max_len) {
        ERRP_SET(h->errp, -147, "[%s] grain tables larger than the file", h->path);
        return false;
    }
    // Zeroed, so each grain starts out as not stored.
    h->gd_buf = static_cast<uint8_t*>(os_malloc0_align(h->gd_buf_len, VMDK_SECTOR));
    if (h->gd_buf == nullptr) {
        ERRP_SET0(h->errp, -8);
        return false;
    }
    return true;
}

// The grain buffer, the compression slots (each with its stream and output buffer) and the
// pool that runs them.
bool vmdk_init_zlib(vmdk_file* h, int32_t level) {
    h->grain_buf = static_cast<uint8_t*>(os_malloc0_align(h->grain_bytes, 64));
    if (h->grain_buf == nullptr) {
        ERRP_SET0(h->errp, -8);
        return false;
    }
    h->cur_grain = -1;
    // The zeroed batch serves two purposes: deflateInit finds null allocator fields and uses
    // zlib's defaults, and vmdk_free can clean up when only some slots were set up.
    auto* b = static_cast<vmdk_batch*>(os_malloc0(sizeof(vmdk_batch)));
    if (b == nullptr) {
        ERRP_SET0(h->errp, -8);
        return false;
    }
    h->batch = b;
    // One slot per core (at most eight); the pool that runs them starts with the first batch.
    const unsigned cores = std::thread::hardware_concurrency();
    // hardware_concurrency may return 0 when the count is unknown; the clamp turns that into one
    // slot, with which each grain is written as soon as it is queued.
    b->nslots = static_cast<int32_t>(std::clamp<unsigned>(cores, 1, k_max_slots));
    for (int32_t i = 0; i < b->nslots; ++i) {
        vmdk_slot& s = b->slots[i];
        if (deflateInit(&s.zs, level) != Z_OK) {
            ERRP_SET0(h->errp, -8);
            return false;
        }
        s.zs_ready = 1;
        if (i == 0) {
            // The worst-case compressed size plus the marker, rounded up to whole sectors.
            // vmdk_pack_slot depends on this room to finish a grain in a single deflate call. The
            // value is the same for each slot, as level and grain size are shared.
            const uint64_t bound = deflateBound(&s.zs, static_cast<uLong>(h->grain_bytes)) + k_marker;
            h->out_len = ceil_div(bound, VMDK_SECTOR) * VMDK_SECTOR;
        }
        s.out_cap = static_cast<uint32_t>(h->out_len);
        s.buf = static_cast<uint8_t*>(os_malloc_align(h->grain_bytes, 64));
        s.out = static_cast<uint8_t*>(os_malloc_align(h->out_len, VMDK_SECTOR));
        if (s.buf == nullptr || s.out == nullptr) {
            ERRP_SET0(h->errp, -8);
            return false;
        }
    }
    return true;
}

void vmdk_free(vmdk_file* h) {
    if (h == nullptr) return;
    if (vmdk_batch* b = batch_of(h)) {
        // The pool goes before the slots, because its tasks work on their streams and buffers.
        if (b->pool != nullptr) thread_ctx_exit(b->pool);
        for (int32_t i = 0; i < b->nslots; ++i) {
            vmdk_slot& s = b->slots[i];
            if (s.zs_ready) deflateEnd(&s.zs);
            os_free_align(s.buf);
            os_free_align(s.out);
        }
        os_free(b);
    }
    os_free_align(h->grain_buf);
    if (h->file != nullptr) os_file_close(h->file);
    os_free_align(h->gd_buf);
    os_free(h->path);
    os_free(h);
}

// Compresses one slot: an all-zero grain gets no bytes; otherwise marker, stream, padding.
void vmdk_pack_slot(void* arg) {
    auto* s = static_cast<vmdk_slot*>(arg);
    s->status = 0;
    s->packed = 0;
    // Leaves packed at 0, which makes vmdk_drain skip the grain; its table entry stays 0 and it
    // takes no space in the file.
    if (all_zero(s->buf, s->len)) return;
    // Each grain must be a complete stream of its own so that it can be unpacked separately. The
    // reset also clears total_out, which is read below as this grain's length.
    if (deflateReset(&s->zs) != Z_OK) {
        s->status = -1;
        return;
    }
    s->zs.next_in = s->buf;
    s->zs.avail_in = s->len;
    s->zs.next_out = s->out + k_marker;
    s->zs.avail_out = s->out_cap - k_marker;
    // Z_STREAM_END is the only success: another result means the stream in the buffer is
    // incomplete.
    if (deflate(&s->zs, Z_FINISH) != Z_STREAM_END) {
        s->status = -2;
        return;
    }
    const uint64_t clen = s->zs.total_out;
    // Example: 1000 compressed bytes plus the 12-byte marker make 1012, which rounds up to 1024,
    // so 12 bytes of padding are cleared. The clearing matters because the output buffer still
    // holds data from earlier grains.
    const uint64_t total = ceil_div(clen + k_marker, VMDK_SECTOR) * VMDK_SECTOR;
    // Only the length half of the marker is written here; vmdk_drain has already put the sector
    // number into bytes 0 to 7.
    mem_set_u32(0, s->out, 8, static_cast<uint32_t>(clen));
    std::memset(s->out + k_marker + clen, 0, total - clen - k_marker);
    s->packed = static_cast<uint32_t>(total);
}

// Compresses the batch and appends its grains in order; a grain's table entry is set only once
// it is in the file. false with errp filled (the grains before the failing one stay stored).
bool vmdk_drain(vmdk_file* h) {
    vmdk_batch* b = batch_of(h);
    if (b == nullptr || b->used == 0) return true;
    for (int32_t i = 0; i < b->used; ++i) {
        vmdk_slot& s = b->slots[i];
        // The marker carries the grain's position on the virtual disk in sectors, not its place in
        // the file: grain 3 with 128-sector grains gets 384. This is done before any task starts,
        // so no worker shares the slot at that time.
        mem_set_u64(0, s.out, 0, static_cast<uint64_t>(s.grain) * h->grain_size);
    }
    if (b->pool == nullptr && !b->pool_tried && b->used > 1) {
        // Without a pool the grains are compressed here, one after the other.
        b->pool_tried = 1;
        // One thread per slot is enough, as a batch never holds more tasks than that. A single
        // grain does not start the pool, since there would be nothing to run beside it.
        thread_pool_param p{b->nslots, "vmdk_thread_pool", nullptr};
        b->pool = thread_pool_init(&p);
    }
    bool queued = b->pool != nullptr && b->used > 1;
    if (queued) {
        for (int32_t i = 0; i < b->used; ++i) {
            if (thead_ctx_create(b->pool, vmdk_pack_slot, &b->slots[i]) != 0) {
                // Whatever was not queued is compressed here.
                thread_pool_wait_idle(b->pool, -1);
                for (int32_t j = i; j < b->used; ++j) vmdk_pack_slot(&b->slots[j]);
                queued = false;
                break;
            }
        }
        // The results may only be read once the workers are idle, because they write status,
        // packed and the output buffer.
        if (queued) thread_pool_wait_idle(b->pool, -1);
    } else {
        for (int32_t i = 0; i < b->used; ++i) vmdk_pack_slot(&b->slots[i]);
    }
    const int32_t used = b->used;
    // Reset before the results are examined, so the batch is empty again on each return path and
    // flushGrain cannot index past the slots.
    b->used = 0;
    for (int32_t i = 0; i < used; ++i) {
        vmdk_slot& s = b->slots[i];
        if (s.status == -1) {
            log_err("DeflateReset failed\n");
            ERRP_SET(h->errp, -1, "[%s] deflateReset failed", h->path);
            return false;
        }
        if (s.status != 0) {
            log_err("Deflate failed\n");
            ERRP_SET(h->errp, -1, "[%s] deflate failed", h->path);
            return false;
        }
        if (s.packed == 0) continue;  // all zero: no entry, nothing written
        const uint64_t sectors = s.packed / VMDK_SECTOR;
        // Table entries and next_free are 32-bit sector numbers, so the grain is refused before
        // the sum can wrap.
        if (uint64_t{h->next_free} + sectors > VMDK_MAX_CAPACITY) {
            ERRP_SET(h->errp, -152, "[%s] grain %lld would pass sector 0xFFFFFFFF", h->path,
                     static_cast<long long>(s.grain));
            return false;
        }
        if (!safeWrite(h, s.out, s.packed, static_cast<int64_t>(uint64_t{h->next_free} * VMDK_SECTOR))) return false;
        // Setting the entry after the write keeps the tables from pointing at data that never
        // reached the file.
        mem_set_u32(0, gte_ptr(h, s.grain), 0, h->next_free);
        h->next_free += static_cast<uint32_t>(sectors);
    }
    return true;
}

// Completes the current grain with zeros around its filled range.
bool fillGrain(vmdk_file* h) {
    // A non-zero entry means the grain is already compressed in the file, and merging new bytes
    // would require unpacking it first.
    if (gte_get(h, h->cur_grain) != 0) {
        log_err("Unimplemented read-modify-write.\n");
        ERRP_SET(h->errp, -1, "[%s] grain %lld is already written", h->path, static_cast<long long>(h->cur_grain));
        return false;
    }
    const uint32_t len = grain_len(h, h->cur_grain);
    // The buffer may hold bytes of an older grain, because flushGrain swaps buffers without
    // clearing them. With a filled range of 4096 to 8192 in a 65536-byte grain, bytes 0 to 4095
    // and 8192 to 65535 are cleared.
    std::memset(h->grain_buf, 0, h->fill_start);
    if (h->fill_end < len) std::memset(h->grain_buf + h->fill_end, 0, len - h->fill_end);
    h->fill_start = 0;
    h->fill_end = len;
    return true;
}

// Hands the current grain to the batch (compressed and written when the batch is full).
bool flushGrain(vmdk_file* h) {
    // Nothing was collected, so no slot is used and the grain keeps its entry of 0.
    if (h->cur_grain < 0 || h->fill_end <= h->fill_start) {
        h->cur_grain = -1;
        return true;
    }
    if (gte_get(h, h->cur_grain) != 0) {
        log_err("Cannot update already written grain\n");
        ERRP_SET(h->errp, -1, "[%s] grain %lld is already written", h->path, static_cast<long long>(h->cur_grain));
        return false;
    }
    if (!fillGrain(h)) return false;
    vmdk_batch* b = batch_of(h);
    vmdk_slot& s = b->slots[b->used++];
    // Exchanging pointers avoids copying the grain. The handle continues with the slot's old
    // buffer, which is free because the batch has been drained since its last use.
    std::swap(s.buf, h->grain_buf);
    s.grain = h->cur_grain;
    s.len = h->fill_end;
    h->cur_grain = -1;
    h->fill_start = h->fill_end = 0;
    // A full batch is drained at once, which guarantees a free slot for the next call. Errors from
    // compressing or writing therefore surface in the call that fills the batch, not where the
    // grain was first written.
    return b->used < b->nslots ? true : vmdk_drain(h);
}

void vmdk_put_u64(uint8_t* hd, uint32_t off, uint64_t v) { mem_set_u64(0, hd, off, v); }

void vmdk_fmt_header(const vmdk_file* h, uint8_t* hd, bool complete) {
    std::memset(hd, 0, VMDK_SECTOR);
    // The lower-case magic marks an unfinished image: tools that expect the regular one reject it,
    // while vmdk_open_existing accepts it for resuming.
    std::memcpy(hd, complete ? "KDMV" : "kdmv", 4);
    mem_set_u32(0, hd, VMDK_OFF_VERSION, h->version);
    mem_set_u32(0, hd, VMDK_OFF_FLAGS, h->flags);
    vmdk_put_u64(hd, VMDK_OFF_CAPACITY, h->capacity);
    vmdk_put_u64(hd, VMDK_OFF_GRAIN, h->grain_size);
    vmdk_put_u64(hd, VMDK_OFF_DESC, h->desc_offset);
    vmdk_put_u64(hd, VMDK_OFF_DESC_SIZE, h->desc_size);
    mem_set_u32(0, hd, VMDK_OFF_GTE_PER_GT, h->gte_per_gt);
    vmdk_put_u64(hd, VMDK_OFF_RGD, h->rgd_offset);
    vmdk_put_u64(hd, VMDK_OFF_GD, h->gd_offset);
    vmdk_put_u64(hd, VMDK_OFF_OVERHEAD, h->overhead);
    hd[VMDK_OFF_UNCLEAN] = h->unclean;
    std::memcpy(hd + VMDK_OFF_NL_TEST, k_nl_test, 4);
    mem_set_u16(0, hd, VMDK_OFF_COMPRESS, h->compress);
    if (!complete) {
        // Rounded down to a grain boundary, since a partial grain is not kept. With 65536-byte
        // grains, a write offset of 200000 is stored as 196608, the start of grain 3.
        vmdk_put_u64(hd, VMDK_OFF_RESUME, h->w_offset - h->w_offset % h->grain_bytes);
        mem_set_u32(0, hd, VMDK_OFF_NEXT_SECTOR, h->next_free);
        // Kept so that a resumed image goes on with the level it was started with.
        hd[VMDK_OFF_LEVEL] = static_cast<uint8_t>(h->level);
    }
}

// The descriptor, padded with zeros to its whole area.
bool vmdk_write_desc(vmdk_file* h) {
    const uint64_t area = h->desc_size * VMDK_SECTOR;
    auto* text = static_cast<char*>(os_malloc0(area));
    if (text == nullptr) {
        ERRP_SET0(h->errp, -8);
        return false;
    }
    // The descriptor uses ffffffff as its parentCID, so a random identifier with that value, or
    // the one just below it, is drawn again.
    uint32_t cid = pl_rand32();
    while (cid == 0xFFFFFFFEu || cid == 0xFFFFFFFFu) cid = pl_rand32();
    // A cylinder is 255 * 63 = 16065 sectors, and the count is rounded up: 20500 sectors give 2.
    // The threshold is 65535 * 16065, so larger disks keep 65535 cylinders.
    const uint64_t cyl = h->capacity > 1052819775ull ? 65535 : (h->capacity + 16064) / 16065;
    const int n = str_sprintf_s(
        text, area,
        "# Disk DescriptorFile\nversion=1\nencoding=\"UTF-8\"\nCID=%08x\nparentCID=ffffffff\n"
        "createType=\"streamOptimized\"\n\n# Extent description\nRW %llu SPARSE \"%s\"\n\n"
        "# The Disk Data Base\n#DDB\n\nddb.longContentID = \"%08x%08x%08x%08x\"\n"
        "ddb.virtualHWVersion = \"4\"\nddb.geometry.cylinders = \"%llu\"\nddb.geometry.heads = \"255\"\n"
        "ddb.geometry.sectors = \"63\"\nddb.adapterType = \"lsilogic\"\nddb.toolsInstallType = \"4\"\n"
        "ddb.toolsVersion = \"%s\"",
        cid, (unsigned long long)h->capacity, path_get_name(static_cast<const char*>(h->path)), pl_rand32(),
        pl_rand32(), pl_rand32(), cid, (unsigned long long)cyl, "2147483647");
    // Text that just fills the area or exceeds it is refused, as the descriptor must not reach
    // into the directory behind it.
    bool ok = n > 0 && static_cast<uint64_t>(n) < area;
    if (!ok) ERRP_SET(h->errp, -2, "[%s] descriptor does not fit", h->path);
    // Writing the whole zero-padded area replaces whatever was in these sectors before.
    ok = ok && safeWrite(h, text, area, static_cast<int64_t>(h->desc_offset * VMDK_SECTOR));
    os_free(text);
    return ok;
}

bool vmdk_sync_file(vmdk_file* h) {
    if (os_file_fsync(h->file)) return true;
    set_os_err(h->errp, "sync", h->path);
    return false;
}

// Refusal of an existing file that is not a resumable image made here.
vmdk_file* vmdk_refuse(vmdk_file* h, const char* why) {
    // The message is built before vmdk_free, because it uses the handle's path. Returning null
    // lets the callers hand the refusal straight on.
    ERRP_SET(h->errp, -147, "[%s] is not a resumable VMDK image: %s", h->path, why);
    vmdk_free(h);
    return nullptr;
}

// Continues an existing image: checks the header, reads the directory and tables.
vmdk_file* vmdk_open_existing(vmdk_file* h, int64_t file_size, int32_t level, bool level_given) {
    uint8_t hd[VMDK_SECTOR];
    const int64_t r = os_file_pread_full(h->file, hd, sizeof(hd), 0);
    if (r != static_cast<int64_t>(sizeof(hd))) {
        if (r < 0)
            set_os_err(h->errp, "read", h->path);
        else
            ERRP_SET(h->errp, -147, "[%s] short header", h->path);
        vmdk_free(h);
        return nullptr;
    }
    // KDMV is a finished image and kdmv one that can be continued; any other start is refused.
    const bool done = std::memcmp(hd, "KDMV", 4) == 0;
    if (!done && std::memcmp(hd, "kdmv", 4) != 0) return vmdk_refuse(h, "magic");
    h->version = mem_get_u32(0, hd, VMDK_OFF_VERSION);
    h->flags = mem_get_u32(0, hd, VMDK_OFF_FLAGS);
    if (h->version > 3) return vmdk_refuse(h, "version");
    if (h->flags > 0x3FFFF) return vmdk_refuse(h, "flags");
    if ((h->flags & VMDK_FLAG_NL_TEST) != 0 && std::memcmp(hd + VMDK_OFF_NL_TEST, k_nl_test, 4) != 0)
        return vmdk_refuse(h, "newline test bytes");
    if ((h->flags & VMDK_FLAG_MARKERS) != 0 && (h->flags & VMDK_FLAG_COMPRESSED) == 0)
        return vmdk_refuse(h, "grain markers without compression");
    h->capacity = mem_get_u64(0, hd, VMDK_OFF_CAPACITY);
    h->grain_size = mem_get_u64(0, hd, VMDK_OFF_GRAIN);
    h->desc_offset = mem_get_u64(0, hd, VMDK_OFF_DESC);
    h->desc_size = mem_get_u64(0, hd, VMDK_OFF_DESC_SIZE);
    h->gte_per_gt = mem_get_u32(0, hd, VMDK_OFF_GTE_PER_GT);
    h->rgd_offset = mem_get_u64(0, hd, VMDK_OFF_RGD);
    h->gd_offset = mem_get_u64(0, hd, VMDK_OFF_GD);
    h->overhead = mem_get_u64(0, hd, VMDK_OFF_OVERHEAD);
    h->unclean = hd[VMDK_OFF_UNCLEAN];
    h->compress = mem_get_u16(0, hd, VMDK_OFF_COMPRESS);
    h->resume_offset = mem_get_u64(0, hd, VMDK_OFF_RESUME);
    h->next_sector = mem_get_u32(0, hd, VMDK_OFF_NEXT_SECTOR);
    h->stored_level = hd[VMDK_OFF_LEVEL];
    // Sizes are compared in whole sectors, so fsize values of 1000 and 1024 both match an image of
    // 2 sectors. Since vmdk_open has limited fsize, this also bounds the capacity used for the
    // geometry below.
    if (h->capacity != ceil_div(h->fsize, VMDK_SECTOR)) {
        log_err("n_fize=%ld != o_fize=%ld\n", static_cast<long>(h->fsize), static_cast<long>(h->capacity));
        ERRP_SET(h->errp, -2, "[%s] fsize=%llu does not match the image's %llu sectors", h->path,
                 (unsigned long long)h->fsize, (unsigned long long)h->capacity);
        vmdk_free(h);
        return nullptr;
    }
    if (done) {
        // Complete: nothing more is accepted and nothing is written at close.
        h->complete = 1;
        h->w_offset = h->fsize;
        // No geometry is built on this path; the value only keeps grain_bytes from being zero.
        h->grain_bytes = VMDK_SECTOR;
        return h;
    }
    // Only images this writer makes can be continued: compressed grains behind markers.
    if ((h->flags & (VMDK_FLAG_COMPRESSED | VMDK_FLAG_MARKERS)) != (VMDK_FLAG_COMPRESSED | VMDK_FLAG_MARKERS))
        return vmdk_refuse(h, "not compressed with grain markers");
    if (h->compress != 1) return vmdk_refuse(h, "compression algorithm");
    if (!vmdk_init_gd(h, static_cast<uint64_t>(file_size))) {
        vmdk_free(h);
        return nullptr;
    }
    // Rounds down, so a partial sector at the end of the file does not count as space that
    // next_sector may cover.
    const uint64_t file_sectors = static_cast<uint64_t>(file_size) / VMDK_SECTOR;
    if (h->desc_offset < 1 || h->desc_size < 1 || h->desc_size > 1024 || h->gd_offset != h->desc_offset + h->desc_size)
        return vmdk_refuse(h, "descriptor and directory placement");
    // Checks the order of the areas: tables, then grain data from overhead on, then the append
    // point, which must not lie beyond the file. With the directory at sector 21 and a 5-sector
    // buffer, overhead must be at least 26.
    const uint64_t gd_end = h->gd_offset + h->gd_buf_len / VMDK_SECTOR;
    if (gd_end > h->overhead || h->overhead > h->next_sector || h->next_sector > file_sectors)
        return vmdk_refuse(h, "overhead and next sector");
    // An unfinished image has its resume point before the end, and grain-aligned because
    // vmdk_fmt_header rounds it down.
    if (h->resume_offset % h->grain_bytes != 0 || h->resume_offset >= h->fsize)
        return vmdk_refuse(h, "resume offset");
    if (h->stored_level > 9) return vmdk_refuse(h, "deflate level");
    const int64_t got = os_file_pread_full(h->file, h->gd_buf, h->gd_buf_len, static_cast<int64_t>(h->gd_offset * VMDK_SECTOR));
    if (got != static_cast<int64_t>(h->gd_buf_len)) {
        if (got < 0) {
            set_os_err(h->errp, "read", h->path);
        } else {
            log_err("Short read, %zu instead of %zu\n", static_cast<size_t>(got), static_cast<size_t>(h->gd_buf_len));
            ERRP_SET(h->errp, -147, "[%s] grain tables cut short", h->path);
        }
        vmdk_free(h);
        return nullptr;
    }
    // gte_ptr assumes that the tables follow one another, so each directory entry must name
    // exactly that position: with 4-sector tables, table 2 must start 8 sectors after the first.
    for (uint32_t t = 0; t < h->tables; ++t)
        if (mem_get_u32(0, h->gd_buf, uint64_t{t} * 4) != h->gt_sector + uint64_t{t} * h->gt_sectors)
            return vmdk_refuse(h, "grain directory");
    // Grains at and after the resume point are written again.
    const int64_t first = static_cast<int64_t>(h->resume_offset / h->grain_bytes);
    for (int64_t g = first; g < h->grains; ++g) mem_set_u32(0, gte_ptr(h, g), 0, 0);
    h->w_offset = h->resume_offset;
    // New grains are appended from here, so the ones already stored keep their places.
    h->next_free = h->next_sector;
    if (level_given && level != h->stored_level)
        log_warn("zflag=%d !=old_zflag=%d\n", level, static_cast<int>(h->stored_level));
    // The stored level wins over the one in the name; a different request only leads to a warning.
    h->level = h->stored_level;
    // Checks whether the descriptor is already there, so that vmdk_close keeps it and with it the
    // image's identifiers. A failed or short read is no error here: has_desc becomes 0 and the
    // descriptor is written at close.
    char desc[sizeof(k_desc_magic)] = {0};
    h->has_desc = os_file_pread_full(h->file, desc, sizeof(desc) - 1, static_cast<int64_t>(h->desc_offset * VMDK_SECTOR)) ==
                          static_cast<int64_t>(sizeof(desc) - 1) &&
                      std::memcmp(desc, k_desc_magic, sizeof(desc) - 1) == 0;
    if (!vmdk_init_zlib(h, h->level)) {
        vmdk_free(h);
        return nullptr;
    }
    return h;
}

// Level from the name: absent 0; else one digit 0-9. -1 for anything else.
int32_t vmdk_level_of(const char* name, bool* given) {
    char v[32];
    *given = url_has_query(name, "pack_level");
    if (!*given) return 0;
    url_get_query(name, "pack_level", "", v, sizeof(v));
    // Only a single digit passes: "6" gives 6, while "10", "-1" and an empty value give -1.
    if (std::strlen(v) != 1 || v[0] < '0' || v[0] > '9') return -1;
    return v[0] - '0';
}

}  // namespace

// Both data and given are ignored; everything is taken from the name, the open flags and the error
// record.
vmdk_file* vmdk_comm_open(const char* name, int32_t oflag, void* data, errp* e, const char* given) {
    (void)data;
    (void)given;
    return vmdk_open(name, oflag, e);
}

vmdk_file* vmdk_open(const char* name, int32_t oflag, errp* e) {
    errp local{};
    if (e == nullptr) e = &local;
    char path[k_path_size];
    if (name == nullptr || url_get_path(name, path, sizeof(path)) != 0) {
        ERRP_SET0(e, -2);
        return nullptr;
    }
    path_normalize(path);
    // The final size has to be known at the start, because the tables are sized from it and lie in
    // front of the grain data.
    const int64_t fsize = url_get_query_ll(name, "fsize", 0);
    if (fsize <= 0) {
        ERRP_SET(e, -2, "Only supports read-only");
        return nullptr;
    }
    const int32_t ss = url_get_query_int(name, "sector_size", 512);
    // Another sector size is only warned about; the image is laid out in 512-byte sectors anyway.
    if (ss != 512) log_warn("sector_size=%d vmdk Only supports 512\n", ss);
    bool level_given = false;
    const int32_t level = vmdk_level_of(name, &level_given);
    if (level < 0) {
        ERRP_SET(e, -2, "pack_level must be a digit from 0 to 9");
        return nullptr;
    }
    const char* fname = path_get_name(static_cast<const char*>(path));
    // The file name is placed between double quotes on one line of the descriptor, and these
    // characters would break that line.
    if (std::strpbrk(fname, "\"\r\n") != nullptr) {
        ERRP_SET(e, -2, "a VMDK file name must not hold a double quote, CR or LF");
        return nullptr;
    }
    // A size that is not a multiple of 512 is rounded up: 1000 bytes become 2 sectors, and the
    // bytes after the data are zero.
    const uint64_t capacity = ceil_div(static_cast<uint64_t>(fsize), VMDK_SECTOR);
    if (capacity > VMDK_MAX_CAPACITY) {
        ERRP_SET(e, -2, "fsize=%lld is larger than a VMDK of 0xFFFFFFFF sectors", static_cast<long long>(fsize));
        return nullptr;
    }

    // Zeroed, so vmdk_free can be used on each later failure path and fields not set below, such
    // as rgd_offset, are 0.
    auto* h = static_cast<vmdk_file*>(os_malloc0(sizeof(vmdk_file)));
    if (h == nullptr) {
        ERRP_SET0(e, -8);
        return nullptr;
    }
    h->errp = e;
    h->fsize = static_cast<uint64_t>(fsize);
    h->level = level;
    h->cur_grain = -1;
    h->path = os_strdup(path);
    if (h->path == nullptr) {
        ERRP_SET0(e, -8);
        vmdk_free(h);
        return nullptr;
    }
    uint32_t fl = static_cast<uint32_t>(oflag);
    // A write-only request becomes read-write, because resuming has to read the header and tables
    // from the same file.
    if ((fl & (OS_FILE_WRONLY | OS_FILE_RDWR)) != 0) {
        fl &= ~(OS_FILE_WRONLY | OS_FILE_RDWR | OS_FILE_APPEND);
        fl |= OS_FILE_RDWR;
    }
    // Grains, tables and header go to their places: never append, never sparse.
    fl &= ~(OS_FILE_APPEND | OS_FILE_SPARSE | OS_FILE_ZZ_LIST);
    h->file = os_file_open(path, fl);
    if (h->file == nullptr) {
        set_os_err(e, "open", path);
        vmdk_free(h);
        return nullptr;
    }
    const int64_t size = os_file_size(h->file);
    if (size < 0) {
        set_os_err(e, "size", path);
        vmdk_free(h);
        return nullptr;
    }
    // Too short to hold a header, and not empty either, so it can be neither continued nor taken
    // as a new image.
    if (size > 0 && size < static_cast<int64_t>(VMDK_SECTOR)) {
        ERRP_SET0(e, -147);
        vmdk_free(h);
        return nullptr;
    }
    if (size > 0) return vmdk_open_existing(h, size, level, level_given);

    // A new image.
    h->version = 3;
    h->flags = VMDK_FLAG_NL_TEST | VMDK_FLAG_COMPRESSED | VMDK_FLAG_MARKERS;
    h->capacity = capacity;
    h->grain_size = 128;
    // The descriptor takes sectors 1 to 20, behind the header in sector 0, which puts the
    // directory at sector 21. vmdk_open_existing insists on this adjacency.
    h->desc_offset = 1;
    h->desc_size = 20;
    h->gte_per_gt = 512;
    h->gd_offset = 21;
    h->compress = 1;
    // An empty file gives no size to compare with, so the table buffer has no limit here.
    if (!vmdk_init_gd(h, UINT64_MAX)) {
        vmdk_free(h);
        return nullptr;
    }
    // Each directory entry holds the start sector of its table: with the first table at sector 22
    // and 4 sectors each, the entries are 22, 26, 30 and so on.
    for (uint32_t t = 0; t < h->tables; ++t)
        mem_set_u32(0, h->gd_buf, uint64_t{t} * 4, static_cast<uint32_t>(h->gt_sector + uint64_t{t} * h->gt_sectors));
    // Grain data starts right after the last table. The sectors before it stay unwritten until
    // vmdk_close, so an image that is never closed has no valid magic.
    h->overhead = h->gt_sector + uint64_t{h->tables} * h->gt_sectors;
    h->next_free = static_cast<uint32_t>(h->overhead);
    h->is_new = 1;
    if (!vmdk_init_zlib(h, level)) {
        vmdk_free(h);
        return nullptr;
    }
    return h;
}

int32_t vmdk_close(vmdk_file* h) {
    if (h == nullptr) return 0;
    // A finished image was opened without a batch or tables, so there is nothing to flush and the
    // file stays as it is.
    if (h->complete) {
        vmdk_free(h);
        return 0;
    }
    // Decided by the write offset alone, so a caller that skips a zero range at the end must still
    // write up to fsize for the image to count as complete.
    const bool complete = h->w_offset >= h->fsize;
    bool ok = true;
    // A partly filled grain is dropped: the stored resume offset is grain-aligned.
    if (h->w_offset % h->grain_bytes == 0 || complete) ok = flushGrain(h);
    // Needed even when no grain was just flushed, because a partly filled batch may still wait
    // from earlier writes. It also settles next_free, from which the end of the file is computed.
    ok = ok && vmdk_drain(h);
    uint64_t end = uint64_t{h->next_free} * VMDK_SECTOR;
    if (ok && complete) {
        // A zero sector after the last grain ends the stream. An unfinished image gets none, as
        // more grains will be appended at this place.
        uint8_t eos[VMDK_SECTOR] = {0};
        ok = safeWrite(h, eos, sizeof(eos), static_cast<int64_t>(end));
        end += VMDK_SECTOR;
    }
    ok = ok && safeWrite(h, h->gd_buf, h->gd_buf_len, static_cast<int64_t>(h->gd_offset * VMDK_SECTOR));
    // After the first close the descriptor exists, and resuming keeps it.
    if (ok && !h->has_desc) ok = vmdk_write_desc(h);
    // Whatever a failed earlier pass left behind the last grain goes.
    if (ok && os_file_size(h->file) > static_cast<int64_t>(end) && !os_file_ftruncate(h->file, static_cast<int64_t>(end))) {
        set_os_err(h->errp, "truncate", h->path);
        ok = false;
    }
    // Grains, marker and tables are on the disk before the header that points at them.
    ok = ok && vmdk_sync_file(h);
    // Until this write the old header stays in force, so a failure above never leaves a header
    // marked complete. The second sync puts the header itself on the disk before success is
    // returned.
    if (ok) {
        uint8_t hd[VMDK_SECTOR];
        vmdk_fmt_header(h, hd, complete);
        ok = safeWrite(h, hd, sizeof(hd), 0) && vmdk_sync_file(h);
    }
    if (ok && !complete)
        log_warn("vmdk [%s] unfinished: %llu of %llu bytes, resume offset %llu; other tools cannot read it "
                 "before a copy with conv=resume completes it\n",
                 h->path, (unsigned long long)h->w_offset, (unsigned long long)h->fsize,
                 (unsigned long long)(h->w_offset - h->w_offset % h->grain_bytes));
    // The handle is gone whatever the result, so the caller must not use it or close it again
    // after -1.
    vmdk_free(h);
    return ok ? 0 : -1;
}

int64_t vmdk_get_size(vmdk_file* h) {
    if (h == nullptr) return -1;
    // For an unfinished image this is the end of the accepted data, which after a resume starts at
    // the stored grain boundary; a copy can continue from there.
    return static_cast<int64_t>(h->complete ? h->fsize : h->w_offset);
}

int32_t vmdk_get_sector_size(vmdk_file* h) {
    (void)h;
    return VMDK_SECTOR;
}

int32_t vmdk_get_kind(vmdk_file* h) { return h != nullptr && h->complete ? 5 : 2; }

int64_t vmdk_pread(vmdk_file* h, void* buf, uint64_t len, int64_t offset) {
    (void)h;
    (void)buf;
    (void)len;
    (void)offset;
    // Stored data is not read back through this handle, so a read ends at once with no bytes.
    return 0;
}

int64_t vmdk_pwrite(vmdk_file* h, const void* buf, uint64_t len, int64_t offset) {
    if (h == nullptr || buf == nullptr || offset < 0) {
        if (h != nullptr) ERRP_SET0(h->errp, -2);
        return -1;
    }
    const uint64_t off = static_cast<uint64_t>(offset);
    // Grains are compressed once and appended, so going back is refused even if the bytes are
    // still in memory. Going forward is allowed, and the gap reads as zeros.
    if (off < h->w_offset) {
        log_err("pos=%ld < w_offset=%ld\n", static_cast<long>(off), static_cast<long>(h->w_offset));
        ERRP_SET(h->errp, -2, "Only supports tail write data");
        return -1;
    }
    if (off > h->fsize) {
        log_err("pos=%ld > fsize=%ld\n", static_cast<long>(off), static_cast<long>(h->fsize));
        return 0;
    }
    // Bytes beyond fsize are cut off, so the result can be smaller than len; a write starting
    // exactly at fsize returns 0.
    const uint64_t n = std::min<uint64_t>(len, h->fsize - off);
    if (n == 0) return 0;
    const auto* src = static_cast<const uint8_t*>(buf);
    uint64_t done = 0;
    while (done < n) {
        const uint64_t at = off + done;
        const int64_t g = static_cast<int64_t>(at / h->grain_bytes);
        const uint32_t pos = static_cast<uint32_t>(at % h->grain_bytes);
        // A piece ends at the grain boundary. With 65536-byte grains, 10000 bytes at offset 60000
        // split into 5536 bytes for grain 0 and 4464 for grain 1.
        const uint32_t piece = static_cast<uint32_t>(std::min<uint64_t>(n - done, grain_len(h, g) - pos));
        if (g != h->cur_grain) {
            // Writes move forward, so once another grain is addressed the previous one is
            // finished. Grains skipped in between are never queued and keep an entry of 0.
            if (!flushGrain(h)) return -1;
            h->cur_grain = g;
            h->fill_start = h->fill_end = 0;
        } else if (h->fill_end > h->fill_start && pos > h->fill_end) {
            // A gap inside the grain is zeroed before the copy; otherwise the range kept as one
            // start and end would take in old buffer bytes. Example: with 0 to 4096 filled, a
            // write at 8192 first clears everything from 4096 on.
            if (!fillGrain(h)) return -1;
        }
        std::memcpy(h->grain_buf + pos, src + done, piece);
        // An empty range takes the piece as it is, since a minimum with the reset start of 0 would
        // wrongly count the bytes before pos as filled.
        if (h->fill_end <= h->fill_start) {
            h->fill_start = pos;
            h->fill_end = pos + piece;
        } else {
            h->fill_start = std::min(h->fill_start, pos);
            h->fill_end = std::max(h->fill_end, pos + piece);
        }
        done += piece;
    }
    // Marks the bytes as accepted; they may still sit in grain_buf or in the batch, and it takes
    // vmdk_close to make the image usable.
    h->w_offset = off + n;
    return static_cast<int64_t>(n);
}

int32_t vmdk_sync(vmdk_file* h) {
    (void)h;
    // Nothing is forced out here: tables and header are written at close, which does its own
    // syncing.
    return 0;
}
