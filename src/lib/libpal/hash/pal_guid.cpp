// 16-byte GUIDs from the kernel's random source.
#include "libpal/hash/pal_guid.h"

#include <cstring>

#include "libpal/basic/pal_err.h"
#include "libpal/utils/pal_utils.h"

#define LOG_TAG "pal"
#include "liblog/log2.h"

int32_t guid_get_buf(void* buf, int32_t len)
{
    hard_assert(len==16);
    if (pl_random_bytes(buf, 16) != 0) {
        // Clears whatever the failed call may have written, so the caller sees all zeros and not a
        // partial GUID.
        memset(buf, 0, 16);
        return -1;
    }
    return 0;
}
