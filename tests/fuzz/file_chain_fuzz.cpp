// Fuzz target of the packed extent requests. The first input byte picks the role:
//   0: the read server (file_chain_cpread_buf) answers the rest as a request over a 64 KiB
//      in-memory file; the reply must be well formed and hold the file's bytes;
//   1: the write server (file_chain_cpwrite_buf) applies the rest as a request; every answered
//      entry must have landed in the file, nothing else may change;
//   2: a client read pass whose server answers with the rest of the input (a crafted reply);
//   3: a client write pass whose server answers with the rest of the input.
// Any crash, sanitizer report or inconsistent answer is a fault.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "libpal/basic/pal_err.h"
#include "libpal/tframe/file_chain.h"
#include "liblog/log2.h"

namespace file_chain_fuzz {

constexpr uint64_t k_file_size = 65536;
constexpr uint64_t k_max_io = 4096;

struct mem_file {
    std::vector<uint8_t> data;
    explicit mem_file(uint64_t n) : data(n) {
        for (uint64_t i = 0; i < n; ++i) data[i] = static_cast<uint8_t>(i * 131 + 7);
    }
};

int64_t mem_pread(void* user, void* buf, uint64_t len, uint64_t off) {
    auto* f = static_cast<mem_file*>(user);
    if (off >= f->data.size()) return 0;
    const uint64_t n = len < f->data.size() - off ? len : f->data.size() - off;
    std::memcpy(buf, f->data.data() + off, n);
    return static_cast<int64_t>(n);
}

int64_t mem_pwrite(void* user, const void* buf, uint64_t len, uint64_t off) {
    auto* f = static_cast<mem_file*>(user);
    if (off >= f->data.size()) return 0;
    const uint64_t n = len < f->data.size() - off ? len : f->data.size() - off;
    std::memcpy(f->data.data() + off, buf, n);
    return static_cast<int64_t>(n);
}

[[noreturn]] void fault() { std::abort(); }

uint32_t le32(const uint8_t* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24); }

uint64_t le64(const uint8_t* p) { return le32(p) | (static_cast<uint64_t>(le32(p + 4)) << 32); }

void run_read_server(const uint8_t* req, size_t n) {
    mem_file f(k_file_size);
    const file_chain_fops ops{mem_pread, mem_pwrite, nullptr};
    std::vector<uint8_t> reply(k_max_io);
    errp e{};
    const int64_t r = file_chain_cpread_buf(&f, &ops, req, n, reply.data(), reply.size(), &e);
    if (r < 0) return;
    if (static_cast<uint64_t>(r) > reply.size() || n < 8) fault();
    // Walk the reply against the request: counts within their entries, data equal to the file.
    const uint64_t base = le64(req);
    uint64_t pos = 0;
    size_t q = 8;
    while (pos < static_cast<uint64_t>(r)) {
        if (q + 8 > n || pos + 4 > static_cast<uint64_t>(r)) fault();
        const int32_t off = static_cast<int32_t>(le32(req + q));
        const int32_t len = static_cast<int32_t>(le32(req + q + 4));
        const int32_t got = static_cast<int32_t>(le32(reply.data() + pos));
        if (got < 0 || got > len || pos + 4 + static_cast<uint64_t>(got) > static_cast<uint64_t>(r)) fault();
        const uint64_t at = base + static_cast<uint64_t>(off);
        for (int32_t i = 0; i < got; ++i)
            if (reply[pos + 4 + i] != f.data[at + i]) fault();
        pos += 4 + static_cast<uint64_t>(got);
        q += 8;
        if (got < len) break;
    }
    if (pos != static_cast<uint64_t>(r)) fault();
}

