// Proxy settings: from a proxy URL, a named entry of the proxy file, or http_proxy.
#define LOG_TAG "net"

#include <cstdlib>
#include <cstring>

#include "libconf/conf.h"
#include "libnet/net.h"
#include "libnet/net_int.h"
#include "libpal/env/pal_env.h"
#include "libpal/string/pal_conv.h"
#include "libpal/string/pal_str.h"
#include "libpal/string/pal_url.h"
#include "libzqcli/client.h"
#include "liblog/log2.h"

namespace {

// Copies one part of a proxy setting into its field; -1 (errp -2) when it does not fit.
int32_t copy_part(char* dst, size_t size, const char* src, const char* what, errp* errp)
{
    // A text of exactly size characters is refused too, because the terminating zero needs the
    // last byte; the message therefore names size - 1 as the limit.
    if (strlen(src) >= size) {
        ERRP_SET(errp, -2, "proxy %s longer than %zu characters", what, size - 1);
        return -1;
    }
    memcpy(dst, src, strlen(src) + 1);
    return 0;
}

// The checks every source shares: a known type word, a host and a port; the parts copied.
int32_t proxy_fill(const char* word, const char* host, int64_t port, const char* user,
                   const char* pwd, conf_proxy* p, errp* errp)
{
    const int32_t type = conf_proxy_2_id(word, errp);
    if (type < 0)
        return -1;
    if (host[0] == 0) {
        ERRP_SET(errp, -2, "proxy ip is empty");
        return -1;
    }
    // Zero gets its own message because conf_proxy_load passes "0" when the entry has no port key.
    if (port == 0) {
        ERRP_SET(errp, -2, "proxy port is empty");
        return -1;
    }
    if (port < 0 || port > 65535) {
        ERRP_SET(errp, -2, "proxy port [%lld] invalid", static_cast<long long>(port));
        return -1;
    }
    // A failure here can leave p partly filled. Both callers pass a local record and copy it to
    // their output only after a 0.
    if (copy_part(p->ip, sizeof p->ip, host, "ip", errp) != 0 ||
        copy_part(p->user, sizeof p->user, user, "user", errp) != 0 ||
        copy_part(p->pwd, sizeof p->pwd, pwd, "pwd", errp) != 0)
        return -1;
    p->type = static_cast<uint32_t>(type);
    p->port = static_cast<uint32_t>(port);
    return 0;
}

// Fills out from a proxy URL text; invalid_fmt is the message of a text that does not parse.
int32_t proxy_from_url(const char* text, const char* invalid_fmt, conf_proxy* out, errp* errp)
{
    char shown[URL_BUF_SIZE];
    url_info info {};
    char buf[URL_BUF_SIZE];
    int32_t rc = -1;
    conf_proxy p {};
    if (url_parser(&info, buf, sizeof buf, text) != 0 || strstr(text, "://") == nullptr) {
        // Only a URL is shown, through the hiding function; other text may be a secret.
        ERRP_SET(errp, -2, invalid_fmt,
                 strstr(text, "://") != nullptr ? net_url_hide(text, shown) : "");
    } else if (proxy_fill(info.scheme, info.host, info.port, info.user, info.password, &p,
                          errp) == 0) {
        *out = p;
        rc = 0;
    }
    // explicit_bzero is used because an ordinary memset of a dying local may be optimized away.
    // Both buffers may hold the password, so they are wiped on success and failure alike.
    explicit_bzero(&p, sizeof p);
    explicit_bzero(buf, sizeof buf);
    return rc;
}

// Longest hexadecimal password text of the proxy file.
constexpr size_t PWD_HEX_MAX = 255;

}  // namespace

// The match is exact and case-sensitive: "socks5" is known, "SOCKS5" is not. A null word takes the
// same error path as an unknown one.
int32_t conf_proxy_2_id(const char* word, errp* errp)
{
    if (word != nullptr) {
        if (strcmp(word, "http") == 0)
            return static_cast<int32_t>(CONF_PROXY_HTTP);
        if (strcmp(word, "socks4") == 0)
            return static_cast<int32_t>(CONF_PROXY_SOCKS4);
        if (strcmp(word, "socks5") == 0)
            return static_cast<int32_t>(CONF_PROXY_SOCKS5);
    }
    ERRP_SET(errp, -2, "proxy protocol [%s] Unsupported\n", word != nullptr ? word : "");
    return -1;
}

