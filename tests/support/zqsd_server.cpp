// Loopback zqsd test server (see zqsd_contract.md). Nothing here comes from the client code.
#include "support/zqsd_server.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <lz4.h>
#include <mbedtls/base64.h>
#include <mbedtls/sha1.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <map>
#include <random>
#include <sstream>

#include "libpwd/pwd.h"  // LIBPWD_KEY_PREFIX only

namespace zqsrv {

namespace {

// Reads a big-endian word: 00 00 01 02 gives 258. The casts keep the shift of the top byte in
// unsigned arithmetic.
uint32_t rd32(const uint8_t* p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}
void wr32(std::string& s, uint32_t v) {
    for (int i = 3; i >= 0; i--) s.push_back(static_cast<char>(v >> (i * 8)));
}
// Gives the n low bytes of v, most significant first, so be(258, 2) is 01 02.
std::string be(uint64_t v, int n) {
    std::string s;
    for (int i = n - 1; i >= 0; i--) s.push_back(static_cast<char>(v >> (i * 8)));
    return s;
}

void sleep_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

}  // namespace

// Compares dotted versions part by part as numbers, not as text: "1.10" is above "1.9". A missing
// part counts as 0, so "1.6" equals "1.6.0".
int ver_cmp(const std::string& a, const std::string& b) {
    std::istringstream sa(a), sb(b);
    for (;;) {
        std::string pa, pb;
        const bool ha = static_cast<bool>(std::getline(sa, pa, '.'));
        const bool hb = static_cast<bool>(std::getline(sb, pb, '.'));
        if (!ha && !hb) return 0;
        // atol stops at the first character that is not a digit, so a part such as "4b" counts as
        // 4.
        const long va = ha ? std::atol(pa.c_str()) : 0, vb = hb ? std::atol(pb.c_str()) : 0;
        if (va != vb) return va < vb ? -1 : 1;
    }
}

namespace {

struct spec_field {
    const char* name;
    int type;
};

// Request fields of each command, in order.
const std::map<int, std::vector<spec_field>>& request_specs() {
    // run() checks the number, order, names and types of a request's fields against this table
    // before it calls handle(). That is why handle() may dereference get() for a field listed here
    // without testing for null; a field taken off a list needs its use there changed too.
    static const std::map<int, std::vector<spec_field>> m = {
        {1, {{"user", T_STR}, {"passwd", T_STR}}},
        {2, {}},
        {4, {{"param", T_STR}}},
        {8, {{"fd", T_I64}, {"cmd", T_I32}, {"data", T_BIN}, {"olen", T_I32}}},
        {10, {{"path", T_STR}, {"mode", T_I64}}},
        {11, {{"fd", T_I64}}},
        {12, {{"fd", T_I64}, {"len", T_I32}}},
        {13, {{"fd", T_I64}, {"flags", T_I32}, {"len", T_I32}, {"data", T_BIN}}},
        {14, {{"fd", T_I64}}},
        {15, {{"fd", T_I64}, {"offset", T_I64}, {"mode", T_I64}}},
        {16, {{"fd", T_I64}, {"len", T_I64}}},
        {19, {{"fd", T_I64}}},
        {20, {{"fd", T_I64}, {"cmd", T_I32}, {"len", T_I32}, {"data", T_BIN}}},
        {21, {{"fd", T_I64}}},
        {22, {{"fd", T_I64}, {"time_access", T_I64}, {"time_write", T_I64}, {"time_create", T_I64}}},
        {23, {{"fd", T_I64}, {"type", T_I32}, {"offset", T_I64}, {"len", T_I64}}},
        {26, {{"fd", T_I64}}},
        {27, {{"fd", T_I64}, {"time_access", T_I64}, {"time_write", T_I64}, {"time_create", T_I64},
              {"time_access_ns", T_I32}, {"time_write_ns", T_I32}, {"time_create_ns", T_I32}}},
        {29, {{"fd", T_I64}, {"len", T_I32}, {"offset", T_I64}}},
        {30, {{"fd", T_I64}, {"flags", T_I32}, {"len", T_I32}, {"offset", T_I64}, {"data", T_BIN}}},
        {50, {{"fd", T_I64}, {"mode", T_I32}, {"len", T_I32}, {"offset", T_I64}}},
        {90, {{"user", T_STR}, {"ver", T_I32}}},
        {91, {{"lkey", T_STR}}},
    };
    return m;
}

// Lowest server version that knows a command.
const char* command_version(int cmd) {
    // A null result means that the command has no minimum version; handle() then skips the
    // comparison.
    switch (cmd) {
    case 26: case 27: return "1.5.3";
    case 29: case 30: return "1.6.4";
    case 50: return "1.5.2";
    default: return nullptr;
    }
}

}  // namespace

// The cast to unsigned keeps the two's complement bits of a negative number: -1 is sent as ff ff
// ff ff.
field f_i32(const std::string& name, int32_t v) { return {name, T_I32, be(static_cast<uint32_t>(v), 4)}; }
field f_i64(const std::string& name, int64_t v) { return {name, T_I64, be(static_cast<uint64_t>(v), 8)}; }
// The terminating NUL is part of the data and so counts in the attribute's length; as_str() takes
// it off again.
field f_str(const std::string& name, const std::string& text) { return {name, T_STR, text + std::string(1, '\0')}; }
field f_bin(const std::string& name, const std::string& bytes) { return {name, T_BIN, bytes}; }

// The data size decides the sign handling: four bytes ff ff ff fe give -2, not 4294967294, because
// they pass through int32_t. Eight bytes fill the whole value.
int64_t as_int(const field& f) {
    uint64_t v = 0;
    for (unsigned char c : f.data) v = (v << 8) | c;
    if (f.data.size() == 4) return static_cast<int32_t>(static_cast<uint32_t>(v));
    return static_cast<int64_t>(v);
}
// Drops the last byte unseen, so the data must end in the NUL that decode_fields() insists on for
// strings.
std::string as_str(const field& f) {
    return f.data.empty() ? std::string() : f.data.substr(0, f.data.size() - 1);
}

std::string encode_field(const field& f) {
    // The name area holds a two-byte length, the name and at least one NUL, rounded up to four
    // bytes. For "errno" that is (5 + 6) & ~3 = 8, for "fd" also 8, with four zero bytes after the
    // name.
    const size_t area = (f.name.size() + 6) & ~size_t{3};
    const size_t len = 4 + area + f.data.size();
    std::string s;
    // The top bit marks a named attribute, the next seven bits hold the type and the low 24 the
    // length. An int32 called "errno" has length 4 + 8 + 4 = 16.
    wr32(s, 0x80000000u | (static_cast<uint32_t>(f.type) << 24) | static_cast<uint32_t>(len));
    s += be(f.name.size(), 2);
    s += f.name;
    s.append(area - 2 - f.name.size(), '\0');
    s += f.data;
    // The padding aligns the next attribute but is not counted in the length written above, so a
    // reader has to round up to find the next head.
    s.append(((len + 3) & ~size_t{3}) - len, '\0');
    return s;
}

// Wraps the attributes in the root table. Its length includes its own four-byte head, so an empty
// table has length 4, and its top bit is clear because the root has no name.
std::string encode_table(const std::vector<field>& fields) {
    std::string body;
    for (const auto& f : fields) body += encode_field(f);
    std::string s;
    wr32(s, (uint32_t{T_TABLE} << 24) | static_cast<uint32_t>(body.size() + 4));
    return s + body;
}

// Strict reader for the attributes inside a root table: it stops at the first broken rule, puts
// the reason in why and returns false. Fields decoded before that point stay in out, so the result
// must be checked before they are used. Empty input is valid and gives no fields.
bool decode_fields(const uint8_t* p, size_t n, std::vector<field>* out, std::string* why) {
    out->clear();
    size_t at = 0;
    while (at < n) {
        if (n - at < 4) { *why = "trailing bytes after the last attribute"; return false; }
        const uint32_t w = rd32(p + at);
        const uint32_t len = w & 0xffffff;
        const int type = static_cast<int>((w >> 24) & 0x7f);
        if ((w & 0x80000000u) == 0) { *why = "unnamed attribute inside the table"; return false; }
        // Checked before the name length is read: 7 bytes cover the head, the two length bytes and
        // one more, and the attribute must end within the input.
        if (len < 7 || at + len > n) { *why = "attribute length " + std::to_string(len) + " out of bounds"; return false; }
        const size_t nlen = (size_t{p[at + 4]} << 8) | p[at + 5];
        const size_t area = (nlen + 6) & ~size_t{3};
        // The order of the tests matters: once 4 + area fits in len, the NUL at offset 6 + nlen is
        // known to lie inside the attribute. With nlen 2, area is 8, the NUL is at offset 8 and
        // the data starts at 12.
        if (nlen == 0 || 4 + area > len || p[at + 6 + nlen] != 0) { *why = "bad name area"; return false; }
        for (size_t i = 7 + nlen; i < 4 + area; i++)
            if (p[at + i] != 0) { *why = "name area not zero-filled"; return false; }
        field f;
        f.name.assign(reinterpret_cast<const char*>(p + at + 6), nlen);
        f.type = type;
        f.data.assign(reinterpret_cast<const char*>(p + at + 4 + area), len - 4 - area);
        // The stored length leaves the padding out, so the step to the next attribute uses the
        // rounded value: a length of 13 moves on by 16.
        const size_t pad = (len + 3) & ~size_t{3};
        if (at + pad > n) { *why = "attribute pad runs past the table"; return false; }
        for (size_t i = len; i < pad; i++)
            if (p[at + i] != 0) { *why = "pad bytes not zero"; return false; }
        // Fixed-size types are held to their exact size here, which lets as_int() choose between
        // four and eight bytes by the size alone.
        switch (type) {
        case T_BIN: break;
        case T_STR:
            if (f.data.empty() || f.data.back() != '\0') { *why = f.name + ": string without its NUL"; return false; }
            break;
        case T_I64: if (f.data.size() != 8) { *why = f.name + ": int64 of " + std::to_string(f.data.size()) + " bytes"; return false; } break;
        case T_I32: if (f.data.size() != 4) { *why = f.name + ": int32 of " + std::to_string(f.data.size()) + " bytes"; return false; } break;
        default: *why = f.name + ": type " + std::to_string(type) + " is not sent by any command"; return false;
        }
        out->push_back(std::move(f));
        at += pad;
    }
    return true;
}

std::string hex(const std::string& bytes) {
    static const char d[] = "0123456789abcdef";
    std::string s;
    for (unsigned char c : bytes) {
        s.push_back(d[c >> 4]);
        s.push_back(d[c & 15]);
    }
    return s;
}

std::string sha1_hex(const std::string& bytes) {
    unsigned char md[20];
    mbedtls_sha1_ret(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), md);
    return hex(std::string(reinterpret_cast<char*>(md), 20));
}

