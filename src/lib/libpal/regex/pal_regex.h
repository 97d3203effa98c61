// POSIX extended regular expressions through the system library.
#pragma once

// The pattern matches anywhere in the text. A pattern that does not compile is logged and gives
// false.
bool regmatch_imp(const char* pattern, const char* text, bool icase);
bool regmatch(const char* text, const char* pattern);
bool regmatch_icase(const char* text, const char* pattern);
