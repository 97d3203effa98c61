// Plug-in drivers: the generic comm_plugin operations (fixed size at open, clipping of
// fixed-size devices, the control codes and the "bd_type=" text) on a test plug-in, and the
// vmdk2 driver's probe and device through the block layer.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "lib/libblock/block_test_util.h"
#include "libblock/block.h"
#include "libblock/plug_comm.h"
#include "support/zqtest.h"

using namespace blktest;

namespace {

// A test plug-in: a 1 MiB memory device whose kind, sync and open result the name chooses.
struct mem_plugin {
    std::vector<uint8_t> data;
    int32_t kind;
    int32_t sync_result;
};

void* mp_open(const char* path, int32_t, void*, errp* e, const char*) {
    if (url_has_query(path, "fail")) {
        ERRP_SET(e, -102, "test plug-in refuses [%s]", "x");
        return nullptr;
    }
    auto* p = new mem_plugin{std::vector<uint8_t>(1 << 20, 0), url_get_query_int(path, "kind", 0),
                             url_get_query_int(path, "sync", 0)};
    return p;
}
int32_t mp_close(void* h) {
    delete static_cast<mem_plugin*>(h);
    return 0;
}
int64_t mp_size(void* h) { return static_cast<int64_t>(static_cast<mem_plugin*>(h)->data.size()); }
int32_t mp_sector(void*) { return 4096; }
int32_t mp_kind(void* h) { return static_cast<mem_plugin*>(h)->kind; }
int64_t mp_read(void* h, void* buf, uint64_t len, int64_t off) {
    auto* p = static_cast<mem_plugin*>(h);
    std::memcpy(buf, p->data.data() + off, len);
    return static_cast<int64_t>(len);
}
int64_t mp_write(void* h, const void* buf, uint64_t len, int64_t off) {
    auto* p = static_cast<mem_plugin*>(h);
    if (static_cast<uint64_t>(off) + len > p->data.size()) p->data.resize(off + len);
    std::memcpy(p->data.data() + off, buf, len);
    return static_cast<int64_t>(len);
}
int32_t mp_sync(void* h) { return static_cast<mem_plugin*>(h)->sync_result; }

int mp_probe(const char* path, int32_t, void*) { return std::strncmp(path, "mplug://", 8) == 0 ? 0 : -1; }

extern bd_drv mp_drv;
extern bd_drv mp_drv_nosync;

comm_plugin mp_table = {1, &mp_drv, mp_open, mp_close, mp_size, mp_sector, nullptr, mp_read, mp_write, mp_sync, nullptr};
comm_plugin mp_table_kind = {1, &mp_drv_nosync, mp_open, mp_close, mp_size, mp_sector, mp_kind, mp_read, mp_write,
                             nullptr, nullptr};

bd_drv mp_drv = comm_plugin_record(90, "mplug", mp_probe, &mp_table);

int mp_probe2(const char* path, int32_t, void*) { return std::strncmp(path, "mplug2://", 9) == 0 ? 0 : -1; }

bd_drv mp_drv_nosync = comm_plugin_record(91, "mplug2", mp_probe2, &mp_table_kind);

class PlugComm : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        bd_init();
        bd_drv_add(&mp_drv);
        bd_drv_add(&mp_drv_nosync);
    }
};

