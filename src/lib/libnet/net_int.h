// Helpers shared by the files of the network library.
#pragma once

#include <cstdint>

#include "libnet/net.h"

// Default connect time-out (ms) when none is given.
inline constexpr int32_t NET_DEF_CONNECT_MS = 6000;

// Direct TCP connect to host:port within timeout_ms; the socket or 0 with errp filled.
os_sock net_tcp_connect_plain(const char* host, uint16_t port, int32_t timeout_ms,
                              uint32_t buf_size, net_cancel_ops* cancel, errp* errp);
// Connect time-out of options: the given value, or the default when it is not positive.
int32_t net_connect_timeout(const net_open_opts* opts);
// An URL as it may appear in logs and messages (url_safe_hide_fmt) in a 8192-byte buffer.
const char* net_url_hide(const char* url, char* out);
