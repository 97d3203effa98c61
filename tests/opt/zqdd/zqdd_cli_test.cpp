// End-to-end checks of the zqdd binary.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <sys/wait.h>

namespace {

std::string run(const std::string& args, int* status) {
    std::string cmd = std::string(ZQ_BIN_DIR) + "/src/opt/zqdd/zqdd " + args + " 2>/dev/null";
    FILE* p = popen(cmd.c_str(), "r");
    std::string out;
    char buf[256];
    while (p && fgets(buf, sizeof buf, p)) out += buf;
    int st = p ? pclose(p) : -1;
    *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return out;
}

TEST(ZqddCli, VersionFlagPrintsVersion) {
    int st = 0;
    EXPECT_EQ(run("-v", &st), "zqdd 1.7.7.0\n");
    EXPECT_EQ(st, 0);
}

}  // namespace
