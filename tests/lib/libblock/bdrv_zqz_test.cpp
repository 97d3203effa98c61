// The image drivers zqz and vdi through the block layer: choice by extension, the zqz device's
// control codes (pack parameters, seek, truncate, kinds), the packed-transfer negotiation and a
// packed copy that passes frames unchanged, and VDI images made by qemu-img read back.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "block_test_util.h"
#include "libblock/block.h"
#include "libzqz/zqz.h"
#include "zqz_test_frames.h"

namespace {

using namespace blktest;

constexpr int32_t k_new_out = BD_O_RDWR | BD_O_CREATE | BD_O_TRUNC | BD_O_PROBE;
constexpr int32_t k_in = BD_O_RDONLY | BD_O_PROBE;
const std::string k_key = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";

std::string as_str(const std::vector<uint8_t>& v) { return std::string(v.begin(), v.end()); }

bd_dev* open_dev(const std::string& name, int32_t flags) {
    errp e{};
    bd_dev* d = bd_open2s(name.c_str(), flags, nullptr, &e);
    EXPECT_NE(d, nullptr) << name << ": " << errp2str(&e);
    return d;
}

// Writes data into a new zqz image through the device in blocks of block_len.
void make_zqz(const std::string& path, const std::string& data, uint32_t block_len, const char* query = "") {
    bd_dev* d = open_dev(path + query, k_new_out);
    ASSERT_NE(d, nullptr);
    bd_pack_param p{};
    ASSERT_EQ(bd_get_pack_param(d, &p), 0);
    p.block_len = block_len;
    p.sector_size = 512;
    ASSERT_EQ(bd_set_pack_param(d, &p), 0) << bd_strerror(d);
    for (size_t off = 0; off < data.size(); off += block_len) {
        const size_t n = std::min<size_t>(block_len, data.size() - off);
        ASSERT_EQ(bd_pwrite(d, data.data() + off, n, static_cast<int64_t>(off)), static_cast<int64_t>(n))
            << bd_strerror(d);
    }
    ASSERT_EQ(bd_ioctl(d, BLOCK_WRITE_DONE, nullptr, 0), 0) << bd_strerror(d);
    bd_close(d);
}

std::string read_all(bd_dev* d) {
    std::string out;
    std::vector<char> buf(1 << 20);
    for (int64_t off = 0;;) {
        const int64_t r = bd_pread(d, buf.data(), buf.size(), off);
        EXPECT_GE(r, 0) << bd_strerror(d);
        if (r <= 0) break;
        out.append(buf.data(), static_cast<size_t>(r));
        off += r;
    }
    return out;
}

TEST(BdrvImages, ChosenByExtensionWhenProbing) {
    bd_init();
    struct {
        const char* name;
        const char* drv;
    } cases[] = {
        {"/tmp/a.zqz", "zqz"},           {"/tmp/A.ZQZ", "zqz"},
        {"file:///tmp/a.zqz", "zqz"},    {"/tmp/a.zqz?sector_size=4096", "zqz"},
        {"/tmp/a.zqz.bak", "file"},      {"/tmp/azqz", "file"},
        {"/tmp/a.vdi", "vdi"},           {"/tmp/DISK.VDI", "vdi"},
        {"/tmp/a.vdi2", "file"},         {"dev://umem_disk.zqz?size=1", "file"},
    };
    for (const auto& c : cases) EXPECT_STREQ(bd_get_drv_name(c.name), c.drv) << c.name;

    // A plain path without the probe bit goes to the file driver whatever its extension.
    TempDir dir;
    const std::string path = dir / "plain.zqz";
    write_file(path, pattern(1000, 1));
    bd_dev* d = open_dev(path, BD_O_RDONLY);
    ASSERT_NE(d, nullptr);
    EXPECT_STREQ(d->drv->name, "file");
    bd_close(d);
}

TEST(BdrvZqz, NewImageParametersBlocksKindsAndSeek) {
    TempDir dir;
    const std::string path = dir / "out.zqz";
    const std::string data = as_str(pattern(3 * 65536 + 1000, 7));
    bd_dev* d = open_dev(path, k_new_out);
    ASSERT_NE(d, nullptr);
    EXPECT_STREQ(d->drv->name, "zqz");
    bd_pack_param p{};
    ASSERT_EQ(bd_get_pack_param(d, &p), 0);
    EXPECT_EQ(p.is_new, 1u);
    EXPECT_EQ(p.pack_type, 1u);  // lz4 unless asked otherwise
    EXPECT_EQ(bd_get_pack_algo(d), 1);
    p.block_len = 65536;
    p.sector_size = 4096;
    ASSERT_EQ(bd_set_pack_param(d, &p), 0);
    EXPECT_EQ(d->sector_size, 4096);  // the image's sector size replaces the device's
    bd_info info{};
    ASSERT_EQ(bd_get_info(d, &info), 0);
    EXPECT_STREQ(info.type_name, "zqz");
    EXPECT_EQ(info.size_type, BD_SIZE_EXTENSIBLE);
    EXPECT_STREQ(info.info, "");

    ASSERT_EQ(bd_pwrite(d, data.data(), 65536, -1), 65536) << bd_strerror(d);
    // Parameters are settled by the first block.
    ASSERT_EQ(bd_get_pack_param(d, &p), 0);
    EXPECT_EQ(p.is_new, 0u);
    p.block_len = 32768;
    EXPECT_LT(bd_set_pack_param(d, &p), 0);
    // Writes go only to the end of the image.
    EXPECT_LT(bd_pwrite(d, data.data(), 65536, 0), 0);
    for (int64_t off = 65536; off < static_cast<int64_t>(data.size()); off += 65536) {
        const uint64_t n = std::min<uint64_t>(65536, data.size() - static_cast<uint64_t>(off));
        ASSERT_EQ(bd_pwrite(d, data.data() + off, n, off), static_cast<int64_t>(n)) << bd_strerror(d);
    }
    // The short last block finishes the image: a fixed-size device from now on.
    ASSERT_EQ(bd_get_info(d, &info), 0);
    EXPECT_EQ(info.kind, ZQZ_KIND_FINISHED);
    EXPECT_EQ(info.size_type, BD_SIZE_FIXED);
    EXPECT_EQ(bd_get_size(d), static_cast<int64_t>(data.size()));
    EXPECT_EQ(bd_ioctl(d, BLOCK_WRITE_DONE, nullptr, 0), 0) << bd_strerror(d);
    EXPECT_EQ(bd_sync(d), 0) << bd_strerror(d);  // a finished image flushes and succeeds
    EXPECT_EQ(bd_ioctl(d, 99, nullptr, 0), -1);  // a code nobody knows
    EXPECT_EQ(bd_errno(d), -37);
    bd_close(d);

    d = open_dev(path, k_in);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->sector_size, 4096);  // taken from the image
    EXPECT_EQ(read_all(d), data);
    // A read at -1 continues where BLOCK_SEEK put the image.
    std::vector<char> buf(5000);
    ASSERT_EQ(bd_set_offset(d, 100000), 0);
    ASSERT_EQ(bd_pread(d, buf.data(), buf.size(), -1), 5000);
    EXPECT_EQ(std::string(buf.data(), 5000), data.substr(100000, 5000));
    ASSERT_EQ(bd_pread(d, buf.data(), buf.size(), -1), 5000);
    EXPECT_EQ(std::string(buf.data(), 5000), data.substr(105000, 5000));
    // Past the end.
    EXPECT_EQ(bd_pread(d, buf.data(), buf.size(), static_cast<int64_t>(data.size())), 0);
    EXPECT_LT(bd_pwrite(d, buf.data(), 512, -1), 0);  // read-only open
    bd_close(d);
}

