// streamOptimized VMDK writer: images read back by readers nobody here wrote (qemu-img info,
// check and compare, libvmdk's Python binding and vmdkinfo) and by an independent Python
// parser of markers, directory and tables (vmdk_oracle.py, zlib of the standard library);
// resumes in pieces with closes between; the refusals of names and of damaged images.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "libpal/basic/pal_err.h"
#include "libpal/memory/pal_memory.h"
#include "libpal/os/pal_file.h"
#include "libvmdk/vmdk.h"
#include "lib/libblock/block_test_util.h"
#include "support/zqtest.h"

namespace {

using blktest::read_file;
using blktest::TempDir;
using blktest::write_file;

// Resuming uses the same flags as creating: whether an open starts a new image or continues one
// depends on what is already at the path.
constexpr int32_t k_wr = OS_FILE_RDWR | OS_FILE_CREATE;
// 128 sectors of 512 bytes. Grains are the unit of storage and of resuming, so the expected resume
// offsets below are multiples of this.
constexpr uint64_t k_grain = 65536;

// Xorshift bytes that depend on the seed alone, so an expected image can be rebuilt exactly. A
// state of 0 would stay 0 and give nothing but zeros; none of the seeds used in this file leads
// there.
std::vector<uint8_t> random_bytes(size_t n, uint32_t seed) {
    std::vector<uint8_t> v(n);
    uint32_t x = seed * 2654435761u + 7;
    for (auto& b : v) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = static_cast<uint8_t>(x >> 3);
    }
    return v;
}

// Zeros, random and text runs of 40 KiB (so runs cross grains), starting with kind k.
std::vector<uint8_t> mixed_bytes(size_t n, uint32_t seed) {
    // The runs come in the order random, zeros, text. Grain 0 therefore holds 40960 random bytes
    // and 24576 zeros, and grain 1 begins with the remaining 16384 zeros.
    std::vector<uint8_t> v(n, 0);
    auto r = random_bytes(n, seed);
    const char* text = "the quick brown fox jumps over the lazy dog 0123456789\n";
    for (size_t at = 0, k = 0; at < n; at += 40960, ++k) {
        const size_t e = std::min(n, at + 40960);
        // The text is 55 characters long with its newline, so i % 55 repeats it without reaching
        // the terminating null.
        for (size_t i = at; i < e; ++i) v[i] = k % 3 == 0 ? r[i] : (k % 3 == 1 ? 0 : static_cast<uint8_t>(text[i % 55]));
    }
    return v;
}

// Runs a shell command and returns what it printed, with stderr mixed in so that a failed check
// can show the tool's own message. The status is the one from pclose, where 0 means the command
// exited with 0; if the command cannot be started it is -1.
std::string run_out(const std::string& cmd, int* status) {
    std::string out;
    FILE* p = popen((cmd + " 2>&1").c_str(), "r");
    if (p == nullptr) {
        *status = -1;
        return out;
    }
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
    *status = pclose(p);
    return out;
}

std::string oracle_path() { return std::string(ZQ_SOURCE_DIR) + "/tests/lib/libvmdk/vmdk_oracle.py"; }

// Options travel in the name after a question mark. Extra ones must bring their own ampersand, as
// in x.vmdk?fsize=4096&pack_level=6.
std::string name_of(const std::string& path, uint64_t fsize, const std::string& extra = "") {
    return path + "?fsize=" + std::to_string(fsize) + extra;
}

// Writes data from offset `from` in pieces of the given lengths (cycled); true when all went.
bool write_pieces(vmdk_file* h, const std::vector<uint8_t>& d, uint64_t from, uint64_t to,
                  const std::vector<uint64_t>& pieces) {
    // Each write starts where the last one ended, as the writer accepts no data before its current
    // offset. The list must not be empty or hold only zeros, or the loop could not advance.
    uint64_t at = from;
    for (size_t i = 0; at < to; ++i) {
        // The last piece is clipped to the stop. Pieces of 7000, 512 and 33333 up to 100000 reach
        // 89202 after eight writes, and the ninth is cut from 33333 to 10798.
        const uint64_t n = std::min<uint64_t>(pieces[i % pieces.size()], to - at);
        if (vmdk_pwrite(h, d.data() + at, n, static_cast<int64_t>(at)) != static_cast<int64_t>(n)) return false;
        at += n;
    }
    return true;
}

