// zqsd client against the loopback test server: login forms, request sequences and version
// gates, chunking by the measured block size, Windows time-outs, every reply fault knob with
// its status, the broken-session rule, stop requests, time-out clamps and secrets.
#include <algorithm>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "libzqsd/zqsd.h"
#include "support/zqsd_server.h"
#include "support/zqtest.h"

namespace {

using zqsrv::fault;
using zqsrv::login_form;

std::string make_data(size_t n, uint32_t seed) {
    std::mt19937 g(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(g());
    return s;
}

class ZqsdClient : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/zqsdcliXXXXXX";
        root_ = mkdtemp(tmpl);
        zqsd_cli_init();
    }
    void TearDown() override {
        srv_.reset();
        std::string cmd = "rm -rf " + root_;
        (void)std::system(cmd.c_str());
    }
    void start(const zqsrv::settings& s) { srv_ = std::make_unique<zqsrv::server>(root_, s); }
    std::string url(const std::string& path = "/f.bin", const std::string& query = "",
                    const std::string& cred = "user:Pw-9xQ!") {
        return "zqp://" + cred + "@127.0.0.1:" + std::to_string(srv_->port()) + path + (query.empty() ? "" : "?" + query);
    }
    void put(const std::string& name, const std::string& data) {
        std::ofstream(root_ + "/" + name, std::ios::binary) << data;
    }
    std::string get(const std::string& name) {
        std::ifstream in(root_ + "/" + name, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    // A session and an open file, or a test failure.
    bool open(const std::string& u, int32_t mode = OS_FILE_RDWR) {
        cli_ = zqsd_cli_connect(u.c_str(), &cancel_, &e_);
        if (cli_ == nullptr) {
            ADD_FAILURE() << "connect: " << e_.code << " " << errp2str(&e_);
            return false;
        }
        f_ = zqsd_cli_open(cli_, "/f.bin", mode);
        if (f_ == nullptr) ADD_FAILURE() << "open: " << errp2str(&e_);
        return f_ != nullptr;
    }
    void end() {
        if (cli_ != nullptr) zqsd_cli_exit(cli_);
        cli_ = nullptr;
        f_ = nullptr;
    }
    std::vector<int> cmds_after(size_t from) {
        auto c = srv_->commands();
        return std::vector<int>(c.begin() + static_cast<long>(std::min(from, c.size())), c.end());
    }

    std::string root_;
    std::unique_ptr<zqsrv::server> srv_;
    net_cancel_ops cancel_{};
    errp e_{};
    zqsd_cli* cli_ = nullptr;
    zqsd_cli_file* f_ = nullptr;
};

// Login in its three forms: the request sequence of each, and a wrong password refused with
// the server's status and text.
TEST_F(ZqsdClient, LoginForms) {
    struct login_case {
        const char* what;
        login_form form;
        uint8_t proto;
        const char* password;  // the server's
        bool ok;
        std::vector<int> head;  // the first commands
    } cases[] = {
        {"no password needed", login_form::none, 2, "", true, {1, 20, 4, 20, 20, 20}},
        {"hashed password (protocol byte 1)", login_form::sha, 1, "Pw-9xQ!", true, {1, 1, 20, 4, 20, 20, 20}},
        {"challenge key", login_form::challenge, 2, "Pw-9xQ!", true, {1, 90, 91, 20, 4, 20, 20, 20}},
        {"challenge with a wrong password", login_form::challenge, 2, "other", false, {1, 90, 91}},
        {"hashed with a wrong password", login_form::sha, 1, "other", false, {1, 1}},
    };
    put("f.bin", "x");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        zqsrv::settings s;
        s.login = c.form;
        s.proto = c.proto;
        s.password = c.password;
        start(s);
        errp e{};
        zqsd_cli* cli = zqsd_cli_connect(url().c_str(), nullptr, &e);
        EXPECT_EQ(cli != nullptr, c.ok) << errp2str(&e);
        if (cli != nullptr) zqsd_cli_exit(cli);
        else {
            EXPECT_EQ(e.code, -13);
            EXPECT_STREQ(errp2str(&e), "Permission denied.");
        }
        if (c.ok) {
            EXPECT_TRUE(srv_->wait_last(2));
        }
        EXPECT_EQ(srv_->commands(), c.ok ? [&] { auto v = c.head; v.push_back(2); return v; }() : c.head);
        // The probe carries no password: user ":" only.
        ASSERT_FALSE(srv_->requests().empty());
        EXPECT_EQ(srv_->requests()[0].text, ":");
        srv_.reset();
    }
}

// A challenge of at most 256 characters is answered; a longer one fails the login.
TEST_F(ZqsdClient, ChallengeLength) {
    put("f.bin", "x");
    for (int len : {256, 257}) {
        SCOPED_TRACE(len);
        zqsrv::settings s;
        s.password = "Pw-9xQ!";
        s.cert_len = len;
        start(s);
        errp e{};
        zqsd_cli* cli = zqsd_cli_connect(url().c_str(), nullptr, &e);
        EXPECT_EQ(cli != nullptr, len == 256) << errp2str(&e);
        if (cli == nullptr) {
            EXPECT_EQ(e.code, -466);
            EXPECT_EQ(srv_->commands(), (std::vector<int>{1, 90}));  // no key sent
        }
        zqsd_cli_exit(cli);
        srv_.reset();
    }
}

// Version gates: the request sequence on each side of a threshold, or -12 with nothing sent.
TEST_F(ZqsdClient, VersionGates) {
    put("f.bin", make_data(4096, 1));
    struct gate_case {
        const char* ver;
        const char* op;
        std::vector<int> sent;  // commands after the open; empty: refused with -12
    } cases[] = {
        {"1.6.3", "pread at offset", {15, 12}},
        {"1.6.4", "pread at offset", {29}},
        {"1.8.2", "pread at offset", {29}},
        {"1.6.3", "pread at the position", {12}},
        {"1.6.4", "pread at the position", {12}},
        {"1.6.3", "pwrite at offset", {15, 13}},
        {"1.6.4", "pwrite at offset", {30}},
        {"1.5.2", "stat", {21}},
        {"1.5.3", "stat", {26}},
        {"1.5.2", "set times", {22}},
        {"1.5.3", "set times", {27}},
        {"1.6.6", "open snapshot", {}},
        {"1.6.7", "open snapshot", {10}},
        {"1.8.1", "open chain flag", {}},
        {"1.8.2", "open chain flag", {10}},
        {"1.6.3", "error class", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.ver) + " " + c.op);
        zqsrv::settings s;
        s.ver = c.ver;
        s.password = "Pw-9xQ!";
        start(s);
        ASSERT_TRUE(open(url()));
        const size_t n0 = srv_->commands().size();
        const std::string op = c.op;
        char buf[1024];
        if (op == "pread at offset") {
            EXPECT_EQ(zqsd_cli_pread(f_, buf, sizeof(buf), 512), 1024);
        } else if (op == "pread at the position") {
            EXPECT_EQ(zqsd_cli_pread(f_, buf, sizeof(buf), -1), 1024);
        } else if (op == "pwrite at offset") {
            std::memset(buf, 7, sizeof(buf));
            EXPECT_EQ(zqsd_cli_pwrite(f_, buf, sizeof(buf), 1024), 1024);
        } else if (op == "stat") {
            os_file_stat st{};
            EXPECT_EQ(zqsd_cli_ioctl(f_, OS_FILE_GET_STAT, &st, sizeof(st)), 0);
            EXPECT_EQ(st.size, 4096);
        } else if (op == "set times") {
            zqsd_times t{};
            EXPECT_EQ(zqsd_cli_ioctl(f_, OS_FILE_SET_TIMES, &t, sizeof(t)), 0);
        } else if (op == "open snapshot" || op == "open chain flag") {
            const int32_t flag = op == "open snapshot" ? static_cast<int32_t>(OS_FILE_VSS) : 0x100000;
            zqsd_cli_file* g = zqsd_cli_open(cli_, "/f.bin", OS_FILE_RDONLY | flag);
            EXPECT_EQ(g != nullptr, !c.sent.empty());
            if (g == nullptr) {
                EXPECT_EQ(e_.code, -12);
                EXPECT_STREQ(errp2str(&e_), "not supported, please upgrade zqsd to the latest version");
            }
            zqsd_cli_close(g);
        } else if (op == "error class") {
            int64_t cls = -1;
            EXPECT_EQ(zqsd_cli_ioctl(f_, OS_FILE_GET_ERR_CLASS, &cls, sizeof(cls)), 0);
        }
        auto after = cmds_after(n0);
        if (!after.empty() && after.back() == 11) after.pop_back();  // the close of a reopened file
        EXPECT_EQ(after, c.sent);
        end();
        srv_.reset();
    }
}

