// Helpers shared by the block-layer tests: the shared temporary directory, file and pattern
// helpers under the names these tests use, and a fake driver that records the absolute offsets it receives.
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
#include "support/testfs.h"

namespace blktest {

using zqtest::file_size;
using zqtest::TempDir;

inline std::vector<uint8_t> pattern(size_t n, uint32_t seed) { return zqtest::xorshift_bytes(n, seed); }
inline void write_file(const std::string& path, const std::vector<uint8_t>& data) { zqtest::write_bytes(path, data); }
inline std::vector<uint8_t> read_file(const std::string& path) { return zqtest::read_bytes(path); }
inline bool exists(const std::string& path) { return zqtest::path_exists(path); }
inline int sh(const std::string& cmd) { return zqtest::run_shell(cmd); }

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
