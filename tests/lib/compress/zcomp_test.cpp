// The compression table and context: opening by name and id, the bound, the "none" copy and
// lz4 blocks checked against the lz4 command.
#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "compress/zcomp.h"
#include "support/testfs.h"

namespace {

std::vector<uint8_t> half_compressible(size_t n, uint32_t seed) {
    std::vector<uint8_t> v(n);
    uint32_t x = seed * 2654435761u + 7;
    for (size_t i = 0; i < n; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        // Alternating 4 KiB runs of noise and of a repeated text.
        v[i] = ((i >> 12) & 1) ? static_cast<uint8_t>("zqdd block "[i % 11]) : static_cast<uint8_t>(x);
    }
    return v;
}

struct Ctx {
    zcomp_ctx c{};
    ~Ctx() { zcomp_close_ex(&c); }
};

void set_name(zcomp_ctx* c, const char* name) {
    std::memset(c->name, 0, sizeof(c->name));
    std::snprintf(c->name, sizeof(c->name), "%s", name);
}

std::string tmp_path(const std::string& name) {
    return (std::filesystem::temp_directory_path() / ("zcomp_test_" + std::to_string(getpid()) + "_" + name)).string();
}

void put_le32(std::vector<uint8_t>& out, uint32_t v) {
    for (int i = 0; i < 4; i++) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

uint32_t get_le32(const uint8_t* p) {
    return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

std::vector<uint8_t> slurp(const std::string& path) { return zqtest::read_bytes(path); }

void spit(const std::string& path, const std::vector<uint8_t>& d) { zqtest::write_bytes(path, d); }

TEST(ZcompTest, BoundTable) {
    struct {
        uint32_t n, want;
    } cases[] = {{0, 16}, {1, 17}, {255, 272}, {0x7E000000u, 0x7E7E7E8Eu}, {0x7E000001u, 0}, {UINT32_MAX, 0}};
    for (auto& c : cases) EXPECT_EQ(zcomp_bound(c.n), c.want) << c.n;
}

TEST(ZcompTest, OpenByNameOrIdTable) {
    struct {
        const char* name;
        int32_t id;
        int32_t ret;
        int32_t id_after;
        const char* name_after;
    } cases[] = {
        {"lz4", 0, 0, 1, "lz4"},   // the name wins over the id
        {"", 1, 0, 1, ""},         // found by id: the name stays empty
        {"none", 1, 0, 0, "none"},
        {"", 0, 0, 0, ""},
        {"LZ4", 1, -1, 1, "LZ4"},  // names are case-sensitive
        {"", 2, -1, 2, ""},
        {"zlib", 0, -1, 0, "zlib"},
    };
    EXPECT_EQ(zcomp_init(), 0);
    for (auto& c : cases) {
        Ctx x;
        set_name(&x.c, c.name);
        x.c.id = c.id;
        EXPECT_EQ(zcomp_open_ex(&x.c), c.ret) << c.name << "/" << c.id;
        EXPECT_EQ(x.c.handle != nullptr, c.ret == 0);
        EXPECT_EQ(x.c.id, c.id_after);
        EXPECT_STREQ(x.c.name, c.name_after);
    }
}

TEST(ZcompTest, FailedReopenLeavesContextClosed) {
    Ctx x;
    x.c.id = 1;
    ASSERT_EQ(zcomp_open_ex(&x.c), 0);
    ASSERT_NE(x.c.handle, nullptr);
    x.c.id = 2;
    EXPECT_EQ(zcomp_open_ex(&x.c), -1);
    EXPECT_EQ(x.c.handle, nullptr);
    uint8_t src[8] = {}, dst[64];
    EXPECT_EQ(sdcomp_pack(&x.c, src, 8, dst, sizeof(dst)), -1);
    EXPECT_EQ(sdcomp_unpack(&x.c, src, 8, dst, sizeof(dst)), -1);
    EXPECT_EQ(zcomp_close_ex(&x.c), 0);
    EXPECT_EQ(zcomp_close_ex(&x.c), 0);  // a closed context stays closed
}

TEST(ZcompTest, ReopenReleasesPreviousState) {
    // Run under the sanitizer build: a leaked lz4 state fails the leak check.
    Ctx x;
    x.c.id = 1;
    for (int i = 0; i < 3; i++) ASSERT_EQ(zcomp_open_ex(&x.c), 0);
    auto src = half_compressible(65536, 3);
    std::vector<uint8_t> z(zcomp_bound(65536)), back(65536);
    int64_t zl = sdcomp_pack(&x.c, src.data(), src.size(), z.data(), z.size());
    ASSERT_GT(zl, 0);
    EXPECT_EQ(sdcomp_unpack(&x.c, z.data(), static_cast<uint64_t>(zl), back.data(), back.size()), 65536);
    EXPECT_EQ(back, src);
}

TEST(ZcompTest, NoneCopiesAndRefusesWhatDoesNotFit) {
    Ctx x;
    set_name(&x.c, "none");
    ASSERT_EQ(zcomp_open_ex(&x.c), 0);
    EXPECT_EQ(x.c.id, 0);
    auto src = half_compressible(1000, 1);
    std::vector<uint8_t> dst(1000, 0xEE);
    EXPECT_EQ(sdcomp_pack(&x.c, src.data(), 1000, dst.data(), 1000), 1000);
    EXPECT_EQ(dst, src);
    std::fill(dst.begin(), dst.end(), 0xEE);
    EXPECT_EQ(sdcomp_unpack(&x.c, src.data(), 1000, dst.data(), 1000), 1000);
    EXPECT_EQ(dst, src);
    // More than the destination holds: refused, the destination untouched.
    std::vector<uint8_t> small(999, 0xEE);
    EXPECT_LT(sdcomp_unpack(&x.c, src.data(), 1000, small.data(), small.size()), 0);
    EXPECT_LT(sdcomp_pack(&x.c, src.data(), 1000, small.data(), small.size()), 0);
    EXPECT_EQ(small, std::vector<uint8_t>(999, 0xEE));
    EXPECT_EQ(sdcomp_unpack(&x.c, src.data(), 0, dst.data(), 0), 0);
}

TEST(ZcompTest, Lz4RoundTripsAndReportsFailures) {
    Ctx x;
    set_name(&x.c, "lz4");
    ASSERT_EQ(zcomp_open_ex(&x.c), 0);
    for (size_t n : {size_t{1}, size_t{100}, size_t{4096}, size_t{1 << 20}}) {
        auto src = half_compressible(n, static_cast<uint32_t>(n));
        std::vector<uint8_t> z(zcomp_bound(static_cast<uint32_t>(n)));
        int64_t zl = sdcomp_pack(&x.c, src.data(), n, z.data(), z.size());
        ASSERT_GT(zl, 0) << n;
        std::vector<uint8_t> back(n);
        EXPECT_EQ(sdcomp_unpack(&x.c, z.data(), static_cast<uint64_t>(zl), back.data(), n), static_cast<int64_t>(n));
        EXPECT_EQ(back, src);
        // One byte too little room: a negative result, nothing written past the room.
        if (n > 1) {
            std::vector<uint8_t> shorter(n - 1);
            EXPECT_LT(sdcomp_unpack(&x.c, z.data(), static_cast<uint64_t>(zl), shorter.data(), n - 1), 0);
        }
    }
    // Output that does not fit: 0.
    auto noise = half_compressible(4096, 9);
    std::vector<uint8_t> tiny(16);
    EXPECT_EQ(sdcomp_pack(&x.c, noise.data(), 2048, tiny.data(), tiny.size()), 0);
    // Corrupt input: negative, never beyond the destination (checked by the sanitizer).
    std::vector<uint8_t> junk(64, 0xF0);
    std::vector<uint8_t> out(100);
    EXPECT_LT(sdcomp_unpack(&x.c, junk.data(), junk.size(), out.data(), out.size()), 0);
}

TEST(ZcompTest, LengthsAboveIntMaxNeverReachLz4) {
    Ctx x;
    x.c.id = 1;
    ASSERT_EQ(zcomp_open_ex(&x.c), 0);
    uint8_t src[16] = {}, dst[64];
    uint64_t huge = static_cast<uint64_t>(INT_MAX) + 1;
    EXPECT_EQ(sdcomp_pack(&x.c, src, huge, dst, sizeof(dst)), -1);
    EXPECT_EQ(sdcomp_unpack(&x.c, src, huge, dst, sizeof(dst)), -1);
    EXPECT_EQ(sdcomp_pack(&x.c, src, 1ull << 32, dst, sizeof(dst)), -1);
    // A destination above INT_MAX is used up to INT_MAX: a real block still packs into it.
    int64_t zl = sdcomp_pack(&x.c, src, sizeof(src), dst, huge);
    EXPECT_GT(zl, 0);
}

// Outside oracle: a packed block wrapped as an LZ4 legacy frame decodes with `lz4 -d`, and the
// blocks of `lz4 -l` output unpack to the original data.
TEST(ZcompTest, Lz4BlocksMatchTheLz4Command) {
    if (std::system("lz4 --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "lz4 command missing";
    Ctx x;
    x.c.id = 1;
    ASSERT_EQ(zcomp_open_ex(&x.c), 0);
    auto src = half_compressible(300000, 5);

    std::vector<uint8_t> z(zcomp_bound(300000));
    int64_t zl = sdcomp_pack(&x.c, src.data(), src.size(), z.data(), z.size());
    ASSERT_GT(zl, 0);
    std::vector<uint8_t> legacy;
    put_le32(legacy, 0x184C2102u);
    put_le32(legacy, static_cast<uint32_t>(zl));
    legacy.insert(legacy.end(), z.begin(), z.begin() + zl);
    std::string lf = tmp_path("block.lz4"), out = tmp_path("block.out");
    spit(lf, legacy);
    ASSERT_EQ(std::system(("lz4 -d -q -f " + lf + " " + out).c_str()), 0);
    EXPECT_EQ(slurp(out), src);

    std::string raw = tmp_path("raw"), l = tmp_path("raw.lz4");
    auto big = half_compressible(9u << 20, 6);  // two legacy blocks of 8 MiB and 1 MiB
    spit(raw, big);
    ASSERT_EQ(std::system(("lz4 -l -q -f " + raw + " " + l).c_str()), 0);
    auto lz = slurp(l);
    ASSERT_GE(lz.size(), 8u);
    ASSERT_EQ(get_le32(lz.data()), 0x184C2102u);
    std::vector<uint8_t> joined;
    size_t p = 4;
    while (p + 4 <= lz.size()) {
        uint32_t bl = get_le32(&lz[p]);
        p += 4;
        ASSERT_LE(p + bl, lz.size());
        std::vector<uint8_t> blk(8u << 20);
        int64_t n = sdcomp_unpack(&x.c, &lz[p], bl, blk.data(), blk.size());
        ASSERT_GT(n, 0);
        joined.insert(joined.end(), blk.begin(), blk.begin() + n);
        p += bl;
    }
    EXPECT_EQ(joined, big);
    for (auto& f : {lf, out, raw, l}) std::remove(f.c_str());
}

}  // namespace
