// The partition table readers on images built here from the on-disk layouts (DOS MBR and EBR
// chains, GPT, Apple partition map, Amiga rigid disk block, SGI volume header), and on crafted
// hostile tables: loops, huge counts, fields past the sector, short and failed reads.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "libpart/part.h"
#include "support/zqtest.h"

namespace {

// ---- byte helpers -------------------------------------------------------------------------------

void le32(std::vector<uint8_t>& b, uint64_t off, uint32_t v) {
    // at() is bounds-checked: an offset outside the image throws and fails the test instead of
    // writing past the vector. The other helpers rely on this too.
    for (int i = 0; i < 4; ++i) b.at(off + i) = static_cast<uint8_t>(v >> (8 * i));
}
// Used for the 64-bit fields of a GPT: the array sector in the header, and the first and last
// sector of an entry.
void le64(std::vector<uint8_t>& b, uint64_t off, uint64_t v) {
    for (int i = 0; i < 8; ++i) b.at(off + i) = static_cast<uint8_t>(v >> (8 * i));
}
void be16(std::vector<uint8_t>& b, uint64_t off, uint16_t v) {
    b.at(off) = static_cast<uint8_t>(v >> 8);
    b.at(off + 1) = static_cast<uint8_t>(v);
}
// The shift runs 24, 16, 8, 0, so the highest byte lands at the lowest offset: 0x0BE5A941 is
// stored as 0B E5 A9 41.
void be32(std::vector<uint8_t>& b, uint64_t off, uint32_t v) {
    for (int i = 0; i < 4; ++i) b.at(off + i) = static_cast<uint8_t>(v >> (24 - 8 * i));
}
// Reads back what be32 wrote, for the checksum sums below. The bytes are widened to uint32_t
// before the shift, because a uint8_t would promote to int and a byte of 0x80 or more shifted by
// 24 would reach the sign bit.
uint32_t get_be32(const std::vector<uint8_t>& b, uint64_t off) {
    return (uint32_t(b.at(off)) << 24) | (uint32_t(b.at(off + 1)) << 16) | (uint32_t(b.at(off + 2)) << 8) |
           b.at(off + 3);
}

// Reads of the probes that run before the DOS reader (SGI header, 15 Amiga blocks, Apple).
constexpr int kProbeReads = 17;

// ---- a device in memory ---------------------------------------------------------------------

// The image is the first bytes of a device of `size` bytes; reads past the image give zeros.
// Faults: a read at or past fail_at fails; a read at or past short_at returns short_len bytes.
struct MemDev {
    std::vector<uint8_t> img;
    // Kept apart from img.size(), so a test can claim a longer device than it has bytes for; the
    // blank-device test adds 300 this way.
    int64_t size = 0;
    int32_t ss = 512;
    // -1 turns a fault off. Both thresholds are byte offsets on the device, not sector numbers.
    int64_t fail_at = -1;
    int64_t short_at = -1;
    int64_t short_len = 0;
    // Counted before any fault is applied, so failed and short reads count as well. The tests use
    // it to bound the work done on looping or huge tables.
    int reads = 0;
    int misaligned = 0;  // reads not of whole sectors at sector-aligned offsets

    // The image starts out all zeros, so a builder writes just the fields it needs.
    MemDev(uint64_t bytes, int32_t sector = 512) : img(bytes), size(int64_t(bytes)), ss(sector) {}

    // Static so that it fits the plain function pointer in libpart_src; the device comes back
    // through the user pointer that src() sets.
    static int64_t read(void* user, int64_t off, void* buf, int64_t len) {
        auto* d = static_cast<MemDev*>(user);
        d->reads++;
        if (off % d->ss != 0 || len % d->ss != 0) d->misaligned++;
        // The end of the read is compared, so a read that starts before fail_at but crosses it
        // fails too. With fail_at at 768000, the 512 bytes at 767488 still succeed and those at
        // 768000 fail.
        if (d->fail_at >= 0 && off + len > d->fail_at) return -1;
        // A read across the device end is clipped, and one that starts at or after the end returns
        // 0 rather than an error.
        int64_t n = off >= d->size ? 0 : std::min(len, d->size - off);
        // Taking the smaller value keeps the clip at the device end: a short_len larger than what
        // is left can't lengthen the read.
        if (d->short_at >= 0 && off + len > d->short_at) n = std::min(n, d->short_len);
        auto* out = static_cast<uint8_t*>(buf);
        for (int64_t i = 0; i < n; ++i) {
            uint64_t at = uint64_t(off + i);
            out[i] = at < d->img.size() ? d->img[at] : 0;
        }
        return n;
    }
    static const char* strerror(void*) { return "injected I/O error"; }

