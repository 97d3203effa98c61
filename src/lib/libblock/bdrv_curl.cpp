// Driver "curl": a file named by an http, https, ftp, ftps, sftp or scp URL read as a read-only
// block device through libcurl's easy interface. The open learns the size with a short first
// transfer; every read is then one byte-range request whose answer is checked to be that range.
#define LOG_TAG "block2"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <strings.h>

#include "libblock/block.h"
#include "libnet/net.h"
#include "libpal/basic/pal_err.h"
#include "libpal/basic/pal_mem.h"
#include "libpal/env/pal_env.h"
#include "libpal/string/pal_conv.h"
#include "libpal/string/pal_str.h"
#include "libpal/string/pal_url.h"
#include "libzqcli/client.h"
#include "liblog/log2.h"

namespace {

constexpr uint64_t k_url_size = 8192;
constexpr int k_probe_attempts = 5;

// Protocol bits of a URL (ASCII case-insensitive prefix).
enum : int32_t {
    CURL_P_HTTP = 1,
    CURL_P_HTTPS = 2,
    CURL_P_FTP = 4,
    CURL_P_FTPS = 8,
    CURL_P_SCP = 16,
    CURL_P_SFTP = 32,
};

int32_t curl_url_proto(const char* url) {
    static const struct {
        const char* prefix;
        int32_t bit;
    } k_protos[] = {{"ftp://", CURL_P_FTP},   {"ftps://", CURL_P_FTPS}, {"http://", CURL_P_HTTP},
                    {"https://", CURL_P_HTTPS}, {"scp://", CURL_P_SCP},   {"sftp://", CURL_P_SFTP}};
    for (const auto& p : k_protos) {
        if (strncasecmp(url, p.prefix, std::strlen(p.prefix)) == 0) return p.bit;
    }
    return -1;
}

// The program's own query keys: they tune the device and never reach a server.
constexpr const char* k_own_keys[] = {
    "alg", "key", "password", "username", "cookie", "proxy", "proxy_url", "connect_timeout", "read_timeout",
    "write_timeout", "debug", "ftpport", "flags", "vol_idx", "sector_off", "sector_size", "fsize", "wcache",
    "wcache_read", "wcache_max_size", "pack_level", "case_number", "evidence_number", "description", "examiner",
    "ewf_notes", "acquiry_os_ver", "acquiry_soft_ver"};

bool own_key(const std::string& raw_key) {
    char key[256];
    if (str_unescape_url_args(raw_key.c_str(), key, sizeof(key)) != 0) return false;
    for (const char* k : k_own_keys) {
        if (std::strcmp(k, key) == 0) return true;
    }
    return false;
}

// The query without the program's own keys.
std::string server_query(const std::string& query) {
    std::string out;
    size_t at = 0;
    while (at <= query.size()) {
        size_t end = query.find('&', at);
        if (end == std::string::npos) end = query.size();
        const std::string item = query.substr(at, end - at);
        if (!item.empty() && !own_key(item.substr(0, item.find('=')))) {
            if (!out.empty()) out += '&';
            out += item;
        }
        at = end + 1;
    }
    return out;
}

// What a read expects and what arrived.
struct curl_target {
    uint8_t* buf;
    int64_t cap;
    int64_t received;
    int64_t offset;        // first byte asked for
    bool checked;          // the answer was checked at its first body bytes
    bool ended;            // the driver ended the transfer itself (buffer full, probe done)
    bool bad_range;        // the server's answer is not the range asked for
    // Of the last response's header.
    bool range_seen;
    int64_t range_start;
    int64_t range_total;
};

struct curl_state {
    CURL* h;
    int32_t connect_timeout;
    int32_t read_timeout;
    conf_proxy proxy;
    char* cookie;
    char* username;
    char* password;
    char* ftpport;
    int32_t debug;
    curl_target t;
    int32_t proto;
    uint8_t tls;
    bool probing;
    int64_t fsize;
    net_cancel_ops* cancel;   // the copy engine's cancel record of the device, or NULL
    curl_slist* headers;
    char url[k_url_size];
    char proxy_text[1100];
    char known_hosts[4096];
    char ca_file[4096];
    char shown[k_url_size];   // the name as logs show it
};

// libcurl is loaded by the first open of a URL, not linked: linked, it and the thirty-odd
// libraries it needs (TLS, SSH, Kerberos, LDAP) would be loaded and bound at every start of the
// program, a few milliseconds even for a copy between local files.
constexpr const char* k_curl_lib = "libcurl.so.4";

struct curl_lib {
    CURLcode (*global_init)(long flags);
    void (*global_cleanup)();
    CURL* (*easy_init)();
    CURLcode (*easy_setopt)(CURL* h, CURLoption option, ...);
    CURLcode (*easy_perform)(CURL* h);
    CURLcode (*easy_getinfo)(CURL* h, CURLINFO info, ...);
    const char* (*easy_strerror)(CURLcode code);
    void (*easy_cleanup)(CURL* h);
    curl_slist* (*slist_append)(curl_slist* list, const char* text);
    void (*slist_free_all)(curl_slist* list);
    CURLU* (*url)();
    void (*url_cleanup)(CURLU* u);
    CURLUcode (*url_set)(CURLU* u, CURLUPart part, const char* text, unsigned int flags);
    CURLUcode (*url_get)(const CURLU* u, CURLUPart part, char** text, unsigned int flags);
    void (*free)(void* p);
};

// Filled once under g_global_lock before g_global_started is set; every use follows an open.
curl_lib g_curl{};

std::mutex g_global_lock;
bool g_global_started = false;

template <class F>
bool curl_bind(void* lib, const char* name, F* fn) {
    *fn = bd_fn_cast<F>(os_dlsym(lib, name));
    return *fn != nullptr;
}

// Loads libcurl and finds its calls; the library stays loaded until the process ends.
bool curl_load(bd_dev* dev) {
    void* lib = os_dlopen2(k_curl_lib);
    if (lib == nullptr) {
        ERRP_SET(&dev->errp, -1, "%s not loaded: %s", k_curl_lib, os_dlopen2_error());
        return false;
    }
    curl_lib c{};
    const bool ok = curl_bind(lib, "curl_global_init", &c.global_init) &&
                    curl_bind(lib, "curl_global_cleanup", &c.global_cleanup) &&
                    curl_bind(lib, "curl_easy_init", &c.easy_init) && curl_bind(lib, "curl_easy_setopt", &c.easy_setopt) &&
                    curl_bind(lib, "curl_easy_perform", &c.easy_perform) &&
                    curl_bind(lib, "curl_easy_getinfo", &c.easy_getinfo) &&
                    curl_bind(lib, "curl_easy_strerror", &c.easy_strerror) &&
                    curl_bind(lib, "curl_easy_cleanup", &c.easy_cleanup) &&
                    curl_bind(lib, "curl_slist_append", &c.slist_append) &&
                    curl_bind(lib, "curl_slist_free_all", &c.slist_free_all) && curl_bind(lib, "curl_url", &c.url) &&
                    curl_bind(lib, "curl_url_cleanup", &c.url_cleanup) && curl_bind(lib, "curl_url_set", &c.url_set) &&
                    curl_bind(lib, "curl_url_get", &c.url_get) && curl_bind(lib, "curl_free", &c.free);
    if (!ok) {
        ERRP_SET(&dev->errp, -1, "%s lacks a call of the easy interface", k_curl_lib);
        return false;
    }
    g_curl = c;
    return true;
}

int32_t curl_global_start(bd_dev* dev) {
    std::lock_guard<std::mutex> g(g_global_lock);
    if (g_global_started) return 0;
    if (g_curl.global_init == nullptr && !curl_load(dev)) return -2;
    if (g_curl.global_init(CURL_GLOBAL_ALL) != CURLE_OK) return -1;
    g_global_started = true;
    return 0;
}

// "Content-Range: bytes a-b/total" of an answer; a new status line starts a new answer.
size_t curl_header_cb(char* data, size_t size, size_t count, void* user) {
    auto* s = static_cast<curl_state*>(user);
    const size_t n = size * count;
    const std::string line(data, n);
    if (line.rfind("HTTP/", 0) == 0) {
        s->t.range_seen = false;
        return n;
    }
    if (strncasecmp(line.c_str(), "content-range:", 14) == 0) {
        long long a = -1, b = -1, total = -1;
        const char* v = line.c_str() + 14;
        while (*v == ' ' || *v == '\t') ++v;
        if (std::sscanf(v, "bytes %lld-%lld/%lld", &a, &b, &total) == 3) {
            s->t.range_seen = true;
            s->t.range_start = a;
            s->t.range_total = total;
        }
    }
    return n;
}

// At the first body bytes of an http(s) read: the answer must be the range asked for (206 with
// a Content-Range that starts at the offset and whose total is the size found at open), or a
// whole-file 200 for a read at offset 0.
bool curl_answer_ok(curl_state* s) {
    if ((s->proto & (CURL_P_HTTP | CURL_P_HTTPS)) == 0) return true;
    long code = 0;
    g_curl.easy_getinfo(s->h, CURLINFO_RESPONSE_CODE, &code);
    if (code == 206)
        return s->t.range_seen && s->t.range_start == s->t.offset && s->t.range_total == s->fsize;
    return code == 200 && s->t.offset == 0;
}

size_t curl_write_cb(char* data, size_t size, size_t count, void* user) {
    auto* s = static_cast<curl_state*>(user);
    const size_t n = size * count;
    if (s->probing) {
        // The size is known from the header: the body is not needed.
        s->t.ended = true;
        return 0;
    }
    if (!s->t.checked) {
        s->t.checked = true;
        if (!curl_answer_ok(s)) {
            s->t.bad_range = true;
            return 0;
        }
    }
    const int64_t room = s->t.cap - s->t.received;
    const size_t take = std::min<size_t>(n, static_cast<size_t>(std::max<int64_t>(room, 0)));
    if (take > 0) std::memcpy(s->t.buf + s->t.received, data, take);
    s->t.received += static_cast<int64_t>(take);
    if (take < n || s->t.received == s->t.cap) {
        // A whole-file answer at offset 0 goes on past the buffer: end it here.
        if (take < n || (s->proto & (CURL_P_HTTP | CURL_P_HTTPS)) != 0) {
            s->t.ended = true;
            return take < n ? 0 : n;
        }
    }
    return n;
}

// Ends a transfer when the device's cancel record asks; libcurl calls it at least once a second.
int curl_progress_cb(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* s = static_cast<curl_state*>(user);
    return s->cancel != nullptr && net_cancel_requested(s->cancel, 0) ? 1 : 0;
}

// libcurl's verbose lines into the log, with every credential blanked.
void curl_log_line(std::string line) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    static const char* const k_secret_headers[] = {"authorization:", "proxy-authorization:", "cookie:",
                                                   "set-cookie:"};
    for (const char* hname : k_secret_headers) {
        const size_t n = std::strlen(hname);
        if (strncasecmp(line.c_str(), hname, n) == 0) {
            line = line.substr(0, n) + " ...";
            break;
        }
    }
    if (strncasecmp(line.c_str(), "PASS ", 5) == 0) line = "PASS ...";
    log_dbg("curl: %s\n", line.c_str());
}

