// zqsd remote files: open and close, chunked and packed reads and writes, seek, sync,
// truncate, block information, the control dispatch and the per-fd time-outs of Windows
// servers.
#define LOG_TAG "zqsd"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "liblog/log2.h"
#include "libpal/basic/pal_mem.h"
#include "libpal/string/pal_conv.h"
#include "libpal/string/pal_str.h"
#include "libzqsd/zqsd.h"

namespace {

// Turns operations on a remote file handle into single request and reply exchanges over the
// session that owns the handle. A call fills the session's request buffer, zqsd_exchange sends it
// and parses the reply into a tb array by a field policy, and the resulting status becomes the
// session's last error. Reads and writes are cut into blocks, packed with the session's codec and
// tracked in the handle's pos. Since all handles of a session share one request buffer, steps that
// send commands of their own, such as time-outs and seeks, have to finish before the main request
// is built.
const blobmsg_policy k_err_policy[] = {{"errno", BLOBMSG_TYPE_INT32}, {"errno_str", BLOBMSG_TYPE_STRING}};
const blobmsg_policy k_open_policy[] = {
    {"errno", BLOBMSG_TYPE_INT32}, {"errno_str", BLOBMSG_TYPE_STRING}, {"fd", BLOBMSG_TYPE_INT64}};
// The order matters: take_read_reply finds the fields by index, len at tb[2] and data at tb[4]. A
// field inserted in the middle would shift these, and the tb array and the count given to
// zqsd_exchange must grow with the table.
const blobmsg_policy k_read_policy[] = {{"errno", BLOBMSG_TYPE_INT32},
                                        {"errno_str", BLOBMSG_TYPE_STRING},
                                        {"len", BLOBMSG_TYPE_INT32},
                                        {"flags", BLOBMSG_TYPE_INT32},
                                        {"data", BLOBMSG_TYPE_BINARY}};
const blobmsg_policy k_write_policy[] = {
    {"errno", BLOBMSG_TYPE_INT32}, {"errno_str", BLOBMSG_TYPE_STRING}, {"len", BLOBMSG_TYPE_INT32}};
const blobmsg_policy k_seek_policy[] = {
    {"errno", BLOBMSG_TYPE_INT32}, {"errno_str", BLOBMSG_TYPE_STRING}, {"offset", BLOBMSG_TYPE_INT64}};
const blobmsg_policy k_info_policy[] = {{"errno", BLOBMSG_TYPE_INT32},   {"errno_str", BLOBMSG_TYPE_STRING},
                                        {"type", BLOBMSG_TYPE_INT32},    {"len", BLOBMSG_TYPE_INT64},
                                        {"offset", BLOBMSG_TYPE_INT64},  {"sector_bytes", BLOBMSG_TYPE_INT32},
                                        {"info", BLOBMSG_TYPE_STRING}};
// One table serves both stat commands. The fields both replies share come first, so the shorter
// form is simply a prefix of the longer and the same tb indexes hold for either.
const blobmsg_policy k_stat_policy[] = {
    {"errno", BLOBMSG_TYPE_INT32},        {"errno_str", BLOBMSG_TYPE_STRING},   {"type", BLOBMSG_TYPE_INT32},
    {"attrib_mode", BLOBMSG_TYPE_INT32},  {"uid", BLOBMSG_TYPE_INT32},          {"gid", BLOBMSG_TYPE_INT32},
    {"len", BLOBMSG_TYPE_INT64},          {"time_access", BLOBMSG_TYPE_INT64},  {"time_write", BLOBMSG_TYPE_INT64},
    {"time_create", BLOBMSG_TYPE_INT64},  {"time_access_ns", BLOBMSG_TYPE_INT32}, {"time_write_ns", BLOBMSG_TYPE_INT32},
    {"time_create_ns", BLOBMSG_TYPE_INT32}, {"st_nlink", BLOBMSG_TYPE_INT64},   {"st_dev", BLOBMSG_TYPE_INT64},
    {"st_rdev", BLOBMSG_TYPE_INT64},      {"st_ino", BLOBMSG_TYPE_INT64},       {"st_blksize", BLOBMSG_TYPE_INT64},
    {"st_blocks", BLOBMSG_TYPE_INT64}};
// Counts the entries from errno to time_create, indexes 0 to 9. The count for servers with
// nanosecond times goes on to st_blocks at index 18.
constexpr int k_stat_fields_21 = 10;
constexpr int k_stat_fields_26 = 19;

// Restarts the session's request buffer, dropping whatever was being built in it. Callers chain
// the following adds with "ok && ...", so after the first failure nothing more is added and one
// check at the end covers them all.
bool req_begin(zqsd_cli* cli) { return blob_buf_init(&cli->req, BLOBMSG_TYPE_TABLE) == 0; }

// The window time-outs of a Windows server are sent before the first read and the first write.
int32_t pending_read_timeout(zqsd_cli_file* f) {
    // The flag is set at open for Windows servers alone, so for other servers this costs nothing.
    if (!f->rto_pending) return 0;
    // The server's wait must stay positive.
    const int32_t ms = std::max(f->cli->read_timeout - 1000, 1);
    // With a read time-out of 30000 the server gets 29000, so it gives up a second before the
    // client's figure; with 500 the difference is -500 and 1 is sent.
    if (zqsd_cli_set_fd_read_timeout(f, ms) != 0) return -1;
    // Cleared only after the server took the value. If it refused, the read fails and the next
    // read tries again, unlike the write side, which goes on after a warning.
    f->rto_pending = 0;
    return 0;
}

// A positioned call on a server without commands 29 and 30 seeks first.
int32_t position(zqsd_cli_file* f, int64_t offset) {
    // An offset of -1 means "continue where the handle stands": no seek is sent and pos is left
    // alone.
    if (offset == -1) return 0;
    // The plain read and write commands carry no offset, so the server's own position must be
    // moved first. Whence 0 makes the offset absolute. The seek uses the request buffer, which is
    // why this runs before a request is begun.
    if (!f->cli->has_pos_rw && zqsd_cli_seek(f, offset, 0) < 0) return -1;
    // Servers with the positioned commands get this value as the request's "offset" field, so it
    // must be set before read_req or write_head runs.
    f->pos = offset;
    return 0;
}

// Checks a read reply (already parsed into tb) against the asked length and copies or
// unpacks its data. packed: the caller takes the data still packed (cap bytes of room).
// Returns the client status; *len_out the unpacked length, *packed_out the data length.
int32_t take_read_reply(zqsd_cli* cli, const blob_attr** tb, uint64_t asked, void* dst, uint64_t cap,
                        bool packed, int64_t* len_out, int64_t* packed_out) {
    const int32_t n = blobmsg_get_u32(tb[2]);
    const uint32_t dlen = blobmsg_data_len(tb[4]);
    const void* data = blobmsg_data(tb[4]);
    // Either no codec is open or the open one is the "none" method. In both cases the data bytes
    // are the plain bytes, which allows the exact length check below.
    const bool none = cli->comp.handle == nullptr || zcomp_handle_id(cli->comp.handle) == ZCOMP_NONE;
    // The server may return less than asked but not more, since the destination is sized from the
    // asked length. The sign is tested first because the cast would turn a negative length into a
    // huge one.
    if (n < 0 || static_cast<uint64_t>(n) > asked) {
        log_dbg("read reply len=%d for %llu asked\n", n, static_cast<unsigned long long>(asked));
        return ZQSD_ERR_NET_DATA;
    }
    // Bytes claimed without data are refused, and so is a length mismatch when nothing is packed:
    // for n=100 without a codec, 100 data bytes pass and 99 do not.
    if ((n > 0 && dlen == 0) || (none && dlen != static_cast<uint32_t>(n))) {
        log_dbg("read reply len=%d with %u data bytes\n", n, dlen);
        return ZQSD_ERR_NET_DATA;
    }
    if (packed) {
        // Matches the room zqsd_cli_preadz states for its buffer: for 4096 bytes asked, at most
        // 8192 packed bytes are accepted.
        if (static_cast<uint64_t>(dlen) > 2 * asked) {
            log_dbg("pack_len=%u > 2*len=%u\n", dlen, static_cast<unsigned>(2 * asked));
            return ZQSD_ERR_UNPACK;
        }
        // Data that claims to unpack to n bytes cannot be longer than the codec's worst case for
        // n. An empty read has no such bound and skips the test.
        if (!none && dlen > zcomp_bound(static_cast<uint32_t>(n)) && n > 0) {
            log_dbg("pack_len=%u > bound(len=%d)\n", dlen, n);
            return ZQSD_ERR_UNPACK;
        }
        // The last check before the copy, against the room the caller really stated, so it holds
        // even if a caller passes less than twice the asked length.
        if (dlen > cap) return ZQSD_ERR_UNPACK;
        std::memcpy(dst, data, dlen);
        *len_out = n;
        *packed_out = dlen;
        return ZQSD_OK;
    }
    // End of file: there is nothing to unpack, so the codec is not called and dst stays as it was.
    if (n == 0) {
        *len_out = 0;
        return ZQSD_OK;
    }
    // The limit given to the codec is the asked length, so in this mode dst must hold asked bytes
    // and cap is not looked at. The result must then equal the announced n exactly; a shorter or
    // failed unpack is an error, not a short read.
    const int64_t r = sdcomp_unpack(&cli->comp, data, dlen, dst, asked);
    if (r != n) {
        log_dbg("sdcomp_unpack pack_len=%d buf_len=%d ret=%d\n", static_cast<int>(dlen), static_cast<int>(asked),
                static_cast<int>(r));
        return ZQSD_ERR_UNPACK;
    }
    *len_out = n;
    return ZQSD_OK;
}

// One read request of len bytes at the handle's position (cmd 29 when positioned).
int32_t read_req(zqsd_cli_file* f, uint64_t len, bool positioned, void* dst, uint64_t cap, bool packed,
                 int64_t* got, int64_t* packed_len) {
    // Works on the request buffer from the start, so a pending time-out or seek has to be done
    // before the call. Neither the handle's pos nor the last error is changed here; both are left
    // to the caller.
    zqsd_cli* cli = f->cli;
    // A positioned read on an older server falls back to the plain command, which is right only
    // because position() has already sent the seek.
    const bool pos_cmd = positioned && cli->has_pos_rw;
    bool ok = req_begin(cli);
    ok = ok && blobmsg_add_u64(&cli->req, "fd", static_cast<uint64_t>(f->fd)) == 0;
    ok = ok && blobmsg_add_u32(&cli->req, "len", static_cast<uint32_t>(len)) == 0;
    if (pos_cmd) ok = ok && blobmsg_add_u64(&cli->req, "offset", static_cast<uint64_t>(f->pos)) == 0;
    if (!ok) return zqsd_build_failed(cli);
    const blob_attr* tb[5];
    const int32_t st = zqsd_exchange(cli, pos_cmd ? ZQSD_CMD_PREAD : ZQSD_CMD_READ, k_read_policy, 5, tb);
    if (st != ZQSD_OK) return st;
    return take_read_reply(cli, tb, len, dst, cap, packed, got, packed_len);
}

// One write request: data (dlen bytes, already packed) standing for len plain bytes.
int32_t write_send(zqsd_cli_file* f, uint64_t len, bool positioned, int64_t* written) {
    // Expects the request to be complete: write_head first, then the "data" field. It picks the
    // command by the same condition write_head uses for the offset field, and the two must stay
    // alike or the command and its fields would not match.
    zqsd_cli* cli = f->cli;
    const blob_attr* tb[3];
    const int32_t st = zqsd_exchange(cli, positioned && cli->has_pos_rw ? ZQSD_CMD_PWRITE : ZQSD_CMD_WRITE,
                                     k_write_policy, 3, tb);
    if (st != ZQSD_OK) return st;
    const int32_t n = blobmsg_get_u32(tb[2]);
    // A count below len is a short write and is passed on as success; a count above it would push
    // the caller's pointer past its buffer.
    if (n < 0 || static_cast<uint64_t>(n) > len) {
        log_dbg("write reply len=%d for %llu sent\n", n, static_cast<unsigned long long>(len));
        return ZQSD_ERR_NET_DATA;
    }
    *written = n;
    return ZQSD_OK;
}

// The head of a write request: fd, flags, len and (positioned) offset.
bool write_head(zqsd_cli_file* f, uint64_t len, bool positioned) {
    zqsd_cli* cli = f->cli;
    bool ok = req_begin(cli);
    ok = ok && blobmsg_add_u64(&cli->req, "fd", static_cast<uint64_t>(f->fd)) == 0;
    ok = ok && blobmsg_add_u32(&cli->req, "flags", 0) == 0;
    ok = ok && blobmsg_add_u32(&cli->req, "len", static_cast<uint32_t>(len)) == 0;
    if (positioned && cli->has_pos_rw)
        ok = ok && blobmsg_add_u64(&cli->req, "offset", static_cast<uint64_t>(f->pos)) == 0;
    // The request is still open here: the caller adds the "data" field next, either packed in
    // place by zqsd_cli_pwrite or ready made by zqsd_cli_pwritez.
    return ok;
}

// Command 20: control code with the argument's bytes.
int32_t ctrl_cmd(zqsd_cli* cli, int64_t fd, int32_t code, const void* arg, int64_t len) {
    // A length of -1 marks a text argument and counts its NUL, so "5000" is sent as 5 bytes. A
    // null argument becomes length 0. Other negative lengths are refused on the next line.
    if (len == -1) len = arg == nullptr ? 0 : static_cast<int64_t>(std::strlen(static_cast<const char*>(arg))) + 1;
    if (len < 0 || len > 0xffff00) return ZQSD_ERR_MEM;
    bool ok = req_begin(cli);
    ok = ok && blobmsg_add_u64(&cli->req, "fd", static_cast<uint64_t>(fd)) == 0;
    ok = ok && blobmsg_add_u32(&cli->req, "cmd", static_cast<uint32_t>(code)) == 0;
    ok = ok && blobmsg_add_u32(&cli->req, "len", static_cast<uint32_t>(len)) == 0;
    ok = ok && blobmsg_add_field(&cli->req, BLOBMSG_TYPE_BINARY, "data", arg, static_cast<uint64_t>(len)) == 0;
    if (!ok) return zqsd_build_failed(cli);
    const blob_attr* tb[2];
    int32_t st = zqsd_exchange(cli, ZQSD_CMD_CTRL, k_err_policy, 2, tb);
    // Once the server has accepted a new pack method, the client's codec has to follow, or later
    // data would be packed one way and unpacked another. This comes after the exchange so that a
    // refusal leaves the old codec in use.
    if (st == ZQSD_OK && code == ZQSD_CTL_PACK_METHOD) {
        const char* name = static_cast<const char*>(arg);
        // Asking for the method already in use keeps the open codec; it is opened again only if
        // the name differs or no handle exists.
        if (std::strcmp(cli->comp.name, name) != 0 || cli->comp.handle == nullptr) {
            str_safecopy_trunc(cli->comp.name, sizeof(cli->comp.name), name);
            if (zcomp_open_ex(&cli->comp) != 0) {
                log_dbg("cli_ioctl_imp ret=%d\n", -1);
                st = -1;
            }
        }
    }
    return st;
}

int32_t block_info(zqsd_cli* cli, int64_t fd, os_file_info* info) {
    bool ok = req_begin(cli);
    ok = ok && blobmsg_add_u64(&cli->req, "fd", static_cast<uint64_t>(fd)) == 0;
    if (!ok) return zqsd_build_failed(cli);
    const blob_attr* tb[7];
    const int32_t st = zqsd_exchange(cli, ZQSD_CMD_BLOCK_INFO, k_info_policy, 7, tb);
    if (st != ZQSD_OK) return st;
    // Cleared only after a successful exchange, so a failed call leaves the caller's structure
    // untouched.
    std::memset(info, 0, sizeof(*info));
    info->type = blobmsg_get_u32(tb[2]);
    info->size = blobmsg_get_u64(tb[3]);
    info->offset = blobmsg_get_u64(tb[4]);
    info->sector_size = blobmsg_get_u32(tb[5]);
    // A name that does not fit is given as empty rather than cut, so a caller never sees part of a
    // device name as if it were whole.
    if (str_safecopy(info->name, sizeof(info->name), blobmsg_get_string(tb[6])) != 0) info->name[0] = '\0';
    return ZQSD_OK;
}

int32_t stat_cmd(zqsd_cli* cli, int64_t fd, os_file_stat* st_out) {
    bool ok = req_begin(cli);
    ok = ok && blobmsg_add_u64(&cli->req, "fd", static_cast<uint64_t>(fd)) == 0;
    if (!ok) return zqsd_build_failed(cli);
    // The field count and the command below both follow has_ns and must agree, as the count
    // decides how many entries of the policy are parsed.
    const int n = cli->has_ns ? k_stat_fields_26 : k_stat_fields_21;
    const blob_attr* tb[k_stat_fields_26];
    const int32_t st = zqsd_exchange(cli, cli->has_ns ? ZQSD_CMD_STAT_NS : ZQSD_CMD_STAT, k_stat_policy, n, tb);
    if (st != ZQSD_OK) return st;
    // Without has_ns the nanoseconds, link count, device, inode and block fields are not filled
    // below, so they reach the caller as 0.
    std::memset(st_out, 0, sizeof(*st_out));
    st_out->type = static_cast<uint32_t>(blobmsg_get_u32(tb[2]));
    st_out->mode = static_cast<uint32_t>(blobmsg_get_u32(tb[3]));
    st_out->uid = static_cast<uint32_t>(blobmsg_get_u32(tb[4]));
    st_out->gid = static_cast<uint32_t>(blobmsg_get_u32(tb[5]));
    st_out->size = blobmsg_get_u64(tb[6]);
    st_out->atime.sec = blobmsg_get_u64(tb[7]);
    st_out->mtime.sec = blobmsg_get_u64(tb[8]);
    st_out->ctime.sec = blobmsg_get_u64(tb[9]);
    if (cli->has_ns) {
        st_out->atime.nsec = blobmsg_get_u32(tb[10]);
        st_out->mtime.nsec = blobmsg_get_u32(tb[11]);
        st_out->ctime.nsec = blobmsg_get_u32(tb[12]);
        st_out->nlink = static_cast<uint64_t>(blobmsg_get_u64(tb[13]));
        st_out->dev = blobmsg_get_u64(tb[14]);
        st_out->rdev = blobmsg_get_u64(tb[15]);
        st_out->ino = static_cast<uint64_t>(blobmsg_get_u64(tb[16]));
        st_out->blksize = blobmsg_get_u64(tb[17]);
        st_out->blocks = blobmsg_get_u64(tb[18]);
    }
    return ZQSD_OK;
}

int32_t times_cmd(zqsd_cli* cli, int64_t fd, const zqsd_times* t) {
    bool ok = req_begin(cli);
    ok = ok && blobmsg_add_u64(&cli->req, "fd", static_cast<uint64_t>(fd)) == 0;
    ok = ok && blobmsg_add_u64(&cli->req, "time_access", static_cast<uint64_t>(t->access.sec)) == 0;
    ok = ok && blobmsg_add_u64(&cli->req, "time_write", static_cast<uint64_t>(t->write.sec)) == 0;
    ok = ok && blobmsg_add_u64(&cli->req, "time_create", static_cast<uint64_t>(t->create.sec)) == 0;
    // A server without nanosecond support gets whole seconds only; the fractions are dropped
    // without an error.
    if (cli->has_ns) {
        ok = ok && blobmsg_add_u32(&cli->req, "time_access_ns", static_cast<uint32_t>(t->access.nsec)) == 0;
        ok = ok && blobmsg_add_u32(&cli->req, "time_write_ns", static_cast<uint32_t>(t->write.nsec)) == 0;
        ok = ok && blobmsg_add_u32(&cli->req, "time_create_ns", static_cast<uint32_t>(t->create.nsec)) == 0;
    }
    if (!ok) return zqsd_build_failed(cli);
    const blob_attr* tb[2];
    return zqsd_exchange(cli, cli->has_ns ? ZQSD_CMD_SET_TIMES_NS : ZQSD_CMD_SET_TIMES, k_err_policy, 2, tb);
}

int32_t lock_cmd(zqsd_cli* cli, int64_t fd, const zqsd_lock_req* l) {
    bool ok = req_begin(cli);
    ok = ok && blobmsg_add_u64(&cli->req, "fd", static_cast<uint64_t>(fd)) == 0;
    ok = ok && blobmsg_add_u32(&cli->req, "type", static_cast<uint32_t>(l->type)) == 0;
    ok = ok && blobmsg_add_u64(&cli->req, "offset", static_cast<uint64_t>(l->offset)) == 0;
    ok = ok && blobmsg_add_u64(&cli->req, "len", static_cast<uint64_t>(l->len)) == 0;
    if (!ok) return zqsd_build_failed(cli);
    const blob_attr* tb[2];
    return zqsd_exchange(cli, ZQSD_CMD_LOCK, k_err_policy, 2, tb);
}

// Serves commands whose sole argument is the fd, here close and sync. It returns the raw status,
// which the caller still has to hand to zqsd_done.
int32_t simple_fd_cmd(zqsd_cli_file* f, int32_t cmd) {
    zqsd_cli* cli = f->cli;
    bool ok = req_begin(cli);
    ok = ok && blobmsg_add_u64(&cli->req, "fd", static_cast<uint64_t>(f->fd)) == 0;
    if (!ok) return zqsd_build_failed(cli);
    const blob_attr* tb[2];
    return zqsd_exchange(cli, cmd, k_err_policy, 2, tb);
}

void file_free(zqsd_cli_file* f) {
    os_free(f->path);
    os_free(f);
}

// Length of a NUL-separated list ended by an empty text, its two final NULs counted; capped at
// max.
uint64_t zz_len(const char* list, uint64_t max) {
    // Starts at 1 because each step looks back one byte. For a, NUL, b, NUL, NUL the pair is found
    // at i=4 and the result is 5; an empty list of two NULs gives 2.
    for (uint64_t i = 1; i < max; i++)
        if (list[i] == '\0' && list[i - 1] == '\0') return i + 1;
    return max;
}

}  // namespace

