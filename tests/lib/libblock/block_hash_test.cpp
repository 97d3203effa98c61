// Digests, byte counts and pattern writes of file devices through bd_hash_*, bd_count_* and
// BLOCK_PWRITEX_*, checked against md5sum, sha1sum, sha256sum, sha512sum, openssl, xxhsum and
// an independent Python script for the block-parallel modes.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "lib/libblock/block_test_util.h"
#include "libblock/block.h"
#include "libpal/hash/pal_digest.h"
#include "libpal/memory/mbuf.h"
#include "libpal/tframe/pwrite_fill.h"
#include "libpal/tframe/bcount.h"
#include "libpal/tframe/file_hash.h"
#include "support/testfs.h"
#include "support/zqtest.h"

using namespace blktest;

namespace {

using zqtest::run_output;
std::string run(const std::string& cmd) { return run_output(cmd); }

// With no separator find_first_of returns npos and substr keeps the whole string. Empty tool
// output stays empty, which EveryModeOnFilesOfSeveralSizes catches with its check on want.
std::string first_word(const std::string& s) { return s.substr(0, s.find_first_of(" \t\n")); }

// Trailing blanks go first, since otherwise the newline ending the tool's line would leave an
// empty last word. A text without blanks comes back whole, because npos + 1 wraps to 0, and a text
// of nothing but blanks comes back empty.
std::string last_word(const std::string& s) {
    std::string t = s.substr(0, s.find_last_not_of(" \t\n") + 1);
    return t.substr(t.find_last_of(" \t") + 1);
}

using zqtest::hex;

// The whole-stream digest of a file by its outside tool.
std::string tool_digest(int mode, const std::string& path) {
    // The numbers are indices into file_hash_modes, whose first six entries are the whole-stream
    // modes. Their order has to match these cases. openssl prints its label before the digest,
    // hence last_word there and first_word for the tools that print the digest first.
    switch (mode) {
    case 0: return first_word(run("md5sum " + path));
    case 1: return first_word(run("sha1sum " + path));
    case 2: return first_word(run("sha256sum " + path));
    case 3: return first_word(run("sha512sum " + path));
    case 4: return last_word(run("openssl dgst -sm3 " + path));
    default: return first_word(run("xxhsum -H2 " + path));
    }
}

// The block-parallel digests, computed apart from the code under test: hashlib (and xxhash when
// the interpreter has it) per block of bs counted from each range's start, 32-bit byte sums,
// CRC-8 (poly 0x07) of each sum's little-endian bytes. One line per p mode; "-" for pxxh3
// without xxhash.
const char* k_py_script = R"PY(
import hashlib, sys
path, bs, rlen = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
data = open(path, 'rb').read()
try:
    import xxhash
except ImportError:
    xxhash = None
def crc8(b):
    c = 0
    for x in b:
        c ^= x
        for _ in range(8):
            c = ((c << 1) ^ 0x07) & 0xff if c & 0x80 else (c << 1) & 0xff
    return c
for name in ('md5', 'sha1', 'sha256', 'sha512', 'sm3', 'xxh3'):
    if name == 'xxh3':
        if xxhash is None:
            print('-')
            continue
        dig = xxhash.xxh3_128_digest
    else:
        dig = lambda b, n=name: hashlib.new(n, b).digest()
    w = len(dig(b''))
    sums = [0] * w
    for off in range(0, len(data), rlen):
        r = data[off:off + rlen]
        for b in range(0, len(r), bs):
            d = dig(r[b:b + bs])
            for i in range(w):
                sums[i] = (sums[i] + d[i]) & 0xffffffff
    print(bytes(crc8(s.to_bytes(4, 'little')) for s in sums).hex())
)PY";

// The interpreter that has xxhash, else plain python3.
std::string python() {
    // A static local set by a lambda, so the probing shell commands run once per process and later
    // calls reuse the answer.
    static std::string py = [] {
        for (const char* c : {"python3", "/usr/bin/python3"}) {
            if (std::system((std::string(c) + " -c 'import xxhash' >/dev/null 2>&1").c_str()) == 0) return std::string(c);
        }
        // The script still runs with this interpreter, but its sixth line is then "-", which sends
        // expected() to pxxh3_reference().
        return std::string("python3");
    }();
    return py;
}