// Returns 0 with out filled, or -1 with out untouched. The one-pass loop lets each failed check
// break to the shared wiping and conf_free at the end.
int32_t conf_proxy_load(const char* file, const char* name, conf_proxy* out, errp* errp)
{
    chk_assert(file != nullptr && name != nullptr && out != nullptr, -1);
    conf_ctx* ini = conf_load(file);
    if (ini == nullptr) {
        ERRP_SET(errp, -2, "conf_load [%s] failed", file);
        return -1;
    }
    int32_t rc = -1;
    conf_proxy p {};
    // 255 / 2 + 2 gives 129 bytes, while 255 digits hold at most 127 full pairs. The zero left
    // behind them ends the password, which proxy_fill reads as a C string.
    uint8_t pwd[PWD_HEX_MAX / 2 + 2] = {};
    do {
        if (conf_has_section(ini, name) != 1) {
            ERRP_SET(errp, -2, "proxy name [%s] does not exist", name);
            break;
        }
        const char* proto = conf_get_str(ini, name, "proto", "");
        if (copy_part(p.proto, sizeof p.proto, proto, "proto", errp) != 0)
            break;
        const char* hex = conf_get_str(ini, name, "pwd", "");
        if (strlen(hex) > PWD_HEX_MAX || str_hex_decode_bin(hex, 1, pwd, sizeof pwd) < 0) {
            ERRP_SET(errp, -2, "proxy pwd [%s] invalid", "");
            break;
        }
        const char* port = conf_get_str(ini, name, "port", "0");
        char* end = nullptr;
        const long long port_v = strtoll(port, &end, 10);
        // The whole text must be a number: "8080x" fails on the rest, "x" on the missing digits. A
        // value too big for strtoll saturates and is then refused by the range check in
        // proxy_fill.
        if (end == port || *end != 0) {
            ERRP_SET(errp, -2, "proxy port [%s] invalid", port);
            break;
        }
        if (proxy_fill(p.proto, conf_get_str(ini, name, "ip", ""), port_v,
                       conf_get_str(ini, name, "user", ""), reinterpret_cast<char*>(pwd), &p,
                       errp) != 0)
            break;
        *out = p;
        rc = 0;
    } while (false);
    explicit_bzero(pwd, sizeof pwd);
    explicit_bzero(&p, sizeof p);
    conf_free(ini);
    return rc;
}

// Returns 0 with out filled, 1 when no source is set, -1 on error. The first source that is set
// decides: a bad URL or name ends in an error and does not fall back to the next source.
int32_t conf_proxy_get(const char* proxy_url, const char* proxy_name, conf_proxy* out,
                       errp* errp)
{
    chk_assert(out != nullptr, -1);
    if (proxy_url != nullptr && proxy_url[0] != 0)
        return proxy_from_url(proxy_url, "proxy url [%s] invalid", out, errp);
    if (proxy_name != nullptr && proxy_name[0] != 0) {
        // Once a name is given, a missing file variable is an error, so a requested proxy is not
        // silently skipped in favour of a direct connection.
        const char* file = os_getenv(ZQ_PROXY_FILE);
        if (file == nullptr) {
            ERRP_SET(errp, -2, "%%ZQ_ENV_PROXY_FILE%% Is NULL");
            return -1;
        }
        conf_proxy p {};
        if (conf_proxy_load(file, proxy_name, &p, errp) != 0) {
            explicit_bzero(&p, sizeof p);
            return -1;
        }
        log_dbg("use proxy=%s [%s://%s:%u]\n", proxy_name, p.proto, p.ip, p.port);
        *out = p;
        explicit_bzero(&p, sizeof p);
        return 0;
    }
    // An unset and an empty variable both mean that no proxy is wanted; out is not written then.
    const char* env = os_getenv("http_proxy");
    if (env == nullptr || env[0] == 0)
        return 1;
    char shown[URL_BUF_SIZE];
    if (proxy_from_url(env, "env url [%s] invalid", out, errp) != 0)
        return -1;
    // The variable may carry a user and password, so only the hidden form is logged.
    log_dbg("use http_proxy=%s\n", net_url_hide(env, shown));
    return 0;
}