zqsd_cli_file* zqsd_cli_open(zqsd_cli* cli, const char* path, int32_t mode) {
    chk_assert(cli && path, nullptr);
    // The version gates come before anything is allocated or sent, so an open the server is too
    // old for needs no cleanup.
    if ((mode & OS_FILE_VSS) != 0 && !zqsd_ver_gate(cli, "1.6.7")) return nullptr;
    if ((mode & 0x100000) != 0 && !zqsd_ver_gate(cli, "1.8.2")) return nullptr;
    auto* f = static_cast<zqsd_cli_file*>(os_malloc0(sizeof(zqsd_cli_file)));
    if (f == nullptr) {
        zqsd_cli_set_last_error(cli, ZQSD_ERR_MEM);
        return nullptr;
    }
    f->kind = ZQSD_KIND_FILE;
    f->cli = cli;
    f->mode = mode;
    // The time-outs are only noted here and sent later, by the first read and the first write,
    // since they need the fd this open is about to get.
    f->rto_pending = f->wto_pending = cli->is_windows;
    char escaped[4096];
    const char* sent = path;
    // A list holds NULs between its names, which would end a string field early, so it travels in
    // escaped form.
    if ((mode & OS_FILE_ZZ_LIST) != 0) {
        str_escape_tab_zz_buf(path, zz_len(path, sizeof(escaped)), escaped, sizeof(escaped));
        // A list without names escapes to the four characters \0\0, or to nothing. It is refused
        // here with its own error and no request is sent.
        if (std::strcmp(escaped, "\\0\\0") == 0 || escaped[0] == '\0') {
            file_free(f);
            zqsd_cli_set_last_error(cli, ZQSD_ERR_EMPTY_LIST);
            return nullptr;
        }
        sent = escaped;
    }
    // Keeps the text as it was sent, so for a list this is the escaped form and not the caller's
    // bytes.
    f->path = os_strdup(sent);
    if (f->path == nullptr) {
        file_free(f);
        zqsd_cli_set_last_error(cli, ZQSD_ERR_MEM);
        return nullptr;
    }
    log_verb("%s mode=%d\n", sent, mode);
    bool ok = req_begin(cli);
    ok = ok && blobmsg_add_string(&cli->req, "path", sent) == 0;
    ok = ok && blobmsg_add_u64(&cli->req, "mode", static_cast<uint64_t>(static_cast<int64_t>(mode))) == 0;
    int32_t st = ok ? ZQSD_OK : zqsd_build_failed(cli);
    const blob_attr* tb[3];
    if (st == ZQSD_OK) st = zqsd_exchange(cli, ZQSD_CMD_OPEN, k_open_policy, 3, tb);
    if (st == ZQSD_OK) f->fd = blobmsg_get_u64(tb[2]);
    // The session's file list now holds the handle too; zqsd_cli_close takes it out again before
    // freeing it.
    if (st == ZQSD_OK && mem_ptr_array_push(&cli->files, f) != 0) st = ZQSD_ERR_MEM;
    zqsd_cli_set_last_error(cli, st);
    if (st != ZQSD_OK) {
        file_free(f);
        return nullptr;
    }
    return f;
}

