// Threads, mutexes, auto-reset events, clocks, sleeps, time-stamp texts and the thread-name
// registry.
#pragma once

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <mutex>

// ---- mutexes ----

// One system mutex with default attributes (not recursive).
struct pl_mutex {
    pthread_mutex_t mutex;
};

pl_mutex* mutex_malloc();
void mutex_free(pl_mutex* mutex);  // NULL is allowed
// 1 when the system call succeeded, 0 for a NULL mutex or a failure.
int mutex_lock(pl_mutex* mutex);
int mutex_unlock(pl_mutex* mutex);

// ---- auto-reset events ----

// A signal stays pending until one wait takes it. The condition variable runs on
// CLOCK_MONOTONIC, so a change of the wall clock does not stretch or cut a wait.
struct pcond {
    pthread_cond_t cond;
    pl_mutex* mutex;     // the event's own mutex
    int32_t signalled;   // 1 while a signal is pending; changed only under mutex
};

pcond* pcond_malloc();
void pcond_free(pcond* event);  // NULL is allowed
int pcond_signal(pcond* event);  // result of the system signal call, 0 on success
void pcond_reset(pcond* event);
// ms -1 waits without limit. 0 when a signal was taken, -2 on time-out, -1 on a failure.
int32_t pcond_wait(pcond* event, int32_t ms);

// ---- threads ----

typedef int32_t (*os_thread_fn)(void* user);

// Thread handle. Whoever of the releasing caller and the thread itself comes second frees it.
struct os_thread {
    pthread_t thread;
    std::atomic<int32_t> joined;    // 1 once the thread was joined or detached
    std::atomic<int32_t> finished;  // 1 once the thread function has returned
    std::atomic<int32_t> released;  // exchanged by both sides: the second one frees the handle
    // finished is set under end_mu and end_cv notified, so that a wait sleeps until the end.
    std::mutex end_mu;
    std::condition_variable end_cv;
};

// Start record handed to the new thread.
struct os_thread_arg {
    char name[256];         // base name of the thread
    uint8_t attr[16];       // creator's attribute block; unused on this platform
    os_thread_fn func;
    void* user;
    os_thread* handle;
};

// stack_size 0: ZQ_THREAD_STACK_SIZE when valid, else 256 KiB. attr may be NULL.
os_thread* os_thread_init2(const char* name, os_thread_fn func, void* user, int32_t stack_size,
                           const void* attr);
os_thread* os_thread_init(const char* name, os_thread_fn func, void* user, int32_t stack_size);
// ms -1 waits without limit. 0 (result stored when result is not NULL), -2 on time-out, -1 when
// the join fails. Elapsed time is measured on the monotonic clock.
int32_t os_thread_wait(os_thread* handle, int32_t ms, int32_t* result);
// Releases the handle: 0 when it was freed here, -1 when the thread still runs (it frees the
// handle itself when its function returns).
int32_t os_thread_exit(os_thread* handle);
// Threads are never cancelled: this detaches a thread that still runs so that it ends by itself
// (its owner must have asked it to stop) and returns -1; 0 when the thread had already finished.
// The handle stays valid until os_thread_exit.
int32_t os_thread_kill(os_thread* handle);
// os_thread_wait; on a negative result os_thread_kill; then os_thread_exit. The wait's result.
int32_t os_thread_wait_kill_exit(os_thread* handle, int32_t ms, int32_t* result);

int64_t os_get_cpu_num();  // at least 1
// The CPUs the calling thread may run on now (its affinity mask; the online CPUs when the mask
// cannot be read); at least 1.
int64_t os_get_cpu_usable();
uint32_t os_gettid();      // Linux thread id
int32_t os_getpid();

// ---- thread names ----

int32_t os_thread_name_init();
// Registers "<base>_<4 hex digits>" for the calling thread; -1 when the registry is unusable.
int32_t os_thread_name_set(const char* base);
// "<registered name>_<tid>", or "<tid>" for a thread without a name. Returns buf.
char* os_thread_name_get(char* buf, int32_t len);
int32_t os_thread_name_del();
void os_thread_name_exit();

// ---- time ----

struct os_timespec {
    int64_t sec;   // seconds since the Unix epoch (or since the monotonic clock's origin)
    int32_t nsec;
};
static_assert(sizeof(os_timespec) == 16, "os_timespec is {int64, int32, 4 bytes of padding}");

// Wall clock with microsecond resolution (nsec = microseconds * 1000).
void os_get_timespec(os_timespec* out);
// The given clock (CLOCK_REALTIME, CLOCK_MONOTONIC, ...) at full resolution; 0, or -1 for an
// unknown clock id (out then holds the wall clock).
int os_clock_gettime(int clock_id, os_timespec* out);
int64_t os_get_time_ns();  // wall clock, ns since the epoch (microsecond resolution)
int64_t os_get_time_ms();  // wall clock, ms since the epoch; for time stamps
// Monotonic clock, for elapsed times, rates and time-outs (never jumps with the wall clock).
int64_t os_get_mono_ns();
int64_t os_get_mono_ms();

void os_usleep(uint64_t usec);
void os_sleep_ms(uint32_t ms);   // UINT32_MAX sleeps for ever
void os_sleep(uint32_t sec);     // UINT32_MAX sleeps for ever

// Monotonic now plus ms (-1: {INT64_MAX, 0}): the deadline form that pcond_wait uses.
void os_deadline_ms(os_timespec* out, int32_t ms);
void os_timespec_add_ms(os_timespec* ts, int64_t ms);

// Time-stamp layouts 0..8 (see os_get_time_type2). Any other layout logs and gives "".
char* os_get_time_type2(const struct tm* tm, const os_timespec* ts, int32_t layout, char* buf,
                        int32_t len);
char* os_get_time_type(const os_timespec* ts, int32_t layout, char* buf, int32_t len);
char* os_get_time_type_now(int32_t layout, char* buf, int32_t len);
