// Packed extent requests through the device layer: served by the file driver at device offsets,
// by the layer itself inside a volume window (window start added once, nothing past the window's
// end), refused on a stream and while a cipher is attached.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "block_test_util.h"
#include "libblock/block.h"
#include "support/zqtest.h"

namespace {

using blktest::pattern;
using blktest::read_file;
using blktest::TempDir;
using blktest::write_file;

// Appends the four bytes of x as they lie in memory, in the host's own byte order. get32 copies
// them back the same way.
void put32(std::vector<uint8_t>& v, int32_t x) {
    const auto* p = reinterpret_cast<const uint8_t*>(&x);
    v.insert(v.end(), p, p + 4);
}

// Builds a request: the 64-bit base, then for each entry a 32-bit offset and a 32-bit length. For
// a write, each entry's bytes follow its length directly. The two-entry write below comes to 8 +
// (8 + 10) + (8 + 20) = 54 bytes. data must hold at least the sum of the lengths, as nothing here
// checks it.
std::vector<uint8_t> request(uint64_t base, const std::vector<std::pair<int32_t, int32_t>>& entries,
                             const std::vector<uint8_t>* data = nullptr) {
    std::vector<uint8_t> r(8);
    std::memcpy(r.data(), &base, 8);
    size_t used = 0;
    for (auto [off, len] : entries) {
        put32(r, off);
        put32(r, len);
        if (data != nullptr) {
            r.insert(r.end(), data->begin() + static_cast<long>(used), data->begin() + static_cast<long>(used + len));
            used += static_cast<size_t>(len);
        }
    }
    return r;
}

// Copies rather than casts, because a length in a reply can sit at an unaligned position, such as
// 54 in the next test. The caller must keep at + 4 within the vector.
int32_t get32(const std::vector<uint8_t>& v, size_t at) {
    int32_t x = 0;
    std::memcpy(&x, v.data() + at, 4);
    return x;
}

class BlockChain : public testing::Test {
protected:
    static void SetUpTestSuite() { bd_init(); }
};

TEST_F(BlockChain, TheFileDriverServesReadsAndWritesAtDeviceOffsets) {
    TempDir dir;
    const std::string path = dir / "f";
    const std::vector<uint8_t> img = pattern(20000, 3);
    write_file(path, img);
    bd_dev* dev = bd_open2s(path.c_str(), BD_O_RDWR, nullptr, nullptr);
    ASSERT_NE(dev, nullptr);
    std::vector<uint8_t> reply(4096);
    // Entry 1 runs past the end: 100 of 300 bytes, then the reply stops.
    const auto req = request(1000, {{0, 50}, {18900, 300}, {5, 5}});
    // A reply holds, for each entry served, a 32-bit count and then that many bytes. Entry 1
    // starts at 1000 + 18900 = 19900, which leaves 100 bytes of the 20000. The entry {5, 5} lies
    // inside the file but adds nothing, since the short entry before it ended the reply.
    ASSERT_EQ(bd_cpread_buf(dev, req.data(), req.size(), reply.data(), reply.size()), 4 + 50 + 4 + 100);
    EXPECT_EQ(get32(reply, 0), 50);
    EXPECT_EQ(std::memcmp(reply.data() + 4, img.data() + 1000, 50), 0);
    EXPECT_EQ(get32(reply, 54), 100);
    EXPECT_EQ(std::memcmp(reply.data() + 58, img.data() + 19900, 100), 0);

    const std::vector<uint8_t> data = pattern(30, 9);
    const auto wreq = request(2000, {{0, 10}, {100, 20}}, &data);
    std::vector<uint8_t> results(16);
    // A write answers with one 32-bit count per entry and no data, so two entries give 8 bytes
    // although the buffer has room for 16.
    ASSERT_EQ(bd_cpwrite_buf(dev, wreq.data(), wreq.size(), results.data(), results.size()), 8);
    EXPECT_EQ(get32(results, 0), 10);
    EXPECT_EQ(get32(results, 4), 20);
    EXPECT_EQ(bd_close(dev), 0);
    // The expected file is the old image with just the two ranges replaced, so comparing it whole
    // also shows that no other byte and not the length has changed.
    std::vector<uint8_t> want = img;
    std::memcpy(want.data() + 2000, data.data(), 10);
    std::memcpy(want.data() + 2100, data.data() + 10, 20);
    EXPECT_EQ(read_file(path), want);
}

TEST_F(BlockChain, InsideAWindowOffsetsAreVolumeRelativeAndStopAtItsEnd) {
    TempDir dir;
    const std::string path = dir / "w";
    const std::vector<uint8_t> img = pattern(16384, 5);
    write_file(path, img);
    // A window from sector 8: [4096, 16384) of the file.
    const std::string name = path + "?sector_off=8";
    bd_dev* dev = bd_open2s(name.c_str(), BD_O_RDWR, nullptr, nullptr);
    ASSERT_NE(dev, nullptr);
    // 8 sectors of 512 bytes give the start 4096, and the window takes the rest of the file: 16384
    // - 4096 = 12288.
    ASSERT_EQ(dev->vol_start, 4096);
    ASSERT_EQ(dev->vol_size, 12288u);
    std::vector<uint8_t> reply(8192);
    // The second entry ends 94 bytes past the window's end: 6 of its 100 bytes.
    const auto req = request(100, {{0, 16}, {12182, 100}});
    // The second entry starts at 100 + 12182 = 12282 inside the window, 6 bytes before its end at
    // 12288. In the file that is 4096 + 12282 = 16378.
    ASSERT_EQ(bd_cpread_buf(dev, req.data(), req.size(), reply.data(), reply.size()), 4 + 16 + 4 + 6);
    EXPECT_EQ(std::memcmp(reply.data() + 4, img.data() + 4096 + 100, 16), 0);
    EXPECT_EQ(get32(reply, 20), 6);
    EXPECT_EQ(std::memcmp(reply.data() + 24, img.data() + 4096 + 12282, 6), 0);
    const std::vector<uint8_t> data = pattern(8, 1);
    const auto wreq = request(0, {{10, 8}}, &data);
    std::vector<uint8_t> results(4);
    ASSERT_EQ(bd_cpwrite_buf(dev, wreq.data(), wreq.size(), results.data(), results.size()), 4);
    EXPECT_EQ(bd_close(dev), 0);
    std::vector<uint8_t> want = img;
    std::memcpy(want.data() + 4096 + 10, data.data(), 8);
    EXPECT_EQ(read_file(path), want);
}

TEST_F(BlockChain, MalformedRequestsFillTheDeviceError) {
    TempDir dir;
    const std::string path = dir / "m";
    write_file(path, pattern(4096, 2));
    bd_dev* dev = bd_open2s(path.c_str(), BD_O_RDONLY, nullptr, nullptr);
    ASSERT_NE(dev, nullptr);
    zqtest::LogCapture cap;
    uint8_t buf[16] = {};
    // Seven bytes cannot hold the 8-byte base, so the request is refused on its length alone.
    // Sharing buf between request and reply does no harm when nothing is served.
    EXPECT_EQ(bd_cpread_buf(dev, buf, 7, buf, sizeof(buf)), -1);
    EXPECT_EQ(bd_errno(dev), -1);
    EXPECT_STREQ(bd_strerror(dev), "invalid param lbs=7 <8");
    // The argument describes a request of full header length, so only the size 4 passed to
    // bd_ioctl is at fault. It gives error -2, where a malformed request gives -1.
    bd_chain_arg a{buf, 8, buf, 16};
    EXPECT_EQ(bd_ioctl(dev, BLOCK_CHAIN_CPREAD, &a, 4), -1);  // argument too short
    EXPECT_EQ(bd_errno(dev), -2);
    EXPECT_EQ(bd_close(dev), 0);
}

TEST_F(BlockChain, StreamsAndCiphersRefuseTheRequests) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const std::string name = "/dev/fd/" + std::to_string(fds[0]);
    bd_dev* dev = bd_open2s(name.c_str(), BD_O_RDONLY, nullptr, nullptr);
    // The stream half runs only where a pipe end can be opened by its /dev/fd name. If the open
    // fails, the test goes on to the cipher half.
    if (dev != nullptr) {
        const auto req = request(0, {{0, 1}});
        uint8_t reply[16];
        // The pipe is empty and its write end is still open, so a read that got as far as the pipe
        // would wait forever. The refusal has to come first.
        EXPECT_EQ(bd_cpread_buf(dev, req.data(), req.size(), reply, sizeof(reply)), -1);
        EXPECT_EQ(bd_errno(dev), -37);
        bd_close(dev);
    }
    close(fds[0]);
    close(fds[1]);

    TempDir dir;
    const std::string path = dir / "c";
    write_file(path, pattern(8192, 4));
    const std::string key = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
    errp e{};
    bd_dev* enc = bd_open2s((path + "?alg=aes&key=" + key).c_str(), BD_O_RDWR, nullptr, &e);
    if (enc == nullptr || enc->cipher == nullptr) {
        if (enc != nullptr) bd_close(enc);
        GTEST_SKIP() << "no device cipher in this build: " << errp2str(&e);
    }
    // One whole 512-byte unit at offset 0 keeps alignment out of the question, so the refusal can
    // only come from the cipher.
    const auto req = request(0, {{0, 512}});
    std::vector<uint8_t> reply(1024);
    EXPECT_EQ(bd_cpread_buf(enc, req.data(), req.size(), reply.data(), reply.size()), -1);
    EXPECT_EQ(bd_errno(enc), -37);
    bd_close(enc);
}

}  // namespace
