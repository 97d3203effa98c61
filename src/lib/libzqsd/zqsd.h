// zqsd client: one logged-in session per connection to a zqsd remote storage server (zqp:// over
// TCP, zqps:// over TLS), its request framing and reply checks, and the remote file handle with
// chunked and packed reads and writes, seek, sync, truncate, block information and controls.
//
// A session serves one thread. Requests and replies strictly alternate; a failure that leaves
// the connection's byte stream in doubt (a send failure, a short, late or malformed reply)
// marks the session broken, after which every command fails at once without I/O, so a reply
// that arrives late can never be taken for the answer to a later request.
#pragma once

#include <cstdint>

#include "blob/blob.h"
#include "compress/zcomp.h"
#include "libnet/net.h"
#include "libpal/basic/pal_err.h"
#include "libpal/memory/pal_memory.h"
#include "libpal/os/pal_file.h"

// Client status values of every command.
enum : int32_t {
    ZQSD_OK = 0,
    ZQSD_ERR_NET = 1,        // "net error"
    ZQSD_ERR_NET_DATA = 2,   // "net data error"
    ZQSD_ERR_TIMEOUT = 3,    // "timeout error"
    ZQSD_ERR_SRV = 4,        // "zqsd srv error"
    ZQSD_ERR_MEM = 5,        // "memory error"
    ZQSD_ERR_USER_STOP = 6,  // "user stop error"
    ZQSD_ERR_UNPACK = 7,     // "unpack data error"
    ZQSD_ERR_DATA_LEN = 8,   // "data len error"
    ZQSD_ERR_EMPTY_LIST = 9, // an empty name list at open
};

// Command numbers.
enum : int32_t {
    ZQSD_CMD_LOGIN = 1,
    ZQSD_CMD_LOGOUT = 2,
    ZQSD_CMD_INFO = 4,
    ZQSD_CMD_CTRL_DATA = 8,
    ZQSD_CMD_OPEN = 10,
    ZQSD_CMD_CLOSE = 11,
    ZQSD_CMD_READ = 12,
    ZQSD_CMD_WRITE = 13,
    ZQSD_CMD_SYNC = 14,
    ZQSD_CMD_SEEK = 15,
    ZQSD_CMD_TRUNCATE = 16,
    ZQSD_CMD_BLOCK_INFO = 19,
    ZQSD_CMD_CTRL = 20,
    ZQSD_CMD_STAT = 21,
    ZQSD_CMD_SET_TIMES = 22,
    ZQSD_CMD_LOCK = 23,
    ZQSD_CMD_STAT_NS = 26,
    ZQSD_CMD_SET_TIMES_NS = 27,
    ZQSD_CMD_PREAD = 29,
    ZQSD_CMD_PWRITE = 30,
    ZQSD_CMD_FILL = 50,
    ZQSD_CMD_CHALLENGE = 90,
    ZQSD_CMD_LOGIN_KEY = 91,
};

// Control codes sent through command 20.
enum : int32_t {
    ZQSD_CTL_PACK_METHOD = 10001,
    ZQSD_CTL_PING = 10002,
    ZQSD_CTL_READ_TIMEOUT = 10100,
    ZQSD_CTL_WRITE_TIMEOUT = 10105,
};

// Control codes of the remote jobs, sent through command 8 (sd_job).
enum : int32_t {
    ZQSD_CTL_HASH_INIT = 10103,
    ZQSD_CTL_HASH_CAL = 10104,
    ZQSD_CTL_HASH_GET = 10105,
    ZQSD_CTL_COUNT_INIT = 10106,
    ZQSD_CTL_COUNT_CAL = 10107,
    ZQSD_CTL_FILL = 10108,
    ZQSD_CTL_FILL_INIT = 10109,
    ZQSD_CTL_HASH_ALGO = 10110,
    ZQSD_CTL_HASH_RECORD = 10113,
    ZQSD_CTL_CHAIN_READ = 10114,
    ZQSD_CTL_CHAIN_WRITE = 10115,
};

inline constexpr uint16_t ZQSD_PORT = 6688;
inline constexpr uint16_t ZQSD_TLS_PORT = 6686;
inline constexpr uint8_t ZQSD_PROTO_CLIENT = 0x01;
inline constexpr int32_t ZQSD_ERRSTR_SIZE = 4096;
inline constexpr int32_t ZQSD_INFO_SIZE = 4096;
inline constexpr int32_t ZQSD_CHALLENGE_MAX = 256;

