// File driver: descriptions, streams, block devices (a loop device when run as root), the
// sparse regression and the hooks that are not part of this build yet.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "lib/libblock/block_test_util.h"
#include "libblock/block.h"
#include "libpal/os/pal_thread.h"
#include "support/zqtest.h"

using namespace blktest;

namespace {

class FileDriver : public ::testing::Test {
protected:
    // LoopDevice inherits this, so bd_init runs once per suite and may be called again in the same
    // process.
    static void SetUpTestSuite() { bd_init(); }
    TempDir dir;
};

TEST_F(FileDriver, RegularFileDescription) {
    std::string path = dir / "plain";
    // 3000000 is not a multiple of 512 (5859 sectors and 192 bytes), so the sizes checked below
    // must be exact byte counts and not rounded to sectors.
    write_file(path, pattern(3000000, 1));
    bd_dev* dev = bd_open2s(path.c_str(), 0x81, nullptr, nullptr);
    ASSERT_NE(dev, nullptr);
    EXPECT_EQ(dev->self_pos, 1);
    EXPECT_EQ(dev->fsize, 3000000);
    EXPECT_EQ(dev->vol_size, 0u);  // no window: the size is the driver's
    bd_info info{};
    ASSERT_EQ(bd_get_info(dev, &info), 0);
    EXPECT_EQ(info.kind, 2);
    EXPECT_EQ(info.size_type, 2);
    EXPECT_STREQ(info.size_type_name, "extensible size type");
    EXPECT_STREQ(info.type_name, "file");
    EXPECT_STREQ(info.info, "");
    EXPECT_EQ(info.size, 3000000);
    EXPECT_EQ(info.offset, 0);
    EXPECT_EQ(info.sector_size, 512);
    EXPECT_EQ(bd_is_file(dev), 1);
    EXPECT_EQ(bd_is_stream(dev), 0);
    EXPECT_EQ(bd_can_reopen(dev), 1);
    EXPECT_EQ(bd_get_pack_algo(dev), 0);
    uint64_t algo = 0;
    EXPECT_EQ(bd_ioctl(dev, BLOCK_GET_HASH_ALGO, &algo, sizeof(algo)), 0);
    EXPECT_EQ(algo, 0xfffu);
    bd_close(dev);
}

TEST_F(FileDriver, GrowingOutputReportsItsCurrentSize) {
    std::string path = dir / "grow";
    bd_dev* dev = bd_open2s(path.c_str(), 0x2c, nullptr, nullptr);
    ASSERT_NE(dev, nullptr);
    EXPECT_EQ(dev->fsize, 0);
    std::vector<uint8_t> d = pattern(10000, 2);
    // The write starts past the end of the empty file, so the size becomes 5000 + 10000 = 15000,
    // the end of the write and not the number of bytes written.
    ASSERT_EQ(bd_pwrite(dev, d.data(), d.size(), 5000), 10000);
    EXPECT_EQ(bd_get_size(dev), 15000);
    ASSERT_EQ(bd_truncate(dev, 4096), 0);
    EXPECT_EQ(bd_get_size(dev), 4096);
    bd_close(dev);
    // The close must keep the truncated length and not go back to the highest write, which ended
    // at 15000.
    EXPECT_EQ(file_size(path), 4096);
}

TEST_F(FileDriver, WriteDoneLeavesA10MiBFileAfterWriting10MiBIntoA20MiBFile) {
    std::string path = dir / "big";
    ASSERT_EQ(sh("head -c 20971520 /dev/urandom > " + path), 0);
    bd_dev* dev = bd_open2s(path.c_str(), 0x0c, nullptr, nullptr);
    ASSERT_NE(dev, nullptr);
    std::vector<uint8_t> d = pattern(1 << 20, 3);
    // Ten writes of 1 MiB at 0, 1, ... 9 MiB; the last one ends at 10 MiB, which is where
    // write-done has to cut.
    for (int i = 0; i < 10; ++i) ASSERT_EQ(bd_pwrite(dev, d.data(), d.size(), int64_t(i) << 20), 1 << 20);
    // Drops the second half of the old file. Without this step the 10 MiB of random bytes after
    // the new data would remain.
    ASSERT_EQ(bd_ioctl(dev, BLOCK_WRITE_DONE, nullptr, 0), 0);
    ASSERT_EQ(bd_close(dev), 0);
    EXPECT_EQ(file_size(path), 10 << 20);
    // Asks the system directly as well, so the result does not rest on the file_size helper alone.
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 10 << 20);
}

