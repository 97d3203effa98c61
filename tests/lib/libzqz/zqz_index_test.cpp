// The offset index: its arithmetic, loading from the trailer and the side file, and that random
// reads really start from it.
#include <gtest/gtest.h>

#include <random>

#include "libzqz/zqz_int.h"
#include "support/zqtest.h"
#include "zqz_test_util.h"

using namespace zqztest;

namespace {

TEST(ZqzIndex, StrideTable) {
    struct {
        uint32_t off_blksize, block_len;
        uint64_t stride;
    } cases[] = {
        {0, 1 << 20, 0x8000000},           // 0 is the default interval
        {0, 3 << 20, 126ull << 20},        // cut down to a multiple of block_len
        {4500, 1000, 4000},
        {1000, 1000, 1000},
        {999, 1000, 0},                    // below one block: no index
        {0, 0x40000000, 0},
        {0x10000, 0, 0},
    };
    for (auto& c : cases) EXPECT_EQ(zqz_stride(c.off_blksize, c.block_len), c.stride) << c.off_blksize << "/" << c.block_len;
}

// 10 GiB of 3 MiB blocks with the default interval: 82 entries; its trailer (81) loads, one
// more does not.
TEST(ZqzIndex, SizesAndLoadLimits) {
    zqtest::LogCapture quiet;
    off_cache oc{};
    uint64_t stride = zqz_stride(0, 3 << 20);
    ASSERT_EQ(off_cache_init(&oc, 10ll << 30, stride, 1ull << 40), 0);
    EXPECT_EQ(oc.max, 82);
    EXPECT_EQ(oc.known, 1);
    EXPECT_EQ(oc.entries[81].boff, 81 * stride);
    std::vector<uint8_t> list;
    for (uint64_t k = 0; k < 81; k++) put(list, list.size(), 64 + 1000 * (k + 1), 8, false);
    EXPECT_EQ(off_cache_set_buf(&oc, list.data(), list.size(), 0), 0);
    EXPECT_EQ(oc.known, 82);
    put(list, list.size(), 64 + 1000 * 82, 8, false);
    EXPECT_EQ(off_cache_set_buf(&oc, list.data(), list.size(), 0), -2);
    // Entries that cannot be frame offsets make the list unusable.
    std::vector<uint8_t> bad;
    put(bad, 0, 5000, 8, false);
    put(bad, 8, 4000, 8, false);  // going backwards
    EXPECT_EQ(off_cache_set_buf(&oc, bad.data(), bad.size(), 0), -2);
    put(bad, 8, 5002, 8, false);  // not a multiple of 4
    EXPECT_EQ(off_cache_set_buf(&oc, bad.data(), bad.size(), 0), -2);
    off_cache_free(&oc);
    // Stride 0 is refused; a huge claimed length is capped by what the file can hold.
    EXPECT_EQ(off_cache_init(&oc, 1 << 20, 0, 1 << 20), -1);
    ASSERT_EQ(off_cache_init(&oc, INT64_MAX, 1, 6400), 0);
    EXPECT_EQ(oc.max, (6400 - 64) / 8 + 2);
    off_cache_free(&oc);
}

TEST(ZqzIndex, FindAndAddFollowTheWalk) {
    off_cache oc{};
    ASSERT_EQ(off_cache_init(&oc, 100, 10, 1 << 20), 0);  // entries 0..10
    EXPECT_EQ(off_cache_find(&oc, 55).foff, 0u);
    off_cache_add(&oc, 20, 999);  // not the next one: ignored
    EXPECT_EQ(oc.known, 1);
    off_cache_add(&oc, 10, 300);
    off_cache_add(&oc, 20, 600);
    EXPECT_EQ(oc.known, 3);
    off_cache_entry e = off_cache_find(&oc, 55);
    EXPECT_EQ(e.boff, 20u);
    EXPECT_EQ(e.foff, 600u);
    e = off_cache_find(&oc, 15);
    EXPECT_EQ(e.boff, 10u);
    EXPECT_EQ(off_cache_find(&oc, 9).foff, 0u);
    EXPECT_EQ(off_cache_find(&oc, 0).foff, 0u);
    for (uint64_t b = 30; b <= 100; b += 10) off_cache_add(&oc, b, b * 30);
    EXPECT_EQ(oc.known, 11);
    EXPECT_EQ(off_cache_find(&oc, 1000).boff, 100u);  // beyond the end: the last entry
    off_cache_free(&oc);
}

// Many entries from a few megabytes (block 4 KiB, interval 8 KiB): the trailer, or the side
// file of an unfinished write, lets reads start near their block. With the first frames made
// unreadable, only a read that starts from the index can succeed.
TEST(ZqzIndex, ReadsStartFromTheIndex) {
    zqtest::LogCapture quiet;
    TempDir d;
    Header h;
    h.block_len = 4096;
    h.off_blksize = 8192;
    auto src = data(4 << 20, 13);
    std::string with = d / "trailer.zqz", side = d / "side.zqz";
    Built b = build_image(h, src, true);
    ASSERT_EQ(b.index.size(), 511u);
    write_file(with, b.bytes);
    // The same frames without trailer, plus the side file a running writer would have.
    Built nb = build_image(h, src, false);
    write_file(side, nb.bytes);
    std::vector<uint8_t> sf(h.guid, h.guid + 16);
    for (uint64_t v : nb.index) put(sf, sf.size(), v, 8, false);
    write_file(side + "_off", sf);

    for (const std::string& p : {with, side}) {
        SCOPED_TRACE(p);
        Image im(p, k_rd);
        ASSERT_NE(im.h, nullptr) << errp2str(&im.e);
        EXPECT_EQ(im.h->index.known, 512);
        std::mt19937 rng(3);
        std::vector<uint8_t> buf(10000);
        for (int i = 0; i < 300; i++) {
            uint64_t off = rng() % src.size();
            uint64_t len = 1 + rng() % buf.size();
            int64_t r = zqz_pread(im.h, static_cast<int64_t>(off), buf.data(), len);
            uint64_t want = std::min<uint64_t>(len, src.size() - off);
            ASSERT_EQ(r, static_cast<int64_t>(want)) << errp2str(&im.e);
            ASSERT_EQ(std::memcmp(buf.data(), &src[off], want), 0);
        }
    }

    // Damage the heads of frames 1..3: a read at 1 MiB succeeds through the index, and fails
    // (clearly) without it.
    auto damaged = b.bytes;
    for (int k = 1; k <= 3; k++) put(damaged, b.frame_offs[k], 0x7FFFFFF0u, 4, false);
    write_file(with, damaged);
    Image im(with, k_rd);
    ASSERT_NE(im.h, nullptr);
    std::vector<uint8_t> buf(4096);
    ASSERT_EQ(zqz_pread(im.h, 1 << 20, buf.data(), 4096), 4096);
    EXPECT_EQ(std::memcmp(buf.data(), &src[1 << 20], 4096), 0);
    im.close();
    put(damaged, 40, 0, 8, false);  // no trailer
    damaged.resize(damaged.size() - (b.index.size() * 8 + 8));
    write_file(with, damaged);
    Image im2(with, k_rd);
    ASSERT_NE(im2.h, nullptr) << errp2str(&im2.e);
    EXPECT_EQ(zqz_pread(im2.h, 1 << 20, buf.data(), 4096), -1);
    EXPECT_EQ(im2.e.code, -148);
}

}  // namespace
