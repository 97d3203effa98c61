// Block rings: the one-pass block queue between a reader and a worker thread, its capacity
// refusal and cooperative stop, the block pool of pool tasks and the slot ring.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "libpal/basic/pal_err.h"
#include "libpal/memory/mbuf.h"
#include "support/zqtest.h"

namespace {

// ---- mbuf ----

TEST(MbufTest, InitRefusesTooSmallAreasAndSizesThePass)
{
    struct {
        uint64_t all;
        uint32_t bs;
        bool ok;
        const char* log;
        uint64_t blocks;
    } cases[] = {
        {2, 1, false, "all_size>2", 0},
        {3, 0, false, "block_size>0", 0},
        {1000, 4096, false, "max_queue_size=0 <=0 error", 0},
        {10000, 4096, true, nullptr, 2},  // the last 1808 bytes are never used
        {3, 1, true, nullptr, 3},
        {4096, 4096, true, nullptr, 1},
    };
    for (const auto& c : cases) {
        zqtest::LogCapture cap;
        mbuf* m = mbuf_init(c.all, c.bs);
        EXPECT_EQ(m != nullptr, c.ok) << c.all << "/" << c.bs;
        if (c.log != nullptr) {
            EXPECT_TRUE(cap.contains(c.log)) << cap.text();
        }
        if (m != nullptr) {
            EXPECT_EQ(m->max_queue_size, c.blocks);
            EXPECT_EQ(mbuf_capacity(m), c.blocks * c.bs);
            EXPECT_EQ(m->in_use, 0u);
            EXPECT_EQ(m->read_idx, 0);
            EXPECT_EQ(m->write_idx, 0);
            EXPECT_EQ(mbuf_exit(m), 0);
        }
    }
    zqtest::LogCapture cap;
    EXPECT_EQ(mbuf_exit(nullptr), -1);
    EXPECT_TRUE(cap.contains("h!=NULL"));
}

TEST(MbufTest, PassStaysFullAfterAReleaseUntilReset)
{
    mbuf* m = mbuf_init(10000, 4096);
    ASSERT_NE(m, nullptr);
    uint8_t* b0 = mbuf_get_free(m);
    ASSERT_EQ(b0, m->base);
    EXPECT_EQ(mbuf_alloc_unref(m, 4096), 0);
    uint8_t* b1 = mbuf_get_free(m);
    ASSERT_EQ(b1, m->base + 4096);
    EXPECT_EQ(mbuf_alloc_unref(m, 4096), 0);
    EXPECT_EQ(mbuf_get_free(m), nullptr);
    EXPECT_TRUE(mbuf_pass_full(m));
    uint64_t n = 0;
    EXPECT_EQ(mbuf_peek(m, &n), b0);
    EXPECT_EQ(mbuf_release(m), 0);
    EXPECT_EQ(mbuf_get_free(m), nullptr);  // one-pass: a release makes no room
    EXPECT_TRUE(mbuf_pass_full(m));
    EXPECT_FALSE(mbuf_is_empty(m));
    {
        // Committing with no free block would step past the area: refused.
        zqtest::LogCapture cap;
        EXPECT_EQ(mbuf_alloc_unref(m, 1), -1);
        EXPECT_EQ(m->write_idx, 2);
    }
    mbuf_reset(m);
    EXPECT_TRUE(mbuf_is_empty(m));
    EXPECT_FALSE(mbuf_pass_full(m));
    EXPECT_EQ(mbuf_get_free(m), b0);
    EXPECT_EQ(mbuf_peek(m, &n), nullptr);
    EXPECT_EQ(n, 0u);
    {
        zqtest::LogCapture cap;
        EXPECT_EQ(mbuf_release(m), -1);  // nothing committed
        EXPECT_EQ(m->read_idx, 0);
    }
    mbuf_exit(m);
}

TEST(MbufTest, ShortBlockReportsItsOwnSizeAndBadSizesCommitNothing)
{
    mbuf* m = mbuf_init(3 * 4096, 4096);
    ASSERT_NE(m, nullptr);
    {
        zqtest::LogCapture cap;
        EXPECT_EQ(mbuf_alloc_unref(m, 0), -1);
        EXPECT_EQ(mbuf_alloc_unref(m, 4097), -1);
        EXPECT_TRUE(cap.contains("size>0 && size<=ctx->block_size"));
        EXPECT_EQ(m->write_idx, 0);
        EXPECT_EQ(m->in_use, 0u);
        EXPECT_EQ(m->short_block, nullptr);
    }
    ASSERT_NE(mbuf_get_free(m), nullptr);
    EXPECT_EQ(mbuf_alloc_unref(m, 4096), 0);
    ASSERT_NE(mbuf_get_free(m), nullptr);
    EXPECT_EQ(mbuf_alloc_unref(m, 100), 0);
    EXPECT_EQ(m->in_use, 2u);
    uint64_t n = 0;
    EXPECT_EQ(mbuf_peek(m, &n), m->base);
    EXPECT_EQ(n, 4096u);
    mbuf_release(m);
    EXPECT_EQ(mbuf_peek(m, &n), m->base + 4096);
    EXPECT_EQ(n, 100u);
    mbuf_release(m);
    EXPECT_TRUE(mbuf_is_empty(m));
    EXPECT_EQ(m->in_use, 0u);
    mbuf_exit(m);
}

TEST(MbufTest, RangeLongerThanThePassIsRefusedClearly)
{
    mbuf* m = mbuf_init(10000, 4096);
    ASSERT_NE(m, nullptr);
    errp e{};
    EXPECT_EQ(mbuf_check_len(m, 8192, &e), 0);
    EXPECT_EQ(mbuf_check_len(m, 0, &e), 0);
    EXPECT_EQ(e.code, 0);
    zqtest::LogCapture cap;
    EXPECT_EQ(mbuf_check_len(m, 8193, &e), -1);
    EXPECT_EQ(e.code, -2);
    EXPECT_NE(std::string(e.msg).find("8193"), std::string::npos) << e.msg;
    EXPECT_NE(std::string(e.msg).find("8192"), std::string::npos) << e.msg;
    EXPECT_TRUE(cap.contains("exceeds the block ring"));
    EXPECT_EQ(mbuf_check_len(m, 10000, nullptr), -1);
    mbuf_exit(m);
}

// One reader (producer) and one worker (consumer) as the hashing and counting jobs use them:
// several ranges with a reset before each, every block reaching the worker exactly once, in
// order, with its index since the reset and its bytes intact.
struct seen_block {
    int range;
    int64_t idx;
    std::string bytes;
};

TEST(MbufTest, ReaderAndWorkerPassEveryBlockOnceInOrderAcrossRanges)
{
    constexpr uint32_t kBs = 512;
    constexpr uint64_t kBlocks = 9;
    mbuf* m = mbuf_init(kBlocks * kBs + 100, kBs);
    ASSERT_NE(m, nullptr);

    std::mt19937 rng(12345);
    // Range lengths in bytes; the last range ends the source with a short block.
    const std::vector<uint64_t> ranges = {kBlocks * kBs, 3 * kBs, kBs, 1, kBlocks * kBs,
                                          2 * kBs + 77};
    std::vector<std::vector<std::string>> sent(ranges.size());

    std::atomic<int> stop{0};
    std::atomic<int> cur_range{-1};
    std::vector<seen_block> seen;
    std::atomic<int> worker_ended{0};
    // The worker does not know the range boundaries; it reads the range number the producer
    // publishes before committing and checks the index against its own count.
    std::thread worker([&] {
        while (!stop.load()) {
            uint64_t n = 0;
            uint8_t* b = mbuf_wait_peek(m, &n, 1);
            if (b == nullptr) {
                continue;
            }
            seen.push_back({cur_range.load(), m->read_idx,
                            std::string(reinterpret_cast<char*>(b), n)});
            mbuf_release(m);
        }
        worker_ended = 1;
    });

    for (size_t r = 0; r < ranges.size(); r++) {
        ASSERT_EQ(mbuf_check_len(m, ranges[r], nullptr), 0);
        mbuf_reset(m);
        cur_range = static_cast<int>(r);
        uint64_t left = ranges[r];
        while (left > 0) {
            uint8_t* b = mbuf_get_free(m);
            ASSERT_NE(b, nullptr) << "range " << r;  // checked above: never full here
            uint64_t n = left < kBs ? left : kBs;
            for (uint64_t i = 0; i < n; i++) {
                b[i] = static_cast<uint8_t>(rng());
            }
            sent[r].emplace_back(reinterpret_cast<char*>(b), n);
            ASSERT_EQ(mbuf_alloc_unref(m, n), 0);
            left -= n;
        }
        bool empty = false;
        for (int i = 0; i < 10000 && !empty; i++) {
            empty = mbuf_wait_empty(m, 1);
        }
        ASSERT_TRUE(empty) << "range " << r;
    }
    stop = 1;
    worker.join();
    EXPECT_EQ(worker_ended.load(), 1);

    size_t k = 0;
    for (size_t r = 0; r < ranges.size(); r++) {
        for (size_t i = 0; i < sent[r].size(); i++, k++) {
            ASSERT_LT(k, seen.size());
            EXPECT_EQ(seen[k].range, static_cast<int>(r));
            EXPECT_EQ(seen[k].idx, static_cast<int64_t>(i));
            EXPECT_EQ(seen[k].bytes, sent[r][i]) << "range " << r << " block " << i;
        }
    }
    EXPECT_EQ(k, seen.size());
    mbuf_exit(m);
}

// Both sides wait in 1 ms slices, so a stop flag ends a worker blocked on an empty ring and a
// reader blocked waiting for a worker that no longer takes blocks.
TEST(MbufTest, StopEndsAWorkerAndAReaderThatAreBlocked)
{
    mbuf* m = mbuf_init(4 * 64, 64);
    ASSERT_NE(m, nullptr);
    std::atomic<int> stop{0};
    std::atomic<int> waits{0};
    std::thread worker([&] {
        while (!stop.load()) {
            uint64_t n;
            if (mbuf_wait_peek(m, &n, 1) != nullptr) {
                ADD_FAILURE() << "no block was committed";
                break;
            }
            waits++;
        }
    });
    while (waits.load() < 3) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    stop = 1;
    worker.join();  // ends without a signal

    // A reader whose worker is gone: its end-of-range wait sees the stop flag.
    std::atomic<int> reader_stop{0};
    std::atomic<int> reader_result{0};
    ASSERT_NE(mbuf_get_free(m), nullptr);
    ASSERT_EQ(mbuf_alloc_unref(m, 64), 0);
    std::thread reader([&] {
        while (!reader_stop.load()) {
            if (mbuf_wait_empty(m, 1)) {
                reader_result = 1;
                return;
            }
        }
        reader_result = -1;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    reader_stop = 1;
    reader.join();
    EXPECT_EQ(reader_result.load(), -1);
    mbuf_exit(m);
}

// ---- mbuf2 ----

TEST(Mbuf2Test, HandsOutWholeBlocksInOrderAndAgainAfterClear)
{
    {
        zqtest::LogCapture cap;
        EXPECT_EQ(mbuf2_init(2, 1), nullptr);
        EXPECT_TRUE(cap.contains("all_size>2"));
        EXPECT_EQ(mbuf2_init(100, 0), nullptr);
        EXPECT_TRUE(cap.contains("block_size>0"));
        EXPECT_EQ(mbuf2_init(UINT64_MAX, 4096), nullptr);  // size overflow refused
    }
    mbuf2* p = mbuf2_init(10000, 4096);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->max_idx, 2u);
    mbuf2_block* a = mbuf2_get_block(p);
    mbuf2_block* b = mbuf2_get_block(p);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(a->data, p->data);
    EXPECT_EQ(b->data, p->data + 4096);
    memset(a->data, 0x11, 4096);  // whole blocks are writable (ASan checks the bounds)
    memset(b->data, 0x22, 4096);
    a->len = 4096;
    a->idx = 0;
    a->job = p;
    {
        zqtest::LogCapture cap;
        EXPECT_EQ(mbuf2_get_block(p), nullptr);
        EXPECT_TRUE(cap.contains("ctx->alloc_idx<ctx->max_idx"));
    }
    mbuf2_clear(p);
    mbuf2_block* again = mbuf2_get_block(p);
    EXPECT_EQ(again, a);
    EXPECT_EQ(again->data, p->data);
    EXPECT_EQ(again->len, 4096u);  // user fields are kept
    EXPECT_EQ(again->job, p);
    EXPECT_EQ(mbuf2_free(p), 0);
    EXPECT_EQ(mbuf2_free(nullptr), 0);
}

TEST(Mbuf2Test, AreaShorterThanABlockHandsOutNothing)
{
    mbuf2* p = mbuf2_init(100, 4096);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->max_idx, 0u);
    zqtest::LogCapture cap;
    EXPECT_EQ(mbuf2_get_block(p), nullptr);
    mbuf2_free(p);
}

// ---- rbuf ----

TEST(RbufTest, FullRingDropsTheOldestSlot)
{
    rbuf* r = rbuf_init(3, 64, 0);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->bs_byte, 2u);
    const std::string payloads[] = {"first-payload", "second", "third!", "fourth.."};
    for (const auto& p : payloads) {
        EXPECT_EQ(rbuf_write(r, p.data(), p.size()), 0);
    }
    EXPECT_EQ(r->dropped, 1u);
    EXPECT_EQ(r->dropped_bytes, payloads[0].size());
    EXPECT_EQ(r->count, 3u);
    EXPECT_EQ(r->written, 4u);
    uint64_t total = 0;
    for (const auto& p : payloads) {
        total += p.size();
    }
    EXPECT_EQ(r->total_written, total);
    EXPECT_EQ(r->pending.load(), static_cast<int32_t>(total - payloads[0].size()));
    char out[64];
    for (int i = 1; i < 4; i++) {
        int64_t n = rbuf_read(r, out, sizeof(out));
        ASSERT_EQ(n, static_cast<int64_t>(payloads[i].size()));
        EXPECT_EQ(std::string(out, static_cast<size_t>(n)), payloads[i]);
    }
    EXPECT_EQ(rbuf_read(r, out, sizeof(out)), 0);
    EXPECT_EQ(r->pending.load(), 0);
    EXPECT_EQ(rbuf_exit(r), 0);
}

