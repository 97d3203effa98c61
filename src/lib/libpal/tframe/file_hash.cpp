// Range hashing job: whole-stream and block-parallel digests over ranges of a source, read
// through a read-ahead buffer and digested on a thread pool, on the "hash_cal" thread behind a
// block ring, or inline.
#define LOG_TAG "pal"

#include "libpal/tframe/file_hash.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <new>

#include "libpal/basic/pal_err.h"
#include "libpal/basic/pal_mem.h"
#include "libpal/memory/mbuf.h"
#include "libpal/memory/mem_diff.h"
#include "libpal/os/pal_file.h"
#include "libpal/os/pal_thread.h"
#include "libpal/string/pal_str.h"
#include "libpal/string/str_buf.h"
#include "libpal/string/str_map.h"
#include "libpal/tframe/ring_pair.h"
#include "libpal/tframe/thread_pool.h"
#include "liblog/log2.h"

namespace {

std::atomic<file_hash_ring_fn> g_ring_fn{nullptr};

constexpr int k_whole_modes = 6;  // file_hash_modes[0..5]; the p modes follow at 6..11
constexpr uint64_t k_text_scratch = PL_DIGEST_CTX_TEXT_SIZE;
constexpr uint64_t k_align = 4096;        // read buffers made here
constexpr uint64_t k_direct_align = 64;   // a block read straight into must be this aligned
constexpr uint64_t k_side_stride = 6 * PL_DIGEST_MAX_LEN;  // one side slot: a digest per p mode

mbuf* ring_make(uint64_t all_size, uint32_t block_size) {
    file_hash_ring_fn fn = g_ring_fn.load();
    return fn != nullptr ? fn(all_size, block_size) : mbuf_init(all_size, block_size);
}

int64_t default_read(void* user, void* buf, uint64_t len, uint64_t offset) {
    return os_file_pread(static_cast<os_file*>(user), buf, len, static_cast<int64_t>(offset));
}

mem_add_ctx** p_acc(file_hash_ctx* job, int p) {
    mem_add_ctx** accs[6] = {&job->pmd5, &job->psha1, &job->psha256, &job->psha512, &job->psm3, &job->pxxh3};
    return accs[p];
}

bool whole_selected(const file_hash_ctx* job, int i) { return (job->mask & file_hash_modes[i].flag) != 0; }

// ---- read-ahead ----

// Reads until len bytes are in or a read returns 0: a short read (a pipe, a terminal) is not
// the end of the source. Bytes read, or -1 (the callback failed: its error is still the
// source's last one) or -2 (it claimed more bytes than asked).
int64_t read_full(void* user, file_hash_read_fn read, uint8_t* dst, uint64_t len, uint64_t off) {
    uint64_t done = 0;
    while (done < len) {
        int64_t r = read(user, dst + done, len - done, off + done);
        if (r < 0) return -1;
        if (r == 0) break;
        if (static_cast<uint64_t>(r) > len - done) return -2;
        done += static_cast<uint64_t>(r);
    }
    return static_cast<int64_t>(done);
}

file_hash_readahead* ra_new(uint64_t size, int64_t end, void* user, file_hash_read_fn read) {
    auto* ra = static_cast<file_hash_readahead*>(os_malloc0(sizeof(file_hash_readahead)));
    if (ra == nullptr) return nullptr;
    // Page-aligned: the kernel copies into an unaligned buffer several times slower.
    ra->buf = static_cast<uint8_t*>(os_malloc_align(size, k_align));
    if (ra->buf == nullptr) {
        os_free(ra);
        return nullptr;
    }
    ra->size = size;
    ra->end = end;
    ra->eof = -1;
    ra->user = user;
    ra->read = read;
    return ra;
}

void ra_free(file_hash_readahead* ra) {
    if (ra == nullptr) return;
    os_free_align(ra->buf);
    os_free(ra);
}

// Hands out len bytes at off, from the buffer when they follow the bytes handed out before,
// refilling it with large sequential reads. A result below len means the source ended (or the
// limit `end` was reached). Negative as read_full.
// Reads n bytes at pos from the source; a short result marks where the source ends, so that
// nothing is read there again (a stream cannot be asked for an offset past its end).
int64_t ra_read(file_hash_readahead* ra, uint8_t* dst, uint64_t n, uint64_t pos) {
    if (ra->eof >= 0 && pos >= static_cast<uint64_t>(ra->eof)) return 0;
    int64_t got = read_full(ra->user, ra->read, dst, n, pos);
    if (got >= 0 && static_cast<uint64_t>(got) < n) ra->eof = static_cast<int64_t>(pos + static_cast<uint64_t>(got));
    return got;
}

int64_t ra_pread(file_hash_readahead* ra, uint8_t* dst, uint64_t len, uint64_t off) {
    if (len >= ra->size && reinterpret_cast<uintptr_t>(dst) % k_direct_align == 0) {
        // Large requests go straight to the source. Into a badly aligned block the kernel
        // copies slowly: such requests take the buffer's way (one more copy, in user space).
        ra->filled = 0;
        ra->consumed = 0;
        uint64_t n = len;
        if (ra->end > 0) {
            uint64_t end = static_cast<uint64_t>(ra->end);
            if (off >= end) return 0;
            n = std::min(n, end - off);
        }
        return ra_read(ra, dst, n, off);
    }
    uint64_t done = 0;
    while (done < len) {
        uint64_t pos = off + done;
        if (ra->filled != 0 && pos == ra->buf_off + ra->consumed) {
            uint64_t n = std::min(len - done, ra->filled - ra->consumed);
            std::memcpy(dst + done, ra->buf + ra->consumed, n);
            ra->consumed += n;
            done += n;
            if (ra->consumed == ra->filled) ra->filled = 0;
            continue;
        }
        // Any other offset, or the buffer is used up: refill at pos.
        ra->filled = 0;
        ra->consumed = 0;
        uint64_t n = ra->size;
        if (ra->end > 0) {
            uint64_t end = static_cast<uint64_t>(ra->end);
            if (pos >= end) break;
            n = std::min(n, end - pos);
        }
        int64_t got = ra_read(ra, ra->buf, n, pos);
        if (got < 0) return got;
        if (got == 0) break;
        ra->filled = static_cast<uint64_t>(got);
        ra->buf_off = pos;
        if (static_cast<uint64_t>(got) < n) {
            // The source ended inside this buffer: hand out what there is, read no further.
            uint64_t m = std::min(len - done, ra->filled);
            std::memcpy(dst + done, ra->buf, m);
            ra->consumed = m;
            done += m;
            if (ra->consumed == ra->filled) ra->filled = 0;
            break;
        }
    }
    return static_cast<int64_t>(done);
}

// ---- digests of one block ----

// The digest of one block in p mode p (the order of p_acc).
void p_digest(int p, const uint8_t* data, uint64_t n, uint8_t* out) {
    const auto ni = static_cast<int32_t>(n);
    switch (p) {
        case 0: pl_md5_buf(data, ni, out); break;
        case 1: pl_sha1_buf(data, ni, out); break;
        case 2: pl_sha256_buf(data, ni, out); break;
        case 3: pl_sha512_buf(data, n, out); break;
        case 4: pl_sm3_buf(data, n, out); break;
        default: pl_xxh3_128_buf(data, n, out); break;
    }
}

void file_hash_update(file_hash_ctx* job, const uint8_t* data, uint64_t n, int32_t slot) {
    // Blocks are below 2 GiB (the block size is refused otherwise).
    const auto n32 = static_cast<uint32_t>(n);
    if (job->md5 != nullptr) pl_md5_update(job->md5, data, n32);
    if (job->sha1 != nullptr) pl_sha1_update(job->sha1, data, n32);
    if (job->sha256 != nullptr) pl_sha256_update(job->sha256, data, n32);
    if (job->sha512 != nullptr) pl_sha512_update(job->sha512, data, n);
    if (job->sm3 != nullptr) pl_sm3_update(job->sm3, data, n);
    if (job->xxh3 != nullptr) pl_xxh3_128_update(job->xxh3, data, n);

    uint8_t scratch[PL_DIGEST_MAX_LEN];
    for (int p = 0; p < 6; ++p) {
        mem_add_ctx* acc = *p_acc(job, p);
        if (acc == nullptr) continue;
        p_digest(p, data, n, scratch);
        mem_add_buf(acc, scratch, slot);
    }
}

// ---- whole-stream contexts ----

// Allocates the context of whole-stream mode i and restores it from line (or initialises it
// when line is empty): 0, or -1 when the restore is refused (nothing kept).
int32_t whole_make(file_hash_ctx* job, int i, const char* line) {
    const bool restore = line[0] != '\0';
    int32_t r = 0;
    const char* fn = "";
    switch (i) {
    case 0: {
        auto* c = static_cast<pl_md5_ctx*>(os_malloc0(sizeof(pl_md5_ctx)));
        if (c == nullptr) return -8;
        if (restore) r = pl_md5_set_ctx(c, line), fn = "pl_md5_set_ctx";
        else pl_md5_init(c);
        if (r != 0) os_free(c);
        else job->md5 = c;
        break;
    }
    case 1: {
        auto* c = static_cast<pl_sha1_ctx*>(os_malloc0(sizeof(pl_sha1_ctx)));
        if (c == nullptr) return -8;
        if (restore) r = pl_sha1_set_ctx(c, line), fn = "pl_sha1_set_ctx";
        else pl_sha1_init(c);
        if (r != 0) os_free(c);
        else job->sha1 = c;
        break;
    }
    case 2: {
        auto* c = static_cast<pl_sha256_ctx*>(os_malloc0(sizeof(pl_sha256_ctx)));
        if (c == nullptr) return -8;
        if (restore) r = pl_sha256_set_ctx(c, line), fn = "pl_sha256_set_ctx";
        else pl_sha256_init(c);
        if (r != 0) os_free(c);
        else job->sha256 = c;
        break;
    }
    case 3: {
        auto* c = static_cast<pl_sha512_ctx*>(os_malloc0(sizeof(pl_sha512_ctx)));
        if (c == nullptr) return -8;
        if (restore) r = pl_sha512_set_ctx(c, line), fn = "pl_sha512_set_ctx";
        else pl_sha512_init(c);
        if (r != 0) os_free(c);
        else job->sha512 = c;
        break;
    }
    case 4: {
        auto* c = static_cast<pl_sm3_ctx*>(os_malloc0(sizeof(pl_sm3_ctx)));
        if (c == nullptr) return -8;
        if (restore) r = pl_sm3_set_ctx(c, line), fn = "pl_sm3_set_ctx";
        else pl_sm3_init(c);
        if (r != 0) os_free(c);
        else job->sm3 = c;
        break;
    }
    default: {
        XXH3_state_s* c = pl_xxh3_128_new();
        if (c == nullptr) return -8;
        if (restore) r = pl_xxh3_128_set_ctx(c, line), fn = "pl_xxh3_128_set_ctx";
        if (r != 0) pl_xxh3_128_free(c);
        else job->xxh3 = c;
        break;
    }
    }
    if (r != 0) {
        log_err("%s [%s] failed\n", fn, line);
        return -1;
    }
    return 0;
}

int32_t whole_get_ctx(file_hash_ctx* job, int i, char* buf, uint64_t cap) {
    switch (i) {
    case 0: return pl_md5_get_ctx(job->md5, buf, cap);
    case 1: return pl_sha1_get_ctx(job->sha1, buf, cap);
    case 2: return pl_sha256_get_ctx(job->sha256, buf, cap);
    case 3: return pl_sha512_get_ctx(job->sha512, buf, cap);
    case 4: return pl_sm3_get_ctx(job->sm3, buf, cap);
    default: return pl_xxh3_128_get_ctx(job->xxh3, buf, cap);
    }
}

void whole_final(file_hash_ctx* job, int i, uint8_t* out) {
    switch (i) {
    case 0: pl_md5_final(job->md5, out); break;
    case 1: pl_sha1_final(job->sha1, out); break;
    case 2: pl_sha256_final(job->sha256, out); break;
    case 3: pl_sha512_final(job->sha512, out); break;
    case 4: pl_sm3_final(job->sm3, out); break;
    default: pl_xxh3_128_final(job->xxh3, out); break;
    }
}

void whole_free_all(file_hash_ctx* job) {
    os_free(job->md5);
    os_free(job->sha1);
    os_free(job->sha256);
    os_free(job->sha512);
    os_free(job->sm3);
    pl_xxh3_128_free(job->xxh3);
    job->md5 = nullptr;
    job->sha1 = nullptr;
    job->sha256 = nullptr;
    job->sha512 = nullptr;
    job->sm3 = nullptr;
    job->xxh3 = nullptr;
}

// The line of mode i in the job's resume text into line (4096 bytes): 0 (empty when the job has
// no resume text), or -1 with errp filled when the text exists but the line is missing or too
// long: a job that resumes some digests and restarts others would print digests of part of the
// input as if they were of all of it.
int32_t resume_line(file_hash_ctx* job, int i, char* line, errp* e) {
    line[0] = '\0';
    if (job->ctx_text == nullptr || job->ctx_text[0] == '\0') return 0;
    if (file_hash_find_ctx(job->ctx_text, file_hash_modes[i].flag, line, k_text_scratch) != 0) {
        ERRP_SET(e, -2, "resume text: the %s line is too long", file_hash_modes[i].name);
        return -1;
    }
    if (line[0] == '\0') {
        ERRP_SET(e, -2, "resume text has no %s line", file_hash_modes[i].name);
        return -1;
    }
    return 0;
}

// ---- job lifetime ----

void job_destroy(file_hash_ctx* job) {
    whole_free_all(job);
    for (int p = 0; p < 6; ++p) {
        mem_add_free(*p_acc(job, p));
        *p_acc(job, p) = nullptr;
    }
    pool_run_destroy(&job->run);
    mbuf2_free(job->pool_blocks);
    os_free(job->side);
    ring_pair_free(job->ring);
    os_free_align(job->inline_buf);
    if (job->text != nullptr) str_buf_free(job->text);
    ra_free(job->ra);
    os_free(job->ctx_text);
    os_free(job->attrs);
    job->~file_hash_ctx();
    os_free(job);
}

void job_unref(file_hash_ctx* job) {
    if (job->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) job_destroy(job);
}

// Fills errp after a failed read of the source.
void read_error(file_hash_ctx* job, int64_t r) {
    if (r == -2) {
        ERRP_SET(job->errp, -1, "read returned more bytes than asked");
    } else if (job->read == default_read) {
        os_file_last_vperror(job->user, job->errp);
    } else {
        job->vperror(job->user, job->errp);
    }
}

// ---- the ring path's hash thread ----

// How long the stopped hash thread is waited for before it is left detached.
constexpr int32_t k_join_wait_ms = 1000;

int32_t file_hash_cal_thread(void* user) {
    auto* job = static_cast<file_hash_ctx*>(user);
    ring_pair* ring = job->ring;
    while (job->stop.load(std::memory_order_acquire) == 0) {
        uint64_t size = 0;
        int32_t slot = 0;
        uint8_t* block = ring_pair_wait_peek(ring, &size, &slot, 1);
        if (block == nullptr) continue;
        file_hash_update(job, block, size, slot);
        ring_pair_release(ring);
        // A short block is not taken as the end of the job: the thread serves later ranges too
        // and ends only when the job is freed.
    }
    job_unref(job);
    return 0;
}

// ---- the pool path ----

void file_hash_pool_task(void* user, void* arg) {
    auto* d = static_cast<mbuf2_block*>(arg);
    file_hash_update(static_cast<file_hash_ctx*>(user), d->data, d->len, static_cast<int32_t>(d->idx));
}

int64_t pool_src_read(void* user, uint8_t* dst, uint64_t n, uint64_t pos) {
    return ra_pread(static_cast<file_hash_ctx*>(user)->ra, dst, n, pos);
}

void pool_src_failed(void* user, int64_t r) { read_error(static_cast<file_hash_ctx*>(user), r); }

// A block read ahead for the next range, digested now: its p-mode digests wait in side slot
// `slot` until that range takes them (pool_src_take), so that they count in its records and
// accumulators only, as if digested then.
void pool_src_early(void* user, const uint8_t* data, uint64_t n, uint64_t slot) {
    auto* job = static_cast<file_hash_ctx*>(user);
    uint8_t* side = job->side + slot * k_side_stride;
    for (int p = 0; p < 6; ++p) {
        if (*p_acc(job, p) != nullptr) p_digest(p, data, n, side + p * PL_DIGEST_MAX_LEN);
    }
}

void pool_src_take(void* user, uint64_t slot, uint64_t idx) {
    auto* job = static_cast<file_hash_ctx*>(user);
    const uint8_t* side = job->side + slot * k_side_stride;
    for (int p = 0; p < 6; ++p) {
        mem_add_ctx* acc = *p_acc(job, p);
        if (acc != nullptr) mem_add_buf(acc, side + p * PL_DIGEST_MAX_LEN, static_cast<int32_t>(idx));
    }
}

// Blocks smaller than the read-ahead are read a read-ahead at a time straight into the block
// pool, where and as the read-ahead would refill itself (its buffer has nothing at pos, the
// refill stays inside the range and the limit): the source sees the same reads, the blocks get
// the same bytes. Otherwise a block at a time through the read-ahead.
uint64_t pool_src_read_len(void* user, uint64_t pos, uint64_t left) {
    const auto* job = static_cast<const file_hash_ctx*>(user);
    const file_hash_readahead* ra = job->ra;
    if (job->bs >= ra->size || ra->size % job->bs != 0 || left < ra->size) return 0;
    if (ra->filled != 0 && pos == ra->buf_off + ra->consumed) return 0;
    if (ra->end > 0 && pos + ra->size > static_cast<uint64_t>(ra->end)) return 0;
    return ra->size;
}

// The first read of the next range, when it is known now and may be made early: a block of the
// read-ahead's size or more, or a read-ahead's worth of smaller blocks while the read-ahead is
// empty (pool_src_read_len), read straight into the block pool, either of which leaves the
// read-ahead empty; and only whole before the known end of the source.
uint64_t pool_src_ahead(void* user, uint64_t pos) {
    const auto* job = static_cast<const file_hash_ctx*>(user);
    const file_hash_readahead* ra = job->ra;
    if (ra->end <= 0 || ra->eof >= 0) return 0;
    uint64_t n = job->bs;
    if (job->bs < ra->size) {
        if (ra->size % job->bs != 0 || ra->filled != 0) return 0;
        n = ra->size;
    }
    if (pos >= static_cast<uint64_t>(ra->end) || static_cast<uint64_t>(ra->end) - pos < n) return 0;
    return n;
}

// Blocks of one read-ahead when pool_src_read_len may read several at once, else 1.
uint64_t ra_group(const file_hash_ctx* job) {
    const uint64_t ra_size = job->ra->size;
    return job->bs < ra_size && ra_size % job->bs == 0 ? ra_size / job->bs : 1;
}

int32_t file_hash_cal_thread_pool(file_hash_ctx* job, uint64_t off, uint64_t len) {
    // The job's own blocks, not the pool's count: a shared pool may run other work.
    if (pool_run_busy(&job->run) != 0) {
        log_err("thread_pool must empty");
        ERRP_SET(job->errp, -1, "thread_pool must empty");
        return -1;
    }
    const pool_run_src src{job,           pool_src_read,  pool_src_failed, pool_src_read_len, ra_group(job),
                           pool_src_ahead, pool_src_early, pool_src_take};
    return pool_run_range(&job->run, job->pool_blocks, &src, off, len, job->bs, job->timeout_ms, job->errp,
                          &job->range_bytes);
}

// ---- the sequential path (ring or inline) ----

int32_t ring_drain(file_hash_ctx* job) {
    int64_t start = os_get_mono_ms();
    while (true) {
        if (job->stop.load(std::memory_order_acquire) != 0) {
            ERRP_SET(job->errp, -1, "hash job stopped");
            return -1;
        }
        if (ring_pair_wait_empty(job->ring, 1)) return 0;
        if (os_get_mono_ms() - start >= job->timeout_ms) {
            ERRP_SET0(job->errp, -40);
            return -1;
        }
    }
}

int32_t file_hash_cal_loop(file_hash_ctx* job, uint64_t off, uint64_t len) {
    ring_pair* ring = job->ring;
    if (ring != nullptr && !ring_pair_is_empty(ring)) {
        // A range that timed out is still being digested.
        ERRP_SET(job->errp, -40, "hash_cal is still digesting the previous range");
        return -1;
    }
    const int64_t deadline = os_get_mono_ms() + job->timeout_ms;
    const uint64_t end = off + len;
    uint64_t pos = off;
    int32_t k = 0;
    bool failed = false;
    while (true) {
        uint8_t* buf = ring != nullptr ? ring_pair_get_free(ring, job->stop, deadline) : job->inline_buf;
        if (buf == nullptr) {
            if (job->stop.load() != 0) ERRP_SET(job->errp, -1, "hash job stopped");
            else ERRP_SET0(job->errp, -40);
            failed = true;
            break;
        }
        uint64_t n = std::min(end - pos, job->bs);
        int64_t got = ra_pread(job->ra, buf, n, pos);
        if (got < 0) {
            read_error(job, got);
            failed = true;
            break;
        }
        if (got == 0) {
            ERRP_SET0(job->errp, -110);
            failed = true;
            break;
        }
        job->range_bytes += static_cast<uint64_t>(got);
        if (ring != nullptr) {
            ring_pair_commit(ring, static_cast<uint64_t>(got), k);
        } else {
            file_hash_update(job, buf, static_cast<uint64_t>(got), k);
        }
        if (static_cast<uint64_t>(got) < n || pos + static_cast<uint64_t>(got) == end) break;
        pos += static_cast<uint64_t>(got);
        ++k;
    }
    if (ring == nullptr) return failed ? -1 : 0;
    errp saved;
    if (failed) errp_copy(&saved, job->errp);
    if (ring_drain(job) != 0) return -1;
    if (failed) {
        errp_copy(job->errp, &saved);
        return -1;
    }
    return 0;
}

// Frees what file_hash_init_env made, so that a failed set-up leaves the job as it was.
void env_undo(file_hash_ctx* job) {
    for (int p = 0; p < 6; ++p) {
        mem_add_free(*p_acc(job, p));
        *p_acc(job, p) = nullptr;
    }
    pool_run_destroy(&job->run);
    mbuf2_free(job->pool_blocks);
    job->pool_blocks = nullptr;
    os_free(job->side);
    job->side = nullptr;
    if (!job->shared_pool && job->pool != nullptr) {
        thread_ctx_exit(job->pool);
        job->pool = nullptr;
    }
}

}  // namespace

