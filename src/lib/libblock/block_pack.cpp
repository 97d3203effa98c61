// Packed-transfer negotiation between an input and an output: whether a copy moves stored
// compressed blocks from one device to the other without unpacking and packing them again.
#define LOG_TAG "block"

#include "libblock/block.h"
#include "libpal/basic/pal_err.h"
#include "liblog/log2.h"

namespace {

bool bd_is_zqz(const bd_dev* dev) { return dev->drv != nullptr && dev->drv->type == BD_DRV_ZQZ; }

// Packed blocks go around a device cipher, and their block boundaries are the image's own, so
// neither an encrypted device nor one seen through a volume window takes part.
bool bd_pack_capable(const bd_dev* dev) { return dev->cipher == nullptr && !dev->window; }

int32_t bd_pack_done(bd_dev* in, bd_dev* out, bd_pack_info* info, int32_t packed) {
    info->packed = packed;
    in->packed_read = static_cast<uint8_t>(packed);
    out->packed_write = static_cast<uint8_t>(packed);
    return 0;
}

// A new zqz output takes the job's block size and sector size (and, when packed, the method
// given); the device then reports the image's sector size. 0 or -1.
int32_t bd_pack_set_new(bd_dev* out, bd_pack_param* p, const bd_pack_info* info) {
    p->block_len = info->block_len;
    p->sector_size = static_cast<uint32_t>(info->sector_size);
    return bd_set_pack_param(out, p) < 0 ? -1 : 0;
}

}  // namespace

int32_t bd_set_best_pack_mode(bd_dev* in, bd_dev* out, bd_pack_info* info) {
    chk_assert(info, -1);
    bd_clear_pack_mode(in, out);
    info->packed = 0;
    // A job with one side only moves plain data.
    if (in == nullptr || out == nullptr) return 0;
    const int32_t a_in = bd_get_pack_algo(in);
    if (a_in < 0) return -1;
    const int32_t a_out = bd_get_pack_algo(out);
    if (a_out < 0) return -1;
    // Without packed transfer a new image still needs its parameters, so this is decided after
    // them: the sides' capabilities only ever switch it off.
    const bool capable = bd_pack_capable(in) && bd_pack_capable(out);
    const bool zin = bd_is_zqz(in);
    const bool zout = bd_is_zqz(out);
    int32_t packed = 0;

    if (zout && !zin) {
        bd_pack_param p{};
        if (bd_get_pack_param(out, &p) < 0) return -1;
        if (p.is_new) {
            packed = a_in != 0 ? 1 : 0;
            if (packed && capable) p.pack_type = static_cast<uint32_t>(a_in);
            if (bd_pack_set_new(out, &p, info) != 0) return -1;
        } else {
            packed = (a_in != 0 && static_cast<uint32_t>(a_in) == p.pack_type) ? 1 : 0;
            info->block_len = p.block_len;
        }
    } else if (zin && !zout) {
        bd_pack_param p{};
        if (bd_get_pack_param(in, &p) < 0) return -1;
        packed = (a_out != 0 && p.pack_type == static_cast<uint32_t>(a_out)) ? 1 : 0;
        info->block_len = p.block_len;
    } else if (zin && zout) {
        bd_pack_param pi{};
        bd_pack_param po{};
        if (bd_get_pack_param(in, &pi) < 0 || bd_get_pack_param(out, &po) < 0) return -1;
        if (po.is_new) {
            // The new image becomes a copy of the input's layout: same method, same block length.
            po.pack_type = static_cast<uint32_t>(a_in);
            packed = 1;
            info->block_len = pi.block_len;
            if (bd_pack_set_new(out, &po, info) != 0) return -1;
        } else {
            // Frames pass unchanged only between images of one method and one block length.
            packed = (static_cast<uint32_t>(a_in) == po.pack_type && pi.block_len == po.block_len) ? 1 : 0;
            info->block_len = po.block_len;
        }
    } else {
        packed = (a_in != 0 && a_out != 0 && a_in == a_out) ? 1 : 0;
    }
    if (!capable) packed = 0;
    // A packed block travels to or from a zqsd server in one message, whose table is at most
    // 0xFFFFFF bytes: larger blocks move unpacked (decided here, never in the middle of a copy).
    const bool remote = in->drv->type == BD_DRV_ZQSD || out->drv->type == BD_DRV_ZQSD;
    if (packed && remote && info->block_len > (0xFFFFFFull - 64) / 2) packed = 0;
    log_dbg("pack mode: in algo=%d out algo=%d packed=%d block_len=%llu\n", a_in, a_out, packed,
            static_cast<unsigned long long>(info->block_len));
    return bd_pack_done(in, out, info, packed);
}
