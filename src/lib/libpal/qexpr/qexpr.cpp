// Record filter evaluation.
#include "libpal/qexpr/qexpr.h"

#include <regex.h>
#include <strings.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "liblog/log2.h"
#include "libpal/basic/pal_mem.h"
#include "libpal/comm/pal_queue.h"
#include "libpal/os/pal_thread.h"
#include "libpal/string/pal_conv.h"
#include "libpal/string/pal_path.h"
#include "libpal/string/str_buf.h"
#include "libpal/string/str_map.h"
#include "libpal/value/pal_value.h"

// Decides whether a record is dropped by testing named variables against rules. qexpr_filter_drop
// walks both rule lists under the filter's lock, fetches each variable from the callback or the
// conf maps, may switch the operator to its case-blind twin, and hands the value to eval. eval
// works on an integer's value for operator codes below 14 and on its text from 14 up. Compiled
// regular expressions stay with their rule for later records. Operator codes are positions in
// kOpNames, and the arithmetic on them depends on that order.
#define LOG_TAG "pal"

// re may be used or passed to regfree only while ok is 1.
struct qexpr_regex {
    regex_t re;
    int32_t ok;  // 1 compiled, 0 did not compile
};

namespace {

// Order matters. An odd code negates the even one before it, except in 6 to 13, where it is the
// opposite direction. From code 2 on, adding 2 to a case-sensitive code gives its case-blind twin:
// 14 "find" becomes 16 "ifind".
constexpr const char* kOpNames[QEXPR_OP_COUNT] = {
    "findhex", "!findhex", "==", "!=", "==i", "!=i", "<", ">", "<i", ">i",
    "<=", ">=", "<=i", ">=i", "find", "!find", "ifind", "!ifind", "gfind", "!gfind",
    "igfind", "!igfind", "startswith", "!startswith", "istartswith", "!istartswith",
    "endswith", "!endswith", "iendswith", "!iendswith", "glob", "!glob", "iglob", "!iglob",
    "match", "!match", "imatch", "!imatch",
};

bool is_case_sensitive(int32_t op)
{
    // From 2 on the codes run in fours, two case-sensitive and then two case-blind: 15 gives 13 %
    // 4 = 1, true; 16 gives 14 % 4 = 2, false.
    return op >= 2 && (op - 2) % 4 < 2;
}

// The pattern's whole number; false when it does not parse to an integer or overflows 64 bits.
bool pattern_number(const char* pattern, uint64_t* out)
{
    value2 v{};
    str_parse_all_number_imp(&v, pattern, 10, 0);
    if (v.type == VALUE_TYPE_U64 && v.v.u64 == 0)
        return false;  // the parser's failure value (a real 0 is an int32)
    if (v.type == VALUE_TYPE_DOUBLE)
        return false;
    // The parser keeps a wrapped value on overflow: reject any decimal text beyond 2^64 - 1.
    const char* p = pattern;
    while (*p == ' ' || *p == '\t')
        ++p;
    if (*p != '-' && !(p[0] == '0' && (p[1] == 'x' || p[1] == 'X' || p[1] == 'b' || p[1] == 'B'))) {
        const char* d = p;
        while (*d == '0' && d[1] >= '0' && d[1] <= '9')
            ++d;
        size_t n = 0;
        while (d[n] >= '0' && d[n] <= '9')
            ++n;
        // With 20 digits on both sides, text order equals numeric order: 18446744073709551615
        // passes and 18446744073709551616 is rejected.
        if (p[0] != '0' && (n > 20 || (n == 20 && strncmp(d, "18446744073709551615", 20) > 0)))
            return false;
    }
    if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
        size_t n = 0;
        const char* d = p + 2;
        while (*d == '0')
            ++d;
        while ((d[n] >= '0' && d[n] <= '9') || (d[n] >= 'a' && d[n] <= 'f') || (d[n] >= 'A' && d[n] <= 'F'))
            ++n;
        // Sixteen hex digits fill 64 bits, not counting leading zeros, so 0x10000000000000000 with
        // its 17 is refused.
        if (n > 16)
            return false;
    }
    *out = value2_get_u64(&v);
    return true;
}

