// The in-memory index of frame offsets of a read-only open: one entry per stride of
// uncompressed data, loaded from the trailer or the side file and extended as reads walk frames.
#define LOG_TAG "zqz"

#include <algorithm>
#include <climits>

#include "liblog/log2.h"
#include "libpal/basic/pal_mem.h"
#include "libpal/memory/pal_memory.h"
#include "libzqz/zqz.h"
#include "libzqz/zqz_int.h"

uint64_t zqz_stride(uint32_t off_blksize, uint32_t block_len) {
    if (block_len == 0) return 0;
    uint64_t ob = off_blksize != 0 ? off_blksize : ZQZ_DEF_OFF_BLKSIZE;
    return ob / block_len * block_len;
}

int32_t off_cache_init(off_cache* oc, int64_t file_len, uint64_t stride, uint64_t file_size) {
    off_cache_free(oc);
    if (stride == 0 || file_len < 0) return -1;
    uint64_t max = static_cast<uint64_t>(file_len) / stride + 1;
    // Every indexed frame is a distinct frame of at least 8 bytes after the header, so a file
    // cannot hold more entries than this; the rest of a larger claim is never reachable.
    uint64_t cap = file_size > ZQZ_HEAD_SIZE ? (file_size - ZQZ_HEAD_SIZE) / 8 + 2 : 2;
    max = std::min({max, cap, static_cast<uint64_t>(INT32_MAX)});
    oc->entries = static_cast<off_cache_entry*>(os_calloc(max, sizeof(off_cache_entry)));
    if (oc->entries == nullptr) return -1;
    for (uint64_t i = 0; i < max; i++) oc->entries[i].boff = i * stride;
    oc->max = static_cast<int32_t>(max);
    oc->known = 1;
    oc->stride = stride;
    return 0;
}

void off_cache_free(off_cache* oc) {
    os_free(oc->entries);
    oc->entries = nullptr;
    oc->max = 0;
    oc->known = 0;
    oc->stride = 0;
}

int32_t off_cache_set_buf(off_cache* oc, const void* list, uint64_t bytes, int endian) {
    if (oc->entries == nullptr) return -2;
    uint64_t count = bytes / 8;
    if (count >= static_cast<uint64_t>(oc->max)) {
        log_dbg("last_idx=%d max_idx=%d\n", static_cast<int32_t>(std::min<uint64_t>(count + 1, INT32_MAX)),
                oc->max);
        return -2;
    }
    // Frame offsets lie after the header, on multiples of 4, in increasing order; a list that
    // breaks this is not this image's index.
    uint64_t prev = 0;
    for (uint64_t i = 0; i < count; i++) {
        uint64_t foff = mem_get_u64(endian, list, i * 8);
        if (foff < ZQZ_HEAD_SIZE || (foff & 3) != 0 || foff <= prev) {
            log_dbg("off cache entry %llu foff=%llu error\n", static_cast<unsigned long long>(i),
                    static_cast<unsigned long long>(foff));
            return -2;
        }
        prev = foff;
    }
    for (uint64_t i = 0; i < count; i++) oc->entries[i + 1].foff = mem_get_u64(endian, list, i * 8);
    oc->known = static_cast<int32_t>(count + 1);
    return 0;
}

void off_cache_add(off_cache* oc, uint64_t boff, uint64_t foff) {
    if (oc->entries == nullptr || boff == 0 || oc->known >= oc->max) return;
    off_cache_entry& e = oc->entries[oc->known];
    if (e.boff != boff) return;
    e.foff = foff;
    oc->known++;
}

off_cache_entry off_cache_find(const off_cache* oc, uint64_t offset) {
    if (offset == 0 || oc->entries == nullptr || oc->max <= 0 || oc->stride == 0) return {0, 0};
    uint64_t q = offset / oc->stride;
    if (q == 0) return {0, 0};
    uint64_t i = std::min<uint64_t>(q, static_cast<uint64_t>(oc->known));
    if (i >= static_cast<uint64_t>(oc->max)) i = static_cast<uint64_t>(oc->max) - 1;
    for (; i > 0; i--)
        if (oc->entries[i].foff != 0) return oc->entries[i];
    return {0, 0};
}

int32_t zqz_off_cache_enable(zqz_file* h) {
    if (h->index_on) return 0;
    h->index_on = 1;
    if (h->head.off_blksize == 0) h->head.off_blksize = ZQZ_DEF_OFF_BLKSIZE;
    uint64_t stride = zqz_stride(h->head.off_blksize, h->head.block_len);
    if (off_cache_init(&h->index, h->head.file_len, stride, h->tail) != 0) return -1;
    if (h->head.off_cache != 0) {
        int32_t r = zqz_off_cache_file(h);
        if (r < 0) {
            log_dbg("zqz_off_cache_init_form_file failed\n");
            return r;
        }
        return 0;
    }
    log_dbg("load woff_name %s\n", h->woff_path);
    uint8_t* list = nullptr;
    uint64_t bytes = 0;
    if (write_cache_info_get(h->woff_path, h->head.guid, &list, &bytes) == 0 && bytes > 0) {
        int32_t r = off_cache_set_buf(&h->index, list, bytes, static_cast<int>(h->endian));
        log_dbg("off_cache_set_buf woff_wlen=%u ret=%d\n", static_cast<uint32_t>(bytes), r);
    }
    os_free(list);
    return 0;
}
