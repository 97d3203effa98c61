// Random numbers and text, RC4, the clamp check and value2.
#include "libpal/utils/pal_utils.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "support/testfs.h"
#include "support/zqtest.h"

namespace {

// Runs a python3 snippet (the Debian interpreter first: it carries the distribution's modules)
// and returns its standard output; empty when python or its module is missing.
std::string run_python(const std::string& script)
{
    // The print in the script ends its output with a newline; it is trimmed so that the result can
    // be compared with bare hex text.
    return zqtest::trim_end(zqtest::run_python(script), "\n\r");
}

using zqtest::hex;

TEST(PalRand, XorshiftFollowsMarsagliaSequence)
{
    // Marsaglia's xorshift64 (13, 7, 17) from his published start 88172645463325252.
    pl_rand_seed(88172645463325253ull);
    // The seed is the published start plus one, so the seeding has to turn 88172645463325253 into
    // the state ...252. Each call then steps the state once and returns the new state.
    EXPECT_EQ(pl_xorshift64(), 8748534153485358512ull);
    EXPECT_EQ(pl_xorshift64(), 3040900993826735515ull);
    EXPECT_EQ(pl_xorshift64(), 3453997556048239312ull);
}

TEST(PalRand, XorshiftStateNeverZero)
{
    // A seed of 1 would give the state 0, at which xorshift is stuck for ever.
    pl_rand_seed(1);
    // A stuck state would return 0 on each call and leave a single entry here. A hundred different
    // nonzero values show that the seed 1 was mapped to a usable state.
    std::set<uint64_t> seen;
    for (int i = 0; i < 100; ++i) {
        const uint64_t v = pl_xorshift64();
        EXPECT_NE(v, 0u);
        seen.insert(v);
    }
    EXPECT_EQ(seen.size(), 100u);
}

TEST(PalRand, XorshiftStatePerThread)
{
    pl_rand_seed(12345);
    std::vector<uint64_t> mine;
    for (int i = 0; i < 8; ++i) {
        mine.push_back(pl_xorshift64());
    }
    // Other threads, started after the seeding, draw from states of their own: nonzero, not
    // the main thread's sequence, and not each other's.
    std::vector<std::vector<uint64_t>> theirs(4);
    // The vectors already exist before the threads start, so the reference each thread holds stays
    // valid and no two threads write to the same one.
    std::vector<std::thread> ts;
    for (auto& v : theirs) {
        ts.emplace_back([&v] {
            for (int i = 0; i < 8; ++i) {
                v.push_back(pl_xorshift64());
            }
        });
    }
    // The joins must come before the reads below; they also make the values written by the threads
    // visible here.
    for (auto& t : ts) {
        t.join();
    }
    std::set<uint64_t> all(mine.begin(), mine.end());
    for (const auto& v : theirs) {
        for (uint64_t x : v) {
            EXPECT_NE(x, 0u);
            all.insert(x);
        }
    }
    // 8 values of this thread plus 4 * 8 of the others: a sum of 40 leaves no room for a value
    // shared between two threads.
    EXPECT_EQ(all.size(), 40u);
    // The main thread's sequence went on undisturbed.
    pl_rand_seed(12345);
    // Seeding with 12345 again restarts the sequence, so the same eight values must come back
    // after the other threads have drawn theirs.
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(pl_xorshift64(), mine[i]);
    }
}

TEST(PalRand, Rand32And64CombineRandDrawsInOrder)
{
    // The six expected draws are recorded first, then srand replays them: pl_rand32 uses up the
    // first two and pl_rand64 the next four. The order of the two calls below therefore matters.
    for (unsigned seed : {1u, 77u, 4242u}) {
        srand(seed);
        uint32_t r[6];
        for (uint32_t& x : r) {
            x = static_cast<uint32_t>(rand());
        }
        srand(seed);
        // The first draw gives the high half and loses its own upper bits in the shift: draws
        // 0x12345678 and 0x0ABCDEF0 give 0x5678DEF0.
        EXPECT_EQ(pl_rand32(), (r[0] << 16) | (r[1] & 0xFFFF));
        // The shift is done in 32 bits, so the upper half of the draw is dropped before the result
        // is widened to 64 bits.
        const uint64_t hi = (r[2] << 16) | (r[3] & 0xFFFF);
        const uint64_t lo = (r[4] << 16) | (r[5] & 0xFFFF);
        EXPECT_EQ(pl_rand64(), (hi << 32) | lo);
    }
}

