// Bounded text copies, appends and formatting; text to number; sizes, durations and versions.
#include "libpal/string/pal_str.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <strings.h>

#include "libpal/basic/pal_err.h"
#include "libpal/basic/pal_mem.h"
#include "libpal/string/str_buf.h"
#include "liblog/log2.h"

// Copies, appends and formats text in caller buffers of a stated size, and turns text into
// integers, byte sizes and packed versions, and sizes and durations into readable text. The
// engines for copying, appending and formatting take a strict flag that decides whether text that
// does not fit empties the output or is cut short; thin wrappers fix that flag. The integer
// parsers trim a private copy of the input, check its characters and then add up the digits. They
// report trouble through the log and a plain value, not through an error code, so a caller cannot
// tell a failed parse from a real 0.
#define LOG_TAG "pal"

// Suffix rows that str_atosize_tab scans from the top. It compares prefixes without regard to case
// and takes the first hit, so a longer name must stand before a shorter one that begins it: with
// "M" ahead of "MB", "5MB" would match M and leave "B" to multiply by 512. The row with the empty
// name ends the scan and must stay last.
const str_size_unit str_size_units[STR_SIZE_UNIT_ROWS + 1] = {
    {"c", 1ULL},
    {"w", 2ULL},
    {"b", 512ULL},
    {"kB", 1000ULL},
    {"kD", 1000ULL},
    {"k", 1024ULL},
    {"KB", 1000ULL},
    {"KD", 1000ULL},
    {"K", 1024ULL},
    {"MB", 1000000ULL},
    {"MD", 1000000ULL},
    {"M", 1ULL << 20},
    {"GB", 1000000000ULL},
    {"GD", 1000000000ULL},
    {"G", 1ULL << 30},
    {"TB", 1000000000000ULL},
    {"T", 1ULL << 40},
    {"PB", 1000000000000000ULL},
    {"P", 1ULL << 50},
    {"", 0ULL},
};

