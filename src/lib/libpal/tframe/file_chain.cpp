// Extent chain: collection of the differing pieces of a copy block into runs, the read and write
// passes (direct or in packed batches) with validation of every reply, the byte comparison of
// the two sides, and the server routines of the packed extent requests.
#define LOG_TAG "pal"

#include "libpal/tframe/file_chain.h"

#include <algorithm>
#include <bit>
#include <climits>
#include <cstring>
#include <new>

#include "libpal/basic/pal_err.h"
#include "libpal/basic/pal_mem.h"
#include "libpal/comm/pal_queue.h"
#include "libpal/memory/mem_diff.h"
#include "liblog/log2.h"

namespace {

// Packed batches need room for the base and one entry.
constexpr uint64_t k_min_packed_io = FILE_CHAIN_REQ_HEAD + FILE_CHAIN_ENT_SIZE;
// Extent offsets, lengths and moved byte counts are int32_t, so a transfer within this limit can
// be added to got or written without being cut.
constexpr uint64_t k_max_io = INT32_MAX;

// ---- little-endian loads and stores, unaligned-safe ----

uint32_t load_le32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap32(v);
    return v;
}

uint64_t load_le64(const uint8_t* p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
    return v;
}

void store_le32(uint8_t* p, uint32_t v) {
    if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap32(v);
    std::memcpy(p, &v, 4);
}

void store_le64(uint8_t* p, uint64_t v) {
    if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
    std::memcpy(p, &v, 8);
}

// The bit pattern is kept, so 0xffffffff in a reply loads as -1 and is caught by the checks for
// negative counts.
int32_t load_i32(const uint8_t* p) { return static_cast<int32_t>(load_le32(p)); }
void store_i32(uint8_t* p, int32_t v) { store_le32(p, static_cast<uint32_t>(v)); }

// Device offset of base + off (+ done), or -1 when it does not fit a signed 64-bit offset.
int64_t dev_offset(uint64_t base, int64_t rel) {
    // The bounds are tested by subtraction so that no step can wrap. With base = INT64_MAX - 10,
    // rel 10 is accepted and rel 11 gives -1.
    if (rel < 0 || base > static_cast<uint64_t>(INT64_MAX)) return -1;
    const uint64_t r = static_cast<uint64_t>(rel);
    if (base > static_cast<uint64_t>(INT64_MAX) - r) return -1;
    return static_cast<int64_t>(base + r);
}

void set_err(errp* e, int32_t code, const char* text) {
    // The text goes through "%s", so a percent sign in it is not taken as a format.
    if (e != nullptr) ERRP_SET(e, code, "%s", text);
}

// ---- extents ----

uint64_t ext_count(const file_chain_fctx* side) {
    // A missing side or a side without a list counts as empty.
    return side != nullptr && side->extents != nullptr ? side->extents->count : 0;
}

// Does no bounds check; callers keep i below ext_count.
file_chain_extent* ext_at(const file_chain_fctx* side, uint64_t i) {
    return static_cast<file_chain_extent*>(side->extents->items[i]);
}

// The list holds pointers only, so each extent and its buffer are freed one by one before the
// list. Clearing the pointer lets file_chain_end be followed by file_chain_free or
// file_chain_begin without a double free.
void free_extents(file_chain_fctx* side) {
    if (side == nullptr || side->extents == nullptr) return;
    for (uint64_t i = 0; i < side->extents->count; ++i) {
        auto* x = ext_at(side, i);
        os_free(x->buf);
        os_free(x);
    }
    ptr_array_free(side->extents);
    side->extents = nullptr;
}

// Adds one extent with a buffer for its full length. Once the list has taken it, free_extents is
// responsible for it; until then a failure has to free it here.
int32_t push_extent(file_chain_fctx* side, int32_t off, int32_t len) {
    auto* x = static_cast<file_chain_extent*>(os_calloc(1, sizeof(file_chain_extent)));
    if (x == nullptr) return -8;
    x->off = off;
    x->len = len;
    x->buf = static_cast<uint8_t*>(os_malloc(len > 0 ? static_cast<uint64_t>(len) : 1));
    if (x->buf == nullptr || ptr_array_push_back(side->extents, x) != 0) {
        os_free(x->buf);
        os_free(x);
        return -8;
    }
    return 0;
}

// A batch is a contiguous stretch of the list, extents first to first + batch_count - 1, plus the
// sizes of its request and expected reply. A batch_count of 0 means no batch is open.
void clear_batch(file_chain_fctx* side) {
    side->reply_need = 0;
    side->req_used = 0;
    side->first = 0;
    side->batch_count = 0;
}

// Ascending length puts short extents next to each other, where they can share a batch. The sort
// is stable, so extents of equal length keep their order, and two sides with the same pieces stay
// paired index by index.
void sort_extents(file_chain_fctx* side, bool by_offset) {
    if (side == nullptr || side->extents == nullptr) return;
    auto** b = reinterpret_cast<file_chain_extent**>(side->extents->items);
    auto** e = b + side->extents->count;
    if (by_offset)
        std::stable_sort(b, e, [](const file_chain_extent* x, const file_chain_extent* y) { return x->off < y->off; });
    else
        std::stable_sort(b, e, [](const file_chain_extent* x, const file_chain_extent* y) { return x->len < y->len; });
}

