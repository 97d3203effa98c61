// URL parsing, classification and formatting; Python's urllib.parse as the oracle for
// well-formed URLs.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "libpal/string/pal_url.h"
#include "support/zqtest.h"

namespace {

struct parts {
    std::string scheme, user, password, host;
    int port;
    std::string path, query, fragment;
};

std::string show(const parts& p)
{
    std::ostringstream o;
    o << "scheme=[" << p.scheme << "] user=[" << p.user << "] password=[" << p.password
      << "] host=[" << p.host << "] port=[" << p.port << "] path=[" << p.path << "] query=["
      << p.query << "] fragment=[" << p.fragment << "]";
    return o.str();
}

parts parse(const char* text, int* rc = nullptr)
{
    url_info info;
    char buf[URL_BUF_SIZE];
    int r = url_parser(&info, buf, sizeof buf, text);
    if (rc != nullptr) {
        *rc = r;
    }
    return {info.scheme, info.user, info.password, info.host, info.port,
            info.path,   info.query, info.fragment};
}

TEST(UrlParserTest, PartsOfTypicalAndEdgeTexts)
{
    struct {
        const char* what;
        const char* text;
        parts want;
        int rc;
    } cases[] = {
        {"zqp with credentials, port, path and query",
         "zqp://alice:s3cret@10.0.0.5:6688/img/disk.zqz?vol=2",
         {"zqp", "alice", "s3cret", "10.0.0.5", 6688, "/img/disk.zqz", "vol=2", ""}, 0},
        {"bracketed IPv6 host and port, no path", "http://[fe80::1]:8080",
         {"http", "", "", "fe80::1", 8080, "/", "", ""}, 0},
        {"IPv6 host without closing bracket", "http://[::1",
         {"http", "", "", "::1", 0, "/", "", ""}, 0},
        {"port only after the bracket", "http://[::1]x/p",
         {"http", "", "", "::1", 0, "x/p", "", ""}, 0},
        {"session name", "///backup/a.img", {"name", "", "", "backup", 0, "/a.img", "", ""}, 0},
        {"plain path with query", "/dev/disk2?ssize=4096",
         {"file", "", "", "", 0, "/dev/disk2", "ssize=4096", ""}, 0},
        {"plain path without query", "/dev/disk2", {"file", "", "", "", 0, "/dev/disk2", "", ""}, 0},
        {"drive letter and backslashes", "C:\\img\\a.vdi",
         {"file", "", "", "", 0, "C:/img/a.vdi", "", ""}, 0},
        {"quoted and padded", "  \"http://h/a\"  ", {"http", "", "", "h", 0, "/a", "", ""}, 0},
        {"empty text", "", {"file", "", "", "", 0, "", "", ""}, 0},
        {"query alone", "?q=1", {"file", "", "", "", 0, "", "q=1", ""}, 0},
        {"no path, no port", "http://h", {"http", "", "", "h", 0, "/", "", ""}, 0},
        {"credentials stop at the first slash", "https://good/x@evil/",
         {"https", "", "", "good", 0, "/x@evil/", "", ""}, 0},
        {"credentials stop at the first question mark", "http://good?u=x@evil/",
         {"http", "", "", "good", 0, "/", "u=x@evil/", ""}, 0},
        {"credentials stop at the first number sign", "http://h#x@evil/",
         {"http", "", "", "h", 0, "/", "", ""}, 0},
        {"at sign in the path after real credentials", "http://u:p@h/x@y",
         {"http", "u", "p", "h", 0, "/x@y", "", ""}, 0},
        {"first at sign of the authority", "http://u:p@q@h/x",
         {"http", "u", "p", "q@h", 0, "/x", "", ""}, 0},
        {"user without password", "ftp://bob@files/pub",
         {"ftp", "bob", "", "files", 0, "/pub", "", ""}, 0},
        {"password holding a colon", "zqp://u:a:b@h/",
         {"zqp", "u", "a:b", "h", 0, "/", "", ""}, 0},
        {"highest port", "http://h:65535/", {"http", "", "", "h", 65535, "/", "", ""}, 0},
        {"port above 65535 refused", "http://h:65536/x", {"http", "", "", "h", 0, "/x", "", ""}, -1},
        {"port that would wrap to 80 refused", "http://h:65616/x",
         {"http", "", "", "h", 0, "/x", "", ""}, -1},
        {"empty port", "http://h:/x", {"http", "", "", "h", 0, "/x", "", ""}, 0},
        {"white space before the path", "http://h:81  /x", {"http", "", "", "h", 81, "/x", "", ""}, 0},
        {"query and fragment", "http://h/p?a=1&b=2#frag",
         {"http", "", "", "h", 0, "/p", "a=1&b=2", "frag"}, 0},
        {"fragment before any query is dropped", "http://h/p#frag",
         {"http", "", "", "h", 0, "/p", "", ""}, 0},
        {"query after a fragment", "http://h/p#f?q=1", {"http", "", "", "h", 0, "/p", "q=1", ""}, 0},
        {"extra question marks and blanks skipped", "http://h/p?? x=1",
         {"http", "", "", "h", 0, "/p", "x=1", ""}, 0},
        {"fragment keeps later number signs", "http://h/?q#a#b",
         {"http", "", "", "h", 0, "/", "q", "a#b"}, 0},
        {"host ends at an ampersand", "http://h&x/p", {"http", "", "", "h", 0, "&x/p", "", ""}, 0},
        {"file scheme written out", "file:///etc/hosts",
         {"file", "", "", "", 0, "/etc/hosts", "", ""}, 0},
        {"session name with credentials", "///u:pw@box/a",
         {"name", "u", "pw", "box", 0, "/a", "", ""}, 0},
    };
    for (auto& c : cases) {
        int rc = 99;
        parts got = parse(c.text, &rc);
        EXPECT_EQ(show(got), show(c.want)) << c.what;
        EXPECT_EQ(rc, c.rc) << c.what;
    }
}

TEST(UrlParserTest, TooLongTextParsesAsEmpty)
{
    std::string t = "zqp://u:p@h/" + std::string(9000, 'a');
    zqtest::LogCapture cap;
    parts got = parse(t.c_str());
    EXPECT_EQ(show(got), show({"file", "", "", "", 0, "", "", ""}));
    EXPECT_FALSE(cap.contains("u:p")) << "no part of the text is logged";
}

TEST(UrlParserTest, PartsStandInTheBufferInOrder)
{
    url_info info;
    char buf[URL_BUF_SIZE];
    ASSERT_EQ(url_parser(&info, buf, sizeof buf, "zqp://u:p@h:1/x?q#f"), 0);
    const char* expect[] = {"zqp", "u", "p", "h", "/x", "q", "f"};
    char* fields[] = {info.scheme, info.user, info.password, info.host,
                      info.path,   info.query, info.fragment};
    char* at = buf;
    for (int i = 0; i < 7; i++) {
        EXPECT_EQ(fields[i], at) << i;
        EXPECT_STREQ(fields[i], expect[i]);
        at += strlen(expect[i]) + 1;
    }
    EXPECT_EQ(info.buf, buf);
    EXPECT_EQ(info.buf_size, sizeof buf);

    // A plain path: the absent parts share one constant empty text outside the buffer.
    ASSERT_EQ(url_parser(&info, buf, sizeof buf, "/a/b"), 0);
    EXPECT_EQ(info.scheme, buf);
    EXPECT_EQ(info.user, info.host);
    EXPECT_EQ(info.user, info.password);
    EXPECT_EQ(info.user, info.fragment);
    EXPECT_EQ(info.user, info.query);
    EXPECT_TRUE(info.user < buf || info.user >= buf + sizeof buf);
    EXPECT_STREQ(info.user, "");
}

TEST(UrlParserTest, SmallBuffersAreNeverOverrun)
{
    // Exact-size heap blocks: ASan reports any byte written past them.
    for (size_t size : {1u, 4u, 9u, 12u, 20u, 40u}) {
        std::vector<char> buf(size);
        url_info info;
        int rc = url_parser(&info, buf.data(), size, "zqp://user:pw@host/path?q=1#f");
        EXPECT_EQ(rc, size >= 30 ? 0 : -1) << size;
        for (const char* f : {info.scheme, info.user, info.password, info.host, info.path,
                              info.query, info.fragment}) {
            ASSERT_NE(f, nullptr);
        }
        if (size == 9) {
            EXPECT_STREQ(info.scheme, "zqp");
            EXPECT_STREQ(info.user, "user");
            EXPECT_STREQ(info.path, "");
        }
    }
    // Only the first 8192 bytes of a larger buffer are cleared.
    std::vector<char> big(URL_BUF_SIZE + 100, 'Z');
    url_info info;
    url_parser(&info, big.data(), big.size(), "/x");
    EXPECT_EQ(big[URL_BUF_SIZE - 1], 0);
    EXPECT_EQ(big[URL_BUF_SIZE], 'Z');
    EXPECT_EQ(big[big.size() - 1], 'Z');
}

// ---- the Python oracle ----

std::string temp_file(const std::string& content)
{
    char name[] = "/tmp/zq_url_XXXXXX";
    int fd = mkstemp(name);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
    close(fd);
    return name;
}

// Runs python3 with a script on a file of input lines; returns its output lines.
std::vector<std::string> run_python(const char* script, const std::vector<std::string>& input)
{
    std::string in;
    for (auto& l : input) {
        in += l + "\n";
    }
    std::string sfile = temp_file(script);
    std::string ifile = temp_file(in);
    std::string cmd = "python3 " + sfile + " " + ifile;
    FILE* p = popen(cmd.c_str(), "r");
    std::vector<std::string> out;
    if (p == nullptr) {
        return out;
    }
    char line[16384];
    while (fgets(line, sizeof line, p) != nullptr) {
        std::string s(line);
        if (!s.empty() && s.back() == '\n') {
            s.pop_back();
        }
        out.push_back(s);
    }
    EXPECT_EQ(pclose(p), 0);
    unlink(sfile.c_str());
    unlink(ifile.c_str());
    return out;
}

const char* kSplitScript = R"PY(
import sys
from urllib.parse import urlsplit
for line in open(sys.argv[1], encoding="utf-8"):
    u = urlsplit(line.rstrip("\n"))
    fields = [u.scheme, u.username or "", u.password or "", u.hostname or "",
              str(u.port or 0), u.path or "/", u.query, u.fragment]
    print("\x1f".join(fields))
)PY";

