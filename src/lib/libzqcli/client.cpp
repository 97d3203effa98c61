// Client configuration: finding zq_client.ini, its sessions and the URLs built from them, the
// default time-outs of device URLs, and the cache, proxy and CA files.
#define LOG_TAG "conf"

#include "libzqcli/client.h"

#include <charconv>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>

#include "libconf/conf.h"
#include "libpal/basic/pal_mem.h"
#include "libpal/env/pal_env.h"
#include "libpal/os/pal_file.h"
#include "libpal/os/pal_proc.h"
#include "libpal/string/pal_path.h"
#include "libpal/string/pal_str.h"
#include "libpal/string/pal_url.h"
#include "libpal/string/str_buf.h"
#include "liblog/log2.h"

namespace {

constexpr char k_file_name[] = "zq_client.ini";
constexpr char k_proxy_name[] = "zq_proxy.ini";

// Permission bits of the system mode word (POSIX values).
constexpr uint32_t k_mode_type = 0170000;
// The file type is a field of several bits, so it has to be masked with k_mode_type and compared
// as a whole. A socket, 0140000, also contains the 0100000 bit and would pass a plain bit test.
constexpr uint32_t k_mode_regular = 0100000;
constexpr uint32_t k_mode_group_other_write = 0022;
constexpr uint32_t k_mode_group_other_read = 0044;

std::mutex g_lock;  // guards g_path
std::string g_path;  // the file found, empty when none

// Returns a copy, so callers hold no lock while they read the file and keep one path for the whole
// call. The mutex is not recursive: do not call this with g_lock held.
std::string path_get() {
    std::lock_guard<std::mutex> g(g_lock);
    return g_path;
}

// Callers go on only with ok. During the start-up search, absent and refused both move it to the
// next directory.
enum class trust { absent, refused, ok };

// Whether a candidate may be used: a regular file owned by the effective user or root and not
// writable by group or others. It holds passwords in the clear, so being readable by others is
// worth one warning. warn: log what is wrong (start-up); later loads only refuse.
trust check_file(const std::string& path, bool warn) {
    os_file_stat st{};
    // A failed stat and a non-regular file give the same silent answer, even with warn set, since
    // a directory without the file is normal during the search.
    if (os_path_stat(path.c_str(), &st) != 0 || (st.mode & k_mode_type) != k_mode_regular) return trust::absent;
    if (st.uid != os_geteuid() && st.uid != 0) {
        if (warn) log_err("%s ignored: owned by user %u, neither this user nor root\n", path.c_str(), st.uid);
        return trust::refused;
    }
    if ((st.mode & k_mode_group_other_write) != 0) {
        if (warn) log_err("%s ignored: writable by group or others\n", path.c_str());
        return trust::refused;
    }
    // Being readable by others only produces the message; the result is still ok.
    if (warn && (st.mode & k_mode_group_other_read) != 0)
        log_err("%s is readable by group or others, and it holds passwords in the clear\n", path.c_str());
    return trust::ok;
}

// The file, loaded anew (edits count at the next open); NULL when none is known or it cannot
// be used any more.
conf_ctx* load_file(const std::string& path) {
    // Ownership and mode are checked again at every load, so a file whose permissions were
    // loosened after start-up is no longer read. A non-null result belongs to the caller, who must
    // pass it to conf_free.
    if (path.empty() || check_file(path, false) != trust::ok) return nullptr;
    return conf_load(path.c_str());
}

std::string dir_of(const std::string& path) {
    // The slash is kept so that a file name can be appended directly. A path without a slash gives
    // an empty string, and the appended name then stays relative.
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// Value of a session key, or NULL when absent.
const char* get_key(conf_ctx* c, const std::string& section, const char* key) {
    return conf_get_str(c, section.c_str(), key, nullptr);
}

// Copies a session value into its field; -2 with e filled when it is too long.
int32_t put_field(char* field, size_t size, const char* value, const char* session, const char* key, errp* e) {
    // The comparison with >= keeps a byte for the terminator: a 16-byte field takes at most 15
    // characters. On failure the field is untouched, and the message names the key but not the
    // value, which may be a password.
    if (strlen(value) >= size) {
        ERRP_SET(e, -2, "session [%s]: %s is too long (at most %zu characters)", session, key, size - 1);
        return -2;
    }
    memcpy(field, value, strlen(value) + 1);
    return 0;
}

bool has_any(std::string_view v, std::string_view set) { return v.find_first_of(set) != std::string_view::npos; }

bool has_blank(std::string_view v) {
    // The cast matters where plain char is signed: bytes above 0x7F would otherwise reach
    // str_is_space as negative numbers.
    for (char c : v)
        if (str_is_space(static_cast<unsigned char>(c)) != 0) return true;
    return false;
}

// A whole decimal integer (optional sign), nothing else.
bool parse_int(std::string_view v, int64_t* out) {
    // std::from_chars accepts a leading minus but no plus, so the plus is removed first.
    if (!v.empty() && v.front() == '+') v.remove_prefix(1);
    if (v.empty()) return false;
    auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), *out);
    // Both tests are needed: ec catches a missing number or one too large for int64_t, and the end
    // pointer catches trailing text, as in "80x", where parsing stops after 80.
    return ec == std::errc() && p == v.data() + v.size();
}

