// The application record and the two calls that open and close a program's life on the
// platform.
#pragma once

#include <atomic>
#include <cstdint>

using app_opt_proc_fn = int32_t (*)(int argc, const char* const* argv);
using app_conf_dump_fn = void (*)();
// Returns 0 when it handled the signal, another value to let the platform's handling run.
using app_sig_proc_fn = int (*)(int signo);
using app_hook_fn = void (*)();

struct app_info {
    const char* app_name;
    const char* app_ver;
    const char* app_ver_date;
    const char* app_desc;
    char cmdline[4096];       // the arguments joined into one line
    const char* os_name;      // from the platform start-up on
    const char* arch_name;
    uint64_t sid;             // host identifier
    uint64_t bid;             // seconds since boot at start-up
    char hostname[128];
    uint64_t stime;           // wall-clock seconds at start-up
    uint16_t app_id;          // filled by the binary-record set-up
    uint8_t os_id;
    uint8_t arch_id;
    uint32_t ver_id;          // one byte per version component
    std::atomic<uint32_t> inited;  // 1 once the platform start-up filled the record
    app_opt_proc_fn opt_proc;
    app_conf_dump_fn conf_dump_proc;
    std::atomic<app_sig_proc_fn> sig_proc;  // read by the signal dispatch on another thread
    app_hook_fn pre_init_proc;
    app_hook_fn exit_proc;
};
extern app_info g_app;

// Option strings of the frame's option mode (owned; this program never fills them).
struct app_opt_strs {
    char* conf_file;
    char* log_file;
    char* log_dir;
    char* log_level;
    char* log_flags;
    char* con_level;
    char* syslog;
    char* bsv_udp;
    char* pid_file;
    char* core_dir;
    char* work_dir;
    char* user;
};
extern app_opt_strs g_app_opt;

// First thing in main, after the program fields and sig_proc are set; 0. argv may be NULL.
int32_t app_opt_init(int argc, const char* const* argv);
// Last thing in main: exit_proc once, the option strings freed, the thread name removed,
// pl_exit; 0.
int32_t app_exit();
