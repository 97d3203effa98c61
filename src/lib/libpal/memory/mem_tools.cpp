// Page size set-up, the growable byte buffer, byte-order readers and writers, bounded
// concatenation and the all-equal test.
#include <unistd.h>

#include <cstring>

#include "libpal/basic/pal_err.h"
#include "libpal/basic/pal_mem.h"
#include "libpal/memory/pal_memory.h"
#include "libpal/os/pal_host.h"

// Collects small memory helpers that mostly stand alone. mem_init fills the page and memory
// globals that other code reads, so it belongs before their first use and before threads start.
// The byte buffer grows through a single reserve routine, and append keeps a zero byte behind the
// data. The byte-order accessors share two templates, and the concatenation routines differ in
// whether they refuse or cut what does not fit.
#define LOG_TAG "pal"
#include "liblog/log2.h"

// These defaults hold until mem_init runs, and the shift matches the size: 2^12 = 4096.
int32_t page_size = 4096;
int32_t page_shift = 12;
uint64_t phy_mem_total = 0;

namespace {

constexpr uint64_t MEM_BUF_UNIT = 4096;

template <typename T>
T load_swapped(int swap, const void* data, uint64_t offset)
{
    T v;
    // memcpy allows any alignment of data + offset, which a cast pointer would not.
    memcpy(&v, static_cast<const uint8_t*>(data) + offset, sizeof v);
    if (swap) {
        if constexpr (sizeof(T) == 2) {
            v = __builtin_bswap16(v);
        } else if constexpr (sizeof(T) == 4) {
            v = __builtin_bswap32(v);
        } else {
            v = __builtin_bswap64(v);
        }
    }
    return v;
}

template <typename T>
void store_swapped(int mode, void* data, uint64_t offset, T v)
{
    // Only the value 1 swaps here, while load_swapped swaps for any non-zero value. Swapping turns
    // 0x1234 into 0x3412.
    if (mode == 1) {
        if constexpr (sizeof(T) == 2) {
            v = __builtin_bswap16(v);
        } else if constexpr (sizeof(T) == 4) {
            v = __builtin_bswap32(v);
        } else {
            v = __builtin_bswap64(v);
        }
    }
    memcpy(static_cast<uint8_t*>(data) + offset, &v, sizeof v);
}

}  // namespace

int mem_init()
{
    long ps = sysconf(_SC_PAGESIZE);
    if (ps <= 0 || ps > INT32_MAX) {
        log_warn("mem_pagesize get failed fix=4096");
        ps = 4096;
    }
    page_size = static_cast<int32_t>(ps);
    int32_t shift = 0;
    // Counts halvings down to 1: 4096 gives 12. The shift stands for the page size exactly only
    // when that is a power of two.
    for (int32_t v = page_size; v > 1; v >>= 1) {
        shift++;
    }
    page_shift = shift;
    log_verb("pagesize=%d\n", page_size);
    phy_mem_total = os_get_mem_total();
    return 0;
}

// ---- byte buffer ----

int mem_buf_init(mem_buf* b, uint64_t n)
{
    chk_assert(b != nullptr, -1);
    *b = mem_buf{};
    // The fields were just overwritten, so a buffer that still owns a block must be freed before
    // init. With n = 0 nothing is allocated and data stays NULL.
    return mem_buf_reserve(b, n);
}

int mem_buf_reserve(mem_buf* b, uint64_t n)
{
    chk_assert(b != nullptr, -1);
    // The buffer never shrinks, and len is not touched in either case.
    if (b->capacity >= n) {
        return 0;
    }
    // Rounding up adds 4095, which must not wrap.
    if (n > UINT64_MAX - (MEM_BUF_UNIT - 1)) {
        return -1;
    }
    // Rounds up to whole units: 5000 becomes 8192.
    uint64_t cap = (n + MEM_BUF_UNIT - 1) / MEM_BUF_UNIT * MEM_BUF_UNIT;
    auto* p = static_cast<uint8_t*>(os_realloc(b->data, cap));
    if (p == nullptr) {
        return -1;
    }
    b->data = p;
    b->capacity = cap;
    return 0;
}

int mem_buf_append(mem_buf* b, const void* bytes, uint64_t n)
{
    chk_assert(b != nullptr, -1);
    chk_assert(bytes != nullptr || n == 0, -1);
    if (b->capacity == 0 && mem_buf_reserve(b, MEM_BUF_UNIT) != 0) {
        return -1;
    }
    uint64_t need;
    // The extra 1 is for the zero byte behind the data.
    if (__builtin_add_overflow(b->len, n, &need) || __builtin_add_overflow(need, 1, &need)) {
        return -1;
    }
    if (b->capacity < need) {
        uint64_t want;
        // Asking for double keeps repeated appends cheap. With len 4000 and n 200, need is 4201,
        // want 8402 and the new capacity 12288. If doubling overflows, the exact need is
        // requested.
        if (__builtin_mul_overflow(need, 2, &want)) {
            want = need;
        }
        // The block may move here, so bytes must not point into this same buffer.
        if (mem_buf_reserve(b, want) != 0) {
            return -1;
        }
    }
    if (n != 0) {
        memcpy(b->data + b->len, bytes, n);
    }
    b->len += n;
    // Not counted in len, so the next append overwrites it.
    b->data[b->len] = 0;
    return 0;
}

