// Thread pool: round-robin submission, every task run exactly once, results visible after the
// idle wait, idle time-outs, worker names, and cooperative stops (queued tasks dropped, a busy
// worker left to end by itself without its records being freed under it).
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "libpal/os/pal_thread.h"
#include "libpal/tframe/thread_pool.h"
#include "support/zqtest.h"

namespace {

// Names of the threads tasks ran on, in the order the tasks were given.
struct name_log {
    std::mutex mu;
    std::vector<std::string> registry;  // os_thread_name_get
    std::vector<std::string> os;        // the kernel's (cut) thread name
};

struct name_task {
    name_log* log;
    size_t slot;
};

void record_name(void* arg)
{
    auto* t = static_cast<name_task*>(arg);
    char buf[256];
    os_thread_name_get(buf, sizeof(buf));
    char os_name[32] = {};
    pthread_getname_np(pthread_self(), os_name, sizeof(os_name));
    std::lock_guard<std::mutex> g(t->log->mu);
    t->log->registry[t->slot] = buf;
    t->log->os[t->slot] = os_name;
}

// The worker index in a registry name "<pool>_<index>_<hash>_<tid>", or -1.
int worker_index(const std::string& name, const std::string& pool)
{
    if (name.compare(0, pool.size() + 1, pool + "_") != 0) {
        return -1;
    }
    size_t end = name.find('_', pool.size() + 1);
    if (end == std::string::npos) {
        return -1;
    }
    return std::stoi(name.substr(pool.size() + 1, end - pool.size() - 1));
}

// Runs count name tasks one at a time (waiting for each), so each runs on the worker it was
// dealt to, and returns the worker indices.
std::vector<int> deal(thread_pool* pool, const std::string& name, size_t count, name_log* log)
{
    log->registry.assign(count, "");
    log->os.assign(count, "");
    std::vector<name_task> tasks(count);
    std::vector<int> idx;
    for (size_t i = 0; i < count; i++) {
        tasks[i] = {log, i};
        EXPECT_EQ(thead_ctx_create(pool, record_name, &tasks[i]), 0);
        EXPECT_EQ(thread_pool_wait_idle(pool, 10000), 0);
        idx.push_back(worker_index(log->registry[i], name));
    }
    return idx;
}

TEST(ThreadPoolTest, RoundRobinStartsAtWorkerOneAndWraps)
{
    thread_pool_param param{4, "rr", nullptr};
    thread_pool* pool = thread_pool_init(&param);
    ASSERT_NE(pool, nullptr);
    EXPECT_EQ(pool->nthreads, 4);
    name_log log;
    EXPECT_EQ(deal(pool, "rr", 5, &log), (std::vector<int>{1, 2, 3, 0, 1}));
    EXPECT_EQ(thread_ctx_exit(pool), 0);
}

TEST(ThreadPoolTest, OneThreadPoolTakesEveryTaskOnWorkerZero)
{
    thread_pool_param param{1, "solo", nullptr};
    thread_pool* pool = thread_pool_init(&param);
    ASSERT_NE(pool, nullptr);
    name_log log;
    EXPECT_EQ(deal(pool, "solo", 3, &log), (std::vector<int>{0, 0, 0}));
    EXPECT_EQ(thread_ctx_exit(pool), 0);
}

TEST(ThreadPoolTest, CounterWrapsAt32BitsWithAValidWorker)
{
    thread_pool_param param{3, "wrap", nullptr};
    thread_pool* pool = thread_pool_init(&param);
    ASSERT_NE(pool, nullptr);
    pool->counter.store(UINT32_MAX - 1);
    name_log log;
    // UINT32_MAX % 3 = 0, then the counter wraps to 0: 0 % 3 = 0, then 1.
    EXPECT_EQ(deal(pool, "wrap", 3, &log), (std::vector<int>{0, 0, 1}));
    EXPECT_EQ(pool->counter.load(), 1u);
    EXPECT_EQ(thread_ctx_exit(pool), 0);
}

TEST(ThreadPoolTest, ZeroThreadsMeansOnePerCpuNamedAfterThePool)
{
    const std::string name = "phash_thread_pool";
    thread_pool_param param{0, name.c_str(), nullptr};
    thread_pool* pool = thread_pool_init(&param);
    ASSERT_NE(pool, nullptr);
    EXPECT_EQ(param.nthreads, os_get_cpu_num());
    EXPECT_EQ(pool->nthreads, param.nthreads);
    for (int i = 0; i < pool->nthreads; i++) {
        EXPECT_STREQ(pool->workers[i].name, (name + "_" + std::to_string(i)).c_str());
    }

    name_log log;
    size_t n = static_cast<size_t>(param.nthreads);
    std::vector<int> idx = deal(pool, name, n, &log);
    std::set<int> seen(idx.begin(), idx.end());
    std::set<int> all;
    for (int i = 0; i < param.nthreads; i++) {
        all.insert(i);
    }
    EXPECT_EQ(seen, all);
    for (size_t i = 0; i < n; i++) {
        // The kernel keeps 15 characters of "<pool>_<index>".
        std::string full = name + "_" + std::to_string(idx[i]);
        EXPECT_EQ(log.os[i], full.substr(0, 15)) << log.registry[i];
    }
    EXPECT_EQ(thread_ctx_exit(pool), 0);
}

TEST(ThreadPoolTest, NegativeThreadCountIsRefused)
{
    zqtest::LogCapture cap;
    thread_pool_param param{-1, "bad", nullptr};
    EXPECT_EQ(thread_pool_init(&param), nullptr);
    EXPECT_TRUE(cap.contains("chk_assert failed"));
}

// Many tasks from several submitters: each runs exactly once, and the plain (non-atomic)
// results written by the tasks are all visible once the pool is idle.
struct square_task {
    std::atomic<int>* runs;
    uint64_t in;
    uint64_t out;  // written by the task without any lock
};

void square(void* arg)
{
    auto* t = static_cast<square_task*>(arg);
    t->runs->fetch_add(1, std::memory_order_relaxed);
    t->out = t->in * t->in + 7;
}

TEST(ThreadPoolTest, ManyTasksFromSeveralSubmittersRunOnceWithResultsVisibleAfterIdle)
{
    thread_pool_param param{6, "many", nullptr};
    thread_pool* pool = thread_pool_init(&param);
    ASSERT_NE(pool, nullptr);
    constexpr size_t kSubmitters = 4;
    constexpr size_t kPer = 5000;
    for (int round = 0; round < 3; round++) {
        std::vector<std::atomic<int>> runs(kSubmitters * kPer);
        std::vector<square_task> tasks(kSubmitters * kPer);
        for (size_t i = 0; i < tasks.size(); i++) {
            tasks[i] = {&runs[i], i + static_cast<uint64_t>(round) * 1000003u, 0};
        }
        std::vector<std::thread> subs;
        std::atomic<int> failures{0};
        for (size_t s = 0; s < kSubmitters; s++) {
            subs.emplace_back([&, s] {
                for (size_t k = 0; k < kPer; k++) {
                    if (thead_ctx_create(pool, square, &tasks[s * kPer + k]) != 0) {
                        failures++;
                    }
                }
            });
        }
        for (auto& t : subs) {
            t.join();
        }
        EXPECT_EQ(failures.load(), 0);
        int32_t r = -2;
        for (int i = 0; i < 600 && r != 0; i++) {
            r = thread_pool_wait_idle(pool, 100);
        }
        ASSERT_EQ(r, 0);
        EXPECT_EQ(thread_pool_pending(pool), 0);
        size_t bad_runs = 0;
        size_t bad_out = 0;
        for (size_t i = 0; i < tasks.size(); i++) {
            bad_runs += runs[i].load() != 1;
            bad_out += tasks[i].out != tasks[i].in * tasks[i].in + 7;
        }
        EXPECT_EQ(bad_runs, 0u) << "round " << round;
        EXPECT_EQ(bad_out, 0u) << "round " << round;
    }
    EXPECT_EQ(thread_ctx_exit(pool), 0);
}

TEST(ThreadPoolTest, WaitIdleOnAPoolThatNeverHadATaskIsZero)
{
    thread_pool_param param{2, "fresh", nullptr};
    thread_pool* pool = thread_pool_init(&param);
    ASSERT_NE(pool, nullptr);
    EXPECT_EQ(thread_pool_pending(pool), 0);
    EXPECT_EQ(thread_pool_wait_idle(pool, 1), 0);
    EXPECT_EQ(thread_pool_wait_idle(pool, 0), 0);
    EXPECT_EQ(thread_ctx_exit(pool), 0);
    EXPECT_EQ(thread_pool_pending(nullptr), 0);
    EXPECT_EQ(thread_ctx_exit(nullptr), 0);
}

// A task that holds its worker until the gate opens (or a safety limit passes).
struct gate {
    std::atomic<int> open{0};
    std::atomic<int> started{0};
    std::atomic<int> finished{0};
};

struct gate_task {
    gate* g;
    int limit_ms;
};

void wait_gate(void* arg)
{
    auto* t = static_cast<gate_task*>(arg);
    t->g->started++;
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(t->limit_ms);
    while (t->g->open.load() == 0 && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    t->g->finished++;
}

void count_run(void* arg)
{
    static_cast<std::atomic<int>*>(arg)->fetch_add(1);
}

template <typename F>
bool wait_for(F cond, int ms)
{
    for (int i = 0; i < ms; i++) {
        if (cond()) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return cond();
}

TEST(ThreadPoolTest, WaitIdleTimesOutWhileATaskRunsAndSucceedsAfter)
{
    thread_pool_param param{2, "slow", nullptr};
    thread_pool* pool = thread_pool_init(&param);
    ASSERT_NE(pool, nullptr);
    gate g;
    gate_task t{&g, 300};
    ASSERT_EQ(thead_ctx_create(pool, wait_gate, &t), 0);
    EXPECT_EQ(thread_pool_pending(pool), 1);
    EXPECT_EQ(thread_pool_wait_idle(pool, 10), -2);
    EXPECT_EQ(thread_pool_wait_idle(pool, 1), -2);  // a single poll
    EXPECT_EQ(thread_pool_wait_idle(pool, 5000), 0);
    EXPECT_EQ(g.finished.load(), 1);
    EXPECT_EQ(thread_pool_pending(pool), 0);
    EXPECT_EQ(thread_ctx_exit(pool), 0);
}

TEST(ThreadPoolTest, PendingCountsQueuedAndRunningTasks)
{
    thread_pool_param param{2, "pend", nullptr};
    thread_pool* pool = thread_pool_init(&param);
    ASSERT_NE(pool, nullptr);
    gate g;
    std::vector<gate_task> tasks(6, gate_task{&g, 10000});
    for (auto& t : tasks) {
        ASSERT_EQ(thead_ctx_create(pool, wait_gate, &t), 0);
    }
    EXPECT_TRUE(wait_for([&] { return g.started.load() == 2; }, 5000));
    EXPECT_EQ(thread_pool_pending(pool), 6);
    EXPECT_EQ(pool->workers[0].pending.load() + pool->workers[1].pending.load(), 6);
    g.open = 1;
    EXPECT_EQ(thread_pool_wait_idle(pool, 10000), 0);
    EXPECT_EQ(g.finished.load(), 6);
    EXPECT_EQ(thread_ctx_exit(pool), 0);
}

TEST(ThreadPoolTest, NullTaskFunctionIsCountedAndFreed)
{
    thread_pool_param param{1, "nullfn", nullptr};
    thread_pool* pool = thread_pool_init(&param);
    ASSERT_NE(pool, nullptr);
    EXPECT_EQ(thead_ctx_create(pool, nullptr, nullptr), 0);
    EXPECT_EQ(thread_pool_wait_idle(pool, 5000), 0);
    EXPECT_EQ(thread_ctx_exit(pool), 0);
}

TEST(ThreadPoolTest, ExitDropsQueuedTasksUnrunAfterTheRunningOneEnds)
{
    thread_pool_param param{1, "drop", nullptr};
    thread_pool* pool = thread_pool_init(&param);
    ASSERT_NE(pool, nullptr);
    gate g;
    gate_task first{&g, 200};
    std::atomic<int> runs{0};
    ASSERT_EQ(thead_ctx_create(pool, wait_gate, &first), 0);
    ASSERT_TRUE(wait_for([&] { return g.started.load() == 1; }, 5000));
    for (int i = 0; i < 100; i++) {
        ASSERT_EQ(thead_ctx_create(pool, count_run, &runs), 0);
    }
    EXPECT_EQ(thread_ctx_exit(pool), 0);  // the running task ends within the join limit
    EXPECT_EQ(g.finished.load(), 1);
    EXPECT_EQ(runs.load(), 0);  // queued tasks were freed without running (ASan: no leak)
}

// A worker busy beyond the join limit is detached, not cancelled: its task ends normally later
// and the pool's records are freed only after it ends (ASan sees neither a use after free nor
// a leak). The gate lives on the heap with a static owner so the late task never touches the
// test's stack.
TEST(ThreadPoolTest, StopWithAWorkerBusyPastTheJoinLimitDetachesIt)
{
    static gate* g = new gate;
    static gate_task* t = new gate_task{g, 20000};
    thread_pool_param param{2, "busy", nullptr};
    thread_pool* pool = thread_pool_init(&param);
    ASSERT_NE(pool, nullptr);
    std::atomic<int> runs{0};
    ASSERT_EQ(thead_ctx_create(pool, wait_gate, t), 0);  // worker 1
    ASSERT_TRUE(wait_for([&] { return g->started.load() == 1; }, 5000));
    // Queued behind the busy task on worker 1 (every second task goes there).
    for (int i = 0; i < 10; i++) {
        ASSERT_EQ(thead_ctx_create(pool, count_run, &runs), 0);
    }
    ASSERT_TRUE(wait_for([&] { return runs.load() == 5; }, 5000));  // worker 0's five
    {
        zqtest::LogCapture cap;
        EXPECT_EQ(thread_ctx_exit(pool), 0);
        EXPECT_TRUE(cap.contains("did not end within"));
        EXPECT_TRUE(cap.contains("busy_1"));
    }
    EXPECT_EQ(g->finished.load(), 0);  // not cancelled: still running
    g->open = 1;
    EXPECT_TRUE(wait_for([&] { return g->finished.load() == 1; }, 5000));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // let the worker free the pool
    EXPECT_EQ(runs.load(), 5);  // the five behind the busy task were dropped unrun
}

// ---- pool work cut into ranges ----

struct run_counts {
    std::vector<std::atomic<int>> done;
    explicit run_counts(size_t n) : done(n) {}
};

void count_item(void* job, void* item)
{
    auto* c = static_cast<run_counts*>(job);
    c->done[reinterpret_cast<uintptr_t>(item)].fetch_add(1);
}

// Every item of every round is done exactly once, before pool_run_end returns, whether the pool
// has one worker, several, or there is no pool (the submitter does them all).
TEST(ThreadPoolTest, RunDoesEveryItemOnceBeforeTheRoundEnds)
{
    for (int32_t threads : {0, 1, 4}) {
        SCOPED_TRACE(threads);
        thread_pool* pool = nullptr;
        if (threads > 0) {
            thread_pool_param param{threads, "run", nullptr};
            pool = thread_pool_init(&param);
            ASSERT_NE(pool, nullptr);
        }
        for (size_t items : {size_t{0}, size_t{1}, size_t{7}, size_t{1000}}) {
            run_counts c(items);
            pool_run run{};
            ASSERT_EQ(pool_run_init(&run, pool, count_item, &c, 1000), 0);
            for (int round = 0; round < 3; ++round) {
                ASSERT_EQ(pool_run_begin(&run), 0);
                for (size_t i = 0; i < items; ++i) {
                    ASSERT_EQ(pool_run_post(&run, reinterpret_cast<void*>(static_cast<uintptr_t>(i))), 0);
                }
                ASSERT_EQ(pool_run_end(&run, 10000, 0), 0);
                for (size_t i = 0; i < items; ++i) {
                    ASSERT_EQ(c.done[i].load(), round + 1) << "item " << i;
                }
            }
            pool_run_destroy(&run);
        }
        // A round holds at most cap items; the refused one is left to the caller.
        run_counts c(3);
        pool_run run{};
        ASSERT_EQ(pool_run_init(&run, pool, count_item, &c, 3), 0);
        ASSERT_EQ(pool_run_begin(&run), 0);
        for (uintptr_t i = 0; i < 3; ++i) {
            ASSERT_EQ(pool_run_post(&run, reinterpret_cast<void*>(i)), 0);
        }
        EXPECT_EQ(pool_run_post(&run, reinterpret_cast<void*>(uintptr_t{0})), -1);
        ASSERT_EQ(pool_run_end(&run, 10000, 0), 0);
        for (uintptr_t i = 0; i < 3; ++i) {
            EXPECT_EQ(c.done[i].load(), 1);
        }
        pool_run_destroy(&run);
        EXPECT_EQ(thread_ctx_exit(pool), 0);
    }
}

void gate_item(void* job, void*)
{
    auto* g = static_cast<gate*>(job);
    g->started.fetch_add(1);
    while (g->open.load() == 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    g->finished.fetch_add(1);
}

// A round whose item does not finish in time ends with -2; the run then refuses a new round
// until the item is done, and its destroy waits for its task.
TEST(ThreadPoolTest, RunTimeOutKeepsTheRoundBusyUntilItsItemsEnd)
{
    thread_pool_param param{2, "slow", nullptr};
    thread_pool* pool = thread_pool_init(&param);
    ASSERT_NE(pool, nullptr);
    gate g;
    pool_run run{};
    ASSERT_EQ(pool_run_init(&run, pool, gate_item, &g, 4), 0);
    ASSERT_EQ(pool_run_begin(&run), 0);
    ASSERT_EQ(pool_run_post(&run, nullptr), 0);
    ASSERT_TRUE(wait_for([&] { return g.started.load() == 1; }, 5000));
    EXPECT_EQ(pool_run_end(&run, 50, 0), -2);
    EXPECT_EQ(pool_run_busy(&run), 1);
    EXPECT_EQ(pool_run_begin(&run), -1);
    g.open = 1;
    ASSERT_TRUE(wait_for([&] { return g.finished.load() == 1; }, 5000));
    ASSERT_TRUE(wait_for([&] { return pool_run_busy(&run) == 0; }, 5000));
    EXPECT_EQ(pool_run_begin(&run), 0);
    EXPECT_EQ(pool_run_end(&run, 1000, 0), 0);
    pool_run_destroy(&run);
    EXPECT_EQ(g.finished.load(), 1);
    EXPECT_EQ(thread_ctx_exit(pool), 0);
}

}  // namespace
