// Job set-up and shutdown: the job context, the checks of the options, device names, buffers,
// mode records, the stream cipher and comparison pool set-up, the worker start, the wait for its
// result, the stop request and the release of everything the job owns.
#define LOG_TAG "dd_a"

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <new>

#include "libdd/dd.h"
#include "libpal/basic/pal_err.h"
#include "libpal/basic/pal_mem.h"
#include "libpal/env/pal_env.h"
#include "libpal/hash/pal_digest.h"
#include "libpal/os/pal_file.h"
#include "libpal/os/pal_thread.h"
#include "libpal/string/pal_colour.h"
#include "libpal/string/pal_str.h"
#include "libpal/string/pal_url.h"
#include "libpal/tframe/thread_pool.h"
#include "liblog/log2.h"

// Binary log record only (no text output).
#define log_info_bsv_only(...) LOG2(LOG2_INFO | LOG2_BSV_ONLY, LOG_TAG, __VA_ARGS__)

namespace {

// How long dd_wait_stop lets a worker that sits in a blocking stream read ignore a stop request
// before it reports the job as stopped (the read cannot be cut short).
constexpr int64_t k_stream_stop_grace_ms = 1000;
// Slice of dd_wait_stop's sleep: a stop request is looked at this often.
constexpr int32_t k_wait_slice_ms = 100;

// Falls back to 4096 when sysconf fails and returns -1, so the buffer allocations of dd_work get a
// usable alignment either way.
uint64_t page_size()
{
    const long n = sysconf(_SC_PAGESIZE);
    return n > 0 ? static_cast<uint64_t>(n) : 4096;
}

// A device name as messages show it.
struct hidden_name {
    char text[DD_URL_MAX];
    explicit hidden_name(const char* name) { url_safe_hide_fmt(name, text); }
};

// A mask of zero means no digest was chosen, so it is shown as "auto" instead of being looked up
// as a flag.
const char* mask_text(uint32_t mask)
{
    return mask == 0 ? "auto" : file_hash_flag2str(mask);
}

// Step 6 of the set-up: what the job is going to do, on standard error and as records.
void dd_report_job(dd_ctx* ctx, const dd_opt* opt)
{
    // The messages below use these shortened copies, not the raw names. ctx->in_url and
    // ctx->out_url can also carry the proxy settings, so they serve only to look up the driver
    // name and are not printed.
    const hidden_name in(ctx->in_name);
    const hidden_name out(ctx->out_name);
    if (ctx->use_in)
        std::fprintf(stderr, "in_file=[%s] dtype=[%s]\n", in.text, bd_get_drv_name(ctx->in_url));
    if (ctx->use_out)
        std::fprintf(stderr, "out_file=[%s] dtype=[%s]\n", out.text,
                     bd_get_drv_name(ctx->out_url));
    // Taken from the options because ctx->ibs may already hold several blocks by now: with ibs
    // 4096 and bs_count 8 a hash job has ctx->ibs 32768, but block_size is still reported as 4096.
    const int32_t block = opt->ibs;
    switch (ctx->mode) {
    case DD_MODE_CLEAR:
        // 256 lies outside the range of a byte and selects random data; other values are shown as
        // hex digits, for example 10 as 0A.
        if (ctx->clear->fill == 256)
            std::fprintf(stderr, "clear_chr=[RANDOM]\n");
        else
            std::fprintf(stderr, "clear_chr=[%02X]\n", static_cast<unsigned>(ctx->clear->fill));
        std::fprintf(stderr, "clear_bs_count=[%d]\n", ctx->clear->bs_count);
        log_info_bsv_only("out=[%s] bsize=[%d] clear_mode=%d clear_bs_count=[%d]\n", out.text,
                          block, ctx->clear->fill, ctx->clear->bs_count);
        break;
    case DD_MODE_HASH:
        std::fprintf(stderr, "hash_mode=[%s]\n", file_hash_flag2str(ctx->hash->req.hash_flag));
        std::fprintf(stderr, "hash_bs_count=[%d]\n", ctx->hash->bs_count);
        log_info_bsv_only("in=[%s] hash_mode=[%s] hash_bs_count=[%d]\n", in.text,
                          file_hash_flag2str(ctx->hash->req.hash_flag), ctx->hash->bs_count);
        break;
    case DD_MODE_BCOUNT:
        std::fprintf(stderr, "bcount_mode=u8\n");
        std::fprintf(stderr, "bcount_bs_count=[%d]\n", ctx->bcount->bs_count);
        log_info_bsv_only("in=[%s] bcount_mode=[u8] bcount_bs_count=[%d]\n", in.text,
                          ctx->bcount->bs_count);
        break;
    case DD_MODE_DIFF_HASH:
    case DD_MODE_DIFF_BIN:
        // dd_work has already turned DD_MODE_DIFF into DD_MODE_DIFF_HASH in the context, so only
        // opt->mode still tells that the choice was left to the program.
        if (opt->mode == DD_MODE_DIFF)
            std::fprintf(stderr, "diff_mode=[auto]\n");
        if (ctx->mode == DD_MODE_DIFF_HASH) {
            std::fprintf(stderr, "diff_real_mode=[hash]\n");
            std::fprintf(stderr, "diff_hash_mode=[%s]\n", mask_text(opt->hash_mode));
            std::fprintf(stderr, "diff_hash_bs_count=[%d]\n", opt->bs_count);
            std::fprintf(stderr, "diff_hash_bs=[%d]\n", opt->mbs);
        } else {
            std::fprintf(stderr, "diff_real_mode=[bin]\n");
        }
        std::fprintf(stderr, "diff_max=%u\n", static_cast<unsigned>(opt->diff_max));
        log_info_bsv_only("in=[%s] out=[%s] diff_mode=[%s] diff_max=%u\n", in.text, out.text,
                          ctx->mode == DD_MODE_DIFF_HASH ? "hash" : "bin",
                          static_cast<unsigned>(opt->diff_max));
        break;
    case DD_MODE_SYNC:
        std::fprintf(stderr, "sync_hash_mode=[%s]\n", mask_text(opt->hash_mode));
        std::fprintf(stderr, "sync_hash_bs_count=[%d]\n", opt->bs_count);
        std::fprintf(stderr, "sync_hash_bs=[%d]\n", opt->mbs);
        log_info_bsv_only("in=[%s] out=[%s] sync_mode\n", in.text, out.text);
        break;
    default:
        break;
    }
    std::fprintf(stderr, "block_size=[%d]\n", block);
    if (ctx->mode == DD_MODE_COPY) {
        const int resume = (ctx->flags & DD_F_RESUME) != 0 ? 1 : 0;
        std::fprintf(stderr, "is_contiue=[%d]\n", resume);
        log_info_bsv_only("in=[%s] out=[%s] bsize=[%d] is_contiue=[%d]\n", in.text, out.text,
                          block, resume);
    }
}

// Device name of one side: the name as given (or the default) and the name for the block layer.
int32_t dd_set_name(const char* given, const char* def, const dd_opt* opt, char** name, char* url,
                    int32_t* url_type)
{
    const char* n = given != nullptr ? given : def;
    // A name of exactly DD_URL_MAX characters is refused too, since the url buffer also needs room
    // for the terminating zero. Without this check the bounded copy in dd_add_proxy could not hold
    // the whole name.
    if (std::strlen(n) >= DD_URL_MAX) {
        const hidden_name h(n);
        log_err("name=[%s] error: a device name is at most %d characters\n", h.text,
                DD_URL_MAX - 1);
        return -1;
    }
    *name = os_strdup(n);
    // The copy belongs to the context and is released by dd_close_now, also when a later step of
    // the set-up fails.
    if (*name == nullptr)
        return -1;
    // The proxy goes only into url; the name kept for messages stays as it was given.
    dd_add_proxy(n, opt, url);
    *url_type = url_get_type(url);
    return 0;
}

}  // namespace

