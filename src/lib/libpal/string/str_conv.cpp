// Text encodings: Base64, hexadecimal, double-NUL word lists, UTF-16 names and byte-pattern
// searches.
#include "libpal/string/pal_conv.h"

#include <cstring>

#include "libpal/basic/pal_err.h"
#include "libpal/basic/pal_mem.h"
#include "libpal/string/pal_str.h"
#include "liblog/log2.h"

#define LOG_TAG "pal"

namespace {

constexpr char kB64Std[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kB64Url[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr char kHexLower[] = "0123456789abcdef";
// Stands in for a list length of 0, so a scan for the terminator ends even when the caller gives
// no size.
constexpr uint64_t kZzDefault = 65536;

// Value of a character of either Base64 alphabet, or -1.
int b64_val(unsigned char c)
{
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    // Both alphabets share one decoder: the two spellings of 62, and below of 63, are accepted
    // alike, even mixed within one text.
    if (c == '+' || c == '-')
        return 62;
    if (c == '/' || c == '_')
        return 63;
    return -1;
}

bool is_hex(unsigned char c)
{
    return str_hex_val(static_cast<char>(c)) != 255;
}

}  // namespace

// ---- Base64 ----

int64_t str_base64_encode_imp(const void* ib, uint64_t in, char* ob, uint64_t on, int url_safe)
{
    chk_assert(ib && ob && !(in >= UINT32_MAX / 4 || on < PL_BASE64_ENCODE_LEN(in)), -1);
    const char* alpha = url_safe ? kB64Url : kB64Std;
    const char pad = url_safe ? ',' : '=';
    const unsigned char* p = static_cast<const unsigned char*>(ib);
    uint64_t o = 0;
    uint64_t i = 0;
    for (; i + 3 <= in; i += 3) {
        const uint32_t v = static_cast<uint32_t>(p[i]) << 16 | static_cast<uint32_t>(p[i + 1]) << 8 | p[i + 2];
        ob[o++] = alpha[(v >> 18) & 0x3F];
        ob[o++] = alpha[(v >> 12) & 0x3F];
        ob[o++] = alpha[(v >> 6) & 0x3F];
        ob[o++] = alpha[v & 0x3F];
    }
    const uint64_t rest = in - i;
    if (rest > 0) {
        // One or two bytes are left. They go to the top of the 24-bit group with zeros below, so
        // the shifts are the same as for a full group; one byte yields two characters and two
        // pads, two bytes yield three and one.
        uint32_t v = static_cast<uint32_t>(p[i]) << 16;
        if (rest == 2)
            v |= static_cast<uint32_t>(p[i + 1]) << 8;
        ob[o++] = alpha[(v >> 18) & 0x3F];
        ob[o++] = alpha[(v >> 12) & 0x3F];
        ob[o++] = rest == 2 ? alpha[(v >> 6) & 0x3F] : pad;
        ob[o++] = pad;
    }
    ob[o] = '\0';
    return static_cast<int64_t>(o);
}

int64_t str_base64_encode_url(const void* data, uint64_t n, char* out, uint64_t size)
{
    return str_base64_encode_imp(data, n, out, size, 1);
}

// Returns the number of bytes written and adds no NUL, so the result must be used by length.
// Decoding stops at the end of the text or at the first pad of either alphabet; any other foreign
// character, including white space, fails the call. Bytes already written stay in the output on
// failure.
int64_t str_base64_decode(const char* ib, void* ob, uint64_t size)
{
    chk_assert(ib && ob, -1);
    unsigned char* out = static_cast<unsigned char*>(ob);
    uint32_t acc = 0;
    int bits = 0;
    uint64_t o = 0;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(ib);
         *p != '\0' && *p != '=' && *p != ','; ++p) {
        const int v = b64_val(*p);
        if (v < 0) {
            log_err("invalid chr=0x%x [%c]", *p, *p);
            pl_dump_stack();
            return -1;
        }
        // acc collects six bits per character and bits counts those not yet written. In "TWE=", T
        // and W give 19 * 64 + 22 = 1238 with 12 bits, and 1238 >> 4 is 77, 'M'. E then makes 10
        // bits and yields 'a'; the last two bits are dropped. At most 12 bits are ever pending, so
        // the 24-bit mask loses nothing needed.
        acc = (acc << 6 | static_cast<uint32_t>(v)) & 0xFFFFFF;
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            if (o >= size)
                return -1;
            out[o++] = static_cast<unsigned char>(acc >> bits);
        }
    }
    return static_cast<int64_t>(o);
}

