// Paths, command lines, glob patterns and variable expansion. Paths accept "/" and the
// backslash as separators on input and are written with "/".
#pragma once

#include <cstdint>

struct str_buf;

// ---------------------------------------------------------------------------------------------
// Paths; the editing calls work in place on the caller's buffer and return it.

// Begins with "/" or a backslash, or with a letter and ":", or holds "://" or ":\\".
bool path_is_absolute(const char* path);
// Trim, backslashes to "/", a leading "file://" removed, runs of "/" collapsed.
char* path_normalize(char* path);
// The other separator becomes sep, then runs of sep collapse to one.
char* path_unify_sep(char* path, char sep);
char* path_unify_slash(char* path);
// The part after the last separator (the whole path when there is none).
const char* path_get_name(const char* path);
char* path_get_name(char* path);
// Cut after the last separator (kept); empty without one.
char* path_get_dir(char* path);
// Removes the last "." and what follows within the last component.
char* path_strip_ext(char* path);
bool path_has_tail_sep(const char* path);
// Appends "/" unless dir ends with a separator, then name without a leading separator (strict:
// the result is empty when it does not fit).
char* path_add(char* dir, uint64_t size, const char* name);
// out = dir + name through path_add (an empty dir gives "/" and the name).
char* path_join(char* out, uint64_t size, const char* dir, const char* name);
// The directory parts of both paths, normalised, are equal.
bool path_is_same_dir(const char* a, const char* b);
// Home directory followed by the path after its leading "~". Returns out.
char* path_expand_home(const char* path, char* out, uint64_t size);
// Absolute, normalised form of name; a relative name is taken below base (NULL: the current
// directory). "." and ".." are folded lexically. Returns out.
char* path_get_abs(const char* name, const char* base, char* out, uint64_t size);
char* path_get_abs_imp(const char* name, const char* base, char* out, uint64_t size);
// Lexical folding of "." and ".." components. Returns out.
char* path_fold_dots(char* out, uint64_t size, const char* path);

// ---------------------------------------------------------------------------------------------
// Command lines.

// Arguments joined, each followed by one blank, one holding a blank in double quotes. 0, or -1
// when the text does not fit (out is then empty).
int32_t str_join_args(int argc, const char* const* argv, char* out, uint64_t size);
// Splits a command text into arguments. With argv and chars NULL it only counts: *slots gets
// the pointer slots needed (arguments + 1) and *count the characters (one NUL per argument).
// With arrays it fills them (argv ends with NULL); *slots and *count give their sizes on entry
// and the sizes used on return. 0, or -1 when the arrays are too small or an argument is NULL.
int32_t str_split_cmdline(const char* text, char** argv, char* chars, int32_t* slots,
                          int32_t* count);

// ---------------------------------------------------------------------------------------------
// Glob patterns: "*", "?", "[...]" with "!" and ranges, "\" escapes.

bool pl_glob_match(const char* pattern, const char* text, bool icase);
// The text matches one of the "|"-separated patterns of list.
bool pl_glob_match_list_imp(const char* text, const char* list, bool icase);
bool pl_glob_match_list(const char* text, const char* list);
bool pl_glob_match_list_icase(const char* text, const char* list);

// ---------------------------------------------------------------------------------------------
// Variables $NAME, ${NAME} and %NAME%. Each expansion returns a new text (free with os_free).

// Lookup of one name: a new text (os_malloc'd) or NULL when the name is unknown.
using str_var_lookup_fn = char* (*)(const char* name, void* user);

char* str_var_getenv(const char* name, void* user);
// Every name becomes "?*".
char* str_var_glob(const char* name, void* user);
// One lookup of str_expand_vars_imp, written to out; an unknown name is logged and written as
// "${name}". 0 when a value was found, -1 when not.
int32_t str_var_get(const char* text, str_buf* out, str_var_lookup_fn lookup, const char* name,
                    void* user);

char* str_expand_vars_imp(const char* text, str_var_lookup_fn lookup, void* user);
char* str_expand_vars(const char* text);
// 0, or -1 when the result does not fit (out is then empty).
int32_t str_expand_vars_buf(const char* text, char* out, uint64_t size);
char* str_vars_to_glob_imp(const char* text);
int32_t str_vars_to_glob(const char* text, char* out, uint64_t size);

char* str_expand_pct_vars_imp(const char* text, str_var_lookup_fn lookup, void* user);
char* str_expand_pct_vars(const char* text);
int32_t str_expand_pct_vars_buf(const char* text, char* out, uint64_t size);
