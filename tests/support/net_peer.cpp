/*
 * Gives network tests their loopback peers: listening sockets, servers with a thread per
 * connection, child processes, and reads and writes with fixed end conditions. A Server takes
 * connections from a Listener it does not own, so the Listener must outlive it, and passes each
 * one to a handler such as echo_handler or a caller's function built on relay. Timed reads turn
 * their timeout into one deadline on a steady clock, so many small pieces cannot stretch the wait.
 * Failures come back as -1, false or a short count, not as exceptions.
 */
#include "support/net_peer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

namespace zqtest {

namespace {

int64_t mono_ms()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// True also when poll reports only a hangup or an error, whatever events asks for; the recv that
// follows then tells the caller about it.
bool wait_fd(int fd, short events, int timeout_ms)
{
    pollfd p {fd, events, 0};
    return poll(&p, 1, timeout_ms) > 0;
}

// The loopback address of the family with port into ss; its length.
socklen_t loopback_addr(uint16_t port, bool v6, sockaddr_storage* ss)
{
    *ss = {};
    if (v6) {
        auto* a = reinterpret_cast<sockaddr_in6*>(ss);
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(port);
        a->sin6_addr = in6addr_loopback;
        return sizeof *a;
    }
    auto* a = reinterpret_cast<sockaddr_in*>(ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(port);
    a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return sizeof *a;
}

// A blocking connect to the loopback address of the family; the socket or -1.
int loopback_connect(uint16_t port, bool v6)
{
    const int fd = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_storage ss;
    const socklen_t len = loopback_addr(port, v6, &ss);
    if (connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

Listener::Listener(bool v6, int backlog)
{
    fd_ = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_storage ss;
    socklen_t len = loopback_addr(0, v6, &ss);  // port 0: an ephemeral one
    if (bind(fd_, reinterpret_cast<sockaddr*>(&ss), len) != 0 || listen(fd_, backlog) != 0) {
        close(fd_);
        fd_ = -1;
        return;
    }
    // The kernel chose the port at bind, so it has to be read back from the socket.
    getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len);
    port_ = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                     : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
}

Listener::~Listener()
{
    if (fd_ >= 0)
        close(fd_);
}

int Listener::accept(int timeout_ms) const
{
    if (fd_ < 0 || !wait_fd(fd_, POLLIN, timeout_ms))
        return -1;
    return accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
}

// The port is held only while l lives; it is closed on return so that the server under test can
// bind the number.
uint16_t free_port(bool v6)
{
    Listener l(v6);
    return l.port();
}

// Each probe is a real connection closed at once, so the server being waited for sees it as a
// client that sends nothing. A timeout of 0 makes no probe.
bool wait_port(uint16_t port, int timeout_ms, bool v6)
{
    const int64_t end = mono_ms() + timeout_ms;
    while (mono_ms() < end) {
        const int fd = loopback_connect(port, v6);
        if (fd >= 0) {
            close(fd);
            return true;
        }
        usleep(20 * 1000);
    }
    return false;
}

// Only the first address the resolver returns counts, as that is the one a client normally tries
// first.
bool localhost_is_v6()
{
    addrinfo hints {};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    if (getaddrinfo("localhost", nullptr, &hints, &res) != 0 || res == nullptr)
        return false;
    const bool v6 = res->ai_family == AF_INET6;
    freeaddrinfo(res);
    return v6;
}

// A result below n means a timeout, the peer's close or an error; the bytes received until then
// are in buf.
size_t read_exact(int fd, void* buf, size_t n, int timeout_ms)
{
    const int64_t end = mono_ms() + timeout_ms;
    size_t got = 0;
    while (got < n) {
        const int64_t left = end - mono_ms();
        if (left <= 0 || !wait_fd(fd, POLLIN, static_cast<int>(left)))
            break;
        const ssize_t r = recv(fd, static_cast<char*>(buf) + got, n - got, 0);
        if (r <= 0)
            break;
        got += static_cast<size_t>(r);
    }
    return got;
}

bool write_all(int fd, const void* buf, size_t n)
{
    size_t done = 0;
    while (done < n) {
        // Without MSG_NOSIGNAL, a peer that has closed would raise SIGPIPE and end the whole test
        // process.
        const ssize_t r = send(fd, static_cast<const char*>(buf) + done, n - done, MSG_NOSIGNAL);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return false;
        done += static_cast<size_t>(r);
    }
    return true;
}

std::string read_until_close(int fd, int timeout_ms)
{
    std::string s;
    const int64_t end = mono_ms() + timeout_ms;
    char b[4096];
    for (;;) {
        const int64_t left = end - mono_ms();
        if (left <= 0 || !wait_fd(fd, POLLIN, static_cast<int>(left)))
            break;
        const ssize_t r = recv(fd, b, sizeof b, 0);
        if (r <= 0)
            break;
        s.append(b, static_cast<size_t>(r));
    }
    return s;
}

void close_reset(int fd)
{
    // Lingering switched on with a time of 0 makes close drop unsent data and send a reset instead
    // of the normal end of stream.
    linger l {1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    close(fd);
}

void clear_proxy_env()
{
    // Child processes inherit the environment, so this has to run before they are started.
    for (const char* k : {"http_proxy", "https_proxy", "all_proxy", "HTTP_PROXY", "HTTPS_PROXY",
                          "ALL_PROXY", "ZQ_PROXY_FILE"})
        unsetenv(k);
}

Child::Child(const std::vector<std::string>& argv, const std::string& log_path)
{
    // The pointers refer to argv's own strings. All allocation is done before fork, which leaves
    // the child only plain system calls before exec.
    std::vector<char*> args;
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const std::string out = log_path.empty() ? "/dev/null" : log_path;
    pid_ = fork();
    if (pid_ == 0) {
        const int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int in = open("/dev/null", O_RDONLY);
        if (fd >= 0) {
            dup2(fd, 1);
            dup2(fd, 2);
        }
        if (in >= 0)
            dup2(in, 0);
        execvp(args[0], args.data());
        // Reached only if exec failed; _exit skips the exit handlers and stream buffers copied
        // from the parent.
        _exit(127);
    }
}

Child::~Child()
{
    stop();
}

bool Child::running()
{
    if (pid_ <= 0)
        return false;
    int st = 0;
    if (waitpid(pid_, &st, WNOHANG) == pid_) {
        // The process is reaped and its pid may be reused, so it is forgotten here and stop()
        // cannot signal a stranger.
        pid_ = -1;
        return false;
    }
    return true;
}

void Child::stop()
{
    if (pid_ <= 0)
        return;
    kill(pid_, SIGTERM);
    // Up to 100 checks 10 ms apart give the process about 1 s to end by itself before SIGKILL.
    for (int i = 0; i < 100; i++) {
        int st = 0;
        if (waitpid(pid_, &st, WNOHANG) == pid_) {
            pid_ = -1;
            return;
        }
        usleep(10 * 1000);
    }
    kill(pid_, SIGKILL);
    int st = 0;
    waitpid(pid_, &st, 0);
    pid_ = -1;
}

Server::Server(Listener& l, handler h) : l_(l), h_(std::move(h))
{
    t_ = std::thread([this] {
        std::vector<std::thread> workers;
        while (!stop_.load()) {
            // The 50 ms limit lets the loop look at stop_ regularly even when nobody connects.
            const int fd = l_.accept(50);
            if (fd < 0)
                continue;
            // Connections are numbered from 0 in order of acceptance, so a handler can treat, say,
            // the first one differently.
            const int index = accepted_.fetch_add(1);
            workers.emplace_back([this, fd, index] {
                h_(fd, index);
                close(fd);
            });
        }
        // Destruction waits here for the running handlers, so a handler must return by itself.
        for (auto& w : workers)
            w.join();
    });
}

Server::~Server()
{
    stop_.store(true);
    t_.join();
}

void echo_handler(int fd, int)
{
    char b[65536];
    // Ends after 100 silent waits of 100 ms in a row, about 10 s; data starts the count again.
    for (int idle = 0; idle < 100;) {
        if (!wait_fd(fd, POLLIN, 100)) {
            idle++;
            continue;
        }
        const ssize_t r = recv(fd, b, sizeof b, 0);
        if (r <= 0 || !write_all(fd, b, static_cast<size_t>(r)))
            return;
        idle = 0;
    }
}

// Copies both ways between fd and a loopback port until one side ends or about 2 s pass in
// silence. A nonzero client_limit caps the bytes taken from the client: with 20000, a first read
// of 16384 leaves at most 3616 for the next. The caller keeps fd.
void relay(int fd, uint16_t port, size_t client_limit, bool v6)
{
    const int up = loopback_connect(port, v6);
    if (up < 0)
        return;
    size_t from_client = 0;
    char b[16384];
    for (int idle = 0; idle < 20;) {
        const bool read_client = client_limit == 0 || from_client < client_limit;
        // At the limit the client is no longer polled for data, but poll still reports its hangup;
        // want is then 0, recv returns 0 and the relay ends.
        pollfd p[2] = {{fd, static_cast<short>(read_client ? POLLIN : 0), 0}, {up, POLLIN, 0}};
        if (poll(p, 2, 100) <= 0) {
            idle++;
            continue;
        }
        idle = 0;
        if ((p[0].revents & (POLLIN | POLLHUP)) != 0) {
            size_t want = sizeof b;
            if (client_limit != 0 && client_limit - from_client < want)
                want = client_limit - from_client;
            const ssize_t r = recv(fd, b, want, 0);
            if (r <= 0 || !write_all(up, b, static_cast<size_t>(r)))
                break;
            from_client += static_cast<size_t>(r);
        }
        if ((p[1].revents & (POLLIN | POLLHUP)) != 0) {
            const ssize_t r = recv(up, b, sizeof b, 0);
            if (r <= 0 || !write_all(fd, b, static_cast<size_t>(r)))
                break;
        }
    }
    close(up);
}

}  // namespace zqtest
