// Child processes on pipes, wait statuses, command values, media names, limits, serial reads
// and writes, record locks and the system description.
#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "libpal/basic/pal_mem.h"
#include "libpal/network/pal_net.h"
#include "libpal/os/pal_proc.h"
#include "libpal/os/pal_thread.h"
#include "support/zqtest.h"

namespace {

// Output of a command run by the C library's popen: the oracle for our own child handling.
std::string sh_out(const std::string& cmd)
{
    FILE* f = ::popen(cmd.c_str(), "r");
    if (f == nullptr)
        return {};
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0)
        out.append(buf, n);
    ::pclose(f);
    return out;
}

// Copies the text and releases the buffer with os_free, so the caller must not use the pointer
// again. A null pointer becomes a marker text, which keeps a failed read apart from empty output.
std::string take(char* text)
{
    std::string s = text != nullptr ? text : "<null>";
    os_free(text);
    return s;
}

// Owns a fresh directory under /tmp and removes it with its contents when the scope ends. Keep it
// as one local object: a copy would share the path and remove the directory a second time.
struct TempDir {
    std::string path;
    TempDir()
    {
        char tmpl[] = "/tmp/pal_proc_XXXXXX";
        path = mkdtemp(tmpl);
    }
    ~TempDir() { sh_out("rm -rf '" + path + "'"); }
    std::string file(const char* name) const { return path + "/" + name; }
};

bool file_exists(const std::string& p)
{
    struct stat st {};
    return stat(p.c_str(), &st) == 0;
}

