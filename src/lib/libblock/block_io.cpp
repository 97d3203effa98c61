// Block layer I/O and control: reads and writes at volume-relative offsets, the control codes,
// the device description, and the digest, count, pattern and packed-transfer hooks.
#define LOG_TAG "block"

#include <algorithm>
#include <cstring>
#include <strings.h>

#include "libblock/block.h"
#include "libblock/block_vol.h"
#include "libpal/basic/pal_err.h"
#include "libpal/basic/pal_mem.h"
#include "libpal/string/pal_str.h"
#include "libpal/string/pal_url.h"
#include "libpal/tframe/bcount.h"
#include "libpal/tframe/file_hash.h"
#include "libpal/tframe/pwrite_fill.h"
#include "libzqi/zqi.h"
#include "liblog/log2.h"

namespace {

// bd_pread_buf reads one device sector at a time into a stack buffer of this size, so a sector
// size accepted by bd_sector_size_valid must not exceed it.
constexpr uint64_t k_sector_buf = 4096;

// Turns a volume-relative offset into the absolute one a driver receives, exactly once. -1 is
// the current position: left to a driver that keeps it, else the layer's own. false (errp
// filled) for a negative offset other than -1 or an overflow.
bool bd_abs_offset(bd_dev* dev, int64_t offset, int64_t* abs) {
    // The test has to come before the range check below, which would refuse -1 like any other
    // negative offset.
    if (offset == -1) {
        // The driver gets a bare -1 without the window start: its own position is already
        // absolute, because bd_set_offset seeks it to an absolute offset.
        if (dev->self_pos) {
            *abs = -1;
            return true;
        }
        // dev->offset is volume-relative too, so it falls through to the same addition. With
        // vol_start 1048576 and a position of 4096 the driver gets 1052672.
        offset = dev->offset;
    }
    // A negative offset is refused before the addition runs. On overflow the builtin still stores
    // a wrapped value in *abs, so callers must not use *abs after a false return.
    if (offset < 0 || __builtin_add_overflow(offset, dev->vol_start, abs)) {
        ERRP_SET(&dev->errp, -2, "offset=%lld out of range (vol_start=%lld)", (long long)offset,
                 (long long)dev->vol_start);
        return false;
    }
    return true;
}

// The device's text for messages, secrets hidden.
const char* bd_shown(bd_dev* dev, char* out) {
    // Callers pass a local buffer of URL_BUF_SIZE bytes and use the returned text while that
    // buffer is still in scope. A device without a name is shown as an empty text.
    return url_safe_hide_fmt(dev->name != nullptr ? dev->name : "", out);
}

// Hands a code to the driver as it is: nothing here adds the window start, so a caller whose
// argument holds an offset must have made it absolute. A missing driver and a driver without a
// control function give the same error.
int64_t bd_drv_ioctl(bd_dev* dev, int32_t code, void* arg, int64_t arg_len) {
    if (dev->drv == nullptr || dev->drv->bdrv_ioctl == nullptr) {
        ERRP_SET0(&dev->errp, -37);
        return -1;
    }
    return dev->drv->bdrv_ioctl(dev, dev->handle, code, arg, arg_len);
}

// A u32 answer of the driver that the caller treats as 0 when the driver does not know the
// code; the device's last error is kept.
uint32_t bd_drv_flag(bd_dev* dev, int32_t code) {
    uint32_t v = 0;
    // Probing a driver that doesn't know the code fills errp. Without the copy, a mere question
    // would replace the error that the caller may still have to report.
    errp saved;
    errp_copy(&saved, &dev->errp);
    // The value is reset on failure, so whatever a driver stored before it failed does not count
    // as an answer.
    if (bd_drv_ioctl(dev, code, &v, sizeof(v)) < 0) v = 0;
    errp_copy(&dev->errp, &saved);
    return v;
}


// ---- digest, count and pattern-writer helpers ----

// Whether a job of this device goes to its zqsd server: never while a cipher is attached (the
// server would see ciphertext) or a volume window is set.
bool bd_remote_job(bd_dev* dev) {
    // Worked out from the device's present state at each call, so the answer changes once a cipher
    // or a window is set. The digest and count calls therefore ask again instead of relying on
    // what their init call chose.
    return dev->drv != nullptr && dev->drv->type == BD_DRV_ZQSD && dev->cipher == nullptr && !dev->window;
}

// Read and write callbacks of the subsystem workers: volume-relative offsets through the layer,
// so the window is applied once and a cipher applies.
int64_t bd_job_read(void* dev, void* buf, uint64_t len, uint64_t offset) {
    // The workers count offsets unsigned while the layer takes them signed, so ranges must stay at
    // or below INT64_MAX: 2^64 - 1 would arrive as -1 and mean the current position.
    return bd_pread(static_cast<bd_dev*>(dev), buf, len, static_cast<int64_t>(offset));
}

int64_t bd_job_write(void* dev, const void* buf, uint64_t len, uint64_t offset) {
    return bd_pwrite(static_cast<bd_dev*>(dev), buf, len, static_cast<int64_t>(offset));
}

// A request sent to the driver (the zqsd client answers these codes for its server).
int64_t bd_remote_ioctl(bd_dev* dev, int32_t code, void* arg, int64_t arg_len, const char* what) {
    // Does the same as bd_drv_ioctl, but the error names the job and the device, so the user sees
    // which server lacks the feature.
    if (dev->drv == nullptr || dev->drv->bdrv_ioctl == nullptr) {
        char shown[URL_BUF_SIZE];
        ERRP_SET(&dev->errp, -37, "%s on the server of [%s] not supported", what, bd_shown(dev, shown));
        return -1;
    }
    return dev->drv->bdrv_ioctl(dev, dev->handle, code, arg, arg_len);
}

// True when the text has its terminator within cap bytes; else errp is filled.
bool bd_text_ok(bd_dev* dev, const char* text, uint64_t cap, const char* what) {
    // The search stops at cap bytes, so a fixed-size field without a terminator is never read past
    // its end. The job that receives the text can then treat it as an ordinary string.
    if (std::memchr(text, '\0', cap) != nullptr) return true;
    ERRP_SET(&dev->errp, -2, "%s has no end within %llu bytes", what, (unsigned long long)cap);
    return false;
}

// Prepares the pattern writer that bd_pwritex_exec_local uses. The context is created once, kept
// in the device over repeated inits, and freed by bd_jobs_release.
int64_t bd_pwritex_init_local(bd_dev* dev, const bd_pwritex_init_arg* a) {
    if (dev->pwritex == nullptr) {
        dev->pwritex = pwritex_new();
        if (dev->pwritex == nullptr) {
            ERRP_SET0(&dev->errp, -8);
            return -1;
        }
    }
    pwritex_ctx* pw = dev->pwritex;
    // Writing through bd_job_write sends each block of the pattern through bd_pwrite, which adds
    // the window start and applies the cipher. The callbacks must be in place before pwritex_init
    // gets the context.
    pw->write = bd_job_write;
    pw->vperror = bd_vperror;
    pw->errp = &dev->errp;
    return pwritex_init(pw, dev, a->fill, a->buf_len) == 0 ? 0 : -1;
}

int64_t bd_pwritex_exec_local(bd_dev* dev, const bd_pwritex_exec_arg* a) {
    pwritex_ctx* pw = dev->pwritex;
    char shown[URL_BUF_SIZE];
    // The context stays in the device even when pwritex_init fails, so its presence alone does not
    // prove that there is a pattern buffer to write from.
    if (pw == nullptr || pw->buffer == nullptr) {
        ERRP_SET(&dev->errp, -2, "pattern write on [%s] before BLOCK_PWRITEX_INIT", bd_shown(dev, shown));
        return -1;
    }
    if (a->offset > static_cast<uint64_t>(INT64_MAX)) {
        // Offset -1 (the current position) has no meaning for a range of pattern writes.
        ERRP_SET(&dev->errp, -2, "pattern write on [%s]: offset %lld refused", bd_shown(dev, shown),
                 (long long)a->offset);
        return -1;
    }
    // A changed fill rebuilds the pattern in a buffer of the length chosen at init, so a caller
    // can switch patterns between ranges without another BLOCK_PWRITEX_INIT. With the same fill
    // the buffer is used again as it is.
    if (a->fill != pw->fill && pwritex_init(pw, dev, a->fill, pw->buffer_len) != 0) return -1;
    return pwritex_exec(pw, a->offset, a->len);
}

// The layer answers these codes without the driver; a zqsd device keeps only the
// device-independent ones and sends the rest to its server.
bool bd_layer_code(bd_dev* dev, int32_t code) {
    // This list and the switch in bd_layer_ioctl must be kept in step: a code that is answered
    // here with true but has no case there ends as unsupported and never reaches the driver.
    switch (code) {
    case BLOCK_SEEK:
    case BLOCK_GET_OFFSET:
    case BLOCK_GET_SECTOR_SIZE:
    case BLOCK_GET_SIZE_TYPE:
    case BLOCK_GET_VOLUME:
    case BLOCK_GET_RAW_INFO:
    case BLOCK_GET_INFO:
    case BLOCK_GET_ERROR:
    case BLOCK_GET_NAME:
    case BLOCK_CAN_REOPEN:
        return true;
    case BLOCK_IS_FILE:
    case BLOCK_GET_HASH_ALGO:
        return dev->drv == nullptr || dev->drv->type != BD_DRV_ZQSD;
    case BLOCK_PWRITEX_EXEC:
    case BLOCK_PWRITEX_INIT:
        // A server-side fill would go around the cipher and the volume window: such a device
        // writes its pattern locally, through bd_pwrite.
        return !bd_remote_job(dev);
    default:
        return false;
    }
}

// Answers the codes that bd_layer_code claims. Each case checks the argument's size with bd_arg_ok
// before it casts and touches it, so a short or null argument leaves the caller's memory alone.
int64_t bd_layer_ioctl(bd_dev* dev, int32_t code, void* arg, int64_t arg_len) {
    switch (code) {
    case BLOCK_SEEK:
        if (!bd_arg_ok(dev, arg, arg_len, sizeof(uint64_t))) return -1;
        // A value with all bits set becomes -1 in the cast, and bd_set_offset refuses that instead
        // of taking it as the current position.
        return bd_set_offset(dev, static_cast<int64_t>(*static_cast<uint64_t*>(arg)));
    case BLOCK_GET_OFFSET:
    case BLOCK_GET_SECTOR_SIZE:
    case BLOCK_GET_SIZE_TYPE: {
        // The offset is answered in 8 bytes and the other two codes in 4, so both the size check
        // and the store below depend on the code.
        bool wide = code == BLOCK_GET_OFFSET;
        if (!bd_arg_ok(dev, arg, arg_len, wide ? sizeof(uint64_t) : sizeof(uint32_t))) return -1;
        bd_info info{};
        // Going through bd_get_info makes the offset volume-relative and replaces an invalid
        // sector size by 512, so these codes agree with BLOCK_GET_INFO.
        int64_t r = bd_get_info(dev, &info);
        if (r < 0) return r;
        if (code == BLOCK_GET_OFFSET)
            *static_cast<uint64_t*>(arg) = static_cast<uint64_t>(info.offset);
        else if (code == BLOCK_GET_SECTOR_SIZE)
            *static_cast<uint32_t*>(arg) = static_cast<uint32_t>(info.sector_size);
        else
            *static_cast<uint32_t*>(arg) = static_cast<uint32_t>(info.size_type);
        return 0;
    }
    case BLOCK_GET_VOLUME: {
        if (!bd_arg_ok(dev, arg, arg_len, sizeof(bd_volume_arg))) return -1;
        auto* v = static_cast<bd_volume_arg*>(arg);
        // Taken from the device alone, so this works without a driver. A vol_size of 0 means that
        // the window has no fixed size.
        v->vol_start = dev->vol_start;
        v->vol_size = dev->vol_size;
        return 0;
    }
    case BLOCK_IS_FILE:
        if (!bd_arg_ok(dev, arg, arg_len, sizeof(uint32_t))) return -1;
        *static_cast<uint32_t*>(arg) = dev->drv != nullptr && dev->drv->type == BD_DRV_FILE ? 1 : 0;
        return 0;
    case BLOCK_PWRITEX_INIT:
        if (!bd_arg_ok(dev, arg, arg_len, sizeof(bd_pwritex_init_arg))) return -1;
        return bd_pwritex_init_local(dev, static_cast<bd_pwritex_init_arg*>(arg));
    case BLOCK_PWRITEX_EXEC:
        if (!bd_arg_ok(dev, arg, arg_len, sizeof(bd_pwritex_exec_arg))) return -1;
        return bd_pwritex_exec_local(dev, static_cast<bd_pwritex_exec_arg*>(arg));
    case BLOCK_GET_HASH_ALGO:
        if (!bd_arg_ok(dev, arg, arg_len, sizeof(uint64_t))) return -1;
        *static_cast<uint64_t*>(arg) = BD_HASH_ALGO_ALL;
        return 0;
    case BLOCK_GET_RAW_INFO:
        if (!bd_arg_ok(dev, arg, arg_len, sizeof(os_file_info))) return -1;
        return bd_get_raw_info(dev, static_cast<os_file_info*>(arg));
    case BLOCK_GET_INFO:
        if (!bd_arg_ok(dev, arg, arg_len, sizeof(bd_info))) return -1;
        return bd_get_info(dev, static_cast<bd_info*>(arg));
    case BLOCK_GET_ERROR:
        if (!bd_arg_ok(dev, arg, arg_len, sizeof(errp))) return -1;
        // The record is copied and not cleared, so asking twice gives the same error.
        errp_copy(static_cast<errp*>(arg), &dev->errp);
        return 0;
    case BLOCK_GET_NAME:
        // The caller gets the device's own pointer, not a copy: it must not free the text or use
        // it after the device gives up its name.
        if (!bd_arg_ok(dev, arg, arg_len, sizeof(const char*))) return -1;
        *static_cast<const char**>(arg) = dev->name;
        return 0;
    case BLOCK_CAN_REOPEN:
        // Either flag is enough to answer 0. Because bd_drv_flag reads an unknown code as 0, a
        // driver that knows neither code counts as one that can be reopened.
        if (!bd_arg_ok(dev, arg, arg_len, sizeof(uint32_t))) return -1;
        *static_cast<uint32_t*>(arg) =
            bd_drv_flag(dev, BLOCK_IS_VOLATILE) == 0 && bd_drv_flag(dev, BLOCK_IS_STREAM) == 0 ? 1 : 0;
        return 0;
    default:
        ERRP_SET0(&dev->errp, -37);
        return -1;
    }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// What every driver's control switch answers alike.

bool bd_arg_ok(bd_dev* dev, const void* arg, int64_t arg_len, uint64_t need) {
    // The sign is tested before the cast: a length of -1 would otherwise become 2^64 - 1 and pass
    // as large enough.
    if (arg == nullptr || arg_len < 0 || static_cast<uint64_t>(arg_len) < need) {
        ERRP_SET(&dev->errp, -2, "argument of %lld bytes, %llu needed", (long long)arg_len,
                 (unsigned long long)need);
        return false;
    }
    return true;
}

int64_t bd_ioctl_u32(bd_dev* dev, void* arg, int64_t arg_len, uint32_t value) {
    if (!bd_arg_ok(dev, arg, arg_len, sizeof(uint32_t))) return -1;
    *static_cast<uint32_t*>(arg) = value;
    return 0;
}

// Fills only the kind and the name in the caller's own structure and returns it for the driver to
// complete, as bd_ioctl_fixed_ro does with the size. On nullptr the error is already recorded, so
// the driver just returns -1.
os_file_info* bd_ioctl_raw_info(bd_dev* dev, void* arg, int64_t arg_len, int32_t kind, const char* type_name) {
    if (!bd_arg_ok(dev, arg, arg_len, sizeof(os_file_info))) return nullptr;
    auto* info = static_cast<os_file_info*>(arg);
    info->type = kind;
    // bd_get_info looks for exactly this prefix and takes the text after it as the type name, so
    // the two spellings must stay the same.
    str_sprintf_s(info->name, sizeof(info->name), "bd_type=%s", type_name);
    return info;
}

int64_t bd_ioctl_unsupported(bd_dev* dev) {
    ERRP_SET0(&dev->errp, -37);
    return -1;
}

// Has the form of the driver's size call in bd_get_size, for a driver that keeps its size in
// dev->fsize.
int64_t bd_drv_fsize(bd_dev* dev, void* handle) {
    (void)handle;
    return dev->fsize;
}

// For the write slot of a driver that cannot write. The caller then sees -37, while an empty slot
// makes bd_pwrite fail with -12.
int64_t bd_drv_write_refused(bd_dev* dev, void* handle, int64_t offset, const void* buf, uint64_t len) {
    (void)handle;
    (void)offset;
    (void)buf;
    (void)len;
    return bd_ioctl_unsupported(dev);
}

// Tells a driver how many bytes it can serve at an absolute offset. With fsize 1000, a request for
// 512 bytes at 900 gives 100 and one at 1000 gives 0, the end of the data. The current position
// (-1) is refused like any negative offset, so this suits drivers that get explicit offsets.
int64_t bd_drv_read_span(bd_dev* dev, int64_t offset, uint64_t len) {
    if (offset < 0) {
        ERRP_SET(&dev->errp, -2, "offset=%lld is invalid", static_cast<long long>(offset));
        return -1;
    }
    // Returning here keeps the difference below positive, so its cast to unsigned cannot wrap.
    if (offset >= dev->fsize) return 0;
    return static_cast<int64_t>(std::min<uint64_t>(len, static_cast<uint64_t>(dev->fsize - offset)));
}

// Answers 0 for a match and -1 for anything else, so the result must not be tested as a truth
// value. Names that are not of the file type never match.
int bd_path_has_ext(const char* name, const char* ext) {
    if (url_get_type(name) != URL_TYPE_FILE) return -1;
    char p[URL_BUF_SIZE];
    if (url_get_path(name, p, sizeof(p)) != 0) return -1;
    const size_t n = std::strlen(p);
    const size_t m = std::strlen(ext);
    // The path must be longer than the extension: for the extension ".img", "a.IMG" matches
    // because case is ignored, but a path of just ".img" does not.
    return n > m && strcasecmp(p + n - m, ext) == 0 ? 0 : -1;
}

// A control switch for drivers with a fixed size in dev->fsize. Codes it doesn't list, such as
// truncate and sync, come back as unsupported.
int64_t bd_ioctl_fixed_ro(bd_dev* dev, int32_t code, void* arg, int64_t arg_len, const char* type_name) {
    switch (code) {
    case BLOCK_GET_RAW_INFO: {
        os_file_info* info = bd_ioctl_raw_info(dev, arg, arg_len, BD_KIND_FIXED, type_name);
        if (info == nullptr) return -1;
        info->size = dev->fsize;
        return 0;
    }
    // Zero means no packing, not volatile and not a stream. The last two answers make
    // BLOCK_CAN_REOPEN report 1 for such a device.
    case BLOCK_GET_PACK_ALGO:
    case BLOCK_IS_VOLATILE:
    case BLOCK_IS_STREAM:
        return bd_ioctl_u32(dev, arg, arg_len, 0);
    default:
        return bd_ioctl_unsupported(dev);
    }
}

// ---------------------------------------------------------------------------------------------
// Reads and writes.

int64_t bd_pread(bd_dev* dev, void* buf, uint64_t len, int64_t offset) {
    chk_assert(dev && buf, -1);
    // Tested before the offset is worked out, so a device without a read function fails with -12
    // whatever offset was asked for.
    if (dev->drv == nullptr || dev->drv->bdrv_read == nullptr) {
        ERRP_SET0(&dev->errp, -12);
        return -1;
    }
    int64_t abs = 0;
    if (!bd_abs_offset(dev, offset, &abs)) return -1;
    // The cipher works on the absolute offset, so a sector deciphers the same way whether the
    // device was opened with a window or as a whole. An offset still at -1 is refused there, as
    // the cipher needs a known position.
    if (dev->cipher != nullptr) return bd_crypt_pread(dev, abs, buf, len);
    // len goes on as given: a caller that must stay within vol_size cuts it first, as in_window
    // does for extent requests.
    return dev->drv->bdrv_read(dev, dev->handle, abs, buf, len);
}

// Reads a block in packed form if the device is set up for it, else plain data. The fallback sets
// *packed_len to 0, which tells the caller that the buffer holds plain bytes.
int64_t bd_preadz(bd_dev* dev, void* buf, uint64_t len, int64_t* packed_len, int64_t offset) {
    chk_assert(dev && buf, -1);
    // Packed blocks never pass a cipher.
    if (!dev->packed_read || dev->cipher != nullptr) {
        if (packed_len != nullptr) *packed_len = 0;
        return bd_pread(dev, buf, len, offset);
    }
    // packed_read may only be set on a device whose driver has bdrv_readz; unlike in bd_pread, a
    // missing function here is a programming error and not an error for the caller.
    hard_assert(dev->drv->bdrv_readz != nullptr);
    int64_t abs = 0;
    if (!bd_abs_offset(dev, offset, &abs)) return -1;
    return dev->drv->bdrv_readz(dev, dev->handle, abs, buf, len, packed_len);
}

int64_t bd_pwrite(bd_dev* dev, const void* buf, uint64_t len, int64_t offset) {
    chk_assert(dev && buf, -1);
    if (dev->drv == nullptr || dev->drv->bdrv_write == nullptr) {
        ERRP_SET0(&dev->errp, -12);
        return -1;
    }
    int64_t abs = 0;
    if (!bd_abs_offset(dev, offset, &abs)) return -1;
    // Enciphered into the device's scratch: the caller's buffer keeps its plain data.
    if (dev->cipher != nullptr) return bd_crypt_pwrite(dev, abs, buf, len);
    return dev->drv->bdrv_write(dev, dev->handle, abs, buf, len);
}

int64_t bd_pwritez(bd_dev* dev, const void* buf, uint64_t len, int64_t packed_len, int64_t offset) {
    chk_assert(dev && buf, -1);
    if (dev->drv == nullptr || dev->drv->bdrv_write == nullptr) {
        ERRP_SET0(&dev->errp, -12);
        return -1;
    }
    // The fallback drops packed_len and writes len bytes as they are, so buf must hold plain data
    // whenever packed_write is off or a cipher is attached.
    if (!dev->packed_write || dev->cipher != nullptr) return bd_pwrite(dev, buf, len, offset);
    hard_assert(dev->drv->bdrv_writez != nullptr);
    int64_t abs = 0;
    if (!bd_abs_offset(dev, offset, &abs)) return -1;
    return dev->drv->bdrv_writez(dev, dev->handle, abs, buf, len, packed_len);
}

// Called by the cipher reads and writes with the absolute offset, so it is the sum with the window
// start that must be aligned. With vol_start 256, a relative offset of 256 passes (512) and one of
// 512 is refused (768).
int32_t bd_crypt_check(bd_dev* dev, uint64_t len, int64_t offset) {
    chk_assert(dev, -1);
    // A length of 0 passes; bd_crypt_pwrite then hands the empty write to the driver without
    // enciphering anything.
    if (len % 512 != 0) {
        ERRP_SET(&dev->errp, -2, "len=%u crypt must 512 alignment", static_cast<unsigned>(len));
        return -1;
    }
    // The remainder test below would refuse -1 as well; testing it first gives the current
    // position a message of its own.
    if (offset == -1) {
        ERRP_SET(&dev->errp, -2, "offset=-1 crypt must 512 alignment");
        return -1;
    }
    if (offset % 512 != 0) {
        ERRP_SET(&dev->errp, -2, "offset=%lld crypt must 512 alignment", (long long)offset);
        return -1;
    }
    return 0;
}

// Reads a range of any alignment by fetching whole sectors and copying out the wanted parts. It
// returns len or -1, never a short count, and leaves the device's position out of it. A len of 0
// returns 0 without a read.
int64_t bd_pread_buf(bd_dev* dev, void* buf, uint64_t len, int64_t offset) {
    chk_assert(dev && buf, -1);
    if (offset == -1) {
        ERRP_SET0(&dev->errp, -2);
        return -1;
    }
    int64_t s = dev->sector_size;
    // Must hold before the remainder is taken below: a sector size of 0 would divide by zero, and
    // one above k_sector_buf would overrun the stack buffer.
    chk_assert(bd_sector_size_valid(s), -1);
    if (offset < 0) {
        ERRP_SET0(&dev->errp, -2);
        return -1;
    }
    uint8_t sector[k_sector_buf];
    // r is how far into its sector the range begins, p where that sector starts. For 100 bytes at
    // 1000 with 512-byte sectors, r is 488 and p is 512: the first pass copies 24 bytes, the
    // second reads at 1024 and copies the other 76.
    int64_t r = offset % s;
    int64_t p = offset - r;
    auto* out = static_cast<uint8_t*>(buf);
    uint64_t done = 0;
    while (done < len) {
        int64_t got = bd_pread(dev, sector, static_cast<uint64_t>(s), p);
        if (got < 0) return -1;
        // A sector that ends at or before r holds none of the wanted bytes. Subtracting r anyway
        // would give a count of zero, which never ends the loop, or a negative one that turns huge
        // when cast. Earlier passes may already have filled part of buf when this fails.
        if (got <= r) {
            // The range runs past the end of the device: never hand out bytes not read.
            ERRP_SET0(&dev->errp, -110);
            return -1;
        }
        uint64_t n = std::min<uint64_t>(static_cast<uint64_t>(got - r), len - done);
        std::memcpy(out + done, sector + r, n);
        done += n;
        p += s;
        // Only the first sector is entered in the middle; the later ones are used from their
        // start.
        r = 0;
    }
    return static_cast<int64_t>(len);
}

int64_t bd_get_size(bd_dev* dev) {
    chk_assert(dev, -1);
    // A fixed window size wins and needs no driver call, so a volume never reports the size of the
    // device that holds it.
    if (dev->vol_size != 0) return static_cast<int64_t>(dev->vol_size);
    if (dev->drv == nullptr || dev->drv->bdrv_size == nullptr) {
        ERRP_SET0(&dev->errp, -12);
        return -1;
    }
    return dev->drv->bdrv_size(dev, dev->handle);
}

int32_t bd_set_offset(bd_dev* dev, int64_t offset) {
    chk_assert(dev, -1);
    // bd_abs_offset would accept -1 as the current position, which makes no sense as a place to
    // seek to.
    if (offset == -1) {
        ERRP_SET0(&dev->errp, -2);
        return -1;
    }
    int64_t abs = 0;
    if (!bd_abs_offset(dev, offset, &abs)) return -1;
    // The driver moves first, and dev->offset changes only once it has agreed, so a failed seek
    // leaves the layer's position as it was.
    if (dev->self_pos) {
        uint64_t a = static_cast<uint64_t>(abs);
        if (bd_drv_ioctl(dev, BLOCK_SEEK, &a, sizeof(a)) < 0) return -1;
    }
    dev->offset = bd_offset_2_rel(dev, abs);
    return 0;
}

// The reverse of the addition in bd_abs_offset. The offset must not lie before the window, so a
// caller with a position taken from a driver raises it to vol_start first, as bd_get_raw_info
// does.
int64_t bd_offset_2_rel(bd_dev* dev, int64_t offset) {
    if (offset == -1) return 0;
    hard_assert(offset >= dev->vol_start);
    return offset - dev->vol_start;
}

// ---------------------------------------------------------------------------------------------
// Control.

int64_t bd_ioctl(bd_dev* dev, int32_t code, void* arg, int64_t arg_len) {
    // Handled ahead of the check on dev, because this code may come with a null device.
    if (code == BLOCK_GET_CACHE_NAME) {
        // No device needed: the default cache file name of a source name.
        auto* a = static_cast<bd_cache_name_arg*>(arg);
        // The order of the tests matters: the pointer and the size are checked before any field is
        // read, and the name is built only when all the arguments are present.
        if (a == nullptr || arg_len < static_cast<int64_t>(sizeof(bd_cache_name_arg)) || a->name == nullptr ||
            a->buf == nullptr || zqi_default_cache_name(a->name, a->buf, a->cap) != 0) {
            if (dev != nullptr) ERRP_SET0(&dev->errp, -2);
            return -1;
        }
        return 0;
    }
    chk_assert(dev, -1);
    // Layer codes are taken out before the driver sees them. A caller's BLOCK_SEEK, for one, holds
    // a volume-relative offset, and the driver must only get the absolute one that bd_set_offset
    // sends.
    if (bd_layer_code(dev, code)) return bd_layer_ioctl(dev, code, arg, arg_len);
    switch (code) {
    case BLOCK_TRUNCATE:
        if (!bd_arg_ok(dev, arg, arg_len, sizeof(uint64_t))) return -1;
        // Sent through bd_truncate so that the window and sign checks also hold for callers of the
        // control code. bd_truncate calls the driver directly, so this does not loop back here.
        return bd_truncate(dev, static_cast<int64_t>(*static_cast<uint64_t*>(arg)));
    case BLOCK_HASH_INIT:
    case BLOCK_HASH_CAL:
    case BLOCK_HASH_GET:
    case BLOCK_HASH_BS_GET:
    case BLOCK_COUNT_INIT:
    case BLOCK_COUNT_CAL:
        // Server-side digests and counts would see ciphertext or ignore the window.
        if (dev->cipher != nullptr || dev->window) {
            char shown[URL_BUF_SIZE];
            ERRP_SET(&dev->errp, -37, "server-side digests refused on [%s]: %s", bd_shown(dev, shown),
                     dev->window ? "volume window set" : "device encrypted");
            return -1;
        }
        return bd_drv_ioctl(dev, code, arg, arg_len);
    case BLOCK_CHAIN_CPREAD:
    case BLOCK_CHAIN_CPWRITE:
        // Packed extent requests: volume-relative base, refused while a cipher is attached.
        return bd_chain_ioctl(dev, code, arg, arg_len);
    default:
        return bd_drv_ioctl(dev, code, arg, arg_len);
    }
}

int32_t bd_errno(bd_dev* dev) { return dev != nullptr ? dev->errp.code : -2; }

const char* bd_strerror(bd_dev* dev) { return dev != nullptr ? errp2str(&dev->errp) : verr2str(-2); }

// Has the form of the error callback that the digest, count and pattern jobs expect, hence the
// untyped device. The layer answers the code itself, so no server is asked.
int32_t bd_vperror(void* dev, errp* e) {
    chk_assert(dev && e, -1);
    return static_cast<int32_t>(bd_ioctl(static_cast<bd_dev*>(dev), BLOCK_GET_ERROR, e, sizeof(errp)));
}

uint8_t bd_is_file(bd_dev* dev) {
    uint32_t v = 0;
    // A failed query reads as "not a file", but its error stays in the device's record.
    if (dev == nullptr || bd_ioctl(dev, BLOCK_IS_FILE, &v, sizeof(v)) < 0) return 0;
    return v != 0 ? 1 : 0;
}

uint8_t bd_can_reopen(bd_dev* dev) {
    uint32_t v = 0;
    if (dev == nullptr || bd_ioctl(dev, BLOCK_CAN_REOPEN, &v, sizeof(v)) < 0) return 0;
    return v != 0 ? 1 : 0;
}

uint8_t bd_is_stream(bd_dev* dev) {
    if (dev == nullptr) return 0;
    // Asks through bd_drv_flag, so unlike bd_is_file this leaves the device's last error
    // untouched.
    return bd_drv_flag(dev, BLOCK_IS_STREAM) != 0 ? 1 : 0;
}

int32_t bd_cpread_buf(bd_dev* dev, const void* req, uint64_t req_len, void* reply, uint64_t cap) {
    // The request is packed into the control code's argument so that the cipher and window rules
    // of bd_chain_ioctl apply here too. The structure only points at the caller's buffers, which
    // must stay valid during the call.
    bd_chain_arg a{req, req_len, reply, cap};
    return static_cast<int32_t>(bd_ioctl(dev, BLOCK_CHAIN_CPREAD, &a, sizeof(a)));
}

int32_t bd_cpwrite_buf(bd_dev* dev, const void* req, uint64_t req_len, void* reply, uint64_t cap) {
    bd_chain_arg a{req, req_len, reply, cap};
    return static_cast<int32_t>(bd_ioctl(dev, BLOCK_CHAIN_CPWRITE, &a, sizeof(a)));
}

int64_t bd_truncate(bd_dev* dev, int64_t size) {
    chk_assert(dev, -1);
    char shown[URL_BUF_SIZE];
    if (dev->window) {
        // An output opened with a window is never truncated: the bytes after the window belong
        // to the rest of the device.
        ERRP_SET(&dev->errp, -2, "truncate [%s] size=%lld refused: volume window at %lld", bd_shown(dev, shown),
                 (long long)size, (long long)dev->vol_start);
        return -1;
    }
    if (size < 0) {
        ERRP_SET(&dev->errp, -2, "truncate [%s] size=%lld: negative size", bd_shown(dev, shown), (long long)size);
        return -1;
    }
    uint64_t s = static_cast<uint64_t>(size);
    return bd_drv_ioctl(dev, BLOCK_TRUNCATE, &s, sizeof(s));
}

int64_t bd_sync(bd_dev* dev) {
    chk_assert(dev, -1);
    // The layer holds back no written data, as each write goes to the driver within its own call,
    // so passing the request on is enough.
    return bd_drv_ioctl(dev, BLOCK_SYNC, nullptr, 0);
}

// The driver fills the structure first; then the sector size, offset and size are overwritten with
// the layer's view, so the caller sees the volume and not the device around it.
int64_t bd_get_raw_info(bd_dev* dev, os_file_info* info) {
    chk_assert(dev && info, -1);
    int64_t r = bd_drv_ioctl(dev, BLOCK_GET_RAW_INFO, info, sizeof(*info));
    if (r < 0) return r;
    info->sector_size = dev->sector_size;
    if (dev->self_pos) {
        // A driver may still stand before the window, say at 0 with vol_start 1048576. Raising the
        // position to the window's start reports 0 and keeps the assertion in bd_offset_2_rel from
        // failing.
        int64_t pos = info->offset < dev->vol_start ? dev->vol_start : info->offset;
        info->offset = bd_offset_2_rel(dev, pos);
    } else {
        info->offset = dev->offset;
    }
    int64_t size = bd_get_size(dev);
    if (size < 0) return -1;
    info->size = size;
    return 0;
}

int64_t bd_get_info(bd_dev* dev, bd_info* info) {
    chk_assert(dev && info, -1);
    // The driver's answer goes into a local structure, so the caller's info is untouched if the
    // query fails.
    os_file_info raw{};
    int64_t r = bd_get_raw_info(dev, &raw);
    if (r < 0) return r;
    std::memset(info, 0, sizeof(*info));
    info->kind = raw.type;
    info->size_type = bd_size_type(raw.type);
    // A volume of a partition table ends where the next one may begin: a copy must never grow
    // it, whatever kind of file holds it.
    if (dev->window == BD_WINDOW_VOLUME) info->size_type = BD_SIZE_FIXED;
    info->size_type_name = bd_size_type_name(info->size_type);
    info->vol_start = dev->vol_start;
    info->size = raw.size;
    info->offset = raw.offset;
    info->sector_size = bd_sector_size_valid(raw.sector_size) ? raw.sector_size : 512;
    // The name was filled by the driver. The forced terminator keeps the comparison and the copies
    // below inside the array.
    raw.name[sizeof(raw.name) - 1] = '\0';
    static constexpr char k_prefix[] = "bd_type=";
    // The array's size counts its terminator, so one less gives the 8 characters of the prefix:
    // "bd_type=abc" yields the type name "abc".
    if (std::strncmp(raw.name, k_prefix, sizeof(k_prefix) - 1) == 0) {
        str_safecopy_trunc(info->type_name, sizeof(info->type_name), raw.name + sizeof(k_prefix) - 1);
    } else {
        const char* t = "file";
        // Without the prefix the type name comes from the kind, and a kind not listed stays
        // "file". The raw name is then ordinary information about the device and goes to
        // info->info, except for kind 6.
        switch (raw.type) {
        case 3:
            t = "dev";
            break;
        case 4:
            t = "file";
            break;
        case 5:
            t = "disk";
            break;
        case 6:
            t = "bdev";
            break;
        default:
            break;
        }
        str_safecopy_trunc(info->type_name, sizeof(info->type_name), t);
        if (raw.type != 6) str_safecopy_trunc(info->info, sizeof(info->info), raw.name);
    }
    return 0;
}

int64_t bd_pwritex_init(bd_dev* dev, int32_t fill, uint64_t buf_len) {
    bd_pwritex_init_arg a{fill, buf_len};
    // Using the control code lets bd_layer_code decide between the local writer and the server,
    // the same way for this call and for bd_pwritex.
    return bd_ioctl(dev, BLOCK_PWRITEX_INIT, &a, sizeof(a));
}

int64_t bd_pwritex(bd_dev* dev, int32_t fill, uint64_t len, int64_t offset) {
    chk_assert(dev, -1);
    if (offset < 0) {
        ERRP_SET0(&dev->errp, -2);
        return -1;
    }
    // The structure takes the offset before the length, the reverse of this function's parameters.
    bd_pwritex_exec_arg a{fill, static_cast<uint64_t>(offset), len};
    return bd_ioctl(dev, BLOCK_PWRITEX_EXEC, &a, sizeof(a));
}

int32_t bd_get_pack_algo(bd_dev* dev) {
    uint32_t v = 0;
    if (dev == nullptr || bd_ioctl(dev, BLOCK_GET_PACK_ALGO, &v, sizeof(v)) < 0) return -1;
    return static_cast<int32_t>(v);
}

int64_t bd_get_pack_param(bd_dev* dev, bd_pack_param* param) {
    return bd_ioctl(dev, BLOCK_GET_PACK_PARAM, param, sizeof(*param));
}

int64_t bd_set_pack_param(bd_dev* dev, bd_pack_param* param) {
    return bd_ioctl(dev, BLOCK_SET_PACK_PARAM, param, sizeof(*param));
}

// bd_set_best_pack_mode: block_pack.cpp.

void bd_clear_pack_mode(bd_dev* in, bd_dev* out) {
    // Either device may be null. With the flags off, bd_preadz and bd_pwritez fall back to plain
    // transfers.
    if (in != nullptr) in->packed_read = 0;
    if (out != nullptr) out->packed_write = 0;
}

// ---------------------------------------------------------------------------------------------
// Digests and byte counts: computed locally by the range hashing job and the byte-value counter
// over volume-relative ranges read through bd_pread, or handed to a zqsd server.

void bd_jobs_release(bd_dev* dev) {
    if (dev == nullptr) return;
    // Each pointer is cleared after its job is freed, so a later digest, count or pattern call
    // reports a missing init instead of using freed memory.
    file_hash_free(dev->hash);
    dev->hash = nullptr;
    file_bcount_free(dev->bcount);
    dev->bcount = nullptr;
    pwritex_free(dev->pwritex);
    dev->pwritex = nullptr;
}

int32_t bd_hash_init(bd_dev* dev, bd_hash_req* req) {
    chk_assert(dev && req, -1);
    // The choice is kept in the device for the calls that follow, which must go to the side that
    // holds the running digest.
    dev->hash_local = req->force_local || !bd_remote_job(dev) ? 1 : 0;
    if (!dev->hash_local) return bd_remote_ioctl(dev, BLOCK_HASH_INIT, req, sizeof(*req), "digest") < 0 ? -1 : 0;
    if (!bd_text_ok(dev, req->ctx_text, sizeof(req->ctx_text), "digest context text")) return -1;
    // The end of the source bounds the read-ahead; a stream (size unknown) has no limit.
    errp saved;
    errp_copy(&saved, &dev->errp);
    int64_t size = bd_get_size(dev);
    // An unknown or failed size is no failure of the job: the end becomes 0, meaning no limit, and
    // the earlier error record is put back.
    if (size <= 0) {
        size = 0;
        errp_copy(&dev->errp, &saved);
    }
    file_hash_param p{};
    p.mask = req->hash_flag;
    p.user = dev;
    p.read = bd_job_read;
    p.vperror = bd_vperror;
    p.end = size;
    p.bs = req->bs;
    p.use_pool = req->use_pool;
    // A job reopened after a read failure continues from the digests of the bytes before it.
    p.ctx_text = req->ctx_text;
    // The new job is opened before the old one is freed, so when this fails the device still has
    // its previous job.
    file_hash_ctx* job = file_hash_open(&p, &dev->errp);
    if (job == nullptr) return -1;
    file_hash_free(dev->hash);
    dev->hash = job;
    return 0;
}

int32_t bd_hash_cal(bd_dev* dev, int64_t offset, uint64_t len, char* text, uint64_t cap) {
    chk_assert(dev, -1);
    if (offset < 0) {
        ERRP_SET0(&dev->errp, -2);
        return -1;
    }
    // Both conditions are needed: the init may have been sent to the server before a cipher or a
    // window was set, and the server must not be used after that.
    if (!dev->hash_local && bd_remote_job(dev)) {
        int64_t abs = 0;
        // The server call goes past bd_pread, which would have added the window start, so it is
        // added here. The local job below takes the relative offset.
        if (__builtin_add_overflow(offset, dev->vol_start, &abs)) {
            ERRP_SET0(&dev->errp, -2);
            return -1;
        }
        bd_range_arg a{static_cast<uint64_t>(abs), len, text, cap};
        return bd_remote_ioctl(dev, BLOCK_HASH_CAL, &a, sizeof(a), "digest") < 0 ? -1 : 0;
    }
    if (dev->hash == nullptr) {
        ERRP_SET(&dev->errp, -2, "no digest job: bd_hash_init first");
        return -1;
    }
    if (file_hash_cal(dev->hash, static_cast<uint64_t>(offset), len) != 0) return -1;
    // By now the range is part of the digest, so a text buffer that is too small does not undo the
    // work; calling again with the same range would count it twice. A null text skips the export.
    if (text != nullptr && file_hash_get_ctx(dev->hash, text, cap) != 0) {
        ERRP_SET(&dev->errp, -2, "digest context text does not fit in %llu bytes", (unsigned long long)cap);
        return -1;
    }
    return 0;
}

int32_t bd_hash_get(bd_dev* dev, uint32_t alg, void* buf, uint64_t cap) {
    chk_assert(dev && buf, -1);
    if (!dev->hash_local && bd_remote_job(dev)) {
        bd_hash_get_arg a{alg, buf, cap};
        return bd_remote_ioctl(dev, BLOCK_HASH_GET, &a, sizeof(a), "digest") < 0 ? -1 : 0;
    }
    if (dev->hash == nullptr) {
        ERRP_SET(&dev->errp, -2, "no digest job: bd_hash_init first");
        return -1;
    }
    if (file_hash_get_digest(dev->hash, alg, static_cast<uint8_t*>(buf), cap) != 0) {
        ERRP_SET(&dev->errp, -2, "digest 0x%x not selected or %llu bytes too small", alg, (unsigned long long)cap);
        return -1;
    }
    return 0;
}

int32_t bd_hash_bs_get(bd_dev* dev, char* text, uint64_t cap) {
    chk_assert(dev, -1);
    if (!dev->hash_local && bd_remote_job(dev)) {
        bd_hash_bs_get_arg a{0, text, cap};
        return bd_remote_ioctl(dev, BLOCK_HASH_BS_GET, &a, sizeof(a), "digest") < 0 ? -1 : 0;
    }
    // With a local job a null text means that no record is wanted, and this succeeds even without
    // a job. The test comes after the server branch, where the null is passed on.
    if (text == nullptr) return 0;
    if (dev->hash == nullptr) {
        ERRP_SET(&dev->errp, -2, "no digest job: bd_hash_init first");
        return -1;
    }
    if (file_hash_get_record(dev->hash, text, cap) != 0) {
        ERRP_SET(&dev->errp, -2, "block digests do not fit in %llu bytes", (unsigned long long)cap);
        return -1;
    }
    return 0;
}

int32_t bd_count_init(bd_dev* dev, bd_count_req* req) {
    chk_assert(dev && req, -1);
    // Kept apart from hash_local, so one device can count bytes locally while its digests run on
    // the server, or the other way round.
    dev->count_local = req->force_local || !bd_remote_job(dev) ? 1 : 0;
    if (!dev->count_local) return bd_remote_ioctl(dev, BLOCK_COUNT_INIT, req, sizeof(*req), "byte count") < 0 ? -1 : 0;
    if (!bd_text_ok(dev, req->counts_text, sizeof(req->counts_text), "counts text")) return -1;
    file_bcount_param p{};
    p.user = dev;
    p.read = bd_job_read;
    p.vperror = bd_vperror;
    p.bs = req->bs;
    p.use_pool = req->use_pool;
    p.counts_text = req->counts_text;
    // As with digests, the old counter is replaced only after the new one has opened, so a failure
    // leaves it usable.
    file_bcount_ctx* c = file_bcount_open(&p, &dev->errp);
    if (c == nullptr) return -1;
    file_bcount_free(dev->bcount);
    dev->bcount = c;
    return 0;
}

int32_t bd_count_cal(bd_dev* dev, int64_t offset, uint64_t len, char* text, uint64_t cap) {
    chk_assert(dev, -1);
    if (offset < 0) {
        ERRP_SET0(&dev->errp, -2);
        return -1;
    }
    // The same rule as in bd_hash_cal: the server is used only if the init went there and the
    // device still allows it, and it gets an absolute offset.
    if (!dev->count_local && bd_remote_job(dev)) {
        int64_t abs = 0;
        if (__builtin_add_overflow(offset, dev->vol_start, &abs)) {
            ERRP_SET0(&dev->errp, -2);
            return -1;
        }
        bd_range_arg a{static_cast<uint64_t>(abs), len, text, cap};
        return bd_remote_ioctl(dev, BLOCK_COUNT_CAL, &a, sizeof(a), "byte count") < 0 ? -1 : 0;
    }
    if (dev->bcount == nullptr) {
        ERRP_SET(&dev->errp, -2, "no byte count: bd_count_init first");
        return -1;
    }
    if (file_bcount_cal(dev->bcount, static_cast<uint64_t>(offset), len) != 0) return -1;
    // The counts already include this range when the export fails, so a retry with a larger buffer
    // must not add the range again.
    if (text != nullptr && file_bcount_get_ctx(dev->bcount, text, cap) != 0) {
        ERRP_SET(&dev->errp, -2, "counts text does not fit in %llu bytes", (unsigned long long)cap);
        return -1;
    }
    return 0;
}
