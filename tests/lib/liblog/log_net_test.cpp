// Remote syslog output: datagrams checked byte for byte on a loopback socket, rsyslog run in the
// foreground reading UDP and TCP lines, and dead or stalled hosts that must not stall logging.
#include "liblog/log2.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

// Passed to posix_spawnp, so that rsyslogd runs with the environment of the test.
extern char** environ;
namespace fs = std::filesystem;

namespace {

// The address belongs to the caller's string. A temporary built in the ioctl call lives until that
// full expression ends, long enough for the command to read it.
uint64_t arg(const std::string& s)
{
    return reinterpret_cast<uint64_t>(s.c_str());
}

// Binds to a free loopback port and reports its number through port. The caller owns the
// descriptor, and closing it at once leaves a port number on which nobody listens.
int bound_socket(int type, uint16_t* port, int rcvbuf = 0)
{
    const int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
    // Set before listen(), because accepted TCP connections take their buffer size from the
    // listening socket.
    if (rcvbuf > 0)
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof(rcvbuf));
    // The zeroed port asks the kernel to pick a free one; getsockname then reads back which it
    // was.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    socklen_t len = sizeof(a);
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    *port = ntohs(a.sin_port);
    return fd;
}

// Waits at most ms milliseconds; a time-out or an error gives an empty string. The text is built
// with its length, so the NUL at the end of a datagram stays in it for the caller to check.
std::string recv_dgram(int fd, int ms = 3000)
{
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, ms) <= 0)
        return {};
    char buf[4096];
    const ssize_t n = recv(fd, buf, sizeof(buf), 0);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// Builds the host field the datagrams are expected to carry: an empty name or "(none)" becomes
// "unknown", and longer names are cut to 32 characters. The buffer is zeroed and one byte is held
// back, so the name is terminated even when it is cut.
std::string host_name()
{
    char h[256] = {};
    gethostname(h, sizeof(h) - 1);
    std::string s = h;
    if (s.empty() || s == "(none)")
        s = "unknown";
    return s.substr(0, 32);
}

class SyslogTest : public testing::Test {
protected:
    void SetUp() override
    {
        log2_outputs_install();
        ctx_ = log2_ctx_new();
        log2_ioctl(ctx_, LOG2_CMD_CON_ON, 0, 0);
        log2_ioctl(ctx_, LOG2_CMD_LEVEL, 9, 0);
    }
    void TearDown() override { log2_exit(ctx_); }
    // May be called again on the same context to move the output to another host, as the rsyslog
    // test does. A failed assertion leaves this helper but not the test that called it.
    void open(const std::string& url)
    {
        ASSERT_EQ(log2_ioctl(ctx_, LOG2_CMD_SYSLOG, arg(url), 0), 0) << url;
        log2_ioctl(ctx_, LOG2_CMD_SYSLOG_ON, 1, 0);
    }
    log2_ctx* ctx_ = nullptr;
};

