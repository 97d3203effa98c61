// List buffer, memory managers and the page-size set-up.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <list>
#include <random>
#include <thread>
#include <vector>

#include "libpal/memory/pal_memory.h"
#include "support/zqtest.h"

namespace {

// Exercises a list buffer that owns the items it hands out, the slab and pool managers that keep
// their items in such a list, and the set-up of the page size globals. A test fills a config,
// creates the list, allocates and frees items, and ends with the exit call, which also releases
// whatever is still linked. The callbacks get the config's user pointer, so their counters have to
// outlive the list. Contents are checked by walking the list and comparing it with a model kept by
// the test, next to the list's own count.
struct cb_counts {
    int inits = 0;
    int clears = 0;
};

// Writes one byte into the payload, so a list that uses this callback must hand out items of at
// least one byte.
void count_init(void* payload, void* user)
{
    static_cast<cb_counts*>(user)->inits++;
    memset(payload, 0xA5, 1);
}

// Leaves the extra arguments unread, which is why lists with this callback may free an item
// without passing any.
void count_clear(void* payload, void* user, va_list extra)
{
    auto* c = static_cast<cb_counts*>(user);
    c->clears++;
    (void)payload;
    (void)extra;
}

// Keeps the tags in the order of the callback calls, which is the order of the frees and not that
// of the list.
struct tagged_clear_user {
    std::vector<int> tags;
};

void tag_clear(void* payload, void* user, va_list extra)
{
    // Callers of lbuf_free on this list always pass one int.
    static_cast<tagged_clear_user*>(user)->tags.push_back(va_arg(extra, int));
}

// Collects the payload pointers in list order until the iterator returns null. The list should not
// change meanwhile, so the threaded test walks it after its joins.
std::vector<void*> walk(lbuf* lb)
{
    std::vector<void*> out;
    lbuf_iter it;
    lbuf_iter_init(lb, &it);
    for (void* p = lbuf_iter_next(&it); p != nullptr; p = lbuf_iter_next(&it)) {
        out.push_back(p);
    }
    return out;
}

TEST(LbufTest, SlabWithoutItemSizeFailsSoftCheckAndNullFreeIsNoop)
{
    lbuf_cfg cfg{};
    lbuf* lb = lbuf_init(&cfg);
    ASSERT_NE(lb, nullptr);
    {
        zqtest::LogCapture cap;
        EXPECT_EQ(lbuf_slab_malloc(lb), nullptr);
        EXPECT_TRUE(cap.contains("expr[B->item_size != 0]: chk_assert failed"));
    }
    lbuf_free(lb, nullptr);
    // The count has to stay at 0: a free that lowered it before testing for null would be caught
    // here.
    EXPECT_EQ(lbuf_get_count(lb), 0u);
    lbuf_exit(lb);
}

TEST(LbufTest, ClearRunsCallbackOncePerItemAndEmptiesTheList)
{
    cb_counts c;
    lbuf_cfg cfg{"findings", count_init, count_clear, &c, 24};
    lbuf* lb = lbuf_init(&cfg);
    ASSERT_NE(lb, nullptr);
    EXPECT_STREQ(lb->name, "findings");
    // The pointers differ although the texts match, so the list holds its own copy of the name.
    EXPECT_NE(lb->name, cfg.name);
    for (int i = 0; i < 10; i++) {
        ASSERT_NE(lbuf_slab_malloc(lb), nullptr);
    }
    EXPECT_EQ(c.inits, 10);
    EXPECT_EQ(lbuf_get_count(lb), 10u);
    lbuf_clear(lb);
    EXPECT_EQ(c.clears, 10);
    EXPECT_EQ(lbuf_get_count(lb), 0u);
    // The walk checks the links themselves, which a count reset to 0 would not prove.
    EXPECT_TRUE(walk(lb).empty());
    // The list works again after a clear.
    void* p = lbuf_pool_malloc(lb, 7);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(walk(lb), std::vector<void*>{p});
    lbuf_exit(lb);
    // The exit runs the callback for the one item still linked: 10 from the clear plus 1 makes 11.
    EXPECT_EQ(c.clears, 11);
}

TEST(LbufTest, FreePassesExtraArgumentsToClearCallback)
{
    tagged_clear_user u;
    lbuf_cfg cfg{nullptr, nullptr, tag_clear, &u, 8};
    lbuf* lb = lbuf_init(&cfg);
    ASSERT_NE(lb, nullptr);
    EXPECT_EQ(lb->name, nullptr);
    void* a = lbuf_slab_malloc(lb);
    void* b = lbuf_slab_malloc(lb);
    // Both items are freed by hand before the exit, because tag_clear reads an int on every call.
    // Freeing b first gives the tags 42, 7, against the order of allocation.
    lbuf_free(lb, b, 42);
    lbuf_free(lb, a, 7);
    EXPECT_EQ(u.tags, (std::vector<int>{42, 7}));
    lbuf_exit(lb);
}

TEST(LbufTest, PayloadsAreMaxAligned)
{
    lbuf_cfg cfg{};
    lbuf* lb = lbuf_init(&cfg);
    // The sizes lie around multiples of 8 and 16 to bring out rounding mistakes. Size 0 still has
    // to give a real, aligned pointer, and the reported size is the one requested, without
    // padding.
    for (uint64_t size : {0u, 1u, 3u, 8u, 15u, 16u, 17u, 100u, 4097u}) {
        for (int zero = 0; zero < 2; zero++) {
            void* p = lbuf_alloc_imp(lb, size, zero);
            ASSERT_NE(p, nullptr);
            EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % alignof(std::max_align_t), 0u) << size;
            EXPECT_EQ(lbuf_get_size(p), size);
            // Size 0 is skipped because an empty vector's data() may be null, which memcmp must
            // not be given.
            if (zero && size != 0) {
                std::vector<uint8_t> z(size, 0);
                EXPECT_EQ(memcmp(p, z.data(), size), 0);
            }
        }
    }
    lbuf_exit(lb);
}

