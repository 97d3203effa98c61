// The zqsd driver through the block layer against the loopback test server: probing, open
// failures leaving no session, sector sizes, the control codes it answers itself.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <memory>
#include <string>

#include "lib/libblock/block_test_util.h"
#include "libblock/block.h"
#include "support/zqsd_server.h"
#include "support/zqtest.h"

using namespace blktest;

namespace {

class ZqsdDriver : public ::testing::Test {
protected:
    static void SetUpTestSuite() { bd_init(); }
    void SetUp() override {
        root_ = dir / "srv";
        mkdir(root_.c_str(), 0755);
        std::ofstream(root_ + "/f.bin", std::ios::binary) << std::string(10000, 'r');
        zqsrv::settings s;
        s.password = "Drv-pw-1";
        srv_ = std::make_unique<zqsrv::server>(root_, s);
    }
    std::string name(const std::string& path, const std::string& query = "", const char* scheme = "zqp") const {
        return std::string(scheme) + "://user:Drv-pw-1@127.0.0.1:" + std::to_string(srv_->port()) + path +
               (query.empty() ? "" : "?" + query);
    }
    TempDir dir;
    std::string root_;
    std::unique_ptr<zqsrv::server> srv_;
};

TEST_F(ZqsdDriver, ProbeTakesBothSchemesInAnyCase) {
    const struct {
        const char* name;
        const char* drv;
    } rows[] = {{"zqp://h/x", "zqsd"}, {"ZQPS://h/x", "zqsd"}, {"Zqp://h/x", "zqsd"}, {"zqp:/x", "file"}};
    for (const auto& r : rows) EXPECT_STREQ(bd_get_drv_name(r.name), r.drv) << r.name;
}

TEST_F(ZqsdDriver, OpenReadAndControls) {
    errp e{};
    bd_dev* dev = bd_open2s(name("/f.bin").c_str(), BD_O_RDONLY, nullptr, &e);
    ASSERT_NE(dev, nullptr) << errp2str(&e);
    EXPECT_EQ(dev->sector_size, 512);
    EXPECT_EQ(bd_get_size(dev), 10000);
    char buf[4096];
    EXPECT_EQ(bd_pread(dev, buf, sizeof(buf), 8192), 10000 - 8192);
    uint32_t v = 7;
    EXPECT_EQ(bd_ioctl(dev, BLOCK_GET_PACK_ALGO, &v, sizeof(v)), 0);
    EXPECT_EQ(v, 1u);
    EXPECT_EQ(bd_ioctl(dev, BLOCK_WRITE_DONE, nullptr, 0), 0);
    EXPECT_EQ(bd_can_reopen(dev), 1);
    EXPECT_EQ(bd_is_stream(dev), 0);
    {
        zqtest::LogCapture cap;
        bd_pack_param p{};
        EXPECT_EQ(bd_ioctl(dev, BLOCK_GET_PACK_PARAM, &p, sizeof(p)), -1);
        EXPECT_EQ(bd_errno(dev), -37);
        EXPECT_TRUE(cap.contains("invliad cmd_code=13"));
    }
    os_file_info info{};
    ASSERT_EQ(bd_get_raw_info(dev, &info), 0);
    EXPECT_EQ(info.size, 10000);
    EXPECT_EQ(bd_close(dev), 0);
    // The session logged out.
    EXPECT_TRUE(srv_->wait_last(2));

    // A sector size in the name wins over the server's.
    dev = bd_open2s(name("/f.bin", "sector_size=4096").c_str(), BD_O_RDONLY, nullptr, &e);
    ASSERT_NE(dev, nullptr) << errp2str(&e);
    EXPECT_EQ(dev->sector_size, 4096);
    bd_close(dev);
}

TEST_F(ZqsdDriver, FailedOpensLeaveNoSession) {
    const struct {
        const char* what;
        std::string n;
        int32_t code;
    } rows[] = {
        {"no path", name(""), -2},
        {"missing file", name("/none.bin"), -102},
        {"wrong password", "zqp://user:bad@127.0.0.1:" + std::to_string(srv_->port()) + "/f.bin", -13},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        srv_->clear_requests();
        zqtest::LogCapture cap;
        cap.set_level(LOG2_VERB);
        errp e{};
        EXPECT_EQ(bd_open2s(r.n.c_str(), BD_O_RDONLY, nullptr, &e), nullptr);
        EXPECT_EQ(e.code, r.code) << errp2str(&e);
        EXPECT_FALSE(cap.contains("Drv-pw-1"));
        EXPECT_EQ(std::string(errp2str(&e)).find("Drv-pw-1"), std::string::npos);
        // Logged in sessions end with a logout; a refused login never got one.
        if (r.code != -13) {
            EXPECT_TRUE(srv_->wait_last(2));
        }
    }
}

}  // namespace
