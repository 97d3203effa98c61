// Device open of every pass of the worker: the first open reads both descriptions, checks the
// request, works out the start offsets, the number of steps and the bytes to move, and
// negotiates packed transfer; later opens only reopen both devices where the job stopped.
#define LOG_TAG "dd"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "libdd/dd.h"
#include "libpal/basic/pal_err.h"
#include "libpal/basic/pal_mem.h"
#include "libpal/string/pal_colour.h"
#include "libpal/string/pal_str.h"
#include "libpal/string/pal_url.h"
#include "liblog/log2.h"

namespace {

constexpr int64_t k_text_size = 4096;          // error texts of bd_open2
constexpr int64_t k_discard_buf = 64 * 1024;   // scratch of a stream skip without a read buffer

uint64_t page_size() {
    const long n = sysconf(_SC_PAGESIZE);
    return n > 0 ? static_cast<uint64_t>(n) : 4096;
}

// a * b, or -1 when a or b is negative or the product overflows.
int64_t checked_mul(int64_t a, int64_t b) {
    int64_t r = 0;
    if (a < 0 || b < 0 || __builtin_mul_overflow(a, b, &r)) return -1;
    return r;
}

int64_t ceil_div(int64_t a, int64_t b) { return b > 0 ? a / b + (a % b != 0 ? 1 : 0) : 0; }

// The block of count= and skip=: the bs the user gave, whatever a step moves (a hash job moves
// bs_count blocks per step, diff and sync their comparison step, a zqz output its own block
// length).
int64_t user_block(const dd_ctx* ctx) { return ctx->bs > 0 ? ctx->bs : ctx->ibs; }

// The block of seek=: the obs the user gave.
int64_t user_out_block(const dd_ctx* ctx) { return ctx->obs_given > 0 ? ctx->obs_given : ctx->obs; }

// Start offset in bytes of skip or seek: in blocks of `block` or, with the bytes bit, in bytes.
// -1 with a message when it is negative or does not fit.
int64_t start_offset(dd_ctx* ctx, const char* what, int64_t value, bool bytes, int64_t block) {
    const int64_t off = bytes ? value : checked_mul(value, block);
    if (off < 0)
        os_fprintf_color(stderr, 8, "%s=%lli blocksz=%lli error: offset out of range\n", what,
                         static_cast<long long>(value), static_cast<long long>(block));
    return off;
}

// Reads and discards the first `bytes` of a stream input: a stream cannot seek. Stops early
// when the stream ends. 0, or a class below 0 (read failure or stop).
int32_t skip_stream(dd_ctx* ctx, int64_t bytes) {
    uint8_t* scratch = ctx->ibuf;
    int64_t cap = ctx->ibs;
    bool own = false;
    if (scratch == nullptr) {
        scratch = static_cast<uint8_t*>(os_malloc(k_discard_buf));
        if (scratch == nullptr) return DD_ERR_FATAL;
        cap = k_discard_buf;
        own = true;
    }
    int32_t ret = 0;
    while (ctx->in_off < bytes) {
        const int64_t n = std::min(cap, bytes - ctx->in_off);
        const int64_t r = dd_pread_plain(ctx, ctx->in_dev, scratch, n, ctx->in_off);
        if (r < 0) {
            ret = static_cast<int32_t>(r);
            break;
        }
        if (r == 0) {
            const dd_shown_name in(ctx->in_name);
            os_fprintf_color(stderr, 8, "skip [%s] error: cannot skip to offset %lli, the stream ended at %lli\n",
                             in.text, static_cast<long long>(bytes), static_cast<long long>(ctx->in_off));
            break;
        }
        ctx->in_off += r;
    }
    if (own) os_free(scratch);
    return ret;
}

// Step 1: the input, on every open.
int32_t open_input(dd_ctx* ctx) {
    int32_t oflag = BD_O_RDONLY | BD_O_INPUT;
    if ((ctx->flags & DD_F_IDIRECT) != 0) oflag |= BD_O_DIRECT;
    if ((ctx->flags & DD_F_IFILE) != 0) oflag |= BD_O_PROBE;
    if ((ctx->flags & DD_F_VSS) != 0) oflag |= BD_O_VSS;
    errp e{};
    ctx->in_dev = bd_open2s(ctx->in_url, oflag, &ctx->cancel_in, &e);
    if (ctx->in_dev == nullptr) {
        const dd_shown_name in(ctx->in_name);
        os_fprintf_color(stderr, 8, "open [%s] error: %s\n", in.text, errp2str(&e));
        return dd_open_errno(&e);
    }
    if (ctx->mode == DD_MODE_HASH && bd_hash_init(ctx->in_dev, &ctx->hash->req) < 0) {
        const dd_shown_name in(ctx->in_name);
        os_fprintf_color(stderr, 8, "bd_hash_init [%s] error: %s\n", in.text, bd_strerror(ctx->in_dev));
        return DD_ERR_FATAL;
    }
    if (ctx->mode == DD_MODE_BCOUNT && bd_count_init(ctx->in_dev, &ctx->bcount->req) < 0) {
        const dd_shown_name in(ctx->in_name);
        os_fprintf_color(stderr, 8, "bd_count_init [%s] error: %s\n", in.text, bd_strerror(ctx->in_dev));
        return DD_ERR_FATAL;
    }
    return 0;
}

int32_t pwritex_init(dd_ctx* ctx) {
    if (ctx->mode != DD_MODE_CLEAR) return 0;
    if (bd_pwritex_init(ctx->out_dev, ctx->clear->fill, static_cast<uint64_t>(ctx->ibs)) < 0) {
        const dd_shown_name out(ctx->out_name);
        os_fprintf_color(stderr, 8, "bd_pwritex_init [%s] error: %s\n", out.text, bd_strerror(ctx->out_dev));
        return DD_ERR_FATAL;
    }
    return 0;
}

// Step 3: the input's description.
int32_t init_in(dd_ctx* ctx) {
    const dd_shown_name in(ctx->in_name);
    if (bd_ioctl(ctx->in_dev, BLOCK_GET_INFO, &ctx->in_info, sizeof(ctx->in_info)) < 0) {
        os_fprintf_color(stderr, 8, "bd_info [%s] error: %s\n", in.text, bd_strerror(ctx->in_dev));
        return DD_ERR_FATAL;
    }
    const bd_info& i = ctx->in_info;
    ctx->in_type = i.size_type;
    ctx->in_size = i.size;
    ctx->in_sector_size = i.sector_size;
    ctx->in_stream = bd_is_stream(ctx->in_dev);
    ctx->in_can_reopen = bd_can_reopen(ctx->in_dev);
    log_dbg("itype: %d [%s] sector_size=%d info=[%s]\n", i.size_type, i.size_type_name, i.sector_size, i.info);
    log_dbg("%s [%s] vol_offset=%lld %lld [%s]\n", in.text, i.info, static_cast<long long>(i.vol_start),
            static_cast<long long>(i.size), str_size_fmt_static(static_cast<uint64_t>(std::max<int64_t>(i.size, 0)), 0));
    if ((ctx->flags & DD_F_BAD_READ) != 0) {
        const int64_t sector = ctx->in_sector_size > 0 ? ctx->in_sector_size : 512;
        // A sector count below 1 would give pieces of no bytes: one sector is the least.
        int64_t chunk = checked_mul(std::max(ctx->bad_skip_sectors, 1), sector);
        if (chunk < 0) chunk = ctx->ibs;
        ctx->bad_chunk = static_cast<int32_t>(std::min<int64_t>(ctx->ibs, chunk));
        if (ctx->ibs % sector != 0) {
            os_fprintf_color(stderr, 8, "ibs=%d ibs must be sector_size (%d) aligned\n",
                             static_cast<int>(ctx->ibs), static_cast<int>(sector));
            return DD_ERR_FATAL;
        }
    }
    return 0;
}

// Step 4: the output's open flags, and the parameters a copy hands to image writers.
int32_t out_flags(dd_ctx* ctx) {
    const bool odirect = (ctx->flags & DD_F_ODIRECT) != 0;
    int32_t oflag = 0;
    switch (ctx->mode) {
    case DD_MODE_DIFF_HASH:
    case DD_MODE_DIFF_BIN:
        oflag = BD_O_RDONLY;
        ctx->flags |= DD_F_NOTRUNC;
        break;
    case DD_MODE_CLEAR:
    case DD_MODE_SYNC:
        oflag = BD_O_RDWR | (odirect ? BD_O_DIRECT : 0);
        ctx->flags |= DD_F_NOTRUNC;
        break;
    default:
        if ((ctx->flags & DD_F_RESUME) != 0) ctx->flags |= DD_F_NOTRUNC;
        if ((ctx->flags & DD_F_NOTRUNC) != 0) {
            oflag = BD_O_RDWR | BD_O_CREATE | BD_O_APPEND;
        } else {
            oflag = BD_O_RDWR | BD_O_CREATE;
            // With a seek the bytes before the seek point stay: the truncation of step 8 cuts the
            // output there instead of emptying it at the open.
            if (ctx->seek == 0) oflag |= BD_O_TRUNC;
        }
        if (odirect) oflag |= BD_O_DIRECT;
        if (url_set_query_ll(ctx->out_url, "fsize", ctx->in_size) != 0 ||
            url_set_query_int(ctx->out_url, "sector_size", ctx->in_sector_size) != 0) {
            const dd_shown_name out(ctx->out_name);
            os_fprintf_color(stderr, 8, "open [%s] error: the device name is too long\n", out.text);
            return DD_ERR_FATAL;
        }
        char ver[128];
        str_sprintf_s(ver, sizeof(ver), "%s %s", DD_APP_NAME, DD_APP_VER);
        if (url_set_query_str(ctx->out_url, "acquiry_soft_ver", ver) != 0) {
            const dd_shown_name out(ctx->out_name);
            os_fprintf_color(stderr, 8, "open [%s] error: the device name is too long\n", out.text);
            return DD_ERR_FATAL;
        }
        break;
    }
    if ((ctx->flags & DD_F_OFILE) != 0) oflag |= BD_O_PROBE;
    ctx->out_oflag = oflag;
    return 0;
}

// Steps 5 and 6: the first open of the output and its description.
int32_t open_output_first(dd_ctx* ctx) {
    const dd_shown_name out(ctx->out_name);
    char text[k_text_size] = {0};
    ctx->out_dev = bd_open2(ctx->out_url, ctx->out_oflag, &ctx->cancel_out, text);
    // A copy tries once more with the same flags: the retry must never add truncation, which
    // would wipe the partial output of a resume.
    if (ctx->out_dev == nullptr && ctx->mode == DD_MODE_COPY) {
        log_dbg("open [%s] error: %s, trying once more\n", out.text, text);
        text[0] = 0;
        ctx->out_dev = bd_open2(ctx->out_url, ctx->out_oflag, &ctx->cancel_out, text);
    }
    if (ctx->out_dev == nullptr) {
        os_fprintf_color(stderr, 8, "open [%s] error: %s\n", out.text, text);
        return DD_ERR_FATAL;
    }
    if (bd_ioctl(ctx->out_dev, BLOCK_GET_INFO, &ctx->out_info, sizeof(ctx->out_info)) < 0) {
        os_fprintf_color(stderr, 8, "bd_info [%s] error: %s\n", out.text, bd_strerror(ctx->out_dev));
        return DD_ERR_FATAL;
    }
    ctx->out_type = ctx->out_info.size_type;
    ctx->out_size = ctx->out_info.size;
    ctx->out_sector_size = ctx->out_info.sector_size;
    ctx->out_stream = bd_is_stream(ctx->out_dev);
    ctx->out_can_reopen = bd_can_reopen(ctx->out_dev);
    return pwritex_init(ctx);
}

// Step 7: resume at the end of the existing output.
int32_t resume(dd_ctx* ctx) {
    if ((ctx->flags & DD_F_RESUME) == 0) return 0;
    ctx->flags |= DD_F_SKIP_BYTES | DD_F_SEEK_BYTES;
    ctx->seek = ctx->skip = ctx->out_size;
    const dd_shown_name out(ctx->out_name);
    if (ctx->in_size > 0 && ctx->in_size == ctx->out_size) {
        os_fprintf_color(stderr, 8, "file [%s] skip=%lld size=%ldd error: no data to copy\n", out.text,
                         static_cast<long long>(ctx->out_size), static_cast<long>(ctx->out_size));
        return DD_ERR_NODATA;
    }
    if (ctx->out_size > ctx->in_size && ctx->in_type != BD_SIZE_UNLIMITED) {
        os_fprintf_color(stderr, 8, "file [%s] skip=%lli size=%lli error: offset is larger than file size\n",
                         out.text, static_cast<long long>(ctx->out_size), static_cast<long long>(ctx->in_size));
        return DD_ERR_NODATA;
    }
    return 0;
}

// Steps 8 and 9: the start offsets, the truncation at the seek point of a growable output, and
// the skip of a stream input (read and discarded).
int32_t offsets(dd_ctx* ctx) {
    int64_t out_start = 0;
    if (ctx->use_out && ctx->seek != 0) {
        out_start = start_offset(ctx, "seek", ctx->seek, (ctx->flags & DD_F_SEEK_BYTES) != 0, user_out_block(ctx));
        if (out_start < 0) return DD_ERR_FATAL;
        const dd_shown_name out(ctx->out_name);
        if (ctx->out_stream && out_start != 0) {
            os_fprintf_color(stderr, 8, "seek [%s] offset=%lli error: the output is a stream and cannot seek\n",
                             out.text, static_cast<long long>(out_start));
            return DD_ERR_FATAL;
        }
        if ((ctx->flags & DD_F_NOTRUNC) == 0 && ctx->out_type == BD_SIZE_EXTENSIBLE &&
            bd_truncate(ctx->out_dev, out_start) < 0) {
            os_fprintf_color(stderr, 8, "truncate [%s] error: %s\n", out.text, bd_strerror(ctx->out_dev));
            return DD_ERR_FATAL;
        }
    }
    if (ctx->use_in && ctx->skip != 0) {
        const int64_t in_start =
            start_offset(ctx, "skip", ctx->skip, (ctx->flags & DD_F_SKIP_BYTES) != 0, user_block(ctx));
        if (in_start < 0) return DD_ERR_FATAL;
        if (ctx->in_stream) {
            const int32_t r = skip_stream(ctx, in_start);
            if (r != 0) return r;
        } else {
            ctx->in_off = in_start;
        }
        log_verb("ctx->skip: %lli offset=%lli blocksz=%d\n", static_cast<long long>(ctx->skip),
                 static_cast<long long>(ctx->in_off), static_cast<int>(ctx->ibs));
    }
    if (ctx->use_out && ctx->seek != 0) {
        ctx->out_off = out_start;
        log_verb("ctx->seek: %lli offset=%lli blocksz=%d\n", static_cast<long long>(ctx->seek),
                 static_cast<long long>(ctx->out_off), static_cast<int>(ctx->obs));
    }
    if (ctx->mode == DD_MODE_COPY && dd_pack_mode(ctx, 1) != 0) return DD_ERR_FATAL;
    return 0;
}

// Step 13: what was opened.
void report(dd_ctx* ctx) {
    if (ctx->use_in) {
        const bd_info& i = ctx->in_info;
        std::fprintf(stderr, "in type=[%s] size: %lli (%s) offset: %lli sector_size: %d [%s]\n", i.type_name,
                     static_cast<long long>(ctx->in_size),
                     str_size_fmt_static(static_cast<uint64_t>(std::max<int64_t>(ctx->in_size, 0)), 0),
                     static_cast<long long>(ctx->in_off), ctx->in_sector_size, i.info);
    }
    if (ctx->use_out) {
        const bd_info& o = ctx->out_info;
        std::fprintf(stderr, "out type=[%s] size: %lli (%s) offset: %lli sector_size: %d [%s]\n", o.type_name,
                     static_cast<long long>(ctx->out_size),
                     str_size_fmt_static(static_cast<uint64_t>(std::max<int64_t>(ctx->out_size, 0)), 0),
                     static_cast<long long>(ctx->out_off), ctx->out_sector_size, o.info);
    }
}

// Step 14: the number of steps and the bytes the job should move.
void totals(dd_ctx* ctx) {
    if (ctx->mode == DD_MODE_DIFF_HASH || ctx->mode == DD_MODE_DIFF_BIN) {
        // The difference collector's unequal-length verdict comes with the comparison jobs.
        ctx->in_size = ctx->out_size = std::min(ctx->in_size, ctx->out_size);
    }
    const bool fixed_out = ctx->use_out && ctx->out_type == BD_SIZE_FIXED;
    const int64_t room = fixed_out ? std::max<int64_t>(ctx->out_size - ctx->out_off, 0) : -1;
    int64_t bytes = -1;
    if (ctx->use_in && ctx->in_size != 0) {
        // Skipping past the end leaves nothing to copy, never a negative total.
        bytes = std::max<int64_t>(ctx->in_size - ctx->in_off, 0);
        if (fixed_out) bytes = std::min(bytes, room);
    } else if (ctx->use_out && !ctx->use_in) {
        // Clear mode: the whole room of the output.
        bytes = std::max<int64_t>(ctx->out_size - ctx->out_off, 0);
    }
    // An input of unknown size into a fixed-size output: the total stays unknown and the reads
    // stop at the end of the output's room.
    // What the input holds beyond the room of a fixed-size output (count= taken into account):
    // the copy writes what fits and then says how much did not.
    int64_t want = ctx->use_in && ctx->in_size != 0 ? std::max<int64_t>(ctx->in_size - ctx->in_off, 0) : -1;
    // count= is in blocks of the bs the user gave, whatever block the job moves per step.
    ctx->count_end = 0;
    if ((ctx->flags & DD_F_COUNT) != 0) {
        int64_t limit = checked_mul(user_block(ctx), std::max<int64_t>(ctx->count, 0));
        if (limit < 0) limit = INT64_MAX;
        bytes = bytes < 0 ? limit : std::min(bytes, limit);
        if (want >= 0) want = std::min(want, limit);
        const int64_t start = ctx->use_in ? ctx->in_off : ctx->out_off;
        if (user_block(ctx) != ctx->ibs) ctx->count_end = start > INT64_MAX - bytes ? INT64_MAX : start + bytes;
    }
    ctx->unfit_bytes = fixed_out && ctx->mode == DD_MODE_COPY && want > room ? want - room : 0;
    ctx->count = bytes >= 0 ? ceil_div(bytes, ctx->ibs) : -1;
    ctx->need_bytes = bytes;
    if ((ctx->flags & DD_F_RESUME) != 0 && ctx->in_size != 0) {
        ctx->off_count = ceil_div(ctx->out_size, ctx->ibs);
        if (ctx->count != -1) ctx->all_count = ctx->off_count + ctx->count;
        log_verb("all_count=%lli off_count=%lli\n", static_cast<long long>(ctx->all_count),
                 static_cast<long long>(ctx->off_count));
    }
    if (ctx->retry_count == 0) ctx->retry_count = 1;
}

int32_t out_size(dd_ctx* ctx) {
    if (!ctx->use_out) return 0;
    const int64_t size = bd_get_size(ctx->out_dev);
    if (size < 0) {
        const dd_shown_name out(ctx->out_name);
        os_fprintf_color(stderr, 8, "size [%s] error: %s\n", out.text, bd_strerror(ctx->out_dev));
        return DD_ERR_FATAL;
    }
    ctx->out_size = size;
    return 0;
}

// Step 2: a reopen at the offsets the job has reached.
int32_t reopen(dd_ctx* ctx) {
    if (ctx->use_in) log_dbg("i_offset=%lli\n", static_cast<long long>(ctx->in_off));
    if (ctx->use_out) {
        // Never truncate what the earlier passes wrote.
        ctx->out_oflag &= ~BD_O_TRUNC;
        char text[k_text_size] = {0};
        ctx->out_dev = bd_open2(ctx->out_url, ctx->out_oflag, &ctx->cancel_out, text);
        if (ctx->out_dev == nullptr) {
            const dd_shown_name out(ctx->out_name);
            os_fprintf_color(stderr, 8, "open [%s] error: %s\n", out.text, text);
            return DD_ERR_OPEN;
        }
        const int32_t r = pwritex_init(ctx);
        if (r != 0) return r;
        log_dbg("o_offset=%lli\n", static_cast<long long>(ctx->out_off));
        if (ctx->mode == DD_MODE_COPY) {
            const int32_t p = dd_pack_mode(ctx, 0);
            if (p != 0) return p;
        }
    }
    const int32_t r = out_size(ctx);
    if (r != 0 || !ctx->use_out) return r;
    // A VMDK being written continues only from its last whole grain: writing on at the job's
    // offset would leave zeros where the dropped part of that grain was.
    if (ctx->out_dev->drv->type == BD_DRV_VMDK2 && ctx->out_size < ctx->out_off) {
        const dd_shown_name out(ctx->out_name);
        os_fprintf_color(stderr, 8,
                         "open [%s] error: the image continues at offset %lli, before the copy's offset %lli; "
                         "run the copy again with conv=resume\n",
                         out.text, static_cast<long long>(ctx->out_size), static_cast<long long>(ctx->out_off));
        return DD_ERR_FATAL;
    }
    return 0;
}

}  // namespace