int curl_debug_cb(CURL*, curl_infotype type, char* data, size_t size, void*) {
    if (type != CURLINFO_TEXT && type != CURLINFO_HEADER_IN && type != CURLINFO_HEADER_OUT) return 0;
    const std::string text(data, size);
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        curl_log_line(text.substr(at, end - at));
        at = end + 1;
    }
    return 0;
}

// sftp and scp: only a host key that the user's known_hosts holds for the host is accepted.
int curl_ssh_key_cb(CURL*, const curl_khkey*, const curl_khkey*, curl_khmatch match, void*) {
    if (match == CURLKHMATCH_OK) return CURLKHSTAT_FINE;
    log_err("ssh host key %s: refused\n", match == CURLKHMATCH_MISMATCH ? "changed" : "unknown");
    return CURLKHSTAT_REJECT;
}

const char* curl_protocols(int32_t proto) {
    switch (proto) {
    case CURL_P_HTTP:
        return "http,https";
    case CURL_P_HTTPS:
        return "https";
    case CURL_P_FTP:
        return "ftp";
    case CURL_P_FTPS:
        return "ftps";
    case CURL_P_SCP:
        return "scp";
    default:
        return "sftp";
    }
}

// The options of a handle (probe and reading handle alike); false with the device's error.
bool curl_set_options(curl_state* s, CURL* h, bd_dev* dev) {
    CURLcode rc = CURLE_OK;
    auto set = [&rc](CURLcode r) {
        if (rc == CURLE_OK) rc = r;
    };
    set(g_curl.easy_setopt(h, CURLOPT_URL, s->url));
    if (s->tls) {
        set(g_curl.easy_setopt(h, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_DEFAULT)));
        set(g_curl.easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L));
        set(g_curl.easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L));
        if (s->ca_file[0] != '\0') set(g_curl.easy_setopt(h, CURLOPT_CAINFO, s->ca_file));
    }
    if (s->proto == CURL_P_SCP || s->proto == CURL_P_SFTP) {
        set(g_curl.easy_setopt(h, CURLOPT_SSH_KNOWNHOSTS, s->known_hosts));
        set(g_curl.easy_setopt(h, CURLOPT_SSH_KEYFUNCTION, curl_ssh_key_cb));
    }
    // A custom Cookie header: libcurl sends it only to the URL's own host, also after redirects.
    if (s->headers != nullptr) set(g_curl.easy_setopt(h, CURLOPT_HTTPHEADER, s->headers));
    set(g_curl.easy_setopt(h, CURLOPT_CONNECTTIMEOUT, static_cast<long>(s->connect_timeout)));
    set(g_curl.easy_setopt(h, CURLOPT_TIMEOUT, static_cast<long>(s->read_timeout)));
    set(g_curl.easy_setopt(h, CURLOPT_AUTOREFERER, 1L));
    set(g_curl.easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L));
    set(g_curl.easy_setopt(h, CURLOPT_MAXREDIRS, 16L));
    set(g_curl.easy_setopt(h, CURLOPT_NOSIGNAL, 1L));
    set(g_curl.easy_setopt(h, CURLOPT_FAILONERROR, 1L));
    set(g_curl.easy_setopt(h, CURLOPT_WRITEFUNCTION, curl_write_cb));
    set(g_curl.easy_setopt(h, CURLOPT_WRITEDATA, s));
    set(g_curl.easy_setopt(h, CURLOPT_PRIVATE, s));
    set(g_curl.easy_setopt(h, CURLOPT_HEADERFUNCTION, curl_header_cb));
    set(g_curl.easy_setopt(h, CURLOPT_HEADERDATA, s));
    set(g_curl.easy_setopt(h, CURLOPT_NOPROGRESS, 0L));
    set(g_curl.easy_setopt(h, CURLOPT_XFERINFOFUNCTION, curl_progress_cb));
    set(g_curl.easy_setopt(h, CURLOPT_XFERINFODATA, s));
    if (s->username != nullptr) set(g_curl.easy_setopt(h, CURLOPT_USERNAME, s->username));
    if (s->password != nullptr) set(g_curl.easy_setopt(h, CURLOPT_PASSWORD, s->password));
    if ((s->proto & (CURL_P_FTP | CURL_P_FTPS)) != 0 && s->ftpport != nullptr)
        set(g_curl.easy_setopt(h, CURLOPT_FTPPORT, s->ftpport));
    // Always set: an empty proxy keeps libcurl from taking one from its own environment rules.
    set(g_curl.easy_setopt(h, CURLOPT_PROXY, s->proxy_text));
    if (s->proxy_text[0] != '\0') {
        const long type = s->proxy.type == CONF_PROXY_SOCKS5   ? CURLPROXY_SOCKS5
                          : s->proxy.type == CONF_PROXY_SOCKS4 ? CURLPROXY_SOCKS4
                                                               : CURLPROXY_HTTP;
        set(g_curl.easy_setopt(h, CURLOPT_PROXYTYPE, type));
        if (s->proxy.user[0] != '\0') set(g_curl.easy_setopt(h, CURLOPT_PROXYUSERNAME, s->proxy.user));
        if (s->proxy.pwd[0] != '\0') set(g_curl.easy_setopt(h, CURLOPT_PROXYPASSWORD, s->proxy.pwd));
        if (s->tls) set(g_curl.easy_setopt(h, CURLOPT_HTTPPROXYTUNNEL, 1L));
    }
    set(g_curl.easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https,ftp,ftps,scp,sftp"));
    // https redirects only to https; every other scheme stays itself.
    set(g_curl.easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, curl_protocols(s->proto)));
    if (s->debug != 0) {
        set(g_curl.easy_setopt(h, CURLOPT_DEBUGFUNCTION, curl_debug_cb));
        set(g_curl.easy_setopt(h, CURLOPT_VERBOSE, 1L));
    }
    if (rc != CURLE_OK) {
        ERRP_SET(&dev->errp, -1, "%s", g_curl.easy_strerror(rc));
        return false;
    }
    return true;
}

