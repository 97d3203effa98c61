// The SHA-instruction compression functions against the portable ones on random data.
#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <string>

#include "lib/libpal/hash/digest_test_util.h"
#include "libpal/hash/pal_digest.h"

using namespace digest_test;

namespace {

// Decides from the first line that starts with "flags", assuming the other processors list the
// same. The flag is searched with a space on both sides and the line gets one appended, so "bmi1"
// matches a whole word even at the end of the line.
bool cpuinfo_has_flag(const std::string& flag)
{
    std::ifstream f("/proc/cpuinfo");
    std::string line;
    while (std::getline(f, line)) {
        if (line.rfind("flags", 0) == 0)
            return (line + " ").find(" " + flag + " ") != std::string::npos;
    }
    return false;
}

}  // namespace

TEST(digest_accel, detection_matches_the_kernel_flags)
{
    EXPECT_EQ(pl_digest_have_sha_ni(), cpuinfo_has_flag("sha_ni"));
    // The BMI2 level counts as present when the kernel lists both bmi1 and bmi2.
    EXPECT_EQ(pl_digest_have_bmi2(), cpuinfo_has_flag("bmi1") && cpuinfo_has_flag("bmi2"));
}

TEST(digest_accel, sha1_and_sha256_compressions_agree_on_random_states_and_blocks)
{
    if (!pl_digest_have_sha_ni())
        GTEST_SKIP() << "processor without SHA extensions";
    std::mt19937_64 rng(20240601);
    for (int round = 0; round < 300; ++round) {
        // Rounds 0 to 39 use the round number as block count, so zero blocks is covered and must
        // leave the state alone in both versions; later rounds draw 1 to 70.
        const size_t nblocks = round < 40 ? static_cast<size_t>(round) : 1 + rng() % 70;
        // An odd offset keeps the loads unaligned.
        const std::vector<uint8_t> buf = random_bytes(nblocks * 64 + 1, rng());
        const uint8_t* data = buf.data() + 1;

        uint32_t s1a[5], s1b[5];
        uint32_t s2a[8], s2b[8];
        for (auto& w : s1a)
            w = static_cast<uint32_t>(rng());
        for (auto& w : s2a)
            w = static_cast<uint32_t>(rng());
        memcpy(s1b, s1a, sizeof(s1a));
        memcpy(s2b, s2a, sizeof(s2a));

        pl_sha1_compress_portable(s1a, data, nblocks);
        pl_sha1_compress_shani(s1b, data, nblocks);
        EXPECT_EQ(0, memcmp(s1a, s1b, sizeof(s1a))) << "sha1, " << nblocks << " blocks";

        pl_sha256_compress_portable(s2a, data, nblocks);
        pl_sha256_compress_shani(s2b, data, nblocks);
        EXPECT_EQ(0, memcmp(s2a, s2b, sizeof(s2a))) << "sha256, " << nblocks << " blocks";
    }
}

TEST(digest_accel, switching_levels_mid_stream_keeps_the_digest)
{
    // Every build of a compression works on the same state words, so a context may change
    // hands between them at any block.
    const std::vector<uint8_t> data = random_bytes(64 * 1024 + 37, 99);
    for (const algo& a : algos()) {
        SCOPED_TRACE(a.name);
        const std::vector<uint8_t> want = a.oneshot(data.data(), data.size());
        auto s = a.make();
        int level = 0;
        // 4099 is 64 * 64 + 3, so the fill of a 64-byte buffer shifts by three with each full
        // piece and the switches fall at varying positions inside a block.
        for (size_t off = 0; off < data.size(); off += 4099) {
            pl_digest_set_accel(level);
            level = (level + 1) % 3;
            s->update(data.data() + off, std::min<size_t>(4099, data.size() - off));
        }
        // The level is global to the process. Setting it back here also lets the next algorithm
        // compute its expected digest at the full level.
        pl_digest_set_accel(PL_DIGEST_ACCEL_ALL);
        EXPECT_EQ(hex(s->final()), hex(want));
    }
}
