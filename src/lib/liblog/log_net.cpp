// Network outputs of the logger: remote syslog lines over UDP or TCP, and the UDP record log of
// bsv packets with its "bsvnet" connector thread.
#include <strings.h>

#include <ctime>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>

#include "libbsv/bsv.h"
#include "liblog/log2.h"
#include "libpal/basic/pal_mem.h"
#include "libpal/network/pal_net.h"
#include "libpal/os/pal_host.h"
#include "libpal/os/pal_thread.h"
#include "libpal/string/pal_str.h"
#include "libpal/string/pal_url.h"

// Turns finished log lines into syslog messages sent from the logging thread, and passes bsv
// packets to a UDP socket that a helper thread opens. log_net_open stores the target without
// connecting; syslog_write connects when it has no socket, and spaces out failed attempts with a
// back-off kept in log_syslog, which has no mutex and relies on the context's lock.
// log_bsv_udp_open registers bsv_udp_send with libbsv and starts the connector, so that state is
// shared between threads and has its own mutex. Closing it unregisters the sender first, then
// settles with the connector which side frees the state.
#define LOG_TAG "tag"

namespace {

// The wait doubles per failed attempt: 1000, 2000, 4000 and so on to 32000, then 60000, because
// 64000 would pass the cap.
constexpr int64_t kBackoffFirstMs = 1000;
constexpr int64_t kBackoffMaxMs = 60000;
constexpr int64_t kConnectMs = 500;   // per address
constexpr int64_t kSendMs = 200;      // one message
// Together with kConnectMs this bounds the connect waits of one attempt to 8 * 500 ms = 4 s, spent
// while the logging thread holds the context's lock.
constexpr int32_t kMaxAddrs = 8;
// Bytes of line text per message. The header fields have their own width limits, so header and
// text fit the 1536-byte buffer of syslog_write; raising this means checking that buffer too.
constexpr int32_t kMsgMax = 800;
constexpr int32_t kPendingSize = 8192;

std::once_flag g_host_once;
char g_host[128];

// The name is read once per process and then served from g_host, so a later change of the host
// name is not picked up.
const char* syslog_host()
{
    std::call_once(g_host_once, [] {
        char buf[256];
        os_gethostname(buf, sizeof(buf));
        if (buf[0] == '\0' || strcmp(buf, "(none)") == 0 || strcmp(buf, "none") == 0)
            str_safecopy(buf, sizeof(buf), "unknown");
        str_safecopy_trunc(g_host, sizeof(g_host), buf);
    });
    return g_host;
}

}  // namespace

struct log_syslog {
    char url[8192];
    char host[8192];
    uint16_t port;
    uint32_t proto;  // 2 UDP, 4 TCP
    os_sock sock;    // 0: none (descriptor + 1, so descriptor 0 is a valid socket)
    uint32_t state;  // 0 not configured, 1 configured, 2 connect attempted
    log2_ctx* ctx;
    int64_t next_try_ms;  // no connect before this monotonic time while the host is down
    int64_t backoff_ms;
};

struct log_bsv_udp {
    char url[8192];
    char host[8192];
    uint16_t port;
    std::mutex mu;  // sock, pending, running, abandoned
    os_sock sock;
    int32_t pending_len;
    int32_t pending_flags;
    os_thread* thread;
    // Set before the thread starts and cleared by the connector once its result is in sock. While
    // it is true and sock is 0, a packet may be held in pending.
    bool running;
    bool abandoned;  // closed while the connector still ran: the connector frees the state
    log2_ctx* ctx;
    uint8_t pending[kPendingSize];
};

