// AVL tree: balance after every change, deletion replacement rule, ownership of keys and
// values, and a randomised model test against std::map.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "libpal/basic/pal_mem.h"
#include "libpal/comm/pal_map.h"
#include "support/zqtest.h"

namespace {

// Stores the number in the pointer itself, so such keys and values must never be dereferenced.
// Zero becomes null.
const void* ikey(uintptr_t k)
{
    return reinterpret_cast<const void*>(k);
}

uintptr_t kval(const void* k)
{
    return reinterpret_cast<uintptr_t>(k);
}

// Height of the subtree; checks order, stored balance and the AVL bound on the way.
int check_subtree(const avl_tree* t, const avl_node* n, const void* lo, const void* hi, uint64_t* count,
                  bool* ok)
{
    // An empty subtree has height 0, so a leaf has height 1.
    if (n == nullptr)
        return 0;
    ++*count;
    // The bounds are exclusive, so a duplicate key fails too. They come from all ancestors, not
    // just the parent: with root 5 and left child 3, a 7 to the right of 3 passes against 3 but
    // fails against the upper bound 5.
    if (lo != nullptr && t->compare(lo, n->key) >= 0)
        *ok = false;
    if (hi != nullptr && t->compare(n->key, hi) >= 0)
        *ok = false;
    int hl = check_subtree(t, n->left, lo, n->key, count, ok);
    int hr = check_subtree(t, n->right, n->key, hi, count, ok);
    // Balance is right height minus left height, so -1 means the left side is taller. The stored
    // value must equal the one computed from the real heights as well as lie in range.
    if (n->balance != hr - hl || n->balance < -1 || n->balance > 1)
        *ok = false;
    // A fault only clears ok and the walk goes on, so the node count is complete either way.
    return 1 + std::max(hl, hr);
}

// For integer keys the lower bound 0 is "none"; tests use keys from 1 on.
::testing::AssertionResult tree_valid(const avl_tree* t)
{
    uint64_t count = 0;
    bool ok = true;
    check_subtree(t, t->root, nullptr, nullptr, &count, &ok);
    if (!ok)
        return ::testing::AssertionFailure() << "order or balance broken";
    // Catches nodes lost or linked twice in a rotation, and a count that was not updated.
    if (count != t->count)
        return ::testing::AssertionFailure() << "count " << t->count << " but " << count << " nodes";
    return ::testing::AssertionSuccess();
}

// Builds a tree from a zeroed config. Flags of 0 mean keys compared as plain numbers and values
// the tree does not free; the text tests pass their own flags. The config is a local, so the tree
// must not refer to it after avl_new returns.
avl_tree* int_tree(uint32_t flags = 0)
{
    pl_map_cfg cfg{};
    cfg.kind = PL_MAP_KIND_AVL;
    cfg.flags = flags;
    return avl_new(&cfg);
}

TEST(PalAvl, AscendingInsertsStayBalanced)
{
    avl_tree* t = int_tree();
    ASSERT_NE(t, nullptr);
    for (uintptr_t k = 1; k <= 1000; ++k) {
        ASSERT_EQ(avl_insert(t, ikey(k), ikey(k + 1)), 1);
        ASSERT_TRUE(tree_valid(t)) << "after " << k;
    }
    EXPECT_EQ(t->count, 1000u);
    // 1000 ascending keys form a tree of height 10 (the best possible).
    uint64_t count = 0;
    bool ok = true;
    // Nine levels hold at most 511 nodes and ten hold 1023, so no binary tree with 1000 nodes can
    // be lower.
    EXPECT_EQ(check_subtree(t, t->root, nullptr, nullptr, &count, &ok), 10);
    for (uintptr_t k = 1; k <= 1000; ++k)
        ASSERT_EQ(avl_find(t, ikey(k)), ikey(k + 1));
    EXPECT_EQ(avl_find(t, ikey(1001)), nullptr);
    avl_destroy(t);
}

TEST(PalAvl, DescendingAndZigZagInsertsStayBalanced)
{
    avl_tree* t = int_tree();
    // The key is unsigned, so the loop has to stop at 1. A test for k >= 0 would always hold, and
    // the key would wrap around.
    for (uintptr_t k = 1000; k >= 1; --k)
        ASSERT_EQ(avl_insert(t, ikey(k), nullptr), 1);
    ASSERT_TRUE(tree_valid(t));
    avl_destroy(t);
    // Double rotations: every triple goes high, low, middle (3, 1, 2, then 6, 4, 5, ...),
    // and a second pass fills the gaps from both ends.
    t = int_tree();
    for (uintptr_t b = 0; b < 300; ++b) {
        // The middle key lands between the two before it, as the right child of a left child,
        // which a single rotation cannot balance. For b = 1 the keys are 13, 11 and 12.
        for (uintptr_t k : {b * 10 + 3, b * 10 + 1, b * 10 + 2}) {
            ASSERT_EQ(avl_insert(t, ikey(k), nullptr), 1);
            ASSERT_TRUE(tree_valid(t)) << k;
        }
    }
    for (uintptr_t b = 0; b < 150; ++b) {
        // One key climbs from 5 to 1495 and the other falls from 2995 to 1505. All end in 5, so
        // none repeats an earlier key and each insert must return 1.
        for (uintptr_t k : {b * 10 + 5, 2995 - b * 10}) {
            ASSERT_EQ(avl_insert(t, ikey(k), nullptr), 1);
            ASSERT_TRUE(tree_valid(t)) << k;
        }
    }
    avl_destroy(t);
}

TEST(PalAvl, TwoChildNodeIsReplacedByPredecessorOrSuccessor)
{
    // The first key must be the root once all keys are in, so each list is ordered to need no
    // rotation at the top. That root then has two children and is the node deleted.
    struct Case {
        const char* name;
        std::vector<uintptr_t> keys;
        uintptr_t del;
        uintptr_t new_root;
    };
    // The replacement comes from the taller side, and from the left when both are equal. In {3, 2,
    // 4, 1} the left side of 3 has height 2 and the right side 1, so 2 moves up.
    const Case cases[] = {
        {"balance 0 takes the predecessor", {2, 1, 3}, 2, 1},
        {"balance -1 takes the predecessor", {3, 2, 4, 1}, 3, 2},
        {"balance +1 takes the successor", {2, 1, 3, 4}, 2, 3},
    };
    for (const Case& c : cases) {
        avl_tree* t = int_tree();
        for (uintptr_t k : c.keys)
            ASSERT_EQ(avl_insert(t, ikey(k), nullptr), 1);
        ASSERT_EQ(kval(t->root->key), c.keys[0]) << c.name;
        ASSERT_TRUE(avl_del(t, ikey(c.del))) << c.name;
        EXPECT_EQ(kval(t->root->key), c.new_root) << c.name;
        EXPECT_TRUE(tree_valid(t)) << c.name;
        // Deleting the key again reports false, so the first call really removed it and left no
        // second copy.
        EXPECT_FALSE(avl_del(t, ikey(c.del))) << c.name;
        avl_destroy(t);
    }
}

TEST(PalAvl, ReplaceKeepsCountAndReturnsZero)
{
    avl_tree* t = int_tree();
    EXPECT_EQ(avl_insert(t, ikey(5), ikey(50)), 1);
    EXPECT_EQ(avl_insert(t, ikey(5), ikey(51)), 0);
    EXPECT_EQ(t->count, 1u);
    EXPECT_EQ(avl_find(t, ikey(5)), ikey(51));
    avl_destroy(t);
}

// Records each value handed to the callback and then frees it, as ownership passes with the call.
// It is a multiset so that a value handed over twice counts as two.
struct free_counter {
    std::multiset<void*> freed;
    static void cb(void* user, void* value)
    {
        static_cast<free_counter*>(user)->freed.insert(value);
        os_free(value);
    }
};

TEST(PalAvl, OwnedValuesByFreeCallbackAreHandedOverOnce)
{
    free_counter fc;
    pl_map_cfg cfg{};
    cfg.kind = PL_MAP_KIND_AVL;
    cfg.flags = PL_MAP_VAL_FREE_CB;
    cfg.free_cb = free_counter::cb;
    cfg.user = &fc;
    avl_tree* t = avl_new(&cfg);
    void* a = os_malloc(4);
    void* b = os_malloc(4);
    ASSERT_EQ(avl_insert(t, ikey(1), a), 1);
    // Replacing the value hands the old one, a, to the callback and leaves b in the tree.
    ASSERT_EQ(avl_insert(t, ikey(1), b), 0);
    EXPECT_EQ(fc.freed.count(a), 1u);
    // The value it already holds is not freed.
    ASSERT_EQ(avl_insert(t, ikey(1), b), 0);
    EXPECT_EQ(fc.freed.count(b), 0u);
    EXPECT_EQ(avl_find(t, ikey(1)), b);
    ASSERT_TRUE(avl_del(t, ikey(1)));
    EXPECT_EQ(fc.freed.count(b), 1u);
    // The allocator may give c the address of a block freed above, so old entries would spoil the
    // counts.
    fc.freed.clear();
    void* c = os_malloc(4);
    ASSERT_EQ(avl_insert(t, ikey(2), c), 1);
    avl_destroy(t);
    EXPECT_EQ(fc.freed.count(c), 1u);
    EXPECT_EQ(fc.freed.size(), 1u);
}

// Values freed with os_free (0x200); leaks and double frees are caught by ASan.
TEST(PalAvl, OsFreedValuesAndSameValueReset)
{
    avl_tree* t = int_tree(PL_MAP_VAL_OWNED);
    void* a = os_malloc(16);
    ASSERT_EQ(avl_insert(t, ikey(1), a), 1);
    ASSERT_EQ(avl_insert(t, ikey(1), a), 0);
    // Writes through a after it was set a second time. If that insert had freed it, ASan would
    // report this line.
    memset(a, 1, 16);  // still ours to use
    // Here the value really changes, so the tree frees a and takes over the new block.
    ASSERT_EQ(avl_insert(t, ikey(1), os_malloc(16)), 0);
    for (uintptr_t k = 2; k < 100; ++k)
        ASSERT_EQ(avl_insert(t, ikey(k), os_malloc(8)), 1);
    // Deletes every third key, so some values are freed by avl_del and the rest by avl_destroy.
    for (uintptr_t k = 2; k < 100; k += 3)
        ASSERT_TRUE(avl_del(t, ikey(k)));
    avl_destroy(t);
}

TEST(PalAvl, TextKeysAndValuesAreCopiedIntoThePool)
{
    avl_tree* t = int_tree(PL_MAP_KEY_STR_COPY | PL_MAP_VAL_STR);
    char key[16] = "delta";
    char val[16] = "four";
    ASSERT_EQ(avl_insert(t, key, val), 1);
    // Overwrites the caller's buffers after the insert. The lookups below work only if the tree
    // kept its own copies of key and value.
    strcpy(key, "zzz");
    strcpy(val, "xxx");
    auto* got = static_cast<char*>(avl_find(t, "delta"));
    ASSERT_NE(got, nullptr);
    EXPECT_STREQ(got, "four");
    // Resetting with the stored copy itself must not read freed memory.
    ASSERT_EQ(avl_insert(t, "delta", got), 0);
    EXPECT_STREQ(static_cast<char*>(avl_find(t, "delta")), "four");
    ASSERT_EQ(avl_insert(t, std::string("delta").c_str(), "five"), 0);
    EXPECT_STREQ(static_cast<char*>(avl_find(t, "delta")), "five");
    EXPECT_EQ(avl_find(t, "zzz"), nullptr);
    const char* words[] = {"m", "c", "x", "a", "e", "q", "z", "b"};
    for (const char* w : words)
        ASSERT_EQ(avl_insert(t, w, w), 1);
    ASSERT_TRUE(tree_valid(t));
    // At this point m has two children, e and x, and the right side is taller, so its successor q
    // takes its place. The lookup of q below checks that the value moved along with the key.
    ASSERT_TRUE(avl_del(t, "m"));
    EXPECT_EQ(avl_find(t, "m"), nullptr);
    EXPECT_STREQ(static_cast<char*>(avl_find(t, "q")), "q");
    avl_destroy(t);
}

TEST(PalAvl, TextKeysUsedAsGivenCompareAsTexts)
{
    avl_tree* t = int_tree(PL_MAP_KEY_STR);
    static const char k1[] = "b";
    ASSERT_EQ(avl_insert(t, k1, ikey(2)), 1);
    EXPECT_EQ(avl_find(t, std::string("b").c_str()), ikey(2));
    // Compares pointers: the tree keeps the caller's key itself, so the text must outlive the
    // tree. The lookup above used another pointer with the same text, so ordering goes by content.
    EXPECT_EQ(t->root->key, k1);
    avl_destroy(t);
}

TEST(PalAvl, UnsupportedAllocatorTypeIsAHardCheck)
{
    pl_map_cfg cfg{};
    cfg.kind = PL_MAP_KIND_AVL;
    cfg.slab_type = 1;
    // avl_new ends the process here instead of returning null. The pattern is the log line of a
    // failed hard check on the expression 0.
    EXPECT_DEATH(avl_new(&cfg), "expr\\[0\\]: assert failed");
}

// Randomised model test against std::map, with balance and order checked along the way.
TEST(PalAvl, ModelIntegerKeys)
{
    avl_tree* t = int_tree();
    std::map<uintptr_t, uintptr_t> model;
    // The fixed seed makes a failing step come up again on the next run.
    std::mt19937_64 rng(4242);
    for (int step = 0; step < 40000; ++step) {
        // Keys run from 1 to 3000. Zero is left out because check_subtree takes a null key as a
        // missing bound.
        uintptr_t key = 1 + rng() % 3000;
        // Half of the steps insert, three in ten delete and two in ten look up, so the tree grows
        // while keys are also replaced and removed.
        int op = static_cast<int>(rng() % 10);
        if (op < 5) {
            // Setting the lowest bit keeps the value from being 0, which avl_find would return as
            // null, just as for a missing key.
            uintptr_t val = rng() | 1;
            int want = model.count(key) ? 0 : 1;
            ASSERT_EQ(avl_insert(t, ikey(key), ikey(val)), want);
            model[key] = val;
        } else if (op < 8) {
            bool want = model.erase(key) != 0;
            ASSERT_EQ(avl_del(t, ikey(key)), want);
        } else {
            auto it = model.find(key);
            ASSERT_EQ(avl_find(t, ikey(key)), it == model.end() ? nullptr : ikey(it->second));
        }
        ASSERT_EQ(t->count, model.size());
        // The full check visits every node, so it runs only every 500 steps, while the count is
        // compared after each one.
        if (step % 500 == 0) {
            ASSERT_TRUE(tree_valid(t)) << "step " << step;
        }
    }
    ASSERT_TRUE(tree_valid(t));
    // In-order walk equals the model's order.
    std::vector<uintptr_t> walk;
    std::vector<const avl_node*> stack;
    // In-order walk without recursion: push nodes down the left side, visit the last one pushed,
    // then go on with its right subtree. It ends when no node is pending and the stack is empty.
    for (const avl_node* n = t->root; n != nullptr || !stack.empty();) {
        while (n != nullptr) {
            stack.push_back(n);
            n = n->left;
        }
        n = stack.back();
        stack.pop_back();
        walk.push_back(kval(n->key));
        n = n->right;
    }
    std::vector<uintptr_t> want;
    for (auto& kv : model)
        want.push_back(kv.first);
    EXPECT_EQ(walk, want);
    // Delete everything in random order.
    std::shuffle(want.begin(), want.end(), rng);
    for (uintptr_t k : want) {
        ASSERT_TRUE(avl_del(t, ikey(k)));
        ASSERT_EQ(avl_find(t, ikey(k)), nullptr);
    }
    // The tree has to be empty but still usable, as avl_destroy is called on it next.
    EXPECT_EQ(t->root, nullptr);
    EXPECT_EQ(t->count, 0u);
    avl_destroy(t);
}

TEST(PalAvl, ModelCopiedTextKeysAndValues)
{
    avl_tree* t = int_tree(PL_MAP_KEY_STR_COPY | PL_MAP_VAL_STR);
    std::map<std::string, std::string> model;
    std::mt19937_64 rng(99);
    for (int step = 0; step < 30000; ++step) {
        std::string key = "key" + std::to_string(rng() % 1500);
        int op = static_cast<int>(rng() % 10);
        if (op < 5) {
            // Up to 39 letters plus the step number, such as "vvv12" in step 12. Replacements
            // therefore grow and shrink the stored text, and no two steps write the same value.
            std::string val = std::string(rng() % 40, 'v') + std::to_string(step);
            // The model is asked before the next line updates it. After that the key would always
            // be present and a new key would wrongly be expected to return 0.
            ASSERT_EQ(avl_insert(t, key.c_str(), val.c_str()), model.count(key) ? 0 : 1);
            model[key] = val;
        } else if (op < 8) {
            ASSERT_EQ(avl_del(t, key.c_str()), model.erase(key) != 0);
        } else {
            auto* got = static_cast<char*>(avl_find(t, key.c_str()));
            auto it = model.find(key);
            if (it == model.end()) {
                ASSERT_EQ(got, nullptr);
            } else {
                ASSERT_STREQ(got, it->second.c_str());
            }
        }
        ASSERT_EQ(t->count, model.size());
    }
    ASSERT_TRUE(tree_valid(t));
    avl_destroy(t);
}

}  // namespace
