// Numeric-constant parser: integer and floating constants into a tagged value.
#include "libpal/value/pal_value.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "liblog/log2.h"
#include "libpal/basic/pal_err.h"
#include "libpal/string/pal_conv.h"
#include "libpal/string/pal_str.h"
#include "libpal/string/str_buf.h"

// Reads a constant in stages: copy and trim the text, take the sign and prefix, then collect the
// leading digits in a token. What follows them picks the path. A point or exponent leads to strtod
// for decimal text and to parse_bin_float for hexadecimal or binary; otherwise the digits are
// accumulated as an integer, whose size and suffixes choose the type. Failures leave through fail
// with a U64 zero, so the value alone does not tell a failure from the constant 0.
#define LOG_TAG "pal"

namespace {

constexpr size_t kTextSize = 8192;
constexpr size_t kTokenSize = 1024;
// Binary exponents beyond this already give 0 or infinity for any 64-bit mantissa; holding the
// running exponent inside it keeps the arithmetic defined for any number of digits.
constexpr int64_t kExpClamp = 1 << 20;

int digit_value(char c)
{
    const uint8_t v = str_hex_val(c);
    return v <= 15 ? v : -1;
}

bool is_digit_of(char c, int base)
{
    // In base 16 the letter e is a digit, so it is not taken for an exponent there.
    const int d = digit_value(c);
    return d >= 0 && d < base;
}

value2* fail(value2* out, int32_t messages, const char* fmt, const char* text)
{
    out->type = VALUE_TYPE_U64;
    out->v.u64 = 0;
    if (messages != 0 && fmt != nullptr) {
        log_err(fmt, text);
        pl_dump_stack();
    }
    return out;
}

void store_int(value2* out, uint64_t value, uint32_t type)
{
    // The whole payload is cleared first because the 32-bit members write only four of its eight
    // bytes.
    out->type = type;
    out->v.u64 = 0;
    switch (type) {
    case VALUE_TYPE_I32:
        out->v.i32 = static_cast<int32_t>(value);
        break;
    case VALUE_TYPE_U32:
        out->v.u32 = static_cast<uint32_t>(value);
        break;
    default:
        out->v.u64 = value;
        break;
    }
}

// Decimal exponent part after 'e'/'E': optional sign, at least one digit. Appends to the token.
// Returns the position after it, or NULL when no digit follows.
const char* take_exponent(const char* p, char* token, size_t* n)
{
    if (*p == '+' || *p == '-')
        token[(*n)++] = *p++;
    if (*p < '0' || *p > '9')
        return nullptr;
    while (*p >= '0' && *p <= '9' && *n + 1 < kTokenSize)
        token[(*n)++] = *p++;
    return p;
}

// Hexadecimal or binary floating number: digits of the mantissa (integer part at p, then an
// optional fraction), then the required binary exponent.
value2* parse_bin_float(value2* out, const char* num, const char* p, int base, int32_t messages)
{
    const int32_t shift = base == 16 ? 4 : 1;
    uint32_t words[2] = {0, 0};
    int bits = 0;           // significant bits held in the mantissa
    int64_t exp_adj = 0;    // binary exponent owed to digits left out or taken as fraction
    auto take = [&](int d, bool fraction) {
        // Leading zeros use no mantissa room, but after the point they still lower the exponent.
        // 0x0.08p0 ends with mantissa 8 and exp_adj -8, which is 1/32.
        if (bits == 0 && d == 0) {
            if (fraction)
                exp_adj -= shift;
            return;
        }
        if (bits + shift <= 64) {
            str_num_shl_digit(words, shift, static_cast<uint32_t>(d));
            // The first non-zero digit counts only its own significant bits: 1 gives 1, 5 gives 3,
            // 9 gives 4. After a leading 1, fifteen more hexadecimal digits make 61 bits, and the
            // next would need 65 and is left out.
            bits = bits == 0 ? (d >= 8 ? 4 : d >= 4 ? 3 : d >= 2 ? 2 : 1) : bits + shift;
            if (fraction)
                exp_adj -= shift;
        } else if (!fraction) {
            // The mantissa keeps its leading 64 bits; a further integer digit scales it.
            if (exp_adj < kExpClamp)
                exp_adj += shift;
        }
    };
    while (is_digit_of(*p, base))
        take(digit_value(*p++), false);
    if (*p == '.') {
        ++p;
        while (*p != '\0' && *p != 'p' && *p != 'P') {
            if (!is_digit_of(*p, base))
                return fail(out, messages, "[%s] invalid digit\n", num);
            take(digit_value(*p++), true);
            if (exp_adj < -kExpClamp)
                exp_adj = -kExpClamp;
        }
    }
    // The exponent is mandatory: 0x1.8 fails, while 0x1.8p1 has mantissa 24 and exponent 1 - 4,
    // giving 3.
    if (*p != 'p' && *p != 'P')
        return fail(out, messages, "[%s] exponent\n", num);
    ++p;
    bool neg_exp = false;
    if (*p == '+' || *p == '-')
        neg_exp = *p++ == '-';
    if (*p < '0' || *p > '9')
        return fail(out, messages, "[%s] exponent digits\n", num);
    int64_t e = 0;
    while (*p >= '0' && *p <= '9') {
        // Digits past the clamp are still consumed but no longer counted, so e cannot overflow.
        if (e < kExpClamp)
            e = e * 10 + (*p - '0');
        ++p;
    }
    if (neg_exp)
        e = -e;
    int64_t total = e + exp_adj;
    if (total > kExpClamp)
        total = kExpClamp;
    if (total < -kExpClamp)
        total = -kExpClamp;
    const uint64_t mant = (static_cast<uint64_t>(words[1]) << 32) | words[0];
    out->type = VALUE_TYPE_DOUBLE;
    out->v.u64 = 0;
    // The cast rounds a mantissa wider than 53 bits; ldexp then scales by a power of two.
    out->v.d = std::ldexp(static_cast<double>(mant), static_cast<int>(total));
    return out;
}

}  // namespace

