// Connections on loopback: the connect table (refused, pending, stopped, bad URLs, schemes,
// IPv6, time-out values), reads and writes against a scripted peer, and the round-trip
// block-size choice.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "libnet/net.h"
#include "libpal/os/pal_thread.h"
#include "support/net_peer.h"
#include "support/zqtest.h"

namespace {

using zqtest::Listener;

class NetConnTest : public ::testing::Test {
protected:
    // Clears the proxy settings first, so that the caller's environment can't send these loopback
    // connects elsewhere.
    void SetUp() override { zqtest::clear_proxy_env(); }
};

// Closes the connection when the scope ends, also when a failed ASSERT leaves the test early.
// Closing after a failed open or a close by hand is allowed, because a second close also returns
// 0.
struct Conn {
    net_conn c {};
    ~Conn() { net_conn_close(&c); }
};

// A raw client connection to 127.0.0.1:port, left unaccepted (non-blocking: a connect to a full
// queue must not hold the test).
int raw_connect(uint16_t port)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The result is ignored: a non-blocking connect normally reports that it is still in progress.
    // The caller has to close the descriptor.
    connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    return fd;
}

std::string url_of(const char* scheme, uint16_t port, const char* query = "")
{
    return std::string(scheme) + "://127.0.0.1:" + std::to_string(port) + "/" + query;
}

// ---- connect ----