// Closes the pending run by adding the same offset and length to both sides, each with its own
// buffer. The run is cleared even when adding fails, so the error must be acted on: the sides may
// then differ in count.
int32_t push_run(file_chain_ctx* chain) {
    if (chain->run_len == 0) return 0;
    int32_t r = push_extent(chain->src, chain->run_off, chain->run_len);
    if (r == 0 && chain->has_target) r = push_extent(chain->fctx, chain->run_off, chain->run_len);
    chain->run_off = 0;
    chain->run_len = 0;
    return r;
}

file_chain_fctx* side_new(uint64_t max_io) {
    void* mem = os_calloc(1, sizeof(file_chain_fctx));
    if (mem == nullptr) return nullptr;
    // The side holds atomics, so it is constructed in the zeroed memory and its destructor is
    // called by hand before os_free.
    auto* s = new (mem) file_chain_fctx();
    // Request and reply buffers are max_io bytes each. The passes add an extent to a batch only
    // while the result stays within that size.
    s->req = static_cast<uint8_t*>(os_malloc(max_io));
    s->reply = static_cast<uint8_t*>(os_malloc(max_io));
    if (s->req == nullptr || s->reply == nullptr) {
        os_free(s->req);
        os_free(s->reply);
        s->~file_chain_fctx();
        os_free(s);
        return nullptr;
    }
    return s;
}

void side_free(file_chain_fctx* s) {
    if (s == nullptr) return;
    free_extents(s);
    os_free(s->req);
    os_free(s->reply);
    s->~file_chain_fctx();
    os_free(s);
}

// ---- pass helpers ----

// The result of a failed pass: the side's own class, else the chain's code, else -1.
int32_t fail_code(file_chain_ctx* chain, file_chain_fctx* side) {
    // The side's code is looked at first, since it may tell more about this device than the
    // chain's. The final -1 ensures that a failed pass cannot return 0.
    const int32_t own = side->error_code.load();
    if (own != 0) return own;
    const int32_t c = chain->error_code.load();
    return c != 0 ? c : -1;
}

// The result of a pass its step callback stopped: never success.
int32_t stop_code(file_chain_ctx* chain) {
    // The value returned by the step callback stays in stop_result and is not handed to the caller
    // of the pass.
    const int32_t c = chain->error_code.load();
    return c != 0 ? c : FILE_CHAIN_STOPPED;
}

// Calls step; true when the pass goes on.
bool step_ok(file_chain_ctx* chain, file_chain_fctx* side) {
    if (chain->step == nullptr) return true;
    const int32_t r = chain->step(chain, side);
    if (r == 0) return true;
    // The stop is kept until file_chain_begin, so the later passes over the same block return at
    // once.
    chain->stop_result.store(r);
    return false;
}

void report(file_chain_ctx* chain, file_chain_fctx* side, const char* op, uint32_t is_read, uint64_t off) {
    // The three fields are set before the callback, which receives the side and can read from it
    // what failed and where.
    side->op = op;
    side->is_read = is_read;
    side->err_off = off;
    if (chain->error != nullptr) chain->error(chain, side);
}

// A stop is kept apart from a failure because the passes turn them into different results, through
// stop_code and fail_code.
enum class io : int32_t { ok = 0, fail = -1, stop = 1 };

// Reads one extent directly in chunks of at most max_io bytes.
io read_direct(file_chain_ctx* chain, file_chain_fctx* side, file_chain_extent* x) {
    x->got = 0;
    for (;;) {
        const uint64_t remaining = static_cast<uint64_t>(x->len - x->got);
        if (remaining == 0) return io::ok;
        const uint64_t n = std::min<uint64_t>(remaining, chain->max_io);
        // The offset is worked out anew for each chunk, from the extent's start plus what has
        // already arrived.
        const int64_t at = dev_offset(side->base, static_cast<int64_t>(x->off) + x->got);
        if (at < 0) {
            log_err("off=%d base=%llu error: offset out of range\n", x->off, (unsigned long long)side->base);
            return io::fail;
        }
        const int64_t r = chain->pread(side->dev, x->buf + x->got, n, static_cast<uint64_t>(at));
        if (r < 0) {
            report(chain, side, "pread", 1, static_cast<uint64_t>(at));
            return io::fail;
        }
        // A count above n would mean that more was stored than asked for and would push got past
        // the buffer's length, so it is not added.
        if (static_cast<uint64_t>(r) > n) {
            log_err("pread len=%llu got=%lld error: Data may be incorrect\n", (unsigned long long)n, (long long)r);
            return io::fail;
        }
        x->got += static_cast<int32_t>(r);
        side->step_read += r;
        side->pass_read += r;
        // A short read ends the extent without an error; got then stays below len. With 10 MiB and
        // max_io of 4 MiB the chunks are 4, 4 and 2 MiB, but if the second read gives only 3 MiB
        // the extent ends with got at 7 MiB.
        if (static_cast<uint64_t>(r) < n || x->got == x->len) return io::ok;
        // Asked only between chunks; read_pass calls the step after the last one.
        if (!step_ok(chain, side)) return io::stop;
    }
}

