// Driver registry: registration and probing order, driver names and types, start-up and
// shut-down.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "lib/libblock/block_test_util.h"
#include "libblock/block.h"

using namespace blktest;

namespace {

// A driver that takes plain paths ending in ".fk", counting its probes.
int g_fk_probes = 0;
int fk_probe(const char* path, int32_t, void*) {
    ++g_fk_probes;
    std::string p = path;
    size_t q = p.find('?');
    if (q != std::string::npos) p.resize(q);
    return p.size() > 3 && p.compare(p.size() - 3, 3, ".fk") == 0 ? 0 : 1;
}
void* fk_open(const char* name, bd_open_args* args) { return fake_open(name, args); }

bd_drv g_fk = {
    .type = 77,
    .user_data = nullptr,
    .name = "fk",
    .bdrv_probe = fk_probe,
    .bdrv_open = fk_open,
    .bdrv_close = fake_close,
    .bdrv_read = fake_read,
    .bdrv_readz = nullptr,
    .bdrv_write = nullptr,
    .bdrv_writez = nullptr,
    .bdrv_size = fake_size,
    .bdrv_ioctl = fake_ioctl,
};

// A second driver for "fake://" names, registered after the first: it is probed before it.
bd_drv g_fake_late = {
    .type = 78,
    .user_data = nullptr,
    .name = "fake_late",
    .bdrv_probe = fake_probe,
    .bdrv_open = fake_open,
    .bdrv_close = fake_close,
    .bdrv_read = fake_read,
    .bdrv_readz = nullptr,
    .bdrv_write = nullptr,
    .bdrv_writez = nullptr,
    .bdrv_size = fake_size,
    .bdrv_ioctl = fake_ioctl,
};

TEST(BlockRegistry, DriverNamesAndTypesOfNames) {
    ASSERT_EQ(bd_init(), 0);
    ASSERT_EQ(bd_init(), 0);
    struct {
        const char* name;
        int32_t type;
        const char* drv;
    } cases[] = {
        {"/tmp/plain.img", 1, "file"},
        {"relative/path", 1, "file"},
        {"/tmp/image.zqz", 6, "zqz"},
        {"/tmp/image.vmdk", 10, "smif"},
        {"/tmp/image.E01", 10, "smif"},
        {"/tmp/image.aff4", 11, "aff4"},
        {"dev://umem_disk?size=1M", 3, "mem"},
        {"dev://UMEM_DISK?size=1M", 3, "mem"},
        {"dev://kmem_disk?size=50", 2, "kmem"},
        {"dev://other?size=1", 1, "file"},   // the file driver takes every name...
        {"zqp://host/disk.img", 4, "zqsd"},
        {"https://host/disk.img", 5, "curl"},
        {"SFTP://host/disk.img", 5, "curl"},
        {"///session/disk.img", 0, "unkown"},  // ...that resolves
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(bd_get_drv_type(c.name), c.type);
        EXPECT_STREQ(bd_get_drv_name(c.name), c.drv);
    }
    EXPECT_EQ(bd_find_drv(nullptr), nullptr);
    EXPECT_STREQ(bd_probe_drv("/x", 1)->name, "file");
}

TEST(BlockRegistry, EveryDriverOfTheTableIsRegisteredAndLaterOnesRefuse) {
    bd_init();
    struct {
        bd_drv* (*init)();
        uint32_t type;
        const char* name;
        bool builds;
    } table[] = {
        {bd_file_drv_init, 1, "file", true},   {bd_mem_drv_init, 3, "mem", true},
        {bd_kmem_drv_init, 2, "kmem", true},   {bd_zqsd_drv_init, 4, "zqsd", true},
        {bd_zqz_drv_init, 6, "zqz", true},    {bd_zqi_drv_init, 7, "zqi", true},
        {bd_curl_drv_init, 5, "curl", true},  {bd_vdi_drv_init, 8, "vdi", true},
        {bd_smif_drv_init, 10, "smif", true}, {bd_vmdk2_drv_init, 9, "vmdk2", true},
        {bd_aff4_drv_init, 11, "aff4", true},
    };
    const char* names[] = {"/x.zqz", "/x.vdi", "/x.vmdk", "/x.E01", "/x.aff4", "zqp://h/x", "http://h/x",
                           "/x.zqi", "dev://umem_disk?size=1", "ftp://h/x"};
    for (auto& t : table) {
        SCOPED_TRACE(t.name);
        bd_drv* d = t.init();
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(d->type, t.type);
        EXPECT_STREQ(d->name, t.name);
        // Plug-in drivers keep their call table there.
        if (t.type != BD_DRV_VMDK2 && t.type != BD_DRV_ZQI) {
            EXPECT_EQ(d->user_data, nullptr);
        }
        ASSERT_NE(d->bdrv_probe, nullptr);
        ASSERT_NE(d->bdrv_open, nullptr);
        if (!t.builds) {
            for (const char* n : names) EXPECT_NE(d->bdrv_probe(n, 0x8001, nullptr), 0) << n;
        }
    }
    EXPECT_EQ(bd_file_drv_init()->bdrv_probe("anything://at/all", 0, nullptr), 0);
}

TEST(BlockRegistry, ProbingOrderAndTheDirectPathForPlainNames) {
    bd_init();
    fake_register();
    bd_drv_add(&g_fk);
    bd_drv_add(&g_fake_late);
    // The last registered is asked first.
    EXPECT_STREQ(bd_get_drv_name("fake://dev"), "fake_late");
    EXPECT_STREQ(bd_get_drv_name("/some/file.fk"), "fk");
    EXPECT_EQ(bd_get_drv_type("/some/file.fk"), 77);

    TempDir dir;
    std::string path = dir / "data.fk";
    write_file(path, pattern(4096, 1));
    // Without the probe bit a plain path goes straight to the file driver.
    g_fk_probes = 0;
    bd_dev* dev = bd_open2s(path.c_str(), 1, nullptr, nullptr);
    ASSERT_NE(dev, nullptr);
    EXPECT_STREQ(dev->drv->name, "file");
    EXPECT_EQ(g_fk_probes, 0);
    bd_close(dev);
    // With it the probes decide.
    dev = bd_open2s(path.c_str(), 1 | BD_O_PROBE, nullptr, nullptr);
    ASSERT_NE(dev, nullptr);
    EXPECT_STREQ(dev->drv->name, "fk");
    EXPECT_GT(g_fk_probes, 0);
    // A driver without a write slot refuses writes with the catalogue text.
    EXPECT_EQ(bd_pwrite(dev, "x", 1, 0), -1);
    EXPECT_EQ(bd_errno(dev), -12);
    EXPECT_STREQ(bd_strerror(dev), "The request function is not implemented.");
    bd_close(dev);
}

TEST(BlockRegistry, ExitAndStartAgain) {
    bd_init();
    bd_drv_add(&g_fake_late);
    EXPECT_STREQ(bd_get_drv_name("fake://dev"), "fake_late");
    EXPECT_EQ(bd_exit(), 0);
    EXPECT_EQ(bd_exit(), 0);
    EXPECT_EQ(bd_init(), 0);
    // Only the table's drivers after a new start: the added ones are gone.
    EXPECT_STREQ(bd_get_drv_name("fake://dev"), "file");
    EXPECT_STREQ(bd_get_drv_name("dev://umem_disk?size=1"), "mem");
}

TEST(BlockRegistry, SmallHelpers) {
    for (int64_t s : {512, 1024, 2048, 4096}) EXPECT_TRUE(bd_sector_size_valid(s));
    for (int64_t s : {0, -512, 256, 1000, 8192, 513}) EXPECT_FALSE(bd_sector_size_valid(s));
    struct {
        int32_t kind, type;
        const char* name;
    } kinds[] = {{5, 1, "fixed size type"},     {6, 1, "fixed size type"},     {2, 2, "extensible size type"},
                 {1, 3, "unlimited size type"}, {3, 3, "unlimited size type"}, {0, 3, "unlimited size type"}};
    for (auto& k : kinds) {
        EXPECT_EQ(bd_size_type(k.kind), k.type);
        EXPECT_STREQ(bd_size_type_name(bd_size_type(k.kind)), k.name);
    }
    EXPECT_STREQ(bd_size_type_name(0), "error size type");
    EXPECT_STREQ(bd_size_type_name(4), "error size type");
    EXPECT_EQ(bd_clip_vol_size(1000, 100, 2000), 900);
    EXPECT_EQ(bd_clip_vol_size(1000, 100, 500), 500);
    EXPECT_EQ(bd_clip_vol_size(1000, 1000, 500), 0);
    EXPECT_EQ(bd_clip_vol_size(1000, 2000, 500), 0);
    EXPECT_EQ(bd_clip_vol_size(-1, -5, 10), 4);
}

}  // namespace
