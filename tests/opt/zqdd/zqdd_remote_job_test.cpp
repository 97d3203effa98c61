// Remote jobs with the real binary against the loopback zqsd test server: digests, byte counts,
// fills, diff and sync of remote devices computed on the server (the request log shows no read
// of the file), checked against coreutils, xxhsum, openssl, a Python model and cmp; the local
// fall-backs of older servers; a hash resumed through a new session after a dropped
// connection; and every reply fault of command 8 with its status.
#include "zqdd_copy_run.h"

#include <functional>
#include <map>
#include <memory>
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

class RemoteJobTest : public CopyTest {
protected:
    void SetUp() override {
        CopyTest::SetUp();
        root_ = path("srv");
        ASSERT_EQ(mkdir(root_.c_str(), 0755), 0);
        settings_.password = k_password;
        srv_ = std::make_unique<zqsrv::server>(root_, settings_);
    }
    void TearDown() override {
        srv_.reset();
        CopyTest::TearDown();
    }
    std::string remote(const std::string& name, const std::string& query = "") const {
        return "zqp://user:" + std::string(k_password) + "@127.0.0.1:" + std::to_string(srv_->port()) + "/" + name +
               (query.empty() ? "" : "?" + query);
    }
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

    std::string root_;
    zqsrv::settings settings_;
    std::unique_ptr<zqsrv::server> srv_;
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

}  // namespace
}  // namespace zqdd_test
