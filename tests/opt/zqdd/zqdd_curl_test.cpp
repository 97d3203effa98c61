// URL inputs through the real binary against loopback peers started by the test: lighttpd for
// ranged reads and its access log, small Python servers (zqdd_url_peer.py) for the awkward
// answers, pyftpdlib for ftp, asyncssh for sftp and scp, tinyproxy and microsocks for proxies.
#include <csignal>
#include <fstream>

#include "support/net_peer.h"
#include "zqdd_copy_run.h"

namespace {

using namespace zqdd_test;

constexpr const char* k_python = "/usr/bin/python3";

std::string b64(const std::string& s) {
    static const char* k = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    uint32_t v = 0;
    int bits = 0;
    for (unsigned char c : s) {
        v = (v << 8) | c;
        bits += 8;
        while (bits >= 6) out += k[(v >> (bits -= 6)) & 63];
    }
    if (bits > 0) out += k[(v << (6 - bits)) & 63];
    while (out.size() % 4 != 0) out += '=';
    return out;
}

class CurlTest : public CopyTest {
protected:
    void TearDown() override {
        for (auto& p : peers_) {
            kill(p->pid(), SIGKILL);
            p->wait();
        }
        peers_.clear();
        CopyTest::TearDown();
    }

    // A peer process that serves until the test ends (or its own life time).
    proc& start(const std::string& prog, std::vector<std::string> args, std::vector<std::pair<std::string, std::string>> env = {}) {
        run_spec s;
        s.args = std::move(args);
        s.out = path("peer" + std::to_string(peers_.size()) + ".out");
        s.env = std::move(env);
        s.timeout_s = 5;
        peers_.push_back(std::make_unique<proc>(prog, s, dir_));
        last_out_ = s.out;
        return *peers_.back();
    }

    // A Python peer; its port from its first line.
    int python_peer(std::vector<std::string> args) {
        args.insert(args.begin(), {"-W", "ignore", std::string(ZQ_SOURCE_DIR) + "/tests/opt/zqdd/zqdd_url_peer.py"});
        start(k_python, args);
        for (int i = 0; i < 200; ++i) {
            const std::string out = slurp(last_out_);
            if (out.rfind("PORT ", 0) == 0 && out.find('\n') != std::string::npos) return std::stoi(out.substr(5));
            usleep(50000);
        }
        ADD_FAILURE() << "peer did not start: " << slurp(last_out_);
        return -1;
    }

    bool wait_port(int port) { return zqtest::wait_port(static_cast<uint16_t>(port), 5000); }

    // lighttpd over the test directory's "www", with an access log.
    int lighttpd() {
        mkdir(path("www").c_str(), 0755);
        const int port = zqtest::free_port();
        spit(path("lighttpd.conf"), "server.document-root = \"" + path("www") + "\"\nserver.bind = \"127.0.0.1\"\n" +
                                        "server.port = " + std::to_string(port) + "\nserver.modules = (\"mod_accesslog\")\n" +
                                        "accesslog.filename = \"" + path("access.log") + "\"\n" +
                                        "server.errorlog = \"" + path("lighttpd.err") + "\"\n");
        start("/usr/sbin/lighttpd", {"-D", "-f", path("lighttpd.conf")});
        EXPECT_TRUE(wait_port(port)) << slurp(path("lighttpd.err"));
        return port;
    }

    std::string web_file(const std::string& name, size_t n, uint32_t seed) {
        const std::string data = make_data(n, seed);
        spit(path("www/" + name), data);
        return data;
    }

    std::string http(int port, const std::string& rest) { return "http://127.0.0.1:" + std::to_string(port) + "/" + rest; }

