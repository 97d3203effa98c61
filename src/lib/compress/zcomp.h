// Block compression methods: a fixed table of methods ("none", "lz4") and a per-user context
// that opens one of them by name or by number and packs or unpacks whole blocks in memory.
#pragma once

#include <cstdint>

// Method numbers; the value stored as pack_type in zqz headers and exchanged as compression id.
enum : uint32_t {
    ZCOMP_NONE = 0,
    ZCOMP_LZ4 = 1,
};

// One row of the method table (static, read-only).
struct zcomp_method {
    const char* name;  // compared case-sensitively
    uint32_t id;
    // Per-handle state; NULL means failure.
    void* (*create)(const void* param);
    void (*destroy)(void* state);
    // Both return the output length, 0 or a negative value on failure; never write beyond dstcap.
    int64_t (*pack)(void* state, const void* src, uint64_t srclen, void* dst, uint64_t dstcap);
    int64_t (*unpack)(void* state, const void* src, uint64_t srclen, void* dst, uint64_t dstcap);
};

// The table, searched in order.
inline constexpr int ZCOMP_METHOD_COUNT = 2;
extern const zcomp_method zcomp_methods[ZCOMP_METHOD_COUNT];

// An open method: its row and the state its create returned.
struct zcomp_handle {
    const zcomp_method* method;
    void* state;
};

// Compression context, embedded by value in its user; starts zeroed.
struct zcomp_ctx {
    zcomp_handle* handle;  // NULL while closed
    char name[16];         // method to open by name; empty: the id selects it
    int32_t id;            // in: method number when name is empty; out: the method opened
    uint8_t param[16];     // creation parameter, passed by address (unused by both methods)
};

// Start-up hook of the table; nothing to prepare. Always 0.
int32_t zcomp_init();
// (Re)opens the context's method: the name when set, else the id. 0, or -1 (context closed).
int32_t zcomp_open_ex(zcomp_ctx* ctx);
// Releases the method state; the context is closed afterwards. Always 0.
int32_t zcomp_close_ex(zcomp_ctx* ctx);
// Packs one block: compressed length, 0 when it does not fit (lz4), -1 without an open method.
int64_t sdcomp_pack(zcomp_ctx* ctx, const void* src, uint64_t srclen, void* dst, uint64_t dstcap);
// Unpacks one block: decompressed length, negative on corrupt input or too small a destination,
// -1 without an open method.
int64_t sdcomp_unpack(zcomp_ctx* ctx, const void* src, uint64_t srclen, void* dst, uint64_t dstcap);
// Worst-case compressed size of n bytes (the LZ4 bound); 0 when n > 0x7E000000.
uint32_t zcomp_bound(uint32_t n);

// ---- lower level: the table and handles ----

zcomp_handle* zcomp_find_name(const char* name, const void* param);
zcomp_handle* zcomp_find_id(uint32_t id, const void* param);
zcomp_handle* zcomp_handle_new(const zcomp_method* row, const void* param);
void zcomp_handle_free(zcomp_handle* handle);
uint32_t zcomp_handle_id(const zcomp_handle* handle);
int64_t zcomp_handle_pack(zcomp_handle* handle, const void* src, uint64_t srclen, void* dst,
                          uint64_t dstcap);
int64_t zcomp_handle_unpack(zcomp_handle* handle, const void* src, uint64_t srclen, void* dst,
                            uint64_t dstcap);
