// File layer core: names and driver choice, flag words, opening with creation, sparse writing
// (checked against the kernel's hole map and cmp), control codes (checked against stat(1)),
// whole-file helpers.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "libpal/basic/pal_err.h"
#include "libpal/basic/pal_mem.h"
#include "libpal/os/pal_file.h"
#include "support/zqtest.h"

namespace {

// Output is collected in pieces until the command closes it, then trailing newlines and blanks are
// dropped. Leading blanks stay, which the od comparison further down relies on. If popen fails the
// result is an empty string, the same as for a command that prints nothing.
std::string sh(const std::string& cmd) {
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (p == nullptr) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
    pclose(p);
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
}

// system returns a wait status and not the exit code. A command ended by a signal, or a shell that
// could not be started, gives -1, so it cannot be mistaken for success.
int sh_rc(const std::string& cmd) {
    int st = system(cmd.c_str());
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// The stream is flushed and closed when it goes out of scope, so the data is in the file before
// the caller opens it by name.
void write_file(const std::string& path, const std::string& data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

// Data segments [start, end) of a file as the kernel reports them (SEEK_DATA / SEEK_HOLE).
std::vector<std::pair<int64_t, int64_t>> data_segments(const std::string& path) {
    std::vector<std::pair<int64_t, int64_t>> segs;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return segs;
    int64_t pos = 0;
    for (;;) {
        // Each round finds the next data at or after pos and then the hole that ends it. SEEK_DATA
        // fails once no data is left, which ends the loop. The end of a file counts as a hole, so
        // a last segment without a hole after it still gets its end. Data in the first 64 KiB and
        // from 128 to 256 KiB gives {0, 65536} and {131072, 262144}.
        off_t d = lseek(fd, pos, SEEK_DATA);
        if (d < 0) break;
        off_t h = lseek(fd, d, SEEK_HOLE);
        if (h < 0) break;
        segs.emplace_back(d, h);
        pos = h;
    }
    close(fd);
    return segs;
}

class FileTest : public ::testing::Test {
protected:
    // Every test gets a directory of its own, so short names such as "s" or "ref" can be used
    // again without meeting files from another test.
    void SetUp() override {
        char tmpl[] = "/tmp/os_file_test.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override { sh_rc("rm -rf '" + dir_ + "'"); }
    std::string p(const std::string& name) const { return dir_ + "/" + name; }
    std::string dir_;
};

// ---------------------------------------------------------------------------------------------
// Names and drivers

TEST(FileNames, DriverChoice) {
    // The whole name has to match. "/DEV/null" finds the null driver but "/dev/Null" does not,
    // "/dev/null2" is too long, and "dev/null" lacks the leading slash. Names that match no device
    // go to the local driver, called "file".
    struct Case {
        const char* name;
        const char* driver;
    } cases[] = {
        {"/dev/null", "null"},     {"/dev/zero", "zero"},      {"/dev/random", "random"},
        {"/dev/stdin", "stdin"},   {"/dev/stdout", "stdout"},  {"/dev/stderr", "stderr"},
        {"/DEV/null", "null"},     {"/Dev/Zero", "file"},      {"/dev/Null", "file"},
        {"/dev/urandom", "file"},  {"/dev/file", "file"},      {"/tmp/null", "file"},
        {"\\dev\\null", "null"},   {"/dev/null2", "file"},     {"dev/null", "file"},
    };
    for (const Case& c : cases) {
        char prepared[4096];
        // The driver is looked up with the prepared name and not the raw one: "\dev\null" matches
        // only because preparation has already turned its backslashes into slashes.
        os_file_name_prepare(c.name, 0, prepared, sizeof(prepared));
        EXPECT_STREQ(os_file_ops_find(prepared)->name, c.driver) << c.name;
    }
}

TEST(FileNames, Preparation) {
    struct Case {
        const char* name;
        uint32_t flags;
        const char* want;
    } cases[] = {
        {"file:///tmp/a", 0, "/tmp/a"},
        {"C:\\dir\\f", 0, "C:/dir/f"},
        {"  /tmp//x///y  ", 0, "/tmp/x/y"},
        {"///", 0, "/"},
        {"/tmp//x", OS_FILE_KEEP_NAME, "/tmp//x"},
        {"C:\\dir\\f", OS_FILE_KEEP_NAME, "C:/dir/f"},
        {"file:///tmp/a", OS_FILE_KEEP_NAME, "/tmp/a"},
    };
    for (const Case& c : cases) {
        char out[4096];
        EXPECT_STREQ(os_file_name_prepare(c.name, c.flags, out, sizeof(out)), c.want) << c.name;
    }
    // The in-place form used before an open, bounded by the caller's buffer.
    char buf[16] = "file:///tmp//ab";
    EXPECT_EQ(os_file_open_prepare(buf, sizeof(buf), 0), 0);
    EXPECT_STREQ(buf, "/tmp/ab");
    // A name is never cut into another name.
    char small[8] = "//a//b";
    EXPECT_EQ(os_file_open_prepare(small, 6, 0), -1);  // no terminator within the size
    EXPECT_STREQ(small, "//a//b");
    EXPECT_EQ(os_file_open_prepare(small, sizeof(small), 0), 0);
    EXPECT_STREQ(small, "/a/b");
    EXPECT_EQ(os_file_open_prepare(nullptr, 10, 0), -1);
    // "/abcd" needs 6 bytes and only 4 are there. The answer is an empty text and not "/ab", which
    // could be the name of another file.
    char out[4];
    EXPECT_STREQ(os_file_name_prepare("/abcd", 0, out, sizeof(out)), "");
    // These 5001 characters are refused although the output buffer has 8192 bytes, so the limit
    // lies on the name itself. os_file_open reports the same case as ENAMETOOLONG.
    std::string huge = "/" + std::string(5000, 'a');
    char big[8192];
    EXPECT_STREQ(os_file_name_prepare(huge.c_str(), 0, big, sizeof(big)), "");
    errno = 0;
    EXPECT_EQ(os_file_open(huge.c_str(), OS_FILE_RDONLY), nullptr);
    EXPECT_EQ(errno, ENAMETOOLONG);
}

TEST(FileNames, OpenedDriverAndStoredName) {
    struct Case {
        const char* name;
        const char* driver;
    } cases[] = {{"/DEV/null", "null"}, {"/dev/zero", "zero"}, {"file:///dev/random", "random"}};
    for (const Case& c : cases) {
        os_file* f = os_file_open(c.name, OS_FILE_RDWR);
        ASSERT_NE(f, nullptr) << c.name;
        EXPECT_STREQ(f->ops->name, c.driver);
        // The three devices share the handle value 1, so the number does not tell them apart; the
        // driver in f->ops does. A null file answers 0.
        EXPECT_EQ(os_file_handle(f), 1u);
        EXPECT_TRUE(os_file_close(f));
    }
    EXPECT_EQ(os_file_handle(nullptr), 0u);
}

TEST_F(FileTest, FileUrlOpensThePath) {
    write_file(p("a"), "hello");
    os_file* f = os_file_open(("file://" + p("a")).c_str(), OS_FILE_RDONLY);
    ASSERT_NE(f, nullptr);
    EXPECT_STREQ(f->path, p("a").c_str());
    char buf[16] = {};
    EXPECT_EQ(os_file_read(f, buf, sizeof(buf)), 5);
    EXPECT_STREQ(buf, "hello");
    EXPECT_TRUE(os_file_close(f));
}

// ---------------------------------------------------------------------------------------------
// Flag words and tables

TEST(FileFlags, WordsToFlags) {
    // Commas, dots and hyphens separate the words, and upper case is accepted. If two access words
    // appear, the last one wins: "rw,readonly" is read-only and "readonly-rw" is read-write. An
    // unknown word is skipped with a warning and the rest still counts; empty pieces are passed
    // over silently.
    struct Case {
        const char* text;
        uint32_t want;
        bool logs;
    } cases[] = {
        {"rw,direct-sync", 0x844, false},
        {"readonly.vss", 0x10001, false},
        {"RW", OS_FILE_RDWR, false},
        {"rw,readonly", OS_FILE_RDONLY, false},
        {"readonly-rw", OS_FILE_RDWR, false},
        {"fast,rw", OS_FILE_RDWR, true},
        {"", 0, false},
        {",,.", 0, false},
    };
    for (const Case& c : cases) {
        zqtest::LogCapture cap;
        // The parser takes a writable pointer, so it is given a copy and not the string literal
        // from the table.
        std::string text = c.text;
        EXPECT_EQ(os_sflag2pf(text.data()), c.want) << c.text;
        EXPECT_EQ(cap.contains(LOG2_WARN, "flags=[fast] not support"), c.logs) << c.text;
    }
}

TEST(FileFlags, WindowsWords) {
    constexpr uint32_t R = 0x80000000u, W = 0x40000000u, X = 0x20000000u;
    // Execute access counts as reading, so X | W gives read-write. Disposition 3 adds nothing, 1
    // and 4 add create, 2 adds create and truncate, 5 adds truncate, and the unknown 9 adds
    // nothing. Since 1 and 4 give the same flags, the result cannot tell "must be new" from "open
    // or create".
    struct Case {
        uint32_t access, disposition, want;
    } cases[] = {
        {R | W, 3, OS_FILE_RDWR},
        {X | W, 3, OS_FILE_RDWR},
        {R, 3, OS_FILE_RDONLY},
        {X, 3, OS_FILE_RDONLY},
        {W, 3, OS_FILE_WRONLY},
        {0, 3, 0},
        {W, 1, OS_FILE_WRONLY | OS_FILE_CREATE},
        {W, 4, OS_FILE_WRONLY | OS_FILE_CREATE},
        {W, 2, OS_FILE_WRONLY | OS_FILE_CREATE | OS_FILE_TRUNC},
        {W, 5, OS_FILE_WRONLY | OS_FILE_TRUNC},
        {R | W, 9, OS_FILE_RDWR},
    };
    for (const Case& c : cases)
        EXPECT_EQ(os_file_flags_w(c.access, c.disposition), c.want) << std::hex << c.access << " " << c.disposition;
}

TEST(FileFlags, ErrorClasses) {
    // The kind decides how a code is read, so equal numbers can end in different classes. On Linux
    // EIO is 5 and gives class 1 with kind 0, while 5 with kind 1 gives class 3. Code 0 gives
    // class 0 for both kinds tried here.
    struct Case {
        int32_t kind;
        int64_t code;
        int32_t want;
    } cases[] = {
        {0, 0, 0},   {0, EIO, 1},  {0, ENXIO, 2}, {0, ENOENT, 3}, {0, ENOSPC, 3},
        {1, 0, 0},   {1, 23, 1},   {1, 1117, 1},  {1, 2, 2},      {1, 55, 2},
        {1, 5, 3},   {2, EIO, 1},
    };
    for (const Case& c : cases) EXPECT_EQ(os_file_err_class(c.kind, c.code), c.want) << c.kind << " " << c.code;
}

TEST(FileErrors, LastVperrorFillsFromErrno) {
    errp e{};
    // The record gets the library's number for ENOENT, -102, and the system's message text. errno
    // must come through unchanged, so that a caller can still examine it after filling the record,
    // and a null record is accepted too.
    errno = ENOENT;
    EXPECT_EQ(os_file_last_vperror(nullptr, &e), 0);
    EXPECT_EQ(e.code, -102);
    EXPECT_STREQ(e.msg, strerror(ENOENT));
    EXPECT_EQ(errno, ENOENT);
    errno = ENOSPC;
    EXPECT_EQ(os_file_last_vperror(nullptr, nullptr), 0);
}

// ---------------------------------------------------------------------------------------------
// Opening

TEST_F(FileTest, CreateMakesMissingParents) {
    // Three directory levels are missing here. An open with OS_FILE_CREATE makes them all before
    // it creates the file.
    std::string path = p("x/y/z/new");
    os_file* f = os_file_open(path.c_str(), OS_FILE_CREATE | OS_FILE_WRONLY);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(os_file_write(f, "abc", 3), 3);
    EXPECT_TRUE(os_file_close(f));
    EXPECT_EQ(sh("stat -c '%F %s %a' '" + path + "'"), "regular file 3 644");
}

TEST_F(FileTest, OpenWithoutCreateFailsWithErrno) {
    errno = 0;
    EXPECT_EQ(os_file_open(p("missing/f").c_str(), OS_FILE_RDONLY), nullptr);
    EXPECT_EQ(errno, ENOENT);
    // Without the create flag the failed open must not leave the parent directory behind either.
    EXPECT_NE(sh_rc("test -e '" + p("missing") + "'"), 0);
}

// As an unprivileged user, creation in a directory it may not write fails at once with EACCES
// and makes no directories.
TEST_F(FileTest, CreateRefusedWithEaccesMakesNothing) {
    // mkdtemp makes the directory with mode 0700. It is opened up so that the unprivileged user
    // can reach "ro"; otherwise EACCES would come from the outer directory and the read-only one
    // would not be tested.
    ASSERT_EQ(chmod(dir_.c_str(), 0777), 0);
    ASSERT_EQ(mkdir(p("ro").c_str(), 0555), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // Root is not held back by permission bits, so a root run first changes to another user.
        // That cannot be undone, hence the forked child. The child leaves through _exit, which
        // keeps it from running the fixture's clean-up, and exit codes 10, 11 and 12 tell which
        // step failed.
        if (getuid() == 0 && setuid(65534) != 0) _exit(10);
        errno = 0;
        os_file* f = os_file_open(p("ro/new").c_str(), OS_FILE_CREATE | OS_FILE_WRONLY);
        if (f != nullptr) _exit(11);
        if (errno != EACCES) _exit(12);
        _exit(0);
    }
    int st = 0;
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 0);
    EXPECT_EQ(sh("ls -A '" + p("ro") + "'"), "");
}

TEST_F(FileTest, DescriptorsAreCloseOnExec) {
    os_file* f = os_file_open(p("c").c_str(), OS_FILE_CREATE | OS_FILE_RDWR);
    ASSERT_NE(f, nullptr);
    int fd = static_cast<int>(os_file_handle(f) - 1);
    // Two different words are read here: F_GETFD returns the descriptor flags, which hold
    // close-on-exec, and F_GETFL the status flags, which hold non-blocking mode.
    EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
    EXPECT_EQ(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
    EXPECT_TRUE(os_file_close(f));
}

TEST_F(FileTest, NameListForms) {
    // The lists contain NULs, so each tail is built with an explicit length: 6 bytes for NUL, S,
    // NUL, a, NUL, NUL. A complete list has three texts, the path, a kind and a name. An
    // unsupported kind gives ENOTSUP, while a wrong number of texts gives EINVAL even with the
    // valid kind X.
    struct Case {
        std::string list;
        int eno;
    } cases[] = {
        {std::string("\0", 1), EINVAL},                                     // no text
        {std::string(p("f") + std::string("\0S\0a\0\0", 6)), ENOTSUP},     // kind S
        {std::string(p("f") + std::string("\0A\0a\0\0", 6)), ENOTSUP},     // kind A
        {std::string(p("f") + std::string("\0X\0a\0b\0\0", 8)), EINVAL},   // four texts
    };
    write_file(p("f"), "data");
    for (const Case& c : cases) {
        zqtest::LogCapture cap;
        errno = 0;
        EXPECT_EQ(os_file_open(c.list.c_str(), OS_FILE_ZZ_LIST | OS_FILE_RDONLY), nullptr);
        EXPECT_EQ(errno, c.eno);
    }
    // One text is a plain name.
    std::string one = p("f") + std::string("\0\0", 2);
    os_file* f = os_file_open(one.c_str(), OS_FILE_ZZ_LIST | OS_FILE_RDONLY);
    ASSERT_NE(f, nullptr);
    EXPECT_STREQ(f->ops->name, "file");
    EXPECT_EQ(os_file_size(f), 4);
    EXPECT_TRUE(os_file_close(f));
}

// The null device reads as an empty input, as in GNU dd.
TEST_F(FileTest, NullDeviceReadsNothing) {
    os_file* f = os_file_open("/dev/null", OS_FILE_RDONLY);
    ASSERT_NE(f, nullptr);
    char c = 'x';
    EXPECT_EQ(os_file_read(f, &c, 1), 0);
    EXPECT_EQ(os_file_pread(f, &c, 1, 0), 0);
    EXPECT_TRUE(os_file_close(f));
}

TEST_F(FileTest, EmptySlotsFailWithSoftCheck) {
    // slot is the expression that the log must quote. The devices are opened read-write, so the
    // refusal comes from the function missing in the driver and not from the access mode. The
    // lambdas turn both styles of failure, false and -1, into false, which lets a single check
    // serve all rows.
    struct Case {
        const char* name;
        const char* slot;
        bool (*call)(os_file*);
    } cases[] = {
        {"/dev/zero", "ctx->ops->sync", [](os_file* f) { return os_file_fsync(f); }},
        {"/dev/zero", "ctx->ops->writ", [](os_file* f) { return os_file_write(f, "a", 1) != -1; }},
        {"/dev/zero", "ctx->ops->pwrit", [](os_file* f) { return os_file_pwrit(f, "a", 1, 0) != -1; }},
        {"/dev/null", "ctx->ops->readv", [](os_file* f) { return os_file_readv(f, nullptr, 0) != -1; }},
        {"/dev/random", "ctx->ops->truncate", [](os_file* f) { return os_file_ftruncate(f, 0); }},
    };
    for (const Case& c : cases) {
        os_file* f = os_file_open(c.name, OS_FILE_RDWR);
        ASSERT_NE(f, nullptr);
        zqtest::LogCapture cap;
        EXPECT_FALSE(c.call(f)) << c.slot;
        EXPECT_TRUE(cap.contains(LOG2_ERR, std::string("expr[") + c.slot + "]: chk_assert failed")) << c.slot;
        EXPECT_TRUE(os_file_close(f));
    }
}

// ---------------------------------------------------------------------------------------------
// Sparse writing

// The local driver with every positional write and zero write recorded.
struct Call {
    char kind;  // 'w' data write, 'z' zero write
    int64_t offset;
    int64_t len;
};
std::vector<Call> g_calls;
int64_t g_short_at = -1;  // a data write at this offset writes only half

// The requested length is recorded before it is halved, so g_calls shows what the sparse layer
// asked for and not what reached the file.
int64_t rec_pwrit(uintptr_t h, const void* buf, uint64_t len, int64_t off) {
    g_calls.push_back({'w', off, static_cast<int64_t>(len)});
    if (off == g_short_at) len /= 2;
    return os_local_file_ops.pwrit(h, buf, len, off);
}

// Only zero-write requests are recorded. The other control codes pass straight on to the local
// driver, and so do the zero writes after being noted.
bool rec_ioctl(uintptr_t h, int32_t code, void* arg, int64_t len) {
    if (code == OS_FILE_WRITE_ZERO) {
        auto* r = static_cast<os_file_zero_req*>(arg);
        g_calls.push_back({'z', r->offset, r->len});
    }
    return os_local_file_ops.ioctl(h, code, arg, len);
}

// A copy of the local driver's table with two slots replaced. The other functions and the meaning
// of the handle stay the same, so a test can put this table into a file that is already open and
// go on using it.
const os_file_ops k_rec_ops = [] {
    os_file_ops o = os_local_file_ops;
    o.pwrit = rec_pwrit;
    o.ioctl = rec_ioctl;
    return o;
}();

constexpr int64_t K = 0x10000;

// Pieces of 64 KiB: 'D' data (0x5a), 'Z' zeros; the last piece is `last` bytes long.
std::string pattern(const std::string& layout, int64_t last = K) {
    // Only the last piece has a special length: "DZD" with last = 1000 gives 65536 + 65536 + 1000
    // = 132072 bytes. A layout of one letter is all last piece, which is 64 KiB by default.
    std::string out;
    for (size_t i = 0; i < layout.size(); ++i) {
        int64_t n = i + 1 == layout.size() ? last : K;
        out.append(static_cast<size_t>(n), layout[i] == 'D' ? '\x5a' : '\0');
    }
    return out;
}

// Truncation is the default because sparse writing is turned on only for a file without kept
// contents. It also lets the loop below use one path for all its cases.
os_file* open_sparse(const std::string& path, uint32_t extra = OS_FILE_TRUNC) {
    return os_file_open(path.c_str(), OS_FILE_CREATE | OS_FILE_WRONLY | OS_FILE_SPARSE | extra);
}

TEST_F(FileTest, SparseWalkWritesDataRunsAndSkipsHoles) {
    // Neighbouring data pieces become one write: "DZDD" gives K bytes at 0 and 2K bytes at 2K,
    // with nothing sent for the zeros between them. Offsets count from the start of the file, so
    // "ZD" written at 16K sends its data to 17K.
    struct Case {
        const char* name;
        std::string layout;
        int64_t last;
        int64_t offset;
        std::vector<Call> calls;
        std::vector<std::pair<int64_t, int64_t>> segs;
    } cases[] = {
        {"hole in the middle", "DZDD", K, 0, {{'w', 0, K}, {'w', 2 * K, 2 * K}}, {{0, K}, {2 * K, 4 * K}}},
        {"all zeros", "ZZZZ", K, 0, {}, {}},
        {"trailing zeros", "DDZZ", K, 0, {{'w', 0, 2 * K}}, {{0, 2 * K}}},
        {"leading zeros", "ZZD", K, 0, {{'w', 2 * K, K}}, {{2 * K, 3 * K}}},
        {"short last piece", "DZD", 1000, 0, {{'w', 0, K}, {'w', 2 * K, 1000}}, {{0, K}, {2 * K, 2 * K + 1000}}},
        {"at an offset", "ZD", K, 16 * K, {{'w', 17 * K, K}}, {{17 * K, 18 * K}}},
        {"alternating", "DZDZD", K, 0, {{'w', 0, K}, {'w', 2 * K, K}, {'w', 4 * K, K}}, {{0, K}, {2 * K, 3 * K}, {4 * K, 5 * K}}},
    };
    for (const Case& c : cases) {
        std::string path = p("s");
        os_file* f = open_sparse(path);
        ASSERT_NE(f, nullptr) << c.name;
        ASSERT_EQ(f->sparse, 1) << c.name;
        // Replaced after the open, so the real driver has already decided that the file is sparse
        // and only the writes that follow are recorded.
        f->ops = &k_rec_ops;
        g_calls.clear();
        std::string data = pattern(c.layout, c.last);
        // Skipped zeros count as written: "ZZZZ" returns 4K although the driver receives no call
        // at all. A smaller count would look like a short write to the caller.
        EXPECT_EQ(os_file_pwrit(f, data.data(), data.size(), c.offset), static_cast<int64_t>(data.size())) << c.name;
        ASSERT_EQ(g_calls.size(), c.calls.size()) << c.name;
        for (size_t i = 0; i < c.calls.size(); ++i) {
            EXPECT_EQ(g_calls[i].kind, c.calls[i].kind) << c.name << " call " << i;
            EXPECT_EQ(g_calls[i].offset, c.calls[i].offset) << c.name << " call " << i;
            EXPECT_EQ(g_calls[i].len, c.calls[i].len) << c.name << " call " << i;
        }
        // The close has to come before the size check, since it gives trailing holes their length.
        // For "DDZZ" the last byte written ends at 2K, and the close extends the file to 4K.
        EXPECT_TRUE(os_file_close(f)) << c.name;
        // The file ends where the write ended, holes included; its bytes are the buffer's.
        int64_t end = c.offset + static_cast<int64_t>(data.size());
        EXPECT_EQ(sh("stat -c %s '" + path + "'"), std::to_string(end)) << c.name;
        // The segments prove that the gaps are real holes on disk and not zeros that were stored.
        // This needs a temporary directory on a file system that reports holes.
        EXPECT_EQ(data_segments(path), c.segs) << c.name;
        // The reference starts with c.offset zero bytes because the range before the first write
        // reads as zeros.
        write_file(p("ref"), std::string(static_cast<size_t>(c.offset), '\0') + data);
        EXPECT_EQ(sh_rc("cmp -s '" + path + "' '" + p("ref") + "'"), 0) << c.name;
    }
}

TEST_F(FileTest, SparseZeroRunsAreWrittenWhenExplicit) {
    os_file* f = open_sparse(p("s"));
    ASSERT_NE(f, nullptr);
    f->ops = &k_rec_ops;
    // With this mark the zero run is no longer skipped but sent as a zero-write request. The calls
    // are data at 0, zeros at K and data at 2K, and the kernel then reports a single data segment
    // from 0 to 4K.
    f->zeros_explicit = 1;
    g_calls.clear();
    std::string data = pattern("DZDD");
    EXPECT_EQ(os_file_pwrit(f, data.data(), data.size(), 0), 4 * K);
    ASSERT_EQ(g_calls.size(), 3u);
    EXPECT_EQ(g_calls[1].kind, 'z');
    EXPECT_EQ(g_calls[1].offset, K);
    EXPECT_EQ(g_calls[1].len, K);
    EXPECT_TRUE(os_file_close(f));
    EXPECT_EQ(data_segments(p("s")), (std::vector<std::pair<int64_t, int64_t>>{{0, 4 * K}}));
}

// Zeros written over bytes this open already wrote must replace them, not leave a "hole" that
// still shows the old data.
TEST_F(FileTest, SparseZerosOverWrittenBytesReplaceThem) {
    os_file* f = open_sparse(p("s"));
    ASSERT_NE(f, nullptr);
    f->ops = &k_rec_ops;
    std::string data = pattern("DDD");
    ASSERT_EQ(os_file_pwrit(f, data.data(), data.size(), 0), 3 * K);
    // The calls of the first write are dropped, so that only what the zero write causes is
    // counted.
    g_calls.clear();
    // Zeros from the middle of the written range to past its end: the part inside is written.
    std::string zeros = pattern("ZZ");
    // The zeros cover 2K to 4K while the data written so far ends at 3K. Only 2K to 3K holds old
    // bytes and has to be overwritten, hence one zero request of length K. The part from 3K to 4K
    // stays a hole, and the close gives it its length.
    ASSERT_EQ(os_file_pwrit(f, zeros.data(), zeros.size(), 2 * K), 2 * K);
    ASSERT_EQ(g_calls.size(), 1u);
    EXPECT_EQ(g_calls[0].kind, 'z');
    EXPECT_EQ(g_calls[0].offset, 2 * K);
    EXPECT_EQ(g_calls[0].len, K);
    EXPECT_TRUE(os_file_close(f));
    write_file(p("ref"), pattern("DDZZ"));
    EXPECT_EQ(sh_rc("cmp -s '" + p("s") + "' '" + p("ref") + "'"), 0);
}

// A file whose contents stay is never written sparsely: its zero runs overwrite the old bytes.
TEST_F(FileTest, SparseOffOverKeptContent) {
    // The old contents are 0xff, so a zero run that was skipped would show up as 0xff in the
    // comparison. Without truncation the sparse request is dropped, f->sparse stays 0, and the
    // zeros are written as ordinary data.
    write_file(p("old"), std::string(static_cast<size_t>(4 * K), '\xff'));
    os_file* f = os_file_open(p("old").c_str(), OS_FILE_WRONLY | OS_FILE_SPARSE);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->sparse, 0);
    std::string data = pattern("DZZD");
    EXPECT_EQ(os_file_pwrit(f, data.data(), data.size(), 0), 4 * K);
    EXPECT_TRUE(os_file_close(f));
    write_file(p("ref"), data);
    EXPECT_EQ(sh_rc("cmp -s '" + p("old") + "' '" + p("ref") + "'"), 0);

    // Truncated at open, or empty already: sparse.
    f = os_file_open(p("old").c_str(), OS_FILE_WRONLY | OS_FILE_SPARSE | OS_FILE_TRUNC);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->sparse, 1);
    EXPECT_TRUE(os_file_close(f));
    // Read-only or without the flag: never.
    f = os_file_open(p("old").c_str(), OS_FILE_RDONLY | OS_FILE_SPARSE);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->sparse, 0);
    EXPECT_TRUE(os_file_close(f));
    f = os_file_open(p("old").c_str(), OS_FILE_RDWR | OS_FILE_TRUNC);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->sparse, 0);
    EXPECT_TRUE(os_file_close(f));
    // Virtual devices answer no sparse support.
    f = os_file_open("/dev/null", OS_FILE_WRONLY | OS_FILE_SPARSE | OS_FILE_TRUNC);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->sparse, 0);
    EXPECT_TRUE(os_file_close(f));
}

