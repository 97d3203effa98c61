// Thin socket layer: creation, options, non-blocking connect, shutdown, close, send and
// receive, and the named-pipe client transport.
#define LOG_TAG "pal"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdarg>
#include <cstring>

#include "libpal/basic/pal_err.h"
#include "libpal/network/pal_net.h"
#include "liblog/log2.h"

namespace {

// One call moves at most this many bytes.
constexpr uint64_t SOCK_IO_MAX = INT32_MAX;

// A handle is the descriptor plus one, so descriptor 0 becomes handle 1 and handle 0 is free to
// mean "no socket".
int fd_of(os_sock sock)
{
    return static_cast<int>(sock - 1);
}

// System socket type of a type code, or -1.
int socket_type(uint64_t type)
{
    // The bits above the low byte give the socket type, the low byte gives the protocol in
    // os_socket_proto: 0x101 is a stream socket with TCP, 0x202 a datagram socket with UDP.
    switch (type >> 8) {
    case 1:
        return SOCK_STREAM;
    case 2:
        return SOCK_DGRAM;
    case 3:
        return SOCK_RAW;
    default:
        return -1;
    }
}

// Any family other than IPv6 and Unix is treated as IPv4.
int socket_domain(int32_t family)
{
    switch (family) {
    case OS_IPADDR_IPV6:
        return AF_INET6;
    case OS_IPADDR_UNIX:
        return AF_UNIX;
    default:
        return AF_INET;
    }
}

bool set_int_opt(int fd, int level, int name, int value)
{
    return setsockopt(fd, level, name, &value, sizeof(value)) == 0;
}

// On failure the value is 0, so the getters in socket_ctrl can store it without checking first.
bool get_int_opt(int fd, int level, int name, int* value)
{
    socklen_t len = sizeof(*value);
    *value = 0;
    if (getsockopt(fd, level, name, value, &len) != 0) {
        *value = 0;
        return false;
    }
    return true;
}

bool set_block(int fd, bool block)
{
    // F_SETFL replaces all the flags it can change, so the present ones are read first and only
    // O_NONBLOCK is altered.
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0)
        return false;
    flags = block ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
    return fcntl(fd, F_SETFL, flags) == 0;
}

bool is_try_again(int e)
{
    return e == EINTR || e == EAGAIN || e == EWOULDBLOCK;
}

