// Signals against the real binary: SIGUSR1 prints the summary so far and the copy goes on;
// SIGINT stops it with status 8, also while it waits for data on standard input.
#include <chrono>

#include "zqdd_copy_run.h"

namespace {

using namespace zqdd_test;

// Waits until the process's standard error holds text n times; false after timeout_ms.
bool wait_for_err(const proc& p, const std::string& text, size_t n, int timeout_ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < end) {
        const std::string err = p.err_now();
        size_t count = 0;
        for (size_t pos = err.find(text); pos != std::string::npos; pos = err.find(text, pos + 1)) ++count;
        if (count >= n) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

size_t occurrences(const std::string& s, const std::string& part) {
    size_t n = 0;
    for (size_t pos = s.find(part); pos != std::string::npos; pos = s.find(part, pos + 1)) ++n;
    return n;
}

TEST_F(CopyTest, Sigusr1ThenSigintOnALongCopy) {
    if (shim().empty()) GTEST_SKIP() << "the fault shim could not be built (cc)";
    const std::string data = make_data(64 << 20, 50);
    spit(path("in"), data);
    run_spec s;
    s.args = {"if=" + path("in"), "of=" + path("out"), "bs=256k", "status=md5"};
    // Every read of the input takes 20 ms (no faults): the copy lasts about 5 s.
    s.env = fault_env({{"ZQ_FAULT_PATH", path("in")},
                       {"ZQ_FAULT_START", std::to_string(1LL << 62)},
                       {"ZQ_FAULT_DELAY_MS", "20"}});
    s.out = path("stdout");
    s.timeout_s = 60;
    proc p(zqdd_bin(), s, dir_);
    ASSERT_TRUE(wait_for_err(p, "out type=[", 1, 10000)) << p.err_now();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    ASSERT_EQ(kill(p.pid(), SIGUSR1), 0);
    EXPECT_TRUE(wait_for_err(p, "records in", 1, 5000)) << p.err_now();
    EXPECT_TRUE(wait_for_err(p, "bytes (", 1, 1000));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_EQ(kill(p.pid(), SIGINT), 0);
    const run_result r = p.wait();
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.code, 8) << r.err;
    // The interim summary and the final one.
    EXPECT_EQ(occurrences(r.err, " records in\n"), 2u) << r.err;
    // What was written is the beginning of the input, and the last MD5 line is its digest.
    const std::string out = slurp(path("out"));
    EXPECT_GT(out.size(), 0u);
    EXPECT_LT(out.size(), data.size());
    EXPECT_TRUE(out == data.substr(0, out.size()));
    const std::string md5s = slurp(path("stdout"));
    EXPECT_EQ(occurrences(md5s, "MD5: "), 2u) << md5s;
    FILE* m = popen(("md5sum '" + path("out") + "'").c_str(), "r");
    char want[33] = {0};
    ASSERT_NE(m, nullptr);
    ASSERT_NE(std::fgets(want, sizeof(want), m), nullptr);
    pclose(m);
    EXPECT_TRUE(has(md5s.substr(md5s.rfind("MD5: ")), std::string("MD5: ") + want)) << md5s;
}

// The copy waits for data on standard input (a FIFO that nobody writes to any more); SIGUSR1
// still prints the summary and SIGINT ends the copy with status 8, the worker printing its
// final summary.
TEST_F(CopyTest, StopWhileWaitingOnStandardInput) {
    ASSERT_EQ(mkfifo(path("fifo").c_str(), 0600), 0);
    const int hold = open(path("fifo").c_str(), O_RDWR);  // a writer that never ends the stream
    ASSERT_GE(hold, 0);
    // Less than a pipe holds, so the write does not wait for the reader.
    const std::string some = make_data(60000, 51);
    ASSERT_EQ(write(hold, some.data(), some.size()), static_cast<ssize_t>(some.size()));
    run_spec s;
    s.args = {"of=" + path("out"), "bs=16k"};
    s.in = path("fifo");
    s.timeout_s = 30;
    proc p(zqdd_bin(), s, dir_);
    ASSERT_TRUE(wait_for_err(p, "out type=[", 1, 10000)) << p.err_now();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_EQ(kill(p.pid(), SIGUSR1), 0);
    EXPECT_TRUE(wait_for_err(p, "3+0 records in", 1, 5000)) << p.err_now();
    ASSERT_EQ(kill(p.pid(), SIGINT), 0);
    const run_result r = p.wait();
    close(hold);
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.code, 8) << r.err;
    // The step in hand is delivered: all 60000 bytes are written before the stop.
    EXPECT_TRUE(has(r.err, "3+1 records in\n3+1 records out\n60000 bytes")) << r.err;
    EXPECT_TRUE(slurp(path("out")) == some);
}

}  // namespace