// Ends the handle's life whatever the server answers: it is taken off the session's list and freed
// even if the close command fails, so f must not be used after any result.
int32_t zqsd_cli_close(zqsd_cli_file* f) {
    if (f == nullptr) return 0;
    zqsd_cli* cli = f->cli;
    int32_t r = 0;
    // On a session that has no socket or is marked broken no command is sent, and the local
    // cleanup counts as success.
    if (cli->conn.sock != 0 && !cli->broken) r = zqsd_done(cli, simple_fd_cmd(f, ZQSD_CMD_CLOSE));
    mem_ptr_array_remove(&cli->files, f);
    file_free(f);
    return r;
}

int64_t zqsd_cli_pread(zqsd_cli_file* f, void* buf, uint64_t len, int64_t offset) {
    chk_assert(f && buf, -1);
    zqsd_cli* cli = f->cli;
    if (pending_read_timeout(f) != 0) return -1;
    if (position(f, offset) != 0) return -1;
    uint64_t total = 0;
    auto* p = static_cast<uint8_t*>(buf);
    while (total < len) {
        // With a block size of 65536, a read of 150000 bytes becomes requests of 65536, 65536 and
        // 18928.
        const uint64_t chunk = std::min<uint64_t>(len - total, static_cast<uint64_t>(cli->block_size));
        int64_t got = 0;
        int64_t unused = 0;
        const int32_t st = read_req(f, chunk, offset != -1, p + total, chunk, false, &got, &unused);
        // An error in a later chunk fails the whole call. The bytes of earlier chunks are already
        // in buf and pos has moved past them, but their count is not returned.
        if (st != ZQSD_OK) return zqsd_done(cli, st);
        // Moves the offset for the next chunk: on servers with positioned reads read_req sends pos
        // each time, while on others the server's own position advances.
        f->pos += got;
        total += static_cast<uint64_t>(got);
        // A short chunk is taken as the end of the data, which saves a further request and also
        // ends the loop when nothing was read.
        if (static_cast<uint64_t>(got) < chunk) break;
    }
    zqsd_cli_set_last_error(cli, ZQSD_OK);
    return static_cast<int64_t>(total);
}

