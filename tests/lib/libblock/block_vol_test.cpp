// Volume by number (vol_idx): the window a partition table gives a device, its size type, the
// shift of sector_off, outputs that keep their image, the refusals and their texts, and the
// partition reader's name opener. Tables are written byte by byte here, so the expected ranges
// are known without any tool.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "lib/libblock/block_test_util.h"
#include "libblock/block.h"
#include "libblock/block_vol.h"
#include "libpart/part.h"
#include "support/zqtest.h"

using namespace blktest;

namespace {

void put_le32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// One MBR or EBR sector at byte `at`: up to four {type, start, count} entries and the 55 AA mark.
struct entry {
    uint8_t type;
    uint32_t start;
    uint32_t count;
};
void put_boot_record(std::vector<uint8_t>& img, size_t at, const std::vector<entry>& entries) {
    for (size_t i = 0; i < entries.size(); ++i) {
        const size_t e = at + 446 + 16 * i;
        img[e + 4] = entries[i].type;
        put_le32(img, e + 8, entries[i].start);
        put_le32(img, e + 12, entries[i].count);
    }
    img[at + 510] = 0x55;
    img[at + 511] = 0xaa;
}

// A 1 MiB image (2048 sectors) of random bytes with a DOS table:
//   primary 83 at 64 (128 sectors), extended 05 at 512 (1536 sectors) holding
//   logical 83 at 512+32 (64 sectors) and, through the link at 512+200, logical 07 at 712+16
//   (32 sectors). Volumes: 1 = [64, +128), 2 = [544, +64), 3 = [728, +32).
constexpr int64_t k_img_size = 1 << 20;
struct vol_want {
    int64_t start;  // bytes
    int64_t size;
};
const vol_want k_vols[] = {{64 * 512, 128 * 512}, {544 * 512, 64 * 512}, {728 * 512, 32 * 512}};

std::vector<uint8_t> dos_image() {
    std::vector<uint8_t> img = pattern(k_img_size, 7);
    std::memset(img.data(), 0, 512);
    put_boot_record(img, 0, {{0x83, 64, 128}, {0x05, 512, 1536}});
    std::memset(img.data() + 512 * 512, 0, 512);
    put_boot_record(img, 512 * 512, {{0x83, 32, 64}, {0x05, 200, 100}});
    std::memset(img.data() + 712 * 512, 0, 512);
    put_boot_record(img, 712 * 512, {{0x07, 16, 32}});
    return img;
}

std::string with_query(const std::string& path, const std::string& q) { return path + "?" + q; }

class BlockVol : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        bd_init();
        fake_register();
    }
    void SetUp() override {
        img_ = dos_image();
        path_ = dir / "disk.img";
        write_file(path_, img_);
    }
    TempDir dir;
    std::vector<uint8_t> img_;
    std::string path_;
};

// ---- the window ------------------------------------------------------------------------------

TEST_F(BlockVol, EachVolumeBecomesTheWindow) {
    for (int idx = 1; idx <= 3; ++idx) {
        SCOPED_TRACE(idx);
        const vol_want& w = k_vols[idx - 1];
        errp e{};
        bd_dev* dev = bd_open2s(with_query(path_, "vol_idx=" + std::to_string(idx)).c_str(), BD_O_RDONLY,
                                nullptr, &e);
        ASSERT_NE(dev, nullptr) << errp2str(&e);
        EXPECT_EQ(dev->vol_start, w.start);
        EXPECT_EQ(dev->vol_size, static_cast<uint64_t>(w.size));
        EXPECT_EQ(dev->window, BD_WINDOW_VOLUME);
        EXPECT_EQ(bd_get_size(dev), w.size);

        // The first read at the current position and one at offset 0 both give the volume's
        // first bytes.
        std::vector<uint8_t> buf(1024);
        ASSERT_EQ(bd_pread(dev, buf.data(), 512, -1), 512);
        EXPECT_EQ(0, std::memcmp(buf.data(), img_.data() + w.start, 512));
        ASSERT_EQ(bd_pread(dev, buf.data(), 1024, 0), 1024);
        EXPECT_EQ(0, std::memcmp(buf.data(), img_.data() + w.start, 1024));

        bd_info info{};
        ASSERT_EQ(bd_get_info(dev, &info), 0);
        EXPECT_EQ(info.vol_start, w.start);
        EXPECT_EQ(info.size, w.size);
        // A partition ends where the next may begin: never a growable size.
        EXPECT_EQ(info.size_type, BD_SIZE_FIXED);
        uint32_t st = 0;
        ASSERT_GE(bd_ioctl(dev, BLOCK_GET_SIZE_TYPE, &st, sizeof(st)), 0);
        EXPECT_EQ(st, static_cast<uint32_t>(BD_SIZE_FIXED));
        bd_close(dev);
    }
}