TEST_F(PlugComm, FixedSizeDeviceClipsWritesAndReadsAtItsEnd) {
    errp e{};
    bd_dev* dev = bd_open2s("mplug://a?sector_size=512", BD_O_RDWR, nullptr, &e);
    ASSERT_NE(dev, nullptr) << errp2str(&e);
    EXPECT_EQ(dev->fsize, 1 << 20);
    EXPECT_EQ(dev->sector_size, 4096);  // the plug-in's, not the name's
    auto d = pattern(8192, 1);
    EXPECT_EQ(bd_pwrite(dev, d.data(), d.size(), (1 << 20) - 4096), 4096);
    EXPECT_EQ(bd_pwrite(dev, d.data(), d.size(), 1 << 20), 0);
    {
        zqtest::LogCapture cap;
        EXPECT_EQ(bd_pwrite(dev, d.data(), d.size(), (1 << 20) + 512), 0);
        EXPECT_TRUE(cap.contains(LOG2_ERR, "roffset=1049088 > fsize=1048576"));
    }
    std::vector<uint8_t> b(8192, 0xee);
    EXPECT_EQ(bd_pread(dev, b.data(), b.size(), (1 << 20) - 4096), 4096);
    EXPECT_EQ(std::memcmp(b.data(), d.data(), 4096), 0);
    EXPECT_EQ(bd_pread(dev, b.data(), b.size(), 1 << 20), 0);
    EXPECT_EQ(bd_get_size(dev), 1 << 20);

    bd_info info{};
    ASSERT_EQ(bd_get_info(dev, &info), 0);
    EXPECT_EQ(info.kind, BD_KIND_FIXED);
    EXPECT_EQ(info.size_type, BD_SIZE_FIXED);
    EXPECT_STREQ(info.size_type_name, "fixed size type");
    EXPECT_STREQ(info.type_name, "mplug");
    EXPECT_STREQ(info.info, "");
    os_file_info raw{};
    ASSERT_EQ(bd_ioctl(dev, BLOCK_GET_RAW_INFO, &raw, sizeof(raw)), 0);
    EXPECT_STREQ(raw.name, "bd_type=mplug");
    EXPECT_EQ(bd_close(dev), 0);
}

TEST_F(PlugComm, ControlCodes) {
    errp e{};
    struct Case {
        const char* name;
        int32_t code;
        int64_t result;
        int32_t status;  // errno of the device after a failure
    } cases[] = {
        {"mplug://a", BLOCK_SYNC, 0, 0},
        {"mplug://a?sync=-1", BLOCK_SYNC, -1, 0},
        {"mplug2://a", BLOCK_SYNC, -1, -37},
        {"mplug://a", BLOCK_TRUNCATE, -1, -37},
        {"mplug://a", BLOCK_WRITE_DONE, -1, -37},
        {"mplug://a", BLOCK_GET_PACK_ALGO, 0, 0},
        {"mplug://a", BLOCK_GET_PACK_PARAM, -1, -37},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " code " + std::to_string(c.code));
        bd_dev* dev = bd_open2s(c.name, BD_O_RDWR, nullptr, &e);
        ASSERT_NE(dev, nullptr);
        uint64_t arg = 77;
        EXPECT_EQ(bd_ioctl(dev, c.code, &arg, sizeof(arg)), c.result);
        if (c.status != 0) {
            EXPECT_EQ(bd_errno(dev), c.status);
        }
        if (c.code == BLOCK_GET_PACK_ALGO) {
            EXPECT_EQ(static_cast<uint32_t>(arg), 0u);
        }
        if (c.code == BLOCK_TRUNCATE) {
            EXPECT_STREQ(bd_strerror(dev), "comm_plugin_ioctl");
        }
        bd_close(dev);
    }
}

TEST_F(PlugComm, KindFromThePlugInAndOpenFailuresKeepItsError) {
    errp e{};
    // Kind 2 (extensible): not clipped at the size found at open, which does not change.
    bd_dev* dev = bd_open2s("mplug2://a?kind=2", BD_O_RDWR, nullptr, &e);
    ASSERT_NE(dev, nullptr);
    auto d = pattern(4096, 2);
    EXPECT_EQ(bd_pwrite(dev, d.data(), d.size(), (1 << 20) + 4096), 4096);
    EXPECT_EQ(bd_get_size(dev), 1 << 20);
    bd_info info{};
    ASSERT_EQ(bd_get_info(dev, &info), 0);
    EXPECT_EQ(info.kind, 2);
    EXPECT_EQ(info.size_type, BD_SIZE_EXTENSIBLE);
    EXPECT_STREQ(info.type_name, "mplug2");
    uint32_t v = 9;
    EXPECT_EQ(bd_ioctl(dev, BLOCK_CAN_REOPEN, &v, sizeof(v)), 0);
    EXPECT_EQ(v, 1u);
    bd_close(dev);

    EXPECT_EQ(bd_open2s("mplug://a?fail=1", BD_O_RDWR, nullptr, &e), nullptr);
    EXPECT_EQ(e.code, -102);
    EXPECT_STREQ(errp2str(&e), "test plug-in refuses [x]");
}