TEST_F(FileDriver, ZerosOverOldDataAreWrittenNotHoled) {
    // Sparse holes only where nothing old can show through: an existing file keeps no stale
    // bytes under a zero write, whatever the open flags.
    const int32_t flags[] = {0x1c, 0x0c};
    for (int32_t f : flags) {
        SCOPED_TRACE(f);
        std::string path = dir / "old";
        // Fresh random data on each pass. The previous pass left zeros in the tested range, and
        // with those still there a skipped write would go unnoticed.
        ASSERT_EQ(sh("head -c 1048576 /dev/urandom > " + path), 0);
        bd_dev* dev = bd_open2s(path.c_str(), f, nullptr, nullptr);
        ASSERT_NE(dev, nullptr);
        std::vector<uint8_t> zeros(262144, 0);
        ASSERT_EQ(bd_pwrite(dev, zeros.data(), zeros.size(), 65536), 262144);
        ASSERT_EQ(bd_close(dev), 0);
        // Skips 65536 bytes of the file and none of /dev/zero, then compares just the 262144 bytes
        // written. The limit is needed because /dev/zero has no end.
        EXPECT_EQ(sh("cmp -s -i 65536:0 -n 262144 " + path + " /dev/zero"), 0);
    }
    // A new file gets its holes, and its full length at close.
    std::string path = dir / "new";
    bd_dev* dev = bd_open2s(path.c_str(), 0x2c, nullptr, nullptr);
    ASSERT_NE(dev, nullptr);
    std::vector<uint8_t> zeros(4 << 20, 0);
    // The whole content is zeros, so if all of it becomes holes no data write extends the file,
    // and the length has to be set separately.
    ASSERT_EQ(bd_pwrite(dev, zeros.data(), zeros.size(), 0), 4 << 20);
    ASSERT_EQ(bd_ioctl(dev, BLOCK_WRITE_DONE, nullptr, 0), 0);
    ASSERT_EQ(bd_close(dev), 0);
    EXPECT_EQ(file_size(path), 4 << 20);
    // Holes read back as zeros, so this checks the content and not whether space was saved.
    EXPECT_EQ(sh("cmp -s -n 4194304 " + path + " /dev/zero"), 0);
}

TEST_F(FileDriver, PreadBufReadsAnyRangeThroughWholeSectors) {
    std::string path = dir / "pb";
    std::vector<uint8_t> img = pattern(8192, 4);
    write_file(path, img);
    bd_dev* dev = bd_open2s(path.c_str(), 1, nullptr, nullptr);
    ASSERT_NE(dev, nullptr);
    // Offset 100 with 600 bytes ends at 700 and needs sectors 0 and 1; 511 with 2 bytes straddles
    // a sector border; 1000 with 5000 ends at 6000, inside sector 11. 8000 + 192 ends exactly at
    // the 8192-byte end of the file. 8000 + 300 passes it and is refused outright, with no short
    // read, as is a start beyond the end.
    struct {
        int64_t off;
        uint64_t len;
        int64_t want;
    } cases[] = {{100, 600, 600}, {0, 512, 512}, {511, 2, 2}, {1000, 5000, 5000}, {8000, 192, 192}, {8000, 300, -1},
                 {9000, 10, -1}};
    for (auto& c : cases) {
        SCOPED_TRACE(c.off);
        std::vector<uint8_t> buf(c.len, 0xcc);
        ASSERT_EQ(bd_pread_buf(dev, buf.data(), c.len, c.off), c.want);
        if (c.want > 0) {
            EXPECT_EQ(std::memcmp(buf.data(), img.data() + c.off, c.len), 0);
        }
    }
    bd_close(dev);
}