TEST_F(BlockVol, WithoutVolIdxTheFileStaysGrowable) {
    errp e{};
    for (const char* q : {"vol_idx=0", "sector_off=4"}) {
        SCOPED_TRACE(q);
        bd_dev* dev = bd_open2s(with_query(path_, q).c_str(), BD_O_RDONLY, nullptr, &e);
        ASSERT_NE(dev, nullptr) << errp2str(&e);
        bd_info info{};
        ASSERT_EQ(bd_get_info(dev, &info), 0);
        EXPECT_EQ(info.size_type, BD_SIZE_EXTENSIBLE);
        EXPECT_NE(dev->window, BD_WINDOW_VOLUME);
        bd_close(dev);
    }
}

// sector_off moves the selected volume's start; the table itself is read unshifted; the size is
// clipped to the end of the device.
TEST_F(BlockVol, SectorOffMovesTheVolumeStart) {
    struct so_case {
        const char* behaviour;
        const char* query;
        int64_t start;
        int64_t size;
    };
    const so_case cases[] = {
        {"volume 2 one sector later, same size", "vol_idx=2&sector_off=1", 545 * 512, 64 * 512},
        {"volume 1 shifted by 100 sectors", "sector_off=100&vol_idx=1", 164 * 512, 128 * 512},
        {"volume 3 shifted to the last sectors is clipped", "vol_idx=3&sector_off=1300", 2028 * 512, 20 * 512},
    };
    for (const so_case& c : cases) {
        SCOPED_TRACE(c.behaviour);
        errp e{};
        bd_dev* dev = bd_open2s(with_query(path_, c.query).c_str(), BD_O_RDONLY, nullptr, &e);
        ASSERT_NE(dev, nullptr) << errp2str(&e);
        EXPECT_EQ(dev->vol_start, c.start);
        EXPECT_EQ(dev->vol_size, static_cast<uint64_t>(c.size));
        std::vector<uint8_t> buf(512);
        ASSERT_EQ(bd_pread(dev, buf.data(), 512, 0), 512);
        EXPECT_EQ(0, std::memcmp(buf.data(), img_.data() + c.start, 512));
        bd_close(dev);
    }
}

TEST_F(BlockVol, TableIsReadUnshiftedThroughTheDevicesOwnDriver) {
    // The fake driver serves (offset & 0xff): no table, one volume covering the device.
    fake_calls().clear();
    errp e{};
    bd_dev* dev = bd_open2s("fake://d?size=65536&vol_idx=1&sector_off=4", BD_O_RDWR, nullptr, &e);
    ASSERT_NE(dev, nullptr) << errp2str(&e);
    EXPECT_EQ(dev->vol_start, 4 * 512);
    EXPECT_EQ(dev->vol_size, static_cast<uint64_t>(65536 - 4 * 512));
    bd_close(dev);

    const std::vector<fake_call>& calls = fake_calls();
    ASSERT_GE(calls.size(), 4u);
    // First the table device: opened read-only, read from absolute offset 0, closed before the
    // device itself is opened; it is never written.
    EXPECT_EQ(calls[0].op, "open");
    EXPECT_EQ(calls[0].len & (BD_O_RDONLY | BD_O_RDWR | BD_O_WRONLY), static_cast<uint64_t>(BD_O_RDONLY));
    ASSERT_EQ(calls[1].op, "read");
    EXPECT_EQ(calls[1].offset, 0);
    size_t i = 1;
    while (i < calls.size() && calls[i].op == "read") {
        EXPECT_EQ(calls[i].offset % 512, 0) << i;
        ++i;
    }
    ASSERT_LT(i + 1, calls.size());
    EXPECT_EQ(calls[i].op, "close");
    EXPECT_EQ(calls[i + 1].op, "open");
    // The device keeps its contents: no truncation asked of it.
    EXPECT_EQ(calls[i + 1].len & BD_O_TRUNC, 0u);
    EXPECT_EQ(calls[i + 1].len & BD_O_APPEND, static_cast<uint64_t>(BD_O_APPEND));
    for (const fake_call& c : calls) EXPECT_NE(c.op, "write");
}

// ---- outputs ---------------------------------------------------------------------------------

