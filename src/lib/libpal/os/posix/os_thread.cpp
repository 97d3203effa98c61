// Threads, mutexes, auto-reset events, clocks, sleeps, time stamps and the thread-name registry
// on POSIX threads (Linux).
#include <errno.h>
#include <pthread.h>
#include <sched.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "libpal/basic/pal_err.h"
#include "libpal/basic/pal_mem.h"
#include "libpal/comm/pal_map.h"
#include "libpal/hash/pal_crc.h"
#include "libpal/env/pal_env.h"
#include "libpal/os/pal_proc.h"
#include "libpal/os/pal_thread.h"
#include "libpal/string/pal_str.h"
#include "liblog/log2.h"

// Wraps POSIX threads, mutexes, condition variables and clocks behind plain functions. A new
// thread enters os_thread_main, registers its name, runs the caller's function, marks the handle
// finished, and then it or os_thread_exit, whichever comes second, frees the handle. Waits and
// sleeps use absolute deadlines on the monotonic clock, while time stamps and the name suffix come
// from the wall clock. The name registry is one process-wide map from thread id to text, set up on
// first need; after os_thread_name_exit closes it, names fall back to the bare thread id.
#define LOG_TAG "pal"

namespace {

constexpr int64_t kNsPerSec = 1000000000LL;
constexpr size_t kDefaultStack = 0x40000;            // 256 KiB
constexpr uint64_t kMinEnvStack = 64ULL * 1024;      // 64 KiB
constexpr uint64_t kMaxEnvStack = 1024ULL * 1024 * 1024;  // 1 GiB

// ---- clock helpers ----

os_timespec from_timespec(const timespec& t) {
    os_timespec o;
    o.sec = static_cast<int64_t>(t.tv_sec);
    // tv_nsec stays below 1,000,000,000, so 32 bits hold it.
    o.nsec = static_cast<int32_t>(t.tv_nsec);
    return o;
}

timespec to_timespec(const os_timespec& t) {
    timespec o{};
    o.tv_sec = static_cast<time_t>(t.sec);
    o.tv_nsec = t.nsec;
    return o;
}

// Time that wall-clock changes cannot move. Deadlines built from it must be waited on with
// CLOCK_MONOTONIC, as pcond_malloc and os_usleep do.
os_timespec mono_now() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return from_timespec(t);
}

// Stack size for a new thread: the caller's value, else a valid ZQ_THREAD_STACK_SIZE, else
// 256 KiB.
size_t thread_stack_size(int32_t requested) {
    // Only 0 consults the environment. A negative request goes straight to the default, and a
    // positive one is passed on unchecked, leaving pthread_attr_setstacksize to refuse it.
    if (requested != 0)
        return requested > 0 ? static_cast<size_t>(requested) : kDefaultStack;
    uint64_t env = os_getenv_size("ZQ_THREAD_STACK_SIZE");
    if (env == 0)
        return kDefaultStack;
    log_verb("ZQ_ENV_STACK_SIZE=%d", static_cast<int>(env > INT32_MAX ? INT32_MAX : env));
    // Both bounds are allowed: 65536 is accepted, while 65535 falls back to 262144.
    if (env < kMinEnvStack || env > kMaxEnvStack) {
        log_warn("ZQ_THREAD_STACK_SIZE=%llu out of range [%llu, %llu], using %llu\n",
                 static_cast<unsigned long long>(env),
                 static_cast<unsigned long long>(kMinEnvStack),
                 static_cast<unsigned long long>(kMaxEnvStack),
                 static_cast<unsigned long long>(kDefaultStack));
        return kDefaultStack;
    }
    return static_cast<size_t>(env);
}

// ---- thread handles ----

os_thread* handle_new() {
    void* mem = os_malloc0_align(sizeof(os_thread), 8);
    if (mem == nullptr)
        return nullptr;
    // Zeroed memory is not enough here: the handle holds a std::mutex and a condition variable,
    // which need their constructors run. handle_free therefore calls the destructor by hand before
    // it returns the memory.
    return new (mem) os_thread{};
}

void handle_free(os_thread* h) {
    h->~os_thread();
    os_free_align(h);
}

