// VDI reader on crafted images: reads against a model built from the map, lazy map pages,
// offsets beyond 4 GiB, seeks, and every refused header.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <random>
#include <string>
#include <vector>

#include "libpal/basic/pal_err.h"
#include "libpal/os/pal_file.h"
#include "libvdi/vdi.h"
#include "support/zqtest.h"
#include "vdi_test_util.h"

using vditest::VdiImage;

namespace {

// What the disk must read as: block b is data[map[b]] (cut to the disk size), zeros for free
// and zero entries; nothing past the disk size.
std::vector<uint8_t> model_of(const VdiImage& img) {
    // The buffer starts as zeros, so free, zero and file-hole blocks need no copy below. The map
    // must hold an entry for every block here, because the loop indexes it directly and does not
    // apply the builder's all-free default.
    std::vector<uint8_t> out(img.disk_size, 0);
    for (uint64_t b = 0; b < img.blocks; ++b) {
        uint64_t start = b * img.block_size;
        // Stopping here also keeps disk_size - start below from wrapping round for blocks that
        // begin past the disk end.
        if (start >= img.disk_size) break;
        uint32_t e = img.map[b];
        if (e == VDI_BLOCK_FREE || e == VDI_BLOCK_ZERO) continue;
        auto it = img.data.find(e);
        if (it == img.data.end()) continue;  // a stored block that the file holds as zeros
        // Cut to the shortest of stored bytes, block and rest of the disk. With 1000-byte blocks
        // and a disk of 2500 bytes, block 2 starts at 2000 and gives 500 bytes.
        uint64_t n = std::min<uint64_t>({it->second.size(), img.block_size, img.disk_size - start});
        memcpy(out.data() + start, it->second.data(), n);
    }
    return out;
}

// Ties the handle to the error record it was opened with. Later reads report into that same
// record, so it has to live as long as the handle; the destructor closes the handle while e still
// exists. A copy would close the same handle twice.
struct Opened {
    errp e{};
    vdi_file* vdi = nullptr;
    // A failed ASSERT returns from the test early, and this still closes the file. After a refused
    // open vdi is null, which vdi_close accepts.
    ~Opened() { vdi_close(vdi); }
};

}  // namespace