namespace {

constexpr uint64_t kWorkSize = 4096;  // copy buffer of the number parsers

// Caller errors of the copy, append and formatting engines end the process.
[[noreturn]] void expr_val_abort(const char* func, const char* expr)
{
    log2_printf(nullptr, LOG2_ERR, LOG_TAG, __FILE__, __LINE__, func, "expr[%s]: %s\n", "_Expr_val",
                expr);
    pl_assert_abort();
}

void check_dest(const char* func, const char* dst, uint64_t size)
{
    // Checked before anything is written, because the engines store to dst[0] and dst[size - 1],
    // and size - 1 would wrap for a size of 0.
    if (dst == nullptr || size == 0)
        expr_val_abort(func, "(dest) != NULL && (size) > 0");
}

// Strict overflow of a copy or append: the line keeps its form, but the head of the text is
// never shown (it may be a key or a password). The destination is emptied.
int strict_overflow(const char* func, char* dst, uint64_t size, uint64_t need)
{
    log2_printf(nullptr, LOG2_ERR, LOG_TAG, __FILE__, __LINE__, func,
                "buf_size=%u need_size=%u head=[%s]\n", static_cast<unsigned>(size),
                static_cast<unsigned>(need), "");
    pl_dump_stack();
    dst[0] = '\0';
    // Set after the logging and the stack dump, as either of them may change errno.
    errno = ERANGE;
    return ERANGE;
}

// Copy of a number text into the work buffer, trimmed; false when it came out empty.
bool work_copy(char* work, const char* text)
{
    // The copy is strict, so text of 4096 characters or more leaves work empty and is handled like
    // an empty text instead of being parsed as a cut-off number.
    str_safecopy(work, kWorkSize, text);
    str_trim(work);
    return work[0] != '\0';
}

// Takes either case and gives -1 for other characters; str_is_chr_class relies on the -1 for its
// hexadecimal class.
int hex_digit(unsigned char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

bool is_ascii_alpha(unsigned char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Hexadecimal text of at most `digits` significant digits.
uint64_t ato_hex(const char* s, unsigned digits, const char* func)
{
    char work[kWorkSize];
    if (!work_copy(work, s)) {
        log2_printf(nullptr, LOG2_WARN, LOG_TAG, __FILE__, __LINE__, func, "null str [%s]", s);
        return 0;
    }
    // A prefix such as 0x is refused here, since x is not a hexadecimal digit.
    if (!str_is_chr_class(work, STR_CLASS_HEX)) {
        log2_printf(nullptr, LOG2_WARN, LOG_TAG, __FILE__, __LINE__, func, "illegal char [%s]", work);
        return 0;
    }
    str_tolower(work);
    const size_t len = strlen(work);
    uint64_t v = 0;
    // Digits are taken from the right, so place is also the number of the 4-bit group that the
    // digit fills.
    for (size_t place = 0; place < len; ++place) {
        const int d = hex_digit(static_cast<unsigned char>(work[len - 1 - place]));
        if (d == 0)
            continue;
        // Only a non-zero digit beyond the limit is too much, so leading zeros are harmless. With
        // digits = 2, "00FF" gives 0xFF, while "1FF" is logged and returns the low digits already
        // gathered, also 0xFF. The limit of 16 keeps the shift below 64 bits.
        if (place >= digits) {
            log2_printf(nullptr, LOG2_ERR, LOG_TAG, __FILE__, __LINE__, func, "overlimit [%s]", work);
            pl_dump_stack();
            return v;
        }
        v |= static_cast<uint64_t>(d) << (4 * place);
    }
    return v;
}

// Signed decimal in [min, max], accumulated as a non-positive value so min is reachable.
bool ato_signed(const char* s, int64_t min, int64_t max, int64_t* out, const char* func)
{
    *out = 0;
    char work[kWorkSize];
    if (!work_copy(work, s)) {
        log2_printf(nullptr, LOG2_WARN, LOG_TAG, __FILE__, __LINE__, func, "null str [%s]", s);
        return false;
    }
    const char* p = work;
    bool neg = false;
    if (*p == '-') {
        neg = true;
        ++p;
    } else if (*p == '+') {
        ++p;
    }
    // Tested after one sign has been skipped, so a second sign or an inner space is refused.
    if (!str_is_chr_class(p, STR_CLASS_DIGIT)) {
        log2_printf(nullptr, LOG2_WARN, LOG_TAG, __FILE__, __LINE__, func, "illegal char [%s]", work);
        return false;
    }
    int64_t v = 0;
    bool over = false;
    for (; *p != '\0' && !over; ++p) {
        const int d = *p - '0';
        // Each digit is subtracted from ten times the running value: "123" goes through -1, -12
        // and -123. The builtins catch a 64-bit overflow, and v < min catches the narrower range
        // of str_atoi.
        if (__builtin_mul_overflow(v, 10, &v) || __builtin_sub_overflow(v, d, &v) || v < min)
            over = true;
    }
    // The positive side reaches one less than the negative side. For 32 bits, "2147483648" arrives
    // here as -2147483648, which is below -2147483647, and is refused; "-2147483648" skips this
    // test and is accepted.
    if (!over && !neg) {
        if (v < -max)
            over = true;
        else
            v = -v;
    }
    // *out still holds the 0 stored at the top, and that is what str_atoi and str_atoll return
    // after a failure.
    if (over) {
        log2_printf(nullptr, LOG2_ERR, LOG_TAG, __FILE__, __LINE__, func, "overflow [%s]", work);
        pl_dump_stack();
        return false;
    }
    *out = v;
    return true;
}

}  // namespace

// ---- copy and append ----

int str_safecopy_imp(char* dst, uint64_t size, const char* src, uint64_t count, int strict)
{
    // With count equal to STR_WHOLE, src is read up to its NUL; otherwise up to count bytes are
    // taken without looking for one, so they must be readable. The result is 0, also for a
    // truncated copy, or ERANGE after a strict overflow.
    check_dest(__func__, dst, size);
    if (src == nullptr) {
        dst[0] = '\0';
        expr_val_abort(__func__, "(src) != NULL");
    }
    if (dst == src)
        return 0;
    uint64_t need;
    if (count == STR_WHOLE) {
        // Looks at no more than size bytes of src; a NUL found among them proves that text and
        // terminator fit. memmove is used throughout so that src may overlap dst.
        const size_t n = strnlen(src, size);
        if (n < size) {
            memmove(dst, src, n + 1);
            return 0;
        }
        // Only the strict report needs the full length, so a truncating copy is spared the walk
        // through the rest of src.
        need = strict ? strlen(src) + 1 : 0;
    } else {
        if (count < size) {
            memmove(dst, src, count);
            dst[count] = '\0';
            return 0;
        }
        need = count + 1;
    }
    if (strict)
        return strict_overflow(__func__, dst, size, need);
    // At least size - 1 bytes of text are known to exist at this point. With size 4, "abcdef"
    // becomes "abc".
    memmove(dst, src, size - 1);
    dst[size - 1] = '\0';
    return 0;
}

// size counts the terminator, so a size of 8 takes seven characters; an eighth leaves dst empty
// and returns ERANGE.
int str_safecopy(char* dst, uint64_t size, const char* src)
{
    return str_safecopy_imp(dst, size, src, STR_WHOLE, 1);
}

// Returns 0 whether or not the text was cut. The cut counts bytes, so it can fall inside a
// multi-byte UTF-8 character.
int str_safecopy_trunc(char* dst, uint64_t size, const char* src)
{
    return str_safecopy_imp(dst, size, src, STR_WHOLE, 0);
}

// The result is the stored length, which is smaller than that of src when the text was cut.
uint64_t str_safecopy_len(char* dst, uint64_t size, const char* src)
{
    str_safecopy_trunc(dst, size, src);
    return strlen(dst);
}

int str_safecat_imp(char* dst, uint64_t size, const char* src, uint64_t count, int strict)
{
    check_dest(__func__, dst, size);
    if (src == nullptr) {
        dst[0] = '\0';
        expr_val_abort(__func__, "(src) != NULL");
    }
    const size_t dlen = strnlen(dst, size);
    // Without a NUL inside its size bytes, dst has no known end to append to; this counts as a
    // caller error and ends the process.
    if (dlen == size) {
        dst[0] = '\0';
        expr_val_abort(__func__, "(\"String is not null terminated\" && 0)");
    }
    // room includes the terminator. With size 8 and "abc" in dst it is 5, so "defg" fits and
    // "defgh" does not; need is then 3 + 5 + 1 = 9.
    const uint64_t room = size - dlen;
    uint64_t need;
    if (count == STR_WHOLE) {
        const size_t n = strnlen(src, room);
        if (n < room) {
            memmove(dst + dlen, src, n + 1);
            return 0;
        }
        need = strict ? dlen + strlen(src) + 1 : 0;
    } else {
        if (count < room) {
            memmove(dst + dlen, src, count);
            dst[dlen + count] = '\0';
            return 0;
        }
        need = dlen + count + 1;
    }
    // A strict overflow empties the whole destination, including the text that was there before
    // the call.
    if (strict)
        return strict_overflow(__func__, dst, size, need);
    // dlen + room equals size, so these room - 1 bytes end just before the terminator's place.
    memmove(dst + dlen, src, room - 1);
    dst[size - 1] = '\0';
    return 0;
}

int str_safecat(char* dst, uint64_t size, const char* src)
{
    return str_safecat_imp(dst, size, src, STR_WHOLE, 1);
}

int str_safecat_trunc(char* dst, uint64_t size, const char* src)
{
    return str_safecat_imp(dst, size, src, STR_WHOLE, 0);
}

// A NUL as c makes an empty string, so nothing is added and the result is 0.
int str_safecat_chr(char* dst, uint64_t size, char c)
{
    const char one[2] = {c, '\0'};
    return str_safecat(dst, size, one);
}

// ---- formatting ----

int str_vsprintf_s_imp(char* buf, uint64_t size, const char* fmt, va_list ap, int strict)
{
    check_dest(__func__, buf, size);
    // vsnprintf returns the length the full text needs without its terminator, so a result below
    // size means that it fit.
    const int n = vsnprintf(buf, size, fmt, ap);
    if (n < 0) {
        // Saved at once because the calls below may overwrite errno; it is put back before
        // returning.
        const int eno = errno;
        char etext[256];
        buf[0] = '\0';
        log_err("buf_size=%u fmt=[%s] eno=[%d] [%s]\n", static_cast<unsigned>(size), fmt, eno,
                strerror_r(eno, etext, sizeof(etext)));
        pl_dump_stack();
        errno = eno;
        return n;
    }
    if (static_cast<uint64_t>(n) < size)
        return n;
    // A strict overflow returns the full length, not a negative value. The caller recognises it by
    // a result of size or more, with the buffer empty and errno set to ERANGE.
    if (strict) {
        buf[0] = '\0';
        log_err("buf_size=%u need_size=%u fmt=[%s]\n", static_cast<unsigned>(size),
                static_cast<unsigned>(n) + 1, fmt);
        pl_dump_stack();
        errno = ERANGE;
        return n;
    }
    // Reports the characters stored, not the length the full text wanted.
    return static_cast<int>(size - 1);
}

int str_vsprintf_s(char* buf, uint64_t size, const char* fmt, va_list ap)
{
    return str_vsprintf_s_imp(buf, size, fmt, ap, 1);
}

int str_sprintf_s(char* buf, uint64_t size, const char* fmt, ...)
{
    // Checked here as well so that the abort message names this function and not the engine.
    check_dest(__func__, buf, size);
    va_list ap;
    va_start(ap, fmt);
    const int n = str_vsprintf_s_imp(buf, size, fmt, ap, 1);
    va_end(ap);
    return n;
}

int strcat_vprintf(char* buf, uint64_t size, const char* fmt, va_list ap, int strict)
{
    check_dest(__func__, buf, size);
    const size_t len = strnlen(buf, size);
    // Text without a terminator gives -1 here, whereas str_safecat_imp ends the process for it.
    if (len >= size)
        return -1;
    // The engine sees only the free tail, so a strict overflow empties the new part and the old
    // text stays. With size 10, 6 characters present and 5 to add, the result is 11, which again
    // is size or more.
    const int n = str_vsprintf_s_imp(buf + len, size - len, fmt, ap, strict);
    if (n < 0)
        return n;
    return n + static_cast<int>(len);
}

int strcat_printf(char* buf, uint64_t size, const char* fmt, ...)
{
    check_dest(__func__, buf, size);
    va_list ap;
    va_start(ap, fmt);
    const int n = strcat_vprintf(buf, size, fmt, ap, 1);
    va_end(ap);
    return n;
}

// Unlike strcat_printf, cuts text that does not fit; the result is then size - 1.
int strcat_printf2(char* buf, uint64_t size, const char* fmt, ...)
{
    check_dest(__func__, buf, size);
    va_list ap;
    va_start(ap, fmt);
    const int n = strcat_vprintf(buf, size, fmt, ap, 0);
    va_end(ap);
    return n;
}

char* str_get_head(const char* info, char* buf, uint64_t blen)
{
    hard_assert(info!=NULL);
    hard_assert(buf!=NULL);
    hard_assert(blen>0);
    uint64_t o = 0;
    // The limit runs over input characters, so dropped line breaks use it up too: with blen 5, a
    // text of a, CR, LF, b, c gives "ab". o never passes i, so the output stays inside buf.
    for (uint64_t i = 0; i + 1 < blen && info[i] != '\0'; ++i) {
        if (info[i] != '\r' && info[i] != '\n')
            buf[o++] = info[i];
    }
    buf[o] = '\0';
    return buf;
}

// ---- text to number ----

bool str_is_chr_class(const char* text, uint32_t classes)
{
    if (text == nullptr)
        return false;
    // One matching class is enough for a character. An empty text passes without any test, which
    // is why the parsers look for an empty work copy first.
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p != '\0'; ++p) {
        const bool ok = ((classes & STR_CLASS_ALPHA) != 0 && is_ascii_alpha(*p)) ||
                        ((classes & STR_CLASS_DIGIT) != 0 && *p >= '0' && *p <= '9') ||
                        ((classes & STR_CLASS_HEX) != 0 && hex_digit(*p) >= 0);
        if (!ok)
            return false;
    }
    return true;
}

int32_t str_atoi(const char* s)
{
    hard_assert(s!=NULL);
    int64_t v = 0;
    ato_signed(s, INT32_MIN, INT32_MAX, &v, __func__);
    return static_cast<int32_t>(v);
}

int64_t str_atoll(const char* s)
{
    hard_assert(s!=NULL);
    int64_t v = 0;
    ato_signed(s, INT64_MIN, INT64_MAX, &v, __func__);
    return v;
}

uint64_t str_ato64u(const char* s)
{
    hard_assert(s!=NULL);
    char work[kWorkSize];
    if (!work_copy(work, s)) {
        log_warn("null str [%s]", s);
        return 0;
    }
    if (!str_is_chr_class(work, STR_CLASS_DIGIT)) {
        log_warn("illegal char [%s]", work);
        return 0;
    }
    const size_t len = strlen(work);
    uint64_t sum = 0;
    unsigned __int128 power = 1;  // saturates above 2^64: every non-zero digit there is too big
    constexpr unsigned __int128 kBig = static_cast<unsigned __int128>(UINT64_MAX) + 1;
    // Runs from the last digit to the first, with power as the weight of the current place, so
    // leading zeros do no harm.
    for (size_t place = 0; place < len; ++place) {
        const unsigned d = static_cast<unsigned>(work[len - 1 - place] - '0');
        if (d != 0) {
            const unsigned __int128 term = power * d;
            // A digit too large by itself ends the scan, and the lower places already summed are
            // returned: "20000000000000000005" gives 5.
            if (term > UINT64_MAX) {
                log_err("overlimit [%s]", work);
                pl_dump_stack();
                return sum;
            }
            // Here the digit fits but the total does not, as with 18446744073709551616. sum has
            // wrapped by now, so 0 is returned in its place.
            if (__builtin_add_overflow(sum, static_cast<uint64_t>(term), &sum)) {
                log_err("overflow [%s]", work);
                pl_dump_stack();
                return 0;
            }
        }
        // The growth stops at 10^20, the first power of ten above the limit; nine times that still
        // fits in 128 bits.
        if (power < kBig)
            power *= 10;
    }
    return sum;
}

uint64_t str_ato64x(const char* s)
{
    hard_assert(s!=NULL);
    return ato_hex(s, 16, __func__);
}

// ato_hex gathers at most eight digits here, so the cast loses nothing.
uint32_t str_ato32x(const char* s)
{
    hard_assert(s!=NULL);
    return static_cast<uint32_t>(ato_hex(s, 8, __func__));
}

uint8_t str_ato8x(const char* s)
{
    hard_assert(s!=NULL);
    return static_cast<uint8_t>(ato_hex(s, 2, __func__));
}

// ---- sizes ----

uint64_t str_atosize_tab(const char* text, const str_size_unit* table)
{
    if (text == nullptr || table == nullptr)
        return 0;
    // Nothing is trimmed here, unlike in the integer parsers: leading white space or a sign makes
    // the text malformed.
    const unsigned char c0 = static_cast<unsigned char>(text[0]);
    if (c0 == ' ' || c0 == '+' || c0 == '-' || (c0 >= '\t' && c0 <= '\r'))
        return 0;
    const size_t len = strnlen(text, 256);
    if (len >= 256)
        return 0;
    // Counts the letters at the end: in "10kB" run is 2 and the number part is "10".
    size_t run = 0;
    while (run < len && is_ascii_alpha(static_cast<unsigned char>(text[len - 1 - run])))
        ++run;
    // At most two suffix letters are accepted, and letters alone have no number; that also keeps
    // from_chars from reading a word such as inf.
    if (run >= 3 || run == len)
        return 0;
    const char* num_end = text + (len - run);
    // Decimal number only (no hexadecimal float forms), and the whole number part must be read.
    double v = 0.0;
    const auto r = std::from_chars(text, num_end, v, std::chars_format::general);
    if (r.ec != std::errc() || r.ptr != num_end)
        return 0;
    const char* suffix = num_end;
    // Each matched row multiplies the value and the rest of the suffix is looked up again, so
    // units can be chained: with str_size_units, "1kw" is 1 * 1024 * 2 = 2048. A letter that
    // matches no row makes the whole result 0.
    while (*suffix != '\0') {
        const str_size_unit* row = table;
        for (; row->name != nullptr && row->name[0] != '\0'; ++row) {
            const size_t nl = strlen(row->name);
            if (strncasecmp(suffix, row->name, nl) == 0)
                break;
        }
        if (row->name == nullptr || row->name[0] == '\0')
            return 0;
        v *= static_cast<double>(row->factor);
        suffix += strlen(row->name);
    }
    // Not finite, negative or beyond 64 bits reads as malformed.
    if (!std::isfinite(v) || v < 0.0 || v >= 18446744073709551616.0)
        return 0;
    // The fraction is dropped only after scaling, so "1.5k" gives 1536.
    return static_cast<uint64_t>(v);
}

uint64_t str_atosize(const char* text)
{
    return str_atosize_tab(text, str_size_units);
}

char* str_size_fmt(uint64_t value, uint32_t unit, char* buf, uint64_t len)
{
    if (value == 0) {
        str_safecopy(buf, len, "0");
        return buf;
    }
    if (unit != 0) {
        // Nearest, halves up, without overflowing value + unit / 2.
        uint64_t q = value / unit;
        // unit - unit / 2 is half the unit, rounded up. For unit 1024, 1536 leaves 512 and becomes
        // 2; for unit 3, only a remainder of 2 rounds up.
        if ((value % unit) >= unit - unit / 2)
            ++q;
        str_sprintf_s(buf, len, "%llu", static_cast<unsigned long long>(q));
        return buf;
    }
    if (value < 1024) {
        str_sprintf_s(buf, len, "%llu", static_cast<unsigned long long>(value));
        return buf;
    }
    static constexpr char kLetters[] = "KMGTPEZY";
    int letter = -1;
    unsigned tenths = 0;
    while (value >= 1024 && letter < 7) {
        // Recomputed at each scale from the remainder that the division drops; the added 512
        // rounds it. For 1536 this is (512 * 10 + 512) / 1024 = 5, which prints as "1.5K".
        tenths = static_cast<unsigned>(((value % 1024) * 10 + 512) / 1024);
        value /= 1024;
        ++letter;
    }
    // Rounding can reach ten tenths, as for 2047, which then prints as "2.0K".
    if (tenths == 10) {
        ++value;
        tenths = 0;
    }
    str_sprintf_s(buf, len, "%llu.%u%c", static_cast<unsigned long long>(value), tenths,
                  kLetters[letter]);
    return buf;
}

// 21 bytes hold the 20 digits of the largest 64-bit value and the NUL. The buffer belongs to the
// calling thread, and its next call overwrites the earlier result.
char* str_size_fmt_static(uint64_t value, uint32_t unit)
{
    thread_local char buf[21];
    return str_size_fmt(value, unit, buf, sizeof(buf));
}

// Seconds appear only when less than a minute is left after days and hours: 90061 gives "1 day 1
// hour 1 minute" and 3605.25 gives "1 hour 5.250 seconds".
char* str_duration_fmt(char* buf, uint64_t len, double seconds)
{
    check_dest(__func__, buf, len);
    buf[0] = '\0';
    // Out-of-range input would make the integer conversion undefined; show nothing.
    if (!std::isfinite(seconds) || seconds >= 9.2e18 || seconds <= -9.2e18)
        return buf;
    int64_t whole = static_cast<int64_t>(seconds);
    const double frac = seconds - static_cast<double>(whole);
    auto append = [&](const char* fmt, auto... args) {
        // Only the remaining space is passed on, so a part that does not fit is left out while the
        // earlier parts stay.
        const size_t cur = strlen(buf);
        str_sprintf_s(buf + cur, len - cur, fmt, args...);
    };
    if (whole >= 86400) {
        const long long days = whole / 86400;
        append("%lld day%s ", days, days >= 2 ? "s" : "");
        whole -= days * 86400;
    }
    if (whole >= 3600) {
        const long long hours = whole / 3600;
        append("%lld hour%s ", hours, hours >= 2 ? "s" : "");
        whole -= hours * 3600;
    }
    if (whole >= 60) {
        const long long minutes = whole / 60;
        append("%lld minute%s", minutes, minutes >= 2 ? "s" : "");
        return buf;
    }
    // Values of -1 and below give an empty text; -0.5 has a whole part of 0 and is still printed.
    if (whole < 0)
        return buf;
    const double rest = static_cast<double>(whole) + frac;
    append("%0.3f second%s", rest, rest > 1.0 ? "s" : "");
    return buf;
}

// ---- versions ----

uint64_t str_ver_2_u64(const char* text)
{
    if (text == nullptr)
        return 0;
    int64_t parts[4] = {0, 0, 0, 0};
    int n = 0;
    const char* p = text;
    for (;;) {
        const char* dot = strchr(p, '.');
        const size_t plen = dot != nullptr ? static_cast<size_t>(dot - p) : strlen(p);
        if (n == 4)
            return 0;  // more than four parts
        char part[32];
        // The truncating copy returns 0 for a long part too, so the length test is what refuses
        // parts of 32 characters or more.
        if (str_safecopy_imp(part, sizeof(part), p, plen, 0) != 0 || plen >= sizeof(part))
            return 0;
        // An empty or malformed part reads as 0, so "1.x" equals "1.0".
        parts[n++] = str_atoi(part);
        if (dot == nullptr)
            break;
        p = dot + 1;
    }
    if (parts[0] == 0)
        return 0;
    uint64_t v = 0;
    for (int i = 0; i < 4; ++i) {
        if (parts[i] < 0 || parts[i] > 0xFFFF)
            return 0;  // parts are 16-bit values
        v = (v << 16) | static_cast<uint64_t>(parts[i]);
    }
    return v;
}

// Parts compare as numbers, so "1.10" is above "1.9". A text that packs to 0 sorts below every
// other version and equals any other such text.
int str_ver_cmp(const char* a, const char* b)
{
    const uint64_t va = str_ver_2_u64(a);
    const uint64_t vb = str_ver_2_u64(b);
    if (va == vb)
        return 0;
    return va > vb ? 1 : -1;
}

// ---- allocation ----

void* safe_malloc(uint64_t size)
{
    void* p = os_malloc(size);
    if (p == nullptr) {
        // errno may still be 0 here; ENOMEM then gives the log line a reason. The caller gets a
        // null pointer and has to test for it.
        const int eno = errno != 0 ? errno : ENOMEM;
        char etext[256];
        log_crit("Failed to malloc %llu bytes of memory: %s. Bailing out",
                 static_cast<unsigned long long>(size), strerror_r(eno, etext, sizeof(etext)));
        return nullptr;
    }
    memset(p, 0, size);
    return p;
}

// Returns null, after a log line, both for a null text and for a failed allocation, so the result
// needs a test.
char* safe_strdup(const char* text)
{
    if (text == nullptr) {
        log_crit("safe_strdup called with NULL which would have crashed strdup. Bailing out");
        return nullptr;
    }
    char* p = os_strdup(text);
    if (p == nullptr) {
        const int eno = errno != 0 ? errno : ENOMEM;
        char etext[256];
        log_crit("Failed to duplicate a string: %s. Bailing out",
                 strerror_r(eno, etext, sizeof(etext)));
    }
    return p;
}
