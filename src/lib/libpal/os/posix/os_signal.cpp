// Signal handling: stop and user signals are recorded by the handler and acted on by a dispatch
// thread (the handler itself only stores to atomics and writes one byte to a pipe); crash
// signals write a short report with write(2) on an alternate stack and end the process with 254.
#define LOG_TAG "pal"

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <fcntl.h>
#include <link.h>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include "libpal/basic/pal_err.h"
#include "libpal/os/pal_host.h"
#include "libpal/os/pal_proc.h"
#include "libpal/tframe/app/pal_app.h"
#include "liblog/log2.h"

namespace {

constexpr int k_sig_table[] = {SIGTERM, SIGQUIT, SIGINT,  SIGSEGV, SIGBUS,
                               SIGILL,  SIGFPE,  SIGABRT, SIGUSR1};

constexpr size_t k_altstack_size = 64 * 1024;
constexpr int k_crash_frames = 32;

// Signals waiting for the dispatch thread, one bit per signal number.
std::atomic<uint64_t> g_pending{0};
// Write end of the wake-up pipe (non-blocking), -1 before the dispatch thread exists.
std::atomic<int> g_wake_fd{-1};
// Process that runs the dispatch thread: a forked child has no such thread and handles its
// signals directly in the handler.
std::atomic<pid_t> g_dispatch_pid{0};
// Thread id of the thread writing the crash report, 0 while none.
std::atomic<pid_t> g_crash_tid{0};
// Load range of the main program: its frames are shown as offsets ("exe+0x...", for addr2line).
std::atomic<uintptr_t> g_exe_base{0};
std::atomic<uintptr_t> g_exe_end{0};

thread_local void* t_altstack = nullptr;

bool is_crash_signal(int signo)
{
    return signo == SIGSEGV || signo == SIGBUS || signo == SIGILL || signo == SIGFPE ||
           signo == SIGABRT;
}

const char* sig_text(int signo)
{
    const char* text = sigdescr_np(signo);
    return text != nullptr ? text : "Unknown signal";
}

// ---- text building without allocation (usable in a handler) ----

struct sig_line {
    char buf[512];
    size_t len = 0;

    void add(const char* text)
    {
        while (text != nullptr && *text != '\0' && len < sizeof(buf) - 1)
            buf[len++] = *text++;
    }
    void add_dec(int64_t v)
    {
        char tmp[24];
        int n = 0;
        const bool neg = v < 0;
        uint64_t u = neg ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
        do {
            tmp[n++] = static_cast<char>('0' + u % 10);
            u /= 10;
        } while (u != 0);
        if (neg)
            tmp[n++] = '-';
        while (n > 0 && len < sizeof(buf) - 1)
            buf[len++] = tmp[--n];
    }
    void add_hex(uint64_t v)
    {
        char tmp[16];
        int n = 0;
        do {
            tmp[n++] = "0123456789abcdef"[v & 0xf];
            v >>= 4;
        } while (v != 0);
        add("0x");
        while (n > 0 && len < sizeof(buf) - 1)
            buf[len++] = tmp[--n];
    }
    // "signo=N [name]"
    void add_signal(int signo)
    {
        add("signo=");
        add_dec(signo);
        add(" [");
        add(sig_text(signo));
        add("]");
    }
    void flush(int fd)
    {
        size_t off = 0;
        while (off < len) {
            const ssize_t n = write(fd, buf + off, len - off);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            off += static_cast<size_t>(n);
        }
        len = 0;
    }
};

// What the platform does with a stop or user signal that the application callback declined.
// in_handler: called from the signal handler itself (no dispatch thread in this process), so
// only write(2) is used for the lines.
void sig_default_action(int signo, bool in_handler)
{
    if (os_panic_is_exit_signal(signo)) {
        if (g_app.inited.load() == 0)
            return;
        if (in_handler) {
            sig_line l;
            l.add_signal(signo);
            l.add(" now exit!!\n");
            l.flush(STDERR_FILENO);
        } else {
            log_warn("signo=%d [%s] now exit!!", signo, sig_text(signo));
        }
        _exit(253);
    }
    if (in_handler) {
        sig_line l;
        l.add_signal(signo);
        l.add(" unprocessed\n");
        l.flush(STDERR_FILENO);
    } else {
        log_warn("signo=%d [%s] unprocessed\n", signo, sig_text(signo));
    }
}

void sig_route(int signo, bool in_handler)
{
    const app_sig_proc_fn cb = g_app.sig_proc.load();
    if (cb != nullptr && cb(signo) == 0)
        return;
    sig_default_action(signo, in_handler);
}

void* sig_dispatch_main(void* arg)
{
    const int rfd = static_cast<int>(reinterpret_cast<intptr_t>(arg));
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    for (;;) {
        char drain[64];
        const ssize_t n = read(rfd, drain, sizeof(drain));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        const uint64_t bits = g_pending.exchange(0);
        for (int signo : k_sig_table) {
            if ((bits & (uint64_t{1} << signo)) != 0)
                sig_route(signo, false);
        }
    }
    return nullptr;
}

// Starts the dispatch thread once per process.
void sig_dispatch_start()
{
    if (g_dispatch_pid.load() == getpid())
        return;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        log_err("pipe2 error: %s\n", os_last_error_str());
        return;
    }
    fcntl(fds[1], F_SETFL, fcntl(fds[1], F_GETFL) | O_NONBLOCK);
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_attr_setstacksize(&attr, 256 * 1024);
    pthread_t th;
    const int rc = pthread_create(&th, &attr, sig_dispatch_main,
                                  reinterpret_cast<void*>(static_cast<intptr_t>(fds[0])));
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        log_err("signal dispatch thread not started: %s\n", strerror(rc));
        close(fds[0]);
        close(fds[1]);
        return;
    }
    pthread_setname_np(th, "pal_signal");
    const int old = g_wake_fd.exchange(fds[1]);
    g_dispatch_pid.store(getpid());
    if (old >= 0)
        close(old);  // inherited from the parent process, whose thread is not here
}