// Builds the context in zeroed memory with placement new, so it has to be ended the same way:
// dd_close calls the destructor by hand and then os_free. Returns null when memory runs out.
dd_ctx* dd_open()
{
    void* mem = os_calloc(1, sizeof(dd_ctx));
    if (mem == nullptr)
        return nullptr;
    return new (mem) dd_ctx();
}

// Writes the name for the block layer into out, which must hold DD_URL_MAX characters. Plain files
// get no proxy setting, and when both settings are given proxy wins and proxy_url is ignored.
void dd_add_proxy(const char* name, const dd_opt* opt, char* out)
{
    str_safecopy(out, DD_URL_MAX, name);
    if (url_get_type(name) == URL_TYPE_FILE)
        return;
    if (opt->proxy != nullptr)
        url_set_query_str(out, "proxy", opt->proxy);
    else if (opt->proxy_url != nullptr)
        url_set_query_base64(out, "proxy_url", opt->proxy_url);
}

// Returns 0 once the worker is started and 1 on any failure. A failed step releases nothing
// itself: whatever was built so far stays in the context for dd_close. Call it once per context,
// because a second call would overwrite the owned pointers.
int32_t dd_work(dd_ctx* ctx, const dd_opt* opt)
{
    chk_assert(ctx != nullptr && opt != nullptr, 1);
    // 1. Block sizes.
    if (opt->ibs < 1) {
        log_err("ibs=%lli error range: [1-%lli]\n", static_cast<long long>(opt->ibs),
                9223372036854775807LL);
        return 1;
    }
    if (opt->obs < 1) {
        log_err("obs=%lli error range: [1-%lli]\n", static_cast<long long>(opt->obs),
                9223372036854775807LL);
        return 1;
    }

    // 2. Device names.
    if (dd_set_name(opt->if_, "/dev/stdin", opt, &ctx->in_name, ctx->in_url, &ctx->in_url_type) != 0 ||
        dd_set_name(opt->of, "/dev/stdout", opt, &ctx->out_name, ctx->out_url,
                    &ctx->out_url_type) != 0)
        return 1;

    // 3. Options.
    ctx->mode = opt->mode;
    ctx->flags = opt->flags;
    ctx->count = opt->count;
    ctx->ibs = opt->ibs;
    // bs and obs_given keep the sizes as given, while ibs and obs may be replaced in step 5. A
    // clear job with ibs 65536 and bs_count 16 ends with ibs and obs at 1048576 and bs still at
    // 65536.
    ctx->bs = opt->ibs;
    ctx->obs = opt->obs;
    ctx->obs_given = opt->obs;
    ctx->mbs = opt->mbs;
    ctx->seek = opt->seek;
    ctx->skip = opt->skip;
    ctx->retry_kind = opt->retry_kind;
    ctx->disable_os_hibernate = opt->disable_os_hibernate;
    ctx->disable_pack_transport = opt->disable_pack_transport;
    ctx->cool_work_ms = opt->cool_work_ms;
    ctx->cool_rest_ms = opt->cool_rest_ms;
    // A monotonic clock, so a change of the system time does not disturb durations measured from
    // here.
    ctx->start_ms = os_get_mono_ms();

    // 4. off_blocks: offset, skip and seek count blocks.
    if ((ctx->flags & DD_F_OFF_BLOCKS) != 0)
        ctx->flags &= ~(DD_F_SKIP_BYTES | DD_F_SEEK_BYTES);

    // 5. Mode record and sizes.
    ctx->use_in = 1;
    // Both sides count as used until a mode says otherwise: clear has no input, hash and byte
    // count have no output.
    ctx->use_out = 1;
    // At least 1, so that the products below cannot become zero.
    const int32_t bs_count = opt->bs_count < 1 ? 1 : opt->bs_count;
    const uint8_t use_pool = (opt->flags & DD_F_CAL_ONE_TASK) == 0 ? 1 : 0;
    const uint8_t force_local = (opt->flags & DD_F_CAL_FORCE_LOCAL) != 0 ? 1 : 0;
    switch (ctx->mode) {
    case DD_MODE_CLEAR:
        ctx->clear = static_cast<dd_clear_rec*>(os_calloc(1, sizeof(dd_clear_rec)));
        if (ctx->clear == nullptr)
            return 1;
        ctx->clear->fill = opt->clear_chr;
        ctx->clear->block = opt->ibs;
        ctx->clear->bs_count = bs_count;
        // The cast comes before the multiplication so that the product is 64 bits wide: 1073741824
        // * 4 would not fit in 32 bits.
        ctx->ibs = ctx->obs = static_cast<int64_t>(opt->ibs) * bs_count;
        ctx->use_in = 0;
        break;
    case DD_MODE_HASH:
        // dd_cal_step picks this record or the byte-count one by ctx->mode and asserts that it
        // exists, so the mode and its record must be set together.
        ctx->hash = static_cast<dd_hash_rec*>(os_calloc(1, sizeof(dd_hash_rec)));
        if (ctx->hash == nullptr)
            return 1;
        ctx->hash->req.hash_flag = opt->hash_mode;
        // The request keeps the single block size, while ctx->ibs below covers bs_count such
        // blocks.
        ctx->hash->req.bs = static_cast<uint64_t>(opt->ibs);
        ctx->hash->req.use_pool = use_pool;
        ctx->hash->req.force_local = force_local;
        ctx->hash->bs_count = bs_count;
        ctx->ibs = ctx->obs = static_cast<int64_t>(opt->ibs) * bs_count;
        ctx->use_out = 0;
        break;
    case DD_MODE_BCOUNT:
        // The zeroing matters: an empty counts_text is how dd_bcount_print recognises that no
        // range was counted, and it then prints the table of no bytes.
        ctx->bcount = static_cast<dd_bcount_rec*>(os_calloc(1, sizeof(dd_bcount_rec)));
        if (ctx->bcount == nullptr)
            return 1;
        ctx->bcount->req.kind = opt->bcount_kind;
        ctx->bcount->req.bs = static_cast<uint64_t>(opt->ibs);
        ctx->bcount->req.use_pool = use_pool;
        ctx->bcount->req.force_local = force_local;
        ctx->bcount->bs_count = bs_count;
        ctx->ibs = ctx->obs = static_cast<int64_t>(opt->ibs) * bs_count;
        ctx->use_out = 0;
        break;
    case DD_MODE_DIFF:
    case DD_MODE_DIFF_HASH:
    case DD_MODE_SYNC:
        // The automatic mode becomes a hash comparison here, before the report and the later steps
        // look at ctx->mode.
        if (ctx->mode == DD_MODE_DIFF)
            ctx->mode = DD_MODE_DIFF_HASH;
        // Must come before the remainder below, which would divide by zero for mbs 0.
        if (opt->mbs <= 0) {
            log_err("hash_bs must > 0");
            return 1;
        }
        // The block has to hold a whole number of hash blocks: 65536 with mbs 4096 passes, 65536
        // with mbs 3000 leaves 2536 and is refused.
        if (opt->ibs % opt->mbs != 0) {
            log_err("hash_bs=%d bs/hash_bs Must be a multiple", opt->mbs);
            return 1;
        }
        if (dd_diff_rec_init(ctx, opt) != 0)
            return 1;
        // Built from the hash block, not from opt->ibs: bs_count 256 and mbs 4096 give 1048576
        // whatever ibs was.
        ctx->ibs = ctx->obs = static_cast<int64_t>(bs_count) * opt->mbs;
        break;
    case DD_MODE_DIFF_BIN:
        // A binary comparison keeps ibs and obs as given and gets real buffers in step 9, unlike
        // the hash comparison.
        if (dd_diff_rec_init(ctx, opt) != 0)
            return 1;
        break;
    default:
        break;
    }

    // 6. The job on standard error.
    dd_report_job(ctx, opt);

    // 7. Bad-sector handling.
    if ((ctx->flags & DD_F_BAD_READ) != 0) {
        ctx->bad_skip_sectors = opt->bad_skip_sectors > 0 ? opt->bad_skip_sectors : 128;
        // Only zero selects the default here, so a negative count passes through unchanged; the
        // sector count above replaces negative values as well.
        ctx->bad_retry_count = opt->bad_retry_count != 0 ? opt->bad_retry_count : 1;
        str_safecopy(ctx->bad_fill_str, sizeof(ctx->bad_fill_str), opt->bad_fill_str);
        log_verb("ctx->bad_skip_sectors=%d ctx->bad_fill_str=[%s]\n", ctx->bad_skip_sectors,
                 ctx->bad_fill_str);
    }

    // 8. Retry settings (negative values read as 0).
    const int32_t delay = opt->retry_delay_seconds > 0 ? opt->retry_delay_seconds : 0;
    // Kind 2 limits the retries by number, kind 1 by time. With other values the retry fields are
    // left untouched.
    if (ctx->retry_kind == 2) {
        ctx->retry_count = opt->retry_count > 0 ? opt->retry_count : 1;
        ctx->retry_delay = delay != 0 ? delay : 1;
    } else if (ctx->retry_kind == 1) {
        const int32_t minutes = opt->retry_timeout_minutes > 0 ? opt->retry_timeout_minutes : 1;
        // Widened first, because 40000 minutes already make 2400000000 ms, more than 32 bits
        // signed can hold.
        ctx->retry_timeout_ms = static_cast<int64_t>(minutes) * 60000;
        const int64_t d = delay != 0 ? delay : 5;
        const int64_t limit = static_cast<int64_t>(minutes) * 60;
        // The pause is never longer than the whole retry period: with a timeout of 1 minute a
        // delay of 90 becomes 60, and a delay of 0 becomes 5.
        ctx->retry_delay = static_cast<int32_t>(d < limit ? d : limit);
    }

    // 9. Buffers.
    if (ctx->mode == DD_MODE_COPY || ctx->mode == DD_MODE_DIFF_BIN) {
        ctx->ibuf = static_cast<uint8_t*>(os_malloc_align(static_cast<uint64_t>(ctx->ibs),
                                                          page_size()));
        if (ctx->ibuf == nullptr) {
            os_fprintf_color(stderr, 8, "malloc [%u] fail\n", static_cast<unsigned>(ctx->ibs));
            return 1;
        }
        // With equal sizes both pointers name one buffer, which is why dd_close_now compares them
        // before freeing obuf.
        ctx->obuf = ctx->ibuf;
        if (ctx->ibs != ctx->obs) {
            // Records that input and output blocks differ in size and that obuf is a buffer of its
            // own.
            ctx->flags |= DD_F_REBLOCK;
            ctx->obuf = static_cast<uint8_t*>(os_malloc_align(static_cast<uint64_t>(ctx->obs),
                                                              page_size()));
            if (ctx->obuf == nullptr) {
                os_fprintf_color(stderr, 8, "malloc [%u] fail\n", static_cast<unsigned>(ctx->obs));
                return 1;
            }
        }
    }

    // 10. Very large blocks.
    if (ctx->ibs >= 536870912)
        os_fprintf_color(stderr, 8, "warn: bs=%u is too large, timeout error may occur\n",
                         static_cast<unsigned>(ctx->ibs));

    // 11. Stream digests of the data written.
    if ((ctx->flags & DD_F_MD5) != 0)
        pl_md5_init(&ctx->md5);
    if ((ctx->flags & DD_F_SHA1) != 0)
        pl_sha1_init(&ctx->sha1);

    // 12. Stream cipher.
    if (dd_crypt_init(ctx) != 0)
        return 1;

    // 13. Comparison pool.
    if (ctx->mode == DD_MODE_DIFF_HASH || ctx->mode == DD_MODE_DIFF_BIN ||
        ctx->mode == DD_MODE_SYNC) {
        // Set up before the worker starts, so the pool is in place when the worker first runs.
        thread_pool_param param{};
        param.nthreads = 0;
        param.name = "dd_thread_pool";
        param.attrs = opt->thread_attrs;
        ctx->pool = thread_pool_init(&param);
        if (ctx->pool == nullptr) {
            log_err("thread_pool_init failed\n");
            return 1;
        }
    }

    // 14. The worker. running is set before the start so that dd_close never misses it.
    ctx->running.store(1);
    // From here on the worker shares ctx, so everything it reads must be set above this line. It
    // may already be running before ctx->thread is assigned.
    ctx->thread = os_thread_init2("dd_work", dd_work_thread, ctx, 0, opt->thread_attrs);
    if (ctx->thread == nullptr) {
        // ctx->thread is null in this case, so dd_close skips its wait and releases the context at
        // once.
        ctx->running.store(0);
        LOG2(LOG2_ERR | LOG2_ERRNO, LOG_TAG, "os_thread_init error: ");
        return 1;
    }
    return 0;
}