void curl_state_free(curl_state* s) {
    if (s == nullptr) return;
    if (s->h != nullptr) g_curl.easy_cleanup(s->h);
    g_curl.slist_free_all(s->headers);
    os_free(s->cookie);
    os_free(s->ftpport);
    if (s->password != nullptr) explicit_bzero(s->password, std::strlen(s->password));
    os_free(s->username);
    os_free(s->password);
    explicit_bzero(s, sizeof(*s));
    os_free(s);
}

// A time-out query value: a positive integer, else the default.
int32_t curl_timeout(const char* query, const char* key, int32_t def) {
    char v[64];
    if (url_args_get(query, key, v, sizeof(v)) != 0) return def;
    char* end = nullptr;
    const long x = std::strtol(v, &end, 10);
    return end != v && *end == '\0' && x > 0 && x <= 86400 ? static_cast<int32_t>(x) : def;
}

char* query_dup(const char* query, const char* key) {
    char v[k_url_size];
    if (url_args_get(query, key, v, sizeof(v)) != 0) return nullptr;
    return os_strdup(v);
}

// Applies the URL and its query to the state: credentials (the query's win over the URL's),
// time-outs, proxy, cookie; the URL handed to libcurl keeps only the server's own query items
// of an http(s) URL and no credentials.
bool curl_parse_name(curl_state* s, const char* name, bd_dev* dev) {
    CURLU* u = g_curl.url();
    if (u == nullptr) {
        ERRP_SET0(&dev->errp, -8);
        return false;
    }
    bool ok = false;
    char* text = nullptr;
    std::string query;
    do {
        if (g_curl.url_set(u, CURLUPART_URL, name, CURLU_NON_SUPPORT_SCHEME | CURLU_PATH_AS_IS) != CURLUE_OK) {
            ERRP_SET(&dev->errp, -2, "url [%s] invalid", s->shown);
            break;
        }
        if (g_curl.url_get(u, CURLUPART_USER, &text, CURLU_URLDECODE) == CURLUE_OK && text[0] != '\0')
            s->username = os_strdup(text);
        g_curl.free(text);
        text = nullptr;
        if (g_curl.url_get(u, CURLUPART_PASSWORD, &text, CURLU_URLDECODE) == CURLUE_OK && text[0] != '\0')
            s->password = os_strdup(text);
        g_curl.free(text);
        text = nullptr;
        if (g_curl.url_get(u, CURLUPART_QUERY, &text, 0) == CURLUE_OK) query = text;
        g_curl.free(text);
        text = nullptr;
        const char* q = query.c_str();
        s->connect_timeout = curl_timeout(q, "connect_timeout", ZQ_DEF_CONNECT_TIMEOUT_S);
        s->read_timeout = curl_timeout(q, "read_timeout", ZQ_DEF_READ_TIMEOUT_S);
        char proxy_name[256] = {0};
        char proxy_b64[k_url_size] = {0};
        char proxy_url[k_url_size] = {0};
        if (url_args_get(q, "proxy", proxy_name, sizeof(proxy_name)) != 0 && url_has_query(q, "proxy")) {
            ERRP_SET(&dev->errp, -2, "url param proxy is longer than %d characters", static_cast<int>(sizeof(proxy_name) - 1));
            break;
        }
        if (url_args_get(q, "proxy_url", proxy_b64, sizeof(proxy_b64)) == 0 && proxy_b64[0] != '\0' &&
            str_base64_decode(proxy_b64, proxy_url, sizeof(proxy_url) - 1) < 0) {
            ERRP_SET(&dev->errp, -2, "proxy_url is not base64");
            break;
        }
        const int32_t pr = conf_proxy_get(proxy_url, proxy_name, &s->proxy, &dev->errp);
        explicit_bzero(proxy_url, sizeof(proxy_url));
        if (pr < 0) break;
        if (pr == 0 && s->proxy.ip[0] != '\0') {
            const bool v6 = std::strchr(s->proxy.ip, ':') != nullptr;
            str_sprintf_s(s->proxy_text, sizeof(s->proxy_text), v6 ? "[%s]:%u" : "%s:%u", s->proxy.ip, s->proxy.port);
        }
        if (char* v = query_dup(q, "username")) {
            os_free(s->username);
            s->username = v;
        }
        if (char* v = query_dup(q, "password")) {
            if (s->password != nullptr) explicit_bzero(s->password, std::strlen(s->password));
            os_free(s->password);
            s->password = v;
        }
        s->cookie = query_dup(q, "cookie");
        s->ftpport = query_dup(q, "ftpport");
        char dbg[32];
        if (url_args_get(q, "debug", dbg, sizeof(dbg)) == 0) s->debug = str_atoi(dbg);
        if (s->cookie != nullptr && s->cookie[0] != '\0' && (s->proto & (CURL_P_HTTP | CURL_P_HTTPS)) != 0) {
            const std::string hdr = std::string("Cookie: ") + s->cookie;
            s->headers = g_curl.slist_append(nullptr, hdr.c_str());
        }
        g_curl.url_set(u, CURLUPART_USER, nullptr, 0);
        g_curl.url_set(u, CURLUPART_PASSWORD, nullptr, 0);
        const std::string keep = (s->proto & (CURL_P_HTTP | CURL_P_HTTPS)) != 0 ? server_query(query) : "";
        g_curl.url_set(u, CURLUPART_QUERY, keep.empty() ? nullptr : keep.c_str(), 0);
        if (g_curl.url_get(u, CURLUPART_URL, &text, 0) != CURLUE_OK || str_safecopy(s->url, sizeof(s->url), text) != 0) {
            ERRP_SET(&dev->errp, -2, "url [%s] invalid", s->shown);
            break;
        }
        ok = true;
    } while (false);
    g_curl.free(text);
    g_curl.url_cleanup(u);
    return ok;
}

