// Bounded text copies, appends and formatting; text to number; sizes, durations and versions.
//
// Every function that fills a caller's buffer takes its size and never writes beyond it.
// Strict forms refuse to cut a text: they empty the buffer, log the overflow and report it
// (34 = ERANGE for copies and appends, a count not less than the size for formatting).
// Lenient ("_trunc", "printf2") forms cut the text silently.
#pragma once

#include <cstdarg>
#include <cstdint>

// Count argument of the copy and append engines meaning "the whole text of src".
inline constexpr uint64_t STR_WHOLE = UINT64_MAX;

// ---- bounded copy and append ----

// Copy engine: count is STR_WHOLE or a byte count (bytes copied as they are, NULs included);
// strict 1 or 0. Returns 0 (also for a lenient cut) or 34 after a strict overflow.
int str_safecopy_imp(char* dst, uint64_t size, const char* src, uint64_t count, int strict);
int str_safecopy(char* dst, uint64_t size, const char* src);
int str_safecopy_trunc(char* dst, uint64_t size, const char* src);
// Lenient copy; returns the length of the text now in dst.
uint64_t str_safecopy_len(char* dst, uint64_t size, const char* src);

// Append engine: as the copy engine, at the end of the text already in dst.
int str_safecat_imp(char* dst, uint64_t size, const char* src, uint64_t count, int strict);
int str_safecat(char* dst, uint64_t size, const char* src);
int str_safecat_trunc(char* dst, uint64_t size, const char* src);
int str_safecat_chr(char* dst, uint64_t size, char c);

// ---- bounded formatting ----

// Returns the formatter's count: below size on success; strict overflow empties buf and
// returns the needed count (not less than size); lenient overflow cuts and returns size - 1;
// a format error empties buf and returns a negative value.
int str_vsprintf_s_imp(char* buf, uint64_t size, const char* fmt, va_list ap, int strict)
    __attribute__((format(printf, 3, 0)));
int str_vsprintf_s(char* buf, uint64_t size, const char* fmt, va_list ap)
    __attribute__((format(printf, 3, 0)));
int str_sprintf_s(char* buf, uint64_t size, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));
// Appends formatted text; returns the new total length (the needed one after a strict
// overflow, which leaves the earlier text), or -1 when buf holds no terminator within size.
int strcat_vprintf(char* buf, uint64_t size, const char* fmt, va_list ap, int strict)
    __attribute__((format(printf, 3, 0)));
int strcat_printf(char* buf, uint64_t size, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));
int strcat_printf2(char* buf, uint64_t size, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));

// The first blen - 1 characters of text without CR and LF, terminated.
char* str_get_head(const char* text, char* buf, uint64_t blen);

// ---- text to number ----
// The text is copied (at most 4096 bytes) and trimmed; bad text logs and gives 0.

int32_t str_atoi(const char* text);
int64_t str_atoll(const char* text);
uint64_t str_ato64u(const char* text);
uint64_t str_ato64x(const char* text);
uint32_t str_ato32x(const char* text);
uint8_t str_ato8x(const char* text);

// Character classes of str_is_chr_class, combinable.
inline constexpr uint32_t STR_CLASS_ALPHA = 1;  // ASCII letters
inline constexpr uint32_t STR_CLASS_DIGIT = 2;  // decimal digits
inline constexpr uint32_t STR_CLASS_HEX = 4;    // hexadecimal digits
// Every character belongs to one of the classes; an empty text passes.
bool str_is_chr_class(const char* text, uint32_t classes);

// ---- sizes with unit suffixes ----

struct str_size_unit {
    const char* name;
    uint64_t factor;
};

// The 19 suffix rows in matching order, then an end row {"", 0}.
inline constexpr int STR_SIZE_UNIT_ROWS = 19;
extern const str_size_unit str_size_units[STR_SIZE_UNIT_ROWS + 1];

// Number (strtod form) followed by chainable, case-insensitive suffixes ("1bk" is 512 * 1024).
// Any malformed text, unknown suffix, sign, leading blank, text of 256 characters or more, or
// a value that is not finite or does not fit in 64 bits gives 0.
uint64_t str_atosize_tab(const char* text, const str_size_unit* table);
uint64_t str_atosize(const char* text);

// ---- number to text ----

// unit 0: binary form with one decimal ("1.5K"), plain below 1024; unit not 0: value / unit
// rounded to the nearest.
char* str_size_fmt(uint64_t value, uint32_t unit, char* buf, uint64_t len);
// The same into a 21-byte buffer of the calling thread, overwritten by its next call.
char* str_size_fmt_static(uint64_t value, uint32_t unit);
// "1 day 2 hours 3 minutes" or "59.250 seconds".
char* str_duration_fmt(char* buf, uint64_t len, double seconds);

// ---- versions ----

// "a.b.c.d" as a << 48 | b << 32 | c << 16 | d; 0 when the major part is 0 or the text has
// more than 4 parts.
uint64_t str_ver_2_u64(const char* text);
// 0 equal, 1 when a is greater, -1 when a is smaller.
int str_ver_cmp(const char* a, const char* b);

// ---- allocation that ends the process when memory runs out ----

// Zero-filled block from os_malloc.
void* safe_malloc(uint64_t size);
char* safe_strdup(const char* text);
