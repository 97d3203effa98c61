// The process-wide logger: line building, fan-out to the outputs, configuration commands.
#include "liblog/log2.h"
#include "libpal/string/pal_url.h"

#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <new>
#include <string_view>

#include "libpal/basic/pal_err.h"
#include "libpal/basic/pal_mem.h"
#include "libpal/os/pal_thread.h"
#include "libpal/string/pal_colour.h"
#include "libpal/string/pal_str.h"
#include "libpal/string/str_buf.h"

#define LOG_TAG "tag"

namespace {

// Both line buffers in log2_printf have this size, terminator included, so the console line holds
// at most 8191 characters. Together they take 16 KiB of the calling thread's stack.
constexpr int32_t kLineSize = 8192;
constexpr int32_t kTagSize = 256;
constexpr int32_t kDbgSize = 4096;

struct level_row {
    int32_t level;
    const char* name;
    const char* file_name;
    int colour;  // console colour index; 0: plain text
};

// Searched in order by number in level_find and by short name in log_level_2_int. A level missing
// here has no name, and its console lines are written without colour.
constexpr level_row kLevels[] = {
    {LOG2_CRIT, "crit", "CRIT", 9},   // ESC [01;07;31m
    {LOG2_ERR, "err", "ERROR", 8},    // ESC [01;31m
    {LOG2_WARN, "warn", "WARN", 7},   // ESC [01;33m
    {LOG2_NOTI, "noti", "NOTI", 2},   // ESC [07;37m
    {LOG2_INFO, "info", "INFO", 0},
    {LOG2_DBG, "dbg", "DEBUG", 5},    // ESC [36m
    {LOG2_VERB, "verb", "VERB", 3},   // ESC [32m
};

const level_row* level_find(int32_t level)
{
    for (const level_row& r : kLevels)
        if (r.level == level)
            return &r;
    return nullptr;
}

// Process-wide state.
std::atomic<log2_ctx*> g_default{nullptr};
std::atomic<uint8_t> g_default_state{0};  // 1 after a context was created, 2 once configured
std::atomic<int32_t> g_dbg{0};
// Goes from 0 to 1 in log2_exit(nullptr) and is not set back, so a process that has shut its
// logger down cannot start it again.
std::atomic<uint8_t> g_shutdown{0};
// Threads inside log2_printf; log2_exit waits for them before it frees the default context.
std::atomic<int32_t> g_inflight{0};
std::atomic<log2_bsv_hook_fn> g_bsv_hook{nullptr};
// The pointer is stored, not the table's contents, so a registered table must stay valid for as
// long as the logger may use it. Null means no file and no syslog output.
std::atomic<const log2_outputs*> g_outputs{nullptr};
std::atomic<const log2_conf_ops*> g_conf{nullptr};
// Set while this thread creates a context: a line logged by the allocator meanwhile is dropped.
thread_local bool t_creating = false;

// Takes the context's lock and marks the calling thread as the one inside the logger: its own
// nested lines are then dropped instead of waiting for the lock it holds.
void ctx_enter(log2_ctx* ctx)
{
    // The lock comes first: busy and owner describe the thread that holds it, and log2_printf
    // reads both without the lock.
    mutex_lock(ctx->lock);
    ctx->busy.fetch_add(1);
    ctx->owner.store(os_gettid());
}

void ctx_leave(log2_ctx* ctx)
{
    // The owner is cleared while the lock is still held. Done after the unlock, it could wipe out
    // the mark of the next thread that has just entered.
    ctx->owner.store(0);
    ctx->busy.fetch_sub(1);
    mutex_unlock(ctx->lock);
}

// Counts a log2_printf call for its whole duration. The destructor lowers the count on every
// return path, including the early ones.
struct inflight_guard {
    inflight_guard() { g_inflight.fetch_add(1); }
    ~inflight_guard() { g_inflight.fetch_sub(1); }
};

// Gives local time and the milliseconds within the second, for example 123456789 ns gives 123. If
// the conversion fails the clock fields are zero and the line shows 00:00:00.
void local_now(struct tm* tm, int32_t* ms)
{
    os_timespec ts{};
    os_get_timespec(&ts);
    const time_t sec = static_cast<time_t>(ts.sec);
    if (localtime_r(&sec, tm) == nullptr)
        memset(tm, 0, sizeof(*tm));
    *ms = ts.nsec / 1000000;
}

// Accepts both separators, so "a/b\c.cpp" gives "c.cpp". The result points into the argument, and
// a path without a separator comes back unchanged.
const char* base_name(const char* path)
{
    const char* cut = path;
    for (const char* p = path; *p != '\0'; ++p)
        if (*p == '/' || *p == '\\')
            cut = p + 1;
    return cut;
}

// Ends the process for a crit line: every output is flushed, no static destructor runs.
[[noreturn]] void crit_exit(log2_ctx* ctx)
{
    const log2_outputs* ops = g_outputs.load();
    if (ops != nullptr && ops->file_flush != nullptr && ctx->file_on)
        ops->file_flush(ctx);
    fflush(stdout);
    fflush(stderr);
    // A null stream flushes every open output stream of the process. This has to happen here
    // because _exit does not flush stdio buffers.
    fflush(nullptr);
    _exit(1);
}

// Also called for a context whose lock or text buffer could not be allocated. The destructor is
// called by hand because the object was built with placement new in os_malloc0 memory, which must
// go back through os_free.
void ctx_free(log2_ctx* ctx)
{
    str_buf_free(ctx->file_text);
    mutex_free(ctx->lock);
    ctx->~log2_ctx();
    os_free(ctx);
}

}  // namespace

