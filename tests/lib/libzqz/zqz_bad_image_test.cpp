// Crafted bad images: every check of the reader gives a clear status, never a crash or wrong
// data (run under the sanitizer build as well).
#include <gtest/gtest.h>

#include <functional>

#include "support/zqtest.h"
#include "zqz_test_util.h"

using namespace zqztest;

namespace {

constexpr uint32_t k_bl = 4096;

// A good image of 10 blocks and 100 bytes with an index entry every 2 blocks and a trailer.
struct Good {
    Header h;
    std::vector<uint8_t> src;
    Built b;
    Good(uint32_t method = 1, bool trailer = true) {
        h.pack_type = method;
        h.block_len = k_bl;
        h.off_blksize = 2 * k_bl;
        src = data(10 * k_bl + 100, 99);
        b = build_image(h, src, trailer);
    }
    // Rewrites the header with changed fields.
    void header(const std::function<void(Header&)>& f) {
        Header x = h;
        x.file_len = static_cast<int64_t>(src.size());
        x.off_cache = static_cast<int64_t>(get(b.bytes, 40, 8, false));
        f(x);
        auto hb = encode_header(x);
        std::copy(hb.begin(), hb.end(), b.bytes.begin());
    }
    uint64_t trailer_at() const { return get(b.bytes, 40, 8, false); }
};

struct OpenCase {
    const char* name;
    std::function<std::vector<uint8_t>()> make;
    int32_t code;  // 0: the read-only open succeeds
    const char* log;
};

TEST(ZqzBadImage, OpenChecks) {
    const OpenCase cases[] = {
        {"one_byte", [] { return std::vector<uint8_t>(1, 'Z'); }, -147, nullptr},
        {"63_bytes", [] { auto v = encode_header(Header{}); v.resize(63); return v; }, -147, nullptr},
        {"bad_magic", [] { auto v = encode_header(Header{}); v[3] = '2'; return v; }, -3, nullptr},
        {"block_len_0", [] { Good g; g.header([](Header& x) { x.block_len = 0; }); return g.b.bytes; }, -147,
         "block_len=0 error"},
        {"block_len_too_big",
         [] { Good g; g.header([](Header& x) { x.block_len = 0x40000001; x.off_blksize = 0; }); return g.b.bytes; },
         -147, "block_len=1073741825 error"},
        {"negative_file_len", [] { Good g; g.header([](Header& x) { x.file_len = -5; }); return g.b.bytes; }, -147,
         "file_len=-5 < 0 error"},
        {"negative_off_cache", [] { Good g; g.header([](Header& x) { x.off_cache = -64; }); return g.b.bytes; },
         -147, "off_cache=-64 < 0 error"},
        {"stride_0", [] { Good g; g.header([](Header& x) { x.off_blksize = 1000; }); return g.b.bytes; }, -147,
         "off_blksize=1000 < block_len=4096 error"},
        {"off_cache_past_end",
         [] { Good g; g.header([&](Header& x) { x.off_cache = static_cast<int64_t>(g.b.bytes.size()); }); return g.b.bytes; },
         0, "error\n"},
        {"off_cache_unaligned_rest",
         [] { Good g; g.header([&](Header& x) { x.off_cache += 4; }); return g.b.bytes; }, 0, "error2"},
        {"trailer_heads_differ",
         [] { Good g; g.b.bytes.back() ^= 1; return g.b.bytes; }, -8, "!= tlen1"},
        {"trailer_head_without_top_bit",
         [] {
             Good g;
             uint64_t t = g.trailer_at();
             uint32_t l = static_cast<uint32_t>(get(g.b.bytes, t, 4, false)) & 0x7FFFFFFF;
             put(g.b.bytes, t, l, 4, false);
             put(g.b.bytes, g.b.bytes.size() - 4, l, 4, false);
             return g.b.bytes;
         },
         -8, "off cache len data error"},
        {"trailer_length_disagrees",
         [] {
             Good g;
             uint64_t t = g.trailer_at();
             uint32_t head = static_cast<uint32_t>(get(g.b.bytes, t, 4, false)) - 8;
             put(g.b.bytes, t, head, 4, false);
             put(g.b.bytes, g.b.bytes.size() - 4, head, 4, false);
             return g.b.bytes;
         },
         -8, "error3"},
        {"trailer_length_huge",
         [] {
             Good g;
             uint64_t t = g.trailer_at();
             put(g.b.bytes, t, 0x86400008u, 4, false);
             put(g.b.bytes, g.b.bytes.size() - 4, 0x86400008u, 4, false);
             return g.b.bytes;
         },
         -8, "error2"},
        {"trailer_more_entries_than_file_len_allows",
         [] {
             Good g;
             g.header([](Header& x) { x.file_len = 2 * k_bl; });  // room for one entry
             return g.b.bytes;
         },
         -8, "max_idx"},
        {"trailer_entries_backwards",
         [] {
             Good g;
             uint64_t t = g.trailer_at();
             put(g.b.bytes, t + 4 + 8, 100, 8, false);
             return g.b.bytes;
         },
         -8, "entry 1"},
        {"block_len_at_limit_opens",
         [] {
             Header x;
             x.block_len = 0x40000000;
             x.off_blksize = 0x40000000;
             Built b = build_image(x, data(100, 1), false);
             return b.bytes;
         },
         0, nullptr},
    };
    TempDir d;
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        zqtest::LogCapture cap;
        std::string p = d / (std::string(c.name) + ".zqz");
        write_file(p, c.make());
        Image im(p, k_rd);
        if (c.code == 0) {
            ASSERT_NE(im.h, nullptr) << errp2str(&im.e);
        } else {
            ASSERT_EQ(im.h, nullptr);
            EXPECT_EQ(im.e.code, c.code);
            EXPECT_STRNE(errp2str(&im.e), "");
        }
        if (c.log != nullptr) {
            EXPECT_TRUE(cap.contains(c.log)) << cap.text();
        }
    }
}