    // The result points back at this object, so the MemDev must stay alive and in place for as
    // long as the source is used. A nonzero whole asks for the device as one volume without
    // parsing it.
    libpart_src src(uint8_t whole = 0) {
        libpart_src s{};
        s.read = read;
        s.user = this;
        s.strerror = strerror;
        s.size = size;
        s.sector_size = ss;
        s.whole = whole;
        s.info = "mem test device";
        return s;
    }
};

// An owned copy of one volume, so results can still be compared after the library's list is freed.
struct Vol {
    uint64_t start;
    uint64_t count;
    std::string name;
    bool operator==(const Vol& o) const { return start == o.start && count == o.count && name == o.name; }
};
// Lets gtest print a readable volume, and whole vectors of them, when a comparison fails.
std::ostream& operator<<(std::ostream& os, const Vol& v) {
    return os << "{" << v.start << ", " << v.count << ", \"" << v.name << "\"}";
}

// kind_name is empty if the library left it null.
struct Result {
    int ret = 0;
    std::string text;
    int32_t kind = -1;
    std::string kind_name;
    std::vector<Vol> vols;
};

// Runs libpart_read once on a fresh source, copies everything out of the list, then frees it. It
// also checks what holds for every table kind: the device facts are echoed on success, the list is
// reset by the free, and reads stay sector-aligned. Create a LogCapture before calling it, or the
// reader's messages are missed.
Result read_table(MemDev& d, uint8_t whole = 0) {
    libpart_src s = d.src(whole);
    libpart_info list{};
    // Filled in advance so that the copy below has a terminated string even if the reader leaves
    // the buffer alone.
    char text[LIBPART_TEXT_SIZE] = "stale";
    Result r;
    r.ret = libpart_read(&s, &list, text);
    r.text = text;
    r.kind = list.kind;
    // The list starts zeroed and a failed read may leave the name null; building a std::string
    // from null is undefined.
    r.kind_name = list.kind_name != nullptr ? list.kind_name : "";
    for (uint64_t i = 0; i < list.vol_count; ++i)
        r.vols.push_back({list.vols[i]->start, list.vols[i]->count, list.vols[i]->name});
    if (r.ret == 0) {
        EXPECT_EQ(list.size, d.size);
        EXPECT_EQ(list.sector_size, d.ss);
        EXPECT_STREQ(list.info, "mem test device");
    }
    // Comes after the copies above, as it releases the volumes they read from. A freed list must
    // look empty, which is what makes a second free harmless.
    libpart_free(&list);
    EXPECT_EQ(list.vols, nullptr);
    EXPECT_EQ(list.vol_count, 0u);
    EXPECT_EQ(d.misaligned, 0) << "reads must be whole aligned sectors";
    return r;
}

// ---- DOS ------------------------------------------------------------------------------------

void mbr_entry(std::vector<uint8_t>& b, uint64_t rec, int i, uint8_t boot, uint8_t type, uint32_t start,
               uint32_t count) {
    // Four 16-byte entries start at byte 446 of the record: i = 2 gives 478, with the type at 482,
    // the start at 486 and the count at 490. The cylinder/head/sector bytes stay zero.
    uint64_t e = rec + 446 + 16 * uint64_t(i);
    b.at(e) = boot;
    b.at(e + 4) = type;
    le32(b, e + 8, start);
    le32(b, e + 12, count);
}
// The signature sits at bytes 510 and 511 of the record even when the sector is 4096 bytes long.
void mbr_sig(std::vector<uint8_t>& b, uint64_t rec) {
    b.at(rec + 510) = 0x55;
    b.at(rec + 511) = 0xAA;
}

// Two primaries, an extended partition at sector 1000 with logicals in EBRs at 1000, 1500, 2200.
MemDev dos_image(int32_t ss = 512) {
    // The image is 4096 sectors for either sector size, so the sector numbers the tests expect
    // don't change with ss; just the byte offsets of the records do.
    MemDev d(uint64_t(4096) * uint64_t(ss), ss);
    auto& b = d.img;
    const uint64_t s = uint64_t(ss);
    mbr_entry(b, 0, 0, 0x80, 0x83, 64, 300);
    mbr_entry(b, 0, 1, 0x00, 0x07, 400, 500);
    // The extended entry is a container and not a volume itself: sector 1000 is the base for every
    // link in the chain.
    mbr_entry(b, 0, 2, 0x00, 0x05, 1000, 3000);
    mbr_sig(b, 0);
    // Logical starts are relative to their own EBR, links relative to the extended start.
    mbr_entry(b, 1000 * s, 0, 0, 0x83, 10, 400);
    // Link 500 on base 1000 gives the next EBR at sector 1500. The logical above it starts at 1000
    // + 10 = 1010.
    mbr_entry(b, 1000 * s, 1, 0, 0x05, 500, 700);
    mbr_sig(b, 1000 * s);
    mbr_entry(b, 1500 * s, 0, 0, 0x82, 20, 600);
    // Link 1200 is again added to 1000, giving 2200; adding it to this EBR's own 1500 would give
    // 2700. The type is 0x0F here, so both extended types are followed.
    mbr_entry(b, 1500 * s, 1, 0, 0x0F, 1200, 800);
    mbr_sig(b, 1500 * s);
    // No second entry is written, and that ends the chain. This logical starts at 2200 + 30 =
    // 2230.
    mbr_entry(b, 2200 * s, 0, 0, 0x0B, 30, 700);
    mbr_sig(b, 2200 * s);
    return d;
}

TEST(PartDos, PrimariesThenLogicalsWithAbsoluteStartsAndTypeNames) {
    // On 4096-byte sectors the records move to other byte offsets while the expected sector
    // numbers stay equal, which catches a reader that assumes 512.
    for (int32_t ss : {512, 4096}) {
        SCOPED_TRACE(ss);
        MemDev d = dos_image(ss);
        Result r = read_table(d);
        ASSERT_EQ(r.ret, 0) << r.text;
        EXPECT_EQ(r.kind, LIBPART_KIND_MBR);
        EXPECT_EQ(r.kind_name, "MBR");
        std::vector<Vol> want = {{64, 300, "Linux (EXT2fs/xiafs)"},
                                 {400, 500, "HPFS, NTFS"},
                                 {1010, 400, "Linux (EXT2fs/xiafs)"},
                                 {1520, 600, "Linux Swap partition"},
                                 {2230, 700, "32-bit FAT"}};
        EXPECT_EQ(r.vols, want);
    }
}

TEST(PartDos, VolumeRangeInBytesAndTheValidValuesText) {
    MemDev d = dos_image();
    libpart_src s = d.src();
    libpart_range out{};
    char text[LIBPART_TEXT_SIZE];
    // Volume numbers start at 1, so 4 is the second logical, after two primaries and the logical
    // at 1010. Sectors are turned into bytes here: 1520 * 512 = 778240.
    ASSERT_EQ(libpart_get_vol_src(&s, 4, &out, text), 0) << text;
    EXPECT_EQ(out.start, 1520 * 512);
    EXPECT_EQ(out.size, 600 * 512);
    // One below the range, one above it and a negative number. The message gives the range of this
    // table, so it depends on all five volumes having been found.
    for (int idx : {0, 6, -1}) {
        EXPECT_EQ(libpart_get_vol_src(&s, idx, &out, text), -1);
        EXPECT_EQ(std::string(text), "vol_idx=" + std::to_string(idx) + " valid values: 1-5");
    }
}

TEST(PartDos, NotADosTable) {
    struct Case {
        const char* name;
        void (*edit)(std::vector<uint8_t>&);
    };
    // Each edit spoils one condition of an otherwise good table. That must not be an error: the
    // device then counts as a single volume over its 4096 sectors. Entry 3 counts from 0 and is
    // the unused slot, so a bad boot byte rejects the table even there.
    const Case cases[] = {
        {"no signature", [](std::vector<uint8_t>& b) { b[511] = 0; }},
        {"boot indicator 0x01 in entry 3", [](std::vector<uint8_t>& b) { b[446 + 48] = 0x01; }},
        {"boot indicator 0x81", [](std::vector<uint8_t>& b) { b[446] = 0x81; }},
        {"no entry with a start", [](std::vector<uint8_t>& b) {
             // Types and counts stay in place; four zero starts are enough for the sector not to
             // count as a table.
             for (int i = 0; i < 4; ++i) le32(b, 446 + 16 * i + 8, 0);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MemDev d = dos_image();
        c.edit(d.img);
        Result r = read_table(d);
        ASSERT_EQ(r.ret, 0) << r.text;
        EXPECT_EQ(r.kind, LIBPART_KIND_VOLUME);
        EXPECT_EQ(r.kind_name, "volume");
        ASSERT_EQ(r.vols.size(), 1u);
        EXPECT_EQ(r.vols[0], (Vol{0, 4096, "disk or volume"}));
    }
}

TEST(PartDos, EbrLinkingToItselfEndsTheWalkWithTheVolumesFound) {
    MemDev d = dos_image();
    // The second EBR (1500) links to itself: 1500 = extended start 1000 + 500.
    mbr_entry(d.img, 1500 * 512, 1, 0, 0x05, 500, 800);
    zqtest::LogCapture cap;
    Result r = read_table(d);
    ASSERT_EQ(r.ret, 0) << r.text;
    EXPECT_TRUE(cap.contains(LOG2_WARN, "enter circular read exit"));
    // Two primaries plus the logicals of EBRs 1000 and 1500. The link to 2200 was overwritten, so
    // the fifth volume can't be reached.
    ASSERT_EQ(r.vols.size(), 4u);
    EXPECT_EQ(r.vols[3], (Vol{1520, 600, "Linux Swap partition"}));
}

TEST(PartDos, EbrCycleOfTwoRecordsGivesEachVolumeOnce) {
    MemDev d = dos_image();
    // 2200 links back to 1500 (1000 + 500): a loop of two records.
    mbr_entry(d.img, 2200 * 512, 1, 0, 0x05, 500, 100);
    zqtest::LogCapture cap;
    Result r = read_table(d);
    ASSERT_EQ(r.ret, 0) << r.text;
    EXPECT_TRUE(cap.contains(LOG2_WARN, "enter circular read exit"));
    EXPECT_EQ(r.vols.size(), 5u);
    // The 4 are the MBR and the three EBRs, each read once. Reading a record again before noticing
    // the loop would exceed the bound.
    EXPECT_LE(d.reads, kProbeReads + 4);
}

TEST(PartDos, LongEbrChainIsCutAfter128Records) {
    MemDev d(uint64_t(600) * 512);
    mbr_entry(d.img, 0, 0, 0, 0x05, 1, 500);
    mbr_sig(d.img, 0);
    for (uint32_t k = 1; k < 400; ++k) {  // EBR k at sector k: one logical, a link to k + 1
        mbr_entry(d.img, k * 512, 0, 0, 0x83, 0, 1);
        // Links count from the extended start, which is sector 1, so the value k leads to sector k
        // + 1. The logical's start of 0 counts from its own EBR and gives a volume at sector k.
        mbr_entry(d.img, k * 512, 1, 0, 0x05, k, 1);
        mbr_sig(d.img, k * 512);
    }
    zqtest::LogCapture cap;
    Result r = read_table(d);
    ASSERT_EQ(r.ret, 0) << r.text;
    EXPECT_TRUE(cap.contains(LOG2_WARN, "too much nesting exit"));
    // One volume per EBR: the MBR uses up one of the LIBPART_MAX_EBR records and holds no volume
    // itself.
    EXPECT_EQ(r.vols.size(), size_t(LIBPART_MAX_EBR - 1));  // the MBR is the first record read
    EXPECT_EQ(r.vols.front(), (Vol{1, 1, "Linux (EXT2fs/xiafs)"}));
    EXPECT_LE(d.reads, kProbeReads + LIBPART_MAX_EBR);
}

TEST(PartDos, WideEbrTreeIsBoundedToo) {
    // Every EBR links to four further EBRs: without a cap the walk would grow as 4^depth.
    MemDev d(uint64_t(64) * 512);
    mbr_entry(d.img, 0, 0, 0, 0x05, 1, 60);
    mbr_sig(d.img, 0);
    for (uint32_t k = 1; k < 64; ++k) {
        // The modulo keeps targets on the device: values 0 to 61 on the extended start 1 give
        // sectors 1 to 62 of 64. EBR 1 links to sectors 5, 6, 7 and 8. Many targets repeat, so
        // visited records and the cap both matter here.
        for (int i = 0; i < 4; ++i) mbr_entry(d.img, k * 512, i, 0, 0x05, uint32_t(((k * 4 + i) % 62)), 1);
        mbr_sig(d.img, k * 512);
    }
    Result r = read_table(d);
    ASSERT_EQ(r.ret, 0) << r.text;
    EXPECT_EQ(r.kind, LIBPART_KIND_VOLUME);  // only links, no volume
    EXPECT_LE(d.reads, kProbeReads + LIBPART_MAX_EBR);
}

TEST(PartDos, EbrPastTheDeviceEndIsAClearError) {
    MemDev d = dos_image();
    // The link resolves to 1000 + 90000 = sector 91000.
    mbr_entry(d.img, 1000 * 512, 1, 0, 0x05, 90000, 10);  // link far past the 4096 sectors
    Result r = read_table(d);
    EXPECT_EQ(r.ret, -2);
    EXPECT_NE(r.text.find("past the end of the device"), std::string::npos) << r.text;
    // A failed walk returns no partial list: the two primaries had already been read, and they are
    // dropped too.
    EXPECT_TRUE(r.vols.empty());
}

TEST(PartDos, ShortReadOfAnEbrInsideTheDevice) {
    MemDev d = dos_image();
    // Sector 2200 lies well inside the device, so this must be reported as a short read and not as
    // a link past the end.
    d.short_at = 2200 * 512;
    d.short_len = 100;
    Result r = read_table(d);
    EXPECT_EQ(r.ret, -2);
    EXPECT_EQ(r.text, "short read of the extended boot record at sector 2200");
}

TEST(PartDos, PlacesOfAFailedAmigaWalkDoNotEndTheEbrWalk) {
    // An RDSK block at block 1 points at block 1000, which is the first EBR: the Amiga walk reads
    // it, finds no PART block and gives up; the DOS walk must still read it.
    MemDev d = dos_image();
    // Block 1 is free in the DOS image, whose first partition starts at sector 64, so the DOS
    // table stays intact.
    const uint64_t o = 512;
    memcpy(&d.img[o], "RDSK", 4);
    be32(d.img, o + 4, 64);
    be32(d.img, o + 28, 1000);
    // The checksum field at byte 8 is still zero while the 64 longs are summed. Storing the
    // negated sum there makes the block add up to 0 modulo 2^32, and without that the Amiga reader
    // would ignore the block.
    uint32_t sum = 0;
    for (int i = 0; i < 64; ++i) sum += get_be32(d.img, o + 4 * i);
    be32(d.img, o + 8, uint32_t(0) - sum);
    zqtest::LogCapture cap;
    Result r = read_table(d);
    ASSERT_EQ(r.ret, 0) << r.text;
    EXPECT_EQ(r.kind, LIBPART_KIND_MBR);
    EXPECT_EQ(r.vols.size(), 5u);
    // Would fail if the two walks shared one set of visited places: block 1000 would already be
    // marked when the DOS walk arrives at it.
    EXPECT_FALSE(cap.contains("circular"));
}

// ---- read failures and short reads ------------------------------------------------------------

TEST(PartReads, FailedReadOfTheFirstSectorCarriesTheDeviceText) {
    MemDev d = dos_image();
    // Each nonempty read ends past offset 0, so the very first probe fails.
    d.fail_at = 0;
    Result r = read_table(d);
    EXPECT_EQ(r.ret, -2);
    EXPECT_NE(r.text.find("injected I/O error"), std::string::npos) << r.text;
    EXPECT_NE(r.text.find("offset 0"), std::string::npos) << r.text;
}

TEST(PartReads, FailedReadInsideTheEbrChain) {
    MemDev d = dos_image();
    d.fail_at = 1500 * 512;
    Result r = read_table(d);
    EXPECT_EQ(r.ret, -2);
    // 1500 * 512 = 768000: the message names the byte offset of the record that failed.
    EXPECT_NE(r.text.find("offset 768000"), std::string::npos) << r.text;
}

TEST(PartReads, ShortOrZeroReadOfTheFirstSector) {
    // Nothing read, a part, and one byte less than a sector. The device claims its full size, so
    // missing bytes are an error and must not make it look like a blank volume.
    for (int64_t n : {0, 100, 511}) {
        SCOPED_TRACE(n);
        MemDev d = dos_image();
        d.short_at = 0;
        d.short_len = n;
        Result r = read_table(d);
        EXPECT_EQ(r.ret, -2);
        EXPECT_FALSE(r.text.empty());
    }
}

TEST(PartReads, ShortReadNeverRepeatsTheBufferOfTheLastRead) {
    // An Amiga chain RDSK(0) -> PART(1) -> PART(2); the read of block 2 comes back empty. A reader
    // that kept the buffer would parse block 1 a second time.
    MemDev d(uint64_t(64) * 512);
    // link_or_next goes to byte 28 of an RDSK block, the head of the partition list, or to byte 16
    // of a PART block, the next partition.
    auto put_block = [&](uint32_t b, const char* magic, uint32_t link_or_next, bool rdsk) {
        uint64_t o = uint64_t(b) * 512;
        memcpy(&d.img[o], magic, 4);
        be32(d.img, o + 4, 64);
        if (rdsk) be32(d.img, o + 28, link_or_next);
        else {
            be32(d.img, o + 16, link_or_next);
            // 2 surfaces of 4 blocks make a cylinder of 8 blocks. Cylinders 1 to 2 then give start
            // 8 and count 16, the volume expected below.
            be32(d.img, o + 140, 2);
            be32(d.img, o + 148, 4);
            be32(d.img, o + 164, 1);
            be32(d.img, o + 168, 2);
        }
        uint32_t sum = 0;
        for (int i = 0; i < 64; ++i) sum += get_be32(d.img, o + 4 * i);
        be32(d.img, o + 8, uint32_t(0) - sum);
    };
    put_block(0, "RDSK", 1, true);
    put_block(1, "PART", 2, false);
    // 0xFFFFFFFF marks the end of an Amiga chain; 0 would be a valid block number.
    put_block(2, "PART", 0xFFFFFFFF, false);
    d.short_at = 2 * 512;
    d.short_len = 0;
    Result r = read_table(d);
    // Unlike a short EBR, a PART block that can't be read whole just ends the walk, and the volume
    // found before it is kept.
    ASSERT_EQ(r.ret, 0) << r.text;
    EXPECT_EQ(r.kind, LIBPART_KIND_AMIGA);
    ASSERT_EQ(r.vols.size(), 1u);
    EXPECT_EQ(r.vols[0], (Vol{8, 16, ""}));
}

TEST(PartReads, SourceChecks) {
    char text[LIBPART_TEXT_SIZE];
    libpart_info list{};
    // Even without a source the call must return an error and not crash.
    EXPECT_EQ(libpart_read(nullptr, &list, text), -1);
    // One byte less than the smallest sector, so the size is refused before any parsing.
    MemDev d(511);
    libpart_src s = d.src();
    EXPECT_EQ(libpart_read(&s, &list, text), -1);
    EXPECT_STREQ(text, "invalid image file size");
    MemDev e(8192);
    s = e.src();
    s.sector_size = 1000;
    EXPECT_EQ(libpart_read(&s, &list, text), -1);
    EXPECT_NE(std::string(text).find("sector size"), std::string::npos);
    s.sector_size = 512;
    s.read = nullptr;
    EXPECT_EQ(libpart_read(&s, &list, text), -1);
    // None of the refused calls may leave volumes behind; the list is not freed here.
    EXPECT_EQ(list.vol_count, 0u);
}

TEST(PartReads, MemoryCheckDeviceIsNeverParsed) {
    MemDev d = dos_image();
    // The image holds a valid DOS table, so one volume and zero reads show that the flag is tested
    // before any probe.
    Result r = read_table(d, 1);
    ASSERT_EQ(r.ret, 0);
    EXPECT_EQ(r.kind, LIBPART_KIND_VOLUME);
    EXPECT_EQ(r.vols, (std::vector<Vol>{{0, 4096, "disk or volume"}}));
    EXPECT_EQ(d.reads, 0);
}

TEST(PartReads, BlankDeviceIsOneVolume) {
    MemDev d(uint64_t(1) << 20);
    d.size += 300;  // a tail shorter than a sector is not part of the volume
    libpart_src s = d.src();
    libpart_range out{};
    char text[LIBPART_TEXT_SIZE];
    ASSERT_EQ(libpart_get_vol_src(&s, 1, &out, text), 0) << text;
    EXPECT_EQ(out.start, 0);
    // 1048576 bytes: the extra 300 are dropped because the size is counted in whole sectors.
    EXPECT_EQ(out.size, 1 << 20);
    EXPECT_EQ(libpart_get_vol_src(&s, 2, &out, text), -1);
    EXPECT_STREQ(text, "vol_idx=2 valid values: 1-1");
}

// ---- GPT ------------------------------------------------------------------------------------

struct GptEntry {
    uint64_t first;
    // Inclusive: 34 to 2081 is 2081 - 34 + 1 = 2048 sectors.
    uint64_t last;
    std::u16string name;
    // False leaves the whole slot zero, and a zero type GUID is what marks an entry as unused.
    bool used = true;
};

// A protective MBR and a GPT written for table sectors of tss bytes on a device of dss-byte
// sectors; the array at table sector 2.
MemDev gpt_image(const std::vector<GptEntry>& entries, int32_t dss = 512, int32_t tss = 512,
                 int32_t n_entries = 128, int32_t esize = 128, uint64_t dev_bytes = 1 << 20) {
    // dss and tss differ on purpose in some tests: the table may have been written for another
    // sector size than the device reports. The header size and checksum fields stay zero, so a
    // reader that insisted on them would fail these tests.
    MemDev d(dev_bytes, dss);
    auto& b = d.img;
    mbr_entry(b, 0, 0, 0, 0xEE, 1, 0xFFFFFFFF);
    mbr_sig(b, 0);
    const uint64_t h = uint64_t(tss);
    memcpy(&b[h], "EFI PART", 8);
    // Array position, in table sectors: with tss = 4096 the entries begin at byte 8192, whatever
    // the device's sector size.
    le64(b, h + 72, 2);
    le32(b, h + 80, uint32_t(n_entries));
    le32(b, h + 84, uint32_t(esize));
    for (size_t i = 0; i < entries.size(); ++i) {
        const uint64_t e = 2 * h + i * uint64_t(esize);
        if (!entries[i].used) continue;
        // Any nonzero type GUID makes the entry count as used; the value itself has no meaning for
        // the tests.
        for (int k = 0; k < 16; ++k) b.at(e + k) = uint8_t(0xA0 + k);
        le64(b, e + 32, entries[i].first);
        le64(b, e + 40, entries[i].last);
        // Stops at the end of the entry, not of the 72-byte name field: a 128-byte entry takes 36
        // code units (the last at bytes 126 and 127), while a 256-byte entry lets a longer name
        // run on past the field.
        for (size_t k = 0; k < entries[i].name.size() && 56 + 2 * k + 1 < uint64_t(esize); ++k) {
            b.at(e + 56 + 2 * k) = uint8_t(entries[i].name[k]);
            b.at(e + 57 + 2 * k) = uint8_t(entries[i].name[k] >> 8);
        }
    }
    return d;
}

TEST(PartGpt, EntriesNamesAndUnusedSlots) {
    MemDev d = gpt_image({{34, 2081, u"EFI System"}, {0, 0, u"", false}, {2082, 4129, u"Donn\u00e9es \u6570\u636e"}});
    Result r = read_table(d);
    ASSERT_EQ(r.ret, 0) << r.text;
    EXPECT_EQ(r.kind, LIBPART_KIND_GPT);
    EXPECT_EQ(r.kind_name, "GPT");
    // The names come back as UTF-8. The literal is split after \xa9 because a hex escape takes in
    // every hex digit that follows, and the next letter is an e. The unused slot between the two
    // entries is skipped without ending the walk.
    std::vector<Vol> want = {{34, 2048, "EFI System"}, {2082, 2048, "Donn\xc3\xa9" "es \xe6\x95\xb0\xe6\x8d\xae"}};
    EXPECT_EQ(r.vols, want);
}

TEST(PartGpt, FourKTableOnA512Device) {
    // fdisk -b 4096 on a 512-byte image: header at byte 4096, sector numbers x 8.
    MemDev d = gpt_image({{6, 261, u"data"}, {262, 517, u"more"}}, 512, 4096);
    Result r = read_table(d);
    ASSERT_EQ(r.ret, 0) << r.text;
    // Start 6 * 8 = 48 and count (261 - 6 + 1) * 8 = 2048; the second starts at 262 * 8 = 2096.
    EXPECT_EQ(r.vols, (std::vector<Vol>{{48, 2048, "data"}, {2096, 2048, "more"}}));
}

TEST(PartGpt, GptOn4096Device) {
    // Table and device agree on 4096 here, so the numbers come back unscaled, unlike in the test
    // above.
    MemDev d = gpt_image({{6, 261, u"x"}}, 4096, 4096, 128, 128, 4 << 20);
    Result r = read_table(d);
    ASSERT_EQ(r.ret, 0) << r.text;
    EXPECT_EQ(r.vols, (std::vector<Vol>{{6, 256, "x"}}));
}

TEST(PartGpt, NameIsCutAt36CodeUnits) {
    std::u16string long_name(40, u'n');  // fills the 72 name bytes and 8 more: no terminator
    // The 256-byte entries give the builder room for all 40 characters; with 128 it would cut the
    // name itself and the reader's limit would go untested.
    MemDev d = gpt_image({{100, 199, long_name}}, 512, 512, 128, 256);
    Result r = read_table(d);
    ASSERT_EQ(r.ret, 0) << r.text;
    ASSERT_EQ(r.vols.size(), 1u);
    EXPECT_EQ(r.vols[0].name, std::string(36, 'n'));
}

TEST(PartGpt, EntrySizesThatAreNotTheSectorsDivisor) {
    // 136-byte entries cross sector boundaries; 256 and 1024 skip bytes; all are read within bounds.
    for (int32_t esize : {136, 256, 1024}) {
        SCOPED_TRACE(esize);
        std::vector<GptEntry> e;
        // Each entry has its own name and start, so a reader that steps by the wrong size shows up
        // as shifted or missing volumes. With 136 bytes, entry 3 covers bytes 1432 to 1567 and so
        // crosses the sector boundary at 1536.
        for (int i = 0; i < 10; ++i) e.push_back({uint64_t(1000 + 10 * i), uint64_t(1009 + 10 * i), u"p" + std::u16string(1, char16_t(u'0' + i))});
        MemDev d = gpt_image(e, 512, 512, 10, esize);
        Result r = read_table(d);
        ASSERT_EQ(r.ret, 0) << r.text;
        ASSERT_EQ(r.vols.size(), 10u);
        for (int i = 0; i < 10; ++i)
            EXPECT_EQ(r.vols[i], (Vol{uint64_t(1000 + 10 * i), 10, "p" + std::to_string(i)}));
    }
}

TEST(PartGpt, RefusedTables) {
    struct Case {
        const char* name;
        int32_t n_entries;
        int32_t esize;
        uint64_t dev_bytes;
        std::vector<GptEntry> entries;
        const char* text;
    };
    // The last column is a part of the expected message. The short device has 4096 bytes, while
    // 128 entries of 128 bytes need 16384 from byte 1024 on. In the last row, last is just one
    // below first, so an unchecked count would come out as 0.
    const Case cases[] = {
        {"entry size 0", 128, 0, 1 << 20, {{40, 50, u"a"}}, "GPT entry size 0 is invalid"},
        {"entry size 64", 128, 64, 1 << 20, {{40, 50, u"a"}}, "GPT entry size 64 is invalid"},
        {"entry size 130", 128, 130, 1 << 20, {{40, 50, u"a"}}, "GPT entry size 130 is invalid"},
        {"negative entry size", 128, -128, 1 << 20, {{40, 50, u"a"}}, "GPT entry size -128 is invalid"},
        {"device shorter than its table", 128, 128, 8 * 512, {{4, 5, u"a"}}, "lies outside the device"},
        {"huge entry size", 4, 0x7FFFFFF8, 1 << 20, {}, "lies outside the device"},
        {"last before first", 4, 128, 1 << 20, {{500, 499, u"a"}}, "last sector 499 before first sector 500"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Zero and negative sizes are replaced for the build, as they would put the entries on top
        // of each other or outside the image. The claimed size is written over the header field
        // afterwards.
        MemDev d = gpt_image(c.entries, 512, 512, c.n_entries, c.esize > 0 ? c.esize : 128, c.dev_bytes);
        le32(d.img, 512 + 84, uint32_t(c.esize));
        Result r = read_table(d);
        // A refused table gives -1, while the failed and short reads above give -2.
        EXPECT_EQ(r.ret, -1);
        EXPECT_NE(r.text.find(c.text), std::string::npos) << r.text;
        EXPECT_TRUE(r.vols.empty());
    }
}

TEST(PartGpt, HugeEntryCountIsCapped) {
    // 0x7FFFFFFF entries claimed; the device holds the capped array; reads stay bounded.
    std::vector<GptEntry> e = {{5000, 5999, u"first"}};
    MemDev d = gpt_image(e, 512, 512, 0x7FFFFFFF, 128, 2 << 20);
    // The last entry inside the cap is used too.
    const uint64_t last = 2 * 512 + uint64_t(LIBPART_GPT_MAX_ENTRIES - 1) * 128;
    for (int k = 0; k < 16; ++k) d.img[last + k] = 1;
    le64(d.img, last + 32, 7000);
    // First and last are equal, which is a volume of one sector.
    le64(d.img, last + 40, 7000);
    zqtest::LogCapture cap;
    Result r = read_table(d);
    ASSERT_EQ(r.ret, 0) << r.text;
    EXPECT_TRUE(cap.contains(LOG2_WARN, "only 4096 are read"));
    EXPECT_EQ(r.vols, (std::vector<Vol>{{5000, 1000, "first"}, {7000, 1, ""}}));
    // The capped array fills 4096 * 128 / 512 = 1024 sectors; the 8 leave room for the header
    // search.
    EXPECT_LE(d.reads, kProbeReads + 8 + int(LIBPART_GPT_MAX_ENTRIES * 128 / 512));
}

TEST(PartGpt, NegativeCountAndMissingHeader) {
    // A count below zero means no usable GPT, so the device falls back to a single volume instead
    // of giving an error.
    MemDev neg = gpt_image({{40, 50, u"a"}}, 512, 512, -5);
    Result r = read_table(neg);
    ASSERT_EQ(r.ret, 0) << r.text;
    EXPECT_EQ(r.kind, LIBPART_KIND_VOLUME);

    MemDev none = gpt_image({{40, 50, u"a"}});
    memset(&none.img[512], 0, 8);  // protective MBR, no "EFI PART" anywhere
    r = read_table(none);
    ASSERT_EQ(r.ret, 0) << r.text;
    EXPECT_EQ(r.kind, LIBPART_KIND_VOLUME);

    // A device that ends inside the header search is no error.
    MemDev tiny = gpt_image({}, 512, 512, 0, 128, 3 * 512);
    memset(&tiny.img[512], 0, 8);
    r = read_table(tiny);
    ASSERT_EQ(r.ret, 0) << r.text;
    EXPECT_EQ(r.vols.size(), 1u);
}

TEST(PartGpt, SectorNumbersBeyond64BitBytes) {
    // The sector numbers themselves are kept; the byte range of such a volume is refused.
    MemDev d = gpt_image({{uint64_t(1) << 60, (uint64_t(1) << 60) + 9, u"far"}});
    libpart_src s = d.src();
    libpart_range out{};
    char text[LIBPART_TEXT_SIZE];
    EXPECT_EQ(libpart_get_vol_src(&s, 1, &out, text), -1);
    EXPECT_NE(std::string(text).find("does not fit"), std::string::npos) << text;

    // x 8 of a 4K table overflows already while reading.
    MemDev e = gpt_image({{uint64_t(1) << 62, (uint64_t(1) << 62) + 1, u"far"}}, 512, 4096);
    Result r = read_table(e);
    EXPECT_EQ(r.ret, -1);
    EXPECT_NE(r.text.find("overflow"), std::string::npos) << r.text;
}

// ---- Apple ----------------------------------------------------------------------------------

struct AppleEntry {
    uint32_t start;  // in blocks of the map's block size
    uint32_t count;
    std::string name;
};

MemDev apple_image(uint16_t bsize, const std::vector<AppleEntry>& e, uint64_t blocks = 256, int32_t ss = 512,
                   int64_t map_count = -1) {
    // Block 0 is the driver descriptor and entry i sits in block i + 1. Offsets use the map's
    // block size, not the device's sector size.
    MemDev d(blocks * bsize, ss);
    be16(d.img, 0, 0x4552);
    be16(d.img, 2, bsize);
    for (size_t i = 0; i < e.size(); ++i) {
        const uint64_t o = uint64_t(bsize) * (i + 1);
        be16(d.img, o, 0x504D);
        // Every entry repeats the length of the map. A negative map_count means the true number;
        // anything else is written as given, so a test can claim too many.
        be32(d.img, o + 4, map_count >= 0 ? uint32_t(map_count) : uint32_t(e.size()));
        be32(d.img, o + 8, e[i].start);
        be32(d.img, o + 12, e[i].count);
        // The name field is 32 bytes; a name that fills it has no terminating zero.
        memcpy(&d.img[o + 16], e[i].name.data(), std::min<size_t>(e[i].name.size(), 32));
    }
    return d;
}

TEST(PartApple, MapEntriesInOrder) {
    MemDev d = apple_image(512, {{1, 63, "Apple"}, {64, 100, "untitled"}, {164, 92, "Extra"}});
    Result r = read_table(d);
    ASSERT_EQ(r.ret, 0) << r.text;
    EXPECT_EQ(r.kind, LIBPART_KIND_APPLE);
    EXPECT_EQ(r.vols, (std::vector<Vol>{{1, 63, "Apple"}, {64, 100, "untitled"}, {164, 92, "Extra"}}));
}

TEST(PartApple, BlockSizeLargerThanTheSector) {
    // 2048-byte map blocks (CD layout) on a 512-byte device: starts and counts x 4.
    MemDev d = apple_image(2048, {{1, 10, "map"}, {11, 5, "hfs"}});
    Result r = read_table(d);
    ASSERT_EQ(r.ret, 0) << r.text;
    // 2048 / 512 = 4: block 11 is sector 44 and 5 blocks are 20 sectors.
    EXPECT_EQ(r.vols, (std::vector<Vol>{{4, 40, "map"}, {44, 20, "hfs"}}));
}

TEST(PartApple, NameOf32BytesWithoutTerminator) {
    MemDev d = apple_image(512, {{1, 2, std::string(32, 'A')}});
    memset(&d.img[512 + 48], 'B', 16);  // bytes after the name field
    Result r = read_table(d);
    ASSERT_EQ(r.ret, 0) << r.text;
    ASSERT_EQ(r.vols.size(), 1u);
    EXPECT_EQ(r.vols[0].name, std::string(32, 'A'));
}

TEST(PartApple, HugeMapCountIsCappedByTheCapAndByTheDevice) {
    struct Case {
        uint64_t blocks;
        size_t want;
    };
    // In the first case the device runs out: 100 blocks minus the descriptor leave 99 entries. In
    // the second 2999 entries exist, and LIBPART_APPLE_MAX_ENTRIES is what stops the reader.
    for (const Case& c : {Case{100, 99}, Case{3000, LIBPART_APPLE_MAX_ENTRIES}}) {
        SCOPED_TRACE(c.blocks);
        // Every block after the descriptor holds an entry that claims 2^32 - 1 entries.
        std::vector<AppleEntry> e(c.blocks - 1, AppleEntry{1, 1, "x"});
        // As an int64_t this is 4294967295 and not -1, so it doesn't trigger the default count.
        MemDev d = apple_image(512, e, c.blocks, 512, 0xFFFFFFFF);
        zqtest::LogCapture cap;
        Result r = read_table(d);
        ASSERT_EQ(r.ret, 0) << r.text;
        EXPECT_TRUE(cap.contains(LOG2_WARN, "apple map of 4294967295 entries"));
        EXPECT_EQ(r.vols.size(), c.want);
        EXPECT_LE(d.reads, kProbeReads + int(c.want));
    }
}

TEST(PartApple, BadEntryMagicAndZeroBlockSize) {
    MemDev d = apple_image(512, {{1, 2, "a"}, {3, 4, "b"}, {5, 6, "c"}});
    // Changes the high byte of the magic from 0x50 to 0x58. The walk keeps the two entries before
    // it, and the message counts from 0, so the third entry is partition 2.
    d.img[3 * 512] = 'X';  // third entry
    zqtest::LogCapture cap;
    Result r = read_table(d);
    ASSERT_EQ(r.ret, 0);
    EXPECT_EQ(r.vols.size(), 2u);
    EXPECT_TRUE(cap.contains("partition 2: bad magic (found 0x584d; wanted 0x504d)"));

    MemDev z = apple_image(512, {{1, 2, "a"}});
    // A zero block size would put every entry at offset 0, so the map must be dismissed, not
    // walked.
    be16(z.img, 2, 0);
    r = read_table(z);
    ASSERT_EQ(r.ret, 0);
    EXPECT_EQ(r.kind, LIBPART_KIND_VOLUME);
}

// ---- Amiga ----------------------------------------------------------------------------------

struct AmigaPart {
    // Where the block is placed. next is set separately and need not match another part, which is
    // how the tests build loops and broken links.
    uint32_t block;
    uint32_t next;
    uint32_t surfaces, bpt, low, high;
};

// Writes one block with a valid checksum over the given fields. The order matters: the fields go
// in first, then the sum is taken, and whatever is changed later breaks the checksum.
void amiga_block(MemDev& d, uint32_t b, const char* magic, uint32_t summed, const std::map<uint64_t, uint32_t>& fields) {
    const uint64_t o = uint64_t(b) * uint64_t(d.ss);
    memset(&d.img[o], 0, 512);
    memcpy(&d.img[o], magic, 4);
    be32(d.img, o + 4, summed);
    for (auto [off, v] : fields) be32(d.img, o + off, v);
    // A block holds 128 longs, so a larger claimed count is summed as 128, the same limit the
    // reader is expected to apply.
    const uint32_t n = std::min<uint32_t>(summed, 128);
    uint32_t sum = 0;
    for (uint32_t i = 0; i < n; ++i) sum += get_be32(d.img, o + 4 * i);
    // Subtracting the sum from the checksum field itself makes the block add up to zero.
    be32(d.img, o + 8, get_be32(d.img, o + 8) - sum);
}

MemDev amiga_image(uint32_t rdsk_block, const std::vector<AmigaPart>& parts, uint64_t sectors = 4096,
                   int32_t ss = 512) {
    MemDev d(sectors * uint64_t(ss), ss);
    // With no parts the list head is the end marker, so the disk has an RDSK block but no
    // partitions.
    amiga_block(d, rdsk_block, "RDSK", 64, {{28, parts.empty() ? 0xFFFFFFFF : parts[0].block}});
    for (const AmigaPart& p : parts)
        amiga_block(d, p.block, "PART", 64,
                    {{16, p.next}, {140, p.surfaces}, {148, p.bpt}, {164, p.low}, {168, p.high}});
    return d;
}

TEST(PartAmiga, ChainOfPartitionsInCylinders) {
    for (int32_t ss : {512, 2048}) {
        SCOPED_TRACE(ss);
        // The links run 5, 7, 6, so the volumes must follow the chain and not the block order. The
        // first has 2 * 16 = 32 blocks per cylinder: start 2 * 32 = 64, count (9 - 2 + 1) * 32 =
        // 256.
        MemDev d = amiga_image(3, {{5, 7, 2, 16, 2, 9}, {7, 6, 2, 16, 10, 19}, {6, 0xFFFFFFFF, 1, 32, 20, 20}},
                               4096, ss);
        Result r = read_table(d);
        ASSERT_EQ(r.ret, 0) << r.text;
        EXPECT_EQ(r.kind, LIBPART_KIND_AMIGA);
        EXPECT_EQ(r.kind_name, "AMIGA");
        EXPECT_EQ(r.vols, (std::vector<Vol>{{64, 256, ""}, {320, 320, ""}, {640, 32, ""}}));
    }
}

TEST(PartAmiga, RdskSearchAndChecksums) {
    // RDSK at block 14 is found, at block 15 it is not.
    MemDev at14 = amiga_image(14, {{20, 0xFFFFFFFF, 1, 1, 1, 1}});
    EXPECT_EQ(read_table(at14).kind, LIBPART_KIND_AMIGA);
    MemDev at15 = amiga_image(15, {{20, 0xFFFFFFFF, 1, 1, 1, 1}});
    EXPECT_EQ(read_table(at15).kind, LIBPART_KIND_VOLUME);
    // A summed-long count past 128 is read as 128.
    MemDev big(4096 * 512);
    // 1000 longs would be 4000 bytes, far more than the sector that was read. The PART block
    // claims even more; its single cylinder of 1 * 4 blocks gives start 4 and count 4.
    amiga_block(big, 0, "RDSK", 1000, {{28, 2}});
    amiga_block(big, 2, "PART", 0x7FFFFFFF, {{16, 0xFFFFFFFF}, {140, 1}, {148, 4}, {164, 1}, {168, 1}});
    EXPECT_EQ(read_table(big).vols, (std::vector<Vol>{{4, 4, ""}}));
    // A wrong checksum: no table.
    MemDev bad = amiga_image(0, {{2, 0xFFFFFFFF, 1, 1, 1, 1}});
    // Byte 100 is within the 64 summed longs and belongs to no field set here, so the checksum
    // alone decides the result.
    bad.img[100] ^= 1;
    EXPECT_EQ(read_table(bad).kind, LIBPART_KIND_VOLUME);
    // No partition list.
    MemDev none = amiga_image(0, {});
    EXPECT_EQ(read_table(none).kind, LIBPART_KIND_VOLUME);
    // A device shorter than the 15 searched blocks.
    MemDev tiny(4 * 512);
    EXPECT_EQ(read_table(tiny).kind, LIBPART_KIND_VOLUME);
}

TEST(PartAmiga, CyclesStopAtAVisitedBlock) {
    struct Case {
        const char* name;
        std::vector<AmigaPart> parts;
        size_t want;
    };
    // want equals the number of distinct blocks: each gives its volume once, and in both cases the
    // link that closes the loop leads back to block 5.
    const Case cases[] = {
        {"block links to itself", {{5, 5, 1, 1, 1, 1}}, 1},
        {"loop of three", {{5, 6, 1, 1, 1, 1}, {6, 7, 1, 1, 2, 2}, {7, 5, 1, 1, 3, 3}}, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MemDev d = amiga_image(0, c.parts);
        zqtest::LogCapture cap;
        Result r = read_table(d);
        ASSERT_EQ(r.ret, 0) << r.text;
        EXPECT_EQ(r.vols.size(), c.want);
        EXPECT_TRUE(cap.contains(LOG2_WARN, "amiga PART chain returns to block 5"));
    }
}

TEST(PartAmiga, LongChainIsCut) {
    std::vector<AmigaPart> parts;
    // 384 good blocks, each linked to the next without a loop, so nothing but the length limit can
    // end the walk early.
    for (uint32_t b = 16; b < 400; ++b) parts.push_back({b, b + 1, 1, 1, b, b});
    MemDev d = amiga_image(0, parts);
    zqtest::LogCapture cap;
    Result r = read_table(d);
    ASSERT_EQ(r.ret, 0) << r.text;
    EXPECT_EQ(r.vols.size(), size_t(LIBPART_AMIGA_MAX_PARTS));
    EXPECT_TRUE(cap.contains(LOG2_WARN, "longer than 128 entries"));
}

TEST(PartAmiga, BrokenPartBlocks) {
    // A bad PART block ends the walk; the volumes before it stay.
    MemDev d = amiga_image(0, {{5, 6, 1, 1, 1, 1}, {6, 0xFFFFFFFF, 1, 1, 2, 2}});
    // Byte 200 lies inside the summed longs of the second block, so its checksum no longer holds
    // while its magic is still right.
    d.img[6 * 512 + 200] ^= 0x10;
    Result r = read_table(d);
    ASSERT_EQ(r.ret, 0) << r.text;
    EXPECT_EQ(r.vols.size(), 1u);
    // A link past the device end ends it the same way.
    MemDev far = amiga_image(0, {{5, 0x7FFFFFFF, 1, 1, 1, 1}});
    r = read_table(far);
    ASSERT_EQ(r.ret, 0) << r.text;
    EXPECT_EQ(r.vols.size(), 1u);
    // Impossible geometry is refused.
    MemDev inv = amiga_image(0, {{5, 0xFFFFFFFF, 1, 1, 9, 8}});
    r = read_table(inv);
    EXPECT_EQ(r.ret, -1);
    EXPECT_NE(r.text.find("high cylinder 8 < low cylinder 9"), std::string::npos) << r.text;
    // Surfaces times blocks per track still just fits 64 bits; multiplying by the low cylinder is
    // what overflows.
    MemDev ovf = amiga_image(0, {{5, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFF0, 0xFFFFFFFF}});
    r = read_table(ovf);
    EXPECT_EQ(r.ret, -1);
    EXPECT_NE(r.text.find("overflow"), std::string::npos) << r.text;
}

// ---- SGI volume header ----------------------------------------------------------------------

MemDev dvh_image(const std::vector<std::pair<uint32_t, uint32_t>>& parts /* {blocks, first} per entry */) {
    MemDev d(uint64_t(1) << 20);
    be32(d.img, 0, 0x0BE5A941);
    // Sixteen 12-byte entries fill bytes 312 to 503, right up to the checksum at 504. More than 16
    // parts would run into it.
    for (size_t i = 0; i < parts.size(); ++i) {
        be32(d.img, 312 + 12 * i, parts[i].first);
        be32(d.img, 316 + 12 * i, parts[i].second);
        be32(d.img, 320 + 12 * i, 7);
    }
    uint32_t sum = 0;
    // All 128 longs of the sector are summed while the checksum field is still zero, then the
    // negated sum is stored.
    for (int i = 0; i < 128; ++i) sum += get_be32(d.img, 4 * i);
    be32(d.img, 504, uint32_t(0) - sum);
    return d;
}

TEST(PartDvh, EntriesWithBlocksExceptTheWholeVolumeEntry) {
    // The pairs are {blocks, first}, the order on disk, while the expected volumes are {start,
    // count}. Entries with 0 blocks give no volume.
    std::vector<std::pair<uint32_t, uint32_t>> p(16, {0, 0});
    p[0] = {100, 4096};
    p[1] = {200, 4196};
    p[8] = {4096, 0};   // volume header
    p[10] = {2048, 0};  // whole volume: never a volume
    p[15] = {10, 500};
    MemDev d = dvh_image(p);
    Result r = read_table(d);
    ASSERT_EQ(r.ret, 0) << r.text;
    EXPECT_EQ(r.kind, LIBPART_KIND_DVH);
    EXPECT_EQ(r.vols, (std::vector<Vol>{{4096, 100, ""}, {4196, 200, ""}, {0, 4096, ""}, {500, 10, ""}}));
    // Byte 400 is in the start field of entry 7, which has no blocks, so the volumes would be the
    // same; the broken checksum alone makes the reader turn the table down.
    d.img[400] ^= 1;  // checksum broken: no table
    EXPECT_EQ(read_table(d).kind, LIBPART_KIND_VOLUME);
}

TEST(PartDvh, ReadersRunInTheirOrder) {
    // A disk with an SGI header and a DOS signature is an SGI disk.
    std::vector<std::pair<uint32_t, uint32_t>> p(16, {0, 0});
    p[0] = {100, 4096};
    MemDev d = dvh_image(p);
    // The DOS entry at byte 446 overlaps the header's own partition entries, and the signature at
    // 510 is inside the summed sector too.
    mbr_entry(d.img, 0, 0, 0, 0x83, 1, 2);
    mbr_sig(d.img, 0);
    // the checksum must hold again after the MBR bytes
    be32(d.img, 504, 0);
    uint32_t sum = 0;
    for (int i = 0; i < 128; ++i) sum += get_be32(d.img, 4 * i);
    be32(d.img, 504, uint32_t(0) - sum);
    EXPECT_EQ(read_table(d).kind, LIBPART_KIND_DVH);
}

// ---- names ----------------------------------------------------------------------------------

TEST(PartNames, TypeTableFirstRowWinsUnknownGivesRowZero) {
    struct Case {
        uint8_t type;
        const char* name;
    };
    // 0x13 and 0xEE expect the same text as type 0, the fallback for a type without a name of its
    // own.
    const Case cases[] = {
        {0x00, "unknown type or empty"},
        {0x07, "HPFS, NTFS"},
        {0x08, "AIX bootable partition"},
        {0x41, "Personal RISC Boot"},
        {0x26, "officially listed as reserved (HP Volume Expansion, SpeedStor variant?)"},
        {0x36, "officially listed as reserved (HP Volume Expansion, SpeedStor variant?)"},
        {0x48, "EUMEL/Elan"},
        {0x4F, "QNX"},
        {0x68, "Novell NetWare"},
        {0xCA, "Reserved for DR-DOS 7+"},
        {0xFE, "LANstep"},
        {0xFF, "Xenix bad-block table"},
        {0x13, "unknown type or empty"},
        {0xEE, "unknown type or empty"},
    };
    for (const Case& c : cases) EXPECT_STREQ(dos_part_type_name(c.type), c.name) << int(c.type);
}

TEST(PartNames, KindNames) {
    // The position in the array is the kind value, so reordering the LIBPART_KIND constants breaks
    // this test.
    const char* want[] = {"volume", "MBR", "GPT", "APPLE", "AMIGA", "DVH"};
    for (int k = 0; k < 6; ++k) EXPECT_STREQ(libpart_kind_name(k), want[k]);
    // The text is compared exactly as the library spells it; a change there must be made here as
    // well.
    EXPECT_STREQ(libpart_kind_name(6), "UNKOWN");
    EXPECT_STREQ(libpart_kind_name(-1), "UNKOWN");
}

// ---- by name, through the opener ------------------------------------------------------------

MemDev* g_named = nullptr;
// Reset by the test; shows that every successful open is paired with one close.
int g_closes = 0;

// Stands in for the device opener: it accepts a single name and hands out a source on *g_named,
// which must be set and alive by then. On failure it fills the error text itself.
int test_open(const char* name, libpart_src* src, char* text) {
    if (std::string(name) != "mem://disk") {
        snprintf(text, LIBPART_TEXT_SIZE, "no such device");
        return -1;
    }
    *src = g_named->src();
    return 0;
}
void test_close(libpart_src*) { g_closes++; }

TEST(PartByName, OpenerIsUsedAndClosed) {
    // The opener is global state, so it is cleared first in case something was registered before.
    libpart_set_opener(nullptr, nullptr);
    libpart_info list{};
    char text[LIBPART_TEXT_SIZE];
    EXPECT_EQ(libpart_get("mem://disk", &list, text), -1);
    EXPECT_STREQ(text, "no device opener for partition tables");

    MemDev d = dos_image();
    g_named = &d;
    g_closes = 0;
    libpart_set_opener(test_open, test_close);
    ASSERT_EQ(libpart_get("mem://disk", &list, text), 0) << text;
    EXPECT_EQ(list.vol_count, 5u);
    libpart_free(&list);
    libpart_free(&list);  // twice is harmless
    // The device is closed by libpart_get itself, before the list is freed; the two frees add
    // nothing.
    EXPECT_EQ(g_closes, 1);

    libpart_range out{};
    ASSERT_EQ(libpart_get_vol("mem://disk", 2, &out, text), 0) << text;
    EXPECT_EQ(out.start, 400 * 512);
    EXPECT_EQ(out.size, 500 * 512);
    EXPECT_EQ(libpart_get_vol("mem://disk", 9, &out, text), -1);
    EXPECT_STREQ(text, "vol_idx=9 valid values: 1-5");
    // One close from libpart_get and one from each lookup, including the one refused for its
    // index: an error must not leave the device open.
    EXPECT_EQ(g_closes, 3);

    {
        zqtest::LogCapture cap;
        // Capturing down to debug level makes the check for the word below cover the detailed
        // messages too, not just the errors.
        cap.set_level(LOG2_DBG);
        EXPECT_EQ(libpart_get_vol("other://x?key=secret", 1, &out, text), -1);
        EXPECT_STREQ(text, "no such device");
        EXPECT_TRUE(cap.contains("error: no such device"));
        EXPECT_FALSE(cap.contains("secret"));
    }
    d.fail_at = 0;  // a failed read gives -1 from the volume lookup
    // libpart_read reports such a failure as -2; the lookup by name turns it into -1 but keeps the
    // device's text.
    EXPECT_EQ(libpart_get_vol("mem://disk", 1, &out, text), -1);
    EXPECT_NE(std::string(text).find("injected I/O error"), std::string::npos);
    // g_named points to a local device, so the opener must not stay registered after this test.
    libpart_set_opener(nullptr, nullptr);
}

}  // namespace
