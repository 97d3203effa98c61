// zqsd remote jobs (command 8) against the loopback test server: the version gate of every
// call (the request sent, or none), the texts of the arguments, digests and counts against
// outside tools, extent-chain requests, and each reply fault with its status and the caller's
// buffer left untouched.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "libpal/hash/pal_digest.h"
#include "libzqsd/zqsd.h"
#include "support/zqsd_server.h"

namespace {

using zqsrv::fault;

std::string make_data(size_t n, uint32_t seed) {
    std::mt19937 g(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(g());
    return s;
}

std::string hex(const void* p, size_t n) {
    std::string s;
    char b[3];
    for (size_t i = 0; i < n; i++) {
        std::snprintf(b, sizeof(b), "%02x", static_cast<const uint8_t*>(p)[i]);
        s += b;
    }
    return s;
}

std::string shell_first_word(const std::string& cmd) {
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (p == nullptr) return out;
    char buf[512];
    if (std::fscanf(p, "%511s", buf) == 1) out = buf;
    pclose(p);
    return out;
}

void put_u32le(std::string& s, uint32_t v) {
    for (int i = 0; i < 4; i++) s.push_back(static_cast<char>(v >> (8 * i)));
}
void put_u64le(std::string& s, uint64_t v) {
    for (int i = 0; i < 8; i++) s.push_back(static_cast<char>(v >> (8 * i)));
}
int32_t get_i32le(const char* p) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; i--) v = (v << 8) | static_cast<uint8_t>(p[i]);
    return static_cast<int32_t>(v);
}