// Random maps (stored, shared, free and zero entries), odd block sizes and disk sizes that
// end inside a block: whole reads and random (seek, read) pairs against the model.
TEST(VdiReader, RandomImagesMatchTheirModel) {
    vditest::TempDir dir;
    // A fixed seed makes every run build the same images, so a failure can be repeated.
    std::mt19937_64 rng(20240611);
    const uint32_t block_sizes[] = {1, 3, 512, 1000, 4096, 65536};
    int round = 0;
    for (uint32_t bs : block_sizes) {
        for (int rep = 0; rep < 3; ++rep, ++round) {
            VdiImage img;
            img.block_size = bs;
            // The tiny block sizes get up to 3000 blocks, enough to pass the 1024 entries of one
            // map page. The larger ones stop at 40, which limits an image to 40 * 65536 bytes of
            // data.
            img.blocks = static_cast<uint32_t>(1 + rng() % (bs < 16 ? 3000 : 40));
            uint64_t cap = uint64_t{img.blocks} * bs;
            // The amount cut off is below both the capacity and one block, so the disk keeps at
            // least one byte and still ends inside its last block. Three blocks of 1000 give 2001
            // to 3000. A disk size of 0 would break the modulo that picks the offsets below.
            img.disk_size = rep == 0 ? cap : cap - rng() % std::min<uint64_t>(cap, bs);
            img.type = rep == 1 ? VDI_TYPE_FIXED : VDI_TYPE_NORMAL;
            uint32_t stored = 0;
            for (uint32_t b = 0; b < img.blocks; ++b) {
                switch (rng() % 5) {
                case 0: img.map.push_back(VDI_BLOCK_FREE); break;
                case 1: img.map.push_back(VDI_BLOCK_ZERO); break;
                case 2:
                    // Reuses an index already handed out, so two blocks of the disk share one data
                    // block. Before the first stored block there is nothing to share, and the case
                    // falls through to storing a new one.
                    if (stored > 0) { img.map.push_back(static_cast<uint32_t>(rng() % stored)); break; }
                    [[fallthrough]];
                // Indexes are handed out as 0, 1, 2 and so on without gaps, so the loop below can
                // fill data for exactly the range 0 to stored - 1.
                default: img.map.push_back(stored++); break;
                }
            }
            // The seeds differ inside one image, so bytes taken from a wrong data block show up
            // against the model.
            for (uint32_t i = 0; i < stored; ++i) img.data[i] = vditest::pattern(bs, round * 1000 + i);
            const std::string path = dir / ("r" + std::to_string(round) + ".vdi");
            ASSERT_TRUE(img.write(path));
            const std::vector<uint8_t> model = model_of(img);

            Opened o;
            o.vdi = vdi_open(path.c_str(), OS_FILE_RDONLY, &o.e);
            ASSERT_NE(o.vdi, nullptr) << errp2str(&o.e);
            ASSERT_EQ(vdi_get_size(o.vdi), static_cast<int64_t>(img.disk_size));

            // The 77 extra bytes reach past the disk end, and the 0xAA filling reveals a byte that
            // the reader counted but did not write.
            std::vector<uint8_t> whole(model.size() + 77, 0xAA);
            // A read over the disk end is not cut short: it returns the full length asked for, and
            // the part past the end must be zeros.
            ASSERT_EQ(vdi_read(o.vdi, whole.data(), whole.size()), static_cast<int64_t>(whole.size()));
            EXPECT_TRUE(std::equal(model.begin(), model.end(), whole.begin())) << "bs " << bs;
            for (size_t i = model.size(); i < whole.size(); ++i) ASSERT_EQ(whole[i], 0) << "past the disk end";

            for (int k = 0; k < 300; ++k) {
                // Offsets stay below the disk size because a seek to the disk size itself is
                // refused.
                uint64_t off = rng() % img.disk_size;
                // The length runs from 0 to three blocks plus 16 bytes, so empty reads, reads
                // inside a block and reads over several blocks all come up. For 512-byte blocks
                // the longest is 1552.
                uint64_t len = rng() % (3 * uint64_t{bs} + 17);
                ASSERT_EQ(vdi_seek(o.vdi, static_cast<int64_t>(off), 0), static_cast<int64_t>(off));
                std::vector<uint8_t> got(len, 0xAA);
                ASSERT_EQ(vdi_read(o.vdi, got.data(), len), static_cast<int64_t>(len));
                for (uint64_t i = 0; i < len; ++i) {
                    uint8_t want = off + i < model.size() ? model[off + i] : 0;
                    ASSERT_EQ(got[i], want) << "bs " << bs << " at " << off + i;
                }
                // The position advanced by the read (a relative seek of 0 reports it).
                if (off + len < img.disk_size) {
                    // Only asked while the position is still inside the disk, since seeks refuse a
                    // target at or past its end.
                    ASSERT_EQ(vdi_seek(o.vdi, 0, 1), static_cast<int64_t>(off + len));
                }
            }
        }
    }
}

// Blocks that are free or zero never touch the data area: here it lies past the end of file.
TEST(VdiReader, FreeAndZeroBlocksReadZerosWithoutData) {
    vditest::TempDir dir;
    VdiImage img;
    img.block_size = 4096;
    img.blocks = 2;
    img.disk_size = 8192;
    img.map = {VDI_BLOCK_FREE, VDI_BLOCK_ZERO};
    // The data area would begin at 1 MiB while the file ends at 1024 bytes, so an attempt to fetch
    // either block from it could not succeed.
    img.data_offset = 1u << 20;
    // Header and map take 512 + 2 * 4 = 520 bytes, so this length still holds the whole map and
    // the open is accepted.
    img.file_size = 1024;
    const std::string path = dir / "z.vdi";
    ASSERT_TRUE(img.write(path));
    Opened o;
    o.vdi = vdi_open(path.c_str(), OS_FILE_RDONLY, &o.e);
    ASSERT_NE(o.vdi, nullptr) << errp2str(&o.e);
    std::vector<uint8_t> got(8192, 0xAA);
    ASSERT_EQ(vdi_read(o.vdi, got.data(), got.size()), 8192);
    EXPECT_EQ(std::count(got.begin(), got.end(), 0), 8192);
}

