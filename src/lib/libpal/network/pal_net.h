// Network addresses, socket waits, the MAC list, the connected UDP socket and the thin socket
// layer under the network connections.
#pragma once

#include <cstdint>
#include <type_traits>

struct sockaddr;
struct sockaddr_storage;
struct u64_array;

// ---- address record ----

// Families of the record's state (low 7 bits); OS_IPADDR_HELD marks a held address.
inline constexpr uint8_t OS_IPADDR_NONE = 0;
inline constexpr uint8_t OS_IPADDR_IPV4 = 1;
inline constexpr uint8_t OS_IPADDR_IPV6 = 2;
inline constexpr uint8_t OS_IPADDR_UNIX = 3;
inline constexpr uint8_t OS_IPADDR_HELD = 0x80;

// Smallest buffer each text call accepts.
inline constexpr int32_t OS_IPV4_CSTR_MAXN = 16;
inline constexpr int32_t OS_IPV6_CSTR_MAXN = 60;
inline constexpr int32_t OS_UNIXADDR_CSTR_MAXN = 108;
inline constexpr int32_t OS_IPADDR_CSTR_MAXN = 80;

// IPv6 address with its interface index (the scope is only meaningful for link-local ones).
struct ipv6addr {
    uint32_t scope;
    uint8_t addr[16];  // network order
};

// Local (unix-domain) socket path. An abstract name is stored without its leading NUL.
struct unixaddr {
    uint8_t abstract;  // 1: the system form begins with a NUL
    char path[108];
};

struct ipaddr {
    uint8_t state;  // OS_IPADDR_HELD | family
    uint16_t port;  // host order
    union {
        uint8_t ipv4[4];  // network order
        ipv6addr ipv6;
        unixaddr un;
    };
};
static_assert(std::is_standard_layout_v<ipaddr>);

void os_ipaddr_clear(ipaddr* ipaddr);
// 1 when no address is held (also for NULL).
int32_t os_ipaddr_is_empty(const ipaddr* ipaddr);
int32_t os_ipaddr_family(const ipaddr* ipaddr);
uint16_t os_ipaddr_port(const ipaddr* ipaddr);
void os_ipaddr_port_set(ipaddr* ipaddr, uint16_t port);
// NULL drops the held address and keeps the family.
void os_ipaddr_ipv4_set(ipaddr* ipaddr, const uint8_t* ipv4);
void os_ipaddr_ipv6_set(ipaddr* ipaddr, const ipv6addr* ipv6);
void os_ipaddr_unix_set(ipaddr* ipaddr, const unixaddr* unixaddr);
// IPv4 to IPv6 maps the address (::ffff:a.b.c.d); a held IP address cannot become a local path
// nor a local path an IP address (false); family 0 clears the state.
bool os_ipaddr_family_set(ipaddr* ipaddr, int32_t family);
// 1 when no address is held or the IP address is all zero; 0 for a local path.
int32_t os_ipaddr_ip_is_any(const ipaddr* ipaddr);
void os_ipaddr_ipv4_to_ipv6(const uint8_t* ipv4, ipv6addr* ipv6);

// "a.b.c.d:port", "[v6]:port", the path alone, or "0.0.0.0:0" without an address. maxn is at
// least OS_IPADDR_CSTR_MAXN (OS_UNIXADDR_CSTR_MAXN for a path). Returns data or NULL.
char* os_ipaddr_cstr(const ipaddr* ipaddr, char* data, int32_t maxn);
// The address without port; "0.0.0.0", "::" or "" for a family without a held address.
char* os_ipaddr_ip_cstr(const ipaddr* ipaddr, char* data, int32_t maxn);
char* os_ipv4_cstr(const uint8_t* ipv4, char* data, int32_t maxn);
// Eight full lower-case groups, "%scope" for link-local unicast and multicast.
char* os_ipv6_cstr(const ipv6addr* ipv6, char* data, int32_t maxn);
char* os_unixaddr_cstr(const unixaddr* unixaddr, char* data, int32_t maxn);
// Dotted text of exactly four parts (an empty part is 0). The bytes read so far are stored
// in every case.
bool os_ipv4_cstr_set(uint8_t* ipv4, const char* text);
// Full IPv6 text, "::" shortening, IPv4-mapped/-compatible tails and "%scope"; nothing is
// stored for an invalid text.
bool os_ipv6_cstr_set(ipv6addr* ipv6, const char* text);
int32_t os_ipv4_is_any(const uint8_t* ipv4);
int32_t os_ipv6_is_any(const ipv6addr* ipv6);
int32_t os_ipv6_is_linklocal(const ipv6addr* ipv6);
int32_t os_ipv6_is_mc_linklocal(const ipv6addr* ipv6);

// System address to record; the system length (16, 28, sizeof(sockaddr_un)) or 0.
int32_t os_sockaddr_save(ipaddr* ipaddr, const sockaddr* saddr);
// Record to system address (the whole area is zeroed first); the length or 0.
int32_t os_sockaddr_load(sockaddr_storage* saddr, const ipaddr* ipaddr);

// ---- socket handles ----

