// Block rings: the one-pass block queue, the block pool of thread-pool tasks and the slot ring.
#include "libpal/memory/mbuf.h"

#include <climits>
#include <cstring>
#include <new>

#include "libpal/basic/pal_err.h"
#include "libpal/basic/pal_mem.h"
#include "libpal/os/pal_thread.h"

// Cuts memory allocated up front into equal blocks and hands them out by index. In an mbuf the
// producer calls mbuf_get_free, fills the block and commits it with mbuf_alloc_unref, while the
// consumer peeks at the head and releases it; the indices stop at the end until mbuf_reset starts
// the next pass. An mbuf2 counts upward without a lock until mbuf2_clear. An rbuf lets its
// counters run on, maps them to slots by modulo and gives up the oldest slot when full. Waits are
// single and followed by a fresh look at the state, so a caller has to loop.
#define LOG_TAG "pal"
#include "liblog/log2.h"

namespace {

// Lock guard over a pl_mutex.
class ring_lock {
public:
    explicit ring_lock(pl_mutex* m) : m_(m) { mutex_lock(m_); }
    ~ring_lock() { mutex_unlock(m_); }
    ring_lock(const ring_lock&) = delete;
    ring_lock& operator=(const ring_lock&) = delete;

private:
    pl_mutex* m_;
};

// Also clears up a half-built mbuf for mbuf_init, where parts that could not be allocated are
// still NULL.
void mbuf_free_parts(mbuf* m)
{
    pcond_free(m->release_event);
    pcond_free(m->put_event);
    mutex_free(m->lock);
    os_free_align(m->base);
    os_free(m);
}

uint8_t* rbuf_slot(rbuf* r, uint64_t counter)
{
    // Counter 10 in a ring of 4 slots of 64 bytes is slot 2, at byte 128.
    return r->data + (counter % r->slot_count) * r->BlockSize;
}

uint64_t rbuf_get_header(const rbuf* r, const uint8_t* slot)
{
    if (r->wide_header) {
        uint32_t v;
        // Slots need not be aligned for the header: with 7-byte slots the second starts at byte 7,
        // hence memcpy.
        memcpy(&v, slot, sizeof(v));
        return v;
    }
    uint16_t v;
    memcpy(&v, slot, sizeof(v));
    return v;
}

void rbuf_set_header(const rbuf* r, uint8_t* slot, uint64_t size)
{
    if (r->wide_header) {
        uint32_t v = static_cast<uint32_t>(size);
        memcpy(slot, &v, sizeof(v));
    } else {
        // The cast cannot cut the size off: rbuf_init limits slots with 2-byte headers to 65537
        // bytes, so a payload is at most 65535.
        uint16_t v = static_cast<uint16_t>(size);
        memcpy(slot, &v, sizeof(v));
    }
}

}  // namespace

// ---- one-pass block queue ----

mbuf* mbuf_init(uint64_t all_size, uint32_t block_size)
{
    chk_assert(all_size>2, nullptr);
    chk_assert(block_size>0, nullptr);
    // A remainder is left unused: 10 bytes in blocks of 4 give 2 blocks, and mbuf_capacity reports
    // 8.
    uint64_t blocks = all_size / block_size;
    if (blocks == 0) {
        log_err("max_queue_size=%d <=0 error\n", 0);
        return nullptr;
    }
    if (blocks > static_cast<uint64_t>(INT32_MAX)) {
        // The indices are 32-bit.
        log_err("max_queue_size=%llu above %d blocks\n", static_cast<unsigned long long>(blocks),
                INT32_MAX);
        return nullptr;
    }
    auto* m = static_cast<mbuf*>(os_malloc0(sizeof(mbuf)));
    if (m == nullptr) {
        return nullptr;
    }
    m->all_size = all_size;
    m->block_size = block_size;
    m->max_queue_size = blocks;
    // Page-aligned data areas: reads straight into misaligned blocks are several times slower.
    m->base = static_cast<uint8_t*>(os_malloc_align(all_size, 4096));
    m->lock = mutex_malloc();
    m->put_event = pcond_malloc();
    m->release_event = pcond_malloc();
    if (m->base == nullptr || m->lock == nullptr || m->put_event == nullptr ||
        m->release_event == nullptr) {
        mbuf_free_parts(m);
        return nullptr;
    }
    return m;
}

int32_t mbuf_exit(mbuf* m)
{
    mbuf* h = m;
    chk_assert(h!=NULL, -1);
    mbuf_free_parts(m);
    return 0;
}

