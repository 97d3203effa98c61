// Console colour output, the UTF-16/UTF-32/UTF-8 converter, quoting and the rate text.
#include "libpal/string/pal_colour.h"

#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstring>

#include "libpal/string/pal_conv.h"
#include "libpal/string/pal_str.h"
#include "libpal/string/str_buf.h"

namespace {

// Writes coloured text to terminals, converts text between Unicode encodings, adds and removes
// quotes, and formats transfer rates. The conversion loop decodes one character to its code point,
// checks it, encodes it into a four-byte scratch area and only then moves the caller's input and
// output positions, so these stay on character boundaries. The UTF-16 helpers run that loop over a
// whole string and must look at both its result and the input left over, because input that ends
// inside a character is not reported as -1. Failures of the loop are told apart by errno.
constexpr const char* kReset = "\x1b[0m";

// Decoded character or the reason the converter stops.
enum class dec { ok, illegal, truncated };

// Built from single bytes, so p needs no alignment and the host's byte order does not matter.
uint32_t load_u16(const unsigned char* p, bool big)
{
    return big ? (static_cast<uint32_t>(p[0]) << 8 | p[1]) : (static_cast<uint32_t>(p[1]) << 8 | p[0]);
}

uint32_t load_u32(const unsigned char* p, bool big)
{
    if (big)
        return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
               static_cast<uint32_t>(p[2]) << 8 | p[3];
    return static_cast<uint32_t>(p[3]) << 24 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[1]) << 8 | p[0];
}

// The low byte of 1 comes first in memory on a little-endian host, so a zero there means
// big-endian.
bool host_big_endian()
{
    const uint16_t one = 1;
    unsigned char b[2];
    memcpy(b, &one, 2);
    return b[0] == 0;
}

// One character from the source; *used receives the bytes it took.
dec decode_one(int from, const unsigned char* p, uint64_t left, uint32_t* cp, uint64_t* used)
{
    switch (from) {
    case STR_ENC_UTF16BE:
    case STR_ENC_UTF16LE: {
        const bool big = from == STR_ENC_UTF16BE;
        if (left < 2)
            return dec::truncated;
        const uint32_t u = load_u16(p, big);
        // Units outside the surrogate range are complete characters by themselves.
        if (u < 0xD800 || u > 0xDFFF) {
            *cp = u;
            *used = 2;
            return dec::ok;
        }
        if (u >= 0xDC00)
            return dec::illegal;  // trailing surrogate without its leading one
        // Half of a surrogate pair at the end of the input is incomplete, not illegal; more input
        // could complete it.
        if (left < 4)
            return dec::truncated;
        const uint32_t t = load_u16(p + 2, big);
        // The pair D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
        if (t < 0xDC00 || t > 0xDFFF)
            return dec::illegal;
        *cp = 0x10000 + ((u - 0xD800) << 10) + (t - 0xDC00);
        *used = 4;
        return dec::ok;
    }
    case STR_ENC_UTF32BE:
    case STR_ENC_UTF32LE:
    case STR_ENC_UTF32: {
        if (left < 4)
            return dec::truncated;
        // STR_ENC_UTF32 carries no byte order of its own and is read in the host's. The value is
        // not checked here; str_conv_imp refuses surrogates and anything above 0x10FFFF.
        const bool big = from == STR_ENC_UTF32BE || (from == STR_ENC_UTF32 && host_big_endian());
        *cp = load_u32(p, big);
        *used = 4;
        return dec::ok;
    }
    case STR_ENC_UTF8: {
        const unsigned char c = p[0];
        if (c < 0x80) {
            *cp = c;
            *used = 1;
            return dec::ok;
        }
        uint64_t need;
        uint32_t v;
        // The first byte gives the length and the top bits of the character. E2 82 AC starts with
        // v = 2, then becomes 0x82 and finally 0x20AC.
        if (c >= 0xC0 && c <= 0xDF) {
            need = 2;
            v = c & 0x1F;
        } else if (c >= 0xE0 && c <= 0xEF) {
            need = 3;
            v = c & 0x0F;
        } else if (c >= 0xF0 && c <= 0xF7) {
            // F5 to F7 pass at this point, but their values exceed 0x10FFFF and are refused by
            // str_conv_imp.
            need = 4;
            v = c & 0x07;
        } else {
            return dec::illegal;
        }
        if (c == 0xC0 || c == 0xC1)
            return dec::illegal;  // overlong two-byte form
        // Tested before the loop, which would otherwise read past the end of the input.
        if (left < need)
            return dec::truncated;
        for (uint64_t i = 1; i < need; ++i) {
            if ((p[i] & 0xC0) != 0x80)
                return dec::illegal;
            v = v << 6 | (p[i] & 0x3F);
        }
        // Shorter forms exist for these: E0 with a second byte below A0 stays under 0x800, and F0
        // with one below 90 stays under 0x10000.
        if ((c == 0xE0 && p[1] < 0xA0) || (c == 0xF0 && p[1] < 0x90))
            return dec::illegal;  // overlong three- and four-byte forms
        if (c == 0xED && p[1] >= 0xA0)
            return dec::illegal;  // encoded surrogate
        // These two values are refused for UTF-8 input only; the UTF-16 and UTF-32 branches let
        // them through.
        if (v == 0xFFFE || v == 0xFFFF)
            return dec::illegal;
        *cp = v;
        *used = need;
        return dec::ok;
    }
    // Any other source encoding is read as 7-bit ASCII.
    default:
        if (p[0] >= 0x80)
            return dec::illegal;
        *cp = p[0];
        *used = 1;
        return dec::ok;
    }
}

