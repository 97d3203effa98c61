// Replays crafted and mutated devices through the partition fuzz entry, so every build exercises
// it (under ASan/UBSan in the sanitizer build) without a fuzzing toolchain. The entry aborts on
// any broken invariant; here each input must come back with 0.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "support/zqtest.h"

#include "fuzz/part_fuzz.cpp"

namespace {

// Where the tables keep their counts, offsets, links and sizes (in the input after its two
// control bytes), and values that break them in known ways.
const size_t kHotOffsets[] = {0,   2,   4,   8,   12,  16,  28,  140, 148, 164, 168, 312, 316,
                              324, 432, 446, 450, 454, 458, 462, 466, 470, 474, 478, 504, 510,
                              512, 516, 520, 524, 528, 540, 556, 584, 588, 592, 596, 1024, 1056,
                              1064, 1080, 1152, 1184, 1192, 1536, 1540, 1544, 1548, 1552, 1564,
                              1676, 1684, 1700, 1704, 2048, 2064, 2076, 2188, 2196, 2212, 2216};
const uint32_t kEdge[] = {0,          1,          2,          3,          7,          8,
                          64,         127,        128,        129,        136,        512,
                          4096,       0x7FFFFFF8, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFE, 0xFFFFFFFF};

std::vector<uint8_t> mutate(std::vector<uint8_t> in, std::mt19937_64& rng) {
    const int steps = 1 + static_cast<int>(rng() % 4);
    for (int s = 0; s < steps; ++s) {
        switch (rng() % 6) {
        case 0: {  // a 32-bit field to an edge value, either byte order
            const size_t at = 2 + kHotOffsets[rng() % std::size(kHotOffsets)];
            const uint32_t v = kEdge[rng() % std::size(kEdge)];
            if (at + 4 <= in.size()) {
                if (rng() & 1) part_fuzz::put_be32(in, at, v);
                else part_fuzz::put_le32(in, at, v);
            }
            break;
        }
        case 1: {  // a byte anywhere in the first sectors
            if (in.size() > 2) in[2 + rng() % std::min<size_t>(in.size() - 2, 4096)] = static_cast<uint8_t>(rng());
            break;
        }
        case 2:  // the control bytes: sector size, device reach, faults
            in[0] = static_cast<uint8_t>(rng());
            break;
        case 3:
            in[1] = static_cast<uint8_t>(rng());
            break;
        case 4:  // cut the device
            if (in.size() > 3) in.resize(2 + rng() % (in.size() - 2));
            break;
        default: {  // copy one sector over another: links into look-alike blocks
            const size_t n = (in.size() - 2) / 512;
            if (n >= 2) {
                const size_t a = rng() % n, b = rng() % n;
                std::copy_n(in.begin() + 2 + long(a) * 512, 512, in.begin() + 2 + long(b) * 512);
            }
            break;
        }
        }
    }
    return in;
}

int kind_of(const std::vector<uint8_t>& in) {
    part_fuzz::Dev d;
    d.ss = 512 << (in[0] & 3);
    d.data = in.data() + 2;
    d.len = in.size() - 2;
    d.size = static_cast<int64_t>(d.len) << ((in[0] >> 4) & 15);
    libpart_src src{};
    src.read = part_fuzz::dev_read;
    src.user = &d;
    src.size = d.size;
    src.sector_size = d.ss;
    libpart_info list{};
    char text[LIBPART_TEXT_SIZE];
    const int ret = libpart_read(&src, &list, text);
    const int kind = ret == 0 ? list.kind : -1;
    libpart_free(&list);
    return kind;
}

TEST(PartFuzzReplay, SeedsAreTheTablesTheyClaim) {
    zqtest::LogCapture cap;
    const auto seeds = part_fuzz::seeds();
    ASSERT_EQ(seeds.size(), 5u);
    const int want[] = {LIBPART_KIND_MBR, LIBPART_KIND_GPT, LIBPART_KIND_APPLE, LIBPART_KIND_AMIGA,
                        LIBPART_KIND_DVH};
    for (size_t i = 0; i < seeds.size(); ++i) EXPECT_EQ(kind_of(seeds[i]), want[i]) << i;
}

TEST(PartFuzzReplay, CraftedAndMutatedInputs) {
    zqtest::LogCapture cap;  // the readers log at every step
    std::mt19937_64 rng(0x9a27);
    const auto seeds = part_fuzz::seeds();
    std::vector<std::vector<uint8_t>> inputs = {{}, {0}, {0, 0}, {3, 0, 1, 2, 3}};
    for (const auto& s : seeds) {
        inputs.push_back(s);
        for (int k = 0; k < 600; ++k) inputs.push_back(mutate(s, rng));
    }
    for (const auto& in : inputs) ASSERT_EQ(LLVMFuzzerTestOneInput(in.data(), in.size()), 0);
}

}  // namespace
