// SHA-1 (FIPS 180-4): portable compression and one with the x86 SHA extensions.
#include <cstring>

#include <immintrin.h>

#include "libpal/basic/pal_err.h"
#include "libpal/hash/digest_int.h"
#include "libpal/hash/pal_digest.h"

#define LOG_TAG "pal"
#include "liblog/log2.h"

using namespace pl_digest_int;

// ---- portable ----

#define SHA1_WX(i) \
    (w[(i) & 15] = rotl32(w[((i) + 13) & 15] ^ w[((i) + 8) & 15] ^ w[((i) + 2) & 15] ^ w[(i) & 15], 1))
// A set bit of b picks c, a clear one picks d.
#define SHA1_F1(b, c, d) ((d) ^ ((b) & ((c) ^ (d))))
#define SHA1_F2(b, c, d) ((b) ^ (c) ^ (d))
// Bitwise majority: bits 1, 1, 0 give 1 and bits 1, 0, 0 give 0.
#define SHA1_F3(b, c, d) (((b) & (c)) | ((d) & ((b) | (c))))
// wv must be expanded exactly once, because SHA1_WX stores into w as it yields the word and a
// second expansion would compute another value. e is updated before b is rotated, since f needs
// the old b.
#define SHA1_R(f, k, wv, a, b, c, d, e)                         \
    do {                                                        \
        (e) += f((b), (c), (d)) + (wv) + (k) + rotl32((a), 5);  \
        (b) = rotl32((b), 30);                                  \
    } while (0)
// Five rounds that shift the roles of a to e by one place each time instead of copying values.
// After five the names match their roles again, so calls can follow one another with i going up by
// 5. The variables a to e and w come from the enclosing function.
#define SHA1_R5(f, k, W, i)                                \
    SHA1_R(f, k, W((i) + 0), a, b, c, d, e);               \
    SHA1_R(f, k, W((i) + 1), e, a, b, c, d);               \
    SHA1_R(f, k, W((i) + 2), d, e, a, b, c);               \
    SHA1_R(f, k, W((i) + 3), c, d, e, a, b);               \
    SHA1_R(f, k, W((i) + 4), b, c, d, e, a)
#define SHA1_W0(i) (w[(i)])

