// Sockets on loopback only: creation, options, non-blocking connect, waits (also above
// descriptor 1024), receive and send results, UDP, local sockets, the MAC list.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <string>
#include <vector>

#include "libpal/comm/pal_queue.h"
#include "libpal/network/pal_net.h"
#include "support/zqtest.h"

namespace {

// A handle is the descriptor plus one, so that 0 can mean "no socket" while descriptor 0 stays
// usable as handle 1. The tests use this to reach the system calls directly.
int fd_of(os_sock s)
{
    return static_cast<int>(s - 1);
}

// A loopback address record of family 1 (127.0.0.1) or 2 (::1).
ipaddr loopback(int32_t family, uint16_t port)
{
    ipaddr a {};
    // Family 1 takes the IPv4 branch and other values get ::1, so callers pass 1 or 2.
    if (family == 1) {
        const uint8_t b[4] = {127, 0, 0, 1};
        os_ipaddr_ipv4_set(&a, b);
    } else {
        ipv6addr b {};
        EXPECT_TRUE(os_ipv6_cstr_set(&b, "::1"));
        os_ipaddr_ipv6_set(&a, &b);
    }
    os_ipaddr_port_set(&a, port);
    return a;
}

// A bound socket of the loopback address; its address (with the chosen port) in *addr.
int bound(int32_t family, int type, ipaddr* addr)
{
    const int fd = socket(family == 1 ? AF_INET : AF_INET6, type | SOCK_CLOEXEC, 0);
    EXPECT_GE(fd, 0);
    // Port 0 lets the system pick a free port, which keeps tests that run side by side from
    // colliding.
    ipaddr want = loopback(family, 0);
    sockaddr_storage ss;
    const int32_t len = os_sockaddr_load(&ss, &want);
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&ss), static_cast<socklen_t>(len)), 0);
    // getsockname takes the room available and replaces it with the length used. It must come
    // after the bind, as the chosen port is not known before.
    socklen_t sl = sizeof(ss);
    EXPECT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &sl), 0);
    EXPECT_GT(os_sockaddr_save(addr, reinterpret_cast<sockaddr*>(&ss)), 0);
    return fd;
}

// The backlog is an argument for the test that needs a queue which fills up quickly; the others
// keep 16.
int listener(int32_t family, ipaddr* addr, int backlog = 16)
{
    const int fd = bound(family, SOCK_STREAM, addr);
    EXPECT_EQ(listen(fd, backlog), 0);
    return fd;
}

// A loopback port with nothing listening on it.
ipaddr closed_port(int32_t family)
{
    ipaddr a {};
    // The socket is bound but not put into the listening state, so its port is known to have been
    // free, and a connect to it is refused once the socket is gone.
    close(bound(family, SOCK_STREAM, &a));
    return a;
}

// The poll limits the wait to five seconds. A connection that does not arrive gives -1 and a
// failed check, where a plain accept would block the whole run.
int accept_one(int lfd)
{
    pollfd p {lfd, POLLIN, 0};
    if (poll(&p, 1, 5000) != 1)
        return -1;
    return accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
}

// The connect loop of a caller: connect, wait for writability in slices, connect again.
int32_t connect_until(os_sock s, const ipaddr* addr, int slices, int slice_ms)
{
    // Ends with 1 when connected, -1 on an error and 0 when the slices are used up. With 20 slices
    // of 100 ms that is about two seconds at most.
    for (int i = 0; i < slices; ++i) {
        // The repeated connect is how completion is learned: it gives 1 once the connection
        // stands. The wait by itself does not decide the result.
        const int32_t r = os_socket_connect(s, addr);
        if (r != 0)
            return r;
        const int32_t w = os_socket_wait(s, OS_SOCK_WAIT_WRITE, slice_ms);
        if (w < 0)
            return -1;
    }
    return 0;
}

// A connected TCP pair: client handle and accepted descriptor.
struct Pair {
    // 0 for the handle and -1 for the descriptors mean "not open", so a pair that was set up
    // halfway is still cleaned up correctly.
    os_sock client = 0;
    int server = -1;
    int lfd = -1;
    // A test that closes one of these descriptors itself must set the field back to -1. Otherwise
    // the number is closed twice and might by then belong to another socket.
    ~Pair()
    {
        if (client != 0)
            close(fd_of(client));
        if (server >= 0)
            close(server);
        if (lfd >= 0)
            close(lfd);
    }
};

// Returns void because the ASSERT forms need it. Such a failure leaves this function but not the
// calling test.
void make_pair(Pair* p, int32_t family)
{
    ipaddr addr {};
    p->lfd = listener(family, &addr);
    p->client = os_socket_init(OS_SOCK_TCP, family);
    ASSERT_NE(p->client, 0u);
    // The connect finishes before anyone accepts, since the system completes the handshake on
    // behalf of the listener and queues the connection.
    ASSERT_EQ(connect_until(p->client, &addr, 20, 100), 1);
    p->server = accept_one(p->lfd);
    ASSERT_GE(p->server, 0);
}

int sockopt(int fd, int level, int name)
{
    // The start value -1 keeps a failed query from looking like an option that is switched off.
    int v = -1;
    socklen_t len = sizeof(v);
    EXPECT_EQ(getsockopt(fd, level, name, &v, &len), 0);
    return v;
}

