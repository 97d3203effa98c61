// Diff and sync end to end against the real binary, with `cmp -l` as the oracle of the
// differences and `cmp` of the equality a sync must reach. The fault shim proves that a sync
// writes only the blocks that differ (a write into an equal range would fail the job), turns a
// write into a short one, and puts bad sectors under the digest and direct comparisons.
#include <algorithm>
#include <set>
#include <sstream>

#include "zqdd_copy_run.h"

namespace {

using namespace zqdd_test;

using env_list = std::vector<std::pair<std::string, std::string>>;

constexpr int64_t k_mbs = 4096;

// Small digest blocks and steps, so a few hundred KiB take many steps: 8 blocks per step,
// copies and comparisons in pieces of 16 KiB.
std::vector<std::string> digest_args(const std::string& mode) {
    std::vector<std::string> a;
    if (mode == "sync")
        a.push_back("sync_mode=auto");
    else
        a.push_back("diff_mode=" + mode);
    a.insert(a.end(), {"mbs=4096", "bs_count=8", "bs=16384"});
    return a;
}

std::vector<std::string> mode_args(const std::string& mode) {
    if (mode == "bin") return {"diff_mode=bin", "bs=16384"};
    return digest_args(mode);
}

struct cmp_diff {
    uint64_t off;  // 0-based
    unsigned a;
    unsigned b;
};

// One line per differing byte of `cmp -l` (1-based offset, octal bytes), read back.
std::vector<cmp_diff> parse_cmp_l(const std::string& text) {
    std::vector<cmp_diff> v;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream l(line);
        uint64_t off = 0;
        std::string a, b;
        if (!(l >> off >> a >> b)) continue;
        v.push_back({off - 1, static_cast<unsigned>(std::stoul(a, nullptr, 8)), static_cast<unsigned>(std::stoul(b, nullptr, 8))});
    }
    return v;
}

std::string hex(uint64_t v) {
    char b[32];
    std::snprintf(b, sizeof b, "0x%llx", static_cast<unsigned long long>(v));
    return b;
}

// The "Offsets:" lines of a report.
std::vector<std::string> offset_lines(const std::string& out) {
    std::vector<std::string> v;
    const size_t at = out.find("Offsets:\n");
    if (at == std::string::npos) return v;
    std::istringstream in(out.substr(at + 9));
    std::string line;
    while (std::getline(in, line) && line.rfind("0x", 0) == 0) v.push_back(line);
    return v;
}

class DiffTest : public CopyTest {
protected:
    std::vector<cmp_diff> cmp_l(const std::string& a, const std::string& b) {
        const run_result r = sh("cmp -l '" + a + "' '" + b + "' 2>/dev/null; true");
        return parse_cmp_l(r.out);
    }
    bool same(const std::string& a, const std::string& b) { return sh("cmp -s '" + a + "' '" + b + "'").code == 0; }

    run_result run(std::vector<std::string> args, const env_list& env = {}, const std::string& in = "") {
        run_spec s;
        s.args = std::move(args);
        s.env = env;
        s.in = in;
        return zqdd(s);
    }
    run_result diff(const std::string& mode, const std::string& a, const std::string& b,
                    std::vector<std::string> extra = {}, const env_list& env = {}) {
        std::vector<std::string> args = mode_args(mode);
        args.push_back("if=" + a);
        args.push_back("of=" + b);
        args.insert(args.end(), extra.begin(), extra.end());
        return run(args, env);
    }

    // Writes of the shim that failed (one log line each).
    size_t faults() const {
        std::istringstream log(slurp(path("faults")));
        std::string op;
        long long off = 0;
        size_t len = 0;
        int eno = 0;
        size_t n = 0;
        while (log >> op >> off >> len >> eno) ++n;
        return n;
    }
    env_list faults_on(const std::string& file, const char* op, long long start, long long end, bool short_write = false,
                       const char* eno = "EIO") const {
        env_list e{{"ZQ_FAULT_PATH", file},        {"ZQ_FAULT_OP", op},
                   {"ZQ_FAULT_ERRNO", eno},        {"ZQ_FAULT_START", std::to_string(start)},
                   {"ZQ_FAULT_END", std::to_string(end)}, {"ZQ_FAULT_LOG", path("faults")}};
        if (short_write) e.emplace_back("ZQ_FAULT_SHORT", "1");
        return fault_env(e);
    }