// Appends the encoding to the string already in out, so out must be NUL-terminated on entry. Empty
// text adds nothing and returns 0.
int str_base64_encode_cat(const char* text, char* out, uint64_t size)
{
    chk_assert(text && out && size > 0, -1);
    const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
    const size_t n = strlen(text);
    // Working in threes keeps the output identical to encoding the text in one go, because only
    // the last group can be short and carry padding. It also means quad, four characters and a
    // NUL, is the only scratch space needed.
    for (size_t i = 0; i < n; i += 3) {
        const size_t g = n - i < 3 ? n - i : 3;
        char quad[5];
        if (str_base64_encode_imp(p + i, g, quad, sizeof(quad), 0) < 0)
            return -1;
        const int rc = str_safecat(out, size, quad);
        // explicit_bzero is used because a plain memset on a buffer about to go out of scope may
        // be optimized away. It runs before rc is checked so that the failure path wipes quad too.
        explicit_bzero(quad, sizeof(quad));  // the text is often a user name and password
        if (rc != 0)
            return rc;
    }
    return 0;
}

// ---- hexadecimal ----

int64_t str_bin_encode_hex(const void* data, uint64_t n, char* out, uint64_t size)
{
    if (data == nullptr)
        return -1;
    if (n == UINT64_MAX)
        n = strlen(static_cast<const char*>(data));
    // Keeps 2 * n + 1 within int64_t, so neither the sum nor the returned size can overflow.
    if (n > (static_cast<uint64_t>(INT64_MAX) - 1) / 2)
        return -1;
    const uint64_t need = 2 * n + 1;
    if (out == nullptr)
        return static_cast<int64_t>(need);
    if (size < need)
        return -1;
    const unsigned char* p = static_cast<const unsigned char*>(data);
    for (uint64_t i = 0; i < n; ++i) {
        out[2 * i] = kHexLower[p[i] >> 4];
        out[2 * i + 1] = kHexLower[p[i] & 0xF];
    }
    out[2 * n] = '\0';
    return static_cast<int64_t>(2 * n);
}

// Yes-or-no form of str_bin_encode_hex: 1 on success, 0 on failure. A failed call leaves an empty
// string whenever out has room for one. Unlike the function it wraps, a null out is a failure
// here, not a size query.
int str_bin_2_hex(const void* data, uint64_t n, char* out, uint64_t size)
{
    if (out == nullptr)
        return 0;
    if (str_bin_encode_hex(data, n, out, size) < 0) {
        if (size > 0)
            out[0] = '\0';
        return 0;
    }
    return 1;
}

uint8_t str_hex_val(char c)
{
    if (c >= '0' && c <= '9')
        return static_cast<uint8_t>(c - '0');
    if (c >= 'a' && c <= 'f')
        return static_cast<uint8_t>(c - 'a' + 10);
    if (c >= 'A' && c <= 'F')
        return static_cast<uint8_t>(c - 'A' + 10);
    // 255 can't be mistaken for a digit, whose values end at 15; callers test for exactly this
    // value.
    return 255;
}

// Needs an even number of digits with no separators. With with_nul set, the size query and the
// room check include one extra byte, but the return value still counts decoded bytes only. Digits
// are checked while decoding, so a size query can succeed for text that later fails, and a failure
// may leave earlier bytes in out.
int64_t str_hex_decode_bin(const char* text, int with_nul, void* out, uint64_t size)
{
    if (text == nullptr)
        return -1;
    const uint64_t len = strlen(text);
    if (len % 2 != 0)
        return -1;
    const uint64_t n = len / 2;
    const uint64_t need = n + (with_nul ? 1 : 0);
    if (out == nullptr)
        return static_cast<int64_t>(need);
    if (size < need)
        return -1;
    unsigned char* o = static_cast<unsigned char*>(out);
    for (uint64_t i = 0; i < n; ++i) {
        const uint8_t hi = str_hex_val(text[2 * i]);
        const uint8_t lo = str_hex_val(text[2 * i + 1]);
        if (hi == 255 || lo == 255)
            return -1;
        o[i] = static_cast<unsigned char>(hi << 4 | lo);
    }
    if (with_nul)
        o[n] = 0;
    return static_cast<int64_t>(n);
}

// The caller owns the returned block and releases it with os_free. The first call only measures;
// bad digits show up in the second, which is why the block may have to be freed again. count is
// written on success only.
uint8_t* str_hex_decode_alloc(const char* text, uint64_t* count)
{
    const int64_t need = str_hex_decode_bin(text, 0, nullptr, 0);
    if (need < 0)
        return nullptr;
    // Empty text is valid and needs 0 bytes. Asking for at least one keeps a null result meaning
    // failure alone.
    uint8_t* block = static_cast<uint8_t*>(os_malloc(need > 0 ? static_cast<uint64_t>(need) : 1));
    if (block == nullptr)
        return nullptr;
    const int64_t n = str_hex_decode_bin(text, 0, block, static_cast<uint64_t>(need));
    if (n < 0) {
        os_free(block);
        return nullptr;
    }
    if (count != nullptr)
        *count = static_cast<uint64_t>(n);
    return block;
}