TEST(NetSockInit, TypesFamiliesAndFlags)
{
    // The second byte of the type selects the kind of socket and the low byte the protocol: 0x101
    // is a TCP stream, 0x202 a UDP datagram socket and 0x303 a raw ICMP one. The family then
    // decides the domain and, for ICMP, which of the two protocol numbers is used.
    struct Case {
        uint64_t type;
        int32_t family;
        int domain;
        int socktype;
        int protocol;
        bool needs_raw;
    } cases[] = {
        {0x101, 1, AF_INET, SOCK_STREAM, IPPROTO_TCP, false},
        {0x101, 2, AF_INET6, SOCK_STREAM, IPPROTO_TCP, false},
        {0x202, 2, AF_INET6, SOCK_DGRAM, IPPROTO_UDP, false},
        {0x202, 1, AF_INET, SOCK_DGRAM, IPPROTO_UDP, false},
        {0x202, 9, AF_INET, SOCK_DGRAM, IPPROTO_UDP, false},  // other families are IPv4
        {0x101, 3, AF_UNIX, SOCK_STREAM, 0, false},
        {0x2ff, 3, AF_UNIX, SOCK_DGRAM, 0, false},  // local: protocol 0 whatever the low byte
        {0x303, 2, AF_INET6, SOCK_RAW, IPPROTO_ICMPV6, true},
        {0x303, 1, AF_INET, SOCK_RAW, IPPROTO_ICMP, true},
    };
    for (const auto& c : cases) {
        // Cleared so that the permission check below cannot see an error left over from an earlier
        // case.
        errno = 0;
        const os_sock s = os_socket_init(c.type, c.family);
        // A missing privilege for raw sockets skips the case. Another error, or a failure of an
        // ordinary type, goes on to the assertion and fails the test.
        if (s == 0 && c.needs_raw && (errno == EPERM || errno == EACCES)) {
            fprintf(stderr, "raw sockets not permitted, case %#lx skipped\n",
                    static_cast<unsigned long>(c.type));
            continue;
        }
        ASSERT_NE(s, 0u) << std::hex << c.type << " " << c.family;
        const int fd = fd_of(s);
        EXPECT_NE(fcntl(fd, F_GETFL) & O_NONBLOCK, 0) << std::hex << c.type;
        EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << std::hex << c.type;
        EXPECT_EQ(sockopt(fd, SOL_SOCKET, SO_DOMAIN), c.domain) << std::hex << c.type;
        EXPECT_EQ(sockopt(fd, SOL_SOCKET, SO_TYPE), c.socktype) << std::hex << c.type;
        // Local sockets use protocol 0, so there is no number to compare for them.
        if (c.protocol != 0) {
            EXPECT_EQ(sockopt(fd, SOL_SOCKET, SO_PROTOCOL), c.protocol) << std::hex << c.type;
        }
        EXPECT_TRUE(os_socket_exit(s));
    }

    zqtest::LogCapture cap;
    // A soft check stops these types before a socket is requested. 0x404 has an unknown kind,
    // 0x104 and 0x100 have an unknown low byte, and 0x10101 shows that bits above the two bytes
    // are not simply cut off.
    struct Bad {
        uint64_t type;
        const char* check;
    } bad[] = {
        {0, "expr[type]: chk_assert failed"},
        {0x404, "expr[t >= 0 && p >= 0]: chk_assert failed"},
        {0x104, "expr[t >= 0 && p >= 0]: chk_assert failed"},
        {0x100, "expr[t >= 0 && p >= 0]: chk_assert failed"},
        {0x10101, "expr[t >= 0 && p >= 0]: chk_assert failed"},
    };
    for (const auto& b : bad) {
        cap.clear();
        EXPECT_EQ(os_socket_init(b.type, 1), 0u) << std::hex << b.type;
        EXPECT_TRUE(cap.contains(b.check)) << std::hex << b.type;
    }
    // The system refusing the socket: a stream socket with the UDP protocol.
    cap.clear();
    EXPECT_EQ(os_socket_init(0x102, 1), 0u);
    // errno still has the system's reason after the soft check has logged, so a caller can read
    // it.
    EXPECT_EQ(errno, EPROTONOSUPPORT);
    EXPECT_TRUE(cap.contains("expr[fd >= 0]: chk_assert failed"));

    EXPECT_EQ(os_socket_proto(OS_SOCK_TCP, 1), IPPROTO_TCP);
    EXPECT_EQ(os_socket_proto(OS_SOCK_ICMP, 2), IPPROTO_ICMPV6);
    EXPECT_EQ(os_socket_proto(0x104, 1), -1);
}

TEST(NetSockInitDeathTest, RawTypeWithUnknownFamily)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // A raw socket needs a known family to choose between ICMP and ICMPv6, so family 7 ends the
    // process. For UDP the table above shows an unknown family becoming IPv4. The brackets are
    // escaped because the text is a regular expression.
    EXPECT_DEATH(os_socket_init(OS_SOCK_ICMP, 7), "expr\\[0\\]: assert failed");
}

