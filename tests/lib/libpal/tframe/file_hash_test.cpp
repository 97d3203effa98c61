// Range hashing job: the pool, ring and inline paths against digests computed here from
// one-shot calls, resume texts, the read-ahead over short reads, and the refusals.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "libpal/basic/pal_err.h"
#include "libpal/hash/pal_digest.h"
#include "libpal/memory/mbuf.h"
#include "libpal/string/str_map.h"
#include "libpal/tframe/file_hash.h"
#include "libpal/tframe/thread_pool.h"
#include "support/testfs.h"
#include "support/zqtest.h"

namespace {

std::vector<uint8_t> random_bytes(size_t n, uint64_t seed) { return zqtest::mt64_bytes(n, seed); }

using zqtest::hex;

// ---- a source in memory ----

struct mem_src {
    std::vector<uint8_t> data;
    uint64_t max_chunk = UINT64_MAX;  // at most this many bytes per read (a pipe)
    int64_t fail_at = -1;             // a read that reaches this offset fails
    int reads = 0;
};

int64_t mem_read(void* user, void* buf, uint64_t len, uint64_t off) {
    auto* s = static_cast<mem_src*>(user);
    ++s->reads;
    if (s->fail_at >= 0 && off + len > static_cast<uint64_t>(s->fail_at)) return -1;
    if (off >= s->data.size()) return 0;
    uint64_t n = std::min<uint64_t>({len, s->data.size() - off, s->max_chunk});
    std::memcpy(buf, s->data.data() + off, n);
    return static_cast<int64_t>(n);
}

int32_t mem_vperror(void*, errp* e) {
    ERRP_SET(e, -5, "mem source read failed");
    return 0;
}

// ---- reference digests ----

void oneshot(int mode, const uint8_t* p, size_t n, uint8_t* out) {
    switch (mode % 6) {
    case 0: pl_md5_buf(p, static_cast<int32_t>(n), out); break;
    case 1: pl_sha1_buf(p, static_cast<int32_t>(n), out); break;
    case 2: pl_sha256_buf(p, static_cast<int32_t>(n), out); break;
    case 3: pl_sha512_buf(p, n, out); break;
    case 4: pl_sm3_buf(p, n, out); break;
    default: pl_xxh3_128_buf(p, n, out); break;
    }
}

uint8_t crc8(const uint8_t* p, size_t n) {
    uint8_t c = 0;
    for (size_t i = 0; i < n; ++i) {
        c ^= p[i];
        for (int k = 0; k < 8; ++k) c = static_cast<uint8_t>(c & 0x80 ? (c << 1) ^ 0x07 : c << 1);
    }
    return c;
}

struct range {
    uint64_t off;
    uint64_t len;
};

// Consecutive ranges of len bytes over [0, size); the last one shorter.
std::vector<range> ranges_of(uint64_t size, uint64_t len) {
    std::vector<range> r;
    for (uint64_t off = 0; off < size; off += len) r.push_back({off, std::min(len, size - off)});
    return r;
}

// The digest of mode (index in the fixed order) over the ranges, blocks of bs counted from each
// range's start.
std::string ref_digest(int mode, const std::vector<uint8_t>& data, const std::vector<range>& rs, uint64_t bs) {
    const uint32_t w = file_hash_modes[mode].digest_len;
    uint8_t out[64] = {};
    if (mode < 6) {
        std::vector<uint8_t> all;
        for (const range& r : rs) all.insert(all.end(), data.begin() + r.off, data.begin() + r.off + r.len);
        oneshot(mode, all.data(), all.size(), out);
        return hex(out, w);
    }
    std::vector<uint32_t> sums(w, 0);
    for (const range& r : rs) {
        for (uint64_t b = 0; b < r.len; b += bs) {
            oneshot(mode, data.data() + r.off + b, std::min(bs, r.len - b), out);
            for (uint32_t i = 0; i < w; ++i) sums[i] += out[i];
        }
    }
    for (uint32_t i = 0; i < w; ++i) {
        uint8_t le[4] = {static_cast<uint8_t>(sums[i]), static_cast<uint8_t>(sums[i] >> 8),
                         static_cast<uint8_t>(sums[i] >> 16), static_cast<uint8_t>(sums[i] >> 24)};
        out[i] = crc8(le, 4);
    }
    return hex(out, w);
}

enum class path { pool, ring, inline_ };
const char* path_name(path p) { return p == path::pool ? "pool" : p == path::ring ? "ring" : "inline"; }

mbuf* no_ring(uint64_t, uint32_t) { return nullptr; }

// Takes the inline path while it lives.
struct inline_path {
    explicit inline_path(bool on) : on_(on) {
        if (on_) file_hash_set_ring_fn(no_ring);
    }
    ~inline_path() {
        if (on_) file_hash_set_ring_fn(nullptr);
    }
    bool on_;
};

file_hash_param param_for(mem_src* src, uint32_t mask, uint64_t bs, bool pool) {
    file_hash_param p{};
    p.mask = mask;
    p.user = src;
    p.read = mem_read;
    p.vperror = mem_vperror;
    p.bs = bs;
    p.use_pool = pool ? 1 : 0;
    return p;
}

// Runs the ranges through one job and returns the digest of every selected mode (hex, fixed
// order), or an empty vector after a failure.
std::vector<std::string> run_job(file_hash_param p, const std::vector<range>& rs, errp* e) {
    std::vector<std::string> out;
    file_hash_ctx* job = file_hash_open(&p, e);
    if (job == nullptr) return out;
    for (const range& r : rs) {
        if (file_hash_cal(job, r.off, r.len) != 0) {
            file_hash_free(job);
            return out;
        }
    }
    for (const file_hash_mode& m : file_hash_modes) {
        if ((p.mask & m.flag) == 0) continue;
        uint8_t d[64];
        EXPECT_EQ(file_hash_get_digest(job, m.flag, d, sizeof(d)), 0) << m.name;
        out.push_back(hex(d, m.digest_len));
    }
    file_hash_free(job);
    return out;
}

// ---------------------------------------------------------------------------------------------

// Every mode alone, through every path it can take, over sizes around the block size and over
// several ranges: the digest equals the one computed from one-shot calls.
TEST(FileHash, EveryModeAndPathMatchesTheReference) {
    zqtest::LogCapture cap;
    const uint64_t bs = 1000;
    const uint64_t range_len = 4 * bs;
    const uint64_t sizes[] = {0, 1, bs - 1, bs, bs + 1, 3 * range_len + 17};
    for (int mode = 0; mode < FILE_HASH_MODE_COUNT; ++mode) {
        for (path pa : {path::pool, path::ring, path::inline_}) {
            if (pa == path::pool && mode < 6) continue;  // whole-stream modes never use the pool
            for (uint64_t size : sizes) {
                mem_src src;
                src.data = random_bytes(size, size * 31 + static_cast<uint64_t>(mode));
                auto rs = ranges_of(size, range_len);
                inline_path ip(pa == path::inline_);
                errp e{};
                auto got = run_job(param_for(&src, file_hash_modes[mode].flag, bs, pa == path::pool), rs, &e);
                ASSERT_EQ(got.size(), 1u) << file_hash_modes[mode].name << " " << path_name(pa) << " size " << size
                                          << ": " << errp2str(&e);
                EXPECT_EQ(got[0], ref_digest(mode, src.data, rs, bs))
                    << file_hash_modes[mode].name << " " << path_name(pa) << " size " << size;
            }
        }
    }
}

// All twelve modes in one job (sequential path, whole-stream and p modes together), with a
// source that hands out at most 7 bytes per read like a pipe: nothing is taken as the end early.
TEST(FileHash, AllModesTogetherOverShortReads) {
    const uint64_t bs = 512;
    mem_src src;
    src.data = random_bytes(5 * 2048 + 300, 7);
    src.max_chunk = 7;
    auto rs = ranges_of(src.data.size(), 2048);
    errp e{};
    file_hash_param p = param_for(&src, FILE_HASH_MASK, bs, true);
    p.ra_size = 4096;
    auto got = run_job(p, rs, &e);
    ASSERT_EQ(got.size(), 12u) << errp2str(&e);
    for (int mode = 0; mode < FILE_HASH_MODE_COUNT; ++mode)
        EXPECT_EQ(got[static_cast<size_t>(mode)], ref_digest(mode, src.data, rs, bs)) << file_hash_modes[mode].name;
}

// Requests at least as large as the read-ahead buffer go straight to the source, also when
// the source gives short reads.
TEST(FileHash, LargeBlocksBypassTheReadAhead) {
    const uint64_t bs = 8192;
    mem_src src;
    src.data = random_bytes(4 * bs + 5, 9);
    src.max_chunk = 1000;
    file_hash_param p = param_for(&src, FILE_HASH_SHA256 | FILE_HASH_PSHA256, bs, false);
    p.ra_size = 4096;
    auto rs = ranges_of(src.data.size(), 2 * bs);
    errp e{};
    auto got = run_job(p, rs, &e);
    ASSERT_EQ(got.size(), 2u) << errp2str(&e);
    EXPECT_EQ(got[0], ref_digest(2, src.data, rs, bs));
    EXPECT_EQ(got[1], ref_digest(8, src.data, rs, bs));
}

// pmd5 on the pool and through the ring: the same digest and the same record text, digests in
// block order.
TEST(FileHash, PoolAndRingGiveTheSameRecordsInBlockOrder) {
    const uint64_t bs = 256;
    mem_src src;
    src.data = random_bytes(bs * 24 + 10, 3);
    std::string records[2];
    std::string digests[2];
    for (int pool = 0; pool < 2; ++pool) {
        errp e{};
        file_hash_param p = param_for(&src, FILE_HASH_PMD5, bs, pool == 1);
        file_hash_ctx* job = file_hash_open(&p, &e);
        ASSERT_NE(job, nullptr);
        ASSERT_EQ(file_hash_cal(job, 0, bs * 12), 0);
        ASSERT_EQ(file_hash_cal(job, bs * 12, bs * 12), 0) << errp2str(&e);
        std::vector<char> text(64 * 1024);
        ASSERT_EQ(file_hash_get_record(job, text.data(), text.size()), 0);
        records[pool] = text.data();
        uint8_t d[16];
        ASSERT_EQ(file_hash_get_digest(job, FILE_HASH_PMD5, d, sizeof(d)), 0);
        digests[pool] = hex(d, 16);
        file_hash_free(job);
    }
    EXPECT_EQ(records[0], records[1]);
    EXPECT_EQ(digests[0], digests[1]);
    // The records of the second range: "pmd5 " and twelve block digests joined by "|".
    std::string expect = "pmd5 ";
    for (int k = 0; k < 12; ++k) {
        uint8_t d[16];
        pl_md5_buf(src.data.data() + bs * (12 + k), static_cast<int32_t>(bs), d);
        expect += (k ? "|" : "") + hex(d, 16);
    }
    EXPECT_EQ(records[0], expect);

    // Parsing a record line gives the digest texts.
    std::vector<char> line(records[0].begin(), records[0].end());
    line.push_back('\0');
    str_vector v;
    str_vector_init(&v, 0);
    ASSERT_EQ(file_hash_parse_record(line.data(), &v), 0);
    ASSERT_EQ(v.count, 12u);
    EXPECT_EQ(std::string(v.items[11]), expect.substr(expect.size() - 32));
    str_vector_free(&v);
    char no_blank[] = "pmd5";
    EXPECT_EQ(file_hash_parse_record(no_blank, &v), -1);
}

TEST(FileHash, WholeStreamModeForcesTheSequentialPath) {
    mem_src src;
    src.data = random_bytes(4096, 1);
    errp e{};
    file_hash_param p = param_for(&src, FILE_HASH_MD5 | FILE_HASH_PMD5, 512, true);
    file_hash_ctx* job = file_hash_open(&p, &e);
    ASSERT_NE(job, nullptr);
    EXPECT_EQ(job->use_pool, 0);
    ASSERT_EQ(file_hash_cal(job, 0, 4096), 0);
    EXPECT_NE(job->ring, nullptr);
    EXPECT_EQ(job->pool, nullptr);
    file_hash_free(job);
}

// The first range fixes the capacity; a longer range is refused at once (no hang), with a
// message and a filled error record, in every path.
TEST(FileHash, RangeLongerThanTheFirstIsRefused) {
    for (path pa : {path::pool, path::ring, path::inline_}) {
        zqtest::LogCapture cap;
        mem_src src;
        src.data = random_bytes(64, 2);
        inline_path ip(pa == path::inline_);
        errp e{};
        file_hash_param p = param_for(&src, pa == path::pool ? FILE_HASH_PSHA1 : FILE_HASH_SHA1, 4, pa == path::pool);
        file_hash_ctx* job = file_hash_open(&p, &e);
        ASSERT_NE(job, nullptr);
        ASSERT_EQ(file_hash_cal(job, 0, 10), 0) << path_name(pa) << ": " << errp2str(&e);
        EXPECT_EQ(job->max_len, 12u);
        EXPECT_EQ(job->ring != nullptr, pa == path::ring);
        EXPECT_EQ(job->inline_buf != nullptr, pa == path::inline_);
        EXPECT_EQ(job->pool_blocks != nullptr, pa == path::pool);
        EXPECT_EQ(file_hash_cal(job, 10, 13), -1);
        EXPECT_TRUE(cap.contains("len=13 > max_len=12")) << path_name(pa);
        EXPECT_EQ(e.code, -2);
        // 12 bytes still fit, and the digest covers exactly the ranges taken.
        ASSERT_EQ(file_hash_cal(job, 10, 12), 0);
        uint8_t d[20];
        ASSERT_EQ(file_hash_get_digest(job, p.mask, d, sizeof(d)), 0);
        int mode = pa == path::pool ? 7 : 1;
        std::vector<range> rs = {{0, 10}, {10, 12}};
        EXPECT_EQ(hex(d, 20), ref_digest(mode, src.data, rs, 4)) << path_name(pa);
        file_hash_free(job);
    }
}

TEST(FileHash, EmptySourceFailsWithEndOfFile) {
    for (bool pool : {false, true}) {
        mem_src src;
        errp e{};
        file_hash_param p = param_for(&src, pool ? FILE_HASH_PSHA256 : FILE_HASH_SHA256, 64, pool);
        file_hash_ctx* job = file_hash_open(&p, &e);
        ASSERT_NE(job, nullptr);
        EXPECT_EQ(file_hash_cal(job, 0, 128), -1);
        EXPECT_EQ(e.code, -110);
        file_hash_free(job);
    }
}

// end 100, bs 64: the range [64, 192) is one short block of 36 bytes; the range succeeds, and a
// later range past the end fails with -110 rather than waiting.
TEST(FileHash, EndLimitGivesOneShortBlock) {
    for (path pa : {path::pool, path::ring, path::inline_}) {
        zqtest::LogCapture cap;
        mem_src src;
        src.data = random_bytes(300, 4);
        inline_path ip(pa == path::inline_);
        errp e{};
        file_hash_param p = param_for(&src, FILE_HASH_PXXH3 | (pa == path::pool ? 0 : FILE_HASH_XXH3), 64,
                                      pa == path::pool);
        p.end = 100;
        file_hash_ctx* job = file_hash_open(&p, &e);
        ASSERT_NE(job, nullptr);
        ASSERT_EQ(file_hash_cal(job, 64, 128), 0) << errp2str(&e);
        EXPECT_EQ(job->range_bytes, 36u);
        std::vector<char> text(4096);
        ASSERT_EQ(file_hash_get_record(job, text.data(), text.size()), 0);
        uint8_t d[16];
        pl_xxh3_128_buf(src.data.data() + 64, 36, d);
        EXPECT_EQ(std::string(text.data()), "pxxh3 " + hex(d, 16)) << path_name(pa);
        EXPECT_EQ(file_hash_cal(job, 192, 128), -1);
        EXPECT_EQ(e.code, -110);
        file_hash_free(job);
    }
}

// A range after a short block (a range whose length is not a multiple of bs) is digested on the
// ring path too, not left to time out.
TEST(FileHash, RangeAfterAShortBlockIsDigested) {
    mem_src src;
    src.data = random_bytes(30, 5);
    errp e{};
    file_hash_param p = param_for(&src, FILE_HASH_SHA512, 4, false);
    p.timeout_ms = 5000;
    file_hash_ctx* job = file_hash_open(&p, &e);
    ASSERT_NE(job, nullptr);
    ASSERT_EQ(file_hash_cal(job, 0, 10), 0);
    ASSERT_NE(job->ring, nullptr);
    ASSERT_EQ(file_hash_cal(job, 10, 10), 0) << errp2str(&e);
    ASSERT_EQ(file_hash_cal(job, 20, 10), 0) << errp2str(&e);
    uint8_t d[64];
    ASSERT_EQ(file_hash_get_digest(job, FILE_HASH_SHA512, d, sizeof(d)), 0);
    std::vector<range> rs = {{0, 30}};
    EXPECT_EQ(hex(d, 64), ref_digest(3, src.data, rs, 4));
    file_hash_free(job);
}

// A first range of 2 bytes: no block pool can be made (-8); the sequential path hashes it
// through the inline buffer.
TEST(FileHash, TwoByteFirstRange) {
    zqtest::LogCapture cap;
    mem_src src;
    src.data = {0x61, 0x62, 0x63};
    errp e{};
    file_hash_param p = param_for(&src, FILE_HASH_PMD5, 2, true);
    file_hash_ctx* job = file_hash_open(&p, &e);
    ASSERT_NE(job, nullptr);
    EXPECT_EQ(file_hash_cal(job, 0, 2), -1);
    EXPECT_EQ(e.code, -8);
    file_hash_free(job);

    p = param_for(&src, FILE_HASH_MD5, 2, false);
    job = file_hash_open(&p, &e);
    ASSERT_NE(job, nullptr);
    ASSERT_EQ(file_hash_cal(job, 0, 2), 0);
    EXPECT_EQ(job->ring, nullptr);
    EXPECT_NE(job->inline_buf, nullptr);
    uint8_t d[16];
    ASSERT_EQ(file_hash_get_digest(job, FILE_HASH_MD5, d, sizeof(d)), 0);
    EXPECT_EQ(hex(d, 16), "187ef4436122d1cc2f40dc2b92f0eba0");  // md5("ab")
    file_hash_free(job);
}

TEST(FileHash, GetDigestDecidesByTheFirstSelectedMode) {
    mem_src src;
    src.data = random_bytes(100, 6);
    errp e{};
    file_hash_param p = param_for(&src, FILE_HASH_SHA1 | FILE_HASH_PMD5, 50, false);
    file_hash_ctx* job = file_hash_open(&p, &e);
    ASSERT_NE(job, nullptr);
    ASSERT_EQ(file_hash_cal(job, 0, 100), 0);
    uint8_t d[64];
    // sha1 comes first and decides: 19 bytes are too few, pmd5 is not used instead.
    EXPECT_EQ(file_hash_get_digest(job, FILE_HASH_SHA1 | FILE_HASH_PMD5, d, 19), -1);
    EXPECT_EQ(file_hash_get_digest(job, FILE_HASH_SHA256, d, sizeof(d)), -1);
    ASSERT_EQ(file_hash_get_digest(job, FILE_HASH_PMD5, d, 16), 0);
    ASSERT_EQ(file_hash_get_digest(job, FILE_HASH_SHA1, d, 20), 0);
    std::string first = hex(d, 20);
    std::vector<range> rs = {{0, 100}};
    EXPECT_EQ(first, ref_digest(1, src.data, rs, 50));
    // Asking again gives the same digest; no range may follow a final.
    ASSERT_EQ(file_hash_get_digest(job, FILE_HASH_SHA1, d, 20), 0);
    EXPECT_EQ(hex(d, 20), first);
    EXPECT_EQ(file_hash_cal(job, 100, 10), -1);
    file_hash_free(job);
}

// For every mode: a job stopped after some ranges and resumed from its text by a new job gives
// the digest of one uninterrupted job; through the pool too for the p modes.
TEST(FileHash, ResumeFromTheTextEqualsOneJobForEveryMode) {
    const uint64_t bs = 333;
    mem_src src;
    src.data = random_bytes(10 * bs + 77, 11);
    auto rs = ranges_of(src.data.size(), 3 * bs);
    for (int mode = 0; mode < FILE_HASH_MODE_COUNT; ++mode) {
        for (bool pool : {false, true}) {
            if (pool && mode < 6) continue;
            const uint32_t flag = file_hash_modes[mode].flag;
            errp e{};
            file_hash_param p = param_for(&src, flag, bs, pool);
            file_hash_ctx* job = file_hash_open(&p, &e);
            ASSERT_NE(job, nullptr);
            std::vector<char> text(8192);
            for (size_t i = 0; i < 2; ++i) ASSERT_EQ(file_hash_cal(job, rs[i].off, rs[i].len), 0);
            ASSERT_EQ(file_hash_get_ctx(job, text.data(), text.size()), 0);
            file_hash_free(job);

            file_hash_param p2 = p;
            p2.ctx_text = text.data();
            job = file_hash_open(&p2, &e);
            ASSERT_NE(job, nullptr) << file_hash_modes[mode].name << ": " << errp2str(&e);
            for (size_t i = 2; i < rs.size(); ++i) ASSERT_EQ(file_hash_cal(job, rs[i].off, rs[i].len), 0);
            uint8_t d[64];
            ASSERT_EQ(file_hash_get_digest(job, flag, d, sizeof(d)), 0);
            EXPECT_EQ(hex(d, file_hash_modes[mode].digest_len), ref_digest(mode, src.data, rs, bs))
                << file_hash_modes[mode].name << (pool ? " pool" : "");
            file_hash_free(job);
        }
    }
}

// The resume text of md5 and pmd5: two lines, 70 items and 16 sums; all twelve together fit in
// the 8192 bytes a digest request carries.
TEST(FileHash, ResumeTextShape) {
    mem_src src;
    src.data = random_bytes(1000, 12);
    errp e{};
    file_hash_param p = param_for(&src, FILE_HASH_MD5 | FILE_HASH_PMD5, 100, false);
    file_hash_ctx* job = file_hash_open(&p, &e);
    ASSERT_NE(job, nullptr);
    ASSERT_EQ(file_hash_cal(job, 0, 1000), 0);
    char text[8192];
    ASSERT_EQ(file_hash_get_ctx(job, text, sizeof(text)), 0);
    std::string t = text;
    size_t nl = t.find('\n');
    ASSERT_NE(nl, std::string::npos);
    std::string l1 = t.substr(0, nl), l2 = t.substr(nl + 1);
    EXPECT_EQ(l2.find('\n'), std::string::npos);
    ASSERT_EQ(l1.rfind("md5 ", 0), 0u);
    ASSERT_EQ(l2.rfind("pmd5 ", 0), 0u);
    EXPECT_EQ(std::count(l1.begin(), l1.end(), ','), 69);
    EXPECT_EQ(std::count(l2.begin(), l2.end(), ','), 15);
    // Too small a buffer: an empty text and -1.
    EXPECT_EQ(file_hash_get_ctx(job, text, 10), -1);
    EXPECT_STREQ(text, "");
    file_hash_free(job);

    p = param_for(&src, FILE_HASH_MASK, 100, false);
    job = file_hash_open(&p, &e);
    ASSERT_NE(job, nullptr);
    ASSERT_EQ(file_hash_cal(job, 0, 1000), 0);
    ASSERT_EQ(file_hash_get_ctx(job, text, sizeof(text)), 0);
    EXPECT_EQ(std::count(text, text + std::strlen(text), '\n'), 11);
    file_hash_free(job);
}

TEST(FileHash, FindCtxNeedsTheNameFollowedByABlank) {
    char out[64];
    const char* text = "sha2560 1,2\nsha256 a,b\npsha256 c";
    ASSERT_EQ(file_hash_find_ctx(text, FILE_HASH_SHA256, out, sizeof(out)), 0);
    EXPECT_STREQ(out, "a,b");
    ASSERT_EQ(file_hash_find_ctx(text, FILE_HASH_PSHA256, out, sizeof(out)), 0);
    EXPECT_STREQ(out, "c");
    ASSERT_EQ(file_hash_find_ctx(text, FILE_HASH_MD5, out, sizeof(out)), 0);
    EXPECT_STREQ(out, "");
    ASSERT_EQ(file_hash_find_ctx(nullptr, FILE_HASH_MD5, out, sizeof(out)), 0);
    EXPECT_EQ(file_hash_find_ctx(text, FILE_HASH_SHA256, out, 3), -1);
    EXPECT_STREQ(out, "");
}

// A resume text that cannot be restored fails the open: a job that restarted a digest would
// print the digest of part of the input as that of all of it.
TEST(FileHash, RefusedRestoreFailsTheOpen) {
    zqtest::LogCapture cap;
    mem_src src;
    src.data = random_bytes(100, 13);
    std::string sha256_buffered_64 = "sha256 0";
    for (int i = 0; i < 8; ++i) sha256_buffered_64 += ",1";
    sha256_buffered_64 += ",40";
    for (int i = 0; i < 64; ++i) sha256_buffered_64 += ",0";
    std::string fresh_md5 = "md5 67452301,efcdab89,98badcfe,10325476,0,0";
    for (int i = 0; i < 64; ++i) fresh_md5 += ",0";
    {
        // The same line alone restores.
        errp e{};
        file_hash_param p = param_for(&src, FILE_HASH_MD5, 10, false);
        p.ctx_text = fresh_md5.c_str();
        file_hash_ctx* job = file_hash_open(&p, &e);
        EXPECT_NE(job, nullptr) << errp2str(&e);
        file_hash_free(job);
    }
    struct {
        const char* name;
        uint32_t mask;
        std::string text;
    } cases[] = {
        {"too few fields", FILE_HASH_MD5, "md5 1,2,3"},
        {"sha256 buffered above 63", FILE_HASH_SHA256, sha256_buffered_64},
        {"a selected mode's line is missing", FILE_HASH_MD5 | FILE_HASH_SHA1, fresh_md5},
        {"p sums of the wrong width", FILE_HASH_PMD5, "pmd5 1,2,3"},
        {"xxh3 text of odd length", FILE_HASH_XXH3, "xxh3 abc"},
    };
    for (const auto& c : cases) {
        errp e{};
        file_hash_param p = param_for(&src, c.mask, 10, false);
        p.ctx_text = c.text.c_str();
        file_hash_ctx* job = file_hash_open(&p, &e);
        EXPECT_EQ(job, nullptr) << c.name;
        EXPECT_EQ(e.code, -2) << c.name;
        file_hash_free(job);
    }
}

TEST(FileHash, OpenRefusals) {
    zqtest::LogCapture cap;
    mem_src src;
    struct {
        const char* name;
        uint32_t mask;
        uint64_t bs;
        int64_t end;
        bool no_vperror;
        int32_t code;
    } cases[] = {
        {"mask above 0xfff", 0x1000, 64, 0, false, -37},
        {"mask 0", 0, 64, 0, false, -2},
        {"negative end", FILE_HASH_MD5, 64, -1, false, -2},
        {"block size 0", FILE_HASH_MD5, 0, 0, false, -2},
        {"block size 2 GiB", FILE_HASH_MD5, 0x80000000ULL, 0, false, -2},
        {"read without an error callback", FILE_HASH_MD5, 64, 0, true, -2},
    };
    for (const auto& c : cases) {
        errp e{};
        file_hash_param p = param_for(&src, c.mask, c.bs, false);
        p.end = c.end;
        if (c.no_vperror) p.vperror = nullptr;
        EXPECT_EQ(file_hash_open(&p, &e), nullptr) << c.name;
        EXPECT_EQ(e.code, c.code) << c.name;
    }
    EXPECT_TRUE(cap.contains("flag=0x1000"));
    EXPECT_EQ(file_hash_free(nullptr), 0);
}

// A read error ends the range with the source's status; the blocks before it are digested.
TEST(FileHash, ReadErrorEndsTheRangeAfterTheBlocksBefore) {
    for (path pa : {path::pool, path::ring, path::inline_}) {
        zqtest::LogCapture cap;
        const uint64_t bs = 100;
        mem_src src;
        src.data = random_bytes(1000, 14);
        src.fail_at = 450;
        inline_path ip(pa == path::inline_);
        errp e{};
        file_hash_param p = param_for(&src, FILE_HASH_PSM3, bs, pa == path::pool);
        p.ra_size = 100;  // every block read goes to the source
        file_hash_ctx* job = file_hash_open(&p, &e);
        ASSERT_NE(job, nullptr);
        EXPECT_EQ(file_hash_cal(job, 0, 1000), -1);
        EXPECT_EQ(e.code, -5) << path_name(pa);
        uint8_t d[32];
        ASSERT_EQ(file_hash_get_digest(job, FILE_HASH_PSM3, d, sizeof(d)), 0);
        std::vector<range> rs = {{0, 400}};
        EXPECT_EQ(hex(d, 32), ref_digest(10, src.data, rs, bs)) << path_name(pa);
        file_hash_free(job);
    }
}

// Many short ranges back to back on the own pool: a range never finds the previous one's
// tasks in the way once the previous call returned.
TEST(FileHash, PoolRangesBackToBack) {
    mem_src src;
    src.data = random_bytes(3000 * 64, 16);
    auto rs = ranges_of(src.data.size(), 64);
    errp e{};
    auto got = run_job(param_for(&src, FILE_HASH_PXXH3, 16, true), rs, &e);
    ASSERT_EQ(got.size(), 1u) << errp2str(&e);
    EXPECT_EQ(got[0], ref_digest(11, src.data, rs, 16));
}

// A shared pool: the job uses it and leaves it running.
TEST(FileHash, SharedPool) {
    thread_pool_param tp{3, "test_pool", nullptr};
    thread_pool* pool = thread_pool_init(&tp);
    ASSERT_NE(pool, nullptr);
    mem_src src;
    src.data = random_bytes(64 * 1024 + 3, 15);
    auto rs = ranges_of(src.data.size(), 16 * 1024);
    errp e{};
    file_hash_param p = param_for(&src, FILE_HASH_PSHA256 | FILE_HASH_PSHA512, 1024, true);
    p.pool = pool;
    auto got = run_job(p, rs, &e);
    ASSERT_EQ(got.size(), 2u) << errp2str(&e);
    EXPECT_EQ(got[0], ref_digest(8, src.data, rs, 1024));
    EXPECT_EQ(got[1], ref_digest(9, src.data, rs, 1024));
    EXPECT_EQ(thread_pool_wait_idle(pool, 1000), 0);
    thread_ctx_exit(pool);
}

// Random ranges in order, random block sizes, the three paths: a model test under ASan.
TEST(FileHash, RandomRangesModel) {
    zqtest::LogCapture cap;
    std::mt19937_64 rng(99);
    for (int round = 0; round < 30; ++round) {
        const uint64_t bs = 1 + rng() % 700;
        const uint64_t first = 1 + rng() % (8 * bs);
        mem_src src;
        src.data = random_bytes(static_cast<size_t>(rng() % 20000), rng());
        src.max_chunk = 1 + rng() % 5000;
        std::vector<range> rs;
        uint64_t off = 0;
        uint64_t cap_len = (first + bs - 1) / bs * bs;
        for (uint64_t len = first; off + len <= src.data.size(); len = 1 + rng() % cap_len) {
            rs.push_back({off, len});
            off += len;
        }
        const path pa = static_cast<path>(rng() % 3);
        const int mode = static_cast<int>(rng() % 12);
        if (pa == path::pool && mode < 6) continue;
        inline_path ip(pa == path::inline_);
        errp e{};
        file_hash_param p = param_for(&src, file_hash_modes[mode].flag, bs, pa == path::pool);
        p.ra_size = 1 + rng() % 8192;
        auto got = run_job(p, rs, &e);
        if (rs.empty()) continue;
        ASSERT_EQ(got.size(), 1u) << round << ": " << errp2str(&e);
        EXPECT_EQ(got[0], ref_digest(mode, src.data, rs, bs)) << "round " << round << " " << file_hash_modes[mode].name
                                                              << " " << path_name(pa);
    }
}

}  // namespace

