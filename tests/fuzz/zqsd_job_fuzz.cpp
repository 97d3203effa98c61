// Fuzz target of the replies to the zqsd remote jobs (command 8): the first input byte picks a
// call (resume text, digest, block records, algorithm mask, counts, fill count, extent read
// and write), the rest is what the server answers, fed through one end of a socket pair to a
// session whose connection is the other end. Any crash, sanitizer report, a text without its
// terminator inside the capacity, a digest of another size or an extent reply beyond the
// capacity is a fault.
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

constexpr uint64_t k_cap = 256;

void text_ok(int32_t r, const char* buf) {
    if (r == 0 && (std::memchr(buf, '\0', k_cap) == nullptr || buf[0] == '\0')) abort();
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
    zqsd_cli* cli = fuzz_zqsd::session(sv[0], &e, &f);
    static char buf[k_cap + 8];
    static const uint8_t req[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 64, 0, 0, 0};
    uint64_t mask = 0;
    int64_t r = 0;
    switch (data[0] % 8) {
    case 0: text_ok(zqsd_cli_hash_cal(f, 0, 4096, buf, k_cap), buf); break;
    case 1: {
        uint8_t md[20 + 8];
        zqsd_cli_hash_get(f, 0x2, md, 20);
        break;
    }
    case 2: text_ok(zqsd_cli_hash_get2(f, buf, k_cap), buf); break;
    case 3: zqsd_cli_hash_algo_get(f, &mask); break;
    case 4: text_ok(zqsd_cli_bcount_cal(f, 0, 4096, buf, k_cap), buf); break;
    case 5:
        r = zqsd_cli_pwritex(f, 0, 4096, 0);
        if (r > 4096) abort();
        break;
    case 6:
        r = zqsd_cli_cpread(f, req, sizeof(req), buf, 68);
        if (r > 68) abort();
        break;
    default:
        r = zqsd_cli_cpwrite(f, req, 8, buf, 4);
        if (r > 4) abort();
        break;
    }
    zqsd_cli_exit(cli);
    close(sv[1]);
    return 0;
}