TEST_F(NetConnTest, ConnectTable)
{
    // Each listener is declared before the server that uses it, so destruction in reverse order
    // ends the server first.
    Listener echo;
    zqtest::Server srv(echo, zqtest::echo_handler);
    Listener echo6(true);
    zqtest::Server srv6(echo6, zqtest::echo_handler);
    const uint16_t closed = zqtest::free_port();
    struct Case {
        const char* name;
        std::string url;
        int32_t rc;
        int32_t code;
        const char* msg;
    } cases[] = {
        {"refused port", url_of("tcp", closed), -1, -461, "connection refused"},
        {"tcp without port", "tcp://127.0.0.1/", -1, -2, "needs to specify the port"},
        {"unknown scheme", url_of("ftp", echo.port()), -1, -37, "unkouwn protocol"},
        {"plain path", "/tmp/x", -1, -37, "unkouwn protocol"},
        {"upper-case plain scheme", url_of("TCP", echo.port()), 0, 0, ""},
        {"zqp", url_of("zqp", echo.port()), 0, 0, ""},
        // A secure scheme in any case goes through TLS, never plain TCP to the TLS port: the
        // echo peer speaks no TLS (and no CA file is set), so the open fails.
        {"upper-case secure scheme", url_of("ZQPS", echo.port()), -1, -1, "ssl connection failed"},
        {"Tcps", url_of("Tcps", echo.port()), -1, -1, "ssl connection failed"},
        {"ipv6 literal", "tcp://[::1]:" + std::to_string(echo6.port()) + "/", 0, 0, ""},
        {"unresolvable host", "tcp://no-such-host.invalid:80/", -1, -2,
         "addrinfo_addr no-such-host.invalid failed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        zqtest::LogCapture cap;
        Conn k;
        errp e {};
        const int64_t t0 = os_get_mono_ms();
        EXPECT_EQ(net_open3(&k.c, c.url.c_str(), nullptr, &e), c.rc);
        EXPECT_EQ(e.code, c.code);
        EXPECT_STREQ(e.msg, c.msg);
        // The limit covers the failing rows as well: a refused port or an unknown host has to be
        // reported well before a default time-out could run out.
        EXPECT_LT(os_get_mono_ms() - t0, 2000);
        if (c.rc == 0) {
            // A socket value of 0 marks a closed record, so an open one must differ. The echo that
            // follows shows that the connection carries data both ways.
            EXPECT_NE(k.c.sock, 0u);
            EXPECT_EQ(k.c.tls, nullptr);
            EXPECT_EQ(net_write(&k.c, "ping", 4), 4);
            char b[4] = {};
            EXPECT_EQ(net_read(&k.c, b, 4), 4);
            EXPECT_EQ(std::string(b, 4), "ping");
        } else {
            // A failed open must leave the record as if it had not been opened, with no socket or
            // TLS state behind.
            EXPECT_EQ(k.c.sock, 0u);
            EXPECT_EQ(k.c.tls, nullptr);
        }
    }
}

// Backlog 0 with one connection waiting: the next connect stays in progress.
TEST_F(NetConnTest, PendingConnectTimesOutAtTheConnectTimeout)
{
    Listener full(false, 0);
    // On Linux a backlog of 0 still queues one finished connection. The first connect takes that
    // place and the second makes sure the queue is full, so the connect under test stays pending.
    const int held1 = raw_connect(full.port());
    const int held2 = raw_connect(full.port());
    Conn k;
    errp e {};
    const int64_t t0 = os_get_mono_ms();
    EXPECT_EQ(net_open3(&k.c, url_of("tcp", full.port(), "?connect_timeout=1").c_str(), nullptr, &e),
              -1);
    const int64_t took = os_get_mono_ms() - t0;
    EXPECT_EQ(e.code, -40);
    EXPECT_STREQ(e.msg, "connection timeout");
    // One second was asked for. The lower limit shows that the open really waited, and the upper
    // one leaves room for coarse polling and a busy machine.
    EXPECT_GE(took, 950);
    EXPECT_LT(took, 1600);
    close(held1);
    close(held2);
}

TEST_F(NetConnTest, StopFromAnotherThreadEndsAPendingConnect)
{
    Listener full(false, 0);
    const int held1 = raw_connect(full.port());
    const int held2 = raw_connect(full.port());
    // Both ways to cancel run through the same steps: round 0 sets the stop flag, round 1 makes
    // the callback return nonzero.
    for (int by_callback = 0; by_callback < 2; by_callback++) {
        SCOPED_TRACE(by_callback ? "callback" : "stop flag");
        net_cancel_ops cancel {};
        std::atomic<int> asked {0};
        if (by_callback) {
            cancel.user = &asked;
            // A lambda without captures converts to a plain function pointer, so its state has to
            // come in through user.
            cancel.callback = [](void* user, int32_t) -> int32_t {
                return static_cast<std::atomic<int>*>(user)->load();
            };
        }
        Conn k;
        // Attached before the open, because the connect itself is what has to notice the stop.
        k.c.cancel = &cancel;
        errp e {};
        // Not atomic: the stopper thread writes it, and this thread reads it after join(), which
        // orders the two.
        int64_t stopped_at = 0;
        std::thread stopper([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            stopped_at = os_get_mono_ms();
            if (by_callback)
                asked.store(1);
            else
                cancel.stop.store(1);
        });
        EXPECT_EQ(net_open3(&k.c, url_of("tcp", full.port()).c_str(), nullptr, &e), -1);
        const int64_t end = os_get_mono_ms();
        stopper.join();
        // -14 tells a stop from a time-out, which gives -40.
        EXPECT_EQ(e.code, -14);
        EXPECT_STREQ(e.msg, "connection aborted");
        // Measured from the moment of the stop, not from the start of the open, so the 300 ms
        // sleep doesn't count.
        EXPECT_LT(end - stopped_at, 200 + 150);
    }
    close(held1);
    close(held2);
}

TEST_F(NetConnTest, ReadTimeoutQueryValues)
{
    Listener echo;
    zqtest::Server srv(echo, zqtest::echo_handler);
    // The query counts in seconds and the field in milliseconds: "600" becomes 600000. The rows
    // accept 1 to 600; 0, 601, "abc" and "5x" fall back to 15000. A positive preset wins over the
    // query, while 0 or a negative preset leaves the choice to the query or the default.
    struct Case {
        const char* query;
        int32_t preset;
        int32_t want;
    } cases[] = {
        {"", 0, 15000},
        {"?read_timeout=0", 0, 15000},
        {"?read_timeout=601", 0, 15000},
        {"?read_timeout=abc", 0, 15000},
        {"?read_timeout=5x", 0, 15000},
        {"?read_timeout=600", 0, 600000},
        {"?read_timeout=1", 0, 1000},
        {"?read_timeout=5", 2500, 2500},  // the owner's value stays
        {"", -3, 15000},                  // a negative value takes the default
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        Conn k;
        k.c.timeout = c.preset;
        errp e {};
        ASSERT_EQ(net_open3(&k.c, url_of("tcp", echo.port(), c.query).c_str(), nullptr, &e), 0)
            << e.msg;
        EXPECT_EQ(k.c.timeout, c.want);
    }
}

TEST_F(NetConnTest, MissingErrorRecordIsAHardCheck)
{
    // This style runs the test binary again for the death check instead of going on from a bare
    // fork, which matters in a process whose other tests start threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    net_conn c {};
    EXPECT_DEATH(net_open3(&c, "tcp://127.0.0.1:1/", nullptr, nullptr), "errp != nullptr");
}

// ---- reads and writes against a scripted peer ----

// A connection to a fresh listener and the accepted peer socket.
struct Pair {
    Listener l;
    Conn k;
    // A test that closes the peer itself sets this back to -1. Otherwise the destructor would
    // close the number again, which may belong to another file by then.
    int peer = -1;
    explicit Pair(int32_t timeout_ms, net_cancel_ops* cancel = nullptr)
    {
        // A positive value set before the open is kept, so the tests get their own short limits
        // and not the 15 second default.
        k.c.timeout = timeout_ms;
        k.c.cancel = cancel;
        errp e {};
        // EXPECT and not ASSERT, because ASSERT returns from the function and can't be used in a
        // constructor.
        EXPECT_EQ(net_open3(&k.c, url_of("tcp", l.port()).c_str(), nullptr, &e), 0) << e.msg;
        peer = l.accept(2000);
        EXPECT_GE(peer, 0);
    }
    ~Pair()
    {
        if (peer >= 0)
            close(peer);
    }
};

TEST_F(NetConnTest, PartialDataThenSilenceGivesTheCountAtTheDeadlineOfTheWholeCall)
{
    Pair p(700);
    std::thread feeder([&] {
        // Bytes keep trickling in: the deadline still covers the whole call.
        for (int i = 0; i < 5; i++) {
            zqtest::write_all(p.peer, "abc", 3);
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    });
    char b[100];
    const int64_t t0 = os_get_mono_ms();
    // Five chunks of 3 bytes arrive at about 0 to 400 ms, so 15 of the 100 bytes asked for are
    // there at the 700 ms deadline. If every chunk restarted the clock, the read would end at
    // about 1100 ms and fail the upper limit.
    EXPECT_EQ(net_read(&p.k.c, b, sizeof b), 15);
    const int64_t took = os_get_mono_ms() - t0;
    feeder.join();
    // The time-out is recorded in the connection even though the call returns a positive count, so
    // a short count has to be read together with err.
    EXPECT_EQ(p.k.c.err.code, -40);
    EXPECT_GE(took, 650);
    EXPECT_LT(took, 1100);
    EXPECT_EQ(std::string(b, 15), "abcabcabcabcabc");
    EXPECT_EQ(p.k.c.peer_closed, 0);
}

TEST_F(NetConnTest, PeerCloseGivesTheCountThenPeerClosedUntilReset)
{
    Pair p(2000);
    zqtest::write_all(p.peer, "0123456789", 10);
    close(p.peer);
    p.peer = -1;
    char b[64];
    const int64_t t0 = os_get_mono_ms();
    // The close ends the read at once with the 10 bytes, long before the 2000 ms limit.
    EXPECT_EQ(net_read(&p.k.c, b, sizeof b), 10);
    EXPECT_LT(os_get_mono_ms() - t0, 500);
    EXPECT_EQ(p.k.c.peer_closed, 1);
    // peer_closed stays set, and both reads and writes fail on it with -452 until it is reset.
    EXPECT_EQ(net_read(&p.k.c, b, sizeof b), -1);
    EXPECT_EQ(p.k.c.err.code, -452);
    EXPECT_EQ(net_write(&p.k.c, "x", 1), -1);
    EXPECT_EQ(p.k.c.err.code, -452);
    // Clears the recorded state but opens no new connection: the next read meets the same end of
    // stream, returns 0 and sets peer_closed again.
    net_conn_reset(&p.k.c);
    EXPECT_EQ(net_read(&p.k.c, b, sizeof b), 0);
    EXPECT_EQ(p.k.c.peer_closed, 1);
}

TEST_F(NetConnTest, ResetByPeerFailsTheRead)
{
    Pair p(2000);
    zqtest::close_reset(p.peer);
    p.peer = -1;
    char b[16];
    EXPECT_EQ(net_read(&p.k.c, b, sizeof b), -1);
    // A reset is an error with its own code, unlike an orderly close, which gives a count or 0.
    EXPECT_EQ(p.k.c.err.code, -454);
}

TEST_F(NetConnTest, StopDuringAReadEndsIt)
{
    // Declared before the Pair, so that it outlives the connection that points to it.
    net_cancel_ops cancel {};
    // With a 10 second limit, a read that ends within 700 ms can't have timed out.
    Pair p(10000, &cancel);
    std::thread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        cancel.stop.store(1);
    });
    char b[16];
    const int64_t t0 = os_get_mono_ms();
    EXPECT_EQ(net_read(&p.k.c, b, sizeof b), -1);
    const int64_t took = os_get_mono_ms() - t0;
    stopper.join();
    EXPECT_EQ(p.k.c.err.code, -70);
    EXPECT_LT(took, 200 + 300 + 200);
}

