// Platform start-up and shutdown, the host record, the OS description and the option-table
// applier.
#define LOG_TAG "pal"

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <atomic>

#include "libpal/basic/pal_err.h"
#include "libpal/basic/pal_mem.h"
#include "libpal/env/pal_env.h"
#include "libpal/memory/pal_memory.h"
#include "libpal/network/pal_net.h"
#include "libpal/os/pal_file.h"
#include "libpal/os/pal_host.h"
#include "libpal/os/pal_proc.h"
#include "libpal/os/pal_thread.h"
#include "libpal/string/pal_str.h"
#include "libpal/string/str_buf.h"
#include "libpal/tframe/app/pal_app.h"
#include "libpal/utils/pal_utils.h"
#include "libpal/vfile/pal_vfile.h"
#include "liblog/log2.h"

// Brings the platform up once, keeps its process-wide state and takes it down again. pl_init sets
// the started flag, runs the process, socket, memory and file set-up, then fills the host record
// and copies it into g_app, so the record has to be complete before that copy. pl_exit clears the
// flag first and then tears down. The option-table functions share none of this state and work
// only on the table passed in.
pl_sys_info_rec pl_sys_info;

namespace {

// 1 between pl_init and pl_exit. Start-up and shutdown run on the main thread; the atomic only
// lets other threads read it.
std::atomic<uint8_t> g_started{0};
std::atomic<pl_mutex*> g_global_mutex{nullptr};

uint64_t random_u64(uint64_t fallback)
{
    uint64_t v = 0;
    // A zero result counts as a failure too, so the caller gets its clock-based fallback instead
    // of a zero seed.
    if (pl_random_bytes(&v, sizeof(v)) != 0 || v == 0)
        return fallback;
    return v;
}

// The host fields, the OS and architecture ids and the start mark of the application record.
void app_info_fill()
{
    g_app.os_name = pl_sys_info.os_name;
    g_app.arch_name = pl_sys_info.arch;
    g_app.sid = pl_sys_info.host_id;
    g_app.bid = static_cast<uint64_t>(pl_sys_info.uptime);
    str_safecopy_trunc(g_app.hostname, sizeof(g_app.hostname), pl_sys_info.host_name);
    g_app.stime = static_cast<uint64_t>(pl_sys_info.start_sec);
    g_app.os_id = PL_OS_ID;
    g_app.arch_id = PL_ARCH_ID;
    // Stored last, so a thread that loads 1 here also sees the fields written above.
    g_app.inited.store(1);
}

}  // namespace

void pl_init_hook() {}

int32_t pl_proc_init()
{
    os_proc_limits();
    // Both generators start from the kernel's random source (the time only when it fails).
    const uint64_t now = static_cast<uint64_t>(time(nullptr));
    srand(static_cast<unsigned>(random_u64(now)));
    pl_rand_seed(random_u64(static_cast<uint64_t>(os_get_time_ns())));
    // A mutex that already exists is kept, so repeating this call neither leaks it nor invalidates
    // pointers handed out by pl_global_mutex.
    if (g_global_mutex.load() == nullptr)
        g_global_mutex.store(mutex_malloc());
    os_panic_sig_init();
    return 0;
}

int32_t pl_proc_exit()
{
    // The exchange empties the shared pointer before the free; a second call passes NULL, which
    // mutex_free allows.
    mutex_free(g_global_mutex.exchange(nullptr));
    return 0;
}

pl_mutex* pl_global_mutex()
{
    return g_global_mutex.load();
}

void pl_sys_info_init()
{
    pl_sys_info.os_name = PL_OS_NAME;
    pl_sys_info.arch = PL_ARCH_NAME;
    pl_sys_info.host_id = os_get_host_id();
    os_gethostname(pl_sys_info.host_name, sizeof(pl_sys_info.host_name));
    pl_sys_info.uptime = os_get_uptime();
    os_timespec ts{};
    os_get_timespec(&ts);
    pl_sys_info.start_sec = ts.sec;
    pl_sys_info.start_ms = os_get_time_ms();
    pl_sys_info.initialised = 1;
}

int32_t pl_init()
{
    log_verb("==>");
    if (g_started.load() != 0)
        return 0;
    // Set before the steps below, so pl_is_started already gives 1 while start-up is still
    // running.
    g_started.store(1);

    // The level is applied first so that messages from the later steps obey it.
    const char* level = os_getenv("ZQ_LOG_LEVEL");
    if (level != nullptr)
        log2_set_level_str(nullptr, level);
    pl_init_hook();
    pl_proc_init();
    // Here 0 means failure; it is only logged and start-up goes on.
    if (os_socket_init_env() == 0)
        log_err("os_socket_init_env failed\n");
    mem_init();
    pl_std_files_init();
    zqfile_init();
    pl_sys_info_init();
    app_info_fill();
    return 0;
}

int32_t pl_is_started()
{
    return g_started.load();
}

int32_t pl_log_exit()
{
    log2_exit(nullptr);
    return 1;
}

void pl_exit()
{
    uint8_t expected = 1;
    // Only the caller that changes 1 to 0 goes on to the teardown; afterwards pl_init can start
    // the platform again.
    if (!g_started.compare_exchange_strong(expected, 0))
        return;
    pl_proc_exit();
    os_thread_name_exit();
    log2_exit(nullptr);
    zqfile_exit();
    pl_std_files_exit();
    pl_log_exit();
}

const char* pl_os_info_str()
{
    static char info[256];
    // Initialising a static runs the lambda once, and threads arriving meanwhile wait for it.
    static const bool filled = [] {
        if (os_get_info(info, sizeof(info)) != 0)
            info[0] = '\0';
        char* t = str_trim(info);
        // The ranges can overlap, hence memmove. For " ab" t is info + 1 and three bytes move, the
        // terminator included.
        if (t != info)
            memmove(info, t, strlen(t) + 1);
        return true;
    }();
    (void)filled;
    return info;
}

int32_t pl_opt_apply(pl_opt* table)
{
    chk_assert(table != nullptr, -1);
    for (pl_opt* row = table; row->name != nullptr; ++row) {
        if (row->value == nullptr || row->target == nullptr)
            continue;
        // Any type other than PL_OPT_TYPE_INT32 is handled as text; the copy outlives pl_opt_free.
        if (row->type == PL_OPT_TYPE_INT32)
            *static_cast<int32_t*>(row->target) = str_atoi(row->value);
        else
            *static_cast<char**>(row->target) = os_strdup(row->value);
    }
    return 0;
}

int32_t pl_opt_free(pl_opt* table)
{
    chk_assert(table != nullptr, -1);
    for (pl_opt* row = table; row->name != nullptr; ++row) {
        os_free(row->value);
        // With the pointer cleared, a later pl_opt_apply skips the row.
        row->value = nullptr;
    }
    return 0;
}