    std::vector<std::unique_ptr<proc>> peers_;
    std::string last_out_;
};

TEST_F(CurlTest, RangedReadsMatchDdOnTheServedFile) {
    const int port = lighttpd();
    const std::string data = web_file("disk.img", 5 * (1 << 20) + 12345, 1);
    spit(path("local.img"), data);
    struct {
        const char* what;
        std::vector<std::string> extra;
    } cases[] = {
        {"whole file", {"bs=1M"}},
        {"from the middle", {"bs=1M", "skip=2", "count=2"}},
        {"near the end, a short last read", {"bs=4096", "skip=1283"}},
        {"odd block size", {"bs=100000", "skip=3"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> ours{"if=" + http(port, "disk.img"), "of=" + path("ours")};
        std::vector<std::string> theirs{"if=" + path("local.img"), "of=" + path("theirs")};
        ours.insert(ours.end(), c.extra.begin(), c.extra.end());
        theirs.insert(theirs.end(), c.extra.begin(), c.extra.end());
        const run_result r = zqdd(ours);
        ASSERT_EQ(r.code, 0) << r.err;
        EXPECT_TRUE(has(r.err, "dtype=[curl]")) << r.err;
        run_spec g;
        g.args = theirs;
        ASSERT_EQ(dd(g).code, 0);
        EXPECT_TRUE(slurp(path("ours")) == slurp(path("theirs")));
    }
}

TEST_F(CurlTest, TheServerSeesNoneOfTheProgramsOwnQueryKeys) {
    const int port = lighttpd();
    const std::string data = web_file("f.bin", 100000, 2);
    const run_result r = zqdd({"if=" + http(port, "f.bin?token=abc&password=s3cret&cookie=c00kie&sector_size=512&fsize=7&debug=0"),
                               "of=" + path("out"), "bs=64k"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(slurp(path("out")) == data);
    const std::string log = slurp(path("access.log"));
    EXPECT_TRUE(has(log, "/f.bin?token=abc ")) << log;
    for (const char* own : {"password", "s3cret", "cookie", "c00kie", "sector_size", "fsize", "timeout", "debug"})
        EXPECT_FALSE(has(log, own)) << own << "\n" << log;
    EXPECT_FALSE(has(r.err, "s3cret")) << r.err;
}

TEST_F(CurlTest, AServerThatIgnoresRangesGivesTheFirstBlockThenFails) {
    const std::string data = make_data(300000, 3);
    mkdir(path("www").c_str(), 0755);
    spit(path("www/f.bin"), data);
    const int port = python_peer({"http", "--dir", path("www"), "--mode", "plain"});
    const run_result r =
        zqdd({"if=" + http(port, "f.bin"), "of=" + path("out"), "bs=64k", "retry_open=1", "retry_delay_seconds=1"});
    EXPECT_EQ(r.code, 3) << r.err;
    EXPECT_TRUE(has(r.err, "server ignores byte ranges")) << r.err;
    // Never wrong data: what was written is the first block only.
    EXPECT_TRUE(slurp(path("out")) == data.substr(0, 65536));
    // A read at offset 0 that covers the whole file works.
    const run_result w = zqdd({"if=" + http(port, "f.bin"), "of=" + path("whole"), "bs=1M"});
    EXPECT_EQ(w.code, 0) << w.err;
    EXPECT_TRUE(slurp(path("whole")) == data);
}

TEST_F(CurlTest, AnswersWithoutALengthOrWithADelay) {
    mkdir(path("www").c_str(), 0755);
    const std::string data = make_data(70000, 4);
    spit(path("www/f.bin"), data);
    struct {
        const char* mode;
        int code;
        const char* message;
    } cases[] = {
        {"chunked", 2, "Unknown file size or zero-length file"},
        {"empty", 2, "Unknown file size or zero-length file"},
        {"delay", 0, "70000 bytes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        const int port = python_peer({"http", "--dir", path("www"), "--mode", c.mode});
        const run_result r = zqdd({"if=" + http(port, "f.bin"), "of=" + path("out"), "bs=1M"});
        EXPECT_EQ(r.code, c.code) << r.err;
        EXPECT_TRUE(has(r.err, c.message)) << r.err;
    }
}

TEST_F(CurlTest, ACookieDoesNotFollowARedirectToAnotherHost) {
    mkdir(path("www").c_str(), 0755);
    const std::string data = make_data(50000, 5);
    spit(path("www/f.bin"), data);
    // The target listens on 127.0.0.2: another host for the redirect.
    const int target = python_peer({"http", "--dir", path("www"), "--bind", "127.0.0.2", "--log", path("target.log")});
    const int first = python_peer({"http", "--mode", "redirect", "--log", path("first.log"), "--redirect-to",
                                   "http://127.0.0.2:" + std::to_string(target) + "/f.bin"});
    const run_result r = zqdd({"if=" + http(first, "f.bin?cookie=session%3Dsecret42"), "of=" + path("out"), "bs=1M"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(slurp(path("out")) == data);
    EXPECT_TRUE(has(slurp(path("first.log")), "cookie=session=secret42")) << slurp(path("first.log"));
    const std::string tlog = slurp(path("target.log"));
    EXPECT_TRUE(has(tlog, "/f.bin")) << tlog;
    EXPECT_FALSE(has(tlog, "secret42")) << tlog;
}

TEST_F(CurlTest, DebugOutputShowsTheExchangeWithoutSecrets) {
    const int port = lighttpd();
    web_file("f.bin", 10000, 6);
    run_spec s;
    s.args = {"if=" + http(port, "f.bin?debug=1&username=alice&password=pw0rd99&cookie=ck77"), "of=" + path("out")};
    s.env = {{"ZQ_SH_DBG", "1"}};
    const run_result r = zqdd(s);
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(has(r.err, "curl: GET /f.bin")) << r.err;
    EXPECT_TRUE(has(r.err, "Authorization: ...")) << r.err;
    EXPECT_TRUE(has(r.err, "Cookie: ...")) << r.err;
    for (const char* secret : {"pw0rd99", "ck77", "YWxpY2U6cHcwcmQ5OQ"})  // the last: Base64 of alice:pw0rd99
        EXPECT_FALSE(has(r.err, secret)) << secret;
}

TEST_F(CurlTest, FtpWithUserAndPasswordReadsRanges) {
    mkdir(path("www").c_str(), 0755);
    const std::string data = make_data(3 * (1 << 20) + 77, 7);
    spit(path("www/f.bin"), data);
    const int port = python_peer({"ftp", "--dir", path("www"), "--user", "fuser", "--password", "fpass"});
    run_spec s;
    // The password of the query wins over the URL's own; debug shows no PASS argument.
    s.args = {"if=ftp://fuser:wrong@127.0.0.1:" + std::to_string(port) + "/f.bin?password=fpass&debug=1",
              "of=" + path("out"), "bs=1M", "skip=1"};
    s.env = {{"ZQ_SH_DBG", "1"}};
    const run_result r = zqdd(s);
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(slurp(path("out")) == data.substr(1 << 20));
    EXPECT_TRUE(has(r.err, "PASS ...")) << r.err;
    EXPECT_FALSE(has(r.err, "fpass")) << r.err;
    const run_result bad = zqdd({"if=ftp://fuser@127.0.0.1:" + std::to_string(port) + "/f.bin?password=nope",
                                 "of=" + path("out")});
    EXPECT_EQ(bad.code, 2) << bad.err;
}

class CurlSshTest : public CurlTest {
protected:
    void SetUp() override {
        CurlTest::SetUp();
        mkdir(path("www").c_str(), 0755);
        mkdir(path("home").c_str(), 0755);
        mkdir(path("home/.ssh").c_str(), 0700);
        ASSERT_EQ(sh("ssh-keygen -q -t ed25519 -N '' -f '" + path("hostkey") + "'").code, 0);
        data_ = make_data(2 * (1 << 20) + 999, 8);
        spit(path("www/f.bin"), data_);
        port_ = python_peer({"ssh", "--dir", path("www"), "--user", "su", "--password", "sp", "--host-key", path("hostkey")});
    }
    void trust_host_key() {
        const std::string pub = slurp(path("hostkey.pub"));
        spit(path("home/.ssh/known_hosts"), "[127.0.0.1]:" + std::to_string(port_) + " " + pub.substr(0, pub.rfind(' ')) + "\n");
    }
    run_result read(const std::string& scheme, std::vector<std::string> extra) {
        run_spec s;
        s.args = {"if=" + scheme + "://su:sp@127.0.0.1:" + std::to_string(port_) + "/f.bin", "of=" + path("out")};
        s.args.insert(s.args.end(), extra.begin(), extra.end());
        s.env = {{"HOME", path("home")}};
        return zqdd(s);
    }
    std::string data_;
    int port_ = -1;
};

TEST_F(CurlSshTest, SftpReadsRangesOnlyFromAKnownHost) {
    const run_result unknown = read("sftp", {"bs=1M"});
    EXPECT_EQ(unknown.code, 2) << unknown.err;
    EXPECT_TRUE(has(unknown.err, "SSH remote key was not OK")) << unknown.err;
    trust_host_key();
    const run_result r = read("sftp", {"bs=1M", "skip=1"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(slurp(path("out")) == data_.substr(1 << 20));
}

TEST_F(CurlSshTest, ScpReadsOnlyTheWholeFileInOneRead) {
    trust_host_key();
    const run_result whole = read("scp", {"bs=4M"});
    ASSERT_EQ(whole.code, 0) << whole.err;
    EXPECT_TRUE(slurp(path("out")) == data_);
    const run_result part = read("scp", {"bs=1M", "retry_open=1", "retry_delay_seconds=1"});
    EXPECT_EQ(part.code, 3) << part.err;
    EXPECT_TRUE(has(part.err, "use sftp://")) << part.err;
}

TEST_F(CurlTest, ProxiesWithCredentials) {
    const int port = lighttpd();
    const std::string data = web_file("f.bin", 300000, 9);
    const int http_proxy = zqtest::free_port();
    spit(path("tinyproxy.conf"), "Port " + std::to_string(http_proxy) +
                                     "\nListen 127.0.0.1\nTimeout 30\nBasicAuth pu pp\nAllow 127.0.0.1\nLogLevel Critical\n");
    start("/usr/bin/tinyproxy", {"-d", "-c", path("tinyproxy.conf")});
    const int socks = zqtest::free_port();
    start("/usr/bin/microsocks", {"-i", "127.0.0.1", "-p", std::to_string(socks), "-u", "su", "-P", "sp"});
    ASSERT_TRUE(wait_port(http_proxy));
    ASSERT_TRUE(wait_port(socks));
    struct {
        const char* what;
        std::string proxy;
        int code;
    } cases[] = {
        {"http proxy", "http://pu:pp@127.0.0.1:" + std::to_string(http_proxy), 0},
        {"http proxy, wrong password", "http://pu:bad@127.0.0.1:" + std::to_string(http_proxy), 2},
        {"socks5 proxy", "socks5://su:sp@127.0.0.1:" + std::to_string(socks), 0},
        {"socks5 proxy, wrong password", "socks5://su:bad@127.0.0.1:" + std::to_string(socks), 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        unlink(path("out").c_str());
        const run_result r = zqdd({"if=" + http(port, "f.bin?proxy_url=" + b64(c.proxy)), "of=" + path("out"), "bs=64k"});
        EXPECT_EQ(r.code, c.code) << r.err;
        if (c.code == 0) {
            EXPECT_TRUE(slurp(path("out")) == data);
        }
        EXPECT_FALSE(has(r.err, "pp@")) << r.err;
    }
    // A named proxy of the proxy file beside zq_client.ini (its password as hexadecimal digits).
    mkdir(path("conf").c_str(), 0700);
    spit(path("conf/zq_client.ini"), "[conf]\n");
    spit(path("conf/zq_proxy.ini"), "[p1]\nproto=socks5\nip=127.0.0.1\nport=" + std::to_string(socks) +
                                        "\nuser=su\npwd=7370\n[p2]\nproto=socks5\nip=127.0.0.1\nport=" +
                                        std::to_string(socks) + "\nuser=su\npwd=6261\n");
    chmod(path("conf/zq_client.ini").c_str(), 0600);
    chmod(path("conf/zq_proxy.ini").c_str(), 0600);
    for (const auto& named : {std::make_pair("p1", 0), std::make_pair("p2", 2), std::make_pair("p3", 2)}) {
        SCOPED_TRACE(named.first);
        run_spec n;
        n.args = {"if=" + http(port, std::string("f.bin?proxy=") + named.first), "of=" + path("out"), "bs=64k"};
        n.env = {{"ZQ_ENV_CONF_DIR", path("conf")}};
        const run_result r = zqdd(n);
        EXPECT_EQ(r.code, named.second) << r.err;
    }
    // The environment's proxy variables of libcurl do not bypass the proxy rule.
    run_spec s;
    s.args = {"if=" + http(port, "f.bin"), "of=" + path("out"), "bs=64k"};
    s.env = {{"all_proxy", "socks5://127.0.0.1:1"}, {"HTTP_PROXY", "http://127.0.0.1:1"}};
    const run_result direct = zqdd(s);
    EXPECT_EQ(direct.code, 0) << direct.err;
}

TEST_F(CurlTest, AStopEndsAStalledReadWithinASecond) {
    mkdir(path("www").c_str(), 0755);
    spit(path("www/f.bin"), make_data(4 << 20, 10));
    const int port = python_peer({"http", "--dir", path("www"), "--mode", "stall"});
    run_spec s;
    s.args = {"if=" + http(port, "f.bin"), "of=" + path("out"), "bs=1M", "skip=1"};
    proc p(zqdd_bin(), s, dir_);
    usleep(1500000);  // the read of the block at 1 MiB is stalled now
    const auto t0 = std::chrono::steady_clock::now();
    kill(p.pid(), SIGTERM);
    const run_result r = p.wait();
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_EQ(r.code, 8) << r.err;
    EXPECT_LT(secs, 2.0);
}

TEST_F(CurlTest, AWriteOpenIsRefused) {
    const int port = lighttpd();
    web_file("f.bin", 1000, 11);
    spit(path("in"), make_data(1000, 12));
    const run_result r = zqdd({"if=" + path("in"), "of=" + http(port, "f.bin")});
    EXPECT_EQ(r.code, 1) << r.err;
    EXPECT_TRUE(has(r.err, "Only read-only operations are supported")) << r.err;
}

// TLS peers with a test CA that the client configuration names (zq_client.ini, ca_file).
class CurlTlsTest : public CurlTest {
protected:
    void SetUp() override {
        CurlTest::SetUp();
        mkdir(path("www").c_str(), 0755);
        mkdir(path("conf").c_str(), 0755);
        mkdir(path("empty").c_str(), 0755);
        const std::string ec = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
        const run_result r = sh("cd '" + dir_ + "' && openssl req -x509 " + ec +
                                " -keyout ca.key -out ca.pem -subj /CN=zqdd-test-ca -days 2 && openssl req " + ec +
                                " -keyout srv.key -out srv.csr -subj /CN=127.0.0.1 && printf 'subjectAltName=IP:127.0.0.1\\n' "
                                "> ext && openssl x509 -req -in srv.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out "
                                "srv.pem -days 2 -extfile ext");
        ASSERT_EQ(r.code, 0) << r.err;
        spit(path("conf/zq_client.ini"), "[conf]\nca_file=" + path("ca.pem") + "\n");
        chmod(path("conf/zq_client.ini").c_str(), 0600);
        data_ = make_data(300000, 13);
        spit(path("www/f.bin"), data_);
    }
    run_result read(const std::string& url, bool with_ca, std::vector<std::string> extra = {}) {
        run_spec s;
        s.args = {"if=" + url, "of=" + path("out"), "bs=64k"};
        s.args.insert(s.args.end(), extra.begin(), extra.end());
        s.env = {{"ZQ_ENV_CONF_DIR", with_ca ? path("conf") : path("empty")}};
        return zqdd(s);
    }
    std::string data_;
};

TEST_F(CurlTlsTest, HttpsIsVerifiedAgainstTheConfiguredCa) {
    const int port = python_peer({"http", "--dir", path("www"), "--mode", "ranges", "--tls-cert", path("srv.pem"),
                                  "--tls-key", path("srv.key")});
    const std::string url = "https://127.0.0.1:" + std::to_string(port) + "/f.bin";
    const run_result r = read(url, true, {"skip=1"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(slurp(path("out")) == data_.substr(65536));
    const run_result untrusted = read(url, false);
    EXPECT_EQ(untrusted.code, 2) << untrusted.err;
    EXPECT_TRUE(has(untrusted.err, "SSL peer certificate")) << untrusted.err;
}

TEST_F(CurlTlsTest, AnHttpsRedirectToHttpIsRefused) {
    const int plain = python_peer({"http", "--dir", path("www"), "--log", path("plain.log")});
    const int port = python_peer({"http", "--mode", "redirect", "--redirect-to",
                                  "http://127.0.0.1:" + std::to_string(plain) + "/f.bin", "--tls-cert", path("srv.pem"),
                                  "--tls-key", path("srv.key")});
    const run_result r = read("https://127.0.0.1:" + std::to_string(port) + "/f.bin", true);
    EXPECT_EQ(r.code, 2) << r.err;
    EXPECT_TRUE(has(r.err, "Unsupported protocol")) << r.err;
    EXPECT_EQ(slurp(path("plain.log")), "");
}

TEST_F(CurlTlsTest, ImplicitFtpsReadsRangesWithTheConfiguredCa) {
    mkdir(path("anon").c_str(), 0755);
    spit(path("anon/f.bin"), data_);
    const int port = zqtest::free_port();
    spit(path("vsftpd.conf"), "listen=YES\nlisten_address=127.0.0.1\nlisten_port=" + std::to_string(port) +
                                  "\nbackground=NO\nanonymous_enable=YES\nanon_root=" + path("anon") +
                                  "\nno_anon_password=YES\nlocal_enable=NO\nwrite_enable=NO\nssl_enable=YES\n"
                                  "implicit_ssl=YES\nallow_anon_ssl=YES\nforce_anon_data_ssl=YES\n"
                                  "force_anon_logins_ssl=YES\nrsa_cert_file=" + path("srv.pem") +
                                  "\nrsa_private_key_file=" + path("srv.key") + "\nsecure_chroot_dir=" + path("empty") +
                                  "\npasv_enable=YES\npasv_address=127.0.0.1\nseccomp_sandbox=NO\nrequire_ssl_reuse=NO\n");
    start("/usr/sbin/vsftpd", {path("vsftpd.conf")});
    ASSERT_TRUE(wait_port(port));
    const std::string url = "ftps://127.0.0.1:" + std::to_string(port) + "/f.bin";
    const run_result r = read(url, true, {"skip=2"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(slurp(path("out")) == data_.substr(2 * 65536));
    const run_result untrusted = read(url, false);
    EXPECT_EQ(untrusted.code, 2) << untrusted.err;
}

}  // namespace
