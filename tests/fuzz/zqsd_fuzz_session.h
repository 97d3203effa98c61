// The zqsd fuzz targets' set-up: the fuzzed reply written into one end of a socket pair, and a
// logged-in session of a 1.8.2 server on the other end with one open file.
#pragma once

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "libpal/basic/pal_mem.h"
#include "libzqsd/zqsd.h"

namespace fuzz_zqsd {

// A socket pair whose far end holds the reply (data[1..size)) and is closed for writing: the
// client reads what there is, then the end. sv[0] is the client's end (non-blocking); false
// when no pair could be made.
inline bool reply_socket(const uint8_t* data, size_t size, int sv[2]) {
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return false;
    fcntl(sv[0], F_SETFL, fcntl(sv[0], F_GETFL) | O_NONBLOCK);
    size_t at = 1;
    while (at < size) {
        const ssize_t k = write(sv[1], data + at, size - at);
        if (k <= 0) break;
        at += static_cast<size_t>(k);
    }
    shutdown(sv[1], SHUT_WR);
    return true;
}

// A logged-in session of a 1.8.2 server (no transfer packing, extent chains supported) on a
// connected socket, and one open file "/f" with the server's fd 3.
inline zqsd_cli* session(int sock, errp* e, zqsd_cli_file** file) {
    auto* cli = static_cast<zqsd_cli*>(os_malloc0(sizeof(zqsd_cli)));
    cli->kind = ZQSD_KIND_SESSION;
    cli->conn.sock = static_cast<os_sock>(sock) + 1;
    cli->conn.timeout = 50;
    cli->err = e;
    cli->block_size = 1024;
    std::strcpy(cli->ver, "1.8.2");
    cli->has_chain = 1;
    mem_ptr_array_init(&cli->files);
    auto* f = static_cast<zqsd_cli_file*>(os_malloc0(sizeof(zqsd_cli_file)));
    f->kind = ZQSD_KIND_FILE;
    f->cli = cli;
    f->path = os_strdup("/f");
    f->fd = 3;
    mem_ptr_array_push(&cli->files, f);
    *file = f;
    return cli;
}

}  // namespace fuzz_zqsd
