// AES-256 and the two-key XTS core against published known answers (FIPS-197, IEEE 1619,
// NIST CAVP XTSGenAES256) and against mbedtls, on every path this processor can run.
#include <gtest/gtest.h>
#include <mbedtls/aes.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "libcrypt/cipher.h"

namespace {

// Reads two digits per byte, so "8ea2" gives 0x8e, 0xa2. An odd last digit is dropped by the loop
// condition, an empty string gives an empty vector, and a pair that does not start with a hex
// digit makes stoul throw.
std::vector<uint8_t> hex(const std::string& s) {
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < s.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoul(s.substr(i, 2), nullptr, 16)));
    return out;
}

// Gives lowercase digits, high half first: 0x8e becomes d[8], d[14], "8e". Results are compared as
// text with the vector strings, so those must be lowercase too; in return a mismatch prints
// readable bytes.
std::string to_hex(const uint8_t* p, size_t n) {
    static const char* d = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s += d[p[i] >> 4];
        s += d[p[i] & 15];
    }
    return s;
}

// Every path this processor runs; the selection goes back to the detected one afterwards.
std::vector<int32_t> impls() {
    std::vector<int32_t> v;
    // Keep this order from narrowest to widest: PathSelection takes the last supported entry as
    // the one detection should choose.
    for (int32_t i : {CIPHER_IMPL_PORTABLE, CIPHER_IMPL_AESNI, CIPHER_IMPL_VAES256,
                      CIPHER_IMPL_VAES512})
        if (cipher_impl_supported(i))
            v.push_back(i);
    return v;
}

class CipherCoreTest : public ::testing::Test {
protected:
    // cipher_force_impl takes no context, so a forced path would outlast the test that chose it.
    // TearDown also runs after a failed ASSERT, so the next test starts from the detected path
    // either way.
    void TearDown() override { cipher_force_impl(CIPHER_IMPL_AUTO); }
};

// Expands a 32-byte key into an area that the tests use for both directions. The area is returned
// by value, so the caller owns it and there is nothing to release. A refused key shows up as a
// failed expectation, but the area is still returned.
cipher_key_area make_area(const std::vector<uint8_t>& key) {
    cipher_key_area a;
    // Clears the area first, so that no byte of it is indeterminate when it is copied out on
    // return, whatever the key setup leaves unwritten.
    memset(&a, 0, sizeof(a));
    EXPECT_EQ(cipher_core_setkey(CIPHER_ID_AES, key.data(), &a), 0);
    return a;
}

TEST_F(CipherCoreTest, Fips197Aes256EncryptsAndDecryptsOnEveryPath) {
    // FIPS-197 appendix C.3.
    const auto key = hex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
    const auto pt = hex("00112233445566778899aabbccddeeff");
    const auto ct = hex("8ea2b7ca516745bfeafc49904b496089");
    // Built once, before a path is forced, and then used by each of them: the key schedule must
    // not depend on the path that was selected when it was made.
    cipher_key_area a = make_area(key);
    for (int32_t impl : impls()) {
        SCOPED_TRACE(cipher_impl_name(impl));
        ASSERT_EQ(cipher_force_impl(impl), 0);
        // Confirms that the forced path is really in effect; otherwise the loop could test one
        // path several times under different names.
        EXPECT_EQ(cipher_get_impl(), impl);
        uint8_t out[16];
        cipher_aes_encrypt(&a, pt.data(), out);
        EXPECT_EQ(to_hex(out, 16), to_hex(ct.data(), 16));
        // Input and output are the same buffer here, so this also checks that a block can be
        // deciphered in place.
        cipher_aes_decrypt(&a, out, out);
        EXPECT_EQ(to_hex(out, 16), to_hex(pt.data(), 16));
        // The same block through the entry that takes a cipher id; for AES it must agree with the
        // direct call above.
        cipher_encrypt_block(CIPHER_ID_AES, &a, pt.data(), out);
        EXPECT_EQ(to_hex(out, 16), to_hex(ct.data(), 16));
        uint8_t same[16];
        memcpy(same, pt.data(), 16);
        cipher_encrypt_block(2, &a, same, same);  // no other cipher: untouched
        EXPECT_EQ(memcmp(same, pt.data(), 16), 0);
    }
}