// The side (releasing caller or the thread) that arrives second frees the handle.
bool handle_release_side(os_thread* h) {
    // exchange hands back the old value: the first side reads 0 and leaves the handle alone, the
    // second reads 1 and must free it. The acquire-release order makes the first side's writes
    // visible before the second destroys anything.
    return h->released.exchange(1, std::memory_order_acq_rel) == 1;
}

// Entry point of each thread made by os_thread_init2. It owns arg from the start and frees it
// before running the caller's function, so everything needed later is copied to locals first.
void* os_thread_main(void* p) {
    os_thread_arg* arg = static_cast<os_thread_arg*>(p);
    os_thread_name_set(arg->name);
    os_thread_fn func = arg->func;
    void* user = arg->user;
    os_thread* handle = arg->handle;
    os_free(arg);
    // Every thread gets its own alternate signal stack, so a stack overflow still reaches the
    // crash report.
    os_sig_altstack_init();

    int32_t result = func(user);

    // Undone before finished is set, so a caller whose wait has ended no longer finds this thread
    // in the registry. The kernel may reuse a thread id, and a stale entry would then label some
    // other thread.
    os_sig_altstack_exit();
    os_thread_name_del();
    {
        // Notified under the lock: a waiter cannot return (and its owner free the handle)
        // before this thread is done with the condition variable.
        std::lock_guard<std::mutex> lk(handle->end_mu);
        handle->finished.store(1, std::memory_order_release);
        handle->end_cv.notify_all();
    }
    // Must come after the lock's scope has closed, since freeing the handle destroys end_mu. From
    // here on the handle may already be gone if the caller released it second.
    if (handle_release_side(handle))
        handle_free(handle);
    // The int32 result travels inside the pointer; os_thread_wait casts it back, so -5 arrives as
    // -5.
    return reinterpret_cast<void*>(static_cast<intptr_t>(result));
}

// ---- thread-name registry ----

std::mutex g_name_init_mu;                // serialises set-up and shut-down
// Moves from 0 to 1 or 2 and from 2 to 1, and never leaves 1, so a closed registry is not opened
// again.
std::atomic<int32_t> g_name_state{0};     // 0 not set up, 1 failed or closed, 2 ready
pl_mutex* g_name_mutex = nullptr;         // never freed: a late thread may still log
pl_map* g_name_map = nullptr;             // guarded by g_name_mutex

const void* tid_key(uint32_t tid) {
    return reinterpret_cast<const void*>(static_cast<uintptr_t>(tid));
}

// Set while this thread holds the registry mutex: a log line written meanwhile (by the map's
// allocator, say) asks for the thread's name and must not lock the mutex a second time.
thread_local bool t_in_registry = false;

// Locks the registry when it is ready; false (nothing held) otherwise.
bool name_registry_lock() {
    if (t_in_registry || g_name_state.load(std::memory_order_acquire) != 2)
        return false;
    if (!mutex_lock(g_name_mutex))
        return false;
    // Checked again because os_thread_name_exit may have closed the registry between the first
    // test and the lock. It changes the state under this mutex, so a 2 seen here keeps g_name_map
    // valid until the unlock.
    if (g_name_state.load(std::memory_order_acquire) != 2) {
        mutex_unlock(g_name_mutex);
        return false;
    }
    t_in_registry = true;
    return true;
}

void name_registry_unlock() {
    t_in_registry = false;
    mutex_unlock(g_name_mutex);
}

// OS-level name of the calling thread: the kernel keeps 15 characters.
void set_os_thread_name(const char* base) {
    // On Linux the main thread's id equals the process id.
    if (os_gettid() == static_cast<uint32_t>(getpid()))
        return;  // the main thread's name is the process name; leave it
    char os_name[16];
    // Cutting the text here matters: pthread_setname_np refuses longer names outright instead of
    // shortening them. "network-receiver" (16 characters) becomes "network-receive".
    snprintf(os_name, sizeof(os_name), "%s", base);
    pthread_setname_np(pthread_self(), os_name);
}

}  // namespace

// ---- mutexes ----

pl_mutex* mutex_malloc() {
    pl_mutex* m = static_cast<pl_mutex*>(os_malloc_align(sizeof(pl_mutex), 8));
    if (m == nullptr)
        return nullptr;
    // Default attributes give a mutex that is not recursive: a thread that locks it twice waits
    // for itself forever.
    if (pthread_mutex_init(&m->mutex, nullptr) != 0) {
        os_free_align(m);
        return nullptr;
    }
    return m;
}