// The size probe: a transfer ended at its first body bytes; the length from its header.
bool curl_get_len(curl_state* s, bd_dev* dev, int64_t* len) {
    *len = -1;
    for (int attempt = 0; attempt < k_probe_attempts && *len < 0; ++attempt) {
        CURL* h = g_curl.easy_init();
        if (h == nullptr) {
            ERRP_SET0(&dev->errp, -8);
            return false;
        }
        s->h = h;
        s->probing = true;
        s->t = curl_target{};
        if (!curl_set_options(s, h, dev)) {
            g_curl.easy_cleanup(h);
            s->h = nullptr;
            return false;
        }
        const CURLcode rc = g_curl.easy_perform(h);
        s->probing = false;
        if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && s->t.ended)) {
            log_dbg("error: %s\n", g_curl.easy_strerror(rc));
            ERRP_SET(&dev->errp, rc == CURLE_ABORTED_BY_CALLBACK ? -40 : -1, "%s", g_curl.easy_strerror(rc));
            g_curl.easy_cleanup(h);
            s->h = nullptr;
            return false;
        }
        curl_off_t n = -1;
        const CURLcode g = g_curl.easy_getinfo(h, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &n);
        log_dbg("CONTENT_LENGTH_DOWNLOAD ret=%d d=%ld\n", static_cast<int>(g), static_cast<long>(n));
        if (g == CURLE_OK && n >= 0) *len = n;
        g_curl.easy_cleanup(h);
        s->h = nullptr;
    }
    return true;
}

