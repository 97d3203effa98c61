// Encrypted devices (query parameters alg and key): the bytes a write leaves on the file against an
// independent XTS built on Python's cryptography AES-ECB, read-back through the key, the caller's
// buffer left alone, the volume window's absolute unit numbers, the refusals, the whole-unit
// checks, the pattern writer, local digests of the deciphered data, the paths switched off while a
// cipher is attached, and no key text in any message or log line.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "lib/libblock/block_test_util.h"
#include "libblock/block.h"
#include "libpal/hash/pal_digest.h"
#include "support/zqtest.h"

using namespace blktest;

namespace {

// AES-256-XTS as the device format has it: the key's first 32 bytes (zero-padded) are both the
// data key and the tweak key, unit n = offset / 512, tweak = AES(n as 64-bit LE || 8 zeros),
// alpha multiplication per block, a tail shorter than 16 bytes unchanged.
constexpr const char* k_oracle = R"PY(
import sys
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
key = (bytes.fromhex(sys.argv[1]) + bytes(32))[:32]
unit0 = int(sys.argv[2]) // 512
data = open(sys.argv[3], 'rb').read()
aes = Cipher(algorithms.AES(key), modes.ECB()).encryptor()
def mul(t):
    x = int.from_bytes(t, 'little') << 1
    if x >> 128:
        x = (x & ((1 << 128) - 1)) ^ 0x87
    return x.to_bytes(16, 'little')
out = bytearray()
for u in range(0, len(data), 512):
    t = aes.update((unit0 + u // 512).to_bytes(8, 'little') + bytes(8))
    unit = data[u:u + 512]
    whole = len(unit) - len(unit) % 16
    for b in range(0, whole, 16):
        x = aes.update(bytes(p ^ q for p, q in zip(unit[b:b + 16], t)))
        out += bytes(p ^ q for p, q in zip(x, t))
        t = mul(t)
    out += unit[whole:]
open(sys.argv[4], 'wb').write(out)
)PY";

// 64 hexadecimal digits, exactly what an encrypted output demands. The refusal cases cut or extend
// this text to get keys of wrong length.
const std::string k_key = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";

// Gives each test its own directory with the oracle script in it. Tests write through an encrypted
// device, then compare the bytes found beneath it with what oracle() computes for the same key,
// offset and plain data.
class BlockCrypt : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        bd_init();
        fake_register();
    }