// No thread may hold the mutex or wait for it at this point.
void mutex_free(pl_mutex* mutex) {
    if (mutex == nullptr)
        return;
    pthread_mutex_destroy(&mutex->mutex);
    os_free_align(mutex);
}

// Gives 1 for success and 0 for failure or a null mutex, the reverse of the pthread convention.
int mutex_lock(pl_mutex* mutex) {
    if (mutex == nullptr)
        return 0;
    return pthread_mutex_lock(&mutex->mutex) == 0 ? 1 : 0;
}

int mutex_unlock(pl_mutex* mutex) {
    if (mutex == nullptr)
        return 0;
    return pthread_mutex_unlock(&mutex->mutex) == 0 ? 1 : 0;
}

// ---- events ----

pcond* pcond_malloc() {
    pcond* ev = static_cast<pcond*>(os_malloc0(sizeof(pcond)));
    if (ev == nullptr)
        return nullptr;
    ev->mutex = mutex_malloc();
    if (ev->mutex == nullptr) {
        os_free(ev);
        return nullptr;
    }
    pthread_condattr_t attr;
    bool ok = pthread_condattr_init(&attr) == 0;
    if (ok) {
        // Condition variables measure timeouts on the wall clock by default. Binding this one to
        // the monotonic clock matches os_deadline_ms, so a change of system time neither stretches
        // nor cuts a wait.
        ok = pthread_condattr_setclock(&attr, CLOCK_MONOTONIC) == 0 &&
             pthread_cond_init(&ev->cond, &attr) == 0;
        pthread_condattr_destroy(&attr);
    }
    if (!ok) {
        mutex_free(ev->mutex);
        os_free(ev);
        return nullptr;
    }
    ev->signalled = 0;
    return ev;
}

// No thread may still be waiting on the event or about to signal it.
void pcond_free(pcond* event) {
    if (event == nullptr)
        return;
    mutex_free(event->mutex);
    pthread_cond_destroy(&event->cond);
    os_free(event);
}

// The flag records the signal, so one sent before anybody waits is not lost. Several signals
// before a wait collapse into one. The result is the pthread code, where 0 means success.
int pcond_signal(pcond* event) {
    mutex_lock(event->mutex);
    event->signalled = 1;
    int ret = pthread_cond_signal(&event->cond);
    mutex_unlock(event->mutex);
    return ret;
}

// Discards a signal that no wait has taken yet.
void pcond_reset(pcond* event) {
    mutex_lock(event->mutex);
    event->signalled = 0;
    mutex_unlock(event->mutex);
}

// Gives 0 when a signal was taken, -2 when the time ran out and -1 on a system error. An ms of -1
// waits without limit and 0 only polls.
int32_t pcond_wait(pcond* event, int32_t ms) {
    // Below -1 there is nothing left to wait for: treat as a poll.
    if (ms < -1)
        ms = 0;
    // Fixed before the mutex is locked, so time spent getting the lock counts against ms, and
    // repeated wake-ups cannot extend the wait.
    os_timespec deadline;
    os_deadline_ms(&deadline, ms);
    timespec ts = to_timespec(deadline);

    int32_t result = 0;
    mutex_lock(event->mutex);
    // A return from the system wait proves nothing by itself: it may be spurious, or another
    // waiter may have cleared the flag first. Only the flag decides.
    while (event->signalled == 0) {
        // A deadline already reached ends here: the system wait would still arm a timer.
        if (ms != -1) {
            os_timespec now = mono_now();
            if (now.sec > deadline.sec || (now.sec == deadline.sec && now.nsec >= deadline.nsec)) {
                result = -2;
                break;
            }
        }
        int ret = ms == -1 ? pthread_cond_wait(&event->cond, &event->mutex->mutex)
                           : pthread_cond_timedwait(&event->cond, &event->mutex->mutex, &ts);
        if (ret == 0)
            continue;
        if (event->signalled != 0)
            break;  // signalled just as the wait ended: take it
        if (ret == ETIMEDOUT) {
            result = -2;
        } else {
            log_err("pthread_cond_timedwait error ret=%d", ret);
            result = -1;
        }
        break;
    }
    // Taking the signal clears it, so one pcond_signal lets one wait through.
    if (result == 0)
        event->signalled = 0;
    mutex_unlock(event->mutex);
    return result;
}

