// Name resolution for callers that try every address of a host, and service-port lookup.
#define LOG_TAG "pal"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdio>

#include "libpal/network/pal_net.h"
#include "liblog/log2.h"

// Returns the number of addresses stored, at most max, or -1. With -1, an empty err means bad
// arguments rather than a failed lookup.
int32_t os_resolve_all(const char* host, uint16_t port, int32_t stream, ipaddr* out, int32_t max,
                       char* err, int32_t err_size)
{
    if (err != nullptr && err_size > 0)
        err[0] = '\0';
    if (host == nullptr || out == nullptr || max <= 0)
        return -1;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Naming one socket type keeps getaddrinfo from listing each address once per type.
    hints.ai_socktype = stream != 0 ? SOCK_STREAM : SOCK_DGRAM;
    char service[16];
    // Given as a decimal service, the port is filled into each returned address.
    snprintf(service, sizeof(service), "%u", static_cast<unsigned>(port));
    addrinfo* res = nullptr;
    const int rc = getaddrinfo(host, service, &hints, &res);
    if (rc != 0 || res == nullptr) {
        if (err != nullptr && err_size > 0)
            snprintf(err, static_cast<size_t>(err_size), "%s", gai_strerror(rc));
        if (res != nullptr)
            freeaddrinfo(res);
        return -1;
    }
    int32_t n = 0;
    for (addrinfo* a = res; a != nullptr && n < max; a = a->ai_next) {
        // n advances only after a successful conversion, so a failed entry's slot is reused and
        // out has no gaps.
        os_ipaddr_clear(&out[n]);
        if (os_sockaddr_save(&out[n], a->ai_addr) > 0)
            ++n;
    }
    freeaddrinfo(res);
    return n;
}

uint16_t os_service_port(const char* name, const char* proto)
{
    if (name == nullptr)
        return 0;
    servent se{};
    servent* found = nullptr;
    char buf[1024];
    if (getservbyname_r(name, proto, &se, buf, sizeof(buf), &found) != 0 || found == nullptr)
        return 0;
    // s_port is in network byte order. The entry's strings live in buf, so no static storage is
    // shared between threads.
    return ntohs(static_cast<uint16_t>(found->s_port));
}
