// File drivers: virtual devices, standard streams, the local driver's size and information
// answers (files, directories, FIFOs), vector I/O, alternative opens, extended attributes
// (checked against Python's os.getxattr family) and the standard-stream files.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "libpal/basic/pal_err.h"
#include "libpal/basic/pal_mem.h"
#include "libpal/os/pal_file.h"
#include "support/testfs.h"
#include "support/zqtest.h"

namespace {

// Trailing newlines are trimmed so that a command's output, such as the number printed by stat,
// can be compared directly with std::to_string.
std::string sh(const std::string& cmd) { return zqtest::trim_end(zqtest::run_output(cmd), "\n"); }
int sh_rc(const std::string& cmd) { return zqtest::run_shell(cmd); }

using zqtest::write_file;
using zqtest::read_file;

class DrvTest : public ::testing::Test {
protected:
    // mkdtemp writes the final name into its argument, so the template has to be a writable array
    // and not a string literal. dir_ is set only after the call has succeeded, and a failure here
    // keeps the test body from running.
    void SetUp() override {
        char tmpl[] = "/tmp/os_file_drv_test.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override { sh_rc("rm -rf '" + dir_ + "'"); }
    std::string p(const std::string& name) const { return dir_ + "/" + name; }
    std::string dir_;
};

// ---------------------------------------------------------------------------------------------
// Virtual devices

TEST(VirtualDevices, ZeroNullRandom) {
    os_file* z = os_file_open("/dev/zero", OS_FILE_RDONLY);
    ASSERT_NE(z, nullptr);
    // The 1 MiB buffer (1,048,576 bytes) starts as 0x77, so a read that returned the right count
    // without storing anything would fail the check for zeros.
    std::vector<char> buf(1 << 20, '\x77');
    EXPECT_EQ(os_file_read(z, buf.data(), buf.size()), 1 << 20);
    EXPECT_TRUE(std::all_of(buf.begin(), buf.end(), [](char c) { return c == 0; }));
    // Refilled because the read above left zeros behind. After a pread of 4096 bytes, buf[4096]
    // must still be 0x77, which shows that the driver stops at the requested length. The large
    // offset makes no difference to the result.
    std::fill(buf.begin(), buf.end(), '\x77');
    EXPECT_EQ(os_file_pread(z, buf.data(), 4096, 123456789), 4096);
    EXPECT_TRUE(std::all_of(buf.begin(), buf.begin() + 4096, [](char c) { return c == 0; }));
    EXPECT_EQ(buf[4096], '\x77');
    EXPECT_EQ(os_file_read(z, buf.data(), 0), 0);
    // The zero device has no position: the seek succeeds but answers 0 and not 100, and size and
    // offset stay 0 after more than 1 MiB has been read.
    EXPECT_EQ(os_file_seek(z, 100, SEEK_SET), 0);
    EXPECT_EQ(os_file_size(z), 0);
    EXPECT_EQ(os_file_offset(z), 0);
    {
        // A null buffer with a non-zero length is refused with -1, and the log quotes the
        // condition that failed. The wording belongs to the driver: the zero device checks "data",
        // while the random device below checks "buf".
        zqtest::LogCapture cap;
        EXPECT_EQ(os_file_read(z, nullptr, 10), -1);
        EXPECT_TRUE(cap.contains("expr[file && data]: chk_assert failed"));
    }
    EXPECT_TRUE(os_file_close(z));

    os_file* n = os_file_open("/dev/null", OS_FILE_WRONLY);
    ASSERT_NE(n, nullptr);
    // The null device reports the full length as written, with or without an offset, and keeps
    // size 0. Seek, sync and truncate succeed as well, but change nothing that can be observed
    // here.
    EXPECT_EQ(os_file_write(n, buf.data(), buf.size()), 1 << 20);
    EXPECT_EQ(os_file_pwrit(n, buf.data(), 10, 1 << 30), 10);
    EXPECT_EQ(os_file_size(n), 0);
    EXPECT_EQ(os_file_seek(n, 5, SEEK_END), 0);
    EXPECT_TRUE(os_file_fsync(n));
    EXPECT_TRUE(os_file_ftruncate(n, 100));
    EXPECT_TRUE(os_file_close(n));

    os_file* r = os_file_open("/dev/random", OS_FILE_RDONLY);
    ASSERT_NE(r, nullptr);
    // 4099 is 4096 + 3, so the request is not a whole number of 4 KiB pieces. Both buffers start
    // as zeros; if only the first 4096 bytes were filled, the last three would still be 0 and the
    // tail check below would fail.
    std::vector<char> a(4099, 0), b(4099, 0);
    EXPECT_EQ(os_file_read(r, a.data(), a.size()), 4099);
    // Offset 0 does not replay the stream: a positional read gives fresh bytes, so b has to differ
    // from the bytes that the first read put into a.
    EXPECT_EQ(os_file_pread(r, b.data(), b.size(), 0), 4099);
    EXPECT_NE(a, b);
    EXPECT_LT(std::count(a.begin(), a.end(), 0), 100);  // about 16 of 4099 bytes are 0
    EXPECT_FALSE(a[4096] == 0 && a[4097] == 0 && a[4098] == 0);  // the tail is filled too
    {
        zqtest::LogCapture cap;
        EXPECT_EQ(os_file_read(r, nullptr, 1), -1);
        EXPECT_TRUE(cap.contains("expr[file && buf]: chk_assert failed"));
    }
    EXPECT_TRUE(os_file_close(r));
}

TEST(VirtualDevices, InformationRecord) {
    for (const char* name : {"/dev/null", "/dev/zero", "/dev/random", "/dev/stdin", "/dev/stdout", "/dev/stderr"}) {
        os_file* f = os_file_open(name, OS_FILE_RDONLY);
        ASSERT_NE(f, nullptr) << name;
        os_file_info info;
        // Filling the record with 0x55 shows that the driver writes the fields itself. A skipped
        // type would read 0x55555555, and a skipped name would start with 'U' instead of being
        // empty.
        std::memset(&info, 0x55, sizeof(info));
        ASSERT_TRUE(os_file_ioctl(f, OS_FILE_GET_INFO, &info, sizeof(info))) << name;
        EXPECT_EQ(info.type, 3) << name;
        EXPECT_EQ(info.size, 0) << name;
        EXPECT_EQ(info.offset, 0) << name;
        EXPECT_EQ(info.sector_size, 512) << name;
        EXPECT_STREQ(info.name, "") << name;
        int64_t cls = -1;
        // errno holds an I/O error on purpose. These drivers still answer class 0, while the local
        // driver takes the class from errno and answers 1 for the same EIO.
        errno = EIO;
        EXPECT_TRUE(os_file_ioctl(f, OS_FILE_GET_ERR_CLASS, &cls, sizeof(cls)));
        EXPECT_EQ(cls, 0);
        EXPECT_FALSE(os_file_ioctl(f, OS_FILE_IS_SPARSE, nullptr, 0));
        EXPECT_FALSE(os_file_ioctl(f, OS_FILE_GET_STAT, nullptr, 0));
        EXPECT_TRUE(os_file_close(f));
    }
}

// ---------------------------------------------------------------------------------------------
// Standard streams

// Runs fn with descriptor fd replaced by `with`, then restores it.
template <typename F>
void with_fd(int fd, int with, F fn) {
    // The original stream stays open under a second number while dup2 points fd at the
    // replacement. fn has to return normally, since an exception would skip the restore. The
    // callers store results in variables and check them afterwards; with descriptor 1 replaced, a
    // failure message printed inside fn would end up in the pipe under test.
    int saved = dup(fd);
    dup2(with, fd);
    fn();
    dup2(saved, fd);
    close(saved);
}

TEST(StandardStreams, FixedHandlesAndCloseKeepsTheStream) {
    struct Case {
        const char* name;
        uint32_t flags;
        uintptr_t handle;
        const char* driver;
    } cases[] = {
        {"/dev/stdin", OS_FILE_RDONLY, 1, "stdin"},
        {"/dev/stdout", OS_FILE_WRONLY, 2, "stdout"},
        {"/dev/stderr", OS_FILE_WRONLY | OS_FILE_CREATE | OS_FILE_TRUNC, 3, "stderr"},
    };
    for (const Case& c : cases) {
        os_file* f = os_file_open(c.name, c.flags);
        ASSERT_NE(f, nullptr);
        // A handle is the descriptor plus one: descriptor 0 becomes 1, 1 becomes 2 and 2 becomes
        // 3. This leaves 0 free to mean "no handle", which matters because 0 is a valid
        // descriptor.
        EXPECT_EQ(os_file_handle(f), c.handle);
        EXPECT_STREQ(f->ops->name, c.driver);
        EXPECT_TRUE(os_file_close(f));
        // Closing the os_file must leave the process's own stream open. If descriptor 0, 1 or 2
        // were really closed, the next open in the process could receive that number.
        EXPECT_GE(fcntl(static_cast<int>(c.handle - 1), F_GETFD), 0) << c.name;
    }
}

TEST(StandardStreams, PipesReadAndWriteOnlyAtTheirPosition) {
    int in[2], out[2];
    ASSERT_EQ(pipe(in), 0);
    ASSERT_EQ(pipe(out), 0);
    ASSERT_EQ(write(in[1], "0123456789", 10), 10);
    // With the write end closed, the reader gets the ten bytes and then the end of input, so
    // asking for more than is left returns a short count instead of blocking.
    close(in[1]);

    char buf[16] = {};
    int64_t r_first = 0, r_bad = 0, r_cur = 0, r_next = 0, r_end = 0;
    int e_bad = 0;
    with_fd(0, in[0], [&] {
        os_file* f = os_file_open("/dev/stdin", OS_FILE_RDONLY);
        if (f == nullptr) return;
        // The position moves 0, 3, 6, 8, 10 through the accepted reads. An offset is accepted when
        // it equals the current position, so 0 works first and 3 works later, while a second 0 is
        // refused. Offset -1 means "from the current position"; the last call asks for 8 bytes and
        // gets the 2 that remain. That "345" still arrives shows that the refused read consumed
        // nothing.
        r_first = os_file_pread(f, buf, 3, 0);       // "012"
        errno = 0;
        r_bad = os_file_pread(f, buf + 3, 3, 0);     // would need a seek back
        // errno is copied at once because the calls that follow may overwrite it. The check below
        // also needs it to look up the library's own number for ESPIPE, -109.
        e_bad = errno;
        r_cur = os_file_pread(f, buf + 3, 3, 3);     // "345"
        r_next = os_file_read(f, buf + 6, 2);        // "67"
        r_end = os_file_pread(f, buf + 8, 8, -1);    // "89"
        os_file_close(f);
    });
    EXPECT_EQ(r_first, 3);
    EXPECT_EQ(r_bad, -1);
    EXPECT_EQ(e_bad, ESPIPE);
    EXPECT_EQ(os_verr_get(e_bad), -109);
    EXPECT_EQ(r_cur, 3);
    EXPECT_EQ(r_next, 2);
    EXPECT_EQ(r_end, 2);
    EXPECT_STREQ(buf, "0123456789");
    close(in[0]);

    int64_t w1 = 0, w_bad = 0, w2 = 0, w3 = 0;
    int ew = 0;
    bool synced = false;
    with_fd(1, out[1], [&] {
        os_file* f = os_file_open("/dev/stdout", OS_FILE_WRONLY);
        if (f == nullptr) return;
        // "abc" at 0 moves the position to 3, offset 100 is refused, "de" is accepted at 3, and
        // the plain write of "f" follows at 5. The pipe must then hold exactly six bytes, with no
        // trace of "zzz".
        w1 = os_file_pwrit(f, "abc", 3, 0);
        errno = 0;
        w_bad = os_file_pwrit(f, "zzz", 3, 100);
        ew = errno;
        w2 = os_file_pwrit(f, "de", 2, 3);
        w3 = os_file_write(f, "f", 1);
        synced = os_file_fsync(f);  // nothing pending on a pipe
        os_file_close(f);
    });
    close(out[1]);
    EXPECT_EQ(w1, 3);
    EXPECT_EQ(w_bad, -1);
    EXPECT_EQ(ew, ESPIPE);
    EXPECT_EQ(w2, 2);
    EXPECT_EQ(w3, 1);
    EXPECT_TRUE(synced);
    char got[16] = {};
    EXPECT_EQ(read(out[0], got, sizeof(got)), 6);
    EXPECT_STREQ(got, "abcdef");
    close(out[0]);
}

TEST(StandardStreams, RedirectedFileUsesItsPosition) {
    char tmpl[] = "/tmp/os_file_std.XXXXXX";
    int fd = mkstemp(tmpl);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "xyz", 3), 3);  // the stream starts at 3
    int64_t bad = 0, good = 0;
    // dup2 shares the open file and its position, so descriptor 2 also stands at 3 after "xyz". A
    // regular file could be written at offset 0, but the stream driver refuses this just as it
    // does on a pipe, and "ok" is accepted only because its offset matches the position.
    with_fd(2, fd, [&] {
        os_file* f = os_file_open("/dev/stderr", OS_FILE_WRONLY);
        if (f == nullptr) return;
        bad = os_file_pwrit(f, "no", 2, 0);
        good = os_file_pwrit(f, "ok", 2, 3);
        os_file_close(f);
    });
    close(fd);
    EXPECT_EQ(bad, -1);
    EXPECT_EQ(good, 2);
    EXPECT_EQ(read_file(tmpl), "xyzok");
    unlink(tmpl);
}

