// GUIDs from the kernel's random source.
#include "libpal/hash/pal_guid.h"

#include <gtest/gtest.h>

#include <array>
#include <csignal>
#include <cstring>
#include <set>

#if defined(__SANITIZE_ADDRESS__)
extern "C" const char* __asan_default_options()
{
    return "handle_segv=0";
}
#endif

namespace {

TEST(PalGuid, EveryCallGivesANewGuid)
{
    // Many within the same second: all different.
    std::set<std::array<uint8_t, 16>> seen;
    for (int i = 0; i < 2000; ++i) {
        std::array<uint8_t, 16> g{};
        ASSERT_EQ(guid_get_buf(g.data(), 16), 0);
        seen.insert(g);
    }
    EXPECT_EQ(seen.size(), 2000u);
}

TEST(PalGuid, DoesNotTouchTheRandGenerator)
{
    srand(99);
    const int first = rand();
    srand(99);
    uint8_t g[16];
    guid_get_buf(g, 16);
    EXPECT_EQ(rand(), first);
}

bool died_by_sigsegv(int status)
{
    return WIFSIGNALED(status) && WTERMSIG(status) == SIGSEGV;
}

TEST(PalGuidDeathTest, LengthMustBe16)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    uint8_t g[32];
    EXPECT_EXIT(guid_get_buf(g, 15), died_by_sigsegv, "expr\\[len==16\\]: assert failed");
    EXPECT_EXIT(guid_get_buf(g, 32), died_by_sigsegv, "");
}

}  // namespace