TEST(NetSockCtrl, OptionsTable)
{
    const os_sock s = os_socket_init(OS_SOCK_TCP, 1);
    ASSERT_NE(s, 0u);
    const int fd = fd_of(s);

    // Starts with the opposite of the expected answer, so a query that wrote nothing would be
    // noticed.
    bool block = true;
    ASSERT_TRUE(os_socket_ctrl(s, OS_SOCKET_CTRL_GET_BLOCK, &block));
    EXPECT_FALSE(block);
    ASSERT_TRUE(os_socket_ctrl(s, OS_SOCKET_CTRL_SET_BLOCK, true));
    EXPECT_EQ(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
    ASSERT_TRUE(os_socket_ctrl(s, OS_SOCKET_CTRL_GET_BLOCK, &block));
    EXPECT_TRUE(block);
    ASSERT_TRUE(os_socket_ctrl(s, OS_SOCKET_CTRL_SET_BLOCK, false));
    EXPECT_NE(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);

    // Buffer sizes: the system doubles the asked value, so at least the value comes back.
    ASSERT_TRUE(os_socket_ctrl(s, OS_SOCKET_CTRL_SET_RECV_BUFF_SIZE, 65536));
    ASSERT_TRUE(os_socket_ctrl(s, OS_SOCKET_CTRL_SET_SEND_BUFF_SIZE, 131072));
    int64_t size = 0;
    ASSERT_TRUE(os_socket_ctrl(s, OS_SOCKET_CTRL_GET_RECV_BUFF_SIZE, &size));
    // The result is what the system reports, not the size that was asked for, so it is compared
    // with a direct query first.
    EXPECT_EQ(size, sockopt(fd, SOL_SOCKET, SO_RCVBUF));
    EXPECT_GE(size, 65536);
    ASSERT_TRUE(os_socket_ctrl(s, OS_SOCKET_CTRL_GET_SEND_BUFF_SIZE, &size));
    EXPECT_EQ(size, sockopt(fd, SOL_SOCKET, SO_SNDBUF));
    EXPECT_GE(size, 131072);

    // 9 is neither of the two valid answers, which shows that the query writes the byte and
    // reduces the option to 0 or 1.
    uint8_t nodelay = 9;
    ASSERT_TRUE(os_socket_ctrl(s, OS_SOCKET_CTRL_GET_TCP_NODELAY, &nodelay));
    EXPECT_EQ(nodelay, 0);
    ASSERT_TRUE(os_socket_ctrl(s, OS_SOCKET_CTRL_SET_TCP_NODELAY, 1));
    ASSERT_TRUE(os_socket_ctrl(s, OS_SOCKET_CTRL_GET_TCP_NODELAY, &nodelay));
    EXPECT_EQ(nodelay, 1);
    EXPECT_NE(sockopt(fd, IPPROTO_TCP, TCP_NODELAY), 0);

    ASSERT_TRUE(os_socket_ctrl(s, OS_SOCKET_CTRL_SET_KEEPALIVE, 1));
    EXPECT_NE(sockopt(fd, SOL_SOCKET, SO_KEEPALIVE), 0);
    ASSERT_TRUE(os_socket_ctrl(s, OS_SOCKET_CTRL_SET_KEEPALIVE_INTVL, 17));
    EXPECT_EQ(sockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL), 17);
    ASSERT_TRUE(os_socket_ctrl(s, OS_SOCKET_CTRL_SET_KEEPALIVE_CNT, 4));
    EXPECT_EQ(sockopt(fd, IPPROTO_TCP, TCP_KEEPCNT), 4);
    EXPECT_TRUE(os_socket_ctrl(s, OS_SOCKET_CTRL_SET_NOSIGPIPE, 1));
    // A value the system refuses.
    EXPECT_FALSE(os_socket_ctrl(s, OS_SOCKET_CTRL_SET_KEEPALIVE_INTVL, -5));

    zqtest::LogCapture cap;
    // Codes 11 and 14 get the same answer as the far-off 1000: an error line with the number, and
    // false.
    EXPECT_FALSE(os_socket_ctrl(s, 11, 0));
    EXPECT_TRUE(cap.contains(LOG2_ERR, "unknown socket ctrl: 11\n"));
    EXPECT_FALSE(os_socket_ctrl(s, 14, 0));
    EXPECT_TRUE(cap.contains(LOG2_ERR, "unknown socket ctrl: 14\n"));
    EXPECT_FALSE(os_socket_ctrl(s, 1000, 0));
    EXPECT_TRUE(cap.contains("unknown socket ctrl: 1000\n"));

    cap.clear();
    EXPECT_FALSE(os_socket_ctrl(s, OS_SOCKET_CTRL_ADD_MEMBERSHIP, "not.an.address"));
    EXPECT_FALSE(os_socket_ctrl(s, OS_SOCKET_CTRL_ADD_MEMBERSHIP, "1.2.3"));
    // A malformed group address is refused without a log line. "1.2.3" is included because the
    // IPv4 parser stores three bytes from it before it fails, and its result must still be
    // honoured.
    EXPECT_TRUE(cap.lines().empty()) << cap.text();

    // Each query needs a place for its answer. The check names the missing pointer, which tells
    // these cases apart in the log.
    struct Null {
        uint64_t code;
        const char* check;
    } nulls[] = {
        {OS_SOCKET_CTRL_GET_BLOCK, "expr[pis_block]"},
        {OS_SOCKET_CTRL_GET_RECV_BUFF_SIZE, "expr[pbuff_size]"},
        {OS_SOCKET_CTRL_GET_SEND_BUFF_SIZE, "expr[pbuff_size]"},
        {OS_SOCKET_CTRL_GET_TCP_NODELAY, "expr[penable]"},
    };
    for (const auto& n : nulls) {
        cap.clear();
        EXPECT_FALSE(os_socket_ctrl(s, n.code, nullptr)) << n.code;
        EXPECT_TRUE(cap.contains(n.check)) << n.code;
    }
    cap.clear();
    EXPECT_FALSE(os_socket_ctrl(0, OS_SOCKET_CTRL_SET_BLOCK, true));
    EXPECT_TRUE(cap.contains("expr[sock]: chk_assert failed"));

    // Queries on a descriptor that is no socket give 0 and false.
    int pfd[2];
    ASSERT_EQ(pipe2(pfd, O_CLOEXEC), 0);
    // 77 proves that the failed query still writes: the caller gets 0 and not its own old value.
    size = 77;
    EXPECT_FALSE(os_socket_ctrl(static_cast<os_sock>(pfd[0]) + 1,
                                OS_SOCKET_CTRL_GET_RECV_BUFF_SIZE, &size));
    EXPECT_EQ(size, 0);
    close(pfd[0]);
    close(pfd[1]);
    EXPECT_TRUE(os_socket_exit(s));
}

TEST(NetSockCtrl, MulticastMembershipOnUdp)
{
    const os_sock s = os_socket_init(OS_SOCK_UDP, 1);
    ASSERT_NE(s, 0u);
    // Joining needs a multicast-capable default interface; only the outcome's agreement with
    // the system is checked, no packet leaves the host.
    const bool ok = os_socket_ctrl(s, OS_SOCKET_CTRL_ADD_MEMBERSHIP, "239.255.77.1");
    // Without a suitable interface the join may fail and the test accepts that. When it succeeds,
    // a direct second join has to fail, which proves that the first one reached the system.
    if (ok) {
        ip_mreq m {};
        inet_pton(AF_INET, "239.255.77.1", &m.imr_multiaddr);
        // A second join of the same group is refused by the system.
        EXPECT_NE(setsockopt(fd_of(s), IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof(m)), 0);
    }
    os_socket_exit(s);
}

// The parameter is the family number, 1 for IPv4 and 2 for IPv6, and is passed straight on to
// make_pair and os_socket_init.
class NetSockFamily : public testing::TestWithParam<int32_t> {};

