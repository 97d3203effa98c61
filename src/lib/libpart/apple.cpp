// Apple partition map: a driver descriptor ("ER", block size) at byte 0, then one "PM" entry per
// block from block 1 on. Big-endian throughout.
#define LOG_TAG "part"

#include <cstring>

#include "libpal/memory/pal_memory.h"
#include "liblog/log2.h"
#include "libpart/part.h"

namespace {

constexpr uint16_t k_ddm_magic = 0x4552;  // "ER"
constexpr uint16_t k_pm_magic = 0x504D;   // "PM"
constexpr uint64_t k_entry = 512;         // bytes of a map entry
constexpr uint64_t k_name = 16;
constexpr uint64_t k_name_len = 32;

}  // namespace

int apple_get_parts(libpart_ctx* ctx) {
    int ret = 0;
    const uint8_t* p = libpart_ctx_read(ctx, 0, 4, &ret);
    if (p == nullptr) return ret == -2 ? -2 : -1;
    const uint16_t magic = mem_get_u16(1, p, 0);
    if (magic != k_ddm_magic) {
        log_dbg("bad magic (found 0x%x; wanted 0x%x)\n", magic, k_ddm_magic);
        return -1;
    }
    const uint64_t bsize = mem_get_u16(1, p, 2);
    log_dbg("size(grub_apple_part)=%d\n", 512);
    if (bsize == 0) {
        log_dbg("block size 0\n");
        return -1;
    }
    const uint64_t ss = static_cast<uint64_t>(ctx->sector_size);
    // Entry i lives in block i + 1: a device of n blocks holds at most n - 1 entries.
    const uint64_t fit = static_cast<uint64_t>(ctx->dev->size) / bsize;
    uint64_t limit = fit > 0 ? fit - 1 : 0;
    if (limit > LIBPART_APPLE_MAX_ENTRIES) limit = LIBPART_APPLE_MAX_ENTRIES;

    uint64_t entries = 1;
    for (uint64_t i = 0; i < entries && i < limit; ++i) {
        p = libpart_ctx_read(ctx, bsize * (i + 1), k_entry, &ret);
        if (p == nullptr) {
            if (ret == -2) return -2;
            break;
        }
        const uint16_t pm = mem_get_u16(1, p, 0);
        if (pm != k_pm_magic) {
            log_dbg("partition %d: bad magic (found 0x%x; wanted 0x%x)\n", static_cast<int>(i), pm, k_pm_magic);
            break;
        }
        if (i == 0) {
            entries = mem_get_u32(1, p, 4);
            if (entries > limit)
                log_warn("apple map of %llu entries: only %llu are read\n", (unsigned long long)entries,
                         (unsigned long long)limit);
        }
        char name[k_name_len + 1];
        memcpy(name, p + k_name, k_name_len);
        name[k_name_len] = '\0';
        const uint64_t start = static_cast<uint64_t>(mem_get_u32(1, p, 8)) * bsize / ss;
        const uint64_t count = static_cast<uint64_t>(mem_get_u32(1, p, 12)) * bsize / ss;
        const int r = libpart_ctx_add(ctx, start, count, name);
        if (r != 0) return r;
    }
    return -1;
}
