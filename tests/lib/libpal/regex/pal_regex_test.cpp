// Regular expressions: a table of cases, the failure log, and `grep -E` as a differential oracle
// on random small extended expressions (both cases).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <set>
#include <string>
#include <unistd.h>
#include <vector>

#include "libpal/regex/pal_regex.h"
#include "support/zqtest.h"

TEST(PalRegex, Table)
{
    struct Case {
        const char* text;
        const char* pat;
        bool cs;
        bool icase;
    } cases[] = {
        {"abc", "^a.c$", true, true},
        {"xabcx", "^a.c$", false, false},
        {"xabcx", "a.c", true, true},      // found anywhere
        {"ABC", "abc", false, true},
        {"abc", "", true, true},           // the empty expression matches everything
        {"", "^$", true, true},
        {"aaa", "^a{3}$", true, true},
        {"aa", "^a{3}$", false, false},
        {"foo.log", "\\.log$", true, true},
        {"foolog", "\\.log$", false, false},
        {"read failed", "read|write", true, true},
        {"x(1)", "\\(1\\)", true, true},
        {"ab", "(a|b)+", true, true},
        {"A1", "^[[:upper:]][[:digit:]]$", true, true},
        {"a1", "^[[:upper:]][[:digit:]]$", false, true},
    };
    zqtest::LogCapture cap;
    for (const Case& c : cases) {
        EXPECT_EQ(regmatch(c.text, c.pat), c.cs) << c.pat << " ~ " << c.text;
        EXPECT_EQ(regmatch_icase(c.text, c.pat), c.icase) << c.pat << " ~i " << c.text;
        EXPECT_EQ(regmatch_imp(c.pat, c.text, false), c.cs);
    }
    EXPECT_FALSE(cap.contains("regcomp"));
}

TEST(PalRegex, CompileFailureLogsRegcomp)
{
    struct Case {
        const char* pat;
    } cases[] = {{"("}, {"(a"}, {"[a"}, {"a{2,1}"}, {"[[:nope:]]"}};
    for (const Case& c : cases) {
        zqtest::LogCapture cap;
        EXPECT_FALSE(regmatch("(a)", c.pat)) << c.pat;
        EXPECT_EQ(cap.count(LOG2_ERR, "regcomp"), 1u) << c.pat;
        // The reason comes from regerror, not from an unrelated errno.
        EXPECT_FALSE(cap.contains("Success")) << cap.text();
    }
    zqtest::LogCapture cap;
    EXPECT_FALSE(regmatch("x", "("));
    EXPECT_TRUE(cap.contains("Unmatched (")) << cap.text();  // regerror's text
}

TEST(PalRegex, NullIsSoftCheck)
{
    zqtest::LogCapture cap;
    EXPECT_FALSE(regmatch(nullptr, "a"));
    EXPECT_FALSE(regmatch("a", nullptr));
    EXPECT_EQ(cap.count("chk_assert failed"), 2u);
}

