// Remote jobs with the real binary against the loopback zqsd test server: digests, byte counts,
// fills, diff and sync of remote devices computed on the server (the request log shows no read
// of the file), checked against coreutils, xxhsum, openssl, a Python model and cmp; the local
// fall-backs of older servers; a hash resumed through a new session after a dropped
// connection; and every reply fault of command 8 with its status.
#include "zqdd_copy_run.h"
#include "zqdd_remote_fixture.h"

#include <functional>
#include <map>
#include <memory>
#include <regex>
#include <sstream>

#include "support/zqsd_server.h"

namespace zqdd_test {
namespace {

constexpr const char* k_password = "Job-Pw-4410";
constexpr size_t k_bs = 65536;

const char* const k_whole[] = {"md5", "sha1", "sha256", "sha512", "sm3", "xxh3"};
const char* const k_p[] = {"pmd5", "psha1", "psha256", "psha512", "psm3", "pxxh3"};
const char* const k_order[] = {"MD5", "PMD5", "XXH3", "PXXH3", "SHA1", "PSHA1", "SHA256", "PSHA256", "SM3", "PSM3", "SHA512", "PSHA512"};

std::string upper(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

class RemoteJobTest : public RemoteServerTest {
protected:
    RemoteJobTest() : RemoteServerTest(k_password) {}
    void set(const std::function<void(zqsrv::settings&)>& change) {
        zqsrv::settings s = settings_;
        change(s);
        srv_->set(s);
    }
    // Reads of the file's data (commands 12 and 29) and command-8 requests since the last clear.
    int reads() const {
        int n = 0;
        for (const auto& r : srv_->requests()) n += r.cmd == 12 || r.cmd == 29;
        return n;
    }
    int jobs(int32_t code = 0) const {
        int n = 0;
        for (const auto& r : srv_->requests()) n += r.cmd == 8 && (code == 0 || r.code == code);
        return n;
    }
    bool same(const std::string& a, const std::string& b) { return sh("cmp -s '" + a + "' '" + b + "'").code == 0; }

    // The lines every mode of the file should print: outside tools for the whole-stream
    // modes, the Python model for the block-parallel ones.
    std::map<std::string, std::string> want_digests(const std::string& file) {
        std::map<std::string, std::string> m;
        const run_result py = sh("python3 '" + std::string(ZQ_SOURCE_DIR) + "/tests/opt/zqdd/zqdd_hash_oracle.py' '" + file + "' " +
                                 std::to_string(k_bs));
        EXPECT_EQ(py.code, 0) << py.err;
        std::istringstream is(py.out);
        std::string label, hex;
        while (is >> label >> hex)
            if (label.size() > 1 && label[0] == 'P') m[label.substr(0, label.size() - 1)] = hex;
        const std::string q = "'" + file + "'";
        auto first = [&](const std::string& cmd) {
            std::istringstream o(sh(cmd).out);
            std::string w;
            o >> w;
            return w;
        };
        for (const char* mode : {"md5", "sha1", "sha256", "sha512"}) m[upper(mode)] = first(std::string(mode) + "sum " + q);
        m["XXH3"] = first("xxhsum -H2 " + q);
        const std::string sm3 = sh("openssl dgst -sm3 " + q).out;
        m["SM3"] = sm3.substr(sm3.rfind("= ") + 2, 64);
        return m;
    }
};

// Every digest mode of a remote input runs on the server: the outside digests, and no read of
// the file's data crosses the network.
TEST_F(RemoteJobTest, EveryDigestModeOnTheServer) {
    for (size_t n : {size_t{0}, k_bs + 1, size_t{3 * 1000 * 1000 + 123}}) {
        SCOPED_TRACE(n);
        spit(root_ + "/in.bin", make_data(n, static_cast<uint32_t>(n) + 3));
        const auto want = want_digests(root_ + "/in.bin");
        ASSERT_EQ(want.size(), 12u);
        for (const char* const* list : {k_whole, k_p}) {
            for (int i = 0; i < 6; i++) {
                const std::string mode = list[i];
                SCOPED_TRACE(mode);
                srv_->clear_requests();
                const run_result r = zqdd({"if=" + remote("in.bin"), "bs=64k", "hash_mode=" + mode});
                EXPECT_EQ(r.code, 0) << r.err;
                EXPECT_EQ(r.out, upper(mode) + ": " + want.at(upper(mode)) + "\n") << r.err;
                EXPECT_EQ(reads(), 0);
                EXPECT_GE(jobs(10103), 1);
            }
        }
        // All twelve at once, in the fixed order.
        std::string lines;
        for (const char* l : k_order) lines += std::string(l) + ": " + want.at(l) + "\n";
        const run_result r = zqdd({"if=" + remote("in.bin"), "bs=64k", "hash_mode=" + std::string("md5,sha1,sha256,sha512,sm3,xxh3,pmd5,psha1,psha256,psha512,psm3,pxxh3")});
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_EQ(r.out, lines) << r.err;
    }
}

// Byte-value counts of a remote input on the server against a Python histogram.
TEST_F(RemoteJobTest, ByteCountsOnTheServer) {
    std::string data = make_data(3 * 2 * 1024 * 1024 + 999, 21);
    for (size_t i = 0; i < data.size(); i += 3) data[i] = 'A';
    spit(root_ + "/in.bin", data);
    std::map<int, uint64_t> want;
    const run_result py = sh("python3 -c 'import sys,collections; c=collections.Counter(open(sys.argv[1],\"rb\").read()); "
                             "print(\" \".join(\"%d:%d\" % (v, c[v]) for v in range(256)))' '" + root_ + "/in.bin'");
    ASSERT_EQ(py.code, 0) << py.err;
    std::istringstream is(py.out);
    std::string item;
    while (is >> item) want[std::stoi(item.substr(0, item.find(':')))] = std::stoull(item.substr(item.find(':') + 1));
    ASSERT_EQ(want.size(), 256u);
    for (const char* extra : {"conv=cal_one_task", "bs=64k"}) {
        SCOPED_TRACE(extra);
        srv_->clear_requests();
        const run_result r = zqdd({"if=" + remote("in.bin"), "bs=64k", "bcount_mode=u8", extra});
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_EQ(reads(), 0);
        EXPECT_GE(jobs(10107), 1);
        // The table: "HH\t<value>\t<character>\t<count>\t..." per byte value.
        std::map<int, uint64_t> got;
        static const std::regex re("(?:^|\\n)([0-9A-F]{2})\\t\\d+\\t[^\\t]*\\t(\\d+)\\t");
        for (auto it = std::sregex_iterator(r.err.begin(), r.err.end(), re); it != std::sregex_iterator(); ++it)
            got[std::stoi((*it)[1].str(), nullptr, 16)] = std::stoull((*it)[2].str());
        EXPECT_EQ(got, want) << r.err;
        EXPECT_TRUE(has(r.err, std::to_string(data.size()) + " bytes (")) << r.err;
    }
}

// Clears of a remote output: by control 10108 (1.6.2 and newer), by command 50 (older servers)
// and locally through the layer when a window is set; each read back against the pattern.
TEST_F(RemoteJobTest, ClearOnTheServerAndLocally) {
    const size_t n = 3 * k_bs + 7;
    struct clear_case {
        const char* what;
        const char* ver;
        const char* query;
        int cmd;        // the request that writes (8, 50, or 30 for local writes)
        size_t keep;    // bytes before the window that keep their contents
    } cases[] = {
        {"control 10108", "1.8.2", "", 8, 0},
        {"command 50", "1.6.1", "", 50, 0},
        {"locally in a window", "1.8.2", "sector_off=8", 30, 4096},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        set([&](zqsrv::settings& s) { s.ver = c.ver; });
        const std::string old = make_data(n, 31);
        spit(root_ + "/out.bin", old);
        spit(path("pattern"), old.substr(0, c.keep) + std::string(n - c.keep, '\x5a'));
        srv_->clear_requests();
        const run_result r = zqdd({"of=" + remote("out.bin", c.query), "bs=64k", "clear_mode=5a"});
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_TRUE(same(root_ + "/out.bin", path("pattern")));
        int writes = 0, fills = 0;
        for (const auto& e : srv_->requests()) {
            writes += e.cmd == 13 || e.cmd == 30;
            fills += e.cmd == 50 || (e.cmd == 8 && e.code == 10108);
        }
        if (c.cmd == 30) {
            EXPECT_GT(writes, 0);
            EXPECT_EQ(fills, 0);
        } else {
            EXPECT_EQ(writes, 0);
            EXPECT_GT(fills, 0);
        }
    }
}

// The diff and sync arguments of the local diff tests: 4 KiB digest blocks, 8 per step.
std::vector<std::string> diff_args(const std::string& mode, const std::string& in, const std::string& out) {
    std::vector<std::string> a{mode == "sync" ? "sync_mode=auto" : "diff_mode=" + mode, "mbs=4096", "bs_count=8", "bs=16384"};
    a.push_back("if=" + in);
    a.push_back("of=" + out);
    return a;
}

// The last line of a text that holds the part.
std::string line_with(const std::string& text, const std::string& part) {
    std::istringstream is(text);
    std::string line, found;
    while (std::getline(is, line))
        if (has(line, part)) found = line;
    return found;
}

// Diff of remote devices (equal, one byte differing, unequal lengths), with extent chains
// (1.8.2) and without (1.8.1, plain reads): the verdict and report of the local diff of the
// same files, and cmp's verdict.
TEST_F(RemoteJobTest, DiffEqualsTheLocalDiff) {
    const std::string data = make_data(300000, 41);
    std::string flipped = data;
    flipped[123457] = static_cast<char>(flipped[123457] ^ 0x5a);
    const struct {
        const char* what;
        std::string b;
    } pairs[] = {{"equal", data}, {"one byte", flipped}, {"shorter", data.substr(0, 200001)}};
    for (const char* ver : {"1.8.2", "1.8.1"}) {
        set([&](zqsrv::settings& s) { s.ver = ver; });
        for (const auto& p : pairs) {
            spit(path("a"), data);
            spit(path("b"), p.b);
            spit(root_ + "/a.bin", data);
            spit(root_ + "/b.bin", p.b);
            const bool cmp_same = same(path("a"), path("b"));
            for (const char* mode : {"bs", "byte"}) {
                const run_result local = zqdd(diff_args(mode, path("a"), path("b")));
                EXPECT_EQ(local.code == 0, cmp_same);
                for (const auto& [in, out] : {std::pair{remote("a.bin"), remote("b.bin")}, std::pair{path("a"), remote("b.bin")},
                                              std::pair{remote("a.bin"), path("b")}}) {
                    // Without extent chains, the mixed roads add nothing to the remote pair.
                    if (std::string(ver) == "1.8.1" && !(has(in, "zqp:") && has(out, "zqp:"))) continue;
                    SCOPED_TRACE(std::string(ver) + " " + p.what + " " + mode + " " + in + " " + out);
                    srv_->clear_requests();
                    const run_result r = zqdd(diff_args(mode, in, out));
                    EXPECT_EQ(r.code, local.code) << r.err;
                    EXPECT_EQ(r.out, local.out) << r.err;
                    // Both remote: the digests are the server's and the blocks that differ come
                    // through extent requests when the server has them.
                    if (has(in, "zqp:") && has(out, "zqp:")) {
                        EXPECT_GE(jobs(10113), 2);
                        if (std::string(ver) == "1.8.1") {
                            EXPECT_EQ(jobs(10114), 0);
                        }
                        if (std::string(ver) == "1.8.2" && std::string(p.what) == "one byte" && std::string(mode) == "byte") {
                            EXPECT_GE(jobs(10114), 1);
                            EXPECT_EQ(reads(), 0);
                        }
                    }
                }
            }
        }
    }
}

// Sync in both directions and between two remote devices, with and without extent chains:
// the output equals the input (cmp) and the job rewrote what the local sync rewrites.
TEST_F(RemoteJobTest, SyncEqualsTheLocalSync) {
    const std::string data = make_data(300000, 51);
    std::string flipped = data;
    for (size_t at : {size_t{5}, size_t{70000}, size_t{200000}}) flipped[at] = static_cast<char>(flipped[at] ^ 0x33);
    const struct {
        const char* what;
        std::string out;
    } cases[] = {{"equal", data}, {"three blocks", flipped}, {"shorter output", data.substr(0, 100000)}};
    for (const char* ver : {"1.8.2", "1.8.1"}) {
        set([&](zqsrv::settings& s) { s.ver = ver; });
        for (const auto& c : cases) {
            spit(path("in"), data);
            spit(path("out"), c.out);
            const run_result local = zqdd(diff_args("sync", path("in"), path("out")));
            ASSERT_EQ(local.code, 0) << local.err;
            const std::string rewritten = line_with(local.err, "Sync ");
            ASSERT_FALSE(rewritten.empty()) << local.err;
            const std::string sync_words = rewritten.substr(rewritten.find("Sync "), rewritten.find('(', rewritten.find("Sync ")) - rewritten.find("Sync "));
            for (int road = 0; road < 3; road++) {
                SCOPED_TRACE(std::string(ver) + " " + c.what + " road " + std::to_string(road));
                spit(path("in"), data);
                spit(path("out"), c.out);
                spit(root_ + "/in.bin", data);
                spit(root_ + "/out.bin", c.out);
                const std::string in = road == 1 ? path("in") : remote("in.bin");
                const std::string out = road == 2 ? path("out") : remote("out.bin");
                const std::string out_file = road == 2 ? path("out") : root_ + "/out.bin";
                srv_->clear_requests();
                const run_result r = zqdd(diff_args("sync", in, out));
                EXPECT_EQ(r.code, 0) << r.err;
                EXPECT_TRUE(same(out_file, path("in")));
                EXPECT_TRUE(has(r.err, sync_words)) << sync_words << "\n" << r.err;
                if (std::string(ver) == "1.8.1") {
                    EXPECT_EQ(jobs(10114) + jobs(10115), 0);
                }
            }
        }
    }
}

// A connection dropped in the middle of a hash of every mode: the job reopens the input in a
// new session, hands the server the resume text of the last range, and prints the outside
// digests.
TEST_F(RemoteJobTest, DroppedConnectionResumesThroughTheResumeText) {
    spit(root_ + "/in.bin", make_data(5 * 1000 * 1000 + 17, 61));
    const auto want = want_digests(root_ + "/in.bin");
    std::string lines;
    for (const char* l : k_order) lines += std::string(l) + ": " + want.at(l) + "\n";
    set([](zqsrv::settings& s) {
        s.k.kind = zqsrv::fault::drop_after_bytes;
        s.k.cmd = 8;
        s.k.code = 10104;
        s.k.skip = 1;
        s.k.param = 10;
    });
    const int before = srv_->connections();
    const run_result r = zqdd({"if=" + remote("in.bin"), "bs=64k", "hash_mode=md5,sha1,sha256,sha512,sm3,xxh3,pmd5,psha1,psha256,psha512,psm3,pxxh3",
                               "retry_timeout_minutes=1", "retry_delay_seconds=1"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, lines) << r.err;
    EXPECT_GE(srv_->connections() - before, 2);
    EXPECT_EQ(reads(), 0);
    // The second set-up carried the resume text of every mode.
    std::vector<std::string> inits;
    for (const auto& e : srv_->requests())
        if (e.cmd == 8 && e.code == 10103) inits.push_back(e.text);
    ASSERT_EQ(inits.size(), 2u);
    EXPECT_EQ(inits[0].back(), '\t');
    EXPECT_GT(inits[1].size(), 1000u);
    for (const char* mode : {"md5 ", "pxxh3 ", "sha512 "}) EXPECT_TRUE(has(inits[1], mode)) << inits[1];
}

// Every reply fault of the jobs ends the job with a failure exit and never prints a digest or
// a verdict of equality; a text without its NUL is terminated by the client and is right.
TEST_F(RemoteJobTest, ReplyFaultsNeverGiveAResultWithExitZero) {
    const std::string data = make_data(300000, 71);
    struct fault_case {
        const char* what;
        zqsrv::fault kind;
        int cmd;
        int32_t code;
        const char* job;  // "hash", "clear", "diff", "sync"
        bool ok;          // the job succeeds
    } cases[] = {
        {"resume text over the capacity", zqsrv::fault::text_over_cap, 8, 10104, "hash", false},
        {"empty resume text", zqsrv::fault::text_empty, 8, 10104, "hash", false},
        {"resume text without its NUL", zqsrv::fault::text_no_nul, 8, 10104, "hash", true},
        {"digest of the wrong size", zqsrv::fault::digest_size, 8, 10105, "hash", false},
        {"counts over the capacity", zqsrv::fault::text_over_cap, 8, 10107, "bcount", false},
        {"records over the capacity", zqsrv::fault::text_over_cap, 8, 10113, "diff", false},
        {"empty records", zqsrv::fault::text_empty, 8, 10113, "diff", false},
        {"fill count above the length", zqsrv::fault::fill_over_len, 8, 10108, "clear", false},
        {"extent reply over the capacity", zqsrv::fault::extent_over_cap, 8, 10114, "diff", false},
        {"extent got above its length", zqsrv::fault::extent_got_over, 8, 10114, "diff", false},
        {"extent got negative", zqsrv::fault::extent_got_negative, 8, 10114, "diff", false},
        {"extent written above its length", zqsrv::fault::extent_written_over, 8, 10115, "sync", false},
    };
    const std::string sha256 = want_digests((spit(root_ + "/a.bin", data), root_ + "/a.bin")).at("SHA256");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string other = data;
        other[150000] = static_cast<char>(other[150000] ^ 1);
        spit(root_ + "/a.bin", data);
        spit(root_ + "/b.bin", other);
        set([&](zqsrv::settings& s) {
            s.k.kind = c.kind;
            s.k.cmd = c.cmd;
            s.k.code = c.code;
            s.k.once = false;
        });
        const std::string job = c.job;
        std::vector<std::string> args;
        if (job == "hash") args = {"if=" + remote("a.bin"), "bs=64k", "hash_mode=sha256"};
        if (job == "bcount") args = {"if=" + remote("a.bin"), "bs=64k", "bcount_mode=u8"};
        if (job == "clear") args = {"of=" + remote("b.bin"), "bs=64k", "clear_mode=5a"};
        if (job == "diff") args = diff_args("byte", remote("a.bin"), remote("b.bin"));
        if (job == "sync") args = diff_args("sync", remote("a.bin"), remote("b.bin"));
        // One retry, which meets the fault again.
        args.insert(args.end(), {"retry_open=1", "retry_delay_seconds=1"});
        const run_result r = zqdd(args);
        if (c.ok) {
            EXPECT_EQ(r.code, 0) << r.err;
            EXPECT_EQ(r.out, "SHA256: " + sha256 + "\n");
            continue;
        }
        EXPECT_NE(r.code, 0) << r.out << r.err;
        EXPECT_FALSE(has(r.out, "SHA256:")) << r.out;
        EXPECT_FALSE(has(r.out, "diff_same=[YES]")) << r.out;
        EXPECT_FALSE(has(r.err, "\t100.00%")) << r.err;
        if (job != "diff" && job != "sync") {
            EXPECT_TRUE(has(r.err, "read data content error")) << r.err;
        }
    }
    srv_->set(settings_);
}

// Each job against servers below and above its version: the upgrade message before any job
// request, the job on the server, or the local fall-back: a diff whose server gives no block
// records (before 1.6.8), or has no XXH3 digests (md5 is then chosen, which has none),
// compares the blocks it reads, with the same verdict.
TEST_F(RemoteJobTest, VersionGatesOfTheJobs) {
    const std::string data = make_data(200000, 81);
    spit(root_ + "/a.bin", data);
    spit(root_ + "/b.bin", data);
    spit(path("a"), data);
    const std::string sha256 = want_digests(path("a")).at("SHA256");
    struct gate_case {
        const char* what;
        const char* ver;
        uint32_t algos;
        std::vector<std::string> args;
        bool ok;
        const char* out;  // part of standard output (ok) or standard error
        bool reads = false;  // the data crosses (a local comparison)
    } cases[] = {
        {"sha256 on 1.5.8", "1.5.8", 0xfff, {"if=" + remote("a.bin"), "hash_mode=sha256"}, false, "not supported, please upgrade zqsd"},
        {"sha256 on 1.5.9", "1.5.9", 0xfff, {"if=" + remote("a.bin"), "hash_mode=sha256"}, true, "SHA256: "},
        {"xxh3 on 1.6.2", "1.6.2", 0xfff, {"if=" + remote("a.bin"), "hash_mode=xxh3"}, false, "not supported, please upgrade zqsd"},
        {"counts on 1.6.1", "1.6.1", 0xfff, {"if=" + remote("a.bin"), "bcount_mode=u8"}, false, "not supported, please upgrade zqsd"},
        {"diff records on 1.6.7", "1.6.7", 0xfff, diff_args("bs", remote("a.bin"), remote("b.bin")), true, "diff_same=[YES]", true},
        {"diff records on 1.6.8", "1.6.8", 0xfff, diff_args("bs", remote("a.bin"), remote("b.bin")), true, "diff_same=[YES]"},
        {"diff without xxh3", "1.6.8", 0x3ff, diff_args("bs", remote("a.bin"), remote("b.bin")), true, "diff_same=[YES]", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        set([&](zqsrv::settings& s) {
            s.ver = c.ver;
            s.hash_algos = c.algos;
        });
        srv_->clear_requests();
        const run_result r = zqdd(c.args);
        EXPECT_EQ(reads() > 0, c.reads);
        if (c.ok) {
            EXPECT_EQ(r.code, 0) << r.err;
            EXPECT_TRUE(has(r.out, c.out)) << r.out;
            if (has(c.out, "SHA256")) {
                EXPECT_EQ(r.out, "SHA256: " + sha256 + "\n");
            }
            if (c.algos == 0x3ff) {
                EXPECT_TRUE(has(r.err, "real_hash_mode=md5")) << r.err;
            }
        } else {
            EXPECT_NE(r.code, 0);
            EXPECT_TRUE(has(r.err, c.out)) << r.err;
            EXPECT_EQ(r.out.find(": "), std::string::npos) << r.out;
        }
    }
}

}  // namespace
}  // namespace zqdd_test
