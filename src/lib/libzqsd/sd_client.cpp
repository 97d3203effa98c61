// zqsd session: connect, login (probe, hashed password or challenge key), transfer method,
// server information and version, round-trip block size, and the end of a session.
#define LOG_TAG "zqsd"

#include <cstring>
#include <string.h>

#include "liblog/log2.h"
#include "libpal/basic/pal_mem.h"
#include "libpal/string/pal_str.h"
#include "libpal/string/pal_url.h"
#include "libpwd/pwd.h"
#include "libzqsd/zqsd.h"

namespace {

// Connecting runs in stages that build on each other: the first login reply sets cli->proto, which
// picks the form of the real login, and the server's version text sets the feature flags. Requests
// are built in cli->req and replies land in cli->reply, which the next exchange reuses, so parsed
// fields must be used or copied before then. A failed stage jumps to one exit that frees the
// half-built session. Session and file handles both begin with a 32-bit kind, by which cli_get_ctx
// tells them apart. Ending a session closes its open files before the logout.
bool g_inited = false;

// The order of the entries fixes the indexes into tb. errno and errno_str must stay first in these
// policies, because zqsd_exchange reads tb[0] and tb[1] without looking at names; os_type is
// therefore tb[2].
const blobmsg_policy k_login_policy[] = {
    {"errno", BLOBMSG_TYPE_INT32}, {"errno_str", BLOBMSG_TYPE_STRING}, {"os_type", BLOBMSG_TYPE_INT32}};
const blobmsg_policy k_err_policy[] = {{"errno", BLOBMSG_TYPE_INT32}, {"errno_str", BLOBMSG_TYPE_STRING}};
const blobmsg_policy k_challenge_policy[] = {{"errno", BLOBMSG_TYPE_INT32},
                                             {"errno_str", BLOBMSG_TYPE_STRING},
                                             {"ver", BLOBMSG_TYPE_INT32},
                                             {"cert", BLOBMSG_TYPE_STRING}};
const blobmsg_policy k_info_policy[] = {
    {"errno", BLOBMSG_TYPE_INT32}, {"errno_str", BLOBMSG_TYPE_STRING}, {"info", BLOBMSG_TYPE_STRING}};

// The text is cleared before it is freed, so no user name or password stays behind in the heap.
// explicit_bzero is used because a compiler may drop a plain memset of memory that is about to be
// freed.
void wipe_str(char* s) {
    if (s == nullptr) return;
    explicit_bzero(s, std::strlen(s));
    os_free(s);
}

// Clears the whole capacity of both buffers, not just the last message, since a longer earlier one
// may have left text beyond it. The buffers stay allocated and usable, so this can run in the
// middle of a session.
void wipe_buffers(zqsd_cli* cli) {
    if (cli->req.buf != nullptr) explicit_bzero(cli->req.buf, static_cast<size_t>(cli->req.buflen));
    if (cli->reply != nullptr) explicit_bzero(cli->reply, static_cast<size_t>(cli->reply_cap));
}

// Works on a session at any stage of connecting, because the structure starts zeroed and its null
// pointers are skipped. The buffers must be wiped before they are freed, and the final wipe also
// covers fields held inside the structure, such as lkey.
void zqsd_cli_free(zqsd_cli* cli) {
    if (cli == nullptr) return;
    net_conn_close(&cli->conn);
    zcomp_close_ex(&cli->comp);
    wipe_buffers(cli);
    blob_buf_free(&cli->req);
    os_free(cli->reply);
    wipe_str(cli->user);
    wipe_str(cli->password);
    os_free(cli->host);
    mem_ptr_array_destroy(&cli->files);
    explicit_bzero(cli, sizeof(*cli));
    os_free(cli);
}

// Time-out query value in seconds, accepted from 1 to 600; milliseconds.
int32_t timeout_ms(const char* url, const char* key, int32_t def_s) {
    const int32_t v = url_get_query_int(url, key, def_s);
    // A value outside the range is replaced by the default, not clamped: connect_timeout=0 or 900
    // gives 6 s, returned as 6000, while 30 gives 30000.
    if (v < 1 || v > 600) {
        log_warn("%s=%d out of range 1-600, using %d\n", key, v, def_s);
        return def_s * 1000;
    }
    return v * 1000;
}

// Command 1; the reply's os_type is kept also from an error reply.
int32_t login_cmd(zqsd_cli* cli, const char* user, const char* passwd) {
    bool ok = blob_buf_init(&cli->req, BLOBMSG_TYPE_TABLE) == 0;
    ok = ok && blobmsg_add_string(&cli->req, "user", user) == 0;
    ok = ok && blobmsg_add_string(&cli->req, "passwd", passwd) == 0;
    if (!ok) return zqsd_build_failed(cli);
    const blob_attr* tb[3];
    const int32_t st = zqsd_exchange(cli, ZQSD_CMD_LOGIN, k_login_policy, 3, tb);
    // The status is tested first because tb is filled only when a reply was parsed. An error reply
    // may lack os_type, hence the null check as well.
    if ((st == ZQSD_OK || st == ZQSD_ERR_SRV) && tb[2] != nullptr) cli->os_type = blobmsg_get_u32(tb[2]);
    if (st != ZQSD_OK && st != ZQSD_ERR_SRV)
        log_verb("client_recv_response ret=%d error: %s\n", st, zqsd_status_str(st));
    return st;
}

// Two exchanges: the first sends the user name and fetches the server's challenge, the second
// sends a key built from user, password and that challenge. The password itself is not sent on
// this path.
int32_t login_challenge(zqsd_cli* cli) {
    const char* user = cli->user != nullptr ? cli->user : "";
    bool ok = blob_buf_init(&cli->req, BLOBMSG_TYPE_TABLE) == 0;
    ok = ok && blobmsg_add_string(&cli->req, "user", user) == 0;
    ok = ok && blobmsg_add_u32(&cli->req, "ver", 1) == 0;
    if (!ok) return zqsd_build_failed(cli);
    const blob_attr* tb[4];
    int32_t st = zqsd_exchange(cli, ZQSD_CMD_CHALLENGE, k_challenge_policy, 4, tb);
    if (st != ZQSD_OK) {
        log_verb("client_recv_response ret=%d error: %s\n", st, zqsd_status_str(st));
        return st;
    }
    const char* cert = blobmsg_get_string(tb[3]);
    // A challenge of exactly ZQSD_CHALLENGE_MAX characters is accepted, as the buffer below has
    // one more byte for the terminator.
    if (std::strlen(cert) > static_cast<size_t>(ZQSD_CHALLENGE_MAX)) {
        // A challenge longer than any server sends: refused rather than hashed.
        log_verb("blobmsg_parse ret=%d\n", ZQSD_ERR_NET_DATA);
        if (cli->err != nullptr) ERRP_SET(cli->err, -466, "login challenge of %zu characters refused", std::strlen(cert));
        // This -1 is outside the positive statuses: it tells the connect code that the record is
        // already filled and must not be overwritten.
        return -1;
    }
    char challenge[ZQSD_CHALLENGE_MAX + 1];
    str_safecopy_trunc(challenge, sizeof(challenge), cert);
    if (libpwd_build_key(cli->user, cli->password, challenge, cli->lkey, sizeof(cli->lkey)) != 0) return ZQSD_ERR_MEM;
    ok = blob_buf_init(&cli->req, BLOBMSG_TYPE_TABLE) == 0;
    ok = ok && blobmsg_add_string(&cli->req, "lkey", cli->lkey) == 0;
    // The key has been copied into the request by now, so the session's own copy is cleared even
    // when building failed. The copy in the request goes with wipe_buffers after the login.
    explicit_bzero(cli->lkey, sizeof(cli->lkey));
    if (!ok) return zqsd_build_failed(cli);
    // This reply has just two fields, so the first two slots of the four-entry tb are reused.
    st = zqsd_exchange(cli, ZQSD_CMD_LOGIN_KEY, k_err_policy, 2, tb);
    if (st != ZQSD_OK && st != ZQSD_ERR_SRV)
        log_verb("client_recv_response ret=%d error: %s\n", st, zqsd_status_str(st));
    return st;
}

int32_t cli_login(zqsd_cli* cli) {
    // The probe with user ":" and an empty password shows whether the server wants a login at all.
    // If it is accepted the session is ready and no credentials are sent. Its reply also sets
    // cli->proto, so it must come before the choice of login form below.
    int32_t st = login_cmd(cli, ":", "");
    if (st == ZQSD_OK || st != ZQSD_ERR_SRV) return st;
    // Only server error 1 leads on to a real login; another server error is final and is returned
    // as it stands.
    if (cli->last_errno != 1) return st;
    // Protocol 1 takes the hashed password through the same command as the probe; other protocol
    // numbers use the challenge.
    if (cli->proto == 1) {
        char form[LIBPWD_SHA_FORM_SIZE];
        if (libpwd_sha_form(cli->password, form, sizeof(form)) != 0) return ZQSD_ERR_MEM;
        st = login_cmd(cli, cli->user != nullptr ? cli->user : "", form);
        explicit_bzero(form, sizeof(form));
        return st;
    }
    return login_challenge(cli);
}

int32_t server_info(zqsd_cli* cli, char* info, uint64_t size) {
    bool ok = blob_buf_init(&cli->req, BLOBMSG_TYPE_TABLE) == 0;
    ok = ok && blobmsg_add_string(&cli->req, "param", "") == 0;
    if (!ok) return zqsd_build_failed(cli);
    const blob_attr* tb[3];
    const int32_t st = zqsd_exchange(cli, ZQSD_CMD_INFO, k_info_policy, 3, tb);
    if (st != ZQSD_OK) return st;
    // Text that does not fit is dropped whole and the call still succeeds, leaving info empty. The
    // caller must pass a size of at least 1.
    if (str_safecopy(info, size, blobmsg_get_string(tb[2])) != 0) info[0] = '\0';
    return ZQSD_OK;
}

}  // namespace