void mbuf_reset(mbuf* m)
{
    chk_assert(m != nullptr, );
    {
        ring_lock g(m->lock);
        m->in_use = 0;
        m->short_block = nullptr;
        m->short_size = 0;
        m->read_idx = 0;
        m->write_idx = 0;
    }
    // Drops signals left from the last pass, which would end the first wait of the new one early.
    pcond_reset(m->put_event);
    pcond_reset(m->release_event);
}

uint64_t mbuf_capacity(mbuf* m)
{
    chk_assert(m != nullptr, 0);
    return m->max_queue_size * m->block_size;
}

int32_t mbuf_check_len(mbuf* m, uint64_t len, errp* errp)
{
    chk_assert(m != nullptr, -1);
    uint64_t cap = mbuf_capacity(m);
    if (len > cap) {
        log_err("range of %llu bytes exceeds the block ring's %llu bytes (%llu blocks of %u)\n",
                static_cast<unsigned long long>(len), static_cast<unsigned long long>(cap),
                static_cast<unsigned long long>(m->max_queue_size), m->block_size);
        if (errp != nullptr) {
            ERRP_SET(errp, -2, "range of %llu bytes exceeds the block ring's %llu bytes",
                     static_cast<unsigned long long>(len), static_cast<unsigned long long>(cap));
        }
        return -1;
    }
    return 0;
}

uint8_t* mbuf_get_free(mbuf* m)
{
    chk_assert(m != nullptr, nullptr);
    ring_lock g(m->lock);
    uint64_t w = static_cast<uint64_t>(m->write_idx);
    // The index test is the one that ends a pass: with 4 blocks all committed and 3 released,
    // in_use is 1 but w is 4. Nothing is reserved here, so calls before the commit return the same
    // block.
    if (m->in_use + 1 > m->max_queue_size || w >= m->max_queue_size) {
        return nullptr;
    }
    return m->base + w * m->block_size;
}

bool mbuf_pass_full(mbuf* m)
{
    chk_assert(m != nullptr, true);
    ring_lock g(m->lock);
    return static_cast<uint64_t>(m->write_idx) >= m->max_queue_size;
}

int32_t mbuf_alloc_unref(mbuf* m, uint64_t size)
{
    mbuf* ctx = m;
    chk_assert(ctx != nullptr, -1);
    chk_assert(size>0 && size<=ctx->block_size, -1);
    {
        ring_lock g(m->lock);
        uint64_t w = static_cast<uint64_t>(m->write_idx);
        // A commit without a free block would step past the data area.
        chk_assert(w < m->max_queue_size, -1);
        // Only one short block is remembered: a second short commit in the same pass would make
        // the first read as a full block. A producer therefore keeps short data for the last
        // block.
        if (size < m->block_size) {
            m->short_block = m->base + w * m->block_size;
            m->short_size = size;
        }
        m->in_use++;
        m->write_idx++;
    }
    pcond_signal(m->put_event);
    return 0;
}

bool mbuf_is_empty(mbuf* m)
{
    chk_assert(m != nullptr, true);
    ring_lock g(m->lock);
    return m->read_idx >= m->write_idx;
}

bool mbuf_wait_empty(mbuf* m, int32_t ms)
{
    chk_assert(m != nullptr, true);
    if (mbuf_is_empty(m)) {
        return true;
    }
    // One release ends the wait even if other blocks are still out, so false can come back before
    // ms have passed.
    pcond_wait(m->release_event, ms);
    return mbuf_is_empty(m);
}

uint8_t* mbuf_peek(mbuf* m, uint64_t* size)
{
    chk_assert(m != nullptr, nullptr);
    ring_lock g(m->lock);
    if (m->read_idx >= m->write_idx) {
        if (size != nullptr) {
            *size = 0;
        }
        return nullptr;
    }
    // The index stays put: until mbuf_release the same block is returned again.
    uint8_t* block = m->base + static_cast<uint64_t>(m->read_idx) * m->block_size;
    if (size != nullptr) {
        *size = block == m->short_block ? m->short_size : m->block_size;
    }
    return block;
}

uint8_t* mbuf_wait_peek(mbuf* m, uint64_t* size, int32_t ms)
{
    chk_assert(m != nullptr, nullptr);
    uint8_t* block = mbuf_peek(m, size);
    if (block != nullptr) {
        return block;
    }
    // The wake can stem from a commit that was already consumed, so the second peek decides and
    // may still return NULL.
    pcond_wait(m->put_event, ms);
    return mbuf_peek(m, size);
}

