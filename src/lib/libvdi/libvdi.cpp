// VDI reader: header checks at open, the lazily loaded block map, positioned reads.
#define LOG_TAG "vdi"

#include "libvdi/vdi.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include "liblog/log2.h"
#include "libpal/basic/pal_mem.h"
#include "libpal/memory/pal_memory.h"
#include "libpal/os/pal_file.h"

namespace {

// Serves byte-granular reads from a block-structured image by translating the handle's position
// into a file offset. vdi_open reads the 512-byte header, has check_header copy and bound its
// fields, and allocates a map whose entries are still unread. vdi_read then cuts a request into
// pieces that stay inside one block, and vdi_block_offset resolves each piece through
// load_map_page, which fetches map entries on first use. Stored pieces come from the file through
// read_exact, the others are filled with zeros. The position, map and bitmap are changed without
// locking, and the divisions and 32-bit offsets rely on the limits set by check_header.
constexpr uint64_t MAP_PAGE_BYTES = uint64_t{VDI_MAP_PAGE_ENTRIES} * 4;

uint32_t le32(const uint8_t* h, uint32_t off) { return mem_get_u32(0, h, off); }
uint64_t le64(const uint8_t* h, uint32_t off) { return mem_get_u64(0, h, off); }

// Also runs on a half-built handle from the failure paths of vdi_open; the zeroed allocation
// leaves members not reached yet as null.
void vdi_free(vdi_file* vdi)
{
    if (vdi->file != nullptr) os_file_close(vdi->file);
    os_free(vdi->map);
    os_free(vdi->page_bitmap);
    os_free(vdi);
}

// Positional read of exactly len bytes. 0, or -1 with errp filled: the OS status for a failed
// read, -148 when the file ends first (it shrank under the reader).
int32_t read_exact(vdi_file* vdi, void* buf, uint64_t len, int64_t offset, const char* what)
{
    auto* p = static_cast<uint8_t*>(buf);
    uint64_t done = 0;
    // A read may return fewer bytes than asked, so each round continues at offset + done until the
    // whole range has arrived.
    while (done < len) {
        const int64_t r = os_file_pread(vdi->file, p + done, len - done,
                                        offset + static_cast<int64_t>(done));
        if (r < 0) {
            // errno is copied before anything else is called, since building the message could
            // change it.
            const int eno = errno;
            char et[256];
            et[0] = '\0';
            os_errno_2_str(eno, et, sizeof(et));
            ERRP_SET(vdi->errp, os_verr_get(eno), "VDI %s read at file offset %lld failed: %s",
                     what, static_cast<long long>(offset + static_cast<int64_t>(done)), et);
            return -1;
        }
        // Zero means end of file. Retrying would loop forever, so the missing byte count is
        // reported instead.
        if (r == 0) {
            ERRP_SET(vdi->errp, -148,
                     "VDI %s at file offset %lld is cut short: the image ends %llu bytes early",
                     what, static_cast<long long>(offset),
                     static_cast<unsigned long long>(len - done));
            return -1;
        }
        done += static_cast<uint64_t>(r);
    }
    return 0;
}

// Loads the map page holding block (once). 0, or -1 with errp filled; a page that cannot be
// read whole stays unloaded and supplies no entries.
int32_t load_map_page(vdi_file* vdi, uint64_t block)
{
    // For block 5000 the page is 4, its first entry is 4096, and its loaded flag is bit 4 of
    // bitmap byte 0. The caller has checked that the position is below disk_size, which keeps
    // block below blocks.
    const uint64_t page = block / VDI_MAP_PAGE_ENTRIES;
    if ((vdi->page_bitmap[page / 8] & (1u << (page % 8))) != 0) return 0;
    const uint64_t first = page * VDI_MAP_PAGE_ENTRIES;
    // The last page may be partial: with 5000 blocks, page 4 holds 5000 - 4096 = 904 entries, so
    // 3616 bytes are read. A full page could run past the map, or even past the file.
    const uint64_t count = std::min<uint64_t>(uint64_t{vdi->blocks} - first, VDI_MAP_PAGE_ENTRIES);
    // map_offset + blocks * 4 was checked against the file size at open: no overflow here.
    const int64_t off = static_cast<int64_t>(uint64_t{vdi->map_offset} + page * MAP_PAGE_BYTES);
    uint8_t raw[MAP_PAGE_BYTES];
    // The entries pass through a local buffer, so a failed read leaves the map as it was.
    if (read_exact(vdi, raw, count * 4, off, "block map") != 0) return -1;
    for (uint64_t i = 0; i < count; i++) vdi->map[first + i] = mem_get_u32(0, raw, i * 4);
    // The bit is set only after the entries are converted, because a set bit makes later calls
    // trust the map without reading again.
    vdi->page_bitmap[page / 8] = static_cast<uint8_t>(vdi->page_bitmap[page / 8] | (1u << (page % 8)));
    return 0;
}

// File offset of the byte at the position, for a piece of len bytes that stays inside its
// block and below the disk size. 1 with *out set when the block is stored, 0 when it reads as
// zeros (not stored, or at or past the disk size), -1 with errp filled (map unreadable, or the
// piece lies outside the image).
int32_t vdi_block_offset(vdi_file* vdi, uint64_t len, int64_t* out)
{
    const auto pos = static_cast<uint64_t>(vdi->pos);
    // This test comes before the map is touched: a position past the disk size may have no map
    // entry at all.
    if (pos >= vdi->disk_size) return 0;
    // Example with 1 MiB blocks: position 3145828 is byte 100 of block 3. If the map entry is 7
    // and data_offset is 2 MiB, the file offset is 2 MiB + 7 * 1 MiB + 100 = 9437284.
    const uint64_t block = pos / vdi->block_size;
    if (load_map_page(vdi, block) != 0) return -1;
    const uint32_t entry = vdi->map[block];
    // Both special values must be sorted out before the arithmetic below, which would take them
    // for very large data indexes.
    if (entry == VDI_BLOCK_FREE || entry == VDI_BLOCK_ZERO) return 0;
    const uint64_t in_block = pos - block * vdi->block_size;
    uint64_t off = 0;
    uint64_t end = 0;
    // The entry comes straight from the image, so the end of the piece is compared with the file
    // size. As file_size is a non-negative int64_t, an accepted offset also fits the signed
    // result.
    if (__builtin_mul_overflow(uint64_t{entry}, uint64_t{vdi->block_size}, &off) ||
        __builtin_add_overflow(off, uint64_t{vdi->data_offset}, &off) ||
        __builtin_add_overflow(off, in_block, &off) || __builtin_add_overflow(off, len, &end) ||
        end > static_cast<uint64_t>(vdi->file_size)) {
        ERRP_SET(vdi->errp, -148,
                 "VDI block %llu (data index %u) lies outside the image: %llu bytes at data "
                 "offset %u + %u * %u, image size %lld",
                 static_cast<unsigned long long>(block), entry, static_cast<unsigned long long>(len),
                 vdi->data_offset, entry, vdi->block_size, static_cast<long long>(vdi->file_size));
        log_err("VDI block %llu points outside the image\n", static_cast<unsigned long long>(block));
        return -1;
    }
    *out = static_cast<int64_t>(off);
    return 1;
}

// Header checks. 0, or -1 with errp filled and the reason logged.
int32_t check_header(vdi_file* vdi, errp* e)
{
    // The fields are stored in the handle before they are judged; on a refusal vdi_open frees the
    // handle, so unchecked values are never used for a read.
    const uint8_t* h = vdi->header;
    const uint32_t version = le32(h, VDI_OFF_VERSION);
    // The upper 16 bits are the major version: 0x00010001 gives 1 and is accepted with any minor
    // number.
    if ((version >> 16) != 1) {
        ERRP_SET(e, -37, "VDI header version %u.%u is not supported (only 1.x)", version >> 16,
                 version & 0xFFFFu);
        log_err("%s\n", e != nullptr ? e->msg : "unsupported VDI header version");
        return -1;
    }
    vdi->image_type = le32(h, VDI_OFF_IMAGE_TYPE);
    vdi->map_offset = le32(h, VDI_OFF_MAP);
    vdi->data_offset = le32(h, VDI_OFF_DATA);
    vdi->disk_size = le64(h, VDI_OFF_DISK_SIZE);
    vdi->block_size = le32(h, VDI_OFF_BLOCK_SIZE);
    vdi->blocks = le32(h, VDI_OFF_BLOCKS);
    const uint32_t extra = le32(h, VDI_OFF_BLOCK_EXTRA);
    const uint64_t capacity = uint64_t{vdi->blocks} * vdi->block_size;  // < 2^64, no overflow
    const uint64_t map_end = uint64_t{vdi->map_offset} + uint64_t{vdi->blocks} * 4;

    // Malformed values keep this code; the branches for well-formed but unsupported images replace
    // it with -37.
    int32_t code = -147;
    char why[512];
    why[0] = '\0';
    if (vdi->image_type == VDI_TYPE_DIFF) {
        code = -37;
        snprintf(why, sizeof(why),
                 "differencing VDI images (type 4) are not supported: their data depends on a "
                 "parent image");
    } else if (vdi->image_type < VDI_TYPE_NORMAL || vdi->image_type > VDI_TYPE_UNDO) {
        code = -37;
        snprintf(why, sizeof(why), "unknown VDI image type %u", vdi->image_type);
    } else if (extra != 0) {
        code = -37;
        snprintf(why, sizeof(why), "VDI block extra data (%u bytes per block) is not supported",
                 extra);
    } else if (vdi->block_size == 0) {
        snprintf(why, sizeof(why), "VDI block size is 0");
    } else if (vdi->disk_size > capacity) {
        snprintf(why, sizeof(why),
                 "VDI disk size %llu is larger than its %u blocks of %u bytes (%llu)",
                 static_cast<unsigned long long>(vdi->disk_size), vdi->blocks, vdi->block_size,
                 static_cast<unsigned long long>(capacity));
    } else if (vdi->disk_size > static_cast<uint64_t>(INT64_MAX)) {
        snprintf(why, sizeof(why), "VDI disk size %llu is too large",
                 static_cast<unsigned long long>(vdi->disk_size));
    } else if (vdi->map_offset < VDI_HEADER_SIZE || vdi->data_offset < VDI_HEADER_SIZE) {
        snprintf(why, sizeof(why), "VDI block map offset %u or data offset %u lies inside the header",
                 vdi->map_offset, vdi->data_offset);
    } else if (map_end > static_cast<uint64_t>(vdi->file_size)) {
        snprintf(why, sizeof(why),
                 "VDI block map of %u blocks at offset %u does not fit the image of %lld bytes",
                 vdi->blocks, vdi->map_offset, static_cast<long long>(vdi->file_size));
    } else {
        return 0;
    }
    ERRP_SET(e, code, "%s", why);
    log_err("%s\n", why);
    return -1;
}

}  // namespace

