// XXH3-128 through xxhash: the streaming state with a text form that saves and restores it.
// Updates and one-shot digests go through xxhash's run-time dispatch (widest vector unit).
#include <cstddef>
#include <cstring>

#define XXH_STATIC_LINKING_ONLY
#include <xxhash.h>
#define XXH_DISPATCH_DISABLE_REPLACE
#include <xxh_x86dispatch.h>

#include "libpal/basic/pal_err.h"
#include "libpal/basic/pal_mem.h"
#include "libpal/hash/pal_digest.h"
#include "libpal/string/pal_conv.h"

#define LOG_TAG "pal"
#include "liblog/log2.h"

// The text form is the raw record of xxhash 0.8: its layout is part of saved texts.
static_assert(sizeof(XXH3_state_t) == PL_XXH3_STATE_SIZE);
static_assert(alignof(XXH3_state_t) == 64);
static_assert(offsetof(XXH3_state_t, bufferedSize) == 512);
static_assert(offsetof(XXH3_state_t, extSecret) == 568);

namespace {

// Library constants that xxhash.h keeps internal.
constexpr uint64_t kStripeLen = 64;
constexpr uint64_t kSecretConsumeRate = 8;
constexpr uint64_t kSecretLimit = XXH3_SECRET_DEFAULT_SIZE - kStripeLen;
constexpr uint64_t kStripesPerBlock = kSecretLimit / kSecretConsumeRate;

// xxhash's built-in secret as this process sees it: what a default reset refers to.
const unsigned char* default_secret()
{
    static const unsigned char* const secret = [] {
        XXH3_state_t s;
        memset(&s, 0, sizeof(s));
        XXH3_128bits_reset(&s);
        return s.extSecret;
    }();
    return secret;
}

// Whether the decoded fields are those of a default-secret, seed-0 stream that updates and
// digests can continue without leaving the state.
bool state_consistent(const XXH3_state_t* s)
{
    if (s->seed != 0 || s->useSeed != 0) {
        log_err("xxh3 state has seed %llx (use %u), only seed 0 is used\n",
                static_cast<unsigned long long>(s->seed), s->useSeed);
        return false;
    }
    if (s->secretLimit != kSecretLimit || s->nbStripesPerBlock != kStripesPerBlock) {
        log_err("xxh3 state has secret limit %zu and %zu stripes per block, not the default secret's\n",
                s->secretLimit, s->nbStripesPerBlock);
        return false;
    }
    if (s->bufferedSize > XXH3_INTERNALBUFFER_SIZE || s->nbStripesSoFar >= kStripesPerBlock) {
        log_err("xxh3 state has %u bytes buffered and %zu stripes done, out of range\n", s->bufferedSize,
                s->nbStripesSoFar);
        return false;
    }
    // Up to one internal buffer everything waits in the buffer; past it some input always does.
    const bool short_stream = s->totalLen <= XXH3_INTERNALBUFFER_SIZE;
    if (short_stream ? (s->bufferedSize != s->totalLen || s->nbStripesSoFar != 0) : s->bufferedSize == 0) {
        log_err("xxh3 state has %u bytes buffered after %llu bytes, inconsistent\n", s->bufferedSize,
                static_cast<unsigned long long>(s->totalLen));
        return false;
    }
    return true;
}

void to_canonical(XXH128_hash_t h, uint8_t out[16])
{
    XXH128_canonical_t c;
    XXH128_canonicalFromHash(&c, h);
    memcpy(out, c.digest, 16);
}

}  // namespace

XXH3_state_s* pl_xxh3_128_new()
{
    void* mem = os_malloc_align(sizeof(XXH3_state_t), alignof(XXH3_state_t));
    if (mem == nullptr)
        return nullptr;
    memset(mem, 0, sizeof(XXH3_state_t));
    auto* s = static_cast<XXH3_state_t*>(mem);
    XXH3_128bits_reset(s);
    return s;
}

void pl_xxh3_128_free(XXH3_state_s* state)
{
    os_free_align(state);
}

void pl_xxh3_128_update(XXH3_state_s* state, const void* data, uint64_t len)
{
    if (len == 0)
        return;
    XXH3_128bits_update_dispatch(state, data, static_cast<size_t>(len));
}

void pl_xxh3_128_final(const XXH3_state_s* state, uint8_t out[16])
{
    to_canonical(XXH3_128bits_digest(state), out);
}

void pl_xxh3_128_buf(const void* data, uint64_t len, uint8_t out[16])
{
    to_canonical(XXH3_128bits_dispatch(len == 0 ? "" : data, static_cast<size_t>(len)), out);
}

int pl_xxh3_128_get_ctx(const XXH3_state_s* state, char* buf, uint64_t size)
{
    // The secret reference is a process address: the text carries zeros there (a restore
    // points it at the default secret again).
    XXH3_state_t copy;
    memcpy(&copy, state, sizeof(copy));
    copy.extSecret = nullptr;
    if (buf == nullptr || str_bin_encode_hex(&copy, sizeof(copy), buf, size) < 0) {
        log_err("str_bin_encode_hex failed\n");
        return -1;
    }
    return 0;
}

int pl_xxh3_128_set_ctx(XXH3_state_s* state, const char* text)
{
    XXH3_state_t copy;
    memcpy(&copy, state, sizeof(copy));
    if (text == nullptr || str_hex_decode_bin(text, 0, &copy, sizeof(copy)) < 0) {
        log_err("str_hex_decode_bin failed\n");
        return -1;
    }
    copy.extSecret = default_secret();
    if (!state_consistent(&copy))
        return -1;
    memcpy(state, &copy, sizeof(copy));
    return 0;
}
