// zqsd framing: the 8-byte head of requests and replies, one reply per request, the reply
// checks by policy with errno and errno_str, and the mapping of client statuses to status codes.
#define LOG_TAG "zqsd"

#include <cstring>
#include <string.h>

#include "liblog/log2.h"
#include "libpal/basic/pal_mem.h"
#include "libpal/memory/pal_memory.h"
#include "libpal/string/pal_str.h"
#include "libzqsd/zqsd.h"

namespace {

// One exchange sends the request in cli->req, reads the reply into cli->reply and parses it by a
// policy whose first two fields are errno and errno_str. A server refusal leaves the stream in
// step, so the session goes on; a transport or format failure marks it broken through
// zqsd_cli_set_last_error, and later exchanges are refused without I/O. Parsed fields point into
// cli->reply and hold only until the next exchange. Callers turn the status into the session's
// error record, usually through zqsd_done.
constexpr int k_be = 1;

// A request or reply failure that leaves the stream in doubt: the session takes no further
// command. The record keeps the first failure for the commands refused later.
void zqsd_break(zqsd_cli* cli) {
    // zqsd_exchange and its caller may both report the same status, so the second report must
    // leave the first record alone.
    if (cli->broken) return;
    cli->broken = 1;
    if (cli->err != nullptr) errp_copy(&cli->broken_err, cli->err);
}

// The statuses excluded here arrive with a complete reply, so the next one starts at a known
// place. ZQSD_ERR_MEM does count as doubt: recv_imp can return it with the reply's body still
// unread.
bool stream_doubt(int32_t status) {
    return status != ZQSD_OK && status != ZQSD_ERR_SRV && status != ZQSD_ERR_EMPTY_LIST;
}

// The connection's own record of a read or write failure (-452, -70, -40 or a system status).
void take_net_status(zqsd_cli* cli) {
    // A peer that closed without a system error leaves code 0, which would look like no failure,
    // so -452 is put in.
    if (cli->conn.err.code == 0 && cli->conn.peer_closed) ERRP_SET0(&cli->conn.err, -452);
}

}  // namespace

const char* zqsd_status_str(int32_t status) {
    switch (status) {
    case ZQSD_OK: return "ok";
    case ZQSD_ERR_NET: return "net error";
    case ZQSD_ERR_NET_DATA: return "net data error";
    case ZQSD_ERR_TIMEOUT: return "timeout error";
    case ZQSD_ERR_SRV: return "zqsd srv error";
    case ZQSD_ERR_MEM: return "memory error";
    case ZQSD_ERR_USER_STOP: return "user stop error";
    case ZQSD_ERR_UNPACK: return "unpack data error";
    case ZQSD_ERR_DATA_LEN: return "data len error";
    default: return "unkown error";
    }
}

int32_t zqsd_send_request(zqsd_cli* cli, int32_t cmd, const blob_attr* root, int64_t len) {
    uint8_t head[8] = {'Z', 'Q', ZQSD_PROTO_CLIENT, static_cast<uint8_t>(cmd & 0xff)};
    // The root's own 4-byte header travels as the second half of the 8-byte head, so the body
    // starts at root + 4. With len 24, 8 and then 20 bytes are sent; an empty table with len 4
    // sends the head alone.
    std::memcpy(head + 4, root, 4);
    // Cleared first, so that an error left from an earlier call is not taken for this one's.
    ERRP_SET0(&cli->conn.err, 0);
    if (net_write(&cli->conn, head, 8) != 8) {
        log_verb("net_write head len=%d error\n", 8);
        take_net_status(cli);
        return ZQSD_ERR_NET;
    }
    const int64_t body = len - 4;
    if (body > 0 && net_write(&cli->conn, reinterpret_cast<const uint8_t*>(root) + 4, body) != body) {
        log_verb("net_write data len=%d error\n", static_cast<int>(body));
        take_net_status(cli);
        return ZQSD_ERR_NET;
    }
    return ZQSD_OK;
}