namespace {

constexpr uint32_t kProtoUdp = 2;
constexpr uint32_t kProtoTcp = 4;

// Severity of a level byte; a level without a row goes as debug.
int32_t severity(int32_t level)
{
    // The mask drops modifier bits: LOG2_ERR | LOG2_ERRNO is 0x103 and gives 3, while LOG2_VERB
    // (8) lies above the syslog range and gives 7.
    const int32_t lv = level & 0xff;
    return lv >= 0 && lv <= 7 ? lv : 7;
}

void sock_close(log_syslog* s)
{
    if (s->sock != 0) {
        os_socket_exit(s->sock);
        s->sock = 0;
    }
}

// Non-blocking connect to each resolved address in turn, each bounded in time.
os_sock syslog_open(log_syslog* s)
{
    char service[16];
    uint16_t port = s->port;
    // A port missing from the URL is looked up in the services database on each connect attempt;
    // 514 is the last resort for both protocols.
    if (port == 0)
        port = s->proto == kProtoTcp ? os_service_port("syslog-conn", "tcp") : os_service_port("syslog", "udp");
    if (port == 0)
        port = 514;
    snprintf(service, sizeof(service), "%u", static_cast<unsigned>(port));
    log_dbg_printf("syslog_open [%s:%s]==>\n", s->host, service);
    syslog_host();
    ipaddr addrs[kMaxAddrs];
    char err[256];
    const int32_t n = os_resolve_all(s->host, port, s->proto == kProtoTcp ? 1 : 0, addrs, kMaxAddrs, err,
                                     sizeof(err));
    if (n <= 0) {
        fprintf(stderr, "getaddrinfo: %s\nfailed to resolve name %s port %s\n", err, s->host, service);
        return 0;
    }
    const uint64_t type = s->proto == kProtoTcp ? OS_SOCK_TCP : OS_SOCK_UDP;
    for (int32_t i = 0; i < n; ++i) {
        os_sock sk = os_socket_init(type, os_ipaddr_family(&addrs[i]));
        if (sk == 0)
            continue;
        int32_t rc = os_socket_connect(sk, &addrs[i]);
        // A result of 0 is treated as still in progress and 1 as connected. After the socket turns
        // writable, connect is called again to learn the outcome, until it is decided or the
        // deadline passes.
        if (rc == 0) {
            const int64_t deadline = os_get_mono_ms() + kConnectMs;
            while (rc == 0) {
                const int64_t left = deadline - os_get_mono_ms();
                if (left <= 0 || os_socket_wait(sk, OS_SOCK_WAIT_WRITE, left) <= 0) {
                    rc = -1;
                    break;
                }
                rc = os_socket_connect(sk, &addrs[i]);
            }
        }
        if (rc == 1)
            return sk;
        os_socket_exit(sk);
    }
    fprintf(stderr, "failed to connect to %s port %s\n", s->host, service);
    return 0;
}

// Sends every byte before the deadline; false on failure, time-out or a partial send.
bool send_all(os_sock sk, const char* data, size_t n)
{
    const int64_t deadline = os_get_mono_ms() + kSendMs;
    size_t done = 0;
    while (done < n) {
        // A send may take only part of the data; the rest waits for the socket to become writable,
        // within the one deadline that covers the whole message.
        const int64_t r = os_socket_send(sk, data + done, n - done);
        if (r < 0)
            return false;
        done += static_cast<size_t>(r);
        if (done == n)
            break;
        const int64_t left = deadline - os_get_mono_ms();
        if (left <= 0 || os_socket_wait(sk, OS_SOCK_WAIT_WRITE, left) <= 0)
            return false;
    }
    return true;
}

// Builds the message of one line into out; its length to send.
size_t syslog_format(log_syslog* s, int32_t level, const char* tag, const char* line, int32_t len, char* out,
                     size_t size)
{
    const uint32_t flags = s->ctx != nullptr ? s->ctx->flags.load() : 0;
    // Drops the line's own leading time, as the header carries a stamp. LOG2_F_TIME wins when both
    // bits are set, so the default flags 0x27 skip 9 characters. The clamp to len below keeps mlen
    // from going negative on a short line.
    int32_t skip = (flags & LOG2_F_TIME) != 0 ? 9 : (flags & LOG2_F_TIME_MS) != 0 ? 13 : 0;
    if (skip > len)
        skip = len;
    const char* msg = line + skip;
    int32_t mlen = len - skip;
    char cut[kMsgMax + 1];
    // A 1000-byte text keeps its first 799 bytes, gets the newline at index 799 and is sent as 800
    // bytes.
    if (mlen > kMsgMax) {
        // The cut keeps the line's newline.
        memcpy(cut, msg, kMsgMax - 1);
        cut[kMsgMax - 1] = '\n';
        cut[kMsgMax] = '\0';
        msg = cut;
        mlen = kMsgMax;
    }
    const time_t now = time(nullptr);
    struct tm tm {};
    localtime_r(&now, &tm);
    char stamp[32];
    strftime(stamp, sizeof(stamp), "%b %e %H:%M:%S", &tm);
    const char* t = tag != nullptr && tag[0] != '\0' ? tag : "<someone>";
    // Priority is facility * 8 + severity with facility 1 (user), so an error line (3) becomes
    // <11>.
    const int pri = 8 + severity(level);
    int n = snprintf(out, size, "<%d>%.15s %.32s %.64s[%d]: %.*s", pri, stamp, syslog_host(), t, os_getpid(), mlen,
                     msg);
    if (n < 0)
        return 0;
    // snprintf returns the length it wanted to write, which may exceed the buffer; total is cut to
    // what is really there.
    size_t total = static_cast<size_t>(n) < size ? static_cast<size_t>(n) : size - 1;
    if (s->proto == kProtoTcp) {
        // One message per line: inner line ends become blanks, one LF ends it, no NUL.
        while (total > 0 && (out[total - 1] == '\n' || out[total - 1] == '\r'))
            --total;
        for (size_t i = 0; i < total; ++i)
            if (out[i] == '\n' || out[i] == '\r')
                out[i] = ' ';
        out[total++] = '\n';
        out[total] = '\0';
        return total;
    }
    return total + 1;  // the datagram carries the terminating NUL
}

// Makes at most one attempt per back-off period. A false return means no socket, either because
// the period still runs or because the attempt failed.
bool syslog_try_connect(log_syslog* s)
{
    const int64_t now = os_get_mono_ms();
    if (s->state == 2 && now < s->next_try_ms)
        return false;
    s->state = 2;
    s->sock = syslog_open(s);
    if (s->sock == 0) {
        // Counted from the start of the attempt, so time spent resolving and connecting is part of
        // the wait.
        s->next_try_ms = now + s->backoff_ms;
        s->backoff_ms = s->backoff_ms * 2 > kBackoffMaxMs ? kBackoffMaxMs : s->backoff_ms * 2;
        return false;
    }
    s->backoff_ms = kBackoffFirstMs;
    return true;
}

int32_t bsv_connect_thread(void* user);

// The state was built by placement new in os_malloc0 memory, hence the explicit destructor before
// os_free. No other thread may use it or hold its mutex by now.
void bsv_udp_free(log_bsv_udp* s)
{
    if (s->sock != 0)
        os_udp_close(s->sock);
    s->~log_bsv_udp();
    os_free(s);
}

void bsv_udp_send(int32_t level, const uint8_t* packet, int32_t len, void* user)
{
    auto* s = static_cast<log_bsv_udp*>(user);
    if (len <= 0)
        return;
    std::lock_guard<std::mutex> lk(s->mu);
    // While the connector works, only the first packet that fits is kept. If three 100-byte
    // packets arrive, the first is held and the other two are dropped.
    if (s->running && s->sock == 0) {
        if (s->pending_len == 0 && len <= kPendingSize) {
            memcpy(s->pending, packet, static_cast<size_t>(len));
            s->pending_len = len;
            s->pending_flags = level;
        }
        return;
    }
    // With no connector running and no socket, the open has failed and the packet is dropped.
    if (s->sock != 0)
        os_udp_send(s->sock, packet, len);
}

int32_t bsv_connect_thread(void* user)
{
    auto* s = static_cast<log_bsv_udp*>(user);
    // Opened without the mutex, so that threads sending records are not held up while the host is
    // resolved.
    const os_sock sk = os_udp_open(s->host, s->port);
    std::unique_lock<std::mutex> lk(s->mu);
    // Publishing the socket and sending the held packet under one lock keeps that packet ahead of
    // later ones.
    s->sock = sk;
    if (sk != 0 && s->pending_len > 0)
        os_udp_send(sk, s->pending, s->pending_len);
    s->pending_len = 0;
    s->running = false;
    if (s->abandoned) {
        // The mutex is part of the state about to be freed, so it must be released first.
        lk.unlock();
        bsv_udp_free(s);
    }
    return 0;
}

}  // namespace