const char* log2_level_name(int32_t level)
{
    const level_row* r = level_find(level);
    return r != nullptr ? r->name : nullptr;
}

// Differs from log2_level_name in the spelling: LOG2_ERR gives "ERROR" here and "err" there. Only
// the short form is accepted by log_level_2_int. An unknown level gives null.
const char* log2_level_file_name(int32_t level)
{
    const level_row* r = level_find(level);
    return r != nullptr ? r->file_name : nullptr;
}

void log2_set_bsv_hook(log2_bsv_hook_fn fn)
{
    g_bsv_hook.store(fn);
}

void log2_set_outputs(const log2_outputs* ops)
{
    g_outputs.store(ops);
}

void log2_set_conf_ops(const log2_conf_ops* ops)
{
    g_conf.store(ops);
}

void log_dbg_set(int32_t on)
{
    g_dbg.store(on != 0 ? 1 : 0);
}

int32_t log_dbg_get()
{
    return g_dbg.load();
}

// Trace of the logger itself. It goes straight to standard error and uses no context or lock, so
// it also works while a context is being set up. Text beyond 4095 characters is cut.
void log_dbg_printf(const char* fmt, ...)
{
    if (g_dbg.load() == 0)
        return;
    char buf[kDbgSize];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof(buf), fmt, ap);
    va_end(ap);
    fputs(buf, stderr);
    fflush(stderr);
}

log2_ctx* log2_ctx_new()
{
    // Reached when an allocation below logs a line on this thread: log2_get_ctx would otherwise
    // call back into this function without end. The nested log2_printf then gets no context and
    // returns 0.
    if (t_creating)
        return nullptr;
    t_creating = true;
    log2_ctx* ctx = nullptr;
    void* mem = os_malloc0(sizeof(log2_ctx));
    if (mem != nullptr) {
        ctx = new (mem) log2_ctx{};
        ctx->lock = mutex_malloc();
        ctx->file_text = str_buf_new();
        if (ctx->lock == nullptr || ctx->file_text == nullptr) {
            ctx_free(ctx);
            ctx = nullptr;
        }
    }
    if (ctx != nullptr) {
        // These defaults stay in force when no configuration is loaded: lines up to LOG2_DBG go to
        // the console, while file and syslog stay off until they are switched on.
        ctx->flags = LOG2_F_TID | LOG2_F_TIME | LOG2_F_FUNC | LOG2_F_COLOUR;
        ctx->level = LOG2_DBG;
        ctx->console_on = 1;
        ctx->console_level = LOG2_DBG;
        ctx->file_on = 0;
        ctx->syslog_on = 0;
        str_log_buf_init(&ctx->last, ctx->last_mem, sizeof(ctx->last_mem));
        g_default_state.store(1);
    }
    // Must be reached on the failure paths too. A flag left set would stop this thread from
    // creating a context again.
    t_creating = false;
    return ctx;
}

// Turns a null argument into the default context, which is created on first use. After shutdown no
// new one is made, so the result can be null and callers have to test it.
log2_ctx* log2_get_ctx(log2_ctx* ctx)
{
    if (ctx != nullptr)
        return ctx;
    log2_ctx* cur = g_default.load();
    if (cur != nullptr || g_shutdown.load() != 0)
        return cur;
    log2_ctx* made = log2_ctx_new();
    if (made == nullptr)
        return nullptr;
    // Two threads racing on first use: one context wins, the other is freed.
    if (!g_default.compare_exchange_strong(cur, made)) {
        ctx_free(made);
        // The failed exchange has loaded the winner's pointer into cur, so the losing thread
        // returns the context that was actually installed.
        return cur;
    }
    return made;
}

