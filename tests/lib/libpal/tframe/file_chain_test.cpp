// Extent chain: run collection, read and write passes direct and in packed batches over an
// in-memory device served by the chain's own server routines, the batching boundaries, the
// re-asking of entries a short reply left out, refusal of malformed replies and requests, stops
// and device errors, and a randomised model of sync and diff.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "libpal/basic/pal_err.h"
#include "libpal/memory/mem_diff.h"
#include "libpal/memory/pal_memory.h"
#include "libpal/tframe/file_chain.h"
#include "support/zqtest.h"

namespace {

// A device in memory. Its packed requests are answered by the chain's server routines over the
// same bytes; a test may tamper with the server's answer.
struct mem_dev {
    std::vector<uint8_t> data;
    // Calls made by the chain itself. The accesses the server routines make while answering a
    // packed request are not counted here.
    int preads = 0, pwrites = 0, cpreads = 0, cpwrites = 0;
    // A request is recorded on arrival; a reply size is recorded after tampering and only when the
    // call succeeded.
    std::vector<uint64_t> req_sizes, reply_sizes;
    // Server-side read of the file: returns this many bytes at most for the given offset once.
    int64_t short_at = -1;
    int64_t short_len = 0;
    int64_t fail_at = -1;  // reads and writes touching this offset fail
    // Gets the whole reply buffer and the length of the honest answer, and returns the length to
    // report, which may be larger than the buffer.
    std::function<int64_t(std::vector<uint8_t>& reply, int64_t len)> tamper;

