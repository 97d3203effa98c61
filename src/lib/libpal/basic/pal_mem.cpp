// Memory allocation hooks and the thin wrappers every module allocates through.
#include "libpal/basic/pal_mem.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "libpal/basic/pal_err.h"

// Allocations made here pass through one constant table of three hooks, so a failed malloc or
// realloc is logged with a call stack in one place and callers only test for NULL. Zeroing,
// copying and formatting helpers build on os_malloc, and their plain blocks go back through
// os_free. Aligned blocks are a separate family: the returned pointer lies inside a larger block,
// so it must be released with os_free_align.
#define LOG_TAG "pal"
#include "liblog/log2.h"

namespace {

void* _malloc(uint64_t size)
{
    void* ptr = malloc(size);
    if (ptr == nullptr) {
        log_err("size=%lu malloc failed\n", size);
        pl_dump_stack();
    }
    return ptr;
}

// On failure the result is NULL and the old block stays valid and owned by the caller, so keep the
// old pointer until the result is checked.
void* _realloc(void* ptr, uint64_t size)
{
    // realloc(ptr, 0) may free the block and return NULL, which callers would read as a failure
    // with the old block still theirs; ask for one byte instead so the result is always a block.
    void* np = realloc(ptr, size != 0 ? size : 1);
    if (np == nullptr) {
        log_err("ptr=%p size=%lu realloc failed\n", ptr, size);
        pl_dump_stack();
    }
    return np;
}

void _free(void* ptr)
{
    free(ptr);
}

// The process-wide hooks hold their defaults for the life of the process.
const pl_alloc_hooks g_alloc_hooks = {
    .malloc_hook = _malloc,
    .realloc_hook = _realloc,
    .free_hook = _free,
};

// Gives os_malloc the os_alloc_fn shape that os_vasprintf_imp expects; user is ignored.
void* malloc_user_adapter(void* user, uint64_t size)
{
    return os_malloc(size);
}

}  // namespace

void* os_malloc(uint64_t size)
{
    return g_alloc_hooks.malloc_hook(size);
}

void os_free(void* ptr)
{
    g_alloc_hooks.free_hook(ptr);
}

void* os_malloc0(uint64_t size)
{
    void* ptr = os_malloc(size);
    if (ptr != nullptr) {
        memset(ptr, 0, size);
    }
    return ptr;
}

void* os_calloc(uint64_t count, uint64_t size)
{
    uint64_t total = 0;
    // A wrapped product would give a block far smaller than asked for: 2^33 items of 2^31 bytes
    // come to 2^64, which wraps to 0. This path returns NULL without logging.
    if (__builtin_mul_overflow(count, size, &total)) {
        return nullptr;
    }
    return os_malloc0(total);
}

void* os_realloc(void* ptr, uint64_t size)
{
    return g_alloc_hooks.realloc_hook(ptr, size);
}

void* os_realloc0(void* ptr, uint64_t size)
{
    // The old size is not passed in, so bytes gained by growth have indeterminate contents.
    log_err("_realloc not support extend mem clear 0");
    return os_realloc(ptr, size);
}

void* os_memdup(const void* src, uint64_t len)
{
    void* ptr = os_malloc(len);
    // With len 0 the copy is skipped, so src may then be NULL.
    if (ptr != nullptr && len != 0) {
        memcpy(ptr, src, len);
    }
    return ptr;
}

char* os_strdup(const char* text)
{
    if (text == nullptr) {
        return nullptr;
    }
    const uint64_t len = strlen(text) + 1;
    // Length, terminator included, from 32 MiB up is only reported; the copy still goes ahead. The
    // logged value is capped because %d takes an int.
    if (len >= 0x2000000) {
        log_err("len=%d, str is too long, may invalid", len > INT32_MAX ? INT32_MAX : static_cast<int>(len));
        pl_dump_stack();
    }
    return static_cast<char*>(os_memdup(text, len));
}

int os_vsnprintf(char* buf, size_t size, const char* fmt, va_list ap)
{
    return vsnprintf(buf, size, fmt, ap);
}

int os_vasprintf_imp(char** out, const char* fmt, va_list ap, os_alloc_fn alloc, void* user)
{
    *out = nullptr;
    // Each vsnprintf pass uses up its list, so both work on copies of ap. The first pass only
    // measures: "%d" with 42 gives need 2, so 3 bytes are allocated.
    va_list ap2;
    va_copy(ap2, ap);
    const int need = vsnprintf(nullptr, 0, fmt, ap2);
    va_end(ap2);
    if (need < 0) {
        log_err("fmt=[%s] vsnprintf failed\n", fmt);
        pl_dump_stack();
        return -1;
    }
    char* block = static_cast<char*>(alloc(user, static_cast<uint64_t>(need) + 1));
    if (block == nullptr) {
        return -1;
    }
    va_copy(ap2, ap);
    const int got = vsnprintf(block, static_cast<size_t>(need) + 1, fmt, ap2);
    va_end(ap2);
    // The arguments are read twice, so a text that grew in between would be cut off; got > need
    // catches that.
    if (got < 0 || got > need) {
        log_err("fmt=[%s] vsnprintf failed\n", fmt);
        pl_dump_stack();
        os_free(block);
        return -1;
    }
    *out = block;
    return got;
}

int os_vasprintf(char** out, const char* fmt, va_list ap)
{
    return os_vasprintf_imp(out, fmt, ap, malloc_user_adapter, nullptr);
}

int os_asprintf(char** out, const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    const int ret = os_vasprintf(out, fmt, ap);
    va_end(ap);
    return ret;
}

void* os_malloc_align(uint64_t size, uint64_t alignment)
{
    // Zero needs its own test, since 0 & (0 - 1) is 0 and would pass as a power of two.
    if (alignment == 0 || (alignment & (alignment - 1)) != 0) {
        log_err("align=%lu is not a power of two\n", alignment);
        pl_dump_stack();
        return nullptr;
    }
    uint64_t total = 0;
    // The aligned address is at most alignment + 7 bytes past the raw start, so this total covers
    // the worst case.
    if (__builtin_add_overflow(size, alignment, &total) || __builtin_add_overflow(total, 7, &total)) {
        log_err("size=%lu align=%lu too large\n", size, alignment);
        pl_dump_stack();
        return nullptr;
    }
    void* raw = os_malloc(total);
    if (raw == nullptr) {
        return nullptr;
    }
    // First multiple of the alignment at least 8 bytes past the raw start; the raw address
    // goes into the 8 bytes just before it.
    const uintptr_t start = reinterpret_cast<uintptr_t>(raw);
    // With alignment 64, size 100 and raw 0x1010: 0x1010 + 71 = 0x1057, rounded down to 0x1040.
    // The raw address is kept at 0x1038, and the data ends at 0x10a4, inside the 171-byte block.
    const uintptr_t aligned = (start + 8 + alignment - 1) & ~static_cast<uintptr_t>(alignment - 1);
    memcpy(reinterpret_cast<void*>(aligned - 8), &raw, sizeof(raw));
    return reinterpret_cast<void*>(aligned);
}

void* os_malloc0_align(uint64_t size, uint64_t alignment)
{
    void* ptr = os_malloc_align(size, alignment);
    if (ptr != nullptr) {
        memset(ptr, 0, size);
    }
    return ptr;
}

// Takes only pointers from the aligned allocators; for others the 8 bytes before ptr hold no raw
// address.
void os_free_align(void* ptr)
{
    if (ptr == nullptr) {
        return;
    }
    void* raw = nullptr;
    memcpy(&raw, static_cast<char*>(ptr) - 8, sizeof(raw));
    os_free(raw);
}