// Writes one extent's got bytes directly in chunks of at most max_io bytes.
io write_direct(file_chain_ctx* chain, file_chain_fctx* side, file_chain_extent* x) {
    x->written = 0;
    for (;;) {
        // The limit is got, not len: bytes that the read pass did not deliver are not written.
        const uint64_t remaining = static_cast<uint64_t>(x->got - x->written);
        if (remaining == 0) return io::ok;
        const uint64_t n = std::min<uint64_t>(remaining, chain->max_io);
        const int64_t at = dev_offset(side->base, static_cast<int64_t>(x->off) + x->written);
        if (at < 0) {
            log_err("off=%d base=%llu error: offset out of range\n", x->off, (unsigned long long)side->base);
            return io::fail;
        }
        const int64_t r = chain->pwrite(side->dev, x->buf + x->written, n, static_cast<uint64_t>(at));
        if (r < 0) {
            report(chain, side, "pwrite", 0, static_cast<uint64_t>(at));
            return io::fail;
        }
        if (static_cast<uint64_t>(r) > n) {
            log_err("pwrite len=%llu written=%lld error: Data may be incorrect\n", (unsigned long long)n,
                    (long long)r);
            return io::fail;
        }
        x->written += static_cast<int32_t>(r);
        side->step_written += r;
        side->pass_written += r;
        // A short write is not retried and not reported as an error; it shows in written and in
        // the byte count of the pass.
        if (static_cast<uint64_t>(r) < n || x->written == x->got) return io::ok;
        if (!step_ok(chain, side)) return io::stop;
    }
}

// Writes the request of the read batch: the base and the entries of extents first .. first +
// batch_count - 1.
void build_read_req(file_chain_fctx* side) {
    // The request is the 64-bit base followed by one pair of 32-bit values, offset and length, per
    // extent. reply_need is the reply's size when each extent is answered in full: a count plus
    // its data.
    store_le64(side->req, side->base);
    uint64_t p = FILE_CHAIN_REQ_HEAD;
    side->reply_need = 0;
    for (uint64_t k = 0; k < side->batch_count; ++k) {
        const auto* x = ext_at(side, side->first + k);
        store_i32(side->req + p, x->off);
        store_i32(side->req + p + 4, x->len);
        p += FILE_CHAIN_ENT_SIZE;
        side->reply_need += static_cast<uint64_t>(x->len) + FILE_CHAIN_GOT_SIZE;
    }
    side->req_used = p;
}

// Sends the read batch and walks the reply. Entries a short reply left unanswered are asked for
// again; a reply that answers nothing, or any malformed reply, fails.
io send_read_batch(file_chain_ctx* chain, file_chain_fctx* side) {
    // Each round either fails or takes at least one extent off the batch, so the loop ends. With
    // first = 10 and five extents, a reply that answers two in full and the third partly leaves
    // first = 13 and two extents for the next request.
    while (side->batch_count != 0) {
        // Rebuilt in each round, because first and batch_count have moved on since the last one.
        build_read_req(side);
        const int64_t r = chain->cpread(side->dev, side->req, side->req_used, side->reply, chain->max_io);
        if (r < 0) {
            report(chain, side, "cpread", 1, side->base);
            return io::fail;
        }
        // Checked before the walk, which would otherwise read past the end of the reply buffer.
        if (static_cast<uint64_t>(r) > chain->max_io) {
            log_err("blen=%lld error: Too much Data\n", (long long)r);
            return io::fail;
        }
        uint64_t pos = 0;
        uint64_t i = 0;
        bool short_entry = false;
        const uint64_t blen = static_cast<uint64_t>(r);
        while (pos < blen) {
            const uint64_t left = blen - pos;
            if (left < FILE_CHAIN_GOT_SIZE) {
                log_err("blen=%d error: Not Enough Data\n", static_cast<int>(left));
                return io::fail;
            }
            // A partly answered entry must be the last in the reply, as file_chain_cpread_buf
            // stops after one. Anything behind it, or more entries than were asked for, makes the
            // reply malformed.
            if (i >= side->batch_count || short_entry) {
                log_err("idx=%d error: Too much Data\n", static_cast<int>(i));
                return io::fail;
            }
            auto* x = ext_at(side, side->first + i);
            const int32_t got = load_i32(side->reply + pos);
            // The buffer holds x->len bytes, so the count from the reply is checked against that
            // before it is used as a copy length.
            if (got < 0 || got > x->len) {
                log_err("len=%d got=%d error: Data may be incorrect\n", x->len, got);
                return io::fail;
            }
            // The announced data must also lie wholly within the bytes received.
            if (FILE_CHAIN_GOT_SIZE + static_cast<uint64_t>(got) > left) {
                log_err("len=%d error: Data may be incorrect or incomplete\n", got);
                return io::fail;
            }
            std::memcpy(x->buf, side->reply + pos + FILE_CHAIN_GOT_SIZE, static_cast<size_t>(got));
            x->got = got;
            side->step_read += got;
            side->pass_read += got;
            pos += FILE_CHAIN_GOT_SIZE + static_cast<uint64_t>(got);
            // The extent that came up short keeps its got and is not asked for again; only the
            // ones after it are.
            short_entry = got < x->len;
            ++i;
        }
        // An empty reply would leave the batch unchanged and repeat the same request without end.
        if (i == 0) {
            log_err("blen=%d error: Not Enough Data\n", 0);
            return io::fail;
        }
        // The rest of the batch (after a short entry) is asked for again.
        side->first += i;
        side->batch_count -= i;
    }
    // Leaves no open batch, so the pass starts the next one at the extent it is looking at.
    clear_batch(side);
    return io::ok;
}

