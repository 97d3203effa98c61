// os_errno_2_str on system texts that are blank or padded. The C library never gives such a
// text, so this binary puts its own strerror_r in front of it.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>

#include "libpal/basic/pal_err.h"

namespace {
constexpr int k_blank_eno = 4001;
constexpr int k_padded_eno = 4002;
constexpr int k_empty_eno = 4003;
}  // namespace

extern "C" char* strerror_r(int eno, char* buf, size_t len) noexcept
{
    switch (eno) {
    case k_blank_eno:
        return const_cast<char*>(" \t\r\n ");
    case k_padded_eno:
        return const_cast<char*>("\t  Padded text \n");
    case k_empty_eno:
        return const_cast<char*>("");
    default:
        break;
    }
    if (const char* d = strerrordesc_np(eno)) {
        return const_cast<char*>(d);
    }
    snprintf(buf, len, "Unknown error %d", eno);
    return buf;
}

namespace {

TEST(PalErrText, BlankSystemTextGivesTheFallback)
{
    char buf[4096];
    EXPECT_STREQ(os_errno_2_str(k_blank_eno, buf, sizeof(buf)), "unkown os_errno=4001 (0xfa1)");
    EXPECT_STREQ(os_errno_2_str(k_empty_eno, buf, sizeof(buf)), "unkown os_errno=4003 (0xfa3)");
    EXPECT_STREQ(os_errno_2_str(k_padded_eno, buf, sizeof(buf)), "Padded text");
    EXPECT_STREQ(os_errno_2_str(ENOENT, buf, sizeof(buf)), "No such file or directory");
    errno = k_padded_eno;
    EXPECT_STREQ(os_last_error_str(), "\t  Padded text \n");  // the raw system text
}

TEST(PalErrText, FallbackIsBounded)
{
    char buf[16];
    memset(buf, '#', sizeof(buf));
    os_errno_2_str(k_blank_eno, buf, 10);
    EXPECT_LT(strlen(buf), 10u);
    EXPECT_EQ(buf[10], '#');
}

}  // namespace