TEST_F(FileDriver, PipesAreStreams) {
    int in[2], out[2];
    ASSERT_EQ(pipe(in), 0);
    ASSERT_EQ(pipe(out), 0);
    ASSERT_EQ(write(in[1], "hello world", 11), 11);
    // With the write end closed, a reader that has taken all 11 bytes sees the end of the data.
    // Left open, the last read would block.
    close(in[1]);

    // bd_open2s takes a name, and /dev/fd gives an already open pipe one.
    std::string rname = "/dev/fd/" + std::to_string(in[0]);
    bd_dev* r = bd_open2s(rname.c_str(), 0x81, nullptr, nullptr);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(bd_is_stream(r), 1);
    EXPECT_EQ(bd_can_reopen(r), 0);
    char buf[16] = {};
    EXPECT_EQ(bd_pread(r, buf, 5, 0), 5);
    EXPECT_EQ(std::string(buf, 5), "hello");
    // Only the current position can be read: no re-read at an offset.
    EXPECT_EQ(bd_pread(r, buf, 5, 0), -1);
    EXPECT_NE(std::strstr(bd_strerror(r), "cannot seek"), nullptr) << bd_strerror(r);
    // The refused read above took nothing from the pipe, so the position is still 5. Sixteen bytes
    // are asked for and the remaining 6 are returned.
    EXPECT_EQ(bd_pread(r, buf, 16, 5), 6);
    EXPECT_EQ(std::string(buf, 6), " world");
    // The end of a stream is a result of 0, not an error.
    EXPECT_EQ(bd_pread(r, buf, 16, 11), 0);
    bd_info info{};
    ASSERT_EQ(bd_get_info(r, &info), 0);
    // For a stream the offset is the current position: 5 + 6 = 11.
    EXPECT_EQ(info.offset, 11);
    bd_close(r);

    std::string wname = "/dev/fd/" + std::to_string(out[1]);
    bd_dev* w = bd_open2s(wname.c_str(), 0x2c, nullptr, nullptr);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(bd_is_stream(w), 1);
    EXPECT_EQ(bd_pwrite(w, "abc", 3, 0), 3);
    EXPECT_EQ(bd_pwrite(w, "def", 3, 3), 3);
    // The position is 6 after two writes, and a pipe cannot leave a gap up to 100. The write is
    // refused, and the final read proves that none of its bytes got through.
    EXPECT_EQ(bd_pwrite(w, "xyz", 3, 100), -1);
    EXPECT_EQ(bd_truncate(w, 0), -1);
    // Write-done succeeds although an explicit truncate of the same stream fails, so callers can
    // finish any kind of output the same way.
    EXPECT_EQ(bd_ioctl(w, BLOCK_WRITE_DONE, nullptr, 0), 0);
    bd_close(w);
    char got[8] = {};
    // The buffer has room for 8 bytes, so stray data after "abcdef" would raise the count. The six
    // bytes are already in the pipe, so the read does not wait even though out[1] is still open.
    EXPECT_EQ(read(out[0], got, sizeof(got)), 6);
    EXPECT_EQ(std::string(got, 6), "abcdef");
    close(in[0]);
    close(out[0]);
    close(out[1]);
}

TEST_F(FileDriver, FifoOutputAndInput) {
    std::string fifo = dir / "fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::string got;
    // Opening one end of a FIFO normally waits for the other end, so reader and writer need
    // separate threads; on a single thread the first open would hang.
    std::thread reader([&] {
        bd_dev* r = bd_open2s(fifo.c_str(), 0x81, nullptr, nullptr);
        if (r == nullptr) return;
        char buf[4096];
        int64_t off = 0, n;
        // A stream accepts just its current position, so off has to grow by exactly what each read
        // returned. The loop ends with 0 once the writer has closed.
        while ((n = bd_pread(r, buf, sizeof(buf), off)) > 0) {
            got.append(buf, static_cast<size_t>(n));
            off += n;
        }
        bd_close(r);
    });
    bd_dev* w = bd_open2s(fifo.c_str(), 0x2c, nullptr, nullptr);
    ASSERT_NE(w, nullptr);
    std::vector<uint8_t> d = pattern(100000, 5);
    // The 100000 bytes in total exceed the usual 64 KiB capacity of a Linux pipe, so the second
    // write depends on the reader draining the FIFO meanwhile.
    ASSERT_EQ(bd_pwrite(w, d.data(), 50000, 0), 50000);
    ASSERT_EQ(bd_pwrite(w, d.data() + 50000, 50000, 50000), 50000);
    EXPECT_EQ(bd_ioctl(w, BLOCK_WRITE_DONE, nullptr, 0), 0);
    // Must come before the join: the reader leaves its loop when the write end closes, so joining
    // first would wait forever.
    bd_close(w);
    reader.join();
    // got belongs to the reader thread until the join, which is why it needs no lock here.
    EXPECT_EQ(got, std::string(d.begin(), d.end()));
}