TEST(StandardStreams, StdFilesInitAndExit) {
    EXPECT_EQ(pl_std_files_init(), 0);
    const char* drivers[] = {"stdin", "stdout", "stderr"};
    for (int i = 0; i < 3; ++i) {
        os_file* f = pl_std_files_get(i);
        ASSERT_NE(f, nullptr);
        EXPECT_STREQ(f->ops->name, drivers[i]);
        EXPECT_EQ(os_file_handle(f), static_cast<uintptr_t>(i + 1));
    }
    // An index just past either end of the table, 3 or -1, answers null and does not read outside
    // it.
    EXPECT_EQ(pl_std_files_get(3), nullptr);
    EXPECT_EQ(pl_std_files_get(-1), nullptr);
    pl_std_files_exit();
    for (int i = 0; i < 3; ++i) {
        // Exit empties the table but leaves descriptors 0 to 2 open, so the process can go on
        // using its streams and a later init can fill the table again.
        EXPECT_EQ(pl_std_files_get(i), nullptr);
        EXPECT_GE(fcntl(i, F_GETFD), 0);
    }
    pl_std_files_exit();  // twice is harmless
    EXPECT_EQ(pl_std_files_init(), 0);
    EXPECT_NE(pl_std_files_get(PL_STD_OUT), nullptr);
    pl_std_files_exit();
}

