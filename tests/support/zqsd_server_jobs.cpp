// Command 8 and 50 of the loopback zqsd test server: digests, byte counts, fills and extent
// chains computed on the server's own files. The texts the client passes back to the block
// layer (resume texts, per-block records, counts) are those of the project's range hashing
// job, byte counter and extent-chain routines, so they are made with that code; what the jobs
// produce is checked by the tests against outside tools. Nothing here comes from the client.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>

#include "libpal/basic/pal_err.h"
#include "libpal/hash/pal_digest.h"
#include "libpal/tframe/bcount.h"
#include "libpal/tframe/file_chain.h"
#include "libpal/tframe/file_hash.h"
#include "support/zqsd_server.h"

namespace zqsrv {

namespace {

// The open file a job reads and writes.
struct job_file {
    // Refreshed by serve_job on each request. Digest and count jobs hold a pointer to this struct,
    // so a job set up earlier reads through the current descriptor.
    int os_fd = -1;
};

// A read past the end of the file gives 0 and one that crosses it a short count; -1 leaves errno
// for file_vperror.
int64_t file_pread(void* user, void* buf, uint64_t len, uint64_t off) {
    const ssize_t n = pread(static_cast<job_file*>(user)->os_fd, buf, len, static_cast<off_t>(off));
    return n < 0 ? -1 : n;
}

int64_t file_pwrite(void* user, const void* buf, uint64_t len, uint64_t off) {
    const ssize_t n = pwrite(static_cast<job_file*>(user)->os_fd, buf, len, static_cast<off_t>(off));
    return n < 0 ? -1 : n;
}

// Reads errno, so it has to run before another system call can overwrite the cause of the failed
// read or write.
int32_t file_vperror(void* user, errp* e) {
    (void)user;
    ERRP_SET(e, -5, "%s", std::strerror(errno));
    return 0;
}

const file_chain_fops k_fops = {file_pread, file_pwrite, file_vperror};

// State of one remote fd. The jobs keep pointers to `file` and `err`, so an object must stay at
// its address while it has jobs, and a copy would free the same contexts twice.
struct file_jobs {
    job_file file;
    errp err{};  // the jobs' error record (the jobs keep its address)
    file_hash_ctx* hash = nullptr;
    file_bcount_ctx* bcount = nullptr;
    // Kept apart from `fill` because 0 is a valid fill byte and can't mean "not set up".
    bool fill_ready = false;
    // 0 to 255 is the byte to write, 256 asks for random bytes.
    int fill = 0;
    uint64_t fill_buf = 0;
    ~file_jobs() {
        file_hash_free(hash);
        file_bcount_free(bcount);
    }
};

std::vector<field> err_reply(int32_t e, const std::string& text) {
    return {f_i32("errno", e), f_str("errno_str", text)};
}
// A record whose code is still 0 goes out as -1, since errno 0 would tell the client that the
// failed job had succeeded.
std::vector<field> err_reply(const errp& e) { return err_reply(e.code != 0 ? e.code : -1, errp2str(&e)); }
std::vector<field> data_reply(const std::string& data) { return {f_i32("errno", 0), f_str("errno_str", ""), f_bin("data", data)}; }
// The NUL counts as data: the text "12" is sent as 3 bytes.
std::vector<field> text_reply(const std::string& text) { return data_reply(text + std::string(1, '\0')); }
std::vector<field> bad_arg() { return err_reply(-2, "Invalid parameter."); }

// The pointer leads into fs and is valid only while that vector is unchanged. With duplicate names
// the first field wins. serve_job dereferences the result directly, so its callers must pass
// requests that carry the fields of their command.
const field* get(const std::vector<field>& fs, const char* name) {
    for (const auto& f : fs)
        if (f.name == name) return &f;
    return nullptr;
}

// The tab-separated fields of a text argument (with its NUL): the first n - 1 fields, then the
// rest as one field. false when it lacks its NUL or fields.
bool split(const std::string& data, size_t n, std::vector<std::string>* out) {
    if (data.empty() || data.back() != '\0') return false;
    std::string text = data.substr(0, data.size() - 1);
    out->clear();
    // With n = 3, "1a\t0\tx\ty" gives "1a", "0" and "x\ty": only the first two tabs split. This
    // lets a resume text, which comes last, be empty or hold tabs of its own.
    for (size_t i = 0; i + 1 < n; i++) {
        const size_t tab = text.find('\t');
        if (tab == std::string::npos) return false;
        out->push_back(text.substr(0, tab));
        text.erase(0, tab + 1);
    }
    out->push_back(text);
    return true;
}

// The whole string has to be a number in range. strtoull reports overflow only through errno,
// hence the reset before it, and it accepts a minus sign by wrapping the value, hence the test of
// the first character. *v may be changed even when the result is false.
bool number(const std::string& s, int base, uint64_t* v) {
    if (s.empty()) return false;
    char* end = nullptr;
    errno = 0;
    *v = std::strtoull(s.c_str(), &end, base);
    return errno == 0 && *end == '\0' && s[0] != '-';
}

// Parses "offset, tab, length". The offset may use all 64 bits, the length at most 32: 4294967295
// passes, 4294967296 doesn't.
bool range(const std::string& data, uint64_t* off, uint64_t* len) {
    std::vector<std::string> a;
    return split(data, 2, &a) && number(a[0], 10, off) && number(a[1], 10, len) && *len <= 0xffffffffULL;
}

// Lowest server version that knows a control code; null means the code has no gate and is left to
// the default case of serve_job.
const char* code_version(int32_t code, const std::string& arg) {
    switch (code) {
    case 10103: {
        std::vector<std::string> a;
        uint64_t mask = 0;
        // The set-up's gate depends on the digests asked for: mask 1023 needs 1.5.9, mask 1024 or
        // more needs 1.6.3. An argument that doesn't parse gets the lower gate here and is
        // reported by the 10103 case.
        if (split(arg, 5, &a) && number(a[1], 10, &mask) && mask >= 1024) return "1.6.3";
        return "1.5.9";
    }
    case 10104: case 10105: return "1.5.9";
    case 10106: case 10107: case 10108: case 10109: return "1.6.2";
    case 10110: return "1.6.3";
    case 10113: return "1.6.8";
    case 10114: case 10115: return "1.8.2";
    default: return nullptr;
    }
}

// Fills [off, off + len) with the byte value (256: random bytes): the count written.
int64_t fill_range(int os_fd, int fill, uint64_t off, uint64_t len) {
    // At most 1 MiB is held at once, so a 2.5 MiB range takes two full pieces and a half one. A
    // length of 0 makes an empty buffer, skips the loop and returns 0.
    std::string buf(static_cast<size_t>(std::min<uint64_t>(len, 1 << 20)), static_cast<char>(fill & 0xff));
    // Seeded from the low 32 bits of the offset, so repeating a request writes the same "random"
    // bytes.
    std::mt19937 g(static_cast<uint32_t>(off) ^ 0x5eed);
    uint64_t done = 0;
    while (done < len) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(len - done, buf.size()));
        if (fill == 256)
            for (size_t i = 0; i < n; i++) buf[i] = static_cast<char>(g());
        const ssize_t k = pwrite(os_fd, buf.data(), n, static_cast<off_t>(off + done));
        // An error after some progress is returned as the shorter count. Only a failure of the
        // first write gives -1, with errno still set for the caller's reply.
        if (k < 0) return done > 0 ? static_cast<int64_t>(done) : -1;
        // Without this a write that makes no progress would loop forever.
        if (k == 0) break;
        done += static_cast<uint64_t>(k);
    }
    return static_cast<int64_t>(done);
}

