// Byte buffer, pointer and slot arrays, byte order, bounded concatenation, all-equal test.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "libpal/memory/pal_memory.h"
#include "support/zqtest.h"

namespace {

// ---- byte buffer ----

TEST(MemBufTest, CapacityGrowth)
{
    // Room for a closing NUL is part of the need. Up to 4096 bytes the capacity is 4096; beyond
    // that the need is doubled and rounded up to a multiple of 4096. For 10000 bytes the need is
    // 10001, doubled to 20002 and rounded up to 20480.
    struct {
        uint64_t first;   // bytes of the first append to an empty buffer
        uint64_t expect;  // capacity after it
    } cases[] = {
        {0, 4096}, {1, 4096}, {4095, 4096}, {4096, 12288} /* 2 x 4097 */, {5000, 12288},
        {10000, 20480},
    };
    for (auto& c : cases) {
        mem_buf b;
        ASSERT_EQ(mem_buf_init(&b, 0), 0);
        // An initial size of 0 allocates nothing yet. The append below, even one of 0 bytes, has
        // to create the storage for the NUL.
        EXPECT_EQ(b.capacity, 0u);
        std::vector<uint8_t> data(c.first, 'x');
        ASSERT_EQ(mem_buf_append(&b, data.data(), c.first), 0);
        EXPECT_EQ(b.capacity, c.expect) << c.first;
        EXPECT_EQ(b.len, c.first);
        EXPECT_EQ(b.data[b.len], 0);
        mem_buf_free(&b);
        // The free also resets the fields, so the struct holds no stale pointer or length.
        EXPECT_EQ(b.data, nullptr);
        EXPECT_EQ(b.len, 0u);
        EXPECT_EQ(b.capacity, 0u);
    }
}

TEST(MemBufTest, RandomAppendsMatchStringModel)
{
    std::mt19937_64 rng(7);
    mem_buf b;
    ASSERT_EQ(mem_buf_init(&b, 100), 0);
    EXPECT_EQ(b.capacity, 4096u);
    std::string model;
    for (int i = 0; i < 400; i++) {
        std::string piece(rng() % 900, static_cast<char>('a' + rng() % 26));
        ASSERT_EQ(mem_buf_append(&b, piece.data(), piece.size()), 0);
        model += piece;
        ASSERT_EQ(b.len, model.size());
        ASSERT_EQ(b.capacity % 4096, 0u);
        // The spare byte beyond len holds the NUL, so a full buffer has len == capacity - 1.
        ASSERT_GE(b.capacity, b.len + 1);
        ASSERT_EQ(b.data[b.len], 0);
    }
    EXPECT_EQ(std::string(reinterpret_cast<char*>(b.data), b.len), model);
    uint64_t cap = b.capacity;
    // Shortening moves the end and keeps both the storage and the first bytes.
    ASSERT_EQ(mem_buf_set_len(&b, 10), 0);
    EXPECT_EQ(b.len, 10u);
    EXPECT_EQ(b.capacity, cap);
    EXPECT_EQ(memcmp(b.data, model.data(), 10), 0);
    ASSERT_EQ(mem_buf_set_len(&b, cap + 1), 0);
    // Growth through set_len is not doubled: cap is a multiple of 4096, so cap + 1 rounds up to
    // cap + 4096.
    EXPECT_EQ(b.capacity, cap + 4096);
    ASSERT_EQ(mem_buf_reserve(&b, 3), 0);  // never shrinks
    EXPECT_EQ(b.capacity, cap + 4096);
    mem_buf_free(&b);
}

TEST(MemBufTest, ImpossibleReserveKeepsBuffer)
{
    mem_buf b;
    ASSERT_EQ(mem_buf_init(&b, 10), 0);
    ASSERT_EQ(mem_buf_append(&b, "abc", 3), 0);
    zqtest::LogCapture cap;
    EXPECT_EQ(mem_buf_reserve(&b, UINT64_MAX), -1);
    // The source holds just two bytes, so the call has to refuse before copying. The sum 3 +
    // UINT64_MAX wraps to 2, which a plain comparison with the capacity would accept.
    EXPECT_EQ(mem_buf_append(&b, "x", UINT64_MAX), -1);
    EXPECT_EQ(b.len, 3u);
    EXPECT_STREQ(reinterpret_cast<char*>(b.data), "abc");
    mem_buf_free(&b);
}

// ---- pointer array ----

void* P(uintptr_t v)
{
    // Turns a number into a pointer that is stored and compared but never dereferenced. Callers
    // start from 1, because 0 would give null, which marks the end of a pointer array and an empty
    // slot in a slot array.
    return reinterpret_cast<void*>(v);
}

TEST(MemPtrArrayTest, RandomPushRemoveMatchesVectorModel)
{
    for (uint8_t flags : {uint8_t{0}, uint8_t{MEM_PTR_ARRAY_UNIQUE}}) {
        std::mt19937_64 rng(99 + flags);
        mem_ptr_array a{};
        // The flags go in before the init call and hold for the whole run, so the same random
        // steps test both the plain and the unique mode.
        a.flags = flags;
        ASSERT_EQ(mem_ptr_array_init_n(&a, 3), 0);
        EXPECT_EQ(a.capacity, 3u);
        std::vector<void*> model;
        for (int i = 0; i < 3000; i++) {
            // Forty possible values make repeats frequent, which drives the unique path and the
            // removal of one copy among several.
            void* p = P(1 + rng() % 40);
            if (rng() % 3 != 0) {
                // 999 is a filler, so a push that left the index unset would be noticed while the
                // array is shorter than that.
                uint64_t idx = 999;
                ASSERT_EQ(mem_ptr_array_push_idx(&a, p, &idx), 0);
                auto at = std::find(model.begin(), model.end(), p);
                if ((flags & MEM_PTR_ARRAY_UNIQUE) && at != model.end()) {
                    // In unique mode a repeated push succeeds, reports the index of the existing
                    // entry and adds nothing.
                    EXPECT_EQ(idx, static_cast<uint64_t>(at - model.begin()));
                } else {
                    model.push_back(p);
                    EXPECT_EQ(idx, model.size() - 1);
                }
            } else {
                auto at = std::find(model.begin(), model.end(), p);
                int64_t want = at == model.end() ? -1 : at - model.begin();
                // The first match is removed, its former index is returned and later entries move
                // down, so the order survives. Removing 7 from 5, 7, 9, 7 returns 1 and leaves 5,
                // 9, 7.
                EXPECT_EQ(mem_ptr_array_remove(&a, p), want);
                if (at != model.end()) {
                    model.erase(at);
                }
            }
            ASSERT_EQ(a.count, model.size());
            ASSERT_TRUE(std::equal(model.begin(), model.end(), a.items));
            // A null follows the last entry even when count equals capacity, so the storage needs
            // one slot more than capacity says.
            ASSERT_EQ(a.items[a.count], nullptr);
            ASSERT_LE(a.count, a.capacity);
        }
        // The pushed values lie between 1 and 40, so 1000 cannot be present.
        EXPECT_EQ(mem_ptr_array_find(&a, P(1000)), -1);
        mem_ptr_array_destroy(&a);
        EXPECT_EQ(a.count, 0u);
    }
}

TEST(MemPtrArrayTest, DefaultCapacityAndLockedUseFromThreads)
{
    mem_ptr_array a{};
    ASSERT_EQ(mem_ptr_array_init_n(&a, 0), 0);
    EXPECT_EQ(a.capacity, 16u);
    EXPECT_EQ(a.lock, nullptr);
    mem_ptr_array_destroy(&a);

    mem_ptr_array l{};
    // Set before the init call, which creates the lock for a locked array; the array above, left
    // unlocked, has a null lock.
    l.locked = 1;
    ASSERT_EQ(mem_ptr_array_init(&l), 0);
    ASSERT_NE(l.lock, nullptr);
    std::vector<std::thread> ts;
    for (uintptr_t t = 0; t < 4; t++) {
        ts.emplace_back([&l, t] {
            for (uintptr_t i = 1; i <= 1000; i++) {
                // Thread t uses the values t * 10000 + 1 to t * 10000 + 1000, so no two threads
                // push the same pointer and each removes only what it pushed itself.
                mem_ptr_array_push(&l, P(t * 10000 + i));
                if (i % 3 == 0) {
                    mem_ptr_array_remove(&l, P(t * 10000 + i - 1));
                }
            }
        });
    }
    for (auto& t : ts) {
        t.join();
    }
    // Each thread removes one value at every third step, 333 in all, and keeps 667, which makes
    // 2668 for the four.
    EXPECT_EQ(l.count, 4u * (1000 - 333));
    std::vector<void*> items(l.items, l.items + l.count);
    std::sort(items.begin(), items.end());
    // Equal neighbours after sorting would mean that a race had stored a pointer twice.
    EXPECT_EQ(std::adjacent_find(items.begin(), items.end()), items.end());
    mem_ptr_array_destroy(&l);
}

// ---- slot array ----

TEST(MemSlotArrayTest, GrowsAtSeventeenAndReusesEmptiedSlots)
{
    mem_slot_array s{};
    ASSERT_EQ(mem_slot_array_init(&s), 0);
    EXPECT_EQ(s.capacity, 16u);
    for (uintptr_t i = 0; i < 16; i++) {
        uint64_t idx;
        ASSERT_EQ(mem_slot_array_add_idx(&s, P(i + 1), &idx), 0);
        EXPECT_EQ(idx, i);
    }
    EXPECT_EQ(s.capacity, 16u);
    uint64_t idx;
    // All 16 slots are taken, so this add doubles the capacity and uses the first new slot, index
    // 16.
    ASSERT_EQ(mem_slot_array_add_idx(&s, P(100), &idx), 0);
    EXPECT_EQ(idx, 16u);
    EXPECT_EQ(s.capacity, 32u);
    EXPECT_EQ(s.count, 17u);
    // Null marks a free slot, so the new half has to be cleared or later adds would take leftover
    // bytes for entries.
    for (uint64_t i = 17; i < 32; i++) {
        EXPECT_EQ(s.items[i], nullptr);
    }
    // The slot is emptied by a direct store and not through mem_slot_array_del, so the next add
    // has to find it by looking at the items.
    s.items[5] = nullptr;  // emptied by its owner
    ASSERT_EQ(mem_slot_array_add_idx(&s, P(200), &idx), 0);
    EXPECT_EQ(idx, 5u);
    // The count is one more than the highest index ever used, not the number of filled slots, so
    // refilling slot 5 leaves it at 17.
    EXPECT_EQ(s.count, 17u);
    mem_slot_array_destroy(&s);
}

TEST(MemSlotArrayTest, RandomAddDelMatchesModel)
{
    std::mt19937_64 rng(3);
    mem_slot_array s{};
    s.locked = 1;
    ASSERT_EQ(mem_slot_array_init(&s), 0);
    // The model starts with 16 empty slots to match the default capacity, and its size stands for
    // the capacity from then on.
    std::vector<void*> model(16, nullptr);
    uint64_t high = 0;
    for (int i = 0; i < 4000; i++) {
        if (rng() % 5 < 3) {
            void* p = P(1 + rng() % 1000);
            // An add must take the lowest empty slot. With every slot full, the index is the old
            // capacity and the capacity doubles: a full 16 gives index 16 and a size of 32.
            auto free_at = std::find(model.begin(), model.end(), nullptr);
            uint64_t want;
            if (free_at == model.end()) {
                want = model.size();
                model.resize(model.size() * 2, nullptr);
            } else {
                want = static_cast<uint64_t>(free_at - model.begin());
            }
            model[want] = p;
            // Raised by adds and never lowered by deletes, in step with the array's count.
            high = std::max(high, want + 1);
            uint64_t idx;
            ASSERT_EQ(mem_slot_array_add_idx(&s, p, &idx), 0);
            ASSERT_EQ(idx, want);
        } else {
            // The index may point at an empty slot or one beyond the count; deleting there still
            // succeeds as long as it is below the capacity.
            uint64_t at = rng() % model.size();
            model[at] = nullptr;
            ASSERT_EQ(mem_slot_array_del(&s, at), 0);
        }
        ASSERT_EQ(s.capacity, model.size());
        ASSERT_EQ(s.count, high);
        ASSERT_TRUE(std::equal(model.begin(), model.end(), s.items));
    }
    EXPECT_EQ(mem_slot_array_del(&s, s.capacity), -1);
    mem_slot_array_destroy(&s);
}

// ---- byte order ----

TEST(MemByteOrderTest, ReadsAndWritesBothOrdersAtUnalignedOffsets)
{
    // The leading 0xEE shifts the data to offset 1, so the reads are unaligned and a read from
    // offset 0 would show. Mode 0 takes the lowest byte first and mode 1 the highest.
    const uint8_t b[] = {0xEE, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08};
    EXPECT_EQ(mem_get_u32(0, b, 1), 0x04030201u);
    EXPECT_EQ(mem_get_u32(1, b, 1), 0x01020304u);
    EXPECT_EQ(mem_get_u16(0, b, 1), 0x0201u);
    EXPECT_EQ(mem_get_u16(1, b, 1), 0x0102u);
    EXPECT_EQ(mem_get_u64(0, b, 1), 0x0807060504030201ull);
    EXPECT_EQ(mem_get_u64(1, b, 1), 0x0102030405060708ull);

    // The array has one byte more than the writes reach: the 8-byte store at offset 2 ends at
    // index 9.
    uint8_t out[11] = {};
    mem_set_u32(1, out, 3, 0xA1B2C3D4u);
    EXPECT_EQ(out[3], 0xA1);
    EXPECT_EQ(out[6], 0xD4);
    mem_set_u32(0, out, 3, 0xA1B2C3D4u);
    EXPECT_EQ(out[3], 0xD4);
    EXPECT_EQ(out[6], 0xA1);
    mem_set_u64(1, out, 2, 0x1122334455667788ull);
    const uint8_t be[] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
    EXPECT_EQ(memcmp(out + 2, be, 8), 0);
    EXPECT_EQ(mem_get_u64(1, out, 2), 0x1122334455667788ull);
    mem_set_u64(0, out, 2, 0x1122334455667788ull);
    EXPECT_EQ(out[2], 0x88);
    EXPECT_EQ(mem_get_u64(0, out, 2), 0x1122334455667788ull);
    // Any mode other than 1 stores in host order.
    mem_set_u32(2, out, 0, 0x01020304u);
    // Holds on a little-endian host, where the lowest byte is stored first.
    EXPECT_EQ(out[0], 0x04);
    EXPECT_EQ(out[0 + 10], 0);
}

// ---- bounded concatenation ----

std::string bytes(const char* p, int64_t n)
{
    // A negative result becomes a marker text, since converting it to size_t would ask for a huge
    // string.
    return n < 0 ? std::string("<fail>") : std::string(p, static_cast<size_t>(n));
}

TEST(MemCatTest, CatStrsCutsTheTextThatDoesNotFit)
{
    // The expected texts contain NULs, so their lengths are given explicitly. Each text is stored
    // with its own NUL: "ab" and "cd" take 3 bytes each, 6 in all. In a room of 5 the second text
    // has 2 bytes left, which hold "c" and a NUL.
    struct {
        uint64_t room;
        const char* expect;
        size_t expect_len;
    } cases[] = {
        {0, "", 0},
        {1, "\0", 1},
        {3, "ab\0", 3},
        {4, "ab\0\0", 4},          // second text cut to nothing but its NUL
        {5, "ab\0c\0", 5},         // second text cut to one byte and a NUL
        {6, "ab\0cd\0", 6},        // both fit exactly
        {9, "ab\0cd\0", 6},
    };
    for (auto& c : cases) {
        char buf[16];
        memset(buf, 'Z', sizeof buf);
        // The null pointer ends the argument list.
        int64_t n = mem_cat_strs(buf, c.room, "ab", "cd", nullptr);
        EXPECT_EQ(bytes(buf, n), std::string(c.expect, c.expect_len)) << c.room;
        // The largest room is 9 and the buffer has 16 bytes, so this guard index is always valid.
        EXPECT_EQ(buf[c.room], 'Z') << "wrote past the room " << c.room;
    }
}

TEST(MemCatTest, StrictFormsRefuseWhatDoesNotFit)
{
    char buf[8];
    // Each text counts with its NUL, 4 + 4 = 8, so a room of 8 is an exact fit and 7 is one short.
    EXPECT_EQ(mem_cat_strs_strict(buf, 8, "abc", "def", nullptr), 8);
    EXPECT_EQ(std::string(buf, 8), std::string("abc\0def\0", 8));
    zqtest::LogCapture cap;
    EXPECT_EQ(mem_cat_strs_strict(buf, 7, "abc", "def", nullptr), -1);
    EXPECT_TRUE(cap.contains("expr[slen <= blen]: chk_assert failed"));
    EXPECT_EQ(mem_add_str(buf, 3, "abcd", 4), -1);
    // mem_add_str counts the given length alone, so four characters fit a room of 4 with no byte
    // left for a NUL.
    EXPECT_EQ(mem_add_str(buf, 4, "abcd", 4), 4);
    EXPECT_EQ(mem_cat_strs_strict(buf, 0, nullptr), 0);
}

TEST(MemCatTest, CatBufsCutsOnlyPiecesThatPassTheEnd)
{
    // Pieces carry their own lengths and are joined with no NUL between them, 9 bytes in total.
    // The empty piece must neither add a byte nor cut the text before it.
    const mem_piece pieces[] = {{"abc", 3}, {"defg", 4}, {"", 0}, {"hi", 2}};
    // A NUL replaces the last byte of the room when a piece is really cut. In a room of 5, "abc"
    // leaves 2 bytes, so "defg" becomes "d" and a NUL. In a room of 3 nothing is left for the
    // second piece, and the "c" must survive.
    struct {
        uint64_t room;
        std::string expect;
    } cases[] = {
        {3, "abc"},                        // first piece fits exactly: its last byte stays
        {2, std::string("a\0", 2)},        // passes the end: cut with a NUL
        {5, std::string("abcd\0", 5)},
        {7, "abcdefg"},                    // exact fit of the second piece
        {9, "abcdefghi"},
        {8, std::string("abcdefg\0", 8)},  // "hi" passes the end: nothing of it but a NUL
        {20, "abcdefghi"},
        {0, ""},
    };
    for (auto& c : cases) {
        char buf[32];
        memset(buf, 'Z', sizeof buf);
        int64_t n = mem_cat_bufs(buf, c.room, pieces, 4);
        EXPECT_EQ(bytes(buf, n), c.expect) << c.room;
        EXPECT_EQ(buf[c.room], 'Z') << c.room;
    }
}

TEST(MemAllChrTest, AllEqualBytes)
{
    std::vector<uint8_t> z(4096, 0);
    EXPECT_TRUE(mem_is_all_chr(z.data(), 0, z.size()));
    EXPECT_FALSE(mem_is_all_chr(z.data(), 1, z.size()));
    // A single odd byte is tried at both ends, next to them and near the middle, so a scan that
    // skips the first or last bytes would fail. The byte is restored each time, so one position is
    // tested at once.
    for (size_t pos : {size_t{0}, size_t{1}, size_t{2047}, size_t{4094}, size_t{4095}}) {
        z[pos] = 9;
        EXPECT_FALSE(mem_is_all_chr(z.data(), 0, z.size())) << pos;
        z[pos] = 0;
    }
    const uint8_t one = 0x5A;
    EXPECT_TRUE(mem_is_all_chr(&one, 0x5A, 1));
    // An empty range counts as not all equal, so a caller cannot take false as proof that a
    // differing byte exists.
    EXPECT_FALSE(mem_is_all_chr(&one, 0x5A, 0));
}

}  // namespace