// Blocks smaller than the read-ahead go to the pool a read-ahead at a time: the digests, the
// per-block records and the status equal those of the ring path, whichever way the source ends
// (inside a block, on a block boundary inside a read, on a read boundary, past the ranges), with
// short reads and with a failing read.
TEST(FileHash, PoolReadsOfSeveralBlocksMatchTheRing) {
    struct source_case {
        const char* name;
        size_t size;
        uint64_t max_chunk;
        int64_t fail_at;
    };
    const uint64_t bs = 64;
    const uint64_t ra = 4 * bs;
    const source_case cases[] = {
        {"ends inside a block", 5 * ra + 100, UINT64_MAX, -1},
        {"ends on a block boundary inside a read", 5 * ra + 2 * bs, UINT64_MAX, -1},
        {"ends on a read boundary", 5 * ra, UINT64_MAX, -1},
        {"longer than the ranges", 40 * ra, UINT64_MAX, -1},
        {"short reads", 9 * ra + 7, 50, -1},
        {"a read fails inside the second range", 40 * ra, UINT64_MAX, static_cast<int64_t>(3 * ra + bs)},
    };
    for (const source_case& c : cases) {
        SCOPED_TRACE(c.name);
        zqtest::LogCapture cap;
        std::string digest[2], records[2];
        int32_t status[2] = {0, 0}, code[2] = {0, 0};
        for (int pool = 0; pool < 2; ++pool) {
            mem_src src;
            src.data = random_bytes(c.size, 31);
            src.max_chunk = c.max_chunk;
            src.fail_at = c.fail_at;
            errp e{};
            file_hash_param p = param_for(&src, FILE_HASH_PSHA256 | FILE_HASH_PXXH3, bs, pool == 1);
            p.ra_size = ra;
            file_hash_ctx* job = file_hash_open(&p, &e);
            ASSERT_NE(job, nullptr);
            // Ranges of 2.5 reads: a range ends inside a read of the read-ahead.
            for (uint64_t off = 0; off < 16 * ra && status[pool] == 0; off += 10 * bs) {
                status[pool] = file_hash_cal(job, off, 10 * bs);
                if (job->range_bytes < 10 * bs) break;
            }
            code[pool] = status[pool] != 0 ? e.code : 0;
            char text[8192];
            ASSERT_EQ(file_hash_get_record(job, text, sizeof(text)), 0);
            records[pool] = text;
            uint8_t d[32];
            ASSERT_EQ(file_hash_get_digest(job, FILE_HASH_PSHA256, d, sizeof(d)), 0);
            digest[pool] = hex(d, 32);
            file_hash_free(job);
        }
        EXPECT_EQ(status[1], status[0]);
        EXPECT_EQ(code[1], code[0]);
        EXPECT_EQ(digest[1], digest[0]);
        EXPECT_EQ(records[1], records[0]);
    }
}

