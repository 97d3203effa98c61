// VDI reader against images made by qemu-img (dynamic and static) from raw files with holes
// and data: whole reads and random (offset, length) reads equal the raw file.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "libpal/basic/pal_err.h"
#include "libpal/os/pal_file.h"
#include "libvdi/vdi.h"
#include "vdi_test_util.h"

namespace {

bool have_qemu_img() { return system("qemu-img --version >/dev/null 2>&1") == 0; }

bool run(const std::string& cmd) { return system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

std::string qemu_info_json(const std::string& path) {
    std::string out;
    FILE* p = popen(("qemu-img info --output=json '" + path + "'").c_str(), "r");
    if (p == nullptr) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
    pclose(p);
    return out;
}

int64_t json_int(const std::string& json, const std::string& key) {
    size_t at = json.find("\"" + key + "\":");
    if (at == std::string::npos) return -1;
    return std::stoll(json.substr(at + key.size() + 3));
}

// A raw disk of len bytes in 64 KiB runs: random data, holes never written, written zeros,
// and runs with a little data inside zeros; a few whole megabytes stay empty so that the
// dynamic image has unallocated blocks.
std::vector<uint8_t> make_raw(uint64_t len, uint32_t seed, const std::string& path) {
    std::mt19937 rng(seed);
    std::vector<uint8_t> raw(len, 0);
    const uint64_t run_len = 64 * 1024;
    for (uint64_t at = 0; at < len; at += run_len) {
        const uint64_t n = std::min(run_len, len - at);
        const uint64_t mib = at >> 20;
        if (mib % 3 == 1) continue;  // whole empty megabytes
        switch (rng() % 4) {
        case 0: {
            auto d = vditest::pattern(n, rng());
            memcpy(raw.data() + at, d.data(), n);
            break;
        }
        case 1:
            raw[at + rng() % n] = static_cast<uint8_t>(1 + rng() % 255);
            break;
        default:
            break;
        }
    }
    // The last bytes hold data, so a short tail is visible.
    raw[len - 1] = 0x5A;
    // Holes: write only the runs that hold non-zero bytes.
    FILE* f = fopen(path.c_str(), "wb");
    if (f == nullptr) return {};
    for (uint64_t at = 0; at < len; at += run_len) {
        const uint64_t n = std::min(run_len, len - at);
        bool zero = std::all_of(raw.begin() + at, raw.begin() + at + n, [](uint8_t b) { return b == 0; });
        if (zero) continue;
        fseek(f, static_cast<long>(at), SEEK_SET);
        fwrite(raw.data() + at, 1, n, f);
    }
    fclose(f);
    if (truncate(path.c_str(), static_cast<off_t>(len)) != 0) return {};
    return raw;
}

uint32_t mem32(const std::vector<uint8_t>& b, size_t off) {
    return uint32_t{b[off]} | uint32_t{b[off + 1]} << 8 | uint32_t{b[off + 2]} << 16 | uint32_t{b[off + 3]} << 24;
}

uint32_t count_free_entries(const std::string& vdi_path) {
    auto img = vditest::read_file(vdi_path);
    uint32_t map_off = mem32(img, 340), blocks = mem32(img, 384), n = 0;
    for (uint32_t b = 0; b < blocks; ++b) n += mem32(img, map_off + b * 4) == 0xFFFFFFFFu;
    return n;
}

}  // namespace

struct QemuCase {
    const char* name;
    uint64_t raw_len;
};

// Lengths: whole blocks, a short last block, one not a multiple of 512 (qemu rounds the
// virtual size up to 512; the tail reads as zeros), smaller than one block.
class VdiQemu : public testing::TestWithParam<QemuCase> {};

TEST_P(VdiQemu, ReadsEqualTheRawSource) {
    if (!have_qemu_img()) GTEST_SKIP() << "qemu-img not installed";
    const QemuCase c = GetParam();
    vditest::TempDir dir;
    const std::string raw_path = dir / "src.raw";
    const std::vector<uint8_t> raw = make_raw(c.raw_len, static_cast<uint32_t>(c.raw_len), raw_path);
    ASSERT_EQ(raw.size(), c.raw_len);

    for (const char* opts : {"", "-o static=on"}) {
        SCOPED_TRACE(std::string(c.name) + (*opts ? " static" : " dynamic"));
        const std::string vdi_path = dir / (*opts ? "static.vdi" : "dynamic.vdi");
        ASSERT_TRUE(run("qemu-img convert -f raw -O vdi " + std::string(opts) + " '" + raw_path + "' '" + vdi_path + "'"));
        const std::string json = qemu_info_json(vdi_path);
        const int64_t virt = json_int(json, "virtual-size");
        ASSERT_GE(virt, static_cast<int64_t>(c.raw_len)) << json;
        // qemu's own raw rendering of its image: the second oracle, for the padded tail.
        const std::string back = dir / "back.raw";
        ASSERT_TRUE(run("qemu-img convert -f vdi -O raw '" + vdi_path + "' '" + back + "'"));
        const std::vector<uint8_t> qraw = vditest::read_file(back);
        ASSERT_EQ(qraw.size(), static_cast<uint64_t>(virt));
        std::vector<uint8_t> want = raw;
        want.resize(static_cast<size_t>(virt), 0);
        ASSERT_EQ(qraw, want);
        if (*opts == '\0' && c.raw_len > (2u << 20)) {
            EXPECT_GT(count_free_entries(vdi_path), 0u) << "the dynamic image keeps holes unallocated";
        }

        errp e{};
        vdi_file* vdi = vdi_open(vdi_path.c_str(), OS_FILE_RDONLY, &e);
        ASSERT_NE(vdi, nullptr) << errp2str(&e);
        EXPECT_EQ(vdi_get_size(vdi), virt);
        EXPECT_EQ(vdi->image_type, *opts ? VDI_TYPE_FIXED : VDI_TYPE_NORMAL);
        std::vector<uint8_t> whole(static_cast<size_t>(virt));
        ASSERT_EQ(vdi_read(vdi, whole.data(), whole.size()), virt);
        EXPECT_TRUE(whole == want);

        std::mt19937_64 rng(c.raw_len * 7 + (*opts ? 1 : 0));
        for (int k = 0; k < 400; ++k) {
            const uint64_t off = rng() % static_cast<uint64_t>(virt);
            const uint64_t len = std::min<uint64_t>(k % 4 == 0 ? rng() % (3u << 20) : rng() % 5000,
                                                    static_cast<uint64_t>(virt) - off);
            ASSERT_EQ(vdi_seek(vdi, static_cast<int64_t>(off), 0), static_cast<int64_t>(off));
            std::vector<uint8_t> got(len, 0xAA);
            ASSERT_EQ(vdi_read(vdi, got.data(), len), static_cast<int64_t>(len));
            ASSERT_TRUE(std::equal(got.begin(), got.end(), want.begin() + static_cast<int64_t>(off)))
                << "read of " << len << " at " << off;
        }
        vdi_close(vdi);
    }
}

INSTANTIATE_TEST_SUITE_P(Sizes, VdiQemu,
                         testing::Values(QemuCase{"whole_blocks_8MiB", 8u << 20},
                                         QemuCase{"short_last_block", (5u << 20) + 3 * 512},
                                         QemuCase{"not_sector_multiple", (6u << 20) + 1000},
                                         QemuCase{"below_one_block", (1u << 20) - 4096}),
                         [](const testing::TestParamInfo<QemuCase>& i) { return std::string(i.param.name); });
