// Hash dictionary: growth rule, slot reuse, ownership of keys and values, and a randomised
// model test against std::unordered_map.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "libpal/basic/pal_mem.h"
#include "libpal/comm/pal_map.h"
#include "libpal/hash/pal_crc.h"
#include "support/zqtest.h"

namespace {

// The integer itself becomes the pointer bits and is not an address of anything. With no key flags
// set the dictionary compares these bits directly, so two keys are the same only when the integers
// are. The tests also store such pointers as plain values.
const void* ikey(uintptr_t k)
{
    return reinterpret_cast<const void*>(k);
}

// Same cast without const, for the fallback argument of dict_get.
void* ival(uintptr_t v)
{
    return reinterpret_cast<void*>(v);
}

// A slot's key tells its state: null is free, all bits set is deleted, and anything else is a live
// entry.
bool is_deleted(const dict_slot& s)
{
    return s.key == reinterpret_cast<const void*>(~uintptr_t(0));
}

// The table's own counters agree with its slots, and the load stays below two thirds.
void check_invariants(const dict* d)
{
    // Zero has to be ruled out first, because 0 & (0 - 1) is 0 and would pass the power of two
    // check below.
    ASSERT_NE(d->size, 0u);
    ASSERT_EQ(d->size & (d->size - 1), 0u) << "size is a power of two";
    uint64_t used = 0, taken = 0;
    for (uint64_t i = 0; i < d->size; ++i) {
        const dict_slot& s = d->slots[i];
        // Deleted slots count here but not in the live count, since they still lengthen probes.
        // That is the difference between fill and live.
        if (s.key != nullptr)
            ++taken;
        if (s.key != nullptr && !is_deleted(s))
            ++used;
    }
    EXPECT_EQ(used, d->live);
    EXPECT_EQ(taken, d->fill);
    // Written without division so that nothing is rounded. With 8 slots, five taken gives 15 < 16
    // and holds, while six gives 18 and does not.
    EXPECT_LT(3 * d->fill, 2 * d->size) << "load stays below two thirds";
}

// Records each value handed to free_cb. The set keeps addresses only and never reads through them,
// so asking about a freed value is fine. A multiset is used so that a value handed over twice
// shows as a count of 2.
struct free_counter {
    std::multiset<void*> freed;
    static void cb(void* user, void* value)
    {
        static_cast<free_counter*>(user)->freed.insert(value);
        // The callback does the freeing itself, so values stored with it must come from the os_
        // allocator.
        os_free(value);
    }
};

// Allocates with os_strdup so that the os_free in the callback matches.
char* heap_text(const char* t)
{
    return os_strdup(t);
}

TEST(PalDict, NewTableHasEightSlotsAndSixthKeyGrowsToThirtyTwo)
{
    pl_map_cfg cfg{};
    dict* d = dict_new(&cfg);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->size, 8u);
    for (uintptr_t k = 1; k <= 5; ++k) {
        ASSERT_EQ(dict_set(d, ikey(k), ikey(k * 10)), 0);
        EXPECT_EQ(d->size, 8u) << "after key " << k;
    }
    // The sixth key would bring the load to 18 against 16, so the table grows. Four times 6 live
    // keys is 24, and the next power of two is 32.
    ASSERT_EQ(dict_set(d, ikey(6), ikey(60)), 0);
    EXPECT_EQ(d->size, 32u);
    EXPECT_EQ(d->live, 6u);
    for (uintptr_t k = 1; k <= 6; ++k)
        EXPECT_EQ(dict_get(d, ikey(k), nullptr), ikey(k * 10));
    check_invariants(d);
    dict_exit(d);
}

TEST(PalDict, GrowthFollowsFourTimesLiveThenTwiceFrom64001)
{
    pl_map_cfg cfg{};
    dict* d = dict_new(&cfg);
    std::vector<uint64_t> sizes{d->size};
    // The size is recorded only when it changes, so the vector ends up as the exact list of growth
    // steps. For example, 22 keys in 32 slots gives 66 against 64, and 4 x 22 = 88 leads to 128.
    // At 87382 keys the factor is two: 174764 leads to 262144, where a factor of four would have
    // given 524288.
    for (uintptr_t k = 1; k <= 200000; ++k) {
        ASSERT_EQ(dict_set(d, ikey(k), ikey(k)), 0);
        if (d->size != sizes.back())
            sizes.push_back(d->size);
    }
    // 8 -> 32 (6 live) -> 128 (22) -> 512 (86) -> 2048 (342) -> 8192 (1366) -> 32768 (5462)
    // -> 131072 (21846, from below 64001: > 4 x live) -> 262144 (87382, > 2 x live)
    // -> 524288 (174763).
    std::vector<uint64_t> want{8, 32, 128, 512, 2048, 8192, 32768, 131072, 262144, 524288};
    EXPECT_EQ(sizes, want);
    check_invariants(d);
    dict_exit(d);
}

