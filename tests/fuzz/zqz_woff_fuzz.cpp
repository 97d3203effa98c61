// Fuzz target of the "_off" side file: a fixed image of 40 blocks (an index entry every 2
// blocks, no trailer) gets the input as its side file; with the input's first byte even the
// image's guid is put in front, so the entries are reached. The image is read through the side
// file's index, then continued (append open, one block, write-done) and read again. Any crash,
// sanitizer report or read returning more than asked for is a fault; the continued image must
// open again. (The index lists are trusted once their shape checks out, so the bytes read
// through a crafted one are not compared.)
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_scratch.h"
#include "liblog/log2.h"
#include "libpal/os/pal_file.h"
#include "libzqz/zqz.h"

namespace {

constexpr uint32_t k_woff_bl = 512;
constexpr size_t k_woff_blocks = 40;

const uint8_t k_woff_guid[16] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88,
                                 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xF0, 0x0F};

const std::string& zqz_woff_fuzz_path() { return fuzz_scratch::path("zqz_woff_fuzz"); }

bool zqz_woff_fuzz_put(const std::string& p, const std::vector<uint8_t>& d) { return fuzz_scratch::put(p, d); }

std::vector<uint8_t> zqz_woff_fuzz_get(const std::string& p) { return fuzz_scratch::get(p); }

uint8_t zqz_woff_fuzz_byte(size_t i) { return static_cast<uint8_t>((i / 700) % 2 ? i * 7 : 'a' + i % 5); }

// The base image, made once through the writer from a header with a small index interval.
const std::vector<uint8_t>& zqz_woff_fuzz_base() {
    static const std::vector<uint8_t> base = [] {
        const std::string& p = zqz_woff_fuzz_path();
        std::vector<uint8_t> h(64, 0);
        std::memcpy(h.data(), "ZQZ0", 4);
        h[4] = 1;
        h[8] = 1;                          // lz4
        h[12] = k_woff_bl & 0xFF;          // block_len 512
        h[13] = (k_woff_bl >> 8) & 0xFF;
        h[17] = 2;                         // sector_size 512
        h[33] = 4;                         // off_blksize 1024
        std::memcpy(h.data() + 48, k_woff_guid, 16);
        zqz_woff_fuzz_put(p, h);
        unlink((p + "_off").c_str());
        errp e{};
        zqz_file* w = zqz_open(p.c_str(), OS_FILE_RDWR | OS_FILE_APPEND, &e);
        if (w == nullptr) abort();
        uint8_t blk[k_woff_bl];
        for (size_t k = 0; k < k_woff_blocks; k++) {
            for (size_t i = 0; i < k_woff_bl; i++) blk[i] = zqz_woff_fuzz_byte(k * k_woff_bl + i);
            if (zqz_pwrite(w, -1, blk, k_woff_bl) != k_woff_bl) abort();
        }
        zqz_close(w);
        return zqz_woff_fuzz_get(p);
    }();
    return base;
}

void zqz_woff_fuzz_reads(zqz_file* h, bool check) {
    std::vector<uint8_t> buf(3000);
    const int64_t len = zqz_size(h);
    for (int64_t off = 0; off < len; off += 1777) {
        int64_t r = zqz_pread(h, off, buf.data(), buf.size());
        if (r > static_cast<int64_t>(buf.size())) abort();
        if (!check) continue;
        int64_t want = std::min<int64_t>(static_cast<int64_t>(buf.size()), len - off);
        if (r != want) abort();
        for (int64_t i = 0; i < r && off + i < static_cast<int64_t>(k_woff_blocks * k_woff_bl); i++)
            if (buf[i] != zqz_woff_fuzz_byte(static_cast<size_t>(off + i))) abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool quiet = [] { return log2_set_level(nullptr, -1) == 0; }();
    (void)quiet;
    const std::vector<uint8_t>& base = zqz_woff_fuzz_base();
    const std::string& p = zqz_woff_fuzz_path();
    std::vector<uint8_t> side;
    if (size > 0 && (data[0] & 1) == 0) {
        side.resize(16 + size - 1);
        std::memcpy(side.data(), k_woff_guid, 16);
        if (size > 1) std::memcpy(side.data() + 16, data + 1, size - 1);
    } else {
        side.assign(data, data + size);
    }
    if (!zqz_woff_fuzz_put(p, base) || !zqz_woff_fuzz_put(p + "_off", side)) return 0;
    errp e{};
    zqz_file* h = zqz_open(p.c_str(), OS_FILE_RDONLY, &e);
    if (h == nullptr) abort();  // the image itself is sound; a side file never stops a reader
    zqz_woff_fuzz_reads(h, side.size() < 24);  // no entry: the reader walks the frames
    zqz_close(h);

    h = zqz_open(p.c_str(), OS_FILE_RDWR | OS_FILE_APPEND, &e);
    if (h == nullptr) return 0;  // a side file of another image is refused
    uint8_t blk[k_woff_bl];
    std::memset(blk, 0x5A, sizeof(blk));
    if (zqz_pwrite(h, -1, blk, sizeof(blk)) != k_woff_bl) abort();
    zqz_woff_cache_write_to_file(h);
    zqz_close(h);
    h = zqz_open(p.c_str(), OS_FILE_RDONLY, &e);
    if (h == nullptr) abort();
    zqz_woff_fuzz_reads(h, false);
    zqz_close(h);
    return 0;
}
