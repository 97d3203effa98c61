// The hidden form of device names for logs: examples, and a property test that no secret in
// any secret position ever shows.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "libpal/string/pal_url.h"
#include "support/zqtest.h"

namespace {

std::string hide(const char* text)
{
    char out[URL_BUF_SIZE];
    return url_safe_hide_fmt(text, out);
}

TEST(UrlHideTest, ExamplesTable)
{
    struct {
        const char* text;
        const char* want;
    } cases[] = {
        {"zqp://alice:s3cret@10.0.0.5:6688/img/disk.zqz?vol=2",
         "zqp://user:pwd@host:port/img/disk.zqz?vol=2"},
        {"zqp://alice@h/x", "zqp://user@host/x"},
        {"zqp://:pw@h/x", "zqp://host/x"},
        {"http://h", "http://host/"},
        {"http://h/p?q=1#frag", "http://host/p?q=1#hash"},
        {"///backup/a.img", "///host/a.img"},
        {"/dev/disk2?ssize=4096&key=abc", "/dev/disk2?ssize=4096&key="},
        {"/dev/sda", "/dev/sda"},
        {"zqp://h/x?key=a&password=b&pwd=c&proxy_url=d&cookie=e&vol=1",
         "zqp://host/x?key=&password=&pwd=&proxy_url=&cookie=&vol=1"},
        {"zqp://h/x? key =a&\tpwd\t=b", "zqp://host/x?key =&\tpwd\t="},
        {"zqp://h/x?keys=a&Key=b&ro", "zqp://host/x?keys=a&Key=b&ro"},
        {"zqp://h/x?key==a=b", "zqp://host/x?key="},
        {"https://good/x@evil/", "https://host/x@evil/"},
        {"a?key=sec://h/p", "scheme://host/p"},
        {"", ""},
    };
    for (auto& c : cases) {
        EXPECT_EQ(hide(c.text), c.want) << c.text;
    }
    EXPECT_EQ(hide(nullptr), "");
}

TEST(UrlHideDeathTest, NullOutputIsAHardCheck)
{
    EXPECT_DEATH(url_safe_hide_fmt("x", nullptr), "out!=NULL");
}

// Random secrets in every secret position: the user password and the values of the five
// secret keys, in URLs of every shape. The getters must read the secret back (so it really
// stands where a secret is taken from), and the hidden form must hold neither the secret nor
// its escaped form.
TEST(UrlHideTest, PropertyNoSecretEverShows)
{
    std::mt19937_64 rng(20240601);
    auto pick = [&](const std::string& alphabet, size_t lo, size_t hi) {
        std::string s;
        size_t n = lo + rng() % (hi - lo + 1);
        for (size_t i = 0; i < n; i++) {
            s.push_back(alphabet[rng() % alphabet.size()]);
        }
        return s;
    };
    // A password as it may stand unescaped in an authority (no "/", "?", "#" or "@").
    const std::string pw_chars =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~!$'()*+,;=:%";
    std::string any_chars;
    for (int c = 1; c < 256; c++) {
        any_chars.push_back(static_cast<char>(c));
    }
    const char* secret_keys[] = {"key", "password", "pwd", "proxy_url", "cookie"};
    const char* schemes[] = {"zqp://", "zqps://", "http://", "https://", "///", "ftp://", ""};
    const char* pads[] = {"", " ", "\t", "  "};

    for (int iter = 0; iter < 3000; iter++) {
        const char* scheme = schemes[rng() % 7];
        bool plain = scheme[0] == 0;
        std::string user = "U" + pick("ABCDEFGHIJKLMNOPQRSTUVWXYZ", 8, 12);
        std::string password = pick(pw_chars, 10, 24);
        std::string url = scheme;
        if (!plain) {
            url += user + ":" + password + "@" + "host" + std::to_string(rng() % 100);
            if (rng() % 2) {
                url += ":" + std::to_string(1 + rng() % 65535);
            }
        }
        url += "/img/d" + std::to_string(iter) + ".zqz";

        struct placed {
            std::string key;
            std::string secret;
        };
        std::vector<placed> secrets;
        std::vector<std::string> items;
        for (const char* k : secret_keys) {
            if (rng() % 4 == 0) {
                continue;
            }
            std::string s = pick(any_chars, 10, 30);
            char esc[URL_BUF_SIZE];
            ASSERT_EQ(str_escape_url_args(s.c_str(), esc, sizeof esc), 0);
            items.push_back(std::string(pads[rng() % 4]) + k + pads[rng() % 4] + "=" +
                            pads[rng() % 4] + esc);
            secrets.push_back({k, s});
        }
        for (int i = 0, n = static_cast<int>(rng() % 3); i < n; i++) {
            items.push_back(rng() % 2 ? "ro" : "vol=" + std::to_string(rng() % 9));
        }
        std::shuffle(items.begin(), items.end(), rng);
        if (!items.empty()) {
            url += "?";
            for (size_t i = 0; i < items.size(); i++) {
                url += (i ? "&" : "") + items[i];
            }
        }
        if (!items.empty() && rng() % 3 == 0) {
            // The getters read up to the end of the text, so the item before a fragment is one
            // without a value.
            url += "&ro#frag" + std::to_string(rng() % 10);
        }

        // The secrets stand where the program takes them from.
        url_info info;
        char buf[URL_BUF_SIZE];
        ASSERT_EQ(url_parser(&info, buf, sizeof buf, url.c_str()), 0) << url;
        if (!plain) {
            ASSERT_EQ(std::string(info.password), password) << url;
        }
        for (auto& p : secrets) {
            char v[URL_BUF_SIZE];
            ASSERT_EQ(std::string(url_get_query(url.c_str(), p.key.c_str(), "", v, sizeof v)),
                      p.secret)
                << url;
        }

        std::string h = hide(url.c_str());
        if (!plain) {
            ASSERT_EQ(h.find(password), std::string::npos) << url << "\n" << h;
            ASSERT_EQ(h.find(user), std::string::npos) << url << "\n" << h;
        }
        for (auto& p : secrets) {
            char esc[URL_BUF_SIZE];
            str_escape_url_args(p.secret.c_str(), esc, sizeof esc);
            ASSERT_EQ(h.find(p.secret), std::string::npos) << url << "\n" << h;
            ASSERT_EQ(h.find(esc), std::string::npos) << url << "\n" << h;
            // The emptied secret leaves nothing behind; the getters of the hidden form agree.
            char v[URL_BUF_SIZE];
            ASSERT_STREQ(url_get_query(h.c_str(), p.key.c_str(), "<absent>", v, sizeof v), "")
                << h;
        }
    }
}

}  // namespace