// The zqp keys of a session, checked; 0 or -2.
int32_t read_zqp(conf_ctx* c, const std::string& section, conf_client_session* s, errp* e) {
    const char* n = s->name;
    const char* ip = get_key(c, section, "ip");
    if (ip == nullptr) {
        ERRP_SET(e, -1, "Failed to get ip");
        return -1;
    }
    if (put_field(s->ip, sizeof(s->ip), ip, n, "ip", e) != 0) return -2;
    // These characters would end or split the host part of the URL. Colons stay allowed for IPv6
    // addresses; brackets are refused because conf_client_session_url adds them itself.
    if (ip[0] == '\0' || has_any(ip, "/?#@[]") || has_blank(ip)) {
        ERRP_SET(e, -2, "session [%s]: ip must be a host name or address (no blank, /, ?, #, @, [ or ])", n);
        return -2;
    }
    // Must be read before the port, since it decides which default-port word the port check
    // accepts. Without the key the field stays 0, which means zqp.
    if (const char* v = get_key(c, section, "use_ssl"); v != nullptr) {
        int64_t ssl = 0;
        if (!parse_int(v, &ssl)) {
            ERRP_SET(e, -2, "session [%s]: use_ssl must be an integer (0 for zqp, 1 for zqps)", n);
            return -2;
        }
        // Any non-zero number, even a negative one, is stored as 1, because
        // conf_client_session_url compares the field with exactly 1.
        s->use_ssl = ssl != 0 ? 1 : 0;
    }
    if (const char* v = get_key(c, section, "port"); v != nullptr) {
        if (put_field(s->port, sizeof(s->port), v, n, "port", e) != 0) return -2;
        const char* word = s->use_ssl != 0 ? "ZQPS_DEF_PORT" : "ZQP_DEF_PORT";
        int64_t port = 0;
        // An empty port is accepted and later left out of the URL. The plus sign, which parse_int
        // would allow, is refused because the text is copied into the URL as written, not
        // reformatted from the number.
        if (v[0] != '\0' && strcmp(v, word) != 0 && !(parse_int(v, &port) && port >= 1 && port <= 65535 && v[0] != '+')) {
            ERRP_SET(e, -2, "session [%s]: port must be 1-65535 or %s", n, word);
            return -2;
        }
    }
    if (const char* v = get_key(c, section, "user"); v != nullptr) {
        if (put_field(s->user, sizeof(s->user), v, n, "user", e) != 0) return -2;
        // The user goes into the URL unescaped, so a colon here would be taken for the start of
        // the password. The password check below allows colons, as the separator has already been
        // passed by then.
        if (has_any(v, ":@/?#\\")) {
            ERRP_SET(e, -2, "session [%s]: user must not hold :, @, /, ?, # or \\", n);
            return -2;
        }
    }
    if (const char* v = get_key(c, section, "pwd"); v != nullptr) {
        if (put_field(s->pwd, sizeof(s->pwd), v, n, "pwd", e) != 0) return -2;
        if (has_any(v, "@/?#\\")) {
            ERRP_SET(e, -2, "session [%s]: pwd must not hold @, /, ?, # or \\", n);
            return -2;
        }
    }
    if (const char* v = get_key(c, section, "proxy"); v != nullptr) {
        if (put_field(s->proxy, sizeof(s->proxy), v, n, "proxy", e) != 0) return -2;
    }
    return 0;
}

}  // namespace

