// Loopback peers for network tests: listeners on ephemeral ports, a scripted byte exchange,
// a relay, child processes for real peer tools (proxies, openssl s_server) and small helpers.
// Include it as "support/net_peer.h". Every wait is bounded.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace zqtest {

// A listening TCP socket on 127.0.0.1 (or ::1) with an ephemeral port.
class Listener {
public:
    explicit Listener(bool v6 = false, int backlog = 16);
    ~Listener();
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;
    uint16_t port() const { return port_; }
    int fd() const { return fd_; }
    // An accepted connection within timeout_ms, or -1.
    int accept(int timeout_ms) const;

private:
    int fd_ = -1;
    uint16_t port_ = 0;
};

// A port of 127.0.0.1 (or ::1) that nothing listens on right now.
uint16_t free_port(bool v6 = false);
// Waits (bounded) until a TCP connect to 127.0.0.1:port (or [::1]:port) succeeds.
bool wait_port(uint16_t port, int timeout_ms, bool v6 = false);
// Whether the first address of "localhost" is ::1 (so servers for that name listen there).
bool localhost_is_v6();

// Reads exactly n bytes within timeout_ms (less on close or time-out); the count.
size_t read_exact(int fd, void* buf, size_t n, int timeout_ms);
bool write_all(int fd, const void* buf, size_t n);
// Reads until the peer closes or timeout_ms passes.
std::string read_until_close(int fd, int timeout_ms);
// Closes with a reset (SO_LINGER 0).
void close_reset(int fd);

// Unsets http_proxy, https_proxy, all_proxy and ZQ_PROXY_FILE.
void clear_proxy_env();

// A fresh directory under the system's temporary directory, removed with its files at the end.
class TempDir {
public:
    TempDir();
    ~TempDir();
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }
    void write(const std::string& name, const std::string& text) const;

private:
    std::string path_;
};

// A child process; stopped (SIGTERM, then SIGKILL) when the record goes. Its standard output
// and error go to log_path (or /dev/null).
class Child {
public:
    Child(const std::vector<std::string>& argv, const std::string& log_path = "");
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    pid_t pid() const { return pid_; }
    bool running();
    void stop();

private:
    pid_t pid_ = -1;
};

// Runs a shell command; its exit status (or -1).
int run_shell(const std::string& cmd);

// A server thread that accepts connections of a listener and hands each to a handler, until it
// is destroyed. Counts the accepted connections.
class Server {
public:
    using handler = std::function<void(int fd, int index)>;
    Server(Listener& l, handler h);
    ~Server();
    int accepted() const { return accepted_.load(); }

private:
    Listener& l_;
    handler h_;
    std::atomic<bool> stop_ {false};
    std::atomic<int> accepted_ {0};
    std::thread t_;
};

// Echoes every byte of each connection until it closes (for Server).
void echo_handler(int fd, int index);
// Copies bytes both ways between fd and a new connection to 127.0.0.1:port (or [::1]:port)
// until either side closes. client_limit bytes from fd are forwarded, then fd is no longer read
// (0: no limit).
void relay(int fd, uint16_t port, size_t client_limit = 0, bool v6 = false);

}  // namespace zqtest