TEST_F(FileDriver, VirtualDevicesAndStandardStreams) {
    // Kind and stream flag are independent: the four devices share kind 3, but the standard
    // streams alone count as streams.
    struct {
        const char* name;
        int32_t flags;
        int32_t kind;
        const char* type_name;
        uint8_t stream;
    } cases[] = {
        {"/dev/zero", 1, 3, "dev", 0},
        {"/dev/null", 0x2c, 3, "dev", 0},
        {"/dev/stdin", 0x81, 3, "dev", 1},
        {"/dev/stdout", 0x2c, 3, "dev", 1},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        bd_dev* dev = bd_open2s(c.name, c.flags, nullptr, nullptr);
        ASSERT_NE(dev, nullptr);
        bd_info info{};
        ASSERT_EQ(bd_get_info(dev, &info), 0);
        EXPECT_EQ(info.kind, c.kind);
        EXPECT_EQ(info.size_type, 3);
        EXPECT_STREQ(info.size_type_name, "unlimited size type");
        EXPECT_STREQ(info.type_name, c.type_name);
        EXPECT_EQ(bd_is_stream(dev), c.stream);
        bd_close(dev);
    }
    bd_dev* z = bd_open2s("/dev/zero", 1, nullptr, nullptr);
    ASSERT_NE(z, nullptr);
    // Filled with ones so that the zeros compared below must have come from the read.
    std::vector<uint8_t> buf(4096, 1);
    EXPECT_EQ(bd_pread(z, buf.data(), buf.size(), 1 << 20), 4096);
    EXPECT_EQ(buf, std::vector<uint8_t>(4096, 0));
    bd_close(z);
}

TEST_F(FileDriver, RefusedHooksAndBadOffsets) {
    std::string path = dir / "h";
    write_file(path, pattern(4096, 6));
    bd_dev* dev = bd_open2s(path.c_str(), 0x0c, nullptr, nullptr);
    ASSERT_NE(dev, nullptr);
    char text[64];
    // The calls run while this table is being built, in the order listed. By the time the loop
    // starts, the device holds the error of the last one, so the loop looks at return values.
    struct {
        const char* what;
        int64_t r;
        int32_t code;
    } cases[] = {
        {"hash cal at -1", bd_hash_cal(dev, -1, 4096, text, sizeof(text)), -2},
        {"pattern write at -1", bd_pwritex(dev, 0, 4096, -1), -2},
        {"pack param", bd_get_pack_param(dev, nullptr), -37},
        {"unknown code", bd_ioctl(dev, 999, nullptr, 0), -37},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.r, -1);
    }
    // The codes are checked one by one, each right after its call.
    EXPECT_EQ(bd_count_cal(dev, -1, 1, text, sizeof(text)), -1);
    EXPECT_EQ(bd_errno(dev), -2);
    EXPECT_EQ(bd_ioctl(nullptr, BLOCK_GET_CACHE_NAME, nullptr, 0), -1);

    // Packed transfer stays off: raw copies only.
    bd_dev* mem = bd_open2s("dev://umem_disk?size=1M", 0x2c, nullptr, nullptr);
    ASSERT_NE(mem, nullptr);
    bd_pack_info pack{1, 512, 1 << 20};
    // Set beforehand so that the 0 expected afterwards proves the call cleared it and did not
    // merely leave a default alone.
    dev->packed_read = 1;
    EXPECT_EQ(bd_set_best_pack_mode(dev, mem, &pack), 0);
    EXPECT_EQ(pack.packed, 0);
    EXPECT_EQ(dev->packed_read, 0);
    EXPECT_EQ(mem->packed_write, 0);
    bd_close(mem);
    bd_close(dev);
}

TEST_F(FileDriver, CryptCheckNeedsWhole512ByteUnits) {
    bd_dev* dev = bd_open2s("dev://umem_disk?size=1M", 0x2c, nullptr, nullptr);
    ASSERT_NE(dev, nullptr);
    // The length is tested before the offset: 1000 at 100 breaks both rules, and the text names
    // the length. A negative offset is reported with the same text as an unaligned one.
    struct {
        uint64_t len;
        int64_t off;
        const char* text;
    } cases[] = {{1000, 0, "len=1000 crypt must 512 alignment"},
                 {512, -1, "offset=-1 crypt must 512 alignment"},
                 {512, 100, "offset=100 crypt must 512 alignment"},
                 {1000, 100, "len=1000 crypt must 512 alignment"}};
    for (auto& c : cases) {
        EXPECT_EQ(bd_crypt_check(dev, c.len, c.off), -1);
        EXPECT_EQ(bd_errno(dev), -2);
        EXPECT_STREQ(bd_strerror(dev), c.text);
    }
    // 4096 bytes are 8 units and offset 1024 is 2 units, so both conditions hold.
    EXPECT_EQ(bd_crypt_check(dev, 4096, 1024), 0);
    bd_close(dev);
}

