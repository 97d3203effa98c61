// Helpers of the zqz tests: a temporary directory, files, data patterns, and an image builder
// and parser written from the format alone (own byte-order code, lz4 straight from liblz4), so
// fixtures and checks do not lean on the code under test.
#pragma once

#include <gtest/gtest.h>

#include <lz4.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "libzqz/zqz.h"
#include "support/testfs.h"

namespace zqztest {

using zqtest::TempDir;

inline std::vector<uint8_t> read_file(const std::string& path) { return zqtest::read_bytes(path); }
inline void write_file(const std::string& path, const std::vector<uint8_t>& d) { zqtest::write_bytes(path, d); }
inline bool exists(const std::string& path) { return std::filesystem::exists(path); }

// Half compressible: runs of noise alternate with runs of a repeated text (run length 3 KiB, so
// runs and blocks do not line up).
inline std::vector<uint8_t> data(size_t n, uint32_t seed) {
    // A xorshift generator fills the noise runs. It steps in the text runs too, so a noise byte
    // depends only on seed and position. The added 11 keeps seed 0 from giving state 0, which
    // xorshift never leaves.
    std::vector<uint8_t> v(n);
    uint32_t x = seed * 2654435761u + 11;
    for (size_t i = 0; i < n; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        // Bytes 0 to 3071 are noise, 3072 to 6143 text, and so on. The text is 18 characters long,
        // hence the modulo.
        v[i] = ((i / 3072) & 1) ? static_cast<uint8_t>("compressible text "[i % 18]) : static_cast<uint8_t>(x);
    }
    return v;
}

// ---- byte order ----

inline void put(std::vector<uint8_t>& b, size_t at, uint64_t v, int width, bool be) {
    // Writing at b.size() appends, which is how the frame and trailer builders use it; new bytes
    // start as zero.
    if (b.size() < at + width) b.resize(at + width);
    for (int i = 0; i < width; i++) {
        // With width 4, the byte at `at` takes bits 24 to 31 in big-endian order and bits 0 to 7
        // in little-endian order.
        int shift = be ? 8 * (width - 1 - i) : 8 * i;
        b[at + i] = static_cast<uint8_t>(v >> shift);
    }
}

// The inverse of put(). b.at() throws when the range leaves the buffer, so a wrong offset ends the
// test instead of reading stray memory.
inline uint64_t get(const std::vector<uint8_t>& b, size_t at, int width, bool be) {
    uint64_t v = 0;
    for (int i = 0; i < width; i++) {
        int shift = be ? 8 * (width - 1 - i) : 8 * i;
        v |= static_cast<uint64_t>(b.at(at + i)) << shift;
    }
    return v;
}

// ---- fixture builder ----

struct Header {
    // Selects the magic as well as the byte order of the header, frame heads and trailer.
    bool be = false;
    uint16_t major = 1, minor = 0;
    uint32_t pack_type = 1;
    uint32_t block_len = 4096;
    uint32_t sector_size = 512;
    int64_t file_len = 0;
    // 128 MiB. Fixtures that want index entries in a small image lower this value.
    uint32_t off_blksize = 0x8000000;
    // File offset of the trailer; 0 means there is none.
    int64_t off_cache = 0;
    uint8_t guid[16] = {0xA5, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 0x5A};
};

inline std::vector<uint8_t> encode_header(const Header& h) {
    // Starting from zeros leaves the gaps at 20 to 23 and 36 to 39 defined; they put the two
    // 8-byte fields on 8-byte boundaries.
    std::vector<uint8_t> b(64, 0);
    std::memcpy(b.data(), h.be ? "ZQZ1" : "ZQZ0", 4);
    put(b, 4, h.major, 2, h.be);
    put(b, 6, h.minor, 2, h.be);
    put(b, 8, h.pack_type, 4, h.be);
    put(b, 12, h.block_len, 4, h.be);
    put(b, 16, h.sector_size, 4, h.be);
    put(b, 24, static_cast<uint64_t>(h.file_len), 8, h.be);
    put(b, 32, h.off_blksize, 4, h.be);
    put(b, 40, static_cast<uint64_t>(h.off_cache), 8, h.be);
    // The guid is a plain byte string, so it is the same in both byte orders.
    std::memcpy(b.data() + 48, h.guid, 16);
    return b;
}

// Packs one block as the image's method would (lz4 at the library's default acceleration, so
// the bytes differ from the writer's own).
inline std::vector<uint8_t> pack(uint32_t pack_type, const uint8_t* p, size_t n) {
    if (pack_type == 0) return std::vector<uint8_t>(p, p + n);
    // With room for the worst case, lz4 cannot fail for lack of space, even on pure noise.
    std::vector<uint8_t> z(LZ4_compressBound(static_cast<int>(n)));
    int r = LZ4_compress_default(reinterpret_cast<const char*>(p), reinterpret_cast<char*>(z.data()),
                                 static_cast<int>(n), static_cast<int>(z.size()));
    // A failed compression gives an empty vector, which a caller can test for.
    z.resize(r > 0 ? static_cast<size_t>(r) : 0);
    return z;
}

inline void append_frame(std::vector<uint8_t>& img, const std::vector<uint8_t>& z, bool be,
                         uint32_t head_override = 0, bool use_override = false) {
    // The override puts another length into both heads while the payload stays as it is, so a
    // fixture can hold a frame whose stated length is wrong.
    uint32_t zl = use_override ? head_override : static_cast<uint32_t>(z.size());
    size_t at = img.size();
    put(img, at, zl, 4, be);
    // Layout is head, payload, zero padding to a multiple of 4, then the head again. The padding
    // looks at the size of the whole image, which works because the 64-byte header and each
    // finished frame end on such a multiple. A payload of 5 bytes takes 4 + 5 + 3 + 4 = 16.
    img.insert(img.end(), z.begin(), z.end());
    while ((img.size() & 3) != 0) img.push_back(0);
    put(img, img.size(), zl, 4, be);
}

// The trailer: head, list of u64, head.
inline void append_trailer(std::vector<uint8_t>& img, const std::vector<uint64_t>& list, bool be) {
    // The top bit tells a trailer head from a frame head; the other bits hold the list's length in
    // bytes. Seven entries give 56 with the top bit set.
    uint32_t head = static_cast<uint32_t>(list.size() * 8) | 0x80000000u;
    put(img, img.size(), head, 4, be);
    for (uint64_t v : list) put(img, img.size(), v, 8, be);
    put(img, img.size(), head, 4, be);
}

// index is filled whether or not a trailer is written, so a test can compare against it either
// way.
struct Built {
    std::vector<uint8_t> bytes;
    std::vector<uint64_t> frame_offs;  // file offset of every frame
    std::vector<uint64_t> index;       // frame offsets at every stride boundary after 0
};

// The index interval rounded down to whole blocks: 4500 with blocks of 1000 gives 4000. An
// off_blksize of 0 stands for 128 MiB, and one below block_len gives 0. block_len must not be 0.
inline uint64_t stride_of(uint32_t off_blksize, uint32_t block_len) {
    uint64_t ob = off_blksize ? off_blksize : 0x8000000u;
    return ob / block_len * block_len;
}

// An image of src with the given header fields; file_len is src's size; with_trailer adds the
// trailer and points the header at it.
inline Built build_image(Header h, const std::vector<uint8_t>& src, bool with_trailer) {
    Built out;
    // h is a copy, so the caller's header keeps its own file_len and off_cache.
    h.file_len = static_cast<int64_t>(src.size());
    out.bytes = encode_header(h);
    uint64_t stride = stride_of(h.off_blksize, h.block_len);
    for (size_t off = 0; off < src.size(); off += h.block_len) {
        size_t n = std::min<size_t>(h.block_len, src.size() - off);
        // Both lists take the image size before the frame is appended, as that is where the frame
        // will start.
        if (off != 0 && stride != 0 && off % stride == 0) out.index.push_back(out.bytes.size());
        out.frame_offs.push_back(out.bytes.size());
        append_frame(out.bytes, pack(h.pack_type, &src[off], n), h.be);
    }
    // With no boundary inside the image there is nothing to list, so no trailer is added and
    // off_cache keeps its value.
    if (with_trailer && !out.index.empty()) {
        h.off_cache = static_cast<int64_t>(out.bytes.size());
        append_trailer(out.bytes, out.index, h.be);
        // The trailer's offset is known only once the frames are packed, so the header is encoded
        // a second time and laid over the first 64 bytes.
        auto hb = encode_header(h);
        std::copy(hb.begin(), hb.end(), out.bytes.begin());
    }
    return out;
}

// ---- parser ----

struct Parsed {
    // Set only at the very end of parse(). After an early return it stays false, and the fields
    // hold whatever was read up to then.
    bool ok = false;
    bool be = false;
    uint32_t pack_type = 0, block_len = 0, off_blksize = 0;
    int64_t file_len = 0, off_cache = 0;
    std::vector<uint64_t> frame_offs;
    std::vector<std::vector<uint8_t>> frames;  // packed payloads
    uint64_t frames_end = 0;
    std::vector<uint64_t> trailer;
};

inline Parsed parse(const std::vector<uint8_t>& b) {
    Parsed p;
    if (b.size() < 64) return p;
    // Any other magic is read as little-endian; a test that cares about the exact magic compares
    // it itself.
    p.be = std::memcmp(b.data(), "ZQZ1", 4) == 0;
    p.pack_type = static_cast<uint32_t>(get(b, 8, 4, p.be));
    p.block_len = static_cast<uint32_t>(get(b, 12, 4, p.be));
    p.file_len = static_cast<int64_t>(get(b, 24, 8, p.be));
    p.off_blksize = static_cast<uint32_t>(get(b, 32, 4, p.be));
    p.off_cache = static_cast<int64_t>(get(b, 40, 8, p.be));
    if (p.block_len == 0) return p;
    uint64_t nframes = (static_cast<uint64_t>(p.file_len) + p.block_len - 1) / p.block_len;
    uint64_t f = 64;
    for (uint64_t k = 0; k < nframes; k++) {
        // Two heads of 4 bytes are the smallest possible frame.
        if (f + 8 > b.size()) return p;
        uint32_t zl = static_cast<uint32_t>(get(b, f, 4, p.be));
        if (zl & 0x80000000u) return p;
        // Two heads make 8 bytes, and 3 more round up to a multiple of 4: zl 5 gives 16, zl 8 also
        // 16.
        uint64_t fs = (zl + 11ull) & ~3ull;
        // The bounds test must come first, because the closing head is read from the end of the
        // frame.
        if (f + fs > b.size() || get(b, f + fs - 4, 4, p.be) != zl) return p;
        p.frame_offs.push_back(f);
        p.frames.emplace_back(b.begin() + static_cast<long>(f + 4), b.begin() + static_cast<long>(f + 4 + zl));
        f += fs;
    }
    p.frames_end = f;
    if (p.off_cache != 0) {
        uint64_t oc = static_cast<uint64_t>(p.off_cache);
        if (oc + 8 > b.size()) return p;
        uint32_t head = static_cast<uint32_t>(get(b, oc, 4, p.be));
        uint32_t l = head & 0x7FFFFFFFu;
        // The trailer must end exactly at the end of the file and repeat its head there; stray
        // bytes after it fail the parse.
        if (!(head & 0x80000000u) || oc + 8 + l != b.size() || get(b, oc + 4 + l, 4, p.be) != head) return p;
        for (uint64_t i = 0; i < l / 8; i++) p.trailer.push_back(get(b, oc + 4 + 8 * i, 8, p.be));
    }
    p.ok = true;
    return p;
}

// The index a complete image must carry: frame offsets at every stride boundary below file_len.
inline std::vector<uint64_t> expected_index(const Parsed& p) {
    std::vector<uint64_t> v;
    uint64_t stride = stride_of(p.off_blksize, p.block_len);
    // Starts at 1 because the frame at offset 0 is never listed.
    for (size_t k = 1; k < p.frame_offs.size(); k++)
        if ((k * p.block_len) % stride == 0) v.push_back(p.frame_offs[k]);
    return v;
}

inline std::vector<uint64_t> side_file_entries(const std::vector<uint8_t>& b, bool be) {
    std::vector<uint64_t> v;
    // The first 16 bytes are the image's guid. An incomplete entry at the end is ignored.
    for (size_t at = 16; at + 8 <= b.size(); at += 8) v.push_back(get(b, at, 8, be));
    return v;
}

// ---- the code under test, wrapped ----

struct Image {
    errp e{};
    zqz_file* h = nullptr;
    Image() = default;
    // A failed open leaves h null and the reason in e, so tests check h before using it.
    Image(const std::string& path, uint32_t flags) { h = zqz_open(path.c_str(), flags, &e); }
    ~Image() { close(); }
    void close() {
        if (h != nullptr) zqz_close(h);
        // Clearing h lets a test close early, for instance to get the header's length patched
        // before reading the file, without the destructor closing it again.
        h = nullptr;
    }
    // The object owns the handle; a copy would close it twice.
    Image(const Image&) = delete;
    Image& operator=(const Image&) = delete;
};

inline constexpr uint32_t k_rd = OS_FILE_RDONLY;
inline constexpr uint32_t k_new = OS_FILE_RDWR | OS_FILE_CREATE | OS_FILE_TRUNC;
inline constexpr uint32_t k_append = OS_FILE_RDWR | OS_FILE_APPEND;

// Writes src as a new image through the writer, block by block; write_done runs BLOCK_WRITE_DONE.
inline void write_image(const std::string& path, const std::vector<uint8_t>& src, uint32_t block_len,
                        uint32_t pack_type, bool write_done = true) {
    Image im(path, k_new);
    ASSERT_NE(im.h, nullptr) << errp2str(&im.e);
    ASSERT_EQ(zqz_is_new(im.h), 1);
    // Method and block length have to be set before the first block, which puts the header on
    // disk. The ASSERTs return only from this helper, so callers check HasFatalFailure() where it
    // matters.
    ASSERT_EQ(zqz_set_pack_type(im.h, pack_type), 0);
    ASSERT_EQ(zqz_set_block_len(im.h, block_len), 0);
    for (size_t off = 0; off < src.size(); off += block_len) {
        size_t n = std::min<size_t>(block_len, src.size() - off);
        // Offset -1 continues at the tail. A short block finishes the image, so it can only come
        // last.
        ASSERT_EQ(zqz_pwrite(im.h, -1, &src[off], n), static_cast<int64_t>(n)) << errp2str(&im.e);
    }
    // Without write-done the side file stays behind, which some tests need.
    if (write_done) {
        ASSERT_EQ(zqz_woff_cache_write_to_file(im.h), 0) << errp2str(&im.e);
    }
}

inline std::vector<uint8_t> read_all(zqz_file* h, size_t piece) {
    std::vector<uint8_t> out;
    std::vector<uint8_t> buf(piece);
    for (;;) {
        // Reads on from the handle's current position, not from the start. piece must be above 0,
        // since a read of no bytes looks like the end.
        int64_t r = zqz_pread(h, -1, buf.data(), buf.size());
        if (r <= 0) {
            // A negative result marks the test as failed, but the bytes read so far are still
            // returned.
            EXPECT_EQ(r, 0);
            break;
        }
        out.insert(out.end(), buf.begin(), buf.begin() + r);
    }
    return out;
}

}  // namespace zqztest
