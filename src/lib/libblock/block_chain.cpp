// Packed extent requests at the device layer (BLOCK_CHAIN_CPREAD / BLOCK_CHAIN_CPWRITE).
//
// The request's base is a volume-relative offset, like every offset a caller gives this layer.
// Without a volume window the request goes to the driver unchanged (base and device offset are
// the same). With a window the layer serves the request itself through bd_pread / bd_pwrite,
// which add the window start exactly once, and no entry reaches past the window's end. A device
// with a cipher refuses the requests: they would move ciphertext around the cipher.
#define LOG_TAG "block2"

#include <algorithm>

#include "libblock/block.h"
#include "libpal/basic/pal_err.h"
#include "libpal/string/pal_url.h"
#include "libpal/tframe/file_chain.h"
#include "liblog/log2.h"

namespace {

// Bytes of [off, off + len) inside the window (all of them without a fixed window size).
uint64_t in_window(const bd_dev* dev, uint64_t off, uint64_t len) {
    if (dev->vol_size == 0) return len;
    if (off >= dev->vol_size) return 0;
    return std::min<uint64_t>(len, dev->vol_size - off);
}

int64_t layer_pread(void* user, void* buf, uint64_t len, uint64_t off) {
    auto* dev = static_cast<bd_dev*>(user);
    const uint64_t n = in_window(dev, off, len);
    if (n == 0) return 0;
    return bd_pread(dev, buf, n, static_cast<int64_t>(off));
}

int64_t layer_pwrite(void* user, const void* buf, uint64_t len, uint64_t off) {
    auto* dev = static_cast<bd_dev*>(user);
    const uint64_t n = in_window(dev, off, len);
    if (n == 0) return 0;  // a write past the window's end writes nothing: a short write
    return bd_pwrite(dev, buf, n, static_cast<int64_t>(off));
}

// bd_pread / bd_pwrite have already filled the device's error record, which is the record the
// server routine fills.
int32_t layer_vperror(void* user, errp* e) {
    auto* dev = static_cast<bd_dev*>(user);
    if (e != &dev->errp) errp_copy(e, &dev->errp);
    return 0;
}

constexpr file_chain_fops k_layer_fops = {layer_pread, layer_pwrite, layer_vperror};

}  // namespace

int64_t bd_chain_ioctl(bd_dev* dev, int32_t code, void* arg, int64_t arg_len) {
    chk_assert(dev != nullptr && (code == BLOCK_CHAIN_CPREAD || code == BLOCK_CHAIN_CPWRITE), -1);
    if (dev->cipher != nullptr) {
        char shown[URL_BUF_SIZE];
        ERRP_SET(&dev->errp, -37, "extent requests refused on [%s]: device encrypted",
                 url_safe_hide_fmt(dev->name != nullptr ? dev->name : "", shown));
        return -1;
    }
    if (arg == nullptr || arg_len < static_cast<int64_t>(sizeof(bd_chain_arg))) {
        ERRP_SET(&dev->errp, -2, "argument of %lld bytes, %llu needed", (long long)arg_len,
                 (unsigned long long)sizeof(bd_chain_arg));
        return -1;
    }
    if (!dev->window && dev->vol_start == 0 && dev->vol_size == 0) {
        if (dev->drv == nullptr || dev->drv->bdrv_ioctl == nullptr) {
            ERRP_SET0(&dev->errp, -37);
            return -1;
        }
        return dev->drv->bdrv_ioctl(dev, dev->handle, code, arg, arg_len);
    }
    const auto* a = static_cast<const bd_chain_arg*>(arg);
    if (code == BLOCK_CHAIN_CPREAD)
        return file_chain_cpread_buf(dev, &k_layer_fops, a->req, a->req_len, a->reply, a->reply_cap, &dev->errp);
    return file_chain_cpwrite_buf(dev, &k_layer_fops, a->req, a->req_len, a->reply, a->reply_cap, &dev->errp);
}
