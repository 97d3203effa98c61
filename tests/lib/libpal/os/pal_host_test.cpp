// Host information against the system's own tools: host name, uptime, memory, the host
// identifier from the MAC list, the OS description, and the option-table applier.
#include <sched.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "libpal/basic/pal_mem.h"
#include "libpal/os/pal_host.h"
#include "support/testfs.h"
#include "support/zqtest.h"

namespace {

// Compares the host queries with what the system's own tools print, so expected values come from
// uname, getconf, /proc and /sys at run time and not from constants. States that a test cannot
// count on finding, such as a placeholder host name or a network with loopback alone, are made in
// a namespace inside a child process and reported through its exit code or stderr. The
// option-table test stands apart and needs nothing from the host.
std::string sh_out(const std::string& cmd) { return zqtest::trim_end(zqtest::run_output(cmd)); }

class HostTest : public testing::Test {
protected:
    // The threadsafe style runs the binary again for the child, so the child does not inherit a
    // copy of a process whose other threads are gone.
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(HostTest, HostNameMatchesUname)
{
    char buf[128];
    EXPECT_STREQ(os_gethostname(buf, sizeof(buf)), sh_out("uname -n").c_str());
    char small[3];
    EXPECT_EQ(os_gethostname(small, sizeof(small)), small);
    // Three bytes leave room for two characters and the terminator, so a name such as box comes
    // back as bo.
    EXPECT_EQ(strlen(small), std::min<size_t>(2, sh_out("uname -n").size()));
}

// In a UTS namespace of its own (root only) the host name can be set freely.
[[noreturn]] void hostname_child(const char* name)
{
    // The new namespace comes first; without it sethostname would rename the real machine. Exit
    // code 2 makes the parent's check for 0 fail.
    if (unshare(CLONE_NEWUTS) != 0 || sethostname(name, strlen(name)) != 0)
        _exit(2);
    char buf[128];
    os_gethostname(buf, sizeof(buf));
    fprintf(stderr, "got[%s]\n", buf);
    _exit(0);
}

TEST_F(HostTest, PlaceholderHostNamesBecomeNone)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root for a UTS namespace";
    struct Case {
        const char* set;
        const char* got;
    } cases[] = {{"(none)", "got\\[none\\]"}, {"", "got\\[none\\]"}, {"box-1", "got\\[box-1\\]"},
                 {"(none)x", "got\\[\\(none\\)x\\]"}};
    for (const Case& c : cases)
        EXPECT_EXIT(hostname_child(c.set), testing::ExitedWithCode(0), c.got) << c.set;
}

TEST_F(HostTest, UptimeMatchesProcUptime)
{
    const int64_t before = static_cast<int64_t>(std::stod(sh_out("cut -d' ' -f1 /proc/uptime")));
    const int64_t up = os_get_uptime();
    const int64_t after = static_cast<int64_t>(std::stod(sh_out("cut -d' ' -f1 /proc/uptime")));
    // Uptime grows, so readings before and after enclose ours, with one second on either side for
    // rounding.
    EXPECT_GE(up, before - 1);
    EXPECT_LE(up, after + 1);
    EXPECT_GT(up, 0);
}

TEST_F(HostTest, MemoryTotalsMatchTheSystem)
{
    const uint64_t pages = std::stoull(sh_out("getconf _PHYS_PAGES"));
    const uint64_t page = std::stoull(sh_out("getconf PAGESIZE"));
    EXPECT_EQ(os_get_mem_total(), pages * page);

    // MemAvailable moves while we look; two readings around ours bound it loosely.
    const uint64_t a = std::stoull(sh_out("awk '/^MemAvailable:/{print $2}' /proc/meminfo")) * 1024;
    const uint64_t got = os_get_mem_avail();
    const uint64_t b = std::stoull(sh_out("awk '/^MemAvailable:/{print $2}' /proc/meminfo")) * 1024;
    const uint64_t lo = std::min(a, b), hi = std::max(a, b);
    const uint64_t slack = 64ull << 20;
    // The slack of 64 MiB is added on the left, because subtracting it from an unsigned lo could
    // wrap.
    EXPECT_GE(got + slack, lo);
    EXPECT_LE(got, hi + slack);
    EXPECT_GT(got, 0u);
    EXPECT_LE(got, os_get_mem_total());
}

// The MAC list as the kernel names the interfaces: index order, then read from the last entry
// to the first, addresses whose first three bytes are zero left out.
std::vector<uint64_t> oracle_macs()
{
    const std::string text = sh_out(
        "for d in /sys/class/net/*; do printf '%s %s\\n' \"$(cat $d/ifindex)\" \"$(cat $d/address)\"; "
        "done | sort -n");
    std::vector<uint64_t> list;
    std::istringstream in(text);
    std::string idx, addr;
    while (in >> idx >> addr) {
        // Six pairs of digits and five colons make 17 characters; addresses of another length are
        // not MACs of this form.
        if (addr.size() != 17)
            continue;
        uint64_t v = 0;
        // Each pair starts at offset i * 3, so 02:42:ac:11:00:02 builds up to 0x0242ac110002.
        for (int i = 0; i < 6; ++i)
            v = (v << 8) | std::stoul(addr.substr(static_cast<size_t>(i) * 3, 2), nullptr, 16);
        if (v > 0xffffff)
            list.insert(list.begin(), v);
    }
    return list;
}

TEST_F(HostTest, HostIdIsTheMacOfTheLastInterface)
{
    const std::vector<uint64_t> macs = oracle_macs();
    // With an empty list there is no front or smallest element to read, so this case must return
    // early.
    if (macs.empty()) {
        EXPECT_EQ(os_get_host_id(), 0u);
        EXPECT_EQ(os_mac_get_one2(1), 0u);
        return;
    }
    EXPECT_EQ(os_get_host_id(), macs.front());
    EXPECT_EQ(os_mac_get_one(), macs.front());
    EXPECT_EQ(os_mac_get_one2(0), macs.front());
    EXPECT_EQ(os_mac_get_one2(1), *std::min_element(macs.begin(), macs.end()));
    EXPECT_EQ(os_mac_get_one2(2), *std::max_element(macs.begin(), macs.end()));
    EXPECT_EQ(os_mac_get_one2(-1), *std::max_element(macs.begin(), macs.end()));
}

[[noreturn]] void no_network_child()
{
    // A fresh network namespace holds just the loopback interface, whose address is all zeros.
    if (unshare(CLONE_NEWNET) != 0)
        _exit(2);
    _exit(os_get_host_id() == 0 && os_mac_get_one2(1) == 0 ? 0 : 1);
}

TEST_F(HostTest, HostWithOnlyLoopbackHasIdZero)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root for a network namespace";
    EXPECT_EXIT(no_network_child(), testing::ExitedWithCode(0), "");
}