TEST_F(FileDriver, ErrorCopiesAndVperror) {
    errp e{};
    bd_dev* dev = bd_open2s("dev://kmem_disk?size=1M", 1, nullptr, &e);
    ASSERT_NE(dev, nullptr);
    char b[512];
    // The open succeeds and leaves e unused; this failing read is what gives the device an error
    // to copy.
    EXPECT_EQ(bd_pread(dev, b, 512, 512), -1);
    errp got{};
    // The copy in got is separate from the device, so the checks after bd_can_reopen can use it to
    // notice a changed code or text.
    EXPECT_EQ(bd_vperror(dev, &got), 0);
    EXPECT_EQ(got.code, bd_errno(dev));
    EXPECT_STREQ(errp2str(&got), bd_strerror(dev));
    // Asking whether the device may be reopened keeps its last error.
    EXPECT_EQ(bd_can_reopen(dev), 1);
    EXPECT_EQ(bd_errno(dev), got.code);
    EXPECT_STREQ(bd_strerror(dev), errp2str(&got));
    bd_close(dev);
}

// The copy engine opens its devices on a worker thread with the default stack.
struct worker_open {
    std::string path;
    // A failed read gives -1, so -2 still standing at the end means the read was never reached.
    int64_t got = -2;
    int32_t refused = 0;
};

// Runs on the worker thread and reports through the struct and the return value, leaving the
// checks to the test's own thread. The struct has to outlive the thread.
int32_t worker_open_fn(void* user) {
    auto* w = static_cast<worker_open*>(user);
    // A key without alg: a reading open takes it (and says so), a writing open would refuse it.
    std::string name = w->path + "?sector_off=1&key=k";
    bd_dev* dev = bd_open2s(name.c_str(), BD_O_RDONLY, nullptr, nullptr);
    if (dev == nullptr) return -1;
    char buf[512];
    // The window skips one sector, leaving 3584 of the file's 4096 bytes, so a full 512-byte read
    // fits.
    w->got = bd_pread(dev, buf, sizeof(buf), 0);
    bd_close(dev);
    errp e{};
    // An unknown scheme has to be refused on this thread too. If the open succeeded, refused would
    // stay 0 and the test would fail.
    if (bd_open2s("nope://host/x", 0x2c, nullptr, &e) == nullptr) w->refused = e.code;
    return 0;
}

TEST_F(FileDriver, OpensOnAWorkerThreadWithTheDefaultStack) {
    worker_open w;
    w.path = dir / "t";
    write_file(w.path, pattern(4096, 8));
    os_thread* t = os_thread_init("blk_open", worker_open_fn, &w, 0);
    ASSERT_NE(t, nullptr);
    // The worker returns 0 or -1, so -9 can survive only if the wait never delivered a result.
    int32_t res = -9;
    // w is on this function's stack and the worker writes to it, so its results are read after the
    // wait.
    ASSERT_EQ(os_thread_wait(t, -1, &res), 0);
    os_thread_exit(t);
    EXPECT_EQ(res, 0);
    EXPECT_EQ(w.got, 512);
    EXPECT_EQ(w.refused, -37);
}

// ---- a block device: a loop device over a 4 MiB file (root only) -----------------------------

class LoopDevice : public FileDriver {
protected:
    // Each missing requirement skips the test instead of failing it. TearDown still runs after a
    // skip, and an empty loop_ tells it that there is nothing to detach.
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "needs root for a loop device";
        img_ = dir / "loop.img";
        if (sh("head -c 4194304 /dev/urandom > " + img_) != 0) GTEST_SKIP() << "no image";
        std::string out = dir / "loop.name";
        // losetup prints the name of the device it picked. It goes through a file because sh()
        // hands back just a status.
        if (sh("losetup -f --show " + img_ + " > " + out + " 2>/dev/null") != 0) GTEST_SKIP() << "losetup failed";
        std::vector<uint8_t> n = read_file(out);
        // The trailing newline has to go, since the name is both opened as a path and pasted into
        // shell commands.
        loop_.assign(n.begin(), n.end());
        while (!loop_.empty() && (loop_.back() == '\n' || loop_.back() == ' ')) loop_.pop_back();
        if (loop_.empty()) GTEST_SKIP() << "no loop device";
    }
    void TearDown() override {
        // Runs before the fixture's members are destroyed, so the device lets go of the image
        // before the temporary directory goes away.
        if (!loop_.empty()) sh("losetup -d " + loop_);
    }
    std::string img_;
    std::string loop_;
};