// Returns 0 once a usable file is known and -1 when no directory has one. After a success further
// calls do nothing; after a failure g_path is still empty, so the next call searches again.
int32_t conf_client_init() {
    if (!path_get().empty()) return 0;
    // Search order: the directory from the environment, the current directory, the program's
    // directory. The first usable file wins, and a directory that could not be obtained stays
    // empty and is skipped.
    std::string dirs[3];
    const char* env = os_getenv(ZQ_ENV_CONF_DIR);
    if (env != nullptr && env[0] != '\0') dirs[0] = env;
    char buf[4096];
    if (os_getcwd(buf, sizeof(buf)) != nullptr) dirs[1] = buf;
    if (os_exe_get_dir(buf, sizeof(buf)) == 0) dirs[2] = buf;
    for (const std::string& dir : dirs) {
        if (dir.empty()) continue;
        char joined[4096];
        if (path_join(joined, sizeof(joined), dir.c_str(), k_file_name)[0] == '\0') continue;
        const std::string path = joined;
        if (check_file(path, true) != trust::ok) continue;
        {
            std::lock_guard<std::mutex> g(g_lock);
            g_path = path;
        }
        const std::string proxy = dir_of(path) + k_proxy_name;
        // The proxy file is expected beside the configuration found: /etc/zq/zq_client.ini gives
        // /etc/zq/zq_proxy.ini. Whether it exists is not checked here.
        os_setenv(ZQ_PROXY_FILE, proxy.c_str(), 1);
        std::string cache;
        const char* ec = os_getenv(ZQ_CACHE);
        // A non-empty cache setting in the environment wins over cache_dir; the file is loaded
        // only without one. Either value is normalized and exported again below.
        if (ec != nullptr && ec[0] != '\0') {
            cache = ec;
        } else if (conf_ctx* c = load_file(path); c != nullptr) {
            cache = conf_get_str(c, "conf", "cache_dir", "");
            conf_free(c);
        }
        if (!cache.empty()) {
            std::string norm = cache;
            path_normalize(norm.data());
            // path_normalize edits the characters in place and cannot change the string's own
            // length, so the length is set again from the terminator.
            norm.resize(strlen(norm.c_str()));
            if (!norm.empty()) os_setenv(ZQ_CACHE, norm.c_str(), 1);
        }
        log_dbg("conf_client=[%s] proxy_file=[%s]\n", path.c_str(), proxy.c_str());
        return 0;
    }
    return -1;
}

const char* conf_client_path(char* out, uint64_t size) {
    str_safecopy_trunc(out, size, path_get().c_str());
    return out;
}

// The URL is extended in place, so the caller's buffer must hold URL_BUF_SIZE bytes, not just the
// present text. Without a usable file the built-in defaults apply.
int32_t conf_client_set_timeouts(char* url) {
    if (url == nullptr) return -1;
    int32_t ct = ZQ_DEF_CONNECT_TIMEOUT_S, rt = ZQ_DEF_READ_TIMEOUT_S, wt = ZQ_DEF_WRITE_TIMEOUT_S;
    if (conf_ctx* c = load_file(path_get()); c != nullptr) {
        ct = conf_get_int(c, "conf", "connect_timeout", ct);
        rt = conf_get_int(c, "conf", "read_timeout", rt);
        wt = conf_get_int(c, "conf", "write_timeout", wt);
        conf_free(c);
    }
    // The changes are made on a copy, so a failure at any of the three parameters leaves the
    // caller's URL as it was.
    char work[URL_BUF_SIZE];
    if (str_safecopy(work, sizeof(work), url) != 0) return -1;
    if (url_set_query_int_mode(work, "connect_timeout", ct, set_not_exist) != 0 ||
        url_set_query_int_mode(work, "read_timeout", rt, set_not_exist) != 0 ||
        url_set_query_int_mode(work, "write_timeout", wt, set_not_exist) != 0)
        return -1;
    memcpy(url, work, strlen(work) + 1);
    return 0;
}