// ---- threads ----

os_thread* os_thread_init2(const char* name, os_thread_fn func, void* user, int32_t stack_size,
                           const void* attr) {
    hard_assert(name!=NULL);
    hard_assert(func!=NULL);

    os_thread_arg* arg = static_cast<os_thread_arg*>(os_malloc0(sizeof(os_thread_arg)));
    os_thread* handle = handle_new();
    if (arg == nullptr || handle == nullptr) {
        os_free(arg);
        if (handle != nullptr)
            handle_free(handle);
        return nullptr;
    }
    snprintf(arg->name, sizeof(arg->name), "%s", name);
    // attr must point to at least sizeof(arg->attr) bytes. Without it the field keeps the zeros
    // from os_malloc0.
    if (attr != nullptr)
        memcpy(arg->attr, attr, sizeof(arg->attr));
    arg->func = func;
    arg->user = user;
    arg->handle = handle;

    pthread_attr_t pattr;
    int ret = pthread_attr_init(&pattr);
    if (ret == 0) {
        pthread_attr_setdetachstate(&pattr, PTHREAD_CREATE_JOINABLE);
        size_t stack = thread_stack_size(stack_size);
        // The system refuses sizes under PTHREAD_STACK_MIN, 1000 bytes for instance. The thread is
        // then started with the default instead of failing.
        if (pthread_attr_setstacksize(&pattr, stack) != 0) {
            log_warn("thread %s: stack size %zu refused, using %zu\n", arg->name, stack,
                     kDefaultStack);
            pthread_attr_setstacksize(&pattr, kDefaultStack);
        }
        // On success arg belongs to the new thread, which may already have freed it by the time
        // this call returns, so arg must not be touched on that path. On failure no thread ran and
        // both blocks are still ours to free.
        ret = pthread_create(&handle->thread, &pattr, os_thread_main, arg);
        pthread_attr_destroy(&pattr);
    }
    if (ret != 0) {
        // pthread functions return the error code instead of setting errno, so it is copied there
        // for the log call.
        errno = ret;
        LOG2(static_cast<int32_t>(LOG2_ERR) | static_cast<int32_t>(LOG2_ERRNO), LOG_TAG, "pthread_create name:%s error: ", arg->name);
        handle_free(handle);
        os_free(arg);
        return nullptr;
    }
    return handle;
}

os_thread* os_thread_init(const char* name, os_thread_fn func, void* user, int32_t stack_size) {
    return os_thread_init2(name, func, user, stack_size, nullptr);
}

// Gives 0 when the thread has ended, -2 when the time ran out and -1 when the join failed. It does
// not release the handle; os_thread_exit is still needed after any outcome.
int32_t os_thread_wait(os_thread* handle, int32_t ms, int32_t* result) {
    chk_assert(handle != NULL, -1);
    // joined is set both after a join and after a detach. In either case pthread_join may not be
    // called on the thread any more, so the exit value can be fetched only once.
    if (handle->joined.load(std::memory_order_acquire) != 0) {
        if (result != nullptr)
            *result = 0;
        return 0;
    }
    if (handle->finished.load(std::memory_order_acquire) == 0) {
        // Sleeps until the thread function returns (os_thread_main notifies) or the time is up.
        std::unique_lock<std::mutex> lk(handle->end_mu);
        const auto ended = [handle] { return handle->finished.load(std::memory_order_acquire) != 0; };
        // An ms of -1 waits without limit; any other negative value is treated as 0. The predicate
        // also covers a thread that finished before this lock was taken.
        if (ms == -1)
            handle->end_cv.wait(lk, ended);
        else if (!handle->end_cv.wait_for(lk, std::chrono::milliseconds(ms < 0 ? 0 : ms), ended))
            return -2;
    }
    void* exit_value = nullptr;
    // finished is set shortly before the thread really ends, so the join can still block while it
    // runs its last steps. The time limit does not cover that part.
    int ret = pthread_join(handle->thread, &exit_value);
    if (ret != 0) {
        log_warn("pthread_join ret=%d failed", ret);
        if (handle->joined.exchange(1, std::memory_order_acq_rel) == 0)
            pthread_detach(handle->thread);
        return -1;
    }
    handle->joined.store(1, std::memory_order_release);
    if (result != nullptr)
        *result = static_cast<int32_t>(reinterpret_cast<intptr_t>(exit_value));
    return 0;
}