    // The content depends on size and seed alone, so two devices with the same seed agree over
    // their common length.
    explicit mem_dev(size_t n, uint32_t seed = 1) : data(n) {
        std::mt19937 g(seed);
        for (auto& b : data) b = static_cast<uint8_t>(g());
    }
};

// The range is half open: an offset equal to off + len is not touched, and a zero length touches
// nothing.
bool touches(const mem_dev* d, uint64_t len, uint64_t off) {
    return d->fail_at >= 0 && static_cast<uint64_t>(d->fail_at) >= off && static_cast<uint64_t>(d->fail_at) < off + len;
}

// Used both by direct reads and by the server routines. The failure check comes before the end
// check and the clipping. The short read works once: short_at is cleared when it applies, so
// asking again for the same offset returns the full amount.
int64_t file_pread(void* user, void* buf, uint64_t len, uint64_t off) {
    auto* d = static_cast<mem_dev*>(user);
    if (touches(d, len, off)) return -1;
    if (off >= d->data.size()) return 0;
    uint64_t n = std::min<uint64_t>(len, d->data.size() - off);
    if (d->short_at >= 0 && off == static_cast<uint64_t>(d->short_at)) {
        n = std::min<uint64_t>(n, static_cast<uint64_t>(d->short_len));
        d->short_at = -1;
    }
    std::memcpy(buf, d->data.data() + off, n);
    return static_cast<int64_t>(n);
}

// Writes are clipped at the end of the device, which never grows.
int64_t file_pwrite(void* user, const void* buf, uint64_t len, uint64_t off) {
    auto* d = static_cast<mem_dev*>(user);
    if (touches(d, len, off)) return -1;
    if (off >= d->data.size()) return 0;
    const uint64_t n = std::min<uint64_t>(len, d->data.size() - off);
    std::memcpy(d->data.data() + off, buf, n);
    return static_cast<int64_t>(n);
}

// A code that the server's own refusals do not use, so a test can tell a device error from a
// rejected request.
int32_t file_vperror(void* user, errp* e) {
    (void)user;
    ERRP_SET(e, -250, "medium error");
    return 0;
}

const file_chain_fops k_ops{file_pread, file_pwrite, file_vperror};

// The chain's callbacks.
int64_t dev_pread(void* dev, void* buf, uint64_t len, uint64_t off) {
    auto* d = static_cast<mem_dev*>(dev);
    ++d->preads;
    return file_pread(d, buf, len, off);
}

int64_t dev_pwrite(void* dev, const void* buf, uint64_t len, uint64_t off) {
    auto* d = static_cast<mem_dev*>(dev);
    ++d->pwrites;
    return file_pwrite(d, buf, len, off);
}

// Plays the transport and the remote side in one: it runs the server routine over the same bytes,
// lets the test alter the answer, and hands it to the chain. Error text from the server is dropped
// here, and the chain sees just the negative result.
int64_t dev_cp(mem_dev* d, bool write, const void* req, uint64_t req_len, void* reply, uint64_t cap) {
    d->req_sizes.push_back(req_len);
    // The server answers into a separate buffer of the same capacity, so tampering happens before
    // the chain's memory is touched.
    std::vector<uint8_t> out(cap);
    errp e{};
    int64_t r = write ? file_chain_cpwrite_buf(d, &k_ops, req, req_len, out.data(), cap, &e)
                      : file_chain_cpread_buf(d, &k_ops, req, req_len, out.data(), cap, &e);
    if (r >= 0 && d->tamper) r = d->tamper(out, r);
    if (r >= 0) {
        // The copy is held to the capacity, while the length returned below is not. That lets a
        // reply claim 5000 bytes for a 4096-byte buffer without overrunning it.
        std::memcpy(reply, out.data(), std::min<uint64_t>(static_cast<uint64_t>(r), cap));
        d->reply_sizes.push_back(static_cast<uint64_t>(r));
    }
    return r;
}

int64_t dev_cpread(void* dev, const void* req, uint64_t req_len, void* reply, uint64_t cap) {
    auto* d = static_cast<mem_dev*>(dev);
    ++d->cpreads;
    return dev_cp(d, false, req, req_len, reply, cap);
}

int64_t dev_cpwrite(void* dev, const void* req, uint64_t req_len, void* reply, uint64_t cap) {
    auto* d = static_cast<mem_dev*>(dev);
    ++d->cpwrites;
    return dev_cp(d, true, req, req_len, reply, cap);
}

// State the step and error callbacks reach through the chain's user pointer: settings for how they
// answer, and a record of what they were told.
struct owner {
    int steps = 0;
    int stop_after = -1;         // step returns 1 from this call on
    int32_t stop_code = 0;       // stored in the chain's error code on a stop
    int errors = 0;
    int32_t error_code = 0;      // class stored by the error callback (0: leave it)
    std::string last_op;
    uint64_t last_err_off = 0;
    uint32_t last_is_read = 0;
};

int32_t on_step(file_chain_ctx* chain, file_chain_fctx* side) {
    (void)side;
    auto* o = static_cast<owner*>(chain->user);
    ++o->steps;
    // The counter has already gone up, so stop_after 1 lets the first call pass and stops at the
    // second.
    if (o->stop_after >= 0 && o->steps > o->stop_after) {
        // With no code stored the chain has to choose its own result for the stop,
        // FILE_CHAIN_STOPPED.
        if (o->stop_code != 0) chain->error_code.store(o->stop_code);
        return 1;
    }
    return 0;
}

// Copies what the chain reported about the failing access. The error class is stored in both the
// side and the chain; when it is 0 nothing is stored, and the pass falls back to -1.
int32_t on_error(file_chain_ctx* chain, file_chain_fctx* side) {
    auto* o = static_cast<owner*>(chain->user);
    ++o->errors;
    o->last_op = side->op;
    o->last_err_off = side->err_off;
    o->last_is_read = side->is_read;
    if (o->error_code != 0) {
        side->error_code.store(o->error_code);
        chain->error_code.store(o->error_code);
    }
    return 0;
}

// make sets up one chain and opens a block, add fills it, and TearDown closes and frees it. Tests
// that need a fresh chain per case build local ones instead and leave made_ false.
class Chain : public testing::Test {
protected:
    void make(uint64_t max_io, bool target, bool packed_read = true, bool packed_write = true) {
        chain_.has_target = target ? 1 : 0;
        chain_.packed_read = packed_read ? 1 : 0;
        chain_.packed_write = packed_write ? 1 : 0;
        chain_.pread = dev_pread;
        chain_.pwrite = dev_pwrite;
        chain_.cpread = dev_cpread;
        chain_.cpwrite = dev_cpwrite;
        chain_.step = on_step;
        chain_.error = on_error;
        chain_.user = &owner_;
        // The size limit has to be in place before the init, which refuses 0 and values from 2^31
        // up.
        chain_.max_io = max_io;
        ASSERT_EQ(file_chain_init(&chain_), 0);
        // Set between the init and the begin, so a chain whose begin fails is still freed.
        made_ = true;
        ASSERT_EQ(file_chain_begin(&chain_), 0);
    }
    void TearDown() override {
        if (!made_) return;
        file_chain_end(&chain_);
        file_chain_free(&chain_);
    }
    void add(std::initializer_list<std::pair<int32_t, int32_t>> pieces) {
        for (auto [off, len] : pieces) ASSERT_EQ(file_chain_add(&chain_, off, len), 0);
        // An empty piece at offset 0 ends the collection. The last run is closed and the extents
        // are put in order of length.
        ASSERT_EQ(file_chain_add(&chain_, 0, 0), 0);
    }
    std::vector<std::pair<int32_t, int32_t>> extents(const file_chain_fctx* side) const {
        std::vector<std::pair<int32_t, int32_t>> v;
        for (uint64_t i = 0; i < file_chain_extent_count(side); ++i) {
            const file_chain_extent* x = file_chain_extent_at(side, i);
            v.emplace_back(x->off, x->len);
        }
        // The chain keeps its extents by length, so they are sorted by offset here to compare with
        // the expected lists.
        std::sort(v.begin(), v.end());
        return v;
    }
    // Every extent of src holds the device's bytes at base + off (got bytes).
    void expect_read(const mem_dev& d, uint64_t base, const file_chain_fctx* side) const {
        for (uint64_t i = 0; i < file_chain_extent_count(side); ++i) {
            const file_chain_extent* x = file_chain_extent_at(side, i);
            const uint64_t at = base + static_cast<uint64_t>(x->off);
            // The part of the extent that lies on the device: on 1000 bytes an extent of 40 at 980
            // expects 20, and one at 2000 expects 0.
            const int32_t want = static_cast<int32_t>(
                std::min<uint64_t>(static_cast<uint64_t>(x->len), at < d.data.size() ? d.data.size() - at : 0));
            // This must stop the check on a mismatch, since the comparison after it uses got as
            // its length.
            ASSERT_EQ(x->got, want) << "extent at " << x->off;
            EXPECT_EQ(std::memcmp(x->buf, d.data.data() + at, static_cast<size_t>(x->got)), 0) << "extent at " << x->off;
        }
    }

