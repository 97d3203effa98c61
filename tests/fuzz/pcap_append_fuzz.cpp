// Fuzz target of the pcap log's append check and trim walk: the input becomes an existing
// capture file, which is opened for appending (header check, torn-record cut), given one more
// record, and trimmed to a limit taken from the input's first byte. Any crash or sanitizer
// report is a fault, and so is a file left with a torn record or without the newest one.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_scratch.h"
#include "libbsv/bsv.h"
#include "libbsvf/bsvf.h"
#include "liblog/log2.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static bool quiet = [] {
        log2_set_level(nullptr, -1);
        return true;
    }();
    (void)quiet;
    const std::string& p = fuzz_scratch::path("pcap_append_fuzz");
    // A valid header in front of the rest when the first byte is odd, so the walk is reached.
    std::vector<uint8_t> file;
    if (size > 0 && (data[0] & 1) != 0) {
        const uint8_t head[24] = {0xD4, 0xC3, 0xB2, 0xA1, 2, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0x93, 0, 0, 0};
        file.assign(head, head + 24);
    }
    file.insert(file.end(), data, data + size);
    if (!fuzz_scratch::put(p, file.data(), file.size()))
        return 0;
    bsvf_pcap* pc = bsvf_pcap_append(p.c_str(), BSV_TYPE_LOG);
    if (pc == nullptr)
        return 0;
    uint8_t rec[64] = {};
    memcpy(rec + 21, "fuzz", 5);
    bsvf_pcap_write(pc, rec, sizeof(rec));
    const int64_t limit = size > 1 ? 64 + static_cast<int64_t>(data[1]) * 16 : 1024;
    bsvf_pcap_set_fsize(pc, limit);
    bsvf_pcap_free(pc);
    // The result is whole records from offset 24, the last one the record just written.
    const std::vector<uint8_t> out = fuzz_scratch::get(p);
    size_t off = 24;
    size_t last = 0;
    while (off + 16 <= out.size()) {
        uint32_t caplen = 0;
        memcpy(&caplen, out.data() + off + 8, 4);
        if (caplen > out.size() - off - 16)
            __builtin_trap();
        last = off;
        off += 16 + caplen;
    }
    if (off != out.size() || last == 0 || memcmp(out.data() + last + 16 + 9, "fuzz", 4) != 0)
        __builtin_trap();
    return 0;
}