// Hands the data over still packed, in one request without splitting. buf needs room for 2 * len
// bytes, since packed data may be longer than plain. The return value is the unpacked length and
// *packed_len the bytes really stored.
int64_t zqsd_cli_preadz(zqsd_cli_file* f, void* buf, uint64_t len, int64_t* packed_len, int64_t offset) {
    chk_assert(f && buf && packed_len, -1);
    zqsd_cli* cli = f->cli;
    *packed_len = 0;
    // The reply carries its length as int32, so a longer read could not be answered. The limit
    // also keeps 2 * len from overflowing.
    if (len > 0x7fffffff) return zqsd_done(cli, ZQSD_ERR_MEM);
    if (pending_read_timeout(f) != 0) return -1;
    if (position(f, offset) != 0) return -1;
    int64_t got = 0;
    const int32_t st = read_req(f, len, offset != -1, buf, 2 * len, true, &got, packed_len);
    if (st != ZQSD_OK) {
        *packed_len = 0;
        return zqsd_done(cli, st);
    }
    zqsd_cli_set_last_error(cli, ZQSD_OK);
    return got;
}

int64_t zqsd_cli_pwrite(zqsd_cli_file* f, const void* buf, uint64_t len, int64_t offset) {
    chk_assert(f && buf, -1);
    zqsd_cli* cli = f->cli;
    zqsd_pending_write_timeout(f);
    if (position(f, offset) != 0) return -1;
    uint64_t total = 0;
    const auto* p = static_cast<const uint8_t*>(buf);
    while (total < len) {
        const uint64_t chunk = std::min<uint64_t>(len - total, static_cast<uint64_t>(cli->block_size));
        if (!write_head(f, chunk, offset != -1)) return zqsd_done(cli, zqsd_build_failed(cli));
        const uint32_t bound = zcomp_bound(static_cast<uint32_t>(chunk));
        void* room = nullptr;
        // Reserves the codec's worst case inside the request and packs straight into it, which
        // avoids a second buffer; the commit then cuts the field to the packed size. This must
        // follow write_head, which restarts the buffer.
        blob_attr* at = bound == 0 ? nullptr : blobmsg_reserve_data(&cli->req, "data", bound, &room);
        if (at == nullptr) return zqsd_done(cli, ZQSD_ERR_MEM);
        const int64_t packed = sdcomp_pack(&cli->comp, p + total, chunk, room, bound);
        if (packed <= 0 || blobmsg_commit_data(&cli->req, at, static_cast<uint64_t>(packed)) != 0) {
            log_dbg("sdcomp_pack len=%d ret=%d\n", static_cast<int>(chunk), static_cast<int>(packed));
            return zqsd_done(cli, ZQSD_ERR_UNPACK);
        }
        int64_t written = 0;
        const int32_t st = write_send(f, chunk, offset != -1, &written);
        if (st != ZQSD_OK) return zqsd_done(cli, st);
        f->pos += written;
        total += static_cast<uint64_t>(written);
        // A short write ends the loop with success, so callers must compare the result with len.
        if (static_cast<uint64_t>(written) < chunk) break;
    }
    zqsd_cli_set_last_error(cli, ZQSD_OK);
    return static_cast<int64_t>(total);
}

