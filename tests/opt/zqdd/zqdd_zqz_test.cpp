// zqz and VDI images through the real binary: raw -> zqz -> raw round trips, ranged reads of an
// image compared with GNU dd on the raw source, resumed copies into an image, packed copies
// between images that pass the frames unchanged, and VDI images made by qemu-img.
#include <sys/stat.h>

#include <random>

#include "lib/libblock/zqz_test_frames.h"
#include "zqdd_copy_run.h"

namespace {

using namespace zqdd_test;

// Half compressible: pieces of random bytes and of zeros, one after the other.
std::string mixed(size_t n, uint32_t seed, size_t piece = 48 << 10) {
    std::string s = make_data(n, seed);
    for (size_t at = piece; at < n; at += 2 * piece) std::fill_n(s.begin() + static_cast<long>(at), std::min(piece, n - at), '\0');
    return s;
}

int64_t size_of(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
}

class ZqzTest : public CopyTest {
protected:
    // raw -> image -> raw; the image's header and frames checked on the way.
    void round_trip(const std::string& data, const std::string& bs, const std::string& method, uint32_t block_len) {
        spit(path("raw"), data);
        const std::string query = method.empty() ? "" : "?pack_type=" + method;
        const run_result w = zqdd({"if=" + path("raw"), "of=" + path("img.zqz") + query, "bs=" + bs});
        ASSERT_EQ(w.code, 0) << w.err;
        const run_result r = zqdd({"if=" + path("img.zqz"), "of=" + path("back")});
        ASSERT_EQ(r.code, 0) << r.err;
        EXPECT_EQ(sh("cmp '" + path("raw") + "' '" + path("back") + "'").code, 0);
        const zqzframes::parsed p = zqzframes::parse(slurp(path("img.zqz")));
        if (data.empty()) {
            EXPECT_EQ(size_of(path("img.zqz")), 0);  // nothing written: not even a header
        } else {
            ASSERT_TRUE(p.ok);
            EXPECT_FALSE(p.big);
            EXPECT_EQ(p.method, method == "none" ? 0u : 1u);
            EXPECT_EQ(p.block_len, block_len);
            EXPECT_EQ(p.file_len, static_cast<int64_t>(data.size()));
            EXPECT_EQ(p.payloads.size(), (data.size() + block_len - 1) / block_len);
            if (method == "none") {
                EXPECT_EQ(p.payloads[0], data.substr(0, block_len));
            }
        }
        // The side file goes into the image when the copy is done.
        EXPECT_EQ(size_of(path("img.zqz_off")), -1);
    }
};

TEST_F(ZqzTest, RoundTripsOverLengthsBlockSizesAndMethods) {
    struct {
        const char* what;
        size_t len;
        const char* bs;
        uint32_t block_len;
    } lens[] = {
        {"empty", 0, "64k", 65536},
        {"shorter than a block", 1000, "64k", 65536},
        {"exact multiple", 5 * 65536, "64k", 65536},
        {"short last block", 3 * (1 << 20) + 12345, "1M", 1 << 20},
        {"one byte short of a block", 65535, "64k", 65536},
        {"odd block size", 100000, "3000", 3000},
    };
    for (const char* method : {"", "none", "lz4"}) {
        for (const auto& l : lens) {
            SCOPED_TRACE(std::string(l.what) + " method=" + method);
            round_trip(mixed(l.len, static_cast<uint32_t>(l.len) + 1), l.bs, method, l.block_len);
        }
    }
}

TEST_F(ZqzTest, RangedReadsMatchGnuDdOnTheRawSource) {
    const std::string data = mixed(3 * (1 << 20) + 12345, 77);
    spit(path("raw"), data);
    ASSERT_EQ(zqdd({"if=" + path("raw"), "of=" + path("img.zqz"), "bs=64k"}).code, 0);
    std::mt19937 g(4242);
    for (int i = 0; i < 16; ++i) {
        const int bs = (i % 2 == 0) ? 4096 : 3000;  // aligned and unaligned to the image blocks
        const int64_t blocks = static_cast<int64_t>(data.size()) / bs + 2;
        const int64_t skip = static_cast<int64_t>(g() % static_cast<uint32_t>(blocks));
        const int64_t count = 1 + static_cast<int64_t>(g() % 200);
        SCOPED_TRACE("bs=" + std::to_string(bs) + " skip=" + std::to_string(skip) + " count=" + std::to_string(count));
        const std::vector<std::string> ranged = {"bs=" + std::to_string(bs), "skip=" + std::to_string(skip),
                                                 "count=" + std::to_string(count)};
        std::vector<std::string> za = {"if=" + path("img.zqz"), "of=" + path("z.out")};
        za.insert(za.end(), ranged.begin(), ranged.end());
        const run_result z = zqdd(za);
        run_spec ds;
        ds.args = {"if=" + path("raw"), "of=" + path("d.out"), "status=none"};
        ds.args.insert(ds.args.end(), ranged.begin(), ranged.end());
        const run_result d = dd(ds);
        ASSERT_EQ(d.code, 0) << d.err;
        // Past the end there is nothing to copy: both sides write nothing.
        if (skip * bs >= static_cast<int64_t>(data.size())) {
            EXPECT_LE(size_of(path("z.out")), 0);
            continue;
        }
        ASSERT_EQ(z.code, 0) << z.err;
        EXPECT_TRUE(slurp(path("z.out")) == slurp(path("d.out")));
        EXPECT_GT(size_of(path("d.out")), 0);
        unlink(path("z.out").c_str());
        unlink(path("d.out").c_str());
    }
}

TEST_F(ZqzTest, InterruptedCopyContinuesWithResume) {
    if (shim().empty()) GTEST_SKIP() << "the fault shim could not be built (cc)";
    const std::string data = mixed(8 << 20, 9);
    spit(path("raw"), data);
    // Every read of the input takes 15 ms: the copy of 128 blocks lasts about 2 s.
    run_spec s;
    s.args = {"if=" + path("raw"), "of=" + path("img.zqz"), "bs=64k"};
    s.env = fault_env({{"ZQ_FAULT_PATH", path("raw")},
                       {"ZQ_FAULT_START", std::to_string(1LL << 62)},
                       {"ZQ_FAULT_DELAY_MS", "15"}});
    s.timeout_s = 60;
    proc p(zqdd_bin(), s, dir_);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (size_of(path("img.zqz")) < (1 << 20) && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(kill(p.pid(), SIGINT), 0);
    const run_result r = p.wait();
    ASSERT_EQ(r.code, 8) << r.err;
    // An unfinished image: whole blocks, a length below the input's, the side file kept.
    const zqzframes::parsed part = zqzframes::parse(slurp(path("img.zqz")));
    ASSERT_TRUE(part.ok);
    EXPECT_GT(part.file_len, 0);
    EXPECT_LT(part.file_len, static_cast<int64_t>(data.size()));
    EXPECT_EQ(part.file_len % 65536, 0);
    EXPECT_EQ(static_cast<int64_t>(part.payloads.size()) * 65536, part.file_len);
    EXPECT_GT(size_of(path("img.zqz_off")), 0);

    // Continued in another block size: the image's own decides.
    const run_result c = zqdd({"if=" + path("raw"), "of=" + path("img.zqz"), "bs=1M", "conv=resume"});
    ASSERT_EQ(c.code, 0) << c.err;
    ASSERT_EQ(zqdd({"if=" + path("img.zqz"), "of=" + path("back")}).code, 0);
    EXPECT_TRUE(slurp(path("back")) == data);
    // Nothing more to do: a second resume finds no data.
    EXPECT_EQ(zqdd({"if=" + path("raw"), "of=" + path("img.zqz"), "conv=resume"}).code, 7);
}

TEST_F(ZqzTest, WriteFaultThenResume) {
    if (shim().empty()) GTEST_SKIP() << "the fault shim could not be built (cc)";
    const std::string data = mixed(3 << 20, 10);
    spit(path("raw"), data);
    run_spec s;
    s.args = {"if=" + path("raw"), "of=" + path("img.zqz"), "bs=64k"};
    s.env = fault_env({{"ZQ_FAULT_PATH", path("img.zqz")},
                       {"ZQ_FAULT_OP", "write"},
                       {"ZQ_FAULT_START", std::to_string(1 << 20)},
                       {"ZQ_FAULT_END", std::to_string(1LL << 40)},
                       {"ZQ_FAULT_ERRNO", "28"}});
    const run_result f = zqdd(s);
    ASSERT_NE(f.code, 0) << f.err;
    EXPECT_TRUE(has(f.err, "No space left on device")) << f.err;
    const zqzframes::parsed part = zqzframes::parse(slurp(path("img.zqz")));
    ASSERT_TRUE(part.ok);  // the failed frame was taken back
    EXPECT_GT(part.file_len, 0);
    EXPECT_LT(part.file_len, static_cast<int64_t>(data.size()));
    const run_result c = zqdd({"if=" + path("raw"), "of=" + path("img.zqz"), "bs=64k", "conv=resume"});
    ASSERT_EQ(c.code, 0) << c.err;
    ASSERT_EQ(zqdd({"if=" + path("img.zqz"), "of=" + path("back")}).code, 0);
    EXPECT_TRUE(slurp(path("back")) == data);
}

// Frames packed by LZ4's high-compression coder, in a big-endian image: a copy that unpacked and
// packed them again (with the fast coder) would change them.
TEST_F(ZqzTest, ImageToImageCopyPassesPackedFramesUnchanged) {
    const std::string data = mixed(700000, 31);
    for (uint32_t method : {1u, 0u}) {
        SCOPED_TRACE("method " + std::to_string(method));
        const std::string img = zqzframes::build(data, 65536, method, true);
        spit(path("be.zqz"), img);
        // The job's block size gives way to the image's.
        const run_result r = zqdd({"if=" + path("be.zqz"), "of=" + path("copy.zqz"), "bs=4k"});
        ASSERT_EQ(r.code, 0) << r.err;
        const zqzframes::parsed a = zqzframes::parse(img);
        const zqzframes::parsed b = zqzframes::parse(slurp(path("copy.zqz")));
        ASSERT_TRUE(a.ok && b.ok);
        EXPECT_FALSE(b.big);
        EXPECT_EQ(b.method, method);
        EXPECT_EQ(b.block_len, 65536u);
        EXPECT_EQ(b.file_len, static_cast<int64_t>(data.size()));
        ASSERT_EQ(a.payloads.size(), 11u);
        EXPECT_TRUE(a.payloads == b.payloads);
        ASSERT_EQ(zqdd({"if=" + path("copy.zqz"), "of=" + path("back")}).code, 0);
        EXPECT_TRUE(slurp(path("back")) == data);
        unlink(path("copy.zqz").c_str());
    }
}

// disable_pack_transport=1 and conv=sync move plain blocks: the frames are packed again here.
TEST_F(ZqzTest, OptionsThatKeepPackedTransferOff) {
    const std::string data = mixed(700000, 33);
    const std::string img = zqzframes::build(data, 65536, 1, true);
    spit(path("be.zqz"), img);
    struct {
        const char* opt;
        std::string expect;
    } cases[] = {
        {"disable_pack_transport=1", data},
        {"conv=sync", data + std::string(11 * 65536 - data.size(), '\0')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.opt);
        unlink(path("copy.zqz").c_str());
        const run_result r = zqdd({"if=" + path("be.zqz"), "of=" + path("copy.zqz"), c.opt});
        ASSERT_EQ(r.code, 0) << r.err;
        const zqzframes::parsed a = zqzframes::parse(img);
        const zqzframes::parsed b = zqzframes::parse(slurp(path("copy.zqz")));
        ASSERT_TRUE(b.ok);
        EXPECT_EQ(b.block_len, 65536u);
        ASSERT_EQ(b.payloads.size(), a.payloads.size());
        EXPECT_NE(b.payloads[0], a.payloads[0]);
        ASSERT_EQ(zqdd({"if=" + path("copy.zqz"), "of=" + path("back")}).code, 0);
        EXPECT_TRUE(slurp(path("back")) == c.expect);
    }
}

// With a stream cipher the blocks are unpacked, enciphered and packed again; deciphered back
// they are the data.
TEST_F(ZqzTest, StreamCipherSwitchesPackedTransferOff) {
    const std::string data = mixed(700000, 32);
    const std::string img = zqzframes::build(data, 65536, 1, false);
    spit(path("in.zqz"), img);
    const std::vector<std::pair<std::string, std::string>> enc = {
        {"ZQ_CRYPT_NAME", "aes"}, {"ZQ_CRYPT_KEY", "0123456789abcdef0123456789abcdef"}, {"ZQ_CRYPT_ENC", "1"}};
    run_spec s;
    s.args = {"if=" + path("in.zqz"), "of=" + path("enc.zqz")};
    s.env = enc;
    const run_result r = zqdd(s);
    ASSERT_EQ(r.code, 0) << r.err;
    const zqzframes::parsed a = zqzframes::parse(img);
    const zqzframes::parsed b = zqzframes::parse(slurp(path("enc.zqz")));
    ASSERT_TRUE(b.ok);
    EXPECT_EQ(b.payloads.size(), a.payloads.size());
    EXPECT_NE(b.payloads[0], a.payloads[0]);
    // The image holds ciphertext.
    ASSERT_EQ(zqdd({"if=" + path("enc.zqz"), "of=" + path("cipher")}).code, 0);
    EXPECT_EQ(slurp(path("cipher")).size(), data.size());
    EXPECT_FALSE(slurp(path("cipher")) == data);
    s.args = {"if=" + path("enc.zqz"), "of=" + path("plain")};
    s.env = enc;
    s.env[2].second = "0";
    ASSERT_EQ(zqdd(s).code, 0);
    EXPECT_TRUE(slurp(path("plain")) == data);
}

TEST_F(ZqzTest, VdiImagesFromQemuImgReadAsTheRawFile) {
    if (sh("command -v qemu-img >/dev/null 2>&1").code != 0) GTEST_SKIP() << "qemu-img is not installed";
    // 5 MiB and a bit: data, a run of zeros (left unallocated), and a partial last block.
    std::string data = make_data((5 << 20) + 4096, 12);
    std::fill_n(data.begin() + (1 << 20), 2 << 20, '\0');
    spit(path("disk.raw"), data);
    struct {
        const char* name;
        const char* opts;
    } kinds[] = {{"dyn.vdi", ""}, {"fixed.VDI", "-o static=on"}};
    for (const auto& k : kinds) {
        SCOPED_TRACE(k.name);
        ASSERT_EQ(sh(std::string("qemu-img convert -f raw -O vdi ") + k.opts + " '" + path("disk.raw") + "' '" +
                     path(k.name) + "'")
                      .code,
                  0);
        const run_result r = zqdd({"if=" + path(k.name), "of=" + path("out")});
        ASSERT_EQ(r.code, 0) << r.err;
        EXPECT_TRUE(has(r.err, "in type=[vdi]")) << r.err;
        // qemu-img rounds the disk up to whole sectors; it is the raw file here already.
        EXPECT_EQ(sh("cmp '" + path("disk.raw") + "' '" + path("out") + "'").code, 0);
        // A part of it, and through an image into zqz and back.
        const run_result part = zqdd({"if=" + path(k.name), "of=" + path("part"), "bs=4k", "skip=200", "count=700"});
        ASSERT_EQ(part.code, 0) << part.err;
        EXPECT_TRUE(slurp(path("part")) == data.substr(200 * 4096, 700 * 4096));
        ASSERT_EQ(zqdd({"if=" + path(k.name), "of=" + path("v.zqz"), "bs=1M"}).code, 0);
        ASSERT_EQ(zqdd({"if=" + path("v.zqz"), "of=" + path("v.raw")}).code, 0);
        EXPECT_TRUE(slurp(path("v.raw")) == data);
        unlink(path("v.zqz").c_str());
        // Never written.
        const run_result w = zqdd({"if=" + path("disk.raw"), "of=" + path(k.name), "conv=notrunc"});
        EXPECT_NE(w.code, 0);
        EXPECT_TRUE(has(w.err, "Only read-only open files are supported")) << w.err;
    }
}

}  // namespace
