// Threads, events, mutexes and the thread-name registry.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "libpal/os/pal_thread.h"
#include "support/zqtest.h"

namespace {

// ---- mutexes ----

TEST(OsMutex, LockUnlockAndNull) {
    pl_mutex* m = mutex_malloc();
    ASSERT_NE(m, nullptr);
    // The mutex calls report success as 1 and a null mutex as 0, while the event and thread calls
    // below return 0 for success.
    EXPECT_EQ(mutex_lock(m), 1);
    EXPECT_EQ(mutex_unlock(m), 1);
    EXPECT_EQ(mutex_lock(nullptr), 0);
    EXPECT_EQ(mutex_unlock(nullptr), 0);
    mutex_free(m);
    mutex_free(nullptr);
}

TEST(OsMutex, GuardsACounterAcrossThreads) {
    pl_mutex* m = mutex_malloc();
    ASSERT_NE(m, nullptr);
    int64_t counter = 0;  // plain on purpose: only the mutex protects it
    std::vector<std::thread> ts;
    // Four threads add 20000 each, so the total must be 80000; a single lost update would leave it
    // lower.
    for (int i = 0; i < 4; i++)
        ts.emplace_back([&] {
            for (int k = 0; k < 20000; k++) {
                mutex_lock(m);
                counter++;
                mutex_unlock(m);
            }
        });
    // Joining first makes every thread's additions visible here, so counter can be read without
    // the mutex.
    for (auto& t : ts)
        t.join();
    EXPECT_EQ(counter, 80000);
    mutex_free(m);
}

// ---- events ----

TEST(OsEvent, PendingSignalIsTakenOnceAndResetDropsIt) {
    pcond* ev = pcond_malloc();
    ASSERT_NE(ev, nullptr);
    // A timeout of 0 polls: -2 means no signal was pending, and the call returns without blocking.
    EXPECT_EQ(pcond_wait(ev, 0), -2);
    EXPECT_EQ(pcond_signal(ev), 0);
    EXPECT_EQ(ev->signalled, 1);
    EXPECT_EQ(pcond_wait(ev, 0), 0);
    // A successful wait consumes the signal, which is why the next poll gives -2 again.
    EXPECT_EQ(ev->signalled, 0);
    EXPECT_EQ(pcond_wait(ev, 0), -2);
    // Two signals without a wait between them collapse into one.
    pcond_signal(ev);
    pcond_signal(ev);
    EXPECT_EQ(pcond_wait(ev, 0), 0);
    EXPECT_EQ(pcond_wait(ev, 0), -2);
    pcond_signal(ev);
    pcond_reset(ev);
    EXPECT_EQ(pcond_wait(ev, 0), -2);
    pcond_free(ev);
    pcond_free(nullptr);
}

TEST(OsEvent, TimedWaitLastsAtLeastItsTimeOut) {
    pcond* ev = pcond_malloc();
    ASSERT_NE(ev, nullptr);
    // The start time is taken before the wait, so the difference covers all of it. Only the lower
    // bound is checked, since scheduling can delay the wake-up by any amount.
    int64_t t0 = os_get_mono_ms();
    EXPECT_EQ(pcond_wait(ev, 50), -2);
    EXPECT_GE(os_get_mono_ms() - t0, 50);
    pcond_free(ev);
}

TEST(OsEvent, UnlimitedWaitEndsWithASignalFromAnotherThread) {
    pcond* ev = pcond_malloc();
    ASSERT_NE(ev, nullptr);
    // 99 is neither of the results seen from pcond_wait here, so a final 0 must have been stored
    // by the waiter.
    std::atomic<int> got{99};
    std::thread waiter([&] { got = pcond_wait(ev, -1); });
    // The pause makes it likely that the waiter is already blocked when the signal comes. If it is
    // not, the signal stays pending and the wait takes it, so the result is 0 either way.
    os_sleep_ms(20);
    pcond_signal(ev);
    waiter.join();
    EXPECT_EQ(got.load(), 0);
    pcond_free(ev);
}

TEST(OsEvent, OneSignalReleasesOneWaiter) {
    pcond* ev = pcond_malloc();
    ASSERT_NE(ev, nullptr);
    std::atomic<int> woken{0}, timed_out{0};
    std::vector<std::thread> ts;
    for (int i = 0; i < 2; i++)
        ts.emplace_back([&] {
            // Both threads may wait 400 ms and the one signal comes after about 50 ms. One thread
            // takes it and returns 0; the other finds nothing left and runs into its timeout with
            // -2. Had the signal released both, woken would be 2.
            int r = pcond_wait(ev, 400);
            (r == 0 ? woken : timed_out)++;
        });
    os_sleep_ms(50);
    pcond_signal(ev);
    for (auto& t : ts)
        t.join();
    EXPECT_EQ(woken.load(), 1);
    EXPECT_EQ(timed_out.load(), 1);
    pcond_free(ev);
}

TEST(OsEvent, NegativeTimeOutBelowMinusOneIsAPoll) {
    pcond* ev = pcond_malloc();
    ASSERT_NE(ev, nullptr);
    // Only -1 waits without limit. If -5 were treated the same way, this call would hang, because
    // nothing has been signalled yet.
    EXPECT_EQ(pcond_wait(ev, -5), -2);
    pcond_signal(ev);
    EXPECT_EQ(pcond_wait(ev, -5), 0);
    pcond_free(ev);
}

// ---- threads ----

struct Gate {
    // Set by the test to let gated_fn leave its loop; until then the thread keeps running.
    std::atomic<int> release{0};
    // Set on entry to gated_fn. Tests spin on it when they need a thread that is certainly
    // running.
    std::atomic<int> started{0};
    // Set just before gated_fn returns, so it shows that the loop was left, not that the thread
    // has ended.
    std::atomic<int> done{0};
    // Not atomic: it has to be filled in before the thread starts.
    int32_t result = 0;
};

int32_t gated_fn(void* p) {
    Gate* g = static_cast<Gate*>(p);
    g->started = 1;
    while (g->release.load() == 0)
        os_sleep_ms(1);
    g->done = 1;
    return g->result;
}

// The argument must point to an int32_t that lives until the thread has read it; null is not
// handled.
int32_t quick_fn(void* p) {
    return *static_cast<int32_t*>(p);
}

TEST(OsThread, WaitTimesOutOnARunningThreadThenJoinsWithTheResult) {
    Gate g;
    g.result = -12345;
    os_thread* h = os_thread_init("gated", gated_fn, &g, 0);
    ASSERT_NE(h, nullptr);
    // The 7 is a marker: a wait that times out must leave the caller's result untouched.
    int32_t res = 7;
    EXPECT_EQ(os_thread_wait(h, 0, &res), -2);
    EXPECT_EQ(res, 7);
    int64_t t0 = os_get_mono_ms();
    EXPECT_EQ(os_thread_wait(h, 30, &res), -2);
    EXPECT_GE(os_get_mono_ms() - t0, 30);
    // The gate has to open before the unlimited wait below, or that wait would not return.
    g.release = 1;
    EXPECT_EQ(os_thread_wait(h, -1, &res), 0);
    EXPECT_EQ(res, -12345);
    // A successful wait joins the thread but keeps the handle, so its fields can still be read
    // until os_thread_exit.
    EXPECT_EQ(h->joined.load(), 1);
    EXPECT_EQ(h->finished.load(), 1);
    // Waiting again after the join gives 0 with result 0.
    res = 5;
    EXPECT_EQ(os_thread_wait(h, 0, &res), 0);
    EXPECT_EQ(res, 0);
    EXPECT_EQ(os_thread_wait(h, 0, nullptr), 0);
    EXPECT_EQ(os_thread_exit(h), 0);
}

TEST(OsThread, ExitOnAFinishedThreadFreesTheHandle) {
    int32_t v = 42;
    os_thread* h = os_thread_init("quick", quick_fn, &v, 0);
    ASSERT_NE(h, nullptr);
    while (h->finished.load() == 0)
        os_sleep_ms(1);
    // The thread may still be between its last steps and its end; exit frees only after it.
    int32_t r = os_thread_exit(h);
    // Both results are allowed, because finished can be seen as set before the thread has fully
    // ended: 0 if it had, -1 if it was still on its way out.
    EXPECT_TRUE(r == 0 || r == -1);
}

TEST(OsThread, ExitOnARunningThreadLeavesTheHandleToTheThread) {
    Gate g;
    os_thread* h = os_thread_init("running", gated_fn, &g, 0);
    ASSERT_NE(h, nullptr);
    while (g.started.load() == 0)
        os_sleep_ms(1);
    // With -1 the handle passes to the running thread. h must not be touched from here on, so the
    // test follows progress through g instead.
    EXPECT_EQ(os_thread_exit(h), -1);
    g.release = 1;  // the thread frees its handle when it returns (ASan checks it)
    while (g.done.load() == 0)
        os_sleep_ms(1);
    // gated_fn still reads g->result after setting done, and the handle is released later still.
    // The pause gives both time to happen before g goes out of scope.
    os_sleep_ms(20);
}

TEST(OsThread, WaitKillExitNeverCancelsAThreadThatDoesNotStop) {
    // Capturing starts before the thread does, so the warning logged during the wait is caught.
    zqtest::LogCapture cap;
    Gate g;
    os_thread* h = os_thread_init("stubborn", gated_fn, &g, 0);
    ASSERT_NE(h, nullptr);
    while (g.started.load() == 0)
        os_sleep_ms(1);
    int32_t res = 3;
    EXPECT_EQ(os_thread_wait_kill_exit(h, 20, &res), -2);
    // The thread was not cancelled: it still runs and ends normally when let go.
    os_sleep_ms(10);
    EXPECT_EQ(g.done.load(), 0);
    g.release = 1;
    // This loop is the real proof that the thread survived: a cancelled thread would not set done,
    // and the test would hang here.
    while (g.done.load() == 0)
        os_sleep_ms(1);
    os_sleep_ms(20);
    EXPECT_TRUE(cap.contains(LOG2_WARN, "left to end by itself"));
}

TEST(OsThread, WaitKillExitOnAThreadThatEnds) {
    int32_t v = 9;
    os_thread* h = os_thread_init("ends", quick_fn, &v, 0);
    ASSERT_NE(h, nullptr);
    int32_t res = 0;
    // The 2000 ms is only a ceiling for a thread that returns at once. The thread's own value, 9,
    // must come back through res.
    EXPECT_EQ(os_thread_wait_kill_exit(h, 2000, &res), 0);
    EXPECT_EQ(res, 9);
}

TEST(OsThread, KillOfAFinishedThreadIsZeroAndKeepsTheHandle) {
    int32_t v = 1;
    os_thread* h = os_thread_init("k", quick_fn, &v, 0);
    ASSERT_NE(h, nullptr);
    while (h->finished.load() == 0)
        os_sleep_ms(1);
    // Kill neither joins the thread nor frees the handle here, so the result can still be
    // collected and os_thread_exit is still needed.
    EXPECT_EQ(os_thread_kill(h), 0);
    int32_t res = -1;
    EXPECT_EQ(os_thread_wait(h, -1, &res), 0);
    EXPECT_EQ(res, 1);
    EXPECT_EQ(os_thread_exit(h), 0);
}

TEST(OsThread, ManyThreadsRaceTheirReleases) {
    // Release right after start, while each thread may be ending: the handle is freed once.
    static int32_t vals[200];
    for (int i = 0; i < 200; i++) {
        // Each thread gets its own slot in static storage, so a thread that outlives its loop
        // round, or even the test, still reads valid memory.
        vals[i] = i;
        os_thread* h = os_thread_init("race", quick_fn, &vals[i], 0);
        ASSERT_NE(h, nullptr);
        // Odd rounds call os_sleep_ms(0) first and even rounds go straight on, so the release
        // meets threads at different stages of their end.
        if (i % 2)
            os_sleep_ms(0);
        // The result is ignored because either outcome is fine: the handle is freed here or left
        // to the thread.
        os_thread_exit(h);
    }
    os_sleep_ms(100);
}

using zqtest::died_of_hard_check;

TEST(OsThreadDeath, NullNameOrFunctionIsAHardCheck) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Each call passes one null only, so the message shows which of the two checks stopped the
    // process.
    EXPECT_EXIT(os_thread_init(nullptr, quick_fn, nullptr, 0), died_of_hard_check,
                "expr\\[name!=NULL\\]: assert failed");
    EXPECT_EXIT(os_thread_init("x", nullptr, nullptr, 0), died_of_hard_check,
                "expr\\[func!=NULL\\]: assert failed");
}

