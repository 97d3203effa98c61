// Text forms of the digest contexts, and the hash mode mask with its names.
//
// A context's text lists its fields in record order as lower-case hexadecimal without leading
// zeros, separated by ",". A restore parses every field into a copy and checks it before the
// caller's context is replaced, so a refused text leaves the context as it was.
#include <array>
#include <charconv>
#include <cstring>
#include <string_view>

#include "libpal/basic/pal_err.h"
#include "libpal/hash/pal_digest.h"

// Saves running digest contexts as text, restores them, and translates hash mode flags to names
// and back. Each get function feeds its fields to a ctx_text_writer and ends with finish; each set
// function splits the text, reads the fields in the same order and checks them. A get and its set
// must therefore change together, and a change of a context's layout also affects the expected
// field count and the two size limits.
#define LOG_TAG "pal"
#include "liblog/log2.h"

namespace {

// Longest text of any context (SHA-512: 554 characters with the last ",").
constexpr size_t kMaxText = 560;
// SHA-512 has the most fields: 8 state words, 2 counter words and 128 block bytes. With 16 or 2
// digits plus "," each, that makes 10 x 17 + 128 x 3 = 554 characters, which kMaxText has to
// cover.
constexpr size_t kMaxFields = 138;

// Collects fields in a fixed buffer and does not report an overflow, so kMaxText must suit the
// largest context. Serves one text: add at least one item, then call finish.
class ctx_text_writer {
public:
    void item(uint64_t v)
    {
        auto r = std::to_chars(buf_ + len_, buf_ + kMaxText - 1, v, 16);
        len_ = static_cast<size_t>(r.ptr - buf_);
        buf_[len_++] = ',';
    }
    template <typename T, size_t N>
    void items(const T (&arr)[N])
    {
        for (size_t i = 0; i < N; ++i)
            item(arr[i]);
    }

    // The text with its last "," removed. It must fit with that "," and the terminator.
    int finish(char* out, uint64_t size, const char* func)
    {
        if (out == nullptr)
            return -1;
        // Asks for one byte more than is written: "a,b," has len_ 4 and needs 5, though "a,b" and
        // its terminator take 4. A buffer that is too small gets an empty text.
        const uint64_t need = len_ + 1;
        if (size < need) {
            if (size > 0)
                out[0] = '\0';
            log2_printf(nullptr, LOG2_ERR, LOG_TAG, __FILE__, __LINE__, func,
                        "context text needs %llu bytes, buffer holds %llu\n",
                        static_cast<unsigned long long>(need), static_cast<unsigned long long>(size));
            return -1;
        }
        memcpy(out, buf_, len_ - 1);
        out[len_ - 1] = '\0';
        return 0;
    }

private:
    char buf_[kMaxText];
    size_t len_ = 0;
};

// Holds views into the caller's text, which must outlive the reader. Call split first and go on
// only if it returned true, then read exactly as many fields as it was told to expect, since pos_
// is not checked, and call ok last.
class ctx_text_reader {
public:
    // Splits at every ","; empty fields count. False unless there are exactly `expect` fields.
    bool split(const char* text, size_t expect)
    {
        if (text == nullptr || expect > kMaxFields)
            return false;
        std::string_view rest(text);
        count_ = 0;
        for (;;) {
            const size_t comma = rest.find(',');
            // Tested before the store, so extra fields cannot run past fields_. A trailing ","
            // opens one more empty field, so "a,b," is refused when 2 are expected.
            if (count_ == expect)
                return false;
            fields_[count_++] = rest.substr(0, comma);
            if (comma == std::string_view::npos)
                break;
            rest.remove_prefix(comma + 1);
        }
        return count_ == expect;
    }

    // Next field as a hexadecimal number of at most max; a bad field marks the reader failed.
    template <typename T>
    void next(T& dst)
    {
        const std::string_view f = fields_[pos_++];
        uint64_t v = 0;
        const auto r = std::from_chars(f.data(), f.data() + f.size(), v, 16);
        // The digits must fill the whole field, so "", "0x1f" and "1g" fail, as does "100" for a
        // byte. The cast back to T is needed because ~ on a byte gives the int -1, which as a
        // 64-bit limit would let every value pass.
        if (f.empty() || r.ec != std::errc() || r.ptr != f.data() + f.size() ||
            v > static_cast<uint64_t>(static_cast<T>(~T{0}))) {
            // Only the first failure is remembered. dst is left unwritten, so the context being
            // filled must not be used unless ok returns true.
            if (ok_)
                bad_field_ = pos_ - 1;
            ok_ = false;
            return;
        }
        dst = static_cast<T>(v);
    }
    template <typename T, size_t N>
    void next(T (&arr)[N])
    {
        for (size_t i = 0; i < N; ++i)
            next(arr[i]);
    }

