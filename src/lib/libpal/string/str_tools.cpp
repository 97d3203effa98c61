// Small in-place text tools: trimming, editing, searching, tokenising and list lookups.
#define LOG_TAG "pal"

#include <cstdio>
#include <cstring>

#include "liblog/log2.h"
#include "libpal/basic/pal_err.h"
#include "libpal/string/str_buf.h"

namespace {

// ASCII only: the tools work on byte texts whatever the locale says.
inline unsigned char fold(unsigned char c)
{
    return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c - 'A' + 'a') : c;
}

inline bool is_alnum(unsigned char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

inline bool is_word_chr(unsigned char c)
{
    return is_alnum(c) || c == '_';
}

// Where the case-insensitive prefix and suffix tests stop.
inline bool is_icase_stop(unsigned char c)
{
    return c == ' ' || c == 0x80 || c == 0xA0;
}

}  // namespace

int str_is_space(int c)
{
    // The range from tab to carriage return covers the five control characters 9 to 13, whatever
    // the locale.
    return c == ' ' || (c >= '\t' && c <= '\r');
}

// Trims both ends in place of characters that pass test or equal c. A null test or a c of '\0'
// switches that half off.
char* str_trim_imp(char* text, int (*test)(int), char c)
{
    if (text == nullptr)
        return nullptr;
    auto trims = [&](unsigned char ch) {
        // Bytes from 0x80 up are kept, so a UTF-8 sequence at either end is not cut apart.
        if (ch >= 0x80)
            return false;
        return (test != nullptr && test(ch) != 0) || (c != '\0' && ch == static_cast<unsigned char>(c));
    };
    size_t len = strlen(text);
    while (len > 0 && trims(static_cast<unsigned char>(text[len - 1])))
        --len;
    text[len] = '\0';
    size_t start = 0;
    // The tail went first and len bounds this loop, so a text of blanks only ends as an empty
    // text.
    while (start < len && trims(static_cast<unsigned char>(text[start])))
        ++start;
    if (start > 0)
        memmove(text, text + start, len - start + 1);
    return text;
}

char* str_trim(char* text)
{
    return str_trim_imp(text, str_is_space, '\0');
}

char* str_tolower(char* text)
{
    if (text == nullptr)
        return nullptr;
    for (char* p = text; *p != '\0'; ++p)
        *p = static_cast<char>(fold(static_cast<unsigned char>(*p)));
    return text;
}

char* str_del_chrs(char* text, const char* set)
{
    if (text == nullptr || set == nullptr || *set == '\0')
        return text;
    char* w = text;
    for (const char* r = text; *r != '\0'; ++r) {
        // *r is not the terminator here; strchr would find that in any set.
        if (strchr(set, *r) == nullptr)
            *w++ = *r;
    }
    *w = '\0';
    return text;
}

char* str_squeeze_chr(char* text, char c)
{
    if (text == nullptr || c == '\0')
        return text;
    char* w = text;
    for (const char* r = text; *r != '\0'; ++r) {
        // w > text comes first so that w[-1] is not read before the start of the text.
        if (*r == c && w > text && w[-1] == c)
            continue;
        *w++ = *r;
    }
    *w = '\0';
    return text;
}

// Drops the first and the last character, whatever they are. With fewer than three nothing
// remains, so the text becomes empty.
char* str_strip_ends(char* text)
{
    if (text == nullptr)
        return nullptr;
    size_t len = strlen(text);
    if (len < 3) {
        text[0] = '\0';
        return text;
    }
    memmove(text, text + 1, len - 2);
    text[len - 2] = '\0';
    return text;
}

char* str_strip_pair(char* text, char open, char close)
{
    if (text == nullptr)
        return nullptr;
    size_t len = strlen(text);
    // The length test keeps a single quote character from counting as both the opening and the
    // closing one. Only one pair is removed per call.
    if (len >= 2 && text[0] == open && text[len - 1] == close)
        str_strip_ends(text);
    return text;
}

char* str_delete(char* text, uint64_t index, uint64_t n)
{
    if (text == nullptr)
        return nullptr;
    uint64_t len = strlen(text);
    if (index >= len)
        return text;
    // index is below len here, so the subtraction cannot wrap, and a huge n simply deletes to the
    // end.
    if (n > len - index)
        n = len - index;
    // The + 1 moves the terminator too: deleting 3 at index 2 of "abcdef" moves "f" and the
    // terminator, giving "abf".
    memmove(text + index, text + index + n, len - index - n + 1);
    return text;
}

char* str_replace_chr(char* text, char from, char to)
{
    // Replacing the terminator would run past the text, so a from of '\0' does nothing.
    if (text == nullptr || from == '\0')
        return text;
    for (char* p = text; *p != '\0'; ++p) {
        if (*p == from)
            *p = to;
    }
    return text;
}

