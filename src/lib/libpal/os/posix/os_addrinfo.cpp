// Host name resolution into an address record.
#define LOG_TAG "pal"

#include <netdb.h>
#include <sys/socket.h>

#include <cstdio>

#include "libpal/basic/pal_err.h"
#include "libpal/network/pal_net.h"
#include "libpal/os/pal_proc.h"
#include "liblog/log2.h"

// Resolves a host name with getaddrinfo and saves the first result in addr. The record is input as
// well as output: its family narrows the lookup, any other family accepts both IPv4 and IPv6, and
// its port is read before the record is overwritten.
int32_t os_addrinfo_addr(const char* host, ipaddr* addr)
{
    chk_assert(host != nullptr && addr != nullptr, 0);
    struct addrinfo hints {};
    switch (os_ipaddr_family(addr)) {
    case OS_IPADDR_IPV4:
        hints.ai_family = AF_INET;
        break;
    case OS_IPADDR_IPV6:
        hints.ai_family = AF_INET6;
        break;
    default:
        hints.ai_family = AF_UNSPEC;
        break;
    }
    hints.ai_socktype = SOCK_STREAM;
    // Port 65535 needs six bytes with its terminator. For port 0 the buffer stays unset and
    // getaddrinfo gets NULL instead.
    char service[8];
    const uint16_t port = os_ipaddr_port(addr);
    if (port != 0)
        snprintf(service, sizeof(service), "%u", static_cast<unsigned>(port));
    struct addrinfo* res = nullptr;
    const int rc = getaddrinfo(host, port != 0 ? service : nullptr, &hints, &res);
    if (rc != 0 || res == nullptr) {
        log_dbg("getaddrinfo [%s] error: %s\n", host, gai_strerror(rc));
        if (res != nullptr)
            freeaddrinfo(res);
        return 0;
    }
    // The address belongs to the result list, so it is saved before the list is freed.
    const int32_t len = os_sockaddr_save(addr, res->ai_addr);
    freeaddrinfo(res);
    return len > 0 ? 1 : 0;
}