// Writes the whole image in one open and closes it.
bool make_image(const std::string& path, const std::vector<uint8_t>& d, const std::string& extra = "") {
    // Writes through the handle report into this record too, so it has to outlive the handle.
    errp e{};
    vmdk_file* h = vmdk_open(name_of(path, d.size(), extra).c_str(), k_wr, &e);
    if (h == nullptr) return false;
    // The lengths lie below, above and at twice the grain size, and 1000 is no multiple of a
    // sector, so grains get filled from many different splits.
    bool ok = write_pieces(h, d, 0, d.size(), {4096, 70000, 512, 131072, 1000});
    // The close comes first in the condition so that it runs even after a failed write; the other
    // way round the handle would leak.
    return vmdk_close(h) == 0 && ok;
}

// The data padded with zeros to whole sectors: what the image holds.
std::vector<uint8_t> padded(std::vector<uint8_t> d) {
    // Rounds up to the next multiple of 512: 1 byte becomes 512, and 1000000 become 1954 * 512 =
    // 1000448.
    d.resize((d.size() + 511) / 512 * 512, 0);
    return d;
}

// Checks the image against every reader: the Python parser, qemu-img info/check/compare,
// libvmdk's Python binding and vmdkinfo.
void expect_readers_agree(const TempDir& dir, const std::string& img, const std::vector<uint8_t>& d) {
    // The ASSERTs in here end only this helper, not the calling test. The fixed names want.raw and
    // oracle.raw mean that a second call in the same directory overwrites the first one's files.
    const std::string raw = dir / "want.raw";
    write_file(raw, padded(d));
    int st = 0;
    // The division binds tighter than the plus signs, so the output path is complete before it is
    // joined to the command.
    std::string out = run_out("python3 " + oracle_path() + " " + img + " " + dir / "oracle.raw", &st);
    ASSERT_EQ(st, 0) << out;
    // The upper-case magic marks a finished image; an unfinished one carries it in lower case.
    EXPECT_NE(out.find("\"magic\": \"KDMV\""), std::string::npos) << out;
    EXPECT_TRUE(read_file(dir / "oracle.raw") == padded(d));

    out = run_out("qemu-img info --output=json " + img, &st);
    ASSERT_EQ(st, 0) << out;
    // The virtual size is a whole number of sectors, so it is compared with the padded length and
    // not with fsize.
    EXPECT_NE(out.find("\"virtual-size\": " + std::to_string(padded(d).size())), std::string::npos) << out;
    EXPECT_NE(out.find("streamOptimized"), std::string::npos) << out;
    out = run_out("qemu-img check " + img, &st);
    EXPECT_EQ(st, 0) << out;
    // The format of the first file is given by -f and that of the second by -F, so the raw file is
    // not probed and its content cannot be taken for another format.
    out = run_out("qemu-img compare -f raw -F vmdk " + raw + " " + img, &st);
    EXPECT_EQ(st, 0) << out;

    // The script ends with 3 when size or content differ, and an exception also gives a status
    // other than 0. It uses single quotes inside because the shell takes the whole program in
    // double quotes.
    out = run_out("/usr/bin/python3 -c \"import pyvmdk,sys\n"
                  "h=pyvmdk.handle(); h.open(sys.argv[1]); h.open_extent_data_files()\n"
                  "n=h.get_media_size(); d=h.read_buffer(n)\n"
                  "sys.exit(0 if n==len(open(sys.argv[2],'rb').read()) and d==open(sys.argv[2],'rb').read() else 3)\" " +
                      img + " " + raw,
                  &st);
    EXPECT_EQ(st, 0) << out;
    out = run_out("vmdkinfo " + img, &st);
    EXPECT_EQ(st, 0) << out;
    EXPECT_NE(out.find("Stream optimized"), std::string::npos) << out;
}

uint32_t u32_at(const std::vector<uint8_t>& b, size_t off) { return mem_get_u32(0, b.data(), off); }
uint64_t u64_at(const std::vector<uint8_t>& b, size_t off) { return mem_get_u64(0, b.data(), off); }

