// Thread pool: named workers with one queue each, round-robin submission and an idle wait.
#include "libpal/tframe/thread_pool.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "libpal/basic/pal_err.h"
#include "libpal/basic/pal_mem.h"
#include "libpal/comm/pal_queue.h"
#include "libpal/memory/mbuf.h"
#include "libpal/os/pal_thread.h"

#define LOG_TAG "pal"
#include "liblog/log2.h"

namespace {

// Stop time-out per worker.
constexpr int32_t kJoinMs = 1000;
// How long an idle worker sleeps on its queue before it looks at its running flag again. A stop
// queues an empty task on every queue, so this only bounds a stop whose task was not queued.
constexpr int32_t kIdleWaitMs = 100;
// The slice of a round's end wait, between looks at the clock.
constexpr int32_t kRunSliceMs = 10;

// The next slice of a wait of ms (negative: no limit) that began at start: at most kRunSliceMs,
// 0 once the time is up.
int64_t wait_slice(int32_t ms, int64_t start)
{
    if (ms < 0) {
        return kRunSliceMs;
    }
    const int64_t left = ms - (os_get_mono_ms() - start);
    if (left <= 0) {
        return 0;
    }
    return left < kRunSliceMs ? left : kRunSliceMs;
}

// Frees the queues (dropping the tasks still queued unrun), the event, the workers and the
// pool. Only called once no worker thread can touch the pool any more.
void pool_destroy(thread_pool* pool)
{
    for (int32_t i = 0; i < pool->nthreads; i++) {
        workq* wq = &pool->workers[i];
        if (wq->queue == nullptr) {
            continue;
        }
        void* item;
        while ((item = queue_pop_nowait(wq->queue)) != nullptr) {
            wq->pending.fetch_sub(1);
            os_free(item);
        }
        queue_close(wq->queue);
        wq->queue = nullptr;
    }
    pcond_free(pool->idle);
    if (pool->workers != nullptr) {
        for (int32_t i = 0; i < pool->nthreads; i++) {
            pool->workers[i].~workq();
        }
        os_free(pool->workers);
    }
    pool->~thread_pool();
    os_free(pool);
}

// Drops one reference; the last one frees the pool.
void pool_unref(thread_pool* pool)
{
    if (pool->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        pool_destroy(pool);
    }
}

int32_t worker_main(void* user)
{
    auto* wq = static_cast<workq*>(user);
    thread_pool* pool = wq->pool;
    int32_t ret = thread_pool_worker(wq);
    pool_unref(pool);
    return ret;
}

// Asks every started worker to end, joins each (up to kJoinMs), then lets the pool go.
void pool_stop(thread_pool* pool)
{
    for (int32_t i = 0; i < pool->nthreads; i++) {
        pool->workers[i].running.store(0);
    }
    // An empty task on each queue wakes its worker at once; it then sees the flag. A worker busy
    // with a task leaves it queued, and pool_destroy drops it with the others.
    for (int32_t i = 0; i < pool->nthreads; i++) {
        workq* wq = &pool->workers[i];
        if (wq->thread == nullptr || wq->queue == nullptr) {
            continue;
        }
        auto* task = static_cast<thread_pool_task*>(os_malloc0(sizeof(thread_pool_task)));
        if (task == nullptr) {
            continue;
        }
        wq->pending.fetch_add(1);
        if (queue_push_wait(wq->queue, task, 0) != 0) {
            wq->pending.fetch_sub(1);
            os_free(task);
        }
    }
    for (int32_t i = 0; i < pool->nthreads; i++) {
        workq* wq = &pool->workers[i];
        log_verb("[%s]\n", wq->name);
        if (wq->thread == nullptr) {
            continue;
        }
        int32_t r = os_thread_wait_kill_exit(wq->thread, kJoinMs, nullptr);
        if (r < 0) {
            log_dbg("os_thread_wait_kill_exit [%s] ret=%d\n", wq->name, r);
            log_warn("worker [%s] did not end within %d ms: left detached, the pool is freed "
                     "when it ends\n", wq->name, kJoinMs);
        }
        wq->thread = nullptr;
    }
    pool_unref(pool);
}

}  // namespace

