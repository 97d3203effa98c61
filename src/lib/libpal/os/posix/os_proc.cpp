// Child processes: start with standard output (or input) and standard error on pipes, read
// their output, collect their exit status.
#define LOG_TAG "pal"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <vector>

#include "libpal/basic/pal_err.h"
#include "libpal/basic/pal_mem.h"
#include "libpal/os/pal_proc.h"
#include "libpal/os/pal_thread.h"
#include "libpal/string/pal_path.h"
#include "libpal/string/pal_str.h"
#include "libpal/string/pal_url.h"
#include "libpal/string/str_buf.h"
#include "liblog/log2.h"

// Starts a child with posix_spawn and hands back a handle holding its pid, one data pipe, one
// error pipe and a buffer for each stream. The open functions check or split the command and meet
// in one spawn routine; the read functions share one loop that serves both pipes at once. The exit
// status is collected separately and cached in the handle, because a child can be reaped only
// once. A caller opens, reads what it wants, may ask for the status, and finally frees the handle;
// the last function does this whole round to fetch one value from a command's output.
extern char** environ;

namespace {

constexpr size_t k_read_chunk = 4096;

// Marks the descriptor as closed with -1. The read loop ends on that mark, and freeing the handle
// later does not close the same number twice.
void close_fd(int32_t* fd)
{
    if (*fd >= 0) {
        close(*fd);
        *fd = -1;
    }
}

// A pipe whose both ends are close-on-exec and above the standard descriptors, so that the
// child's dup2 onto 0, 1 and 2 never meets one of them already sitting there.
int pipe_high(int fds[2])
{
    // Setting close-on-exec at creation leaves no moment in which another thread could start a
    // program that inherits the pipe.
    if (pipe2(fds, O_CLOEXEC) != 0)
        return -1;
    for (int i = 0; i < 2; ++i) {
        if (fds[i] < 3) {
            // Picks the lowest free descriptor from 3 up. If the parent runs with standard input
            // closed, the pipe may get descriptors 0 and 3; the 0 is then moved to 4.
            const int hi = fcntl(fds[i], F_DUPFD_CLOEXEC, 3);
            if (hi < 0) {
                const int e = errno;
                close(fds[0]);
                close(fds[1]);
                errno = e;
                return -1;
            }
            close(fds[i]);
            // Stored back at once, so a failure on the second end closes the moved descriptor and
            // not the old number.
            fds[i] = hi;
        }
    }
    return 0;
}

// The data pipe's direction tells the mode: the parent holds a write end only for a child opened
// with "w". A descriptor that cannot be queried counts as not writable.
bool is_write_end(int fd)
{
    const int fl = fcntl(fd, F_GETFL);
    return fl >= 0 && (fl & O_ACCMODE) == O_WRONLY;
}

// Starts the child. path NULL: argv[0] is searched in PATH.
os_proc* spawn_child(const char* path, const char* const* argv, const char* mode,
                     const char* cmd_text)
{
    if (mode == nullptr || (strcmp(mode, "r") != 0 && strcmp(mode, "w") != 0) ||
        argv == nullptr || argv[0] == nullptr) {
        errno = EINVAL;
        return nullptr;
    }
    const bool rd = mode[0] == 'r';
    // The data pipe carries the child's output in mode "r" and its input in mode "w"; the error
    // pipe carries standard error in both. The standard stream not redirected stays shared with
    // the parent.
    int data[2];
    int err[2];
    if (pipe_high(data) != 0) {
        log_err("pipe error: %s\n", os_last_error_str());
        return nullptr;
    }
    if (pipe_high(err) != 0) {
        const int e = errno;
        log_err("pipe error: %s\n", os_last_error_str());
        close(data[0]);
        close(data[1]);
        errno = e;
        return nullptr;
    }

    posix_spawn_file_actions_t fa;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&fa);
    posix_spawnattr_init(&attr);
    // File actions run in the child in the order they are added. Both duplications have to come
    // before the closing of everything from 3 up, which takes away the original pipe ends.
    posix_spawn_file_actions_adddup2(&fa, rd ? data[1] : data[0], rd ? STDOUT_FILENO : STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&fa, err[1], STDERR_FILENO);
    // Nothing of the parent beyond the three standard descriptors reaches the child.
    posix_spawn_file_actions_addclosefrom_np(&fa, 3);
    // The child starts with no blocked signals and default actions (the platform ignores
    // SIGPIPE, which exec would otherwise pass on).
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    sigset_t def;
    sigemptyset(&def);
    for (int s : {SIGPIPE, SIGTERM, SIGQUIT, SIGINT, SIGUSR1, SIGUSR2, SIGHUP, SIGCHLD})
        sigaddset(&def, s);
    posix_spawnattr_setsigdefault(&attr, &def);
    // Without these flags posix_spawn would ignore the mask and the default set prepared above.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    pid_t pid = -1;
    char* const* args = const_cast<char* const*>(argv);
    // The result is an error number, not -1 with errno, so it is used for the message and copied
    // into errno below.
    const int rc = path != nullptr ? posix_spawn(&pid, path, &fa, &attr, args, environ)
                                   : posix_spawnp(&pid, argv[0], &fa, &attr, args, environ);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    // The parent must drop the child's ends whether or not the start succeeded. If it kept the
    // write ends open, its own reads would never reach end of file.
    close(rd ? data[1] : data[0]);
    close(err[1]);
    if (rc != 0) {
        char etext[128];
        log_err("exec [%s] error: %s\n", argv[0], os_errno_2_str(rc, etext, sizeof(etext)));
        close(rd ? data[0] : data[1]);
        close(err[0]);
        errno = rc;
        return nullptr;
    }