// 4 bytes before a block boundary, 10 bytes: 4 from one block, 6 from the next.
TEST(VdiReader, ReadAcrossBlockBoundary) {
    vditest::TempDir dir;
    VdiImage img;
    img.block_size = 512;
    img.blocks = 2;
    img.disk_size = 1024;
    // Disk block 0 is at data index 1 and block 1 at index 0. A reader that simply went on in the
    // file after the first 4 bytes would miss the second block, so the map must be consulted again
    // at the boundary.
    img.map = {1, 0};  // stored in reverse order
    img.data[0] = std::vector<uint8_t>(512, 0x22);
    img.data[1] = std::vector<uint8_t>(512, 0x11);
    const std::string path = dir / "b.vdi";
    ASSERT_TRUE(img.write(path));
    Opened o;
    o.vdi = vdi_open(path.c_str(), OS_FILE_RDONLY, &o.e);
    ASSERT_NE(o.vdi, nullptr) << errp2str(&o.e);
    // 508 is 512 - 4, which leaves 4 bytes of block 0 before the boundary.
    ASSERT_EQ(vdi_seek(o.vdi, 508, 0), 508);
    uint8_t got[10];
    ASSERT_EQ(vdi_read(o.vdi, got, 10), 10);
    const uint8_t want[10] = {0x11, 0x11, 0x11, 0x11, 0x22, 0x22, 0x22, 0x22, 0x22, 0x22};
    EXPECT_EQ(memcmp(got, want, 10), 0);
}

// 1 MiB blocks, block 7 stored at data index 5000: its data lies 5000 MiB into the data area.
TEST(VdiReader, DataBeyondFourGiB) {
    vditest::TempDir dir;
    VdiImage img;
    img.block_size = 1u << 20;
    img.blocks = 16;
    img.disk_size = 16ull << 20;
    img.map.assign(16, VDI_BLOCK_FREE);
    // 5000 * 2^20 is 5242880000, above 2^32. An offset computed in 32 bits would wrap to 947912704
    // and read a hole full of zeros.
    img.map[7] = 5000;
    // The next disk block lies at the very start of the data area, so one read has to jump from
    // the far end of the file back to its beginning.
    img.map[8] = 0;
    img.data[5000] = vditest::pattern(1u << 20, 7);
    img.data[0] = vditest::pattern(1u << 20, 8);
    const std::string path = dir / "big.vdi";
    ASSERT_TRUE(img.write(path));  // sparse
    struct stat st{};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // Proves that the file really reaches past 5000 MiB; otherwise the read below would not
    // exercise a large offset.
    ASSERT_GT(st.st_size, 5000ll << 20);

    Opened o;
    o.vdi = vdi_open(path.c_str(), OS_FILE_RDONLY, &o.e);
    ASSERT_NE(o.vdi, nullptr) << errp2str(&o.e);
    // The 200 bytes start 100 before block 8, so they take the last 100 of block 7 and the first
    // 100 of block 8.
    const int64_t at = (8ll << 20) - 100;
    ASSERT_EQ(vdi_seek(o.vdi, at, 0), at);
    std::vector<uint8_t> got(200);
    ASSERT_EQ(vdi_read(o.vdi, got.data(), got.size()), 200);
    EXPECT_EQ(memcmp(got.data(), img.data[5000].data() + (1u << 20) - 100, 100), 0);
    EXPECT_EQ(memcmp(got.data() + 100, img.data[0].data(), 100), 0);
}

