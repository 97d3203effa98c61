// SHA-256 (FIPS 180-4): portable compression and one with the x86 SHA extensions.
#include <cstring>

#include <immintrin.h>

#include "libpal/basic/pal_err.h"
#include "libpal/hash/digest_int.h"
#include "libpal/hash/pal_digest.h"

// Hashes input by running whole 64-byte blocks through one of three compression routines and
// keeping the unfinished tail in the context. The order of calls is init, then updates with pieces
// of data, then final, and the one-shot function runs that sequence on a local context. Between
// calls the context carries the chaining state, the message length in bits and the count of
// buffered bytes. The three routines read and leave the state as the same eight words, so the
// choice made at each compress call does not affect the digest.
#define LOG_TAG "pal"
#include "liblog/log2.h"

using namespace pl_digest_int;

namespace {

// The alignment is needed by the SHA extension code, which reads four constants at a time with an
// aligned load; offsets of 4 words keep each load on a 16-byte boundary.
alignas(64) const uint32_t kK256[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

}  // namespace

// ---- portable ----

#define SHA256_S0(x) (rotr32((x), 2) ^ rotr32((x), 13) ^ rotr32((x), 22))
#define SHA256_S1(x) (rotr32((x), 6) ^ rotr32((x), 11) ^ rotr32((x), 25))
#define SHA256_s0(x) (rotr32((x), 7) ^ rotr32((x), 18) ^ ((x) >> 3))
#define SHA256_s1(x) (rotr32((x), 17) ^ rotr32((x), 19) ^ ((x) >> 10))
#define SHA256_CH(x, y, z) ((z) ^ ((x) & ((y) ^ (z))))
#define SHA256_MAJ(x, y, z) (((x) & (y)) | ((z) & ((x) | (y))))
// Expands the schedule in a ring of 16 words: slot i & 15 still holds W[i-16], and the offsets 14,
// 9 and 1 reach W[i-2], W[i-7] and W[i-15]. For i = 16 this is w[0] += s1(w[14]) + w[9] +
// s0(w[1]). It changes w, so it must be evaluated once per round, in rising order of i.
#define SHA256_WX(i)                                                                        \
    (w[(i) & 15] += SHA256_s1(w[((i) + 14) & 15]) + w[((i) + 9) & 15] + SHA256_s0(w[((i) + 1) & 15]))
// Only d and h are written: d becomes the new e and h the new a. The other six values stay put,
// and the caller shifts the names instead of moving data. The argument wv may have side effects,
// so it appears just once.
#define SHA256_R(a, b, c, d, e, f, g, h, i, wv)                                   \
    do {                                                                          \
        const uint32_t t1 = (h) + SHA256_S1(e) + SHA256_CH((e), (f), (g)) + kK256[i] + (wv); \
        const uint32_t t2 = SHA256_S0(a) + SHA256_MAJ((a), (b), (c));             \
        (d) += t1;                                                                \
        (h) = t1 + t2;                                                            \
    } while (0)
// Each line shifts the names by one place, so after eight rounds every variable is back in its own
// role and the next group can start with the same order.
#define SHA256_R8(i, W)                                  \
    SHA256_R(a, b, c, d, e, f, g, h, (i) + 0, W((i) + 0)); \
    SHA256_R(h, a, b, c, d, e, f, g, (i) + 1, W((i) + 1)); \
    SHA256_R(g, h, a, b, c, d, e, f, (i) + 2, W((i) + 2)); \
    SHA256_R(f, g, h, a, b, c, d, e, (i) + 3, W((i) + 3)); \
    SHA256_R(e, f, g, h, a, b, c, d, (i) + 4, W((i) + 4)); \
    SHA256_R(d, e, f, g, h, a, b, c, (i) + 5, W((i) + 5)); \
    SHA256_R(c, d, e, f, g, h, a, b, (i) + 6, W((i) + 6)); \
    SHA256_R(b, c, d, e, f, g, h, a, (i) + 7, W((i) + 7))
// Has no mask, so it is for rounds 0 to 15, where the loaded words are used as they are.
#define SHA256_W0(i) (w[(i)])

namespace {

// Shared by the portable and BMI2 functions so that both run the same rounds. With nblocks 0 the
// state is left as it was.
PL_DIGEST_INLINE void sha256_body(uint32_t st[8], const uint8_t* p, uint64_t nblocks)
{
    uint32_t a = st[0], b = st[1], c = st[2], d = st[3], e = st[4], f = st[5], g = st[6], h = st[7];
    for (; nblocks > 0; --nblocks, p += 64) {
        uint32_t w[16];
        for (int i = 0; i < 16; ++i)
            w[i] = load_be32(p + 4 * i);
        SHA256_R8(0, SHA256_W0);
        SHA256_R8(8, SHA256_W0);
        SHA256_R8(16, SHA256_WX);
        SHA256_R8(24, SHA256_WX);
        SHA256_R8(32, SHA256_WX);
        SHA256_R8(40, SHA256_WX);
        SHA256_R8(48, SHA256_WX);
        SHA256_R8(56, SHA256_WX);
        // Adds the block's result to the chaining value and reloads the working variable in one
        // step, so the next block starts from the updated state.
        a = st[0] += a;
        b = st[1] += b;
        c = st[2] += c;
        d = st[3] += d;
        e = st[4] += e;
        f = st[5] += f;
        g = st[6] += g;
        h = st[7] += h;
    }
}

// The same rounds built for BMI2, whose rotate instruction can write to another register than its
// source. Call it only where the processor has BMI2.
PL_DIGEST_TARGET_BMI2 void sha256_compress_bmi2(uint32_t st[8], const uint8_t* p, uint64_t nblocks)
{
    sha256_body(st, p, nblocks);
}

}  // namespace

void pl_sha256_compress_portable(uint32_t st[8], const uint8_t* p, uint64_t nblocks)
{
    sha256_body(st, p, nblocks);
}

// ---- SHA extensions ----
// s0 holds ABEF, s1 CDGH. Words 4g..4g+3 of group g live in m[g % 4]; group g finishes the
// schedule of group g+1 (alignr + add + msg2) and starts the one of group g+3 (msg1).

#define SHA256NI_LOAD(m, g) \
    (m) = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * (g))), bswap_mask)
