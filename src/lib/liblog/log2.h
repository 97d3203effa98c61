// The process-wide logger.
#pragma once

#include <atomic>
#include <cstdint>

#include "libpal/string/str_buf.h"

struct log2_ctx;

// Levels, modifier bits, flags and commands are plain constants so that they combine freely
// (LOG2_DBG | LOG2_ERRNO).
inline constexpr int32_t LOG2_CRIT = 2;
inline constexpr int32_t LOG2_ERR = 3;
inline constexpr int32_t LOG2_WARN = 4;
inline constexpr int32_t LOG2_NOTI = 5;
inline constexpr int32_t LOG2_INFO = 6;
inline constexpr int32_t LOG2_DBG = 7;
inline constexpr int32_t LOG2_VERB = 8;

// Modifier bits above the level byte of the level argument.
inline constexpr int32_t LOG2_ERRNO = 0x100;     // append the text of errno saved at entry
inline constexpr int32_t LOG2_NOEXIT = 0x200;    // a crit line does not end the process
inline constexpr int32_t LOG2_BSV = 0x400;       // the bsv record also goes to the UDP record log
inline constexpr int32_t LOG2_BSV_ONLY = 0x800;  // only the bsv record: no text outputs, no exit

// Flag word of a context: line prefix and colour.
inline constexpr uint32_t LOG2_F_TID = 0x1;
inline constexpr uint32_t LOG2_F_TIME = 0x2;
inline constexpr uint32_t LOG2_F_FUNC = 0x4;
inline constexpr uint32_t LOG2_F_FILE = 0x8;
inline constexpr uint32_t LOG2_F_BASENAME = 0x10;
inline constexpr uint32_t LOG2_F_COLOUR = 0x20;
inline constexpr uint32_t LOG2_F_TIME_MS = 0x40;
inline constexpr uint32_t LOG2_F_TID_NAME = 0x80;

// Commands of log2_ioctl.
inline constexpr uint32_t LOG2_CMD_LEVEL = 1;
inline constexpr uint32_t LOG2_CMD_FLAGS = 2;
inline constexpr uint32_t LOG2_CMD_LEVEL_STR = 3;
inline constexpr uint32_t LOG2_CMD_CON_LEVEL_STR = 4;
inline constexpr uint32_t LOG2_CMD_FLAGS_STR = 5;
inline constexpr uint32_t LOG2_CMD_CB_HIGH = 6;
inline constexpr uint32_t LOG2_CMD_CB_LOW = 7;
inline constexpr uint32_t LOG2_CMD_GET_LEVEL = 8;
inline constexpr uint32_t LOG2_CMD_FILE_OPEN = 20;
inline constexpr uint32_t LOG2_CMD_FILE_DIR = 21;
inline constexpr uint32_t LOG2_CMD_FILE_SIZE = 22;
inline constexpr uint32_t LOG2_CMD_FILE_MAX_NUM = 23;
inline constexpr uint32_t LOG2_CMD_FILE_KEY = 24;
inline constexpr uint32_t LOG2_CMD_BSV_UDP = 30;
inline constexpr uint32_t LOG2_CMD_SYSLOG = 31;
inline constexpr uint32_t LOG2_CMD_CON_ON = 40;
inline constexpr uint32_t LOG2_CMD_FILE_ON = 42;
inline constexpr uint32_t LOG2_CMD_SYSLOG_ON = 43;

// A caller's output: receives every line that passes the level test (the line ends with '\n';
// len is its length). The logger's lock is held during the call.
using log2_cb = void (*)(int32_t level, const char* tag, const char* line, int32_t len);

// Outputs provided by other logger modules; they are reached through the hooks below and are
// off until their module installs them.
struct log_file;
struct log_syslog;
struct log_bsv_udp;
struct pl_mutex;

