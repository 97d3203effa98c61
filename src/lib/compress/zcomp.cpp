// The block compression table and the compression context.
#define LOG_TAG "zcomp"

#include "compress/zcomp.h"

#include <climits>
#include <cstring>

#include <lz4.h>

#include "libpal/basic/pal_mem.h"

namespace {

// ---- "none": blocks are stored byte for byte ----

// A fixed non-null state; nothing is allocated.
char g_none_marker;

// zcomp_handle_new treats a NULL state as failure, so this method returns a marker address
// although it needs no state. none_destroy has nothing to release.
void* none_create(const void* param) {
    (void)param;
    return &g_none_marker;
}

void none_destroy(void* state) { (void)state; }

// Copies the block; a source longer than the destination is refused rather than cut.
int64_t none_copy(void* state, const void* src, uint64_t srclen, void* dst, uint64_t dstcap) {
    (void)state;
    if (srclen > dstcap || srclen > static_cast<uint64_t>(INT64_MAX)) return -1;
    // src and dst may overlap. An empty block skips the call, so its pointers are not used.
    if (srclen > 0) std::memmove(dst, src, srclen);
    return static_cast<int64_t>(srclen);
}

// ---- "lz4": LZ4 block format, one library state per open ----

void* lz4_create(const void* param) {
    (void)param;
    // The stream object serves as work memory for lz4_pack; unpacking does not use it.
    return LZ4_createStream();
}

void lz4_destroy(void* state) {
    if (state != nullptr) LZ4_freeStream(static_cast<LZ4_stream_t*>(state));
}

// The library takes int lengths: a source above INT_MAX is refused, a destination above it is
// used only up to INT_MAX bytes (never more than it holds).
int lz4_cap(uint64_t dstcap) { return dstcap > INT_MAX ? INT_MAX : static_cast<int>(dstcap); }

int64_t lz4_pack(void* state, const void* src, uint64_t srclen, void* dst, uint64_t dstcap) {
    if (srclen > INT_MAX) return -1;
    // LZ4 sets the state up afresh on each call, so blocks do not depend on one another, but two
    // packs must not use one handle at the same time. The last argument is the acceleration:
    // higher is faster and compresses less. The result is 0 when the output does not fit.
    int r = LZ4_compress_fast_extState(state, static_cast<const char*>(src), static_cast<char*>(dst),
                                       static_cast<int>(srclen), lz4_cap(dstcap), 17);
    return r;
}

int64_t lz4_unpack(void* state, const void* src, uint64_t srclen, void* dst, uint64_t dstcap) {
    (void)state;
    if (srclen > INT_MAX) return -1;
    // Stays within both lengths and returns a negative value for malformed input or a destination
    // that is too small.
    int r = LZ4_decompress_safe(static_cast<const char*>(src), static_cast<char*>(dst),
                                static_cast<int>(srclen), lz4_cap(dstcap));
    return r;
}

}  // namespace

// Lookups compare the name and id fields, so a row's index need not equal its id. A new row also
// needs ZCOMP_METHOD_COUNT raised.
const zcomp_method zcomp_methods[ZCOMP_METHOD_COUNT] = {
    {.name = "none", .id = ZCOMP_NONE, .create = none_create, .destroy = none_destroy,
     .pack = none_copy, .unpack = none_copy},
    {.name = "lz4", .id = ZCOMP_LZ4, .create = lz4_create, .destroy = lz4_destroy,
     .pack = lz4_pack, .unpack = lz4_unpack},
};

int32_t zcomp_init() { return 0; }

zcomp_handle* zcomp_handle_new(const zcomp_method* row, const void* param) {
    if (row == nullptr) return nullptr;
    auto* h = static_cast<zcomp_handle*>(os_malloc0(sizeof(zcomp_handle)));
    if (h == nullptr) return nullptr;
    h->method = row;
    h->state = row->create(param);
    if (h->state == nullptr) {
        os_free(h);
        return nullptr;
    }
    return h;
}

// NULL is accepted, which lets zcomp_close_ex run on a closed context. The state goes first
// because it is reached through the handle.
void zcomp_handle_free(zcomp_handle* handle) {
    if (handle == nullptr) return;
    handle->method->destroy(handle->state);
    os_free(handle);
}

uint32_t zcomp_handle_id(const zcomp_handle* handle) { return handle->method->id; }

// Requires an open handle; sdcomp_pack makes that test for users of a context.
int64_t zcomp_handle_pack(zcomp_handle* handle, const void* src, uint64_t srclen, void* dst,
                          uint64_t dstcap) {
    return handle->method->pack(handle->state, src, srclen, dst, dstcap);
}

int64_t zcomp_handle_unpack(zcomp_handle* handle, const void* src, uint64_t srclen, void* dst,
                            uint64_t dstcap) {
    return handle->method->unpack(handle->state, src, srclen, dst, dstcap);
}

// NULL means an unknown name or a failed creation; the caller cannot tell them apart.
zcomp_handle* zcomp_find_name(const char* name, const void* param) {
    if (name == nullptr) return nullptr;
    for (const zcomp_method& m : zcomp_methods)
        if (std::strcmp(m.name, name) == 0) return zcomp_handle_new(&m, param);
    return nullptr;
}

zcomp_handle* zcomp_find_id(uint32_t id, const void* param) {
    for (const zcomp_method& m : zcomp_methods)
        if (m.id == id) return zcomp_handle_new(&m, param);
    return nullptr;
}

int32_t zcomp_open_ex(zcomp_ctx* ctx) {
    if (ctx == nullptr) return -1;
    // Releases an earlier method before reopening. handle must therefore be NULL or valid on
    // entry, which is why a new context has to be zeroed.
    zcomp_close_ex(ctx);
    // The name field may fill all 16 bytes; never read past it.
    char name[sizeof(ctx->name) + 1];
    std::memcpy(name, ctx->name, sizeof(ctx->name));
    name[sizeof(ctx->name)] = '\0';
    if (name[0] != '\0')
        ctx->handle = zcomp_find_name(name, ctx->param);
    else
        ctx->handle = zcomp_find_id(static_cast<uint32_t>(ctx->id), ctx->param);
    if (ctx->handle == nullptr) return -1;
    // Stores the number of the method really opened: name "lz4" with id 0 leaves id 1.
    ctx->id = static_cast<int32_t>(zcomp_handle_id(ctx->handle));
    return 0;
}

// name and id stay, so the context can be opened again.
int32_t zcomp_close_ex(zcomp_ctx* ctx) {
    if (ctx == nullptr) return 0;
    zcomp_handle_free(ctx->handle);
    ctx->handle = nullptr;
    return 0;
}

int64_t sdcomp_pack(zcomp_ctx* ctx, const void* src, uint64_t srclen, void* dst, uint64_t dstcap) {
    if (ctx == nullptr || ctx->handle == nullptr) return -1;
    return zcomp_handle_pack(ctx->handle, src, srclen, dst, dstcap);
}

int64_t sdcomp_unpack(zcomp_ctx* ctx, const void* src, uint64_t srclen, void* dst, uint64_t dstcap) {
    if (ctx == nullptr || ctx->handle == nullptr) return -1;
    return zcomp_handle_unpack(ctx->handle, src, srclen, dst, dstcap);
}

// Beyond LZ4's input limit the result is 0, so test for that before sizing a buffer. For n = 65536
// it is 65536 + 257 + 16 = 65809.
uint32_t zcomp_bound(uint32_t n) {
    if (n > 0x7E000000u) return 0;
    return n + n / 255u + 16u;
}
