// Encryption end to end with the zqdd binary: a device key (?alg=aes&key=HEX) and the stream cipher
// (ZQ_CRYPT_NAME, ZQ_CRYPT_KEY, ZQ_CRYPT_ENC), their bytes against an independent XTS built on
// Python's cryptography AES-ECB, round trips in other block sizes and through pipes, a wipe of an
// encrypted device, the refusals with their exit statuses, and no key text in any output or log
// line (ZQ_SH_DBG=1 puts every debug line on standard error).
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/xts_oracle.h"
#include "zqdd_copy_run.h"

using namespace zqdd_test;

namespace {

constexpr const char* k_oracle = zqtest::k_xts_oracle;

const std::string k_dev_key = "8f3a1c22d4e5b6a7980112233445566778899aabbccddeeff00112233445566f";
const std::string k_stream_key = "Stream-Key-Text-Of-32-Bytes-9x7Q";  // exactly 32 bytes

std::string to_hex(const std::string& s) {
    static const char* d = "0123456789abcdef";
    std::string h;
    for (unsigned char c : s) {
        h += d[c >> 4];
        h += d[c & 15];
    }
    return h;
}

class ZqddCrypt : public CopyTest {
protected:
    void SetUp() override {
        CopyTest::SetUp();
        spit(path("xts.py"), k_oracle);
    }

    bool have_python() {
        static const int ok = std::system("python3 -c 'import cryptography' >/dev/null 2>&1");
        return ok == 0;
    }

    std::string oracle(const std::string& key_hex, int64_t off, const std::string& data) {
        spit(path("oracle_in"), data);
        const run_result r = sh("python3 '" + path("xts.py") + "' " + key_hex + " " + std::to_string(off) + " '" +
                                path("oracle_in") + "' '" + path("oracle_out") + "'");
        EXPECT_EQ(r.code, 0) << r.err;
        return slurp(path("oracle_out"));
    }

    // A run with every debug line on standard error; none of them, nor standard output, may
    // carry a secret.
    run_result run(std::vector<std::string> args, std::vector<std::pair<std::string, std::string>> env = {},
                   const std::string& in = "", const std::string& out = "") {
        run_spec s;
        s.args = std::move(args);
        s.env = std::move(env);
        s.env.emplace_back("ZQ_SH_DBG", "1");
        s.in = in;
        s.out = out;
        run_result r = zqdd(s);
        const std::string all = r.out + r.err;
        for (const std::string& secret : {k_dev_key, k_dev_key.substr(0, 12), k_stream_key, to_hex(k_stream_key),
                                          k_stream_key.substr(0, 12)})
            EXPECT_FALSE(has(all, secret)) << "secret " << secret << " in:\n" << all;
        return r;
    }

