// Byte-value counter against a model and Python's Counter, its text forms and table, and the
// pattern writer.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "libpal/basic/pal_err.h"
#include "libpal/basic/pal_mem.h"
#include "libpal/memory/mbuf.h"
#include "libpal/os/pal_file.h"
#include "libpal/tframe/bcount.h"
#include "libpal/tframe/pwrite_fill.h"
#include "support/testfs.h"
#include "support/zqtest.h"

namespace {

// Callers repeat a size and seed to get the same bytes again, which lets an expected result be
// worked out apart from the data handed to the counter.
std::vector<uint8_t> random_bytes(size_t n, uint64_t seed) { return zqtest::mt64_bytes(n, seed); }

// Memory-backed input for mem_read, with two knobs: a cap on the bytes one read returns and an
// offset at which reads start to fail.
struct mem_src {
    std::vector<uint8_t> data;
    uint64_t max_chunk = UINT64_MAX;
    // A negative value switches the failure off.
    int64_t fail_at = -1;
};

// The failure check comes first and looks at the end of the request, so a read fails as soon as it
// would take in the byte at fail_at. With fail_at 3500 the block 2000..3000 succeeds and
// 3000..4000 fails whole. Past the end the answer is 0; otherwise the smallest of request,
// remainder and max_chunk is returned, which gives the counter short reads.
int64_t mem_read(void* user, void* buf, uint64_t len, uint64_t off) {
    auto* s = static_cast<mem_src*>(user);
    if (s->fail_at >= 0 && off + len > static_cast<uint64_t>(s->fail_at)) return -1;
    if (off >= s->data.size()) return 0;
    uint64_t n = std::min<uint64_t>({len, s->data.size() - off, s->max_chunk});
    std::memcpy(buf, s->data.data() + off, n);
    return static_cast<int64_t>(n);
}

// The code set here is what the read-error test expects to find in the caller's errp.
int32_t mem_vperror(void*, errp* e) {
    ERRP_SET(e, -5, "mem source read failed");
    return 0;
}

enum class path { pool, ring, inline_ };
const char* path_name(path p) { return p == path::pool ? "pool" : p == path::ring ? "ring" : "inline"; }

// Stands in for the ring constructor and yields no ring, which is how the tests reach the inline
// path.
mbuf* no_ring(uint64_t, uint32_t) { return nullptr; }

// The hook is set without a counter argument, so it outlives any one counter. Tying it to a scope
// puts the default back even when an ASSERT leaves the test early, and later tests then get their
// ring again. With on_ false neither end touches the hook.
struct inline_path {
    explicit inline_path(bool on) : on_(on) {
        if (on_) file_bcount_set_ring_fn(no_ring);
    }
    ~inline_path() {
        if (on_) file_bcount_set_ring_fn(nullptr);
    }
    bool on_;
};

// Only pointers to the source and the text are stored in the parameters, so both must live until
// the open has used them, and the source for as long as ranges are counted.
file_bcount_param param_for(mem_src* src, uint64_t bs, bool pool, const char* text = "") {
    file_bcount_param p{};
    p.user = src;
    p.read = mem_read;
    p.vperror = mem_vperror;
    p.bs = bs;
    p.use_pool = pool ? 1 : 0;
    p.counts_text = text;
    return p;
}

// Builds the text form independently of the library: 256 lower-case hex fields without padding,
// joined by commas. All-zero counts give 256 times "0" and 255 commas, 511 characters.
std::string counts_text(const uint64_t* c) {
    std::string s;
    char buf[32];
    for (int i = 0; i < 256; ++i) {
        std::snprintf(buf, sizeof(buf), i ? ",%llx" : "%llx", static_cast<unsigned long long>(c[i]));
        s += buf;
    }
    return s;
}

// The vector starts zeroed, so the returned string ends within the buffer even if the call fails.
// EXPECT is used because ASSERT cannot stand in a function that returns a value.
std::string get_text(file_bcount_ctx* c) {
    std::vector<char> t(FILE_BCOUNT_TEXT_SIZE);
    EXPECT_EQ(file_bcount_get_ctx(c, t.data(), t.size()), 0);
    return t.data();
}

// Counts of the data computed by Python's collections.Counter, as the counts text.
std::string python_counts(const std::vector<uint8_t>& data) {
    // The process id keeps test processes running side by side out of each other's files.
    std::string dir = (std::filesystem::temp_directory_path() / ("bcount_py_" + std::to_string(::getpid()))).string();
    std::filesystem::create_directories(dir);
    std::string in = dir + "/data", out = dir + "/out";
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before Python opens it.
    std::ofstream(in, std::ios::binary).write(reinterpret_cast<const char*>(data.data()),
                                              static_cast<std::streamsize>(data.size()));
    // A Counter answers 0 for a missing key, so all 256 fields are printed, in the same unpadded
    // hex form the counter's text uses.
    std::string cmd = "python3 -c \"import collections,sys; c=collections.Counter(open(sys.argv[1],'rb').read()); "
                      "print(','.join('%x' % c[i] for i in range(256)))\" " + in + " > " + out;
    // On a non-zero exit the result stays empty, and the caller reports that as a Python failure.
    // The directory is removed either way.
    int rc = std::system(cmd.c_str());
    std::string s;
    if (rc == 0) std::getline(std::ifstream(out), s);
    std::filesystem::remove_all(dir);
    return s;
}

// ---------------------------------------------------------------------------------------------

// Random data of several sizes over several ranges, every path, short reads: the counts equal
// Python's Counter.
TEST(FileBcount, CountsEqualPythonCounterInEveryPath) {
    zqtest::LogCapture cap;
    const uint64_t bs = 4096;
    // The sizes sit on and beside 32 and the block size. The last one, 86139 bytes, makes seven
    // full ranges of 12288 bytes and an eighth of 123.
    const size_t sizes[] = {1, 31, 32, 33, bs - 1, bs, bs + 1, 7 * 3 * bs + 123};
    std::map<size_t, std::string> want;
    // Python runs once per size, because the expected text does not depend on the path.
    for (size_t size : sizes) want[size] = python_counts(random_bytes(size, size));
    for (path pa : {path::pool, path::ring, path::inline_}) {
        for (size_t size : sizes) {
            mem_src src;
            src.data = random_bytes(size, size);
            // A block of 4096 bytes cannot arrive in one read, so it has to be put together from
            // several.
            src.max_chunk = 1500;
            // Declared before the open and destroyed after the free, so the hook covers the
            // counter's whole life.
            inline_path ip(pa == path::inline_);
            errp e{};
            file_bcount_param p = param_for(&src, bs, pa == path::pool);
            file_bcount_ctx* c = file_bcount_open(&p, &e);
            ASSERT_NE(c, nullptr);
            const uint64_t range_len = 3 * bs;
            for (uint64_t off = 0; off < size; off += range_len)
                ASSERT_EQ(file_bcount_cal(c, off, std::min<uint64_t>(range_len, size - off)), 0)
                    << path_name(pa) << " " << size << ": " << errp2str(&e);
            // Without this check a missing python3 would look like a counting error.
            ASSERT_FALSE(want[size].empty()) << "python3 failed";
            EXPECT_EQ(get_text(c), want[size]) << path_name(pa) << " size " << size;
            file_bcount_free(c);
        }
    }
}

// Runs of one byte value, where a single counter would stall: the interleaved tables still sum
// up right (model: a plain loop).
TEST(FileBcount, CountFunctionAgainstAModel) {
    std::mt19937_64 rng(5);
    for (int round = 0; round < 200; ++round) {
        std::vector<uint8_t> v(rng() % 3000);
        uint8_t run = static_cast<uint8_t>(rng());
        // About three bytes in four repeat the run value and the rest are random, which gives long
        // runs with breaks in them.
        for (auto& b : v) b = rng() % 4 == 0 ? static_cast<uint8_t>(rng()) : run;
        uint64_t model[256] = {}, got[256] = {};
        for (uint8_t b : v) ++model[b];
        // The remainder is below both 31 and the length, so at least one byte is left to count. An
        // empty vector is handled apart because the modulus would be zero.
        size_t skip = v.empty() ? 0 : rng() % std::min<size_t>(v.size(), 31);  // unaligned starts
        // The model has counted the whole vector, so the skipped bytes are taken out again and it
        // describes the same tail the function sees.
        for (size_t i = 0; i < skip; ++i) --model[v[i]];
        file_bcount_count(v.data() + skip, v.size() - skip, got);
        ASSERT_EQ(0, std::memcmp(model, got, sizeof(got))) << round;
    }
}

TEST(FileBcount, ThousandAsAndTheTable) {
    for (path pa : {path::pool, path::ring}) {
        mem_src src;
        src.data.assign(1000, 0x41);
        errp e{};
        // With blocks of 300 the 1000 bytes make three full blocks and one of 100.
        file_bcount_param p = param_for(&src, 300, pa == path::pool);
        file_bcount_ctx* c = file_bcount_open(&p, &e);
        ASSERT_NE(c, nullptr);
        ASSERT_EQ(file_bcount_cal(c, 0, 1000), 0);
        EXPECT_EQ(c->counts[0x41], 1000u);
        // The sum over all values shows that no byte was also counted under another value.
        uint64_t total = 0;
        for (uint64_t n : c->counts) total += n;
        EXPECT_EQ(total, 1000u) << path_name(pa);
        std::string t = get_text(c);
        char* table = file_bcount_report(t.c_str());
        ASSERT_NE(table, nullptr);
        // The table belongs to the caller, so it is copied and released before the checks.
        std::string s = table;
        os_free(table);
        // Searching backwards from position 0 can match only at the start, which makes this a
        // prefix check.
        EXPECT_EQ(s.rfind("Hex\tDec\tChr\tNo\t%\n", 0), 0u);
        // The leading newline ties the match to the start of a row. The rows checked after it show
        // where a dot replaces the character: 7E is still printed as itself, 0A and 7F are not.
        EXPECT_NE(s.find("\n41\t65\tA\t1000\t100.00%\n"), std::string::npos);
        EXPECT_NE(s.find("\n0A\t10\t.\t0\t0.00%\n"), std::string::npos);
        EXPECT_NE(s.find("\n7E\t126\t~\t0\t0.00%\n"), std::string::npos);
        EXPECT_NE(s.find("\n7F\t127\t.\t0\t0.00%\n"), std::string::npos);
        // One header line and 256 rows, each ended by a newline.
        EXPECT_EQ(std::count(s.begin(), s.end(), '\n'), 257);
        file_bcount_free(c);
    }
}

TEST(FileBcount, ReportRefusesTextsWithout256Fields) {
    uint64_t c[256] = {};
    std::string t = counts_text(c);
    // The last field is ",0", so cutting two characters leaves 255 fields.
    std::string t255 = t.substr(0, t.size() - 2);
    EXPECT_EQ(file_bcount_report(t255.c_str()), nullptr);
    EXPECT_EQ(file_bcount_report((t + ",0").c_str()), nullptr);
    EXPECT_EQ(file_bcount_report(""), nullptr);
    // No bytes at all: every share is 0/0.
    char* table = file_bcount_report(t.c_str());
    ASSERT_NE(table, nullptr);
    EXPECT_NE(std::string(table).find("\n00\t0\t.\t0\tnan%\n"), std::string::npos);
    os_free(table);
}

// Two ranges, the second counted by a new counter restored from the first's text: the same
// counts as one counter over both.
TEST(FileBcount, ResumeFromTheCountsText) {
    mem_src src;
    src.data = random_bytes(20000, 8);
    for (bool pool : {false, true}) {
        errp e{};
        file_bcount_param p = param_for(&src, 1024, pool);
        file_bcount_ctx* one = file_bcount_open(&p, &e);
        // With blocks of 1024 the cut at 10000 falls inside a block, so the second range starts
        // unaligned.
        ASSERT_EQ(file_bcount_cal(one, 0, 10000), 0);
        ASSERT_EQ(file_bcount_cal(one, 10000, 10000), 0);
        file_bcount_ctx* a = file_bcount_open(&p, &e);
        ASSERT_EQ(file_bcount_cal(a, 0, 10000), 0);
        // The text is kept in its own string because the first counter is freed before the second
        // is opened from it.
        std::string mid = get_text(a);
        file_bcount_free(a);
        file_bcount_param p2 = param_for(&src, 1024, pool, mid.c_str());
        file_bcount_ctx* b = file_bcount_open(&p2, &e);
        ASSERT_NE(b, nullptr);
        ASSERT_EQ(file_bcount_cal(b, 10000, 10000), 0);
        EXPECT_EQ(get_text(b), get_text(one));
        file_bcount_free(b);
        file_bcount_free(one);
    }
}

// A counts text that cannot be restored fails the open: starting from zero would report the
// counts of part of the input as those of all of it.
TEST(FileBcount, RefusedCountsTextFailsTheOpen) {
    mem_src src;
    uint64_t c[256] = {};
    std::string good = counts_text(c);
    // In order: 255 fields, 257 fields, a first field that is not hex, and a text that begins with
    // two commas and so has empty fields.
    const std::string bad[] = {good.substr(0, good.size() - 2), good + ",1", "x" + good.substr(1), "," + good.substr(1)};
    for (const std::string& t : bad) {
        errp e{};
        file_bcount_param p = param_for(&src, 64, false, t.c_str());
        EXPECT_EQ(file_bcount_open(&p, &e), nullptr) << t.substr(0, 20);
        EXPECT_EQ(e.code, -2);
    }
    errp e{};
    // One more than the largest signed 32-bit value is refused as a block size, while 0 selects
    // the default of 0x200000 bytes.
    file_bcount_param p = param_for(&src, 0x80000000ULL, false);
    EXPECT_EQ(file_bcount_open(&p, &e), nullptr);
    p = param_for(&src, 0, false);
    file_bcount_ctx* ctx = file_bcount_open(&p, &e);
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(ctx->bs, 0x200000u);
    file_bcount_free(ctx);
}

// A range longer than the ring or pool made for the first range is refused at once with a
// clear error: the ring is never written past its end and nothing waits.
TEST(FileBcount, RangeOverCapacityIsRefused) {
    for (path pa : {path::pool, path::ring, path::inline_}) {
        zqtest::LogCapture cap;
        mem_src src;
        src.data = random_bytes(100000, 9);
        inline_path ip(pa == path::inline_);
        errp e{};
        file_bcount_param p = param_for(&src, 1000, pa == path::pool);
        file_bcount_ctx* c = file_bcount_open(&p, &e);
        // The first range fixes the capacity: 4500 bytes round up to five blocks of 1000. A range
        // of 5001 is then one byte too long, and 5000 still fits although it is longer than the
        // first.
        ASSERT_EQ(file_bcount_cal(c, 0, 4500), 0);
        EXPECT_EQ(c->max_len, 5000u);
        EXPECT_EQ(file_bcount_cal(c, 4500, 5001), -1);
        EXPECT_EQ(e.code, -2) << path_name(pa);
        EXPECT_NE(std::string(errp2str(&e)).find("5001"), std::string::npos) << errp2str(&e);
        ASSERT_EQ(file_bcount_cal(c, 4500, 5000), 0);
        uint64_t total = 0;
        for (uint64_t n : c->counts) total += n;
        // 4500 and 5000 bytes; the refused range has added nothing.
        EXPECT_EQ(total, 9500u);
        file_bcount_free(c);
    }
}

TEST(FileBcount, ReadErrorsAndEndOfSource) {
    for (path pa : {path::pool, path::ring, path::inline_}) {
        zqtest::LogCapture cap;
        mem_src src;
        src.data = random_bytes(5000, 10);
        // The fourth block spans 3000..4000 and takes in this offset, so three blocks are counted
        // before the error.
        src.fail_at = 3500;
        inline_path ip(pa == path::inline_);
        errp e{};
        file_bcount_param p = param_for(&src, 1000, pa == path::pool);
        file_bcount_ctx* c = file_bcount_open(&p, &e);
        EXPECT_EQ(file_bcount_cal(c, 0, 5000), -1);
        EXPECT_EQ(e.code, -5) << path_name(pa);
        uint64_t total = 0;
        for (uint64_t n : c->counts) total += n;
        EXPECT_EQ(total, 3000u) << path_name(pa);  // the blocks before the failing one
        src.fail_at = -1;
        // The range starts exactly at the end of the data, where mem_read returns 0. That is
        // reported with a code of its own, and the counter still accepts calls after the earlier
        // failure.
        EXPECT_EQ(file_bcount_cal(c, 5000, 1000), -1);
        EXPECT_EQ(e.code, -110);
        file_bcount_free(c);
    }
}

// ---------------------------------------------------------------------------------------------
// Pattern writer.

struct sink {
    std::vector<uint8_t> data;
    // Offset and requested length of the calls, including one that fails or is accepted in part.
    std::vector<std::pair<uint64_t, uint64_t>> calls;
    uint64_t accept_half_from = UINT64_MAX;  // calls from this index on accept half the chunk
    // Zero-based call index that fails; -1 matches none.
    int fail_call = -1;
};

// The index is taken before the call is recorded, so the first call is 0. A failing call is
// recorded but stores nothing. Growing the data fills any gap before the offset with zeros.
int64_t sink_write(void* user, const void* buf, uint64_t len, uint64_t off) {
    auto* s = static_cast<sink*>(user);
    int idx = static_cast<int>(s->calls.size());
    s->calls.push_back({off, len});
    if (idx == s->fail_call) return -1;
    uint64_t n = static_cast<uint64_t>(idx) >= s->accept_half_from ? len / 2 : len;
    if (s->data.size() < off + n) s->data.resize(off + n);
    std::memcpy(s->data.data() + off, buf, n);
    return static_cast<int64_t>(n);
}

int32_t sink_vperror(void*, errp* e) {
    ERRP_SET(e, -4, "sink write failed");
    return 0;
}

// The writer keeps pointers to the sink and the errp, so both must outlive it. The caller frees
// the writer.
pwritex_ctx* sink_writer(sink* s, errp* e, int32_t fill, uint64_t len) {
    pwritex_ctx* w = pwritex_new();
    w->write = sink_write;
    w->vperror = sink_vperror;
    w->errp = e;
    EXPECT_EQ(pwritex_init(w, s, fill, len), 0);
    return w;
}

TEST(Pwritex, ChunksOfTheBufferAndEveryChunkCarriesThePattern) {
    sink s;
    errp e{};
    pwritex_ctx* w = sink_writer(&s, &e, 0x5a, 4096);
    // 10000 bytes through a 4096-byte buffer go out as 4096, 4096 and 1808, starting at 100, 4196
    // and 8292.
    EXPECT_EQ(pwritex_exec(w, 100, 10000), 10000);
    ASSERT_EQ(s.calls.size(), 3u);
    EXPECT_EQ(s.calls[0], (std::pair<uint64_t, uint64_t>{100, 4096}));
    EXPECT_EQ(s.calls[1], (std::pair<uint64_t, uint64_t>{4196, 4096}));
    EXPECT_EQ(s.calls[2], (std::pair<uint64_t, uint64_t>{8292, 1808}));
    ASSERT_EQ(s.data.size(), 10100u);
    for (size_t i = 100; i < s.data.size(); ++i) ASSERT_EQ(s.data[i], 0x5a) << i;
    // A second range writes the pattern again.
    EXPECT_EQ(pwritex_exec(w, 0, 100), 100);
    // These bytes were zeros from the sink's growth, so the pattern here can come only from the
    // second range.
    for (size_t i = 0; i < 100; ++i) ASSERT_EQ(s.data[i], 0x5a) << i;
    EXPECT_EQ(pwritex_exec(w, 0, 0), 0);
    pwritex_free(w);
}

TEST(Pwritex, RandomDataIsNewForEveryChunk) {
    sink s;
    errp e{};
    pwritex_ctx* w = sink_writer(&s, &e, PWRITEX_FILL_RANDOM, 4096);
    EXPECT_EQ(pwritex_exec(w, 0, 3 * 4096), 3 * 4096);
    ASSERT_EQ(s.data.size(), 3u * 4096);
    // Neighbouring chunks would be equal if the buffer were filled once and sent again.
    EXPECT_NE(0, std::memcmp(s.data.data(), s.data.data() + 4096, 4096));
    EXPECT_NE(0, std::memcmp(s.data.data() + 4096, s.data.data() + 8192, 4096));
    std::array<int, 256> seen{};
    for (uint8_t b : s.data) seen[b] = 1;
    // Over 12288 random bytes a value turns up about 48 times on average, so 200 distinct values
    // leave a wide margin.
    EXPECT_GT(std::count(seen.begin(), seen.end(), 1), 200);
    pwritex_free(w);
}

TEST(Pwritex, ShortWriteEndsWithTheBytesSoFarAndFailuresFillErrp) {
    sink s;
    s.accept_half_from = 1;
    errp e{};
    pwritex_ctx* w = sink_writer(&s, &e, 1, 4096);
    // The second call takes 2048 of 4096 bytes, and the writer returns 6144 without a third call.
    EXPECT_EQ(pwritex_exec(w, 0, 10000), 4096 + 2048);
    EXPECT_EQ(s.calls.size(), 2u);

    sink f;
    f.fail_call = 1;
    pwritex_ctx* w2 = sink_writer(&f, &e, 2, 1000);
    // The first 1000 bytes went through, yet the error wins over the partial count.
    EXPECT_EQ(pwritex_exec(w2, 0, 5000), -1);
    EXPECT_EQ(e.code, -4);

    // Refusals: no buffer, a bad fill.
    pwritex_ctx* w3 = pwritex_new();
    w3->errp = &e;
    EXPECT_EQ(pwritex_exec(w3, 0, 10), -1);
    EXPECT_EQ(e.code, -2);
    EXPECT_EQ(pwritex_init(w3, &f, 257, 10), -1);
    EXPECT_EQ(pwritex_init(w3, &f, -1, 10), -1);
    EXPECT_EQ(w3->buffer_len, 0u);
    pwritex_free(w3);
    pwritex_free(w2);
    pwritex_free(w);
}

// Without a write callback the writer writes to the os_file: a byte fill and random data over
// a file leave its size and change its content.
TEST(Pwritex, OverAFileWithTheFileLayer) {
    std::string path = (std::filesystem::temp_directory_path() / ("pwritex_" + std::to_string(::getpid()))).string();
    const size_t size = 3 * 4096 + 700;
    std::vector<uint8_t> orig = random_bytes(size, 77);
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(orig.data()), size);
    // The second pass overwrites the 0xee bytes left by the first, not the original content.
    for (int32_t fill : {0xee, PWRITEX_FILL_RANDOM}) {
        os_file* f = os_file_open(path.c_str(), OS_FILE_RDWR);
        ASSERT_NE(f, nullptr);
        errp e{};
        pwritex_ctx* w = pwritex_new();
        w->errp = &e;
        ASSERT_EQ(pwritex_init(w, f, fill, 4096), 0);
        EXPECT_EQ(pwritex_exec(w, 0, size), static_cast<int64_t>(size));
        pwritex_free(w);
        os_file_close(f);
        std::ifstream in(path, std::ios::binary);
        // The extra parentheses keep this from being parsed as a function declaration.
        std::vector<uint8_t> now((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        ASSERT_EQ(now.size(), size);
        if (fill < 256) {
            for (size_t i = 0; i < size; ++i) ASSERT_EQ(now[i], fill) << i;
        } else {
            size_t same = 0;
            for (size_t i = 0; i < size; ++i) same += now[i] == orig[i];
            // Random bytes match the original by chance about once in 256, some 51 of the 12988,
            // well below the limit of 259.
            EXPECT_LT(same, size / 50);
            EXPECT_NE(0, std::memcmp(now.data(), now.data() + 4096, 4096));
        }
    }
    std::filesystem::remove(path);
}

}  // namespace