// The schedule is checked in 4-byte words. AES-256 has 14 rounds and so 15 round keys of 4 words,
// 60 words in all: words 0 to 7 are the key itself, word 8 is the first derived one and words 56
// to 59 are the last round key.
TEST_F(CipherCoreTest, Fips197KeyExpansionOfAppendixA3) {
    const auto key = hex("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4");
    cipher_aes_key ks;
    cipher_aes256_set_enc_key(key.data(), &ks);
    EXPECT_EQ(ks.rounds, 14);
    // Read as bytes, so that the comparison follows the byte order of the standard whatever the
    // element type of rk is.
    const uint8_t* w = reinterpret_cast<const uint8_t*>(ks.rk);
    EXPECT_EQ(to_hex(w, 32), to_hex(key.data(), 32));
    // Byte 32, words 8 to 11: the first words that come out of the expansion and not straight from
    // the key.
    EXPECT_EQ(to_hex(w + 4 * 8, 16), "9ba354118e6925afa51a8b5f2067fcde");
    // Byte 224, words 56 to 59. Each word depends on earlier ones, so a mistake anywhere before
    // would be likely to show here.
    EXPECT_EQ(to_hex(w + 4 * 56, 16), "fe4890d1e6188d0b046df344706c631e");
    // The decryption schedule starts with the last round key and ends with the first.
    cipher_aes_key dk;
    cipher_aes256_set_dec_key(&ks, &dk);
    const uint8_t* d = reinterpret_cast<const uint8_t*>(dk.rk);
    // Only the two ends are compared. In the equivalent inverse cipher the round keys between them
    // go through InvMixColumns, so they would not match the encryption schedule byte for byte.
    EXPECT_EQ(memcmp(d, w + 4 * 56, 16), 0);
    EXPECT_EQ(memcmp(d + 4 * 56, w, 16), 0);
}

TEST_F(CipherCoreTest, EcbMatchesMbedtlsOnRandomKeysAndBlocks) {
    // A fixed seed makes the keys and blocks the same on each run, so a failure reported for a
    // round can be reproduced.
    std::mt19937_64 rng(0xae5);
    for (int round = 0; round < 64; ++round) {
        std::vector<uint8_t> key(32);
        for (auto& b : key)
            b = static_cast<uint8_t>(rng());
        cipher_key_area a = make_area(key);
        mbedtls_aes_context m;
        mbedtls_aes_init(&m);
        // mbedtls takes the key length in bits, 256 for the 32 bytes. Only its encryption side is
        // needed: decryption is checked below by getting the block back.
        ASSERT_EQ(mbedtls_aes_setkey_enc(&m, key.data(), 256), 0);
        uint8_t blk[16], want[16], back[16];
        for (auto& b : blk)
            b = static_cast<uint8_t>(rng());
        ASSERT_EQ(mbedtls_aes_crypt_ecb(&m, MBEDTLS_AES_ENCRYPT, blk, want), 0);
        // The expected block is already in want, so the context can go before the paths are tried.
        mbedtls_aes_free(&m);
        for (int32_t impl : impls()) {
            SCOPED_TRACE(cipher_impl_name(impl));
            ASSERT_EQ(cipher_force_impl(impl), 0);
            uint8_t got[16];
            cipher_aes_encrypt(&a, blk, got);
            // Stops at the first mismatch; got is the input of the decryption below, which would
            // tell nothing more if it were wrong.
            ASSERT_EQ(to_hex(got, 16), to_hex(want, 16)) << "round " << round;
            cipher_aes_decrypt(&a, got, back);
            ASSERT_EQ(memcmp(back, blk, 16), 0) << "round " << round;
        }
    }
}

// IEEE 1619 XTS-AES-256 vectors 10 to 14: 512-byte data units of 00..ff twice.
struct ieee_vector {
    uint64_t unit;
    // 1024 hex digits for the 512 bytes of one unit.
    const char* ct;
};

