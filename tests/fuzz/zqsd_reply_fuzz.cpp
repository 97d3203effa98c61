// Fuzz target of the zqsd client's reply handling: the first input byte picks a command (open,
// read, packed read, write, packed write, seek, truncate, block information, stat, a control),
// the rest is what the server answers, fed through one end of a socket pair to a session whose
// connection is the other end. Any crash, sanitizer report, a read that claims more than it
// asked, or a packed length beyond twice the block is a fault.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "liblog/log2.h"
#include "libpal/basic/pal_mem.h"
#include "libzqsd/zqsd.h"
#include "zqsd_fuzz_session.h"

namespace {

constexpr uint64_t k_len = 4096;

// The shared session, with the timeouts, the positioned calls and lz4 transfer packing.
zqsd_cli* fuzz_session(int sock, errp* e, zqsd_cli_file** file) {
    zqsd_cli* cli = fuzz_zqsd::session(sock, e, file);
    cli->read_timeout = 1000;
    cli->write_timeout = 1000;
    cli->has_ns = cli->has_pos_rw = 1;
    std::strcpy(cli->comp.name, "lz4");
    zcomp_open_ex(&cli->comp);
    return cli;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    log2_set_level(nullptr, -1);
    zqsd_cli_init();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    int sv[2];
    if (!fuzz_zqsd::reply_socket(data, size, sv)) return 0;
    errp e{};
    zqsd_cli_file* f = nullptr;
    zqsd_cli* cli = fuzz_session(sv[0], &e, &f);
    static uint8_t buf[2 * k_len + 64];
    static uint8_t src[k_len];
    int64_t plen = -1;
    int64_t r = 0;
    switch (data[0] % 11) {
    case 0: {
        zqsd_cli_file* g = zqsd_cli_open(cli, "/g", OS_FILE_RDONLY);
        if (g != nullptr) zqsd_cli_close(g);
        break;
    }
    case 1:
        r = zqsd_cli_pread(f, buf, k_len, 0);
        if (r > static_cast<int64_t>(k_len)) abort();
        break;
    case 2:
        r = zqsd_cli_pread(f, buf, 100, -1);
        if (r > 100) abort();
        break;
    case 3:
        r = zqsd_cli_preadz(f, buf, k_len, &plen, 0);
        if (r > static_cast<int64_t>(k_len) || plen < 0 || plen > static_cast<int64_t>(2 * k_len)) abort();
        break;
    case 4:
        r = zqsd_cli_pwrite(f, src, k_len, 0);
        if (r > static_cast<int64_t>(k_len)) abort();
        break;
    case 5:
        r = zqsd_cli_pwritez(f, src, k_len, 100, 0);
        if (r > static_cast<int64_t>(k_len)) abort();
        break;
    case 6: zqsd_cli_seek(f, 10, 0); break;
    case 7: zqsd_cli_truncate(f, 10); break;
    case 8: zqsd_cli_get_size(f); break;
    case 9: {
        os_file_stat st{};
        zqsd_cli_ioctl(f, OS_FILE_GET_STAT, &st, sizeof(st));
        break;
    }
    default:
        zqsd_cli_ioctl(cli, ZQSD_CTL_PACK_METHOD, const_cast<char*>("none"), -1);
        break;
    }
    zqsd_cli_exit(cli);
    close(sv[1]);
    return 0;
}
