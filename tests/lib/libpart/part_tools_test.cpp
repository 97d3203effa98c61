// Partition tables written by outside tools (sfdisk, fdisk, parted) into sparse image files and
// read back through a file source; their own listings are the oracle. A test whose tool is not
// installed is skipped.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "libpart/part.h"
#include "support/testfs.h"
#include "support/zqtest.h"

namespace {

// The shell looks on PATH first; the two /sbin tests catch a tool installed where an ordinary
// user's PATH does not reach. run() appends the same two directories, so a tool found here can
// also be launched by its bare name.
bool have(const std::string& tool) {
    return std::system(("command -v " + tool + " >/dev/null 2>&1 || test -x /sbin/" + tool +
                        " || test -x /usr/sbin/" + tool)
                           .c_str()) == 0;
}

// Runs a shell command; its standard output, or the empty text with ok = false on a failure.
std::string run(const std::string& cmd, bool* ok = nullptr) {
    std::string out;
    // The assignment is a separate statement before the semicolon, so the shell already uses the
    // longer PATH when it looks cmd up. The captured text is returned whatever the exit status,
    // which lets callers print it in a failed assertion.
    const int st = zqtest::run_capture("PATH=$PATH:/sbin:/usr/sbin; " + cmd, &out);
    if (ok) *ok = st == 0;
    return out;
}

// One volume as the library reported it, with start and count in sectors. The name is an owned
// copy, so it outlives libpart_free().
struct Vol {
    uint64_t start;
    uint64_t count;
    std::string name;
};

// Runs cmd with the text as its standard input (kept in a file beside the image).
std::string feed(const std::string& image, const std::string& input, const std::string& cmd, bool* ok) {
    // The redirections are appended to the end of cmd, so cmd must be a single command: in a list
    // or pipeline they would bind to the last one only. Standard error is merged in so that a
    // failed assertion shows the tool's own message.
    const std::string in = image + ".in";
    {
        // The inner block closes the stream, flushing the text to disk before the command opens
        // the file.
        std::ofstream f(in, std::ios::binary);
        f << input;
    }
    std::string out = run(cmd + " < '" + in + "' 2>&1", ok);
    std::filesystem::remove(in);
    return out;
}

// A sparse image in the test's temporary directory, removed afterwards.
class Image {
public:
    // The process id keeps parallel runs apart. The path is later placed inside single quotes in
    // shell commands, so a tag must not contain a quote.
    explicit Image(const std::string& tag, uint64_t bytes) {
        path_ = (std::filesystem::temp_directory_path() /
                 ("part_tools_" + tag + "_" + std::to_string(getpid()) + ".img"))
                    .string();
        // open() is called without O_TRUNC, so a leftover file would keep its old bytes and
        // perhaps an old partition table. Removing it first means ftruncate() grows an empty file,
        // which reads as zeros.
        std::filesystem::remove(path_);
        int fd = open(path_.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
        // EXPECT rather than ASSERT, because a fatal assertion returns from its function and
        // cannot be used in a constructor.
        EXPECT_GE(fd, 0);
        EXPECT_EQ(ftruncate(fd, off_t(bytes)), 0);
        close(fd);
    }
    ~Image() { std::filesystem::remove(path_); }
    const std::string& path() const { return path_; }

    // Reads the table of the file as a device of ss-byte sectors.
    int read(int32_t ss, std::vector<Vol>* vols, int32_t* kind, std::string* text) {
        int fd = open(path_.c_str(), O_RDONLY | O_CLOEXEC);
        // Here vols, kind and text stay as the caller left them.
        if (fd < 0) return -9;
        libpart_src s{};
        // The lambda captures nothing so that it converts to a plain function pointer; the
        // descriptor travels through user instead. That pointer refers to the local fd, so the
        // source is valid only inside this call.
        s.read = [](void* user, int64_t off, void* buf, int64_t len) -> int64_t {
            return pread(*static_cast<int*>(user), buf, size_t(len), off_t(off));
        };
        s.user = &fd;
        s.size = int64_t(std::filesystem::file_size(path_));
        // This is the sector size claimed to the library, which may differ from the one the table
        // was written with; the 4K test depends on that.
        s.sector_size = ss;
        libpart_info list{};
        char buf[LIBPART_TEXT_SIZE];
        const int ret = libpart_read(&s, &list, buf);
        *text = buf;
        *kind = list.kind;
        // Volumes are appended, so callers pass an empty vector. The copying has to come before
        // libpart_free().
        for (uint64_t i = 0; i < list.vol_count; ++i)
            vols->push_back({list.vols[i]->start, list.vols[i]->count, list.vols[i]->name});
        libpart_free(&list);
        close(fd);
        return ret;
    }

private:
    std::string path_;
};

// "NAME1 : start=  2048, size=  20480, type=83, name="x"" lines of sfdisk -d.
struct DumpLine {
    uint64_t start;
    uint64_t size;
    // Kept as text because it is a hex byte such as 83 on a DOS label but a GUID on a GPT one.
    std::string type;
    std::string name;
};
std::vector<DumpLine> sfdisk_dump(const std::string& path) {
    bool ok = false;
    std::string out = run("sfdisk -d '" + path + "'", &ok);
    EXPECT_TRUE(ok) << out;
    std::vector<DumpLine> lines;
    // The name group is optional: "start= 2048, size= 20480, type=83" gives 2048, 20480, "83" and
    // an empty name.
    const std::regex re(R"(start=\s*(\d+),\s*size=\s*(\d+),\s*type=([0-9A-Fa-f-]+)(?:.*name=\"([^\"]*)\")?)");
    size_t pos = 0;
    while (pos < out.size()) {
        size_t end = out.find('\n', pos);
        if (end == std::string::npos) end = out.size();
        const std::string line = out.substr(pos, end - pos);
        pos = end + 1;
        std::smatch m;
        // Partition lines begin with the image path. The "device:" header also contains it, but
        // not at position 0, so it is passed over.
        if (line.rfind(path, 0) == 0 && std::regex_search(line, m, re))
            lines.push_back({std::stoull(m[1]), std::stoull(m[2]), m[3], m[4]});
    }
    return lines;
}

// "N:STARTs:ENDs:SIZEs:..." lines of parted -m unit s print.
struct PartedLine {
    int number;
    uint64_t start;
    uint64_t size;
};
std::vector<PartedLine> parted_print(const std::string& path) {
    bool ok = false;
    std::string out = run("parted -s -m '" + path + "' unit s print", &ok);
    EXPECT_TRUE(ok) << out;
    std::vector<PartedLine> lines;
    // "1:2048s:10239s:8192s:" gives number 1, start 2048 and size 8192. The end is inclusive
    // (10239 - 2048 + 1 = 8192) and is matched but not kept. Header lines do not start with a
    // number and a colon.
    const std::regex re(R"(^(\d+):(\d+)s:(\d+)s:(\d+)s:)");
    size_t pos = 0;
    while (pos < out.size()) {
        size_t end = out.find('\n', pos);
        if (end == std::string::npos) end = out.size();
        const std::string line = out.substr(pos, end - pos);
        pos = end + 1;
        std::smatch m;
        if (std::regex_search(line, m, re)) lines.push_back({std::stoi(m[1]), std::stoull(m[2]), std::stoull(m[4])});
    }
    return lines;
}

// Exact text comparison with the form sfdisk prints: lower case, no leading zero.
bool is_extended(const std::string& type) { return type == "5" || type == "f" || type == "85"; }

TEST(PartTools, SfdiskDosWithExtendedAndLogicals) {
    if (!have("sfdisk")) GTEST_SKIP() << "sfdisk not installed";
    Image img("dos", 64ULL << 20);
    // The extended partition runs from 32768 to 131072, the end of the 64 MiB image. Each logical
    // one starts 2048 sectors after the extended start or the previous logical end (34816 + 8192 +
    // 2048 = 45056), leaving room for its own boot record.
    const char* script =
        "label: dos\n"
        "unit: sectors\n"
        "start=2048, size=20480, type=83\n"
        "start=22528, size=10240, type=7\n"
        "start=32768, size=98304, type=5\n"
        "start=34816, size=8192, type=82\n"
        "start=45056, size=8192, type=83\n"
        "start=55296, size=8192, type=b\n";
    bool ok = false;
    std::string out = feed(img.path(), script, "sfdisk -q '" + img.path() + "'", &ok);
    ASSERT_TRUE(ok) << out;
    std::vector<DumpLine> want = sfdisk_dump(img.path());
    ASSERT_EQ(want.size(), 6u);

    std::vector<Vol> got;
    int32_t kind = -1;
    std::string text;
    ASSERT_EQ(img.read(512, &got, &kind, &text), 0) << text;
    EXPECT_EQ(kind, LIBPART_KIND_MBR);
    std::vector<DumpLine> vols;
    // The extended entry is a container and not a volume, so six dumped lines leave five to
    // compare.
    for (const DumpLine& l : want)
        if (!is_extended(l.type)) vols.push_back(l);
    ASSERT_EQ(got.size(), vols.size());
    for (size_t i = 0; i < vols.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(got[i].start, vols[i].start);
        EXPECT_EQ(got[i].count, vols[i].size);
        // A DOS entry has no name of its own, so the expected name comes from the type byte. Base
        // 16 matters: "83" must become 0x83.
        EXPECT_EQ(got[i].name, dos_part_type_name(uint8_t(std::stoul(vols[i].type, nullptr, 16))));
    }
}

TEST(PartTools, SfdiskGptWithNames) {
    if (!have("sfdisk")) GTEST_SKIP() << "sfdisk not installed";
    Image img("gpt", 32ULL << 20);
    // The last name holds a two-byte UTF-8 letter. Its literal is split after \xa9 because a hex
    // escape would otherwise swallow the following "e", itself a hex digit.
    const char* script =
        "label: gpt\n"
        "unit: sectors\n"
        "start=2048, size=4096, type=C12A7328-F81F-11D2-BA4B-00A0C93EC93B, name=\"EFI System\"\n"
        "start=6144, size=8192, type=0FC63DAF-8483-4772-8E79-3D69D8477DE4, name=\"root\"\n"
        "start=14336, size=2048, type=0FC63DAF-8483-4772-8E79-3D69D8477DE4, name=\"Donn\xc3\xa9" "es\"\n";
    bool ok = false;
    std::string out = feed(img.path(), script, "sfdisk -q '" + img.path() + "'", &ok);
    ASSERT_TRUE(ok) << out;
    std::vector<DumpLine> want = sfdisk_dump(img.path());
    ASSERT_EQ(want.size(), 3u);

    std::vector<Vol> got;
    int32_t kind = -1;
    std::string text;
    ASSERT_EQ(img.read(512, &got, &kind, &text), 0) << text;
    EXPECT_EQ(kind, LIBPART_KIND_GPT);
    ASSERT_EQ(got.size(), want.size());
    // The names as written (sfdisk may escape bytes in its dump).
    const char* names[] = {"EFI System", "root", "Donn\xc3\xa9" "es"};
    for (size_t i = 0; i < want.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(got[i].start, want[i].start);
        EXPECT_EQ(got[i].count, want[i].size);
        EXPECT_EQ(got[i].name, names[i]);
    }
    // Checks the dump parser itself: a plain ASCII name must come through the optional name group.
    EXPECT_EQ(want[1].name, "root");
}

TEST(PartTools, Fdisk4KGptIn512ByteFile) {
    if (!have("fdisk")) GTEST_SKIP() << "fdisk not installed";
    Image img("gpt4k", 64ULL << 20);
    bool ok = false;
    // New GPT, then two partitions of 2048 and 1024 4K-sectors at fdisk's default starts.
    std::string out = feed(img.path(), "g\nn\n\n\n+2048\nn\n\n\n+1024\nw\n", "fdisk -b 4096 '" + img.path() + "'", &ok);
    ASSERT_TRUE(ok) << out;
    out = run("fdisk -b 4096 -l -o Device,Start,Sectors '" + img.path() + "'", &ok);
    ASSERT_TRUE(ok) << out;
    std::vector<std::pair<uint64_t, uint64_t>> want;
    const std::regex re(R"(^\S+\s+(\d+)\s+(\d+)\s*$)");
    size_t pos = 0;
    while (pos < out.size()) {
        size_t end = out.find('\n', pos);
        if (end == std::string::npos) end = out.size();
        const std::string line = out.substr(pos, end - pos);
        pos = end + 1;
        std::smatch m;
        if (line.rfind(img.path(), 0) == 0 && std::regex_search(line, m, re))
            want.push_back({std::stoull(m[1]), std::stoull(m[2])});
    }
    ASSERT_EQ(want.size(), 2u) << out;

    std::vector<Vol> got;
    int32_t kind = -1;
    std::string text;
    // The table was written with 4096-byte sectors, so its header lies at byte 4096, yet the
    // source claims 512. The library has to find it regardless and report in 512-byte units.
    ASSERT_EQ(img.read(512, &got, &kind, &text), 0) << text;
    EXPECT_EQ(kind, LIBPART_KIND_GPT);
    ASSERT_EQ(got.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
        // One 4K sector is eight of 512 bytes, so a listed start of 256 must be read back as 2048.
        EXPECT_EQ(got[i].start, want[i].first * 8);
        EXPECT_EQ(got[i].count, want[i].second * 8);
    }
}

// parted writes every label this library reads; its machine listing is the oracle.
struct PartedCase {
    const char* label;
    const char* mkpart;  // parted commands after mklabel
    int32_t kind;
    bool in_order;       // the listing's order is the volume order (else: contained)
};

TEST(PartTools, PartedLabels) {
    if (!have("parted")) GTEST_SKIP() << "parted not installed";
    const PartedCase cases[] = {
        {"msdos", "mkpart primary 1MiB 5MiB mkpart primary 5MiB 9MiB mkpart primary 9MiB 20MiB",
         LIBPART_KIND_MBR, true},
        {"gpt", "mkpart alpha 1MiB 5MiB mkpart beta 5MiB 9MiB mkpart gamma 12MiB 20MiB", LIBPART_KIND_GPT, true},
        {"mac", "mkpart alpha 1MiB 5MiB mkpart beta 5MiB 9MiB", LIBPART_KIND_APPLE, false},
        {"amiga", "mkpart alpha 1MiB 5MiB mkpart beta 5MiB 9MiB", LIBPART_KIND_AMIGA, true},
        {"dvh", "mkpart primary 4MiB 6MiB mkpart primary 6MiB 9MiB", LIBPART_KIND_DVH, false},
    };
    for (const PartedCase& c : cases) {
        SCOPED_TRACE(c.label);
        // A new image for each label, so nothing from the previous table can be detected by
        // mistake.
        Image img(c.label, 32ULL << 20);
        bool ok = false;
        std::string out =
            run("parted -s '" + img.path() + "' mklabel " + c.label + " " + c.mkpart + " 2>&1", &ok);
        ASSERT_TRUE(ok) << out;
        std::vector<PartedLine> want = parted_print(img.path());
        // Without this, an empty listing would let the containment branch pass having compared
        // nothing.
        ASSERT_FALSE(want.empty());

        std::vector<Vol> got;
        int32_t kind = -1;
        std::string text;
        ASSERT_EQ(img.read(512, &got, &kind, &text), 0) << text;
        EXPECT_EQ(kind, c.kind);
        if (c.in_order) {
            ASSERT_EQ(got.size(), want.size());
            for (size_t i = 0; i < want.size(); ++i) {
                EXPECT_EQ(got[i].start, want[i].start) << i;
                EXPECT_EQ(got[i].count, want[i].size) << i;
            }
        } else {
            for (const PartedLine& w : want) {
                if (c.kind == LIBPART_KIND_DVH && w.number == 11) continue;  // the whole volume
                bool found = false;
                // Start and size must match in the same volume. Extra volumes from the library are
                // tolerated in this branch.
                for (const Vol& g : got) found = found || (g.start == w.start && g.count == w.size);
                EXPECT_TRUE(found) << "partition " << w.number << " start " << w.start << " size " << w.size;
            }
        }
    }
}

}  // namespace
