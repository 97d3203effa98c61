// Helpers of the end-to-end copy tests: run the zqdd binary (or GNU dd) with arguments, an
// environment, standard input and output redirected to files, with a time-out; temp dirs,
// data files, the fault shim and the records lines of a summary.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/testfs.h"

extern char** environ;

namespace zqdd_test {

using zqtest::zqdd_bin;
inline const char* gnu_dd() { return "/usr/bin/dd"; }

struct run_spec {
    std::vector<std::string> args;
    std::string in;   // standard input from this path ("" = /dev/null)
    std::string out;  // standard output to this path ("" = captured)
    std::vector<std::pair<std::string, std::string>> env;
    int timeout_s = 120;
};

struct run_result {
    int code = -1;  // exit status, -1 when killed by a signal
    int sig = 0;
    bool timed_out = false;
    std::string out;  // captured standard output (when not redirected)
    std::string err;
};

inline std::string slurp(const std::string& path) { return zqtest::read_file(path); }

inline void spit(const std::string& path, const std::string& data) {
    FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr) << path;
    if (!data.empty()) {
        ASSERT_EQ(std::fwrite(data.data(), 1, data.size(), f), data.size());
    }
    std::fclose(f);
}

inline std::string make_data(size_t n, uint32_t seed) {
    std::mt19937 g(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(g());
    return s;
}

// A started process whose output goes to files; wait() collects it.
class proc {
public:
    proc(const std::string& prog, const run_spec& spec, const std::string& tmp_dir) {
        static int seq = 0;
        const std::string base = tmp_dir + "/proc" + std::to_string(getpid()) + "_" + std::to_string(++seq);
        out_path_ = spec.out.empty() ? base + ".out" : spec.out;
        capture_out_ = spec.out.empty();
        err_path_ = base + ".err";
        timeout_s_ = spec.timeout_s;
        std::vector<std::string> argv_s{prog};
        argv_s.insert(argv_s.end(), spec.args.begin(), spec.args.end());
        std::vector<std::string> env_s;
        for (char** e = environ; *e != nullptr; ++e) {
            bool replaced = false;
            for (const auto& kv : spec.env)
                if (std::strncmp(*e, (kv.first + "=").c_str(), kv.first.size() + 1) == 0) replaced = true;
            if (!replaced) env_s.emplace_back(*e);
        }
        for (const auto& kv : spec.env) env_s.push_back(kv.first + "=" + kv.second);
        std::vector<char*> argv, envp;
        for (auto& a : argv_s) argv.push_back(a.data());
        argv.push_back(nullptr);
        for (auto& a : env_s) envp.push_back(a.data());
        envp.push_back(nullptr);
        const std::string in = spec.in.empty() ? "/dev/null" : spec.in;
        pid_ = fork();
        if (pid_ == 0) {
            int fi = open(in.c_str(), O_RDONLY);
            int fo = open(out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            int fe = open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (fi < 0 || fo < 0 || fe < 0) _exit(127);
            dup2(fi, 0);
            dup2(fo, 1);
            dup2(fe, 2);
            execve(prog.c_str(), argv.data(), envp.data());
            _exit(127);
        }
    }

    pid_t pid() const { return pid_; }
    std::string err_now() const { return slurp(err_path_); }

    run_result wait() {
        run_result r;
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_s_);
        int st = 0;
        for (;;) {
            const pid_t w = waitpid(pid_, &st, WNOHANG);
            if (w == pid_) break;
            if (std::chrono::steady_clock::now() > end) {
                kill(pid_, SIGKILL);
                waitpid(pid_, &st, 0);
                r.timed_out = true;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        if (WIFEXITED(st)) r.code = WEXITSTATUS(st);
        if (WIFSIGNALED(st)) r.sig = WTERMSIG(st);
        if (capture_out_) {
            r.out = slurp(out_path_);
            unlink(out_path_.c_str());
        }
        r.err = slurp(err_path_);
        unlink(err_path_.c_str());
        return r;
    }

private:
    pid_t pid_ = -1;
    std::string out_path_, err_path_;
    bool capture_out_ = true;
    int timeout_s_ = 120;
};

// "N+M records in" and "N+M records out" of a summary.
inline std::string records(const std::string& err) {
    std::string r;
    static const std::regex re("(\\d+\\+\\d+ records (in|out))");
    for (auto it = std::sregex_iterator(err.begin(), err.end(), re); it != std::sregex_iterator(); ++it)
        r += (*it)[1].str() + "\n";
    return r;
}

inline bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

class CopyTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/zqdd_copy_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        ASSERT_EQ(access(zqdd_bin().c_str(), X_OK), 0) << "the zqdd binary is not built: " << zqdd_bin();
    }

    void TearDown() override {
        const std::string cmd = "rm -rf '" + dir_ + "'";
        EXPECT_EQ(std::system(cmd.c_str()), 0);
    }

    std::string path(const std::string& name) const { return dir_ + "/" + name; }

    run_result zqdd(run_spec spec) { return proc(zqdd_bin(), spec, dir_).wait(); }
    run_result zqdd(std::vector<std::string> args) {
        run_spec s;
        s.args = std::move(args);
        return zqdd(s);
    }
    run_result dd(run_spec spec) { return proc(gnu_dd(), spec, dir_).wait(); }
    run_result sh(const std::string& cmd, int timeout_s = 120) {
        run_spec s;
        s.args = {"-c", cmd};
        s.timeout_s = timeout_s;
        return proc("/bin/sh", s, dir_).wait();
    }

    // The fault shim, built once per test binary from its source into a directory that goes
    // away with the test binary.
    static std::string shim() {
        struct built_shim {
            std::string dir, so;
            built_shim() {
                char tmpl[] = "/tmp/zqdd_shim_XXXXXX";
                if (mkdtemp(tmpl) == nullptr) return;
                dir = tmpl;
                const std::string out = dir + "/zq_faultshim.so";
                const std::string cmd = "cc -shared -fPIC -O1 -o '" + out + "' '" + std::string(ZQ_SOURCE_DIR) +
                                        "/tests/opt/zqdd/shim/zq_faultshim.c' -ldl -lpthread";
                if (std::system(cmd.c_str()) == 0) so = out;
            }
            ~built_shim() {
                if (!dir.empty()) {
                    unlink((dir + "/zq_faultshim.so").c_str());
                    rmdir(dir.c_str());
                }
            }
        };
        static built_shim b;
        return b.so;
    }

    // The environment that loads the shim with the given settings.
    static std::vector<std::pair<std::string, std::string>> fault_env(
        std::vector<std::pair<std::string, std::string>> settings) {
        settings.emplace_back("LD_PRELOAD", shim());
        // A sanitizer runtime would otherwise insist on being the first library.
        settings.emplace_back("ASAN_OPTIONS", "verify_asan_link_order=0");
        return settings;
    }

    std::string dir_;
};

}  // namespace zqdd_test
