// System socket addresses, socket waits, the connected UDP socket and the MAC list.
#define LOG_TAG "pal"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <vector>

#include "libpal/basic/pal_err.h"
#include "libpal/comm/pal_queue.h"
#include "libpal/network/pal_net.h"
#include "liblog/log2.h"

namespace {

// Converts between system socket addresses and the library's own address type, waits for socket
// readiness with poll, runs a small connected UDP client, and collects hardware addresses. Socket
// handles here are the descriptor plus one, so 0 can mean "no socket"; the wait, send and close
// functions subtract the one again. Both address conversions clear their target first, return the
// size of the system structure, and return 0 for a family they do not handle. The scope helper
// decides which IPv6 addresses keep their interface scope when saved.
bool scope_kept(const uint8_t* a)
{
    // fe80::/10, or a multicast address of link-local scope whose flags are not 3
    // (unicast-prefix based).
    if (a[0] == 0xfe && (a[1] & 0xc0) == 0x80)
        return true;
    // ff02::1 has second byte 0x02, so scope 2 and flags 0: kept. An ff32:: address has flags 3
    // and an ff05:: address has scope 5, so both lose their scope.
    return a[0] == 0xff && (a[1] & 0x0f) == 2 && (a[1] >> 4) != 3;
}

// Pending error of a socket: 0, the error, or -1 when it cannot be read (errno set).
int pending_error(int fd)
{
    int err = 0;
    socklen_t len = sizeof(err);
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0)
        return -1;
    return err;
}

}  // namespace

// ---- system addresses ----

int32_t os_sockaddr_save(ipaddr* ipaddr, const sockaddr* saddr)
{
    // The caller must provide as many readable bytes as the family's structure needs, since no
    // length is passed in.
    chk_assert(ipaddr && saddr, 0);
    memset(ipaddr, 0, sizeof(struct ipaddr));
    switch (saddr->sa_family) {
    case AF_INET: {
        sockaddr_in in {};
        // Copied into a properly typed local instead of being read through a cast pointer, so the
        // alignment of the source does not matter.
        memcpy(&in, saddr, sizeof(in));
        ipaddr->port = ntohs(in.sin_port);
        memcpy(ipaddr->ipv4, &in.sin_addr, 4);
        ipaddr->state = OS_IPADDR_HELD | OS_IPADDR_IPV4;
        return static_cast<int32_t>(sizeof(sockaddr_in));
    }
    case AF_INET6: {
        sockaddr_in6 in6 {};
        memcpy(&in6, saddr, sizeof(in6));
        ipaddr->port = ntohs(in6.sin6_port);
        memcpy(ipaddr->ipv6.addr, &in6.sin6_addr, 16);
        // A scope without meaning for the address is stored as 0, so equal addresses do not differ
        // by it: fe80::1 with scope 3 keeps 3, while 2001:db8::1 gets 0.
        ipaddr->ipv6.scope = scope_kept(ipaddr->ipv6.addr) ? in6.sin6_scope_id : 0;
        ipaddr->state = OS_IPADDR_HELD | OS_IPADDR_IPV6;
        return static_cast<int32_t>(sizeof(sockaddr_in6));
    }
    case AF_UNIX: {
        const auto* addru = reinterpret_cast<const sockaddr_un*>(saddr);
        // A leading zero byte marks a Linux abstract name, which starts at the second byte and is
        // read up to the next zero byte.
        if (addru->sun_path[0] == '\0') {
            size_t n = strnlen(addru->sun_path + 1, sizeof(addru->sun_path) - 1);
            // A name with no zero byte within the field is refused. With the 108-byte sun_path of
            // Linux this allows abstract names of up to 106 bytes and, in the other branch, paths
            // of up to 107.
            chk_assert(n < sizeof(addru->sun_path) - 1, 0);
            ipaddr->un.abstract = 1;
            memcpy(ipaddr->un.path, addru->sun_path + 1, n);
            ipaddr->un.path[n] = '\0';
        } else {
            size_t n = strnlen(addru->sun_path, sizeof(addru->sun_path));
            chk_assert(n < sizeof(addru->sun_path), 0);
            ipaddr->un.abstract = 0;
            memcpy(ipaddr->un.path, addru->sun_path, n);
            ipaddr->un.path[n] = '\0';
        }
        ipaddr->state = OS_IPADDR_HELD | OS_IPADDR_UNIX;
        return static_cast<int32_t>(sizeof(sockaddr_un));
    }
    default:
        // Peer and resolver addresses come from outside: an unknown family is refused softly.
        chk_assert(0, 0);
    }
    return 0;
}

