// Session names and time-outs in the device open: the record keeps the caller's name while the
// driver gets the resolved one, and a name that does not fit after resolution is refused.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "libblock/block.h"
#include "libzqcli/client.h"

namespace {

TEST(BlockSession, OpenKeepsTheCallersNameAndRefusesNamesThatDoNotFit) {
    char tmpl[] = "/tmp/block_session_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    {
        std::ofstream f(dir + "/zq_client.ini");
        f << "[conf]\nread_timeout = 21\n[session/l]\nprot = loc\n";
    }
    chmod((dir + "/zq_client.ini").c_str(), 0600);
    {
        std::ofstream f(dir + "/data.bin");
        f << std::string(4096, 'x');
    }
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The file is found once per process: this child finds the temporary one.
        setenv("ZQ_ENV_CONF_DIR", dir.c_str(), 1);
        bd_init();
        int fails = 0;
        if (conf_client_init() != 0) fails |= 1;
        const std::string name = "///l" + dir + "/data.bin";
        errp e{};
        bd_dev* dev = bd_open2s(name.c_str(), BD_O_RDONLY, nullptr, &e);
        if (dev == nullptr) {
            fails |= 2;
        } else {
            if (name != dev->name) fails |= 4;
            if (dev->fsize != 4096) fails |= 8;
            bd_close(dev);
        }
        // Fits before the time-outs are added, not after.
        const std::string longer = "///l/" + std::string(8150, 'p');
        e = errp{};
        if (bd_open2s(longer.c_str(), BD_O_RDONLY, nullptr, &e) != nullptr || e.code != -2 ||
            std::string(errp2str(&e)) != "device name too long")
            fails |= 16;
        const std::string huge = "///l/" + std::string(9000, 'p');
        e = errp{};
        if (bd_open2s(huge.c_str(), BD_O_RDONLY, nullptr, &e) != nullptr || e.code != -2) fails |= 32;
        // A session that does not exist fails with the resolver's message.
        e = errp{};
        if (bd_open2s("///none/x", BD_O_RDONLY, nullptr, &e) != nullptr ||
            std::string(errp2str(&e)) != "'none' does not exist")
            fails |= 64;
        _exit(fails);
    }
    int st = 0;
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 0);
    ASSERT_EQ(std::system(("rm -rf '" + dir + "'").c_str()), 0);
}

}  // namespace