class ProcTest : public testing::Test {
protected:
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// ---------------------------------------------------------------------------------------------

TEST_F(ProcTest, ShellAndDirectCommandsGiveTheirOutput)
{
    // A null err means that the text is not compared, since each shell words its message
    // differently. Code 127 is what a POSIX shell returns when it cannot find the command. In the
    // row without a shell the quotes group words, but $HOME and >x arrive as plain text.
    struct Case {
        const char* name;
        int32_t shell;
        const char* cmd;
        const char* out;
        const char* err;
        int32_t code;
    } cases[] = {
        {"echo", 0, "echo hello world", "hello world\n", "", 0},
        {"shell pipeline", 1, "printf 'a\\nb\\n' | tr a-z A-Z", "A\nB\n", "", 0},
        {"stderr apart", 1, "echo out; echo err >&2; exit 3", "out\n", "err\n", 3},
        {"no shell: metacharacters are plain", 0, "printf \"%s|\" \"a b\" \"c;d\" $HOME '>x'",
         "a b|c;d|$HOME|>x|", "", 0},
        {"empty output", 0, "true", "", "", 0},
        {"exit code 255", 1, "exit 255", "", "", 255},
        {"missing program under a shell", 1, "zq_no_such_program_4711", "", nullptr, 127},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        os_proc* p = os_popen_imp(c.shell, c.cmd, "r");
        ASSERT_NE(p, nullptr);
        EXPECT_STREQ(p->cmd, c.cmd);
        EXPECT_GT(p->pid, 0u);
        // The output is drained before the wait, because a child blocked on a full pipe would not
        // exit.
        EXPECT_EQ(take(os_proc_read_out(p)), c.out);
        const std::string err = take(os_proc_read_err(p));
        if (c.err != nullptr) {
            EXPECT_EQ(err, c.err);
        }
        EXPECT_EQ(os_perrno_wait(p, 5000), c.code);
        EXPECT_EQ(p->exited, 1u);
        // The child is reaped by now, so a second waitpid would fail; the value has to come from
        // the record.
        EXPECT_EQ(os_perrno_get(p), c.code);  // collected once, kept
        EXPECT_EQ(os_proc_free(p), 0);
    }
}

TEST_F(ProcTest, LargeOutputMatchesTheCLibraryPopen)
{
    const std::string expect = sh_out("seq 1 200000");
    // The numbers 1 to 200000 with their newlines take 1288895 bytes. The size check guards
    // against an oracle that failed and returned nothing, which would make an equally empty result
    // look right.
    ASSERT_GT(expect.size(), 1000000u);
    os_proc* p = os_popen("seq 1 200000", "r");
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(take(os_proc_read_out(p)), expect);
    EXPECT_EQ(os_perrno_wait(p, 5000), 0);
    os_proc_free(p);
}

// A child that fills its stderr pipe before writing stdout (and the other way round) must not
// block the reader.
TEST_F(ProcTest, ChattyChildDoesNotDeadlock)
{
    const char* cmd =
        "head -c 300000 /dev/zero | tr '\\0' a >&2; head -c 200000 /dev/zero | tr '\\0' b";
    os_proc* p = os_popen(cmd, "r");
    ASSERT_NE(p, nullptr);
    // The child writes 300000 bytes to stderr first, more than a default Linux pipe of 65536
    // holds. Reading stdout must therefore also collect stderr and keep it for the call that
    // follows.
    EXPECT_EQ(take(os_proc_read_out(p)), std::string(200000, 'b'));
    EXPECT_EQ(take(os_proc_read_err(p)), std::string(300000, 'a'));
    EXPECT_EQ(os_perrno_wait(p, 5000), 0);
    os_proc_free(p);

    p = os_popen("head -c 300000 /dev/zero | tr '\\0' c; echo tail >&2", "r");
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(take(os_proc_read_err(p)), "tail\n");
    EXPECT_EQ(take(os_proc_read_out(p)), std::string(300000, 'c'));
    os_proc_free(p);
}

TEST_F(ProcTest, WriteModeFeedsTheChildStdin)
{
    TempDir dir;
    std::vector<uint8_t> data(150000);
    // A repeatable binary pattern, zero bytes included, which text handling would damage: i = 0
    // gives 0 and i = 1 gives 2654435761 >> 13 = 324027, whose low byte is 187.
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<uint8_t>((i * 2654435761u) >> 13);
    {
        std::ofstream ref(dir.file("ref"), std::ios::binary);
        ref.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
    }
    const std::string cmd = "cat > '" + dir.file("got") + "'";
    os_proc* p = os_popen(cmd.c_str(), "w");
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(os_proc_read_out(p), nullptr);  // the child's output is not on a pipe of ours
    EXPECT_EQ(os_serial_write(p->data_fd, data.data(), data.size()),
              static_cast<int64_t>(data.size()));
    EXPECT_EQ(os_proc_free(p), 0);  // closes stdin and waits for cat
    EXPECT_EQ(sh_out("cmp '" + dir.file("ref") + "' '" + dir.file("got") + "' && echo same"),
              "same\n");
}

TEST_F(ProcTest, BadModeStartsNothing)
{
    TempDir dir;
    const std::string marker = dir.file("marker");
    const std::string cmd = "touch '" + marker + "'";
    // The last two entries begin with a valid letter and must still be refused, so a check of the
    // first character would not do.
    for (const char* mode : {"rw", "", "x", "r+", "w "}) {
        SCOPED_TRACE(mode);
        errno = 0;
        EXPECT_EQ(os_popen(cmd.c_str(), mode), nullptr);
        EXPECT_EQ(errno, EINVAL);
        errno = 0;
        EXPECT_EQ(os_popen_imp(0, cmd.c_str(), mode), nullptr);
        EXPECT_EQ(errno, EINVAL);
    }
    EXPECT_EQ(os_popen(cmd.c_str(), nullptr), nullptr);
    EXPECT_EQ(os_popen(nullptr, "r"), nullptr);
    EXPECT_EQ(os_popen_imp(0, "   ", "r"), nullptr);
    // A child started by mistake would need a moment to create the marker, so the check for its
    // absence waits.
    os_sleep_ms(100);
    EXPECT_FALSE(file_exists(marker));
    // The same command with a good mode does run.
    os_proc* p = os_popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(os_perrno_wait(p, 5000), 0);
    os_proc_free(p);
    EXPECT_TRUE(file_exists(marker));
}

TEST_F(ProcTest, MissingProgramReportsTheExecFailure)
{
    zqtest::LogCapture cap;
    errno = 0;
    // Without a shell the failed exec is reported by the call itself, as null with errno set;
    // under a shell the same name gives a process that ends with 127.
    EXPECT_EQ(os_popen_imp(0, "zq_no_such_program_4711 --flag", "r"), nullptr);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_TRUE(cap.contains(LOG2_ERR, "exec [zq_no_such_program_4711] error"));
    const char* argv[] = {"/nonexistent/dir/prog", nullptr};
    errno = 0;
    EXPECT_EQ(os_popen_argv(argv, "r"), nullptr);
    EXPECT_EQ(errno, ENOENT);
    // A directory is found but cannot be run.
    const char* dir_argv[] = {"/tmp", nullptr};
    errno = 0;
    EXPECT_EQ(os_popen_argv(dir_argv, "r"), nullptr);
    EXPECT_EQ(errno, EACCES);
}

TEST_F(ProcTest, ArgvFormKeepsEachArgumentWhole)
{
    const char* argv[] = {"printf", "[%s]", "a b; rm -rf /", "$(id)", "", nullptr};
    os_proc* p = os_popen_argv(argv, "r");
    ASSERT_NE(p, nullptr);
    // cmd is a text for reading, with a space after each argument here and quotes round the one
    // that holds spaces. The empty argument leaves just its space, hence two at the end.
    EXPECT_STREQ(p->cmd, "printf [%s] \"a b; rm -rf /\" $(id)  ");
    EXPECT_EQ(take(os_proc_read_out(p)), "[a b; rm -rf /][$(id)][]");
    EXPECT_EQ(os_perrno_wait(p, 5000), 0);
    os_proc_free(p);
}

// Descriptors of the parent beyond 0, 1 and 2 do not reach the child, even without
// close-on-exec; an ignored SIGPIPE and blocked signals are not passed on either.
TEST_F(ProcTest, ChildGetsOnlyTheStandardDescriptorsAndDefaultSignals)
{
    const int fd = open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
    ASSERT_GE(fd, 0);
    // Number 57 normally lies beyond a gap of unused descriptors, so closing that stops at the
    // first unused number would miss it.
    ASSERT_EQ(dup2(fd, 57), 57);
    auto old_pipe = signal(SIGPIPE, SIG_IGN);
    sigset_t usr, old_mask;
    sigemptyset(&usr);
    sigaddset(&usr, SIGUSR2);
    pthread_sigmask(SIG_BLOCK, &usr, &old_mask);

    // Both programs run directly (no shell between), so /proc/self is the child itself.
    os_proc* ls = os_popen_imp(0, "ls /proc/self/fd", "r");
    os_proc* st = os_popen_imp(0, "grep -E ^Sig(Ign|Blk) /proc/self/status", "r");
    // The parent's state is put back before the assertions, because a failing ASSERT leaves the
    // test at once and would carry the changes into later tests.
    pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    signal(SIGPIPE, old_pipe);
    close(fd);
    close(57);
    ASSERT_NE(ls, nullptr);
    ASSERT_NE(st, nullptr);
    const std::string fds = take(os_proc_read_out(ls));
    const std::string status = take(os_proc_read_out(st));
    os_proc_free(ls);
    os_proc_free(st);

    // 0, 1 and 2, and the directory ls itself reads.
    EXPECT_EQ(fds, "0\n1\n2\n3\n");
    std::istringstream in(status);
    std::string line;
    // All bits set is the start value, so a line missing from the output fails the checks below.
    uint64_t sig_ign = ~0ull, sig_blk = ~0ull;
    while (std::getline(in, line)) {
        if (line.rfind("SigIgn:", 0) == 0)
            sig_ign = std::stoull(line.substr(7), nullptr, 16);
        else if (line.rfind("SigBlk:", 0) == 0)
            sig_blk = std::stoull(line.substr(7), nullptr, 16);
    }
    // Signal n has bit n - 1 in these masks: SIGPIPE is 13, so its bit is 0x1000.
    EXPECT_EQ(sig_ign & (1ull << (SIGPIPE - 1)), 0u) << status;
    EXPECT_EQ(sig_blk, 0u) << status;
}

TEST_F(ProcTest, KilledChildGivesTheSignalNumberAndLogs)
{
    zqtest::LogCapture cap;
    // With no shell in between, the pid belongs to sleep itself and the kill reaches it directly.
    os_proc* p = os_popen_imp(0, "sleep 30", "r");
    ASSERT_NE(p, nullptr);
    // A result of 0 also stands for a running child, so it alone does not prove a successful exit.
    EXPECT_EQ(os_perrno_get(p), 0);  // still running
    ASSERT_EQ(kill(static_cast<pid_t>(p->pid), SIGKILL), 0);
    EXPECT_EQ(os_perrno_wait(p, 5000), 9);
    EXPECT_TRUE(cap.contains(LOG2_ERR, "[sleep 30] pid=" + std::to_string(p->pid) +
                                           " killed by the 9 signal"));
    os_proc_free(p);
}

TEST_F(ProcTest, WaitTimesOutAndFreeGivesUpAfterASecond)
{
    zqtest::LogCapture cap;
    os_proc* p = os_popen_imp(0, "sleep 30", "r");
    ASSERT_NE(p, nullptr);
    // Copied because the record is gone after os_proc_free, while the pid is still needed.
    const pid_t pid = static_cast<pid_t>(p->pid);
    const int64_t t0 = os_get_mono_ms();
    EXPECT_EQ(os_perrno_wait(p, 50), -1);
    EXPECT_GE(os_get_mono_ms() - t0, 50);
    EXPECT_TRUE(cap.contains(LOG2_ERR, "waitpid pid=" + std::to_string(pid) + " timeout_ms=50..."));
    // Unlike os_perrno_get, which gives 0 for a running child, a wait with no time allowed counts
    // as timed out.
    EXPECT_EQ(os_perrno_wait(p, 0), -1);
    EXPECT_EQ(p->exited, 0u);
    os_proc_free(p);  // the child still runs: not waited for beyond the second
    EXPECT_EQ(kill(pid, 0), 0);
    kill(pid, SIGKILL);
    int st = 0;
    // The library has not reaped the child, so the test must do it or leave a zombie; getting the
    // pid back confirms that it was still ours to collect.
    EXPECT_EQ(waitpid(pid, &st, 0), pid);
}

TEST_F(ProcTest, WaitErrorOnAForeignChild)
{
    zqtest::LogCapture cap;
    cap.set_level(LOG2_DBG);
    os_proc* p = os_popen_imp(0, "true", "r");
    ASSERT_NE(p, nullptr);
    int st = 0;
    // Taking the status here leaves nothing for the library, so its own waitpid fails with ECHILD.
    ASSERT_EQ(waitpid(static_cast<pid_t>(p->pid), &st, 0), static_cast<pid_t>(p->pid));
    EXPECT_EQ(os_perrno_get(p), -1);  // reaped by someone else
    EXPECT_TRUE(cap.contains(LOG2_DBG, "waitpid pid=" + std::to_string(p->pid) + " error: "));
    EXPECT_EQ(os_perrno_wait(p, 100), -1);
    p->exited = 1;  // nothing left to wait for
    os_proc_free(p);
}

// Wait statuses taken from real children, decoded with the platform's macros.
TEST_F(ProcTest, WaitStatusDecoding)
{
    // A value of 0 or more is the exit code; a negative one gives a child that sleeps until
    // signalled. _exit keeps the copy from running the test program's exit handlers or flushing
    // its buffers.
    auto child = [](int how) -> pid_t {
        const pid_t pid = fork();
        if (pid == 0) {
            if (how >= 0)
                _exit(how);
            for (;;)
                pause();
        }
        return pid;
    };
    struct Row {
        const char* name;
        int status;
        int32_t expect;
        std::string log;
    };
    std::vector<Row> rows;
    for (int code : {0, 3, 255}) {
        const pid_t pid = child(code);
        int st = 0;
        waitpid(pid, &st, 0);
        rows.push_back({"exited", st, code, ""});
    }
    const pid_t pid = child(-1);
    int st = 0;
    kill(pid, SIGSTOP);
    // Without WUNTRACED waitpid would not report the stop and would go on waiting for an end that
    // does not come.
    waitpid(pid, &st, WUNTRACED);
    rows.push_back({"stopped", st, SIGSTOP, "pid=" + std::to_string(pid) + " stop by the 19 signal"});
    kill(pid, SIGCONT);
    // WCONTINUED asks for the resume event in the same way; Linux reports it as status 0xffff,
    // which is neither an exit, a stop nor a kill.
    waitpid(pid, &st, WCONTINUED);
    rows.push_back({"continued", st, -1, "pid=" + std::to_string(pid) + " wait_ret status=0xffff"});
    kill(pid, SIGTERM);
    waitpid(pid, &st, 0);
    rows.push_back({"killed", st, SIGTERM, "pid=" + std::to_string(pid) + " killed by the 15 signal"});

    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        zqtest::LogCapture cap;
        EXPECT_EQ(os_waitpid_status_2_eno(pid, r.status, "job"), r.expect);
        if (r.log.empty())
            EXPECT_TRUE(cap.lines().empty());
        else
            EXPECT_TRUE(cap.contains(LOG2_ERR, "[job] " + r.log)) << cap.text();
    }
    zqtest::LogCapture cap;
    os_waitpid_status_2_eno(pid, rows.back().status, nullptr);
    EXPECT_TRUE(cap.contains("[child] pid="));
}

