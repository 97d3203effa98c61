// pcap log of bsv records.
#include "libbsvf/bsvf.h"

#include "libbsv/bsv.h"
#include "liblog/log2.h"
#include "libpal/basic/pal_err.h"
#include "libpal/basic/pal_mem.h"
#include "libpal/memory/pal_memory.h"
#include "libpal/mpcap/mpcap.h"

// Writes bsv records of one type as packets of a pcap file. Create and append share one builder,
// which opens the field table, the pcap head and then the dumper, and frees the handle again if a
// step fails. A write reads the record's time fields in the head's byte order, puts them in the
// packet header and hands the rest to the dumper.
#define LOG_TAG "bsvf"

namespace {

// The record's time fields (sec u64, usec u32 holding nanoseconds) are not part of the packet.
constexpr int32_t kTimeBytes = 12;

}  // namespace

int32_t bsvf_type_2_dlt(int32_t type)
{
    // Type 5 gives 151; type 0 or 16 is logged and gives -1, which stops the builder before it
    // allocates.
    if (type >= 1 && type <= 15)
        return 146 + type;
    log_err("type=%d error\n", type);
    return -1;
}

bsvf_pcap* bsvf_pcap_create_imp(const char* path, int32_t type, int32_t append)
{
    const int32_t dlt = bsvf_type_2_dlt(type);
    if (dlt < 0 || path == nullptr)
        return nullptr;
    auto* p = static_cast<bsvf_pcap*>(os_malloc0(sizeof(bsvf_pcap)));
    if (p == nullptr)
        return nullptr;
    p->table = bsv_type_open_value(type);
    if (p->table == nullptr) {
        log_dbg("bsv_value_init_form_type failed.\n");
        bsvf_pcap_free(p);
        return nullptr;
    }
    p->head = pcap_open_dead(dlt, 65536, static_cast<int32_t>(bsv_type_get_os_endian(type)));
    if (p->head == nullptr) {
        log_dbg("pcap_open_dead failed.\n");
        bsvf_pcap_free(p);
        return nullptr;
    }
    p->dumper = pcap_dump_open(p->head, path, append);
    if (p->dumper == nullptr) {
        log_dbg("pcap_dump_open failed.\n");
        bsvf_pcap_free(p);
        return nullptr;
    }
    return p;
}

bsvf_pcap* bsvf_pcap_create(const char* path, int32_t type)
{
    return bsvf_pcap_create_imp(path, type, 0);
}

bsvf_pcap* bsvf_pcap_append(const char* path, int32_t type)
{
    return bsvf_pcap_create_imp(path, type, 1);
}

int32_t bsvf_pcap_write(bsvf_pcap* pcap, const uint8_t* rec, int32_t len)
{
    // A zero length counts as success on a non-null handle, even one without a dumper.
    if (pcap == nullptr || pcap->dumper == nullptr || len == 0)
        return pcap != nullptr && len == 0 ? 0 : -1;
    chk_assert(len > 12, -1);
    const int s = static_cast<int>(pcap->head->swap);
    pcap_rec_head rh{};
    rh.ts_sec = static_cast<uint32_t>(mem_get_u64(s, rec, 0));
    // Nanoseconds become whole microseconds, rounded down: 1500999 gives 1500.
    rh.ts_usec = mem_get_u32(s, rec, 8) / 1000;
    rh.caplen = static_cast<uint32_t>(len - kTimeBytes);
    rh.len = rh.caplen;
    return pcap_dump_write(pcap->dumper, &rh, rec + kTimeBytes);
}

int32_t bsvf_pcap_set_fsize(bsvf_pcap* pcap, int64_t limit)
{
    return pcap != nullptr ? pcap_dump_set_fsize(pcap->dumper, limit) : -1;
}

int32_t bsvf_pcap_flush(bsvf_pcap* pcap)
{
    return pcap != nullptr ? pcap_dump_flush(pcap->dumper) : -1;
}

void bsvf_pcap_free(bsvf_pcap* pcap)
{
    if (pcap == nullptr)
        return;
    // The builder also calls this on a half-built handle, so table, dumper and head may still be
    // NULL here.
    if (pcap->table != nullptr)
        bsv_value_exit(pcap->table);
    pcap_dump_close(pcap->dumper);
    pcap_head_free(pcap->head);
    os_free(pcap);
}