// Random allocations and frees against a std::list model: iteration order, counts, payload
// sizes and contents stay as the model says (ASan catches any overrun or leak).
TEST(LbufTest, RandomAllocFreeMatchesListModel)
{
    std::mt19937_64 rng(12345);
    cb_counts c;
    lbuf_cfg cfg{"model", nullptr, count_clear, &c, 0};
    lbuf* lb = lbuf_init(&cfg);
    struct rec {
        uint8_t* p;
        uint64_t size;
        uint8_t fill;
    };
    std::list<rec> model;
    int frees = 0;
    for (int step = 0; step < 5000; step++) {
        // Two steps in three allocate, so the list tends to grow while frees hit random positions:
        // head, middle and tail.
        if (model.empty() || rng() % 3 != 0) {
            uint64_t size = rng() % 300;
            auto* p = static_cast<uint8_t*>(lbuf_alloc_imp(lb, size, static_cast<int>(rng() & 1)));
            ASSERT_NE(p, nullptr);
            auto fill = static_cast<uint8_t>(rng());
            memset(p, fill, size);
            model.push_back({p, size, fill});
        } else {
            auto it = model.begin();
            std::advance(it, static_cast<long>(rng() % model.size()));
            // The payload pointer is read from the record before the record is erased.
            lbuf_free(lb, it->p);
            model.erase(it);
            frees++;
        }
        // A full walk costs time in proportion to the list, so it runs every 97th step; the count
        // is compared on each step.
        if (step % 97 == 0) {
            std::vector<void*> got = walk(lb);
            ASSERT_EQ(got.size(), model.size());
            auto m = model.begin();
            for (void* p : got) {
                ASSERT_EQ(p, m->p);
                ASSERT_EQ(lbuf_get_size(p), m->size);
                for (uint64_t i = 0; i < m->size; i++) {
                    ASSERT_EQ(m->p[i], m->fill);
                }
                ++m;
            }
        }
        ASSERT_EQ(lbuf_get_count(lb), model.size());
    }
    EXPECT_EQ(c.clears, frees);
    uint64_t left = model.size();
    lbuf_exit(lb);
    // The exit has to clear exactly the items still in the model, once each, on top of the earlier
    // frees.
    EXPECT_EQ(c.clears, frees + static_cast<int>(left));
}

TEST(LbufTest, ConcurrentAllocAndFreeKeepTheListConsistent)
{
    lbuf_cfg cfg{nullptr, nullptr, nullptr, nullptr, 32};
    lbuf* lb = lbuf_init(&cfg);
    constexpr int kThreads = 4;
    constexpr int kPerThread = 2000;
    std::vector<std::thread> ts;
    // One slot per thread, sized before any thread starts, so the threads store their results
    // without sharing an element or moving the vector.
    std::vector<std::vector<void*>> kept(kThreads);
    for (int t = 0; t < kThreads; t++) {
        ts.emplace_back([&, t] {
            std::vector<void*> mine;
            for (int i = 0; i < kPerThread; i++) {
                void* p = lbuf_slab_malloc(lb);
                if (p == nullptr) {
                    return;
                }
                mine.push_back(p);
                if (i % 2 == 1) {
                    // Each odd step frees the item allocated just before the newest one. At i = 1
                    // the first item goes and the second stays, so a thread keeps 1000 of its 2000
                    // items. The frees unlink nodes whose neighbours may belong to other threads.
                    lbuf_free(lb, mine[mine.size() - 2]);
                    mine.erase(mine.end() - 2);
                }
            }
            kept[t] = mine;
        });
    }
    for (auto& t : ts) {
        t.join();
    }
    std::vector<void*> all;
    for (auto& k : kept) {
        all.insert(all.end(), k.begin(), k.end());
    }
    EXPECT_EQ(lbuf_get_count(lb), all.size());
    std::vector<void*> got = walk(lb);
    // Threads interleave in no fixed order, so both sides are sorted and compared as sets of
    // pointers.
    std::sort(got.begin(), got.end());
    std::sort(all.begin(), all.end());
    EXPECT_EQ(got, all);
    lbuf_exit(lb);
}

