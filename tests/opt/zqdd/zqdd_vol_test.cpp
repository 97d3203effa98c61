// Volumes by number end to end: disk images partitioned by sfdisk, fdisk and parted, copied out
// and written into through "?vol_idx=N" with the real binary. GNU dd over the range the tool
// itself lists is the oracle; writes are checked byte for byte against the original image.
// Hostile tables come from a small generator and must end with a clear result, never a hang.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include "zqdd_copy_run.h"

namespace zqdd_test {
namespace {

struct range {
    uint64_t start;  // in units of the table's sector size
    uint64_t count;
};

// A partitioned image and the volumes its tool lists, in the reader's order.
struct disk {
    std::string path;
    uint32_t unit = 512;  // sector size of the tool's listing
    std::vector<range> vols;
    bool exact = true;    // the listing holds every volume (so count + 1 is out of range)
};

void put_le32(std::string& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<char>(v >> (8 * i));
}
void put_le64(std::string& b, size_t at, uint64_t v) {
    for (int i = 0; i < 8; ++i) b[at + i] = static_cast<char>(v >> (8 * i));
}
void put_be32(std::string& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<char>(v >> (8 * (3 - i)));
}

class VolTest : public CopyTest {
protected:
    std::string tool(const std::string& cmd) {
        run_result r = sh("PATH=$PATH:/sbin:/usr/sbin; cd '" + dir_ + "' && " + cmd);
        EXPECT_EQ(r.code, 0) << cmd << "\n" << r.out << r.err;
        return r.out;
    }

