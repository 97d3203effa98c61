// Stream connections: open from a URL (direct, through a proxy, and TLS for the secure
// schemes), deadline-bound reads and writes that a cancel record can cut short, close, and the
// round-trip block-size choice.
#define LOG_TAG "net"

#include <strings.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>

#include "libnet/net.h"
#include "libnet/net_int.h"
#include "libpal/os/pal_proc.h"
#include "libpal/os/pal_thread.h"
#include "libpal/string/pal_conv.h"
#include "libpal/string/pal_str.h"
#include "libpal/string/pal_url.h"
#include "liblog/log2.h"
#include "libssl/ssl_cli.h"
#include "libzqcli/client.h"

namespace {

// Upper limit in seconds for a time-out taken from the URL. Callers multiply by 1000, and 600 *
// 1000 still fits an int32_t easily.
constexpr int32_t MAX_TIMEOUT_S = 600;
// The three slices bound one socket wait, not the whole operation: after each slice the deadline,
// and where polled the cancel record, is looked at again. A stop set during a connect is therefore
// noticed within about 200 ms.
constexpr int32_t CONNECT_SLICE_MS = 200;
constexpr int32_t READ_SLICE_MS = 300;
constexpr int32_t WRITE_SLICE_MS = 500;
// Longest value of the proxy and proxy_url query items.
constexpr size_t PROXY_QUERY_MAX = 255;

// Deadlines are built on the monotonic clock, so a change of the wall clock can neither shorten
// nor stretch a wait.
int64_t now_ms()
{
    return os_get_mono_ms();
}

// Scheme tests without case; the TLS test is only asked of a stream scheme.
bool scheme_in(const char* scheme, const char* const* list)
{
    // The list has no length; it must end with nullptr or the loop runs past it.
    for (; *list != nullptr; list++)
        if (strcasecmp(scheme, *list) == 0)
            return true;
    return false;
}

bool scheme_is_stream(const char* scheme)
{
    static const char* const k[] = {"tcp", "tcps", "http", "https", "zqp", "zqps", nullptr};
    return scheme_in(scheme, k);
}

bool scheme_is_tls(const char* scheme)
{
    static const char* const k[] = {"tcps", "https", "zqps", nullptr};
    return scheme_in(scheme, k);
}

// A scheme shown in a message: only a plain token, never whatever stood before "://".
const char* scheme_shown(const char* scheme)
{
    for (const char* p = scheme; *p != 0; p++)
        if (!isalnum(static_cast<unsigned char>(*p)) && strchr("+-.", *p) == nullptr)
            return "scheme";
    return scheme;
}

// A time-out query item in seconds: a whole number from 1 to 600, else the default.
int32_t query_seconds(const char* url, const char* key, int32_t def)
{
    char v[64];
    url_get_query(url, key, "", v, sizeof v);
    int32_t s = 0;
    const char* end = v + strlen(v);
    // from_chars skips no blanks and stops at the first non-digit, so the end test rejects values
    // such as "30s". "600" gives 600, while "601", "0", an empty value and a number too large for
    // int32_t all give def.
    auto r = std::from_chars(v, end, s);
    if (v[0] == 0 || r.ec != std::errc() || r.ptr != end || s < 1 || s > MAX_TIMEOUT_S)
        return def;
    return s;
}

// The error number is a parameter so that a caller can save errno before logging, which may change
// it.
void set_errno_err(errp* e, int eno)
{
    char text[256];
    ERRP_SET(e, os_verr_get(eno), "%s", os_errno_2_str(eno, text, sizeof text));
}

// A proxy query item, up to PROXY_QUERY_MAX characters; -1 (errp -2) when it is longer.
int32_t proxy_query(const char* url, const char* key, char* out, errp* errp)
{
    // The local buffer is far larger than the limit, so an overlong value is measured and refused
    // instead of being silently cut. `out` must hold PROXY_QUERY_MAX + 1 bytes, because the copy
    // below includes the NUL.
    char v[URL_BUF_SIZE];
    url_get_query(url, key, "", v, sizeof v);
    if (strlen(v) > PROXY_QUERY_MAX) {
        explicit_bzero(v, sizeof v);
        ERRP_SET(errp, -2, "query %s longer than %zu characters", key, PROXY_QUERY_MAX);
        return -1;
    }
    memcpy(out, v, strlen(v) + 1);
    explicit_bzero(v, sizeof v);
    return 0;
}

// The proxy URL of the query: Base64 (as the copy engine writes it) of the text and its NUL.
int32_t proxy_url_decode(char* text, errp* errp)
{
    // No proxy URL in the query is not an error; the empty text is passed on and the next source
    // of a proxy gets its turn.
    if (text[0] == 0)
        return 0;
    // Decoding goes to a second buffer with one byte held back, so dec[n] is in range for the NUL
    // even when the buffer is full.
    char dec[PROXY_QUERY_MAX + 1] = {};
    const int64_t n = str_base64_decode(text, dec, sizeof dec - 1);
    if (n <= 0) {
        // The value itself is never shown.
        ERRP_SET(errp, -2, "proxy url [%s] invalid", "");
        explicit_bzero(text, PROXY_QUERY_MAX + 1);
        return -1;
    }
    dec[n] = 0;
    // The whole array is copied, not just n bytes: the zeros behind the decoded text overwrite
    // what is left of the longer Base64 form. `text` must therefore be exactly this size or
    // larger.
    memcpy(text, dec, PROXY_QUERY_MAX + 1);
    explicit_bzero(dec, sizeof dec);
    return 0;
}

// Takes a pointer so the handle can be set to 0, the mark for no socket; a second call then does
// nothing.
void sock_close(os_sock* sock)
{
    if (*sock == 0)
        return;
    os_socket_kill(*sock, 2);
    os_socket_exit(*sock);
    *sock = 0;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Helpers of the library.

bool net_cancel_requested(net_cancel_ops* cancel, int32_t ms)
{
    if (cancel == nullptr)
        return false;
    // Relaxed order is enough because the flag stands alone and publishes no other data. A set
    // flag also ends the test before the callback is run. The waits here pass their full time-out
    // as `ms`, not the slice length.
    if (cancel->stop.load(std::memory_order_relaxed) != 0)
        return true;
    return cancel->callback != nullptr && cancel->callback(cancel->user, ms) != 0;
}

int32_t net_connect_timeout(const net_open_opts* opts)
{
    // Zero and negative values both mean "not set", so a connect never starts without a positive
    // time-out.
    return opts != nullptr && opts->connect_timeout > 0 ? opts->connect_timeout
                                                        : NET_DEF_CONNECT_MS;
}

const char* net_url_hide(const char* url, char* out)
{
    return url_safe_hide_fmt(url != nullptr ? url : "", out);
}

// ---------------------------------------------------------------------------------------------
// TCP connect.

os_sock net_tcp_connect_plain(const char* host, uint16_t port, int32_t timeout_ms,
                              uint32_t buf_size, net_cancel_ops* cancel, errp* errp)
{
    ipaddr addr {};
    // The name is resolved before the clock starts below, so the time-out covers the connect
    // alone. Only a return of exactly 1 counts as resolved.
    if (host == nullptr || host[0] == 0 || os_addrinfo_addr(host, &addr) != 1) {
        ERRP_SET(errp, -2, "addrinfo_addr %s failed", host != nullptr ? host : "");
        return 0;
    }
    os_ipaddr_port_set(&addr, port);
    char addr_text[OS_IPADDR_CSTR_MAXN];
    os_ipaddr_cstr(&addr, addr_text, sizeof addr_text);

    // The socket family follows the resolved address, so the same path serves each family the
    // resolver returns.
    os_sock sock = os_socket_init(OS_SOCK_TCP, os_ipaddr_family(&addr));
    if (sock == 0) {
        const int e = errno;
        LOG2(LOG2_ERR | LOG2_ERRNO, LOG_TAG, "os_socket_init failed: ");
        set_errno_err(errp, e);
        return 0;
    }
    // Buffer sizes are set before the connect because TCP settles its window scaling in the
    // opening handshake. A refusal by the system is only logged; the connection works without it.
    if (buf_size != 0) {
        if (!os_socket_ctrl(sock, OS_SOCKET_CTRL_SET_RECV_BUFF_SIZE, static_cast<int>(buf_size)))
            log_warn("OS_SOCKET_CTRL_SET_RECV_BUFF_SIZE %d error\n", static_cast<int>(buf_size));
        if (!os_socket_ctrl(sock, OS_SOCKET_CTRL_SET_SEND_BUFF_SIZE, static_cast<int>(buf_size)))
            log_warn("OS_SOCKET_CTRL_SET_SEND_BUFF_SIZE %d error\n", static_cast<int>(buf_size));
    }
    // Small writes, such as short requests, leave at once instead of waiting for earlier data to
    // be acknowledged.
    if (!os_socket_ctrl(sock, OS_SOCKET_CTRL_SET_TCP_NODELAY, 1))
        log_warn("OS_SOCKET_CTRL_SET_TCP_NODELAY error\n");

    const int64_t start = now_ms();
    // Connect is called again after each successful wait, since a writable socket only says the
    // attempt has ended; the repeated call gives the result. 1 is connected, negative is an error,
    // 0 is still in progress. `start` is not renewed, so all rounds share one time-out.
    for (;;) {
        const int32_t rc = os_socket_connect(sock, &addr);
        if (rc == 1)
            return sock;
        if (rc < 0) {
            const int e = errno;
            LOG2(LOG2_ERR | LOG2_ERRNO, LOG_TAG, "os_socket_connect %s error: ", addr_text);
            set_errno_err(errp, e);
            break;
        }
        // In progress: wait in slices, checking the time-out and the cancel record.
        int32_t w = 0;
        // With a time-out of 500 ms and no answer the waits are at most 200, 200 and 100 ms, then
        // `left` reaches 0 and -40 is reported. The time-out is tested before the cancel record,
        // so it wins when both apply.
        while (w == 0) {
            const int64_t left = timeout_ms - (now_ms() - start);
            if (left <= 0) {
                ERRP_SET(errp, -40, "connection timeout");
                break;
            }
            if (net_cancel_requested(cancel, timeout_ms)) {
                ERRP_SET(errp, -14, "connection aborted");
                break;
            }
            w = os_socket_wait(sock, OS_SOCK_WAIT_WRITE, std::min<int64_t>(left, CONNECT_SLICE_MS));
            if (w < 0) {
                const int e = errno;
                // A refused connection is an ordinary answer from the host, so it gets its own
                // code and message without an error line in the log.
                if (os_verr_get(e) == -461) {
                    ERRP_SET(errp, -461, "connection refused");
                } else {
                    LOG2(LOG2_ERR | LOG2_ERRNO, LOG_TAG, "os_socket_wait %s error: ", addr_text);
                    set_errno_err(errp, e);
                }
            }
        }
        // The time-out and cancel exits leave w at 0 and a failed wait leaves it negative; a
        // positive w goes back to connect. Each exit to the close below has already filled errp.
        if (w <= 0)
            break;
    }
    sock_close(&sock);
    return 0;
}

os_sock sock_tcp_connect(const char* host, uint16_t port, const net_open_opts* opts, errp* errp)
{
    chk_assert(opts != nullptr, 0);
    // With a proxy, the target host is handed on unresolved.
    if (opts->proxy.type != CONF_PROXY_NONE)
        return proxy_tcp_connect(host, port, opts, errp);
    return net_tcp_connect_plain(host, port, net_connect_timeout(opts), opts->sock_buf_size,
                                 opts->cancel, errp);
}

// ---------------------------------------------------------------------------------------------
// Socket reads and writes.

namespace {

// The connection's error from errno, with its verbose line ("socket_recv error [...] [...]").
void io_errno(net_conn* conn, const char* what)
{
    // errno is read before the log call, which could overwrite it.
    set_errno_err(&conn->err, errno);
    log_verb("%s error [%d] [%s]\n", what, conn->err.code, conn->err.msg);
}

// Reads and writes treat these differently. A read returns its partial count on `deadline` and
// `failed`, and -1 on `stopped`; a write returns its partial count only on `deadline`.
enum class io_wait_rc { ready, stopped, deadline, failed };

// One bounded wait of a read or write: the cancel record (when polled), the deadline, then a
// wait of at most one slice. Fills conn->err for every outcome but `ready`.
io_wait_rc io_wait(net_conn* conn, int32_t events, int64_t deadline_ms, int64_t slice_ms,
                   bool poll_cancel)
{
    // Cancel comes before the deadline here, so a stop is reported as -70 even when the time has
    // also run out.
    if (poll_cancel && net_cancel_requested(conn->cancel, conn->timeout)) {
        ERRP_SET0(&conn->err, -70);
        return io_wait_rc::stopped;
    }
    // The deadline is absolute: data trickling in does not extend it.
    const int64_t left = deadline_ms - now_ms();
    if (left <= 0) {
        ERRP_SET0(&conn->err, -40);
        return io_wait_rc::deadline;
    }
    // A wait that merely runs out its slice also ends as `ready`. The caller then tries the socket
    // again, gets nothing and returns here for the next check.
    if (os_socket_wait(conn->sock, events, std::min(left, slice_ms)) < 0) {
        io_errno(conn, "socket_wait");
        return io_wait_rc::failed;
    }
    return io_wait_rc::ready;
}

// Refuses I/O on a connection whose peer has gone or that has no socket.
bool io_refused(net_conn* conn)
{
    // The flag stays set until net_conn_reset or net_conn_close, so after the peer has gone each
    // further call fails with -452 without touching the socket.
    if (conn->peer_closed != 0) {
        ERRP_SET0(&conn->err, -452);
        return true;
    }
    if (conn->sock == 0) {
        ERRP_SET(&conn->err, -2, "not connected");
        return true;
    }
    return false;
}

}  // namespace

int64_t net_sock_read(net_conn* conn, void* buf, int64_t len, int64_t deadline_ms)
{
    chk_assert(conn != nullptr && (buf != nullptr || len == 0) && len >= 0, -1);
    if (io_refused(conn))
        return -1;
    auto* p = static_cast<uint8_t*>(buf);
    int64_t got = 0;
    // The socket is tried before any wait, so data already received is delivered even when the
    // deadline has passed. The cancel record is consulted only when nothing is waiting.
    while (got < len) {
        const int64_t r = os_socket_recv(conn->sock, p + got, static_cast<uint64_t>(len - got));
        if (r > 0) {
            got += r;
            continue;
        }
        if (r < 0) {
            io_errno(conn, "socket_recv");
            return -1;
        }
        // Nothing: errno 0 is the end of the stream, otherwise the call would have blocked.
        if (errno == 0) {
            // Bytes read so far are still handed over. If 100 are wanted and the peer closes after
            // 40, this call returns 40 and the next one returns -1.
            conn->peer_closed = 1;
            return got;
        }
        switch (io_wait(conn, OS_SOCK_WAIT_READ, deadline_ms, READ_SLICE_MS, true)) {
        case io_wait_rc::ready:
            break;
        case io_wait_rc::stopped:
            return -1;
        case io_wait_rc::deadline:
        case io_wait_rc::failed:
            return got;
        }
    }
    return got;
}

int64_t net_sock_write(net_conn* conn, const void* buf, int64_t len, int64_t deadline_ms,
                       bool poll_cancel)
{
    chk_assert(conn != nullptr && (buf != nullptr || len == 0) && len >= 0, -1);
    // Tested before the connection state, so an empty write succeeds even on a closed connection;
    // an empty read there returns -1.
    if (len == 0)
        return 0;
    if (io_refused(conn))
        return -1;
    const auto* p = static_cast<const uint8_t*>(buf);
    int64_t sent = 0;
    while (sent < len) {
        // Cleared so that an error reported below belongs to this send and not to an earlier call.
        errno = 0;
        const int64_t r = os_socket_send(conn->sock, p + sent, static_cast<uint64_t>(len - sent));
        if (r > 0) {
            sent += r;
            continue;
        }
        if (r < 0) {
            io_errno(conn, "socket_send");
            return -1;
        }
        switch (io_wait(conn, OS_SOCK_WAIT_WRITE, deadline_ms, WRITE_SLICE_MS, poll_cancel)) {
        case io_wait_rc::ready:
            break;
        // If 600 of 1000 bytes went out in time, the result is 600 with -40 in conn->err; the
        // caller must compare the count with len.
        case io_wait_rc::deadline:
            return sent;
        case io_wait_rc::stopped:
        case io_wait_rc::failed:
            return -1;
        }
    }
    return sent;
}

int64_t net_read(net_conn* conn, void* buf, int64_t len)
{
    chk_assert(conn != nullptr, -1);
    if (conn->tls != nullptr && conn->tls_read != nullptr)
        return conn->tls_read(conn, buf, len);
    // The deadline is computed once per call, so `timeout` bounds the whole read and not each
    // piece of it.
    return net_sock_read(conn, buf, len, now_ms() + conn->timeout);
}

int64_t net_write(net_conn* conn, const void* buf, int64_t len)
{
    chk_assert(conn != nullptr, -1);
    if (len == 0)
        return 0;
    if (conn->tls != nullptr && conn->tls_write != nullptr)
        return conn->tls_write(conn, buf, len);
    // Cancel is not polled on this path: a plain write ends when all is sent, at the deadline or
    // on an error.
    return net_sock_write(conn, buf, len, now_ms() + conn->timeout, false);
}

void net_conn_reset(net_conn* conn)
{
    if (conn != nullptr)
        conn->peer_closed = 0;
}

int32_t net_conn_close(net_conn* conn)
{
    if (conn == nullptr)
        return 0;
    // The session must end before the socket closes, because its close notify still travels over
    // that socket. `timeout`, `cancel` and `err` are kept, so the record can be opened again with
    // the same settings.
    if (conn->tls != nullptr)
        ssl_cli_close(static_cast<ssl_cli_session*>(conn->tls));
    conn->tls = nullptr;
    conn->tls_read = nullptr;
    conn->tls_write = nullptr;
    conn->tls_failed = 0;
    conn->peer_closed = 0;
    conn->io_deadline = 0;
    sock_close(&conn->sock);
    return 0;
}

void libnet_exit()
{
    libssl_exit();
}

// ---------------------------------------------------------------------------------------------
// Open.

int32_t net_open3(net_conn* conn, const char* url, const net_open_opts* opts, errp* errp)
{
    hard_assert(errp != nullptr);
    chk_assert(conn != nullptr && url != nullptr, -1);
    // Cleared first so that a code of 0 after a failed step below reliably means that the step
    // gave no reason.
    errp->code = 0;
    errp->msg[0] = 0;
    // A record still connected is closed first, so no socket or session is left behind.
    net_conn_close(conn);
    char shown[URL_BUF_SIZE];

    url_info info {};
    char buf[URL_BUF_SIZE];
    if (url_parser(&info, buf, sizeof buf, url) != 0) {
        log_err("url [%s] syntax error\n", net_url_hide(url, shown));
        ERRP_SET(errp, -2, "url syntax error");
        return -1;
    }
    // Time-outs the URL does not carry come from the client configuration.
    char turl[URL_BUF_SIZE];
    // If the copy or the added time-outs do not fit, a plain, possibly cut, copy of the URL is
    // used. Only time-outs are read from it; the proxy items come from the full `url`.
    if (str_safecopy(turl, sizeof turl, url) != 0 || conf_client_set_timeouts(turl) != 0)
        str_safecopy_trunc(turl, sizeof turl, url);
    // A time-out set by the owner beats the URL. Zero means read_timeout from the query, so 30
    // becomes 30000 ms; a negative value falls to the default below.
    if (conn->timeout == 0)
        conn->timeout = query_seconds(turl, "read_timeout", ZQ_DEF_READ_TIMEOUT_S) * 1000;
    if (conn->timeout <= 0)
        conn->timeout = ZQ_DEF_READ_TIMEOUT_S * 1000;
    if (!scheme_is_stream(info.scheme)) {
        log_err("unkouwn protocol [%s]\n", scheme_shown(info.scheme));
        ERRP_SET(errp, -37, "unkouwn protocol");
        return -1;
    }
    const bool tls = scheme_is_tls(info.scheme);

    // The options are copied: the proxy record is filled here and wiped afterwards.
    net_open_opts o {};
    // Given options replace the URL's connect_timeout entirely, and their cancel record governs
    // the connect, while reads and writes keep using conn->cancel. Without options that one record
    // serves both.
    if (opts != nullptr) {
        o.connect_timeout = opts->connect_timeout;
        o.sock_buf_size = opts->sock_buf_size;
        o.proxy = opts->proxy;
        o.cancel = opts->cancel;
    } else {
        o.connect_timeout = query_seconds(turl, "connect_timeout", ZQ_DEF_CONNECT_TIMEOUT_S) * 1000;
        o.cancel = conn->cancel;
    }
    o.connect_timeout = net_connect_timeout(&o);

    int32_t rc = -1;
    char proxy_name[PROXY_QUERY_MAX + 1] = {};
    char proxy_url[PROXY_QUERY_MAX + 1] = {};
    // A block that runs once: each failure breaks out with rc still -1, so it passes through the
    // wipes at the end.
    do {
        if (proxy_query(url, "proxy", proxy_name, errp) != 0 ||
            proxy_query(url, "proxy_url", proxy_url, errp) != 0 ||
            proxy_url_decode(proxy_url, errp) != 0) {
            log_err("conf_proxy_get [%s] error: %s", proxy_name, errp2str(errp));
            break;
        }
        // A proxy found here overwrites the one from the options. A return of 1 leaves `o.proxy`
        // untouched, so the caller's own proxy still applies.
        if (conf_proxy_get(proxy_url, proxy_name, &o.proxy, errp) < 0) {
            log_err("conf_proxy_get [%s] error: %s", proxy_name, errp2str(errp));
            if (errp->code == 0)
                ERRP_SET(errp, -1, "proxy failed");
            break;
        }
        const uint16_t port = url_get_port(&info);
        if (port == 0) {
            log_err("needs to specify the port");
            ERRP_SET(errp, -2, "needs to specify the port");
            break;
        }

        conn->peer_closed = 0;
        conn->tls_failed = 0;
        // The second round is used only when the first TLS handshake ends with status -52. A
        // failed TCP connect ends the loop at once.
        for (int attempt = 0; attempt < 2; attempt++) {
            conn->kind = NET_CONN_TCP;
            conn->sock = sock_tcp_connect(info.host, port, &o, errp);
            if (conn->sock == 0) {
                log_dbg("tcp_connect %s error: %s\n", net_url_hide(url, shown), errp2str(errp));
                break;
            }
            if (!tls) {
                rc = 0;
                break;
            }
            int32_t status = -1;
            // conn->sock must already be set, since the handshake runs over conn. conn->tls is
            // filled only on success.
            ssl_cli_session* s = ssl_cli_connect2(nullptr, conn, info.host, &status);
            if (s != nullptr) {
                conn->tls = s;
                rc = 0;
                break;
            }
            log_dbg("ssl_cli_connect failed");
            // Socket and hooks are dropped together, so neither a retry nor the caller meets
            // leftovers of the failed handshake.
            sock_close(&conn->sock);
            conn->tls_read = nullptr;
            conn->tls_write = nullptr;
            if (status == -52 && attempt == 0) {
                log_dbg("ssl_cli_connect aggin ...");
                // The failed handshake may have marked the peer as gone, which would make the new
                // socket refuse all I/O.
                conn->peer_closed = 0;
                continue;
            }
            ERRP_SET(errp, -1, "ssl connection failed");
            break;
        }
    } while (false);

    // These buffers can hold proxy passwords and URL credentials, so they are wiped after success
    // and failure alike.
    explicit_bzero(&o.proxy, sizeof o.proxy);
    explicit_bzero(proxy_url, sizeof proxy_url);
    explicit_bzero(buf, sizeof buf);
    explicit_bzero(turl, sizeof turl);
    return rc;
}

// ---------------------------------------------------------------------------------------------
// Round trip.

int64_t net_rtt_2_bs(double mean_ms)
{
    // Both limits are exclusive: a mean of exactly 2.0 or 100.0 ms gets 64 KiB.
    if (mean_ms < 2.0)
        return 2 * 1024 * 1024;
    if (mean_ms > 100.0)
        return 16 * 1024;
    return 64 * 1024;
}

int64_t net_measure_rtt_bs(net_rtt_probe_fn probe, void* session, double* mean)
{
    chk_assert(probe != nullptr, -1);
    int64_t sum = 0;
    // One failed probe fails the measurement and leaves `mean` unwritten. Times of 1, 2 and 2 ms
    // give 5 / 3 = 1.67 and so 2 MiB; 1, 2 and 3 ms give 2.0 and so 64 KiB.
    for (int i = 0; i < 3; i++) {
        const int64_t t0 = now_ms();
        if (probe(session) != 0)
            return -1;
        sum += now_ms() - t0;
        // The pause lies outside the timed span and is skipped after the last probe, so it adds
        // 200 ms in total and nothing to the mean.
        if (i < 2)
            os_sleep_ms(100);
    }
    const double m = static_cast<double>(sum) / 3.0;
    if (mean != nullptr)
        *mean = m;
    return net_rtt_2_bs(m);
}