int32_t log_net_open(log2_ctx* ctx, const char* url)
{
    if (ctx->syslog == nullptr) {
        void* mem = os_malloc0(sizeof(log_syslog));
        if (mem == nullptr)
            return -1;
        ctx->syslog = new (mem) log_syslog{};
    }
    log_syslog* s = ctx->syslog;
    // Switches the output off until the new URL is accepted: after a rejected URL syslog_write
    // returns 0 without sending, even if an earlier URL worked.
    s->state = 0;
    s->ctx = ctx;
    // A URL may carry credentials: it is only ever shown hidden.
    char shown[URL_BUF_SIZE];
    url_safe_hide_fmt(url, shown);
    log_dbg_printf("log_net_open [%s]\n", shown);
    char buf[URL_BUF_SIZE];
    url_info info{};
    url_parser(&info, buf, sizeof(buf), url);
    if (info.host == nullptr || info.host[0] == '\0' || strcmp(info.scheme, "file") == 0) {
        log_dbg_printf("url_parser %s failed\n", shown);
        fprintf(stderr, "syslog url [%s] has no host\n", shown);
        return -1;
    }
    str_safecopy_trunc(s->url, sizeof(s->url), url);
    // Any scheme other than "tcp" means UDP.
    s->proto = strcasecmp(info.scheme, "tcp") == 0 ? kProtoTcp : kProtoUdp;
    str_safecopy_trunc(s->host, sizeof(s->host), info.host);
    s->port = info.port;
    // Drops the connection to the previous target; the next line connects to the new one with a
    // fresh back-off.
    sock_close(s);
    s->backoff_ms = kBackoffFirstMs;
    s->next_try_ms = 0;
    s->state = 1;
    return 0;
}

