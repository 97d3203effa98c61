// Byte-value counter: counts the 256 byte values of ranges of a source on a thread pool or on
// the "bcount_cal" thread behind a block ring, keeps them as text and renders the table.
#define LOG_TAG "pal"

#include "libpal/tframe/bcount.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <new>

#include "libpal/basic/pal_err.h"
#include "libpal/basic/pal_mem.h"
#include "libpal/memory/mbuf.h"
#include "libpal/os/pal_file.h"
#include "libpal/os/pal_thread.h"
#include "libpal/string/pal_str.h"
#include "libpal/string/str_buf.h"
#include "libpal/tframe/ring_pair.h"
#include "libpal/tframe/thread_pool.h"
#include "liblog/log2.h"

namespace {

// Atomic because file_bcount_set_ring_fn may store it while another thread builds a ring. It is
// read when a counter sets up its first range, so a counter that already has its ring keeps it.
std::atomic<file_bcount_ring_fn> g_ring_fn{nullptr};

// Sub-tables of the counting loop: consecutive bytes go to different tables, so a run of equal
// bytes does not wait on one counter.
constexpr int k_tables = 8;
// Bytes counted into the 32-bit sub-tables before they are added up (no counter can overflow).
constexpr uint64_t k_chunk = 1ULL << 30;
constexpr uint64_t k_bounce = 0x200000;  // bounce buffer of the reads
constexpr uint64_t k_direct_align = 64;

mbuf* ring_make(uint64_t all_size, uint32_t block_size) {
    file_bcount_ring_fn fn = g_ring_fn.load();
    return fn != nullptr ? fn(all_size, block_size) : mbuf_init(all_size, block_size);
}

int64_t default_read(void* user, void* buf, uint64_t len, uint64_t offset) {
    return os_file_pread(static_cast<os_file*>(user), buf, len, static_cast<int64_t>(offset));
}

// One read of the source into dst. Into a badly aligned block the kernel copies several
// times slower, so such reads go through the aligned bounce buffer.
int64_t read_once(file_bcount_ctx* ctx, uint8_t* dst, uint64_t len, uint64_t off) {
    if (ctx->bounce == nullptr || reinterpret_cast<uintptr_t>(dst) % k_direct_align == 0)
        return ctx->read(ctx->user, dst, len, off);
    // One call moves at most the 2 MiB of the bounce buffer; read_full loops for the rest. A 5 MiB
    // request into an unaligned block takes three full reads of 2, 2 and 1 MiB.
    uint64_t n = std::min(len, k_bounce);
    int64_t r = ctx->read(ctx->user, ctx->bounce, n, off);
    if (r > 0 && static_cast<uint64_t>(r) <= n) std::memcpy(dst, ctx->bounce, static_cast<size_t>(r));
    return r;
}

// Reads until len bytes are in or a read returns 0 (a short read of a pipe is not its end).
// Bytes read, -1 when the callback failed, -2 when it claimed more than asked.
int64_t read_full(file_bcount_ctx* ctx, uint8_t* dst, uint64_t len, uint64_t off) {
    // Where the source ended nothing is read again: a stream cannot be asked for an offset
    // past its end.
    if (ctx->eof >= 0 && off >= static_cast<uint64_t>(ctx->eof)) return 0;
    uint64_t done = 0;
    while (done < len) {
        // The offset moves along with the destination, so a source that delivers 100 and then 50
        // of 150 bytes fills the block without a gap.
        int64_t r = read_once(ctx, dst + done, len - done, off + done);
        // Every negative value of the callback becomes -1 here, so a callback's own -2 cannot be
        // mistaken for the claim of too many bytes that read_error reports.
        if (r < 0) return -1;
        if (r == 0) break;
        if (static_cast<uint64_t>(r) > len - done) return -2;
        done += static_cast<uint64_t>(r);
    }
    // Remembers where the data ended. If 100 bytes are asked for at offset 1000 and 40 arrive
    // before a read returns 0, eof becomes 1040, and a later read at 1040 or beyond returns 0
    // without calling the source.
    if (done < len) ctx->eof = static_cast<int64_t>(off + done);
    return static_cast<int64_t>(done);
}

// Turns the negative result of read_full into the caller's error record: -2 has a fixed text, the
// other failures are described by the source itself.
void read_error(file_bcount_ctx* ctx, int64_t r) {
    if (r == -2) {
        ERRP_SET(ctx->errp, -1, "read returned more bytes than asked");
    } else if (ctx->read == default_read) {
        os_file_last_vperror(ctx->user, ctx->errp);
    } else {
        // vperror is set here, because file_bcount_open refuses a read callback that comes without
        // one.
        ctx->vperror(ctx->user, ctx->errp);
    }
}

// Adds to counts and does not clear it. The caller keeps len within k_chunk: 2^30 equal bytes put
// 2^27 into each of the eight tables, well inside 32 bits.
void count_chunk(const uint8_t* p, uint64_t len, uint64_t counts[256]) {
    alignas(64) uint32_t t[k_tables][256];
    std::memset(t, 0, sizeof(t));
    // 32 bytes per step: four words, each byte of a word into its own table.
    while (len >= 32) {
        uint64_t w[4];
        // The copy lets p have any alignment.
        std::memcpy(w, p, sizeof(w));
        // Which byte of the input lands in which table depends on the machine's byte order, but
        // the sum over the tables does not.
        for (uint64_t v : w) {
            ++t[0][v & 0xff];
            ++t[1][(v >> 8) & 0xff];
            ++t[2][(v >> 16) & 0xff];
            ++t[3][(v >> 24) & 0xff];
            ++t[4][(v >> 32) & 0xff];
            ++t[5][(v >> 40) & 0xff];
            ++t[6][(v >> 48) & 0xff];
            ++t[7][v >> 56];
        }
        p += 32;
        len -= 32;
    }
    // The tail of at most 31 bytes is spread over the tables as well. For 37 equal bytes, the step
    // above adds 4 to each table and the tail adds 1 to the first five: 5 * 5 + 3 * 4 = 37.
    for (uint64_t i = 0; i < len; ++i) ++t[i % k_tables][p[i]];
    for (int v = 0; v < 256; ++v) {
        uint64_t s = 0;
        for (int k = 0; k < k_tables; ++k) s += t[k][v];
        counts[v] += s;
    }
}

// Runs once no other thread uses the counter. The thread pool is not released here;
// file_bcount_free and the failure path of file_bcount_open shut it down beforehand.
void ctx_destroy(file_bcount_ctx* ctx) {
    pool_run_destroy(&ctx->run);
    mbuf2_free(ctx->pool_blocks);
    ring_pair_free(ctx->ring);
    os_free_align(ctx->inline_buf);
    os_free_align(ctx->bounce);
    mutex_free(ctx->lock);
    ctx->~file_bcount_ctx();
    os_free(ctx);
}

// The owner and bcount_cal may drop their references in either order. The acquire-release order
// makes the writes of the one that left first visible to the one that destroys the counter.
void ctx_unref(file_bcount_ctx* ctx) {
    if (ctx->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) ctx_destroy(ctx);
}

// Reads a counts text into out: 0, or -1 when it is not exactly 256 hexadecimal fields.
int32_t parse_counts(const char* text, uint64_t out[256]) {
    const char* p = text;
    for (int i = 0; i < 256; ++i) {
        const char* comma = std::strchr(p, ',');
        // Fields 0 to 254 must be followed by a comma and field 255 must not, so both a missing
        // field and a trailing comma are refused.
        if ((comma == nullptr) != (i == 255)) return -1;  // too few or too many fields
        size_t n = comma != nullptr ? static_cast<size_t>(comma - p) : std::strlen(p);
        // Sixteen hexadecimal digits are exactly 64 bits, so the shifts below lose nothing. An
        // empty field is refused too.
        if (n == 0 || n > 16) return -1;
        uint64_t v = 0;
        for (size_t k = 0; k < n; ++k) {
            char c = p[k];
            int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
            if (d < 0) return -1;
            // For "1f", v goes from 0 to 1 and then to 1 * 16 + 15 = 31. After a refusal, out may
            // be partly filled, and the callers drop it.
            v = v << 4 | static_cast<uint64_t>(d);
        }
        out[i] = v;
        if (comma != nullptr) p = comma + 1;
    }
    return 0;
}

// ---- ring path ----

int32_t file_bcount_cal_thread(void* user) {
    // Consumer of the ring path, started by first_range and living across ranges. It owns one
    // reference to the counter, which it drops as its last act.
    auto* ctx = static_cast<file_bcount_ctx*>(user);
    ring_pair* ring = ctx->ring;
    while (ctx->stop.load(std::memory_order_acquire) == 0) {
        uint64_t size = 0;
        uint8_t* block = ring_pair_wait_peek(ring, &size, nullptr, 1);
        // No block came within the wait; going round again checks the stop flag. Blocks still
        // queued when stop is seen stay uncounted.
        if (block == nullptr) continue;
        // This thread is the only writer of counts in the ring path; the release publishes them.
        file_bcount_count(block, size, ctx->counts);
        ring_pair_release(ring);
        // A short block does not end the thread: it serves later ranges until the counter goes.
    }
    ctx_unref(ctx);
    return 0;
}

// Waits until bcount_cal has released every committed block. Only then are the counts complete and
// unchanging, so that the caller can read them without a lock.
int32_t ring_drain(file_bcount_ctx* ctx) {
    int64_t start = os_get_mono_ms();
    while (true) {
        if (ctx->stop.load(std::memory_order_acquire) != 0) {
            ERRP_SET(ctx->errp, -1, "byte count stopped");
            return -1;
        }
        if (ring_pair_wait_empty(ctx->ring, 1)) return 0;
        // This limit starts when the drain starts and is separate from the deadline cal_ring uses
        // while it fills blocks.
        if (os_get_mono_ms() - start >= FILE_BCOUNT_TIMEOUT_MS) {
            ERRP_SET0(ctx->errp, -40);
            return -1;
        }
    }
}

int32_t cal_ring(file_bcount_ctx* ctx, uint64_t off, uint64_t len) {
    ring_pair* ring = ctx->ring;
    // A range that timed out can leave blocks behind. Starting another one then would mix the two,
    // so the call is refused until the thread has caught up.
    if (ring != nullptr && !ring_pair_is_empty(ring)) {
        ERRP_SET(ctx->errp, -40, "bcount_cal is still counting the previous range");
        return -1;
    }
    const int64_t deadline = os_get_mono_ms() + FILE_BCOUNT_TIMEOUT_MS;
    const uint64_t end = off + len;
    uint64_t pos = off;
    bool failed = false;
    while (true) {
        // Without a ring the one inline buffer is reused for each block, because the block is
        // counted on this thread before the next read.
        uint8_t* buf = ring != nullptr ? ring_pair_get_free(ring, ctx->stop, deadline) : ctx->inline_buf;
        if (buf == nullptr) {
            if (ctx->stop.load() != 0) ERRP_SET(ctx->errp, -1, "byte count stopped");
            else ERRP_SET0(ctx->errp, -40);
            failed = true;
            break;
        }
        uint64_t n = std::min(end - pos, ctx->bs);
        int64_t got = read_full(ctx, buf, n, pos);
        if (got < 0) {
            read_error(ctx, got);
            failed = true;
            break;
        }
        // The source gave nothing where data was expected. With 2 MiB blocks, a 4 MiB range over a
        // 2 MiB source counts the first block and fails here on the second; over a 3 MiB source
        // the second block is merely short and the range succeeds.
        if (got == 0) {
            ERRP_SET0(ctx->errp, -110);
            failed = true;
            break;
        }
        // Only bytes actually read are added, so after a success the caller can see from
        // range_bytes that the source ended early.
        ctx->range_bytes += static_cast<uint64_t>(got);
        if (ring != nullptr) ring_pair_commit(ring, static_cast<uint64_t>(got), 0);
        else file_bcount_count(buf, static_cast<uint64_t>(got), ctx->counts);
        // Ends on a short block or at the exact end of the range. Leaving before pos reaches end
        // also keeps a read of zero bytes from being taken for the end of the source.
        if (static_cast<uint64_t>(got) < n || pos + static_cast<uint64_t>(got) == end) break;
        pos += static_cast<uint64_t>(got);
    }
    if (ring == nullptr) return failed ? -1 : 0;
    errp saved;
    // The drain below may write its own error into the same record, so the first error is put
    // aside and restored afterwards.
    if (failed) errp_copy(&saved, ctx->errp);
    // The drain is needed after a failed read too: blocks committed before it are still being
    // counted and stay in the counts.
    if (ring_drain(ctx) != 0) return -1;
    if (failed) {
        errp_copy(ctx->errp, &saved);
        return -1;
    }
    return 0;
}

// ---- pool path ----

void file_bcount_pool_task(void* user, void* arg) {
    auto* d = static_cast<mbuf2_block*>(arg);
    auto* ctx = static_cast<file_bcount_ctx*>(user);
    // Counting into a table on the stack needs no lock; the lock is held just for the 256
    // additions, so tasks rarely wait for each other.
    uint64_t local[256] = {};
    file_bcount_count(d->data, d->len, local);
    mutex_lock(ctx->lock);
    for (int v = 0; v < 256; ++v) ctx->counts[v] += local[v];
    mutex_unlock(ctx->lock);
}

// Gives pool_run_range the same reading rules as the ring path, including the remembered end of
// the source and the results -1 and -2, which pool_src_failed passes on to read_error.
int64_t pool_src_read(void* user, uint8_t* dst, uint64_t n, uint64_t pos) {
    return read_full(static_cast<file_bcount_ctx*>(user), dst, n, pos);
}

void pool_src_failed(void* user, int64_t r) { read_error(static_cast<file_bcount_ctx*>(user), r); }

int32_t cal_pool(file_bcount_ctx* ctx, uint64_t off, uint64_t len) {
    // Tasks left from a range that did not finish still use the pool blocks and add to counts, so
    // a new range has to wait for them.
    if (pool_run_busy(&ctx->run) != 0) {
        ERRP_SET(ctx->errp, -40, "bcount tasks of the previous range still run");
        return -1;
    }
    const pool_run_src src{ctx, pool_src_read, pool_src_failed, nullptr};
    return pool_run_range(&ctx->run, ctx->pool_blocks, &src, off, len, ctx->bs, static_cast<int32_t>(FILE_BCOUNT_TIMEOUT_MS), ctx->errp,
                          &ctx->range_bytes);
}

// The ring or block pool of the first range, sized for it.
int32_t first_range(file_bcount_ctx* ctx, uint64_t len) {
    // Runs while max_len is 0. A failure leaves it at 0, so the next file_bcount_cal tries the
    // set-up again.
    uint64_t rounded = 0;
    if (__builtin_add_overflow(len, ctx->bs - 1, &rounded)) {
        ERRP_SET(ctx->errp, -2, "range of %llu bytes too long", (unsigned long long)len);
        return -1;
    }
    // Rounds the length up to whole blocks: 5 MiB with 2 MiB blocks gives 3 blocks and a capacity
    // of 6 MiB, so later ranges may be up to 6 MiB long.
    uint64_t all = rounded / ctx->bs * ctx->bs;
    const auto bs32 = static_cast<uint32_t>(ctx->bs);
    if (ctx->use_pool) {
        const uint64_t ring = pool_run_ring_blocks(ctx->bs, all / ctx->bs, 1, ctx->pool->nthreads);
        ctx->pool_blocks = mbuf2_init(ring * ctx->bs, bs32);
        if (ctx->pool_blocks == nullptr) {
            ERRP_SET(ctx->errp, -8, "block pool of %llu bytes not made", (unsigned long long)all);
            return -1;
        }
        if (pool_run_range_init(&ctx->run, ctx->pool, file_bcount_pool_task, ctx,
                          static_cast<uint32_t>(std::min<uint64_t>(all / ctx->bs, UINT32_MAX))) != 0) {
            mbuf2_free(ctx->pool_blocks);
            // Cleared because ctx_destroy would otherwise free the blocks a second time.
            ctx->pool_blocks = nullptr;
            ERRP_SET0(ctx->errp, -8);
            return -1;
        }
    } else {
        ctx->ring = ring_pair_new(ctx->bs, ring_pair_pass_blocks(ctx->bs, all / ctx->bs), ring_make);
        if (ctx->ring != nullptr) {
            // The thread's reference is taken before it starts, since the thread may end and drop
            // it before this function goes on.
            ctx->refs.fetch_add(1);
            ctx->thread = os_thread_init2("bcount_cal", file_bcount_cal_thread, ctx, 0,
                                          ctx->has_attrs ? ctx->attrs : nullptr);
            if (ctx->thread == nullptr) {
                // The thread never ran, so its reference is taken back here. The owner's is still
                // held, so the count cannot reach zero.
                ctx->refs.fetch_sub(1);
                log_err("bcount_cal thread not started\n");
                ring_pair_free(ctx->ring);
                ctx->ring = nullptr;
            }
        } else {
            log_err("mbuf_init(bs=%d) failed\n", static_cast<int>(std::min<uint64_t>(all, INT_MAX)));
        }
        // With no ring or no thread the counter still works: blocks are read into this buffer and
        // counted on the caller's thread.
        if (ctx->ring == nullptr) {
            ctx->inline_buf = static_cast<uint8_t*>(os_malloc_align(ctx->bs, 4096));
            if (ctx->inline_buf == nullptr) {
                ERRP_SET0(ctx->errp, -8);
                return -1;
            }
        }
    }
    ctx->max_len = all;
    const uint8_t* first = ctx->pool_blocks != nullptr ? ctx->pool_blocks->data
                           : ctx->ring != nullptr     ? ctx->ring->ring[0]->base
                                                      : nullptr;
    // Only the first block decides whether a bounce buffer is made; read_once then checks the
    // address of each read. The inline buffer needs none, as it is allocated on a 4096-byte
    // boundary.
    if (first != nullptr && reinterpret_cast<uintptr_t>(first) % k_direct_align != 0)
        ctx->bounce = static_cast<uint8_t*>(os_malloc_align(k_bounce, 4096));  // NULL: direct reads
    return 0;
}

}  // namespace