class ZqsdJobs : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/zqsdjobXXXXXX";
        root_ = mkdtemp(tmpl);
        zqsd_cli_init();
    }
    void TearDown() override {
        end();
        srv_.reset();
        std::string cmd = "rm -rf " + root_;
        (void)std::system(cmd.c_str());
    }
    void start(const std::string& ver = "1.8.2") {
        zqsrv::settings s;
        s.password = "Pw-9xQ!";
        s.ver = ver;
        if (srv_ == nullptr)
            srv_ = std::make_unique<zqsrv::server>(root_, s);
        else
            srv_->set(s);
    }
    void put(const std::string& name, const std::string& data) { std::ofstream(root_ + "/" + name, std::ios::binary) << data; }
    std::string get(const std::string& name) {
        std::ifstream in(root_ + "/" + name, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    bool open() {
        const std::string u = "zqp://user:Pw-9xQ!@127.0.0.1:" + std::to_string(srv_->port()) + "/f.bin";
        cli_ = zqsd_cli_connect(u.c_str(), nullptr, &e_);
        if (cli_ == nullptr) {
            ADD_FAILURE() << "connect: " << errp2str(&e_);
            return false;
        }
        f_ = zqsd_cli_open(cli_, "/f.bin", OS_FILE_RDWR);
        if (f_ == nullptr) ADD_FAILURE() << "open: " << errp2str(&e_);
        srv_->clear_requests();
        return f_ != nullptr;
    }
    void end() {
        if (cli_ != nullptr) zqsd_cli_exit(cli_);
        cli_ = nullptr;
        f_ = nullptr;
    }
    // Command-8 requests (and command 50) since the open.
    std::vector<zqsrv::req_entry> jobs() {
        std::vector<zqsrv::req_entry> r;
        for (const auto& e : srv_->requests())
            if (e.cmd == 8 || e.cmd == 50) r.push_back(e);
        return r;
    }
    void knob(fault kind, int cmd, int32_t code) {
        zqsrv::settings s = srv_->get();
        s.k = {};
        s.k.kind = kind;
        s.k.cmd = cmd;
        s.k.code = code;
        srv_->set(s);
    }

    std::string root_;
    std::unique_ptr<zqsrv::server> srv_;
    errp e_{};
    zqsd_cli* cli_ = nullptr;
    zqsd_cli_file* f_ = nullptr;
};

// Each call below and at its server version: refused with -12 and nothing sent, answered
// without a request, or sent as its control.
TEST_F(ZqsdJobs, VersionGates) {
    put("f.bin", make_data(10000, 1));
    struct gate_case {
        const char* what;
        const char* ver;
        int (*call)(zqsd_cli_file*);
        int result;      // 0 or -1
        int32_t status;  // of the record when -1
        int cmd;         // the request sent (0: none)
        int32_t code;
    } cases[] = {
        {"hash_init xxh3 on 1.6.2", "1.6.2", [](zqsd_cli_file* f) { return zqsd_cli_hash_init(f, 0x400, 4096, 0, ""); }, -1, -12, 0, 0},
        {"hash_init sha1 on 1.6.2", "1.6.2", [](zqsd_cli_file* f) { return zqsd_cli_hash_init(f, 0x2, 4096, 0, ""); }, 0, 0, 8, 10103},
        {"hash_init xxh3 on 1.6.3", "1.6.3", [](zqsd_cli_file* f) { return zqsd_cli_hash_init(f, 0x400, 4096, 1, ""); }, 0, 0, 8, 10103},
        {"hash_init on 1.5.8", "1.5.8", [](zqsd_cli_file* f) { return zqsd_cli_hash_init(f, 0x1, 4096, 0, ""); }, -1, -12, 0, 0},
        {"bcount_init on 1.6.1", "1.6.1", [](zqsd_cli_file* f) { return zqsd_cli_bcount_init(f, 0, 4096, 0, ""); }, -1, -12, 0, 0},
        {"bcount_init on 1.6.2", "1.6.2", [](zqsd_cli_file* f) { return zqsd_cli_bcount_init(f, 0, 4096, 0, ""); }, 0, 0, 8, 10106},
        {"hash_get2 null on 1.6.8", "1.6.8", [](zqsd_cli_file* f) { return zqsd_cli_hash_get2(f, nullptr, 0); }, 0, 0, 0, 0},
        {"hash_get2 null on 1.6.7", "1.6.7", [](zqsd_cli_file* f) { return zqsd_cli_hash_get2(f, nullptr, 0); }, -1, -12, 0, 0},
        {"pwritex_init on 1.6.1", "1.6.1", [](zqsd_cli_file* f) { return zqsd_cli_pwritex_init(f, 7, 4096); }, 0, 0, 0, 0},
        {"pwritex_init on 1.6.2", "1.6.2", [](zqsd_cli_file* f) { return zqsd_cli_pwritex_init(f, 7, 4096); }, 0, 0, 8, 10109},
        {"pwritex on 1.5.1", "1.5.1", [](zqsd_cli_file* f) { return static_cast<int>(zqsd_cli_pwritex(f, 7, 100, 0)); }, -1, -12, 0, 0},
        {"pwritex on 1.6.1", "1.6.1", [](zqsd_cli_file* f) { return static_cast<int>(zqsd_cli_pwritex(f, 7, 100, 0)) == 100 ? 0 : -1; }, 0, 0, 50, 0},
        {"pwritex on 1.6.2", "1.6.2", [](zqsd_cli_file* f) { return zqsd_cli_pwritex_init(f, 7, 64) == 0 && zqsd_cli_pwritex(f, 7, 100, 0) == 100 ? 0 : -1; }, 0, 0, 8, 10108},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        start(c.ver);
        ASSERT_TRUE(open());
        EXPECT_EQ(c.call(f_), c.result) << errp2str(&e_);
        if (c.result != 0) {
            EXPECT_EQ(e_.code, c.status);
            EXPECT_STREQ(errp2str(&e_), "not supported, please upgrade zqsd to the latest version");
        }
        const auto sent = jobs();
        if (c.cmd == 0) {
            EXPECT_TRUE(sent.empty());
        } else {
            ASSERT_FALSE(sent.empty());
            EXPECT_EQ(sent.back().cmd, c.cmd);
            if (c.cmd == 8) {
                EXPECT_EQ(sent.back().code, c.code);
            }
        }
        end();
    }
    // The fill of an old server wrote the byte value through command 50.
    EXPECT_EQ(get("f.bin").substr(0, 100), std::string(100, '\x07'));

    // The algorithm mask: 1023 without a request before 1.6.3, the server's after.
    for (const char* ver : {"1.6.2", "1.6.3"}) {
        SCOPED_TRACE(ver);
        start(ver);
        ASSERT_TRUE(open());
        uint64_t mask = 0;
        ASSERT_EQ(zqsd_cli_hash_algo_get(f_, &mask), 0) << errp2str(&e_);
        EXPECT_EQ(mask, std::string(ver) == "1.6.2" ? 1023u : 0xfffu);
        EXPECT_EQ(jobs().size(), std::string(ver) == "1.6.2" ? 0u : 1u);
        end();
    }
}

// The set-up texts: the remote fd in hexadecimal, then the fields in order; the resume text of
// every mode travels whole.
TEST_F(ZqsdJobs, ArgumentTexts) {
    put("f.bin", make_data(300000, 2));
    start();
    ASSERT_TRUE(open());
    char fdx[32];
    std::snprintf(fdx, sizeof(fdx), "%llx", static_cast<unsigned long long>(f_->fd));
    ASSERT_EQ(zqsd_cli_hash_init(f_, 0x2, 65536, 1, ""), 0);
    ASSERT_EQ(zqsd_cli_bcount_init(f_, 0, 4096, 0, ""), 0);
    ASSERT_EQ(zqsd_cli_pwritex_init(f_, 256, 8192), 0);
    auto sent = jobs();
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0].text, std::string(fdx) + "\t2\t65536\t1\t");
    EXPECT_EQ(sent[1].text, std::string(fdx) + "\t0\t4096\t0\t");
    EXPECT_EQ(sent[2].text, std::string(fdx) + "\t256\t8192");

    std::vector<char> ctx(16384);
    ASSERT_EQ(zqsd_cli_hash_init(f_, 0xfff, 65536, 0, ""), 0);
    ASSERT_EQ(zqsd_cli_hash_cal(f_, 0, 131072, ctx.data(), ctx.size()), 0) << errp2str(&e_);
    const std::string resume = ctx.data();
    ASSERT_GT(resume.size(), 1000u);
    srv_->clear_requests();
    ASSERT_EQ(zqsd_cli_hash_init(f_, 0xfff, 65536, 0, resume.c_str()), 0) << errp2str(&e_);
    EXPECT_EQ(jobs().at(0).text, std::string(fdx) + "\t4095\t65536\t0\t" + resume);
    // Ranges: absolute offset and length.
    ASSERT_EQ(zqsd_cli_hash_cal(f_, 131072, 168928, nullptr, 0), 0) << errp2str(&e_);
    EXPECT_EQ(jobs().back().text, "131072\t168928");
    // Lengths that no u32 text field carries are refused before anything is sent.
    const size_t before = jobs().size();
    EXPECT_EQ(zqsd_cli_hash_cal(f_, 0, 1ULL << 32, nullptr, 0), -1);
    EXPECT_EQ(e_.code, -2);
    EXPECT_EQ(zqsd_cli_hash_init(f_, 1, 1ULL << 32, 0, ""), -1);
    EXPECT_EQ(jobs().size(), before);
}

