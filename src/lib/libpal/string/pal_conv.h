// Text encodings: Base64, hexadecimal, double-NUL word lists, UTF-16 names and byte-pattern
// searches.
#pragma once

#include <cstdint>

#include "libpal/string/pal_colour.h"

// ---- Base64 ----

// Buffer size for the Base64 of n bytes: the encoded characters plus the terminator.
#define PL_BASE64_ENCODE_LEN(n) ((((uint64_t)(n) + 2) / 3) * 4 + 1)

// url_safe 0: "+/" and "=" padding; 1: "-_" and "," padding. Returns the encoded length, or -1
// for NULL arguments, n above 0x3FFFFFFE or size below the encoded length + 1.
int64_t str_base64_encode_imp(const void* data, uint64_t n, char* out, uint64_t size, int url_safe);
int64_t str_base64_encode_url(const void* data, uint64_t n, char* out, uint64_t size);
// Either alphabet; stops at the end, NUL, "=" or ",". Returns the bytes written or -1.
int64_t str_base64_decode(const char* text, void* out, uint64_t size);
// Appends the standard Base64 of a text to the text in out (strict: an overflow empties out).
// Returns 0 or 34.
int str_base64_encode_cat(const char* text, char* out, uint64_t size);

// ---- hexadecimal ----

// n UINT64_MAX: strlen(data). out NULL returns 2n + 1; size below 2n + 1 returns -1; else
// writes 2n lower-case digits and the terminator and returns 2n.
int64_t str_bin_encode_hex(const void* data, uint64_t n, char* out, uint64_t size);
// 1, or 0 with out made empty when it is too small.
int str_bin_2_hex(const void* data, uint64_t n, char* out, uint64_t size);
// Even-length text of either case; with_nul adds a NUL byte after the bytes. out NULL returns
// the needed size; returns the decoded bytes (without the NUL) or -1.
int64_t str_hex_decode_bin(const char* text, int with_nul, void* out, uint64_t size);
// 0 to 15, or 255 for a character that is not a hexadecimal digit.
uint8_t str_hex_val(char c);
// New block (os_malloc) of the decoded bytes; NULL on a bad text or a failed allocation.
uint8_t* str_hex_decode_alloc(const char* text, uint64_t* count);

// ---- double-NUL lists ----
// NUL-terminated words ended by an empty word; an empty list is two NULs. Every reader looks
// at no more than the n bytes it is given (n 0 means 65536, as for str_zz_end).

// Index of the first NUL followed by another NUL within n bytes, or -1.
int64_t str_zz_end(const char* list, uint64_t n);
// Stores a pointer to each word and returns their number; size_out receives the bytes of the
// list including its final NUL. More than max words, or no double NUL within n bytes, logs
// and returns -1.
int str_split_zz(const char* list, uint64_t n, const char** array, int max, uint64_t* size_out);
// The list with NUL, control characters and backslash escaped, for log lines.
char* str_escape_tab_zz_buf(const char* list, uint64_t n, char* out, uint64_t size);

// ---- UTF-16 names ----

// out is emptied, then the terminated UTF-16LE text converted; on failure out stays empty.
char* str_utf16_2_utf8(const uint16_t* text, char* out, uint64_t size);
// Bounded form: at most `units` 16-bit units from a buffer of any alignment.
char* str_utf16_2_utf8_n(const void* text, uint64_t units, char* out, uint64_t size);

// ---- pattern search ----

// Pattern of hexadecimal digit pairs and "?" wildcards; position of the first match or NULL.
const uint8_t* str_hex_pattern_find(const void* data, uint64_t n, const char* pattern);
// Sunday's quick search; the first occurrence of the m pattern bytes, or NULL.
const uint8_t* mem_quick_search(const void* data, uint64_t n, const void* pattern, uint64_t m);
// First window whose bytes equal the pattern wherever mask is not "?" (mask NULL: all).
const uint8_t* mem_mask_search(const void* data, uint64_t n, const void* pattern, uint64_t m,
                               const char* mask);
// Parses a wildcard pattern into bytes and a mask of "_" (fixed) and "?" (any), the mask
// terminated (room for count + 1); both NULL counts only. Returns the number of positions or -1.
int str_hex_pattern_parse(const char* text, uint8_t* bytes, char* mask);
// Counts, allocates (os_malloc; the caller frees both) and parses; a count of 0 or less is
// returned as it is.
int str_hex_pattern_alloc(const char* text, uint8_t** bytes, int* count, char** mask);
