// Process-level services: the signal handler and crash report, child processes with their
// output on pipes, device media names, limits, serial reads and writes, record locks, the
// system description and small system-call wrappers.
#pragma once

#include <cstdint>
#include <cstdio>

struct ipaddr;
struct str_buf;

// ---- signals ----

// Installs app_sig_handler for SIGTERM, SIGQUIT, SIGINT, SIGSEGV, SIGBUS, SIGILL, SIGFPE,
// SIGABRT and SIGUSR1, the alternate signal stack of the calling thread, the dispatch thread
// and the call-stack text of pl_dump_stack; 0.
int32_t os_panic_sig_init();
// Handler of every signal of the table. Stop and user signals only record the signal and wake
// the dispatch thread, which calls the application callback (g_app.sig_proc) and, when it
// declines, ends the process with 253 (stop signal after start-up) or logs the signal. Crash
// signals write the crash report and end the process with 254.
void app_sig_handler(int signo);
// Crash report on standard error (write(2) only), then _exit(254).
[[noreturn]] void sig_panic_handler(int signo);
// 1 for SIGINT, SIGQUIT and SIGTERM.
int32_t os_panic_is_exit_signal(int signo);
// Alternate signal stack for the calling thread, so that a crash by stack overflow still gets
// its report. os_panic_sig_init does this for its caller; other threads call it when they start
// and os_sig_altstack_exit before they end. 0 or -1.
int32_t os_sig_altstack_init();
void os_sig_altstack_exit();

// ---- child processes ----

struct os_proc {
    char* cmd;        // owned copy of the command text
    uint32_t pid;
    int32_t data_fd;  // "r": read end of the child's stdout; "w": write end of its stdin
    int32_t err_fd;   // read end of the child's stderr
    uint32_t exited;  // 1 once the exit status was collected
    int32_t code;     // the collected result
    str_buf* out_buf; // stdout read while waiting for stderr (owned, NULL when none)
    str_buf* err_buf; // stderr read while waiting for stdout (owned, NULL when none)
};

// Runs the command through /bin/sh -c. NULL (errno set) on failure.
os_proc* os_popen(const char* command, const char* mode);
// shell 0: the command is split into arguments and run through a PATH search, no shell. mode
// is "r" or "w" (else EINVAL). A program that cannot be run gives NULL with errno of the exec.
os_proc* os_popen_imp(int32_t shell, const char* command, const char* mode);
// The same with a ready argument vector (argv[0] is searched in PATH; ends with NULL).
os_proc* os_popen_argv(const char* const* argv, const char* mode);
// Everything the child writes on stdout / stderr until the pipe closes (owned, free with
// os_free); NULL on failure. Both pipes are drained together, so a chatty child cannot block.
char* os_proc_read_out(os_proc* proc);
char* os_proc_read_err(os_proc* proc);
// Reads the descriptor 4096 bytes at a time until end of file (owned text, "" when empty);
// NULL when the first read fails.
char* os_fd_read_all(int fd);
// The child's result when it has ended, 0 while it runs, -1 on a wait error.
int32_t os_perrno_get(os_proc* proc);
// The child's result, or -1 on error or time-out (ms <= 0: only an already collected result).
int32_t os_perrno_wait(os_proc* proc, int32_t ms);
// Closes both pipes, waits up to 1000 ms for the child, frees the handle; 0.
int32_t os_proc_free(os_proc* proc);
// Exit code or signal number of a wait status, -1 for a continued child.
int32_t os_waitpid_status_2_eno(int32_t pid, int status, const char* name);
// Runs the command (split into arguments, no shell) and copies the trimmed value of its first
// output line "key: value" into out (empty when absent).
void get_popen_val(const char* command, const char* key, char* out, uint64_t capacity);

// ---- devices, limits, serial lines, locks ----

// "PhysicalMemory" for /dev/mem, /dev/pmem and /dev/ram; the vendor and model of a block device
// (the whole disk's for a partition); else empty. 0.
int32_t os_dev_get_media_name(const char* path, char* out, uint64_t capacity);
// Raises a resource limit to unlimited, else to its hard maximum; 0 or -1.
int32_t os_ulimit(int resource);
// Open files and file size raised, the file-creation mask tightened by 022; 0.
int32_t os_proc_limits();
// Waits at most ms for data, then reads until size bytes, end of file or the wait's end.
// Bytes read, 0 on time-out, -1 when the wait fails.
int64_t os_serial_read(int fd, void* buf, uint64_t size, int32_t ms);
// Writes every byte (EINTR repeated, EAGAIN repeated after a second); length or -1.
int64_t os_serial_write(int fd, const void* data, uint64_t length);
// Host name to an address record of the given family and port; 1 when resolved, 0 otherwise.
int32_t os_addrinfo_addr(const char* host, ipaddr* addr);

inline constexpr uint32_t OS_FILE_LOCK_SHARED = 1;     // low four bits 1: shared, else exclusive
inline constexpr uint32_t OS_FILE_LOCK_NOWAIT = 0x10;  // fail instead of waiting
int32_t os_file_lock(int fd, uint32_t kind, int64_t offset, int64_t length);
int32_t os_file_unlock(int fd, uint32_t kind, int64_t offset, int64_t length);

// "sysname nodename release version machine product-version"; 0, or -1 (uname failed or the
// text does not fit: buf is then empty).
int32_t os_get_info(char* buf, uint64_t size);
int32_t os_hibernate_disable();
int32_t os_hibernate_restore();

// Named-pipe server handle.
struct os_name_pipe_srv {
    int32_t wfd;
    int32_t rfd;
};
int32_t os_name_pipe_srv_connect(const char* name);
int64_t os_name_pipe_srv_read(os_name_pipe_srv* handle, void* buf, uint64_t size);
int64_t os_name_pipe_srv_write(os_name_pipe_srv* handle, const void* data, uint64_t length);

// ---- wrappers ----

uint32_t os_system_getpid();
int32_t os_is_root();
int os_access(const char* path, int mode);
// fopen with close-on-exec.
FILE* os_fopen(const char* path, const char* mode);
FILE* os_fopen2(const char* path, const char* mode, int32_t ignored);
char* os_getcwd(char* buf, uint64_t size);
int os_chdir(const char* path);
// Call stack of the calling thread as one line of frames (the text pl_dump_stack logs).
const char* os_stack_text();