TEST(BdrvZqz, TruncateOnlyToZeroAndQueryMethod) {
    TempDir dir;
    const std::string path = dir / "t.zqz";
    const std::string data = as_str(pattern(4 * 4096, 3));
    make_zqz(path, data, 4096, "?pack_type=none");
    bd_dev* d = open_dev(path, k_in);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(bd_get_pack_algo(d), 0);
    EXPECT_EQ(read_all(d), data);
    bd_close(d);
    // Stored, not packed: every frame payload is the block itself.
    const zqzframes::parsed p = zqzframes::parse(as_str(read_file(path)));
    ASSERT_TRUE(p.ok);
    ASSERT_EQ(p.payloads.size(), 4u);
    EXPECT_EQ(p.payloads[2], data.substr(8192, 4096));

    d = open_dev(path, BD_O_RDWR | BD_O_APPEND | BD_O_PROBE);
    ASSERT_NE(d, nullptr);
    EXPECT_LT(bd_truncate(d, 4096), 0);
    EXPECT_EQ(bd_get_size(d), static_cast<int64_t>(data.size()));
    ASSERT_EQ(bd_truncate(d, 0), 0) << bd_strerror(d);
    EXPECT_EQ(bd_get_size(d), 0);
    bd_pack_param pp{};
    ASSERT_EQ(bd_get_pack_param(d, &pp), 0);
    EXPECT_EQ(pp.is_new, 1u);
    bd_close(d);

    // A method that does not exist is refused at open.
    errp e{};
    EXPECT_EQ(bd_open2s((dir / "x.zqz?pack_type=zstd").c_str(), k_new_out, nullptr, &e), nullptr);
    EXPECT_NE(std::string(errp2str(&e)).find("pack_type=zstd"), std::string::npos) << errp2str(&e);
}