TEST(RbufTest, SizesAndHeadersAreChecked)
{
    zqtest::LogCapture cap;
    EXPECT_EQ(rbuf_init(0, 64, 0), nullptr);
    EXPECT_EQ(rbuf_init(4, 2, 0), nullptr);          // no room past the header
    EXPECT_EQ(rbuf_init(4, 65538, 0), nullptr);      // 2-byte header cannot hold the size
    EXPECT_EQ(rbuf_init(1u << 20, 1u << 20, 1), nullptr);  // ring above 2^31 - 1 bytes
    rbuf* r = rbuf_init(2, 65537, 0);
    ASSERT_NE(r, nullptr);
    std::vector<uint8_t> big(65535, 0xab);
    EXPECT_EQ(rbuf_write(r, big.data(), big.size()), 0);
    EXPECT_EQ(rbuf_write(r, big.data(), big.size() + 1), -1);
    EXPECT_TRUE(cap.contains("size>0 && size<=ctx->BlockSize-ctx->bs_byte"));
    EXPECT_EQ(rbuf_write(r, big.data(), 0), -1);
    EXPECT_EQ(rbuf_write(r, nullptr, 1), -1);
    EXPECT_TRUE(cap.contains("block!=NULL"));
    std::vector<uint8_t> out(65535);
    EXPECT_EQ(rbuf_read(r, out.data(), 100), -1);  // too small: the slot stays
    EXPECT_EQ(rbuf_read(r, out.data(), out.size()), 65535);
    EXPECT_EQ(out, big);
    rbuf_exit(r);

    rbuf* w = rbuf_init(2, 70004, 1);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w->bs_byte, 4u);
    std::vector<uint8_t> wide(70000, 0x5a);
    EXPECT_EQ(rbuf_write(w, wide.data(), wide.size()), 0);
    std::vector<uint8_t> back(70000);
    EXPECT_EQ(rbuf_read(w, back.data(), back.size()), 70000);
    EXPECT_EQ(back, wide);
    rbuf_exit(w);
    EXPECT_EQ(rbuf_exit(nullptr), -1);
}