    // Zeroed memory gives a handle with no side buffers and with the exit status marked as not yet
    // collected.
    auto* proc = static_cast<os_proc*>(os_malloc0(sizeof(os_proc)));
    if (proc != nullptr)
        proc->cmd = os_strdup(cmd_text != nullptr ? cmd_text : argv[0]);
    if (proc == nullptr || proc->cmd == nullptr) {
        // No handle to give back: end the child here rather than leave it unreaped.
        kill(pid, SIGKILL);
        int st = 0;
        // Waits for the killed child itself, repeating when a signal interrupts the call.
        while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
        }
        close(rd ? data[0] : data[1]);
        close(err[0]);
        if (proc != nullptr)
            os_free(proc);
        errno = ENOMEM;
        return nullptr;
    }
    proc->pid = static_cast<uint32_t>(pid);
    proc->data_fd = rd ? data[0] : data[1];
    proc->err_fd = err[0];
    return proc;
}

// Reads both output pipes together until the wanted one reaches end of file; what arrives on
// the other is kept in its side buffer for a later call.
char* drain_until_eof(os_proc* proc, bool want_err)
{
    int32_t* want_fd = want_err ? &proc->err_fd : &proc->data_fd;
    str_buf** want_buf = want_err ? &proc->err_buf : &proc->out_buf;
    // After the data pipe has reached its end the descriptor is -1. A further call then passes
    // this test, skips the loop and returns whatever is still buffered, or an empty string.
    if (!want_err && proc->data_fd >= 0 && is_write_end(proc->data_fd)) {
        errno = EBADF;
        return nullptr;  // mode "w": the child's output is not ours
    }
    if (*want_buf == nullptr) {
        *want_buf = str_buf_new();
        if (*want_buf == nullptr)
            return nullptr;
    }
    while (*want_fd >= 0) {
        pollfd pf[2];
        int32_t* fds[2];
        str_buf** bufs[2];
        nfds_t n = 0;
        // Rebuilt each round because either pipe may have closed. The wanted pipe is open while
        // the loop runs, so at least one entry exists and the endless poll has something to wait
        // for.
        if (proc->data_fd >= 0 && !is_write_end(proc->data_fd)) {
            pf[n] = {proc->data_fd, POLLIN, 0};
            fds[n] = &proc->data_fd;
            bufs[n++] = &proc->out_buf;
        }
        if (proc->err_fd >= 0) {
            pf[n] = {proc->err_fd, POLLIN, 0};
            fds[n] = &proc->err_fd;
            bufs[n++] = &proc->err_buf;
        }
        // Watching both pipes avoids a deadlock: a child blocked on a full error pipe would never
        // finish the output the parent is waiting for.
        const int pr = poll(pf, n, -1);
        if (pr < 0) {
            if (errno == EINTR)
                continue;
            log_err("poll error: %s\n", os_last_error_str());
            break;
        }
        for (nfds_t i = 0; i < n; ++i) {
            if (pf[i].revents == 0)
                continue;
            char chunk[k_read_chunk];
            // Tried for any reported event, a hang-up included, since data may still sit in the
            // pipe after the child has closed its end.
            const ssize_t r = read(*fds[i], chunk, sizeof(chunk));
            if (r < 0 && (errno == EINTR || errno == EAGAIN))
                continue;
            // End of file and a real read error both retire this pipe. Only the wanted one ends
            // the outer loop; the other may stay open for a later call.
            if (r <= 0) {
                close_fd(fds[i]);
                continue;
            }
            if (*bufs[i] == nullptr)
                *bufs[i] = str_buf_new();
            if (*bufs[i] == nullptr || str_buf_add(*bufs[i], chunk, static_cast<uint64_t>(r)) != 0) {
                log_err("out of memory reading the output of [%s]\n", proc->cmd);
                return nullptr;
            }
        }
    }
    // The buffer leaves the handle before it is turned into text, so freeing the handle cannot
    // free it again and the next call starts with a new one.
    str_buf* b = *want_buf;
    *want_buf = nullptr;
    char* text = str_buf_detach(b);
    // No output becomes an empty string, which keeps NULL for failures. The caller releases the
    // text with os_free.
    return text != nullptr ? text : os_strdup("");
}

}  // namespace

