// TLS client against openssl s_server on loopback with certificates made at test time: a good
// chain with a data round trip, another CA, another name, no CA file, a TLS 1.1-only server,
// fronts that close the first connection, a silent server, a peer that stops reading, read
// time-outs, and the process-wide configuration across libnet_exit.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "libnet/net.h"
#include "libpal/os/pal_thread.h"
#include "libssl/ssl_cli.h"
#include "libzqcli/client.h"
#include "support/net_peer.h"
#include "support/zqtest.h"

namespace {

// Two CAs and three server certificates, and the client configuration naming the CA file.
struct Pki {
    zqtest::TempDir dir;
    bool ok = false;
    // Builds one shell script, runs it once, then writes the client configuration. `ok` ends true
    // only if the script and conf_client_init both succeed; SslTest::SetUp checks it before each
    // test.
    Pki()
    {
        const std::string d = dir.path();
        // -nodes leaves the keys without a passphrase, so neither the signing steps nor s_server
        // stops to ask for one.
        const std::string ec = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
        // With set -e the first openssl command that fails ends the script with its status, so a
        // half-made set of certificates leaves `ok` false. The output goes to openssl.log in the
        // temporary directory.
        std::string cmd = "cd '" + d + "' && set -e; exec >openssl.log 2>&1; ";
        for (const char* ca : {"ca1", "ca2"})
            cmd += "openssl req -x509 " + ec + " -keyout " + ca + ".key -out " + ca +
                   ".pem -days 2 -subj /CN=zqtest-" + ca + "; ";
        struct {
            const char* name;
            const char* cn;
            const char* ca;
        } srv[] = {{"good", "localhost", "ca1"}, {"other_name", "other.example", "ca1"},
                   {"other_ca", "localhost", "ca2"}};
        for (const auto& s : srv) {
            // The name is supplied through an extension file at signing. For "good" the file
            // good.ext holds subjectAltName=DNS:localhost; the doubled backslash leaves \n for the
            // shell's printf to expand.
            cmd += std::string("printf 'subjectAltName=DNS:") + s.cn + "\\n' > " + s.name + ".ext; ";
            cmd += "openssl req " + ec + " -keyout " + s.name + ".key -out " + s.name +
                   ".csr -subj /CN=" + s.cn + "; ";
            cmd += std::string("openssl x509 -req -in ") + s.name + ".csr -CA " + s.ca +
                   ".pem -CAkey " + s.ca + ".key -CAcreateserial -days 2 -extfile " + s.name +
                   ".ext -out " + s.name + ".pem; ";
        }
        ok = zqtest::run_shell(cmd) == 0;
        // The ini file has to exist before conf_client_init runs below. This uses the member
        // directly: going through pki() here would re-enter the static that is still being
        // constructed.
        set_ca("ca1.pem");
        setenv("ZQ_ENV_CONF_DIR", d.c_str(), 1);
        // The && skips conf_client_init when the certificates failed, so `ok` keeps the first
        // failure.
        ok = ok && conf_client_init() == 0;
    }
    // The CA file of the client configuration (empty: none); the next secure connect reads it.
    void set_ca(const std::string& name) const
    {
        dir.write("zq_client.ini", name.empty() ? "[conf]\n" : "[conf]\nca_file = " + name + "\n");
        // Drops the process-wide TLS configuration. Without this, one built from the previous ini
        // file would stay in use and the new CA setting would have no effect.
        libnet_exit();
    }
    std::string file(const std::string& n) const { return dir.file(n); }
};

// The keys and certificates are made on first use and shared by the tests in this process. set_ca
// is const because it changes files and library state, not members, but its effect still carries
// over from one test to the next.
const Pki& pki()
{
    static Pki p;
    return p;
}

// Servers for "localhost" listen on the address that name resolves to first.
bool v6()
{
    static const bool is_v6 = zqtest::localhost_is_v6();
    return is_v6;
}

// openssl s_server answering each line with the line reversed.
struct SServer {
    // Must stay declared before `child`: members are initialised in declaration order, and args()
    // reads the port while the child's command line is being built.
    uint16_t port = zqtest::free_port(v6());
    zqtest::Child child;
    SServer(const std::string& cert, std::vector<std::string> extra = {})
        : child(args(cert, extra), pki().file("s_server." + cert + ".log"))
    {
    }
    std::vector<std::string> args(const std::string& cert, const std::vector<std::string>& extra)
    {
        // An IPv6 address needs brackets so that its colons are not taken for the port separator,
        // as in [::1]:4433.
        const std::string at = (v6() ? "[::1]:" : "127.0.0.1:") + std::to_string(port);
        std::vector<std::string> a = {"openssl", "s_server", "-accept", at,
                                      "-cert",   pki().file(cert + ".pem"),
                                      "-key",    pki().file(cert + ".key"),
                                      "-rev",    "-quiet"};
        a.insert(a.end(), extra.begin(), extra.end());
        return a;
    }
    // The constructor returns once the process is started, not once it listens, so a test waits
    // here before it connects.
    bool ready() { return zqtest::wait_port(port, 5000, v6()); }
};

std::string tls_url(uint16_t port, const char* scheme = "tcps", const char* query = "")
{
    return std::string(scheme) + "://localhost:" + std::to_string(port) + "/" + query;
}

class SslTest : public ::testing::Test {
protected:
    // Restores the good CA because an earlier test may have left another or none. A fatal failure
    // here keeps the test body from running.
    void SetUp() override
    {
        zqtest::clear_proxy_env();
        ASSERT_TRUE(pki().ok) << "certificates could not be made";
        pki().set_ca("ca1.pem");
    }
    void TearDown() override { libnet_exit(); }
};

std::string reversed(std::string s)
{
    return std::string(s.rbegin(), s.rend());
}

TEST_F(SslTest, GoodCertificateCarriesData)
{
    SServer s("good");
    ASSERT_TRUE(s.ready());
    // The three schemes must all end in a TLS session, the upper-case one included.
    for (const char* scheme : {"tcps", "ZQPS", "https"}) {
        SCOPED_TRACE(scheme);
        net_conn c {};
        errp e {};
        ASSERT_EQ(net_open3(&c, tls_url(s.port, scheme).c_str(), nullptr, &e), 0) << e.msg;
        ASSERT_NE(c.tls, nullptr);
        std::string line;
        // The last letter is 'a' + 2999 % 26 = 'j', so the reversed line starts with 'j' and not
        // 'a'. A plain echo of the data would fail the comparison.
        for (int i = 0; i < 3000; i++)
            line.push_back(static_cast<char>('a' + i % 26));
        const std::string out = line + "\n";
        EXPECT_EQ(net_write(&c, out.data(), static_cast<int64_t>(out.size())),
                  static_cast<int64_t>(out.size()));
        std::string back(out.size(), 0);
        EXPECT_EQ(net_read(&c, back.data(), static_cast<int64_t>(back.size())),
                  static_cast<int64_t>(back.size()));
        EXPECT_EQ(back, reversed(line) + "\n");
        EXPECT_EQ(net_conn_close(&c), 0);
        EXPECT_EQ(c.tls, nullptr);
        EXPECT_EQ(c.sock, 0u);
        // Closing twice is allowed: the first close cleared `tls` and `sock`, and the second still
        // returns 0.
        EXPECT_EQ(net_conn_close(&c), 0);
    }
}

TEST_F(SslTest, HandshakeFailuresFailClosed)
{
    struct Case {
        const char* name;
        const char* cert;
        const char* ca;
        std::vector<std::string> extra;
        const char* host;
    } cases[] = {
        {"certificate of another CA", "other_ca", "ca1.pem", {}, "localhost"},
        {"certificate for another name", "other_name", "ca1.pem", {}, "localhost"},
        {"address instead of the certificate's name", "good", "ca1.pem", {}, "127.0.0.1"},
        {"no CA file", "good", "", {}, "localhost"},
        {"CA file that does not exist", "good", "missing.pem", {}, "localhost"},
        {"TLS 1.1-only server", "good", "ca1.pem", {"-tls1_1", "-cipher", "DEFAULT@SECLEVEL=0"},
         "localhost"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The address form is only asked of a server that listens on it.
        if (strcmp(c.host, "127.0.0.1") == 0 && v6())
            continue;
        SServer s(c.cert, c.extra);
        ASSERT_TRUE(s.ready());
        // Set for each row before connecting, since the previous row's CA would otherwise decide
        // the result. An empty name writes an ini file without ca_file, and the connect must then
        // fail rather than go on unverified.
        pki().set_ca(c.ca);
        zqtest::LogCapture cap;
        net_conn k {};
        errp e {};
        // Built by hand because tls_url fixes the host to localhost, and one row connects by
        // address.
        const std::string url = "tcps://" + std::string(c.host) + ":" + std::to_string(s.port) + "/";
        EXPECT_EQ(net_open3(&k, url.c_str(), nullptr, &e), -1);
        EXPECT_EQ(e.code, -1);
        EXPECT_STREQ(e.msg, "ssl connection failed");
        // A failed open leaves no socket and no session behind, so this test has nothing to close.
        EXPECT_EQ(k.sock, 0u);
        EXPECT_EQ(k.tls, nullptr);
    }
}

// The TLS 1.1 server of the table above is reachable by a TLS 1.1 client: the refusal is ours.
TEST_F(SslTest, Tls11ServerIsReachableByOpensslClient)
{
    SServer s("good", {"-tls1_1", "-cipher", "DEFAULT@SECLEVEL=0"});
    ASSERT_TRUE(s.ready());
    // The sleep holds stdin open long enough for the reply to arrive, because -no_ign_eof makes
    // s_client quit at end of input. The pipeline's status is grep's: 0 only if "abc" came back as
    // "cba".
    const std::string cmd = "(printf 'abc\\n'; sleep 1) | timeout 5 openssl s_client -connect localhost:" +
                            std::to_string(s.port) + " -tls1_1 -cipher DEFAULT@SECLEVEL=0 -CAfile '" +
                            pki().file("ca1.pem") +
                            "' -verify_return_error -quiet -no_ign_eof 2>/dev/null | grep -q cba";
    EXPECT_EQ(zqtest::run_shell(cmd), 0);
}

// A front that closes the first connection: the handshake is tried exactly twice. A reset is
// no close: it is not retried.
TEST_F(SslTest, ServerClosingTheFirstHandshakeIsTriedOnceMore)
{
    SServer s("good");
    ASSERT_TRUE(s.ready());
    enum class front_mode { close_then_relay, close_always, reset };
    for (const front_mode mode :
         {front_mode::close_then_relay, front_mode::close_always, front_mode::reset}) {
        SCOPED_TRACE(static_cast<int>(mode));
        // A new listener and server for each mode, so `index` and accepted() start from zero
        // again.
        zqtest::Listener front(v6());
        zqtest::Server srv(front, [&](int fd, int index) {
            if (mode == front_mode::reset) {
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                zqtest::close_reset(fd);
                return;
            }
            // Connection 0 falls through to the close below and later ones are relayed to the real
            // server. In close_always mode each connection falls through.
            if (index >= 1 && mode == front_mode::close_then_relay) {
                zqtest::relay(fd, s.port, 0, v6());
                return;
            }
            // A real close (FIN): the client's hello is read and dropped.
            shutdown(fd, SHUT_WR);
            // Draining matters: closing a socket with unread bytes can send a reset instead of a
            // clean close, which would turn this into the reset case.
            zqtest::read_until_close(fd, 3000);
        });
        zqtest::LogCapture cap;
        cap.set_level(LOG2_DBG);
        net_conn c {};
        errp e {};
        const int32_t rc = net_open3(&c, tls_url(front.port()).c_str(), nullptr, &e);
        if (mode == front_mode::close_then_relay) {
            ASSERT_EQ(rc, 0) << e.msg;
            EXPECT_EQ(net_write(&c, "xyz\n", 4), 4);
            char b[4];
            EXPECT_EQ(net_read(&c, b, 4), 4);
            EXPECT_EQ(std::string(b, 4), "zyx\n");
        } else {
            EXPECT_EQ(rc, -1);
            EXPECT_STREQ(e.msg, "ssl connection failed");
        }
        const int attempts = mode == front_mode::reset ? 1 : 2;
        // The line is logged once per retry, so two attempts give one line and a reset gives none.
        // The text must match the logged string letter for letter.
        EXPECT_EQ(cap.count("ssl_cli_connect aggin ..."), static_cast<size_t>(attempts - 1));
        net_conn_close(&c);
        // Gives the front time to accept an unwanted further attempt, so that the count below
        // would show it.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_EQ(srv.accepted(), attempts);
    }
}

TEST_F(SslTest, SilentServerTimesOutOnce)
{
    zqtest::Listener front(v6());
    zqtest::Server srv(front, [](int fd, int) { zqtest::read_until_close(fd, 3000); });
    net_conn c {};
    errp e {};
    const int64_t t0 = os_get_mono_ms();
    EXPECT_EQ(net_open3(&c, tls_url(front.port(), "tcps", "?read_timeout=1").c_str(), nullptr, &e),
              -1);
    const int64_t took = os_get_mono_ms() - t0;
    EXPECT_STREQ(e.msg, "ssl connection failed");
    // The caller's `e` carries only the general message; the time-out code stays in the
    // connection's own `err`.
    EXPECT_EQ(c.err.code, -40);
    EXPECT_GE(took, 950);
    // With a one-second time-out, a second attempt would bring the total to about two seconds, so
    // this bound also rules out a retry.
    EXPECT_LT(took, 2000);
    EXPECT_EQ(srv.accepted(), 1);
}

// A peer that stops reading: the write never reports the full length, and the session is over.
TEST_F(SslTest, PeerThatStopsReadingGivesAShortWrite)
{
    SServer s("good");
    ASSERT_TRUE(s.ready());
    zqtest::Listener front(v6());
    zqtest::Server srv(front, [&](int fd, int) { zqtest::relay(fd, s.port, 64 * 1024, v6()); });
    net_conn c {};
    errp e {};
    ASSERT_EQ(net_open3(&c, tls_url(front.port(), "tcps", "?read_timeout=1").c_str(), nullptr, &e),
              0)
        << e.msg;
    // 32 MiB is far more than the 64 KiB given to the relay plus ordinary socket buffers, so the
    // write has to stall.
    std::vector<char> big(32 << 20, 'q');
    const int64_t t0 = os_get_mono_ms();
    const int64_t n = net_write(&c, big.data(), static_cast<int64_t>(big.size()));
    EXPECT_LT(os_get_mono_ms() - t0, 3000);
    EXPECT_GE(n, 0);
    EXPECT_LT(n, static_cast<int64_t>(big.size()));
    EXPECT_EQ(c.err.code, -40);
    // After the time-out even one byte is refused, with a different code: -40 reports the time-out
    // itself, -452 the use of a session that is over.
    EXPECT_EQ(net_write(&c, "a", 1), -1);
    EXPECT_EQ(c.err.code, -452);
    net_conn_close(&c);
}

TEST_F(SslTest, ReadTimeOutGivesTheCountSoFarThenTheSessionIsOver)
{
    SServer s("good");
    ASSERT_TRUE(s.ready());
    net_conn c {};
    errp e {};
    ASSERT_EQ(net_open3(&c, tls_url(s.port, "tcps", "?read_timeout=1").c_str(), nullptr, &e), 0)
        << e.msg;
    // One line comes back; the read asks for more and times out with what it has.
    EXPECT_EQ(net_write(&c, "ab\n", 3), 3);
    char b[16] = {};
    const int64_t t0 = os_get_mono_ms();
    // Asks for 16 bytes when only 3 will come, so the call waits out the full second and returns 3
    // rather than an error. The cause is visible only in c.err.
    EXPECT_EQ(net_read(&c, b, sizeof b), 3);
    EXPECT_GE(os_get_mono_ms() - t0, 950);
    EXPECT_EQ(std::string(b, 3), "ba\n");
    EXPECT_EQ(c.err.code, -40);
    EXPECT_EQ(net_read(&c, b, 1), -1);
    EXPECT_EQ(c.err.code, -452);
    net_conn_close(&c);
}

TEST_F(SslTest, StopDuringATlsReadEndsIt)
{
    SServer s("good");
    ASSERT_TRUE(s.ready());
    net_cancel_ops cancel {};
    net_conn c {};
    // Set before the open and held as a pointer, so `cancel` must outlive the connection's use of
    // it.
    c.cancel = &cancel;
    errp e {};
    ASSERT_EQ(net_open3(&c, tls_url(s.port).c_str(), nullptr, &e), 0) << e.msg;
    std::thread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        cancel.stop.store(1);
    });
    char b[8];
    const int64_t t0 = os_get_mono_ms();
    // Nothing was written, so the server has nothing to send and only the stop flag can end this
    // read early. Keep the checks before join() non-fatal: an early return would destroy a
    // joinable thread and terminate the process.
    EXPECT_EQ(net_read(&c, b, sizeof b), -1);
    // The flag is set at about 200 ms, which leaves the read roughly 700 ms to notice it.
    EXPECT_LT(os_get_mono_ms() - t0, 900);
    stopper.join();
    EXPECT_EQ(c.err.code, -70);
    net_conn_close(&c);
}