int32_t zqsd_cli_init() {
    if (g_inited) return 0;
    zcomp_init();
    g_inited = true;
    return 0;
}

void zqsd_cli_lib_exit() {
    // Without a matching init there is nothing to shut down. Clearing the flag lets a later
    // zqsd_cli_init run zcomp_init again.
    if (!g_inited) return;
    g_inited = false;
    libnet_exit();
}

int32_t zqsd_cli_ping(void* session) {
    auto* cli = static_cast<zqsd_cli*>(session);
    if (zqsd_cli_ioctl(cli, ZQSD_CTL_PING, nullptr, 0) == 0) return 0;
    // Servers without the ping still give a round trip.
    if (!cli->broken && cli->last_errno != 0 && std::strstr(cli->last_errstr, "unsupported") != nullptr) return 0;
    return -1;
}

// The usual entry: it connects with the login switched on.
zqsd_cli* zqsd_cli_connect(const char* url, net_cancel_ops* cancel, errp* e) {
    return zqsd_cli_connect3_imp(url, cancel, 1, e);
}

zqsd_cli* zqsd_cli_connect3_imp(const char* url, net_cancel_ops* cancel, int login, errp* e) {
    hard_assert(e != nullptr);
    if (url == nullptr) {
        ERRP_SET0(e, -2);
        return nullptr;
    }
    auto* area = static_cast<char*>(os_malloc(URL_BUF_SIZE));
    if (area == nullptr) {
        ERRP_SET0(e, -8);
        return nullptr;
    }
    url_info info{};
    url_parser(&info, area, URL_BUF_SIZE, url);
    // Declared before the first goto, because C++ forbids a jump past an initialised local into
    // its scope. The blocks further down confine their own locals for the same reason. Null is
    // fine at the fail label, since zqsd_cli_free accepts it.
    zqsd_cli* cli = nullptr;
    char method[16];
    char shown[URL_BUF_SIZE];
    const bool tls = strcasecmp(info.scheme, "zqps") == 0;
    if (!tls && strcasecmp(info.scheme, "zqp") != 0) {
        ERRP_SET(e, -2, "not a zqsd url [%s]", url_safe_hide_fmt(url, shown));
        goto fail;
    }
    {
        char pack[256];
        url_get_query(url, "pack", "lz4", pack, sizeof(pack));
        // The name must fit 16 bytes with its terminator, so at most 15 characters pass; an empty
        // value is refused too.
        if (str_safecopy(method, sizeof(method), pack) != 0 || method[0] == '\0') {
            ERRP_SET(e, -2, "pack=[%s] is not a transfer method", pack);
            goto fail;
        }
    }
    cli = static_cast<zqsd_cli*>(os_malloc0(sizeof(zqsd_cli)));
    if (cli == nullptr) {
        ERRP_SET0(e, -8);
        goto fail;
    }
    cli->kind = ZQSD_KIND_SESSION;
    // The session keeps the caller's pointer, not a copy, and later failures are written through
    // it, so the record must outlive the session.
    cli->err = e;
    cli->port = info.port != 0 ? info.port : (tls ? ZQSD_TLS_PORT : ZQSD_PORT);
    cli->connect_timeout = timeout_ms(url, "connect_timeout", 6);
    cli->read_timeout = timeout_ms(url, "read_timeout", 15);
    cli->write_timeout = timeout_ms(url, "write_timeout", 8);
    cli->host = os_strdup(info.host);
    if (info.user[0] != '\0') cli->user = os_strdup(info.user);
    if (info.password[0] != '\0') cli->password = os_strdup(info.password);
    // The strings are checked together after all copies were tried. A null user or password is an
    // error only when the URL had one.
    if (mem_ptr_array_init(&cli->files) != 0 || cli->host == nullptr ||
        (info.user[0] != '\0' && cli->user == nullptr) || (info.password[0] != '\0' && cli->password == nullptr)) {
        ERRP_SET0(e, -8);
        goto fail;
    }
    {
        // The connect URL carries no credentials: the login sends them, nothing else needs them.
        char none[1] = "";
        info.user = none;
        info.password = none;
        // The port goes back into the URL so that a default one is spelled out for net_open3,
        // which receives just this text.
        info.port = static_cast<uint16_t>(cli->port);
        url_fmt(&info, cli->url);
    }
    // The parsed URL still held the password. info must not be used after this point, and the null
    // pointer keeps the fail path from freeing area twice.
    explicit_bzero(area, URL_BUF_SIZE);
    os_free(area);
    area = nullptr;

    cli->conn.kind = NET_CONN_TCP;
    cli->conn.timeout = cli->read_timeout;
    cli->conn.cancel = cancel;
    {
        net_open_opts opts{};
        opts.connect_timeout = cli->connect_timeout;
        opts.sock_buf_size = 2 * 1024 * 1024;
        opts.cancel = cancel;
        if (net_open3(&cli->conn, cli->url, &opts, e) != 0) {
            log_verb("connect ip=%s port=%d failed\n", cli->host, static_cast<int>(cli->port));
            goto fail;
        }
    }
    str_safecopy(cli->comp.name, sizeof(cli->comp.name), method);

    if (login) {
        const int32_t st = cli_login(cli);
        // Nothing needs the credentials after the login.
        wipe_buffers(cli);
        wipe_str(cli->user);
        wipe_str(cli->password);
        cli->user = cli->password = nullptr;
        if (st != ZQSD_OK) {
            log_verb("cli_init ret=%d\n", st);
            // A refused challenge has its record filled already.
            if (st > 0) zqsd_cli_set_last_error(cli, st);
            goto fail;
        }
    }
    if (zqsd_cli_ioctl(cli, ZQSD_CTL_PACK_METHOD, method, -1) != 0) goto fail;
    {
        char text[ZQSD_INFO_SIZE];
        const int32_t st = server_info(cli, text, sizeof(text));
        if (st != ZQSD_OK) {
            zqsd_cli_set_last_error(cli, st);
            goto fail;
        }
        char plat[64] = "";
        if (str_kv_get_bracket(text, "ver", cli->ver, sizeof(cli->ver)) != 0) cli->ver[0] = '\0';
        if (str_kv_get_bracket(text, "plat", plat, sizeof(plat)) != 0) plat[0] = '\0';
        // Each flag marks a minimum server version: a 1.6.4 server gets has_ns and has_pos_rw but
        // not has_chain.
        cli->has_ns = str_ver_cmp(cli->ver, "1.5.3") >= 0 ? 1 : 0;
        cli->has_pos_rw = str_ver_cmp(cli->ver, "1.6.4") >= 0 ? 1 : 0;
        cli->has_chain = str_ver_cmp(cli->ver, "1.8.2") >= 0 ? 1 : 0;
        cli->is_windows = std::strcmp(plat, "windows") == 0 ? 1 : 0;
    }
    {
        double mean = 0;
        // The ping runs over the session itself, so login and transfer method must be settled
        // before this measurement.
        const int64_t bs = net_measure_rtt_bs(zqsd_cli_ping, cli, &mean);
        if (bs < 0) {
            // A failed ping may have left a more exact error in the record; the general one is
            // written only if there is none.
            if (e->code == 0) ERRP_SET(e, -1, "round-trip measurement failed");
            goto fail;
        }
        cli->block_size = static_cast<int32_t>(bs);
        log_dbg("net_measure_rtt_bs=%d rtt_ms=%0.2f\n", cli->block_size, mean);
    }
    // A ping answered with "unsupported" counts as success but may leave its error behind, so the
    // record is cleared before the session is handed over.
    ERRP_SET(e, 0, "%s", "");
    log_verb("ip=%s port=%d read_timeout=%d write_timeout=%d block_size=%d pack=[%s]\n", cli->host,
             static_cast<int>(cli->port), cli->read_timeout, cli->write_timeout, cli->block_size, cli->comp.name);
    return cli;

fail:
    if (area != nullptr) {
        explicit_bzero(area, URL_BUF_SIZE);
        os_free(area);
    }
    zqsd_cli_free(cli);
    return nullptr;
}

