// Growable text buffer, bounded line buffer and small in-place text tools.
#pragma once

#include <cstdarg>
#include <cstdint>

// Growable text, always NUL-terminated; bytes beyond the text are zero.
struct str_buf {
    char* data;
    uint64_t len;
    uint64_t capacity;  // bytes of data; 4096 at creation
    uint32_t wipe;      // not 0: blocks given up (growth, clear, free) are wiped first
};

str_buf* str_buf_new();
// A buffer for secrets: every block it gives up is wiped first.
str_buf* str_buf_new_wipe();
void str_buf_free(str_buf* b);
// Wipes the whole block, then frees it and the record.
void str_buf_wipe_free(str_buf* b);
// Frees the record and returns the text (free with os_free); an empty text gives NULL.
char* str_buf_detach(str_buf* b);
void str_buf_clear(str_buf* b);
// The text, or NULL when it is empty.
char* str_buf_get(str_buf* b);
int str_buf_add(str_buf* b, const void* bytes, uint64_t n);
int str_buf_add_str(str_buf* b, const char* text);
int str_buf_add_chr(str_buf* b, char c);
int str_buf_add_chr_not_exist_tail(str_buf* b, char c);
int str_buf_vprintf(str_buf* b, const char* fmt, va_list ap) __attribute__((format(printf, 2, 0)));
int str_buf_printf(str_buf* b, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

// Bounded line buffer in caller memory; drops its oldest whole lines to make room.
struct str_log_buf {
    char* buf;
    uint64_t size;
    uint64_t used;
};

void str_log_buf_init(str_log_buf* lb, char* buf, uint64_t size);
// 0 when the text was added, -1 when it could not be (the buffer is then unchanged).
int str_log_buf_add(str_log_buf* lb, const char* text);

// ---- trimming and editing, in place; each returns its text argument ----

// Space, TAB, LF, VT, FF, CR.
int str_is_space(int c);
char* str_trim_imp(char* text, int (*test)(int), char c);
char* str_trim(char* text);
char* str_tolower(char* text);
char* str_del_chrs(char* text, const char* set);
char* str_squeeze_chr(char* text, char c);
char* str_strip_ends(char* text);
char* str_strip_pair(char* text, char open, char close);
char* str_delete(char* text, uint64_t index, uint64_t n);
char* str_replace_chr(char* text, char from, char to);
char* str_set_last_chr(char* text, char c);
// 0, or -1 when the character does not fit (the text is then unchanged).
int str_add_chr_not_exist_tail(char* text, uint64_t size, char c);
char* str_sep_str(char** cursor, const char* sep);

// ---- searching; results point into the text ----

char* str_istr(const char* text, const char* sub);
char* str_find_word_imp(const char* text, const char* word, bool icase);
char* str_find_word(const char* text, const char* word);
char* str_find_word_icase(const char* text, const char* word);
bool str_start_with(const char* text, const char* prefix);
bool str_start_with_icase(const char* text, const char* prefix);
bool str_end_with(const char* text, const char* suffix);
bool str_end_with_icase(const char* text, const char* suffix);
char* str_find_any_chr(const char* text, const char* set);
char* str_find_last_any_chr(const char* text, const char* set);
bool str_is_all_chr(const char* text, char c);
// 0 when text equals one of the sep-separated words of list, else -1.
int str_is_in_list(const char* text, const char* list, char sep);
// Index of text in a list of NUL-terminated words ended by an empty word, or -1.
// The walk never reads past list_size bytes of the list.
int str_zz_index(const char* list, const char* text, uint64_t list_size = UINT64_MAX);
// Copies the token up to the first delimiter into out; returns the delimiter's position
// (or the terminating NUL), or NULL when the token needs size bytes or more.
char* str_ctok(const char* text, const char* delims, char* out, uint64_t size);