// libnet_exit may run twice; a session open across it keeps working, and a later connect builds
// the configuration again.
TEST_F(SslTest, ConfigurationOutlivesLibnetExitWhileASessionIsOpen)
{
    SServer s("good");
    ASSERT_TRUE(s.ready());
    net_conn c {};
    errp e {};
    ASSERT_EQ(net_open3(&c, tls_url(s.port).c_str(), nullptr, &e), 0) << e.msg;
    libnet_exit();
    libnet_exit();
    EXPECT_EQ(net_write(&c, "12\n", 3), 3);
    char b[3];
    EXPECT_EQ(net_read(&c, b, 3), 3);
    EXPECT_EQ(std::string(b, 3), "21\n");
    net_conn_close(&c);
    net_conn d {};
    ASSERT_EQ(net_open3(&d, tls_url(s.port).c_str(), nullptr, &e), 0) << e.msg;
    net_conn_close(&d);
    EXPECT_EQ(libssl_init(), 0);
    libnet_exit();
}

TEST_F(SslTest, ExplicitConfigurationWithTheCaGiven)
{
    SServer s("good");
    ASSERT_TRUE(s.ready());
    // Empties the process-wide CA setting, so success below can come only from the CA passed to
    // ssl_cli_conf_new_ca.
    pki().set_ca("");
    for (const bool with_ca : {true, false}) {
        SCOPED_TRACE(with_ca ? "CA given" : "no CA");
        // A null CA still yields a configuration; the refusal comes later, at the handshake.
        ssl_cli_conf* conf = ssl_cli_conf_new_ca(with_ca ? pki().file("ca1.pem").c_str() : nullptr);
        ASSERT_NE(conf, nullptr);
        net_conn c {};
        errp e {};
        // Opened as plain tcp, so the handshake can be run by hand on the connected socket with
        // the explicit configuration.
        ASSERT_EQ(net_open3(&c, ("tcp://localhost:" + std::to_string(s.port) + "/").c_str(),
                            nullptr, &e),
                  0);
        int32_t status = 0;
        ssl_cli_session* ss = ssl_cli_connect2(conf, &c, "localhost", &status);
        ssl_cli_conf_free(conf);  // the session keeps its own hold
        if (with_ca) {
            ASSERT_NE(ss, nullptr);
            // Hands the session to the connection, so net_write and net_read go through TLS and
            // net_conn_close ends it. In the failing case `tls` stays null and only the socket is
            // closed.
            c.tls = ss;
            EXPECT_EQ(status, 0);
            EXPECT_EQ(net_write(&c, "ok\n", 3), 3);
            char b[3];
            EXPECT_EQ(net_read(&c, b, 3), 3);
            EXPECT_EQ(std::string(b, 3), "ko\n");
        } else {
            EXPECT_EQ(ss, nullptr);
            EXPECT_EQ(status, -1);
        }
        net_conn_close(&c);
    }
}

TEST(SslRng, KeyParserRandomSourceFillsFromTheKernel)
{
    unsigned char a[6] = {}, b[6] = {};
    EXPECT_EQ(pk_default_rng(nullptr, a, sizeof a), 0);
    EXPECT_EQ(pk_default_rng(nullptr, b, sizeof b), 0);
    // A source that wrote nothing would leave both buffers zero and fail here. Two honest 6-byte
    // draws are equal with a chance of 1 in 2^48.
    EXPECT_NE(memcmp(a, b, sizeof a), 0);
    EXPECT_EQ(pk_default_rng(nullptr, a, 0), 0);
}

}  // namespace