// The code decides which type is taken from ap, and the caller must pass exactly that: int for the
// plain setters, a string for the multicast group, and bool*, int64_t* or uint8_t* for the
// getters. A wrong type is undefined behaviour that the compiler cannot catch through the variadic
// call.
bool socket_ctrl(int fd, uint64_t code, va_list ap)
{
    int value = 0;
    switch (code) {
    case OS_SOCKET_CTRL_SET_BLOCK:
        return set_block(fd, va_arg(ap, int) != 0);
    case OS_SOCKET_CTRL_GET_BLOCK: {
        bool* pis_block = va_arg(ap, bool*);
        chk_assert(pis_block, false);
        const int flags = fcntl(fd, F_GETFL);
        *pis_block = flags >= 0 && (flags & O_NONBLOCK) == 0;
        return flags >= 0;
    }
    case OS_SOCKET_CTRL_SET_RECV_BUFF_SIZE:
        return set_int_opt(fd, SOL_SOCKET, SO_RCVBUF, va_arg(ap, int));
    case OS_SOCKET_CTRL_GET_RECV_BUFF_SIZE:
    case OS_SOCKET_CTRL_GET_SEND_BUFF_SIZE: {
        int64_t* pbuff_size = va_arg(ap, int64_t*);
        chk_assert(pbuff_size, false);
        const int name = code == OS_SOCKET_CTRL_GET_RECV_BUFF_SIZE ? SO_RCVBUF : SO_SNDBUF;
        // Linux doubles the size it is given for its own bookkeeping, so a buffer set to 65536
        // normally reads back as 131072.
        const bool ok = get_int_opt(fd, SOL_SOCKET, name, &value);
        *pbuff_size = value;
        return ok;
    }
    case OS_SOCKET_CTRL_SET_SEND_BUFF_SIZE:
        return set_int_opt(fd, SOL_SOCKET, SO_SNDBUF, va_arg(ap, int));
    case OS_SOCKET_CTRL_SET_TCP_NODELAY:
        return set_int_opt(fd, IPPROTO_TCP, TCP_NODELAY, va_arg(ap, int));
    case OS_SOCKET_CTRL_GET_TCP_NODELAY: {
        uint8_t* penable = va_arg(ap, uint8_t*);
        chk_assert(penable, false);
        const bool ok = get_int_opt(fd, IPPROTO_TCP, TCP_NODELAY, &value);
        *penable = value != 0 ? 1 : 0;
        return ok;
    }
    case OS_SOCKET_CTRL_SET_KEEPALIVE_INTVL:
        // Seconds between probes; this has an effect only once SO_KEEPALIVE is on.
        return set_int_opt(fd, IPPROTO_TCP, TCP_KEEPINTVL, va_arg(ap, int));
    case OS_SOCKET_CTRL_SET_KEEPALIVE:
        return set_int_opt(fd, SOL_SOCKET, SO_KEEPALIVE, va_arg(ap, int));
    case OS_SOCKET_CTRL_SET_NOSIGPIPE:
        // Every send of this layer passes MSG_NOSIGNAL: nothing to set on the socket.
        (void)va_arg(ap, int);
        return true;
    case OS_SOCKET_CTRL_SET_KEEPALIVE_CNT:
        return set_int_opt(fd, IPPROTO_TCP, TCP_KEEPCNT, va_arg(ap, int));
    case OS_SOCKET_CTRL_ADD_MEMBERSHIP: {
        const char* group = va_arg(ap, const char*);
        uint8_t v4[4];
        if (group == nullptr || !os_ipv4_cstr_set(v4, group))
            return false;
        ip_mreq mreq {};
        memcpy(&mreq.imr_multiaddr, v4, 4);
        // INADDR_ANY leaves the choice of the interface to the kernel.
        mreq.imr_interface.s_addr = htonl(INADDR_ANY);
        return setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mreq, sizeof(mreq)) == 0;
    }
    default:
        log_err("unknown socket ctrl: %lu\n", static_cast<unsigned long>(code));
        return false;
    }
}

}  // namespace

int32_t os_socket_init_env()
{
    // MSG_NOSIGNAL covers only the socket sends. Ignoring SIGPIPE also covers write(2) on the
    // named pipes, which then fails with EPIPE instead of ending the process. The setting is
    // process-wide and survives exec.
    struct sigaction sa {};
    sa.sa_handler = SIG_IGN;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGPIPE, &sa, nullptr);
    return 1;
}

int32_t os_socket_proto(uint64_t type, int32_t family)
{
    // Protocol 0 is a valid result here, which is why os_socket_init tests for p >= 0; only -1
    // means unknown.
    if (family == OS_IPADDR_UNIX)
        return 0;
    switch (type & 0xff) {
    case 1:
        return IPPROTO_TCP;
    case 2:
        return IPPROTO_UDP;
    case 3:
        if (family == OS_IPADDR_IPV4)
            return IPPROTO_ICMP;
        if (family == OS_IPADDR_IPV6)
            return IPPROTO_ICMPV6;
        hard_assert(0);
    default:
        return -1;
    }
}

os_sock os_socket_init(uint64_t type, int32_t family)
{
    chk_assert(type, 0);
    const int t = socket_type(type);
    const int p = os_socket_proto(type, family);
    chk_assert(t >= 0 && p >= 0, 0);
    // Both flags are set at creation, which leaves no moment in which another thread could fork
    // and exec with the descriptor still inheritable.
    const int fd = socket(socket_domain(family), t | SOCK_NONBLOCK | SOCK_CLOEXEC, p);
    chk_assert(fd >= 0, 0);
    return static_cast<os_sock>(fd) + 1;
}

bool os_socket_ctrl(os_sock sock, uint64_t code, ...)
{
    chk_assert(sock, false);
    va_list ap;
    va_start(ap, code);
    const bool ok = socket_ctrl(fd_of(sock), code, ap);
    va_end(ap);
    return ok;
}

