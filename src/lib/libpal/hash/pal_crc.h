// Checksums: CRC-8, CRC-16, CRC-32 and the MurmurHash2 string hash.
#pragma once

#include <cstdint>

// CRC-8, polynomial 0x07, not reflected, no final XOR (CRC-8/SMBUS with init 0).
uint8_t hash_crc8(const void* data, uint64_t len, uint32_t init);
// CRC-16, polynomial 0x8005, not reflected, no final XOR, kept in a byte-swapped register: init
// and result are the byte-swapped CRC (init 0 gives CRC-16/UMTS with its bytes swapped).
uint16_t hash_crc16(const void* data, uint64_t len, uint16_t init);
// CRC-32 of zlib / IEEE 802.3; pass the previous result to continue, 0 to start.
uint32_t hash_crc32(const void* data, uint64_t len, uint32_t init);
// MurmurHash2 (32-bit, seed 0xbadcafe); NULL data or len 0 give 0.
uint32_t hash_murmur2(const void* data, uint64_t len);