// Writes the request of the write batch from the extents first .. first + batch_count - 1.
void build_write_req(file_chain_fctx* side) {
    // Same head as a read request, but each entry is followed directly by its data, and its length
    // is got, the number of bytes the read pass delivered.
    store_le64(side->req, side->base);
    uint64_t p = FILE_CHAIN_REQ_HEAD;
    for (uint64_t k = 0; k < side->batch_count; ++k) {
        const auto* x = ext_at(side, side->first + k);
        store_i32(side->req + p, x->off);
        store_i32(side->req + p + 4, x->got);
        // The copy stays within the request buffer because file_chain_pwrite counts entry and data
        // against max_io before it adds an extent.
        std::memcpy(side->req + p + FILE_CHAIN_ENT_SIZE, x->buf, static_cast<size_t>(x->got));
        p += FILE_CHAIN_ENT_SIZE + static_cast<uint64_t>(x->got);
    }
    side->req_used = p;
}

// Works like send_read_batch, but the reply holds one 32-bit count per entry and no data.
// Unanswered entries are sent again together with their data.
io send_write_batch(file_chain_ctx* chain, file_chain_fctx* side) {
    while (side->batch_count != 0) {
        build_write_req(side);
        const int64_t r = chain->cpwrite(side->dev, side->req, side->req_used, side->reply, chain->max_io);
        if (r < 0) {
            report(chain, side, "cpwrite", 0, side->base);
            return io::fail;
        }
        if (static_cast<uint64_t>(r) > chain->max_io) {
            log_err("blen=%lld error: Too much Data\n", (long long)r);
            return io::fail;
        }
        const uint64_t blen = static_cast<uint64_t>(r);
        uint64_t pos = 0;
        uint64_t i = 0;
        bool short_entry = false;
        while (pos < blen) {
            const uint64_t left = blen - pos;
            if (left < FILE_CHAIN_GOT_SIZE) {
                log_err("blen=%d error: Not Enough Data\n", static_cast<int>(left));
                return io::fail;
            }
            if (i >= side->batch_count || short_entry) {
                log_err("idx=%d error: Too much Data\n", static_cast<int>(i));
                return io::fail;
            }
            auto* x = ext_at(side, side->first + i);
            const int32_t w = load_i32(side->reply + pos);
            // More written than was sent, or a negative count, means the reply cannot be believed.
            if (w < 0 || w > x->got) {
                log_err("len=%d written=%d error: Data may be incorrect\n", x->got, w);
                return io::fail;
            }
            x->written = w;
            side->step_written += w;
            side->pass_written += w;
            pos += FILE_CHAIN_GOT_SIZE;
            // As with reads, a short count has to be the last one. The rest of that extent is not
            // sent again, and the pass goes on with the next extent.
            short_entry = w < x->got;
            ++i;
        }
        if (i == 0) {
            log_err("blen=%d error: Not Enough Data\n", 0);
            return io::fail;
        }
        side->first += i;
        side->batch_count -= i;
    }
    clear_batch(side);
    return io::ok;
}

// The batch can take one more read entry of len bytes.
bool read_fits(const file_chain_ctx* chain, const file_chain_fctx* side, int32_t len) {
    // Both directions are limited by max_io. With max_io at 64, the 8-byte base and 8 bytes per
    // entry leave room for at most seven entries, however short the extents are; long extents
    // reach the limit of the reply first.
    const uint64_t req = side->batch_count == 0 ? k_min_packed_io : side->req_used + FILE_CHAIN_ENT_SIZE;
    const uint64_t reply = side->reply_need + static_cast<uint64_t>(len) + FILE_CHAIN_GOT_SIZE;
    return req <= chain->max_io && reply <= chain->max_io;
}

