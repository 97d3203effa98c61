// Byte-sum accumulator (checked against an independent python3 computation: hashlib block
// digests, 32-bit sums, bitwise CRC-8 poly 0x07 of each sum's little-endian bytes) and the
// difference collector (limits, stop mode, block mode, out-of-memory status, model test).
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "libpal/memory/mem_diff.h"
#include "libpal/memory/pal_memory.h"
#include "support/testfs.h"
#include "support/zqtest.h"

namespace {

// Checks two kinds of in-memory bookkeeping. The byte-sum tests feed block digests to an
// accumulator and compare its records, sums and combined digest with values computed by a Python
// script or worked out by hand. The Python route runs from random data through a temporary file
// and the parsed script output to check_against, which adds the digests from several threads. The
// difference tests compare buffers through a collector, then walk its list and look at its count,
// status and end offset. The fixture's temporary directory has to exist before the script runs,
// and the allocation hook has to be put back before other collectors can record.
std::string to_hex(const uint8_t* p, size_t n) { return zqtest::hex(p, n); }

// Reads two digits per byte, so an odd last digit is dropped and an empty text gives an empty
// vector. std::stoi throws if a pair does not start with a hexadecimal digit.
std::vector<uint8_t> from_hex(const std::string& s)
{
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < s.size(); i += 2) {
        out.push_back(static_cast<uint8_t>(std::stoi(s.substr(i, 2), nullptr, 16)));
    }
    return out;
}

// std::getline yields no field after a final separator, so script output ending in a newline gives
// no extra empty line. Two separators in a row still give an empty field between them.
std::vector<std::string> split(const std::string& s, char sep)
{
    std::vector<std::string> out;
    std::string cur;
    std::istringstream in(s);
    while (std::getline(in, cur, sep)) {
        out.push_back(cur);
    }
    return out;
}

std::string run(const std::string& cmd) { return zqtest::run_output(cmd); }

// The oracle: for each algorithm, the block digests (joined by "|"), the sums text from the
// given initial sum and the combined digest.
const char* kOracle = R"PY(
import hashlib, sys
data = open(sys.argv[1], 'rb').read()
bs = int(sys.argv[2])
init = int(sys.argv[3], 16)

def crc8(b):
    r = 0
    for x in b:
        r ^= x
        for _ in range(8):
            r = ((r << 1) ^ 0x07) & 0xff if r & 0x80 else (r << 1) & 0xff
    return r

blocks = [data[i:i + bs] for i in range(0, len(data), bs)]
for name in ('md5', 'sha1', 'sha256', 'sha512'):
    ds = [hashlib.new(name, b).digest() for b in blocks]
    w = len(ds[0])
    sums = [init] * w
    for d in ds:
        for i in range(w):
            sums[i] = (sums[i] + d[i]) & 0xffffffff
    print(name, w)
    print('|'.join(d.hex() for d in ds))
    print(','.join('%x' % s for s in sums))
    print(bytes(crc8(s.to_bytes(4, 'little')) for s in sums).hex())
)PY";

// Expected values for one algorithm. records is the joined text and digests holds the same text
// split at each "|". pdigest has two hex digits per sum, thus 2 * width digits, for instance 32
// for md5.
struct oracle_row {
    std::string name;
    int width;
    std::vector<std::string> digests;
    std::string records;
    std::string sums;
    std::string pdigest;
};

class ByteSumOracle : public ::testing::Test {
protected:
    // Without Python the tests are skipped instead of failed, since there is nothing to compare
    // with.
    void SetUp() override
    {
        if (system("python3 -c 'import hashlib' >/dev/null 2>&1") != 0) {
            GTEST_SKIP() << "python3 not available";
        }
        // mkdtemp writes the generated name over the X characters, so the template must be a
        // writable array and not a string literal.
        char tmpl[] = "/tmp/mem_sum_test.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        // Set only after the directory exists; TearDown takes an empty dir_ to mean that there is
        // nothing to remove.
        dir_ = tmpl;
        // The unnamed stream is destroyed at the end of this statement, which flushes and closes
        // the script before it is run.
        std::ofstream(dir_ + "/oracle.py") << kOracle;
    }
    // GoogleTest calls this after a skipped or failed SetUp too, hence the check that dir_ was set
    // before rm is run on it.
    void TearDown() override
    {
        if (!dir_.empty()) {
            run("rm -rf '" + dir_ + "'");
        }
    }

