// Digests against the published test vectors, piecewise feeding, the finals' effect on their
// contexts, and the hash mode mask conversions.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/libpal/hash/digest_test_util.h"
#include "libpal/hash/pal_digest.h"
#include "support/zqtest.h"

using namespace digest_test;

namespace {

const algo& find_algo(const std::string& name)
{
    for (const algo& a : algos()) {
        if (name == a.name)
            return a;
    }
    throw std::runtime_error("no algo " + name);
}

struct vector_case {
    const char* algo;
    std::string msg;
    const char* digest;
};

const std::string k448 = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
const std::string k896 =
    "abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnop"
    "qrstnopqrstu";
const std::string kMillionA(1000000, 'a');

const std::vector<vector_case>& vector_cases()
{
    static const std::vector<vector_case> v = {
        // RFC 1321 appendix A.5
        {"md5", "", "d41d8cd98f00b204e9800998ecf8427e"},
        {"md5", "a", "0cc175b9c0f1b6a831c399e269772661"},
        {"md5", "abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"md5", "message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"md5", "abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"md5", "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
         "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"md5", "12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
        // FIPS 180 examples
        {"sha1", "", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
        {"sha1", "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {"sha1", k448, "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
        {"sha1", kMillionA, "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
        {"sha256", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"sha256", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"sha256", k448, "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {"sha256", kMillionA, "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
        {"sha512", "",
         "cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce47d0d13c5d85f2b0ff8318d2877eec2f63b"
         "931bd47417a81a538327af927da3e"},
        {"sha512", "abc",
         "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd45"
         "4d4423643ce80e2a9ac94fa54ca49f"},
        {"sha512", k896,
         "8e959b75dae313da8cf4f72814fc143f8f7779c6eb9f7fa17299aeadb6889018501d289e4900f7e4331b99dec4b5433ac7"
         "d329eeb6dd26545e96e55b874be909"},
        {"sha512", kMillionA,
         "e718483d0ce769644e2e42c7bc15b4638e1f98b13b2044285632a803afa973ebde0ff244877ea60a4cb0432ce577c31beb"
         "009c5c2c49aa2e4eadb217ad8cc09b"},
        // GB/T 32905 appendix A
        {"sm3", "abc", "66c7f0f462eeedd9d1f2d46bdc10e4e24167c4875cf2f7a2297da02b8f4ba8e0"},
        {"sm3", "abcdabcdabcdabcdabcdabcdabcdabcdabcdabcdabcdabcdabcdabcdabcdabcd",
         "debe9ff92275b8a138604889c18e5a4d6fdb70e5387e5765293dcba39c0c5732"},
        {"sm3", "", "1ab21d8355cfa17f8e61194831e81a8f22bec8c728fefb747ed035eb5082aa2b"},
        // xxhsum -H2 (XXH3-128, seed 0, canonical)
        {"xxh3", "", "99aa06d3014798d86001c324468d497f"},
        {"xxh3", "abc", "06b05ab6733a618578af5f94892f3950"},
    };
    return v;
}

const uint8_t* bytes(const std::string& s)
{
    return reinterpret_cast<const uint8_t*>(s.data());
}

// Runs the body at every level of compression functions: all, BMI2 build only, plain portable.
class accel_modes : public testing::TestWithParam<int> {
protected:
    void SetUp() override { pl_digest_set_accel(GetParam()); }
    void TearDown() override { pl_digest_set_accel(PL_DIGEST_ACCEL_ALL); }
};

}  // namespace

TEST_P(accel_modes, one_shot_and_streaming_give_the_published_digests)
{
    for (const vector_case& c : vector_cases()) {
        const algo& a = find_algo(c.algo);
        SCOPED_TRACE(std::string(c.algo) + " of " + std::to_string(c.msg.size()) + " bytes");
        EXPECT_EQ(hex(a.oneshot(bytes(c.msg), c.msg.size())), c.digest);
        auto s = a.make();
        s->update(bytes(c.msg), c.msg.size());
        EXPECT_EQ(hex(s->final()), c.digest);
    }
}

TEST_P(accel_modes, pieces_of_every_size_around_the_block_give_the_one_shot_digest)
{
    const std::vector<uint8_t> data = random_bytes(3000, 7);
    for (const algo& a : algos()) {
        const std::vector<uint8_t> want = a.oneshot(data.data(), data.size());
        for (size_t piece : {1, 63, 64, 65, 127, 128, 129, 255, 256, 257, 1000}) {
            SCOPED_TRACE(std::string(a.name) + " piece " + std::to_string(piece));
            auto s = a.make();
            for (size_t off = 0; off < data.size(); off += piece)
                s->update(data.data() + off, std::min(piece, data.size() - off));
            EXPECT_EQ(hex(s->final()), hex(want));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(digest, accel_modes, testing::Values(PL_DIGEST_ACCEL_ALL, PL_DIGEST_ACCEL_BMI2, PL_DIGEST_ACCEL_NONE),
                         [](const testing::TestParamInfo<int>& i) {
                             return i.param == PL_DIGEST_ACCEL_ALL ? "all" : i.param == PL_DIGEST_ACCEL_BMI2 ? "bmi2" : "portable";
                         });

TEST(digest_vectors, empty_update_changes_nothing)
{
    const std::vector<uint8_t> data = random_bytes(100, 3);
    for (const algo& a : algos()) {
        SCOPED_TRACE(a.name);
        auto s = a.make();
        s->update(data.data(), 37);
        const std::vector<uint8_t> before = s->raw();
        s->update(nullptr, 0);
        s->update(data.data(), 0);
        EXPECT_EQ(s->raw(), before);
    }
}

TEST(digest_vectors, md5_and_sha1_finals_wipe_the_context)
{
    pl_md5_ctx m;
    pl_md5_init(&m);
    pl_md5_update(&m, "abc", 3);
    uint8_t out[20];
    pl_md5_final(&m, out);
    EXPECT_EQ(hex(out, 16), "900150983cd24fb0d6963f7d28e17f72");
    const std::vector<uint8_t> zero_m(sizeof(m), 0);
    EXPECT_EQ(0, memcmp(&m, zero_m.data(), sizeof(m)));

    pl_sha1_ctx s;
    pl_sha1_init(&s);
    pl_sha1_update(&s, "abc", 3);
    pl_sha1_final(&s, out);
    EXPECT_EQ(hex(out, 20), "a9993e364706816aba3e25717850c26c9cd0d89d");
    const std::vector<uint8_t> zero_s(sizeof(s), 0);
    EXPECT_EQ(0, memcmp(&s, zero_s.data(), sizeof(s)));
}

TEST(digest_vectors, sha256_and_sm3_finals_leave_the_padded_length)
{
    struct { uint32_t len; uint64_t padded_bytes; } cases[] = {{0, 64}, {3, 64}, {55, 64}, {56, 128}, {64, 128}, {130, 192}};
    const std::vector<uint8_t> data = random_bytes(200, 11);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.len);
        pl_sha256_ctx s;
        pl_sha256_init(&s);
        pl_sha256_update(&s, data.data(), c.len);
        uint8_t out[32];
        pl_sha256_final(&s, out);
        EXPECT_EQ(s.bit_len, c.padded_bytes * 8);
        EXPECT_EQ(s.buffered, 0u);
        EXPECT_EQ(hex(out, 32), hex(sha256_once(data.data(), c.len)));

        pl_sm3_ctx m;
        pl_sm3_init(&m);
        pl_sm3_update(&m, data.data(), c.len);
        pl_sm3_final(&m, out);
        EXPECT_EQ(m.total[0], c.padded_bytes);
        EXPECT_EQ(m.total[1], 0u);
    }
}

TEST(digest_vectors, sha256_final_without_output_still_pads)
{
    pl_sha256_ctx a, b;
    pl_sha256_init(&a);
    pl_sha256_update(&a, "abc", 3);
    b = a;
    pl_sha256_final(&a, nullptr);
    uint8_t out[32];
    pl_sha256_final(&b, out);
    EXPECT_EQ(0, memcmp(&a, &b, sizeof(a)));
    EXPECT_EQ(a.bit_len, 512u);
}

TEST(digest_vectors, sha512_final_without_output_does_nothing_and_with_output_leaves_words_swapped)
{
    pl_sha512_ctx c;
    pl_sha512_init(&c);
    pl_sha512_update(&c, "abc", 3);
    const pl_sha512_ctx before = c;
    pl_sha512_final(&c, nullptr);
    EXPECT_EQ(0, memcmp(&c, &before, sizeof(c)));

    uint8_t out[64];
    pl_sha512_final(&c, out);
    EXPECT_EQ(hex(out, 64), hex(sha512_once(reinterpret_cast<const uint8_t*>("abc"), 3)));
    for (int i = 0; i < 8; ++i) {
        uint64_t be;
        memcpy(&be, out + 8 * i, 8);
        EXPECT_EQ(c.state[i], be);  // the digest word in memory order, i.e. byte-swapped
    }
    EXPECT_EQ(c.bitcount[0], __builtin_bswap64(24));
    EXPECT_EQ(c.bitcount[1], 0u);
    pl_sha512_init(nullptr);
}

TEST(digest_vectors, init_clears_only_the_buffers_it_should)
{
    pl_md5_ctx m;
    memset(&m, 0xab, sizeof(m));
    pl_md5_init(&m);
    for (uint8_t b : m.in)
        EXPECT_EQ(b, 0);
    pl_sha512_ctx s5;
    memset(&s5, 0xab, sizeof(s5));
    pl_sha512_init(&s5);
    for (uint8_t b : s5.buffer)
        EXPECT_EQ(b, 0);
    pl_sha1_ctx s1;
    memset(&s1, 0xab, sizeof(s1));
    pl_sha1_init(&s1);
    EXPECT_EQ(s1.buffer[0], 0xab);
    EXPECT_EQ(s1.count[0], 0u);
    pl_sha256_ctx s2;
    memset(&s2, 0xab, sizeof(s2));
    pl_sha256_init(&s2);
    EXPECT_EQ(s2.buffer[63], 0xab);
    EXPECT_EQ(s2.buffered, 0u);
    pl_sm3_ctx s3;
    memset(&s3, 0xab, sizeof(s3));
    pl_sm3_init(&s3);
    EXPECT_EQ(s3.buffer[10], 0xab);
    EXPECT_EQ(s3.total[1], 0u);
}

TEST(digest_vectors, one_shot_refuses_a_negative_length)
{
    zqtest::LogCapture cap;
    uint8_t out[32];
    memset(out, 0x5a, sizeof(out));
    EXPECT_EQ(pl_md5_buf("x", -1, out), -1);
    EXPECT_EQ(pl_sha1_buf("x", INT32_MIN, out), -1);
    EXPECT_EQ(pl_sha256_buf("x", -5, out), -1);
    EXPECT_EQ(out[0], 0x5a);
    EXPECT_TRUE(cap.contains("chk_assert failed"));
    EXPECT_EQ(pl_sha256_buf("", 0, out), 0);
    EXPECT_EQ(hex(out, 32), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(digest_vectors, sm3_counts_lengths_beyond_32_bits)
{
    // A byte count past 4 GiB carries into the high word; the padding then encodes 64 bits.
    pl_sm3_ctx c;
    pl_sm3_init(&c);
    c.total[0] = 0xffffffc0u;  // a whole number of blocks, as if that much had been absorbed
    const std::vector<uint8_t> data = random_bytes(100, 5);
    pl_sm3_update(&c, data.data(), 100);
    EXPECT_EQ(c.total[0], 0x24u);
    EXPECT_EQ(c.total[1], 1u);
}

// ---- hash mode mask ----

TEST(digest_modes, fixed_order_names_and_sizes)
{
    const char* names[] = {"md5", "sha1", "sha256", "sha512", "sm3", "xxh3",
                           "pmd5", "psha1", "psha256", "psha512", "psm3", "pxxh3"};
    const uint32_t bits[] = {0x1, 0x2, 0x10, 0x40, 0x100, 0x400, 0x4, 0x8, 0x20, 0x80, 0x200, 0x800};
    const uint32_t sizes[] = {16, 20, 32, 64, 32, 16, 16, 20, 32, 64, 32, 16};
    uint32_t all = 0;
    for (int i = 0; i < FILE_HASH_MODE_COUNT; ++i) {
        EXPECT_STREQ(file_hash_modes[i].name, names[i]);
        EXPECT_EQ(file_hash_modes[i].flag, bits[i]);
        EXPECT_EQ(file_hash_modes[i].digest_len, sizes[i]);
        EXPECT_EQ(file_hash_digest_len(bits[i]), sizes[i]);
        all |= bits[i];
    }
    EXPECT_EQ(all, FILE_HASH_MASK);
    EXPECT_EQ(file_hash_digest_len(0x3), 0u);
    EXPECT_EQ(file_hash_digest_len(0x1000), 0u);
}

TEST(digest_modes, mask_to_text)
{
    struct { uint32_t mask; const char* text; } cases[] = {
        {0x421, "md5|xxh3|psha256"},
        {0, ""},
        {0x1000, ""},
        {0xfff, "md5|sha1|sha256|sha512|sm3|xxh3|pmd5|psha1|psha256|psha512|psm3|pxxh3"},
        {0x800 | 0x1, "md5|pxxh3"},
        {FILE_HASH_SHA256, "sha256"},
    };
    for (const auto& c : cases)
        EXPECT_STREQ(file_hash_flag2str(c.mask), c.text) << std::hex << c.mask;
}

TEST(digest_modes, text_to_mask)
{
    struct { const char* text; int32_t mask; } cases[] = {
        {"sha1,foo,pxxh3", 0x802},
        {"MD5", -1},
        {"md5,,md5", 0x1},
        {" md5", -1},
        {"md5 ", -1},
        {"", -1},
        {",", -1},
        {"foo", -1},
        {"md5|sha1", -1},
        {"md5,sha1,sha256,sha512,sm3,xxh3,pmd5,psha1,psha256,psha512,psm3,pxxh3", 0xfff},
        {"psm3,", 0x200},
    };
    for (const auto& c : cases)
        EXPECT_EQ(file_hash_str2flag(c.text), c.mask) << '"' << c.text << '"';
    EXPECT_EQ(file_hash_str2flag(nullptr), -1);
}
