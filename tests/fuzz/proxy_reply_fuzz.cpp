// Fuzz target of the proxy handshakes. Byte 0 chooses the handshake (bits 0-1: HTTP CONNECT,
// SOCKS4, SOCKS5; bit 2: with a user and password; bit 3: an IPv4 target instead of a name);
// the remaining bytes are everything the proxy answers, after which it closes. Any crash,
// sanitizer report, hang, or a success that reports a failure code is a fault.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "libnet/net.h"
#include "libpal/os/pal_thread.h"
#include "liblog/log2.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static bool quiet = [] {
        log2_set_level(nullptr, -1);
        return true;
    }();
    (void)quiet;
    if (size < 1 || size > 60000)
        return 0;
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv) != 0)
        return 0;
    int buf = 1 << 20;
    setsockopt(sv[1], SOL_SOCKET, SO_SNDBUF, &buf, sizeof buf);
    setsockopt(sv[0], SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);
    // The proxy's whole answer, then its close.
    size_t off = 1;
    while (off < size) {
        const ssize_t w = send(sv[1], data + off, size - off, MSG_NOSIGNAL);
        if (w <= 0)
            break;
        off += static_cast<size_t>(w);
    }
    shutdown(sv[1], SHUT_WR);

    conf_proxy px {};
    const uint8_t sel = data[0];
    px.type = 1 + (sel & 3) % 3;
    if ((sel & 4) != 0) {
        strcpy(px.user, "user");
        strcpy(px.pwd, "secret");
    }
    net_conn c {};
    c.sock = static_cast<os_sock>(sv[0]) + 1;
    c.timeout = 1000;
    errp e {};
    const char* host = (sel & 8) != 0 ? "127.0.0.1" : "localhost";
    const int32_t rc = proxy_handshake(&c, &px, host, 443, os_get_mono_ms() + 2000, &e);
    if (rc == 0 && e.code != 0)
        abort();
    if (rc != 0 && e.code == 0)
        abort();
    close(sv[0]);
    close(sv[1]);
    return 0;
}