// Checks the figures worked out at open, what the handle answers while writing, and the header and
// descriptor of the finished file, before the other readers judge the image.
TEST(VmdkWriter, GeometryOfOneMillionBytes) {
    TempDir dir;
    const std::string img = dir / "m.vmdk";
    errp e{};
    vmdk_file* h = vmdk_open(name_of(img, 1000000).c_str(), k_wr, &e);
    ASSERT_NE(h, nullptr) << errp2str(&e);
    // 1000000 / 512 is 1953.125, rounded up to 1954 sectors.
    EXPECT_EQ(h->capacity, 1954u);
    EXPECT_EQ(h->grains, 16);
    // Counted on the padded size: 1954 * 512 - 15 * 65536 = 1000448 - 983040 = 17408.
    EXPECT_EQ(h->last_grain_len, 17408u);
    EXPECT_EQ(h->tables, 1u);
    // One header sector, 20 descriptor sectors, the directory in sector 21 and four sectors of
    // table make 26, so the first grain can start at sector 26.
    EXPECT_EQ(h->overhead, 26u);
    EXPECT_EQ(vmdk_get_size(h), 0);
    // Kind 2 is an image still being written; a finished one reports 5 when it is opened again.
    EXPECT_EQ(vmdk_get_kind(h), 2);
    EXPECT_EQ(vmdk_get_sector_size(h), 512);
    auto d = mixed_bytes(1000000, 1);
    ASSERT_TRUE(write_pieces(h, d, 0, d.size(), {65536}));
    uint8_t b[16];
    // While an image is being written a read delivers 0 bytes and is not an error.
    EXPECT_EQ(vmdk_pread(h, b, sizeof(b), 0), 0);
    EXPECT_EQ(vmdk_sync(h), 0);
    ASSERT_EQ(vmdk_close(h), 0);
    auto f = read_file(img);
    ASSERT_GE(f.size(), 512u * 27);
    EXPECT_EQ(std::memcmp(f.data(), "KDMV", 4), 0);
    // Resume offset and next sector are set to 0 when the image is finished; an unfinished one
    // keeps real values there.
    EXPECT_EQ(u64_at(f, VMDK_OFF_RESUME), 0u);
    EXPECT_EQ(u32_at(f, VMDK_OFF_NEXT_SECTOR), 0u);
    // The end-of-stream marker closes the file.
    EXPECT_TRUE(std::all_of(f.end() - 512, f.end(), [](uint8_t c) { return c == 0; }));
    // The descriptor takes the 20 sectors directly after the header.
    std::string desc(reinterpret_cast<const char*>(f.data()) + 512, 20 * 512);
    EXPECT_NE(desc.find("ddb.geometry.cylinders = \"1\""), std::string::npos);
    // The extent line names the file without its directory.
    EXPECT_NE(desc.find("RW 1954 SPARSE \"m.vmdk\""), std::string::npos);
    expect_readers_agree(dir, img, d);
}

TEST(VmdkWriter, InputsReadBackByEveryReader) {
    // The rows cover an image in which no grain has data to store, lengths that end inside a grain
    // or a sector, exactly one grain, a single byte, and different compression levels next to the
    // default.
    struct Case {
        const char* name;
        std::vector<uint8_t> data;
        const char* extra;
    } cases[] = {
        {"zeros", std::vector<uint8_t>(3 * k_grain + 4096, 0), ""},
        {"random", random_bytes(2 * 1048576, 2), "&pack_level=6"},
        {"mixed", mixed_bytes(3 * 1048576 + 12345, 3), "&pack_level=9"},
        {"not_a_multiple_of_512_or_grain", mixed_bytes(5 * k_grain + 777, 4), "&pack_level=1"},
        {"one_grain", random_bytes(k_grain, 5), ""},
        {"one_byte", std::vector<uint8_t>(1, 0x41), ""},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A directory of its own for each case, so that the files the readers write cannot be
        // taken over from the case before.
        TempDir dir;
        const std::string img = dir / (std::string(c.name) + ".vmdk");
        ASSERT_TRUE(make_image(img, c.data, c.extra));
        expect_readers_agree(dir, img, c.data);
    }
}

