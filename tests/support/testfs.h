// Small helpers shared by the tests: a temporary directory, whole-file reads and writes, seeded
// byte patterns, shell commands with their output or exit status, python3 snippets and the
// path of the zqdd binary. Include it as "support/testfs.h".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zqtest {

// A fresh directory under the system's temporary directory, removed with its files at the end.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }
    std::string operator/(const std::string& name) const { return file(name); }
    // Writes a file of the directory with mode 0600 (configuration files holding passwords are
    // refused when others may read them).
    void write(const std::string& name, const std::string& text) const;

private:
    std::string path_;
};

// The whole file (empty when it cannot be read).
std::string read_file(const std::string& path);
std::vector<uint8_t> read_bytes(const std::string& path);
// Creates or truncates the file and writes data to it.
void write_file(const std::string& path, std::string_view data);
void write_bytes(const std::string& path, const std::vector<uint8_t>& data);
// Whether anything stands at path (a dangling symbolic link counts).
bool path_exists(const std::string& path);
// The file's size, or -1.
int64_t file_size(const std::string& path);

// n xorshift bytes, different for every seed.
std::vector<uint8_t> xorshift_bytes(size_t n, uint32_t seed);

// n bytes from a Mersenne twister seeded with seed: the low byte of each std::mt19937 draw, or
// bits 24..31 of each std::mt19937_64 draw.
std::vector<uint8_t> mt_bytes(size_t n, uint32_t seed);
std::vector<uint8_t> mt64_bytes(size_t n, uint64_t seed);

// Lower-case hex digits of n bytes.
std::string hex(const uint8_t* p, size_t n);

// s without the trailing characters found in chars.
std::string trim_end(std::string s, std::string_view chars = "\n");

// Runs a shell command; its exit status (or -1 when it did not exit normally).
int run_shell(const std::string& cmd);

// Runs a shell command, stores what it wrote on standard output in out (when given) and returns
// its exit status (or -1 when it could not start or did not exit normally).
int run_capture(const std::string& cmd, std::string* out);

// Runs a python3 snippet (the Debian interpreter first: it carries the distribution's modules)
// and returns its standard output; its standard error is dropped.
std::string run_python(const std::string& script);

// The zqdd binary of this build (for tests of the program itself).
#ifdef ZQ_BIN_DIR
inline std::string zqdd_bin() { return std::string(ZQ_BIN_DIR) + "/src/opt/zqdd/zqdd"; }
#endif

}  // namespace zqtest