TEST_F(ProcTest, FdReadAll)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // 100000 bytes do not fit in a default pipe, so the writer needs a thread of its own; in one
    // thread the write would block with no one reading.
    std::thread writer([&] {
        std::string chunk(10000, 'z');
        for (int i = 0; i < 10; ++i)
            ASSERT_EQ(write(fds[1], chunk.data(), chunk.size()), 10000);
        // The reader stops at end of file, which comes when the last write end is closed.
        close(fds[1]);
    });
    EXPECT_EQ(take(os_fd_read_all(fds[0])), std::string(100000, 'z'));
    writer.join();
    close(fds[0]);

    ASSERT_EQ(pipe(fds), 0);
    close(fds[1]);
    EXPECT_EQ(take(os_fd_read_all(fds[0])), "");  // empty, not a failure
    close(fds[0]);
    EXPECT_EQ(os_fd_read_all(-1), nullptr);
}

TEST_F(ProcTest, PopenValueFindsTheKeyLine)
{
    // Spaces round the value are dropped, and the line is split just at the colon after the key,
    // so the address in the url row keeps its own colons.
    struct Case {
        const char* cmd;
        const char* key;
        const char* expect;
    } cases[] = {
        {"printf \"Name: disk0\\n  Device / Media Name:   APPLE SSD  \\nSize: 1\\n\"",
         "Device / Media Name", "APPLE SSD"},
        {"printf \"a:1\\na:2\\n\"", "a", "1"},           // the first line wins
        {"printf \"url: http://x:80/\\n\"", "url", "http://x:80/"},
        {"printf \"other: 1\\n\"", "key", ""},          // absent
        {"zq_no_such_program_4711", "key", ""},         // cannot run
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cmd);
        zqtest::LogCapture cap;
        char out[64] = "stale";
        get_popen_val(c.cmd, c.key, out, sizeof(out));
        EXPECT_STREQ(out, c.expect);
    }
    char small[4] = "old";
    // The value abcdef needs 7 bytes with its terminator and the buffer has 4.
    get_popen_val("printf \"k: abcdef\\n\"", "k", small, sizeof(small));
    EXPECT_STREQ(small, "");  // too long for the buffer: empty, never cut
}