namespace {

const char kTextChars[] = "abcx.";

enum Kind { ATOM, DUP, OPEN, CLOSE, ALT, ANCHOR };

struct Token {
    const char* text;
    Kind first;  // kind of the token's first element
    Kind last;   // and of its last
};

const Token kParts[] = {
    {"a", ATOM, ATOM},       {"b", ATOM, ATOM},         {"c", ATOM, ATOM},
    {"x", ATOM, ATOM},       {".", ATOM, ATOM},         {"*", DUP, DUP},
    {"+", DUP, DUP},         {"?", DUP, DUP},           {"|", ALT, ALT},
    {"(", OPEN, OPEN},       {")", CLOSE, CLOSE},       {"^", ANCHOR, ANCHOR},
    {"$", ANCHOR, ANCHOR},   {"[ab]", ATOM, ATOM},      {"[^a]", ATOM, ATOM},
    {"{1,2}", DUP, DUP},     {"{2}", DUP, DUP},         {"\\.", ATOM, ATOM},
    {"(a|b)", OPEN, CLOSE},  {"a*", ATOM, DUP},         {"c+", ATOM, DUP},
};

// Random expression without the forms POSIX leaves undefined (a repetition with nothing to
// repeat or right after another, empty alternatives, an empty group), where grep and the C
// library may each choose differently.
std::string random_ere(std::mt19937& rng)
{
    for (;;) {
        std::string pat;
        Kind prev = OPEN;  // the start behaves like just after "("
        bool ok = true;
        int n = 1 + static_cast<int>(rng() % 5);
        for (int k = 0; k < n && ok; ++k) {
            const Token& t = kParts[rng() % std::size(kParts)];
            if (t.first == DUP && (prev == OPEN || prev == ALT || prev == ANCHOR || prev == DUP))
                ok = false;
            if ((t.first == ALT || t.first == CLOSE) && (prev == OPEN || prev == ALT))
                ok = false;
            pat += t.text;
            prev = t.last;
        }
        if (ok && prev != ALT)
            return pat;
    }
}

std::string quote(const std::string& s)
{
    std::string q = "'";
    for (char c : s) {
        if (c == '\'')
            q += "'\\''";
        else
            q.push_back(c);
    }
    return q + "'";
}

// Line numbers (from 1) that grep -E selects; false when grep refuses the pattern.
bool grep_lines(const std::string& file, const std::string& pat, bool icase, std::set<int>& out)
{
    std::string cmd = "LC_ALL=C grep -E -n " + std::string(icase ? "-i " : "") + "-e " +
                      quote(pat) + " " + file + " 2>/dev/null";
    FILE* f = popen(cmd.c_str(), "r");
    if (f == nullptr)
        return false;
    char line[256];
    while (fgets(line, sizeof(line), f) != nullptr)
        out.insert(atoi(line));
    int st = pclose(f);
    return WIFEXITED(st) && WEXITSTATUS(st) <= 1;
}

}  // namespace

TEST(PalRegex, AgreesWithGrepE)
{
    if (system("command -v grep >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "grep not found";
    std::mt19937 rng(5150);
    std::vector<std::string> texts = {""};
    for (int i = 0; i < 80; ++i) {
        std::string t;
        int n = static_cast<int>(rng() % 7);
        for (int k = 0; k < n; ++k)
            t.push_back(kTextChars[rng() % (sizeof(kTextChars) - 1)]);
        if (!t.empty() && rng() % 3 == 0)
            t[0] = static_cast<char>(toupper(static_cast<unsigned char>(t[0])));  // case tests
        texts.push_back(t);
    }
    char path[] = "/tmp/zq_regex_XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    std::string all;
    for (const std::string& t : texts)
        all += t + "\n";
    ASSERT_EQ(write(fd, all.data(), all.size()), static_cast<ssize_t>(all.size()));
    close(fd);

    zqtest::LogCapture cap;  // invalid patterns log
    int compared = 0;
    int hits = 0;
    int invalid = 0;
    for (int i = 0; i < 300; ++i) {
        std::string pat = random_ere(rng);
        for (bool icase : {false, true}) {
            std::set<int> want;
            bool valid = grep_lines(path, pat, icase, want);
            for (size_t j = 0; j < texts.size(); ++j) {
                bool got = icase ? regmatch_icase(texts[j].c_str(), pat.c_str())
                                 : regmatch(texts[j].c_str(), pat.c_str());
                if (!valid) {
                    // grep refuses it: the system compiler does too, so nothing matches.
                    EXPECT_FALSE(got) << "pattern [" << pat << "]";
                    continue;
                }
                bool w = want.count(static_cast<int>(j) + 1) != 0;
                ASSERT_EQ(got, w) << "pattern [" << pat << "] text [" << texts[j] << "] icase "
                                  << icase;
                ++compared;
                hits += w ? 1 : 0;
            }
            if (!valid)
                ++invalid;
        }
    }
    unlink(path);
    EXPECT_GT(compared, 20000);
    EXPECT_GT(hits, 2000);
    EXPECT_GT(invalid, 0);  // some random patterns are refused, and logged
    EXPECT_TRUE(cap.contains("regcomp"));
}