namespace {

int32_t recv_imp(zqsd_cli* cli, int64_t* out_len) {
    uint8_t head[8];
    ERRP_SET0(&cli->conn.err, 0);
    const int64_t n = net_read(&cli->conn, head, 8);
    if (n < 0) {
        take_net_status(cli);
        return ZQSD_ERR_NET;
    }
    if (n == 0) {
        // Nothing arrived: the deadline passed, or the peer closed (a connection failure).
        if (cli->conn.peer_closed) {
            take_net_status(cli);
            return ZQSD_ERR_NET;
        }
        return ZQSD_ERR_TIMEOUT;
    }
    if (n != 8) {
        log_verb("net_read head len=%d need=%d\n", static_cast<int>(n), 8);
        return ZQSD_ERR_DATA_LEN;
    }
    if (head[0] != 'Z' || head[1] != 'Q') {
        log_verb("magic error %02x %02x\n", head[0], head[1]);
        return ZQSD_ERR_NET_DATA;
    }
    // The first reply fixes the protocol number for the session, and cli_login relies on it to
    // choose the login form.
    if (cli->proto == 0) cli->proto = head[2];
    const uint32_t word = mem_get_u32(k_be, head, 4);
    const int64_t r = word & BLOB_ATTR_LEN_MASK;
    // The length counts its own 4-byte header, so a smaller one is malformed and would make the
    // sizes below negative.
    if (r < 4) return ZQSD_ERR_DATA_LEN;
    // The reply's root must be a table (its fields are read from behind a 4-byte header).
    if (((word & BLOB_ATTR_ID_MASK) >> BLOB_ATTR_ID_SHIFT) != static_cast<uint32_t>(BLOBMSG_TYPE_TABLE) ||
        (word & BLOB_ATTR_EXTENDED) != 0) {
        log_verb("reply root type=%u is not a table\n", (word & BLOB_ATTR_ID_MASK) >> BLOB_ATTR_ID_SHIFT);
        return ZQSD_ERR_NET_DATA;
    }
    // The body arrives padded to a multiple of 4: for r = 13, p is 16, the buffer needs 20 bytes
    // and 12 are read behind the header. Leaving the padding unread would shift the next reply.
    const int64_t p = (r + 3) & ~int64_t{3};
    if (cli->reply_cap < p + 4) {
        auto* nb = static_cast<uint8_t*>(os_malloc(static_cast<uint64_t>(p + 4)));
        if (nb == nullptr) {
            log_err("malloc [%d] erorr\n", static_cast<int>(p));
            cli->reply_cap = 0;
            return ZQSD_ERR_MEM;
        }
        if (cli->reply != nullptr) {
            // The old reply may hold login data, so it is wiped before it is freed. Its content is
            // not needed, which is why the buffer is replaced and not resized.
            explicit_bzero(cli->reply, static_cast<size_t>(cli->reply_cap));
            os_free(cli->reply);
        }
        cli->reply = nb;
        cli->reply_cap = static_cast<int32_t>(p + 4);
    }
    if (p > 4) {
        const int64_t got = net_read(&cli->conn, cli->reply + 4, p - 4);
        if (got < 0) {
            take_net_status(cli);
            return ZQSD_ERR_NET;
        }
        if (got != p - 4) {
            log_dbg("net_read len=%d need=%d\n", static_cast<int>(got), static_cast<int>(p - 4));
            return ZQSD_ERR_DATA_LEN;
        }
    }
    // Puts the header back in front of the body, so the buffer is one complete attribute that
    // blob_raw_len can read.
    std::memcpy(cli->reply, head + 4, 4);
    *out_len = p;
    return ZQSD_OK;
}

}  // namespace

int32_t client_recv_response(zqsd_cli* cli, int64_t* out_len) {
    *out_len = 0;
    const int32_t status = recv_imp(cli, out_len);
    // A memory failure is left out because recv_imp has logged it already.
    if (status != ZQSD_OK && status != ZQSD_ERR_MEM) log_verb("ret=%d error:[%s]\n", status, zqsd_status_str(status));
    return status;
}

int cli_blobmsg_parse(const blobmsg_policy* policy, int count, const blob_attr** result,
                      const void* data, int64_t len) {
    if (blobmsg_parse(policy, count, result, data, len) != 0) return -1;
    // errno and errno_str are required in every reply. The other fields are required only when
    // errno is 0, so after success a caller may use its tb entries unchecked, while after a server
    // error it must test them for null.
    for (int i = 0; i < 2 && i < count; i++)
        if (result[i] == nullptr) {
            log_verb("ba[%d]=NULL error\n", i);
            return -1;
        }
    if (count >= 1 && blobmsg_get_u32(result[0]) != 0) return 0;
    for (int i = 2; i < count; i++)
        if (result[i] == nullptr) {
            log_err("ba[%d]=NULL error\n", i);
            return -1;
        }
    return 0;
}