// pxxh3 without Python's xxhash: the same combination from XXH3 one-shots.
std::string pxxh3_reference(const std::vector<uint8_t>& data, uint64_t bs, uint64_t rlen) {
    // Unsigned 32-bit sums wrap modulo 2^32, which equals the script's "& 0xffffffff". Empty data
    // leaves them all zero, and the CRC of four zero bytes is 0, so the result is then 32 zero
    // digits.
    uint32_t sums[16] = {};
    for (uint64_t off = 0; off < data.size(); off += rlen) {
        // Blocks are counted anew from the start of each range. When rlen is a multiple of bs, as
        // in the tests here, just the very last block can be short: with bs 1000, rlen 7000 and
        // 35999 bytes, the sixth range is a single block of 999.
        uint64_t r = std::min<uint64_t>(rlen, data.size() - off);
        for (uint64_t b = 0; b < r; b += bs) {
            uint8_t d[16];
            pl_xxh3_128_buf(data.data() + off + b, std::min(bs, r - b), d);
            for (int i = 0; i < 16; ++i) sums[i] += d[i];
        }
    }
    uint8_t out[16];
    for (int i = 0; i < 16; ++i) {
        // The CRC starts at 0 and takes the sum's low byte first, whatever the host's byte order.
        // For a sum of 1 the first byte shifts 0x01 up to 0x80 in seven steps, and the eighth
        // gives 0x07; the three zero bytes are then fed in as well.
        uint8_t c = 0;
        for (int k = 0; k < 4; ++k) {
            c ^= static_cast<uint8_t>(sums[i] >> (8 * k));
            // The shift is done in int, so bit 8 can be set. The cast back to uint8_t drops it, as
            // the script does with "& 0xff".
            for (int j = 0; j < 8; ++j) c = static_cast<uint8_t>(c & 0x80 ? (c << 1) ^ 0x07 : c << 1);
        }
        out[i] = c;
    }
    return hex(out, 16);
}

// Returns one string per output line, in the script's order of names. The command is built by
// plain concatenation, so both paths must be free of blanks and shell characters.
std::vector<std::string> py_pdigests(const std::string& script, const std::string& path, uint64_t bs, uint64_t rlen) {
    std::string out = run(python() + " " + script + " " + path + " " + std::to_string(bs) + " " + std::to_string(rlen));
    std::vector<std::string> lines;
    size_t p = 0;
    while (p < out.size()) {
        size_t e = out.find('\n', p);
        // A last line without a newline still counts, while a final newline adds no empty entry.
        // The caller relies on this when it asks for exactly six lines.
        if (e == std::string::npos) e = out.size();
        lines.push_back(out.substr(p, e - p));
        p = e + 1;
    }
    return lines;
}

// Stands in for the function that supplies the ring buffer and yields none. Installed through
// file_hash_set_ring_fn, it makes the hash code work without a ring, and the digests must not
// change.
mbuf* no_ring(uint64_t, uint32_t) { return nullptr; }

// The three ways a job can run: pool sets use_pool in the request, ring leaves it 0, and inline_
// also leaves it 0 but has no_ring installed. The underscore is there because inline is a keyword.
enum class path { pool, ring, inline_ };
const char* path_name(path p) { return p == path::pool ? "pool" : p == path::ring ? "ring" : "inline"; }