thread_pool* thread_pool_init(thread_pool_param* param)
{
    chk_assert(param != nullptr, nullptr);
    chk_assert(param->nthreads >= 0, nullptr);
    const char* base = param->name != nullptr ? param->name : "thread_pool";

    void* mem = os_malloc0(sizeof(thread_pool));
    if (mem == nullptr) {
        return nullptr;
    }
    auto* pool = new (mem) thread_pool{};
    pool->refs.store(1);
    pool->spin_ns = param->spin_us > 0 ? static_cast<int64_t>(param->spin_us) * 1000 : 0;

    if (param->nthreads == 0) {
        int64_t cpus = os_get_cpu_num();
        if (cpus < 1) {
            cpus = 1;
        }
        if (cpus > 4096) {
            cpus = 4096;
        }
        param->nthreads = static_cast<int32_t>(cpus);
    }
    int32_t n = param->nthreads;

    void* wmem = os_calloc(static_cast<uint64_t>(n), sizeof(workq));
    if (wmem == nullptr) {
        log_err("malloc workq failed!\n");
        pool->~thread_pool();
        os_free(pool);
        return nullptr;
    }
    pool->workers = static_cast<workq*>(wmem);
    for (int32_t i = 0; i < n; i++) {
        new (&pool->workers[i]) workq{};
    }
    pool->nthreads = n;

    pool->idle = pcond_malloc();
    if (pool->idle == nullptr) {
        log_err("thread pool %s: no idle event\n", base);
        pool_stop(pool);
        return nullptr;
    }

    for (int32_t i = 0; i < n; i++) {
        workq* wq = &pool->workers[i];
        snprintf(wq->name, sizeof(wq->name), "%s_%d", base, i);
        queue_cfg cfg{};
        wq->queue = queue_open(&cfg);
        if (wq->queue == nullptr) {
            log_err("thread pool %s: no queue for worker %d\n", base, i);
            pool_stop(pool);
            return nullptr;
        }
        wq->pool = pool;
        wq->running.store(1);
        pool->refs.fetch_add(1);
        wq->thread = os_thread_init2(wq->name, worker_main, wq, 0, param->attrs);
        if (wq->thread == nullptr) {
            pool->refs.fetch_sub(1);
            log_err("thread pool %s: worker %d not started\n", base, i);
            pool_stop(pool);
            return nullptr;
        }
    }
    pool->counter.store(0);
    return pool;
}

int32_t thead_ctx_create(thread_pool* pool, thread_pool_fn fn, void* arg)
{
    chk_assert(pool != nullptr, -1);
    chk_assert(pool->nthreads > 0, -1);
    if (thread_pool_pending(pool) == 0) {
        pcond_reset(pool->idle);
    }
    uint32_t c = pool->counter.fetch_add(1, std::memory_order_relaxed) + 1;
    workq* wq = &pool->workers[c % static_cast<uint32_t>(pool->nthreads)];

    auto* task = static_cast<thread_pool_task*>(os_malloc(sizeof(thread_pool_task)));
    if (task == nullptr) {
        return -1;
    }
    task->fn = fn;
    task->arg = arg;
    // Counted before the push, so the pool never looks idle while the task is queued.
    wq->pending.fetch_add(1);
    if (queue_push_wait(wq->queue, task, 0) != 0) {
        wq->pending.fetch_sub(1);
        log_err("Failed to push task to queue");
        os_free(task);
        return -1;
    }
    return 0;
}

int32_t thread_pool_pending(thread_pool* pool)
{
    if (pool == nullptr) {
        return 0;
    }
    int32_t sum = 0;
    for (int32_t i = 0; i < pool->nthreads; i++) {
        // Acquire: a worker's decrement follows its task, so a 0 read here makes the task's
        // writes visible to the caller.
        sum += pool->workers[i].pending.load(std::memory_order_acquire);
    }
    return sum;
}

int32_t thread_pool_wait_idle(thread_pool* pool, int32_t ms)
{
    chk_assert(pool != nullptr, -1);
    // Already idle: the event may have been taken by an earlier wait, and workers signal it only
    // when they finish a task.
    if (thread_pool_pending(pool) == 0) {
        return 0;
    }
    const int64_t start = os_get_mono_ms();
    while (true) {
        const int64_t slice = wait_slice(ms, start);
        if (slice <= 0) {
            return -2;
        }
        pcond_wait(pool->idle, static_cast<int32_t>(slice));
        if (thread_pool_pending(pool) == 0) {
            return 0;
        }
    }
}

