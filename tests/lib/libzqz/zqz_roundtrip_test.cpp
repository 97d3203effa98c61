// Round trips through the writer and reader for a table of block and file lengths, both
// methods and both byte orders, and random reads against the source.
#include <gtest/gtest.h>

#include <random>

#include "support/zqtest.h"
#include "zqz_test_util.h"

using namespace zqztest;

namespace {

// One image to try: name becomes part of the test's name, and file_len against block_len decides
// how many frames the image has and whether the last one is short.
struct Shape {
    const char* name;
    uint32_t block_len;
    size_t file_len;
};

// The lengths sit on and beside block edges. For example 10007 bytes in blocks of 1000 make 11
// frames, the last holding 7 bytes. The largest, 3 MiB + 5, is still far below the default index
// interval of 128 MiB, so no shape gets a trailer.
const Shape k_shapes[] = {
    {"empty", 4096, 0},
    {"one_byte", 4096, 1},
    {"short_single_block", 4096, 1000},
    {"exact_one_block", 4096, 4096},
    {"exact_multiple", 4096, 4096 * 9},
    {"short_last_block", 4096, 4096 * 9 + 123},
    {"odd_block_len", 1000, 10007},
    {"block_len_1", 1, 37},
    {"big_blocks_short_last", 1 << 20, (3 << 20) + 5},
};

// The second parameter is the pack method: 0 stores blocks as they are, 1 packs them with lz4.
class RoundTrip : public ::testing::TestWithParam<std::tuple<Shape, uint32_t>> {};

TEST_P(RoundTrip, WriteThenReadBack) {
    zqtest::LogCapture quiet;
    auto [shape, method] = GetParam();
    TempDir d;
    std::string path = d / "img.zqz";
    // Equal lengths cancel to seed 0 (4096 ^ 4096), which data() accepts because it adds 11 to the
    // generator's start value.
    auto src = data(shape.file_len, shape.block_len ^ static_cast<uint32_t>(shape.file_len));
    write_image(path, src, shape.block_len, method);
    // An ASSERT inside write_image returns only from that helper, so the test has to stop here
    // itself.
    if (HasFatalFailure()) return;

    // The file as the format describes it, parsed independently.
    auto bytes = read_file(path);
    if (shape.file_len == 0) {
        EXPECT_TRUE(bytes.empty());  // nothing written: the file stays empty
    } else {
        Parsed p = parse(bytes);
        ASSERT_TRUE(p.ok);
        EXPECT_FALSE(p.be);
        EXPECT_EQ(std::memcmp(bytes.data(), "ZQZ0", 4), 0);
        EXPECT_EQ(p.pack_type, method);
        EXPECT_EQ(p.block_len, shape.block_len);
        EXPECT_EQ(p.file_len, static_cast<int64_t>(shape.file_len));
        // Rounds up, so a short last block counts as a frame: (10007 + 999) / 1000 = 11.
        EXPECT_EQ(p.frames.size(), (shape.file_len + shape.block_len - 1) / shape.block_len);
        EXPECT_EQ(p.frames_end, bytes.size());  // images below one stride carry no trailer
        EXPECT_EQ(p.off_cache, 0);
    }
    // write_image ran write-done, after which no side file may remain, not even for the empty
    // image.
    EXPECT_FALSE(exists(path + "_off"));

    Image im(path, k_rd);
    ASSERT_NE(im.h, nullptr) << errp2str(&im.e);
    EXPECT_EQ(zqz_size(im.h), static_cast<int64_t>(shape.file_len));
    // A block shorter than block_len can only be the last one, so it finishes the image. 4096 * 9
    // bytes can still grow, 4096 * 9 + 123 cannot; the empty image counts as growing.
    bool short_last = shape.file_len % shape.block_len != 0;
    EXPECT_EQ(zqz_get_kind(im.h), short_last ? ZQZ_KIND_FINISHED : ZQZ_KIND_GROWING);
    // Three ways to cut the same bytes: one block at a time, pieces of 777 that drift across block
    // edges, and 4 MiB, which is more than the largest shape and so asks for the whole image in
    // one call.
    for (size_t piece : {size_t{shape.block_len}, size_t{777}, size_t{1} << 22}) {
        // read_all starts at the handle's position, and the round before left that at the end.
        ASSERT_EQ(zqz_set_offset(im.h, 0), 0);
        EXPECT_EQ(read_all(im.h, piece), src) << "piece " << piece;
    }
    uint8_t one;
    EXPECT_EQ(zqz_pread(im.h, static_cast<int64_t>(shape.file_len), &one, 1), 0);
    EXPECT_EQ(zqz_pread(im.h, static_cast<int64_t>(shape.file_len) + 100, &one, 1), 0);
}

TEST_P(RoundTrip, PackedReadsGiveEveryFrame) {
    zqtest::LogCapture quiet;
    auto [shape, method] = GetParam();
    // An empty image has no header, so parse() would report it as not ok.
    if (shape.file_len == 0) return;
    TempDir d;
    std::string path = d / "img.zqz";
    auto src = data(shape.file_len, 77);
    write_image(path, src, shape.block_len, method);
    if (HasFatalFailure()) return;
    Parsed p = parse(read_file(path));
    ASSERT_TRUE(p.ok);
    Image im(path, k_rd);
    ASSERT_NE(im.h, nullptr);
    // Packed data can be longer than its block: with block_len 1, lz4 needs 2 bytes for a single
    // one. Twice the block length is also the most the writer accepts for a packed block.
    std::vector<uint8_t> buf(2 * size_t{shape.block_len});
    for (size_t k = 0;; k++) {
        int64_t zl = -1;
        // Offset -1 reads at the current position, so successive calls walk the frames in file
        // order.
        int64_t r = zqz_preadz(im.h, -1, buf.data(), buf.size(), &zl);
        // One call more than there are frames must return 0; this is also the loop's only regular
        // way out.
        if (k == p.frames.size()) {
            EXPECT_EQ(r, 0);
            break;
        }
        // The return value counts unpacked bytes while zl receives the packed length. For 10007
        // bytes in blocks of 1000, frame 10 gives min(1000, 7) = 7.
        ASSERT_EQ(r, static_cast<int64_t>(std::min<size_t>(shape.block_len, shape.file_len - k * shape.block_len)));
        ASSERT_EQ(zl, static_cast<int64_t>(p.frames[k].size()));
        EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + zl), p.frames[k]);
    }
}

