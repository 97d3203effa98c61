// Password and login-key rules of the zqsd login: the hashed password form "{SHA}" + Base64 of
// the SHA-1 of the password, and the challenge login key, the lower-case hex SHA-1 of a shared
// 5-character prefix, the user, the password and the server's challenge.
#pragma once

#include <cstdint>

// Shared with every zqsd server that checks login keys (the test server includes this header
// for this value alone).
#define LIBPWD_KEY_PREFIX "zQsD7"

inline constexpr uint64_t LIBPWD_KEY_SIZE = 41;      // 40 hex digits and a NUL
inline constexpr uint64_t LIBPWD_SHA_FORM_SIZE = 34; // "{SHA}" + 28 Base64 characters + NUL

// The login key into out (at least 41 bytes); NULL user or password count as empty. 0, or -1
// (out too small, no memory). The digest input is wiped before it is freed; the user and the
// challenge are logged at level verb, never the password or the key.
int libpwd_build_key(const char* user, const char* password, const char* challenge, char* out,
                     uint64_t out_size);
// "{SHA}" and the standard Base64 of SHA-1(password) into out (at least 34 bytes); the empty
// text for a NULL or empty password. 0 or -1.
int libpwd_sha_form(const char* password, char* out, uint64_t out_size);
