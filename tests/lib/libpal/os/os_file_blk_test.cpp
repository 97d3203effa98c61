// Block devices through the file layer, on loop devices (root only; skipped when losetup does
// not work here): size and sector size against blockdev(8), and zero runs written onto a device
// that holds old data (checked with cmp).
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include "libpal/basic/pal_mem.h"
#include "libpal/os/pal_file.h"
#include "support/testfs.h"
#include "support/zqtest.h"

namespace {

std::string sh(const std::string& cmd) { return zqtest::trim_end(zqtest::run_output(cmd), "\n "); }
int sh_rc(const std::string& cmd) { return zqtest::run_shell(cmd); }

// A loop device over a sparse image in a temporary directory; detached and removed afterwards.
class LoopDev {
public:
    LoopDev(int64_t size, int sector) {
        char tmpl[] = "/tmp/os_file_blk_test.XXXXXX";
        if (mkdtemp(tmpl) == nullptr) return;
        dir_ = tmpl;
        img_ = dir_ + "/disk.img";
        if (getuid() != 0) return;
        if (sh_rc("truncate -s " + std::to_string(size) + " '" + img_ + "'") != 0) return;
        dev_ = sh("losetup -f --show -b " + std::to_string(sector) + " '" + img_ + "' 2>/dev/null");
        if (dev_.rfind("/dev/", 0) != 0) dev_.clear();
    }
    ~LoopDev() {
        if (!dev_.empty()) sh_rc("losetup -d '" + dev_ + "'");
        if (!dir_.empty()) sh_rc("rm -rf '" + dir_ + "'");
    }
    const std::string& dev() const { return dev_; }
    std::string path(const std::string& name) const { return dir_ + "/" + name; }

private:
    std::string dir_, img_, dev_;
};

#define NEED_LOOP(l)                                                      \
    do {                                                                  \
        if ((l).dev().empty()) GTEST_SKIP() << "no loop device (root and losetup needed)"; \
    } while (0)

TEST(BlockDevice, SizeSectorSizeAndInformation) {
    struct Case {
        int64_t size;
        int sector;
    } cases[] = {{8 << 20, 512}, {8 << 20, 4096}, {(3 << 20) + 512, 512}};
    for (const Case& c : cases) {
        LoopDev l(c.size, c.sector);
        NEED_LOOP(l);
        std::string want_size = sh("blockdev --getsize64 " + l.dev());
        std::string want_ss = sh("blockdev --getss " + l.dev());
        ASSERT_EQ(want_ss, std::to_string(c.sector));
        os_file* f = os_file_open(l.dev().c_str(), OS_FILE_RDONLY);
        ASSERT_NE(f, nullptr) << l.dev() << ": " << strerror(errno);
        EXPECT_STREQ(f->ops->name, "file");
        EXPECT_EQ(std::to_string(os_file_size(f)), want_size) << c.sector;
        ASSERT_EQ(os_file_seek(f, 4096, SEEK_SET), 4096);
        os_file_info info;
        std::memset(&info, 0x55, sizeof(info));
        info.sector_size = 0;
        ASSERT_TRUE(os_file_ioctl(f, OS_FILE_GET_INFO, &info, sizeof(info)));
        EXPECT_EQ(info.type, 5);
        EXPECT_EQ(std::to_string(info.size), want_size);
        EXPECT_EQ(std::to_string(info.sector_size), want_ss);
        EXPECT_EQ(info.offset, 4096);
        EXPECT_EQ(os_file_offset(f), 4096);
        // A loop device reports no vendor or model.
        EXPECT_STREQ(info.name, "");
        os_file_stat st{};
        ASSERT_TRUE(os_file_ioctl(f, OS_FILE_GET_STAT, &st, sizeof(st)));
        EXPECT_TRUE(S_ISBLK(st.mode));
        EXPECT_EQ(st.type, 2u);
        EXPECT_TRUE(os_file_close(f));
    }
}

// A clone or zero wipe onto a device must overwrite the old bytes: the sparse flag (and even a
// truncation flag) has no effect on a block device.
TEST(BlockDevice, ZeroRunsOverwriteOldData) {
    constexpr int64_t K = 0x10000;
    LoopDev l(4 << 20, 512);
    NEED_LOOP(l);
    ASSERT_EQ(sh_rc("head -c 4194304 /dev/zero | tr '\\0' '\\377' > " + l.dev()), 0);
    ASSERT_EQ(sh_rc("sync"), 0);

    std::string data(static_cast<size_t>(20 * K), '\0');
    for (int64_t i = 2 * K; i < 3 * K; ++i) data[static_cast<size_t>(i)] = 'D';
    for (int64_t i = 19 * K; i < 20 * K; ++i) data[static_cast<size_t>(i)] = 'E';
    constexpr int64_t at = 3 * K;

    os_file* f = os_file_open(l.dev().c_str(), OS_FILE_WRONLY | OS_FILE_SPARSE | OS_FILE_TRUNC);
    ASSERT_NE(f, nullptr) << strerror(errno);
    EXPECT_EQ(f->sparse, 0);
    EXPECT_EQ(os_file_pwrit(f, data.data(), data.size(), at), static_cast<int64_t>(data.size()));
    // A whole zero buffer (a zero wipe's step).
    std::string zeros(static_cast<size_t>(K), '\0');
    EXPECT_EQ(os_file_pwrit(f, zeros.data(), zeros.size(), 40 * K), K);
    EXPECT_TRUE(os_file_fsync(f));
    EXPECT_TRUE(os_file_close(f));

    std::string ref(static_cast<size_t>(4 << 20), '\xff');
    ref.replace(static_cast<size_t>(at), data.size(), data);
    ref.replace(static_cast<size_t>(40 * K), zeros.size(), zeros);
    {
        std::ofstream out(l.path("ref"), std::ios::binary);
        out.write(ref.data(), static_cast<std::streamsize>(ref.size()));
    }
    EXPECT_EQ(sh_rc("cmp -s " + l.dev() + " '" + l.path("ref") + "'"), 0);
    EXPECT_EQ(sh("blockdev --getsize64 " + l.dev()), std::to_string(4 << 20));  // unchanged
}

// The media name comes from the kernel's vendor and model of the disk. Uses a private node of
// the first disk that reports them, opened read-only.
TEST(BlockDevice, MediaNameFromSysfs) {
    if (getuid() != 0) GTEST_SKIP() << "root needed";
    std::string disk = sh("for d in /sys/block/*; do case $(basename $d) in loop*|ram*|zram*) continue;; esac; "
                          "if [ -e $d/device/model ] || [ -e $d/device/vendor ]; then basename $d; break; fi; done");
    if (disk.empty()) GTEST_SKIP() << "no disk with a vendor or model";
    std::string vendor = sh("cat /sys/block/" + disk + "/device/vendor 2>/dev/null | xargs");
    std::string model = sh("cat /sys/block/" + disk + "/device/model 2>/dev/null | xargs");
    std::string want = vendor.empty() ? model : (model.empty() ? vendor : vendor + " " + model);
    unsigned maj = 0, min = 0;
    ASSERT_EQ(sscanf(sh("cat /sys/block/" + disk + "/dev").c_str(), "%u:%u", &maj, &min), 2);

    char tmpl[] = "/tmp/os_file_blk_node.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    std::string node = std::string(tmpl) + "/disk";
    if (mknod(node.c_str(), S_IFBLK | 0600, makedev(maj, min)) != 0) {
        rmdir(tmpl);
        GTEST_SKIP() << "mknod: " << strerror(errno);
    }
    os_file* f = os_file_open(node.c_str(), OS_FILE_RDONLY);
    if (f != nullptr) {
        os_file_info info{};
        EXPECT_TRUE(os_file_ioctl(f, OS_FILE_GET_INFO, &info, sizeof(info)));
        EXPECT_EQ(info.type, 5);
        EXPECT_EQ(std::string(info.name), want.substr(0, sizeof(info.name) - 1));
        EXPECT_TRUE(os_file_close(f));
    } else {
        // The disk may not be opened here (device policy): the name is taken from the file's
        // name all the same, so ask through a record that carries the node's name.
        f = os_file_open("/dev/null", OS_FILE_RDONLY);
        ASSERT_NE(f, nullptr);
        os_free(f->path);
        f->path = os_strdup(node.c_str());
        os_file_info info{};
        EXPECT_TRUE(os_file_ioctl(f, OS_FILE_GET_INFO, &info, sizeof(info)));
        EXPECT_EQ(std::string(info.name), want.substr(0, sizeof(info.name) - 1));
        EXPECT_TRUE(os_file_close(f));
    }
    unlink(node.c_str());
    rmdir(tmpl);
}

}  // namespace