void file_hash_set_ring_fn(file_hash_ring_fn fn) { g_ring_fn.store(fn); }

file_hash_ctx* file_hash_open(const file_hash_param* param, errp* e) {
    chk_assert(param != nullptr && e != nullptr, nullptr);
    if (param->mask > FILE_HASH_MASK) {
        log_err("flag=0x%x\n", param->mask);
        ERRP_SET(e, -37, "hash mode mask 0x%x not supported", param->mask);
        return nullptr;
    }
    if (param->mask == 0 || param->end < 0) {
        ERRP_SET0(e, -2);
        return nullptr;
    }
    if (param->bs == 0 || param->bs > FILE_HASH_BS_MAX) {
        ERRP_SET(e, -2, "hash block size %llu refused (1 to %llu)", (unsigned long long)param->bs,
                 (unsigned long long)FILE_HASH_BS_MAX);
        return nullptr;
    }
    if (param->read != nullptr && param->vperror == nullptr) {
        ERRP_SET(e, -2, "hash job: a read callback needs an error callback");
        return nullptr;
    }
    if (param->bs_count < 0) {
        ERRP_SET(e, -2, "hash job: bs_count=%d", param->bs_count);
        return nullptr;
    }
    uint64_t max_len = 0;
    if (__builtin_mul_overflow(static_cast<uint64_t>(param->bs_count), param->bs, &max_len) ||
        max_len > static_cast<uint64_t>(INT64_MAX)) {
        ERRP_SET(e, -2, "hash job: bs_count=%d x bs=%llu too large", param->bs_count,
                 (unsigned long long)param->bs);
        return nullptr;
    }

    void* mem = os_malloc0(sizeof(file_hash_ctx));
    if (mem == nullptr) {
        ERRP_SET0(e, -8);
        return nullptr;
    }
    auto* job = new (mem) file_hash_ctx{};
    job->refs.store(1);
    job->mask = param->mask;
    job->user = param->user;
    job->read = param->read != nullptr ? param->read : default_read;
    job->vperror = param->vperror;
    job->errp = e;
    job->bs = param->bs;
    job->bs_count = param->bs_count;
    job->max_len = max_len;
    job->use_pool = param->use_pool;
    job->timeout_ms = static_cast<int32_t>(
        std::min<uint32_t>(param->timeout_ms == 0 ? FILE_HASH_TIMEOUT_MS : param->timeout_ms, INT32_MAX));
    job->pool = param->pool;
    job->shared_pool = param->pool != nullptr ? 1 : 0;
    bool oom = false;
    if (param->ctx_text != nullptr) {
        job->ctx_text = os_strdup(param->ctx_text);
        oom |= job->ctx_text == nullptr;
    }
    if (param->attrs != nullptr) {
        job->attrs = static_cast<uint8_t*>(os_memdup(param->attrs, 16));
        oom |= job->attrs == nullptr;
    }
    job->text = str_buf_new();
    oom |= job->text == nullptr;
    if (!oom) {
        job->ra = ra_new(param->ra_size == 0 ? FILE_HASH_RA_SIZE : param->ra_size, param->end, job->user, job->read);
        oom |= job->ra == nullptr;
    }
    if (oom) {
        ERRP_SET0(e, -8);
        job_destroy(job);
        return nullptr;
    }

    // The whole-stream contexts and the checks of the resume text come first, so that a refused
    // restore fails the open, whenever the rest of the set-up happens.
    char line[k_text_scratch];
    for (int i = 0; i < k_whole_modes; ++i) {
        if (!whole_selected(job, i)) continue;
        if (resume_line(job, i, line, e) != 0) {
            job_destroy(job);
            return nullptr;
        }
        int32_t r = whole_make(job, i, line);
        if (r != 0) {
            if (r == -8) ERRP_SET0(e, -8);
            else ERRP_SET(e, -2, "resume text: the %s context is refused", file_hash_modes[i].name);
            job_destroy(job);
            return nullptr;
        }
        job->use_pool = 0;
    }
    for (int i = k_whole_modes; i < FILE_HASH_MODE_COUNT; ++i) {
        if ((job->mask & file_hash_modes[i].flag) == 0) continue;
        if (resume_line(job, i, line, e) != 0) {
            job_destroy(job);
            return nullptr;
        }
        if (line[0] == '\0') continue;
        mem_add_ctx* probe = mem_add_malloc(static_cast<int32_t>(file_hash_modes[i].digest_len), 0, nullptr);
        if (probe == nullptr) {
            ERRP_SET0(e, -8);
            job_destroy(job);
            return nullptr;
        }
        int32_t r = mem_add_set_sum(probe, line);
        mem_add_free(probe);
        if (r != 0) {
            log_err("mem_add_set_sum [%s] failed\n", line);
            ERRP_SET(e, -2, "resume text: the %s sums are refused", file_hash_modes[i].name);
            job_destroy(job);
            return nullptr;
        }
    }
    if (file_hash_init_env(job) != 0) {
        job_destroy(job);
        return nullptr;
    }
    return job;
}

