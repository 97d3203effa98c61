// SHA-512 (FIPS 180-4). The compression runs in OpenSSL's libcrypto when the processor and the
// level allow everything (its assembly has a vector message schedule, chosen by libcrypto at run
// time for the processor) and a self check agrees with the portable code; the portable build
// otherwise. The context, and so its saved text form, is this file's own in every case.
#include <cstring>

// SHA512_Update on a context seeded with this file's own state: the one libcrypto entry that
// takes a state in and gives it back (the fields of SHA512_CTX are public).
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/sha.h>

#include "libpal/hash/digest_int.h"
#include "libpal/hash/pal_digest.h"

using namespace pl_digest_int;

namespace {

const uint64_t kK512[80] = {
    0x428a2f98d728ae22ULL, 0x7137449123ef65cdULL, 0xb5c0fbcfec4d3b2fULL, 0xe9b5dba58189dbbcULL,
    0x3956c25bf348b538ULL, 0x59f111f1b605d019ULL, 0x923f82a4af194f9bULL, 0xab1c5ed5da6d8118ULL,
    0xd807aa98a3030242ULL, 0x12835b0145706fbeULL, 0x243185be4ee4b28cULL, 0x550c7dc3d5ffb4e2ULL,
    0x72be5d74f27b896fULL, 0x80deb1fe3b1696b1ULL, 0x9bdc06a725c71235ULL, 0xc19bf174cf692694ULL,
    0xe49b69c19ef14ad2ULL, 0xefbe4786384f25e3ULL, 0x0fc19dc68b8cd5b5ULL, 0x240ca1cc77ac9c65ULL,
    0x2de92c6f592b0275ULL, 0x4a7484aa6ea6e483ULL, 0x5cb0a9dcbd41fbd4ULL, 0x76f988da831153b5ULL,
    0x983e5152ee66dfabULL, 0xa831c66d2db43210ULL, 0xb00327c898fb213fULL, 0xbf597fc7beef0ee4ULL,
    0xc6e00bf33da88fc2ULL, 0xd5a79147930aa725ULL, 0x06ca6351e003826fULL, 0x142929670a0e6e70ULL,
    0x27b70a8546d22ffcULL, 0x2e1b21385c26c926ULL, 0x4d2c6dfc5ac42aedULL, 0x53380d139d95b3dfULL,
    0x650a73548baf63deULL, 0x766a0abb3c77b2a8ULL, 0x81c2c92e47edaee6ULL, 0x92722c851482353bULL,
    0xa2bfe8a14cf10364ULL, 0xa81a664bbc423001ULL, 0xc24b8b70d0f89791ULL, 0xc76c51a30654be30ULL,
    0xd192e819d6ef5218ULL, 0xd69906245565a910ULL, 0xf40e35855771202aULL, 0x106aa07032bbd1b8ULL,
    0x19a4c116b8d2d0c8ULL, 0x1e376c085141ab53ULL, 0x2748774cdf8eeb99ULL, 0x34b0bcb5e19b48a8ULL,
    0x391c0cb3c5c95a63ULL, 0x4ed8aa4ae3418acbULL, 0x5b9cca4f7763e373ULL, 0x682e6ff3d6b2b8a3ULL,
    0x748f82ee5defb2fcULL, 0x78a5636f43172f60ULL, 0x84c87814a1f0ab72ULL, 0x8cc702081a6439ecULL,
    0x90befffa23631e28ULL, 0xa4506cebde82bde9ULL, 0xbef9a3f7b2c67915ULL, 0xc67178f2e372532bULL,
    0xca273eceea26619cULL, 0xd186b8c721c0c207ULL, 0xeada7dd6cde0eb1eULL, 0xf57d4f7fee6ed178ULL,
    0x06f067aa72176fbaULL, 0x0a637dc5a2c898a6ULL, 0x113f9804bef90daeULL, 0x1b710b35131c471bULL,
    0x28db77f523047d84ULL, 0x32caab7b40c72493ULL, 0x3c9ebe0a15c9bebcULL, 0x431d67c49c100d4cULL,
    0x4cc5d4becb3e42b6ULL, 0x597f299cfc657e2aULL, 0x5fcb6fab3ad6faecULL, 0x6c44198c4a475817ULL,
};

#define SHA512_S0(x) (rotr64((x), 28) ^ rotr64((x), 34) ^ rotr64((x), 39))
#define SHA512_S1(x) (rotr64((x), 14) ^ rotr64((x), 18) ^ rotr64((x), 41))
#define SHA512_s0(x) (rotr64((x), 1) ^ rotr64((x), 8) ^ ((x) >> 7))
#define SHA512_s1(x) (rotr64((x), 19) ^ rotr64((x), 61) ^ ((x) >> 6))
#define SHA512_WX(i)                                                                        \
    (w[(i) & 15] += SHA512_s1(w[((i) + 14) & 15]) + w[((i) + 9) & 15] + SHA512_s0(w[((i) + 1) & 15]))
#define SHA512_W0(i) (w[(i)])
// Ch as (e & f) ^ (~e & g) (and-not with BMI1), Maj as b ^ ((a ^ b) & (b ^ c)) where b ^ c is
// the previous round's a ^ b (kept in bc).
#define SHA512_R(a, b, c, d, e, f, g, h, i, wv)                                                  \
    do {                                                                                         \
        const uint64_t t1 = (h) + SHA512_S1(e) + (((e) & (f)) ^ (~(e) & (g))) + kK512[i] + (wv); \
        const uint64_t ab = (a) ^ (b);                                                           \
        (d) += t1;                                                                               \
        (h) = t1 + SHA512_S0(a) + ((b) ^ (ab & bc));                                             \
        bc = ab;                                                                                 \
    } while (0)
#define SHA512_R8(i, W)                                    \
    SHA512_R(a, b, c, d, e, f, g, h, (i) + 0, W((i) + 0)); \
    SHA512_R(h, a, b, c, d, e, f, g, (i) + 1, W((i) + 1)); \
    SHA512_R(g, h, a, b, c, d, e, f, (i) + 2, W((i) + 2)); \
    SHA512_R(f, g, h, a, b, c, d, e, (i) + 3, W((i) + 3)); \
    SHA512_R(e, f, g, h, a, b, c, d, (i) + 4, W((i) + 4)); \
    SHA512_R(d, e, f, g, h, a, b, c, (i) + 5, W((i) + 5)); \
    SHA512_R(c, d, e, f, g, h, a, b, (i) + 6, W((i) + 6)); \
    SHA512_R(b, c, d, e, f, g, h, a, (i) + 7, W((i) + 7))

PL_DIGEST_INLINE void sha512_body(uint64_t st[8], const uint8_t* p, uint64_t nblocks)
{
    uint64_t a = st[0], b = st[1], c = st[2], d = st[3], e = st[4], f = st[5], g = st[6], h = st[7];
    for (; nblocks > 0; --nblocks, p += 128) {
        uint64_t w[16];
        for (int i = 0; i < 16; ++i)
            w[i] = load_be64(p + 8 * i);
        uint64_t bc = b ^ c;
        SHA512_R8(0, SHA512_W0);
        SHA512_R8(8, SHA512_W0);
        SHA512_R8(16, SHA512_WX);
        SHA512_R8(24, SHA512_WX);
        SHA512_R8(32, SHA512_WX);
        SHA512_R8(40, SHA512_WX);
        SHA512_R8(48, SHA512_WX);
        SHA512_R8(56, SHA512_WX);
        SHA512_R8(64, SHA512_WX);
        SHA512_R8(72, SHA512_WX);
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

void sha512_compress_plain(uint64_t st[8], const uint8_t* p, uint64_t nblocks)
{
    sha512_body(st, p, nblocks);
}

PL_DIGEST_TARGET_BMI2 void sha512_compress_bmi2(uint64_t st[8], const uint8_t* p, uint64_t nblocks)
{
    sha512_body(st, p, nblocks);
}

// Whole blocks through libcrypto: with nothing buffered and a multiple of 128 bytes, its update
// compresses straight from p; its length counters take no part.
void sha512_compress_libcrypto(uint64_t st[8], const uint8_t* p, uint64_t nblocks)
{
    SHA512_CTX c;
    std::memset(&c, 0, sizeof(c));
    static_assert(sizeof(c.h) == 8 * sizeof(uint64_t));
    std::memcpy(c.h, st, sizeof(c.h));
    c.md_len = SHA512_DIGEST_LENGTH;
    SHA512_Update(&c, p, nblocks * 128);
    std::memcpy(st, c.h, sizeof(c.h));
}

// The libcrypto compression must give the portable code's state on a few blocks of a pattern
// before it is used.
bool libcrypto_self_check()
{
    uint8_t msg[128 * 5];
    for (size_t i = 0; i < sizeof(msg); ++i)
        msg[i] = static_cast<uint8_t>(i * 131 + 7);
    uint64_t a[8], b[8];
    for (int i = 0; i < 8; ++i)
        a[i] = b[i] = 0x0123456789abcdefULL * static_cast<uint64_t>(i + 1);
    sha512_compress_plain(a, msg, 5);
    sha512_compress_libcrypto(b, msg, 5);
    return std::memcmp(a, b, sizeof(a)) == 0;
}

bool use_libcrypto()
{
    static const bool ok = libcrypto_self_check();
    return use_all() && ok;
}

void sha512_compress(uint64_t st[8], const uint8_t* p, uint64_t nblocks)
{
    if (use_libcrypto())
        sha512_compress_libcrypto(st, p, nblocks);
    else if (use_bmi2())
        sha512_compress_bmi2(st, p, nblocks);
    else
        sha512_compress_plain(st, p, nblocks);
}

}  // namespace

void pl_sha512_init(pl_sha512_ctx* ctx)
{
    if (ctx == nullptr)
        return;
    ctx->state[0] = 0x6a09e667f3bcc908ULL;
    ctx->state[1] = 0xbb67ae8584caa73bULL;
    ctx->state[2] = 0x3c6ef372fe94f82bULL;
    ctx->state[3] = 0xa54ff53a5f1d36f1ULL;
    ctx->state[4] = 0x510e527fade682d1ULL;
    ctx->state[5] = 0x9b05688c2b3e6c1fULL;
    ctx->state[6] = 0x1f83d9abfb41bd6bULL;
    ctx->state[7] = 0x5be0cd19137e2179ULL;
    ctx->bitcount[0] = 0;
    ctx->bitcount[1] = 0;
    memset(ctx->buffer, 0, sizeof(ctx->buffer));
}

void pl_sha512_update(pl_sha512_ctx* ctx, const void* data, uint64_t len)
{
    if (len == 0)
        return;
    const uint8_t* p = static_cast<const uint8_t*>(data);
    const uint64_t old = ctx->bitcount[0];
    ctx->bitcount[0] = old + (len << 3);
    if (ctx->bitcount[0] < old)
        ctx->bitcount[1]++;
    ctx->bitcount[1] += len >> 61;

    const uint64_t have = (old >> 3) & 127;
    if (have != 0) {
        const uint64_t need = 128 - have;
        if (len < need) {
            memcpy(ctx->buffer + have, p, len);
            return;
        }
        memcpy(ctx->buffer + have, p, need);
        sha512_compress(ctx->state, ctx->buffer, 1);
        p += need;
        len -= need;
    }
    if (len >= 128) {
        sha512_compress(ctx->state, p, len / 128);
        p += len & ~uint64_t{127};
        len &= 127;
    }
    memcpy(ctx->buffer, p, len);
}

void pl_sha512_final(pl_sha512_ctx* ctx, uint8_t* out)
{
    if (out == nullptr)
        return;
    const uint32_t have = static_cast<uint32_t>((ctx->bitcount[0] >> 3) & 127);
    // The counters are turned to big-endian in place and stored as the last 16 bytes.
    ctx->bitcount[0] = __builtin_bswap64(ctx->bitcount[0]);
    ctx->bitcount[1] = __builtin_bswap64(ctx->bitcount[1]);
    ctx->buffer[have] = 0x80;
    if (have < 112) {
        memset(ctx->buffer + have + 1, 0, 111 - have);
    } else {
        memset(ctx->buffer + have + 1, 0, 127 - have);
        sha512_compress(ctx->state, ctx->buffer, 1);
        memset(ctx->buffer, 0, 112);
    }
    memcpy(ctx->buffer + 112, &ctx->bitcount[1], 8);
    memcpy(ctx->buffer + 120, &ctx->bitcount[0], 8);
    sha512_compress(ctx->state, ctx->buffer, 1);
    for (int i = 0; i < 8; ++i)
        ctx->state[i] = __builtin_bswap64(ctx->state[i]);
    memcpy(out, ctx->state, 64);
}

void pl_sha512_buf(const void* data, uint64_t len, uint8_t out[64])
{
    pl_sha512_ctx ctx;
    pl_sha512_init(&ctx);
    pl_sha512_update(&ctx, data, len);
    pl_sha512_final(&ctx, out);
}