    // Fills every volume with its own random bytes. The tables stay as written: volumes in the
    // first MiB (an Apple map lists itself) are left alone.
    void fill(const disk& d) {
        int fd = open(d.path.c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        uint32_t seed = 11;
        for (const range& v : d.vols) {
            if (v.start * d.unit < (1u << 20)) continue;
            const std::string data = make_data(v.count * d.unit, seed++);
            ASSERT_EQ(pwrite(fd, data.data(), data.size(), static_cast<off_t>(v.start * d.unit)),
                      static_cast<ssize_t>(data.size()));
        }
        close(fd);
    }

    // "start size" lines of sfdisk -J, extended containers left out.
    std::vector<range> sfdisk_vols(const std::string& img) {
        const std::string out = tool(
            "sfdisk -J '" + img +
            "' | python3 -c 'import json,sys\n"
            "for p in json.load(sys.stdin)[\"partitiontable\"][\"partitions\"]:\n"
            "    if p[\"type\"] not in (\"5\", \"f\", \"85\"): print(p[\"start\"], p[\"size\"])'");
        return parse_pairs(out, R"(^(\d+) (\d+)$)");
    }

    static std::vector<range> parse_pairs(const std::string& out, const char* pattern) {
        std::vector<range> v;
        const std::regex re(pattern);
        size_t pos = 0;
        while (pos < out.size()) {
            size_t end = out.find('\n', pos);
            if (end == std::string::npos) end = out.size();
            const std::string line = out.substr(pos, end - pos);
            pos = end + 1;
            std::smatch m;
            if (std::regex_search(line, m, re)) v.push_back({std::stoull(m[1]), std::stoull(m[2])});
        }
        return v;
    }

    // Two primaries, an extended partition with three logicals, the last one up to the end.
    disk dos() {
        disk d{path("dos.img")};
        tool("truncate -s 32M dos.img && sfdisk -q dos.img <<'EOF'\n"
             "label: dos\n"
             "dos.img1 : start=2048, size=8192, type=83\n"
             "dos.img2 : start=10240, size=4096, type=7\n"
             "dos.img3 : start=16384, type=5\n"
             "dos.img5 : size=4096, type=83\n"
             "dos.img6 : size=2048, type=82\n"
             "dos.img7 : type=c\n"
             "EOF");
        d.vols = sfdisk_vols("dos.img");
        EXPECT_EQ(d.vols.size(), 5u);
        fill(d);
        return d;
    }

    disk gpt() {
        disk d{path("gpt.img")};
        tool("truncate -s 16M gpt.img && sfdisk -q gpt.img <<'EOF'\n"
             "label: gpt\n"
             "start=2048, size=4096, type=C12A7328-F81F-11D2-BA4B-00A0C93EC93B, name=\"EFI System\"\n"
             "start=8192, size=8192, type=0FC63DAF-8483-4772-8E79-3D69D8477DE4, name=\"root\"\n"
             "start=16384, size=2048, type=0FC63DAF-8483-4772-8E79-3D69D8477DE4, name=\"data\"\n"
             "EOF");
        d.vols = sfdisk_vols("gpt.img");
        EXPECT_EQ(d.vols.size(), 3u);
        fill(d);
        return d;
    }

    // A GPT made for 4096-byte sectors in a file read with 512-byte sectors.
    disk gpt4k() {
        disk d{path("gpt4k.img"), 4096};
        tool("truncate -s 32M gpt4k.img && printf 'g\\nn\\n\\n\\n+1024\\nn\\n\\n\\n+512\\nw\\n' | "
             "fdisk -b 4096 gpt4k.img >/dev/null");
        d.vols = parse_pairs(tool("fdisk -b 4096 -l -o Device,Start,Sectors gpt4k.img"),
                             R"(^gpt4k\.img\d+\s+(\d+)\s+(\d+)\s*$)");
        EXPECT_EQ(d.vols.size(), 2u);
        fill(d);
        return d;
    }

    disk parted(const std::string& label, bool exact) {
        disk d{path(label + ".img")};
        d.exact = exact;
        tool("truncate -s 32M " + label + ".img && parted -s " + label + ".img mklabel " + label +
             " mkpart alpha 1MiB 5MiB mkpart beta 5MiB 9MiB 2>/dev/null");
        // "N:STARTs:ENDs:SIZEs:..." lines.
        d.vols = parse_pairs(tool("parted -s -m " + label + ".img unit s print 2>/dev/null"),
                             R"(^\d+:(\d+)s:\d+s:(\d+)s:)");
        EXPECT_GE(d.vols.size(), 2u);
        fill(d);
        return d;
    }

    // GNU dd of a range of the image, in units of unit bytes.
    std::string dd_range(const std::string& img, uint32_t unit, uint64_t skip, uint64_t count) {
        const std::string out = path("dd.out");
        run_result r = dd({{"if=" + img, "of=" + out, "bs=" + std::to_string(unit), "skip=" + std::to_string(skip),
                            "count=" + std::to_string(count), "status=none"}});
        EXPECT_EQ(r.code, 0) << r.err;
        return slurp(out);
    }
};

// ---- copying a volume out --------------------------------------------------------------------

TEST_F(VolTest, CopiesEachVolumeLikeDdOfItsRange) {
    std::vector<disk> disks = {dos(), gpt(), gpt4k(), parted("amiga", true), parted("mac", false)};
    for (const disk& d : disks) {
        SCOPED_TRACE(d.path);
        for (size_t i = 0; i < d.vols.size(); ++i) {
            SCOPED_TRACE(i + 1);
            const std::string out = path("vol.out");
            run_result r = zqdd({"if=" + d.path + "?vol_idx=" + std::to_string(i + 1), "of=" + out});
            ASSERT_EQ(r.code, 0) << r.err;
            const std::string want = dd_range(d.path, d.unit, d.vols[i].start, d.vols[i].count);
            ASSERT_EQ(want.size(), d.vols[i].count * d.unit);
            EXPECT_TRUE(slurp(out) == want) << "volume bytes differ";
            EXPECT_TRUE(has(r.err, "in type=[file] size: " + std::to_string(want.size()))) << r.err;
        }
        if (d.exact) {
            const int past = static_cast<int>(d.vols.size()) + 1;
            const std::string name = d.path + "?vol_idx=" + std::to_string(past);
            run_result r = zqdd({"if=" + name, "of=" + path("vol.out")});
            EXPECT_EQ(r.code, 2) << r.err;
            EXPECT_TRUE(has(r.err, "open [" + name + "] error: vol_idx=" + std::to_string(past) +
                                       " valid values: 1-" + std::to_string(d.vols.size())))
                << r.err;
        }
    }
}

// The table is read with the sector size the name asks for, like the device itself.
TEST_F(VolTest, SectorSizeOfTheNameReadsA4KTableDirectly) {
    const disk d = gpt4k();
    for (size_t i = 0; i < d.vols.size(); ++i) {
        run_result r =
            zqdd({"if=" + d.path + "?sector_size=4096&vol_idx=" + std::to_string(i + 1), "of=" + path("o")});
        ASSERT_EQ(r.code, 0) << r.err;
        EXPECT_TRUE(slurp(path("o")) == dd_range(d.path, 4096, d.vols[i].start, d.vols[i].count)) << i;
    }
}

// An image is parsed for its table exactly when the device itself is parsed: with iflag=file
// the container's own bytes are the device, and they hold no table.
TEST_F(VolTest, ImageTablesFollowTheDevicesOwnParsing) {
    const disk d = dos();
    std::vector<std::string> images;
    const std::string zqz = path("disk.zqz");
    run_result r = zqdd({"if=" + d.path, "of=" + zqz});
    ASSERT_EQ(r.code, 0) << r.err;
    images.push_back(zqz);
    if (sh("command -v qemu-img >/dev/null").code == 0) {
        ASSERT_EQ(sh("qemu-img convert -f raw -O vdi '" + d.path + "' '" + path("disk.vdi") + "'").code, 0);
        images.push_back(path("disk.vdi"));
    }
    for (const std::string& img : images) {
        SCOPED_TRACE(img);
        for (int i : {2, 5}) {
            r = zqdd({"if=" + img + "?vol_idx=" + std::to_string(i), "of=" + path("o")});
            ASSERT_EQ(r.code, 0) << r.err;
            EXPECT_TRUE(slurp(path("o")) == dd_range(d.path, 512, d.vols[i - 1].start, d.vols[i - 1].count)) << i;
        }
        // Raw: one volume, the container's whole sectors.
        r = zqdd({"if=" + img + "?vol_idx=1", "iflag=file", "of=" + path("o")});
        ASSERT_EQ(r.code, 0) << r.err;
        const std::string raw = slurp(img);
        EXPECT_TRUE(slurp(path("o")) == raw.substr(0, raw.size() / 512 * 512));
        r = zqdd({"if=" + img + "?vol_idx=2", "iflag=file", "of=" + path("o")});
        EXPECT_EQ(r.code, 2) << r.err;
        EXPECT_TRUE(has(r.err, "vol_idx=2 valid values: 1-1")) << r.err;
    }
}

// The table of an encrypted image is read through the cipher, like the device's own bytes.
TEST_F(VolTest, EncryptedImageTableIsReadThroughTheCipher) {
    const disk d = dos();
    const std::string key = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
    const std::string enc = path("enc.img");
    run_result r = zqdd({"if=" + d.path, "of=" + enc + "?alg=aes&key=" + key});
    ASSERT_EQ(r.code, 0) << r.err;
    ASSERT_FALSE(slurp(enc) == slurp(d.path));
    for (int i : {1, 4}) {
        SCOPED_TRACE(i);
        r = zqdd({"if=" + enc + "?alg=aes&key=" + key + "&vol_idx=" + std::to_string(i), "of=" + path("o")});
        ASSERT_EQ(r.code, 0) << r.err;
        EXPECT_TRUE(slurp(path("o")) == dd_range(d.path, 512, d.vols[i - 1].start, d.vols[i - 1].count));
        EXPECT_FALSE(has(r.err, key.substr(0, 16))) << r.err;
    }
    // Without the cipher the container's bytes hold no table.
    r = zqdd({"if=" + enc + "?vol_idx=2", "of=" + path("o")});
    EXPECT_EQ(r.code, 2) << r.err;
    EXPECT_TRUE(has(r.err, "vol_idx=2 valid values: 1-1")) << r.err;
}

// ---- writing into a volume -------------------------------------------------------------------

TEST_F(VolTest, WritesChangeOnlyTheVolumeAndNeverTruncate) {
    struct write_case {
        const char* behaviour;
        int label;       // 0 dos, 1 gpt
        int vol;
        int64_t extra;   // input bytes beyond the volume size (negative: shorter)
        std::vector<std::string> args;
        uint64_t at;     // bytes into the volume where the data lands
    };
    const write_case cases[] = {
        {"primary, input larger than the volume", 0, 1, 1 << 20, {}, 0},
        {"logical, input larger than the volume", 0, 4, 3 << 20, {}, 0},
        {"last logical, shorter input: the rest of the image stays", 0, 5, -(1 << 20), {}, 0},
        {"GPT volume, larger input in small blocks", 1, 2, 65536, {"bs=4096"}, 0},
        {"seek inside the volume", 0, 2, -(1 << 20), {"bs=512", "seek=3"}, 3 * 512},
    };
    const disk disks[] = {dos(), gpt()};
    for (const write_case& c : cases) {
        SCOPED_TRACE(c.behaviour);
        const disk& d = disks[c.label];
        const std::string img = path("w.img");
        ASSERT_EQ(sh("cp '" + d.path + "' '" + img + "'").code, 0);
        const std::string orig = slurp(img);
        const range& v = d.vols[c.vol - 1];
        const uint64_t vol_bytes = v.count * d.unit;
        const std::string input = make_data(static_cast<size_t>(static_cast<int64_t>(vol_bytes) + c.extra), 77);
        spit(path("in"), input);

        std::vector<std::string> args = {"if=" + path("in"), "of=" + img + "?vol_idx=" + std::to_string(c.vol)};
        args.insert(args.end(), c.args.begin(), c.args.end());
        run_result r = zqdd(args);
        const uint64_t n = std::min<uint64_t>(input.size(), vol_bytes - c.at);
        // What fits is written; input left over fails the copy like a full disk.
        if (input.size() > n) {
            ASSERT_EQ(r.code, 1) << r.err;
            EXPECT_TRUE(has(r.err, std::to_string(input.size() - n) + " bytes did not fit")) << r.err;
        } else {
            ASSERT_EQ(r.code, 0) << r.err;
        }

        std::string want = orig;
        want.replace(v.start * d.unit + c.at, n, input.substr(0, n));
        const std::string got = slurp(img);
        ASSERT_EQ(got.size(), orig.size()) << "the image changed its size";
        EXPECT_TRUE(got == want) << "bytes outside the written part of the volume changed";
        EXPECT_TRUE(has(r.err, "out type=[file] size: " + std::to_string(vol_bytes))) << r.err;
    }
}

// ---- refusals --------------------------------------------------------------------------------

TEST_F(VolTest, RefusalsAreClearAndLeaveTheImageAlone) {
    const disk d = dos();
    const std::string orig = slurp(d.path);
    struct bad_case {
        const char* behaviour;
        std::vector<std::string> args;
        int code;
        std::string text;
    };
    const std::string missing = path("missing.img");
    const std::vector<bad_case> cases = {
        {"input volume out of range", {"if=" + d.path + "?vol_idx=6", "of=" + path("o")}, 2,
         "error: vol_idx=6 valid values: 1-5"},
        {"output volume out of range", {"if=" + path("small"), "of=" + d.path + "?vol_idx=9"}, 1,
         "open [" + d.path + "?vol_idx=9] error: vol_idx=9 valid values: 1-5"},
        {"negative number", {"if=" + d.path + "?vol_idx=-2", "of=" + path("o")}, 2,
         "error: vol_idx=-2 valid values: 1-5"},
        {"mistyped output number never means the whole disk", {"if=" + path("small"), "of=" + d.path + "?vol_idx=2x"},
         1, "error: vol_idx=2x is not a volume number"},
        {"missing input: the same status as without vol_idx", {"if=" + missing + "?vol_idx=1", "of=" + path("o")},
         1, "No such file or directory"},
        {"missing output is not created", {"if=" + path("small"), "of=" + missing + "?vol_idx=1"}, 1,
         "No such file or directory"},
        {"shift past the end of the last volume", {"if=" + d.path + "?vol_idx=5&sector_off=40000", "of=" + path("o")},
         2, "error: volume size error [start="},
        {"shift past the end of the device", {"if=" + d.path + "?vol_idx=1&sector_off=65536", "of=" + path("o")}, 2,
         "error: dev_offset=33554432 >= 33554432"},
    };
    spit(path("small"), make_data(4096, 5));
    for (const bad_case& c : cases) {
        SCOPED_TRACE(c.behaviour);
        run_result r = zqdd(c.args);
        EXPECT_EQ(r.code, c.code) << r.err;
        EXPECT_TRUE(has(r.err, c.text)) << r.err;
        EXPECT_FALSE(has(r.err, "records out")) << r.err;
    }
    EXPECT_TRUE(slurp(d.path) == orig);
    EXPECT_NE(access(missing.c_str(), F_OK), 0);

    // Without a missing input the exit status with vol_idx is the one without it.
    run_result plain = zqdd({"if=" + missing, "of=" + path("o")});
    EXPECT_EQ(plain.code, 1);

    // A stream has no table to read.
    run_result r = sh("cat '" + d.path + "' | '" + zqdd_bin() + "' 'if=/dev/stdin?vol_idx=1' 'of=" + path("o") + "'");
    EXPECT_EQ(r.code, 2) << r.err;
    EXPECT_TRUE(has(r.err, "vol_idx=1: the device is a stream, it has no partition table to read")) << r.err;
}

// ---- vol_idx with sector_off -----------------------------------------------------------------

TEST_F(VolTest, SectorOffMovesTheVolumeStart) {
    const disk d = dos();
    struct so_case {
        int vol;
        uint64_t off;
    };
    // The last logical volume ends at the end of the device: its shifted window is clipped there.
    for (const so_case& c : {so_case{2, 1}, so_case{4, 8}, so_case{5, 100}}) {
        SCOPED_TRACE(c.vol);
        const range& v = d.vols[c.vol - 1];
        const uint64_t dev_sectors = 32ull << 11;
        const uint64_t count = std::min<uint64_t>(v.count, dev_sectors - (v.start + c.off));
        run_result r = zqdd({"if=" + d.path + "?vol_idx=" + std::to_string(c.vol) + "&sector_off=" +
                                 std::to_string(c.off),
                             "of=" + path("o")});
        ASSERT_EQ(r.code, 0) << r.err;
        EXPECT_TRUE(slurp(path("o")) == dd_range(d.path, 512, v.start + c.off, count));
        if (c.vol == 5) {
            EXPECT_LT(count, v.count);
        }
    }

    // The same shift on an output.
    const std::string img = path("s.img");
    ASSERT_EQ(sh("cp '" + d.path + "' '" + img + "'").code, 0);
    std::string want = slurp(img);
    const std::string input = make_data(4096, 9);
    spit(path("in"), input);
    ASSERT_EQ(zqdd({"if=" + path("in"), "of=" + img + "?sector_off=2&vol_idx=3"}).code, 0);
    want.replace((d.vols[2].start + 2) * 512, input.size(), input);
    EXPECT_TRUE(slurp(img) == want);
}

// ---- hostile tables --------------------------------------------------------------------------

std::string boot_record(std::string img, size_t at, const std::vector<std::vector<uint32_t>>& entries) {
    for (size_t i = 0; i < entries.size(); ++i) {
        const size_t e = at + 446 + 16 * i;
        img[e + 4] = static_cast<char>(entries[i][0]);
        put_le32(img, e + 8, entries[i][1]);
        put_le32(img, e + 12, entries[i][2]);
    }
    img[at + 510] = '\x55';
    img[at + 511] = '\xaa';
    return img;
}

// Protective MBR, GPT header at LBA 1 and two used entries at LBA 2.
std::string gpt_image(size_t size, uint32_t count, uint32_t entry_size, uint64_t array_lba) {
    std::string img(size, '\0');
    img = boot_record(img, 0, {{0xee, 1, 0xffffffff}});
    img.replace(512, 8, "EFI PART");
    put_le64(img, 512 + 72, array_lba);
    put_le32(img, 512 + 80, count);
    put_le32(img, 512 + 84, entry_size);
    const uint64_t firsts[] = {100, 200};
    for (size_t i = 0; i < 2 && 1024 + 128 * (i + 1) <= size; ++i) {
        const size_t e = 1024 + 128 * i;
        for (int k = 0; k < 16; ++k) img[e + k] = '\xaf';
        put_le64(img, e + 32, firsts[i]);
        put_le64(img, e + 40, firsts[i] + 99);
    }
    return img;
}

// An Amiga block with its checksum (the sum of its first 64 big-endian longs is 0).
void amiga_block(std::string& img, size_t at, const char* magic, uint32_t link, uint32_t link_at) {
    img.replace(at, 4, magic);
    put_be32(img, at + 4, 64);
    put_be32(img, at + link_at, link);
    if (std::strcmp(magic, "PART") == 0) {
        put_be32(img, at + 140, 1);   // surfaces
        put_be32(img, at + 148, 16);  // blocks per track
        const uint32_t lo = link == 1 ? 20 : 10;
        put_be32(img, at + 164, lo);
        put_be32(img, at + 168, lo + 9);
    }
    uint32_t sum = 0;
    for (int i = 0; i < 64; ++i) {
        uint32_t w = 0;
        for (int k = 0; k < 4; ++k) w = (w << 8) | static_cast<uint8_t>(img[at + 4 * i + k]);
        sum += w;
    }
    put_be32(img, at + 8, 0u - sum);
}

TEST_F(VolTest, HostileTablesEndWithAClearResult) {
    struct hostile {
        const char* behaviour;
        std::string image;
        int vol;
        int code;
        std::string text;    // in the error output when code != 0
        uint64_t start;      // sectors, when code == 0
        uint64_t count;
    };
    std::vector<hostile> cases;
    {
        // An EBR whose link points to itself.
        std::string img(4 << 20, '\0');
        img = boot_record(img, 0, {{0x83, 2048, 100}, {0x05, 4096, 4096}});
        img = boot_record(img, 4096 * 512, {{0x83, 63, 100}, {0x05, 0, 100}});
        cases.push_back({"EBR pointing to itself: its logical volume", img, 2, 0, "", 4096 + 63, 100});
        cases.push_back({"EBR pointing to itself: no more volumes", img, 3, 2, "vol_idx=3 valid values: 1-2", 0, 0});
        // Two EBRs that point at each other.
        img = boot_record(img, 4096 * 512, {{0x83, 63, 100}, {0x05, 1000, 100}});
        img = boot_record(img, 5096 * 512, {{0x83, 63, 50}, {0x05, 0, 100}});
        cases.push_back({"EBR cycle of two: the second logical", img, 3, 0, "", 5096 + 63, 50});
        cases.push_back({"EBR cycle of two: the walk stops", img, 4, 2, "vol_idx=4 valid values: 1-3", 0, 0});
    }
    {
        // An Amiga PART chain 1 -> 2 -> 1.
        std::string img(1 << 20, '\0');
        amiga_block(img, 0, "RDSK", 1, 28);
        amiga_block(img, 512, "PART", 2, 16);
        amiga_block(img, 1024, "PART", 1, 16);
        cases.push_back({"Amiga cycle: second partition", img, 2, 0, "", 320, 160});
        cases.push_back({"Amiga cycle: the chain stops", img, 3, 2, "vol_idx=3 valid values: 1-2", 0, 0});
    }
    {
        // An Apple map that claims 2^32 - 1 entries; three are there.
        std::string img(1 << 20, '\0');
        img.replace(0, 2, "ER");
        img[2] = 2;  // block size 512, big-endian
        for (int i = 1; i <= 3; ++i) {
            const size_t e = 512 * i;
            img.replace(e, 2, "PM");
            put_be32(img, e + 4, 0xffffffff);
            put_be32(img, e + 8, 64 * i);
            put_be32(img, e + 12, 64);
        }
        cases.push_back({"Apple map count of 2^32-1: the entries present", img, 3, 0, "", 192, 64});
        cases.push_back({"Apple map count of 2^32-1: no more", img, 4, 2, "vol_idx=4 valid values: 1-3", 0, 0});
    }
    cases.push_back({"GPT entry size 0", gpt_image(1 << 20, 128, 0, 2), 1, 2, "GPT entry size 0", 0, 0});
    cases.push_back({"GPT entry size 64", gpt_image(1 << 20, 128, 64, 2), 1, 2, "GPT entry size 64", 0, 0});
    cases.push_back({"GPT entry count 2^31-1", gpt_image(1 << 20, 0x7fffffff, 128, 2), 2, 0, "", 200, 100});
    cases.push_back({"GPT array past the device", gpt_image(1 << 20, 128, 128, 100000), 1, 2,
                     "lies outside the device", 0, 0});
    cases.push_back({"device shorter than its table", gpt_image(8192, 128, 128, 2), 1, 2,
                     "lies outside the device", 0, 0});

    for (const hostile& c : cases) {
        SCOPED_TRACE(c.behaviour);
        const std::string img = path("h.img");
        spit(img, c.image);
        run_spec s;
        s.args = {"if=" + img + "?vol_idx=" + std::to_string(c.vol), "of=" + path("o")};
        s.timeout_s = 30;
        run_result r = zqdd(s);
        ASSERT_FALSE(r.timed_out);
        ASSERT_EQ(r.sig, 0) << r.err;
        EXPECT_EQ(r.code, c.code) << r.err;
        if (c.code != 0) {
            EXPECT_TRUE(has(r.err, "open [" + img + "?vol_idx=" + std::to_string(c.vol) + "] error: ")) << r.err;
            EXPECT_TRUE(has(r.err, c.text)) << r.err;
        } else {
            EXPECT_TRUE(slurp(path("o")) == c.image.substr(c.start * 512, c.count * 512));
        }
    }
}

}  // namespace
}  // namespace zqdd_test