TEST_F(FileTest, SparseStopsAtFirstShortWrite) {
    os_file* f = open_sparse(p("s"));
    ASSERT_NE(f, nullptr);
    f->ops = &k_rec_ops;
    g_calls.clear();
    // The run at 2K asks for 2K bytes and the driver takes only K. The data at 0, the hole and
    // this half make 3K contiguous bytes, which is the return value, so a caller can go on from
    // there. The last piece at 5K is not attempted, which leaves two calls.
    g_short_at = 2 * K;
    std::string data = pattern("DZDDZD");
    // Hole (counted), then the run at 2K writes half of its 2 x 64 KiB: contiguous bytes 3 x 64 KiB.
    EXPECT_EQ(os_file_pwrit(f, data.data(), data.size(), 0), 3 * K);
    // The variable is shared by the tests, so it is reset before the next ASSERT, which could
    // leave this test early and let the short write hit a later one.
    g_short_at = -1;
    ASSERT_EQ(g_calls.size(), 2u);
    EXPECT_EQ(f->size, 3 * K);
    EXPECT_TRUE(os_file_close(f));
    EXPECT_EQ(sh("stat -c %s '" + p("s") + "'"), std::to_string(3 * K));
}

TEST_F(FileTest, SparseRefusesBadOffsets) {
    os_file* f = open_sparse(p("s"));
    ASSERT_NE(f, nullptr);
    std::string zeros(100, '\0');
    errno = 0;
    // Only -1 stands for the current position; other negative offsets are invalid. INT64_MAX - 10
    // plus 100 bytes would pass the largest int64_t, so it is refused as well. Neither attempt may
    // move the end that the close would apply, so the file stays empty.
    EXPECT_EQ(os_file_pwrit(f, zeros.data(), zeros.size(), -5), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(os_file_pwrit(f, zeros.data(), zeros.size(), INT64_MAX - 10), -1);
    EXPECT_EQ(f->size, 0);
    EXPECT_TRUE(os_file_close(f));
    EXPECT_EQ(sh("stat -c %s '" + p("s") + "'"), "0");
}

// The close gives trailing holes their length, and never cuts a file that grew otherwise.
TEST_F(FileTest, SparseCloseNeverShortens) {
    os_file* f = open_sparse(p("s"));
    ASSERT_NE(f, nullptr);
    std::string zeros = pattern("Z");
    ASSERT_EQ(os_file_pwrit(f, zeros.data(), zeros.size(), 0), K);
    // A sequential write past the sparse end.
    ASSERT_EQ(os_file_seek(f, 3 * K, SEEK_SET), 3 * K);
    // The sparse end is at K, but this write brings the file to 3K + 4 bytes. Setting the length
    // to the remembered end without comparing would cut off "tail".
    ASSERT_EQ(os_file_write(f, "tail", 4), 4);
    EXPECT_TRUE(os_file_close(f));
    EXPECT_EQ(sh("stat -c %s '" + p("s") + "'"), std::to_string(3 * K + 4));
}

TEST_F(FileTest, SparseTruncateMovesTheEndCloseKeeps) {
    os_file* f = open_sparse(p("t"));
    ASSERT_NE(f, nullptr);
    std::string zeros = pattern("ZZZ");
    ASSERT_EQ(os_file_pwrit(f, zeros.data(), zeros.size(), 0), 3 * K);
    // Cut below the written end: close must not give the file its old length back.
    ASSERT_TRUE(os_file_ftruncate(f, K + 7));
    EXPECT_TRUE(os_file_close(f));
    EXPECT_EQ(sh("stat -c %s '" + p("t") + "'"), std::to_string(K + 7));
}

TEST_F(FileTest, PositionalWriteAtMinusOneUsesThePosition) {
    os_file* f = os_file_open(p("w").c_str(), OS_FILE_CREATE | OS_FILE_RDWR);
    ASSERT_NE(f, nullptr);
    // The position goes 0, 2, 4, 6: the write at 10 leaves it alone, the seek sets 2, and the two
    // calls with -1 advance it by 2 bytes each. The file ends at 10 + 4 = 14 bytes, with XY at 2
    // and zeros in the gaps.
    EXPECT_EQ(os_file_pwrit(f, "abcd", 4, 10), 4);
    EXPECT_EQ(os_file_offset(f), 0);  // positional writes keep the position
    ASSERT_EQ(os_file_seek(f, 2, SEEK_SET), 2);
    EXPECT_EQ(os_file_pwrit(f, "XY", 2, -1), 2);
    EXPECT_EQ(os_file_offset(f), 4);
    char buf[2];
    EXPECT_EQ(os_file_pread(f, buf, 2, -1), 2);  // reads on from the position as well
    EXPECT_EQ(os_file_offset(f), 6);
    EXPECT_TRUE(os_file_close(f));
    EXPECT_EQ(sh("od -An -c '" + p("w") + "' | tr -s ' '"), " \\0 \\0 X Y \\0 \\0 \\0 \\0 \\0 \\0 a b c d");
}

TEST_F(FileTest, AppendRefusesPositionalWrites) {
    write_file(p("a"), "12345");
    os_file* f = os_file_open(p("a").c_str(), OS_FILE_WRONLY | OS_FILE_APPEND);
    ASSERT_NE(f, nullptr);
    errno = 0;
    // Linux ignores the offset of pwrite on a descriptor opened for appending and adds the data at
    // the end. Refusing the call with EINVAL keeps "xx" from landing somewhere the caller did not
    // ask for. Offset -1 and plain writes name no place, so they are accepted and append.
    EXPECT_EQ(os_file_pwrit(f, "xx", 2, 0), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(os_file_pwrit(f, "ab", 2, -1), 2);
    EXPECT_EQ(os_file_write(f, "cd", 2), 2);
    EXPECT_TRUE(os_file_close(f));
    EXPECT_EQ(sh("cat '" + p("a") + "'"), "12345abcd");
}

// ---------------------------------------------------------------------------------------------
// Control codes

TEST_F(FileTest, StatMatchesStatCommand) {
    write_file(p("st"), std::string(10000, 'q'));
    os_file* f = os_file_open(p("st").c_str(), OS_FILE_RDONLY);
    ASSERT_NE(f, nullptr);
    os_file_stat st{};
    ASSERT_TRUE(os_file_ioctl(f, OS_FILE_GET_STAT, &st, sizeof(st)));
    EXPECT_EQ(st.type, 2u);
    char got[512];
    // The first twelve values follow the order of the stat format below. The thirteenth, the
    // nanoseconds, has no counterpart there, so the text is cut at its last blank before the
    // comparison and that value is checked on its own.
    snprintf(got, sizeof(got), "%llx %u %u %lld %llu %llu %lld %lld %lld %lld %lld %lld %lld", (unsigned long long)st.mode,
             st.uid, st.gid, (long long)st.size, (unsigned long long)st.nlink, (unsigned long long)st.ino,
             (long long)st.blksize, (long long)st.blocks, (long long)st.atime.sec, (long long)st.mtime.sec,
             (long long)st.ctime.sec, (long long)st.dev, (long long)st.mtime.nsec);
    std::string want = sh("stat -c '%f %u %g %s %h %i %o %b %X %Y %Z %d' '" + p("st") + "'");
    std::string got_s = got;
    EXPECT_EQ(got_s.substr(0, got_s.rfind(' ')), want);
    // nanoseconds of the modification time
    std::string ns = sh("stat -c %y '" + p("st") + "' | sed 's/.*\\.\\([0-9]*\\) .*/\\1/'");
    EXPECT_EQ(std::stoll(ns), st.mtime.nsec);
    EXPECT_TRUE(os_file_close(f));

    os_file* d = os_file_open(dir_.c_str(), OS_FILE_RDONLY);
    ASSERT_NE(d, nullptr);
    ASSERT_TRUE(os_file_ioctl(d, OS_FILE_GET_STAT, &st, sizeof(st)));
    EXPECT_EQ(st.type, 1u);
    EXPECT_TRUE(os_file_close(d));
}

TEST_F(FileTest, TimesModeAndOwner) {
    write_file(p("t"), "x");
    os_file* f = os_file_open(p("t").c_str(), OS_FILE_RDWR);
    ASSERT_NE(f, nullptr);
    // The values are access seconds and nanoseconds, modification seconds and nanoseconds, and a
    // last field that says whether the access time is to be applied.
    os_file_times t{1000000000, 5, 1200000000, 7, 1};
    ASSERT_TRUE(os_file_ioctl(f, OS_FILE_SET_TIMES, &t, sizeof(t)));
    EXPECT_EQ(sh("stat -c '%X %Y' '" + p("t") + "'"), "1000000000 1200000000");
    // Access time not valid, modification seconds 0: both stay.
    os_file_times keep{5, 0, 0, 0, 0};
    ASSERT_TRUE(os_file_ioctl(f, OS_FILE_SET_TIMES, &keep, sizeof(keep)));
    EXPECT_EQ(sh("stat -c '%X %Y' '" + p("t") + "'"), "1000000000 1200000000");

    // The mode travels in the pointer value itself and not in memory it points to, which is why
    // the length is 0.
    ASSERT_TRUE(os_file_ioctl(f, OS_FILE_CHMOD, reinterpret_cast<void*>(uintptr_t{0640}), 0));
    EXPECT_EQ(sh("stat -c %a '" + p("t") + "'"), "640");
    // Giving a file to an unrelated user and group needs privileges on Linux, so this step expects
    // the test to run as root.
    os_file_owner o{1234, 4321};
    ASSERT_TRUE(os_file_ioctl(f, OS_FILE_CHOWN, &o, sizeof(o)));
    EXPECT_EQ(sh("stat -c '%u:%g' '" + p("t") + "'"), "1234:4321");

    errno = 0;
    // An unknown control code is refused with EPERM, so a caller can tell it by errno from codes
    // that are accepted.
    EXPECT_FALSE(os_file_ioctl(f, 77, nullptr, 0));
    EXPECT_EQ(errno, EPERM);
    int32_t ms = 5000;
    EXPECT_TRUE(os_file_ioctl(f, OS_FILE_SET_READ_TIMEOUT, &ms, sizeof(ms)));
    EXPECT_TRUE(os_file_is_sparse(f));
    {
        zqtest::LogCapture cap;
        EXPECT_FALSE(os_file_ioctl(f, OS_FILE_GET_SPARSE_RANGES, nullptr, 0));
        EXPECT_TRUE(cap.contains(LOG2_ERR, "OS_FILE_GET_SPARSE_RANGES not imp!"));
    }
    // The class is worked out from errno at the time of the call, so errno is set directly before
    // it, with no call in between that could change it.
    errno = EIO;
    int64_t cls = -1;
    EXPECT_TRUE(os_file_ioctl(f, OS_FILE_GET_ERR_CLASS, &cls, sizeof(cls)));
    EXPECT_EQ(cls, 1);
    EXPECT_FALSE(os_file_ioctl(nullptr, OS_FILE_GET_INFO, nullptr, 0));
    EXPECT_TRUE(os_file_close(f));
}

TEST_F(FileTest, ByteRangeLocks) {
    write_file(p("l"), std::string(100, 'x'));
    // The file is opened twice in one process, and the two opens still refuse each other's locks.
    // A lock therefore belongs to the open file and not to the process, unlike classic POSIX
    // record locks.
    os_file* a = os_file_open(p("l").c_str(), OS_FILE_RDWR);
    os_file* b = os_file_open(p("l").c_str(), OS_FILE_RDWR);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    // The steps build on each other, so their order matters. Once a holds bytes 0 to 9, b is
    // refused 5 to 14 and byte 0, but gets 10 to 19, which only touches the range. After a
    // unlocks, both can hold 0 to 4 as a shared lock.
    struct Step {
        os_file* f;
        int32_t mode;
        int64_t start, len;
        bool want;
    } steps[] = {
        {a, OS_FILE_LK_EXCL | OS_FILE_LK_NOWAIT, 0, 10, true},
        {b, OS_FILE_LK_EXCL | OS_FILE_LK_NOWAIT, 5, 10, false},   // overlaps
        {b, OS_FILE_LK_SHARED | OS_FILE_LK_NOWAIT, 0, 1, false},
        {b, OS_FILE_LK_EXCL | OS_FILE_LK_NOWAIT, 10, 10, true},   // next to it
        {a, OS_FILE_LK_UNLOCK, 0, 10, true},
        {b, OS_FILE_LK_SHARED | OS_FILE_LK_NOWAIT, 0, 5, true},
        {a, OS_FILE_LK_SHARED | OS_FILE_LK_NOWAIT, 0, 5, true},   // shared with shared
        {a, OS_FILE_LK_EXCL, 50, 10, true},                          // waits, nothing to wait for
    };
    for (size_t i = 0; i < sizeof(steps) / sizeof(steps[0]); ++i) {
        os_file_lock_req r{steps[i].mode, steps[i].start, steps[i].len};
        EXPECT_EQ(os_file_ioctl(steps[i].f, OS_FILE_LOCK, &r, sizeof(r)), steps[i].want) << "step " << i;
    }
    // The lock holds against another process too.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The child opens the file again because the descriptors inherited by fork share the
        // parent's open files and their locks. Byte 55 lies in the range 50 to 59 that a locked in
        // the last step. The request does not wait, since the parent is in waitpid and would not
        // release the lock; exit code 0 means it was refused.
        os_file* c = os_file_open(p("l").c_str(), OS_FILE_RDWR);
        os_file_lock_req r{OS_FILE_LK_EXCL | OS_FILE_LK_NOWAIT, 55, 1};
        _exit(c != nullptr && !os_file_ioctl(c, OS_FILE_LOCK, &r, sizeof(r)) ? 0 : 1);
    }
    int st = 0;
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    EXPECT_TRUE(os_file_close(a));
    EXPECT_TRUE(os_file_close(b));
}

// Time-outs are clamped to [1 s, 600 s] with a warning, then handed to the driver.
int32_t g_timeout_ms[2];
bool timeout_ioctl(uintptr_t h, int32_t code, void* arg, int64_t len) {
    if (code == OS_FILE_SET_READ_TIMEOUT || code == OS_FILE_SET_WRITE_TIMEOUT) {
        // The index is the distance from the read code, so slot 0 holds the read time-out and slot
        // 1 the write time-out. This relies on the two codes being consecutive.
        g_timeout_ms[code - OS_FILE_SET_READ_TIMEOUT] = *static_cast<int32_t*>(arg);
        return true;
    }
    return false;
}

TEST(FileTimeouts, Clamp) {
    // The table is a copy on this test's stack, so the file must not keep pointing to it after the
    // test. The original table is put back before the close.
    os_file_ops ops = os_null_file_ops;
    ops.ioctl = timeout_ioctl;
    os_file* f = os_file_open("/dev/null", OS_FILE_WRONLY);
    ASSERT_NE(f, nullptr);
    f->ops = &ops;
    // The limits themselves, 1000 and 600000 ms, pass without a warning. The log shows whole
    // seconds, so 500 and 999 ms both appear as 0s, while 700000 ms appears as 700s and is cut to
    // 600s. A negative value is treated as too short.
    struct Case {
        int rw;
        int32_t ms, want;
        const char* line;
    } cases[] = {
        {0, 500, 1000, "timeout=0s fix=1s error: too short"},
        {1, 999, 1000, "timeout=0s fix=1s error: too short"},
        {0, 1000, 1000, nullptr},
        {1, 15000, 15000, nullptr},
        {0, 600000, 600000, nullptr},
        {1, 700000, 600000, "timeout=700s fix=600s error: too long"},
        {0, -5, 1000, "error: too short"},
    };
    for (const Case& c : cases) {
        zqtest::LogCapture cap;
        // Cleared for each case, so that a value left by an earlier one cannot pass for a new
        // hand-over to the driver.
        g_timeout_ms[c.rw] = 0;
        EXPECT_TRUE(c.rw == 0 ? os_file_read_timeout(f, c.ms) : os_file_write_timeout(f, c.ms));
        EXPECT_EQ(g_timeout_ms[c.rw], c.want) << c.ms;
        if (c.line != nullptr)
            EXPECT_TRUE(cap.contains(LOG2_WARN, c.line)) << c.ms;
        else
            EXPECT_EQ(cap.count("timeout="), 0u) << c.ms;
    }
    f->ops = &os_null_file_ops;
    EXPECT_TRUE(os_file_close(f));
}

// ---------------------------------------------------------------------------------------------
// Whole files

TEST_F(FileTest, ExistLoadSave) {
    // The answer has three values: 0 for a directory, 1 for a file and -1 for nothing there. A
    // plain truth test would therefore get directories and missing names wrong.
    EXPECT_EQ(os_file_exist(dir_.c_str()), 0);
    EXPECT_EQ(os_file_exist(p("nothing").c_str()), -1);
    EXPECT_EQ(os_file_save(p("empty").c_str(), ""), 0);
    EXPECT_EQ(os_file_exist(p("empty").c_str()), 1);
    EXPECT_EQ(sh("stat -c %s '" + p("empty") + "'"), "0");

    int64_t len = -1;
    // len starts at -1, so the 0 must come from the call. An empty file still gives an allocated,
    // NUL-terminated buffer, which sets it apart from a failed load, where the result is null. The
    // caller releases the buffer with os_free.
    char* data = os_file_load(p("empty").c_str(), &len);
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(len, 0);
    EXPECT_EQ(data[0], '\0');
    os_free(data);

    // The two parent directories do not exist, and saving makes them. The doubled backslashes in
    // the comparison leave the newline for the shell's printf to produce.
    EXPECT_EQ(os_file_save(p("deep/er/t.txt").c_str(), "line one\nline two\n"), 0);
    EXPECT_EQ(sh("sha256sum < '" + p("deep/er/t.txt") + "' | cut -c1-64"),
              sh("printf 'line one\\nline two\\n' | sha256sum | cut -c1-64"));

    // Binary content of several 4 KiB pieces, NUL bytes included.
    ASSERT_EQ(sh_rc("head -c 10007 /dev/urandom > '" + p("bin") + "'"), 0);
    data = os_file_load(p("bin").c_str(), &len);
    ASSERT_NE(data, nullptr);
    ASSERT_EQ(len, 10007);
    EXPECT_EQ(data[len], '\0');
    std::ifstream in(p("bin"), std::ios::binary);
    std::string want((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Random bytes may contain NULs, so the comparison uses the returned length; treating data as
    // C text could stop early and miss a difference.
    EXPECT_EQ(std::string(data, static_cast<size_t>(len)), want);
    os_free(data);

    EXPECT_EQ(os_file_load(p("nothing").c_str(), &len), nullptr);
    EXPECT_EQ(os_file_save(dir_.c_str(), "x"), -1);  // a directory cannot be written
}

}  // namespace