char* str_set_last_chr(char* text, char c)
{
    if (text == nullptr)
        return nullptr;
    size_t len = strlen(text);
    // A c of '\0' shortens the text by one character; an empty text is left alone.
    if (len > 0)
        text[len - 1] = c;
    return text;
}

// slen is the size of the whole buffer, terminator included. Adding to "ab" needs 4 bytes: with
// slen 4 it works, with 3 it returns -1. Returns 0 without writing when c already ends the text.
int str_add_chr_not_exist_tail(char* text, uint64_t slen, char c)
{
    if (text == nullptr)
        return -1;
    uint64_t len = strnlen(text, slen);
    chk_assert(len+1 <= slen || slen >= 2, -1);
    if (len > 0 && text[len - 1] == c)
        return 0;
    // No room for one more character: fail and keep the text as it is.
    if (len + 2 > slen)
        return -1;
    text[len] = c;
    text[len + 1] = '\0';
    return 0;
}

// Cuts the next piece off in place and moves the cursor behind the separator, which is matched as
// a whole string. "a::b" with "::" gives "a", then "b", then null. Separators side by side or at
// the end give empty pieces. The cursor is changed, so the caller keeps its own pointer to the
// start of the text.
char* str_sep_str(char** cursor, const char* sep)
{
    if (cursor == nullptr || *cursor == nullptr || sep == nullptr || *sep == '\0')
        return nullptr;
    char* piece = *cursor;
    char* hit = strstr(piece, sep);
    if (hit == nullptr) {
        *cursor = nullptr;
    } else {
        *hit = '\0';
        *cursor = hit + strlen(sep);
    }
    return piece;
}

char* str_istr(const char* pstr, const char* psubstr)
{
    hard_assert(pstr!=NULL);
    hard_assert(psubstr!=NULL);
    size_t tl = strlen(pstr);
    size_t sl = strlen(psubstr);
    if (sl > tl)
        return nullptr;
    // An empty search text is found at the start, except in an empty text, where the result is
    // null.
    if (sl == 0)
        return tl == 0 ? nullptr : const_cast<char*>(pstr);
    for (size_t i = 0; i + sl <= tl; ++i) {
        size_t k = 0;
        while (k < sl && fold(static_cast<unsigned char>(pstr[i + k])) ==
                             fold(static_cast<unsigned char>(psubstr[k])))
            ++k;
        if (k == sl)
            return const_cast<char*>(pstr + i);
    }
    return nullptr;
}

char* str_find_word_imp(const char* text, const char* word, bool icase)
{
    if (text == nullptr || word == nullptr || *word == '\0')
        return nullptr;
    size_t wl = strlen(word);
    const char* p = icase ? str_istr(text, word) : strstr(text, word);
    while (p != nullptr) {
        // A word must not touch a letter, digit or underscore on either side: "cat" is skipped in
        // "concat" and found in "a cat". The test for the text start comes first because p[-1]
        // does not exist there.
        bool before_ok = p == text || !is_word_chr(static_cast<unsigned char>(p[-1]));
        bool after_ok = !is_word_chr(static_cast<unsigned char>(p[wl]));
        if (before_ok && after_ok)
            return const_cast<char*>(p);
        // The search moves on by one character, not by the word's length, so overlapping hits are
        // tried as well.
        p = icase ? str_istr(p + 1, word) : strstr(p + 1, word);
    }
    return nullptr;
}

char* str_find_word(const char* text, const char* word)
{
    return str_find_word_imp(text, word, false);
}

char* str_find_word_icase(const char* text, const char* word)
{
    return str_find_word_imp(text, word, true);
}

bool str_start_with(const char* text, const char* prefix)
{
    if (text == nullptr || prefix == nullptr)
        return false;
    return strncmp(text, prefix, strlen(prefix)) == 0;
}

// Unlike str_start_with, this fails at a stop character within the compared part, even if the
// prefix has the same one: "a b" does not start with "A B" here. An empty prefix matches.
bool str_start_with_icase(const char* text, const char* prefix)
{
    if (text == nullptr || prefix == nullptr)
        return false;
    for (size_t i = 0; prefix[i] != '\0'; ++i) {
        auto t = static_cast<unsigned char>(text[i]);
        if (t == '\0' || is_icase_stop(t))
            return false;
        if (fold(t) != fold(static_cast<unsigned char>(prefix[i])))
            return false;
    }
    return true;
}

