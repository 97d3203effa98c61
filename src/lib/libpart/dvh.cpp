// SGI disk volume header: 512 bytes at byte 0, big-endian, with a 16-entry partition table.
#define LOG_TAG "part"

#include "libpal/memory/pal_memory.h"
#include "liblog/log2.h"
#include "libpart/part.h"

namespace {

constexpr uint32_t k_dvh_magic = 0x0BE5A941;
constexpr uint64_t k_dvh_size = 512;
constexpr uint64_t k_dvh_table = 312;  // 16 entries of 12 bytes: {blocks, first block, type}
constexpr int k_dvh_entries = 16;
constexpr int k_dvh_whole_volume = 10;  // the entry that describes the whole volume

uint32_t be32(const uint8_t* p, uint64_t off) { return mem_get_u32(1, p, off); }

}  // namespace

int dvh_get_parts(libpart_ctx* ctx) {
    int ret = 0;
    const uint8_t* p = libpart_ctx_read(ctx, 0, k_dvh_size, &ret);
    if (p == nullptr) return ret == -2 ? -2 : -1;
    if (be32(p, 0) != k_dvh_magic) return -1;
    uint32_t sum = 0;
    for (uint64_t off = 0; off < k_dvh_size; off += 4) sum += be32(p, off);
    if (sum != 0) {
        log_dbg("dvh checksum 0x%x != 0\n", sum);
        return -1;
    }
    for (int i = 0; i < k_dvh_entries; ++i) {
        const uint64_t e = k_dvh_table + 12 * static_cast<uint64_t>(i);
        const uint32_t blocks = be32(p, e);
        const uint32_t first = be32(p, e + 4);
        if (blocks == 0 || i == k_dvh_whole_volume) continue;
        const int r = libpart_ctx_add(ctx, first, blocks, "");
        if (r != 0) return r;
    }
    return 0;
}
