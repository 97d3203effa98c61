// Error classes of the file driver under injected system-call failures. This binary defines
// pread and pwrite itself, so every call of the file layer in it goes through the shims below;
// they fail on a chosen descriptor and byte range and pass everything else to the C library.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "lib/libblock/block_test_util.h"
#include "libblock/block.h"
#include "support/zqtest.h"

namespace {

// Describes one injected failure. A nonzero ino is the switch, and the other fields matter just
// while it is set. The fields are atomics because the shims may run on a different thread from the
// test that arms them.
struct fault {
    std::atomic<ino_t> ino{0};  // the file that fails (0: none)
    std::atomic<int64_t> from{0};
    std::atomic<int64_t> to{0};  // [from, to) fails
    std::atomic<int> eno{0};
    std::atomic<int> calls{0};
};
fault g_read_fault;
fault g_write_fault;

// Matches the file by inode and not by descriptor number, because the driver opens the file itself
// and the test never learns the descriptor. If fstat fails there is no hit, so the real call gets
// to report the problem.
bool hits(fault& f, int fd, int64_t off, size_t n) {
    if (f.ino.load() == 0) return false;
    struct stat st {};
    if (fstat(fd, &st) != 0 || st.st_ino != f.ino.load()) return false;
    // Any overlap fails the whole call. With [8192, 12288) armed, 4096 bytes at 4096 end at 8192
    // and pass, 4096 bytes at 12288 pass, and a call touching a single byte between them fails.
    if (off + static_cast<int64_t>(n) <= f.from.load() || off >= f.to.load()) return false;
    f.calls.fetch_add(1);
    return true;
}

using pread_fn = ssize_t (*)(int, void*, size_t, off_t);
using pwrite_fn = ssize_t (*)(int, const void*, size_t, off_t);

}  // namespace

extern "C" ssize_t pread(int fd, void* buf, size_t n, off_t off) {
    // RTLD_NEXT finds the definition after this binary's own, which is the C library's. Calling
    // pread by name here would recurse into the shim.
    static auto real = reinterpret_cast<pread_fn>(dlsym(RTLD_NEXT, "pread"));
    if (hits(g_read_fault, fd, off, n)) {
        // Set after hits() has returned, since its fstat may change errno itself.
        errno = g_read_fault.eno.load();
        return -1;
    }
    return real(fd, buf, n, off);
}

// glibc offers the same call under this second name for large-file builds. Forwarding it keeps
// such callers from slipping past the fault.
extern "C" ssize_t pread64(int fd, void* buf, size_t n, off_t off) { return pread(fd, buf, n, off); }

extern "C" ssize_t pwrite(int fd, const void* buf, size_t n, off_t off) {
    static auto real = reinterpret_cast<pwrite_fn>(dlsym(RTLD_NEXT, "pwrite"));
    if (hits(g_write_fault, fd, off, n)) {
        errno = g_write_fault.eno.load();
        return -1;
    }
    return real(fd, buf, n, off);
}

extern "C" ssize_t pwrite64(int fd, const void* buf, size_t n, off_t off) { return pwrite(fd, buf, n, off); }