void file_bcount_set_ring_fn(file_bcount_ring_fn fn) { g_ring_fn.store(fn); }

void file_bcount_count(const uint8_t* data, uint64_t len, uint64_t counts[256]) {
    // Longer data is cut into pieces that fit the 32-bit sub-tables: 2.5 GiB is counted as 1, 1
    // and 0.5 GiB.
    while (len > 0) {
        uint64_t n = std::min(len, k_chunk);
        count_chunk(data, n, counts);
        data += n;
        len -= n;
    }
}

// The record e is kept in the counter and written by later calls, so it must outlive the counter.
// No ring, block pool or bcount_cal thread is made here; those wait for the first range, whose
// length sizes them.
file_bcount_ctx* file_bcount_open(const file_bcount_param* param, errp* e) {
    chk_assert(param != nullptr && e != nullptr, nullptr);
    uint64_t bs = param->bs == 0 ? FILE_BCOUNT_BS : param->bs;
    if (bs > FILE_BCOUNT_BS_MAX) {
        ERRP_SET(e, -2, "count block size %llu refused (1 to %llu)", (unsigned long long)bs,
                 (unsigned long long)FILE_BCOUNT_BS_MAX);
        return nullptr;
    }
    if (param->read != nullptr && param->vperror == nullptr) {
        ERRP_SET(e, -2, "byte count: a read callback needs an error callback");
        return nullptr;
    }
    uint64_t initial[256] = {};
    const char* text = param->counts_text != nullptr ? param->counts_text : "";
    if (text[0] != '\0' && parse_counts(text, initial) != 0) {
        // Starting from zero would print the counts of part of the input as if of all of it.
        ERRP_SET(e, -2, "counts text refused: not 256 hexadecimal fields");
        return nullptr;
    }
    void* mem = os_malloc0(sizeof(file_bcount_ctx));
    if (mem == nullptr) {
        ERRP_SET0(e, -8);
        return nullptr;
    }
    auto* ctx = new (mem) file_bcount_ctx{};
    ctx->refs.store(1);
    ctx->eof = -1;
    ctx->user = param->user;
    ctx->read = param->read != nullptr ? param->read : default_read;
    ctx->vperror = param->vperror;
    ctx->errp = e;
    ctx->bs = bs;
    ctx->use_pool = param->use_pool;
    std::memcpy(ctx->counts, initial, sizeof(initial));
    if (param->attrs != nullptr) {
        // Copied because bcount_cal starts only with the first range, when the caller's parameter
        // block may be gone.
        std::memcpy(ctx->attrs, param->attrs, sizeof(ctx->attrs));
        ctx->has_attrs = 1;
    }
    if (ctx->use_pool) {
        thread_pool_param tp{0, "bcount_thread_pool", param->attrs};
        ctx->pool = thread_pool_init(&tp);
        ctx->lock = ctx->pool != nullptr ? mutex_malloc() : nullptr;
        if (ctx->pool == nullptr || ctx->lock == nullptr) {
            log_err("thread_pool_init failed\n");
            ERRP_SET(e, -8, "thread_pool_init failed");
            thread_ctx_exit(ctx->pool);
            ctx->pool = nullptr;
            // Destroyed directly: no thread has a reference yet.
            ctx_destroy(ctx);
            return nullptr;
        }
    }
    return ctx;
}

