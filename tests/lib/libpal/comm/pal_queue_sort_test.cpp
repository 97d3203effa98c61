// Quicksort, binary search, comparator tables, id tables, arrays, the intrusive list and the
// integer helpers.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "libpal/basic/pal_mem.h"
#include "libpal/comm/pal_queue.h"
#include "support/zqtest.h"

namespace {

// ---- quicksort ----

// An element of a chosen size whose first 4 bytes are the key; the rest carries a checksum of
// the key so that a torn exchange shows.
template <size_t N>
struct Elem {
    uint32_t key;
    // Brings the element to N bytes in total, so one template covers many element sizes.
    unsigned char pad[N - 4];
};

// The padding depends on the key alone, so the right bytes can be rebuilt later from the key. For
// key 2, pad[3] is 2 * 31 + 3 = 65.
template <size_t N>
Elem<N> make_elem(uint32_t key) {
    Elem<N> e;
    e.key = key;
    for (size_t i = 0; i < N - 4; i++)
        e.pad[i] = static_cast<unsigned char>(key * 31 + i);
    return e;
}

// Copies the key out, which asks nothing of the element's alignment, and compares without
// subtracting, since a difference of two unsigned values would wrap. It works for any element that
// starts with a 32-bit key.
template <size_t N>
int cmp_elem(const void* a, const void* b) {
    uint32_t x, y;
    memcpy(&x, a, 4);
    memcpy(&y, b, 4);
    return x < y ? -1 : (x > y ? 1 : 0);
}

// Sorts elements with pl_qsort and bare keys with std::sort, then compares them place by place.
// Equal keys have equal padding, so the order among them cannot cause a false failure.
template <size_t N>
void check_sort_against_std(const std::vector<uint32_t>& keys) {
    std::vector<Elem<N>> v;
    for (uint32_t k : keys)
        v.push_back(make_elem<N>(k));
    pl_qsort(v.data(), v.size(), sizeof(Elem<N>), cmp_elem<N>);
    std::vector<uint32_t> want = keys;
    std::sort(want.begin(), want.end());
    ASSERT_EQ(v.size(), want.size());
    for (size_t i = 0; i < v.size(); i++) {
        ASSERT_EQ(v[i].key, want[i]) << "n=" << keys.size() << " i=" << i;
        // Rebuilds the whole element from the key found there. Bytes left over from another
        // element would differ from it.
        Elem<N> ref = make_elem<N>(v[i].key);
        ASSERT_EQ(memcmp(&v[i], &ref, sizeof(ref)), 0) << "torn element at " << i;
    }
}

// A range of 0 means the full 32 bits. The seed comes from the caller, so a failing input can be
// produced again.
std::vector<uint32_t> random_keys(size_t n, uint32_t range, uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<uint32_t> k(n);
    for (auto& x : k)
        x = range ? rng() % range : rng();
    return k;
}

TEST(PalSort, RandomArraysOfManySizesMatchStdSort) {
    // Every length up to 64 is tried, which covers empty input and both sides of the switch from
    // insertion to partitioning.
    for (size_t n = 0; n <= 64; n++) {
        // A range of 2 leaves long runs of equal keys, 10 gives a mix, and 0 gives nearly distinct
        // keys.
        for (uint32_t range : {2u, 10u, 0u}) {
            auto keys = random_keys(n, range, static_cast<uint32_t>(n * 7 + range));
            check_sort_against_std<4>(keys);
            check_sort_against_std<24>(keys);
        }
    }
    for (size_t n : {100u, 1000u, 10007u}) {
        for (uint32_t range : {3u, 100u, 0u}) {
            auto keys = random_keys(n, range, static_cast<uint32_t>(n + range));
            check_sort_against_std<8>(keys);
            check_sort_against_std<100>(keys);  // larger than the exchange chunk
        }
    }
}

TEST(PalSort, SingleByteElements) {
    std::vector<unsigned char> v(5000);
    std::mt19937 rng(5);
    for (auto& c : v)
        c = static_cast<unsigned char>(rng());
    std::vector<unsigned char> want = v;
    std::sort(want.begin(), want.end());
    // Both bytes are widened to int first, so the difference stays between -255 and 255 and cannot
    // overflow.
    pl_qsort(v.data(), v.size(), 1, [](const void* a, const void* b) {
        return int(*static_cast<const unsigned char*>(a)) - int(*static_cast<const unsigned char*>(b));
    });
    EXPECT_EQ(v, want);
}

// Orders like these can give a simple pivot choice very uneven parts. At 200000 elements, a
// recursion as deep as the input is long could exhaust the stack.
TEST(PalSort, ShapedInputsSortWithoutDeepRecursion) {
    const size_t n = 200000;
    std::vector<std::vector<uint32_t>> shapes;
    std::vector<uint32_t> k(n);
    for (size_t i = 0; i < n; i++)
        k[i] = static_cast<uint32_t>(i);
    shapes.push_back(k);  // sorted
    std::reverse(k.begin(), k.end());
    shapes.push_back(k);  // reversed
    // Rises from 0 to 99999 and then falls from 100000 to 1, so most values occur twice, once on
    // each side.
    for (size_t i = 0; i < n; i++)
        k[i] = static_cast<uint32_t>(i < n / 2 ? i : n - i);
    shapes.push_back(k);  // organ pipe
    // Even places hold 0 and odd places keep their index, which gives 100000 equal keys spread
    // among distinct ones.
    for (size_t i = 0; i < n; i++)
        k[i] = static_cast<uint32_t>(i % 2 ? i : 0);
    shapes.push_back(k);  // half equal
    for (auto& s : shapes)
        check_sort_against_std<4>(s);
}

// A global, because the comparator is a plain function and has no argument through which to pass a
// counter. It must be set to 0 before each measured sort.
int g_compares = 0;
int counting_cmp(const void* a, const void* b) {
    g_compares++;
    return cmp_elem<4>(a, b);
}

TEST(PalSort, SmallPartsUseInsertionAndEqualKeysOnePass) {
    // Up to 9 elements: insertion only, so a sorted input costs n-1 comparisons.
    for (size_t n : {0u, 1u, 2u, 9u}) {
        std::vector<uint32_t> v(n);
        for (size_t i = 0; i < n; i++)
            v[i] = static_cast<uint32_t>(i);
        g_compares = 0;
        pl_qsort(v.data(), n, 4, counting_cmp);
        // The case below 2 is split off because n - 1 would wrap for an unsigned 0. For 9 sorted
        // elements the count is 8, one comparison per neighbouring pair.
        EXPECT_EQ(g_compares, n < 2 ? 0 : static_cast<int>(n - 1)) << n;
    }
    // From 10 on the partition runs: more than n-1 comparisons on the same input.
    std::vector<uint32_t> ten(10);
    for (uint32_t i = 0; i < 10; i++)
        ten[i] = i;
    g_compares = 0;
    pl_qsort(ten.data(), 10, 4, counting_cmp);
    EXPECT_GT(g_compares, 9);
    EXPECT_TRUE(std::is_sorted(ten.begin(), ten.end()));
    // 1000 equal keys: pivot choice (3) plus one comparison per other element.
    std::vector<uint32_t> same(1000, 42);
    g_compares = 0;
    pl_qsort(same.data(), same.size(), 4, counting_cmp);
    // The limit is 1002 comparisons, which leaves no room for a second pass over the equal keys.
    // They must drop out of the work after one partition.
    EXPECT_LE(g_compares, 3 + 999);
}

TEST(PalSort, EqualKeysDoNotKeepTheirOrder) {
    // Holds the starting position in seq. The comparator reads only the first four bytes, so seq
    // cannot influence the order.
    struct KV {
        uint32_t key;
        uint32_t seq;
    };
    std::vector<KV> v;
    // Forty elements are enough to reach the partition step, which is what moves equal keys past
    // each other.
    for (uint32_t i = 0; i < 40; i++)
        v.push_back({i % 3, i});
    pl_qsort(v.data(), v.size(), sizeof(KV), cmp_elem<8>);
    bool in_order = true;
    for (size_t i = 1; i < v.size(); i++) {
        ASSERT_LE(v[i - 1].key, v[i].key);
        if (v[i - 1].key == v[i].key && v[i - 1].seq > v[i].seq)
            in_order = false;
    }
    EXPECT_FALSE(in_order);  // the sort is not stable
}

// ---- binary search ----

int cmp_i32_key(const void* key, const void* elem) {
    // The two arguments are not alike: the first is the searched key and the second an element of
    // the array. A comparator made for searching relies on pl_bsearch keeping that order.
    int32_t a = *static_cast<const int32_t*>(key), b;
    memcpy(&b, elem, 4);
    return a < b ? -1 : (a > b ? 1 : 0);
}

TEST(PalBsearch, FindsOrMisses) {
    const int32_t v[] = {1, 3, 5};
    struct Case {
        int32_t key;
        int64_t want;
    };
    // Besides the hits at both ends and in the middle, the misses fall between elements (4), below
    // the first (0) and above the last (6).
    for (Case c : {Case{5, 2}, Case{1, 0}, Case{3, 1}, Case{4, -1}, Case{0, -1}, Case{6, -1}}) {
        EXPECT_EQ(pl_bsearch(&c.key, v, 3, 4, cmp_i32_key), c.want) << c.key;
    }
    int32_t k = 1;
    // With a count of 0 no element may be read, and the answer is the same -1 as for any miss.
    EXPECT_EQ(pl_bsearch(&k, v, 0, 4, cmp_i32_key), -1);
}

TEST(PalBsearch, AgreesWithStdOnRandomSortedArrays) {
    std::mt19937 rng(77);
    for (int round = 0; round < 200; round++) {
        size_t n = rng() % 50;
        std::vector<int32_t> v(n);
        for (auto& x : v)
            x = static_cast<int32_t>(rng() % 100) - 50;
        std::sort(v.begin(), v.end());
        // The values lie between -50 and 49, so the keys run past both ends.
        for (int32_t key = -52; key <= 52; key++) {
            int64_t i = pl_bsearch(&key, v.data(), n, 4, cmp_i32_key);
            bool present = std::binary_search(v.begin(), v.end(), key);
            ASSERT_EQ(i >= 0, present);
            if (i >= 0) {
                // Duplicates are likely, and the search may land on any of them. The value at the
                // index is therefore checked, not the index itself.
                ASSERT_EQ(v[i], key);
            }
        }
    }
}

TEST(PalBsearch, StringKeyComparators) {
    const char* names[] = {"alpha", "beta", "delta", "gamma"};
    // The key is the text itself, while each element is a pointer to a text, so the comparator
    // follows one pointer on the element side only.
    EXPECT_EQ(pl_bsearch("delta", names, 4, sizeof(char*), cmp_str_key), 2);
    EXPECT_EQ(pl_bsearch("epsilon", names, 4, sizeof(char*), cmp_str_key), -1);

    struct Rec {
        const char* name;
        int value;
    };
    Rec recs[] = {{"a", 1}, {"m", 2}, {"z", 3}};
    void* ptrs[] = {&recs[0], &recs[1], &recs[2]};
    // Here an element points to a record, and the text is reached through the record's first
    // member. One more pointer is followed than with cmp_str_key, so name has to stay first in
    // Rec.
    EXPECT_EQ(pl_bsearch("z", ptrs, 3, sizeof(void*), cmp_str_key_ref), 2);
    EXPECT_EQ(pl_bsearch("b", ptrs, 3, sizeof(void*), cmp_str_key_ref), -1);
}

// ---- comparator tables ----

template <typename T>
const void* as_value(T v) {
    // Puts the value into the pointer itself. Going through uintptr_t widens smaller types with a
    // plain integer conversion before the cast.
    return reinterpret_cast<const void*>(static_cast<uintptr_t>(v));
}

TEST(PalCompare, ValueTypesAscendingAndDescending) {
    // The largest unsigned value must sort last. A signed comparison would read it as -1 and put
    // it first.
    uint64_t u1 = 5, u2 = UINT64_MAX;
    int8_t c1 = -3, c2 = 7;
    int32_t i1 = -100000, i2 = 2;
    const char* s1 = "abc";
    const char* s2 = "abd";
    void* p1 = &u1;
    void* p2 = &u2;
    // The order of two local variables in memory is not fixed, so the pointers are swapped if
    // needed to make p1 the smaller one.
    if (p1 > p2)
        std::swap(p1, p2);
    struct Case {
        int32_t type;
        const void* a;
        const void* b;  // a < b
    };
    // In each pair of types the even number takes the value in the pointer and the odd number
    // takes its address. The signed values are first cast to unsigned, so -3 arrives as 253 and
    // the comparator must narrow it back to a signed type to find it below 7.
    const Case cases[] = {
        {14, as_value(u1), as_value(u2)},
        {15, &u1, &u2},
        {16, as_value(static_cast<uint8_t>(c1)), as_value(static_cast<uint8_t>(c2))},
        {17, &c1, &c2},
        {22, as_value(static_cast<uint32_t>(i1)), as_value(static_cast<uint32_t>(i2))},
        {23, &i1, &i2},
        {24, p1, p2},
        {25, &p1, &p2},
        {28, s1, s2},
        {29, &s1, &s2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        pl_cmp_fn asc = cmp_val_get_proc(c.type, 0);
        pl_cmp_fn desc = cmp_val_get_proc(c.type, 1);
        ASSERT_NE(asc, nullptr);
        ASSERT_NE(desc, nullptr);
        // The results are checked for exactly -1, 0 and 1, not merely for their sign.
        EXPECT_EQ(asc(c.a, c.b), -1);
        EXPECT_EQ(asc(c.b, c.a), 1);
        EXPECT_EQ(asc(c.a, c.a), 0);
        EXPECT_EQ(desc(c.a, c.b), 1);
        EXPECT_EQ(desc(c.b, c.a), -1);
        EXPECT_EQ(desc(c.b, c.b), 0);
    }
}

TEST(PalCompare, UnlistedValueTypeLogsAndGivesNull) {
    for (int32_t type : {18, 0, 30}) {
        // Made anew for each type, so a message logged for an earlier type cannot satisfy the
        // check.
        zqtest::LogCapture cap;
        EXPECT_EQ(cmp_val_get_proc(type, 0), nullptr);
        EXPECT_TRUE(cap.contains(LOG2_ERR, "val_type=" + std::to_string(type) + " not support"));
    }
}

TEST(PalCompare, ArrayModes) {
    const char* texts[] = {"pear", "apple", "fig"};
    struct Rec {
        const char* name;
    };
    Rec recs[] = {{"pear"}, {"apple"}, {"fig"}};
    // Bits 1 and 2, alone or together, all lead to the same ordering of an array of text pointers.
    for (uint32_t mode : {1u, 2u, 3u}) {
        std::vector<const char*> v(texts, texts + 3);
        pl_qsort(v.data(), 3, sizeof(char*), cmp_array_get_proc(mode, nullptr, 0));
        EXPECT_EQ(std::vector<std::string>(v.begin(), v.end()),
                  (std::vector<std::string>{"apple", "fig", "pear"}));
        pl_qsort(v.data(), 3, sizeof(char*), cmp_array_get_proc(mode, nullptr, 1));
        EXPECT_EQ(std::vector<std::string>(v.begin(), v.end()),
                  (std::vector<std::string>{"pear", "fig", "apple"}));
    }
    std::vector<void*> rp = {&recs[0], &recs[1], &recs[2]};
    // Mode 8 is for pointers to records that begin with a text pointer, so the comparator goes
    // through the record to reach the name.
    pl_qsort(rp.data(), 3, sizeof(void*), cmp_array_get_proc(8, nullptr, 0));
    EXPECT_STREQ(static_cast<Rec*>(rp[0])->name, "apple");
    EXPECT_STREQ(static_cast<Rec*>(rp[2])->name, "pear");
    pl_qsort(rp.data(), 3, sizeof(void*), cmp_array_get_proc(8, nullptr, 1));
    EXPECT_STREQ(static_cast<Rec*>(rp[0])->name, "pear");

    int cells[3];
    // The pointers are into one array, so the order of their addresses is known. The cells are
    // never given values, which is fine while only addresses are compared.
    std::vector<void*> pp = {&cells[2], &cells[0], &cells[1]};
    pl_qsort(pp.data(), 3, sizeof(void*), cmp_array_get_proc(4, nullptr, 0));
    EXPECT_EQ(pp, (std::vector<void*>{&cells[0], &cells[1], &cells[2]}));
    // Both bits 4 and 8 are set and 4 has to win. Under 8 the cells would be taken for records and
    // their contents for text pointers.
    pl_qsort(pp.data(), 3, sizeof(void*), cmp_array_get_proc(0xC, nullptr, 1));  // 4 before 8
    EXPECT_EQ(pp, (std::vector<void*>{&cells[2], &cells[1], &cells[0]}));

    pl_cmp_fn user = cmp_str_key;
    // With mode 0 the caller's function comes back as it is. The descending flag does not reverse
    // it, so the function must do that itself.
    EXPECT_EQ(cmp_array_get_proc(0, user, 1), user);
    zqtest::LogCapture cap;
    EXPECT_EQ(cmp_array_get_proc(0x10, nullptr, 0), nullptr);
    EXPECT_TRUE(cap.contains(LOG2_ERR, "mode=0x10 not support"));
}

// ---- id tables ----

TEST(PalIdTable, LookupsSetsAndMissTexts) {
    id_table_row direct[] = {{0, "zero"}, {1, "one"}, {2, "two"}};
    id_table_row shuffled[] = {{20, "twenty"}, {3, "three"}, {-5, "minus"}, {7, "seven"}, {3, "dup"}};
    id_table_row sorted[] = {{-5, "minus"}, {3, "three"}, {20, "twenty"}, {40, "forty"}};
    // Copies the text into a string, so the checks compare contents and not addresses.
    auto text = [](const void* v) { return std::string(static_cast<const char*>(v)); };

    EXPECT_EQ(text(id_table_get(1, direct, 3)), "one");
    // Id 3 stands at indexes 1 and 4, and index 3 holds id 7. The direct look at index 3 therefore
    // fails, and the search from the front finds "three" before "dup".
    EXPECT_EQ(text(id_table_get(3, shuffled, 5)), "three");  // the first row with the id
    EXPECT_EQ(text(id_table_get(-5, shuffled, 5)), "minus");
    EXPECT_EQ(text(id_table_get(7, shuffled, 5)), "seven");
    // A row at the id's index holding that id is taken at once, before any search.
    EXPECT_EQ(text(id_table_get(4, std::array<id_table_row, 5>{{{4, "first"}, {1, "a"}, {2, "b"},
                                                                {3, "c"}, {4, "direct"}}}
                                      .data(), 5)),
              "direct");
    EXPECT_EQ(text(id_table_get_sorted(40, sorted, 4)), "forty");
    EXPECT_EQ(text(id_table_get_sorted(-5, sorted, 4)), "minus");
    EXPECT_EQ(text(id_table_get(7, direct, 3)), "unkown(7)");
    // A negative id must not be used as an index. It goes to the search and ends as a miss.
    EXPECT_EQ(text(id_table_get(-1, direct, 3)), "unkown(-1)");
    EXPECT_EQ(text(id_table_get_sorted(21, sorted, 4)), "unkown(21)");
    // With no rows the null table must not be read. The smallest id is also the longest text the
    // miss buffer has to hold for an id.
    EXPECT_EQ(text(id_table_get(INT32_MIN, nullptr, 0)), "unkown(-2147483648)");

    EXPECT_EQ(id_table_set(2, direct, 3, "TWO"), 0);
    EXPECT_EQ(text(id_table_get(2, direct, 3)), "TWO");
    EXPECT_EQ(id_table_set(20, shuffled, 5, "XX"), 0);
    EXPECT_EQ(text(shuffled[0].value), "XX");
    // Setting changes existing rows only. An unknown id is reported and no row is added.
    EXPECT_EQ(id_table_set(9, direct, 3, "nine"), -1);

    // The first row has no text and must be skipped without being compared. "five" occurs twice,
    // and the first match, id 5, is returned.
    id_table_row with_null[] = {{4, nullptr}, {5, "five"}, {6, "five"}};
    EXPECT_EQ(id_table_find_str("five", with_null, 3), 5);
    EXPECT_EQ(id_table_find_str("four", with_null, 3), -1);

    id_table_sort(shuffled, 5);
    const int32_t want_ids[] = {-5, 3, 3, 7, 20};
    // Only the ids are checked, because the order of the two rows with id 3 after sorting is not
    // promised.
    for (int i = 0; i < 5; i++)
        EXPECT_EQ(shuffled[i].id, want_ids[i]);
    EXPECT_EQ(text(id_table_get_sorted(7, shuffled, 5)), "seven");
}

TEST(PalIdTable, MissTextIsPerThread) {
    id_table_row rows[] = {{0, "zero"}};
    const char* mine = static_cast<const char*>(id_table_get(11, rows, 1));
    std::string other;
    const void* other_ptr = nullptr;
    std::thread t([&] {
        other_ptr = id_table_get(22, rows, 1);
        // Copied inside the thread, since the miss text belongs to that thread and may be gone
        // once it ends. Afterwards other_ptr is only compared and never read.
        other = static_cast<const char*>(other_ptr);
    });
    t.join();
    EXPECT_STREQ(mine, "unkown(11)");  // untouched by the other thread's miss
    EXPECT_EQ(other, "unkown(22)");
    EXPECT_NE(static_cast<const void*>(mine), other_ptr);
}

// ---- pointer and integer arrays ----

TEST(PalPtrArray, GrowthAndTheNullSlot) {
    ptr_array* a = ptr_array_new(0);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->capacity, 8u);
    EXPECT_EQ(a->count, 0u);
    // One cell more than the capacity is kept, so the items end in a null even when the array is
    // full.
    EXPECT_EQ(a->items[0], nullptr);
    int cells[20];
    for (int i = 0; i < 8; i++) {
        ASSERT_EQ(ptr_array_push_back(a, &cells[i]), 0);
        EXPECT_EQ(a->items[a->count], nullptr);
    }
    EXPECT_EQ(a->capacity, 8u);
    // The ninth item doubles the capacity from 8 to 16.
    ASSERT_EQ(ptr_array_push_back(a, &cells[8]), 0);
    EXPECT_EQ(a->capacity, 16u);
    // The upper bound includes capacity itself, so the extra cell is checked together with all
    // unused ones after the growth.
    for (uint64_t i = a->count; i <= a->capacity; i++)
        EXPECT_EQ(a->items[i], nullptr) << i;
    EXPECT_EQ(ptr_array_find(a, &cells[8]), 8);
    EXPECT_EQ(ptr_array_find(a, &cells[9]), -1);
    ptr_array_free(a);
    ptr_array_free(nullptr);

    ptr_array* b = ptr_array_new(3);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->capacity, 3u);
    ptr_array_free(b);
}

