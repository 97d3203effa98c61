// SM3 (GB/T 32905-2016).
#include <cstring>

#include "libpal/hash/digest_int.h"
#include "libpal/hash/pal_digest.h"

using namespace pl_digest_int;

namespace {

// T_j rotated left by j mod 32, as the rounds use it.
struct sm3_tj_table {
    // Indexed by the round number, so a round adds its entry without rotating a constant.
    uint32_t v[64];
};

// Runs at compile time. The constant changes at j = 16 and the rotation starts over at 32, so
// entry 40 is the second constant rotated by 8.
constexpr sm3_tj_table make_tj()
{
    sm3_tj_table t{};
    for (int j = 0; j < 64; ++j)
        t.v[j] = rotl32(j < 16 ? 0x79cc4519u : 0x7a879d8au, j % 32);
    return t;
}

constexpr sm3_tj_table kTj = make_tj();

// P0 mixes the new e at the end of a round, while P1 serves the message expansion.
#define SM3_P0(x) ((x) ^ rotl32((x), 9) ^ rotl32((x), 17))
#define SM3_P1(x) ((x) ^ rotl32((x), 15) ^ rotl32((x), 23))
#define SM3_FF0(x, y, z) ((x) ^ (y) ^ (z))
// Bitwise majority of the three inputs, used from round 16 on.
#define SM3_FF1(x, y, z) (((x) & (y)) | ((z) & ((x) | (y))))
#define SM3_GG0(x, y, z) ((x) ^ (y) ^ (z))
// Bitwise choice: y where x has a 1, z where it has a 0.
#define SM3_GG1(x, y, z) ((z) ^ ((x) & ((y) ^ (z))))
// Round j uses W[j] and W[j] ^ W[j + 4]; the 16-word ring w holds W[j - 11 .. j + 4], and
// rounds 12..63 first expand W[j + 4] into the slot of W[j - 12].
#define SM3_EXPAND(k)                                                                              \
    (w[(k) & 15] = SM3_P1(w[(k) & 15] ^ w[((k) + 7) & 15] ^ rotl32(w[((k) + 13) & 15], 15)) ^    \
                   rotl32(w[((k) + 3) & 15], 7) ^ w[((k) + 10) & 15])
// For j = 12 the expansion writes W[16] to w[0] from w[0], w[7], w[13], w[3] and w[10]; it must
// come first because the round reads W[j + 4]. The sums into d and h use b and f before these are
// rotated. Afterwards d holds the new a and h the new e.
#define SM3_R(a, b, c, d, e, f, g, h, j, FF, GG)                 \
    do {                                                         \
        if ((j) >= 12)                                           \
            SM3_EXPAND((j) + 4);                                 \
        const uint32_t a12 = rotl32((a), 12);                    \
        const uint32_t ss1 = rotl32(a12 + kTj.v[j] + (e), 7);    \
        const uint32_t ss2 = ss1 ^ a12;                          \
        const uint32_t wj = w[(j) & 15];                         \
        (d) += FF((a), (b), (c)) + (wj ^ w[((j) + 4) & 15]) + ss2; \
        (h) += GG((e), (f), (g)) + wj + ss1;                     \
        (b) = rotl32((b), 9);                                    \
        (f) = rotl32((f), 19);                                   \
        (h) = SM3_P0(h);                                         \
    } while (0)
// The names rotate within a to d and within e to h separately, so they are back in place after
// four rounds.
#define SM3_R4(j, FF, GG)                                 \
    SM3_R(a, b, c, d, e, f, g, h, (j) + 0, FF, GG);       \
    SM3_R(d, a, b, c, h, e, f, g, (j) + 1, FF, GG);       \
    SM3_R(c, d, a, b, g, h, e, f, (j) + 2, FF, GG);       \
    SM3_R(b, c, d, a, f, g, h, e, (j) + 3, FF, GG)

PL_DIGEST_INLINE void sm3_body(uint32_t st[8], const uint8_t* p, uint64_t nblocks)
{
    for (; nblocks > 0; --nblocks, p += 64) {
        // The loaded words last through round 11, which reads W[11] and W[15].
        uint32_t w[16];
        for (int j = 0; j < 16; ++j)
            w[j] = load_be32(p + 4 * j);
        // Reloaded from st for each block, because the rounds change the working copies and the
        // old state is still needed at the end.
        uint32_t a = st[0], b = st[1], c = st[2], d = st[3];
        uint32_t e = st[4], f = st[5], g = st[6], h = st[7];
        SM3_R4(0, SM3_FF0, SM3_GG0);
        SM3_R4(4, SM3_FF0, SM3_GG0);
        SM3_R4(8, SM3_FF0, SM3_GG0);
        SM3_R4(12, SM3_FF0, SM3_GG0);
        // The Boolean functions change here, at round 16, as the constant in kTj does; expansion
        // has already begun at round 12.
        SM3_R4(16, SM3_FF1, SM3_GG1);
        SM3_R4(20, SM3_FF1, SM3_GG1);
        SM3_R4(24, SM3_FF1, SM3_GG1);
        SM3_R4(28, SM3_FF1, SM3_GG1);
        SM3_R4(32, SM3_FF1, SM3_GG1);
        SM3_R4(36, SM3_FF1, SM3_GG1);
        SM3_R4(40, SM3_FF1, SM3_GG1);
        SM3_R4(44, SM3_FF1, SM3_GG1);
        SM3_R4(48, SM3_FF1, SM3_GG1);
        SM3_R4(52, SM3_FF1, SM3_GG1);
        SM3_R4(56, SM3_FF1, SM3_GG1);
        SM3_R4(60, SM3_FF1, SM3_GG1);
        // SM3 combines the old state with the result by XOR, where the SHA-2 functions add.
        st[0] ^= a;
        st[1] ^= b;
        st[2] ^= c;
        st[3] ^= d;
        st[4] ^= e;
        st[5] ^= f;
        st[6] ^= g;
        st[7] ^= h;
    }
}

void sm3_compress_plain(uint32_t st[8], const uint8_t* p, uint64_t nblocks)
{
    sm3_body(st, p, nblocks);
}

// Needs a processor with BMI2; sm3_compress checks this before calling.
PL_DIGEST_TARGET_BMI2 void sm3_compress_bmi2(uint32_t st[8], const uint8_t* p, uint64_t nblocks)
{
    sm3_body(st, p, nblocks);
}

void sm3_compress(uint32_t st[8], const uint8_t* p, uint64_t nblocks)
{
    if (use_bmi2())
        sm3_compress_bmi2(st, p, nblocks);
    else
        sm3_compress_plain(st, p, nblocks);
}

// Joins the byte count from its two halves, low word in total[0].
inline uint64_t sm3_total(const pl_sm3_ctx* ctx)
{
    return (static_cast<uint64_t>(ctx->total[1]) << 32) | ctx->total[0];
}

}  // namespace

