// pcap log: bsv records of one type written as the packets of a pcap file.
#pragma once

#include <cstdint>

struct bsv_value;
struct pcap_head;
struct pcap_dumper;

struct bsvf_pcap {
    pcap_head* head;
    pcap_dumper* dumper;
    bsv_value* table;
};

// 146 + type for the record types 1 to 15 (LINKTYPE_USER0 + type), else -1.
int32_t bsvf_type_2_dlt(int32_t type);
bsvf_pcap* bsvf_pcap_create_imp(const char* path, int32_t type, int32_t append);
bsvf_pcap* bsvf_pcap_create(const char* path, int32_t type);
bsvf_pcap* bsvf_pcap_append(const char* path, int32_t type);
// One record as one packet: its time fields become the time stamp, the rest the packet.
// 0, or -1 (nothing written).
int32_t bsvf_pcap_write(bsvf_pcap* pcap, const uint8_t* rec, int32_t len);
int32_t bsvf_pcap_set_fsize(bsvf_pcap* pcap, int64_t limit);
int32_t bsvf_pcap_flush(bsvf_pcap* pcap);
void bsvf_pcap_free(bsvf_pcap* pcap);