TEST_F(ProcTest, MediaNames)
{
    struct Case {
        const char* path;
        const char* expect;
    } cases[] = {
        {"/dev/ram", "PhysicalMemory"}, {"/dev/mem", "PhysicalMemory"},
        {"/dev/pmem", "PhysicalMemory"}, {"/dev/null", ""},
        {"/etc/hostname", ""},          {"/no/such; rm -rf /tmp/x", ""},
    };
    for (const Case& c : cases) {
        char out[128] = "stale";
        EXPECT_EQ(os_dev_get_media_name(c.path, out, sizeof(out)), 0);
        EXPECT_STREQ(out, c.expect) << c.path;
    }
    char tiny[5];
    // Here a short buffer gets the name cut to 4 characters, while get_popen_val gives an empty
    // text.
    os_dev_get_media_name("/dev/ram", tiny, sizeof(tiny));
    EXPECT_STREQ(tiny, "Phys");
}

TEST_F(ProcTest, MediaNameOfABlockDevice)
{

    // A block device with a vendor or model in sysfs: both as lsblk reports them.
    const std::string line = sh_out(
        "lsblk -dnpr -o NAME,VENDOR,MODEL 2>/dev/null | awk 'NF>1{print; exit}'");
    if (line.empty())
        GTEST_SKIP() << "no block device with a vendor or model";
    std::istringstream in(line);
    std::string name;
    in >> name;
    auto field = [&](const char* col) {
        std::string v = sh_out("lsblk -dno " + std::string(col) + " " + name);
        while (!v.empty() && (v.back() == '\n' || v.back() == ' '))
            v.pop_back();
        // For a blank value find_first_not_of gives npos, and substr would throw for that start;
        // size() gives an empty text instead.
        return v.substr(v.find_first_not_of(' ') == std::string::npos ? v.size() : v.find_first_not_of(' '));
    };
    const std::string vendor = field("VENDOR");
    const std::string model = field("MODEL");
    const std::string expect = vendor.empty() ? model : model.empty() ? vendor : vendor + " " + model;
    char out[128] = "stale";
    EXPECT_EQ(os_dev_get_media_name(name.c_str(), out, sizeof(out)), 0);
    EXPECT_EQ(std::string(out), expect);
}