// The transfer block size follows the round trip, and reads and writes are cut into chunks of
// it; a chunk that comes back short ends the call.
TEST_F(ZqsdClient, ChunksFollowTheMeasuredBlockSize) {
    const std::string data = make_data(5 << 20, 2);
    put("f.bin", data);
    zqsrv::settings s;
    s.password = "Pw-9xQ!";
    start(s);
    ASSERT_TRUE(open(url()));
    // Without a delay the round trip is below 2 ms on a quiet machine (2 MiB chunks); a loaded
    // one may measure more, so the chunks are checked against the size the client measured (the
    // thresholds themselves are pinned by the network library's round-trip table).
    const int64_t bs = cli_->block_size;
    ASSERT_TRUE(bs == (2 << 20) || bs == (64 << 10) || bs == (16 << 10)) << bs;
    std::string buf(data.size(), '\0');
    srv_->clear_requests();
    ASSERT_EQ(zqsd_cli_pread(f_, buf.data(), buf.size(), 0), static_cast<int64_t>(data.size()));
    EXPECT_EQ(buf, data);
    std::vector<int64_t> lens, want;
    for (const auto& r : srv_->requests()) lens.push_back(r.len);
    for (int64_t off = 0; off < static_cast<int64_t>(data.size()); off += bs)
        want.push_back(std::min<int64_t>(bs, static_cast<int64_t>(data.size()) - off));
    EXPECT_EQ(lens, want);
    // Packed with lz4: the write reaches the file whole.
    const std::string half = std::string(3 << 20, '\0') + make_data(1 << 20, 3);
    ASSERT_EQ(zqsd_cli_pwrite(f_, half.data(), half.size(), 0), static_cast<int64_t>(half.size()));
    EXPECT_EQ(get("f.bin").substr(0, half.size()), half);
    // A read past the end comes back short.
    srv_->clear_requests();
    EXPECT_EQ(zqsd_cli_pread(f_, buf.data(), 3 << 20, static_cast<int64_t>(data.size()) - 1000), 1000);
    EXPECT_EQ(srv_->requests().size(), 1u);
    EXPECT_EQ(zqsd_cli_pread(f_, buf.data(), 100, static_cast<int64_t>(data.size()) + 5), 0);
    end();

    // Slower round trips: 64 KiB at a few milliseconds, 16 KiB above 100 ms.
    const struct {
        int delay_ms;
        int32_t bs;
    } rows[] = {{4, 64 << 10}, {110, 16 << 10}};
    for (const auto& r : rows) {
        s.delay_ms = r.delay_ms;
        srv_->set(s);
        ASSERT_TRUE(open(url()));
        EXPECT_EQ(cli_->block_size, r.bs) << r.delay_ms;
        s.delay_ms = 0;
        srv_->set(s);
        srv_->clear_requests();
        ASSERT_EQ(zqsd_cli_pread(f_, buf.data(), static_cast<uint64_t>(r.bs) * 2 + 5, 0), r.bs * 2 + 5);
        EXPECT_EQ(srv_->requests().size(), 3u);
        end();
    }
    // A server without the ping still gives a block size (2 MiB on a quiet machine; whatever
    // the round trip measured on a loaded one).
    s.ping_unsupported = true;
    srv_->set(s);
    ASSERT_TRUE(open(url()));
    EXPECT_TRUE(cli_->block_size == (2 << 20) || cli_->block_size == (64 << 10) ||
                cli_->block_size == (16 << 10))
        << cli_->block_size;
    end();
}

