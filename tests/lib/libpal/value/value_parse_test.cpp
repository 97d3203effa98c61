// Numeric-constant parser: a table of texts with their values and types, values against the
// compiler's own literals and strtod, messages, and long or extreme inputs.
#include "libpal/value/pal_value.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>

#include "support/zqtest.h"

namespace {

// The parser's return value is dropped, so the tests judge a failure by what lands in v. messages
// stays 0 unless a test asks for log lines.
value2 parse(const std::string& text, int32_t base = 10, int32_t messages = 0)
{
    value2 v{};
    str_parse_all_number_imp(&v, text.c_str(), base, messages);
    return v;
}

TEST(ValueParse, TextsGiveTheirValueAndType)
{
    // A prefix outranks the base argument: 010 gives 8 under base 10 and base 0, and 0x10 gives 16
    // under base 2. Without a suffix the type is the first of I32, U32, I64 and U64 that holds the
    // value; l leaves 10 an I32, ll makes it an I64, and u takes 5000000000 to U64.
    struct Case {
        const char* text;
        int32_t base;
        uint32_t type;
        uint64_t bits;  // the payload as u64 for integers
    } cases[] = {
        {"42", 10, VALUE_TYPE_I32, 42},
        {"0x1F", 10, VALUE_TYPE_I32, 31},
        {"0X1f", 0, VALUE_TYPE_I32, 31},
        {"010", 10, VALUE_TYPE_I32, 8},
        {"010", 0, VALUE_TYPE_I32, 8},
        {"0123", 10, VALUE_TYPE_I32, 83},
        {"0b101", 10, VALUE_TYPE_I32, 5},
        {"0x10", 2, VALUE_TYPE_I32, 16},
        {"  7  ", 10, VALUE_TYPE_I32, 7},
        {"12abc", 10, VALUE_TYPE_I32, 12},
        {"2147483647", 10, VALUE_TYPE_I32, 2147483647},
        {"2147483648", 10, VALUE_TYPE_U32, 2147483648u},
        {"4294967295", 10, VALUE_TYPE_U32, 4294967295u},
        {"5000000000", 10, VALUE_TYPE_I64, 5000000000ull},
        {"9223372036854775808", 10, VALUE_TYPE_U64, 9223372036854775808ull},
        {"18446744073709551615", 10, VALUE_TYPE_U64, 18446744073709551615ull},
        {"18446744073709551616", 10, VALUE_TYPE_I32, 0},  // wraps; the wrapped value typed by size
        {"10u", 10, VALUE_TYPE_U32, 10},
        {"10l", 10, VALUE_TYPE_I32, 10},
        {"10ul", 10, VALUE_TYPE_U32, 10},
        {"10ll", 10, VALUE_TYPE_I64, 10},
        {"10ull", 10, VALUE_TYPE_U64, 10},
        {"10LLU", 10, VALUE_TYPE_U64, 10},
        {"5000000000u", 10, VALUE_TYPE_U64, 5000000000ull},
        {"-5", 10, VALUE_TYPE_I32, static_cast<uint64_t>(-5)},
        // Failures: VALUE_TYPE_U64 0.
        {"08", 10, VALUE_TYPE_U64, 0},
        {"+5", 10, VALUE_TYPE_U64, 0},
        {"", 10, VALUE_TYPE_U64, 0},
        {"-", 10, VALUE_TYPE_U64, 0},
        {"abc", 10, VALUE_TYPE_U64, 0},
        {"0x", 10, VALUE_TYPE_U64, 0},
        {"10uu", 10, VALUE_TYPE_U64, 0},
        {"10lll", 10, VALUE_TYPE_U64, 0},
        {"1e", 10, VALUE_TYPE_U64, 0},
        {"1e+", 10, VALUE_TYPE_U64, 0},
        {"0x1p", 10, VALUE_TYPE_U64, 0},
        {"0x1.8", 10, VALUE_TYPE_U64, 0},
        {"0x1.g p1", 10, VALUE_TYPE_U64, 0},
    };
    for (const Case& c : cases) {
        const value2 v = parse(c.text, c.base);
        EXPECT_EQ(v.type, c.type) << c.text;
        // The type decides which member is read. An I32 is sign-extended, so -5 becomes
        // 0xFFFFFFFFFFFFFFFB; I64 rows are read through u64.
        const uint64_t got = v.type == VALUE_TYPE_I32 ? static_cast<uint64_t>(static_cast<int64_t>(v.v.i32))
                             : v.type == VALUE_TYPE_U32 ? v.v.u32
                                                        : v.v.u64;
        // An I32 row is cut to 32 bits and widened the same way as got, so both sides compare in
        // one 64-bit form.
        const uint64_t want = c.type == VALUE_TYPE_I32 ? static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(c.bits)))
                                                       : c.bits;
        EXPECT_EQ(got, want) << c.text;
    }
}

