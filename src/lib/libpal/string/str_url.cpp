// URL record: parsing, classification, formatting and the hidden form for logs; query
// parameters: lookup, editing and percent-escaping.
#include <strings.h>

#include <cctype>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <string_view>

#include "libpal/basic/pal_err.h"
#include "libpal/string/pal_colour.h"
#include "libpal/string/pal_conv.h"
#include "libpal/string/pal_str.h"
#include "libpal/string/pal_url.h"
#include "libpal/string/str_buf.h"

#define LOG_TAG "pal"
#include "liblog/log2.h"

namespace {

using std::string_view;

// Accepts the same six characters as isspace in the C locale. Plain comparisons need no cast for
// negative char values and do not change with the locale.
bool is_space_chr(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// The one empty text that the absent parts of a plain path point to.
char url_empty_text[1] = {0};

// Cap on the digits read as a port. Twelve digits are at most 999999999999, so the conversion to
// uint64_t cannot overflow and the range check sees the true number.
constexpr uint64_t URL_PORT_DIGITS = 12;
// Longest query item the lookups consider; a longer one ends the search.
constexpr uint64_t URL_MAX_TOKEN = URL_BUF_SIZE - 1;

// Query keys whose values are secrets: never shown, never logged.
constexpr string_view url_secret_keys[] = {"key", "password", "pwd", "proxy_url", "cookie"};

// Bytes that str_escape_url_args writes as "%XX": 0x00-0x20, "#", "%", "&", "+", ";", "=",
// "?", "@" and 0x7F-0xFF.
constexpr bool in_escape_set(unsigned char c)
{
    // Bytes such as "/", ":", "," and "-" are outside the set and pass through unescaped.
    return c <= 0x20 || c >= 0x7F || c == '#' || c == '%' || c == '&' || c == '+' || c == ';' ||
           c == '=' || c == '?' || c == '@';
}

// Membership bitmap for in_escape_set, filled at compile time so that each test during escaping is
// one load and one shift.
struct escape_set_table {
    // 256 bits, one for each byte value: byte index c >> 3, bit index c & 7. For "%" (0x25, 37)
    // that is bit 5 of bits[4].
    uint8_t bits[32];
    constexpr escape_set_table() : bits{}
    {
        // The counter is an int because an unsigned char would wrap from 255 to 0 and the loop
        // would not end.
        for (int c = 0; c < 256; c++) {
            if (in_escape_set(static_cast<unsigned char>(c))) {
                bits[c >> 3] = static_cast<uint8_t>(bits[c >> 3] | (1u << (c & 7)));
            }
        }
    }
    constexpr bool has(unsigned char c) const { return (bits[c >> 3] >> (c & 7)) & 1u; }
};

// One bit per byte value.
constexpr escape_set_table url_escape_set;

// Characters a query key may not hold.
constexpr char url_key_set[] = ";/\\\"'?:@# &=";

// Strict copy: the text and its NUL, or an empty buffer and -1 when it does not fit. Unlike the
// general strict copy it never logs the head of the text, which may carry credentials or keys.
int copy_strict(char* out, uint64_t size, string_view s)
{
    // With no room even for a NUL nothing is written, so a caller passing size 0 must not read the
    // buffer as text.
    if (out == nullptr || size == 0) {
        return -1;
    }
    // The comparison is >= because the NUL needs a byte too: "abc" fits a size of 4 but not 3.
    if (s.size() >= size) {
        out[0] = 0;
        log_err("buf_size=%lu need_size=%lu\n", static_cast<unsigned long>(size),
                static_cast<unsigned long>(s.size() + 1));
        return -1;
    }
    // An empty view may hold a null data pointer, which must not reach memmove. memmove rather
    // than memcpy also lets s lie inside out.
    if (!s.empty()) {
        memmove(out, s.data(), s.size());
    }
    out[s.size()] = 0;
    return 0;
}

// Returns a view into the same text, so the result lives only as long as that text. Text made only
// of white space gives an empty view, because the second loop stops at b.
string_view trim_view(string_view s)
{
    size_t b = 0;
    size_t e = s.size();
    while (b < e && is_space_chr(s[b])) {
        b++;
    }
    while (e > b && is_space_chr(s[e - 1])) {
        e--;
    }
    return s.substr(b, e - b);
}

bool is_secret_key(string_view k)
{
    for (string_view s : url_secret_keys) {
        if (k == s) {
            return true;
        }
    }
    return false;
}

// The query with the value of every item whose (trimmed) key is a secret key left empty; the
// item keeps its key and "=".
std::string hide_query(string_view q)
{
    // Working on a copy leaves the parsed record as it was. For example "a=1&key=xyz&b=2" becomes
    // "a=1&key=&b=2".
    std::string out;
    size_t pos = 0;
    for (;;) {
        size_t amp = q.find('&', pos);
        string_view item = q.substr(pos, amp == string_view::npos ? string_view::npos : amp - pos);
        size_t eq = item.find('=');
        // The trimmed key is compared but the original one is written, so " key =1" is shown as "
        // key =". An item without "=" has no value to hide and is copied whole.
        if (eq != string_view::npos && is_secret_key(trim_view(item.substr(0, eq)))) {
            out.append(item.substr(0, eq + 1));
        } else {
            out.append(item);
        }
        if (amp == string_view::npos) {
            break;
        }
        out.push_back('&');
        // After a trailing "&" pos equals the size of q. substr accepts that and yields one last
        // empty item, so the trailing "&" is kept in the result.
        pos = amp + 1;
    }
    return out;
}


// Appends the parts of a URL one after another in the caller's buffer, each with its NUL. A
// part that does not fit, and every part after it, becomes the empty text.
class part_writer {
public:
    explicit part_writer(url_info* info) : info_(info) {}

    // Copies s to the next free bytes and returns its address there. With buf_size 8, "file" takes
    // 5 bytes and leaves 3, so "/ab" with its NUL no longer fits; from then on full_ stays set and
    // even a shorter part is refused.
    char* put(string_view s)
    {
        // The test of buf_size against used_ comes before the subtraction, which is unsigned and
        // would otherwise wrap to a huge amount of free room.
        if (full_ || info_->buf == nullptr || info_->buf_size < used_ ||
            s.size() + 1 > info_->buf_size - used_) {
            full_ = true;
            return url_empty_text;
        }
        char* p = info_->buf + used_;
        if (!s.empty()) {
            memcpy(p, s.data(), s.size());
        }
        p[s.size()] = 0;
        used_ += s.size() + 1;
        return p;
    }

    // Tells the parsers whether some part was lost; they ask once, after the last put, and turn it
    // into -1.
    bool full() const { return full_; }

private:
    url_info* info_;
    uint64_t used_ = 0;
    bool full_ = false;
};

// Fills the record for text with neither "///" in front nor "://" inside. The scheme is reported
// as "file", and only the first "?" splits path from query, so "a/b?x=1?y" gives path "a/b" and
// query "x=1?y". A "#" is not treated specially and stays where it stands.
int parse_plain_path(url_info* info, string_view w)
{
    part_writer pw(info);
    info->scheme = pw.put("file");
    info->user = url_empty_text;
    info->password = url_empty_text;
    info->host = url_empty_text;
    info->fragment = url_empty_text;
    info->port = 0;
    size_t q = w.find('?');
    if (q == string_view::npos) {
        info->path = pw.put(w);
        info->query = url_empty_text;
    } else {
        info->path = pw.put(w.substr(0, q));
        info->query = pw.put(w.substr(q + 1));
    }
    return pw.full() ? -1 : 0;
}

// rest: the text after "://" (or after "///" for a session name).
int parse_url_rest(url_info* info, string_view scheme, string_view rest)
{
    int rc = 0;
    // Credentials only stand in the authority: before the first "/", "?" or "#".
    string_view auth = rest.substr(0, rest.find_first_of("/?#"));
    string_view user;
    string_view password;
    size_t at = auth.find('@');
    string_view s = rest;
    if (at != string_view::npos) {
        string_view cred = auth.substr(0, at);
        // The first ":" splits the credentials, so a password may hold further ones: "u:a:b@h"
        // gives user "u" and password "a:b".
        size_t colon = cred.find(':');
        if (colon != string_view::npos) {
            user = cred.substr(0, colon);
            password = cred.substr(colon + 1);
        } else {
            user = cred;
        }
        s = rest.substr(at + 1);
    }

    // From here on i is the position in s of the first character not yet consumed by a part.
    size_t i = 0;
    string_view host;
    bool has_port = false;
    // Brackets keep the colons of an IPv6 address apart from the one before the port: "[::1]:80"
    // gives host "::1" and port 80. Without a closing bracket the whole remainder becomes the host
    // and the path falls back to "/".
    if (!s.empty() && s[0] == '[') {
        size_t close = s.find(']', 1);
        if (close == string_view::npos) {
            host = s.substr(1);
            i = s.size();
        } else {
            host = s.substr(1, close - 1);
            i = close + 1;
            if (i < s.size() && s[i] == ':') {
                has_port = true;
                i++;
            }
        }
    } else {
        while (i < s.size() && !is_space_chr(s[i]) && strchr("&/:?#", s[i]) == nullptr) {
            i++;
        }
        host = s.substr(0, i);
        if (i < s.size() && s[i] == ':') {
            has_port = true;
            i++;
        }
    }

    // 0 stands for "no port given"; url_get_port and url_fmt rely on that meaning.
    uint16_t port = 0;
    if (has_port) {
        size_t j = i;
        // The digit limit counts from i, so leading zeros use it up as well: "000000000080" is
        // exactly 12 digits and still reads as 80.
        while (j < s.size() && j - i < URL_PORT_DIGITS && isdigit(static_cast<unsigned char>(s[j]))) {
            j++;
        }
        // A ":" without digits, as in "h:/p", is accepted and leaves the port at 0.
        if (j > i) {
            uint64_t v = 0;
            std::from_chars(s.data() + i, s.data() + j, v);
            if (v > 65535) {
                // Never wrap a port into another one: the text names no reachable port.
                log_warn("port=[%.*s] out of range\n", static_cast<int>(j - i), s.data() + i);
                // The failure is only remembered here, so that the remaining parts are still
                // parsed and the record is complete, with port 0.
                rc = -1;
            } else {
                port = static_cast<uint16_t>(v);
            }
        }
        // The digits are consumed even when the value was refused, so they do not turn up at the
        // start of the path.
        i = j;
    }

    while (i < s.size() && is_space_chr(s[i])) {
        i++;
    }
    size_t path_end = s.find_first_of("#?", i);
    if (path_end == string_view::npos) {
        path_end = s.size();
    }
    string_view path = s.substr(i, path_end - i);
    if (path.empty()) {
        path = "/";
    }

    string_view query;
    string_view fragment;
    size_t q = s.find('?', path_end);
    if (q != string_view::npos) {
        size_t m = q + 1;
        while (m < s.size() && (s[m] == '?' || is_space_chr(s[m]))) {
            m++;
        }
        size_t hash = s.find('#', m);
        if (hash == string_view::npos) {
            query = s.substr(m);
        } else {
            query = s.substr(m, hash - m);
            fragment = s.substr(hash + 1);
        }
    }

    // The views point into the work buffer of url_parser_imp, which is gone once it returns, so
    // each part must be copied now. The order of the puts decides which parts survive in a small
    // buffer: the scheme first, the fragment last.
    part_writer pw(info);
    info->scheme = pw.put(scheme);
    info->user = pw.put(user);
    info->password = pw.put(password);
    info->host = pw.put(host);
    info->port = port;
    info->path = pw.put(path);
    info->query = pw.put(query);
    info->fragment = pw.put(fragment);
    return pw.full() ? -1 : rc;
}

// A scheme as RFC 3986 writes it: a letter, then letters, digits, "+", "-" or ".".
bool is_scheme_token(string_view s)
{
    if (s.empty() || !isalpha(static_cast<unsigned char>(s[0]))) {
        return false;
    }
    for (char c : s) {
        if (!isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') {
            return false;
        }
    }
    return true;
}

}  // namespace

// ---- parsing and classification ----

int url_parser(url_info* info, char* buf, uint64_t buf_size, const char* text)
{
    hard_assert(info != NULL);
    hard_assert(buf != NULL);
    *info = url_info{};
    // Clears at most URL_BUF_SIZE bytes; in a larger buffer the tail keeps its old contents.
    memset(buf, 0, buf_size < URL_BUF_SIZE ? buf_size : URL_BUF_SIZE);
    info->buf = buf;
    info->buf_size = buf_size;
    return url_parser_imp(info, text);
}

// Parses into a record whose buf and buf_size are already set; with a null buf every text part
// comes out empty and the result is -1. Normalizing happens on a local copy, so the caller's text
// is not changed.
int url_parser_imp(url_info* info, const char* text)
{
    hard_assert(info != NULL);
    char work[URL_BUF_SIZE];
    // A text too long for the work buffer parses as the empty text.
    copy_strict(work, sizeof work, text != nullptr ? text : "");
    url_str_normalize(work);
    string_view w(work);
    // Tested before "://" so that a session name keeps its meaning even if "://" turns up later in
    // the text.
    if (w.starts_with("///")) {
        return parse_url_rest(info, "name", w.substr(3));
    }
    size_t sep = w.find("://");
    if (sep != string_view::npos) {
        return parse_url_rest(info, w.substr(0, sep), w.substr(sep + 3));
    }
    return parse_plain_path(info, w);
}

// out must have room for 4096 bytes. The result is 0 even for text that does not parse; a plain
// path yields "file" and a "///" text yields "name".
int url_get_scheme(const char* text, char* out)
{
    url_info info;
    char buf[URL_BUF_SIZE];
    url_parser(&info, buf, sizeof buf, text);
    copy_strict(out, 4096, info.scheme);
    return 0;
}

// out must have room for 4096 bytes. Returns -1 when the host is empty, as it is for a plain path,
// with out then holding the empty text.
int url_get_host(const char* text, char* out)
{
    url_info info;
    char buf[URL_BUF_SIZE];
    url_parser(&info, buf, sizeof buf, text);
    copy_strict(out, 4096, info.host);
    return info.host[0] == 0 ? -1 : 0;
}

int url_get_path(const char* text, char* out, uint64_t size)
{
    url_info info;
    char buf[URL_BUF_SIZE];
    url_parser(&info, buf, sizeof buf, text);
    if (copy_strict(out, size, info.path) != 0) {
        return -1;
    }
    return info.path[0] == 0 ? -1 : 0;
}

// Maps the scheme to a type without regard to case, the TLS variants sharing the type of their
// plain form. A plain path is URL_TYPE_FILE, and a scheme outside the table, such as "tcp", is
// URL_TYPE_OTHER.
int url_get_type(const char* text)
{
    // The size must match the 4096 bytes that url_get_scheme assumes for its output.
    char scheme[4096];
    url_get_scheme(text, scheme);
    struct row {
        const char* name;
        int type;
    };
    static constexpr row rows[] = {
        {"file", URL_TYPE_FILE}, {"http", URL_TYPE_HTTP}, {"https", URL_TYPE_HTTP},
        {"zqp", URL_TYPE_ZQP},   {"zqps", URL_TYPE_ZQP},  {"ftp", URL_TYPE_FTP},
        {"ftps", URL_TYPE_FTP},  {"dev", URL_TYPE_DEV},   {"net", URL_TYPE_NET},
        {"name", URL_TYPE_NAME},
    };
    for (const row& r : rows) {
        if (strcasecmp(scheme, r.name) == 0) {
            return r.type;
        }
    }
    return URL_TYPE_OTHER;
}

// An explicit port wins. Otherwise "http" gives 80 and "https" 443, and 0 means that no default is
// known here.
uint16_t url_get_port(const url_info* info)
{
    if (info->port != 0) {
        return info->port;
    }
    if (info->scheme != nullptr && strcasecmp(info->scheme, "http") == 0) {
        return 80;
    }
    if (info->scheme != nullptr && strcasecmp(info->scheme, "https") == 0) {
        return 443;
    }
    return 0;
}

// str_is_in_list reports a hit as 0, hence the comparison. A scheme added to the TLS list below
// belongs in this list as well.
bool url_is_tcp(const url_info* info)
{
    return info->scheme != nullptr && str_is_in_list(info->scheme, "tcp|tcps|http|https|zqp|zqps", '|') == 0;
}

bool url_is_tls(const url_info* info)
{
    return info->scheme != nullptr && str_is_in_list(info->scheme, "tcps|https|zqps", '|') == 0;
}

// Normalizes a copy first, so "http:\\h" counts as a URL here just as it does in the parser. Only
// "://" is looked for, so a "///name" text is a plain path by this test.
bool url_is_plain_path(const char* text)
{
    if (text == nullptr) {
        return true;
    }
    char work[URL_BUF_SIZE];
    copy_strict(work, sizeof work, text);
    url_str_normalize(work);
    return strstr(work, "://") == nullptr;
}

// Works in place and returns its argument. Quotes go first, then each backslash becomes "/", so
// "C:\a" reads "C:/a". The text must be writable.
char* url_str_normalize(char* text)
{
    if (text == nullptr) {
        return nullptr;
    }
    str_unquote(text);
    for (char* p = text; *p != 0; p++) {
        if (*p == '\\') {
            *p = '/';
        }
    }
    return text;
}

// Splits "///sess/a/b" into name "sess" and rest "a/b", or "/a/b" when keep_slash is set. Text
// without the leading "///" gets an empty name and is returned whole, normalized, in rest. Both
// output buffers must have URL_BUF_SIZE bytes.
int url_split_name(const char* text, char* name, char* rest, int keep_slash)
{
    char work[URL_BUF_SIZE];
    copy_strict(work, sizeof work, text != nullptr ? text : "");
    url_str_normalize(work);
    string_view w(work);
    if (!w.starts_with("///")) {
        name[0] = 0;
        copy_strict(rest, URL_BUF_SIZE, w);
        return 0;
    }
    string_view r = w.substr(3);
    size_t slash = r.find('/');
    if (slash == string_view::npos) {
        copy_strict(name, URL_BUF_SIZE, r);
        copy_strict(rest, URL_BUF_SIZE, keep_slash ? "" : "/");
        return 0;
    }
    copy_strict(name, URL_BUF_SIZE, r.substr(0, slash));
    copy_strict(rest, URL_BUF_SIZE, keep_slash ? r.substr(slash) : r.substr(slash + 1));
    return 0;
}

// Matches one digit followed by ":", as in "0:/dir". On empty text the digit test fails first, so
// text[1] is not read beyond the NUL.
bool str_has_drv_prefix(const char* text)
{
    return text != nullptr && isdigit(static_cast<unsigned char>(text[0])) && text[1] == ':';
}

// A rough test by counting colons: "::1" has two and passes, while "h:80" has one and does not.
// The rest of the text is not checked.
bool str_is_ipv6(const char* text)
{
    if (text == nullptr) {
        return false;
    }
    int n = 0;
    for (const char* p = text; *p != 0; p++) {
        n += *p == ':';
    }
    return n >= 2;
}

// ---- formatting ----

char* url_fmt(const url_info* info, char* out)
{
    std::string s;
    if (strcmp(info->scheme, "file") == 0) {
        s.append(info->scheme).append("://").append(info->path);
    } else {
        s.append(info->scheme).append("://");
        // A password is kept even without a user name, so the text parses back the same.
        if (info->user[0] != 0 || info->password[0] != 0) {
            s.append(info->user);
            if (info->password[0] != 0) {
                s.append(":").append(info->password);
            }
            s.append("@");
        }
        // A host holding ":" (an IPv6 address) gets its brackets back.
        if (strchr(info->host, ':') != nullptr) {
            s.append("[").append(info->host).append("]");
        } else {
            s.append(info->host);
        }
        // Only the stored port is written, not the default that url_get_port would supply, so a
        // URL given without a port stays without one.
        if (info->port != 0) {
            s.append(":").append(std::to_string(info->port));
        }
        s.append(info->path);
        if (info->query[0] != 0) {
            s.append("?").append(info->query);
        }
        if (info->fragment[0] != 0) {
            s.append("#").append(info->fragment);
        }
    }
    copy_strict(out, URL_BUF_SIZE, s);
    return out;
}

char* url_safe_hide_fmt(const char* text, char* out)
{
    hard_assert(out!=NULL);
    if (text == nullptr) {
        out[0] = 0;
        return out;
    }
    url_info info;
    char buf[URL_BUF_SIZE];
    url_parser(&info, buf, sizeof buf, text);
    std::string s;
    // A plain path gets no prefix, so it is logged in the form in which it was given.
    if (strcmp(info.scheme, "file") == 0) {
    } else if (strcmp(info.scheme, "name") == 0) {
        s.append("///");
    } else {
        // Text before "://" that is no scheme (it may hold a "?" and query items) is not shown.
        s.append(is_scheme_token(info.scheme) ? info.scheme : "scheme").append("://");
    }
    if (info.user[0] != 0) {
        s.append(info.password[0] != 0 ? "user:pwd@" : "user@");
    }
    if (info.host[0] != 0) {
        s.append("host");
    }
    if (info.port != 0) {
        s.append(":port");
    }
    s.append(info.path);
    if (info.query[0] != 0) {
        s.append("?").append(hide_query(info.query));
    }
    if (info.fragment[0] != 0) {
        s.append("#hash");
    }
    copy_strict(out, URL_BUF_SIZE, s);
    return out;
}

// ---- query parameters ----

namespace {

enum class lookup_rc { found, absent };

// Raw value of key in text: items up to the next character of delims, each a key, sep and a
// value; key and value trimmed. An empty item or one without sep is skipped; an item longer
// than URL_MAX_TOKEN ends the search.
lookup_rc args_lookup(string_view text, const char* delims, char sep, string_view key,
                      string_view* value)
{
    size_t pos = 0;
    for (;;) {
        size_t end = text.find_first_of(delims, pos);
        string_view tok = text.substr(pos, end == string_view::npos ? string_view::npos : end - pos);
        if (tok.size() > URL_MAX_TOKEN) {
            // The head of the item is not shown: it may be a secret value.
            log_err("need_len=%d req_len=%d\n", static_cast<int>(tok.size() + 1),
                    static_cast<int>(URL_BUF_SIZE));
            return lookup_rc::absent;
        }
        // Only the first sep splits, so a value may hold more of them: "a=b=c" gives "b=c".
        size_t eq = tok.find(sep);
        if (eq != string_view::npos && trim_view(tok.substr(0, eq)) == key) {
            *value = trim_view(tok.substr(eq + 1));
            return lookup_rc::found;
        }
        if (end == string_view::npos) {
            return lookup_rc::absent;
        }
        // A trailing delimiter makes pos equal to the size of text, which substr accepts; the last
        // item is then empty and the search ends.
        pos = end + 1;
    }
}

// The query part of a URL text: after the first "?", or the whole text.
string_view query_part(const char* url)
{
    const char* q = strchr(url, '?');
    return q != nullptr ? string_view(q + 1) : string_view(url);
}

// Decoded value of key in the query of url; false when url or key is NULL or the key is absent.
// A value that does not fit out leaves out empty (and counts as found).
bool query_get(const char* url, const char* key, char* out, uint64_t size)
{
    if (url == nullptr || key == nullptr) {
        return false;
    }
    string_view raw;
    if (args_lookup(query_part(url), "&", '=', key, &raw) != lookup_rc::found) {
        return false;
    }
    char rawbuf[URL_BUF_SIZE];
    char dec[URL_BUF_SIZE];
    // Cannot overflow: the item was at most URL_MAX_TOKEN characters and the value is shorter than
    // its item. Decoding never lengthens text, so dec is large enough too.
    copy_strict(rawbuf, sizeof rawbuf, raw);
    if (str_unescape_url_args(rawbuf, dec, sizeof dec) != 0) {
        dec[0] = 0;
    }
    copy_strict(out, size, dec);
    return true;
}

bool has_any_of(string_view s, string_view set)
{
    return s.find_first_of(set) != string_view::npos;
}

// Logs a refused edit. The URL goes through url_safe_hide_fmt and the value of a secret key is
// left blank, because both may carry credentials.
void set_query_fail(const char* url, const char* key, const char* value, int escape, uint32_t mode,
                    const char* msg)
{
    char hidden[URL_BUF_SIZE];
    url_safe_hide_fmt(url, hidden);
    bool secret = key != nullptr && is_secret_key(key);
    log_err("url=[%s] key=[%s] val=[%s] escape=[%d] mode=[%s] error: %s\n", hidden,
            key != nullptr ? key : "", secret || value == nullptr ? "" : value, escape,
            url_set_query_mode_name(mode), msg);
}

// Builds the edited URL text; false when it cannot be.
bool build_set_query(const char* url, string_view key, string_view val, uint32_t mode,
                     std::string* out)
{
    string_view u(url);
    size_t q = u.find('?');
    // With no query, or nothing after the "?", there is no item to match. The base is taken
    // without its "?", so a mode that adds nothing turns "p?" into "p".
    if (q == string_view::npos || q + 1 == u.size()) {
        string_view base = u.substr(0, q);
        out->assign(base);
        if (mode == set_always || mode == set_not_exist) {
            out->append("?").append(key).append("=").append(val);
        }
        return true;
    }
    out->assign(u.substr(0, q));
    string_view query = u.substr(q + 1);
    bool matched = false;
    // Tracks the first item written, not the first one read: deleting a from "p?a=1&b=2" must give
    // "p?b=2", and deleting the only item must leave no "?" at all.
    bool first = true;
    auto write = [&](string_view item) {
        out->push_back(first ? '?' : '&');
        out->append(item);
        first = false;
    };
    size_t pos = 0;
    for (;;) {
        size_t amp = query.find('&', pos);
        string_view item = query.substr(pos, amp == string_view::npos ? string_view::npos : amp - pos);
        size_t eq = item.find('=');
        // Items match the way the getters read them: the trimmed text before the first "=".
        bool match = eq != string_view::npos && trim_view(item.substr(0, eq)) == key;
        // No branch here writes anything for del_exist, and that is how the item gets deleted.
        if (match) {
            matched = true;
            if (mode == set_always || mode == set_exist) {
                out->push_back(first ? '?' : '&');
                out->append(key).append("=").append(val);
                first = false;
            } else if (mode == set_not_exist) {
                write(item);
            }
        } else {
            write(item);
        }
        if (amp == string_view::npos) {
            break;
        }
        pos = amp + 1;
    }
    if (!matched && (mode == set_always || mode == set_not_exist)) {
        out->push_back(first ? '?' : '&');
        out->append(key).append("=").append(val);
    }
    return true;
}

}  // namespace

// True for "key=" with an empty value, but not for a bare "key" without "=".
bool url_has_query(const char* url, const char* key)
{
    if (url == nullptr || key == nullptr) {
        return false;
    }
    string_view raw;
    return args_lookup(query_part(url), "&", '=', key, &raw) == lookup_rc::found;
}

// The default applies only when the key is absent. A key that is present with an empty value, or
// with one too long for out, leaves out empty.
char* url_get_query(const char* url, const char* key, const char* def, char* out, uint64_t size)
{
    if (!query_get(url, key, out, size)) {
        copy_strict(out, size, def != nullptr ? def : "");
    }
    return out;
}

// Here an empty value also gives the default, unlike in url_get_query. So does a decoded value of
// 64 characters or more, because query_get then leaves v empty.
int32_t url_get_query_int(const char* url, const char* key, int32_t def)
{
    char v[64];
    if (!query_get(url, key, v, sizeof v) || v[0] == 0) {
        return def;
    }
    return str_atoi(v);
}

int64_t url_get_query_ll(const char* url, const char* key, int64_t def)
{
    char v[64];
    if (!query_get(url, key, v, sizeof v) || v[0] == 0) {
        return def;
    }
    return str_atoll(v);
}

// Same rules as the integer getters, but the number is read by str_atosize.
uint64_t url_get_query_size(const char* url, const char* key, uint64_t def)
{
    char v[64];
    if (!query_get(url, key, v, sizeof v) || v[0] == 0) {
        return def;
    }
    return str_atosize(v);
}

// Takes the query itself, without searching for a "?". Unlike url_get_query it reports an absent
// key or a value that does not fit as -1; for an absent key out is not touched.
int url_args_get(const char* query, const char* key, char* out, uint64_t size)
{
    if (query == nullptr || key == nullptr) {
        return -1;
    }
    string_view raw;
    if (args_lookup(query, "&", '=', key, &raw) != lookup_rc::found) {
        return -1;
    }
    char rawbuf[URL_BUF_SIZE];
    char dec[URL_BUF_SIZE];
    copy_strict(rawbuf, sizeof rawbuf, raw);
    if (str_unescape_url_args(rawbuf, dec, sizeof dec) != 0) {
        return -1;
    }
    return copy_strict(out, size, dec);
}

// Reads "key = [value]" from text with one item per line and returns what stands between the
// brackets, without decoding it. On failure out is left as it was.
int str_kv_get_bracket(const char* text, const char* key, char* out, uint64_t size)
{
    if (text == nullptr || key == nullptr) {
        return -1;
    }
    string_view raw;
    if (args_lookup(text, "\n", '=', key, &raw) != lookup_rc::found) {
        return -1;
    }
    // First "[" to last "]", so the value may itself hold brackets: "[a]b]" gives "a]b".
    size_t open = raw.find('[');
    size_t close = raw.rfind(']');
    if (open == string_view::npos || close == string_view::npos || close < open) {
        return -1;
    }
    string_view part = raw.substr(open + 1, close - open - 1);
    if (out == nullptr || part.size() + 1 > size) {
        return -1;
    }
    if (!part.empty()) {
        memcpy(out, part.data(), part.size());
    }
    out[part.size()] = 0;
    return 0;
}

// The general lookup with the caller's own delimiters and separator. Each character of delims ends
// an item, and the value is returned trimmed but still escaped.
int url_args_get_imp(const char* text, const char* delims, char sep, const char* key, char* out,
                     uint64_t size)
{
    if (text == nullptr || delims == nullptr || key == nullptr) {
        return -1;
    }
    string_view raw;
    if (args_lookup(text, delims, sep, key, &raw) != lookup_rc::found) {
        return -1;
    }
    return copy_strict(out, size, raw);
}

int url_args_find(const char* text, const char* delims, const char* key, char* out, uint64_t size)
{
    return url_args_get_imp(text, delims, '=', key, out, size);
}

// ---- editing ----

const char* url_set_query_mode_name(uint32_t mode)
{
    switch (mode) {
    case set_always:
        return "set_always";
    case set_not_exist:
        return "set_not_exist";
    case set_exist:
        return "set_exist";
    case del_exist:
        return "del_exist";
    default:
        return "unknown";
    }
}

// Sets, adds or deletes a query item, as mode says. url must be a buffer of URL_BUF_SIZE bytes
// holding NUL-terminated text. Each failure is logged through set_query_fail, returns -1 and
// leaves url unchanged. A mode that finds nothing to do, such as set_exist on a missing key, still
// returns 0.
int url_set_query(char* url, const char* key, const char* value, int escape, uint32_t mode)
{
    char msg[4096];
    auto fail = [&](const char* m) {
        set_query_fail(url, key, value, escape, mode, m);
        return -1;
    };
    if (url == nullptr) {
        return fail("url cannot be null");
    }
    if (key == nullptr || value == nullptr) {
        return fail("key or val cannot be null");
    }
    if (key[0] == 0) {
        return fail("key cannot be empty");
    }
    // Keys are written without escaping, so a "=" or "&" in one would change how the items split
    // when the URL is read again.
    if (has_any_of(key, url_key_set)) {
        snprintf(msg, sizeof msg, "key cannot contain [%s]", url_key_set);
        return fail(msg);
    }
    // The range test relies on set_always being the lowest mode value and del_exist the highest.
    if (mode < set_always || mode > del_exist) {
        return fail("mode unknown");
    }
    char esc[URL_BUF_SIZE];
    if (escape) {
        if (str_escape_url_args(value, esc, sizeof esc) != 0) {
            return fail("val too long");
        }
    } else {
        // Without escaping, an "&" in the value would end the item early and start another one.
        if (strchr(value, '&') != nullptr) {
            snprintf(msg, sizeof msg, "escape_val cannot contain [%s]", "&");
            return fail(msg);
        }
        if (copy_strict(esc, sizeof esc, value) != 0) {
            return fail("val too long");
        }
    }
    // A deletion does not use the value, so only the other modes need a non-empty one.
    if (esc[0] == 0 && mode != del_exist) {
        return fail("val cannot be empty");
    }
    // Built apart from url because build_set_query reads views into url while it writes its
    // output.
    std::string next;
    try {
        build_set_query(url, key, esc, mode, &next);
    } catch (const std::bad_alloc&) {
        return fail("memory allocation failed");
    }
    // An edited URL that does not fit is refused; the old one stays.
    if (next.size() >= URL_BUF_SIZE) {
        return fail("url too long");
    }
    memcpy(url, next.data(), next.size());
    url[next.size()] = 0;
    return 0;
}

int url_set_query_mode(char* url, const char* key, const char* value, uint32_t mode)
{
    return url_set_query(url, key, value, 1, mode);
}

int url_set_query_str(char* url, const char* key, const char* value)
{
    return url_set_query(url, key, value, 1, set_always);
}

int url_set_query_str2(char* url, const char* key, const char* value)
{
    return url_set_query(url, key, value, 1, set_always);
}

int url_set_query_int_mode(char* url, const char* key, int32_t value, uint32_t mode)
{
    // 32 bytes suffice: the longest int32_t text is "-2147483648", 11 characters, and the longest
    // int64_t text has 20.
    char v[32];
    snprintf(v, sizeof v, "%d", value);
    return url_set_query(url, key, v, 1, mode);
}

int url_set_query_ll_mode(char* url, const char* key, int64_t value, uint32_t mode)
{
    char v[32];
    snprintf(v, sizeof v, "%lli", static_cast<long long>(value));
    return url_set_query(url, key, v, 1, mode);
}

int url_set_query_int(char* url, const char* key, int32_t value)
{
    return url_set_query_int_mode(url, key, value, set_always);
}

int url_set_query_ll(char* url, const char* key, int64_t value)
{
    return url_set_query_ll_mode(url, key, value, set_always);
}

int url_set_query_base64(char* url, const char* key, const char* text)
{
    // Passes the null on so that url_set_query logs it and returns -1; strlen below must not see
    // it.
    if (text == nullptr) {
        return url_set_query_str2(url, key, text);
    }
    char enc[URL_BUF_SIZE];
    // The length includes the terminating NUL, so the decoded bytes are already a complete C
    // string.
    if (str_base64_encode_url(text, strlen(text) + 1, enc, sizeof enc) < 0) {
        return -1;
    }
    return url_set_query_str2(url, key, enc);
}

// Removes each item with this key. A key that is not there is no error and gives 0.
int url_del_query(char* url, const char* key)
{
    return url_set_query(url, key, "", 1, del_exist);
}

// Appends item as it stands, with neither escaping nor a search for the same key: "p?b=2" and
// "a=1" give "p?b=2&a=1". url must have URL_BUF_SIZE bytes and is unchanged on failure.
int url_add_query(char* url, const char* item)
{
    chk_assert(url != nullptr && item != nullptr, -1);
    std::string next(url);
    next.append(strchr(url, '?') == nullptr ? "?" : "&").append(item);
    if (next.size() >= URL_BUF_SIZE) {
        log_err("buf_size=%lu need_size=%lu\n", static_cast<unsigned long>(URL_BUF_SIZE),
                static_cast<unsigned long>(next.size() + 1));
        return -1;
    }
    memcpy(url, next.c_str(), next.size() + 1);
    return 0;
}

int url_add_path(char* url, const char* element)
{
    chk_assert(url != nullptr && element != nullptr, -1);
    string_view u(url);
    // A query must stay behind the path, so the element goes in front of the "?": "h/p?x=1" and
    // "q" give "h/p/q?x=1".
    size_t q = u.find('?');
    std::string next;
    if (q == string_view::npos) {
        next.assign(u).append(element);
    } else {
        next.assign(u.substr(0, q));
        if (element[0] != '/' && element[0] != '\\') {
            next.push_back('/');
        }
        next.append(element).append(u.substr(q));
    }
    if (next.size() >= URL_BUF_SIZE) {
        log_err("buf_size=%lu need_size=%lu\n", static_cast<unsigned long>(URL_BUF_SIZE),
                static_cast<unsigned long>(next.size() + 1));
        return -1;
    }
    memcpy(url, next.c_str(), next.size() + 1);
    return 0;
}

// ---- escaping ----

int str_escape_url_args(const char* value, char* out, uint64_t size)
{
    chk_assert(value != nullptr && out != nullptr, -1);
    // Starts at 1 for the NUL. "a b" needs 1 + 1 + 3 + 1 = 6 bytes for "a%20b".
    uint64_t rlen = 1;
    for (const char* p = value; *p != 0; p++) {
        rlen += url_escape_set.has(static_cast<unsigned char>(*p)) ? 3 : 1;
    }
    uint64_t bsize = size;
    // Cleared before the size check so that a failing call leaves an empty text; with size 0 there
    // is no byte to write.
    if (bsize != 0) {
        out[0] = 0;
    }
    chk_assert(rlen<=bsize, -1);
    static constexpr char hex[] = "0123456789ABCDEF";
    char* o = out;
    for (const char* p = value; *p != 0; p++) {
        auto c = static_cast<unsigned char>(*p);
        if (url_escape_set.has(c)) {
            *o++ = '%';
            *o++ = hex[c >> 4];
            *o++ = hex[c & 15];
        } else {
            *o++ = static_cast<char>(c);
        }
    }
    *o = 0;
    return 0;
}

namespace {

// Value 0 to 15 of a hexadecimal digit in either case, or -1 for other characters, the NUL
// included.
int hex_digit(char c)
{
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

}  // namespace

// Reverses str_escape_url_args and tolerates malformed escapes: "a%20b" gives "a b", "%zz" gives
// "zz", "%4gX" gives "X", and a trailing "%" or "%4" is dropped. A "+" stays a "+", since the
// escaping side writes a space as "%20". out must not be text itself, because its first byte is
// cleared before reading starts.
int str_unescape_url_args(const char* text, char* out, uint64_t size)
{
    chk_assert(text != nullptr && out != nullptr, -1);
    // The input size is enough for the output, as each step writes at most one byte for each byte
    // it reads.
    uint64_t len = strlen(text) + 1;
    uint64_t bsize = size;
    if (bsize != 0) {
        out[0] = 0;
    }
    chk_assert(len<=bsize, -1);
    char* o = out;
    const char* p = text;
    while (*p != 0) {
        if (*p != '%') {
            *o++ = *p++;
            continue;
        }
        // "%": two hexadecimal digits give the byte; anything else is dropped as described.
        int h = hex_digit(p[1]);
        // The NUL must be caught before the h < 0 case, which would step over it and read past the
        // end of text. The test of p[2] below has the same purpose.
        if (p[1] == 0) {
            break;  // incomplete escape at the end
        }
        if (h < 0) {
            *o++ = p[1];  // "%" dropped, the character kept
            p += 2;
            continue;
        }
        if (p[2] == 0) {
            break;  // incomplete escape at the end
        }
        int l = hex_digit(p[2]);
        if (l < 0) {
            p += 3;  // "%", one digit and a non-digit: all three dropped
            continue;
        }
        *o++ = static_cast<char>(h << 4 | l);
        p += 3;
    }
    *o = 0;
    return 0;
}