TEST_P(NetSockFamily, ConnectAcceptAndExchange)
{
    Pair p;
    make_pair(&p, GetParam());
    // Connected already: another connect reports it.
    ipaddr peer {};
    sockaddr_storage ss;
    socklen_t sl = sizeof(ss);
    // The peer address is read from the socket because make_pair keeps the listener's address to
    // itself.
    ASSERT_EQ(getpeername(fd_of(p.client), reinterpret_cast<sockaddr*>(&ss), &sl), 0);
    os_sockaddr_save(&peer, reinterpret_cast<sockaddr*>(&ss));
    EXPECT_EQ(os_socket_connect(p.client, &peer), 1);

    const char msg[] = "zqdd over loopback";
    // sizeof counts the terminator, so 19 bytes travel and the receiver can compare the buffer as
    // a string.
    EXPECT_EQ(os_socket_send(p.client, msg, sizeof(msg)), static_cast<int64_t>(sizeof(msg)));
    char buf[64] = {};
    ASSERT_EQ(read(p.server, buf, sizeof(buf)), static_cast<ssize_t>(sizeof(msg)));
    EXPECT_STREQ(buf, msg);

    ASSERT_EQ(write(p.server, "pong", 4), 4);
    // The result is a mask of what is ready: 1 for reading plus 2 for writing gives 3.
    EXPECT_EQ(os_socket_wait(p.client, OS_SOCK_WAIT_READ | OS_SOCK_WAIT_WRITE, 2000), 3);
    // "pong" is sent without a terminator, so the buffer is cleared to give the string comparison
    // an end.
    memset(buf, 0, sizeof(buf));
    EXPECT_EQ(os_socket_recv(p.client, buf, sizeof(buf)), 4);
    EXPECT_STREQ(buf, "pong");
}

TEST_P(NetSockFamily, ConnectToClosedPortIsRefused)
{
    const ipaddr addr = closed_port(GetParam());
    const os_sock s = os_socket_init(OS_SOCK_TCP, GetParam());
    ASSERT_NE(s, 0u);
    int32_t r = os_socket_connect(s, &addr);
    // Both courses are valid for a non-blocking connect: the refusal may be known at once, or the
    // call reports "in progress" and the error follows.
    if (r == 0) {
        // The refusal shows through the wait and the socket's error.
        errno = 0;
        // The wait has to look at the socket's pending error. Writability alone would make the
        // refused connect look like a success.
        r = os_socket_wait(s, OS_SOCK_WAIT_WRITE, 5000);
        EXPECT_EQ(r, -1);
        EXPECT_EQ(errno, ECONNREFUSED);
    } else {
        EXPECT_EQ(r, -1);
        EXPECT_EQ(errno, ECONNREFUSED);
    }
    os_socket_exit(s);
}

TEST_P(NetSockFamily, RecvWouldBlockEndOfStreamAndReset)
{
    Pair p;
    make_pair(&p, GetParam());
    char buf[16];

    // Nothing there: 0 with EAGAIN, and an immediate wait reports nothing.
    EXPECT_EQ(os_socket_wait(p.client, OS_SOCK_WAIT_READ, 0), 0);
    // Two different events give 0 here. "Nothing yet" leaves EAGAIN in errno, while the end of the
    // stream leaves 0, so callers must read errno to tell them apart.
    EXPECT_EQ(os_socket_recv(p.client, buf, sizeof(buf)), 0);
    EXPECT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK) << errno;

    // A wait with a time-out ends at the time-out.
    EXPECT_EQ(os_socket_wait(p.client, OS_SOCK_WAIT_READ, 30), 0);

    // The peer closes: readable, then 0 with errno cleared.
    shutdown(p.server, SHUT_WR);
    EXPECT_EQ(os_socket_wait(p.client, OS_SOCK_WAIT_READ, 2000), 1);
    // Set to the "nothing yet" value on purpose: if recv did not clear errno itself, a closed
    // stream would look like one that is still open.
    errno = EAGAIN;
    EXPECT_EQ(os_socket_recv(p.client, buf, sizeof(buf)), 0);
    EXPECT_EQ(errno, 0);

    // The peer resets (no FIN before): recv gives -1 with ECONNRESET kept.
    for (int via_wait = 0; via_wait <= 1; ++via_wait) {
        // Each round needs a new connection, because the reset ends the old one.
        Pair q;
        make_pair(&q, GetParam());
        // Lingering with a time of 0 makes close send a reset in place of the orderly end of
        // stream.
        linger lg {1, 0};
        setsockopt(q.server, SOL_SOCKET, SO_LINGER, &lg, sizeof(lg));
        close(q.server);
        q.server = -1;
        if (via_wait) {
            // The wait reads the pending error and reports it in errno.
            errno = 0;
            EXPECT_EQ(os_socket_wait(q.client, OS_SOCK_WAIT_READ, 2000), -1);
            EXPECT_EQ(errno, ECONNRESET);
        } else {
            // Plain poll is used here since os_socket_wait would fetch the pending error. Reading
            // that error also clears it, and recv would then have nothing to report.
            pollfd pf {fd_of(q.client), POLLIN, 0};
            ASSERT_EQ(poll(&pf, 1, 2000), 1);
            EXPECT_EQ(os_socket_recv(q.client, buf, sizeof(buf)), -1);
            EXPECT_EQ(errno, ECONNRESET);
        }
    }
}

TEST_P(NetSockFamily, PendingConnectTimesOutAndCountsAlreadyAsInProgress)
{
    // A listener whose queue is full drops new handshakes, so a connect stays pending on
    // loopback.
    ipaddr addr {};
    // With a backlog of 0 the queue holds very few connections, and since nobody accepts, it stays
    // full.
    const int lfd = listener(GetParam(), &addr, 0);
    std::vector<os_sock> fill;
    os_sock pending = 0;
    // How many connects it takes to fill the queue depends on the system, so up to 16 are tried.
    // The first one that is not writable after 100 ms is taken as pending.
    for (int i = 0; i < 16 && pending == 0; ++i) {
        const os_sock s = os_socket_init(OS_SOCK_TCP, GetParam());
        ASSERT_NE(s, 0u);
        // The list owns the pending socket too, so the loops that close the list cover it and it
        // must not be closed separately.
        fill.push_back(s);
        if (os_socket_connect(s, &addr) == 0 && os_socket_wait(s, OS_SOCK_WAIT_WRITE, 100) == 0)
            pending = s;
    }
    // The sockets are closed first because GTEST_SKIP leaves the function at once.
    if (pending == 0) {
        for (os_sock s : fill)
            os_socket_exit(s);
        close(lfd);
        GTEST_SKIP() << "no connect stayed pending";
    }
    // Calling connect again while the first one runs: in progress (EALREADY).
    EXPECT_EQ(os_socket_connect(pending, &addr), 0);
    EXPECT_EQ(errno, EALREADY);
    // The caller's time-out loop ends without a result.
    EXPECT_EQ(connect_until(pending, &addr, 3, 50), 0);
    for (os_sock s : fill)
        os_socket_exit(s);
    close(lfd);
}

