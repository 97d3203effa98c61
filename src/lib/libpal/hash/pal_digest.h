// Streaming digests (MD5, SHA-1, SHA-256, SHA-512, SM3, XXH3-128), the text forms that save and
// restore a running digest, and the hash mode mask with its mode names.
//
// Contexts are plain records owned by the caller; one context is used by one thread at a time.
// The record layouts and counters are part of the saved text and must not change.
// After a final a context is spent: take its text first when both are wanted.
#pragma once

#include <cstddef>
#include <cstdint>

// ---- digest sizes ----

inline constexpr uint32_t PL_MD5_DIGEST_LEN = 16;
inline constexpr uint32_t PL_SHA1_DIGEST_LEN = 20;
inline constexpr uint32_t PL_SHA256_DIGEST_LEN = 32;
inline constexpr uint32_t PL_SHA512_DIGEST_LEN = 64;
inline constexpr uint32_t PL_SM3_DIGEST_LEN = 32;
inline constexpr uint32_t PL_XXH3_128_DIGEST_LEN = 16;
inline constexpr uint32_t PL_DIGEST_MAX_LEN = 64;

// Buffer sizes that always hold a context's text form (text, the "," removed at the end, and
// the terminator). Every caller in this system passes PL_DIGEST_CTX_TEXT_SIZE.
inline constexpr uint64_t PL_MD5_CTX_TEXT_MAX = 247;
inline constexpr uint64_t PL_SHA1_CTX_TEXT_MAX = 256;
inline constexpr uint64_t PL_SHA256_CTX_TEXT_MAX = 291;
inline constexpr uint64_t PL_SHA512_CTX_TEXT_MAX = 555;
inline constexpr uint64_t PL_SM3_CTX_TEXT_MAX = 283;
inline constexpr uint64_t PL_XXH3_128_CTX_TEXT_MAX = 1153;
inline constexpr uint64_t PL_DIGEST_CTX_TEXT_SIZE = 4096;

// ---- context records ----

struct pl_md5_ctx {
    uint32_t state[4];
    uint32_t bits[2];  // message bits absorbed, low word first
    uint8_t in[64];    // bytes of the incomplete block at their block positions
};
static_assert(sizeof(pl_md5_ctx) == 88);

struct pl_sha1_ctx {
    uint32_t state[5];
    uint32_t count[2];  // message bits, low word first
    uint8_t buffer[64];
};
static_assert(sizeof(pl_sha1_ctx) == 92);

struct pl_sha256_ctx {
    uint64_t bit_len;   // message bits absorbed
    uint32_t state[8];
    uint32_t buffered;  // bytes waiting in buffer (0..63)
    uint8_t buffer[64];
};
static_assert(sizeof(pl_sha256_ctx) == 112);
static_assert(offsetof(pl_sha256_ctx, state) == 8);
static_assert(offsetof(pl_sha256_ctx, buffered) == 40);
static_assert(offsetof(pl_sha256_ctx, buffer) == 44);

struct pl_sha512_ctx {
    uint64_t state[8];
    uint64_t bitcount[2];  // message bits as 128 bits, low 64 bits in word 0
    uint8_t buffer[128];
};
static_assert(sizeof(pl_sha512_ctx) == 208);

struct pl_sm3_ctx {
    uint32_t total[2];  // message BYTES, low word first
    uint32_t state[8];
    uint8_t buffer[64];
};
static_assert(sizeof(pl_sm3_ctx) == 104);

// ---- MD5 ----

// Standard initial state, counters 0, in[] cleared.
void pl_md5_init(pl_md5_ctx* ctx);
void pl_md5_update(pl_md5_ctx* ctx, const void* data, uint32_t len);
// Writes the digest, then overwrites the whole context with zeros.
void pl_md5_final(pl_md5_ctx* ctx, uint8_t out[16]);
// One-shot digest; len must lie in 0..2^31-1 (a negative length is refused with -1). 0 on success.
int pl_md5_buf(const void* data, int32_t len, uint8_t out[16]);

// ---- SHA-1 ----

