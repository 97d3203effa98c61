// The writer: header and frame layout, tail-only appends, finishing, pack parameters, the side
// file, the trailer written at write-done, durability order and failing writes.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "libzqz/zqz_int.h"
#include "support/zqtest.h"
#include "zqz_test_util.h"

using namespace zqztest;

namespace {

// ---- a file-layer table that records operations and fails writes on demand ----

struct Event {
    char op;  // 'w' write, 's' sync, 't' truncate
    int64_t off;
    uint64_t len;
};
std::vector<Event> g_events;
int g_fail_writes = 0;  // fail this many writes from now on (-1: all)
os_file_ops g_ops;

int64_t rec_pwrit(uintptr_t h, const void* buf, uint64_t len, int64_t off) {
    g_events.push_back({'w', off, len});
    if (g_fail_writes != 0) {
        if (g_fail_writes > 0) g_fail_writes--;
        errno = ENOSPC;
        return -1;
    }
    return os_local_file_ops.pwrit(h, buf, len, off);
}
bool rec_sync(uintptr_t h) {
    g_events.push_back({'s', 0, 0});
    return os_local_file_ops.sync(h);
}
bool rec_truncate(uintptr_t h, int64_t len) {
    g_events.push_back({'t', len, 0});
    return os_local_file_ops.truncate(h, len);
}

void hook(os_file* f) {
    g_ops = os_local_file_ops;
    g_ops.pwrit = rec_pwrit;
    g_ops.sync = rec_sync;
    g_ops.truncate = rec_truncate;
    f->ops = &g_ops;
    g_events.clear();
    g_fail_writes = 0;
}

// Index of the first event matching, or -1.
int find_event(char op, int64_t off = -2) {
    for (size_t i = 0; i < g_events.size(); i++)
        if (g_events[i].op == op && (off == -2 || g_events[i].off == off)) return static_cast<int>(i);
    return -1;
}

class ZqzWriter : public ::testing::Test {
protected:
    zqtest::LogCapture cap;
    TempDir d;
    std::string path = d / "w.zqz";
};

TEST_F(ZqzWriter, FirstWriteLaysOutHeaderAndFrames) {
    Image im(path, k_new);
    ASSERT_NE(im.h, nullptr);
    ASSERT_EQ(zqz_set_pack_type(im.h, 0), 0);
    ASSERT_EQ(zqz_set_block_len(im.h, 8), 0);
    ASSERT_EQ(zqz_set_sector_size(im.h, 4096), 0);
    uint8_t guid[16];
    std::memcpy(guid, im.h->head.guid, 16);
    const uint8_t a[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    // "none" frames: 8 bytes of data take 16; 5 bytes get 3 zero bytes and also take 16.
    ASSERT_EQ(zqz_pwritez(im.h, 0, a, 8, 8), 8);
    EXPECT_EQ(zqz_is_new(im.h), 0);
    EXPECT_EQ(zqz_set_block_len(im.h, 16), -1);  // fixed once the header is on disk
    ASSERT_EQ(zqz_pwritez(im.h, -1, a, 5, 5), 5);
    EXPECT_EQ(zqz_get_kind(im.h), ZQZ_KIND_FINISHED);
    im.close();
    auto b = read_file(path);
    ASSERT_EQ(b.size(), 64u + 16 + 16);
    EXPECT_EQ(std::memcmp(b.data(), "ZQZ0", 4), 0);
    EXPECT_EQ(get(b, 4, 2, false), 1u);
    EXPECT_EQ(get(b, 6, 2, false), 0u);
    EXPECT_EQ(get(b, 8, 4, false), 0u);
    EXPECT_EQ(get(b, 12, 4, false), 8u);
    EXPECT_EQ(get(b, 16, 4, false), 4096u);
    EXPECT_EQ(get(b, 24, 8, false), 13u);
    EXPECT_EQ(get(b, 32, 4, false), 0x8000000u);
    EXPECT_EQ(get(b, 40, 8, false), 0u);
    EXPECT_EQ(std::memcmp(b.data() + 48, guid, 16), 0);
    EXPECT_EQ(get(b, 64, 4, false), 8u);
    EXPECT_EQ(std::memcmp(&b[68], a, 8), 0);
    EXPECT_EQ(get(b, 76, 4, false), 8u);
    EXPECT_EQ(get(b, 80, 4, false), 5u);
    EXPECT_EQ(std::memcmp(&b[84], a, 5), 0);
    EXPECT_EQ(b[89], 0);
    EXPECT_EQ(b[90], 0);
    EXPECT_EQ(b[91], 0);
    EXPECT_EQ(get(b, 92, 4, false), 5u);
}

TEST_F(ZqzWriter, GuidsAreRandomPerImage) {
    Image a(path, k_new), b(d / "other.zqz", k_new);
    ASSERT_NE(a.h, nullptr);
    ASSERT_NE(b.h, nullptr);
    EXPECT_NE(std::memcmp(a.h->head.guid, b.h->head.guid, 16), 0);
    uint8_t zero[16] = {};
    EXPECT_NE(std::memcmp(a.h->head.guid, zero, 16), 0);
}

TEST_F(ZqzWriter, OnlyTailWritesAndFinishedImagesRefuse) {
    Image im(path, k_new);
    ASSERT_NE(im.h, nullptr);
    ASSERT_EQ(zqz_set_block_len(im.h, 4096), 0);
    auto src = data(4096 * 3, 1);
    ASSERT_EQ(zqz_pwrite(im.h, 0, src.data(), 4096), 4096);
    struct {
        int64_t off;
        const char* why;
    } bad[] = {{0, "below file_len"}, {8192, "above file_len"}, {4095, "inside"}};
    for (auto& c : bad) {
        EXPECT_EQ(zqz_pwrite(im.h, c.off, src.data(), 4096), -1) << c.why;
        EXPECT_EQ(im.e.code, -2);
        EXPECT_STREQ(im.e.msg, "Only supports tail write data");
        EXPECT_EQ(zqz_pwritez(im.h, c.off, src.data(), 4096, 100), -2) << c.why;
    }
    EXPECT_EQ(zqz_pwrite(im.h, -2, src.data(), 4096), -1);  // below -1
    EXPECT_EQ(im.e.code, -2);
    EXPECT_EQ(zqz_pwrite(im.h, -1, src.data(), 4097), -1);  // longer than block_len
    EXPECT_EQ(im.e.code, -2);
    EXPECT_EQ(zqz_pwrite(im.h, -1, src.data(), 0), 0);
    EXPECT_EQ(zqz_set_offset(im.h, 8192), -1);
    EXPECT_STREQ(im.e.msg, "Offset cannot be greater than file length");
    EXPECT_EQ(zqz_set_offset(im.h, -5), -1);
    ASSERT_EQ(zqz_set_offset(im.h, 4096), 0);
    ASSERT_EQ(zqz_pwrite(im.h, -1, &src[4096], 100), 100);  // a short block finishes the image
    EXPECT_EQ(zqz_get_kind(im.h), ZQZ_KIND_FINISHED);
    EXPECT_EQ(get(read_file(path), 24, 8, false), 4196u);  // patched at once
    EXPECT_EQ(zqz_pwrite(im.h, -1, &src[4196], 100), -1);
    EXPECT_EQ(im.e.code, -113);
    EXPECT_EQ(zqz_pwritez(im.h, -1, &src[4196], 100, 100), -113);
    // conv=fsync onto a finished image: the sync succeeds.
    EXPECT_TRUE(zqz_sync(im.h));
}

TEST_F(ZqzWriter, BlockLengthRules) {
    Image im(path, k_new);
    ASSERT_NE(im.h, nullptr);
    EXPECT_EQ(zqz_set_block_len(im.h, 0), -1);
    cap.clear();
    EXPECT_EQ(zqz_set_block_len(im.h, 0x8000000), -1);
    EXPECT_TRUE(cap.contains("len=134217728 error: max=134217728"));
    EXPECT_EQ(zqz_set_block_len(im.h, 1ull << 40), -1);
    EXPECT_EQ(zqz_set_block_len(im.h, 0x7FFFFFF), 0);
    EXPECT_EQ(zqz_get_block_len(im.h), 0x7FFFFFFu);
    // Without a block length nothing can be written.
    Image im2(d / "b.zqz", k_new);
    uint8_t x[4] = {};
    EXPECT_EQ(zqz_pwrite(im2.h, -1, x, 4), -1);
    EXPECT_EQ(im2.e.code, -2);
    // An image that was not empty at open takes no block length.
    write_image(d / "c.zqz", data(100, 1), 4096, 1);
    Image im3(d / "c.zqz", k_append);
    ASSERT_NE(im3.h, nullptr);
    cap.clear();
    EXPECT_EQ(zqz_is_new(im3.h), 0);
    EXPECT_EQ(zqz_set_block_len(im3.h, 512), -1);
    EXPECT_FALSE(cap.contains("error"));
}

// Changing the block length after a read sized the buffers makes them again: writing blocks of
// the new length must not overrun the old ones (checked by the sanitizer build).
TEST_F(ZqzWriter, ParametersChangedAfterFirstUse) {
    Image im(path, k_new);
    ASSERT_NE(im.h, nullptr);
    ASSERT_EQ(zqz_set_block_len(im.h, 512), 0);
    ASSERT_EQ(zqz_set_pack_type(im.h, 0), 0);
    ASSERT_EQ(zqz_pack_init(im.h), 0);
    ASSERT_EQ(zqz_set_block_len(im.h, 65536), 0);
    ASSERT_EQ(zqz_set_pack_type(im.h, 1), 0);
    auto src = data(65536 * 2, 4);
    ASSERT_EQ(zqz_pwrite(im.h, -1, src.data(), 65536), 65536);
    ASSERT_EQ(zqz_pwrite(im.h, -1, &src[65536], 65536), 65536);
    im.close();
    Parsed p = parse(read_file(path));
    ASSERT_TRUE(p.ok);
    EXPECT_EQ(p.pack_type, 1u);
    Image r(path, k_rd);
    EXPECT_EQ(read_all(r.h, 10000), src);
}

TEST_F(ZqzWriter, PackedWriteLengthChecks) {
    Image im(path, k_new);
    ASSERT_NE(im.h, nullptr);
    ASSERT_EQ(zqz_set_block_len(im.h, 1024), 0);
    std::vector<uint8_t> z(4096, 1);
    struct {
        int64_t zlen;
        const char* why;
    } bad[] = {{2049, "above 2 x block_len"}, {-1, "negative"}, {int64_t{0x80000000}, "top bit set"},
               {int64_t{0x80000010}, "top bit with a small length"}, {int64_t{1} << 40, "huge"}};
    for (auto& c : bad) {
        EXPECT_EQ(zqz_pwritez(im.h, -1, z.data(), 1024, c.zlen), -2) << c.why;
        EXPECT_EQ(im.e.code, -2);
    }
    EXPECT_EQ(zqz_pwritez(im.h, -2, z.data(), 1024, 10), -2);
    EXPECT_EQ(zqz_pwritez(im.h, -1, z.data(), 1025, 10), -2);
    EXPECT_TRUE(read_file(path).empty());  // nothing reached the file
    // zlen 0 means "compress here".
    auto src = data(1024, 2);
    EXPECT_EQ(zqz_pwritez(im.h, -1, src.data(), 1024, 0), 1024);
    // 2 x block_len is the largest packed block.
    EXPECT_EQ(zqz_pwritez(im.h, -1, z.data(), 1024, 2048), 1024);
}

TEST_F(ZqzWriter, SideFileRecordsStrideBoundaries) {
    // A fixture header with a small index interval; the writer keeps it when appending.
    Header h;
    h.block_len = 1000;
    h.off_blksize = 4500;  // stride 4000: an entry every 4 blocks
    write_file(path, encode_header(h));
    auto src = data(1000 * 30, 8);
    Image im(path, k_append);
    ASSERT_NE(im.h, nullptr) << errp2str(&im.e);
    ASSERT_TRUE(exists(path + "_off"));
    for (size_t off = 0; off < src.size(); off += 1000)
        ASSERT_EQ(zqz_pwrite(im.h, -1, &src[off], 1000), 1000) << errp2str(&im.e);
    auto side = read_file(path + "_off");
    ASSERT_GE(side.size(), 16u);
    EXPECT_EQ(std::memcmp(side.data(), h.guid, 16), 0);
    auto cur = read_file(path);
    put(cur, 24, src.size(), 8, false);  // the header length is patched only at close
    Parsed p = parse(cur);
    EXPECT_EQ(side_file_entries(side, false), expected_index(p));
    EXPECT_EQ(side.size(), 16u + 8 * 7);  // boundaries 4000 .. 28000

    ASSERT_EQ(zqz_woff_cache_write_to_file(im.h), 0);
    EXPECT_FALSE(exists(path + "_off"));
    im.close();
    auto b = read_file(path);
    p = parse(b);
    ASSERT_TRUE(p.ok);
    EXPECT_EQ(p.file_len, static_cast<int64_t>(src.size()));
    EXPECT_EQ(static_cast<uint64_t>(p.off_cache), p.frames_end);
    EXPECT_EQ(p.trailer, expected_index(p));
    EXPECT_EQ(get(b, p.frames_end, 4, false), 0x80000000u | 56u);
    Image r(path, k_rd);
    ASSERT_NE(r.h, nullptr) << errp2str(&r.e);
    EXPECT_EQ(r.h->index.known, 8);
    EXPECT_EQ(read_all(r.h, 999), src);
}

// The default interval with 1 MiB blocks: the first entry is the frame of the block at
// 128 MiB; 10 GiB give 79 entries. Blocks of zeros are packed once and handed over packed.
TEST_F(ZqzWriter, DefaultIntervalWithLargeImage) {
    const uint32_t bl = 1 << 20;
    std::vector<uint8_t> zeros(bl, 0);
    auto z = pack(1, zeros.data(), bl);
    ASSERT_FALSE(z.empty());
    Image im(path, k_new);
    ASSERT_EQ(zqz_set_block_len(im.h, bl), 0);
    const uint64_t blocks = 10240;  // 10 GiB
    for (uint64_t k = 0; k < blocks; k++) {
        ASSERT_EQ(zqz_pwritez(im.h, -1, z.data(), bl, static_cast<int64_t>(z.size())), bl);
        if (k == 128) {
            auto side = read_file(path + "_off");
            ASSERT_EQ(side.size(), 24u);
            EXPECT_EQ(get(side, 16, 8, false), 64 + 128 * zqz_frame_size(z.size()));
        }
    }
    ASSERT_EQ(zqz_woff_cache_write_to_file(im.h), 0);
    im.close();
    auto b = read_file(path);
    Parsed p = parse(b);
    ASSERT_TRUE(p.ok);
    EXPECT_EQ(p.file_len, int64_t{10} << 30);
    EXPECT_EQ(p.trailer.size(), 79u);
    EXPECT_EQ(p.trailer, expected_index(p));
    Image r(path, k_rd);
    ASSERT_NE(r.h, nullptr) << errp2str(&r.e);
    EXPECT_EQ(r.h->index.max, 81);
    EXPECT_EQ(r.h->index.known, 80);
    std::vector<uint8_t> buf(100, 1);
    ASSERT_EQ(zqz_pread(r.h, (int64_t{9} << 30) + 12345, buf.data(), 100), 100);
    EXPECT_EQ(buf, std::vector<uint8_t>(100, 0));
}

TEST_F(ZqzWriter, WriteDoneBelowOneStrideWritesNoTrailer) {
    write_image(path, data(50000, 1), 4096, 1, false);
    EXPECT_TRUE(exists(path + "_off"));
    Image im(path, k_append);
    ASSERT_NE(im.h, nullptr);
    EXPECT_EQ(zqz_woff_cache_write_to_file(im.h), 0);
    im.close();
    EXPECT_FALSE(exists(path + "_off"));
    Parsed p = parse(read_file(path));
    ASSERT_TRUE(p.ok);
    EXPECT_EQ(p.off_cache, 0);
    EXPECT_EQ(p.frames_end, read_file(path).size());
    // write-done again (the side file is gone): nothing to do.
    Image again(path, k_append);
    ASSERT_NE(again.h, nullptr);
    EXPECT_EQ(zqz_woff_cache_write_to_file(again.h), 0);
}

TEST_F(ZqzWriter, SideFileOfAnotherImageIsRefused) {
    write_image(path, data(8192, 1), 4096, 1, false);
    auto side = read_file(path + "_off");
    side[3] ^= 0xFF;
    write_file(path + "_off", side);
    Image im(path, k_append);
    EXPECT_EQ(im.h, nullptr);
    EXPECT_EQ(im.e.code, -147);
    // Without the append flag the side file starts anew.
    Image im2(path, OS_FILE_RDWR);
    ASSERT_NE(im2.h, nullptr) << errp2str(&im2.e);
    auto fresh = read_file(path + "_off");
    ASSERT_EQ(fresh.size(), 16u);
    EXPECT_EQ(std::memcmp(fresh.data(), im2.h->head.guid, 16), 0);
}

// Data is on stable storage before the header records that point at it.
TEST_F(ZqzWriter, SyncComesBeforeHeaderPatches) {
    Header h;
    h.block_len = 1000;
    h.off_blksize = 2000;
    write_file(path, encode_header(h));
    Image im(path, k_append);
    ASSERT_NE(im.h, nullptr);
    hook(im.h->file);
    auto src = data(1000 * 5, 3);
    for (size_t off = 0; off < src.size(); off += 1000) ASSERT_EQ(zqz_pwrite(im.h, -1, &src[off], 1000), 1000);
    EXPECT_EQ(find_event('s'), -1);  // no sync per block
    g_events.clear();
    ASSERT_EQ(zqz_woff_cache_write_to_file(im.h), 0);
    int s = find_event('s'), at40 = find_event('w', 40), at24 = find_event('w', 24);
    ASSERT_GE(s, 0);
    ASSERT_GE(at40, 0);
    EXPECT_LT(s, at40);
    ASSERT_GE(at24, 0);  // the length goes with the trailer
    EXPECT_LT(s, at24);
    // Another block, then close: sync before the length patch.
    Image im2(d / "c.zqz", k_new);
    ASSERT_EQ(zqz_set_block_len(im2.h, 1000), 0);
    ASSERT_EQ(zqz_pwrite(im2.h, -1, src.data(), 1000), 1000);
    hook(im2.h->file);
    im2.close();
    s = find_event('s');
    at24 = find_event('w', 24);
    ASSERT_GE(s, 0);
    ASSERT_GE(at24, 0);
    EXPECT_LT(s, at24);
    EXPECT_EQ(get(read_file(d / "c.zqz"), 24, 8, false), 1000u);
}

// A frame whose index entry cannot be stored is taken back: the block write fails and the image
// and side file stay as they were; the same block then goes through.
TEST_F(ZqzWriter, FailedSideFileWriteFailsTheBlock) {
    Header h;
    h.block_len = 1000;
    h.off_blksize = 2000;
    write_file(path, encode_header(h));
    Image im(path, k_append);
    ASSERT_NE(im.h, nullptr);
    auto src = data(1000 * 6, 9);
    ASSERT_EQ(zqz_pwrite(im.h, -1, &src[0], 1000), 1000);
    ASSERT_EQ(zqz_pwrite(im.h, -1, &src[1000], 1000), 1000);
    hook(im.h->wci.file);
    g_fail_writes = -1;
    auto before = read_file(path);
    auto side_before = read_file(path + "_off");
    EXPECT_EQ(zqz_pwrite(im.h, -1, &src[2000], 1000), -1);  // block at 2000 is a boundary
    EXPECT_EQ(im.e.code, os_verr_get(ENOSPC));
    EXPECT_EQ(zqz_size(im.h), 2000);
    EXPECT_EQ(read_file(path), before);
    EXPECT_EQ(read_file(path + "_off"), side_before);
    g_fail_writes = 0;
    for (size_t off = 2000; off < src.size(); off += 1000) ASSERT_EQ(zqz_pwrite(im.h, -1, &src[off], 1000), 1000);
    ASSERT_EQ(zqz_woff_cache_write_to_file(im.h), 0);
    im.close();
    Parsed p = parse(read_file(path));
    ASSERT_TRUE(p.ok);
    EXPECT_EQ(p.trailer, expected_index(p));
    Image r(path, k_rd);
    EXPECT_EQ(read_all(r.h, 4096), src);
}

// A failed frame write cuts the partial frame off; the handle goes on from the same tail.
TEST_F(ZqzWriter, FailedFrameWriteLeavesNoPartialFrame) {
    Image im(path, k_new);
    ASSERT_EQ(zqz_set_block_len(im.h, 4096), 0);
    auto src = data(4096 * 3, 2);
    ASSERT_EQ(zqz_pwrite(im.h, -1, src.data(), 4096), 4096);
    hook(im.h->file);
    auto before = read_file(path);
    // The head lands, the data write fails.
    g_fail_writes = 0;
    struct Once {
        static int64_t pwrit(uintptr_t h, const void* buf, uint64_t len, int64_t off) {
            static int n = 0;
            if (++n == 2) {
                errno = EIO;
                return -1;
            }
            return os_local_file_ops.pwrit(h, buf, len, off);
        }
    };
    g_ops.pwrit = Once::pwrit;
    EXPECT_EQ(zqz_pwrite(im.h, -1, &src[4096], 4096), -1);
    EXPECT_EQ(im.e.code, -250);
    EXPECT_EQ(read_file(path), before);
    ASSERT_EQ(zqz_pwrite(im.h, -1, &src[4096], 4096), 4096);
    ASSERT_EQ(zqz_pwrite(im.h, -1, &src[8192], 4096), 4096);
    im.close();
    Image r(path, k_rd);
    EXPECT_EQ(read_all(r.h, 4096), src);
}

TEST_F(ZqzWriter, TruncateToZeroStartsANewImage) {
    write_image(path, data(4096 * 4, 1), 4096, 1, false);
    Image im(path, k_append);
    ASSERT_NE(im.h, nullptr);
    uint8_t old_guid[16];
    std::memcpy(old_guid, im.h->head.guid, 16);
    EXPECT_FALSE(zqz_truncate(im.h, 100));
    EXPECT_EQ(im.e.code, -12);
    ASSERT_TRUE(zqz_truncate(im.h, 0));
    EXPECT_EQ(zqz_size(im.h), 0);
    EXPECT_EQ(zqz_is_new(im.h), 1);
    EXPECT_TRUE(read_file(path).empty());
    EXPECT_NE(std::memcmp(old_guid, im.h->head.guid, 16), 0);
    ASSERT_EQ(zqz_set_block_len(im.h, 2048), 0);
    auto src = data(2048 * 3 + 5, 6);
    for (size_t off = 0; off < src.size(); off += 2048)
        ASSERT_EQ(zqz_pwrite(im.h, -1, &src[off], std::min<size_t>(2048, src.size() - off)),
                  static_cast<int64_t>(std::min<size_t>(2048, src.size() - off)));
    auto side = read_file(path + "_off");
    ASSERT_EQ(side.size(), 16u);
    EXPECT_EQ(std::memcmp(side.data(), im.h->head.guid, 16), 0);
    im.close();
    Parsed p = parse(read_file(path));
    ASSERT_TRUE(p.ok);
    EXPECT_EQ(p.frame_offs.front(), 64u);
    Image r(path, k_rd);
    EXPECT_EQ(read_all(r.h, 4096), src);
    EXPECT_FALSE(zqz_truncate(r.h, 0));  // a read-only open cannot truncate
}

// Blocks appended after write-done in the same handle: the trailer goes, and a second
// write-done writes a complete one.
TEST_F(ZqzWriter, WritesAfterWriteDone) {
    Header h;
    h.block_len = 1000;
    h.off_blksize = 3000;
    write_file(path, encode_header(h));
    auto src = data(1000 * 20, 4);
    Image im(path, k_append);
    ASSERT_NE(im.h, nullptr);
    for (size_t off = 0; off < 10000; off += 1000) ASSERT_EQ(zqz_pwrite(im.h, -1, &src[off], 1000), 1000);
    ASSERT_EQ(zqz_woff_cache_write_to_file(im.h), 0);
    ASSERT_NE(parse(read_file(path)).off_cache, 0);
    for (size_t off = 10000; off < src.size(); off += 1000)
        ASSERT_EQ(zqz_pwrite(im.h, -1, &src[off], 1000), 1000) << errp2str(&im.e);
    ASSERT_EQ(zqz_woff_cache_write_to_file(im.h), 0);
    im.close();
    Parsed p = parse(read_file(path));
    ASSERT_TRUE(p.ok);
    EXPECT_EQ(p.trailer, expected_index(p));
    Image r(path, k_rd);
    EXPECT_EQ(read_all(r.h, 4096), src);
}

}  // namespace