TEST(PalDict, ReplacingKeepsLiveAndFreesTheOldOwnedValueOnly)
{
    free_counter fc;
    pl_map_cfg cfg{};
    cfg.flags = PL_MAP_VAL_OWNED;
    cfg.free_cb = free_counter::cb;
    cfg.user = &fc;
    dict* d = dict_new(&cfg);
    char* a = heap_text("a");
    char* b = heap_text("b");
    ASSERT_EQ(dict_set(d, ikey(7), a), 0);
    ASSERT_EQ(dict_set(d, ikey(7), b), 0);
    EXPECT_EQ(d->live, 1u);
    // Only the address of a is compared here; its memory has already been released by the
    // callback.
    EXPECT_EQ(fc.freed.count(a), 1u);
    EXPECT_EQ(dict_get(d, ikey(7), nullptr), b);
    // The value it already holds: nothing is freed and the value stays usable.
    ASSERT_EQ(dict_set(d, ikey(7), b), 0);
    EXPECT_EQ(fc.freed.count(b), 0u);
    EXPECT_STREQ(static_cast<char*>(dict_get(d, ikey(7), nullptr)), "b");
    // Delete hands the value over; exit hands over the rest.
    fc.freed.clear();
    char* c = heap_text("c");
    ASSERT_EQ(dict_set(d, ikey(8), c), 0);
    ASSERT_EQ(dict_del(d, ikey(7)), 0);
    EXPECT_EQ(fc.freed.count(b), 1u);
    EXPECT_EQ(dict_del(d, ikey(7)), -1);
    // Dropping the record of b lets the final size of 1 prove that exit hands over c alone and
    // does not pass b a second time.
    fc.freed.clear();
    dict_exit(d);
    EXPECT_EQ(fc.freed.count(c), 1u);
    EXPECT_EQ(fc.freed.size(), 1u);
}

TEST(PalDict, CopiedTextValuesSurviveResettingTheirOwnCopy)
{
    pl_map_cfg cfg{};
    cfg.flags = 0x104;  // the thread-name registry's configuration
    dict* d = dict_new(&cfg);
    char name[16] = "worker_1";
    ASSERT_EQ(dict_set(d, ikey(1234), name), 0);
    // Overwriting the caller's buffer shows whether the dictionary kept the pointer or the text.
    strcpy(name, "changed");
    auto* got = static_cast<char*>(dict_get(d, ikey(1234), nullptr));
    ASSERT_NE(got, nullptr);
    EXPECT_NE(got, name);
    EXPECT_STREQ(got, "worker_1");
    // Setting the stored copy again must not read freed memory (ASan watches this).
    ASSERT_EQ(dict_set(d, ikey(1234), got), 0);
    // The value is looked up again instead of read through got, because the set may have replaced
    // the stored copy and left got dangling.
    EXPECT_STREQ(static_cast<char*>(dict_get(d, ikey(1234), nullptr)), "worker_1");
    ASSERT_EQ(dict_set(d, ikey(1234), "worker_2"), 0);
    EXPECT_STREQ(static_cast<char*>(dict_get(d, ikey(1234), nullptr)), "worker_2");
    EXPECT_EQ(d->live, 1u);
    // The key exists with a NULL value, so the lookup must return that NULL and not the fallback
    // 5, which is meant for absent keys.
    ASSERT_EQ(dict_set(d, ikey(99), nullptr), 0);
    EXPECT_EQ(dict_get(d, ikey(99), ival(5)), nullptr) << "a NULL value stays NULL";
    dict_exit(d);
}