// Standard initial state, counters 0; the buffer is left as it is.
void pl_sha1_init(pl_sha1_ctx* ctx);
void pl_sha1_update(pl_sha1_ctx* ctx, const void* data, uint32_t len);
// Writes the digest, then overwrites the whole context with zeros.
void pl_sha1_final(pl_sha1_ctx* ctx, uint8_t out[20]);
int pl_sha1_buf(const void* data, int32_t len, uint8_t out[20]);

// ---- SHA-256 ----

// Standard initial state, bit_len and buffered 0; the buffer is left as it is.
void pl_sha256_init(pl_sha256_ctx* ctx);
void pl_sha256_update(pl_sha256_ctx* ctx, const void* data, uint32_t len);
// Pads and absorbs the length (bit_len then holds the padded length, buffered 0); writes the
// digest when out is not NULL. The context is not cleared.
void pl_sha256_final(pl_sha256_ctx* ctx, uint8_t* out);
int pl_sha256_buf(const void* data, int32_t len, uint8_t out[32]);

// ---- SHA-512 ----

// Standard initial state, counters 0, buffer cleared; NULL does nothing.
void pl_sha512_init(pl_sha512_ctx* ctx);
void pl_sha512_update(pl_sha512_ctx* ctx, const void* data, uint64_t len);
// out NULL: nothing happens. Otherwise pads and writes the digest; the context is left padded
// with state and bitcount byte-swapped (not cleared, not reusable).
void pl_sha512_final(pl_sha512_ctx* ctx, uint8_t* out);
void pl_sha512_buf(const void* data, uint64_t len, uint8_t out[64]);

// ---- SM3 ----

// Standard initial state, total 0; the buffer is left as it is.
void pl_sm3_init(pl_sm3_ctx* ctx);
// The whole 64-bit length is counted (total is a 64-bit byte count).
void pl_sm3_update(pl_sm3_ctx* ctx, const void* data, uint64_t len);
// Pads and writes the digest; total then holds the padded length. Not cleared.
void pl_sm3_final(pl_sm3_ctx* ctx, uint8_t out[32]);
void pl_sm3_buf(const void* data, uint64_t len, uint8_t out[32]);

// ---- context text forms ----
// get: every item in field order as lower-case hexadecimal without leading zeros, each
// followed by "," and the last "," removed. Returns 0, or -1 (buffer emptied, logged) when the
// text does not fit in size bytes with its last "," and terminator.
// set: returns 0, or -1 with the context untouched when the text has the wrong number of
// fields, a field that is not a hexadecimal number of the item's width, or counters that no
// running digest can hold (a SHA-256 buffered above 63 among them).

int pl_md5_get_ctx(const pl_md5_ctx* ctx, char* buf, uint64_t size);
int pl_md5_set_ctx(pl_md5_ctx* ctx, const char* text);
int pl_sha1_get_ctx(const pl_sha1_ctx* ctx, char* buf, uint64_t size);
int pl_sha1_set_ctx(pl_sha1_ctx* ctx, const char* text);
int pl_sha256_get_ctx(const pl_sha256_ctx* ctx, char* buf, uint64_t size);
int pl_sha256_set_ctx(pl_sha256_ctx* ctx, const char* text);
int pl_sha512_get_ctx(const pl_sha512_ctx* ctx, char* buf, uint64_t size);
int pl_sha512_set_ctx(pl_sha512_ctx* ctx, const char* text);
int pl_sm3_get_ctx(const pl_sm3_ctx* ctx, char* buf, uint64_t size);
int pl_sm3_set_ctx(pl_sm3_ctx* ctx, const char* text);

// ---- XXH3-128 ----
// The state is xxhash 0.8's streaming record (576 bytes, aligned to 64), default secret, seed 0.
// The digest is xxhash's canonical form (high 64 bits first, each half big-endian).

struct XXH3_state_s;
inline constexpr uint64_t PL_XXH3_STATE_SIZE = 576;