int32_t thread_pool_worker(workq* wq)
{
    log_verb("==>\n");
    thread_pool* pool = wq->pool;
    // Spin only right after a task: a worker that just started, or woke from its idle wait
    // without one, is not part of a run of short tasks.
    bool after_task = false;
    while (wq->running.load() != 0) {
        auto* task = static_cast<thread_pool_task*>(queue_pop_nowait(wq->queue));
        if (task == nullptr) {
            if (thread_pool_pending(pool) == 0) {
                pcond_signal(pool->idle);
            }
            // A pool fed short tasks back to back: look for the next one a little while, which
            // costs less than being woken for it. The submitter counts a task before it queues it.
            // The task is counted before it is linked: once counted, keep trying until it is
            // there (a few tries), rather than fall asleep and need a wake-up for it.
            if (pool->spin_ns > 0 && after_task) {
                const int64_t until = os_get_mono_ns() + pool->spin_ns;
                while (wq->running.load(std::memory_order_relaxed) != 0 && os_get_mono_ns() < until) {
                    if (wq->pending.load(std::memory_order_relaxed) != 0) {
                        task = static_cast<thread_pool_task*>(queue_pop_nowait(wq->queue));
                        if (task != nullptr) {
                            break;
                        }
                    }
                    // Give the processor to a thread that has work (the submitter itself, on a
                    // machine with no processor to spare) rather than hold it.
                    std::this_thread::yield();
                }
            }
        }
        if (task == nullptr) {
            task = static_cast<thread_pool_task*>(queue_pop_wait(wq->queue, kIdleWaitMs));
            if (task == nullptr) {
                after_task = false;
                continue;
            }
        }
        if (task->fn != nullptr) {
            task->fn(task->arg);
        }
        os_free(task);
        after_task = true;
        // Release: the task's writes happen before the count that tells the pool is idle.
        wq->pending.fetch_sub(1, std::memory_order_release);
    }
    log_verb("<==\n");
    return 0;
}

int32_t thread_ctx_exit(thread_pool* pool)
{
    if (pool == nullptr) {
        return 0;
    }
    pool_stop(pool);
    return 0;
}

// ---- pool work cut into ranges ----

namespace {

uint32_t run_posted(uint64_t word) { return static_cast<uint32_t>(word >> 32); }

// Takes the oldest item of the round that nobody took yet. The claim compares the whole word,
// so a claim that read the word of an earlier round succeeds only if the word is the same now,
// that is when the item it takes is posted in this round.
bool run_claim(pool_run* run, void** item)
{
    uint64_t w = run->word.load(std::memory_order_acquire);
    while (true) {
        const auto taken = static_cast<uint32_t>(w);
        if (taken >= run_posted(w)) {
            return false;
        }
        if (run->word.compare_exchange_weak(w, w + 1, std::memory_order_acq_rel, std::memory_order_acquire)) {
            *item = run->items[taken];
            return true;
        }
    }
}

// One item done: the last one of a closed round wakes the waiter.
void run_finish(pool_run* run)
{
    const uint32_t d = run->done.fetch_add(1, std::memory_order_seq_cst) + 1;
    if (run->closed.load(std::memory_order_seq_cst) != 0 &&
        d == run_posted(run->word.load(std::memory_order_acquire))) {
        std::lock_guard<std::mutex> g(run->mu);
        run->cv.notify_all();
    }
}

void run_do_early(pool_run* run);

// Does every item it can take, and then the reads made ahead nobody took yet (so that a worker
// done with the round goes on with them without a wake-up), then lets the run go (its last
// touch of the run).
void run_claim_task(void* arg)
{
    auto* run = static_cast<pool_run*>(arg);
    void* item = nullptr;
    while (run_claim(run, &item)) {
        run->fn(run->job, item);
        run_finish(run);
    }
    run_do_early(run);
    run->tasks.fetch_sub(1, std::memory_order_release);
}

bool run_round_done(pool_run* run)
{
    return run->done.load(std::memory_order_seq_cst) == run_posted(run->word.load(std::memory_order_acquire));
}

// Sleeps on the run's event (lk holds its lock) until done() holds: 0, or -2 once ms (negative:
// no limit) passed since start (monotonic ms).
template <class Done>
int32_t run_wait(pool_run* run, std::unique_lock<std::mutex>& lk, int32_t ms, int64_t start, Done done)
{
    while (!done()) {
        const int64_t slice = wait_slice(ms, start);
        if (slice <= 0) {
            return -2;
        }
        run->cv.wait_for(lk, std::chrono::milliseconds(slice));
    }
    return 0;
}

}  // namespace

