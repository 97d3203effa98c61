// RAM disk (dev://umem_disk) and memory check (dev://kmem_disk) drivers.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "lib/libblock/block_test_util.h"
#include "libblock/block.h"
#include "libpal/os/pal_host.h"
#include "support/zqtest.h"

using namespace blktest;

namespace {

class MemDrivers : public ::testing::Test {
protected:
    static void SetUpTestSuite() { bd_init(); }
};

// MemAvailable as the kernel reports it now.
uint64_t mem_avail_now() {
    std::ifstream in("/proc/meminfo");
    std::string key;
    uint64_t kb = 0;
    std::string unit;
    while (in >> key >> kb >> unit)
        if (key == "MemAvailable:") return kb * 1024;
    return 0;
}

TEST_F(MemDrivers, RamDiskReadsZerosUntilWrittenAndClipsAtItsEnd) {
    errp e{};
    bd_dev* dev = bd_open2s("dev://umem_disk?size=1M", 0x2c, nullptr, &e);
    ASSERT_NE(dev, nullptr) << errp2str(&e);
    EXPECT_EQ(dev->drv->type, BD_DRV_MEM);
    EXPECT_EQ(dev->fsize, 1 << 20);
    EXPECT_EQ(dev->sector_size, 512);
    EXPECT_EQ(dev->self_pos, 0);
    EXPECT_EQ(bd_get_size(dev), 1 << 20);

    std::vector<uint8_t> buf(4096, 0xee);
    ASSERT_EQ(bd_pread(dev, buf.data(), buf.size(), 12345), 4096);
    EXPECT_EQ(buf, std::vector<uint8_t>(4096, 0));

    std::vector<uint8_t> data = pattern(512, 9);
    EXPECT_EQ(bd_pwrite(dev, data.data(), 512, (1 << 20) - 100), 100);
    EXPECT_EQ(bd_pread(dev, buf.data(), 512, (1 << 20) - 100), 100);
    EXPECT_EQ(std::memcmp(buf.data(), data.data(), 100), 0);
    EXPECT_EQ(bd_pread(dev, buf.data(), 512, 1 << 20), 0);
    EXPECT_EQ(bd_pwrite(dev, data.data(), 512, 1 << 20), 0);
    EXPECT_EQ(bd_pwrite(dev, data.data(), 512, (1 << 20) + 4096), 0);

    // Nothing to finish when the write is done; a RAM disk cannot be truncated or synced.
    EXPECT_EQ(bd_ioctl(dev, BLOCK_WRITE_DONE, nullptr, 0), 0);
    EXPECT_EQ(bd_truncate(dev, 10), -1);
    EXPECT_EQ(bd_errno(dev), -37);
    EXPECT_EQ(bd_sync(dev), -1);
    EXPECT_EQ(bd_errno(dev), -37);
    EXPECT_EQ(bd_close(dev), 0);
}

TEST_F(MemDrivers, RamDiskMatchesAModelUnderRandomWrites) {
    const int64_t size = 3 * 1024 * 1024 + 123;
    std::string name = "dev://UMEM_DISK?size=" + std::to_string(size);
    bd_dev* dev = bd_open2s(name.c_str(), 0x2c, nullptr, nullptr);
    ASSERT_NE(dev, nullptr);
    std::vector<uint8_t> model(static_cast<size_t>(size), 0);
    std::mt19937_64 rng(42);
    for (int i = 0; i < 300; ++i) {
        int64_t off = static_cast<int64_t>(rng() % static_cast<uint64_t>(size + 5000));
        size_t len = static_cast<size_t>(rng() % 200000) + 1;
        std::vector<uint8_t> data = pattern(len, static_cast<uint32_t>(i));
        int64_t want = off >= size ? 0 : std::min<int64_t>(static_cast<int64_t>(len), size - off);
        ASSERT_EQ(bd_pwrite(dev, data.data(), len, off), want);
        if (want > 0) std::memcpy(model.data() + off, data.data(), static_cast<size_t>(want));
        int64_t roff = static_cast<int64_t>(rng() % static_cast<uint64_t>(size));
        size_t rlen = static_cast<size_t>(rng() % 300000) + 1;
        std::vector<uint8_t> got(rlen, 0xaa);
        int64_t rwant = std::min<int64_t>(static_cast<int64_t>(rlen), size - roff);
        ASSERT_EQ(bd_pread(dev, got.data(), rlen, roff), rwant);
        ASSERT_EQ(std::memcmp(got.data(), model.data() + roff, static_cast<size_t>(rwant)), 0);
    }
    bd_close(dev);
}

TEST_F(MemDrivers, RamDiskIsEmptyAgainAfterReopenAndSaysSo) {
    bd_dev* dev = bd_open2s("dev://umem_disk?size=64k", 0x2c, nullptr, nullptr);
    ASSERT_NE(dev, nullptr);
    EXPECT_EQ(bd_pwrite(dev, "data", 4, 0), 4);
    // A reopen would give an empty disk: the engine must not reopen it for a retry.
    EXPECT_EQ(bd_can_reopen(dev), 0);
    EXPECT_EQ(bd_is_stream(dev), 0);
    uint32_t v = 7;
    EXPECT_EQ(bd_ioctl(dev, BLOCK_IS_VOLATILE, &v, sizeof(v)), 0);
    EXPECT_EQ(v, 1u);
    bd_close(dev);
    dev = bd_open2s("dev://umem_disk?size=64k", 0x2c, nullptr, nullptr);
    ASSERT_NE(dev, nullptr);
    char buf[4] = {1, 1, 1, 1};
    EXPECT_EQ(bd_pread(dev, buf, 4, 0), 4);
    EXPECT_EQ(std::memcmp(buf, "\0\0\0\0", 4), 0);
    bd_close(dev);
}

TEST_F(MemDrivers, RamDiskDescription) {
    bd_dev* dev = bd_open2s("dev://umem_disk?size=10M", 0x2c, nullptr, nullptr);
    ASSERT_NE(dev, nullptr);
    bd_info info{};
    ASSERT_EQ(bd_ioctl(dev, BLOCK_GET_INFO, &info, sizeof(info)), 0);
    EXPECT_EQ(info.kind, 6);
    EXPECT_EQ(info.size_type, 1);
    EXPECT_STREQ(info.size_type_name, "fixed size type");
    EXPECT_STREQ(info.type_name, "mem");
    EXPECT_STREQ(info.info, "");
    EXPECT_EQ(info.size, 10 << 20);
    EXPECT_EQ(info.sector_size, 512);
    EXPECT_EQ(info.vol_start, 0);
    uint32_t st = 0;
    EXPECT_EQ(bd_ioctl(dev, BLOCK_GET_SIZE_TYPE, &st, sizeof(st)), 0);
    EXPECT_EQ(st, 1u);
    EXPECT_EQ(bd_is_file(dev), 0);
    EXPECT_EQ(bd_get_pack_algo(dev), 0);
    bd_close(dev);
}

TEST_F(MemDrivers, SizeFailuresAndPercentages) {
    struct {
        const char* name;
        int32_t code;
        const char* text;
    } fails[] = {
        {"dev://umem_disk?size=0", -1, "failed to get mem disk size"},
        {"dev://umem_disk", -1, "failed to get mem disk size"},
        {"dev://umem_disk?size=junk", -1, "failed to get mem disk size"},
        {"dev://kmem_disk?size=0", -1, "failed to get mem disk size"},
        {"dev://kmem_disk?size=1P", -8, "Memory allocation failed."},
    };
    zqtest::LogCapture cap;
    for (auto& c : fails) {
        SCOPED_TRACE(c.name);
        errp e{};
        EXPECT_EQ(bd_open2s(c.name, 0x2c, nullptr, &e), nullptr);
        EXPECT_EQ(e.code, c.code);
        EXPECT_STREQ(errp2str(&e), c.text);
    }
    EXPECT_TRUE(cap.contains("size need <= avail"));

    uint64_t before = mem_avail_now();
    bd_dev* dev = bd_open2s("dev://kmem_disk?size=50", 1, nullptr, nullptr);
    uint64_t after = mem_avail_now();
    ASSERT_NE(dev, nullptr);
    uint64_t lo = std::min(before, after) / 2, hi = std::max(before, after) / 2;
    EXPECT_GE(static_cast<uint64_t>(dev->fsize), lo - lo / 20);
    EXPECT_LE(static_cast<uint64_t>(dev->fsize), hi + hi / 20);
    bd_close(dev);

    dev = bd_open2s("dev://umem_disk?size=1", 0x2c, nullptr, nullptr);
    ASSERT_NE(dev, nullptr);
    EXPECT_NEAR(static_cast<double>(dev->fsize), static_cast<double>(os_get_mem_avail() / 100),
                static_cast<double>(os_get_mem_avail() / 1000));
    bd_close(dev);
}

TEST_F(MemDrivers, MemoryCheckReadsOnlyItsFirstSectorAndIsNeverWritten) {
    bd_dev* dev = bd_open2s("dev://kmem_disk?size=1M", 1, nullptr, nullptr);
    ASSERT_NE(dev, nullptr);
    EXPECT_EQ(dev->drv->type, BD_DRV_KMEM);
    EXPECT_EQ(bd_get_size(dev), 1 << 20);
    std::vector<uint8_t> buf(1024, 0x5a);
    EXPECT_EQ(bd_pread(dev, buf.data(), 512, 0), 512);
    EXPECT_EQ(buf, std::vector<uint8_t>(1024, 0x5a));  // left as it was
    struct {
        int64_t off;
        uint64_t len;
    } bad[] = {{512, 512}, {0, 1024}, {0, 100}, {4096, 512}};
    for (auto& b : bad) {
        EXPECT_EQ(bd_pread(dev, buf.data(), b.len, b.off), -1);
        EXPECT_NE(bd_errno(dev), 0);  // a refusal still says why
    }
    EXPECT_EQ(bd_pwrite(dev, buf.data(), 512, 0), -1);
    EXPECT_EQ(bd_errno(dev), -12);
    bd_info info{};
    ASSERT_EQ(bd_get_info(dev, &info), 0);
    EXPECT_EQ(info.kind, 6);
    EXPECT_STREQ(info.type_name, "kmem");
    EXPECT_EQ(info.size, 1 << 20);
    EXPECT_EQ(bd_ioctl(dev, BLOCK_WRITE_DONE, nullptr, 0), -1);
    EXPECT_EQ(bd_errno(dev), -37);
    bd_close(dev);
}

}  // namespace
