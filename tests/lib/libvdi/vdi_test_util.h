// Helpers of the VDI reader tests: a temporary directory, file helpers, and a builder of VDI
// images with every header field under the test's control (valid or crafted).
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/testfs.h"

namespace vditest {

using zqtest::TempDir;

inline void write_file(const std::string& path, const std::vector<uint8_t>& data) { zqtest::write_bytes(path, data); }
inline std::vector<uint8_t> read_file(const std::string& path) { return zqtest::read_bytes(path); }
// xorshift bytes, different for every seed.
inline std::vector<uint8_t> pattern(size_t n, uint32_t seed) { return zqtest::xorshift_bytes(n, seed); }

inline void put32(std::vector<uint8_t>& b, size_t off, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[off + i] = static_cast<uint8_t>(v >> (8 * i));
}
inline void put64(std::vector<uint8_t>& b, size_t off, uint64_t v) {
    for (int i = 0; i < 8; ++i) b[off + i] = static_cast<uint8_t>(v >> (8 * i));
}

// A VDI image described field by field. Defaults form a valid empty dynamic image; the map
// defaults to "not allocated" for every block, data blocks are placed by their data index.
struct VdiImage {
    uint32_t signature = 0xBEDA107Fu;
    uint32_t version = 0x00010001u;
    uint32_t type = 1;
    uint32_t map_offset = 512;
    uint32_t data_offset = 0;  // 0: right after the map, rounded up to 512
    uint64_t disk_size = 0;
    uint32_t block_size = 1u << 20;
    uint32_t block_extra = 0;
    uint32_t blocks = 0;
    std::vector<uint32_t> map;                       // blocks entries when empty: all free
    std::map<uint32_t, std::vector<uint8_t>> data;   // data index -> bytes (at most a block)
    int64_t file_size = -1;                          // >= 0: the file is cut or grown to it

    uint32_t data_off() const {
        if (data_offset != 0) return data_offset;
        uint64_t end = uint64_t{map_offset} + uint64_t{blocks} * 4;
        return static_cast<uint32_t>((end + 511) / 512 * 512);
    }

    std::vector<uint8_t> header_and_map() const {
        std::vector<uint8_t> b(512, 0);
        const char* text = "<<< vdi test image >>>\n";
        memcpy(b.data(), text, strlen(text));
        put32(b, 64, signature);
        put32(b, 68, version);
        put32(b, 72, 0x190);
        put32(b, 76, type);
        put32(b, 340, map_offset);
        put32(b, 344, data_off());
        put32(b, 360, 512);
        put64(b, 368, disk_size);
        put32(b, 376, block_size);
        put32(b, 380, block_extra);
        put32(b, 384, blocks);
        put32(b, 388, static_cast<uint32_t>(data.size()));
        std::vector<uint32_t> m = map;
        if (m.empty()) m.assign(blocks, 0xFFFFFFFFu);
        size_t need = size_t{map_offset} + m.size() * 4;
        if (b.size() < need) b.resize(need, 0);
        for (size_t i = 0; i < m.size(); ++i) put32(b, map_offset + i * 4, m[i]);
        return b;
    }

    // The whole image in memory (small images only: data blocks are placed at their offsets).
    std::vector<uint8_t> bytes() const {
        std::vector<uint8_t> b = header_and_map();
        uint64_t end = b.size();
        for (const auto& [idx, d] : data) end = std::max<uint64_t>(end, data_off() + uint64_t{idx} * block_size + block_size);
        if (data.empty()) end = std::max<uint64_t>(end, data_off());
        b.resize(end, 0);
        for (const auto& [idx, d] : data) memcpy(b.data() + data_off() + uint64_t{idx} * block_size, d.data(), d.size());
        if (file_size >= 0) b.resize(static_cast<size_t>(file_size), 0);
        return b;
    }

    // Written with positioned writes, so far data indexes make a sparse file.
    bool write(const std::string& path) const {
        int fd = ::open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0644);
        if (fd < 0) return false;
        bool ok = true;
        std::vector<uint8_t> hm = header_and_map();
        ok = ok && ::pwrite(fd, hm.data(), hm.size(), 0) == static_cast<ssize_t>(hm.size());
        uint64_t end = std::max<uint64_t>(hm.size(), data_off());
        for (const auto& [idx, d] : data) {
            uint64_t off = data_off() + uint64_t{idx} * block_size;
            std::vector<uint8_t> blk(d);
            blk.resize(block_size, 0);
            ok = ok && ::pwrite(fd, blk.data(), blk.size(), static_cast<off_t>(off)) == static_cast<ssize_t>(blk.size());
            end = std::max(end, off + block_size);
        }
        int64_t fs = file_size >= 0 ? file_size : static_cast<int64_t>(end);
        ok = ok && ::ftruncate(fd, fs) == 0;
        ::close(fd);
        return ok;
    }
};

}  // namespace vditest