// Goes through the side's list in its current order and either adds an extent to the open batch or
// reads it directly. Reading starts only if no earlier pass over this block failed or was stopped,
// and count is written only on success.
int32_t read_pass(void* dev, file_chain_ctx* chain, file_chain_fctx* side, uint64_t base, int64_t* count) {
    chk_assert(chain != nullptr && side != nullptr && side->extents != nullptr && chain->pread != nullptr, -1);
    side->dev = dev;
    side->base = base;
    side->step_read = 0;
    side->pass_read = 0;
    side->error_code.store(0);
    clear_batch(side);
    // A stop or a failure seen by an earlier pass of this block is never read as success.
    if (chain->error_code.load() != 0) return chain->error_code.load();
    if (chain->stop_result.load() != 0) return stop_code(chain);
    // Without the flag, the packed callback or room for the base and one entry, each extent is
    // read directly.
    const bool packed = chain->packed_read && chain->cpread != nullptr && chain->max_io >= k_min_packed_io;
    const uint64_t n = ext_count(side);
    for (uint64_t k = 0; k < n; ++k) {
        auto* x = ext_at(side, k);
        x->got = 0;
        io r = io::ok;
        // An extent whose data and count would fill or exceed a whole reply goes the direct way,
        // where it can be read in chunks.
        if (packed && static_cast<uint64_t>(x->len) + FILE_CHAIN_GOT_SIZE < chain->max_io) {
            // The open batch is sent when this extent no longer fits; the extent then opens the
            // next one.
            if (side->batch_count != 0 && !read_fits(chain, side, x->len)) r = send_read_batch(chain, side);
            if (r == io::ok) {
                if (side->batch_count == 0) side->first = k;
                ++side->batch_count;
                side->reply_need += static_cast<uint64_t>(x->len) + FILE_CHAIN_GOT_SIZE;
                side->req_used = FILE_CHAIN_REQ_HEAD + side->batch_count * FILE_CHAIN_ENT_SIZE;
            }
        } else {
            // The open batch has to go out first: a batch is a contiguous stretch of the list, and
            // skipping over a directly read extent would break that.
            if (side->batch_count != 0) r = send_read_batch(chain, side);
            if (r == io::ok) r = read_direct(chain, side, x);
        }
        if (r == io::fail) return fail_code(chain, side);
        // The step also runs after an extent that was only queued, so it can stop the pass before
        // the batch is sent. Such extents have got still at 0.
        if (r == io::stop || !step_ok(chain, side)) return stop_code(chain);
    }
    // Sends what the loop left queued. A batch has no step call of its own, so its result is
    // either success or failure.
    if (side->batch_count != 0 && send_read_batch(chain, side) == io::fail) return fail_code(chain, side);
    // One more call, so that the callback can see the bytes of the last batch and can still stop
    // the pass.
    if (!step_ok(chain, side)) return stop_code(chain);
    if (count != nullptr) *count = side->pass_read;
    return 0;
}

}  // namespace

// ---------------------------------------------------------------------------------------------

int32_t file_chain_init(file_chain_ctx* chain) {
    // max_io, has_target and the callbacks have to be set before this call. It makes the sides and
    // their buffers, while the lists of extents come with file_chain_begin for each block.
    chk_assert(chain != nullptr, -2);
    if (chain->max_io == 0 || chain->max_io > k_max_io) {
        log_err("max_io=%llu error: out of range [1-%llu]\n", (unsigned long long)chain->max_io,
                (unsigned long long)k_max_io);
        return -2;
    }
    chain->stop_result.store(0);
    chain->error_code.store(0);
    chain->run_off = 0;
    chain->run_len = 0;
    chain->src = side_new(chain->max_io);
    if (chain->src == nullptr) return -8;
    chain->fctx = nullptr;
    if (chain->has_target) {
        chain->fctx = side_new(chain->max_io);
        if (chain->fctx == nullptr) {
            // Undoes the first side, so a failure here leaves nothing allocated.
            side_free(chain->src);
            chain->src = nullptr;
            return -8;
        }
    }
    return 0;
}

// Frees extents that are still there as well, so file_chain_end need not come first. A second call
// finds both pointers null and does nothing.
void file_chain_free(file_chain_ctx* chain) {
    if (chain == nullptr) return;
    side_free(chain->src);
    side_free(chain->fctx);
    chain->src = nullptr;
    chain->fctx = nullptr;
}

// Opens a block: it must come before the first file_chain_add, which needs the new lists. It also
// clears the stop and error codes that would make the passes return at once.
int32_t file_chain_begin(file_chain_ctx* chain) {
    chk_assert(chain != nullptr && chain->src != nullptr, -1);
    chain->stop_result.store(0);
    chain->error_code.store(0);
    chain->run_off = 0;
    chain->run_len = 0;
    file_chain_fctx* sides[2] = {chain->src, chain->has_target ? chain->fctx : nullptr};
    for (file_chain_fctx* s : sides) {
        if (s == nullptr) continue;
        // Drops the extents of the previous block in case file_chain_end was not called for it.
        free_extents(s);
        clear_batch(s);
        s->error_code.store(0);
        s->step_read = s->step_written = s->pass_read = s->pass_written = 0;
        s->extents = ptr_array_new(8);
        if (s->extents == nullptr) return -8;
    }
    return 0;
}