    // A pair of files: b is a with the given bytes changed (XOR 0x5a).
    void pair(size_t n, const std::vector<size_t>& flips, uint32_t seed = 11) {
        const std::string data = make_data(n, seed);
        std::string other = data;
        for (size_t f : flips) other[f] = static_cast<char>(other[f] ^ 0x5a);
        spit(path("a"), data);
        spit(path("b"), other);
    }
};

const char* const k_all_modes[] = {"bs", "byte", "bin"};

// ---------------------------------------------------------------------------------------------
// Diff.

TEST_F(DiffTest, EqualFilesAreTheSameInEveryMode) {
    for (size_t n : {size_t{0}, size_t{1}, size_t{4095}, size_t{300000}}) {
        pair(n, {});
        for (const char* mode : k_all_modes) {
            SCOPED_TRACE(std::string(mode) + " " + std::to_string(n));
            const run_result r = diff(mode, path("a"), path("b"));
            EXPECT_EQ(r.code, 0) << r.err;
            EXPECT_EQ(r.out, "diff_same=[YES]\n");
        }
    }
}

TEST_F(DiffTest, OneFlippedByteIsReportedWithItsOffsetAndBothBytes) {
    for (size_t at : {size_t{0}, size_t{4095}, size_t{4096}, size_t{123457}, size_t{299999}}) {
        pair(300000, {at});
        const auto want = cmp_l(path("a"), path("b"));
        ASSERT_EQ(want.size(), 1u);
        char byte_line[64];
        std::snprintf(byte_line, sizeof byte_line, "%s:\t %02x %02x", hex(want[0].off).c_str(), want[0].a, want[0].b);
        for (const char* mode : {"byte", "bin"}) {
            SCOPED_TRACE(std::string(mode) + " at " + std::to_string(at));
            const run_result r = diff(mode, path("a"), path("b"));
            EXPECT_EQ(r.code, 5) << r.err;
            EXPECT_TRUE(has(r.out, "diff_same=[NO not same!!!]\n")) << r.out;
            EXPECT_EQ(offset_lines(r.out), std::vector<std::string>{byte_line}) << r.out;
            EXPECT_TRUE(has(r.out, "1 Show, 1 (1")) << r.out;
        }
        SCOPED_TRACE(std::string("bs at ") + std::to_string(at));
        const run_result r = diff("bs", path("a"), path("b"));
        EXPECT_EQ(r.code, 5) << r.err;
        EXPECT_EQ(offset_lines(r.out), std::vector<std::string>{hex(want[0].off / k_mbs * k_mbs)}) << r.out;
        // One block of the 74 (73 whole ones and a last one of 992 bytes), its own length.
        const std::string size = at >= 299008 ? "(992" : "(4.0K";
        EXPECT_TRUE(has(r.out, "1 Show, 1 " + size)) << r.out;
        EXPECT_TRUE(has(r.out, "1.351%")) << r.out;
    }
}

