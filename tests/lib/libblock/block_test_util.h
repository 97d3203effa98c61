// Helpers shared by the block-layer tests: a temporary directory, whole-file reads and writes,
// byte patterns, and a fake driver that records the absolute offsets it receives.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "libblock/block.h"
#include "libpal/basic/pal_err.h"
#include "libpal/string/pal_url.h"

namespace blktest {

class TempDir {
public:
    TempDir() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "blk_test_XXXXXX").string();
        std::vector<char> buf(tmpl.begin(), tmpl.end());
        buf.push_back('\0');
        char* d = mkdtemp(buf.data());
        if (d != nullptr) path_ = d;
    }
    ~TempDir() {
        std::error_code ec;
        if (!path_.empty()) std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

inline std::vector<uint8_t> pattern(size_t n, uint32_t seed) {
    std::vector<uint8_t> v(n);
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < n; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        v[i] = static_cast<uint8_t>(x);
    }
    return v;
}

inline void write_file(const std::string& path, const std::vector<uint8_t>& data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

inline std::vector<uint8_t> read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline int64_t file_size(const std::string& path) {
    std::error_code ec;
    auto n = std::filesystem::file_size(path, ec);
    return ec ? -1 : static_cast<int64_t>(n);
}

inline bool exists(const std::string& path) {
    std::error_code ec;
    return std::filesystem::exists(std::filesystem::symlink_status(path, ec));
}

inline int sh(const std::string& cmd) { return std::system(cmd.c_str()); }

// ---------------------------------------------------------------------------------------------
// Fake driver "fake": accepts "fake://..." names. Query: size (bytes), selfpos (0/1), kind,
// text (information text). Reads return the byte (absolute offset & 0xff); every operation
// records the absolute offset it received.

struct fake_call {
    std::string op;
    int64_t offset;
    uint64_t len;
};

inline std::vector<fake_call>& fake_calls() {
    static std::vector<fake_call> calls;
    return calls;
}

struct fake_handle {
    int64_t pos;
    int32_t kind;
    char text[128];
    uint64_t close_calls;
};

inline int fake_probe(const char* path, int32_t, void*) {
    char scheme[4096];
    url_get_scheme(path, scheme);
    return std::strcmp(scheme, "fake") == 0 ? 0 : 1;
}

inline void* fake_open(const char* name, bd_open_args* args) {
    auto* h = new fake_handle{};
    args->dev->fsize = url_get_query_ll(name, "size", 1 << 20);
    args->dev->self_pos = static_cast<uint8_t>(url_get_query_int(name, "selfpos", 0));
    h->kind = url_get_query_int(name, "kind", 6);
    url_get_query(name, "text", "bd_type=fake", h->text, sizeof(h->text));
    fake_calls().push_back({"open", 0, static_cast<uint64_t>(args->oflag)});
    return h;
}

inline int fake_close(void* handle) {
    delete static_cast<fake_handle*>(handle);
    fake_calls().push_back({"close", 0, 0});
    return 0;
}

inline int64_t fake_read(bd_dev* dev, void* handle, int64_t off, void* buf, uint64_t len) {
    auto* h = static_cast<fake_handle*>(handle);
    fake_calls().push_back({"read", off, len});
    int64_t at = off == -1 ? h->pos : off;
    if (at >= dev->fsize) return 0;
    uint64_t n = std::min<uint64_t>(len, static_cast<uint64_t>(dev->fsize - at));
    for (uint64_t i = 0; i < n; ++i) static_cast<uint8_t*>(buf)[i] = static_cast<uint8_t>((at + i) & 0xff);
    if (off == -1) h->pos += static_cast<int64_t>(n);
    return static_cast<int64_t>(n);
}

inline int64_t fake_readz(bd_dev* dev, void* handle, int64_t off, void* buf, uint64_t len, int64_t* zlen) {
    fake_calls().push_back({"readz", off, len});
    if (zlen != nullptr) *zlen = 7;
    (void)dev;
    (void)handle;
    (void)buf;
    return static_cast<int64_t>(len);
}

inline int64_t fake_write(bd_dev*, void* handle, int64_t off, const void*, uint64_t len) {
    auto* h = static_cast<fake_handle*>(handle);
    fake_calls().push_back({"write", off, len});
    if (off == -1) h->pos += static_cast<int64_t>(len);
    return static_cast<int64_t>(len);
}

inline int64_t fake_writez(bd_dev*, void*, int64_t off, const void*, uint64_t len, int64_t) {
    fake_calls().push_back({"writez", off, len});
    return static_cast<int64_t>(len);
}

inline int64_t fake_size(bd_dev* dev, void*) { return dev->fsize; }

inline int64_t fake_ioctl(bd_dev* dev, void* handle, int32_t code, void* arg, int64_t) {
    auto* h = static_cast<fake_handle*>(handle);
    switch (code) {
    case BLOCK_SEEK:
        h->pos = static_cast<int64_t>(*static_cast<uint64_t*>(arg));
        fake_calls().push_back({"seek", h->pos, 0});
        return 0;
    case BLOCK_TRUNCATE:
        fake_calls().push_back({"truncate", static_cast<int64_t>(*static_cast<uint64_t*>(arg)), 0});
        return 0;
    case BLOCK_WRITE_DONE:
        fake_calls().push_back({"write_done", 0, 0});
        return 0;
    case BLOCK_CHAIN_CPREAD:
        fake_calls().push_back({"chain", 0, 0});
        return 0;
    case BLOCK_GET_RAW_INFO: {
        auto* info = static_cast<os_file_info*>(arg);
        info->type = h->kind;
        info->offset = h->pos;
        std::memcpy(info->name, h->text, sizeof(info->name));
        info->name[sizeof(info->name) - 1] = 0;
        return 0;
    }
    default:
        ERRP_SET0(&dev->errp, -37);
        return -1;
    }
}

inline bd_drv* fake_drv() {
    static bd_drv d = {
        .type = 99,
        .user_data = nullptr,
        .name = "fake",
        .bdrv_probe = fake_probe,
        .bdrv_open = fake_open,
        .bdrv_close = fake_close,
        .bdrv_read = fake_read,
        .bdrv_readz = fake_readz,
        .bdrv_write = fake_write,
        .bdrv_writez = fake_writez,
        .bdrv_size = fake_size,
        .bdrv_ioctl = fake_ioctl,
    };
    return &d;
}

// Registers the fake driver once per registry life.
inline void fake_register() {
    static bool done = false;
    if (!done) {
        bd_init();
        bd_drv_add(fake_drv());
        done = true;
    }
}

}  // namespace blktest
