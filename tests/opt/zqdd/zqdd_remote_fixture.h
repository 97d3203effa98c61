// The fixture of the remote end-to-end tests: a copy test with a loopback zqsd test server
// serving the test's "srv" folder, with a login password of the test's own.
#pragma once

#include <sys/stat.h>

#include <memory>
#include <string>

#include "support/zqsd_server.h"
#include "zqdd_copy_run.h"

namespace zqdd_test {

class RemoteServerTest : public CopyTest {
protected:
    explicit RemoteServerTest(const char* password) : password_(password) {}
    void SetUp() override {
        CopyTest::SetUp();
        root_ = path("srv");
        ASSERT_EQ(mkdir(root_.c_str(), 0755), 0);
        settings_.password = password_;
        srv_ = std::make_unique<zqsrv::server>(root_, settings_);
    }
    void TearDown() override {
        srv_.reset();
        CopyTest::TearDown();
    }
    // The zqp URL of a file of the server's root, with an optional query.
    std::string remote(const std::string& name, const std::string& query = "") const {
        return "zqp://user:" + std::string(password_) + "@127.0.0.1:" + std::to_string(srv_->port()) + "/" + name +
               (query.empty() ? "" : "?" + query);
    }

    const char* password_;
    std::string root_;
    zqsrv::settings settings_;
    std::unique_ptr<zqsrv::server> srv_;
};

}  // namespace zqdd_test
