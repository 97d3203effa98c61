// Map interface: kinds, result codes of each implementation, the registry's configuration and
// the optional lock under concurrent use.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "libpal/basic/pal_mem.h"
#include "libpal/comm/pal_map.h"

namespace {

// The maps compare such a key by its bits, so the integer need not be a valid address.
const void* ikey(uintptr_t k)
{
    return reinterpret_cast<const void*>(k);
}

// Everything not passed in stays zero, so maps built here have no callbacks unless a test adds
// them, and no lock unless asked for.
pl_map_cfg make_cfg(int32_t kind, uint32_t flags, int32_t locked = 0)
{
    pl_map_cfg cfg{};
    cfg.kind = kind;
    cfg.flags = flags;
    cfg.locked = locked;
    return cfg;
}

TEST(PalMap, KindsAndRefusedKinds)
{
    struct Case {
        int32_t kind;
        bool made;
        int32_t stored;
    };
    // Kind 0 is accepted and stored as 1, the dictionary, so a zeroed configuration gives a usable
    // map. Values outside 0 to 2 yield no map at all.
    const Case cases[] = {{0, true, 1}, {1, true, 1}, {2, true, 2}, {3, false, 0}, {-1, false, 0}};
    for (const Case& c : cases) {
        pl_map_cfg cfg = make_cfg(c.kind, 0);
        pl_map* m = pl_map_new(&cfg);
        EXPECT_EQ(m != nullptr, c.made) << "kind " << c.kind;
        if (m == nullptr)
            continue;
        EXPECT_EQ(m->kind, c.stored);
        EXPECT_EQ(m->mutex, nullptr);
        pl_map_free(m);
    }
    EXPECT_EQ(pl_map_new(nullptr), nullptr);
}

TEST(PalMap, SetResultsDifferByImplementation)
{
    pl_map_cfg cfg = make_cfg(PL_MAP_KIND_DICT, 0);
    pl_map* d = pl_map_new(&cfg);
    EXPECT_EQ(pl_map_set(d, ikey(1), ikey(10)), 0);
    EXPECT_EQ(pl_map_set(d, ikey(1), ikey(11)), 0) << "dictionary: a replaced value is a success";
    EXPECT_EQ(pl_map_get(d, ikey(1)), ikey(11));
    EXPECT_EQ(pl_map_del(d, ikey(1)), 0);
    EXPECT_EQ(pl_map_del(d, ikey(1)), -1);
    EXPECT_EQ(pl_map_get(d, ikey(1)), nullptr);
    pl_map_free(d);

    cfg = make_cfg(PL_MAP_KIND_AVL, 0);
    pl_map* t = pl_map_new(&cfg);
    EXPECT_EQ(pl_map_set(t, ikey(1), ikey(10)), 0);
    // A result of -1 from a tree does not mean the value was refused. Code that works with both
    // kinds must not take it as a failure to store.
    EXPECT_EQ(pl_map_set(t, ikey(1), ikey(11)), -1) << "tree: only a new node counts";
    EXPECT_EQ(pl_map_get(t, ikey(1)), ikey(11)) << "the value is replaced all the same";
    EXPECT_EQ(pl_map_get_nolock(t, ikey(1)), ikey(11));
    EXPECT_EQ(pl_map_del(t, ikey(1)), 0);
    EXPECT_EQ(pl_map_del(t, ikey(1)), -1);
    pl_map_free(t);
}

// The thread-name registry's map: integer keys, copied name texts, no lock.
TEST(PalMap, RegistryConfiguration)
{
    pl_map_cfg cfg = make_cfg(0, 0x104);
    pl_map* m = pl_map_new(&cfg);
    ASSERT_NE(m, nullptr);
    char name[64];
    // All 100 names pass through the one buffer, so the entries stay distinct only because each
    // text is copied.
    for (uintptr_t tid = 1000; tid < 1100; ++tid) {
        snprintf(name, sizeof name, "dd_work_%04x", static_cast<unsigned>(tid));
        ASSERT_EQ(pl_map_set(m, ikey(tid), name), 0);
    }
    strcpy(name, "overwritten");
    // The id is printed in hexadecimal: 1050 is 1024 + 26, which is 041a.
    EXPECT_STREQ(static_cast<char*>(pl_map_get(m, ikey(1050))), "dd_work_041a");
    ASSERT_EQ(pl_map_set(m, ikey(1050), "main"), 0);
    EXPECT_STREQ(static_cast<char*>(pl_map_get(m, ikey(1050))), "main");
    // The cast is valid because kind 0 selects the dictionary. Renaming id 1050 replaced an entry,
    // so the count is still 100.
    EXPECT_EQ(static_cast<dict*>(m->impl)->live, 100u);
    pl_map_free(m);  // frees every copied text (ASan checks)
}

// Model test through the interface, for both implementations with copied texts.
TEST(PalMap, ModelThroughTheInterface)
{
    for (int32_t kind : {PL_MAP_KIND_DICT, PL_MAP_KIND_AVL}) {
        // The lock is switched on here although one thread runs, so the locked paths of both kinds
        // are checked for their results too.
        pl_map_cfg cfg = make_cfg(kind, PL_MAP_KEY_STR_COPY | PL_MAP_VAL_STR, 1);
        pl_map* m = pl_map_new(&cfg);
        ASSERT_NE(m, nullptr);
        ASSERT_NE(m->mutex, nullptr);
        std::map<std::string, std::string> model;
        std::mt19937 rng(static_cast<unsigned>(kind));
        for (int step = 0; step < 20000; ++step) {
            // A small range of 800 keys makes replacements, successful deletions and misses all
            // common over 20000 steps.
            std::string key = std::to_string(rng() % 800);
            switch (rng() % 3) {
            case 0: {
                std::string val = "v" + std::to_string(step);
                // Must be worked out before the model is updated, since it decides whether the
                // tree answers 0 or -1.
                bool is_new = model.count(key) == 0;
                int want = (kind == PL_MAP_KIND_AVL && !is_new) ? -1 : 0;
                ASSERT_EQ(pl_map_set(m, key.c_str(), val.c_str()), want);
                model[key] = val;
                break;
            }
            case 1:
                ASSERT_EQ(pl_map_del(m, key.c_str()), model.erase(key) ? 0 : -1);
                break;
            default: {
                auto* got = static_cast<char*>(pl_map_get(m, key.c_str()));
                auto it = model.find(key);
                if (it == model.end()) {
                    ASSERT_EQ(got, nullptr);
                } else {
                    ASSERT_STREQ(got, it->second.c_str());
                }
            }
            }
        }
        pl_map_free(m);
    }
}

// Several threads change one locked map at once; every key ends with its last value.
TEST(PalMap, LockedMapUnderConcurrentUse)
{
    for (int32_t kind : {PL_MAP_KIND_DICT, PL_MAP_KIND_AVL}) {
        pl_map_cfg cfg = make_cfg(kind, PL_MAP_VAL_STR, 1);
        pl_map* m = pl_map_new(&cfg);
        ASSERT_NE(m, nullptr);
        constexpr int threads = 4;
        constexpr uintptr_t per_thread = 2000;
        std::vector<std::thread> pool;
        for (int t = 0; t < threads; ++t) {
            pool.emplace_back([m, t] {
                char val[32];
                for (uintptr_t i = 1; i <= per_thread; ++i) {
                    // Each thread has its own range of keys: thread 0 uses 1 to 2000, thread 1
                    // uses 2001 to 4000, and so on up to 8000. The shared key 1 << 30 lies well
                    // above them all, so the final state of the private keys does not depend on
                    // timing.
                    uintptr_t key = t * per_thread + i;
                    snprintf(val, sizeof val, "%d-%zu", t, static_cast<size_t>(i));
                    // The result is ignored because a replacement of the shared key gives -1 on a
                    // tree and 0 on a dictionary. The checks after the threads end judge the
                    // contents instead.
                    pl_map_set(m, ikey(key), val);
                    if (i % 3 == 0)
                        pl_map_del(m, ikey(key));
                    // A shared key replaced by everyone.
                    pl_map_set(m, ikey(1u << 30), val);
                    // The returned text is not read here. The call is made to mix lookups in with
                    // the changes of the other threads.
                    pl_map_get(m, ikey(key));
                }
            });
        }
        // All threads must be finished before the checks, because the returned pointers are read
        // after the map's lock has been released.
        for (auto& th : pool)
            th.join();
        for (int t = 0; t < threads; ++t) {
            for (uintptr_t i = 1; i <= per_thread; ++i) {
                auto* got = static_cast<char*>(pl_map_get(m, ikey(t * per_thread + i)));
                // Every third key was deleted right after it was set, so it must be absent.
                if (i % 3 == 0) {
                    ASSERT_EQ(got, nullptr);
                } else {
                    ASSERT_NE(got, nullptr);
                    EXPECT_EQ(std::string(got), std::to_string(t) + "-" + std::to_string(i));
                }
            }
        }
        auto* shared = static_cast<char*>(pl_map_get(m, ikey(1u << 30)));
        ASSERT_NE(shared, nullptr);
        // Each thread ends by writing "t-2000" to the shared key, so whichever thread came last,
        // the text ends that way.
        EXPECT_NE(strstr(shared, "-2000"), nullptr) << "the last value of some thread";
        pl_map_free(m);
    }
}

}  // namespace