TEST(PalPtrArray, ModelOfRandomPushesAndRemovals) {
    ptr_array* a = ptr_array_new(0);
    ASSERT_NE(a, nullptr);
    std::vector<void*> model;
    std::mt19937 rng(99);
    std::vector<int> cells(64);
    for (int step = 0; step < 20000; step++) {
        // Only 64 different pointers are used, so the array soon holds repeats, and a removal must
        // take the first one, as std::find does.
        void* p = &cells[rng() % cells.size()];
        if (rng() % 2) {
            ASSERT_EQ(ptr_array_push_back(a, p), 0);
            model.push_back(p);
        } else {
            auto it = std::find(model.begin(), model.end(), p);
            // The index is worked out before the erase below, which makes the iterator invalid.
            int64_t want = it == model.end() ? -1 : it - model.begin();
            if (it != model.end())
                model.erase(it);
            ASSERT_EQ(ptr_array_remove(a, p), want);
        }
        ASSERT_EQ(a->count, model.size());
        ASSERT_LE(a->count, a->capacity);
        ASSERT_EQ(a->items[a->count], nullptr);
        // Compares the full order after every step, so a removal has to close the gap by shifting
        // and may not move the last item into it.
        ASSERT_TRUE(std::equal(model.begin(), model.end(), a->items));
    }
    ptr_array_sort(a, cmp_array_get_proc(4, nullptr, 0));
    std::sort(model.begin(), model.end(),
              [](void* x, void* y) { return reinterpret_cast<uintptr_t>(x) < reinterpret_cast<uintptr_t>(y); });
    EXPECT_TRUE(std::equal(model.begin(), model.end(), a->items));
    ptr_array_free(a);
}