    // Runs the script on data cut into blocks of bs bytes. init is one hexadecimal value that the
    // script gives to each sum. The data file is overwritten on every call. A script that fails
    // prints too few lines and gives fewer than four rows, which callers detect by checking the
    // row count.
    std::vector<oracle_row> oracle(const std::vector<uint8_t>& data, uint64_t bs,
                                   const std::string& init)
    {
        std::string f = dir_ + "/data.bin";
        // As a temporary, the stream is closed here, so the script started below sees the whole
        // file.
        std::ofstream(f, std::ios::binary)
            .write(reinterpret_cast<const char*>(data.data()),
                   static_cast<std::streamsize>(data.size()));
        std::string out = run("python3 '" + dir_ + "/oracle.py' '" + f + "' " +
                              std::to_string(bs) + " " + init);
        std::vector<std::string> lines = split(out, '\n');
        std::vector<oracle_row> rows;
        // The script prints four lines per algorithm: name and width, digests, sums, combined
        // digest. The i + 3 bound leaves out an incomplete group at the end of cut-off output.
        for (size_t i = 0; i + 3 < lines.size(); i += 4) {
            oracle_row r;
            std::istringstream head(lines[i]);
            head >> r.name >> r.width;
            r.records = lines[i + 1];
            r.digests = split(lines[i + 1], '|');
            r.sums = lines[i + 2];
            r.pdigest = lines[i + 3];
            rows.push_back(r);
        }
        return rows;
    }

    std::string dir_;
};

// Adds the oracle's block digests from several threads in a shuffled order (each into its own
// slot) and compares the records, sums and combined digest with the oracle's.
void check_against(const oracle_row& row, const char* init_text, unsigned seed)
{
    // Adds the algorithm name to failure messages, because one test calls this function for four
    // algorithms.
    SCOPED_TRACE(row.name);
    int32_t n = static_cast<int32_t>(row.digests.size());
    // One record slot per block, so slot numbers run from 0 to n - 1.
    mem_add_ctx* acc = mem_add_malloc(row.width, n, init_text);
    ASSERT_NE(acc, nullptr);
    // Decoded in full before the threads start; the threads then only read this vector and need no
    // lock for it.
    std::vector<std::vector<uint8_t>> ds;
    for (const auto& d : row.digests) {
        ds.push_back(from_hex(d));
        ASSERT_EQ(ds.back().size(), static_cast<size_t>(row.width));
    }
    std::vector<int32_t> order(static_cast<size_t>(n));
    for (int32_t i = 0; i < n; i++) {
        order[static_cast<size_t>(i)] = i;
    }
    // Shuffles the order of adding, not the slots: order[k] selects both the digest and its slot.
    // The records must therefore come out in block order although the additions do not. The fixed
    // seed makes a run repeatable.
    std::shuffle(order.begin(), order.end(), std::mt19937(seed));
    constexpr int kThreads = 4;
    std::vector<std::thread> ts;
    for (int t = 0; t < kThreads; t++) {
        ts.emplace_back([&, t] {
            // Each thread takes every fourth position from its own start, so no slot is written
            // twice. With 5 blocks, thread 0 takes positions 0 and 4 and threads 1 to 3 take one
            // each; with 1 block, three threads do nothing.
            for (size_t k = static_cast<size_t>(t); k < order.size(); k += kThreads) {
                mem_add_buf(acc, ds[static_cast<size_t>(order[k])].data(), order[k]);
            }
        });
    }
    for (auto& t : ts) {
        t.join();
    }
    // Read after the joins, so all additions are finished. A smaller count would mean that an
    // update was lost between threads.
    EXPECT_EQ(acc->now_r_count, n);

    // Room for 2 * width digits and one separator per digest, plus the terminator. Since n digests
    // need only n - 1 separators, one byte is spare: two 16-byte digests need 66 bytes and get 67.
    std::vector<char> text(static_cast<size_t>(n) * (2 * row.width + 1) + 1);
    ASSERT_EQ(mem_add_get_record(acc, text.data(), text.size()), 0);
    EXPECT_EQ(std::string(text.data()), row.records);
    // The widest case is 64 sums of at most 8 digits, with 63 commas and a terminator, 576 bytes
    // in total.
    char sums[1024];
    ASSERT_EQ(mem_add_get_sum(acc, sums, sizeof(sums)), 0);
    EXPECT_EQ(std::string(sums), row.sums);
    // One output byte per sum, so 64 bytes hold the widest digest, sha512.
    uint8_t pd[64];
    ASSERT_EQ(mem_add_get_digest(acc, pd, sizeof(pd)), 0);
    EXPECT_EQ(to_hex(pd, static_cast<size_t>(row.width)), row.pdigest);

    // The sums text restores an accumulator that gives the same combined digest.
    mem_add_ctx* again = mem_add_malloc(row.width, 0, sums);
    ASSERT_NE(again, nullptr);
    uint8_t pd2[64];
    ASSERT_EQ(mem_add_get_digest(again, pd2, sizeof(pd2)), 0);
    EXPECT_EQ(to_hex(pd2, static_cast<size_t>(row.width)), row.pdigest);
    mem_add_free(again);
    mem_add_free(acc);
}

