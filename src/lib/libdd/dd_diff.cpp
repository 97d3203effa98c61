// Diff and sync. One step per call of diff_sync:
//   - diff by digests (mode 4) and sync (mode 6): both sides digest the step on the comparison
//     pool; the per-block digest records of the two sides locate the differing blocks; block
//     mode records them, byte mode reads their bytes from both sides through the extent chain
//     and compares them, sync reads them from the input and writes them to the output. When no
//     usable records exist (a digest mask without a block-parallel mode, a record text that does
//     not fit or does not parse), diff compares the step byte by byte and sync copies it whole:
//     the verdict "same" is never given without comparing the data;
//   - direct diff (mode 5): both sides read the step on the pool and the bytes both read are
//     compared; the job ends when both sides reached their end.
#define LOG_TAG "dd"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>
#include <string_view>

#include "libdd/dd.h"
#include "libpal/basic/pal_err.h"
#include "libpal/basic/pal_mem.h"
#include "libpal/memory/mem_diff.h"
#include "libpal/memory/pal_memory.h"
#include "libpal/os/pal_thread.h"
#include "libpal/string/pal_colour.h"
#include "libpal/string/pal_str.h"
#include "libpal/string/pal_url.h"
#include "libpal/tframe/file_chain.h"
#include "libpal/tframe/thread_pool.h"
#include "liblog/log2.h"