TEST(PalPtrArray, ZeroCapacityRecordStillGrows) {
    // Doubling a capacity of 0 would give 0 again, so growth needs a lower limit for such a
    // record.
    ptr_array a{nullptr, 0, 0};
    int x;
    ASSERT_EQ(ptr_array_push_back(&a, &x), 0);
    EXPECT_EQ(a.count, 1u);
    EXPECT_GE(a.capacity, 1u);
    EXPECT_EQ(a.items[0], &x);
    EXPECT_EQ(a.items[1], nullptr);
    // The record is on the stack, so only its items are released here.
    os_free(a.items);
}

TEST(PalU64Array, PushGrowAndSortBothWays) {
    u64_array* a = u64_array_new(0);
    ASSERT_NE(a, nullptr);
    std::mt19937_64 rng(3);
    std::vector<uint64_t> model;
    for (int i = 0; i < 1000; i++) {
        // Every fifth value is one of the three largest, which produces duplicates and would
        // expose a comparator that treats the values as signed or narrows their difference to an
        // int.
        uint64_t v = i % 5 == 0 ? UINT64_MAX - (rng() % 3) : rng();
        ASSERT_EQ(u64_array_push_back(a, v), 0);
        model.push_back(v);
        // The cell after the last value stays 0, the counterpart of the null in the pointer array.
        // Since 0 can also be a stored value, count alone gives the length.
        ASSERT_EQ(a->items[a->count], 0u);
    }
    u64_array_sort(a, 0);
    std::sort(model.begin(), model.end());
    EXPECT_TRUE(std::equal(model.begin(), model.end(), a->items));
    u64_array_sort(a, 1);
    std::reverse(model.begin(), model.end());
    EXPECT_TRUE(std::equal(model.begin(), model.end(), a->items));
    u64_array_free(a);
}