// Builds the form in which a password is expected on the wire: the base64 text of the raw 20-byte
// SHA-1, not of its hex digits. That gives 28 characters, well within the buffer. An empty
// password stays empty and gets no prefix.
std::string sha_form(const std::string& password) {
    if (password.empty()) return "";
    unsigned char md[20];
    mbedtls_sha1_ret(reinterpret_cast<const unsigned char*>(password.data()), password.size(), md);
    unsigned char out[64];
    size_t olen = 0;
    mbedtls_base64_encode(out, sizeof(out), &olen, md, sizeof(md));
    return "{SHA}" + std::string(reinterpret_cast<char*>(out), olen);
}

// ---- one connection ----

struct open_file {
    // The server's own descriptor; the client sees only the key of the map this record stands in.
    int os_fd = -1;
    std::string path;
};

// State of one client connection. It lives on the stack of the thread running serve(), so login,
// pack method and open files are private to that connection and need no lock; settings, log and
// violations are reached through srv.
struct conn {
    server* srv;
    int fd;
    // Until a control request picks another method, data travels unpacked in both directions.
    std::string method = "none";
    bool logged_in = false;
    // Set by the login with user ":" and an empty password, which has to come before a login with
    // a real password.
    bool probe_seen = false;
    std::string user;
    // The challenge handed out by command 90; empty means that none was given and a login key
    // cannot be judged.
    std::string cert;
    std::map<int64_t, open_file> files;
    job_table_ptr jobs;  // command 8 and 50 state
    // Handles given to clients count up from 100 on each connection and have no relation to the
    // descriptors of the system.
    int64_t next_fd = 100;
    uint64_t sent = 0;

