// zqi cache devices through the block layer, against a model (the source with the written
// bytes laid over it): random aligned reads and writes across blocks in file and memory mode,
// reopened by URL and from the description, the source never changed; the cache file checked
// by an independent Python parser (zqi_oracle.py); the refusals; descriptions and names.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "libblock/block.h"
#include "libpal/basic/pal_err.h"
#include "libpal/memory/pal_memory.h"
#include "libzqi/zqi.h"
#include "lib/libblock/block_test_util.h"
#include "support/zqtest.h"

namespace {

using blktest::read_file;
using blktest::TempDir;
using blktest::write_file;

constexpr int32_t k_rw = BD_O_RDWR | BD_O_PROBE;
constexpr int32_t k_ro = BD_O_RDONLY | BD_O_PROBE;
// The file's arithmetic treats this as the cache block size too: offsets near block ends, the
// table entry count and the expected cache sizes all use it, and the first test checks that the
// header's block size field equals ZQI_BLOCK_SIZE.
constexpr uint64_t k_mib = 1 << 20;
// A multiple of neither 1 MiB nor 512.
constexpr uint64_t k_src_size = 3 * k_mib + 77777;

// The same seed gives the same bytes, so a failing round can be repeated. Each byte is the low
// eight bits of one generator output.
std::vector<uint8_t> random_bytes(size_t n, uint32_t seed) {
    std::mt19937 g(seed);
    std::vector<uint8_t> v(n);
    for (auto& b : v) b = static_cast<uint8_t>(g());
    return v;
}

std::string slurp(const std::string& p) {
    auto v = read_file(p);
    return std::string(v.begin(), v.end());
}

// Runs the command through the shell with stderr merged into the output. The result is the wait
// status from pclose, not the plain exit code, so callers only compare it with 0; -1 means the
// pipe could not be opened. The output is read to its end before pclose, so a talkative child does
// not block on a full pipe.
int run(const std::string& cmd, std::string* out = nullptr) {
    FILE* p = popen((cmd + " 2>&1").c_str(), "r");
    if (p == nullptr) return -1;
    char b[4096];
    size_t n;
    std::string s;
    while ((n = fread(b, 1, sizeof(b), p)) > 0) s.append(b, n);
    if (out != nullptr) *out = s;
    return pclose(p);
}

std::string oracle() { return std::string(ZQ_SOURCE_DIR) + "/tests/lib/libzqi/zqi_oracle.py"; }

// Each test gets a fresh fixture: its own directory holding one source image of the same 3,223,505
// bytes. orig_ keeps those bytes for comparison with the file afterwards, while tests that write
// lay their data over a separate model copy.
class ZqiCache : public ::testing::Test {
protected:
    static void SetUpTestSuite() { bd_init(); }
    void SetUp() override {
        src_ = dir_ / "disk.img";
        orig_ = random_bytes(k_src_size, 1);
        write_file(src_, orig_);
    }
    // Without an error argument the details go into a local that is dropped, so such callers see
    // only the null result. Callers that check the code must pass their own errp.
    bd_dev* open(const std::string& name, int32_t flags = k_rw, errp* e = nullptr) {
        errp local{};
        return bd_open2s(name.c_str(), flags, nullptr, e != nullptr ? e : &local);
    }
    // Random reads and writes, each a whole number of sectors or ending at the source's end;
    // some cross block boundaries. Every read is compared with the model.
    void exercise(bd_dev* dev, std::vector<uint8_t>& model, uint32_t seed, int rounds) {
        std::mt19937 g(seed);
        std::vector<uint8_t> buf;
        for (int i = 0; i < rounds; ++i) {
            // 3,223,505 / 512 is 6295 whole sectors, so the highest start is sector 6294 and at
            // least one full sector lies between the start and the source's end.
            uint64_t off = (g() % (k_src_size / 512)) * 512;
            // Starts zero to three sectors before the end of block 0, 1 or 2. For example, 1 MiB -
            // 1536 with a length of 2048 puts 1536 bytes in block 0 and 512 in block 1. With zero
            // sectors the request starts exactly on the boundary.
            if (i % 5 == 0) off = ((g() % 3) + 1) * k_mib - 512 * (g() % 4);  // across a block end
            // At most 600 sectors, or 307,200 bytes, which is less than a block, so such a request
            // touches at most two blocks. Only the stretch to the source's end below can cover
            // more.
            uint64_t len = (1 + g() % 600) * 512;
            // This yields the lengths that are not whole sectors: the source ends 465 bytes into
            // its last sector, and an aligned start that runs to the end always includes that
            // tail. Round 0 matches both this rule and the block-end rule.
            if (off + len > k_src_size || i % 11 == 0) len = k_src_size - off;  // up to the end
            SCOPED_TRACE("off=" + std::to_string(off) + " len=" + std::to_string(len));
            if (g() % 2 == 0) {
                auto d = random_bytes(len, g());
                // A fatal assertion leaves only this helper, not the test that called it. The
                // model is changed after the write has reported its full length, so it never holds
                // bytes that the device did not accept.
                ASSERT_EQ(bd_pwrite(dev, d.data(), len, static_cast<int64_t>(off)), static_cast<int64_t>(len));
                std::copy(d.begin(), d.end(), model.begin() + static_cast<long>(off));
            } else {
                // Refilled before each read, so bytes the device fails to fill show up as 0xee and
                // not as correct data left from an earlier round.
                buf.assign(len, 0xee);
                ASSERT_EQ(bd_pread(dev, buf.data(), len, static_cast<int64_t>(off)), static_cast<int64_t>(len));
                ASSERT_TRUE(std::equal(buf.begin(), buf.end(), model.begin() + static_cast<long>(off)));
            }
        }
    }
    void expect_reads(bd_dev* dev, const std::vector<uint8_t>& model) {
        // The buffer is 4096 bytes longer than the source, so the read must be cut at the device's
        // end and return the source size. The extra bytes are dropped before comparing, because
        // vector equality also compares sizes.
        std::vector<uint8_t> all(model.size() + 4096, 0xee);
        ASSERT_EQ(bd_pread(dev, all.data(), all.size(), 0), static_cast<int64_t>(model.size()));
        all.resize(model.size());
        EXPECT_TRUE(all == model);
    }
    // Checks the cache without using the library: the script combines cache and source into
    // oracle.out, which must equal the model. Callers close the device first. The division
    // operator binds tighter than the plus signs, so the output path is formed before it is
    // appended.
    void expect_oracle(const std::string& cache, const std::vector<uint8_t>& model) {
        std::string out;
        ASSERT_EQ(run("python3 " + oracle() + " " + cache + " " + src_ + " " + dir_ / "oracle.out", &out), 0) << out;
        EXPECT_TRUE(read_file(dir_ / "oracle.out") == model);
    }