TEST(PalDict, TextKeysCopiedOrUsedAsGiven)
{
    pl_map_cfg cfg{};
    cfg.flags = PL_MAP_KEY_STR_COPY;
    dict* d = dict_new(&cfg);
    char key[16] = "alpha";
    ASSERT_EQ(dict_set(d, key, ikey(1)), 0);
    strcpy(key, "beta");
    EXPECT_EQ(dict_get(d, "alpha", nullptr), ikey(1)) << "the dictionary keeps its own copy";
    EXPECT_EQ(dict_get(d, "beta", nullptr), nullptr);
    // This key lives at another address and dies at the end of the statement. The entry is found
    // by content, so the value is replaced and live stays at 1.
    ASSERT_EQ(dict_set(d, std::string("alpha").c_str(), ikey(2)), 0);
    EXPECT_EQ(d->live, 1u);
    EXPECT_EQ(dict_get(d, "alpha", nullptr), ikey(2));
    dict_exit(d);

    cfg.flags = PL_MAP_KEY_STR;
    d = dict_new(&cfg);
    // Without the copy flag the dictionary holds this very pointer, so the text must outlive the
    // dictionary.
    static const char k1[] = "one";
    ASSERT_EQ(dict_set(d, k1, ikey(1)), 0);
    dict_slot* s = dict_lookup(d, "one", nullptr);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->key, k1) << "used as given";
    // The hash covers the three characters without the terminating zero.
    EXPECT_EQ(s->hash, hash_murmur2("one", 3));
    dict_exit(d);
}

TEST(PalDict, IntegerKeyHashIsMurmurOfItsEightBytes)
{
    pl_map_cfg cfg{};
    dict* d = dict_new(&cfg);
    ASSERT_EQ(dict_set(d, ikey(0x1122334455667788ull), ikey(1)), 0);
    uint64_t h = 0;
    // The lookup reports the key's hash through its last argument even though only the hash is of
    // interest here. It is compared with a hash over the same integer's bytes as they lie in
    // memory.
    dict_lookup(d, ikey(0x1122334455667788ull), &h);
    uint64_t k = 0x1122334455667788ull;
    EXPECT_EQ(h, hash_murmur2(&k, 8));
    dict_exit(d);
}

// All keys hash alike: integer keys are still equal only when identical.
const void* same_bytes(const void*, uint64_t* len)
{
    static const char b[] = "x";
    *len = 1;
    return b;
}

TEST(PalDict, IntegerKeysWithEqualHashesAreDifferentEntries)
{
    pl_map_cfg cfg{};
    // With this callback every key yields the same byte and so the same hash, which forces all
    // entries onto one probe sequence.
    cfg.key_bytes = same_bytes;
    dict* d = dict_new(&cfg);
    ASSERT_EQ(dict_set(d, ikey(1), ikey(100)), 0);
    ASSERT_EQ(dict_set(d, ikey(2), ikey(200)), 0);
    EXPECT_EQ(d->live, 2u);
    EXPECT_EQ(dict_get(d, ikey(1), nullptr), ikey(100));
    EXPECT_EQ(dict_get(d, ikey(2), nullptr), ikey(200));
    // Far more keys than the first table holds, so the colliding entries must also survive several
    // moves to a larger table.
    for (uintptr_t k = 3; k <= 300; ++k)
        ASSERT_EQ(dict_set(d, ikey(k), ikey(k * 100)), 0);
    // Removing the odd keys leaves deleted slots among the even ones. The even keys are then found
    // only if a probe passes over deleted slots and does not stop there.
    for (uintptr_t k = 1; k <= 300; k += 2)
        ASSERT_EQ(dict_del(d, ikey(k)), 0);
    for (uintptr_t k = 1; k <= 300; ++k)
        EXPECT_EQ(dict_get(d, ikey(k), nullptr), k % 2 ? nullptr : ikey(k * 100)) << k;
    check_invariants(d);
    dict_exit(d);
}

// Two integer keys whose probes start at the same slot of an 8-slot table.
std::pair<uintptr_t, uintptr_t> colliding_pair()
{
    // Maps a start slot to the first key that begins there. Only 8 start slots exist, so a repeat
    // must turn up by k = 9 and the endless loop ends.
    std::unordered_map<uint64_t, uintptr_t> first;
    for (uintptr_t k = 1;; ++k) {
        uint64_t v = k;
        // The mask 7 is the table size minus one, which picks the start slot in a new 8-slot
        // table.
        uint64_t idx = hash_murmur2(&v, 8) & 7;
        auto it = first.find(idx);
        if (it != first.end())
            return {it->second, k};
        first[idx] = k;
    }
}

