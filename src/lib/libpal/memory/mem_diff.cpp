// Byte-sum accumulator of the block-parallel digests and the difference collector.
#include "libpal/memory/mem_diff.h"

#include <atomic>
#include <charconv>
#include <cstring>
#include <new>

#include "libpal/basic/pal_err.h"
#include "libpal/basic/pal_mem.h"
#include "libpal/hash/pal_crc.h"
#include "libpal/memory/pal_memory.h"
#include "libpal/os/pal_thread.h"
#include "libpal/string/pal_conv.h"

// Holds two independent helpers for block-wise work. The accumulator adds digests from several
// threads into per-position sums under its mutex, keeps each digest in its slot, and later turns
// the sums into a digest or into text that can seed another accumulator. The collector runs
// compared buffers through one common routine, which counts differences, appends records to a list
// until the limit is reached and leaves the outcome in status. Collectors take no lock, so one
// collector belongs to one thread at a time; the record allocator is shared by all of them.
#define LOG_TAG "pal"
#include "liblog/log2.h"

namespace {

constexpr int32_t kMaxWidth = 512;

// Null selects the default allocator. The release store in mem_diff_set_alloc_fn pairs with the
// acquire load below, so whatever the setter prepared beforehand is visible to the thread that
// calls the function.
std::atomic<mem_diff_alloc_fn> g_diff_alloc{nullptr};

void* diff_alloc(lbuf* list)
{
    mem_diff_alloc_fn fn = g_diff_alloc.load(std::memory_order_acquire);
    return fn != nullptr ? fn(list) : lbuf_slab_malloc(list);
}

bool is_blank(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// One field of a sums text: hexadecimal, surrounding blanks allowed, at most 32 bits.
bool parse_sum_field(const char* begin, const char* end, uint32_t* out)
{
    while (begin < end && is_blank(*begin)) {
        begin++;
    }
    // Trailing blanks must go as well, because the parse below has to end exactly at end.
    while (end > begin && is_blank(end[-1])) {
        end--;
    }
    // Refuses an empty field, such as the one after the last comma in "1,2,".
    if (begin == end) {
        return false;
    }
    uint32_t v = 0;
    // A prefix is refused too: for "0x1f" the parse stops at the x, short of end.
    auto res = std::from_chars(begin, end, v, 16);
    if (res.ec != std::errc() || res.ptr != end) {
        return false;  // not hexadecimal, a sign, or above 32 bits
    }
    *out = v;
    return true;
}

// Appends one byte-mode record; false without memory.
bool add_byte_record(mem_diff_ctx* diff, uint64_t offset, uint8_t a, uint8_t b)
{
    auto* rec = static_cast<mem_diff_byte_rec*>(diff_alloc(diff->list));
    if (rec == nullptr) {
        return false;
    }
    rec->offset = offset;
    rec->a = a;
    rec->b = b;
    return true;
}

// Step 3 of the comparison for byte mode: every differing byte is counted, the first ones
// recorded. 0, -1 or -4.
int32_t walk_bytes(mem_diff_ctx* diff, uint64_t offset, const uint8_t* a, const uint8_t* b,
                   uint64_t len)
{
    for (uint64_t i = 0; i < len; i++) {
        if (a[i] == b[i]) {
            continue;
        }
        // Counted before the full test, so count goes on rising after recording has stopped.
        diff->count++;
        // From here on status is left alone as well.
        if (diff->full) {
            continue;
        }
        // The record holds the position in the whole compared range, offset + i, not the index in
        // this buffer.
        if (!add_byte_record(diff, offset + i, a[i], b[i])) {
            diff->status = -1;
            return -1;
        }
        // Runs after the record is stored, so the difference that reaches the limit is itself
        // recorded. With limit 3, the first two leave full at 0 and the third sets it. A limit of
        // 0 or less counts as 0, so the first difference is recorded and sets full.
        if (diff->count < static_cast<uint64_t>(diff->limit > 0 ? diff->limit : 0)) {
            diff->status = -3;
            continue;
        }
        diff->full = 1;
        // Stop mode leaves the rest of the buffer unread, so count then covers only the bytes up
        // to this one.
        if (diff->flag & MDIFF_STOP_MODE) {
            diff->status = -4;
            return -4;
        }
        diff->status = -3;
    }
    return 0;
}

int32_t diff_compare(mem_diff_ctx* diff, uint64_t offset, const void* a, uint64_t a_len,
                     const void* b, uint64_t b_len, bool test_whole)
{
    chk_assert(diff != nullptr, -1);
    // Nothing is compared on unequal lengths: count and end keep their values and only status
    // changes.
    if (a_len != b_len) {
        diff->status = -2;
        return -2;
    }
    uint64_t len = a_len;
    // Empty buffers may be NULL. They compare as equal and still move end to offset.
    if (len != 0) {
        chk_assert(a != nullptr && b != nullptr, -1);
    }
    if (diff->flag & MDIFF_BS_MODE) {
        // Block mode tests the whole buffer whatever test_whole says, and one difference stands
        // for all len bytes. mem_diff_add_bs then moves end itself, so this path returns directly.
        if (len != 0 && memcmp(a, b, len) != 0) {
            return mem_diff_add_bs(diff, offset, len);
        }
    } else if (len != 0 && !(test_whole && memcmp(a, b, len) == 0)) {
        int32_t r = walk_bytes(diff, offset, static_cast<const uint8_t*>(a),
                               static_cast<const uint8_t*>(b), len);
        if (r != 0) {
            return r;
        }
    }
    // Reached when the walk ran to its end, with or without differences. Equal data does not reset
    // status, so a -3 from an earlier call stays.
    diff->end = offset + len;
    return 0;
}

}  // namespace

// ---- byte-sum accumulator ----

mem_add_ctx* mem_add_malloc(int32_t width, int32_t r_count, const char* sums_text)
{
    chk_assert(width > 0 && width <= kMaxWidth, nullptr);
    chk_assert(r_count >= 0, nullptr);
    // The context has to start zeroed: now_r_count is not set below, and mem_add_free reads every
    // pointer even when a later allocation failed.
    auto* acc = static_cast<mem_add_ctx*>(os_malloc0(sizeof(mem_add_ctx)));
    if (acc == nullptr) {
        return nullptr;
    }
    acc->width = width;
    acc->r_count = r_count;
    acc->sums = static_cast<uint32_t*>(os_calloc(static_cast<uint64_t>(width), sizeof(uint32_t)));
    if (acc->sums == nullptr) {
        mem_add_free(acc);
        return nullptr;
    }
    // With no record slots both pointers stay NULL, and mem_add_buf uses records as its sign to
    // skip the copy.
    if (r_count > 0) {
        // width <= 512 and r_count < 2^31: the product fits in 64 bits.
        acc->records = static_cast<uint8_t*>(
            os_calloc(static_cast<uint64_t>(r_count), static_cast<uint64_t>(width)));
        acc->hex = static_cast<char*>(os_malloc0(2 * static_cast<uint64_t>(width) + 1));
        if (acc->records == nullptr || acc->hex == nullptr) {
            mem_add_free(acc);
            return nullptr;
        }
    }
    acc->lock = mutex_malloc();
    if (acc->lock == nullptr) {
        mem_add_free(acc);
        return nullptr;
    }
    // A refused text is not fatal: the caller still gets a usable accumulator, and only the log
    // tells of it.
    if (sums_text != nullptr && sums_text[0] != '\0' && mem_add_set_sum(acc, sums_text) != 0) {
        log_err("set_sum [%s] failed\n", sums_text);
    }
    return acc;
}

int32_t mem_add_set_sum(mem_add_ctx* acc, const char* text)
{
    chk_assert(acc != nullptr, -1);
    // Comes before any check of the text, so the records are forgotten even when the text is
    // refused.
    acc->now_r_count = 0;
    if (text == nullptr) {
        return -1;
    }
    // Parse into a copy first: a refused text leaves the sums as they were.
    auto* parsed =
        static_cast<uint32_t*>(os_calloc(static_cast<uint64_t>(acc->width), sizeof(uint32_t)));
    if (parsed == nullptr) {
        return -1;
    }
    int32_t fields = 0;
    bool ok = true;
    const char* p = text;
    for (;;) {
        const char* comma = strchr(p, ',');
        const char* end = comma != nullptr ? comma : p + strlen(p);
        // The field count is tested first because parsed has only width entries; a field beyond
        // the last ends the loop before anything is written.
        if (fields >= acc->width || !parse_sum_field(p, end, &parsed[fields])) {
            ok = false;
            break;
        }
        fields++;
        if (comma == nullptr) {
            break;
        }
        p = comma + 1;
    }
    // Too few fields are refused as well, so the sums are replaced all together or not at all.
    if (ok && fields == acc->width) {
        memcpy(acc->sums, parsed, static_cast<uint64_t>(acc->width) * sizeof(uint32_t));
    } else {
        ok = false;
    }
    os_free(parsed);
    return ok ? 0 : -1;
}

void mem_add_buf(mem_add_ctx* acc, const uint8_t* digest, int32_t slot)
{
    hard_assert(acc != nullptr);
    hard_assert(digest != nullptr);
    // The slot is used as an index only when records are kept, so without them any value passes.
    if (acc->r_count > 0) {
        hard_assert(slot >= 0 && slot < acc->r_count);
    }
    // One lock covers record, sums and counter, so concurrent additions lose no update.
    mutex_lock(acc->lock);
    if (acc->records != nullptr) {
        memcpy(acc->records + static_cast<uint64_t>(slot) * static_cast<uint64_t>(acc->width),
               digest, static_cast<uint64_t>(acc->width));
    }
    for (int32_t i = 0; i < acc->width; i++) {
        // Digest bytes 0xff and 0x02 at the same position give the sum 0x101; carries stay within
        // their own position.
        acc->sums[i] += digest[i];  // unsigned: wraps at 2^32
    }
    acc->now_r_count++;
    mutex_unlock(acc->lock);
}

void mem_add_clear(mem_add_ctx* acc)
{
    if (acc != nullptr) {
        // The record bytes are not erased; the next range overwrites them slot by slot.
        acc->now_r_count = 0;
    }
}

int32_t mem_add_get_digest(mem_add_ctx* acc, uint8_t* out, uint64_t cap)
{
    chk_assert(acc != nullptr && out != nullptr, -1);
    if (cap < static_cast<uint64_t>(acc->width)) {
        return -1;
    }
    for (int32_t i = 0; i < acc->width; i++) {
        uint32_t s = acc->sums[i];
        // Shifts fix the byte order whatever the host: the sum 0x101 becomes 01 01 00 00.
        const uint8_t le[4] = {static_cast<uint8_t>(s), static_cast<uint8_t>(s >> 8),
                               static_cast<uint8_t>(s >> 16), static_cast<uint8_t>(s >> 24)};
        out[i] = hash_crc8(le, sizeof(le), 0);
    }
    return 0;
}

int32_t mem_add_get_sum(mem_add_ctx* acc, char* text, uint64_t cap)
{
    chk_assert(acc != nullptr && text != nullptr && cap > 0, -1);
    uint64_t len = 0;
    for (int32_t i = 0; i < acc->width; i++) {
        // A 32-bit value has at most 8 hexadecimal digits, so the conversion cannot run out of
        // room.
        char field[16];
        auto res = std::to_chars(field, field + sizeof(field), acc->sums[i], 16);
        uint64_t n = static_cast<uint64_t>(res.ptr - field);
        uint64_t need = n + (i > 0 ? 1 : 0);
        // The 1 reserves the terminator. Sums 0x101 and 0x2 give "101,2", which needs a cap of 6.
        if (len + need + 1 > cap) {
            log_err("sums text needs more than %llu bytes\n", static_cast<unsigned long long>(cap));
            // Earlier fields may already be in the buffer, so the partial text is dropped.
            text[0] = '\0';
            return -1;
        }
        if (i > 0) {
            text[len++] = ',';
        }
        memcpy(text + len, field, n);
        len += n;
    }
    text[len] = '\0';
    return 0;
}

int32_t mem_add_get_record(mem_add_ctx* acc, char* text, uint64_t cap)
{
    chk_assert(acc != nullptr && text != nullptr && cap > 0, -1);
    // Cleared first, so each early return below leaves an empty text.
    text[0] = '\0';
    if (acc->r_count == 0) {
        return 0;  // no records kept
    }
    // Every addition counts, so adding more digests than there are slots without a clear in
    // between stops here, before the loop could read past records.
    hard_assert(acc->now_r_count <= acc->r_count);
    uint64_t w = static_cast<uint64_t>(acc->width);
    uint64_t n = static_cast<uint64_t>(acc->now_r_count);
    if (n == 0) {
        return 0;
    }
    // n records of 2w digits, n - 1 separators, the terminator.
    uint64_t need = n * 2 * w + (n - 1) + 1;
    // Two records of width 16 need 2 x 32 digits, one separator and the terminator, 66 bytes in
    // all.
    if (need > cap) {
        log_err("records text needs %llu bytes, the buffer holds %llu\n",
                static_cast<unsigned long long>(need), static_cast<unsigned long long>(cap));
        return -1;
    }
    uint64_t len = 0;
    // Reads slots 0 to n - 1 in slot order, whatever order the digests arrived in. The range must
    // therefore have filled its slots from 0 without gaps.
    for (uint64_t i = 0; i < n; i++) {
        if (i > 0) {
            text[len++] = '|';
        }
        // Encoded into the scratch buffer, which has room for a terminator, and then only the
        // digits are copied. The scratch belongs to the accumulator, so two calls on the same one
        // must not overlap.
        str_bin_encode_hex(acc->records + i * w, w, acc->hex, 2 * w + 1);
        memcpy(text + len, acc->hex, 2 * w);
        len += 2 * w;
    }
    text[len] = '\0';
    return 0;
}

// Also clears up after a failed mem_add_malloc, when some members are still NULL.
int32_t mem_add_free(mem_add_ctx* acc)
{
    if (acc == nullptr) {
        return 0;
    }
    mutex_free(acc->lock);
    os_free(acc->hex);
    os_free(acc->records);
    os_free(acc->sums);
    os_free(acc);
    return 0;
}

// ---- difference collector ----

mem_diff_ctx* mem_diff_malloc(int32_t flag, int32_t limit)
{
    auto* diff = static_cast<mem_diff_ctx*>(os_malloc0(sizeof(mem_diff_ctx)));
    if (diff == nullptr) {
        return nullptr;
    }
    diff->flag = flag;
    diff->limit = limit;
    lbuf_cfg cfg{};
    cfg.name = "mem_diff";
    // The record size is fixed here from the flag. Changing MDIFF_BS_MODE in the context
    // afterwards would make records and list items disagree.
    cfg.item_size = (flag & MDIFF_BS_MODE) ? sizeof(mem_diff_bs_rec) : sizeof(mem_diff_byte_rec);
    diff->list = lbuf_init(&cfg);
    if (diff->list == nullptr) {
        os_free(diff);
        return nullptr;
    }
    return diff;
}

int32_t mem_diff_free(mem_diff_ctx* diff)
{
    if (diff == nullptr) {
        return 0;
    }
    // The records live in the list, so a list obtained from mem_diff_get_list must not be used
    // after this.
    lbuf_exit(diff->list);
    os_free(diff);
    return 0;
}

int32_t mem_diff_cmp(mem_diff_ctx* diff, uint64_t offset, const void* a, uint64_t a_len,
                     const void* b, uint64_t b_len)
{
    return diff_compare(diff, offset, a, a_len, b, b_len, true);
}

int32_t mem_diff_cmp_bytes(mem_diff_ctx* diff, uint64_t offset, const void* a, uint64_t a_len,
                           const void* b, uint64_t b_len)
{
    return diff_compare(diff, offset, a, a_len, b, b_len, false);
}

int32_t mem_diff_add_bs(mem_diff_ctx* diff, uint64_t offset, uint64_t length)
{
    chk_assert(diff != nullptr, -1);
    // In byte mode the list items are sized for the other record type.
    chk_assert(diff->flag & MDIFF_BS_MODE, -1);
    diff->count++;
    // Moved before anything can fail, so end covers this block even when the call returns -1 or
    // -4.
    diff->end = offset + length;
    if (diff->full) {
        return 0;
    }
    auto* rec = static_cast<mem_diff_bs_rec*>(diff_alloc(diff->list));
    if (rec == nullptr) {
        diff->status = -1;
        return -1;
    }
    rec->offset = offset;
    // Same rule as in byte mode: with limit 2 the second block is recorded and sets full, and the
    // third only raises count to 3.
    if (diff->count >= static_cast<uint64_t>(diff->limit > 0 ? diff->limit : 0)) {
        diff->full = 1;
        if (diff->flag & MDIFF_STOP_MODE) {
            diff->status = -4;
            return -4;
        }
    }
    diff->status = -3;
    return 0;
}

void mem_diff_set_status(mem_diff_ctx* diff, int32_t status)
{
    if (diff != nullptr) {
        diff->status = status;
    }
}

// NULL gives 0, the same value as a collector without differences.
int32_t mem_diff_get_status(mem_diff_ctx* diff)
{
    return diff != nullptr ? diff->status : 0;
}

lbuf* mem_diff_get_list(mem_diff_ctx* diff)
{
    return diff != nullptr ? diff->list : nullptr;
}

// Records kept, as opposed to mem_diff_get_count: five differing bytes with limit 2 and no stop
// mode give 2 here and 5 there.
uint64_t mem_diff_get_list_count(mem_diff_ctx* diff)
{
    return diff != nullptr ? lbuf_get_count(diff->list) : 0;
}

uint64_t mem_diff_get_count(mem_diff_ctx* diff)
{
    return diff != nullptr ? diff->count : 0;
}

uint64_t mem_diff_get_end(mem_diff_ctx* diff)
{
    return diff != nullptr ? diff->end : 0;
}

// Takes effect for existing collectors too, from their next record on. The function must return
// room for one record of the list's mode, because the caller writes into it at once.
void mem_diff_set_alloc_fn(mem_diff_alloc_fn fn)
{
    g_diff_alloc.store(fn, std::memory_order_release);
}
