// Shared by the digest tests: the six streaming digests behind one interface, hex helpers,
// random data, and running an outside tool on a file.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

#include "libpal/hash/pal_digest.h"
#include "support/testfs.h"

namespace digest_test {

using zqtest::hex;

inline std::string hex(const std::vector<uint8_t>& v)
{
    return hex(v.data(), v.size());
}

// The same n and seed give the same bytes, so a failing case can be repeated. Whole 8-byte words
// take one draw each and the tail one draw per byte: n = 13 costs one draw for the first 8 bytes
// and five for the rest.
inline std::vector<uint8_t> random_bytes(size_t n, uint64_t seed)
{
    std::mt19937_64 rng(seed);
    std::vector<uint8_t> v(n);
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const uint64_t x = rng();
        memcpy(v.data() + i, &x, 8);
    }
    for (; i < n; ++i)
        v[i] = static_cast<uint8_t>(rng());
    return v;
}

// A running digest of one algorithm.
class stream {
public:
    // Streams are deleted through unique_ptr<stream>, so without a virtual destructor xxh3_stream
    // would not free its state.
    virtual ~stream() = default;
    virtual void update(const uint8_t* p, size_t n) = 0;
    // Digest of everything so far (spends the context except for XXH3).
    virtual std::vector<uint8_t> final() = 0;
    virtual int get(char* buf, uint64_t size) const = 0;
    virtual int set(const char* text) = 0;
    // The context's bytes, to see whether a call changed it.
    virtual std::vector<uint8_t> raw() const = 0;
};

// One row per algorithm. Tests loop over the rows and check oneshot against a stream from make, so
// len has to equal the size of the vectors both return.
struct algo {
    const char* name;
    size_t len;
    // Shell command printing the digest of the file appended to it as its first word.
    const char* oracle;
    std::vector<uint8_t> (*oneshot)(const uint8_t* p, size_t n);
    std::unique_ptr<stream> (*make)();
};

// Adapts the C functions of one context type to stream. The functions are template arguments, so a
// subclass has just final() to add; Len is separate because some update functions take a 32-bit
// length and others a 64-bit one.
template <typename Ctx, void (*Init)(Ctx*), typename Len, void (*Update)(Ctx*, const void*, Len),
          int (*Get)(const Ctx*, char*, uint64_t), int (*Set)(Ctx*, const char*)>
class ctx_stream : public stream {
public:
    ctx_stream()
    {
        // raw() exposes the whole struct, padding included. Clearing it before Init gives bytes
        // that Init may not write a fixed value, so two contexts with equal contents also compare
        // equal byte for byte.
        memset(&c_, 0, sizeof(c_));
        Init(&c_);
    }
    void update(const uint8_t* p, size_t n) override
    {
        while (n > 0) {
            // Pieces of at most 1 GiB fit a 32-bit Len, so the cast below cannot truncate. A call
            // with n = 0 skips the loop and never reaches Update.
            const size_t part = n > 0x40000000 ? 0x40000000 : n;
            Update(&c_, p, static_cast<Len>(part));
            p += part;
            n -= part;
        }
    }
    int get(char* buf, uint64_t size) const override { return Get(&c_, buf, size); }
    int set(const char* text) override { return Set(&c_, text); }
    std::vector<uint8_t> raw() const override
    {
        const auto* b = reinterpret_cast<const uint8_t*>(&c_);
        return std::vector<uint8_t>(b, b + sizeof(c_));
    }
    // Public so that tests can fill the context directly, as the largest-text test does after a
    // dynamic_cast to the concrete stream.
    Ctx c_;
};

// Defines final() within a concrete stream. Cls is the digest length in bytes and sizes the vector
// that Final writes into, so it must not be smaller than what Final produces.
#define DIGEST_TEST_FINAL(Cls, Final)              \
    std::vector<uint8_t> final() override           \
    {                                               \
        std::vector<uint8_t> out(Cls);              \
        Final(&this->c_, out.data());               \
        return out;                                 \
    }

struct md5_stream : ctx_stream<pl_md5_ctx, pl_md5_init, uint32_t, pl_md5_update, pl_md5_get_ctx,
                               pl_md5_set_ctx> {
    DIGEST_TEST_FINAL(16, pl_md5_final)
};
struct sha1_stream : ctx_stream<pl_sha1_ctx, pl_sha1_init, uint32_t, pl_sha1_update, pl_sha1_get_ctx,
                                pl_sha1_set_ctx> {
    DIGEST_TEST_FINAL(20, pl_sha1_final)
};
struct sha256_stream : ctx_stream<pl_sha256_ctx, pl_sha256_init, uint32_t, pl_sha256_update,
                                  pl_sha256_get_ctx, pl_sha256_set_ctx> {
    DIGEST_TEST_FINAL(32, pl_sha256_final)
};
struct sha512_stream : ctx_stream<pl_sha512_ctx, pl_sha512_init, uint64_t, pl_sha512_update,
                                  pl_sha512_get_ctx, pl_sha512_set_ctx> {
    DIGEST_TEST_FINAL(64, pl_sha512_final)
};
struct sm3_stream : ctx_stream<pl_sm3_ctx, pl_sm3_init, uint64_t, pl_sm3_update, pl_sm3_get_ctx,
                               pl_sm3_set_ctx> {
    DIGEST_TEST_FINAL(32, pl_sm3_final)
};

