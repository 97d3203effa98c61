// The worker thread of a job: it opens the devices, moves the data step by step (read,
// pad or re-block, write, account, report), pauses for the cool-down duty cycle, and after a
// read or write failure closes and reopens both devices under the retry policy. At the end it
// finishes the output, prints the summary and returns the job's result class.
#define LOG_TAG "dd"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "libdd/dd.h"
#include "libpal/basic/pal_err.h"
#include "libpal/os/pal_proc.h"
#include "libpal/os/pal_thread.h"
#include "libpal/string/pal_colour.h"
#include "libpal/string/pal_url.h"
#include "liblog/log2.h"

namespace {

constexpr int32_t k_summary_interim = 1;  // dd_print_summary: the job goes on
constexpr uint32_t k_nap_slice_ms = 100;
constexpr int k_keepalive_steps = 30;

// Status codes of a device that cannot finish a write: it has nothing to finish.
constexpr int32_t k_not_implemented = -12;
constexpr int32_t k_unsupported = -37;
constexpr int32_t k_disk_full = -152;

// The step in hand. A step whose write failed stays in hand across a retry: the next pass
// writes it again at the output offset already reached instead of reading it once more, so
// with re-blocking no byte is written twice or skipped.
struct step_state {
    bool have = false;
    int64_t len = 0;     // bytes of the step from the input
    int64_t wlen = 0;    // bytes the step writes (with the conv=sync padding)
    int64_t used = 0;    // bytes of the step moved into the write buffer (re-blocking)
    int64_t packed = 0;  // packed length of the read; 0 for plain data
};

bool stopped(const dd_ctx* ctx) { return (ctx->flags.load() & DD_F_STOP) != 0; }

void check_summary(dd_ctx* ctx) {
    if (ctx->summary_req.exchange(0) != 0) dd_print_summary(ctx, k_summary_interim);
}

// Sleeps ms in short slices; false as soon as a stop is requested.
bool nap(dd_ctx* ctx, int64_t ms) {
    const int64_t end = os_get_mono_ms() + ms;
    for (;;) {
        if (stopped(ctx)) return false;
        check_summary(ctx);
        const int64_t left = end - os_get_mono_ms();
        if (left <= 0) return true;
        os_sleep_ms(static_cast<uint32_t>(std::min<int64_t>(left, k_nap_slice_ms)));
    }
}

void print_ctx(const dd_ctx* ctx) {
    log_dbg("ctx->ibs:%u ctx->obs:%u\n", static_cast<unsigned>(ctx->ibs), static_cast<unsigned>(ctx->obs));
    log_dbg("ctx->count: %lli\n", static_cast<long long>(ctx->count));
    switch (ctx->mode) {
    case DD_MODE_CLEAR:
        if (ctx->clear->fill == 256)
            log_dbg("clear_chr=[RANDOM]\n");
        else
            log_dbg("clear_chr=[%02X]\n", static_cast<unsigned>(ctx->clear->fill));
        log_dbg("bs_count=[%d]\n", ctx->clear->bs_count);
        break;
    case DD_MODE_HASH:
        log_dbg("hash_mode=[%s]\n", file_hash_flag2str(ctx->hash->req.hash_flag));
        log_dbg("bs_count=[%d]\n", ctx->hash->bs_count);
        log_dbg("use_thread_pool=[%d]\n", ctx->hash->req.use_pool);
        break;
    case DD_MODE_DIFF_BIN:
        log_dbg("diff_mode=[bin]\n");
        break;
    case DD_MODE_BCOUNT:
        log_dbg("bcount_mode=[byte]\n");
        log_dbg("bs_count=[%d]\n", ctx->bcount->bs_count);
        log_dbg("use_thread_pool=[%d]\n", ctx->bcount->req.use_pool);
        break;
    default:
        break;
    }
    log_verb("start...\n");
}

// Re-blocking: moves the step's bytes into the write buffer and writes each full buffer. A
// failed write leaves the full buffer and the step's position as they are, so a retry goes on
// at the exact byte.
int32_t reblock_feed(dd_ctx* ctx, step_state& st) {
    for (;;) {
        if (ctx->pending == ctx->obs) {
            const int32_t r = dd_pwrite(ctx, ctx->obuf, ctx->obs, 0);
            if (r < 0) return r;
            ctx->pending = 0;
        }
        if (st.used >= st.wlen) return 0;
        const int64_t n = std::min(ctx->obs - ctx->pending, st.wlen - st.used);
        std::memcpy(ctx->obuf + ctx->pending, ctx->ibuf + st.used, static_cast<size_t>(n));
        ctx->pending += n;
        st.used += n;
    }
}

// Reads (or, without an input, sizes) the next step. The step's length, 0 at the end of the
// data, or a class below 0.
int64_t next_step(dd_ctx* ctx, step_state& st) {
    int64_t len = 0;
    if (ctx->use_in) {
        len = dd_read_block(ctx, &st.packed);
        if (len <= 0) return len;
    } else {
        len = ctx->ibs;
        if (ctx->out_size > 0) len = std::min(len, ctx->out_size - ctx->out_off);
        if (ctx->count_end > 0) len = std::min(len, ctx->count_end - ctx->out_off);
        if (len <= 0) return 0;
    }
    st.have = true;
    st.len = st.wlen = len;
    st.used = 0;
    if (ctx->mode == DD_MODE_COPY && len < ctx->ibs && (ctx->flags.load() & DD_F_SYNC) != 0) {
        // conv=sync pads the block with zeros; a fixed-size output gets no more than its room.
        int64_t pad_to = ctx->ibs;
        if (ctx->use_out && ctx->out_type == BD_SIZE_FIXED)
            pad_to = std::max(len, std::min(pad_to, ctx->out_size - ctx->out_off - ctx->pending));
        std::memset(ctx->ibuf + len, 0, static_cast<size_t>(pad_to - len));
        st.wlen = pad_to;
    }
    return len;
}

// End of the data: the digests, the last re-blocked bytes and the completion notice.
int32_t data_end(dd_ctx* ctx, int32_t result, bool* final_fail) {
    if (ctx->mode == DD_MODE_HASH) {
        const int32_t r = dd_hash_collect(ctx);
        if (r < 0) {
            *final_fail = true;
            return r;
        }
    }
    if (ctx->mode == DD_MODE_COPY && (ctx->flags.load() & DD_F_REBLOCK) != 0 && ctx->pending != 0) {
        const int32_t r = dd_pwrite(ctx, ctx->obuf, ctx->pending, 0);
        if (r < 0) return r;
        ctx->pending = 0;
    }
    // An input of unknown size (a pipe) that filled a fixed-size output: one more read tells
    // whether data was left over.
    const bool count_done = ctx->count != -1 && ctx->in_full + ctx->in_part >= ctx->count;
    if (ctx->mode == DD_MODE_COPY && ctx->use_in && ctx->use_out && ctx->out_type == BD_SIZE_FIXED &&
        ctx->unfit_bytes == 0 && ctx->out_off >= ctx->out_size && (ctx->in_stream || ctx->in_size <= 0) &&
        !count_done && result == 0 && !stopped(ctx)) {
        const int64_t r = dd_pread_plain(ctx, ctx->in_dev, ctx->ibuf, ctx->ibs, ctx->in_off);
        if (r > 0) {
            ctx->unfit_bytes = r;
            ctx->unfit_more = 1;
        }
    }
    const int64_t real = ctx->bytes - ctx->pad_bytes;
    if (ctx->mode == DD_MODE_COPY && ctx->need_bytes != -1 && real == ctx->need_bytes && ctx->out_dev != nullptr) {
        // The output finishes its data here (an image writes its index); a failure is the job's.
        if (bd_ioctl(ctx->out_dev, BLOCK_WRITE_DONE, nullptr, 0) < 0) {
            const int32_t status = bd_errno(ctx->out_dev);
            if (status != k_unsupported && status != k_not_implemented) {
                const dd_shown_name out(ctx->out_name);
                os_fprintf_color(stderr, 8, "write done [%s] offset=%lli error: %s\n", out.text,
                                 static_cast<long long>(ctx->out_off), bd_strerror(ctx->out_dev));
                *final_fail = true;
                return DD_ERR_WRITE;
            }
        }
    }
    if (ctx->mode == DD_MODE_SYNC) {
        // The output is cut where the input ended (only when the whole input was consumed).
        const int32_t r = dd_sync_finish(ctx, result);
        if (r != result) *final_fail = true;
        return r;
    }
    return result;
}

// The block loop of one pass; the result that ends it.
int32_t block_loop(dd_ctx* ctx, step_state& st, bool* final_fail) {
    int32_t result = 0;
    for (;;) {
        check_summary(ctx);
        if (!st.have) {
            if (ctx->count != -1 && ctx->in_full + ctx->in_part == ctx->count) break;
            if (stopped(ctx)) {
                result = DD_ERR_STOP;
                break;
            }
        }
        if (ctx->mode == DD_MODE_DIFF_HASH || ctx->mode == DD_MODE_DIFF_BIN || ctx->mode == DD_MODE_SYNC) {
            const int32_t r = diff_sync(ctx);
            if (r < 0) return r;
            result = r;
            st = step_state{};  // the diff step moves its own offsets
        } else {
            if (!st.have) {
                const int64_t r = next_step(ctx, st);
                if (r == 0) break;
                if (r < 0) return static_cast<int32_t>(r);
            }
            int32_t r = 0;
            if (ctx->mode != DD_MODE_COPY)
                r = dd_pwrite(ctx, ctx->ibuf, st.len, st.packed);
            else if ((ctx->flags.load() & DD_F_REBLOCK) == 0)
                r = dd_pwrite(ctx, ctx->ibuf, st.wlen, st.packed);
            else
                r = reblock_feed(ctx, st);
            if (r < 0) return r;
        }
        // Counters: the bytes read, not the zeros added.
        ctx->in_off += st.len;
        if (st.len == ctx->ibs)
            ++ctx->in_full;
        else
            ++ctx->in_part;
        ctx->pad_bytes += st.wlen - st.len;
        ctx->retry_tries = 0;
        st = step_state{};
        if ((ctx->flags.load() & DD_F_NONE) == 0) dd_print_progress(ctx, ctx->count, -1, -1);
        if (ctx->cool_work_ms != 0) {
            const int32_t r = dd_cool_down(ctx);
            if (r < 0) return r;
        }
    }
    return data_end(ctx, result, final_fail);
}

// Closes both devices at the end of a pass. A failed close of the output fails a job that had
// succeeded (an image finishes its file there) and is never retried.
int32_t close_devices(dd_ctx* ctx, int32_t result, bool* final_fail) {
    dd_read_ahead_drop(ctx);
    if (ctx->in_dev != nullptr) {
        if (bd_close(ctx->in_dev) < 0) {
            const dd_shown_name in(ctx->in_name);
            os_fprintf_color(stderr, 8, "close file %s error\n", in.text);
        }
        ctx->in_dev = nullptr;
    }
    if (ctx->out_dev != nullptr) {
        log_dbg("Closing file for writing, please wait...\n");
        if (bd_close(ctx->out_dev) < 0) {
            const dd_shown_name out(ctx->out_name);
            os_fprintf_color(stderr, 8, "close file %s error\n", out.text);
            *final_fail = true;
            if (result == 0) result = DD_ERR_WRITE;
        }
        ctx->out_dev = nullptr;
    }
    return result;
}

bool want_retry(dd_ctx* ctx, int32_t result, bool final_fail) {
    if (result == 0 || result == DD_ERR_FATAL) {
        log_dbg("dd_work_imp ret=%d break\n", result);
        return false;
    }
    if (stopped(ctx) || (ctx->flags.load() & DD_F_NOERROR) != 0 || ctx->bytes == 0 || final_fail) return false;
    // Differences, unequal lengths, no data and a stop are verdicts, not failures.
    if (result == DD_ERR_DIFF || result == DD_ERR_LENGTH || result == DD_ERR_NODATA || result == DD_ERR_STOP)
        return false;
    // A damaged image, a file that ended, a refused alignment or a full disk stay so.
    if (dd_err_permanent(ctx->fail_status)) {
        log_dbg("ret=%d: no retry, status %d does not change with a reopen\n", result, ctx->fail_status);
        return false;
    }
    // A stream cannot be reopened at an offset, and a RAM disk would come back empty.
    if ((ctx->use_in && !ctx->in_can_reopen) || (ctx->use_out && !ctx->out_can_reopen)) {
        log_dbg("ret=%d: no retry, a device cannot be reopened (in=%d out=%d)\n", result, ctx->in_can_reopen,
                ctx->out_can_reopen);
        return false;
    }
    switch (ctx->retry_kind) {
    case 2:
        if (ctx->retry_tries > ctx->retry_count) return false;
        ++ctx->retry_tries;
        return true;
    case 1: {
        ++ctx->retry_tries;
        const int64_t now = os_get_mono_ms();
        if (ctx->retry_tries == 1) ctx->retry_deadline = now + ctx->retry_timeout_ms;
        return now <= ctx->retry_deadline;
    }
    default:
        return false;
    }
}

}  // namespace