// The image at the largest block length reads with buffers sized by the file, not by 3 GiB.
TEST(ZqzBadImage, HugeClaimsDoNotSizeAllocations) {
    zqtest::LogCapture quiet;
    TempDir d;
    Header x;
    x.block_len = 0x40000000;
    x.off_blksize = 0x40000000;
    auto src = data(100, 1);
    write_file(d / "a.zqz", build_image(x, src, false).bytes);
    Image im(d / "a.zqz", k_rd);
    ASSERT_NE(im.h, nullptr);
    std::vector<uint8_t> buf(200);
    EXPECT_EQ(zqz_pread(im.h, 0, buf.data(), 50), 50);
    EXPECT_EQ(std::memcmp(buf.data(), src.data(), 50), 0);
    EXPECT_LE(im.h->blk_cap + im.h->pk_cap, 1u << 20);
    im.close();
    // A length of 2^62 in a small file: the index is capped, far reads end clearly.
    Good g;
    g.header([](Header& h) { h.file_len = int64_t{1} << 62; h.off_cache = 0; });
    write_file(d / "b.zqz", g.b.bytes);
    Image im2(d / "b.zqz", k_rd);
    ASSERT_NE(im2.h, nullptr) << errp2str(&im2.e);
    EXPECT_LT(im2.h->index.max, 10000);
    EXPECT_EQ(zqz_pread(im2.h, int64_t{1} << 61, buf.data(), 100), -1);
    EXPECT_EQ(im2.e.code, -148);
    EXPECT_EQ(zqz_pread(im2.h, 0, buf.data(), 100), 100);  // the real frames still read
}

struct ReadCase {
    const char* name;
    std::function<void(Good&)> damage;
    int64_t read_off;   // read of one block at this offset (or the short rest)
    int32_t code;
};