TEST_F(DiffTest, SeveralDifferencesAreCountedAndTheFirstOnesShown) {
    // Differences in several steps and blocks, two of them in one block.
    const std::vector<size_t> flips{10, 20, 5000, 40000, 40001, 200000, 262143};
    pair(262144, flips);
    const auto want = cmp_l(path("a"), path("b"));
    ASSERT_EQ(want.size(), flips.size());
    for (const char* mode : {"byte", "bin"}) {
        SCOPED_TRACE(mode);
        const run_result r = diff(mode, path("a"), path("b"), {"diff_max_count=3"});
        EXPECT_EQ(r.code, 5) << r.err;
        std::vector<std::string> lines;
        for (size_t i = 0; i < 3; ++i) {
            char l[64];
            std::snprintf(l, sizeof l, "%s:\t %02x %02x", hex(want[i].off).c_str(), want[i].a, want[i].b);
            lines.push_back(l);
        }
        EXPECT_EQ(offset_lines(r.out), lines) << r.out;
        EXPECT_TRUE(has(r.out, "3 Show, 7 (7) difference(s) found, 0.003%")) << r.out;
    }
    // Block mode: the differing blocks, each once, in order.
    std::set<uint64_t> blocks;
    for (const auto& d : want) blocks.insert(d.off / k_mbs * k_mbs);
    std::vector<std::string> lines;
    for (uint64_t b : blocks) lines.push_back(hex(b));
    const run_result r = diff("bs", path("a"), path("b"), {"diff_max_count=100"});
    EXPECT_EQ(r.code, 5) << r.err;
    EXPECT_EQ(offset_lines(r.out), lines) << r.out;
    EXPECT_TRUE(has(r.out, std::to_string(blocks.size()) + " Show, " + std::to_string(blocks.size()) + " (20.0K)"))
        << r.out;
}

TEST_F(DiffTest, UnequalLengthsGiveStatusSix) {
    const std::string data = make_data(100000, 3);
    spit(path("long"), data);
    spit(path("short"), data.substr(0, 70001));
    for (const char* mode : k_all_modes) {
        SCOPED_TRACE(mode);
        for (const auto& [a, b] : {std::pair{"long", "short"}, std::pair{"short", "long"}}) {
            const run_result r = diff(mode, path(a), path(b));
            EXPECT_EQ(r.code, 6) << r.err;
            EXPECT_EQ(r.out, "diff_same=[Unequal length]\n");
        }
    }
    // A difference inside the common part is the stronger verdict.
    std::string other = data.substr(0, 70001);
    other[500] = static_cast<char>(other[500] ^ 1);
    spit(path("short"), other);
    for (const char* mode : k_all_modes) {
        SCOPED_TRACE(mode);
        const run_result r = diff(mode, path("long"), path("short"));
        EXPECT_EQ(r.code, 5) << r.err;
        EXPECT_TRUE(has(r.out, "diff_same=[NO not same!!!]")) << r.out;
    }
}

TEST_F(DiffTest, DirectDiffOfAPipeOrFifoEndsWhenBothSidesEnd) {
    const std::string data = make_data(200000, 5);
    spit(path("a"), data);
    std::string other = data;
    other[150000] = static_cast<char>(other[150000] ^ 0x80);
    spit(path("b"), other);
    spit(path("short"), data.substr(0, 123456));
    const std::string bin = zqdd_bin();
    struct tcase {
        const char* name;
        std::string cmd;
        int code;
        const char* first;
    };
    const tcase cases[] = {
        {"PipeEqual", "cat '" + path("a") + "' | '" + bin + "' of='" + path("a") + "' diff_mode=bin bs=16384", 0,
         "diff_same=[YES]\n"},
        {"PipeDiffers", "cat '" + path("b") + "' | '" + bin + "' of='" + path("a") + "' diff_mode=bin bs=16384", 5,
         "diff_same=[NO not same!!!]\n"},
        {"PipeShorter", "cat '" + path("short") + "' | '" + bin + "' of='" + path("a") + "' diff_mode=bin bs=16384", 6,
         "diff_same=[Unequal length]\n"},
        {"PipeLonger", "cat '" + path("a") + "' | '" + bin + "' of='" + path("short") + "' diff_mode=bin bs=16384", 6,
         "diff_same=[Unequal length]\n"},
        {"FifoOutput",
         "mkfifo '" + path("fifo") + "' && { cat '" + path("b") + "' > '" + path("fifo") + "' & } && '" + bin +
             "' if='" + path("a") + "' of='" + path("fifo") + "' diff_mode=bin bs=16384; s=$?; rm -f '" +
             path("fifo") + "'; exit $s",
         5, "diff_same=[NO not same!!!]\n"},
    };
    for (const tcase& c : cases) {
        SCOPED_TRACE(c.name);
        const run_result r = sh(c.cmd, 60);
        ASSERT_FALSE(r.timed_out);
        EXPECT_EQ(r.code, c.code) << r.err;
        EXPECT_EQ(r.out.rfind(c.first, 0), 0u) << r.out;
        if (c.code == 5) {
            EXPECT_TRUE(has(r.out, hex(150000) + ":\t")) << r.out;
        }
    }
    // The digest modes cannot read a pipe twice: refused with a clear message.
    const run_result r = sh("cat '" + path("a") + "' | '" + bin + "' of='" + path("a") + "' diff_mode=bs", 60);
    EXPECT_EQ(r.code, 1);
    EXPECT_TRUE(has(r.err, "use diff_mode=bin")) << r.err;
}