TEST(LbufTest, NoLockFreeStillUnlinks)
{
    lbuf_cfg cfg{nullptr, nullptr, nullptr, nullptr, 4};
    lbuf* lb = lbuf_init(&cfg);
    // Set before the first allocation, so every list operation on items here runs in this mode.
    lb->no_lock = 1;
    void* a = lbuf_slab_malloc(lb);
    void* b = lbuf_slab_malloc(lb);
    lbuf_free(lb, a);
    EXPECT_EQ(walk(lb), std::vector<void*>{b});
    lbuf_exit(lb);
}

TEST(LbufDeathTest, NullIteratorIsAHardCheck)
{
    lbuf_cfg cfg{};
    lbuf* lb = lbuf_init(&cfg);
    // The death check runs in a child process, so the parent still owns the list and has to
    // release it afterwards.
    EXPECT_DEATH(lbuf_iter_next(nullptr), "iter != NULL");
    lbuf_exit(lb);
}

// ---- memory managers ----

TEST(MemMgrTest, SlabHandsOutItemsAndDropsAllAtOnce)
{
    mem_alloc_mgr* m = mem_slab_mgr_init(0, 40);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->type, 0u);
    EXPECT_EQ(m->item_size, 40u);
    EXPECT_EQ(m->list->item_size, 40u);
    std::vector<void*> items;
    for (int i = 0; i < 100; i++) {
        // A size of 0 still yields a full 40-byte item, as lbuf_get_size confirms.
        void* p = mem_alloc_mgr_alloc(m, 0);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(lbuf_get_size(p), 40u);
        memset(p, i, 40);
        items.push_back(p);
    }
    for (int i = 0; i < 100; i += 2) {
        mem_alloc_mgr_free(m, items[i]);
    }
    EXPECT_EQ(lbuf_get_count(m->list), 50u);
    // Items still held are freed by the exit (ASan reports a leak otherwise).
    mem_slab_mgr_exit(m);
}

TEST(MemMgrTest, SlabRefusesRequestsLargerThanItsItems)
{
    mem_alloc_mgr* m = mem_slab_mgr_init(0, 8);
    zqtest::LogCapture cap;
    EXPECT_EQ(mem_alloc_mgr_alloc(m, 9), nullptr);
    EXPECT_EQ(mem_alloc_mgr_strdup(m, "longer than eight"), nullptr);
    // Seven characters and the NUL make 8 bytes, an exact fit; the 17-character text above needs
    // 18 and is refused.
    EXPECT_STREQ(mem_alloc_mgr_strdup(m, "seven!!"), "seven!!");
    mem_slab_mgr_exit(m);
}

TEST(MemMgrTest, PoolStrdupAndFreeOpt)
{
    mem_alloc_mgr* m = mem_pool_mgr_init(0);
    ASSERT_NE(m, nullptr);
    char* a = mem_alloc_mgr_strdup(m, "alpha");
    char* b = mem_alloc_mgr_strdup(m, "");
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_STREQ(a, "alpha");
    EXPECT_STREQ(b, "");
    EXPECT_EQ(lbuf_get_size(a), 6u);
    EXPECT_EQ(mem_alloc_mgr_strdup(m, nullptr), nullptr);
    mem_alloc_mgr_free(m, a);
    // One item is left, the copy of the empty string, which takes a byte for its NUL. The null
    // strdup added nothing to the list.
    EXPECT_EQ(lbuf_get_count(m->list), 1u);
    auto saved = m->free;
    // The function pointer is saved and put back, because the second free_opt call needs it to
    // release b.
    m->free = nullptr;
    mem_alloc_mgr_free_opt(m, b);  // no free slot: nothing happens
    EXPECT_EQ(lbuf_get_count(m->list), 1u);
    m->free = saved;
    mem_alloc_mgr_free_opt(m, b);
    EXPECT_EQ(lbuf_get_count(m->list), 0u);
    mem_pool_mgr_exit(m);
}

TEST(MemMgrDeathTest, OnlyTypeZeroExists)
{
    // The pattern is a regular expression, so the brackets of the message are escaped.
    EXPECT_DEATH(mem_slab_mgr_init(1, 8), "expr\\[0\\]: assert failed");
    EXPECT_DEATH(mem_pool_mgr_init(2), "expr\\[0\\]: assert failed");
}

// ---- page size ----

TEST(MemInitTest, PageSizeShiftAndTotals)
{
    zqtest::LogCapture cap;
    cap.set_level(LOG2_VERB);
    EXPECT_EQ(mem_init(), 0);
    long ps = sysconf(_SC_PAGESIZE);
    EXPECT_EQ(page_size, ps);
    // The shift is the base-2 logarithm of the page size: a 4096-byte page gives 12.
    EXPECT_EQ(int64_t{1} << page_shift, ps);
    EXPECT_TRUE(cap.contains(LOG2_VERB, "pagesize=" + std::to_string(ps)));
    EXPECT_EQ(phy_mem_total, static_cast<uint64_t>(sysconf(_SC_PHYS_PAGES)) * static_cast<uint64_t>(ps));
}

}  // namespace
