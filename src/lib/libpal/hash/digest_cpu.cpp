// Choice of the compression functions: the processor's SHA extensions for SHA-1 and SHA-256 when
// it has them, a BMI1/BMI2 build of the portable code when it has those, the plain portable code
// otherwise (or when a test or a measurement lowers the level).
#include <atomic>

#include <cpuid.h>

#include "libpal/hash/digest_int.h"
#include "libpal/hash/pal_digest.h"

namespace {

struct cpu_features {
    bool sha_ni = false;
    bool bmi2 = false;
};

cpu_features detect()
{
    cpu_features f;
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (!__get_cpuid(1, &a, &b, &c, &d))
        return f;
    const bool ssse3 = (c & (1u << 9)) != 0;
    const bool sse41 = (c & (1u << 19)) != 0;
    if (!__get_cpuid_count(7, 0, &a, &b, &c, &d))
        return f;
    f.sha_ni = ssse3 && sse41 && (b & (1u << 29)) != 0;
    f.bmi2 = (b & (1u << 3)) != 0 && (b & (1u << 8)) != 0;
    return f;
}

const cpu_features& features()
{
    static const cpu_features f = detect();
    return f;
}

std::atomic<int> g_level{PL_DIGEST_ACCEL_ALL};

}  // namespace

bool pl_digest_have_sha_ni()
{
    return features().sha_ni;
}

bool pl_digest_have_bmi2()
{
    return features().bmi2;
}

void pl_digest_set_accel(int level)
{
    g_level.store(level, std::memory_order_relaxed);
}

bool pl_digest_int::use_sha_ni()
{
    return g_level.load(std::memory_order_relaxed) >= PL_DIGEST_ACCEL_ALL && features().sha_ni;
}

bool pl_digest_int::use_bmi2()
{
    return g_level.load(std::memory_order_relaxed) >= PL_DIGEST_ACCEL_BMI2 && features().bmi2;
}

bool pl_digest_int::use_all()
{
    return g_level.load(std::memory_order_relaxed) >= PL_DIGEST_ACCEL_ALL;
}
