// Optionally locked pointer array and slot array.
#include <cstring>

#include "libpal/basic/pal_err.h"
#include "libpal/basic/pal_mem.h"
#include "libpal/memory/pal_memory.h"
#include "libpal/os/pal_thread.h"

// Keeps two growable arrays of caller-supplied pointers. The pointer array stays dense and keeps
// push order: entries sit at 0 to count - 1 with a NULL after the last, and a removal closes the
// gap. The slot array leaves holes and refills them, so an index stays valid until it is deleted.
// In both, the caller sets locked before init, which then creates the mutex that the later calls
// hold through a guard. Init and destroy take no lock, so no other thread may use the array
// meanwhile; destroy frees the block but not what the pointers refer to.
#define LOG_TAG "pal"
#include "liblog/log2.h"

namespace {

constexpr uint64_t MEM_ARRAY_DEFAULT = 16;

// Takes the array's mutex for one call when the array is locked.
class array_guard {
public:
    // A null m_ means this call runs unlocked, so the destructor tests the pointer and does not
    // read locked again.
    array_guard(uint32_t locked, pl_mutex* m) : m_(locked ? m : nullptr)
    {
        if (m_ != nullptr) {
            mutex_lock(m_);
        }
    }
    ~array_guard()
    {
        if (m_ != nullptr) {
            mutex_unlock(m_);
        }
    }
    // A copy would unlock the same mutex a second time.
    array_guard(const array_guard&) = delete;
    array_guard& operator=(const array_guard&) = delete;

private:
    pl_mutex* m_;
};

// Linear scan that returns the first match. The callers in this file hold the guard already, so it
// takes no lock itself.
int64_t ptr_find(const mem_ptr_array* a, const void* p)
{
    for (uint64_t i = 0; i < a->count; i++) {
        if (a->items[i] == p) {
            return static_cast<int64_t>(i);
        }
    }
    return -1;
}

// Grows the item block to 2 x capacity + 1 pointers (the one past the last stays NULL).
int ptr_grow(mem_ptr_array* a)
{
    // Doubling 16 gives 32, so 33 pointers are allocated. The first half of the next test catches
    // a doubling that wrapped, the second a byte count that would.
    uint64_t cap = a->capacity != 0 ? a->capacity * 2 : MEM_ARRAY_DEFAULT;
    if (cap < a->capacity || cap > (UINT64_MAX / sizeof(void*)) - 1) {
        return -1;
    }
    // The result goes to a local first, so a failure leaves items and capacity as they were.
    auto* items = static_cast<void**>(os_realloc(a->items, (cap + 1) * sizeof(void*)));
    if (items == nullptr) {
        return -1;
    }
    // The old block held capacity + 1 pointers. Going from 16 to 32, old is 17 and the 16 new
    // entries are cleared; without a block, everything is.
    uint64_t old = a->items != nullptr ? a->capacity + 1 : 0;
    memset(items + old, 0, (cap + 1 - old) * sizeof(void*));
    a->items = items;
    a->capacity = cap;
    return 0;
}

}  // namespace

int mem_ptr_array_init_n(mem_ptr_array* a, uint64_t n)
{
    chk_assert(a != nullptr, -1);
    uint64_t cap = n != 0 ? n : MEM_ARRAY_DEFAULT;
    chk_assert(cap < UINT64_MAX / sizeof(void*), -1);
    a->items = static_cast<void**>(os_calloc(cap + 1, sizeof(void*)));
    if (a->items == nullptr) {
        return -1;
    }
    a->count = 0;
    a->capacity = cap;
    a->lock = nullptr;
    // Both locked and flags are read but never set here, so they must hold their values before
    // init.
    if (a->locked) {
        a->lock = mutex_malloc();
        if (a->lock == nullptr) {
            os_free(a->items);
            a->items = nullptr;
            a->capacity = 0;
            return -1;
        }
    }
    return 0;
}

int mem_ptr_array_init(mem_ptr_array* a)
{
    return mem_ptr_array_init_n(a, MEM_ARRAY_DEFAULT);
}

int mem_ptr_array_destroy(mem_ptr_array* a)
{
    if (a == nullptr) {
        return 0;
    }
    os_free(a->items);
    a->items = nullptr;
    mutex_free(a->lock);
    a->lock = nullptr;
    a->count = 0;
    a->capacity = 0;
    return 0;
}

