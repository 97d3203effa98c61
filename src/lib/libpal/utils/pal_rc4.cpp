// RC4 stream cipher.
#include <utility>

#include "libpal/utils/pal_utils.h"

// Turns a key into a permutation of 256 bytes and XORs data with the keystream drawn from it.
// pl_rc4_init must run first, since pl_rc4_crypt reads and advances the context. With key_len 0
// the key is not read and counts as zeros. Encrypting and decrypting are the same call, each from
// an equal starting state.
void pl_rc4_init(pl_rc4_ctx* ctx, const void* key, size_t key_len)
{
    const auto* k = static_cast<const uint8_t*>(key);
    for (uint32_t i = 0; i < 256; ++i) {
        ctx->s[i] = static_cast<uint8_t>(i);
    }
    uint8_t j = 0;
    for (uint32_t i = 0; i < 256; ++i) {
        j = static_cast<uint8_t>(j + ctx->s[i] + (key_len != 0 ? k[i % key_len] : 0));
        std::swap(ctx->s[i], ctx->s[j]);
    }
    ctx->i = 0;
    ctx->j = 0;
}

void pl_rc4_crypt(pl_rc4_ctx* ctx, const void* src, void* dst, size_t len)
{
    const auto* in = static_cast<const uint8_t*>(src);
    auto* out = static_cast<uint8_t*>(dst);
    uint8_t i = static_cast<uint8_t>(ctx->i);
    uint8_t j = static_cast<uint8_t>(ctx->j);
    for (size_t n = 0; n < len; ++n) {
        // The uint8_t arithmetic wraps at 256, which keeps both indices inside s.
        i = static_cast<uint8_t>(i + 1);
        j = static_cast<uint8_t>(j + ctx->s[i]);
        std::swap(ctx->s[i], ctx->s[j]);
        out[n] = in[n] ^ ctx->s[static_cast<uint8_t>(ctx->s[i] + ctx->s[j])];
    }
    ctx->i = i;
    ctx->j = j;
}