// Limits of a child process: a hard limit of 512 open files cannot be raised without privilege
// (and never to unlimited), so both limits end at 512.
[[noreturn]] void ulimit_child()
{
    struct rlimit lim {};
    // The soft limit starts below the hard one, so the raise from 64 to 512 can be seen. Each exit
    // code from 10 up names the step that failed.
    lim.rlim_cur = 64;
    lim.rlim_max = 512;
    if (setrlimit(RLIMIT_NOFILE, &lim) != 0)
        _exit(10);
    if (os_ulimit(RLIMIT_NOFILE) != 0)
        _exit(11);
    getrlimit(RLIMIT_NOFILE, &lim);
    if (lim.rlim_cur != 512 || lim.rlim_max != 512)
        _exit(12);
    // Unlimited where allowed (file size): both limits end up unlimited.
    struct rlimit fs {};
    getrlimit(RLIMIT_FSIZE, &fs);
    if (fs.rlim_max == RLIM_INFINITY) {
        os_ulimit(RLIMIT_FSIZE);
        getrlimit(RLIMIT_FSIZE, &fs);
        if (fs.rlim_cur != RLIM_INFINITY)
            _exit(13);
    }
    // No resource has this number, so getrlimit fails; the parent matches the message on stderr.
    _exit(os_ulimit(-12345) == -1 ? 0 : 14);
}

