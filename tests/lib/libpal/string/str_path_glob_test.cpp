// Glob patterns and glob lists: a table of edge cases, and fnmatch(3) as a differential oracle
// on random small patterns and texts (both cases).
#include <gtest/gtest.h>

#include <fnmatch.h>
#include <random>
#include <string>
#include <vector>

#include "libpal/string/pal_path.h"
#include "support/zqtest.h"

TEST(StrPathGlob, Table)
{
    struct Case {
        const char* pat;
        const char* text;
        bool cs;     // case-sensitive result
        bool icase;  // case-insensitive result
    } cases[] = {
        {"*.vdi", "disk.VDI", false, true},
        {"*.vdi", "disk.vdi", true, true},
        {"a[!0-9]c", "abc", true, true},
        {"a[!0-9]c", "a1c", false, false},
        {"*a*b", "xaxb", true, true},
        {"*a*b", "xaxbx", false, false},
        {"*", "", true, true},
        {"", "", true, true},
        {"", "a", false, false},
        {"?", "", false, false},
        {"??", "ab", true, true},
        {"a*", "a", true, true},
        {"*a", "bba", true, true},
        {"a*b*c", "abc", true, true},
        {"a*b*c", "aXbYbZc", true, true},
        {"a*b*c", "acb", false, false},
        {"[]a]", "]", true, true},
        {"[!]a]", "]", false, false},
        {"[!]a]", "x", true, true},
        {"[a-]", "-", true, true},
        {"[a-c]", "B", false, true},
        {"[A-C]", "b", false, true},
        {"[c-a]", "b", false, false},   // reversed range: empty
        {"[ab", "[ab", true, true},      // no "]": the "[" is literal
        {"[ab", "a", false, false},
        {"a[", "a[", true, true},
        {"\\*", "*", true, true},
        {"\\*", "x", false, false},
        {"\\[a]", "[a]", true, true},
        {"a\\?", "a?", true, true},
        {"*\\*", "xx*", true, true},
        {"*.[ch]", "main.c", true, true},
        {"*.[ch]", "main.o", false, false},
        {"*/*", "a/b", true, true},      // "*" crosses "/"
        {".*", ".hidden", true, true},
        {"*x", "x", true, true},
        {"**", "anything", true, true},
        {"*?*?", "ab", true, true},
        {"*?*?", "a", false, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(pl_glob_match(c.pat, c.text, false), c.cs) << c.pat << " ~ " << c.text;
        EXPECT_EQ(pl_glob_match(c.pat, c.text, true), c.icase) << c.pat << " ~i " << c.text;
    }
}

TEST(StrPathGlob, List)
{
    EXPECT_TRUE(pl_glob_match_list("a.vmdk", "*.vdi|*.vmdk|*.vhd"));
    EXPECT_FALSE(pl_glob_match_list("a.VMDK", "*.vdi|*.vmdk|*.vhd"));
    EXPECT_TRUE(pl_glob_match_list_icase("a.VMDK", "*.vdi|*.vmdk|*.vhd"));
    EXPECT_FALSE(pl_glob_match_list("a.img", "*.vdi|*.vmdk"));
    EXPECT_TRUE(pl_glob_match_list("x", "x"));
    // An empty item matches only the empty text.
    EXPECT_TRUE(pl_glob_match_list("", "*.a||*.b"));
    EXPECT_FALSE(pl_glob_match_list("c", "*.a||*.b"));
    EXPECT_TRUE(pl_glob_match_list("b", "a|b"));
}

TEST(StrPathGlob, NullIsSoftCheck)
{
    zqtest::LogCapture cap;
    EXPECT_FALSE(pl_glob_match(nullptr, "x", false));
    EXPECT_FALSE(pl_glob_match_list("x", nullptr));
    EXPECT_EQ(cap.count("chk_assert failed"), 2u);
}

namespace {

// Tokens both matchers read alike: fnmatch also knows "^" negation, "[:class:]" and escapes
// inside brackets, and refuses a trailing backslash, so those are left out.
const char* const kTokens[] = {
    "a", "b", "A", "B", "-", "!", "]", "*", "*", "?",
    "[ab]", "[!a]", "[a-b]", "[A-b]", "[]a]", "[!]b]", "[a-]", "[b-a]", "[", "[!",
};
const char* const kEscapes[] = {"\\a", "\\*", "\\?", "\\[", "\\]"};
const char kTextChars[] = "abAB-!][*?\\_";

std::string random_pattern(std::mt19937& rng)
{
    std::string p;
    bool escapes = rng() % 4 == 0;
    int n = static_cast<int>(rng() % 6);
    for (int i = 0; i < n; ++i) {
        if (escapes && rng() % 3 == 0)
            p += kEscapes[rng() % std::size(kEscapes)];
        else
            p += kTokens[rng() % std::size(kTokens)];
    }
    return p;
}

// Patterns both matchers read alike. Backslashes only outside brackets: a "[" that might still
// be open would make fnmatch read a following backslash as an escape inside the class, where
// this matcher takes it literally.
bool comparable(const std::string& p)
{
    // glibc refuses an unclosed class that ends in "-" ("[a-" does not match "[a-", "[a-b"
    // matches "[a-b"); here every unclosed "[" is a literal.
    if (!p.empty() && p.back() == '-' && p.find('[') != std::string::npos)
        return false;
    if (p.find('\\') == std::string::npos)
        return true;
    for (size_t i = 0; i < p.size(); ++i) {
        if (p[i] == '\\')
            ++i;
        else if (p[i] == '[')
            return false;
    }
    return true;
}

std::string random_text(std::mt19937& rng)
{
    std::string t;
    int n = static_cast<int>(rng() % 7);
    for (int i = 0; i < n; ++i)
        t.push_back(kTextChars[rng() % (sizeof(kTextChars) - 1)]);
    return t;
}

}  // namespace

TEST(StrPathGlob, AgreesWithFnmatch)
{
    std::mt19937 rng(20240607);
    int compared = 0;
    int matched = 0;
    for (int i = 0; i < 4000; ++i) {
        std::string pat = random_pattern(rng);
        if (!comparable(pat))
            continue;
        for (int k = 0; k < 12; ++k) {
            std::string text = random_text(rng);
            for (bool icase : {false, true}) {
                bool want = fnmatch(pat.c_str(), text.c_str(), icase ? FNM_CASEFOLD : 0) == 0;
                bool got = pl_glob_match(pat.c_str(), text.c_str(), icase);
                ASSERT_EQ(got, want) << "pattern [" << pat << "] text [" << text << "] icase "
                                     << icase;
                ++compared;
                matched += want ? 1 : 0;
            }
        }
        // Texts built to match: the pattern with each wildcard filled in.
        std::string lit;
        for (size_t j = 0; j < pat.size(); ++j) {
            if (pat[j] == '*' || pat[j] == '?')
                lit += "ab";
            else if (pat[j] != '\\')
                lit.push_back(pat[j]);
        }
        bool want = fnmatch(pat.c_str(), lit.c_str(), 0) == 0;
        ASSERT_EQ(pl_glob_match(pat.c_str(), lit.c_str(), false), want) << pat << " ~ " << lit;
    }
    EXPECT_GT(compared, 50000);
    EXPECT_GT(matched, 1000);  // the oracle is not only saying no
}