int32_t os_socket_connect(os_sock sock, const ipaddr* addr)
{
    // Returns 1 when connected, 0 when not finished yet and -1 on failure. After a 0 the caller
    // may call again with the same address: EALREADY gives 0 once more, EISCONN gives 1.
    chk_assert(sock && addr, -1);
    chk_assert(!os_ipaddr_is_empty(addr), -1);
    sockaddr_storage ss;
    const int32_t len = os_sockaddr_load(&ss, addr);
    if (len <= 0) {
        errno = EINVAL;
        return -1;
    }
    if (connect(fd_of(sock), reinterpret_cast<const sockaddr*>(&ss),
                static_cast<socklen_t>(len)) == 0)
        return 1;
    const int e = errno;
    if (e == EISCONN)
        return 1;
    // EAGAIN comes from a Unix socket whose listener has a full queue: nothing is under way then,
    // and the next call tries afresh.
    if (e == EINPROGRESS || e == EALREADY || is_try_again(e))
        return 0;
    return -1;
}

bool os_socket_kill(os_sock sock, int32_t how)
{
    chk_assert(sock, false);
    // 0 stops reading, 1 stops writing, any other value stops both. The descriptor stays open
    // until os_socket_exit.
    const int mode = how == 0 ? SHUT_RD : (how == 1 ? SHUT_WR : SHUT_RDWR);
    if (shutdown(fd_of(sock), mode) != 0) {
        LOG2(LOG2_VERB | LOG2_ERRNO, LOG_TAG, "kill: %p failed, eno: %d error: ",
             reinterpret_cast<void*>(sock), errno);
        return false;
    }
    return true;
}

bool os_socket_exit(os_sock sock)
{
    chk_assert(sock, false);
    // Linux frees the descriptor even when close reports an error such as EINTR, so the handle
    // must not be closed again: its number may already belong to another thread's file.
    if (close(fd_of(sock)) != 0) {
        const int e = errno;
        log_err("close: %p failed, errno: %d\n", reinterpret_cast<void*>(sock), e);
        // Logging may change errno, so the value from close is put back for the caller.
        errno = e;
        return false;
    }
    return true;
}

int64_t os_socket_recv(os_sock sock, void* data, uint64_t n)
{
    chk_assert(sock && data, -1);
    // This return comes before errno is cleared, so the 0 of an empty request says nothing about
    // the end of the stream.
    if (n == 0)
        return 0;
    if (n > SOCK_IO_MAX)
        n = SOCK_IO_MAX;
    // Cleared so that the caller tells the end of stream (errno 0) from a would-block.
    errno = 0;
    const ssize_t r = recv(fd_of(sock), data, n, 0);
    if (r >= 0)
        return r;
    return is_try_again(errno) ? 0 : -1;
}

int64_t os_socket_send(os_sock sock, const void* data, uint64_t n)
{
    chk_assert(sock && data, -1);
    if (n == 0)
        return 0;
    if (n > SOCK_IO_MAX)
        n = SOCK_IO_MAX;
    // May take fewer than n bytes, and the caller sends the rest. A closed peer shows as EPIPE and
    // so as -1, while 0 means nothing was taken and the send can be tried later.
    const ssize_t r = send(fd_of(sock), data, n, MSG_NOSIGNAL);
    if (r >= 0)
        return r;
    return is_try_again(errno) ? 0 : -1;
}

int64_t os_name_pipe_cli_read(os_name_pipe_cli* handle, void* buf, uint64_t n)
{
    chk_assert(handle && buf, -1);
    if (n > SOCK_IO_MAX)
        n = SOCK_IO_MAX;
    // Unlike os_socket_recv, a would-block comes back as -1 with EAGAIN, so 0 for a non-empty
    // request means that the writing end is closed.
    return read(handle->rfd, buf, n);
}

int64_t os_name_pipe_cli_write(os_name_pipe_cli* handle, const void* buf, uint64_t n)
{
    chk_assert(handle && buf, -1);
    if (n > SOCK_IO_MAX)
        n = SOCK_IO_MAX;
    // A full non-blocking pipe also gives -1 with EAGAIN, not the 0 of os_socket_send, so the
    // caller has to look at errno.
    return write(handle->wfd, buf, n);
}