TEST_F(SyslogTest, DatagramsCarryPriTagPrefixSkipThe800CutAndANul)
{
    uint16_t port = 0;
    const int rx = bound_socket(SOCK_DGRAM, &port);
    open("udp://127.0.0.1:" + std::to_string(port));
    const std::string pid = std::to_string(getpid());
    // The day is padded with a space ("Jan  5"), hence [ 1-3] for its first character. The time is
    // required in every row, including the one with flags 0, so the header doesn't depend on the
    // time flags.
    const std::string head = "^<(\\d+)>[A-Z][a-z]{2} [ 1-3]\\d \\d\\d:\\d\\d:\\d\\d " + host_name() + " ";
    // 1000 characters go in and 799 plus the newline are expected, so the 800 bytes cover the text
    // after "tag[pid]: " and leave the header out.
    const std::string long_msg(1000, 'L');
    struct Case {
        int32_t level;
        uint32_t flags;
        const char* tag;
        std::string msg;
        // A syslog PRI is facility * 8 + severity. The rows use facility 1 (user), so critical is
        // 8 + 2 = 10 and debug 8 + 7 = 15. The verbose level and the unknown level 9 are expected
        // as debug too.
        int pri;
        std::string body;  // what follows "tag[pid]: "
    } cases[] = {
        {LOG2_CRIT | LOG2_NOEXIT, LOG2_F_TIME, "net1", "crit line", 10, "crit line\n"},
        {LOG2_ERR | LOG2_ERRNO, LOG2_F_TIME, "net1", "err line: ", 11, "err line: "},
        {LOG2_WARN, LOG2_F_TIME, "net1", "warn", 12, "warn\n"},
        {LOG2_NOTI, LOG2_F_TIME_MS, "net1", "noti", 13, "noti\n"},
        {LOG2_INFO, 0, "net1", "info", 14, "info\n"},
        {LOG2_DBG, LOG2_F_TIME | LOG2_F_FUNC, "net1", "dbg", 15, "fn(): dbg\n"},
        {LOG2_VERB, LOG2_F_TIME, "", "verb", 15, "verb\n"},
        {9, LOG2_F_TIME, "net1", "no row", 15, "no row\n"},
        {LOG2_INFO, LOG2_F_TIME, "net1", long_msg, 14, std::string(799, 'L') + "\n"},
    };
    for (const Case& c : cases) {
        log2_ioctl(ctx_, LOG2_CMD_FLAGS, c.flags, 0);
        // True for the message that ends in a space, which is the ERRNO row: it is sent without a
        // newline so that the errno text can follow it.
        const bool has_nl = c.msg.back() == ' ';
        log2_printf(ctx_, c.level, c.tag, "f.cpp", 1, "fn", has_nl ? "%s" : "%s\n", c.msg.c_str());
        const std::string d = recv_dgram(rx);
        ASSERT_FALSE(d.empty()) << c.msg;
        ASSERT_EQ(d.back(), '\0') << "the datagram ends with NUL";
        std::smatch m;
        // The NUL is taken off before matching, since the expected bodies don't contain it.
        const std::string text = d.substr(0, d.size() - 1);
        ASSERT_TRUE(std::regex_search(text, m, std::regex(head))) << text;
        EXPECT_EQ(std::stoi(m[1].str()), c.pri) << text;
        // An empty tag is expected to be replaced by the word "tag".
        const std::string tag = c.tag[0] != '\0' ? c.tag : "tag";
        // The pattern is anchored at the start, so the length of the match is also the offset
        // where the tag begins.
        const std::string rest = text.substr(static_cast<size_t>(m[0].length()));
        // The errno text depends on what errno held, so this row is compared up to the message;
        // the others must match to the last byte.
        if ((c.level & LOG2_ERRNO) != 0)
            EXPECT_EQ(rest.rfind(tag + "[" + pid + "]: " + c.body, 0), 0u) << rest;
        else
            EXPECT_EQ(rest, tag + "[" + pid + "]: " + c.body);
    }
    close(rx);
}

TEST_F(SyslogTest, UrlWithoutHostIsRefused)
{
    // Holds back what the refused commands print. The two URLs cover a port without a host and a
    // plain path without a scheme.
    testing::internal::CaptureStderr();
    EXPECT_EQ(log2_ioctl(ctx_, LOG2_CMD_SYSLOG, arg(std::string("udp://:514")), 0), -1);
    EXPECT_EQ(log2_ioctl(ctx_, LOG2_CMD_SYSLOG, arg(std::string("/var/log/x")), 0), -1);
    testing::internal::GetCapturedStderr();
}