// The unit numbers grow from one byte of ff to five. The last, 0xffffffffff, does not fit in 32
// bits, so a core that cut the unit number to 32 bits would fail on it.
const ieee_vector kIeee[] = {
    {0xffULL,
     "1c3b3a102f770386e4836c99e370cf9bea00803f5e482357a4ae12d414a3e63b5d31e276f8fe4a8d66b317f9ac683f44"
     "680a86ac35adfc3345befecb4bb188fd5776926c49a3095eb108fd1098baec70aaa66999a72a82f27d848b21d4a741b0"
     "c5cd4d5fff9dac89aeba122961d03a757123e9870f8acf1000020887891429ca2a3e7a7d7df7b10355165c8b9a6d0a7d"
     "e8b062c4500dc4cd120c0f7418dae3d0b5781c34803fa75421c790dfe1de1834f280d7667b327f6c8cd7557e12ac3a0f"
     "93ec05c52e0493ef31a12d3d9260f79a289d6a379bc70c50841473d1a8cc81ec583e9645e07b8d9670655ba5bbcfecc6"
     "dc3966380ad8fecb17b6ba02469a020a84e18e8f84252070c13e9f1f289be54fbc481457778f616015e1327a02b140f1"
     "505eb309326d68378f8374595c849d84f4c333ec4423885143cb47bd71c5edae9be69a2ffeceb1bec9de244fbe15992b"
     "11b77c040f12bd8f6a975a44a0f90c29a9abc3d4d893927284c58754cce294529f8614dcd2aba991925fedc4ae74ffac"
     "6e333b93eb4aff0479da9a410e4450e0dd7ae4c6e2910900575da401fc07059f645e8b7e9bfdef33943054ff84011493"
     "c27b3429eaedb4ed5376441a77ed43851ad77f16f541dfd269d50d6a5f14fb0aab1cbb4c1550be97f7ab4066193c4caa"
     "773dad38014bd2092fa755c824bb5e54c4f36ffda9fcea70b9c6e693e148c151"
    },
    {0xffffULL,
     "77a31251618a15e6b92d1d66dffe7b50b50bad552305ba0217a610688eff7e11e1d0225438e093242d6db274fde801d4"
     "cae06f2092c728b2478559df58e837c2469ee4a4fa794e4bbc7f39bc026e3cb72c33b0888f25b4acf56a2a9804f1ce6d"
     "3d6e1dc6ca181d4b546179d55544aa7760c40d06741539c7e3cd9d2f6650b2013fd0eeb8c2b8e3d8d240ccae2d4c9832"
     "0a7442e1c8d75a42d6e6cfa4c2eca1798d158c7aecdf82490f24bb9b38e108bcda12c3faf9a21141c3613b58367f922a"
     "aa26cd22f23d708dae699ad7cb40a8ad0b6e2784973dcb605684c08b8d6998c69aac049921871ebb65301a4619ca80ec"
     "b485a31d744223ce8ddc2394828d6a80470c092f5ba413c3378fa6054255c6f9df4495862bbb3287681f931b687c888a"
     "bf844dfc8fc28331e579928cd12bd2390ae123cf03818d14dedde5c0c24c8ab018bfca75ca096f2d531f3d1619e785f1"
     "ada437cab92e980558b3dce1474afb75bfedbf8ff54cb2618e0244c9ac0d3c66fb51598cd2db11f9be39791abe447c63"
     "094f7c453b7ff87cb5bb36b7c79efb0872d17058b83b15ab0866ad8a58656c5a7e20dbdf308b2461d97c0ec0024a2715"
     "055249cf3b478ddd4740de654f75ca686e0d7345c69ed50cdc2a8b332b1f8824108ac937eb050585608ee734097fc090"
     "54fbff89eeaeea791f4a7ab1f9868294a4f9e27b42af8100cb9d59cef9645803"
    },
    {0xffffffULL,
     "e387aaa58ba483afa7e8eb469778317ecf4cf573aa9d4eac23f2cdf914e4e200a8b490e42ee646802dc6ee2b471b2781"
     "95d60918ececb44bf79966f83faba0499298ebc699c0c8634715a320bb4f075d622e74c8c932004f25b41e361025b5a8"
     "7815391f6108fc4afa6a05d9303c6ba68a128a55705d415985832fdeaae6c8e19110e84d1b1f199a2692119edc961326"
     "58f09da7c623efcec712537a3d94c0bf5d7e352ec94ae5797fdb377dc1551150721adf15bd26a8efc2fcaad56881fa9e"
     "62462c28f30ae1ceaca93c345cf243b73f542e2074a705bd2643bb9f7cc79bb6e7091ea6e232df0f9ad0d6cf50232787"
     "6d82207abf2115cdacf6d5a48f6c1879a65b115f0f8b3cb3c59d15dd8c769bc014795a1837f3901b5845eb491adfefe0"
     "97b1fa30a12fc1f65ba22905031539971a10f2f36c321bb51331cdefb39e3964c7ef079994f5b69b2edd83a71ef54997"
     "1ee93f44eac3938fcdd61d01fa71799da3a8091c4c48aa9ed263ff0749df95d44fef6a0bb578ec69456aa5408ae32c7a"
     "f08ad7ba8921287e3bbee31b767be06a0e705c864a769137df28292283ea81a2480241b44d9921cdbec1bc28dc1fda11"
     "4bd8e5217ac9d8ebafa720e9da4f9ace231cc949e5b96fe76ffc21063fddc83a6b8679c00d35e09576a875305bed5f36"
     "ed242c8900dd1fa965bc950dfce09b132263a1eef52dd6888c309f5a7d712826"
    },
    {0xffffffffULL,
     "bf53d2dade78e822a4d949a9bc6766b01b06a8ef70d26748c6a7fc36d80ae4c5520f7c4ab0ac8544424fa405162fef5a"
     "6b7f229498063618d39f0003cb5fb8d1c86b643497da1ff945c8d3bedeca4f479702a7a735f043ddb1d6aaade3c4a0ac"
     "7ca7f3fa5279bef56f82cd7a2f38672e824814e10700300a055e1630b8f1cb0e919f5e942010a416e2bf48cb46993d3c"
     "b6a51c19bacf864785a00bc2ecff15d350875b246ed53e68be6f55bd7e05cfc2b2ed6432198a6444b6d8c247fab941f5"
     "69768b5c429366f1d3f00f0345b96123d56204c01c63b22ce78baf116e525ed90fdea39fa469494d3866c31e05f295ff"
     "21fea8d4e6e13d67e47ce722e9698a1c1048d68ebcde76b86fcf976eab8aa9790268b7068e017a8b9b749409514f1053"
     "027fd16c3786ea1bac5f15cb79711ee2abe82f5cf8b13ae73030ef5b9e4457e75d1304f988d62dd6fc4b94ed38ba831d"
     "a4b7634971b6cd8ec325d9c61c00f1df73627ed3745a5e8489f3a95c69639c32cd6e1d537a85f75cc844726e8a72fc00"
     "77ad22000f1d5078f6b866318c668f1ad03d5a5fced5219f2eabbd0aa5c0f460d183f04404a0d6f469558e81fab24a16"
     "7905ab4c7878502ad3e38fdbe62a41556cec37325759533ce8f25f367c87bb5578d667ae93f9e2fd99bcbc5f2fbba88c"
     "f6516139420fcff3b7361d86322c4bd84c82f335abb152c4a93411373aaa8220"
    },
    {0xffffffffffULL,
     "64497e5a831e4a932c09be3e5393376daa599548b816031d224bbf50a818ed2350eae7e96087c8a0db51ad290bd00c1a"
     "c1620857635bf246c176ab463be30b808da548081ac847b158e1264be25bb0910bbc92647108089415d45fab1b3d2604"
     "e8a8eff1ae4020cfa39936b66827b23f371b92200be90251e6d73c5f86de5fd4a950781933d79a28272b782a2ec313ef"
     "dfcc0628f43d744c2dc2ff3dcb66999b50c7ca895b0c64791eeaa5f29499fb1c026f84ce5b5c72ba1083cddb5ce45434"
     "631665c333b60b11593fb253c5179a2c8db813782a004856a1653011e93fb6d876c18366dd8683f53412c0c180f9c848"
     "592d593f8609ca736317d356e13e2bff3a9f59cd9aeb19cd482593d8c46128bb32423b37a9adfb482b99453fbe25a41b"
     "f6feb4aa0bef5ed24bf73c762978025482c13115e4015aac992e5613a3b5c2f685b84795cb6e9b2656d8c88157e52c42"
     "f978d8634c43d06fea928f2822e465aa6576e9bf419384506cc3ce3c54ac1a6f67dc66f3b30191e698380bc999b05abc"
     "e19dc0c6dcc2dd001ec535ba18deb2df1a101023108318c75dc98611a09dc48a0acdec676fabdf222f07e026f059b672"
     "b56e5cbc8e1d21bbd867dd927212054681d70ea737134cdfce93b6f82ae22423274e58a0821cc5502e2d0ab4585e94de"
     "6975be5e0b4efce51cd3e70c25a1fbbbd609d273ad5b0d59631c531f6a0a57b9"
    },
};