// Compiles the pattern on first use and keeps one result for each case mode. A failed compile is
// kept too, so a bad pattern is tried and logged once per mode. It writes to the rule, so the
// caller must hold the filter's lock.
bool regex_match(qexpr_rule* rule, const char* text, bool icase)
{
    qexpr_regex*& slot = rule->re[icase ? 1 : 0];
    if (slot == nullptr) {
        slot = static_cast<qexpr_regex*>(os_malloc0(sizeof(qexpr_regex)));
        if (slot == nullptr)
            return false;
        const int flags = REG_EXTENDED | REG_NOSUB | (icase ? REG_ICASE : 0);
        slot->ok = regcomp(&slot->re, rule->pattern, flags) == 0 ? 1 : 0;
        if (slot->ok == 0)
            log_dbg("regcomp [%s] failed\n", rule->pattern);
    }
    // regexec searches anywhere in the text; a pattern needs ^ and $ to cover all of it.
    return slot->ok != 0 && regexec(&slot->re, text, 0, nullptr, 0) == 0;
}

// Text operators (the even code; the caller negates odd codes).
int32_t eval_text(qexpr_rule* rule, int32_t base, const char* text, const void* bytes, uint64_t nbytes)
{
    const char* pat = rule->pattern;
    switch (base) {
    case 0:
        return str_hex_pattern_find(bytes, nbytes, pat) != nullptr;
    case 2:
        return strcmp(text, pat) == 0;
    case 4:
        return strcasecmp(text, pat) == 0;
    case 6:
        return strcmp(text, pat) < 0;
    case 8:
        return strcasecmp(text, pat) < 0;
    case 10:
        return strcmp(text, pat) <= 0;
    case 12:
        return strcasecmp(text, pat) <= 0;
    case 14:
        return strstr(text, pat) != nullptr;
    case 16:
        return str_istr(text, pat) != nullptr;
    case 18:
        return str_find_word(text, pat) != nullptr;
    case 20:
        return str_find_word_icase(text, pat) != nullptr;
    case 22:
        return str_start_with(text, pat);
    case 24:
        return str_start_with_icase(text, pat);
    case 26:
        return str_end_with(text, pat);
    case 28:
        return str_end_with_icase(text, pat);
    case 30:
        return pl_glob_match_list(text, pat);
    case 32:
        return pl_glob_match_list_icase(text, pat);
    case 34:
        return regex_match(rule, text, false);
    case 36:
        return regex_match(rule, text, true);
    default:
        return -1;
    }
}

// 1 match, 0 no match. Codes 6/7 and 10/11 are "<"/">" and "<="/">=" (not negations).
int32_t eval(qexpr_rule* rule, int32_t op, const qexpr_value* v)
{
    if (op < 0 || op >= QEXPR_OP_COUNT)
        return 0;
    const bool is_int = v->type == VALUE_TYPE_U8 || v->type == VALUE_TYPE_U16 ||
                        v->type == VALUE_TYPE_U32 || v->type == VALUE_TYPE_U64;
    // Values of other types never match, not even with a negated operator.
    if (!is_int && v->type != VALUE_TYPE_STRING)
        return 0;
    const char* text = v->str != nullptr ? v->str : "";
    // Operators whose pair is not a negation.
    const bool ordered = op >= 6 && op <= 13;
    const int32_t base = ordered ? (op & ~1) : (op & ~1);
    const bool negate = !ordered && (op & 1) != 0;
    const bool greater = ordered && (op & 1) != 0;

    if (is_int && op < 14) {
        if (base == 0) {
            const uint64_t width = v->type == VALUE_TYPE_U8    ? 1
                                   : v->type == VALUE_TYPE_U16 ? 2
                                   : v->type == VALUE_TYPE_U32 ? 4
                                                               : 8;
            // findhex on an integer searches its own bytes, lowest first: a 16-bit 0x1234 is
            // searched as 34 12.
            uint8_t bytes[8];
            memcpy(bytes, &v->num, sizeof(bytes));  // host order: little-endian
            const int32_t m = str_hex_pattern_find(bytes, width, rule->pattern) != nullptr;
            return negate ? !m : m;
        }
        uint64_t pn = 0;
        // A pattern that is no number gives no match for every operator here, so "!=" against
        // "abc" is 0, not 1.
        if (!pattern_number(rule->pattern, &pn))
            return 0;
        const uint64_t x = v->num;
        int32_t m = 0;
        // Case means nothing for numbers, so both variants share a branch. Code 7 (">") has base 6
        // with greater set and tests x > pn.
        switch (base) {
        case 2:
        case 4:
            m = x == pn;
            break;
        case 6:
        case 8:
            m = greater ? x > pn : x < pn;
            break;
        case 10:
        case 12:
            m = greater ? x >= pn : x <= pn;
            break;
        default:
            return 0;
        }
        return negate ? !m : m;
    }

    int32_t m = 0;
    if (ordered) {
        // Strings are ordered character by character, so "10" is less than "9" here, unlike in the
        // integer branch.
        const int c = (base == 8 || base == 12) ? strcasecmp(text, rule->pattern) : strcmp(text, rule->pattern);
        if (base == 6 || base == 8)
            m = greater ? c > 0 : c < 0;
        else
            m = greater ? c >= 0 : c <= 0;
        return m;
    }
    if (base == 34 || base == 36) {
        // A regular expression that does not compile never matches, negated or not.
        qexpr_regex* r = rule->re[base == 36 ? 1 : 0];
        m = regex_match(rule, text, base == 36);
        // Read again because the call above may just have created the entry. Without this check a
        // broken pattern under "!match" would turn 0 into 1 and match every record.
        r = rule->re[base == 36 ? 1 : 0];
        if (r == nullptr || r->ok == 0)
            return 0;
        return negate ? !m : m;
    }
    const uint64_t nbytes = is_int ? strlen(text) : strlen(text);
    m = eval_text(rule, base, text, text, nbytes);
    if (m < 0)
        return 0;
    return negate ? !m : m;
}