TEST_F(NetConnTest, WriteToAPeerThatNeverReadsGivesAShortCountAtTheDeadline)
{
    Pair p(600);
    // 64 MiB is more than the socket buffers on both sides are expected to hold, so the write
    // moves some data and then gets stuck until the 600 ms deadline.
    std::vector<char> big(64 << 20, 'z');
    const int64_t t0 = os_get_mono_ms();
    const int64_t n = net_write(&p.k.c, big.data(), static_cast<int64_t>(big.size()));
    const int64_t took = os_get_mono_ms() - t0;
    EXPECT_GT(n, 0);
    EXPECT_LT(n, static_cast<int64_t>(big.size()));
    EXPECT_EQ(p.k.c.err.code, -40);
    EXPECT_GE(took, 550);
    EXPECT_LT(took, 1500);
    // Writing zero bytes returns 0 at once, even after a write that timed out.
    EXPECT_EQ(net_write(&p.k.c, big.data(), 0), 0);
}

TEST_F(NetConnTest, WriteAfterThePeerWentFails)
{
    Pair p(1000);
    zqtest::close_reset(p.peer);
    p.peer = -1;
    // Gives the reset time to arrive, so that the write meets a connection that is already gone.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::vector<char> big(1 << 20, 'z');
    EXPECT_EQ(net_write(&p.k.c, big.data(), static_cast<int64_t>(big.size())), -1);
    // The exact code is left open; what matters is that the failure is recorded.
    EXPECT_NE(p.k.c.err.code, 0);
}

