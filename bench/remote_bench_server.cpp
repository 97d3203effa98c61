// The loopback zqsd test server as a program for bench/remote_bench.sh: serves the directory
// given (no password), prints its port on standard output, and runs until standard input closes.
#include <unistd.h>

#include <cstdio>

#include "support/zqsd_server.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s ROOT\n", argv[0]);
        return 1;
    }
    zqsrv::settings s;
    s.login = zqsrv::login_form::none;
    zqsrv::server srv(argv[1], s);
    std::printf("%d\n", srv.port());
    std::fflush(stdout);
    char c;
    while (read(0, &c, 1) > 0) {
    }
    return srv.violations().empty() ? 0 : 2;
}
