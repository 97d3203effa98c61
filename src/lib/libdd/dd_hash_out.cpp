// The steps of the hash and byte-count jobs, which hand each range of the input to the input
// device's digest or count job instead of reading it here, and the byte-value table printed at
// the end of a byte count.
#define LOG_TAG "dd"

#include <cstdio>

#include "libdd/dd.h"
#include "libpal/basic/pal_err.h"
#include "libpal/basic/pal_mem.h"
#include "libpal/string/pal_colour.h"
#include "libpal/string/pal_url.h"
#include "libpal/tframe/bcount.h"
#include "libpal/tframe/file_hash.h"
#include "liblog/log2.h"

namespace {

// Status of a range that found no byte at its start: the source ended there.
constexpr int32_t k_status_no_data = -110;

// Bytes the device's own job took from the last range; -1 when the job runs on a server (the
// server knows the size, so the range is whole).
int64_t local_range_bytes(const dd_ctx* ctx, bool count) {
    const bd_dev* dev = ctx->in_dev;
    if (count) return dev->count_local != 0 && dev->bcount != nullptr ? static_cast<int64_t>(dev->bcount->range_bytes) : -1;
    return dev->hash_local != 0 && dev->hash != nullptr ? static_cast<int64_t>(dev->hash->range_bytes) : -1;
}

}  // namespace

int64_t dd_cal_step(dd_ctx* ctx, int64_t len) {
    chk_assert(ctx != nullptr && ctx->in_dev != nullptr && len > 0, DD_ERR_FATAL);
    const bool count = ctx->mode == DD_MODE_BCOUNT;
    chk_assert(count ? ctx->bcount != nullptr : ctx->hash != nullptr, DD_ERR_FATAL);
    const int32_t r = count ? bd_count_cal(ctx->in_dev, ctx->in_off, static_cast<uint64_t>(len),
                                           ctx->bcount->req.counts_text, sizeof(ctx->bcount->req.counts_text))
                            : bd_hash_cal(ctx->in_dev, ctx->in_off, static_cast<uint64_t>(len), ctx->hash->req.ctx_text,
                                          sizeof(ctx->hash->req.ctx_text));
    const int64_t got = local_range_bytes(ctx, count);
    if (r < 0) {
        // An input of unknown size (standard input, a pipe) that has no byte left where the
        // range begins has simply ended: the job finishes normally. A server's job reports the
        // same status for an empty remote file (its byte count is not known here: got -1).
        const bool unsized = ctx->in_stream != 0 || ctx->in_size <= 0;
        if (unsized && got <= 0 && bd_errno(ctx->in_dev) == k_status_no_data) {
            log_dbg("input ended at offset %lli\n", static_cast<long long>(ctx->in_off));
            return 0;
        }
        const dd_shown_name shown(ctx->in_name);
        ctx->fail_status = bd_errno(ctx->in_dev);
        os_fprintf_color(stderr, 8, count ? "bd_count_cal [%s] offset=%lld error: %s\n" : "bd_hash_cal [%s] offset=%lld error: %s\n",
                         shown.text, static_cast<long long>(ctx->in_off), bd_strerror(ctx->in_dev));
        return dd_cal_err(ctx->in_dev);
    }
    // A short range (the source ended inside it) counts only the bytes it had.
    return got >= 0 && got < len ? got : len;
}

void dd_bcount_print(dd_ctx* ctx) {
    chk_assert(ctx != nullptr && ctx->bcount != nullptr, );
    // No range yet (an empty input): the table of no bytes.
    static constexpr uint64_t k_none[256] = {};
    const char* text = ctx->bcount->req.counts_text;
    char* table = text[0] == '\0' ? file_bcount_report_imp(k_none, 0) : file_bcount_report(text);
    if (table == nullptr) {
        os_fprintf_color(stderr, 8, "bcount error: no byte counts to show\n");
        return;
    }
    std::fputs(table, stderr);
    std::fputc('\n', stderr);
    os_free(table);
}
