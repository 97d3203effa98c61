// Sparse memory disk and the random fill.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "libpal/memory/pal_memory.h"
#include "libpal/utils/pal_utils.h"
#include "support/zqtest.h"

namespace {

// Checks a sparse memory disk and the random fill against results worked out in the tests
// themselves. A disk is an array of page pointers in which null stands for a page never written,
// so the tests follow its allocation by counting the non-null entries. Data goes in through
// mem_disk_pwrit and comes back through mem_disk_pread, while the guard bytes around it must keep
// their old values. The random tests compute the expected words first, then compare the filled
// buffer byte by byte, which makes the order of seeding and drawing part of each check.
constexpr int64_t GiB = int64_t{1} << 30;
constexpr int64_t TiB = int64_t{1} << 40;

// Counts the pages that have storage by scanning the whole pointer table, so a call costs
// page_count steps even when the disk is empty.
int64_t written_pages(const mem_disk* d)
{
    int64_t n = 0;
    for (int64_t i = 0; i < d->page_count; i++) {
        n += d->pages[i] != nullptr;
    }
    return n;
}

// Sizes sit on both sides of each step in page size, and a partial last page counts as a whole
// one: 65537 bytes need 2 pages of 65536. One byte above 2^54 would need 2^30 + 1 pages of 16 MiB,
// so the page doubles to 32 MiB and the count becomes 2^29 + 1. At 2^61 the page would have to be
// 2^31 bytes, which an int32_t cannot hold, and the call fails.
TEST(MemDiskTest, PageGeometryByDiskSize)
{
    struct {
        int64_t size;
        int rc;
        int32_t page_size;
        int64_t page_count;
    } cases[] = {
        {0, 0, 65536, 0},
        {1000, 0, 65536, 1},
        {65536, 0, 65536, 1},
        {65537, 0, 65536, 2},
        {GiB - 1, 0, 65536, 16384},
        {GiB, 0, 262144, 4096},
        {TiB - 1, 0, 262144, 4194304},
        {TiB, 0, 1048576, 1048576},
        {int64_t{1} << 50, 0, 16777216, int64_t{1} << 26},
        {int64_t{1} << 54, 0, 16777216, int64_t{1} << 30},         // exactly at the table limit
        {(int64_t{1} << 54) + 1, 0, 33554432, (int64_t{1} << 29) + 1},
        {int64_t{1} << 60, 0, 1 << 30, int64_t{1} << 30},          // doubled up to 2^30
        {int64_t{1} << 61, -1, 0, 0},
        {INT64_MAX, -1, 0, 0},
        {-1, -1, 0, 0},
    };
    for (auto& c : cases) {
        int32_t ps = 0;
        int64_t pc = 0;
        EXPECT_EQ(mem_disk_geometry(c.size, &ps, &pc), c.rc) << c.size;
        // The outputs are compared after success alone; the zeros in the refused rows are fillers.
        if (c.rc == 0) {
            EXPECT_EQ(ps, c.page_size) << c.size;
            EXPECT_EQ(pc, c.page_count) << c.size;
        }
    }
}

TEST(MemDiskTest, AllocLogsItsPageSizeAndRefusesOversizedDisks)
{
    zqtest::LogCapture cap;
    cap.set_level(LOG2_DBG);
    mem_disk* d = mem_disk_alloc(1000);
    ASSERT_NE(d, nullptr);
    // The disk keeps the exact size asked for and does not round it up to its single 65536-byte
    // page.
    EXPECT_EQ(d->size, 1000);
    EXPECT_EQ(d->page_size, 65536);
    EXPECT_EQ(d->page_count, 1);
    EXPECT_TRUE(cap.contains(LOG2_DBG, "size=1000 disk->page_size=65536"));
    mem_disk_free(d);
    EXPECT_EQ(mem_disk_alloc(int64_t{1} << 61), nullptr);
    EXPECT_TRUE(cap.contains(LOG2_DBG, "size=2305843009213693952 page_size overflow"));
    EXPECT_EQ(mem_disk_alloc(-5), nullptr);
}

TEST(MemDiskTest, HolesReadAsZerosAndOneByteAllocatesOnePage)
{
    mem_disk* d = mem_disk_alloc(GiB);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->page_count, 4096);
    // The 0xCC fill proves that the read really stores zeros for a hole. The range 12345 to 312344
    // crosses the page edge at 262144, so it covers two absent pages.
    std::vector<uint8_t> buf(300000, 0xCC);
    EXPECT_EQ(mem_disk_pread(d, buf.data(), static_cast<int64_t>(buf.size()), 12345), 300000);
    EXPECT_TRUE(mem_is_all_chr(buf.data(), 0, buf.size()));
    EXPECT_EQ(written_pages(d), 0);