// Waits for the worker and returns its result with the sign reversed. Returns 1 when no worker was
// started or the wait itself fails. It releases nothing, so dd_close is still needed afterwards.
int32_t dd_wait_stop(dd_ctx* ctx)
{
    chk_assert(ctx != nullptr, 1);
    if (ctx->thread == nullptr) {
        log_dbg("os_thread_wait ret=%d\n", -1);
        return 1;
    }
    int64_t stop_seen_ms = 0;
    for (;;) {
        int32_t result = 0;
        const int32_t ret = os_thread_wait(ctx->thread, k_wait_slice_ms, &result);
        if (ret == 0) {
            log_dbg("os_thread_wait retval=%d\n", result);
            return -result;
        }
        // -2 means that the slice ran out with the worker still busy; any other non-zero value is
        // a failed wait.
        if (ret != -2) {
            // The wait itself failed: the job's result is unknown, never reported as success.
            log_dbg("os_thread_wait ret=%d\n", ret);
            return 1;
        }
        // A worker sitting in a blocking read of a stream cannot see the stop request until
        // data arrives; after a short grace the job is reported stopped (dd_close leaves the
        // worker detached with its records).
        if ((ctx->flags.load() & DD_F_STOP) == 0)
            continue;
        const int64_t now = os_get_mono_ms();
        // Zero stands for no stop seen yet. The grace runs from the first slice that notices the
        // flag, not from the call of dd_stop.
        if (stop_seen_ms == 0)
            stop_seen_ms = now;
        const int64_t in_read = ctx->stream_read_ms.load();
        // Both the stop and the current read must be at least 1000 ms old. With the stop seen at
        // 5000 and a read begun at 5400, the job is given up from 6400 on, because a worker that
        // began a new read was still making progress.
        if (in_read != 0 && now - stop_seen_ms >= k_stream_stop_grace_ms &&
            now - in_read >= k_stream_stop_grace_ms) {
            log_dbg("worker blocked in a stream read since %lli ms: stopped\n",
                    static_cast<long long>(now - in_read));
            // Has the same form as the normal return, so a worker that ends with DD_ERR_STOP
            // itself gives the caller the same value.
            return -DD_ERR_STOP;
        }
    }
}