    bool stopping() const { return srv->stop_.load(); }

    // Reads exactly n bytes; false on close, error or stop.
    bool read_full(uint8_t* p, size_t n) {
        size_t got = 0;
        while (got < n) {
            if (stopping()) return false;
            // The short poll lets an idle connection notice stop_ within about 50 ms, so the
            // server's destructor can join this thread.
            pollfd pf{fd, POLLIN, 0};
            const int r = poll(&pf, 1, 50);
            if (r < 0) return false;
            if (r == 0) continue;
            const ssize_t k = recv(fd, p + got, n - got, 0);
            if (k <= 0) return false;
            got += static_cast<size_t>(k);
        }
        return true;
    }

    // Sends everything, continuing after a partial send. MSG_NOSIGNAL turns a closed peer into an
    // error return; without it SIGPIPE could end the test process.
    bool send_raw(const std::string& out) {
        size_t at = 0;
        while (at < out.size()) {
            const ssize_t k = send(fd, out.data() + at, out.size() - at, MSG_NOSIGNAL);
            if (k <= 0) return false;
            at += static_cast<size_t>(k);
        }
        sent += out.size();
        return true;
    }

    // Waits without replying until the peer closes or the server stops.
    void hold() {
        uint8_t b[4096];
        while (!stopping()) {
            pollfd pf{fd, POLLIN, 0};
            const int r = poll(&pf, 1, 50);
            if (r < 0) return;
            // Bytes that arrive in the meantime are read and dropped; only a close or an error
            // ends the wait early.
            if (r > 0 && recv(fd, b, sizeof(b), 0) <= 0) return;
        }
    }

    // Maps a client path into the directory root_: "/a/b" becomes root_ + "/a/b". A component
    // equal to ".." and a path of nothing but slashes are refused. err is written only on refusal,
    // so the caller has to set it to 0 first.
    std::string resolve(const std::string& path, int32_t* err) {
        std::string rel = path;
        while (!rel.empty() && rel[0] == '/') rel.erase(0, 1);
        std::istringstream ss(rel);
        std::string part;
        while (std::getline(ss, part, '/'))
            if (part == "..") {
                *err = -2;
                return "";
            }
        if (rel.empty()) {
            *err = -2;
            return "";
        }
        return srv->root_ + "/" + rel;
    }

    static std::vector<field> err_reply(int32_t e, const std::string& text) {
        return {f_i32("errno", e), f_str("errno_str", text)};
    }
    // The errno pair comes first in each reply built here, so the extra fields start at index 2.
    // The fault code in run() relies on these positions.
    static std::vector<field> ok(std::vector<field> more = {}) {
        std::vector<field> r = err_reply(0, "");
        r.insert(r.end(), more.begin(), more.end());
        return r;
    }

    // The result points into fs and is valid only as long as that vector is left unchanged.
    const field* get(const std::vector<field>& fs, const char* name) {
        for (const auto& f : fs)
            if (f.name == name) return &f;
        return nullptr;
    }

    // Finds the open file a request names. On failure it fills reply with the error and returns
    // null, so callers just return reply. A request without "fd" looks up -1, which no handle can
    // be as they start at 100. The pointer holds until the map entry is erased.
    open_file* file_of(const std::vector<field>& fs, std::vector<field>* reply) {
        const field* f = get(fs, "fd");
        auto it = files.find(f == nullptr ? -1 : as_int(*f));
        if (it == files.end()) {
            *reply = err_reply(-9, "Invalid file handle.");
            return nullptr;
        }
        return &it->second;
    }

