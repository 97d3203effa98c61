// Fuzz target of the ini loader and save format: any bytes are loaded, saved, loaded again and
// saved again. Any crash or sanitizer report, or a second save that differs from the first
// (a value or name that does not load back as it was saved), is a fault.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "libconf/ini/ini.h"
#include "libpal/basic/pal_mem.h"
#include "liblog/log2.h"

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    log2_set_level(nullptr, -1);  // syntax errors and long lines are logged
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    dictionary* d = iniparser_load_buf(reinterpret_cast<const char*>(data), size, "fuzz");
    if (d == nullptr) return 0;
    char* first = iniparser_format(d);
    dictionary_del(d);
    if (first == nullptr) abort();
    if (!iniparser_lines_fit(first)) {  // the save refuses such a text
        os_free(first);
        return 0;
    }
    // Loaded as the save writes it: behind a byte-order mark.
    const std::string saved = std::string("\xEF\xBB\xBF") + first;
    d = iniparser_load_buf(saved.data(), saved.size(), "fuzz");
    if (d == nullptr) abort();  // what the save wrote must load
    char* second = iniparser_format(d);
    dictionary_del(d);
    if (second == nullptr || strcmp(first, second) != 0) abort();
    os_free(first);
    os_free(second);
    return 0;
}
