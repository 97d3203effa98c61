// Paths (normalising, splitting, joining, absolute form, folding), command-line joining and
// splitting, and $ / % variable expansion.
#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

#include "libpal/basic/pal_mem.h"
#include "libpal/string/pal_path.h"
#include "support/zqtest.h"

namespace {

std::string edit(char* (*fn)(char*), const char* in)
{
    char buf[4096];
    strcpy(buf, in);
    return fn(buf);
}

std::string take(char* s)
{
    EXPECT_NE(s, nullptr);
    std::string r = s != nullptr ? s : "<null>";
    os_free(s);
    return r;
}

// Restores an environment variable when the test ends.
class EnvGuard {
public:
    explicit EnvGuard(const char* name) : name_(name)
    {
        const char* v = getenv(name);
        had_ = v != nullptr;
        if (had_)
            old_ = v;
    }
    ~EnvGuard()
    {
        if (had_)
            setenv(name_.c_str(), old_.c_str(), 1);
        else
            unsetenv(name_.c_str());
    }

private:
    std::string name_;
    std::string old_;
    bool had_ = false;
};

}  // namespace

TEST(StrPath, IsAbsolute)
{
    struct Case {
        const char* path;
        bool abs;
    } cases[] = {
        {"/x", true},        {"\\x", true},          {"c:x", true},      {"Z:\\x", true},
        {"http://h/x", true}, {"srv:\\\\share", true}, {"x", false},      {"./x", false},
        {"1:x", false},      {"~/x", false},         {"", false},        {"a/b:c", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(path_is_absolute(c.path), c.abs) << c.path;
}

TEST(StrPath, IsAbsoluteNullIsSoftCheck)
{
    zqtest::LogCapture cap;
    EXPECT_FALSE(path_is_absolute(nullptr));
    EXPECT_TRUE(cap.contains("expr[path]: chk_assert failed"));
}

TEST(StrPath, Normalize)
{
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"  \\a\\\\b//c/ \t", "/a/b/c/"},
        {"file:///tmp/x", "/tmp/x"},
        {"///", "/"},
        {"\\\\", "/"},
        {"a//b", "a/b"},
        {"", ""},
        {"file://rel//x", "rel/x"},
        {"  x  ", "x"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(edit(path_normalize, c.in), c.out) << "[" << c.in << "]";
}

TEST(StrPath, UnifySep)
{
    char a[64] = "a\\\\b//c\\";
    EXPECT_STREQ(path_unify_sep(a, '\\'), "a\\b\\c\\");
    char b[64] = "a\\\\b//c\\";
    EXPECT_STREQ(path_unify_slash(b), "a/b/c/");
}

TEST(StrPath, NameDirExt)
{
    struct Case {
        const char* in;
        const char* name;
        const char* dir;
        const char* noext;
    } cases[] = {
        {"/a/b/c.txt", "c.txt", "/a/b/", "/a/b/c"},
        {"a\\b.c\\d", "d", "a\\b.c\\", "a\\b.c\\d"},
        {"/a.b/c", "c", "/a.b/", "/a.b/c"},
        {"/a/c.tar.gz", "c.tar.gz", "/a/", "/a/c.tar"},
        {"plain", "plain", "", "plain"},
        {"/dir/", "", "/dir/", "/dir/"},
        {"x.y", "x.y", "", "x"},
    };
    for (const Case& c : cases) {
        EXPECT_STREQ(path_get_name(c.in), c.name) << c.in;
        EXPECT_EQ(edit(path_get_dir, c.in), c.dir) << c.in;
        EXPECT_EQ(edit(path_strip_ext, c.in), c.noext) << c.in;
    }
    EXPECT_TRUE(path_has_tail_sep("a/"));
    EXPECT_TRUE(path_has_tail_sep("a\\"));
    EXPECT_FALSE(path_has_tail_sep("a"));
    EXPECT_FALSE(path_has_tail_sep(""));
}

TEST(StrPath, AddAndJoin)
{
    struct Case {
        const char* dir;
        const char* name;
        const char* out;
    } cases[] = {
        {"/a", "b", "/a/b"},   {"/a/", "b", "/a/b"},   {"/a", "/b", "/a/b"},
        {"/a\\", "\\b", "/a\\b"}, {"", "b", "/b"},       {"/a", "", "/a/"},
        {"/a/", "//b", "/a//b"},
    };
    for (const Case& c : cases) {
        char out[64];
        EXPECT_STREQ(path_join(out, sizeof(out), c.dir, c.name), c.out) << c.dir << "+" << c.name;
        char d[64];
        strcpy(d, c.dir);
        EXPECT_STREQ(path_add(d, sizeof(d), c.name), c.out);
    }
}

TEST(StrPath, JoinOverflowGivesEmpty)
{
    zqtest::LogCapture cap;
    char out[8];
    EXPECT_STREQ(path_join(out, sizeof(out), "/abc", "defgh"), "");  // "/abc/defgh" needs 11
    EXPECT_STREQ(path_join(out, sizeof(out), "/abcdefgh", "x"), "");  // dir alone does not fit
    EXPECT_STREQ(path_join(out, sizeof(out), "/abcdef", "x"), "");    // the "/" does not fit
    EXPECT_STREQ(path_join(out, sizeof(out), "/ab", "cd"), "/ab/cd");  // 7 bytes: fits exactly
}

TEST(StrPath, IsSameDir)
{
    EXPECT_TRUE(path_is_same_dir("/a/b/x", "/a/b/y"));
    EXPECT_TRUE(path_is_same_dir("\\a\\b\\x", "/a//b/y"));
    EXPECT_TRUE(path_is_same_dir("x", "y"));
    EXPECT_FALSE(path_is_same_dir("/a/b/x", "/a/c/x"));
    EXPECT_FALSE(path_is_same_dir("/a/x", "/a/b/x"));
}

TEST(StrPath, FoldDots)
{
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"/a/b/../c/./d/", "/a/c/d/"},
        {"a/../..", "../"},
        {"/..", "/"},
        {"a/..", "./"},
        {"", "./"},
        {".", "./"},
        {"/", "/"},
        {"../../x", "../../x"},
        {"../a/..", "../"},
        {"a//b///c", "a/b/c"},
        {"/a/b/../../../c", "/c"},
        {"./a/./b/.", "a/b/"},
        {"a/b/..", "a/"},
        {"...", "..."},
        {"..a/.b", "..a/.b"},
    };
    for (const Case& c : cases) {
        char out[256];
        EXPECT_STREQ(path_fold_dots(out, sizeof(out), c.in), c.out) << c.in;
    }
}

