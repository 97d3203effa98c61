// AES-256 in XTS mode on 512-byte data units, for enciphered devices and the copy job's
// stream cipher.
//
// Format (fixed: existing ciphertext must keep deciphering):
// - one 256-bit key (the first 32 bytes of the key buffer) is both the data key and the
//   tweak key;
// - data units of 512 bytes; a buffer at byte offset O starts unit O / 512 (integer division),
//   the unit number increases every 32 blocks of 16 bytes;
// - the tweak of unit N is AES(key, N as 64-bit little-endian || 8 zero bytes);
// - a tail shorter than 16 bytes is left unchanged (no ciphertext stealing).
//
// Use: cipher_bs_open, cipher_setkey, any number of encrypt/decrypt calls, cipher_bs_close.
// Encrypt and decrypt may be called from several threads at once; setkey and close may not
// overlap any other call. Buffers above CIPHER_BS_DIRECT_MAX bytes are cut into one piece per
// pool thread and run on the context's own pool "cipher_thread_pool"; the result is byte for
// byte that of one direct call, so data may be enciphered and deciphered in pieces of any size
// as long as each piece carries its own byte offset. The calling thread does pieces too, and the
// pool's workers look for the next call's pieces a short while before they sleep, since a piece
// takes about as long as a wake-up. A caller that overlaps the cipher with other work (the copy
// job reading the next block) may pace the context (cipher_bs_pace): a long buffer then goes to
// the fewest pieces that keep up with that work instead of one per pool thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "libpal/tframe/thread_pool.h"

inline constexpr int32_t CIPHER_ID_AES = 1;          // the only cipher
inline constexpr uint32_t CIPHER_UNIT_SIZE = 512;    // bytes of one data unit
inline constexpr uint32_t CIPHER_UNIT_BLOCKS = 32;   // 16-byte blocks of one data unit
inline constexpr uint32_t CIPHER_KEY_SIZE = 32;      // key bytes that take part
inline constexpr uint32_t CIPHER_KEY_BUF_SIZE = 64;  // a device's key buffer
inline constexpr uint64_t CIPHER_BS_DIRECT_MAX = 0x10000;  // longer buffers go to the pool
inline constexpr int32_t CIPHER_POOL_WAIT_MS = 120000;

// One AES-256 key schedule: 15 round keys of four words. Each word holds its four key bytes
// in memory order (the schedule is the byte sequence of the round keys), so a round key loads
// straight into a SIMD register. The decryption schedule is that of the equivalent inverse
// cipher: round keys in reverse order, InvMixColumns applied to rounds 1 to 13.
struct cipher_aes_key {
    alignas(16) uint32_t rk[60];
    int32_t rounds;  // 14
};

// Round keys of one schedule in the bit-plane form of the portable constant-time path: for
// each round, eight 64-bit planes (bit b of every state byte, four block slots).
struct cipher_aes_bs_key {
    uint64_t rk[15][8];
};

// The key area of a context: both schedules of the same key.
struct cipher_key_area {
    cipher_aes_key enc;
    cipher_aes_key dec;
    cipher_aes_bs_key bs_enc;
    cipher_aes_bs_key bs_dec;
};

struct cipher_bs_ctx;

// One piece of the pool split.
struct cipher_bs_item {
    uint64_t offset;       // byte offset of the piece (its unit number is offset / 512)
    const uint8_t* in;     // the piece's first byte
    uint8_t* out;          // where its result goes (== in for in-place work)
    uint64_t length;
    cipher_bs_ctx* ctx;
};

struct cipher_bs_ctx {
    int32_t id;             // CIPHER_ID_AES
    cipher_key_area* key;   // zero until cipher_setkey
    int32_t nthreads;       // pool threads (the number of online CPUs unless injected)
    cipher_bs_item* items;  // nthreads work items, reused by every call
    thread_pool* pool;      // "cipher_thread_pool"
    pool_run run;           // the items of one call on the pool
    int32_t keyed;          // 1 once cipher_setkey succeeded
    // 1 while a call uses the items and the pool. A second thread calling at the same time
    // runs its buffer on its own thread instead (same bytes), so concurrent callers of one
    // context never share the items.
    std::atomic<int32_t> busy;
    // Pacing (cipher_bs_pace): the caller's own work per byte in picoseconds (0: unpaced), this
    // context's fastest one-thread rate seen (picoseconds per byte, 0 until timed), and how many
    // long calls are still to run timed on the calling thread alone.
    std::atomic<uint64_t> pace_ps;
    std::atomic<uint64_t> one_ps;
    std::atomic<int32_t> calib;
};

// ---- public interface ----

// New context for the name "aes" (exact, case-sensitive: "AES" is refused), with a pool of one
// thread per online CPU; NULL for any other name or when the pool cannot start.
cipher_bs_ctx* cipher_bs_open(const char* name);
// The same with the pool size given: nthreads 0 means one per online CPU (tests inject sizes).
cipher_bs_ctx* cipher_bs_open2(const char* name, int32_t nthreads);
// Sets the key from the first 32 bytes of key (the buffer must hold at least 32 bytes; bytes
// after them take no part). 0; -1 for a NULL argument or a context whose cipher is not AES.
// The caller wipes its own key buffer afterwards (explicit_bzero).
int32_t cipher_setkey(cipher_bs_ctx* ctx, const void* key);
// Sets the key from a buffer of key_len bytes: the first 32 bytes, a shorter buffer padded with
// zero bytes. Copies through a local buffer that is wiped; the caller's buffer is untouched.
int32_t cipher_setkey2(cipher_bs_ctx* ctx, const void* key, size_t key_len);
// cipher_setkey2, then wipes the caller's key_len bytes at key (explicit_bzero), also when
// the key is refused: the form for a key buffer that is of no more use (a device's 64-byte
// buffer, a copy of a key text).
int32_t cipher_setkey_wipe(cipher_bs_ctx* ctx, void* key, size_t key_len);
// cipher_bs_open2 + cipher_setkey2 in one step; NULL when the name is refused or the pool
// cannot start.
cipher_bs_ctx* cipher_bs_open_key(const char* name, const void* key, size_t key_len,
                                  int32_t nthreads);