// A digest resumed from the text of an earlier range, in a new session, equals sha256sum of
// the whole file; counts and per-block records come back whole.
TEST_F(ZqsdJobs, ResumedDigestAndCounts) {
    const std::string data = make_data(3 * 65536 + 77, 3);
    put("f.bin", data);
    start();
    ASSERT_TRUE(open());
    std::vector<char> ctx(8192);
    ASSERT_EQ(zqsd_cli_hash_init(f_, FILE_HASH_SHA256 | FILE_HASH_PMD5, 65536, 0, ""), 0);
    ASSERT_EQ(zqsd_cli_hash_cal(f_, 0, 131072, ctx.data(), ctx.size()), 0) << errp2str(&e_);
    std::vector<char> rec(8192);
    ASSERT_EQ(zqsd_cli_hash_get2(f_, rec.data(), rec.size()), 0) << errp2str(&e_);
    // One record line for the p mode, two blocks.
    const std::string r = rec.data();
    EXPECT_EQ(r.rfind("pmd5 ", 0), 0u) << r;
    EXPECT_EQ(std::count(r.begin(), r.end(), '|'), 1) << r;
    end();
    ASSERT_TRUE(open());
    ASSERT_EQ(zqsd_cli_hash_init(f_, FILE_HASH_SHA256 | FILE_HASH_PMD5, 65536, 0, ctx.data()), 0) << errp2str(&e_);
    ASSERT_EQ(zqsd_cli_hash_cal(f_, 131072, data.size() - 131072, ctx.data(), ctx.size()), 0) << errp2str(&e_);
    uint8_t md[64];
    ASSERT_EQ(zqsd_cli_hash_get(f_, FILE_HASH_SHA256, md, sizeof(md)), 0) << errp2str(&e_);
    EXPECT_EQ(hex(md, 32), shell_first_word("sha256sum " + root_ + "/f.bin"));
    // A buffer below the digest size is refused without a request.
    EXPECT_EQ(zqsd_cli_hash_get(f_, FILE_HASH_SHA256, md, 31), -1);
    EXPECT_EQ(e_.code, -2);

    std::vector<char> counts(4096);
    ASSERT_EQ(zqsd_cli_bcount_init(f_, 0, 65536, 1, ""), 0);
    ASSERT_EQ(zqsd_cli_bcount_cal(f_, 0, data.size(), counts.data(), counts.size()), 0) << errp2str(&e_);
    uint64_t want[256] = {};
    for (unsigned char c : data) want[c]++;
    std::string expect;
    for (int i = 0; i < 256; i++) {
        char b[24];
        std::snprintf(b, sizeof(b), i == 0 ? "%llx" : ",%llx", static_cast<unsigned long long>(want[i]));
        expect += b;
    }
    EXPECT_EQ(std::string(counts.data()), expect);
}