TEST(VmdkWriter, ZeroGrainsAreNotStoredAndGapsReadAsZeros) {
    TempDir dir;
    const std::string img = dir / "z.vmdk";
    // Random data makes sure that no grain is all zero except where the test clears it.
    auto d = random_bytes(8 * k_grain, 6);
    // Grain 1 all zero; a gap from 3 grains + 100 to 5 grains + 7 is never written.
    std::fill(d.begin() + k_grain, d.begin() + 2 * k_grain, 0);
    // This keeps the first 100 bytes of grain 3, clears all of grain 4 and removes the first 7
    // bytes of grain 5. The expected data thus has zeros exactly where nothing is written.
    std::fill(d.begin() + 3 * k_grain + 100, d.begin() + 5 * k_grain + 7, 0);
    errp e{};
    vmdk_file* h = vmdk_open(name_of(img, d.size()).c_str(), k_wr, &e);
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(vmdk_pwrite(h, d.data(), 3 * k_grain + 100, 0), static_cast<int64_t>(3 * k_grain + 100));
    const uint64_t at = 5 * k_grain + 7;
    // Starting beyond the current offset is allowed: the skipped bytes count as zeros, and the
    // grain that was partly filled is completed with them.
    ASSERT_EQ(vmdk_pwrite(h, d.data() + at, d.size() - at, at), static_cast<int64_t>(d.size() - at));
    {
        zqtest::LogCapture cap;
        errp before = e;
        // Going back is refused with -1 and an error record, because the data before the offset
        // has already been taken in.
        EXPECT_EQ(vmdk_pwrite(h, d.data(), 512, 0), -1);
        EXPECT_EQ(e.code, -2);
        EXPECT_STREQ(errp2str(&e), "Only supports tail write data");
        EXPECT_TRUE(cap.contains("pos=0 < w_offset="));
        // A write that starts past fsize is not an error: it accepts 0 bytes and logs the reason.
        EXPECT_EQ(vmdk_pwrite(h, d.data(), 512, d.size() + 1), 0);
        EXPECT_TRUE(cap.contains("> fsize="));
        (void)before;
    }
    // Neither of the two rejected writes spoils the image, which still closes as complete.
    ASSERT_EQ(vmdk_close(h), 0);
    int st = 0;
    std::string out = run_out("python3 " + oracle_path() + " " + img + " " + dir / "o.raw", &st);
    ASSERT_EQ(st, 0) << out;
    // Grains 1 and 4 are all zero and not stored.
    EXPECT_NE(out.find("\"grains\": 6"), std::string::npos) << out;
    EXPECT_TRUE(read_file(dir / "o.raw") == d);
}

TEST(VmdkWriter, BytesBeyondFsizeAreDropped) {
    TempDir dir;
    const std::string img = dir / "b.vmdk";
    auto d = random_bytes(100000, 7);
    errp e{};
    vmdk_file* h = vmdk_open(name_of(img, 99999).c_str(), k_wr, &e);
    ASSERT_NE(h, nullptr);
    // The count returned is short, 99999 of 100000, which tells the caller that the last byte was
    // not taken.
    EXPECT_EQ(vmdk_pwrite(h, d.data(), d.size(), 0), 99999);
    ASSERT_EQ(vmdk_close(h), 0);
    // The image holds 196 sectors, 100352 bytes; the readers must see zeros after byte 99999 and
    // not the dropped byte.
    d.resize(99999);
    expect_readers_agree(dir, img, d);
}

