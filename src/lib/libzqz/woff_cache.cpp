// The "_off" side file of a writer: the image's guid, then the file offset of the frame at every
// index stride, recorded while the copy runs.
#define LOG_TAG "zqz"

#include <cerrno>
#include <climits>
#include <cstring>

#include "liblog/log2.h"
#include "libpal/basic/pal_mem.h"
#include "libpal/memory/pal_memory.h"
#include "libzqz/zqz.h"
#include "libzqz/zqz_int.h"

namespace {

// The guid fills the space of two u64 values, so entry i sits at 16 + 8 * i and a file of size
// bytes holds size / 8 - 2 entries.
constexpr uint64_t k_woff_head = 16;

// Keeps errno across the close, so a caller still sees the error that made it give up.
void close_quiet(os_file* f) {
    int eno = errno;
    os_file_close(f);
    errno = eno;
}

}  // namespace

int32_t write_cache_info_init(write_cache_info* ctx, const char* path, const uint8_t guid[16],
                              int32_t endian, uint32_t off_blksize, uint32_t block_len,
                              bool recreate) {
    // Releases a handle left from an earlier use, so ctx->file must be null or an open file on
    // entry.
    write_cache_info_close(ctx);
    uint64_t stride = zqz_stride(off_blksize, block_len);
    if (stride == 0 || path == nullptr) return -1;
    os_file* f = nullptr;
    // Keeping the existing file lets a resumed copy go on with its list; recreate skips this and
    // truncates instead.
    if (!recreate) f = os_file_open(path, OS_FILE_RDWR);
    if (f == nullptr) f = os_file_open(path, OS_FILE_CREATE | OS_FILE_TRUNC | OS_FILE_RDWR);
    if (f == nullptr) return -1;
    int64_t size = os_file_size(f);
    if (size < 0) {
        LOG2(LOG2_ERR | LOG2_ERRNO, LOG_TAG, "os_file_size error: ");
        close_quiet(f);
        return -1;
    }
    if (size == 0) {
        if (!zqz_write_at(f, guid, k_woff_head, 0)) {
            LOG2(LOG2_ERR | LOG2_ERRNO, LOG_TAG, "os_file_pwrite error: ");
            close_quiet(f);
            return -1;
        }
        // Counts the guid just written, so last_idx below comes out as 0.
        size = k_woff_head;
    } else if (size < static_cast<int64_t>(k_woff_head) || (size % 8) != 0 ||
               size / 8 - 2 > INT32_MAX) {
        log_err("cache_file len=%d error\n", static_cast<int32_t>(size > INT32_MAX ? INT32_MAX : size));
        close_quiet(f);
        return -1;
    } else {
        uint8_t got[k_woff_head];
        if (zqz_read_at(f, got, k_woff_head, 0) != static_cast<int64_t>(k_woff_head)) {
            LOG2(LOG2_ERR | LOG2_ERRNO, LOG_TAG, "os_file_pread error: ");
            close_quiet(f);
            return -1;
        }
        // A list that belongs to another image must not be extended with this image's offsets.
        if (std::memcmp(got, guid, k_woff_head) != 0) {
            log_err("guid unequal error\n");
            close_quiet(f);
            return -1;
        }
    }
    // ctx is filled only after every check has passed; on failure file stays null and
    // write_cache_info_set returns -1.
    ctx->file = f;
    ctx->stride = stride;
    ctx->endian = endian;
    // The entry count comes from the length alone: 40 bytes give 40 / 8 - 2 = 3 entries, so the
    // next one expected is for 4 * stride.
    ctx->last_idx = static_cast<int32_t>(size / 8 - 2);
    log_verb("ctx->last_idx=%d\n", ctx->last_idx);
    return 0;
}

// Returns 0 both when the entry is stored and when boff is not the one awaited. Offset 0 is never
// stored, as the first boundary is 1 * stride.
int32_t write_cache_info_set(write_cache_info* ctx, uint64_t boff, uint64_t foff) {
    if (ctx->file == nullptr || ctx->stride == 0) return -1;
    if (ctx->last_idx == INT32_MAX) return 0;
    // The list has no room for gaps, since position implies boff. Once a boundary is missed, later
    // ones no longer match and the list stops growing.
    if (boff != (static_cast<uint64_t>(ctx->last_idx) + 1) * ctx->stride) return 0;
    uint8_t v[8];
    mem_set_u64(ctx->endian, v, 0, foff);
    // With last_idx 2 the entry goes to 16 + 8 * 2 = 32, right behind the two stored ones.
    uint64_t pos = k_woff_head + 8 * static_cast<uint64_t>(ctx->last_idx);
    if (!zqz_write_at(ctx->file, v, 8, pos)) {
        int eno = errno;
        LOG2(LOG2_ERR | LOG2_ERRNO, LOG_TAG, "error: ");
        // Leave no torn entry behind: the side file stays as it was before this block.
        os_file_ftruncate(ctx->file, static_cast<int64_t>(pos));
        errno = eno;
        return -1;
    }
    ctx->last_idx++;
    return 0;
}