TEST_F(DiffTest, ABadSectorIsNeverEquality) {
    pair(300000, {});
    // Equal files, but the input cannot be read in its second step: a read failure, no verdict.
    struct tcase {
        const char* mode;
        std::vector<std::string> extra;
        long long at;
    };
    const tcase cases[] = {
        {"bs", {}, 20000},                   // the first step: nothing compared yet, no retry
        {"byte", {"conv=noerror"}, 100000},  // a later step: no retry with noerror
        {"bin", {}, 1000},
        {"bin", {"conv=noerror"}, 200000},
    };
    for (const tcase& c : cases) {
        SCOPED_TRACE(std::string(c.mode) + " " + std::to_string(c.at));
        const run_result r = diff(c.mode, path("a"), path("b"), c.extra, faults_on(path("a"), "read", c.at, c.at + 1));
        EXPECT_EQ(r.code, 3) << r.err;
        EXPECT_FALSE(has(r.out, "diff_same=[YES]")) << r.out;
        EXPECT_GE(faults(), 1u);
        unlink(path("faults").c_str());
    }
}

TEST_F(DiffTest, AStopDuringADiffEndsWithEightAndNoVerdict) {
    pair(2000000, {});
    run_spec s;
    s.args = {"diff_mode=bin", "bs=16384", "if=" + path("a"), "of=" + path("b")};
    // Every read of the input is slowed down, none fails.
    s.env = faults_on(path("a"), "read", 1LL << 40, (1LL << 40) + 1);
    s.env.emplace_back("ZQ_FAULT_DELAY_MS", "20");
    proc p(zqdd_bin(), s, dir_);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    kill(p.pid(), SIGTERM);
    const run_result r = p.wait();
    EXPECT_EQ(r.code, 8) << r.err;
    EXPECT_FALSE(has(r.out, "diff_same=[YES]")) << r.out;
}

// ---------------------------------------------------------------------------------------------
// Sync.

TEST_F(DiffTest, SyncMakesTheOutputEqualToTheInput) {
    const size_t n = 300000;
    const std::string data = make_data(n, 21);
    struct tcase {
        const char* name;
        std::string out;
        int64_t rewritten;  // bytes the sync writes
    };
    auto flip = [&](std::vector<size_t> at) {
        std::string s = data;
        for (size_t i : at) s[i] = static_cast<char>(s[i] ^ 0x33);
        return s;
    };
    const tcase cases[] = {
        {"Equal", data, 0},
        {"OneFlippedByte", flip({150000}), 4096},
        {"FirstAndLastByte", flip({0, n - 1}), 4096 + 992},
        {"SeveralBlocksSeveralSteps", flip({5, 4100, 70000, 70001, 200000}), 4 * 4096},
        {"ShorterOutput", data.substr(0, 100000), 200000},
        {"ShorterOutputDiffering", flip({50}).substr(0, 100001), 4096 + 199999},
        {"LongerOutput", data + make_data(77777, 9), 0},
        {"EmptyOutput", std::string(), static_cast<int64_t>(n)},
    };
    for (const tcase& c : cases) {
        SCOPED_TRACE(c.name);
        spit(path("in"), data);
        spit(path("out"), c.out);
        std::vector<std::string> args = digest_args("sync");
        args.push_back("if=" + path("in"));
        args.push_back("of=" + path("out"));
        const run_result r = run(args);
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_TRUE(same(path("in"), path("out")));
        EXPECT_TRUE(has(r.err, "Check " + std::to_string(n) + " (")) << r.err;
        EXPECT_TRUE(has(r.err, "Sync " + std::to_string(c.rewritten) + " (")) << r.err;
        EXPECT_EQ(r.out, "");
    }
}

