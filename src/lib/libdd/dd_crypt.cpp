// The stream cipher of a copy: ZQ_CRYPT_NAME names it, ZQ_CRYPT_KEY holds the key text (its first
// 32 bytes are the AES-256 key), ZQ_CRYPT_ENC=0 deciphers instead of enciphering. Every block read
// is transformed in place at its input offset, so the data-unit numbers are the input's.
#define LOG_TAG "dd"

#include <cstdio>
#include <cstring>

#include "libcrypt/cipher.h"
#include "libdd/dd.h"
#include "libpal/basic/pal_err.h"
#include "libpal/env/pal_env.h"
#include "libpal/string/pal_colour.h"
#include "libpal/string/pal_str.h"
#include "libpal/utils/pal_utils.h"
#include "liblog/log2.h"

namespace {

constexpr size_t k_name_size = 256;
constexpr size_t k_key_size = 4096;  // the key text: 4095 characters at most
constexpr int64_t k_unit = CIPHER_UNIT_SIZE;

// The key text: wiped when it goes out of scope, whatever the path.
struct key_buf {
    char data[k_key_size] = {};
    key_buf() = default;
    key_buf(const key_buf&) = delete;
    key_buf& operator=(const key_buf&) = delete;
    ~key_buf() { explicit_bzero(data, sizeof(data)); }
};

// Byte offset of skip or seek (blocks of `block`, or bytes with the bytes bit); -1 when it does
// not fit (the open reports that itself).
int64_t start_bytes(int64_t value, bool bytes, int64_t block) {
    int64_t r = 0;
    if (bytes) return value;
    return __builtin_mul_overflow(value, block, &r) ? -1 : r;
}

// The stream cipher works on whole 512-byte units: every block must start and, but for the
// last, end on a unit boundary. Otherwise a block would be cut inside a unit, a tail shorter
// than 16 bytes would stay plain, and a read-back in another block size would not decipher.
bool aligned(const dd_ctx* ctx) {
    struct {
        const char* what;
        int64_t value;
    } const items[] = {
        {"ibs", ctx->ibs},
        {"obs", ctx->obs},
        {"skip", start_bytes(ctx->skip, (ctx->flags.load() & DD_F_SKIP_BYTES) != 0, ctx->ibs)},
        {"seek", start_bytes(ctx->seek, (ctx->flags.load() & DD_F_SEEK_BYTES) != 0, ctx->obs)},
    };
    for (const auto& it : items) {
        if (it.value >= 0 && it.value % k_unit == 0) continue;
        log_err("ZQ_CRYPT_NAME error: %s=%lld bytes is not a multiple of %lld; the stream cipher works on "
                "whole %lld-byte units\n",
                it.what, static_cast<long long>(it.value), static_cast<long long>(k_unit),
                static_cast<long long>(k_unit));
        return false;
    }
    return true;
}

// Fills key with the key text of ZQ_CRYPT_KEY, or with random bytes when it is not set; false
// (logged) when the job must not run.
bool read_key(const dd_ctx* ctx, key_buf& key) {
    const char* env = os_getenv("ZQ_CRYPT_KEY");
    if (env != nullptr) {
        if (env[0] == '\0') {
            log_err("ZQ_CRYPT_KEY error: the key is empty\n");
            return false;
        }
        if (str_safecopy(key.data, sizeof(key.data), env) != 0) {
            log_err("ZQ_CRYPT_KEY error: the key is longer than %u bytes\n", static_cast<unsigned>(k_key_size - 1));
            return false;
        }
        const size_t n = std::strlen(key.data);
        if (n < CIPHER_KEY_SIZE) {
            log_warn("ZQ_CRYPT_KEY of %zu bytes is short: padded with zero bytes to %u\n", n, CIPHER_KEY_SIZE);
            os_fprintf_color(stderr, 8, "warn: ZQ_CRYPT_KEY of %zu bytes is short: padded with zero bytes to %u\n",
                             n, CIPHER_KEY_SIZE);
        }
        return true;
    }
    if (ctx->crypt_enc == 0) {
        log_err("ZQ_CRYPT_ENC=0 error: deciphering needs the key in ZQ_CRYPT_KEY\n");
        return false;
    }
    // A key nobody knows: the output can be enciphered, never deciphered again.
    if (pl_random_bytes(key.data, CIPHER_KEY_SIZE) != 0) {
        log_err("ZQ_CRYPT_KEY error: no random key from the kernel\n");
        return false;
    }
    log_warn("ZQ_CRYPT_KEY not set: a random key is used, the output cannot be deciphered\n");
    os_fprintf_color(stderr, 8, "warn: ZQ_CRYPT_KEY not set: a random key is used, the output cannot be deciphered\n");
    return true;
}

}  // namespace