// Damaged frames: the block read fails with its status; the other blocks still read right.
TEST(ZqzBadImage, FrameChecks) {
    auto frame = [](Good& g, int k) { return g.b.frame_offs[k]; };
    const ReadCase cases[] = {
        {"zlen_above_2x_block_len", [&](Good& g) { put(g.b.bytes, frame(g, 3), 2 * k_bl + 1, 4, false); }, 3 * k_bl,
         -148},
        {"end_mark_where_a_frame_belongs", [&](Good& g) { put(g.b.bytes, frame(g, 3), 0x80000010u, 4, false); },
         3 * k_bl, -148},
        {"end_mark_walked_over",
         [&](Good& g) {
             put(g.b.bytes, frame(g, 1), 0x80000010u, 4, false);
             g.header([](Header& h) { h.off_cache = 0; });  // no index: reads walk from frame 0
         },
         3 * k_bl, -148},
        {"corrupt_lz4_payload",
         [&](Good& g) { for (int i = 4; i < 40; i++) g.b.bytes[frame(g, 4) + i] = 0xFF; }, 4 * k_bl, -148},
        {"block_unpacks_short",
         [&](Good& g) {
             // Frame 5 replaced by the lz4 of 4000 bytes; the following frames move along.
             std::vector<uint8_t> img(g.b.bytes.begin(), g.b.bytes.begin() + static_cast<long>(frame(g, 5)));
             for (int k = 5; k <= 10; k++) {
                 size_t n = k == 10 ? 100 : k_bl;
                 if (k == 5) n = 4000;
                 append_frame(img, pack(1, &g.src[k * k_bl], n), false);
             }
             g.b.bytes = img;
             g.header([](Header& h) { h.off_cache = 0; });
         },
         5 * k_bl, -148},
        {"short_last_block_unpacks_long",
         [&](Good& g) {
             std::vector<uint8_t> img(g.b.bytes.begin(), g.b.bytes.begin() + static_cast<long>(frame(g, 10)));
             append_frame(img, pack(1, &g.src[0], k_bl), false);
             g.b.bytes = img;
             g.header([](Header& h) { h.off_cache = 0; });
         },
         10 * k_bl, -148},
        {"file_cut_before_frame",
         [&](Good& g) { g.b.bytes.resize(frame(g, 7)); g.header([](Header& h) { h.off_cache = 0; }); }, 8 * k_bl,
         -148},
        {"file_cut_inside_frame_data",
         [&](Good& g) { g.b.bytes.resize(frame(g, 7) + 20); g.header([](Header& h) { h.off_cache = 0; }); }, 7 * k_bl,
         -148},
    };
    TempDir d;
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        zqtest::LogCapture quiet;
        Good g;
        c.damage(g);
        std::string p = d / (std::string(c.name) + ".zqz");
        write_file(p, g.b.bytes);
        Image im(p, k_rd);
        ASSERT_NE(im.h, nullptr) << errp2str(&im.e);
        std::vector<uint8_t> buf(k_bl);
        EXPECT_EQ(zqz_pread(im.h, c.read_off, buf.data(), k_bl), -1);
        EXPECT_EQ(im.e.code, c.code) << errp2str(&im.e);
        // Block 0 is never damaged here.
        ASSERT_EQ(zqz_pread(im.h, 0, buf.data(), k_bl), static_cast<int64_t>(k_bl));
        EXPECT_EQ(std::memcmp(buf.data(), g.src.data(), k_bl), 0);
    }
}

// A zero-length frame fails its block, and the reader steps over its 8 bytes: the next block,
// read next in sequence, is right.
TEST(ZqzBadImage, ZeroLengthFrameAdvancesEightBytes) {
    zqtest::LogCapture quiet;
    TempDir d;
    for (bool packed : {false, true}) {
        Good g(1, false);
        std::vector<uint8_t> img(g.b.bytes.begin(), g.b.bytes.begin() + static_cast<long>(g.b.frame_offs[2]));
        append_frame(img, {}, false);  // block 2: an empty frame (8 bytes)
        for (int k = 3; k <= 10; k++) append_frame(img, pack(1, &g.src[k * k_bl], k == 10 ? 100 : k_bl), false);
        std::string p = d / "zero.zqz";
        write_file(p, img);
        Image im(p, k_rd);
        ASSERT_NE(im.h, nullptr);
        std::vector<uint8_t> buf(2 * k_bl);
        int64_t zl = 0;
        if (packed) {
            ASSERT_GT(zqz_preadz(im.h, 0, buf.data(), buf.size(), &zl), 0);
            ASSERT_GT(zqz_preadz(im.h, -1, buf.data(), buf.size(), &zl), 0);
            EXPECT_EQ(zqz_preadz(im.h, -1, buf.data(), buf.size(), &zl), -1);
            EXPECT_EQ(im.e.code, -250);
            ASSERT_EQ(zqz_preadz(im.h, -1, buf.data(), buf.size(), &zl), static_cast<int64_t>(k_bl));
            auto want = pack(1, &g.src[3 * k_bl], k_bl);
            ASSERT_EQ(zl, static_cast<int64_t>(want.size()));
            EXPECT_EQ(std::memcmp(buf.data(), want.data(), want.size()), 0);
        } else {
            ASSERT_EQ(zqz_pread(im.h, 0, buf.data(), 2 * k_bl), static_cast<int64_t>(2 * k_bl));
            EXPECT_EQ(zqz_pread(im.h, 2 * k_bl, buf.data(), k_bl), -1);
            EXPECT_EQ(im.e.code, -250);
            ASSERT_EQ(zqz_pread(im.h, 3 * k_bl, buf.data(), k_bl), static_cast<int64_t>(k_bl));
            EXPECT_EQ(std::memcmp(buf.data(), &g.src[3 * k_bl], k_bl), 0);
            // A random read further on walks over the empty frame the same way.
            ASSERT_EQ(zqz_pread(im.h, 9 * k_bl + 10, buf.data(), 10), 10);
            EXPECT_EQ(std::memcmp(buf.data(), &g.src[9 * k_bl + 10], 10), 0);
        }
    }
}