int bdrv_curl_probe(const char* path, int32_t oflag, void* user_data) {
    (void)oflag;
    (void)user_data;
    return curl_url_proto(path) != -1 ? 0 : -1;
}

void* bdrv_curl_open(const char* name, bd_open_args* args) {
    bd_dev* dev = args->dev;
    if ((args->oflag & 7) != BD_O_RDONLY) {
        ERRP_SET(&dev->errp, -1, "Only read-only operations are supported");
        return nullptr;
    }
    const int32_t started = curl_global_start(dev);
    if (started != 0) {
        if (started == -1) ERRP_SET(&dev->errp, -1, "curl_global_init failed");
        return nullptr;
    }
    auto* s = static_cast<curl_state*>(os_malloc0(sizeof(curl_state)));
    if (s == nullptr) {
        ERRP_SET0(&dev->errp, -8);
        return nullptr;
    }
    s->cancel = static_cast<net_cancel_ops*>(args->data);
    s->proto = curl_url_proto(name);
    s->tls = (s->proto & (CURL_P_HTTPS | CURL_P_FTPS | CURL_P_SCP | CURL_P_SFTP)) != 0 ? 1 : 0;
    url_safe_hide_fmt(name, s->shown);
    const char* home = os_getenv("HOME");
    str_sprintf_s(s->known_hosts, sizeof(s->known_hosts), "%s/.ssh/known_hosts", home != nullptr ? home : "");
    // The CA bundle of the client configuration; without one libcurl's default store applies.
    if (conf_client_ca_file(s->ca_file, sizeof(s->ca_file)) != 0) s->ca_file[0] = '\0';
    if (std::strlen(name) >= k_url_size || !curl_parse_name(s, name, dev)) {
        if (dev->errp.code == 0) ERRP_SET(&dev->errp, -2, "url [%s] too long", s->shown);
        curl_state_free(s);
        return nullptr;
    }
    log_dbg("url=[%s]\n", s->shown);
    int64_t len = -1;
    if (!curl_get_len(s, dev, &len)) {
        curl_state_free(s);
        return nullptr;
    }
    if (len <= 0) {
        ERRP_SET(&dev->errp, -1, "Unknown file size or zero-length file");
        curl_state_free(s);
        return nullptr;
    }
    s->fsize = len;
    s->h = g_curl.easy_init();
    if (s->h == nullptr) {
        ERRP_SET0(&dev->errp, -8);
        curl_state_free(s);
        return nullptr;
    }
    if (!curl_set_options(s, s->h, dev)) {
        curl_state_free(s);
        return nullptr;
    }
    dev->fsize = len;
    dev->self_pos = 0;
    return s;
}