// An unfinished image: "kdmv", the grain-aligned resume offset and the next sector; reopening
// continues there; another fsize is refused, another level keeps the stored one.
TEST(VmdkResume, UnfinishedImageContinues) {
    TempDir dir;
    const std::string img = dir / "r.vmdk";
    auto d = mixed_bytes(1000000, 8);
    errp e{};
    vmdk_file* h = vmdk_open(name_of(img, d.size(), "&pack_level=6").c_str(), k_wr, &e);
    ASSERT_NE(h, nullptr);
    // 102400 bytes are one full grain and 36864 bytes of the next. Only whole grains survive the
    // close of an unfinished image, so the resume offset is 65536.
    ASSERT_TRUE(write_pieces(h, d, 0, 100 * 1024, {30000}));
    {
        zqtest::LogCapture cap;
        ASSERT_EQ(vmdk_close(h), 0);
        EXPECT_TRUE(cap.contains(LOG2_WARN, "resume offset 65536"));
    }
    auto f = read_file(img);
    EXPECT_EQ(std::memcmp(f.data(), "kdmv", 4), 0);
    EXPECT_EQ(u64_at(f, VMDK_OFF_RESUME), 65536u);
    EXPECT_EQ(f[VMDK_OFF_LEVEL], 6);
    const uint32_t next = u32_at(f, VMDK_OFF_NEXT_SECTOR);
    EXPECT_GT(next, 26u);
    // The file ends exactly at the next free sector, which is where the next grain will go after
    // reopening.
    EXPECT_EQ(f.size(), uint64_t{next} * 512);
    int st = 0;
    std::string out = run_out("python3 " + oracle_path() + " " + img + " " + dir / "o.raw", &st);
    ASSERT_EQ(st, 0) << out;

    {
        zqtest::LogCapture cap;
        // 512 bytes more make one more sector, which does not match the capacity stored in the
        // header.
        EXPECT_EQ(vmdk_open(name_of(img, d.size() + 512).c_str(), k_wr, &e), nullptr);
        EXPECT_TRUE(cap.contains(LOG2_ERR, "n_fize="));
    }
    {
        zqtest::LogCapture cap;
        h = vmdk_open(name_of(img, d.size(), "&pack_level=1").c_str(), k_wr, &e);
        ASSERT_NE(h, nullptr) << errp2str(&e);
        EXPECT_TRUE(cap.contains(LOG2_WARN, "zflag=1 !=old_zflag=6"));
    }
    EXPECT_EQ(h->level, 6);
    // The size of an unfinished image is its resume offset, so a caller learns from it where to go
    // on.
    EXPECT_EQ(vmdk_get_size(h), 65536);
    EXPECT_EQ(vmdk_get_kind(h), 2);
    EXPECT_EQ(vmdk_pwrite(h, d.data(), 512, 0), -1);
    // Starts at the resume offset and so sends the 36864 bytes of the dropped partial grain again.
    ASSERT_TRUE(write_pieces(h, d, 65536, d.size(), {65536}));
    ASSERT_EQ(vmdk_close(h), 0);
    expect_readers_agree(dir, img, d);

    // Complete at open: kind 5, size fsize, nothing accepted, nothing written at close.
    const auto before = read_file(img);
    h = vmdk_open(name_of(img, d.size()).c_str(), k_wr, &e);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(vmdk_get_kind(h), 5);
    EXPECT_EQ(vmdk_get_size(h), static_cast<int64_t>(d.size()));
    {
        zqtest::LogCapture cap;
        EXPECT_EQ(vmdk_pwrite(h, d.data(), 512, 512), -1);
    }
    EXPECT_EQ(vmdk_close(h), 0);
    EXPECT_TRUE(read_file(img) == before);
}

