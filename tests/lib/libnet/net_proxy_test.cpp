// Proxies: the handshakes byte-exact against a scripted proxy on loopback, the proxy choice,
// and real proxies from Debian (microsocks, dante, tinyproxy) reaching an in-test echo server.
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
#include "libpal/string/pal_conv.h"
#include "libpal/string/pal_url.h"
#include "support/net_peer.h"
#include "support/zqtest.h"

namespace {

using zqtest::Listener;
using bytes = std::string;

bytes B(std::initializer_list<int> v)
{
    bytes s;
    for (int c : v)
        s.push_back(static_cast<char>(c));
    return s;
}

bytes port_be(uint16_t p)
{
    return B({p >> 8, p & 0xff});
}

const char* const k_tunnel = "TUNNEL";

// One exchange: the proxy reads `expect.size()` bytes, then sends `reply`.
struct Step {
    bytes expect;
    bytes reply;
};

struct Case {
    const char* name;
    uint32_t type;
    const char* user;
    const char* pwd;
    const char* host;
    uint16_t port;
    std::vector<Step> steps;
    int32_t code;  // 0: the tunnel opens
    const char* msg;
    int reply_gap_ms = 0;  // pause between reply bytes (0: whole replies)
    int32_t connect_timeout = 2000;
};

// Runs a case against a scripted proxy; returns every byte the proxy received.
bytes run_case(const Case& c, errp* e, bool* tunnel_ok, int64_t* took)
{
    Listener l;
    bytes got;
    std::thread proxy([&] {
        const int fd = l.accept(c.steps.empty() ? 300 : 3000);
        if (fd < 0)
            return;
        bool ok = true;
        for (const auto& s : c.steps) {
            bytes in(s.expect.size(), 0);
            const size_t n = zqtest::read_exact(fd, in.data(), in.size(), 3000);
            got.append(in.data(), n);
            if (n != in.size()) {
                ok = false;
                break;
            }
            if (c.reply_gap_ms == 0) {
                zqtest::write_all(fd, s.reply.data(), s.reply.size());
            } else {
                for (char ch : s.reply) {
                    if (!zqtest::write_all(fd, &ch, 1))
                        break;
                    std::this_thread::sleep_for(std::chrono::milliseconds(c.reply_gap_ms));
                }
            }
        }
        // A failing case ends its replies with a close of the proxy's sending side.
        if (ok && c.code == 0)
            zqtest::write_all(fd, k_tunnel, strlen(k_tunnel));
        else
            shutdown(fd, SHUT_WR);
        got += zqtest::read_until_close(fd, 3000);
        close(fd);
    });
    net_open_opts o {};
    o.connect_timeout = c.connect_timeout;
    o.proxy.type = c.type;
    snprintf(o.proxy.ip, sizeof o.proxy.ip, "127.0.0.1");
    o.proxy.port = l.port();
    snprintf(o.proxy.user, sizeof o.proxy.user, "%s", c.user);
    snprintf(o.proxy.pwd, sizeof o.proxy.pwd, "%s", c.pwd);
    const int64_t t0 = os_get_mono_ms();
    const os_sock s = sock_tcp_connect(c.host, c.port, &o, e);
    *took = os_get_mono_ms() - t0;
    *tunnel_ok = false;
    if (s != 0) {
        net_conn k {};
        k.sock = s;
        k.timeout = 2000;
        char b[6] = {};
        *tunnel_ok = net_read(&k, b, 6) == 6 && memcmp(b, k_tunnel, 6) == 0;
        net_conn_close(&k);
    }
    proxy.join();
    return got;
}

std::string hex(const bytes& b)
{
    std::string s;
    char t[4];
    for (unsigned char c : b) {
        snprintf(t, sizeof t, "%02x ", c);
        s += t;
    }
    return s;
}

class ProxyTest : public ::testing::Test {
protected:
    void SetUp() override { zqtest::clear_proxy_env(); }
};

// SOCKS5 connect request for a domain target.
bytes s5_req_domain(const std::string& host, uint16_t port)
{
    return B({5, 1, 0, 3, static_cast<int>(host.size())}) + host + port_be(port);
}
const bytes k_s5_ok_v4 = B({5, 0, 0, 1, 10, 0, 0, 1, 0x1f, 0x90});

TEST_F(ProxyTest, HandshakesAgainstAScriptedProxy)
{
    const bytes http_head = "CONNECT example.com:443 HTTP/1.1\r\nHost: example.com:443\r\n";
    const bytes s4_req = B({4, 1, 0x12, 0x34, 127, 0, 0, 1}) + "u" + B({0});
    const bytes s4_ok = B({0, 90, 0, 0, 0, 0, 0, 0});
    const bytes s5_req = s5_req_domain("example", 0x1234);
    std::vector<Case> cases = {
        // HTTP CONNECT
        {"http 200 with an empty header", 1, "", "", "example.com", 443,
         {{http_head + "\r\n", "HTTP/1.1 200\r\n\r\n"}}, 0, ""},
        {"http 200 with headers", 1, "", "", "example.com", 443,
         {{http_head + "\r\n",
           "HTTP/1.1 200 Connection established\r\nProxy-agent: t\r\nVia: x\r\n\r\n"}},
         0, ""},
        {"http 200 with bare LF lines", 1, "", "", "example.com", 443,
         {{http_head + "\r\n", "HTTP/1.0 200 OK\nX: y\r\r\n\n"}}, 0, ""},
        {"http basic authorization", 1, "u", "p", "example.com", 443,
         {{http_head + "Proxy-Authorization: Basic dTpw\r\n\r\n", "HTTP/1.1 200 OK\r\n\r\n"}},
         0, ""},
        {"http ipv6 target", 1, "", "", "::1", 80,
         {{"CONNECT [::1]:80 HTTP/1.1\r\nHost: [::1]:80\r\n\r\n", "HTTP/1.1 200 OK\r\n\r\n"}},
         0, ""},
        {"http 407", 1, "u", "p", "example.com", 443,
         {{http_head + "Proxy-Authorization: Basic dTpw\r\n\r\n",
           "HTTP/1.1 407 Proxy Authentication Required\r\n\r\n"}},
         -1, "proxy user or pwd error"},
        {"http 500", 1, "", "", "example.com", 443,
         {{http_head + "\r\n", "HTTP/1.1 500 Oops\r\n\r\n"}}, -1, "proxy read return error"},
        {"http short status line", 1, "", "", "example.com", 443,
         {{http_head + "\r\n", "HTTP/1.1"}}, -1, "proxy recv len error"},
        {"http header cut", 1, "", "", "example.com", 443,
         {{http_head + "\r\n", "HTTP/1.1 200 OK\r\nX: y\r\n"}}, -1, "proxy read return error"},
        {"http over-long header", 1, "", "", "example.com", 443,
         {{http_head + "\r\n", "HTTP/1.1 200 OK\r\nX: " + std::string(9000, 'a') + "\r\n\r\n"}},
         -1, "proxy reply header longer than 8192 bytes"},
        {"http target with a blank", 1, "", "", "exa mple.com", 443, {}, -2,
         "proxy target host holds a control character or blank"},
        {"http target with CR LF", 1, "", "", "a\r\nX-Evil: 1", 443, {}, -2,
         "proxy target host holds a control character or blank"},
        {"http target with DEL", 1, "", "", "a\x7f", 443, {}, -2,
         "proxy target host holds a control character or blank"},
        {"http reply byte by byte", 1, "", "", "example.com", 443,
         {{http_head + "\r\n", "HTTP/1.1 200 OK\r\nA: b\r\n\r\n"}}, 0, "", 1},
        {"http one byte a second", 1, "", "", "example.com", 443,
         {{http_head + "\r\n", "HTTP/1.1 200 OK\r\n\r\n"}}, -1, "proxy recv len error", 700,
         1000},

        // SOCKS4
        {"socks4 granted", 2, "u", "", "127.0.0.1", 0x1234, {{s4_req, s4_ok}}, 0, ""},
        {"socks4 granted byte by byte", 2, "u", "", "127.0.0.1", 0x1234, {{s4_req, s4_ok}}, 0, "",
         1},
        {"socks4 rejected", 2, "u", "", "127.0.0.1", 0x1234,
         {{s4_req, B({0, 91, 0, 0, 0, 0, 0, 0})}}, -1, "proxy read return error"},
        {"socks4 bad version", 2, "u", "", "127.0.0.1", 0x1234,
         {{s4_req, B({4, 90, 0, 0, 0, 0, 0, 0})}}, -1, "proxy read return error"},
        {"socks4 short reply", 2, "u", "", "127.0.0.1", 0x1234, {{s4_req, B({0, 90, 0})}}, -1,
         "proxy read return error"},
        {"socks4a form", 2, "", "", "255.255.255.255", 80,
         {{B({4, 1, 0, 80, 0, 0, 0, 1, 0}) + "255.255.255.255" + B({0}), s4_ok}}, 0, ""},
        {"socks4 ipv6 target", 2, "", "", "::1", 80, {}, -1, "SOCK4 does not support IPv6"},
        {"socks4 unresolvable target", 2, "", "", "no-such-host.invalid", 80, {}, -2,
         "addrinfo_addr no-such-host.invalid error"},

        // SOCKS5
        {"socks5 no auth, domain target", 3, "", "", "example", 0x1234,
         {{B({5, 1, 0}), B({5, 0})}, {s5_req, k_s5_ok_v4}}, 0, ""},
        {"socks5 user and password", 3, "u", "p", "example", 0x1234,
         {{B({5, 2, 0, 2}), B({5, 2})}, {B({1, 1, 'u', 1, 'p'}), B({1, 0})}, {s5_req, k_s5_ok_v4}},
         0, ""},
        {"socks5 user offered, proxy needs none", 3, "u", "p", "example", 0x1234,
         {{B({5, 2, 0, 2}), B({5, 0})}, {s5_req, k_s5_ok_v4}}, 0, ""},
        {"socks5 byte by byte", 3, "u", "p", "example", 0x1234,
         {{B({5, 2, 0, 2}), B({5, 2})}, {B({1, 1, 'u', 1, 'p'}), B({1, 0})}, {s5_req, k_s5_ok_v4}},
         0, "", 1},
        {"socks5 ipv4 target", 3, "", "", "10.1.2.3", 80,
         {{B({5, 1, 0}), B({5, 0})}, {B({5, 1, 0, 1, 10, 1, 2, 3, 0, 80}), k_s5_ok_v4}}, 0, ""},
        {"socks5 ipv6 target", 3, "", "", "::1", 80,
         {{B({5, 1, 0}), B({5, 0})},
          {B({5, 1, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 80}), k_s5_ok_v4}},
         0, ""},
        {"socks5 bound domain address", 3, "", "", "example", 0x1234,
         {{B({5, 1, 0}), B({5, 0})}, {s5_req, B({5, 0, 0, 3, 4}) + "abcd" + B({0, 1})}}, 0, ""},
        {"socks5 bound ipv6 address", 3, "", "", "example", 0x1234,
         {{B({5, 1, 0}), B({5, 0})}, {s5_req, B({5, 0, 0, 4}) + std::string(18, '\0')}}, 0, ""},
        {"socks5 unknown bound address type", 3, "", "", "example", 0x1234,
         {{B({5, 1, 0}), B({5, 0})}, {s5_req, B({5, 0, 0, 9, 0, 0, 0, 0, 0, 0})}}, -2,
         "Proxy read return error"},
        {"socks5 bound address cut", 3, "", "", "example", 0x1234,
         {{B({5, 1, 0}), B({5, 0})}, {s5_req, B({5, 0, 0, 1, 1, 2})}}, -2,
         "Proxy read return error"},
        {"socks5 no user, proxy wants a password", 3, "", "", "example", 0x1234,
         {{B({5, 1, 0}), B({5, 2})}}, -2, "Proxy read return error"},
        {"socks5 user, proxy picks gssapi", 3, "u", "p", "example", 0x1234,
         {{B({5, 2, 0, 2}), B({5, 1})}}, -2, "Proxy read return error"},
        {"socks5 no acceptable method", 3, "u", "p", "example", 0x1234,
         {{B({5, 2, 0, 2}), B({5, 0xff})}}, -2, "Proxy read return error"},
        {"socks5 greeting wrong version", 3, "", "", "example", 0x1234,
         {{B({5, 1, 0}), B({4, 0})}}, -2, "Proxy read return error"},
        {"socks5 password refused", 3, "u", "p", "example", 0x1234,
         {{B({5, 2, 0, 2}), B({5, 2})}, {B({1, 1, 'u', 1, 'p'}), B({1, 1})}}, -2,
         "Proxy password or user name error"},
        {"socks5 wrong version with reply 0", 3, "", "", "example", 0x1234,
         {{B({5, 1, 0}), B({5, 0})}, {s5_req, B({4, 0, 0, 1})}}, -1, "proxy unkown error: 0"},
        {"socks5 short connect reply", 3, "", "", "example", 0x1234,
         {{B({5, 1, 0}), B({5, 0})}, {s5_req, B({5, 0})}}, -1, "proxy unkown error: 0"},
        {"socks5 reply 9", 3, "", "", "example", 0x1234,
         {{B({5, 1, 0}), B({5, 0})}, {s5_req, B({5, 9, 0, 1})}}, -1, "proxy unkown error: 9"},
        {"socks5 user over 255 bytes", 3, "", "", "example", 80, {}, -2,
         "socks5 user, password or host longer than 255 bytes"},
        {"socks5 host over 255 bytes", 3, "", "", "", 80, {}, -2,
         "socks5 user, password or host longer than 255 bytes"},
    };
    const char* const s5_texts[] = {"General SOCKS server failure!",
                                    "Connection not allowed by ruleset!",
                                    "Network unreachable!",
                                    "Host unreachable!",
                                    "Connection refused!",
                                    "TTL (packet time to live) expired!",
                                    "SOCKS Command not supported!",
                                    "Address type not supported!"};
    for (int code = 1; code <= 8; code++)
        cases.push_back({s5_texts[code - 1], 3, "", "", "example", 0x1234,
                         {{B({5, 1, 0}), B({5, 0})}, {s5_req, B({5, code, 0, 1})}}, -1,
                         s5_texts[code - 1]});
    const std::string long_user(256, 'u');
    const std::string long_host(256, 'h');
    for (auto& c : cases) {
        if (strcmp(c.name, "socks5 user over 255 bytes") == 0)
            c.user = long_user.c_str();
        if (strcmp(c.name, "socks5 host over 255 bytes") == 0)
            c.host = long_host.c_str();
    }

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        zqtest::LogCapture cap;
        cap.set_level(LOG2_VERB);
        errp e {};
        bool tunnel = false;
        int64_t took = 0;
        const bytes got = run_case(c, &e, &tunnel, &took);
        bytes want;
        for (const auto& s : c.steps)
            want += s.expect;
        EXPECT_EQ(hex(got), hex(want));
        EXPECT_EQ(tunnel, c.code == 0);
        EXPECT_EQ(e.code, c.code);
        EXPECT_STREQ(e.msg, c.msg);
        // One deadline for the connect and the whole handshake.
        EXPECT_LT(took, c.connect_timeout + 500);
        EXPECT_FALSE(cap.contains("dTpw"));
        EXPECT_FALSE(cap.contains("Proxy-Authorization"));
    }
}

