// End-to-end checks of the logger's outputs turned on in zqdd.ini beside a copy of the program:
// a text log file below the executable's directory, a pcap log read by tshark, remote syslog to
// a loopback receiver, purging old log files, and the warnings of a log key and an "udps" record
// log without a key.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cstdio>
#include <regex>
#include <string>
#include <vector>

#include "zqdd_copy_run.h"

namespace {

using zqdd_test::has;
using zqdd_test::run_result;
using zqdd_test::run_spec;

// A datagram socket bound to an ephemeral loopback port.
int udp_receiver(uint16_t* port)
{
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
        close(fd);
        return -1;
    }
    socklen_t len = sizeof(a);
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    *port = ntohs(a.sin_port);
    return fd;
}

class LogOutTest : public zqdd_test::CopyTest {
protected:
    void SetUp() override
    {
        CopyTest::SetUp();
        bin_dir_ = path("bin");
        ASSERT_EQ(mkdir(bin_dir_.c_str(), 0700), 0);
        bin_ = bin_dir_ + "/zqdd";
        ASSERT_EQ(std::system(("cp '" + zqdd_test::zqdd_bin() + "' '" + bin_ + "'").c_str()), 0);
        zqdd_test::spit(path("in"), zqdd_test::make_data(8192, 7));
    }
    // A copy of 8 KiB by the copied program with the given zqdd.ini; errors only on the console.
    run_result copy_with(const std::string& ini, const std::string& args = "if=in of=out bs=4096")
    {
        zqdd_test::spit(bin_dir_ + "/zqdd.ini", ini);
        run_spec s;
        s.args = {"-c", "unset ZQ_LOG_LEVEL; cd '" + dir_ + "' && exec '" + bin_ + "' " + args};
        s.env = {{"ZQ_SH_DBG", "0"}, {"ZQ_LOG_DBG", "0"}, {"ZQ_ENV_CONF_DIR", ""}};
        return zqdd_test::proc("/bin/sh", s, dir_).wait();
    }
    std::string bin_dir_, bin_;
};

TEST_F(LogOutTest, TextLogBelowTheExecutablesDirectory)
{
    const run_result r = copy_with("[log]\nlevel = dbg\nfile_dir = logs\nfile = zqdd.log\n");
    ASSERT_EQ(r.code, 0) << r.err;
    const std::string text = zqdd_test::slurp(bin_dir_ + "/logs/zqdd.log");
    ASSERT_FALSE(text.empty());
    const std::regex line(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{6} DEBUG \d+ --- \[[^\]]+\] \S+ \w+\(\): )");
    EXPECT_TRUE(std::regex_search(text, line)) << text.substr(0, 400);
    EXPECT_TRUE(has(text, "cmd=[")) << text.substr(0, 400);
    // The console still shows errors only.
    EXPECT_FALSE(has(r.err, "DEBUG"));
}

TEST_F(LogOutTest, PcapLogReadByTshark)
{
    const run_result r = copy_with("[log]\nlevel = dbg\nfile = zqdd.pcap\nfile_size = 64k\n");
    ASSERT_EQ(r.code, 0) << r.err;
    // Without file_dir a relative name is taken from the current directory.
    const std::string pcap = path("zqdd.pcap");
    const run_result info = sh("capinfos -c -E '" + pcap + "' 2>/dev/null");
    EXPECT_TRUE(has(info.out, "USER 0")) << info.out;
    const run_result rows = sh("tshark -r '" + pcap + "' -T fields -e frame.len 2>/dev/null | wc -l");
    EXPECT_GT(std::stoi(rows.out), 0) << rows.out;
    const run_result data = sh("tshark -r '" + pcap + "' -T fields -e data.data 2>/dev/null | head -200 | xxd -r -p");
    EXPECT_TRUE(has(data.out, "cmd=[")) << "a record carries the message text";
}