// ---- stack size ----

struct StackProbe {
    // Stays 0 if the attributes can't be read, a size that no case expects.
    size_t size = 0;
};

int32_t stack_fn(void* p) {
    pthread_attr_t attr;
    // pthread_getattr_np reports the stack the running thread really has, not the size that was
    // asked for.
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
        pthread_attr_getstacksize(&attr, &static_cast<StackProbe*>(p)->size);
        pthread_attr_destroy(&attr);
    }
    return 0;
}

size_t stack_of_new_thread(int32_t requested) {
    StackProbe probe;
    os_thread* h = os_thread_init("stack", stack_fn, &probe, requested);
    if (h == nullptr)
        return 0;
    // probe lives on this function's stack, so the thread must be joined before its size is read
    // and returned.
    os_thread_wait(h, -1, nullptr);
    os_thread_exit(h);
    return probe.size;
}

// Each case runs in a fresh process: the C library reuses the stacks of ended threads when
// they are up to four times the requested size, which would hide the size asked for.
TEST(OsThreadStack, EnvironmentAndDefaults) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case {
        const char* env;  // nullptr: unset
        // Bytes passed to os_thread_init; 0 leaves the choice to the environment variable or the
        // default.
        int32_t requested;
        size_t expect;
        bool warns;
    };
    const Case cases[] = {
        {nullptr, 0, 262144, false},        // default 256 KiB
        {"512K", 0, 524288, false},         // size suffix
        {"512K", 1 << 20, 1 << 20, false},  // the caller's value wins
        {"16K", 0, 262144, true},           // below 64 KiB
        {"2G", 0, 262144, true},            // above 1 GiB
        {"64K", 0, 65536, false},           // lower bound itself
        {"1G", 0, 1u << 30, false},         // upper bound itself
        {"junk", 0, 262144, false},         // malformed reads as 0: default, quietly
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.env ? c.env : "(unset)");
        // The variable is set only in the child, so cases don't affect each other. The child's
        // verdict travels as its exit code, and the stderr line shows the values behind it. The
        // verbose trace is required only where the variable decides the size: 64K with no
        // requested size must log ZQ_ENV_STACK_SIZE=65536, while a caller's value or a fall back
        // to 262144 is exempt.
        EXPECT_EXIT(
            {
                if (c.env)
                    setenv("ZQ_THREAD_STACK_SIZE", c.env, 1);
                else
                    unsetenv("ZQ_THREAD_STACK_SIZE");
                zqtest::LogCapture cap;
                cap.set_level(LOG2_VERB);
                size_t got = stack_of_new_thread(c.requested);
                bool warned = cap.contains(LOG2_WARN, "ZQ_THREAD_STACK_SIZE=");
                bool traced = !c.env || c.requested != 0 || c.expect == 262144 ||
                              cap.contains(LOG2_VERB, "ZQ_ENV_STACK_SIZE=" +
                                                          std::to_string(c.expect));
                fprintf(stderr, "stack=%zu warned=%d traced=%d\n", got, warned, traced);
                _exit(got == c.expect && warned == c.warns && traced ? 0 : 1);
            },
            testing::ExitedWithCode(0), "stack=");
    }
}