void run_write_server(const uint8_t* req, size_t n) {
    mem_file f(k_file_size);
    mem_file model(k_file_size);
    const file_chain_fops ops{mem_pread, mem_pwrite, nullptr};
    std::vector<uint8_t> results(64);
    errp e{};
    const int64_t r = file_chain_cpwrite_buf(&f, &ops, req, n, results.data(), results.size(), &e);
    if (r < 0) return;
    if (r % 4 != 0 || static_cast<uint64_t>(r) > results.size()) fault();
    // The answered entries, applied in order to a model, give exactly the file.
    const uint64_t base = le64(req);
    size_t q = 8;
    for (int64_t k = 0; k < r / 4; ++k) {
        if (q + 8 > n) fault();
        const int32_t off = static_cast<int32_t>(le32(req + q));
        const int32_t len = static_cast<int32_t>(le32(req + q + 4));
        const int32_t w = static_cast<int32_t>(le32(results.data() + 4 * k));
        if (w < 0 || w > len || q + 8 + static_cast<size_t>(len) > n) fault();
        const uint64_t at = base + static_cast<uint64_t>(off);
        if (w > 0) std::memcpy(model.data.data() + at, req + q + 8, static_cast<size_t>(w));
        q += 8 + static_cast<size_t>(len);
    }
    if (f.data != model.data) fault();
}

// A client pass whose packed requests are answered with fixed bytes.
struct canned {
    const uint8_t* reply;
    size_t len;
    int calls;
};

int64_t canned_cp(void* dev, const void* req, uint64_t req_len, void* reply, uint64_t cap) {
    (void)req;
    (void)req_len;
    auto* c = static_cast<canned*>(dev);
    if (++c->calls > 4) return -1;  // a server that keeps answering badly ends the pass
    const size_t n = c->len < cap ? c->len : cap;
    std::memcpy(reply, c->reply, n);
    return static_cast<int64_t>(c->len);  // may claim more than fits: the client must refuse it
}

int64_t zero_pread(void* dev, void* buf, uint64_t len, uint64_t off) {
    (void)dev;
    (void)off;
    std::memset(buf, 0, len);
    return static_cast<int64_t>(len);
}

int64_t sink_pwrite(void* dev, const void* buf, uint64_t len, uint64_t off) {
    (void)dev;
    (void)buf;
    (void)off;
    return static_cast<int64_t>(len);
}

void run_client(const uint8_t* data, size_t n, bool write) {
    if (n < 1) return;
    // The first byte gives the number of extents (1-8), each of length 1 + 37k.
    const int count = 1 + data[0] % 8;
    canned c{data + 1, n - 1, 0};
    file_chain_ctx chain{};
    chain.has_target = 0;
    chain.packed_read = 1;
    chain.packed_write = 1;
    chain.pread = zero_pread;
    chain.pwrite = sink_pwrite;
    chain.cpread = canned_cp;
    chain.cpwrite = canned_cp;
    chain.max_io = k_max_io;
    if (file_chain_init(&chain) != 0) fault();
    if (file_chain_begin(&chain) != 0) fault();
    for (int k = 0; k < count; ++k)
        if (file_chain_add(&chain, k * 1000, 1 + 37 * k) != 0) fault();
    if (file_chain_add(&chain, 0, 0) != 0) fault();
    int32_t r = file_chain_pread(&c, &chain, 512, nullptr);
    if (r == 0 && write) {
        c.calls = 0;
        r = file_chain_pwrite(&c, &chain, 512, nullptr);
    }
    // Whatever the answer, every count stays inside its extent.
    for (uint64_t i = 0; i < file_chain_extent_count(chain.src); ++i) {
        const file_chain_extent* x = file_chain_extent_at(chain.src, i);
        if (x->got < 0 || x->got > x->len || x->written < 0 || x->written > x->got) fault();
    }
    file_chain_end(&chain);
    file_chain_free(&chain);
}

}  // namespace file_chain_fuzz

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    (void)argc;
    (void)argv;
    log2_set_level(nullptr, -1);  // every refused request is logged
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const uint8_t role = data[0] % 4;
    switch (role) {
    case 0:
        file_chain_fuzz::run_read_server(data + 1, size - 1);
        break;
    case 1:
        file_chain_fuzz::run_write_server(data + 1, size - 1);
        break;
    default:
        file_chain_fuzz::run_client(data + 1, size - 1, role == 3);
        break;
    }
    return 0;
}
