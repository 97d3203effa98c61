// TLS client wrapper over mbedtls: one process-wide client configuration (a pointer under a
// mutex, held by every open session), TLS 1.2 handshakes with chain and host-name
// verification, and reads and writes through the connection's deadline-bound socket calls.
#define LOG_TAG "sslcli"

#include "libssl/ssl_cli.h"

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/error.h>
#include <mbedtls/net_sockets.h>
#include <mbedtls/ssl.h>
#include <mbedtls/x509_crt.h>

#include <climits>
#include <cstring>
#include <mutex>

#include "libnet/net.h"
#include "libpal/basic/pal_mem.h"
#include "libpal/os/pal_thread.h"
#include "libpal/utils/pal_utils.h"
#include "libzqcli/client.h"
#include "liblog/log2.h"

// Runs TLS client sessions over connections that already exist, with the configuration kept alive
// by counted holds. A connect takes a hold, runs the handshake through the two transport callbacks
// and installs the read and write functions on the connection; those later find their session
// through conn->tls, which the connect itself does not set. Deadlines and failure marks live in
// the connection, so the callbacks and the read and write loops share them. Closing a session
// frees its TLS state first and then drops its hold, and the last hold frees the configuration.
struct ssl_cli_conf {
    mbedtls_entropy_context entropy;
    mbedtls_ctr_drbg_context drbg;
    mbedtls_ssl_config conf;
    mbedtls_x509_crt ca;
    bool has_ca;
    int32_t holds;  // the owner's hold and one per open session (under g_lock)
};

// The session owns its ssl state and one hold on conf; conn is only borrowed and is not freed with
// the session.
struct ssl_cli_session {
    mbedtls_ssl_context ssl;
    ssl_cli_conf* conf;
    net_conn* conn;
};

namespace {

// Guards g_conf and the holds count of every configuration, including those a caller built. It is
// not recursive, so code running under it must not call conf_unhold.
std::mutex g_lock;
ssl_cli_conf* g_conf = nullptr;  // the process-wide configuration, NULL until built

// Upper bound in milliseconds for sending the closing alert, so that a stalled peer cannot hold up
// a close for the full connection timeout.
constexpr int64_t CLOSE_NOTIFY_MS = 1000;

int64_t now_ms()
{
    return os_get_mono_ms();
}

// Works on a partly built configuration too, because all four contexts are initialised before the
// first step that can fail. Callers must be sure that no hold is left.
void conf_release(ssl_cli_conf* c)
{
    mbedtls_ssl_config_free(&c->conf);
    mbedtls_ctr_drbg_free(&c->drbg);
    mbedtls_entropy_free(&c->entropy);
    mbedtls_x509_crt_free(&c->ca);
    os_free(c);
}

// Drops one hold; the last one frees. Caller holds g_lock.
void conf_drop_locked(ssl_cli_conf* c)
{
    if (c != nullptr && --c->holds == 0)
        conf_release(c);
}

// The CA bundle of the client configuration into out (empty when none is set).
void client_ca_file(char* out, size_t size)
{
    // An empty path leads to a configuration without a CA, which ssl_cli_connect2 refuses to use.
    if (conf_client_ca_file(out, size) != 0 && size > 0)
        out[0] = 0;
}

// A nonzero io_deadline limits a whole read or write, however many socket calls it takes. With 0,
// each socket call gets its own full timeout: at clock 20000 with timeout 5000 the result is
// 25000.
int64_t deadline_of(net_conn* c)
{
    return c->io_deadline != 0 ? c->io_deadline : now_ms() + c->timeout;
}

// mbedtls transport callbacks: the byte count when bytes moved, 0 only for a real close of the
// peer, otherwise a negative code (mbedtls reads a send of 0 as "flushed").
int bio_send(void* ctx, const unsigned char* buf, size_t len)
{
    auto* c = static_cast<net_conn*>(ctx);
    if (c->peer_closed != 0)
        return MBEDTLS_ERR_NET_CONN_RESET;
    // The cap keeps the byte count within int, the type this callback has to return.
    const int64_t n = net_sock_write(c, buf, static_cast<int64_t>(len > INT_MAX ? INT_MAX : len),
                                     deadline_of(c), false);
    if (n > 0)
        return static_cast<int>(n);
    // A count of 0 has two meanings here, and peer_closed tells a closed connection from an
    // expired deadline.
    if (n == 0)
        return c->peer_closed != 0 ? MBEDTLS_ERR_NET_CONN_RESET : MBEDTLS_ERR_SSL_TIMEOUT;
    return MBEDTLS_ERR_NET_SEND_FAILED;
}

int bio_recv(void* ctx, unsigned char* buf, size_t len)
{
    auto* c = static_cast<net_conn*>(ctx);
    if (c->peer_closed != 0)
        return 0;
    const int64_t n = net_sock_read(c, buf, static_cast<int64_t>(len > INT_MAX ? INT_MAX : len),
                                    deadline_of(c));
    if (n > 0)
        return static_cast<int>(n);
    // mbedtls turns a 0 from this callback into MBEDTLS_ERR_SSL_CONN_EOF, which ssl_recv_proc
    // handles as the end of the stream, so a deadline must not be reported as 0.
    if (n == 0)
        return c->peer_closed != 0 ? 0 : MBEDTLS_ERR_SSL_TIMEOUT;
    return MBEDTLS_ERR_NET_RECV_FAILED;
}

// The configuration a connect uses, with a hold taken; NULL when none can be built.
ssl_cli_conf* conf_acquire(ssl_cli_conf* given)
{
    std::lock_guard<std::mutex> g(g_lock);
    ssl_cli_conf* c = given;
    if (c == nullptr) {
        if (g_conf == nullptr) {
            // Building under the lock keeps two first connects from each making a configuration.
            // After a failure g_conf stays NULL, so the next call tries again.
            g_conf = ssl_cli_conf_new();
            if (g_conf == nullptr)
                log_err("ssl_cli_conf_new failed\n");
        }
        c = g_conf;
    }
    if (c != nullptr)
        c->holds++;
    return c;
}

void conf_unhold(ssl_cli_conf* c)
{
    std::lock_guard<std::mutex> g(g_lock);
    conf_drop_locked(c);
}

// The ssl context points into the configuration, so it is freed before the hold that keeps the
// configuration alive is dropped.
void session_free(ssl_cli_session* s)
{
    mbedtls_ssl_free(&s->ssl);
    conf_unhold(s->conf);
    os_free_align(s);
}

// Ends a TLS read or write that failed: the session cannot go on. The connection's error keeps
// what the socket layer put there (time-out, stop, errno status).
void io_failed(net_conn* c, const char* what, int r)
{
    log_verb("%s = %d\n", what, r);
    c->tls_failed = 1;
    // An error set earlier, such as -40 for a deadline, is kept because the callers test for it
    // after this call.
    if (c->err.code == 0)
        ERRP_SET(&c->err, -1, "%s = %d", what, r);
}

}  // namespace