// Also takes a half-built rule from qexpr_filter_add, whose zeroed memory leaves unfilled pointers
// null.
void rule_free(qexpr_rule* r)
{
    if (r == nullptr)
        return;
    for (qexpr_regex*& re : r->re) {
        if (re != nullptr && re->ok != 0)
            regfree(&re->re);
        os_free(re);
        re = nullptr;
    }
    os_free(r->name);
    os_free(r->pattern);
    os_free(r);
}

}  // namespace

const char* qexpr_op_name(int32_t op)
{
    return op >= 0 && op < QEXPR_OP_COUNT ? kOpNames[op] : "?";
}

void qexpr_value_set_int(qexpr_value* v, uint32_t type, uint64_t num)
{
    v->type = type;
    v->num = num;
    snprintf(v->text, sizeof(v->text), "%" PRIu64, num);
    // str points into the value itself, so a copied qexpr_value still refers to the original's
    // text until str is set again.
    v->str = v->text;
}

// Keeps the pointer, not a copy: text must outlive the value.
void qexpr_value_set_str(qexpr_value* v, const char* text)
{
    v->type = VALUE_TYPE_STRING;
    v->str = text != nullptr ? text : "";
    v->text[0] = '\0';
    v->num = str_parse_number_u64(v->str);
}

qexpr_filter* qexpr_filter_new(qexpr_conf* conf, int32_t mode)
{
    auto* f = static_cast<qexpr_filter*>(os_malloc0(sizeof(qexpr_filter)));
    if (f == nullptr)
        return nullptr;
    // conf is borrowed: it must outlive the filter, and qexpr_filter_free leaves it alone.
    f->conf = conf;
    f->mode = mode;
    f->lock = mutex_malloc();
    if (f->lock == nullptr) {
        os_free(f);
        return nullptr;
    }
    return f;
}

// Copies name and pattern, and creates the list on its first rule. It does not take the filter's
// lock, so add rules before other threads evaluate the filter. An unknown op is accepted and later
// matches nothing.
int32_t qexpr_filter_add(qexpr_filter* filter, int32_t list, uint32_t enabled, const char* name,
                         int32_t op, const char* pattern, int32_t kind)
{
    if (filter == nullptr || list < 0 || list > 1 || name == nullptr || pattern == nullptr)
        return -1;
    if (filter->rules[list] == nullptr) {
        filter->rules[list] = ptr_array_new(0);
        if (filter->rules[list] == nullptr)
            return -1;
    }
    auto* r = static_cast<qexpr_rule*>(os_malloc0(sizeof(qexpr_rule)));
    if (r == nullptr)
        return -1;
    r->enabled = enabled;
    r->name = os_strdup(name);
    r->op = op;
    r->pattern = os_strdup(pattern);
    r->kind = kind;
    if (r->name == nullptr || r->pattern == nullptr || ptr_array_push_back(filter->rules[list], r) != 0) {
        rule_free(r);
        return -1;
    }
    return 0;
}

