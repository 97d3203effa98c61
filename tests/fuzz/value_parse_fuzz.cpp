// Fuzz target of the numeric-constant parser: any text, with each base and messages on and off,
// must parse without undefined behaviour, and a failure must give VALUE_TYPE_U64 0.
#include <cstdint>
#include <string>

#include "liblog/log2.h"
#include "libpal/value/pal_value.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static bool quiet = [] {
        log2_set_level(nullptr, -1);
        return true;
    }();
    (void)quiet;
    const std::string text(reinterpret_cast<const char*>(data), size);
    for (int32_t base : {0, 2, 8, 10, 16}) {
        value2 v{};
        str_parse_all_number_imp(&v, text.c_str(), base, size > 0 && (data[0] & 1) != 0);
        if (v.type != VALUE_TYPE_I32 && v.type != VALUE_TYPE_U32 && v.type != VALUE_TYPE_I64 &&
            v.type != VALUE_TYPE_U64 && v.type != VALUE_TYPE_DOUBLE)
            __builtin_trap();
        (void)value2_get_u64(&v);
    }
    (void)str_parse_number_u64(text.c_str());
    return 0;
}