int32_t log2_console_write(log2_ctx* ctx, int32_t level, const char* tag, const char* line)
{
    ctx = log2_get_ctx(ctx);
    if (ctx == nullptr || line == nullptr)
        return -1;
    // The low byte holds the level itself; modifier bits such as LOG2_ERRNO and LOG2_NOEXIT lie
    // above it and would make the table search fail.
    const int32_t lv = level & 0xff;
    const level_row* r = level_find(lv);
    // The colour module writes escapes only when standard error is a terminal.
    if ((ctx->flags & LOG2_F_COLOUR) != 0 && r != nullptr)
        os_fputs_color(stderr, r->colour, line);
    else
        fputs(line, stderr);
    fflush(stderr);
    return 0;
}

// Sends one finished line to the callbacks, console, file and syslog, in that order, and returns
// its length, or 0 when the level filters it out. It takes no lock itself; log2_printf calls it
// with the context's lock held.
int32_t log2_output(log2_ctx* ctx, int32_t level, const char* tag, const char* line, int32_t len,
                    const char* file_text)
{
    ctx = log2_get_ctx(ctx);
    if (ctx == nullptr || line == nullptr)
        return -1;
    const int32_t lv = level & 0xff;
    // Larger numbers are the more detailed levels. A line dropped here reaches no output, is not
    // kept for log2_last_msg and does not get as far as the crit exit below.
    if (lv > ctx->level)
        return 0;
    // A negative length asks for the line to be measured here.
    if (len < 0)
        len = static_cast<int32_t>(strlen(line));
    char tag_buf[kTagSize];
    tag_buf[0] = '\0';
    // A tag of 255 characters is still copied; one of 256 or more is replaced by an empty tag
    // instead of being cut. strnlen stops the scan at the buffer's size.
    if (tag != nullptr && strnlen(tag, sizeof(tag_buf)) < sizeof(tag_buf))
        str_safecopy(tag_buf, sizeof(tag_buf), tag);

    log2_cb high = ctx->cb_high;
    log2_cb low = ctx->cb_low;
    // Callbacks run only when both are set; registering just one has no effect. Levels numbered
    // below LOG2_NOTI go to the low one, the rest to the high one, and both receive the level with
    // its modifier bits.
    if (high != nullptr && low != nullptr) {
        if (lv < LOG2_NOTI)
            low(level, tag_buf, line, len);
        else
            high(level, tag_buf, line, len);
    }
    // The console has a limit of its own on top of the context's level, so a line has to pass both
    // to be shown.
    if (ctx->console_on && ctx->console_level >= lv)
        log2_console_write(ctx, level, tag_buf, line);

    const log2_outputs* ops = g_outputs.load();
    if (ctx->file_on && ops != nullptr && ops->file_write != nullptr) {
        // log2_printf passes a separate text for the file, without the time and thread prefix.
        // Direct callers may pass null, and then the file gets the same line as the console.
        const char* ft = file_text != nullptr ? file_text : line;
        const int32_t ft_len = file_text != nullptr ? static_cast<int32_t>(strlen(file_text)) : len;
        ops->file_write(ctx, level, tag_buf, ft, ft_len);
    }
    if (ctx->syslog_on && ops != nullptr && ops->syslog_write != nullptr)
        ops->syslog_write(ctx, level, tag_buf, line, len);

    // Kept even when all outputs are off, and before the crit exit, so log2_last_msg reflects
    // every line that passed the level test.
    str_log_buf_add(&ctx->last, line);

    // A crit line ends the process unless LOG2_NOEXIT is given; the other modifier bits
    // (LOG2_ERRNO, LOG2_BSV) do not change that.
    if (lv == LOG2_CRIT && (level & LOG2_NOEXIT) == 0)
        crit_exit(ctx);
    return len;
}