// Handle kinds.
inline constexpr uint32_t ZQSD_KIND_SESSION = 0;
inline constexpr uint32_t ZQSD_KIND_FILE = 1;

struct zqsd_cli {
    uint32_t kind;            // ZQSD_KIND_SESSION
    net_conn conn;            // time-out = read time-out, cancel = the caller's record
    uint8_t proto;            // the server's protocol byte (0 until a reply carries one)
    char lkey[41];            // login key of the challenge login (wiped after login)
    char url[8192];           // the connect URL rebuilt without credentials, default port filled
    char* host;
    uint32_t port;
    int32_t connect_timeout;  // ms
    int32_t read_timeout;     // ms
    int32_t write_timeout;    // ms
    errp* err;                // the caller's record; every command fills it
    char* user;
    char* password;
    int32_t os_type;          // 1: a Windows server
    int32_t last_errno;
    char last_errstr[ZQSD_ERRSTR_SIZE];
    blob_buf req;
    uint8_t* reply;           // the last reply table, its root header first
    int32_t reply_cap;
    int32_t block_size;       // largest data length of one read or write request
    zcomp_ctx comp;           // the agreed transfer method
    char ver[32];
    uint8_t has_chain;        // 1.8.2
    uint8_t has_ns;           // 1.5.3
    uint8_t has_pos_rw;       // 1.6.4
    uint8_t is_windows;
    mem_ptr_array files;
    // Set by a failure that leaves the stream in doubt; the record keeps that failure.
    uint8_t broken;
    uint8_t refused;          // the last command was refused for that reason
    errp broken_err;
};

struct zqsd_cli_file {
    uint32_t kind;      // ZQSD_KIND_FILE
    zqsd_cli* cli;
    char* path;
    int32_t mode;
    int64_t fd;         // the remote fd
    int64_t pos;        // the client's view of the position
    uint8_t rto_pending;
    uint8_t wto_pending;
};

// Range lock (control 7) and set-times (control 6) records.
struct zqsd_lock_req {
    int32_t type;
    int64_t offset;
    int64_t len;
};
struct zqsd_times {
    os_file_time access, write, create;
};

// ---- library ----

int32_t zqsd_cli_init();
void zqsd_cli_lib_exit();

// ---- framing (sd_comm) ----

const char* zqsd_status_str(int32_t status);
int32_t zqsd_send_request(zqsd_cli* cli, int32_t cmd, const blob_attr* root, int64_t len);
int32_t client_recv_response(zqsd_cli* cli, int64_t* out_len);
// Parses the reply by a policy whose first two entries are errno and errno_str; 0 or -1.
int cli_blobmsg_parse(const blobmsg_policy* policy, int count, const blob_attr** result,
                      const void* data, int64_t len);
// Sends the request in cli->req, receives and checks the reply by policy (count entries, the
// results into tb). The client status; 4 leaves the server's errno and text in the session.
int32_t zqsd_exchange(zqsd_cli* cli, int32_t cmd, const blobmsg_policy* policy, int count,
                      const blob_attr** tb);
// Fills the session's error record from a client status (0 clears it).
void zqsd_cli_set_last_error(zqsd_cli* cli, int32_t status);
// A request could not be built (no memory for a field): status 5, nothing is sent.
int32_t zqsd_build_failed(zqsd_cli* cli);
// The result of one command: fills the error record from the client status; 0 or -1.
int32_t zqsd_done(zqsd_cli* cli, int32_t status);
// True when the server is at least version ver; otherwise errp gets -12 and the upgrade text.
bool zqsd_ver_gate(zqsd_cli* cli, const char* ver);

// ---- session (sd_client) ----

zqsd_cli* zqsd_cli_connect(const char* url, net_cancel_ops* cancel, errp* e);
zqsd_cli* zqsd_cli_connect3_imp(const char* url, net_cancel_ops* cancel, int login, errp* e);
int32_t zqsd_cli_exit(zqsd_cli* cli);
const char* zqsd_cli_get_last_error(void* handle);
zqsd_cli* cli_get_ctx(void* handle, int64_t* fd);
// The ping of the round-trip measurement: 0 on success.
int32_t zqsd_cli_ping(void* cli);

