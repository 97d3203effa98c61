// Stream connections from a URL (TCP, TLS, through HTTP CONNECT and SOCKS proxies) with
// deadlines and a cancel record, the proxy settings, and the round-trip block-size choice.
#pragma once

#include <atomic>
#include <cstdint>

#include "libpal/basic/pal_err.h"
#include "libpal/network/pal_net.h"

// ---- cancel record ----

// Polled by every long wait of this library (connect slices, reads). Owned by its creator (the
// copy engine keeps one per device); another thread or a signal handler sets `stop`.
struct net_cancel_ops {
    std::atomic<uint32_t> stop;                   // non-zero: every wait ends
    int32_t (*callback)(void* user, int32_t ms);  // non-zero asks the wait to end; may be NULL
    void* user;
};

// True when the record asks the waits to end (stop set or the callback says so).
bool net_cancel_requested(net_cancel_ops* cancel, int32_t ms);

// ---- proxy record and settings ----

inline constexpr uint32_t CONF_PROXY_NONE = 0;
inline constexpr uint32_t CONF_PROXY_HTTP = 1;
inline constexpr uint32_t CONF_PROXY_SOCKS4 = 2;
inline constexpr uint32_t CONF_PROXY_SOCKS5 = 3;

struct conf_proxy {
    uint32_t type;      // CONF_PROXY_*
    char proto[32];     // the protocol word while a proxy file entry is read
    char ip[1024];      // proxy host
    uint32_t port;
    char user[4096];    // empty: no authentication
    char pwd[4096];
};

// Chooses the proxy: a non-empty proxy URL (plain text, already decoded from the query's
// Base64), else a non-empty proxy name looked up in the file named by ZQ_PROXY_FILE, else the
// environment variable http_proxy. 0 (out filled), 1 (no proxy, out untouched) or -1 (errp).
int32_t conf_proxy_get(const char* proxy_url, const char* proxy_name, conf_proxy* out,
                       errp* errp);
// Reads section `name` of the proxy file into out; 0 or -1.
int32_t conf_proxy_load(const char* file, const char* name, conf_proxy* out, errp* errp);
// "http" 1, "socks4" 2, "socks5" 3 (exact, lower case); -1 with errp -2 otherwise.
int32_t conf_proxy_2_id(const char* word, errp* errp);

// ---- connections ----

struct net_open_opts {
    int32_t connect_timeout;  // ms
    uint32_t sock_buf_size;   // receive and send buffer size; 0 keeps the system's
    conf_proxy proxy;         // type 0: direct
    net_cancel_ops* cancel;   // may be NULL
};

struct net_conn;
using net_tls_read_fn = int64_t (*)(net_conn* conn, void* buf, int64_t len);
using net_tls_write_fn = int64_t (*)(net_conn* conn, const void* buf, int64_t len);

inline constexpr uint32_t NET_CONN_TCP = 0;
inline constexpr uint32_t NET_CONN_TCP2 = 1;  // handled exactly like NET_CONN_TCP

// One connection. Zeroed by its owner, who may set `timeout` and `cancel` before net_open3.
struct net_conn {
    uint32_t kind;
    os_sock sock;            // 0 when none
    void* tls;               // TLS session, NULL for plain TCP
    int32_t timeout;         // ms, the deadline of every read and write
    errp err;                // filled by reads and writes
    uint8_t peer_closed;     // set when a read or write found the peer gone
    uint8_t tls_failed;      // a TLS read or write failed: the session cannot go on
    net_cancel_ops* cancel;  // may be NULL
    net_tls_read_fn tls_read;
    net_tls_write_fn tls_write;
    int64_t io_deadline;     // monotonic ms bounding the socket calls of a TLS read or write; 0: none
};

// Opens conn from a URL of scheme tcp, tcps, http, https, zqp or zqps (any case). 0, or -1
// with errp filled (errp must not be NULL); a failed open leaves no socket and no TLS session.
int32_t net_open3(net_conn* conn, const char* url, const net_open_opts* opts, errp* errp);
// Reads up to len bytes before the connection's deadline; the count (below len: deadline,
// peer closed or a failed wait, conn->err says which) or -1.
int64_t net_read(net_conn* conn, void* buf, int64_t len);
// Writes len bytes; len, a smaller count (deadline or peer closed) or -1. len 0 returns 0.
int64_t net_write(net_conn* conn, const void* buf, int64_t len);
// Clears the peer-closed flag.
void net_conn_reset(net_conn* conn);
// Ends the TLS session (close notify), shuts the socket down and closes it. Harmless twice; 0.
int32_t net_conn_close(net_conn* conn);
// Frees the process-wide TLS client configuration; may run more than once.
void libnet_exit();

// Socket-level reads and writes of a connection with an absolute monotonic deadline (ms); the
// TLS layer and the proxy handshakes move their bytes through them. Reads poll the cancel
// record; writes only when poll_cancel is set. Same results as net_read and net_write.
int64_t net_sock_read(net_conn* conn, void* buf, int64_t len, int64_t deadline_ms);
int64_t net_sock_write(net_conn* conn, const void* buf, int64_t len, int64_t deadline_ms,
                       bool poll_cancel);

// TCP connect to host:port, through the options' proxy when its type is not 0. Returns the
// socket or 0 with errp filled.
os_sock sock_tcp_connect(const char* host, uint16_t port, const net_open_opts* opts, errp* errp);
// Connect through the options' proxy; the socket is a tunnel to host:port, or 0 with errp.
os_sock proxy_tcp_connect(const char* host, uint16_t port, const net_open_opts* opts, errp* errp);

// ---- round trip and transfer block size ----

// One round trip of a session (the remote ping); 0 on success, any other value fails.
using net_rtt_probe_fn = int32_t (*)(void* session);
// Three probes 100 ms apart; their mean (ms) into mean when given; the block size, or -1.
int64_t net_measure_rtt_bs(net_rtt_probe_fn probe, void* session, double* mean);
// 2 MiB below 2.0 ms, 16 KiB above 100.0 ms, 64 KiB otherwise.
int64_t net_rtt_2_bs(double mean_ms);

// ---- proxy handshakes ----

// Runs the handshake of proxy->type over conn (connected to the proxy) for a tunnel to
// host:port; every read and write ends by deadline_ms (monotonic) and polls conn->cancel.
// 0, or -1 with errp filled.
int32_t proxy_handshake(net_conn* conn, const conf_proxy* proxy, const char* host, uint16_t port,
                        int64_t deadline_ms, errp* errp);