int32_t dd_reopen_in_out(dd_ctx* ctx) {
    chk_assert(ctx != nullptr, DD_ERR_FATAL);
    if (ctx->use_in) {
        const int32_t r = open_input(ctx);
        if (r != 0) return r;
    } else {
        ctx->in_type = BD_SIZE_UNLIMITED;
    }
    if (ctx->opened) {
        const int32_t r = reopen(ctx);
        return r != 0 ? r : dd_diff_open(ctx, 0);
    }

    int32_t r = 0;
    if (ctx->use_in && (r = init_in(ctx)) != 0) return r;
    if (ctx->use_out) {
        if ((r = out_flags(ctx)) != 0) return r;
        if ((r = open_output_first(ctx)) != 0) return r;
        if ((r = resume(ctx)) != 0) return r;
    }
    if ((r = offsets(ctx)) != 0) return r;
    if ((r = out_size(ctx)) != 0) return r;
    // Diff and sync: side flags, digest masks and jobs, the unequal-length verdict.
    if ((r = dd_diff_open(ctx, 1)) != 0) return r;
    report(ctx);
    totals(ctx);
    ctx->opened = 1;
    return 0;
}

int32_t dd_pack_mode(dd_ctx* ctx, int32_t first) {
    chk_assert(ctx != nullptr, -1);
    // The negotiation runs even when packed transfer is not wanted: it gives a new zqz output its
    // block length and sector size, without which no block could be stored.
    ctx->pack.sector_size = ctx->in_sector_size;
    ctx->pack.block_len = static_cast<uint64_t>(ctx->bs);
    if (bd_set_best_pack_mode(ctx->in_dev, ctx->out_dev, &ctx->pack) == -1) {
        os_fprintf_color(stderr, 8, "bd_set_best_pack_mode failed\n");
        return -1;
    }
    // Switched off by the option; packed blocks must not pass the stream cipher, and conv=sync
    // pads plain data only.
    if (ctx->pack.packed &&
        (ctx->disable_pack_transport || ctx->cipher != nullptr || (ctx->flags & DD_F_SYNC) != 0)) {
        bd_clear_pack_mode(ctx->in_dev, ctx->out_dev);
        ctx->pack.packed = 0;
    }
    if (first == 0) return 0;
    // A zqz output stores whole blocks of its own block length (a shorter block ends the image),
    // so the job then reads and writes blocks of exactly that length.
    const bool zqz_out = ctx->out_dev != nullptr && ctx->out_dev->drv != nullptr &&
                         ctx->out_dev->drv->type == BD_DRV_ZQZ;
    const bool fit = zqz_out && ctx->pack.block_len != 0 &&
                     (ctx->ibs != ctx->obs || static_cast<uint64_t>(ctx->ibs) != ctx->pack.block_len);
    if (!ctx->pack.packed && !fit) return 0;
    if (ctx->pack.packed) {
        log_dbg("pack mode start...\n");
        if ((ctx->flags & DD_F_MD5) != 0) log_dbg("Pack Mode not support calculating md5\n");
        ctx->flags &= ~(DD_F_MD5 | DD_F_SHA1);
    }
    const uint64_t block = ctx->pack.block_len;
    if (block == 0 || block > static_cast<uint64_t>(INT64_MAX / 2)) return -1;
    if (ctx->cipher != nullptr && block % 512 != 0) {
        const dd_shown_name out(ctx->out_name);
        os_fprintf_color(stderr, 8, "open [%s] error: block_len=%llu of the image is not a multiple of 512 (stream cipher)\n",
                         out.text, static_cast<unsigned long long>(block));
        return -1;
    }
    auto* buf = static_cast<uint8_t*>(os_malloc_align(block * 2, page_size()));
    if (buf == nullptr) return -1;
    if (ctx->obuf != nullptr && ctx->obuf != ctx->ibuf) os_free_align(ctx->obuf);
    os_free_align(ctx->ibuf);
    ctx->ibuf = ctx->obuf = buf;
    ctx->flags &= ~DD_F_REBLOCK;
    ctx->ibs = ctx->obs = static_cast<int64_t>(block);
    return 0;
}