// Gives up the caller's side, after which the handle must not be used. After a successful wait the
// thread has already released its side, so the handle is freed here and the result is 0. A result
// of -1 means the thread has yet to do so and will free the handle itself.
int32_t os_thread_exit(os_thread* handle) {
    if (handle == nullptr)
        return 0;
    // The exchange lets one caller at most detach, and none once the thread was joined. Detaching
    // makes the system reclaim the thread's resources when it ends.
    if (handle->joined.exchange(1, std::memory_order_acq_rel) == 0)
        pthread_detach(handle->thread);
    if (handle_release_side(handle)) {
        handle_free(handle);
        return 0;
    }
    return -1;
}

// Stops nothing by force: 0 means the function had already returned, -1 that the thread runs on.
// The caller's side of the handle is not released here.
int32_t os_thread_kill(os_thread* handle) {
    if (handle == nullptr)
        return -1;
    if (handle->finished.load(std::memory_order_acquire) != 0)
        return 0;
    // No cancellation: it would unwind C++ frames and leave locks held. The thread was asked
    // to stop by its owner; detach it so that it ends on its own and frees its handle.
    if (handle->joined.exchange(1, std::memory_order_acq_rel) == 0)
        pthread_detach(handle->thread);
    log_warn("thread still running after the stop request; left to end by itself\n");
    return -1;
}

// Waits, detaches the thread if the wait failed, then releases the caller's side in every case.
// The result is that of the wait, and the handle is dead afterwards.
int32_t os_thread_wait_kill_exit(os_thread* handle, int32_t ms, int32_t* result) {
    int32_t ret = os_thread_wait(handle, ms, result);
    if (ret < 0)
        os_thread_kill(handle);
    os_thread_exit(handle);
    return ret;
}

int64_t os_get_cpu_num() {
    static std::atomic<int64_t> cached{-1};
    // Threads that race here each ask the system and store their own answer, so relaxed order is
    // enough. A stored count is at least 1 and cannot be mistaken for the -1 marker. CPUs brought
    // online later are not noticed.
    int64_t n = cached.load(std::memory_order_relaxed);
    if (n != -1)
        return n;
    n = sysconf(_SC_NPROCESSORS_ONLN);
    if (n <= 0)
        n = sysconf(_SC_NPROCESSORS_CONF);
    if (n <= 0)
        n = 1;
    cached.store(n, std::memory_order_relaxed);
    return n;
}

int64_t os_get_cpu_usable() {
    cpu_set_t set;
    CPU_ZERO(&set);
    // Counts the CPUs the calling thread may run on: bound to 2 of 16, it yields 2 where
    // os_get_cpu_num yields 16.
    if (sched_getaffinity(0, sizeof(set), &set) != 0)
        return os_get_cpu_num();
    const int n = CPU_COUNT(&set);
    return n > 0 ? n : 1;
}

// Thread and process ids are asked for on every log line: each is read from the system once
// (per thread, per process) and forgotten in a forked child, where both change.
namespace {
thread_local uint32_t t_tid = 0;
std::atomic<int32_t> g_pid{0};
std::once_flag g_id_atfork;
void ids_after_fork() {
    // Only the thread that called fork exists in the child, so clearing its own cached id is
    // enough.
    t_tid = 0;
    g_pid.store(0);
}
void ids_watch_fork() {
    // Handlers add up with each pthread_atfork call, hence the single registration.
    std::call_once(g_id_atfork, [] { pthread_atfork(nullptr, nullptr, ids_after_fork); });
}
}  // namespace

uint32_t os_gettid() {
    if (t_tid == 0) {
        // Registered before the id is cached, so no cached value can survive a fork.
        ids_watch_fork();
        t_tid = static_cast<uint32_t>(gettid());
    }
    return t_tid;
}

int32_t os_getpid() {
    int32_t pid = g_pid.load(std::memory_order_relaxed);
    if (pid == 0) {
        ids_watch_fork();
        pid = static_cast<int32_t>(getpid());
        g_pid.store(pid, std::memory_order_relaxed);
    }
    return pid;
}

