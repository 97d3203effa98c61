// The logger capture sink of the test support.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "liblog/log2.h"
#include "support/zqtest.h"

namespace {

// The null first argument picks the default context, which is also the one log2_get_ctx(nullptr)
// hands to the tests.
#define LOGT(level, ...) log2_printf(nullptr, (level), "cap", __FILE__, __LINE__, __func__, __VA_ARGS__)

// Only its address matters: it is a recognisable value that the capture has to put back.
void other_cb(int32_t, const char*, const char*, int32_t) {}

TEST(LogCapture, RecordsLevelTagAndText)
{
    zqtest::LogCapture cap;
    LOGT(LOG2_ERR, "disk %s failed\n", "sda");
    LOGT(LOG2_INFO, "retry %d", 1);
    LOGT(LOG2_INFO, "retry %d", 2);
    const auto lines = cap.lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].level, LOG2_ERR);
    EXPECT_EQ(lines[0].tag, "cap");
    // The default flags place a prefix before the message, so only the tail of the line is
    // compared.
    EXPECT_TRUE(lines[0].text.ends_with("disk sda failed\n"));
    EXPECT_TRUE(cap.contains("sda failed"));
    EXPECT_TRUE(cap.contains(LOG2_ERR, "sda"));
    EXPECT_FALSE(cap.contains(LOG2_INFO, "sda"));
    EXPECT_EQ(cap.count("retry"), 2u);
    EXPECT_EQ(cap.count(LOG2_ERR, "retry"), 0u);
    EXPECT_FALSE(cap.contains("password"));
    EXPECT_NE(cap.text().find("retry 2\n"), std::string::npos);
    cap.clear();
    EXPECT_TRUE(cap.lines().empty());
}

TEST(LogCapture, SilencesConsoleAndRestoresEverything)
{
    log2_ctx* ctx = log2_get_ctx(nullptr);
    // One callback is set and the other is null, so a capture that simply cleared both on leaving
    // would be noticed below.
    ctx->cb_high = other_cb;
    ctx->cb_low = nullptr;
    ctx->console_on = 1;
    const int32_t level = ctx->level;
    {
        zqtest::LogCapture cap;
        EXPECT_EQ(ctx->console_on, 0);
        // Verbose is level 8 and the default level is 7, so without this call the line would be
        // dropped before it reached the capture.
        cap.set_level(LOG2_VERB);
        testing::internal::CaptureStderr();
        LOGT(LOG2_VERB, "verbose line");
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        EXPECT_TRUE(cap.contains("verbose line"));
    }
    EXPECT_EQ(ctx->console_on, 1);
    EXPECT_EQ(ctx->level, level);
    EXPECT_EQ(ctx->cb_high.load(), &other_cb);
    EXPECT_EQ(ctx->cb_low.load(), nullptr);
    ctx->cb_high = nullptr;

    // A capture that keeps the console leaves it showing lines.
    {
        zqtest::LogCapture cap(false);
        // With no flags there is no prefix, which lets the console text be compared exactly; 0x27
        // below is the default set.
        ctx->flags = 0;
        testing::internal::CaptureStderr();
        LOGT(LOG2_ERR, "both");
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "both\n");
        EXPECT_TRUE(cap.contains("both"));
        ctx->flags = 0x27;
    }
}

TEST(LogCapture, NestedCapturesRouteToNewest)
{
    zqtest::LogCapture outer;
    LOGT(LOG2_INFO, "one");
    {
        zqtest::LogCapture inner;
        LOGT(LOG2_INFO, "two");
        EXPECT_TRUE(inner.contains("two"));
        EXPECT_FALSE(inner.contains("one"));
    }
    LOGT(LOG2_INFO, "three");
    EXPECT_TRUE(outer.contains("one"));
    EXPECT_FALSE(outer.contains("two"));
    EXPECT_TRUE(outer.contains("three"));
}

// Captures come and go while other threads log; run under AddressSanitizer this shows that no
// line reaches a capture that is gone.
TEST(LogCapture, SurvivesConcurrentLogging)
{
    std::atomic<bool> stop{false};
    std::vector<std::thread> ts;
    {
        zqtest::LogCapture base;
        for (int t = 0; t < 4; ++t)
            ts.emplace_back([&stop, t] {
                while (!stop.load())
                    LOGT(LOG2_INFO, "bg %d", t);
            });
        // Waits for a first background line; otherwise the 200 turns might end before any thread
        // had started to log.
        while (base.count("bg ") == 0)
            std::this_thread::yield();
        for (int i = 0; i < 200; ++i) {
            // Every turn installs and removes a sink while four threads are logging.
            zqtest::LogCapture cap;
            LOGT(LOG2_INFO, "fg %d", i);
            EXPECT_TRUE(cap.contains("fg " + std::to_string(i)));
        }
        // The threads are joined inside this block, so base outlives the last background line.
        stop.store(true);
        for (auto& th : ts)
            th.join();
    }
}

}  // namespace