// Gives -1 when the file, the session, its ip or a known protocol is missing, and -2 for bad
// arguments or values. The local record lets callers pass a null e.
int32_t conf_client_get_info(const char* session, conf_client_session* out, errp* e) {
    errp local{};
    if (e == nullptr) e = &local;
    if (session == nullptr || out == nullptr) {
        ERRP_SET(e, -2, "session name missing");
        return -2;
    }
    *out = conf_client_session{};
    const std::string path = path_get();
    conf_ctx* c = load_file(path);
    if (c == nullptr) {
        ERRP_SET(e, -1, "conf_load [%s] failed", path.c_str());
        return -1;
    }
    if (strlen(session) >= sizeof(out->name)) {
        conf_free(c);
        ERRP_SET(e, -2, "session name too long (at most %zu characters)", sizeof(out->name) - 1);
        return -2;
    }
    memcpy(out->name, session, strlen(session) + 1);
    int32_t rc = 0;
    // Session "lab" is read from section "session/lab". The prot key decides whether it exists: a
    // section without prot is reported as missing.
    const std::string section = std::string("session/") + session;
    const char* prot = get_key(c, section, "prot");
    if (prot == nullptr) {
        ERRP_SET(e, -1, "'%s' does not exist", session);
        rc = -1;
    } else if (strcmp(prot, "zqp") == 0) {
        out->kind = CONF_CLIENT_ZQP;
        rc = read_zqp(c, section, out, e);
    } else if (strcmp(prot, "net") == 0) {
        out->kind = CONF_CLIENT_NET;
    } else if (strcmp(prot, "loc") == 0) {
        out->kind = CONF_CLIENT_LOC;
    } else {
        ERRP_SET(e, -1, "Unsupported protocol [%s]", prot);
        rc = -1;
    }
    conf_free(c);
    // read_zqp copies the password before checking it, so a refused session may already hold it.
    if (rc != 0) explicit_bzero(out->pwd, sizeof(out->pwd));
    return rc;
}

int32_t conf_client_session_url(const conf_client_session* s, char* out, uint64_t size) {
    if (s == nullptr || out == nullptr || size == 0) return -1;
    std::string u;
    if (s->kind == CONF_CLIENT_LOC) {
        u = "loc://";
    } else if (s->kind == CONF_CLIENT_NET) {
        u = std::string("net://") + s->name;
    } else {
        u = s->use_ssl != 0 ? "zqps://" : "zqp://";
        // User and password go in verbatim: the client takes them from the URL as written.
        if (s->user[0] != '\0') {
            u += s->user;
            // A password without a user is left out of the URL.
            if (s->pwd[0] != '\0') u.append(":").append(s->pwd);
            u += "@";
        }
        std::string host = s->ip;
        // An underscore in ip stands for a colon, so "fe80__1" becomes "[fe80::1]". The brackets
        // keep the address's colons apart from the one before the port.
        for (char& ch : host)
            if (ch == '_') ch = ':';
        if (host.find(':') != std::string::npos) host = "[" + host + "]";
        u += host;
        const bool def_port = (s->use_ssl == 0 && strcmp(s->port, "ZQP_DEF_PORT") == 0) ||
                              (s->use_ssl == 1 && strcmp(s->port, "ZQPS_DEF_PORT") == 0);
        if (s->port[0] != '\0' && !def_port) u.append(":").append(s->port);
    }
    // Both limits count: size bounds the caller's buffer and URL_BUF_SIZE the work buffer filled
    // next. Using >= leaves room for the terminator.
    if (u.size() >= size || u.size() >= URL_BUF_SIZE) return -1;
    char work[URL_BUF_SIZE];
    memcpy(work, u.c_str(), u.size() + 1);
    if (s->kind == CONF_CLIENT_ZQP && s->proxy[0] != '\0' && url_set_query_str(work, "proxy", s->proxy) != 0) {
        explicit_bzero(work, sizeof(work));
        return -1;
    }
    const int32_t rc = str_safecopy(out, size, work) == 0 ? 0 : -1;
    explicit_bzero(work, sizeof(work));
    std::fill(u.begin(), u.end(), '\0');
    return rc;
}