TEST_F(HostTest, OsDescriptionIsUnameAndProductVersionTrimmed)
{
    const char* info = pl_os_info_str();
    const std::string expect =
        sh_out("uname -s -n -r -v -m") + " " +
        sh_out("sh -c '. /etc/os-release 2>/dev/null || . /usr/lib/os-release; printf %s \"$VERSION_ID\"'");
    // VERSION_ID can be missing, which leaves the joining space at the end.
    std::string trimmed = expect;
    while (!trimmed.empty() && trimmed.back() == ' ')
        trimmed.pop_back();
    EXPECT_EQ(std::string(info), trimmed);
    EXPECT_EQ(pl_os_info_str(), info);  // filled once
}

TEST_F(HostTest, OptionTableApply)
{
    int32_t port = -1;
    char* name = nullptr;
    int32_t untouched = 42;
    char* kept = nullptr;
    // Values are heap copies because pl_opt_free releases them, and the row with a null name ends
    // the table. A row without a value leaves its target as it was, so untouched stays 42.
    pl_opt table[] = {
        {"port", &port, PL_OPT_TYPE_INT32, os_strdup("6688")},
        {"name", &name, 0, os_strdup("abc")},
        {"x", &untouched, PL_OPT_TYPE_INT32, nullptr},
        {"bad", &kept, 7, nullptr},
        {nullptr, nullptr, 0, nullptr},
    };
    EXPECT_EQ(pl_opt_apply(table), 0);
    EXPECT_EQ(port, 6688);
    ASSERT_NE(name, nullptr);
    EXPECT_STREQ(name, "abc");
    // The later pl_opt_free would otherwise leave name pointing at released memory.
    EXPECT_NE(name, table[1].value);  // a copy of its own
    EXPECT_EQ(untouched, 42);
    EXPECT_EQ(kept, nullptr);

    EXPECT_EQ(pl_opt_free(table), 0);
    for (const pl_opt& row : table)
        EXPECT_EQ(row.value, nullptr);
    EXPECT_STREQ(name, "abc");  // targets untouched
    EXPECT_EQ(port, 6688);
    EXPECT_EQ(pl_opt_free(table), 0);  // twice is harmless

    int32_t bad = 5;
    pl_opt garbage[] = {{"n", &bad, PL_OPT_TYPE_INT32, os_strdup("12x")}, {nullptr, nullptr, 0, nullptr}};
    {
        zqtest::LogCapture cap;
        pl_opt_apply(garbage);
    }
    EXPECT_EQ(bad, 0);  // bad text reads as 0
    pl_opt_free(garbage);
    os_free(name);

    zqtest::LogCapture cap;
    EXPECT_EQ(pl_opt_apply(nullptr), -1);
    EXPECT_EQ(pl_opt_free(nullptr), -1);
}

}  // namespace