int32_t dd_work_thread(void* arg) {
    auto* ctx = static_cast<dd_ctx*>(arg);
    chk_assert(ctx != nullptr, DD_ERR_FATAL);
    log_dbg("==>\n");
    const bool hibernate = ctx->disable_os_hibernate != 0;
    if (hibernate) os_hibernate_disable();
    ctx->running.store(1);

    step_state st{};
    int32_t result = 0;
    for (;;) {
        bool final_fail = false;
        result = dd_reopen_in_out(ctx);
        if (result == 0) {
            print_ctx(ctx);
            ctx->cool_start_ms = os_get_mono_ms();
            result = block_loop(ctx, st, &final_fail);
        }
        log_dbg("ret=%d\n", result);
        result = close_devices(ctx, result, &final_fail);
        if (!want_retry(ctx, result, final_fail)) break;
        log_dbg("retry %d of the step at in=%lli out=%lli in %d s\n", ctx->retry_tries,
                static_cast<long long>(ctx->in_off), static_cast<long long>(ctx->out_off), ctx->retry_delay);
        // A stop during the delay ends it; the next pass then sees the stop at once.
        nap(ctx, static_cast<int64_t>(ctx->retry_delay) * 1000);
    }
    if ((ctx->flags.load() & DD_F_NONE) == 0) dd_print_summary(ctx, result);
    // Diff: the difference collector's verdict.
    result = dd_diff_result(ctx, result);
    if (ctx->mode == DD_MODE_COPY && result == 0 && ctx->need_bytes != -1 &&
        ctx->bytes - ctx->pad_bytes != ctx->need_bytes)
        result = DD_ERR_FATAL;
    // A fixed-size output that could not take all of the input: what fits is written, the rest
    // is a failure of the output, as a full disk is.
    if (result == 0 && ctx->mode == DD_MODE_COPY && ctx->unfit_bytes > 0) {
        const dd_shown_name out(ctx->out_name);
        os_fprintf_color(stderr, 8, "writing '%s' offset=%lli error: No space left on device, %s%lli bytes did not fit\n",
                         out.text, static_cast<long long>(ctx->out_off), ctx->unfit_more != 0 ? "at least " : "",
                         static_cast<long long>(ctx->unfit_bytes));
        result = dd_write_err(ctx->out_url_type, k_disk_full);
    }
    // Bytes replaced by zeros or by the pattern: the data is not an exact copy.
    if (result == 0 && ctx->bad_bytes > 0) result = DD_ERR_READ;
    ctx->result = result;
    dd_read_ahead_end(ctx);
    dd_close_now(ctx);
    if (hibernate) os_hibernate_restore();
    log_dbg("ret=%d <==\n", result);
    // From here on dd_close may free the context.
    ctx->running.store(0);
    return result;
}

