// Test support shared by every test binary: a capture sink for the logger.
// Include it as "support/zqtest.h".
//
//   zqtest::LogCapture cap;             // console silenced while it lives
//   do_something_that_logs();
//   EXPECT_TRUE(cap.contains("open failed"));
//   EXPECT_EQ(cap.count("retry"), 3u);
//   EXPECT_FALSE(cap.contains("password"));
//
// Exit statuses are asserted with death tests, e.g. for a crit line:
//   EXPECT_EXIT(log2_printf(nullptr, LOG2_CRIT, "t", __FILE__, __LINE__, __func__, "boom\n"),
//               testing::ExitedWithCode(1), "boom");
// A binary whose tests start threads should run death tests in the "threadsafe" style:
//   GTEST_FLAG_SET(death_test_style, "threadsafe");
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "liblog/log2.h"

namespace zqtest {

// One line as the logger handed it to its callbacks (prefix included, ending with '\n').
struct LogLine {
    int32_t level;
    std::string tag;
    std::string text;
};

// Records every line of the default logger context while it lives. It installs both
// callbacks (the logger calls them only when both are set) and restores the previous ones,
// the console switch and the level when it goes out of scope. Captures may nest: the newest
// one receives the lines. Safe to read while other threads log.
class LogCapture {
public:
    // silence_console: turn the console output off while capturing (restored afterwards).
    explicit LogCapture(bool silence_console = true);
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // Whether any captured line holds text (anywhere in the line, prefix included).
    bool contains(std::string_view text) const;
    // The same, only among lines of the given level.
    bool contains(int32_t level, std::string_view text) const;
    // Number of captured lines that hold text.
    size_t count(std::string_view text) const;
    size_t count(int32_t level, std::string_view text) const;
    std::vector<LogLine> lines() const;
    // Every captured line, joined.
    std::string text() const;
    void clear();
    // Sets the context's level (e.g. LOG2_VERB to see verbose lines); restored on destruction.
    void set_level(int32_t level);

private:
    static void on_line(int32_t level, const char* tag, const char* line, int32_t len);
    void add(int32_t level, const char* tag, const char* line, int32_t len);

    mutable std::mutex mu_;
    std::vector<LogLine> lines_;
    LogCapture* prev_capture_ = nullptr;
    log2_cb prev_high_ = nullptr;
    log2_cb prev_low_ = nullptr;
    uint8_t prev_console_on_ = 1;
    bool silenced_ = false;
    bool level_changed_ = false;
    int32_t prev_level_ = 0;
};

// Runs a shell command and returns what it wrote on standard output (its standard error is
// left alone); for outside oracles such as tshark or openssl.
std::string run_output(const std::string& cmd);

}  // namespace zqtest