TEST_F(NetConnTest, OpenOnAConnectedRecordClosesTheOldConnectionFirst)
{
    Pair p(1000);
    errp e {};
    // Opens over a live record. p.peer still holds the server end of the first connection, while
    // the second has to be accepted separately.
    ASSERT_EQ(net_open3(&p.k.c, url_of("tcp", p.l.port()).c_str(), nullptr, &e), 0) << e.msg;
    const int second = p.l.accept(2000);
    ASSERT_GE(second, 0);
    EXPECT_EQ(zqtest::read_until_close(p.peer, 1000), "");  // the first one was closed
    EXPECT_EQ(net_write(&p.k.c, "x", 1), 1);
    char b = 0;
    // The byte arrives on the second connection, so the record now uses the new socket.
    EXPECT_EQ(zqtest::read_exact(second, &b, 1, 1000), 1u);
    close(second);
}

TEST_F(NetConnTest, CloseTwiceIsHarmless)
{
    Pair p(1000);
    EXPECT_EQ(net_conn_close(&p.k.c), 0);
    EXPECT_EQ(p.k.c.sock, 0u);
    EXPECT_EQ(net_conn_close(&p.k.c), 0);
    char b[4];
    // Reading from a closed record fails cleanly with -1 instead of touching an old socket.
    EXPECT_EQ(net_read(&p.k.c, b, sizeof b), -1);
    EXPECT_EQ(zqtest::read_until_close(p.peer, 1000), "");
}