TEST(PalDict, DeletedSlotIsProbedThroughAndReused)
{
    auto [a, b] = colliding_pair();
    pl_map_cfg cfg{};
    dict* d = dict_new(&cfg);
    ASSERT_EQ(dict_set(d, ikey(a), ikey(1)), 0);
    ASSERT_EQ(dict_set(d, ikey(b), ikey(2)), 0);
    // Slot pointers stay valid through this test because two keys in 8 slots never cause a growth,
    // which would move the slots.
    dict_slot* sa = dict_lookup(d, ikey(a), nullptr);
    dict_slot* sb = dict_lookup(d, ikey(b), nullptr);
    ASSERT_NE(sa, sb);
    ASSERT_EQ(dict_del(d, ikey(a)), 0);
    EXPECT_TRUE(is_deleted(*sa));
    EXPECT_EQ(dict_get(d, ikey(b), nullptr), ikey(2)) << "the probe runs through the deleted slot";
    // b is found before any free slot; an absent key that probes through gets the deleted slot.
    EXPECT_EQ(dict_lookup(d, ikey(b), nullptr), sb);
    // The deleted slot is still counted in fill, so putting a back raises live from 1 to 2 and
    // leaves fill as it was.
    uint64_t fill = d->fill;
    ASSERT_EQ(dict_set(d, ikey(a), ikey(3)), 0);
    EXPECT_EQ(dict_lookup(d, ikey(a), nullptr), sa) << "the deleted slot is reused";
    EXPECT_EQ(d->fill, fill);
    EXPECT_EQ(d->live, 2u);
    check_invariants(d);
    dict_exit(d);
}

TEST(PalDict, DeletionsDoNotShrinkAndAnUnchangedResizeDoesNothing)
{
    pl_map_cfg cfg{};
    dict* d = dict_new(&cfg);
    for (uintptr_t k = 1; k <= 100; ++k)
        ASSERT_EQ(dict_set(d, ikey(k), ikey(k)), 0);
    // This is 512, reached when the 86th key filled the 128-slot table past its limit.
    uint64_t size = d->size;
    for (uintptr_t k = 1; k <= 90; ++k)
        ASSERT_EQ(dict_del(d, ikey(k)), 0);
    EXPECT_EQ(d->size, size);
    EXPECT_EQ(d->live, 10u);
    dict_slot* slots = d->slots;
    uint64_t fill = d->fill;
    // Ten live keys would fit a far smaller table, and the 512 slots are nowhere near crowded. The
    // same slot pointer and the same fill show that the table was neither shrunk nor rebuilt.
    ASSERT_EQ(dict_resize(d), 0);
    EXPECT_EQ(d->slots, slots);
    EXPECT_EQ(d->fill, fill);
    dict_exit(d);
}

// Churn with few live keys: the size cannot grow, so a table crowded with deleted slots is
// rebuilt at its own size and free slots remain for short probes.
TEST(PalDict, ChurnRebuildsAtTheSameSize)
{
    pl_map_cfg cfg{};
    dict* d = dict_new(&cfg);
    for (uintptr_t k = 1; k <= 6; ++k)
        ASSERT_EQ(dict_set(d, ikey(k), ikey(k)), 0);
    ASSERT_EQ(d->size, 32u);
    // Each step adds one key and removes the one added six steps earlier, so live moves between 6
    // and 7. At the limit of 22 taken slots, 4 x 7 = 28 again leads to 32, so the table is rebuilt
    // without growing.
    for (uintptr_t k = 7; k < 5000; ++k) {
        ASSERT_EQ(dict_set(d, ikey(k), ikey(k)), 0);
        ASSERT_EQ(dict_del(d, ikey(k - 6)), 0);
        ASSERT_EQ(d->size, 32u);
        ASSERT_LT(3 * d->fill, 2 * d->size);
    }
    // The last deletion was 4999 - 6 = 4993, so exactly these six keys remain.
    for (uintptr_t k = 4994; k < 5000; ++k)
        EXPECT_EQ(dict_get(d, ikey(k), nullptr), ikey(k));
    check_invariants(d);
    dict_exit(d);
}

// Null and all bits set mark free and deleted slots, so a real entry under either key could not be
// told from an empty place.
TEST(PalDict, ReservedKeysAreRefused)
{
    zqtest::LogCapture cap;
    pl_map_cfg cfg{};
    dict* d = dict_new(&cfg);
    EXPECT_EQ(dict_set(d, nullptr, ikey(1)), -1);
    EXPECT_EQ(dict_set(d, ikey(~uintptr_t(0)), ikey(1)), -1);
    EXPECT_EQ(d->live, 0u);
    // Reading or deleting the null key acts as for an absent key. Neither logs, which is why the
    // count below is 2 and covers just the two refused sets.
    EXPECT_EQ(dict_get(d, nullptr, ival(9)), ikey(9));
    EXPECT_EQ(dict_del(d, nullptr), -1);
    EXPECT_EQ(cap.count("chk_assert failed"), 2u);
    dict_exit(d);
}

