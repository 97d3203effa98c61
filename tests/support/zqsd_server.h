// Loopback zqsd test server, written from zqsd_contract.md alone: its own TLV codec and
// framing, plain file calls under a root directory it never leaves, lz4 called directly for
// packed data, one thread per connection on an ephemeral 127.0.0.1 port. It checks every
// request against the contract (field names, types and order; a write's `len` equal to its
// unpacked data; the version gates of the commands) and fails the running test on a
// violation. Settings and fault knobs may be changed while it runs; each connection reads
// them per request.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zqsrv {

// ---- the server's own TLV codec ----

enum : int { T_UNSPEC = 0, T_ARRAY = 1, T_TABLE = 2, T_BIN = 3, T_STR = 4, T_I64 = 5, T_I32 = 6 };

struct field {
    std::string name;
    int type = T_BIN;
    std::string data;  // raw data bytes (integers big-endian, strings with their NUL)
};

field f_i32(const std::string& name, int32_t v);
field f_i64(const std::string& name, int64_t v);
field f_str(const std::string& name, const std::string& text);
field f_bin(const std::string& name, const std::string& bytes);
int64_t as_int(const field& f);      // int32 or int64 data, sign-extended
std::string as_str(const field& f);  // string data without its NUL

// One named attribute, padded to 4.
std::string encode_field(const field& f);
// The root table (header word of type 2 and the fields).
std::string encode_table(const std::vector<field>& fields);
// The fields of a root table's data (n bytes). false, with why, for anything malformed.
bool decode_fields(const uint8_t* p, size_t n, std::vector<field>* out, std::string* why);
std::string hex(const std::string& bytes);

// ---- settings and knobs ----

enum class login_form { none, sha, challenge };

enum class fault {
    none,
    bad_magic,
    short_head_silence,  // 5 bytes of the head, then nothing
    short_head_close,    // 5 bytes of the head, then close
    silence,             // no reply; the connection stays open
    late_reply,          // the reply after param milliseconds
    short_body,          // the head and half of the body, then close
    root_not_table,
    attr_len_small,      // an attribute of length param (1-3) in front of the fields
    name_overrun,        // errno's name length runs past its attribute
    missing_field,       // the last reply field is left out (errno 0)
    positive_errno,      // errno 5
    long_errno_text,     // errno -102 with a 5,000-character text
    len_mismatch,        // read reply `len` one above its data's length; write reply `len` one above the data
    packed_over_2x,      // read reply data of 2 * asked + 1 bytes
    empty_data,          // read reply with `len` > 0 and empty data
    wrong_unpacked_len,  // read reply `len` one below the unpacked data
    drop_after_bytes,    // param bytes of the reply, then close
    // Replies of command 8 and 50 (zqsd_server_jobs.cpp).
    text_over_cap,       // a text reply of olen characters and its NUL
    text_no_nul,         // a text reply without its NUL
    text_empty,          // a text reply of no bytes
    digest_size,         // a single digest one byte longer than its algorithm's size
    fill_over_len,       // a fill count one above the length asked
    extent_over_cap,     // an extent reply of olen + 1 bytes
    extent_got_over,     // the first extent read answered with got = len + 1 (one more data byte)
    extent_got_negative, // the first extent read answered with got = -1
    extent_written_over, // the first extent write answered with written = len + 1
};

struct knob {
    fault kind = fault::none;
    int cmd = -1;       // the command it applies to (-1: the reads 12 and 29, -2: the writes 13 and 30; 0: every command)
    int32_t code = 0;   // commands 8 and 20: only this control code (0: any)
    int skip = 0;       // matching requests left alone before it fires
    bool once = true;   // fire on one request only
    int64_t param = 0;
};

struct settings {
    std::string ver = "1.8.2";
    std::string plat = "linux";
    uint8_t proto = 2;             // protocol byte of every reply
    login_form login = login_form::challenge;
    std::string user = "user";
    std::string password;          // the password the server expects
    std::string methods = "lz4,none";  // transfer methods accepted
    bool ping_unsupported = false;
    int cert_len = 32;             // length of the login challenge
    int32_t os_type = 0;
    int delay_ms = 0;              // before every reply
    int close_first = 0;           // connections closed at once after accept
    uint32_t hash_algos = 0xfff;   // digest algorithms of command 8's control 10110
    knob k;
};

struct req_entry {
    int cmd = 0;
    int32_t code = 0;        // the control code of commands 8 and 20
    int64_t fd = -1;
    int64_t offset = -1;     // commands 15, 29, 30, 50
    int64_t len = -1;        // `len` of reads, writes, truncate and controls; `olen` of command 8
    int64_t data_len = -1;   // length of the request's `data`
    int64_t reply_len = -1;  // `len` of a read or write reply
    int64_t reply_data_len = -1;  // length of a read reply's `data`
    std::string text;        // path of open, data text of a control, user of a login
};

class server {
public:
    server(const std::string& root, const settings& s);
    ~server();
    server(const server&) = delete;
    server& operator=(const server&) = delete;

    int port() const { return port_; }
    void set(const settings& s);
    settings get() const;
    std::vector<req_entry> requests() const;
    void clear_requests();
    std::vector<std::string> violations() const;
    int connections() const { return conns_.load(); }
    // Commands of the request log, in order.
    std::vector<int> commands() const;
    // Waits (bounded) until the last logged command is cmd: a logout is logged after the client
    // has gone on. true when it is.
    bool wait_last(int cmd, int timeout_ms = 2000) const;

private:
    void accept_loop();
    void serve(int fd);
    void violation(const std::string& what);

    std::string root_;
    int lfd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> conns_{0};
    mutable std::mutex mu_;
    settings set_;
    std::vector<req_entry> log_;
    std::vector<std::string> violations_;
    int fired_ = 0;       // requests the knob matched so far
    std::thread acceptor_;
    std::vector<std::thread> workers_;

    friend struct conn;
};

// Versions compared part by part as numbers: <0, 0 or >0.
int ver_cmp(const std::string& a, const std::string& b);

// ---- command 8 and 50: the remote jobs on open files (zqsd_server_jobs.cpp) ----

// Digest, count and fill state of one connection's files.
struct job_table;
struct job_table_deleter {
    void operator()(job_table* t) const;
};
using job_table_ptr = std::unique_ptr<job_table, job_table_deleter>;

// One command 8 (cmd 8) or 50 request on the open file os_fd (remote fd id): the reply fields.
// A request the contract does not allow is described in *why (the caller reports it).
std::vector<field> serve_job(job_table_ptr* jobs, int cmd, int64_t id, int os_fd, const std::vector<field>& fs,
                             const settings& s, req_entry* e, std::string* why);
// A job knob that fired changes the reply of command 8 or 50.
void job_fault(const knob& k, const std::vector<field>& fs, const req_entry& e, std::vector<field>* reply);

// SHA-1 hex and "{SHA}" forms computed with mbedtls (the server's own).
std::string sha1_hex(const std::string& bytes);
std::string sha_form(const std::string& password);

}  // namespace zqsrv
