// A small pcap capture-file writer: the global header, packets, trimming to a size limit.
#pragma once

#include <cstdint>

struct os_file;

inline constexpr uint32_t PCAP_MAGIC = 0xA1B2C3D4;  // microsecond time stamps
inline constexpr int32_t PCAP_HEAD_SIZE = 24;
inline constexpr int32_t PCAP_REC_HEAD_SIZE = 16;

// The global header of one file (serialised field by field in the file's byte order).
struct pcap_head {
    uint32_t magic;
    uint16_t version_major;  // 2
    uint16_t version_minor;  // 4
    int32_t thiszone;        // 0
    uint32_t sigfigs;        // 0
    uint32_t snaplen;
    uint32_t linktype;
    uint32_t swap;           // 1: the file is big-endian
};

// Header before each packet.
struct pcap_rec_head {
    uint32_t ts_sec;
    uint32_t ts_usec;
    uint32_t caplen;
    uint32_t len;
};

struct pcap_dumper {
    pcap_head head;
    os_file* file;
    char* path;
    int64_t end;  // where the next packet goes
};

// The header for a new file; swap 1 writes it big-endian. NULL when out of memory.
pcap_head* pcap_open_dead(int32_t linktype, int32_t snaplen, int32_t swap);
void pcap_head_free(pcap_head* head);
// The 24 header bytes as stored in a file.
void pcap_head_encode(const pcap_head* head, uint8_t* out);

// Opens path for writing packets. Create (append 0) truncates it and writes the header.
// Append: a file shorter than a header is started afresh; a file whose header differs in byte
// order, time stamp precision or link type is left untouched and the open fails; a torn last
// record is cut off; then packets go after the last whole record. NULL on failure.
pcap_dumper* pcap_dump_open(const pcap_head* head, const char* path, int32_t append);
// Writes one packet; 0, or -1 when the write failed.
int32_t pcap_dump_write(pcap_dumper* dumper, const pcap_rec_head* rec, const void* data);
// Packets are written through at once; kept for the callers' flush points. 0.
int32_t pcap_dump_flush(pcap_dumper* dumper);
// When the file has reached limit bytes, keeps the header and the records from the first record
// boundary at or beyond limit / 2 (never dropping the newest record). 0, or -1 when the file
// could not be rewritten (the dumper then writes nothing more).
int32_t pcap_dump_set_fsize(pcap_dumper* dumper, int64_t limit);
void pcap_dump_close(pcap_dumper* dumper);