// "none" frames larger than their block never spill past the destination.
TEST(ZqzBadImage, NoneFrameLargerThanItsBlock) {
    zqtest::LogCapture quiet;
    TempDir d;
    Good g(0, false);
    std::vector<uint8_t> img(g.b.bytes.begin(), g.b.bytes.begin() + static_cast<long>(g.b.frame_offs[10]));
    std::vector<uint8_t> big(2 * k_bl, 0x41);
    append_frame(img, big, false);  // the last block should hold 100 bytes
    write_file(d / "n.zqz", img);
    Image im(d / "n.zqz", k_rd);
    ASSERT_NE(im.h, nullptr);
    std::vector<uint8_t> buf(100);
    EXPECT_EQ(zqz_pread(im.h, 10 * k_bl, buf.data(), 100), -1);
    EXPECT_EQ(im.e.code, -148);
    EXPECT_EQ(zqz_pread(im.h, 10 * k_bl + 5, buf.data(), 10), -1);
}

// A failed unpack into the block buffer must not leave the cache naming the block it held.
TEST(ZqzBadImage, CacheInvalidatedBeforeUnpacking) {
    zqtest::LogCapture quiet;
    TempDir d;
    Good g(1, false);
    // Frame 1 loses its last bytes: lz4 writes most of the block before it fails.
    std::vector<uint8_t> img(g.b.bytes.begin(), g.b.bytes.begin() + static_cast<long>(g.b.frame_offs[1]));
    auto z1 = pack(1, &g.src[k_bl], k_bl);
    z1.resize(z1.size() - 6);
    append_frame(img, z1, false);
    for (int k = 2; k <= 10; k++) append_frame(img, pack(1, &g.src[k * k_bl], k == 10 ? 100 : k_bl), false);
    write_file(d / "c.zqz", img);
    Image im(d / "c.zqz", k_rd);
    ASSERT_NE(im.h, nullptr);
    uint8_t buf[100];
    ASSERT_EQ(zqz_pread(im.h, 10, buf, 100), 100);
    EXPECT_EQ(zqz_pread(im.h, k_bl + 10, buf, 100), -1);
    EXPECT_EQ(im.e.code, -148);
    ASSERT_EQ(zqz_pread(im.h, 20, buf, 100), 100);
    EXPECT_EQ(std::memcmp(buf, &g.src[20], 100), 0);
}

TEST(ZqzBadImage, CallerArguments) {
    zqtest::LogCapture quiet;
    TempDir d;
    Good g(1, true);
    write_file(d / "g.zqz", g.b.bytes);
    Image im(d / "g.zqz", k_rd);
    ASSERT_NE(im.h, nullptr);
    std::vector<uint8_t> buf(2 * k_bl);
    int64_t zl = 0;
    EXPECT_EQ(zqz_pread(im.h, -2, buf.data(), 10), -1);
    EXPECT_EQ(im.e.code, -2);
    EXPECT_EQ(zqz_preadz(im.h, -7, buf.data(), buf.size(), &zl), -1);
    EXPECT_EQ(im.e.code, -2);
    EXPECT_EQ(zqz_preadz(im.h, 100, buf.data(), buf.size(), &zl), -1);  // not block-aligned
    EXPECT_EQ(im.e.code, -2);
    EXPECT_EQ(zqz_set_offset(im.h, -3), -1);
    EXPECT_EQ(zqz_preadz(im.h, 0, buf.data(), 0, &zl), 0);  // no room: nothing read
    // A frame larger than the room given is refused, and reads with room afterwards.
    size_t z0 = pack(1, g.src.data(), k_bl).size();
    EXPECT_EQ(zqz_preadz(im.h, 0, buf.data(), z0 - 1, &zl), -1);
    EXPECT_EQ(im.e.code, -2);
    EXPECT_EQ(zqz_preadz(im.h, 0, buf.data(), z0, &zl), static_cast<int64_t>(k_bl));
    EXPECT_EQ(zl, static_cast<int64_t>(z0));
    EXPECT_EQ(zqz_preadz(im.h, static_cast<int64_t>(g.src.size()), buf.data(), buf.size(), &zl), 0);
    // Writes on a read-only open are refused.
    EXPECT_EQ(zqz_pwrite(im.h, -1, buf.data(), 10), -1);
    EXPECT_EQ(im.e.code, -113);
    EXPECT_EQ(zqz_woff_cache_write_to_file(im.h), -1);
    // A missing image is an OS error.
    Image none(d / "missing.zqz", k_rd);
    EXPECT_EQ(none.h, nullptr);
    EXPECT_EQ(none.e.code, os_verr_get(ENOENT));
}

}  // namespace