INSTANTIATE_TEST_SUITE_P(Loopback, NetSockFamily, testing::Values(1, 2),
                         [](const testing::TestParamInfo<int32_t>& i) {
                             // Names the variants by family, so a failure reads as "/Ipv4" or
                             // "/Ipv6" and not as an index.
                             return i.param == 1 ? std::string("Ipv4") : std::string("Ipv6");
                         });

TEST(NetSockIo, ZeroLengthAndBadArguments)
{
    zqtest::LogCapture cap;
    char buf[4];
    // No system call for 0 bytes: even a handle that is no descriptor gives 0.
    const os_sock bogus = 900000;
    errno = 0;
    EXPECT_EQ(os_socket_recv(bogus, buf, 0), 0);
    EXPECT_EQ(os_socket_send(bogus, buf, 0), 0);
    EXPECT_EQ(errno, 0);
    EXPECT_EQ(os_socket_recv(bogus, buf, 1), -1);
    EXPECT_EQ(errno, EBADF);
    EXPECT_EQ(os_socket_send(bogus, buf, 1), -1);
    EXPECT_EQ(errno, EBADF);

    EXPECT_EQ(os_socket_recv(0, buf, 1), -1);
    EXPECT_EQ(os_socket_send(5, nullptr, 1), -1);
    // Either missing argument triggers the same check: the first call has no handle, the second
    // has handle 5 but no data.
    EXPECT_EQ(cap.count("expr[sock && data]: chk_assert failed"), 2u);

    ipaddr a = loopback(1, 80);
    ipaddr empty {};
    cap.clear();
    EXPECT_EQ(os_socket_connect(0, &a), -1);
    EXPECT_TRUE(cap.contains("expr[sock && addr]"));
    // The empty address is found before the descriptor is used, so it does not matter what handle
    // 5 refers to.
    EXPECT_EQ(os_socket_connect(5, &empty), -1);
    EXPECT_TRUE(cap.contains("expr[!os_ipaddr_is_empty(addr)]"));
    EXPECT_FALSE(os_socket_kill(0, 2));
    EXPECT_FALSE(os_socket_exit(0));
    EXPECT_EQ(cap.count("expr[sock]: chk_assert failed"), 2u);

    // A held address of no family cannot be converted.
    ipaddr odd {};
    // The mark for a held address without a family gets past the check for an empty record. The
    // connect then has to notice that the conversion failed and return -1.
    odd.state = OS_IPADDR_HELD;
    const os_sock s = os_socket_init(OS_SOCK_TCP, 1);
    EXPECT_EQ(os_socket_connect(s, &odd), -1);
    os_socket_exit(s);
}

TEST(NetSockIo, SendFillsBufferThenWouldBlockAndNeverRaisesSigpipe)
{
    // SIGPIPE at its default: only MSG_NOSIGNAL keeps the process alive.
    struct sigaction old {};
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    // The old action is saved and put back at the end, as the signal setting belongs to the whole
    // process and other tests share it.
    sigaction(SIGPIPE, &dfl, &old);

    Pair p;
    make_pair(&p, 1);
    // A small send buffer makes the stream fill up sooner, since nothing reads on the other side.
    os_socket_ctrl(p.client, OS_SOCKET_CTRL_SET_SEND_BUFF_SIZE, 4096);
    std::vector<char> chunk(65536, 'z');
    int64_t total = 0;
    int64_t r = 0;
    // The limit keeps the test finite if sending never blocked: 10000 rounds of 64 KiB are about
    // 655 MB.
    for (int i = 0; i < 10000; ++i) {
        r = os_socket_send(p.client, chunk.data(), chunk.size());
        if (r <= 0)
            break;
        // A send may take part of the chunk, so the accepted count is added and not the chunk
        // size.
        total += r;
    }
    EXPECT_EQ(r, 0);
    EXPECT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK);
    EXPECT_GT(total, 0);
    EXPECT_EQ(os_socket_wait(p.client, OS_SOCK_WAIT_WRITE, 20), 0);

    // The peer goes away with unread data (reset): sends fail with an error, no signal.
    close(p.server);
    p.server = -1;
    int64_t last = 0;
    // The reset needs a moment to arrive, so the send is repeated. A result of 0 means that the
    // buffer is still full, and the short wait keeps the loop from spinning through its 100 tries.
    for (int i = 0; i < 100 && last >= 0; ++i) {
        last = os_socket_send(p.client, chunk.data(), 16);
        if (last == 0)
            os_socket_wait(p.client, OS_SOCK_WAIT_WRITE, 50);
    }
    EXPECT_EQ(last, -1);
    EXPECT_TRUE(errno == EPIPE || errno == ECONNRESET) << errno;
    sigaction(SIGPIPE, &old, nullptr);
}

TEST(NetSockIo, KillAndExit)
{
    zqtest::LogCapture cap;
    // A failed kill is logged at the verbose level, so the capture has to be opened that far to
    // see the line checked below.
    cap.set_level(LOG2_VERB);
    Pair p;
    make_pair(&p, 1);
    EXPECT_TRUE(os_socket_kill(p.client, 1));  // send side: the peer sees the end
    char buf[4];
    EXPECT_EQ(read(p.server, buf, sizeof(buf)), 0);
    EXPECT_TRUE(os_socket_kill(p.client, 0));
    // The value 7 is accepted on a connected socket like 0 and 1, so an unknown direction does not
    // count as an error.
    EXPECT_TRUE(os_socket_kill(p.client, 7));

    const os_sock idle = os_socket_init(OS_SOCK_TCP, 1);
    EXPECT_FALSE(os_socket_kill(idle, 2));  // not connected
    EXPECT_TRUE(cap.contains(LOG2_VERB, "kill: "));
    // 107 is ENOTCONN on Linux: a socket without a peer has no direction to shut down.
    EXPECT_TRUE(cap.contains("failed, eno: 107 error: "));
    EXPECT_TRUE(os_socket_exit(idle));

    // Closing a handle twice: the second close fails and logs.
    const os_sock twice = os_socket_init(OS_SOCK_UDP, 1);
    ASSERT_TRUE(os_socket_exit(twice));
    // The test opens no descriptor between the two closes, so the number is still unused and the
    // system answers with EBADF, which is 9.
    EXPECT_FALSE(os_socket_exit(twice));
    EXPECT_TRUE(cap.contains(LOG2_ERR, "failed, errno: 9\n"));
}