// Nine shapes times two methods give 18 cases per test, named like "short_last_block_lz4". The
// names must stay unique, or gtest rejects the suite.
INSTANTIATE_TEST_SUITE_P(Shapes, RoundTrip,
                         ::testing::Combine(::testing::ValuesIn(k_shapes), ::testing::Values(0u, 1u)),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param).name) +
                                    (std::get<1>(info.param) ? "_lz4" : "_none");
                         });

// Random (offset, length) reads, including reads across block edges and past the end, against
// the source; mixed with packed reads that move the read position elsewhere.
TEST(ZqzRead, RandomReadsMatchSource) {
    zqtest::LogCapture quiet;
    TempDir d;
    std::string path = d / "img.zqz";
    const uint32_t bl = 4096;
    auto src = data(bl * 300 + 1234, 5);
    write_image(path, src, bl, 1);
    Image im(path, k_rd);
    ASSERT_NE(im.h, nullptr);
    // The fixed seed makes a failing offset and length come back on the next run.
    std::mt19937_64 rng(42);
    std::vector<uint8_t> buf(3 * bl + 100);
    std::vector<uint8_t> zbuf(2 * bl);
    for (int i = 0; i < 3000; i++) {
        // Offsets reach up to 49 bytes past the end, where the expected count is 0.
        uint64_t off = rng() % (src.size() + 50);
        // About a quarter of the lengths are 0 to 15; the others go up to 12387, enough to touch
        // five blocks.
        uint64_t len = rng() % 4 == 0 ? rng() % 16 : rng() % buf.size();
        int64_t r = zqz_pread(im.h, static_cast<int64_t>(off), buf.data(), len);
        uint64_t want = off >= src.size() ? 0 : std::min<uint64_t>(len, src.size() - off);
        ASSERT_EQ(r, static_cast<int64_t>(want)) << off << "+" << len << " " << errp2str(&im.e);
        ASSERT_EQ(std::memcmp(buf.data(), &src[off], want), 0) << off << "+" << len;
        if (want > 0) {
            ASSERT_EQ(zqz_get_offset(im.h), static_cast<int64_t>(off + want));
        }
        if (i % 7 == 0) {
            int64_t zl;
            // A multiple of the block length among the 300 full blocks; the short last block is
            // never picked.
            uint64_t boff = (rng() % (src.size() / bl)) * bl;
            ASSERT_GT(zqz_preadz(im.h, static_cast<int64_t>(boff), zbuf.data(), zbuf.size(), &zl), 0);
        }
    }
}