// Opens, writes up to a stop and closes, over and over. Each open must report the last whole grain
// as its size, and the final image must read like one written in a single go.
TEST(VmdkResume, PiecesWithClosesBetween) {
    struct Case {
        const char* name;
        size_t size;
        std::vector<uint64_t> stops;  // close after each of these offsets
        std::vector<uint64_t> pieces;
    } cases[] = {
        {"aligned", 6 * k_grain, {k_grain, 3 * k_grain, 4 * k_grain}, {k_grain}},
        {"unaligned", 6 * k_grain + 3000, {100000, 100001, 250000, 393000}, {7000, 512, 33333}},
        {"tail_grain_partial", 2 * k_grain + 700, {k_grain + 10, 2 * k_grain + 699}, {4096}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string img = dir / "p.vmdk";
        auto d = mixed_bytes(c.size, 9);
        std::vector<uint64_t> stops = c.stops;
        // The full size is the last stop, so the final round completes the image.
        stops.push_back(c.size);
        uint64_t expect_size = 0;
        for (uint64_t stop : stops) {
            errp e{};
            zqtest::LogCapture cap;
            vmdk_file* h = vmdk_open(name_of(img, d.size(), "&pack_level=3").c_str(), k_wr, &e);
            ASSERT_NE(h, nullptr) << errp2str(&e);
            const int64_t at = vmdk_get_size(h);
            ASSERT_EQ(at, static_cast<int64_t>(expect_size));
            // Continues from the size that the open reported and not from the last stop, since the
            // bytes between the two were not kept.
            ASSERT_TRUE(write_pieces(h, d, static_cast<uint64_t>(at), stop, c.pieces));
            ASSERT_EQ(vmdk_close(h), 0);
            // Rounded down to a grain: after a stop at 250000 the next open reports 196608. The
            // stops 100000 and 100001 both give 65536, so the second of these rounds gains nothing
            // and must do no harm either.
            expect_size = stop == c.size ? c.size : stop / k_grain * k_grain;
        }
        expect_readers_agree(dir, img, d);
    }
}

// After each close the tables describe just the finished grains. Once the magic is changed, a
// foreign reader can open the file and sees zeros from the resume offset on.
TEST(VmdkResume, UnfinishedPatchedToCompleteReadsUpToTheResumeOffset) {
    TempDir dir;
    const std::string img = dir / "u.vmdk";
    auto d = random_bytes(5 * k_grain, 10);
    errp e{};
    vmdk_file* h = vmdk_open(name_of(img, d.size()).c_str(), k_wr, &e);
    ASSERT_NE(h, nullptr);
    ASSERT_TRUE(write_pieces(h, d, 0, 3 * k_grain + 5000, {9000}));
    {
        zqtest::LogCapture cap;
        ASSERT_EQ(vmdk_close(h), 0);
    }
    auto f = read_file(img);
    // Nothing but the four magic bytes is altered; the directory, tables and grains stay as the
    // close left them.
    std::memcpy(f.data(), "KDMV", 4);
    write_file(img, f);
    int st = 0;
    std::string out = run_out("qemu-img convert -f vmdk -O raw " + img + " " + dir / "u.raw", &st);
    ASSERT_EQ(st, 0) << out;
    auto raw = read_file(dir / "u.raw");
    ASSERT_EQ(raw.size(), d.size());
    EXPECT_TRUE(std::equal(d.begin(), d.begin() + 3 * k_grain, raw.begin()));
    // The 5000 bytes written after the third grain are among these zeros, because their grain was
    // not complete at the close.
    EXPECT_TRUE(std::all_of(raw.begin() + 3 * k_grain, raw.end(), [](uint8_t c) { return c == 0; }));
}

// Each bad name must fail with -2 while the directory is still empty. A quote or a line break
// would disturb the quoted file name in the text descriptor.
TEST(VmdkOpen, NamesRefusedBeforeAnythingIsCreated) {
    TempDir dir;
    struct Case {
        const char* name;
        std::string text;
    } cases[] = {
        {"no_fsize", dir / "a.vmdk"},
        {"fsize_zero", dir / "a.vmdk?fsize=0"},
        {"pack_level_10", dir / "a.vmdk?fsize=4096&pack_level=10"},
        {"pack_level_minus_1", dir / "a.vmdk?fsize=4096&pack_level=-1"},
        {"pack_level_text", dir / "a.vmdk?fsize=4096&pack_level=x"},
        {"quote_in_file_name", dir / "a\"b.vmdk?fsize=4096"},
        {"lf_in_file_name", dir / "a\nb.vmdk?fsize=4096"},
        {"cr_in_file_name", dir / "a\rb.vmdk?fsize=4096"},
        {"capacity_over_u32", dir / "a.vmdk?fsize=2199023255041"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        errp e{};
        EXPECT_EQ(vmdk_open(c.text.c_str(), k_wr, &e), nullptr);
        EXPECT_EQ(e.code, -2);
        EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
    }
    // The largest capacity is accepted.
    errp e{};
    // 2199023255040 is 0xFFFFFFFF * 512. The refused size above is one byte more, which rounds up
    // to 2^32 sectors and no longer fits 32 bits.
    vmdk_file* h = vmdk_open((dir / "big.vmdk?fsize=2199023255040").c_str(), k_wr, &e);
    ASSERT_NE(h, nullptr) << errp2str(&e);
    EXPECT_EQ(h->capacity, 0xFFFFFFFFu);
    zqtest::LogCapture cap;
    EXPECT_EQ(vmdk_close(h), 0);
}

TEST(VmdkOpen, CylindersAreCappedAt65535) {
    TempDir dir;
    struct Case {
        uint64_t capacity;
        const char* cylinders;
    } cases[] = {{1052819775ull, "65535"}, {1052819776ull, "65535"}, {16065ull * 3, "3"}, {16065ull * 3 + 1, "4"}};
    for (auto& c : cases) {
        SCOPED_TRACE(c.capacity);
        const std::string img = dir / "c.vmdk";
        // The close below leaves an unfinished image under this name. Without the removal the next
        // open would try to resume it and refuse the different fsize.
        std::filesystem::remove(img);
        errp e{};
        vmdk_file* h = vmdk_open(name_of(img, c.capacity * 512).c_str(), k_wr, &e);
        ASSERT_NE(h, nullptr);
        zqtest::LogCapture cap;
        ASSERT_EQ(vmdk_close(h), 0);
        std::ifstream in(img, std::ios::binary);
        std::string desc(20 * 512, '\0');
        // Reads the descriptor sectors alone, as the file also holds the tables for a very large
        // disk.
        in.seekg(512);
        in.read(desc.data(), static_cast<std::streamsize>(desc.size()));
        EXPECT_NE(desc.find("ddb.geometry.cylinders = \"" + std::string(c.cylinders) + "\""), std::string::npos);
        EXPECT_NE(desc.find("RW " + std::to_string(c.capacity) + " SPARSE \"c.vmdk\""), std::string::npos);
    }
}

// A resumable image damaged field by field: every open fails with the record filled, none
// crashes (the sanitizer build runs this too).
TEST(VmdkResume, DamagedImagesAreRefused) {
    TempDir dir;
    const std::string base = dir / "base.vmdk";
    auto d = mixed_bytes(20 * k_grain, 11);
    {
        errp e{};
        vmdk_file* h = vmdk_open(name_of(base, d.size(), "&pack_level=2").c_str(), k_wr, &e);
        ASSERT_NE(h, nullptr);
        // 7 of 20 grains leave an image that can be resumed, so every refusal below is caused by
        // the damage.
        ASSERT_TRUE(write_pieces(h, d, 0, 7 * k_grain, {k_grain}));
        zqtest::LogCapture cap;
        ASSERT_EQ(vmdk_close(h), 0);
    }
    const auto good = read_file(base);
    const uint32_t next = u32_at(good, VMDK_OFF_NEXT_SECTOR);
    // One row is one change to a good image. Several values miss a limit by very little, such as
    // the next sector one past the end of the file, or a resume offset that is aligned but leaves
    // nothing to write.
    struct Case {
        const char* name;
        uint32_t off;
        int width;  // 1, 2, 4 or 8 bytes; 0: cut the file to `value` bytes
        uint64_t value;
    } cases[] = {
        {"magic", 0, 4, 0x12345678},
        {"version_4", VMDK_OFF_VERSION, 4, 4},
        {"flags_high_bit", VMDK_OFF_FLAGS, 4, 0x70001},
        {"markers_without_compression", VMDK_OFF_FLAGS, 4, 0x20001},
        {"uncompressed", VMDK_OFF_FLAGS, 4, 0x1},
        {"compressed_without_markers", VMDK_OFF_FLAGS, 4, 0x10001},
        {"newline_bytes", VMDK_OFF_NL_TEST, 1, 'x'},
        {"compression_0", VMDK_OFF_COMPRESS, 2, 0},
        {"grain_256", VMDK_OFF_GRAIN, 8, 256},
        {"grain_3", VMDK_OFF_GRAIN, 8, 3},
        {"grain_0", VMDK_OFF_GRAIN, 8, 0},
        {"tables_64", VMDK_OFF_GTE_PER_GT, 4, 64},
        {"tables_1000", VMDK_OFF_GTE_PER_GT, 4, 1000},
        {"tables_huge", VMDK_OFF_GTE_PER_GT, 4, 0x80000000u},
        {"directory_moved", VMDK_OFF_GD, 8, 22},
        {"descriptor_size_0", VMDK_OFF_DESC_SIZE, 8, 0},
        {"descriptor_offset_huge", VMDK_OFF_DESC, 8, 1ull << 60},
        {"overhead_past_next_sector", VMDK_OFF_OVERHEAD, 8, uint64_t{next} + 1},
        {"overhead_inside_tables", VMDK_OFF_OVERHEAD, 8, 22},
        {"next_sector_past_file", VMDK_OFF_NEXT_SECTOR, 4, uint64_t{next} + 1},
        {"resume_unaligned", VMDK_OFF_RESUME, 8, 1000},
        {"resume_at_fsize", VMDK_OFF_RESUME, 8, 20 * k_grain},
        {"resume_huge", VMDK_OFF_RESUME, 8, ~0ull},
        {"level_12", VMDK_OFF_LEVEL, 1, 12},
        {"directory_entry", 21 * 512, 4, 999},
        {"cut_to_300_bytes", 0, 0, 300},
        {"cut_after_header", 0, 0, 512},
        {"cut_inside_tables", 0, 0, 23 * 512},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts again from the good bytes, so the damage does not add up from row to row.
        auto f = good;
        if (c.width == 0)
            f.resize(c.value);
        else if (c.width == 1)
            f[c.off] = static_cast<uint8_t>(c.value);
        else if (c.width == 2)
            mem_set_u16(0, f.data(), c.off, static_cast<uint16_t>(c.value));
        else if (c.width == 4)
            mem_set_u32(0, f.data(), c.off, static_cast<uint32_t>(c.value));
        else
            mem_set_u64(0, f.data(), c.off, c.value);
        const std::string img = dir / "bad.vmdk";
        write_file(img, f);
        errp e{};
        zqtest::LogCapture cap;
        // Asks for the same fsize the image was made with, so a mismatch there cannot be the
        // reason for the refusal.
        vmdk_file* h = vmdk_open(name_of(img, d.size()).c_str(), k_wr, &e);
        EXPECT_EQ(h, nullptr);
        EXPECT_NE(e.code, 0);
        if (h != nullptr) vmdk_close(h);
        // A refused open must leave the file as it was, byte for byte.
        EXPECT_TRUE(read_file(img) == f);
    }
}

// A grain that would pass sector 0xFFFFFFFF is not written: the close fails with -152.
TEST(VmdkWriter, GrainPastTheLastSectorFails) {
    TempDir dir;
    const std::string img = dir / "s.vmdk";
    // Random grains are not all zero and hardly shrink, so each has to be stored and needs far
    // more than the few sectors left.
    auto d = random_bytes(4 * k_grain, 12);
    errp e{};
    vmdk_file* h = vmdk_open(name_of(img, d.size()).c_str(), k_wr, &e);
    ASSERT_NE(h, nullptr);
    // One finished grain gives a resumable image whose header can then be moved to the limit.
    ASSERT_TRUE(write_pieces(h, d, 0, k_grain, {k_grain}));
    {
        zqtest::LogCapture cap;
        ASSERT_EQ(vmdk_close(h), 0);
    }
    auto f = read_file(img);
    // From sector 0xFFFFFFF8 to 0xFFFFFFFF there are 8 sectors, 4096 bytes, while a random grain
    // needs about 65536.
    const uint64_t next = 0xFFFFFFF8ull;
    mem_set_u32(0, f.data(), VMDK_OFF_NEXT_SECTOR, static_cast<uint32_t>(next));
    write_file(img, f);
    // The header is refused if its next sector lies past the end of the file, so the file is
    // extended to match. It becomes almost 2 TiB long but stays sparse.
    ASSERT_EQ(truncate(img.c_str(), static_cast<off_t>(next * 512)), 0);
    h = vmdk_open(name_of(img, d.size()).c_str(), k_wr, &e);
    ASSERT_NE(h, nullptr) << errp2str(&e);
    zqtest::LogCapture cap;
    // The batch may be written by a write or by the close, depending on the number of cores.
    bool ok = write_pieces(h, d, k_grain, d.size(), {k_grain});
    // The close runs whether or not a write failed, and ok ends up false if either of them did.
    ok = vmdk_close(h) == 0 && ok;
    EXPECT_FALSE(ok);
    EXPECT_EQ(e.code, -152);
    // Nothing was written past the old next sector; the header still describes the last close.
    EXPECT_EQ(std::filesystem::file_size(img), next * 512);
    // Only the header is read, since loading a file of this length into memory is out of the
    // question.
    std::vector<uint8_t> hd(512);
    std::ifstream in(img, std::ios::binary);
    in.read(reinterpret_cast<char*>(hd.data()), 512);
    EXPECT_EQ(u32_at(hd, VMDK_OFF_NEXT_SECTOR), next);
    // Still the offset of the first close, so the failed grains did not move the point from which
    // the image can go on.
    EXPECT_EQ(u64_at(hd, VMDK_OFF_RESUME), k_grain);
}

}  // namespace