namespace {

constexpr uint32_t k_p_modes = FILE_HASH_PMD5 | FILE_HASH_PSHA1 | FILE_HASH_PSHA256 | FILE_HASH_PSHA512 |
                               FILE_HASH_PSM3 | FILE_HASH_PXXH3;
// Record text bytes per block with every block-parallel mode selected: 2 hex digits per digest
// byte (16 + 20 + 32 + 64 + 32 + 16) and one separator per mode.
constexpr uint64_t k_rec_per_block = 2 * (16 + 20 + 32 + 64 + 32 + 16) + 6;
constexpr uint64_t k_rec_extra = 1024;  // mode names, blanks and newlines
constexpr int64_t k_wait_limit_ms = 120000;
constexpr int32_t k_wait_slice_ms = 100;
constexpr int32_t k_summary_interim = 1;

enum task_kind : int32_t { k_task_hash, k_task_read, k_task_chain };

struct diff_task {
    dd_ctx* ctx;
    int32_t side;  // 0 input, 1 output
    int32_t kind;
    int64_t off;
    int64_t len;
    uint8_t* buf;  // k_task_read
};

// What the record owns beyond its named fields.
struct diff_priv {
    diff_task tasks[2];
    uint8_t* differ;  // one byte per digest block of a step
};

bool stopped(const dd_ctx* ctx) { return (ctx->flags.load() & DD_F_STOP) != 0; }

bool digest_mode(const dd_ctx* ctx) { return ctx->mode == DD_MODE_DIFF_HASH || ctx->mode == DD_MODE_SYNC; }

bool block_mode(const dd_ctx* ctx) {
    return ctx->mode == DD_MODE_DIFF_HASH && (ctx->diff->diff_what & MDIFF_BS_MODE) != 0;
}

diff_priv* priv(dd_ctx* ctx) { return static_cast<diff_priv*>(ctx->diff->tasks); }

uint64_t diff_page_size() {
    const long n = sysconf(_SC_PAGESIZE);
    return n > 0 ? static_cast<uint64_t>(n) : 4096;
}

int64_t ceil_div(int64_t a, int64_t b) { return b > 0 ? (a + b - 1) / b : 0; }

bd_dev* side_dev(dd_ctx* ctx, int32_t side) { return side == 0 ? ctx->in_dev : ctx->out_dev; }
const char* side_name(dd_ctx* ctx, int32_t side) { return side == 0 ? ctx->in_name : ctx->out_name; }

// The class of a failed read: a bad sector (medium error) is a read failure.
int32_t read_class(dd_ctx* ctx, int32_t side, int32_t status) {
    const int32_t c = dd_bad_sector_class(status);
    if (c == 0) return DD_ERR_READ;
    return dd_read_err(side == 0 ? ctx->in_url_type : ctx->out_url_type, status);
}

// Reads up to len bytes at off; fewer only at the end of the device. A stream is read at its
// current position. The bytes read, or a class (message printed).
int64_t diff_read(dd_ctx* ctx, int32_t side, uint8_t* buf, int64_t len, int64_t off) {
    bd_dev* dev = side_dev(ctx, side);
    const bool stream = side == 0 ? ctx->in_stream != 0 : ctx->out_stream != 0;
    int64_t got = 0;
    while (got < len) {
        if (stopped(ctx)) return DD_ERR_STOP;
        if (stream && side == 0) ctx->stream_read_ms.store(os_get_mono_ms());
        const int64_t r = bd_pread(dev, buf + got, static_cast<uint64_t>(len - got), stream ? -1 : off + got);
        if (stream && side == 0) ctx->stream_read_ms.store(0);
        if (r == 0) break;
        if (r < 0) {
            if (stopped(ctx)) return DD_ERR_STOP;
            const int32_t status = bd_errno(dev);
            const dd_shown_name n(side_name(ctx, side));
            os_fprintf_color(stderr, 8, "read [%s] offset=%lli bs=%d errno=%d error: %s\n", n.text,
                             static_cast<long long>(off + got), static_cast<int>(len - got), status,
                             bd_strerror(dev));
            return read_class(ctx, side, status);
        }
        if (r > len - got) {
            log_err("bd_pread req_len=%d ret=%d ret>reqlen\n", static_cast<int>(len - got), static_cast<int>(r));
            return DD_ERR_FATAL;
        }
        got += r;
    }
    return got;
}

void task_fn(void* arg) {
    auto* t = static_cast<diff_task*>(arg);
    dd_ctx* ctx = t->ctx;
    dd_diff_rec* d = ctx->diff;
    bd_dev* dev = side_dev(ctx, t->side);
    int32_t err = 0;
    switch (t->kind) {
    case k_task_hash:
        if (bd_hash_cal(dev, t->off, static_cast<uint64_t>(t->len), nullptr, 0) < 0) {
            const dd_shown_name n(side_name(ctx, t->side));
            os_fprintf_color(stderr, 8, "bd_hash_cal [%s] offset=%lld error: %s\n", n.text,
                             static_cast<long long>(t->off), bd_strerror(dev));
            // A bad sector met while digesting is a read failure, never an equal block.
            err = dd_bad_sector_class(bd_errno(dev)) == 0 ? DD_ERR_READ : dd_cal_err(dev);
            if (err == 0) err = DD_ERR_READ;
        }
        break;
    case k_task_read: {
        const int64_t got = diff_read(ctx, t->side, t->buf, t->len, t->off);
        if (got < 0)
            err = static_cast<int32_t>(got);
        else if (t->side == 0)
            d->in_got = got;
        else
            d->out_got = got;
        break;
    }
    case k_task_chain: {
        const int32_t r = t->side == 0 ? file_chain_pread(dev, &d->chain, static_cast<uint64_t>(t->off), nullptr)
                                       : file_chain_pread2(dev, &d->chain, static_cast<uint64_t>(t->off), nullptr);
        if (r != 0) err = r == FILE_CHAIN_STOPPED ? DD_ERR_STOP : r;
        break;
    }
    default:
        err = DD_ERR_FATAL;
        break;
    }
    (t->side == 0 ? d->in_err : d->out_err).store(err);
}

// Runs the step's output task on the pool (here when it cannot be queued) and its input task
// here meanwhile, then waits: the thread that would only wait does one side, and each step
// wakes one worker, not two.
int32_t run_pair(dd_ctx* ctx, int32_t kind, int64_t in_off, int64_t out_off, int64_t in_len, int64_t out_len,
                 uint8_t* in_buf, uint8_t* out_buf) {
    dd_diff_rec* d = ctx->diff;
    diff_priv* p = priv(ctx);
    d->in_err.store(0);
    d->out_err.store(0);
    p->tasks[0] = diff_task{ctx, 0, kind, in_off, in_len, in_buf};
    p->tasks[1] = diff_task{ctx, 1, kind, out_off, out_len, out_buf};
    if (ctx->pool == nullptr || thead_ctx_create(ctx->pool, task_fn, &p->tasks[1]) != 0) task_fn(&p->tasks[1]);
    task_fn(&p->tasks[0]);
    return diff_thread_pool_wait_check(ctx);
}

// Waits until no task of the pool runs (no limit: a task uses a device the pass will close).
void wait_idle_all(dd_ctx* ctx) {
    if (ctx->pool == nullptr) return;
    while (thread_pool_wait_idle(ctx->pool, k_wait_slice_ms) != 0) {
    }
}

// The end of the data was reached in this step: the block loop stops after it.
void mark_end(dd_ctx* ctx) { ctx->count = ctx->in_full + ctx->in_part + 1; }

// Step counters and bytes of a step of len bytes (step 7).
void account(dd_ctx* ctx, int64_t len) {
    if (len == ctx->obs)
        ++ctx->out_full;
    else if (len != 0)
        ++ctx->out_part;
    ctx->bytes += len;
}

// A length mismatch keeps a differences verdict (it never hides one).
void note_length_mismatch(mem_diff_ctx* c) {
    if (mem_diff_get_status(c) == 0) mem_diff_set_status(c, -2);
}

int32_t collector_fail(int32_t r) {
    if (r == -1) {
        os_fprintf_color(stderr, 8, "diff error: no memory for the difference records\n");
        return DD_ERR_FATAL;
    }
    return 0;
}

// Compares [in_off, in_off + length) with the output byte by byte (block mode: digest block by
// digest block), in pieces of copy_bs bytes. Used when no usable block records exist.
int32_t compare_step(dd_ctx* ctx, int64_t length) {
    dd_diff_rec* d = ctx->diff;
    const bool blocks = block_mode(ctx);
    int64_t done = 0;
    while (done < length) {
        if (stopped(ctx)) return DD_ERR_STOP;
        const int64_t n = std::min(d->copy_bs, length - done);
        const int32_t r = run_pair(ctx, k_task_read, ctx->in_off + done, ctx->out_off + done, n, n, d->buf_a, d->buf_b);
        if (r != 0) return r;
        const int64_t a = d->in_got;
        const int64_t b = d->out_got;
        if (blocks) {
            for (int64_t at = 0; at < n; at += ctx->mbs) {
                const int64_t piece = std::min(ctx->mbs, n - at);
                const int64_t la = std::clamp<int64_t>(a - at, 0, piece);
                const int64_t lb = std::clamp<int64_t>(b - at, 0, piece);
                if (la == piece && lb == piece && std::memcmp(d->buf_a + at, d->buf_b + at, static_cast<size_t>(piece)) == 0)
                    continue;
                const int32_t c = mem_diff_add_bs(d->collector, static_cast<uint64_t>(ctx->in_off + done + at),
                                                  static_cast<uint64_t>(piece));
                if (collector_fail(c) != 0) return DD_ERR_FATAL;
                d->diff_bytes += piece;
            }
        } else {
            const uint64_t common = static_cast<uint64_t>(std::min(a, b));
            const int32_t c = mem_diff_cmp(d->collector, static_cast<uint64_t>(ctx->in_off + done), d->buf_a, common,
                                           d->buf_b, common);
            if (collector_fail(c) != 0) return DD_ERR_FATAL;
        }
        if (a != n || b != n) {
            // A side ended inside a step its size promised.
            note_length_mismatch(d->collector);
            return 0;
        }
        done += n;
    }
    return 0;
}

// ---- per-block digest records ----

// The next line of text (consumed), without its newline.
std::string_view next_line(std::string_view& text) {
    const size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    return line;
}

// Marks in differ (n bytes) the blocks whose digests differ in any line of the two record
// texts. false when the texts do not hold the same modes with exactly n digests each.
bool compare_records(std::string_view ta, std::string_view tb, int64_t n, uint8_t* differ) {
    if (ta.empty() || tb.empty() || n <= 0) return false;
    std::memset(differ, 0, static_cast<size_t>(n));
    while (!ta.empty() || !tb.empty()) {
        const std::string_view la = next_line(ta);
        const std::string_view lb = next_line(tb);
        const size_t sa = la.find(' ');
        const size_t sb = lb.find(' ');
        if (sa == std::string_view::npos || sb == std::string_view::npos || la.substr(0, sa) != lb.substr(0, sb))
            return false;
        std::string_view ia = la.substr(sa + 1);
        std::string_view ib = lb.substr(sb + 1);
        for (int64_t i = 0; i < n; ++i) {
            if (ia.empty() || ib.empty()) return false;
            const size_t pa = ia.find('|');
            const size_t pb = ib.find('|');
            const std::string_view xa = ia.substr(0, pa);
            const std::string_view xb = ib.substr(0, pb);
            if (xa.empty() || xb.empty()) return false;
            if (xa != xb) differ[i] = 1;
            const bool last = i + 1 == n;
            // The last digest ends its line; every other one is followed by a separator.
            if (last != (pa == std::string_view::npos) || last != (pb == std::string_view::npos)) return false;
            ia = last ? std::string_view{} : ia.substr(pa + 1);
            ib = last ? std::string_view{} : ib.substr(pb + 1);
        }
    }
    return true;
}

bool fetch_records(dd_ctx* ctx, int64_t length) {
    dd_diff_rec* d = ctx->diff;
    if ((d->in_req.hash_flag & k_p_modes) == 0) return false;
    if (bd_hash_bs_get(ctx->in_dev, d->rec_buf, d->rec_cap) < 0 ||
        bd_hash_bs_get(ctx->out_dev, d->rec_buf_out, d->rec_cap) < 0) {
        log_dbg("bd_hash_bs_get error: %s / %s\n", bd_strerror(ctx->in_dev), bd_strerror(ctx->out_dev));
        return false;
    }
    return compare_records(d->rec_buf, d->rec_buf_out, ceil_div(length, ctx->mbs), priv(ctx)->differ);
}

// Sync of the chained pieces: read from the input, write to the output; every piece must move
// whole (a short read or write is a failure).
int32_t sync_chain(dd_ctx* ctx) {
    dd_diff_rec* d = ctx->diff;
    file_chain_ctx* c = &d->chain;
    if (file_chain_extent_count(c->src) == 0) return 0;
    int32_t r = file_chain_pread(ctx->in_dev, c, static_cast<uint64_t>(ctx->in_off), nullptr);
    if (r != 0) return r == FILE_CHAIN_STOPPED ? DD_ERR_STOP : r;
    for (uint64_t i = 0; i < file_chain_extent_count(c->src); ++i) {
        const file_chain_extent* x = file_chain_extent_at(c->src, i);
        if (x->got != x->len) {
            const dd_shown_name n(ctx->in_name);
            os_fprintf_color(stderr, 8, "pread [%s] offset=%lli bs=%d errno=%d error: %s\n", n.text,
                             static_cast<long long>(ctx->in_off + x->off), x->len, 0,
                             "the input ended before its size");
            return DD_ERR_READ;
        }
    }
    r = file_chain_pwrite(ctx->out_dev, c, static_cast<uint64_t>(ctx->out_off), nullptr);
    d->sync_bytes += c->src->step_written;
    c->src->step_written = 0;
    if (r != 0) return r == FILE_CHAIN_STOPPED ? DD_ERR_STOP : r;
    for (uint64_t i = 0; i < file_chain_extent_count(c->src); ++i) {
        const file_chain_extent* x = file_chain_extent_at(c->src, i);
        if (x->written != x->got) {
            const dd_shown_name n(ctx->out_name);
            os_fprintf_color(stderr, 8, "pwrite [%s] offset=%lli bs=%d errno=%d error: %s (%d bytes)\n", n.text,
                             static_cast<long long>(ctx->out_off + x->off + x->written), x->got, 0, "short write",
                             x->written);
            return DD_ERR_WRITE;
        }
    }
    return 0;
}

// Modes 4 and 6, one step of len bytes at the current offsets.
int32_t digest_step(dd_ctx* ctx, int64_t len) {
    dd_diff_rec* d = ctx->diff;
    if ((d->in_req.hash_flag & k_p_modes) == 0) {
        // No per-block records can exist: compare or copy the step as it is.
        return ctx->mode == DD_MODE_SYNC ? dd_sync_copy(ctx, ctx->in_off, ctx->out_off, len) : compare_step(ctx, len);
    }
    const int32_t r = run_pair(ctx, k_task_hash, ctx->in_off, ctx->out_off, len, len, nullptr, nullptr);
    if (r != 0) return r;
    const int32_t v = dd_diff_or_sync(ctx, len);
    if (ctx->mode == DD_MODE_DIFF_HASH) log_verb("dd_diff ret=%d\n", v);
    return v;
}

int32_t bin_step(dd_ctx* ctx) {
    dd_diff_rec* d = ctx->diff;
    int64_t len = ctx->ibs;
    // count= in the user's blocks may end the data inside a step.
    if (ctx->count_end > 0) {
        len = std::min(len, ctx->count_end - ctx->in_off);
        if (len <= 0) {
            mark_end(ctx);
            return 0;
        }
    }
    if (d->size_known) {
        len = std::min(len, std::min(ctx->in_size - ctx->in_off, ctx->out_size - ctx->out_off));
        if (len <= 0) {
            mark_end(ctx);
            return 0;
        }
    }
    d->len = len;
    d->in_got = d->out_got = 0;
    // A side that reached its end reads nothing more.
    uint8_t* in_buf = ctx->ibuf;
    const int32_t r = run_pair(ctx, k_task_read, ctx->in_off, ctx->out_off, d->in_end ? 0 : len,
                               d->out_end ? 0 : len, in_buf, d->buf_b);
    if (r != 0) return r;
    if (ctx->cipher != nullptr && d->in_got > 0 && dd_crypt_buf(ctx, ctx->in_off, in_buf, d->in_got) != 0)
        return DD_ERR_FATAL;
    const int64_t a = d->in_end ? 0 : d->in_got;
    const int64_t b = d->out_end ? 0 : d->out_got;
    const int64_t common = std::min(a, b);
    const int32_t c = mem_diff_cmp(d->collector, static_cast<uint64_t>(ctx->in_off), in_buf,
                                   static_cast<uint64_t>(common), d->buf_b, static_cast<uint64_t>(common));
    if (collector_fail(c) != 0) return DD_ERR_FATAL;
    d->compared += common;
    if (a != b) note_length_mismatch(d->collector);
    if (a < len) d->in_end = 1;
    if (b < len) d->out_end = 1;
    ctx->in_off += a;
    ctx->out_off += b;
    account(ctx, std::max(a, b));
    if (d->in_end && d->out_end) mark_end(ctx);
    return 0;
}

// ---- chain callbacks ----

int64_t chain_pread(void* dev, void* buf, uint64_t len, uint64_t off) {
    return bd_pread(static_cast<bd_dev*>(dev), buf, len, static_cast<int64_t>(off));
}

int64_t chain_pwrite(void* dev, const void* buf, uint64_t len, uint64_t off) {
    return bd_pwrite(static_cast<bd_dev*>(dev), buf, len, static_cast<int64_t>(off));
}

int64_t chain_cpread(void* dev, const void* req, uint64_t req_len, void* reply, uint64_t cap) {
    return bd_cpread_buf(static_cast<bd_dev*>(dev), req, req_len, reply, cap);
}

int64_t chain_cpwrite(void* dev, const void* req, uint64_t req_len, void* reply, uint64_t cap) {
    return bd_cpwrite_buf(static_cast<bd_dev*>(dev), req, req_len, reply, cap);
}

int32_t chain_step(file_chain_ctx* chain, file_chain_fctx* side) {
    (void)side;
    return dd_chain_step_cb(chain);
}

int32_t chain_error(file_chain_ctx* chain, file_chain_fctx* side) { return dd_chain_error_cb(chain, side); }

// Block-parallel mask both devices offer, or md5.
int32_t choose_mask(dd_ctx* ctx) {
    dd_diff_rec* d = ctx->diff;
    if (d->in_req.hash_flag == 0) {
        uint64_t algo[2] = {0, 0};
        for (int32_t s = 0; s < 2; ++s) {
            bd_dev* dev = side_dev(ctx, s);
            if (bd_ioctl(dev, BLOCK_GET_HASH_ALGO, &algo[s], sizeof(algo[s])) < 0) {
                const dd_shown_name n(side_name(ctx, s));
                os_fprintf_color(stderr, 8, "bd_ioctl BLOCK_GET_HASH_ALGO [%s] error: %s\n", n.text,
                                 bd_strerror(dev));
                return DD_ERR_FATAL;
            }
        }
        if ((algo[0] & FILE_HASH_PXXH3) != 0 && (algo[1] & FILE_HASH_PXXH3) != 0) {
            d->in_req.hash_flag = FILE_HASH_PXXH3;
            std::fprintf(stderr, "real_hash_mode=xxh3_128\n");
        } else {
            d->in_req.hash_flag = FILE_HASH_MD5;
            std::fprintf(stderr, "real_hash_mode=md5\n");
        }
    }
    d->out_req.hash_flag = d->in_req.hash_flag;
    return 0;
}

// The digest jobs of both devices (every open: a reopened device has none).
int32_t start_digests(dd_ctx* ctx) {
    dd_diff_rec* d = ctx->diff;
    if ((d->in_req.hash_flag & k_p_modes) == 0) return 0;  // the steps compare or copy directly
    bd_hash_req* reqs[2] = {&d->in_req, &d->out_req};
    for (int32_t s = 0; s < 2; ++s) {
        bd_dev* dev = side_dev(ctx, s);
        const dd_shown_name n(side_name(ctx, s));
        // Each step is compared by its own block records: no running state is carried over.
        reqs[s]->ctx_text[0] = 0;
        if (bd_hash_init(dev, reqs[s]) < 0) {
            os_fprintf_color(stderr, 8, "bd_hash_init [%s] error: %s\n", n.text, bd_strerror(dev));
            return DD_ERR_FATAL;
        }
        if (bd_hash_bs_get(dev, nullptr, 0) < 0)
            os_fprintf_color(stderr, 8, "bd_hash_bs_get [%s] error: %s\n", n.text, bd_strerror(dev));
    }
    return 0;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Set-up and release.

int32_t dd_diff_rec_init(dd_ctx* ctx, const dd_opt* opt) {
    chk_assert(ctx != nullptr && opt != nullptr, -1);
    void* mem = os_calloc(1, sizeof(dd_diff_rec));
    if (mem == nullptr) {
        log_err("malloc [%u] fail\n", static_cast<unsigned>(sizeof(dd_diff_rec)));
        return -1;
    }
    auto* d = new (mem) dd_diff_rec();
    ctx->diff = d;
    d->copy_bs = opt->ibs;
    d->diff_max = opt->diff_max;
    d->diff_what = ctx->mode == DD_MODE_SYNC ? 0 : (ctx->mode == DD_MODE_DIFF_BIN ? 2 : opt->diff_what);
    auto* p = static_cast<diff_priv*>(os_calloc(1, sizeof(diff_priv)));
    d->tasks = p;
    d->collector = mem_diff_malloc(d->diff_what & MDIFF_BS_MODE, d->diff_max);
    const uint64_t align = diff_page_size();
    d->buf_b = static_cast<uint8_t*>(os_malloc_align(static_cast<uint64_t>(d->copy_bs), align));
    if (p == nullptr || d->collector == nullptr || d->buf_b == nullptr) {
        log_err("malloc [%u] fail\n", static_cast<unsigned>(d->copy_bs));
        return -1;
    }
    if (ctx->mode == DD_MODE_DIFF_BIN) return 0;

    d->bs_count = opt->bs_count < 1 ? 1 : opt->bs_count;
    const int64_t step = static_cast<int64_t>(d->bs_count) * opt->mbs;
    if (step > INT32_MAX) {
        log_err("hash_bs=%d bs_count=%d error: a step is at most %d bytes\n", opt->mbs, d->bs_count, INT32_MAX);
        return -1;
    }
    const uint8_t use_pool = (opt->flags & DD_F_CAL_ONE_TASK) == 0 ? 1 : 0;
    const uint8_t force_local = (opt->flags & DD_F_CAL_FORCE_LOCAL) != 0 ? 1 : 0;
    for (bd_hash_req* r : {&d->in_req, &d->out_req}) {
        r->hash_flag = opt->hash_mode;
        r->bs = static_cast<uint64_t>(opt->mbs);
        r->use_pool = use_pool;
        r->force_local = force_local;
    }
    d->rec_cap = static_cast<uint64_t>(d->bs_count) * k_rec_per_block + k_rec_extra;
    d->rec_buf = static_cast<char*>(os_malloc(d->rec_cap));
    d->rec_buf_out = static_cast<char*>(os_malloc(d->rec_cap));
    d->buf_a = static_cast<uint8_t*>(os_malloc_align(static_cast<uint64_t>(d->copy_bs), align));
    p->differ = static_cast<uint8_t*>(os_malloc(static_cast<uint64_t>(d->bs_count)));
    if (d->rec_buf == nullptr || d->rec_buf_out == nullptr || d->buf_a == nullptr || p->differ == nullptr) {
        log_err("malloc [%u] fail\n", static_cast<unsigned>(d->rec_cap));
        return -1;
    }
    file_chain_ctx* c = &d->chain;
    c->has_target = ctx->mode == DD_MODE_DIFF_HASH ? 1 : 0;
    c->pread = chain_pread;
    c->pwrite = chain_pwrite;
    c->cpread = chain_cpread;
    c->cpwrite = chain_cpwrite;
    c->step = chain_step;
    c->error = chain_error;
    c->user = ctx;
    c->max_io = static_cast<uint64_t>(d->copy_bs);
    if (file_chain_init(c) != 0) {
        log_err("file_chain_init failed\n");
        return -1;
    }
    d->chain_on = 1;
    return 0;
}

void dd_diff_rec_free(dd_ctx* ctx) {
    if (ctx == nullptr || ctx->diff == nullptr) return;
    wait_idle_all(ctx);
    dd_diff_rec* d = ctx->diff;
    if (d->chain_on) {
        file_chain_end(&d->chain);
        file_chain_free(&d->chain);
    }
    mem_diff_free(d->collector);
    os_free_align(d->buf_a);
    os_free_align(d->buf_b);
    os_free(d->rec_buf);
    os_free(d->rec_buf_out);
    auto* p = static_cast<diff_priv*>(d->tasks);
    if (p != nullptr) os_free(p->differ);
    os_free(p);
    d->~dd_diff_rec();
    os_free(d);
    ctx->diff = nullptr;
}

int32_t dd_diff_open(dd_ctx* ctx, int32_t first) {
    chk_assert(ctx != nullptr, DD_ERR_FATAL);
    dd_diff_rec* d = ctx->diff;
    if (d == nullptr) return 0;
    if (first) {
        d->size_known = !ctx->in_stream && !ctx->out_stream && ctx->in_type != BD_SIZE_UNLIMITED &&
                                ctx->out_type != BD_SIZE_UNLIMITED
                            ? 1
                            : 0;
        if (digest_mode(ctx)) {
            const dd_shown_name in(ctx->in_name);
            if (!d->size_known) {
                os_fprintf_color(stderr, 8,
                                 "%s [%s] error: digest diff and sync need devices of known size that can be "
                                 "read again; use diff_mode=bin\n",
                                 ctx->mode == DD_MODE_SYNC ? "sync_mode" : "diff_mode", in.text);
                return DD_ERR_FATAL;
            }
            if (ctx->cipher != nullptr) {
                os_fprintf_color(stderr, 8,
                                 "%s [%s] error: the digests would go around the stream cipher; use diff_mode=bin\n",
                                 ctx->mode == DD_MODE_SYNC ? "sync_mode" : "diff_mode", in.text);
                return DD_ERR_FATAL;
            }
        }
        if (ctx->mode != DD_MODE_SYNC && d->size_known &&
            ctx->in_size - ctx->in_off != ctx->out_size - ctx->out_off)
            mem_diff_set_status(d->collector, -2);
        if (digest_mode(ctx)) {
            const int32_t r = choose_mask(ctx);
            if (r != 0) return r;
        }
    }
    if (!digest_mode(ctx)) return 0;
    // Packed extent requests go around a device cipher: only between plain files.
    const bool in_file = bd_is_file(ctx->in_dev) && ctx->in_dev->cipher == nullptr;
    const bool out_file = bd_is_file(ctx->out_dev) && ctx->out_dev->cipher == nullptr;
    d->chain.packed_read = (ctx->mode == DD_MODE_SYNC ? in_file : in_file && out_file) ? 1 : 0;
    d->chain.packed_write = out_file ? 1 : 0;
    return start_digests(ctx);
}

// ---------------------------------------------------------------------------------------------
// Steps.

int32_t diff_sync(dd_ctx* ctx) {
    chk_assert(ctx != nullptr && ctx->diff != nullptr, DD_ERR_FATAL);
    dd_diff_rec* d = ctx->diff;
    d->in_err.store(0);
    d->out_err.store(0);
    if (stopped(ctx)) return DD_ERR_STOP;
    if (ctx->mode == DD_MODE_DIFF_BIN) {
        log_verb("off=%lld len=%d\n", static_cast<long long>(ctx->in_off), static_cast<int>(ctx->ibs));
        return bin_step(ctx);
    }
    // 1-2. The part of the step inside both sides, and for sync the part inside the input only.
    int64_t in_left = std::max<int64_t>(ctx->in_size - ctx->in_off, 0);
    // count= in the user's blocks may end the data inside a step.
    if (ctx->count_end > 0) in_left = std::min(in_left, std::max<int64_t>(ctx->count_end - ctx->in_off, 0));
    const int64_t out_left = std::max<int64_t>(ctx->out_size - ctx->out_off, 0);
    const int64_t len = std::min(ctx->ibs, std::min(in_left, out_left));
    int64_t tail = 0;
    if (ctx->mode == DD_MODE_SYNC && ctx->out_type != BD_SIZE_FIXED && !ctx->out_dev->window)
        tail = std::min(ctx->ibs, in_left) - len;
    d->len = len;
    log_verb("off=%lld len=%d\n", static_cast<long long>(ctx->in_off), static_cast<int>(len));
    if (len == 0 && tail == 0) {
        mark_end(ctx);
        return 0;
    }
    if (len != 0) {
        const int32_t r = digest_step(ctx, len);
        if (r < 0) return r;
        if (ctx->mode == DD_MODE_DIFF_HASH) {
            d->compared += len;
            if (block_mode(ctx)) d->blocks += ceil_div(len, ctx->mbs);
        }
        ctx->in_off += len;
        ctx->out_off += len;
    }
    if (tail > 0) {
        const int32_t r = dd_sync_copy(ctx, ctx->in_off, ctx->out_off, tail);
        if (r < 0) return r;
        ctx->in_off += tail;
        ctx->out_off += tail;
    }
    account(ctx, len + tail);
    return 0;
}

int32_t diff_thread_pool_wait_check(dd_ctx* ctx) {
    chk_assert(ctx != nullptr && ctx->diff != nullptr, DD_ERR_FATAL);
    dd_diff_rec* d = ctx->diff;
    if (ctx->pool != nullptr) {
        const int64_t start = os_get_mono_ms();
        while (thread_pool_wait_idle(ctx->pool, k_wait_slice_ms) != 0) {
            if (stopped(ctx)) {
                wait_idle_all(ctx);
                return DD_ERR_STOP;
            }
            if (ctx->summary_req.exchange(0) != 0) dd_print_summary(ctx, k_summary_interim);
            if (os_get_mono_ms() - start >= k_wait_limit_ms) {
                log_err("thread_pool_wait_idle timeout\n");
                wait_idle_all(ctx);
                return DD_ERR_FATAL;
            }
        }
    }
    // Each task already turned its failure into a class (a bad sector into a read failure).
    const int32_t in = d->in_err.load();
    if (in != 0) return in;
    const int32_t out = d->out_err.load();
    if (out != 0) return out;
    return 0;
}

int32_t dd_diff_or_sync(dd_ctx* ctx, int64_t length) {
    chk_assert(ctx != nullptr && ctx->diff != nullptr && length > 0 && length <= INT32_MAX, DD_ERR_FATAL);
    dd_diff_rec* d = ctx->diff;
    // 1-2. The block records of both sides; without usable ones the step is compared byte by
    // byte (diff) or copied whole (sync).
    if (!fetch_records(ctx, length)) {
        log_err("return hash_item error\n");
        return ctx->mode == DD_MODE_SYNC ? dd_sync_copy(ctx, ctx->in_off, ctx->out_off, length)
                                         : compare_step(ctx, length);
    }
    const uint8_t* differ = priv(ctx)->differ;
    const bool blocks = block_mode(ctx);
    file_chain_ctx* c = &d->chain;
    // 3-5.
    if (!blocks && file_chain_begin(c) != 0) {
        os_fprintf_color(stderr, 8, "diff error: no memory for the extent chain\n");
        return DD_ERR_FATAL;
    }
    int32_t result = 0;
    const int64_t n = ceil_div(length, ctx->mbs);
    for (int64_t i = 0; i < n && result == 0; ++i) {
        if ((i & 255) == 0 && stopped(ctx)) {
            result = DD_ERR_STOP;
            break;
        }
        if (!differ[i]) continue;
        const int64_t at = i * ctx->mbs;
        const int64_t piece = std::min(ctx->mbs, length - at);
        if (blocks) {
            const int32_t r = mem_diff_add_bs(d->collector, static_cast<uint64_t>(ctx->in_off + at),
                                              static_cast<uint64_t>(piece));
            if (collector_fail(r) != 0) result = DD_ERR_FATAL;
            d->diff_bytes += piece;
        } else if (file_chain_add(c, static_cast<int32_t>(at), static_cast<int32_t>(piece)) != 0) {
            os_fprintf_color(stderr, 8, "diff error: no memory for the extent chain\n");
            result = DD_ERR_FATAL;
        }
    }
    if (blocks) return result;
    if (result == 0 && file_chain_add(c, 0, 0) != 0) {
        os_fprintf_color(stderr, 8, "diff error: no memory for the extent chain\n");
        result = DD_ERR_FATAL;
    }
    // 6. Sync: the differing pieces from the input to the output.
    if (result == 0 && ctx->mode == DD_MODE_SYNC) result = sync_chain(ctx);
    // 7. Byte mode: the differing pieces of both sides, read at once, compared byte by byte.
    if (result == 0 && ctx->mode == DD_MODE_DIFF_HASH && file_chain_extent_count(c->src) != 0) {
        result = run_pair(ctx, k_task_chain, ctx->in_off, ctx->out_off, 0, 0, nullptr, nullptr);
        if (result == 0) {
            const int32_t r = file_chain_diff(c, d->collector);
            if (r == -1) result = collector_fail(-1);
        }
    }
    // 8.
    file_chain_end(c);
    return result == FILE_CHAIN_STOPPED ? DD_ERR_STOP : result;
}

int32_t dd_sync_copy(dd_ctx* ctx, int64_t in_off, int64_t out_off, int64_t bytes) {
    chk_assert(ctx != nullptr && ctx->diff != nullptr && bytes >= 0, DD_ERR_FATAL);
    dd_diff_rec* d = ctx->diff;
    int64_t done = 0;
    while (done < bytes) {
        const int64_t n = std::min(d->copy_bs, bytes - done);
        const int64_t r = dd_pread_plain(ctx, ctx->in_dev, d->buf_a, n, in_off + done);
        if (r < 0) return static_cast<int32_t>(r);
        if (r < n) {
            const dd_shown_name in(ctx->in_name);
            os_fprintf_color(stderr, 8, "pread [%s] offset=%lli bs=%d errno=%d error: %s\n", in.text,
                             static_cast<long long>(in_off + done + r), static_cast<int>(n), bd_errno(ctx->in_dev),
                             "the input ended before its size");
            return DD_ERR_READ;
        }
        const int64_t w = bd_pwrite(ctx->out_dev, d->buf_a, static_cast<uint64_t>(n), out_off + done);
        if (w < 0) {
            const int32_t status = bd_errno(ctx->out_dev);
            const dd_shown_name out(ctx->out_name);
            os_fprintf_color(stderr, 8, "pwrite [%s] offset=%lli bs=%d errno=%d error: %s\n", out.text,
                             static_cast<long long>(out_off + done), static_cast<int>(n), status,
                             bd_strerror(ctx->out_dev));
            return dd_write_err(ctx->out_url_type, status);
        }
        d->sync_bytes += w;
        if (w < n) {
            // A short write is a write failure: the rest of the piece would stay stale.
            const dd_shown_name out(ctx->out_name);
            os_fprintf_color(stderr, 8, "pwrite [%s] offset=%lli bs=%d errno=%d error: %s (%lld bytes)\n", out.text,
                             static_cast<long long>(out_off + done + w), static_cast<int>(n), 0, "short write",
                             static_cast<long long>(w));
            return DD_ERR_WRITE;
        }
        done += n;
        if (done == bytes) return 0;
        if (stopped(ctx)) return DD_ERR_STOP;
        dd_print_progress(ctx, ctx->count, -1, -1);
    }
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Chain callbacks.

int32_t dd_chain_step_cb(file_chain_ctx* chain) {
    chk_assert(chain != nullptr && chain->user != nullptr, 1);
    auto* ctx = static_cast<dd_ctx*>(chain->user);
    dd_diff_rec* d = ctx->diff;
    if (ctx->mode == DD_MODE_SYNC && chain->src != nullptr) {
        d->sync_bytes += chain->src->step_written;
        chain->src->step_written = 0;
    }
    // The read passes of a diff run on two pool threads at once: only the worker prints.
    if (!chain->has_target && (ctx->flags.load() & DD_F_NONE) == 0) dd_print_progress(ctx, ctx->count, -1, -1);
    if (stopped(ctx)) {
        chain->error_code.store(DD_ERR_STOP);
        return 1;
    }
    return 0;
}

int32_t dd_chain_error_cb(file_chain_ctx* chain, file_chain_fctx* side) {
    chk_assert(chain != nullptr && chain->user != nullptr && side != nullptr, 0);
    auto* ctx = static_cast<dd_ctx*>(chain->user);
    auto* dev = static_cast<bd_dev*>(side->dev);
    const int32_t s = dev == ctx->in_dev ? 0 : 1;
    const int32_t status = bd_errno(dev);
    const dd_shown_name n(side_name(ctx, s));
    os_fprintf_color(stderr, 8, "%s [%s] offset=%lli errno=%d error: %s\n", side->op != nullptr ? side->op : "",
                     n.text, static_cast<long long>(side->err_off), status, bd_strerror(dev));
    const int32_t url_type = s == 0 ? ctx->in_url_type : ctx->out_url_type;
    int32_t c = side->is_read ? read_class(ctx, s, status) : dd_write_err(url_type, status);
    if (stopped(ctx)) c = DD_ERR_STOP;
    side->error_code.store(c);
    chain->error_code.store(c);
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Report, verdict and the end of a sync.

int32_t dd_diff_report(dd_ctx* ctx) {
    chk_assert(ctx != nullptr && ctx->diff != nullptr, DD_ERR_FATAL);
    dd_diff_rec* d = ctx->diff;
    mem_diff_ctx* c = d->collector;
    const int32_t status = mem_diff_get_status(c);
    if (status == -1) {
        os_fprintf_color(stderr, 8, "diff error: no memory for the difference records\n");
        return DD_ERR_FATAL;
    }
    int32_t cls = DD_ERR_DIFF;
    if (status == 0) {
        os_fprintf_color(stdout, 2, "diff_same=[YES]\n");
        cls = 0;
    } else if (status == -2) {
        os_fprintf_color(stdout, 2, "diff_same=[Unequal length]\n");
        cls = DD_ERR_LENGTH;
    } else {
        os_fprintf_color(stdout, 2, "diff_same=[NO not same!!!]\n");
    }
    const bool blocks = (c->flag & MDIFF_BS_MODE) != 0;
    const uint64_t shown = mem_diff_get_list_count(c);
    if (shown != 0) {
        std::fprintf(stdout, "Offsets:\n");
        lbuf_iter it{};
        lbuf_iter_init(mem_diff_get_list(c), &it);
        for (void* item = lbuf_iter_next(&it); item != nullptr; item = lbuf_iter_next(&it)) {
            if (blocks) {
                const auto* r = static_cast<const mem_diff_bs_rec*>(item);
                std::fprintf(stdout, "0x%llx\n", static_cast<unsigned long long>(r->offset));
            } else {
                const auto* r = static_cast<const mem_diff_byte_rec*>(item);
                std::fprintf(stdout, "0x%llx:\t %02x %02x\n", static_cast<unsigned long long>(r->offset), r->a, r->b);
            }
        }
    }
    const uint64_t count = mem_diff_get_count(c);
    if (status != -4 && count != 0) {
        // Byte mode: differing bytes of the bytes compared. Block mode: differing blocks of the
        // blocks compared, their size counting each block with its own length.
        const uint64_t size = blocks ? static_cast<uint64_t>(d->diff_bytes) : count;
        const double whole = blocks ? static_cast<double>(d->blocks) : static_cast<double>(d->compared);
        const double pct = whole > 0 ? static_cast<double>(count) / whole * 100.0 : 0.0;
        char text[64];
        str_size_fmt(size, 0, text, sizeof(text));
        std::fprintf(stdout, "%d Show, %lli (%s) difference(s) found, %0.3f%%\n", static_cast<int>(shown),
                     static_cast<long long>(count), text, pct);
    }
    dd_stdout_flush();
    if (stopped(ctx)) return DD_ERR_STOP;
    return cls;
}

void dd_diff_summary(dd_ctx* ctx, int32_t result) {
    chk_assert(ctx != nullptr && ctx->diff != nullptr, );
    const int32_t status = mem_diff_get_status(ctx->diff->collector);
    if (result == 0 || status == -3 || status == -4 || status == -1) dd_diff_report(ctx);
}

int32_t dd_diff_result(dd_ctx* ctx, int32_t result) {
    if (ctx == nullptr || ctx->diff == nullptr || result != 0) return result;
    if (ctx->mode != DD_MODE_DIFF_HASH && ctx->mode != DD_MODE_DIFF_BIN) return result;
    switch (mem_diff_get_status(ctx->diff->collector)) {
    case 0:
        return 0;
    case -1:
        return DD_ERR_FATAL;
    case -2:
        return DD_ERR_LENGTH;
    default:
        return DD_ERR_DIFF;
    }
}

int32_t dd_sync_finish(dd_ctx* ctx, int32_t result) {
    if (ctx == nullptr || ctx->mode != DD_MODE_SYNC || result != 0 || ctx->out_dev == nullptr) return result;
    // With count= or a stop before the end, the output's bytes after the last step stay.
    if ((ctx->flags.load() & DD_F_COUNT) != 0 || ctx->in_off < ctx->in_size) return result;
    const dd_shown_name out(ctx->out_name);
    const int64_t size = bd_get_size(ctx->out_dev);
    if (size < 0) {
        os_fprintf_color(stderr, 8, "size [%s] error: %s\n", out.text, bd_strerror(ctx->out_dev));
        return DD_ERR_WRITE;
    }
    if (size <= ctx->out_off) return result;
    if (ctx->out_type == BD_SIZE_FIXED || ctx->out_dev->window) {
        os_fprintf_color(stderr, 8, "truncate [%s] skipped: fixed-size output, %lli bytes after offset %lli stay\n",
                         out.text, static_cast<long long>(size - ctx->out_off), static_cast<long long>(ctx->out_off));
        return result;
    }
    if (bd_truncate(ctx->out_dev, ctx->out_off) < 0) {
        os_fprintf_color(stderr, 8, "truncate [%s] error: %s\n", out.text, bd_strerror(ctx->out_dev));
        return DD_ERR_WRITE;
    }
    return result;
}

void dd_sync_summary(dd_ctx* ctx, const char* damage, const char* duration, double rate) {
    chk_assert(ctx != nullptr && ctx->diff != nullptr, );
    char checked[64];
    char synced[64];
    char speed[64];
    str_size_fmt(static_cast<uint64_t>(std::max<int64_t>(ctx->bytes, 0)), 0, checked, sizeof(checked));
    str_size_fmt(static_cast<uint64_t>(std::max<int64_t>(ctx->diff->sync_bytes, 0)), 0, synced, sizeof(synced));
    std::fprintf(stderr, "Check %llu (%s) Sync %llu (%s) Bytes, %s[%s], %s\n",
                 static_cast<unsigned long long>(ctx->bytes), checked,
                 static_cast<unsigned long long>(ctx->diff->sync_bytes), synced, damage, duration,
                 str_speed_fmt(speed, sizeof(speed), rate));
    std::fflush(stderr);
}

void dd_diff_progress_text(dd_ctx* ctx, char* out, uint64_t cap) {
    if (out == nullptr || cap == 0) return;
    out[0] = 0;
    if (ctx == nullptr || ctx->diff == nullptr) return;
    char text[64];
    if (ctx->mode == DD_MODE_DIFF_HASH) {
        const uint64_t count = mem_diff_get_count(ctx->diff->collector);
        const uint64_t size = block_mode(ctx) ? static_cast<uint64_t>(ctx->diff->diff_bytes) : count;
        str_size_fmt(size, 0, text, sizeof(text));
        str_sprintf_s(out, cap, " diff_count=%lli (%s)", static_cast<long long>(count), text);
    } else if (ctx->mode == DD_MODE_SYNC) {
        str_size_fmt(static_cast<uint64_t>(std::max<int64_t>(ctx->diff->sync_bytes, 0)), 0, text, sizeof(text));
        str_sprintf_s(out, cap, " sync_bytes=%lli (%s)", static_cast<long long>(ctx->diff->sync_bytes), text);
    }
}