// The negotiation between the sides of a copy, case by case.
TEST(BdrvZqz, PackNegotiation) {
    TempDir dir;
    const std::string data = as_str(pattern(5 * 65536, 11));
    make_zqz(dir / "lz4.zqz", data, 65536);
    make_zqz(dir / "none.zqz", data, 65536, "?pack_type=none");
    write_file(dir / "raw", std::vector<uint8_t>(data.begin(), data.end()));
    // An unfinished lz4 image of another block length.
    make_zqz(dir / "grow32k.zqz", data, 32768);
    struct {
        const char* what;
        std::string in, out;
        int32_t out_flags;
        int32_t packed;
        uint64_t block_len;   // info.block_len afterwards (job's 1 MiB unless a zqz side says)
        int32_t out_method;   // the output's method afterwards (-1: not a zqz)
        uint64_t out_block;   // the output's block length afterwards
    } cases[] = {
        {"raw into a new image", dir / "raw", dir / "n1.zqz", k_new_out, 0, 1 << 20, 1, 1 << 20},
        {"raw into a new stored image", dir / "raw", dir / "n2.zqz?pack_type=none", k_new_out, 0, 1 << 20, 0,
         1 << 20},
        {"lz4 image into a new image", dir / "lz4.zqz", dir / "n3.zqz?pack_type=none", k_new_out, 1, 65536, 1,
         65536},
        {"stored image into a new image", dir / "none.zqz", dir / "n4.zqz", k_new_out, 1, 65536, 0, 65536},
        {"image into a plain file", dir / "lz4.zqz", dir / "plain", k_new_out, 0, 65536, -1, 0},
        {"image into a RAM disk", dir / "lz4.zqz", "dev://umem_disk?size=1M", k_new_out, 0, 65536, -1, 0},
        {"lz4 image onto a stored image", dir / "lz4.zqz", dir / "none.zqz", BD_O_RDWR | BD_O_APPEND | BD_O_PROBE,
         0, 65536, 0, 65536},
        {"lz4 image onto an lz4 image of another block length", dir / "lz4.zqz", dir / "grow32k.zqz",
         BD_O_RDWR | BD_O_APPEND | BD_O_PROBE, 0, 32768, 1, 32768},
        {"encrypted input", dir / "lz4.zqz?alg=aes&key=" + k_key, dir / "n5.zqz", k_new_out, 0, 65536, 1, 65536},
        {"encrypted output", dir / "lz4.zqz", dir / "n6.zqz?alg=aes&key=" + k_key, k_new_out, 0, 65536, 1, 65536},
        {"input seen through a window", dir / "lz4.zqz?sector_off=128", dir / "n7.zqz", k_new_out, 0, 65536, 1,
         65536},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        bd_dev* in = open_dev(c.in, k_in);
        bd_dev* out = open_dev(c.out, c.out_flags);
        ASSERT_NE(in, nullptr);
        ASSERT_NE(out, nullptr);
        bd_pack_info info{};
        info.sector_size = 512;
        info.block_len = 1 << 20;
        ASSERT_EQ(bd_set_best_pack_mode(in, out, &info), 0) << bd_strerror(out);
        EXPECT_EQ(info.packed, c.packed);
        EXPECT_EQ(in->packed_read, c.packed);
        EXPECT_EQ(out->packed_write, c.packed);
        EXPECT_EQ(info.block_len, c.block_len);
        if (c.out_method >= 0) {
            bd_pack_param p{};
            ASSERT_EQ(bd_get_pack_param(out, &p), 0);
            EXPECT_EQ(static_cast<int32_t>(p.pack_type), c.out_method);
            EXPECT_EQ(p.block_len, c.out_block);
        }
        bd_clear_pack_mode(in, out);
        EXPECT_EQ(in->packed_read, 0);
        EXPECT_EQ(out->packed_write, 0);
        bd_close(in);
        bd_close(out);
    }
}