TEST(PalRand, RandomTextLengths)
{
    const std::string alnum = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
    char buf[8];
    // The filler makes any stray write visible. Lengths 0 and 1 and a null buffer succeed without
    // writing, so length 1 does not even store a terminator.
    memset(buf, '#', sizeof(buf));
    EXPECT_EQ(pl_rand_str(buf, 1), 0);
    EXPECT_EQ(pl_rand_str(buf, 0), 0);
    EXPECT_EQ(pl_rand_str(nullptr, 5), 0);
    EXPECT_EQ(std::string(buf, 8), "########");

    // The length includes the terminator: 2 gives one character and a zero byte, and the third
    // byte keeps its filler.
    EXPECT_EQ(pl_rand_str(buf, 2), 0);
    EXPECT_NE(alnum.find(buf[0]), std::string::npos);
    EXPECT_EQ(buf[1], '\0');
    EXPECT_EQ(buf[2], '#');
}

TEST(PalRand, RandomKeyTextCoversTheAlphabetAndNeverRepeats)
{
    // With 4095 random characters the chance that one of the 62 is missing is negligible, so the
    // count below is a stable check.
    std::vector<char> a(4096, '#'), b(4096, '#');
    ASSERT_EQ(pl_rand_str(a.data(), a.size()), 0);
    ASSERT_EQ(pl_rand_str(b.data(), b.size()), 0);
    EXPECT_EQ(strlen(a.data()), 4095u);
    EXPECT_NE(std::string(a.data()), std::string(b.data()));
    // The last element is the terminator and is left out of the set.
    std::set<char> used(a.begin(), a.end() - 1);
    EXPECT_EQ(used.size(), 62u);  // all 62 letters and digits, nothing else
    for (char c : used) {
        EXPECT_TRUE(isalnum(static_cast<unsigned char>(c))) << c;
    }
    // Independent of the pseudo-random generators: re-seeding them changes nothing.
    srand(1);
    pl_rand_seed(5);
    // Text drawn from either seeded generator would be identical in both calls, since the same
    // seeds precede each.
    ASSERT_EQ(pl_rand_str(a.data(), 64), 0);
    srand(1);
    pl_rand_seed(5);
    ASSERT_EQ(pl_rand_str(b.data(), 64), 0);
    EXPECT_STRNE(a.data(), b.data());
}

TEST(PalRand, RandomBytes)
{
    // Both arrays start as zeros, so a call that reported success without filling them would leave
    // them equal and fail the comparison.
    uint8_t a[64] = {}, b[64] = {};
    EXPECT_EQ(pl_random_bytes(a, sizeof(a)), 0);
    EXPECT_EQ(pl_random_bytes(b, sizeof(b)), 0);
    EXPECT_NE(memcmp(a, b, sizeof(a)), 0);
    std::vector<uint8_t> big(1 << 20);
    EXPECT_EQ(pl_random_bytes(big.data(), big.size()), 0);
    EXPECT_EQ(pl_random_bytes(nullptr, 0), 0);
}

std::string rc4_hex(const std::string& key, const std::string& text)
{
    // Each call keys a new context, so the key stream starts from its first byte. The output has
    // as many bytes as the text.
    pl_rc4_ctx ctx;
    pl_rc4_init(&ctx, key.data(), key.size());
    std::vector<uint8_t> out(text.size());
    pl_rc4_crypt(&ctx, text.data(), out.data(), text.size());
    return hex(out.data(), out.size());
}

TEST(PalRc4, PublishedVectors)
{
    EXPECT_EQ(rc4_hex("Key", "Plaintext"), "bbf316e8d940af0ad3");
    EXPECT_EQ(rc4_hex("Wiki", "pedia"), "1021bf0420");
    EXPECT_EQ(rc4_hex("Secret", "Attack at dawn"), "4543cb48deea40ac797757fb1333");
}

