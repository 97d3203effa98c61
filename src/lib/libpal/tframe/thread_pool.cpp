// Thread pool: named workers with one queue each, round-robin submission and an idle wait.
#include "libpal/tframe/thread_pool.h"

#include <cstdio>
#include <cstring>

#include "libpal/basic/pal_err.h"
#include "libpal/basic/pal_mem.h"
#include "libpal/comm/pal_queue.h"
#include "libpal/os/pal_thread.h"

#define LOG_TAG "pal"
#include "liblog/log2.h"

namespace {

// Stop time-out per worker.
constexpr int32_t kJoinMs = 1000;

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
    int64_t start = os_get_mono_ms();
    pcond_wait(pool->idle, ms < 0 ? 1 : ms);
    if (thread_pool_pending(pool) == 0) {
        return 0;
    }
    while (ms < 0 || os_get_mono_ms() - start < ms) {
        pcond_wait(pool->idle, 1);
        if (thread_pool_pending(pool) == 0) {
            return 0;
        }
    }
    return -2;
}

int32_t thread_pool_worker(workq* wq)
{
    log_verb("==>\n");
    thread_pool* pool = wq->pool;
    while (wq->running.load() != 0) {
        auto* task = static_cast<thread_pool_task*>(queue_pop_nowait(wq->queue));
        if (task == nullptr) {
            if (thread_pool_pending(pool) == 0) {
                pcond_signal(pool->idle);
            }
            task = static_cast<thread_pool_task*>(queue_pop_wait(wq->queue, 1));
            if (task == nullptr) {
                continue;
            }
        }
        if (task->fn != nullptr) {
            task->fn(task->arg);
        }
        os_free(task);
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
