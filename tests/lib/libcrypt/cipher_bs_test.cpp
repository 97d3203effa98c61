// The single-key XTS format of the threaded cipher (one key for data and tweak, 512-byte
// units numbered offset / 512, tails under 16 bytes unchanged) against two oracles nobody here
// wrote: mbedtls's XTS with the key doubled, unit by unit, and a short Python XTS on the
// `cryptography` package's AES-ECB. Also the pool split, the paths agreeing with each other,
// names and keys refused or ignored, and a randomised differential run against mbedtls.
#include <gtest/gtest.h>
#include <mbedtls/aes.h>
#include <pthread.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "libcrypt/cipher.h"
#include "libpal/os/pal_thread.h"
#include "libpal/tframe/thread_pool.h"

namespace {

using bytes = std::vector<uint8_t>;

bytes random_bytes(std::mt19937_64& rng, size_t n) {
    bytes b(n);
    for (auto& x : b)
        x = static_cast<uint8_t>(rng());
    return b;
}

// mbedtls XTS with K||K on each 512-byte unit; whole blocks only, a tail under 16 bytes copied.
bytes mbed_xts(bool enc, const uint8_t* key32, uint64_t offset, const bytes& in) {
    uint8_t key64[64];
    memcpy(key64, key32, 32);
    memcpy(key64 + 32, key32, 32);
    mbedtls_aes_xts_context m;
    mbedtls_aes_xts_init(&m);
    int rc = enc ? mbedtls_aes_xts_setkey_enc(&m, key64, 512)
                 : mbedtls_aes_xts_setkey_dec(&m, key64, 512);
    EXPECT_EQ(rc, 0);
    bytes out = in;
    uint64_t unit = offset / 512;
    for (size_t pos = 0; pos < in.size(); pos += 512, ++unit) {
        size_t chunk = std::min<size_t>(512, in.size() - pos);
        size_t whole = chunk & ~static_cast<size_t>(15);
        if (whole == 0)
            continue;
        uint8_t du[16] = {};
        for (int i = 0; i < 8; ++i)
            du[i] = static_cast<uint8_t>(unit >> (8 * i));
        EXPECT_EQ(mbedtls_aes_crypt_xts(&m, enc ? MBEDTLS_AES_ENCRYPT : MBEDTLS_AES_DECRYPT,
                                        whole, du, in.data() + pos, out.data() + pos),
                  0);
    }
    mbedtls_aes_xts_free(&m);
    return out;
}

std::vector<int32_t> impls() {
    std::vector<int32_t> v;
    for (int32_t i : {CIPHER_IMPL_PORTABLE, CIPHER_IMPL_AESNI, CIPHER_IMPL_VAES256,
                      CIPHER_IMPL_VAES512})
        if (cipher_impl_supported(i))
            v.push_back(i);
    return v;
}

struct ctx_closer {
    void operator()(cipher_bs_ctx* c) const { cipher_bs_close(c); }
};
using ctx_ptr = std::unique_ptr<cipher_bs_ctx, ctx_closer>;

ctx_ptr open_keyed(const uint8_t* key32, int32_t nthreads = 4) {
    ctx_ptr c(cipher_bs_open2("aes", nthreads));
    EXPECT_NE(c, nullptr);
    if (c) {
        EXPECT_EQ(cipher_setkey(c.get(), key32), 0);
    }
    return c;
}

bytes enc(cipher_bs_ctx* c, int64_t off, bytes b) {
    cipher_bs_encrypt(c, off, b.data(), b.size());
    return b;
}

bytes dec(cipher_bs_ctx* c, int64_t off, bytes b) {
    cipher_bs_decrypt(c, off, b.data(), b.size());
    return b;
}

class CipherBsTest : public ::testing::Test {
protected:
    void TearDown() override { cipher_force_impl(CIPHER_IMPL_AUTO); }
    std::mt19937_64 rng{0x5eed};
};

TEST_F(CipherBsTest, OnlyTheExactNameAesOpens) {
    for (const char* bad : {"AES", "Aes", "aes ", " aes", "aes256", "des", "", "xts"}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(cipher_bs_open(bad), nullptr);
        EXPECT_EQ(cipher_bs_open_key(bad, "k", 1, 1), nullptr);
    }
    EXPECT_EQ(cipher_bs_open(nullptr), nullptr);
    cipher_bs_ctx* c = cipher_bs_open("aes");
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->id, CIPHER_ID_AES);
    EXPECT_EQ(c->nthreads, static_cast<int32_t>(os_get_cpu_num()));
    EXPECT_NE(c->pool, nullptr);
    EXPECT_EQ(cipher_bs_close(c), 0);
    EXPECT_EQ(cipher_bs_close(nullptr), 0);
}

