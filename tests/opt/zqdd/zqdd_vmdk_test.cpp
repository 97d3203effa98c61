// The real binary writing streamOptimized VMDK images: read back by qemu-img and by the
// independent Python parser; a copy stopped by SIGINT and continued with conv=resume; read
// failures retried at block sizes that are and are not whole grains.
#include "zqdd_copy_run.h"

namespace {

using namespace zqdd_test;

constexpr size_t k_mib = 1 << 20;

class VmdkCopy : public CopyTest {
protected:
    // qemu-img's verdict on the image against the input padded to whole sectors, and the
    // Python parser's (the image must be complete for both).
    void expect_image_of(const std::string& img, const std::string& data) {
        std::string want = data;
        want.resize((want.size() + 511) / 512 * 512, '\0');
        spit(path("want.raw"), want);
        run_result r = sh("qemu-img check '" + img + "' && qemu-img compare -q -f raw -F vmdk '" + path("want.raw") +
                          "' '" + img + "'");
        EXPECT_EQ(r.code, 0) << r.out << r.err;
        r = sh("python3 '" + std::string(ZQ_SOURCE_DIR) + "/tests/lib/libvmdk/vmdk_oracle.py' '" + img + "' '" +
               path("oracle.raw") + "'");
        ASSERT_EQ(r.code, 0) << r.out << r.err;
        EXPECT_TRUE(slurp(path("oracle.raw")) == want);
    }

    std::string magic(const std::string& img) { return slurp(img).substr(0, 4); }
};

TEST_F(VmdkCopy, CopyWritesAnImageOtherToolsRead) {
    struct Case {
        const char* name;
        size_t size;
        const char* query;
        const char* bs;
    } cases[] = {
        {"level_0", 3 * k_mib + 1000, "", "bs=1M"},
        {"level_6", 2 * k_mib, "?pack_level=6", "bs=100k"},
        {"one_sector", 512, "?pack_level=9", "bs=4k"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string data = make_data(c.size, 60);
        // A run of zeros in the middle: grains the image leaves out.
        if (c.size > k_mib) std::fill(data.begin() + k_mib / 2, data.begin() + k_mib, '\0');
        spit(path("in"), data);
        unlink(path("o.vmdk").c_str());
        const run_result r = zqdd({"if=" + path("in"), "of=" + path("o.vmdk") + c.query, c.bs});
        ASSERT_EQ(r.code, 0) << r.err;
        EXPECT_TRUE(has(r.err, "out type=[vmdk2]")) << r.err;
        EXPECT_EQ(magic(path("o.vmdk")), "KDMV");
        expect_image_of(path("o.vmdk"), data);
    }
}

TEST_F(VmdkCopy, StoppedBySigintAndResumed) {
    if (shim().empty()) GTEST_SKIP() << "the fault shim could not be built (cc)";
    const std::string data = make_data(24 * k_mib + 4567, 61);
    spit(path("in"), data);
    run_spec s;
    s.args = {"if=" + path("in"), "of=" + path("o.vmdk?pack_level=1"), "bs=96k"};
    // Every read of the input takes 10 ms: the copy lasts a few seconds.
    s.env = fault_env({{"ZQ_FAULT_PATH", path("in")},
                       {"ZQ_FAULT_START", std::to_string(1LL << 62)},
                       {"ZQ_FAULT_DELAY_MS", "10"}});
    s.timeout_s = 60;
    proc p(zqdd_bin(), s, dir_);
    for (int i = 0; i < 200 && !has(p.err_now(), "out type=["); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    ASSERT_EQ(kill(p.pid(), SIGINT), 0);
    run_result r = p.wait();
    ASSERT_FALSE(r.timed_out);
    ASSERT_EQ(r.code, 8) << r.err;
    ASSERT_EQ(magic(path("o.vmdk")), "kdmv");

    r = zqdd({"if=" + path("in"), "of=" + path("o.vmdk?pack_level=1"), "bs=96k", "conv=resume"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(magic(path("o.vmdk")), "KDMV");
    expect_image_of(path("o.vmdk"), data);

    // Complete: nothing left to copy.
    r = zqdd({"if=" + path("in"), "of=" + path("o.vmdk"), "conv=resume"});
    EXPECT_EQ(r.code, 7) << r.err;
    expect_image_of(path("o.vmdk"), data);
}

// A read failure closes and reopens both devices. The reopened image continues at its last
// whole grain: at a grain-aligned offset the retry goes on; elsewhere it stops and asks for
// conv=resume, which then completes the image. No zeros are left where data belongs.
TEST_F(VmdkCopy, RetriesAfterReadFailures) {
    if (shim().empty()) GTEST_SKIP() << "the fault shim could not be built (cc)";
    const std::string data = make_data(3 * k_mib + 12345, 62);
    spit(path("in"), data);
    struct Case {
        const char* name;
        const char* bs;
        bool continues;  // the failing block starts on a grain boundary
    } cases[] = {
        {"whole_grains", "bs=192k", true},
        {"not_whole_grains", "bs=48k", false},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        unlink(path("o.vmdk").c_str());
        run_spec s;
        s.args = {"if=" + path("in"), "of=" + path("o.vmdk"), c.bs, "retry_delay_seconds=1"};
        s.env = fault_env({{"ZQ_FAULT_PATH", path("in")},
                           {"ZQ_FAULT_ERRNO", "EAGAIN"},
                           {"ZQ_FAULT_START", std::to_string(k_mib + 10)},
                           {"ZQ_FAULT_END", std::to_string(k_mib + 11)},
                           {"ZQ_FAULT_TIMES", "1"}});
        run_result r = zqdd(s);
        if (c.continues) {
            ASSERT_EQ(r.code, 0) << r.err;
        } else {
            ASSERT_EQ(r.code, 1) << r.err;
            EXPECT_TRUE(has(r.err, "run the copy again with conv=resume")) << r.err;
            EXPECT_EQ(magic(path("o.vmdk")), "kdmv");
            r = zqdd({"if=" + path("in"), "of=" + path("o.vmdk"), c.bs, "conv=resume"});
            ASSERT_EQ(r.code, 0) << r.err;
        }
        EXPECT_EQ(magic(path("o.vmdk")), "KDMV");
        expect_image_of(path("o.vmdk"), data);
    }
}

TEST_F(VmdkCopy, BadNamesAreRefusedBeforeTheImageExists) {
    spit(path("in"), make_data(4096, 63));
    struct Case {
        const char* name;
        std::string of;
    } cases[] = {
        {"pack_level_10", path("a.vmdk?pack_level=10")},
        {"quote", path("a\"b.vmdk")},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        const run_result r = zqdd({"if=" + path("in"), "of=" + c.of});
        EXPECT_NE(r.code, 0) << r.err;
        EXPECT_TRUE(has(r.err, "open [")) << r.err;
        EXPECT_NE(access(path("a.vmdk").c_str(), F_OK), 0);
    }
}

}  // namespace