int32_t file_chain_add(file_chain_ctx* chain, int32_t off, int32_t len) {
    chk_assert(chain != nullptr && chain->src != nullptr && chain->src->extents != nullptr, -1);
    if (chain->has_target) chk_assert(chain->fctx != nullptr && chain->fctx->extents != nullptr, -1);
    // A length of 0 closes the block. Without this call the last run would not reach the lists.
    // For pieces (0, 512), (512, 512) and (2048, 512), the third piece closes the run (0, 1024),
    // this call adds (2048, 512), and sorting by length puts that one first.
    if (len == 0) {
        const int32_t r = push_run(chain);
        sort_extents(chain->src, false);
        if (chain->has_target) sort_extents(chain->fctx, false);
        return r;
    }
    // The end of a piece must fit int32_t; this also keeps run_off + run_len below from
    // overflowing.
    if (off < 0 || len < 0 || off > INT32_MAX - len) {
        log_err("off=%d len=%d error: invalid piece\n", off, len);
        return -2;
    }
    // A run grows by a piece that starts exactly where the run ends.
    if (chain->run_len != 0 && off == chain->run_off + chain->run_len) {
        chain->run_len += len;
        return 0;
    }
    // The gap, overlap or step back ends the old run, and the piece starts a new one. The new run
    // is begun even when adding the old one failed, so a caller that ignores the result loses the
    // old run.
    const int32_t r = push_run(chain);
    chain->run_off = off;
    chain->run_len = len;
    return r;
}

int32_t file_chain_pread(void* dev, file_chain_ctx* chain, uint64_t base, int64_t* count) {
    chk_assert(chain != nullptr, -1);
    return read_pass(dev, chain, chain->src, base, count);
}

// Fills the target side's own buffers, with a device and base of its own, so that file_chain_diff
// can compare them with what file_chain_pread brought in for the source side.
int32_t file_chain_pread2(void* dev, file_chain_ctx* chain, uint64_t base, int64_t* count) {
    chk_assert(chain != nullptr && chain->has_target && chain->fctx != nullptr, -1);
    return read_pass(dev, chain, chain->fctx, base, count);
}

// Writes the data that file_chain_pread left in the source side's buffers to dev. The read pass
// has to run first, because got decides how much of each extent is written.
int32_t file_chain_pwrite(void* dev, file_chain_ctx* chain, uint64_t base, int64_t* count) {
    chk_assert(chain != nullptr && chain->src != nullptr && chain->src->extents != nullptr && chain->pwrite != nullptr,
               -1);
    file_chain_fctx* side = chain->src;
    side->dev = dev;
    // Replaces the base of the read pass. file_chain_diff takes its positions from this field, so
    // after a write it reports them relative to the write base.
    side->base = base;
    side->step_written = 0;
    side->pass_written = 0;
    side->error_code.store(0);
    clear_batch(side);
    // A failed or stopped read pass ends here, before anything is written.
    if (chain->error_code.load() != 0) return chain->error_code.load();
    if (chain->stop_result.load() != 0) return stop_code(chain);
    const bool packed = chain->packed_write && chain->cpwrite != nullptr && chain->max_io >= k_min_packed_io;
    const uint64_t n = ext_count(side);
    for (uint64_t k = 0; k < n; ++k) {
        auto* x = ext_at(side, k);
        x->written = 0;
        const uint64_t data = static_cast<uint64_t>(x->got);
        io r = io::ok;
        // The extent can be packed if it fits into a request on its own. With max_io at 64, that
        // allows 64 - 8 - 8 = 48 bytes of data.
        if (packed && k_min_packed_io + data <= chain->max_io) {
            // With max_io at 64 and one extent of 20 bytes queued, req_used is 8 + 8 + 20 = 36.
            // Another 20 bytes make exactly 64 and still fit; 21 bytes send the queued batch
            // first.
            if (side->batch_count != 0 && side->req_used + FILE_CHAIN_ENT_SIZE + data > chain->max_io)
                r = send_write_batch(chain, side);
            if (r == io::ok) {
                if (side->batch_count == 0) {
                    side->first = k;
                    // A new batch starts with the base already counted; the line below adds the
                    // entry and its data.
                    side->req_used = FILE_CHAIN_REQ_HEAD;
                }
                ++side->batch_count;
                side->req_used += FILE_CHAIN_ENT_SIZE + data;
            }
        } else {
            // Queued extents go out before the direct write, which keeps the batch contiguous and
            // the writes in list order.
            if (side->batch_count != 0) r = send_write_batch(chain, side);
            if (r == io::ok) r = write_direct(chain, side, x);
        }
        if (r == io::fail) return fail_code(chain, side);
        if (r == io::stop || !step_ok(chain, side)) return stop_code(chain);
    }
    if (side->batch_count != 0 && send_write_batch(chain, side) == io::fail) return fail_code(chain, side);
    // Last chance to stop, after the final batch has been written; the pass then returns the stop
    // code and leaves count untouched.
    if (!step_ok(chain, side)) return stop_code(chain);
    if (count != nullptr) *count = side->pass_written;
    return 0;
}