// New zero-filled state reset for 128-bit hashing with seed 0; NULL when allocation fails.
XXH3_state_s* pl_xxh3_128_new();
void pl_xxh3_128_free(XXH3_state_s* state);
void pl_xxh3_128_update(XXH3_state_s* state, const void* data, uint64_t len);
// Digest of the data so far; the state is unchanged and may absorb more.
void pl_xxh3_128_final(const XXH3_state_s* state, uint8_t out[16]);
void pl_xxh3_128_buf(const void* data, uint64_t len, uint8_t out[16]);
// Text form: the 576 state bytes as 1152 lower-case hexadecimal digits, the secret reference
// written as zeros. Returns 0, or -1 (nothing written, logged) when size is below 1153.
int pl_xxh3_128_get_ctx(const XXH3_state_s* state, char* buf, uint64_t size);
// Decodes into a copy of the state (a shorter text replaces only the leading bytes), checks the
// decoded fields, points the secret at xxhash's default secret, and only then replaces the
// state. Returns 0, or -1 with the state untouched (logged).
int pl_xxh3_128_set_ctx(XXH3_state_s* state, const char* text);

// ---- hash mode mask ----

using file_hash_flag = uint32_t;

inline constexpr uint32_t FILE_HASH_MD5 = 0x1;
inline constexpr uint32_t FILE_HASH_SHA1 = 0x2;
inline constexpr uint32_t FILE_HASH_PMD5 = 0x4;
inline constexpr uint32_t FILE_HASH_PSHA1 = 0x8;
inline constexpr uint32_t FILE_HASH_SHA256 = 0x10;
inline constexpr uint32_t FILE_HASH_PSHA256 = 0x20;
inline constexpr uint32_t FILE_HASH_SHA512 = 0x40;
inline constexpr uint32_t FILE_HASH_PSHA512 = 0x80;
inline constexpr uint32_t FILE_HASH_SM3 = 0x100;
inline constexpr uint32_t FILE_HASH_PSM3 = 0x200;
inline constexpr uint32_t FILE_HASH_XXH3 = 0x400;
inline constexpr uint32_t FILE_HASH_PXXH3 = 0x800;
inline constexpr uint32_t FILE_HASH_MASK = 0xfff;

// One mode: its bit, its name and the size of its digest.
struct file_hash_mode {
    uint32_t flag;
    const char* name;
    uint32_t digest_len;
};

inline constexpr int FILE_HASH_MODE_COUNT = 12;
// The modes in the fixed order: md5, sha1, sha256, sha512, sm3, xxh3, then pmd5, psha1,
// psha256, psha512, psm3, pxxh3.
extern const file_hash_mode file_hash_modes[FILE_HASH_MODE_COUNT];

// Digest size of one mode bit; 0 for anything else.
uint32_t file_hash_digest_len(uint32_t flag);
// Names of the set bits in the fixed order, joined by "|"; empty for a mask with no known bit.
// The text lives in a buffer of the calling thread, overwritten by its next call.
const char* file_hash_flag2str(uint32_t mask);
// OR of the modes named by the ","-separated fields (exact, case-sensitive; unknown fields are
// ignored), or -1 when no field names a mode.
int32_t file_hash_str2flag(const char* text);

// ---- compression functions (for tests and benchmarks) ----
// Absorb nblocks whole 64-byte blocks into the chaining words.

void pl_sha1_compress_portable(uint32_t state[5], const uint8_t* blocks, uint64_t nblocks);
void pl_sha256_compress_portable(uint32_t state[8], const uint8_t* blocks, uint64_t nblocks);
// The same with the processor's SHA instructions; only call them when pl_digest_have_sha_ni().
void pl_sha1_compress_shani(uint32_t state[5], const uint8_t* blocks, uint64_t nblocks);
void pl_sha256_compress_shani(uint32_t state[8], const uint8_t* blocks, uint64_t nblocks);
// Whether the processor has the SHA extensions (and SSSE3/SSE4.1 they are used with).
bool pl_digest_have_sha_ni();
// Whether it has BMI1 and BMI2, for which the portable compressions have a second build.
bool pl_digest_have_bmi2();

// Which compression functions the digests use: the plain portable build, the BMI1/BMI2 build of
// the portable code, or (the default) everything the processor offers (SHA instructions and
// libcrypto's SHA-512 included). Each level uses only what the processor has. For tests and
// measurements.
inline constexpr int PL_DIGEST_ACCEL_NONE = 0;
inline constexpr int PL_DIGEST_ACCEL_BMI2 = 1;
inline constexpr int PL_DIGEST_ACCEL_ALL = 2;
void pl_digest_set_accel(int level);