// Frames packed by another coder pass a packed copy unchanged, from a big-endian image into a
// new one, and the copy reads back as the data.
TEST(BdrvZqz, PackedCopyPassesFramesUnchanged) {
    TempDir dir;
    std::string data = as_str(pattern(300000, 5));
    data.append(200000, 'z');
    const std::string img = zqzframes::build(data, 65536, 1, true);
    write_file(dir / "be.zqz", std::vector<uint8_t>(img.begin(), img.end()));
    bd_dev* in = open_dev(dir / "be.zqz", k_in);
    bd_dev* out = open_dev(dir / "copy.zqz", k_new_out);
    ASSERT_NE(in, nullptr);
    ASSERT_NE(out, nullptr);
    bd_pack_info info{};
    info.sector_size = 512;
    info.block_len = 4096;
    ASSERT_EQ(bd_set_best_pack_mode(in, out, &info), 0);
    ASSERT_EQ(info.packed, 1);
    ASSERT_EQ(info.block_len, 65536u);
    std::vector<char> buf(2 * info.block_len);
    int64_t off = 0;
    for (;;) {
        int64_t zlen = -1;
        const int64_t r = bd_preadz(in, buf.data(), info.block_len, &zlen, off);
        ASSERT_GE(r, 0) << bd_strerror(in);
        if (r == 0) break;
        ASSERT_GT(zlen, 0);
        ASSERT_EQ(bd_pwritez(out, buf.data(), static_cast<uint64_t>(r), zlen, off), r) << bd_strerror(out);
        off += r;
    }
    EXPECT_EQ(off, static_cast<int64_t>(data.size()));
    ASSERT_EQ(bd_ioctl(out, BLOCK_WRITE_DONE, nullptr, 0), 0);
    bd_close(in);
    bd_close(out);

    const zqzframes::parsed a = zqzframes::parse(img);
    const zqzframes::parsed b = zqzframes::parse(as_str(read_file(dir / "copy.zqz")));
    ASSERT_TRUE(a.ok && b.ok);
    EXPECT_FALSE(b.big);  // images written here are little-endian
    EXPECT_EQ(b.block_len, 65536u);
    EXPECT_EQ(b.file_len, static_cast<int64_t>(data.size()));
    ASSERT_EQ(a.payloads.size(), 8u);
    EXPECT_TRUE(a.payloads == b.payloads);
    bd_dev* back = open_dev(dir / "copy.zqz", k_in);
    ASSERT_NE(back, nullptr);
    EXPECT_TRUE(read_all(back) == data);
    bd_close(back);
}