// ---- double-NUL lists ----

int64_t str_zz_end(const char* list, uint64_t n)
{
    if (list == nullptr)
        return -1;
    if (n == 0)
        n = kZzDefault;
    for (uint64_t i = 0; i + 1 < n; ++i) {
        if (list[i] == '\0' && list[i + 1] == '\0')
            return static_cast<int64_t>(i);
    }
    return -1;
}

// Fills array with pointers into str, so nothing is copied and the list must outlive them. Returns
// the number of words, or -1 for a missing terminator or more than max words.
int str_split_zz(const char* str, uint64_t n, const char** array, int max, uint64_t* size_out)
{
    hard_assert(str!=NULL);
    hard_assert(array!=NULL);
    const int64_t end = str_zz_end(str, n);
    if (end < 0) {
        const uint64_t bound = n == 0 ? kZzDefault : n;
        log_err("[%.*s] error: not zz end\n", static_cast<int>(strnlen(str, bound)), str);
        pl_dump_stack();
        return -1;
    }
    int count = 0;
    if (str[0] != '\0') {
        // Each step jumps over a word and its NUL. With ab\0c\0\0 and end 4, p goes 0, 3, 5 and
        // stops after two words; size_out becomes 6, both closing NULs included.
        for (int64_t p = 0; p <= end;) {
            if (count >= max) {
                log_err("[%s] error: more '0' sep, max_sep=%d\n", str, max);
                pl_dump_stack();
                return -1;
            }
            array[count++] = str + p;
            p += static_cast<int64_t>(strlen(str + p)) + 1;
        }
    }
    if (size_out != nullptr)
        *size_out = static_cast<uint64_t>(end) + 2;
    return count;
}

char* str_escape_tab_zz_buf(const char* list, uint64_t n, char* out, uint64_t size)
{
    if (out == nullptr || size == 0)
        return out;
    out[0] = '\0';
    const int64_t end = list != nullptr ? str_zz_end(list, n) : -1;
    if (end < 0) {
        const uint64_t bound = n == 0 ? kZzDefault : n;
        const int shown = list != nullptr ? static_cast<int>(strnlen(list, bound)) : 0;
        log_err("[%.*s] error: not zz end", shown, list != nullptr ? list : "");
        pl_dump_stack();
    }
    // An empty list and an unusable one both print as the four characters \0\0.
    if (end <= 0) {
        str_safecopy(out, size, "\\0\\0");
        return out;
    }
    uint64_t pos = 0;
    // Runs through end + 1 so that both closing NULs are printed as well.
    for (int64_t i = 0; i <= end + 1; ++i) {
        const unsigned char c = static_cast<unsigned char>(list[i]);
        char piece[3] = {'\\', '\0', '\0'};
        switch (c) {
        case '\0': piece[1] = '0'; break;
        case '\b': piece[1] = 'b'; break;
        case '\t': piece[1] = 't'; break;
        case '\n': piece[1] = 'n'; break;
        case '\f': piece[1] = 'f'; break;
        case '\r': piece[1] = 'r'; break;
        case '\\': piece[1] = '\\'; break;
        default:
            if (c < 0x20)
                piece[1] = static_cast<char>(c);
            else
                piece[0] = static_cast<char>(c);
            break;
        }
        const uint64_t plen = piece[1] != '\0' ? 2 : 1;
        // The >= reserves a byte for the NUL. An escape is written whole or not at all.
        if (pos + plen >= size) {
            str_safecat(out, size, piece);  // the strict overflow: logged, out emptied
            return out;
        }
        memcpy(out + pos, piece, plen);
        pos += plen;
        out[pos] = '\0';
    }
    return out;
}

// ---- UTF-16 names ----

char* str_utf16_2_utf8(const uint16_t* text, char* out, uint64_t size)
{
    if (out == nullptr || size == 0)
        return out;
    out[0] = '\0';
    // The output is emptied again after a failed conversion, so text the converter may have begun
    // to write is not taken for a result.
    if (text == nullptr || str_u16_2_utf8(text, out, size) == nullptr)
        out[0] = '\0';
    return out;
}

char* str_utf16_2_utf8_n(const void* text, uint64_t units, char* out, uint64_t size)
{
    if (out == nullptr || size == 0)
        return out;
    out[0] = '\0';
    if (text == nullptr || str_u16_2_utf8_n(text, units, out, size) == nullptr)
        out[0] = '\0';
    return out;
}

// ---- pattern search ----