// The buffer needs no clearing, since a total of 0 means that none of it is in use.
void pl_sm3_init(pl_sm3_ctx* ctx)
{
    ctx->total[0] = 0;
    ctx->total[1] = 0;
    ctx->state[0] = 0x7380166f;
    ctx->state[1] = 0x4914b2b9;
    ctx->state[2] = 0x172442d7;
    ctx->state[3] = 0xda8a0600;
    ctx->state[4] = 0xa96f30bc;
    ctx->state[5] = 0x163138aa;
    ctx->state[6] = 0xe38dee4d;
    ctx->state[7] = 0xb0fb0e4e;
}

void pl_sm3_update(pl_sm3_ctx* ctx, const void* data, uint64_t len)
{
    if (len == 0)
        return;
    const uint8_t* p = static_cast<const uint8_t*>(data);
    // The old count gives the fill of the buffer, so it is kept before the new total is stored.
    const uint64_t old = sm3_total(ctx);
    const uint64_t total = old + len;
    ctx->total[0] = static_cast<uint32_t>(total);
    ctx->total[1] = static_cast<uint32_t>(total >> 32);

    const uint64_t have = old & 63;
    if (have != 0) {
        const uint64_t need = 64 - have;
        // The total is already advanced here, so the next call finds the right fill without a
        // separate counter.
        if (len < need) {
            memcpy(ctx->buffer + have, p, len);
            return;
        }
        memcpy(ctx->buffer + have, p, need);
        sm3_compress(ctx->state, ctx->buffer, 1);
        p += need;
        len -= need;
    }
    // With len = 130 and an empty buffer, two blocks are compressed in place and 2 bytes are kept.
    if (len >= 64) {
        sm3_compress(ctx->state, p, len / 64);
        p += len & ~uint64_t{63};
        len &= 63;
    }
    memcpy(ctx->buffer, p, len);
}

void pl_sm3_final(pl_sm3_ctx* ctx, uint8_t out[32])
{
    // Read before the padding goes through update, which counts it as data and would spoil the
    // length.
    const uint64_t total = sm3_total(ctx);
    const uint32_t have = static_cast<uint32_t>(total & 63);
    // Fills up to 8 bytes short of a block end: have = 55 gives 1, have = 56 gives 64 and so a
    // second block.
    const uint32_t padlen = (have < 56) ? (56 - have) : (120 - have);
    uint8_t pad[72];
    memset(pad, 0, sizeof(pad));
    pad[0] = 0x80;
    // The total is in bytes, and the padding stores the length in bits.
    store_be64(pad + padlen, total << 3);
    pl_sm3_update(ctx, pad, padlen + 8);
    for (int i = 0; i < 8; ++i)
        store_be32(out + 4 * i, ctx->state[i]);
}

// One-shot form on a local context; with len 0 data is not read.
void pl_sm3_buf(const void* data, uint64_t len, uint8_t out[32])
{
    pl_sm3_ctx ctx;
    pl_sm3_init(&ctx);
    pl_sm3_update(&ctx, data, len);
    pl_sm3_final(&ctx, out);
}