// ---- ids and processors ----

TEST(OsThreadIds, GettidIsTheKernelThreadId) {
    EXPECT_EQ(os_gettid(), static_cast<uint32_t>(syscall(SYS_gettid)));
    EXPECT_EQ(os_getpid(), static_cast<int32_t>(getpid()));
    uint32_t other = 0;
    std::thread t([&] { other = os_gettid(); });
    t.join();
    // The main thread is still alive, so its id can't have been reused for the other thread.
    EXPECT_NE(other, os_gettid());
    EXPECT_NE(other, 0u);
}

TEST(OsThreadIds, CpuCountMatchesTheSystem) {
    int64_t n = os_get_cpu_num();
    EXPECT_GE(n, 1);
    // This counts the processors online in the system, whatever the affinity mask says;
    // os_get_cpu_usable below is the one that follows the mask.
    EXPECT_EQ(n, sysconf(_SC_NPROCESSORS_ONLN));
    EXPECT_EQ(os_get_cpu_num(), n);
}

// The usable CPUs follow the affinity mask, as coreutils' nproc counts them: the whole mask, and a
// thread held to one CPU sees 1.
TEST(OsThreadIds, UsableCpusFollowTheAffinityMask) {
    // The child process inherits this thread's affinity mask, so nproc and os_get_cpu_usable look
    // at the same set.
    FILE* p = popen("nproc", "r");
    ASSERT_NE(p, nullptr);
    long want = 0;
    ASSERT_EQ(fscanf(p, "%ld", &want), 1);
    ASSERT_EQ(pclose(p), 0);
    EXPECT_EQ(os_get_cpu_usable(), want);
    int64_t one = 0;
    // The mask is narrowed in a thread of its own, so the test thread keeps its full mask. The CPU
    // it is running on is picked because it is sure to be allowed. If setting the mask fails, one
    // stays 0 and the check below fails.
    std::thread t([&] {
        cpu_set_t set;
        CPU_ZERO(&set);
        CPU_SET(sched_getcpu(), &set);
        if (pthread_setaffinity_np(pthread_self(), sizeof(set), &set) == 0) one = os_get_cpu_usable();
    });
    t.join();
    EXPECT_EQ(one, 1);
}