// ---------------------------------------------------------------------------------------------
// Local driver: size and information

TEST_F(DrvTest, SizeAndInformation) {
    // The size column counts for the regular files only. For the directory row the expected size
    // comes from stat at run time, as it depends on the file system, so the -2 is not compared.
    struct Case {
        const char* name;
        int64_t bytes;  // -1: a directory
        int32_t type;
        int64_t size;
    } cases[] = {
        {"empty", 0, 2, 0},
        {"ten_thousand", 10000, 2, 10000},
        {"small", 300, 2, 300},
        {"sector", 512, 2, 512},
        {"dir", -1, 1, -2},
    };
    for (const Case& c : cases) {
        std::string path = p(c.name);
        if (c.bytes < 0)
            ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
        else
            write_file(path, std::string(static_cast<size_t>(c.bytes), 'a'));
        os_file* f = os_file_open(path.c_str(), OS_FILE_RDONLY);
        ASSERT_NE(f, nullptr) << c.name;
        if (c.bytes >= 0) {
            EXPECT_EQ(os_file_size(f), c.bytes) << c.name;
            EXPECT_EQ(sh("stat -c %s '" + path + "'"), std::to_string(c.bytes));
            // The position is moved to 7 before the record is requested, even in the empty file,
            // where a seek past the end is allowed. The record must report 7, and the offset must
            // still be 7 afterwards, so measuring the size must not leave the position moved.
            ASSERT_EQ(os_file_seek(f, 7, SEEK_SET), 7);
        }
        os_file_info info;
        std::memset(&info, 0x55, sizeof(info));
        ASSERT_TRUE(os_file_ioctl(f, OS_FILE_GET_INFO, &info, sizeof(info))) << c.name;
        EXPECT_EQ(info.type, c.type) << c.name;
        EXPECT_EQ(info.sector_size, 512) << c.name;
        EXPECT_STREQ(info.name, "") << c.name;
        if (c.bytes >= 0) {
            EXPECT_EQ(info.size, c.size) << c.name;
            EXPECT_EQ(info.offset, 7) << c.name;
            EXPECT_EQ(os_file_offset(f), 7) << c.name;  // the probes leave the position alone
        } else {
            EXPECT_EQ(info.size, std::stoll(sh("stat -c %s '" + path + "'"))) << c.name;
        }
        EXPECT_TRUE(os_file_close(f));
    }
}