// 1025 blocks: the second map page holds one entry and is read only when block 1024 is read.
// The map sits at the very end of the file, so a page read of 1024 entries would fail.
TEST(VdiReader, MapPagesLoadLazilyAndOnlyWhatExists) {
    vditest::TempDir dir;
    VdiImage img;
    img.block_size = 512;
    img.blocks = 1025;
    img.disk_size = 1025 * 512;
    // The data block fills bytes 512 to 1023, directly before the map, which leaves the map as the
    // last thing in the file.
    img.data_offset = 512;
    img.map_offset = 1024;
    img.map.assign(1025, VDI_BLOCK_FREE);
    img.map[1024] = 0;
    img.data[0] = vditest::pattern(512, 3);
    // The file ends at 1024 + 4100 = 5124. The second page starts at 1024 + 1024 * 4 = 5120, so
    // just its one 4-byte entry is there to read.
    img.file_size = 1024 + 1025 * 4;
    const std::string path = dir / "p.vdi";
    ASSERT_TRUE(img.write(path));
    Opened o;
    o.vdi = vdi_open(path.c_str(), OS_FILE_RDONLY, &o.e);
    ASSERT_NE(o.vdi, nullptr) << errp2str(&o.e);
    EXPECT_EQ(o.vdi->page_bitmap[0], 0) << "open reads nothing but the header";
    // Block 1024 is the first block of the second page, as 1024 / 1024 = 1.
    ASSERT_EQ(vdi_seek(o.vdi, 1024 * 512, 0), 1024 * 512);
    std::vector<uint8_t> got(512);
    ASSERT_EQ(vdi_read(o.vdi, got.data(), 512), 512) << errp2str(&o.e);
    EXPECT_EQ(got, img.data[0]);
    // Bit n stands for map page n: bit 1 is set and bit 0 is still clear, although page 0 comes
    // earlier in the file.
    EXPECT_EQ(o.vdi->page_bitmap[0], 0x2) << "only the second page is loaded";
    // Block 0 is free, but finding that out needs its map entry, so this read loads page 0 and the
    // bitmap becomes 0x3.
    ASSERT_EQ(vdi_seek(o.vdi, 0, 0), 0);
    ASSERT_EQ(vdi_read(o.vdi, got.data(), 512), 512);
    EXPECT_EQ(std::count(got.begin(), got.end(), 0), 512);
    EXPECT_EQ(o.vdi->page_bitmap[0], 0x3);
}

// Seeks accept positions 0 to disk size - 1 and nothing else; a refused one returns -1 and leaves
// the position alone. The tail of the test covers reads at the disk end and calls on a null
// handle.
TEST(VdiReader, SeekTable) {
    vditest::TempDir dir;
    VdiImage img;
    img.block_size = 4096;
    img.blocks = 3;
    // The three blocks could hold 12288 bytes, so the limits below show that the disk size counts
    // and not the room in the blocks.
    img.disk_size = 10000;
    const std::string path = dir / "s.vdi";
    ASSERT_TRUE(img.write(path));
    Opened o;
    o.vdi = vdi_open(path.c_str(), OS_FILE_RDONLY, &o.e);
    ASSERT_NE(o.vdi, nullptr) << errp2str(&o.e);
    struct Case {
        const char* name;
        int64_t start;
        int64_t offset;
        int whence;
        int64_t want;  // -1: refused, the position stays at start
    };
    // Whence 0 counts from the start, 1 from the position and 2 from the disk end. From the end,
    // -1 gives 10000 - 1 = 9999 and -10000 gives 0. The INT64_MAX and INT64_MIN rows need a range
    // check that does not itself overflow.
    const Case cases[] = {
        {"start", 500, 0, 0, 0},
        {"last byte", 0, 9999, 0, 9999},
        {"disk size refused", 7, 10000, 0, -1},
        {"negative refused", 7, -1, 0, -1},
        {"relative forward", 100, 50, 1, 150},
        {"relative back", 100, -100, 1, 0},
        {"relative below 0", 100, -101, 1, -1},
        {"relative overflow", 9999, INT64_MAX, 1, -1},
        {"from end -1", 0, -1, 2, 9999},
        {"from end 0 refused", 3, 0, 2, -1},
        {"from end -size", 3, -10000, 2, 0},
        {"from end INT64_MIN", 3, INT64_MIN, 2, -1},
        {"unknown whence", 3, 0, 3, -1},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(vdi_seek(o.vdi, c.start, 0), c.start) << c.name;
        EXPECT_EQ(vdi_seek(o.vdi, c.offset, c.whence), c.want) << c.name;
        // A relative seek of 0 shows where the position is now: at the target after success, still
        // at c.start after a refusal.
        EXPECT_EQ(vdi_seek(o.vdi, 0, 1), c.want == -1 ? c.start : c.want) << c.name;
    }
    // A read at the last byte that passes the disk end and a read whose end overflows.
    ASSERT_EQ(vdi_seek(o.vdi, 9999, 0), 9999);
    // Filled with ones so that the zeros checked below must come from the read: byte 9999 from a
    // free block, byte 10000 from past the disk end.
    uint8_t b[2] = {1, 1};
    EXPECT_EQ(vdi_read(o.vdi, b, 2), 2);
    EXPECT_EQ(b[0] | b[1], 0);
    ASSERT_EQ(vdi_seek(o.vdi, 9999, 0), 9999);
    // 9999 + INT64_MAX does not fit a signed 64-bit position. The refusal must come before any
    // byte is delivered, since the buffer holds two.
    EXPECT_EQ(vdi_read(o.vdi, b, uint64_t{INT64_MAX}), -1);
    EXPECT_EQ(o.e.code, -42);
    // A length of 0 succeeds even with a null buffer, and it does so after the failed read before
    // it.
    EXPECT_EQ(vdi_read(o.vdi, nullptr, 0), 0);
    EXPECT_EQ(vdi_get_size(nullptr), -1);
    EXPECT_EQ(vdi_seek(nullptr, 0, 0), -1);
    EXPECT_EQ(vdi_read(nullptr, b, 1), -1);
    vdi_close(nullptr);
}