    // Packs read data with the method of the connection. Empty data stays empty even with lz4, so
    // a read at the end of a file sends no packed block.
    std::string pack(const std::string& raw) {
        if (method != "lz4" || raw.empty()) return raw;
        std::string out(static_cast<size_t>(LZ4_compressBound(static_cast<int>(raw.size()))), '\0');
        const int n = LZ4_compress_default(raw.data(), out.data(), static_cast<int>(raw.size()),
                                           static_cast<int>(out.size()));
        out.resize(n > 0 ? static_cast<size_t>(n) : 0);
        return out;
    }

    // Unpacks a write's data to exactly len bytes; false is a violation.
    bool unpack(const std::string& data, int64_t len, std::string* raw, std::string* why) {
        // Without packing, the declared length and the size of the data must be the same number.
        if (method != "lz4") {
            if (static_cast<int64_t>(data.size()) != len) {
                *why = "write len " + std::to_string(len) + " differs from its data length " + std::to_string(data.size());
                return false;
            }
            *raw = data;
            return true;
        }
        // The declared length sizes the buffer. LZ4_decompress_safe returns a negative number for
        // malformed data and a smaller count for short data, so the one comparison with len
        // catches both.
        raw->assign(static_cast<size_t>(len), '\0');
        if (len == 0) return data.empty();
        const int n = LZ4_decompress_safe(data.data(), raw->data(), static_cast<int>(data.size()), static_cast<int>(len));
        if (n != len) {
            *why = "write len " + std::to_string(len) + " differs from its unpacked data (" + std::to_string(n) + ")";
            return false;
        }
        return true;
    }

    std::vector<field> handle(int cmd, const std::vector<field>& fs, const settings& s, req_entry* e);
    void run();
};