// Character devices that report no size are not read to measure them.
TEST(LocalDriver, CharacterDeviceIsNotProbed) {
    // Only /dev/random has a virtual driver; /dev/urandom goes through the local one and is
    // reported as type 2, not 3. Reading it to find its length would not finish, because the
    // device has no end, so 0 is the answer.
    os_file* f = os_file_open("/dev/urandom", OS_FILE_RDONLY);
    ASSERT_NE(f, nullptr);
    EXPECT_STREQ(f->ops->name, "file");
    EXPECT_EQ(os_file_size(f), 0);
    os_file_info info{};
    ASSERT_TRUE(os_file_ioctl(f, OS_FILE_GET_INFO, &info, sizeof(info)));
    EXPECT_EQ(info.type, 2);
    EXPECT_EQ(info.size, 0);
    EXPECT_EQ(info.sector_size, 512);
    EXPECT_TRUE(os_file_close(f));
}

// The name of the information record follows the file's name: the memory devices are
// "PhysicalMemory" (asked through a record that carries the name, as the nodes may be absent).
TEST(LocalDriver, MemoryDeviceNames) {
    // The whole path has to match: /dev/ram gets the name, while /dev/ram0 and /dev/memx, which
    // merely begin like a listed device, get an empty one.
    struct Case {
        const char* path;
        const char* want;
    } cases[] = {{"/dev/mem", "PhysicalMemory"}, {"/dev/pmem", "PhysicalMemory"}, {"/dev/ram", "PhysicalMemory"},
                 {"/dev/ram0", ""},               {"/dev/memx", ""},               {"/tmp", ""}};
    for (const Case& c : cases) {
        os_file* f = os_file_open("/dev/null", OS_FILE_RDONLY);
        ASSERT_NE(f, nullptr);
        // An open null device lends its record. The old path is released with os_free and the new
        // one comes from os_strdup, so the field keeps holding text from the library's own
        // allocator.
        os_free(f->path);
        f->path = os_strdup(c.path);
        os_file_info info;
        std::memset(&info, 0x55, sizeof(info));
        ASSERT_TRUE(os_file_ioctl(f, OS_FILE_GET_INFO, &info, sizeof(info)));
        EXPECT_STREQ(info.name, c.want) << c.path;
        EXPECT_TRUE(os_file_close(f));
    }
}

