// Signal handling after the platform start-up: stop signals end with 253, crash signals and
// failed hard checks with 254 and a report on standard error; the application callback and
// the user signal.
#define LOG_TAG "test"

#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <string>
#include <thread>

#include "libpal/basic/pal_err.h"
#include "libpal/os/pal_host.h"
#include "libpal/os/pal_proc.h"
#include "libpal/os/pal_thread.h"
#include "libpal/tframe/app/pal_app.h"
#include "liblog/log2.h"
#include "support/zqtest.h"

namespace {

// Death tests run a helper in a child process that starts the platform, provokes a signal, fault
// or failed check, and is judged by its exit code and its standard error. The helpers finish with
// an explicit `_exit` whose code differs from the one a signal-ended case expects, so a signal
// that does nothing shows up as a wrong code. Stop signals are acted on by another thread, so
// those helpers must wait after raising; crash signals must end the process before `raise`
// returns. Two tests, the exit-signal table and the stack text, need no child and run directly.
class SignalTest : public testing::Test {
protected:
    // The threadsafe style runs the test binary afresh for each child, so the platform's threads,
    // its handlers and the callback counters start clean every time.
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

void start_platform()
{
    g_app.app_name = "zqdd";
    g_app.app_ver = "1.7.7.0";
    pl_init();
}

// Waits for the dispatch thread to act; returning means it did not.
void linger(int ms = 5000)
{
    // The division rounds down: 5000 gives 500 naps of 10 ms, and a value under 10 returns at
    // once.
    for (int i = 0; i < ms / 10; ++i)
        os_sleep_ms(10);
}

// Atomic because the callback can run on the dispatch thread while `callback_child` polls from the
// main one.
std::atomic<int> g_cb_calls{0};
std::atomic<int> g_cb_last{0};

int cb_handles(int signo)
{
    // Stored before the count goes up, so a poller that sees one call also sees the signal that
    // caused it.
    g_cb_last = signo;
    g_cb_calls++;
    return 0;
}

int cb_declines(int signo)
{
    g_cb_last = signo;
    g_cb_calls++;
    return -1;
}

// Volatile, so the compiler can't prove that the recursion below never ends.
volatile int g_always = 1;

int overflow_stack(int depth)
{
    // Each frame takes at least 4096 bytes, so an 8 MiB stack is used up in fewer than 2048 calls.
    // Reading `pad[0]` after the inner call keeps the compiler from turning the recursion into a
    // loop.
    volatile char pad[4096];
    pad[0] = static_cast<char>(depth);
    if (g_always != 0)
        return overflow_stack(depth + 1) + pad[0];
    return pad[0];
}

// ---- stop signals ----

[[noreturn]] void stop_child(int signo)
{
    start_platform();
    raise(signo);
    // `raise` may return before the dispatch thread has acted; leaving at once would race it and
    // could give 0 instead of 253.
    linger();
    _exit(0);
}

TEST_F(SignalTest, StopSignalAfterStartEndsWith253)
{
    struct Case {
        int signo;
        // A regular expression searched for in the child's standard error, hence the escaped
        // brackets.
        const char* line;
    } cases[] = {
        {SIGTERM, "signo=15 \\[Terminated\\] now exit!!"},
        {SIGINT, "signo=2 \\[Interrupt\\] now exit!!"},
        {SIGQUIT, "signo=3 \\[Quit\\] now exit!!"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.signo);
        EXPECT_EXIT(stop_child(c.signo), testing::ExitedWithCode(253), c.line);
    }
}

[[noreturn]] void stop_from_outside_child()
{
    start_platform();
    // The command carries this child's own pid, so the signal comes from the process that runs
    // `kill` and not from `raise`.
    const std::string cmd = "kill -TERM " + std::to_string(getpid());
    os_proc* p = os_popen(cmd.c_str(), "r");
    if (p != nullptr)
        os_perrno_wait(p, 5000);
    linger();
    _exit(0);
}

TEST_F(SignalTest, StopSignalFromAnotherProcessEndsWith253)
{
    EXPECT_EXIT(stop_from_outside_child(), testing::ExitedWithCode(253), "now exit!!");
}

// Handlers installed but the platform not started: a stop signal is ignored.
[[noreturn]] void stop_before_start_child()
{
    os_panic_sig_init();
    raise(SIGTERM);
    raise(SIGINT);
    os_sleep_ms(300);
    // 7 can only come from here: the default action would end the child by a signal, which
    // `ExitedWithCode` doesn't accept.
    _exit(7);
}

TEST_F(SignalTest, StopSignalBeforeStartIsIgnored)
{
    EXPECT_EXIT(stop_before_start_child(), testing::ExitedWithCode(7), "");
}

[[noreturn]] void callback_child(app_sig_proc_fn cb, int signo, int expect_code)
{
    // Set before the start, so the callback is in place when the first signal arrives.
    g_app.sig_proc = cb;
    start_platform();
    raise(signo);
    // Polls for up to 500 x 10 ms, about 5 seconds, and stops early once the callback has run.
    for (int i = 0; i < 500 && g_cb_calls.load() == 0; ++i)
        os_sleep_ms(10);
    // Leaves time for what follows the callback: a declined stop ends the process here with 253,
    // and a repeated call would raise the count to 2.
    os_sleep_ms(100);
    // Exactly one call with the raised signal gives the expected code; no call, a second one or
    // another signal gives 99.
    _exit(g_cb_calls.load() == 1 && g_cb_last.load() == signo ? expect_code : 99);
}

TEST_F(SignalTest, CallbackThatHandlesAStopKeepsTheProcess)
{
    EXPECT_EXIT(callback_child(cb_handles, SIGINT, 0), testing::ExitedWithCode(0), "");
    EXPECT_EXIT(callback_child(cb_handles, SIGTERM, 0), testing::ExitedWithCode(0), "");
}

TEST_F(SignalTest, CallbackThatDeclinesAStopEndsWith253)
{
    // The 0 handed to the child is the code of the wrong outcome: it is used only if the process
    // survives the declined stop.
    EXPECT_EXIT(callback_child(cb_declines, SIGQUIT, 0), testing::ExitedWithCode(253),
                "signo=3 \\[Quit\\] now exit!!");
}

TEST_F(SignalTest, DeclinedUserSignalIsLoggedAndTheProcessGoesOn)
{
    EXPECT_EXIT(callback_child(cb_declines, SIGUSR1, 5), testing::ExitedWithCode(5),
                "signo=10 \\[User defined signal 1\\] unprocessed");
    EXPECT_EXIT(callback_child(cb_handles, SIGUSR1, 6), testing::ExitedWithCode(6), "");
}

// A process forked after the start has no dispatch thread: its handler acts directly.
[[noreturn]] void forked_stop_child()
{
    start_platform();
    const pid_t pid = fork();
    if (pid == 0) {
        raise(SIGTERM);
        os_sleep_ms(3000);
        _exit(0);
    }
    int st = 0;
    waitpid(pid, &st, 0);
    // Passes the forked process's code on, so its 253 becomes this child's own; death by a signal
    // turns into 100 and fails the test.
    _exit(WIFEXITED(st) ? WEXITSTATUS(st) : 100);
}

TEST_F(SignalTest, ForkedProcessStillEndsWith253)
{
    EXPECT_EXIT(forked_stop_child(), testing::ExitedWithCode(253),
                "signo=15 \\[Terminated\\] now exit!!");
}

TEST_F(SignalTest, ExitSignalTable)
{
    struct Case {
        int signo;
        int32_t exit;
    } cases[] = {{SIGINT, 1},  {SIGQUIT, 1}, {SIGTERM, 1}, {SIGUSR1, 0}, {SIGSEGV, 0},
                 {SIGABRT, 0}, {SIGHUP, 0},  {SIGKILL, 0}, {0, 0}};
    for (const Case& c : cases)
        EXPECT_EQ(os_panic_is_exit_signal(c.signo), c.exit) << c.signo;
}

// ---- crash signals ----

[[noreturn]] void raise_child(int signo)
{
    start_platform();
    raise(signo);
    // No waiting here, unlike `stop_child`: the report and the exit must happen inside `raise`, or
    // the child ends with 0.
    _exit(0);
}

TEST_F(SignalTest, CrashSignalsEndWith254AndAReport)
{
    struct Case {
        int signo;
        const char* line;
    } cases[] = {
        {SIGSEGV, "signo=11 \\[Segmentation fault\\]"},
        {SIGBUS, "signo=7 \\[Bus error\\]"},
        {SIGILL, "signo=4 \\[Illegal instruction\\]"},
        {SIGFPE, "signo=8 \\[Floating point exception\\]"},
        {SIGABRT, "signo=6 \\[Aborted\\]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.signo);
        EXPECT_EXIT(raise_child(c.signo), testing::ExitedWithCode(254), c.line);
        // `EXPECT_EXIT` takes one pattern, so the same crash is run again for each further part of
        // the report.
        EXPECT_EXIT(raise_child(c.signo), testing::ExitedWithCode(254),
                    "Info: os=linux app_arch=x86_64 app_ver=1.7.7.0\n");
        // Needs at least two addresses, with one inside the executable after the first: "stack:
        // 0x7f12 exe+0x1a" passes, "stack: exe+0x1a" alone doesn't.
        EXPECT_EXIT(raise_child(c.signo), testing::ExitedWithCode(254),
                    "stack:( (exe\\+)?0x[0-9a-f]+)+ exe\\+0x[0-9a-f]+");
    }
}

// A store to a page without access: a real fault that no sanitizer check stops first.
void write_to_no_access_page()
{
    void* page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    *static_cast<volatile int*>(page) = 1;
}

// Integer division by zero traps (SIGFPE); kept away from the undefined-behaviour checker.
__attribute__((no_sanitize("undefined"), noinline)) int divide(int a, int b)
{
    return a / b;
}

[[noreturn]] void fault_child(int kind)
{
    start_platform();
    switch (kind) {
    case 0:
        write_to_no_access_page();
        break;
    case 1:
        overflow_stack(0);
        break;
    case 2:
        abort();
    case 3: {
        // On a thread of its own.
        std::thread t([] { write_to_no_access_page(); });
        t.join();
        break;
    }
    case 5: {
        // A thread with its own signal stack gets the report for a stack overflow too.
        std::thread t([] {
            // An alternate signal stack belongs to one thread, so this thread sets up its own
            // before overflowing; the handler can't run on a stack that is already full.
            os_sig_altstack_init();
            overflow_stack(0);
        });
        t.join();
        break;
    }
    case 4: {
        // Volatile operand and result keep the compiler from working out the division early or
        // dropping it.
        volatile int zero = 0;
        volatile int r = divide(10, zero);
        (void)r;
        break;
    }
    }
    // Reached only when the fault didn't end the process; 0 then fails the comparison with 254.
    _exit(0);
}

TEST_F(SignalTest, RealFaultsEndWith254)
{
    struct Case {
        int kind;
        const char* name;
        const char* line;
    } cases[] = {
        {0, "write to a page without access", "signo=11 \\[Segmentation fault\\]"},
        {1, "stack overflow", "signo=11 \\[Segmentation fault\\]"},
        {2, "abort", "signo=6 \\[Aborted\\]"},
        {3, "fault on another thread", "signo=11 \\[Segmentation fault\\]"},
        {4, "division by zero", "signo=8 \\[Floating point exception\\]"},
        {5, "stack overflow on a thread", "signo=11 \\[Segmentation fault\\]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EXIT(fault_child(c.kind), testing::ExitedWithCode(254), c.line);
    }
}

[[noreturn]] void hard_check_child()
{
    start_platform();
    // Volatile, so the check is evaluated at run time. The variable's name is part of the expected
    // text, "two == 3", so renaming it breaks the test.
    volatile int two = 2;
    hard_assert(two == 3);
    _exit(0);
}

TEST_F(SignalTest, FailedHardCheckAfterStartEndsWith254)
{
    EXPECT_EXIT(hard_check_child(), testing::ExitedWithCode(254),
                "expr\\[two == 3\\]: assert failed");
    // A failed check is expected to end as a segmentation fault, with the same report as a real
    // one.
    EXPECT_EXIT(hard_check_child(), testing::ExitedWithCode(254),
                "signo=11 \\[Segmentation fault\\]");
}

// ---- call-stack text ----

[[noreturn]] void stack_text_child()
{
    start_platform();
    pl_dump_stack();
    _exit(0);
}

TEST_F(SignalTest, DumpStackShowsFramesOnceInstalled)
{
    // The " < " after the address requires a further frame, so a trace of a single entry fails.
    EXPECT_EXIT(stack_text_child(), testing::ExitedWithCode(0),
                "pl_dump_stack\\(\\): \\[[^]]*pal_signal_test\\+0x[0-9a-f]+ < ");
}

TEST_F(SignalTest, StackTextNamesTheCallers)
{
    const std::string text = os_stack_text();
    EXPECT_NE(text.find("pal_signal_test+0x"), std::string::npos) << text;
    EXPECT_NE(text.find(" < "), std::string::npos) << text;
}

}  // namespace