TEST_F(ProxyTest, StopEndsAHandshakeWithASilentProxy)
{
    Listener l;
    std::thread proxy([&] {
        const int fd = l.accept(3000);
        if (fd >= 0) {
            zqtest::read_until_close(fd, 3000);
            close(fd);
        }
    });
    net_cancel_ops cancel {};
    net_open_opts o {};
    o.connect_timeout = 10000;
    o.cancel = &cancel;
    o.proxy.type = CONF_PROXY_SOCKS5;
    snprintf(o.proxy.ip, sizeof o.proxy.ip, "127.0.0.1");
    o.proxy.port = l.port();
    std::thread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        cancel.stop.store(1);
    });
    errp e {};
    const int64_t t0 = os_get_mono_ms();
    EXPECT_EQ(sock_tcp_connect("example", 80, &o, &e), 0u);
    EXPECT_LT(os_get_mono_ms() - t0, 1000);
    EXPECT_EQ(e.code, -2);
    stopper.join();
    proxy.join();
}

TEST_F(ProxyTest, UnreachableProxyFailsTheConnect)
{
    net_open_opts o {};
    o.connect_timeout = 2000;
    o.proxy.type = CONF_PROXY_HTTP;
    snprintf(o.proxy.ip, sizeof o.proxy.ip, "127.0.0.1");
    o.proxy.port = zqtest::free_port();
    zqtest::LogCapture cap;
    errp e {};
    EXPECT_EQ(sock_tcp_connect("example.com", 80, &o, &e), 0u);
    EXPECT_EQ(e.code, -461);
    EXPECT_TRUE(cap.contains("connect proxy server 127.0.0.1:"));

    o.proxy.type = 7;
    EXPECT_EQ(sock_tcp_connect("example.com", 80, &o, &e), 0u);
    EXPECT_EQ(e.code, -1);
    EXPECT_STREQ(e.msg, "Unsupported proxy type=7");
}