int32_t mbuf_release(mbuf* m)
{
    chk_assert(m != nullptr, -1);
    {
        ring_lock g(m->lock);
        // Releasing more than was committed would break read_idx <= write_idx.
        chk_assert(m->read_idx < m->write_idx, -1);
        // Both move together so that in_use stays write_idx minus read_idx. The block itself is
        // not filled again before mbuf_reset.
        m->in_use--;
        m->read_idx++;
    }
    pcond_signal(m->release_event);
    return 0;
}

// ---- block pool ----

mbuf2* mbuf2_init(uint64_t all_size, uint32_t block_size)
{
    chk_assert(all_size>2, nullptr);
    chk_assert(block_size>0, nullptr);
    // Memory is rounded up but max_idx below is rounded down: 10 bytes in blocks of 4 allocate 3
    // blocks and hand out 2.
    uint64_t blocks = all_size / block_size + (all_size % block_size != 0 ? 1 : 0);
    uint64_t data_size;
    uint64_t desc_size;
    uint64_t rec_size;
    if (__builtin_mul_overflow(blocks, static_cast<uint64_t>(block_size), &data_size) ||
        __builtin_mul_overflow(blocks, sizeof(mbuf2_block), &desc_size) ||
        __builtin_add_overflow(desc_size, sizeof(mbuf2), &rec_size)) {
        log_err("block pool of %llu bytes in blocks of %u is too large\n",
                static_cast<unsigned long long>(all_size), block_size);
        return nullptr;
    }
    static_assert(sizeof(mbuf2) % alignof(mbuf2_block) == 0, "descriptors follow the record");
    auto* p = static_cast<mbuf2*>(os_malloc0(rec_size));
    if (p == nullptr) {
        return nullptr;
    }
    p->data = static_cast<uint8_t*>(os_malloc_align(data_size, 4096));
    if (p->data == nullptr) {
        os_free(p);
        return nullptr;
    }
    p->block_size = block_size;
    p->max_idx = all_size / block_size;
    p->alloc_idx = 0;
    p->desc = reinterpret_cast<mbuf2_block*>(p + 1);
    return p;
}

int32_t mbuf2_free(mbuf2* p)
{
    if (p == nullptr) {
        return 0;
    }
    os_free_align(p->data);
    os_free(p);
    return 0;
}

void mbuf2_clear(mbuf2* p)
{
    chk_assert(p != nullptr, );
    // Only rewinds the index, so tasks of the last round must have finished: their blocks and
    // descriptors are handed out again.
    p->alloc_idx = 0;
}

mbuf2_block* mbuf2_get_block(mbuf2* p)
{
    mbuf2* ctx = p;
    chk_assert(ctx != nullptr, nullptr);
    chk_assert(ctx->alloc_idx<ctx->max_idx, nullptr);
    mbuf2_block* d = &p->desc[p->alloc_idx];
    // With 4096-byte blocks the third call, at index 2, gets the block at byte 8192.
    d->data = p->data + p->alloc_idx * p->block_size;
    p->alloc_idx++;
    return d;
}

// ---- slot ring ----

rbuf* rbuf_init(uint64_t slot_count, uint64_t block_size, uint8_t wide_header)
{
    uint32_t hdr = wide_header ? 4 : 2;
    uint64_t max_slot = wide_header ? static_cast<uint64_t>(UINT32_MAX) + hdr : UINT16_MAX + hdr;
    uint64_t data_size;
    // pending counts payload bytes in 32 bits: the whole ring must fit.
    if (slot_count == 0 || block_size <= hdr || block_size > max_slot ||
        __builtin_mul_overflow(slot_count, block_size, &data_size) ||
        data_size > static_cast<uint64_t>(INT32_MAX)) {
        log_err("rbuf slot_count=%llu BlockSize=%llu header=%u refused\n",
                static_cast<unsigned long long>(slot_count),
                static_cast<unsigned long long>(block_size), hdr);
        return nullptr;
    }
    void* mem = os_malloc0(sizeof(rbuf));
    if (mem == nullptr) {
        return nullptr;
    }
    // Constructs the record in place because it holds a std::atomic; rbuf_exit runs the matching
    // destructor.
    auto* r = new (mem) rbuf{};
    r->BlockSize = block_size;
    r->slot_count = slot_count;
    r->wide_header = wide_header ? 1 : 0;
    r->bs_byte = hdr;
    r->data = static_cast<uint8_t*>(os_malloc(data_size));
    r->lock = mutex_malloc();
    r->put_event = pcond_malloc();
    r->get_event = pcond_malloc();
    if (r->data == nullptr || r->lock == nullptr || r->put_event == nullptr ||
        r->get_event == nullptr) {
        rbuf_exit(r);
        return nullptr;
    }
    return r;
}