// Writers on several threads and one reader: a model deque of what was written per writer
// shows that every slot read is whole, in each writer's order, and that writes + drops add up.
TEST(RbufTest, ConcurrentWritersAndOneReaderKeepSlotsWhole)
{
    rbuf* r = rbuf_init(8, 2 + 32, 0);
    ASSERT_NE(r, nullptr);
    constexpr int kWriters = 3;
    constexpr int kPer = 2000;
    std::atomic<int> done{0};
    std::vector<std::thread> ws;
    for (int w = 0; w < kWriters; w++) {
        ws.emplace_back([&, w] {
            for (int i = 0; i < kPer; i++) {
                std::string s = std::to_string(w) + ":" + std::to_string(i);
                EXPECT_EQ(rbuf_write(r, s.data(), s.size()), 0);
            }
            done++;
        });
    }
    std::vector<int> last(kWriters, -1);
    uint64_t reads = 0;
    char out[32];
    for (;;) {
        int64_t n = rbuf_wait_read(r, out, sizeof(out), 1);
        if (n == 0) {
            if (done.load() != kWriters) {
                continue;
            }
            n = rbuf_read(r, out, sizeof(out));  // every write is in: empty means done
            if (n == 0) {
                break;
            }
        }
        ASSERT_GT(n, 0);
        std::string s(out, static_cast<size_t>(n));
        size_t colon = s.find(':');
        ASSERT_NE(colon, std::string::npos) << s;
        int w = std::stoi(s.substr(0, colon));
        int i = std::stoi(s.substr(colon + 1));
        ASSERT_TRUE(w >= 0 && w < kWriters) << s;
        EXPECT_GT(i, last[w]) << s;
        last[w] = i;
        reads++;
    }
    for (auto& t : ws) {
        t.join();
    }
    EXPECT_EQ(reads + r->dropped, static_cast<uint64_t>(kWriters * kPer));
    EXPECT_EQ(r->written, static_cast<uint64_t>(kWriters * kPer));
    EXPECT_EQ(r->pending.load(), 0);
    rbuf_exit(r);
}

}  // namespace
