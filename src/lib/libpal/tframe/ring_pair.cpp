// Two one-pass block rings used in turn: a small area that a long stream of blocks cycles
// through.
#define LOG_TAG "pal"

#include "libpal/tframe/ring_pair.h"

#include <algorithm>
#include <thread>

#include "libpal/basic/pal_err.h"
#include "libpal/basic/pal_mem.h"
#include "libpal/memory/mbuf.h"
#include "libpal/os/pal_thread.h"
#include "liblog/log2.h"

namespace {

constexpr uint64_t k_pass_bytes = 4ULL << 20;

// Looks for ready() for up to RING_PAIR_SPIN_NS when *spin is set; true when it came. A look
// that fails clears *spin: the next waits sleep at once.
template <class F>
bool spin_for(bool* spin, F ready) {
    if (!*spin) return false;
    const int64_t until = os_get_mono_ns() + RING_PAIR_SPIN_NS;
    do {
        std::this_thread::yield();
        if (ready()) return true;
    } while (os_get_mono_ns() < until);
    *spin = false;
    return false;
}

// After a sleeping wait that started at t0 and ended with the hand-over: one that came within
// the spin time turns the looks back on.
void after_sleep(bool* spin, int64_t t0) {
    if (os_get_mono_ns() - t0 < RING_PAIR_SPIN_NS) *spin = true;
}

}  // namespace

uint32_t ring_pair_pass_blocks(uint64_t block_size, uint64_t range_blocks) {
    if (block_size == 0) return 1;
    uint64_t k = std::max<uint64_t>(1, k_pass_bytes / block_size);
    k = std::min(k, std::max<uint64_t>(1, (range_blocks + 1) / 2));
    return static_cast<uint32_t>(std::min<uint64_t>(k, INT32_MAX));
}

ring_pair* ring_pair_new(uint64_t block_size, uint32_t pass_blocks, ring_pair_make_fn make) {
    chk_assert(block_size > 0 && block_size <= UINT32_MAX && pass_blocks > 0 && make != nullptr, nullptr);
    auto* rp = static_cast<ring_pair*>(os_malloc0(sizeof(ring_pair)));
    if (rp == nullptr) return nullptr;
    rp->pass_blocks = pass_blocks;
    rp->fill_spin = true;
    rp->drain_spin = true;
    for (int i = 0; i < 2; ++i) {
        rp->ring[i] = make(block_size * pass_blocks, static_cast<uint32_t>(block_size));
        rp->slot[i] = static_cast<int32_t*>(os_calloc(pass_blocks, sizeof(int32_t)));
        if (rp->ring[i] == nullptr || rp->slot[i] == nullptr || rp->ring[i]->max_queue_size != pass_blocks) {
            ring_pair_free(rp);
            return nullptr;
        }
    }
    return rp;
}

void ring_pair_free(ring_pair* rp) {
    if (rp == nullptr) return;
    for (int i = 0; i < 2; ++i) {
        if (rp->ring[i] != nullptr) mbuf_exit(rp->ring[i]);
        os_free(rp->slot[i]);
    }
    os_free(rp);
}

uint8_t* ring_pair_get_free(ring_pair* rp, const std::atomic<uint8_t>& stop, int64_t deadline_ms) {
    mbuf* m = rp->ring[rp->fill];
    if (mbuf_pass_full(m)) {
        // The other ring's pass must be drained before it is reset: the worker takes the rings
        // in the same turns, so it is done with that ring once every block there is released.
        mbuf* o = rp->ring[rp->fill ^ 1];
        if (!mbuf_is_empty(o) && !spin_for(&rp->fill_spin, [o] { return mbuf_is_empty(o); })) {
            const int64_t t0 = os_get_mono_ns();
            while (!mbuf_wait_empty(o, 1)) {
                if (stop.load(std::memory_order_acquire) != 0 || os_get_mono_ms() >= deadline_ms) return nullptr;
            }
            after_sleep(&rp->fill_spin, t0);
        }
        mbuf_reset(o);
        rp->fill ^= 1;
        m = o;
    }
    return mbuf_get_free(m);
}

int32_t ring_pair_commit(ring_pair* rp, uint64_t size, int32_t slot) {
    mbuf* m = rp->ring[rp->fill];
    // The index is stored before the commit; the worker reads it after its peek (both under
    // the ring's lock).
    rp->slot[rp->fill][m->write_idx] = slot;
    return mbuf_alloc_unref(m, size);
}

bool ring_pair_is_empty(ring_pair* rp) { return mbuf_is_empty(rp->ring[0]) && mbuf_is_empty(rp->ring[1]); }

bool ring_pair_wait_empty(ring_pair* rp, int32_t ms) {
    mbuf* m = rp->ring[rp->fill];
    if (!mbuf_is_empty(m) && !spin_for(&rp->fill_spin, [m] { return mbuf_is_empty(m); })) {
        const int64_t t0 = os_get_mono_ns();
        if (mbuf_wait_empty(m, ms)) after_sleep(&rp->fill_spin, t0);
    }
    return ring_pair_is_empty(rp);
}

uint8_t* ring_pair_wait_peek(ring_pair* rp, uint64_t* size, int32_t* slot, int32_t ms) {
    mbuf* m = rp->ring[rp->drain];
    uint8_t* b = mbuf_peek(m, size);
    if (b == nullptr && !spin_for(&rp->drain_spin, [&] { return (b = mbuf_peek(m, size)) != nullptr; })) {
        const int64_t t0 = os_get_mono_ns();
        b = mbuf_wait_peek(m, size, ms);
        if (b != nullptr) after_sleep(&rp->drain_spin, t0);
    }
    if (b != nullptr && slot != nullptr) *slot = rp->slot[rp->drain][m->read_idx];
    return b;
}

void ring_pair_release(ring_pair* rp) {
    mbuf_release(rp->ring[rp->drain]);
    if (++rp->drained == rp->pass_blocks) {
        rp->drained = 0;
        rp->drain ^= 1;
    }
}
