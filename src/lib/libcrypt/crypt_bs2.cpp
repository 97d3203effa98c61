// The threaded XTS cipher: context, key set-up and the pool split of long buffers.
#define LOG_TAG "tag"

#include <string.h>

#include <cstring>
#include <new>

#include "libcrypt/cipher.h"
#include "liblog/log2.h"
#include "libpal/basic/pal_err.h"
#include "libpal/basic/pal_mem.h"
#include "libpal/os/pal_thread.h"
#include "libpal/tframe/thread_pool.h"

namespace {

// More pool threads than this gain nothing: pieces would shrink below a few units.
constexpr int32_t kMaxThreads = 1024;
constexpr int64_t kSpinNs = 1000000;  // longest busy wait for the pieces (1 ms)
// How long a pool worker keeps looking for the next call's pieces (yielding the processor in
// between): back-to-back calls then find the workers awake, which saves a wake-up per piece.
constexpr int32_t kWorkerSpinUs = 200;
// Long calls timed on the calling thread alone once pacing starts: the first may pay for the
// first touch of its buffers, the fastest of a few is the processor's own rate.
constexpr int32_t kCalibCalls = 4;

void run_item(const cipher_bs_item* it, int32_t enc) {
    const cipher_key_area* key = it->ctx->key;
    uint64_t unit = it->offset / CIPHER_UNIT_SIZE;
    if (enc)
        cipher_xts_encrypt(it->in, it->out, it->length, unit, 0, key, key, it->ctx->id);
    else
        cipher_xts_decrypt(it->in, it->out, it->length, unit, 0, key, key, it->ctx->id);
}

// A long call on the calling thread alone, timed: the fastest rate seen is the context's
// one-thread rate.
void run_timed(cipher_bs_ctx* ctx, const cipher_bs_item* it, int32_t enc) {
    const int64_t t0 = os_get_mono_ns();
    run_item(it, enc);
    const int64_t ns = os_get_mono_ns() - t0;
    if (ns <= 0 || it->length == 0)
        return;
    const uint64_t ps = static_cast<uint64_t>(ns) * 1000 / it->length;
    uint64_t seen = ctx->one_ps.load(std::memory_order_relaxed);
    while ((seen == 0 || ps < seen) &&
           !ctx->one_ps.compare_exchange_weak(seen, ps, std::memory_order_relaxed)) {
    }
}

void crypt_entry(cipher_bs_ctx* ctx, int64_t offset, const void* in, void* out, uint64_t length,
                 int32_t enc) {
    chk_assert(ctx != nullptr && ctx->key != nullptr, );
    if (length == 0)
        return;
    chk_assert(in != nullptr && out != nullptr, );
    // A negative offset has no unit number; going on would write data under a wrong tweak.
    hard_assert(offset >= 0);
    // Without a key the zero schedule would "encipher" with no secret at all.
    hard_assert(ctx->keyed != 0);
    const uint8_t* src = static_cast<const uint8_t*>(in);
    uint8_t* dst = static_cast<uint8_t*>(out);
    cipher_bs_item it{static_cast<uint64_t>(offset), src, dst, length, ctx};
    bool pooled = length > CIPHER_BS_DIRECT_MAX && ctx->pool != nullptr && ctx->nthreads >= 1;
    int32_t pieces = ctx->nthreads;
    if (pooled && ctx->pace_ps.load(std::memory_order_relaxed) != 0) {
        int32_t left = ctx->calib.load(std::memory_order_relaxed);
        while (left > 0 && !ctx->calib.compare_exchange_weak(left, left - 1,
                                                             std::memory_order_relaxed)) {
        }
        pieces = left > 0 ? 1 : cipher_bs_pieces(ctx);
        if (pieces <= 1) {
            run_timed(ctx, &it, enc);
            return;
        }
    }
    if (pooled && ctx->busy.exchange(1, std::memory_order_acquire) == 0) {
        cipher_bs2(ctx, offset, src, dst, length, enc, pieces);
        ctx->busy.store(0, std::memory_order_release);
        return;
    }
    run_item(&it, enc);
}

// A piece of a pooled call; the direction is the run's job (the context's encrypt flag).
void cipher_bs_run_item(void* job, void* item) {
    run_item(static_cast<const cipher_bs_item*>(item), *static_cast<const int32_t*>(job));
}

}  // namespace