TEST(NetSockWait, ArgumentsAndDescriptorState)
{
    zqtest::LogCapture cap;
    EXPECT_EQ(os_socket_wait(0, 1, 0), -1);
    EXPECT_TRUE(cap.contains("expr[sock]: chk_assert failed"));
    // Descriptor 2^40 - 1 has its low 32 bits set and becomes -1 as an int. The check catches such
    // a handle before it gets to the system.
    EXPECT_EQ(os_socket_wait(static_cast<os_sock>(1) << 40, 1, 0), -1);
    EXPECT_TRUE(cap.contains("expr[fd >= 0]: chk_assert failed"));

    // A closed descriptor fails the wait.
    const os_sock s = os_socket_init(OS_SOCK_UDP, 1);
    os_socket_exit(s);
    cap.clear();
    // The closed descriptor is reported as an error and not as "not ready", so a caller does not
    // wait on it for ever.
    EXPECT_EQ(os_socket_wait(s, OS_SOCK_WAIT_READ, 0), -1);
    EXPECT_EQ(errno, EBADF);

}

// select(2) as oracle of the readiness reported for sockets in many states.
int32_t select_events(int fd, int32_t events)
{
    // The answer has the same bits as os_socket_wait, so the two can be compared directly. An
    // fd_set holds descriptors below 1024, which limits this function to low numbers.
    fd_set r;
    fd_set w;
    FD_ZERO(&r);
    FD_ZERO(&w);
    if (events & OS_SOCK_WAIT_READ)
        FD_SET(fd, &r);
    if (events & OS_SOCK_WAIT_WRITE)
        FD_SET(fd, &w);
    // A time of zero makes select look once and return, just as the wait it is compared with uses
    // 0.
    timeval tv {0, 0};
    if (select(fd + 1, &r, &w, nullptr, &tv) < 0)
        return -1;
    return (FD_ISSET(fd, &r) ? OS_SOCK_WAIT_READ : 0) | (FD_ISSET(fd, &w) ? OS_SOCK_WAIT_WRITE : 0);
}

TEST(NetSockWait, ReadinessAgreesWithSelect)
{
    struct State {
        std::string name;
        os_sock sock;
    };
    std::vector<State> states;
    std::vector<int> extra_fds;
    // The reverse of fd_of, for descriptors that were opened directly.
    auto handle = [](int fd) { return static_cast<os_sock>(fd) + 1; };

    states.push_back({"fresh tcp", os_socket_init(OS_SOCK_TCP, 1)});
    states.push_back({"fresh udp", os_socket_init(OS_SOCK_UDP, 1)});
    ipaddr laddr {};
    const int lfd = listener(1, &laddr);
    extra_fds.push_back(lfd);
    states.push_back({"idle listener", handle(lfd)});
    ipaddr laddr2 {};
    const int lfd2 = listener(1, &laddr2);
    extra_fds.push_back(lfd2);
    // The connection stays in the queue while its listener is recorded, but it is accepted before
    // the states are compared. From then on the accepted descriptor keeps the client connected.
    const os_sock c = os_socket_init(OS_SOCK_TCP, 1);
    ASSERT_EQ(connect_until(c, &laddr2, 20, 100), 1);
    states.push_back({"listener with a connection", handle(lfd2)});
    const int a = accept_one(lfd2);
    extra_fds.push_back(a);
    states.push_back({"connected idle", c});
    Pair with_data;
    make_pair(&with_data, 1);
    ASSERT_EQ(write(with_data.server, "d", 1), 1);
    states.push_back({"connected with data", with_data.client});
    Pair shut;
    make_pair(&shut, 1);
    shutdown(shut.server, SHUT_WR);
    states.push_back({"peer sent FIN", shut.client});
    Pair own_shut;
    make_pair(&own_shut, 1);
    // Both directions are shut down on this side. Select counts a hang-up as readable, so the wait
    // has to do the same to agree.
    shutdown(fd_of(own_shut.client), SHUT_RDWR);
    states.push_back({"shut down here", own_shut.client});
    usleep(50 * 1000);  // let the loopback deliver

    for (const auto& st : states) {
        // The values 1 to 3 ask for reading, writing and both. No call in the loop reads or writes
        // data, so the state of the sockets is the same for both sides of the comparison.
        for (int32_t ev = 1; ev <= 3; ++ev) {
            const int32_t want = select_events(fd_of(st.sock), ev);
            EXPECT_EQ(os_socket_wait(st.sock, ev, 0), want) << st.name << " events " << ev;
        }
    }
    for (const auto& st : states)
        if (st.sock != handle(lfd) && st.sock != handle(lfd2) && st.sock != with_data.client &&
            st.sock != shut.client && st.sock != own_shut.client)
            os_socket_exit(st.sock);
    for (int fd : extra_fds)
        close(fd);
}

