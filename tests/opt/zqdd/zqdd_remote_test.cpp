// Remote copies with the real binary against the loopback zqsd test server: every copy road
// (remote to raw and zqz, local raw and zqz to remote) with both transfer methods, compared
// with cmp on the server's root; faults with their exit class; a retry through a new session;
// a stop while the server is silent; no secret in any output.
#include "zqdd_copy_run.h"
#include "zqdd_remote_fixture.h"

#include <csignal>
#include <memory>

#include "support/net_peer.h"
#include "support/zqsd_server.h"

namespace zqdd_test {
namespace {

constexpr const char* k_password = "Zq-Pw-7731";

class RemoteTest : public RemoteServerTest {
protected:
    RemoteTest() : RemoteServerTest(k_password) {}
    bool same(const std::string& a, const std::string& b) { return sh("cmp '" + a + "' '" + b + "'").code == 0; }
};

// Half zeros, half random, with a tail that is no whole block.
std::string road_data() { return std::string(600 << 10, '\0') + make_data((600 << 10) + 1000, 11); }

TEST_F(RemoteTest, CopyRoads) {
    const std::string data = road_data();
    spit(path("local.raw"), data);
    spit(root_ + "/src.bin", data);
    ASSERT_EQ(zqdd({"if=" + path("local.raw"), "of=" + path("local.zqz"), "bs=64k"}).code, 0);
    struct road {
        const char* what;
        const char* from;  // "remote", "raw", "zqz"
        const char* to;    // "raw", "zqz", "remote"
    } roads[] = {
        {"remote to raw", "remote", "raw"},
        {"remote to zqz", "remote", "zqz"},
        {"raw to remote", "raw", "remote"},
        {"zqz to remote", "zqz", "remote"},
    };
    for (const char* method : {"lz4", "none"}) {
        for (const auto& r : roads) {
            SCOPED_TRACE(std::string(r.what) + " pack=" + method);
            const std::string q = std::string("pack=") + method;
            const std::string from = r.from == std::string("remote") ? remote("src.bin", q)
                                     : r.from == std::string("raw") ? path("local.raw")
                                                                    : path("local.zqz");
            const std::string out_name = std::string("out_") + r.from + "_" + method;
            const std::string to = r.to == std::string("remote") ? remote(out_name + ".bin", q)
                                   : r.to == std::string("raw")  ? path(out_name + ".raw")
                                                                 : path(out_name + ".zqz");
            srv_->clear_requests();
            run_result res = zqdd({"if=" + from, "of=" + to, "bs=64k"});
            ASSERT_EQ(res.code, 0) << res.err;
            EXPECT_FALSE(has(res.err + res.out, k_password));
            std::string produced = r.to == std::string("remote") ? root_ + "/" + out_name + ".bin" : to;
            if (r.to == std::string("zqz")) {
                ASSERT_EQ(zqdd({"if=" + to, "of=" + path(out_name + ".back"), "bs=64k"}).code, 0);
                produced = path(out_name + ".back");
            }
            EXPECT_TRUE(same(produced, path("local.raw")));
            // Packed transfer: lz4 blocks pass between the server and the image unchanged.
            bool packed_read = false, packed_write = false;
            for (const auto& q2 : srv_->requests()) {
                if ((q2.cmd == 12 || q2.cmd == 29) && q2.reply_len > 0 && q2.reply_data_len < q2.reply_len) packed_read = true;
                if ((q2.cmd == 13 || q2.cmd == 30) && q2.data_len >= 0 && q2.data_len < q2.len) packed_write = true;
            }
            if (std::string(method) == "lz4") {
                if (r.from == std::string("remote")) {
                    EXPECT_TRUE(packed_read);
                }
                if (r.to == std::string("remote")) {
                    EXPECT_TRUE(packed_write);
                }
            } else {
                EXPECT_FALSE(packed_read || packed_write);
            }
        }
    }
    EXPECT_TRUE(srv_->violations().empty());
}

// A block too large for one packed message (twice its length over the 24-bit table) moves
// unpacked in chunks of the session's block size, and the image is still equal.
TEST_F(RemoteTest, LargeBlocksMoveUnpacked) {
    const std::string data = std::string(9 << 20, '\0') + make_data(1 << 20, 12);
    spit(path("local.raw"), data);
    spit(root_ + "/src.bin", data);
    run_result res = zqdd({"if=" + remote("src.bin"), "of=" + path("big.zqz"), "bs=8M"});
    ASSERT_EQ(res.code, 0) << res.err;
    for (const auto& r : srv_->requests()) {
        if (r.cmd == 12 || r.cmd == 29) {
            EXPECT_LE(r.len, 2 << 20);
        }
    }
    ASSERT_EQ(zqdd({"if=" + path("big.zqz"), "of=" + path("big.raw")}).code, 0);
    EXPECT_TRUE(same(path("big.raw"), path("local.raw")));
}

// The same roads by session name: "///srv/path" resolves through zq_client.ini.
TEST_F(RemoteTest, CopyRoadsBySessionName) {
    const std::string data = road_data();
    spit(path("local.raw"), data);
    spit(root_ + "/src.bin", data);
    const std::string conf = path("conf");
    ASSERT_EQ(mkdir(conf.c_str(), 0700), 0);
    spit(conf + "/zq_client.ini", "[session/srv]\nprot = zqp\nip = 127.0.0.1\nport = " + std::to_string(srv_->port()) +
                                      "\nuser = user\npwd = " + k_password + "\n");
    ASSERT_EQ(chmod((conf + "/zq_client.ini").c_str(), 0600), 0);
    for (const char* method : {"lz4", "none"}) {
        SCOPED_TRACE(method);
        const std::string q = std::string("?pack=") + method;
        run_spec in;
        in.args = {"if=///srv/src.bin" + q, "of=" + path(std::string("s_") + method + ".zqz"), "bs=64k"};
        in.env = {{"ZQ_ENV_CONF_DIR", conf}};
        run_result res = zqdd(in);
        ASSERT_EQ(res.code, 0) << res.err;
        EXPECT_FALSE(has(res.err + res.out, k_password));
        ASSERT_EQ(zqdd({"if=" + path(std::string("s_") + method + ".zqz"), "of=" + path("s_back.raw")}).code, 0);
        EXPECT_TRUE(same(path("s_back.raw"), path("local.raw")));
        run_spec out;
        out.args = {"if=" + path("local.raw"), "of=///srv/s_" + std::string(method) + ".bin" + q, "bs=64k"};
        out.env = {{"ZQ_ENV_CONF_DIR", conf}};
        res = zqdd(out);
        ASSERT_EQ(res.code, 0) << res.err;
        EXPECT_TRUE(same(root_ + "/s_" + method + ".bin", path("local.raw")));
    }
}

// zqps: the test server behind socat's TLS listener with certificates made at test time (a CA,
// a "localhost" server, one of another name and one of another CA).
struct tls_pki {
    zqtest::TempDir dir;
    bool ok = false;
    tls_pki() {
        const std::string ec = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
        std::string cmd = "cd '" + dir.path() + "' && set -e; exec >openssl.log 2>&1; ";
        for (const char* ca : {"ca1", "ca2"})
            cmd += "openssl req -x509 " + ec + " -keyout " + ca + ".key -out " + ca + ".pem -days 2 -subj /CN=zqsd-" + ca + "; ";
        const struct {
            const char* name;
            const char* cn;
            const char* ca;
        } srv[] = {{"good", "localhost", "ca1"}, {"other_name", "other.example", "ca1"}, {"other_ca", "localhost", "ca2"}};
        for (const auto& c : srv) {
            cmd += std::string("printf 'subjectAltName=DNS:") + c.cn + "\\n' > " + c.name + ".ext; ";
            cmd += "openssl req " + ec + " -keyout " + c.name + ".key -out " + c.name + ".csr -subj /CN=" + c.cn + "; ";
            cmd += std::string("openssl x509 -req -in ") + c.name + ".csr -CA " + c.ca + ".pem -CAkey " + c.ca +
                   ".key -CAcreateserial -days 2 -extfile " + c.name + ".ext -out " + c.name + ".pem; ";
        }
        ok = zqtest::run_shell(cmd) == 0;
        chmod(dir.path().c_str(), 0700);
    }
};

class RemoteTlsTest : public RemoteTest {
protected:
    // socat in front of the test server with the named certificate; the port it listens on.
    uint16_t front(const std::string& cert) {
        const bool v6 = zqtest::localhost_is_v6();
        const uint16_t port = zqtest::free_port(v6);
        const std::string d = pki_.dir.path();
        socat_ = std::make_unique<zqtest::Child>(
            std::vector<std::string>{"socat",
                                     std::string(v6 ? "OPENSSL-LISTEN6:" : "OPENSSL-LISTEN:") + std::to_string(port) +
                                         ",reuseaddr,fork,nodelay,verify=0,cert=" + d + "/" + cert + ".pem,key=" + d + "/" + cert + ".key",
                                     "TCP:127.0.0.1:" + std::to_string(srv_->port()) + ",nodelay"},
            d + "/socat_" + cert + ".log");
        EXPECT_TRUE(zqtest::wait_port(port, 5000, v6));
        return port;
    }
    std::string tls_remote(uint16_t port, const std::string& name, const std::string& query = "") const {
        return "zqps://user:" + std::string(k_password) + "@localhost:" + std::to_string(port) + "/" + name +
               (query.empty() ? "" : "?" + query);
    }
    run_result zqdd_tls(std::vector<std::string> args) {
        run_spec s;
        s.args = std::move(args);
        s.env = {{"ZQ_ENV_CONF_DIR", pki_.dir.path()}};
        return zqdd(s);
    }
    void SetUp() override {
        RemoteTest::SetUp();
        ASSERT_TRUE(pki_.ok) << "openssl could not make the test certificates";
        pki_.dir.write("zq_client.ini", "[conf]\nca_file = ca1.pem\n");
        chmod(pki_.dir.file("zq_client.ini").c_str(), 0600);
    }
    void TearDown() override {
        socat_.reset();
        RemoteTest::TearDown();
    }
    static tls_pki pki_;
    std::unique_ptr<zqtest::Child> socat_;
};
tls_pki RemoteTlsTest::pki_;

TEST_F(RemoteTlsTest, CopyRoadsOverTls) {
    const std::string data = road_data();
    spit(path("local.raw"), data);
    spit(root_ + "/src.bin", data);
    const uint16_t port = front("good");
    for (const char* method : {"lz4", "none"}) {
        SCOPED_TRACE(method);
        const std::string q = std::string("pack=") + method;
        run_result res = zqdd_tls({"if=" + tls_remote(port, "src.bin", q), "of=" + path("t.zqz"), "bs=64k"});
        ASSERT_EQ(res.code, 0) << res.err;
        ASSERT_EQ(zqdd({"if=" + path("t.zqz"), "of=" + path("t.raw")}).code, 0);
        EXPECT_TRUE(same(path("t.raw"), path("local.raw")));
        res = zqdd_tls({"if=" + path("local.raw"), "of=" + tls_remote(port, std::string("t_") + method + ".bin", q), "bs=64k"});
        ASSERT_EQ(res.code, 0) << res.err;
        EXPECT_TRUE(same(root_ + "/t_" + method + ".bin", path("local.raw")));
        EXPECT_FALSE(has(res.err + res.out, k_password));
    }
    // By session name: use_ssl = 1.
    pki_.dir.write("zq_client.ini", "[conf]\nca_file = ca1.pem\n\n[session/tls]\nprot = zqp\nip = localhost\nuse_ssl = 1\nport = " +
                                        std::to_string(port) + "\nuser = user\npwd = " + k_password + "\n");
    run_result res = zqdd_tls({"if=///tls/src.bin", "of=" + path("s.zqz"), "bs=64k"});
    ASSERT_EQ(res.code, 0) << res.err;
    ASSERT_EQ(zqdd({"if=" + path("s.zqz"), "of=" + path("s.raw")}).code, 0);
    EXPECT_TRUE(same(path("s.raw"), path("local.raw")));
    res = zqdd_tls({"if=" + path("local.raw"), "of=///tls/s_tls.bin", "bs=64k"});
    ASSERT_EQ(res.code, 0) << res.err;
    EXPECT_TRUE(same(root_ + "/s_tls.bin", path("local.raw")));
}

// Certificates the client must refuse: another CA, another name. The open fails (exit 2) and
// the server never sees a request.
TEST_F(RemoteTlsTest, CertificateFailures) {
    spit(root_ + "/src.bin", road_data());
    for (const char* cert : {"other_ca", "other_name"}) {
        SCOPED_TRACE(cert);
        const uint16_t port = front(cert);
        srv_->clear_requests();
        run_result res = zqdd_tls({"if=" + tls_remote(port, "src.bin"), "of=" + path("x.raw")});
        EXPECT_EQ(res.code, 2) << res.err;
        EXPECT_TRUE(has(res.err, "ssl connection failed")) << res.err;
        EXPECT_TRUE(srv_->requests().empty());
        socat_.reset();
    }
}

// Digests of a remote input are computed locally when asked to, and on the server otherwise:
// the same digest either way.
TEST_F(RemoteTest, LocalDigestOfARemoteInput) {
    spit(root_ + "/src.bin", road_data());
    run_result res = zqdd({"if=" + remote("src.bin"), "hash_mode=sha256", "conv=cal_force_local"});
    ASSERT_EQ(res.code, 0) << res.err;
    run_result want = sh("sha256sum '" + root_ + "/src.bin' | cut -d' ' -f1");
    ASSERT_EQ(want.code, 0);
    EXPECT_TRUE(has(res.out, "SHA256: " + want.out.substr(0, 64))) << res.out;
    res = zqdd({"if=" + remote("src.bin"), "hash_mode=sha256"});
    EXPECT_EQ(res.code, 0) << res.err;
    EXPECT_TRUE(has(res.out, "SHA256: " + want.out.substr(0, 64))) << res.out;
}

// Faults on the reads of a remote input: each ends with the read class (exit 3) and a message
// naming the device without its password; nothing is reported complete.
TEST_F(RemoteTest, ReadFaultsEndWithTheReadClass) {
    spit(root_ + "/src.bin", road_data());
    struct fault_case {
        const char* what;
        zqsrv::fault kind;
        const char* text;
    } cases[] = {
        {"bad magic", zqsrv::fault::bad_magic, "read data content error"},
        {"short body", zqsrv::fault::short_body, "read data content error"},
        {"missing field", zqsrv::fault::missing_field, "read data content error"},
        {"positive errno", zqsrv::fault::positive_errno, "positive errno"},
        {"silence", zqsrv::fault::silence, "read data timeout"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        zqsrv::settings s = settings_;
        s.k.kind = c.kind;
        s.k.skip = 2;
        s.k.once = false;  // the reopened sessions meet it too
        srv_->set(s);
        // One retry (a new session meets the fault again).
        run_result res = zqdd({"if=" + remote("src.bin", "read_timeout=1"), "of=" + path("out.raw"), "bs=64k", "retry_open=1",
                                "retry_delay_seconds=1"});
        EXPECT_EQ(res.code, 3) << res.err;
        EXPECT_TRUE(has(res.err, c.text)) << res.err;
        EXPECT_FALSE(has(res.err, k_password));
        // Nothing is claimed complete: the output stops where the fault struck.
        struct stat st {};
        ASSERT_EQ(stat(path("out.raw").c_str(), &st), 0);
        EXPECT_LT(st.st_size, static_cast<off_t>(road_data().size()));
        EXPECT_FALSE(has(res.err, std::to_string(road_data().size()) + " bytes"));
    }
    srv_->set(settings_);
}

// A fault on one read only: the copy reopens the input (a new session) and finishes equal.
TEST_F(RemoteTest, RetryThroughANewSessionFinishesEqual) {
    const std::string data = road_data();
    spit(root_ + "/src.bin", data);
    spit(path("local.raw"), data);
    for (zqsrv::fault kind : {zqsrv::fault::short_body, zqsrv::fault::late_reply}) {
        zqsrv::settings s = settings_;
        s.k.kind = kind;
        s.k.param = 1500;
        s.k.skip = 3;
        srv_->set(s);
        const int before = srv_->connections();
        run_result res = zqdd({"if=" + remote("src.bin", "read_timeout=1"), "of=" + path("out.raw"), "bs=64k",
                               "retry_timeout_minutes=1", "retry_delay_seconds=1"});
        EXPECT_EQ(res.code, 0) << res.err;
        EXPECT_TRUE(same(path("out.raw"), path("local.raw")));
        EXPECT_GE(srv_->connections() - before, 2);
    }
    srv_->set(settings_);
}

// A stop request while the server says nothing ends the copy within a second, with exit 8.
TEST_F(RemoteTest, StopDuringSilence) {
    spit(root_ + "/src.bin", road_data());
    zqsrv::settings s = settings_;
    s.k.kind = zqsrv::fault::silence;
    s.k.skip = 1;
    srv_->set(s);
    run_spec spec;
    spec.args = {"if=" + remote("src.bin"), "of=" + path("out.raw"), "bs=64k"};
    spec.timeout_s = 30;
    proc p(zqdd_bin(), spec, dir_);
    // Wait until the read that meets the silence was sent.
    for (int i = 0; i < 200; i++) {
        int reads = 0;
        for (const auto& r : srv_->requests()) reads += r.cmd == 12 || r.cmd == 29;
        if (reads >= 2) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const auto t0 = std::chrono::steady_clock::now();
    kill(p.pid(), SIGINT);
    run_result res = p.wait();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_EQ(res.code, 8) << res.err;
    EXPECT_LT(ms, 1000);
    srv_->set(settings_);
}

// At the most verbose level, no output holds the password, its {SHA} form or the login key;
// device names show no password.
TEST_F(RemoteTest, NoSecretsAtTheMostVerboseLevel) {
    spit(root_ + "/src.bin", road_data());
    for (zqsrv::login_form form : {zqsrv::login_form::challenge, zqsrv::login_form::sha}) {
        zqsrv::settings s = settings_;
        s.login = form;
        s.proto = form == zqsrv::login_form::sha ? 1 : 2;
        srv_->set(s);
        run_spec spec;
        spec.args = {"if=" + remote("src.bin"), "of=" + path("out.raw"), "bs=64k", "level=verb"};
        spec.env = {{"ZQ_LOG_LEVEL", "verb"}};
        run_result res = zqdd(spec);
        ASSERT_EQ(res.code, 0) << res.err;
        const std::string all = res.err + res.out;
        EXPECT_TRUE(has(all, "block_size=")) << all;
        EXPECT_FALSE(has(all, k_password));
        EXPECT_FALSE(has(all, zqsrv::sha_form(k_password).substr(5)));
        // A failing open names the device without the password.
        res = zqdd({"if=" + remote("missing.bin"), "of=" + path("out2.raw"), "level=verb"});
        EXPECT_NE(res.code, 0) << res.err;
        EXPECT_TRUE(has(res.err, "File not found.")) << res.err;
        EXPECT_FALSE(has(res.err + res.out, k_password));
    }
    srv_->set(settings_);
}

}  // namespace
}  // namespace zqdd_test