// ---- thread names ----

struct NameProbe {
    std::string name;
    // Linux thread names hold at most 15 characters and a terminator, so 32 bytes are ample.
    char os_name[32] = {0};
    uint32_t tid = 0;
    std::string after_del;
};

int32_t name_fn(void* p) {
    NameProbe* probe = static_cast<NameProbe*>(p);
    char buf[128];
    // The text is copied into a std::string, so it outlives buf.
    probe->name = os_thread_name_get(buf, sizeof(buf));
    probe->tid = os_gettid();
    pthread_getname_np(pthread_self(), probe->os_name, sizeof(probe->os_name));
    return 0;
}

NameProbe run_named(const char* name) {
    NameProbe probe;
    os_thread* h = os_thread_init(name, name_fn, &probe, 0);
    // ASSERT_NE can't be used in a function that returns a value, hence the explicit null check
    // after it.
    EXPECT_NE(h, nullptr);
    if (h != nullptr) {
        os_thread_wait(h, -1, nullptr);
        os_thread_exit(h);
    }
    return probe;
}

TEST(OsThreadName, RegisteredThreadShowsNameSuffixAndId) {
    NameProbe p = run_named("hash_cal");
    // For a thread with id 4321 this accepts hash_cal_1a2f_4321. Only the shape of the four hex
    // digits is checked, not their value.
    std::regex re("hash_cal_[0-9a-f]{4}_" + std::to_string(p.tid));
    EXPECT_TRUE(std::regex_match(p.name, re)) << p.name;
    EXPECT_STREQ(p.os_name, "hash_cal");
}