const uint8_t* mem_quick_search(const void* data, uint64_t n, const void* pattern, uint64_t m)
{
    if (data == nullptr || pattern == nullptr || m == 0 || n < m)
        return nullptr;
    const uint8_t* d = static_cast<const uint8_t*>(data);
    const uint8_t* p = static_cast<const uint8_t*>(pattern);
    uint64_t shift[256];
    for (uint64_t& s : shift)
        s = m + 1;
    // Later occurrences overwrite earlier ones, so each byte keeps its smallest shift and no match
    // is jumped over. For "abc" the shifts are a 3, b 2, c 1 and 4 for any other byte, which moves
    // the window wholly past it.
    for (uint64_t i = 0; i < m; ++i)
        shift[p[i]] = m - i;
    uint64_t pos = 0;
    while (pos + m <= n) {
        if (memcmp(d + pos, p, m) == 0)
            return d + pos;
        // Must come before the shift lookup: with the window at the end of the data, d[pos + m]
        // would be read out of bounds.
        if (pos + m == n)
            return nullptr;
        pos += shift[d[pos + m]];
    }
    return nullptr;
}

const uint8_t* mem_mask_search(const void* data, uint64_t n, const void* pattern, uint64_t m,
                               const char* mask)
{
    if (data == nullptr || pattern == nullptr || m == 0 || n < m)
        return nullptr;
    // The mask needs a character for each pattern byte, since it is indexed up to m - 1. '?'
    // matches any byte, other characters ask for equality, and a null mask makes the whole search
    // exact.
    if (mask != nullptr && strnlen(mask, m) < m)
        return nullptr;
    const uint8_t* d = static_cast<const uint8_t*>(data);
    const uint8_t* p = static_cast<const uint8_t*>(pattern);
    for (uint64_t start = 0; start + m <= n; ++start) {
        uint64_t i = 0;
        while (i < m && (d[start + i] == p[i] || (mask != nullptr && mask[i] == '?')))
            ++i;
        if (i == m)
            return d + start;
    }
    return nullptr;
}

int str_hex_pattern_parse(const char* text, uint8_t* bytes, char* mask)
{
    if (text == nullptr)
        return -1;
    int count = 0;
    bool pending = false;
    uint8_t first = 0;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p != '\0'; ++p) {
        if (!pending) {
            if (*p >= 0x80)
                return -1;
            if (*p == '?') {
                if (bytes != nullptr)
                    bytes[count] = 0;
                if (mask != nullptr)
                    mask[count] = '?';
                ++count;
            } else if (is_hex(*p)) {
                first = str_hex_val(static_cast<char>(*p));
                pending = true;
            } else {
                return -1;
            }
        } else if (is_hex(*p)) {
            if (bytes != nullptr)
                bytes[count] = static_cast<uint8_t>(first * 16 + str_hex_val(static_cast<char>(*p)));
            if (mask != nullptr)
                mask[count] = '_';
            ++count;
            pending = false;
        }
        // a pending first digit skips any other character
    }
    if (pending)
        return -1;
    if (mask != nullptr)
        mask[count] = '\0';
    return count;
}

// Returns the byte count, 0 for empty text or -1 on failure. bytes and mask are set only when the
// result is positive; both then belong to the caller and are released with os_free.
int str_hex_pattern_alloc(const char* text, uint8_t** bytes, int* count, char** mask)
{
    const int n = str_hex_pattern_parse(text, nullptr, nullptr);
    if (n <= 0)
        return n;
    uint8_t* b = static_cast<uint8_t*>(os_malloc(static_cast<uint64_t>(n)));
    char* m = static_cast<char*>(os_malloc(static_cast<uint64_t>(n) + 1));
    if (b == nullptr || m == nullptr) {
        if (b != nullptr)
            os_free(b);
        if (m != nullptr)
            os_free(m);
        return -1;
    }
    str_hex_pattern_parse(text, b, m);
    *bytes = b;
    *mask = m;
    if (count != nullptr)
        *count = n;
    return n;
}

const uint8_t* str_hex_pattern_find(const void* data, uint64_t n, const char* text)
{
    if (data == nullptr || text == nullptr)
        return nullptr;
    // Without wildcards the text is decoded as plain hex and the faster skipping search is used.
    // Empty text ends up there with m = 0 and finds nothing.
    if (strchr(text, '?') == nullptr) {
        uint64_t m = 0;
        uint8_t* pat = str_hex_decode_alloc(text, &m);
        if (pat == nullptr)
            return nullptr;
        const uint8_t* r = mem_quick_search(data, n, pat, m);
        os_free(pat);
        return r;
    }
    uint8_t* bytes = nullptr;
    char* mask = nullptr;
    int m = 0;
    if (str_hex_pattern_alloc(text, &bytes, &m, &mask) <= 0)
        return nullptr;
    // The match points into data, not into the pattern, so both pattern blocks can be freed before
    // it is returned.
    const uint8_t* r = mem_mask_search(data, n, bytes, static_cast<uint64_t>(m), mask);
    os_free(bytes);
    os_free(mask);
    return r;
}
