// Device open: open flags against the resulting file, query parameters (sector size, window),
// refusals, and the name handling of the registry.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "lib/libblock/block_test_util.h"
#include "libblock/block.h"
#include "support/zqtest.h"

using namespace blktest;

namespace {

class BlockOpen : public ::testing::Test {
protected:
    static void SetUpTestSuite() { bd_init(); }
    TempDir dir;
};

// ---- open flags vs. the file left behind -----------------------------------------------------

struct flag_case {
    const char* behaviour;
    bool existing;     // the file holds 10000 old bytes before the open
    int32_t oflag;
    int64_t truncate;  // bd_truncate before writing (-1: none)
    int64_t write_at;  // 100 bytes written here (-1: no write)
    bool write_done;
    // expected content: the old bytes kept up to keep_old, then the written bytes, then the old
    // tail from tail_from (or nothing when -1), total size
    int64_t expect_size;
};

TEST_F(BlockOpen, OpenFlagsDecideWhatTheFileKeeps) {
    const flag_case cases[] = {
        {"create+trunc empties the old file", true, 0x2c, -1, 0, true, 100},
        {"keep (notrunc) writes in place and keeps the tail at write-done", true, 0x1c, -1, 0, true, 10000},
        {"keep wins over trunc", true, 0x3c, -1, 0, true, 10000},
        {"no trunc, no keep: write-done cuts at the highest write", true, 0x0c, -1, 0, true, 100},
        {"no trunc, no keep, no write-done: the tail stays", true, 0x0c, -1, 0, false, 10000},
        {"nothing written: write-done leaves the file alone", true, 0x0c, -1, -1, true, 10000},
        {"seek point: bytes before it kept, cut at it, then written", true, 0x0c, 4096, 4096, true, 4196},
        {"seek point with nothing written keeps the seek length", true, 0x0c, 2048, -1, true, 2048},
        {"keep on a missing file creates it", false, 0x1c, -1, 0, true, 100},
        {"write past the end of a kept file", true, 0x1c, -1, 20000, true, 20100},
    };
    const std::vector<uint8_t> old = pattern(10000, 1);
    const std::vector<uint8_t> data = pattern(100, 2);
    for (const flag_case& c : cases) {
        SCOPED_TRACE(c.behaviour);
        std::string path = dir / "f";
        std::filesystem::remove(path);
        if (c.existing) write_file(path, old);
        errp e{};
        bd_dev* dev = bd_open2s(path.c_str(), c.oflag, nullptr, &e);
        ASSERT_NE(dev, nullptr) << errp2str(&e);
        EXPECT_EQ(dev->oflag & BD_O_SPARSE, BD_O_SPARSE);
        if (c.truncate >= 0) {
            ASSERT_EQ(bd_truncate(dev, c.truncate), 0) << bd_strerror(dev);
        }
        if (c.write_at >= 0) {
            ASSERT_EQ(bd_pwrite(dev, data.data(), data.size(), c.write_at), 100) << bd_strerror(dev);
        }
        if (c.write_done) {
            ASSERT_EQ(bd_ioctl(dev, BLOCK_WRITE_DONE, nullptr, 0), 0) << bd_strerror(dev);
        }
        ASSERT_EQ(bd_close(dev), 0);

        // Model of the expected bytes.
        std::vector<uint8_t> model;
        if (c.existing && (c.oflag & 0x30) != 0x20) model = old;
        if (c.truncate >= 0) model.resize(static_cast<size_t>(c.truncate), 0);
        if (c.write_at >= 0) {
            size_t end = static_cast<size_t>(c.write_at) + data.size();
            if (model.size() < end) model.resize(end, 0);
            std::memcpy(model.data() + c.write_at, data.data(), data.size());
        }
        if (c.write_done && c.write_at >= 0 && !(c.oflag & 0x10) && c.truncate < 0)
            model.resize(static_cast<size_t>(c.write_at) + data.size());
        EXPECT_EQ(file_size(path), c.expect_size);
        EXPECT_EQ(static_cast<int64_t>(model.size()), c.expect_size);
        EXPECT_TRUE(read_file(path) == model);
    }
}

TEST_F(BlockOpen, KeepNeverAppendsPositionalWrites) {
    // On an append descriptor every write lands at the end; here a write at 0 must land at 0.
    std::string path = dir / "k";
    write_file(path, std::vector<uint8_t>(4096, 'a'));
    bd_dev* dev = bd_open2s(path.c_str(), 0x1c, nullptr, nullptr);
    ASSERT_NE(dev, nullptr);
    ASSERT_EQ(bd_pwrite(dev, "zz", 2, 0), 2);
    ASSERT_EQ(bd_pwrite(dev, "yy", 2, 10), 2);
    bd_close(dev);
    std::vector<uint8_t> want(4096, 'a');
    want[0] = want[1] = 'z';
    want[10] = want[11] = 'y';
    EXPECT_TRUE(read_file(path) == want);
    EXPECT_EQ(sh("printf zz > " + (dir / "z") + " && cmp -s -n 2 " + path + " " + (dir / "z")), 0);
}

TEST_F(BlockOpen, ReadOnlyOpenOfMissingFileIsFileNotFound) {
    errp e{};
    std::string path = dir / "missing";
    EXPECT_EQ(bd_open2s(path.c_str(), 0x81, nullptr, &e), nullptr);
    EXPECT_EQ(e.code, -102);
    EXPECT_FALSE(exists(path));
    char text[4096] = "x";
    EXPECT_EQ(bd_open(path.c_str(), 1, text), nullptr);
    EXPECT_STRNE(text, "");
    EXPECT_EQ(bd_open2(path.c_str(), 1, nullptr, text), nullptr);
    EXPECT_NE(std::strstr(text, "No such file"), nullptr) << text;
}

TEST_F(BlockOpen, CallerDataReachesTheDriverAndNameIsKept) {
    fake_register();
    std::string name = "fake://d?size=8192";
    bd_dev* dev = bd_open2s(name.c_str(), 0x81, reinterpret_cast<void*>(0x1234), nullptr);
    ASSERT_NE(dev, nullptr);
    EXPECT_STREQ(dev->name, name.c_str());
    EXPECT_EQ(dev->drv, fake_drv());
    const char* got = nullptr;
    EXPECT_EQ(bd_ioctl(dev, BLOCK_GET_NAME, &got, sizeof(got)), 0);
    EXPECT_EQ(got, dev->name);
    bd_close(dev);
}

// ---- sector size and windows ----------------------------------------------------------------

TEST_F(BlockOpen, SectorSizeFromQueryOrDriver) {
    std::string path = dir / "s";
    write_file(path, pattern(65536, 3));
    struct {
        const char* query;
        int32_t want;
    } cases[] = {{"", 512}, {"?sector_size=4096", 4096}, {"?sector_size=2048", 2048}, {"?sector_size=1000", 512},
                 {"?sector_size=-4", 512}};
    for (auto& c : cases) {
        SCOPED_TRACE(c.query);
        std::string name = path + c.query;
        bd_dev* dev = bd_open2s(name.c_str(), 1, nullptr, nullptr);
        ASSERT_NE(dev, nullptr);
        EXPECT_EQ(dev->sector_size, c.want);
        uint32_t ss = 0;
        EXPECT_EQ(bd_ioctl(dev, BLOCK_GET_SECTOR_SIZE, &ss, sizeof(ss)), 0);
        EXPECT_EQ(ss, static_cast<uint32_t>(c.want));
        bd_close(dev);
    }
}

TEST_F(BlockOpen, WindowOnAFileReadsWritesAndSizesFromItsStart) {
    std::string path = dir / "w";
    std::vector<uint8_t> img = pattern(16384, 4);
    write_file(path, img);
    std::string name = path + "?sector_off=8";
    // A truncating, creating output open: the window keeps the device intact.
    bd_dev* dev = bd_open2s(name.c_str(), 0x2c, nullptr, nullptr);
    ASSERT_NE(dev, nullptr);
    EXPECT_EQ(file_size(path), 16384);
    EXPECT_EQ(dev->vol_start, 4096);
    EXPECT_EQ(dev->vol_size, 16384u - 4096u);
    EXPECT_EQ(bd_get_size(dev), 16384 - 4096);

    uint8_t buf[100];
    ASSERT_EQ(bd_pread(dev, buf, sizeof(buf), 0), 100);
    EXPECT_EQ(std::memcmp(buf, img.data() + 4096, 100), 0);
    // Offset -1 right after open reads the first bytes of the window.
    ASSERT_EQ(bd_pread(dev, buf, sizeof(buf), -1), 100);
    EXPECT_EQ(std::memcmp(buf, img.data() + 4096, 100), 0);
    ASSERT_EQ(bd_pread(dev, buf, sizeof(buf), 1000), 100);
    EXPECT_EQ(std::memcmp(buf, img.data() + 5096, 100), 0);

    ASSERT_EQ(bd_pwrite(dev, "WXYZ", 4, 10), 4);
    bd_info info{};
    ASSERT_EQ(bd_get_info(dev, &info), 0);
    EXPECT_EQ(info.vol_start, 4096);
    EXPECT_EQ(info.size, 16384 - 4096);
    bd_volume_arg vol{};
    ASSERT_EQ(bd_ioctl(dev, BLOCK_GET_VOLUME, &vol, sizeof(vol)), 0);
    EXPECT_EQ(vol.vol_start, 4096);
    EXPECT_EQ(vol.vol_size, 16384u - 4096u);

    // Never truncated: neither by bd_truncate nor when the write is done.
    EXPECT_EQ(bd_truncate(dev, 10), -1);
    EXPECT_EQ(bd_errno(dev), -2);
    EXPECT_NE(std::strstr(bd_strerror(dev), "volume window"), nullptr) << bd_strerror(dev);
    uint64_t sz = 10;
    EXPECT_EQ(bd_ioctl(dev, BLOCK_TRUNCATE, &sz, sizeof(sz)), -1);
    EXPECT_EQ(bd_ioctl(dev, BLOCK_WRITE_DONE, nullptr, 0), 0);
    EXPECT_EQ(bd_close(dev), 0);

    std::vector<uint8_t> want = img;
    std::memcpy(want.data() + 4096 + 10, "WXYZ", 4);
    EXPECT_EQ(file_size(path), 16384);
    EXPECT_TRUE(read_file(path) == want);
}

struct window_case {
    const char* behaviour;
    const char* query;
    int32_t error;     // 0: opens
    const char* text;  // part of the message
};

TEST_F(BlockOpen, WindowOffsetsOutOfRangeAreRefused) {
    std::string path = dir / "r";
    write_file(path, pattern(8192, 5));
    const window_case cases[] = {
        {"at the end", "?sector_off=16", -2, "dev_offset=8192 >= 8192"},
        {"past the end", "?sector_off=17", -2, "dev_offset=8704 >= 8192"},
        {"negative", "?sector_off=-1", -2, "negative"},
        {"overflowing the 64-bit offset", "?sector_off=36028797018963968", -2, "overflows"},
        {"last sector", "?sector_off=15", 0, ""},
        {"zero is no window", "?sector_off=0", 0, ""},
    };
    for (const window_case& c : cases) {
        SCOPED_TRACE(c.behaviour);
        std::string name = path + c.query;
        errp e{};
        bd_dev* dev = bd_open2s(name.c_str(), 0x2c, nullptr, &e);
        if (c.error == 0) {
            ASSERT_NE(dev, nullptr) << errp2str(&e);
            bd_close(dev);
        } else {
            EXPECT_EQ(dev, nullptr);
            EXPECT_EQ(e.code, c.error);
            EXPECT_NE(std::strstr(errp2str(&e), c.text), nullptr) << errp2str(&e);
        }
        // No refusal and no window may shorten the device.
        if (std::strcmp(c.query, "?sector_off=0") != 0) {
            EXPECT_EQ(file_size(path), 8192);
        }
    }
}

// The window's start is added exactly once on every operation that carries an offset.
struct offset_case {
    const char* behaviour;
    int selfpos;
    int sector_size;
    int sector_off;
};

TEST_F(BlockOpen, WindowStartAddedExactlyOnce) {
    fake_register();
    const offset_case cases[] = {
        {"layer keeps the position, 512-byte sectors", 0, 512, 8},
        {"driver keeps the position, 512-byte sectors", 1, 512, 8},
        {"layer keeps the position, 4096-byte sectors", 0, 4096, 3},
        {"driver keeps the position, no window", 1, 512, 0},
        {"layer keeps the position, no window", 0, 512, 0},
    };
    for (const offset_case& c : cases) {
        SCOPED_TRACE(c.behaviour);
        std::string name = "fake://d?size=1048576&selfpos=" + std::to_string(c.selfpos) +
                           "&sector_size=" + std::to_string(c.sector_size) + "&sector_off=" + std::to_string(c.sector_off);
        bd_dev* dev = bd_open2s(name.c_str(), 0x81, nullptr, nullptr);
        ASSERT_NE(dev, nullptr);
        const int64_t start = int64_t(c.sector_off) * c.sector_size;
        EXPECT_EQ(dev->vol_start, start);
        EXPECT_EQ(dev->window, c.sector_off != 0 ? 1 : 0);
        fake_calls().clear();
        uint8_t buf[4096];
        int64_t zlen = -5;

        ASSERT_EQ(bd_pread(dev, buf, 10, 100), 10);
        EXPECT_EQ(buf[0], static_cast<uint8_t>((start + 100) & 0xff));
        ASSERT_EQ(bd_pwrite(dev, buf, 10, 200), 10);
        ASSERT_EQ(bd_preadz(dev, buf, 10, &zlen, 300), 10);
        EXPECT_EQ(zlen, 0);  // not packed
        ASSERT_EQ(bd_pwritez(dev, buf, 10, 0, 400), 10);
        ASSERT_EQ(bd_set_offset(dev, 500), 0);
        EXPECT_EQ(dev->offset, 500);
        uint64_t seek = 600;
        ASSERT_EQ(bd_ioctl(dev, BLOCK_SEEK, &seek, sizeof(seek)), 0);
        ASSERT_EQ(bd_seek(dev, 700), 0);
        ASSERT_EQ(bd_pread(dev, buf, 10, -1), 10);
        ASSERT_EQ(bd_pread_buf(dev, buf, 20, 1000), 20);

        std::vector<std::pair<std::string, int64_t>> want = {
            {"read", start + 100}, {"write", start + 200}, {"read", start + 300}, {"write", start + 400}};
        if (c.selfpos) {
            want.push_back({"seek", start + 500});
            want.push_back({"seek", start + 600});
            want.push_back({"seek", start + 700});
            want.push_back({"read", -1});  // the driver's own position
        } else {
            want.push_back({"read", start + 700});
        }
        int64_t sec = (1000 / c.sector_size) * c.sector_size;
        want.push_back({"read", start + sec});
        if (1000 % c.sector_size + 20 > c.sector_size) want.push_back({"read", start + sec + c.sector_size});
        std::vector<std::pair<std::string, int64_t>> got;
        for (auto& call : fake_calls()) got.push_back({call.op, call.offset});
        EXPECT_EQ(got, want);

        os_file_info raw{};
        ASSERT_EQ(bd_get_raw_info(dev, &raw), 0);
        // Volume-relative; a driver that keeps the position moved it with the read at -1.
        const int64_t pos = c.selfpos ? 710 : 700;
        EXPECT_EQ(raw.offset, pos);
        uint64_t off = 0;
        ASSERT_EQ(bd_ioctl(dev, BLOCK_GET_OFFSET, &off, sizeof(off)), 0);
        EXPECT_EQ(off, static_cast<uint64_t>(pos));
        bd_close(dev);
    }
}

TEST_F(BlockOpen, NegativeOffsetsAreRefusedBeforeTheDriver) {
    fake_register();
    bd_dev* dev = bd_open2s("fake://d?size=4096", 1, nullptr, nullptr);
    ASSERT_NE(dev, nullptr);
    fake_calls().clear();
    uint8_t b[16];
    EXPECT_EQ(bd_pread(dev, b, 1, -2), -1);
    EXPECT_EQ(bd_pwrite(dev, b, 1, -7), -1);
    EXPECT_EQ(bd_set_offset(dev, -1), -1);
    EXPECT_EQ(bd_errno(dev), -2);
    EXPECT_EQ(bd_pread_buf(dev, b, 1, -1), -1);
    EXPECT_TRUE(fake_calls().empty());
    bd_close(dev);
}

// ---- refusals ---------------------------------------------------------------------------------

struct refusal_case {
    const char* behaviour;
    std::string name;
    int32_t code;
    const char* text;
};

TEST_F(BlockOpen, NamesWithoutADriverAreRefusedAndCreateNothing) {
    std::string p = dir.path();
    const refusal_case cases[] = {
        {"unknown scheme", "foo://host" + p + "/o1", -37, "scheme \"foo\" not supported"},
        {"http for writing", "http://host" + p + "/o2", -1, "Only read-only operations are supported"},
        {"zqp to a host that does not resolve", "zqp://u:secret@nohost.invalid" + p + "/o3?password=pw", -2,
         "addrinfo_addr"},
        {"dev with an unknown host", "dev://nothing" + p + "/o4?size=1M", -37, "not supported"},
        {"session name without a client configuration", "///sess" + p + "/o5", -1, "conf_load [] failed"},
        {"partition by number of a missing device", p + "/o6?vol_idx=2", -102, "No such file"},
        {"unknown cipher", p + "/o7?alg=des&key=00112233445566778899aabbccddeeff", -2,
         "Unsupported encryption algorithm: des"},
        {"cipher on the memory check", "dev://kmem_disk?size=1M&alg=aes&key=0011", -2,
         "KMEM_DISK Unsupported encryption"},
        {"name too long", p + "/" + std::string(9000, 'n'), -2, "too long"},
    };
    zqtest::LogCapture cap;
    for (const refusal_case& c : cases) {
        SCOPED_TRACE(c.behaviour);
        errp e{};
        EXPECT_EQ(bd_open2s(c.name.c_str(), 0x2c, nullptr, &e), nullptr);
        EXPECT_EQ(e.code, c.code);
        EXPECT_NE(std::strstr(errp2str(&e), c.text), nullptr) << errp2str(&e);
        EXPECT_EQ(std::strstr(errp2str(&e), "secret"), nullptr);
        EXPECT_EQ(std::strstr(errp2str(&e), "00112233"), nullptr);
    }
    for (int i = 1; i <= 7; ++i) EXPECT_FALSE(exists(p + "/o" + std::to_string(i)));
    EXPECT_FALSE(exists("/sess"));
    EXPECT_FALSE(cap.contains("secret"));
    EXPECT_FALSE(cap.contains("00112233"));
}

TEST_F(BlockOpen, FileSchemeIsAFile) {
    std::string path = dir / "u";
    std::string name = "file://" + path;
    bd_dev* dev = bd_open2s(name.c_str(), 0x2c, nullptr, nullptr);
    ASSERT_NE(dev, nullptr);
    EXPECT_EQ(bd_pwrite(dev, "abc", 3, 0), 3);
    bd_close(dev);
    EXPECT_EQ(file_size(path), 3);
}

TEST_F(BlockOpen, SecretsStayOutOfTheLog) {
    std::string path = dir / "sec";
    write_file(path, pattern(1024, 6));
    zqtest::LogCapture cap;
    cap.set_level(LOG2_VERB);
    std::string name = path + "?key=topsecretvalue&password=hunter2";
    bd_dev* dev = bd_open2s(name.c_str(), 1, nullptr, nullptr);
    ASSERT_NE(dev, nullptr);
    bd_close(dev);
    EXPECT_TRUE(cap.contains("open ["));
    EXPECT_TRUE(cap.contains("drv_type=[file]"));
    EXPECT_FALSE(cap.contains("topsecretvalue"));
    EXPECT_FALSE(cap.contains("hunter2"));
}

TEST_F(BlockOpen, FlagsQueryWordsAddOpenBits) {
    std::string path = dir / "fl";
    write_file(path, pattern(1024, 7));
    std::string name = path + "?flags=rw";
    bd_dev* dev = bd_open2s(name.c_str(), 1, nullptr, nullptr);
    ASSERT_NE(dev, nullptr);
    EXPECT_EQ(dev->oflag & BD_O_RDWR, BD_O_RDWR);
    bd_close(dev);
}

}  // namespace