// ---- thread names ----

int32_t os_thread_name_init() {
    if (g_name_state.load(std::memory_order_acquire) > 0)
        return 0;
    std::lock_guard<std::mutex> guard(g_name_init_mu);
    if (g_name_state.load(std::memory_order_acquire) > 0)
        return 0;
    pl_mutex* m = mutex_malloc();
    if (m == nullptr) {
        // Makes the failure final: later calls return early instead of trying again.
        g_name_state.store(1, std::memory_order_release);
        log_err("mutex_malloc filed\n");
        return -1;
    }
    pl_map_cfg cfg{};
    cfg.kind = PL_MAP_KIND_DICT0;
    cfg.flags = 0x104;  // integer keys, copied text values
    cfg.locked = 0;
    pl_map* map = pl_map_new(&cfg);
    if (map == nullptr) {
        mutex_free(m);
        g_name_state.store(1, std::memory_order_release);
        log_err("pl_map_new filed\n");
        return -1;
    }
    g_name_mutex = m;
    g_name_map = map;
    // Stored last with release order, so a thread that reads 2 also sees both pointers.
    g_name_state.store(2, std::memory_order_release);
    return 0;
}

// Names the calling thread only. The registry gets the base plus a suffix, the kernel just the
// base. A repeated call replaces the entry, and a closed registry gives -1 with neither name
// changed.
int32_t os_thread_name_set(const char* base) {
    if (base == nullptr)
        base = "";
    os_thread_name_init();
    if (g_name_state.load(std::memory_order_acquire) != 2)
        return -1;

    // Suffix: CRC-16 of the start instant in a zero-filled {int64 sec, int32 nsec, pad} area.
    os_timespec now;
    os_get_timespec(&now);
    unsigned char area[16] = {0};
    memcpy(area, &now.sec, sizeof(now.sec));
    memcpy(area + 8, &now.nsec, sizeof(now.nsec));
    uint16_t crc = hash_crc16(area, sizeof(area), 0);

    char name[64];
    // The suffix takes 5 of the 63 usable characters, so a base of up to 58 keeps it whole. A base
    // of "io" and a CRC of 0x3fa2 give "io_3fa2".
    snprintf(name, sizeof(name), "%s_%04x", base, static_cast<unsigned>(crc));
    set_os_thread_name(base);

    if (!name_registry_lock())
        return -1;
    int ret = pl_map_set(g_name_map, tid_key(os_gettid()), name);
    name_registry_unlock();
    return ret < 0 ? -1 : 0;
}

// Writes name and thread id, such as "io_3fa2_4711", or just "4711" when no name can be read. Text
// that does not fit is cut to len - 1 characters.
char* os_thread_name_get(char* buf, int32_t len) {
    if (buf == nullptr || len <= 0)
        return buf;
    uint32_t tid = os_gettid();
    if (name_registry_lock()) {
        const char* name = static_cast<const char*>(pl_map_get(g_name_map, tid_key(tid)));
        // The text belongs to the map, so it is formatted into buf before the unlock.
        if (name != nullptr)
            snprintf(buf, static_cast<size_t>(len), "%s_%llu", name,
                     static_cast<unsigned long long>(tid));
        else
            snprintf(buf, static_cast<size_t>(len), "%llu", static_cast<unsigned long long>(tid));
        name_registry_unlock();
        return buf;
    }
    snprintf(buf, static_cast<size_t>(len), "%llu", static_cast<unsigned long long>(tid));
    return buf;
}

int32_t os_thread_name_del() {
    if (!name_registry_lock())
        return 0;
    pl_map_del(g_name_map, tid_key(os_gettid()));
    name_registry_unlock();
    return 0;
}

void os_thread_name_exit() {
    std::lock_guard<std::mutex> guard(g_name_init_mu);
    if (g_name_state.load(std::memory_order_acquire) != 2) {
        // Closing a registry that was never set up also bars any later set-up.
        g_name_state.store(1, std::memory_order_release);
        return;
    }
    mutex_lock(g_name_mutex);
    g_name_state.store(1, std::memory_order_release);
    pl_map* map = g_name_map;
    g_name_map = nullptr;
    mutex_unlock(g_name_mutex);
    // Freed outside the mutex: with the state at 1, name_registry_lock turns away every newcomer,
    // so no other thread can reach the map.
    pl_map_free(map);
    // The mutex stays: a detached thread that outlives shut-down may still ask for its name.
}