// In place: the length bytes at buf, which start at byte offset (>= 0).
void cipher_bs_encrypt(cipher_bs_ctx* ctx, int64_t offset, void* buf, uint64_t length);
void cipher_bs_decrypt(cipher_bs_ctx* ctx, int64_t offset, void* buf, uint64_t length);
// Out of place: in is read, out receives the result (in == out is allowed, other overlaps are
// not). A tail shorter than 16 bytes is copied unchanged.
void cipher_bs_encrypt2(cipher_bs_ctx* ctx, int64_t offset, const void* in, void* out,
                        uint64_t length);
void cipher_bs_decrypt2(cipher_bs_ctx* ctx, int64_t offset, const void* in, void* out,
                        uint64_t length);

// Paces the pool split to a caller whose own step takes ns nanoseconds for bytes bytes (the copy
// job's read of a block, which runs while the block before it is enciphered). A buffer above
// CIPHER_BS_DIRECT_MAX bytes is then cut into ceil(one-thread time / step time) pieces, at least
// one (on the calling thread alone, no pool) and at most the pool size: just enough threads for
// the cipher to keep pace, so that the others leave the memory bus and caches to that step. The
// one-thread time is measured: the first calls after pacing starts, and every call that stays on
// one thread, run on the calling thread and are timed (the fastest counts). ns <= 0 or bytes 0
// ends the pacing (one piece per pool thread again). The bytes are the same either way.
void cipher_bs_pace(cipher_bs_ctx* ctx, int64_t ns, uint64_t bytes);

// Stops and joins the pool, wipes the key schedules, frees everything. 0 (also for NULL).
int32_t cipher_bs_close(cipher_bs_ctx* ctx);

// ---- implementation paths ----

enum cipher_impl : int32_t {
    CIPHER_IMPL_AUTO = 0,      // the fastest the processor has
    CIPHER_IMPL_PORTABLE = 1,  // bitsliced, constant time, no table lookups
    CIPHER_IMPL_AESNI = 2,     // AES-NI, 8 blocks in flight
    CIPHER_IMPL_VAES256 = 3,   // VAES on 256-bit registers (AVX2), 16 blocks in flight
    CIPHER_IMPL_VAES512 = 4,   // VAES on 512-bit registers (AVX-512), 32 blocks in flight
};

// 1 when this processor can run the path (AUTO and PORTABLE always).
int32_t cipher_impl_supported(int32_t impl);
// Selects the path for every context of the process (tests and benchmarks): 0, or -1 when the
// processor cannot run it (the selection is then unchanged). AUTO restores the detection.
int32_t cipher_force_impl(int32_t impl);
// The path in use (never AUTO).
int32_t cipher_get_impl();
// "auto", "portable", "aesni", "vaes256", "vaes512" or "unknown".
const char* cipher_impl_name(int32_t impl);

// ---- cipher core (also used by the tests for the two-key known answers) ----

// Builds both schedules (and their bit-plane forms) for cipher id 1 from 32 key bytes; 0, or
// -1 for another id.
int32_t cipher_core_setkey(int32_t id, const uint8_t* key, cipher_key_area* area);
void cipher_aes256_set_enc_key(const uint8_t* key, cipher_aes_key* sched);
// Needs the encryption schedule of the same key.
void cipher_aes256_set_dec_key(const cipher_aes_key* enc, cipher_aes_key* sched);
// One 16-byte block (in == out allowed), through the selected path.
void cipher_aes_encrypt(const cipher_key_area* area, const uint8_t in[16], uint8_t out[16]);
void cipher_aes_decrypt(const cipher_key_area* area, const uint8_t in[16], uint8_t out[16]);
// Dispatch by cipher id (only 1 does anything).
void cipher_encrypt_block(int32_t id, const cipher_key_area* area, const uint8_t in[16],
                          uint8_t out[16]);
void cipher_decrypt_block(int32_t id, const cipher_key_area* area, const uint8_t in[16],
                          uint8_t out[16]);
// The XTS loop with separate data and tweak keys: length bytes from in to out (in == out
// allowed), starting in unit `unit` at block `block` (0..31) of that unit; units of 32 blocks;
// the last length % 16 bytes are copied unchanged.
void cipher_xts_encrypt(const uint8_t* in, uint8_t* out, uint64_t length, uint64_t unit,
                        uint32_t block, const cipher_key_area* data_key,
                        const cipher_key_area* tweak_key, int32_t id);
void cipher_xts_decrypt(const uint8_t* in, uint8_t* out, uint64_t length, uint64_t unit,
                        uint32_t block, const cipher_key_area* data_key,
                        const cipher_key_area* tweak_key, int32_t id);
// The pool split of one long buffer (enc 1 enciphers, 0 deciphers) into `pieces` (1 to the
// pool size).
void cipher_bs2(cipher_bs_ctx* ctx, int64_t offset, const uint8_t* in, uint8_t* out,
                uint64_t length, int32_t enc, int32_t pieces);
// The number of pieces a paced context cuts a long buffer into now (the pool size when it is
// not paced or its one-thread rate is not measured yet).
int32_t cipher_bs_pieces(const cipher_bs_ctx* ctx);