// Carries out one request whose shape run() has already checked and returns the reply fields. It
// also fills e for the request log. A broken rule is recorded as a violation, but in many cases
// the request is still answered, so one test can collect several of them.
std::vector<field> conn::handle(int cmd, const std::vector<field>& fs, const settings& s, req_entry* e) {
    std::vector<field> reply;
    // Copies the common fields into the log entry whenever the request has them; the cases below
    // then use e->fd, e->len and e->offset as the parsed arguments.
    if (const field* f = get(fs, "fd")) e->fd = as_int(*f);
    if (const field* f = get(fs, "len")) e->len = as_int(*f);
    if (const field* f = get(fs, "offset")) e->offset = as_int(*f);
    if (const field* f = get(fs, "data")) e->data_len = static_cast<int64_t>(f->data.size());
    if (const field* f = get(fs, "cmd")) e->code = static_cast<int32_t>(as_int(*f));

    const bool needs_password = s.login != login_form::none;
    if (cmd == 1) {
        const std::string user = as_str(*get(fs, "user"));
        const std::string pw = as_str(*get(fs, "passwd"));
        e->text = user;
        const field os = f_i32("os_type", s.os_type);
        // The probe asks what login is needed. With login_form::none it logs the client in at
        // once; otherwise it gets errno 1. Both replies carry os_type.
        if (user == ":" && pw.empty()) {
            probe_seen = true;
            if (!needs_password) {
                logged_in = true;
                return ok({os});
            }
            auto r = err_reply(1, "password required");
            r.push_back(os);
            return r;
        }
        // These checks only record violations; whether the login succeeds depends on the
        // comparison of user and password below.
        if (!probe_seen) srv->violation("login without the probe first");
        if (s.proto != 1) srv->violation("hashed-password login to a server with protocol byte " + std::to_string(s.proto));
        if (pw.rfind("{SHA}", 0) != 0 && !pw.empty()) srv->violation("password sent without its {SHA} form");
        if (user == s.user && pw == sha_form(s.password)) {
            logged_in = true;
            return ok({os});
        }
        auto r = err_reply(-13, "Permission denied.");
        r.push_back(os);
        return r;
    }
    if (cmd == 90) {
        if (s.proto == 1) srv->violation("challenge login to a server with protocol byte 1");
        if (as_int(*get(fs, "ver")) != 1) srv->violation("challenge ver is not 1");
        user = as_str(*get(fs, "user"));
        e->text = user;
        // Connections run in threads of their own and share this counter. Added to the clock, it
        // gives two challenges drawn at the same clock reading different seeds.
        static std::atomic<uint32_t> seq{0};
        std::mt19937 g(static_cast<uint32_t>(std::chrono::steady_clock::now().time_since_epoch().count()) + seq++);
        cert.clear();
        // The alphabet has 32 characters, one for each remainder of g() % 32.
        for (int i = 0; i < s.cert_len; i++) cert.push_back("0123456789abcdefghijklmnopqrstuv"[g() % 32]);
        return ok({f_i32("ver", 1), f_str("cert", cert)});
    }
    if (cmd == 91) {
        // Covers a login key sent before command 90, and also a challenge length of 0, since both
        // leave cert empty.
        if (cert.empty()) {
            srv->violation("login key without a challenge");
            return err_reply(-13, "Permission denied.");
        }
        // The client has to hash the same bytes in the same order: prefix, user, plain password,
        // challenge. The user is the one named in command 90, as command 91 carries only the key.
        const std::string want = sha1_hex(std::string(LIBPWD_KEY_PREFIX) + user + s.password + cert);
        if (user == s.user && as_str(*get(fs, "lkey")) == want) {
            logged_in = true;
            return ok();
        }
        return err_reply(-13, "Permission denied.");
    }
    // Login commands are dealt with above this line; whatever follows needs a completed login.
    // Moving a case across it changes who may use it.
    if (!logged_in) {
        srv->violation("command " + std::to_string(cmd) + " before login");
        return err_reply(-13, "Permission denied.");
    }
    // Command 29 needs 1.6.4, so sending it to a server set to "1.5.3" is a violation. The request
    // is still carried out afterwards.
    if (const char* v = command_version(cmd); v != nullptr && ver_cmp(s.ver, v) < 0)
        srv->violation("command " + std::to_string(cmd) + " sent to a server of version " + s.ver);

    switch (cmd) {
    case 4: {
        const std::string info = "ver=[" + s.ver + "]\nplat=[" + s.plat + "]\narch=[x86_64]\nbit=[64]\norder=[little]\nis_root=[0]\nlog_file=[]\n";
        return ok({f_str("info", info)});
    }
    case 8:
    case 50: {
        // Both commands need an open file. What they remember between requests is kept in jobs,
        // which belongs to the connection, and a broken rule comes back as text in why.
        open_file* f = file_of(fs, &reply);
        if (f == nullptr) return reply;
        std::string why;
        reply = serve_job(&jobs, cmd, e->fd, f->os_fd, fs, s, e, &why);
        if (!why.empty()) srv->violation("command " + std::to_string(cmd) + ": " + why);
        return reply;
    }
    case 10: {
        const std::string path = as_str(*get(fs, "path"));
        const int64_t mode = as_int(*get(fs, "mode"));
        e->text = path;
        int32_t err = 0;
        const std::string full = resolve(path, &err);
        if (err != 0) return err_reply(err, "Invalid parameter.");
        // 0x4 opens for reading and writing and wins over 0x2, write only; with neither the file
        // is read only. Mode 0x2a is 0x20 + 0x8 + 0x2 and gives O_WRONLY | O_CREAT | O_TRUNC.
        int fl = O_RDONLY;
        if (mode & 0x4) fl = O_RDWR;
        else if (mode & 0x2) fl = O_WRONLY;
        if (mode & 0x8) fl |= O_CREAT;
        if (mode & 0x20) fl |= O_TRUNC;
        const int ofd = open(full.c_str(), fl | O_CLOEXEC, 0644);
        // Only a missing file has a code of its own, -102; other failures share -1 and differ in
        // their text.
        if (ofd < 0) return err_reply(errno == ENOENT ? -102 : -1, errno == ENOENT ? "File not found." : std::strerror(errno));
        const int64_t id = next_fd++;
        files[id] = open_file{ofd, full};
        return ok({f_i64("fd", id)});
    }
    case 11: {
        open_file* f = file_of(fs, &reply);
        if (f == nullptr) return reply;
        close(f->os_fd);
        // f points into this map entry, so it must not be used after the erase.
        files.erase(e->fd);
        return ok();
    }
    case 12:
    case 29: {
        open_file* f = file_of(fs, &reply);
        if (f == nullptr) return reply;
        const int64_t len = e->len;
        // Checked before the buffer is allocated: up to 16 MiB, 16777216 bytes, may be asked for
        // in one read.
        if (len < 0 || len > (16 << 20)) {
            srv->violation("read len " + std::to_string(len));
            return err_reply(-2, "Invalid parameter.");
        }
        // A positioned read leaves the position behind its data, as a seek and a read would.
        if (cmd == 29 && lseek(f->os_fd, e->offset, SEEK_SET) < 0) return err_reply(-2, "Invalid parameter.");
        std::string raw(static_cast<size_t>(len), '\0');
        size_t got = 0;
        // Reads until the count is met or the file ends. A read of 512 bytes from the start of a
        // 100-byte file therefore replies with len 100, and at the end of the file with len 0, not
        // with an error.
        while (got < raw.size()) {
            const ssize_t k = read(f->os_fd, raw.data() + got, raw.size() - got);
            if (k < 0) return err_reply(-1, std::strerror(errno));
            if (k == 0) break;
            got += static_cast<size_t>(k);
        }
        raw.resize(got);
        // len is the size before packing, so with lz4 it can differ from the size of data. Keep
        // the order of the fields: the faults in run() change len at index 2 and data at index 4.
        return ok({f_i32("len", static_cast<int32_t>(got)), f_i32("flags", 0), f_bin("data", pack(raw))});
    }
    case 13:
    case 30: {
        open_file* f = file_of(fs, &reply);
        if (f == nullptr) return reply;
        if (as_int(*get(fs, "flags")) != 0) srv->violation("write flags not 0");
        std::string raw, why;
        // Unpacking comes before the seek and the write, so data that fails the check changes
        // neither the file nor its position.
        if (!unpack(get(fs, "data")->data, e->len, &raw, &why)) {
            srv->violation(why);
            return err_reply(-466, "write data error");
        }
        if (cmd == 30 && lseek(f->os_fd, e->offset, SEEK_SET) < 0) return err_reply(-2, "Invalid parameter.");
        size_t put = 0;
        while (put < raw.size()) {
            const ssize_t k = write(f->os_fd, raw.data() + put, raw.size() - put);
            if (k <= 0) return err_reply(-1, std::strerror(errno));
            put += static_cast<size_t>(k);
        }
        return ok({f_i32("len", static_cast<int32_t>(put))});
    }
    case 14: {
        open_file* f = file_of(fs, &reply);
        if (f == nullptr) return reply;
        fsync(f->os_fd);
        return ok();
    }
    case 15: {
        open_file* f = file_of(fs, &reply);
        if (f == nullptr) return reply;
        const int64_t whence = as_int(*get(fs, "mode"));
        // Mode 1 counts from the current position and 2 from the end; other values count from the
        // start.
        const off_t r = lseek(f->os_fd, e->offset, whence == 1 ? SEEK_CUR : whence == 2 ? SEEK_END : SEEK_SET);
        if (r < 0) return err_reply(-2, "Invalid parameter.");
        return ok({f_i64("offset", r)});
    }
    case 16: {
        open_file* f = file_of(fs, &reply);
        if (f == nullptr) return reply;
        if (ftruncate(f->os_fd, e->len) != 0) return err_reply(-1, std::strerror(errno));
        return ok();
    }
    case 19: {
        open_file* f = file_of(fs, &reply);
        if (f == nullptr) return reply;
        struct stat st {};
        fstat(f->os_fd, &st);
        // Seeking by 0 from the current position reports the offset without moving it.
        return ok({f_i32("type", 2), f_i64("len", st.st_size), f_i64("offset", lseek(f->os_fd, 0, SEEK_CUR)),
                   f_i32("sector_bytes", 512), f_str("info", "zqsd test file")});
    }
    case 20: {
        const std::string data = get(fs, "data")->data;
        if (e->len != static_cast<int64_t>(data.size()))
            srv->violation("control len " + std::to_string(e->len) + " differs from its data length " + std::to_string(data.size()));
        // Takes the text up to the first NUL, so data "lz4" with its NUL gives "lz4"; the length
        // checked above does include the NUL.
        e->text = data.find('\0') == std::string::npos ? data : data.substr(0, data.find('\0'));
        if (e->code == 10001) {
            // The commas on both sides make only whole names match: "lz" is not found in
            // ",none,lz4,".
            std::string list = "," + s.methods + ",";
            if (list.find("," + e->text + ",") == std::string::npos) return err_reply(-37, "unsupported pack method");
            // Applies to this connection only and stays in force for later reads and writes until
            // another method is chosen.
            method = e->text;
            return ok();
        }
        if (e->code == 10002) {
            if (s.ping_unsupported) return err_reply(-37, "cmd unsupported");
            return ok();
        }
        // These two codes only need a valid handle; they are accepted with no other effect.
        if (e->code == 10100 || e->code == 10105) {
            if (file_of(fs, &reply) == nullptr) return reply;
            return ok();
        }
        return err_reply(-37, "unsupported");
    }
    case 21:
    case 26: {
        open_file* f = file_of(fs, &reply);
        if (f == nullptr) return reply;
        struct stat st {};
        fstat(f->os_fd, &st);
        std::vector<field> r = {f_i32("type", 2), f_i32("attrib_mode", static_cast<int32_t>(st.st_mode)),
                                f_i32("uid", static_cast<int32_t>(st.st_uid)), f_i32("gid", static_cast<int32_t>(st.st_gid)),
                                f_i64("len", st.st_size), f_i64("time_access", st.st_atim.tv_sec),
                                f_i64("time_write", st.st_mtim.tv_sec), f_i64("time_create", st.st_ctim.tv_sec)};
        if (cmd == 26) {
            // Fixed values, not taken from the file: the fields give the reply of command 26 its
            // longer shape, and a test cannot expect real nanoseconds or inode numbers from them.
            for (auto* ns : {"time_access_ns", "time_write_ns", "time_create_ns"}) r.push_back(f_i32(ns, 0));
            for (auto* k : {"st_nlink", "st_dev", "st_rdev", "st_ino", "st_blksize", "st_blocks"}) r.push_back(f_i64(k, 1));
        }
        return ok(r);
    }
    case 22:
    case 23:
    case 27: {
        // The handle is checked and success is reported, but neither the times nor the contents of
        // the file change.
        if (file_of(fs, &reply) == nullptr) return reply;
        return ok();
    }
    default:
        return err_reply(-37, "Not supported.");
    }
}