TEST(PalDictDeath, ExitOfNullIsAHardCheck)
{
    // The call runs in a child process and the text is matched as a regular expression, hence the
    // escaped brackets.
    EXPECT_DEATH(dict_exit(nullptr), "expr\\[d!=NULL\\]: assert failed");
}

// Randomised model test: text keys copied, text values copied, against std::unordered_map.
TEST(PalDict, ModelTextKeysAndCopiedValues)
{
    pl_map_cfg cfg{};
    cfg.flags = PL_MAP_KEY_STR_COPY | PL_MAP_VAL_STR;
    dict* d = dict_new(&cfg);
    std::unordered_map<std::string, std::string> model;
    std::mt19937_64 rng(12345);
    for (int step = 0; step < 60000; ++step) {
        // With 3000 possible keys and 60000 steps, most operations meet a key seen before, so
        // replacement and reuse of deleted slots are exercised as well as insertion.
        std::string key = "k" + std::to_string(rng() % 3000);
        // Values 0 to 4 set, 5 to 7 delete, and 8 and 9 read.
        int op = static_cast<int>(rng() % 10);
        if (op < 5) {
            std::string val = "v" + std::to_string(rng());
            ASSERT_EQ(dict_set(d, key.c_str(), val.c_str()), 0);
            model[key] = val;
        } else if (op < 8) {
            int want = model.erase(key) ? 0 : -1;
            ASSERT_EQ(dict_del(d, key.c_str()), want);
        } else {
            auto* got = static_cast<char*>(dict_get(d, key.c_str(), nullptr));
            auto it = model.find(key);
            if (it == model.end()) {
                ASSERT_EQ(got, nullptr);
            } else {
                ASSERT_STREQ(got, it->second.c_str());
            }
        }
        ASSERT_EQ(d->live, model.size());
        // The full check walks every slot, so it runs only now and then, while the live count is
        // compared at each step.
        if (step % 5000 == 0) {
            check_invariants(d);
        }
    }
    for (auto& [k, v] : model)
        ASSERT_STREQ(static_cast<char*>(dict_get(d, k.c_str(), nullptr)), v.c_str());
    check_invariants(d);
    dict_exit(d);
}

// Randomised model test: integer keys, owned values handed to free_cb exactly once.
TEST(PalDict, ModelIntegerKeysOwnedValues)
{
    free_counter fc;
    pl_map_cfg cfg{};
    cfg.flags = PL_MAP_VAL_OWNED;
    cfg.free_cb = free_counter::cb;
    cfg.user = &fc;
    dict* d = dict_new(&cfg);
    std::unordered_map<uintptr_t, void*> model;
    std::mt19937_64 rng(777);
    uint64_t made = 0;
    for (int step = 0; step < 60000; ++step) {
        // The 1 keeps the key away from 0, which the dictionary refuses.
        uintptr_t key = 1 + rng() % 2000;
        int op = static_cast<int>(rng() % 10);
        if (op < 5) {
            void* v = os_malloc(8);
            ++made;
            ASSERT_EQ(dict_set(d, ikey(key), v), 0);
            auto it = model.find(key);
            if (it != model.end()) {
                // The replaced value must have been handed over exactly once during this set. The
                // pointer is only compared, not read.
                ASSERT_EQ(fc.freed.count(it->second), 1u);
            }
            model[key] = v;
        } else if (op < 8) {
            auto it = model.find(key);
            if (it == model.end()) {
                ASSERT_EQ(dict_del(d, ikey(key)), -1);
            } else {
                ASSERT_EQ(dict_del(d, ikey(key)), 0);
                ASSERT_EQ(fc.freed.count(it->second), 1u);
                model.erase(it);
            }
        } else {
            auto it = model.find(key);
            ASSERT_EQ(dict_get(d, ikey(key), nullptr), it == model.end() ? nullptr : it->second);
        }
        ASSERT_EQ(d->live, model.size());
        // The allocator may give a freed address out again, so records from one step must not be
        // left to confuse the next.
        fc.freed.clear();
    }
    check_invariants(d);
    // Taken before exit, which has to hand over one value for each key still in the model.
    size_t left = model.size();
    dict_exit(d);
    EXPECT_EQ(fc.freed.size(), left);
    // Shows that values were really replaced or deleted on the way, so the checks above were not
    // idle.
    EXPECT_GT(made, left);
}

}  // namespace