vdi_file* vdi_open(const char* path, uint32_t oflag, errp* errp)
{
    if (path == nullptr) {
        ERRP_SET0(errp, -2);
        return nullptr;
    }
    // Zeroed memory lets vdi_free tell which parts exist when a later step fails.
    auto* vdi = static_cast<vdi_file*>(os_malloc0(sizeof(vdi_file)));
    if (vdi == nullptr) {
        ERRP_SET0(errp, -8);
        return nullptr;
    }
    // The reader never writes: an open that could create, empty or write the image is made
    // read only.
    const uint32_t flags = (oflag & ~uint32_t{OS_FILE_WRONLY | OS_FILE_RDWR | OS_FILE_CREATE |
                                              OS_FILE_APPEND | OS_FILE_TRUNC | OS_FILE_SPARSE}) |
                           OS_FILE_RDONLY;
    vdi->file = os_file_open(path, flags);
    if (vdi->file == nullptr) {
        // errno is kept across the log call and put back, so the error record describes the failed
        // open and not something the logging did.
        const int eno = errno;
        LOG2(LOG2_ERR | LOG2_ERRNO, LOG_TAG, "Error opening file.\n");
        errno = eno;
        os_file_last_vperror(nullptr, errp);
        vdi_free(vdi);
        return nullptr;
    }
    // Read the header through the same checked path as later reads (the caller's errp).
    vdi->errp = errp;
    int64_t got = 0;
    while (got < VDI_HEADER_SIZE) {
        const int64_t r = os_file_pread(vdi->file, vdi->header + got,
                                        VDI_HEADER_SIZE - static_cast<uint64_t>(got), got);
        if (r < 0) {
            os_file_last_vperror(nullptr, errp);
            log_err("Error reading the VDI header.\n");
            vdi_free(vdi);
            return nullptr;
        }
        // End of file leaves got below 512, which the next test turns into -147 together with a
        // wrong signature.
        if (r == 0) break;
        got += r;
    }
    if (got < VDI_HEADER_SIZE || le32(vdi->header, VDI_OFF_SIGNATURE) != VDI_SIGNATURE) {
        ERRP_SET0(errp, -147);
        log_err("Unexpected header size or the magic number has lost its magic.\n");
        vdi_free(vdi);
        return nullptr;
    }
    // Taken once and used as the limit for the map and for each data piece; if the file shrinks
    // later, read_exact notices the early end.
    vdi->file_size = os_file_size(vdi->file);
    if (vdi->file_size < 0) {
        os_file_last_vperror(nullptr, errp);
        log_err("cannot get the size of the VDI image\n");
        vdi_free(vdi);
        return nullptr;
    }
    if (check_header(vdi, errp) != 0) {
        vdi_free(vdi);
        return nullptr;
    }
    // Both sizes are bounded: the map fits the file, the bitmap is 1/32768 of the map.
    vdi->map = static_cast<uint32_t*>(os_malloc(std::max<uint64_t>(uint64_t{vdi->blocks} * 4, 4)));
    if (vdi->map == nullptr) {
        ERRP_SET0(errp, -8);
        log_err("Error allocating pageMap.\n");
        vdi_free(vdi);
        return nullptr;
    }
    // One bitmap byte covers 8 pages of 1024 entries, that is 8192 blocks. For 5000 blocks this
    // gives 1 + 1 = 2 bytes, and for none still 1. Zeroing marks each page as not loaded.
    vdi->page_bitmap = static_cast<uint8_t*>(os_malloc0((uint64_t{vdi->blocks} + 8191) / 8192 + 1));
    if (vdi->page_bitmap == nullptr) {
        ERRP_SET0(errp, -8);
        log_err("Error allocating pageBitmap.\n");
        vdi_free(vdi);
        return nullptr;
    }
    vdi->pos = 0;
    return vdi;
}