TEST_F(CipherBsTest, SetKeyRefusesNullAndOtherCiphers) {
    ctx_ptr c(cipher_bs_open2("aes", 1));
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->keyed, 0);
    EXPECT_EQ(cipher_setkey(c.get(), nullptr), -1);
    EXPECT_EQ(cipher_setkey(nullptr, "0123456789abcdef0123456789abcdef"), -1);
    c->id = 2;
    EXPECT_EQ(cipher_setkey(c.get(), "0123456789abcdef0123456789abcdef"), -1);
    EXPECT_EQ(c->keyed, 0);
    c->id = CIPHER_ID_AES;
    EXPECT_EQ(cipher_setkey(c.get(), "0123456789abcdef0123456789abcdef"), 0);
    EXPECT_EQ(c->keyed, 1);
}

TEST_F(CipherBsTest, UseBeforeAKeyIsAHardFault) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            cipher_bs_ctx* c = cipher_bs_open2("aes", 1);
            uint8_t b[32] = {};
            cipher_bs_encrypt(c, 0, b, sizeof(b));
        },
        "expr\\[ctx->keyed != 0\\]: assert failed");
    EXPECT_DEATH(
        {
            bytes key(32, 1);
            cipher_bs_ctx* c = cipher_bs_open_key("aes", key.data(), key.size(), 1);
            uint8_t b[32] = {};
            cipher_bs_encrypt(c, -512, b, sizeof(b));
        },
        "expr\\[offset >= 0\\]: assert failed");
}

// (Without the platform's fault handler the process dies by SIGSEGV, with it by exit 254.)

// The edge cases of the format, each against mbedtls with K||K.
TEST_F(CipherBsTest, FormatTableAgainstMbedtls) {
    const bytes key = random_bytes(rng, 32);
    struct row {
        const char* what;
        int64_t offset;
        size_t length;
    };
    const row rows[] = {
        {"20 bytes: one block, 4 bytes left as they are", 0, 20},
        {"20 bytes inside unit 3", 3 * 512, 20},
        {"unaligned offset starts unit offset/512 at its first byte", 700, 1024},
        {"1024 bytes at 0: units 0 and 1", 0, 1024},
        {"1024 bytes at 512: units 1 and 2", 512, 1024},
        {"65536 bytes: the last direct length", 1 << 20, 65536},
        {"65537 bytes: the first pooled length", 1 << 20, 65537},
        {"a block under a unit", 4096, 496},
        {"a tail of 15 bytes after whole units", 8192, 3 * 512 + 15},
        {"2 MiB plus an odd tail on the pool", 512 * 12345, (2 << 20) + 16 * 7 + 3},
    };
    for (int32_t impl : impls()) {
        ASSERT_EQ(cipher_force_impl(impl), 0);
        for (const auto& r : rows) {
            SCOPED_TRACE(std::string(cipher_impl_name(impl)) + ": " + r.what);
            ctx_ptr c = open_keyed(key.data(), 6);
            const bytes pt = random_bytes(rng, r.length);
            const bytes ct = enc(c.get(), r.offset, pt);
            EXPECT_EQ(ct, mbed_xts(true, key.data(), r.offset, pt));
            EXPECT_EQ(dec(c.get(), r.offset, ct), pt);
            EXPECT_EQ(mbed_xts(false, key.data(), r.offset, ct), pt);
            size_t tail = r.length % 16;
            EXPECT_EQ(memcmp(ct.data() + r.length - tail, pt.data() + r.length - tail, tail), 0);
            EXPECT_NE(memcmp(ct.data(), pt.data(), r.length - tail), 0);
        }
    }
}