[[noreturn]] void umask_child()
{
    int bad = 0;
    for (mode_t start : {0000u, 0002u, 0077u, 0027u, 0777u}) {
        umask(start);
        os_proc_limits();
        // umask can be read only by setting it, and the next round sets its own start value. For
        // 0002 the result must be 0022, while 0077 has both bits already and stays.
        const mode_t now = umask(0);
        if (now != (start | 022))
            bad = 1;
    }
    _exit(bad);
}

TEST_F(ProcTest, UlimitFallsBackToTheHardMaximum)
{
    EXPECT_EXIT(ulimit_child(), testing::ExitedWithCode(0), "getrlimit \\[-12345\\] error:");
}

TEST_F(ProcTest, ProcLimitsOnlyTightenTheMask)
{
    EXPECT_EXIT(umask_child(), testing::ExitedWithCode(0), "");
}

TEST_F(ProcTest, SerialReadWaitsAndReadsWhatArrives)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    char buf[64];
    // Nothing there: time-out.
    const int64_t t0 = os_get_mono_ms();
    EXPECT_EQ(os_serial_read(fds[0], buf, sizeof(buf), 60), 0);
    EXPECT_GE(os_get_mono_ms() - t0, 60);
    // Less than asked: what came, once the line stays quiet for the time-out.
    ASSERT_EQ(write(fds[1], "abc", 3), 3);
    EXPECT_EQ(os_serial_read(fds[0], buf, sizeof(buf), 100), 3);
    EXPECT_EQ(std::string(buf, 3), "abc");
    // Exactly the size: returns at once with the rest left in the pipe.
    ASSERT_EQ(write(fds[1], "0123456789", 10), 10);
    EXPECT_EQ(os_serial_read(fds[0], buf, 4, 1000), 4);
    EXPECT_EQ(std::string(buf, 4), "0123");
    // Takes the 6 bytes left, 456789, so that the next step begins with an empty pipe.
    EXPECT_EQ(os_serial_read(fds[0], buf, 6, 1000), 6);
    // Data arriving in pieces within the wait.
    std::thread w([&] {
        for (int i = 0; i < 4; ++i) {
            // Four pieces of 2 bytes, 10 ms apart, fill the 8 bytes in about 40 ms, far inside the
            // limit of 2000, so the call must go on after a partial read.
            os_sleep_ms(10);
            ASSERT_EQ(write(fds[1], "xy", 2), 2);
        }
    });
    EXPECT_EQ(os_serial_read(fds[0], buf, 8, 2000), 8);
    EXPECT_EQ(std::string(buf, 8), "xyxyxyxy");
    w.join();
    // End of file.
    ASSERT_EQ(write(fds[1], "z", 1), 1);
    close(fds[1]);
    EXPECT_EQ(os_serial_read(fds[0], buf, sizeof(buf), 100), 1);
    close(fds[0]);
    zqtest::LogCapture cap;
    EXPECT_EQ(os_serial_read(fds[0], buf, sizeof(buf), 10), -1);  // closed descriptor
    EXPECT_TRUE(cap.contains(LOG2_ERR, "select error: "));
}

TEST_F(ProcTest, SerialWriteRepeatsWhenTheLineIsFull)
{
    int fds[2];
    // In non-blocking mode a full pipe makes write fail with EAGAIN, which the library has to wait
    // out and repeat.
    ASSERT_EQ(pipe2(fds, O_NONBLOCK), 0);
    const std::string data(200000, 'q');  // more than the pipe holds
    std::string got;
    std::thread reader([&] {
        // The delay lets the writer fill the pipe before anything is read, which forces the
        // repeat.
        os_sleep_ms(200);
        char buf[8192];
        for (;;) {
            // The read end is non-blocking too: a negative result means empty for now, and 0 means
            // that the writer has closed.
            const ssize_t n = read(fds[0], buf, sizeof(buf));
            if (n > 0)
                got.append(buf, static_cast<size_t>(n));
            else if (n == 0)
                break;
            else
                os_sleep_ms(5);
        }
    });
    EXPECT_EQ(os_serial_write(fds[1], data.data(), data.size()), static_cast<int64_t>(data.size()));
    // This ends the reader's loop, so it must come before join, which would otherwise not return.
    close(fds[1]);
    reader.join();
    close(fds[0]);
    EXPECT_EQ(got, data);
    EXPECT_EQ(os_serial_write(fds[1], "x", 1), -1);  // closed descriptor
}

