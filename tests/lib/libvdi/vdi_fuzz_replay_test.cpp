// Replays crafted and mutated VDI images through the fuzz entry, so every build exercises it
// (under ASan/UBSan in the sanitizer build) without a fuzzing toolchain.
#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "support/zqtest.h"
#include "vdi_test_util.h"

#include "fuzz/vdi_fuzz.cpp"

using vditest::VdiImage;

namespace {

std::vector<std::vector<uint8_t>> seeds() {
    std::vector<std::vector<uint8_t>> out;
    auto add = [&](uint32_t bs, uint32_t blocks, uint64_t disk, std::vector<uint32_t> map, uint32_t stored) {
        VdiImage img;
        img.block_size = bs;
        img.blocks = blocks;
        img.disk_size = disk;
        img.map = std::move(map);
        for (uint32_t i = 0; i < stored; ++i) img.data[i] = vditest::pattern(bs, i + 1);
        out.push_back(img.bytes());
    };
    add(512, 4, 2048, {0, VDI_BLOCK_FREE, 1, VDI_BLOCK_ZERO}, 2);
    add(512, 3, 1300, {2, 1, 0}, 3);
    add(1000, 5, 4321, {0, 0, VDI_BLOCK_FREE, 1, 2}, 3);
    add(4096, 2, 8192, {VDI_BLOCK_FREE, VDI_BLOCK_FREE}, 0);
    add(3, 1100, 3300, std::vector<uint32_t>(1100, 0), 1);   // two map pages
    add(65536, 2, 100000, {1, 0}, 2);
    return out;
}

// Header fields and the values that break them in known ways.
const uint32_t kFieldOffsets[] = {64, 68, 76, 340, 344, 368, 372, 376, 380, 384, 388, 512, 516};
const uint32_t kEdgeValues[] = {0, 1, 2, 3, 4, 5, 511, 512, 513, 4096, 0x7FFFFFFFu, 0x80000000u,
                                0xFFFFFFFDu, 0xFFFFFFFEu, 0xFFFFFFFFu, 0x00010001u};

std::vector<uint8_t> mutate(std::vector<uint8_t> in, std::mt19937_64& rng) {
    const int steps = 1 + static_cast<int>(rng() % 3);
    for (int s = 0; s < steps; ++s) {
        switch (rng() % 5) {
        case 0: {  // one header or map field to an edge value
            uint32_t off = kFieldOffsets[rng() % std::size(kFieldOffsets)];
            if (off + 4 <= in.size()) vditest::put32(in, off, kEdgeValues[rng() % std::size(kEdgeValues)]);
            break;
        }
        case 1: {  // disk size anywhere in 64 bits
            if (in.size() >= 376) vditest::put64(in, 368, rng() >> (rng() % 64));
            break;
        }
        case 2: {  // bit flips near the header values
            for (int k = 0; k < 4 && !in.empty(); ++k) {
                size_t at = 336 + rng() % 64;
                if (at < in.size()) in[at] ^= static_cast<uint8_t>(1u << (rng() % 8));
            }
            break;
        }
        case 3:  // cut short
            if (!in.empty()) in.resize(rng() % in.size());
            break;
        default: {  // a random map entry
            if (in.size() >= 520) vditest::put32(in, 512 + 4 * (rng() % ((in.size() - 516) / 4)), static_cast<uint32_t>(rng()));
            break;
        }
        }
    }
    return in;
}

}  // namespace

TEST(VdiFuzzReplay, CraftedAndMutatedInputs) {
    zqtest::LogCapture cap;  // refused headers log; keep the console quiet
    vditest::TempDir dir;
    std::vector<std::vector<uint8_t>> corpus = seeds();
    const size_t n_seeds = corpus.size();
    std::mt19937_64 rng(77);
    for (size_t i = 0; i < n_seeds; ++i)
        for (int k = 0; k < 250; ++k) corpus.push_back(mutate(corpus[i], rng));
    corpus.push_back({});
    corpus.push_back(std::vector<uint8_t>(512, 0));

    size_t opened = 0;
    for (const auto& input : corpus) {
        EXPECT_EQ(LLVMFuzzerTestOneInput(input.data(), input.size()), 0);
        // How many inputs reach the read path (the corpus must not stop at the header).
        errp e{};
        vdi_file* vdi = vdi_open(vdi_fuzz_path().c_str(), OS_FILE_RDONLY, &e);
        opened += vdi != nullptr;
        vdi_close(vdi);
    }
    EXPECT_GE(opened, n_seeds);
    EXPECT_GE(opened, corpus.size() / 5) << "mutations rarely pass the header checks";
    std::filesystem::remove(vdi_fuzz_path());
}