// Only raises the stop signals and returns without waiting; repeated calls and a null context do
// no harm. The flag is what dd_wait_stop looks at, while the two cancel records belong to the
// input and output sides.
int32_t dd_stop(dd_ctx* ctx)
{
    if (ctx == nullptr)
        return 0;
    ctx->cancel_in.stop.store(1);
    ctx->cancel_out.stop.store(1);
    ctx->flags.fetch_or(DD_F_STOP);
    // Interrupted system calls of the file layer end instead of being made again.
    os_io_stop_set();
    return 0;
}

// Releases what the context owns but not the context itself. No worker may be using ctx any more,
// since buffers, records and devices go away here. Pointers are set to null as they are released,
// so they do not dangle.
void dd_close_now(dd_ctx* ctx)
{
    if (ctx == nullptr)
        return;
    log_verb("==>\n");
    bd_dev* devs[2] = {ctx->in_dev, ctx->out_dev};
    const char* names[2] = {ctx->in_name, ctx->out_name};
    ctx->in_dev = nullptr;
    ctx->out_dev = nullptr;
    // The devices are closed before the names are freed, because a failed close is reported by
    // name. Such a failure is only printed and does not hold up the rest of the release.
    for (int i = 0; i < 2; ++i) {
        if (devs[i] != nullptr && bd_close(devs[i]) < 0) {
            const hidden_name h(names[i] != nullptr ? names[i] : "");
            os_fprintf_color(stderr, 8, "close file %s error\n", h.text);
        }
    }
    if (ctx->obuf != nullptr && ctx->obuf != ctx->ibuf)
        os_free_align(ctx->obuf);
    ctx->obuf = nullptr;
    os_free_align(ctx->ibuf);
    ctx->ibuf = nullptr;
    os_free(ctx->clear);
    ctx->clear = nullptr;
    os_free(ctx->hash);
    ctx->hash = nullptr;
    os_free(ctx->bcount);
    ctx->bcount = nullptr;
    dd_diff_rec_free(ctx);
    if (ctx->pool != nullptr) {
        thread_ctx_exit(ctx->pool);
        ctx->pool = nullptr;
    }
    os_free(ctx->in_name);
    ctx->in_name = nullptr;
    os_free(ctx->out_name);
    ctx->out_name = nullptr;
    dd_crypt_free(ctx);
    log_verb("<==\n");
}

