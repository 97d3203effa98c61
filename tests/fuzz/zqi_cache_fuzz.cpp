// Fuzz target of the zqi cache open: the input is an existing cache file. A sparse source of
// the size its header names (at most 8 MiB) is made beside it, and the cache is opened over
// that source for writing; an accepted cache is read across its blocks, written once, read back
// and closed. Any crash or sanitizer report is a fault, and so is a read back that differs from
// what was written.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz_scratch.h"
#include "libblock/block.h"
#include "liblog/log2.h"
#include "libpal/memory/pal_memory.h"

namespace {

const std::string& cache_path() { return fuzz_scratch::path("zqi_fuzz"); }
// The source lives in the scratch's side file (removed with it); the description that a
// writing open leaves beside the cache goes at exit too.
std::string source_path() { return cache_path() + "_off"; }
char g_desc[4096];

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    log2_set_level(nullptr, -1);
    bd_init();
    // The scratch path exists before this handler, so it outlives it.
    std::snprintf(g_desc, sizeof(g_desc), "%s.zqi", cache_path().c_str());
    atexit([] { unlink(g_desc); });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (!fuzz_scratch::put(cache_path(), data, size)) return 0;
    uint64_t src_size = size >= 24 ? mem_get_u64(0, data, 16) : 4096;
    if (size >= 4 && std::memcmp(data, "ZQI1", 4) == 0 && size >= 24) src_size = mem_get_u64(1, data, 16);
    if (src_size > (8u << 20)) src_size = 4096;
    int fd = open(source_path().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return 0;
    const bool sized = ftruncate(fd, static_cast<off_t>(src_size)) == 0;
    close(fd);
    if (!sized) return 0;
    const std::string name = source_path() + "?wcache=" + cache_path();
    errp e{};
    bd_dev* dev = bd_open2s(name.c_str(), BD_O_RDWR | BD_O_PROBE, nullptr, &e);
    if (dev == nullptr) {
        if (e.code == 0) abort();
        return 0;
    }
    static uint8_t buf[1 << 20];
    const int64_t dsize = bd_get_size(dev);
    if (dsize != static_cast<int64_t>(src_size)) abort();
    for (int64_t at = 0; at < dsize; at += 1 << 20) bd_pread(dev, buf, sizeof(buf), at);
    if (dsize >= 1024) {
        uint8_t w[512];
        for (size_t i = 0; i < sizeof(w); ++i) w[i] = static_cast<uint8_t>(i ^ size);
        const int64_t at = (dsize / 2) / 512 * 512;
        if (bd_pwrite(dev, w, sizeof(w), at) == static_cast<int64_t>(sizeof(w))) {
            uint8_t r[512];
            if (bd_pread(dev, r, sizeof(r), at) != static_cast<int64_t>(sizeof(r)) || std::memcmp(r, w, sizeof(w)) != 0)
                abort();
        }
    }
    bd_close(dev);
    return 0;
}