// rsyslog in the foreground with its own configuration: UDP and TCP inputs on loopback and a
// template of PRI, host, tag and message.
class Rsyslog {
public:
    explicit Rsyslog(const fs::path& dir) : dir_(dir)
    {
        int u = bound_socket(SOCK_DGRAM, &udp_);
        int t = bound_socket(SOCK_STREAM, &tcp_);
        // The sockets served to find free port numbers and must be closed before the start,
        // because rsyslogd binds the same numbers itself.
        close(u);
        close(t);
        // The stream is a temporary, so the configuration is flushed and closed before the daemon
        // is spawned.
        std::ofstream(dir / "rs.conf") << "global(workDirectory=\"" << dir.string() << "\")\n"
                                       << "module(load=\"imudp\")\nmodule(load=\"imtcp\")\n"
                                       << "input(type=\"imudp\" address=\"127.0.0.1\" port=\"" << udp_ << "\")\n"
                                       << "input(type=\"imtcp\" address=\"127.0.0.1\" port=\"" << tcp_ << "\")\n"
                                       << "template(name=\"t\" type=\"string\" "
                                          "string=\"%PRI%|%HOSTNAME%|%syslogtag%|%msg%\\n\")\n"
                                       << "action(type=\"omfile\" file=\"" << (dir / "out.txt").string()
                                       << "\" template=\"t\")\n";
        const std::string conf = (dir / "rs.conf").string();
        const std::string pidf = (dir / "rs.pid").string();
        // "-n" keeps rsyslogd in the foreground, so pid_ is the daemon itself and the destructor
        // can signal and reap it. "-i" puts the pid file in the test's own directory, away from a
        // daemon of the system.
        const char* argv[] = {"rsyslogd", "-n", "-f", conf.c_str(), "-i", pidf.c_str(), nullptr};
        posix_spawnp(&pid_, "rsyslogd", nullptr, nullptr, const_cast<char**>(argv), environ);
        // Ready once its TCP input accepts.
        for (int i = 0; i < 100 && pid_ > 0; ++i) {
            const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            a.sin_port = htons(tcp_);
            const bool up = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
            close(fd);
            if (up) {
                ready_ = true;
                break;
            }
            usleep(50000);
        }
    }
    // Waits for the process to end, so that the daemon no longer writes to the directory when the
    // test removes it.
    ~Rsyslog()
    {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            int st = 0;
            waitpid(pid_, &st, 0);
        }
    }
    bool ready() const { return ready_; }
    uint16_t udp() const { return udp_; }
    uint16_t tcp() const { return tcp_; }
    // The output lines once at least n arrived (bounded wait).
    std::vector<std::string> lines(size_t n)
    {
        std::vector<std::string> out;
        for (int i = 0; i < 100; ++i) {
            // Each round reads the whole file again, so earlier results have to go or lines would
            // be counted twice. After about 5 seconds the lines found so far are returned,
            // possibly fewer than n, and the caller checks the size.
            out.clear();
            std::ifstream in(dir_ / "out.txt");
            for (std::string l; std::getline(in, l);)
                out.push_back(l);
            if (out.size() >= n)
                break;
            usleep(50000);
        }
        return out;
    }

private:
    fs::path dir_;
    // -1 means there is no process, and the destructor then signals nothing.
    pid_t pid_ = -1;
    uint16_t udp_ = 0;
    uint16_t tcp_ = 0;
    bool ready_ = false;
};

