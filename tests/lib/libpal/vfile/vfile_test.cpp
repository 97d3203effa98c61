// Virtual file object and the text, temporary-file, descriptor and file drivers: mode parsing,
// byte-order marks, line and text reads, buffering and positions, failures and their flags,
// the registry, the write list and sharing one vfile between threads.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "libpal/basic/pal_err.h"
#include "libpal/comm/pal_queue.h"
#include "libpal/os/pal_file.h"
#include "libpal/os/pal_host.h"
#include "libpal/vfile/pal_vfile.h"
#include "support/testfs.h"
#include "support/zqtest.h"

namespace {

using zqtest::read_file;
using zqtest::write_file;

// Asks the file system, not a vfile, so output still waiting in a vfile's buffer is not counted. A
// failed stat gives -1, which keeps a missing file apart from an empty one.
int64_t file_size(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
}

// Everything left in the vfile, read in small binary or text pieces.
std::string read_rest(vfile* f)
{
    std::string out;
    // Seven bytes force several reads for most test data: "hello world" arrives as 7 bytes and
    // then 4.
    char buf[7];
    for (;;) {
        const uint64_t n = zqfile_fread(buf, 1, sizeof(buf), f);
        out.append(buf, n);
        // A short count means end of file or an error, so the loop ends in both cases. Data whose
        // length is a multiple of 7 takes one more read, which returns 0.
        if (n < sizeof(buf))
            break;
    }
    return out;
}

// Gives each test its own directory under /tmp, so file names such as "a" or "l" cannot clash
// between tests.
class VfileTest : public ::testing::Test {
protected:
    // googletest runs this once, before the first test of the fixture, so the call is not repeated
    // for each test.
    static void SetUpTestSuite()
    {
        zqtest::LogCapture quiet;
        zqfile_check_api();
    }
    void SetUp() override
    {
        // mkdtemp writes the final name over the X characters, so the template has to be a
        // writable array and not a string literal.
        char tmpl[] = "/tmp/vfile_test.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override
    {
        // Removes the directory with whatever the test left in it, so a test need not delete its
        // files even when it stops early.
        std::string cmd = "rm -rf '" + dir_ + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
    }
    std::string path(const std::string& name) const { return dir_ + "/" + name; }

    std::string dir_;
};

// ---------------------------------------------------------------------------------------------
// Mode strings.

struct mode_case {
    const char* name;
    const char* mode;
    // The sharing code, passed on as the second argument of zqfile_parse_mode.
    int32_t share;
    bool ok;
    // Expected results in the two output parameters; the rows with ok false leave them unchecked.
    uint32_t oflags;
    uint32_t vflags;
};

// The share code adds its own bits to those of the mode: "r" gives 0x1 with share 16, 0x501 with
// 32, 0x601 with 48 and 0x101 with 128. A character that ends the scan hides what follows it, so
// "rbb+" never sees its plus and stays read-only, with vflags 0x4 | 0x10 = 0x14.
const mode_case k_modes[] = {
    {"read", "r", 32, true, 0x501, 0x4},
    {"write_create_trunc", "w", 32, true, 0x52a, 0x2},
    {"append", "a", 32, true, 0x51a, 0xa},
    {"rb_plus", "rb+", 32, true, 0x504, 0x10},
    {"r_plus_b", "r+b", 32, true, 0x504, 0x10},
    {"w_plus", "w+", 16, true, 0x2c, 0x0},
    {"a_plus_keeps_append", "a+", 16, true, 0x1c, 0x8},
    {"t_ignored", "rt", 16, true, 0x1, 0x4},
    {"unknown_char_ends_scan", "rx", 16, true, 0x1, 0x4},
    {"second_plus_ends_scan", "rb++b", 16, true, 0x4, 0x10},
    {"second_b_ends_scan", "rbb+", 16, true, 0x1, 0x14},
    {"share48", "r", 48, true, 0x601, 0x4},
    {"share64", "w", 64, true, 0x72a, 0x2},
    {"share128_read", "r", 128, true, 0x101, 0x4},
    {"share128_write_adds_nothing", "w", 128, true, 0x2a, 0x2},
    {"bad_first_char", "x", 32, false, 0, 0},
    {"empty_mode", "", 32, false, 0, 0},
    {"bad_share", "r", 20, false, 0, 0},
};

TEST_F(VfileTest, ParseModeTable)
{
    for (const mode_case& c : k_modes) {
        SCOPED_TRACE(c.name);
        // A start value that no row expects, so an output the parser failed to set shows up, even
        // in the w_plus row, where vflags must be written as 0.
        uint32_t of = 0xdead;
        uint32_t vf = 0xdead;
        errno = 0;
        const int32_t rc = zqfile_parse_mode(c.mode, c.share, &of, &vf);
        // Only success or failure is compared here; the exact failure value -1 is checked in the
        // next test.
        EXPECT_EQ(rc == 0, c.ok);
        if (c.ok) {
            EXPECT_EQ(of, c.oflags);
            EXPECT_EQ(vf, c.vflags);
        }
    }
}

TEST_F(VfileTest, UnknownShareCodeSetsErrnoOfStatusMinus2)
{
    errno = 0;
    // The outputs may be null on this failing call.
    EXPECT_EQ(zqfile_parse_mode("r", 20, nullptr, nullptr), -1);
    EXPECT_EQ(errno, verr_2_posix(-2));
    // The file exists, so the share code is the only reason left for the open to fail. errno is
    // cleared again so that the value from the first call cannot satisfy the second check.
    write_file(path("a"), "x");
    errno = 0;
    EXPECT_EQ(zqfile_open(path("a").c_str(), "r", 20), nullptr);
    EXPECT_EQ(errno, verr_2_posix(-2));
    EXPECT_EQ(zqfile_fopen(path("a").c_str(), "x"), nullptr);
}

// ---------------------------------------------------------------------------------------------
// Byte-order mark.

struct bom_case {
    const char* name;
    std::string data;
    const char* mode;
    std::string expect;
};

TEST_F(VfileTest, ByteOrderMarkTable)
{
    // The mark is dropped only in text mode and only when all three bytes are present: EF BB
    // followed by xyz comes back as five bytes. In these literals the character after an \x escape
    // must not be a hexadecimal digit, because the escape would swallow it.
    const bom_case cases[] = {
        {"text_skips_bom", "\xEF\xBB\xBFhello", "r", "hello"},
        {"binary_keeps_bom", "\xEF\xBB\xBFhello", "rb", "\xEF\xBB\xBFhello"},
        {"partial_bom_kept", "\xEF\xBBxyz", "r", "\xEF\xBBxyz"},
        {"short_file", "ab", "r", "ab"},
        {"empty_file", "", "r", ""},
        {"bom_only", "\xEF\xBB\xBF", "r", ""},
        {"r_plus_skips_bom", "\xEF\xBB\xBFq", "r+", "q"},
    };
    for (const bom_case& c : cases) {
        SCOPED_TRACE(c.name);
        // Every row rewrites the same file, which works because the previous vfile is closed at
        // the end of the loop body.
        write_file(path("bom"), c.data);
        vfile* f = zqfile_fopen(path("bom").c_str(), c.mode);
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(read_rest(f), c.expect);
        EXPECT_EQ(zqfile_close(f), 0);
    }
}

TEST_F(VfileTest, ByteOrderMarkOverText)
{
    // zqfile_open_str takes no mode and skips the mark as a text-mode open does; here a line read,
    // not an item read, comes first.
    vfile* f = zqfile_open_str("\xEF\xBB\xBFkey=1\n");
    ASSERT_NE(f, nullptr);
    char line[64];
    ASSERT_NE(zqfile_fgets(line, sizeof(line), f), nullptr);
    EXPECT_STREQ(line, "key=1\n");
    EXPECT_EQ(zqfile_close(f), 0);
}

// A descriptor that cannot seek (a pipe) keeps the probed bytes for the first read instead of
// losing them; a mark at its head is still skipped.
TEST_F(VfileTest, ByteOrderMarkProbeOnPipeLosesNothing)
{
    for (const std::string& data : {std::string("abcdef"), std::string("\xEF\xBB\xBFz9")}) {
        int p[2];
        ASSERT_EQ(pipe(p), 0);
        ASSERT_EQ(write(p[1], data.data(), data.size()), static_cast<ssize_t>(data.size()));
        // With the write end closed, the reader gets end of file after the data. Left open, it
        // would make read_rest wait for ever.
        close(p[1]);
        // The third argument 1 hands the descriptor to the vfile, so zqfile_close also closes
        // p[0].
        vfile* f = zqfile_open_handle(static_cast<uintptr_t>(p[0]), VFILE_DRV_FD, 1, "r");
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(read_rest(f), data[0] == 'a' ? "abcdef" : "z9");
        EXPECT_EQ(zqfile_close(f), 0);
    }
}

// ---------------------------------------------------------------------------------------------
// Line reads.

struct gets_case {
    const char* name;
    std::string data;
    // The room passed to zqfile_fgets, terminating NUL included: size 4 cuts "abcdef\n" into
    // "abc", "def" and "\n".
    int32_t size;
    std::vector<std::string> lines;  // results until NULL
};

TEST_F(VfileTest, FgetsTable)
{
    const gets_case cases[] = {
        {"crlf_becomes_lf", "ab\r\n", 64, {"ab\n"}},
        {"final_lone_cr_removed", "ab\r", 64, {"ab"}},
        {"cr_inside_line_stays", "a\rb\n", 64, {"a\rb\n"}},
        {"last_line_without_lf", "one\ntwo", 64, {"one\n", "two"}},
        {"empty_input", "", 64, {}},
        {"cut_by_size", "abcdef\n", 4, {"abc", "def", "\n"}},
        {"crlf_lines", "k=v\r\nx=y\r\n", 64, {"k=v\n", "x=y\n"}},
        {"empty_lines", "\n\n", 64, {"\n", "\n"}},
        {"size_two_one_byte_each", "ab", 2, {"a", "b"}},
    };
    for (const gets_case& c : cases) {
        SCOPED_TRACE(c.name);
        // Line reads treat CR the same way in both modes, unlike item reads, where only text mode
        // drops it.
        for (const char* mode : {"r", "rb"}) {
            SCOPED_TRACE(mode);
            vfile* f = zqfile_open_drv(VFILE_DRV_STR, c.data.c_str(), mode);
            ASSERT_NE(f, nullptr);
            std::vector<std::string> got;
            // Has to be at least as large as the biggest size in the table, now 64.
            char buf[128];
            while (zqfile_fgets(buf, c.size, f) != nullptr)
                got.emplace_back(buf);
            EXPECT_EQ(got, c.lines);
            // The flag is set even when the data ends in LF, because the loop stops only after one
            // more call has found nothing left.
            EXPECT_EQ(zqfile_feof(f), 1);
            EXPECT_EQ(zqfile_ferror(f), 0);
            zqfile_close(f);
        }
    }
}

TEST_F(VfileTest, FgetsSizeZeroAndOne)
{
    vfile* f = zqfile_open_str("abc\n");
    ASSERT_NE(f, nullptr);
    // Filled with z so that the empty string expected below proves the call wrote a terminator.
    char buf[8] = "zzzzzzz";
    EXPECT_EQ(zqfile_fgets(buf, 0, f), nullptr);
    // With room for the NUL alone the call succeeds with an empty line, whereas size 0 gives a
    // null pointer.
    EXPECT_EQ(zqfile_fgets(buf, 1, f), buf);
    EXPECT_STREQ(buf, "");
    EXPECT_EQ(zqfile_fgets(buf, 8, f), buf);  // nothing was consumed
    EXPECT_STREQ(buf, "abc\n");
    zqfile_close(f);
}

// Lines much longer than the buffer and crossing refills come out whole.
TEST_F(VfileTest, FgetsAcrossBufferRefills)
{
    std::string data;
    std::vector<std::string> lines;
    for (int i = 0; i < 40; ++i) {
        // Lengths run from 1000 to 1000 + 39 * 17000 = 664000 characters, each line with its own
        // letter, so a piece taken from a neighbouring line is noticed.
        std::string l(static_cast<size_t>(1000 + i * 17000), static_cast<char>('a' + i % 26));
        l += "\r\n";
        data += l;
        // The expected line loses both CR and LF and gets the LF back.
        lines.push_back(l.substr(0, l.size() - 2) + "\n");
    }
    write_file(path("long"), data);
    vfile* f = zqfile_fopen(path("long").c_str(), "r");
    ASSERT_NE(f, nullptr);
    // 1048576 bytes hold the longest line with its LF and NUL, so no line is cut by size.
    std::vector<char> buf(1 << 20);
    for (const std::string& l : lines) {
        ASSERT_NE(zqfile_fgets(buf.data(), static_cast<int32_t>(buf.size()), f), nullptr);
        ASSERT_EQ(std::string(buf.data()), l);
    }
    EXPECT_EQ(zqfile_fgets(buf.data(), 10, f), nullptr);
    zqfile_close(f);
}

// ---------------------------------------------------------------------------------------------
// Item reads.

TEST_F(VfileTest, TextReadDropsCarriageReturnsBinaryKeepsThem)
{
    struct {
        const char* mode;
        uint64_t items;
        std::string bytes;
    } cases[] = {{"r", 3, "abc"}, {"rb", 4, std::string("a\rbc")}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        vfile* f = zqfile_open_drv(VFILE_DRV_STR, "a\rbc", c.mode);
        ASSERT_NE(f, nullptr);
        char buf[8] = {};
        // The dropped CR is not counted: four bytes go in, and text mode reports three items.
        EXPECT_EQ(zqfile_fread(buf, 1, 4, f), c.items);
        EXPECT_EQ(std::string(buf, c.items), c.bytes);
        zqfile_close(f);
    }
}

TEST_F(VfileTest, ReadCountsWholeItems)
{
    vfile* f = zqfile_open_drv(VFILE_DRV_STR, "0123456789", "rb");
    ASSERT_NE(f, nullptr);
    char buf[16];
    EXPECT_EQ(zqfile_fread(buf, 4, 3, f), 2u);  // 10 bytes: two whole items of 4
    // End of file is flagged although the same call returned items, because it asked for 12 bytes
    // and found 10.
    EXPECT_EQ(zqfile_feof(f), 1);
    EXPECT_EQ(zqfile_fread(buf, 0, 3, f), 0u);
    zqfile_close(f);
}

// Reads larger than the buffer fill the destination directly; pieces of odd sizes around the
// buffer size keep every byte in order.
TEST_F(VfileTest, LargeBinaryReadsKeepOrder)
{
    // The extra 12345 bytes keep the length from being a plain multiple of the buffer, so the end
    // of the data does not have to meet the end of a full buffer.
    std::string data(3 * VFILE_BUF_SIZE + 12345, '\0');
    // Each byte is taken from bits 13 to 20 of the product. The pattern repeats only after 2^21
    // bytes, so lost, repeated or swapped blocks change the comparison.
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<char>((i * 2654435761u) >> 13);
    write_file(path("big"), data);
    vfile* f = zqfile_fopen(path("big").c_str(), "rb");
    ASSERT_NE(f, nullptr);
    std::string got;
    // The single byte read first shifts the later reads against the buffer's borders, and the next
    // three sizes lie just below, at and just above its size. A size added here must fit buf.
    const uint64_t sizes[] = {1, VFILE_BUF_SIZE - 1, VFILE_BUF_SIZE, VFILE_BUF_SIZE + 1, 3, 100000};
    std::vector<char> buf(VFILE_BUF_SIZE * 2);
    for (int i = 0; got.size() < data.size(); ++i) {
        const uint64_t want = sizes[i % 6];
        const uint64_t n = zqfile_fread(buf.data(), 1, want, f);
        got.append(buf.data(), n);
        // A short read leaves the loop, so missing data fails the size check instead of looping
        // for ever.
        if (n < want)
            break;
    }
    EXPECT_EQ(got.size(), data.size());
    EXPECT_TRUE(got == data);
    EXPECT_EQ(zqfile_ftell(f), static_cast<int64_t>(data.size()));
    zqfile_close(f);
}

// ---------------------------------------------------------------------------------------------
// Writing, positions, flushing.

TEST_F(VfileTest, WriteToReadOnlySetsErrorFlag)
{
    write_file(path("ro"), "abc");
    vfile* f = zqfile_fopen(path("ro").c_str(), "r");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(zqfile_fwrite("xy", 1, 2, f), 0u);
    EXPECT_EQ(zqfile_ferror(f), 1);
    // The error flag left by the refused write does not block reading.
    EXPECT_EQ(read_rest(f), "abc");
    EXPECT_EQ(zqfile_close(f), 0);
    EXPECT_EQ(read_file(path("ro")), "abc");
}

TEST_F(VfileTest, ReadFromWriteOnlySetsErrorFlag)
{
    vfile* f = zqfile_fopen(path("wo").c_str(), "w");
    ASSERT_NE(f, nullptr);
    char c;
    EXPECT_EQ(zqfile_fread(&c, 1, 1, f), 0u);
    EXPECT_EQ(zqfile_ferror(f), 1);
    char line[8];
    EXPECT_EQ(zqfile_fgets(line, sizeof(line), f), nullptr);
    zqfile_close(f);
}

TEST_F(VfileTest, TellCountsPendingOutputBeforeAnyFlush)
{
    vfile* f = zqfile_fopen(path("w10").c_str(), "w");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(zqfile_fwrite("0123456789", 1, 10, f), 10u);
    // Tell adds the ten buffered bytes to the driver's position, while the file on disk is still
    // empty.
    EXPECT_EQ(zqfile_ftell(f), 10);
    EXPECT_EQ(file_size(path("w10")), 0);  // still buffered
    EXPECT_EQ(zqfile_fflush(f), 0);
    EXPECT_EQ(file_size(path("w10")), 10);
    EXPECT_EQ(zqfile_close(f), 0);
}

TEST_F(VfileTest, SeekWritesPendingOutputFirst)
{
    vfile* f = zqfile_fopen(path("sk").c_str(), "w");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(zqfile_fwrite("hello world", 1, 11, f), 11u);
    EXPECT_EQ(file_size(path("sk")), 0);
    // The seek has to write first: otherwise the buffered text would land at offset 6 and not at
    // 0. Afterwards "WORLD" replaces bytes 6 to 10.
    EXPECT_EQ(zqfile_fseek(f, 6, 0), 0);
    EXPECT_EQ(read_file(path("sk")), "hello world");
    EXPECT_EQ(zqfile_fwrite("WORLD", 1, 5, f), 5u);
    EXPECT_EQ(zqfile_close(f), 0);
    EXPECT_EQ(read_file(path("sk")), "hello WORLD");
}

TEST_F(VfileTest, AppendTellUsesEndOfFile)
{
    write_file(path("ap"), std::string(100, 'x'));
    vfile* f = zqfile_fopen(path("ap").c_str(), "a");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(zqfile_fwrite("0123456789", 1, 10, f), 10u);
    // The pending bytes count from the end of the existing file, 100 + 10, although nothing has
    // been written yet.
    EXPECT_EQ(zqfile_ftell(f), 110);
    EXPECT_EQ(zqfile_close(f), 0);
    EXPECT_EQ(read_file(path("ap")), std::string(100, 'x') + "0123456789");
}

// Output after input lands where the caller stands, not at the end of what was buffered.
TEST_F(VfileTest, WriteAfterReadLandsAtTheReadPosition)
{
    write_file(path("rw"), "0123456789");
    vfile* f = zqfile_fopen(path("rw").c_str(), "rb+");
    ASSERT_NE(f, nullptr);
    char buf[4] = {};
    ASSERT_EQ(zqfile_fread(buf, 1, 3, f), 3u);
    EXPECT_EQ(zqfile_ftell(f), 3);
    // The output starts at offset 3, where the caller stopped reading. Placed after the buffered
    // input it would give "0123456789AB"; instead "34" is replaced and the next read continues at
    // offset 5.
    EXPECT_EQ(zqfile_fwrite("AB", 1, 2, f), 2u);
    EXPECT_EQ(zqfile_ftell(f), 5);
    ASSERT_EQ(zqfile_fread(buf, 1, 2, f), 2u);  // reading again writes "AB" first
    EXPECT_EQ(std::string(buf, 2), "56");
    EXPECT_EQ(zqfile_close(f), 0);
    EXPECT_EQ(read_file(path("rw")), "012AB56789");
}

TEST_F(VfileTest, SeekFromCurrentCountsBufferedInput)
{
    write_file(path("cur"), "0123456789");
    vfile* f = zqfile_fopen(path("cur").c_str(), "rb");
    ASSERT_NE(f, nullptr);
    char c = 0;
    char two[2];
    ASSERT_EQ(zqfile_fread(two, 1, 2, f), 2u);
    // Whence 1 counts from the caller's position: 2 bytes read plus 3 gives offset 5, even if the
    // driver has already read further ahead.
    EXPECT_EQ(zqfile_fseek(f, 3, 1), 0);
    ASSERT_EQ(zqfile_fread(&c, 1, 1, f), 1u);
    EXPECT_EQ(c, '5');
    EXPECT_EQ(zqfile_fseek(f, -2, 2), 0);
    ASSERT_EQ(zqfile_fread(&c, 1, 1, f), 1u);
    EXPECT_EQ(c, '8');
    // 9 - 100 is negative, so the seek is refused and the position stays at 9.
    EXPECT_EQ(zqfile_fseek(f, -100, 1), -1);  // before the start
    EXPECT_EQ(zqfile_ftell(f), 9);
    EXPECT_EQ(zqfile_fseek(f, 0, 7), -1);     // no such whence
    EXPECT_EQ(zqfile_ftell(f), 9);
    zqfile_close(f);
}

TEST_F(VfileTest, EndOfFileIsStickyUntilSeek)
{
    write_file(path("eof"), "ab");
    vfile* f = zqfile_fopen(path("eof").c_str(), "rb");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(read_rest(f), "ab");
    EXPECT_EQ(zqfile_feof(f), 1);
    // The file grows behind the vfile's back: nothing is read until a seek clears the flag.
    std::ofstream(path("eof"), std::ios::app) << "cd";
    char buf[4];
    EXPECT_EQ(zqfile_fread(buf, 1, 2, f), 0u);
    // A seek by 0 does not move, but it clears the end-of-file flag, and only then does the
    // appended "cd" become readable.
    EXPECT_EQ(zqfile_fseek(f, 0, 1), 0);
    EXPECT_EQ(zqfile_feof(f), 0);
    EXPECT_EQ(read_rest(f), "cd");
    zqfile_close(f);
}

TEST_F(VfileTest, LargeWritesGoStraightThroughInOrder)
{
    std::string expect;
    vfile* f = zqfile_fopen(path("lw").c_str(), "wb");
    ASSERT_NE(f, nullptr);
    // Small pieces stand before large ones, so bytes waiting in the buffer must reach the file
    // before a piece that bypasses it. The last 5 bytes are left for the close to write.
    const uint64_t sizes[] = {10, VFILE_BUF_SIZE, 1, VFILE_BUF_SIZE - 11, 3 * VFILE_BUF_SIZE + 7, 5};
    for (uint64_t n : sizes) {
        std::string piece(n, '\0');
        // The letter depends on the offset in the whole file, modulo 23, so a piece written to the
        // wrong place generally no longer matches.
        for (uint64_t i = 0; i < n; ++i)
            piece[i] = static_cast<char>('A' + (expect.size() + i) % 23);
        ASSERT_EQ(zqfile_fwrite(piece.data(), 1, n, f), n);
        expect += piece;
        ASSERT_EQ(zqfile_ftell(f), static_cast<int64_t>(expect.size()));
    }
    EXPECT_EQ(zqfile_close(f), 0);
    EXPECT_TRUE(read_file(path("lw")) == expect);
}

// ---------------------------------------------------------------------------------------------
// Closing.

TEST_F(VfileTest, CloseOfCleanFileGivesZero)
{
    vfile* f = zqfile_fopen(path("c").c_str(), "w");
    ASSERT_NE(f, nullptr);
    zqfile_fwrite("x", 1, 1, f);
    EXPECT_EQ(zqfile_close(f), 0);
    EXPECT_EQ(read_file(path("c")), "x");
}

// A vfile that does not own its handle still writes its pending output when closed.
TEST_F(VfileTest, CloseWithoutOwnershipFlushesAndKeepsTheHandle)
{
    os_file* h = os_file_open(path("own").c_str(), OS_FILE_WRONLY | OS_FILE_CREATE | OS_FILE_TRUNC);
    ASSERT_NE(h, nullptr);
    // Ownership 0 leaves closing h to the test.
    vfile* f = zqfile_open_handle(reinterpret_cast<uintptr_t>(h), VFILE_DRV_FILE, 0, "w");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(zqfile_fwrite("pending", 1, 7, f), 7u);
    EXPECT_EQ(zqfile_close(f), 0);
    EXPECT_EQ(read_file(path("own")), "pending");
    EXPECT_EQ(os_file_write(h, "+", 1), 1);  // the handle is still open
    EXPECT_TRUE(os_file_close(h));
    EXPECT_EQ(read_file(path("own")), "pending+");
}

TEST_F(VfileTest, CloseReportsFailedFlushAndFailedDriverClose)
{
    // Output to a descriptor opened for reading: the final flush fails.
    write_file(path("rofd"), "");
    const int rfd = open(path("rofd").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(rfd, 0);
    vfile* f = zqfile_open_handle(static_cast<uintptr_t>(rfd), VFILE_DRV_FD, 1, "w");
    ASSERT_NE(f, nullptr);
    // Three bytes only go into the buffer, so the write reports success and the error comes to
    // light at the close.
    EXPECT_EQ(zqfile_fwrite("abc", 1, 3, f), 3u);
    EXPECT_NE(zqfile_close(f), 0);

    // A descriptor that is already closed: the driver's close fails.
    const int fd = open(path("rofd").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    vfile* g = zqfile_open_handle(static_cast<uintptr_t>(fd), VFILE_DRV_FD, 1, "rb");
    ASSERT_NE(g, nullptr);
    // No descriptor may be opened between this close and the next call: it could get the same
    // number, and the vfile would then close it with success.
    close(fd);
    EXPECT_NE(zqfile_close(g), 0);
}

TEST_F(VfileTest, DriverReadFailureSetsErrorFlag)
{
    // A directory can be opened for reading, but read on it fails, which yields a driver error
    // without a special driver.
    const int fd = open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    vfile* f = zqfile_open_handle(static_cast<uintptr_t>(fd), VFILE_DRV_FD, 1, "rb");
    ASSERT_NE(f, nullptr);
    char buf[16];
    EXPECT_EQ(zqfile_fread(buf, 1, sizeof(buf), f), 0u);
    EXPECT_EQ(zqfile_ferror(f), 1);
    // An error is not end of file; a caller that sees a 0 count tells the two apart by these
    // flags.
    EXPECT_EQ(zqfile_feof(f), 0);
    EXPECT_EQ(zqfile_fgets(buf, sizeof(buf), f), nullptr);
    zqfile_close(f);
}

// ---------------------------------------------------------------------------------------------
// A driver whose write takes nothing: the write loop gives up after a bounded number of tries.

std::atomic<int> g_zero_writes{0};

// Returning 0 is neither an error nor progress, which is the one answer that could keep a write
// loop running for ever. The counter records how often the loop tried.
int64_t zero_write(uintptr_t, const void*, uint64_t)
{
    ++g_zero_writes;
    return 0;
}
int64_t zero_seek(uintptr_t, int64_t, int)
{
    return 0;
}
// Closing succeeds, so the failing zqfile_close in the test below must come from the unwritten
// output.
int32_t zero_close(uintptr_t)
{
    return 0;
}

// With no open function it serves only zqfile_open_handle. Its functions ignore the handle, so the
// 7 used below never reaches a real descriptor.
const vfile_drv k_zero_drv = {
    .mount = nullptr,
    .unmount = nullptr,
    .open = nullptr,
    .close = zero_close,
    .size = nullptr,
    .seek = zero_seek,
    .read = nullptr,
    .write = zero_write,
    .flush = nullptr,
    .user = nullptr,
};

TEST_F(VfileTest, WriteThatMakesNoProgressFails)
{
    // The registry is shared by the whole process, and other tests open descriptors under this id,
    // so the saved driver goes back at the end.
    const vfile_drv* saved = zqfile_drv_get(VFILE_DRV_FD);
    ASSERT_NE(saved, nullptr);
    ASSERT_EQ(zqfile_drv_register(VFILE_DRV_FD, &k_zero_drv), 0);
    zqtest::LogCapture cap;

    // Larger than the buffer: goes to the driver at once.
    vfile* f = zqfile_open_handle(7, VFILE_DRV_FD, 1, "wb");
    ASSERT_NE(f, nullptr);
    g_zero_writes = 0;
    std::string big(VFILE_BUF_SIZE + 1, 'z');
    EXPECT_EQ(zqfile_fwrite(big.data(), 1, big.size(), f), 0u);
    EXPECT_EQ(zqfile_ferror(f), 1);
    // Taken before the buffered writes below, which make the counter grow further.
    const int tries = g_zero_writes.load();
    EXPECT_GT(tries, 1);
    EXPECT_LT(tries, 10000);

    // Buffered output fails at the flush and at the close.
    EXPECT_EQ(zqfile_fwrite("abc", 1, 3, f), 3u);
    EXPECT_EQ(zqfile_fflush(f), -1);
    // The earlier failures do not stop the vfile from accepting output into its buffer, so the
    // close has something to fail on.
    EXPECT_EQ(zqfile_fwrite("abc", 1, 3, f), 3u);
    EXPECT_NE(zqfile_close(f), 0);
    EXPECT_TRUE(cap.contains("makes no progress"));

    ASSERT_EQ(zqfile_drv_register(VFILE_DRV_FD, saved), 0);
}

// ---------------------------------------------------------------------------------------------
// Names, registry, write list.

TEST_F(VfileTest, VolumePathFailsToOpen)
{
    zqtest::LogCapture cap;
    EXPECT_EQ(zqfile_fopen("3:some/file.ini", "r"), nullptr);
    EXPECT_TRUE(cap.contains(LOG2_ERR, "vol_idx=3 > max_vol_count=0"));
    // A name without a volume prefix is refused here, and failure is all bits set, not 0.
    EXPECT_EQ(zqfile_vfs_open("plain/name", 0, nullptr, nullptr), static_cast<uintptr_t>(-1));
}

TEST_F(VfileTest, NameQueryIsNotPartOfThePath)
{
    write_file(path("q.ini"), "a=1\n");
    // The part from the question mark on is cut off before the open; no file with that longer name
    // exists.
    vfile* f = zqfile_fopen((path("q.ini") + "?vol_idx=2").c_str(), "r");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(read_rest(f), "a=1\n");
    zqfile_close(f);
    EXPECT_EQ(zqfile_fopen(path("missing").c_str(), "r"), nullptr);
}

TEST_F(VfileTest, RegistryLookups)
{
    for (int32_t id = 0; id <= 4; ++id)
        EXPECT_NE(zqfile_drv_get(id), nullptr) << id;
    for (int32_t id : {5, -1, -2, 100})
        EXPECT_EQ(zqfile_drv_get(id), nullptr) << id;
    EXPECT_EQ(zqfile_open_drv(5, "x", "r"), nullptr);
    EXPECT_EQ(zqfile_open_drv(-1, "x", "r"), nullptr);
    EXPECT_EQ(zqfile_open_handle(3, -1, 0, "r"), nullptr);
    // The driver is a usable one, so the id alone causes the refusal; the null driver two lines
    // below is the opposite case.
    EXPECT_EQ(zqfile_drv_register(-1, &k_zero_drv), -1);
    EXPECT_EQ(zqfile_drv_register(5, &k_zero_drv), -1);
    EXPECT_EQ(zqfile_drv_register(0, nullptr), -1);
    // Drivers without write take no output.
    EXPECT_EQ(zqfile_open_drv(VFILE_DRV_STR, "abc", "w"), nullptr);
    // Opening for update fails too, although the driver could serve the reading half.
    EXPECT_EQ(zqfile_open_drv(VFILE_DRV_STR, "abc", "r+"), nullptr);
    EXPECT_EQ(zqfile_open_drv(VFILE_DRV_STR, nullptr, "r"), nullptr);
}

TEST_F(VfileTest, WriteListHoldsEveryVfileThatIsNotReadOnly)
{
    write_file(path("l"), "x");
    vfile* r = zqfile_fopen(path("l").c_str(), "r");
    vfile* w = zqfile_fopen(path("l2").c_str(), "w");
    vfile* rw = zqfile_fopen(path("l").c_str(), "r+");
    ASSERT_TRUE(r && w && rw);
    // -1 means not found; a vfile on the list gives an index of 0 or more.
    EXPECT_EQ(ptr_array_find(g_write_fp_array, r), -1);
    EXPECT_GE(ptr_array_find(g_write_fp_array, w), 0);
    EXPECT_GE(ptr_array_find(g_write_fp_array, rw), 0);
    zqfile_close(r);
    zqfile_close(w);
    zqfile_close(rw);
    // Both pointers are stale after the close and serve only as addresses to look for.
    EXPECT_EQ(ptr_array_find(g_write_fp_array, w), -1);
    EXPECT_EQ(ptr_array_find(g_write_fp_array, rw), -1);
}

TEST_F(VfileTest, FlushAllWritesEveryPendingOutput)
{
    vfile* a = zqfile_fopen(path("fa").c_str(), "w");
    vfile* b = zqfile_fopen(path("fb").c_str(), "a");
    ASSERT_TRUE(a && b);
    zqfile_fwrite("aaa", 1, 3, a);
    zqfile_fwrite("bb", 1, 2, b);
    EXPECT_EQ(file_size(path("fa")), 0);
    // A null vfile means all of them, as with fflush in stdio. The files are checked before the
    // closes, so it was this call that wrote the data.
    EXPECT_EQ(zqfile_fflush(nullptr), 0);
    EXPECT_EQ(read_file(path("fa")), "aaa");
    EXPECT_EQ(read_file(path("fb")), "bb");
    zqfile_close(a);
    zqfile_close(b);
}

TEST_F(VfileTest, StandardStreamVfiles)
{
    vfile* in = zqfile_std_get(PL_STD_IN);
    vfile* out = zqfile_std_get(PL_STD_OUT);
    vfile* err = zqfile_std_get(PL_STD_ERR);
    ASSERT_TRUE(in && out && err);
    EXPECT_EQ(in->flags, VFILE_F_RDONLY);
    EXPECT_EQ(out->flags, VFILE_F_WRONLY);
    EXPECT_EQ(err->flags, VFILE_F_WRONLY);
    // Without ownership, closing one of these vfiles does not close the process's own stream.
    EXPECT_EQ(in->owns, 0u);
    EXPECT_EQ(out->owns, 0u);
    // Probing would read from standard input, and could block on a terminal before the program
    // asked for any data.
    EXPECT_EQ(in->rpos, nullptr);  // standard input was not probed for a mark
    EXPECT_EQ(zqfile_std_get(3), nullptr);
    EXPECT_EQ(zqfile_fflush(out), 0);
}

TEST_F(VfileTest, SetCryptIsNotAvailable)
{
    vfile* f = zqfile_open_str("x");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(zqfile_set_crypt(f, 1, "secret"), -1);
    zqfile_close(f);
}

// ---------------------------------------------------------------------------------------------
// Text and temporary-file drivers.

TEST_F(VfileTest, TextDriverEdges)
{
    vfile* e = zqfile_open_str("");
    ASSERT_NE(e, nullptr);
    char buf[16];
    EXPECT_EQ(zqfile_fread(buf, 1, 4, e), 0u);
    EXPECT_EQ(zqfile_feof(e), 1);
    zqfile_close(e);

    vfile* t = zqfile_open_str("0123456789");
    ASSERT_NE(t, nullptr);
    // A position past the end is accepted; only the read after it shows that nothing is there.
    EXPECT_EQ(zqfile_fseek(t, 100, 0), 0);
    EXPECT_EQ(zqfile_fread(buf, 1, 4, t), 0u);
    EXPECT_EQ(zqfile_feof(t), 1);
    EXPECT_EQ(zqfile_fseek(t, -3, 2), 0);
    EXPECT_EQ(zqfile_fread(buf, 1, 4, t), 3u);
    EXPECT_EQ(std::string(buf, 3), "789");
    // A position before the start is refused and the position kept.
    EXPECT_EQ(zqfile_fseek(t, -20, 2), -1);
    EXPECT_EQ(zqfile_ftell(t), 10);
    EXPECT_EQ(zqfile_fseek(t, 0, 0), 0);
    EXPECT_EQ(zqfile_ftell(t), 0);
    zqfile_close(t);

    const vfile_drv* d = zqfile_drv_get(VFILE_DRV_STR);
    // The driver is called directly here, so the results are its own, without the vfile's
    // buffering on top.
    const uintptr_t h = d->open(nullptr, "abcdef", 0);
    ASSERT_NE(h, 0u);
    EXPECT_EQ(d->size(h), 6);
    EXPECT_EQ(d->seek(h, 2, 0), 2);
    EXPECT_EQ(d->seek(h, 1, 9), 2);  // unknown whence keeps the position
    // 100 bytes are asked for, but only 4 remain from position 2 of "abcdef"; the next call gives
    // 0 for the end.
    EXPECT_EQ(d->read(h, buf, 100), 4);
    EXPECT_EQ(d->read(h, buf, 100), 0);
    EXPECT_EQ(d->close(h), 0);
}

TEST_F(VfileTest, TemporaryFileDriver)
{
    vfile* f = zqfile_open_drv(VFILE_DRV_TMP, nullptr, "w+");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(zqfile_fwrite("hello", 1, 5, f), 5u);
    EXPECT_EQ(zqfile_fflush(f), 0);
    EXPECT_EQ(zqfile_ftell(f), 5);
    // The driver's size covers what has been flushed, which is why the flush comes first.
    EXPECT_EQ(f->drv->size(f->handle), 5);
    EXPECT_EQ(zqfile_fwrite(" world", 1, 6, f), 6u);
    EXPECT_EQ(zqfile_fseek(f, 0, 0), 0);
    EXPECT_EQ(read_rest(f), "hello world");
    // read_rest stopped at offset 11 with end of file set; the output still goes there and makes
    // the text 12 bytes long.
    EXPECT_EQ(zqfile_fwrite("!", 1, 1, f), 1u);  // read then write without a seek
    EXPECT_EQ(zqfile_fseek(f, 0, 0), 0);
    EXPECT_EQ(read_rest(f), "hello world!");
    EXPECT_EQ(zqfile_close(f), 0);
}

// ---------------------------------------------------------------------------------------------
// Threads sharing one vfile: every record arrives whole.

TEST_F(VfileTest, SharedBetweenThreadsKeepsRecordsWhole)
{
    vfile* f = zqfile_fopen(path("mt").c_str(), "w");
    ASSERT_NE(f, nullptr);
    constexpr int k_threads = 4;
    constexpr int k_lines = 3000;
    std::vector<std::thread> ts;
    for (int t = 0; t < k_threads; ++t) {
        // f and t are captured by value: t changes with every pass of the loop while the threads
        // are already running.
        ts.emplace_back([f, t] {
            for (int i = 0; i < k_lines; ++i) {
                // The longest record is 20 characters of head, 60 of padding and the LF, 81 in
                // all, so snprintf never cuts it.
                char line[128];
                const int n = snprintf(line, sizeof(line), "thread=%d line=%05d %s\n", t, i,
                                       std::string(static_cast<size_t>(i % 61), 'p').c_str());
                // Each record goes out in a single call, the unit that must not be mixed with
                // output from other threads.
                zqfile_fwrite(line, 1, static_cast<uint64_t>(n), f);
                // Adds position queries between the writes, so that tell runs against other
                // threads' output too.
                if (i % 500 == 0)
                    zqfile_ftell(f);
            }
        });
    }
    for (auto& th : ts)
        th.join();
    EXPECT_EQ(zqfile_close(f), 0);
    std::istringstream in(read_file(path("mt")));
    std::string line;
    // Maps a thread number to the line number expected next; a thread seen for the first time
    // starts at 0.
    std::map<int, int> next;
    int total = 0;
    while (std::getline(in, line)) {
        int t = -1;
        int i = -1;
        // %d reads the zero-padded number as decimal; %i would take the leading zeros for octal.
        ASSERT_EQ(sscanf(line.c_str(), "thread=%d line=%d", &t, &i), 2) << line;
        ASSERT_EQ(next[t], i);  // each thread's records in its own order
        ASSERT_EQ(line.size(), 20u + static_cast<size_t>(i % 61));
        ++next[t];
        ++total;
    }
    // The order check cannot notice records missing at the end of a thread's output; the total of
    // 4 * 3000 = 12000 does.
    EXPECT_EQ(total, k_threads * k_lines);
}

// ---------------------------------------------------------------------------------------------
// Programming errors end the process.

TEST_F(VfileTest, NullOrDeadVfileEndsTheProcess)
{
    // The threadsafe style starts the test binary afresh for each death test instead of going on
    // from a bare fork, which matters in a program that also runs threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(zqfile_ftell(nullptr), "f!=NULL");
    // The zeroed object stands for a vfile that was never opened: its address is valid, so the
    // check on magic has to catch it.
    EXPECT_DEATH(
        {
            vfile fake{};
            zqfile_feof(&fake);
        },
        "f->magic==VFILE_MAGIC");
}

}  // namespace
