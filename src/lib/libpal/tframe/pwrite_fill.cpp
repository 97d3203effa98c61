// Pattern writer: one prepared buffer of a byte value or of random data, written over a range.
#define LOG_TAG "pal"

#include "libpal/tframe/pwrite_fill.h"

#include <algorithm>
#include <cstring>

#include "libpal/basic/pal_err.h"
#include "libpal/basic/pal_mem.h"
#include "libpal/memory/pal_memory.h"
#include "libpal/os/pal_file.h"
#include "liblog/log2.h"

// Prepares one buffer with a fill pattern and writes it chunk by chunk over a byte range.
// pwritex_init has to succeed before pwritex_exec, which refuses a record without a buffer. Init
// leaves write, vperror and errp alone, so the caller sets them in the record, errp before init if
// a refusal is to be reported.
pwritex_ctx* pwritex_new() { return static_cast<pwritex_ctx*>(os_malloc0(sizeof(pwritex_ctx))); }

void pwritex_free(pwritex_ctx* ctx) {
    if (ctx == nullptr) return;
    os_free(ctx->buffer);
    os_free(ctx);
}

int32_t pwritex_init(pwritex_ctx* ctx, void* user, int32_t fill, uint64_t len) {
    chk_assert(ctx != nullptr, -1);
    // Pointer and length are cleared along with the old buffer, so after a failed init
    // pwritex_exec refuses the record and pwritex_free does not free the buffer twice.
    os_free(ctx->buffer);
    ctx->buffer = nullptr;
    ctx->buffer_len = 0;
    if (fill < 0 || fill > PWRITEX_FILL_RANDOM || len == 0) {
        if (ctx->errp != nullptr)
            ERRP_SET(ctx->errp, -2, "pattern fill=%d len=%llu refused", fill, (unsigned long long)len);
        return -1;
    }
    ctx->buffer = static_cast<uint8_t*>(os_malloc(len));
    if (ctx->buffer == nullptr) {
        if (ctx->errp != nullptr) ERRP_SET0(ctx->errp, -8);
        return -1;
    }
    ctx->user = user;
    ctx->fill = fill;
    ctx->buffer_len = len;
    // For random data the buffer stays unset here; pwritex_exec fills the part it needs before
    // each write.
    if (fill < PWRITEX_FILL_RANDOM) std::memset(ctx->buffer, fill, len);
    return 0;
}

int64_t pwritex_exec(pwritex_ctx* ctx, uint64_t offset, uint64_t len) {
    chk_assert(ctx != nullptr, -1);
    if (ctx->buffer == nullptr || ctx->buffer_len == 0) {
        if (ctx->errp != nullptr) ERRP_SET(ctx->errp, -2, "pattern writer not prepared");
        return -1;
    }
    uint64_t end = 0;
    // The end may not wrap, and must fit the signed offset that os_file_pwrit takes.
    if (__builtin_add_overflow(offset, len, &end) || end > static_cast<uint64_t>(INT64_MAX)) {
        if (ctx->errp != nullptr)
            ERRP_SET(ctx->errp, -2, "pattern range offset=%llu len=%llu out of bounds", (unsigned long long)offset,
                     (unsigned long long)len);
        return -1;
    }
    uint64_t pos = offset;
    int64_t written = 0;
    while (pos < end) {
        // With a 4096-byte buffer, 10000 bytes go out as 4096, 4096 and 1808.
        uint64_t n = std::min(end - pos, ctx->buffer_len);
        if (ctx->fill == PWRITEX_FILL_RANDOM) memory_random(ctx->buffer, static_cast<int64_t>(n));
        int64_t r;
        if (ctx->write != nullptr) {
            r = ctx->write(ctx->user, ctx->buffer, n, pos);
            // An error returns -1 even when earlier chunks were written; their count is lost.
            if (r < 0) {
                if (ctx->vperror != nullptr && ctx->errp != nullptr) ctx->vperror(ctx->user, ctx->errp);
                return -1;
            }
        } else {
            r = os_file_pwrit(static_cast<os_file*>(ctx->user), ctx->buffer, n, static_cast<int64_t>(pos));
            if (r < 0) {
                if (ctx->errp != nullptr) os_file_last_vperror(ctx->user, ctx->errp);
                return -1;
            }
        }
        if (static_cast<uint64_t>(r) > n) {
            if (ctx->errp != nullptr)
                ERRP_SET(ctx->errp, -1, "write at %llu returned %lld for %llu bytes", (unsigned long long)pos,
                         (long long)r, (unsigned long long)n);
            return -1;
        }
        written += r;
        // A short write ends the call with the bytes written so far.
        if (static_cast<uint64_t>(r) < n) return written;
        // Only a full chunk gets here, a write of 0 bytes having returned above, so the loop moves
        // forward each time.
        pos += static_cast<uint64_t>(r);
    }
    return written;
}
