// MD5 (RFC 1321).
#include <cstring>

#include "libpal/basic/pal_err.h"
#include "libpal/hash/digest_int.h"
#include "libpal/hash/pal_digest.h"

#define LOG_TAG "pal"
#include "liblog/log2.h"

using namespace pl_digest_int;

namespace {

// Same result as (x & y) | (~x & z) with one operation less: a set bit of x picks y, since z ^ (y
// ^ z) is y, and a clear bit leaves z.
#define MD5_F(x, y, z) ((z) ^ ((x) & ((y) ^ (z))))
// The selection of MD5_F with z as the selector: a set bit of z picks x, a clear one picks y.
#define MD5_G(x, y, z) ((y) ^ ((z) & ((x) ^ (y))))
#define MD5_H(x, y, z) ((x) ^ (y) ^ (z))
#define MD5_I(x, y, z) ((y) ^ ((x) | ~(z)))
// One of the 64 steps. Only a changes, and b is added after the rotation. Callers shift the
// argument order (a,b,c,d, then d,a,b,c) instead of moving values, so after four steps each
// variable is back in its first role. The sums rely on unsigned wrap-around modulo 2^32.
#define MD5_STEP(f, a, b, c, d, w, k, s)            \
    do {                                            \
        (a) += f((b), (c), (d)) + (w) + (k);        \
        (a) = rotl32((a), (s)) + (b);               \
    } while (0)

// Both md5_compress_plain and md5_compress_bmi2 wrap this one body, so a change here reaches both
// builds. The chaining words stay in locals from block to block and go back to st once at the end;
// with nblocks 0 st keeps its values.
PL_DIGEST_INLINE void md5_body(uint32_t st[4], const uint8_t* p, uint64_t nblocks)
{
    uint32_t a = st[0], b = st[1], c = st[2], d = st[3];
    for (; nblocks > 0; --nblocks, p += 64) {
        uint32_t x[16];
        // MD5 words are little-endian: the bytes 01 02 03 04 become 0x04030201.
        for (int i = 0; i < 16; ++i)
            x[i] = load_le32(p + 4 * i);
        // Added back after the 64 steps; without that sum the steps could be run backwards from
        // the result.
        const uint32_t sa = a, sb = b, sc = c, sd = d;

        // Round 1 takes the words in order with rotations 7, 12, 17, 22. Each step uses the result
        // of the one before, so the lines must not be reordered.
        MD5_STEP(MD5_F, a, b, c, d, x[0], 0xd76aa478, 7);
        MD5_STEP(MD5_F, d, a, b, c, x[1], 0xe8c7b756, 12);
        MD5_STEP(MD5_F, c, d, a, b, x[2], 0x242070db, 17);
        MD5_STEP(MD5_F, b, c, d, a, x[3], 0xc1bdceee, 22);
        MD5_STEP(MD5_F, a, b, c, d, x[4], 0xf57c0faf, 7);
        MD5_STEP(MD5_F, d, a, b, c, x[5], 0x4787c62a, 12);
        MD5_STEP(MD5_F, c, d, a, b, x[6], 0xa8304613, 17);
        MD5_STEP(MD5_F, b, c, d, a, x[7], 0xfd469501, 22);
        MD5_STEP(MD5_F, a, b, c, d, x[8], 0x698098d8, 7);
        MD5_STEP(MD5_F, d, a, b, c, x[9], 0x8b44f7af, 12);
        MD5_STEP(MD5_F, c, d, a, b, x[10], 0xffff5bb1, 17);
        MD5_STEP(MD5_F, b, c, d, a, x[11], 0x895cd7be, 22);
        MD5_STEP(MD5_F, a, b, c, d, x[12], 0x6b901122, 7);
        MD5_STEP(MD5_F, d, a, b, c, x[13], 0xfd987193, 12);
        MD5_STEP(MD5_F, c, d, a, b, x[14], 0xa679438e, 17);
        MD5_STEP(MD5_F, b, c, d, a, x[15], 0x49b40821, 22);

        // Round 2 reads word (5i + 1) mod 16 at its step i, counted from 0: 1, 6, 11, then 16 mod
        // 16 = 0.
        MD5_STEP(MD5_G, a, b, c, d, x[1], 0xf61e2562, 5);
        MD5_STEP(MD5_G, d, a, b, c, x[6], 0xc040b340, 9);
        MD5_STEP(MD5_G, c, d, a, b, x[11], 0x265e5a51, 14);
        MD5_STEP(MD5_G, b, c, d, a, x[0], 0xe9b6c7aa, 20);
        MD5_STEP(MD5_G, a, b, c, d, x[5], 0xd62f105d, 5);
        MD5_STEP(MD5_G, d, a, b, c, x[10], 0x02441453, 9);
        MD5_STEP(MD5_G, c, d, a, b, x[15], 0xd8a1e681, 14);
        MD5_STEP(MD5_G, b, c, d, a, x[4], 0xe7d3fbc8, 20);
        MD5_STEP(MD5_G, a, b, c, d, x[9], 0x21e1cde6, 5);
        MD5_STEP(MD5_G, d, a, b, c, x[14], 0xc33707d6, 9);
        MD5_STEP(MD5_G, c, d, a, b, x[3], 0xf4d50d87, 14);
        MD5_STEP(MD5_G, b, c, d, a, x[8], 0x455a14ed, 20);
        MD5_STEP(MD5_G, a, b, c, d, x[13], 0xa9e3e905, 5);
        MD5_STEP(MD5_G, d, a, b, c, x[2], 0xfcefa3f8, 9);
        MD5_STEP(MD5_G, c, d, a, b, x[7], 0x676f02d9, 14);
        MD5_STEP(MD5_G, b, c, d, a, x[12], 0x8d2a4c8a, 20);

        // Round 3 reads word (3i + 5) mod 16: 5, 8, 11, 14, then 17 mod 16 = 1.
        MD5_STEP(MD5_H, a, b, c, d, x[5], 0xfffa3942, 4);
        MD5_STEP(MD5_H, d, a, b, c, x[8], 0x8771f681, 11);
        MD5_STEP(MD5_H, c, d, a, b, x[11], 0x6d9d6122, 16);
        MD5_STEP(MD5_H, b, c, d, a, x[14], 0xfde5380c, 23);
        MD5_STEP(MD5_H, a, b, c, d, x[1], 0xa4beea44, 4);
        MD5_STEP(MD5_H, d, a, b, c, x[4], 0x4bdecfa9, 11);
        MD5_STEP(MD5_H, c, d, a, b, x[7], 0xf6bb4b60, 16);
        MD5_STEP(MD5_H, b, c, d, a, x[10], 0xbebfbc70, 23);
        MD5_STEP(MD5_H, a, b, c, d, x[13], 0x289b7ec6, 4);
        MD5_STEP(MD5_H, d, a, b, c, x[0], 0xeaa127fa, 11);
        MD5_STEP(MD5_H, c, d, a, b, x[3], 0xd4ef3085, 16);
        MD5_STEP(MD5_H, b, c, d, a, x[6], 0x04881d05, 23);
        MD5_STEP(MD5_H, a, b, c, d, x[9], 0xd9d4d039, 4);
        MD5_STEP(MD5_H, d, a, b, c, x[12], 0xe6db99e5, 11);
        MD5_STEP(MD5_H, c, d, a, b, x[15], 0x1fa27cf8, 16);
        MD5_STEP(MD5_H, b, c, d, a, x[2], 0xc4ac5665, 23);

        // Round 4 reads word 7i mod 16: 0, 7, 14, then 21 mod 16 = 5.
        MD5_STEP(MD5_I, a, b, c, d, x[0], 0xf4292244, 6);
        MD5_STEP(MD5_I, d, a, b, c, x[7], 0x432aff97, 10);
        MD5_STEP(MD5_I, c, d, a, b, x[14], 0xab9423a7, 15);
        MD5_STEP(MD5_I, b, c, d, a, x[5], 0xfc93a039, 21);
        MD5_STEP(MD5_I, a, b, c, d, x[12], 0x655b59c3, 6);
        MD5_STEP(MD5_I, d, a, b, c, x[3], 0x8f0ccc92, 10);
        MD5_STEP(MD5_I, c, d, a, b, x[10], 0xffeff47d, 15);
        MD5_STEP(MD5_I, b, c, d, a, x[1], 0x85845dd1, 21);
        MD5_STEP(MD5_I, a, b, c, d, x[8], 0x6fa87e4f, 6);
        MD5_STEP(MD5_I, d, a, b, c, x[15], 0xfe2ce6e0, 10);
        MD5_STEP(MD5_I, c, d, a, b, x[6], 0xa3014314, 15);
        MD5_STEP(MD5_I, b, c, d, a, x[13], 0x4e0811a1, 21);
        MD5_STEP(MD5_I, a, b, c, d, x[4], 0xf7537e82, 6);
        MD5_STEP(MD5_I, d, a, b, c, x[11], 0xbd3af235, 10);
        MD5_STEP(MD5_I, c, d, a, b, x[2], 0x2ad7d2bb, 15);
        MD5_STEP(MD5_I, b, c, d, a, x[9], 0xeb86d391, 21);

        a += sa;
        b += sb;
        c += sc;
        d += sd;
    }
    st[0] = a;
    st[1] = b;
    st[2] = c;
    st[3] = d;
}

void md5_compress_plain(uint32_t st[4], const uint8_t* p, uint64_t nblocks)
{
    md5_body(st, p, nblocks);
}

PL_DIGEST_TARGET_BMI2 void md5_compress_bmi2(uint32_t st[4], const uint8_t* p, uint64_t nblocks)
{
    md5_body(st, p, nblocks);
}

// The build is chosen on each call. Both produce the same state words, so one digest may pass
// through either of them.
void md5_compress(uint32_t st[4], const uint8_t* p, uint64_t nblocks)
{
    if (use_bmi2())
        md5_compress_bmi2(st, p, nblocks);
    else
        md5_compress_plain(st, p, nblocks);
}

}  // namespace