int32_t file_hash_init_env(file_hash_ctx* job) {
    chk_assert(job != nullptr, -1);
    if (job->max_len == 0 || job->env_ready) return 0;
    uint64_t count = (job->max_len + job->bs - 1) / job->bs;
    if (count > static_cast<uint64_t>(INT32_MAX)) {
        ERRP_SET(job->errp, -2, "range of %llu bytes has too many blocks of %llu", (unsigned long long)job->max_len,
                 (unsigned long long)job->bs);
        return -1;
    }
    job->bs_count = static_cast<int32_t>(count);

    char line[k_text_scratch];
    for (int i = k_whole_modes; i < FILE_HASH_MODE_COUNT; ++i) {
        if ((job->mask & file_hash_modes[i].flag) == 0) continue;
        if (resume_line(job, i, line, job->errp) != 0) {
            env_undo(job);
            return -1;
        }
        mem_add_ctx* acc = mem_add_malloc(static_cast<int32_t>(file_hash_modes[i].digest_len), job->bs_count, nullptr);
        if (acc == nullptr) {
            ERRP_SET0(job->errp, -8);
            env_undo(job);
            return -1;
        }
        *p_acc(job, i - k_whole_modes) = acc;
        if (line[0] != '\0' && mem_add_set_sum(acc, line) != 0) {
            // Checked at open already; kept for a job whose text changed in between (none).
            ERRP_SET(job->errp, -2, "resume text: the %s sums are refused", file_hash_modes[i].name);
            env_undo(job);
            return -1;
        }
    }

    const auto bs32 = static_cast<uint32_t>(job->bs);
    if (job->use_pool) {
        if (job->pool == nullptr) {
            thread_pool_param tp{0, "phash_thread_pool", job->attrs};
            job->pool = thread_pool_init(&tp);
            if (job->pool == nullptr) {
                log_err("thread_pool_init failed\n");
                ERRP_SET(job->errp, -8, "thread_pool_init failed");
                env_undo(job);
                return -1;
            }
        }
        const uint64_t ring = pool_run_ring_blocks(job->bs, count, ra_group(job), job->pool->nthreads);
        job->pool_blocks = mbuf2_init(ring * job->bs, bs32);
        if (job->pool_blocks == nullptr) {
            log_err("mbuf_init(len=%d) failed\n", static_cast<int>(std::min<uint64_t>(job->max_len, INT_MAX)));
            ERRP_SET(job->errp, -8, "block pool of %llu bytes not made", (unsigned long long)job->max_len);
            env_undo(job);
            return -1;
        }
        job->side = static_cast<uint8_t*>(os_calloc(ring, k_side_stride));
        if (job->side == nullptr ||
            pool_run_range_init(&job->run, job->pool, file_hash_pool_task, job, static_cast<uint32_t>(count)) != 0) {
            ERRP_SET0(job->errp, -8);
            env_undo(job);
            return -1;
        }
    } else {
        job->ring = ring_pair_new(job->bs, ring_pair_pass_blocks(job->bs, count), ring_make);
        if (job->ring != nullptr) {
            job->refs.fetch_add(1);
            job->thread = os_thread_init2("hash_cal", file_hash_cal_thread, job, 0, job->attrs);
            if (job->thread == nullptr) {
                // Digest on the caller's thread instead.
                job->refs.fetch_sub(1);
                log_err("hash_cal thread not started\n");
                ring_pair_free(job->ring);
                job->ring = nullptr;
            }
        } else {
            log_err("mbuf_init(len=%d) failed\n", static_cast<int>(std::min<uint64_t>(job->max_len, INT_MAX)));
        }
        if (job->ring == nullptr) {
            job->inline_buf = static_cast<uint8_t*>(os_malloc_align(job->bs, k_align));
            if (job->inline_buf == nullptr) {
                ERRP_SET0(job->errp, -8);
                env_undo(job);
                return -1;
            }
        }
    }
    job->env_ready = 1;
    return 0;
}