    TempDir dir_;
    std::string src_;
    std::vector<uint8_t> orig_;
};

TEST_F(ZqiCache, FileCacheFollowsTheModelAndReopensByUrlAndDescription) {
    const std::string cache = dir_ / "c.cache";
    std::vector<uint8_t> model = orig_;
    bd_dev* dev = open(src_ + "?wcache=" + cache);
    ASSERT_NE(dev, nullptr);
    EXPECT_EQ(dev->drv->type, BD_DRV_ZQI);
    // The size is the source's exact byte count, rounded neither to a sector nor to a block.
    EXPECT_EQ(bd_get_size(dev), static_cast<int64_t>(k_src_size));
    bd_info info{};
    ASSERT_EQ(bd_get_info(dev, &info), 0);
    EXPECT_EQ(info.kind, BD_KIND_FIXED);
    EXPECT_STREQ(info.size_type_name, "fixed size type");
    EXPECT_STREQ(info.type_name, "zqi");
    EXPECT_EQ(bd_can_reopen(dev), 1);
    // Nothing stored yet: an empty cache file.
    EXPECT_EQ(std::filesystem::file_size(cache), 0u);
    // The sessions of this test use different seeds but carry one model forward, so each reopen
    // must also return what the earlier sessions wrote.
    exercise(dev, model, 2, 60);
    EXPECT_EQ(bd_sync(dev), 0);
    EXPECT_EQ(bd_close(dev), 0);
    EXPECT_TRUE(read_file(src_) == orig_);
    expect_oracle(cache, model);
    // Header fields checked here: magic at 0, block size at 12, source size at 16. The block table
    // starts at 24 with one 8-byte entry per block.
    auto c = read_file(cache);
    EXPECT_EQ(std::memcmp(c.data(), "ZQI0", 4), 0);
    EXPECT_EQ(mem_get_u32(0, c.data(), 12), ZQI_BLOCK_SIZE);
    EXPECT_EQ(mem_get_u64(0, c.data(), 16), k_src_size);
    // All permission bits are compared for equality, so any group or other access fails the check
    // as well as a missing owner bit.
    EXPECT_EQ((std::filesystem::status(cache).permissions() & std::filesystem::perms::all),
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

    dev = open(src_ + "?wcache=" + cache);
    ASSERT_NE(dev, nullptr);
    expect_reads(dev, model);
    exercise(dev, model, 3, 30);
    bd_close(dev);

    // The description beside the cache: same base name, ".zqi".
    const std::string desc = dir_ / "c.zqi";
    ASSERT_TRUE(std::filesystem::exists(desc));
    // The source is written with its full path and without the query, the cache by base name only.
    // The reopen that follows therefore has to find the cache beside the description, not in the
    // working directory.
    EXPECT_EQ(slurp(desc), "[base]\ntype=cache_wfile\n\n[cache_wfile]\nraw_file=" + src_ + "\ncache_file=c.cache\n");
    dev = open(desc);
    ASSERT_NE(dev, nullptr);
    EXPECT_EQ(dev->drv->type, BD_DRV_ZQI);
    expect_reads(dev, model);
    exercise(dev, model, 4, 30);
    bd_close(dev);
    dev = open(desc, k_ro);
    ASSERT_NE(dev, nullptr);
    expect_reads(dev, model);
    bd_close(dev);
    EXPECT_TRUE(read_file(src_) == orig_);
    expect_oracle(cache, model);
}

TEST_F(ZqiCache, MemoryCacheFollowsTheModelAndIsVolatile) {
    std::vector<uint8_t> model = orig_;
    bd_dev* dev = open(src_ + "?wcache=memory");
    ASSERT_NE(dev, nullptr);
    exercise(dev, model, 5, 60);
    expect_reads(dev, model);
    // The written blocks live only as long as the device, so closing and reopening would lose
    // them. Sync still succeeds although there is no file to flush.
    EXPECT_EQ(bd_can_reopen(dev), 0);
    EXPECT_EQ(bd_sync(dev), 0);
    bd_close(dev);
    EXPECT_TRUE(read_file(src_) == orig_);
    // No file and no description.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_.path()), std::filesystem::directory_iterator{}), 1);
}

TEST_F(ZqiCache, AWriteIntoAnUncachedBlockCopiesTheWholeBlockFirst) {
    const std::string cache = dir_ / "w.cache";
    bd_dev* dev = open(src_ + "?wcache=" + cache);
    ASSERT_NE(dev, nullptr);
    auto d = random_bytes(512, 6);
    // One sector, the second of block 1, so the rest of that block can only come from the source.
    ASSERT_EQ(bd_pwrite(dev, d.data(), 512, k_mib + 512), 512);
    bd_close(dev);
    auto c = read_file(cache);
    // Rounds up: three full blocks and a last one of 77,777 bytes give 4 entries. The file must
    // then be 24 + 32 + 1,048,576 = 1,048,632 bytes, since just one block is stored.
    const uint64_t count = (k_src_size + k_mib - 1) / k_mib;
    ASSERT_EQ(c.size(), 24 + 8 * count + k_mib);
    EXPECT_EQ(mem_get_u64(0, c.data(), 24 + 8), 24 + 8 * count);  // block 1, right after the table
    // A zero entry means the block is not in the cache. It cannot be confused with a stored block,
    // whose offset is at least 56, the end of the table.
    EXPECT_EQ(mem_get_u64(0, c.data(), 24), 0u);
    std::vector<uint8_t> model = orig_;
    std::copy(d.begin(), d.end(), model.begin() + static_cast<long>(k_mib + 512));
    // Compares all of block 1 as stored, both the new sector and the source bytes copied around
    // it.
    EXPECT_TRUE(std::equal(model.begin() + k_mib, model.begin() + 2 * k_mib, c.begin() + static_cast<long>(24 + 8 * count)));
    expect_oracle(cache, model);
}

TEST_F(ZqiCache, ReadCachingStopsAtItsBoundAndReadOnlyOpensStoreNothing) {
    const std::string cache = dir_ / "r.cache";
    std::vector<uint8_t> buf(k_src_size);
    // Read caching is on, but the limit leaves room for one block. The four reads below must all
    // return their full length even after the cache has stopped growing.
    bd_dev* dev = open(src_ + "?wcache=" + cache + "&wcache_read=1&wcache_max_size=1M");
    ASSERT_NE(dev, nullptr);
    for (uint64_t at = 0; at < k_src_size; at += k_mib) {
        const uint64_t n = std::min<uint64_t>(k_mib, k_src_size - at);
        ASSERT_EQ(bd_pread(dev, buf.data(), n, static_cast<int64_t>(at)), static_cast<int64_t>(n));
    }
    bd_close(dev);
    std::string out;
    ASSERT_EQ(run("python3 " + oracle() + " " + cache + " " + src_ + " " + dir_ / "o", &out), 0) << out;
    // The comma is part of the pattern, so a count such as 10 does not match.
    EXPECT_NE(out.find("\"blocks\": 1,"), std::string::npos) << out;

    const std::string cache2 = dir_ / "r2.cache";
    // Read caching is requested here too, but a read-only open must not even create the cache
    // file.
    dev = open(src_ + "?wcache=" + cache2 + "&wcache_read=1", k_ro);
    ASSERT_NE(dev, nullptr);
    ASSERT_EQ(bd_pread(dev, buf.data(), k_mib, 0), static_cast<int64_t>(k_mib));
    EXPECT_EQ(bd_pwrite(dev, buf.data(), 512, 0), -1);
    bd_close(dev);
    EXPECT_FALSE(std::filesystem::exists(cache2));
}

TEST_F(ZqiCache, DefaultNameIsTheCrcOfTheNameInTheCacheDirectory) {
    char name[64];
    ASSERT_EQ(zqi_default_cache_name("abc", name, sizeof(name)), 0);
    EXPECT_STREQ(name, "352441c2.cache");
    // The name needs 15 bytes: eight hex digits, ".cache" and the terminator. Ten is too few and
    // gives -2.
    EXPECT_EQ(zqi_default_cache_name("abc", name, 10), -2);
    bd_cache_name_arg a{"abc", name, sizeof(name)};
    // The name depends on no open device, so the request works with a null one and must give the
    // same result as the direct call.
    EXPECT_EQ(bd_ioctl(nullptr, BLOCK_GET_CACHE_NAME, &a, sizeof(a)), 0);
    EXPECT_STREQ(name, "352441c2.cache");

    // The test does not create this directory, so finding the cache inside it later also shows
    // that the open made it.
    const std::string cdir = dir_ / "cachedir";
    setenv("ZQ_CACHE", cdir.c_str(), 1);
    const std::string given = src_ + "?wcache=";
    bd_dev* dev = open(given);
    // Unset before the assertion, so a failed open does not leave the variable set for later tests
    // in the same process.
    unsetenv("ZQ_CACHE");
    ASSERT_NE(dev, nullptr);
    auto d = random_bytes(4096, 7);
    ASSERT_EQ(bd_pwrite(dev, d.data(), d.size(), 0), 4096);
    bd_close(dev);
    // The checksum covers the name exactly as passed to open, including "?wcache=", not just the
    // source path.
    ASSERT_EQ(zqi_default_cache_name(given.c_str(), name, sizeof(name)), 0);
    EXPECT_TRUE(std::filesystem::exists(cdir + "/" + name));
    std::string base(name);
    // Removes the six characters of ".cache", leaving the eight hex digits that the description
    // shares.
    base = base.substr(0, base.size() - 6);
    EXPECT_TRUE(std::filesystem::exists(cdir + "/" + base + ".zqi"));
}

TEST_F(ZqiCache, DescriptionsKeepNoSecretsAndOnlyWhatReadsBack) {
    zqtest::LogCapture cap;
    // A cipher on the device: the description and the source name lose alg and key; a
    // relative source becomes absolute; only the last component's extension changes.
    const std::string key = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
    // The directory name has a dot and the cache name has none. Replacing from the last dot of the
    // whole path would give d.zqi instead of d.v1/cache.zqi.
    std::filesystem::create_directory(dir_ / "d.v1");
    const std::string cwd = std::filesystem::current_path().string();
    std::filesystem::current_path(dir_.path());
    bd_dev* dev = open("disk.img?alg=aes&key=" + key + "&wcache=" + dir_ / "d.v1/cache");
    // The working directory belongs to the whole process, so it is restored before an assertion
    // can end the test.
    std::filesystem::current_path(cwd);
    ASSERT_NE(dev, nullptr);
    bd_close(dev);
    const std::string desc = slurp(dir_ / "d.v1/cache.zqi");
    EXPECT_EQ(desc, "[base]\ntype=cache_wfile\n\n[cache_wfile]\nraw_file=" + src_ + "\ncache_file=cache\n");
    EXPECT_FALSE(cap.contains(key));
    EXPECT_EQ((std::filesystem::status(dir_ / "d.v1/cache.zqi").permissions() & std::filesystem::perms::all),
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

    // In these rows the device itself must open and work. Only the description is withheld, and an
    // error line has to name the reason.
    struct Case {
        const char* name;
        std::string query;
        const char* why;
    } cases[] = {
        {"password", "&password=secret", "password"},
        {"double_quote", "&x=a\"b", "double quote"},
        {"leading_single_quote_in_cache_name", "", "single quote"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Without this, a message logged for an earlier row could satisfy the check for this one.
        cap.clear();
        // This row puts the awkward character into the cache's file name, while the others put
        // theirs into the query.
        const std::string cache = std::string(c.name) == "leading_single_quote_in_cache_name"
                                      ? dir_ / "'q.cache"
                                      : dir_ / (std::string(c.name) + ".cache");
        dev = open(src_ + "?wcache=" + cache + c.query);
        ASSERT_NE(dev, nullptr);
        bd_close(dev);
        std::string d = cache.substr(0, cache.rfind('.')) + ".zqi";
        EXPECT_FALSE(std::filesystem::exists(d));
        EXPECT_TRUE(cap.contains(LOG2_ERR, c.why)) << cap.text();
        EXPECT_FALSE(cap.contains("secret"));
    }
}

// The zqi device deciphers once: the source is read as stored.
TEST_F(ZqiCache, TheCipherBelongsToTheDevice) {
    const std::string key = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
    std::vector<uint8_t> direct(k_mib), cached(k_mib);
    bd_dev* a = open(src_ + "?alg=aes&key=" + key, k_ro);
    ASSERT_NE(a, nullptr);
    // The range starts at 4096 and is 1 MiB long, so it ends 4096 bytes into block 1 and the
    // cached read has to join two blocks.
    ASSERT_EQ(bd_pread(a, direct.data(), k_mib, 4096), static_cast<int64_t>(k_mib));
    bd_close(a);
    bd_dev* b = open(src_ + "?alg=aes&key=" + key + "&wcache=memory", k_ro);
    ASSERT_NE(b, nullptr);
    ASSERT_EQ(bd_pread(b, cached.data(), k_mib, 4096), static_cast<int64_t>(k_mib));
    bd_close(b);
    EXPECT_TRUE(direct == cached);
    // Guards the comparison above: if the cipher options were ignored on both devices, the two
    // reads would still agree, but they would equal the stored bytes.
    EXPECT_FALSE(direct == std::vector<uint8_t>(orig_.begin() + 4096, orig_.begin() + 4096 + k_mib));
}

TEST_F(ZqiCache, Refusals) {
    // A valid cache to damage.
    const std::string good = dir_ / "good.cache";
    {
        // Stores blocks 0 and 2, giving a cache of 56 bytes plus two blocks. Two entries are
        // needed for the row that makes them point to the same place.
        bd_dev* dev = open(src_ + "?wcache=" + good);
        ASSERT_NE(dev, nullptr);
        auto d = random_bytes(8192, 8);
        ASSERT_EQ(bd_pwrite(dev, d.data(), d.size(), 0), 8192);
        ASSERT_EQ(bd_pwrite(dev, d.data(), d.size(), 2 * k_mib), 8192);
        bd_close(dev);
    }
    const auto gc = read_file(good);
    // End of the table: a 24-byte header and four entries, so 56. Valid block offsets are 56 plus
    // a whole number of blocks, and the entry rows break this by pointing inside the table, 512
    // bytes off, beyond the file, or at a block already in use.
    const uint64_t tend = 24 + 8 * 4;
    {
        std::ofstream o(dir_ / "other.zqi");
        o << "[base]\ntype=x\n";
    }
    {
        std::ofstream o(dir_ / "self.zqi");
        o << "[base]\ntype=cache_wfile\n[cache_wfile]\nraw_file=self.zqi\ncache_file=s.cache\n";
    }
    // The link's target does not exist. The check after the loop makes sure that the refused open
    // did not create it through the link.
    std::filesystem::create_symlink(dir_ / "elsewhere", dir_ / "link.cache");
    // The encoded percent signs decode to a reference to this variable. The text in the URL is
    // about 2,000 characters, but it grows to 5,000 once expanded, so the limit has to hold after
    // expansion too.
    setenv("ZQI_TEST_LONG", std::string(3000, 'b').c_str(), 1);
    struct Case {
        const char* name;
        std::string text;
        int32_t code;
        uint32_t patch_off;  // 0: no patch of the good cache
        uint64_t patch_val;
        int width;
    } cases[] = {
        {"cache_is_the_source", src_ + "?wcache=" + src_, -2, 0, 0, 0},
        {"cache_ends_with_zqi", src_ + "?wcache=" + dir_ / "x.zqi", -2, 0, 0, 0},
        {"wcache_too_long", src_ + "?wcache=" + std::string(5000, 'a'), -2, 0, 0, 0},
        {"expanded_too_long", src_ + "?wcache=%25ZQI_TEST_LONG%25" + std::string(2000, 'x'), -2, 0, 0, 0},
        {"other_type", dir_ / "other.zqi", -2, 0, 0, 0},
        {"description_naming_itself", dir_ / "self.zqi", -2, 0, 0, 0},
        {"final_symlink", src_ + "?wcache=" + dir_ / "link.cache", 0, 0, 0, 0},
        {"bad_magic", "", -3, 0, 0x31313131, 4},
        {"sector_size_3", "", -147, 8, 3, 4},
        {"block_size_not_sector_multiple", "", -147, 12, 4096 + 512 + 1, 4},
        {"block_size_below_4k", "", -147, 12, 2048, 4},
        {"block_size_above_64m", "", -147, 12, 128u << 20, 4},
        {"file_size_mismatch", "", -11, 16, k_src_size + 512, 8},
        {"cut_in_the_header", "", -147, 0, 20, 0},
        {"cut_in_the_table", "", -147, 0, 40, 0},
        {"entry_inside_table", "", -147, 24, 24, 8},
        {"entry_not_whole_blocks_in", "", -147, 24, tend + 512, 8},
        {"entry_past_the_file", "", -147, 24, tend + 5 * k_mib, 8},
        {"entries_equal", "", -147, 24 + 16, tend, 8},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        zqtest::LogCapture cap;
        std::string text = c.text;
        // Rows without a text open a damaged copy of the good cache. Width 0 cuts the file to
        // patch_val bytes; 4 and 8 overwrite that many bytes at patch_off, and offset 0 is a real
        // patch there, as in the magic row. A cut at 20 ends inside the header, one at 40 leaves
        // two of the four entries.
        if (text.empty()) {
            // Copied anew for each row, so only one thing is wrong at a time and the code can be
            // tied to it.
            auto f = gc;
            if (c.width == 0)
                f.resize(c.patch_val);
            else if (c.width == 4)
                mem_set_u32(0, f.data(), c.patch_off, static_cast<uint32_t>(c.patch_val));
            else
                mem_set_u64(0, f.data(), c.patch_off, c.patch_val);
            write_file(dir_ / "bad.cache", f);
            text = src_ + "?wcache=" + dir_ / "bad.cache";
        }
        errp e{};
        bd_dev* dev = open(text, k_rw, &e);
        EXPECT_EQ(dev, nullptr);
        // A zero in the table means that the open must fail but its code is not pinned.
        if (c.code != 0) {
            EXPECT_EQ(e.code, c.code) << errp2str(&e);
        }
        // The expectation above does not stop the loop, so a device that opened by mistake is
        // closed before the next row reuses the file.
        if (dev != nullptr) {
            bd_close(dev);
        }
    }
    EXPECT_TRUE(read_file(src_) == orig_);
    EXPECT_FALSE(std::filesystem::exists(dir_ / "elsewhere"));

    // The source grew by a sector since the cache was made.
    auto grown = orig_;
    // The header mismatch from the other side: here the cache is intact and the source changes,
    // from 3,223,505 to 3,224,017 bytes. The code is the same -11 as for the patched size field.
    grown.resize(k_src_size + 512);
    write_file(src_, grown);
    errp e{};
    EXPECT_EQ(open(src_ + "?wcache=" + good, k_rw, &e), nullptr);
    EXPECT_EQ(e.code, -11);
    write_file(src_, orig_);

    // Unaligned offsets and lengths; a length that ends at the source's end is fine.
    bd_dev* dev = open(src_ + "?wcache=memory");
    ASSERT_NE(dev, nullptr);
    std::vector<uint8_t> b(4096);
    EXPECT_EQ(bd_pread(dev, b.data(), 512, 100), -1);
    EXPECT_EQ(bd_errno(dev), -2);
    EXPECT_EQ(bd_pwrite(dev, b.data(), 1000, 0), -1);
    // Starts at 3,223,040 and reads the last 465 bytes. The length is not a whole sector, but it
    // is accepted because it ends exactly at the source's end.
    EXPECT_EQ(bd_pread(dev, b.data(), k_src_size % 512, static_cast<int64_t>(k_src_size / 512 * 512)),
              static_cast<int64_t>(k_src_size % 512));
    EXPECT_EQ(bd_pwrite(dev, b.data(), k_src_size % 512, static_cast<int64_t>(k_src_size / 512 * 512)),
              static_cast<int64_t>(k_src_size % 512));
    bd_close(dev);
}

// Access is shared among readers and exclusive for a writer: an open writer keeps out both kinds,
// and open readers keep out a writer. Each refusal gives -116, and closing the holder frees the
// cache.
TEST_F(ZqiCache, OneWriterAtATime) {
    const std::string cache = dir_ / "l.cache";
    bd_dev* w = open(src_ + "?wcache=" + cache);
    ASSERT_NE(w, nullptr);
    auto d = random_bytes(4096, 9);
    ASSERT_EQ(bd_pwrite(w, d.data(), d.size(), 0), 4096);
    struct Case {
        const char* name;
        int32_t flags;
    } cases[] = {{"second_writer", k_rw}, {"reader_while_writing", k_ro}};
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        errp e{};
        EXPECT_EQ(open(src_ + "?wcache=" + cache, c.flags, &e), nullptr);
        EXPECT_EQ(e.code, -116);
    }
    bd_close(w);
    bd_dev* r1 = open(src_ + "?wcache=" + cache, k_ro);
    bd_dev* r2 = open(src_ + "?wcache=" + cache, k_ro);
    EXPECT_NE(r1, nullptr);
    EXPECT_NE(r2, nullptr);
    errp e{};
    EXPECT_EQ(open(src_ + "?wcache=" + cache, k_rw, &e), nullptr);
    EXPECT_EQ(e.code, -116);
    bd_close(r1);
    bd_close(r2);
}

// Only names are probed and none of these files is created, so the choice must come from the text
// and the open flags. A wcache option decides over scheme and extension; without it the name must
// end in .zqi, in either case, and the http row still goes elsewhere.
TEST(ZqiProbe, WcacheOnAnyNameAndZqiDescriptions) {
    // This test does not use the fixture, so it must do the set-up itself to work when run alone.
    bd_init();
    struct Case {
        const char* name;
        int32_t oflag;
        bool zqi;
    } cases[] = {
        {"/tmp/d.img?wcache=x", BD_O_RDONLY, true},
        {"zqp://u@h/d.img?wcache=", BD_O_RDONLY, true},
        {"/tmp/d.vmdk?wcache=memory", BD_O_RDWR, true},
        {"/tmp/d.zqi", BD_O_RDONLY, true},
        {"/tmp/d.ZQI", BD_O_RDWR, true},
        {"/tmp/d.img", BD_O_RDWR, false},
        {"/tmp/d.zqi.img", BD_O_RDONLY, false},
        {"http://h/d.zqi", BD_O_RDONLY, false},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        bd_drv* d = bd_probe_drv(c.name, c.oflag);
        ASSERT_NE(d, nullptr);
        // Compares two booleans, so a row fails both when zqi is missed and when it claims a name
        // that belongs to another driver.
        EXPECT_EQ(std::string(d->name) == "zqi", c.zqi) << d->name;
    }
}

}  // namespace