// Encoded form of one character into tmp (at most 4 bytes); 0 for an unsupported destination.
int encode_one(int to, uint32_t cp, unsigned char* tmp)
{
    switch (to) {
    case STR_ENC_UTF16BE:
    case STR_ENC_UTF16LE: {
        const bool big = to == STR_ENC_UTF16BE;
        auto put = [big](unsigned char* o, uint32_t u) {
            o[big ? 0 : 1] = static_cast<unsigned char>(u >> 8);
            o[big ? 1 : 0] = static_cast<unsigned char>(u);
        };
        if (cp <= 0xFFFF) {
            put(tmp, cp);
            return 2;
        }
        // The reverse of the pair decoding: 0x1F600 leaves 0xF600, whose upper bits give D83D and
        // whose low ten bits give DE00.
        const uint32_t v = cp - 0x10000;
        put(tmp, 0xD800 + (v >> 10));
        put(tmp + 2, 0xDC00 + (v & 0x3FF));
        return 4;
    }
    case STR_ENC_UTF8:
        return str_utf8_put(reinterpret_cast<char*>(tmp), cp);
    case STR_ENC_UTF32:
        // UTF-32 output is in the host's byte order.
        memcpy(tmp, &cp, 4);
        return 4;
    default:
        return 0;
    }
}

// Removes one enclosing pair of q; true when it did.
bool drop_pair(char* text, char q)
{
    const size_t len = strlen(text);
    // A single quote character must not count as both ends of a pair, hence the minimum length of
    // 2.
    if (len < 2 || text[0] != q || text[len - 1] != q)
        return false;
    memmove(text, text + 1, len - 2);
    text[len - 2] = '\0';
    return true;
}

}  // namespace

// ---- colour ----

const char* os_color_str(int index)
{
    // Index 1 and numbers beyond the table share the default escape; 0 stands for no colour.
    switch (index) {
    case 0: return "";
    case 2: return "\x1b[07;37m";
    case 3: return "\x1b[32m";
    case 4: return "\x1b[37m";
    case 5: return "\x1b[36m";
    case 6: return "\x1b[37m";
    case 7: return "\x1b[01;33m";
    case 8: return "\x1b[01;31m";
    case 9: return "\x1b[01;07;31m";
    default: return "\x1b[37m";
    }
}

int os_fputs_color(FILE* stream, int index, const char* text)
{
    if (stream == nullptr || text == nullptr)
        return 0;
    // Escapes only go to a terminal: redirected digest lines and reports stay clean text.
    const int fd = fileno(stream);
    // fileno gives -1 for a stream without a descriptor, which is then treated like a redirected
    // one.
    if (index == 0 || fd < 0 || isatty(fd) == 0) {
        fputs(text, stream);
        return 0;
    }
    fprintf(stream, "%s%s%s", os_color_str(index), text, kReset);
    return 0;
}