int32_t file_bcount_cal(file_bcount_ctx* ctx, uint64_t offset, uint64_t len) {
    chk_assert(ctx != nullptr, -1);
    uint64_t end = 0;
    // The end has to fit a signed 64-bit offset, because default_read and eof hold offsets as
    // int64_t.
    if (__builtin_add_overflow(offset, len, &end) || end > static_cast<uint64_t>(INT64_MAX)) {
        ERRP_SET(ctx->errp, -2, "range offset=%llu len=%llu out of bounds", (unsigned long long)offset,
                 (unsigned long long)len);
        return -1;
    }
    ctx->range_bytes = 0;
    if (len == 0) return 0;
    // max_len is at least one block after a successful set-up, so 0 can only mean that no range
    // has been set up yet.
    if (ctx->max_len == 0) {
        if (first_range(ctx, len) != 0) return -1;
    } else if (len > ctx->max_len) {
        log_err("len=%llu > max_len=%llu\n", (unsigned long long)len, (unsigned long long)ctx->max_len);
        ERRP_SET(ctx->errp, -2, "range of %llu bytes exceeds the %llu bytes the first range fixed",
                 (unsigned long long)len, (unsigned long long)ctx->max_len);
        return -1;
    }
    return ctx->use_pool ? cal_pool(ctx, offset, len) : cal_ring(ctx, offset, len);
}

