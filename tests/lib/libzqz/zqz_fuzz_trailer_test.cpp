// Replays seeds and their mutations through the trailer fuzz target.
#include <gtest/gtest.h>

#define LLVMFuzzerTestOneInput zqz_trailer_fuzz_one
#include "../../fuzz/zqz_trailer_fuzz.cpp"
#undef LLVMFuzzerTestOneInput

#include "zqz_fuzz_replay.h"

namespace {

TEST(ZqzFuzzReplay, Trailer) {
    // Seed: the list a complete copy of the base image carries (odd first byte: heads added).
    const std::vector<uint8_t>& base = zqz_trailer_fuzz_base();
    std::vector<uint8_t> list = {1};
    uint64_t f = 64;
    for (size_t k = 0; f + 4 <= base.size(); k++) {
        uint32_t zl = base[f] | (base[f + 1] << 8) | (base[f + 2] << 16) | (static_cast<uint32_t>(base[f + 3]) << 24);
        if (k > 0 && k % 2 == 0)
            for (int i = 0; i < 8; i++) list.push_back(static_cast<uint8_t>(f >> (8 * i)));
        f += (zl + 11ull) & ~3ull;
    }
    std::vector<std::vector<uint8_t>> seeds = {{}, {1}, {0, 0, 0, 0x80}, list};
    zqztest::replay(seeds, 300, zqz_trailer_fuzz_one);
}

}  // namespace