TEST_F(CipherCoreTest, Ieee1619Vectors10To14ThroughTheTwoKeyCore) {
    const auto k1 = hex("2718281828459045235360287471352662497757247093699959574966967627");
    const auto k2 = hex("3141592653589793238462643383279502884197169399375105820974944592");
    // The first key enciphers the data and the second the tweak. Swapping the two areas would
    // still decrypt its own output, and only the comparison with the published ciphertext would
    // show it.
    cipher_key_area data_key = make_area(k1);
    cipher_key_area tweak_key = make_area(k2);
    std::vector<uint8_t> pt(512);
    // The cast wraps at 256, so byte 255 is ff and byte 256 is 00 again.
    for (size_t i = 0; i < pt.size(); ++i)
        pt[i] = static_cast<uint8_t>(i);
    for (int32_t impl : impls()) {
        SCOPED_TRACE(cipher_impl_name(impl));
        ASSERT_EQ(cipher_force_impl(impl), 0);
        for (const auto& v : kIeee) {
            SCOPED_TRACE(v.unit);
            std::vector<uint8_t> out(512), back(512);
            // The arguments after the length are the unit number and the block to start at within
            // the unit; 0 means the whole unit, 512 / 16 = 32 blocks.
            cipher_xts_encrypt(pt.data(), out.data(), 512, v.unit, 0, &data_key, &tweak_key,
                               CIPHER_ID_AES);
            EXPECT_EQ(to_hex(out.data(), 512), v.ct);
            // The tweak key goes in unchanged: XTS enciphers the tweak in both directions, and
            // only the data blocks are deciphered.
            cipher_xts_decrypt(out.data(), back.data(), 512, v.unit, 0, &data_key, &tweak_key,
                               CIPHER_ID_AES);
            // Decrypts the output just made, so when the check above has failed this one says only
            // whether the two directions agree.
            EXPECT_EQ(back, pt);
            // In place gives the same.
            std::vector<uint8_t> inplace = pt;
            // Source and destination are the same here. The result is compared with the
            // separate-buffer output, so an overwrite of input not yet read would show.
            cipher_xts_encrypt(inplace.data(), inplace.data(), 512, v.unit, 0, &data_key,
                               &tweak_key, CIPHER_ID_AES);
            EXPECT_EQ(inplace, out);
        }
    }
}

