// Fuzz target of the partition table readers. The input is a device: byte 0 chooses the sector
// size (bits 0-1) and how far the device extends past the input (bits 4-7, the rest reads as
// zeros); byte 1 injects a fault at a sector (0: none; bit 7 set: a short read, else a failed
// read, at sector (byte 1 & 0x7F) - 1); the remaining bytes are the device's first bytes.
// Any crash, sanitizer report, unbounded walk, read that is not whole aligned sectors, or a list
// that breaks its invariants is a fault.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "libpart/part.h"

namespace part_fuzz {

struct Dev {
    const uint8_t* data = nullptr;
    uint64_t len = 0;
    int64_t size = 0;
    int32_t ss = 512;
    int64_t fault_at = -1;
    bool fault_short = false;
    uint64_t reads = 0;
};

inline int64_t dev_read(void* user, int64_t off, void* buf, int64_t len) {
    auto* d = static_cast<Dev*>(user);
    d->reads++;
    if (off < 0 || len <= 0 || off % d->ss != 0 || len % d->ss != 0) {
        fprintf(stderr, "read not of whole aligned sectors: off=%lld len=%lld\n", (long long)off, (long long)len);
        abort();
    }
    int64_t n = off >= d->size ? 0 : (len < d->size - off ? len : d->size - off);
    if (d->fault_at >= 0 && off + len > d->fault_at) {
        if (!d->fault_short) return -1;
        n = n / 2;
    }
    auto* out = static_cast<uint8_t*>(buf);
    for (int64_t i = 0; i < n; ++i) {
        const uint64_t at = static_cast<uint64_t>(off + i);
        out[i] = at < d->len ? d->data[at] : 0;
    }
    return n;
}

inline const char* dev_strerror(void*) { return "fuzz read error"; }

// Upper bound of the reads of one table: SGI header, 15 + 128 Amiga blocks, 1 + 1024 Apple
// entries, 128 boot records, 7 GPT header probes and 4096 entries, with room to spare.
constexpr uint64_t k_max_reads = 6000;

inline int run_one(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    Dev d;
    d.ss = 512 << (data[0] & 3);
    d.data = data + 2;
    d.len = size - 2;
    const int shift = (data[0] >> 4) & 15;
    d.size = static_cast<int64_t>(d.len) << shift;
    if (data[1] != 0) {
        d.fault_at = static_cast<int64_t>((data[1] & 0x7F)) * d.ss - d.ss;
        if (d.fault_at < 0) d.fault_at = 0;
        d.fault_short = (data[1] & 0x80) != 0;
    }
    libpart_src src{};
    src.read = dev_read;
    src.user = &d;
    src.strerror = dev_strerror;
    src.size = d.size;
    src.sector_size = d.ss;
    libpart_info list{};
    char text[LIBPART_TEXT_SIZE];
    const int ret = libpart_read(&src, &list, text);
    if (ret != 0 && ret != -1 && ret != -2) abort();
    if (d.reads > k_max_reads) abort();
    if (ret != 0) {
        if (text[0] == '\0' || list.vol_count != 0 || list.vols != nullptr) abort();
        return 0;
    }
    if (list.vol_count == 0 || list.vols == nullptr || list.kind < 0 || list.kind > 5) abort();
    if (list.vol_count > 4 * static_cast<uint64_t>(LIBPART_MAX_EBR) + LIBPART_GPT_MAX_ENTRIES) abort();
    for (uint64_t i = 0; i < list.vol_count; ++i) {
        if (list.vols[i] == nullptr || memchr(list.vols[i]->name, 0, sizeof(list.vols[i]->name)) == nullptr) abort();
    }
    libpart_range r{};
    for (int32_t idx = 0; idx <= static_cast<int32_t>(list.vol_count) + 1 && idx < 64; ++idx) {
        const int v = libpart_vol_range(&list, idx, &r, text);
        const bool valid = idx >= 1 && static_cast<uint64_t>(idx) <= list.vol_count;
        if (v == 0 && (!valid || r.start < 0 || r.size < 0)) abort();
        if (v != 0 && text[0] == '\0') abort();
    }
    libpart_free(&list);
    if (list.vols != nullptr || list.vol_count != 0) abort();
    return 0;
}

// ---- seeds: one small device of each kind (for a corpus and the replay test) ----

inline void put_le32(std::vector<uint8_t>& b, size_t o, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[o + i] = static_cast<uint8_t>(v >> (8 * i));
}
inline void put_le64(std::vector<uint8_t>& b, size_t o, uint64_t v) {
    for (int i = 0; i < 8; ++i) b[o + i] = static_cast<uint8_t>(v >> (8 * i));
}
inline void put_be32(std::vector<uint8_t>& b, size_t o, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[o + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}
inline uint32_t get_be32(const std::vector<uint8_t>& b, size_t o) {
    return (uint32_t(b[o]) << 24) | (uint32_t(b[o + 1]) << 16) | (uint32_t(b[o + 2]) << 8) | b[o + 3];
}
inline void mbr(std::vector<uint8_t>& b, size_t rec, int i, uint8_t type, uint32_t start, uint32_t count) {
    const size_t e = rec + 446 + 16 * static_cast<size_t>(i);
    b[e + 4] = type;
    put_le32(b, e + 8, start);
    put_le32(b, e + 12, count);
    b[rec + 510] = 0x55;
    b[rec + 511] = 0xAA;
}
inline void amiga_sum(std::vector<uint8_t>& b, size_t o) {
    uint32_t sum = 0;
    put_be32(b, o + 8, 0);
    for (int i = 0; i < 64; ++i) sum += get_be32(b, o + 4 * static_cast<size_t>(i));
    put_be32(b, o + 8, 0u - sum);
}

// Each seed already carries the two control bytes (512-byte sectors, no fault).
inline std::vector<std::vector<uint8_t>> seeds() {
    std::vector<std::vector<uint8_t>> out;
    auto dev = [](size_t sectors) { return std::vector<uint8_t>(sectors * 512); };
    auto add = [&](uint8_t c0, std::vector<uint8_t> img) {
        img.insert(img.begin(), {c0, 0});
        out.push_back(std::move(img));
    };
    {  // DOS: a primary, an extended partition with two logicals
        auto b = dev(24);
        mbr(b, 0, 0, 0x83, 2, 4);
        mbr(b, 0, 1, 0x05, 8, 16);
        mbr(b, 8 * 512, 0, 0x07, 1, 3);
        mbr(b, 8 * 512, 1, 0x05, 6, 8);
        mbr(b, 14 * 512, 0, 0x0B, 1, 4);
        add(0x00, b);
    }
    {  // GPT with two named entries
        auto b = dev(12);
        mbr(b, 0, 0, 0xEE, 1, 0xFFFFFFFF);
        memcpy(&b[512], "EFI PART", 8);
        put_le64(b, 512 + 72, 2);
        put_le32(b, 512 + 80, 8);
        put_le32(b, 512 + 84, 128);
        for (int i = 0; i < 2; ++i) {
            const size_t e = 1024 + 128 * static_cast<size_t>(i);
            memset(&b[e], 0x5A, 16);
            put_le64(b, e + 32, 100 + 10 * i);
            put_le64(b, e + 40, 109 + 10 * i);
            b[e + 56] = 'p';
            b[e + 58] = static_cast<uint8_t>('0' + i);
        }
        add(0x40, b);  // the device reaches 16 x the input
    }
    {  // Apple map of three entries
        auto b = dev(8);
        b[0] = 'E';
        b[1] = 'R';
        b[2] = 0x02;  // block size 512
        for (int i = 0; i < 3; ++i) {
            const size_t o = 512 * static_cast<size_t>(i + 1);
            b[o] = 'P';
            b[o + 1] = 'M';
            put_be32(b, o + 4, 3);
            put_be32(b, o + 8, 4 + static_cast<uint32_t>(i));
            put_be32(b, o + 12, 1);
            memcpy(&b[o + 16], "vol", 3);
        }
        add(0x00, b);
    }
    {  // Amiga: RDSK at block 1, PART chain 3 -> 4
        auto b = dev(8);
        memcpy(&b[512], "RDSK", 4);
        put_be32(b, 512 + 4, 64);
        put_be32(b, 512 + 28, 3);
        amiga_sum(b, 512);
        for (uint32_t k = 3; k <= 4; ++k) {
            const size_t o = 512 * k;
            memcpy(&b[o], "PART", 4);
            put_be32(b, o + 4, 64);
            put_be32(b, o + 16, k == 3 ? 4 : 0xFFFFFFFF);
            put_be32(b, o + 140, 1);
            put_be32(b, o + 148, 2);
            put_be32(b, o + 164, k);
            put_be32(b, o + 168, k + 1);
            amiga_sum(b, o);
        }
        add(0x30, b);
    }
    {  // SGI volume header with two partitions and the whole-volume entry
        auto b = dev(2);
        put_be32(b, 0, 0x0BE5A941);
        put_be32(b, 312, 4);
        put_be32(b, 316, 8);
        put_be32(b, 324, 2);
        put_be32(b, 328, 12);
        put_be32(b, 312 + 120, 64);
        uint32_t sum = 0;
        for (int i = 0; i < 128; ++i) sum += get_be32(b, 4 * static_cast<size_t>(i));
        put_be32(b, 504, 0u - sum);
        add(0x40, b);
    }
    return out;
}

}  // namespace part_fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return part_fuzz::run_one(data, size);
}