struct exe_range {
    uintptr_t base;
    uintptr_t end;
};

int find_exe_range(struct dl_phdr_info* info, size_t, void* out)
{
    // The first object of the list is the main program.
    auto* r = static_cast<exe_range*>(out);
    r->base = info->dlpi_addr;
    r->end = info->dlpi_addr;
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr)& ph = info->dlpi_phdr[i];
        if (ph.p_type == PT_LOAD && info->dlpi_addr + ph.p_vaddr + ph.p_memsz > r->end)
            r->end = info->dlpi_addr + ph.p_vaddr + ph.p_memsz;
    }
    return 1;
}

// "name+0xoff" of one frame: the symbol when the dynamic table knows it, else the module.
void frame_text(void* addr, char* out, size_t size)
{
    Dl_info info{};
    if (dladdr(addr, &info) == 0) {
        snprintf(out, size, "%p", addr);
        return;
    }
    const uintptr_t a = reinterpret_cast<uintptr_t>(addr);
    if (info.dli_sname != nullptr && info.dli_saddr != nullptr) {
        int status = -1;
        char* dem = abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status);
        snprintf(out, size, "%s+0x%zx", status == 0 && dem != nullptr ? dem : info.dli_sname,
                 static_cast<size_t>(a - reinterpret_cast<uintptr_t>(info.dli_saddr)));
        free(dem);
        return;
    }
    const char* mod = info.dli_fname != nullptr ? info.dli_fname : "?";
    const char* slash = strrchr(mod, '/');
    snprintf(out, size, "%s+0x%zx", slash != nullptr ? slash + 1 : mod,
             static_cast<size_t>(a - reinterpret_cast<uintptr_t>(info.dli_fbase)));
}

}  // namespace

// ---------------------------------------------------------------------------------------------

int32_t os_panic_is_exit_signal(int signo)
{
    return signo == SIGINT || signo == SIGQUIT || signo == SIGTERM ? 1 : 0;
}

void app_sig_handler(int signo)
{
    const int saved = errno;
    if (is_crash_signal(signo))
        sig_panic_handler(signo);
    const int fd = g_wake_fd.load();
    if (fd >= 0 && g_dispatch_pid.load() == getpid() && signo > 0 && signo < 64) {
        g_pending.fetch_or(uint64_t{1} << signo);
        const char b = 1;
        // A full pipe already holds a wake-up for the dispatch thread.
        while (write(fd, &b, 1) < 0 && errno == EINTR) {
        }
    } else {
        sig_route(signo, true);
    }
    errno = saved;
}