// One known answer. The direction says which of pt and ct is the input. The pointers are borrowed,
// so the strings behind them must outlive the use of the struct.
struct nist_vector {
    bool enc;
    // 64 bytes in hex, the data key followed by the tweak key.
    const char* key;
    uint64_t unit;
    const char* pt;
    const char* ct;
};

// From the NIST CAVP file XTSGenAES256.rsp (tweak given as data unit sequence number).
const nist_vector kNist[] = {
    {true,
     "ef010ca1a3663e32534349bc0bae62232a1573348568fb9ef41768a7674f507a727f98755397d0e0aa32f830338cc7a926c773f09e57b357cd156afbca46e1a0",
     187, "ed98e01770a853b49db9e6aaf88f0a41b9b56e91a5a2b11d40529254f5523e75",
     "ca20c55e8dc149687d2541de39c3df6300bb5a163c10ced3666b1357db8bd39d"},
    {true,
     "f6db5326ea996b16ca0d439b5a0106e3a34ed343db489faad06979009399b03b3cd9ef23332d46414216531d9885a5a30b1964523992f42748202b80a4190d45",
     245,
     "bf6a09f93f94d6bdc8c5f5e158916c3371a540e46644f79414d84dda1339397ce90ebb768deeb88ecd2be175a396bb85",
     "b11a252c5776c439ea7baeaae7830418e574b2248cc8b524b7fd0cc8e1ecffa9812f45ae313e3e1f44127b27fb08a613"},
    {false,
     "6392c0aeba7f6a217af6ff9fb2e7564796481bd4f20ecd6c60f72ed140a5f2dacddc094b3957c64e9da9e094ef838b63f5bd800a3cd35c9193cff6373979447e",
     7, "af4a29ab37e9fc4d8ac179ce02392622d28bc4039d11de0ffaa832ec186b4562",
     "1ed5587b6116f6449d4be4cf6a614da0c21b018b157305e50aa38036ec90731f"},
};

