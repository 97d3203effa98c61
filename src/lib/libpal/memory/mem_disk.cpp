// Sparse memory disk behind the RAM-disk driver, and the pseudo-random fill.
#include <algorithm>
#include <cstring>

#include "libpal/basic/pal_err.h"
#include "libpal/basic/pal_mem.h"
#include "libpal/memory/pal_memory.h"
#include "libpal/utils/pal_utils.h"

// Simulates a disk in memory with a table of equally sized pages that are allocated on first
// write; a page never written reads as zeros. The page size follows from the disk size, and both
// transfer routines check the request first and then walk it page by page. Nothing here locks, so
// callers must keep a write apart from other access to the same disk. A separate routine fills
// buffers with generated 64-bit words.
#define LOG_TAG "pal"
#include "liblog/log2.h"

namespace {

constexpr int64_t MEM_DISK_MAX_PAGES = int64_t{1} << 30;
constexpr int64_t MEM_DISK_MAX_PAGE_SIZE = int64_t{1} << 30;

// Rounds up without adding ps - 1 to size, which could overflow near the top of the range. 65537
// bytes in pages of 65536 give 1 + 1 = 2.
int64_t pages_for(int64_t size, int64_t ps)
{
    return size / ps + (size % ps != 0 ? 1 : 0);
}

// Checks a request and gives the end of the range inside the disk; false when it is refused.
bool disk_range(const mem_disk* disk, int64_t len, int64_t offset, int64_t* end)
{
    int64_t e;
    // An offset equal to the size is refused even for length 0, so a disk of size 0 refuses every
    // request. A range that starts inside but runs past the end is cut to the size.
    if (offset < 0 || len < 0 || offset >= disk->size || __builtin_add_overflow(offset, len, &e)) {
        return false;
    }
    *end = std::min(e, disk->size);
    return true;
}

}  // namespace

int mem_disk_geometry(int64_t size, int32_t* page_size_out, int64_t* page_count_out)
{
    if (size < 0) {
        return -1;
    }
    int64_t ps;
    if (size < (int64_t{1} << 30)) {
        ps = 65536;
    } else if (size < (int64_t{1} << 40)) {
        ps = 262144;
    } else if (size < (int64_t{1} << 50)) {
        ps = 1048576;
    } else {
        ps = 16777216;
    }
    int64_t count = pages_for(size, ps);
    // Keeps the table at 2^30 entries or fewer. A size of 2^55 would need 2^31 pages of 2^24
    // bytes, so the page doubles once to 2^25. The page limit of 2^30 makes 2^60 the largest size
    // and keeps the value within int32_t.
    while (count > MEM_DISK_MAX_PAGES) {
        ps *= 2;
        if (ps > MEM_DISK_MAX_PAGE_SIZE) {
            return -1;
        }
        count = pages_for(size, ps);
    }
    *page_size_out = static_cast<int32_t>(ps);
    *page_count_out = count;
    return 0;
}

mem_disk* mem_disk_alloc(int64_t size)
{
    int32_t ps = 0;
    int64_t count = 0;
    if (mem_disk_geometry(size, &ps, &count) != 0) {
        log_dbg("size=%lld page_size overflow", static_cast<long long>(size));
        return nullptr;
    }
    log_dbg("size=%lld disk->page_size=%d", static_cast<long long>(size), ps);
    auto* disk = static_cast<mem_disk*>(os_calloc(1, sizeof(mem_disk)));
    if (disk == nullptr) {
        return nullptr;
    }
    // At least one entry, so that an empty disk still has a table to free.
    disk->pages = static_cast<void**>(os_calloc(std::max<int64_t>(count, 1), sizeof(void*)));
    if (disk->pages == nullptr) {
        os_free(disk);
        return nullptr;
    }
    // The true count, 0 for an empty disk, although the table then has one entry.
    disk->page_count = count;
    disk->size = size;
    disk->page_size = ps;
    return disk;
}

void mem_disk_free(mem_disk* disk)
{
    if (disk == nullptr) {
        return;
    }
    for (int64_t i = 0; i < disk->page_count; i++) {
        // Pages never written are still NULL here.
        os_free(disk->pages[i]);
    }
    os_free(disk->pages);
    os_free(disk);
}

int64_t mem_disk_pread(mem_disk* disk, void* buf, int64_t len, int64_t offset)
{
    chk_assert(disk != nullptr && (buf != nullptr || len == 0), -1);
    int64_t end;
    if (!disk_range(disk, len, offset, &end)) {
        return -1;
    }
    auto* out = static_cast<uint8_t*>(buf);
    const int64_t ps = disk->page_size;
    for (int64_t pos = offset; pos < end;) {
        int64_t idx = pos / ps;
        int64_t in = pos % ps;
        // Stops at the page border or at the end of the range. With pages of 65536, 10 bytes at
        // offset 65530 are split into 6 from page 0 and 4 from page 1.
        int64_t n = std::min(ps - in, end - pos);
        const auto* page = static_cast<const uint8_t*>(disk->pages[idx]);
        if (page != nullptr) {
            memcpy(out, page + in, static_cast<size_t>(n));
        } else {
            memset(out, 0, static_cast<size_t>(n));
        }
        out += n;
        pos += n;
    }
    // Returns len also when the range was cut at the disk's end; buf is then filled only up to the
    // cut.
    return len;
}

int64_t mem_disk_pwrit(mem_disk* disk, const void* buf, int64_t len, int64_t offset)
{
    chk_assert(disk != nullptr && (buf != nullptr || len == 0), -1);
    int64_t end;
    if (!disk_range(disk, len, offset, &end)) {
        return -1;
    }
    const auto* in_p = static_cast<const uint8_t*>(buf);
    const int64_t ps = disk->page_size;
    for (int64_t pos = offset; pos < end;) {
        int64_t idx = pos / ps;
        int64_t in = pos % ps;
        int64_t n = std::min(ps - in, end - pos);
        if (disk->pages[idx] == nullptr) {
            // Zeroed, because the bytes of the page that this write does not cover must go on
            // reading as zeros.
            disk->pages[idx] = os_calloc(1, static_cast<uint64_t>(ps));
            if (disk->pages[idx] == nullptr) {
                // Pages copied before the failure keep their new data, so a failed write may be
                // partly done.
                return -1;
            }
        }
        memcpy(static_cast<uint8_t*>(disk->pages[idx]) + in, in_p, static_cast<size_t>(n));
        in_p += n;
        pos += n;
    }
    return len;
}

int64_t memory_random_imp(int32_t mode, void* buf, int64_t n)
{
    chk_assert(buf, -1);
    chk_assert(n >= 0, -1);
    // Mode 0 selects pl_xorshift64, any other value pl_rand64.
    uint64_t (*gen)() = mode == 0 ? pl_xorshift64 : pl_rand64;
    auto* p = static_cast<uint8_t*>(buf);
    int64_t words = n / 8;
    for (int64_t i = 0; i < words; i++, p += 8) {
        uint64_t w = gen();
        // Copied rather than stored through a word pointer, since buf may have any alignment.
        memcpy(p, &w, 8);
    }
    // For n = 11 the loop writes one word and the last 3 bytes come from a second one.
    int64_t rest = n % 8;
    if (rest != 0) {
        // The host is little-endian: the first bytes in memory are the word's low-order bytes.
        uint64_t w = gen();
        memcpy(p, &w, static_cast<size_t>(rest));
    }
    return n;
}

int64_t memory_random(void* buf, int64_t n)
{
    return memory_random_imp(0, buf, n);
}
