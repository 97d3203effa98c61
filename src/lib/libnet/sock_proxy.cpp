// Connections through a proxy: HTTP CONNECT with Basic authentication, SOCKS4 (and its 4a
// form) and SOCKS5 with the username/password sub-negotiation. The proxy connect and its
// handshake share one deadline, and the cancel record is polled throughout.
#define LOG_TAG "net"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "libnet/net.h"
#include "libnet/net_int.h"
#include "libpal/basic/pal_mem.h"
#include "libpal/os/pal_proc.h"
#include "libpal/os/pal_thread.h"
#include "libpal/string/pal_conv.h"
#include "libpal/string/pal_url.h"
#include "liblog/log2.h"

namespace {

// Longest HTTP reply header read before the tunnel (status line included).
constexpr int64_t HTTP_HEADER_MAX = 8192;

// Wipes a byte buffer when it goes out of scope.
struct wiped_bytes {
    // The destructor body runs before the vector frees its storage, so the bytes are still owned
    // while they are wiped. This covers the early error returns of the handshakes as well.
    std::vector<uint8_t> v;
    ~wiped_bytes()
    {
        if (!v.empty())
            explicit_bzero(v.data(), v.size());
    }
};

// True only when the full n bytes went out; a short count or an error result counts as failure, so
// callers never continue after half a request.
bool write_all(net_conn* c, const void* data, size_t n, int64_t deadline)
{
    return net_sock_write(c, data, static_cast<int64_t>(n), deadline, true) ==
           static_cast<int64_t>(n);
}

// Hands back the count from net_sock_read. Callers compare it with the exact length they asked for
// and treat anything else as failure.
int64_t read_n(net_conn* c, void* data, int64_t n, int64_t deadline)
{
    return net_sock_read(c, data, n, deadline);
}

// Dotted IPv4 text of four decimal parts, each 0 to 255.
bool is_ipv4_text(const char* s, uint8_t* out)
{
    int parts = 0;
    const char* p = s;
    while (parts < 4) {
        int v = 0;
        int digits = 0;
        // Up to four digits are taken so that "1234" is seen as too long by the check below. This
        // also keeps v at 9999 or less, so it cannot overflow. Leading zeros stay decimal: "010"
        // is 10.
        while (*p >= '0' && *p <= '9' && digits < 4) {
            v = v * 10 + (*p - '0');
            p++;
            digits++;
        }
        if (digits == 0 || digits > 3 || v > 255)
            return false;
        out[parts++] = static_cast<uint8_t>(v);
        if (parts < 4) {
            if (*p != '.')
                return false;
            p++;
        }
    }
    // Text after the fourth part makes the whole host fail, as in "1.2.3.4.5". By then out has
    // been written, so its content counts only when the result is true.
    return *p == 0;
}

// Both the text check and the conversion must succeed. The address is built in a temporary, so out
// stays unchanged on failure; it may be null when only the answer matters.
bool host_is_ipv6(const char* host, ipv6addr* out)
{
    ipv6addr tmp {};
    if (!str_is_ipv6(host) || !os_ipv6_cstr_set(&tmp, host))
        return false;
    if (out != nullptr)
        *out = tmp;
    return true;
}

// A target host fit for a request line: no control byte, blank or DEL.
bool host_is_clean(const char* host)
{
    // The bytes are compared as unsigned, so values from 0x80 up pass rather than turning
    // negative. A CR or LF in the host would end the request line early and start a header line of
    // its own.
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(host); *p != 0; p++)
        if (*p < 0x21 || *p == 0x7f)
            return false;
    return true;
}

// Printable form of reply bytes for a log line.
std::string printable(const uint8_t* b, int64_t n)
{
    std::string s;
    for (int64_t i = 0; i < n; i++)
        s.push_back(b[i] >= 0x20 && b[i] < 0x7f ? static_cast<char>(b[i]) : '.');
    return s;
}

// ---- HTTP CONNECT ----

