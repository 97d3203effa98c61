// Allocation wrappers, formatting into new blocks and aligned blocks.
#include "libpal/basic/pal_mem.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "support/zqtest.h"

#if defined(__SANITIZE_ADDRESS__)
// Failed allocations are part of what is tested: let them return NULL.
extern "C" const char* __asan_default_options()
{
    // By default ASan ends the process on a request above its size limit, such as k_huge, before
    // the wrapper could log or return anything.
    return "allocator_may_return_null=1";
}
#endif

namespace {

// 2^62 bytes, far more than a 64-bit process can map, so the allocator refuses it. The log checks
// below spell it out as 4611686018427387904.
constexpr uint64_t k_huge = uint64_t{1} << 62;

// An empty range counts as a match, which the zero size case in AlignedBlocks relies on.
bool all_bytes(const void* p, uint64_t n, uint8_t v)
{
    const auto* b = static_cast<const uint8_t*>(p);
    for (uint64_t i = 0; i < n; ++i) {
        if (b[i] != v) {
            return false;
        }
    }
    return true;
}

TEST(PalMem, PlainZeroedAndArrayBlocks)
{
    auto* p = static_cast<uint8_t*>(os_malloc(100));
    ASSERT_NE(p, nullptr);
    memset(p, 0xab, 100);
    os_free(p);
    os_free(nullptr);

    for (uint64_t n : {1u, 7u, 4096u, 100000u}) {
        void* z = os_malloc0(n);
        ASSERT_NE(z, nullptr);
        EXPECT_TRUE(all_bytes(z, n, 0)) << n;
        os_free(z);
    }

    void* c = os_calloc(1000, 24);
    ASSERT_NE(c, nullptr);
    EXPECT_TRUE(all_bytes(c, 24000, 0));
    os_free(c);
}

TEST(PalMem, CallocProductOverflowAllocatesNothing)
{
    zqtest::LogCapture cap;
    // 2^33 times 2^31 is 2^64, which wraps to 0. Without an overflow check this would become a
    // zero byte request and could succeed.
    EXPECT_EQ(os_calloc(uint64_t{1} << 33, uint64_t{1} << 31), nullptr);
    EXPECT_EQ(os_calloc(UINT64_MAX, 2), nullptr);
    // This product wraps to 2^63 - 3, so testing the result for zero would not be enough to detect
    // an overflow.
    EXPECT_EQ(os_calloc(3, UINT64_MAX / 2), nullptr);
    // No allocation was attempted, so no allocation failure was logged.
    EXPECT_FALSE(cap.contains("malloc failed")) << cap.text();
}

TEST(PalMem, FailedMallocLogsSizeAndStack)
{
    zqtest::LogCapture cap;
    EXPECT_EQ(os_malloc(k_huge), nullptr);
    // Counted before the next two calls, since those fail as well and may add lines of their own.
    EXPECT_EQ(cap.count(LOG2_ERR, "size=4611686018427387904 malloc failed"), 1u) << cap.text();
    EXPECT_EQ(cap.count(LOG2_ERR, "[release no stack info]"), 1u);
    EXPECT_EQ(os_malloc0(k_huge), nullptr);
    // The source has only two bytes, so the allocation must fail before anything is copied.
    EXPECT_EQ(os_memdup("x", k_huge), nullptr);
}

TEST(PalMem, ReallocKeepsDataAndOldBlockOnFailure)
{
    auto* p = static_cast<char*>(os_malloc(16));
    ASSERT_NE(p, nullptr);
    memcpy(p, "0123456789abcdef", 16);
    p = static_cast<char*>(os_realloc(p, 1 << 20));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(memcmp(p, "0123456789abcdef", 16), 0);
    p[(1 << 20) - 1] = 'z';

    zqtest::LogCapture cap;
    // The result is not assigned to p: the old block stays valid after a failure, and overwriting
    // p with null would leak it.
    EXPECT_EQ(os_realloc(p, k_huge), nullptr);
    EXPECT_TRUE(cap.contains(LOG2_ERR, "size=4611686018427387904 realloc failed")) << cap.text();
    EXPECT_TRUE(cap.contains("[release no stack info]"));
    // The old block is still the caller's.
    EXPECT_EQ(memcmp(p, "0123456789abcdef", 16), 0);

    // A zero size still gives a block, never a freed pointer with NULL.
    p = static_cast<char*>(os_realloc(p, 0));
    // In glibc, realloc(p, 0) frees p and returns NULL. A caller who took that for a failure would
    // go on using, or free again, a block that is gone.
    ASSERT_NE(p, nullptr);
    os_free(p);

    void* fresh = os_realloc(nullptr, 32);
    ASSERT_NE(fresh, nullptr);
    os_free(fresh);
}

TEST(PalMem, Realloc0LogsEveryCallAndDoesNotZero)
{
    zqtest::LogCapture cap;
    auto* p = static_cast<uint8_t*>(os_realloc0(nullptr, 8));
    ASSERT_NE(p, nullptr);
    memset(p, 0x11, 8);
    p = static_cast<uint8_t*>(os_realloc0(p, 64));
    ASSERT_NE(p, nullptr);
    // Only the 8 bytes written before the resize are checked. The content of bytes 8 to 63 is not
    // promised.
    EXPECT_TRUE(all_bytes(p, 8, 0x11));
    EXPECT_EQ(cap.count(LOG2_ERR, "_realloc not support extend mem clear 0"), 2u) << cap.text();
    os_free(p);
}

TEST(PalMem, MemdupAndStrdup)
{
    // The zero bytes inside show that os_memdup copies by size and does not stop at a terminator.
    const uint8_t src[] = {0, 1, 2, 0xff, 0, 7};
    void* d = os_memdup(src, sizeof(src));
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(memcmp(d, src, sizeof(src)), 0);
    os_free(d);

    EXPECT_EQ(os_strdup(nullptr), nullptr);
    char* s = os_strdup("");
    ASSERT_NE(s, nullptr);
    EXPECT_STREQ(s, "");
    os_free(s);
    s = os_strdup("abc");
    EXPECT_STREQ(s, "abc");
    os_free(s);
}

TEST(PalMem, StrdupOfHugeTextWarnsAndCopies)
{
    // Length with the NUL just below the limit: no warning.
    std::string text(0x2000000 - 2, 'x');
    zqtest::LogCapture cap;
    char* s = os_strdup(text.c_str());
    ASSERT_NE(s, nullptr);
    EXPECT_FALSE(cap.contains("str is too long"));
    os_free(s);

    text.push_back('y');  // now 32 MiB with the NUL
    s = os_strdup(text.c_str());
    ASSERT_NE(s, nullptr);
    // The logged length includes the NUL: 33554431 characters plus one make 33554432, or
    // 0x2000000. The warning does not stop the copy.
    EXPECT_EQ(cap.count(LOG2_ERR, "len=33554432, str is too long, may invalid"), 1u) << cap.text();
    EXPECT_TRUE(cap.contains("[release no stack info]"));
    EXPECT_EQ(strlen(s), text.size());
    EXPECT_EQ(memcmp(s, text.data(), text.size()), 0);
    os_free(s);
}

TEST(PalMem, FormatIntoNewBlock)
{
    // A non-null marker, so a call that never writes to out is noticed.
    char* out = reinterpret_cast<char*>(1);
    EXPECT_EQ(os_asprintf(&out, "%s", "abc"), 3);
    ASSERT_NE(out, nullptr);
    EXPECT_STREQ(out, "abc");
    os_free(out);

    EXPECT_EQ(os_asprintf(&out, "%s", ""), 0);
    EXPECT_STREQ(out, "");
    os_free(out);

    const std::string big(100000, 'k');
    // The 12 extra characters are "<", "|-42", "|003.1" and ">". The format %05.1f pads 3.1 with
    // zeros to a width of five.
    EXPECT_EQ(os_asprintf(&out, "<%s|%d|%05.1f>", big.c_str(), -42, 3.14159), 100000 + 12);
    EXPECT_EQ(std::string(out), "<" + big + "|-42|003.1>");
    os_free(out);
}

TEST(PalMem, FailedFormatLeavesOutNull)
{
    // A wide character that the C locale cannot encode makes the formatting pass fail.
    zqtest::LogCapture cap;
    char* out = reinterpret_cast<char*>(1);
    // Relies on the process still being in the C locale it starts with. After a switch to a UTF-8
    // locale this text could be encoded and the call would succeed.
    EXPECT_EQ(os_asprintf(&out, "%ls", L"\u00e9t\u00e9"), -1);
    EXPECT_EQ(out, nullptr);
    EXPECT_TRUE(cap.contains(LOG2_ERR, "fmt=[%ls] vsnprintf failed")) << cap.text();
    EXPECT_TRUE(cap.contains("[release no stack info]"));
}

struct counting_alloc {
    int calls = 0;
    uint64_t last_size = 0;
};

// Takes the block from os_malloc, so the test can release the formatted text with os_free.
void* counted(void* user, uint64_t size)
{
    auto* c = static_cast<counting_alloc*>(user);
    ++c->calls;
    c->last_size = size;
    return os_malloc(size);
}

void* refusing(void* user, uint64_t size)
{
    return nullptr;
}

// Turns variable arguments into the va_list that os_vasprintf_imp takes. The attribute lets the
// compiler check the arguments from position 5 against the format at position 4. It sits on a
// separate declaration because GCC does not accept it in this place on a definition.
int imp_call(char** out, os_alloc_fn fn, void* user, const char* fmt, ...) __attribute__((format(printf, 4, 5)));
int imp_call(char** out, os_alloc_fn fn, void* user, const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    const int r = os_vasprintf_imp(out, fmt, ap, fn, user);
    va_end(ap);
    return r;
}

TEST(PalMem, FormatThroughCallerAllocator)
{
    counting_alloc c;
    char* out = nullptr;
    EXPECT_EQ(imp_call(&out, counted, &c, "%s-%u", "id", 77u), 5);
    EXPECT_STREQ(out, "id-77");
    EXPECT_EQ(c.calls, 1);
    // Exactly one request is made, for the five characters plus the terminator.
    EXPECT_EQ(c.last_size, 6u);
    os_free(out);

    out = reinterpret_cast<char*>(1);
    EXPECT_EQ(imp_call(&out, refusing, nullptr, "%d", 5), -1);
    EXPECT_EQ(out, nullptr);
}

TEST(PalMem, AlignedBlocks)
{
    struct align_case {
        uint64_t size;
        uint64_t align;
    };
    const align_case cases[] = {
        {100, 4096}, {1, 1}, {0, 8}, {24, 8}, {4095, 16}, {4097, 512}, {1 << 20, 1 << 16}, {3, 2},
    };
    for (const align_case& c : cases) {
        auto* p = static_cast<uint8_t*>(os_malloc_align(c.size, c.align));
        // Even size 0 must give a real block, so null can only mean failure.
        ASSERT_NE(p, nullptr) << c.size << "/" << c.align;
        EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % c.align, 0u) << c.align;
        memset(p, 0xcd, c.size);  // every byte of the block is writable (ASan checks the bounds)
        os_free_align(p);

        p = static_cast<uint8_t*>(os_malloc0_align(c.size, c.align));
        ASSERT_NE(p, nullptr);
        EXPECT_TRUE(all_bytes(p, c.size, 0));
        os_free_align(p);
    }
    os_free_align(nullptr);
}

TEST(PalMem, AlignedBlockRefusesBadAlignmentAndOverflow)
{
    zqtest::LogCapture cap;
    // None of these is a power of two, and each must be refused.
    for (uint64_t a : {uint64_t{0}, uint64_t{3}, uint64_t{24}, uint64_t{4095}, UINT64_MAX}) {
        EXPECT_EQ(os_malloc_align(64, a), nullptr) << a;
    }
    EXPECT_EQ(os_malloc_align(UINT64_MAX - 10, 8), nullptr);
    // One byte over the limit: adding 8 and align - 1, here 4095, gives 2^64, which would wrap to
    // 0.
    EXPECT_EQ(os_malloc_align(UINT64_MAX - 4096 - 6, 4096), nullptr);
    EXPECT_EQ(os_malloc0_align(UINT64_MAX, 16), nullptr);
    EXPECT_FALSE(cap.contains("malloc failed")) << "refused before allocating: " << cap.text();
    // Exactly at the limit the sum fits, so the allocator is asked (and refuses).
    EXPECT_EQ(os_malloc_align(UINT64_MAX - 8 - 7, 8), nullptr);
    EXPECT_TRUE(cap.contains("malloc failed"));
}

}  // namespace
