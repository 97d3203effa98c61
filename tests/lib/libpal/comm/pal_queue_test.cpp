// Blocking queue: order, bounds, waits, clearing, both node modes, many producers.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <csignal>

#include <atomic>
#include <cstdint>
#include <deque>
#include <random>
#include <thread>
#include <vector>

#include "libpal/comm/pal_queue.h"
#include "libpal/os/pal_thread.h"
#include "support/zqtest.h"

namespace {

// The integer is only carried as a pointer value and never dereferenced, so these items suit
// wrapped mode alone; intrusive mode needs real memory for its link. Values start at 1 because 0
// would become a null item.
void* tag(uintptr_t v) {
    return reinterpret_cast<void*>(v);
}

// Items in the order the callback received them. It must outlive the queue, because closing still
// reports leftovers to it.
struct Freed {
    std::vector<void*> items;
};

void record_free(void* user, void* item) {
    static_cast<Freed*>(user)->items.push_back(item);
}

// An item of intrusive mode: its first field is the queue's link.
struct Item {
    Item* next;
    int value;
};

// The zeroed configuration leaves everything not set here at 0. A max of 0 gives an unbounded
// queue, and without a recorder no callback is set, since record_free would dereference a null
// user pointer.
pl_queue* open_queue(int32_t max, uint8_t intrusive = 0, Freed* freed = nullptr) {
    queue_cfg cfg{};
    cfg.max = max;
    cfg.intrusive = intrusive;
    cfg.user = freed;
    cfg.free_cb = freed ? record_free : nullptr;
    return queue_open(&cfg);
}

TEST(PalQueue, FullBoundedQueueTimesOutThenTakesAfterAPop) {
    pl_queue* q = open_queue(2);
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(queue_push_wait(q, tag(1), 0), 0);
    EXPECT_EQ(queue_push_wait(q, tag(2), 0), 0);
    // Both places are taken, so a timeout of 0 makes this a single try that reports -2 without
    // waiting.
    EXPECT_EQ(queue_push_wait(q, tag(3), 0), -2);
    int64_t t0 = os_get_mono_ms();
    EXPECT_EQ(queue_push_wait(q, tag(3), 40), -2);
    // Only a lower bound is checked, because a busy machine may wake the thread much later than 40
    // ms.
    EXPECT_GE(os_get_mono_ms() - t0, 40);
    // The two refused pushes must not have been counted.
    EXPECT_EQ(q->count.load(), 2);
    EXPECT_EQ(queue_pop_nowait(q), tag(1));
    EXPECT_EQ(queue_push_wait(q, tag(3), 0), 0);
    EXPECT_EQ(queue_pop_nowait(q), tag(2));
    EXPECT_EQ(queue_pop_nowait(q), tag(3));
    EXPECT_EQ(queue_pop_nowait(q), nullptr);
    EXPECT_EQ(queue_close(q), 0);
}

TEST(PalQueue, EmptyPopReturnsAtOnceAndOrderIsKeptWhileInterleaving) {
    pl_queue* q = open_queue(0);
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(queue_pop_nowait(q), nullptr);
    EXPECT_EQ(queue_pop_wait(q, 0), nullptr);
    queue_push_wait(q, tag(0xA), 0);
    queue_push_wait(q, tag(0xB), 0);
    EXPECT_EQ(queue_pop_nowait(q), tag(0xA));  // moves the in list {A, B} to out
    queue_push_wait(q, tag(0xC), 0);             // goes to the in list behind B
    EXPECT_EQ(queue_pop_nowait(q), tag(0xB));
    // The out list ran empty with B, so D joins C in the in list and the next pop moves both, C
    // first.
    queue_push_wait(q, tag(0xD), 0);
    EXPECT_EQ(queue_pop_nowait(q), tag(0xC));
    EXPECT_EQ(queue_pop_nowait(q), tag(0xD));
    EXPECT_EQ(queue_pop_nowait(q), nullptr);
    EXPECT_EQ(q->count.load(), 0);
    queue_close(q);
}

// Two steps in three push until the pool of 5000 is used up, after about 7500 steps. The remaining
// steps are all pops, which drain the backlog and then keep hitting the empty queue.
TEST(PalQueue, ModelOfRandomPushesAndPopsInBothModes) {
    for (uint8_t intrusive : {0, 1}) {
        SCOPED_TRACE(intrusive);
        pl_queue* q = open_queue(0, intrusive);
        ASSERT_NE(q, nullptr);
        // Sized once and not resized later, because in intrusive mode the queue links the items by
        // address.
        std::vector<Item> pool(5000);
        std::deque<void*> model;
        // The seeds are fixed at 1234 and 1235, so a failing step can be repeated.
        std::mt19937 rng(1234 + intrusive);
        size_t next = 0;
        for (int step = 0; step < 20000; step++) {
            if (next < pool.size() && rng() % 3 != 0) {
                // The tag is next + 1 because a tag of 0 would be null, which a pop also returns
                // for an empty queue.
                void* it = intrusive ? static_cast<void*>(&pool[next]) : tag(next + 1);
                pool[next].value = static_cast<int>(next);
                next++;
                ASSERT_EQ(queue_push_wait(q, it, 0), 0);
                model.push_back(it);
            } else {
                void* got = queue_pop_nowait(q);
                void* want = model.empty() ? nullptr : model.front();
                if (!model.empty())
                    model.pop_front();
                ASSERT_EQ(got, want) << "step " << step;
            }
            // With a single thread the count is exact after each step.
            ASSERT_EQ(q->count.load(), static_cast<int32_t>(model.size()));
        }
        while (!model.empty()) {
            ASSERT_EQ(queue_pop_nowait(q), model.front());
            model.pop_front();
        }
        EXPECT_EQ(queue_pop_nowait(q), nullptr);
        queue_close(q);
    }
}

TEST(PalQueue, ClearHandsWrappedItemsToTheCallbackOnly) {
    Freed freed;
    pl_queue* q = open_queue(0, 0, &freed);
    ASSERT_NE(q, nullptr);
    for (uintptr_t i = 1; i <= 5; i++)
        queue_push_wait(q, tag(i), 0);
    // Item 1 now belongs to the caller, so it must be missing from what the clear reports.
    EXPECT_EQ(queue_pop_nowait(q), tag(1));  // 2..5 now in the out list
    queue_push_wait(q, tag(6), 0);          // 6 in the in list
    EXPECT_EQ(queue_clear(q), 0);
    std::vector<void*> want = {tag(6), tag(2), tag(3), tag(4), tag(5)};
    EXPECT_EQ(freed.items, want);  // the in list first, then the out list
    EXPECT_EQ(q->count.load(), 0);
    EXPECT_EQ(queue_pop_nowait(q), nullptr);
    // Still usable after a clear.
    queue_push_wait(q, tag(7), 0);
    EXPECT_EQ(queue_pop_nowait(q), tag(7));
    // Items left at close go to the callback too.
    queue_push_wait(q, tag(8), 0);
    // Forget what the clear reported, so that the next comparison covers the close alone. Item 7
    // was popped, which leaves just 8.
    freed.items.clear();
    EXPECT_EQ(queue_close(q), 0);
    EXPECT_EQ(freed.items, std::vector<void*>{tag(8)});
}

TEST(PalQueue, ClearInIntrusiveModeCallsNothing) {
    Freed freed;
    // A callback is configured on purpose: these items live on the stack, and the queue must not
    // hand them out for freeing.
    pl_queue* q = open_queue(0, 1, &freed);
    ASSERT_NE(q, nullptr);
    Item items[3] = {};
    for (Item& it : items)
        queue_push_wait(q, &it, 0);
    queue_clear(q);
    EXPECT_TRUE(freed.items.empty());
    EXPECT_EQ(q->count.load(), 0);
    // The owner may queue the same items again.
    queue_push_wait(q, &items[2], 0);
    // Queued in a different order than before, so links left over from the first round would show
    // up as a wrong sequence.
    queue_push_wait(q, &items[0], 0);
    EXPECT_EQ(queue_pop_nowait(q), &items[2]);
    EXPECT_EQ(queue_pop_nowait(q), &items[0]);
    EXPECT_EQ(items[0].next, nullptr);
    queue_close(q);
}

TEST(PalQueue, PopWaitsForAPushFromAnotherThread) {
    pl_queue* q = open_queue(0);
    ASSERT_NE(q, nullptr);
    // Leave a stale "not empty" signal behind: the item is taken without waiting.
    queue_push_wait(q, tag(1), 0);
    EXPECT_EQ(queue_pop_nowait(q), tag(1));
    // The delay makes it likely that the consumer is already waiting when the item arrives.
    std::thread producer([&] {
        os_sleep_ms(50);
        queue_push_wait(q, tag(2), 0);
    });
    // The stale signal must not end the wait early with nothing.
    EXPECT_EQ(queue_pop_wait(q, 5000), tag(2));
    producer.join();
    std::thread later([&] {
        os_sleep_ms(30);
        queue_push_wait(q, tag(3), 0);
    });
    // A timeout of -1 waits without limit, so a lost wake-up would hang here instead of failing.
    EXPECT_EQ(queue_pop_wait(q, -1), tag(3));
    later.join();
    queue_close(q);
}

TEST(PalQueue, BlockedProducerWakesWhenTheConsumerTakesOne) {
    pl_queue* q = open_queue(1);
    ASSERT_NE(q, nullptr);
    queue_push_wait(q, tag(1), 0);
    // 99 is not a result these pushes are expected to give, so reading it back means the call has
    // not returned yet.
    std::atomic<int> pushed{99};
    std::thread producer([&] { pushed = queue_push_wait(q, tag(2), -1); });
    os_sleep_ms(30);
    EXPECT_EQ(pushed.load(), 99);
    // Taking the one item frees the place that the unlimited push is waiting for.
    EXPECT_EQ(queue_pop_nowait(q), tag(1));
    producer.join();
    EXPECT_EQ(pushed.load(), 0);
    EXPECT_EQ(queue_pop_nowait(q), tag(2));
    queue_close(q);
}

TEST(PalQueue, BlockedProducerWakesAfterAClear) {
    pl_queue* q = open_queue(1);
    ASSERT_NE(q, nullptr);
    queue_push_wait(q, tag(1), 0);
    std::atomic<int> pushed{99};
    // The limit of 5000 ms turns a missed wake-up after the clear into a failed check instead of a
    // hang.
    std::thread producer([&] { pushed = queue_push_wait(q, tag(2), 5000); });
    os_sleep_ms(30);
    queue_clear(q);
    producer.join();
    EXPECT_EQ(pushed.load(), 0);
    EXPECT_EQ(queue_pop_nowait(q), tag(2));
    queue_close(q);
}

TEST(PalQueue, ManyProducersOneConsumerKeepEachProducersOrder) {
    for (int32_t max : {0, 4}) {
        SCOPED_TRACE(max);
        pl_queue* q = open_queue(max);
        ASSERT_NE(q, nullptr);
        constexpr int kProducers = 4;
        // The bounded round uses fewer items because its producers keep blocking on four places: 4
        // * 5000 items against 4 * 20000.
        const uintptr_t kPer = max ? 5000 : 20000;
        std::vector<std::thread> producers;
        std::atomic<int> failures{0};
        for (int p = 0; p < kProducers; p++)
            producers.emplace_back([&, p] {
                for (uintptr_t i = 0; i < kPer; i++) {
                    // item = producer in the high bits, sequence number in the low bits
                    if (queue_push_wait(q, tag((uintptr_t(p + 1) << 32) | i), -1) != 0)
                        failures++;
                }
            });
        std::vector<uintptr_t> next(kProducers, 0);
        uint64_t got = 0;
        while (got < kProducers * kPer) {
            // Producers are still due to deliver here, so a null after a full second counts as a
            // lost item or a lost wake-up.
            void* it = queue_pop_wait(q, 1000);
            ASSERT_NE(it, nullptr) << "after " << got;
            uintptr_t v = reinterpret_cast<uintptr_t>(it);
            // Undoes the packing: item 7 of producer 2 is 0x300000007, the shift gives 3, and
            // subtracting 1 gives 2.
            int p = static_cast<int>(v >> 32) - 1;
            ASSERT_GE(p, 0);
            ASSERT_LT(p, kProducers);
            // Producers may interleave freely; just the sequence within one producer is fixed.
            ASSERT_EQ(v & 0xffffffffu, next[p]);
            next[p]++;
            got++;
            if (max > 0) {
                // The check leaves room for one extra item per producer, so with max 4 the count
                // may reach 4 + 4 = 8.
                ASSERT_LE(q->count.load(), max + kProducers);
            }
        }
        for (auto& t : producers)
            t.join();
        EXPECT_EQ(failures.load(), 0);
        EXPECT_EQ(queue_pop_nowait(q), nullptr);
        EXPECT_EQ(q->count.load(), 0);
        queue_close(q);
    }
}

TEST(PalQueue, NullConfigurationIsUnbounded) {
    pl_queue* q = queue_open(nullptr);
    ASSERT_NE(q, nullptr);
    for (uintptr_t i = 1; i <= 100; i++)
        ASSERT_EQ(queue_push_wait(q, tag(i), 0), 0);
    EXPECT_EQ(q->count.load(), 100);
    queue_close(q);  // no callback: the wrapped nodes are freed, the items are the caller's
    EXPECT_EQ(queue_close(nullptr), 0);
    queue_release(nullptr);
}

using zqtest::died_of_hard_check;

TEST(PalQueueDeath, NullQueueOrItemIsAHardCheck) {
    // This style runs the test binary anew for the child instead of continuing from a bare fork,
    // which matters once threads have been used.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(queue_push_wait(nullptr, tag(1), 0), died_of_hard_check, "expr\\[hq!=NULL\\]");
    EXPECT_EXIT(queue_pop_wait(nullptr, 0), died_of_hard_check, "expr\\[hq!=NULL\\]");
    EXPECT_EXIT(queue_clear(nullptr), died_of_hard_check, "expr\\[hq!=NULL\\]");
    // The queue is opened inside the statement, so it exists only in the child that dies and the
    // parent has nothing to close.
    EXPECT_EXIT(
        {
            pl_queue* q = open_queue(0);
            queue_push_wait(q, nullptr, 0);
        },
        died_of_hard_check, "expr\\[node!=NULL\\]");
}

}  // namespace
