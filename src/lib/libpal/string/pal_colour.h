// Console colour output, the UTF-16/UTF-32/UTF-8 converter, quoting and the rate text.
#pragma once

#include <cstdint>
#include <cstdio>

// ---- colour ----

// Escape sequence of a colour index (ESC and "[..m"); index 0 gives the empty text.
const char* os_color_str(int index);
// Index 0, or a stream that is not a terminal, writes the text alone; otherwise the text goes
// between the escape of the index and ESC "[0m". Returns 0.
int os_fputs_color(FILE* stream, int index, const char* text);
// Formats into 8192 bytes (longer texts are cut) and writes with os_fputs_color.
int os_fprintf_color(FILE* stream, int index, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));

// ---- character-set conversion ----

// Encoding codes of str_conv_imp.
inline constexpr int STR_ENC_UTF16BE = 0;
inline constexpr int STR_ENC_UTF16LE = 1;
inline constexpr int STR_ENC_UTF32BE = 2;  // source only
inline constexpr int STR_ENC_UTF32LE = 3;  // source only
inline constexpr int STR_ENC_UTF32 = 4;    // host byte order
inline constexpr int STR_ENC_UTF8 = 5;
inline constexpr int STR_ENC_ASCII = 6;    // any code above 5, as a source: ASCII bytes only

// Number of 16-bit units before the first zero unit.
uint64_t str_u16_len(const uint16_t* text);

// Converts character by character, iconv style: *in / *in_left advance over what was
// converted, *out / *out_left over what was written. out NULL (or *out NULL) only counts.
// Returns the output bytes produced; -1 with errno EILSEQ (refused input), E2BIG (output
// full) or EBADF (unsupported destination); a truncated last character stops with errno
// EINVAL and returns the count so far.
int64_t str_conv_imp(int from, int to, const char** in, uint64_t* in_left, char** out,
                     uint64_t* out_left);

// UTF-16LE text with its terminating zero unit into terminated UTF-8; NULL on failure.
char* str_u16_2_utf8(const uint16_t* text, char* buf, uint64_t size);
// Bounded form for text read from disks: at most `units` 16-bit little-endian units from
// `text` (any alignment), ending early at a zero unit; the output is always terminated.
char* str_u16_2_utf8_n(const void* text, uint64_t units, char* buf, uint64_t size);

// UTF-8 form of a code point into buf (NULL: length only); above U+10FFFF the byte "?".
int str_utf8_put(char* buf, uint32_t code_point);

// ---- quoting ----

char* str_quote_chars(const char* text, const char* special, char quote, char* buf, uint64_t size);
// Quotes with '"' when the text holds a blank, '#' or ';'.
char* str_quote_ini(const char* text, char* buf, uint64_t size);
// Trims and removes enclosing quote pairs in place until nothing changes.
char* str_unquote(char* text);

// ---- rate and Base64 ----

// "1.5KB/S", "2.00MB/S", "1.000GB/S" or "512B/S".
char* str_speed_fmt(char* buf, uint64_t size, double bytes_per_sec);
// Standard Base64 ("=" padding); the encoded length or -1.
int64_t str_base64_encode(const void* data, uint64_t n, char* out, uint64_t size);