ssl_cli_conf* ssl_cli_conf_new_ca(const char* ca_file)
{
    log_verb("==>\n");
    auto* c = static_cast<ssl_cli_conf*>(os_calloc(1, sizeof(ssl_cli_conf)));
    if (c == nullptr)
        return nullptr;
    mbedtls_ssl_config_init(&c->conf);
    mbedtls_ctr_drbg_init(&c->drbg);
    mbedtls_entropy_init(&c->entropy);
    mbedtls_x509_crt_init(&c->ca);
    // This is the owner's hold. For the process-wide configuration with one open session the count
    // is 2; libssl_exit brings it to 1 and the session's close to 0, which frees it.
    c->holds = 1;
    static const unsigned char k_pers[] = "ssl_client";
    // 10 is the length of the text without its NUL. The error paths here call conf_release
    // directly, since conf_acquire may already hold g_lock.
    if (mbedtls_ctr_drbg_seed(&c->drbg, mbedtls_entropy_func, &c->entropy, k_pers, 10) != 0) {
        log_err("mbedtls_ctr_drbg_seed failed");
        conf_release(c);
        return nullptr;
    }
    if (mbedtls_ssl_config_defaults(&c->conf, MBEDTLS_SSL_IS_CLIENT, MBEDTLS_SSL_TRANSPORT_STREAM,
                                    MBEDTLS_SSL_PRESET_DEFAULT) != 0) {
        log_err("mbedtls_ssl_config_defaults failed");
        conf_release(c);
        return nullptr;
    }
    mbedtls_ssl_conf_ciphersuites(&c->conf, mbedtls_ssl_list_ciphersuites());
    mbedtls_ssl_conf_rng(&c->conf, mbedtls_ctr_drbg_random, &c->drbg);
    // TLS 1.2 only: this mbedtls has no TLS 1.3 client.
    mbedtls_ssl_conf_min_version(&c->conf, MBEDTLS_SSL_MAJOR_VERSION_3, MBEDTLS_SSL_MINOR_VERSION_3);
    mbedtls_ssl_conf_max_version(&c->conf, MBEDTLS_SSL_MAJOR_VERSION_3, MBEDTLS_SSL_MINOR_VERSION_3);
    if (ca_file != nullptr && ca_file[0] != 0) {
        const int r = mbedtls_x509_crt_parse_file(&c->ca, ca_file);
        // A positive result is the number of certificates that could not be parsed, so a bundle
        // with some unreadable entries is still used. Without any usable one the configuration is
        // returned all the same, with has_ca false.
        if (r < 0 || c->ca.version == 0) {
            log_err("ca_file [%s] holds no readable certificate\n", ca_file);
        } else {
            c->has_ca = true;
            mbedtls_ssl_conf_ca_chain(&c->conf, &c->ca, nullptr);
        }
    }
    mbedtls_ssl_conf_authmode(&c->conf, MBEDTLS_SSL_VERIFY_REQUIRED);
    return c;
}

