// Proxy settings: from a proxy URL, a named entry of the proxy file, or http_proxy.
#define LOG_TAG "net"

#include <cstring>

#include "libnet/net.h"
#include "libnet/net_int.h"
#include "libpal/env/pal_env.h"
#include "libpal/string/pal_conv.h"
#include "libpal/string/pal_str.h"
#include "libpal/string/pal_url.h"
#include "liblog/log2.h"

namespace {

// Copies one part of a proxy URL into its field; -1 (errp -2) when it does not fit.
int32_t copy_part(char* dst, size_t size, const char* src, const char* what, errp* errp)
{
    if (strlen(src) >= size) {
        ERRP_SET(errp, -2, "proxy %s longer than %zu characters", what, size - 1);
        return -1;
    }
    memcpy(dst, src, strlen(src) + 1);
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
        ERRP_SET(errp, -2, invalid_fmt, strstr(text, "://") != nullptr ? net_url_hide(text, shown) : "");
    } else if (int32_t type = conf_proxy_2_id(info.scheme, errp); type > 0) {
        p.type = static_cast<uint32_t>(type);
        if (info.host[0] == 0) {
            ERRP_SET(errp, -2, "proxy ip is empty");
        } else if (info.port == 0) {
            ERRP_SET(errp, -2, "proxy port is empty");
        } else if (copy_part(p.ip, sizeof p.ip, info.host, "host", errp) == 0 &&
                   copy_part(p.user, sizeof p.user, info.user, "user", errp) == 0 &&
                   copy_part(p.pwd, sizeof p.pwd, info.password, "password", errp) == 0) {
            p.port = info.port;
            *out = p;
            rc = 0;
        }
    }
    explicit_bzero(&p, sizeof p);
    explicit_bzero(buf, sizeof buf);
    return rc;
}

}  // namespace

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

int32_t conf_proxy_load(const char* file, const char* name, conf_proxy* out, errp* errp)
{
    chk_assert(file != nullptr && name != nullptr && out != nullptr, -1);
    ERRP_SET(errp, -2, "conf_load [%s] failed", file);
    return -1;
}

int32_t conf_proxy_get(const char* proxy_url, const char* proxy_name, conf_proxy* out,
                       errp* errp)
{
    chk_assert(out != nullptr, -1);
    if (proxy_url != nullptr && proxy_url[0] != 0)
        return proxy_from_url(proxy_url, "proxy url [%s] invalid", out, errp);
    if (proxy_name != nullptr && proxy_name[0] != 0) {
        const char* file = os_getenv("ZQ_PROXY_FILE");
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
    const char* env = os_getenv("http_proxy");
    if (env == nullptr || env[0] == 0)
        return 1;
    char shown[URL_BUF_SIZE];
    if (proxy_from_url(env, "env url [%s] invalid", out, errp) != 0)
        return -1;
    log_dbg("use http_proxy=%s\n", net_url_hide(env, shown));
    return 0;
}