// Runs one vector on whichever path the caller has forced, in the vector's own direction only. A
// failed ASSERT in here returns from this function and not from the test, so the caller goes on
// with its next vector.
void check_nist(const nist_vector& v) {
    const auto key = hex(v.key);
    const auto pt = hex(v.pt);
    const auto ct = hex(v.ct);
    // Must come before the split below: with fewer than 32 bytes, begin() + 32 would point past
    // the end.
    ASSERT_EQ(key.size(), 64u);
    cipher_key_area dk = make_area(std::vector<uint8_t>(key.begin(), key.begin() + 32));
    cipher_key_area tk = make_area(std::vector<uint8_t>(key.begin() + 32, key.end()));
    // Sized from the plaintext for both directions, since XTS on whole blocks keeps the length.
    std::vector<uint8_t> out(pt.size());
    if (v.enc) {
        cipher_xts_encrypt(pt.data(), out.data(), pt.size(), v.unit, 0, &dk, &tk, CIPHER_ID_AES);
        EXPECT_EQ(to_hex(out.data(), out.size()), v.ct);
    } else {
        cipher_xts_decrypt(ct.data(), out.data(), ct.size(), v.unit, 0, &dk, &tk, CIPHER_ID_AES);
        EXPECT_EQ(to_hex(out.data(), out.size()), v.pt);
    }
}

TEST_F(CipherCoreTest, NistCavpVectorsThroughTheTwoKeyCore) {
    for (int32_t impl : impls()) {
        SCOPED_TRACE(cipher_impl_name(impl));
        ASSERT_EQ(cipher_force_impl(impl), 0);
        // These vectors are 32 or 48 bytes, two or three blocks, so they also cover a buffer that
        // ends well before a 512-byte unit does.
        for (const auto& v : kNist)
            check_nist(v);
    }
}

