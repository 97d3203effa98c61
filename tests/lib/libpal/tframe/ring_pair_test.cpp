// Block ring pair between one reader and one worker thread: every block arrives once, in order,
// with its bytes, size and index, whichever side is faster and when the speeds change (the
// sides then switch between looking for the hand-over and sleeping); a reader whose worker has
// stopped gives up at the stop or the deadline.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

#include "libpal/memory/mbuf.h"
#include "libpal/os/pal_thread.h"
#include "libpal/tframe/ring_pair.h"

namespace {

constexpr uint32_t k_block = 4096;

uint8_t fill_byte(int32_t i, uint32_t at) { return static_cast<uint8_t>(i * 31 + at * 7 + 1); }

// Delay of block i for one side: `slow` microseconds in the slow phases (every other run of
// `phase` blocks, or all blocks when phase is 0), none otherwise.
uint64_t delay_us(int32_t i, uint64_t slow, int32_t phase) {
    if (slow == 0) return 0;
    if (phase == 0) return slow;
    return (i / phase) % 2 == 0 ? slow : 0;
}

struct ring_case {
    const char* name;
    int32_t blocks;
    uint32_t pass;
    uint64_t reader_us;  // per block in its slow phases
    uint64_t worker_us;
    int32_t phase;       // blocks per phase; 0: always slow
};

class RingPairTest : public ::testing::TestWithParam<ring_case> {};

TEST_P(RingPairTest, EveryBlockArrivesOnceInOrder) {
    const ring_case& c = GetParam();
    ring_pair* rp = ring_pair_new(k_block, c.pass, mbuf_init);
    ASSERT_NE(rp, nullptr);
    std::atomic<uint8_t> stop{0};
    // The last block is short: its size must come through too.
    auto size_of = [&](int32_t i) -> uint64_t { return i == c.blocks - 1 ? k_block / 3 : k_block; };

    std::vector<int32_t> seen;
    bool bytes_ok = true;
    bool sizes_ok = true;
    std::thread worker([&] {
        const int64_t give_up = os_get_mono_ms() + 5000;
        while (static_cast<int32_t>(seen.size()) < c.blocks && os_get_mono_ms() < give_up) {
            uint64_t size = 0;
            int32_t slot = -1;
            uint8_t* b = ring_pair_wait_peek(rp, &size, &slot, 1);
            if (b == nullptr) continue;
            if (size != size_of(slot)) sizes_ok = false;
            for (uint32_t at = 0; at < size; ++at) {
                if (b[at] != fill_byte(slot, at)) {
                    bytes_ok = false;
                    break;
                }
            }
            seen.push_back(slot);
            os_usleep(delay_us(slot, c.worker_us, c.phase));
            ring_pair_release(rp);
        }
    });
    const int64_t deadline = os_get_mono_ms() + 5000;
    for (int32_t i = 0; i < c.blocks; ++i) {
        uint8_t* b = ring_pair_get_free(rp, stop, deadline);
        ASSERT_NE(b, nullptr) << "block " << i;
        const uint64_t n = size_of(i);
        for (uint32_t at = 0; at < n; ++at) b[at] = fill_byte(i, at);
        os_usleep(delay_us(i, c.reader_us, c.phase));
        ASSERT_EQ(ring_pair_commit(rp, n, i), 0);
    }
    bool empty = false;
    for (int k = 0; k < 5000 && !empty; ++k) empty = ring_pair_wait_empty(rp, 1);
    worker.join();
    EXPECT_TRUE(empty);
    ASSERT_EQ(static_cast<int32_t>(seen.size()), c.blocks);
    for (int32_t i = 0; i < c.blocks; ++i) ASSERT_EQ(seen[static_cast<size_t>(i)], i);
    EXPECT_TRUE(bytes_ok);
    EXPECT_TRUE(sizes_ok);
    ring_pair_free(rp);
}

INSTANTIATE_TEST_SUITE_P(
    Speeds, RingPairTest,
    ::testing::Values(ring_case{"BothAtFullSpeed", 400, 3, 0, 0, 0},
                      ring_case{"SlowWorker", 60, 2, 0, 2000, 0},
                      ring_case{"SlowReader", 60, 2, 2000, 0, 0},
                      // Waits that alternate between short and long turn the looks off and on.
                      ring_case{"WorkerSpeedChanges", 160, 2, 0, 1500, 10},
                      ring_case{"ReaderSpeedChanges", 160, 2, 1500, 0, 10},
                      ring_case{"OneBlockPerPass", 120, 1, 100, 100, 7}),
    [](const ::testing::TestParamInfo<ring_case>& p) { return std::string(p.param.name); });

// Reader side with a worker that takes nothing: once both rings are full the next block is
// refused at the stop request, or at the deadline without one.
TEST(RingPairStop, AFullRingGivesUpAtTheStopOrTheDeadline) {
    for (const bool by_stop : {true, false}) {
        ring_pair* rp = ring_pair_new(k_block, 2, mbuf_init);
        ASSERT_NE(rp, nullptr);
        std::atomic<uint8_t> stop{0};
        const int64_t far = os_get_mono_ms() + 60000;
        for (int32_t i = 0; i < 4; ++i) {  // two passes of two blocks: both rings
            ASSERT_NE(ring_pair_get_free(rp, stop, far), nullptr);
            ASSERT_EQ(ring_pair_commit(rp, k_block, i), 0);
        }
        std::thread stopper;
        if (by_stop) stopper = std::thread([&] {
            os_sleep_ms(50);
            stop.store(1);
        });
        const int64_t t0 = os_get_mono_ms();
        const int64_t deadline = by_stop ? far : t0 + 50;
        EXPECT_EQ(ring_pair_get_free(rp, stop, deadline), nullptr) << (by_stop ? "stop" : "deadline");
        EXPECT_LT(os_get_mono_ms() - t0, 10000);
        if (stopper.joinable()) stopper.join();
        ring_pair_free(rp);
    }
}

}  // namespace
