// Fuzz target of the zqz reader and of continuing an image: the input's first byte picks the
// mode, the rest is the image file. The image is opened read-only and read sequentially, at
// offsets taken from the input and packed frame by frame; with mode bit 0 set it is also opened
// for appending, a block is written, the copy completed, and the result read again. An image
// without a trailer is also read whole and compared with a plain walk of its frames in the
// input's own bytes. Any crash, sanitizer report, a read returning more than asked for, or a
// whole read that succeeds over a damaged frame or gives other data than the frames hold is a
// fault.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_scratch.h"
#include "liblog/log2.h"
#include "libpal/os/pal_file.h"
#include "compress/zcomp.h"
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

uint64_t zqz_open_fuzz_get(const uint8_t* p, int n, bool be) {
    uint64_t v = 0;
    for (int i = 0; i < n; i++) v |= static_cast<uint64_t>(p[be ? n - 1 - i : i]) << (8 * i);
    return v;
}

// The data of an image without a trailer by a plain walk of its frames from the header: false
// when a frame below file_len is missing, cut, empty or does not unpack to its block (a whole
// read must then fail).
bool zqz_open_fuzz_walk(const uint8_t* d, size_t size, std::vector<uint8_t>* out) {
    if (size < ZQZ_HEAD_SIZE) return false;
    const bool be = std::memcmp(d, "ZQZ1", 4) == 0;
    const uint64_t pack_type = zqz_open_fuzz_get(d + 8, 4, be);
    const uint64_t bl = zqz_open_fuzz_get(d + 12, 4, be);
    const uint64_t flen = zqz_open_fuzz_get(d + 24, 8, be);
    zcomp_ctx c{};
    c.id = static_cast<int32_t>(pack_type);
    if (bl == 0 || zcomp_open_ex(&c) != 0) return false;
    std::vector<uint8_t> block(bl);
    uint64_t foff = ZQZ_HEAD_SIZE;
    bool ok = true;
    for (uint64_t boff = 0; boff < flen; boff += bl) {
        if (foff + 8 > size) { ok = false; break; }
        const uint64_t zlen = zqz_open_fuzz_get(d + foff, 4, be);
        // The frame's second head is redundancy the reader need not check; its data must unpack.
        const uint64_t fs = (zlen + 11) & ~uint64_t{3};
        if (zlen == 0 || (zlen & ZQZ_END_MARK) != 0 || foff + 4 + zlen > size) { ok = false; break; }
        const uint64_t want = std::min(bl, flen - boff);
        const int64_t u = sdcomp_unpack(&c, d + foff + 4, zlen, block.data(), bl);
        if (u < 0 || static_cast<uint64_t>(u) != want) { ok = false; break; }
        out->insert(out->end(), block.begin(), block.begin() + u);
        foff += fs;
    }
    zcomp_close_ex(&c);
    return ok;
}

// A whole read of a small image without a trailer: it fails, or it gives what the frames hold.
void zqz_open_fuzz_whole(const uint8_t* data, size_t size) {
    if (size < ZQZ_HEAD_SIZE || (std::memcmp(data, "ZQZ0", 4) != 0 && std::memcmp(data, "ZQZ1", 4) != 0)) return;
    const bool be = data[3] == '1';
    if (zqz_open_fuzz_get(data + 40, 8, be) != 0) return;  // a trailer: its index is trusted
    errp e{};
    zqz_file* h = zqz_open(zqz_open_fuzz_path().c_str(), OS_FILE_RDONLY, &e);
    if (h == nullptr) return;
    const int64_t len = zqz_size(h);
    if (len <= 0 || len > (1 << 22)) {
        zqz_close(h);
        return;
    }
    std::vector<uint8_t> got(static_cast<size_t>(len));
    int64_t done = 0;
    bool failed = false;
    while (done < len) {
        const int64_t r = zqz_pread(h, done, got.data() + done, static_cast<uint64_t>(len - done));
        if (r < 0) {
            failed = true;
            break;
        }
        if (r == 0 || r > len - done) abort();  // the data ended early, or more than asked
        done += r;
    }
    zqz_close(h);
    if (failed) return;
    std::vector<uint8_t> want;
    if (!zqz_open_fuzz_walk(data, size, &want)) abort();  // a success over damaged frames
    if (want != got) abort();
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
    zqz_open_fuzz_whole(data + 1, size - 1);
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
