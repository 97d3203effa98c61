// End-to-end checks of the configuration files with the real binary: the logger configured
// from zqdd.ini beside the executable (a copy of the program in a temporary directory), and
// device names resolved through the sessions of zq_client.ini, found in ZQ_ENV_CONF_DIR or
// beside the executable.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>
#include <vector>

#include "zqdd_copy_run.h"

namespace {

using zqdd_test::has;
using zqdd_test::run_result;
using zqdd_test::run_spec;

class ConfTest : public zqdd_test::CopyTest {
protected:
    void SetUp() override {
        CopyTest::SetUp();
        bin_dir_ = path("bin");
        ASSERT_EQ(mkdir(bin_dir_.c_str(), 0700), 0);
        bin_ = bin_dir_ + "/zqdd";
        ASSERT_EQ(std::system(("cp '" + zqdd_test::zqdd_bin() + "' '" + bin_ + "'").c_str()), 0);
        cwd_ = path("cwd");
        ASSERT_EQ(mkdir(cwd_.c_str(), 0700), 0);
    }
    // The copied program, run from an empty current directory.
    run_result copied(const std::vector<std::string>& args, std::vector<std::pair<std::string, std::string>> env) {
        std::string cmd = "unset ZQ_LOG_LEVEL; cd '" + cwd_ + "' && exec '" + bin_ + "'";
        for (const auto& a : args) cmd += " '" + a + "'";
        run_spec s;
        s.args = {"-c", cmd};
        s.env = env;
        return zqdd_test::proc("/bin/sh", s, dir_).wait();
    }
    void put(const std::string& p, const std::string& text, mode_t mode = 0600) {
        zqdd_test::spit(p, text);
        chmod(p.c_str(), mode);
    }
    std::string bin_dir_, bin_, cwd_;
};

TEST_F(ConfTest, WithoutZqddIniVersionLeavesStandardErrorEmpty) {
    const run_result r = copied({"-v"}, {{"ZQ_SH_DBG", "0"}, {"ZQ_LOG_DBG", "0"}, {"ZQ_ENV_CONF_DIR", ""}});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, "1.7.7.0\n");
    EXPECT_EQ(r.err, "");
}

