// End-to-end checks of the zqdd binary: version, usage text and usage errors, refused values,
// set-up failures, the hidden command-line debug line, plain copies checked with sha256sum,
// standard streams, and the signals (SIGUSR1 interim summary, SIGINT stop with status 8).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "libdd/dd.h"

namespace {

const std::string kBin = std::string(ZQ_BIN_DIR) + "/src/opt/zqdd/zqdd";

class TempDir {
public:
    TempDir()
    {
        std::string t = (std::filesystem::temp_directory_path() / "zqdd_cli_XXXXXX").string();
        std::vector<char> b(t.begin(), t.end());
        b.push_back('\0');
        if (mkdtemp(b.data()) != nullptr)
            path_ = b.data();
    }
    ~TempDir()
    {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    std::string operator/(const std::string& n) const { return path_ + "/" + n; }

private:
    std::string path_;
};

std::string slurp(const std::string& path)
{
    std::ifstream i(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(i), {});
}

void write_random(const std::string& path, size_t n, uint32_t seed)
{
    std::string d(n, '\0');
    uint32_t x = seed * 2654435761u + 7;
    for (auto& c : d) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = static_cast<char>(x);
    }
    std::ofstream(path, std::ios::binary) << d;
}

// sha256sum of a file, as the coreutils tool prints it (the oracle of the copies).
std::string sha256(const std::string& path)
{
    std::string cmd = "sha256sum '" + path + "'";
    FILE* p = popen(cmd.c_str(), "r");
    char buf[128] = {0};
    if (p != nullptr) {
        if (fgets(buf, sizeof(buf), p) == nullptr)
            buf[0] = '\0';
        pclose(p);
    }
    return std::string(buf).substr(0, 64);
}

struct Result {
    int status = -1;  // exit status, or 128 + signal
    std::string out;
    std::string err;
};

// One run of the binary. stdin_path: a file for standard input ("" = /dev/null). interact:
// called with the child's pid and a write end of its standard input pipe when use_pipe is set.
struct ZqRun {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::string stdin_path;
    bool use_pipe = false;
    std::function<void(pid_t, int)> interact;

