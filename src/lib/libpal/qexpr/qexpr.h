// Record filter: a list of rules, each comparing one named variable of a record with a
// pattern, that decides whether the record is dropped.
#pragma once

#include <cstdint>

#include "libpal/utils/pal_utils.h"

struct pl_mutex;
struct ptr_array;
struct str_map;

// Field types of typed variables (the integer codes match the tagged number's).
enum : uint32_t {
    VALUE_TYPE_U8 = 2,
    VALUE_TYPE_U16 = 6,
    VALUE_TYPE_STRING = 28,
};

// A typed variable: an integer (U8, U16, U32, U64) with its decimal text, or a text (STRING)
// with the number it reads as.
struct qexpr_value {
    uint32_t type;
    uint64_t num;
    const char* str;  // the text; for integers points at text
    char text[24];
};

// Operator codes; each even code has its negation at code + 1, and codes 4, 5, 8, 9, 12, 13,
// 16, 17, ... 36, 37 are the case-insensitive forms of the code two below.
enum : int32_t {
    QEXPR_OP_FINDHEX = 0,
    QEXPR_OP_EQ = 2,
    QEXPR_OP_LT = 6,
    QEXPR_OP_GT = 7,
    QEXPR_OP_LE = 10,
    QEXPR_OP_GE = 11,
    QEXPR_OP_FIND = 14,
    QEXPR_OP_GFIND = 18,
    QEXPR_OP_STARTSWITH = 22,
    QEXPR_OP_ENDSWITH = 26,
    QEXPR_OP_GLOB = 30,
    QEXPR_OP_MATCH = 34,
    QEXPR_OP_COUNT = 38,
};

// Rule kinds.
enum : int32_t {
    QEXPR_KEEP = 0,    // a match keeps the record
    QEXPR_DROP = 1,    // a match drops it
    QEXPR_IGNORE = 2,  // the rule is skipped
};

struct qexpr_regex;

struct qexpr_rule {
    uint32_t enabled;
    char* name;
    int32_t op;
    char* pattern;
    int32_t kind;
    qexpr_regex* re[2];  // compiled once, [0] with case, [1] without
};

struct qexpr_conf {
    str_map* text_vars;   // name -> const char*
    str_map* typed_vars;  // name -> const qexpr_value*
    uint32_t dump;
    uint32_t icase;
};

struct qexpr_filter {
    qexpr_conf* conf;
    int32_t mode;  // 0 stop at the first match, 1 at the first miss, other: every rule
    pl_mutex* lock;
    ptr_array* rules[2];
};

// Supplies a variable; negative when it cannot.
using qexpr_get_fn = int32_t (*)(const char* name, qexpr_value* out, void* arg);

// 1 drop, 0 keep.
int32_t qexpr_filter_drop(qexpr_filter* filter, qexpr_get_fn get, void* arg);
void qexpr_filter_free(qexpr_filter* filter);

// Building blocks for the owners of filters: a new empty filter, and a rule appended to list
// 0 or 1 (name and pattern are copied). NULL / -1 without memory.
qexpr_filter* qexpr_filter_new(qexpr_conf* conf, int32_t mode);
int32_t qexpr_filter_add(qexpr_filter* filter, int32_t list, uint32_t enabled, const char* name,
                         int32_t op, const char* pattern, int32_t kind);
// The operator's name ("==", "!find", ...), or "?" for an unknown code.
const char* qexpr_op_name(int32_t op);
// An integer value with its decimal text.
void qexpr_value_set_int(qexpr_value* v, uint32_t type, uint64_t num);
// A text value (not copied).
void qexpr_value_set_str(qexpr_value* v, const char* text);
