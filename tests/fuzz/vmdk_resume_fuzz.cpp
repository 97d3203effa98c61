// Fuzz target of the VMDK writer's resume open: the input is an existing image file. It is
// opened for writing with the fsize its header names (so the open reaches the header, directory
// and table checks); an accepted image gets a few writes from its resume offset on and is
// closed (the close writes grains, tables and header back). Any crash or sanitizer report is a
// fault, and so is an accepted image whose size is not below fsize while unfinished.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz_scratch.h"
#include "liblog/log2.h"
#include "libpal/memory/pal_memory.h"
#include "libpal/os/pal_file.h"
#include "libvmdk/vmdk.h"

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    log2_set_level(nullptr, -1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string& p = fuzz_scratch::path("vmdk_fuzz");
    if (!fuzz_scratch::put(p, data, size)) return 0;
    uint64_t capacity = size >= 20 ? mem_get_u64(0, data, 12) : 2048;
    if (capacity == 0 || capacity > (64ull << 20) / 512) capacity = 2048;
    const uint64_t fsize = capacity * 512;
    const std::string name = p + "?fsize=" + std::to_string(fsize);
    errp e{};
    vmdk_file* h = vmdk_open(name.c_str(), OS_FILE_RDWR, &e);
    if (h == nullptr) {
        if (e.code == 0) abort();
        return 0;
    }
    const int64_t at = vmdk_get_size(h);
    if (at < 0 || static_cast<uint64_t>(at) > fsize) abort();
    if (vmdk_get_kind(h) == 2 && static_cast<uint64_t>(at) >= fsize) abort();
    static uint8_t buf[3 * 65536 + 100];
    for (size_t i = 0; i < sizeof(buf); ++i) buf[i] = static_cast<uint8_t>(i * 7 + (size & 0xff));
    vmdk_pwrite(h, buf, sizeof(buf), at);
    vmdk_pwrite(h, buf, 1000, at + static_cast<int64_t>(sizeof(buf)) + 5000);
    vmdk_close(h);
    return 0;
}