TEST(PalRc4, MatchesPythonCryptographyAcrossCalls)
{
    std::vector<uint8_t> key(16), data(3000);
    for (size_t i = 0; i < key.size(); ++i) {
        key[i] = static_cast<uint8_t>(i * 37 + 11);
    }
    for (size_t i = 0; i < data.size(); ++i) {
        // The i >> 8 term keeps the data from repeating every 256 bytes: index 0 gives 0, index
        // 256 gives 1.
        data[i] = static_cast<uint8_t>(i * 7 + (i >> 8));
    }
    const std::string want = run_python(
        "import warnings\nwarnings.simplefilter('ignore')\n"
        "from cryptography.hazmat.primitives.ciphers import Cipher, algorithms\n"
        "e = Cipher(algorithms.ARC4(bytes.fromhex('" + hex(key.data(), key.size()) + "')), mode=None).encryptor()\n"
        "print(e.update(bytes.fromhex('" + hex(data.data(), data.size()) + "')).hex())\n");
    if (want.empty()) {
        GTEST_SKIP() << "python3 with the cryptography module is not available";
    }
    // Cut into uneven pieces, the stream continues from call to call.
    pl_rc4_ctx ctx;
    pl_rc4_init(&ctx, key.data(), key.size());
    std::vector<uint8_t> out(data.size());
    size_t pos = 0;
    // These pieces add up to 1519 bytes and the call after the loop takes the other 1481. The
    // empty piece must not move the stream.
    for (size_t piece : {1u, 255u, 256u, 0u, 1000u, 7u}) {
        pl_rc4_crypt(&ctx, data.data() + pos, out.data() + pos, piece);
        pos += piece;
    }
    pl_rc4_crypt(&ctx, data.data() + pos, out.data() + pos, data.size() - pos);
    EXPECT_EQ(hex(out.data(), out.size()), want);

    // In place, with freshly keyed contexts, twice restores the input.
    std::vector<uint8_t> work = data;
    // The context has already advanced by 3000 bytes and must be keyed again to start over. The
    // second pass needs the same, because only the identical key stream cancels the first.
    pl_rc4_init(&ctx, key.data(), key.size());
    pl_rc4_crypt(&ctx, work.data(), work.data(), work.size());
    EXPECT_EQ(hex(work.data(), work.size()), want);
    pl_rc4_init(&ctx, key.data(), key.size());
    pl_rc4_crypt(&ctx, work.data(), work.data(), work.size());
    EXPECT_EQ(work, data);
}

TEST(PalVarIntCheck, ClampsWithWarning)
{
    struct clamp_case {
        int32_t value, min, max, fix, want;
        const char* line;  // expected warning, or nullptr for none
    };
    // Both bounds are inclusive, and a value outside them becomes fix, not the nearest bound: 200
    // with a maximum of 100 gives 60.
    const clamp_case cases[] = {
        {5, 10, 0, 10, 10, "[name]=5 < min=10 fix=10"},
        {50, 10, 0, 10, 50, nullptr},
        {INT32_MAX, 10, 0, 10, INT32_MAX, nullptr},  // max 0: no upper bound
        {200, 10, 100, 60, 60, "[name]=200 > max=100 fix=60"},
        {100, 10, 100, 60, 100, nullptr},
        {10, 10, 100, 60, 10, nullptr},
        {-5, -10, 0, 1, -5, nullptr},  // signed comparison
        {-20, -10, 0, 1, 1, "[name]=-20 < min=-10 fix=1"},
        {-1, 0, 5, 3, 3, "[name]=-1 < min=0 fix=3"},
    };
    zqtest::LogCapture cap;
    for (const clamp_case& c : cases) {
        // Cleared for each call, so that the count covers one call only and earlier warnings
        // cannot satisfy it.
        cap.clear();
        EXPECT_EQ(var_int_check(c.value, "name", c.min, c.max, c.fix), c.want) << c.value;
        if (c.line != nullptr) {
            EXPECT_EQ(cap.count(LOG2_WARN, c.line), 1u) << cap.text();
        } else {
            EXPECT_TRUE(cap.lines().empty()) << cap.text();
        }
        cap.clear();
        // Without a name the value is still corrected, but nothing is logged.
        EXPECT_EQ(var_int_check(c.value, nullptr, c.min, c.max, c.fix), c.want);
        EXPECT_TRUE(cap.lines().empty()) << cap.text();
    }
}

value2 make_i32(int32_t v)
{
    // The tag and the matching member are set together, because the functions under test go by the
    // tag.
    value2 x{};
    x.type = VALUE_TYPE_I32;
    x.v.i32 = v;
    return x;
}
value2 make_u32(uint32_t v)
{
    value2 x{};
    x.type = VALUE_TYPE_U32;
    x.v.u32 = v;
    return x;
}
value2 make_i64(int64_t v)
{
    value2 x{};
    x.type = VALUE_TYPE_I64;
    x.v.i64 = v;
    return x;
}
value2 make_u64(uint64_t v)
{
    value2 x{};
    x.type = VALUE_TYPE_U64;
    x.v.u64 = v;
    return x;
}
value2 make_dbl(double v)
{
    value2 x{};
    x.type = VALUE_TYPE_DOUBLE;
    x.v.d = v;
    return x;
}