// One read made ahead for the next range. A full one may be done at once on the pool (early):
// its blocks go to side slots from slot on, and the task gives its unit back.
struct pool_run_ahead {
    uint32_t unit;
    uint64_t pos;
    uint64_t n;
    int64_t got;
    pool_run* run;
    void (*early)(void* user, const uint8_t* data, uint64_t n, uint64_t slot);
    void* user;
    const uint8_t* data;
    uint64_t bs;
    uint64_t slot;
    uint64_t idx;                 // its first block's index in the range that made the read
    std::atomic<uint8_t> state;   // 0: not early, 1: queued, 3: being done, 2: done
};

// One item of a range run: the blocks of one read.
struct pool_run_group {
    pool_run* run;
    mbuf2_block* first;  // n consecutive descriptors
    uint32_t n;
    uint32_t unit;       // the unit of the block pool it uses
};

namespace {

void run_group_fn(void* job, void* item)
{
    auto* g = static_cast<pool_run_group*>(item);
    pool_run* run = g->run;
    for (uint32_t i = 0; i < g->n; ++i) {
        run->block_fn(job, &g->first[i]);
    }
    // The unit may be read into again; the reader may sleep for it.
    std::lock_guard<std::mutex> lk(run->mu);
    run->free_units[run->nfree++] = g->unit;
    if (run->unit_wait) {
        run->cv.notify_all();
    }
}

// Does the blocks of a read made ahead into their side slots, then gives its unit back.
void run_early_one(pool_run* run, pool_run_ahead* a)
{
    uint64_t slot = a->slot;
    for (uint64_t at = 0; at < a->n; at += a->bs) {
        a->early(a->user, a->data + at, std::min(a->bs, a->n - at), slot++);
    }
    std::lock_guard<std::mutex> lk(run->mu);
    a->state.store(2, std::memory_order_release);
    run->free_units[run->nfree++] = a->unit;
    --run->early_running;
    run->cv.notify_all();
}

// Takes and does the reads made ahead that are queued and nobody took yet (none in a run that is
// not a range run: its count stays 0).
void run_do_early(pool_run* run)
{
    while (run->early_queued.load(std::memory_order_acquire) > 0) {
        bool took = false;
        for (uint32_t i = 0; i < run->cap; ++i) {
            pool_run_ahead* a = &run->ahead[i];
            uint8_t queued = 1;
            if (a->state.load(std::memory_order_relaxed) == 1 &&
                a->state.compare_exchange_strong(queued, 3, std::memory_order_acq_rel)) {
                run->early_queued.fetch_sub(1, std::memory_order_relaxed);
                run_early_one(run, a);
                took = true;
            }
        }
        if (!took) {
            return;
        }
    }
}

// A task that only wakes a worker for the reads made ahead.
void run_early_task(void* arg)
{
    auto* run = static_cast<pool_run*>(arg);
    run_do_early(run);
    run->tasks.fetch_sub(1, std::memory_order_release);
}

// Waits until no read made ahead is being done on the pool: 0, or -2 once ms passed.
int32_t run_wait_early(pool_run* run, int32_t ms)
{
    const int64_t start = os_get_mono_ms();
    std::unique_lock<std::mutex> lk(run->mu);
    return run_wait(run, lk, ms, start, [run] { return run->early_running == 0; });
}

// Takes the free unit given back last into *unit: 0, or -2 once ms passed. Without a pool this
// thread does the items meanwhile; with one it waits, since a block it digested itself would hold
// up the reads for as long as the digest takes.
int32_t run_take_unit(pool_run* run, uint32_t* unit, int32_t ms)
{
    void* item = nullptr;
    while (run->pool == nullptr && run->nfree == 0 && run_claim(run, &item)) {
        run->fn(run->job, item);
        run->done.fetch_add(1, std::memory_order_seq_cst);
    }
    const int64_t start = os_get_mono_ms();
    std::unique_lock<std::mutex> lk(run->mu);
    run->unit_wait = true;
    const int32_t r = run_wait(run, lk, ms, start, [run] { return run->nfree != 0; });
    run->unit_wait = false;
    if (r != 0) {
        return r;
    }
    *unit = run->free_units[--run->nfree];
    return 0;
}

}  // namespace