int bdrv_curl_close(void* handle) {
    curl_state_free(static_cast<curl_state*>(handle));
    return 0;
}

int64_t url_read_file(bd_dev* dev, void* handle, int64_t offset, void* buf, uint64_t len) {
    auto* s = static_cast<curl_state*>(handle);
    // dev->fsize is the size found at open, as s->fsize.
    const int64_t n = bd_drv_read_span(dev, offset, len);
    if (n <= 0) return n;
    char range[64];
    if (s->proto == CURL_P_SCP) {
        // scp has no byte ranges: only the whole file in one read.
        if (offset != 0 || n != s->fsize) {
            ERRP_SET(&dev->errp, -12,
                     "scp reads only the whole file at once (offset 0, bs of at least %lld bytes): use sftp:// "
                     "for reads at an offset",
                     static_cast<long long>(s->fsize));
            return -1;
        }
        g_curl.easy_setopt(s->h, CURLOPT_RANGE, nullptr);
    } else {
        str_sprintf_s(range, sizeof(range), "%lld-%lld", static_cast<long long>(offset),
                      static_cast<long long>(offset + n - 1));
        g_curl.easy_setopt(s->h, CURLOPT_RANGE, range);
    }
    s->t = curl_target{};
    s->t.buf = static_cast<uint8_t*>(buf);
    s->t.cap = n;
    s->t.offset = offset;
    const CURLcode rc = g_curl.easy_perform(s->h);
    if (s->t.bad_range) {
        log_err("error=server ignores byte ranges\n");
        // Status -12: a retry would get the same answer, so the copy engine does not retry it.
        ERRP_SET(&dev->errp, -12, "server ignores byte ranges: no %lld-byte range at offset=%lld",
                 static_cast<long long>(n), static_cast<long long>(offset));
        return -1;
    }
    if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && s->t.ended)) {
        log_err("error=%s\n", g_curl.easy_strerror(rc));
        ERRP_SET(&dev->errp, rc == CURLE_ABORTED_BY_CALLBACK ? -40 : -1, "%s", g_curl.easy_strerror(rc));
        return -1;
    }
    return s->t.received;
}


int64_t bdrv_curl_ioctl(bd_dev* dev, void* handle, int32_t code, void* arg, int64_t arg_len) {
    (void)handle;
    return bd_ioctl_fixed_ro(dev, code, arg, arg_len, "curl");
}

bd_drv bdrv_curl = {
    .type = BD_DRV_CURL,
    .user_data = nullptr,
    .name = "curl",
    .bdrv_probe = bdrv_curl_probe,
    .bdrv_open = bdrv_curl_open,
    .bdrv_close = bdrv_curl_close,
    .bdrv_read = url_read_file,
    .bdrv_readz = nullptr,
    .bdrv_write = bd_drv_write_refused,
    .bdrv_writez = nullptr,
    .bdrv_size = bd_drv_fsize,
    .bdrv_ioctl = bdrv_curl_ioctl,
};

}  // namespace

bd_drv* bd_curl_drv_init() { return &bdrv_curl; }

void bd_curl_drv_exit() {
    std::lock_guard<std::mutex> g(g_global_lock);
    if (!g_global_started) return;
    g_curl.global_cleanup();
    g_global_started = false;
}