TEST_F(CipherBsTest, SameDataAtOffsetsZeroAnd512DiffersAndRepeats) {
    const bytes key = random_bytes(rng, 32);
    ctx_ptr c = open_keyed(key.data(), 2);
    const bytes pt = random_bytes(rng, 1024);
    const bytes a = enc(c.get(), 0, pt);
    const bytes b = enc(c.get(), 512, pt);
    EXPECT_NE(a, b);
    // The second unit at offset 0 is unit 1, as is the first unit at offset 512.
    bytes same(512);
    memcpy(same.data(), pt.data() + 512, 512);
    EXPECT_EQ(memcmp(enc(c.get(), 512, same).data(), a.data() + 512, 512), 0);
    EXPECT_EQ(enc(c.get(), 0, pt), a);
    // The same plaintext in two units gives two different ciphertexts.
    bytes twice(1024);
    memcpy(twice.data(), pt.data(), 512);
    memcpy(twice.data() + 512, pt.data(), 512);
    const bytes t = enc(c.get(), 0, twice);
    EXPECT_NE(memcmp(t.data(), t.data() + 512, 512), 0);
}

TEST_F(CipherBsTest, KeyBytes32To63TakeNoPart) {
    bytes k1 = random_bytes(rng, 64);
    bytes k2 = k1;
    for (size_t i = 32; i < 64; ++i)
        k2[i] = static_cast<uint8_t>(~k1[i]);
    ctx_ptr a = open_keyed(k1.data(), 1);
    ctx_ptr b = open_keyed(k2.data(), 1);
    const bytes pt = random_bytes(rng, 4096);
    EXPECT_EQ(enc(a.get(), 1024, pt), enc(b.get(), 1024, pt));
    // cipher_setkey2 with 64 bytes is the same key; a short key is padded with zero bytes.
    ctx_ptr c(cipher_bs_open_key("aes", k2.data(), 64, 1));
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(enc(c.get(), 1024, pt), enc(a.get(), 1024, pt));
    bytes padded(32, 0);
    memcpy(padded.data(), "short", 5);
    ctx_ptr s(cipher_bs_open_key("aes", "short", 5, 1));
    ctx_ptr p = open_keyed(padded.data(), 1);
    EXPECT_EQ(enc(s.get(), 0, pt), enc(p.get(), 0, pt));
    EXPECT_EQ(enc(s.get(), 0, pt), mbed_xts(true, padded.data(), 0, pt));
}

// The wiping form clears the whole buffer it was given, also when the key is refused.
TEST_F(CipherBsTest, SetKeyWipeClearsTheCallersBuffer) {
    bytes key = random_bytes(rng, 64);
    const bytes copy = key;
    ctx_ptr c(cipher_bs_open2("aes", 1));
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(cipher_setkey_wipe(c.get(), key.data(), key.size()), 0);
    EXPECT_EQ(key, bytes(64, 0));
    const bytes pt = random_bytes(rng, 1024);
    EXPECT_EQ(enc(c.get(), 0, pt), mbed_xts(true, copy.data(), 0, pt));
    c->id = 2;
    bytes again = copy;
    EXPECT_EQ(cipher_setkey_wipe(c.get(), again.data(), again.size()), -1);
    EXPECT_EQ(again, bytes(64, 0));
}