    const uint8_t one = 0x77;
    // The byte lands in page 3 at offset 5. The read that follows starts at offset 4, so the zeros
    // on both sides show that a new page starts out cleared.
    EXPECT_EQ(mem_disk_pwrit(d, &one, 1, 262144 * 3 + 5), 1);
    EXPECT_EQ(written_pages(d), 1);
    EXPECT_NE(d->pages[3], nullptr);
    uint8_t back[3] = {1, 1, 1};
    EXPECT_EQ(mem_disk_pread(d, back, 3, 262144 * 3 + 4), 3);
    EXPECT_EQ(back[0], 0);
    EXPECT_EQ(back[1], 0x77);
    EXPECT_EQ(back[2], 0);
    mem_disk_free(d);
}

TEST(MemDiskTest, CrossPageBoundaryJoinsPages)
{
    mem_disk* d = mem_disk_alloc(3 * 65536);
    std::vector<uint8_t> w(60000);
    for (size_t i = 0; i < w.size(); i++) {
        w[i] = static_cast<uint8_t>(i * 31 + 7);
    }
    // The write starts at 64536 and puts 1000 bytes in page 0 and 59000 in page 1; page 2 stays
    // absent.
    EXPECT_EQ(mem_disk_pwrit(d, w.data(), 60000, 65536 - 1000), 60000);
    EXPECT_EQ(written_pages(d), 2);
    std::vector<uint8_t> r(60000);
    EXPECT_EQ(mem_disk_pread(d, r.data(), 60000, 65536 - 1000), 60000);
    EXPECT_EQ(r, w);
    mem_disk_free(d);
}

TEST(MemDiskTest, RangesAtTheEndAndRefusedRequests)
{
    const int64_t size = 100000;
    mem_disk* d = mem_disk_alloc(size);
    uint8_t b[16];
    memset(b, 0xAB, sizeof b);
    struct {
        const char* what;
        int64_t len;
        int64_t off;
    } refused[] = {
        {"offset at the size", 1, size},
        {"offset past the size", 1, size + 10},
        {"negative offset", 1, -1},
        {"negative length", -1, 0},
        {"offset + length overflow", INT64_MAX, size - 1},
        {"most negative offset", 1, INT64_MIN},
    };
    for (auto& c : refused) {
        EXPECT_EQ(mem_disk_pread(d, b, c.len, c.off), -1) << c.what;
        EXPECT_EQ(mem_disk_pwrit(d, b, c.len, c.off), -1) << c.what;
    }
    // A refused write must fail before it allocates anything, otherwise a page would show up here.
    EXPECT_EQ(written_pages(d), 0);

    // 10 bytes at size - 4: 4 are written, the call reports 10.
    uint8_t ten[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    EXPECT_EQ(mem_disk_pwrit(d, ten, 10, size - 4), 10);
    uint8_t back[10];
    memset(back, 0xEE, sizeof back);
    EXPECT_EQ(mem_disk_pread(d, back, 10, size - 4), 10);
    EXPECT_EQ(memcmp(back, ten, 4), 0);
    EXPECT_EQ(back[4], 0xEE);  // nothing beyond the disk is touched
    EXPECT_EQ(mem_disk_pread(d, back, 0, 0), 0);
    mem_disk_free(d);
}

// Random writes and reads against a flat vector; only touched pages are allocated.
TEST(MemDiskTest, RandomAccessMatchesFlatModel)
{
    std::mt19937_64 rng(42);
    const int64_t size = 20 * 65536 + 777;
    mem_disk* d = mem_disk_alloc(size);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->page_count, 21);
    // The flat model starts as zeros because unwritten pages read as zeros.
    std::vector<uint8_t> model(static_cast<size_t>(size), 0);
    std::vector<bool> touched(21, false);
    for (int i = 0; i < 400; i++) {
        int64_t off = static_cast<int64_t>(rng() % static_cast<uint64_t>(size));
        int64_t len = static_cast<int64_t>(rng() % 150000);
        // The end is clamped to the disk for the model, while the calls are still expected to
        // return the full len.
        int64_t end = std::min(off + len, size);
        std::vector<uint8_t> buf(static_cast<size_t>(len));
        if (rng() % 2 == 0) {
            for (auto& x : buf) {
                x = static_cast<uint8_t>(rng());
            }
            ASSERT_EQ(mem_disk_pwrit(d, buf.data(), len, off), len);
            std::copy(buf.begin(), buf.begin() + (end - off), model.begin() + off);
            // The last page is found from end - 1, so a write that stops exactly on a page edge
            // does not mark the next page. With off 65535 and len 2 the loop marks pages 0 and 1.
            // A zero length gives off == end and marks none.
            for (int64_t p = off / 65536; off < end && p <= (end - 1) / 65536; p++) {
                touched[static_cast<size_t>(p)] = true;
            }
        } else {
            ASSERT_EQ(mem_disk_pread(d, buf.data(), len, off), len);
            ASSERT_TRUE(std::equal(buf.begin(), buf.begin() + (end - off), model.begin() + off));
        }
        int64_t want = std::count(touched.begin(), touched.end(), true);
        // Checked after reads as well as writes, so a read that allocated a page for a hole would
        // fail here.
        ASSERT_EQ(written_pages(d), want);
    }
    mem_disk_free(d);
}