namespace {

// The schedule lives in a ring of 16 words, where word t overwrites word t - 16 at its last use.
// Word 16, for example, is made from w[13], w[8], w[2] and w[0] and stored in w[0].
PL_DIGEST_INLINE void sha1_body(uint32_t st[5], const uint8_t* p, uint64_t nblocks)
{
    uint32_t a = st[0], b = st[1], c = st[2], d = st[3], e = st[4];
    for (; nblocks > 0; --nblocks, p += 64) {
        uint32_t w[16];
        // SHA-1 words are big-endian: the bytes 01 02 03 04 become 0x01020304.
        for (int i = 0; i < 16; ++i)
            w[i] = load_be32(p + 4 * i);
        const uint32_t sa = a, sb = b, sc = c, sd = d, se = e;

        SHA1_R5(SHA1_F1, 0x5a827999u, SHA1_W0, 0);
        SHA1_R5(SHA1_F1, 0x5a827999u, SHA1_W0, 5);
        SHA1_R5(SHA1_F1, 0x5a827999u, SHA1_W0, 10);
        // Round 15 uses the last loaded word while rounds 16 to 19 need expanded ones, so this
        // group of five is written out instead of going through SHA1_R5.
        SHA1_R(SHA1_F1, 0x5a827999u, w[15], a, b, c, d, e);
        SHA1_R(SHA1_F1, 0x5a827999u, SHA1_WX(16), e, a, b, c, d);
        SHA1_R(SHA1_F1, 0x5a827999u, SHA1_WX(17), d, e, a, b, c);
        SHA1_R(SHA1_F1, 0x5a827999u, SHA1_WX(18), c, d, e, a, b);
        SHA1_R(SHA1_F1, 0x5a827999u, SHA1_WX(19), b, c, d, e, a);

        // From here on each round expands its own word. The rounds must run in ascending order,
        // because word t needs word t - 3, and skipping one would leave a stale word in the ring.
        SHA1_R5(SHA1_F2, 0x6ed9eba1u, SHA1_WX, 20);
        SHA1_R5(SHA1_F2, 0x6ed9eba1u, SHA1_WX, 25);
        SHA1_R5(SHA1_F2, 0x6ed9eba1u, SHA1_WX, 30);
        SHA1_R5(SHA1_F2, 0x6ed9eba1u, SHA1_WX, 35);

        SHA1_R5(SHA1_F3, 0x8f1bbcdcu, SHA1_WX, 40);
        SHA1_R5(SHA1_F3, 0x8f1bbcdcu, SHA1_WX, 45);
        SHA1_R5(SHA1_F3, 0x8f1bbcdcu, SHA1_WX, 50);
        SHA1_R5(SHA1_F3, 0x8f1bbcdcu, SHA1_WX, 55);

        SHA1_R5(SHA1_F2, 0xca62c1d6u, SHA1_WX, 60);
        SHA1_R5(SHA1_F2, 0xca62c1d6u, SHA1_WX, 65);
        SHA1_R5(SHA1_F2, 0xca62c1d6u, SHA1_WX, 70);
        SHA1_R5(SHA1_F2, 0xca62c1d6u, SHA1_WX, 75);

        a += sa;
        b += sb;
        c += sc;
        d += sd;
        e += se;
    }
    st[0] = a;
    st[1] = b;
    st[2] = c;
    st[3] = d;
    st[4] = e;
}

PL_DIGEST_TARGET_BMI2 void sha1_compress_bmi2(uint32_t st[5], const uint8_t* p, uint64_t nblocks)
{
    sha1_body(st, p, nblocks);
}

}  // namespace

void pl_sha1_compress_portable(uint32_t st[5], const uint8_t* p, uint64_t nblocks)
{
    sha1_body(st, p, nblocks);
}

// ---- SHA extensions ----
// The four message registers m0..m3 hold words 4g..4g+3 of group g in m[g % 4]. Each group of
// four rounds also advances the schedule: msg1 starts word group g+3, xor adds in group g+2's
// share, msg2 finishes group g+1.

#define SHA1NI_LOAD(m, off) (m) = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + (off))), bswap_mask)
// Four rounds of one group. ein arrives holding abcd from before the previous group; sha1nexte
// rotates its A left by 30 to get the current E and adds the words wg. eout saves abcd before the
// rounds change it, so the next group can do the same, which is why e0 and e1 trade places from
// call to call. fn must be a compile-time constant from 0 to 3; it selects both the round function
// and its constant.
#define SHA1NI_G(ein, eout, wg, wnext, wprev, wprev2, fn, do_msg2, do_msg1, do_xor) \
    do {                                                                               \
        (ein) = _mm_sha1nexte_epu32((ein), (wg));                                      \
        (eout) = abcd;                                                                 \
        if (do_msg2)                                                                   \
            (wnext) = _mm_sha1msg2_epu32((wnext), (wg));                               \
        abcd = _mm_sha1rnds4_epu32(abcd, (ein), (fn));                                 \
        if (do_msg1)                                                                   \
            (wprev) = _mm_sha1msg1_epu32((wprev), (wg));                               \
        if (do_xor)                                                                    \
            (wprev2) = _mm_xor_si128((wprev2), (wg));                                  \
    } while (0)