int32_t pool_run_init(pool_run* run, thread_pool* pool, pool_run_fn fn, void* job, uint32_t cap)
{
    chk_assert(run != nullptr && fn != nullptr && cap > 0, -1);
    run->items = static_cast<void**>(os_calloc(cap, sizeof(void*)));
    if (run->items == nullptr) {
        return -1;
    }
    run->pool = pool;
    run->fn = fn;
    run->job = job;
    run->cap = cap;
    run->word.store(0);
    run->done.store(0);
    run->closed.store(1);
    run->tasks.store(0);
    run->early_queued.store(0);
    return 0;
}

namespace {

// Frees the records of a range run (NULL ones too).
void run_free_range(pool_run* run)
{
    os_free(run->groups);
    run->groups = nullptr;
    os_free(run->free_units);
    run->free_units = nullptr;
    os_free(run->ahead);
    run->ahead = nullptr;
    os_free(run->ahead_err);
    run->ahead_err = nullptr;
    run->nahead = 0;
}

}  // namespace

int32_t pool_run_range_init(pool_run* run, thread_pool* pool, pool_run_fn block_fn, void* job, uint32_t cap)
{
    chk_assert(run != nullptr && block_fn != nullptr && cap > 0, -1);
    run->groups = static_cast<pool_run_group*>(os_calloc(cap, sizeof(pool_run_group)));
    run->free_units = static_cast<uint32_t*>(os_calloc(cap, sizeof(uint32_t)));
    run->ahead = static_cast<pool_run_ahead*>(os_calloc(cap, sizeof(pool_run_ahead)));
    run->ahead_err = static_cast<errp*>(os_calloc(1, sizeof(errp)));
    if (run->groups == nullptr || run->free_units == nullptr || run->ahead == nullptr || run->ahead_err == nullptr ||
        pool_run_init(run, pool, run_group_fn, job, cap) != 0) {
        run_free_range(run);
        return -1;
    }
    run->nahead = 0;
    run->early_running = 0;
    run->nfree = 0;
    run->units = 0;
    run->unit_blocks = 0;
    run->unit_wait = false;
    run->block_fn = block_fn;
    return 0;
}

void pool_run_destroy(pool_run* run)
{
    if (run == nullptr || run->items == nullptr) {
        return;
    }
    while (run->tasks.load(std::memory_order_acquire) != 0) {
        if (run->pool != nullptr) {
            thread_pool_wait_idle(run->pool, 1);
        } else {
            os_sleep_ms(1);
        }
    }
    os_free(run->items);
    run->items = nullptr;
    run_free_range(run);
}

int32_t pool_run_begin(pool_run* run)
{
    chk_assert(run != nullptr && run->items != nullptr, -1);
    if (pool_run_busy(run) != 0) {
        return -1;
    }
    run->closed.store(0, std::memory_order_seq_cst);
    run->done.store(0, std::memory_order_relaxed);
    run->word.store(0, std::memory_order_release);
    return 0;
}

int32_t pool_run_post(pool_run* run, void* item)
{
    chk_assert(run != nullptr && run->items != nullptr, -1);
    // Only this thread raises the posted half, so it reads it unlocked.
    const uint32_t posted = run_posted(run->word.load(std::memory_order_relaxed));
    if (posted >= run->cap) {
        return -1;
    }
    run->items[posted] = item;
    run->word.fetch_add(uint64_t{1} << 32, std::memory_order_release);
    if (run->pool == nullptr) {
        return 0;
    }
    run->tasks.fetch_add(1, std::memory_order_relaxed);
    if (thead_ctx_create(run->pool, run_claim_task, run) != 0) {
        // The item waits for pool_run_end.
        run->tasks.fetch_sub(1, std::memory_order_relaxed);
    }
    return 0;
}