TEST(MemDiskTest, TerabyteDiskWritesNearItsEnd)
{
    mem_disk* d = mem_disk_alloc(TiB);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->page_count, 1048576);
    const char msg[] = "end of the terabyte";
    // The text takes 20 bytes with its NUL and ends on the last byte of the disk, inside page
    // 1048575. Offsets this large need 64-bit arithmetic all the way through.
    EXPECT_EQ(mem_disk_pwrit(d, msg, sizeof msg, TiB - static_cast<int64_t>(sizeof msg)),
              static_cast<int64_t>(sizeof msg));
    char back[sizeof msg] = {};
    EXPECT_EQ(mem_disk_pread(d, back, sizeof back, TiB - static_cast<int64_t>(sizeof back)),
              static_cast<int64_t>(sizeof back));
    EXPECT_STREQ(back, msg);
    EXPECT_EQ(written_pages(d), 1);
    mem_disk_free(d);
}

// ---- random fill ----

uint64_t xorshift_step(uint64_t& x)
{
    // Advances the caller's state in place and returns the new state as the output word. The order
    // of the three shifts fixes the sequence, and a state of zero would stay zero for good.
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    return x;
}

TEST(MemoryRandomTest, ThirteenBytesAreOneWordAndFiveLowBytesOfTheNext)
{
    pl_rand_seed(1000);  // this thread's state becomes 999
    uint64_t x = 999;
    // Both words are drawn from the local copy of the state before the fill, in the order in which
    // the fill has to use them.
    uint64_t w1 = xorshift_step(x);
    uint64_t w2 = xorshift_step(x);
    uint8_t buf[16];
    memset(buf, 0xEE, sizeof buf);
    EXPECT_EQ(memory_random(buf, 13), 13);
    EXPECT_EQ(memcmp(buf, &w1, 8), 0);
    for (int i = 0; i < 5; i++) {
        // The low byte comes first, so byte 8 is w2 & 0xFF and byte 12 is bits 32 to 39. The three
        // high bytes of w2 are dropped, not kept for a later call.
        EXPECT_EQ(buf[8 + i], static_cast<uint8_t>(w2 >> (8 * i))) << i;
    }
    EXPECT_EQ(buf[13], 0xEE);
    EXPECT_EQ(buf[15], 0xEE);
    // The next fill continues the sequence.
    uint64_t w3 = xorshift_step(x);
    uint64_t got;
    EXPECT_EQ(memory_random(&got, 8), 8);
    EXPECT_EQ(got, w3);
}

TEST(MemoryRandomTest, OtherModesUseTheRandGenerator)
{
    srand(77);
    uint64_t a = pl_rand64();
    uint64_t b = pl_rand64();
    // Seeding again with the same value rewinds the generator, so the fill has to draw the same
    // two words as a and b: all 8 bytes of a, then 4 of b.
    srand(77);
    uint8_t buf[12];
    EXPECT_EQ(memory_random_imp(3, buf, 12), 12);
    EXPECT_EQ(memcmp(buf, &a, 8), 0);
    EXPECT_EQ(memcmp(buf + 8, &b, 4), 0);
}

TEST(MemoryRandomTest, NullBufferAndEmptyFill)
{
    zqtest::LogCapture cap;
    EXPECT_EQ(memory_random(nullptr, 8), -1);
    EXPECT_TRUE(cap.contains("expr[buf]: chk_assert failed"));
    uint8_t b = 0x11;
    // An empty fill succeeds and leaves the byte alone, whereas a null buffer or a negative length
    // is an error.
    EXPECT_EQ(memory_random(&b, 0), 0);
    EXPECT_EQ(b, 0x11);
    EXPECT_EQ(memory_random(&b, -1), -1);
}

}  // namespace