// ---------------------------------------------------------------------------------------------

os_proc* os_popen_argv(const char* const* argv, const char* mode)
{
    if (argv == nullptr || argv[0] == nullptr) {
        errno = EINVAL;
        return nullptr;
    }
    int argc = 0;
    while (argv[argc] != nullptr)
        ++argc;
    std::vector<char> line(4096);
    // The joined line only names the child in messages; the child receives the argument vector
    // unchanged. If joining leaves it empty, argv[0] serves as the name.
    str_join_args(argc, argv, line.data(), line.size());
    return spawn_child(nullptr, argv, mode, line[0] != '\0' ? line.data() : argv[0]);
}

os_proc* os_popen_imp(int32_t shell, const char* command, const char* mode)
{
    if (command == nullptr || mode == nullptr ||
        (strcmp(mode, "r") != 0 && strcmp(mode, "w") != 0)) {
        errno = EINVAL;
        return nullptr;
    }
    // Through the shell, pipes, redirections and variables in the command work. Without it, the
    // command is only split into arguments and the program is searched in PATH.
    if (shell != 0) {
        const char* argv[] = {"sh", "-c", command, nullptr};
        return spawn_child("/bin/sh", argv, mode, command);
    }
    // The argument vector is built here, before the child exists.
    int32_t slots = 0;
    int32_t count = 0;
    // The first pass only measures. At least two slots are needed, as a vector that can be run has
    // a program name and a closing NULL.
    if (str_split_cmdline(command, nullptr, nullptr, &slots, &count) != 0 || slots < 2) {
        errno = EINVAL;
        return nullptr;
    }
    // The pointers in argv lead into chars, so both must live until the spawn returns; after that
    // the child no longer needs them.
    std::vector<char*> argv(static_cast<size_t>(slots));
    std::vector<char> chars(static_cast<size_t>(count));
    if (str_split_cmdline(command, argv.data(), chars.data(), &slots, &count) != 0) {
        errno = EINVAL;
        return nullptr;
    }
    return spawn_child(nullptr, argv.data(), mode, command);
}

os_proc* os_popen(const char* command, const char* mode)
{
    return os_popen_imp(1, command, mode);
}

char* os_proc_read_out(os_proc* proc)
{
    // Blocks until every holder of the child's output end has closed it, which can be later than
    // the child's own exit if it left processes behind.
    chk_assert(proc != nullptr, nullptr);
    return drain_until_eof(proc, false);
}

char* os_proc_read_err(os_proc* proc)
{
    // Works in both modes, since standard error is piped either way.
    chk_assert(proc != nullptr, nullptr);
    return drain_until_eof(proc, true);
}

char* os_fd_read_all(int fd)
{
    str_buf* b = str_buf_new();
    if (b == nullptr)
        return nullptr;
    bool any_read = false;
    for (;;) {
        char chunk[k_read_chunk];
        const ssize_t r = read(fd, chunk, sizeof(chunk));
        if (r < 0 && errno == EINTR)
            continue;
        // An error before any data gives NULL, while an error after some data ends the loop and
        // returns what was read. The descriptor stays open for its owner.
        if (r < 0 && !any_read) {
            str_buf_free(b);
            return nullptr;
        }
        if (r <= 0)
            break;
        any_read = true;
        if (str_buf_add(b, chunk, static_cast<uint64_t>(r)) != 0) {
            str_buf_free(b);
            return nullptr;
        }
    }
    char* text = str_buf_detach(b);
    return text != nullptr ? text : os_strdup("");
}