// Builds two texts from one call: a prefixed line for console and syslog, and a file text that
// carries at most the function name as prefix. Returns the length of the formatted message without
// prefix, 0 for a dropped line and -1 on failure.
int32_t log2_printf(log2_ctx* ctx_arg, int32_t level, const char* tag, const char* file, int32_t line,
                    const char* func, const char* fmt, ...)
{
    // Taken before anything else, since locking, allocating and writing may change errno. It feeds
    // the LOG2_ERRNO text and is put back on each return, so logging leaves the caller's errno
    // untouched.
    const int saved_errno = errno;
    // The count must go up before the shutdown test. log2_exit sets the flag first and reads the
    // count afterwards, so either it sees this call and waits, or this call sees the flag and
    // leaves.
    inflight_guard inflight;
    if (g_shutdown.load() != 0) {
        errno = saved_errno;
        return -1;
    }
    log2_ctx* ctx = log2_get_ctx(ctx_arg);
    if (ctx == nullptr) {
        errno = saved_errno;
        return t_creating ? 0 : -1;
    }
    // Tested before the lock is taken, so a filtered line costs neither formatting nor waiting.
    if ((level & 0xff) > ctx->level) {
        errno = saved_errno;
        return 0;
    }
    const uint32_t tid = os_gettid();
    // Read without the lock, yet reliable for this purpose: only the thread itself stores its own
    // id as owner, so a match means that this very thread is already inside, for instance in an
    // output or the hook.
    if (ctx->busy.load() != 0 && ctx->owner.load() == tid) {
        errno = saved_errno;
        return 0;
    }
    if (tag == nullptr || tag[0] == '\0')
        tag = "tag";
    if (file == nullptr)
        file = "";

    ctx_enter(ctx);
    // The file text buffer belongs to the context and is reused for each line, so it may be
    // touched only after ctx_enter.
    str_buf_clear(ctx->file_text);

    char text[kLineSize];
    text[0] = '\0';
    const uint32_t flags = ctx->flags;
    if ((flags & (LOG2_F_TIME | LOG2_F_TIME_MS)) != 0) {
        struct tm tm {};
        int32_t ms = 0;
        local_now(&tm, &ms);
        // Plain time wins when both time bits are set. At 09:05:07 and 7 ms the first form gives
        // "09:05:07 " and the second "09:05:07.007 ".
        if ((flags & LOG2_F_TIME) != 0)
            strcat_printf(text, sizeof(text), "%02d:%02d:%02d ", tm.tm_hour, tm.tm_min, tm.tm_sec);
        else
            strcat_printf(text, sizeof(text), "%02d:%02d:%02d.%03d ", tm.tm_hour, tm.tm_min, tm.tm_sec, ms);
    }
    if ((flags & LOG2_F_TID) != 0)
        strcat_printf(text, sizeof(text), "[%u] ", tid);
    if ((flags & LOG2_F_TID_NAME) != 0) {
        char name[128];
        os_thread_name_get(name, sizeof(name));
        strcat_printf(text, sizeof(text), "[%s] ", name);
    }
    if ((flags & LOG2_F_FILE) != 0)
        strcat_printf(text, sizeof(text), "[%s:%d] ", (flags & LOG2_F_BASENAME) != 0 ? base_name(file) : file,
                      line);
    if ((flags & LOG2_F_FUNC) != 0 && func != nullptr) {
        strcat_printf(text, sizeof(text), "%s(): ", func);
        // With the default flags, a message "up" from main on thread 42 becomes "09:05:07 [42]
        // main(): up" on the console and "main(): up" in the file.
        str_buf_printf(ctx->file_text, "%s(): ", func);
    }

    char msg[kLineSize];
    msg[0] = '\0';
    char* formatted = nullptr;
    va_list ap;
    va_start(ap, fmt);
    int32_t result = fmt != nullptr ? os_vasprintf(&formatted, fmt, ap) : -1;
    va_end(ap);
    // Covers a null format, a formatting error and a missing buffer alike. A fixed notice is
    // logged in place of the message and the caller gets -1.
    if (result < 0 || formatted == nullptr) {
        result = -1;
        str_safecat_trunc(msg, sizeof(msg), "!!! vasprintf faild not msg !!!");
        str_buf_add_str(ctx->file_text, msg);
    } else {
        str_safecat_trunc(msg, sizeof(msg), formatted);
        // The file receives the whole message at its formatted length, while the copy in msg is
        // limited to the buffer. A very long message is therefore complete in the file and cut on
        // the console.
        str_buf_add(ctx->file_text, formatted, static_cast<uint64_t>(result));
        os_free(formatted);
    }
    str_safecat_trunc(text, sizeof(text), msg);

    if ((level & LOG2_ERRNO) != 0) {
        char et[256];
        et[0] = '\0';
        // Uses the value saved on entry, because the calls since then may have overwritten errno.
        os_errno_2_str(saved_errno, et, sizeof(et));
        strcat_printf2(text, sizeof(text), "%s\n", et);
        strcat_printf2(msg, sizeof(msg), "%s\n", et);
        str_buf_printf(ctx->file_text, "%s\n", et);
    }

    log2_bsv_hook_fn hook = g_bsv_hook.load();
    // The hook gets the message without the prefix and before a closing newline is added. It runs
    // with the context's lock held, so lines it logs to the same context are dropped.
    if (hook != nullptr)
        hook(level, tag, file, line, func, msg);

    if ((level & LOG2_BSV_ONLY) == 0) {
        size_t n = strlen(text);
        if (n == 0 || text[n - 1] != '\n') {
            // Makes sure the line ends in a newline. With 8190 characters there is still room to
            // append one; with 8191 the buffer is full and the last character is replaced instead.
            // An empty text takes the first branch, so n - 1 cannot wrap below.
            if (n + 1 < sizeof(text)) {
                text[n] = '\n';
                text[n + 1] = '\0';
            } else {
                text[n - 1] = '\n';
            }
        }
        str_buf_add_chr_not_exist_tail(ctx->file_text, '\n');
        const char* ft = str_buf_get(ctx->file_text);
        // The newline may have changed the length, so -1 lets log2_output measure it again. An
        // empty string stands in for a missing file text, since null would make the file receive
        // the prefixed line.
        log2_output(ctx, level, tag, text, -1, ft != nullptr ? ft : "");
    }

    ctx_leave(ctx);
    errno = saved_errno;
    return result;
}