    Result go() const
    {
        TempDir d;
        const std::string o = d / "stdout";
        const std::string e = d / "stderr";
        int pfd[2] = {-1, -1};
        if (use_pipe && pipe2(pfd, O_CLOEXEC) != 0)
            return {};
        const pid_t pid = fork();
        if (pid == 0) {
            for (const auto& kv : env)
                setenv(kv.first.c_str(), kv.second.c_str(), 1);
            int in = use_pipe ? pfd[0]
                              : open(stdin_path.empty() ? "/dev/null" : stdin_path.c_str(), O_RDONLY);
            dup2(in, 0);
            int fo = open(o.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            int fe = open(e.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(fo, 1);
            dup2(fe, 2);
            std::vector<char*> argv;
            argv.push_back(const_cast<char*>(kBin.c_str()));
            for (const std::string& a : args)
                argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            execv(kBin.c_str(), argv.data());
            _exit(127);
        }
        if (use_pipe) {
            close(pfd[0]);
            if (interact)
                interact(pid, pfd[1]);
        }
        int st = 0;
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (waitpid(pid, &st, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > end) {
                kill(pid, SIGKILL);
                waitpid(pid, &st, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        // The standard input stays open until the child has ended: a stop is never mistaken
        // for the end of the input.
        if (use_pipe)
            close(pfd[1]);
        Result r;
        r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        r.out = slurp(o);
        r.err = slurp(e);
        return r;
    }
};

Result run(std::vector<std::string> args, std::map<std::string, std::string> env = {})
{
    ZqRun r;
    r.args = std::move(args);
    r.env = std::move(env);
    return r.go();
}

std::string usage_text()
{
    char buf[8192];
    dd_usage_text(buf, sizeof(buf));
    return buf;
}

// Waits until the file at path holds text (the child's standard error), up to 20 s.
bool wait_text(const std::function<std::string()>& read, const std::string& text)
{
    for (int i = 0; i < 4000; ++i) {
        if (read().find(text) != std::string::npos)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

TEST(ZqddCli, VersionFlagPrintsVersion)
{
    const Result r = run({"-v"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "1.7.7.0\n");
    EXPECT_EQ(r.err, "");
}

TEST(ZqddCli, UsageErrorsPrintTheUsageTextAndExitOne)
{
    const std::vector<std::string> cases[] = {
        {"foo"},                       // no "="
        {"-v", "bs=1k"},               // -v with another argument
        {"bs=1k", "-v"},
        {"---"},                       // three dashes
        {"retry=3"},                   // in the usage text, not a keyword
        {"proxy_name=x"},
        {"if=/dev/null", "Of=/dev/null"},
        {"cool_down=2"},
        {"hash_mode=foo"},
        {"diff_mode=xyz"},
    };
    const std::string usage = usage_text();
    for (const auto& args : cases) {
        SCOPED_TRACE(args.back());
        const Result r = run(args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, usage);
        EXPECT_EQ(r.out, "");
    }
}

TEST(ZqddCli, UnknownListWordNamesWordAndKeyword)
{
    struct {
        const char* arg;
        const char* line;
    } cases[] = {
        {"conv=sync,foo", "error: invalid arg [foo] in [conv]"},
        {"iflag=seek_bytes", "error: invalid arg [seek_bytes] in [iflag]"},
        {"oflag=direct,nope", "error: invalid arg [nope] in [oflag]"},
        {"status=progress", "error: invalid arg [progress] in [status]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arg);
        const Result r = run({"if=/dev/null", "of=/dev/null", c.arg});
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find(c.line), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "");
    }
}

TEST(ZqddCli, TooLongBadFillStrIsRefused)
{
    TempDir d;
    const Result r = run({"if=/dev/zero", "of=" + (d / "out"), "count=1",
                          "bad_fill_str=0123456789abcdef0123456789abcdef!", "conv=bad_read"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("bad_fill_str"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("32 characters"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("usage:"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(d / "out"));
}

TEST(ZqddCli, SetupFailuresExitOne)
{
    TempDir d;
    write_random(d / "in", 1000, 1);
    struct {
        std::vector<std::string> args;
        const char* message;
    } cases[] = {
        {{"ibs=0"}, "ibs=0 error range: [1-9223372036854775807]"},
        {{"obs=0"}, "obs=0 error range"},
        {{"bs=-4k"}, "bs=-4k error: not a number"},
        {{"diff_mode=bs", "mbs=0"}, "hash_bs must > 0"},
        {{"bs=100000", "diff_mode=bs"}, "hash_bs=65536 bs/hash_bs Must be a multiple"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.message);
        std::vector<std::string> args = c.args;
        args.push_back("if=" + (d / "in"));
        args.push_back("of=" + (d / "out"));
        const Result r = run(args);
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_FALSE(std::filesystem::exists(d / "out"));
    }
}

TEST(ZqddCli, UnknownStreamCipherIsRefusedClearlyAndTheKeyNeverShows)
{
    TempDir d;
    write_random(d / "in", 5000, 2);
    const Result r = run({"if=" + (d / "in"), "of=" + (d / "out")},
                         {{"ZQ_CRYPT_NAME", "des"}, {"ZQ_CRYPT_KEY", "KeyMaterialNeverShown77"},
                          {"ZQ_SH_DBG", "1"}});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("ZQ_CRYPT_NAME=des"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("cipher_bs_open [des] failed"), std::string::npos) << r.err;
    EXPECT_EQ((r.err + r.out).find("KeyMaterialNeverShown77"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(d / "out"));
}

TEST(ZqddCli, DebugCommandLineHidesEveryDeviceSecret)
{
    TempDir d;
    const Result r = run({"if=zqp://alice:InPw123@127.0.0.1:6688/disk.zqz?key=InKey456",
                          "of=" + (d / "out") + "?password=OutPw789",
                          "proxy_url=socks5://bob:ProxyPw000@127.0.0.1:1080", "bs=64k"},
                         {{"ZQ_SH_DBG", "1"}});
    EXPECT_NE(r.err.find("cmd=[if=zqp://user:pwd@host:port/disk.zqz?key= of="), std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("?password= proxy_url=socks5://user:pwd@host:port"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("ver=[1.7.7.0] date=[2025-11-27]"), std::string::npos) << r.err;
    for (const char* secret : {"InPw123", "InKey456", "OutPw789", "ProxyPw000", "alice", "bob"})
        EXPECT_EQ((r.err + r.out).find(secret), std::string::npos) << secret << "\n" << r.err;
    EXPECT_NE(r.status, 0);
}

TEST(ZqddCli, WithoutDebugTheConsoleShowsNoDebugLines)
{
    TempDir d;
    write_random(d / "in", 100, 3);
    const Result r = run({"if=" + (d / "in"), "of=" + (d / "out")});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err.find("cmd=["), std::string::npos);
}

TEST(ZqddCli, CopiesFileToFileWithTwoDashesIgnored)
{
    TempDir d;
    write_random(d / "in", 3000000, 4);
    const Result r = run({"--", "if=" + (d / "in"), "of=" + (d / "out"), "bs=1M", "--"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(sha256(d / "out"), sha256(d / "in"));
    EXPECT_NE(r.err.find("2+1 records in\n2+1 records out\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("3000000 bytes"), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
}

TEST(ZqddCli, WithoutArgumentsCopiesStdinToStdoutIn2MiBBlocks)
{
    TempDir d;
    write_random(d / "in", 5000000, 5);
    ZqRun job;
    job.stdin_path = d / "in";
    const Result r = job.go();
    EXPECT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(r.out.size(), 5000000u);
    EXPECT_EQ(r.out, slurp(d / "in"));
    EXPECT_NE(r.err.find("block_size=[2097152]"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("2+1 records in"), std::string::npos) << r.err;
}

TEST(ZqddCli, ResumeOfACompleteCopyHasNoDataStatusSeven)
{
    TempDir d;
    write_random(d / "in", 100000, 6);
    std::filesystem::copy_file(d / "in", d / "out");
    const Result r = run({"if=" + (d / "in"), "of=" + (d / "out"), "conv=resume"});
    EXPECT_EQ(r.status, 7) << r.err;
    EXPECT_NE(r.err.find("error: no data to copy"), std::string::npos) << r.err;
    EXPECT_EQ(sha256(d / "out"), sha256(d / "in"));
}

TEST(ZqddCli, MissingInputExitsOne)
{
    TempDir d;
    const Result r = run({"if=" + (d / "missing"), "of=" + (d / "out")});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("open ["), std::string::npos) << r.err;
}

// SIGUSR1 prints the summary so far (printed by the worker) and the copy goes on; SIGINT then
// stops a copy that waits on its standard input, with status 8.
TEST(ZqddCli, SigusrOneThenSigintOnACopyFromAPipe)
{
    TempDir d;
    const std::string out = d / "out";
    std::string err_path;
    ZqRun job;
    job.args = {"of=" + out, "bs=64k", "status=noxfer"};
    job.use_pipe = true;
    bool summary_seen = false;
    bool still_running = false;
    job.interact = [&](pid_t pid, int wfd) {
        std::string block(65536 * 3, 'z');
        if (write(wfd, block.data(), block.size()) != static_cast<ssize_t>(block.size()))
            return;
        // Until the three blocks are in the output.
        for (int i = 0; i < 4000; ++i) {
            std::error_code ec;
            if (std::filesystem::file_size(out, ec) == block.size())
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        kill(pid, SIGUSR1);
        // The summary line shows up on the child's standard error while it keeps running.
        const std::string err_file = "/proc/" + std::to_string(pid) + "/fd/2";
        summary_seen = wait_text([&] { return slurp(err_file); }, "3+0 records in");
        still_running = waitpid(pid, nullptr, WNOHANG) == 0;
        kill(pid, SIGINT);
    };
    const Result r = job.go();
    EXPECT_TRUE(summary_seen) << r.err;
    EXPECT_TRUE(still_running);
    EXPECT_EQ(r.status, 8) << r.err;
    EXPECT_EQ(std::filesystem::file_size(out), 65536u * 3);
}

TEST(ZqddCli, SigtermStopsWithStatusEight)
{
    TempDir d;
    ZqRun job;
    job.args = {"of=" + (d / "out"), "bs=4k"};
    job.use_pipe = true;
    job.interact = [&](pid_t pid, int wfd) {
        std::string block(4096, 'a');
        if (write(wfd, block.data(), block.size()) < 0)
            return;
        for (int i = 0; i < 4000; ++i) {
            std::error_code ec;
            if (std::filesystem::file_size(d / "out", ec) == 4096)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        kill(pid, SIGTERM);
    };
    const Result r = job.go();
    EXPECT_EQ(r.status, 8) << r.err;
}

}  // namespace
