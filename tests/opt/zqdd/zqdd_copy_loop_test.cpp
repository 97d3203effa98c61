// Copies onto a block device (a loop device over a file; root only, skipped otherwise): a
// fixed-size output takes what fits and keeps what lies beyond the copy, and zero runs of the
// input are written to the device, never skipped as holes.
#include "zqdd_copy_run.h"

namespace {

using namespace zqdd_test;

constexpr size_t k_dev_size = 4 << 20;

class LoopTest : public CopyTest {
protected:
    void SetUp() override {
        CopyTest::SetUp();
        if (geteuid() != 0) GTEST_SKIP() << "loop devices need root";
        spit(path("backing"), std::string(k_dev_size, '\xff'));
        FILE* p = popen(("losetup -f --show '" + path("backing") + "' 2>/dev/null").c_str(), "r");
        char buf[256] = {0};
        if (p != nullptr) {
            if (std::fgets(buf, sizeof(buf), p) == nullptr) buf[0] = 0;
            pclose(p);
        }
        dev_ = buf;
        while (!dev_.empty() && (dev_.back() == '\n' || dev_.back() == ' ')) dev_.pop_back();
        if (dev_.rfind("/dev/loop", 0) != 0) {
            dev_.clear();
            GTEST_SKIP() << "no loop device available";
        }
    }

    void TearDown() override {
        if (!dev_.empty()) {
            EXPECT_EQ(std::system(("losetup -d '" + dev_ + "'").c_str()), 0);
        }
        CopyTest::TearDown();
    }

    std::string device() const { return slurp(dev_); }

    std::string dev_;
};

TEST_F(LoopTest, FixedSizeOutputTakesWhatFits) {
    const std::string big = make_data(6000000, 60);
    spit(path("big"), big);
    const run_result r = zqdd({"if=" + path("big"), "of=" + dev_, "bs=1M"});
    // What fits is written, then the copy fails like a full disk (GNU dd: status 1).
    EXPECT_EQ(r.code, 1) << r.err;
    EXPECT_TRUE(has(r.err, "4194304 bytes (4.0M) copied")) << r.err;
    EXPECT_TRUE(has(r.err, "No space left on device, 1805696 bytes did not fit")) << r.err;
    EXPECT_TRUE(device() == big.substr(0, k_dev_size));
}

TEST_F(LoopTest, ShorterInputLeavesTheRestOfTheDevice) {
    const std::string small = make_data(3000000, 61);
    spit(path("small"), small);
    const run_result r = zqdd({"if=" + path("small"), "of=" + dev_, "bs=1M"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(has(r.err, "3000000 bytes (2.9M) copied")) << r.err;
    EXPECT_TRUE(device() == small + std::string(k_dev_size - small.size(), '\xff'));

    // seek on the device, in blocks.
    const run_result s = zqdd({"if=" + path("small"), "of=" + dev_, "bs=64k", "seek=2", "count=3"});
    EXPECT_EQ(s.code, 0) << s.err;
    std::string want = small + std::string(k_dev_size - small.size(), '\xff');
    want.replace(2 * 65536, 3 * 65536, small.substr(0, 3 * 65536));
    EXPECT_TRUE(device() == want);
}

// Zero runs inside and at the end of the input reach the device (a hole would leave the old
// 0xff bytes there).
TEST_F(LoopTest, ZeroRunsAreWrittenToTheDevice) {
    std::string data = make_data(1 << 20, 62) + std::string(1 << 20, '\0') + make_data(1 << 20, 63) +
                       std::string(1 << 20, '\0');
    spit(path("zeros"), data);
    for (const char* bs : {"bs=1M", "bs=64k", "ibs=1M"}) {
        SCOPED_TRACE(bs);
        spit(path("ff"), std::string(k_dev_size, '\xff'));
        ASSERT_EQ(zqdd({"if=" + path("ff"), "of=" + dev_}).code, 0);
        const run_result r = zqdd({"if=" + path("zeros"), "of=" + dev_, bs});
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_TRUE(device() == data);
    }
}

}  // namespace