int32_t pool_run_end(pool_run* run, int32_t ms, int64_t spin_ns)
{
    chk_assert(run != nullptr && run->items != nullptr, -1);
    run->closed.store(1, std::memory_order_seq_cst);
    void* item = nullptr;
    while (run_claim(run, &item)) {
        run->fn(run->job, item);
        run->done.fetch_add(1, std::memory_order_seq_cst);
    }
    if (run_round_done(run)) {
        return 0;
    }
    if (spin_ns > 0) {
        const int64_t until = os_get_mono_ns() + spin_ns;
        while (os_get_mono_ns() < until) {
            if (run_round_done(run)) {
                return 0;
            }
            __builtin_ia32_pause();
        }
    }
    const int64_t start = os_get_mono_ms();
    std::unique_lock<std::mutex> lk(run->mu);
    return run_wait(run, lk, ms, start, [run] { return run_round_done(run); });
}

int32_t pool_run_busy(pool_run* run)
{
    if (run == nullptr || run->items == nullptr) {
        return 0;
    }
    return run_round_done(run) ? 0 : 1;
}

namespace {

void run_give_unit(pool_run* run, uint32_t unit)
{
    std::lock_guard<std::mutex> lk(run->mu);
    run->free_units[run->nfree++] = unit;
}

// Drops the reads made ahead from the i-th on (one being done on the pool gives its unit back
// itself).
void run_drop_ahead(pool_run* run, uint32_t i)
{
    for (; i < run->nahead; ++i) {
        if (run->ahead[i].state.load(std::memory_order_acquire) == 0) {
            run_give_unit(run, run->ahead[i].unit);
        }
    }
    run->nahead = 0;
}

// Queues a full read made ahead for the pool: a worker done with the round takes it, and one
// more is woken for it; without that wake-up this thread does it.
void run_start_early(pool_run* run, const pool_run_src* src, pool_run_ahead* a, uint64_t bs)
{
    a->run = run;
    a->early = src->early;
    a->user = src->user;
    a->bs = bs;
    a->slot = static_cast<uint64_t>(a - run->ahead) * run->unit_blocks;
    {
        std::lock_guard<std::mutex> lk(run->mu);
        ++run->early_running;
    }
    run->early_queued.fetch_add(1, std::memory_order_relaxed);
    a->state.store(1, std::memory_order_release);
    run->tasks.fetch_add(1, std::memory_order_relaxed);
    if (thead_ctx_create(run->pool, run_early_task, run) != 0) {
        run->tasks.fetch_sub(1, std::memory_order_relaxed);
        run_do_early(run);  // nothing else may take it
    }
}

// Waits for the reads made ahead that this range used as they were done on the pool (the first
// used of them) and gives their results to its blocks: 0, or -2 once ms passed.
int32_t run_take_early(pool_run* run, const pool_run_src* src, uint32_t used, int32_t ms)
{
    const int64_t start = os_get_mono_ms();
    for (uint32_t i = 0; i < used; ++i) {
        pool_run_ahead* a = &run->ahead[i];
        if (a->state.load(std::memory_order_acquire) == 0) {
            continue;
        }
        if (a->state.load(std::memory_order_acquire) != 2) {
            std::unique_lock<std::mutex> lk(run->mu);
            if (run_wait(run, lk, ms, start, [a] { return a->state.load(std::memory_order_acquire) == 2; }) != 0) {
                return -2;
            }
        }
        const uint64_t blocks = (a->n + a->bs - 1) / a->bs;
        for (uint64_t j = 0; j < blocks; ++j) {
            src->take(src->user, a->slot + j, a->idx + j);
        }
    }
    return 0;
}

// While the items of the round end, makes the reads of the range that would begin at pos, into
// units as they are given back, keeping each result; stops at the first that does not give all
// its bytes, and once half the units hold such reads (all of them when full reads are done on
// the pool at once, src->early, since those give their units back). Leaves e as it was.
void run_read_ahead(pool_run* run, mbuf2* blocks, const pool_run_src* src, uint64_t pos, uint64_t bs, errp* e)
{
    const bool early = src->early != nullptr && src->take != nullptr && run->pool != nullptr;
    // Reads made ahead before and dropped may still be done on the pool, into the records and
    // side slots about to be used again.
    if (early && run_wait_early(run, kRunSliceMs) != 0) {
        return;
    }
    // Reads done on the pool at once give their units back: they may fill every unit.
    const uint32_t most = early ? run->units : run->units / 2;
    while (run->nahead < most && !run_round_done(run)) {
        const uint64_t n = src->ahead(src->user, pos);
        if (n == 0) {
            return;
        }
        uint32_t unit = 0;
        {
            // Every item still running gives its unit back, and says so while unit_wait is set.
            // One slice at most: pool_run_end keeps the round's time limit.
            std::unique_lock<std::mutex> lk(run->mu);
            run->unit_wait = true;
            run->cv.wait_for(lk, std::chrono::milliseconds(kRunSliceMs),
                             [run] { return run->nfree != 0 || run_round_done(run); });
            run->unit_wait = false;
            if (run->nfree == 0) {
                return;
            }
            unit = run->free_units[--run->nfree];
        }
        const uint64_t first = static_cast<uint64_t>(unit) * run->unit_blocks;
        mbuf2_block* d = &blocks->desc[first];
        d->data = blocks->data + first * blocks->block_size;
        const int64_t got = src->read(src->user, d->data, n, pos);
        pool_run_ahead* a = &run->ahead[run->nahead++];
        a->unit = unit;
        a->pos = pos;
        a->n = n;
        a->got = got;
        a->data = d->data;
        a->state.store(0, std::memory_order_relaxed);
        if (early && got == static_cast<int64_t>(n)) {
            run_start_early(run, src, a, bs);
        }
        if (got < 0) {
            // The error as it is now, given to the range that makes this read.
            errp now;
            errp_copy(&now, e);
            src->read_failed(src->user, got);
            errp_copy(run->ahead_err, e);
            errp_copy(e, &now);
        }
        if (got != static_cast<int64_t>(n)) {
            return;
        }
        pos += n;
    }
}

}  // namespace