    // The script is written anew for every test, because gtest builds a new fixture, and so a new
    // dir, each time. A failed ASSERT here keeps the test body from running.
    void SetUp() override {
        oracle_py_ = dir / "xts.py";
        FILE* f = std::fopen(oracle_py_.c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fputs(k_oracle, f);
        std::fclose(f);
    }

    // The static keeps the answer for the whole process, so Python is started for this check just
    // once. Tests that need the oracle call this first and skip themselves when it says no.
    bool have_python() {
        static const int ok = sh("python3 -c 'import cryptography' >/dev/null 2>&1");
        return ok == 0;
    }

    // The oracle's ciphertext of data starting at byte offset off.
    std::vector<uint8_t> oracle(const std::string& key_hex, int64_t off, const std::vector<uint8_t>& data) {
        // Both names are fixed, so each call overwrites the files of the one before. That is fine
        // because the result is returned as a copy.
        const std::string in = dir / "oracle_in", out = dir / "oracle_out";
        write_file(in, data);
        // The paths are quoted for the shell but key_hex is not, so it must be plain hexadecimal
        // and not empty. off should be a multiple of 512, as the script rounds it down to a unit
        // number.
        std::string cmd = "python3 '" + oracle_py_ + "' " + key_hex + " " + std::to_string(off) + " '" + in +
                          "' '" + out + "'";
        // EXPECT and not ASSERT, since gtest's fatal assertions work only in functions that return
        // void. After a failure the comparison in the caller fails as well.
        EXPECT_EQ(sh(cmd), 0) << cmd;
        return read_file(out);
    }

    // Joins with a question mark, so path must not carry a query already. Further parameters go
    // into query, separated by "&".
    static std::string name(const std::string& path, const std::string& query) { return path + "?" + query; }

    TempDir dir;
    std::string oracle_py_;
};

// Cuts off at the end of v instead of reading beyond it: n = 4 at position 8 of 10 bytes gives 2
// bytes, and a start at or past the end gives none. Callers notice a short file by the size of the
// result.
std::vector<uint8_t> slice(const std::vector<uint8_t>& v, size_t at, size_t n) {
    if (at >= v.size()) return {};
    return std::vector<uint8_t>(v.begin() + static_cast<long>(at), v.begin() + static_cast<long>(std::min(v.size(), at + n)));
}

// ---- the format against the oracle --------------------------------------------------------------

struct format_case {
    const char* behaviour;
    std::string key;      // the key parameter as given
    std::string oracle;   // the key the oracle uses (hex)
    int64_t offset;
    size_t len;
};

// Each case goes out through the cipher, is checked in the file against the oracle, and comes back
// through the cipher. A round trip alone would not do, since a wrong format used in both
// directions would still return the plain data.
TEST_F(BlockCrypt, WritesMatchAnIndependentXtsAndReadBackPlain) {
    if (!have_python()) GTEST_SKIP() << "python3 with the cryptography module is not available";
    std::string upper = k_key;
    // The cast to unsigned char is needed because std::toupper is undefined for negative char
    // values.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // 64 digits are 32 more bytes of 0xff. Appended to k_key they make a 128-digit key that must
    // decipher the same as k_key alone.
    const std::string tail32 = std::string(64, 'f');
    const format_case cases[] = {
        {"one unit at offset 0", k_key, k_key, 0, 512},
        {"two units at offset 512 use units 1 and 2", k_key, k_key, 512, 1024},
        {"64 KiB runs on the calling thread", k_key, k_key, 1 << 20, 65536},
        {"64 KiB + 512 goes to the pool", k_key, k_key, 4096, 65536 + 512},
        {"2 MiB on the pool", k_key, k_key, 0, 2 << 20},
        {"upper-case hex is the same key", upper, k_key, 0, 4096},
        {"key bytes 32 to 63 take no part", k_key + tail32, k_key, 512, 4096},
        {"a short key is padded with zero bytes", "a1b2c3d4e5f60718", "a1b2c3d4e5f60718", 0, 4096},
    };
    for (const format_case& c : cases) {
        SCOPED_TRACE(c.behaviour);
        const std::string path = dir / "dev";
        // All cases share one path. Without the removal, bytes left by an earlier, longer case
        // could hide a write that stopped short.
        std::filesystem::remove(path);
        const std::vector<uint8_t> plain = pattern(c.len, static_cast<uint32_t>(c.len + c.offset));
        // The device gets this copy while plain stays untouched, so enciphering in place would
        // show up as a difference between the two.
        std::vector<uint8_t> buf = plain;
        errp e{};
        // An output takes only a whole key: the data is written with the key the lenient reading
        // of c.key amounts to, and read back below through c.key itself.
        const std::string whole = c.oracle + std::string(64 - c.oracle.size(), '0');
        // For the 16-digit key, whole has 48 zero digits added, which spells out the zero padding
        // that the short form gets on reading. For the 64-digit keys nothing is added.
        bd_dev* dev = bd_open2s(name(path, "alg=aes&key=" + whole).c_str(), 0x2c, nullptr, &e);
        ASSERT_NE(dev, nullptr) << errp2str(&e);
        ASSERT_NE(dev->cipher, nullptr);
        ASSERT_EQ(bd_pwrite(dev, buf.data(), buf.size(), c.offset), static_cast<int64_t>(c.len));
        // The caller's buffer keeps its plain data.
        EXPECT_EQ(buf, plain);
        // The file is read by its path next, so the device is closed first and the result of the
        // close is checked.
        ASSERT_EQ(bd_close(dev), 0);

        const std::vector<uint8_t> raw = slice(read_file(path), static_cast<size_t>(c.offset), c.len);
        // slice() returns fewer bytes when the file is too short, and that is caught here before
        // the contents are compared.
        ASSERT_EQ(raw.size(), c.len);
        // Tells data stored without any encipherment apart from data enciphered wrongly, which the
        // next check finds.
        EXPECT_NE(raw, plain);
        EXPECT_EQ(raw, oracle(c.oracle, c.offset, plain));

        // Read back through the key, in pieces of another size.
        dev = bd_open2s(name(path, "alg=aes&key=" + c.key).c_str(), BD_O_RDONLY, nullptr, &e);
        ASSERT_NE(dev, nullptr) << errp2str(&e);
        std::vector<uint8_t> back(c.len);
        // 8192 is 16 whole units, so every piece starts on a unit boundary as the cipher demands.
        // The case of 66048 bytes is read as eight pieces of 8192 and a last one of 512. Lengths
        // below 8192 are read in one go.
        const size_t piece = c.len >= 8192 ? 8192 : c.len;
        for (size_t at = 0; at < c.len; at += piece)
            ASSERT_EQ(bd_pread(dev, back.data() + at, std::min(piece, c.len - at), c.offset + static_cast<int64_t>(at)),
                      static_cast<int64_t>(std::min(piece, c.len - at)));
        EXPECT_EQ(back, plain);
        bd_close(dev);
    }
}

// A window's units are numbered from the absolute device offset.
TEST_F(BlockCrypt, VolumeWindowUsesAbsoluteUnitNumbers) {
    if (!have_python()) GTEST_SKIP() << "python3 with the cryptography module is not available";
    const std::string path = dir / "win";
    // Zeros make it easy to see afterwards that nothing was written in front of the range.
    write_file(path, std::vector<uint8_t>(64 * 1024, 0));
    const std::vector<uint8_t> plain = pattern(4096, 7);
    errp e{};
    bd_dev* dev = bd_open2s(name(path, "sector_off=8&alg=aes&key=" + k_key).c_str(), 0x0c, nullptr, &e);
    ASSERT_NE(dev, nullptr) << errp2str(&e);
    ASSERT_EQ(dev->vol_start, 4096);
    // Offset 1024 in the window is byte 4096 + 1024 = 5120 of the file, which is unit 10. Counted
    // from the window's start it would be unit 2 and give other ciphertext, so the oracle is
    // handed the absolute offset.
    ASSERT_EQ(bd_pwrite(dev, plain.data(), plain.size(), 1024), 4096);
    bd_close(dev);
    const std::vector<uint8_t> file = read_file(path);
    EXPECT_EQ(slice(file, 4096 + 1024, 4096), oracle(k_key, 4096 + 1024, plain));
    EXPECT_EQ(slice(file, 0, 4096 + 1024), std::vector<uint8_t>(4096 + 1024, 0));

    // Reading back through the same window shows only that both directions agree. The numbering
    // itself is settled by the comparison with the oracle above.
    dev = bd_open2s(name(path, "sector_off=8&alg=aes&key=" + k_key).c_str(), BD_O_RDONLY, nullptr, &e);
    ASSERT_NE(dev, nullptr) << errp2str(&e);
    std::vector<uint8_t> back(4096);
    ASSERT_EQ(bd_pread(dev, back.data(), back.size(), 1024), 4096);
    EXPECT_EQ(back, plain);
    bd_close(dev);
}

// ---- refusals ---------------------------------------------------------------------------------

struct refusal_case {
    const char* behaviour;
    std::string query;
    // Compared in full, so a message that also repeated the key would fail the case.
    const char* text;
};

TEST_F(BlockCrypt, BadCipherNamesAndKeysAreRefusedAndCreateNothing) {
    const refusal_case cases[] = {
        {"upper-case AES", "alg=AES&key=" + k_key, "Unsupported encryption algorithm: AES"},
        {"another cipher", "alg=des&key=" + k_key, "Unsupported encryption algorithm: des"},
        {"alg given empty", "alg=&key=" + k_key, "Unsupported encryption algorithm: "},
        {"no key", "alg=aes", "invalid encryption key: an output needs exactly 64 hexadecimal digits (0 given)"},
        {"empty key", "alg=aes&key=", "invalid encryption key: an output needs exactly 64 hexadecimal digits (0 given)"},
        {"odd number of digits", "alg=aes&key=" + k_key.substr(0, 63),
         "invalid encryption key: an output needs exactly 64 hexadecimal digits (63 given)"},
        {"a bad digit", "alg=aes&key=" + k_key.substr(0, 62) + "zz",
         "invalid encryption key: an output needs exactly 64 hexadecimal digits (64 given, not all hexadecimal)"},
        {"more than 64 bytes", "alg=aes&key=" + k_key + k_key + "00",
         "invalid encryption key: an output needs exactly 64 hexadecimal digits (130 given)"},
        {"a short key", "alg=aes&key=a1b2c3d4e5f60718",
         "invalid encryption key: an output needs exactly 64 hexadecimal digits (16 given)"},
        {"two keys' worth", "alg=aes&key=" + k_key + k_key,
         "invalid encryption key: an output needs exactly 64 hexadecimal digits (128 given)"},
        {"a key without alg", "key=" + k_key, "a key is given without alg: the output would be written unenciphered"},
    };
    zqtest::LogCapture cap;
    // Captures from LOG2_VERB on, so that the searches for key text at the end cover detailed
    // messages too.
    cap.set_level(LOG2_VERB);
    int i = 0;
    for (const refusal_case& c : cases) {
        SCOPED_TRACE(c.behaviour);
        // Every case gets a path of its own, so that a file found afterwards can only come from
        // that case.
        const std::string path = dir / ("r" + std::to_string(++i));
        errp e{};
        EXPECT_EQ(bd_open2s(name(path, c.query).c_str(), 0x2c, nullptr, &e), nullptr);
        EXPECT_EQ(e.code, -2);
        EXPECT_STREQ(errp2str(&e), c.text);
        // The key has to be checked before the output is created, or a refused open would leave an
        // empty file behind.
        EXPECT_FALSE(exists(path));
    }
    errp e{};
    // Here alg and key are both valid. The refusal comes from the kind of device, which takes no
    // cipher at all.
    EXPECT_EQ(bd_open2s(("dev://kmem_disk?size=1M&alg=aes&key=" + k_key).c_str(), 0x2c, nullptr, &e), nullptr);
    EXPECT_EQ(e.code, -2);
    EXPECT_STREQ(errp2str(&e), "KMEM_DISK Unsupported encryption");
    // The second search uses the first 12 digits where this one uses 16, so a key that was cut
    // short before being logged is found as well.
    EXPECT_FALSE(cap.contains(k_key.substr(0, 16)));
    EXPECT_FALSE(cap.contains("000102030405"));
}

// Encrypted I/O is whole 512-byte units at known offsets; nothing reaches the driver otherwise.
TEST_F(BlockCrypt, PartialUnitsAreRefused) {
    fake_calls().clear();
    errp e{};
    bd_dev* dev = bd_open2s(("fake://x?size=1048576&alg=aes&key=" + k_key).c_str(), 0x2c, nullptr, &e);
    ASSERT_NE(dev, nullptr) << errp2str(&e);
    std::vector<uint8_t> buf(4096);
    struct {
        const char* behaviour;
        uint64_t len;
        int64_t offset;
        const char* text;
    } const cases[] = {
        {"a length inside a unit", 1000, 0, "len=1000 crypt must 512 alignment"},
        {"an offset inside a unit", 512, 100, "offset=100 crypt must 512 alignment"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.behaviour);
        // Cleared for each case, so the check for an empty list covers just the write and the read
        // that follow.
        fake_calls().clear();
        // Each case breaks a single rule: 1000 is not a multiple of 512 but its offset is fine,
        // and offset 100 comes with a whole unit. The text therefore shows which check refused it.
        EXPECT_EQ(bd_pwrite(dev, buf.data(), c.len, c.offset), -1);
        EXPECT_EQ(bd_errno(dev), -2);
        EXPECT_STREQ(bd_strerror(dev), c.text);
        EXPECT_EQ(bd_pread(dev, buf.data(), c.len, c.offset), -1);
        EXPECT_STREQ(bd_strerror(dev), c.text);
        EXPECT_TRUE(fake_calls().empty());
    }
    bd_close(dev);

    // A driver that keeps its own position gets offset -1: the unit number is unknown.
    dev = bd_open2s(("fake://x?size=1048576&selfpos=1&alg=aes&key=" + k_key).c_str(), 0x2c, nullptr, &e);
    ASSERT_NE(dev, nullptr) << errp2str(&e);
    // The length is one whole unit, so the offset alone is at fault. Without a unit number there
    // is no tweak to encipher with.
    EXPECT_EQ(bd_pwrite(dev, buf.data(), 512, -1), -1);
    EXPECT_STREQ(bd_strerror(dev), "offset=-1 crypt must 512 alignment");
    EXPECT_EQ(bd_pread(dev, buf.data(), 512, -1), -1);
    EXPECT_STREQ(bd_strerror(dev), "offset=-1 crypt must 512 alignment");
    bd_close(dev);
}

// ---- what goes around the cipher --------------------------------------------------------------

TEST_F(BlockCrypt, PackedTransferAndExtentRequestsAreOffWhileEncrypted) {
    errp e{};
    write_file(dir / "i", pattern(65536, 4));
    for (bool enc_in : {true, false}) {
        SCOPED_TRACE(enc_in ? "encrypted input" : "encrypted output");
        const std::string q = "alg=aes&key=" + k_key;
        bd_dev* a = bd_open2s((enc_in ? name(dir / "i", q) : dir / "i").c_str(), BD_O_RDONLY, nullptr, &e);
        ASSERT_NE(a, nullptr) << errp2str(&e);
        bd_dev* b = bd_open2s((enc_in ? dir / "o" : name(dir / "o", q)).c_str(), 0x2c, nullptr, &e);
        ASSERT_NE(b, nullptr) << errp2str(&e);
        // Both flags start at 1, so the zeros expected below must have been written by the
        // negotiation and cannot be mere defaults.
        a->packed_read = 1;
        b->packed_write = 1;
        bd_pack_info info{1, 512, 65536};
        // Falling back to plain transfer is not an error: the call returns 0 and reports the
        // outcome in info.packed.
        EXPECT_EQ(bd_set_best_pack_mode(a, b, &info), 0) << bd_strerror(a) << " / " << bd_strerror(b);
        EXPECT_EQ(info.packed, 0);
        EXPECT_EQ(a->packed_read, 0);
        EXPECT_EQ(b->packed_write, 0);
        bd_close(a);
        bd_close(b);
    }

    // Even a packed flag left on never hands ciphertext out as a packed block.
    bd_dev* in = bd_open2s(("fake://in?size=1048576&alg=aes&key=" + k_key).c_str(), BD_O_RDONLY, nullptr, &e);
    ASSERT_NE(in, nullptr) << errp2str(&e);
    in->packed_read = 1;
    fake_calls().clear();
    std::vector<uint8_t> buf(4096);
    // Starts at a value the call would not return here, so the 0 checked below must have been
    // stored by bd_preadz. With zlen 0 the 4096 bytes are plain data and not a packed block.
    int64_t zlen = -5;
    ASSERT_EQ(bd_preadz(in, buf.data(), buf.size(), &zlen, 0), 4096);
    EXPECT_EQ(zlen, 0);
    // The driver must see exactly one call, and an ordinary read, even though packed_read was set.
    ASSERT_EQ(fake_calls().size(), 1u);
    EXPECT_EQ(fake_calls()[0].op, "read");

    char reply[64];
    // The one-byte request is malformed too, which on a plain device gives -1. Getting -37 shows
    // that the cipher is checked before the request is looked at.
    EXPECT_EQ(bd_cpread_buf(in, "x", 1, reply, sizeof(reply)), -1);
    EXPECT_EQ(bd_errno(in), -37);
    EXPECT_NE(std::strstr(bd_strerror(in), "device encrypted"), nullptr) << bd_strerror(in);
    bd_close(in);
}

// The fake driver reads back (offset & 0xff); the device hands out its decipherment.
TEST_F(BlockCrypt, ReadsAreDecipheredAtTheirAbsoluteOffset) {
    if (!have_python()) GTEST_SKIP() << "python3 with the cryptography module is not available";
    errp e{};
    bd_dev* dev = bd_open2s(("fake://x?size=1048576&alg=aes&key=" + k_key).c_str(), BD_O_RDONLY, nullptr, &e);
    ASSERT_NE(dev, nullptr) << errp2str(&e);
    std::vector<uint8_t> got(8192);
    // 8192 bytes from offset 1024 are the 16 units 2 to 17, so this covers a first unit other than
    // 0 and a change of tweak from unit to unit.
    ASSERT_EQ(bd_pread(dev, got.data(), got.size(), 1024), 8192);
    bd_close(dev);
    std::vector<uint8_t> raw(8192);
    // 1024 is a multiple of 256, so the raw bytes simply run from 0 to 255 over and over.
    for (size_t i = 0; i < raw.size(); ++i) raw[i] = static_cast<uint8_t>((1024 + i) & 0xff);
    EXPECT_NE(got, raw);
    // Enciphering what the device handed out gives back the raw bytes.
    EXPECT_EQ(oracle(k_key, 1024, got), raw);
}

// A wipe writes the same prepared pattern chunk after chunk: each chunk must be enciphered at its
// own offset from the plain pattern, never from the previous chunk's ciphertext.
TEST_F(BlockCrypt, PatternWritesEncipherEveryChunk) {
    if (!have_python()) GTEST_SKIP() << "python3 with the cryptography module is not available";
    const std::string path = dir / "wipe";
    // The file is filled beforehand so that its old contents can be recognised in front of the
    // wiped range.
    write_file(path, pattern(256 * 1024, 3));
    errp e{};
    bd_dev* dev = bd_open2s(name(path, "alg=aes&key=" + k_key).c_str(), 0x1c, nullptr, &e);
    ASSERT_NE(dev, nullptr) << errp2str(&e);
    ASSERT_EQ(bd_pwritex_init(dev, 0xab, 16384), 0) << bd_strerror(dev);
    // 200 KiB is twelve and a half times the 16384 bytes prepared, so the pattern has to be used
    // repeatedly and does not come out even.
    ASSERT_EQ(bd_pwritex(dev, 0xab, 200 * 1024, 8192), 200 * 1024) << bd_strerror(dev);
    bd_close(dev);
    const std::vector<uint8_t> file = read_file(path);
    ASSERT_EQ(file.size(), 256u * 1024);
    // The oracle enciphers the range as one run of 400 units, numbered 16 to 415. Chunks
    // enciphered with restarted unit numbers, or on top of earlier ciphertext, would not match it.
    EXPECT_EQ(slice(file, 8192, 200 * 1024), oracle(k_key, 8192, std::vector<uint8_t>(200 * 1024, 0xab)));
    EXPECT_EQ(slice(file, 0, 8192), slice(pattern(256 * 1024, 3), 0, 8192));

    dev = bd_open2s(name(path, "alg=aes&key=" + k_key).c_str(), BD_O_RDONLY, nullptr, &e);
    ASSERT_NE(dev, nullptr) << errp2str(&e);
    std::vector<uint8_t> back(200 * 1024);
    ASSERT_EQ(bd_pread(dev, back.data(), back.size(), 8192), static_cast<int64_t>(back.size()));
    EXPECT_EQ(back, std::vector<uint8_t>(200 * 1024, 0xab));
    bd_close(dev);
}

// A local digest job reads through the layer, so it digests the deciphered data.
TEST_F(BlockCrypt, LocalDigestsSeeThePlainData) {
    const std::string path = dir / "h";
    const std::vector<uint8_t> plain = pattern(1 << 20, 9);
    errp e{};
    bd_dev* dev = bd_open2s(name(path, "alg=aes&key=" + k_key).c_str(), 0x2c, nullptr, &e);
    ASSERT_NE(dev, nullptr) << errp2str(&e);
    ASSERT_EQ(bd_pwrite(dev, plain.data(), plain.size(), 0), static_cast<int64_t>(plain.size()));
    bd_close(dev);

    dev = bd_open2s(name(path, "alg=aes&key=" + k_key).c_str(), BD_O_RDONLY, nullptr, &e);
    ASSERT_NE(dev, nullptr) << errp2str(&e);
    bd_hash_req req{};
    req.hash_flag = FILE_HASH_MD5;
    req.bs = 65536;
    req.use_pool = 1;
    ASSERT_EQ(bd_hash_init(dev, &req), 0) << bd_strerror(dev);
    // The digest runs over the whole 1 MiB, which is 16 blocks of 65536 bytes. The results are
    // fetched afterwards with bd_hash_get, so the device has to stay open until then.
    ASSERT_EQ(bd_hash_cal(dev, 0, plain.size(), nullptr, 0), 0) << bd_strerror(dev);
    uint8_t md5[16];
    ASSERT_EQ(bd_hash_get(dev, FILE_HASH_MD5, md5, sizeof(md5)), 0) << bd_strerror(dev);
    bd_close(dev);

    const std::string plain_path = dir / "plain";
    write_file(plain_path, plain);
    // md5sum works on a plain copy of the data, which makes the expected value independent of the
    // digest code under test.
    FILE* p = popen(("md5sum '" + plain_path + "'").c_str(), "r");
    ASSERT_NE(p, nullptr);
    char line[128] = {};
    ASSERT_NE(std::fgets(line, sizeof(line), p), nullptr);
    pclose(p);
    char want[33];
    // Each round writes two digits and a terminator, which the next round overwrites. The last
    // terminator lands in want[32], hence the 33 bytes.
    for (int i = 0; i < 16; ++i) std::snprintf(want + 2 * i, 3, "%02x", md5[i]);
    // md5sum prints the 32 digits first and the file name after them, so only the start of the
    // line counts.
    EXPECT_EQ(std::string(line, 32), std::string(want));
}

// ---- secrets ---------------------------------------------------------------------------------

TEST_F(BlockCrypt, KeyTextStaysOutOfMessagesAndLogs) {
    const std::string path = dir / "s";
    const std::string short_key = "5ec2e75ec2e75ec2";
    zqtest::LogCapture cap;
    cap.set_level(LOG2_VERB);
    errp e{};
    // The file must exist already, because the device is opened read-only.
    write_file(path, std::vector<uint8_t>(4096, 0));
    // An input keeps the lenient reading of a short key, and says so.
    bd_dev* dev = bd_open2s(name(path, "alg=aes&key=" + short_key).c_str(), BD_O_RDONLY, nullptr, &e);
    ASSERT_NE(dev, nullptr) << errp2str(&e);
    EXPECT_TRUE(cap.contains(LOG2_WARN, "the key has 16 hexadecimal digits, not 64: read as its first 32 bytes, "
                                        "padded with zero bytes")) << cap.text();
    std::vector<uint8_t> buf(1000);
    // This write is meant to fail, so that the device has an error message to search for key text.
    EXPECT_EQ(bd_pwrite(dev, buf.data(), buf.size(), 0), -1);
    // Copied into a string because the device is closed before the message is examined.
    const std::string msg = bd_strerror(dev);
    const char* dev_name = nullptr;
    ASSERT_EQ(bd_ioctl(dev, BLOCK_GET_NAME, &dev_name, sizeof(dev_name)), 0);
    char shown[URL_BUF_SIZE];
    // The name is converted while the device is still open, as the pointer came from it. The check
    // applies to this display form and not to dev_name itself.
    url_safe_hide_fmt(dev_name, shown);
    bd_close(dev);
    EXPECT_EQ(std::string(shown).find(short_key), std::string::npos) << shown;
    EXPECT_EQ(msg.find(short_key), std::string::npos);
    // The capture spans the open, the failed write and the close. The next line repeats the search
    // with the first six digits only, to find a shortened key.
    EXPECT_FALSE(cap.contains(short_key)) << cap.text();
    EXPECT_FALSE(cap.contains("5ec2e7")) << cap.text();

    // A key without alg leaves the device plain, and says so.
    cap.clear();
    // The same kind of query is refused for an output, where data would be stored unenciphered.
    // For an input it only brings a warning.
    dev = bd_open2s(name(path, "key=" + short_key).c_str(), BD_O_RDONLY, nullptr, &e);
    ASSERT_NE(dev, nullptr) << errp2str(&e);
    EXPECT_EQ(dev->cipher, nullptr);
    EXPECT_TRUE(cap.contains(LOG2_WARN, "a key is given without alg")) << cap.text();
    EXPECT_FALSE(cap.contains("5ec2e7")) << cap.text();
    bd_close(dev);
}

}  // namespace