int32_t dd_cool_down(dd_ctx* ctx) {
    chk_assert(ctx != nullptr, DD_ERR_FATAL);
    int64_t now = os_get_mono_ms();
    if (now - ctx->cool_start_ms < ctx->cool_work_ms) return 0;
    int32_t left = static_cast<int32_t>(ctx->cool_rest_ms / 1000);
    const int64_t t0 = now;
    int steps = 0;
    for (;;) {
        now = os_get_mono_ms();
        if (steps == k_keepalive_steps) {
            if (now - t0 >= ctx->cool_rest_ms) break;
            // Remote storage servers drop idle sessions: ask them something now and then.
            if (ctx->in_dev != nullptr && ctx->in_url_type == URL_TYPE_ZQP && bd_get_size(ctx->in_dev) < 0)
                return DD_ERR_READ;
            if (ctx->out_dev != nullptr && ctx->out_url_type == URL_TYPE_ZQP && bd_get_size(ctx->out_dev) < 0)
                return DD_ERR_READ;
            steps = 0;
            continue;
        }
        if (stopped(ctx)) return DD_ERR_STOP;
        if (now - t0 >= ctx->cool_rest_ms) break;
        if (!nap(ctx, 1000)) return DD_ERR_STOP;
        dd_print_progress(ctx, ctx->count, -1, left);
        --left;
        ++steps;
    }
    ctx->cool_start_ms = os_get_mono_ms();
    return 0;
}
