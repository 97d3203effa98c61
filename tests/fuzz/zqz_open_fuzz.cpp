// Fuzz target of the zqz reader and of continuing an image: the input's first byte picks the
// mode, the rest is the image file. The image is opened read-only and read sequentially, at
// offsets taken from the input and packed frame by frame; with mode bit 0 set it is also opened
// for appending, a block is written, the copy completed, and the result read again. Any crash,
// sanitizer report or a read returning more than asked for is a fault.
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

const std::string& zqz_open_fuzz_path() { return fuzz_scratch::path("zqz_open_fuzz"); }

bool zqz_open_fuzz_write(const std::string& p, const uint8_t* data, size_t size) {
    return fuzz_scratch::put(p, data, size);
}

// Reads the image every way the driver does; traps a read that returns more than asked.
void zqz_open_fuzz_reads(zqz_file* h, const uint8_t* data, size_t size) {
    static std::vector<uint8_t> buf(1 << 16);
    const int64_t len = zqz_size(h);
    int64_t total = 0;
    for (int i = 0; i < 64; i++) {
        int64_t r = zqz_pread(h, -1, buf.data(), 5000);
        if (r > 5000) abort();
        if (r <= 0) break;
        total += r;
    }
    if (total > len) abort();
    uint64_t x = 0x9E3779B97F4A7C15ull ^ size;
    for (size_t i = 0; i < size; i++) x = (x ^ data[i]) * 0x100000001B3ull;
    for (int i = 0; i < 16; i++) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        int64_t off = len > 0 ? static_cast<int64_t>(x % static_cast<uint64_t>(len + 16)) : 0;
        uint64_t n = (x >> 40) % buf.size();
        int64_t r = zqz_pread(h, off, buf.data(), n);
        if (r > static_cast<int64_t>(n)) abort();
    }
    int64_t zl = 0;
    zqz_preadz(h, 0, buf.data(), buf.size(), &zl);
    for (int i = 0; i < 32; i++) {
        int64_t r = zqz_preadz(h, -1, buf.data(), buf.size(), &zl);
        if (r > 0 && (zl <= 0 || static_cast<uint64_t>(zl) > buf.size())) abort();
        if (r == 0) break;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool quiet = [] { return log2_set_level(nullptr, -1) == 0; }();
    (void)quiet;
    if (size < 1) return 0;
    const uint8_t mode = data[0];
    const std::string& p = zqz_open_fuzz_path();
    unlink((p + "_off").c_str());
    if (!zqz_open_fuzz_write(p, data + 1, size - 1)) return 0;
    errp e{};
    zqz_file* h = zqz_open(p.c_str(), OS_FILE_RDONLY, &e);
    if (h != nullptr) {
        zqz_open_fuzz_reads(h, data + 1, size - 1);
        zqz_close(h);
    }
    if ((mode & 1) == 0) return 0;
    h = zqz_open(p.c_str(), OS_FILE_RDWR | OS_FILE_APPEND, &e);
    if (h == nullptr) return 0;
    // Whole blocks of a large block length would only cost time; small ones are appended.
    if (zqz_get_block_len(h) <= 4096 && zqz_size(h) < (1 << 20)) {
        uint8_t blk[4096];
        std::memset(blk, mode, sizeof(blk));
        uint64_t n = zqz_get_block_len(h);
        if (n == 0) n = 1;
        zqz_pwrite(h, -1, blk, (mode & 2) != 0 ? n : (n > 1 ? n - 1 : n));
        zqz_woff_cache_write_to_file(h);
    }
    zqz_close(h);
    h = zqz_open(p.c_str(), OS_FILE_RDONLY, &e);
    if (h != nullptr) {
        zqz_open_fuzz_reads(h, data + 1, size - 1);
        zqz_close(h);
    }
    return 0;
}