int32_t dd_crypt_init(dd_ctx* ctx) {
    chk_assert(ctx != nullptr, -1);
    ctx->crypt_enc = 1;
    const char* env = os_getenv("ZQ_CRYPT_NAME");
    if (env == nullptr) return 0;
    char name[k_name_size];
    str_safecopy(name, sizeof(name), env);
    std::fprintf(stderr, "ZQ_CRYPT_NAME=%s\n", name);
    const char* enc = os_getenv("ZQ_CRYPT_ENC");
    if (enc != nullptr) ctx->crypt_enc = str_atoi(enc);
    std::fprintf(stderr, "ZQ_CRYPT_ENC=%d\n", ctx->crypt_enc);
    if (ctx->mode == DD_MODE_COPY) {
        if (!aligned(ctx)) return -1;
    } else {
        os_fprintf_color(stderr, 8, "warn: ZQ_CRYPT_NAME applies to copies only: this job moves no data through it\n");
    }
    key_buf key;
    if (!read_key(ctx, key)) return -1;
    cipher_bs_ctx* cipher = cipher_bs_open(name);
    if (cipher == nullptr) {
        log_err("cipher_bs_open [%s] failed\n", name);
        return -1;
    }
    // The first 32 bytes are the key; the whole text is wiped here and again by key_buf.
    if (cipher_setkey_wipe(cipher, key.data, sizeof(key.data)) != 0) {
        cipher_bs_close(cipher);
        log_err("cipher_setkey failed\n");
        return -1;
    }
    ctx->cipher = cipher;
    // Packed blocks would reach the output without passing the cipher.
    ctx->disable_pack_transport = 1;
    return 0;
}

int32_t dd_crypt_buf(dd_ctx* ctx, int64_t offset, void* buf, int64_t len) {
    return dd_crypt_buf2(ctx, offset, buf, buf, len);
}

int32_t dd_crypt_buf2(dd_ctx* ctx, int64_t offset, const void* in, void* out, int64_t len) {
    chk_assert(ctx != nullptr && ctx->cipher != nullptr && in != nullptr && out != nullptr && len >= 0, -1);
    if (offset < 0 || offset % k_unit != 0) {
        // A resumed or reopened job that stands inside a unit would transform with the wrong
        // unit numbers.
        log_err("ZQ_CRYPT_NAME error: input offset=%lld is not a multiple of %lld\n", static_cast<long long>(offset),
                static_cast<long long>(k_unit));
        return -1;
    }
    if (len % 16 != 0)
        os_fprintf_color(stderr, 8, "warn: the last %lld bytes at offset %lld are not a whole 16-byte block: they stay "
                         "as they are\n",
                         static_cast<long long>(len % 16), static_cast<long long>(offset + len - len % 16));
    if (ctx->crypt_enc != 0)
        cipher_bs_encrypt2(ctx->cipher, offset, in, out, static_cast<uint64_t>(len));
    else
        cipher_bs_decrypt2(ctx->cipher, offset, in, out, static_cast<uint64_t>(len));
    return 0;
}

int32_t dd_crypt_free(dd_ctx* ctx) {
    if (ctx == nullptr) return 0;
    cipher_bs_close(ctx->cipher);
    ctx->cipher = nullptr;
    return 0;
}