// ---- time ----

void os_get_timespec(os_timespec* out) {
    timespec t{};
    clock_gettime(CLOCK_REALTIME, &t);
    out->sec = static_cast<int64_t>(t.tv_sec);
    // Cuts to whole microseconds: 123456789 becomes 123456000.
    out->nsec = static_cast<int32_t>(t.tv_nsec / 1000 * 1000);
}

// out is filled either way. When the clock cannot be read it holds wall-clock time and the result
// is -1, so a caller that measures intervals has to check it.
int os_clock_gettime(int clock_id, os_timespec* out) {
    timespec t{};
    if (clock_gettime(static_cast<clockid_t>(clock_id), &t) != 0) {
        os_get_timespec(out);
        return -1;
    }
    *out = from_timespec(t);
    return 0;
}

int64_t os_get_time_ns() {
    os_timespec t;
    os_get_timespec(&t);
    // Signed 64-bit nanoseconds since 1970 last until the year 2262.
    return t.sec * kNsPerSec + t.nsec;
}

int64_t os_get_time_ms() {
    return os_get_time_ns() / 1000000;
}

// The starting point is arbitrary, so only differences between two readings mean anything.
int64_t os_get_mono_ns() {
    os_timespec t = mono_now();
    return t.sec * kNsPerSec + t.nsec;
}

int64_t os_get_mono_ms() {
    return os_get_mono_ns() / 1000000;
}

void os_usleep(uint64_t usec) {
    // Absolute monotonic deadline, so a signal that interrupts the sleep does not shorten it.
    os_timespec d = mono_now();
    uint64_t sec = usec / 1000000;
    d.sec = sec > static_cast<uint64_t>(INT64_MAX - d.sec) ? INT64_MAX
                                                          : d.sec + static_cast<int64_t>(sec);
    int64_t ns = d.nsec + static_cast<int64_t>(usec % 1000000) * 1000;
    // nsec must stay below one second or clock_nanosleep rejects the time. Sleeping 1,500,000 us
    // from 10.7 s gives 11 s and 1,200,000,000 ns, carried to 12.2 s.
    if (ns >= kNsPerSec) {
        ns -= kNsPerSec;
        if (d.sec < INT64_MAX)
            d.sec += 1;
    }
    d.nsec = static_cast<int32_t>(ns);
    timespec ts = to_timespec(d);
    // The call returns its error directly, not through errno. Only EINTR repeats the sleep; any
    // other code ends it.
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
    }
}

void os_sleep_ms(uint32_t ms) {
    // The largest value means sleep forever. pause returns after each handled signal, so it is
    // called in a loop.
    if (ms == UINT32_MAX) {
        for (;;)
            pause();
    }
    // Widened before multiplying, since 5,000,000 ms times 1000 no longer fits 32 bits.
    os_usleep(static_cast<uint64_t>(ms) * 1000);
}

void os_sleep(uint32_t sec) {
    if (sec == UINT32_MAX) {
        for (;;)
            pause();
    }
    os_usleep(static_cast<uint64_t>(sec) * 1000000);
}

void os_deadline_ms(os_timespec* out, int32_t ms) {
    *out = mono_now();
    os_timespec_add_ms(out, ms);
}

void os_timespec_add_ms(os_timespec* ts, int64_t ms) {
    // -1 is reserved for "no limit" and becomes the latest possible time, so this function cannot
    // move a time back by exactly 1 ms.
    if (ms == -1) {
        ts->sec = INT64_MAX;
        ts->nsec = 0;
        return;
    }
    // Floor division keeps nsec in [0, 1e9) for negative amounts too.
    int64_t sec = ms / 1000;
    int64_t rem = ms % 1000;
    // C++ division rounds toward zero: -1500 gives -1 and -500, turned into -2 and 500. Added to
    // 10.7 s, this makes 1,200,000,000 ns, carried to 9.2 s.
    if (rem < 0) {
        rem += 1000;
        sec -= 1;
    }
    int64_t nsec = ts->nsec + rem * 1000000;
    if (nsec >= kNsPerSec) {
        nsec -= kNsPerSec;
        sec += 1;
    }
    ts->nsec = static_cast<int32_t>(nsec);
    // Clamps at the ends of the range instead of overflowing, so an unlimited deadline stays
    // unlimited when more time is added.
    if (sec > 0 && ts->sec > INT64_MAX - sec)
        ts->sec = INT64_MAX;
    else if (sec < 0 && ts->sec < INT64_MIN - sec)
        ts->sec = INT64_MIN;
    else
        ts->sec += sec;
}

