// End-to-end hash, byte-count and wipe jobs with the zqdd binary: the digest lines of every
// mode against coreutils, openssl and xxhsum (whole-stream modes) and against an independent
// Python script (block-parallel modes), several modes at once, hashing a pipe on standard input,
// the byte-value table against a Python Counter, wipes with a byte and with random data, and the
// status=md5 / status=sha1 lines of a copy.
#include "zqdd_copy_run.h"

#include <array>
#include <cctype>
#include <map>
#include <sstream>

namespace {

using namespace zqdd_test;

constexpr size_t k_bs = 65536;           // block size of the runs (bs=64k)
constexpr size_t k_range = k_bs * 32;    // bytes per step with the default bs_count

const char* const k_whole[] = {"md5", "sha1", "sha256", "sha512", "sm3", "xxh3"};
const char* const k_p[] = {"pmd5", "psha1", "psha256", "psha512", "psm3", "pxxh3"};

// Sizes around the block and the step, and several steps.
const size_t k_sizes[] = {0, 1, k_bs - 1, k_bs, k_bs + 1, 5 * 1000 * 1000 + 123};

std::string upper(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

class HashTest : public CopyTest {
protected:
    // First field of the first line a shell command prints (the digest of a *sum tool).
    std::string tool_digest(const std::string& cmd) {
        const run_result r = sh(cmd);
        EXPECT_EQ(r.code, 0) << cmd << "\n" << r.err;
        std::istringstream is(r.out);
        std::string first;
        is >> first;
        return first;
    }

    // The digest of a whole-stream mode by a tool nobody here wrote.
    std::string outside_digest(const std::string& mode, const std::string& file) {
        const std::string q = "'" + file + "'";
        if (mode == "sm3") {
            // "SM3(file)= hex"
            const run_result r = sh("openssl dgst -sm3 " + q);
            EXPECT_EQ(r.code, 0) << r.err;
            const size_t eq = r.out.rfind("= ");
            return eq == std::string::npos ? std::string() : r.out.substr(eq + 2, 64);
        }
        if (mode == "xxh3") return tool_digest("xxhsum -H2 " + q);
        return tool_digest(mode + "sum " + q);
    }

    // "LABEL" -> hex of every mode, from the Python reference.
    std::map<std::string, std::string> oracle(const std::string& file, size_t bs) {
        const run_result r = sh("python3 '" + std::string(ZQ_SOURCE_DIR) + "/tests/opt/zqdd/zqdd_hash_oracle.py' '" +
                                file + "' " + std::to_string(bs));
        EXPECT_EQ(r.code, 0) << r.err;
        std::map<std::string, std::string> m;
        std::istringstream is(r.out);
        std::string label, hex;
        while (is >> label >> hex) m[label.substr(0, label.size() - 1)] = hex;
        EXPECT_EQ(m.size(), 12u) << r.out;
        return m;
    }

    run_result hash(const std::string& file, const std::string& modes, std::vector<std::string> extra = {}) {
        std::vector<std::string> a{"if=" + file, "bs=64k", "hash_mode=" + modes};
        a.insert(a.end(), extra.begin(), extra.end());
        return zqdd(a);
    }
};

TEST_F(HashTest, WholeStreamModesMatchOutsideTools) {
    for (size_t n : k_sizes) {
        SCOPED_TRACE(n);
        spit(path("in"), make_data(n, static_cast<uint32_t>(n) + 1));
        for (const char* mode : k_whole) {
            SCOPED_TRACE(mode);
            const std::string want = outside_digest(mode, path("in"));
            ASSERT_FALSE(want.empty());
            const run_result r = hash(path("in"), mode);
            EXPECT_EQ(r.code, 0) << r.err;
            // Exactly the digest line: no colour off a terminal and no third-party address.
            EXPECT_EQ(r.out, upper(mode) + ": " + want + "\n") << r.err;
            EXPECT_TRUE(has(r.err, std::to_string(n) + " bytes (")) << r.err;
        }
    }
}

TEST_F(HashTest, BlockParallelModesMatchThePythonReference) {
    for (size_t n : k_sizes) {
        SCOPED_TRACE(n);
        spit(path("in"), make_data(n, static_cast<uint32_t>(n) + 7));
        const auto want = oracle(path("in"), k_bs);
        for (const char* mode : k_p) {
            SCOPED_TRACE(mode);
            const std::string line = upper(mode) + ": " + want.at(upper(mode)) + "\n";
            // On the thread pool and on one task (block rings): the same digest.
            const run_result pool = hash(path("in"), mode);
            EXPECT_EQ(pool.code, 0) << pool.err;
            EXPECT_EQ(pool.out, line) << pool.err;
            const run_result one = hash(path("in"), mode, {"conv=cal_one_task"});
            EXPECT_EQ(one.code, 0) << one.err;
            EXPECT_EQ(one.out, line) << one.err;
        }
    }
}

TEST_F(HashTest, AllModesAtOncePrintInTheFixedOrder) {
    static const char* const k_order[] = {"MD5",    "PMD5",    "XXH3", "PXXH3", "SHA1",   "PSHA1",
                                          "SHA256", "PSHA256", "SM3",  "PSM3",  "SHA512", "PSHA512"};
    // The order on the command line does not matter.
    const std::string modes = "psha512,sha512,pxxh3,xxh3,sm3,psm3,sha256,psha256,sha1,psha1,md5,pmd5";
    for (size_t n : {size_t(0), k_bs + 1, 3 * k_range + 17}) {
        SCOPED_TRACE(n);
        spit(path("in"), make_data(n, static_cast<uint32_t>(n) + 3));
        const auto want = oracle(path("in"), k_bs);
        std::string lines;
        for (const char* l : k_order) lines += std::string(l) + ": " + want.at(l) + "\n";
        const run_result r = hash(path("in"), modes);
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_EQ(r.out, lines) << r.err;
    }
    // Two modes: MD5 first, then SHA256, and nothing after it.
    spit(path("in"), make_data(1000, 5));
    const run_result r = hash(path("in"), "sha256,md5");
    EXPECT_EQ(r.out, "MD5: " + outside_digest("md5", path("in")) + "\nSHA256: " +
                         outside_digest("sha256", path("in")) + "\n");
}

TEST_F(HashTest, PipeOnStdinHashesTheWholeInputAndExitsZero) {
    // Sizes that end inside a block, exactly at the end of a step, and after several steps.
    for (size_t n : {size_t(0), size_t(1), k_bs + 5, k_range, 2 * k_range, size_t(5 * 1000 * 1000 + 1)}) {
        SCOPED_TRACE(n);
        spit(path("in"), make_data(n, static_cast<uint32_t>(n) + 11));
        const auto want = oracle(path("in"), k_bs);
        const run_result r = sh("cat '" + path("in") + "' | '" + zqdd_bin() + "' bs=64k hash_mode=sha256,pmd5,xxh3");
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_EQ(r.out, "PMD5: " + want.at("PMD5") + "\nXXH3: " + want.at("XXH3") + "\nSHA256: " + want.at("SHA256") +
                             "\n")
            << r.err;
        EXPECT_TRUE(has(r.err, std::to_string(n) + " bytes (")) << r.err;
        EXPECT_FALSE(has(r.err, "error")) << r.err;
    }
}

// The byte-value table: value -> count, from the lines "Hex\tDec\tChr\tNo\t%".
std::map<std::string, std::string> table_counts(const std::string& err) {
    std::map<std::string, std::string> m;
    static const std::regex re("(?:^|\\n)([0-9A-F]{2})\\t\\d+\\t[^\\t]*\\t(\\d+)\\t");
    for (auto it = std::sregex_iterator(err.begin(), err.end(), re); it != std::sregex_iterator(); ++it)
        m[(*it)[1].str()] = (*it)[2].str();
    return m;
}

TEST_F(HashTest, ByteCountMatchesAPythonCounter) {
    struct bcount_case {
        const char* name;
        std::string data;
        bool pipe;
        std::vector<std::string> extra;
    };
    std::string skewed = make_data(3 * k_range + 999, 21);
    for (size_t i = 0; i < skewed.size(); i += 3) skewed[i] = 'A';  // long stretches of one value
    const bcount_case cases[] = {
        {"empty", "", false, {}},
        {"one byte", "\xff", false, {}},
        {"several steps on the pool", skewed, false, {}},
        {"several steps on one task", skewed, false, {"conv=cal_one_task"}},
        {"through a pipe", make_data(k_range + 3, 22), true, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        spit(path("in"), c.data);
        const run_result py = sh("python3 '" + std::string(ZQ_SOURCE_DIR) + "/tests/opt/zqdd/zqdd_hash_oracle.py' --bcount '" +
                                 path("in") + "'");
        ASSERT_EQ(py.code, 0) << py.err;
        std::map<std::string, std::string> want;
        std::istringstream is(py.out);
        std::string v, n;
        while (is >> v >> n) want[v] = n;
        ASSERT_EQ(want.size(), 256u);
        std::string cmd = "'" + zqdd_bin() + "' bs=64k bcount_mode=u8";
        for (const auto& e : c.extra) cmd += " " + e;
        cmd = c.pipe ? "cat '" + path("in") + "' | " + cmd : cmd + " if='" + path("in") + "'";
        const run_result r = sh(cmd);
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_TRUE(r.out.empty()) << r.out;
        EXPECT_EQ(table_counts(r.err), want) << r.err;
        EXPECT_TRUE(has(r.err, std::to_string(c.data.size()) + " bytes (")) << r.err;
        EXPECT_TRUE(has(r.err, " bcount, ")) << r.err;
    }
}

TEST_F(HashTest, ClearWithAByteOverwritesEveryByteAndKeepsTheSize) {
    for (size_t n : {size_t(1), k_bs - 1, 3 * k_bs + 7}) {
        SCOPED_TRACE(n);
        spit(path("out"), make_data(n, static_cast<uint32_t>(n) + 31));
        const run_result r = zqdd({"of=" + path("out"), "bs=64k", "clear_mode=5a"});
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_TRUE(slurp(path("out")) == std::string(n, '\x5a'));
        EXPECT_TRUE(has(r.err, std::to_string(n) + " bytes (")) << r.err;
        EXPECT_TRUE(has(r.err, " clear, ")) << r.err;
    }
}

TEST_F(HashTest, ClearWithRandomDataChangesEveryChunk) {
    const size_t chunk = 4096;
    const size_t n = 64 * chunk + 100;
    const std::string old(n, '\0');
    spit(path("out"), old);
    const run_result r = zqdd({"of=" + path("out"), "bs=4k", "clear_mode=100"});
    EXPECT_EQ(r.code, 0) << r.err;
    const std::string now = slurp(path("out"));
    ASSERT_EQ(now.size(), n);
    std::map<std::string, int> seen;
    for (size_t off = 0; off < n; off += chunk) {
        const std::string piece = now.substr(off, chunk);
        // Written (no chunk stays zero) with data of its own.
        EXPECT_NE(piece, old.substr(off, chunk)) << "chunk at " << off << " was not written";
        EXPECT_EQ(++seen[piece], 1) << "chunk at " << off << " repeats another chunk";
    }
    // Random bytes: every value occurs, none dominates.
    std::array<size_t, 256> hist{};
    for (unsigned char c : now) ++hist[c];
    for (size_t h : hist) {
        EXPECT_GT(h, 0u);
        EXPECT_LT(h, n / 64);
    }
}

TEST_F(HashTest, CopyDigestLinesOfStatusMd5AndSha1) {
    spit(path("in"), make_data(3 * 1000 * 1000 + 5, 41));
    const std::string md5 = outside_digest("md5", path("in"));
    const std::string sha1 = outside_digest("sha1", path("in"));
    const run_result r = zqdd({"if=" + path("in"), "of=" + path("out"), "bs=1M", "status=md5,sha1"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "MD5: " + md5 + "\nSHA1: " + sha1 + "\n") << r.err;
    EXPECT_TRUE(slurp(path("out")) == slurp(path("in")));
    // A copy through a pipe, re-blocked: the same digests of the data written.
    const run_result p = sh("cat '" + path("in") + "' | '" + zqdd_bin() + "' of='" + path("out2") +
                            "' ibs=64k obs=1000 status=sha1");
    EXPECT_EQ(p.code, 0) << p.err;
    EXPECT_EQ(p.out, "SHA1: " + sha1 + "\n") << p.err;
}

}  // namespace