// Serves requests one after another: read the head and body, check the shape, let handle() answer,
// log, apply a fault if one is due, send. A request that cannot be framed or decoded ends the
// connection.
void conn::run() {
    uint8_t head[8];
    while (!stopping()) {
        if (!read_full(head, 8)) return;
        // One copy serves the whole request, so a set() made by the test meanwhile cannot mix old
        // and new settings in a single reply.
        const settings s = srv->get();
        if (head[0] != 'Z' || head[1] != 'Q') { srv->violation("request magic " + hex(std::string(reinterpret_cast<char*>(head), 2))); return; }
        if (head[2] != 1) srv->violation("request protocol byte " + std::to_string(head[2]));
        const int cmd = head[3];
        const uint32_t w = rd32(head + 4);
        const uint32_t len = w & 0xffffff;
        if ((w & 0x80000000u) != 0 || ((w >> 24) & 0x7f) != T_TABLE) srv->violation("request root is not an unnamed table");
        // The length includes the four bytes of the root word already read, so 4 means an empty
        // table. Attributes are padded to four bytes, hence the multiple of 4.
        if (len < 4 || len % 4 != 0) { srv->violation("request root length " + std::to_string(len)); return; }
        std::string body(len - 4, '\0');
        if (len > 4 && !read_full(reinterpret_cast<uint8_t*>(body.data()), body.size())) return;
        std::vector<field> fs;
        std::string why;
        if (!decode_fields(reinterpret_cast<const uint8_t*>(body.data()), body.size(), &fs, &why)) {
            srv->violation("command " + std::to_string(cmd) + ": " + why);
            return;
        }
        auto spec = request_specs().find(cmd);
        if (spec == request_specs().end()) {
            srv->violation("unknown command " + std::to_string(cmd));
            return;
        }
        // The counts are compared first; if they differ, the loop does not start and cannot index
        // past the end of the specification.
        bool shape_ok = fs.size() == spec->second.size();
        for (size_t i = 0; shape_ok && i < fs.size(); i++)
            shape_ok = fs[i].name == spec->second[i].name && fs[i].type == spec->second[i].type;
        if (!shape_ok) {
            std::string got;
            for (const auto& f : fs) got += f.name + ":" + std::to_string(f.type) + " ";
            srv->violation("command " + std::to_string(cmd) + " fields: " + got);
            return;
        }
        req_entry e;
        e.cmd = cmd;
        if (cmd == 2) {
            {
                // A logout is logged as well, so wait_last(2, ...) can tell that it has arrived
                // although no reply is sent.
                std::lock_guard<std::mutex> g(srv->mu_);
                srv->log_.push_back(e);
            }
            return;  // logout: no reply
        }
        std::vector<field> reply = handle(cmd, fs, s, &e);
        // Taken before a fault alters the reply, so the log shows the true result: the data size
        // as packed and len as unpacked.
        for (const auto& f : reply) {
            if ((cmd == 12 || cmd == 29) && f.name == "data") e.reply_data_len = static_cast<int64_t>(f.data.size());
            if ((cmd == 12 || cmd == 29 || cmd == 13 || cmd == 30) && f.name == "len") e.reply_len = as_int(f);
        }
        // Does the knob fire on this request?
        bool fire = false;
        if (s.k.kind != fault::none) {
            // Command 0 matches any command, -1 the two reads, -2 the two writes, and another
            // value just itself. Code 0 matches any control code.
            const bool match = (s.k.cmd == 0 || (s.k.cmd == -1   ? (cmd == 12 || cmd == 29)
                                                  : s.k.cmd == -2 ? (cmd == 13 || cmd == 30)
                                                                  : s.k.cmd == cmd)) &&
                               (s.k.code == 0 || s.k.code == e.code);
            if (match) {
                std::lock_guard<std::mutex> g(srv->mu_);
                // fired_ counts matching requests over all connections, not only those where the
                // fault fires. With skip 2, matches 0 and 1 pass and match 2 fires; match 3 fires
                // too unless once is set.
                const int n = srv->fired_++;
                fire = n >= s.k.skip && (!s.k.once || n == s.k.skip);
            }
        }
        {
            // Logged before the reply goes out, so a client that has its answer is sure to find
            // the request in the log.
            std::lock_guard<std::mutex> g(srv->mu_);
            srv->log_.push_back(e);
        }
        // True only for a read that succeeded; an error reply has just the errno pair, and
        // indexing len or data in it would run past its end.
        const bool read_reply = (cmd == 12 || cmd == 29) && reply.size() > 2 && as_int(reply[0]) == 0;
        if (fire) {
            switch (s.k.kind) {
            case fault::root_not_table: break;
            case fault::missing_field: if (reply.size() > 2) reply.pop_back(); break;
            case fault::positive_errno: reply = {f_i32("errno", 5), f_str("errno_str", "positive errno")}; break;
            case fault::long_errno_text: reply = {f_i32("errno", -102), f_str("errno_str", std::string(5000, 'x'))}; break;
            case fault::len_mismatch:
                // Claims one byte more than was really read or written, leaving the data as it is.
                if (read_reply || ((cmd == 13 || cmd == 30) && reply.size() > 2))
                    reply[2] = f_i32("len", static_cast<int32_t>(as_int(reply[2]) + 1));
                break;
            case fault::wrong_unpacked_len: if (read_reply) reply[2] = f_i32("len", static_cast<int32_t>(as_int(reply[2]) - 1)); break;
            case fault::empty_data: if (read_reply) reply[4] = f_bin("data", ""); break;
            // One byte more than twice the requested length: a read of 512 gets 1025 bytes of
            // data.
            case fault::packed_over_2x: if (read_reply) reply[4] = f_bin("data", std::string(static_cast<size_t>(2 * e.len + 1), 'p')); break;
            // Kinds not listed above end up here. For the job commands job_fault() may change the
            // reply; faults in the encoded bytes or in the sending are applied further down.
            default: if (cmd == 8 || cmd == 50) job_fault(s.k, fs, e, &reply); break;
            }
        }
        std::string table = encode_table(reply);
        // The root word is big-endian, so its first byte holds the name flag and the type.
        // Replacing that byte alone keeps the length correct.
        if (fire && s.k.kind == fault::root_not_table) table[0] = static_cast<char>((T_BIN << 24) >> 24);
        if (fire && s.k.kind == fault::attr_len_small) {
            std::string bad;
            // Puts a bare attribute head with the length from param in front of the first
            // attribute. The root length is then written anew, so the table still frames correctly
            // and only the attribute inside is wrong.
            wr32(bad, 0x80000000u | (uint32_t{T_I32} << 24) | static_cast<uint32_t>(s.k.param));
            table.insert(4, bad);
            const uint32_t rl = static_cast<uint32_t>(table.size());
            std::string h;
            wr32(h, (uint32_t{T_TABLE} << 24) | rl);
            table.replace(0, 4, h);
        }
        // The name length goes from 5 to 0x7f05, or 32517, while the attribute itself is only 16
        // bytes long.
        if (fire && s.k.kind == fault::name_overrun) table[4 + 4] = static_cast<char>(0x7f);  // errno's name length high byte
        std::string out;
        // Four bytes of magic, protocol and command come before the table, whose root word fills
        // the next four. Together they form an eight-byte head like that of a request.
        out.push_back('Z');
        out.push_back('Q');
        out.push_back(static_cast<char>(s.proto));
        out.push_back(static_cast<char>(cmd));
        out += table;
        if (fire && s.k.kind == fault::bad_magic) out[1] = 'X';
        if (s.delay_ms > 0) sleep_ms(s.delay_ms);
        if (fire) {
            switch (s.k.kind) {
            // Five bytes end inside the root word, so the client knows the command but not the
            // length. Here the connection stays open and the client must run into its own
            // time-out; the next case closes it instead.
            case fault::short_head_silence: send_raw(out.substr(0, 5)); hold(); return;
            case fault::short_head_close: send_raw(out.substr(0, 5)); return;
            case fault::drop_after_bytes: send_raw(out.substr(0, static_cast<size_t>(s.k.param))); return;
            case fault::silence: hold(); return;
            case fault::late_reply:
                // Waits in steps of 20 ms so that a stop is noticed, then sends the normal reply.
                // A param of 50 waits about 60 ms.
                for (int64_t waited = 0; waited < s.k.param && !stopping(); waited += 20) sleep_ms(20);
                break;
            // Sends the whole head and half of the rest: of a 48-byte reply, 8 + 20 = 28 bytes.
            // The announced length is then never reached.
            case fault::short_body: send_raw(out.substr(0, 8 + (out.size() - 8) / 2)); return;
            default: break;
            }
        }
        if (!send_raw(out)) return;
    }
}

