// The process-wide logger.
#pragma once

#include <cstdint>

struct log2_ctx;

enum : int32_t {
    LOG2_CRIT = 2,
    LOG2_ERR = 3,
    LOG2_WARN = 4,
    LOG2_NOTI = 5,
    LOG2_INFO = 6,
    LOG2_DBG = 7,
    LOG2_VERB = 8,
};

enum : int32_t {
    LOG2_ERRNO = 0x100,
    LOG2_NOEXIT = 0x200,
    LOG2_BSV = 0x400,
    LOG2_BSV_ONLY = 0x800,
};

int32_t log2_printf(log2_ctx* ctx, int32_t level, const char* tag, const char* file, int32_t line,
                    const char* func, const char* fmt, ...) __attribute__((format(printf, 7, 8)));

// Call-site helpers: the including source file defines LOG_TAG ("pal", "conf", ...).
#define LOG2(level, tag, ...) log2_printf(nullptr, (level), (tag), __FILE__, __LINE__, __func__, __VA_ARGS__)
#define log_crit(...) LOG2(LOG2_CRIT, LOG_TAG, __VA_ARGS__)
#define log_err(...) LOG2(LOG2_ERR, LOG_TAG, __VA_ARGS__)
#define log_warn(...) LOG2(LOG2_WARN, LOG_TAG, __VA_ARGS__)
#define log_noti(...) LOG2(LOG2_NOTI, LOG_TAG, __VA_ARGS__)
#define log_info(...) LOG2(LOG2_INFO, LOG_TAG, __VA_ARGS__)
#define log_dbg(...) LOG2(LOG2_DBG, LOG_TAG, __VA_ARGS__)
#define log_verb(...) LOG2(LOG2_VERB, LOG_TAG, __VA_ARGS__)
