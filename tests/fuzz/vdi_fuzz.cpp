// Fuzz target of the VDI reader: the input is an image file; it is opened, and when the header
// is accepted, read at its start, at every block start (up to a cap), at offsets taken from
// the input's last bytes, and across the disk end; a small disk is also read whole and compared
// with the data its block map names in the input's own bytes. Any crash, sanitizer report, a
// read that returns a wrong count, or a read that succeeds with other data than the image holds
// (or over a block that lies outside the file) is a fault.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz_scratch.h"
#include "liblog/log2.h"
#include "libpal/os/pal_file.h"
#include "libvdi/vdi.h"

namespace {

const std::string& vdi_fuzz_path() { return fuzz_scratch::path("vdi_fuzz"); }

bool vdi_fuzz_write(const uint8_t* data, size_t size) { return fuzz_scratch::put(vdi_fuzz_path(), data, size); }

uint64_t vdi_fuzz_u64(const uint8_t* data, size_t size, size_t from_end)
{
    uint64_t v = 0;
    for (size_t i = 0; i < 8 && from_end + i < size; i++)
        v = (v << 8) | data[size - 1 - from_end - i];
    return v;
}

void vdi_fuzz_check_read(vdi_file* vdi, uint8_t* buf, uint64_t len)
{
    int64_t r = vdi_read(vdi, buf, len);
    if (r != -1 && r != static_cast<int64_t>(len)) abort();
}

uint32_t vdi_fuzz_le32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

// The disk's bytes [at, at + len) as the block map in the raw image names them: false when one
// lies outside the image (the read must then fail).
bool vdi_fuzz_expected(const vdi_file* vdi, const uint8_t* data, size_t size, uint64_t at, uint64_t len, uint8_t* out)
{
    for (uint64_t i = 0; i < len;) {
        const uint64_t pos = at + i;
        uint64_t piece = len - i;
        if (pos >= vdi->disk_size) {
            std::memset(out + i, 0, piece);
            return true;
        }
        const uint64_t block = pos / vdi->block_size;
        const uint64_t in_block = pos % vdi->block_size;
        piece = std::min<uint64_t>(piece, vdi->block_size - in_block);
        piece = std::min<uint64_t>(piece, vdi->disk_size - pos);
        const uint64_t map_at = uint64_t{vdi->map_offset} + 4 * block;
        if (map_at + 4 > size) return false;
        const uint32_t entry = vdi_fuzz_le32(data + map_at);
        if (entry == VDI_BLOCK_FREE || entry == VDI_BLOCK_ZERO) {
            std::memset(out + i, 0, piece);
        } else {
            const unsigned __int128 off = static_cast<unsigned __int128>(entry) * vdi->block_size +
                                          vdi->data_offset + in_block;
            if (off + piece > size) return false;
            std::memcpy(out + i, data + static_cast<uint64_t>(off), piece);
        }
        i += piece;
    }
    return true;
}

// A whole read of a small disk, in pieces: each piece either fails or gives the image's bytes.
void vdi_fuzz_whole_read(vdi_file* vdi, const uint8_t* data, size_t size, uint64_t disk)
{
    constexpr uint64_t kPiece = 3000;
    static uint8_t got[kPiece];
    static uint8_t want[kPiece];
    if (vdi_seek(vdi, 0, 0) != 0) abort();
    for (uint64_t at = 0; at < disk; at += kPiece) {
        const uint64_t n = std::min<uint64_t>(kPiece, disk - at);
        const int64_t r = vdi_read(vdi, got, n);
        if (r == -1) return;
        if (r != static_cast<int64_t>(n)) abort();
        if (!vdi_fuzz_expected(vdi, data, size, at, n, want)) abort();  // success over a block outside the file
        if (std::memcmp(got, want, n) != 0) abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    log2_set_level(nullptr, -1);  // the reader logs every refused header
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    constexpr uint64_t kMaxRead = 64 * 1024;
    static uint8_t buf[kMaxRead];
    if (!vdi_fuzz_write(data, size)) return 0;
    errp e{};
    vdi_file* vdi = vdi_open(vdi_fuzz_path().c_str(), OS_FILE_RDONLY, &e);
    if (vdi == nullptr) return 0;
    const int64_t disk = vdi_get_size(vdi);
    if (disk < 0) abort();
    if (disk > 0) {
        if (vdi_seek(vdi, 0, 0) != 0) abort();
        vdi_fuzz_check_read(vdi, buf, static_cast<uint64_t>(disk) < kMaxRead ? static_cast<uint64_t>(disk) : kMaxRead);
        // A few bytes at each block start, then across the disk end.
        for (uint64_t b = 0; b < 64 && b < vdi->blocks; b++) {
            const uint64_t at = b * vdi->block_size;
            if (at >= static_cast<uint64_t>(disk)) break;
            if (vdi_seek(vdi, static_cast<int64_t>(at), 0) != static_cast<int64_t>(at)) abort();
            vdi_fuzz_check_read(vdi, buf, 600);
        }
        if (vdi_seek(vdi, -1, 2) != disk - 1) abort();
        vdi_fuzz_check_read(vdi, buf, 4096);
        // Offsets and lengths chosen by the input.
        for (size_t k = 0; k < 2; k++) {
            const uint64_t off = vdi_fuzz_u64(data, size, k * 8) % static_cast<uint64_t>(disk);
            const uint64_t len = (vdi_fuzz_u64(data, size, 16 + k * 2) & 0xFFFF) % kMaxRead + 1;
            if (vdi_seek(vdi, static_cast<int64_t>(off), 0) != static_cast<int64_t>(off)) abort();
            vdi_fuzz_check_read(vdi, buf, len);
        }
    }
    if (disk > 0 && disk <= (1 << 22)) vdi_fuzz_whole_read(vdi, data, size, static_cast<uint64_t>(disk));
    // Seeks that must fail.
    if (vdi_seek(vdi, disk, 0) != -1 || vdi_seek(vdi, -1, 0) != -1 || vdi_seek(vdi, INT64_MAX, 1) != -1)
        abort();
    vdi_close(vdi);
    return 0;
}