int32_t zqsd_exchange(zqsd_cli* cli, int32_t cmd, const blobmsg_policy* policy, int count,
                      const blob_attr** tb) {
    // Cleared for each exchange, so the flag describes the latest one and an old refusal cannot
    // colour a new error.
    cli->refused = 0;
    if (cli->broken) {
        cli->refused = 1;
        return ZQSD_ERR_NET;
    }
    int32_t status = zqsd_send_request(cli, cmd, cli->req.head, blob_pad_len(cli->req.head));
    int64_t plen = 0;
    if (status == ZQSD_OK) status = client_recv_response(cli, &plen);
    if (status == ZQSD_OK) {
        // The true length is used here, not the padded one: for r = 13 the parser gets 9 bytes and
        // does not see the padding.
        const uint32_t r = blob_raw_len(reinterpret_cast<const blob_attr*>(cli->reply));
        if (cli_blobmsg_parse(policy, count, tb, cli->reply + 4, static_cast<int64_t>(r) - 4) != 0)
            status = ZQSD_ERR_NET_DATA;
    }
    if (status == ZQSD_OK) {
        const int32_t eno = blobmsg_get_u32(tb[0]);
        if (eno != 0) {
            // The number and text are kept for the caller, which decides whether this is an error
            // at all: cli_login goes on after errno 1, and a ping accepts "unsupported". That is
            // why the record is not written on this path.
            cli->last_errno = eno;
            if (str_safecopy(cli->last_errstr, sizeof(cli->last_errstr), blobmsg_get_string(tb[1])) != 0)
                cli->last_errstr[0] = '\0';
            return ZQSD_ERR_SRV;
        }
        // Only the number is reset; last_errstr keeps its old text, so it means something only
        // while last_errno is not 0.
        cli->last_errno = 0;
        return ZQSD_OK;
    }
    zqsd_cli_set_last_error(cli, status);
    return status;
}

// Returns the status without touching the record; the caller reports it.
int32_t zqsd_build_failed(zqsd_cli* cli) {
    log_err("request build failed: no memory\n");
    return ZQSD_ERR_MEM;
}

// Turns an internal status into the 0 or -1 of the public calls and fills the record on the way.
// Success clears the record.
int32_t zqsd_done(zqsd_cli* cli, int32_t status) {
    zqsd_cli_set_last_error(cli, status);
    return status == ZQSD_OK ? 0 : -1;
}

void zqsd_cli_set_last_error(zqsd_cli* cli, int32_t status) {
    errp* e = cli->err;
    if (e == nullptr) return;
    // Checked before the switch, since a refusal returns ZQSD_ERR_NET and would otherwise be
    // reported as a fresh network error.
    if (cli->refused && status != ZQSD_OK) {
        // Refused without I/O: the failure that broke the session.
        ERRP_SET(e, cli->broken_err.code, "zqsd session unusable after an earlier error: %s",
                 errp2str(&cli->broken_err));
        return;
    }
    switch (status) {
    case ZQSD_OK:
        ERRP_SET(e, 0, "%s", "");
        break;
    case ZQSD_ERR_NET:
        if (cli->conn.err.code != 0)
            ERRP_SET(e, cli->conn.err.code, "%s", errp2str(&cli->conn.err));
        else
            ERRP_SET(e, -400, "read data net error");
        break;
    case ZQSD_ERR_NET_DATA:
    case ZQSD_ERR_DATA_LEN:
        ERRP_SET(e, -466, "read data content error");
        break;
    case ZQSD_ERR_TIMEOUT:
        ERRP_SET(e, -40, "read data timeout");
        break;
    // A server errno of -12 is passed on as -12, while 1 becomes -1; the server's own text is kept
    // in both cases.
    case ZQSD_ERR_SRV:
        // A server number that is not a negative status code is no status of this system.
        ERRP_SET(e, cli->last_errno < 0 ? cli->last_errno : -1, "%s", cli->last_errstr);
        break;
    case ZQSD_ERR_MEM:
        ERRP_SET(e, -8, "memory allocation failed");
        break;
    default:
        ERRP_SET(e, -1, "unkown error=%d", status);
        break;
    }
    // Filled before the session is marked, so that commands refused later repeat this failure.
    if (stream_doubt(status)) zqsd_break(cli);
}

// Decided from the stored version without any I/O. The record is written directly, not through a
// status, so a refused feature does not mark the session broken.
bool zqsd_ver_gate(zqsd_cli* cli, const char* ver) {
    if (str_ver_cmp(cli->ver, ver) >= 0) return true;
    if (cli->err != nullptr) ERRP_SET(cli->err, -12, "not supported, please upgrade zqsd to the latest version");
    return false;
}