// The comparison is exact and case-sensitive: "warn" is found, "WARN" and "warning" are not. The
// complaint goes directly to standard error, not through the logger being configured.
int32_t log_level_2_int(const char* name)
{
    if (name == nullptr)
        return -1;
    for (const level_row& r : kLevels)
        if (strcmp(r.name, name) == 0)
            return r.level;
    fprintf(stderr, "error: invalid level [%s]\n", name);
    return -1;
}

uint32_t log_flags_2_int(const char* text)
{
    // Starts from colour alone, not from the context's current flags. "time|tid" therefore gives
    // time, thread id and colour, and drops the function name that is on by default.
    uint32_t flags = LOG2_F_COLOUR;
    if (text == nullptr)
        return flags;
    const char* p = text;
    while (*p != '\0') {
        const char* end = strchr(p, '|');
        const size_t n = end != nullptr ? static_cast<size_t>(end - p) : strlen(p);
        std::string_view tok(p, n);
        // Empty parts, as in "time||tid", are skipped without a message. Unknown words are
        // reported, and parsing goes on with the next part.
        if (tok.empty()) {
        } else if (tok == "no_colour") {
            flags &= ~LOG2_F_COLOUR;
        } else if (tok == "time") {
            flags |= LOG2_F_TIME;
        } else if (tok == "time_ms") {
            // Clears plain time, which would otherwise win in log2_printf. Order matters:
            // "time|time_ms" shows milliseconds, while "time_ms|time" sets both bits and shows
            // none.
            flags &= ~(LOG2_F_TIME | LOG2_F_TIME_MS);
            flags |= LOG2_F_TIME_MS;
        } else if (tok == "func") {
            flags |= LOG2_F_FUNC;
        } else if (tok == "tid") {
            flags |= LOG2_F_TID;
        } else if (tok == "tid_name") {
            flags |= LOG2_F_TID_NAME;
        } else if (tok == "file") {
            flags |= LOG2_F_FILE | LOG2_F_BASENAME;
        } else {
            fprintf(stderr, "Invalid tags: [%.*s]\n", static_cast<int>(n), p);
        }
        if (end == nullptr)
            break;
        p = end + 1;
    }
    log_dbg_printf("log_flags_2_int=%s 0x%x\n", text, flags);
    return flags;
}

// Sets the context's limit and the console's together, unlike LOG2_CMD_LEVEL, which leaves the
// console's alone. The number is stored without a range check.
int32_t log2_set_level(log2_ctx* ctx, int32_t level)
{
    ctx = log2_get_ctx(ctx);
    if (ctx == nullptr)
        return -1;
    ctx->level = level;
    ctx->console_level = level;
    return level;
}

int32_t log2_set_level_str(log2_ctx* ctx, const char* name)
{
    // The name is resolved first, so an unknown one changes nothing and does not create the
    // default context.
    const int32_t level = log_level_2_int(name);
    if (level < 0)
        return -1;
    ctx = log2_get_ctx(ctx);
    if (ctx == nullptr)
        return -1;
    log2_set_level(ctx, level);
    return 0;
}

const char* log2_last_msg(log2_ctx* ctx)
{
    ctx = log2_get_ctx(ctx);
    if (ctx == nullptr)
        return "";
    // Points into the context, not to a copy: later lines change the text, and the pointer must
    // not be used after log2_exit has freed the context.
    return ctx->last.buf;
}

namespace {

const char* arg_str(uint64_t arg)
{
    return reinterpret_cast<const char*>(static_cast<uintptr_t>(arg));
}

// A command served by another output module: run under the context's lock, as that output's
// line writes are, with this thread marked as inside the logger. -1 while the output is absent.
template <typename Fn>
int32_t output_cmd(log2_ctx* ctx, uint32_t cmd, bool available, Fn fn)
{
    if (!available) {
        log_dbg_printf("log2_ioctl cmd=%u: output not available\n", cmd);
        return -1;
    }
    // Because the thread is marked as inside, lines that the output module logs to this context
    // during the command are dropped and do not block on the lock.
    ctx_enter(ctx);
    const int32_t ret = fn();
    ctx_leave(ctx);
    return ret;
}

}  // namespace