int64_t zqsd_cli_pwritez(zqsd_cli_file* f, const void* buf, uint64_t len, int64_t packed_len, int64_t offset) {
    chk_assert(f && buf, -1);
    // A block not packed yet (a bad-sector fill) goes through the plain write.
    if (packed_len == 0) return zqsd_cli_pwrite(f, buf, len, offset);
    zqsd_cli* cli = f->cli;
    // Checked before anything is sent: for 4096 plain bytes at most 8256 packed bytes are
    // accepted. The 64 spare bytes leave room for very small blocks, where twice the length is
    // little.
    if (packed_len < 0 || len > 0x7fffffff || static_cast<uint64_t>(packed_len) > 2 * len + 64) {
        if (cli->err != nullptr) ERRP_SET(cli->err, -2, "packed length %lld for %llu bytes", static_cast<long long>(packed_len),
                                           static_cast<unsigned long long>(len));
        return -1;
    }
    zqsd_pending_write_timeout(f);
    if (position(f, offset) != 0) return -1;
    bool ok = write_head(f, len, offset != -1);
    ok = ok && blobmsg_add_field(&cli->req, BLOBMSG_TYPE_BINARY, "data", buf, static_cast<uint64_t>(packed_len)) == 0;
    if (!ok) return zqsd_done(cli, zqsd_build_failed(cli));
    int64_t written = 0;
    const int32_t st = write_send(f, len, offset != -1, &written);
    if (st != ZQSD_OK) return zqsd_done(cli, st);
    zqsd_cli_set_last_error(cli, ZQSD_OK);
    return written;
}