// ---- intrusive list ----

struct Node {
    // Must stay the first member, because walk turns a link pointer straight into a Node pointer.
    pl_list link;
    int value;
};

// Collects the values by next and again by prev. A link updated in one direction only makes the
// two lists differ. Both loops end on returning to head, which carries no value.
std::vector<int> walk(pl_list* head) {
    std::vector<int> out;
    for (pl_list* l = head->next; l != head; l = l->next)
        out.push_back(reinterpret_cast<Node*>(l)->value);
    std::vector<int> back;
    for (pl_list* l = head->prev; l != head; l = l->prev)
        back.push_back(reinterpret_cast<Node*>(l)->value);
    std::reverse(back.begin(), back.end());
    EXPECT_EQ(out, back);  // both directions agree
    return out;
}

TEST(PalList, AddTailAndDelete) {
    pl_list head;
    pl_list_init(&head);
    EXPECT_EQ(head.next, &head);
    EXPECT_EQ(head.prev, &head);
    // The nodes live in this array and the list only links them, so removing one frees nothing and
    // it can be added again.
    Node n[4] = {{{}, 1}, {{}, 2}, {{}, 3}, {{}, 4}};
    for (Node& x : n)
        pl_list_add_tail(&head, &x.link);
    EXPECT_EQ(walk(&head), (std::vector<int>{1, 2, 3, 4}));
    pl_list_del(&n[0].link);
    pl_list_del(&n[2].link);
    EXPECT_EQ(walk(&head), (std::vector<int>{2, 4}));
    pl_list_del(&n[2].link);  // a second removal changes nothing
    EXPECT_EQ(walk(&head), (std::vector<int>{2, 4}));
    // A removed node can rejoin at once and goes to the end, which gives 2, 4, 1.
    pl_list_add_tail(&head, &n[0].link);
    EXPECT_EQ(walk(&head), (std::vector<int>{2, 4, 1}));
    pl_list_del(&n[1].link);
    pl_list_del(&n[3].link);
    pl_list_del(&n[0].link);
    EXPECT_EQ(head.next, &head);
    EXPECT_EQ(head.prev, &head);
}

