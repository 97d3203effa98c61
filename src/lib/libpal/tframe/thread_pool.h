// Thread pool: a fixed set of named worker threads, each with its own work queue. Tasks (a
// function and one argument) are dealt out round robin; callers wait for the whole pool to be
// idle, with a time-out, before they read their tasks' results.
#pragma once

#include <atomic>
#include <cstdint>

struct os_thread;
struct pl_queue;
struct pcond;
struct thread_pool;

// A task function. Its argument belongs to the submitter, never to the pool.
typedef void (*thread_pool_fn)(void* arg);

// Filled by the caller of thread_pool_init.
struct thread_pool_param {
    int32_t nthreads;   // 0: one per CPU; the chosen number is written back here
    const char* name;   // base of the thread names: "<name>_<index>"
    const void* attrs;  // 16-byte thread attribute block, or NULL
};

// One task record: allocated by the submitter, freed by the worker after fn returns (or by
// thread_ctx_exit when it is dropped unrun).
struct thread_pool_task {
    thread_pool_fn fn;
    void* arg;
};

// One worker: its thread, its queue and its count of tasks given and not yet finished.
struct workq {
    std::atomic<int32_t> running;  // 1 while the worker shall run
    os_thread* thread;
    pl_queue* queue;               // unbounded; items are thread_pool_task records
    std::atomic<int32_t> pending;  // queued or running tasks of this worker
    char name[256];
    thread_pool* pool;
};

struct thread_pool {
    int32_t nthreads;
    std::atomic<uint32_t> counter;  // round-robin counter, wraps at 2^32
    workq* workers;                 // nthreads records
    pcond* idle;                    // auto-reset; signalled by workers that find the pool idle
    // Owner plus one per started worker thread; the last one to let go frees the pool, so a
    // worker that did not end within the stop time-out never runs on freed records.
    std::atomic<int32_t> refs;
};

// A new pool with its threads running, or NULL (nothing left behind).
thread_pool* thread_pool_init(thread_pool_param* param);
// Submits one task: 0, or -1 when it was not queued (no memory, failed push, bad arguments).
int32_t thead_ctx_create(thread_pool* pool, thread_pool_fn fn, void* arg);
// Tasks given and not yet finished, summed over the workers (0 for NULL or no workers).
int32_t thread_pool_pending(thread_pool* pool);
// 0 when no task is pending (the results of every finished task are then visible to the
// caller), -2 when ms elapsed first. ms 1 is a single poll; a negative ms waits without limit.
int32_t thread_pool_wait_idle(thread_pool* pool, int32_t ms);
// Stops the workers cooperatively (flag, then a join of up to 1000 ms each), drops the tasks
// still queued unrun and frees the pool. A worker that does not end in time is detached; the
// pool's records then stay until that worker ends. Returns 0 (also for NULL).
int32_t thread_ctx_exit(thread_pool* pool);
// Body of each worker thread; returns 0.
int32_t thread_pool_worker(workq* wq);