// out must hold URL_BUF_SIZE bytes. A null or empty session name is no error: it gives 0 and an
// empty URL.
int32_t conf_client_get_url(const char* session, char* out, errp* e) {
    errp local{};
    if (e == nullptr) e = &local;
    if (out == nullptr) return -1;
    out[0] = '\0';
    if (session == nullptr || session[0] == '\0') return 0;
    conf_client_session s{};
    int32_t rc = conf_client_get_info(session, &s, e);
    if (rc == 0 && conf_client_session_url(&s, out, URL_BUF_SIZE) != 0) {
        ERRP_SET(e, -2, "session [%s]: URL too long", session);
        rc = -2;
    }
    explicit_bzero(s.pwd, sizeof(s.pwd));
    return rc;
}

int32_t conf_client_path_resolve(const char* name, char* out, errp* e) {
    errp local{};
    if (e == nullptr) e = &local;
    if (name == nullptr || out == nullptr) {
        ERRP_SET(e, -2, "device name missing");
        return -2;
    }
    char work[URL_BUF_SIZE];
    if (strlen(name) >= sizeof(work)) {
        ERRP_SET(e, -2, "device name too long");
        return -2;
    }
    memcpy(work, name, strlen(name) + 1);
    url_str_normalize(work);
    // Only names that start with three slashes refer to a session. Others are returned normalized,
    // without reading the configuration.
    if (strncmp(work, "///", 3) != 0) {
        memcpy(out, work, strlen(work) + 1);
        return 0;
    }
    char session[URL_BUF_SIZE];
    char rest[URL_BUF_SIZE];
    url_split_name(work, session, rest, 1);
    // Without a path the name would open the server's root.
    if (strspn(rest, "/") == strcspn(rest, "?")) {
        ERRP_SET(e, -2, "device name [///%s] names no path after the session", session);
        return -2;
    }
    char url[URL_BUF_SIZE];
    int32_t rc = conf_client_get_url(session, url, e);
    if (rc != 0) return rc;
    // A local session contributes no prefix, so the result is just the path and its query.
    if (strncasecmp(url, "loc://", 6) == 0) url[0] = '\0';
    // The session URL may already carry a proxy query, so rest cannot simply be appended. Its
    // query and path are split here and added separately; a lone question mark is dropped.
    if (char* q = strchr(rest, '?'); q != nullptr) {
        *q = '\0';
        if (q[1] != '\0' && url_add_query(url, q + 1) != 0) rc = -2;
    }
    if (rc == 0 && url_add_path(url, rest) != 0) rc = -2;
    if (rc != 0) {
        // The URL may contain the password, so it is overwritten on this path as well as after the
        // copy below. On failure out is not written.
        explicit_bzero(url, sizeof(url));
        ERRP_SET(e, -2, "device name too long");
        return -2;
    }
    url_str_normalize(url);
    memcpy(out, url, strlen(url) + 1);
    explicit_bzero(url, sizeof(url));
    return 0;
}

// Returns -1 with an empty out when no file is usable or ca_file is not set, and also -1 when the
// path does not fit.
int32_t conf_client_ca_file(char* out, uint64_t size) {
    if (out == nullptr || size == 0) return -1;
    out[0] = '\0';
    const std::string path = path_get();
    conf_ctx* c = load_file(path);
    if (c == nullptr) return -1;
    std::string ca = conf_get_str(c, "conf", "ca_file", "");
    conf_free(c);
    if (ca.empty()) return -1;
    // A relative ca_file is taken from the configuration's directory, not the current one:
    // "ca.pem" beside /etc/zq/zq_client.ini becomes /etc/zq/ca.pem.
    if (!path_is_absolute(ca.c_str())) ca = dir_of(path) + ca;
    return str_safecopy(out, size, ca.c_str()) == 0 ? 0 : -1;
}
