// Peer program of bench/net_bench.sh: moves N MiB through the network library in 2 MiB calls.
//   net_bench_peer listen PORT MIB          accept one connection on 127.0.0.1:PORT, net_read
//   net_bench_peer send URL MIB             net_open3 URL, net_write
//   net_bench_peer recv URL MIB             net_open3 URL, net_read
// A secure URL trusts the CA file of zq_client.ini in ZQ_ENV_CONF_DIR. Prints the MiB/s of the
// transfer (from the first to the last byte) on standard output; exit 1 on any failure.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "libnet/net.h"
#include "libzqcli/client.h"

namespace {

constexpr int64_t k_call = 2 << 20;

double now_s()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

int move(net_conn* c, bool sending, int64_t mib)
{
    std::vector<char> buf(k_call, 'n');
    const int64_t total = mib << 20;
    int64_t done = 0;
    double t0 = 0;
    while (done < total) {
        const int64_t want = total - done < k_call ? total - done : k_call;
        const int64_t n = sending ? net_write(c, buf.data(), want) : net_read(c, buf.data(), want);
        if (t0 == 0)
            t0 = now_s();
        if (n != want) {
            fprintf(stderr, "%s: %lld of %lld bytes: %s\n", sending ? "net_write" : "net_read",
                    static_cast<long long>(done + (n > 0 ? n : 0)), static_cast<long long>(total),
                    errp2str(&c->err));
            return 1;
        }
        done += n;
    }
    printf("%.0f\n", static_cast<double>(mib) / (now_s() - t0));
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 4) {
        fprintf(stderr, "usage: %s listen PORT MIB | send URL MIB | recv URL MIB\n", argv[0]);
        return 1;
    }
    const std::string mode = argv[1];
    const int64_t mib = atoll(argv[3]);
    conf_client_init();
    net_conn c {};
    c.timeout = 30000;
    if (mode == "listen") {
        const int l = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        setsockopt(l, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a {};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(atoi(argv[2])));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(l, 1) != 0) {
            perror("listen");
            return 1;
        }
        const int fd = accept4(l, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        close(l);
        if (fd < 0) {
            perror("accept");
            return 1;
        }
        c.sock = static_cast<os_sock>(fd) + 1;
        const int rc = move(&c, false, mib);
        net_conn_close(&c);
        return rc;
    }
    if (mode != "send" && mode != "recv") {
        fprintf(stderr, "unknown mode %s\n", mode.c_str());
        return 1;
    }
    errp e {};
    net_open_opts o {};
    o.connect_timeout = 5000;
    o.sock_buf_size = 2 << 20;
    if (net_open3(&c, argv[2], &o, &e) != 0) {
        fprintf(stderr, "net_open3: %s\n", errp2str(&e));
        return 1;
    }
    const int rc = move(&c, mode == "send", mib);
    net_conn_close(&c);
    libnet_exit();
    return rc;
}