// Record locks checked from another process: python's fcntl.lockf uses the same locks.
TEST_F(ProcTest, RecordLocksAreSeenByOtherProcesses)
{
    TempDir dir;
    const std::string path = dir.file("lockfile");
    // POSIX drops all record locks of a process on a file when it closes any descriptor of that
    // file, so the test must not open and close this path elsewhere while it holds one.
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    // Record locks do not conflict within one process, so the question is put from another. lockf
    // takes the length before the start, and mode r+ gives the write access that an exclusive lock
    // needs.
    auto probe = [&](const char* kind, int start, int len) {
        return sh_out(std::string("python3 -c \"import fcntl,sys\nf=open('") + path +
                      "','r+')\ntry:\n  fcntl.lockf(f, fcntl." + kind + "|fcntl.LOCK_NB, " +
                      std::to_string(len) + ", " + std::to_string(start) +
                      ")\n  print('free')\nexcept OSError:\n  print('held')\"");
    };
    // Start 100 and length 50 cover bytes 100 to 149, so 120 is inside and 150 is the first byte
    // outside.
    ASSERT_EQ(os_file_lock(fd, 0, 100, 50), 0);  // exclusive
    EXPECT_EQ(probe("LOCK_EX", 120, 5), "held\n");
    EXPECT_EQ(probe("LOCK_SH", 120, 5), "held\n");
    EXPECT_EQ(probe("LOCK_EX", 150, 5), "free\n");  // outside the range
    ASSERT_EQ(os_file_unlock(fd, 0, 100, 50), 0);
    EXPECT_EQ(probe("LOCK_EX", 120, 5), "free\n");

    ASSERT_EQ(os_file_lock(fd, OS_FILE_LOCK_SHARED | OS_FILE_LOCK_NOWAIT, 0, 10), 0);
    EXPECT_EQ(probe("LOCK_SH", 0, 10), "free\n");
    EXPECT_EQ(probe("LOCK_EX", 0, 10), "held\n");
    ASSERT_EQ(os_file_unlock(fd, 1, 0, 10), 0);

    // No wait: a range held by another process fails at once. The holder says when it holds
    // the lock and keeps it until the release pipe closes (no timing guess on a loaded machine).
    int held[2], release[2];
    ASSERT_EQ(pipe(held), 0);
    ASSERT_EQ(pipe(release), 0);
    const pid_t holder = fork();
    if (holder == 0) {
        close(held[0]);
        // The child must drop its own copy of the write end, or its read below would never see end
        // of file.
        close(release[1]);
        // A forked child does not inherit record locks, so it opens the file and takes its own.
        const int cfd = open(path.c_str(), O_RDWR);
        const char ok = os_file_lock(cfd, 0, 0, 10) == 0 ? 'y' : 'n';
        if (write(held[1], &ok, 1) != 1) _exit(1);
        char c;
        while (read(release[0], &c, 1) > 0) {
        }
        // The lock outlives the release by 200 ms, so that the waiting call in the parent really
        // has to wait; the exit then frees it.
        os_sleep_ms(200);
        _exit(0);
    }
    // With this copy closed, a child that dies early gives the read below 0 bytes and not an
    // endless wait.
    close(held[1]);
    close(release[0]);
    char ok = 0;
    ASSERT_EQ(read(held[0], &ok, 1), 1);
    ASSERT_EQ(ok, 'y');
    close(held[0]);
    EXPECT_EQ(probe("LOCK_EX", 0, 10), "held\n");
    errno = 0;
    EXPECT_EQ(os_file_lock(fd, OS_FILE_LOCK_NOWAIT, 0, 10), -1);
    EXPECT_TRUE(errno == EAGAIN || errno == EACCES);
    // Waiting: granted once the holder ends.
    close(release[1]);
    EXPECT_EQ(os_file_lock(fd, 0, 0, 10), 0);
    int st = 0;
    waitpid(holder, &st, 0);
    close(fd);
    EXPECT_EQ(os_file_lock(-1, 0, 0, 1), -1);
}

TEST_F(ProcTest, SystemDescriptionMatchesUname)
{
    char buf[1024];
    ASSERT_EQ(os_get_info(buf, sizeof(buf)), 0);
    std::string expect = sh_out("uname -s -n -r -v -m");
    expect.pop_back();
    const std::string version =
        sh_out("sh -c '. /etc/os-release 2>/dev/null || . /usr/lib/os-release; printf %s \"$VERSION_ID\"'");
    expect += " " + version;
    EXPECT_EQ(std::string(buf), expect);
    char small[8];
    EXPECT_EQ(os_get_info(small, sizeof(small)), -1);
    EXPECT_STREQ(small, "");  // strict: never a cut description
}