int64_t file_size(int os_fd) {
    struct stat st {};
    return fstat(os_fd, &st) == 0 ? st.st_size : 0;
}

}  // namespace

// Keyed by remote fd. A std::map never moves its elements, which keeps the addresses held by the
// jobs valid as other files are added; a vector would break them.
struct job_table {
    std::map<int64_t, file_jobs> files;
};

// Has to be defined where job_table is complete, otherwise the delete would not run the
// destructors that free the jobs.
void job_table_deleter::operator()(job_table* t) const { delete t; }

// Finds or creates the state of the fd, answers command 50 at once, and for command 8 checks the
// argument's form and version gate before running the control. Those two checks only fill *why:
// the request is still served, and a later finding replaces an earlier one. The caller must have
// set e->code and e->offset.
std::vector<field> serve_job(job_table_ptr* jobs, int cmd, int64_t id, int os_fd, const std::vector<field>& fs,
                             const settings& s, req_entry* e, std::string* why) {
    if (!*jobs) jobs->reset(new job_table);
    file_jobs& fj = (*jobs)->files[id];
    fj.file.os_fd = os_fd;
    if (cmd == 50) {
        const int64_t mode = as_int(*get(fs, "mode"));
        const int64_t len = as_int(*get(fs, "len"));
        e->len = len;
        if (mode < 0 || mode > 256 || len < 0) return bad_arg();
        const int64_t n = fill_range(os_fd, static_cast<int>(mode), static_cast<uint64_t>(e->offset), static_cast<uint64_t>(len));
        if (n < 0) return err_reply(-5, std::strerror(errno));
        return {f_i32("errno", 0), f_str("errno_str", ""), f_i32("len", static_cast<int32_t>(n))};
    }
    const std::string& data = get(fs, "data")->data;
    const int64_t olen = as_int(*get(fs, "olen"));
    e->len = olen;
    // Extent requests are binary and may contain NULs anywhere, so they are neither logged as text
    // nor held to the text rules.
    const bool binary = e->code == 10114 || e->code == 10115;
    if (!binary) {
        e->text = data.find('\0') == std::string::npos ? data : data.substr(0, data.find('\0'));
        const bool empty_arg = e->code == 10110 || e->code == 10113;
        // 10110 and 10113 take no argument. Every other text must have exactly one NUL, as its
        // last byte: "0\t4096" arrives as 7 bytes with the NUL at index 6.
        if (empty_arg ? !data.empty() : (data.empty() || data.back() != '\0' || data.find('\0') != data.size() - 1))
            *why = "control " + std::to_string(e->code) + " argument of " + std::to_string(data.size()) + " bytes";
    }
    if (const char* v = code_version(e->code, data); v != nullptr && ver_cmp(s.ver, v) < 0)
        *why = "control " + std::to_string(e->code) + " sent to a server of version " + s.ver;
    // Set-up controls repeat the fd as lower-case hex without a prefix, compared as text: fd 26
    // must be written "1a".
    const std::string fd_hex = [&] {
        char b[32];
        std::snprintf(b, sizeof(b), "%llx", static_cast<unsigned long long>(id));
        return std::string(b);
    }();
    errp& err = fj.err;
    // Cleared for each request, so an error reply can't carry the text of an earlier failure.
    ERRP_SET0(&err, 0);
    switch (e->code) {
    case 10103: {
        std::vector<std::string> a;
        uint64_t mask = 0, bs = 0, pool = 0;
        // Five fields: fd, digest mask, `bs`, pool flag (0 or 1) and the resume text, which may be
        // empty.
        if (!split(data, 5, &a) || a[0] != fd_hex || !number(a[1], 10, &mask) || !number(a[2], 10, &bs) ||
            !number(a[3], 10, &pool) || pool > 1) {
            *why = "digest set-up argument [" + e->text + "]";
            return bad_arg();
        }
        file_hash_param p{};
        p.mask = static_cast<uint32_t>(mask);
        p.user = &fj.file;
        p.read = file_pread;
        p.vperror = file_vperror;
        // The size is taken once, at set-up, not again for each range.
        p.end = file_size(os_fd);
        p.bs = bs;
        p.use_pool = static_cast<uint8_t>(pool);
        // Points into the local `a`, which is gone when this case ends.
        p.ctx_text = a[4].c_str();
        file_hash_ctx* job = file_hash_open(&p, &err);
        if (job == nullptr) return err_reply(err);
        // The old job is freed only after the new one has opened, so a failed set-up leaves the
        // earlier job usable.
        file_hash_free(fj.hash);
        fj.hash = job;
        return data_reply("");
    }
    case 10104: {
        uint64_t off = 0, len = 0;
        if (!range(data, &off, &len)) return bad_arg();
        if (fj.hash == nullptr) return err_reply(-2, "no digest job");
        // Each range is added to the running job, and the reply carries the resume text as it
        // stands after that range.
        if (file_hash_cal(fj.hash, off, len) != 0) return err_reply(err);
        std::string text(1 << 16, '\0');
        if (file_hash_get_ctx(fj.hash, text.data(), text.size()) != 0) return err_reply(-8, "resume text too long");
        // Cuts the buffer at its NUL; text_reply then adds exactly one back.
        text.resize(std::strlen(text.c_str()));
        return text_reply(text);
    }
    case 10105: {
        uint64_t bit = 0;
        std::vector<std::string> a;
        // A digest length of 0 marks a bit that names no algorithm.
        if (!split(data, 1, &a) || !number(a[0], 10, &bit) || file_hash_digest_len(static_cast<uint32_t>(bit)) == 0)
            return bad_arg();
        if (fj.hash == nullptr) return err_reply(-2, "no digest job");
        uint8_t md[PL_DIGEST_MAX_LEN];
        if (file_hash_get_digest(fj.hash, static_cast<uint32_t>(bit), md, sizeof(md)) != 0) return err_reply(-2, "digest not selected");
        // Raw digest bytes of the algorithm's own length, with no NUL.
        return data_reply(std::string(reinterpret_cast<char*>(md), file_hash_digest_len(static_cast<uint32_t>(bit))));
    }
    case 10113: {
        if (fj.hash == nullptr) return err_reply(-2, "no digest job");
        // The text's size isn't known beforehand, so the buffer grows fourfold from 64 KiB to 64
        // MiB, six tries in all, before giving up.
        for (size_t cap = 1 << 16; cap <= (64u << 20); cap *= 4) {
            std::string text(cap, '\0');
            if (file_hash_get_record(fj.hash, text.data(), text.size()) == 0) {
                text.resize(std::strlen(text.c_str()));
                return text_reply(text);
            }
        }
        return err_reply(-8, "block records too long");
    }
    case 10106: {
        std::vector<std::string> a;
        uint64_t kind = 0, bs = 0, pool = 0;
        // Same layout as the digest set-up, but the second field must be 0 and the last holds
        // earlier counts.
        if (!split(data, 5, &a) || a[0] != fd_hex || !number(a[1], 10, &kind) || !number(a[2], 10, &bs) ||
            !number(a[3], 10, &pool) || pool > 1 || kind != 0) {
            *why = "count set-up argument [" + e->text + "]";
            return bad_arg();
        }
        file_bcount_param p{};
        p.user = &fj.file;
        p.read = file_pread;
        p.vperror = file_vperror;
        p.bs = bs;
        p.use_pool = static_cast<uint8_t>(pool);
        p.counts_text = a[4].c_str();
        file_bcount_ctx* c = file_bcount_open(&p, &err);
        if (c == nullptr) return err_reply(err);
        // As with digests, the earlier count survives a failed set-up.
        file_bcount_free(fj.bcount);
        fj.bcount = c;
        return data_reply("");
    }
    case 10107: {
        uint64_t off = 0, len = 0;
        if (!range(data, &off, &len)) return bad_arg();
        if (fj.bcount == nullptr) return err_reply(-2, "no byte count");
        if (file_bcount_cal(fj.bcount, off, len) != 0) return err_reply(err);
        std::string text(1 << 14, '\0');
        if (file_bcount_get_ctx(fj.bcount, text.data(), text.size()) != 0) return err_reply(-8, "counts text too long");
        text.resize(std::strlen(text.c_str()));
        return text_reply(text);
    }
    case 10109: {
        std::vector<std::string> a;
        uint64_t fill = 0, buf = 0;
        if (!split(data, 3, &a) || a[0] != fd_hex || !number(a[1], 10, &fill) || !number(a[2], 10, &buf) || fill > 256) {
            *why = "fill set-up argument [" + e->text + "]";
            return bad_arg();
        }
        // Only stores the settings; nothing is written until 10108 names a range.
        fj.fill_ready = true;
        fj.fill = static_cast<int>(fill);
        fj.fill_buf = buf;
        return data_reply("");
    }
    case 10108: {
        uint64_t off = 0, len = 0;
        if (!range(data, &off, &len)) return bad_arg();
        if (!fj.fill_ready) {
            *why = "fill before its set-up (10109)";
            return err_reply(-2, "no fill set-up");
        }
        const int64_t n = fill_range(os_fd, fj.fill, off, len);
        if (n < 0) return err_reply(-5, std::strerror(errno));
        // The count goes back as text, while command 50 returns it as an integer field.
        return text_reply(std::to_string(n));
    }
    case 10110: {
        char b[32];
        std::snprintf(b, sizeof(b), "%x", s.hash_algos);
        return text_reply(b);
    }
    case 10114:
    case 10115: {
        // olen sizes the output buffer; a negative value would turn into a huge size_t.
        if (olen < 0) return bad_arg();
        std::string out(static_cast<size_t>(olen), '\0');
        const int64_t n = e->code == 10114
                              ? file_chain_cpread_buf(&fj.file, &k_fops, data.data(), data.size(), out.data(), out.size(), &err)
                              : file_chain_cpwrite_buf(&fj.file, &k_fops, data.data(), data.size(), out.data(), out.size(), &err);
        if (n < 0) return err_reply(err);
        // Sends only the bytes produced, which may be fewer than olen.
        out.resize(static_cast<size_t>(n));
        return data_reply(out);
    }
    default:
        return err_reply(-37, "Not supported.");
    }
}