TEST_F(SyslogTest, RsyslogReadsConsecutiveTcpLinesAndUdpLines)
{
    char tmpl[] = "/tmp/zq_rsyslog_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const fs::path dir = tmpl;
    {
        // The inner block ends the life of rs, and with it the daemon, before remove_all deletes
        // the directory.
        Rsyslog rs(dir);
        ASSERT_TRUE(rs.ready()) << "rsyslogd did not start";
        log2_ioctl(ctx_, LOG2_CMD_FLAGS, LOG2_F_TIME | LOG2_F_FUNC, 0);
        open("tcp://127.0.0.1:" + std::to_string(rs.tcp()));
        log2_printf(ctx_, LOG2_ERR, "rtag", "f.cpp", 1, "fn", "first tcp line\n");
        // The newline inside the message has to arrive as a space. Plain TCP syslog ends a record
        // at a newline, so a raw one would split this message in two and give five output lines
        // instead of four.
        log2_printf(ctx_, LOG2_WARN, "rtag", "f.cpp", 1, "fn", "two\nparts\n");
        log2_printf(ctx_, LOG2_INFO, "rtag", "f.cpp", 1, "fn", "third\n");
        // The same context moves from TCP to UDP here.
        open("udp://127.0.0.1:" + std::to_string(rs.udp()));
        log2_printf(ctx_, LOG2_NOTI, "utag", "f.cpp", 1, "fn", "over udp\n");
        const auto ls = rs.lines(4);
        ASSERT_EQ(ls.size(), 4u);
        const std::string h = host_name();
        const std::string pid = std::to_string(getpid());
        // The expected PRI values are again 8 plus the severity: 11 for error, 12 for warning, 14
        // for info and 13 for notice.
        std::vector<std::string> want = {
            "11|" + h + "|rtag[" + pid + "]:| fn(): first tcp line",
            "12|" + h + "|rtag[" + pid + "]:| fn(): two parts",
            "14|" + h + "|rtag[" + pid + "]:| fn(): third",
            "13|" + h + "|utag[" + pid + "]:| fn(): over udp",
        };
        // UDP and TCP inputs are separate threads of rsyslog: compare as sets of lines.
        std::vector<std::string> got = ls;
        std::sort(got.begin(), got.end());
        std::sort(want.begin(), want.end());
        EXPECT_EQ(got, want);
        // The TCP lines arrive in order.
        std::vector<std::string> tcp;
        // The tag tells the transports apart: "rtag" went over TCP and "utag" over UDP. Order is
        // checked for the TCP lines alone, as a single stream keeps it.
        for (const auto& l : ls)
            if (l.find("rtag") != std::string::npos)
                tcp.push_back(l);
        ASSERT_EQ(tcp.size(), 3u);
        EXPECT_NE(tcp[0].find("first"), std::string::npos);
        EXPECT_NE(tcp[2].find("third"), std::string::npos);
    }
    fs::remove_all(dir);
}

TEST_F(SyslogTest, DeadOrStalledHostsLetAThousandLinesFinishQuickly)
{
    uint16_t dead_udp = 0;
    uint16_t dead_tcp = 0;
    // Bound and closed at once, which leaves a port without a receiver; a TCP connect to it on
    // loopback is refused immediately.
    close(bound_socket(SOCK_DGRAM, &dead_udp));
    close(bound_socket(SOCK_STREAM, &dead_tcp));
    uint16_t stall = 0;
    // A server that accepts nothing and reads nothing, with a tiny receive buffer.
    const int lfd = bound_socket(SOCK_STREAM, &stall, 2048);
    // The kernel completes the handshake for a listening socket without accept(), so the connect
    // succeeds and it is the sends that stall.
    listen(lfd, 1);
    // 8000 lines of more than 700 bytes make over 5.6 million bytes, more than the 4 MiB the send
    // buffer can grow to.
    const std::string big(700, 's');
    struct Case {
        std::string url;
        int lines;
        // The limit of 3 for 1000 lines to the dead TCP port means the logger may not try a new
        // connection for each line.
        size_t max_failures;  // connection failure messages
        bool stalls;          // the sends must have hit their time limit
    } cases[] = {
        {"udp://127.0.0.1:" + std::to_string(dead_udp), 1000, 1000, false},
        {"tcp://127.0.0.1:" + std::to_string(dead_tcp), 1000, 3, false},
        // Enough lines to fill the sender's buffer (it grows to 4 MiB) behind a host that never reads.
        {"tcp://127.0.0.1:" + std::to_string(stall), 8000, 1000, true},
    };
    for (const Case& c : cases) {
        open(c.url);
        // Starts after open(), so the messages counted below come from logging the lines.
        testing::internal::CaptureStderr();
        const auto t0 = std::chrono::steady_clock::now();
        for (int i = 0; i < c.lines; ++i)
            log2_printf(ctx_, LOG2_INFO, "d", "f.cpp", 1, "fn", "%d %s\n", i, big.c_str());
        const auto secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_LT(secs, 5.0) << c.url;
        size_t fails = 0;
        for (size_t at = err.find("failed to connect"); at != std::string::npos; at = err.find("failed to connect", at + 1))
            ++fails;
        EXPECT_LE(fails, c.max_failures) << c.url << "\n" << err.substr(0, 500);
        if (c.stalls) {
            // The stalled connection was given up (and the host then refused or timed out).
            EXPECT_FALSE(err.empty()) << c.url;
        }
    }
    // Kept open until all cases are done, since the stalled case needs the port to go on
    // listening.
    close(lfd);
}

}  // namespace