TEST_F(CipherBsTest, ANewKeyReplacesTheOld) {
    const bytes k1 = random_bytes(rng, 32), k2 = random_bytes(rng, 32);
    ctx_ptr c = open_keyed(k1.data(), 2);
    const bytes pt = random_bytes(rng, 2048);
    EXPECT_EQ(enc(c.get(), 0, pt), mbed_xts(true, k1.data(), 0, pt));
    ASSERT_EQ(cipher_setkey(c.get(), k2.data()), 0);
    EXPECT_EQ(enc(c.get(), 0, pt), mbed_xts(true, k2.data(), 0, pt));
}

// 65,536 bytes stay on the calling thread, 65,537 go to the pool (its round-robin counter
// moves), and both give the same bytes as mbedtls.
TEST_F(CipherBsTest, DirectUpTo64KiBPoolAbove) {
    const bytes key = random_bytes(rng, 32);
    ctx_ptr c = open_keyed(key.data(), 4);
    const uint32_t before = c->pool->counter.load();
    const bytes p1 = random_bytes(rng, 65536);
    EXPECT_EQ(enc(c.get(), 0, p1), mbed_xts(true, key.data(), 0, p1));
    EXPECT_EQ(c->pool->counter.load(), before);
    const bytes p2 = random_bytes(rng, 65537);
    EXPECT_EQ(enc(c.get(), 0, p2), mbed_xts(true, key.data(), 0, p2));
    EXPECT_EQ(c->pool->counter.load(), before + 4);
}

// The split: every piece but the last is (length / T) rounded down to whole units, the last
// takes the rest, and each piece carries its own byte offset.
TEST_F(CipherBsTest, PoolSplitPieces) {
    const bytes key = random_bytes(rng, 32);
    ctx_ptr c = open_keyed(key.data(), 6);
    const uint64_t len = (2 << 20) + 1000;
    bytes buf = random_bytes(rng, len);
    const int64_t off = 512 * 77;
    cipher_bs_encrypt(c.get(), off, buf.data(), len);
    const uint64_t piece = (len / 6) & ~511ULL;
    for (int i = 0; i < 6; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(c->items[i].offset, static_cast<uint64_t>(off) + i * piece);
        EXPECT_EQ(c->items[i].length, i < 5 ? piece : len - 5 * piece);
        EXPECT_EQ(c->items[i].in, buf.data() + i * piece);
        EXPECT_EQ(c->items[i].ctx, c.get());
    }
}