// A system socket descriptor + 1; 0 means none.
using os_sock = uint64_t;

// Events of os_socket_wait.
inline constexpr int32_t OS_SOCK_WAIT_READ = 1;
inline constexpr int32_t OS_SOCK_WAIT_WRITE = 2;

// Waits up to ms (0 polls, negative waits without limit) for the asked events. 0 on time-out
// or interruption, the ready subset of events, or -1 (errno holds the socket's pending error,
// e.g. ECONNREFUSED).
int32_t os_socket_wait(os_sock sock, int32_t events, int64_t ms);
int32_t os_socket_wait_impl(os_sock sock, int32_t events, int64_t ms);

// The network layer's poller, released through these two calls.
struct os_poller {
    void (*kill)(os_poller* poller);     // wake its thread and make it stop
    int32_t (*exit)(os_poller* poller);  // destroy it
};
void os_poller_kill(os_poller* poller);
int32_t os_poller_exit(os_poller* poller);

// Connected datagram socket to host:port (any family); 0 on failure.
os_sock os_udp_open(const char* host, uint16_t port);
int64_t os_udp_send(os_sock sock, const void* data, int32_t length);
void os_udp_close(os_sock sock);

// The host's link-level addresses as big-endian 48-bit numbers (those above 0xffffff); NULL on
// failure. The caller frees it with u64_array_free.
u64_array* os_mac_get_all();

// Every address of host for a stream (1) or datagram (0) socket with port, at most max into out;
// the count, or -1 with the resolver's text in err when the name does not resolve.
int32_t os_resolve_all(const char* host, uint16_t port, int32_t stream, ipaddr* out, int32_t max,
                       char* err, int32_t err_size);
// Port of a service of the services file ("tcp" or "udp"), 0 when it has none.
uint16_t os_service_port(const char* name, const char* proto);

// ---- sockets ----

// Type codes: high byte the socket type, low byte the protocol.
inline constexpr uint64_t OS_SOCK_TCP = 0x101;
inline constexpr uint64_t OS_SOCK_UDP = 0x202;
inline constexpr uint64_t OS_SOCK_ICMP = 0x303;

// Control codes of os_socket_ctrl.
inline constexpr uint64_t OS_SOCKET_CTRL_SET_BLOCK = 0;
inline constexpr uint64_t OS_SOCKET_CTRL_GET_BLOCK = 1;
inline constexpr uint64_t OS_SOCKET_CTRL_SET_RECV_BUFF_SIZE = 2;
inline constexpr uint64_t OS_SOCKET_CTRL_GET_RECV_BUFF_SIZE = 3;
inline constexpr uint64_t OS_SOCKET_CTRL_SET_SEND_BUFF_SIZE = 4;
inline constexpr uint64_t OS_SOCKET_CTRL_GET_SEND_BUFF_SIZE = 5;
inline constexpr uint64_t OS_SOCKET_CTRL_SET_TCP_NODELAY = 6;
inline constexpr uint64_t OS_SOCKET_CTRL_GET_TCP_NODELAY = 7;
inline constexpr uint64_t OS_SOCKET_CTRL_SET_KEEPALIVE_INTVL = 8;
inline constexpr uint64_t OS_SOCKET_CTRL_SET_KEEPALIVE = 9;
inline constexpr uint64_t OS_SOCKET_CTRL_SET_NOSIGPIPE = 10;
inline constexpr uint64_t OS_SOCKET_CTRL_SET_KEEPALIVE_CNT = 12;
inline constexpr uint64_t OS_SOCKET_CTRL_ADD_MEMBERSHIP = 13;

// Ignores SIGPIPE for the process; 1.
int32_t os_socket_init_env();
// Protocol number for a type code and family, or -1 for an invalid low byte.
int32_t os_socket_proto(uint64_t type, int32_t family);
// New non-blocking, close-on-exec socket; family 1 IPv4, 2 IPv6, 3 local, other IPv4. 0 on
// failure (errno from the system).
os_sock os_socket_init(uint64_t type, int32_t family);
// Setting codes take an int32 (bool for SET_BLOCK), query codes a pointer.
bool os_socket_ctrl(os_sock sock, uint64_t code, ...);
// 1 connected, 0 in progress (wait for writability, then call again), -1 failure.
int32_t os_socket_connect(os_sock sock, const ipaddr* addr);
// Shutdown: how 0 receive side, 1 send side, other both.
bool os_socket_kill(os_sock sock, int32_t how);
bool os_socket_exit(os_sock sock);
// One recv / send of at most 2^31 - 1 bytes: the count, 0 when it would block or was
// interrupted (recv: also at end of stream, errno then 0), -1 on error with errno kept.
int64_t os_socket_recv(os_sock sock, void* data, uint64_t n);
int64_t os_socket_send(os_sock sock, const void* data, uint64_t n);

// Named-pipe client transport.
struct os_name_pipe_cli {
    int32_t wfd;
    int32_t rfd;
};
int64_t os_name_pipe_cli_read(os_name_pipe_cli* handle, void* buf, uint64_t n);
int64_t os_name_pipe_cli_write(os_name_pipe_cli* handle, const void* buf, uint64_t n);