// Packed reads pass the server's data unchanged; the packed write sends the caller's bytes.
TEST_F(ZqsdClient, PackedReadAndWrite) {
    const std::string data = std::string(60000, 'a') + make_data(5536, 4);
    put("f.bin", data);
    zqsrv::settings s;
    s.password = "Pw-9xQ!";
    start(s);
    ASSERT_TRUE(open(url()));
    EXPECT_EQ(zqsd_cli_get_pack_type(f_), 1);
    std::string packed(2 * data.size(), '\0');
    int64_t plen = -1;
    ASSERT_EQ(zqsd_cli_preadz(f_, packed.data(), data.size(), &plen, 0), static_cast<int64_t>(data.size()));
    ASSERT_GT(plen, 0);
    EXPECT_LT(plen, static_cast<int64_t>(data.size()));
    // Written back packed at another offset: the server unpacks it to the same bytes.
    ASSERT_EQ(zqsd_cli_pwritez(f_, packed.data(), data.size(), plen, static_cast<int64_t>(data.size())),
              static_cast<int64_t>(data.size()));
    EXPECT_EQ(get("f.bin"), data + data);
    // A block not packed yet goes through the plain write.
    const std::string fill(4096, 'z');
    ASSERT_EQ(zqsd_cli_pwritez(f_, fill.data(), fill.size(), 0, 0), 4096);
    EXPECT_EQ(get("f.bin").substr(0, 4096), fill);
    end();
    // With "none" nothing is packed.
    ASSERT_TRUE(open(url("/f.bin", "pack=none")));
    EXPECT_EQ(zqsd_cli_get_pack_type(f_), 0);
    ASSERT_EQ(zqsd_cli_preadz(f_, packed.data(), 1000, &plen, 0), 1000);
    EXPECT_EQ(plen, 1000);
    end();
    // A method the server refuses fails the connect with its text.
    cli_ = zqsd_cli_connect(url("/f.bin", "pack=zstd").c_str(), nullptr, &e_);
    EXPECT_EQ(cli_, nullptr);
    EXPECT_EQ(e_.code, -37);
    EXPECT_STREQ(errp2str(&e_), "unsupported pack method");
}