TEST_F(ProcTest, Wrappers)
{
    EXPECT_EQ(os_system_getpid(), static_cast<uint32_t>(getpid()));
    EXPECT_EQ(os_is_root(), sh_out("id -u") == "0\n" ? 1 : 0);
    EXPECT_EQ(os_access("/etc/hostname", R_OK), 0);
    EXPECT_EQ(os_access("/no/such/file", F_OK), -1);
    FILE* f = os_fopen("/etc/hostname", "r");
    ASSERT_NE(f, nullptr);
    EXPECT_NE(fcntl(fileno(f), F_GETFD) & FD_CLOEXEC, 0);
    fclose(f);
    f = os_fopen2("/etc/hostname", "re", 7);
    ASSERT_NE(f, nullptr);
    fclose(f);
    EXPECT_EQ(os_fopen("/no/such/file", "r"), nullptr);

    char cwd[4096];
    ASSERT_NE(os_getcwd(cwd, sizeof(cwd)), nullptr);
    ASSERT_EQ(os_chdir("/tmp"), 0);
    char now[4096];
    EXPECT_STREQ(os_getcwd(now, sizeof(now)), "/tmp");
    // The working directory is shared by the whole process, so it is put back for the tests that
    // follow.
    ASSERT_EQ(os_chdir(cwd), 0);
    EXPECT_EQ(os_getcwd(now, 2), nullptr);

    EXPECT_EQ(os_hibernate_disable(), 0);
    EXPECT_EQ(os_hibernate_restore(), 0);
    EXPECT_EQ(os_name_pipe_srv_connect("x"), 0);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // Both ends of one pipe go into the handle, so what it writes comes back to it; 4 bytes fit
    // the pipe and need no second thread.
    os_name_pipe_srv h{fds[1], fds[0]};
    EXPECT_EQ(os_name_pipe_srv_write(&h, "ping", 4), 4);
    char buf[8];
    EXPECT_EQ(os_name_pipe_srv_read(&h, buf, sizeof(buf)), 4);
    close(fds[0]);
    close(fds[1]);
}

TEST_F(ProcTest, HostNamesResolveIntoTheRecord)
{
    // Numeric texts need no name server, and the .invalid domain is reserved never to resolve, so
    // the table does not depend on outside records.
    struct Case {
        const char* host;
        int32_t family;  // asked for: 0 any, 1 IPv4, 2 IPv6
        uint16_t port;
        int32_t ok;
        int32_t got_family;
        const char* addr;  // inet_pton text of the expected address
    } cases[] = {
        {"127.0.0.1", 0, 0, 1, 1, "127.0.0.1"},
        {"10.1.2.3", 1, 8080, 1, 1, "10.1.2.3"},
        {"::1", 2, 443, 1, 2, "::1"},
        {"fe80::1:2", 0, 22, 1, 2, "fe80::1:2"},
        {"127.0.0.1", 2, 80, 0, 0, nullptr},  // no IPv6 form of an IPv4 text
        {"no-such-host.invalid", 0, 80, 0, 0, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.host);
        zqtest::LogCapture cap;
        ipaddr a{};
        os_ipaddr_clear(&a);
        if (c.family != 0)
            os_ipaddr_family_set(&a, c.family);
        // Set before the lookup and compared after it, so a lookup that overwrites the port is
        // noticed.
        os_ipaddr_port_set(&a, c.port);
        EXPECT_EQ(os_addrinfo_addr(c.host, &a), c.ok);
        if (c.ok == 0)
            continue;
        EXPECT_EQ(os_ipaddr_family(&a), c.got_family);
        EXPECT_EQ(os_ipaddr_port(&a), c.port);
        if (c.got_family == 1) {
            uint8_t want[4];
            ASSERT_EQ(inet_pton(AF_INET, c.addr, want), 1);
            EXPECT_EQ(memcmp(a.ipv4, want, 4), 0);
        } else {
            uint8_t want[16];
            ASSERT_EQ(inet_pton(AF_INET6, c.addr, want), 1);
            EXPECT_EQ(memcmp(a.ipv6.addr, want, 16), 0);
        }
    }
    zqtest::LogCapture cap;
    ipaddr a{};
    EXPECT_EQ(os_addrinfo_addr(nullptr, &a), 0);
    EXPECT_EQ(os_addrinfo_addr("localhost", nullptr), 0);
    EXPECT_TRUE(cap.contains("chk_assert failed"));
}

}  // namespace
