// Scratch files of the fuzz targets: one per process, rewritten for every input and removed at
// exit together with an image's "_off" side file.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace fuzz_scratch {

// The process's scratch path, made in $TMPDIR (or /tmp) on first use from the given stem.
inline const std::string& path(const char* stem) {
    static const std::string p = [stem] {
        const char* dir = getenv("TMPDIR");
        std::string tmpl = std::string(dir != nullptr && *dir != '\0' ? dir : "/tmp") + "/" + stem + "_XXXXXX";
        int fd = mkstemp(tmpl.data());
        if (fd >= 0) close(fd);
        return tmpl;
    }();
    static const bool cleanup = [] {
        return atexit([] {
            unlink(p.c_str());
            unlink((p + "_off").c_str());
        }) == 0;
    }();
    (void)cleanup;
    return p;
}

// Replaces the file's contents with the bytes given.
inline bool put(const std::string& p, const uint8_t* data, size_t size) {
    int fd = open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    size_t done = 0;
    while (done < size) {
        ssize_t w = pwrite(fd, data + done, size - done, static_cast<off_t>(done));
        if (w <= 0) break;
        done += static_cast<size_t>(w);
    }
    close(fd);
    return done == size;
}

inline bool put(const std::string& p, const std::vector<uint8_t>& d) { return put(p, d.data(), d.size()); }

// The whole file, empty when it cannot be read.
inline std::vector<uint8_t> get(const std::string& p) {
    std::vector<uint8_t> d;
    int fd = open(p.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return d;
    uint8_t b[65536];
    ssize_t r;
    while ((r = read(fd, b, sizeof(b))) > 0) d.insert(d.end(), b, b + r);
    close(fd);
    return d;
}

}  // namespace fuzz_scratch