int32_t os_sockaddr_load(sockaddr_storage* saddr, const ipaddr* ipaddr)
{
    chk_assert(saddr && ipaddr, 0);
    // Later steps rely on this clearing: it supplies the IPv4 wildcard address, the zero IPv6
    // scope, the leading zero of an abstract name and the terminator of a path.
    memset(saddr, 0, sizeof(sockaddr_storage));
    switch (os_ipaddr_family(ipaddr)) {
    case OS_IPADDR_IPV6: {
        auto* in6 = reinterpret_cast<sockaddr_in6*>(saddr);
        in6->sin6_family = AF_INET6;
        if (os_ipaddr_ip_is_any(ipaddr))
            in6->sin6_addr = in6addr_any;
        else
            memcpy(&in6->sin6_addr, ipaddr->ipv6.addr, 16);
        in6->sin6_port = htons(ipaddr->port);
        // The scope is passed on for link-local unicast and multicast, where it selects the
        // interface; for other addresses it stays 0.
        if (os_ipv6_is_linklocal(&ipaddr->ipv6) || os_ipv6_is_mc_linklocal(&ipaddr->ipv6))
            in6->sin6_scope_id = ipaddr->ipv6.scope;
        return static_cast<int32_t>(sizeof(sockaddr_in6));
    }
    case OS_IPADDR_IPV4: {
        auto* in = reinterpret_cast<sockaddr_in*>(saddr);
        in->sin_family = AF_INET;
        if (!os_ipaddr_ip_is_any(ipaddr))
            memcpy(&in->sin_addr, ipaddr->ipv4, 4);
        in->sin_port = htons(ipaddr->port);
        return static_cast<int32_t>(sizeof(sockaddr_in));
    }
    case OS_IPADDR_UNIX: {
        auto* addru = reinterpret_cast<sockaddr_un*>(saddr);
        addru->sun_family = AF_UNIX;
        size_t n = strnlen(ipaddr->un.path, sizeof(ipaddr->un.path));
        // The name goes in from the second byte, leaving the cleared first byte as the abstract
        // marker. The length checks leave room for a final zero in both forms.
        if (ipaddr->un.abstract != 0) {
            chk_assert(n < sizeof(addru->sun_path) - 1, 0);
            memcpy(addru->sun_path + 1, ipaddr->un.path, n);
        } else {
            chk_assert(n < sizeof(addru->sun_path), 0);
            memcpy(addru->sun_path, ipaddr->un.path, n);
        }
        return static_cast<int32_t>(sizeof(sockaddr_un));
    }
    default:
        chk_assert(0, 0);
    }
    return 0;
}

// ---- socket wait ----

int32_t os_socket_wait(os_sock sock, int32_t events, int64_t ms)
{
    return os_socket_wait_impl(sock, events, ms);
}

int32_t os_socket_wait_impl(os_sock sock, int32_t events, int64_t ms)
{
    chk_assert(sock, -1);
    // Handle 8 means descriptor 7. A value too large for an int is turned into -1 and refused
    // rather than cut down to some other descriptor.
    const int64_t raw = static_cast<int64_t>(sock - 1);
    const int fd = raw > INT_MAX ? -1 : static_cast<int>(raw);
    chk_assert(fd >= 0, -1);

    pollfd pfd {};
    pfd.fd = fd;
    if ((events & OS_SOCK_WAIT_READ) != 0)
        pfd.events |= POLLIN;
    if ((events & OS_SOCK_WAIT_WRITE) != 0)
        pfd.events |= POLLOUT;
    // A negative time waits without limit. A longer time than poll can take is shortened:
    // 3000000000 ms becomes 2147483647 ms, so 0 can come back before the requested time is over.
    const int timeout = ms < 0 ? -1 : (ms > INT_MAX ? INT_MAX : static_cast<int>(ms));

    int r = poll(&pfd, 1, timeout);
    if (r < 0) {
        // A signal ends the wait with 0, just like a timeout, so a caller with a deadline has to
        // check the time and call again.
        if (errno == EINTR)
            return 0;
        chk_assert(r >= 0, -1);
    }
    // poll counts a closed descriptor as ready, so that case is turned into a failure with EBADF
    // here.
    if (r > 0 && (pfd.revents & POLLNVAL) != 0) {
        r = -1;
        errno = EBADF;
        chk_assert(r >= 0, -1);
    }

    const int err = pending_error(fd);
    // After a timeout, a failure to read the pending error is ignored and the result is still 0;
    // after readiness the same failure returns -1.
    if (r == 0) {
        // Reading the error clears it, so any error found here is reported now.
        if (err > 0) {
            errno = err;
            return -1;
        }
        return 0;
    }
    if (err != 0) {
        if (err > 0)
            errno = err;
        return -1;
    }
    // Readiness as select reports it: a hang-up is readable, an error both.
    int32_t ready = 0;
    // Only requested directions are reported. With both requested, a lone POLLHUP gives read only,
    // and the read that follows then finds the end of the stream.
    if ((events & OS_SOCK_WAIT_READ) != 0 && (pfd.revents & (POLLIN | POLLHUP | POLLERR)) != 0)
        ready |= OS_SOCK_WAIT_READ;
    if ((events & OS_SOCK_WAIT_WRITE) != 0 && (pfd.revents & (POLLOUT | POLLERR)) != 0)
        ready |= OS_SOCK_WAIT_WRITE;
    return ready;
}