// The meaning of arg depends on the command: a number, a switch, or a pointer to text, to a
// callback or to a result. Output commands pass on the module's own return value; the others
// return 0 or -1.
int32_t log2_ioctl(log2_ctx* ctx, uint32_t cmd, uint64_t arg, uint32_t arg_len)
{
    ctx = log2_get_ctx(ctx);
    if (ctx == nullptr)
        return -1;
    // An empty table takes the place of a missing one, so the cases below need to test only the
    // single function they use.
    static const log2_outputs kNone{};
    const log2_outputs* ops = g_outputs.load();
    if (ops == nullptr)
        ops = &kNone;
    const char* text = arg_str(arg);
    // Keeps the low 32 bits, so a negative number that was sign-extended to 64 bits by the caller
    // arrives unchanged.
    const int32_t num = static_cast<int32_t>(arg);
    switch (cmd) {
    case LOG2_CMD_LEVEL:
        ctx->level = num;
        return 0;
    case LOG2_CMD_FLAGS:
        ctx->flags = static_cast<uint32_t>(arg);
        return 0;
    case LOG2_CMD_LEVEL_STR:
    case LOG2_CMD_CON_LEVEL_STR: {
        const int32_t lv = log_level_2_int(text);
        if (lv < 0)
            return -1;
        if (cmd == LOG2_CMD_LEVEL_STR)
            ctx->level = lv;
        else
            ctx->console_level = lv;
        return 0;
    }
    case LOG2_CMD_FLAGS_STR:
        ctx->flags = log_flags_2_int(text);
        return 0;
    case LOG2_CMD_CB_HIGH:
        ctx->cb_high = reinterpret_cast<log2_cb>(static_cast<uintptr_t>(arg));
        return 0;
    case LOG2_CMD_CB_LOW:
        ctx->cb_low = reinterpret_cast<log2_cb>(static_cast<uintptr_t>(arg));
        return 0;
    case LOG2_CMD_GET_LEVEL: {
        auto* out = reinterpret_cast<int32_t*>(static_cast<uintptr_t>(arg));
        // The result is written through the caller's pointer, so its declared size has to hold an
        // int32_t.
        if (arg_len < sizeof(int32_t) || out == nullptr)
            return -1;
        *out = ctx->level;
        return 0;
    }
    case LOG2_CMD_FILE_OPEN:
        // The lambda runs only after the availability test inside output_cmd, so it may call the
        // function pointer without testing it again. Opening does not set file_on; conf_apply or
        // LOG2_CMD_FILE_ON does that.
        return output_cmd(ctx, cmd, ops->file_open != nullptr && text != nullptr,
                          [&] { return ops->file_open(ctx, text); });
    case LOG2_CMD_FILE_DIR:
        return output_cmd(ctx, cmd, ops->file_dir != nullptr && text != nullptr,
                          [&] { return ops->file_dir(ctx, text); });
    case LOG2_CMD_FILE_SIZE:
        return output_cmd(ctx, cmd, ops->file_size != nullptr, [&] { return ops->file_size(ctx, num); });
    case LOG2_CMD_FILE_MAX_NUM:
        return output_cmd(ctx, cmd, ops->file_max_num != nullptr, [&] { return ops->file_max_num(ctx, num); });
    case LOG2_CMD_FILE_KEY:
        return output_cmd(ctx, cmd, ops->file_key != nullptr && text != nullptr,
                          [&] { return ops->file_key(ctx, text); });
    case LOG2_CMD_BSV_UDP:
        return output_cmd(ctx, cmd, ops->bsv_udp_open != nullptr && text != nullptr,
                          [&] { return ops->bsv_udp_open(ctx, text); });
    case LOG2_CMD_SYSLOG:
        return output_cmd(ctx, cmd, ops->syslog_open != nullptr && text != nullptr,
                          [&] { return ops->syslog_open(ctx, text); });
    case LOG2_CMD_CON_ON:
        ctx->console_on = arg != 0 ? 1 : 0;
        return 0;
    case LOG2_CMD_FILE_ON:
        ctx->file_on = arg != 0 ? 1 : 0;
        return 0;
    case LOG2_CMD_SYSLOG_ON:
        ctx->syslog_on = arg != 0 ? 1 : 0;
        return 0;
    default:
        fprintf(stderr, "Invalid command code=%d\n", static_cast<int>(cmd));
        return -1;
    }
}

log2_ctx* log2_init(const char* ini_path, const char* name)
{
    return log2_init_imp("ini_file", ini_path, name);
}