namespace {

// A source that logs every read and fails the reads that reach fail_at, naming the offset.
struct logged_src {
    std::vector<uint8_t> data;
    int64_t fail_at = -1;
    std::vector<std::pair<uint64_t, uint64_t>> reads;  // offset, length
    uint64_t last_off = 0;
};

int64_t logged_read(void* user, void* buf, uint64_t len, uint64_t off) {
    auto* s = static_cast<logged_src*>(user);
    s->reads.emplace_back(off, len);
    s->last_off = off;
    if (s->fail_at >= 0 && off + len > static_cast<uint64_t>(s->fail_at)) return -1;
    if (off >= s->data.size()) return 0;
    const uint64_t n = std::min<uint64_t>(len, s->data.size() - off);
    std::memcpy(buf, s->data.data() + off, n);
    return static_cast<int64_t>(n);
}

int32_t logged_vperror(void* user, errp* e) {
    ERRP_SET(e, -5, "read at %llu failed", (unsigned long long)static_cast<logged_src*>(user)->last_off);
    return 0;
}

// A job over src with its size known, ranges of rl bytes and reads ahead of ra bytes, on pool
// (use_pool 1) or on the ring path.
file_hash_param logged_param(logged_src* src, uint32_t mask, uint64_t bs, uint64_t ra, uint64_t rl, thread_pool* pool,
                             int use_pool) {
    file_hash_param p{};
    p.mask = mask;
    p.user = src;
    p.read = logged_read;
    p.vperror = logged_vperror;
    p.bs = bs;
    p.use_pool = static_cast<uint8_t>(use_pool);
    p.ra_size = ra;
    p.end = static_cast<int64_t>(src->data.size());
    p.bs_count = static_cast<int32_t>(rl / bs);
    p.pool = pool;
    return p;
}

}  // namespace

