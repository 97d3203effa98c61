// CRC-8, CRC-16, CRC-32 and MurmurHash2 against outside references.
#include "libpal/hash/pal_crc.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "support/testfs.h"
#include "support/zqtest.h"

namespace {

using zqtest::run_python;

// Buffers of many lengths (tails of 0..3 bytes for the 4-byte blocks of murmur2, bytes of
// 0x80 and more) made from a fixed recipe that the python side repeats.
std::vector<std::vector<uint8_t>> sample_buffers()
{
    std::vector<std::vector<uint8_t>> out;
    for (size_t len : {0u, 1u, 2u, 3u, 4u, 5u, 6u, 7u, 8u, 9u, 31u, 64u, 255u, 256u, 1000u, 4099u}) {
        std::vector<uint8_t> b(len);
        for (size_t i = 0; i < len; ++i) {
            b[i] = static_cast<uint8_t>((i * 131 + len * 17 + 0x80) & 0xFF);
        }
        out.push_back(b);
    }
    return out;
}

const char* k_py_samples =
    "lens = [0,1,2,3,4,5,6,7,8,9,31,64,255,256,1000,4099]\n"
    "bufs = [bytes(((i*131 + n*17 + 0x80) & 0xFF) for i in range(n)) for n in lens]\n";

std::vector<uint64_t> python_values(const std::string& per_buffer_expr, const std::string& prelude)
{
    const std::string out = run_python(std::string(k_py_samples) + prelude +
                                       "for b in bufs:\n    print(" + per_buffer_expr + ")\n");
    std::vector<uint64_t> vals;
    std::istringstream in(out);
    uint64_t v;
    while (in >> v) {
        vals.push_back(v);
    }
    return vals;
}

TEST(PalCrc, CheckValuesOf123456789)
{
    const char* s = "123456789";
    EXPECT_EQ(hash_crc8(s, 9, 0), 0xF4);       // CRC-8/SMBUS check value
    EXPECT_EQ(hash_crc16(s, 9, 0), 0xE8FE);    // CRC-16/UMTS check 0xFEE8, bytes swapped
    EXPECT_EQ(hash_crc32(s, 9, 0), 0xCBF43926u);  // CRC-32 check value
    EXPECT_EQ(hash_crc32("abc", 3, 0), 0x352441C2u);
    EXPECT_EQ(hash_crc32(s, 0, 0), 0u);
    EXPECT_EQ(hash_crc8(s, 0, 0x1A5), 0xA5);
}

TEST(PalCrc, RunningChecksumsContinue)
{
    const std::string text = "The quick brown fox jumps over the lazy dog";
    for (size_t cut = 0; cut <= text.size(); cut += 5) {
        const char* p = text.data();
        EXPECT_EQ(hash_crc32(p + cut, text.size() - cut, hash_crc32(p, cut, 0)), hash_crc32(p, text.size(), 0));
        EXPECT_EQ(hash_crc16(p + cut, text.size() - cut, hash_crc16(p, cut, 0)), hash_crc16(p, text.size(), 0));
        EXPECT_EQ(hash_crc8(p + cut, text.size() - cut, hash_crc8(p, cut, 0)), hash_crc8(p, text.size(), 0));
    }
    EXPECT_EQ(hash_crc32("c", 1, hash_crc32("ab", 2, 0)), 0x352441C2u);
}

TEST(PalCrc, MatchesZlibAndCrcmod)
{
    const auto bufs = sample_buffers();
    const auto crc32s = python_values("zlib.crc32(b)", "import zlib\n");
    const auto crc8s = python_values("f8(b)", "import crcmod\nf8 = crcmod.mkCrcFun(0x107, initCrc=0, rev=False, xorOut=0)\n");
    const auto crc16s =
        python_values("f16(b)", "import crcmod\nf16 = crcmod.mkCrcFun(0x18005, initCrc=0, rev=False, xorOut=0)\n");
    ASSERT_EQ(crc32s.size(), bufs.size()) << "python3 with zlib is needed";
    if (crc8s.size() != bufs.size() || crc16s.size() != bufs.size()) {
        GTEST_SKIP() << "python3 crcmod is not available";
    }
    for (size_t i = 0; i < bufs.size(); ++i) {
        const auto& b = bufs[i];
        EXPECT_EQ(hash_crc32(b.data(), b.size(), 0), crc32s[i]) << b.size();
        EXPECT_EQ(hash_crc8(b.data(), b.size(), 0), crc8s[i]) << b.size();
        const uint16_t want16 = static_cast<uint16_t>(crc16s[i]);
        EXPECT_EQ(hash_crc16(b.data(), b.size(), 0), static_cast<uint16_t>((want16 >> 8) | (want16 << 8)))
            << b.size();
    }
}

TEST(PalCrc, NullDataFailsTheSoftCheck)
{
    zqtest::LogCapture cap;
    EXPECT_EQ(hash_crc8(nullptr, 4, 0), 0);
    EXPECT_EQ(cap.count(LOG2_ERR, "expr[data]: chk_assert failed"), 1u) << cap.text();
    EXPECT_EQ(hash_crc16(nullptr, 4, 0), 0);
    EXPECT_EQ(hash_crc32(nullptr, 4, 0), 0u);
    EXPECT_EQ(cap.count("expr[data]: chk_assert failed"), 3u);
}

// MurmurHash2 as Austin Appleby published it, with this system's seed.
const char* k_py_murmur2 =
    "def murmur2(data, seed=0xbadcafe):\n"
    "    m = 0x5bd1e995\n"
    "    n = len(data)\n"
    "    h = (seed ^ n) & 0xFFFFFFFF\n"
    "    i = 0\n"
    "    while n - i >= 4:\n"
    "        k = int.from_bytes(data[i:i+4], 'little')\n"
    "        k = (k * m) & 0xFFFFFFFF\n"
    "        k ^= k >> 24\n"
    "        k = (k * m) & 0xFFFFFFFF\n"
    "        h = ((h * m) & 0xFFFFFFFF) ^ k\n"
    "        i += 4\n"
    "    rest = n - i\n"
    "    if rest >= 3: h ^= data[i+2] << 16\n"
    "    if rest >= 2: h ^= data[i+1] << 8\n"
    "    if rest >= 1:\n"
    "        h ^= data[i]\n"
    "        h = (h * m) & 0xFFFFFFFF\n"
    "    h ^= h >> 13\n"
    "    h = (h * m) & 0xFFFFFFFF\n"
    "    h ^= h >> 15\n"
    "    return h if n else 0\n";

TEST(PalMurmur2, MatchesReference)
{
    const auto bufs = sample_buffers();
    const auto want = python_values("murmur2(b)", k_py_murmur2);
    ASSERT_EQ(want.size(), bufs.size()) << "python3 is needed";
    for (size_t i = 0; i < bufs.size(); ++i) {
        EXPECT_EQ(hash_murmur2(bufs[i].data(), bufs[i].size()), want[i]) << bufs[i].size();
    }
    EXPECT_EQ(hash_murmur2("", 0), 0u);
    EXPECT_EQ(hash_murmur2(nullptr, 10), 0u);
    EXPECT_NE(hash_murmur2("a", 1), hash_murmur2("b", 1));
}

}  // namespace