TEST(Vmdk2Driver, ProbeTakesWrittenVmdkNamesOnly) {
    bd_init();
    struct Case {
        const char* name;
        int32_t oflag;
        bool vmdk2;
    } cases[] = {
        {"/tmp/d.vmdk", BD_O_RDWR | BD_O_CREATE, true},
        {"/tmp/d.VMDK", BD_O_WRONLY, true},
        {"/tmp/d.Vmdk?fsize=1", BD_O_RDWR, true},
        {"relative.vmdk", BD_O_RDWR, true},
        {"/tmp/d.vmdk", BD_O_RDONLY, false},
        {"/tmp/d.vmdk", BD_O_RDONLY | BD_O_RDWR, false},
        {"/tmp/d.vmdk.img", BD_O_RDWR, false},
        {"/tmp/vmdk", BD_O_RDWR, false},
        {"http://h/d.vmdk", BD_O_RDWR, false},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        bd_drv* d = bd_probe_drv(c.name, c.oflag);
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(std::string(d->name) == "vmdk2", c.vmdk2) << d->name;
    }
    bd_drv* d = bd_vmdk2_drv_init();
    EXPECT_EQ(d->type, BD_DRV_VMDK2);
    ASSERT_NE(d->user_data, nullptr);
    EXPECT_EQ(static_cast<comm_plugin*>(d->user_data)->kind, 1u);
    EXPECT_EQ(static_cast<comm_plugin*>(d->user_data)->drv, d);
}

TEST(Vmdk2Driver, DeviceWritesAnImageAndReadsNothing) {
    bd_init();
    TempDir dir;
    const std::string img = dir / "x.vmdk";
    errp e{};
    bd_dev* dev = bd_open2s((img + "?fsize=200000").c_str(), BD_O_RDWR | BD_O_CREATE | BD_O_PROBE, nullptr, &e);
    ASSERT_NE(dev, nullptr) << errp2str(&e);
    EXPECT_EQ(dev->drv->type, BD_DRV_VMDK2);
    EXPECT_EQ(dev->sector_size, 512);
    EXPECT_EQ(bd_get_size(dev), 0);
    bd_info info{};
    ASSERT_EQ(bd_get_info(dev, &info), 0);
    EXPECT_EQ(info.kind, 2);
    EXPECT_EQ(info.size_type, BD_SIZE_EXTENSIBLE);
    EXPECT_STREQ(info.type_name, "vmdk2");
    auto d = pattern(200000, 3);
    EXPECT_EQ(bd_pwrite(dev, d.data(), d.size(), 0), 200000);
    EXPECT_EQ(bd_get_size(dev), 0);  // fixed at open
    std::vector<uint8_t> b(4096);
    EXPECT_EQ(bd_pread(dev, b.data(), b.size(), 0), 0);
    EXPECT_EQ(bd_sync(dev), 0);
    EXPECT_EQ(bd_close(dev), 0);

    // Complete now: kind 5 (disk), its whole size.
    dev = bd_open2s((img + "?fsize=200000").c_str(), BD_O_RDWR | BD_O_PROBE, nullptr, &e);
    ASSERT_NE(dev, nullptr) << errp2str(&e);
    ASSERT_EQ(bd_get_info(dev, &info), 0);
    EXPECT_EQ(info.kind, 5);
    EXPECT_EQ(info.size, 200000);
    EXPECT_EQ(bd_close(dev), 0);
    EXPECT_EQ(sh("qemu-img compare -q -f vmdk " + img + " " + img), 0);
}

}  // namespace