// Every refused header: its status, a message naming the reason, the log line, no crash.
TEST(VdiReader, RefusedHeaders) {
    vditest::TempDir dir;
    // An image the reader accepts as it stands. Each case changes only what it needs, so the
    // refusal can be put down to that change.
    auto base = [] {
        VdiImage img;
        img.block_size = 4096;
        img.blocks = 4;
        img.disk_size = 4 * 4096;
        return img;
    };
    struct Case {
        const char* name;
        VdiImage img;
        int32_t code;
        const char* msg;  // in the error record (empty: the catalogue text)
        const char* log;  // in a logged line
    };
    std::vector<Case> cases;
    const char* magic_log = "Unexpected header size or the magic number has lost its magic.";
    { auto i = base(); i.signature = 0xBEDA107E; cases.push_back({"wrong signature", i, -147, "", magic_log}); }
    { auto i = base(); i.file_size = 511; cases.push_back({"short header", i, -147, "", magic_log}); }
    { auto i = base(); i.file_size = 0; cases.push_back({"empty file", i, -147, "", magic_log}); }
    { auto i = base(); i.block_size = 0; cases.push_back({"block size 0", i, -147, "block size is 0", "block size is 0"}); }
    { auto i = base(); i.disk_size = 4 * 4096 + 1; cases.push_back({"disk larger than blocks", i, -147, "is larger than its 4 blocks", "larger"}); }
    { auto i = base(); i.blocks = 0; i.disk_size = 1; cases.push_back({"no blocks, non-empty disk", i, -147, "is larger than", "larger"}); }
    { auto i = base(); i.map = {0, 1, 2, 3}; i.blocks = 1000; i.disk_size = 4096; i.file_size = 2048;
      // The map would need 512 + 1000 * 4 = 4512 bytes in a file of 2048. Only four entries are
      // given, and the builder writes just those.
      cases.push_back({"map past the file", i, -147, "does not fit the image", "does not fit"}); }
    { auto i = base(); i.map = {VDI_BLOCK_FREE}; i.blocks = 0xFFFFFFFFu; i.block_size = 1; i.disk_size = 1; i.file_size = 4096;
      // A map of 0xFFFFFFFF entries would take almost 16 GiB. The single explicit entry keeps the
      // builder from filling in that many defaults in memory.
      cases.push_back({"huge block count", i, -147, "does not fit the image", "does not fit"}); }
    { auto i = base(); i.block_extra = 512; cases.push_back({"block extra", i, -37, "block extra data (512 bytes", "block extra"}); }
    { auto i = base(); i.type = 4; cases.push_back({"differencing", i, -37, "differencing VDI images (type 4) are not supported", "differencing"}); }
    { auto i = base(); i.type = 0; cases.push_back({"type 0", i, -37, "unknown VDI image type 0", "unknown VDI image type"}); }
    { auto i = base(); i.type = 5; cases.push_back({"type 5", i, -37, "unknown VDI image type 5", "unknown VDI image type"}); }
    { auto i = base(); i.version = 0x00000001; cases.push_back({"version 0.1", i, -37, "version 0.1 is not supported", "version"}); }
    { auto i = base(); i.version = 0x00020000; cases.push_back({"version 2.0", i, -37, "version 2.0 is not supported", "version"}); }
    { auto i = base(); i.map_offset = 100; i.data_offset = 1024; cases.push_back({"map inside header", i, -147, "lies inside the header", "inside the header"}); }
    { auto i = base(); i.data_offset = 4; cases.push_back({"data inside header", i, -147, "lies inside the header", "inside the header"}); }
    {   // blocks * block size above INT64_MAX: a disk size of 2^63 with a (sparse) map that fits.
        auto i = base();
        i.block_size = 0xFFFFFFFFu;
        i.blocks = 0x80000001u;
        // The blocks hold (2^32 - 1) * (2^31 + 1) = 2^63 + 2^31 - 1 bytes, so the disk does fit
        // its blocks and the refusal has to come from the signed 64-bit limit.
        i.disk_size = 1ull << 63;
        i.map = {VDI_BLOCK_FREE};
        // Set by hand because the offset after such a map, above 8 GiB, does not fit the 32-bit
        // header field.
        i.data_offset = 512;
        i.file_size = 512 + int64_t{0x80000001u} * 4;
        cases.push_back({"disk size above INT64_MAX", i, -147, "is too large", "too large"});
    }
    int n = 0;
    for (const Case& c : cases) {
        const std::string path = dir / ("bad" + std::to_string(n++) + ".vdi");
        ASSERT_TRUE(c.img.write(path)) << c.name;
        // A new capture for each case, so a line logged by an earlier header cannot satisfy this
        // one.
        zqtest::LogCapture cap;
        errp e{};
        vdi_file* vdi = vdi_open(path.c_str(), OS_FILE_RDONLY, &e);
        EXPECT_EQ(vdi, nullptr) << c.name;
        vdi_close(vdi);
        EXPECT_EQ(e.code, c.code) << c.name;
        if (*c.msg != '\0') {
            EXPECT_NE(std::string(errp2str(&e)).find(c.msg), std::string::npos) << c.name << ": " << errp2str(&e);
        } else {
            EXPECT_STREQ(errp2str(&e), "Invalid file head data.") << c.name;
        }
        EXPECT_TRUE(cap.contains(LOG2_ERR, c.log)) << c.name << ": " << cap.text();
        // Removed at once, as one of the images has a length of more than 8 GiB, even though it is
        // sparse.
        std::filesystem::remove(path);
    }
}

