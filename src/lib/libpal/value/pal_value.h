// Numeric constants of common programming notation read into a tagged value (value2).
#pragma once

#include <cstdint>

#include "libpal/utils/pal_utils.h"

// Parses an integer or floating constant: decimal, octal (leading 0), hexadecimal (0x), binary
// (0b), the suffixes u and l, decimal floating numbers with an exponent e, and hexadecimal or
// binary floating numbers with a binary exponent p. base 0 lets the prefix decide; a 0x or 0b
// prefix always wins over base. Every failure stores VALUE_TYPE_U64 0 and, with messages set,
// logs one level-3 line naming the cause. out is returned.
value2* str_parse_all_number_imp(value2* out, const char* text, int32_t base, int32_t messages);
// Base 10, messages off, the value as u64 (0 for every failure).
uint64_t str_parse_number_u64(const char* text);
// Shifts the 64-bit mantissa held as words[0] (low) and words[1] (high) left by shift bits (4 or
// 1); the bits leaving the low word enter the high word and digit fills the freed low bits.
void str_num_shl_digit(uint32_t* words, int32_t shift, uint32_t digit);
