// Replays seeds and their mutations through the zqz open fuzz target.
#include <gtest/gtest.h>

// Builds small images in memory, puts a mode byte before each, and replays them with mutations
// through the fuzz entry point, renamed here so the test can call it.
#define LLVMFuzzerTestOneInput zqz_open_fuzz_one
#include "../../fuzz/zqz_open_fuzz.cpp"
#undef LLVMFuzzerTestOneInput

#include "zqz_fuzz_replay.h"
#include "zqz_test_util.h"

namespace {

using namespace zqztest;

std::vector<uint8_t> with_mode(uint8_t mode, std::vector<uint8_t> img) {
    img.insert(img.begin(), mode);
    return img;
}

TEST(ZqzFuzzReplay, OpenAndReads) {
    std::vector<std::vector<uint8_t>> seeds;
    seeds.push_back({});
    seeds.push_back({1});
    for (bool be : {false, true}) {
        for (uint32_t method : {0u, 1u}) {
            Header h;
            h.be = be;
            h.pack_type = method;
            h.block_len = 256;
            // An index entry every 512 / 256 = 2 blocks, so even these tiny images have several.
            h.off_blksize = 512;
            seeds.push_back(with_mode(1, build_image(h, data(256 * 12, method), true).bytes));
            // The extra 17 bytes make a short last block, here without a trailer.
            seeds.push_back(with_mode(3, build_image(h, data(256 * 9 + 17, 2), false).bytes));
        }
    }
    Header hh;
    // A header with no frames after it.
    seeds.push_back(with_mode(1, encode_header(hh)));
    replay(seeds, 150, zqz_open_fuzz_one);
}

}  // namespace