// Each fault knob on a read reply: the exact status code, and whether the session is then
// refused without I/O.
TEST_F(ZqsdClient, ReplyFaults) {
    put("f.bin", make_data(1 << 16, 5));
    struct fault_case {
        const char* what;
        fault kind;
        int64_t param;
        int op;        // 0 pread, 1 preadz, 2 pwrite
        int32_t code;
        const char* text;  // nullptr: not checked
        bool broken;
    } cases[] = {
        {"bad magic", fault::bad_magic, 0, 0, -466, "read data content error", true},
        {"short head then silence", fault::short_head_silence, 0, 0, -466, nullptr, true},
        {"short head then close", fault::short_head_close, 0, 0, -466, nullptr, true},
        {"silence past the time-out", fault::silence, 0, 0, -40, "read data timeout", true},
        {"reply after the time-out", fault::late_reply, 1500, 0, -40, nullptr, true},
        {"short body then close", fault::short_body, 0, 0, -466, nullptr, true},
        {"root not a table", fault::root_not_table, 0, 0, -466, nullptr, true},
        {"attribute length 1", fault::attr_len_small, 1, 0, -466, nullptr, true},
        {"attribute length 3", fault::attr_len_small, 3, 0, -466, nullptr, true},
        {"name running past its attribute", fault::name_overrun, 0, 0, -466, nullptr, true},
        {"missing field with errno 0", fault::missing_field, 0, 0, -466, nullptr, true},
        {"positive errno", fault::positive_errno, 0, 0, -1, "positive errno", false},
        {"5,000-character errno text", fault::long_errno_text, 0, 0, -102, "File not found.", false},
        {"len above its data", fault::len_mismatch, 0, 0, -466, nullptr, true},
        {"write reply len above the chunk", fault::len_mismatch, 0, 2, -466, nullptr, true},
        {"packed data over twice the length", fault::packed_over_2x, 0, 1, -1, "unkown error=7", true},
        {"empty data for len > 0", fault::empty_data, 0, 0, -466, nullptr, true},
        {"empty data for len > 0, packed", fault::empty_data, 0, 1, -466, nullptr, true},
        {"wrong unpacked length", fault::wrong_unpacked_len, 0, 0, -1, "unkown error=7", true},
        {"drop after 20 bytes", fault::drop_after_bytes, 20, 0, -466, nullptr, true},
        {"close before the reply: the connection's status", fault::drop_after_bytes, 0, 0, -452, nullptr, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        zqsrv::settings s;
        s.password = "Pw-9xQ!";
        start(s);
        ASSERT_TRUE(open(url("/f.bin", "read_timeout=1")));
        s.k.kind = c.kind;
        s.k.param = c.param;
        srv_->set(s);
        std::string buf(1 << 17, '\0');
        int64_t plen = 0;
        s.k.cmd = c.op == 2 ? -2 : -1;
        srv_->set(s);
        const int64_t r = c.op == 1   ? zqsd_cli_preadz(f_, buf.data(), 4096, &plen, 0)
                          : c.op == 2 ? zqsd_cli_pwrite(f_, buf.data(), 4096, 0)
                                      : zqsd_cli_pread(f_, buf.data(), 4096, 0);
        EXPECT_EQ(r, -1);
        EXPECT_EQ(e_.code, c.code) << errp2str(&e_);
        if (c.text != nullptr) {
            EXPECT_STREQ(errp2str(&e_), c.text);
        }
        EXPECT_EQ(cli_->broken != 0, c.broken);
        // A broken session sends nothing more; a server error leaves it usable.
        s.k = {};
        srv_->set(s);
        const size_t n = srv_->requests().size();
        const int64_t again = zqsd_cli_pread(f_, buf.data(), 4096, 0);
        if (c.broken) {
            EXPECT_EQ(again, -1);
            EXPECT_EQ(srv_->requests().size(), n);
            EXPECT_EQ(e_.code, c.code);
        } else {
            EXPECT_EQ(again, 4096);
        }
        end();
        srv_.reset();
    }
}

// A late reply is never taken for the answer of the next request: the session that timed out
// refuses, a new session reads the right bytes.
TEST_F(ZqsdClient, LateReplyNeverUsed) {
    const std::string data = make_data(8192, 6);
    put("f.bin", data);
    zqsrv::settings s;
    s.password = "Pw-9xQ!";
    start(s);
    ASSERT_TRUE(open(url("/f.bin", "read_timeout=1")));
    s.k.kind = fault::late_reply;
    s.k.param = 1300;
    srv_->set(s);
    std::string buf(4096, '\0');
    EXPECT_EQ(zqsd_cli_pread(f_, buf.data(), 4096, 0), -1);
    EXPECT_EQ(e_.code, -40);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the late reply arrives
    EXPECT_EQ(zqsd_cli_pread(f_, buf.data(), 4096, 4096), -1);
    end();
    s.k = {};
    srv_->set(s);
    ASSERT_TRUE(open(url()));
    ASSERT_EQ(zqsd_cli_pread(f_, buf.data(), 4096, 4096), 4096);
    EXPECT_EQ(buf, data.substr(4096));
    end();
}

// A stop request during a silent server ends the read within a second.
TEST_F(ZqsdClient, StopDuringSilence) {
    put("f.bin", make_data(8192, 7));
    zqsrv::settings s;
    s.password = "Pw-9xQ!";
    start(s);
    ASSERT_TRUE(open(url()));
    s.k.kind = fault::silence;
    srv_->set(s);
    std::thread stopper([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        cancel_.stop.store(1);
    });
    const auto t0 = std::chrono::steady_clock::now();
    std::string buf(4096, '\0');
    EXPECT_EQ(zqsd_cli_pread(f_, buf.data(), 4096, 0), -1);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    stopper.join();
    EXPECT_LT(ms, 1300);
    EXPECT_EQ(e_.code, -70);
    end();
}

// A Windows server gets the per-fd time-outs before the first read and the first write only.
TEST_F(ZqsdClient, WindowsTimeouts) {
    put("f.bin", make_data(8192, 8));
    zqsrv::settings s;
    s.password = "Pw-9xQ!";
    s.plat = "windows";
    start(s);
    ASSERT_TRUE(open(url()));
    const size_t n0 = srv_->requests().size();
    char buf[512];
    ASSERT_EQ(zqsd_cli_pread(f_, buf, sizeof(buf), 0), 512);
    ASSERT_EQ(zqsd_cli_pread(f_, buf, sizeof(buf), 512), 512);
    ASSERT_EQ(zqsd_cli_pwrite(f_, buf, sizeof(buf), 0), 512);
    ASSERT_EQ(zqsd_cli_pwrite(f_, buf, sizeof(buf), 512), 512);
    auto reqs = srv_->requests();
    std::vector<std::string> seen;
    for (size_t i = n0; i < reqs.size(); i++)
        seen.push_back(std::to_string(reqs[i].cmd) + (reqs[i].cmd == 20 ? ":" + std::to_string(reqs[i].code) + "=" + reqs[i].text : ""));
    EXPECT_EQ(seen, (std::vector<std::string>{"20:10100=14000", "29", "29", "20:10105=8000", "30", "30"}));
    end();
    // The server's read wait stays positive with a one-second read time-out.
    ASSERT_TRUE(open(url("/f.bin", "read_timeout=1")));
    const size_t n1 = srv_->requests().size();
    ASSERT_EQ(zqsd_cli_pread(f_, buf, sizeof(buf), 0), 512);
    EXPECT_EQ(srv_->requests()[n1].text, "1");
    end();
}

// Time-outs from the query are clamped to 1..600 s; the verbose line shows what was taken and
// the port, and no log line holds the password, its {SHA} form or the login key.
TEST_F(ZqsdClient, TimeoutClampsAndSecrets) {
    put("f.bin", "abc");
    zqsrv::settings s;
    s.password = "Pw-9xQ!";
    start(s);
    struct clamp_case {
        const char* query;
        const char* shown;
    } cases[] = {
        {"read_timeout=0", "read_timeout=15000 write_timeout=8000"},
        {"read_timeout=700&write_timeout=0", "read_timeout=15000 write_timeout=8000"},
        {"read_timeout=600&write_timeout=600", "read_timeout=600000 write_timeout=600000"},
        {"read_timeout=abc", "read_timeout=15000"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        zqtest::LogCapture cap;
        cap.set_level(LOG2_VERB);
        ASSERT_TRUE(open(url("/f.bin", c.query)));
        end();
        EXPECT_TRUE(cap.contains(c.shown)) << cap.text();
        EXPECT_TRUE(cap.contains("port=" + std::to_string(srv_->port())));
        EXPECT_FALSE(cap.contains("Pw-9xQ!"));
        EXPECT_FALSE(cap.contains(zqsrv::sha_form("Pw-9xQ!")));
    }
    // Hashed form and the key: neither in the log nor in an error text.
    for (login_form form : {login_form::sha, login_form::challenge}) {
        s.login = form;
        s.proto = form == login_form::sha ? 1 : 2;
        srv_->set(s);
        zqtest::LogCapture cap;
        cap.set_level(LOG2_VERB);
        ASSERT_TRUE(open(url("/f.bin", "", "user:Pw-9xQ!")));
        // The session keeps no credential: copies and the buffers that carried them are wiped.
        EXPECT_EQ(cli_->user, nullptr);
        EXPECT_EQ(cli_->password, nullptr);
        EXPECT_EQ(memmem(cli_->req.buf, static_cast<size_t>(cli_->req.buflen), "Pw-9xQ!", 7), nullptr);
        EXPECT_EQ(std::string(cli_->url).find("Pw-9xQ!"), std::string::npos);
        end();
        const std::string all = cap.text();
        EXPECT_EQ(all.find("Pw-9xQ!"), std::string::npos);
        EXPECT_EQ(all.find(zqsrv::sha_form("Pw-9xQ!")), std::string::npos);
        EXPECT_EQ(all.find(zqsrv::sha_form("Pw-9xQ!").substr(5)), std::string::npos);
        EXPECT_EQ(std::string(errp2str(&e_)).find("Pw-9xQ!"), std::string::npos);
    }
}

// The default ports appear in the connect failure line: 6688 for zqp, 6686 for zqps; a port
// in the URL wins.
TEST_F(ZqsdClient, DefaultPorts) {
    const struct {
        const char* u;
        const char* shown;
    } rows[] = {{"zqp://u:p@127.0.0.1/x", "port=6688 failed"},
                {"zqps://u:p@127.0.0.1/x", "port=6686 failed"},
                {"ZQPS://u:p@127.0.0.1:1/x", "port=1 failed"}};
    for (const auto& r : rows) {
        zqtest::LogCapture cap;
        cap.set_level(LOG2_VERB);
        errp e{};
        EXPECT_EQ(zqsd_cli_connect(r.u, nullptr, &e), nullptr);
        EXPECT_TRUE(cap.contains(r.shown)) << r.u << "\n" << cap.text();
        EXPECT_NE(e.code, 0);
    }
}

// Open, seek, truncate, sync and block information on a file the test creates.
TEST_F(ZqsdClient, FileOperations) {
    zqsrv::settings s;
    s.password = "Pw-9xQ!";
    start(s);
    ASSERT_TRUE(open(url(), OS_FILE_RDWR | OS_FILE_CREATE));
    const std::string data = make_data(10000, 9);
    ASSERT_EQ(zqsd_cli_pwrite(f_, data.data(), data.size(), -1), 10000);
    EXPECT_EQ(zqsd_cli_get_size(f_), 10000);
    EXPECT_EQ(zqsd_cli_get_offset(f_), 10000);
    EXPECT_EQ(zqsd_cli_seek(f_, 100, 0), 100);
    EXPECT_EQ(zqsd_cli_get_offset(f_), 100);
    EXPECT_EQ(zqsd_cli_sync(f_), 0);
    EXPECT_EQ(zqsd_cli_truncate(f_, 0), 0);
    EXPECT_EQ(f_->pos, 100);  // what the server reports after truncating under it
    EXPECT_EQ(zqsd_cli_get_size(f_), 0);
    os_file_info info{};
    ASSERT_EQ(zqsd_cli_ioctl(f_, OS_FILE_GET_INFO, &info, sizeof(info)), 0);
    EXPECT_EQ(info.sector_size, 512);
    EXPECT_STREQ(info.name, "zqsd test file");
    const size_t n = srv_->requests().size();
    int64_t cls = -1;
    EXPECT_EQ(zqsd_cli_ioctl(f_, OS_FILE_GET_ERR_CLASS, &cls, sizeof(cls)), 0);
    EXPECT_EQ(srv_->requests().size(), n);  // asks nothing of the server
    // A missing file: the server's status and text; paths outside the root refused.
    EXPECT_EQ(zqsd_cli_open(cli_, "/nope.bin", OS_FILE_RDONLY), nullptr);
    EXPECT_EQ(e_.code, -102);
    EXPECT_STREQ(zqsd_cli_get_last_error(cli_), "File not found.");
    EXPECT_EQ(zqsd_cli_open(cli_, "/../etc/passwd", OS_FILE_RDONLY), nullptr);
    EXPECT_EQ(e_.code, -2);
    // An empty name list is refused before anything is sent.
    const size_t n2 = srv_->requests().size();
    EXPECT_EQ(zqsd_cli_open(cli_, std::string("\0\0", 2).c_str(), OS_FILE_RDONLY | OS_FILE_ZZ_LIST), nullptr);
    EXPECT_EQ(srv_->requests().size(), n2);
    EXPECT_STREQ(errp2str(&e_), "unkown error=9");
    end();
    EXPECT_STREQ(zqsd_cli_get_last_error(nullptr), "invalid handle");
}

}  // namespace