// Folding agrees with the kernel's resolution on a tree of real directories (no links).
TEST(StrPath, FoldDotsMatchesRealpath)
{
    char tmpl[] = "/tmp/zq_fold_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    char rootbuf[PATH_MAX];
    ASSERT_NE(realpath(tmpl, rootbuf), nullptr);
    std::string root = rootbuf;
    // Every name exists at every level down to depth 4.
    ASSERT_EQ(system(("cd " + root + " && for x in a b; do for y in a b; do for z in a b; do "
                      "mkdir -p $x/$y/$z/a $x/$y/$z/b; done; done; done").c_str()), 0);
    const char* comps[] = {"a", "b", ".", ".."};
    std::mt19937 rng(7);
    int compared = 0;
    for (int i = 0; i < 300; ++i) {
        std::string rel;
        int n = 1 + static_cast<int>(rng() % 6);
        for (int k = 0; k < n; ++k)
            rel += std::string("/") + comps[rng() % 4];
        std::string p = root + rel;
        char real[PATH_MAX];
        if (realpath(p.c_str(), real) == nullptr)
            continue;  // a component that does not exist
        // Only walks that never climb above root are comparable.
        if (strncmp(real, root.c_str(), root.size()) != 0)
            continue;
        char out[4096];
        path_fold_dots(out, sizeof(out), p.c_str());
        std::string got = out;
        if (got.size() > 1 && got.back() == '/')
            got.pop_back();
        EXPECT_EQ(got, real) << p;
        ++compared;
    }
    EXPECT_GT(compared, 50);
    ASSERT_EQ(system(("rm -rf " + root).c_str()), 0);
}

