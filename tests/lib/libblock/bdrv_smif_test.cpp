// Driver "smif" through the block layer: the E01 writer's guards (writes in order only, no
// replacement without truncation, values checked before anything is removed, an incomplete
// last sector), reads at the end of an image, and the loader's states, each in a process of its
// own (the libraries are loaded once per process).
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>

#include "block_test_util.h"
#include "libblock/block.h"
#include "support/zqtest.h"

namespace {

using namespace blktest;

constexpr int32_t k_create = BD_O_RDWR | BD_O_CREATE | BD_O_TRUNC;

struct open_result {
    bd_dev* dev;
    std::string err;
};

open_result open_dev(const std::string& name, int32_t oflag) {
    errp e{};
    bd_dev* d = bd_open2s(name.c_str(), oflag | BD_O_PROBE, nullptr, &e);
    return {d, d == nullptr ? errp2str(&e) : ""};
}

// An image made by ewfacquire from 64 KiB of data; its first segment's bytes.
std::string make_old_image(const TempDir& t) {
    write_file(t / "old.raw", pattern(64 << 10, 3));
    if (sh("ewfacquire -u -q -t '" + (t / "img") + "' '" + (t / "old.raw") + "' >/dev/null") != 0) return {};
    const auto b = read_file(t / "img.E01");
    return std::string(b.begin(), b.end());
}

TEST(SmifE01, WritesOutOfOrderAreRefusedBeforeTheLibrarySeesThem) {
    TempDir t;
    open_result o = open_dev(t / "img.e01", k_create);
    ASSERT_NE(o.dev, nullptr) << o.err;
    const auto data = pattern(8192, 1);
    EXPECT_LT(bd_pwrite(o.dev, data.data(), 512, 512), 0);
    EXPECT_NE(std::string(bd_strerror(o.dev)).find("written in order"), std::string::npos) << bd_strerror(o.dev);
    EXPECT_EQ(bd_pwrite(o.dev, data.data(), 4096, 0), 4096);
    EXPECT_LT(bd_pwrite(o.dev, data.data() + 4096, 4096, 0), 0);  // a rewrite of written bytes
    EXPECT_EQ(bd_pwrite(o.dev, data.data() + 4096, 4096, 4096), 4096) << bd_strerror(o.dev);
    uint32_t can = 1;
    ASSERT_EQ(bd_ioctl(o.dev, BLOCK_CAN_REOPEN, &can, sizeof(can)), 0);
    EXPECT_EQ(can, 0u);
    EXPECT_EQ(bd_close(o.dev), 0);
    EXPECT_EQ(sh("ewfverify -q '" + (t / "img.E01") + "' >/dev/null"), 0);
    write_file(t / "want.raw", data);
    EXPECT_EQ(sh("ewfexport -u -q -f raw -t '" + (t / "got") + "' '" + (t / "img.E01") + "' >/dev/null && cmp '" +
                 (t / "got.raw") + "' '" + (t / "want.raw") + "'"),
              0);
}

TEST(SmifE01, AWriteOnlyOpenCreatesTheImageToo) {
    TempDir t;
    open_result o = open_dev(t / "w.E01", BD_O_WRONLY | BD_O_CREATE | BD_O_TRUNC);
    ASSERT_NE(o.dev, nullptr) << o.err;
    const auto data = pattern(4096, 5);
    EXPECT_EQ(bd_pwrite(o.dev, data.data(), data.size(), 0), 4096);
    EXPECT_EQ(bd_close(o.dev), 0);
    EXPECT_EQ(sh("ewfverify -q '" + (t / "w.E01") + "' >/dev/null"), 0);
}

TEST(SmifE01, ALastSectorThatIsNotWholeFailsTheClose) {
    TempDir t;
    open_result o = open_dev(t / "img.E01", k_create);
    ASSERT_NE(o.dev, nullptr) << o.err;
    const auto data = pattern(1000, 2);
    EXPECT_EQ(bd_pwrite(o.dev, data.data(), data.size(), 0), 1000);
    EXPECT_NE(bd_close(o.dev), 0);
}

TEST(SmifE01, AnExistingImageIsKeptWhenTheOpenIsRefused) {
    TempDir t;
    const std::string before = make_old_image(t);
    ASSERT_FALSE(before.empty());
    struct {
        const char* what;
        std::string name;
        int32_t oflag;
        const char* message;
    } cases[] = {
        {"create without truncation", t / "img.E01", BD_O_RDWR | BD_O_CREATE, "exists"},
        {"bad sector size", t / "img.E01?sector_size=1000", k_create, "url param sector_size=1000 invalid"},
        {"announced size not whole sectors", t / "img.E01?fsize=1000", k_create, "not a whole number"},
        {"pack_level out of range", t / "img.E01?pack_level=3", k_create, "url param pack_level=3 invalid"},
        {"write without create", t / "img.E01", BD_O_RDWR, "Only supports creating and writing files"},
        {"resume", t / "img.E01", BD_O_RDWR | BD_O_CREATE | BD_O_APPEND, "This format does not support resume"},
        {"vhd for writing", t / "x.vhd", k_create, "Only read-only operations are supported"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        open_result o = open_dev(c.name, c.oflag);
        EXPECT_EQ(o.dev, nullptr);
        if (o.dev != nullptr) bd_close(o.dev);
        EXPECT_NE(o.err.find(c.message), std::string::npos) << o.err;
        const auto now = read_file(t / "img.E01");
        EXPECT_TRUE(std::string(now.begin(), now.end()) == before);
    }
}

TEST(SmifRead, AReadAtTheMediaSizeReturnsNothing) {
    TempDir t;
    write_file(t / "disk.raw", pattern(1 << 20, 4));
    ASSERT_EQ(sh("qemu-img convert -O vpc -o subformat=fixed '" + (t / "disk.raw") + "' '" + (t / "d.vhd") + "'"), 0);
    open_result o = open_dev(t / "d.vhd", BD_O_RDONLY);
    ASSERT_NE(o.dev, nullptr) << o.err;
    const int64_t size = bd_get_size(o.dev);
    ASSERT_GE(size, 1 << 20);
    std::vector<uint8_t> buf(4096);
    EXPECT_EQ(bd_pread(o.dev, buf.data(), buf.size(), size), 0);
    EXPECT_EQ(bd_pread(o.dev, buf.data(), buf.size(), 0), 4096);
    EXPECT_TRUE(std::equal(buf.begin(), buf.end(), pattern(1 << 20, 4).begin()));
    bd_info info{};
    ASSERT_EQ(bd_ioctl(o.dev, BLOCK_GET_INFO, &info, sizeof(info)), 0);
    EXPECT_STREQ(info.type_name, "vhdi");
    EXPECT_LT(bd_pwrite(o.dev, buf.data(), 512, 0), 0);
    EXPECT_EQ(bd_close(o.dev), 0);
}

// The loader's states: each case runs in a fresh process of this binary and exits 0 when it
// saw what it expects.
[[noreturn]] void no_library_case() {
    static const char* const none[] = {"/nonexistent/libnothing.so", nullptr};
    for (uint32_t id = 1; id <= 5; ++id) bd_smif_set_candidates_for_test(id, none);
    TempDir t;
    write_file(t / "a.E01", pattern(4096, 1));
    open_result o = open_dev(t / "a.E01", BD_O_RDONLY);
    // The name still reaches the smif driver, which has no library for it.
    const bool ok = o.dev == nullptr && o.err.find("libyal drv init failed") != std::string::npos &&
                    bd_get_drv_type((t / "a.E01").c_str()) == static_cast<int32_t>(BD_DRV_SMIF);
    std::fprintf(stderr, "err=[%s]\n", o.err.c_str());
    _exit(ok ? 0 : 1);
}

[[noreturn]] void no_version_case() {
    TempDir t;
    // A library that exports one call of libvmdk but not its version.
    std::FILE* f = std::fopen((t / "fake.c").c_str(), "w");
    std::fputs("int libvmdk_handle_open(void* h, const char* n, int a, void** e) { return -1; }\n", f);
    std::fclose(f);
    if (sh("cc -shared -fPIC -o '" + (t / "libfakevmdk.so") + "' '" + (t / "fake.c") + "'") != 0) _exit(2);
    static std::string so;
    so = t / "libfakevmdk.so";
    static const char* fake[] = {so.c_str(), nullptr};
    bd_smif_set_candidates_for_test(1, fake);
    zqtest::LogCapture cap;
    cap.set_level(LOG2_VERB);
    write_file(t / "d.vhd", pattern(4096, 1));
    bd_init();
    open_result o = open_dev(t / "d.vhd", BD_O_RDONLY);
    const bool ok = o.dev == nullptr && o.err.find("libyal init failed") != std::string::npos &&
                    cap.contains("libvmdk error: Is not a valid module") && !cap.contains("libvhdi ver=");
    std::fprintf(stderr, "err=[%s]\n", o.err.c_str());
    _exit(ok ? 0 : 1);
}

class SmifLoader : public ::testing::Test {
protected:
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(SmifLoader, WithoutAnyLibraryAnImageNameFailsClearly) {
    EXPECT_EXIT(no_library_case(), ::testing::ExitedWithCode(0), "");
}

TEST_F(SmifLoader, ALibraryWithoutGetVersionStopsTheLoading) {
    EXPECT_EXIT(no_version_case(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
