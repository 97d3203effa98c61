// Client configuration "zq_client.ini": named remote storage sessions ("///NAME/path" device
// names), default network time-outs of device URLs, the cache directory, the proxy file and the
// CA file trusted for TLS.
#pragma once

#include <cstdint>

#include "libpal/basic/pal_err.h"

// Environment variables published by conf_client_init (read them with getenv).
inline constexpr char ZQ_ENV_CONF_DIR[] = "ZQ_ENV_CONF_DIR";  // first directory searched
inline constexpr char ZQ_PROXY_FILE[] = "ZQ_PROXY_FILE";      // zq_proxy.ini beside zq_client.ini
inline constexpr char ZQ_CACHE[] = "ZQ_CACHE";                // directory of cache files

// Default network time-outs in seconds, for names that carry none and no [conf] value.
inline constexpr int32_t ZQ_DEF_CONNECT_TIMEOUT_S = 6;
inline constexpr int32_t ZQ_DEF_READ_TIMEOUT_S = 15;
inline constexpr int32_t ZQ_DEF_WRITE_TIMEOUT_S = 8;

// Session kinds.
enum : uint32_t {
    CONF_CLIENT_LOC = 2,
    CONF_CLIENT_NET = 3,
    CONF_CLIENT_ZQP = 4,
};

// One section "session/NAME".
struct conf_client_session {
    uint32_t kind;
    char name[256];
    uint8_t use_ssl;  // 1: zqps
    char ip[256];     // "_" stands for ":"
    char port[32];    // empty: the scheme's default
    char user[256];
    char pwd[256];
    char proxy[256];  // entry of the proxy file
};

// Finds zq_client.ini once (ZQ_ENV_CONF_DIR, the current directory, the executable's
// directory; a file owned by another user or writable by others is skipped with a warning),
// and exports ZQ_PROXY_FILE and ZQ_CACHE. 0, or -1 when no directory holds a usable file. Call
// it on the main thread before workers start (bd_init does).
int32_t conf_client_init();
// Full path of the file found, or "" (copied into out, at least 4096 bytes).
const char* conf_client_path(char* out, uint64_t size);
// Adds connect_timeout, read_timeout and write_timeout to the URL's query (an 8192-byte
// buffer) where it has none; 0, or -1 when the result does not fit (the URL is then unchanged).
int32_t conf_client_set_timeouts(char* url);
// Reads and checks the session's section; 0, or -1/-2 with e filled (never showing the
// password).
int32_t conf_client_get_info(const char* session, conf_client_session* out, errp* e);
// The session's URL; 0, or -1 when it does not fit.
int32_t conf_client_session_url(const conf_client_session* s, char* out, uint64_t size);
// The URL of a session by name into 8192 bytes; an empty name gives the empty text.
int32_t conf_client_get_url(const char* session, char* out, errp* e);
// "///NAME/path[?query]" into the session's URL with the path and query; any other name is
// copied normalised. out: 8192 bytes. 0, or -1/-2 with e filled (e may be NULL).
int32_t conf_client_path_resolve(const char* name, char* out, errp* e);
// The CA file of section conf (key ca_file; a relative name is taken from the directory of
// zq_client.ini); 0, or -1 when none is configured.
int32_t conf_client_ca_file(char* out, uint64_t size);