TEST(StrPath, GetAbs)
{
    EnvGuard home("HOME");
    setenv("HOME", "/h", 1);
    struct Case {
        const char* name;
        const char* base;
        const char* out;
    } cases[] = {
        {"x", "/a/b", "/a/b/x"},
        {"../x", "/a/b", "/a/x"},
        {"~/x", "/ignored", "/h/x"},
        {"/p/./q/../r", "/a", "/p/r"},
        {"c:\\d\\..\\e", nullptr, "c:/e"},
        {"y", "/a\\b//", "/a/b/y"},
        {"../../../x", "/a", "/x"},
        {"file:///t/u", "/a", "/t/u"},
    };
    for (const Case& c : cases) {
        char out[256];
        EXPECT_STREQ(path_get_abs(c.name, c.base, out, sizeof(out)), c.out) << c.name;
    }
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
    char out[4096];
    std::string want = std::string(cwd) + "/rel";
    if (std::string(cwd) == "/")
        want = "/rel";
    EXPECT_STREQ(path_get_abs("rel", nullptr, out, sizeof(out)), want.c_str());
}

TEST(StrPath, ExpandHome)
{
    EnvGuard home("HOME");
    setenv("HOME", "/home/u", 1);
    char out[64];
    EXPECT_STREQ(path_expand_home("~/a", out, sizeof(out)), "/home/u/a");
    EXPECT_STREQ(path_expand_home("~", out, sizeof(out)), "/home/u");
    unsetenv("HOME");
    // Without HOME the user database answers.
    std::string pw;
    FILE* f = popen("getent passwd $(id -u) | cut -d: -f6", "r");
    ASSERT_NE(f, nullptr);
    char line[512] = "";
    if (fgets(line, sizeof(line), f) != nullptr)
        pw = line;
    pclose(f);
    while (!pw.empty() && pw.back() == '\n')
        pw.pop_back();
    EXPECT_STREQ(path_expand_home("~/z", out, sizeof(out)), (pw + "/z").c_str());
}

// ---------------------------------------------------------------------------------------------
// Command lines

TEST(StrPathCmd, JoinArgs)
{
    const char* argv[] = {"a", "b c", "d"};
    char out[64];
    ASSERT_EQ(str_join_args(3, argv, out, sizeof(out)), 0);
    EXPECT_STREQ(out, "a \"b c\" d ");
    ASSERT_EQ(str_join_args(0, argv, out, sizeof(out)), 0);
    EXPECT_STREQ(out, "");
}

TEST(StrPathCmd, JoinArgsOverflowFails)
{
    zqtest::LogCapture cap;
    const char* argv[] = {"abc", "def"};
    char out[8];
    EXPECT_EQ(str_join_args(2, argv, out, sizeof(out)), -1);  // "abc def " needs 9
    EXPECT_STREQ(out, "");
    char fits[9];
    EXPECT_EQ(str_join_args(2, argv, fits, sizeof(fits)), 0);
    EXPECT_STREQ(fits, "abc def ");
    std::string big(5000, 'x');
    const char* one[] = {big.c_str()};
    std::vector<char> huge(8192);
    EXPECT_EQ(str_join_args(1, one, huge.data(), huge.size()), -1);  // over 4096 per argument
}

namespace {

// Splits through the two-call protocol, checking the counted sizes are exact.
std::vector<std::string> split(const char* text)
{
    int32_t slots = 0;
    int32_t chars = 0;
    EXPECT_EQ(str_split_cmdline(text, nullptr, nullptr, &slots, &chars), 0);
    std::vector<char*> argv(static_cast<size_t>(slots), reinterpret_cast<char*>(1));
    std::vector<char> area(static_cast<size_t>(chars) + 16, '#');
    int32_t s2 = slots;
    int32_t c2 = chars;
    EXPECT_EQ(str_split_cmdline(text, argv.data(), area.data(), &s2, &c2), 0);
    EXPECT_EQ(s2, slots);
    EXPECT_EQ(c2, chars);
    std::vector<std::string> out;
    for (int32_t i = 0; i + 1 < slots; ++i)
        out.emplace_back(argv[static_cast<size_t>(i)]);
    EXPECT_EQ(argv[static_cast<size_t>(slots - 1)], nullptr);
    size_t used = 0;
    for (const std::string& a : out)
        used += a.size() + 1;
    EXPECT_EQ(used, static_cast<size_t>(chars));
    EXPECT_EQ(area[static_cast<size_t>(chars)], '#');  // nothing written past the count
    return out;
}

using V = std::vector<std::string>;

}  // namespace

