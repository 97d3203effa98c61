// Fuzz target of the trailer: the frames of a fixed image of 40 blocks (an index entry every 2
// blocks) are followed by the input, and the header's trailer offset points at it. With the
// input's first byte odd, the input gets a matching head at both ends, so the list is reached.
// The image is opened read-only and read, then continued (append open, one block, write-done)
// and read again. Any crash, sanitizer report or read returning more than asked for is a fault.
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

constexpr uint32_t k_trl_bl = 512;
constexpr size_t k_trl_blocks = 40;

const std::string& zqz_trailer_fuzz_path() { return fuzz_scratch::path("zqz_trailer_fuzz"); }

bool zqz_trailer_fuzz_put(const std::string& p, const std::vector<uint8_t>& d) { return fuzz_scratch::put(p, d); }

std::vector<uint8_t> zqz_trailer_fuzz_get(const std::string& p) { return fuzz_scratch::get(p); }

void le32(std::vector<uint8_t>& d, uint32_t v) {
    for (int i = 0; i < 4; i++) d.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// The frames of the base image (header included, no trailer), made once through the writer.
const std::vector<uint8_t>& zqz_trailer_fuzz_base() {
    static const std::vector<uint8_t> base = [] {
        const std::string& p = zqz_trailer_fuzz_path();
        std::vector<uint8_t> h(64, 0);
        std::memcpy(h.data(), "ZQZ0", 4);
        h[4] = 1;
        h[8] = 1;                         // lz4
        h[12] = k_trl_bl & 0xFF;          // block_len 512
        h[13] = (k_trl_bl >> 8) & 0xFF;
        h[17] = 2;                        // sector_size 512
        h[33] = 4;                        // off_blksize 1024
        for (int i = 0; i < 16; i++) h[48 + i] = static_cast<uint8_t>(0x30 + i);
        zqz_trailer_fuzz_put(p, h);
        unlink((p + "_off").c_str());
        errp e{};
        zqz_file* w = zqz_open(p.c_str(), OS_FILE_RDWR | OS_FILE_APPEND, &e);
        if (w == nullptr) abort();
        uint8_t blk[k_trl_bl];
        for (size_t k = 0; k < k_trl_blocks; k++) {
            for (size_t i = 0; i < k_trl_bl; i++) blk[i] = static_cast<uint8_t>(k * 31 + (i % 3 ? 0 : i));
            if (zqz_pwrite(w, -1, blk, k_trl_bl) != k_trl_bl) abort();
        }
        zqz_close(w);
        unlink((p + "_off").c_str());
        return zqz_trailer_fuzz_get(p);
    }();
    return base;
}

void zqz_trailer_fuzz_reads(zqz_file* h) {
    std::vector<uint8_t> buf(3000);
    const int64_t len = zqz_size(h);
    for (int64_t off = len; off > -3000; off -= 1333) {
        int64_t r = zqz_pread(h, off < 0 ? 0 : off, buf.data(), buf.size());
        if (r > static_cast<int64_t>(buf.size())) abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool quiet = [] { return log2_set_level(nullptr, -1) == 0; }();
    (void)quiet;
    const std::string& p = zqz_trailer_fuzz_path();
    std::vector<uint8_t> img = zqz_trailer_fuzz_base();
    const uint64_t at = img.size();
    if (size > 0 && (data[0] & 1) != 0) {
        uint32_t head = static_cast<uint32_t>(((size - 1) & 0x7FFFFFFFu) | 0x80000000u);
        le32(img, head);
        img.insert(img.end(), data + 1, data + size);
        le32(img, head);
    } else {
        img.insert(img.end(), data, data + size);
    }
    for (int i = 0; i < 8; i++) img[40 + i] = static_cast<uint8_t>(at >> (8 * i));
    unlink((p + "_off").c_str());
    if (!zqz_trailer_fuzz_put(p, img)) return 0;
    errp e{};
    zqz_file* h = zqz_open(p.c_str(), OS_FILE_RDONLY, &e);
    if (h != nullptr) {
        zqz_trailer_fuzz_reads(h);
        zqz_close(h);
    }
    h = zqz_open(p.c_str(), OS_FILE_RDWR | OS_FILE_APPEND, &e);
    if (h == nullptr) abort();  // the frames are sound: a trailer never stops continuing
    uint8_t blk[k_trl_bl];
    std::memset(blk, 0x77, sizeof(blk));
    if (zqz_pwrite(h, -1, blk, sizeof(blk)) != k_trl_bl) abort();
    if (zqz_woff_cache_write_to_file(h) != 0) abort();
    zqz_close(h);
    h = zqz_open(p.c_str(), OS_FILE_RDONLY, &e);
    if (h == nullptr) abort();
    zqz_trailer_fuzz_reads(h);
    zqz_close(h);
    return 0;
}