TEST_F(BlockVol, OutputWithVolIdxKeepsTheImage) {
    errp e{};
    const int32_t oflag = BD_O_WRONLY | BD_O_CREATE | BD_O_TRUNC;
    bd_dev* dev = bd_open2s(with_query(path_, "vol_idx=2").c_str(), oflag, nullptr, &e);
    ASSERT_NE(dev, nullptr) << errp2str(&e);
    EXPECT_EQ(file_size(path_), k_img_size);  // not truncated by the open
    const std::vector<uint8_t> data = pattern(1024, 99);
    ASSERT_EQ(bd_pwrite(dev, data.data(), data.size(), 512), 1024);
    EXPECT_LT(bd_truncate(dev, 0), 0);  // a window is never truncated
    EXPECT_GE(bd_ioctl(dev, BLOCK_WRITE_DONE, nullptr, 0), 0);
    EXPECT_EQ(bd_close(dev), 0);

    std::vector<uint8_t> want = img_;
    std::memcpy(want.data() + k_vols[1].start + 512, data.data(), data.size());
    const std::vector<uint8_t> got = read_file(path_);
    ASSERT_EQ(got.size(), want.size());
    EXPECT_TRUE(got == want) << "bytes outside the write changed";
}

// ---- refusals --------------------------------------------------------------------------------

TEST_F(BlockVol, RefusalsNameTheReason) {
    struct bad_case {
        const char* behaviour;
        std::string name;
        int32_t code;
        std::string message;
        bool logged;  // the "libpart_get_vol vol_idx=%d error: %s" line at err
    };
    const std::vector<bad_case> cases = {
        {"one past the last volume", with_query(path_, "vol_idx=4"), -2, "vol_idx=4 valid values: 1-3", true},
        {"a negative number", with_query(path_, "vol_idx=-1"), -2, "vol_idx=-1 valid values: 1-3", true},
        {"a shift that takes the volume past the end", with_query(path_, "vol_idx=3&sector_off=1400"), -1,
         "volume size error [start=1089536 size=0]", false},
        {"a shift at the end of the device", with_query(path_, "vol_idx=1&sector_off=2048"), -2,
         "dev_offset=1048576 >= 1048576", false},
        {"a blank device is one volume", "dev://kmem_disk?size=1048576&vol_idx=2", -2,
         "vol_idx=2 valid values: 1-1", true},
    };
    for (const bad_case& c : cases) {
        SCOPED_TRACE(c.behaviour);
        zqtest::LogCapture cap;
        errp e{};
        EXPECT_EQ(bd_open2s(c.name.c_str(), BD_O_RDONLY, nullptr, &e), nullptr);
        EXPECT_EQ(e.code, c.code);
        EXPECT_STREQ(errp2str(&e), c.message.c_str());
        const int idx = url_get_query_int(c.name.c_str(), "vol_idx", 0);
        const std::string line = "libpart_get_vol vol_idx=" + std::to_string(idx) + " error: " + c.message;
        EXPECT_EQ(cap.contains(LOG2_ERR, line), c.logged) << cap.text();
    }
    EXPECT_EQ(file_size(path_), k_img_size);
}

// A mistyped number must never fall back to the whole device.
TEST_F(BlockVol, VolumeNumberIsParsedStrictly) {
    struct num_case {
        const char* value;
        int64_t start;  // -1: refused
    };
    const num_case cases[] = {
        {"2", k_vols[1].start}, {"+3", k_vols[2].start}, {" 1 ", k_vols[0].start}, {"0", 0}, {"", 0},
        {"abc", -1},           {"2x", -1},              {"1.5", -1},              {"+-2", -1},
        {"99999999999", -1},   {"0x2", -1},
    };
    for (const num_case& c : cases) {
        SCOPED_TRACE(c.value);
        errp e{};
        // Refused numbers on a truncating output: the image must stay whole.
        const int32_t oflag = c.start < 0 ? BD_O_WRONLY | BD_O_TRUNC : BD_O_RDONLY;
        bd_dev* dev = bd_open2s(with_query(path_, std::string("vol_idx=") + c.value).c_str(), oflag, nullptr, &e);
        if (c.start < 0) {
            EXPECT_EQ(dev, nullptr);
            EXPECT_EQ(e.code, -2);
            EXPECT_EQ(std::string(errp2str(&e)), std::string("vol_idx=") + c.value + " is not a volume number");
        } else {
            ASSERT_NE(dev, nullptr) << errp2str(&e);
            EXPECT_EQ(dev->vol_start, c.start);
            bd_close(dev);
        }
    }
    EXPECT_TRUE(read_file(path_) == img_);
}

