// String map (cell layouts, growth, sorted lookups, ownership) and string vector (flags,
// splitting against Python's re.split, sorting, lifetime).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <unistd.h>

#include "libpal/basic/pal_mem.h"
#include "libpal/string/str_map.h"
#include "support/zqtest.h"

namespace {

// ---------------------------------------------------------------------------------------------
// str_map

struct Layout {
    // Streamed into the assertion messages, so a failure inside a loop over the layouts says which
    // one broke.
    const char* name;
    uint32_t flags;
};
// The two inline bits vary independently, giving 0, value only, key only and both; tests that loop
// over this table must hold for pointer cells and inline cells alike.
const Layout k_layouts[] = {
    {"key ptr, value ptr", 0},
    {"key ptr, value inline", STR_MAP_VAL_INLINE},
    {"key inline, value ptr", STR_MAP_KEY_INLINE},
    {"key inline, value inline", STR_MAP_KEY_INLINE | STR_MAP_VAL_INLINE},
};

TEST(StrMap, InitSetsKindAndPresetCapacity)
{
    // Zeroed before init because init reads the capacity field: zero leaves the cell array
    // unallocated until it is needed, and a nonzero value is taken as a preset, as with the second
    // map below.
    str_map m{};
    ASSERT_EQ(str_map_init(&m, 0), 0);
    EXPECT_EQ(m.flags & STR_MAP_KIND_MASK, 8u);
    EXPECT_EQ(m.cells, nullptr);
    str_map_destroy(&m);

    str_map p{};
    p.capacity = 100;
    ASSERT_EQ(str_map_init(&p, STR_MAP_KEY_INLINE), 0);
    EXPECT_EQ(p.flags & STR_MAP_KIND_MASK, 1u) << "inline keys sort as texts";
    ASSERT_NE(p.cells, nullptr);
    for (int i = 0; i < 100; ++i)
        ASSERT_EQ(str_map_add(&p, std::to_string(i).c_str(), nullptr), 0);
    EXPECT_EQ(p.capacity, 100u) << "the preset array is used first";
    ASSERT_EQ(str_map_add(&p, "x", nullptr), 0);
    // The 101st key finds the preset array full, and growth multiplies by four: 100 becomes 400.
    EXPECT_EQ(p.capacity, 400u);
    str_map_destroy(&p);
}

// Capacity starts at 16 on the first add, grows fourfold up to 65536 and only doubles from there,
// so the last step is 65536 to 131072 rather than 262144.
TEST(StrMap, CellArrayGrowth)
{
    str_map m{};
    // Inline keys are essential here: the loop below rewrites one buffer for every add, and a map
    // holding key pointers would see the same text in every cell.
    str_map_init(&m, STR_MAP_KEY_INLINE | STR_MAP_VAL_INLINE);
    std::vector<uint64_t> caps;
    char key[32];
    // 70000 adds pass 65536, which forces the one doubling step, and stay below 131072, so no
    // further growth follows.
    for (int i = 0; i < 70000; ++i) {
        snprintf(key, sizeof key, "%d", i);
        ASSERT_EQ(str_map_add(&m, key, "v"), 0);
        if (caps.empty() || caps.back() != m.capacity)
            caps.push_back(m.capacity);
        // Index 15 is the 16th add, which exactly fills the first array without growing it.
        if (i == 15) {
            EXPECT_EQ(m.capacity, 16u);
        }
        if (i == 16) {
            EXPECT_EQ(m.capacity, 64u) << "the 17th add";
        }
    }
    EXPECT_EQ(caps, (std::vector<uint64_t>{16, 64, 256, 1024, 4096, 16384, 65536, 131072}));
    EXPECT_EQ(m.count, 70000u);
    // An unsorted map keeps insertion order, so the last key added sits at index count - 1 even
    // after seven reallocations.
    EXPECT_STREQ(str_map_get_key(&m, 69999), "69999");
    str_map_destroy(&m);
}

TEST(StrMap, EveryLayoutStoresAndFindsItsCells)
{
    static const char* keys[] = {"alpha", "beta", "gamma"};
    static const char* vals[] = {"one", "two", "three"};
    for (const Layout& l : k_layouts) {
        str_map m{};
        ASSERT_EQ(str_map_init(&m, l.flags), 0);
        for (int i = 0; i < 3; ++i)
            ASSERT_EQ(str_map_add(&m, keys[i], vals[i]), 0) << l.name;
        EXPECT_EQ(m.count, 3u);
        for (int i = 0; i < 3; ++i) {
            auto* v = static_cast<const char*>(str_map_get(&m, keys[i]));
            ASSERT_NE(v, nullptr) << l.name;
            EXPECT_STREQ(v, vals[i]) << l.name;
            // Where the value lives decides what the caller gets back: an inline cell returns an
            // address inside the map, a pointer cell returns the very pointer passed to add, whose
            // text must therefore outlive the map.
            if (l.flags & STR_MAP_VAL_INLINE) {
                EXPECT_NE(v, vals[i]) << l.name << ": the inline text's address";
            } else {
                EXPECT_EQ(v, vals[i]) << l.name << ": the stored pointer";
            }
            const char* k = str_map_get_key(&m, i);
            EXPECT_STREQ(k, keys[i]);
            // Both sides are booleans: the addresses must be equal exactly when the key is not
            // inline. With flags 0 this is true == true, with inline keys false == false.
            EXPECT_EQ(k == keys[i], !(l.flags & STR_MAP_KEY_INLINE)) << l.name;
            EXPECT_EQ(str_map_get_val(&m, i), v);
            EXPECT_EQ(str_map_find(&m, keys[i]), i);
        }
        EXPECT_EQ(str_map_get(&m, "delta"), nullptr);
        EXPECT_EQ(str_map_find(&m, "delta"), -1);
        // Index 3 equals count, the first index past the end. It must give NULL although the array
        // already has room for that cell.
        EXPECT_EQ(str_map_get_key(&m, 3), nullptr);
        EXPECT_EQ(str_map_get_val(&m, 3), nullptr);
        str_map_destroy(&m);
    }
}

TEST(StrMap, InlineValueShorterKeepsTheCellLongerReplacesIt)
{
    // Run with pointer keys and inline keys, since the value text shares its cell with a different
    // kind of key in each.
    for (uint32_t keyf : {0u, static_cast<uint32_t>(STR_MAP_KEY_INLINE)}) {
        str_map m{};
        str_map_init(&m, keyf | STR_MAP_VAL_INLINE);
        str_map_add(&m, "k", "medium");
        str_map_add(&m, "other", "x");
        // "k" was added first and the map is unsorted, so its cell is index 0. The address is kept
        // to tell an in-place write from a new cell.
        void* cell = m.cells[0];
        ASSERT_EQ(str_map_set(&m, "k", "short"), 0);
        EXPECT_EQ(m.cells[0], cell) << "a shorter value is written in place";
        EXPECT_STREQ(static_cast<char*>(str_map_get(&m, "k")), "short");
        // 19 characters do not fit where "medium" was stored, so the cell has to be replaced. Its
        // address is deliberately not checked; what must survive is the key, the index and the
        // count.
        ASSERT_EQ(str_map_set(&m, "k", "a much longer value"), 0);
        EXPECT_STREQ(static_cast<char*>(str_map_get(&m, "k")), "a much longer value");
        EXPECT_STREQ(str_map_get_key(&m, 0), "k") << "same key, same index";
        EXPECT_EQ(m.count, 2u);
        // The value it already holds (its own address): nothing changes, nothing breaks.
        auto* own = static_cast<char*>(str_map_get(&m, "k"));
        // The source text lies inside the cell being set, so freeing or overwriting that cell
        // before comparing addresses would destroy the input.
        ASSERT_EQ(str_map_set(&m, "k", own), 0);
        EXPECT_STREQ(static_cast<char*>(str_map_get(&m, "k")), "a much longer value");
        EXPECT_STREQ(static_cast<char*>(str_map_get(&m, "other")), "x");
        str_map_destroy(&m);
    }
}

TEST(StrMap, OwnedValuesAreFreedOnReplaceButNotWhenAlreadyStored)
{
    for (uint32_t keyf : {0u, static_cast<uint32_t>(STR_MAP_KEY_INLINE)}) {
        str_map m{};
        str_map_init(&m, keyf | STR_MAP_VAL_OWNED);
        // Ownership passes to the map with the set call; the test never frees these strings
        // itself.
        char* a = os_strdup("a");
        ASSERT_EQ(str_map_set(&m, "k", a), 0);
        // Same pointer again: a set that freed the old value first would leave the cell pointing
        // at freed memory, which the read below would touch.
        ASSERT_EQ(str_map_set(&m, "k", a), 0);
        EXPECT_STREQ(static_cast<char*>(str_map_get(&m, "k")), "a") << "still alive (ASan)";
        ASSERT_EQ(str_map_set(&m, "k", os_strdup("b")), 0);  // frees a; a leak would show in ASan
        EXPECT_STREQ(static_cast<char*>(str_map_get(&m, "k")), "b");
        str_map_add(&m, "j", os_strdup("c"));
        // Clear has to release both "b" and "c", yet leave the map usable: the next add goes into
        // the same map without another init.
        str_map_clear(&m);
        EXPECT_EQ(m.count, 0u);
        EXPECT_EQ(str_map_get(&m, "k"), nullptr);
        str_map_add(&m, "z", os_strdup("d"));
        EXPECT_EQ(str_map_destroy(&m), 0);
    }
}

// Sorted maps answer by binary search; a new key re-sorts. std::map is the model.
TEST(StrMap, SortedModel)
{
    // Each layout gets a freshly seeded generator, so all four run the same sequence of keys and a
    // failure can be repeated.
    for (const Layout& l : k_layouts) {
        str_map m{};
        str_map_init(&m, l.flags);
        std::map<std::string, std::string> model;
        std::mt19937 rng(21);
        std::deque<std::string> store;  // keys and values by pointer must outlive the map
        // A deque does not move its existing elements when one is appended at the end, so earlier
        // c_str() pointers stay valid. A vector would relocate its strings, and short ones keep
        // their text inside the object.
        auto keep = [&](std::string t) { return store.emplace_back(std::move(t)).c_str(); };
        for (int i = 0; i < 200; ++i) {
            std::string k = "k" + std::to_string(rng() % 1000);
            // Add is used for new keys only, so the map and the model start with the same entries.
            if (model.count(k) == 0) {
                const char* v = keep("v" + std::to_string(i));
                str_map_add(&m, keep(k), v);
                model[k] = v;
            }
        }
        str_map_sort(&m);
        ASSERT_TRUE(m.flags & STR_MAP_SORTED);
        for (int i = 0; i < 1500; ++i) {
            std::string k = "k" + std::to_string(rng() % 1000);
            // About half the rounds write. The key may be new, which must leave the map sorted, or
            // present, which replaces the value; the lookup after it runs in either case.
            if (rng() % 2) {
                // Lengths range from 1 to 15 characters, so replacements of inline values go both
                // ways, shorter and longer than the stored text.
                const char* v = keep(std::string(rng() % 12, 'w') + std::to_string(i));
                ASSERT_EQ(str_map_set(&m, keep(k), v), 0);
                model[k] = v;
            }
            auto* got = static_cast<char*>(str_map_get(&m, k.c_str()));
            auto it = model.find(k);
            if (it == model.end()) {
                ASSERT_EQ(got, nullptr) << l.name;
            } else {
                ASSERT_NE(got, nullptr) << l.name << " " << k;
                ASSERT_STREQ(got, it->second.c_str()) << l.name;
            }
        }
        ASSERT_EQ(m.count, model.size());
        uint64_t i = 0;
        // std::map iterates in byte order of the text, so "k10" comes before "k2"; the cells must
        // follow the same order, not the numeric one.
        for (auto& kv : model)
            ASSERT_STREQ(str_map_get_key(&m, i++), kv.first.c_str()) << l.name << ": cells in key order";
        str_map_destroy(&m);
    }
}

// ---------------------------------------------------------------------------------------------
// str_vector

std::vector<std::string> items(const str_vector* v)
{
    // Copies the texts, so comparisons are by content and the result stays valid after the vector
    // is changed or freed.
    std::vector<std::string> r;
    for (uint64_t i = 0; i < v->count; ++i)
        r.push_back(v->items[i]);
    return r;
}

TEST(StrVector, InitAndPushFlags)
{
    // Left uninitialized on purpose, unlike the maps above: vector init sets the fields itself and
    // takes no preset from them.
    str_vector v;
    str_vector_init(&v, 0);
    EXPECT_EQ(v.flags & STR_VEC_KIND_MASK, 4u);
    EXPECT_EQ(v.on_heap, 0u);
    str_vector_delete(&v);

    struct Case {
        const char* name;
        uint32_t flags;
        std::vector<const char*> push;
        std::vector<std::string> want;
    };
    // In the unique row the second "a" is dropped but "A" stays, as case counts; adding the
    // case-insensitive flag drops "A" and "B" too, leaving a, b, c.
    const Case cases[] = {
        {"plain", 0, {"a", "", "a"}, {"a", "", "a"}},
        {"skip empty", STR_VEC_SKIP_EMPTY, {"a", "", "b"}, {"a", "b"}},
        {"unique", STR_VEC_UNIQUE, {"a", "b", "a", "A"}, {"a", "b", "A"}},
        {"unique case-insensitive", STR_VEC_UNIQUE | STR_VEC_ICASE, {"a", "b", "A", "B", "c"}, {"a", "b", "c"}},
        {"copy", STR_VEC_COPY, {"x", "y"}, {"x", "y"}},
    };
    for (const Case& c : cases) {
        str_vector* h = str_vector_new(c.flags);
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(h->on_heap, 1u);
        // A push that is dropped as empty or duplicate still returns 0; only the resulting items
        // show that it was left out.
        for (const char* p : c.push)
            ASSERT_EQ(str_vector_push_back(h, p), 0) << c.name;
        EXPECT_EQ(items(h), c.want) << c.name;
        // Index 0 can be compared in every row because the first push is never one that gets
        // dropped.
        if (c.flags & STR_VEC_COPY) {
            EXPECT_NE(h->items[0], c.push[0]) << "copies";
        } else {
            EXPECT_EQ(h->items[0], c.push[0]) << "pointers";
        }
        str_vector_delete(h);
    }

    // The capture must exist before the failing push, or the assertion message would be logged
    // unseen.
    zqtest::LogCapture cap;
    str_vector_init(&v, 0);
    EXPECT_EQ(str_vector_push_back(&v, nullptr), -1);
    EXPECT_TRUE(cap.contains("expr[str!=NULL]: chk_assert failed"));
    str_vector_free(&v);
}

TEST(StrVector, GrowthDoublesFromSixteen)
{
    str_vector* v = str_vector_new(0);
    std::vector<uint64_t> caps;
    // 100 items cross the limits at 16, 32 and 64, so the last doubling gives 128.
    for (int i = 0; i < 100; ++i) {
        str_vector_push_back(v, "x");
        if (caps.empty() || caps.back() != v->capacity)
            caps.push_back(v->capacity);
    }
    EXPECT_EQ(caps, (std::vector<uint64_t>{16, 32, 64, 128}));
    str_vector_delete(v);
}

TEST(StrVector, FindCaseAndIcase)
{
    str_vector* v = str_vector_new(0);
    str_vector_push_back(v, "Alpha");
    str_vector_push_back(v, "beta");
    EXPECT_EQ(str_vector_find(v, "beta"), 1);
    EXPECT_EQ(str_vector_find(v, "alpha"), -1);
    EXPECT_EQ(str_vector_find_icase(v, "alpha"), 0);
    EXPECT_EQ(str_vector_find_case(v, "Alpha"), 0);
    // The flag is read at the time of the search, so setting it after the pushes is enough to
    // change how find compares. The two explicit variants above do not need it.
    v->flags |= STR_VEC_ICASE;
    EXPECT_EQ(str_vector_find(v, "BETA"), 1);
    str_vector_delete(v);
}

TEST(StrVector, SplitTable)
{
    struct Case {
        const char* name;
        uint32_t flags;
        const char* text;
        const char* delims;
        std::vector<std::string> want;
    };
    // Without flags, n delimiters give n + 1 pieces: "1.7.7." has three dots and yields four, the
    // last one empty. Empty text therefore gives one empty piece, and none when empties are
    // skipped.
    const Case cases[] = {
        {"empty piece kept", 0, "a||b", "|", {"a", "", "b"}},
        {"empty piece skipped", STR_VEC_SKIP_EMPTY, "a||b", "|", {"a", "b"}},
        {"empty text", 0, "", "|", {""}},
        {"empty text skipped", STR_VEC_SKIP_EMPTY, "", "|", {}},
        {"several delimiters", 0, "a,b;c", ",;", {"a", "b", "c"}},
        {"trailing delimiter", 0, "1.7.7.", ".", {"1", "7", "7", ""}},
        {"unique pieces", STR_VEC_UNIQUE, "md5,sha1,md5", ",", {"md5", "sha1"}},
        {"copied pieces", STR_VEC_COPY, "x&y", "&", {"x", "y"}},
    };
    for (const Case& c : cases) {
        str_vector v;
        str_vector_init(&v, c.flags);
        ASSERT_EQ(str_vector_split(&v, c.text, c.delims), 0) << c.name;
        EXPECT_EQ(items(&v), c.want) << c.name;
        // Must hold even for the row that yields no pieces, since the terminator is read from
        // items[0] there.
        ASSERT_NE(v.items, nullptr);
        EXPECT_EQ(v.items[v.count], nullptr) << c.name << ": NULL after the last item";
        str_vector_delete(&v);  // the record is on the stack: only its arrays are freed
    }
}

// Python's re.split over a character class is the oracle for random texts.
TEST(StrVector, SplitAgreesWithPython)
{
    std::mt19937 rng(8);
    std::vector<std::string> texts;
    // '|' is in the alphabet but not a delimiter here, so it must pass through unsplit. A newline
    // must not be added, because each text travels to Python as one line.
    const char alphabet[] = "ab,;|";
    for (int i = 0; i < 300; ++i) {
        std::string s;
        // Zero to eleven characters; a length of zero covers the empty text.
        for (unsigned n = rng() % 12; n > 0; --n)
            s += alphabet[rng() % 5];
        texts.push_back(s);
    }
    // The [:-1] drops the empty string that follows the final newline. Pieces are joined with
    // \x01, which the alphabet lacks, so "a,,b" becomes a, two separators, b without ambiguity.
    const std::string script = "import re,sys\nfor l in sys.stdin.read().split('\\n')[:-1]:\n"
                               "    print('\\x01'.join(re.split('[,;]', l)))\n";
    std::string input;
    for (auto& t : texts)
        input += t + "\n";
    // Writable arrays, not literals, because mkstemp replaces the X characters in place.
    char spath[] = "/tmp/str_map_test_py_XXXXXX";
    char ipath[] = "/tmp/str_map_test_in_XXXXXX";
    int sfd = mkstemp(spath);
    int ifd = mkstemp(ipath);
    ASSERT_GE(sfd, 0);
    ASSERT_GE(ifd, 0);
    ASSERT_EQ(write(sfd, script.data(), script.size()), static_cast<ssize_t>(script.size()));
    ASSERT_EQ(write(ifd, input.data(), input.size()), static_cast<ssize_t>(input.size()));
    close(sfd);
    close(ifd);
    FILE* p = popen(("python3 " + std::string(spath) + " < " + std::string(ipath)).c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::vector<std::string> lines;
    // The longest line is eleven characters and a newline, so fgets always returns a whole line.
    char line[4096];
    while (fgets(line, sizeof line, p) != nullptr) {
        std::string l(line);
        if (!l.empty() && l.back() == '\n')
            l.pop_back();
        lines.push_back(l);
    }
    // Files are removed only after pclose has waited for the child, which may still be opening or
    // reading them.
    int rc = pclose(p);
    unlink(spath);
    unlink(ipath);
    // The line count is checked too, because lines[i] is indexed by text number below.
    if (rc != 0 || lines.size() != texts.size())
        GTEST_SKIP() << "python3 not usable here";
    str_vector v;
    str_vector_init(&v, STR_VEC_COPY);  // copies: every split frees the last one's items (ASan)
    for (size_t i = 0; i < texts.size(); ++i) {
        ASSERT_EQ(str_vector_split(&v, texts[i].c_str(), ",;"), 0);
        std::string joined;
        // Rebuilds Python's line format: a separator before every piece but the first.
        for (uint64_t k = 0; k < v.count; ++k)
            joined += (k ? "\x01" : "") + std::string(v.items[k]);
        ASSERT_EQ(joined, lines[i]) << "[" << texts[i] << "]";
    }
    str_vector_free(&v);
}

TEST(StrVector, SplitReusesItsBufferAndHandlesItsOwnItems)
{
    str_vector v;
    str_vector_init(&v, 0);
    ASSERT_EQ(str_vector_split(&v, "aaaa,bbbb,cccc", ","), 0);
    char* buf = v.split_buf;
    // 14 characters plus the terminating NUL.
    EXPECT_EQ(v.split_buf_size, 15u);
    ASSERT_EQ(str_vector_split(&v, "x,y", ","), 0);
    EXPECT_EQ(v.split_buf, buf) << "a text that fits reuses the buffer";
    EXPECT_EQ(items(&v), (std::vector<std::string>{"x", "y"}));
    // Split one of its own items (it points into the buffer being reused).
    ASSERT_EQ(str_vector_split(&v, "p.q,r.s", ","), 0);
    // "r.s" sits in the middle of the buffer that the new text is written to, so the copy has to
    // cope with overlapping source and destination.
    ASSERT_EQ(str_vector_split(&v, v.items[1], "."), 0);
    EXPECT_EQ(items(&v), (std::vector<std::string>{"r", "s"}));
    // 33 bytes with the NUL exceed the 15 available, so the buffer must grow.
    ASSERT_EQ(str_vector_split(&v, "a much longer text than before,z", ","), 0);
    EXPECT_EQ(items(&v), (std::vector<std::string>{"a much longer text than before", "z"}));
    str_vector_free(&v);
    EXPECT_EQ(v.count, 0u);
    EXPECT_EQ(v.capacity, 0u);

    str_vector* c = str_vector_new(STR_VEC_COPY);
    ASSERT_EQ(str_vector_split(c, "one|two", "|"), 0);
    // With copies, the input is an allocation that this very split releases, so the text has to be
    // saved before the old items are freed.
    ASSERT_EQ(str_vector_split(c, c->items[0], "|"), 0);  // its own copied item
    EXPECT_EQ(items(c), (std::vector<std::string>{"one"}));
    str_vector_delete(c);
}

TEST(StrVector, SortByKind)
{
    str_vector* v = str_vector_new(STR_VEC_COPY);  // the copy bit sorts by text
    for (const char* s : {"pear", "apple", "fig", "banana"})
        str_vector_push_back(v, s);
    str_vector_sort(v);
    EXPECT_EQ(items(v), (std::vector<std::string>{"apple", "banana", "fig", "pear"}));
    str_vector_delete(v);

    // One array, so the pointers have a defined order: "d" at offset 0, "c" at 2, "b" at 4, "a" at
    // 6.
    static const char block[] = "d\0c\0b\0a";
    str_vector p;
    str_vector_init(&p, 0);  // pointer order
    // Pushed as a, b, c, d, which is already text order. Only a sort by address turns it into d,
    // c, b, a, so the two orders cannot be confused.
    for (int i = 3; i >= 0; --i)
        str_vector_push_back(&p, block + 2 * i);
    str_vector_sort(&p);
    EXPECT_EQ(items(&p), (std::vector<std::string>{"d", "c", "b", "a"}));
    str_vector_free(&p);

    str_vector e;
    str_vector_init(&e, 0);
    str_vector_sort(&e);  // nothing to sort
    str_vector_free(&e);
}

}  // namespace