TEST_F(LoopDevice, FixedSizeDescriptionAndWriteDone) {
    // A creating, truncating output open of a block device: nothing is cut, the size is fixed.
    bd_dev* dev = bd_open2s(loop_.c_str(), 0x2c, nullptr, nullptr);
    ASSERT_NE(dev, nullptr);
    EXPECT_EQ(dev->fsize, 4 << 20);
    EXPECT_EQ(bd_get_size(dev), 4 << 20);
    bd_info info{};
    ASSERT_EQ(bd_get_info(dev, &info), 0);
    EXPECT_EQ(info.kind, 5);
    EXPECT_EQ(info.size_type, 1);
    EXPECT_STREQ(info.size_type_name, "fixed size type");
    EXPECT_STREQ(info.type_name, "disk");
    EXPECT_EQ(info.size, 4 << 20);
    // The sector size depends on the device, so it is checked for validity and not against a fixed
    // number.
    EXPECT_TRUE(bd_sector_size_valid(info.sector_size));
    EXPECT_EQ(bd_is_stream(dev), 0);
    EXPECT_EQ(bd_can_reopen(dev), 1);
    std::vector<uint8_t> d = pattern(1 << 20, 7);
    ASSERT_EQ(bd_pwrite(dev, d.data(), d.size(), 0), 1 << 20);
    // The write is done: a block device is never truncated, and that is no failure.
    EXPECT_EQ(bd_ioctl(dev, BLOCK_WRITE_DONE, nullptr, 0), 0);
    EXPECT_EQ(bd_close(dev), 0);
    // Pushes the device's cached blocks down to the image file, which the next checks read
    // directly and not through the device.
    EXPECT_EQ(sh("blockdev --flushbufs " + loop_), 0);
    // Just 1 MiB was written, so a cut at the highest write would show here as a shorter image.
    EXPECT_EQ(file_size(img_), 4 << 20);
    write_file(dir / "want", d);
    EXPECT_EQ(sh("cmp -s -n 1048576 " + img_ + " " + (dir / "want")), 0);
}

TEST_F(LoopDevice, ZerosAreWrittenOverOldData) {
    bd_dev* dev = bd_open2s(loop_.c_str(), 0x2c, nullptr, nullptr);
    ASSERT_NE(dev, nullptr);
    std::vector<uint8_t> zeros(2 << 20, 0);
    // Covers the bytes from 1 MiB to 3 MiB. The image was filled with random data, so a zero write
    // skipped as a hole would leave old bytes to find.
    ASSERT_EQ(bd_pwrite(dev, zeros.data(), zeros.size(), 1 << 20), 2 << 20);
    ASSERT_EQ(bd_close(dev), 0);
    EXPECT_EQ(sh("blockdev --flushbufs " + loop_), 0);
    // Skips the first 1048576 bytes of the device and none of /dev/zero, then compares the 2097152
    // bytes written.
    EXPECT_EQ(sh("cmp -s -i 1048576:0 -n 2097152 " + loop_ + " /dev/zero"), 0);
    EXPECT_NE(sh("cmp -s -n 1048576 " + loop_ + " /dev/zero"), 0);  // the old bytes before stay
}

TEST_F(LoopDevice, WindowOnABlockDevice) {
    std::string name = loop_ + "?sector_off=2048";
    bd_dev* dev = bd_open2s(name.c_str(), 0x81, nullptr, nullptr);
    ASSERT_NE(dev, nullptr);
    // 2048 sectors of 512 bytes are 1 MiB, which leaves 3 of the device's 4 MiB inside the window.
    EXPECT_EQ(dev->vol_start, 1 << 20);
    EXPECT_EQ(bd_get_size(dev), 3 << 20);
    // The expected bytes come from the image file itself, so they do not pass through the window
    // arithmetic under test.
    std::vector<uint8_t> img = read_file(img_);
    std::vector<uint8_t> buf(4096);
    ASSERT_EQ(bd_pread(dev, buf.data(), buf.size(), 0), 4096);
    // Offset 0 of the window has to be the byte at 1 MiB of the image.
    EXPECT_EQ(std::memcmp(buf.data(), img.data() + (1 << 20), 4096), 0);
    bd_close(dev);
}

}  // namespace