// The text is formatted with truncation, so anything beyond 8191 bytes is cut before it is
// printed.
int os_fprintf_color(FILE* stream, int index, const char* fmt, ...)
{
    char buf[8192];
    va_list ap;
    va_start(ap, fmt);
    str_vsprintf_s_imp(buf, sizeof(buf), fmt, ap, 0);
    va_end(ap);
    return os_fputs_color(stream, index, buf);
}

// ---- conversion ----

uint64_t str_u16_len(const uint16_t* text)
{
    if (text == nullptr)
        return 0;
    uint64_t n = 0;
    while (text[n] != 0)
        ++n;
    return n;
}

int64_t str_conv_imp(int from, int to, const char** in, uint64_t* in_left, char** out,
                     uint64_t* out_left)
{
    // Empty input is a success with nothing produced.
    if (in == nullptr || *in == nullptr || in_left == nullptr || *in_left == 0)
        return 0;
    // Without an output pointer the bytes are only counted. The input position still advances, so
    // a caller that measures first has to reset it before the real run.
    const bool count_only = out == nullptr || *out == nullptr;
    // Destinations that encode_one cannot write are refused up front; it would return 0 for them
    // and the loop would swallow input without output.
    if (to != STR_ENC_UTF16BE && to != STR_ENC_UTF16LE && to != STR_ENC_UTF8 && to != STR_ENC_UTF32) {
        errno = EBADF;
        return -1;
    }
    int64_t produced = 0;
    while (*in_left > 0) {
        uint32_t cp = 0;
        uint64_t used = 0;
        const dec d = decode_one(from, reinterpret_cast<const unsigned char*>(*in), *in_left, &cp, &used);
        // Incomplete input returns the bytes produced so far, not -1. The caller sees it by
        // *in_left not being 0 and can go on from there once more bytes are available.
        if (d == dec::truncated) {
            errno = EINVAL;
            return produced;
        }
        if (d == dec::illegal || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
            errno = EILSEQ;
            return -1;
        }
        unsigned char tmp[4];
        const int len = encode_one(to, cp, tmp);
        if (!count_only) {
            // Tested for the whole character before copying, so no partial character is written,
            // and the input position still points at the one that did not fit.
            if (out_left == nullptr || *out_left < static_cast<uint64_t>(len)) {
                errno = E2BIG;
                return -1;
            }
            memcpy(*out, tmp, static_cast<size_t>(len));
            *out += len;
            *out_left -= static_cast<uint64_t>(len);
        }
        *in += used;
        *in_left -= used;
        produced += len;
    }
    return produced;
}

char* str_u16_2_utf8(const uint16_t* text, char* buf, uint64_t size)
{
    if (text == nullptr || buf == nullptr || size == 0)
        return nullptr;
    const char* in = reinterpret_cast<const char*>(text);
    // The extra 2 bytes take in the terminator, so the converter writes the closing NUL itself and
    // needs room for it in size.
    uint64_t in_left = 2 * str_u16_len(text) + 2;
    char* out = buf;
    uint64_t out_left = size;
    const int64_t n = str_conv_imp(STR_ENC_UTF16LE, STR_ENC_UTF8, &in, &in_left, &out, &out_left);
    if (n < 0 || in_left != 0) {
        buf[0] = '\0';
        return nullptr;
    }
    return buf;
}

char* str_u16_2_utf8_n(const void* text, uint64_t units, char* buf, uint64_t size)
{
    if (text == nullptr || buf == nullptr || size == 0)
        return nullptr;
    const unsigned char* p = static_cast<const unsigned char*>(text);
    uint64_t len = 0;
    // Stops at the first zero unit or after units, whichever comes first. Reading bytes lets text
    // start at an odd address.
    while (len < units && (p[2 * len] != 0 || p[2 * len + 1] != 0))
        ++len;
    const char* in = static_cast<const char*>(text);
    uint64_t in_left = 2 * len;
    char* out = buf;
    uint64_t out_left = size - 1;  // room for the terminator
    const int64_t n = str_conv_imp(STR_ENC_UTF16LE, STR_ENC_UTF8, &in, &in_left, &out, &out_left);
    // Leftover input means that the last unit was a leading surrogate without its partner; the
    // result is then emptied instead of being left incomplete.
    if (n < 0 || in_left != 0) {
        buf[0] = '\0';
        return nullptr;
    }
    *out = '\0';
    return buf;
}