TEST_F(ConfTest, ZqddIniSetsLevelFlagsAndFileSizeBound) {
    struct log_case {
        const char* name;
        std::string ini;
        std::vector<const char*> present;
        std::vector<const char*> absent;
    };
    const std::vector<log_case> cases = {
        {"file_flag_shows_source_and_line", "[log]\nlevel = dbg\nflags = time|file\n", {"[main.cpp:", "cmd=[-v]"}, {}},
        {"level_err_drops_debug_lines", "[log]\nlevel = err\n", {}, {"cmd=["}},
        {"other_section_ignored", "[log_other]\nlevel = err\n[log]\nflags = tid\n", {"cmd=[-v]"}, {"[main.cpp:"}},
        {"file_size_below_2048_refused", "[log]\nfile_size = 1024\n", {"log2_ioctl log.file_size=1024 (must>=2048 error)"}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        put(bin_dir_ + "/zqdd.ini", c.ini);
        const run_result r = copied({"-v"}, {{"ZQ_SH_DBG", "1"}, {"ZQ_LOG_DBG", "0"}, {"ZQ_ENV_CONF_DIR", ""}});
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_EQ(r.out, "1.7.7.0\n");
        for (const char* p : c.present) EXPECT_TRUE(has(r.err, p)) << p << "\n" << r.err;
        for (const char* a : c.absent) EXPECT_FALSE(has(r.err, a)) << a << "\n" << r.err;
    }
}

TEST_F(ConfTest, ZqddIniTraceHidesSecrets) {
    put(bin_dir_ + "/zqdd.ini",
        "[log]\nsyslog = udp://loguser:SyslogPw1@127.0.0.1:514\nbsvlog = udp://u:BsvPw2@127.0.0.1:515\n"
        "key = LogFileKey3\nfile_size = 4096\n");
    const run_result r = copied({"-v"}, {{"ZQ_SH_DBG", "0"}, {"ZQ_LOG_DBG", "1"}, {"ZQ_ENV_CONF_DIR", ""}});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(has(r.err, "log.syslog=udp://user:pwd@host:port")) << r.err;
    EXPECT_TRUE(has(r.err, "log.bsvlog=udp://user:pwd@host:port")) << r.err;
    EXPECT_TRUE(has(r.err, "log2_ioctl log.file_size=4096")) << r.err;
    for (const char* secret : {"SyslogPw1", "BsvPw2", "LogFileKey3", "loguser"})
        EXPECT_FALSE(has(r.err + r.out, secret)) << secret << "\n" << r.err;
}

TEST_F(ConfTest, SessionNamesResolveThroughZqClientIni) {
    const std::string data = zqdd_test::make_data(300000, 7);
    zqdd_test::spit(path("in.bin"), data);
    const std::string conf_dir = path("conf");
    ASSERT_EQ(mkdir(conf_dir.c_str(), 0700), 0);
    put(conf_dir + "/zq_client.ini",
        "[session/l]\nprot = loc\n[session/r]\nprot = zqp\nip = 127.0.0.1\nport = 1\nuser = alice\npwd = RemotePw9\n"
        "[session/bad]\nprot = zqp\nip = h\nuse_ssl = yes\npwd = BadPw8\n");
    const std::vector<std::pair<std::string, std::string>> env = {
        {"ZQ_ENV_CONF_DIR", conf_dir}, {"ZQ_SH_DBG", "1"}, {"ZQ_LOG_DBG", "0"}};
    // A loc session names a local path; the copy is exact.
    run_result r = copied({"if=///l" + path("in.bin"), "of=" + path("out.bin")}, env);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(zqdd_test::slurp(path("out.bin")), data);
    // A zqp session becomes a zqp URL (refused until the remote client exists); no password shows.
    r = copied({"if=///r/disk.img", "of=" + path("out2.bin")}, env);
    EXPECT_NE(r.code, 0);
    EXPECT_TRUE(has(r.err, "zqp://user:pwd@host:port/disk.img?connect_timeout=6&read_timeout=15&write_timeout=8")) << r.err;
    // A refused session value names the session and the key.
    r = copied({"if=///bad/x", "of=" + path("out3.bin")}, env);
    EXPECT_NE(r.code, 0);
    EXPECT_TRUE(has(r.err, "session [bad]: use_ssl must be an integer")) << r.err;
    // A session name without a path.
    r = copied({"if=///l", "of=" + path("out4.bin")}, env);
    EXPECT_NE(r.code, 0);
    EXPECT_TRUE(has(r.err, "names no path after the session")) << r.err;
    for (const char* secret : {"RemotePw9", "BadPw8", "alice"})
        EXPECT_FALSE(has(r.err, secret)) << secret;
}

TEST_F(ConfTest, ZqClientIniBesideTheExecutableAndPlantedFilesSkipped) {
    const std::string data = zqdd_test::make_data(5000, 9);
    zqdd_test::spit(path("in.bin"), data);
    put(bin_dir_ + "/zq_client.ini", "[session/l]\nprot = loc\n");
    // A file in the current directory that others may write is skipped with a warning.
    put(cwd_ + "/zq_client.ini", "[session/l]\nprot = net\n", 0666);
    const run_result r = copied({"if=///l" + path("in.bin"), "of=" + path("out.bin")},
                                {{"ZQ_ENV_CONF_DIR", ""}, {"ZQ_SH_DBG", "0"}, {"ZQ_LOG_DBG", "0"}});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(zqdd_test::slurp(path("out.bin")), data);
    EXPECT_TRUE(has(r.err, cwd_ + "/zq_client.ini ignored: writable by group or others")) << r.err;
}

}  // namespace