void str_num_shl_digit(uint32_t* words, int32_t shift, uint32_t digit)
{
    // The carry must be taken before words[0] changes. With shift 4 and digit 2, low 0xF0000001
    // and high 0 become low 0x00000012 and high 0xF.
    const uint32_t carry = shift > 0 && shift < 32 ? words[0] >> (32 - shift) : 0;
    words[1] = (words[1] << shift) | carry;
    words[0] = (words[0] << shift) | (digit & ((1u << shift) - 1));
}

value2* str_parse_all_number_imp(value2* out, const char* text, int32_t base, int32_t messages)
{
    out->type = VALUE_TYPE_U64;
    out->v.u64 = 0;
    if (text == nullptr)
        return out;
    char buf[kTextSize];
    // A copy that reports failure is treated as empty text, which ends below as U64 0 without a
    // message.
    if (str_safecopy(buf, sizeof(buf), text) != 0)
        buf[0] = '\0';
    str_trim(buf);

    const char* p = buf;
    // The sign is still in place here, so negative text gets base 10. -0x10 and -010 are still
    // read as hexadecimal and octal, through the prefix check and the leading-zero rule further
    // down.
    if (base == 0) {
        if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X'))
            base = 16;
        else if (p[0] == '0' && (p[1] == 'b' || p[1] == 'B'))
            base = 2;
        else if (p[0] == '0')
            base = 8;
        else
            base = 10;
    }
    bool negative = false;
    if (*p == '-') {
        negative = true;
        ++p;
    }
    if (*p == '\0')
        return out;
    const char* num = p;  // the number's text after the sign, for the messages
    if (base != 2 && base != 8 && base != 10 && base != 16)
        return fail(out, messages, "[%s] invalid digit\n", num);

    // This holds even when the caller passed base 16: 0b1 is binary 1, not hexadecimal B1.
    if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
        base = 16;
        p += 2;
    } else if (p[0] == '0' && (p[1] == 'b' || p[1] == 'B')) {
        base = 2;
        p += 2;
    }

    char token[kTokenSize];
    size_t n = 0;
    // parse_bin_float rereads the digits from here, since it builds its mantissa without the
    // token.
    const char* start = p;
    while (is_digit_of(*p, base)) {
        if (n + 1 >= kTokenSize)
            return fail(out, messages, "[%s] number too long\n", num);
        token[n++] = *p++;
    }
    token[n] = '\0';

    // Floating forms.
    if (base == 16 || base == 2) {
        if (*p == '.' || *p == 'p' || *p == 'P')
            return parse_bin_float(out, num, start, base, messages);
    } else if (*p == '.' || ((*p == 'e' || *p == 'E') && base == 10 && n > 0)) {
        // With base 0, text such as 0.5 arrives here under base 8, so a point is accepted for
        // octal too and the digits are read as decimal.
        if (*p == '.') {
            token[n++] = *p++;
            while (*p >= '0' && *p <= '9') {
                if (n + 1 >= kTokenSize)
                    return fail(out, messages, "[%s] number too long\n", num);
                token[n++] = *p++;
            }
        }
        if (*p == 'e' || *p == 'E') {
            token[n++] = *p++;
            p = take_exponent(p, token, &n);
            if (p == nullptr)
                return fail(out, messages, "[%s] exponent digits\n", num);
            // take_exponent stops quietly when the token is full; this turns that into a failure
            // instead of converting a shortened exponent.
            if (n + 1 >= kTokenSize)
                return fail(out, messages, "[%s] number too long\n", num);
        }
        token[n] = '\0';
        if (n == 1 && token[0] == '.')
            return fail(out, messages, "[%s] invalid digit\n", num);
        out->type = VALUE_TYPE_DOUBLE;
        out->v.u64 = 0;
        out->v.d = strtod(token, nullptr);
        if (negative)
            value2_minus(out);
        return out;
    }

    // Nothing was collected, as with a bare 0x or text starting with a letter.
    if (n == 0)
        return fail(out, messages, "[%s] invalid digit\n", num);

    // Integer: with base 10 a leading 0 makes the rest octal.
    const char* digits = token;
    int ibase = base;
    // A lone 0 stays decimal. 010 gives 8, and 08 fails because 8 is no octal digit, while 08.5
    // has already left through the floating path.
    if (base == 10 && token[0] == '0' && token[1] != '\0') {
        ibase = 8;
        digits = token + 1;
    }
    uint64_t value = 0;
    bool overflow = false;
    for (const char* d = digits; *d != '\0'; ++d) {
        const int dv = digit_value(*d);
        if (dv < 0 || dv >= ibase)
            return fail(out, messages, "[%s] invalid digit\n", num);
        uint64_t next = 0;
        // Either step can wrap, so both are checked. The builtins store the result modulo 2^64 and
        // the loop goes on, so overflow is logged but is not a failure: 18446744073709551617 gives
        // 1.
        const bool mul_wrapped = __builtin_mul_overflow(value, static_cast<uint64_t>(ibase), &next);
        const bool add_wrapped = __builtin_add_overflow(next, static_cast<uint64_t>(dv), &next);
        if (mul_wrapped || add_wrapped)
            overflow = true;
        value = next;
    }
    if (overflow && messages != 0)
        log_err("[%s] integer constant overflow\n", num);

    // The smallest fitting type wins: 2147483647 is I32, 2147483648 is U32 and 4294967296 is I64.
    uint32_t type = value < (1ull << 31)   ? VALUE_TYPE_I32
                    : value < (1ull << 32) ? VALUE_TYPE_U32
                    : value < (1ull << 63) ? VALUE_TYPE_I64
                                           : VALUE_TYPE_U64;
    int u_count = 0;
    int l_count = 0;
    // Suffixes may come in either order, and a single l changes nothing. 5ull goes from I32 to U32
    // at the u and to U64 at the second l. The first other character ends the loop and the
    // remaining text is ignored, so 12abc gives 12.
    for (;; ++p) {
        if (*p == 'u' || *p == 'U') {
            if (++u_count > 1)
                return fail(out, messages, "[%s] invalid digit\n", num);
            if (type == VALUE_TYPE_I32)
                type = VALUE_TYPE_U32;
            else if (type == VALUE_TYPE_I64)
                type = VALUE_TYPE_U64;
        } else if (*p == 'l' || *p == 'L') {
            if (++l_count > 2)
                return fail(out, messages, "[%s] invalid digit\n", num);
            if (l_count == 2) {
                if (type == VALUE_TYPE_I32)
                    type = VALUE_TYPE_I64;
                else if (type == VALUE_TYPE_U32)
                    type = VALUE_TYPE_U64;
            }
        } else {
            break;
        }
    }
    store_int(out, value, type);
    // Negation follows the choice of type, so unsigned values wrap in their own width: -2147483648
    // is U32 and remains 2147483648.
    if (negative)
        value2_minus(out);
    return out;
}

uint64_t str_parse_number_u64(const char* text)
{
    value2 v{};
    str_parse_all_number_imp(&v, text, 10, 0);
    // Negative integers come back sign-extended, so -1 gives all ones; 3.9 is truncated to 3.
    return value2_get_u64(&v);
}