TEST(PalValue2, AsU64)
{
    struct case_u64 {
        value2 v;
        uint64_t want;
    };
    // Doubles are cut towards zero, and those out of range saturate: at UINT64_MAX above, at the
    // bits of INT64_MIN below. The last case, 2^64 - 2048, is the largest double under 2^64 and
    // must pass unchanged.
    const case_u64 cases[] = {
        {make_i32(42), 42},
        {make_i32(-1), UINT64_MAX},  // sign-extended
        {make_i32(INT32_MIN), 0xFFFFFFFF80000000ull},
        {make_u32(0xFFFFFFFFu), 0xFFFFFFFFull},  // zero-extended
        {make_i64(-2), UINT64_MAX - 1},
        {make_u64(0x8000000000000001ull), 0x8000000000000001ull},
        {make_dbl(3.99), 3},
        {make_dbl(-3.99), static_cast<uint64_t>(-3)},
        {make_dbl(1e30), UINT64_MAX},
        {make_dbl(-1e30), 0x8000000000000000ull},
        {make_dbl(NAN), 0},
        {make_dbl(18446744073709549568.0), 18446744073709549568ull},
    };
    for (const case_u64& c : cases) {
        EXPECT_EQ(value2_get_u64(&c.v), c.want) << c.v.type;
    }
    zqtest::LogCapture cap;
    value2 bad{};
    bad.type = 99;
    // The error result equals that of a valid -1, so only the log line tells the two apart.
    EXPECT_EQ(value2_get_u64(&bad), UINT64_MAX);
    EXPECT_EQ(cap.count(LOG2_ERR, "unsupport type=99"), 1u) << cap.text();
    EXPECT_TRUE(cap.contains("[release no stack info]"));
}

TEST(PalValue2, Minus)
{
    // The value is negated in place. The result tells the sign it had before: -2 for negative, 0
    // for the positive values here, and -1 for an unknown type.
    value2 v = make_i32(-3);
    EXPECT_EQ(value2_minus(&v), -2);
    EXPECT_EQ(v.v.i32, 3);
    v = make_i32(7);
    EXPECT_EQ(value2_minus(&v), 0);
    EXPECT_EQ(v.v.i32, -7);
    // INT32_MIN has no positive counterpart and stays as it is, yet -2 is still returned because
    // the input was negative.
    v = make_i32(INT32_MIN);
    EXPECT_EQ(value2_minus(&v), -2);
    EXPECT_EQ(v.v.i32, INT32_MIN);

    v = make_i64(INT64_MIN + 1);
    EXPECT_EQ(value2_minus(&v), -2);
    EXPECT_EQ(v.v.i64, INT64_MAX);
    // This value needs more than 32 bits, so a negation done in 32 bits would show.
    v = make_i64(5000000000);
    EXPECT_EQ(value2_minus(&v), 0);
    EXPECT_EQ(v.v.i64, -5000000000);
    v = make_i64(INT64_MIN);
    EXPECT_EQ(value2_minus(&v), -2);
    EXPECT_EQ(v.v.i64, INT64_MIN);

    // Unsigned values wrap modulo their width, so 1 becomes 2^32 - 1, and they return 0 since they
    // are never negative.
    v = make_u32(1);
    EXPECT_EQ(value2_minus(&v), 0);
    EXPECT_EQ(v.v.u32, 0xFFFFFFFFu);
    v = make_u64(2);
    EXPECT_EQ(value2_minus(&v), 0);
    EXPECT_EQ(v.v.u64, UINT64_MAX - 1);

    v = make_dbl(2.5);
    EXPECT_EQ(value2_minus(&v), 0);
    EXPECT_EQ(v.v.d, -2.5);
    v = make_dbl(-1.0);
    EXPECT_EQ(value2_minus(&v), -2);
    EXPECT_EQ(v.v.d, 1.0);

    zqtest::LogCapture cap;
    value2 bad{};
    bad.type = 29;
    EXPECT_EQ(value2_minus(&bad), -1);
    EXPECT_EQ(cap.count(LOG2_ERR, "unsupport type=29"), 1u) << cap.text();
}

}  // namespace
