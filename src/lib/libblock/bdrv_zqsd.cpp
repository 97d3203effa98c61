// Driver "zqsd": a file on a zqsd remote storage server (zqp:// over TCP, zqps:// over TLS) as a
// block device. One client session per device: connect and login at open, logout at close;
// every block operation is one call of the zqsd client, which fills the device's error record.
#define LOG_TAG "block2"

#include <cstring>
#include <strings.h>

#include "libblock/block.h"
#include "libpal/basic/pal_err.h"
#include "libpal/basic/pal_mem.h"
#include "libpal/string/pal_url.h"
#include "libzqsd/zqsd.h"
#include "liblog/log2.h"

namespace {

// Maps the block layer's driver operations onto a file held by a remote server. Open builds a
// handle from the session, the file and the server's file information, and bd_open2s keeps it as
// dev->handle and passes it to the later operations. Reads, writes and size queries go straight to
// the client file, while the control switch answers some codes itself and hands digest, count,
// fill and chain codes to a second switch. The file lives on the session, so it is closed before
// the session ends. Client start-up runs before the driver record is handed to the registry.
struct bdrv_zqsd_handle {
    zqsd_cli* session;
    zqsd_cli_file* file;
    os_file_info info;  // as the server reported it at open
};

int bdrv_zqsd_probe(const char* path, int32_t oflag, void* user_data) {
    (void)oflag;
    (void)user_data;
    if (path == nullptr) return -1;
    return strncasecmp(path, "zqp://", 6) == 0 || strncasecmp(path, "zqps://", 7) == 0 ? 0 : -1;
}

// Closes the file (when open) and ends the session after a failed open. The session's record
// is the device's: the open's failure is kept over those of the close and the logout.
void end_keeping_error(bd_dev* dev, zqsd_cli* cli, zqsd_cli_file* f) {
    errp saved;
    errp_copy(&saved, &dev->errp);
    zqsd_cli_close(f);
    zqsd_cli_exit(cli);
    errp_copy(&dev->errp, &saved);
}

// Each failure returns nullptr with the reason in dev->errp, which bd_open2s copies to its caller.
// What was acquired before the failing step is released here, because bd_open2s has no handle to
// close.
void* bdrv_zqsd_open(const char* name, bd_open_args* args) {
    bd_dev* dev = args->dev;
    char shown[URL_BUF_SIZE];
    // The resolved name can carry a password, so log lines and error texts use this form and not
    // name.
    url_safe_hide_fmt(name, shown);
    // args->data is the untyped pointer given to bd_open2s; for this driver it must be null or a
    // net_cancel_ops. The session reports into dev->errp, so dev must outlive it: bd_close frees
    // dev after the driver's close.
    zqsd_cli* cli = zqsd_cli_connect(name, static_cast<net_cancel_ops*>(args->data), &dev->errp);
    if (cli == nullptr) {
        log_dbg("zqsd_cli_connect [%s] failed\n", shown);
        return nullptr;
    }
    char path[4096];
    if (url_get_path(name, path, sizeof(path)) != 0 || std::strcmp(path, "/") == 0) {
        log_dbg("url_get_path [%s] failed\n", shown);
        // The logout comes first because it shares dev->errp; the message set afterwards is the
        // one that stays.
        zqsd_cli_exit(cli);
        ERRP_SET(&dev->errp, -2, "no remote path in [%s]", shown);
        return nullptr;
    }
    const int32_t oflag = args->oflag | OS_FILE_SPARSE;
    // Written back because bd_open2s stores args.oflag in dev->oflag after a successful open.
    args->oflag = oflag;
    zqsd_cli_file* f = zqsd_cli_open(cli, path, oflag);
    if (f == nullptr) {
        log_dbg("zqsd_cli_open [%s] oflag=0x%x error: %s\n", shown, static_cast<unsigned>(oflag), zqsd_cli_get_last_error(cli));
        end_keeping_error(dev, cli, nullptr);
        return nullptr;
    }
    os_file_info info{};
    if (zqsd_cli_ioctl(f, OS_FILE_GET_INFO, &info, sizeof(info)) != 0) {
        log_dbg("zqsd_cli_ioctl get_info error: %s\n", zqsd_cli_get_last_error(f));
        end_keeping_error(dev, cli, f);
        return nullptr;
    }
    auto* h = static_cast<bdrv_zqsd_handle*>(os_malloc0(sizeof(bdrv_zqsd_handle)));
    if (h == nullptr) {
        zqsd_cli_close(f);
        zqsd_cli_exit(cli);
        ERRP_SET0(&dev->errp, -8);
        return nullptr;
    }
    h->session = cli;
    h->file = f;
    h->info = info;
    // A nonzero value here came from the name's sector_size parameter and wins: 4096 in the name
    // stays 4096 even if the server reports 512. bd_open2s later turns an invalid size, say 520,
    // into 512.
    if (dev->sector_size == 0) dev->sector_size = info.sector_size;
    dev->fsize = info.size;
    // Makes the layer leave the position to the client: bd_seek with -1 returns at once, and an
    // offset of -1 reaches the read and write calls unchanged.
    dev->self_pos = 1;
    return h;
}

int bdrv_zqsd_close(void* handle) {
    auto* h = static_cast<bdrv_zqsd_handle*>(handle);
    chk_assert(h, -1);
    zqsd_cli_close(h->file);
    zqsd_cli_exit(h->session);
    os_free(h);
    return 0;
}

// The offset is already absolute, with the volume window applied by the layer, so nothing is added
// to it here.
int64_t bdrv_zqsd_read(bd_dev* dev, void* handle, int64_t offset, void* buf, uint64_t len) {
    (void)dev;
    return zqsd_cli_pread(static_cast<bdrv_zqsd_handle*>(handle)->file, buf, len, offset);
}

int64_t bdrv_zqsd_readz(bd_dev* dev, void* handle, int64_t offset, void* buf, uint64_t len, int64_t* packed_len) {
    (void)dev;
    return zqsd_cli_preadz(static_cast<bdrv_zqsd_handle*>(handle)->file, buf, len, packed_len, offset);
}

int64_t bdrv_zqsd_write(bd_dev* dev, void* handle, int64_t offset, const void* buf, uint64_t len) {
    (void)dev;
    return zqsd_cli_pwrite(static_cast<bdrv_zqsd_handle*>(handle)->file, buf, len, offset);
}

// packed_len is an input passed by value here, whereas the packed read takes a pointer to it.
int64_t bdrv_zqsd_writez(bd_dev* dev, void* handle, int64_t offset, const void* buf, uint64_t len,
                         int64_t packed_len) {
    (void)dev;
    return zqsd_cli_pwritez(static_cast<bdrv_zqsd_handle*>(handle)->file, buf, len, packed_len, offset);
}

// Asks the client on each call instead of using the size stored at open, so an output that grows
// is not reported with its old size.
int64_t bdrv_zqsd_size(bd_dev* dev, void* handle) {
    (void)dev;
    return zqsd_cli_get_size(static_cast<bdrv_zqsd_handle*>(handle)->file);
}

// The server-side jobs (command 8 of the client): digests, counts, fills and extent chains.
int64_t bdrv_zqsd_job(bd_dev* dev, zqsd_cli_file* f, int32_t code, void* arg, int64_t arg_len) {
    // Each case checks the argument's length before casting it; a short one returns -1 with the
    // error set on the device.
    switch (code) {
    case BLOCK_CHAIN_CPREAD:
    case BLOCK_CHAIN_CPWRITE: {
        if (!bd_arg_ok(dev, arg, arg_len, sizeof(bd_chain_arg))) return -1;
        const auto* a = static_cast<const bd_chain_arg*>(arg);
        const int64_t r = code == BLOCK_CHAIN_CPREAD ? zqsd_cli_cpread(f, a->req, a->req_len, a->reply, a->reply_cap)
                                                     : zqsd_cli_cpwrite(f, a->req, a->req_len, a->reply, a->reply_cap);
        return static_cast<int32_t>(r);
    }
    case BLOCK_PWRITEX_INIT: {
        if (!bd_arg_ok(dev, arg, arg_len, sizeof(bd_pwritex_init_arg))) return -1;
        const auto* a = static_cast<const bd_pwritex_init_arg*>(arg);
        return zqsd_cli_pwritex_init(f, a->fill, a->buf_len);
    }
    case BLOCK_PWRITEX_EXEC: {
        if (!bd_arg_ok(dev, arg, arg_len, sizeof(bd_pwritex_exec_arg))) return -1;
        const auto* a = static_cast<const bd_pwritex_exec_arg*>(arg);
        // The record holds an unsigned offset but the client takes a signed one. Without this
        // check 0xffffffffffffffff would turn into -1, the mark for the current position.
        if (a->offset > static_cast<uint64_t>(INT64_MAX)) {
            ERRP_SET0(&dev->errp, -2);
            return -1;
        }
        return static_cast<int32_t>(zqsd_cli_pwritex(f, a->fill, a->len, static_cast<int64_t>(a->offset)));
    }
    case BLOCK_HASH_INIT: {
        if (!bd_arg_ok(dev, arg, arg_len, sizeof(bd_hash_req))) return -1;
        const auto* r = static_cast<const bd_hash_req*>(arg);
        // The client gets a bare pointer without a length, so the terminator must lie inside the
        // array: at most 8191 characters. An empty text passes and starts the digest afresh.
        if (std::memchr(r->ctx_text, '\0', sizeof(r->ctx_text)) == nullptr) {
            ERRP_SET(&dev->errp, -2, "digest context text has no end");
            return -1;
        }
        return zqsd_cli_hash_init(f, r->hash_flag, r->bs, r->use_pool, r->ctx_text);
    }
    case BLOCK_COUNT_INIT: {
        if (!bd_arg_ok(dev, arg, arg_len, sizeof(bd_count_req))) return -1;
        const auto* r = static_cast<const bd_count_req*>(arg);
        // Same rule as for the digest text, here with room for 4095 characters.
        if (std::memchr(r->counts_text, '\0', sizeof(r->counts_text)) == nullptr) {
            ERRP_SET(&dev->errp, -2, "counts text has no end");
            return -1;
        }
        return zqsd_cli_bcount_init(f, static_cast<int32_t>(r->kind), r->bs, r->use_pool, r->counts_text);
    }
    case BLOCK_HASH_CAL:
    case BLOCK_COUNT_CAL: {
        if (!bd_arg_ok(dev, arg, arg_len, sizeof(bd_range_arg))) return -1;
        const auto* a = static_cast<const bd_range_arg*>(arg);
        if (a->offset > static_cast<uint64_t>(INT64_MAX)) {
            ERRP_SET0(&dev->errp, -2);
            return -1;
        }
        const auto off = static_cast<int64_t>(a->offset);
        return code == BLOCK_HASH_CAL ? zqsd_cli_hash_cal(f, off, a->len, a->text, a->cap)
                                      : zqsd_cli_bcount_cal(f, off, a->len, a->text, a->cap);
    }
    case BLOCK_HASH_GET: {
        if (!bd_arg_ok(dev, arg, arg_len, sizeof(bd_hash_get_arg))) return -1;
        const auto* a = static_cast<const bd_hash_get_arg*>(arg);
        return zqsd_cli_hash_get(f, a->alg, a->buf, a->cap);
    }
    case BLOCK_HASH_BS_GET: {
        if (!bd_arg_ok(dev, arg, arg_len, sizeof(bd_hash_bs_get_arg))) return -1;
        const auto* a = static_cast<const bd_hash_bs_get_arg*>(arg);
        return zqsd_cli_hash_get2(f, a->text, a->cap);
    }
    // Relies on bdrv_zqsd_ioctl forwarding just the codes handled here. A code added there without
    // its own case would land in this branch and be treated as a request for the algorithm mask.
    default: {  // BLOCK_GET_HASH_ALGO
        if (!bd_arg_ok(dev, arg, arg_len, sizeof(uint64_t))) return -1;
        return zqsd_cli_hash_algo_get(f, static_cast<uint64_t*>(arg));
    }
    }
}

int64_t bdrv_zqsd_ioctl(bd_dev* dev, void* handle, int32_t code, void* arg, int64_t arg_len) {
    auto* h = static_cast<bdrv_zqsd_handle*>(handle);
    switch (code) {
    case BLOCK_SYNC:
        return zqsd_cli_sync(h->file);
    case BLOCK_SEEK:
        if (!bd_arg_ok(dev, arg, arg_len, sizeof(uint64_t))) return -1;
        // The offset counts from the start of the file. The client's result is reduced to a
        // status, so a nonnegative result such as 4096 is returned as 0.
        return zqsd_cli_seek(h->file, static_cast<int64_t>(*static_cast<uint64_t*>(arg)), 0) < 0 ? -1 : 0;
    case BLOCK_TRUNCATE:
        if (!bd_arg_ok(dev, arg, arg_len, sizeof(uint64_t))) return -1;
        return zqsd_cli_truncate(h->file, *static_cast<uint64_t*>(arg));
    case BLOCK_WRITE_DONE:
        // Nothing is left to do at this point, but the code needs its own case: the default would
        // report it as unsupported.
        return 0;
    case BLOCK_GET_PACK_ALGO:
        return bd_ioctl_u32(dev, arg, arg_len, static_cast<uint32_t>(zqsd_cli_get_pack_type(h->file)));
    case BLOCK_IS_FILE:
        // 1 when the server executes extent-chain requests: only then does the copy engine batch
        // its extent reads and writes.
        return bd_ioctl_u32(dev, arg, arg_len, static_cast<uint32_t>(zqsd_cli_chain_support(h->file)));
    case BLOCK_IS_STREAM:
    case BLOCK_IS_VOLATILE:
        // Zero for both tells the layer that the device can be closed and reopened at an offset
        // with its data intact.
        return bd_ioctl_u32(dev, arg, arg_len, 0);
    case BLOCK_GET_RAW_INFO: {
        // The kind comes from the information saved at open; offset and size are fetched anew
        // below.
        os_file_info* info = bd_ioctl_raw_info(dev, arg, arg_len, h->info.type, "zqsd");
        if (info == nullptr) return -1;
        // One block-information request gives both the offset and the size.
        os_file_info cur{};
        // The reply's offset and size are filled only after the request succeeded and both values
        // proved nonnegative.
        if (zqsd_cli_ioctl(h->file, OS_FILE_GET_INFO, &cur, sizeof(cur)) != 0 || cur.offset < 0 || cur.size < 0)
            return -1;
        info->offset = cur.offset;
        info->size = cur.size;
        return 0;
    }
    case BLOCK_CHAIN_CPREAD:
    case BLOCK_CHAIN_CPWRITE:
    case BLOCK_PWRITEX_EXEC:
    case BLOCK_HASH_INIT:
    case BLOCK_HASH_CAL:
    case BLOCK_HASH_GET:
    case BLOCK_HASH_BS_GET:
    case BLOCK_COUNT_INIT:
    case BLOCK_COUNT_CAL:
    case BLOCK_PWRITEX_INIT:
    case BLOCK_GET_HASH_ALGO:
        return bdrv_zqsd_job(dev, h->file, code, arg, arg_len);
    default:
        log_err("invliad cmd_code=%d\n", code);
        return bd_ioctl_unsupported(dev);
    }
}

// Static storage keeps the record valid for the registry, which stores just its address.
bd_drv bdrv_zqsd = {
    .type = BD_DRV_ZQSD,
    .user_data = nullptr,
    .name = "zqsd",
    .bdrv_probe = bdrv_zqsd_probe,
    .bdrv_open = bdrv_zqsd_open,
    .bdrv_close = bdrv_zqsd_close,
    .bdrv_read = bdrv_zqsd_read,
    .bdrv_readz = bdrv_zqsd_readz,
    .bdrv_write = bdrv_zqsd_write,
    .bdrv_writez = bdrv_zqsd_writez,
    .bdrv_size = bdrv_zqsd_size,
    .bdrv_ioctl = bdrv_zqsd_ioctl,
};

}  // namespace

// bd_init calls this under its lock, once per start of the registry, before any probe can choose
// the driver.
bd_drv* bd_zqsd_drv_init() {
    zqsd_cli_init();
    return &bdrv_zqsd;
}

// Counterpart of the start-up above; bd_exit calls it only when the registry was started, which
// keeps the two paired.
void bd_zqsd_drv_exit() { zqsd_cli_lib_exit(); }