namespace {

// Unset, empty and "0" all count as off; "1" or another non-zero number counts as on.
bool env_flag_on(const char* name)
{
    const char* v = getenv(name);
    return v != nullptr && *v != '\0' && str_atoi(v) != 0;
}

// Reads the keys of the logger's section and applies them, in the documented order.
void conf_apply(log2_ctx* ctx, const log2_conf_ops* conf, void* cfg, const char* section)
{
    // A missing key reads as an empty string, which the steps below take as "leave the present
    // setting".
    auto get = [&](const char* key) -> const char* {
        const char* v = conf->get_str(cfg, section, key);
        return v != nullptr ? v : "";
    };
    const log2_outputs* ops = g_outputs.load();

    // Handled first so that the traces of the keys that follow are already printed. Only the exact
    // value "1" has an effect; other values do not turn off tracing that the environment switched
    // on.
    const char* v = get("debug");
    log_dbg_printf("log.debug=%s\n", v);
    if (strcmp(v, "1") == 0)
        log_dbg_set(1);

    v = get("level");
    log_dbg_printf("log.level=%s\n", v);
    if (*v != '\0')
        log2_ioctl(ctx, LOG2_CMD_LEVEL_STR, reinterpret_cast<uint64_t>(v), 0);

    v = get("flags");
    log_dbg_printf("log.flags=%s\n", v);
    if (*v != '\0')
        log2_ioctl(ctx, LOG2_CMD_FLAGS_STR, reinterpret_cast<uint64_t>(v), 0);

    // Syslog and record-log URLs may carry credentials: they are traced hidden.
    char shown[URL_BUF_SIZE];
    v = get("syslog");
    log_dbg_printf("log.syslog=%s\n", url_safe_hide_fmt(v, shown));
    if (*v != '\0') {
        log2_ioctl(ctx, LOG2_CMD_SYSLOG, reinterpret_cast<uint64_t>(v), 0);
        ctx->syslog_on = 1;
    }

    // The UDP log key is a secret: never traced.
    v = get("bsvlog_key");
    if (*v != '\0' && ops != nullptr && ops->bsv_udp_key != nullptr)
        output_cmd(ctx, 0, true, [&] { return ops->bsv_udp_key(ctx, v); });

    v = get("bsvlog");
    log_dbg_printf("log.bsvlog=%s\n", url_safe_hide_fmt(v, shown));
    if (*v != '\0')
        log2_ioctl(ctx, LOG2_CMD_BSV_UDP, reinterpret_cast<uint64_t>(v), 0);

    v = get("file_dir");
    log_dbg_printf("log.file_dir=%s\n", v);
    if (*v != '\0')
        log2_ioctl(ctx, LOG2_CMD_FILE_DIR, reinterpret_cast<uint64_t>(v), 0);

    v = get("file_mode");
    if (*v != '\0') {
        if (ops != nullptr && ops->file_mode != nullptr)
            output_cmd(ctx, 0, true, [&] { return ops->file_mode(ctx, v); });
        else
            log_dbg_printf("log.file_mode: output not available\n");
    }

    v = get("file");
    log_dbg_printf("log.file=%s\n", v);
    if (*v != '\0') {
        log2_ioctl(ctx, LOG2_CMD_FILE_OPEN, reinterpret_cast<uint64_t>(v), 0);
        ctx->file_on = 1;
    }

    v = get("max_num_file");
    log_dbg_printf("log.max_num_file=%s\n", v);
    // Widening through int64_t keeps the sign, so -1 is still -1 when log2_ioctl narrows it again.
    if (*v != '\0')
        log2_ioctl(ctx, LOG2_CMD_FILE_MAX_NUM, static_cast<uint64_t>(static_cast<int64_t>(str_atoi(v))), 0);

    // The key's value is a secret: never traced.
    v = get("key");
    if (*v != '\0')
        log2_ioctl(ctx, LOG2_CMD_FILE_KEY, reinterpret_cast<uint64_t>(v), 0);

    v = get("file_size");
    log_dbg_printf("log.file_size=%s\n", v);
    if (*v != '\0') {
        // Sizes beyond the file output's i32 field are held at its largest value.
        const uint64_t parsed = str_atosize(v);
        // Compared while still unsigned, before the cast: 5000000000 becomes 2147483647, and a
        // value past the int64_t range cannot turn negative and be rejected as too small.
        const int64_t size = parsed > INT32_MAX ? INT32_MAX : static_cast<int64_t>(parsed);
        // 2048 is the smallest size accepted. For 2047 a warning is logged to this context and the
        // size in force is kept.
        if (size < 2048) {
            log2_printf(ctx, LOG2_WARN, LOG_TAG, __FILE__, __LINE__, __func__,
                        "log2_ioctl log.file_size=%d (must>=%d error)\n", static_cast<int>(size), 2048);
        } else {
            log_dbg_printf("log2_ioctl log.file_size=%d\n", static_cast<int>(size));
            log2_ioctl(ctx, LOG2_CMD_FILE_SIZE, static_cast<uint64_t>(size), 0);
        }
    }
}

}  // namespace