// ---- connected UDP socket ----

os_sock os_udp_open(const char* host, uint16_t port)
{
    chk_assert(host, 0);
    char service[16];
    // A 16-bit port takes at most 5 digits, so it fits the buffer with room to spare.
    snprintf(service, sizeof(service), "%u", port);
    addrinfo hints {};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* res = nullptr;
    int rc = getaddrinfo(host, service, &hints, &res);
    if (rc != 0 || res == nullptr) {
        // EAI_SYSTEM says that the real reason is in errno; the other codes have their own texts.
        log_verb("failed to resolve name %s port %s error: %s\n", host, service,
                 rc == EAI_SYSTEM ? strerror(errno) : gai_strerror(rc));
        if (res != nullptr)
            freeaddrinfo(res);
        return 0;
    }
    // Only the first resolved address is tried. Close-on-exec keeps the socket out of programs
    // started later.
    int fd = socket(res->ai_family, res->ai_socktype | SOCK_CLOEXEC, res->ai_protocol);
    if (fd < 0) {
        freeaddrinfo(res);
        return 0;
    }
    // Connecting a UDP socket sends nothing. It fixes the peer, which is why sending needs no
    // address, so success does not show that anyone is listening.
    if (connect(fd, res->ai_addr, res->ai_addrlen) != 0) {
        int e = errno;
        close(fd);
        freeaddrinfo(res);
        errno = e;
        return 0;
    }
    freeaddrinfo(res);
    // Descriptor 0 becomes handle 1, leaving 0 for failure.
    return static_cast<os_sock>(fd) + 1;
}

int64_t os_udp_send(os_sock sock, const void* data, int32_t length)
{
    chk_assert(sock && data, -1);
    // A negative length would turn into a huge one when converted to size_t below.
    if (length < 0) {
        errno = EINVAL;
        return -1;
    }
    // Returns the number of bytes sent, or -1 with errno set. MSG_NOSIGNAL asks for an error
    // instead of SIGPIPE.
    return send(static_cast<int>(sock - 1), data, static_cast<size_t>(length), MSG_NOSIGNAL);
}

void os_udp_close(os_sock sock)
{
    if (sock != 0)
        close(static_cast<int>(sock - 1));
}

// ---- MAC list ----

u64_array* os_mac_get_all()
{
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) {
        LOG2(LOG2_VERB | LOG2_ERRNO, LOG_TAG, "getifaddrs error: ");
        return nullptr;
    }
    std::vector<const ifaddrs*> links;
    // On Linux the AF_PACKET entry of an interface carries its hardware address. The vector only
    // borrows these entries, so the list must not be freed until the loop below is done.
    for (const ifaddrs* it = list; it != nullptr; it = it->ifa_next)
        if (it->ifa_addr != nullptr && it->ifa_addr->sa_family == AF_PACKET)
            links.push_back(it);
    if (links.empty()) {
        freeifaddrs(list);
        return nullptr;
    }
    log_verb("interface num is intrface=%d\n", static_cast<int>(links.size()));
    u64_array* macs = u64_array_new(0);
    if (macs == nullptr) {
        freeifaddrs(list);
        return nullptr;
    }
    // Last interface first. The order matters: the host identifier is the first element of this
    // list when no sorting is asked for.
    for (auto it = links.rbegin(); it != links.rend(); ++it) {
        const ifaddrs* ifa = *it;
        log_verb("net device %s\n", ifa->ifa_name);
        const auto* ll = reinterpret_cast<const sockaddr_ll*>(ifa->ifa_addr);
        if (ll->sll_halen != 6)
            continue;  // not an Ethernet-style address
        const uint8_t* m = ll->sll_addr;
        log_verb("mac=%.2X:%.2X:%.2X:%.2X:%.2X:%.2X\n", m[0], m[1], m[2], m[3], m[4], m[5]);
        uint64_t v = 0;
        for (int i = 0; i < 6; ++i)
            v = (v << 8) | m[i];
        // Packs the first byte highest, so 00:1A:2B:3C:4D:5E becomes 0x1A2B3C4D5E. Values up to
        // 0xffffff, those whose first three bytes are zero, are dropped, including the all-zero
        // address of the loopback interface.
        if (v > 0xffffff)
            u64_array_push_back(macs, v);
    }
    freeifaddrs(list);
    // The list can be empty when no address qualified, so callers check the count as well as NULL.
    return macs;
}