// Ten bytes starting five before a block boundary come from two blocks.
TEST(ZqzRead, ReadAcrossBoundaryAndClipAtEnd) {
    zqtest::LogCapture quiet;
    TempDir d;
    std::string path = d / "img.zqz";
    auto src = data(8192 + 100, 1);
    write_image(path, src, 4096, 1);
    Image im(path, k_rd);
    ASSERT_NE(im.h, nullptr);
    uint8_t buf[200];
    EXPECT_EQ(zqz_pread(im.h, 4091, buf, 10), 10);
    EXPECT_EQ(std::memcmp(buf, &src[4091], 10), 0);
    // The image has 8292 bytes, so only 50 of the 200 asked for are left.
    EXPECT_EQ(zqz_pread(im.h, 8192 + 50, buf, 200), 50);
    EXPECT_EQ(std::memcmp(buf, &src[8192 + 50], 50), 0);
    // The whole short last block into a larger buffer (the direct case).
    EXPECT_EQ(zqz_pread(im.h, 8192, buf, 200), 100);
    EXPECT_EQ(std::memcmp(buf, &src[8192], 100), 0);
    // A read-only open seeks anywhere; reads there give 0.
    EXPECT_EQ(zqz_set_offset(im.h, 1 << 30), 0);
    EXPECT_EQ(zqz_pread(im.h, -1, buf, 10), 0);
}