int64_t zqsd_cli_seek(zqsd_cli_file* f, int64_t offset, int32_t whence) {
    chk_assert(f, -1);
    zqsd_cli* cli = f->cli;
    log_verb("offset=%llu mode=%d\n", static_cast<unsigned long long>(offset), whence);
    bool ok = req_begin(cli);
    ok = ok && blobmsg_add_u64(&cli->req, "fd", static_cast<uint64_t>(f->fd)) == 0;
    ok = ok && blobmsg_add_u64(&cli->req, "offset", static_cast<uint64_t>(offset)) == 0;
    ok = ok && blobmsg_add_u64(&cli->req, "mode", static_cast<uint64_t>(static_cast<int64_t>(whence))) == 0;
    if (!ok) return zqsd_done(cli, zqsd_build_failed(cli));
    const blob_attr* tb[3];
    const int32_t st = zqsd_exchange(cli, ZQSD_CMD_SEEK, k_seek_policy, 3, tb);
    if (st != ZQSD_OK) return zqsd_done(cli, st);
    zqsd_cli_set_last_error(cli, ZQSD_OK);
    // Takes the position the server reports, not the one asked for, as with whence 1 or 2 only the
    // server knows the result. On failure pos keeps its old value.
    f->pos = blobmsg_get_u64(tb[2]);
    return f->pos;
}

