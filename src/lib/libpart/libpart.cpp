// Partition list: the readers in their order, the volume lookup, the device opener hook and the
// helpers the readers share (bounded sector reads, the volume list, loop detection).
#define LOG_TAG "part"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "libpal/basic/pal_err.h"
#include "libpal/basic/pal_mem.h"
#include "libpal/comm/pal_queue.h"
#include "libpal/string/pal_url.h"
#include "liblog/log2.h"
#include "libpart/part.h"

namespace {

// Turns a device into a list of volumes, and a volume number into a byte range. libpart_read runs
// the readers in order over one context that holds the sector buffer, the volumes and the visited
// places; the first reader that leaves volumes wins, and without one the device counts as a single
// volume. The text buffer is both the message for the caller and the sign that a reader refused
// its table. Access by name needs libpart_set_opener first.
std::atomic<libpart_open_fn> g_open{nullptr};
std::atomic<libpart_close_fn> g_close{nullptr};

// Longer messages are cut at LIBPART_TEXT_SIZE, so a caller's buffer must have at least that size.
// A null buffer drops the message.
void set_text(char* text, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void set_text(char* text, const char* fmt, ...) {
    if (text == nullptr) return;
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, LIBPART_TEXT_SIZE, fmt, ap);
    va_end(ap);
}

bool sector_size_ok(int32_t s) { return s == 512 || s == 1024 || s == 2048 || s == 4096; }

void free_vols(ptr_array* vols) {
    if (vols == nullptr) return;
    for (uint64_t i = 0; i < vols->count; ++i) os_free(vols->items[i]);
    ptr_array_free(vols);
}

// Frees what the context owns, including volume records still counted in the array. The device and
// the text belong to the caller.
void ctx_release(libpart_ctx* ctx) {
    free_vols(ctx->vols);
    ctx->vols = nullptr;
    u64_array_free(ctx->visited);
    ctx->visited = nullptr;
    os_free(ctx->sector);
    ctx->sector = nullptr;
}

// One reader of the fixed order.
struct reader_row {
    // Only -2 ends the search by itself. 0 and -1 are treated alike, and the volumes and the text
    // decide: apple_get_parts returns -1 even after adding volumes.
    int (*fn)(libpart_ctx*);
    int32_t kind;  // 0: the reader sets the context's kind itself (DOS: MBR or GPT)
    const char* fail_text;
};

// Order matters: a disk with both an Apple map and an MBR is listed by the Apple map if that
// yields volumes.
const reader_row k_readers[] = {
    {dvh_get_parts, LIBPART_KIND_DVH, "dvh_get_parts failed"},
    {amiga_get_parts, LIBPART_KIND_AMIGA, "amiga_get_parts failed"},
    {apple_get_parts, LIBPART_KIND_APPLE, "apple_get_parts failed"},
    {dos_get_parts, 0, "dos_get_parts failed"},
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// Names.

const char* libpart_kind_name(int32_t kind) {
    switch (kind) {
    case LIBPART_KIND_VOLUME:
        return "volume";
    case LIBPART_KIND_MBR:
        return "MBR";
    case LIBPART_KIND_GPT:
        return "GPT";
    case LIBPART_KIND_APPLE:
        return "APPLE";
    case LIBPART_KIND_AMIGA:
        return "AMIGA";
    case LIBPART_KIND_DVH:
        return "DVH";
    default:
        return "UNKOWN";
    }
}

// ---------------------------------------------------------------------------------------------
// Reader helpers.

const uint8_t* libpart_ctx_read(libpart_ctx* ctx, uint64_t offset, uint64_t len, int* ret) {
    int dummy = 0;
    if (ret == nullptr) ret = &dummy;
    *ret = -1;
    chk_assert(ctx != nullptr && ctx->dev != nullptr && ctx->sector != nullptr && len != 0 && len <= 512, nullptr);
    const uint64_t ss = static_cast<uint64_t>(ctx->sector_size);
    const uint64_t dev_size = static_cast<uint64_t>(ctx->dev->size);
    uint64_t end = 0;
    // Readers probe past the end in normal use, so this gives -1 without a text and the search can
    // go on.
    if (__builtin_add_overflow(offset, len, &end) || end > dev_size) {
        log_dbg("span [%llu, +%llu) past the device end %llu\n", (unsigned long long)offset,
                (unsigned long long)len, (unsigned long long)dev_size);
        return nullptr;
    }
    // The span is served from the buffer only if it lies wholly inside the held bytes. The
    // returned pointer is into that buffer, so the next call may overwrite what it points to.
    if (ctx->buf_len != 0 && offset >= ctx->buf_off && end <= ctx->buf_off + ctx->buf_len) {
        *ret = 0;
        return ctx->sector + (offset - ctx->buf_off);
    }
    // len <= 512 <= sector size: the span covers one or two sectors.
    const uint64_t aligned = offset / ss * ss;
    // With 512-byte sectors, offset 1000 and length 92 give aligned 512, end 1092 and need 580, so
    // two sectors are requested.
    const uint64_t need = end - aligned;
    const uint64_t want = need > ss ? 2 * ss : ss;
    // Marked empty before the device writes into it, so a failed or short read cannot pass for the
    // old contents later.
    ctx->buf_len = 0;
    const int64_t got = ctx->dev->read(ctx->dev->user, static_cast<int64_t>(aligned), ctx->sector,
                                       static_cast<int64_t>(want));
    if (got < 0) {
        const char* why = ctx->dev->strerror != nullptr ? ctx->dev->strerror(ctx->dev->user) : nullptr;
        set_text(ctx->text, "read error at offset %llu: %s", (unsigned long long)aligned,
                 why != nullptr && why[0] != '\0' ? why : "read failed");
        *ret = -2;
        return nullptr;
    }
    if (static_cast<uint64_t>(got) < need) {
        // The end of the device (or a short device): nothing of this read is used.
        log_dbg("short read at offset %llu: %lld of %llu bytes\n", (unsigned long long)aligned,
                (long long)got, (unsigned long long)need);
        return nullptr;
    }
    // Near the device end the second sector may be missing although the needed bytes came. Only
    // bytes really read count as held, and the rest of the two-sector buffer is cleared.
    const uint64_t held = static_cast<uint64_t>(got) < want ? static_cast<uint64_t>(got) : want;
    if (held < 2 * ss) memset(ctx->sector + held, 0, 2 * ss - held);
    ctx->buf_off = aligned;
    ctx->buf_len = held;
    *ret = 0;
    return ctx->sector + (offset - aligned);
}

// Start and count are in device sectors. The context owns the new record until libpart_read moves
// it to the list.
int libpart_ctx_add(libpart_ctx* ctx, uint64_t start, uint64_t count, const char* name) {
    auto* v = static_cast<libpart_vol*>(os_malloc0(sizeof(libpart_vol)));
    // After a failed push the array does not hold the record, so it has to be freed here.
    if (v == nullptr || ptr_array_push_back(ctx->vols, v) != 0) {
        os_free(v);
        set_text(ctx->text, "%s", verr2str(-8));
        return -2;
    }
    v->start = start;
    v->count = count;
    if (name != nullptr) snprintf(v->name, sizeof(v->name), "%s", name);
    return 0;
}

// For a table that was recognised but holds impossible values. The -1 alone would let the next
// reader try; it is the text that makes libpart_read stop.
int libpart_ctx_refuse(libpart_ctx* ctx, const char* fmt, ...) {
    if (ctx->text != nullptr) {
        va_list ap;
        va_start(ap, fmt);
        vsnprintf(ctx->text, LIBPART_TEXT_SIZE, fmt, ap);
        va_end(ap);
        log_dbg("%s\n", ctx->text);
    }
    return -1;
}

// Returns 1 for a sector met before, 0 after recording a new one, and -1 if memory runs out.
// Callers that test for nonzero thus stop in both cases.
int libpart_ctx_seen(libpart_ctx* ctx, uint64_t sector) {
    if (ctx->visited == nullptr) ctx->visited = u64_array_new(0);
    if (ctx->visited == nullptr) return -1;
    for (uint64_t i = 0; i < ctx->visited->count; ++i)
        if (ctx->visited->items[i] == sector) return 1;
    return u64_array_push_back(ctx->visited, sector) == 0 ? 0 : -1;
}

// ---------------------------------------------------------------------------------------------
// The list.

int libpart_read(const libpart_src* src, libpart_info* list, char* text) {
    char local[LIBPART_TEXT_SIZE];
    // A buffer is needed even if the caller wants no message, because the loop below detects a
    // refusal by its text.
    if (text == nullptr) text = local;
    text[0] = '\0';
    if (list == nullptr) {
        set_text(text, "no partition list");
        return -1;
    }
    // Whatever the list held is overwritten, so free an earlier result first. Cleared this early,
    // it can go to libpart_free after any failure.
    memset(list, 0, sizeof(*list));
    list->kind_name = libpart_kind_name(0);
    if (src == nullptr || src->read == nullptr) {
        set_text(text, "no device to read the partition table from");
        return -1;
    }
    if (!sector_size_ok(src->sector_size)) {
        set_text(text, "invalid sector size %d", src->sector_size);
        return -1;
    }
    // Also catches negative sizes. The readers rely on the device holding at least one sector.
    if (src->size < src->sector_size) {
        log_dbg("size=%llu sector_bytes=%u\n", (unsigned long long)(src->size < 0 ? 0 : src->size),
                (unsigned)src->sector_size);
        set_text(text, "invalid image file size");
        return -1;
    }

    libpart_ctx ctx{};
    ctx.dev = src;
    ctx.sector_size = src->sector_size;
    ctx.last_ebr = ~0ULL;
    ctx.text = text;
    // Two sectors, because a span of up to 512 bytes can cross a sector border.
    ctx.sector = static_cast<uint8_t*>(os_malloc0(2 * static_cast<uint64_t>(src->sector_size)));
    ctx.vols = ptr_array_new(0);
    if (ctx.sector == nullptr || ctx.vols == nullptr) {
        ctx_release(&ctx);
        set_text(text, "%s", verr2str(-8));
        return -2;
    }

    int32_t kind = LIBPART_KIND_VOLUME;
    if (src->whole == 0) {
        for (const reader_row& r : k_readers) {
            ctx.kind = r.kind;
            ctx.buf_len = 0;
            if (ctx.visited != nullptr) ctx.visited->count = 0;  // each walk has its own places
            const int ret = r.fn(&ctx);
            if (ret == -2) {
                log_dbg("%s\n", r.fail_text);
                ctx_release(&ctx);
                return -2;
            }
            // Tested before the volume count, so a refused table also drops the volumes listed
            // before its bad entry.
            if (text[0] != '\0') {
                // A table that announced itself (magic, checksum) but holds impossible values.
                log_dbg("%s: %s\n", r.fail_text, text);
                ctx_release(&ctx);
                return -1;
            }
            if (ctx.vols->count != 0) {
                kind = ctx.kind;
                break;
            }
        }
    }
    if (ctx.vols->count == 0) {
        // An incomplete last sector is left out: 1000000 bytes at 512 give 1953 sectors.
        const int ret = libpart_ctx_add(&ctx, 0, static_cast<uint64_t>(src->size / src->sector_size),
                                        "disk or volume");
        if (ret != 0) {
            ctx_release(&ctx);
            return ret;
        }
        kind = LIBPART_KIND_VOLUME;
    }

    // Only the pointers are copied; the records themselves pass to the list.
    auto** vols = static_cast<libpart_vol**>(os_calloc(ctx.vols->count, sizeof(libpart_vol*)));
    if (vols == nullptr) {
        ctx_release(&ctx);
        set_text(text, "%s", verr2str(-8));
        return -2;
    }
    for (uint64_t i = 0; i < ctx.vols->count; ++i) vols[i] = static_cast<libpart_vol*>(ctx.vols->items[i]);
    list->vols = vols;
    list->vol_count = ctx.vols->count;
    list->size = src->size;
    list->sector_size = src->sector_size;
    list->kind = kind;
    list->kind_name = libpart_kind_name(kind);
    if (src->info != nullptr) snprintf(list->info, sizeof(list->info), "%s", src->info);
    ctx.vols->count = 0;  // the records now belong to the list
    ctx_release(&ctx);
    return 0;
}

// Frees the records and their array, but not the list structure, which is the caller's. The reset
// fields leave a second call nothing to free.
void libpart_free(libpart_info* list) {
    if (list == nullptr) return;
    if (list->vols != nullptr) {
        for (uint64_t i = 0; i < list->vol_count; ++i) os_free(list->vols[i]);
        os_free(list->vols);
    }
    list->vols = nullptr;
    list->vol_count = 0;
}

int libpart_vol_range(const libpart_info* list, int32_t vol_idx, libpart_range* out, char* text) {
    if (list == nullptr || out == nullptr) {
        set_text(text, "no partition list");
        return -1;
    }
    // Volumes count from 1. Testing for values below 1 first keeps a negative index from turning
    // into a huge unsigned one.
    if (vol_idx < 1 || static_cast<uint64_t>(vol_idx) > list->vol_count || list->vols == nullptr) {
        set_text(text, "vol_idx=%d valid values: 1-%d", vol_idx, static_cast<int>(list->vol_count));
        return -1;
    }
    const libpart_vol* v = list->vols[vol_idx - 1];
    const uint64_t ss = static_cast<uint64_t>(list->sector_size);
    uint64_t start = 0;
    uint64_t size = 0;
    // Sectors become bytes here: start 2048 at 512 is byte 1048576. On failure out is left
    // untouched.
    if (__builtin_mul_overflow(v->start, ss, &start) || __builtin_mul_overflow(v->count, ss, &size) ||
        start > static_cast<uint64_t>(INT64_MAX) || size > static_cast<uint64_t>(INT64_MAX)) {
        set_text(text, "vol_idx=%d [start=%llu count=%llu] does not fit in 64-bit byte offsets", vol_idx,
                 (unsigned long long)v->start, (unsigned long long)v->count);
        return -1;
    }
    out->start = static_cast<int64_t>(start);
    out->size = static_cast<int64_t>(size);
    return 0;
}

int libpart_get_vol_src(const libpart_src* src, int32_t vol_idx, libpart_range* out, char* text) {
    libpart_info list{};
    int ret = libpart_read(src, &list, text);
    if (ret == 0) ret = libpart_vol_range(&list, vol_idx, out, text);
    libpart_free(&list);
    return ret;
}

// ---------------------------------------------------------------------------------------------
// By device name, through the opener the device layer installs.

void libpart_set_opener(libpart_open_fn open, libpart_close_fn close) {
    // Install both before the first libpart_get, since they are stored one after the other and not
    // as a pair.
    g_open.store(open);
    g_close.store(close);
}

int libpart_get(const char* name, libpart_info* list, char* text) {
    char local[LIBPART_TEXT_SIZE];
    if (text == nullptr) text = local;
    text[0] = '\0';
    // Done before the opener runs, so the list can be freed even if the open fails.
    if (list != nullptr) memset(list, 0, sizeof(*list));
    const libpart_open_fn open = g_open.load();
    if (name == nullptr || open == nullptr) {
        set_text(text, "no device opener for partition tables");
        return -1;
    }
    libpart_src src{};
    // The closer is not called after a failed open, so the opener must release what it took
    // itself.
    if (open(name, &src, text) != 0) {
        char shown[8192];
        log_dbg("open [%s] error: %s\n", url_safe_hide_fmt(name, shown), text);
        if (text[0] == '\0') set_text(text, "open failed");
        return -1;
    }
    const int ret = libpart_read(&src, list, text);
    const libpart_close_fn close = g_close.load();
    // The list keeps no pointer into src, as even the info text was copied, so the device can be
    // closed now.
    if (close != nullptr) close(&src);
    return ret;
}

int libpart_get_vol(const char* name, int32_t vol_idx, libpart_range* out, char* text) {
    libpart_info list{};
    int ret = libpart_get(name, &list, text);
    if (ret == 0) ret = libpart_vol_range(&list, vol_idx, out, text);
    libpart_free(&list);
    // Folds -2 into -1, unlike libpart_get_vol_src, which passes both on.
    return ret != 0 ? -1 : 0;
}