int32_t zqsd_cli_exit(zqsd_cli* cli) {
    if (cli == nullptr) return 0;
    int32_t status = 0;
    // Takes the last file each time and relies on zqsd_cli_close to remove it from the array;
    // without that removal the loop would not end.
    while (cli->files.count > 0) {
        auto* f = static_cast<zqsd_cli_file*>(cli->files.items[cli->files.count - 1]);
        zqsd_cli_close(f);
    }
    // A close that broke the session leaves no stream to log out on.
    if (cli->conn.sock != 0 && !cli->broken) {
        blob_buf_init(&cli->req, BLOBMSG_TYPE_TABLE);
        // The logout is sent without waiting for a reply. The returned status is that of this
        // send; failures while closing files are not reported through it.
        status = zqsd_send_request(cli, ZQSD_CMD_LOGOUT, cli->req.head, blob_pad_len(cli->req.head));
    }
    zqsd_cli_free(cli);
    return status;
}

// Reads the leading kind to accept either handle. A session yields fd 0, a file its own fd; for an
// invalid handle fd is left unchanged.
zqsd_cli* cli_get_ctx(void* handle, int64_t* fd) {
    if (handle != nullptr) {
        const uint32_t kind = *static_cast<uint32_t*>(handle);
        if (kind == ZQSD_KIND_SESSION) {
            if (fd != nullptr) *fd = 0;
            return static_cast<zqsd_cli*>(handle);
        }
        if (kind == ZQSD_KIND_FILE) {
            auto* f = static_cast<zqsd_cli_file*>(handle);
            if (fd != nullptr) *fd = f->fd;
            return f->cli;
        }
    }
    log_err("invalid handle\n");
    return nullptr;
}

const char* zqsd_cli_get_last_error(void* handle) {
    if (handle == nullptr) return "invalid handle";
    const uint32_t kind = *static_cast<uint32_t*>(handle);
    // Tested here before cli_get_ctx, which would log an error for an unknown kind.
    if (kind != ZQSD_KIND_SESSION && kind != ZQSD_KIND_FILE) return "invalid handle";
    zqsd_cli* cli = cli_get_ctx(handle, nullptr);
    if (cli == nullptr || cli->err == nullptr) return "invalid handle";
    return errp2str(cli->err);
}
