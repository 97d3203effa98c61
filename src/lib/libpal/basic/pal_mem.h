// Memory allocation hooks and thin wrappers over them.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

struct pl_alloc_hooks {
    void* (*malloc_hook)(uint64_t size);
    void* (*realloc_hook)(void* ptr, uint64_t size);
    void (*free_hook)(void* ptr);
};

void* os_malloc(uint64_t size);
void os_free(void* ptr);
void* os_malloc0(uint64_t size);
void* os_calloc(uint64_t count, uint64_t size);
void* os_realloc(void* ptr, uint64_t size);
void* os_realloc0(void* ptr, uint64_t size);
void* os_memdup(const void* src, uint64_t len);
char* os_strdup(const char* text);
int os_vsnprintf(char* buf, size_t size, const char* fmt, va_list ap) __attribute__((format(printf, 3, 0)));
// Allocation function of os_vasprintf_imp: receives the caller's user value and the size.
using os_alloc_fn = void* (*)(void* user, uint64_t size);
// Formats into a new block from alloc (freed with os_free on a failed second pass); returns the
// length, or -1 with *out NULL.
int os_vasprintf_imp(char** out, const char* fmt, va_list ap, os_alloc_fn alloc, void* user)
    __attribute__((format(printf, 2, 0)));
int os_vasprintf(char** out, const char* fmt, va_list ap) __attribute__((format(printf, 2, 0)));
int os_asprintf(char** out, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void* os_malloc_align(uint64_t size, uint64_t alignment);
void* os_malloc0_align(uint64_t size, uint64_t alignment);
void os_free_align(void* ptr);