// Holds a pointer to a state created by the library instead of a context by value, so it
// implements stream directly. The state lives from the constructor to the destructor.
class xxh3_stream : public stream {
public:
    xxh3_stream() : s_(pl_xxh3_128_new()) {}
    ~xxh3_stream() override { pl_xxh3_128_free(s_); }
    void update(const uint8_t* p, size_t n) override { pl_xxh3_128_update(s_, p, n); }
    std::vector<uint8_t> final() override
    {
        std::vector<uint8_t> out(16);
        pl_xxh3_128_final(s_, out.data());
        return out;
    }
    int get(char* buf, uint64_t size) const override { return pl_xxh3_128_get_ctx(s_, buf, size); }
    int set(const char* text) override { return pl_xxh3_128_set_ctx(s_, text); }
    std::vector<uint8_t> raw() const override
    {
        // The size comes from PL_XXH3_STATE_SIZE, as s_ is handled here as a pointer to a struct
        // this header does not define. The copied bytes include the secret pointer, which is
        // comparable within one process.
        const auto* b = reinterpret_cast<const uint8_t*>(s_);
        return std::vector<uint8_t>(b, b + PL_XXH3_STATE_SIZE);
    }
    XXH3_state_s* s_;
};

// Gives each stream type a plain function whose address fits algo::make; the unique_ptr<T>
// converts to unique_ptr<stream> on return.
template <typename T>
std::unique_ptr<stream> make_stream()
{
    return std::make_unique<T>();
}

inline std::vector<uint8_t> md5_once(const uint8_t* p, size_t n)
{
    std::vector<uint8_t> o(16);
    // The length parameter is a signed 32-bit value here, as for SHA-1 and SHA-256 below, so
    // callers must keep n under 2 GiB.
    pl_md5_buf(p, static_cast<int32_t>(n), o.data());
    return o;
}
inline std::vector<uint8_t> sha1_once(const uint8_t* p, size_t n)
{
    std::vector<uint8_t> o(20);
    pl_sha1_buf(p, static_cast<int32_t>(n), o.data());
    return o;
}
inline std::vector<uint8_t> sha256_once(const uint8_t* p, size_t n)
{
    std::vector<uint8_t> o(32);
    pl_sha256_buf(p, static_cast<int32_t>(n), o.data());
    return o;
}
inline std::vector<uint8_t> sha512_once(const uint8_t* p, size_t n)
{
    std::vector<uint8_t> o(64);
    pl_sha512_buf(p, n, o.data());
    return o;
}
inline std::vector<uint8_t> sm3_once(const uint8_t* p, size_t n)
{
    std::vector<uint8_t> o(32);
    pl_sm3_buf(p, n, o.data());
    return o;
}
inline std::vector<uint8_t> xxh3_once(const uint8_t* p, size_t n)
{
    std::vector<uint8_t> o(16);
    pl_xxh3_128_buf(p, n, o.data());
    return o;
}

inline const std::vector<algo>& algos()
{
    // Built on the first call and kept until the process ends, so references to its rows stay
    // valid. Tests look rows up by name and treat "xxh3" specially, so renaming a row affects
    // them.
    static const std::vector<algo> a = {
        {"md5", 16, "md5sum", md5_once, make_stream<md5_stream>},
        {"sha1", 20, "sha1sum", sha1_once, make_stream<sha1_stream>},
        {"sha256", 32, "sha256sum", sha256_once, make_stream<sha256_stream>},
        {"sha512", 64, "sha512sum", sha512_once, make_stream<sha512_stream>},
        {"sm3", 32, "openssl dgst -sm3 -r", sm3_once, make_stream<sm3_stream>},
        {"xxh3", 16, "xxhsum -H2", xxh3_once, make_stream<xxh3_stream>},
    };
    return a;
}

// A temporary file holding data, removed when the object goes.
class temp_file {
public:
    explicit temp_file(const std::vector<uint8_t>& data)
    {
        char tmpl[] = "/tmp/digest_test_XXXXXX";
        const int fd = mkstemp(tmpl);
        // mkstemp replaces the X characters in tmpl with the chosen name, so the path can be
        // copied only after the call.
        path_ = tmpl;
        size_t off = 0;
        // write may accept fewer bytes than asked, so the loop goes on from off until the data is
        // out or a call returns zero or less.
        while (fd >= 0 && off < data.size()) {
            const ssize_t w = ::write(fd, data.data() + off, data.size() - off);
            if (w <= 0)
                break;
            off += static_cast<size_t>(w);
        }
        if (fd >= 0)
            ::close(fd);
    }
    ~temp_file() { unlink(path_.c_str()); }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// First word of the tool's output for the file.
inline std::string run_oracle(const char* cmd, const std::string& path)
{
    // The tool's error output is dropped, so a missing tool shows up as an empty result, which the
    // oracle test catches by comparing the length with the digest size.
    const std::string full = std::string(cmd) + " '" + path + "' 2>/dev/null";
    FILE* f = popen(full.c_str(), "r");
    if (f == nullptr)
        return "";
    char line[512] = {0};
    if (fgets(line, sizeof(line), f) == nullptr)
        line[0] = '\0';
    pclose(f);
    std::string s(line);
    // These tools print the digest, then the file name. If there is no separator, find_first_of
    // yields npos and substr returns the whole string.
    const size_t sp = s.find_first_of(" \t\n");
    return s.substr(0, sp);
}

}  // namespace digest_test