ssl_cli_conf* ssl_cli_conf_new()
{
    char ca[4096];
    client_ca_file(ca, sizeof ca);
    return ssl_cli_conf_new_ca(ca);
}

// Drops only the owner's hold, so sessions still open on this configuration keep it until they
// close.
void ssl_cli_conf_free(ssl_cli_conf* conf)
{
    if (conf == nullptr)
        return;
    conf_unhold(conf);
}

int32_t libssl_init()
{
    // Builds the shared configuration ahead of the first connect. The temporary hold is returned
    // at once and the owner's hold remains; a failed build is not reported here.
    ssl_cli_conf* c = conf_acquire(nullptr);
    if (c != nullptr)
        conf_unhold(c);
    return 0;
}

void libssl_exit()
{
    std::lock_guard<std::mutex> g(g_lock);
    ssl_cli_conf* c = g_conf;
    // With the pointer cleared, a later connect builds a new configuration while open sessions go
    // on with the old one.
    g_conf = nullptr;
    conf_drop_locked(c);
}

ssl_cli_session* ssl_cli_connect2(ssl_cli_conf* conf, net_conn* conn, const char* host,
                                  int32_t* status)
{
    int32_t st = -1;
    if (status != nullptr)
        *status = st;
    chk_assert(conn != nullptr && host != nullptr, nullptr);
    ssl_cli_conf* c = conf_acquire(conf);
    if (c == nullptr)
        return nullptr;
    if (!c->has_ca) {
        // Without trusted certificates no server can be verified: fail closed.
        log_err("ssl ca_file not set: the server certificate cannot be verified\n");
        conf_unhold(c);
        return nullptr;
    }
    // The configuration is shared by open sessions and left as built (its cipher-suite list
    // is the library's full list already): nothing is written to it here.
    auto* s = static_cast<ssl_cli_session*>(os_malloc0_align(sizeof(ssl_cli_session), 8));
    if (s == nullptr) {
        conf_unhold(c);
        return nullptr;
    }
    // Both fields are set before the first call of session_free, which needs conf to return the
    // hold.
    s->conf = c;
    s->conn = conn;
    mbedtls_ssl_init(&s->ssl);
    if (mbedtls_ssl_setup(&s->ssl, &c->conf) != 0) {
        log_err("mbedtls_ssl_setup failed");
        session_free(s);
        return nullptr;
    }
    // The name is sent to the server and also compared with its certificate, so it must be set
    // before the handshake.
    if (mbedtls_ssl_set_hostname(&s->ssl, host) != 0) {
        log_err("mbedtls_ssl_set_hostname failed");
        session_free(s);
        return nullptr;
    }
    mbedtls_ssl_set_bio(&s->ssl, conn, bio_send, bio_recv, nullptr);
    // Clears any deadline left from before, so each socket call of the handshake gets the full
    // connection timeout.
    conn->io_deadline = 0;
    int r = 0;
    do {
        r = mbedtls_ssl_handshake(&s->ssl);
    } while (r == MBEDTLS_ERR_SSL_WANT_READ || r == MBEDTLS_ERR_SSL_WANT_WRITE);
    if (r != 0) {
        // -52 tells the caller that the peer closed the connection during the handshake; other
        // failures give -1.
        st = r == MBEDTLS_ERR_SSL_CONN_EOF ? -52 : -1;
        char text[512];
        mbedtls_strerror(r, text, sizeof text);
        log_dbg("mbedtls_ssl_handshake eno=%d err=[%s]", r, text);
        const uint32_t flags = mbedtls_ssl_get_verify_result(&s->ssl);
        // UINT32_MAX means that no verification result exists, for example when the handshake
        // failed before a certificate arrived, so there are no flags to describe.
        if (flags != 0 && flags != UINT32_MAX) {
            char info[512];
            mbedtls_x509_crt_verify_info(info, sizeof info, "", flags);
            log_dbg("certificate verification: %s", info);
        }
        session_free(s);
        if (status != nullptr)
            *status = st;
        return nullptr;
    }
    conn->tls_read = ssl_recv_proc;
    conn->tls_write = ssl_send_proc;
    conn->tls_failed = 0;
    if (status != nullptr)
        *status = 0;
    return s;
}