TEST(OsThreadName, LongNamesAreCutOnlyAtTheOsLevel) {
    const std::string base = "a_rather_long_thread_name_of_forty_chars";
    ASSERT_EQ(base.size(), 40u);
    NameProbe p = run_named(base.c_str());
    std::regex re(base + "_[0-9a-f]{4}_" + std::to_string(p.tid));
    EXPECT_TRUE(std::regex_match(p.name, re)) << p.name;
    // The kernel keeps 15 characters, here a_rather_long_t, while the registry above shows all 40.
    EXPECT_EQ(std::string(p.os_name), base.substr(0, 15));
}

TEST(OsThreadName, UnregisteredThreadShowsTheBareId) {
    std::string name;
    uint32_t tid = 0;
    // A plain std::thread doesn't pass through os_thread_init, so nothing has registered a name
    // for it.
    std::thread t([&] {
        char buf[64];
        name = os_thread_name_get(buf, sizeof(buf));
        tid = os_gettid();
    });
    t.join();
    EXPECT_EQ(name, std::to_string(tid));
}

TEST(OsThreadName, SetReplacesDelRemovesAndBuffersAreBounded) {
    std::string tid = std::to_string(os_gettid());
    char comm_before[32] = {0}, comm_after[32] = {0};
    pthread_getname_np(pthread_self(), comm_before, sizeof(comm_before));

    ASSERT_EQ(os_thread_name_set("first"), 0);
    // A second set without a del between replaces the first name.
    ASSERT_EQ(os_thread_name_set("main_t"), 0);
    char buf[64];
    std::string got = os_thread_name_get(buf, sizeof(buf));
    EXPECT_TRUE(std::regex_match(got, std::regex("main_t_[0-9a-f]{4}_" + tid))) << got;

    // The main thread's OS name is the process name and stays as it was.
    pthread_getname_np(pthread_self(), comm_after, sizeof(comm_after));
    EXPECT_STREQ(comm_before, comm_after);

    char small[8];
    // Filling the buffer with x leaves no terminator in it, so a length of 7 proves that one was
    // written in the last byte. The text kept is main_t_, the first seven characters of the full
    // name.
    memset(small, 'x', sizeof(small));
    os_thread_name_get(small, sizeof(small));
    EXPECT_EQ(strlen(small), 7u);
    EXPECT_EQ(std::string(small), got.substr(0, 7));
    EXPECT_EQ(os_thread_name_get(nullptr, 10), nullptr);

    // This also takes the test thread's name out of the registry again, so later tests don't see
    // it.
    EXPECT_EQ(os_thread_name_del(), 0);
    EXPECT_EQ(std::string(os_thread_name_get(buf, sizeof(buf))), tid);
}

