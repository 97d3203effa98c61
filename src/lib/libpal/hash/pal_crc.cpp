// CRC-8, CRC-16, CRC-32 and MurmurHash2.
#include "libpal/hash/pal_crc.h"

#include <array>
#include <cstring>

#include "libpal/basic/pal_err.h"

#define LOG_TAG "pal"
#include "liblog/log2.h"

namespace {

// Entry i is the register after byte i has been shifted out, top bit first. For i = 1, seven
// shifts bring the bit to 0x80 and the eighth pushes it out, leaving 0x07.
constexpr std::array<uint8_t, 256> make_crc8_table()
{
    std::array<uint8_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint8_t c = static_cast<uint8_t>(i);
        for (int k = 0; k < 8; ++k) {
            c = static_cast<uint8_t>((c & 0x80) ? (c << 1) ^ 0x07 : (c << 1));
        }
        t[i] = c;
    }
    return t;
}

// Entries of the left-shifting 0x8005 table with their two bytes swapped, for a register that
// is kept byte-swapped.
constexpr std::array<uint16_t, 256> make_crc16_swapped_table()
{
    std::array<uint16_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint16_t c = static_cast<uint16_t>(i << 8);
        for (int k = 0; k < 8; ++k) {
            c = static_cast<uint16_t>((c & 0x8000) ? (c << 1) ^ 0x8005 : (c << 1));
        }
        // Entry 1 is 0x8005 before the swap and is stored as 0x0580.
        t[i] = static_cast<uint16_t>((c >> 8) | (c << 8));
    }
    return t;
}

constexpr std::array<uint32_t, 256> make_crc32_table()
{
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i;
        for (int k = 0; k < 8; ++k) {
            // Bits leave at the low end here, so the polynomial is written bit-reversed.
            c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : (c >> 1);
        }
        t[i] = c;
    }
    return t;
}

constexpr auto k_crc8_table = make_crc8_table();
constexpr auto k_crc16_table = make_crc16_swapped_table();
constexpr auto k_crc32_table = make_crc32_table();

}  // namespace

uint8_t hash_crc8(const void* data, uint64_t len, uint32_t init)
{
    chk_assert(data, 0);
    const auto* p = static_cast<const uint8_t*>(data);
    uint8_t reg = static_cast<uint8_t>(init & 0xFF);
    for (uint64_t n = 0; n < len; ++n) {
        reg = k_crc8_table[reg ^ p[n]];
    }
    return reg;
}

uint16_t hash_crc16(const void* data, uint64_t len, uint16_t init)
{
    chk_assert(data, 0);
    const auto* p = static_cast<const uint8_t*>(data);
    uint16_t reg = init;
    for (uint64_t n = 0; n < len; ++n) {
        // In the swapped register the CRC's high byte sits in the low 8 bits, so the index is
        // taken there and the shift goes right. From init 0 the byte 0x01 gives 0x0580.
        reg = static_cast<uint16_t>((reg >> 8) ^ k_crc16_table[(reg ^ p[n]) & 0xFF]);
    }
    return reg;
}

uint32_t hash_crc32(const void* data, uint64_t len, uint32_t init)
{
    chk_assert(data, 0);
    const auto* p = static_cast<const uint8_t*>(data);
    // Undoes the final inversion of an earlier result, which is what lets a checksum continue
    // across calls; init 0 becomes the all-ones start value.
    uint32_t reg = ~init;
    for (uint64_t n = 0; n < len; ++n) {
        reg = k_crc32_table[(reg ^ p[n]) & 0xFF] ^ (reg >> 8);
    }
    return ~reg;
}

uint32_t hash_murmur2(const void* data, uint64_t len)
{
    if (data == nullptr || len == 0) {
        return 0;
    }
    constexpr uint32_t m = 0x5bd1e995;
    constexpr int r = 24;
    const auto* p = static_cast<const uint8_t*>(data);
    // Only the low 32 bits of the length enter the hash.
    uint32_t h = 0xbadcafeu ^ static_cast<uint32_t>(len);
    while (len >= 4) {
        // Built byte by byte as little-endian, so the result does not depend on the host's byte
        // order or on the alignment of data.
        uint32_t k = static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
                     (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
        k *= m;
        k ^= k >> r;
        k *= m;
        h *= m;
        h ^= k;
        p += 4;
        len -= 4;
    }
    // Takes the 1 to 3 bytes left over. For a length of 7 the cases fall through from p[2] to p[0]
    // and multiply once; a multiple of 4 skips that multiplication.
    switch (len) {
    case 3:
        h ^= static_cast<uint32_t>(p[2]) << 16;
        [[fallthrough]];
    case 2:
        h ^= static_cast<uint32_t>(p[1]) << 8;
        [[fallthrough]];
    case 1:
        h ^= p[0];
        h *= m;
        break;
    default:
        break;
    }
    // Spreads the last bytes' influence over the whole word.
    h ^= h >> 13;
    h *= m;
    h ^= h >> 15;
    return h;
}