TEST_F(BlockVol, VolumesOutsideTheDevice) {
    // Entry 1 runs far past the end of the 1 MiB file; entry 2 starts past it.
    std::vector<uint8_t> img = pattern(k_img_size, 3);
    std::memset(img.data(), 0, 512);
    put_boot_record(img, 0, {{0x83, 100, 1000000}, {0x83, 5000, 10}});
    const std::string p = dir / "beyond.img";
    write_file(p, img);
    errp e{};
    bd_dev* dev = bd_open2s(with_query(p, "vol_idx=1").c_str(), BD_O_RDONLY, nullptr, &e);
    ASSERT_NE(dev, nullptr) << errp2str(&e);
    EXPECT_EQ(dev->vol_start, 100 * 512);
    EXPECT_EQ(dev->vol_size, static_cast<uint64_t>(k_img_size - 100 * 512));  // clipped
    bd_close(dev);
    EXPECT_EQ(bd_open2s(with_query(p, "vol_idx=2").c_str(), BD_O_RDONLY, nullptr, &e), nullptr);
    EXPECT_EQ(e.code, -1);
    EXPECT_STREQ(errp2str(&e), "volume size error [start=2560000 size=0]");
}

TEST_F(BlockVol, MissingDeviceKeepsItsOwnStatus) {
    const std::string p = dir / "missing.img";
    errp plain{};
    EXPECT_EQ(bd_open2s(p.c_str(), BD_O_RDONLY, nullptr, &plain), nullptr);
    errp vol{};
    EXPECT_EQ(bd_open2s(with_query(p, "vol_idx=1").c_str(), BD_O_RDONLY, nullptr, &vol), nullptr);
    EXPECT_NE(plain.code, 0);
    EXPECT_EQ(vol.code, plain.code);
    EXPECT_STREQ(errp2str(&vol), errp2str(&plain));
    EXPECT_FALSE(exists(p));  // a failed table read creates nothing
}

TEST_F(BlockVol, SecretsStayOutOfMessagesAndLogs) {
    zqtest::LogCapture cap;
    cap.set_level(LOG2_DBG);
    const std::vector<std::string> names = {
        with_query(path_, "password=Secr3tPw&vol_idx=9"),
        with_query(dir / "missing.img", "password=Secr3tPw&vol_idx=1"),
    };
    for (const std::string& n : names) {
        errp e{};
        EXPECT_EQ(bd_open2s(n.c_str(), BD_O_RDONLY, nullptr, &e), nullptr);
        EXPECT_EQ(std::string(errp2str(&e)).find("Secr3tPw"), std::string::npos) << errp2str(&e);
    }
    EXPECT_TRUE(cap.contains("libpart_get_vol vol_idx=9 error"));
    EXPECT_FALSE(cap.contains("Secr3tPw")) << cap.text();
}

// ---- the memory check device and the name opener ----------------------------------------------

TEST_F(BlockVol, MemoryCheckDeviceIsNeverParsed) {
    errp e{};
    bd_dev* dev = bd_open2s("dev://kmem_disk?size=1048576&vol_idx=1", BD_O_RDONLY, nullptr, &e);
    ASSERT_NE(dev, nullptr) << errp2str(&e);
    EXPECT_EQ(dev->vol_start, 0);
    EXPECT_EQ(dev->vol_size, 1048576u);
    bd_close(dev);
}

TEST_F(BlockVol, PartitionReaderOpensNamesThroughTheLayer) {
    libpart_info list{};
    char text[LIBPART_TEXT_SIZE];
    ASSERT_EQ(libpart_get(path_.c_str(), &list, text), 0) << text;
    EXPECT_EQ(list.kind, LIBPART_KIND_MBR);
    EXPECT_EQ(list.size, k_img_size);
    EXPECT_EQ(list.sector_size, 512);
    ASSERT_EQ(list.vol_count, 3u);
    EXPECT_STREQ(list.vols[2]->name, "HPFS, NTFS");
    libpart_free(&list);

    libpart_range r{};
    ASSERT_EQ(libpart_get_vol(path_.c_str(), 3, &r, text), 0) << text;
    EXPECT_EQ(r.start, k_vols[2].start);
    EXPECT_EQ(r.size, k_vols[2].size);
    EXPECT_EQ(libpart_get_vol(path_.c_str(), 4, &r, text), -1);
    EXPECT_STREQ(text, "vol_idx=4 valid values: 1-3");

    // The name opener goes through the drivers' probes: the fake driver's bytes are no table.
    ASSERT_EQ(libpart_get("fake://x?size=8192", &list, text), 0) << text;
    EXPECT_EQ(list.kind, LIBPART_KIND_VOLUME);
    ASSERT_EQ(list.vol_count, 1u);
    EXPECT_EQ(list.vols[0]->count, 16u);
    EXPECT_STREQ(list.info, "");
    libpart_free(&list);

    EXPECT_EQ(libpart_get((dir / "missing.img").c_str(), &list, text), -1);
    EXPECT_NE(std::string(text).find("No such file"), std::string::npos) << text;
}

}  // namespace