// Zero blocks of the input are written over the output's data (the output keeps its old
// contents, so no hole may stand in for them).
TEST_F(DiffTest, SyncWritesTheInputsZeroBlocks) {
    std::string data = make_data(200000, 71);
    std::fill(data.begin() + 8192, data.begin() + 150000, '\0');
    spit(path("in"), data);
    spit(path("out"), make_data(250000, 72));
    std::vector<std::string> args = digest_args("sync");
    args.insert(args.end(), {"if=" + path("in"), "of=" + path("out")});
    const run_result r = run(args);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(same(path("in"), path("out")));
}

TEST_F(DiffTest, SyncWritesOnlyTheBlocksThatDiffer) {
    const std::string data = make_data(300000, 31);
    std::string other = data;
    for (size_t at : {size_t{1000}, size_t{250000}}) other[at] = static_cast<char>(other[at] ^ 1);
    std::vector<std::string> args = digest_args("sync");
    args.push_back("if=" + path("in"));
    args.push_back("of=" + path("out"));
    // A failed write ends the job at once (conv=noerror: no retry).
    args.push_back("conv=noerror");
    // A write anywhere in [4096, 245760), where both files agree, would fail the job.
    spit(path("in"), data);
    spit(path("out"), other);
    run_result r = run(args, faults_on(path("out"), "write", 4096, 245760));
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(faults(), 0u);
    EXPECT_TRUE(same(path("in"), path("out")));
    // The control: the same window over a differing block catches the sync's write.
    spit(path("out"), other);
    r = run(args, faults_on(path("out"), "write", 250000, 250001));
    EXPECT_NE(r.code, 0) << r.err;
    EXPECT_GE(faults(), 1u);
    unlink(path("faults").c_str());
    // hash_mode=md5 has no per-block records: every step is copied whole, so a window over an
    // equal range sees a write, and the sync still ends equal.
    spit(path("out"), other);
    std::vector<std::string> md5{"hash_mode=md5"};
    md5.insert(md5.end(), args.begin(), args.end());
    r = run(md5, faults_on(path("out"), "write", 100000, 100001));
    EXPECT_NE(r.code, 0) << r.err;
    r = run(md5);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(same(path("in"), path("out")));
    EXPECT_TRUE(has(r.err, "Sync 300000 (")) << r.err;
}

// count=, skip= and seek= are in blocks of the bs given (16 KiB here), whatever the comparison
// step (32 KiB): a difference at 40,000 lies in the third block.
TEST_F(DiffTest, CountAndSkipAreInTheUsersBlocks) {
    const std::string data = make_data(100000, 43);
    std::string other = data;
    other[40000] = static_cast<char>(other[40000] ^ 1);
    spit(path("in"), data);
    spit(path("out"), other);
    const struct {
        const char* mode;
        std::vector<std::string> extra;
        int code;
    } rows[] = {
        {"bs", {"count=2"}, 0},           {"bs", {"count=3"}, 5},
        {"bin", {"count=2"}, 0},          {"bin", {"count=3"}, 5},
        {"bs", {"skip=3", "seek=3"}, 0},  {"bs", {"skip=2", "seek=2"}, 5},
        {"bin", {"skip=3", "seek=3"}, 0}, {"bin", {"skip=2", "seek=2"}, 5},
    };
    for (const auto& w : rows) {
        std::vector<std::string> args = digest_args(w.mode);
        args.insert(args.end(), {"if=" + path("in"), "of=" + path("out")});
        args.insert(args.end(), w.extra.begin(), w.extra.end());
        SCOPED_TRACE(std::string(w.mode) + " " + w.extra[0]);
        const run_result r = run(args);
        EXPECT_EQ(r.code, w.code) << r.err;
    }
    EXPECT_EQ(slurp(path("out")), other);
}