TEST_F(ByteSumOracle, RandomBlocksMatchPythonForEveryDigestWidth)
{
    std::mt19937 rng(0xC0FFEE);
    // Block edges: one short block, exactly one full block, a full block followed by a single
    // byte, 40 full blocks, and 300 full blocks followed by one of 5 bytes.
    struct {
        size_t len;
        uint64_t bs;
    } cases[] = {{1, 4096}, {4096, 4096}, {4097, 4096}, {40000, 1000}, {300 * 64 + 5, 64}};
    for (const auto& c : cases) {
        std::vector<uint8_t> data(c.len);
        for (auto& b : data) {
            b = static_cast<uint8_t>(rng());
        }
        std::vector<oracle_row> rows = oracle(data, c.bs, "0");
        // Without this check a failed script would give no rows, and the loop below would pass
        // without testing anything.
        ASSERT_EQ(rows.size(), 4u) << c.len;
        for (const auto& row : rows) {
            // A null initial text has to mean zero sums here, because the oracle was started from
            // "0".
            check_against(row, nullptr, static_cast<unsigned>(c.len));
        }
    }
}

// Initial sums near 2^32 make every position wrap while the digests are added.
TEST_F(ByteSumOracle, SumsWrapAt32BitsFromARestoredText)
{
    std::mt19937 rng(77);
    std::vector<uint8_t> data(50 * 512);
    for (auto& b : data) {
        b = static_cast<uint8_t>(rng());
    }
    // fffffe00 is 512 below 2^32, so a position wraps once its digest bytes add up to 512. Fifty
    // digests add about 50 * 127, or some 6400, to each position.
    std::vector<oracle_row> rows = oracle(data, 512, "fffffe00");
    ASSERT_EQ(rows.size(), 4u);
    for (const auto& row : rows) {
        // The script repeats its single initial value for each sum, while the accumulator wants
        // one field per position, so the value is written out width times. The comma goes before
        // each field but the first, as a trailing one would count as an extra empty field.
        std::string init;
        for (int i = 0; i < row.width; i++) {
            init += i ? ",fffffe00" : "fffffe00";
        }
        check_against(row, init.c_str(), 5);
    }
}

TEST(MemAddTest, AllOnesDigestGivesD1AndTwiceGives1fe)
{
    mem_add_ctx* acc = mem_add_malloc(16, 2, nullptr);
    ASSERT_NE(acc, nullptr);
    uint8_t ff[16];
    memset(ff, 0xff, sizeof(ff));
    mem_add_buf(acc, ff, 0);
    for (int i = 0; i < 16; i++) {
        // A sum is a 32-bit number and not a byte, which is why the second addition below gives
        // 0x1fe (255 + 255 = 510) instead of wrapping to 0xfe.
        EXPECT_EQ(acc->sums[i], 0xffu);
    }
    uint8_t out[16];
    ASSERT_EQ(mem_add_get_digest(acc, out, sizeof(out)), 0);
    for (uint8_t b : out) {
        EXPECT_EQ(b, 0xd1);  // CRC-8 of ff 00 00 00
    }
    mem_add_buf(acc, ff, 1);
    char sums[256];
    ASSERT_EQ(mem_add_get_sum(acc, sums, sizeof(sums)), 0);
    std::string want;
    for (int i = 0; i < 16; i++) {
        // The sums text is lowercase hexadecimal without leading zeros, with no comma after the
        // last field.
        want += i ? ",1fe" : "1fe";
    }
    EXPECT_EQ(std::string(sums), want);
    EXPECT_EQ(mem_add_get_digest(acc, out, 15), -1);  // capacity below the width
    mem_add_free(acc);
}