void sig_panic_handler(int signo)
{
    const pid_t self = gettid();
    pid_t expected = 0;
    if (!g_crash_tid.compare_exchange_strong(expected, self)) {
        if (expected == self)
            _exit(254);  // a fault while writing the report
        // Another thread writes the report and ends the process; give it a moment.
        struct timespec ts = {2, 0};
        while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
        }
        _exit(254);
    }
    sig_line l;
    l.add_signal(signo);
    l.add("\n");
    l.flush(STDERR_FILENO);
    l.add("Info: os=");
    l.add(PL_OS_NAME);
    l.add(" app_arch=");
    l.add(PL_ARCH_NAME);
    l.add(" app_ver=");
    l.add(g_app.app_ver != nullptr ? g_app.app_ver : "");
    l.add("\n");
    l.flush(STDERR_FILENO);

    // Frames last: should the unwinder fault, the lines above are out and the re-entry above
    // still ends the process with 254.
    void* frames[k_crash_frames];
    const int n = backtrace(frames, k_crash_frames);
    const uintptr_t base = g_exe_base.load();
    const uintptr_t end = g_exe_end.load();
    l.add("stack:");
    for (int i = 0; i < n; ++i) {
        const uintptr_t a = reinterpret_cast<uintptr_t>(frames[i]);
        l.add(" ");
        if (a >= base && a < end) {
            l.add("exe+");
            l.add_hex(a - base);
        } else {
            l.add_hex(a);
        }
    }
    l.add("\n");
    l.flush(STDERR_FILENO);
    _exit(254);
}

int32_t os_sig_altstack_init()
{
    stack_t old{};
    if (sigaltstack(nullptr, &old) == 0 && (old.ss_flags & SS_DISABLE) == 0)
        return 0;  // this thread already has one
    const size_t size = k_altstack_size + static_cast<size_t>(sysconf(_SC_MINSIGSTKSZ));
    void* mem = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mem == MAP_FAILED) {
        log_err("signal stack mmap error: %s\n", os_last_error_str());
        return -1;
    }
    stack_t st{};
    st.ss_sp = mem;
    st.ss_size = size;
    st.ss_flags = 0;
    if (sigaltstack(&st, nullptr) != 0) {
        log_err("sigaltstack error: %s\n", os_last_error_str());
        munmap(mem, size);
        return -1;
    }
    t_altstack = mem;
    return 0;
}

void os_sig_altstack_exit()
{
    if (t_altstack == nullptr)
        return;
    stack_t cur{};
    if (sigaltstack(nullptr, &cur) == 0 && cur.ss_sp == t_altstack &&
        (cur.ss_flags & SS_ONSTACK) == 0) {
        stack_t off{};
        off.ss_flags = SS_DISABLE;
        sigaltstack(&off, nullptr);
        munmap(t_altstack, cur.ss_size);
    }
    t_altstack = nullptr;
}

int32_t os_panic_sig_init()
{
    // The unwinder is loaded on first use; load it now, not inside the crash handler.
    void* warm[2];
    backtrace(warm, 2);
    exe_range range{0, 0};
    dl_iterate_phdr(find_exe_range, &range);
    g_exe_base.store(range.base);
    g_exe_end.store(range.end);

    os_sig_altstack_init();
    sig_dispatch_start();
    pl_set_stack_text_fn(os_stack_text);

    for (int signo : k_sig_table) {
        struct sigaction sa {};
        sa.sa_handler = app_sig_handler;
        sigemptyset(&sa.sa_mask);
        if (is_crash_signal(signo)) {
            // NODEFER: a fault inside the report reaches the handler again (and ends with 254)
            // instead of killing the process with the signal.
            sa.sa_flags = SA_ONSTACK | SA_NODEFER;
        } else {
            sa.sa_flags = SA_RESTART;
        }
        if (sigaction(signo, &sa, nullptr) != 0)
            log_err("sigaction [%d] error: %s\n", signo, os_last_error_str());
    }
    return 0;
}

const char* os_stack_text()
{
    thread_local char text[2048];
    void* frames[24];
    const int n = backtrace(frames, 24);
    text[0] = '\0';
    size_t len = 0;
    // Frame 0 is this function, frame 1 the logger's stack dump.
    for (int i = 2; i < n && len + 1 < sizeof(text); ++i) {
        char one[256];
        frame_text(frames[i], one, sizeof(one));
        const int w = snprintf(text + len, sizeof(text) - len, "%s%s", len != 0 ? " < " : "", one);
        if (w < 0)
            break;
        len += static_cast<size_t>(w);
        if (len >= sizeof(text)) {
            len = sizeof(text) - 1;
            text[len] = '\0';
        }
    }
    if (len == 0)
        return "no stack info";
    return text;
}