// Compares what the two read passes brought in, so both must have run on this block. The return
// value tells pairing and length problems; differing bytes are recorded in the collector.
int32_t file_chain_diff(file_chain_ctx* chain, mem_diff_ctx* collector) {
    chk_assert(chain != nullptr && collector != nullptr && chain->has_target && chain->src != nullptr &&
                   chain->fctx != nullptr,
               -1);
    // file_chain_add left the lists sorted by length. Sorting by offset hands the collector
    // ascending positions and pairs the extents of both sides again.
    sort_extents(chain->src, true);
    sort_extents(chain->fctx, true);
    const uint64_t n = ext_count(chain->src);
    if (n != ext_count(chain->fctx)) {
        log_err("count=%llu %llu error: the sides do not pair\n", (unsigned long long)n,
                (unsigned long long)ext_count(chain->fctx));
        return -2;
    }
    int32_t result = 0;
    for (uint64_t i = 0; i < n; ++i) {
        const auto* a = ext_at(chain->src, i);
        const auto* b = ext_at(chain->fctx, i);
        // Equal counts are not enough: each pair has to cover the same piece, or unrelated bytes
        // would be compared.
        if (a->off != b->off || a->len != b->len) {
            log_err("off=%d %d error: the sides do not pair\n", a->off, b->off);
            return -2;
        }
        const int64_t at = dev_offset(chain->src->base, a->off);
        if (at < 0) return -2;
        // Only the bytes both sides read are compared; a side that read less is a length mismatch.
        const uint64_t common = static_cast<uint64_t>(std::min(a->got, b->got));
        const int32_t r = mem_diff_cmp_bytes(collector, static_cast<uint64_t>(at), a->buf, common, b->buf, common);
        // These two results end the comparison at once; after any other, the next pair follows.
        if (r == -1 || r == -4) return r;
        // With 4096 bytes on one side and 1024 on the other, the first 1024 are compared and the
        // result becomes -2. The loop still goes on, so later extents are compared too.
        if (a->got != b->got) {
            // A status the collector already has is not overwritten.
            if (mem_diff_get_status(collector) == 0) mem_diff_set_status(collector, -2);
            result = -2;
        }
    }
    return result;
}

// Closes the block but keeps both sides with their request and reply buffers for the next
// file_chain_begin.
void file_chain_end(file_chain_ctx* chain) {
    if (chain == nullptr) return;
    free_extents(chain->src);
    free_extents(chain->fctx);
    chain->run_off = 0;
    chain->run_len = 0;
}

uint64_t file_chain_extent_count(const file_chain_fctx* side) { return ext_count(side); }

const file_chain_extent* file_chain_extent_at(const file_chain_fctx* side, uint64_t i) {
    if (i >= ext_count(side)) return nullptr;
    return ext_at(side, i);
}

// ---------------------------------------------------------------------------------------------
// Server routines.

namespace {

bool request_head_ok(uint64_t req_len, errp* e) {
    if (req_len >= FILE_CHAIN_REQ_HEAD) return true;
    log_err("lbs=%d <8\n", static_cast<int>(req_len));
    if (e != nullptr) ERRP_SET(e, -1, "invalid param lbs=%d <8", static_cast<int>(req_len));
    return false;
}

bool entry_ok(uint64_t base, int32_t off, int32_t len, int64_t* at, errp* e) {
    *at = dev_offset(base, off);
    // Start and end of the entry must both be valid device offsets. The start is tested before the
    // cast, as -1 would otherwise become a huge unsigned base.
    if (off >= 0 && len >= 0 && *at >= 0 && dev_offset(static_cast<uint64_t>(*at), len) >= 0) return true;
    log_err("off=%d len=%d error: invalid entry\n", off, len);
    if (e != nullptr) ERRP_SET(e, -1, "invalid param off=%d len=%d", off, len);
    return false;
}

// The entry at q (left bytes of the request from there on): its length and the device offset it
// names; false (logged, e set) for a cut entry header or an invalid entry.
bool next_entry(const uint8_t* q, uint64_t left, uint64_t base, int32_t* len, int64_t* at, errp* e) {
    // Ensures that both 32-bit fields of the entry can be read from the request.
    if (left < FILE_CHAIN_ENT_SIZE) {
        log_err("lbs=%d <8\n", static_cast<int>(left));
        if (e != nullptr) ERRP_SET(e, -1, "invalid param lbs=%d <8", static_cast<int>(left));
        return false;
    }
    const int32_t off = load_i32(q);
    *len = load_i32(q + 4);
    return entry_ok(base, off, *len, at, e);
}

// Whether a device call moved at most the len bytes asked for; what names the count in the log.
bool count_ok(int64_t n, int32_t len, const char* what, errp* e) {
    // Callers deal with negative results first, so only a count that is too large is left to
    // catch.
    if (n <= len) return true;
    log_err("len=%d %s=%lld error: Data may be incorrect\n", len, what, (long long)n);
    set_err(e, -1, "Data may be incorrect");
    return false;
}

int64_t device_failed(void* user, const file_chain_fops* ops, errp* e) {
    if (e != nullptr) {
        if (ops->vperror != nullptr)
            ops->vperror(user, e);
        else
            ERRP_SET0(e, -1);
    }
    return -1;
}

}  // namespace