int64_t vdi_get_size(vdi_file* vdi)
{
    if (vdi == nullptr) return -1;
    return static_cast<int64_t>(vdi->disk_size);
}

int64_t vdi_seek(vdi_file* vdi, int64_t offset, int whence)
{
    if (vdi == nullptr) return -1;
    int64_t base = 0;
    switch (whence) {
    case 0: base = 0; break;
    case 1: base = vdi->pos; break;
    case 2: base = static_cast<int64_t>(vdi->disk_size); break;
    default: return -1;
    }
    int64_t to = 0;
    if (__builtin_add_overflow(base, offset, &to)) return -1;
    // The end itself is refused: with a disk size of 1000, whence 2 and offset 0 fail, while
    // offset -1 gives 999. An empty disk therefore has no valid target.
    if (to < 0 || static_cast<uint64_t>(to) >= vdi->disk_size) return -1;
    vdi->pos = to;
    return to;
}

int64_t vdi_read(vdi_file* vdi, void* buf, uint64_t len)
{
    if (vdi == nullptr || (buf == nullptr && len != 0)) {
        if (vdi != nullptr) ERRP_SET0(vdi->errp, -2);
        return -1;
    }
    int64_t end = 0;
    // The length is tested first because the cast to int64_t would otherwise turn a huge value
    // negative.
    if (len > static_cast<uint64_t>(INT64_MAX) ||
        __builtin_add_overflow(vdi->pos, static_cast<int64_t>(len), &end)) {
        ERRP_SET(vdi->errp, -42, "VDI read of %llu bytes at %lld passes the largest offset",
                 static_cast<unsigned long long>(len), static_cast<long long>(vdi->pos));
        return -1;
    }
    auto* out = static_cast<uint8_t*>(buf);
    uint64_t left = len;
    // Example with 1 MiB blocks: 2000 bytes at position 1048000 become 576 bytes from block 0 and
    // 1424 from block 1. Neighbouring blocks may lie far apart in the file, so each piece is
    // looked up separately.
    while (left > 0) {
        const auto pos = static_cast<uint64_t>(vdi->pos);
        // Past the disk size the whole remainder is one piece. With a disk size of 1000, reading
        // 300 bytes at 900 gives up to 100 stored bytes and then 200 zeros, and the position ends
        // at 1200.
        uint64_t piece = left;
        if (pos < vdi->disk_size) {
            // To the end of the block, and never past the disk size.
            piece = std::min(piece, vdi->block_size - pos % vdi->block_size);
            piece = std::min(piece, vdi->disk_size - pos);
        }
        int64_t off = 0;
        const int32_t st = vdi_block_offset(vdi, piece, &off);
        if (st < 0) return -1;
        if (st == 0) {
            memset(out, 0, piece);
        } else if (read_exact(vdi, out, piece, off, "data block") != 0) {
            return -1;
        }
        out += piece;
        left -= piece;
        // The position moves with each finished piece, as vdi_block_offset reads it from the
        // handle. After a failure it stands behind the last piece delivered.
        vdi->pos += static_cast<int64_t>(piece);
    }
    return static_cast<int64_t>(len);
}

void vdi_close(vdi_file* vdi)
{
    if (vdi == nullptr) return;
    vdi_free(vdi);
}