int32_t syslog_write(log2_ctx* ctx, int32_t level, const char* tag, const char* line, int32_t len)
{
    log_syslog* s = ctx->syslog;
    if (s == nullptr || s->state == 0)
        return 0;
    // During the back-off period lines are dropped here with -1 instead of being queued.
    if (s->sock == 0 && !syslog_try_connect(s))
        return -1;
    char msg[1536];
    const size_t n = syslog_format(s, level, tag, line, len, msg, sizeof(msg));
    if (n == 0)
        return -1;
    // The resend below repeats the whole message on a new connection, so a TCP receiver may also
    // have got the beginning of it on the old one.
    if (send_all(s->sock, msg, n))
        return static_cast<int32_t>(n);
    // The connection failed or stalled: reconnect once (within the back-off) and resend.
    sock_close(s);
    if (syslog_try_connect(s) && send_all(s->sock, msg, n))
        return static_cast<int32_t>(n);
    sock_close(s);
    // A failed connect has normally moved next_try_ms ahead already. This covers a host that
    // accepts the connection but not the data: it starts the wait and prints the error, so the
    // message does not appear for every line.
    if (s->next_try_ms <= os_get_mono_ms()) {
        s->next_try_ms = os_get_mono_ms() + s->backoff_ms;
        s->backoff_ms = s->backoff_ms * 2 > kBackoffMaxMs ? kBackoffMaxMs : s->backoff_ms * 2;
        char shown[URL_BUF_SIZE];
        fprintf(stderr, "syslog_write %s err\n", url_safe_hide_fmt(s->url, shown));
    }
    return -1;
}

