// The integer clamp check and the operations of the tagged number value2.
#include <cmath>
#include <cstdint>

#include "libpal/basic/pal_err.h"
#include "libpal/utils/pal_utils.h"

// Checks integer settings against limits, and reads or negates a tagged number by switching on its
// type code. Integer negation runs in unsigned arithmetic and doubles are range-checked before a
// cast, so extreme values have defined results. An unknown type code is logged with a stack dump
// and reported through the return value, and the number stays unchanged.
#define LOG_TAG "pal"
#include "liblog/log2.h"

int32_t var_int_check(int32_t value, const char* name, int32_t min, int32_t max, int32_t fix)
{
    if (value < min) {
        if (name != nullptr) {
            log_warn("[%s]=%d < min=%d fix=%d", name, value, min, fix);
        }
        return fix;
    }
    // A max of 0 switches the upper check off. fix itself is not compared with the limits.
    if (max != 0 && value > max) {
        if (name != nullptr) {
            log_warn("[%s]=%d > max=%d fix=%d", name, value, max, fix);
        }
        return fix;
    }
    return value;
}

namespace {

// Truncation toward zero without the undefined cases of a plain cast.
uint64_t double_to_u64(double d)
{
    if (std::isnan(d)) {
        return 0;
    }
    if (d < 0) {
        // -2^63 is exact as a double, so everything above it fits int64_t after truncation: -1.5
        // becomes -1, then all ones as u64.
        if (d <= -9223372036854775808.0) {
            return static_cast<uint64_t>(INT64_MIN);
        }
        return static_cast<uint64_t>(static_cast<int64_t>(d));
    }
    // The bound is 2^64, because UINT64_MAX itself has no exact double.
    if (d >= 18446744073709551616.0) {
        return UINT64_MAX;
    }
    return static_cast<uint64_t>(d);
}

}  // namespace

uint64_t value2_get_u64(const value2* value)
{
    switch (value->type) {
    case VALUE_TYPE_I32:
        return static_cast<uint64_t>(static_cast<int64_t>(value->v.i32));
    case VALUE_TYPE_U32:
        return value->v.u32;
    case VALUE_TYPE_I64:
        return static_cast<uint64_t>(value->v.i64);
    case VALUE_TYPE_U64:
        return value->v.u64;
    case VALUE_TYPE_DOUBLE:
        return double_to_u64(value->v.d);
    default:
        log_err("unsupport type=%d\n", static_cast<int>(value->type));
        pl_dump_stack();
        return UINT64_MAX;
    }
}

int32_t value2_minus(value2* value)
{
    switch (value->type) {
    case VALUE_TYPE_I32: {
        // The sign is read before the value is overwritten. -2 still means the negation was done:
        // -5 becomes 5 and returns -2.
        const bool neg = value->v.i32 < 0;
        // Negation modulo 2^32: INT32_MIN stays as it is instead of overflowing.
        value->v.i32 = static_cast<int32_t>(0u - static_cast<uint32_t>(value->v.i32));
        return neg ? -2 : 0;
    }
    case VALUE_TYPE_I64: {
        const bool neg = value->v.i64 < 0;
        value->v.i64 = static_cast<int64_t>(0ull - static_cast<uint64_t>(value->v.i64));
        return neg ? -2 : 0;
    }
    case VALUE_TYPE_DOUBLE: {
        // Negative zero and NaN do not compare below 0, so both return 0.
        const bool neg = value->v.d < 0;
        value->v.d = -value->v.d;
        return neg ? -2 : 0;
    }
    case VALUE_TYPE_U32:
        value->v.u32 = 0u - value->v.u32;
        return 0;
    case VALUE_TYPE_U64:
        value->v.u64 = 0ull - value->v.u64;
        return 0;
    default:
        log_err("unsupport type=%d\n", static_cast<int>(value->type));
        pl_dump_stack();
        return -1;
    }
}