int32_t file_hash_cal(file_hash_ctx* job, uint64_t offset, uint64_t len) {
    chk_assert(job != nullptr, -1);
    job->range_bytes = 0;
    uint64_t end = 0;
    if (__builtin_add_overflow(offset, len, &end) || end > static_cast<uint64_t>(INT64_MAX)) {
        ERRP_SET(job->errp, -2, "range offset=%llu len=%llu out of bounds", (unsigned long long)offset,
                 (unsigned long long)len);
        return -1;
    }
    if (job->spent != 0) {
        ERRP_SET(job->errp, -2, "hash job already gave its final digests");
        return -1;
    }
    if (len == 0) return 0;
    if (job->max_len == 0) {
        uint64_t rounded = 0;
        if (__builtin_add_overflow(len, job->bs - 1, &rounded)) {
            ERRP_SET(job->errp, -2, "range of %llu bytes too long", (unsigned long long)len);
            return -1;
        }
        job->max_len = rounded / job->bs * job->bs;
        if (file_hash_init_env(job) != 0) {
            job->max_len = 0;
            return -1;
        }
    } else if (len > job->max_len) {
        log_err("len=%u > max_len=%u\n", static_cast<unsigned>(len), static_cast<unsigned>(job->max_len));
        ERRP_SET(job->errp, -2, "len=%llu > max_len=%llu", (unsigned long long)len, (unsigned long long)job->max_len);
        return -1;
    }
    if (!job->env_ready && file_hash_init_env(job) != 0) return -1;
    file_hash_get_record(job, nullptr, 0);
    return job->use_pool ? file_hash_cal_thread_pool(job, offset, len) : file_hash_cal_loop(job, offset, len);
}