int32_t http_handshake(net_conn* c, const conf_proxy* px, const char* host, uint16_t port,
                       int64_t deadline, errp* errp)
{
    const bool v6 = str_is_ipv6(host);
    const size_t hl = strlen(host);
    const size_t ul = strlen(px->user);
    const size_t pl = strlen(px->pwd);
    // Request line and Host line, the Basic line, the final CR LF.
    const size_t head_size = 2 * hl + 64;
    // The fixed text of the Authorization line is 27 bytes plus CR LF, 29 in all, which the 32
    // extra bytes cover. Without a user no such line is sent, even when a password is set.
    const size_t auth_size = ul != 0 ? PL_BASE64_ENCODE_LEN(ul + 1 + pl) + 32 : 0;
    wiped_bytes req;
    req.v.resize(head_size + auth_size + 3);
    char* r = reinterpret_cast<char*>(req.v.data());
    const int n = snprintf(r, head_size, v6 ? "CONNECT [%s]:%d HTTP/1.1\r\nHost: [%s]:%d\r\n"
                                             : "CONNECT %s:%d HTTP/1.1\r\nHost: %s:%d\r\n",
                           host, port, host, port);
    if (n < 0 || static_cast<size_t>(n) >= head_size) {
        ERRP_SET(errp, -2, "proxy request too long");
        return -1;
    }
    // Logged before the credentials are appended, so the log holds just the request and Host
    // lines.
    log_verb("[%s]", r);
    size_t len = static_cast<size_t>(n);
    if (ul != 0) {
        wiped_bytes cred;
        cred.v.resize(ul + 1 + pl);
        memcpy(cred.v.data(), px->user, ul);
        cred.v[ul] = ':';
        memcpy(cred.v.data() + ul + 1, px->pwd, pl);
        static const char k_auth[] = "Proxy-Authorization: Basic ";
        memcpy(r + len, k_auth, sizeof k_auth - 1);
        len += sizeof k_auth - 1;
        const int64_t b = str_base64_encode_imp(cred.v.data(), cred.v.size(), r + len,
                                                req.v.size() - len, 0);
        // The 4 bytes are the CR LF of this line and the one that ends the header; both are
        // written below without another check. For "user:pass", 9 bytes encode to 12 characters.
        if (b < 0 || len + static_cast<size_t>(b) + 4 >= req.v.size()) {
            ERRP_SET(errp, -2, "proxy request too long");
            return -1;
        }
        len += static_cast<size_t>(b);
        memcpy(r + len, "\r\n", 2);
        len += 2;
    }
    memcpy(r + len, "\r\n", 2);
    len += 2;

    if (!write_all(c, r, len, deadline)) {
        ERRP_SET(errp, -1, "proxy send error");
        return -1;
    }
    // The credentials are wiped as soon as they are sent, as the wait for the reply may be long.
    // On the earlier returns the destructor of req does it.
    explicit_bzero(r, req.v.size());

    uint8_t st[HTTP_HEADER_MAX] = {};
    // "HTTP/1.1 200" is exactly 12 characters, with the first status digit at index 9. That digit
    // alone decides: 200 and 204 both pass, and 407 and 403 both get the credentials message.
    int64_t got = read_n(c, st, 12, deadline);
    log_verb("ret=%d\n", static_cast<int>(got));
    if (got != 12) {
        log_dbg("net_read ret=%d !=12 error\n", static_cast<int>(got));
        ERRP_SET(errp, -1, "proxy recv len error");
        return -1;
    }
    if (st[9] != '2') {
        log_dbg("net_read [%s] buf[9]=%c !=2 error\n", printable(st, 12).c_str(),
                st[9] >= 0x20 && st[9] < 0x7f ? st[9] : '.');
        ERRP_SET(errp, -1, st[9] == '4' ? "proxy user or pwd error" : "proxy read return error");
        return -1;
    }
    log_verb("read last...\n");
    // One byte at a time up to the empty line, so the tunnel's first bytes stay unread. CR
    // bytes do not count as line content.
    int64_t line_len = 12;
    // line_len starts at 12 because the bytes already read belong to the status line; from 0, a
    // reply of "HTTP/1.1 200" and CR LF would look like an empty line. With " OK" it reaches 15,
    // the LF resets it, a header "A: b" brings it to 4, and the LF after the lone CR finds 0 and
    // ends the loop.
    for (;;) {
        // Checked before each read, so the store into st stays within its 8192 bytes. A header
        // whose empty line ends exactly at byte 8192 is still accepted.
        if (got >= HTTP_HEADER_MAX) {
            ERRP_SET(errp, -1, "proxy reply header longer than %d bytes",
                     static_cast<int>(HTTP_HEADER_MAX));
            return -1;
        }
        uint8_t ch = 0;
        if (read_n(c, &ch, 1, deadline) != 1) {
            ERRP_SET(errp, -1, "proxy read return error");
            return -1;
        }
        st[got++] = ch;
        if (ch == '\n') {
            if (line_len == 0)
                break;
            line_len = 0;
        } else if (ch != '\r') {
            line_len++;
        }
    }
    log_dbg("proxy init ok!!\n");
    return 0;
}