TEST_F(DiffTest, SyncWithCountKeepsTheRestOfTheOutput) {
    const std::string data = make_data(300000, 41);
    std::string other = data;
    other[10] = static_cast<char>(other[10] ^ 1);
    other[290000] = static_cast<char>(other[290000] ^ 1);
    other += make_data(5000, 2);
    spit(path("in"), data);
    spit(path("out"), other);
    std::vector<std::string> args = digest_args("sync");
    args.insert(args.end(), {"if=" + path("in"), "of=" + path("out"), "count=2"});
    const run_result r = run(args);
    EXPECT_EQ(r.code, 0) << r.err;
    // count= is in blocks of the bs given (16 KiB), not in comparison steps (32 KiB): two blocks
    // were synchronised; the rest, the later difference and the extra bytes stay as they were.
    const std::string now = slurp(path("out"));
    ASSERT_EQ(now.size(), other.size());
    EXPECT_EQ(now.substr(0, 32768), data.substr(0, 32768));
    EXPECT_EQ(now.substr(32768), other.substr(32768));
    EXPECT_TRUE(has(r.err, "Check 32768 (")) << r.err;
}

// The output is a volume window of a bigger file: the packed extent requests carry offsets
// inside the window (its start added once), and the bytes before it are never touched.
TEST_F(DiffTest, AWindowedOutputIsComparedAndSynchronisedInsideItsWindow) {
    const std::string data = make_data(300000, 61);
    std::string img = std::string(4096, '\x77') + data;
    img[4096 + 5000] = static_cast<char>(img[4096 + 5000] ^ 0x0f);
    img[4096 + 290000] = static_cast<char>(img[4096 + 290000] ^ 0xf0);
    spit(path("in"), data);
    spit(path("img"), img);
    const std::string win = path("img") + "?sector_off=8";
    run_result r = diff("byte", path("in"), win);
    EXPECT_EQ(r.code, 5) << r.err;
    char l1[64], l2[64];
    std::snprintf(l1, sizeof l1, "0x1388:\t %02x %02x", static_cast<uint8_t>(data[5000]),
                  static_cast<uint8_t>(img[4096 + 5000]));
    std::snprintf(l2, sizeof l2, "0x46cd0:\t %02x %02x", static_cast<uint8_t>(data[290000]),
                  static_cast<uint8_t>(img[4096 + 290000]));
    EXPECT_EQ(offset_lines(r.out), (std::vector<std::string>{l1, l2})) << r.out;
    std::vector<std::string> args = digest_args("sync");
    args.insert(args.end(), {"if=" + path("in"), "of=" + win});
    r = run(args);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(has(r.err, "Sync 8192 (")) << r.err;
    EXPECT_EQ(slurp(path("img")), std::string(4096, '\x77') + data);
}

TEST_F(DiffTest, AShortWriteOfASyncIsAWriteFailure) {
    const std::string data = make_data(100000, 51);
    std::string other = data;
    other[50000] = static_cast<char>(other[50000] ^ 1);
    spit(path("in"), data);
    spit(path("out"), other);
    std::vector<std::string> args = digest_args("sync");
    args.insert(args.end(), {"if=" + path("in"), "of=" + path("out"), "conv=noerror"});
    const run_result r = run(args, faults_on(path("out"), "write", 49152, 49153, true));
    EXPECT_EQ(r.code, 4) << r.err;
    EXPECT_TRUE(has(r.err, "short write")) << r.err;
    EXPECT_FALSE(has(r.err, "Check 100000"));
}

}  // namespace