int32_t rbuf_exit(rbuf* r)
{
    rbuf* h = r;
    if (h == nullptr) {
        log2_printf(nullptr, LOG2_ERR, "bsv", __FILE__, __LINE__, __func__,
                    "expr[%s]: chk_assert failed\n", "h!=NULL");
        pl_dump_stack();
        return -1;
    }
    pcond_free(r->get_event);
    pcond_free(r->put_event);
    mutex_free(r->lock);
    os_free(r->data);
    r->~rbuf();
    os_free(r);
    return 0;
}

uint8_t* rbuf_alloc_lock(rbuf* r, uint64_t size)
{
    rbuf* ctx = r;
    if (ctx == nullptr || !(size>0 && size<=ctx->BlockSize-ctx->bs_byte)) {
        log2_printf(nullptr, LOG2_ERR, "bsv", __FILE__, __LINE__, __func__,
                    "expr[%s]: chk_assert failed\n", "size>0 && size<=ctx->BlockSize-ctx->bs_byte");
        pl_dump_stack();
        return nullptr;
    }
    mutex_lock(r->lock);
    // When full, both counters name the same slot: with 4 slots, read_idx 3 and write_idx 7 are
    // both slot 3. Moving read_idx on gives that slot up, and count stays at 4.
    if (r->count == r->slot_count) {
        uint8_t* old = rbuf_slot(r, r->read_idx);
        uint64_t old_size = rbuf_get_header(r, old);
        r->read_idx++;
        r->dropped++;
        r->dropped_bytes += old_size;
        r->pending.fetch_sub(static_cast<int32_t>(old_size));
    } else {
        r->count++;
    }
    uint8_t* slot = rbuf_slot(r, r->write_idx);
    r->write_idx++;
    // pending is not raised here: a direct caller adds size before rbuf_unlock, as rbuf_write
    // does, because a later read or drop takes it off again.
    rbuf_set_header(r, slot, size);
    r->total_written += size;
    r->written++;
    return slot + r->bs_byte;
}

void rbuf_unlock(rbuf* r)
{
    chk_assert(r != nullptr, );
    mutex_unlock(r->lock);
}

int32_t rbuf_write(rbuf* r, const void* block, uint64_t size)
{
    chk_assert(block!=NULL, -1);
    uint8_t* dst = rbuf_alloc_lock(r, size);
    if (dst == nullptr) {
        return -1;
    }
    // Copying under the lock keeps the reader from seeing the new header with old payload.
    memcpy(dst, block, size);
    r->pending.fetch_add(static_cast<int32_t>(size));
    rbuf_unlock(r);
    pcond_signal(r->put_event);
    return 0;
}

int64_t rbuf_read(rbuf* r, void* out, uint64_t cap)
{
    chk_assert(r != nullptr, -1);
    int64_t got;
    {
        ring_lock g(r->lock);
        if (r->count == 0) {
            // Unambiguous as the empty result, because rbuf_alloc_lock refuses payloads of 0
            // bytes.
            return 0;
        }
        uint8_t* slot = rbuf_slot(r, r->read_idx);
        uint64_t size = rbuf_get_header(r, slot);
        // Tested before the counters move, so the caller can come back with a larger buffer for
        // the same payload, unless a writer drops it meanwhile.
        if (out == nullptr || size > cap) {
            return -1;
        }
        memcpy(out, slot + r->bs_byte, size);
        r->read_idx++;
        r->count--;
        r->pending.fetch_sub(static_cast<int32_t>(size));
        got = static_cast<int64_t>(size);
    }
    pcond_signal(r->get_event);
    return got;
}

int64_t rbuf_wait_read(rbuf* r, void* out, uint64_t cap, int32_t ms)
{
    chk_assert(r != nullptr, -1);
    int64_t got = rbuf_read(r, out, cap);
    // A refused read, -1, returns at once as well; only an empty ring is worth a wait.
    if (got != 0) {
        return got;
    }
    pcond_wait(r->put_event, ms);
    return rbuf_read(r, out, cap);
}