// With the end of the source known, the pool path reads the next range's first blocks while the
// last blocks of a range are digested. Against the ring path, range by range: the same status,
// error text, records and digests; ranges back to back make the same reads of the source in the
// same order, and a failing read is reported by the range it belongs to, with its own error.
TEST(FileHash, PoolReadsOfTheNextRangeMatchTheRing) {
    struct ahead_case {
        const char* name;
        uint64_t bs;
        size_t size;
        int64_t fail_at;
        std::vector<range> ranges;
        bool same_reads;  // ranges back to back: no read of the pool path is extra
    };
    // Blocks long enough to digest (sm3) that the reads of the next range go on meanwhile, and a
    // pool of two, whose block pool holds four reads: a range ends with four reads in hand.
    const uint64_t ra = 64 * 1024;
    const uint64_t rl = 16 * ra;  // range length
    const size_t size = 4 * rl + 100;
    const std::vector<range> all = ranges_of(size, rl);
    const ahead_case cases[] = {
        {"large blocks to the end", ra, size, -1, all, true},
        {"small blocks to the end", ra / 4, size, -1, all, true},
        {"large blocks, the first read of a range fails", ra, size, static_cast<int64_t>(2 * rl + 10), all, true},
        {"small blocks, the first read of a range fails", ra / 4, size, static_cast<int64_t>(2 * rl + 10), all, true},
        {"large blocks, a read inside a range fails", ra, size, static_cast<int64_t>(rl + ra + 5), all, true},
        {"a range that begins elsewhere", ra, size, -1, {{0, rl}, {2 * rl, rl}, {3 * rl, rl}, {rl, rl}}, false},
        {"a shorter range next", ra, size, -1, {{0, rl}, {rl, ra + 1}, {rl + ra + 1, rl}}, false},
    };
    thread_pool_param tp{2, "ahead_pool", nullptr};
    thread_pool* two = thread_pool_init(&tp);
    ASSERT_NE(two, nullptr);
    for (const ahead_case& c : cases) {
        SCOPED_TRACE(c.name);
        zqtest::LogCapture cap;
        std::vector<std::string> seen[2];
        std::vector<std::pair<uint64_t, uint64_t>> reads[2];
        for (int pool = 0; pool < 2; ++pool) {
            logged_src src;
            src.data = random_bytes(c.size, 57);
            src.fail_at = c.fail_at;
            errp e{};
            const file_hash_param p = logged_param(&src, FILE_HASH_PSM3 | FILE_HASH_PMD5, c.bs, ra, rl, two, pool);
            file_hash_ctx* job = file_hash_open(&p, &e);
            ASSERT_NE(job, nullptr);
            for (const range& r : c.ranges) {
                const int32_t st = file_hash_cal(job, r.off, r.len);
                char text[32768];
                ASSERT_EQ(file_hash_get_record(job, text, sizeof(text)), 0);
                seen[pool].push_back(std::to_string(st) + " " + (st != 0 ? errp2str(&e) : "") + " " +
                                     std::to_string(job->range_bytes) + "\n" + text);
                if (st != 0) break;
            }
            uint8_t d[32];
            ASSERT_EQ(file_hash_get_digest(job, FILE_HASH_PSM3, d, sizeof(d)), 0);
            seen[pool].push_back(hex(d, 32));
            file_hash_free(job);
            reads[pool] = src.reads;
        }
        EXPECT_EQ(seen[1], seen[0]);
        if (c.same_reads) {
            EXPECT_EQ(reads[1], reads[0]);
        }
    }
    thread_ctx_exit(two);
}