// ---- SOCKS4 ----

int32_t socks4_handshake(net_conn* c, const conf_proxy* px, const char* host, uint16_t port,
                         int64_t deadline, errp* errp)
{
    if (host_is_ipv6(host, nullptr)) {
        ERRP_SET(errp, -1, "SOCK4 does not support IPv6");
        return -1;
    }
    ipaddr a {};
    os_ipaddr_family_set(&a, OS_IPADDR_IPV4);
    if (os_addrinfo_addr(host, &a) != 1 || os_ipaddr_family(&a) != OS_IPADDR_IPV4) {
        // This second lookup, without a preset family, only picks the error: a host that has just
        // an IPv6 address is reported as such, not as unresolvable. Both outcomes end the
        // handshake.
        ipaddr any {};
        if (os_addrinfo_addr(host, &any) == 1 && os_ipaddr_family(&any) == OS_IPADDR_IPV6) {
            ERRP_SET(errp, -1, "SOCK4 does not support IPv6");
            return -1;
        }
        ERRP_SET(errp, -2, "addrinfo_addr %s error", host);
        return -1;
    }
    static const uint8_t k_bcast[4] = {255, 255, 255, 255};
    const bool v4a = memcmp(a.ipv4, k_bcast, 4) == 0;
    // Version 4, command 1 (connect), then the port with its high byte first: 443 becomes 1, 187.
    std::vector<uint8_t> req = {4, 1, static_cast<uint8_t>(port >> 8),
                                static_cast<uint8_t>(port & 0xff)};
    if (v4a) {
        log_verb("use socks4a\n");
        req.insert(req.end(), {0, 0, 0, 1});
    } else {
        req.insert(req.end(), a.ipv4, a.ipv4 + 4);
    }
    // The terminating zero is part of the field, so an empty user still adds one byte. SOCKS4 has
    // no password field, and px->pwd is not used here.
    req.insert(req.end(), px->user, px->user + strlen(px->user) + 1);
    if (v4a)
        req.insert(req.end(), host, host + strlen(host) + 1);
    if (!write_all(c, req.data(), req.size(), deadline)) {
        ERRP_SET(errp, -1, "proxy send error");
        return -1;
    }
    uint8_t rep[8] = {};
    const int64_t got = read_n(c, rep, 8, deadline);
    // A granted request answers 0, 90. The full 8 bytes are read although two are checked, since
    // the rest would otherwise be taken for tunnel data.
    if (got != 8 || rep[0] != 0 || rep[1] != 90) {
        log_dbg("ret=%d error\n", static_cast<int>(got));
        ERRP_SET(errp, -1, "proxy read return error");
        return -1;
    }
    return 0;
}

// ---- SOCKS5 ----

const char* socks5_reply_text(uint8_t code)
{
    // The reply code is the index. Slot 0 is null because 0 means success, and for codes above 8
    // the caller prints the number instead.
    static const char* const k[] = {
        nullptr,
        "General SOCKS server failure!",
        "Connection not allowed by ruleset!",
        "Network unreachable!",
        "Host unreachable!",
        "Connection refused!",
        "TTL (packet time to live) expired!",
        "SOCKS Command not supported!",
        "Address type not supported!",
    };
    return code >= 1 && code <= 8 ? k[code] : nullptr;
}

