// Bounded copies, appends, formatting, number parsing, sizes, durations and versions.
#include "libpal/string/pal_str.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "libpal/basic/pal_mem.h"
#include "support/zqtest.h"

// A failed allocation must come back as NULL (the path safe_malloc handles), not as a
// sanitizer report.
extern "C" const char* __asan_default_options()
{
    // AllocationFailuresEndWithStatus1 depends on this option: it asks for UINT64_MAX / 2 bytes,
    // and without the option the sanitizer would end the process before safe_malloc could print
    // its own message and exit with status 1.
    return "allocator_may_return_null=1";
}

namespace {

// ---- copy and append ----

struct CopyCase {
    const char* name;
    const char* src;
    // The size passed to the call, not the size of the array behind it. The test's array has 64
    // bytes, so those from size onwards act as a guard area.
    uint64_t size;
    uint64_t count;  // STR_WHOLE or a byte count
    // 1 makes a text that does not fit empty the buffer and return an error; 0 cuts it to size - 1
    // characters and returns success.
    int strict;
    // 34 is the numeric value of ERANGE on Linux, the same code the test expects in errno.
    int rc;
    const char* want;
    // Counts the terminator, so the 8 characters of "12345678" need 9.
    uint64_t need;   // need_size of the overflow line, 0 when none is logged
};

// The boundary to watch is the terminator. A count of 8 with a size of 8 asks for 8 characters
// plus a NUL, so strict mode fails with need_size 9 and lenient mode keeps 7 characters. A size of
// 1 can hold only the empty text.
const CopyCase kCopy[] = {
    {"fits_exactly", "1234567", 8, STR_WHOLE, 1, 0, "1234567", 0},
    {"strict_overflow_empties", "12345678", 8, STR_WHOLE, 1, 34, "", 9},
    {"lenient_cuts_to_size_minus_1", "12345678", 8, STR_WHOLE, 0, 0, "1234567", 0},
    {"empty_source", "", 1, STR_WHOLE, 1, 0, "", 0},
    {"one_byte_buffer_overflow", "a", 1, STR_WHOLE, 1, 34, "", 2},
    {"count_below_size", "abcdef", 8, 3, 1, 0, "abc", 0},
    {"count_zero", "abcdef", 8, 0, 1, 0, "", 0},
    {"count_equal_size_strict", "abcdefgh", 8, 8, 1, 34, "", 9},
    {"count_equal_size_lenient", "abcdefgh", 8, 8, 0, 0, "abcdefg", 0},
};

TEST(StrSafecopy, Table)
{
    for (const CopyCase& c : kCopy) {
        SCOPED_TRACE(c.name);
        zqtest::LogCapture cap;
        char buf[64];
        // The fill leaves no NUL anywhere in the array, so the text comparison passes only if the
        // call wrote its own terminator, and a write past the size shows up as a byte that is no
        // longer Z.
        memset(buf, 'Z', sizeof(buf));
        // Successful calls are not expected to reset errno, so an ERANGE left by an earlier row
        // could otherwise satisfy the check below.
        errno = 0;
        EXPECT_EQ(str_safecopy_imp(buf, c.size, c.src, c.count, c.strict), c.rc);
        EXPECT_STREQ(buf, c.want);
        // Nothing beyond the given size is touched.
        for (size_t i = c.size; i < sizeof(buf); ++i)
            ASSERT_EQ(buf[i], 'Z') << i;
        if (c.need != 0) {
            EXPECT_EQ(errno, ERANGE);
            const std::string line = "buf_size=" + std::to_string(c.size) +
                                     " need_size=" + std::to_string(c.need) + " head=[]";
            EXPECT_TRUE(cap.contains(LOG2_ERR, line)) << cap.text();
        } else {
            // A lenient cut is silent too: its rows have need 0, and here they must not produce an
            // overflow line.
            EXPECT_FALSE(cap.contains("need_size")) << cap.text();
        }
    }
}

TEST(StrSafecopy, WrappersAndSamePointer)
{
    zqtest::LogCapture cap;
    char buf[8];
    EXPECT_EQ(str_safecopy(buf, sizeof(buf), "1234567"), 0);
    EXPECT_STREQ(buf, "1234567");
    EXPECT_EQ(str_safecopy(buf, sizeof(buf), buf), 0);  // same pointer: nothing changes
    EXPECT_STREQ(buf, "1234567");
    EXPECT_EQ(str_safecopy_trunc(buf, sizeof(buf), "abcdefghij"), 0);
    EXPECT_STREQ(buf, "abcdefg");
    // The result is the number of characters stored, not the length of the source. The
    // 10-character text on the next line gives 7, so comparing the result with the size cannot
    // reveal a cut.
    EXPECT_EQ(str_safecopy_len(buf, sizeof(buf), "xyz"), 3u);
    EXPECT_EQ(str_safecopy_len(buf, sizeof(buf), "abcdefghij"), 7u);
    // A count copies bytes as they are, NULs included.
    char raw[8];
    // Three bytes are copied and a terminator is added, four in all. The check uses memcmp because
    // a string comparison would stop at the NUL in the middle and never reach the b.
    EXPECT_EQ(str_safecopy_imp(raw, sizeof(raw), "a\0b", 3, 1), 0);
    EXPECT_EQ(memcmp(raw, "a\0b\0", 4), 0);
}

// The overflow line never shows the text: it may be a password or a key.
TEST(StrSafecopy, OverflowNeverLogsTheText)
{
    zqtest::LogCapture cap;
    char buf[8];
    EXPECT_EQ(str_safecopy(buf, sizeof(buf), "hunter2-secret-password"), 34);
    // The failed copy above left the buffer empty, so this append starts from length 0 and needs
    // 20 characters plus the terminator, 21. With any text left over, need_size would be larger.
    EXPECT_EQ(str_safecat(buf, sizeof(buf), "key=0123456789abcdef"), 34);
    EXPECT_TRUE(cap.contains("buf_size=8 need_size=24 head=[]"));
    EXPECT_TRUE(cap.contains("buf_size=8 need_size=21 head=[]"));
    EXPECT_FALSE(cap.contains("hunter")) << cap.text();
    EXPECT_FALSE(cap.contains("key=")) << cap.text();
}

struct CatCase {
    const char* name;
    const char* before;
    const char* src;
    uint64_t count;
    int strict;
    int rc;
    const char* want;
    // Covers the whole result, not just the appended part: 3 characters already there, 5 new ones
    // and the terminator make 9.
    uint64_t need;
};

// A strict overflow also throws away the text that was there before, so a caller cannot carry on
// with the old contents. In lenient mode the return is 0 even when the buffer was full and nothing
// could be added; an empty source fits a full buffer in strict mode as well.
const CatCase kCat[] = {
    {"four_after_three_fits", "abc", "defg", STR_WHOLE, 1, 0, "abcdefg", 0},
    {"five_after_three_empties_all", "abc", "defgh", STR_WHOLE, 1, 34, "", 9},
    {"five_after_three_lenient", "abc", "defgh", STR_WHOLE, 0, 0, "abcdefg", 0},
    {"count_fits", "abc", "defgh", 2, 1, 0, "abcde", 0},
    {"count_overflow_strict", "abc", "defgh", 5, 1, 34, "", 9},
    {"count_overflow_lenient", "abc", "defgh", 5, 0, 0, "abcdefg", 0},
    {"append_to_full_lenient", "abcdefg", "x", STR_WHOLE, 0, 0, "abcdefg", 0},
    {"append_empty_to_full", "abcdefg", "", STR_WHOLE, 1, 0, "abcdefg", 0},
};

TEST(StrSafecat, Table)
{
    for (const CatCase& c : kCat) {
        SCOPED_TRACE(c.name);
        zqtest::LogCapture cap;
        // The call is told 8 of these 16 bytes, and the upper half is the guard area.
        char buf[16];
        memset(buf, 'Z', sizeof(buf));
        // Puts down the terminator that the append needs to find its starting point; the fill
        // alone has none.
        strcpy(buf, c.before);
        errno = 0;
        EXPECT_EQ(str_safecat_imp(buf, 8, c.src, c.count, c.strict), c.rc);
        EXPECT_STREQ(buf, c.want);
        for (size_t i = 8; i < sizeof(buf); ++i)
            ASSERT_EQ(buf[i], 'Z') << i;
        if (c.need != 0) {
            EXPECT_EQ(errno, ERANGE);
            EXPECT_TRUE(cap.contains("buf_size=8 need_size=" + std::to_string(c.need) + " head=[]"))
                << cap.text();
        }
    }
}

TEST(StrSafecat, WrappersAndChr)
{
    zqtest::LogCapture cap;
    char buf[5] = "ab";
    EXPECT_EQ(str_safecat(buf, sizeof(buf), "c"), 0);
    EXPECT_EQ(str_safecat_chr(buf, sizeof(buf), 'd'), 0);
    EXPECT_STREQ(buf, "abcd");
    // The buffer is full with four characters and a terminator, so one more character needs 6
    // bytes of 5. The single-character form is strict and empties the text like str_safecat.
    EXPECT_EQ(str_safecat_chr(buf, sizeof(buf), 'e'), 34);
    EXPECT_STREQ(buf, "");
    // The failed append emptied the buffer, so the starting text has to be set again.
    strcpy(buf, "ab");
    EXPECT_EQ(str_safecat_trunc(buf, sizeof(buf), "cdefg"), 0);
    EXPECT_STREQ(buf, "abcd");
    // Appending a text to itself reads the old text, not the growing one.
    char twice[16] = "abc";
    EXPECT_EQ(str_safecat(twice, sizeof(twice), twice), 0);
    EXPECT_STREQ(twice, "abcabc");
}

// Randomised model: the lenient and strict appends against std::string.
TEST(StrSafecat, RandomModel)
{
    zqtest::LogCapture cap;
    // A fixed seed gives the same sequence on every run, so a failing round can be repeated.
    std::mt19937 rng(7);
    for (int round = 0; round < 2000; ++round) {
        // Sizes run from 1 to 24, below the 32 bytes of the array. Size 1 has room for the
        // terminator alone, so a non-empty piece must then overflow.
        const uint64_t size = 1 + rng() % 24;
        std::string model;
        char buf[32];
        buf[0] = '\0';
        for (int step = 0; step < 6; ++step) {
            // The piece is 0 to 9 copies of one letter, and the letter changes with the step (a to
            // f), so a lost or misplaced piece is visible in the comparison.
            std::string piece(rng() % 10, 'a' + static_cast<char>(step));
            const bool strict = rng() % 2 == 0;
            const int rc = str_safecat_imp(buf, size, piece.c_str(), STR_WHOLE, strict ? 1 : 0);
            // The extra 1 is the terminator: with size 8, a model of 3 characters takes a piece of
            // 4 but not one of 5.
            if (model.size() + piece.size() + 1 <= size) {
                model += piece;
                ASSERT_EQ(rc, 0);
            } else if (strict) {
                // The following steps continue from the emptied text, which also tests that the
                // buffer is still usable after a strict failure.
                model.clear();
                ASSERT_EQ(rc, 34);
            } else {
                // What fits is kept from the left, so the old text survives and the new piece
                // loses its tail.
                model = (model + piece).substr(0, size - 1);
                ASSERT_EQ(rc, 0);
            }
            ASSERT_EQ(std::string(buf), model);
        }
    }
}

using StrBoundDeath = ::testing::Test;

TEST(StrBoundDeath, CallerErrorsEndTheProcess)
{
    // In this style GoogleTest starts the test binary afresh for the dying statement instead of
    // only forking, which avoids trouble with threads and locks held in the parent.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Four characters and no terminator: the str_safecat check below needs exactly this, since it
    // must fail to find the end of the text within the size.
    char buf[4] = {'a', 'b', 'c', 'd'};
    // The second argument is a regular expression matched against the child's error output, so the
    // brackets and parentheses of the message are escaped. A NULL destination and a zero size
    // share one check and therefore one message.
    EXPECT_DEATH(str_safecopy(nullptr, 4, "x"), "expr\\[_Expr_val\\]: \\(dest\\) != NULL && \\(size\\) > 0");
    EXPECT_DEATH(str_safecopy(buf, 0, "x"), "\\(dest\\) != NULL && \\(size\\) > 0");
    EXPECT_DEATH(str_safecopy(buf, 4, nullptr), "expr\\[_Expr_val\\]: \\(src\\) != NULL");
    EXPECT_DEATH(str_safecat(buf, 4, "x"), "String is not null terminated");
    EXPECT_DEATH(str_sprintf_s(nullptr, 4, "x"), "\\(dest\\) != NULL && \\(size\\) > 0");
    EXPECT_DEATH(str_get_head(nullptr, buf, 4), "expr\\[info!=NULL\\]: assert failed");
    EXPECT_DEATH(str_ato64u(nullptr), "expr\\[s!=NULL\\]: assert failed");
}

// ---- formatting ----

TEST(StrSprintf, StrictAndLenient)
{
    zqtest::LogCapture cap;
    char buf[8];
    // On overflow the result is the length the text would have had, 5, as with snprintf, while the
    // buffer is left empty. need_size in the log is one more, for the terminator.
    EXPECT_EQ(str_sprintf_s(buf, 4, "%d", 12345), 5);
    EXPECT_STREQ(buf, "");
    EXPECT_EQ(errno, ERANGE);
    EXPECT_TRUE(cap.contains(LOG2_ERR, "buf_size=4 need_size=6 fmt=[%d]")) << cap.text();
    EXPECT_EQ(str_sprintf_s(buf, 4, "%d", 123), 3);
    EXPECT_STREQ(buf, "123");

    char six[6] = "ab";
    // The lenient form fills the buffer to size - 1: after "ab" there is room for three of the
    // five digits.
    EXPECT_EQ(strcat_printf2(six, sizeof(six), "%d", 12345), 5);
    EXPECT_STREQ(six, "ab123");
    strcpy(six, "ab");
    // The result is the length of the whole text, 2 old and 2 new characters, not just the number
    // appended.
    EXPECT_EQ(strcat_printf(six, sizeof(six), "%d", 12), 4);
    EXPECT_STREQ(six, "ab12");
    // Strict overflow of an append: the appended part is empty, the earlier text stays, and the
    // result is the total length that was needed.
    strcpy(six, "ab");
    // The total is 2 + 5 = 7. It is not below the size of 6, which is how a caller can tell an
    // overflow from success.
    EXPECT_EQ(strcat_printf(six, sizeof(six), "%d", 12345), 7);
    EXPECT_STREQ(six, "ab");
    // A buffer without a terminator inside the size takes nothing.
    char full[4] = {'w', 'x', 'y', 'z'};
    // There is no end of text to append at, so the call reports -1 and, unlike str_safecat in the
    // same situation, does not end the process.
    EXPECT_EQ(strcat_printf2(full, sizeof(full), "%d", 1), -1);
    EXPECT_EQ(memcmp(full, "wxyz", 4), 0);
}

TEST(StrSprintf, GetHead)
{
    char buf[32];
    // Line breaks are removed rather than replaced, so the head of a multi-line text stays on one
    // line.
    EXPECT_STREQ(str_get_head("line1\r\nline2", buf, sizeof(buf)), "line1line2");
    EXPECT_STREQ(str_get_head("abcdefgh", buf, 4), "abc");
    EXPECT_STREQ(str_get_head("", buf, 4), "");
}

// ---- text to number ----

struct AtoiCase {
    const char* text;
    // 64 bits wide so that one table type serves both str_atoi and str_atoll.
    int64_t want;
    const char* log;  // expected log line fragment, NULL for none
    // Read only when log is set.
    int level;
};

TEST(StrAtoi, Int32Table)
{
    // Every refused text converts to 0, just like a real zero, so the log line is what tells them
    // apart here. A sign with no digits is the exception: it gives 0 without a line. White space
    // is accepted around the number but not inside it.
    const AtoiCase cases[] = {
        {" 42 ", 42, nullptr, 0},
        {"\t-17\n", -17, nullptr, 0},
        {"+7", 7, nullptr, 0},
        {"-2147483648", INT32_MIN, nullptr, 0},
        {"2147483647", INT32_MAX, nullptr, 0},
        {"007", 7, nullptr, 0},
        {"2147483648", 0, "overflow [2147483648]", LOG2_ERR},
        {"-2147483649", 0, "overflow [-2147483649]", LOG2_ERR},
        {"99999999999999999999999", 0, "overflow [", LOG2_ERR},
        {"12a", 0, "illegal char [12a]", LOG2_WARN},
        {"+-5", 0, "illegal char [+-5]", LOG2_WARN},
        {"1 2", 0, "illegal char [1 2]", LOG2_WARN},
        {"", 0, "null str []", LOG2_WARN},
        {"   ", 0, "null str [   ]", LOG2_WARN},
        {"-", 0, nullptr, 0},
        {"+", 0, nullptr, 0},
    };
    for (const AtoiCase& c : cases) {
        SCOPED_TRACE(c.text);
        // A new capture for each row keeps a line from an earlier row from satisfying this one's
        // check.
        zqtest::LogCapture cap;
        EXPECT_EQ(str_atoi(c.text), c.want);
        if (c.log != nullptr) {
            EXPECT_TRUE(cap.contains(c.level, c.log)) << cap.text();
        } else {
            EXPECT_TRUE(cap.lines().empty()) << cap.text();
        }
    }
}

TEST(StrAtoi, Int64Table)
{
    // The minimum deserves its own row because its magnitude, 9223372036854775808, is one more
    // than INT64_MAX: code that builds a positive value first and negates it afterwards would
    // overflow.
    const AtoiCase cases[] = {
        {"-9223372036854775808", INT64_MIN, nullptr, 0},
        {"9223372036854775807", INT64_MAX, nullptr, 0},
        {"9223372036854775808", 0, "overflow [", LOG2_ERR},
        {"-9223372036854775809", 0, "overflow [", LOG2_ERR},
        {"0x10", 0, "illegal char", LOG2_WARN},
    };
    for (const AtoiCase& c : cases) {
        SCOPED_TRACE(c.text);
        zqtest::LogCapture cap;
        EXPECT_EQ(str_atoll(c.text), c.want);
        if (c.log != nullptr) {
            EXPECT_TRUE(cap.contains(c.level, c.log)) << cap.text();
        }
    }
}

// Every value of the type survives a round trip through its decimal text.
TEST(StrAtoi, RandomRoundTrip)
{
    std::mt19937_64 rng(11);
    for (int i = 0; i < 20000; ++i) {
        // The random shift of 0 to 63 spreads the values over all lengths. Unshifted 64-bit
        // numbers would almost all have 18 or 19 digits and leave short texts untested.
        const int64_t v64 = static_cast<int64_t>(rng()) >> (rng() % 64);
        ASSERT_EQ(str_atoll(std::to_string(v64).c_str()), v64);
        // Keeps the low 32 bits, so one draw serves the narrower parser as well.
        const int32_t v32 = static_cast<int32_t>(v64);
        ASSERT_EQ(str_atoi(std::to_string(v32).c_str()), v32);
        const uint64_t u = rng() >> (rng() % 64);
        ASSERT_EQ(str_ato64u(std::to_string(u).c_str()), u);
        char hex[32];
        // Written without a 0x prefix, which the hexadecimal parsers refuse, and in both letter
        // cases.
        snprintf(hex, sizeof(hex), "%" PRIx64, u);
        ASSERT_EQ(str_ato64x(hex), u);
        snprintf(hex, sizeof(hex), "%" PRIX64, u);
        ASSERT_EQ(str_ato64x(hex), u);
    }
}

TEST(StrAtoi, TooLongForTheWorkBuffer)
{
    zqtest::LogCapture cap;
    const std::string digits(5000, '1');
    EXPECT_EQ(str_atoi(digits.c_str()), 0);
    // This line comes from the bounded copy into the work buffer. A strict copy that fails leaves
    // an empty text, which is why the parser then warns about a null string instead of reporting
    // an overflow.
    EXPECT_TRUE(cap.contains("need_size=5001 head=[]")) << cap.text();
    EXPECT_TRUE(cap.contains(LOG2_WARN, "null str ["));
}

struct UnsignedCase {
    const char* text;
    uint64_t want;
    const char* log;
};

TEST(StrAtoi, Unsigned)
{
    // Two failures must be kept apart. In 28446744073709551615 the leading 2 stands for 2 * 10^19,
    // more than 64 bits hold, so it is dropped and the rest, 8446744073709551615, is returned. In
    // 18446744073709551616 each digit fits its place but the sum does not, and the result is 0. A
    // plus sign is refused here, although the signed parsers accept it.
    const UnsignedCase cases[] = {
        {"18446744073709551615", UINT64_MAX, nullptr},
        {" 0 ", 0, nullptr},
        {"0000000000000000000000000000001", 1, nullptr},
        // The sum of the digits overflows.
        {"18446744073709551616", 0, "overflow [18446744073709551616]"},
        // A leading digit too big for its place: the digits to its right are kept.
        {"28446744073709551615", 8446744073709551615ULL, "overlimit [28446744073709551615]"},
        {"100000000000000000005", 5, "overlimit ["},
        {"-1", 0, "illegal char [-1]"},
        {"+1", 0, "illegal char [+1]"},
        {"", 0, "null str []"},
    };
    for (const UnsignedCase& c : cases) {
        SCOPED_TRACE(c.text);
        zqtest::LogCapture cap;
        EXPECT_EQ(str_ato64u(c.text), c.want);
        if (c.log != nullptr) {
            EXPECT_TRUE(cap.contains(c.log)) << cap.text();
        } else {
            EXPECT_TRUE(cap.lines().empty()) << cap.text();
        }
    }
}

TEST(StrAtoi, Hex)
{
    zqtest::LogCapture cap;
    EXPECT_EQ(str_ato32x("DEADbeef"), 3735928559u);
    EXPECT_TRUE(cap.lines().empty());
    // Nine digits for a 32-bit value: the leading 1 is dropped and the low eight digits are
    // returned, so a non-zero result does not mean that the text was accepted in full.
    EXPECT_EQ(str_ato32x("123456789"), 0x23456789u);
    EXPECT_TRUE(cap.contains(LOG2_ERR, "overlimit [123456789]")) << cap.text();
    // The overlimit line must go, or the check that the next three calls log nothing would fail.
    cap.clear();
    EXPECT_EQ(str_ato32x("000000000ff"), 0xFFu);  // leading zeros beyond the width
    EXPECT_EQ(str_ato64x("FFFFFFFFFFFFFFFF"), UINT64_MAX);
    EXPECT_EQ(str_ato8x(" 7f "), 0x7F);
    EXPECT_TRUE(cap.lines().empty()) << cap.text();
    EXPECT_EQ(str_ato8x("1ff"), 0xFF);
    EXPECT_TRUE(cap.contains("overlimit [1ff]"));
    // Seventeen digits: the 1 lies beyond bit 63, and the sixteen zeros that remain give 0.
    EXPECT_EQ(str_ato64x("10000000000000000"), 0u);
    EXPECT_EQ(str_ato32x("0x10"), 0u);
    EXPECT_TRUE(cap.contains(LOG2_WARN, "illegal char [0x10]"));
    EXPECT_EQ(str_ato32x(""), 0u);
    EXPECT_TRUE(cap.contains(LOG2_WARN, "null str []"));
}

TEST(StrAtoi, CharClass)
{
    // No character contradicts the class, so an empty text passes. A caller that needs at least
    // one digit has to check the length as well.
    EXPECT_TRUE(str_is_chr_class("", STR_CLASS_DIGIT));
    EXPECT_TRUE(str_is_chr_class("0189", STR_CLASS_DIGIT));
    EXPECT_FALSE(str_is_chr_class("01a", STR_CLASS_DIGIT));
    EXPECT_TRUE(str_is_chr_class("01aF", STR_CLASS_HEX));
    EXPECT_FALSE(str_is_chr_class("01g", STR_CLASS_HEX));
    EXPECT_TRUE(str_is_chr_class("abcXYZ", STR_CLASS_ALPHA));
    EXPECT_FALSE(str_is_chr_class("ab1", STR_CLASS_ALPHA));
    EXPECT_TRUE(str_is_chr_class("ab1", STR_CLASS_ALPHA | STR_CLASS_DIGIT));
    // 0xE9 is a letter in Latin-1, but as a single byte it does not count as one here.
    EXPECT_FALSE(str_is_chr_class("a\xe9", STR_CLASS_ALPHA));
}

// ---- sizes ----

TEST(StrAtosize, Table)
{
    // Pins the number of entries so that index 19 below really is the last one, the end marker
    // with an empty name.
    static_assert(sizeof(str_size_units) / sizeof(str_size_units[0]) == 20);
    EXPECT_STREQ(str_size_units[19].name, "");
    EXPECT_EQ(str_size_units[19].factor, 0u);
    struct Case {
        const char* text;
        uint64_t want;
    };
    // One text of 255 characters and one of 256, both worth 1 by their digits. The first is
    // accepted and the second refused, which fixes the length limit. Both strings must outlive the
    // table, which stores only their pointers.
    const std::string long255 = std::string(254, '0') + "1";
    const std::string long256 = std::string(255, '0') + "1";
    // A bare letter is a power of 1024 and one followed by B is a power of 1000: 64k is 65536, 4kB
    // is 4000. The letters c, w and b stand for 1, 2 and 512. Suffixes multiply, so 1bk is 512 *
    // 1024 = 524288. Anything refused gives 0, the same as a size of zero.
    const Case cases[] = {
        {"64k", 65536}, {"64K", 65536}, {"4kB", 4000}, {"4kb", 4000}, {"1KD", 1000},
        {"1.5M", 1572864}, {"2G", 2147483648ULL}, {"10MB", 10000000}, {"7", 7}, {"3c", 3},
        {"2w", 4}, {"1b", 512}, {"1bk", 524288}, {"1kk", 1048576}, {"0.5k", 512}, {"1e3", 1000},
        {"1TB", 1000000000000ULL}, {"1T", 1ULL << 40}, {"1PB", 1000000000000000ULL},
        {"3P", 3ULL << 50}, {"16383P", 16383ULL << 50},
        {"18446744073709551615c", 0},  // rounds to 2^64 as a double: does not fit
        {"4MiB", 0}, {"1MiB", 0}, {"-1", 0}, {"1x", 0}, {"+1", 0}, {" 1", 0}, {"\t1", 0},
        {"", 0}, {"k", 0}, {"kB", 0}, {"1abc", 0}, {"1E", 0}, {"1TD", 0},
        {"16384P", 0},          // 2^64: does not fit in 64 bits
        {"1e400", 0},           // not finite
        {"inf", 0}, {"nan", 0}, {"1e999k", 0},
        {"0x10", 0},            // no hexadecimal numbers
        {"1.5.3", 0}, {"1 k", 0}, {"12/3", 0},  // the number part must be read whole
        {long255.c_str(), 1}, {long256.c_str(), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(str_atosize(c.text), c.want);
    }
    // NULL counts as a refused text here, whereas str_ato64u ends the process on it.
    EXPECT_EQ(str_atosize(nullptr), 0u);
    // A caller's table needs the entry with the empty name at its end, as the built-in one has.
    const str_size_unit own[] = {{"x", 3}, {"", 0}};
    // The suffix x is applied twice: 2 * 3 * 3 = 18.
    EXPECT_EQ(str_atosize_tab("2xx", own), 18u);
    EXPECT_EQ(str_atosize_tab("2k", own), 0u);
}

// The size parser logs nothing, whatever the text.
TEST(StrAtosize, Silent)
{
    zqtest::LogCapture cap;
    for (const char* t : {"1x", "", "-5", "abc", "1e999", "99999999999999999999999P"})
        EXPECT_EQ(str_atosize(t), 0u);
    EXPECT_TRUE(cap.lines().empty()) << cap.text();
}

TEST(StrSizeFmt, Table)
{
    struct Case {
        uint64_t value;
        uint32_t unit;
        const char* want;
    };
    // Unit 0 picks the unit by size and prints one decimal; another unit counts in multiples of
    // it, halves rounded up. The unit is chosen before rounding, so 1048575 is 1023.999 K and
    // prints as 1024.0K, not 1.0M. For UINT64_MAX with unit 2, adding half a unit to the value
    // before dividing would wrap around.
    const Case cases[] = {
        {0, 0, "0"}, {0, 1000, "0"}, {1023, 0, "1023"}, {1024, 0, "1.0K"}, {1536, 0, "1.5K"},
        {1048575, 0, "1024.0K"}, {1048576, 0, "1.0M"}, {1572864, 0, "1.5M"},
        {1500, 1000, "2"}, {1499, 1000, "1"}, {2500, 1000, "3"}, {7, 1, "7"},
        {UINT64_MAX, 0, "16.0E"}, {UINT64_MAX, 1, "18446744073709551615"},
        {UINT64_MAX, 2, "9223372036854775808"},  // halves up, without overflowing
        {(1ULL << 40) * 3 / 2, 0, "1.5T"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        char buf[32];
        EXPECT_STREQ(str_size_fmt(c.value, c.unit, buf, sizeof(buf)), c.want);
        EXPECT_STREQ(str_size_fmt_static(c.value, c.unit), c.want);
    }
    zqtest::LogCapture cap;
    char small[4];
    // "1024.0K" needs 8 bytes. A buffer that is too small yields an empty text, not a shortened
    // number that could be misread.
    EXPECT_STREQ(str_size_fmt(1048575, 0, small, sizeof(small)), "");
}

TEST(StrSizeFmt, StaticBufferIsPerThread)
{
    // Formatted before the threads start and read again after they end: the text must still be
    // 1.0K then.
    char* main_buf = str_size_fmt_static(1024, 0);
    std::vector<std::thread> ts;
    std::vector<std::string> seen(4);
    std::set<char*> bufs;
    std::mutex mu;
    for (int t = 0; t < 4; ++t) {
        ts.emplace_back([&, t] {
            // 1000 to 1003 lie below 1024, so they print as plain digits and can be compared with
            // std::to_string. Each thread has its own number, so a shared buffer would show a
            // foreign one.
            const uint64_t v = 1000 + static_cast<uint64_t>(t);
            char* b = nullptr;
            bool stable = true;
            for (int i = 0; i < 20000; ++i) {
                b = str_size_fmt_static(v, 0);
                stable = stable && std::string(b) == std::to_string(v);
            }
            // The set of addresses is shared by the threads, and inserting into it without the
            // lock would be a data race.
            std::lock_guard<std::mutex> g(mu);
            bufs.insert(b);
            seen[t] = stable ? "ok" : "changed";
        });
    }
    for (auto& t : ts)
        t.join();
    EXPECT_EQ(bufs.size(), 4u);
    EXPECT_EQ(bufs.count(main_buf), 0u);
    for (const auto& s : seen)
        EXPECT_EQ(s, "ok");
    EXPECT_STREQ(main_buf, "1.0K");
}

TEST(StrDurationFmt, Table)
{
    struct Case {
        double seconds;
        const char* want;
    };
    // Seconds are printed only when there is no minutes part: 3725.5 is 1 hour, 2 minutes and 5.5
    // seconds and loses the 5.5, while 172800 has no minutes and ends in "0.000 second". Values up
    // to 1 take the singular. Negative and huge values give an empty text.
    const Case cases[] = {
        {90061, "1 day 1 hour 1 minute"},
        {3725.5, "1 hour 2 minutes"},
        {59.25, "59.250 seconds"},
        {1.0, "1.000 second"},
        {0.5, "0.500 second"},
        {0, "0.000 second"},
        {172800, "2 days 0.000 second"},
        {86400 + 7200, "1 day 2 hours 0.000 second"},
        {120, "2 minutes"},
        {-5, ""},
        {1e300, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.seconds);
        char buf[64];
        EXPECT_STREQ(str_duration_fmt(buf, sizeof(buf), c.seconds), c.want);
    }
    char buf[8];
    // NaN compares false with everything, so range checks of the form "below 0" or "above the
    // limit" would let it through; it has to be ruled out in its own right.
    EXPECT_STREQ(str_duration_fmt(buf, sizeof(buf), __builtin_nan("")), "");
}

TEST(StrVersion, CompareAndValue)
{
    zqtest::LogCapture cap;
    // Each part takes 16 bits, the first in the highest ones, so comparing two values as integers
    // compares the versions part by part.
    EXPECT_EQ(str_ver_2_u64("1.7.7.0"), (1ULL << 48) + (7ULL << 32) + (7ULL << 16));
    EXPECT_EQ(str_ver_2_u64("2"), 2ULL << 48);
    EXPECT_EQ(str_ver_2_u64("1.2"), (1ULL << 48) + (2ULL << 32));
    EXPECT_EQ(str_ver_2_u64("1.65535.0.1"), (1ULL << 48) + (65535ULL << 32) + 1);
    EXPECT_EQ(str_ver_2_u64("1.65536"), 0u);  // parts are 16-bit
    EXPECT_EQ(str_ver_2_u64("1.-1"), 0u);
    // A first part of 0 yields 0, the same value as a malformed version.
    EXPECT_EQ(str_ver_2_u64("0.9"), 0u);
    EXPECT_EQ(str_ver_2_u64("1.2.3.4.5"), 0u);
    EXPECT_EQ(str_ver_cmp("1.7.7.0", "1.7.6.9"), 1);
    EXPECT_EQ(str_ver_cmp("1.7.6.9", "1.7.7.0"), -1);
    // Missing parts count as 0.
    EXPECT_EQ(str_ver_cmp("1.7.7", "1.7.7.0"), 0);
    EXPECT_EQ(str_ver_cmp("0.9", "5"), -1);
    // Both texts convert to 0, so they compare as equal: a result of 0 does not prove that the
    // versions are well formed.
    EXPECT_EQ(str_ver_cmp("1.2.3.4.5", "0.1"), 0);
    // The parts are compared as numbers; as text, "1.10" would sort before "1.9".
    EXPECT_EQ(str_ver_cmp("1.10", "1.9"), 1);
}

TEST(StrAlloc, SafeMallocAndStrdup)
{
    auto* p = static_cast<unsigned char*>(safe_malloc(4096));
    ASSERT_NE(p, nullptr);
    // The block arrives zeroed, which plain malloc does not promise.
    for (int i = 0; i < 4096; ++i)
        ASSERT_EQ(p[i], 0) << i;
    os_free(p);
    char* s = safe_strdup("text");
    ASSERT_NE(s, nullptr);
    EXPECT_STREQ(s, "text");
    os_free(s);
}

TEST(StrBoundDeath, AllocationFailuresEndWithStatus1)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // No allocator can supply this size, so the failure path is certain. The wildcard in the
    // pattern stands for the reason text, which may differ between systems.
    EXPECT_EXIT(safe_malloc(UINT64_MAX / 2), testing::ExitedWithCode(1),
                "Failed to malloc [0-9]+ bytes of memory: .*\\. Bailing out");
    EXPECT_EXIT(safe_strdup(nullptr), testing::ExitedWithCode(1),
                "safe_strdup called with NULL which would have crashed strdup\\. Bailing out");
}

}  // namespace