void cipher_bs2(cipher_bs_ctx* ctx, int64_t offset, const uint8_t* in, uint8_t* out,
                uint64_t length, int32_t enc, int32_t pieces) {
    const uint64_t t = static_cast<uint64_t>(
        pieces < 1 ? 1 : (pieces > ctx->nthreads ? ctx->nthreads : pieces));
    const uint64_t piece = (length / t) & ~static_cast<uint64_t>(CIPHER_UNIT_SIZE - 1);
    // The direction of this call; the run hands it to every piece.
    static const int32_t k_dir[2] = {0, 1};
    ctx->run.job = const_cast<int32_t*>(&k_dir[enc ? 1 : 0]);
    if (pool_run_begin(&ctx->run) != 0) {
        // Pieces of an earlier call that timed out still run: this one stays on this thread.
        cipher_bs_item it{static_cast<uint64_t>(offset), in, out, length, ctx};
        run_item(&it, enc);
        return;
    }
    for (uint64_t i = 0; i < t; ++i) {
        cipher_bs_item* it = &ctx->items[i];
        uint64_t start = i * piece;
        it->offset = static_cast<uint64_t>(offset) + start;
        it->in = in + start;
        it->out = out + start;
        it->length = i + 1 < t ? piece : length - start;
        it->ctx = ctx;
        if (it->length == 0)
            continue;
        if (pool_run_post(&ctx->run, it) != 0)
            run_item(it, enc);
    }
    // This thread does the pieces no worker took yet, then waits for the rest: they take tens of
    // microseconds, so it polls for a while before it sleeps.
    int32_t ret = pool_run_end(&ctx->run, CIPHER_POOL_WAIT_MS, kSpinNs);
    if (ret != 0)
        log_crit("cipher pool: pieces not done within %d ms", CIPHER_POOL_WAIT_MS);
}

cipher_bs_ctx* cipher_bs_open2(const char* name, int32_t nthreads) {
    if (name == nullptr || strcmp(name, "aes") != 0)
        return nullptr;
    void* mem = os_malloc0(sizeof(cipher_bs_ctx));
    if (mem == nullptr)
        return nullptr;
    cipher_bs_ctx* ctx = new (mem) cipher_bs_ctx{};
    ctx->key = static_cast<cipher_key_area*>(os_malloc0_align(sizeof(cipher_key_area), 64));
    if (ctx->key == nullptr) {
        os_free(ctx);
        return nullptr;
    }
    ctx->id = CIPHER_ID_AES;
    int64_t n = nthreads > 0 ? nthreads : os_get_cpu_num();
    if (n < 1)
        n = 1;
    if (n > kMaxThreads)
        n = kMaxThreads;
    thread_pool_param param{static_cast<int32_t>(n), "cipher_thread_pool", nullptr, kWorkerSpinUs};
    ctx->pool = thread_pool_init(&param);
    if (ctx->pool == nullptr) {
        log_err("thread_pool_init failed\n");
        os_free_align(ctx->key);
        os_free(ctx);
        return nullptr;
    }
    ctx->nthreads = param.nthreads;
    ctx->items =
        static_cast<cipher_bs_item*>(os_calloc(static_cast<uint64_t>(ctx->nthreads),
                                               sizeof(cipher_bs_item)));
    if (ctx->items == nullptr ||
        pool_run_init(&ctx->run, ctx->pool, cipher_bs_run_item, nullptr,
                      static_cast<uint32_t>(ctx->nthreads)) != 0) {
        cipher_bs_close(ctx);
        return nullptr;
    }
    return ctx;
}

int32_t cipher_bs_pieces(const cipher_bs_ctx* ctx) {
    const uint64_t pace = ctx->pace_ps.load(std::memory_order_relaxed);
    const uint64_t one = ctx->one_ps.load(std::memory_order_relaxed);
    if (pace == 0 || one == 0)
        return ctx->nthreads;
    // Each of n pieces takes one/n per byte: the fewest n with one/n <= pace.
    const uint64_t n = (one + pace - 1) / pace;
    return n < 1 ? 1 : (n > static_cast<uint64_t>(ctx->nthreads) ? ctx->nthreads
                                                                  : static_cast<int32_t>(n));
}