int32_t socks5_handshake(net_conn* c, const conf_proxy* px, const char* host, uint16_t port,
                         int64_t deadline, errp* errp)
{
    const size_t ul = strlen(px->user);
    const size_t pl = strlen(px->pwd);
    uint8_t v4[4];
    ipv6addr v6 {};
    // The forms are tried in order: dotted IPv4, IPv6, then host name. The length limit on the
    // host applies to a name only, as the addresses go out in binary.
    const bool is_v4 = is_ipv4_text(host, v4);
    const bool is_v6 = !is_v4 && host_is_ipv6(host, &v6);
    const size_t hl = strlen(host);
    // The length bytes hold 8 bits: refuse before anything is sent.
    if (ul > 255 || pl > 255 || (!is_v4 && !is_v6 && (hl == 0 || hl > 255))) {
        ERRP_SET(errp, -2, "socks5 user, password or host longer than 255 bytes");
        return -1;
    }
    const bool with_user = ul != 0;
    // With a user, two methods are offered: 0 (no authentication) and 2 (user and password).
    // Without one, only 0 is offered.
    static const uint8_t k_greet_user[] = {5, 2, 0, 2};
    static const uint8_t k_greet[] = {5, 1, 0};
    const bool wrote = with_user ? write_all(c, k_greet_user, sizeof k_greet_user, deadline)
                                 : write_all(c, k_greet, sizeof k_greet, deadline);
    if (!wrote) {
        ERRP_SET(errp, -1, "proxy send error");
        return -1;
    }
    uint8_t b[4] = {};
    int64_t got = read_n(c, b, 2, deadline);
    // Method 2 counts only if it was offered. Other unexpected answers are folded into 0xff, the
    // protocol's own value for no acceptable method, so one test below covers them.
    uint8_t method = b[1];
    if (method != 0 && !(with_user && method == 2))
        method = 0xff;
    if (got != 2 || b[0] != 5 || method == 0xff) {
        log_dbg("nrbytes=%d buf[0]=0x%x buf[1]=0x%x error\n", static_cast<int>(got), b[0], b[1]);
        ERRP_SET(errp, -2, "Proxy read return error");
        return -1;
    }
    // A proxy that picks method 0 skips this step even when a user is set. For user "bob" and
    // password "xy" the message is 1, 3, b, o, b, 2, x, y.
    if (method == 2) {
        wiped_bytes sub;
        sub.v.push_back(1);
        sub.v.push_back(static_cast<uint8_t>(ul));
        sub.v.insert(sub.v.end(), px->user, px->user + ul);
        sub.v.push_back(static_cast<uint8_t>(pl));
        sub.v.insert(sub.v.end(), px->pwd, px->pwd + pl);
        const bool ok = write_all(c, sub.v.data(), sub.v.size(), deadline);
        memset(b, 0, sizeof b);
        got = ok ? read_n(c, b, 2, deadline) : -1;
        if (got != 2 || b[1] != 0) {
            ERRP_SET(errp, -2, "Proxy password or user name error");
            return -1;
        }
    }
    // A host name is sent unresolved, so the proxy looks it up. "ab.cd" with port 443 gives 5, 1,
    // 0, 3, 5, the five letters, then 1, 187: 12 bytes.
    std::vector<uint8_t> req = {5, 1, 0};
    if (is_v4) {
        req.push_back(1);
        req.insert(req.end(), v4, v4 + 4);
    } else if (is_v6) {
        req.push_back(4);
        req.insert(req.end(), v6.addr, v6.addr + 16);
    } else {
        req.push_back(3);
        req.push_back(static_cast<uint8_t>(hl));
        req.insert(req.end(), host, host + hl);
    }
    req.push_back(static_cast<uint8_t>(port >> 8));
    req.push_back(static_cast<uint8_t>(port & 0xff));
    if (!write_all(c, req.data(), req.size(), deadline)) {
        ERRP_SET(errp, -1, "proxy send error");
        return -1;
    }
    memset(b, 0, sizeof b);
    // Just the 4 fixed bytes are read first, because the length of what follows depends on the
    // address type in b[3].
    got = read_n(c, b, 4, deadline);
    if (got == 4 && b[0] == 5 && b[1] == 0) {
        // The bound address and port, read to the end so the tunnel starts clean.
        uint8_t rest[258];
        // need counts the address plus 2 port bytes: 4 + 2 for IPv4, 16 + 2 for IPv6. A name has a
        // length byte in front and needs at most 255 + 2 = 257, which fits rest.
        int64_t need = 0;
        if (b[3] == 1) {
            need = 6;
        } else if (b[3] == 4) {
            need = 18;
        } else if (b[3] == 3) {
            if (read_n(c, rest, 1, deadline) != 1) {
                ERRP_SET(errp, -2, "Proxy read return error");
                return -1;
            }
            need = static_cast<int64_t>(rest[0]) + 2;
        } else {
            ERRP_SET(errp, -2, "Proxy read return error");
            return -1;
        }
        if (read_n(c, rest, need, deadline) != need) {
            ERRP_SET(errp, -2, "Proxy read return error");
            return -1;
        }
        return 0;
    }
    // b was cleared before the read, so b[1] is defined in the message even after a short reply.
    const char* text = got == 4 ? socks5_reply_text(b[1]) : nullptr;
    if (text != nullptr)
        ERRP_SET(errp, -1, "%s", text);
    else
        ERRP_SET(errp, -1, "proxy unkown error: %d", b[1]);
    return -1;
}

}  // namespace

