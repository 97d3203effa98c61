// zqsd remote jobs: digests, byte counts, range fills and extent-chain requests that run on the
// server through command 8 (a control whose reply carries data back), so the file's data never
// crosses the network.
//
// Replies are checked before anything reaches the caller's buffer: a text reply (resume text,
// counts, block records) must be non-empty and fit the caller's capacity with its terminator,
// and is never cut (a cut resume or counts text would silently restart the job); a reply
// without a NUL is terminated here. A single digest must have exactly its algorithm's size,
// a fill count must be a decimal number within the length asked, and an extent reply must not
// exceed the caller's capacity.
#define LOG_TAG "zqsd"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "liblog/log2.h"
#include "libpal/basic/pal_mem.h"
#include "libpal/hash/pal_digest.h"
#include "libpal/string/pal_conv.h"
#include "libpal/string/pal_str.h"
#include "libzqsd/zqsd.h"

namespace {

const blobmsg_policy k_data_policy[] = {
    {"errno", BLOBMSG_TYPE_INT32}, {"errno_str", BLOBMSG_TYPE_STRING}, {"data", BLOBMSG_TYPE_BINARY}};
const blobmsg_policy k_fill_policy[] = {
    {"errno", BLOBMSG_TYPE_INT32}, {"errno_str", BLOBMSG_TYPE_STRING}, {"len", BLOBMSG_TYPE_INT32}};

constexpr uint64_t k_u32_max = 0xffffffffULL;
constexpr uint64_t k_fill_cmd_max = 0x7fffffffULL;  // command 50 carries the length as int32
constexpr uint64_t k_fill_reply_cap = 512;
constexpr uint64_t k_algo_reply_cap = 256;

// An argument the caller gave that no request can carry: -2, nothing is sent.
int32_t refuse(zqsd_cli* cli, const char* what, unsigned long long v) {
    if (cli->err != nullptr) ERRP_SET(cli->err, -2, "%s %llu out of range", what, v);
    return -1;
}

zqsd_cli* file_cli(zqsd_cli_file* f) {
    int64_t fd = 0;
    return f == nullptr ? nullptr : cli_get_ctx(f, &fd);
}

// Command 8 with the argument's bytes; the reply's data stays in the session's reply buffer
// (valid until the next command). olen tells the server how much the caller can take.
int32_t ctrl_data(zqsd_cli_file* f, int32_t code, const void* arg, uint64_t arg_len, uint64_t olen,
                  const void** data, uint64_t* dlen) {
    zqsd_cli* cli = f->cli;
    if (arg_len > 0xffff00) return ZQSD_ERR_MEM;
    const uint32_t ol = static_cast<uint32_t>(olen > 0x7fffffff ? 0x7fffffff : olen);
    bool ok = blob_buf_init(&cli->req, BLOBMSG_TYPE_TABLE) == 0;
    ok = ok && blobmsg_add_u64(&cli->req, "fd", static_cast<uint64_t>(f->fd)) == 0;
    ok = ok && blobmsg_add_u32(&cli->req, "cmd", static_cast<uint32_t>(code)) == 0;
    ok = ok && blobmsg_add_field(&cli->req, BLOBMSG_TYPE_BINARY, "data", arg, arg_len) == 0;
    ok = ok && blobmsg_add_u32(&cli->req, "olen", ol) == 0;
    if (!ok) return zqsd_build_failed(cli);
    const blob_attr* tb[3];
    const int32_t st = zqsd_exchange(cli, ZQSD_CMD_CTRL_DATA, k_data_policy, 3, tb);
    if (st != ZQSD_OK) return st;
    *data = blobmsg_data(tb[2]);
    *dlen = blobmsg_data_len(tb[2]);
    return ZQSD_OK;
}

// A text argument sent with its NUL.
int32_t ctrl_text(zqsd_cli_file* f, int32_t code, const std::string& text, uint64_t olen, const void** data,
                  uint64_t* dlen) {
    return ctrl_data(f, code, text.c_str(), text.size() + 1, olen, data, dlen);
}

// The text of a reply into buf (cap bytes with its NUL); status 2 when it is empty or does not
// fit. A null buffer takes nothing.
int32_t take_text(zqsd_cli* cli, int32_t code, const void* data, uint64_t dlen, char* buf, uint64_t cap) {
    if (buf == nullptr) return ZQSD_OK;
    const void* nul = dlen == 0 ? nullptr : std::memchr(data, '\0', dlen);
    const uint64_t n = nul == nullptr ? dlen : static_cast<uint64_t>(static_cast<const char*>(nul) - static_cast<const char*>(data));
    if (n == 0 || n + 1 > cap) {
        log_dbg("control %d: reply text of %llu bytes for a capacity of %llu\n", code, static_cast<unsigned long long>(n),
                static_cast<unsigned long long>(cap));
        (void)cli;
        return ZQSD_ERR_NET_DATA;
    }
    std::memcpy(buf, data, n);
    buf[n] = '\0';
    return ZQSD_OK;
}

// A reply text as one number of the given base that fits 64 bits (the whole text, without
// sign or blank). false for anything else.
bool parse_number(const void* data, uint64_t dlen, int base, uint64_t* out) {
    const auto* p = static_cast<const char*>(data);
    uint64_t n = 0;
    while (n < dlen && p[n] != '\0') n++;
    if (n == 0) return false;
    uint64_t v = 0;
    for (uint64_t i = 0; i < n; i++) {
        // A hexadecimal digit's value; in base 10 only '0' to '9' stay below the base.
        const uint64_t d = str_hex_val(p[i]);
        if (d >= static_cast<uint64_t>(base)) return false;
        if (v > (UINT64_MAX - d) / static_cast<uint64_t>(base)) return false;
        v = v * static_cast<uint64_t>(base) + d;
    }
    *out = v;
    return true;
}

std::string fmt(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string fmt(const char* format, ...) {
    char small[256];
    va_list ap;
    va_start(ap, format);
    const int n = std::vsnprintf(small, sizeof(small), format, ap);
    va_end(ap);
    if (n < 0) return std::string();
    if (static_cast<size_t>(n) < sizeof(small)) return std::string(small, static_cast<size_t>(n));
    std::string s(static_cast<size_t>(n) + 1, '\0');
    va_start(ap, format);
    std::vsnprintf(s.data(), s.size(), format, ap);
    va_end(ap);
    s.resize(static_cast<size_t>(n));
    return s;
}

// The range argument of 10104, 10107 and 10108: absolute offset and a u32 length.
bool range_text(zqsd_cli* cli, int64_t offset, uint64_t len, std::string* out) {
    if (offset < 0) return refuse(cli, "offset", static_cast<unsigned long long>(offset)) == 0;
    if (len > k_u32_max) return refuse(cli, "length", static_cast<unsigned long long>(len)) == 0;
    *out = fmt("%lld\t%u", static_cast<long long>(offset), static_cast<unsigned>(len));
    return true;
}

// A control whose reply carries nothing the caller takes (the set-ups).
int32_t setup_cmd(zqsd_cli_file* f, int32_t code, const std::string& arg) {
    const void* data = nullptr;
    uint64_t dlen = 0;
    return zqsd_done(f->cli, ctrl_text(f, code, arg, 0, &data, &dlen));
}

// A range of a digest or count job; its text reply into buf (NULL: not wanted).
int32_t range_cmd(zqsd_cli_file* f, int32_t code, int64_t offset, uint64_t len, char* buf, uint64_t cap) {
    zqsd_cli* cli = file_cli(f);
    if (cli == nullptr) return -1;
    std::string arg;
    if (!range_text(cli, offset, len, &arg)) return -1;
    const void* data = nullptr;
    uint64_t dlen = 0;
    int32_t st = ctrl_text(f, code, arg, buf == nullptr ? 0 : cap, &data, &dlen);
    if (st == ZQSD_OK) st = take_text(cli, code, data, dlen, buf, cap);
    return zqsd_done(cli, st);
}

}  // namespace

int64_t zqsd_cli_ctrl_data(zqsd_cli_file* f, int32_t code, const void* arg, uint64_t arg_len, void* out, uint64_t cap) {
    zqsd_cli* cli = file_cli(f);
    if (cli == nullptr) return -1;
    const void* data = nullptr;
    uint64_t dlen = 0;
    const int32_t st = ctrl_data(f, code, arg, arg_len, cap, &data, &dlen);
    if (st != ZQSD_OK) return zqsd_done(cli, st);
    const uint64_t n = dlen < cap ? dlen : cap;
    if (n > 0) std::memcpy(out, data, n);
    zqsd_cli_set_last_error(cli, ZQSD_OK);
    return static_cast<int64_t>(n);
}

int32_t zqsd_cli_hash_init(zqsd_cli_file* f, uint32_t mask, uint64_t bs, uint8_t use_pool, const char* ctx_text) {
    zqsd_cli* cli = file_cli(f);
    if (cli == nullptr) return -1;
    if (!zqsd_ver_gate(cli, "1.5.9")) return -1;
    if (mask >= 1024 && !zqsd_ver_gate(cli, "1.6.3")) return -1;
    if (bs > k_u32_max) return refuse(cli, "block size", static_cast<unsigned long long>(bs));
    // Sized from the resume text: the texts of all modes together exceed any fixed buffer.
    const std::string arg = fmt("%llx\t%u\t%u\t%u\t%s", static_cast<unsigned long long>(f->fd), mask, static_cast<unsigned>(bs),
                                use_pool != 0 ? 1U : 0U, ctx_text != nullptr ? ctx_text : "");
    return setup_cmd(f, ZQSD_CTL_HASH_INIT, arg);
}

int32_t zqsd_cli_hash_cal(zqsd_cli_file* f, int64_t offset, uint64_t len, char* buf, uint64_t cap) {
    return range_cmd(f, ZQSD_CTL_HASH_CAL, offset, len, buf, cap);
}

int32_t zqsd_cli_hash_get(zqsd_cli_file* f, uint32_t alg, void* buf, uint64_t cap) {
    zqsd_cli* cli = file_cli(f);
    if (cli == nullptr) return -1;
    const uint32_t want = file_hash_digest_len(alg);
    if (want == 0) return refuse(cli, "digest algorithm", alg);
    if (buf == nullptr || cap < want) return refuse(cli, "digest buffer size", cap);
    const std::string arg = fmt("%u", alg);
    const void* data = nullptr;
    uint64_t dlen = 0;
    int32_t st = ctrl_text(f, ZQSD_CTL_HASH_GET, arg, cap, &data, &dlen);
    if (st == ZQSD_OK && dlen != want) {
        log_dbg("digest 0x%x of %llu bytes, %u expected\n", alg, static_cast<unsigned long long>(dlen), want);
        st = ZQSD_ERR_NET_DATA;
    }
    if (st == ZQSD_OK) std::memcpy(buf, data, want);
    return zqsd_done(cli, st);
}

int32_t zqsd_cli_hash_get2(zqsd_cli_file* f, char* buf, uint64_t cap) {
    zqsd_cli* cli = file_cli(f);
    if (cli == nullptr) return -1;
    if (!zqsd_ver_gate(cli, "1.6.8")) return -1;
    if (buf == nullptr) return 0;
    const void* data = nullptr;
    uint64_t dlen = 0;
    int32_t st = ctrl_data(f, ZQSD_CTL_HASH_RECORD, nullptr, 0, cap, &data, &dlen);
    if (st == ZQSD_OK) st = take_text(cli, ZQSD_CTL_HASH_RECORD, data, dlen, buf, cap);
    return zqsd_done(cli, st);
}

int32_t zqsd_cli_hash_algo_get(zqsd_cli_file* f, uint64_t* mask) {
    zqsd_cli* cli = file_cli(f);
    if (cli == nullptr || mask == nullptr) return -1;
    if (str_ver_cmp(cli->ver, "1.6.3") < 0) {
        *mask = 1023;
        return 0;
    }
    const void* data = nullptr;
    uint64_t dlen = 0;
    int32_t st = ctrl_data(f, ZQSD_CTL_HASH_ALGO, nullptr, 0, k_algo_reply_cap, &data, &dlen);
    uint64_t v = 0;
    if (st == ZQSD_OK && !parse_number(data, dlen < k_algo_reply_cap ? dlen : k_algo_reply_cap, 16, &v)) {
        log_dbg("digest algorithm mask reply is no hexadecimal number\n");
        st = ZQSD_ERR_NET_DATA;
    }
    if (st == ZQSD_OK) *mask = v;
    return zqsd_done(cli, st);
}

int32_t zqsd_cli_bcount_init(zqsd_cli_file* f, int32_t kind, uint64_t bs, uint8_t use_pool, const char* counts_text) {
    zqsd_cli* cli = file_cli(f);
    if (cli == nullptr) return -1;
    if (!zqsd_ver_gate(cli, "1.6.2")) return -1;
    if (bs > k_u32_max) return refuse(cli, "block size", static_cast<unsigned long long>(bs));
    const std::string arg = fmt("%llx\t%d\t%u\t%d\t%s", static_cast<unsigned long long>(f->fd), kind, static_cast<unsigned>(bs),
                                use_pool != 0 ? 1 : 0, counts_text != nullptr ? counts_text : "");
    return setup_cmd(f, ZQSD_CTL_COUNT_INIT, arg);
}

int32_t zqsd_cli_bcount_cal(zqsd_cli_file* f, int64_t offset, uint64_t len, char* buf, uint64_t cap) {
    return range_cmd(f, ZQSD_CTL_COUNT_CAL, offset, len, buf, cap);
}

int32_t zqsd_cli_pwritex_init(zqsd_cli_file* f, int32_t fill, uint64_t buf_len) {
    zqsd_cli* cli = file_cli(f);
    if (cli == nullptr) return -1;
    // Older servers fill through command 50, which needs no set-up.
    if (str_ver_cmp(cli->ver, "1.6.2") < 0) return 0;
    if (fill < 0 || fill > 256) return refuse(cli, "fill value", static_cast<unsigned long long>(fill));
    if (buf_len > k_u32_max) return refuse(cli, "fill buffer length", static_cast<unsigned long long>(buf_len));
    const std::string arg = fmt("%llx\t%u\t%u", static_cast<unsigned long long>(f->fd), static_cast<unsigned>(fill),
                                static_cast<unsigned>(buf_len));
    return setup_cmd(f, ZQSD_CTL_FILL_INIT, arg);
}

int64_t zqsd_cli_pwritex(zqsd_cli_file* f, int32_t fill, uint64_t len, int64_t offset) {
    zqsd_cli* cli = file_cli(f);
    if (cli == nullptr) return -1;
    if (!zqsd_ver_gate(cli, "1.5.2")) return -1;
    if (offset < 0) return refuse(cli, "offset", static_cast<unsigned long long>(offset));
    zqsd_pending_write_timeout(f);
    if (str_ver_cmp(cli->ver, "1.6.2") >= 0) {
        std::string arg;
        if (!range_text(cli, offset, len, &arg)) return -1;
        const void* data = nullptr;
        uint64_t dlen = 0;
        int32_t st = ctrl_text(f, ZQSD_CTL_FILL, arg, k_fill_reply_cap, &data, &dlen);
        uint64_t n = 0;
        if (st == ZQSD_OK && (!parse_number(data, dlen < k_fill_reply_cap ? dlen : k_fill_reply_cap, 10, &n) || n > len)) {
            log_dbg("fill reply is no count from 0 to %llu\n", static_cast<unsigned long long>(len));
            st = ZQSD_ERR_NET_DATA;
        }
        if (zqsd_done(cli, st) != 0) return -1;
        return static_cast<int64_t>(n);
    }
    if (len > k_fill_cmd_max) return refuse(cli, "fill length", static_cast<unsigned long long>(len));
    bool ok = blob_buf_init(&cli->req, BLOBMSG_TYPE_TABLE) == 0;
    ok = ok && blobmsg_add_u64(&cli->req, "fd", static_cast<uint64_t>(f->fd)) == 0;
    ok = ok && blobmsg_add_u32(&cli->req, "mode", static_cast<uint32_t>(fill)) == 0;
    ok = ok && blobmsg_add_u32(&cli->req, "len", static_cast<uint32_t>(len)) == 0;
    ok = ok && blobmsg_add_u64(&cli->req, "offset", static_cast<uint64_t>(offset)) == 0;
    if (!ok) return zqsd_done(cli, zqsd_build_failed(cli));
    const blob_attr* tb[3];
    int32_t st = zqsd_exchange(cli, ZQSD_CMD_FILL, k_fill_policy, 3, tb);
    int32_t n = 0;
    if (st == ZQSD_OK) {
        n = blobmsg_get_u32(tb[2]);
        if (n < 0 || static_cast<uint64_t>(n) > len) {
            log_dbg("fill reply len=%d for %llu asked\n", n, static_cast<unsigned long long>(len));
            st = ZQSD_ERR_NET_DATA;
        }
    }
    if (zqsd_done(cli, st) != 0) return -1;
    return n;
}

namespace {

// Controls 10114 and 10115: the packed request out, the packed reply into the caller's buffer.
int64_t chain_cmd(zqsd_cli_file* f, int32_t code, const void* req, uint64_t req_len, void* reply, uint64_t cap) {
    zqsd_cli* cli = file_cli(f);
    if (cli == nullptr) return -1;
    if (req == nullptr || reply == nullptr) return refuse(cli, "extent request", 0);
    const void* data = nullptr;
    uint64_t dlen = 0;
    int32_t st = ctrl_data(f, code, req, req_len, cap, &data, &dlen);
    if (st == ZQSD_OK && dlen > cap) {
        log_dbg("extent reply of %llu bytes for a capacity of %llu\n", static_cast<unsigned long long>(dlen),
                static_cast<unsigned long long>(cap));
        st = ZQSD_ERR_UNPACK;
    }
    if (st == ZQSD_OK && dlen > 0) std::memcpy(reply, data, dlen);
    if (zqsd_done(cli, st) != 0) return -1;
    return static_cast<int64_t>(dlen);
}

}  // namespace

int64_t zqsd_cli_cpread(zqsd_cli_file* f, const void* req, uint64_t req_len, void* reply, uint64_t cap) {
    return chain_cmd(f, ZQSD_CTL_CHAIN_READ, req, req_len, reply, cap);
}

int64_t zqsd_cli_cpwrite(zqsd_cli_file* f, const void* req, uint64_t req_len, void* results, uint64_t cap) {
    return chain_cmd(f, ZQSD_CTL_CHAIN_WRITE, req, req_len, results, cap);
}