TEST(UrlParserTest, AgreesWithPythonOnWellFormedUrls)
{
    if (system("python3 -c 'import urllib.parse' >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "python3 not available";
    }
    const std::vector<std::string> urls = {
        "http://example.com",
        "http://example.com/",
        "https://example.com:8443/a/b.img",
        "zqp://alice:s3cret@10.0.0.5:6688/img/disk.zqz?vol=2",
        "zqps://bob@backup.local/d?cache=1&ssize=4096",
        "ftp://anonymous:guest@ftp.example.org:21/pub/file.txt;type=i",
        "http://[fe80::1]:8080",
        "http://[::1]/x?y=1",
        "https://h:443/p?a=1&b=2#frag",
        "http://h/p?q=a?b#f#g",
        "http://h?x=1",
        "http://h:/empty-port",
        "http://h:0/zero-port",
        "http://:onlypass@h/",
        "http://u:p@h/x@y",
        "https://good.example/x@evil.example/",
        "dev://umem_disk/?size=1M",
        "net://0.0.0.0:6688/",
        "http://h/%41%20b?k=%26v",
        "tcp://127.0.0.1:9",
        "zqp://u:pa:ss@h:1/",
        "http://h/a/../b/./c",
    };
    std::vector<std::string> want = run_python(kSplitScript, urls);
    ASSERT_EQ(want.size(), urls.size());
    for (size_t i = 0; i < urls.size(); i++) {
        parts p = parse(urls[i].c_str());
        std::string got = p.scheme + "\x1f" + p.user + "\x1f" + p.password + "\x1f" + p.host +
                          "\x1f" + std::to_string(p.port) + "\x1f" + p.path + "\x1f" + p.query +
                          "\x1f" + p.fragment;
        EXPECT_EQ(got, want[i]) << urls[i];

        // Formatting and parsing again gives the same parts.
        url_info info;
        char buf[URL_BUF_SIZE];
        char out[URL_BUF_SIZE];
        url_parser(&info, buf, sizeof buf, urls[i].c_str());
        url_fmt(&info, out);
        EXPECT_EQ(show(parse(out)), show(p)) << urls[i] << " -> " << out;
    }
}

// ---- formatting ----

TEST(UrlFmtTest, FullForm)
{
    struct {
        const char* text;
        const char* want;
    } cases[] = {
        {"zqp://alice:pw@h:6688/img?vol=2#f", "zqp://alice:pw@h:6688/img?vol=2#f"},
        {"zqp://alice@h/img", "zqp://alice@h/img"},
        {"http://h", "http://h/"},
        {"/dev/disk2?ssize=4096", "file:///dev/disk2"},
        {"///backup/a.img", "name://backup/a.img"},
        {"http://[fe80::1]:8080/", "http://[fe80::1]:8080/"},
        {"http://:pw@h/", "http://:pw@h/"},
    };
    for (auto& c : cases) {
        url_info info;
        char buf[URL_BUF_SIZE];
        char out[URL_BUF_SIZE];
        url_parser(&info, buf, sizeof buf, c.text);
        EXPECT_STREQ(url_fmt(&info, out), c.want) << c.text;
    }
}

// ---- classification ----

TEST(UrlClassifyTest, TypesPortsAndSchemeLists)
{
    struct {
        const char* text;
        int type;
        uint16_t port;
        bool tcp, tls;
    } cases[] = {
        {"/dev/sda", 1, 0, false, false},
        {"FILE:///x", 1, 0, false, false},
        {"http://h", 3, 80, true, false},
        {"HTTP://h", 3, 80, false, false},  // the scheme lists are exact-case
        {"https://h", 3, 443, true, true},
        {"https://h:8443", 3, 8443, true, true},
        {"zqp://h:6688", 4, 6688, true, false},
        {"ZqPs://h", 4, 0, false, false},
        {"zqps://h", 4, 0, true, true},
        {"ftp://h", 5, 0, false, false},
        {"ftps://h", 5, 0, false, false},
        {"dev://umem_disk", 8, 0, false, false},
        {"net://h", 9, 0, false, false},
        {"///sess/x", 16, 0, false, false},
        {"tcp://h:1", 0, 1, true, false},
        {"tcps://h:2", 0, 2, true, true},
        {"gopher://h", 0, 0, false, false},
    };
    for (auto& c : cases) {
        EXPECT_EQ(url_get_type(c.text), c.type) << c.text;
        url_info info;
        char buf[URL_BUF_SIZE];
        url_parser(&info, buf, sizeof buf, c.text);
        EXPECT_EQ(url_get_port(&info), c.port) << c.text;
        EXPECT_EQ(url_is_tcp(&info), c.tcp) << c.text;
        EXPECT_EQ(url_is_tls(&info), c.tls) << c.text;
    }
}

TEST(UrlClassifyTest, SchemeHostPathGetters)
{
    char out[4096];
    EXPECT_EQ(url_get_scheme("zqp://h/x", out), 0);
    EXPECT_STREQ(out, "zqp");
    EXPECT_EQ(url_get_scheme("/x", out), 0);
    EXPECT_STREQ(out, "file");
    EXPECT_EQ(url_get_host("zqp://u:p@box:1/x", out), 0);
    EXPECT_STREQ(out, "box");
    EXPECT_EQ(url_get_host("/x", out), -1);
    EXPECT_EQ(url_get_host("file:///x", out), -1);
    EXPECT_EQ(url_get_path("zqp://h", out, sizeof out), 0);
    EXPECT_STREQ(out, "/");
    EXPECT_EQ(url_get_path("?q", out, sizeof out), -1);
    char small[4];
    zqtest::LogCapture cap;
    EXPECT_EQ(url_get_path("zqp://h/abcd", small, sizeof small), -1);
    EXPECT_STREQ(small, "");
}

TEST(UrlClassifyTest, PlainPathsNamesAndSmallTests)
{
    struct {
        const char* text;
        bool plain;
    } plain[] = {
        {"/dev/sda", true}, {"C:\\x\\y", true}, {"http://h", false}, {"http:\\\\h", false},
        {" 'zqp://h' ", false}, {"///name/x", true}, {"a:/b", true},
    };
    for (auto& c : plain) {
        EXPECT_EQ(url_is_plain_path(c.text), c.plain) << c.text;
    }

    struct {
        const char* text;
        int keep;
        const char* name;
        const char* rest;
    } split[] = {
        {"///backup/a/b.img", 1, "backup", "/a/b.img"},
        {"///backup/a/b.img", 0, "backup", "a/b.img"},
        {"///backup", 1, "backup", ""},
        {"///backup", 0, "backup", "/"},
        {"\\\\\\srv\\x", 1, "srv", "/x"},
        {"/plain/path", 1, "", "/plain/path"},
        {"zqp://h/x", 0, "", "zqp://h/x"},
    };
    for (auto& c : split) {
        char name[URL_BUF_SIZE];
        char rest[URL_BUF_SIZE];
        EXPECT_EQ(url_split_name(c.text, name, rest, c.keep), 0);
        EXPECT_STREQ(name, c.name) << c.text << " keep=" << c.keep;
        EXPECT_STREQ(rest, c.rest) << c.text << " keep=" << c.keep;
    }

    EXPECT_TRUE(str_has_drv_prefix("3:name"));
    EXPECT_FALSE(str_has_drv_prefix("33:name"));
    EXPECT_FALSE(str_has_drv_prefix("a:name"));
    EXPECT_FALSE(str_has_drv_prefix("3"));
    EXPECT_TRUE(str_is_ipv6("fe80::1"));
    EXPECT_TRUE(str_is_ipv6("a:b:c"));
    EXPECT_FALSE(str_is_ipv6("host:80"));

    char t[] = "  \"C:\\a\\b\"  ";
    EXPECT_STREQ(url_str_normalize(t), "C:/a/b");
}

}  // namespace