// Full reads made for the next range are digested on the pool before that range is asked for,
// but count in that range only: after each range (and a pause in which those digests end) the
// records and resume text of every p mode are the ring path's, as are the final digests; a next
// range that begins elsewhere or reads differently leaves them out.
TEST(FileHash, PoolDigestsOfReadsAheadCountInTheirOwnRange) {
    struct early_case {
        const char* name;
        uint64_t bs;
        int64_t fail_at;
        std::vector<range> ranges;
    };
    const uint64_t ra = 64 * 1024;
    const uint64_t rl = 16 * ra;
    const size_t size = 4 * rl + 100;
    const std::vector<range> all = ranges_of(size, rl);
    const early_case cases[] = {
        {"large blocks, back to back", ra, -1, all},
        {"small blocks, back to back", ra / 4, -1, all},
        {"a range that begins elsewhere", ra, -1, {{0, rl}, {2 * rl, rl}, {rl, rl}, {3 * rl, rl}}},
        {"small blocks, a range that begins elsewhere", ra / 4, -1, {{0, rl}, {2 * rl, rl}, {rl, rl}}},
        {"a shorter range next", ra, -1, {{0, rl}, {rl, ra + 1}, {rl + ra + 1, rl}}},
        {"a range of one read next", ra, -1, {{0, rl}, {rl, ra}, {rl + ra, rl}, {2 * rl + ra, rl}}},
        {"a read after two full ones fails", ra, static_cast<int64_t>(rl + 2 * ra + 5), all},
        {"small blocks, a read after a full one fails", ra / 4, static_cast<int64_t>(rl + ra + 5), all},
    };
    const uint32_t mask =
        FILE_HASH_PMD5 | FILE_HASH_PSHA1 | FILE_HASH_PSHA256 | FILE_HASH_PSHA512 | FILE_HASH_PSM3 | FILE_HASH_PXXH3;
    thread_pool_param tp{2, "early_pool", nullptr};
    thread_pool* two = thread_pool_init(&tp);
    ASSERT_NE(two, nullptr);
    for (const early_case& c : cases) {
        SCOPED_TRACE(c.name);
        zqtest::LogCapture cap;
        std::vector<std::string> seen[2];
        for (int pool = 0; pool < 2; ++pool) {
            logged_src src;
            src.data = random_bytes(size, 91);
            src.fail_at = c.fail_at;
            errp e{};
            const file_hash_param p = logged_param(&src, mask, c.bs, ra, rl, two, pool);
            file_hash_ctx* job = file_hash_open(&p, &e);
            ASSERT_NE(job, nullptr);
            for (const range& r : c.ranges) {
                const int32_t st = file_hash_cal(job, r.off, r.len);
                if (pool != 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
                char text[65536];
                char ctx[4096];
                ASSERT_EQ(file_hash_get_ctx(job, ctx, sizeof(ctx)), 0);
                ASSERT_EQ(file_hash_get_record(job, text, sizeof(text)), 0);
                seen[pool].push_back(std::to_string(st) + " " + (st != 0 ? errp2str(&e) : "") + " " +
                                     std::to_string(job->range_bytes) + "\n" + ctx + "\n" + text);
                if (st != 0) break;
            }
            for (uint32_t bit = FILE_HASH_PMD5; bit <= FILE_HASH_PXXH3; bit <<= 1) {
                if ((mask & bit) == 0) continue;
                uint8_t d[64] = {};
                ASSERT_EQ(file_hash_get_digest(job, bit, d, sizeof(d)), 0);
                seen[pool].push_back(hex(d, sizeof(d)));
            }
            file_hash_free(job);
        }
        EXPECT_EQ(seen[1], seen[0]);
    }
    thread_ctx_exit(two);
}

// A job freed while digests of its reads made ahead still run on a shared pool: they end before
// the job's memory goes (ASan would see it), and the pool runs the next job.
TEST(FileHash, PoolJobFreedWhileReadsAheadAreDigested) {
    const uint64_t bs = 64 * 1024;
    const uint64_t rl = 16 * bs;
    thread_pool_param tp{2, "early_free", nullptr};
    thread_pool* two = thread_pool_init(&tp);
    ASSERT_NE(two, nullptr);
    logged_src src;
    src.data = random_bytes(4 * rl, 17);
    std::string first;
    for (int round = 0; round < 3; ++round) {
        errp e{};
        const file_hash_param p = logged_param(&src, FILE_HASH_PSM3 | FILE_HASH_PSHA512, bs, bs, rl, two, 1);
        file_hash_ctx* job = file_hash_open(&p, &e);
        ASSERT_NE(job, nullptr);
        ASSERT_EQ(file_hash_cal(job, 0, rl), 0);
        char text[8192];
        ASSERT_EQ(file_hash_get_record(job, text, sizeof(text)), 0);
        if (round == 0) first = text;
        EXPECT_EQ(text, first);
        file_hash_free(job);
    }
    thread_ctx_exit(two);
}