int32_t file_hash_get_digest(file_hash_ctx* job, uint32_t asked, uint8_t* out, uint64_t cap) {
    chk_assert(job != nullptr && out != nullptr, -1);
    for (int i = 0; i < FILE_HASH_MODE_COUNT; ++i) {
        const file_hash_mode& m = file_hash_modes[i];
        if ((job->mask & m.flag) == 0 || (asked & m.flag) == 0) continue;
        if (cap < m.digest_len) return -1;
        if (i >= k_whole_modes) {
            mem_add_ctx* acc = *p_acc(job, i - k_whole_modes);
            if (acc == nullptr) {
                // No range was given: the combined digest of no blocks.
                acc = mem_add_malloc(static_cast<int32_t>(m.digest_len), 0, nullptr);
                if (acc == nullptr) return -1;
                if (job->ctx_text != nullptr && job->ctx_text[0] != '\0') {
                    char line[k_text_scratch];
                    errp ignored{};
                    if (resume_line(job, i, line, &ignored) == 0) mem_add_set_sum(acc, line);
                }
                int32_t r = mem_add_get_digest(acc, out, cap);
                mem_add_free(acc);
                return r;
            }
            return mem_add_get_digest(acc, out, cap);
        }
        // The final spends the context: keep the digest, so that asking again gives it again.
        if ((job->spent & m.flag) == 0) {
            whole_final(job, i, job->final_digest[i]);
            job->spent |= m.flag;
        }
        std::memcpy(out, job->final_digest[i], m.digest_len);
        return 0;
    }
    return -1;
}