// Returns 0 when the tunnel is ready, else -1. deadline_ms is a point on the os_get_mono_ms clock,
// not a duration. The connection stays the caller's; after a failure it may be stopped
// mid-dialogue and cannot be used as a tunnel.
int32_t proxy_handshake(net_conn* conn, const conf_proxy* proxy, const char* host, uint16_t port,
                        int64_t deadline_ms, errp* errp)
{
    chk_assert(conn != nullptr && proxy != nullptr && host != nullptr, -1);
    switch (proxy->type) {
    case CONF_PROXY_HTTP:
        if (!host_is_clean(host)) {
            ERRP_SET(errp, -2, "proxy target host holds a control character or blank");
            return -1;
        }
        return http_handshake(conn, proxy, host, port, deadline_ms, errp);
    case CONF_PROXY_SOCKS4:
        return socks4_handshake(conn, proxy, host, port, deadline_ms, errp);
    case CONF_PROXY_SOCKS5:
        return socks5_handshake(conn, proxy, host, port, deadline_ms, errp);
    default:
        ERRP_SET(errp, -1, "Unsupported proxy type=%d", static_cast<int>(proxy->type));
        return -1;
    }
}

os_sock proxy_tcp_connect(const char* host, uint16_t port, const net_open_opts* opts, errp* errp)
{
    chk_assert(host != nullptr && opts != nullptr, 0);
    log_verb("==>\n");
    const conf_proxy& px = opts->proxy;
    // The range test relies on CONF_PROXY_HTTP being the lowest and CONF_PROXY_SOCKS5 the highest
    // type. It runs first so that a bad type costs no connection.
    if (px.type < CONF_PROXY_HTTP || px.type > CONF_PROXY_SOCKS5) {
        ERRP_SET(errp, -1, "Unsupported proxy type=%d", static_cast<int>(px.type));
        return 0;
    }
    if (px.type == CONF_PROXY_HTTP && !host_is_clean(host)) {
        ERRP_SET(errp, -2, "proxy target host holds a control character or blank");
        return 0;
    }
    const int32_t timeout = net_connect_timeout(opts);
    // Taken before the connect, so time spent connecting is lost to the handshake: with the
    // default 6000 ms, a connect of 2000 ms leaves 4000.
    const int64_t deadline = os_get_mono_ms() + timeout;
    os_sock sock = net_tcp_connect_plain(px.ip, static_cast<uint16_t>(px.port), timeout,
                                         opts->sock_buf_size, opts->cancel, errp);
    if (sock == 0) {
        log_dbg("connect proxy server %s:%d failed\n", px.ip, static_cast<int>(px.port));
        return 0;
    }
    log_dbg("connect proxy ip=%s port=%d ok!\n", px.ip, static_cast<int>(px.port));

    // A temporary connection record for the handshake; its own errors only explain a failure.
    auto* tmp = static_cast<net_conn*>(os_calloc(1, sizeof(net_conn)));
    // From here on this function owns the socket, so each failing path must release it before
    // returning 0.
    if (tmp == nullptr) {
        ERRP_SET0(errp, -8);
        os_socket_exit(sock);
        return 0;
    }
    tmp->sock = sock;
    tmp->timeout = timeout;
    tmp->cancel = opts->cancel;
    const int32_t rc = proxy_handshake(tmp, &px, host, port, deadline, errp);
    // The handshake has already put its reason into errp; the lower-level error in tmp would be
    // lost with the record, so it is logged first.
    if (rc != 0 && tmp->err.code != 0)
        log_dbg("proxy handshake: %s\n", errp2str(&tmp->err));
    // Frees only the record. The socket in it stays open and is returned to the caller on success.
    os_free(tmp);
    if (rc != 0) {
        os_socket_kill(sock, 2);
        os_socket_exit(sock);
        return 0;
    }
    return sock;
}
