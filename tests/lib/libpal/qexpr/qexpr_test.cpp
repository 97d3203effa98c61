// Record filter: one table of modes, rules and records with the expected decision.
#include "libpal/qexpr/qexpr.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "libpal/string/str_map.h"
#include "support/zqtest.h"

namespace {

// Builds filters from small rule lists and checks whether a record is dropped (1) or kept (0). In
// the table test each row gets a new filter, its rules are added in order, and the record's values
// come from `get_var`; the row is evaluated twice and the filter is freed. The second test passes
// no getter, so the values come from the two maps in the configuration, and it also checks the
// debug text written for each rule.
struct Rule {
    int32_t op;
    const char* name;
    const char* pattern;
    // With these defaults a row of three fields is an enabled keep rule.
    int32_t kind = QEXPR_KEEP;
    uint32_t enabled = 1;
};

// The record every case reads: level u8 7, tag "net", pid u32 1234, flags u16 0x0A01, big u64,
// zero u8 0.
int32_t get_var(const char* name, qexpr_value* out, void*)
{
    const std::string n = name;
    // The type matters as much as the value. The u16 0x0A01 lies in memory as 01 0A on a
    // little-endian machine, so the pattern "010A" finds it.
    if (n == "level")
        qexpr_value_set_int(out, VALUE_TYPE_U8, 7);
    else if (n == "tag")
        qexpr_value_set_str(out, "net");
    else if (n == "pid")
        qexpr_value_set_int(out, VALUE_TYPE_U32, 1234);
    else if (n == "flags")
        qexpr_value_set_int(out, VALUE_TYPE_U16, 0x0A01);
    else if (n == "big")
        qexpr_value_set_int(out, VALUE_TYPE_U64, 18446744073709551615ull);
    else if (n == "zero")
        qexpr_value_set_int(out, VALUE_TYPE_U8, 0);
    else
        return -1;
    // 0 means the value was filled in; an unknown name such as "nosuch" returns -1 and leaves
    // `out` untouched.
    return 0;
}

enum ConfKind { kNoConf, kCaseSensitive, kIgnoreCase };

TEST(Qexpr, RulesModesAndRecordsDecideDrop)
{
    struct Case {
        const char* what;
        // Decides how the rule results combine. For level <= 8 (true), tag == xyz (false), pid > 0
        // (true), mode 1 drops at the second rule, while mode 2 goes by the third and keeps.
        int32_t mode;
        ConfKind conf;
        std::vector<Rule> rules;
        // Rules that never match are tried with both kinds, since the kind decides what a miss
        // looks like: a missed keep rule gives 1 and a missed drop rule 0. The pattern "abc"
        // against the integer level is a drop rule, so a false match would show as 1.
        int32_t drop;
    } cases[] = {
        {"keep rule level <= 4 misses a level-7 record: drop", 0, kNoConf, {{QEXPR_OP_LE, "level", "4"}}, 1},
        {"drop rule tag == net matches: drop at once", 0, kNoConf,
         {{QEXPR_OP_EQ, "tag", "net", QEXPR_DROP}, {QEXPR_OP_EQ, "tag", "net"}}, 1},
        {"without a conf == compares without case", 0, kNoConf, {{QEXPR_OP_EQ, "tag", "NET"}}, 0},
        {"a case-sensitive conf keeps case", 0, kCaseSensitive, {{QEXPR_OP_EQ, "tag", "NET"}}, 1},
        {"folding leaves a case-insensitive code alone", 0, kNoConf, {{4, "tag", "nez"}}, 1},
        {"findhex sees a u16's bytes in memory order", 0, kNoConf, {{QEXPR_OP_FINDHEX, "flags", "010A"}}, 0},
        {"findhex with a wildcard", 0, kNoConf, {{QEXPR_OP_FINDHEX, "flags", "?0a"}}, 0},
        {"!findhex on text bytes", 0, kNoConf, {{1, "tag", "6e65", QEXPR_DROP}}, 0},
        {"only disabled rules: mode 0 drops", 0, kNoConf, {{QEXPR_OP_EQ, "tag", "net", QEXPR_KEEP, 0}}, 1},
        {"only disabled rules: mode 1 keeps", 1, kNoConf, {{QEXPR_OP_EQ, "tag", "net", QEXPR_KEEP, 0}}, 0},
        {"ignored rules do not count", 0, kNoConf, {{QEXPR_OP_EQ, "tag", "x", QEXPR_IGNORE}}, 1},
        {"a u8 field never equals 256", 0, kNoConf, {{QEXPR_OP_EQ, "zero", "256"}}, 1},
        {"a u8 field is below 256", 0, kNoConf, {{QEXPR_OP_LT, "zero", "256"}}, 0},
        {"u64 all ones equals its decimal text", 0, kNoConf, {{QEXPR_OP_EQ, "big", "18446744073709551615"}}, 0},
        {"an overflowing pattern never matches", 0, kNoConf, {{QEXPR_OP_EQ, "zero", "18446744073709551616"}}, 1},
        {"a pattern that does not parse never matches, negated or not", 0, kNoConf,
         {{3, "level", "abc", QEXPR_DROP}}, 0},
        {"> on integers", 0, kNoConf, {{QEXPR_OP_GT, "level", "5"}}, 0},
        {">= on integers, hexadecimal pattern", 0, kNoConf, {{QEXPR_OP_GE, "pid", "0x4d2"}}, 0},
        {"find on an integer's decimal text", 0, kNoConf, {{QEXPR_OP_FIND, "pid", "23"}}, 0},
        {"gfind wants a whole word", 0, kNoConf, {{QEXPR_OP_GFIND, "tag", "ne"}}, 1},
        {"startswith / endswith", 2, kCaseSensitive,
         {{QEXPR_OP_STARTSWITH, "tag", "ne"}, {QEXPR_OP_ENDSWITH, "tag", "et"}}, 0},
        {"glob list", 0, kNoConf, {{QEXPR_OP_GLOB, "tag", "x*|N?t"}}, 0},
        {"regular expression", 0, kCaseSensitive, {{QEXPR_OP_MATCH, "tag", "^n.t$"}}, 0},
        {"a regular expression that does not compile never matches", 0, kNoConf,
         {{QEXPR_OP_MATCH, "tag", "(["}}, 1},
        {"nor does its negation", 0, kNoConf, {{35, "tag", "([", QEXPR_DROP}}, 0},
        {"text < sorts", 0, kCaseSensitive, {{QEXPR_OP_LT, "tag", "nez"}}, 0},
        {"mode 1 stops at the first miss", 1, kNoConf,
         {{QEXPR_OP_LE, "level", "8"}, {QEXPR_OP_EQ, "tag", "xyz"}, {QEXPR_OP_GT, "pid", "0"}}, 1},
        {"mode 2 takes the last rule", 2, kNoConf,
         {{QEXPR_OP_LE, "level", "8"}, {QEXPR_OP_EQ, "tag", "xyz"}, {QEXPR_OP_GT, "pid", "0"}}, 0},
        {"an unknown variable is skipped but counted", 0, kNoConf, {{QEXPR_OP_EQ, "nosuch", "1"}}, 0},
        {"an unknown operator never matches", 0, kNoConf, {{99, "tag", "net"}}, 1},
    };
    for (const Case& c : cases) {
        // Zeroed, so it carries no variable maps. It is declared before the filter and outlives
        // it.
        qexpr_conf conf{};
        conf.icase = c.conf == kIgnoreCase ? 1 : 0;
        // A null configuration isn't the same as a case-sensitive one: tag == "NET" matches "net"
        // with null and misses with `kCaseSensitive`.
        qexpr_filter* f = qexpr_filter_new(c.conf == kNoConf ? nullptr : &conf, c.mode);
        ASSERT_NE(f, nullptr);
        // Added in the row's order, which modes 1 and 2 depend on.
        for (const Rule& r : c.rules)
            ASSERT_EQ(qexpr_filter_add(f, 0, r.enabled, r.name, r.op, r.pattern, r.kind), 0);
        // Starts after the rules are added, so it holds only what the evaluations log.
        zqtest::LogCapture cap;
        EXPECT_EQ(qexpr_filter_drop(f, get_var, nullptr), c.drop) << c.what;
        // Evaluated twice: compiled regular expressions are reused.
        EXPECT_EQ(qexpr_filter_drop(f, get_var, nullptr), c.drop) << c.what;
        // Reading the first rule is fine because each row has at least one.
        if (strcmp(c.rules[0].name, "nosuch") == 0) {
            EXPECT_TRUE(cap.contains(LOG2_ERR, "var_proc get_arg1 [nosuch] failed")) << c.what;
        }
        qexpr_filter_free(f);
    }
}

TEST(Qexpr, WithoutAGetterTheConfsVariablesAreUsedAndTheDumpNamesEachRule)
{
    str_map text{};
    str_map typed{};
    str_map_init(&text, 0);
    str_map_init(&typed, 0);
    qexpr_value lv{};
    qexpr_value_set_int(&lv, VALUE_TYPE_U8, 3);
    str_map_add(&typed, "level", &lv);
    str_map_add(&text, "tag", "Disk");
    // Text values come from the first map and typed ones from the second; "level" is only in the
    // typed map and "tag" only in the text map.
    qexpr_conf conf{&text, &typed, 1, 1};
    qexpr_filter* f = qexpr_filter_new(&conf, 2);
    qexpr_filter_add(f, 0, 1, "level", QEXPR_OP_LE, "4", QEXPR_KEEP);
    qexpr_filter_add(f, 1, 1, "tag", QEXPR_OP_EQ, "disk", QEXPR_DROP);
    zqtest::LogCapture cap;
    // The lines about each rule are debug output, so the level must be lowered before the
    // evaluation.
    cap.set_level(LOG2_DBG);
    // Both rules match: 3 <= 4, and "Disk" equals "disk" without case. Mode 2 goes by the last
    // one, a drop rule, so the result is 1.
    EXPECT_EQ(qexpr_filter_drop(f, nullptr, nullptr), 1);
    EXPECT_TRUE(cap.contains("<= level[3] [4] = 1"));
    // The leading "!" marks the drop rule and doesn't negate the comparison, which still shows 1
    // for equal texts.
    EXPECT_TRUE(cap.contains("!== tag[Disk] [disk] = 1"));
    // Freed before the maps, since its configuration points at them.
    qexpr_filter_free(f);
    str_map_destroy(&text);
    str_map_destroy(&typed);
}

}  // namespace