int mem_buf_set_len(mem_buf* b, uint64_t n)
{
    chk_assert(b != nullptr, -1);
    if (mem_buf_reserve(b, n) != 0) {
        return -1;
    }
    // Writes no data: bytes beyond the old length have no defined content, and no zero byte is
    // added. A length of 4096 can fill the block completely.
    b->len = n;
    return 0;
}

int mem_buf_free(mem_buf* b)
{
    if (b == nullptr) {
        return 0;
    }
    os_free(b->data);
    // Resetting the fields lets the buffer be appended to again or freed twice.
    b->data = nullptr;
    b->len = 0;
    b->capacity = 0;
    return 0;
}

// ---- byte order ----

uint16_t mem_get_u16(int swap, const void* data, uint64_t offset)
{
    return load_swapped<uint16_t>(swap, data, offset);
}

uint32_t mem_get_u32(int swap, const void* data, uint64_t offset)
{
    return load_swapped<uint32_t>(swap, data, offset);
}

uint64_t mem_get_u64(int swap, const void* data, uint64_t offset)
{
    return load_swapped<uint64_t>(swap, data, offset);
}

void mem_set_u16(int mode, void* data, uint64_t offset, uint16_t value)
{
    store_swapped<uint16_t>(mode, data, offset, value);
}

void mem_set_u32(int mode, void* data, uint64_t offset, uint32_t value)
{
    store_swapped<uint32_t>(mode, data, offset, value);
}

void mem_set_u64(int mode, void* data, uint64_t offset, uint64_t value)
{
    store_swapped<uint64_t>(mode, data, offset, value);
}

// ---- bounded concatenation ----

int64_t mem_add_str(void* dst, uint64_t room, const void* src, uint64_t n)
{
    uint64_t slen = n;
    uint64_t blen = room;
    // Refuses the whole piece instead of cutting it, and dst stays untouched.
    chk_assert(slen <= blen, -1);
    if (n != 0) {
        memcpy(dst, src, n);
    }
    return static_cast<int64_t>(n);
}

int64_t mem_cat_strs_strict(char* dst, uint64_t room, ...)
{
    va_list ap;
    va_start(ap, room);
    uint64_t used = 0;
    int64_t ret = 0;
    // The argument list must end with a null const char*. Each string is copied with its
    // terminator, so "ab" and "c" take 5 bytes and stay separate strings.
    for (const char* t = va_arg(ap, const char*); t != nullptr; t = va_arg(ap, const char*)) {
        int64_t n = mem_add_str(dst + used, room - used, t, strlen(t) + 1);
        if (n < 0) {
            // Strings copied before this one remain in dst.
            ret = -1;
            break;
        }
        used += static_cast<uint64_t>(n);
    }
    va_end(ap);
    return ret < 0 ? -1 : static_cast<int64_t>(used);
}

int64_t mem_cat_strs(char* dst, uint64_t room, ...)
{
    va_list ap;
    va_start(ap, room);
    uint64_t used = 0;
    // The used < room test also keeps left at 1 or more, so left - 1 below cannot wrap; with room
    // 0 nothing is written.
    for (const char* t = va_arg(ap, const char*); t != nullptr && used < room;
         t = va_arg(ap, const char*)) {
        uint64_t left = room - used;
        uint64_t need = strlen(t) + 1;
        if (need <= left) {
            memcpy(dst + used, t, need);
            used += need;
        } else {
            // With room 6, "abc" takes 4 bytes, and of "def" only the d fits before the final
            // zero. Setting used to room ends the loop.
            memcpy(dst + used, t, left - 1);
            dst[room - 1] = 0;
            used = room;
        }
    }
    va_end(ap);
    return static_cast<int64_t>(used);
}

int64_t mem_cat_bufs(void* dst, uint64_t room, const mem_piece* pairs, uint64_t count)
{
    auto* out = static_cast<uint8_t*>(dst);
    uint64_t used = 0;
    for (uint64_t i = 0; i < count && used < room; i++) {
        uint64_t left = room - used;
        const mem_piece& pc = pairs[i];
        if (pc.len <= left) {
            // A piece that fits, even exactly, is copied whole.
            if (pc.len != 0) {
                memcpy(out + used, pc.ptr, pc.len);
            }
            used += pc.len;
        } else {
            // Only a cut piece gets a zero byte; whole pieces are joined without one. A result
            // equal to room can therefore mean an exact fit or a cut.
            memcpy(out + used, pc.ptr, left - 1);
            out[room - 1] = 0;
            used = room;
        }
    }
    return static_cast<int64_t>(used);
}

bool mem_is_all_chr(const void* data, uint8_t byte, uint64_t n)
{
    // An empty range counts as not matching.
    if (n == 0) {
        return false;
    }
    const auto* p = static_cast<const uint8_t*>(data);
    // Comparing the range with itself shifted by one byte shows that each byte equals its
    // neighbour, so the first one, already checked, decides for all. For n = 1 the comparison has
    // length 0 and succeeds.
    return p[0] == byte && memcmp(p, p + 1, n - 1) == 0;
}