// Folds a wait status into one number: exit code 3 gives 3, and death by SIGKILL gives 9. The
// number alone does not tell a signal from an exit code; only the log line does.
int32_t os_waitpid_status_2_eno(int32_t pid, int status, const char* name)
{
    if (name == nullptr)
        name = "child";
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    if (WIFCONTINUED(status)) {
        log_err("[%s] pid=%d wait_ret status=0x%x", name, pid, static_cast<unsigned>(status));
        return -1;
    }
    if (WIFSTOPPED(status)) {
        log_err("[%s] pid=%d stop by the %d signal", name, pid, WSTOPSIG(status));
        return WSTOPSIG(status);
    }
    if (WIFSIGNALED(status)) {
        log_err("[%s] pid=%d killed by the %d signal", name, pid, WTERMSIG(status));
        return WTERMSIG(status);
    }
    log_err("[%s] pid=%d wait_ret status=0x%x", name, pid, static_cast<unsigned>(status));
    return -1;
}

int32_t os_perrno_get(os_proc* proc)
{
    // Returns 0 both for a child still running and for one that exited with 0, so a caller who
    // needs the difference looks at the exited member.
    chk_assert(proc != nullptr, -1);
    if (proc->exited != 0)
        return proc->code;
    int status = 0;
    pid_t r;
    do {
        // WNOHANG makes this a check that does not wait. It fails with -1 if the child was already
        // reaped elsewhere in the process.
        r = waitpid(static_cast<pid_t>(proc->pid), &status, WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r == 0)
        return 0;
    if (r < 0) {
        log2_printf(nullptr, LOG2_DBG | LOG2_ERRNO, LOG_TAG, __FILE__, __LINE__, __func__,
                    "waitpid pid=%d error: ", static_cast<int>(proc->pid));
        return -1;
    }
    if (r != static_cast<pid_t>(proc->pid))
        return 0;
    // The code is kept because the pid is released once it has been reaped, and a later wait on it
    // would fail or could meet an unrelated child.
    proc->code = os_waitpid_status_2_eno(r, status, proc->cmd);
    proc->exited = 1;
    return proc->code;
}

int32_t os_perrno_wait(os_proc* proc, int32_t ms)
{
    chk_assert(proc != nullptr, -1);
    if (proc->exited != 0)
        return proc->code;
    // With a time of 0 or less no check is made, and a child whose status is not yet cached counts
    // as timed out.
    if (ms > 0) {
        const int64_t deadline = os_get_mono_ms() + ms;
        for (;;) {
            const int32_t r = os_perrno_get(proc);
            if (r < 0)
                return -1;
            if (proc->exited != 0)
                return proc->code;
            // Tested after the status check, so even the shortest wait looks at the child at least
            // once. The child is not stopped when time runs out.
            if (os_get_mono_ms() >= deadline)
                break;
            os_sleep_ms(1);
        }
    }
    log_err("waitpid pid=%d timeout_ms=%u...", static_cast<int>(proc->pid),
            static_cast<unsigned>(ms));
    return -1;
}

int32_t os_proc_free(os_proc* proc)
{
    if (proc == nullptr)
        return 0;
    // The pipes are closed before the wait so that a child blocked on them can end: one reading
    // its input sees end of file, and one writing gets SIGPIPE, whose default action was restored
    // at the start.
    close_fd(&proc->data_fd);
    close_fd(&proc->err_fd);
    // Gives the child about one second to end so that it can be reaped; its result is dropped.
    if (proc->exited == 0)
        os_perrno_wait(proc, 1000);
    // These can still hold output nobody asked for, such as error text gathered while the output
    // was being read.
    str_buf_free(proc->out_buf);
    str_buf_free(proc->err_buf);
    os_free(proc->cmd);
    os_free(proc);
    return 0;
}

void get_popen_val(const char* command, const char* key, char* out, uint64_t capacity)
{
    if (out == nullptr || capacity == 0)
        return;
    // Emptied first, so each failure below leaves an empty string rather than old contents.
    out[0] = '\0';
    chk_assert(command != nullptr && key != nullptr, );
    // Runs without a shell, so the command cannot use pipes or redirections.
    os_proc* proc = os_popen_imp(0, command, "r");
    if (proc == nullptr) {
        log2_printf(nullptr, LOG2_ERR | LOG2_ERRNO, LOG_TAG, __FILE__, __LINE__, __func__,
                    "os_popen error: ");
        return;
    }
    char* text = os_proc_read_out(proc);
    if (text != nullptr) {
        // The output is searched as a list of pairs, with a newline between pairs and a colon
        // between key and value. A failed lookup clears whatever it may have written.
        if (url_args_get_imp(text, "\n", ':', key, out, capacity) != 0)
            out[0] = '\0';
        os_free(text);
    }
    os_proc_free(proc);
}