// ---- server ----

server::server(const std::string& root, const settings& s) : root_(root), set_(s) {
    lfd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel choose a free port, which getsockname reads back below; tests running
    // side by side do not collide.
    a.sin_port = 0;
    if (lfd_ < 0 || bind(lfd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || listen(lfd_, 16) != 0) {
        // Fails the test without throwing. No thread is started in that case, which the destructor
        // allows for with its joinable() test.
        ADD_FAILURE() << "zqsd test server: cannot listen: " << std::strerror(errno);
        return;
    }
    socklen_t al = sizeof(a);
    getsockname(lfd_, reinterpret_cast<sockaddr*>(&a), &al);
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
}

server::~server() {
    // The order matters: the acceptor is joined first because it adds to workers_, and only then
    // can the workers be walked without the lock. The listening socket is closed last, when no
    // thread polls it any more.
    stop_ = true;
    if (acceptor_.joinable()) acceptor_.join();
    for (auto& t : workers_)
        if (t.joinable()) t.join();
    if (lfd_ >= 0) close(lfd_);
}

void server::accept_loop() {
    int accepted = 0;
    while (!stop_) {
        pollfd pf{lfd_, POLLIN, 0};
        // The time-out makes the loop look at stop_ about every 50 ms even when nobody connects.
        if (poll(&pf, 1, 50) <= 0) continue;
        const int fd = accept4(lfd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        conns_++;
        // With close_first 2, the first two connections are closed at once and the third is
        // served. The closed ones still count in conns_.
        if (accepted++ < get().close_first) {
            close(fd);
            continue;
        }
        const int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        std::lock_guard<std::mutex> g(mu_);
        // Each connection gets a thread of its own, kept in workers_ until the destructor joins
        // it.
        workers_.emplace_back([this, fd] { serve(fd); });
    }
}

void server::serve(int fd) {
    conn c{this, fd};
    c.run();
    // Files the client left open are closed here, however run() ended; command 11 has already
    // removed those it closed.
    for (auto& f : c.files) close(f.second.os_fd);
    close(fd);
}

void server::set(const settings& s) {
    std::lock_guard<std::mutex> g(mu_);
    set_ = s;
    // The count starts again, so skip and once refer to requests made after this call.
    fired_ = 0;
}

settings server::get() const {
    std::lock_guard<std::mutex> g(mu_);
    return set_;
}

std::vector<req_entry> server::requests() const {
    // The copy is made under the lock, so the caller can walk it while connections go on logging.
    std::lock_guard<std::mutex> g(mu_);
    return log_;
}

void server::clear_requests() {
    std::lock_guard<std::mutex> g(mu_);
    log_.clear();
}

std::vector<int> server::commands() const {
    std::vector<int> r;
    for (const auto& e : requests()) r.push_back(e.cmd);
    return r;
}

// Looks only at the newest log entry, so a request that another one has already followed is
// missed. A timeout of 0 checks once; 25 checks at about 0, 10, 20 and 30 ms.
bool server::wait_last(int cmd, int timeout_ms) const {
    for (int waited = 0;; waited += 10) {
        {
            std::lock_guard<std::mutex> g(mu_);
            if (!log_.empty() && log_.back().cmd == cmd) return true;
        }
        if (waited >= timeout_ms) return false;
        // Sleeps after the lock is released; otherwise the connection threads could not add the
        // awaited entry.
        sleep_ms(10);
    }
}

std::vector<std::string> server::violations() const {
    std::lock_guard<std::mutex> g(mu_);
    return violations_;
}

void server::violation(const std::string& what) {
    {
        std::lock_guard<std::mutex> g(mu_);
        violations_.push_back(what);
    }
    // ADD_FAILURE marks the test as failed but does not stop it, so the server can go on
    // answering. It runs after the lock is released.
    ADD_FAILURE() << "zqsd test server: request violates the contract: " << what;
}

}  // namespace zqsrv