// Adds three digests in all six orders. The slot is the loop index and not the digest number, so
// the record text would differ between orders; only the sums and the combined digest are compared.
// Position 0 gives 1 + 255 + 9 = 265, or 109 in the sums text, whatever the order.
TEST(MemAddTest, OrderOfAdditionDoesNotChangeTheResult)
{
    const uint8_t d[3][20] = {
        {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20},
        {255, 0, 255, 0, 128, 64, 32, 16, 8, 4, 2, 1, 0, 0, 0, 0, 250, 251, 252, 253},
        {9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 200, 200, 200, 200, 200, 200, 200, 200, 200, 200}};
    // Must start in ascending order: std::next_permutation returns false after the last ordering,
    // so a later start would leave out some orders.
    int perm[3] = {0, 1, 2};
    std::string first_sum;
    std::string first_digest;
    do {
        mem_add_ctx* acc = mem_add_malloc(20, 3, nullptr);
        ASSERT_NE(acc, nullptr);
        for (int i = 0; i < 3; i++) {
            mem_add_buf(acc, d[perm[i]], i);
        }
        char sums[256];
        uint8_t out[20];
        ASSERT_EQ(mem_add_get_sum(acc, sums, sizeof(sums)), 0);
        ASSERT_EQ(mem_add_get_digest(acc, out, sizeof(out)), 0);
        // The first order supplies the reference. An empty string can mark "not set yet" because
        // the text of 20 sums is never empty.
        if (first_sum.empty()) {
            first_sum = sums;
            first_digest = to_hex(out, 20);
        }
        EXPECT_EQ(std::string(sums), first_sum);
        EXPECT_EQ(to_hex(out, 20), first_digest);
        mem_add_free(acc);
    } while (std::next_permutation(perm, perm + 3));
}

TEST(MemAddTest, RecordsOfTheRangeAndClear)
{
    mem_add_ctx* acc = mem_add_malloc(16, 4, nullptr);
    ASSERT_NE(acc, nullptr);
    uint8_t a[16];
    uint8_t b[16];
    for (int i = 0; i < 16; i++) {
        a[i] = static_cast<uint8_t>(i);
        b[i] = static_cast<uint8_t>(0xf0 + i);
    }
    char text[256];
    // With no digest added, the record text is empty and the call still succeeds.
    ASSERT_EQ(mem_add_get_record(acc, text, sizeof(text)), 0);
    EXPECT_STREQ(text, "");
    mem_add_buf(acc, a, 0);
    mem_add_buf(acc, b, 1);
    // Four slots were reserved and two are filled; the text covers the filled ones only, without
    // separators for the rest.
    ASSERT_EQ(mem_add_get_record(acc, text, sizeof(text)), 0);
    EXPECT_EQ(std::string(text), to_hex(a, 16) + "|" + to_hex(b, 16));
    // Exactly the needed room (2 x 32 digits, one "|", the terminator), then one byte less.
    EXPECT_EQ(mem_add_get_record(acc, text, 66), 0);
    zqtest::LogCapture cap;
    EXPECT_EQ(mem_add_get_record(acc, text, 65), -1);
    EXPECT_STREQ(text, "");
    mem_add_clear(acc);
    ASSERT_EQ(mem_add_get_record(acc, text, sizeof(text)), 0);
    EXPECT_STREQ(text, "");
    // The sums stay across a clear.
    char sums[256];
    ASSERT_EQ(mem_add_get_sum(acc, sums, sizeof(sums)), 0);
    // Position i holds i + (0xf0 + i), so the sums start f0, f2, f4. Clearing drops the records
    // but must leave these totals as they were.
    EXPECT_EQ(std::string(sums).substr(0, 7), "f0,f2,f");
    EXPECT_EQ(mem_add_get_sum(acc, sums, 5), -1);  // too small: empty rather than cut
    EXPECT_STREQ(sums, "");
    mem_add_free(acc);
}

TEST(MemAddTest, NoRecordSlotsStillSums)
{
    mem_add_ctx* acc = mem_add_malloc(32, 0, nullptr);
    ASSERT_NE(acc, nullptr);
    // A slot count of zero is valid and means that sums are kept without any record storage.
    EXPECT_EQ(acc->records, nullptr);
    uint8_t d[32];
    memset(d, 3, sizeof(d));
    mem_add_buf(acc, d, 0);
    mem_add_buf(acc, d, 7);  // no slot is checked when no records are kept
    // Both additions counted, 3 + 3, although slot 7 would be out of range if records were kept.
    EXPECT_EQ(acc->sums[31], 6u);
    char text[16];
    EXPECT_EQ(mem_add_get_record(acc, text, sizeof(text)), 0);
    EXPECT_STREQ(text, "");
    mem_add_free(acc);
    EXPECT_EQ(mem_add_free(nullptr), 0);
}