// ---- integers ----

TEST(PalInt, SignAndIlog2) {
    EXPECT_EQ(pl_sign(-7), -1);
    // The smallest value has no positive counterpart in 32 bits, so the sign must be found without
    // negating it.
    EXPECT_EQ(pl_sign(INT32_MIN), -1);
    EXPECT_EQ(pl_sign(0), 0);
    EXPECT_EQ(pl_sign(INT32_MAX), 1);
    struct Case {
        uint32_t v;
        uint32_t want;
    };
    // Zero has no logarithm and gives 0, the same as 1, so callers cannot tell the two apart.
    // Other values round down: 4096 and 4097 both give 12.
    for (Case c : {Case{0, 0}, Case{1, 0}, Case{2, 1}, Case{3, 1}, Case{4096, 12},
                   Case{4097, 12}, Case{UINT32_MAX, 31}, Case{0x80000000u, 31}}) {
        EXPECT_EQ(pl_ilog2(c.v), c.want) << c.v;
    }
    // Starts at 2, as 0 and 1 are covered above. Each value here is exact as a double.
    for (uint32_t v = 2; v < 100000; v++)
        ASSERT_EQ(pl_ilog2(v), static_cast<uint32_t>(std::floor(std::log2(double(v))))) << v;
}

}  // namespace