void pl_md5_init(pl_md5_ctx* ctx)
{
    ctx->state[0] = 0x67452301;
    ctx->state[1] = 0xefcdab89;
    ctx->state[2] = 0x98badcfe;
    ctx->state[3] = 0x10325476;
    ctx->bits[0] = 0;
    ctx->bits[1] = 0;
    memset(ctx->in, 0, sizeof(ctx->in));
}

// Works in three stages: top up a partial block in ctx->in, compress whole blocks straight from
// data, keep the rest in ctx->in. With 60 bytes waiting and len 100, 4 bytes complete the block,
// 64 are compressed from data and 32 stay buffered.
void pl_md5_update(pl_md5_ctx* ctx, const void* data, uint32_t len)
{
    if (len == 0)
        return;
    const uint8_t* p = static_cast<const uint8_t*>(data);
    const uint32_t old = ctx->bits[0];
    // The shift drops the top three bits of len; len >> 29 adds them to the high word below. For
    // len 0x20000000 the low word gains 0 and the high word 1.
    ctx->bits[0] = old + (len << 3);
    // An unsigned sum is smaller than old exactly when it wrapped, which is the carry.
    if (ctx->bits[0] < old)
        ctx->bits[1]++;
    ctx->bits[1] += len >> 29;

    // Must come from the count before this call, because bits[0] already includes len.
    uint32_t have = (old >> 3) & 63;
    if (have != 0) {
        const uint32_t need = 64 - have;
        if (len < need) {
            memcpy(ctx->in + have, p, len);
            return;
        }
        memcpy(ctx->in + have, p, need);
        md5_compress(ctx->state, ctx->in, 1);
        p += need;
        len -= need;
    }
    if (len >= 64) {
        md5_compress(ctx->state, p, len / 64);
        p += len & ~63u;
        len &= 63;
    }
    memcpy(ctx->in, p, len);
}