int32_t file_bcount_get_ctx(file_bcount_ctx* ctx, char* text, uint64_t cap) {
    chk_assert(ctx != nullptr && text != nullptr && cap > 0, -1);
    // Cleared first, so the text is empty when the buffer below cannot be made or filled.
    text[0] = '\0';
    str_buf* b = str_buf_new();
    if (b == nullptr) return -1;
    for (int v = 0; v < 256; ++v) {
        if (str_buf_printf(b, v < 255 ? "%llx," : "%llx", (unsigned long long)ctx->counts[v]) < 0) {
            str_buf_free(b);
            return -1;
        }
    }
    // Counts below 2^56 need at most 14 digits each: 256 * 14 digits, 255 commas and the end mark
    // make 3840 bytes, which fits FILE_BCOUNT_TEXT_SIZE.
    int32_t r = str_safecopy(text, cap, b->data) == 0 ? 0 : -1;
    str_buf_free(b);
    return r;
}

char* file_bcount_report(const char* counts_text) {
    if (counts_text == nullptr) return nullptr;
    uint64_t counts[256];
    if (parse_counts(counts_text, counts) != 0) return nullptr;
    uint64_t total = 0;
    for (uint64_t c : counts) total += c;
    return file_bcount_report_imp(counts, total);
}

char* file_bcount_report_imp(const uint64_t counts[256], uint64_t total) {
    chk_assert(counts != nullptr, nullptr);
    str_buf* b = str_buf_new();
    if (b == nullptr) return nullptr;
    bool ok = str_buf_printf(b, "Hex\tDec\tChr\tNo\t%%\n") >= 0;
    for (int v = 0; v < 256 && ok; ++v) {
        // No bytes at all: every share is 0/0, printed as nan.
        double pct = total != 0 ? static_cast<double>(counts[v]) / static_cast<double>(total) * 100.0 : NAN;
        // Codes outside printable ASCII appear as a dot, so a tab or line feed cannot break the
        // table's columns.
        char chr = v >= 32 && v <= 126 ? static_cast<char>(v) : '.';
        // With 25 bytes of value 65 among 200, the row reads 41, 65, A, 25 and 12.50%.
        ok = str_buf_printf(b, "%02X\t%d\t%c\t%llu\t%0.2f%%\n", v, v, chr, (unsigned long long)counts[v], pct) >= 0;
    }
    if (!ok) {
        str_buf_free(b);
        return nullptr;
    }
    return str_buf_detach(b);
}

int32_t file_bcount_free(file_bcount_ctx* ctx) {
    if (ctx == nullptr) return 0;
    // Set before any wait: it ends the loop of bcount_cal and makes ring_drain give up.
    ctx->stop.store(1, std::memory_order_release);
    if (ctx->thread != nullptr) {
        int32_t r = os_thread_wait_kill_exit(ctx->thread, 1000, nullptr);
        if (r < 0) log_warn("os_thread_wait_kill_exit [bcount_cal] ret=%d\n", r);
        ctx->thread = nullptr;
    }
    pool_run_destroy(&ctx->run);
    if (ctx->pool != nullptr) {
        // Pool tasks hold no reference to the counter but use its lock and counts, so the pool is
        // shut down before the owner's reference goes.
        thread_ctx_exit(ctx->pool);
        ctx->pool = nullptr;
    }
    // Drops only the owner's reference. If bcount_cal has not ended yet, the counter stays until
    // that thread drops its own.
    ctx_unref(ctx);
    return 0;
}
