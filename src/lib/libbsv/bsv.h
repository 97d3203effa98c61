// bsv records: packed binary records described by a type string, the record-type registry,
// the logger's record hook and the UDP record packet.
#pragma once

#include <cstdint>

#include "libpal/qexpr/qexpr.h"

struct rbuf;

// One field of a type string.
struct bsv_field {
    char name[32];
    uint32_t type;  // VALUE_TYPE_U8, U16, U32, U64 or STRING
    uint32_t size;  // bytes; UINT32_MAX for strings
    int32_t offset; // fixed fields and the first string; -1 for later strings
};

// Field table of one type string.
struct bsv_value {
    const uint8_t* rec;   // the record last read for a string field
    char* type_str;
    int32_t count_idx;    // number of fields
    int32_t str_idx;      // index of the first string field (count_idx when none)
    uint32_t swap;        // 1: integers are big-endian
    bsv_field* val;
};

// Record types.
inline constexpr int32_t BSV_TYPE_LOG = 1;
inline constexpr int32_t BSV_TYPE_LOG_BE = 2;
inline constexpr int32_t BSV_TYPE_KLOG = 3;
inline constexpr int32_t BSV_TYPE_NET = 5;
inline constexpr int32_t BSV_TYPE_NET_BE = 6;

// Sizes of the log record and the UDP packet.
inline constexpr int32_t BSV_LOG_FIXED = 21;       // sec, usec, pid, tid, level
inline constexpr int32_t BSV_LOG_MAX = 1470;       // a whole log record
inline constexpr int32_t BSV_UDP_HEAD = 42;        // packet header and the type-5 fixed fields
inline constexpr int32_t BSV_UDP_MAX = 1472;       // a whole packet, CRC byte included
inline constexpr uint8_t BSV_UDP_F_CRC = 0x2;
inline constexpr uint8_t BSV_UDP_F_RC4 = 0x4;
inline constexpr int32_t BSV_UDP_KEY_SIZE = 16;
inline constexpr uint16_t BSV_APP_ID = 11;          // this program's id number

// Number of fields of a type string (filling table when not NULL), or -1.
int32_t value_get_info(bsv_value* table, const char* type_str);
bsv_value* bsv_value_init(const char* type_str, uint32_t swap);
void bsv_value_exit(bsv_value* table);
// Field tables of the record types 1, 2, 3, 5 and 6; NULL for another type.
bsv_value* bsv_type_open_value(int32_t type);
uint32_t bsv_type_get_os_endian(int32_t type);

// Field idx of a record of len bytes: an integer, or for a string field its address (as an
// integer), 0 when the field lies outside the record.
uint64_t bsv_value_get(bsv_value* table, const void* rec, uint64_t len, int32_t idx);
uint32_t bsv_value_get_u32(bsv_value* table, const void* rec, uint64_t len, int32_t idx);
uint64_t bsv_value_get_u64(bsv_value* table, const void* rec, uint64_t len, int32_t idx);
// The field named name as a typed value; 0, or -1 when absent or outside the record.
int32_t bsv_value_lookup(bsv_value* table, const void* rec, uint64_t len, const char* name, qexpr_value* out);

// Registry: the "log" type (id 1, records of at most 1472 bytes, 8 subscriber slots).
int32_t bsv_reg_log();
uint32_t bsv_reg_log_id();
// Adds a subscriber of the "log" type: records that its filter (or none) keeps are copied into
// ring. The slot index, or -1 when every slot is taken.
int32_t bsv_reg_log_subscribe(rbuf* ring, qexpr_filter* filter);
// Frees every subscriber (not their rings and filters) and empties the registry.
void bsv_reg_exit();

// Carriers of the records.
using bsv_udp_sender_fn = void (*)(int32_t level, const uint8_t* packet, int32_t len, void* user);
using bsv_pcap_hook_fn = void (*)(int32_t level, const uint8_t* rec, int32_t len, void* user);
void bsv_set_udp_sender(bsv_udp_sender_fn fn, void* user);
void bsv_set_pcap_hook(bsv_pcap_hook_fn fn, void* user);
// Removes the pcap hook only when it was installed with user; waits for a call in progress.
void bsv_clear_pcap_hook(void* user);
void bsv_clear_udp_sender(void* user);
// Enciphered ("udps") packets for later sends.
void bsv_set_udps(int32_t on);
int32_t bsv_get_udps();
// The UDP log key as 32 hexadecimal digits; 0, or -1 for another text (the key is then unset).
// NULL wipes the key.
int32_t bsv_set_udps_key(const char* hex);
int32_t bsv_has_udps_key();

// The logger's record hook (installed with log2_set_bsv_hook).
void bsv_log_hook(int32_t level, const char* tag, const char* file, int32_t line, const char* func,
                  const char* msg);
// Builds the log record into out (at least BSV_LOG_MAX bytes); its length.
int32_t bsv_log_record(uint8_t* out, int32_t level, const char* tag, const char* file, int32_t line,
                       const char* func, const char* msg);
// Builds the UDP packet around a record into out (at least BSV_UDP_MAX bytes); its length, or 0
// when none can be made (an enciphered packet without a key).
int32_t bsv_udp_packet(uint8_t* out, const uint8_t* rec, int32_t len, uint16_t type_id);