    static std::vector<std::pair<std::string, std::string>> stream_env(int enc, const std::string& key) {
        return {{"ZQ_CRYPT_NAME", "aes"}, {"ZQ_CRYPT_KEY", key}, {"ZQ_CRYPT_ENC", std::to_string(enc)}};
    }
};

std::string dev(const std::string& p, const std::string& key) { return p + "?alg=aes&key=" + key; }

// ---- device key --------------------------------------------------------------------------------

TEST_F(ZqddCrypt, DeviceKeyRoundTrip) {
    if (!have_python()) GTEST_SKIP() << "python3 with the cryptography module is not available";
    const std::string plain = make_data((1 << 20) + 3 * 512, 11);
    spit(path("plain"), plain);

    run_result r = run({"if=" + path("plain"), "of=" + dev(path("c"), k_dev_key), "bs=64k"});
    ASSERT_EQ(r.code, 0) << r.err;
    const std::string raw = slurp(path("c"));
    ASSERT_EQ(raw.size(), plain.size());
    EXPECT_NE(raw, plain);
    EXPECT_EQ(raw, oracle(k_dev_key, 0, plain));
    EXPECT_TRUE(has(r.err, "?alg=aes&key=")) << r.err;  // the name is shown, its key left empty

    // Read back through the key in another block size (the pool path and the direct path).
    for (const char* bs : {"bs=4k", "bs=2M"}) {
        SCOPED_TRACE(bs);
        r = run({"if=" + dev(path("c"), k_dev_key), "of=" + path("back"), bs});
        ASSERT_EQ(r.code, 0) << r.err;
        EXPECT_EQ(slurp(path("back")), plain);
    }
    // A wrong key reads other bytes.
    std::string other = k_dev_key;
    other[0] = other[0] == '0' ? '1' : '0';
    r = run({"if=" + dev(path("c"), other), "of=" + path("wrong"), "bs=64k"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_NE(slurp(path("wrong")), plain);

    // A seek places the data at unit numbers of the output's own offsets.
    r = run({"if=" + path("plain"), "of=" + dev(path("cs"), k_dev_key), "bs=4k", "seek=3", "count=2"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(slurp(path("cs")).substr(3 * 4096), oracle(k_dev_key, 3 * 4096, plain.substr(0, 8192)));
}

// Between two lz4 images a copy moves the stored frames as they are; with a key on the output
// they must pass the cipher instead, so packed transfer is off and the image reads back plain only
// through the key.
TEST_F(ZqddCrypt, PackedTransferIsOffWhileAKeyIsAttached) {
    const std::string plain = make_data(1 << 20, 15) + std::string(1 << 20, 'z');
    spit(path("plain"), plain);
    run_result r = run({"if=" + path("plain"), "of=" + path("a.zqz") + "?pack_type=lz4", "bs=64k"});
    if (r.code != 0) GTEST_SKIP() << "no lz4 zqz image: " << r.err;

    r = run({"if=" + path("a.zqz"), "of=" + path("b.zqz"), "bs=64k"});
    ASSERT_EQ(r.code, 0) << r.err;
    ASSERT_TRUE(has(r.err, "pack mode start")) << r.err;  // the plain copy does move frames

    r = run({"if=" + path("a.zqz"), "of=" + dev(path("c.zqz"), k_dev_key), "bs=64k"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_FALSE(has(r.err, "pack mode start")) << r.err;
    r = run({"if=" + dev(path("c.zqz"), k_dev_key), "of=" + path("back"), "bs=64k"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(slurp(path("back")), plain);
    r = run({"if=" + path("c.zqz"), "of=" + path("raw"), "bs=64k"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(slurp(path("raw")).size(), plain.size());
    EXPECT_NE(slurp(path("raw")), plain);
}

// The stream cipher too: the frames are unpacked, enciphered and packed again (a new zqz output
// still gets its pack parameters while packed transfer is off).
TEST_F(ZqddCrypt, StreamCipherBetweenPackedImages) {
    const std::string plain = make_data(1 << 20, 15) + std::string(1 << 20, 'z');
    spit(path("plain"), plain);
    run_result r = run({"if=" + path("plain"), "of=" + path("a.zqz") + "?pack_type=lz4", "bs=64k"});
    if (r.code != 0) GTEST_SKIP() << "no lz4 zqz image: " << r.err;
    r = run({"if=" + path("a.zqz"), "of=" + path("s.zqz"), "bs=64k"}, stream_env(1, k_stream_key));
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_FALSE(has(r.err, "pack mode start")) << r.err;
    r = run({"if=" + path("s.zqz"), "of=" + path("sback"), "bs=64k"}, stream_env(0, k_stream_key));
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(slurp(path("sback")), plain);
}

TEST_F(ZqddCrypt, WipeOfAnEncryptedDeviceWritesTheEncipheredPattern) {
    if (!have_python()) GTEST_SKIP() << "python3 with the cryptography module is not available";
    spit(path("w"), make_data(512 * 1024, 5));
    const run_result r = run({"of=" + dev(path("w"), k_dev_key), "clear_mode=0", "bs=16k"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(slurp(path("w")), oracle(k_dev_key, 0, std::string(512 * 1024, '\0')));
    const run_result b = run({"if=" + dev(path("w"), k_dev_key), "of=" + path("back")});
    ASSERT_EQ(b.code, 0) << b.err;
    EXPECT_EQ(slurp(path("back")), std::string(512 * 1024, '\0'));
}

// ---- stream cipher -----------------------------------------------------------------------------

TEST_F(ZqddCrypt, StreamCipherRoundTrip) {
    if (!have_python()) GTEST_SKIP() << "python3 with the cryptography module is not available";
    const std::string plain = make_data(3 * (1 << 20) + 7 * 512, 12);
    spit(path("plain"), plain);

    run_result r = run({"if=" + path("plain"), "of=" + path("s"), "bs=1M"}, stream_env(1, k_stream_key));
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(has(r.err, "ZQ_CRYPT_NAME=aes\n")) << r.err;
    EXPECT_TRUE(has(r.err, "ZQ_CRYPT_ENC=1\n")) << r.err;
    const std::string enc = slurp(path("s"));
    ASSERT_EQ(enc.size(), plain.size());
    EXPECT_NE(enc, plain);
    EXPECT_EQ(enc, oracle(to_hex(k_stream_key), 0, plain));

    // Deciphered in another block size, from a file and from a pipe to a pipe.
    r = run({"if=" + path("s"), "of=" + path("d1"), "bs=4k"}, stream_env(0, k_stream_key));
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(has(r.err, "ZQ_CRYPT_ENC=0\n")) << r.err;
    EXPECT_EQ(slurp(path("d1")), plain);
    r = run({"bs=64k"}, stream_env(0, k_stream_key), path("s"), path("d2"));
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(slurp(path("d2")), plain);

    // Only the first 32 bytes of the key text are the key.
    r = run({"if=" + path("s"), "of=" + path("d3"), "bs=64k"}, stream_env(0, k_stream_key + "-ignored-tail"));
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(slurp(path("d3")), plain);
}

TEST_F(ZqddCrypt, StreamCipherKeysShortRandomAndTails) {
    if (!have_python()) GTEST_SKIP() << "python3 with the cryptography module is not available";
    // A short key is padded with zero bytes, and a warning says so.
    const std::string plain = make_data(8192 + 20, 13);
    spit(path("plain"), plain);
    run_result r = run({"if=" + path("plain"), "of=" + path("s"), "bs=4k"}, stream_env(1, "short"));
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(has(r.err, "ZQ_CRYPT_KEY of 5 bytes is short")) << r.err;
    const std::string enc = slurp(path("s"));
    EXPECT_EQ(enc, oracle(to_hex("short"), 0, plain));
    // The last 4 bytes are no whole block: they stay as they are, and the run says so.
    EXPECT_EQ(enc.substr(enc.size() - 4), plain.substr(plain.size() - 4));
    EXPECT_TRUE(has(r.err, "the last 4 bytes at offset 8208")) << r.err;
    r = run({"if=" + path("s"), "of=" + path("d"), "bs=512"}, stream_env(0, "short"));
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(slurp(path("d")), plain);

    // Without a key: a random one, never the same twice, and a warning that nothing can decipher.
    for (const char* out : {"r1", "r2"}) {
        run_spec s;
        s.args = {"if=" + path("plain"), "of=" + path(out), "bs=4k"};
        s.env = {{"ZQ_CRYPT_NAME", "aes"}};
        r = zqdd(s);
        ASSERT_EQ(r.code, 0) << r.err;
        EXPECT_TRUE(has(r.err, "a random key is used, the output cannot be deciphered")) << r.err;
    }
    EXPECT_NE(slurp(path("r1")), plain);
    EXPECT_NE(slurp(path("r1")).substr(0, 8192), slurp(path("r2")).substr(0, 8192));
}

// ---- refusals ----------------------------------------------------------------------------------

struct refusal {
    const char* behaviour;
    std::vector<std::string> args;  // "@" stands for the work directory
    std::vector<std::pair<std::string, std::string>> env;
    int code;
    const char* text;
};

TEST_F(ZqddCrypt, RefusalsEndWithTheirStatusAndWriteNothing) {
    spit(path("plain"), make_data(64 * 1024, 14));
    const auto S = [](std::vector<std::pair<std::string, std::string>> e) {
        e.emplace_back("ZQ_CRYPT_NAME", "aes");
        return e;
    };
    const refusal cases[] = {
        {"AES in upper case on the output", {"if=@/plain", "of=@/out?alg=AES&key=" + k_dev_key}, {}, 1,
         "Unsupported encryption algorithm: AES"},
        {"AES in upper case on the input", {"if=@/plain?alg=AES&key=" + k_dev_key, "of=@/out"}, {}, 2,
         "Unsupported encryption algorithm: AES"},
        {"key text that is no hexadecimal", {"if=@/plain", "of=@/out?alg=aes&key=" + k_dev_key.substr(0, 60) + "xyzw"},
         {}, 1, "invalid encryption key"},
        {"key of odd length", {"if=@/plain", "of=@/out?alg=aes&key=abc"}, {}, 1, "invalid encryption key"},
        {"no key", {"if=@/plain", "of=@/out?alg=aes"}, {}, 1, "invalid encryption key"},
        {"a unit cut by the block size on the device", {"if=@/plain", "of=@/out?alg=aes&key=" + k_dev_key, "bs=1000"},
         {}, 1, "len=1000 crypt must 512 alignment"},
        {"stream cipher AES in upper case", {"if=@/plain", "of=@/out"},
         {{"ZQ_CRYPT_NAME", "AES"}, {"ZQ_CRYPT_KEY", k_stream_key}}, 1, "cipher_bs_open [AES] failed"},
        {"empty ZQ_CRYPT_KEY", {"if=@/plain", "of=@/out"}, S({{"ZQ_CRYPT_KEY", ""}}), 1,
         "ZQ_CRYPT_KEY error: the key is empty"},
        {"ZQ_CRYPT_KEY longer than its buffer", {"if=@/plain", "of=@/out"},
         S({{"ZQ_CRYPT_KEY", k_stream_key + std::string(4096, 'k')}}), 1, "the key is longer than 4095 bytes"},
        {"deciphering without a key", {"if=@/plain", "of=@/out"}, S({{"ZQ_CRYPT_ENC", "0"}}), 1,
         "deciphering needs the key in ZQ_CRYPT_KEY"},
        {"unaligned ibs", {"if=@/plain", "of=@/out", "ibs=1000", "obs=4096"}, S({{"ZQ_CRYPT_KEY", k_stream_key}}), 1,
         "ibs=1000 bytes is not a multiple of 512"},
        {"unaligned obs", {"if=@/plain", "of=@/out", "ibs=4096", "obs=1000"}, S({{"ZQ_CRYPT_KEY", k_stream_key}}), 1,
         "obs=1000 bytes is not a multiple of 512"},
        {"unaligned skip in bytes", {"if=@/plain", "of=@/out", "skip=100", "iflag=skip_bytes"},
         S({{"ZQ_CRYPT_KEY", k_stream_key}}), 1, "skip=100 bytes is not a multiple of 512"},
        {"unaligned seek in bytes", {"if=@/plain", "of=@/out", "seek=700", "oflag=seek_bytes"},
         S({{"ZQ_CRYPT_KEY", k_stream_key}}), 1, "seek=700 bytes is not a multiple of 512"},
    };
    for (const refusal& c : cases) {
        SCOPED_TRACE(c.behaviour);
        std::vector<std::string> args;
        for (std::string a : c.args) {
            const size_t at = a.find('@');
            if (at != std::string::npos) a.replace(at, 1, dir_);
            args.push_back(a);
        }
        const run_result r = run(args, c.env);
        EXPECT_FALSE(r.timed_out);
        EXPECT_EQ(r.code, c.code) << r.err;
        EXPECT_TRUE(has(r.err, c.text)) << r.err;
        // Nothing was enciphered into the output; only a cut unit may have left whole blocks.
        if (std::string(c.behaviour).find("cut") == std::string::npos) {
            EXPECT_FALSE(access(path("out").c_str(), F_OK) == 0 && !slurp(path("out")).empty()) << c.behaviour;
        }
        unlink(path("out").c_str());
    }
}

// ---- read-ahead ----------------------------------------------------------------------------------

// An enciphered copy between local files reads the next block while it enciphers and writes
// this one. A bad block in the middle, a SIGINT and a conv=resume must still give exactly the
// bytes of a block-by-block copy: the independent XTS of the input with that block zeroed. The
// bad block is read (and reported) once, as without the read-ahead.
TEST_F(ZqddCrypt, ReadAheadWithABadBlockAStopAndAResumeGivesTheSameBytes) {
    if (!have_python()) GTEST_SKIP() << "python3 with cryptography is needed for the oracle";
    if (shim().empty()) GTEST_SKIP() << "the fault shim could not be built (cc)";
    constexpr size_t k_blk = 128 << 10;
    const std::string data = make_data(24 * k_blk, 77);
    spit(path("in"), data);
    std::string plain = data;
    std::fill(plain.begin() + 5 * k_blk, plain.begin() + 6 * k_blk, '\0');
    struct kind {
        const char* name;
        std::string out;
        std::vector<std::pair<std::string, std::string>> env;
    };
    const kind kinds[] = {
        {"device key", dev(path("out"), k_dev_key), {}},
        {"stream cipher", path("out"), stream_env(1, k_stream_key)},
    };
    const std::string want = oracle(k_dev_key, 0, plain);
    const std::string want_stream = oracle(to_hex(k_stream_key), 0, plain);
    for (const kind& k : kinds) {
        SCOPED_TRACE(k.name);
        unlink(path("out").c_str());
        unlink(path("faults").c_str());
        // EIO on every read that touches block 5; each read of the input takes 40 ms.
        auto env = fault_env({{"ZQ_FAULT_PATH", path("in")},
                              {"ZQ_FAULT_ERRNO", "EIO"},
                              {"ZQ_FAULT_START", std::to_string(5 * k_blk + 4096)},
                              {"ZQ_FAULT_END", std::to_string(5 * k_blk + 8192)},
                              {"ZQ_FAULT_DELAY_MS", "40"},
                              {"ZQ_FAULT_LOG", path("faults")}});
        env.insert(env.end(), k.env.begin(), k.env.end());
        run_spec s;
        s.args = {"if=" + path("in"), "of=" + k.out, "bs=128k"};
        s.env = env;
        s.timeout_s = 60;
        proc p(zqdd_bin(), s, dir_);
        // Stop once the bad block was reported, well before the end (24 blocks take ~1 s).
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!has(p.err_now(), "read [") && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_EQ(kill(p.pid(), SIGINT), 0);
        run_result r = p.wait();
        ASSERT_FALSE(r.timed_out);
        EXPECT_EQ(r.code, 8) << r.err;
        const size_t reports = [&] {
            size_t n = 0;
            for (size_t pos = r.err.find("read ["); pos != std::string::npos; pos = r.err.find("read [", pos + 1)) ++n;
            return n;
        }();
        EXPECT_EQ(reports, 1u) << r.err;
        EXPECT_TRUE(has(r.err, "offset=655360 bs=131072")) << r.err;
        const size_t part = slurp(path("out")).size();
        EXPECT_GE(part, 6 * k_blk);
        EXPECT_LT(part, data.size()) << "the stop came after the end";
        EXPECT_EQ(part % k_blk, 0u);
        // One injected fault: the read ahead made the very read of block 5 the loop made.
        const std::string faults = slurp(path("faults"));
        EXPECT_EQ(std::count(faults.begin(), faults.end(), '\n'), 1) << faults;

        s.args.push_back("conv=resume");
        r = zqdd(s);
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_TRUE(has(r.err, std::to_string(data.size() - part) + " bytes (")) << r.err;
        const std::string out = slurp(path("out"));
        ASSERT_EQ(out.size(), data.size());
        EXPECT_TRUE(out == (k.env.empty() ? want : want_stream)) << "the output is not the XTS of the input";
    }
}

// Copies with a cipher on both sides: the input's key deciphers inside the read made ahead (on the
// whole pool) while the output's cipher, paced by those reads, enciphers the block before. Ten
// blocks and a short last one take every copy past the timed first calls into the paced ones;
// each output must be the independent XTS of the plain data under the output's key, and the
// stream cipher deciphered onto the first key gives back the first ciphertext byte for byte.
TEST_F(ZqddCrypt, CopiesWithACipherOnBothSidesGiveTheOraclesBytes) {
    if (!have_python()) GTEST_SKIP() << "python3 with cryptography is needed for the oracle";
    constexpr size_t k_blk = 128 << 10;
    const std::string plain = make_data(10 * k_blk + 3 * 512, 78);
    spit(path("plain"), plain);
    const std::string k2 = "00112233445566778899aabbccddeeff0123456789abcdef0011223344556677";
    run_result r = run({"if=" + path("plain"), "of=" + dev(path("c1"), k_dev_key), "bs=128k"});
    ASSERT_EQ(r.code, 0) << r.err;
    ASSERT_EQ(slurp(path("c1")), oracle(k_dev_key, 0, plain));
    struct copy {
        const char* name;
        std::string in, out;
        std::vector<std::pair<std::string, std::string>> env;
        std::string want;
    };
    const copy copies[] = {
        {"device key to another device key", dev(path("c1"), k_dev_key), dev(path("c2"), k2), {},
         oracle(k2, 0, plain)},
        {"device key to the stream cipher", dev(path("c1"), k_dev_key), path("s"), stream_env(1, k_stream_key),
         oracle(to_hex(k_stream_key), 0, plain)},
        {"stream cipher back onto the first key", path("s"), dev(path("c3"), k_dev_key), stream_env(0, k_stream_key),
         slurp(path("c1"))},
    };
    for (const copy& c : copies) {
        SCOPED_TRACE(c.name);
        r = run({"if=" + c.in, "of=" + c.out, "bs=128k"}, c.env);
        ASSERT_EQ(r.code, 0) << r.err;
        EXPECT_TRUE(slurp(c.out.substr(0, c.out.find('?'))) == c.want) << "not the oracle's bytes";
    }
}

}  // namespace