// Pacing: the first long calls run timed on the calling thread alone (the pool's counter does
// not move) and give the one-thread rate; then a long buffer goes to ceil(one-thread time / the
// caller's step) pieces, capped at the pool size, with one piece staying off the pool; ending
// the pacing gives one piece per pool thread again. Every call keeps mbedtls's bytes, on the
// portable path (slow, so several pieces) and on the fastest one.
TEST_F(CipherBsTest, PacedCallsUseTheFewestPiecesThatKeepUpAndKeepTheBytes) {
    const bytes key = random_bytes(rng, 32);
    const uint64_t len = (2 << 20) + 3 * 512 + 7;
    const int64_t off = 512 * 4099;
    const bytes pt = random_bytes(rng, len);
    const bytes want = mbed_xts(true, key.data(), off, pt);
    for (int32_t impl : std::vector<int32_t>{CIPHER_IMPL_PORTABLE, impls().back()}) {
        SCOPED_TRACE(cipher_impl_name(impl));
        ASSERT_EQ(cipher_force_impl(impl), 0);
        ctx_ptr c = open_keyed(key.data(), 6);
        EXPECT_EQ(cipher_bs_pieces(c.get()), 6);  // not paced
        cipher_bs_pace(c.get(), 300000, 2 << 20);
        EXPECT_EQ(cipher_bs_pieces(c.get()), 6);  // paced, not yet timed
        for (int i = 0; i < 4; ++i) {
            const uint32_t before = c->pool->counter.load();
            EXPECT_EQ(enc(c.get(), off, pt), want);
            EXPECT_EQ(c->pool->counter.load(), before) << "timed call " << i << " went to the pool";
        }
        EXPECT_NE(c->one_ps.load(), 0u);
        struct row {
            uint64_t one_ps;  // one-thread time per byte
            int64_t ns;       // the caller's step for 1,000,000 bytes
            int32_t pieces;
        };
        const row rows[] = {
            {150, 150000, 1},     // 150 ps per byte both: one thread keeps up
            {151, 150000, 2},     // just slower than the step
            {450, 150000, 3},
            {451, 150000, 4},
            {100000, 150000, 6},  // capped at the pool size
            {59, 115000, 1},      // VAES on one core against a page-cache read
        };
        for (const row& r : rows) {
            SCOPED_TRACE(std::to_string(r.one_ps) + " ps/B, step " + std::to_string(r.ns) + " ns/MB");
            c->one_ps.store(r.one_ps);
            cipher_bs_pace(c.get(), r.ns, 1000000);
            ASSERT_EQ(cipher_bs_pieces(c.get()), r.pieces);
            const uint32_t before = c->pool->counter.load();
            bytes b = pt;
            cipher_bs_encrypt(c.get(), off, b.data(), len);
            EXPECT_EQ(b, want);
            EXPECT_EQ(c->pool->counter.load() - before, r.pieces == 1 ? 0u : static_cast<uint32_t>(r.pieces));
            if (r.pieces > 1) {
                const uint64_t piece = (len / r.pieces) & ~511ULL;
                EXPECT_EQ(c->items[r.pieces - 1].offset, off + (r.pieces - 1) * piece);
                EXPECT_EQ(c->items[r.pieces - 1].length, len - (r.pieces - 1) * piece);
            }
            cipher_bs_decrypt(c.get(), off, b.data(), len);
            EXPECT_EQ(b, pt);
        }
        cipher_bs_pace(c.get(), 0, 0);
        EXPECT_EQ(cipher_bs_pieces(c.get()), 6);
        const uint32_t before = c->pool->counter.load();
        EXPECT_EQ(enc(c.get(), off, pt), want);
        EXPECT_EQ(c->pool->counter.load() - before, 6u);
    }
}

// 2 MiB enciphered in one call, deciphered in 32 calls of 64 KiB with their own offsets, on
// pools of 1, 6 and 15 threads, and across contexts of different pool sizes.
TEST_F(CipherBsTest, TwoMiBWholeThenIn64KiBPiecesOnPoolsOf1_6_15) {
    const bytes key = random_bytes(rng, 32);
    const bytes pt = random_bytes(rng, 2 << 20);
    const int64_t off = 512LL * 1000003;
    const bytes want = mbed_xts(true, key.data(), off, pt);
    for (int32_t impl : impls()) {
        ASSERT_EQ(cipher_force_impl(impl), 0);
        for (int32_t n : {1, 6, 15}) {
            SCOPED_TRACE(std::string(cipher_impl_name(impl)) + " pool " + std::to_string(n));
            ctx_ptr c = open_keyed(key.data(), n);
            ASSERT_EQ(c->nthreads, n);
            bytes ct = enc(c.get(), off, pt);
            EXPECT_EQ(ct, want);
            ctx_ptr other = open_keyed(key.data(), n == 15 ? 1 : 15);
            for (int64_t p = 0; p < 32; ++p)
                cipher_bs_decrypt(other.get(), off + p * 65536, ct.data() + p * 65536, 65536);
            EXPECT_EQ(ct, pt);
        }
    }
}

TEST_F(CipherBsTest, OutOfPlaceLeavesTheInputAndMatchesInPlace) {
    const bytes key = random_bytes(rng, 32);
    ctx_ptr c = open_keyed(key.data(), 3);
    for (size_t len : {size_t{20}, size_t{4096 + 9}, size_t{300000 + 5}}) {
        SCOPED_TRACE(len);
        const bytes pt = random_bytes(rng, len);
        bytes in = pt, out(len, 0xcc);
        cipher_bs_encrypt2(c.get(), 512, in.data(), out.data(), len);
        EXPECT_EQ(in, pt);
        EXPECT_EQ(out, enc(c.get(), 512, pt));
        bytes back(len, 0x33);
        cipher_bs_decrypt2(c.get(), 512, out.data(), back.data(), len);
        EXPECT_EQ(back, pt);
    }
}

