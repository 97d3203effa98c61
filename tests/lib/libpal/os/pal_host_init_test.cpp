// Platform start-up and shutdown: what each step leaves behind, the order of the steps, and
// that both run once. Shutdown closes the logger for good, so it runs in child processes.
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <string>

#include "libpal/memory/pal_memory.h"
#include "libpal/os/pal_file.h"
#include "libpal/os/pal_host.h"
#include "libpal/os/pal_proc.h"
#include "libpal/os/pal_thread.h"
#include "libpal/tframe/app/pal_app.h"
#include "liblog/log2.h"
#include "support/zqtest.h"

namespace {

class InitTest : public testing::Test {
protected:
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

int32_t logger_level()
{
    int32_t level = -100;
    log2_ioctl(nullptr, LOG2_CMD_GET_LEVEL, reinterpret_cast<uintptr_t>(&level), sizeof(level));
    return level;
}

double proc_uptime()
{
    std::ifstream in("/proc/uptime");
    double v = 0;
    in >> v;
    return v;
}

TEST_F(InitTest, StartLeavesEveryStepsResultAndRunsOnce)
{
    ASSERT_EQ(pl_is_started(), 0);
    ASSERT_EQ(g_app.inited.load(), 0u);
    zqtest::LogCapture cap;
    cap.set_level(LOG2_VERB);
    const time_t t0 = time(nullptr);
    EXPECT_EQ(pl_init(), 0);
    EXPECT_EQ(cap.count(LOG2_VERB, "==>"), 1u);
    EXPECT_EQ(pl_is_started(), 1);

    // Process step: limits, mask, global mutex, signal handlers.
    struct rlimit nofile {};
    getrlimit(RLIMIT_NOFILE, &nofile);
    EXPECT_EQ(nofile.rlim_cur, nofile.rlim_max);
    const mode_t mask = umask(0);
    umask(mask);
    EXPECT_EQ(mask & 022, 022u);
    ASSERT_NE(pl_global_mutex(), nullptr);
    EXPECT_EQ(mutex_lock(pl_global_mutex()), 1);
    EXPECT_EQ(mutex_unlock(pl_global_mutex()), 1);
    for (int signo : {SIGTERM, SIGQUIT, SIGINT, SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGUSR1}) {
        struct sigaction sa {};
        sigaction(signo, nullptr, &sa);
        EXPECT_EQ(sa.sa_handler, &app_sig_handler) << signo;
    }
    // SIGPIPE ignored, memory totals, standard streams.
    struct sigaction pipe_sa {};
    sigaction(SIGPIPE, nullptr, &pipe_sa);
    EXPECT_EQ(pipe_sa.sa_handler, SIG_IGN);
    EXPECT_EQ(page_size, getpagesize());
    EXPECT_EQ(phy_mem_total, os_get_mem_total());
    for (int i = 0; i < 3; ++i)
        EXPECT_NE(pl_std_files_get(i), nullptr) << i;

    // Host record, and its copy in the application record.
    EXPECT_EQ(pl_sys_info.initialised, 1);
    EXPECT_STREQ(pl_sys_info.os_name, "linux");
    EXPECT_STREQ(pl_sys_info.arch, "x86_64");
    char host[128];
    EXPECT_STREQ(pl_sys_info.host_name, os_gethostname(host, sizeof(host)));
    EXPECT_EQ(pl_sys_info.host_id, os_get_host_id());
    EXPECT_NEAR(static_cast<double>(pl_sys_info.uptime), proc_uptime(), 2.0);
    EXPECT_GE(pl_sys_info.start_sec, t0);
    EXPECT_LE(pl_sys_info.start_sec, time(nullptr));
    EXPECT_NEAR(static_cast<double>(pl_sys_info.start_ms) / 1000.0,
                static_cast<double>(pl_sys_info.start_sec), 1.0);
    EXPECT_STREQ(g_app.os_name, "linux");
    EXPECT_STREQ(g_app.arch_name, "x86_64");
    EXPECT_EQ(g_app.sid, pl_sys_info.host_id);
    EXPECT_EQ(g_app.bid, static_cast<uint64_t>(pl_sys_info.uptime));
    EXPECT_STREQ(g_app.hostname, pl_sys_info.host_name);
    EXPECT_EQ(g_app.stime, static_cast<uint64_t>(pl_sys_info.start_sec));
    EXPECT_EQ(g_app.os_id, 4);
    EXPECT_EQ(g_app.arch_id, 1);
    EXPECT_EQ(g_app.inited.load(), 1u);

    // A second call only logs.
    pl_mutex* mu = pl_global_mutex();
    const int64_t start_ms = pl_sys_info.start_ms;
    os_sleep_ms(5);
    EXPECT_EQ(pl_init(), 0);
    EXPECT_EQ(cap.count(LOG2_VERB, "==>"), 2u);
    EXPECT_EQ(pl_global_mutex(), mu);
    EXPECT_EQ(pl_sys_info.start_ms, start_ms);
}

// ZQ_LOG_LEVEL reaches the logger before any other step runs: lines of the later steps follow
// the new level, and they come in the order of the steps (limits before memory set-up).
[[noreturn]] void level_child(const char* env, int32_t capture_level)
{
    setenv("ZQ_LOG_LEVEL", env, 1);
    zqtest::LogCapture cap;
    cap.set_level(capture_level);
    pl_init();
    const std::string text = cap.text();
    const size_t hello = text.find("==>");
    const size_t rlim = text.find("rlim.rlim_max=");
    const size_t pages = text.find("pagesize=");
    int rc = 0;
    if (strcmp(env, "verb") == 0) {
        // Captured from level err on: "==>" was logged before the switch and is dropped.
        if (hello != std::string::npos)
            rc = 1;
        else if (rlim == std::string::npos || pages == std::string::npos)
            rc = 2;
        else if (rlim > pages)
            rc = 3;
        else if (logger_level() != LOG2_VERB)
            rc = 4;
    } else {
        if (hello == std::string::npos)
            rc = 5;
        else if (rlim != std::string::npos || pages != std::string::npos)
            rc = 6;
        else if (logger_level() != LOG2_ERR)
            rc = 7;
    }
    _exit(rc);
}

TEST_F(InitTest, LogLevelFromTheEnvironmentComesFirst)
{
    EXPECT_EXIT(level_child("verb", LOG2_ERR), testing::ExitedWithCode(0), "");
    EXPECT_EXIT(level_child("err", LOG2_VERB), testing::ExitedWithCode(0), "");
}

[[noreturn]] void exit_child()
{
    pl_init();
    os_thread_name_set("main");
    if (pl_std_files_get(1) == nullptr || pl_global_mutex() == nullptr)
        _exit(1);
    pl_exit();
    if (pl_is_started() != 0)
        _exit(2);
    if (pl_global_mutex() != nullptr)
        _exit(3);
    for (int i = 0; i < 3; ++i) {
        if (pl_std_files_get(i) != nullptr)
            _exit(4);
    }
    // The logger is closed: lines are refused.
    if (log2_printf(nullptr, LOG2_ERR, "t", __FILE__, __LINE__, __func__, "late\n") != -1)
        _exit(5);
    pl_exit();  // not started: nothing
    if (pl_is_started() != 0)
        _exit(6);
    // A new start brings the platform back.
    pl_init();
    if (pl_is_started() != 1 || pl_global_mutex() == nullptr || pl_std_files_get(0) == nullptr)
        _exit(7);
    pl_exit();
    _exit(0);
}

TEST_F(InitTest, ShutdownUndoesTheStartOnce)
{
    EXPECT_EXIT(exit_child(), testing::ExitedWithCode(0), "");
}

// The platform's stop handling is live once the start has finished.
[[noreturn]] void stop_after_start_child()
{
    pl_init();
    kill(getpid(), SIGINT);
    os_sleep_ms(5000);
    _exit(0);
}

TEST_F(InitTest, StopSignalAfterStartEndsWith253)
{
    EXPECT_EXIT(stop_after_start_child(), testing::ExitedWithCode(253), "signo=2 \\[Interrupt\\]");
}

}  // namespace
