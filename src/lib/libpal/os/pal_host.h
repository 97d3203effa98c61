// Platform start-up and shutdown, the host record and host information, and the option-table
// applier of the application frame.
#pragma once

#include <cstdint>

struct pl_mutex;

// Host record, filled once by pl_init.
struct pl_sys_info_rec {
    const char* os_name;  // OS family of the build: "linux"
    const char* arch;     // "x86_64"
    uint64_t host_id;     // os_get_host_id
    int64_t uptime;       // seconds since boot at start-up
    int64_t start_ms;     // ms since the epoch at start-up
    char host_name[128];
    int64_t start_sec;    // seconds since the epoch at start-up
    int32_t initialised;  // 1 once filled
};
extern pl_sys_info_rec pl_sys_info;

// Constants of the build carried into the application record.
inline constexpr const char* PL_OS_NAME = "linux";
inline constexpr const char* PL_ARCH_NAME = "x86_64";
inline constexpr uint8_t PL_OS_ID = 4;
inline constexpr uint8_t PL_ARCH_ID = 1;

// ---- start-up and shutdown ----

// Once-only start of the platform; always 0. Later calls only log "==>".
int32_t pl_init();
// Undoes pl_init in reverse order; does nothing unless started.
void pl_exit();
// 1 between pl_init and pl_exit.
int32_t pl_is_started();
void pl_init_hook();
// Limits, umask, random seeds, the global mutex and the signal handlers; 0.
int32_t pl_proc_init();
// Frees the global mutex; 0.
int32_t pl_proc_exit();
void pl_sys_info_init();
// The platform's global mutex offered to library users (the platform never takes it); NULL
// while not started.
pl_mutex* pl_global_mutex();
// Closes the default logger; 1.
int32_t pl_log_exit();

// ---- host information ----

// The system host name; an empty name or "(none)" becomes "none". Returns buf.
char* os_gethostname(char* buf, int32_t size);
// Seconds since the kernel booted (sysinfo); 0 when it cannot be read.
int64_t os_get_uptime();
// First entry of the MAC list (48-bit, big-endian reading); 0 when the list is empty.
uint64_t os_get_host_id();
uint64_t os_mac_get_one();
// First address after sorting the list: 0 keeps its order, 1 ascending, other descending.
uint64_t os_mac_get_one2(int32_t order);
// OS description (uname fields and the product version), filled on first use and trimmed.
const char* pl_os_info_str();
// Physical pages times the page size.
uint64_t os_get_mem_total();
// MemAvailable of /proc/meminfo in bytes; 0 when it cannot be read.
uint64_t os_get_mem_avail();

// ---- option table ----

inline constexpr int32_t PL_OPT_TYPE_INT32 = 22;

// One row; a NULL name ends the table.
struct pl_opt {
    const char* name;
    void* target;   // int32_t* for PL_OPT_TYPE_INT32, else char**
    int32_t type;
    char* value;    // owned text or NULL
};

// For every row with a value: an int32 target gets str_atoi of it, a text target a new copy
// (an earlier text there is not freed). 0.
int32_t pl_opt_apply(pl_opt* table);
// Frees every row's value; the targets are untouched. 0.
int32_t pl_opt_free(pl_opt* table);