    // True when every field parsed; otherwise logs the first bad one.
    bool ok(const char* func) const
    {
        if (!ok_) {
            const std::string_view f = fields_[bad_field_];
            log2_printf(nullptr, LOG2_WARN, LOG_TAG, __FILE__, __LINE__, func,
                        "context field %zu is not a hexadecimal number of its size [%.*s]\n",
                        bad_field_, static_cast<int>(f.size() > 64 ? 64 : f.size()), f.data());
        }
        return ok_;
    }

private:
    std::array<std::string_view, kMaxFields> fields_;
    size_t count_ = 0;
    size_t pos_ = 0;
    size_t bad_field_ = 0;
    bool ok_ = true;
};

// Counters only ever grow by whole bytes.
bool whole_bytes(uint64_t bits, const char* func)
{
    // The low three bits count bits beyond a whole byte: 0x208 is 65 bytes and passes, 0x20c is
    // refused.
    if ((bits & 7) != 0) {
        log2_printf(nullptr, LOG2_WARN, LOG_TAG, __FILE__, __LINE__, func,
                    "context bit count 0x%llx is not whole bytes\n", static_cast<unsigned long long>(bits));
        return false;
    }
    return true;
}

}  // namespace

// ---- MD5 ----

int pl_md5_get_ctx(const pl_md5_ctx* ctx, char* buf, uint64_t size)
{
    ctx_text_writer w;
    w.items(ctx->state);
    w.items(ctx->bits);
    w.items(ctx->in);
    return w.finish(buf, size, __func__);
}

int pl_md5_set_ctx(pl_md5_ctx* ctx, const char* text)
{
    ctx_text_reader r;
    // 70 is 4 state words, 2 bit-count words and 64 block bytes.
    if (!r.split(text, 70))
        return -1;
    pl_md5_ctx t;
    r.next(t.state);
    r.next(t.bits);
    r.next(t.in);
    if (!r.ok(__func__) || !whole_bytes(t.bits[0], __func__))
        return -1;
    *ctx = t;
    return 0;
}

// ---- SHA-1 ----

int pl_sha1_get_ctx(const pl_sha1_ctx* ctx, char* buf, uint64_t size)
{
    ctx_text_writer w;
    w.items(ctx->state);
    w.items(ctx->count);
    w.items(ctx->buffer);
    return w.finish(buf, size, __func__);
}

int pl_sha1_set_ctx(pl_sha1_ctx* ctx, const char* text)
{
    ctx_text_reader r;
    if (!r.split(text, 71))
        return -1;
    pl_sha1_ctx t;
    r.next(t.state);
    r.next(t.count);
    r.next(t.buffer);
    if (!r.ok(__func__) || !whole_bytes(t.count[0], __func__))
        return -1;
    *ctx = t;
    return 0;
}

// ---- SHA-256 ----

int pl_sha256_get_ctx(const pl_sha256_ctx* ctx, char* buf, uint64_t size)
{
    ctx_text_writer w;
    w.item(ctx->bit_len);
    w.items(ctx->state);
    w.item(ctx->buffered);
    w.items(ctx->buffer);
    return w.finish(buf, size, __func__);
}

int pl_sha256_set_ctx(pl_sha256_ctx* ctx, const char* text)
{
    ctx_text_reader r;
    // 74 is the bit length, 8 state words, the buffered count and 64 block bytes.
    if (!r.split(text, 74))
        return -1;
    pl_sha256_ctx t;
    memset(&t, 0, sizeof(t));
    r.next(t.bit_len);
    r.next(t.state);
    r.next(t.buffered);
    r.next(t.buffer);
    if (!r.ok(__func__) || !whole_bytes(t.bit_len, __func__))
        return -1;
    // The bytes waiting must fit the block buffer and match the absorbed length.
    if (t.buffered > 63 || ((t.bit_len >> 3) & 63) != t.buffered) {
        // Example: a bit length of 0x208 is 65 bytes, one full block and 1 byte over, so only a
        // buffered value of 1 avoids this refusal.
        log_warn("context buffered %u does not fit bit length 0x%llx\n", t.buffered,
                 static_cast<unsigned long long>(t.bit_len));
        return -1;
    }
    *ctx = t;
    return 0;
}

// ---- SHA-512 ----