// A text is accepted only if it has exactly one valid field per position. Whatever the outcome the
// record count goes back to zero, but the sums change only on success, so a bad field at the end
// must not leave the earlier ones applied.
TEST(MemAddTest, SumsTextsAreCheckedBeforeTheyReplaceTheSums)
{
    std::string good;
    // Alternates a small value with the largest 32-bit one, so that both ends of the accepted
    // range are parsed.
    for (int i = 0; i < 16; i++) {
        good += (i ? "," : "") + std::string(i % 2 ? "ffffffff" : "a");
    }
    // Cuts off the last comma and field. The cases below append their own 16th field to this text,
    // so the fault is found only after 15 good fields.
    std::string fifteen = good.substr(0, good.rfind(','));
    struct {
        std::string text;
        int32_t want;
    } cases[] = {
        {good, 0},
        {" a , ffffffff,a,ffffffff,a,ffffffff,a,ffffffff,a,ffffffff,a,ffffffff,a,ffffffff,a,"
         "ffffffff",
         0},                               // blanks around fields are tolerated
        {fifteen, -1},                     // 15 fields
        {good + ",1", -1},                 // 17 fields
        {good + ",", -1},                  // trailing comma: an empty 17th field
        {fifteen + ",100000000", -1},      // above 32 bits
        {fifteen + ",-1", -1},             // sign
        {fifteen + ",zz", -1},             // not hexadecimal
        {fifteen + ",0x1", -1},            // prefix is not hexadecimal text
        {fifteen + ",", -1},               // empty field
        {"", -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        mem_add_ctx* acc = mem_add_malloc(16, 2, nullptr);
        ASSERT_NE(acc, nullptr);
        uint8_t d[16];
        memset(d, 1, sizeof(d));
        // Puts 1 in each sum and one record in the count, so untouched sums can be told apart from
        // sums reset to zero.
        mem_add_buf(acc, d, 0);
        EXPECT_EQ(acc->now_r_count, 1);
        EXPECT_EQ(mem_add_set_sum(acc, c.text.c_str()), c.want);
        EXPECT_EQ(acc->now_r_count, 0);  // in both cases
        if (c.want == 0) {
            EXPECT_EQ(acc->sums[0], 0xau);
            EXPECT_EQ(acc->sums[1], 0xffffffffu);
        } else {
            for (int i = 0; i < 16; i++) {
                EXPECT_EQ(acc->sums[i], 1u);  // unchanged
            }
        }
        mem_add_free(acc);
    }
    zqtest::LogCapture cap;
    // A bad initial text does not make the allocation fail: the caller gets a usable accumulator
    // with zero sums, and the log tells of the rejected text.
    mem_add_ctx* acc = mem_add_malloc(16, 0, fifteen.c_str());
    ASSERT_NE(acc, nullptr);
    EXPECT_TRUE(cap.contains("set_sum [" + fifteen + "] failed"));
    for (int i = 0; i < 16; i++) {
        EXPECT_EQ(acc->sums[i], 0u);
    }
    mem_add_free(acc);
}

// A negative slot count is refused, unlike zero, which means that no records are kept.
TEST(MemAddTest, BadWidthOrSlotCountIsRefused)
{
    zqtest::LogCapture cap;
    EXPECT_EQ(mem_add_malloc(0, 1, nullptr), nullptr);
    EXPECT_EQ(mem_add_malloc(513, 1, nullptr), nullptr);
    EXPECT_EQ(mem_add_malloc(16, -1, nullptr), nullptr);
}

TEST(MemAddDeathTest, NullDigestOrSlotOutsideTheRecordsStopsTheProcess)
{
    // In this style the child process runs the test binary again from the start of this test
    // instead of carrying on from a plain fork.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    mem_add_ctx* acc = mem_add_malloc(16, 2, nullptr);
    ASSERT_NE(acc, nullptr);
    uint8_t d[16] = {};
    EXPECT_DEATH(mem_add_buf(acc, nullptr, 0), "assert failed");
    // With two slots the valid numbers are 0 and 1, so 2 is the first one past the end. Each death
    // happens in a child process, which leaves acc in this process usable and still to be freed.
    EXPECT_DEATH(mem_add_buf(acc, d, 2), "assert failed");
    EXPECT_DEATH(mem_add_buf(acc, d, -1), "assert failed");
    mem_add_free(acc);
}

// ---- difference collector ----

std::vector<mem_diff_byte_rec> byte_records(mem_diff_ctx* diff)
{
    std::vector<mem_diff_byte_rec> out;
    lbuf_iter it;
    lbuf_iter_init(mem_diff_get_list(diff), &it);
    for (void* p = lbuf_iter_next(&it); p != nullptr; p = lbuf_iter_next(&it)) {
        // Copies the record out of the list, so the result stays valid after the collector is
        // freed. The cast holds only for a byte mode collector, because block mode stores another
        // record type.
        out.push_back(*static_cast<mem_diff_byte_rec*>(p));
    }
    return out;
}

// Counterpart of byte_records for collectors made with MDIFF_BS_MODE; it keeps only the offsets.
std::vector<uint64_t> block_records(mem_diff_ctx* diff)
{
    std::vector<uint64_t> out;
    lbuf_iter it;
    lbuf_iter_init(mem_diff_get_list(diff), &it);
    for (void* p = lbuf_iter_next(&it); p != nullptr; p = lbuf_iter_next(&it)) {
        out.push_back(static_cast<mem_diff_bs_rec*>(p)->offset);
    }
    return out;
}

using cmp_fn = int32_t (*)(mem_diff_ctx*, uint64_t, const void*, uint64_t, const void*, uint64_t);

TEST(MemDiffTest, ByteModeLimitsRecordsAndStopModeEndsAtTheLimit)
{
    std::vector<uint8_t> a(64, 0x11);
    std::vector<uint8_t> b = a;
    // Covers two neighbouring differences, 10 and 11, and the very last byte, 63, which a
    // comparison working in larger steps could miss.
    const size_t at[] = {3, 10, 11, 40, 63};
    for (size_t i : at) {
        b[i] = static_cast<uint8_t>(0x80 + i);
    }
    // Outside block mode both comparison functions must follow the same rules, so each runs
    // through the same checks.
    for (cmp_fn cmp : {mem_diff_cmp, mem_diff_cmp_bytes}) {
        mem_diff_ctx* diff = mem_diff_malloc(0, 2);
        ASSERT_NE(diff, nullptr);
        // A full list is no error without stop mode: the call returns 0, goes on counting to 5 and
        // moves the end to 1000 + 64 = 1064.
        EXPECT_EQ(cmp(diff, 1000, a.data(), 64, b.data(), 64), 0);
        EXPECT_EQ(mem_diff_get_count(diff), 5u);
        EXPECT_EQ(mem_diff_get_list_count(diff), 2u);
        EXPECT_EQ(mem_diff_get_status(diff), -3);
        EXPECT_EQ(mem_diff_get_end(diff), 1064u);
        EXPECT_EQ(diff->full, 1);
        auto recs = byte_records(diff);
        ASSERT_EQ(recs.size(), 2u);
        // Record offsets are the base offset plus the index, here 1000 + 3, and the second byte is
        // 0x80 + 3.
        EXPECT_EQ(recs[0].offset, 1003u);
        EXPECT_EQ(recs[0].a, 0x11);
        EXPECT_EQ(recs[0].b, 0x83);
        EXPECT_EQ(recs[1].offset, 1010u);
        // Later comparisons only count.
        EXPECT_EQ(cmp(diff, 2000, a.data(), 64, b.data(), 64), 0);
        EXPECT_EQ(mem_diff_get_count(diff), 10u);
        EXPECT_EQ(mem_diff_get_list_count(diff), 2u);
        EXPECT_EQ(mem_diff_get_end(diff), 2064u);
        mem_diff_free(diff);

        mem_diff_ctx* stop = mem_diff_malloc(MDIFF_STOP_MODE, 2);
        ASSERT_NE(stop, nullptr);
        // In stop mode the record that fills the list ends the comparison, so the differences at
        // 11, 40 and 63 are not counted and the end offset stays where it was.
        EXPECT_EQ(cmp(stop, 1000, a.data(), 64, b.data(), 64), -4);
        EXPECT_EQ(mem_diff_get_status(stop), -4);
        EXPECT_EQ(mem_diff_get_count(stop), 2u);  // ended at the second difference
        EXPECT_EQ(mem_diff_get_list_count(stop), 2u);
        EXPECT_EQ(mem_diff_get_end(stop), 0u);   // not advanced
        mem_diff_free(stop);
    }
}

TEST(MemDiffTest, SmallLimitsStillKeepOneRecord)
{
    uint8_t a[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    uint8_t b[8] = {1, 2, 3, 9, 5, 6, 7, 8};
    // A limit of 0 acts like a limit of 1 and means neither "no records" nor "no limit".
    for (int32_t limit : {0, 1}) {
        mem_diff_ctx* diff = mem_diff_malloc(0, limit);
        ASSERT_NE(diff, nullptr);
        EXPECT_EQ(mem_diff_cmp(diff, 0, a, 8, b, 8), 0);
        EXPECT_EQ(mem_diff_get_list_count(diff), 1u);
        EXPECT_EQ(mem_diff_get_status(diff), -3);
        mem_diff_free(diff);
    }
}

TEST(MemDiffTest, BlockModeRecordsDifferingBlocksOnly)
{
    std::vector<uint8_t> a(4096, 7);
    std::vector<uint8_t> b = a;
    mem_diff_ctx* diff = mem_diff_malloc(MDIFF_BS_MODE, 0);
    ASSERT_NE(diff, nullptr);
    // An equal block adds no count and no record, but it still moves the end offset.
    EXPECT_EQ(mem_diff_cmp(diff, 0, a.data(), 4096, b.data(), 4096), 0);
    EXPECT_EQ(mem_diff_get_end(diff), 4096u);
    EXPECT_EQ(mem_diff_get_list_count(diff), 0u);
    EXPECT_EQ(mem_diff_get_status(diff), 0);
    // Only the last byte differs, so the whole block has to be looked at before it may be called
    // equal.
    b[4095] = 8;
    EXPECT_EQ(mem_diff_cmp(diff, 4096, a.data(), 4096, b.data(), 4096), 0);  // limit 0: kept
    EXPECT_EQ(mem_diff_cmp_bytes(diff, 8192, a.data(), 4096, b.data(), 4096), 0);  // counted
    // Reports a block as different by offset and length, with no buffers to compare. It raises the
    // count to 3 and moves the end to its own offset plus 512, although the list is already full.
    EXPECT_EQ(mem_diff_add_bs(diff, 1 << 20, 512), 0);
    EXPECT_EQ(mem_diff_get_count(diff), 3u);
    EXPECT_EQ(block_records(diff), (std::vector<uint64_t>{4096}));
    EXPECT_EQ(mem_diff_get_status(diff), -3);
    EXPECT_EQ(mem_diff_get_end(diff), (1u << 20) + 512u);
    mem_diff_free(diff);

    mem_diff_ctx* stop = mem_diff_malloc(MDIFF_BS_MODE | MDIFF_STOP_MODE, 2);
    ASSERT_NE(stop, nullptr);
    EXPECT_EQ(mem_diff_add_bs(stop, 0, 10), 0);
    // The second block fills the list of two. It is stored before the call reports the stop, so
    // both offsets are found in the list.
    EXPECT_EQ(mem_diff_add_bs(stop, 10, 10), -4);
    EXPECT_EQ(mem_diff_get_status(stop), -4);
    EXPECT_EQ(block_records(stop), (std::vector<uint64_t>{0, 10}));
    EXPECT_EQ(mem_diff_add_bs(stop, 20, 10), 0);  // past the limit: counted only
    EXPECT_EQ(mem_diff_get_count(stop), 3u);
    mem_diff_free(stop);

    zqtest::LogCapture cap;
    mem_diff_ctx* bytes = mem_diff_malloc(0, 4);
    EXPECT_EQ(mem_diff_add_bs(bytes, 0, 10), -1);  // block mode only
    EXPECT_EQ(mem_diff_get_count(bytes), 0u);
    mem_diff_free(bytes);
}

TEST(MemDiffTest, UnequalLengthsAreAMismatch)
{
    uint8_t a[11] = {};
    for (int32_t flag : {0, static_cast<int>(MDIFF_BS_MODE)}) {
        mem_diff_ctx* diff = mem_diff_malloc(flag, 8);
        ASSERT_NE(diff, nullptr);
        // Both sides point to the same array, so the mismatch can come only from the lengths, 10
        // against 11.
        EXPECT_EQ(mem_diff_cmp(diff, 5, a, 10, a, 11), -2);
        EXPECT_EQ(mem_diff_cmp_bytes(diff, 5, a, 11, a, 10), -2);
        EXPECT_EQ(mem_diff_get_status(diff), -2);
        EXPECT_EQ(mem_diff_get_end(diff), 0u);
        // The mismatch status stays until it is set back by hand.
        mem_diff_set_status(diff, 0);
        EXPECT_EQ(mem_diff_get_status(diff), 0);
        EXPECT_EQ(mem_diff_cmp(diff, 5, a, 0, a, 0), 0);  // empty buffers are equal
        // An empty comparison still moves the end to offset + 0 = 5, whereas the mismatches above
        // left it at 0.
        EXPECT_EQ(mem_diff_get_end(diff), 5u);
        mem_diff_free(diff);
    }
    EXPECT_EQ(mem_diff_free(nullptr), 0);
}

// Allocation hook that fails every request, so the out-of-memory path can be tested without using
// up memory.
void* no_memory(lbuf*)
{
    return nullptr;
}

TEST(MemDiffTest, NoMemoryForARecordGivesStatusMinusOne)
{
    uint8_t a[4] = {1, 2, 3, 4};
    uint8_t b[4] = {1, 0, 3, 0};
    // The hook is not tied to one collector: it is set before either exists and affects both.
    // Passing nullptr further down brings back normal allocation, which the rest of this test
    // depends on.
    mem_diff_set_alloc_fn(no_memory);
    mem_diff_ctx* diff = mem_diff_malloc(0, 8);
    mem_diff_ctx* blocks = mem_diff_malloc(MDIFF_BS_MODE, 8);
    ASSERT_NE(diff, nullptr);
    ASSERT_NE(blocks, nullptr);
    // The failure comes at index 1, the first difference. The comparison ends there with no
    // record, and the end offset does not move.
    EXPECT_EQ(mem_diff_cmp(diff, 0, a, 4, b, 4), -1);
    EXPECT_EQ(mem_diff_get_status(diff), -1);
    EXPECT_EQ(mem_diff_get_end(diff), 0u);
    EXPECT_EQ(mem_diff_get_list_count(diff), 0u);
    EXPECT_EQ(mem_diff_cmp(blocks, 0, a, 4, b, 4), -1);
    EXPECT_EQ(mem_diff_get_status(blocks), -1);
    mem_diff_set_alloc_fn(nullptr);
    // With memory again the same collector records.
    mem_diff_set_status(diff, 0);
    EXPECT_EQ(mem_diff_cmp(diff, 100, a, 4, b, 4), 0);
    // The differences at indexes 1 and 3 are both stored, so the failed attempt left the list
    // usable and without a partial entry.
    EXPECT_EQ(byte_records(diff).size(), 2u);
    mem_diff_free(diff);
    mem_diff_free(blocks);
}

// Random buffers over several comparisons against a model of the rules: every differing byte
// counted, the first max(limit, 1) recorded in order, end after each completed comparison.
TEST(MemDiffTest, RandomComparisonsMatchAModel)
{
    std::mt19937 rng(4242);
    for (int round = 0; round < 40; round++) {
        // Limits run from 0 to 29, which includes the two values that both keep a single record.
        int32_t limit = static_cast<int32_t>(rng() % 30);
        bool use_bytes = rng() % 2;
        mem_diff_ctx* diff = mem_diff_malloc(0, limit);
        ASSERT_NE(diff, nullptr);
        std::vector<mem_diff_byte_rec> model;
        uint64_t count = 0;
        uint64_t off = 0;
        for (int c = 0; c < 5; c++) {
            // Lengths run from 0 to 299, so empty comparisons occur as well.
            size_t len = rng() % 300;
            std::vector<uint8_t> a(len);
            std::vector<uint8_t> b(len);
            for (size_t i = 0; i < len; i++) {
                a[i] = static_cast<uint8_t>(rng());
                // Changes about one byte in eight. The XOR value lies between 1 and 255 and is
                // never 0, so a byte picked for change really differs.
                b[i] = rng() % 8 == 0 ? static_cast<uint8_t>(a[i] ^ (1 + rng() % 255)) : a[i];
                if (a[i] != b[i]) {
                    count++;
                    if (model.size() < static_cast<size_t>(std::max(limit, 1))) {
                        model.push_back({off + i, a[i], b[i]});
                    }
                }
            }
            cmp_fn cmp = use_bytes ? mem_diff_cmp_bytes : mem_diff_cmp;
            EXPECT_EQ(cmp(diff, off, a.data(), len, b.data(), len), 0);
            // Each comparison starts where the one before ended, so the offsets in the model keep
            // rising across calls.
            off += len;
            EXPECT_EQ(mem_diff_get_end(diff), off);
        }
        EXPECT_EQ(mem_diff_get_count(diff), count);
        auto recs = byte_records(diff);
        ASSERT_EQ(recs.size(), model.size());
        for (size_t i = 0; i < recs.size(); i++) {
            EXPECT_EQ(recs[i].offset, model[i].offset);
            EXPECT_EQ(recs[i].a, model[i].a);
            EXPECT_EQ(recs[i].b, model[i].b);
        }
        // The expected status is -3 as soon as one difference was counted, even in a round whose
        // list never reached its limit.
        EXPECT_EQ(mem_diff_get_status(diff), count > 0 ? -3 : 0);
        mem_diff_free(diff);
    }
}

}  // namespace
