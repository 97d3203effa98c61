// Password and login-key rules of the zqsd login.
#define LOG_TAG "libpwd"

#include "libpwd/pwd.h"

#include <cstring>
#include <string.h>

#include "liblog/log2.h"
#include "libpal/basic/pal_mem.h"
#include "libpal/hash/pal_digest.h"
#include "libpal/string/pal_colour.h"
#include "libpal/string/pal_conv.h"

// Turns login credentials into fixed-size text forms built on SHA-1, one as hex for a challenge
// login and one as Base64 for a stored password. Both functions check the output size first and
// then set out to the empty text, so a later failure leaves no partial result there. Bytes derived
// from the password are wiped from temporary buffers before these are given up.
int libpwd_build_key(const char* user, const char* password, const char* challenge, char* out,
                     uint64_t out_size) {
    if (out == nullptr || out_size < LIBPWD_KEY_SIZE) return -1;
    out[0] = '\0';
    const char* parts[4] = {LIBPWD_KEY_PREFIX, user != nullptr ? user : "",
                            password != nullptr ? password : "", challenge != nullptr ? challenge : ""};
    uint64_t n = 0;
    for (const char* p : parts) n += std::strlen(p);
    // The digest call takes a signed 32-bit length, so a longer sum is refused before the cast
    // could turn it negative.
    if (n > 0x7fffffff) return -1;
    auto* all = static_cast<char*>(os_malloc(n + 1));
    if (all == nullptr) return -1;
    uint64_t at = 0;
    for (const char* p : parts) {
        const size_t k = std::strlen(p);
        std::memcpy(all + at, p, k);
        at += k;
    }
    uint8_t md[PL_SHA1_DIGEST_LEN];
    pl_sha1_buf(all, static_cast<int32_t>(n), md);
    explicit_bzero(all, n + 1);
    os_free(all);
    str_bin_encode_hex(md, PL_SHA1_DIGEST_LEN, out, out_size);  // fits: out_size checked above
    explicit_bzero(md, sizeof(md));
    log_verb("build key user=[%s] cert=[%s]\n", parts[1], parts[3]);
    return 0;
}

int libpwd_sha_form(const char* password, char* out, uint64_t out_size) {
    if (out == nullptr || out_size < LIBPWD_SHA_FORM_SIZE) return -1;
    out[0] = '\0';
    if (password == nullptr || password[0] == '\0') return 0;
    uint8_t md[PL_SHA1_DIGEST_LEN];
    pl_sha1_buf(password, static_cast<int32_t>(std::strlen(password)), md);
    std::memcpy(out, "{SHA}", 5);
    const int64_t r = str_base64_encode(md, sizeof(md), out + 5, out_size - 5);
    explicit_bzero(md, sizeof(md));
    // 20 digest bytes make 7 groups of 3, the last one padded, hence 7 * 4 = 28 characters. Any
    // other count means the encoding failed, and the partial text is wiped.
    if (r != 28) {
        explicit_bzero(out, out_size);
        return -1;
    }
    return 0;
}