TEST(NetSockWait, DescriptorsAbove1024)
{
    rlimit rl {};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &rl), 0);
    // The limit has to lie above 2050, the highest number requested below, with some room for
    // descriptors that are already in use.
    const rlim_t want = 2100;
    if (rl.rlim_cur < want) {
        rlimit raised = rl;
        // An ordinary process can raise its soft limit up to the hard one. If that is too low, the
        // test is skipped and not failed.
        raised.rlim_cur = std::min<rlim_t>(want, rl.rlim_max);
        if (raised.rlim_cur < want || setrlimit(RLIMIT_NOFILE, &raised) != 0)
            GTEST_SKIP() << "cannot raise the open-file limit to " << want;
    }
    Pair p;
    make_pair(&p, 1);
    // Gives the lowest free descriptor from 2000 on for the same socket. An fd_set cannot hold
    // such a number, so a wait built on select would fail here.
    const int high = fcntl(fd_of(p.client), F_DUPFD_CLOEXEC, 2000);
    ASSERT_GE(high, 2000);
    const os_sock hs = static_cast<os_sock>(high) + 1;
    EXPECT_EQ(os_socket_wait(hs, OS_SOCK_WAIT_READ, 10), 0);
    ASSERT_EQ(write(p.server, "x", 1), 1);
    EXPECT_EQ(os_socket_wait(hs, OS_SOCK_WAIT_READ | OS_SOCK_WAIT_WRITE, 2000), 3);
    char c = 0;
    EXPECT_EQ(os_socket_recv(hs, &c, 1), 1);
    EXPECT_EQ(c, 'x');

    // A connect refusal on a high descriptor shows through the wait as well.
    const os_sock s = os_socket_init(OS_SOCK_TCP, 1);
    const int hfd = fcntl(fd_of(s), F_DUPFD_CLOEXEC, 2050);
    ASSERT_GE(hfd, 2050);
    // The duplicate keeps the socket open and shares its non-blocking mode, so the high number
    // alone can carry on with the connect.
    close(fd_of(s));
    const os_sock h2 = static_cast<os_sock>(hfd) + 1;
    const ipaddr addr = closed_port(1);
    if (os_socket_connect(h2, &addr) == 0) {
        EXPECT_EQ(os_socket_wait(h2, OS_SOCK_WAIT_WRITE, 5000), -1);
        EXPECT_EQ(errno, ECONNREFUSED);
    }
    os_socket_exit(h2);
    close(high);
    // The limit applies to the whole process, so later tests get the old one back.
    setrlimit(RLIMIT_NOFILE, &rl);
}

TEST(NetUdp, ConnectedSocketSendsToLoopback)
{
    // os_udp_open gets the host as text and no family, so the round with "::1" shows that it works
    // out the family from the address.
    for (int32_t family : {1, 2}) {
        ipaddr addr {};
        const int rfd = bound(family, SOCK_DGRAM, &addr);
        const char* host = family == 1 ? "127.0.0.1" : "::1";
        const os_sock s = os_udp_open(host, addr.port);
        ASSERT_NE(s, 0u) << host;
        EXPECT_NE(fcntl(fd_of(s), F_GETFD) & FD_CLOEXEC, 0);
        EXPECT_EQ(os_udp_send(s, "record", 6), 6);
        char buf[16] = {};
        pollfd pf {rfd, POLLIN, 0};
        ASSERT_EQ(poll(&pf, 1, 2000), 1);
        EXPECT_EQ(recv(rfd, buf, sizeof(buf), 0), 6);
        EXPECT_STREQ(buf, "record");
        // A negative length is refused before it could be taken for a huge unsigned size.
        EXPECT_EQ(os_udp_send(s, "x", -1), -1);
        os_udp_close(s);
        close(rfd);
    }
    os_udp_close(0);  // nothing to close
}

TEST(NetUdp, SocketLayerDatagramsAndRefusedPort)
{
    ipaddr addr {};
    const int rfd = bound(1, SOCK_DGRAM, &addr);
    const os_sock s = os_socket_init(OS_SOCK_UDP, 1);
    // A datagram socket needs no handshake: the connect just stores the peer and gives 1 at once.
    ASSERT_EQ(os_socket_connect(s, &addr), 1);
    EXPECT_EQ(os_socket_send(s, "d1", 2), 2);
    EXPECT_EQ(os_socket_send(s, "dd2", 3), 3);

    const os_sock r = static_cast<os_sock>(rfd) + 1;
    // The helper returns a blocking socket. Without this the third receive below would wait for
    // ever and not report 0.
    ASSERT_TRUE(os_socket_ctrl(r, OS_SOCKET_CTRL_SET_BLOCK, false));
    char buf[8] = {};
    EXPECT_EQ(os_socket_wait(r, OS_SOCK_WAIT_READ, 2000), 1);
    // The buffer has room for both messages, 2 and 3 bytes, yet they arrive one by one, so the
    // boundaries between datagrams are kept.
    EXPECT_EQ(os_socket_recv(r, buf, sizeof(buf)), 2);  // one datagram per call
    EXPECT_EQ(os_socket_recv(r, buf, sizeof(buf)), 3);
    EXPECT_EQ(os_socket_recv(r, buf, sizeof(buf)), 0);
    EXPECT_EQ(errno, EAGAIN);
    os_socket_exit(s);
    close(rfd);

    // A datagram to a closed port: the port-unreachable answer becomes the socket's pending
    // error, which the wait reports in errno.
    ipaddr closed {};
    close(bound(1, SOCK_DGRAM, &closed));
    const os_sock c = os_socket_init(OS_SOCK_UDP, 1);
    ASSERT_EQ(os_socket_connect(c, &closed), 1);
    // The send succeeds although nobody listens, because the answer from the closed port comes
    // later.
    EXPECT_EQ(os_socket_send(c, "lost", 4), 4);
    errno = 0;
    int32_t w = 0;
    // Waits up to two seconds in 20 slices, and stops as soon as the error shows.
    for (int i = 0; i < 20 && w == 0; ++i)
        w = os_socket_wait(c, OS_SOCK_WAIT_READ, 100);
    EXPECT_EQ(w, -1);
    EXPECT_EQ(errno, ECONNREFUSED);
    os_socket_exit(c);
}