// Stops the job, waits for the worker for about a second and frees the context. A job that is to
// run to its end must be waited for with dd_wait_stop first, since closing asks it to stop. The
// caller must not use ctx afterwards, whichever way this ends.
int32_t dd_close(dd_ctx* ctx)
{
    if (ctx == nullptr)
        return 0;
    log_verb("==>\n");
    dd_stop(ctx);
    bool worker_left = false;
    if (ctx->thread != nullptr) {
        log_verb("for_wait==>\n");
        // At most 10 rounds of 100 ms, ending early once running is zero. dd_work sets running
        // before the start, so a worker that has barely begun is waited for too.
        for (int i = 0; i < 10 && ctx->running.load() != 0; ++i)
            os_sleep_ms(100);
        if (ctx->running.load() != 0) {
            // Never cancelled: the worker is detached and keeps its records; it ends by itself.
            log_dbg("wait thread exit timeout\n");
            os_thread_kill(ctx->thread);
            worker_left = true;
        }
        os_thread_exit(ctx->thread);
        ctx->thread = nullptr;
    }
    // The context is left allocated on purpose: the detached worker still uses it, and freeing it
    // here would pull the memory from under a running thread.
    if (worker_left) {
        log_verb("<==\n");
        return 0;
    }
    dd_close_now(ctx);
    // Mirrors dd_open: first the owned members, then the destructor, and the raw memory last.
    ctx->~dd_ctx();
    os_free(ctx);
    log_verb("<==\n");
    return 0;
}
