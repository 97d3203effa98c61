// Thread pool: a fixed set of named worker threads, each with its own work queue. Tasks (a
// function and one argument) are dealt out round robin; callers wait for the whole pool to be
// idle, with a time-out, before they read their tasks' results.
//
// Work cut into ranges (the blocks of a digest range, the pieces of a cipher buffer) goes
// through a pool_run instead: the job hands out its items, any worker takes the next one, the
// submitting thread takes the rest while it waits, and the wait is on the job's own count.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

struct errp;
struct mbuf2;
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
    // Microseconds a worker whose queue ran empty keeps looking at it before it sleeps: for
    // pools fed many short tasks in a row, whose wake-up would cost as much as the task. 0: none.
    int32_t spin_us;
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
    int64_t spin_ns;                // from thread_pool_param::spin_us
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

// ---- pool work cut into ranges ----

// Does one item of a run (a block, a piece of a buffer); job is pool_run::job.
using pool_run_fn = void (*)(void* job, void* item);

// One job's range work on a pool. Items are handed out in rounds: pool_run_begin, any number of
// pool_run_post, then pool_run_end. Every post also queues one claim task on the pool; a claim
// task takes the oldest item nobody took yet, so a slow or busy worker holds up no item, and
// pool_run_end takes the items left over on the calling thread. Items of one round may finish in
// any order. Not for two submitting threads at once.
struct pool_run {
    thread_pool* pool;
    pool_run_fn fn;
    void* job;
    void** items;                         // cap slots, the items of the round
    uint32_t cap;
    // Padding rather than alignas: the records live in plain allocations. It keeps the claim
    // word, written by every claim, and the done count, written by every finish, on lines of
    // their own.
    char pad0[64];
    // posted << 32 | taken: one word, so that a claim sees both from the same round.
    std::atomic<uint64_t> word;
    char pad1[64];
    std::atomic<uint32_t> done;           // items of the round finished
    char pad2[64];
    std::atomic<uint8_t> closed;          // pool_run_end was called for the round
    std::atomic<int32_t> tasks;           // claim tasks queued or running
    std::mutex mu;                        // with cv: the wait for the round's end
    std::condition_variable cv;
    // Range runs (pool_run_range_init): each item is a group of consecutive blocks read at once,
    // and block_fn does each block of a group.
    pool_run_fn block_fn;
    struct pool_run_group* groups;        // cap records
    // The block pool of a range run is cut into units (the blocks of one read) kept on a stack
    // of free ones: a read takes the unit freed last, whose memory is still in the cache, and an
    // item gives its unit back when it is done. Guarded by mu.
    uint32_t* free_units;                 // cap entries
    uint32_t nfree;
    uint32_t units;                       // 0 until the first range sets them up
    uint32_t unit_blocks;
    bool unit_wait;                       // the reader sleeps for a unit
    // Reads made while the items of a range were being finished: the reads the next range
    // would make first, if it begins where this one ended (see pool_run_src::ahead).
    struct pool_run_ahead* ahead;         // cap records, nahead in use, in read order
    uint32_t nahead;
    errp* ahead_err;                      // the error of the last one, when it failed
};

// Sets up a run of at most cap items per round on pool (the pool is not owned); 0 or -1 (no
// memory, bad arguments).
int32_t pool_run_init(pool_run* run, thread_pool* pool, pool_run_fn fn, void* job, uint32_t cap);
// The same for pool_run_range over at most cap blocks per range; block_fn gets each block's
// mbuf2_block descriptor.
int32_t pool_run_range_init(pool_run* run, thread_pool* pool, pool_run_fn block_fn, void* job, uint32_t cap);
// Waits until no claim task of the run is queued or running any more (a task dropped by a pool
// stop counts as ended), then frees the item slots. The pool must still exist or be stopped.
void pool_run_destroy(pool_run* run);
// Starts a round: 0, or -1 while items of the previous round are still being done.
int32_t pool_run_begin(pool_run* run);
// Hands out one item of the round: 0; -1 when the round is full. When no claim task could be
// queued the item is still done, by pool_run_end at the latest.
int32_t pool_run_post(pool_run* run, void* item);
// Ends the round: takes the items nobody took yet on this thread, then waits until every item
// of the round is done. 0, or -2 when ms (negative: no limit) passed first; the items still
// running then finish on the pool and pool_run_begin refuses a new round until they have.
// spin_ns: how long to poll before sleeping (for rounds that take microseconds).
int32_t pool_run_end(pool_run* run, int32_t ms, int64_t spin_ns);
// 1 while items of the last round are being done (a round that timed out), else 0.
int32_t pool_run_busy(pool_run* run);

// The source of pool_run_range: reads n bytes at pos into dst; bytes read, 0 at the end, < 0
// after a failure, which read_failed then writes into the error record.
struct pool_run_src {
    void* user;
    int64_t (*read)(void* user, uint8_t* dst, uint64_t n, uint64_t pos);
    void (*read_failed)(void* user, int64_t r);
    // Bytes to read at once at pos, left bytes before the range's end: a multiple of the block
    // size (consecutive blocks are consecutive memory), so that small blocks go to the pool a
    // read at a time, not one by one. NULL, or a value of one block or less: a block at a time.
    uint64_t (*read_len)(void* user, uint64_t pos, uint64_t left);
    // The most blocks read_len asks for at once (0: one).
    uint64_t unit;
    // Bytes of the read the range that would begin at pos makes first, when that read may be
    // made before the range is asked for (while the items of the current one end); 0: it may
    // not. NULL: no read ahead.
    uint64_t (*ahead)(void* user, uint64_t pos);
};
// One round over [off, off + len): each block of bs bytes is read on this thread into a free
// block of `blocks` (its descriptor's len, idx and job, the run's job, filled in) and posted,
// so the pool does block k while block k + 1 is read (with src->read_len, a read of several
// blocks is posted as one item; the blocks and their bytes are the same). `blocks` may hold
// fewer blocks than the range: its memory is read into again once the item that used it is
// done; when none is free this thread waits for one (at most timeout_ms), or, without a pool,
// does the items itself. While the last items of a range end, the reads of the next range (at
// off + len) are made as src->ahead allows, kept with their results and used, in the same order,
// when that range is asked for; a range beginning elsewhere drops them. A short block ends the
// range; a source that gives 0 bytes inside it fails with -110. Blocks handed out are done
// before it returns, also after a failure, whose record is kept. 0, or -1 with e filled (-40
// once timeout_ms passed). bytes (may be NULL) is raised by the bytes read.
int32_t pool_run_range(pool_run* run, mbuf2* blocks, const pool_run_src* src, uint64_t off, uint64_t len,
                       uint64_t bs, int32_t timeout_ms, errp* e, uint64_t* bytes);
// Blocks of bs bytes for the block pool of a range run of count blocks on a pool of nthreads,
// read group blocks at a time (1: one by one): one read in hand per worker and two more being
// read, a multiple of group, at most count.
uint64_t pool_run_ring_blocks(uint64_t bs, uint64_t count, uint64_t group, int32_t nthreads);