void pl_md5_final(pl_md5_ctx* ctx, uint8_t out[16])
{
    uint32_t have = (ctx->bits[0] >> 3) & 63;
    uint8_t* q = ctx->in + have;
    *q++ = 0x80;
    // Free bytes after the 0x80 marker; the length needs 8 of them. With have 55, room is 8 and
    // one block is enough; with have 56, room is 7 and the padding runs into a second block.
    uint32_t room = 63 - have;
    if (room < 8) {
        memset(q, 0, room);
        md5_compress(ctx->state, ctx->in, 1);
        memset(ctx->in, 0, 56);
    } else {
        memset(q, 0, room - 8);
    }
    // Low word first and little-endian, the reverse of the order SHA-1 uses.
    store_le32(ctx->in + 56, ctx->bits[0]);
    store_le32(ctx->in + 60, ctx->bits[1]);
    md5_compress(ctx->state, ctx->in, 1);
    for (int i = 0; i < 4; ++i)
        store_le32(out + 4 * i, ctx->state[i]);
    memset(ctx, 0, sizeof(*ctx));
}

int pl_md5_buf(const void* data, int32_t len, uint8_t out[16])
{
    chk_assert(len >= 0, -1);
    pl_md5_ctx ctx;
    pl_md5_init(&ctx);
    // For len 0 the update returns before it touches data, and the result is the digest of the
    // empty message.
    pl_md5_update(&ctx, data, static_cast<uint32_t>(len));
    pl_md5_final(&ctx, out);
    return 0;
}