// Returns the number of bytes and writes no terminator; a null buf only measures. 0x20AC becomes
// E2 82 AC, and a value above 0x10FFFF becomes a question mark.
int str_utf8_put(char* buf, uint32_t cp)
{
    unsigned char tmp[4];
    int n;
    if (cp <= 0x7F) {
        tmp[0] = static_cast<unsigned char>(cp);
        n = 1;
    } else if (cp <= 0x7FF) {
        tmp[0] = static_cast<unsigned char>(0xC0 | (cp >> 6));
        tmp[1] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
        n = 2;
    } else if (cp <= 0xFFFF) {
        tmp[0] = static_cast<unsigned char>(0xE0 | (cp >> 12));
        tmp[1] = static_cast<unsigned char>(0x80 | ((cp >> 6) & 0x3F));
        tmp[2] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
        n = 3;
    } else if (cp <= 0x10FFFF) {
        tmp[0] = static_cast<unsigned char>(0xF0 | (cp >> 18));
        tmp[1] = static_cast<unsigned char>(0x80 | ((cp >> 12) & 0x3F));
        tmp[2] = static_cast<unsigned char>(0x80 | ((cp >> 6) & 0x3F));
        tmp[3] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
        n = 4;
    } else {
        tmp[0] = '?';
        n = 1;
    }
    if (buf != nullptr)
        memcpy(buf, tmp, static_cast<size_t>(n));
    return n;
}

// ---- quoting ----

char* str_quote_chars(const char* text, const char* special, char quote, char* buf, uint64_t size)
{
    // An empty text is written as a bare pair of quotes so that it stays visible as a value.
    if (text == nullptr || text[0] == '\0') {
        str_sprintf_s(buf, size, "%c%c", quote, quote);
        return buf;
    }
    // Text that already begins with the quote is copied as it is. Quotes inside the text are not
    // escaped. buf needs two bytes more than a plain copy; if it is too small, it ends up empty.
    if (special != nullptr && strpbrk(text, special) != nullptr && text[0] != quote) {
        str_sprintf_s(buf, size, "%c%s%c", quote, text, quote);
        return buf;
    }
    str_safecopy(buf, size, text);
    return buf;
}

// A space, or one of the characters that begin a comment in INI files, makes the value need
// quotes.
char* str_quote_ini(const char* text, char* buf, uint64_t size)
{
    return str_quote_chars(text, " #;", '"', buf, size);
}

char* str_unquote(char* text)
{
    if (text == nullptr)
        return nullptr;
    size_t before;
    // Repeats until a pass leaves the length unchanged, so nested quotes and the blanks between
    // them all go: a b wrapped in single quotes, then blanks, then double quotes comes out as a b.
    // A quote without its partner stays.
    do {
        before = strlen(text);
        str_trim(text);
        drop_pair(text, '"');
        drop_pair(text, '\'');
        str_trim(text);
        drop_pair(text, '"');
        drop_pair(text, '\'');
    } while (strlen(text) != before);
    return text;
}

// ---- rate and Base64 ----

char* str_speed_fmt(char* buf, uint64_t size, double v)
{
    constexpr double kG = 1073741824.0;
    constexpr double kM = 1048576.0;
    // The limits themselves belong to the smaller unit: 1024 prints as "1024B/S" and 1536 as
    // "1.5KB/S".
    if (v > kG)
        str_sprintf_s(buf, size, "%0.3fGB/S", v / kG);
    else if (v > kM)
        str_sprintf_s(buf, size, "%0.2fMB/S", v / kM);
    else if (v > 1024.0)
        str_sprintf_s(buf, size, "%0.1fKB/S", v / 1024.0);
    else
        str_sprintf_s(buf, size, "%0.0fB/S", v);
    return buf;
}

int64_t str_base64_encode(const void* data, uint64_t n, char* out, uint64_t size)
{
    return str_base64_encode_imp(data, n, out, size, 0);
}