// The whole CAVP file where it is installed (Debian python3-cryptography-vectors): every
// vector whose data unit is a whole number of blocks (no ciphertext stealing in this format).
TEST_F(CipherCoreTest, NistCavpFileWholeBlockVectors) {
    const char* path =
        "/usr/lib/python3/dist-packages/cryptography_vectors/ciphers/AES/XTS/"
        "tweak-dataunitseqno/XTSGenAES256.rsp";
    std::ifstream f(path);
    // The file is optional, so its absence skips the test and does not fail it.
    if (!f)
        GTEST_SKIP() << "CAVP vector file not installed";
    // Read once and kept, because the loop below goes through the lines again for each path.
    std::vector<std::string> lines;
    for (std::string line; std::getline(f, line);) {
        // Trailing carriage returns and spaces have to go: the parser knows the end of a vector by
        // an empty line, and a value with a stray character would not match the hex output.
        while (!line.empty() && (line.back() == '\r' || line.back() == ' '))
            line.pop_back();
        lines.push_back(line);
    }
    for (int32_t impl : impls()) {
        SCOPED_TRACE(cipher_impl_name(impl));
        ASSERT_EQ(cipher_force_impl(impl), 0);
        // Set again for each path. The flag changes only at "[DECRYPT]" and does not go back, so
        // the encryption vectors have to come first in the file.
        bool enc = true;
        std::string len, key, unit, pt, ct;
        size_t checked = 0;
        // Skips the "=" and the one space after it: in "Key = ab" the sign is at 4, so the value
        // starts at 6. The lines must have exactly this form.
        auto value = [](const std::string& l) { return l.substr(l.find('=') + 2); };
        for (const auto& l : lines) {
            // rfind with position 0 can match only at the start of the line, so it works as a
            // prefix test. Lines that match no branch, such as comments, leave the fields as they
            // are.
            if (l == "[DECRYPT]")
                enc = false;
            else if (l.rfind("DataUnitLen", 0) == 0)
                len = value(l);
            else if (l.rfind("Key", 0) == 0)
                key = value(l);
            else if (l.rfind("DataUnitSeqNumber", 0) == 0)
                unit = value(l);
            else if (l.rfind("PT", 0) == 0)
                pt = value(l);
            else if (l.rfind("CT", 0) == 0)
                ct = value(l);
            // A blank line closes a vector once both texts are there. Clearing them afterwards
            // keeps a second blank line from checking the same vector twice; the other fields stay
            // until they are overwritten.
            if (l.empty() && !pt.empty() && !ct.empty()) {
                // The file gives the length in bits: 256 is two blocks and is checked, while 200
                // is not a multiple of 128 and is passed over.
                if (std::stoul(len) % 128 == 0) {
                    // Borrows the buffers of the local strings, which is fine because check_nist
                    // is done with them before the loop changes any.
                    nist_vector v{enc, key.c_str(), std::stoull(unit), pt.c_str(), ct.c_str()};
                    check_nist(v);
                    ++checked;
                }
                pt.clear();
                ct.clear();
            }
        }
        // Without this count a parser that recognised nothing would pass. It is taken anew for
        // each path.
        EXPECT_EQ(checked, 600u);
    }
}

// Entering a unit at block b gives the tail of the unit enciphered from block 0; a buffer
// over several units continues with the next unit numbers.
TEST_F(CipherCoreTest, StartInsideAUnitAndCrossUnits) {
    std::mt19937_64 rng(17);
    // Five units of 512 bytes, numbered 40 to 44 in the calls below.
    std::vector<uint8_t> k1(32), k2(32), data(5 * 512);
    for (auto& b : k1)
        b = static_cast<uint8_t>(rng());
    for (auto& b : k2)
        b = static_cast<uint8_t>(rng());
    for (auto& b : data)
        b = static_cast<uint8_t>(rng());
    cipher_key_area dk = make_area(k1), tk = make_area(k2);
    for (int32_t impl : impls()) {
        SCOPED_TRACE(cipher_impl_name(impl));
        ASSERT_EQ(cipher_force_impl(impl), 0);
        std::vector<uint8_t> whole(data.size());
        // The reference is the whole buffer from block 0 on the same path, so this test checks
        // that a path agrees with itself; the published vectors above check the values.
        cipher_xts_encrypt(data.data(), whole.data(), data.size(), 40, 0, &dk, &tk, CIPHER_ID_AES);
        // The second block of a unit, one in the middle and the last of its 32.
        for (uint32_t b : {1u, 7u, 31u}) {
            std::vector<uint8_t> part(data.size() - 16 * b);
            // The start block applies to the first unit only. With b = 31 the part has 2560 - 496
            // = 2064 bytes: 16 bytes finish unit 40, then units 41 to 44 follow from their own
            // block 0.
            cipher_xts_encrypt(data.data() + 16 * b, part.data(), part.size(), 40, b, &dk, &tk,
                               CIPHER_ID_AES);
            EXPECT_EQ(memcmp(part.data(), whole.data() + 16 * b, part.size()), 0) << b;
            std::vector<uint8_t> back(part.size());
            // Deciphering needs the same unit and start block as the encryption, since both decide
            // the tweak of the first block.
            cipher_xts_decrypt(part.data(), back.data(), part.size(), 40, b, &dk, &tk,
                               CIPHER_ID_AES);
            EXPECT_EQ(memcmp(back.data(), data.data() + 16 * b, back.size()), 0) << b;
        }
        // Unit by unit gives the same bytes as the whole buffer.
        for (int u = 0; u < 5; ++u) {
            uint8_t one[512];
            // Unit u on its own gets number 40 + u, which is what the long call must have counted
            // up to by itself.
            cipher_xts_encrypt(data.data() + 512 * u, one, 512, 40 + u, 0, &dk, &tk,
                               CIPHER_ID_AES);
            EXPECT_EQ(memcmp(one, whole.data() + 512 * u, 512), 0) << u;
        }
    }
}