// ---- proxy choice ----

std::string b64(const std::string& text)
{
    char out[URL_BUF_SIZE];
    str_base64_encode_url(text.c_str(), text.size() + 1, out, sizeof out);
    return out;
}

// microsocks on a free port of 127.0.0.1, with a user when one is given.
struct Microsocks {
    uint16_t port = zqtest::free_port();
    zqtest::Child child;
    explicit Microsocks(const std::string& user = "", const std::string& pwd = "")
        : child(args(user, pwd))
    {
    }
    std::vector<std::string> args(const std::string& user, const std::string& pwd) const
    {
        std::vector<std::string> a = {"microsocks", "-i", "127.0.0.1", "-p", std::to_string(port)};
        if (!user.empty())
            a.insert(a.end(), {"-u", user, "-P", pwd});
        return a;
    }
    bool ready() const { return zqtest::wait_port(port, 3000); }
};

// Whether text sent over the connection comes back whole.
bool echoes(net_conn* k, const std::string& text)
{
    std::string back(text.size(), 0);
    return net_write(k, text.data(), static_cast<int64_t>(text.size())) ==
               static_cast<int64_t>(text.size()) &&
           net_read(k, back.data(), static_cast<int64_t>(back.size())) ==
               static_cast<int64_t>(back.size()) &&
           back == text;
}