// The logger context. Settings are atomics: commands may change them while other threads log.
struct log2_ctx {
    std::atomic<int32_t> busy;     // non-zero while a thread is inside log2_printf
    std::atomic<uint32_t> owner;   // id of that thread, 0 when none
    pl_mutex* lock;                // held for one whole line
    std::atomic<uint32_t> flags;   // LOG2_F_*, default 0x27
    std::atomic<int32_t> level;    // lines above it are dropped; -1 drops all
    std::atomic<uint8_t> console_on;
    std::atomic<int32_t> console_level;
    std::atomic<uint8_t> file_on;
    std::atomic<uint8_t> syslog_on;
    std::atomic<log2_cb> cb_high;  // levels 5 and above
    std::atomic<log2_cb> cb_low;   // levels below 5
    str_log_buf last;              // the most recent lines (under lock)
    char last_mem[1024];           // storage of last
    str_buf* file_text;            // what the log file receives of the current line (under lock)
    log_file* file;                // log file output state (NULL until that output exists)
    log_syslog* syslog;            // remote syslog state (NULL until that output exists)
    log_bsv_udp* bsv_udp;          // UDP record log state (NULL until that output exists)
};

// Logs one line (ctx NULL: the default context). Returns the message length; 0 when the line
// was dropped by level or because this thread is already inside the logger; -1 after
// log2_exit(NULL) or when the message could not be formatted. errno is kept. A crit line
// without LOG2_NOEXIT (or LOG2_BSV_ONLY) flushes the outputs and ends the process with _exit(1).
int32_t log2_printf(log2_ctx* ctx, int32_t level, const char* tag, const char* file, int32_t line,
                    const char* func, const char* fmt, ...) __attribute__((format(printf, 7, 8)));

// ctx, or the default context (created on first use; NULL after log2_exit(NULL)).
log2_ctx* log2_get_ctx(log2_ctx* ctx);
log2_ctx* log2_ctx_new();
// LOG2_CMD_* with an integer or a pointer argument; 0 or -1. arg_len is read by
// LOG2_CMD_GET_LEVEL only.
int32_t log2_ioctl(log2_ctx* ctx, uint32_t cmd, uint64_t arg, uint32_t arg_len);
int32_t log2_set_level(log2_ctx* ctx, int32_t level);
int32_t log2_set_level_str(log2_ctx* ctx, const char* name);
const char* log2_last_msg(log2_ctx* ctx);
int32_t log_level_2_int(const char* name);
uint32_t log_flags_2_int(const char* text);
void log_dbg_printf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// Turns the logger's own debug trace on or off (ZQ_LOG_DBG / key debug=1).
void log_dbg_set(int32_t on);
int32_t log_dbg_get();
// Configures a context from section "log" (or "log_<name>") of an ini file or text (type
// "ini_file" or "ini_str"). The first call configures the default context, later ones a new
// context. A configuration that cannot be read leaves the defaults.
log2_ctx* log2_init(const char* ini_path, const char* name);
log2_ctx* log2_init_imp(const char* type, const char* path_or_text, const char* name);
// Closes and frees ctx. NULL shuts the logger down: every later log2_printf returns -1 and no
// default context is made again; a second call is harmless. Always 0.
int32_t log2_exit(log2_ctx* ctx);

// Fan-out of one built line to every output, and the console output.
int32_t log2_output(log2_ctx* ctx, int32_t level, const char* tag, const char* line, int32_t len,
                    const char* file_text);
int32_t log2_console_write(log2_ctx* ctx, int32_t level, const char* tag, const char* line);

// Names of levels: configuration name ("crit".."verb") and log file name ("CRIT".."VERB");
// NULL for a level without a row.
const char* log2_level_name(int32_t level);
const char* log2_level_file_name(int32_t level);

// ---- seams for the later outputs; each stays off until its module installs it ----

// Record hook, called for every line that passed the level test (message without prefix).
using log2_bsv_hook_fn = void (*)(int32_t level, const char* tag, const char* file, int32_t line,
                                  const char* func, const char* msg);
void log2_set_bsv_hook(log2_bsv_hook_fn fn);

