/*
 * Gives tests scratch directories, whole-file input and output, repeatable byte patterns and runs
 * of shell commands or Python snippets. Several helpers report failure only through an empty
 * result or -1, so callers have to look at what they get. The byte form of writing goes through
 * the text form, and the Python runner stores its script in a temporary file before a shell starts
 * the interpreter on it.
 */
#include "testfs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>

#include "zqtest.h"

namespace zqtest {

TempDir::TempDir()
{
    // mkdtemp replaces the six X characters in place, so it gets a writable, NUL-terminated copy.
    // If it fails, path_ stays empty, which the destructor takes as nothing to remove.
    std::string tmpl = (std::filesystem::temp_directory_path() / "zqtest.XXXXXX").string();
    std::vector<char> b(tmpl.begin(), tmpl.end());
    b.push_back(0);
    if (mkdtemp(b.data()) != nullptr)
        path_ = b.data();
}

TempDir::~TempDir()
{
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    if (!path_.empty())
        std::filesystem::remove_all(path_, ec);
}

void TempDir::write(const std::string& name, const std::string& text) const
{
    const std::string path = file(name);
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return;
    // The mode given to open is used only for a new file and is narrowed by the umask; fchmod sets
    // 0600 on an existing file too.
    fchmod(fd, 0600);
    size_t done = 0;
    // write may take only part of the text, so the loop goes on from the bytes already stored.
    while (done < text.size()) {
        const ssize_t w = ::write(fd, text.data() + done, text.size() - done);
        if (w <= 0)
            break;
        done += static_cast<size_t>(w);
    }
    close(fd);
}

std::string read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::vector<uint8_t> read_bytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void write_file(const std::string& path, std::string_view data)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

void write_bytes(const std::string& path, const std::vector<uint8_t>& data)
{
    write_file(path, std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
}

bool path_exists(const std::string& path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

int64_t file_size(const std::string& path)
{
    std::error_code ec;
    const auto n = std::filesystem::file_size(path, ec);
    return ec ? -1 : static_cast<int64_t>(n);
}

std::vector<uint8_t> xorshift_bytes(size_t n, uint32_t seed)
{
    std::vector<uint8_t> v(n);
    // The odd multiplier maps different seeds to different states. Seed 0 starts at 1, since
    // xorshift could never leave state 0.
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < n; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        v[i] = static_cast<uint8_t>(x);
    }
    return v;
}

std::vector<uint8_t> mt_bytes(size_t n, uint32_t seed)
{
    std::mt19937 g(seed);
    std::vector<uint8_t> v(n);
    for (auto& b : v)
        b = static_cast<uint8_t>(g());
    return v;
}

std::vector<uint8_t> mt64_bytes(size_t n, uint64_t seed)
{
    std::mt19937_64 g(seed);
    std::vector<uint8_t> v(n);
    for (auto& b : v)
        b = static_cast<uint8_t>(g() >> 24);
    return v;
}

std::string hex(const uint8_t* p, size_t n)
{
    static const char* d = "0123456789abcdef";
    std::string s;
    s.reserve(2 * n);
    for (size_t i = 0; i < n; ++i) {
        // The high nibble comes first: byte 0xa7 gives "a7".
        s += d[p[i] >> 4];
        s += d[p[i] & 15];
    }
    return s;
}

std::string trim_end(std::string s, std::string_view chars)
{
    while (!s.empty() && chars.find(s.back()) != std::string_view::npos)
        s.pop_back();
    return s;
}

int run_shell(const std::string& cmd)
{
    const int st = system(cmd.c_str());
    // A shell ended by a signal has no exit status, so it counts as -1.
    return st == -1 || !WIFEXITED(st) ? -1 : WEXITSTATUS(st);
}

int run_capture(const std::string& cmd, std::string* out)
{
    FILE* p = popen(cmd.c_str(), "r");
    if (p == nullptr)
        return -1;
    std::string s;
    char buf[4096];
    size_t n = 0;
    // The pipe is drained to its end before pclose waits, so a command with much output cannot
    // block on a full pipe.
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0)
        s.append(buf, n);
    if (out != nullptr)
        *out = std::move(s);
    const int st = pclose(p);
    return st == -1 || !WIFEXITED(st) ? -1 : WEXITSTATUS(st);
}

std::string run_python(const std::string& script)
{
    const char* py = access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
    std::string tmpl = (std::filesystem::temp_directory_path() / "zqtest_py.XXXXXX").string();
    std::vector<char> path(tmpl.begin(), tmpl.end());
    path.push_back(0);
    const int fd = mkstemp(path.data());
    if (fd < 0)
        return {};
    FILE* f = fdopen(fd, "w");
    fputs(script.c_str(), f);
    // fclose flushes the script to disk before the interpreter opens it, and closes fd as well.
    fclose(f);
    std::string out = run_output(std::string(py) + " " + path.data() + " 2>/dev/null");
    unlink(path.data());
    return out;
}

}  // namespace zqtest