bool str_end_with(const char* text, const char* suffix)
{
    if (text == nullptr || suffix == nullptr)
        return false;
    size_t tl = strlen(text);
    size_t sl = strlen(suffix);
    if (sl > tl)
        return false;
    // The length test above keeps tl - sl from wrapping.
    return memcmp(text + tl - sl, suffix, sl) == 0;
}

bool str_end_with_icase(const char* text, const char* suffix)
{
    if (text == nullptr || suffix == nullptr)
        return false;
    size_t tl = strlen(text);
    size_t sl = strlen(suffix);
    if (sl > tl)
        return false;
    const auto* a = reinterpret_cast<const unsigned char*>(text + tl - sl);
    const auto* b = reinterpret_cast<const unsigned char*>(suffix);
    // Both pointers have sl bytes left, so they reach their terminators together, and that is the
    // match.
    for (;; ++a, ++b) {
        if (*a == '\0' || *b == '\0')
            return *a == *b;
        if (is_icase_stop(*a) || is_icase_stop(*b) || fold(*a) != fold(*b))
            return false;
    }
}

char* str_find_any_chr(const char* text, const char* set)
{
    if (text == nullptr || set == nullptr)
        return nullptr;
    // The order of set decides, not the position in the text: in "a,b;c" the set ";," finds the
    // ";" although the "," comes earlier.
    for (const char* s = set; *s != '\0'; ++s) {
        const char* p = strchr(text, *s);
        if (p != nullptr)
            return const_cast<char*>(p);
    }
    return nullptr;
}

char* str_find_last_any_chr(const char* text, const char* set)
{
    if (text == nullptr || set == nullptr || *set == '\0')
        return nullptr;
    // Here the position decides: the hit nearest the end wins, whatever its place in set. i stays
    // one above the index so that the unsigned counter can stop at 0.
    for (size_t i = strlen(text); i > 0; --i) {
        if (strchr(set, text[i - 1]) != nullptr)
            return const_cast<char*>(text + i - 1);
    }
    return nullptr;
}

bool str_is_all_chr(const char* text, char c)
{
    if (text == nullptr || *text == '\0')
        return false;
    for (const char* p = text; *p != '\0'; ++p) {
        if (*p != c)
            return false;
    }
    return true;
}

// Returns 0 when text is one of the entries and -1 otherwise, so the result is not a truth value.
// Entries are compared whole and with case; an empty text matches an empty entry, as in "a,,b".
int str_is_in_list(const char* text, const char* list, char sep)
{
    if (text == nullptr || list == nullptr)
        return -1;
    size_t tl = strlen(text);
    const char* word = list;
    for (;;) {
        const char* end = strchr(word, sep);
        size_t wl = end != nullptr ? static_cast<size_t>(end - word) : strlen(word);
        if (wl == tl && memcmp(word, text, tl) == 0)
            return 0;
        // With a sep of '\0' strchr returns the terminator, not null; without the second test the
        // next word would start behind the list.
        if (end == nullptr || sep == '\0')
            return -1;
        word = end + 1;
    }
}

// Walks words that each end in a zero byte and stops at an empty word or at list_size. In "ab",
// "cd" and the empty word, "cd" has index 1. An empty text is not found, because the empty word
// ends the list.
int str_zz_index(const char* list, const char* text, uint64_t list_size)
{
    if (list == nullptr || text == nullptr)
        return -1;
    uint64_t off = 0;
    for (int idx = 0; off < list_size && list[off] != '\0'; ++idx) {
        uint64_t left = list_size - off;
        // Bounded by the bytes left, so an unterminated word is noticed before strcmp reads it.
        size_t wl = strnlen(list + off, left > SIZE_MAX ? SIZE_MAX : static_cast<size_t>(left));
        if (wl == left)
            return -1;  // the last word is not terminated within the bound
        if (strcmp(list + off, text) == 0)
            return idx;
        off += wl + 1;
    }
    return -1;
}

// Copies the text up to the first delimiter and returns a pointer to that delimiter, or to the
// terminator. "key=v" with "=" copies "key" and returns "=v"; the caller steps over the delimiter
// itself, or the next token is empty. Null delims take the whole text.
char* str_ctok(const char* text, const char* delims, char* out, uint64_t size)
{
    if (text == nullptr || out == nullptr)
        return nullptr;
    size_t n = strcspn(text, delims != nullptr ? delims : "");
    // The token needs n + 1 bytes, so n equal to size is already too long. out is not touched in
    // this case.
    if (n >= size) {
        // The head of the text is not shown: a token may hold a key or a password.
        log_err("need_len=%d req_len=%d head=[%s]\n", static_cast<int>(n + 1), static_cast<int>(size), "");
        pl_dump_stack();
        return nullptr;
    }
    memcpy(out, text, n);
    out[n] = '\0';
    return const_cast<char*>(text + n);
}
