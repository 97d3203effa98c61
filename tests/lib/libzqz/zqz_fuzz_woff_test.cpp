// Replays seeds and their mutations through the side-file fuzz target.
#include <gtest/gtest.h>

#define LLVMFuzzerTestOneInput zqz_woff_fuzz_one
#include "../../fuzz/zqz_woff_fuzz.cpp"
#undef LLVMFuzzerTestOneInput

#include "zqz_fuzz_replay.h"

namespace {

TEST(ZqzFuzzReplay, SideFile) {
    // Seed 1: the side file the writer itself left (even first byte: the guid is put in front,
    // so the seed is its entries after one filler byte).
    (void)zqz_woff_fuzz_base();
    std::vector<uint8_t> own = zqz_woff_fuzz_get(zqz_woff_fuzz_path() + "_off");
    std::vector<std::vector<uint8_t>> seeds;
    seeds.push_back({});
    seeds.push_back({0});
    seeds.push_back(own);
    if (own.size() >= 16) {
        std::vector<uint8_t> entries = {0};
        entries.insert(entries.end(), own.begin() + 16, own.end());
        seeds.push_back(entries);
    }
    zqztest::replay(seeds, 250, zqz_woff_fuzz_one);
}

}  // namespace