int32_t zqsd_cli_sync(zqsd_cli_file* f) {
    chk_assert(f, -1);
    return zqsd_done(f->cli, simple_fd_cmd(f, ZQSD_CMD_SYNC));
}

int32_t zqsd_cli_truncate(zqsd_cli_file* f, uint64_t len) {
    chk_assert(f, -1);
    zqsd_cli* cli = f->cli;
    bool ok = req_begin(cli);
    ok = ok && blobmsg_add_u64(&cli->req, "fd", static_cast<uint64_t>(f->fd)) == 0;
    ok = ok && blobmsg_add_u64(&cli->req, "len", len) == 0;
    if (!ok) return zqsd_done(cli, zqsd_build_failed(cli));
    const blob_attr* tb[2];
    if (zqsd_done(cli, zqsd_exchange(cli, ZQSD_CMD_TRUNCATE, k_err_policy, 2, tb)) != 0) return -1;
    // A move by 0 from the current position changes nothing on the server but brings pos in line
    // with what it reports after the cut.
    return zqsd_cli_seek(f, 0, 1) < 0 ? -1 : 0;
}

int64_t zqsd_cli_get_size(zqsd_cli_file* f) {
    os_file_info info{};
    if (zqsd_cli_ioctl(f, OS_FILE_GET_INFO, &info, sizeof(info)) != 0) return -1;
    return info.size;
}