void cipher_bs_pace(cipher_bs_ctx* ctx, int64_t ns, uint64_t bytes) {
    chk_assert(ctx != nullptr, );
    uint64_t ps = 0;
    if (ns > 0 && bytes > 0) {
        ps = static_cast<uint64_t>(ns) * 1000 / bytes;
        if (ps == 0)
            ps = 1;
    }
    const uint64_t was = ctx->pace_ps.exchange(ps, std::memory_order_relaxed);
    if (was == 0 && ps != 0 && ctx->one_ps.load(std::memory_order_relaxed) == 0)
        ctx->calib.store(kCalibCalls, std::memory_order_relaxed);
}

cipher_bs_ctx* cipher_bs_open(const char* name) {
    return cipher_bs_open2(name, 0);
}

int32_t cipher_setkey(cipher_bs_ctx* ctx, const void* key) {
    chk_assert(ctx != nullptr && ctx->key != nullptr && key != nullptr, -1);
    if (cipher_core_setkey(ctx->id, static_cast<const uint8_t*>(key), ctx->key) != 0)
        return -1;
    ctx->keyed = 1;
    return 0;
}

int32_t cipher_setkey2(cipher_bs_ctx* ctx, const void* key, size_t key_len) {
    chk_assert(key != nullptr || key_len == 0, -1);
    uint8_t buf[CIPHER_KEY_SIZE] = {};
    if (key_len > 0)
        memcpy(buf, key, key_len < sizeof(buf) ? key_len : sizeof(buf));
    int32_t ret = cipher_setkey(ctx, buf);
    explicit_bzero(buf, sizeof(buf));
    return ret;
}

int32_t cipher_setkey_wipe(cipher_bs_ctx* ctx, void* key, size_t key_len) {
    int32_t ret = cipher_setkey2(ctx, key, key_len);
    if (key != nullptr && key_len > 0)
        explicit_bzero(key, key_len);
    return ret;
}

cipher_bs_ctx* cipher_bs_open_key(const char* name, const void* key, size_t key_len,
                                  int32_t nthreads) {
    cipher_bs_ctx* ctx = cipher_bs_open2(name, nthreads);
    if (ctx == nullptr)
        return nullptr;
    if (cipher_setkey2(ctx, key, key_len) != 0) {
        cipher_bs_close(ctx);
        return nullptr;
    }
    return ctx;
}

void cipher_bs_encrypt(cipher_bs_ctx* ctx, int64_t offset, void* buf, uint64_t length) {
    crypt_entry(ctx, offset, buf, buf, length, 1);
}

void cipher_bs_decrypt(cipher_bs_ctx* ctx, int64_t offset, void* buf, uint64_t length) {
    crypt_entry(ctx, offset, buf, buf, length, 0);
}

void cipher_bs_encrypt2(cipher_bs_ctx* ctx, int64_t offset, const void* in, void* out,
                        uint64_t length) {
    crypt_entry(ctx, offset, in, out, length, 1);
}

void cipher_bs_decrypt2(cipher_bs_ctx* ctx, int64_t offset, const void* in, void* out,
                        uint64_t length) {
    crypt_entry(ctx, offset, in, out, length, 0);
}

int32_t cipher_bs_close(cipher_bs_ctx* ctx) {
    if (ctx == nullptr)
        return 0;
    pool_run_destroy(&ctx->run);
    if (ctx->pool != nullptr)
        thread_ctx_exit(ctx->pool);
    ctx->pool = nullptr;
    os_free(ctx->items);
    if (ctx->key != nullptr) {
        explicit_bzero(ctx->key, sizeof(cipher_key_area));
        os_free_align(ctx->key);
    }
    ctx->~cipher_bs_ctx();
    explicit_bzero(static_cast<void*>(ctx), sizeof(*ctx));
    os_free(ctx);
    return 0;
}