// A FIFO is used blocking: the open waits for the writer, size and information read nothing,
// and reads wait for data instead of failing with EAGAIN.
TEST_F(DrvTest, FifoReadFromWriterThread) {
    std::string fifo = p("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::string payload;
    for (int i = 0; i < 20000; ++i) payload += static_cast<char>('a' + i % 26);
    // Opening a FIFO for writing waits until a reader opens it, and the reverse, so the two opens
    // must run in different threads. On one thread the first open would wait forever.
    std::thread writer([&] {
        int fd = open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
        if (fd < 0) return;
        // Seven bytes go first and then a pause with the write end still open. The reader drains
        // them and meets an empty pipe that has not ended, the moment at which a non-blocking
        // descriptor would fail with EAGAIN.
        ASSERT_EQ(write(fd, payload.data(), 7), 7);
        usleep(200000);  // the reader is blocked now
        size_t off = 7;
        // write may accept fewer bytes than offered, so the loop goes on from the number actually
        // taken until all 20000 are sent.
        while (off < payload.size()) {
            ssize_t w = write(fd, payload.data() + off, payload.size() - off);
            if (w <= 0) break;
            off += static_cast<size_t>(w);
        }
        close(fd);
    });
    os_file* f = os_file_open(fifo.c_str(), OS_FILE_RDONLY);
    ASSERT_NE(f, nullptr);
    int fd = static_cast<int>(os_file_handle(f) - 1);
    EXPECT_EQ(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
    // Some of the payload may already be waiting in the pipe, yet the size is 0. If measuring
    // consumed those bytes, the final comparison with the payload would fail.
    EXPECT_EQ(os_file_size(f), 0);
    os_file_info info{};
    ASSERT_TRUE(os_file_ioctl(f, OS_FILE_GET_INFO, &info, sizeof(info)));
    EXPECT_EQ(info.type, 2);
    EXPECT_EQ(info.sector_size, 512);
    EXPECT_EQ(info.offset, 0);
    std::string got;
    char buf[4096];
    for (;;) {
        int64_t r = os_file_read(f, buf, sizeof(buf));
        ASSERT_GE(r, 0) << strerror(errno);
        // A read returns 0 only after the writer has closed its end and the pipe is drained, so
        // this is the end of the data and not a pause in it.
        if (r == 0) break;
        got.append(buf, static_cast<size_t>(r));
    }
    writer.join();
    EXPECT_TRUE(os_file_close(f));
    EXPECT_EQ(got, payload);
}

// Writing into a FIFO read by another program; the open waits for the reader.
TEST_F(DrvTest, FifoWriteToReaderChild) {
    std::string fifo = p("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // 300000 bytes are more than the 64 KiB that a Linux pipe holds by default, so the writes have
    // to wait for the child to drain the FIFO and cannot all fit at once.
    ASSERT_EQ(sh_rc("head -c 300000 /dev/urandom > '" + p("ref") + "'"), 0);
    std::string data = read_file(p("ref"));
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The child sleeps first, so the parent's open normally comes earlier and has to wait for
        // a reader. _exit is reached only if execlp fails, and it keeps the forked copy from
        // carrying on with the test program.
        execlp("sh", "sh", "-c", ("sleep 0.2; cat '" + fifo + "' > '" + p("out") + "'").c_str(), (char*)nullptr);
        _exit(127);
    }
    os_file* f = os_file_open(fifo.c_str(), OS_FILE_WRONLY);
    ASSERT_NE(f, nullptr);
    size_t off = 0;
    while (off < data.size()) {
        // Offset -1 asks for a write at the current position, the form that works on a FIFO, which
        // cannot seek.
        int64_t w = os_file_pwrit(f, data.data() + off, data.size() - off, -1);
        ASSERT_GT(w, 0) << strerror(errno);
        off += static_cast<size_t>(w);
    }
    // The FIFO must be closed before waitpid: cat ends only when it sees the end of input, so
    // waiting first would leave both processes stuck.
    EXPECT_TRUE(os_file_close(f));
    int st = 0;
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    EXPECT_EQ(sh_rc("cmp -s '" + p("ref") + "' '" + p("out") + "'"), 0);
}

// ---------------------------------------------------------------------------------------------
// Local driver: vector I/O and alternative opens

TEST_F(DrvTest, VectorIo) {
    os_file* f = os_file_open(p("v").c_str(), OS_FILE_CREATE | OS_FILE_RDWR);
    ASSERT_NE(f, nullptr);
    char a[] = "hello ", b[] = "world";
    // The lengths leave out the terminators: 6 + 5 = 11 bytes, "hello world".
    struct iovec w[2] = {{a, 6}, {b, 5}};
    EXPECT_EQ(os_file_writv(f, w, 2), 11);
    EXPECT_EQ(os_file_offset(f), 11);
    const os_file_ops* ops = f->ops;
    // The positional vector calls are made through the driver table with the raw handle. Writing
    // 11 bytes at 100 leaves a gap after byte 11 and makes the file 111 bytes long, the size
    // checked at the end.
    EXPECT_EQ(ops->pwritv(f->handle, w, 2, 100), 11);
    EXPECT_EQ(os_file_offset(f), 11);  // the position stays
    char x[6] = {}, y[6] = {};
    // The pieces are filled by their own lengths and not by the way the data was written: 5 + 5
    // bytes of "hello world" give "hello" and " worl". The sixth byte of x and y stays 0 and ends
    // the text.
    struct iovec r[2] = {{x, 5}, {y, 5}};
    EXPECT_EQ(ops->preadv(f->handle, r, 2, 100), 10);
    EXPECT_STREQ(x, "hello");
    EXPECT_STREQ(y, " worl");
    EXPECT_EQ(os_file_offset(f), 11);
    ASSERT_EQ(os_file_seek(f, 0, SEEK_SET), 0);
    std::memset(x, 0, sizeof(x));
    std::memset(y, 0, sizeof(y));
    EXPECT_EQ(os_file_readv(f, r, 2), 10);
    EXPECT_STREQ(x, "hello");
    {
        zqtest::LogCapture cap;
        EXPECT_EQ(os_file_readv(f, r, 0), -1);
        EXPECT_TRUE(cap.contains("expr[file && list && size]: chk_assert failed"));
    }
    EXPECT_TRUE(os_file_close(f));
    EXPECT_EQ(sh("stat -c %s '" + p("v") + "'"), "111");
}

TEST_F(DrvTest, AlternativeOpens) {
    const os_file_ops& ops = os_local_file_ops;
    constexpr uint32_t GW = 0x40000000u, GR = 0x80000000u;
    uintptr_t h = ops.init_w(p("w").c_str(), GW, 0, 1);  // create new
    ASSERT_NE(h, 0u);
    EXPECT_EQ(ops.writ(h, "abc", 3), 3);
    EXPECT_TRUE(ops.exit(h));
    errno = 0;
    // The same name a second time must fail, since disposition 1 demands a new file. The driver
    // reports failure as handle 0 and leaves the cause in errno.
    EXPECT_EQ(ops.init_w(p("w").c_str(), GW, 0, 1), 0u);
    EXPECT_EQ(errno, EEXIST);
    // The file held "abc", so a size of 0 after this open proves that the contents were cut.
    h = ops.init_w(p("w").c_str(), GR | GW, 0, 5);  // truncate existing
    ASSERT_NE(h, 0u);
    EXPECT_EQ(ops.size(h), 0);
    EXPECT_TRUE(ops.exit(h));

    h = ops.init_raw(p("raw").c_str(), O_CREAT | O_EXCL | O_WRONLY, 0600);
    ASSERT_NE(h, 0u);
    // The flags passed in do not contain O_CLOEXEC, so the driver has to add it itself. The handle
    // minus one is the descriptor.
    EXPECT_NE(fcntl(static_cast<int>(h - 1), F_GETFD) & FD_CLOEXEC, 0);
    EXPECT_TRUE(ops.exit(h));
    EXPECT_EQ(sh("stat -c %a '" + p("raw") + "'"), "600");
    EXPECT_EQ(ops.init_raw(p("raw").c_str(), O_CREAT | O_EXCL | O_WRONLY, 0600), 0u);
    EXPECT_EQ(errno, EEXIST);
    {
        zqtest::LogCapture cap;
        // Five calls use handle 0 and one passes a null path. Each of the six logs one failed
        // check, which the counts below split as 4 + 1 + 1; "expr[file]" does not match "expr[file
        // && data]" because of the closing bracket.
        EXPECT_FALSE(ops.exit(0));
        EXPECT_EQ(ops.read(0, nullptr, 1), -1);
        EXPECT_EQ(ops.pread(0, nullptr, 1, 0), -1);
        EXPECT_EQ(ops.size(0), -1);
        EXPECT_FALSE(ops.ioctl(0, OS_FILE_GET_INFO, nullptr, 0));
        EXPECT_EQ(ops.init(nullptr, 0), 0u);
        EXPECT_EQ(cap.count("expr[file]: chk_assert failed"), 4u);
        EXPECT_EQ(cap.count("expr[file && data]: chk_assert failed"), 1u);
        EXPECT_EQ(cap.count("expr[path]: chk_assert failed"), 1u);
    }
}

// ---------------------------------------------------------------------------------------------
// Extended attributes

std::string py(const std::string& code) { return sh("python3 -c \"" + code + "\""); }

std::string xattr_list(const std::string& path, const std::string& attr) {
    // The list holds three texts, the path, the kind "X" and the attribute name, each ended by a
    // NUL, with one more NUL as the empty text that closes it. The NULs are added by count because
    // a literal converted to std::string would stop at the first one. For "user.a" this adds 11
    // bytes to the path.
    return path + std::string(1, '\0') + "X" + std::string(1, '\0') + attr + std::string(2, '\0');
}

TEST_F(DrvTest, ExtendedAttributes) {
    std::string f = p("x");
    write_file(f, "body");
    // user.a gets three bytes and user.b an empty value. A failure usually means that the file
    // system has no user attributes, so the test is skipped and not failed.
    if (sh_rc("python3 -c \"import os; os.setxattr('" + f + "', 'user.a', b'abc'); os.setxattr('" + f +
              "', 'user.b', b'')\"") != 0)
        GTEST_SKIP() << "no user extended attributes here";

    // The list text, in the order the system lists the names.
    std::string names = py("import os; print(' '.join(os.listxattr('" + f + "')))");
    std::string want;
    size_t start = 0;
    while (start <= names.size()) {
        size_t sp = names.find(' ', start);
        std::string n = names.substr(start, sp == std::string::npos ? std::string::npos : sp - start);
        // The expected row is the name, "X" and the value's length, separated by tabs, for example
        // "user.a", "X", "3". Every name other than user.a is expected with length 0.
        want += n + "\tX\t" + (n == "user.a" ? "3" : "0") + "\n";
        if (sp == std::string::npos) break;
        start = sp + 1;
    }
    char* info = os_get_file_xattr_info(f.c_str());
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(std::string(info), want);
    // The text belongs to the caller and is released with os_free. A file without attributes and a
    // missing file both give null, so null alone does not tell the two apart.
    os_free(info);
    write_file(p("plain"), "");
    EXPECT_EQ(os_get_file_xattr_info(p("plain").c_str()), nullptr);
    EXPECT_EQ(os_get_file_xattr_info(p("missing").c_str()), nullptr);

    // Read-only: the value is loaded at open.
    std::string list = xattr_list(f, "user.a");
    os_file* r = os_file_open(list.c_str(), OS_FILE_ZZ_LIST | OS_FILE_RDONLY);
    ASSERT_NE(r, nullptr);
    EXPECT_STREQ(r->ops->name, "xattr");
    EXPECT_EQ(r->path_len, list.size());  // the whole list, its final empty text included
    EXPECT_EQ(std::memcmp(r->path, list.data(), list.size()), 0);
    EXPECT_EQ(os_file_size(r), 3);
    char buf[8] = {};
    // The three-byte value is read in steps of 2, 1 and 0 bytes, which moves the position to 3.
    // The pread at 1 then returns the two bytes "bc" although 8 were asked for, and the record
    // still reports offset 3 afterwards.
    EXPECT_EQ(os_file_read(r, buf, 2), 2);
    EXPECT_EQ(os_file_read(r, buf + 2, 5), 1);
    EXPECT_EQ(os_file_read(r, buf + 3, 5), 0);
    EXPECT_STREQ(buf, "abc");
    EXPECT_EQ(os_file_offset(r), 3);
    std::memset(buf, 0, sizeof(buf));
    EXPECT_EQ(os_file_pread(r, buf, 8, 1), 2);
    EXPECT_STREQ(buf, "bc");
    os_file_info fi{};
    ASSERT_TRUE(os_file_ioctl(r, OS_FILE_GET_INFO, &fi, sizeof(fi)));
    EXPECT_EQ(fi.type, 2);
    EXPECT_EQ(fi.size, 3);
    EXPECT_EQ(fi.offset, 3);
    EXPECT_EQ(fi.sector_size, 512);
    // Although reads move a position, the driver offers no seek, no sync and no truncate, so a
    // caller that wants an earlier part of the value has to use pread.
    EXPECT_EQ(os_file_seek(r, 0, SEEK_SET), -1);
    EXPECT_FALSE(os_file_fsync(r));
    EXPECT_FALSE(os_file_ftruncate(r, 0));
    errno = 0;
    EXPECT_EQ(os_file_write(r, "no", 2), -1);  // read-only handle
    EXPECT_EQ(errno, EBADF);
    EXPECT_TRUE(os_file_close(r));
    // No access bit is read-only as well.
    r = os_file_open(list.c_str(), OS_FILE_ZZ_LIST);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(os_file_size(r), 3);
    EXPECT_TRUE(os_file_close(r));

    // Writing replaces the whole value.
    os_file* w = os_file_open(xattr_list(f, "user.b").c_str(), OS_FILE_ZZ_LIST | OS_FILE_WRONLY);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(os_file_write(w, "zzz", 0), 0);
    EXPECT_EQ(py("import os; print(os.getxattr('" + f + "', 'user.b'))"), "b''");
    EXPECT_EQ(os_file_write(w, "hello", 5), 5);
    // "HI" replaces the whole of "hello": the value is then 2 bytes long, neither "HIllo" nor
    // padded out to offset 40. A value written in several calls would therefore keep just the last
    // piece.
    EXPECT_EQ(os_file_pwrit(w, "HI", 2, 40), 2);  // the offset does not place the data
    EXPECT_EQ(py("import os; print(os.getxattr('" + f + "', 'user.b'))"), "b'HI'");
    EXPECT_EQ(os_file_size(w), 2);
    EXPECT_TRUE(os_file_close(w));
    // A new attribute is created by a write.
    w = os_file_open(xattr_list(f, "user.new").c_str(), OS_FILE_ZZ_LIST | OS_FILE_RDWR);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(os_file_write(w, "n", 1), 1);
    EXPECT_TRUE(os_file_close(w));
    EXPECT_EQ(py("import os; print(os.getxattr('" + f + "', 'user.new'))"), "b'n'");

    // A missing attribute cannot be opened for reading.
    errno = 0;
    EXPECT_EQ(os_file_open(xattr_list(f, "user.none").c_str(), OS_FILE_ZZ_LIST | OS_FILE_RDONLY), nullptr);
    EXPECT_EQ(errno, ENODATA);
}

TEST(ExtendedAttributes, SetFlagWords) {
    // 0, 1 and 2 pass through unchanged. A value with both bits set, 3 or -1, is logged and
    // becomes 0, which sets the attribute whether or not it exists.
    struct Case {
        int flag, want;
        bool logs;
    } cases[] = {{0, 0, false}, {1, 1, false}, {2, 2, false}, {3, 0, true}, {-1, 0, true}};
    for (const Case& c : cases) {
        zqtest::LogCapture cap;
        EXPECT_EQ(pl_setxattr_flag_2_os(c.flag), c.want);  // XATTR_CREATE 1, XATTR_REPLACE 2
        EXPECT_EQ(cap.contains(LOG2_ERR, "error: unspport"), c.logs) << c.flag;
    }
}

}  // namespace