// Tries to fill the whole buffer and returns fewer bytes only on a close by the peer or a
// deadline. If 60 of 100 bytes arrive before the deadline, it returns 60 with error -40, and the
// next call returns -1 with -452 because tls_failed is set.
int64_t ssl_recv_proc(net_conn* conn, void* buf, int64_t len)
{
    chk_assert(conn != nullptr && conn->tls != nullptr && (buf != nullptr || len == 0), -1);
    if (conn->tls_failed != 0 || conn->peer_closed != 0) {
        ERRP_SET0(&conn->err, -452);
        return -1;
    }
    auto* s = static_cast<ssl_cli_session*>(conn->tls);
    auto* p = static_cast<unsigned char*>(buf);
    conn->io_deadline = now_ms() + conn->timeout;
    // A stale -40 from an earlier call would make a hard failure below look like a deadline.
    conn->err.code = 0;
    conn->err.msg[0] = 0;
    int64_t got = 0;
    int64_t rc = 0;
    while (got < len) {
        const size_t want = static_cast<size_t>(len - got > INT_MAX ? INT_MAX : len - got);
        const int r = mbedtls_ssl_read(&s->ssl, p + got, want);
        if (r > 0) {
            got += r;
            continue;
        }
        // The bytes read so far are returned without an error; only the next call fails.
        if (r == 0 || r == MBEDTLS_ERR_SSL_PEER_CLOSE_NOTIFY || r == MBEDTLS_ERR_SSL_CONN_EOF) {
            conn->peer_closed = 1;
            break;
        }
        if (r == MBEDTLS_ERR_SSL_WANT_READ || r == MBEDTLS_ERR_SSL_WANT_WRITE) {
            if (now_ms() < conn->io_deadline)
                continue;
            // Must come before io_failed, which fills in a general error only while the code is
            // still 0.
            ERRP_SET0(&conn->err, -40);
        }
        io_failed(conn, "mbedtls_ssl_read", r);
        // A deadline gives the count so far, as on a plain connection; other failures -1.
        rc = conn->err.code == -40 ? 0 : -1;
        break;
    }
    conn->io_deadline = 0;
    return rc < 0 ? -1 : got;
}

int64_t ssl_send_proc(net_conn* conn, const void* buf, int64_t len)
{
    chk_assert(conn != nullptr && conn->tls != nullptr && (buf != nullptr || len == 0), -1);
    // An empty send succeeds even on a failed or closed connection and leaves its error untouched,
    // whereas an empty read there returns -1.
    if (len == 0)
        return 0;
    if (conn->tls_failed != 0 || conn->peer_closed != 0) {
        ERRP_SET0(&conn->err, -452);
        return -1;
    }
    auto* s = static_cast<ssl_cli_session*>(conn->tls);
    const auto* p = static_cast<const unsigned char*>(buf);
    conn->io_deadline = now_ms() + conn->timeout;
    conn->err.code = 0;
    conn->err.msg[0] = 0;
    int64_t sent = 0;
    int64_t rc = 0;
    while (sent < len) {
        const size_t want = static_cast<size_t>(len - sent > INT_MAX ? INT_MAX : len - sent);
        // One call may take only part of the data: a TLS record carries at most 16384 bytes, so
        // 40000 bytes need at least three calls. After a WANT result sent has not moved, so the
        // retry passes the same pointer and length, as mbedtls requires.
        const int r = mbedtls_ssl_write(&s->ssl, p + sent, want);
        if (r > 0) {
            sent += r;
            continue;
        }
        if (r == MBEDTLS_ERR_SSL_WANT_READ || r == MBEDTLS_ERR_SSL_WANT_WRITE) {
            if (now_ms() < conn->io_deadline)
                continue;
            ERRP_SET0(&conn->err, -40);
        }
        io_failed(conn, "mbedtls_ssl_write", r);
        rc = conn->err.code == -40 ? 0 : -1;
        break;
    }
    conn->io_deadline = 0;
    return rc < 0 ? -1 : sent;
}

void ssl_cli_close(ssl_cli_session* session)
{
    if (session == nullptr)
        return;
    net_conn* c = session->conn;
    // The closing alert is sent only while the connection can still carry it, and its result is
    // ignored because the session is freed either way. The socket itself is not closed here.
    if (c != nullptr && c->peer_closed == 0 && c->tls_failed == 0 && c->sock != 0) {
        c->io_deadline = now_ms() + CLOSE_NOTIFY_MS;
        mbedtls_ssl_close_notify(&session->ssl);
        c->io_deadline = 0;
    }
    session_free(session);
}

// Has the form of an mbedtls random callback: 0 on success, an error code otherwise. It keeps no
// state, so ctx may be NULL.
int pk_default_rng(void* ctx, unsigned char* out, size_t len)
{
    (void)ctx;
    if (len == 0)
        return 0;
    return pl_random_bytes(out, len) == 0 ? 0 : MBEDTLS_ERR_ENTROPY_SOURCE_FAILED;
}