TEST(StrPathCmd, Split)
{
    struct Case {
        const char* text;
        V args;
    } cases[] = {
        {"prog a \"b c\" d\\\"e", {"prog", "a", "b c", "d\"e"}},
        {"prog \"x\"\"y\"", {"prog", "x\"y"}},
        {"prog \\\\\\\\\"a b\"", {"prog", "\\\\a b"}},     // 4 backslashes + quote: 2, quote opens
        {"prog \\\\\\\"a", {"prog", "\\\"a"}},             // 3 backslashes + quote: 1, literal
        {"prog a\\\\b", {"prog", "a\\\\b"}},               // backslashes before others: literal
        {"\"C:\\Program Files\\x.exe\" -v", {"C:\\Program Files\\x.exe", "-v"}},
        {"p'r'og 'a b' \"c' d\"", {"prog", "a b", "c", "d"}}, // either quote closes
        {"  \tprog \t a\t\tb  ", {"prog", "a", "b"}},
        {"prog \"\"", {"prog", ""}},
        {"prog \"unterminated x", {"prog", "unterminated x"}},
        {"", {}},
        {"   ", {}},
        {"pr\\og", {"pr\\og"}},
        {"prog a\\", {"prog", "a\\"}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(split(c.text), c.args) << "[" << c.text << "]";
}

TEST(StrPathCmd, SplitRefusesSmallArrays)
{
    zqtest::LogCapture cap;
    int32_t slots = 0;
    int32_t chars = 0;
    ASSERT_EQ(str_split_cmdline("prog abc", nullptr, nullptr, &slots, &chars), 0);
    EXPECT_EQ(slots, 3);
    EXPECT_EQ(chars, 9);
    char* argv[3];
    char area[9];
    int32_t s = slots;
    int32_t c = chars - 1;
    EXPECT_EQ(str_split_cmdline("prog abc", argv, area, &s, &c), -1);
    s = slots - 1;
    c = chars;
    EXPECT_EQ(str_split_cmdline("prog abc", argv, area, &s, &c), -1);
}

// Arguments without quotes or backslashes survive a join and a split unchanged, blanks included.
TEST(StrPathCmd, JoinSplitRoundTrip)
{
    std::mt19937 rng(11);
    const char alpha[] = "ab -x.=/";
    for (int i = 0; i < 300; ++i) {
        V args;
        int n = 1 + static_cast<int>(rng() % 5);
        for (int k = 0; k < n; ++k) {
            std::string a;
            int len = 1 + static_cast<int>(rng() % 6);
            for (int j = 0; j < len; ++j)
                a.push_back(alpha[rng() % (sizeof(alpha) - 1)]);
            args.push_back(a);
        }
        std::vector<const char*> argv;
        for (const std::string& a : args)
            argv.push_back(a.c_str());
        char line[4096];
        ASSERT_EQ(str_join_args(n, argv.data(), line, sizeof(line)), 0);
        EXPECT_EQ(split(line), args) << line;
    }
}

// ---------------------------------------------------------------------------------------------
// Variables

TEST(StrPathVars, Dollar)
{
    EnvGuard home("HOME");
    setenv("HOME", "/h", 1);
    unsetenv("ZQ_NOPE_VAR");
    struct Case {
        const char* in;
        const char* out;
        size_t fails;
    } cases[] = {
        {"$HOME/x", "/h/x", 0},
        {"${HOME}x", "/hx", 0},
        {"$ZQ_NOPE_VAR/x", "${ZQ_NOPE_VAR}/x", 1},
        {"a$HOME", "a/h", 0},
        {"$HOME$HOME", "/h/h", 0},
        {"$HOME-$HOME:$HOME=$HOME\\", "/h-/h:/h=/h\\", 0},
        {"$/x", "/x", 0},          // "$" before an ending character is dropped
        {"x$", "x", 0},            // "$" at the end is dropped
        {"$$HOME", "/h", 0},
        {"${}x", "x", 0},          // empty name gives nothing
        {"$HOME x", "${HOME x}", 1}, // white space belongs to a bare name
        {"no vars", "no vars", 0},
        {"", "", 0},
        {"${ZQ_NOPE_VAR}${HOME}", "${ZQ_NOPE_VAR}/h", 1},
    };
    for (const Case& c : cases) {
        zqtest::LogCapture cap;
        EXPECT_EQ(take(str_expand_vars(c.in)), c.out) << c.in;
        EXPECT_EQ(cap.count("get_failed"), c.fails) << c.in;
    }
    zqtest::LogCapture cap;
    EXPECT_EQ(take(str_expand_vars("$ZQ_NOPE_VAR/x")), "${ZQ_NOPE_VAR}/x");
    EXPECT_TRUE(cap.contains(LOG2_ERR, "[$ZQ_NOPE_VAR/x] var=[ZQ_NOPE_VAR] get_failed"));
}

TEST(StrPathVars, UnterminatedBrace)
{
    EnvGuard home("HOME");
    setenv("HOME", "/h", 1);
    zqtest::LogCapture cap;
    EXPECT_EQ(take(str_expand_vars("a${HOME")), "a${HOME");
    EXPECT_TRUE(cap.contains(LOG2_ERR, "[a${HOME] syntax error"));
    EXPECT_EQ(take(str_expand_vars("${")), "${");
}

TEST(StrPathVars, LongNameIsLeftAsWritten)
{
    zqtest::LogCapture cap;
    std::string name(5000, 'N');
    std::string text = "a${" + name + "}b";
    EXPECT_EQ(take(str_expand_vars(text.c_str())), text);
    std::string bare = "$" + name;
    EXPECT_EQ(take(str_expand_vars(bare.c_str())), bare);
    std::string pct = "%" + name + "%";
    EXPECT_EQ(take(str_expand_pct_vars(pct.c_str())), pct);
}

TEST(StrPathVars, BufAndGlob)
{
    EnvGuard home("HOME");
    setenv("HOME", "/h", 1);
    char out[16];
    EXPECT_EQ(str_expand_vars_buf("$HOME/x", out, sizeof(out)), 0);
    EXPECT_STREQ(out, "/h/x");
    {
        zqtest::LogCapture cap;
        EXPECT_EQ(str_expand_vars_buf("$HOME/0123456789abcdef", out, sizeof(out)), -1);
        EXPECT_STREQ(out, "");
    }
    char g[64];
    EXPECT_EQ(str_vars_to_glob("zq_${DATE}_$PID-main.log", g, sizeof(g)), 0);
    EXPECT_STREQ(g, "zq_?*_?*-main.log");
    // The glob form of a template matches what the template expands to.
    EXPECT_TRUE(pl_glob_match(g, "zq_20240101_77-main.log", false));
    EXPECT_FALSE(pl_glob_match(g, "zq__77-main.log", false));
}

TEST(StrPathVars, Percent)
{
    EnvGuard home("HOME");
    setenv("HOME", "/h", 1);
    unsetenv("ZQ_NOPE_VAR");
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"%HOME%/x", "/h/x"},
        {"100%%", "100"},
        {"%ZQ_NOPE_VAR%/x", "%ZQ_NOPE_VAR%/x"},
        {"a%HOME", "a%HOME"},
        {"%HOME%%HOME%", "/h/h"},
        {"%", "%"},
        {"", ""},
    };
    zqtest::LogCapture cap;
    for (const Case& c : cases)
        EXPECT_EQ(take(str_expand_pct_vars(c.in)), c.out) << c.in;
    EXPECT_FALSE(cap.contains("get_failed"));
    char out[8];
    EXPECT_EQ(str_expand_pct_vars_buf("%HOME%", out, sizeof(out)), 0);
    EXPECT_STREQ(out, "/h");
}

namespace {

char* lookup_upper(const char* name, void* user)
{
    ++*static_cast<int*>(user);
    if (strcmp(name, "none") == 0)
        return nullptr;
    std::string v = name;
    for (char& c : v)
        c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    char* r = static_cast<char*>(os_malloc(v.size() + 1));
    memcpy(r, v.c_str(), v.size() + 1);
    return r;
}

}  // namespace

TEST(StrPathVars, CustomLookupGetsUserValue)
{
    zqtest::LogCapture cap;
    int calls = 0;
    EXPECT_EQ(take(str_expand_vars_imp("$ab/${cd}/$none", lookup_upper, &calls)),
              "AB/CD/${none}");
    EXPECT_EQ(calls, 3);
    calls = 0;
    EXPECT_EQ(take(str_expand_pct_vars_imp("%ab%-%none%", lookup_upper, &calls)), "AB-%none%");
    EXPECT_EQ(calls, 2);
}