int32_t pool_run_range(pool_run* run, mbuf2* blocks, const pool_run_src* src, uint64_t off, uint64_t len,
                       uint64_t bs, int32_t timeout_ms, errp* e, uint64_t* bytes)
{
    chk_assert(run != nullptr && run->groups != nullptr && blocks != nullptr && src != nullptr && bs > 0, -1);
    if (pool_run_begin(run) != 0) {
        ERRP_SET(e, -1, "pool work of the previous range still runs");
        return -1;
    }
    const uint64_t end = off + len;
    // Units of the block pool: all free here (the previous round is done). Kept from range to
    // range, in the order they were given back.
    const uint64_t unit_blocks = std::max<uint64_t>(std::min<uint64_t>(std::max<uint64_t>(src->unit, 1), blocks->max_idx), 1);
    const uint64_t units = std::min<uint64_t>(blocks->max_idx / unit_blocks, run->cap);
    if (run->units != units || run->unit_blocks != unit_blocks) {
        // Units held by reads made ahead being done on the pool come back first.
        run_drop_ahead(run, 0);
        if (run_wait_early(run, timeout_ms) != 0) {
            ERRP_SET0(e, -40);
            return -1;
        }
        run->units = static_cast<uint32_t>(units);
        run->unit_blocks = static_cast<uint32_t>(unit_blocks);
        for (uint32_t i = 0; i < run->units; ++i) {
            run->free_units[i] = run->units - 1 - i;
        }
        run->nfree = run->units;
    }
    // Reads made ahead at the end of the previous range count only if this one begins there.
    uint32_t next_ahead = 0;
    if (run->nahead > 0 && run->ahead[0].pos != off) {
        run_drop_ahead(run, 0);
    }
    uint64_t pos = off;
    uint64_t k = 0;
    uint32_t ngroups = 0;
    bool failed = false;
    bool ended = false;
    while (pos < end && !ended) {
        // The blocks of this read: as many as asked, as the range and a unit hold.
        const uint64_t group = src->read_len != nullptr ? src->read_len(src->user, pos, end - pos) : 0;
        const uint64_t per_read = group > bs ? group / bs : 1;
        uint64_t want = std::min(per_read, (end - pos + bs - 1) / bs);
        want = std::min(want, unit_blocks);
        uint32_t unit = 0;
        if (ngroups >= run->cap || units == 0) {
            log_err("mbuf2_get_block failed\n");
            ERRP_SET(e, -1, "mbuf2_get_block failed");
            failed = true;
            break;
        }
        const uint64_t n = std::min(end - pos, want * bs);
        pool_run_ahead* a = next_ahead < run->nahead ? &run->ahead[next_ahead] : nullptr;
        if (a != nullptr && (a->pos != pos || a->n != n)) {
            run_drop_ahead(run, next_ahead);  // not the read this range makes here
            a = nullptr;
        }
        if (a != nullptr && a->state.load(std::memory_order_acquire) != 0) {
            // A full read already being done on the pool: its blocks are this range's next ones.
            a->idx = k;
            k += (n + bs - 1) / bs;
            if (bytes != nullptr) {
                *bytes += n;
            }
            ++next_ahead;
            pos += n;
            continue;
        }
        if (a == nullptr && run_take_unit(run, &unit, timeout_ms) != 0) {
            ERRP_SET0(e, -40);
            failed = true;
            break;
        }
        if (a != nullptr) {
            unit = a->unit;
            ++next_ahead;
        }
        const uint64_t first = static_cast<uint64_t>(unit) * unit_blocks;
        mbuf2_block* d = &blocks->desc[first];
        for (uint64_t j = 0; j < want; ++j) {
            d[j].data = blocks->data + (first + j) * blocks->block_size;
        }
        const int64_t got = a != nullptr ? a->got : src->read(src->user, d->data, n, pos);
        if (got <= 0) {
            if (got < 0 && a != nullptr) {
                errp_copy(e, run->ahead_err);
            } else if (got < 0) {
                src->read_failed(src->user, got);
            } else {
                ERRP_SET0(e, -110);
            }
            run_give_unit(run, unit);
            failed = true;
            break;
        }
        // Cut into blocks as reading them one by one would: a short block ends the range; a read
        // that ended on a block boundary before n means the next block reads nothing (-110).
        const auto ugot = static_cast<uint64_t>(got);
        uint32_t used = 0;
        for (uint64_t at = 0; at < n; at += bs) {
            if (at >= ugot) {
                ERRP_SET0(e, -110);
                failed = true;
                break;
            }
            mbuf2_block* b = d + used;
            const uint64_t want_len = std::min(bs, n - at);
            b->len = std::min(want_len, ugot - at);
            b->idx = k++;
            b->job = run->job;
            ++used;
            if (b->len < want_len) {
                ended = true;
                break;
            }
        }
        if (bytes != nullptr) {
            *bytes += ugot;
        }
        pool_run_group* g = &run->groups[ngroups++];
        g->run = run;
        g->first = d;
        g->n = used;
        g->unit = unit;
        pool_run_post(run, g);
        if (failed) {
            break;
        }
        pos += ugot;
    }
    // The reads made ahead this range used were done on the pool, or are being done.
    const bool early_late = run_take_early(run, src, next_ahead, timeout_ms) != 0;
    run_drop_ahead(run, next_ahead);
    if (!failed && !ended && !early_late && src->ahead != nullptr) {
        run_read_ahead(run, blocks, src, end, bs, e);
    }
    // Blocks already handed out are done before the call returns, also after a failure.
    errp saved;
    if (failed) {
        errp_copy(&saved, e);
    }
    if (pool_run_end(run, timeout_ms, 0) != 0 || early_late) {
        ERRP_SET0(e, -40);
        return -1;
    }
    if (failed) {
        errp_copy(e, &saved);
        return -1;
    }
    return 0;
}

uint64_t pool_run_ring_blocks(uint64_t bs, uint64_t count, uint64_t group, int32_t nthreads)
{
    if (bs == 0 || count == 0) {
        return count;
    }
    group = std::max<uint64_t>(group, 1);
    const uint64_t n = static_cast<uint64_t>(std::max(nthreads, 1)) + 2;
    return std::min(n * group, count);
}
