// TLS client on a connection of the network library (mbedtls): the process-wide client
// configuration, the handshake with chain and host-name verification, TLS reads and writes
// through the connection's deadline-bound socket calls, and the close notify.
#pragma once

#include <cstddef>
#include <cstdint>

struct net_conn;
struct ssl_cli_conf;
struct ssl_cli_session;

// Builds the process-wide configuration when none exists; a failure only logs (the next
// secure connect tries again). Always 0.
int32_t libssl_init();
// A configuration trusting the CA file of the client configuration (none: every handshake
// fails). NULL on failure. Freed with ssl_cli_conf_free.
ssl_cli_conf* ssl_cli_conf_new();
// The same with the CA file given (NULL or empty: none).
ssl_cli_conf* ssl_cli_conf_new_ca(const char* ca_file);
// Drops the caller's hold; the configuration goes when its last session has closed.
void ssl_cli_conf_free(ssl_cli_conf* conf);

// TLS 1.2 handshake on conn's socket, the server's chain and host name verified. conf NULL:
// the process-wide configuration (built on demand). On success the session is returned and
// conn's TLS read and write are installed (the caller stores the session in conn->tls). NULL
// on failure, *status -52 when the server closed the connection during the handshake, else -1.
ssl_cli_session* ssl_cli_connect2(ssl_cli_conf* conf, net_conn* conn, const char* host,
                                  int32_t* status);
// TLS read and write of a connection: as net_read and net_write.
int64_t ssl_recv_proc(net_conn* conn, void* buf, int64_t len);
int64_t ssl_send_proc(net_conn* conn, const void* buf, int64_t len);
// Close notify (skipped after a peer close or a failed read or write, else bounded to 1 s)
// and release.
void ssl_cli_close(ssl_cli_session* session);
// Drops the process-wide configuration; a later secure connect builds a new one. May run
// more than once.
void libssl_exit();

// Random source for the mbedtls private-key parser when its caller gives none: the kernel's
// random bytes. 0, or an mbedtls entropy error.
int pk_default_rng(void* ctx, unsigned char* out, size_t len);