TEST_F(ProxyTest, ProxyUrlAndEnvironmentChoice)
{
    struct Case {
        const char* name;
        const char* url;
        const char* env;
        int32_t rc;
        uint32_t type;
        const char* ip;
        uint32_t port;
        const char* user;
        const char* pwd;
        const char* msg;
    } cases[] = {
        {"none set", "", nullptr, 1, 0, "", 0, "", "", ""},
        {"empty http_proxy", "", "", 1, 0, "", 0, "", "", ""},
        {"proxy url", "socks5://u:p@127.0.0.1:1080", nullptr, 0, 3, "127.0.0.1", 1080, "u", "p",
         ""},
        {"proxy url wins over http_proxy", "socks4://10.0.0.1:1081", "http://10.0.0.2:3128", 0, 2,
         "10.0.0.1", 1081, "", "", ""},
        {"http_proxy", "", "http://ux:px@proxy.example:3128/", 0, 1, "proxy.example", 3128, "ux",
         "px", ""},
        {"ipv6 proxy", "http://[::1]:8080", nullptr, 0, 1, "::1", 8080, "", "", ""},
        {"upper-case scheme", "SOCKS5://127.0.0.1:1080", nullptr, -1, 0, "", 0, "", "",
         "proxy protocol [SOCKS5] Unsupported\n"},
        {"socks5h", "socks5h://127.0.0.1:1080", nullptr, -1, 0, "", 0, "", "",
         "proxy protocol [socks5h] Unsupported\n"},
        {"no port", "socks5://127.0.0.1", nullptr, -1, 0, "", 0, "", "", "proxy port is empty"},
        {"no host", "socks5://:1080", nullptr, -1, 0, "", 0, "", "", "proxy ip is empty"},
        {"not a url", "secret-garbage", nullptr, -1, 0, "", 0, "", "", "proxy url [] invalid"},
        {"bad port, shown hidden", "socks5://u:secret9@10.0.0.1:99999", nullptr, -1, 0, "", 0, "",
         "", "proxy url [socks5://user:pwd@host/] invalid"},
        {"env bad port, shown hidden", "", "http://u:secret9@10.0.0.1:99999", -1, 0, "", 0, "", "",
         "env url [http://user:pwd@host/] invalid"},
        {"env not a url", "", "secret-garbage", -1, 0, "", 0, "", "", "env url [] invalid"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        zqtest::clear_proxy_env();
        if (c.env != nullptr)
            setenv("http_proxy", c.env, 1);
        conf_proxy p {};
        p.port = 77;
        errp e {};
        EXPECT_EQ(conf_proxy_get(c.url, "", &p, &e), c.rc);
        if (c.rc == 0) {
            EXPECT_EQ(p.type, c.type);
            EXPECT_STREQ(p.ip, c.ip);
            EXPECT_EQ(p.port, c.port);
            EXPECT_STREQ(p.user, c.user);
            EXPECT_STREQ(p.pwd, c.pwd);
        } else {
            EXPECT_EQ(p.port, 77u);  // untouched
            if (c.rc < 0) {
                EXPECT_EQ(e.code, -2);
                EXPECT_EQ(std::string(e.msg).find("secret"), std::string::npos);
                EXPECT_STREQ(e.msg, c.msg);
            }
        }
    }
    zqtest::clear_proxy_env();
}

TEST_F(ProxyTest, ProxyFileChoice)
{
    zqtest::TempDir dir;
    dir.write("zq_proxy.ini", "[office]\nproto = socks5\nip = 10.0.0.5\nport = 1080\n"
                              "user = alice\npwd = 7061\n"
                              "[web]\nproto = http\nip = web.example\nport = 3128\n"
                              "[caps]\nproto = SOCKS5\nip = 10.0.0.5\nport = 1080\n"
                              "[upper_hex]\nproto = socks4\nip = h\nport = 1\npwd = 5A5a\n"
                              "[odd]\nproto = socks5\nip = h\nport = 1\npwd = 706\n"
                              "[baddigit]\nproto = socks5\nip = h\nport = 1\npwd = 70zz\n"
                              "[noip]\nproto = socks5\nport = 1\n"
                              "[noport]\nproto = socks5\nip = h\n"
                              "[bigport]\nproto = socks5\nip = h\nport = 70000\n"
                              "[textport]\nproto = socks5\nip = h\nport = 1x\n"
                              "[longpwd]\nproto = socks5\nip = h\nport = 1\npwd = " +
                                  std::string(256, 'a') + "\n");
    const std::string file = dir.file("zq_proxy.ini");
    struct Case {
        const char* name;
        const char* url;
        const char* proxy;
        const char* file;  // ZQ_PROXY_FILE, NULL: unset
        const char* env;
        int32_t rc;
        uint32_t type;
        const char* ip;
        uint32_t port;
        const char* user;
        const char* pwd;
        const char* msg;
    } cases[] = {
        {"named entry", "", "office", file.c_str(), nullptr, 0, 3, "10.0.0.5", 1080, "alice", "pa",
         ""},
        {"entry without user", "", "web", file.c_str(), nullptr, 0, 1, "web.example", 3128, "", "",
         ""},
        {"upper-case hex pwd", "", "upper_hex", file.c_str(), nullptr, 0, 2, "h", 1, "", "ZZ", ""},
        {"proxy url wins over the name", "http://1.2.3.4:8080", "office", file.c_str(), nullptr, 0,
         1, "1.2.3.4", 8080, "", "", ""},
        {"name wins over http_proxy", "", "web", file.c_str(), "socks5://9.9.9.9:1", 0, 1,
         "web.example", 3128, "", "", ""},
        {"ZQ_PROXY_FILE unset", "", "office", nullptr, "socks5://9.9.9.9:1", -1, 0, "", 0, "", "",
         "%ZQ_ENV_PROXY_FILE% Is NULL"},
        {"file missing", "", "office", "/nonexistent/zq_proxy.ini", nullptr, -1, 0, "", 0, "", "",
         "conf_load [/nonexistent/zq_proxy.ini] failed"},
        {"missing section", "", "home", file.c_str(), nullptr, -1, 0, "", 0, "", "",
         "proxy name [home] does not exist"},
        {"upper-case proto", "", "caps", file.c_str(), nullptr, -1, 0, "", 0, "", "",
         "proxy protocol [SOCKS5] Unsupported\n"},
        {"odd hex pwd", "", "odd", file.c_str(), nullptr, -1, 0, "", 0, "", "",
         "proxy pwd [] invalid"},
        {"bad hex digit", "", "baddigit", file.c_str(), nullptr, -1, 0, "", 0, "", "",
         "proxy pwd [] invalid"},
        {"pwd over 255 digits", "", "longpwd", file.c_str(), nullptr, -1, 0, "", 0, "", "",
         "proxy pwd [] invalid"},
        {"no ip", "", "noip", file.c_str(), nullptr, -1, 0, "", 0, "", "", "proxy ip is empty"},
        {"no port", "", "noport", file.c_str(), nullptr, -1, 0, "", 0, "", "",
         "proxy port is empty"},
        {"port out of range", "", "bigport", file.c_str(), nullptr, -1, 0, "", 0, "", "",
         "proxy port [70000] invalid"},
        {"port not a number", "", "textport", file.c_str(), nullptr, -1, 0, "", 0, "", "",
         "proxy port [1x] invalid"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        zqtest::clear_proxy_env();
        if (c.file != nullptr)
            setenv("ZQ_PROXY_FILE", c.file, 1);
        if (c.env != nullptr)
            setenv("http_proxy", c.env, 1);
        zqtest::LogCapture cap;
        cap.set_level(LOG2_VERB);
        conf_proxy p {};
        errp e {};
        EXPECT_EQ(conf_proxy_get(c.url, c.proxy, &p, &e), c.rc);
        if (c.rc == 0) {
            EXPECT_EQ(p.type, c.type);
            EXPECT_STREQ(p.ip, c.ip);
            EXPECT_EQ(p.port, c.port);
            EXPECT_STREQ(p.user, c.user);
            EXPECT_STREQ(p.pwd, c.pwd);
        } else {
            EXPECT_EQ(e.code, -2);
            EXPECT_STREQ(e.msg, c.msg);
        }
        EXPECT_FALSE(cap.contains("7061"));
        EXPECT_FALSE(cap.contains("70zz"));
    }
    // The chosen entry is logged without its password.
    zqtest::clear_proxy_env();
    setenv("ZQ_PROXY_FILE", file.c_str(), 1);
    zqtest::LogCapture cap;
    cap.set_level(LOG2_DBG);
    conf_proxy p {};
    errp e {};
    ASSERT_EQ(conf_proxy_get("", "office", &p, &e), 0);
    EXPECT_TRUE(cap.contains("use proxy=office [socks5://10.0.0.5:1080]"));
    zqtest::clear_proxy_env();
}

// A named proxy of the proxy file reached through the proxy query of a device URL.
TEST_F(ProxyTest, OpenThroughANamedProxy)
{
    Listener echo;
    zqtest::Server srv(echo, zqtest::echo_handler);
    Microsocks ms("fuser", "Fpw42zz");
    ASSERT_TRUE(ms.ready());
    const uint16_t mport = ms.port;
    zqtest::TempDir dir;
    // "Fpw42zz" in hexadecimal.
    dir.write("zq_proxy.ini", "[lab]\nproto = socks5\nip = 127.0.0.1\nport = " +
                                  std::to_string(mport) + "\nuser = fuser\npwd = 46707734327a7a\n");
    setenv("ZQ_PROXY_FILE", dir.file("zq_proxy.ini").c_str(), 1);
    zqtest::LogCapture cap;
    cap.set_level(LOG2_VERB);
    net_conn k {};
    errp e {};
    const std::string url = "zqp://127.0.0.1:" + std::to_string(echo.port()) + "/f?proxy=lab";
    ASSERT_EQ(net_open3(&k, url.c_str(), nullptr, &e), 0) << e.msg;
    EXPECT_TRUE(echoes(&k, "abc"));
    net_conn_close(&k);
    EXPECT_FALSE(cap.contains("Fpw42zz"));
    EXPECT_FALSE(cap.contains("46707734327a7a"));
    // An unknown name fails the open, never connecting directly.
    const int before = srv.accepted();
    const std::string bad = "zqp://127.0.0.1:" + std::to_string(echo.port()) + "/f?proxy=nope";
    EXPECT_EQ(net_open3(&k, bad.c_str(), nullptr, &e), -1);
    EXPECT_STREQ(e.msg, "proxy name [nope] does not exist");
    EXPECT_TRUE(cap.contains("conf_proxy_get [nope] error: proxy name [nope] does not exist"));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(srv.accepted(), before);
    zqtest::clear_proxy_env();
}

// net_open3 takes the proxy from the URL's Base64 proxy_url; over-long items fail with -2 and
// never connect directly nor through http_proxy.
TEST_F(ProxyTest, OpenThroughTheProxyUrlQuery)
{
    Listener echo;
    zqtest::Server srv(echo, zqtest::echo_handler);
    Microsocks ms("zuser", "Zs3cretPw");
    ASSERT_TRUE(ms.ready());
    const uint16_t mport = ms.port;
    const std::string purl = "socks5://zuser:Zs3cretPw@127.0.0.1:" + std::to_string(mport);
    const std::string enc = b64(purl);
    const std::string target = "tcp://127.0.0.1:" + std::to_string(echo.port()) + "/";
    {
        zqtest::LogCapture cap;
        cap.set_level(LOG2_VERB);
        net_conn k {};
        errp e {};
        ASSERT_EQ(net_open3(&k, (target + "?proxy_url=" + enc).c_str(), nullptr, &e), 0) << e.msg;
        EXPECT_TRUE(echoes(&k, "hello"));
        net_conn_close(&k);
        EXPECT_FALSE(cap.contains("Zs3cretPw"));
        EXPECT_FALSE(cap.contains(enc));
    }
    // A wrong password through the same query.
    {
        zqtest::LogCapture cap;
        cap.set_level(LOG2_VERB);
        net_conn k {};
        errp e {};
        const std::string bad = b64("socks5://zuser:WrongPw9@127.0.0.1:" + std::to_string(mport));
        EXPECT_EQ(net_open3(&k, (target + "?proxy_url=" + bad).c_str(), nullptr, &e), -1);
        EXPECT_STREQ(e.msg, "Proxy password or user name error");
        EXPECT_FALSE(cap.contains("WrongPw9"));
        EXPECT_FALSE(cap.contains(bad));
    }
    // Over-long items: -2 before any connect, even with http_proxy set.
    setenv("http_proxy", ("http://127.0.0.1:" + std::to_string(echo.port())).c_str(), 1);
    const int before = srv.accepted();
    for (const char* key : {"proxy", "proxy_url"}) {
        SCOPED_TRACE(key);
        net_conn k {};
        errp e {};
        const std::string url = target + "?" + key + "=" + std::string(256, 'A');
        EXPECT_EQ(net_open3(&k, url.c_str(), nullptr, &e), -1);
        EXPECT_EQ(e.code, -2);
        EXPECT_EQ(k.sock, 0u);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(srv.accepted(), before);
    zqtest::clear_proxy_env();
}

// ---- real proxies ----

struct RealProxy {
    const char* name;
    uint32_t type;
    const char* user;
    const char* pwd;
    int32_t code;
    const char* msg;
};

void through(const RealProxy& r, uint16_t pport, uint16_t echo_port)
{
    SCOPED_TRACE(r.name);
    zqtest::LogCapture cap;
    cap.set_level(LOG2_VERB);
    net_open_opts o {};
    o.connect_timeout = 3000;
    o.proxy.type = r.type;
    snprintf(o.proxy.ip, sizeof o.proxy.ip, "127.0.0.1");
    o.proxy.port = pport;
    snprintf(o.proxy.user, sizeof o.proxy.user, "%s", r.user);
    snprintf(o.proxy.pwd, sizeof o.proxy.pwd, "%s", r.pwd);
    net_conn k {};
    k.timeout = 3000;
    errp e {};
    const std::string url = "tcp://127.0.0.1:" + std::to_string(echo_port) + "/";
    const int32_t rc = net_open3(&k, url.c_str(), &o, &e);
    if (r.code == 0) {
        ASSERT_EQ(rc, 0) << e.msg;
        std::string msg(100000, 'm');
        for (size_t i = 0; i < msg.size(); i++)
            msg[i] = static_cast<char>('a' + i % 26);
        EXPECT_TRUE(echoes(&k, msg));
    } else {
        EXPECT_EQ(rc, -1);
        EXPECT_EQ(e.code, r.code);
        EXPECT_STREQ(e.msg, r.msg);
    }
    net_conn_close(&k);
    if (r.pwd[0] != 0) {
        EXPECT_FALSE(cap.contains(r.pwd));
    }
}

TEST_F(ProxyTest, RealMicrosocks)
{
    Listener echo;
    zqtest::Server srv(echo, zqtest::echo_handler);
    Microsocks open_ms;
    Microsocks auth_ms("muser", "Mpass77x");
    ASSERT_TRUE(open_ms.ready());
    ASSERT_TRUE(auth_ms.ready());
    const uint16_t open_port = open_ms.port;
    const uint16_t auth_port = auth_ms.port;
    through({"socks5 without a user", 3, "", "", 0, ""}, open_port, echo.port());
    through({"socks5 with a user", 3, "muser", "Mpass77x", 0, ""}, auth_port, echo.port());
    through({"socks5 wrong password", 3, "muser", "Bad00pw", -2,
             "Proxy password or user name error"},
            auth_port, echo.port());
    through({"socks5 without a user at an auth proxy", 3, "", "", -2, "Proxy read return error"},
            auth_port, echo.port());
}

TEST_F(ProxyTest, RealDante)
{
    Listener echo;
    zqtest::Server srv(echo, zqtest::echo_handler);
    zqtest::TempDir dir;
    const uint16_t port = zqtest::free_port();
    dir.write("sockd.conf", "logoutput: stderr\n"
                            "internal: 127.0.0.1 port = " + std::to_string(port) + "\n"
                            "external: 127.0.0.1\n"
                            "socksmethod: none\n"
                            "clientmethod: none\n" +
                            // Running as root, dante wants to know whom to switch to.
                            std::string(geteuid() == 0 ? "user.privileged: root\n"
                                                         "user.unprivileged: nobody\n"
                                                       : "") +
                            "client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n"
                            "socks pass { from: 127.0.0.0/8 to: 0.0.0.0/0 protocol: tcp }\n");
    zqtest::Child d({"danted", "-f", dir.file("sockd.conf"), "-p", dir.file("sockd.pid"), "-N",
                     "1"},
                    dir.file("sockd.log"));
    ASSERT_TRUE(zqtest::wait_port(port, 5000));
    through({"socks4", 2, "", "", 0, ""}, port, echo.port());
    through({"socks5", 3, "", "", 0, ""}, port, echo.port());
    // A closed target port: dante's own refusal comes back.
    const uint16_t closed = zqtest::free_port();
    through({"socks5 refused target", 3, "", "", -1, "Connection refused!"}, port, closed);
    through({"socks4 refused target", 2, "", "", -1, "proxy read return error"}, port, closed);
}

TEST_F(ProxyTest, RealTinyproxy)
{
    Listener echo;
    zqtest::Server srv(echo, zqtest::echo_handler);
    zqtest::TempDir dir;
    const uint16_t port = zqtest::free_port();
    dir.write("tinyproxy.conf", "Port " + std::to_string(port) + "\n"
                                "Listen 127.0.0.1\n"
                                "Timeout 30\n"
                                "Allow 127.0.0.1\n"
                                "BasicAuth tuser Tpw5566q\n"
                                "MaxClients 10\n");
    zqtest::Child t({"tinyproxy", "-d", "-c", dir.file("tinyproxy.conf")}, dir.file("tp.log"));
    ASSERT_TRUE(zqtest::wait_port(port, 5000));
    through({"http connect with basic", 1, "tuser", "Tpw5566q", 0, ""}, port, echo.port());
    through({"http connect wrong password", 1, "tuser", "Wrong1pw", -1, "proxy user or pwd error"},
            port, echo.port());
    through({"http connect without a user", 1, "", "", -1, "proxy user or pwd error"}, port,
            echo.port());
}

}  // namespace