// Picks or creates a context and then applies the configuration to it. A missing, unknown or
// unreadable configuration still returns the context with its defaults, so a non-null result does
// not prove that anything was loaded.
log2_ctx* log2_init_imp(const char* type, const char* path_or_text, const char* name)
{
    if (env_flag_on("ZQ_LOG_DBG"))
        log_dbg_set(1);
    if (g_shutdown.load() != 0)
        return nullptr;

    log2_ctx* ctx = nullptr;
    log2_ctx* cur = g_default.load();
    if (cur == nullptr) {
        ctx = log2_get_ctx(nullptr);
        if (ctx == nullptr)
            return nullptr;
        g_default_state.store(2);
    } else if (g_default_state.load() == 1) {
        ctx = cur;
        g_default_state.store(2);
    } else {
        // The default is already configured, so a separate context is built. It is not stored in
        // g_default: the caller has to keep the pointer, pass it to the log calls and close it
        // with log2_exit.
        ctx = log2_ctx_new();
        if (ctx == nullptr)
            return nullptr;
    }

    const bool is_file = type != nullptr && strcmp(type, "ini_file") == 0;
    const bool is_str = type != nullptr && strcmp(type, "ini_str") == 0;
    // An ini text may hold the log file's key: the trace names a path, never a text.
    const char* shown = path_or_text == nullptr ? "" : is_str ? "ini text" : path_or_text;
    log_dbg_printf("conf=[%s]\n", shown);
    if (path_or_text == nullptr || path_or_text[0] == '\0' || type == nullptr)
        return ctx;

    if (!is_file && !is_str) {
        log_dbg_printf("type [%s] error\n", type);
        return ctx;
    }
    const log2_conf_ops* conf = g_conf.load();
    void* cfg = conf != nullptr ? conf->load(type, path_or_text) : nullptr;
    if (cfg == nullptr) {
        if (is_file)
            log_dbg_printf("conf_load [%s] failed\n", shown);
        else
            log_dbg_printf("conf_load_str [%s] failed\n", shown);
        return ctx;
    }

    char section[256];
    if (name == nullptr) {
        str_safecopy(section, sizeof(section), "log");
    } else {
        // Composed strictly: a name too long gives an empty section name.
        const int n = str_sprintf_s(section, sizeof(section), "log_%s", name);
        if (n < 0 || static_cast<size_t>(n) >= sizeof(section))
            section[0] = '\0';
    }
    conf_apply(ctx, conf, cfg, section);
    // Freed only after conf_apply, whose lookups all read from cfg.
    conf->free(cfg);
    return ctx;
}

// Null shuts down the whole logger; a pointer closes just that context. In the second case there
// is no wait for running lines, so the caller must make sure that no other thread still uses it.
int32_t log2_exit(log2_ctx* ctx)
{
    const bool whole = ctx == nullptr;
    if (whole) {
        uint8_t expected = 0;
        // Only the first whole shutdown gets past this point; repeated or concurrent calls return
        // 0 at once.
        if (!g_shutdown.compare_exchange_strong(expected, 1))
            return 0;
        ctx = g_default.exchange(nullptr);
    } else {
        // Closing the default context by name: later calls must not reach the freed record.
        log2_ctx* expected = ctx;
        // Does nothing when ctx is not the default, because the exchange succeeds only on a match.
        g_default.compare_exchange_strong(expected, nullptr);
    }

    bool can_free = true;
    if (whole) {
        // Lines already past the shut-down test finish before the context goes away; one that
        // does not finish in time keeps the record (it is then not freed under it).
        const int64_t deadline = os_get_mono_ms() + 2000;
        while (g_inflight.load() > 0) {
            if (os_get_mono_ms() >= deadline) {
                can_free = false;
                break;
            }
            os_sleep_ms(1);
        }
    }

    const log2_outputs* ops = g_outputs.load();
    if (ctx != nullptr && can_free) {
        // Closing under the lock keeps out line writes on this context, and lines the outputs log
        // to it while closing are dropped.
        ctx_enter(ctx);
        if (ops != nullptr) {
            if (ops->bsv_udp_close != nullptr)
                ops->bsv_udp_close(ctx);
            if (ops->syslog_close != nullptr)
                ops->syslog_close(ctx);
            if (ops->file_close != nullptr)
                ops->file_close(ctx);
        }
        // The lock has to be released before ctx_free below destroys it together with the context.
        ctx_leave(ctx);
    }
    if (whole) {
        // State shared by all contexts goes only in a whole shutdown; closing a single context
        // must leave it for the others.
        if (ops != nullptr && ops->registry_free != nullptr)
            ops->registry_free();
        os_thread_name_exit();
    }
    if (ctx != nullptr && can_free)
        ctx_free(ctx);
    return 0;
}