TEST_F(LogOutTest, SyslogLinesReachALoopbackReceiver)
{
    uint16_t port = 0;
    const int fd = udp_receiver(&port);
    ASSERT_GE(fd, 0);
    const run_result r =
        copy_with("[log]\nlevel = dbg\nsyslog = udp://127.0.0.1:" + std::to_string(port) + "\n");
    ASSERT_EQ(r.code, 0) << r.err;
    std::vector<std::string> got;
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 500) <= 0)
            break;
        char buf[2048];
        const ssize_t n = recv(fd, buf, sizeof(buf), 0);
        if (n > 0)
            got.emplace_back(buf, static_cast<size_t>(n));
    }
    close(fd);
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got[0].back(), '\0');
    const std::regex shape(R"(^<15>[A-Z][a-z]{2} [ 1-3]\d \d\d:\d\d:\d\d \S+ \S+\[\d+\]: )");
    EXPECT_TRUE(std::regex_search(got[0], shape)) << got[0];
}

TEST_F(LogOutTest, RecordLogSendsTheJobLineAsAPacket)
{
    uint16_t port = 0;
    const int fd = udp_receiver(&port);
    ASSERT_GE(fd, 0);
    const run_result r = copy_with("[log]\nbsvlog = udp://127.0.0.1:" + std::to_string(port) + "\n",
                                   "if=in hash_mode=md5");
    ASSERT_EQ(r.code, 0) << r.err;
    pollfd p{fd, POLLIN, 0};
    ASSERT_GT(poll(&p, 1, 3000), 0) << "no record packet";
    char buf[2048];
    const ssize_t n = recv(fd, buf, sizeof(buf), 0);
    close(fd);
    ASSERT_GT(n, 42);
    const std::string pkt(buf, static_cast<size_t>(n));
    EXPECT_EQ(pkt.substr(0, 3), "bsv");
    EXPECT_EQ(static_cast<uint8_t>(pkt[36]), 11) << "app_id";
    EXPECT_TRUE(has(pkt, "hash_mode=[md5]")) << "the job line travels in the record";
}

TEST_F(LogOutTest, MaxNumFileKeepsTheNewestLogs)
{
    const std::string logs = bin_dir_ + "/logs";
    ASSERT_EQ(mkdir(logs.c_str(), 0700), 0);
    for (const char* f : {"zqdd_1.log", "zqdd_2.log", "zqdd_3.log", "zqdd_4.log", "keep.txt"})
        zqdd_test::spit(logs + "/" + f, "old\n");
    const run_result r = copy_with("[log]\nfile_dir = logs\nfile = zqdd_${ZQ_T_RUN}.log\nmax_num_file = 3\n");
    ASSERT_EQ(r.code, 0) << r.err;
    // ZQ_T_RUN is unset: the name keeps its placeholder and sorts first; the open file counts
    // among the three kept and is never deleted.
    const run_result ls = sh("ls '" + logs + "' | sort");
    EXPECT_TRUE(has(ls.out, "zqdd_${ZQ_T_RUN}.log")) << ls.out;
    EXPECT_FALSE(has(ls.out, "zqdd_1.log")) << ls.out;
    EXPECT_FALSE(has(ls.out, "zqdd_2.log")) << ls.out;
    EXPECT_TRUE(has(ls.out, "zqdd_3.log")) << ls.out;
    EXPECT_TRUE(has(ls.out, "zqdd_4.log")) << ls.out;
    EXPECT_TRUE(has(ls.out, "keep.txt")) << ls.out;
}

TEST_F(LogOutTest, KeyAndUdpsWithoutKeyWarnOnceWithoutTheSecret)
{
    const run_result r = copy_with("[log]\nfile = zqdd.log\nkey = TopSecretLogKey\nbsvlog = udps://127.0.0.1:9\n");
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(has(r.err, "log file key ignored")) << r.err;
    EXPECT_EQ(r.err.find("key ignored"), r.err.rfind("key ignored"));
    EXPECT_TRUE(has(r.err, "bsvlog udps: no valid bsvlog_key")) << r.err;
    EXPECT_FALSE(has(r.err, "TopSecretLogKey"));
    EXPECT_FALSE(has(zqdd_test::slurp(bin_dir_ + "/zqdd.log"), "TopSecretLogKey"));
    const run_result k = copy_with("[log]\nbsvlog_key = 00112233445566778899aabbccddeeff\nbsvlog = udps://127.0.0.1:9\n");
    EXPECT_FALSE(has(k.err, "bsvlog")) << k.err;
    EXPECT_FALSE(has(k.err, "00112233445566778899aabbccddeeff"));
}

}  // namespace