__attribute__((target("sha,sse4.1,ssse3")))
void pl_sha1_compress_shani(uint32_t st[5], const uint8_t* p, uint64_t nblocks)
{
    // Reverses all 16 bytes. This converts each big-endian word and also puts the first word in
    // the highest lane, where the SHA instructions expect it.
    const __m128i bswap_mask = _mm_set_epi64x(0x0001020304050607LL, 0x08090a0b0c0d0e0fLL);
    // 0x1b reverses the four lanes, so st[0] lands in the highest one.
    __m128i abcd = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(st)), 0x1b);
    // E belongs in the highest lane; the zeros below let the message words be added without
    // disturbing the other three.
    __m128i e0 = _mm_set_epi32(static_cast<int>(st[4]), 0, 0, 0);
    __m128i e1 = _mm_setzero_si128();
    __m128i m0 = e1, m1 = e1, m2 = e1, m3 = e1;

    for (; nblocks > 0; --nblocks, p += 64) {
        const __m128i abcd_save = abcd;
        const __m128i e0_save = e0;

        // group 0
        SHA1NI_LOAD(m0, 0);
        // A plain add, because e0 already holds E itself; sha1nexte would rotate it once more.
        e0 = _mm_add_epi32(e0, m0);
        e1 = abcd;
        abcd = _mm_sha1rnds4_epu32(abcd, e0, 0);
        // groups 1..3 load their words
        SHA1NI_LOAD(m1, 16);
        SHA1NI_G(e1, e0, m1, m2, m0, m3, 0, 0, 1, 0);
        SHA1NI_LOAD(m2, 32);
        SHA1NI_G(e0, e1, m2, m3, m1, m0, 0, 0, 1, 1);
        SHA1NI_LOAD(m3, 48);
        SHA1NI_G(e1, e0, m3, m0, m2, m1, 0, 1, 1, 1);
        // groups 4..19: g even uses e0, odd e1; W_g in m[g%4], next m[(g+1)%4],
        // msg1 target m[(g-1)%4], xor target m[(g-2)%4]
        SHA1NI_G(e0, e1, m0, m1, m3, m2, 0, 1, 1, 1);  // 4
        // fn changes at groups 5, 10 and 15, which are rounds 20, 40 and 60.
        SHA1NI_G(e1, e0, m1, m2, m0, m3, 1, 1, 1, 1);  // 5
        SHA1NI_G(e0, e1, m2, m3, m1, m0, 1, 1, 1, 1);  // 6
        SHA1NI_G(e1, e0, m3, m0, m2, m1, 1, 1, 1, 1);  // 7
        SHA1NI_G(e0, e1, m0, m1, m3, m2, 1, 1, 1, 1);  // 8
        SHA1NI_G(e1, e0, m1, m2, m0, m3, 1, 1, 1, 1);  // 9
        SHA1NI_G(e0, e1, m2, m3, m1, m0, 2, 1, 1, 1);  // 10
        SHA1NI_G(e1, e0, m3, m0, m2, m1, 2, 1, 1, 1);  // 11
        SHA1NI_G(e0, e1, m0, m1, m3, m2, 2, 1, 1, 1);  // 12
        SHA1NI_G(e1, e0, m1, m2, m0, m3, 2, 1, 1, 1);  // 13
        SHA1NI_G(e0, e1, m2, m3, m1, m0, 2, 1, 1, 1);  // 14
        SHA1NI_G(e1, e0, m3, m0, m2, m1, 3, 1, 1, 1);  // 15
        SHA1NI_G(e0, e1, m0, m1, m3, m2, 3, 1, 1, 1);  // 16
        // The schedule runs out here: msg1 would start group 20, which does not exist. The xor is
        // still needed for group 19, and msg2 for groups 18 and 19.
        SHA1NI_G(e1, e0, m1, m2, m0, m3, 3, 1, 0, 1);  // 17
        SHA1NI_G(e0, e1, m2, m3, m1, m0, 3, 1, 0, 0);  // 18
        SHA1NI_G(e1, e0, m3, m0, m2, m1, 3, 0, 0, 0);  // 19

        // e0 holds abcd from before group 19. Its A rotated left by 30 is the final E, and the
        // same instruction adds the saved E.
        e0 = _mm_sha1nexte_epu32(e0, e0_save);
        abcd = _mm_add_epi32(abcd, abcd_save);
    }
    // Returns the lanes to the order of st, with A in st[0].
    abcd = _mm_shuffle_epi32(abcd, 0x1b);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(st), abcd);
    st[4] = static_cast<uint32_t>(_mm_extract_epi32(e0, 3));
}

