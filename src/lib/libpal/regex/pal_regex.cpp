// POSIX extended regular expressions: compile, search anywhere, free.
#include "libpal/regex/pal_regex.h"

#include <regex.h>

#include "libpal/basic/pal_err.h"
#include "liblog/log2.h"

#define LOG_TAG "pal"

bool regmatch_imp(const char* pattern, const char* text, bool icase)
{
    chk_assert(pattern != nullptr && text != nullptr, false);
    regex_t re;
    int cflags = REG_EXTENDED | REG_NOSUB | (icase ? REG_ICASE : 0);
    int rc = regcomp(&re, pattern, cflags);
    if (rc != 0) {
        // regcomp reports through its own code, not errno: regerror gives the reason.
        char why[256];
        regerror(rc, &re, why, sizeof(why));
        log_err("regcomp pattern=[%s] error: %s\n", pattern, why);
        return false;
    }
    bool hit = regexec(&re, text, 0, nullptr, 0) == 0;
    regfree(&re);
    return hit;
}

bool regmatch(const char* text, const char* pattern)
{
    return regmatch_imp(pattern, text, false);
}

bool regmatch_icase(const char* text, const char* pattern)
{
    return regmatch_imp(pattern, text, true);
}