// The failed open must hand back the system's error through os_verr_get, log it, and leave no file
// behind.
TEST(VdiReader, MissingFileReportsTheOsError) {
    vditest::TempDir dir;
    const std::string path = dir / "absent.vdi";
    zqtest::LogCapture cap;
    errp e{};
    // The create bit is dropped: the reader never makes a file.
    EXPECT_EQ(vdi_open(path.c_str(), OS_FILE_RDONLY | OS_FILE_CREATE, &e), nullptr);
    EXPECT_EQ(e.code, os_verr_get(ENOENT));
    EXPECT_TRUE(cap.contains(LOG2_ERR, "Error opening file."));
    EXPECT_FALSE(std::filesystem::exists(path));
}

// Open flags that would write or empty the image are replaced by read-only.
TEST(VdiReader, WriteFlagsNeverTouchTheImage) {
    vditest::TempDir dir;
    VdiImage img;
    img.block_size = 512;
    img.blocks = 2;
    img.disk_size = 1024;
    img.map = {0, VDI_BLOCK_FREE};
    img.data[0] = vditest::pattern(512, 1);
    const std::string path = dir / "w.vdi";
    ASSERT_TRUE(img.write(path));
    // Taken before the open, so a truncation by the open itself would be noticed as well.
    const std::vector<uint8_t> before = vditest::read_file(path);
    Opened o;
    o.vdi = vdi_open(path.c_str(), OS_FILE_RDWR | OS_FILE_TRUNC | OS_FILE_CREATE | OS_FILE_APPEND, &o.e);
    ASSERT_NE(o.vdi, nullptr) << errp2str(&o.e);
    std::vector<uint8_t> got(512);
    ASSERT_EQ(vdi_read(o.vdi, got.data(), 512), 512);
    EXPECT_EQ(got, img.data[0]);
    // Closed before the comparison so that anything written at close would count too. The pointer
    // is then cleared, or the destructor would close the handle a second time.
    vdi_close(o.vdi);
    o.vdi = nullptr;
    EXPECT_EQ(vditest::read_file(path), before);
}