// Packed extent requests: a read of two extents and a write of one, in the little-endian
// layout of the extent chain.
TEST_F(ZqsdJobs, ExtentRequests) {
    const std::string data = make_data(20000, 4);
    put("f.bin", data);
    start();
    ASSERT_TRUE(open());
    EXPECT_EQ(zqsd_cli_chain_support(f_), 1);
    std::string req;
    put_u64le(req, 1000);
    put_u32le(req, 0), put_u32le(req, 100);
    put_u32le(req, 5000), put_u32le(req, 50);
    std::vector<char> reply(4096, 'Z');
    ASSERT_EQ(zqsd_cli_cpread(f_, req.data(), req.size(), reply.data(), reply.size()), 4 + 100 + 4 + 50) << errp2str(&e_);
    EXPECT_EQ(get_i32le(reply.data()), 100);
    EXPECT_EQ(std::string(reply.data() + 4, 100), data.substr(1000, 100));
    EXPECT_EQ(get_i32le(reply.data() + 104), 50);
    EXPECT_EQ(std::string(reply.data() + 108, 50), data.substr(6000, 50));

    std::string wreq;
    put_u64le(wreq, 300);
    put_u32le(wreq, 10), put_u32le(wreq, 5);
    wreq += "HELLO";
    char res[16];
    ASSERT_EQ(zqsd_cli_cpwrite(f_, wreq.data(), wreq.size(), res, sizeof(res)), 4) << errp2str(&e_);
    EXPECT_EQ(get_i32le(res), 5);
    EXPECT_EQ(get("f.bin").substr(310, 5), "HELLO");

    // The generic exchange cuts a reply to the caller's capacity.
    char small[256];
    const std::string range = "0\t20000";
    ASSERT_EQ(zqsd_cli_hash_init(f_, 0xfff, 4096, 0, ""), 0);
    EXPECT_EQ(zqsd_cli_ctrl_data(f_, ZQSD_CTL_HASH_CAL, range.c_str(), range.size() + 1, small, sizeof(small)), 256);
}