int32_t file_hash_get_ctx(file_hash_ctx* job, char* text, uint64_t cap) {
    chk_assert(job != nullptr && text != nullptr && cap > 0, -1);
    text[0] = '\0';
    if (job->spent != 0) {
        log_err("hash job already gave its final digests: no resume text\n");
        return -1;
    }
    str_buf* b = job->text;
    str_buf_clear(b);
    char scratch[k_text_scratch];
    for (int i = 0; i < k_whole_modes; ++i) {
        if (!whole_selected(job, i)) continue;
        if (whole_get_ctx(job, i, scratch, sizeof(scratch)) != 0) return -1;
        if (str_buf_printf(b, "%s %s\n", file_hash_modes[i].name, scratch) < 0) return -1;
    }
    for (int i = k_whole_modes; i < FILE_HASH_MODE_COUNT; ++i) {
        if ((job->mask & file_hash_modes[i].flag) == 0) continue;
        mem_add_ctx* acc = *p_acc(job, i - k_whole_modes);
        if (acc != nullptr) {
            if (mem_add_get_sum(acc, scratch, sizeof(scratch)) != 0) return -1;
        } else {
            // No range yet: the sums the job started from.
            errp ignored{};
            if (resume_line(job, i, scratch, &ignored) != 0 || scratch[0] == '\0') {
                mem_add_ctx* zero = mem_add_malloc(static_cast<int32_t>(file_hash_modes[i].digest_len), 0, nullptr);
                if (zero == nullptr) return -1;
                mem_add_get_sum(zero, scratch, sizeof(scratch));
                mem_add_free(zero);
            }
        }
        if (str_buf_printf(b, "%s %s\n", file_hash_modes[i].name, scratch) < 0) return -1;
    }
    if (b->len > 0) {
        b->data[b->len - 1] = '\0';  // the last "\n"
        b->len -= 1;
    }
    return str_safecopy(text, cap, b->data) == 0 ? 0 : -1;
}