void write_cache_info_close(write_cache_info* ctx) {
    if (ctx->file != nullptr) close_quiet(ctx->file);
    ctx->file = nullptr;
}

// Replaces the whole list with count host-order offsets, where entries[k] belongs to boff (k + 1)
// * stride. Later write_cache_info_set calls continue after them.
int32_t zqz_woff_seed(write_cache_info* ctx, const uint64_t* entries, uint64_t count) {
    if (ctx->file == nullptr) return -1;
    if (count > static_cast<uint64_t>(INT32_MAX)) return -1;
    if (count > 0) {
        auto* buf = static_cast<uint8_t*>(os_malloc(count * 8));
        if (buf == nullptr) return -1;
        for (uint64_t i = 0; i < count; i++) mem_set_u64(ctx->endian, buf, i * 8, entries[i]);
        bool ok = zqz_write_at(ctx->file, buf, count * 8, k_woff_head);
        os_free(buf);
        if (!ok) {
            LOG2(LOG2_ERR | LOG2_ERRNO, LOG_TAG, "os_file_pwrite error: ");
            return -1;
        }
    }
    // Cuts off what remains of a longer earlier list; the next write_cache_info_init would
    // otherwise count it as entries. With count 0 only the guid is left.
    if (!os_file_ftruncate(ctx->file, static_cast<int64_t>(k_woff_head + count * 8))) return -1;
    ctx->last_idx = static_cast<int32_t>(count);
    return 0;
}

// Returns 0 when loaded, 1 when the file does not exist, -2 when the guid differs and -1 for other
// failures. A result of 0 can come with a null list.
int32_t zqz_woff_load(const char* path, const uint8_t guid[16], uint8_t** list, uint64_t* bytes,
                      bool tolerant) {
    *list = nullptr;
    *bytes = 0;
    os_file* f = os_file_open(path, OS_FILE_RDONLY);
    if (f == nullptr) {
        // Taken before logging, which could change errno.
        int eno = errno;
        LOG2(LOG2_DBG | LOG2_ERRNO, LOG_TAG, "name=%s error: ", path);
        return eno == ENOENT ? 1 : -1;
    }
    // Stays -1 unless a branch below sets it, which also covers a failed allocation.
    int32_t ret = -1;
    int64_t size = os_file_size(f);
    uint8_t got[k_woff_head];
    if (size < 0) {
        LOG2(LOG2_ERR | LOG2_ERRNO, LOG_TAG, "os_file_size error: ");
    } else if (size < static_cast<int64_t>(k_woff_head) || (!tolerant && (size % 8) != 0)) {
        log_err("cache_file len=%d error\n", static_cast<int32_t>(size > INT32_MAX ? INT32_MAX : size));
    } else if (zqz_read_at(f, got, k_woff_head, 0) != static_cast<int64_t>(k_woff_head)) {
        LOG2(LOG2_ERR | LOG2_ERRNO, LOG_TAG, "os_file_pread error: ");
    } else if (std::memcmp(got, guid, k_woff_head) != 0) {
        ret = -2;
    } else {
        // Drops a partial last entry, which only a tolerant load lets through: 45 bytes give 29 /
        // 8 * 8 = 24, three entries.
        uint64_t n = (static_cast<uint64_t>(size) - k_woff_head) / 8 * 8;
        if (n == 0) {
            log_dbg("no off_cache data\n");
            ret = 0;
        } else if ((*list = static_cast<uint8_t*>(os_malloc(n))) != nullptr) {
            if (zqz_read_at(f, *list, n, k_woff_head) == static_cast<int64_t>(n)) {
                *bytes = n;
                ret = 0;
            } else {
                LOG2(LOG2_ERR | LOG2_ERRNO, LOG_TAG, "os_file_pread error: ");
                // The pointer is cleared as well, because zqz_off_cache_enable frees the list
                // whatever the result.
                os_free(*list);
                *list = nullptr;
            }
        }
    }
    close_quiet(f);
    return ret;
}

// Strict form of the load: a length that is not a multiple of 8 fails, and a differing guid is
// reported as -1.
int32_t write_cache_info_get(const char* path, const uint8_t guid[16], uint8_t** list,
                             uint64_t* bytes) {
    int32_t r = zqz_woff_load(path, guid, list, bytes, false);
    return r == -2 ? -1 : r;
}
