// 16-byte GUIDs.
#pragma once

#include <cstdint>

// Fills the 16 bytes of buf from the kernel's random source; len must be 16. Returns 0, or -1
// when no random bytes could be had (buf is then zeroed).
int32_t guid_get_buf(void* buf, int32_t len);