TEST(NetLocal, StreamAndAbstractSockets)
{
    // mkdtemp replaces the six X characters in place, so the array must be writable. A directory
    // of its own keeps the socket path from meeting an existing file.
    char dir[] = "/tmp/zq_net_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string path = std::string(dir) + "/s";
    for (int abstract = 0; abstract <= 1; ++abstract) {
        ipaddr addr {};
        unixaddr u {};
        u.abstract = static_cast<uint8_t>(abstract);
        snprintf(u.path, sizeof(u.path), "%s", abstract ? "zq-net-test-abstract" : path.c_str());
        os_ipaddr_unix_set(&addr, &u);

        const int lfd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_storage ss;
        const int32_t len = os_sockaddr_load(&ss, &addr);
        // The full structure size is used for the abstract name too. On Linux the length is part
        // of such a name, so bind and connect must use the same one to meet.
        ASSERT_EQ(len, static_cast<int32_t>(sizeof(sockaddr_un)));
        ASSERT_EQ(bind(lfd, reinterpret_cast<sockaddr*>(&ss), static_cast<socklen_t>(len)), 0)
            << strerror(errno);
        ASSERT_EQ(listen(lfd, 4), 0);

        // The TCP type with family 3 gives a local stream socket.
        const os_sock s = os_socket_init(OS_SOCK_TCP, 3);
        ASSERT_NE(s, 0u);
        ASSERT_EQ(connect_until(s, &addr, 10, 100), 1) << abstract;
        const int afd = accept_one(lfd);
        ASSERT_GE(afd, 0);
        EXPECT_EQ(os_socket_send(s, "hi", 2), 2);
        char buf[4] = {};
        EXPECT_EQ(read(afd, buf, sizeof(buf)), 2);

        // The peer name the system reports reads back as the same path.
        socklen_t sl = sizeof(ss);
        ASSERT_EQ(getpeername(fd_of(s), reinterpret_cast<sockaddr*>(&ss), &sl), 0);
        ipaddr peer {};
        EXPECT_GT(os_sockaddr_save(&peer, reinterpret_cast<sockaddr*>(&ss)), 0);
        EXPECT_EQ(peer.un.abstract, abstract);
        EXPECT_STREQ(peer.un.path, u.path);
        char text[OS_IPADDR_CSTR_MAXN + 64];
        EXPECT_STREQ(os_ipaddr_cstr(&peer, text, sizeof(text)), u.path);

        close(afd);
        close(lfd);
        os_socket_exit(s);
    }
    // A bound local socket leaves its file behind after the close. It must go first, since rmdir
    // removes an empty directory only; the abstract name leaves no file.
    unlink(path.c_str());
    rmdir(dir);
}

TEST(NetNamePipe, ReadAndWriteThroughDescriptors)
{
    int a[2];
    ASSERT_EQ(pipe2(a, O_CLOEXEC), 0);
    // The writing end comes first in the structure and the reading end second, the reverse of the
    // order in which pipe2 returns them.
    os_name_pipe_cli h {a[1], a[0]};
    EXPECT_EQ(os_name_pipe_cli_write(&h, "frame", 5), 5);
    char buf[8] = {};
    EXPECT_EQ(os_name_pipe_cli_read(&h, buf, sizeof(buf)), 5);
    EXPECT_STREQ(buf, "frame");
    close(a[1]);
    // With the writing end closed and the data consumed, the read gives 0 for the end. After the
    // reading end is closed too, the same call gives -1.
    EXPECT_EQ(os_name_pipe_cli_read(&h, buf, sizeof(buf)), 0);
    close(a[0]);
    EXPECT_EQ(os_name_pipe_cli_read(&h, buf, sizeof(buf)), -1);
}

TEST(NetEnv, IgnoresSigpipe)
{
    struct sigaction old {};
    // A null new action just queries. The old setting is put back at the end so that the ignored
    // signal does not carry over into other tests.
    sigaction(SIGPIPE, nullptr, &old);
    EXPECT_EQ(os_socket_init_env(), 1);
    struct sigaction now {};
    sigaction(SIGPIPE, nullptr, &now);
    EXPECT_EQ(now.sa_handler, SIG_IGN);
    sigaction(SIGPIPE, &old, nullptr);
}

// /sys/class/net as oracle: every Ethernet-style address above 0xffffff, once per interface.
TEST(NetMac, ListMatchesSysfs)
{
    std::vector<uint64_t> want;
    DIR* d = opendir("/sys/class/net");
    ASSERT_NE(d, nullptr);
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.')
            continue;
        const std::string base = std::string("/sys/class/net/") + e->d_name;
        std::ifstream len_in(base + "/addr_len");
        std::ifstream addr_in(base + "/address");
        int len = 0;
        std::string text;
        // Devices with another address length are skipped, as are entries that cannot be read. The
        // loopback device reports six zero bytes and gets through here, to be dropped by the value
        // test below.
        if (!(len_in >> len) || !(addr_in >> text) || len != 6)
            continue;
        unsigned b[6];
        if (sscanf(text.c_str(), "%x:%x:%x:%x:%x:%x", &b[0], &b[1], &b[2], &b[3], &b[4],
                   &b[5]) != 6)
            continue;
        uint64_t v = 0;
        // The first byte ends up highest: 02:00:00:00:00:01 becomes 0x020000000001.
        for (unsigned x : b)
            v = (v << 8) | x;
        // A value up to 0xffffff has three leading zero bytes, so it has no vendor part.
        if (v > 0xffffff)
            want.push_back(v);
    }
    closedir(d);

    zqtest::LogCapture cap;
    cap.set_level(LOG2_VERB);
    u64_array* list = os_mac_get_all();
    ASSERT_NE(list, nullptr);
    // The items are copied out so that the list can be freed before the checks, whatever they
    // find.
    std::vector<uint64_t> got(list->items, list->items + list->count);
    u64_array_free(list);
    // The order of interfaces may differ between the two sources. Sorting removes that difference
    // but keeps duplicates, so a device listed twice would still be noticed.
    std::sort(want.begin(), want.end());
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, want);
    EXPECT_TRUE(cap.contains("interface num is intrface="));
    EXPECT_TRUE(cap.contains("net device lo\n"));
    // The zero address of the loopback device is logged although it is not in the list, so the log
    // comes before the filter.
    EXPECT_TRUE(cap.contains("mac=00:00:00:00:00:00\n"));
}

// In a new network namespace only the loopback interface exists: the list is empty.
TEST(NetMac, LoopbackOnlyHostGivesEmptyList)
{
    // The new namespace is entered in a child process, so the test process and the tests after it
    // keep their network.
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // Entering a namespace needs a privilege. Code 77 stands for "not allowed" and turns into
        // a skip in the parent.
        if (unshare(CLONE_NEWNET) != 0)
            _exit(77);
        u64_array* list = os_mac_get_all();
        if (list == nullptr)
            _exit(2);
        // The exit code carries the result: 0 for an empty list, 3 for one with entries, and 2
        // above for a null pointer. An empty list must still be a real object that can be freed.
        const int code = list->count == 0 ? 0 : 3;
        u64_array_free(list);
        // _exit ends the child without the exit handlers and buffered output copied from the
        // parent, which would otherwise run or print twice.
        _exit(code);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77)
        GTEST_SKIP() << "no permission for a network namespace";
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
