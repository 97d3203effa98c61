// Driver "file": every path and device node, the standard streams and the virtual devices, over
// the platform file layer. It accepts every name and is the direct driver of plain paths.
#define LOG_TAG "block2"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <sys/stat.h>

#include "libblock/block.h"
#include "libpal/basic/pal_err.h"
#include "libpal/basic/pal_mem.h"
#include "libpal/os/pal_file.h"
#include "libpal/string/pal_str.h"
#include "libpal/string/pal_url.h"
#include "libpal/tframe/file_chain.h"
#include "liblog/log2.h"

namespace {

struct bdrv_file_handle {
    os_file* file;
    os_file_info info;  // taken at open
    // The callback triple of the extent-chain service.
    int64_t (*pread)(os_file*, void*, uint64_t, int64_t);
    int64_t (*pwrit)(os_file*, const void*, uint64_t, int64_t);
    int32_t (*vperror)(void*, errp*);
    int64_t max_end;    // highest end of a positional write
    int64_t trunc_end;  // size set by the last truncation through this handle, -1 when none
    int64_t pos;        // bytes moved through a stream
    uint8_t keep;       // the existing contents stay: never truncated when the write is done
    uint8_t regular;    // a regular file (the only kind that is ever truncated)
    uint8_t stream;     // only the current position can be read or written
    uint8_t wrote;      // something was written through this handle
};

// The status of an OS failure. Linux reports a medium error as EIO or ENODATA: both are the
// device I/O error that marks a bad sector.
int32_t bdrv_file_status(int eno) {
    if (eno == ENODATA || eno == EIO) return -250;
    return os_verr_get(eno);
}

void bdrv_file_set_err(bd_dev* dev, const char* op) {
    int eno = errno;
    const char* text = os_file_last_error_str();
    ERRP_SET(&dev->errp, bdrv_file_status(eno), "%s: %s", op, text);
    errno = eno;
}

bool bdrv_file_std_stream(const os_file* f) {
    return f->ops == &os_stdin_file_ops || f->ops == &os_stdout_file_ops || f->ops == &os_stderr_file_ops;
}

int32_t bdrv_file_timeout_ms(const char* name, const char* key, int32_t def) {
    int64_t s = url_get_query_ll(name, key, def);
    s = std::clamp<int64_t>(s, 0, INT32_MAX / 1000);
    return static_cast<int32_t>(s * 1000);
}

// A stream serves only its current position; -1 is that position.
bool bdrv_file_stream_at(bd_dev* dev, bdrv_file_handle* h, int64_t offset) {
    if (offset == -1 || offset == h->pos) return true;
    char shown[URL_BUF_SIZE];
    ERRP_SET(&dev->errp, -109, "stream [%s] is at %lld: cannot seek to offset %lld",
             url_safe_hide_fmt(dev->name != nullptr ? dev->name : "", shown), (long long)h->pos, (long long)offset);
    return false;
}

int bdrv_file_probe(const char* path, int32_t oflag, void* user_data) {
    (void)path;
    (void)oflag;
    (void)user_data;
    return 0;
}

void* bdrv_file_open(const char* name, bd_open_args* args) {
    bd_dev* dev = args->dev;

    // Only plain paths and "file://" names are files: any other scheme names a device this build
    // has no driver for, and must not become a local path.
    if (!url_is_plain_path(name) && url_get_type(name) != URL_TYPE_FILE) {
        char scheme[4096];
        url_get_scheme(name, scheme);
        char shown[URL_BUF_SIZE];
        ERRP_SET(&dev->errp, -37, "no driver for the device [%s]: scheme \"%s\" not supported",
                 url_safe_hide_fmt(name, shown), scheme);
        return nullptr;
    }

    // 1.
    char path[URL_BUF_SIZE];
    if (url_get_path(name, path, sizeof(path)) != 0) {
        ERRP_SET0(&dev->errp, -2);
        return nullptr;
    }

    // 2. The keep bit never reaches the file layer as append: positional writes of an append
    // descriptor would all land at the end of the file.
    uint8_t keep = (args->oflag & BD_O_APPEND) != 0 ? 1 : 0;
    if (os_file_open_prepare(path, sizeof(path), static_cast<uint32_t>(args->oflag)) != 0) {
        ERRP_SET0(&dev->errp, -2);
        return nullptr;
    }
    args->oflag |= BD_O_SPARSE;
    uint32_t flags = static_cast<uint32_t>(args->oflag) & ~static_cast<uint32_t>(OS_FILE_APPEND);
    if (keep) flags &= ~static_cast<uint32_t>(OS_FILE_TRUNC);
    os_file* f = os_file_open(path, flags);
    if (f == nullptr) {
        int eno = errno;
        char shown_path[URL_BUF_SIZE];
        LOG2(LOG2_VERB | LOG2_ERRNO, LOG_TAG, "os_file_open [%s] error: ", url_safe_hide_fmt(path, shown_path));
        errno = eno;
        bdrv_file_set_err(dev, "open");
        return nullptr;
    }

    // 3.
    os_file_info info{};
    if (!os_file_ioctl(f, OS_FILE_GET_INFO, &info, sizeof(info))) {
        int eno = errno;
        LOG2(LOG2_DBG | LOG2_ERRNO, LOG_TAG, "OS_FILE_GET_INFO error: ");
        errno = eno;
        bdrv_file_set_err(dev, "OS_FILE_GET_INFO");
        os_file_close(f);
        return nullptr;
    }
    info.name[sizeof(info.name) - 1] = '\0';

    // 4.
    os_file_read_timeout(f, bdrv_file_timeout_ms(name, "read_timeout", 15));
    os_file_write_timeout(f, bdrv_file_timeout_ms(name, "write_timeout", 8));

    // 5.
    auto* h = static_cast<bdrv_file_handle*>(os_malloc0(sizeof(bdrv_file_handle)));
    if (h == nullptr) {
        os_file_close(f);
        ERRP_SET0(&dev->errp, -8);
        return nullptr;
    }
    h->file = f;
    h->info = info;
    h->pread = os_file_pread;
    h->pwrit = os_file_pwrit;
    h->vperror = os_file_last_vperror;
    h->trunc_end = -1;
    h->keep = keep;
    os_file_stat st{};
    h->regular = os_file_ioctl(f, OS_FILE_GET_STAT, &st, sizeof(st)) && S_ISREG(st.mode) ? 1 : 0;
    // Pipes, FIFOs, sockets and terminals cannot tell a position; the standard streams refuse
    // any offset but their own.
    h->stream = bdrv_file_std_stream(f) || (!h->regular && os_file_offset(f) < 0) ? 1 : 0;

    // 6.
    if (dev->sector_size == 0) dev->sector_size = info.sector_size;
    dev->fsize = info.size;
    dev->self_pos = 1;
    return h;
}

int bdrv_file_close(void* handle) {
    auto* h = static_cast<bdrv_file_handle*>(handle);
    chk_assert(h, -1);
    int ret = 0;
    // In sparse mode the file layer gives the file its final length here.
    if (!os_file_close(h->file)) {
        ret = bdrv_file_status(errno);
        if (ret >= 0) ret = -1;
    }
    os_free(h);
    return ret;
}

int64_t bdrv_file_read(bd_dev* dev, void* handle, int64_t offset, void* buf, uint64_t len) {
    auto* h = static_cast<bdrv_file_handle*>(handle);
    int64_t r;
    if (h->stream) {
        if (!bdrv_file_stream_at(dev, h, offset)) return -1;
        r = os_file_read(h->file, buf, len);
        if (r > 0) h->pos += r;
    } else if (offset == -1) {
        r = os_file_read(h->file, buf, len);
    } else {
        r = os_file_pread(h->file, buf, len, offset);
    }
    if (r < 0) bdrv_file_set_err(dev, "read");
    return r;
}

int64_t bdrv_file_write(bd_dev* dev, void* handle, int64_t offset, const void* buf, uint64_t len) {
    auto* h = static_cast<bdrv_file_handle*>(handle);
    int64_t r;
    if (h->stream) {
        if (!bdrv_file_stream_at(dev, h, offset)) return -1;
        r = os_file_write(h->file, buf, len);
        if (r > 0) h->pos += r;
    } else if (offset == -1) {
        r = os_file_write(h->file, buf, len);
    } else {
        r = os_file_pwrit(h->file, buf, len, offset);
        if (r > 0) h->max_end = std::max(h->max_end, offset + r);
    }
    if (r < 0) {
        bdrv_file_set_err(dev, "write");
        return r;
    }
    h->wrote = 1;
    return r;
}

int64_t bdrv_file_size(bd_dev* dev, void* handle) {
    auto* h = static_cast<bdrv_file_handle*>(handle);
    int64_t r = os_file_size(h->file);
    if (r < 0) {
        bdrv_file_set_err(dev, "size");
        return -1;
    }
    return r;
}

// The end of the written data, after the copy: the file ends at its highest write, or where a
// truncation through this handle put it when that is further. A file whose contents stay (the
// keep bit), a file nothing was written to, and anything but a regular file are left alone.
int64_t bdrv_file_write_done(bd_dev* dev, bdrv_file_handle* h) {
    if (h->keep || !h->regular || (!h->wrote && h->trunc_end < 0)) return 0;
    int64_t end = std::max(h->max_end, h->trunc_end);
    int64_t size = os_file_size(h->file);
    if (size < 0) {
        bdrv_file_set_err(dev, "size");
        return -1;
    }
    if (size <= end) return 0;
    if (!os_file_ftruncate(h->file, end)) {
        bdrv_file_set_err(dev, "truncate");
        return -1;
    }
    return 0;
}

// The packed extent requests, served over the file's positional read and write. Offsets are
// absolute (the layer serves a windowed device itself); a stream has no positions to serve.
struct bdrv_file_chain_user {
    bd_dev* dev;
    bdrv_file_handle* h;
};

int64_t bdrv_file_chain_pread(void* user, void* buf, uint64_t len, uint64_t off) {
    auto* u = static_cast<bdrv_file_chain_user*>(user);
    return u->h->pread(u->h->file, buf, len, static_cast<int64_t>(off));
}

int64_t bdrv_file_chain_pwrite(void* user, const void* buf, uint64_t len, uint64_t off) {
    auto* u = static_cast<bdrv_file_chain_user*>(user);
    const int64_t r = u->h->pwrit(u->h->file, buf, len, static_cast<int64_t>(off));
    if (r > 0) {
        u->h->max_end = std::max(u->h->max_end, static_cast<int64_t>(off) + r);
        u->h->wrote = 1;
    }
    return r;
}

int32_t bdrv_file_chain_vperror(void* user, errp* e) {
    auto* u = static_cast<bdrv_file_chain_user*>(user);
    bdrv_file_set_err(u->dev, "extent request");
    if (e != &u->dev->errp) errp_copy(e, &u->dev->errp);
    return 0;
}

int64_t bdrv_file_chain(bd_dev* dev, bdrv_file_handle* h, int32_t code, void* arg, int64_t arg_len) {
    if (arg == nullptr || arg_len < static_cast<int64_t>(sizeof(bd_chain_arg))) {
        ERRP_SET0(&dev->errp, -2);
        return -1;
    }
    if (h->stream) {
        char shown[URL_BUF_SIZE];
        ERRP_SET(&dev->errp, -37, "extent requests refused on the stream [%s]",
                 url_safe_hide_fmt(dev->name != nullptr ? dev->name : "", shown));
        return -1;
    }
    static constexpr file_chain_fops k_fops = {bdrv_file_chain_pread, bdrv_file_chain_pwrite,
                                               bdrv_file_chain_vperror};
    bdrv_file_chain_user u{dev, h};
    const auto* a = static_cast<const bd_chain_arg*>(arg);
    if (code == BLOCK_CHAIN_CPREAD)
        return file_chain_cpread_buf(&u, &k_fops, a->req, a->req_len, a->reply, a->reply_cap, &dev->errp);
    return file_chain_cpwrite_buf(&u, &k_fops, a->req, a->req_len, a->reply, a->reply_cap, &dev->errp);
}

int64_t bdrv_file_ioctl(bd_dev* dev, void* handle, int32_t code, void* arg, int64_t arg_len) {
    auto* h = static_cast<bdrv_file_handle*>(handle);
    switch (code) {
    case BLOCK_SYNC:
        if (!os_file_fsync(h->file)) {
            bdrv_file_set_err(dev, "sync");
            return -1;
        }
        return 0;
    case BLOCK_SEEK: {
        if (!bd_arg_ok(dev, arg, arg_len, sizeof(uint64_t))) return -1;
        int64_t off = static_cast<int64_t>(*static_cast<uint64_t*>(arg));
        if (h->stream) return bdrv_file_stream_at(dev, h, off) ? 0 : -1;
        if (os_file_seek(h->file, off, SEEK_SET) < 0) {
            bdrv_file_set_err(dev, "seek");
            return -1;
        }
        return 0;
    }
    case BLOCK_TRUNCATE: {
        if (!bd_arg_ok(dev, arg, arg_len, sizeof(uint64_t))) return -1;
        int64_t size = static_cast<int64_t>(*static_cast<uint64_t*>(arg));
        if (size < 0 || !os_file_ftruncate(h->file, size)) {
            if (size < 0) errno = EINVAL;
            bdrv_file_set_err(dev, "truncate");
            return -1;
        }
        h->trunc_end = size;
        return 0;
    }
    case BLOCK_WRITE_DONE:
        return bdrv_file_write_done(dev, h);
    case BLOCK_GET_PACK_ALGO:
        return bd_ioctl_u32(dev, arg, arg_len, 0);
    case BLOCK_GET_RAW_INFO: {
        if (!bd_arg_ok(dev, arg, arg_len, sizeof(os_file_info))) return -1;
        auto* info = static_cast<os_file_info*>(arg);
        int64_t off = h->stream ? h->pos : os_file_offset(h->file);
        if (off < 0) {
            bdrv_file_set_err(dev, "offset");
            return -1;
        }
        int64_t size = bdrv_file_size(dev, h);
        if (size < 0) return -1;
        info->offset = off;
        info->size = size;
        info->type = h->info.type;
        info->sector_size = dev->sector_size;
        std::memcpy(info->name, h->info.name, sizeof(info->name));
        return 0;
    }
    case BLOCK_IS_STREAM:
        return bd_ioctl_u32(dev, arg, arg_len, h->stream);
    case BLOCK_IS_VOLATILE:
        return bd_ioctl_u32(dev, arg, arg_len, 0);
    case BLOCK_CHAIN_CPREAD:
    case BLOCK_CHAIN_CPWRITE:
        return bdrv_file_chain(dev, h, code, arg, arg_len);
    default:
        return bd_ioctl_unsupported(dev);
    }
}

bd_drv bdrv_file = {
    .type = BD_DRV_FILE,
    .user_data = nullptr,
    .name = "file",
    .bdrv_probe = bdrv_file_probe,
    .bdrv_open = bdrv_file_open,
    .bdrv_close = bdrv_file_close,
    .bdrv_read = bdrv_file_read,
    .bdrv_readz = nullptr,
    .bdrv_write = bdrv_file_write,
    .bdrv_writez = nullptr,
    .bdrv_size = bdrv_file_size,
    .bdrv_ioctl = bdrv_file_ioctl,
};

}  // namespace

bd_drv* bd_file_drv_init() { return &bdrv_file; }

void bd_file_drv_exit() {}