namespace {

using namespace blktest;

class FileFaults : public ::testing::Test {
protected:
    static void SetUpTestSuite() { bd_init(); }
    // The faults are globals, so a test that stops early on an ASSERT would leave one armed for
    // the next test, whose files might even reuse the inode number.
    void TearDown() override {
        g_read_fault.ino = 0;
        g_write_fault.ino = 0;
    }
    static void arm(fault& f, const std::string& path, int64_t from, int64_t to, int eno) {
        struct stat st {};
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        f.from = from;
        f.to = to;
        f.eno = eno;
        f.calls = 0;
        // Stored last, because hits() treats a nonzero inode as armed. Set earlier, it could pair
        // the new file with the previous range or errno.
        f.ino = st.st_ino;
    }
    TempDir dir;
};

struct errno_case {
    const char* behaviour;
    int eno;
    int32_t status;
};

TEST_F(FileFaults, ReadErrorsMapToTheirStatus) {
    // Three rows expect a fixed status. EBADF expects whatever os_verr_get makes of it, so that
    // row checks that the driver falls back to the general conversion.
    const errno_case cases[] = {
        {"medium error as EIO is a bad sector", EIO, -250},
        {"medium error as ENODATA is a bad sector too", ENODATA, -250},
        {"device gone", ENXIO, -258},
        {"bad descriptor", EBADF, os_verr_get(EBADF)},
    };
    std::string path = dir / "in";
    std::vector<uint8_t> img = pattern(65536, 1);
    write_file(path, img);
    for (const errno_case& c : cases) {
        SCOPED_TRACE(c.behaviour);
        bd_dev* dev = bd_open2s(path.c_str(), 0x81, nullptr, nullptr);
        ASSERT_NE(dev, nullptr);
        // Armed after the open, so reads made while opening cannot fail. The bad range is the
        // third 4 KiB block of the file.
        arm(g_read_fault, path, 8192, 12288, c.eno);
        std::vector<uint8_t> buf(4096);
        // Around the bad range reads work.
        EXPECT_EQ(bd_pread(dev, buf.data(), 4096, 0), 4096);
        EXPECT_EQ(bd_pread(dev, buf.data(), 4096, 12288), 4096);
        EXPECT_EQ(std::memcmp(buf.data(), img.data() + 12288, 4096), 0);
        // In it they fail with the status of the error and the system's text.
        EXPECT_EQ(bd_pread(dev, buf.data(), 4096, 8192), -1);
        EXPECT_EQ(bd_errno(dev), c.status);
        EXPECT_NE(std::strstr(bd_strerror(dev), strerror(c.eno)), nullptr) << bd_strerror(dev);
        // Shows that the error came from the shim. The lower bound leaves open how often the
        // driver tries the read.
        EXPECT_GE(g_read_fault.calls.load(), 1);
        g_read_fault.ino = 0;
        bd_close(dev);
    }
}

TEST_F(FileFaults, BadRangeIsFoundThroughTheWindowAtItsAbsoluteOffset) {
    std::string path = dir / "win";
    write_file(path, pattern(65536, 2));
    std::string name = path + "?sector_off=8";  // window at 4096
    bd_dev* dev = bd_open2s(name.c_str(), 0x81, nullptr, nullptr);
    ASSERT_NE(dev, nullptr);
    // One bad 512-byte sector at absolute 8192, which is offset 4096 inside the window (8192 -
    // 4096).
    arm(g_read_fault, path, 8192, 8704, EIO);
    std::vector<uint8_t> buf(512);
    // This offset equals the bad absolute one, so a driver that forgot to add the window start
    // would fail here and succeed on the next read.
    EXPECT_EQ(bd_pread(dev, buf.data(), 512, 8192), 512);  // absolute 12288
    EXPECT_EQ(bd_pread(dev, buf.data(), 512, 4096), -1);   // absolute 8192
    EXPECT_EQ(bd_errno(dev), -250);
    // The first read must not touch the bad sector, and the second must reach it with a single
    // system call.
    EXPECT_EQ(g_read_fault.calls.load(), 1);
    bd_close(dev);
}

TEST_F(FileFaults, WriteErrorsMapToTheirStatus) {
    const errno_case cases[] = {
        {"disk full", ENOSPC, -152},
        {"quota", EDQUOT, -152},
        {"medium error on write", EIO, -250},
    };
    for (const errno_case& c : cases) {
        SCOPED_TRACE(c.behaviour);
        std::string path = dir / "out";
        // Written anew on each pass, because write-done at the end of the previous pass cut the
        // file to 4096 bytes.
        write_file(path, std::vector<uint8_t>(16384, 'o'));
        bd_dev* dev = bd_open2s(path.c_str(), 0x0c, nullptr, nullptr);
        ASSERT_NE(dev, nullptr);
        // The first 4 KiB block stays writable and the second fails, which gives one good write to
        // measure the final length against.
        arm(g_write_fault, path, 4096, 8192, c.eno);
        std::vector<uint8_t> d = pattern(4096, 3);
        EXPECT_EQ(bd_pwrite(dev, d.data(), 4096, 0), 4096);
        EXPECT_EQ(bd_pwrite(dev, d.data(), 4096, 4096), -1);
        EXPECT_EQ(bd_errno(dev), c.status);
        g_write_fault.ino = 0;
        // A failed write does not count as the highest write: write-done cuts at 4096.
        EXPECT_EQ(bd_ioctl(dev, BLOCK_WRITE_DONE, nullptr, 0), 0);
        bd_close(dev);
        // Counting the failed write would leave 8192 bytes, and not cutting at all would leave the
        // original 16384.
        EXPECT_EQ(file_size(path), 4096);
    }
}

TEST_F(FileFaults, OpenFailuresCarryTheirStatus) {
    struct {
        const char* behaviour;
        std::string name;
        int32_t flags;
        int32_t status;
    } cases[] = {
        {"missing input", dir / "none", 0x81, -102},
        {"missing directory of an input", dir / "nodir/none", 0x81, -102},
        {"output under a file", dir / "afile/x", 0x2c, os_verr_get(ENOTDIR)},
    };
    // The third case needs this regular file in the place of a directory, which makes the system
    // report ENOTDIR. The table above holds just the path strings, so creating it here is early
    // enough.
    write_file(dir / "afile", {1});
    zqtest::LogCapture cap;
    cap.set_level(LOG2_VERB);
    for (auto& c : cases) {
        SCOPED_TRACE(c.behaviour);
        errp e{};
        EXPECT_EQ(bd_open2s(c.name.c_str(), c.flags, nullptr, &e), nullptr);
        EXPECT_EQ(e.code, c.status);
        EXPECT_STRNE(errp2str(&e), "");
    }
    EXPECT_TRUE(cap.contains("os_file_open ["));
}

}  // namespace
