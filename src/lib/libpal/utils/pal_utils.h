// Small utilities: pseudo-random numbers, random text, RC4, the integer clamp check and the
// tagged number value2.
#pragma once

#include <cstddef>
#include <cstdint>

// Pseudo-random numbers (fill patterns and test data only, never keys).
// Seeds the xorshift generator: the calling thread's state becomes now - 1, and threads that
// draw later start from states derived from it. A state is never zero.
void pl_rand_seed(uint64_t now);
// xorshift64 (13, 7, 17) on the calling thread's own state.
uint64_t pl_xorshift64();
// Two rand() draws: (first << 16) | (second & 0xFFFF).
uint32_t pl_rand32();
// Four rand() draws r1..r4: high half (r1 << 16) | (r2 & 0xFFFF), low half from r3, r4.
uint64_t pl_rand64();

// Fills buf with len bytes from the kernel's random source (getrandom). Returns 0, or -1 with
// a log line when the kernel refuses; for keys, GUIDs and other values that must not repeat.
int32_t pl_random_bytes(void* buf, size_t len);

// Random text of len - 1 letters and digits and a NUL, from the kernel's random source (it may
// serve as a key). A len below 2 leaves the buffer untouched. Returns 0, or -1 when the kernel
// gave no random bytes (the buffer then holds an empty text).
int32_t pl_rand_str(char* buf, size_t len);

// RC4 stream cipher. The two indices live in the 8 bytes after the permutation, so successive
// pl_rc4_crypt calls continue one keystream.
struct pl_rc4_ctx {
    uint8_t s[256];
    uint32_t i;
    uint32_t j;
};
static_assert(sizeof(pl_rc4_ctx) == 264, "pl_rc4_ctx is 256 + 8 bytes");

void pl_rc4_init(pl_rc4_ctx* ctx, const void* key, size_t key_len);
// src and dst may be the same buffer.
void pl_rc4_crypt(pl_rc4_ctx* ctx, const void* src, void* dst, size_t len);

// Clamp check for integer settings: value below min, or above a non-zero max, gives fix (with a
// warning naming the setting, unless name is NULL); otherwise the value.
int32_t var_int_check(int32_t value, const char* name, int32_t min, int32_t max, int32_t fix);

// Tagged number.
enum : uint32_t {
    VALUE_TYPE_I32 = 8,
    VALUE_TYPE_U32 = 10,
    VALUE_TYPE_I64 = 12,
    VALUE_TYPE_U64 = 14,
    VALUE_TYPE_DOUBLE = 26,
};

struct value2 {
    uint32_t type;
    union {
        int32_t i32;  // low half of the payload
        uint32_t u32;
        int64_t i64;
        uint64_t u64;
        double d;
    } v;
};
static_assert(sizeof(value2) == 16, "value2 is a type code and an aligned 8-byte payload");

// The value as u64: I32 sign-extended, U32 zero-extended, I64/U64 as stored, DOUBLE truncated
// toward zero (a negative double through int64, as I64; out-of-range values saturate, NaN gives
// 0). Any other type gives all ones.
uint64_t value2_get_u64(const value2* value);
// Negates in place: 0, or -2 when a signed value (I32, I64, DOUBLE) was already negative;
// unsigned types wrap. Any other type gives -1.
int32_t value2_minus(value2* value);
