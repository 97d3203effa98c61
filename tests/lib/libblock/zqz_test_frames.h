// Test helpers for zqz images built and taken apart independently of the zqz library: a writer
// of images in either byte order whose frames are packed by LZ4's high-compression coder (so a
// frame that the program recompressed with its own fast coder would differ), and a reader of
// the frame payloads of any image.
#pragma once

#include <lz4.h>
#include <lz4hc.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace zqzframes {

inline void put(std::string& s, size_t at, uint64_t v, int bytes, bool big) {
    for (int i = 0; i < bytes; ++i) {
        const int shift = big ? 8 * (bytes - 1 - i) : 8 * i;
        s[at + static_cast<size_t>(i)] = static_cast<char>((v >> shift) & 0xff);
    }
}

inline uint64_t get(const std::string& s, size_t at, int bytes, bool big) {
    uint64_t v = 0;
    for (int i = 0; i < bytes; ++i) {
        const uint64_t b = static_cast<uint8_t>(s[at + static_cast<size_t>(i)]);
        v |= b << (big ? 8 * (bytes - 1 - i) : 8 * i);
    }
    return v;
}

// Payload of one block: method 0 stores it, method 1 packs it with LZ4 HC level 12.
inline std::string pack_block(const std::string& block, uint32_t method) {
    if (method == 0) return block;
    std::string out(static_cast<size_t>(LZ4_compressBound(static_cast<int>(block.size()))), '\0');
    const int n = LZ4_compress_HC(block.data(), out.data(), static_cast<int>(block.size()),
                                  static_cast<int>(out.size()), 12);
    out.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return out;
}

// A finished or growing image without a trailer ("ZQZ1" when big).
inline std::string build(const std::string& data, uint32_t block_len, uint32_t method, bool big) {
    std::string img(64, '\0');
    std::memcpy(img.data(), big ? "ZQZ1" : "ZQZ0", 4);
    put(img, 4, 1, 2, big);
    put(img, 8, method, 4, big);
    put(img, 12, block_len, 4, big);
    put(img, 16, 512, 4, big);
    put(img, 24, data.size(), 8, big);
    put(img, 32, 0x8000000, 4, big);
    std::mt19937 g(static_cast<uint32_t>(data.size()));
    for (int i = 48; i < 64; ++i) img[static_cast<size_t>(i)] = static_cast<char>(g());
    for (size_t off = 0; off < data.size(); off += block_len) {
        const std::string z = pack_block(data.substr(off, block_len), method);
        const size_t at = img.size();
        const size_t fs = (z.size() + 11) & ~size_t{3};
        img.resize(at + fs, '\0');
        put(img, at, z.size(), 4, big);
        std::memcpy(img.data() + at + 4, z.data(), z.size());
        put(img, at + fs - 4, z.size(), 4, big);
    }
    return img;
}

struct parsed {
    bool ok = false;
    bool big = false;
    uint32_t method = 0;
    uint32_t block_len = 0;
    int64_t file_len = 0;
    std::vector<std::string> payloads;
};

// The frames up to the first head with the top bit set (the trailer) or the end of the file.
inline parsed parse(const std::string& img) {
    parsed p;
    if (img.size() < 64 || (img.compare(0, 4, "ZQZ0") != 0 && img.compare(0, 4, "ZQZ1") != 0)) return p;
    p.big = img[3] == '1';
    p.method = static_cast<uint32_t>(get(img, 8, 4, p.big));
    p.block_len = static_cast<uint32_t>(get(img, 12, 4, p.big));
    p.file_len = static_cast<int64_t>(get(img, 24, 8, p.big));
    size_t at = 64;
    while (at + 4 <= img.size()) {
        const uint64_t zlen = get(img, at, 4, p.big);
        if ((zlen & 0x80000000u) != 0) break;
        const size_t fs = (static_cast<size_t>(zlen) + 11) & ~size_t{3};
        if (zlen == 0 || at + fs > img.size()) return p;
        if (get(img, at + fs - 4, 4, p.big) != zlen) return p;
        p.payloads.push_back(img.substr(at + 4, static_cast<size_t>(zlen)));
        at += fs;
    }
    p.ok = true;
    return p;
}

}  // namespace zqzframes