// Four rounds, two per sha256rnds2, which takes its two words from the low half of kw; the shuffle
// 0x0e brings the upper pair down. The result of the first call lands in s1 and that of the second
// in s0, which restores their roles. The wnext step must precede msg1, because it reads wprev
// before msg1 overwrites it: in group 3 the alignr yields W9..W12, the W[t-7] terms of W16..W19.
#define SHA256NI_G(g, wg, wprev, wnext, do_next, do_msg1)                                         \
    do {                                                                                        \
        __m128i kw = _mm_add_epi32((wg), _mm_load_si128(reinterpret_cast<const __m128i*>(kK256 + 4 * (g)))); \
        s1 = _mm_sha256rnds2_epu32(s1, s0, kw);                                                 \
        if (do_next) {                                                                          \
            (wnext) = _mm_add_epi32((wnext), _mm_alignr_epi8((wg), (wprev), 4));                \
            (wnext) = _mm_sha256msg2_epu32((wnext), (wg));                                      \
        }                                                                                       \
        kw = _mm_shuffle_epi32(kw, 0x0e);                                                       \
        s0 = _mm_sha256rnds2_epu32(s0, s1, kw);                                                 \
        if (do_msg1)                                                                            \
            (wprev) = _mm_sha256msg1_epu32((wprev), (wg));                                      \
    } while (0)

// The caller must have checked for the SHA extensions, since the target attribute lets the
// compiler emit them without a test. Neither st nor p needs alignment.
__attribute__((target("sha,sse4.1,ssse3")))
void pl_sha256_compress_shani(uint32_t st[8], const uint8_t* p, uint64_t nblocks)
{
    // Reverses the bytes within each 32-bit lane, as message words are big-endian.
    const __m128i bswap_mask = _mm_set_epi64x(0x0c0d0e0f08090a0bLL, 0x0405060700010203LL);
    __m128i t = _mm_loadu_si128(reinterpret_cast<const __m128i*>(st));       // A B C D
    __m128i s1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(st + 4));  // E F G H
    t = _mm_shuffle_epi32(t, 0xb1);                                          // C D A B
    s1 = _mm_shuffle_epi32(s1, 0x1b);                                        // H G F E
    // Read from the top lane down, the registers end as A B E F and C D G H, the layout
    // sha256rnds2 works on.
    __m128i s0 = _mm_alignr_epi8(t, s1, 8);                                  // ABEF
    s1 = _mm_blend_epi16(s1, t, 0xf0);                                       // CDGH
    __m128i m0 = _mm_setzero_si128(), m1 = m0, m2 = m0, m3 = m0;

    for (; nblocks > 0; --nblocks, p += 64) {
        // The rounds overwrite both registers, and the values from before the block must be added
        // back at its end.
        const __m128i s0_save = s0;
        const __m128i s1_save = s1;

        SHA256NI_LOAD(m0, 0);
        // Both flags are off since m3 and m1 do not yet hold words of this block.
        SHA256NI_G(0, m0, m3, m1, 0, 0);
        SHA256NI_LOAD(m1, 1);
        // Groups 1 and 2 only start later words with msg1; W8..W15 come from the message and need
        // no finishing.
        SHA256NI_G(1, m1, m0, m2, 0, 1);
        SHA256NI_LOAD(m2, 2);
        SHA256NI_G(2, m2, m1, m3, 0, 1);
        SHA256NI_LOAD(m3, 3);
        SHA256NI_G(3, m3, m2, m0, 1, 1);
        SHA256NI_G(4, m0, m3, m1, 1, 1);
        SHA256NI_G(5, m1, m0, m2, 1, 1);
        SHA256NI_G(6, m2, m1, m3, 1, 1);
        SHA256NI_G(7, m3, m2, m0, 1, 1);
        SHA256NI_G(8, m0, m3, m1, 1, 1);
        SHA256NI_G(9, m1, m0, m2, 1, 1);
        SHA256NI_G(10, m2, m1, m3, 1, 1);
        SHA256NI_G(11, m3, m2, m0, 1, 1);
        SHA256NI_G(12, m0, m3, m1, 1, 1);
        // The last msg1, which starts W60..W63; a later one would prepare words past round 63.
        SHA256NI_G(13, m1, m0, m2, 1, 0);
        SHA256NI_G(14, m2, m1, m3, 1, 0);
        SHA256NI_G(15, m3, m2, m0, 0, 0);

        s0 = _mm_add_epi32(s0, s0_save);
        s1 = _mm_add_epi32(s1, s1_save);
    }
    // Undoes the packing, so st again holds A to H in memory order.
    t = _mm_shuffle_epi32(s0, 0x1b);       // F E B A
    s1 = _mm_shuffle_epi32(s1, 0xb1);      // D C H G
    s0 = _mm_blend_epi16(t, s1, 0xf0);     // D C B A
    s1 = _mm_alignr_epi8(s1, t, 8);        // H G F E
    _mm_storeu_si128(reinterpret_cast<__m128i*>(st), s0);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(st + 4), s1);
}