// ---- round trip ----

struct Probe {
    // One delay per call, picked by the call's index, so the list needs an entry for every probe
    // that doesn't fail.
    std::vector<int> ms;
    // Index of the call that fails, counted from 0; -1 matches no call.
    int fail_at = -1;
    int calls = 0;
};

int32_t probe_fn(void* session)
{
    auto* p = static_cast<Probe*>(session);
    // The call is counted before the failure check, so a failing probe is included in calls.
    const int i = p->calls++;
    if (i == p->fail_at)
        return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(p->ms[static_cast<size_t>(i)]));
    return 0;
}

TEST(NetRtt, ProbesChooseTheBlockSize)
{
    struct Case {
        const char* name;
        std::vector<int> ms;
        int64_t bs;
        // A sleep may last longer than asked but hardly shorter, so the lower limits sit just
        // under the delay and the upper ones leave slack. Each range still stays on one side of
        // the 2 ms and 100 ms thresholds.
        double lo, hi;
    } cases[] = {
        {"near zero", {0, 0, 0}, 2 << 20, 0.0, 1.99},
        {"30 ms", {30, 30, 30}, 64 << 10, 29.9, 45.0},
        {"120 ms", {120, 120, 120}, 16 << 10, 119.9, 140.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Probe p {c.ms};
        double mean = -1;
        const int64_t t0 = os_get_mono_ms();
        EXPECT_EQ(net_measure_rtt_bs(probe_fn, &p, &mean), c.bs);
        EXPECT_EQ(p.calls, 3);
        EXPECT_GE(mean, c.lo);
        EXPECT_LE(mean, c.hi);
        // The two 100 ms pauses lie between the probes and are not measured.
        EXPECT_GE(os_get_mono_ms() - t0, 200);
    }
}

TEST(NetRtt, ThresholdsAndAFailingProbe)
{
    // Means below 2.0 give 2 MiB, 2.0 up to and including 100.0 gives 64 KiB, and anything above
    // gives 16 KiB. The rows sit on both sides of each edge, such as 1.999 and 2.0.
    const struct {
        double mean;
        int64_t bs;
    } cases[] = {{0.0, 2 << 20},    {1.67, 2 << 20},   {1.999, 2 << 20}, {2.0, 64 << 10},
                 {3.0, 64 << 10},   {100.0, 64 << 10}, {100.001, 16 << 10}, {101.0, 16 << 10}};
    for (const auto& c : cases)
        EXPECT_EQ(net_rtt_2_bs(c.mean), c.bs) << c.mean;

    // The second probe fails, so the measurement stops after two calls and the third is not made.
    Probe p {{0, 0, 0}, 1};
    // A mean of delays can't be negative, so finding -7 again shows that a failed measurement
    // leaves the output untouched.
    double mean = -7;
    EXPECT_EQ(net_measure_rtt_bs(probe_fn, &p, &mean), -1);
    EXPECT_EQ(p.calls, 2);
    EXPECT_EQ(mean, -7);
}

}  // namespace