TEST_F(CipherBsTest, PoolThreadsAreNamed) {
    const bytes key = random_bytes(rng, 32);
    ctx_ptr c = open_keyed(key.data(), 3);
    struct seen {
        char reg[256];
        char os[32];
    };
    std::vector<seen> names(3);
    auto record = [](void* arg) {
        auto* s = static_cast<seen*>(arg);
        os_thread_name_get(s->reg, sizeof(s->reg));
        pthread_getname_np(pthread_self(), s->os, sizeof(s->os));
    };
    for (auto& s : names) {
        ASSERT_EQ(thead_ctx_create(c->pool, record, &s), 0);
        ASSERT_EQ(thread_pool_wait_idle(c->pool, 10000), 0);
    }
    for (const auto& s : names) {
        EXPECT_STREQ(s.os, "cipher_thread_p");  // the kernel keeps 15 characters
        EXPECT_EQ(std::string(s.reg).rfind("cipher_thread_pool_", 0), 0u) << s.reg;
    }
}

// Several threads on one context at once (the copy engine's diff pool may do that): every
// buffer still comes out as mbedtls has it.
TEST_F(CipherBsTest, ConcurrentCallersOnOneContext) {
    const bytes key = random_bytes(rng, 32);
    ctx_ptr c = open_keyed(key.data(), 4);
    constexpr int kThreads = 4, kRounds = 12;
    std::vector<bytes> pts, wants;
    for (int i = 0; i < kThreads * kRounds; ++i) {
        pts.push_back(random_bytes(rng, 65536 + 512 * (i % 7) + 16 * i));
        wants.push_back(mbed_xts(true, key.data(), 512 * i, pts.back()));
    }
    std::vector<bytes> got(pts.size());
    std::vector<std::thread> th;
    for (int t = 0; t < kThreads; ++t) {
        th.emplace_back([&, t] {
            for (int r = 0; r < kRounds; ++r) {
                int i = t * kRounds + r;
                got[i] = pts[i];
                cipher_bs_encrypt(c.get(), 512 * i, got[i].data(), got[i].size());
            }
        });
    }
    for (auto& x : th)
        x.join();
    for (size_t i = 0; i < pts.size(); ++i)
        EXPECT_EQ(got[i], wants[i]) << i;
    EXPECT_EQ(c->busy.load(), 0);
}

// Every path gives the same bytes on random data, lengths and unit numbers.
TEST_F(CipherBsTest, PathsAgreeOnRandomData) {
    const std::vector<int32_t> all = impls();
    for (int round = 0; round < 40; ++round) {
        const bytes key = random_bytes(rng, 32);
        const size_t len = rng() % 40000;
        const int64_t off = static_cast<int64_t>(rng() % (1ULL << 40));
        const bytes pt = random_bytes(rng, len);
        ASSERT_EQ(cipher_force_impl(CIPHER_IMPL_PORTABLE), 0);
        ctx_ptr c = open_keyed(key.data(), 2);
        const bytes ref = enc(c.get(), off, pt);
        for (int32_t impl : all) {
            SCOPED_TRACE(std::string(cipher_impl_name(impl)) + " round " + std::to_string(round));
            ASSERT_EQ(cipher_force_impl(impl), 0);
            EXPECT_EQ(enc(c.get(), off, pt), ref);
            EXPECT_EQ(dec(c.get(), off, ref), pt);
        }
    }
}