TEST(ValueParse, FloatsMatchTheCompilersLiteralsAndStrtod)
{
    struct Case {
        const char* text;
        double want;
    } cases[] = {
        {"1.5", 1.5},
        {"-2.25", -2.25},
        {"1e3", 1e3},
        {"1E-3", 1E-3},
        {"3.", 3.},
        {".5", .5},
        {"6.02214076e23", 6.02214076e23},
        {"0x1.8p1", 0x1.8p1},
        {"0x1p-3", 0x1p-3},
        {"0xA.Cp+2", 0xA.Cp+2},
        {"0x.01p0", 0x.01p0},
        {"0x0.0000000000000000000001p0", 0x0.0000000000000000000001p0},
        {"0xffffffffffffffffffffp0", 0xffffffffffffffffffffp0},
        {"0x123456789abcdef0123p-8", 0x123456789abcdef0123p-8},
        {"0b1.1p2", 6.0},
        {"0b101p-1", 2.5},
    };
    for (const Case& c : cases) {
        const value2 v = parse(c.text);
        ASSERT_EQ(v.type, VALUE_TYPE_DOUBLE) << c.text;
        // Hexadecimal mantissas keep their leading 64 bits: equal to strtod within the double's
        // own precision.
        EXPECT_DOUBLE_EQ(v.v.d, c.want) << c.text;
        // The 0b rows skip strtod and rest on values worked out by hand: 0b1.1p2 is 1.5 * 4 = 6
        // and 0b101p-1 is 5 / 2 = 2.5. Index 1 exists even in the two-character texts.
        if (c.text[1] == 'x') {
            EXPECT_DOUBLE_EQ(v.v.d, strtod(c.text, nullptr)) << c.text;
        }
    }
}

TEST(ValueParse, MessagesNameTheCauseOnlyWhenAsked)
{
    // The bracketed text leaves out a minus sign, so -0x1.8 is reported as [0x1.8], and the
    // message for 2000 digits quotes no text.
    struct Case {
        std::string text;
        const char* message;
    } cases[] = {
        {"08", "[08] invalid digit"},
        {"-0x1.8", "[0x1.8] exponent"},
        {"1e", "[1e] exponent digits"},
        {"0x1p", "[0x1p] exponent digits"},
        {"18446744073709551616", "[18446744073709551616] integer constant overflow"},
        {std::string(2000, '1'), "number too long"},
    };
    for (const Case& c : cases) {
        {
            // The inner block ends cap before quiet is created, so the two captures never overlap.
            zqtest::LogCapture cap;
            parse(c.text, 10, 1);
            EXPECT_EQ(cap.count(LOG2_ERR, c.message), 1u) << c.text << "\n" << cap.text();
        }
        zqtest::LogCapture quiet;
        parse(c.text, 10, 0);
        EXPECT_FALSE(quiet.contains(c.message)) << c.text;
    }
}

TEST(ValueParse, ExtremeInputsStayDefined)
{
    // A text longer than the work buffer is emptied by the strict copy.
    {
        // The emptied text fails as the empty string does, with VALUE_TYPE_U64 0. The length
        // message must be absent, unlike for the 2000 digits above.
        zqtest::LogCapture cap;
        const value2 v = parse(std::string(9000, '7'), 10, 1);
        EXPECT_EQ(v.type, VALUE_TYPE_U64);
        EXPECT_EQ(v.v.u64, 0u);
        EXPECT_FALSE(cap.contains("number too long"));
    }
    // The long rows leave the range of a double: 1000 hexadecimal f digits come to nearly 2^4000,
    // past the limit of 2^1024, and 0x0. with 1000 zeros and a 1 is 2^-4004, below the smallest
    // subnormal 2^-1074.
    struct Case {
        std::string text;
        double want;
    } cases[] = {
        {"1e999999999999999999", HUGE_VAL},
        {"1e-999999999999999999", 0.0},
        {"0x1p99999999999999999999", HUGE_VAL},
        {"0x1p-99999999999999999999", 0.0},
        {"0x" + std::string(1000, 'f') + "p0", HUGE_VAL},
        {"0x0." + std::string(1000, '0') + "1p0", 0.0},
        {"0." + std::string(1000, '0') + "1", 0.0},
    };
    for (const Case& c : cases) {
        const value2 v = parse(c.text);
        ASSERT_EQ(v.type, VALUE_TYPE_DOUBLE) << c.text.substr(0, 40);
        EXPECT_EQ(v.v.d, c.want) << c.text.substr(0, 40);
    }
    // An overflowing integer keeps its value wrapped to 64 bits.
    uint64_t wrapped = 0;
    // One pass for each 9 of the literal below. Unsigned arithmetic wraps modulo 2^64 at each
    // step, which leaves the same remainder as wrapping the full number once.
    for (int i = 0; i < 23; ++i)
        wrapped = wrapped * 10 + 9;
    EXPECT_EQ(str_parse_number_u64("99999999999999999999999"), wrapped);
    // The fraction is cut off, not rounded.
    EXPECT_EQ(str_parse_number_u64("1.9"), 1u);
    EXPECT_EQ(str_parse_number_u64("bad"), 0u);
}

TEST(ValueParse, ShiftMovesBitsFromTheLowIntoTheHighWord)
{
    // w[0] is the low word. Shifting by 4 moves its top digit F into w[1], giving 0x1 << 4 | 0xF =
    // 0x1F, and the new digit fills the freed bits: 0x10 | 0xA = 0x1A.
    uint32_t w[2] = {0xF0000001u, 0x1u};
    str_num_shl_digit(w, 4, 0xA);
    EXPECT_EQ(w[0], 0x0000001Au);
    EXPECT_EQ(w[1], 0x1Fu);
    // By one bit: 0x1A << 1 | 1 = 0x35. The bit leaving the low word is 0, so 0x1F becomes 0x3E.
    str_num_shl_digit(w, 1, 1);
    EXPECT_EQ(w[0], 0x35u);
    EXPECT_EQ(w[1], 0x3Eu);
}

}  // namespace