class BdrvVdi : public ::testing::Test {
protected:
    void SetUp() override {
        if (sh("command -v qemu-img >/dev/null 2>&1") != 0) GTEST_SKIP() << "qemu-img is not installed";
        // 10 MiB: data, a hole of zeros in the middle, data at the end.
        std::vector<uint8_t> d = pattern(10 << 20, 21);
        std::fill(d.begin() + (3 << 20), d.begin() + (6 << 20), 0);
        data_ = as_str(d);
        write_file(dir_ / "disk.raw", d);
        ASSERT_EQ(sh("qemu-img convert -f raw -O vdi '" + dir_ / "disk.raw" + "' '" + dir_ / "dyn.vdi" + "'"), 0);
        ASSERT_EQ(sh("qemu-img convert -f raw -O vdi -o static=on '" + dir_ / "disk.raw" + "' '" +
                     dir_ / "STATIC.VDI" + "'"),
                  0);
    }
    TempDir dir_;
    std::string data_;
};

TEST_F(BdrvVdi, DynamicAndStaticImagesReadAsTheRawDisk) {
    for (const char* name : {"dyn.vdi", "STATIC.VDI"}) {
        SCOPED_TRACE(name);
        bd_dev* d = open_dev(dir_ / name, k_in);
        ASSERT_NE(d, nullptr);
        EXPECT_STREQ(d->drv->name, "vdi");
        EXPECT_EQ(bd_get_size(d), 10 << 20);
        EXPECT_EQ(d->sector_size, 512);
        bd_info info{};
        ASSERT_EQ(bd_get_info(d, &info), 0);
        EXPECT_EQ(info.kind, BD_KIND_FIXED);
        EXPECT_STREQ(info.type_name, "vdi");
        EXPECT_EQ(info.size_type, BD_SIZE_FIXED);
        EXPECT_EQ(bd_get_pack_algo(d), 0);
        EXPECT_TRUE(read_all(d) == data_);
        // The end of the disk cuts a read short; at the end nothing is read.
        std::vector<char> buf(1 << 20);
        const int64_t at = (10 << 20) - (512 << 10);
        ASSERT_EQ(bd_pread(d, buf.data(), buf.size(), at), 512 << 10);
        EXPECT_EQ(std::string(buf.data(), 512 << 10), data_.substr(static_cast<size_t>(at)));
        EXPECT_EQ(bd_pread(d, buf.data(), buf.size(), 10 << 20), 0);
        // Odd offsets across a block boundary (VDI blocks are 1 MiB).
        ASSERT_EQ(bd_pread(d, buf.data(), 3000, (1 << 20) - 1234), 3000);
        EXPECT_EQ(std::string(buf.data(), 3000), data_.substr((1 << 20) - 1234, 3000));
        EXPECT_LT(bd_pwrite(d, buf.data(), 512, 0), 0);
        EXPECT_EQ(bd_errno(d), -37);
        EXPECT_LT(bd_sync(d), 0);
        bd_close(d);
    }
}

TEST_F(BdrvVdi, OnlyReadOnlyOpens) {
    errp e{};
    EXPECT_EQ(bd_open2s((dir_ / "STATIC.VDI").c_str(), BD_O_RDWR | BD_O_PROBE, nullptr, &e), nullptr);
    EXPECT_EQ(e.code, -1);
    EXPECT_NE(std::string(errp2str(&e)).find("oflag=0x8004 Only read-only open files are supported"), std::string::npos)
        << errp2str(&e);
    // Not an image at all: the reader's error, no device.
    write_file(dir_ / "junk.vdi", pattern(4096, 2));
    e = errp{};
    EXPECT_EQ(bd_open2s((dir_ / "junk.vdi").c_str(), k_in, nullptr, &e), nullptr);
    EXPECT_NE(e.code, 0);
}

}  // namespace
