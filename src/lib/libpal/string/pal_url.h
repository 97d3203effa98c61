// URL record, classification, formatting (in full and with secrets hidden), query parameters
// and their percent-escaping.
#pragma once

#include <cstdint>

// Filled by url_parser. For a URL every text points into buf, the parts one after another, each
// ended by its NUL. For a plain path, scheme and path (and query when the path holds "?") point
// into buf and the other texts point to one constant empty text.
struct url_info {
    char* scheme;    // "file" for a plain path, "name" for a session name after "///"
    char* user;      // empty when absent
    char* password;  // empty when absent
    char* host;      // an IPv6 address without its brackets; empty when absent
    uint16_t port;   // 0 when absent (url_get_port supplies defaults)
    char* path;      // for a URL begins with "/", and is "/" when the URL has none
    char* query;     // the text after "?", empty when absent
    char* fragment;  // the text after "#", empty when absent
    char* buf;       // the caller's buffer that holds the parts
    uint64_t buf_size;
};

// Size of the work and result buffers of this module (and of the caller buffers it expects).
constexpr uint64_t URL_BUF_SIZE = 8192;

// Modes of url_set_query.
enum url_set_mode : uint32_t {
    set_always = 1,     // replace every item of the key, or append one
    set_not_exist = 2,  // append only when the key is absent
    set_exist = 3,      // replace only when present
    del_exist = 4,      // delete every item of the key
};

// Type codes of url_get_type.
enum : int {
    URL_TYPE_OTHER = 0,
    URL_TYPE_FILE = 1,
    URL_TYPE_HTTP = 3,  // http, https
    URL_TYPE_ZQP = 4,   // zqp, zqps
    URL_TYPE_FTP = 5,   // ftp, ftps
    URL_TYPE_DEV = 8,
    URL_TYPE_NET = 9,
    URL_TYPE_NAME = 16,
};

// ---- parsing and classification ----

// Clears the record and min(buf_size, 8192) bytes of buf (not NULL), then parses; always 0.
int url_parser(url_info* info, char* buf, uint64_t buf_size, const char* text);
int url_parser_imp(url_info* info, const char* text);
// The scheme into a 4096-byte buffer; 0.
int url_get_scheme(const char* text, char* out);
// The host into a 4096-byte buffer; -1 when it is empty.
int url_get_host(const char* text, char* out);
// The path (strict copy); -1 when it is empty.
int url_get_path(const char* text, char* out, uint64_t size);
int url_get_type(const char* text);
uint16_t url_get_port(const url_info* info);
bool url_is_tcp(const url_info* info);
bool url_is_tls(const url_info* info);
bool url_is_plain_path(const char* text);
// In place: unquote, then every backslash becomes "/".
char* url_str_normalize(char* text);
// For a text beginning with "///": the name up to the next "/" and the rest. name and rest are
// 8192-byte buffers. Returns 0.
int url_split_name(const char* text, char* name, char* rest, int keep_slash);
bool str_has_drv_prefix(const char* text);
bool str_is_ipv6(const char* text);

// ---- formatting (out: 8192 bytes) ----

char* url_fmt(const url_info* info, char* out);
// The text for logs: credentials, host, port and fragment replaced by words, and the values of
// the secret query keys (key, password, pwd, proxy_url, cookie) left empty.
char* url_safe_hide_fmt(const char* text, char* out);

// ---- query parameters (url: a URL text or a bare query text) ----

bool url_has_query(const char* url, const char* key);
// The decoded value, or def (NULL reads as "") when url is NULL or the key is absent.
char* url_get_query(const char* url, const char* key, const char* def, char* out, uint64_t size);
int32_t url_get_query_int(const char* url, const char* key, int32_t def);
int64_t url_get_query_ll(const char* url, const char* key, int64_t def);
uint64_t url_get_query_size(const char* url, const char* key, uint64_t def);
// The decoded value of a key in a bare query text; 0 or -1.
int url_args_get(const char* query, const char* key, char* out, uint64_t size);
// In "\n"-separated key=value lines, the part of the key's value between its first "[" and its
// last "]"; 0 or -1.
int str_kv_get_bracket(const char* text, const char* key, char* out, uint64_t size);
// Raw (not decoded) value lookup; 0 or -1.
int url_args_get_imp(const char* text, const char* delims, char sep, const char* key, char* out,
                     uint64_t size);
int url_args_find(const char* text, const char* delims, const char* key, char* out, uint64_t size);

// ---- editing (url: a text in a buffer of 8192 bytes); 0 or -1 ----

int url_set_query(char* url, const char* key, const char* value, int escape, uint32_t mode);
int url_set_query_mode(char* url, const char* key, const char* value, uint32_t mode);
int url_set_query_str(char* url, const char* key, const char* value);
int url_set_query_str2(char* url, const char* key, const char* value);
int url_set_query_int_mode(char* url, const char* key, int32_t value, uint32_t mode);
int url_set_query_ll_mode(char* url, const char* key, int64_t value, uint32_t mode);
int url_set_query_int(char* url, const char* key, int32_t value);
int url_set_query_ll(char* url, const char* key, int64_t value);
// The text with its NUL in URL-safe Base64 ("," padding).
int url_set_query_base64(char* url, const char* key, const char* text);
int url_del_query(char* url, const char* key);
int url_add_query(char* url, const char* item);
int url_add_path(char* url, const char* element);
const char* url_set_query_mode_name(uint32_t mode);

// ---- escaping; 0 or -1 (too small output, which is then empty) ----

int str_escape_url_args(const char* value, char* out, uint64_t size);
int str_unescape_url_args(const char* text, char* out, uint64_t size);