// Server side of a packed read: answers each entry with its count and data, in request order. A
// request with base 4096 and entries (0, 512) and (1024, 512) reads 512 bytes at 4096 and 512 at
// 5120. A request that holds only the base returns 0.
int64_t file_chain_cpread_buf(void* user, const file_chain_fops* ops, const void* req, uint64_t req_len, void* reply,
                              uint64_t cap, errp* e) {
    chk_assert(ops != nullptr && ops->pread != nullptr && (req != nullptr || req_len == 0), -1);
    if (!request_head_ok(req_len, e)) return -1;
    chk_assert(reply != nullptr || cap == 0, -1);
    const auto* q = static_cast<const uint8_t*>(req);
    auto* out = static_cast<uint8_t*>(reply);
    const uint64_t base = load_le64(q);
    uint64_t pos = FILE_CHAIN_REQ_HEAD;
    uint64_t used = 0;
    while (pos < req_len) {
        const uint64_t left = req_len - pos;
        int32_t len = 0;
        int64_t at = 0;
        if (!next_entry(q + pos, left, base, &len, &at, e)) return -1;
        // Room for the full length is required before the read, since the device may store that
        // many bytes, even if it then delivers fewer.
        if (used > cap || cap - used < FILE_CHAIN_GOT_SIZE + static_cast<uint64_t>(len)) {
            log_err("len=%d error: Data may be incorrect\n", len);
            set_err(e, -1, "Data may be incorrect");
            return -1;
        }
        int64_t got = 0;
        if (len > 0) {
            got = ops->pread(user, out + used + FILE_CHAIN_GOT_SIZE, static_cast<uint64_t>(len), static_cast<uint64_t>(at));
            if (got < 0) return device_failed(user, ops, e);
            if (!count_ok(got, len, "got", e)) return -1;
        }
        // The count stands before the data but is known only after the read, so its place is
        // skipped first and filled now.
        store_i32(out + used, static_cast<int32_t>(got));
        used += FILE_CHAIN_GOT_SIZE + static_cast<uint64_t>(got);
        // Stops after the first short entry. The reply stays well-formed, and send_read_batch asks
        // again for the entries that were left out.
        if (got < len) return static_cast<int64_t>(used);
        pos += FILE_CHAIN_ENT_SIZE;
    }
    return static_cast<int64_t>(used);
}

// Server side of a packed write: takes each entry's data from the request and answers with the
// number of bytes written. If a later entry fails, the result is -1 although the entries before it
// are already on the device.
int64_t file_chain_cpwrite_buf(void* user, const file_chain_fops* ops, const void* req, uint64_t req_len, void* results,
                               uint64_t cap, errp* e) {
    chk_assert(ops != nullptr && ops->pwrite != nullptr && (req != nullptr || req_len == 0), -1);
    if (!request_head_ok(req_len, e)) return -1;
    chk_assert(results != nullptr || cap == 0, -1);
    const auto* q = static_cast<const uint8_t*>(req);
    auto* out = static_cast<uint8_t*>(results);
    const uint64_t base = load_le64(q);
    uint64_t pos = FILE_CHAIN_REQ_HEAD;
    uint64_t used = 0;
    while (pos < req_len) {
        const uint64_t left = req_len - pos;
        int32_t len = 0;
        int64_t at = 0;
        if (!next_entry(q + pos, left, base, &len, &at, e)) return -1;
        // next_entry has made sure that left covers the entry header, so the subtraction cannot
        // wrap. The data must lie within the request, or bytes behind it would be written to the
        // device.
        if (static_cast<uint64_t>(len) > left - FILE_CHAIN_ENT_SIZE) {
            log_err("len=%d left=%llu error: data past the end of the request\n", len, (unsigned long long)left);
            set_err(e, -1, "Data may be incorrect");
            return -1;
        }
        // Checked before the write, so that no data reaches the device without room to report its
        // count.
        if (used > cap || cap - used < FILE_CHAIN_GOT_SIZE) {
            log_err("olen=%d error: Data may be incorrect\n", static_cast<int>(cap));
            set_err(e, -1, "Data may be incorrect");
            return -1;
        }
        int64_t w = 0;
        if (len > 0) {
            w = ops->pwrite(user, q + pos + FILE_CHAIN_ENT_SIZE, static_cast<uint64_t>(len), static_cast<uint64_t>(at));
            if (w < 0) return device_failed(user, ops, e);
            if (!count_ok(w, len, "written", e)) return -1;
        }
        store_i32(out + used, static_cast<int32_t>(w));
        used += FILE_CHAIN_GOT_SIZE;
        // A short write ends the reply, and the short count is its last entry, as send_write_batch
        // expects.
        if (w < len) return static_cast<int64_t>(used);
        // Moves past the entry header and its data; in a read request only the header is skipped.
        pos += FILE_CHAIN_ENT_SIZE + static_cast<uint64_t>(len);
    }
    return static_cast<int64_t>(used);
}