// Operations of the log file, syslog and UDP record outputs on a context. A NULL member means
// "not available": its commands return -1 and its output is skipped.
struct log2_outputs {
    int32_t (*file_open)(log2_ctx* ctx, const char* name);
    int32_t (*file_dir)(log2_ctx* ctx, const char* dir);
    int32_t (*file_size)(log2_ctx* ctx, int32_t size);
    int32_t (*file_max_num)(log2_ctx* ctx, int32_t n);
    int32_t (*file_key)(log2_ctx* ctx, const char* key);
    int32_t (*file_mode)(log2_ctx* ctx, const char* mode);
    int32_t (*file_write)(log2_ctx* ctx, int32_t level, const char* tag, const char* text,
                          int32_t len);
    void (*file_flush)(log2_ctx* ctx);
    void (*file_close)(log2_ctx* ctx);
    int32_t (*syslog_open)(log2_ctx* ctx, const char* url);
    int32_t (*syslog_write)(log2_ctx* ctx, int32_t level, const char* tag, const char* line,
                            int32_t len);
    void (*syslog_close)(log2_ctx* ctx);
    int32_t (*bsv_udp_open)(log2_ctx* ctx, const char* url);
    void (*bsv_udp_close)(log2_ctx* ctx);
    void (*registry_free)();  // record type registry, freed by log2_exit(NULL)
    int32_t (*bsv_udp_key)(log2_ctx* ctx, const char* hex);  // key of "udps" (ini bsvlog_key)
};
void log2_set_outputs(const log2_outputs* ops);

// Installs the log file, syslog and UDP record outputs and the record hook below. The program
// calls it before it configures the logger.
void log2_outputs_install();

// The output modules (run under the context's lock).
// Log file: command 20 opens a text log, or a pcap log for a name ending in ".pcap".
int32_t log_file_open(log2_ctx* ctx, const char* name);
int32_t log_file_set_dir(log2_ctx* ctx, const char* dir);
int32_t log_file_set_size(log2_ctx* ctx, int32_t size);
// Deletes all but the last keep files of the log directory that match the file name's template
// (never the open file).
int32_t log_file_purge(log2_ctx* ctx, int32_t keep);
int32_t log_file_set_key(log2_ctx* ctx, const char* key);
int32_t log_file_set_mode(log2_ctx* ctx, const char* mode);
int32_t log_file_write(log2_ctx* ctx, int32_t level, const char* tag, const char* text, int32_t len);
void log_file_flush(log2_ctx* ctx);
void log_file_close(log2_ctx* ctx);
// Remote syslog (udp://host[:port] or tcp://host[:port]).
int32_t log_net_open(log2_ctx* ctx, const char* url);
int32_t syslog_write(log2_ctx* ctx, int32_t level, const char* tag, const char* line, int32_t len);
void log_net_close(log2_ctx* ctx);
// UDP record log (udp://host[:port] or udps://host[:port]).
int32_t log_bsv_udp_open(log2_ctx* ctx, const char* url);
void log_bsv_udp_close(log2_ctx* ctx);
int32_t log_bsv_udp_set_key(log2_ctx* ctx, const char* hex);

// Configuration reader of log2_init_imp: loads the ini (type "ini_file" or "ini_str"), returns
// an opaque configuration or NULL; get_str returns the value or NULL; free releases it.
struct log2_conf_ops {
    void* (*load)(const char* type, const char* path_or_text);
    const char* (*get_str)(void* conf, const char* section, const char* key);
    void (*free)(void* conf);
};
void log2_set_conf_ops(const log2_conf_ops* ops);

// Call-site helpers: the including source file defines LOG_TAG ("pal", "conf", ...).
#define LOG2(level, tag, ...) log2_printf(nullptr, (level), (tag), __FILE__, __LINE__, __func__, __VA_ARGS__)
#define log_crit(...) LOG2(LOG2_CRIT, LOG_TAG, __VA_ARGS__)
#define log_err(...) LOG2(LOG2_ERR, LOG_TAG, __VA_ARGS__)
#define log_warn(...) LOG2(LOG2_WARN, LOG_TAG, __VA_ARGS__)
#define log_noti(...) LOG2(LOG2_NOTI, LOG_TAG, __VA_ARGS__)
#define log_info(...) LOG2(LOG2_INFO, LOG_TAG, __VA_ARGS__)
#define log_dbg(...) LOG2(LOG2_DBG, LOG_TAG, __VA_ARGS__)
#define log_verb(...) LOG2(LOG2_VERB, LOG_TAG, __VA_ARGS__)