int32_t file_hash_get_record(file_hash_ctx* job, char* text, uint64_t cap) {
    chk_assert(job != nullptr, -1);
    if (text != nullptr) {
        chk_assert(cap > 0, -1);
        text[0] = '\0';
    }
    str_buf* b = job->text;
    str_buf_clear(b);
    int32_t ret = 0;
    for (int i = k_whole_modes; i < FILE_HASH_MODE_COUNT; ++i) {
        mem_add_ctx* acc = *p_acc(job, i - k_whole_modes);
        if (acc == nullptr) continue;
        if (text != nullptr && ret == 0) {
            if (mem_add_get_record(acc, text, cap) != 0 ||
                str_buf_printf(b, "%s %s\n", file_hash_modes[i].name, text) < 0)
                ret = -1;
        }
        mem_add_clear(acc);
    }
    if (text == nullptr) return 0;
    text[0] = '\0';
    if (ret != 0) return -1;
    if (b->len == 0) return 0;
    b->data[b->len - 1] = '\0';
    b->len -= 1;
    return str_safecopy(text, cap, b->data) == 0 ? 0 : -1;
}

int32_t file_hash_parse_record(char* line, str_vector* vec) {
    chk_assert(line != nullptr && vec != nullptr, -1);
    char* blank = std::strchr(line, ' ');
    if (blank == nullptr) return -1;
    char* nl = std::strchr(blank, '\n');
    if (nl != nullptr) *nl = '\0';
    return str_vector_split(vec, blank + 1, "|") == 0 ? 0 : -1;
}

