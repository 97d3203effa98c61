// Packed transfer and the lz4 command as an outside oracle: frames decode with `lz4 -d`,
// `lz4 -l` blocks stuffed into frames read back, and packed blocks pass from one image into
// another unchanged.
#include <gtest/gtest.h>

#include <cstdlib>

#include "support/zqtest.h"
#include "zqz_test_util.h"

using namespace zqztest;

namespace {

bool have_lz4() { return std::system("lz4 --version >/dev/null 2>&1") == 0; }

// Copies every frame of in into the new image out without unpacking.
void packed_copy(const std::string& in, const std::string& out) {
    Image a(in, k_rd);
    ASSERT_NE(a.h, nullptr) << errp2str(&a.e);
    Image b(out, k_new);
    ASSERT_NE(b.h, nullptr) << errp2str(&b.e);
    ASSERT_EQ(zqz_is_new(b.h), 1);
    ASSERT_EQ(zqz_set_pack_type(b.h, zqz_get_pack_type(a.h)), 0);
    ASSERT_EQ(zqz_set_block_len(b.h, zqz_get_block_len(a.h)), 0);
    ASSERT_EQ(zqz_set_sector_size(b.h, zqz_get_sector_size(a.h)), 0);
    std::vector<uint8_t> buf(2 * size_t{zqz_get_block_len(a.h)});
    for (;;) {
        int64_t zl = 0;
        int64_t n = zqz_preadz(a.h, -1, buf.data(), buf.size(), &zl);
        ASSERT_GE(n, 0) << errp2str(&a.e);
        if (n == 0) break;
        ASSERT_EQ(zqz_pwritez(b.h, -1, buf.data(), static_cast<uint64_t>(n), zl), n) << errp2str(&b.e);
    }
    ASSERT_EQ(zqz_woff_cache_write_to_file(b.h), 0);
}

// `lz4 -l` (legacy format: 8 MiB blocks, the command's own compression level) cut into its
// blocks and stored as the frames of an image of 8 MiB blocks.
TEST(ZqzPack, Lz4LegacyBlocksStuffedIntoFramesReadBack) {
    if (!have_lz4()) GTEST_SKIP() << "lz4 command missing";
    zqtest::LogCapture quiet;
    TempDir d;
    const uint32_t bl = 8u << 20;
    auto src = data((20u << 20) + 12345, 3);
    write_file(d / "raw", src);
    ASSERT_EQ(std::system(("lz4 -l -q -f " + (d / "raw") + " " + (d / "raw.lz4")).c_str()), 0);
    auto lz = read_file(d / "raw.lz4");
    ASSERT_EQ(get(lz, 0, 4, false), 0x184C2102u);
    {
        Image w(d / "a.zqz", k_new);
        ASSERT_NE(w.h, nullptr);
        ASSERT_EQ(zqz_set_pack_type(w.h, 1), 0);
        ASSERT_EQ(zqz_set_block_len(w.h, bl), 0);
        size_t p = 4, off = 0;
        while (p + 4 <= lz.size()) {
            uint32_t zl = static_cast<uint32_t>(get(lz, p, 4, false));
            size_t n = std::min<size_t>(bl, src.size() - off);
            ASSERT_EQ(zqz_pwritez(w.h, -1, &lz[p + 4], n, zl), static_cast<int64_t>(n)) << errp2str(&w.e);
            p += 4 + zl;
            off += n;
        }
        ASSERT_EQ(off, src.size());
        ASSERT_EQ(zqz_woff_cache_write_to_file(w.h), 0);
    }
    Image r(d / "a.zqz", k_rd);
    ASSERT_NE(r.h, nullptr);
    EXPECT_EQ(read_all(r.h, 3u << 20), src);

    // Packed copy: the frames pass as they are. They came from the lz4 command, whose output
    // differs from this writer's own compression, so equal frames mean nothing was recompressed.
    packed_copy(d / "a.zqz", d / "b.zqz");
    Parsed pa = parse(read_file(d / "a.zqz")), pb = parse(read_file(d / "b.zqz"));
    ASSERT_TRUE(pa.ok);
    ASSERT_TRUE(pb.ok);
    EXPECT_EQ(pb.frames, pa.frames);
    EXPECT_EQ(pb.file_len, pa.file_len);
    write_image(d / "c.zqz", src, bl, 1);
    Parsed pc = parse(read_file(d / "c.zqz"));
    ASSERT_TRUE(pc.ok);
    EXPECT_NE(pc.frames, pa.frames);
    Image rb(d / "b.zqz", k_rd);
    EXPECT_EQ(read_all(rb.h, 1u << 20), src);
}

// Each frame payload of an image written here, wrapped as a one-block LZ4 legacy frame, decodes
// with `lz4 -d` to its block.
TEST(ZqzPack, FramePayloadsDecodeWithLz4Command) {
    if (!have_lz4()) GTEST_SKIP() << "lz4 command missing";
    zqtest::LogCapture quiet;
    TempDir d;
    const uint32_t bl = 65536;
    auto src = data(bl * 5 + 999, 8);
    write_image(d / "w.zqz", src, bl, 1);
    Image r(d / "w.zqz", k_rd);
    ASSERT_NE(r.h, nullptr);
    std::vector<uint8_t> buf(2 * bl);
    for (size_t k = 0; k * bl < src.size(); k++) {
        int64_t zl = 0;
        int64_t n = zqz_preadz(r.h, static_cast<int64_t>(k * bl), buf.data(), buf.size(), &zl);
        ASSERT_GT(n, 0);
        std::vector<uint8_t> legacy;
        put(legacy, 0, 0x184C2102u, 4, false);
        put(legacy, 4, static_cast<uint64_t>(zl), 4, false);
        legacy.insert(legacy.end(), buf.begin(), buf.begin() + zl);
        std::string lf = d / ("f" + std::to_string(k) + ".lz4"), out = d / ("f" + std::to_string(k));
        write_file(lf, legacy);
        ASSERT_EQ(std::system(("lz4 -d -q -f " + lf + " " + out).c_str()), 0);
        EXPECT_EQ(read_file(out), std::vector<uint8_t>(src.begin() + static_cast<long>(k * bl),
                                                       src.begin() + static_cast<long>(k * bl + n)));
    }
}

// Uncompressed images copy packed as well: the frames are the data itself.
TEST(ZqzPack, NoneImagesPassThrough) {
    zqtest::LogCapture quiet;
    TempDir d;
    auto src = data(4096 * 7 + 3, 4);
    write_image(d / "a.zqz", src, 4096, 0);
    packed_copy(d / "a.zqz", d / "b.zqz");
    Parsed pa = parse(read_file(d / "a.zqz")), pb = parse(read_file(d / "b.zqz"));
    ASSERT_TRUE(pb.ok);
    EXPECT_EQ(pb.pack_type, 0u);
    EXPECT_EQ(pb.frames, pa.frames);
    EXPECT_EQ(pb.frames[2], std::vector<uint8_t>(src.begin() + 8192, src.begin() + 12288));
    Image rb(d / "b.zqz", k_rd);
    EXPECT_EQ(read_all(rb.h, 5000), src);
}

}  // namespace