// A stored block whose data lies outside the file, or an image that shrank after open, fails
// the read with a clear error instead of delivering zeros as data.
TEST(VdiReader, DataOutsideTheImageFailsTheRead) {
    vditest::TempDir dir;
    struct Case {
        const char* name;
        uint32_t entry;
        uint32_t block_size;
    };
    // Data starts at 1024, so index 10 points to 1024 + 10 * 4096 = 41984 in a file of 5120 bytes.
    // The second row gives a product just under 2^64, which fits unsigned 64 bits but is far above
    // INT64_MAX.
    const Case cases[] = {
        {"index past the data area", 10, 4096},
        {"largest index, largest block", 0xFFFFFFFDu, 0xFFFFFFFFu},
    };
    for (const Case& c : cases) {
        VdiImage img;
        img.block_size = c.block_size;
        img.blocks = 2;
        img.disk_size = 8192;
        img.map = {c.entry, VDI_BLOCK_FREE};
        img.file_size = 1024 + 4096;
        const std::string path = dir / "o.vdi";
        ASSERT_TRUE(img.write(path)) << c.name;
        zqtest::LogCapture cap;
        Opened o;
        o.vdi = vdi_open(path.c_str(), OS_FILE_RDONLY, &o.e);
        // The open succeeds because map entries are not looked at until a block is read.
        ASSERT_NE(o.vdi, nullptr) << c.name << ": " << errp2str(&o.e);
        std::vector<uint8_t> got(100);
        EXPECT_EQ(vdi_read(o.vdi, got.data(), got.size()), -1) << c.name;
        EXPECT_EQ(o.e.code, -148) << c.name;
        EXPECT_NE(std::string(errp2str(&o.e)).find("lies outside the image"), std::string::npos) << errp2str(&o.e);
        // The free block behind it still reads.
        if (c.block_size < img.disk_size) {
            ASSERT_EQ(vdi_seek(o.vdi, c.block_size, 0), int64_t{c.block_size}) << c.name;
            EXPECT_EQ(vdi_read(o.vdi, got.data(), got.size()), 100) << c.name;
        }
    }

    // Shrunk after open: the map page can no longer be read whole.
    VdiImage img;
    img.block_size = 512;
    img.blocks = 2;
    img.disk_size = 1024;
    img.map = {0, 1};
    img.data[0] = vditest::pattern(512, 1);
    img.data[1] = vditest::pattern(512, 2);
    const std::string path = dir / "shrink.vdi";
    ASSERT_TRUE(img.write(path));
    zqtest::LogCapture cap;
    Opened o;
    o.vdi = vdi_open(path.c_str(), OS_FILE_RDONLY, &o.e);
    ASSERT_NE(o.vdi, nullptr) << errp2str(&o.e);
    // Leaves the 512-byte header and 2 of the 8 map bytes. It has to happen after the open, which
    // checks that the map fits the file, and before the first read, which loads the page.
    ASSERT_EQ(truncate(path.c_str(), 514), 0);
    std::vector<uint8_t> got(1024);
    EXPECT_EQ(vdi_read(o.vdi, got.data(), got.size()), -1);
    EXPECT_EQ(o.e.code, -148);
    EXPECT_NE(std::string(errp2str(&o.e)).find("block map"), std::string::npos) << errp2str(&o.e);
    // The page must stay marked as not loaded; a set bit would let later reads use entries that
    // never came from the file.
    EXPECT_EQ(o.vdi->page_bitmap[0], 0) << "a page read short supplies no entries";
}