// Big-endian images ("ZQZ1") built by the fixture helper read like little-endian ones, with
// and without a trailer and with a side file; appending keeps their byte order.
TEST(ZqzRead, BigEndianFixtures) {
    zqtest::LogCapture quiet;
    TempDir d;
    for (uint32_t method : {0u, 1u}) {
        for (bool trailer : {false, true}) {
            Header h;
            h.be = true;
            h.pack_type = method;
            h.block_len = 2048;
            h.off_blksize = 8192;  // an index entry every 4 blocks
            h.sector_size = 4096;
            // Without a trailer the source ends in a short block of 999 bytes (51 frames); with
            // one it is exactly 50 full blocks.
            auto src = data(2048 * 50 + (trailer ? 0 : 999), method + 10);
            Built b = build_image(h, src, trailer);
            std::string path = d / ("be" + std::to_string(method) + std::to_string(trailer) + ".zqz");
            write_file(path, b.bytes);
            Image im(path, k_rd);
            ASSERT_NE(im.h, nullptr) << errp2str(&im.e);
            EXPECT_EQ(im.h->endian, 1u);
            EXPECT_EQ(zqz_get_sector_size(im.h), 4096u);
            EXPECT_EQ(zqz_size(im.h), static_cast<int64_t>(src.size()));
            if (trailer) {
                EXPECT_NE(im.h->head.off_cache, 0);
                // Boundaries at blocks 4, 8 .. 48 give 12 listed entries. The reader is expected
                // to know 13, since the list leaves out the boundary at offset 0.
                EXPECT_EQ(im.h->index.known, static_cast<int32_t>(b.index.size() + 1));
            }
            EXPECT_EQ(read_all(im.h, 5000), src);
            uint8_t buf[100];
            // 48 bytes come from the end of block 33 and 52 from the start of block 34.
            ASSERT_EQ(zqz_pread(im.h, 2048 * 33 + 2000, buf, 100), 100);
            EXPECT_EQ(std::memcmp(buf, &src[2048 * 33 + 2000], 100), 0);
        }
    }
    // Appending to a big-endian image writes big-endian frames, side file and trailer.
    Header h;
    h.be = true;
    h.block_len = 2048;
    h.off_blksize = 8192;
    auto src = data(2048 * 40, 3);
    // The fixture holds 20 of the 40 blocks and already ends in a trailer, so the appended frames
    // have to take that trailer's place.
    std::vector<uint8_t> first(src.begin(), src.begin() + 2048 * 20);
    Built b = build_image(h, first, true);
    std::string path = d / "be_append.zqz";
    write_file(path, b.bytes);
    {
        // The inner scope closes the writer before the file is parsed and opened again.
        Image w(path, k_append);
        ASSERT_NE(w.h, nullptr) << errp2str(&w.e);
        for (size_t off = first.size(); off < src.size(); off += 2048)
            ASSERT_EQ(zqz_pwrite(w.h, -1, &src[off], 2048), 2048) << errp2str(&w.e);
        ASSERT_EQ(zqz_woff_cache_write_to_file(w.h), 0);
    }
    Parsed p = parse(read_file(path));
    ASSERT_TRUE(p.ok);
    EXPECT_TRUE(p.be);
    EXPECT_EQ(p.file_len, static_cast<int64_t>(src.size()));
    // Checked against the frames parse() walked, not against b.index, which covers just the first
    // 20 blocks.
    EXPECT_EQ(p.trailer, expected_index(p));
    Image r(path, k_rd);
    ASSERT_NE(r.h, nullptr);
    EXPECT_EQ(read_all(r.h, 3000), src);
}

// A new, empty image: size 0, reads give 0, closing leaves the file empty; a 64-byte header
// with file_len 0 opens with size 0.
TEST(ZqzRead, EmptyAndHeaderOnly) {
    zqtest::LogCapture quiet;
    TempDir d;
    std::string path = d / "new.zqz";
    {
        Image im(path, k_new);
        ASSERT_NE(im.h, nullptr);
        EXPECT_EQ(zqz_size(im.h), 0);
        EXPECT_EQ(zqz_is_new(im.h), 1);
        EXPECT_EQ(zqz_get_pack_type(im.h), 1u);
        // No block length exists until one is set, whereas the method and sector size already have
        // defaults.
        EXPECT_EQ(zqz_get_block_len(im.h), 0u);
        EXPECT_EQ(zqz_get_sector_size(im.h), 512u);
        uint8_t b[10];
        int64_t zl;
        EXPECT_EQ(zqz_pread(im.h, 0, b, 10), 0);
        EXPECT_EQ(zqz_preadz(im.h, 0, b, 10, &zl), 0);
        EXPECT_EQ(zqz_woff_cache_write_to_file(im.h), 0);
    }
    EXPECT_TRUE(read_file(path).empty());
    EXPECT_FALSE(exists(path + "_off"));
    Header h;
    write_file(path, encode_header(h));
    Image im(path, k_rd);
    ASSERT_NE(im.h, nullptr) << errp2str(&im.e);
    EXPECT_EQ(zqz_size(im.h), 0);
    // A header on disk is enough to make the image no longer new, even with no data behind it.
    EXPECT_EQ(zqz_is_new(im.h), 0);
}

}  // namespace