// ---- files (sd_file) ----

zqsd_cli_file* zqsd_cli_open(zqsd_cli* cli, const char* path, int32_t mode);
int32_t zqsd_cli_close(zqsd_cli_file* f);
int64_t zqsd_cli_pread(zqsd_cli_file* f, void* buf, uint64_t len, int64_t offset);
int64_t zqsd_cli_preadz(zqsd_cli_file* f, void* buf, uint64_t len, int64_t* packed_len, int64_t offset);
int64_t zqsd_cli_pwrite(zqsd_cli_file* f, const void* buf, uint64_t len, int64_t offset);
int64_t zqsd_cli_pwritez(zqsd_cli_file* f, const void* buf, uint64_t len, int64_t packed_len, int64_t offset);
int64_t zqsd_cli_seek(zqsd_cli_file* f, int64_t offset, int32_t whence);
int32_t zqsd_cli_sync(zqsd_cli_file* f);
int32_t zqsd_cli_truncate(zqsd_cli_file* f, uint64_t len);
int64_t zqsd_cli_get_size(zqsd_cli_file* f);
int64_t zqsd_cli_get_offset(zqsd_cli_file* f);
int32_t zqsd_cli_get_pack_type(zqsd_cli_file* f);
int32_t zqsd_cli_chain_support(zqsd_cli_file* f);
// handle: a session or a file. 0 or -1.
int32_t zqsd_cli_ioctl(void* handle, int32_t code, void* arg, int64_t len);
int32_t zqsd_cli_set_fd_read_timeout(zqsd_cli_file* f, int32_t ms);
int32_t zqsd_cli_set_fd_write_timeout(zqsd_cli_file* f, int32_t ms);
// The write time-out of a Windows server, sent once before the file's first write.
void zqsd_pending_write_timeout(zqsd_cli_file* f);

// ---- remote jobs (sd_job): digests, counts, fills and extent chains run by the server ----
// Each returns -1 with the session's error record filled on failure. Text replies are never
// cut: one that is empty or does not fit the capacity with its NUL is status -466.

// Command 8 with any control code: at most cap reply bytes into out; the count copied.
int64_t zqsd_cli_ctrl_data(zqsd_cli_file* f, int32_t code, const void* arg, uint64_t arg_len, void* out, uint64_t cap);
int32_t zqsd_cli_hash_init(zqsd_cli_file* f, uint32_t mask, uint64_t bs, uint8_t use_pool, const char* ctx_text);
// The resume text of the digests after [offset, offset + len) into buf (NULL: not wanted).
int32_t zqsd_cli_hash_cal(zqsd_cli_file* f, int64_t offset, uint64_t len, char* buf, uint64_t cap);
// The digest of one algorithm bit: exactly its size.
int32_t zqsd_cli_hash_get(zqsd_cli_file* f, uint32_t alg, void* buf, uint64_t cap);
// The per-block digest records of the last range; NULL buf: 0 without a request.
int32_t zqsd_cli_hash_get2(zqsd_cli_file* f, char* buf, uint64_t cap);
// The algorithms the server computes (1023 from servers before 1.6.3).
int32_t zqsd_cli_hash_algo_get(zqsd_cli_file* f, uint64_t* mask);
int32_t zqsd_cli_bcount_init(zqsd_cli_file* f, int32_t kind, uint64_t bs, uint8_t use_pool, const char* counts_text);
int32_t zqsd_cli_bcount_cal(zqsd_cli_file* f, int64_t offset, uint64_t len, char* buf, uint64_t cap);
int32_t zqsd_cli_pwritex_init(zqsd_cli_file* f, int32_t fill, uint64_t buf_len);
// Bytes filled from offset (at most len).
int64_t zqsd_cli_pwritex(zqsd_cli_file* f, int32_t fill, uint64_t len, int64_t offset);
// Packed extent read and write requests: the reply length.
int64_t zqsd_cli_cpread(zqsd_cli_file* f, const void* req, uint64_t req_len, void* reply, uint64_t cap);
int64_t zqsd_cli_cpwrite(zqsd_cli_file* f, const void* req, uint64_t req_len, void* results, uint64_t cap);