    file_chain_ctx chain_{};
    owner owner_;
    bool made_ = false;
};

// ---------------------------------------------------------------------------------------------

TEST_F(Chain, PiecesMergeIntoRunsOfAdjacentPiecesAndSortByLength) {
    struct tcase {
        const char* name;
        std::vector<std::pair<int32_t, int32_t>> pieces;
        std::vector<std::pair<int32_t, int32_t>> want;  // sorted by offset
    };
    const tcase cases[] = {
        {"AdjacentRunOfThree", {{0, 10}, {10, 10}, {20, 10}}, {{0, 30}}},
        {"GapSplits", {{0, 10}, {30, 5}}, {{0, 10}, {30, 5}}},
        // A piece whose own length equals its distance from the run's start is not adjacent.
        {"UnequalLengthsWithAGapStaySeparate", {{0, 10}, {30, 30}}, {{0, 10}, {30, 30}}},
        {"FourEqualPiecesMakeOneRun", {{0, 8}, {8, 8}, {16, 8}, {24, 8}}, {{0, 32}}},
        {"ShortLastPieceJoins", {{0, 64}, {64, 64}, {128, 7}}, {{0, 135}}},
        {"NoPieces", {}, {}},
    };
    for (const tcase& c : cases) {
        SCOPED_TRACE(c.name);
        // No callbacks are set, because collecting pieces does no I/O.
        file_chain_ctx chain{};
        chain.has_target = 1;
        chain.max_io = 4096;
        ASSERT_EQ(file_chain_init(&chain), 0);
        ASSERT_EQ(file_chain_begin(&chain), 0);
        for (auto [off, len] : c.pieces) ASSERT_EQ(file_chain_add(&chain, off, len), 0);
        ASSERT_EQ(file_chain_add(&chain, 0, 0), 0);
        // With a target both sides receive the same runs.
        for (const file_chain_fctx* side : {chain.src, chain.fctx}) {
            EXPECT_EQ(extents(side), c.want);
            // Shortest first after the collection ends.
            for (uint64_t i = 1; i < file_chain_extent_count(side); ++i)
                EXPECT_LE(file_chain_extent_at(side, i - 1)->len, file_chain_extent_at(side, i)->len);
        }
        // The two sides must not share extents, since each keeps its own data and counts for the
        // later comparison.
        EXPECT_NE(chain.src->extents, chain.fctx->extents);
        file_chain_end(&chain);
        file_chain_free(&chain);
    }
}

TEST_F(Chain, BadPiecesAndSizesAreRefused) {
    make(4096, false);
    EXPECT_EQ(file_chain_add(&chain_, -1, 10), -2);
    EXPECT_EQ(file_chain_add(&chain_, 10, -1), -2);
    // Offset and length are both valid alone, but their sum passes the 32-bit limit.
    EXPECT_EQ(file_chain_add(&chain_, INT32_MAX - 5, 10), -2);
    file_chain_ctx c{};
    c.max_io = 0;
    EXPECT_EQ(file_chain_init(&c), -2);
    // One more than the largest signed 32-bit value.
    c.max_io = 1ull << 31;
    EXPECT_EQ(file_chain_init(&c), -2);
}

TEST_F(Chain, ThreeSmallExtentsTravelInOneRequestAndOneReply) {
    mem_dev d(100000);
    make(4096, false);
    add({{0, 100}, {1000, 100}, {5000, 100}});
    int64_t got = 0;
    // The base of 777 is added to the extents' own offsets on the device side.
    ASSERT_EQ(file_chain_pread(&d, &chain_, 777, &got), 0);
    EXPECT_EQ(got, 300);
    EXPECT_EQ(d.cpreads, 1);
    EXPECT_EQ(d.preads, 0);
    ASSERT_EQ(d.req_sizes.size(), 1u);
    // An 8-byte base and three entries of 8 bytes.
    EXPECT_EQ(d.req_sizes[0], 32u);
    // Three answers, each a 4-byte count followed by 100 bytes.
    EXPECT_EQ(d.reply_sizes[0], 312u);
    expect_read(d, 777, chain_.src);
}

TEST_F(Chain, ReadBatchBoundary) {
    struct tcase {
        int32_t len;
        int cpreads;
        int preads;
    };
    // len + 4 must be below max_io to be packed.
    for (const tcase& c : {tcase{4092, 0, 1}, tcase{4091, 1, 0}, tcase{5000, 0, 2}}) {
        SCOPED_TRACE(c.len);
        mem_dev d(20000);
        file_chain_ctx chain{};
        chain.packed_read = 1;
        chain.pread = dev_pread;
        chain.cpread = dev_cpread;
        chain.max_io = 4096;
        ASSERT_EQ(file_chain_init(&chain), 0);
        ASSERT_EQ(file_chain_begin(&chain), 0);
        ASSERT_EQ(file_chain_add(&chain, 3, c.len), 0);
        ASSERT_EQ(file_chain_add(&chain, 0, 0), 0);
        // The byte total is optional and may be null.
        ASSERT_EQ(file_chain_pread(&d, &chain, 10, nullptr), 0);
        EXPECT_EQ(d.cpreads, c.cpreads);
        EXPECT_EQ(d.preads, c.preads);
        expect_read(d, 10, chain.src);
        file_chain_end(&chain);
        file_chain_free(&chain);
    }
}

TEST_F(Chain, WriteBatchBoundary) {
    struct tcase {
        int32_t len;
        int cpwrites;
        int pwrites;
    };
    // 16 + len must fit max_io to be packed.
    for (const tcase& c : {tcase{4080, 1, 0}, tcase{4081, 0, 1}}) {
        SCOPED_TRACE(c.len);
        mem_dev in(20000, 5);
        mem_dev out(20000, 6);
        file_chain_ctx chain{};
        // Reading directly keeps this case to the write side, so no cpread callback is set.
        chain.packed_read = 0;
        chain.packed_write = 1;
        chain.pread = dev_pread;
        chain.pwrite = dev_pwrite;
        chain.cpwrite = dev_cpwrite;
        chain.max_io = 4096;
        ASSERT_EQ(file_chain_init(&chain), 0);
        ASSERT_EQ(file_chain_begin(&chain), 0);
        ASSERT_EQ(file_chain_add(&chain, 100, c.len), 0);
        ASSERT_EQ(file_chain_add(&chain, 0, 0), 0);
        // The write pass sends what this read left in the extents' buffers.
        ASSERT_EQ(file_chain_pread(&in, &chain, 0, nullptr), 0);
        int64_t written = 0;
        ASSERT_EQ(file_chain_pwrite(&out, &chain, 0, &written), 0);
        EXPECT_EQ(written, c.len);
        EXPECT_EQ(out.cpwrites, c.cpwrites);
        EXPECT_EQ(out.pwrites, c.pwrites);
        // A direct write records no request size, so the list is empty in the other case.
        if (c.cpwrites == 1) {
            EXPECT_EQ(out.req_sizes[0], 4096u);
        }
        EXPECT_EQ(std::memcmp(out.data.data() + 100, in.data.data() + 100, static_cast<size_t>(c.len)), 0);
        file_chain_end(&chain);
        file_chain_free(&chain);
    }
}

TEST_F(Chain, EntriesAShortServerReadLeftOutAreAskedForAgain) {
    mem_dev d(100000);
    make(4096, false);
    add({{0, 100}, {1000, 200}, {5000, 300}});
    // Sorted by length the batch is 100, 200, 300: entry 1 (offset 1000) reads short once.
    d.short_at = 1000;
    d.short_len = 50;
    // A pass with a short entry still succeeds. The reply ends at that entry, so the one behind it
    // has no answer yet and goes into a second request.
    ASSERT_EQ(file_chain_pread(&d, &chain_, 0, nullptr), 0);
    ASSERT_EQ(d.cpreads, 2);
    EXPECT_EQ(d.reply_sizes[0], 4u + 100 + 4 + 50);  // two entries answered, then it stopped
    EXPECT_EQ(d.req_sizes[1], 8u + 8);               // the third entry asked again alone
    // The short entry keeps its 50 bytes (a short read is the end of that extent).
    for (uint64_t i = 0; i < file_chain_extent_count(chain_.src); ++i) {
        const file_chain_extent* x = file_chain_extent_at(chain_.src, i);
        // The short extent is not asked for again; its count stays below its length.
        const int32_t want = x->off == 1000 ? 50 : x->len;
        EXPECT_EQ(x->got, want);
        EXPECT_EQ(std::memcmp(x->buf, d.data.data() + x->off, static_cast<size_t>(x->got)), 0);
    }
}

TEST_F(Chain, ExtentsPastTheDeviceEndReadWhatThereIs) {
    mem_dev d(1000);
    make(4096, false);
    // In order of length the extent wholly past the end comes first, so an empty answer for it
    // must not keep the other two from being read.
    add({{900, 50}, {980, 40}, {2000, 30}});
    ASSERT_EQ(file_chain_pread(&d, &chain_, 0, nullptr), 0);
    expect_read(d, 0, chain_.src);
}

// One way to spoil a reply, with the text the log must then contain.
struct bad_reply {
    const char* name;
    std::function<int64_t(std::vector<uint8_t>&, int64_t)> tamper;
    const char* log;
};

// The honest reply is 612 bytes: a 4-byte count with 100, 200 and 300 bytes of data, in order of
// length. The cases change its length or overwrite a count, and the pass must return -1 for all of
// them.
TEST_F(Chain, MalformedReadRepliesFailThePass) {
    // Overwrites the 4-byte count at the given position; position 0 is the count of the 100-byte
    // extent.
    auto put = [](std::vector<uint8_t>& b, size_t at, int32_t v) { std::memcpy(b.data() + at, &v, 4); };
    const bad_reply cases[] = {
        {"OneEntryTooMany",
         [&](std::vector<uint8_t>& b, int64_t n) {
             // A fourth count for a batch of three, 616 bytes in all.
             put(b, static_cast<size_t>(n), 0);
             return n + 4;
         },
         "error: Too much Data"},
        {"EndsInsideData", [](std::vector<uint8_t>&, int64_t n) { return n - 7; },
         "error: Data may be incorrect or incomplete"},
        {"TrailingBytes", [](std::vector<uint8_t>&, int64_t n) { return n + 2; }, "error: Not Enough Data"},
        {"EmptyReply", [](std::vector<uint8_t>&, int64_t) { return int64_t{0}; }, "error: Not Enough Data"},
        {"CountAboveLength",
         [&](std::vector<uint8_t>& b, int64_t n) {
             // One byte more than the extent asked for, which would run past its length if it were
             // believed.
             put(b, 0, 101);
             return n;
         },
         "error: Data may be incorrect"},
        {"NegativeCount",
         [&](std::vector<uint8_t>& b, int64_t n) {
             put(b, 0, -5);
             return n;
         },
         "error: Data may be incorrect"},
        {"DataAfterAShortEntry",
         [&](std::vector<uint8_t>& b, int64_t n) {
             // The parser then expects the next count one byte early and reads it from shifted
             // bytes, so just the common start of the error text is checked.
             put(b, 0, 99);  // entry 0 claims 99 bytes; its 100th byte now reads as more data
             return n;
         },
         "error"},
        {"LongerThanTheBuffer", [](std::vector<uint8_t>&, int64_t) { return int64_t{5000}; }, "error: Too much Data"},
    };
    for (const bad_reply& c : cases) {
        SCOPED_TRACE(c.name);
        mem_dev d(100000);
        file_chain_ctx chain{};
        chain.packed_read = 1;
        chain.pread = dev_pread;
        chain.cpread = dev_cpread;
        chain.max_io = 4096;
        ASSERT_EQ(file_chain_init(&chain), 0);
        ASSERT_EQ(file_chain_begin(&chain), 0);
        for (auto [off, len] : {std::pair{0, 100}, std::pair{1000, 200}, std::pair{5000, 300}})
            ASSERT_EQ(file_chain_add(&chain, off, len), 0);
        ASSERT_EQ(file_chain_add(&chain, 0, 0), 0);
        // Set on the device after the pieces are added; it acts on the packed reply inside dev_cp.
        d.tamper = c.tamper;
        zqtest::LogCapture cap;
        EXPECT_EQ(file_chain_pread(&d, &chain, 0, nullptr), -1);
        EXPECT_TRUE(cap.contains(c.log)) << cap.text();
        // No count ever leaves its extent.
        for (uint64_t i = 0; i < file_chain_extent_count(chain.src); ++i) {
            const file_chain_extent* x = file_chain_extent_at(chain.src, i);
            // Holds for the failed pass too: a count is checked before it is stored, so code that
            // looks at the extents afterwards never sees a length beyond the buffer.
            EXPECT_GE(x->got, 0);
            EXPECT_LE(x->got, x->len);
        }
        file_chain_end(&chain);
        file_chain_free(&chain);
    }
}

// A write reply is a plain row of 4-byte results, 12 bytes for the three extents. The cases
// lengthen or cut that row, or put an impossible value in it.
TEST_F(Chain, MalformedWriteResultsFailThePass) {
    auto put = [](std::vector<uint8_t>& b, size_t at, int32_t v) { std::memcpy(b.data() + at, &v, 4); };
    const bad_reply cases[] = {
        {"OneResultTooMany",
         [&](std::vector<uint8_t>& b, int64_t n) {
             // A fourth result for three entries, 16 bytes in all.
             put(b, static_cast<size_t>(n), 1);
             return n + 4;
         },
         "error: Too much Data"},
        {"HalfAResult", [](std::vector<uint8_t>&, int64_t n) { return n - 2; }, "error: Not Enough Data"},
        {"Empty", [](std::vector<uint8_t>&, int64_t) { return int64_t{0}; }, "error: Not Enough Data"},
        {"MoreThanItsData",
         [&](std::vector<uint8_t>& b, int64_t n) {
             // The first entry carried 100 bytes, so 1000 written cannot be true.
             put(b, 0, 1000);
             return n;
         },
         "error: Data may be incorrect"},
        {"Negative",
         [&](std::vector<uint8_t>& b, int64_t n) {
             // Position 4 holds the second result, so a good entry comes before the bad one.
             put(b, 4, -1);
             return n;
         },
         "error: Data may be incorrect"},
    };
    for (const bad_reply& c : cases) {
        SCOPED_TRACE(c.name);
        mem_dev in(100000, 3);
        mem_dev out(100000, 4);
        file_chain_ctx chain{};
        chain.packed_write = 1;
        chain.pread = dev_pread;
        chain.pwrite = dev_pwrite;
        chain.cpwrite = dev_cpwrite;
        chain.max_io = 4096;
        ASSERT_EQ(file_chain_init(&chain), 0);
        ASSERT_EQ(file_chain_begin(&chain), 0);
        for (auto [off, len] : {std::pair{0, 100}, std::pair{1000, 200}, std::pair{5000, 300}})
            ASSERT_EQ(file_chain_add(&chain, off, len), 0);
        ASSERT_EQ(file_chain_add(&chain, 0, 0), 0);
        // The read comes from an honest device, so the failure below belongs to the write pass
        // alone.
        ASSERT_EQ(file_chain_pread(&in, &chain, 0, nullptr), 0);
        out.tamper = c.tamper;
        zqtest::LogCapture cap;
        EXPECT_EQ(file_chain_pwrite(&out, &chain, 0, nullptr), -1);
        EXPECT_TRUE(cap.contains(c.log)) << cap.text();
        for (uint64_t i = 0; i < file_chain_extent_count(chain.src); ++i) {
            const file_chain_extent* x = file_chain_extent_at(chain.src, i);
            EXPECT_GE(x->written, 0);
            // The bound is the number of bytes read, not the extent's length, because no more than
            // that was sent.
            EXPECT_LE(x->written, x->got);
        }
        file_chain_end(&chain);
        file_chain_free(&chain);
    }
}

TEST_F(Chain, AShortServerWriteAsksAgainForTheRest) {
    mem_dev in(100000, 3);
    mem_dev out(100000, 4);
    make(4096, false, false, true);
    add({{0, 100}, {1000, 200}, {5000, 300}});
    ASSERT_EQ(file_chain_pread(&in, &chain_, 0, nullptr), 0);
    // The server writes only 10 bytes of the first entry and stops there.
    out.tamper = [](std::vector<uint8_t>& b, int64_t) {
        const int32_t ten = 10;
        std::memcpy(b.data(), &ten, 4);
        return int64_t{4};
    };
    int calls = 0;
    // Copied before out.tamper is replaced, because the new function calls the old one. It spoils
    // the first reply and passes the second through.
    auto tamper = out.tamper;
    out.tamper = [&](std::vector<uint8_t>& b, int64_t n) { return calls++ == 0 ? tamper(b, n) : n; };
    int64_t written = 0;
    ASSERT_EQ(file_chain_pwrite(&out, &chain_, 0, &written), 0);
    EXPECT_EQ(out.cpwrites, 2);
    // The second request carries the entries of 200 and 300 bytes. The first entry is not sent
    // again, so its missing 90 bytes are left out of the total.
    EXPECT_EQ(written, 10 + 200 + 300);
    const file_chain_extent* first = file_chain_extent_at(chain_.src, 0);
    EXPECT_EQ(first->len, 100);
    EXPECT_EQ(first->written, 10);  // the owner sees the short write
}

// Runs once with a code supplied by the owner and once without. A stop must give the same result
// from the pass it interrupts and from those after it, so that a half-read block is never written
// or compared as if it were complete.
TEST_F(Chain, AStopIsNeverSuccessNorForTheNextPass) {
    for (const int32_t code : {0, -8}) {
        SCOPED_TRACE(code);
        mem_dev d(100000);
        file_chain_ctx chain{};
        owner o;
        // The first step goes on and the second stops, with part of the block already done.
        o.stop_after = 1;
        o.stop_code = code;
        chain.has_target = 1;
        chain.pread = dev_pread;
        chain.pwrite = dev_pwrite;
        chain.step = on_step;
        chain.user = &o;
        chain.max_io = 4096;
        ASSERT_EQ(file_chain_init(&chain), 0);
        ASSERT_EQ(file_chain_begin(&chain), 0);
        for (auto [off, len] : {std::pair{0, 100}, std::pair{1000, 200}, std::pair{5000, 300}})
            ASSERT_EQ(file_chain_add(&chain, off, len), 0);
        ASSERT_EQ(file_chain_add(&chain, 0, 0), 0);
        // A stop without a code still needs a non-zero result, or the caller would take it for
        // success.
        const int32_t want = code != 0 ? code : FILE_CHAIN_STOPPED;
        EXPECT_EQ(file_chain_pread(&d, &chain, 0, nullptr), want);
        // The passes after it in the same block fail too, even when step would go on now.
        o.stop_after = -1;
        // The target side and the write pass have done nothing yet; the stop recorded in the chain
        // is enough to refuse them.
        EXPECT_EQ(file_chain_pread2(&d, &chain, 0, nullptr), want);
        EXPECT_EQ(file_chain_pwrite(&d, &chain, 0, nullptr), want);
        // A new block starts clean.
        ASSERT_EQ(file_chain_begin(&chain), 0);
        // Starting the new block has cleared the stop, so collecting and reading work on the same
        // chain without another init.
        ASSERT_EQ(file_chain_add(&chain, 0, 10), 0);
        ASSERT_EQ(file_chain_add(&chain, 0, 0), 0);
        EXPECT_EQ(file_chain_pread(&d, &chain, 0, nullptr), 0);
        file_chain_end(&chain);
        file_chain_free(&chain);
    }
}

// Each case fails one access and checks what the error callback was told and what the pass
// returned. The code stored by the callback becomes the result; without one it is -1.
TEST_F(Chain, DeviceErrorsReachTheOwner) {
    struct tcase {
        const char* name;
        bool packed;
        bool write;
        int32_t code;
        const char* op;
        int32_t want;
    };
    const tcase cases[] = {
        {"DirectReadWithClass", false, false, -3, "pread", -3},
        {"DirectReadWithoutClass", false, false, 0, "pread", -1},
        {"PackedRead", true, false, -1, "cpread", -1},
        {"DirectWrite", false, true, -4, "pwrite", -4},
        {"PackedWrite", true, true, -4, "cpwrite", -4},
    };
    for (const tcase& c : cases) {
        SCOPED_TRACE(c.name);
        mem_dev in(100000, 1);
        mem_dev out(100000, 2);
        file_chain_ctx chain{};
        owner o;
        o.error_code = c.code;
        chain.packed_read = c.packed;
        chain.packed_write = c.packed;
        chain.pread = dev_pread;
        chain.pwrite = dev_pwrite;
        chain.cpread = dev_cpread;
        chain.cpwrite = dev_cpwrite;
        chain.step = on_step;
        chain.error = on_error;
        chain.user = &o;
        chain.max_io = 4096;
        ASSERT_EQ(file_chain_init(&chain), 0);
        ASSERT_EQ(file_chain_begin(&chain), 0);
        ASSERT_EQ(file_chain_add(&chain, 1000, 100), 0);
        ASSERT_EQ(file_chain_add(&chain, 0, 0), 0);
        (c.write ? out : in).fail_at = 4050;
        // The extent covers 4000..4100 on the device, base 3000 plus offset 1000, so the failing
        // byte at 4050 lies inside it.
        int32_t r = file_chain_pread(&in, &chain, 3000, nullptr);
        if (c.write) {
            // In the write cases the source device is healthy, so the read has to succeed before
            // the write can fail.
            ASSERT_EQ(r, 0);
            r = file_chain_pwrite(&out, &chain, 3000, nullptr);
        }
        EXPECT_EQ(r, c.want);
        EXPECT_EQ(o.errors, 1);
        EXPECT_EQ(o.last_op, c.op);
        EXPECT_EQ(o.last_is_read, c.write ? 0u : 1u);
        // A direct access reports the extent's own device offset. A packed one covers a whole
        // batch and reports the base.
        EXPECT_EQ(o.last_err_off, c.packed ? 3000u : 4000u);
        file_chain_end(&chain);
        file_chain_free(&chain);
    }
}

TEST_F(Chain, DiffComparesTheBytesBothSidesReadAtTheirDeviceOffsets) {
    mem_dev a(20000, 7);
    // Copying makes the devices equal, so the two flips below are the only differences.
    mem_dev b = a;
    b.data[500 + 3] ^= 0xff;   // inside extent {500, 20}
    b.data[900 + 19] ^= 0x01;  // inside extent {900, 64}
    make(4096, true);
    add({{0, 10}, {500, 20}, {900, 64}});
    ASSERT_EQ(file_chain_pread(&a, &chain_, 0, nullptr), 0);
    // Fills the target side; the comparison needs both passes to have run on the same block.
    ASSERT_EQ(file_chain_pread2(&b, &chain_, 0, nullptr), 0);
    mem_diff_ctx* c = mem_diff_malloc(0, 8);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(file_chain_diff(&chain_, c), 0);
    EXPECT_EQ(mem_diff_get_count(c), 2u);
    // The status for differing bytes, distinct from the -2 used for a length mismatch.
    EXPECT_EQ(mem_diff_get_status(c), -3);
    lbuf_iter it{};
    lbuf_iter_init(mem_diff_get_list(c), &it);
    std::vector<uint64_t> offs;
    for (void* p = lbuf_iter_next(&it); p != nullptr; p = lbuf_iter_next(&it))
        offs.push_back(static_cast<mem_diff_byte_rec*>(p)->offset);
    // The positions are device offsets, 500 + 3 and 900 + 19, not positions within the extents'
    // buffers.
    EXPECT_EQ(offs, (std::vector<uint64_t>{503, 919}));
    mem_diff_free(c);
}

TEST_F(Chain, DiffOfSidesThatReadDifferentLengthsIsALengthMismatch) {
    mem_dev a(1000, 7);
    // The same seed gives the same first 990 bytes, so nothing differs except the length: one side
    // reads 20 bytes from offset 980 and the other 10.
    mem_dev b(990, 7);
    make(4096, true);
    add({{980, 20}});
    ASSERT_EQ(file_chain_pread(&a, &chain_, 0, nullptr), 0);
    ASSERT_EQ(file_chain_pread2(&b, &chain_, 0, nullptr), 0);
    mem_diff_ctx* c = mem_diff_malloc(0, 8);
    EXPECT_EQ(file_chain_diff(&chain_, c), -2);
    EXPECT_EQ(mem_diff_get_status(c), -2);
    mem_diff_free(c);
}

// Random blocks differ between two devices; the chain carries them from one to the other (sync)
// or finds them (diff). Modelled with plain vectors for several buffer sizes, packed or not.
TEST(ChainModel, SyncMakesTheRangesEqualAndDiffCountsEveryDifferingByte) {
    std::mt19937 g(42);
    for (int round = 0; round < 60; ++round) {
        const uint64_t max_io = std::vector<uint64_t>{16, 100, 600, 4096, 65536}[round % 5];
        // The buffer size changes every round and the packing every five, so ten rounds cover all
        // combinations and sixty rounds cover them six times.
        const bool packed = (round / 5) % 2 == 0;
        const int32_t block = 1 + static_cast<int32_t>(g() % 300);
        const int32_t nblocks = 1 + static_cast<int32_t>(g() % 40);
        const uint64_t base = g() % 5000;
        // Up to 99 bytes follow the last block, so a write past the range would show in the final
        // comparison.
        const size_t size = base + static_cast<size_t>(block) * nblocks + g() % 100;
        mem_dev in(size, g());
        mem_dev out = in;
        std::vector<bool> differs(static_cast<size_t>(nblocks));
        for (int32_t i = 0; i < nblocks; ++i) {
            if (g() % 3 != 0) continue;
            differs[static_cast<size_t>(i)] = true;
            // The xor value lies between 1 and 255, never 0, so a block marked as differing does
            // differ, in exactly one byte.
            out.data[base + static_cast<size_t>(i) * block + g() % block] ^= static_cast<uint8_t>(1 + g() % 255);
        }
        const mem_dev out_before = out;
        // Counted over the whole devices, independently of the list of marked blocks.
        uint64_t diff_bytes = 0;
        for (size_t i = 0; i < size; ++i) diff_bytes += in.data[i] != out.data[i];

        for (const bool diff : {true, false}) {
            SCOPED_TRACE(testing::Message() << "round " << round << " diff " << diff << " max_io " << max_io);
            file_chain_ctx chain{};
            // The target side is needed just for the comparison; a sync writes the source side's
            // buffers out.
            chain.has_target = diff;
            chain.packed_read = packed;
            chain.packed_write = packed;
            chain.pread = dev_pread;
            chain.pwrite = dev_pwrite;
            chain.cpread = dev_cpread;
            chain.cpwrite = dev_cpwrite;
            chain.max_io = max_io;
            ASSERT_EQ(file_chain_init(&chain), 0);
            ASSERT_EQ(file_chain_begin(&chain), 0);
            // Only marked blocks are added. Neighbouring ones merge into longer runs, which may
            // exceed the smaller buffer sizes.
            for (int32_t i = 0; i < nblocks; ++i)
                if (differs[static_cast<size_t>(i)]) {
                    ASSERT_EQ(file_chain_add(&chain, i * block, block), 0);
                }
            ASSERT_EQ(file_chain_add(&chain, 0, 0), 0);
            // Both directions start from the same unsynchronised copy, whatever the other one did.
            mem_dev target = out_before;
            ASSERT_EQ(file_chain_pread(&in, &chain, base, nullptr), 0);
            if (diff) {
                ASSERT_EQ(file_chain_pread2(&target, &chain, base, nullptr), 0);
                mem_diff_ctx* c = mem_diff_malloc(0, 4);
                ASSERT_EQ(file_chain_diff(&chain, c), 0);
                EXPECT_EQ(mem_diff_get_count(c), diff_bytes);
                // The list is limited to four records, while the count above still covers all the
                // differences.
                EXPECT_LE(mem_diff_get_list_count(c), 4u);
                mem_diff_free(c);
            } else {
                ASSERT_EQ(file_chain_pwrite(&target, &chain, base, nullptr), 0);
                // Comparing whole devices also shows that nothing outside the marked blocks was
                // changed.
                EXPECT_EQ(target.data, in.data);
            }
            file_chain_end(&chain);
            file_chain_free(&chain);
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Server routines.

std::vector<uint8_t> read_req(uint64_t base, std::vector<std::pair<int32_t, int32_t>> entries) {
    // The packed layout: an 8-byte base, then a 4-byte offset and a 4-byte length per entry. For
    // writes the same header is followed by the entry's data.
    std::vector<uint8_t> r(8 + 8 * entries.size());
    std::memcpy(r.data(), &base, 8);
    for (size_t i = 0; i < entries.size(); ++i) {
        std::memcpy(r.data() + 8 + 8 * i, &entries[i].first, 4);
        std::memcpy(r.data() + 12 + 8 * i, &entries[i].second, 4);
    }
    return r;
}

TEST(ChainServer, ShortRequestsAreRefusedWithTheirLength) {
    mem_dev d(1000);
    std::vector<uint8_t> reply(4096);
    for (const bool write : {false, true}) {
        SCOPED_TRACE(write);
        errp e{};
        zqtest::LogCapture cap;
        // One byte short of the base offset.
        const uint8_t req[7] = {};
        const int64_t r = write ? file_chain_cpwrite_buf(&d, &k_ops, req, 7, reply.data(), reply.size(), &e)
                                : file_chain_cpread_buf(&d, &k_ops, req, 7, reply.data(), reply.size(), &e);
        EXPECT_EQ(r, -1);
        EXPECT_EQ(e.code, -1);
        EXPECT_STREQ(errp2str(&e), "invalid param lbs=7 <8");
        EXPECT_TRUE(cap.contains("lbs=7 <8"));
        // Without an error record the same answer, nothing filled.
        EXPECT_EQ(file_chain_cpread_buf(&d, &k_ops, req, 7, reply.data(), reply.size(), nullptr), -1);
        // A request that ends inside an entry header.
        std::vector<uint8_t> part = read_req(0, {{0, 10}});
        // The base is complete and half an entry header follows. The message gives the bytes left
        // after the base, 4, not the size of the request.
        part.resize(12);
        errp e2{};
        EXPECT_EQ(file_chain_cpread_buf(&d, &k_ops, part.data(), part.size(), reply.data(), reply.size(), &e2), -1);
        EXPECT_STREQ(errp2str(&e2), "invalid param lbs=4 <8");
    }
}

TEST(ChainServer, ReadAnswersInOrderAndStopsAfterAShortEntry) {
    mem_dev d(1000);
    std::vector<uint8_t> reply(4096);
    errp e{};
    // Entry 1 runs past the end of the file: 30 of 50 bytes, then the reply stops.
    const auto req = read_req(100, {{0, 10}, {870, 50}, {0, 5}});
    const int64_t r = file_chain_cpread_buf(&d, &k_ops, req.data(), req.size(), reply.data(), reply.size(), &e);
    // 48 bytes: the third entry gets no answer at all, not even a zero count, and that tells the
    // client to ask for it again.
    ASSERT_EQ(r, 4 + 10 + 4 + 30);
    int32_t got = 0;
    std::memcpy(&got, reply.data(), 4);
    EXPECT_EQ(got, 10);
    EXPECT_EQ(std::memcmp(reply.data() + 4, d.data.data() + 100, 10), 0);
    // The second count follows the first answer's 4 + 10 bytes, and its data starts at 18.
    std::memcpy(&got, reply.data() + 14, 4);
    EXPECT_EQ(got, 30);
    EXPECT_EQ(std::memcmp(reply.data() + 18, d.data.data() + 970, 30), 0);
}

TEST(ChainServer, MalformedOrOversizedRequestsAreRefused) {
    mem_dev d(1000);
    // The buffer is small on purpose: a read of 61 bytes needs 65 with its count, one too many.
    std::vector<uint8_t> reply(64);
    struct tcase {
        const char* name;
        std::vector<uint8_t> req;
        bool write;
        const char* text;
    };
    std::vector<uint8_t> past_end = read_req(0, {{0, 100}});  // a write entry without its data
    std::vector<uint8_t> many = read_req(0, {});
    for (int i = 0; i < 20; ++i) {  // 20 results need 80 bytes of a 64-byte buffer
        const int32_t off = i, len = 0;
        many.insert(many.end(), reinterpret_cast<const uint8_t*>(&off), reinterpret_cast<const uint8_t*>(&off) + 4);
        many.insert(many.end(), reinterpret_cast<const uint8_t*>(&len), reinterpret_cast<const uint8_t*>(&len) + 4);
    }
    // The base of the overflow case is 2 below the 64-bit maximum, so adding 10 would wrap round
    // to a small, valid-looking offset. The message therefore names the entry's offset and length.
    const tcase cases[] = {
        {"NegativeLength", read_req(0, {{0, -1}}), false, "invalid param off=0 len=-1"},
        {"NegativeOffset", read_req(0, {{-4, 1}}), false, "invalid param off=-4 len=1"},
        {"OffsetOverflow", read_req(UINT64_MAX - 2, {{10, 1}}), false, "invalid param off=10 len=1"},
        {"ReplyDoesNotFit", read_req(0, {{0, 61}}), false, "Data may be incorrect"},
        {"WriteDataPastTheEnd", past_end, true, "Data may be incorrect"},
        {"TooManyResults", many, true, "Data may be incorrect"},
    };
    for (const tcase& c : cases) {
        SCOPED_TRACE(c.name);
        errp e{};
        zqtest::LogCapture cap;
        const int64_t r = c.write
                              ? file_chain_cpwrite_buf(&d, &k_ops, c.req.data(), c.req.size(), reply.data(), reply.size(), &e)
                              : file_chain_cpread_buf(&d, &k_ops, c.req.data(), c.req.size(), reply.data(), reply.size(), &e);
        EXPECT_EQ(r, -1);
        // Refusals by the server routines share this code, while a failing device brings its own
        // through vperror.
        EXPECT_EQ(e.code, -1);
        EXPECT_STREQ(errp2str(&e), c.text);
    }
}

TEST(ChainServer, DeviceErrorsArePassedOnThroughVperror) {
    mem_dev d(1000);
    // Inside the ten bytes that the entry covers from 500.
    d.fail_at = 505;
    std::vector<uint8_t> reply(4096);
    errp e{};
    auto req = read_req(500, {{0, 10}});
    EXPECT_EQ(file_chain_cpread_buf(&d, &k_ops, req.data(), req.size(), reply.data(), reply.size(), &e), -1);
    EXPECT_EQ(e.code, -250);
    EXPECT_STREQ(errp2str(&e), "medium error");
    std::vector<uint8_t> wreq = read_req(500, {{0, 10}});
    // Ten data bytes behind the header turn the read request into a complete write request, so it
    // gets as far as the device.
    wreq.resize(wreq.size() + 10, 0xab);
    errp e2{};
    EXPECT_EQ(file_chain_cpwrite_buf(&d, &k_ops, wreq.data(), wreq.size(), reply.data(), reply.size(), &e2), -1);
    EXPECT_EQ(e2.code, -250);
}

}  // namespace