void job_fault(const knob& k, const std::vector<field>& fs, const req_entry& e, std::vector<field>* reply) {
    // Error replies have two fields and stay as they are; a fault needs a successful reply whose
    // third field it can change.
    if (reply->size() < 3 || as_int((*reply)[0]) != 0) return;
    field& last = reply->back();
    std::string& d = last.data;
    // Extent data stores integers low byte first, unlike the big-endian fields around it: 5
    // becomes 05 00 00 00.
    auto i32_at = [&](size_t at, int32_t v) {
        for (int i = 0; i < 4; i++) d[at + static_cast<size_t>(i)] = static_cast<char>(static_cast<uint32_t>(v) >> (8 * i));
    };
    auto req_len0 = [&]() -> int32_t {  // len of the request's first extent entry
        const std::string& r = get(fs, "data")->data;
        // Too short for one entry gives -1, which the callers take as "leave the reply alone". A
        // length above 2147483647 also comes out negative and is skipped.
        if (r.size() < FILE_CHAIN_REQ_HEAD + FILE_CHAIN_ENT_SIZE) return -1;
        uint32_t v = 0;
        for (int i = 3; i >= 0; i--) v = (v << 8) | static_cast<uint8_t>(r[FILE_CHAIN_REQ_HEAD + 4 + static_cast<size_t>(i)]);
        return static_cast<int32_t>(v);
    };
    switch (k.kind) {
    // e.len is the request's olen, so olen characters and the NUL come to one byte too many.
    case fault::text_over_cap: d = std::string(static_cast<size_t>(std::max<int64_t>(e.len, 1)), 'a') + std::string(1, '\0'); break;
    case fault::text_no_nul: if (!d.empty() && d.back() == '\0') d.pop_back(); break;
    case fault::text_empty: d.clear(); break;
    case fault::digest_size: d.push_back('\0'); break;
    case fault::fill_over_len: {
        uint64_t off = 0, len = 0;
        // For command 50 e.len is the length asked; for command 8 it is olen, so the length is
        // parsed from the argument again: a request for 100 bytes is answered with "101".
        if (e.cmd == 50) last = f_i32("len", static_cast<int32_t>(e.len + 1));
        else if (range(get(fs, "data")->data, &off, &len)) d = std::to_string(len + 1) + std::string(1, '\0');
        break;
    }
    case fault::extent_over_cap: d.resize(static_cast<size_t>(std::max<int64_t>(e.len, 0)) + 1, '\0'); break;
    case fault::extent_got_over:
        if (d.size() >= 4 && req_len0() >= 0) {
            // The count and the data are raised together: for a length of 8 the reply says 9 and
            // gains one byte right after the count, so the excess is not just a count that
            // disagrees with its data.
            i32_at(0, req_len0() + 1);
            d.insert(4, 1, 'x');
        }
        break;
    case fault::extent_got_negative: if (d.size() >= 4) i32_at(0, -1); break;
    case fault::extent_written_over: if (d.size() >= 4 && req_len0() >= 0) i32_at(0, req_len0() + 1); break;
    default: break;
    }
}

}  // namespace zqsrv