// Differential run against mbedtls: random keys, pool sizes, paths, unit-aligned offsets and
// lengths (whole blocks, odd tails, direct and pooled sizes).
TEST_F(CipherBsTest, RandomisedDifferentialAgainstMbedtls) {
    const std::vector<int32_t> all = impls();
    for (int round = 0; round < 150; ++round) {
        const bytes key = random_bytes(rng, 32);
        const int32_t impl = all[rng() % all.size()];
        ASSERT_EQ(cipher_force_impl(impl), 0);
        ctx_ptr c = open_keyed(key.data(), 1 + static_cast<int32_t>(rng() % 8));
        size_t len;
        switch (rng() % 4) {
            case 0: len = rng() % 600; break;
            case 1: len = 16 * (rng() % 4096); break;
            case 2: len = 65536 + rng() % 3; break;
            default: len = rng() % (600 * 1024); break;
        }
        const int64_t off = 512 * static_cast<int64_t>(rng() % (1ULL << 44));
        SCOPED_TRACE(std::string(cipher_impl_name(impl)) + " round " + std::to_string(round) +
                     " len " + std::to_string(len) + " off " + std::to_string(off));
        const bytes pt = random_bytes(rng, len);
        const bytes ct = enc(c.get(), off, pt);
        ASSERT_EQ(ct, mbed_xts(true, key.data(), off, pt));
        ASSERT_EQ(dec(c.get(), off, ct), pt);
    }
}

// The Python oracle: XTS written out on cryptography's AES-ECB, one key for data and tweak.
const char* kPyXts = R"PY(
import sys
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
raw = open(sys.argv[1], 'rb').read()
key, off, data = raw[:32], int(sys.argv[2]), raw[32:]
ecb = Cipher(algorithms.AES(key), modes.ECB())
enc = ecb.encryptor()
out = bytearray(data)
unit = off // 512
for i in range(len(data) // 16):
    if i % 32 == 0:
        t = int.from_bytes(enc.update(unit.to_bytes(16, 'little')), 'little')
        unit += 1
    tb = t.to_bytes(16, 'little')
    x = bytes(a ^ b for a, b in zip(data[16 * i:16 * i + 16], tb))
    y = enc.update(x)
    out[16 * i:16 * i + 16] = bytes(a ^ b for a, b in zip(y, tb))
    t <<= 1
    if t >> 128:
        t ^= (1 << 128) | 0x87
sys.stdout.buffer.write(bytes(out))
)PY";

TEST_F(CipherBsTest, PythonCryptographyOracle) {
    ASSERT_EQ(system("python3 -c 'import cryptography' 2>/dev/null"), 0)
        << "python3 with the cryptography package is needed";
    char dir[] = "/tmp/cipher_bs_test_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string script = std::string(dir) + "/xts.py";
    const std::string input = std::string(dir) + "/in.bin";
    std::ofstream(script) << kPyXts;
    const bytes key = random_bytes(rng, 32);
    ctx_ptr c = open_keyed(key.data(), 5);
    struct row {
        int64_t off;
        size_t len;
    };
    for (const row& r : {row{0, 20}, row{512, 1024}, row{512 * 999, 70000 + 7}, row{300, 2048}}) {
        SCOPED_TRACE(std::to_string(r.off) + "/" + std::to_string(r.len));
        const bytes pt = random_bytes(rng, r.len);
        {
            std::ofstream f(input, std::ios::binary);
            f.write(reinterpret_cast<const char*>(key.data()), 32);
            f.write(reinterpret_cast<const char*>(pt.data()), static_cast<std::streamsize>(pt.size()));
        }
        const std::string cmd = "python3 " + script + " " + input + " " + std::to_string(r.off);
        FILE* p = popen(cmd.c_str(), "r");
        ASSERT_NE(p, nullptr);
        bytes got;
        uint8_t tmp[65536];
        for (size_t n; (n = fread(tmp, 1, sizeof(tmp), p)) > 0;)
            got.insert(got.end(), tmp, tmp + n);
        ASSERT_EQ(pclose(p), 0);
        EXPECT_EQ(got, enc(c.get(), r.off, pt));
    }
    unlink(script.c_str());
    unlink(input.c_str());
    rmdir(dir);
}

}  // namespace