int mem_ptr_array_push_idx(mem_ptr_array* a, void* p, uint64_t* idx)
{
    chk_assert(a != nullptr, -1);
    array_guard g(a->locked, a->lock);
    // In unique mode a pointer already present is not added again. The call still returns 0 and
    // reports the existing index, so the result alone does not tell the two cases apart.
    if (a->flags & MEM_PTR_ARRAY_UNIQUE) {
        int64_t at = ptr_find(a, p);
        if (at >= 0) {
            if (idx != nullptr) {
                *idx = static_cast<uint64_t>(at);
            }
            return 0;
        }
    }
    if (a->count >= a->capacity && ptr_grow(a) != 0) {
        return -1;
    }
    a->items[a->count++] = p;
    // The extra entry makes this write fit even when full: with capacity 16, the 16th push fills
    // index 15 and puts the NULL at 16.
    a->items[a->count] = nullptr;
    if (idx != nullptr) {
        *idx = a->count - 1;
    }
    return 0;
}

int mem_ptr_array_push(mem_ptr_array* a, void* p)
{
    return mem_ptr_array_push_idx(a, p, nullptr);
}

int64_t mem_ptr_array_remove(mem_ptr_array* a, void* p)
{
    chk_assert(a != nullptr, -1);
    array_guard g(a->locked, a->lock);
    int64_t at = ptr_find(a, p);
    if (at < 0) {
        return -1;
    }
    uint64_t i = static_cast<uint64_t>(at);
    // With count 5 and a match at 1, three pointers move down by one. Indices handed out earlier
    // for later entries are then stale.
    memmove(a->items + i, a->items + i + 1, (a->count - i - 1) * sizeof(void*));
    a->count--;
    a->items[a->count] = nullptr;
    return at;
}

int64_t mem_ptr_array_find(mem_ptr_array* a, void* p)
{
    chk_assert(a != nullptr, -1);
    array_guard g(a->locked, a->lock);
    return ptr_find(a, p);
}

// ---- slot array ----

int mem_slot_array_init(mem_slot_array* s)
{
    chk_assert(s != nullptr, -1);
    s->items = static_cast<void**>(os_calloc(MEM_ARRAY_DEFAULT, sizeof(void*)));
    if (s->items == nullptr) {
        return -1;
    }
    s->count = 0;
    s->capacity = MEM_ARRAY_DEFAULT;
    s->lock = nullptr;
    if (s->locked) {
        s->lock = mutex_malloc();
        if (s->lock == nullptr) {
            os_free(s->items);
            s->items = nullptr;
            s->capacity = 0;
            return -1;
        }
    }
    return 0;
}

int mem_slot_array_destroy(mem_slot_array* s)
{
    if (s == nullptr) {
        return 0;
    }
    os_free(s->items);
    s->items = nullptr;
    mutex_free(s->lock);
    s->lock = nullptr;
    s->count = 0;
    s->capacity = 0;
    return 0;
}

int mem_slot_array_add_idx(mem_slot_array* s, void* p, uint64_t* idx)
{
    // NULL marks a free slot, so it cannot be stored as an entry.
    chk_assert(s != nullptr && p != nullptr, -1);
    array_guard g(s->locked, s->lock);
    uint64_t i = 0;
    // Takes the lowest free slot, which may be one that mem_slot_array_del emptied.
    while (i < s->capacity && s->items[i] != nullptr) {
        i++;
    }
    if (i == s->capacity) {
        uint64_t cap = s->capacity != 0 ? s->capacity * 2 : MEM_ARRAY_DEFAULT;
        if (cap < s->capacity || cap > UINT64_MAX / sizeof(void*)) {
            return -1;
        }
        auto* items = static_cast<void**>(os_realloc(s->items, cap * sizeof(void*)));
        if (items == nullptr) {
            return -1;
        }
        // The new half must read as free. A full array of 16 grows to 32, and i, still 16, is the
        // first new slot.
        memset(items + s->capacity, 0, (cap - s->capacity) * sizeof(void*));
        s->items = items;
        s->capacity = cap;
    }
    s->items[i] = p;
    // count is one past the highest slot ever used, not the number of entries; filling a hole
    // below it leaves it unchanged.
    if (s->count < i + 1) {
        s->count = i + 1;
    }
    if (idx != nullptr) {
        *idx = i;
    }
    return 0;
}

int mem_slot_array_add(mem_slot_array* s, void* p)
{
    return mem_slot_array_add_idx(s, p, nullptr);
}

// Only empties the slot: nothing moves and count does not drop, so other indices stay valid. Any
// index below capacity is accepted, and deleting a free slot also returns 0.
int mem_slot_array_del(mem_slot_array* s, uint64_t idx)
{
    chk_assert(s != nullptr, -1);
    array_guard g(s->locked, s->lock);
    if (idx >= s->capacity) {
        return -1;
    }
    s->items[idx] = nullptr;
    return 0;
}