// Every reply fault of the jobs: its status, the caller's buffer untouched, and the text of a
// reply without its NUL terminated by the client.
TEST_F(ZqsdJobs, ReplyFaults) {
    const std::string data = make_data(70000, 5);
    put("f.bin", data);
    start();
    struct fault_case {
        const char* what;
        fault kind;
        int cmd;
        int32_t code;
        const char* ver;
        int32_t status;  // 0: success
        const char* text;
    } cases[] = {
        {"resume text over the capacity", fault::text_over_cap, 8, 10104, "1.8.2", -466, "read data content error"},
        {"empty resume text", fault::text_empty, 8, 10104, "1.8.2", -466, "read data content error"},
        {"resume text without its NUL", fault::text_no_nul, 8, 10104, "1.8.2", 0, ""},
        {"counts over the capacity", fault::text_over_cap, 8, 10107, "1.8.2", -466, "read data content error"},
        {"empty counts", fault::text_empty, 8, 10107, "1.8.2", -466, "read data content error"},
        {"records over the capacity", fault::text_over_cap, 8, 10113, "1.8.2", -466, "read data content error"},
        {"empty records", fault::text_empty, 8, 10113, "1.8.2", -466, "read data content error"},
        {"digest of the wrong size", fault::digest_size, 8, 10105, "1.8.2", -466, "read data content error"},
        {"fill count above the length", fault::fill_over_len, 8, 10108, "1.8.2", -466, "read data content error"},
        {"command 50 count above the length", fault::fill_over_len, 50, 0, "1.6.1", -466, "read data content error"},
        {"extent reply over the capacity", fault::extent_over_cap, 8, 10114, "1.8.2", -1, "unkown error=7"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        start(c.ver);
        ASSERT_TRUE(open());
        knob(c.kind, c.cmd, c.code);
        std::vector<char> buf(8192, 'Q');
        const std::vector<char> untouched = buf;
        int64_t r = 0;
        std::string req;
        switch (c.code) {
        case 10104:
        case 10113:
            ASSERT_EQ(zqsd_cli_hash_init(f_, FILE_HASH_PSHA256 | FILE_HASH_MD5, 4096, 0, ""), 0);
            r = zqsd_cli_hash_cal(f_, 0, data.size(), buf.data(), buf.size());
            if (c.code == 10113) {
                ASSERT_EQ(r, 0) << errp2str(&e_);
                const std::vector<char> before = buf;
                r = zqsd_cli_hash_get2(f_, buf.data(), buf.size());
                if (r != 0) {
                    EXPECT_EQ(buf, before);
                }
            }
            break;
        case 10105:
            ASSERT_EQ(zqsd_cli_hash_init(f_, FILE_HASH_SHA1, 4096, 0, ""), 0);
            ASSERT_EQ(zqsd_cli_hash_cal(f_, 0, data.size(), nullptr, 0), 0);
            r = zqsd_cli_hash_get(f_, FILE_HASH_SHA1, buf.data(), buf.size());
            break;
        case 10107:
            ASSERT_EQ(zqsd_cli_bcount_init(f_, 0, 4096, 0, ""), 0);
            r = zqsd_cli_bcount_cal(f_, 0, data.size(), buf.data(), 4096);
            break;
        case 10108:
        case 0:
            ASSERT_EQ(zqsd_cli_pwritex_init(f_, 1, 4096), 0);
            r = zqsd_cli_pwritex(f_, 1, 100, 0) == 100 ? 0 : -1;
            break;
        case 10114:
            put_u64le(req, 0);
            put_u32le(req, 0), put_u32le(req, 64);
            r = zqsd_cli_cpread(f_, req.data(), req.size(), buf.data(), 68) < 0 ? -1 : 0;
            break;
        }
        if (c.status == 0) {
            EXPECT_EQ(r, 0) << errp2str(&e_);
            EXPECT_GT(std::strlen(buf.data()), 0u);
            EXPECT_LT(std::strlen(buf.data()), buf.size());
        } else {
            EXPECT_EQ(r, -1);
            EXPECT_EQ(e_.code, c.status);
            EXPECT_STREQ(errp2str(&e_), c.text);
            if (c.code != 10113) {
                EXPECT_EQ(buf, untouched);
            }
        }
        end();
    }
}

}  // namespace