// ---- streaming ----

namespace {

// The SHA instructions come first, so the BMI2 build runs only when they are not in use. The three
// versions share the layout of st and can follow one another within a digest.
inline void sha1_compress(uint32_t st[5], const uint8_t* p, uint64_t nblocks)
{
    if (use_sha_ni())
        pl_sha1_compress_shani(st, p, nblocks);
    else if (use_bmi2())
        sha1_compress_bmi2(st, p, nblocks);
    else
        pl_sha1_compress_portable(st, p, nblocks);
}

}  // namespace

void pl_sha1_init(pl_sha1_ctx* ctx)
{
    ctx->state[0] = 0x67452301;
    ctx->state[1] = 0xefcdab89;
    ctx->state[2] = 0x98badcfe;
    ctx->state[3] = 0x10325476;
    ctx->state[4] = 0xc3d2e1f0;
    ctx->count[0] = 0;
    ctx->count[1] = 0;
}

// Buffers like pl_md5_update: complete the partial block, compress whole blocks in place, store
// the remainder from offset 0. The count is the only record of how many bytes are waiting, so it
// must move together with the buffer.
void pl_sha1_update(pl_sha1_ctx* ctx, const void* data, uint32_t len)
{
    if (len == 0)
        return;
    const uint8_t* p = static_cast<const uint8_t*>(data);
    const uint32_t old = ctx->count[0];
    ctx->count[0] = old + (len << 3);
    // Carry into the high word: a count of 0xFFFFFFF8 plus 8 bits wraps to 0, which is below old.
    if (ctx->count[0] < old)
        ctx->count[1]++;
    ctx->count[1] += len >> 29;

    // Uses the old count, since count[0] has already moved past this data.
    const uint32_t have = (old >> 3) & 63;
    if (have != 0) {
        const uint32_t need = 64 - have;
        if (len < need) {
            memcpy(ctx->buffer + have, p, len);
            return;
        }
        memcpy(ctx->buffer + have, p, need);
        sha1_compress(ctx->state, ctx->buffer, 1);
        p += need;
        len -= need;
    }
    if (len >= 64) {
        sha1_compress(ctx->state, p, len / 64);
        p += len & ~63u;
        len &= 63;
    }
    memcpy(ctx->buffer, p, len);
}

void pl_sha1_final(pl_sha1_ctx* ctx, uint8_t out[20])
{
    const uint32_t have = (ctx->count[0] >> 3) & 63;
    uint8_t* q = ctx->buffer + have;
    *q++ = 0x80;
    const uint32_t room = 63 - have;
    // With have 63, room is 0: the 0x80 marker fills the block, the memset clears nothing, and the
    // length goes into a block of its own after 56 zeros.
    if (room < 8) {
        memset(q, 0, room);
        sha1_compress(ctx->state, ctx->buffer, 1);
        memset(ctx->buffer, 0, 56);
    } else {
        memset(q, 0, room - 8);
    }
    // High word first and big-endian, so a 3-byte message (24 bits) ends its block with the byte
    // 0x18.
    store_be32(ctx->buffer + 56, ctx->count[1]);
    store_be32(ctx->buffer + 60, ctx->count[0]);
    sha1_compress(ctx->state, ctx->buffer, 1);
    for (int i = 0; i < 5; ++i)
        store_be32(out + 4 * i, ctx->state[i]);
    memset(ctx, 0, sizeof(*ctx));
}

int pl_sha1_buf(const void* data, int32_t len, uint8_t out[20])
{
    // Refused before the cast below, which would turn -1 into a length of 4294967295.
    chk_assert(len >= 0, -1);
    pl_sha1_ctx ctx;
    pl_sha1_init(&ctx);
    pl_sha1_update(&ctx, data, static_cast<uint32_t>(len));
    pl_sha1_final(&ctx, out);
    return 0;
}