void log_net_close(log2_ctx* ctx)
{
    log_syslog* s = ctx->syslog;
    if (s == nullptr)
        return;
    sock_close(s);
    ctx->syslog = nullptr;
    s->~log_syslog();
    os_free(s);
}

void log_bsv_udp_close(log2_ctx* ctx)
{
    log_bsv_udp* s = ctx->bsv_udp;
    if (s == nullptr)
        return;
    ctx->bsv_udp = nullptr;
    // Unregistered before the wait and the free, so that libbsv is no longer given this state as a
    // target.
    bsv_clear_udp_sender(s);
    if (s->thread != nullptr) {
        os_thread* t = s->thread;
        s->thread = nullptr;
        if (os_thread_wait(t, 2000, nullptr) != 0) {
            os_thread_kill(t);
            os_thread_exit(t);
            // The mutex decides who frees. If running is still true, the connector finds abandoned
            // set and frees the state; if it finished just after the time-out, running is false
            // and the free below does it.
            std::unique_lock<std::mutex> lk(s->mu);
            if (s->running) {
                s->abandoned = true;  // freed by the connector when it ends
                return;
            }
        } else {
            os_thread_exit(t);
        }
    }
    bsv_udp_free(s);
}

int32_t log_bsv_udp_open(log2_ctx* ctx, const char* url)
{
    char buf[URL_BUF_SIZE];
    url_info info{};
    url_parser(&info, buf, sizeof(buf), url);
    // Checked before the old output is closed, so a rejected URL leaves a working record log in
    // place.
    if (info.host == nullptr || info.host[0] == '\0' || strcmp(info.scheme, "file") == 0) {
        char shown[URL_BUF_SIZE];
        url_safe_hide_fmt(url, shown);
        log2_printf(nullptr, LOG2_DBG, "bsv", __FILE__, __LINE__, __func__, "url_parser%s failed\n", shown);
        fprintf(stderr, "bsvlog url [%s] has no host\n", shown);
        return -1;
    }
    // A later setting replaces the connector and the socket.
    log_bsv_udp_close(ctx);
    void* mem = os_malloc0(sizeof(log_bsv_udp));
    if (mem == nullptr)
        return -1;
    auto* s = new (mem) log_bsv_udp{};
    s->ctx = ctx;
    s->port = info.port != 0 ? info.port : 514;
    str_safecopy_trunc(s->host, sizeof(s->host), info.host);
    str_safecopy_trunc(s->url, sizeof(s->url), url);
    const bool udps = strcasecmp(info.scheme, "udps") == 0;
    // The udps switch takes no context: it is a libbsv setting, not part of this state.
    bsv_set_udps(udps ? 1 : 0);
    if (udps && bsv_has_udps_key() == 0)
        fputs("bsvlog udps: no valid bsvlog_key (32 hex digits) in section log; no record is sent\n", stderr);
    ctx->bsv_udp = s;
    // Must precede both the sender's registration and the thread start: a packet arriving before
    // the socket exists is then held, not dropped, and the connector's own reset to false is not
    // overwritten.
    s->running = true;
    bsv_set_udp_sender(bsv_udp_send, s);
    s->thread = os_thread_init("bsvnet", bsv_connect_thread, s, 0);
    // Without a connector no socket will ever come, so clearing running stops packets from being
    // held for it.
    if (s->thread == nullptr) {
        std::lock_guard<std::mutex> lk(s->mu);
        s->running = false;
    }
    return 0;
}

// The key goes to libbsv, not into ctx. It has to be set before a udps URL is opened, because
// log_bsv_udp_open checks for it at that moment.
int32_t log_bsv_udp_set_key(log2_ctx* ctx, const char* hex)
{
    // An invalid key leaves none: the "udps" open then warns once.
    return bsv_set_udps_key(hex);
}