TEST(OsThreadName, NamesOfConcurrentThreadsStayTheirOwn) {
    constexpr int kThreads = 16;
    // Both vectors get their full size up front and are not resized, so the pointers handed to the
    // threads stay valid.
    std::vector<NameProbe> probes(kThreads);
    std::vector<std::string> names(kThreads);
    std::vector<os_thread*> hs;
    for (int i = 0; i < kThreads; i++) {
        names[i] = "worker_" + std::to_string(i);
        hs.push_back(os_thread_init(names[i].c_str(), name_fn, &probes[i], 0));
        ASSERT_NE(hs.back(), nullptr);
    }
    // All threads are started before the first is joined, so their registrations can overlap. Each
    // wait comes before its probe is read.
    for (int i = 0; i < kThreads; i++) {
        EXPECT_EQ(os_thread_wait(hs[i], -1, nullptr), 0);
        os_thread_exit(hs[i]);
        std::regex re(names[i] + "_[0-9a-f]{4}_" + std::to_string(probes[i].tid));
        EXPECT_TRUE(std::regex_match(probes[i].name, re)) << probes[i].name;
    }
}

TEST(OsThreadNameDeath, AfterExitTheRegistryGivesBareIds) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Closing the registry affects the whole process, so it is done in a child. Afterwards get
    // falls back to the bare id, set is refused with -1 and del still returns 0.
    EXPECT_EXIT(
        {
            os_thread_name_set("before_exit");
            os_thread_name_exit();
            char buf[64];
            std::string got = os_thread_name_get(buf, sizeof(buf));
            bool ok = got == std::to_string(os_gettid()) && os_thread_name_set("again") == -1 &&
                      os_thread_name_del() == 0;
            fprintf(stderr, "name=[%s]\n", got.c_str());
            _exit(ok ? 0 : 1);
        },
        testing::ExitedWithCode(0), "name=");
}

}  // namespace
