// The application frame: the command line it keeps, the order of its start steps, the
// environment it sets, and an exit that runs its hook once.
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>

#include "libpal/basic/pal_mem.h"
#include "libpal/os/pal_host.h"
#include "libpal/os/pal_thread.h"
#include "libpal/tframe/app/pal_app.h"
#include "liblog/log2.h"
#include "support/zqtest.h"

namespace {

class AppTest : public testing::Test {
protected:
    // The threadsafe style re-executes the test binary for each EXPECT_EXIT, so the child starts
    // from fresh globals and not from a fork of a process that earlier tests have already started.
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// Returns what the command wrote to stdout without its trailing newlines, or an empty string when
// popen fails.
std::string sh_out(const std::string& cmd)
{
    FILE* f = ::popen(cmd.c_str(), "r");
    std::string out;
    if (f == nullptr)
        return out;
    char buf[256];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0)
        out.append(buf, n);
    ::pclose(f);
    while (!out.empty() && out.back() == '\n')
        out.pop_back();
    return out;
}

// What the pre-init hook saw of the earlier steps.
struct PreInitSeen {
    int calls = 0;
    bool started = false;
    bool named = false;
    bool env_set = false;
    bool cmdline_empty = false;
} g_seen;

// Runs inside app_opt_init, so it only records what it sees; StartRunsItsStepsInOrder checks the
// record after the start returns.
void pre_init_hook()
{
    g_seen.calls++;
    g_seen.started = pl_is_started() == 1 && g_app.inited.load() == 1;
    char name[128];
    os_thread_name_get(name, sizeof(name));
    g_seen.named = strncmp(name, "main_", 5) == 0;
    g_seen.env_set = getenv("pid") != nullptr && getenv("proc_start_time") != nullptr;
    g_seen.cmdline_empty = g_app.cmdline[0] == '\0';
}

TEST_F(AppTest, StartRunsItsStepsInOrder)
{
    g_app.app_name = "zqdd";
    g_app.app_ver = "1.7.7.0";
    g_app.pre_init_proc = pre_init_hook;
    // Both variables are removed first, so finding them in the hook proves that this start set
    // them and that they were not inherited.
    unsetenv("pid");
    unsetenv("proc_start_time");
    zqtest::LogCapture cap;
    cap.set_level(LOG2_VERB);
    // The start is bracketed by two clock readings in the stamp's own format. Its fields have
    // fixed width, 4+2+2+2+2+2 = 14 digits from year to second, so plain string comparison orders
    // them by time.
    const std::string before = sh_out("date +%Y%m%d%H%M%S");
    const char* argv[] = {"zqdd", "if=/dev/zero", "of=a b", nullptr};
    EXPECT_EQ(app_opt_init(3, argv), 0);
    const std::string after = sh_out("date +%Y%m%d%H%M%S");
    // Cleared so that later starts in this process do not call the hook again.
    g_app.pre_init_proc = nullptr;

    EXPECT_EQ(g_seen.calls, 1);
    EXPECT_TRUE(g_seen.started);
    EXPECT_TRUE(g_seen.named);
    EXPECT_TRUE(g_seen.env_set);
    EXPECT_TRUE(g_seen.cmdline_empty);
    // Each argument is followed by a blank, the last one too, and only the one containing a blank
    // is quoted.
    EXPECT_STREQ(g_app.cmdline, "zqdd if=/dev/zero \"of=a b\" ");

    const std::string pid = getenv("pid");
    EXPECT_EQ(pid, std::to_string(getpid()));
    const std::string stamp = getenv("proc_start_time");
    ASSERT_EQ(stamp.size(), 14u);
    EXPECT_GE(stamp, before);
    EXPECT_LE(stamp, after);

    // Frame lines around the platform's own.
    const auto lines = cap.lines();
    ASSERT_GE(lines.size(), 3u);
    EXPECT_NE(lines.front().text.find("app_opt_init(): ==>"), std::string::npos) << lines.front().text;
    EXPECT_NE(lines.back().text.find("app_opt_init(): <=="), std::string::npos) << lines.back().text;
    EXPECT_TRUE(cap.contains("pl_init(): ==>"));
    EXPECT_EQ(g_app.inited.load(), 1u);
    EXPECT_STREQ(g_app.os_name, "linux");
}

TEST_F(AppTest, CommandLineForms)
{
    // argv holds up to three arguments and the closing null. An empty argument adds only its
    // separator, so "a" and "" give "a" plus two blanks.
    struct Case {
        const char* name;
        int argc;
        const char* argv[4];
        const char* expect;
    } cases[] = {
        {"three plain arguments", 3, {"a", "b", "c", nullptr}, "a b c "},
        {"argument with a blank", 1, {"x y", nullptr}, "\"x y\" "},
        {"empty argument", 2, {"a", "", nullptr}, "a  "},
        {"tab is not a blank", 1, {"x\ty", nullptr}, "x\ty "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        g_app.cmdline[0] = '\0';
        zqtest::LogCapture cap;
        EXPECT_EQ(app_opt_init(c.argc, c.argv), 0);
        EXPECT_STREQ(g_app.cmdline, c.expect);
    }
}

TEST_F(AppTest, NullArgvLeavesTheCommandLineEmpty)
{
    // Text left by an earlier start would hide whether this one writes anything.
    g_app.cmdline[0] = '\0';
    unsetenv("pid");
    zqtest::LogCapture cap;
    EXPECT_EQ(app_opt_init(0, nullptr), 0);
    EXPECT_STREQ(g_app.cmdline, "");
    EXPECT_NE(getenv("pid"), nullptr);  // the rest of the start ran
    EXPECT_EQ(pl_is_started(), 1);
}

TEST_F(AppTest, OverlongCommandLineIsNotCut)
{
    // 5000 bytes exceed the 4096 limit. The whole line is dropped, even the "zqdd" that would fit,
    // yet the start still returns 0 and only warns.
    const std::string big(5000, 'z');
    const char* argv[] = {"zqdd", big.c_str(), nullptr};
    g_app.cmdline[0] = '\0';
    zqtest::LogCapture cap;
    EXPECT_EQ(app_opt_init(2, argv), 0);
    EXPECT_STREQ(g_app.cmdline, "");
    EXPECT_TRUE(cap.contains(LOG2_WARN, "command line longer than 4096 bytes"));
}

std::atomic<int> g_exit_calls{0};
void exit_hook()
{
    g_exit_calls++;
}

// Runs in the death test's child, where the exit code names the failed check: 1 for the hook, 2
// for the option strings, 3 for the platform state, 4 for a hook run again by the second exit.
[[noreturn]] void exit_twice_child()
{
    app_opt_init(0, nullptr);
    g_app.exit_proc = exit_hook;
    g_app_opt.conf_file = os_strdup("zqdd.ini");
    g_app_opt.user = os_strdup("nobody");
    app_exit();
    if (g_exit_calls.load() != 1 || g_app.exit_proc != nullptr)
        _exit(1);
    if (g_app_opt.conf_file != nullptr || g_app_opt.user != nullptr)
        _exit(2);
    if (pl_is_started() != 0)
        _exit(3);
    app_exit();
    _exit(g_exit_calls.load() == 1 ? 0 : 4);
}

TEST_F(AppTest, ExitRunsItsHookOnce)
{
    EXPECT_EXIT(exit_twice_child(), testing::ExitedWithCode(0), "");
}

// Zero means no signal yet, since signal numbers start at 1.
std::atomic<int> g_sig_seen{0};
int sig_cb(int signo)
{
    g_sig_seen = signo;
    return 0;
}

// The program's signal callback receives signals from the end of the start on.
[[noreturn]] void callback_child()
{
    g_app.sig_proc = sig_cb;
    app_opt_init(0, nullptr);
    kill(getpid(), SIGTERM);
    // The callback need not have run when kill returns, so this polls for up to 500 x 10 ms = 5
    // seconds and stops early once the signal is seen.
    for (int i = 0; i < 500 && g_sig_seen.load() == 0; ++i)
        os_sleep_ms(10);
    _exit(g_sig_seen.load() == SIGTERM ? 0 : 1);
}

TEST_F(AppTest, SignalCallbackIsLiveAfterStart)
{
    EXPECT_EXIT(callback_child(), testing::ExitedWithCode(0), "");
}

}  // namespace