// Returns 1 to drop the record and 0 to keep it. The last rule evaluated decides: mode 0 stops at
// the first match, mode 1 at the first mismatch. In mode 0 with two QEXPR_KEEP rules, a record
// that fails the first and matches the second goes from 1 to 0 and is kept.
int32_t qexpr_filter_drop(qexpr_filter* filter, qexpr_get_fn get, void* arg)
{
    if (filter == nullptr)
        return 0;
    const qexpr_conf* conf = filter->conf;
    const bool icase = conf == nullptr || conf->icase != 0;
    const bool dump = conf != nullptr && conf->dump != 0;
    // Held through the whole walk, including calls to get, so the callback must not evaluate the
    // same filter: the mutex is not recursive.
    mutex_lock(filter->lock);
    int32_t result = 0;
    int32_t counted = 0;
    bool stop = false;
    for (ptr_array* list : filter->rules) {
        if (list == nullptr || stop)
            continue;
        for (uint64_t i = 0; i < list->count && !stop; ++i) {
            auto* rule = static_cast<qexpr_rule*>(list->items[i]);
            if (rule == nullptr || rule->enabled == 0 || rule->kind == QEXPR_IGNORE)
                continue;
            // Counted before the value is fetched. A rule whose variable is missing leaves result
            // as it was, yet still prevents the default for an empty filter below.
            ++counted;
            qexpr_value v{};
            if (get != nullptr) {
                if (get(rule->name, &v, arg) < 0) {
                    log_err("var_proc get_arg1 [%s] failed\n", rule->name);
                    continue;
                }
            } else {
                if (conf == nullptr) {
                    stop = true;
                    break;
                }
                const auto* tv = conf->typed_vars != nullptr
                                     ? static_cast<const qexpr_value*>(str_map_get(conf->typed_vars, rule->name))
                                     : nullptr;
                if (tv != nullptr) {
                    v = *tv;
                    // The copied str still points into the map's entry; this turns it to the
                    // copy's own text.
                    if (v.type != VALUE_TYPE_STRING)
                        v.str = v.text;
                } else {
                    const auto* s = conf->text_vars != nullptr
                                        ? static_cast<const char*>(str_map_get(conf->text_vars, rule->name))
                                        : nullptr;
                    if (s == nullptr)
                        continue;
                    qexpr_value_set_str(&v, s);
                }
            }
            if (v.type != VALUE_TYPE_STRING && v.str == nullptr)
                v.str = v.text;
            int32_t op = rule->op;
            // Integers below code 14 are compared by value, so only strings and text operators are
            // switched. The dump line below still shows the rule's own operator.
            if (icase && is_case_sensitive(op) && (v.type == VALUE_TYPE_STRING || op >= 14))
                op += 2;
            const int32_t m = eval(rule, op, &v);
            if (dump)
                log_dbg("%s%s %s[%s] [%s] = %d\n", rule->kind == QEXPR_DROP ? "!" : "", qexpr_op_name(rule->op),
                        rule->name, v.str != nullptr ? v.str : "", rule->pattern, m);
            if (rule->kind == QEXPR_KEEP)
                result = m != 0 ? 0 : 1;
            else
                result = m != 0 ? 1 : 0;
            if ((filter->mode == 0 && m != 0) || (filter->mode == 1 && m == 0))
                stop = true;
        }
    }
    // With no active rule, mode 0 drops the record, as nothing matched, and mode 1 keeps it, as
    // nothing failed.
    if (counted == 0)
        result = filter->mode == 0 ? 1 : 0;
    mutex_unlock(filter->lock);
    return result;
}

// Takes no lock, so no other thread may still be using the filter.
void qexpr_filter_free(qexpr_filter* filter)
{
    if (filter == nullptr)
        return;
    for (ptr_array*& list : filter->rules) {
        if (list == nullptr)
            continue;
        for (uint64_t i = 0; i < list->count; ++i)
            rule_free(static_cast<qexpr_rule*>(list->items[i]));
        ptr_array_free(list);
        list = nullptr;
    }
    mutex_free(filter->lock);
    os_free(filter);
}
