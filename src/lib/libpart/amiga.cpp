// Amiga rigid disk block: an "RDSK" block in the first 16 blocks, then a chain of "PART" blocks
// whose environment vectors give each partition in cylinders. Big-endian throughout.
#define LOG_TAG "part"

#include <cstring>

#include "libpal/memory/pal_memory.h"
#include "liblog/log2.h"
#include "libpart/part.h"

namespace {

constexpr uint64_t k_block = 512;       // size of the RDSK and PART blocks
constexpr uint32_t k_rdsk_search = 15;  // blocks 0..14 may hold the RDSK block
constexpr uint32_t k_end = 0xFFFFFFFF;  // end of a block list
constexpr uint64_t k_rdsk_part_list = 28;
constexpr uint64_t k_part_next = 16;
constexpr uint64_t k_env_surfaces = 140;
constexpr uint64_t k_env_blocks_per_track = 148;
constexpr uint64_t k_env_low_cyl = 164;
constexpr uint64_t k_env_high_cyl = 168;

uint32_t be32(const uint8_t* p, uint64_t off) { return mem_get_u32(1, p, off); }

// The first n longs (the count at byte 4, at most the 128 of a block) sum to 0.
bool checksum_ok(const uint8_t* p) {
    uint32_t n = be32(p, 4);
    if (n >= 128) n = 128;
    uint32_t sum = 0;
    for (uint32_t i = 0; i < n; ++i) sum += be32(p, 4ULL * i);
    return sum == 0;
}

// Reads block b (a device sector number); NULL with *ret -1 past the end, -2 on a failed read.
const uint8_t* read_block(libpart_ctx* ctx, uint32_t b, int* ret) {
    return libpart_ctx_read(ctx, static_cast<uint64_t>(b) * static_cast<uint64_t>(ctx->sector_size), k_block, ret);
}

}  // namespace

int amiga_get_parts(libpart_ctx* ctx) {
    log_dbg("sizeof(rdsk)=%d, sizeof(apart)=%d\n", 512, 512);
    int ret = 0;
    const uint8_t* p = nullptr;
    for (uint32_t b = 0; b < k_rdsk_search; ++b) {
        p = read_block(ctx, b, &ret);
        if (p == nullptr) {
            if (ret == -2) return -2;
            break;  // the device ends before the search does
        }
        if (memcmp(p, "RDSK", 4) == 0 && checksum_ok(p)) break;
        p = nullptr;
    }
    if (p == nullptr) return -1;

    uint32_t block = be32(p, k_rdsk_part_list);
    if (block == k_end) return -1;

    for (int32_t n = 0; n < LIBPART_AMIGA_MAX_PARTS; ++n) {
        const int seen = libpart_ctx_seen(ctx, block);
        if (seen != 0) {
            log_warn("amiga PART chain returns to block %u: walk ends\n", block);
            return 0;
        }
        p = read_block(ctx, block, &ret);
        if (p == nullptr) return ret == -2 ? -2 : -1;
        if (memcmp(p, "PART", 4) != 0 || !checksum_ok(p)) {
            log_dbg("block %u is no valid PART block\n", block);
            return -1;
        }
        const uint64_t t = static_cast<uint64_t>(be32(p, k_env_surfaces)) * be32(p, k_env_blocks_per_track);
        const uint32_t low = be32(p, k_env_low_cyl);
        const uint32_t high = be32(p, k_env_high_cyl);
        uint64_t start = 0;
        uint64_t count = 0;
        if (high < low)
            return libpart_ctx_refuse(ctx, "amiga partition at block %u: high cylinder %u < low cylinder %u",
                                      block, high, low);
        if (__builtin_mul_overflow(static_cast<uint64_t>(low), t, &start) ||
            __builtin_mul_overflow(static_cast<uint64_t>(high) - low + 1, t, &count))
            return libpart_ctx_refuse(ctx, "amiga partition at block %u: sector numbers overflow", block);
        const int r = libpart_ctx_add(ctx, start, count, "");
        if (r != 0) return r;
        block = be32(p, k_part_next);
        if (block == k_end) return 0;
    }
    log_warn("amiga PART chain longer than %d entries: walk ends\n", LIBPART_AMIGA_MAX_PARTS);
    return 0;
}