// Judged by the return value alone; the area is not initialised here and must not be used after a
// refusal. The last case has a valid id and a null key, so it is the key that is refused.
TEST_F(CipherCoreTest, OtherCipherIdsAreRefused) {
    cipher_key_area a;
    const uint8_t key[32] = {};
    EXPECT_EQ(cipher_core_setkey(2, key, &a), -1);
    EXPECT_EQ(cipher_core_setkey(0, key, &a), -1);
    EXPECT_EQ(cipher_core_setkey(CIPHER_ID_AES, nullptr, &a), -1);
}

TEST_F(CipherCoreTest, PathSelection) {
    EXPECT_EQ(cipher_impl_supported(CIPHER_IMPL_PORTABLE), 1);
    // AUTO counts as supported because it can be requested, but it is a request and not a path:
    // after it is forced, cipher_get_impl must report a real one, as checked further down.
    EXPECT_EQ(cipher_impl_supported(CIPHER_IMPL_AUTO), 1);
    // An id that names no path is refused by cipher_force_impl and reported as unsupported.
    EXPECT_EQ(cipher_force_impl(99), -1);
    EXPECT_EQ(cipher_impl_supported(99), 0);
    for (int32_t i : {CIPHER_IMPL_AESNI, CIPHER_IMPL_VAES256, CIPHER_IMPL_VAES512}) {
        // Only paths this processor lacks are tried, so where it has all three the loop checks
        // nothing.
        if (!cipher_impl_supported(i)) {
            int32_t before = cipher_get_impl();
            EXPECT_EQ(cipher_force_impl(i), -1) << cipher_impl_name(i);
            // A refused request must leave the selection as it was, so a caller may ignore the
            // failure and carry on with the earlier path.
            EXPECT_EQ(cipher_get_impl(), before);
        }
    }
    // Moves to the portable path first, so that the AUTO call after it has to detect again
    // wherever a wider path exists.
    EXPECT_EQ(cipher_force_impl(CIPHER_IMPL_PORTABLE), 0);
    EXPECT_EQ(cipher_get_impl(), CIPHER_IMPL_PORTABLE);
    EXPECT_EQ(cipher_force_impl(CIPHER_IMPL_AUTO), 0);
    EXPECT_NE(cipher_get_impl(), CIPHER_IMPL_AUTO);
    // The detection takes the widest path the processor has.
    int32_t best = CIPHER_IMPL_PORTABLE;
    // Leaves the last entry of impls(), which lists the paths from narrowest to widest. With
    // portable, aesni and vaes256 supported, best ends as vaes256.
    for (int32_t i : impls())
        best = i;
    EXPECT_EQ(cipher_get_impl(), best);
    EXPECT_STREQ(cipher_impl_name(CIPHER_IMPL_VAES256), "vaes256");
    // An unknown id still gives a printable string, so the name can go into a trace message
    // without a check.
    EXPECT_STREQ(cipher_impl_name(42), "unknown");
}

}  // namespace
