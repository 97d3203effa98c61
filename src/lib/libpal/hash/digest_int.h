// Internal to the digest sources: unaligned-safe byte-order loads and stores, rotations, and the
// choice between the portable and the accelerated SHA-1/SHA-256 compression functions.
#pragma once

#include <cstdint>
#include <cstring>

namespace pl_digest_int {

inline uint32_t load_be32(const uint8_t* p)
{
    uint32_t v;
    memcpy(&v, p, 4);
    return __builtin_bswap32(v);
}

inline uint64_t load_be64(const uint8_t* p)
{
    uint64_t v;
    memcpy(&v, p, 8);
    return __builtin_bswap64(v);
}

inline uint32_t load_le32(const uint8_t* p)
{
    uint32_t v;
    memcpy(&v, p, 4);
    return v;
}

inline void store_be32(uint8_t* p, uint32_t v)
{
    v = __builtin_bswap32(v);
    memcpy(p, &v, 4);
}

inline void store_be64(uint8_t* p, uint64_t v)
{
    v = __builtin_bswap64(v);
    memcpy(p, &v, 8);
}

inline void store_le32(uint8_t* p, uint32_t v)
{
    memcpy(p, &v, 4);
}

inline constexpr uint32_t rotl32(uint32_t x, int n)
{
    return (x << n) | (x >> ((32 - n) & 31));
}

inline constexpr uint64_t rotr64(uint64_t x, int n)
{
    return (x >> n) | (x << ((64 - n) & 63));
}

inline constexpr uint32_t rotr32(uint32_t x, int n)
{
    return (x >> n) | (x << ((32 - n) & 31));
}

// Whether SHA-1 and SHA-256 should use the SHA instructions now (processor support and the
// level of pl_digest_set_accel).
bool use_sha_ni();
// Whether the portable compression functions should run their BMI1/BMI2 build (three-operand
// rotates and and-not), for the same reasons.
bool use_bmi2();
// Whether the level of pl_digest_set_accel allows everything (SHA-512 then runs in libcrypto).
bool use_all();

}  // namespace pl_digest_int

// A compression body is written once as an always-inline function and instantiated twice: plain,
// and inside a function carrying this attribute, where the compiler may use BMI1/BMI2.
#define PL_DIGEST_TARGET_BMI2 __attribute__((target("bmi,bmi2")))
#define PL_DIGEST_INLINE inline __attribute__((always_inline))

namespace pl_digest_int {

}  // namespace pl_digest_int