// ---- streaming ----

namespace {

// Tries the SHA extensions first, then BMI2, and falls back to portable code.
inline void sha256_compress(uint32_t st[8], const uint8_t* p, uint64_t nblocks)
{
    if (use_sha_ni())
        pl_sha256_compress_shani(st, p, nblocks);
    else if (use_bmi2())
        sha256_compress_bmi2(st, p, nblocks);
    else
        pl_sha256_compress_portable(st, p, nblocks);
}

}  // namespace

// The buffer is left unset, as buffered = 0 marks none of it as valid.
void pl_sha256_init(pl_sha256_ctx* ctx)
{
    ctx->bit_len = 0;
    ctx->state[0] = 0x6a09e667;
    ctx->state[1] = 0xbb67ae85;
    ctx->state[2] = 0x3c6ef372;
    ctx->state[3] = 0xa54ff53a;
    ctx->state[4] = 0x510e527f;
    ctx->state[5] = 0x9b05688c;
    ctx->state[6] = 0x1f83d9ab;
    ctx->state[7] = 0x5be0cd19;
    ctx->buffered = 0;
}

void pl_sha256_update(pl_sha256_ctx* ctx, const void* data, uint32_t len)
{
    if (len == 0)
        return;
    const uint8_t* p = static_cast<const uint8_t*>(data);
    // Widened before the shift: a len of 0x20000000 gives 0x100000000 bits, which would wrap to 0
    // in 32 bits.
    ctx->bit_len += static_cast<uint64_t>(len) << 3;
    // A context restored from text never holds more than 63; the mask is a last guard.
    uint32_t have = ctx->buffered & 63;
    if (have != 0) {
        const uint32_t need = 64 - have;
        // A len equal to need goes on to compress, so a full block is never left waiting. With
        // have = 60 and len = 10, four bytes complete the block and six remain.
        if (len < need) {
            memcpy(ctx->buffer + have, p, len);
            ctx->buffered = have + len;
            return;
        }
        memcpy(ctx->buffer + have, p, need);
        sha256_compress(ctx->state, ctx->buffer, 1);
        p += need;
        len -= need;
    }
    // Whole blocks are read straight from the input. For len = 200, three blocks take 192 bytes
    // and 8 are left.
    if (len >= 64) {
        sha256_compress(ctx->state, p, len / 64);
        p += len & ~63u;
        len &= 63;
    }
    memcpy(ctx->buffer, p, len);
    // Also needed when len is 0, to clear the count of a block just completed from the buffer.
    ctx->buffered = len;
}

void pl_sha256_final(pl_sha256_ctx* ctx, uint8_t* out)
{
    // Padding goes through the buffer as data would: bit_len ends at the padded length.
    const uint64_t msg_bits = ctx->bit_len;
    const uint32_t have = ctx->buffered & 63;
    // Makes have + padlen + 8 a multiple of 64: have = 10 gives 46 and one block, have = 60 gives
    // 60 and two. The largest value, 64 at have = 56, plus the length just fits pad.
    const uint32_t padlen = (have < 56) ? (56 - have) : (120 - have);
    uint8_t pad[72];
    memset(pad, 0, sizeof(pad));
    pad[0] = 0x80;
    store_be64(pad + padlen, msg_bits);
    pl_sha256_update(ctx, pad, padlen + 8);
    // With a null out the padding is still processed and the digest stays in ctx->state as
    // host-order words. Either way the context needs init before a new message.
    if (out != nullptr) {
        for (int i = 0; i < 8; ++i)
            store_be32(out + 4 * i, ctx->state[i]);
    }
}

int pl_sha256_buf(const void* data, int32_t len, uint8_t out[32])
{
    // Tested before the cast below, which would turn -1 into 4294967295 bytes.
    chk_assert(len >= 0, -1);
    pl_sha256_ctx ctx;
    pl_sha256_init(&ctx);
    pl_sha256_update(&ctx, data, static_cast<uint32_t>(len));
    pl_sha256_final(&ctx, out);
    return 0;
}