int pl_sha512_get_ctx(const pl_sha512_ctx* ctx, char* buf, uint64_t size)
{
    ctx_text_writer w;
    w.items(ctx->state);
    w.items(ctx->bitcount);
    w.items(ctx->buffer);
    return w.finish(buf, size, __func__);
}

int pl_sha512_set_ctx(pl_sha512_ctx* ctx, const char* text)
{
    ctx_text_reader r;
    if (!r.split(text, 138))
        return -1;
    pl_sha512_ctx t;
    r.next(t.state);
    r.next(t.bitcount);
    r.next(t.buffer);
    if (!r.ok(__func__) || !whole_bytes(t.bitcount[0], __func__))
        return -1;
    *ctx = t;
    return 0;
}

// ---- SM3 ----

int pl_sm3_get_ctx(const pl_sm3_ctx* ctx, char* buf, uint64_t size)
{
    ctx_text_writer w;
    w.items(ctx->total);
    w.items(ctx->state);
    w.items(ctx->buffer);
    return w.finish(buf, size, __func__);
}

int pl_sm3_set_ctx(pl_sm3_ctx* ctx, const char* text)
{
    ctx_text_reader r;
    if (!r.split(text, 74))
        return -1;
    pl_sm3_ctx t;
    r.next(t.total);
    r.next(t.state);
    r.next(t.buffer);
    if (!r.ok(__func__))
        return -1;
    *ctx = t;
    return 0;
}

// ---- hash mode mask ----

const file_hash_mode file_hash_modes[FILE_HASH_MODE_COUNT] = {
    {FILE_HASH_MD5, "md5", PL_MD5_DIGEST_LEN},
    {FILE_HASH_SHA1, "sha1", PL_SHA1_DIGEST_LEN},
    {FILE_HASH_SHA256, "sha256", PL_SHA256_DIGEST_LEN},
    {FILE_HASH_SHA512, "sha512", PL_SHA512_DIGEST_LEN},
    {FILE_HASH_SM3, "sm3", PL_SM3_DIGEST_LEN},
    {FILE_HASH_XXH3, "xxh3", PL_XXH3_128_DIGEST_LEN},
    {FILE_HASH_PMD5, "pmd5", PL_MD5_DIGEST_LEN},
    {FILE_HASH_PSHA1, "psha1", PL_SHA1_DIGEST_LEN},
    {FILE_HASH_PSHA256, "psha256", PL_SHA256_DIGEST_LEN},
    {FILE_HASH_PSHA512, "psha512", PL_SHA512_DIGEST_LEN},
    {FILE_HASH_PSM3, "psm3", PL_SM3_DIGEST_LEN},
    {FILE_HASH_PXXH3, "pxxh3", PL_XXH3_128_DIGEST_LEN},
};

uint32_t file_hash_digest_len(uint32_t flag)
{
    for (const file_hash_mode& m : file_hash_modes) {
        // The match is exact, so a mask of two flags gives 0, just like an unknown flag.
        if (m.flag == flag)
            return m.digest_len;
    }
    return 0;
}

// Names come in table order, and bits without a table row are skipped. The next call on the same
// thread overwrites the returned text.
const char* file_hash_flag2str(uint32_t mask)
{
    // One buffer per thread; all twelve names joined take 60 bytes.
    thread_local char text[512];
    size_t len = 0;
    for (const file_hash_mode& m : file_hash_modes) {
        if ((mask & m.flag) == 0)
            continue;
        const size_t n = strlen(m.name);
        memcpy(text + len, m.name, n);
        len += n;
        text[len++] = '|';
    }
    // Puts the terminator over the last "|"; when no name was added the index is 0 and the text is
    // empty.
    text[len > 0 ? len - 1 : 0] = '\0';
    return text;
}

// Combines the flags of the names it finds, or returns -1 when it finds none. Names must match
// exactly, case and blanks included, and unknown ones are skipped: "md5,foo" gives FILE_HASH_MD5,
// "foo" gives -1. The separator is ",", not the "|" that file_hash_flag2str writes.
int32_t file_hash_str2flag(const char* text)
{
    if (text == nullptr)
        return -1;
    uint32_t mask = 0;
    bool named = false;
    std::string_view rest(text);
    for (;;) {
        const size_t comma = rest.find(',');
        const std::string_view field = rest.substr(0, comma);
        for (const file_hash_mode& m : file_hash_modes) {
            if (field == m.name) {
                mask |= m.flag;
                named = true;
            }
        }
        if (comma == std::string_view::npos)
            break;
        rest.remove_prefix(comma + 1);
    }
    return named ? static_cast<int32_t>(mask) : -1;
}