// Formats already split calendar fields and takes only the fraction from ts. buf is emptied first,
// so a null tm or an unknown layout leaves an empty string.
char* os_get_time_type2(const struct tm* tm, const os_timespec* ts, int32_t layout, char* buf,
                        int32_t len) {
    if (buf == nullptr || len <= 0)
        return buf;
    buf[0] = '\0';
    if (tm == nullptr)
        return buf;
    // A missing or out-of-range fraction counts as 0, which keeps the fraction within its digits.
    int32_t nsec = ts != nullptr ? ts->nsec : 0;
    if (nsec < 0 || nsec >= kNsPerSec)
        nsec = 0;
    // struct tm counts years from 1900 and months from 0: 124 and 2 mean March 2024.
    const int y = tm->tm_year + 1900, mo = tm->tm_mon + 1, d = tm->tm_mday;
    const int h = tm->tm_hour, mi = tm->tm_min, s = tm->tm_sec;
    const uint64_t size = static_cast<uint64_t>(len);
    // Fractions are cut, not rounded: 123456789 ns prints as 123, 123456 or 123456789. Layouts 4
    // and 5 leave out the date, and 6 to 8 run the digits together, so their text also sorts by
    // time.
    switch (layout) {
    case 0:
        str_sprintf_s(buf, size, "%04d-%02d-%02d %02d:%02d:%02d", y, mo, d, h, mi, s);
        break;
    case 1:
        str_sprintf_s(buf, size, "%04d-%02d-%02d %02d:%02d:%02d.%03d", y, mo, d, h, mi, s,
                      nsec / 1000000);
        break;
    case 2:
        str_sprintf_s(buf, size, "%04d-%02d-%02d %02d:%02d:%02d.%06d", y, mo, d, h, mi, s,
                      nsec / 1000);
        break;
    case 3:
        str_sprintf_s(buf, size, "%04d-%02d-%02d %02d:%02d:%02d.%09d", y, mo, d, h, mi, s, nsec);
        break;
    case 4:
        str_sprintf_s(buf, size, "%02d:%02d:%02d", h, mi, s);
        break;
    case 5:
        str_sprintf_s(buf, size, "%02d:%02d:%02d.%03d", h, mi, s, nsec / 1000000);
        break;
    case 6:
        str_sprintf_s(buf, size, "%04d%02d%02d%02d%02d%02d", y, mo, d, h, mi, s);
        break;
    case 7:
        str_sprintf_s(buf, size, "%04d%02d%02d%02d%02d%02d%03d", y, mo, d, h, mi, s,
                      nsec / 1000000);
        break;
    case 8:
        str_sprintf_s(buf, size, "%04d%02d%02d%02d%02d%02d%06d", y, mo, d, h, mi, s, nsec / 1000);
        break;
    default:
        log_err("invalid type=%d", layout);
        buf[0] = '\0';
        break;
    }
    return buf;
}

char* os_get_time_type(const os_timespec* ts, int32_t layout, char* buf, int32_t len) {
    if (buf == nullptr || len <= 0)
        return buf;
    buf[0] = '\0';
    if (ts == nullptr)
        return buf;
    time_t sec = static_cast<time_t>(ts->sec);
    struct tm tm {};
    // Converts to the local time zone and fills our own tm instead of a static one shared by all
    // threads. It fails when the year does not fit, which leaves buf empty.
    if (localtime_r(&sec, &tm) == nullptr)
        return buf;
    return os_get_time_type2(&tm, ts, layout, buf, len);
}

char* os_get_time_type_now(int32_t layout, char* buf, int32_t len) {
    os_timespec now;
    // This clock reading is cut to microseconds, so layout 3 ends in 000 here.
    os_get_timespec(&now);
    return os_get_time_type(&now, layout, buf, len);
}
