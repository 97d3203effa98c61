// Digests of random buffers, fed in random pieces, against outside tools: md5sum, sha1sum,
// sha256sum, sha512sum, openssl dgst -sm3 and xxhsum -H2.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "lib/libpal/hash/digest_test_util.h"
#include "libpal/hash/pal_digest.h"

using namespace digest_test;

namespace {

const size_t kSizes[] = {0, 1, 55, 56, 63, 64, 65, 111, 112, 127, 128, 129, 240, 241, 255, 256, 257,
                         1023, 1024, 1025, 4096 + 63, 3 * 1024 * 1024 + 17, 8 * 1024 * 1024};

class digest_oracle : public testing::TestWithParam<int> {
protected:
    void SetUp() override { pl_digest_set_accel(GetParam()); }
    void TearDown() override { pl_digest_set_accel(PL_DIGEST_ACCEL_ALL); }
};

}  // namespace

TEST_P(digest_oracle, random_buffers_in_random_pieces_match_the_outside_tools)
{
    std::mt19937_64 rng(424242 + GetParam());
    for (size_t size : kSizes) {
        const std::vector<uint8_t> data = random_bytes(size, rng());
        temp_file file(data);
        for (const algo& a : algos()) {
            // The levels choose among this library's own compression functions; XXH3 is xxhash's.
            if (GetParam() != PL_DIGEST_ACCEL_ALL && std::string(a.name) == "xxh3")
                continue;
            SCOPED_TRACE(std::string(a.name) + " of " + std::to_string(size) + " bytes");
            const std::string want = run_oracle(a.oracle, file.path());
            ASSERT_EQ(want.size(), a.len * 2) << "tool " << a.oracle << " gave no digest";
            EXPECT_EQ(hex(a.oneshot(data.data(), data.size())), want);

            // Small pieces for short buffers, pieces up to 300 KiB for long ones.
            const size_t max_piece = size < 4096 ? 200 : 300 * 1024;
            auto s = a.make();
            size_t off = 0;
            while (off < size) {
                const size_t n = std::min<size_t>(1 + rng() % max_piece, size - off);
                s->update(data.data() + off, n);
                off += n;
            }
            EXPECT_EQ(hex(s->final()), want);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(digest, digest_oracle, testing::Values(PL_DIGEST_ACCEL_ALL, PL_DIGEST_ACCEL_BMI2, PL_DIGEST_ACCEL_NONE),
                         [](const testing::TestParamInfo<int>& i) {
                             return i.param == PL_DIGEST_ACCEL_ALL ? "all" : i.param == PL_DIGEST_ACCEL_BMI2 ? "bmi2" : "portable";
                         });
