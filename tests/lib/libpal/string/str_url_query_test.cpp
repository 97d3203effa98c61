// Query parameters: lookups, editing and percent-escaping; Python's urllib.parse as the oracle
// for the escaping.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "libpal/string/pal_url.h"
#include "support/zqtest.h"

namespace {

std::string get(const char* url, const char* key, const char* def = "<def>")
{
    char out[URL_BUF_SIZE];
    return url_get_query(url, key, def, out, sizeof out);
}

TEST(UrlQueryTest, GetterTable)
{
    struct {
        const char* what;
        const char* url;
        const char* key;
        const char* want;
    } cases[] = {
        {"item without = is skipped", "x.img?ro&vol_idx=2", "vol_idx", "2"},
        {"first item wins", "a?k=1&k=2", "k", "1"},
        {"key and value trimmed", "a? k = v w &x=1", "k", "v w"},
        {"empty items skipped", "a?&&k=1", "k", "1"},
        {"bare query text", "a=1&b=2", "b", "2"},
        {"keys are case-sensitive", "a?Vol=1", "vol", "<def>"},
        {"prefix of a key is no match", "a?kk=1", "k", "<def>"},
        {"absent key", "a?x=1", "k", "<def>"},
        {"empty value is a value", "a?k=&x=1", "k", ""},
        {"value decoded", "a?k=%41%62c%2B", "k", "Abc+"},
        {"plus stays plus", "a?k=a+b", "k", "a+b"},
        {"incomplete escape dropped", "a?k=x%4", "k", "x"},
        {"value after the first =", "a?k==x=y", "k", "=x=y"},
        {"query after the first ? only", "zqp://h/p?k=1?k=2", "k", "1?k=2"},
        {"plain path query", "/dev/sda?ssize=4096&vol=3", "vol", "3"},
    };
    for (auto& c : cases) {
        EXPECT_EQ(get(c.url, c.key), c.want) << c.what;
    }
    EXPECT_EQ(get(nullptr, "k"), "<def>");
    EXPECT_EQ(get("a?x=1", "k", nullptr), "");
    EXPECT_EQ(get(nullptr, "k", nullptr), "");
}

TEST(UrlQueryTest, HasQuery)
{
    EXPECT_TRUE(url_has_query("a?k=", "k"));
    EXPECT_TRUE(url_has_query("a?ro&k=1", "k"));
    EXPECT_FALSE(url_has_query("a?ro", "ro"));  // an item without = carries no key
    EXPECT_FALSE(url_has_query(nullptr, "k"));
    EXPECT_FALSE(url_has_query("a?x=1", "k"));
}

TEST(UrlQueryTest, NumericGetters)
{
    EXPECT_EQ(url_get_query_int("a?vol=", "vol", 7), 7);
    EXPECT_EQ(url_get_query_int("a?vol=%33", "vol", 7), 3);
    EXPECT_EQ(url_get_query_int("a?vol=-12", "vol", 7), -12);
    EXPECT_EQ(url_get_query_int("a?x=1", "vol", 7), 7);
    EXPECT_EQ(url_get_query_int(nullptr, "vol", 7), 7);
    EXPECT_EQ(url_get_query_ll("a?off=-9000000000", "off", 1), -9000000000LL);
    EXPECT_EQ(url_get_query_size("a?size=1M", "size", 5), 1048576u);
    EXPECT_EQ(url_get_query_size("a?size=1bk", "size", 5), 524288u);
    EXPECT_EQ(url_get_query_size("a?size=4MiB", "size", 5), 0u);  // malformed size reads as 0
    EXPECT_EQ(url_get_query_size("a", "size", 5), 5u);
    zqtest::LogCapture cap;
    EXPECT_EQ(url_get_query_int("a?vol=12a", "vol", 7), 0);
    EXPECT_TRUE(cap.contains("illegal char"));
    // A value that does not fit the 64-byte number buffer reads as empty.
    std::string big = "a?vol=" + std::string(100, '1');
    EXPECT_EQ(url_get_query_int(big.c_str(), "vol", 7), 7);
}

TEST(UrlQueryTest, ValueTooLargeForCallerLeavesItEmpty)
{
    char out[4];
    memset(out, 'Z', sizeof out);
    zqtest::LogCapture cap;
    EXPECT_STREQ(url_get_query("a?key=hunter2", "key", "d", out, sizeof out), "");
    EXPECT_FALSE(cap.contains("hunter")) << "a secret value is never logged";
}

TEST(UrlQueryTest, LongItemEndsTheSearchWithoutShowingIt)
{
    std::string url = "a?x=" + std::string(9000, 's') + "&k=1";
    zqtest::LogCapture cap;
    EXPECT_EQ(get(url.c_str(), "k"), "<def>");
    EXPECT_FALSE(cap.contains("sss"));
}

TEST(UrlQueryTest, RawLookupsAndBrackets)
{
    char out[64];
    EXPECT_EQ(url_args_get("a=%41&b=2", "a", out, sizeof out), 0);
    EXPECT_STREQ(out, "A");
    EXPECT_EQ(url_args_get("a=1", "b", out, sizeof out), -1);
    EXPECT_EQ(url_args_find("a=%41;b=2", ";", "a", out, sizeof out), 0);
    EXPECT_STREQ(out, "%41");  // not decoded
    EXPECT_EQ(url_args_get_imp("a:1|b : 2 ", "|", ':', "b", out, sizeof out), 0);
    EXPECT_STREQ(out, "2");

    const char* kv = "name=disk\nrange = [ 0, [1], 2 ] tail\r\nempty=[]\nopen=[x\nnone=x]\n";
    struct {
        const char* key;
        uint64_t size;
        int rc;
        const char* want;
    } cases[] = {
        {"range", 64, 0, " 0, [1], 2 "},
        {"range", 12, 0, " 0, [1], 2 "},  // exactly the part and its terminator
        {"range", 11, -1, nullptr},
        {"empty", 64, 0, ""},
        {"open", 64, -1, nullptr},
        {"none", 64, -1, nullptr},
        {"name", 64, -1, nullptr},
        {"missing", 64, -1, nullptr},
    };
    for (auto& c : cases) {
        char b[64] = "untouched";
        EXPECT_EQ(str_kv_get_bracket(kv, c.key, b, c.size), c.rc) << c.key << " " << c.size;
        if (c.want != nullptr) {
            EXPECT_STREQ(b, c.want) << c.key;
        }
    }
}

// ---- editing ----

TEST(UrlSetQueryTest, ModesTable)
{
    struct {
        const char* url;
        const char* key;
        const char* val;
        uint32_t mode;
        const char* want;
    } cases[] = {
        {"a?x=1&k=2&k=3", "k", "9", set_always, "a?x=1&k=9&k=9"},
        {"a?x=1&k=2&k=3", "k", "", del_exist, "a?x=1"},
        {"a?x=1&k=2&k=3", "k", "9", set_exist, "a?x=1&k=9&k=9"},
        {"a?x=1&k=2&k=3", "k", "9", set_not_exist, "a?x=1&k=2&k=3"},
        {"a", "k", "9", set_not_exist, "a?k=9"},
        {"a", "k", "9", set_always, "a?k=9"},
        {"a", "k", "9", set_exist, "a"},
        {"a", "k", "", del_exist, "a"},
        {"a?", "k", "9", set_always, "a?k=9"},
        {"a?", "k", "9", set_exist, "a"},  // the lone "?" goes
        {"a?x=1", "k", "9", set_exist, "a?x=1"},
        {"a?x=1", "k", "9", set_always, "a?x=1&k=9"},
        {"a?k=1", "k", "", del_exist, "a"},
        {"a?kk=1", "k", "9", set_always, "a?kk=1&k=9"},
        {"a?x=1&&y=2", "z", "9", set_always, "a?x=1&&y=2&z=9"},
        {"a?ro&k=1", "k", "2", set_always, "a?ro&k=2"},
        {"a? k =1", "k", "2", set_always, "a?k=2"},  // matched as the getters read it
        {"a?k=1", "k", "a b&c+d", set_always, "a?k=a%20b%26c%2Bd"},
        {"zqp://h/p?vol=1", "vol", "2", set_always, "zqp://h/p?vol=2"},
    };
    for (auto& c : cases) {
        char url[URL_BUF_SIZE];
        strcpy(url, c.url);
        EXPECT_EQ(url_set_query(url, c.key, c.val, 1, c.mode), 0) << c.url;
        EXPECT_STREQ(url, c.want) << c.url << " " << url_set_query_mode_name(c.mode);
    }
}

TEST(UrlSetQueryTest, SetThenGetGivesTheValueBack)
{
    std::mt19937_64 rng(5);
    for (int i = 0; i < 300; i++) {
        std::string v;
        size_t n = 1 + rng() % 40;
        for (size_t j = 0; j < n; j++) {
            v.push_back(static_cast<char>(1 + rng() % 255));
        }
        // Blanks at the ends are trimmed by the getters, but escaped ones are not blanks.
        char url[URL_BUF_SIZE] = "zqp://h/p?a=1";
        ASSERT_EQ(url_set_query_str(url, "k", v.c_str()), 0);
        EXPECT_EQ(get(url, "k"), v);
        EXPECT_EQ(get(url, "a"), "1");
    }
}

TEST(UrlSetQueryTest, RefusalsLeaveTheUrlAndLogTheReason)
{
    struct {
        const char* key;
        const char* val;
        int escape;
        uint32_t mode;
        const char* msg;
    } cases[] = {
        {nullptr, "v", 1, set_always, "key or val cannot be null"},
        {"k", nullptr, 1, set_always, "key or val cannot be null"},
        {"", "v", 1, set_always, "key cannot be empty"},
        {"k", "a&b", 0, set_always, "escape_val cannot contain [&]"},
        {"k", "", 1, set_always, "val cannot be empty"},
        {"k", "", 1, set_exist, "val cannot be empty"},
        {"k", "v", 1, 9, "mode unknown"},
    };
    for (auto& c : cases) {
        char url[URL_BUF_SIZE] = "a?x=1";
        zqtest::LogCapture cap;
        EXPECT_EQ(url_set_query(url, c.key, c.val, c.escape, c.mode), -1) << c.msg;
        EXPECT_STREQ(url, "a?x=1");
        EXPECT_TRUE(cap.contains(LOG2_ERR, std::string("error: ") + c.msg)) << cap.text();
    }
    const char keyset[] = ";/\\\"'?:@# &=";
    for (const char* p = keyset; *p != 0; p++) {
        char key[] = {'k', *p, 'k', 0};
        char url[URL_BUF_SIZE] = "a";
        zqtest::LogCapture cap;
        EXPECT_EQ(url_set_query_str(url, key, "v"), -1) << key;
        EXPECT_TRUE(cap.contains(std::string("key cannot contain [") + keyset + "]")) << key;
        EXPECT_STREQ(url, "a");
    }
}

TEST(UrlSetQueryTest, FailureLogHidesSecrets)
{
    char url[URL_BUF_SIZE] = "zqp://alice:pw9xq@h/p?key=KSECRET&vol=1";
    zqtest::LogCapture cap;
    EXPECT_EQ(url_set_query(url, "password", "p&wsecret", 0, set_always), -1);
    EXPECT_EQ(url_set_query(url, "cookie", "", 1, set_always), -1);
    std::string log = cap.text();
    EXPECT_NE(log.find("url=[zqp://user:pwd@host/p?key=&vol=1] key=[password] val=[] escape=[0] "
                       "mode=[set_always] error: escape_val cannot contain [&]"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("pw9xq"), std::string::npos);
    EXPECT_EQ(log.find("KSECRET"), std::string::npos);
    EXPECT_EQ(log.find("wsecret"), std::string::npos);
    EXPECT_EQ(log.find("alice"), std::string::npos);
}

TEST(UrlSetQueryTest, EditsThatDoNotFitAreRefused)
{
    char url[URL_BUF_SIZE];
    std::string base = "a?x=" + std::string(URL_BUF_SIZE - 10, 'x');
    strcpy(url, base.c_str());
    zqtest::LogCapture cap;
    EXPECT_EQ(url_set_query_str(url, "key", "0123456789"), -1);
    EXPECT_EQ(base, url);
    EXPECT_EQ(url_add_query(url, "y=0123456789"), -1);
    EXPECT_EQ(base, url);
    EXPECT_EQ(url_add_path(url, "0123456789"), -1);
    EXPECT_EQ(base, url);
    // Exactly 8191 characters still fit.
    std::string fit = "a?x=" + std::string(URL_BUF_SIZE - 1 - 4 - 4, 'x');
    strcpy(url, fit.c_str());
    EXPECT_EQ(url_set_query_str(url, "k", "1"), 0);
    EXPECT_EQ(strlen(url), URL_BUF_SIZE - 1);
}

TEST(UrlSetQueryTest, NumberBase64AndDeleteForms)
{
    char url[URL_BUF_SIZE] = "/dev/sda";
    ASSERT_EQ(url_set_query_int(url, "vol", -3), 0);
    ASSERT_EQ(url_set_query_ll(url, "off", 9000000000LL), 0);
    EXPECT_STREQ(url, "/dev/sda?vol=-3&off=9000000000");
    ASSERT_EQ(url_set_query_int_mode(url, "vol", 4, set_not_exist), 0);
    ASSERT_EQ(url_set_query_ll_mode(url, "new", 1, set_exist), 0);
    EXPECT_STREQ(url, "/dev/sda?vol=-3&off=9000000000");
    ASSERT_EQ(url_del_query(url, "vol"), 0);
    EXPECT_STREQ(url, "/dev/sda?off=9000000000");
    ASSERT_EQ(url_set_query_mode(url, "s", "a b", set_always), 0);
    ASSERT_EQ(url_set_query_str2(url, "t", "x"), 0);
    EXPECT_STREQ(url, "/dev/sda?off=9000000000&s=a%20b&t=x");
    ASSERT_EQ(url_set_query_base64(url, "login", "abc"), 0);
    // "abc" with its NUL in URL-safe Base64 with "," padding.
    EXPECT_EQ(get(url, "login"), "YWJjAA,,");
}

TEST(UrlSetQueryTest, AddQueryAndPath)
{
    char url[URL_BUF_SIZE] = "a";
    ASSERT_EQ(url_add_query(url, "x=1"), 0);
    ASSERT_EQ(url_add_query(url, "y=2"), 0);
    EXPECT_STREQ(url, "a?x=1&y=2");
    struct {
        const char* url;
        const char* elem;
        const char* want;
    } cases[] = {
        {"zqp://h/d?x=1", "b", "zqp://h/d/b?x=1"},
        {"zqp://h/d?x=1", "/b", "zqp://h/d/b?x=1"},
        {"zqp://h/d?x=1", "\\b", "zqp://h/d\\b?x=1"},
        {"zqp://h/d", "b", "zqp://h/db"},
        {"zqp://h/d", "/b", "zqp://h/d/b"},
    };
    for (auto& c : cases) {
        char u[URL_BUF_SIZE];
        strcpy(u, c.url);
        ASSERT_EQ(url_add_path(u, c.elem), 0);
        EXPECT_STREQ(u, c.want);
    }
    EXPECT_STREQ(url_set_query_mode_name(set_always), "set_always");
    EXPECT_STREQ(url_set_query_mode_name(set_not_exist), "set_not_exist");
    EXPECT_STREQ(url_set_query_mode_name(set_exist), "set_exist");
    EXPECT_STREQ(url_set_query_mode_name(del_exist), "del_exist");
}

// ---- escaping ----

TEST(UrlEscapeTest, EscapeAndUnescapeTables)
{
    char out[64];
    ASSERT_EQ(str_escape_url_args("a b&c+d", out, sizeof out), 0);
    EXPECT_STREQ(out, "a%20b%26c%2Bd");
    ASSERT_EQ(str_escape_url_args("u@h#?;=%~/:", out, sizeof out), 0);
    EXPECT_STREQ(out, "u%40h%23%3F%3B%3D%25~/:");
    ASSERT_EQ(str_escape_url_args("\x7f\x80\xff\x01", out, sizeof out), 0);
    EXPECT_STREQ(out, "%7F%80%FF%01");

    struct {
        const char* in;
        const char* want;
    } un[] = {
        {"%41%4a%4A", "AJJ"}, {"a+b", "a+b"},   {"%zz", "zz"},  {"x%4zy", "xy"},
        {"x%4", "x"},         {"x%", "x"},      {"%%41", "%41"}, {"", ""},
        {"100%", "100"},      {"%2b%2B", "++"},
    };
    for (auto& c : un) {
        ASSERT_EQ(str_unescape_url_args(c.in, out, sizeof out), 0) << c.in;
        EXPECT_STREQ(out, c.want) << c.in;
    }
}

TEST(UrlEscapeTest, TooSmallOutputsAreRefusedAndEmptied)
{
    char out[8];
    zqtest::LogCapture cap;
    memset(out, 'Z', sizeof out);
    EXPECT_EQ(str_escape_url_args("a b", out, 5), -1);  // needs 6
    EXPECT_STREQ(out, "");
    EXPECT_TRUE(cap.contains("expr[rlen<=bsize]: chk_assert failed"));
    EXPECT_EQ(str_escape_url_args("a b", out, 6), 0);
    EXPECT_STREQ(out, "a%20b");
    memset(out, 'Z', sizeof out);
    EXPECT_EQ(str_unescape_url_args("abcd", out, 4), -1);
    EXPECT_STREQ(out, "");
    EXPECT_TRUE(cap.contains("expr[len<=bsize]: chk_assert failed"));
    EXPECT_EQ(str_unescape_url_args("abcd", out, 5), 0);
}

std::string temp_file(const std::string& content)
{
    char name[] = "/tmp/zq_urlq_XXXXXX";
    int fd = mkstemp(name);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
    close(fd);
    return name;
}

// Python's quote with the bytes this module leaves alone as "safe" must give the same text,
// and unquote_to_bytes of our text the original bytes.
TEST(UrlEscapeTest, AgreesWithPythonQuote)
{
    if (system("python3 -c 'import urllib.parse' >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "python3 not available";
    }
    std::mt19937_64 rng(11);
    std::vector<std::string> values;
    std::string all;
    for (int c = 1; c < 256; c++) {
        all.push_back(static_cast<char>(c));
    }
    values.push_back(all);
    for (int i = 0; i < 200; i++) {
        std::string v;
        size_t n = 1 + rng() % 30;
        for (size_t j = 0; j < n; j++) {
            v.push_back(static_cast<char>(1 + rng() % 255));
        }
        values.push_back(v);
    }
    std::string hexin;
    std::vector<std::string> escaped;
    for (auto& v : values) {
        char out[URL_BUF_SIZE];
        ASSERT_EQ(str_escape_url_args(v.c_str(), out, sizeof out), 0);
        escaped.push_back(out);
        for (unsigned char c : v) {
            char h[3];
            snprintf(h, sizeof h, "%02x", c);
            hexin += h;
        }
        hexin += " ";
        hexin += out;
        hexin += "\n";
    }
    const char* script = R"PY(
import sys
from urllib.parse import quote_from_bytes, unquote_to_bytes
safe = bytes(c for c in range(0x21, 0x7f) if chr(c) not in "#%&+;=?@")
for line in open(sys.argv[1]):
    hx, ours = line.rstrip("\n").split(" ", 1)
    raw = bytes.fromhex(hx)
    ok = quote_from_bytes(raw, safe=safe) == ours and unquote_to_bytes(ours) == raw
    print("ok" if ok else "bad " + quote_from_bytes(raw, safe=safe))
)PY";
    std::string sfile = temp_file(script);
    std::string ifile = temp_file(hexin);
    FILE* p = popen(("python3 " + sfile + " " + ifile).c_str(), "r");
    ASSERT_NE(p, nullptr);
    char line[URL_BUF_SIZE];
    size_t i = 0;
    while (fgets(line, sizeof line, p) != nullptr) {
        EXPECT_STREQ(line, "ok\n") << "value " << i << " ours=" << escaped[i];
        i++;
    }
    EXPECT_EQ(pclose(p), 0);
    EXPECT_EQ(i, values.size());
    unlink(sfile.c_str());
    unlink(ifile.c_str());

    for (size_t k = 0; k < values.size(); k++) {
        char back[URL_BUF_SIZE];
        ASSERT_EQ(str_unescape_url_args(escaped[k].c_str(), back, sizeof back), 0);
        EXPECT_EQ(values[k], back);
    }
}

}  // namespace
