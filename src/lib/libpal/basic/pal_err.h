// Status codes, the error record and internal checks.
#pragma once

#include <cstdint>

// The error record every fallible call fills. A plain value, copied whole.
struct errp {
    const char* file;   // source path of the module that filled it (not owned)
    const char* func;   // function that filled it (not owned)
    int32_t line;
    int32_t code;       // status code
    char msg[4096];     // empty means the catalogue text of code
};

void errp_init(errp* errp, const char* file, int32_t line, const char* func, int32_t code,
               const char* fmt, ...) __attribute__((format(printf, 6, 7)));
const char* errp2str(const errp* errp);
void errp_copy(errp* dst, const errp* src);

// Fill an error record at the place where the failure is understood.
#define ERRP_SET(e, code, ...) errp_init((e), __FILE__, __LINE__, __func__, (code), __VA_ARGS__)
#define ERRP_SET0(e, code) errp_init((e), __FILE__, __LINE__, __func__, (code), nullptr)

const char* verr2str(int32_t code);
int32_t os_verr_get(int eno);
int verr_2_posix(int32_t code);
void os_set_errno_verr(int32_t code);
void os_set_errno_verr2(int32_t code);
const char* os_last_error_str();
const char* os_file_last_error_str();
char* os_errno_2_str(int eno, char* buf, int32_t len);

// Source of the call-stack text that pl_dump_stack logs. Until the process layer installs its
// own, the text is "release no stack info". NULL restores that default.
using pl_stack_text_fn = const char* (*)();
void pl_set_stack_text_fn(pl_stack_text_fn fn);

void pl_dump_stack();
[[noreturn]] void pl_assert_abort();

// Soft check: logs the expression and the stack, returns the function's failure value.
// Needs LOG_TAG defined by the including source file.
#define chk_assert(expr, ret)                                               \
    do {                                                                    \
        if (!(expr)) {                                                      \
            log_err("expr[%s]: chk_assert failed\n", #expr);                \
            pl_dump_stack();                                                \
            return ret;                                                     \
        }                                                                   \
    } while (0)

// Hard check: an invariant only a programming error breaks; ends the process.
#define hard_assert(expr)                                                   \
    do {                                                                    \
        if (!(expr)) {                                                      \
            log_err("expr[%s]: assert failed\n", #expr);                    \
            pl_assert_abort();                                              \
        }                                                                   \
    } while (0)