int64_t zqsd_cli_get_offset(zqsd_cli_file* f) {
    os_file_info info{};
    if (zqsd_cli_ioctl(f, OS_FILE_GET_INFO, &info, sizeof(info)) != 0) return -1;
    return info.offset;
}

// Gives the id of the codec the session has open, or 0 without a handle or codec. A caller can use
// it to tell how the data of zqsd_cli_preadz is packed.
int32_t zqsd_cli_get_pack_type(zqsd_cli_file* f) {
    if (f == nullptr || f->cli->comp.handle == nullptr) return 0;
    return static_cast<int32_t>(zcomp_handle_id(f->cli->comp.handle));
}

int32_t zqsd_cli_chain_support(zqsd_cli_file* f) { return f != nullptr && f->cli->has_chain ? 1 : 0; }

int32_t zqsd_cli_ioctl(void* handle, int32_t code, void* arg, int64_t len) {
    int64_t fd = 0;
    // Yields both the session and the fd behind the handle, so the cases below work from these two
    // and never touch the handle's own type.
    zqsd_cli* cli = cli_get_ctx(handle, &fd);
    if (cli == nullptr) return -1;
    // Guards the controls that read or write a fixed structure: a null argument or a short length
    // is refused before a request is sent. The text length -1 fails here too, as it is smaller
    // than any structure.
    auto need = [&](uint64_t n) {
        if (arg != nullptr && len >= static_cast<int64_t>(n)) return true;
        if (cli->err != nullptr) ERRP_SET(cli->err, -2, "control %d needs %llu argument bytes", code, static_cast<unsigned long long>(n));
        return false;
    };
    switch (code) {
    case OS_FILE_GET_INFO:
        if (!need(sizeof(os_file_info))) return -1;
        return zqsd_done(cli, block_info(cli, fd, static_cast<os_file_info*>(arg)));
    // Answered locally from the last errno and the server's system type. No request is sent and
    // the last error stays as it is, so it can be asked right after a failure.
    case OS_FILE_GET_ERR_CLASS:
        if (!need(sizeof(int64_t))) return -1;
        *static_cast<int64_t*>(arg) = os_file_err_class(cli->os_type, cli->last_errno);
        return 0;
    case OS_FILE_GET_STAT:
        if (!need(sizeof(os_file_stat))) return -1;
        return zqsd_done(cli, stat_cmd(cli, fd, static_cast<os_file_stat*>(arg)));
    case OS_FILE_SET_TIMES:
        if (!need(sizeof(zqsd_times))) return -1;
        return zqsd_done(cli, times_cmd(cli, fd, static_cast<const zqsd_times*>(arg)));
    case OS_FILE_LOCK:
        if (!need(sizeof(zqsd_lock_req))) return -1;
        return zqsd_done(cli, lock_cmd(cli, fd, static_cast<const zqsd_lock_req*>(arg)));
    default:
        return zqsd_done(cli, ctrl_cmd(cli, fd, code, arg, len));
    }
}

namespace {

// Controls 10100 and 10105: a per-fd time-out of the server in milliseconds, as text.
int32_t fd_timeout(zqsd_cli_file* f, int32_t code, int32_t ms, const char* what) {
    char text[32];
    std::snprintf(text, sizeof(text), "%d", ms);
    // The length -1 makes ctrl_cmd send the text with its NUL. The call goes through the session's
    // request buffer, so it must not be made while another request is being built.
    if (zqsd_cli_ioctl(f, code, text, -1) == 0) return 0;
    log_warn("warn: %s %s\n", what, zqsd_cli_get_last_error(f));
    return -1;
}

}  // namespace

int32_t zqsd_cli_set_fd_read_timeout(zqsd_cli_file* f, int32_t ms) {
    return fd_timeout(f, ZQSD_CTL_READ_TIMEOUT, ms, "set_read_timeout");
}

int32_t zqsd_cli_set_fd_write_timeout(zqsd_cli_file* f, int32_t ms) {
    return fd_timeout(f, ZQSD_CTL_WRITE_TIMEOUT, ms, "set_write_timeout");
}

void zqsd_pending_write_timeout(zqsd_cli_file* f) {
    if (!f->wto_pending) return;
    // The result is ignored on purpose of flow: a refusal is only logged by fd_timeout and the
    // write goes on. The flag is cleared either way, so the time-out is tried once per handle.
    zqsd_cli_set_fd_write_timeout(f, f->cli->write_timeout);
    f->wto_pending = 0;
}