// Fixture that pairs the code under test, driven by hash_file(), with the reference digests from
// expected(). Both number the modes by their index in file_hash_modes, and both must be given the
// same bs and range length for the p modes.
class BlockHash : public ::testing::Test {
protected:
    static void SetUpTestSuite() { bd_init(); }
    void SetUp() override {
        script = dir / "pdigest.py";
        std::FILE* f = std::fopen(script.c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fputs(k_py_script, f);
        std::fclose(f);
    }
    // Hashes the file like the copy engine: ranges of bs x bs_count, the resume text after each.
    // The digests of every selected mode in the fixed order, or {} after a failure.
    std::vector<std::string> hash_file(const std::string& file, uint32_t mask, uint64_t bs, uint64_t rlen, bool pool,
                                       std::string* err = nullptr) {
        // The device is opened afresh for each call, so no digest state passes from one job to the
        // next.
        bd_dev* dev = bd_open2s(file.c_str(), 0x81, nullptr, nullptr);
        if (dev == nullptr) return {};
        std::vector<std::string> out;
        // Value initialisation clears ctx_text too, so the init starts a new digest instead of
        // resuming one.
        bd_hash_req req{};
        req.hash_flag = mask;
        req.bs = bs;
        req.use_pool = pool ? 1 : 0;
        int64_t size = bd_get_size(dev);
        // ok stays false after the first failure, which stops the range loop and skips the
        // remaining digests, so the error text still belongs to the call that failed.
        bool ok = bd_hash_init(dev, &req) == 0;
        // An empty file never enters this loop. Its digests are fetched straight after the init
        // and must equal the tools' digests of no data.
        for (int64_t off = 0; ok && off < size; off += static_cast<int64_t>(rlen))
            ok = bd_hash_cal(dev, off, std::min<uint64_t>(rlen, static_cast<uint64_t>(size - off)), req.ctx_text,
                             sizeof(req.ctx_text)) == 0;
        // Results follow the table's order, not the bit order of mask. A caller may use the mode
        // number as an index into the result just when every mode was selected; with a single flag
        // the digest is at index 0.
        for (const file_hash_mode& m : file_hash_modes) {
            if (!ok || (mask & m.flag) == 0) continue;
            // 64 bytes hold the widest digest, SHA-512 and its p form. m.digest_len then picks the
            // part that was filled.
            uint8_t d[64];
            ok = bd_hash_get(dev, m.flag, d, sizeof(d)) == 0;
            out.push_back(hex(d, m.digest_len));
        }
        if (!ok) {
            // The message belongs to the device, so it is copied out before bd_close.
            if (err != nullptr) *err = bd_strerror(dev);
            out.clear();
        }
        bd_close(dev);
        return out;
    }
    // Expected digest of mode i over the file, from the outside tools and the script.
    std::string expected(int mode, const std::string& file, const std::vector<uint8_t>& data, uint64_t bs,
                         uint64_t rlen) {
        // A whole-stream digest does not depend on block or range size, so bs and rlen matter just
        // for modes 6 to 11.
        if (mode < 6) return tool_digest(mode, file);
        // One script run yields six digests, so they are cached by file, block size and range
        // length. The file must be written before the first call and stay unchanged afterwards, or
        // a cached digest would describe old content.
        std::string key = file + "/" + std::to_string(bs) + "/" + std::to_string(rlen);
        if (py.count(key) == 0) py[key] = py_pdigests(script, file, bs, rlen);
        const auto& lines = py[key];
        EXPECT_EQ(lines.size(), 6u) << "python script failed";
        // "?" can equal no hex digest, so the caller's comparison fails too, and the indexing
        // below stays within six lines.
        if (lines.size() != 6) return "?";
        if (lines[5] == "-" && mode == 11) return pxxh3_reference(data, bs, rlen);
        return lines[static_cast<size_t>(mode - 6)];
    }

    TempDir dir;
    std::string script;
    std::map<std::string, std::vector<std::string>> py;
};

// Random files of several sizes, every mode alone, every path: the outside tools' digests.
TEST_F(BlockHash, EveryModeOnFilesOfSeveralSizes) {
    zqtest::LogCapture cap;
    const uint64_t bs = 4096;
    const uint64_t rlen = 4 * bs;
    // The sizes sit on the edges: nothing, one byte, one byte either side of a block, and 50386
    // bytes, which is three full ranges of 16384 and a fourth of 1234.
    const uint64_t sizes[] = {0, 1, bs - 1, bs, bs + 1, 3 * rlen + 1234};
    // Just a note in the output. The pxxh3 comparison still takes place, against a reference that
    // uses the library's own XXH3.
    if (python() != "python3" || std::system("python3 -c 'import xxhash' >/dev/null 2>&1") != 0)
        std::printf("python3 has no xxhash module: pxxh3 is checked against XXH3 one-shots\n");
    for (uint64_t size : sizes) {
        std::string file = dir / ("f" + std::to_string(size));
        std::vector<uint8_t> data = pattern(size, static_cast<uint32_t>(size + 1));
        write_file(file, data);
        for (int mode = 0; mode < FILE_HASH_MODE_COUNT; ++mode) {
            // Computed once per mode, outside the loop over the paths, because every path has to
            // arrive at the same digest.
            const std::string want = expected(mode, file, data, bs, rlen);
            // An outside tool that is missing leaves an empty string here. Stopping at this point
            // names the reference as the cause and not the digest code.
            ASSERT_FALSE(want.empty()) << "oracle for " << file_hash_modes[mode].name;
            for (path pa : {path::pool, path::ring, path::inline_}) {
                // The whole-stream modes are run on the ring and inline paths here, the p modes on
                // all three.
                if (pa == path::pool && mode < 6) continue;
                if (pa == path::inline_) file_hash_set_ring_fn(no_ring);
                std::string err;
                auto got = hash_file(file, file_hash_modes[mode].flag, bs, rlen, pa == path::pool, &err);
                // The ring function is global state. It is reset before the assertions below,
                // since a failing ASSERT leaves the test at once and would carry no_ring into
                // later tests.
                if (pa == path::inline_) file_hash_set_ring_fn(nullptr);
                // One flag must give one digest. An empty result means hash_file() failed, and err
                // then holds the device's message.
                ASSERT_EQ(got.size(), 1u) << file_hash_modes[mode].name << " " << path_name(pa) << ": " << err;
                EXPECT_EQ(got[0], want) << file_hash_modes[mode].name << " " << path_name(pa) << " size " << size;
            }
        }
    }
}

// All twelve modes in one job, a block size that is not a power of two.
TEST_F(BlockHash, AllTwelveModesInOneJob) {
    const uint64_t bs = 1000;
    // The file has 35999 bytes: five ranges of 7000 and a last one of 999, which is one block a
    // byte short.
    const uint64_t rlen = 7 * bs;
    std::string file = dir / "all";
    std::vector<uint8_t> data = pattern(5 * rlen + 999, 42);
    write_file(file, data);
    std::string err;
    auto got = hash_file(file, FILE_HASH_MASK, bs, rlen, true, &err);
    // With the full mask the result has an entry for every mode, so the loop below can index it by
    // mode number.
    ASSERT_EQ(got.size(), 12u) << err;
    for (int mode = 0; mode < FILE_HASH_MODE_COUNT; ++mode)
        EXPECT_EQ(got[static_cast<size_t>(mode)], expected(mode, file, data, bs, rlen)) << file_hash_modes[mode].name;
}

// A job reopened after a failure continues from the request's context text: closing the
// device after two ranges, reopening it and initialising with the text gives the digests of
// the whole file, for all twelve modes (and the p modes on the pool).
TEST_F(BlockHash, ReopenedJobContinuesFromTheContextText) {
    const uint64_t bs = 512;
    const uint64_t rlen = 8 * bs;
    std::string file = dir / "resume";
    std::vector<uint8_t> data = pattern(6 * rlen + 77, 7);
    write_file(file, data);
    const int64_t size = static_cast<int64_t>(data.size());
    for (uint32_t mask : {FILE_HASH_MASK, FILE_HASH_PMD5 | FILE_HASH_PSHA1 | FILE_HASH_PSHA256 | FILE_HASH_PSHA512 |
                                              FILE_HASH_PSM3 | FILE_HASH_PXXH3}) {
        // The request outlives the first device. Its ctx_text, rewritten by the bd_hash_cal calls,
        // is what carries the state to the second one.
        bd_hash_req req{};
        req.hash_flag = mask;
        req.bs = bs;
        req.use_pool = 1;
        bd_dev* dev = bd_open2s(file.c_str(), 0x81, nullptr, nullptr);
        ASSERT_NE(dev, nullptr);
        ASSERT_EQ(bd_hash_init(dev, &req), 0);
        // Declared outside the loop because the second device goes on from it: after two ranges of
        // 4096 it stands at 8192, leaving 16461 of the 24653 bytes.
        int64_t off = 0;
        for (int i = 0; i < 2; ++i, off += static_cast<int64_t>(rlen))
            ASSERT_EQ(bd_hash_cal(dev, off, rlen, req.ctx_text, sizeof(req.ctx_text)), 0);
        // Closed without fetching a digest, so whatever the device held in memory is given up and
        // the rest must come from the text.
        bd_close(dev);

        dev = bd_open2s(file.c_str(), 0x81, nullptr, nullptr);
        ASSERT_NE(dev, nullptr);
        // The same init call as before, but ctx_text is now filled, so it restores the digests.
        // Offsets must continue where that text was taken; starting at 0 again would hash the
        // first 8192 bytes twice.
        ASSERT_EQ(bd_hash_init(dev, &req), 0) << bd_strerror(dev);
        for (; off < size; off += static_cast<int64_t>(rlen))
            ASSERT_EQ(bd_hash_cal(dev, off, std::min<uint64_t>(rlen, static_cast<uint64_t>(size - off)), req.ctx_text,
                                  sizeof(req.ctx_text)),
                      0);
        for (int mode = 0; mode < FILE_HASH_MODE_COUNT; ++mode) {
            if ((mask & file_hash_modes[mode].flag) == 0) continue;
            uint8_t d[64];
            ASSERT_EQ(bd_hash_get(dev, file_hash_modes[mode].flag, d, sizeof(d)), 0);
            EXPECT_EQ(hex(d, file_hash_modes[mode].digest_len), expected(mode, file, data, bs, rlen))
                << file_hash_modes[mode].name << " mask 0x" << std::hex << mask;
        }
        bd_close(dev);
    }
}

// A pipe: short reads are not the end; the last range ends short, the next one with -110, and
// the digests are those of everything written.
TEST_F(BlockHash, HashingThroughAPipe) {
    std::string fifo = dir / "fifo";
    std::string file = dir / "fifo_data";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::vector<uint8_t> data = pattern(300000 + 123, 9);
    // The outside tools need a regular file with the same bytes, since what has been read from a
    // pipe cannot be read again.
    write_file(file, data);
    const uint64_t bs = 4096, rlen = 16 * bs;
    for (bool pool : {false, true}) {
        // Opening a FIFO for writing blocks until a reader opens it, so the writer needs its own
        // thread and meets bd_open2s below. Each round starts a new writer for the same FIFO.
        std::thread writer([&] {
            FILE* f = std::fopen(fifo.c_str(), "wb");
            if (f == nullptr) return;
            // Small flushed writes of 777 bytes, with a pause at every 64th, make the reader see
            // far less than the block size at a time. A range must be put together from many
            // reads.
            for (size_t off = 0; off < data.size(); off += 777) {
                std::fwrite(data.data() + off, 1, std::min<size_t>(777, data.size() - off), f);
                std::fflush(f);
                if (off % (777 * 64) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            std::fclose(f);
        });
        bd_dev* dev = bd_open2s(fifo.c_str(), 0x81, nullptr, nullptr);
        ASSERT_NE(dev, nullptr);
        EXPECT_EQ(bd_is_stream(dev), 1);
        bd_hash_req req{};
        // The pool round uses a p mode, the other round two whole-stream digests fed from the same
        // single pass over the pipe.
        req.hash_flag = pool ? FILE_HASH_PSHA256 : (FILE_HASH_SHA256 | FILE_HASH_MD5);
        req.bs = bs;
        req.use_pool = pool ? 1 : 0;
        ASSERT_EQ(bd_hash_init(dev, &req), 0) << bd_strerror(dev);
        int64_t off = 0;
        int32_t r = 0;
        int ranges = 0;
        // The limit of 100 keeps a missing end of stream from looping forever. In that case r is
        // still 0 and the check for -1 below fails.
        while ((r = bd_hash_cal(dev, off, rlen, req.ctx_text, sizeof(req.ctx_text))) == 0 && ranges < 100) {
            off += static_cast<int64_t>(rlen);
            ++ranges;
        }
        EXPECT_EQ(r, -1);
        EXPECT_EQ(bd_errno(dev), -110) << bd_strerror(dev);
        // The short last range counts as a success: 300123 bytes in ranges of 65536 make four full
        // ones and a fifth of 37979, and the formula rounds up to 5. The sixth call is the one
        // that fails.
        EXPECT_EQ(ranges, static_cast<int>((data.size() + rlen - 1) / rlen));
        EXPECT_EQ(dev->hash->range_bytes, 0u);  // the failed range read nothing
        uint8_t d[32];
        if (pool) {
            ASSERT_EQ(bd_hash_get(dev, FILE_HASH_PSHA256, d, sizeof(d)), 0);
            // Mode 8 is the SHA-256 p mode. The digests are still available after the range that
            // failed at the end of the stream.
            EXPECT_EQ(hex(d, 32), expected(8, file, data, bs, rlen));
        } else {
            ASSERT_EQ(bd_hash_get(dev, FILE_HASH_SHA256, d, sizeof(d)), 0);
            EXPECT_EQ(hex(d, 32), tool_digest(2, file));
            ASSERT_EQ(bd_hash_get(dev, FILE_HASH_MD5, d, sizeof(d)), 0);
            EXPECT_EQ(hex(d, 16), tool_digest(0, file));
        }
        bd_close(dev);
        // End of stream is reported once the writer has closed its end, so after a complete run
        // there is nothing left for the join to wait on.
        writer.join();
    }

    // A byte count of the pipe ends the same way and counts every byte.
    std::thread writer([&] {
        FILE* f = std::fopen(fifo.c_str(), "wb");
        if (f == nullptr) return;
        for (size_t off = 0; off < data.size(); off += 999) {
            std::fwrite(data.data() + off, 1, std::min<size_t>(999, data.size() - off), f);
            std::fflush(f);
        }
        std::fclose(f);
    });
    bd_dev* dev = bd_open2s(fifo.c_str(), 0x81, nullptr, nullptr);
    ASSERT_NE(dev, nullptr);
    // use_pool stays 0, so the pipe is counted without the pool.
    bd_count_req creq{};
    creq.bs = bs;
    ASSERT_EQ(bd_count_init(dev, &creq), 0);
    int64_t off = 0;
    while (bd_count_cal(dev, off, rlen, creq.counts_text, sizeof(creq.counts_text)) == 0) off += static_cast<int64_t>(rlen);
    EXPECT_EQ(bd_errno(dev), -110) << bd_strerror(dev);
    // A plain histogram of the written data serves as the reference. It is compared with the
    // device's own counters, which must happen before bd_close.
    uint64_t model[256] = {};
    for (uint8_t b : data) ++model[b];
    for (int v = 0; v < 256; ++v) ASSERT_EQ(dev->bcount->counts[v], model[v]) << v;
    bd_close(dev);
    writer.join();
}

// The first range fixes the ring's capacity: a longer one is refused at once with a clear
// error, for digests and counts, ring and pool.
TEST_F(BlockHash, RangeOverTheRingCapacityIsRefused) {
    zqtest::LogCapture cap;
    std::string file = dir / "cap";
    write_file(file, pattern(100000, 3));
    for (bool pool : {false, true}) {
        bd_dev* dev = bd_open2s(file.c_str(), 0x81, nullptr, nullptr);
        ASSERT_NE(dev, nullptr);
        bd_hash_req req{};
        req.hash_flag = pool ? FILE_HASH_PMD5 : FILE_HASH_MD5;
        req.bs = 4096;
        req.use_pool = pool;
        ASSERT_EQ(bd_hash_init(dev, &req), 0);
        // This accepted range of 8192 bytes sets the limit, and the next call asks for a single
        // byte more.
        ASSERT_EQ(bd_hash_cal(dev, 0, 8192, req.ctx_text, sizeof(req.ctx_text)), 0);
        EXPECT_EQ(bd_hash_cal(dev, 8192, 8193, req.ctx_text, sizeof(req.ctx_text)), -1);
        EXPECT_EQ(bd_errno(dev), -2);
        EXPECT_NE(std::strstr(bd_strerror(dev), "len=8193 > max_len=8192"), nullptr) << bd_strerror(dev);

        // The count job on the same device sets its limit with its own first range and is refused
        // the same way.
        bd_count_req creq{};
        creq.bs = 4096;
        creq.use_pool = pool;
        ASSERT_EQ(bd_count_init(dev, &creq), 0);
        ASSERT_EQ(bd_count_cal(dev, 0, 8192, creq.counts_text, sizeof(creq.counts_text)), 0);
        EXPECT_EQ(bd_count_cal(dev, 8192, 8193, creq.counts_text, sizeof(creq.counts_text)), -1);
        EXPECT_EQ(bd_errno(dev), -2);
        bd_close(dev);
    }
}

// Block size 0, or 2 GiB and more, and a context text that cannot be restored fail the init;
// calls without an init and at offset -1 fail clearly.
TEST_F(BlockHash, RefusalsOfTheDigestHooks) {
    zqtest::LogCapture cap;
    std::string file = dir / "ref";
    write_file(file, pattern(5000, 4));
    bd_dev* dev = bd_open2s(file.c_str(), 0x81, nullptr, nullptr);
    ASSERT_NE(dev, nullptr);
    // Kept to 64 bytes on purpose: it is used again below as a buffer too small for the resume
    // text.
    char text[64];
    EXPECT_EQ(bd_hash_cal(dev, 0, 10, text, sizeof(text)), -1);
    EXPECT_EQ(bd_errno(dev), -2);
    EXPECT_EQ(bd_count_cal(dev, 0, 10, text, sizeof(text)), -1);
    EXPECT_EQ(bd_errno(dev), -2);
    bd_hash_req req{};
    req.hash_flag = FILE_HASH_MD5;
    for (uint64_t bs : {uint64_t{0}, uint64_t{0x80000000}}) {
        req.bs = bs;
        EXPECT_EQ(bd_hash_init(dev, &req), -1);
        EXPECT_EQ(bd_errno(dev), -2);
    }
    // A valid block size again, so that the context text is the one thing left to refuse.
    req.bs = 512;
    std::strcpy(req.ctx_text, "md5 1,2,3");
    EXPECT_EQ(bd_hash_init(dev, &req), -1);
    EXPECT_EQ(bd_errno(dev), -2);
    // The init must notice that no terminator lies within the array and must not read on past its
    // end.
    std::memset(req.ctx_text, 'a', sizeof(req.ctx_text));  // no terminator
    EXPECT_EQ(bd_hash_init(dev, &req), -1);
    // Clearing the first byte takes the bad text out of play, so the next refusal is due to the
    // unknown flag, which has its own code, -37.
    req.ctx_text[0] = '\0';
    req.hash_flag = 0x1000;
    EXPECT_EQ(bd_hash_init(dev, &req), -1);
    EXPECT_EQ(bd_errno(dev), -37);
    // One whole-stream and one p mode together, so that the checks below can tell which of them
    // appears in the block record.
    req.hash_flag = FILE_HASH_SHA1 | FILE_HASH_PSHA1;
    ASSERT_EQ(bd_hash_init(dev, &req), 0);
    EXPECT_EQ(bd_hash_cal(dev, -1, 512, text, sizeof(text)), -1);
    EXPECT_EQ(bd_errno(dev), -2);
    // The resume text does not fit in 64 bytes: the range fails rather than lose it.
    EXPECT_EQ(bd_hash_cal(dev, 0, 1024, text, sizeof(text)), -1);
    EXPECT_EQ(bd_errno(dev), -2);
    std::vector<char> rec(4096);
    // A null buffer of length 0 is accepted and is no error.
    EXPECT_EQ(bd_hash_bs_get(dev, nullptr, 0), 0);
    // A null text with length 0 means that no resume text is wanted, so the range succeeds. It
    // also shows that the job is still usable after the refused calls.
    EXPECT_EQ(bd_hash_cal(dev, 1024, 1024, nullptr, 0), 0);
    ASSERT_EQ(bd_hash_bs_get(dev, rec.data(), rec.size()), 0);
    // rfind with position 0 tests for a prefix. The record starts with the p mode although SHA-1
    // was selected too.
    EXPECT_EQ(std::string(rec.data()).rfind("psha1 ", 0), 0u);
    // The range of 1024 bytes holds two blocks of 512, and their entries are parted by one bar.
    EXPECT_EQ(std::count(rec.begin(), rec.begin() + static_cast<long>(std::strlen(rec.data())), '|'), 1);
    // A SHA-1 digest has 20 bytes: a buffer of 19 is refused, and the digest can still be fetched
    // with the right size afterwards.
    uint8_t d[20];
    EXPECT_EQ(bd_hash_get(dev, FILE_HASH_SHA1, d, 19), -1);
    EXPECT_EQ(bd_hash_get(dev, FILE_HASH_SHA1, d, 20), 0);
    bd_count_req creq{};
    std::strcpy(creq.counts_text, "1,2,3");
    EXPECT_EQ(bd_count_init(dev, &creq), -1);
    EXPECT_EQ(bd_errno(dev), -2);
    bd_close(dev);
}

// A volume window: digests, counts and pattern writes see the window's bytes only.
TEST_F(BlockHash, VolumeWindow) {
    std::string file = dir / "win";
    std::vector<uint8_t> data = pattern(65536, 5);
    write_file(file, data);
    // Eight sectors of 512 bytes put the window's start at byte 4096 of the file, leaving 61440
    // bytes in it.
    std::string name = file + "?sector_off=8";
    bd_dev* dev = bd_open2s(name.c_str(), 0x04, nullptr, nullptr);
    ASSERT_NE(dev, nullptr);
    ASSERT_EQ(dev->vol_start, 4096);
    bd_hash_req req{};
    req.hash_flag = FILE_HASH_SHA256;
    req.bs = 4096;
    ASSERT_EQ(bd_hash_init(dev, &req), 0);
    // Offset 0 is relative to the window, so this range covers file bytes 4096 to 8191, the slice
    // hashed below as the reference.
    ASSERT_EQ(bd_hash_cal(dev, 0, 4096, req.ctx_text, sizeof(req.ctx_text)), 0);
    uint8_t d[32], want[32];
    ASSERT_EQ(bd_hash_get(dev, FILE_HASH_SHA256, d, sizeof(d)), 0);
    pl_sha256_buf(data.data() + 4096, 4096, want);
    EXPECT_EQ(hex(d, 32), hex(want, 32));

    bd_count_req creq{};
    creq.bs = 1000;
    ASSERT_EQ(bd_count_init(dev, &creq), 0);
    // The last ten bytes of the window: offset 61430 there is byte 65526 of the file. A range
    // shorter than the block size must work too.
    ASSERT_EQ(bd_count_cal(dev, 65536 - 4096 - 10, 10, creq.counts_text, sizeof(creq.counts_text)), 0);
    uint64_t model[256] = {};
    for (size_t i = 65536 - 10; i < 65536; ++i) ++model[data[i]];
    for (int v = 0; v < 256; ++v) ASSERT_EQ(dev->bcount->counts[v], model[v]) << v;

    // Two chunks of 1024 are written from window offset 0, so the file must change from byte 4096
    // to 6143 and nowhere else.
    ASSERT_EQ(bd_pwritex_init(dev, 0x77, 1024), 0);
    EXPECT_EQ(bd_pwritex(dev, 0x77, 2048, 0), 2048);
    bd_close(dev);
    std::vector<uint8_t> now = read_file(file);
    ASSERT_EQ(now.size(), data.size());
    for (size_t i = 0; i < now.size(); ++i) {
        uint8_t w = i >= 4096 && i < 4096 + 2048 ? 0x77 : data[i];
        ASSERT_EQ(now[i], w) << i;
    }
}

// bd_count_* against Python's Counter, ring and pool, over several ranges.
TEST_F(BlockHash, CountsEqualPythonCounter) {
    std::string file = dir / "count";
    std::vector<uint8_t> data = pattern(200000 + 17, 6);
    for (size_t i = 1000; i < 30000; ++i) data[i] = 0;  // a long run of one value
    write_file(file, data);
    // The line is built in the form of counts_text, 256 lower-case hex numbers parted by commas,
    // so the two can be compared as strings. Counter gives 0 for a value that does not occur, so
    // no field is missing.
    std::string want = run("python3 -c \"import collections,sys; c=collections.Counter(open(sys.argv[1],'rb').read()); "
                           "print(','.join('%x' % c[i] for i in range(256)))\" " + file);
    want = want.substr(0, want.find('\n'));
    ASSERT_FALSE(want.empty());
    for (bool pool : {false, true}) {
        bd_dev* dev = bd_open2s(file.c_str(), 0x81, nullptr, nullptr);
        ASSERT_NE(dev, nullptr);
        bd_count_req req{};
        req.bs = 4096;
        req.use_pool = pool;
        ASSERT_EQ(bd_count_init(dev, &req), 0);
        // The file takes ten ranges, nine of 20480 bytes and one of 15697. counts_text is
        // rewritten by each, and the last text must hold the totals of all ten.
        const int64_t rlen = 4096 * 5;
        for (int64_t off = 0; off < static_cast<int64_t>(data.size()); off += rlen)
            ASSERT_EQ(bd_count_cal(dev, off, std::min<uint64_t>(rlen, data.size() - off), req.counts_text,
                                   sizeof(req.counts_text)),
                      0);
        EXPECT_EQ(std::string(req.counts_text), want) << (pool ? "pool" : "ring");
        bd_close(dev);
    }
}

// Pattern writes over a whole file: a byte and random data, the size unchanged, the content
// changed in every chunk.
TEST_F(BlockHash, PatternWriterOverAFile) {
    zqtest::LogCapture cap;
    const size_t size = 10 * 4096 + 300;
    std::vector<uint8_t> orig = pattern(size, 8);
    // 0 and 0xa5 are written as bytes. 256 lies just above the byte range and selects random data.
    for (int32_t fill : {0, 0xa5, 256}) {
        std::string file = dir / ("wipe" + std::to_string(fill));
        write_file(file, orig);
        bd_dev* dev = bd_open2s(file.c_str(), 0x14, nullptr, nullptr);
        ASSERT_NE(dev, nullptr);
        EXPECT_EQ(bd_pwritex(dev, fill, 4096, 0), -1);  // not prepared
        EXPECT_EQ(bd_errno(dev), -2);
        ASSERT_EQ(bd_pwritex_init(dev, fill, 4096), 0);
        EXPECT_EQ(bd_pwritex(dev, fill, 4096, -1), -1);
        EXPECT_EQ(bd_errno(dev), -2);
        // Sent through bd_ioctl directly, not by way of bd_pwritex, so the handler itself has to
        // refuse the huge value.
        bd_pwritex_exec_arg bad{fill, UINT64_MAX, 4096};
        EXPECT_EQ(bd_ioctl(dev, BLOCK_PWRITEX_EXEC, &bad, sizeof(bad)), -1);
        // Each write spans several of the 4096-byte chunks prepared above. The fourth and last, at
        // offset 36864, has 4396 bytes, one chunk and the odd 300.
        for (uint64_t off = 0; off < size; off += 3 * 4096)
            ASSERT_EQ(bd_pwritex(dev, fill, std::min<uint64_t>(3 * 4096, size - off), static_cast<int64_t>(off)),
                      static_cast<int64_t>(std::min<uint64_t>(3 * 4096, size - off)));
        bd_close(dev);
        std::vector<uint8_t> now = read_file(file);
        // The 300-byte tail must not be padded to a full chunk, which would make the file longer.
        ASSERT_EQ(now.size(), size);
        for (size_t chunk = 0; chunk < size; chunk += 4096) {
            size_t n = std::min<size_t>(4096, size - chunk);
            if (fill < 256) {
                for (size_t i = chunk; i < chunk + n; ++i) ASSERT_EQ(now[i], fill) << i;
            } else {
                EXPECT_NE(0, std::memcmp(now.data() + chunk, orig.data() + chunk, n)) << chunk;
            }
        }
        if (fill == 256) {
            // Two neighbouring chunks must differ, which shows that one random buffer is not
            // simply repeated along the file.
            EXPECT_NE(0, std::memcmp(now.data(), now.data() + 4096, 4096));
        }
    }
}

// An encrypted device: digests and counts see the plain data; a wipe with a byte writes the
// pattern on every chunk (the writer's buffer is never enciphered in place), so reading back
// through the cipher gives the byte everywhere while the file itself holds ciphertext.
TEST_F(BlockHash, EncryptedDevice) {
    zqtest::LogCapture cap;
    const std::string key = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
    std::string file = dir / "enc";
    write_file(file, std::vector<uint8_t>(64 * 1024, 0));
    std::string name = file + "?alg=aes&key=" + key;
    std::vector<uint8_t> plain = pattern(64 * 1024, 12);
    errp e{};
    // When the open fails there is no device to ask for a message, so the reason is collected
    // here.
    bd_dev* dev = bd_open2s(name.c_str(), 0x14, nullptr, &e);
    if (dev == nullptr || dev->cipher == nullptr) {
        bd_close(dev);
        GTEST_SKIP() << "no cipher in this build: " << errp2str(&e);
    }
    ASSERT_EQ(bd_pwrite(dev, plain.data(), plain.size(), 0), static_cast<int64_t>(plain.size()));
    bd_close(dev);
    // The outside tools cannot decipher the device's file, so they get a plain copy.
    std::string plain_file = dir / "enc_plain";
    write_file(plain_file, plain);
    // Proves that the cipher is at work. Without this the digest checks below would also pass on a
    // device that stores plain data.
    EXPECT_NE(read_file(file), plain);

    dev = bd_open2s(name.c_str(), 0x14, nullptr, &e);
    ASSERT_NE(dev, nullptr) << errp2str(&e);
    bd_hash_req req{};
    req.hash_flag = FILE_HASH_SHA256 | FILE_HASH_PMD5;
    req.bs = 4096;
    ASSERT_EQ(bd_hash_init(dev, &req), 0) << bd_strerror(dev);
    for (int64_t off = 0; off < 65536; off += 16384)
        ASSERT_EQ(bd_hash_cal(dev, off, 16384, req.ctx_text, sizeof(req.ctx_text)), 0) << bd_strerror(dev);
    uint8_t d[32];
    ASSERT_EQ(bd_hash_get(dev, FILE_HASH_SHA256, d, sizeof(d)), 0);
    EXPECT_EQ(hex(d, 32), tool_digest(2, plain_file));
    ASSERT_EQ(bd_hash_get(dev, FILE_HASH_PMD5, d, sizeof(d)), 0);
    // The script is given the same 4096-byte blocks and 16384-byte ranges as the job above, and it
    // reads the plain copy.
    EXPECT_EQ(hex(d, 16), expected(6, plain_file, plain, 4096, 16384));

    bd_count_req creq{};
    creq.bs = 4096;
    ASSERT_EQ(bd_count_init(dev, &creq), 0);
    ASSERT_EQ(bd_count_cal(dev, 0, 65536, creq.counts_text, sizeof(creq.counts_text)), 0);
    uint64_t model[256] = {};
    for (uint8_t b : plain) ++model[b];
    for (int v = 0; v < 256; ++v) ASSERT_EQ(dev->bcount->counts[v], model[v]) << v;

    ASSERT_EQ(bd_pwritex_init(dev, 0x3c, 4096), 0);
    // One call covers the whole device with 16 passes of the 4096-byte chunk. Enciphering the
    // buffer in place would spoil it for the chunks after the first.
    EXPECT_EQ(bd_pwritex(dev, 0x3c, 65536, 0), 65536);
    std::vector<uint8_t> back(65536);
    ASSERT_EQ(bd_pread(dev, back.data(), back.size(), 0), 65536);
    for (size_t i = 0; i < back.size(); ++i) ASSERT_EQ(back[i], 0x3c) << i;
    EXPECT_EQ(dev->pwritex->buffer[0], 0x3c);
    EXPECT_EQ(dev->pwritex->buffer[4095], 0x3c);
    bd_close(dev);
    // Read straight from the file, past the cipher, to see what was really stored.
    std::vector<uint8_t> raw = read_file(file);
    ASSERT_EQ(raw.size(), 65536u);
    EXPECT_NE(raw[0], 0x3c);
}

}  // namespace