int32_t file_hash_find_ctx(const char* text, uint32_t bit, char* out, uint64_t cap) {
    chk_assert(out != nullptr && cap > 0, -1);
    out[0] = '\0';
    if (text == nullptr) return 0;
    const char* name = nullptr;
    for (const file_hash_mode& m : file_hash_modes) {
        if (m.flag == bit) name = m.name;
    }
    if (name == nullptr) return 0;
    const size_t nlen = std::strlen(name);
    const char* p = text;
    while (*p != '\0') {
        const char* eol = std::strchr(p, '\n');
        const char* line_end = eol != nullptr ? eol : p + std::strlen(p);
        if (static_cast<size_t>(line_end - p) > nlen && std::strncmp(p, name, nlen) == 0 && p[nlen] == ' ') {
            const char* body = p + nlen + 1;
            auto blen = static_cast<uint64_t>(line_end - body);
            if (blen + 1 > cap) return -1;
            std::memcpy(out, body, blen);
            out[blen] = '\0';
            return 0;
        }
        if (eol == nullptr) break;
        p = eol + 1;
    }
    return 0;
}

int32_t file_hash_free(file_hash_ctx* job) {
    if (job == nullptr) return 0;
    job->stop.store(1, std::memory_order_release);
    if (job->thread != nullptr) {
        // A thread that does not end in time is detached; it frees the job when it ends.
        const int32_t r = os_thread_wait_kill_exit(job->thread, k_join_wait_ms, nullptr);
        if (r < 0) log_warn("os_thread_wait_kill_exit [hash_cal] ret=%d\n", r);
        job->thread = nullptr;
    }
    // Pool tasks of this job (a range that timed out) run to their end before the blocks go.
    pool_run_destroy(&job->run);
    if (!job->shared_pool && job->pool != nullptr) {
        thread_ctx_exit(job->pool);
        job->pool = nullptr;
    }
    job_unref(job);
    return 0;
}
