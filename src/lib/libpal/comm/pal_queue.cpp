// Blocking queue, quicksort and binary search, comparator tables, id tables, pointer and
// integer arrays, the intrusive list and integer helpers.
#include "libpal/comm/pal_queue.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>

#include "libpal/basic/pal_err.h"
#include "libpal/basic/pal_mem.h"
#include "libpal/os/pal_thread.h"
#include "liblog/log2.h"

#define LOG_TAG "pal"

namespace {

// ---- queue links ----

// Every list element (a wrapped node or an intrusive item) starts with its next pointer.
void* link_get(const void* element) {
    // Copying bytes makes the item's type irrelevant: an intrusive item can be any structure that
    // leaves its first pointer-sized bytes to the queue.
    void* next;
    memcpy(&next, element, sizeof(next));
    return next;
}

void link_set(void* element, const void* next) {
    memcpy(element, &next, sizeof(next));
}

// Milliseconds left until a monotonic deadline, for the next wait slice (-1 stays -1).
int32_t remaining_ms(int32_t ms, int64_t deadline) {
    if (ms < 0)
        return ms;
    // A wait of 100 ms with 30 ms already gone gives 70. A passed deadline gives 0, not a negative
    // number, which would mean a wait without a deadline.
    int64_t left = deadline - os_get_mono_ms();
    return left > 0 ? static_cast<int32_t>(left) : 0;
}

// ---- sorting ----

// Exchanges n bytes at a and b (non-overlapping).
void swap_bytes(unsigned char* a, unsigned char* b, uint64_t n) {
    // A fixed buffer serves elements of any size: 100 bytes are exchanged as 64 and then 36. n may
    // also span several elements, as when qsort_part moves whole blocks.
    unsigned char tmp[64];
    while (n > 0) {
        size_t chunk = n < sizeof(tmp) ? static_cast<size_t>(n) : sizeof(tmp);
        memcpy(tmp, a, chunk);
        memcpy(a, b, chunk);
        memcpy(b, tmp, chunk);
        a += chunk;
        b += chunk;
        n -= chunk;
    }
}

// Moves each element left by swaps until its neighbour is not greater. With n of 0 or 1 it does
// nothing, which qsort_part relies on for empty rests.
void insertion_sort(unsigned char* base, uint64_t n, uint64_t size, pl_cmp_fn cmp) {
    for (uint64_t i = 1; i < n; i++) {
        for (uint64_t j = i; j > 0; j--) {
            unsigned char* cur = base + j * size;
            unsigned char* left = cur - size;
            if (cmp(left, cur) <= 0)
                break;
            swap_bytes(left, cur, size);
        }
    }
}

void qsort_part(unsigned char* base, uint64_t n, uint64_t size, pl_cmp_fn cmp) {
    auto at = [&](uint64_t i) { return base + i * size; };
    // From 10 elements on, positions 1, n/2 and n-2 are distinct (1, 5 and 8 for n = 10), and none
    // of them is n-1, where the pivot goes.
    while (n > 9) {
        // Median of positions 1, n/2 and n-2, parked at n-1 as the pivot.
        uint64_t lo = 1, hi = n / 2;
        // Afterwards the element at lo is not greater than the one at hi. With 3, 7 and 5 at the
        // three positions, 7 > 5 rules out hi and 3 > 5 fails, so the 5 at n-2 is the median.
        if (cmp(at(lo), at(hi)) > 0)
            std::swap(lo, hi);
        uint64_t med = hi;
        if (cmp(at(hi), at(n - 2)) > 0)
            med = cmp(at(lo), at(n - 2)) > 0 ? lo : n - 2;
        swap_bytes(at(med), at(n - 1), size);
        unsigned char* pivot = at(n - 1);

        // Three-way partition of 0..n-2: [equal | below | ... | above | equal(+pivot)].
        uint64_t a = 0, b = 0;   // a: end of the left equals, b: left cursor
        // Signed, because it falls to -1 when every element before the pivot is greater than it.
        int64_t c = static_cast<int64_t>(n) - 2;  // right cursor
        uint64_t d = n - 1;      // start of the right equals (the pivot belongs to them)
        for (;;) {
            int r;
            while (static_cast<int64_t>(b) <= c && (r = cmp(at(b), pivot)) <= 0) {
                // Equal elements are parked at the outer ends during the scan, so that neither
                // part has to sort them again.
                if (r == 0) {
                    if (a != b)
                        swap_bytes(at(a), at(b), size);
                    a++;
                }
                b++;
            }
            while (static_cast<int64_t>(b) <= c &&
                   (r = cmp(at(static_cast<uint64_t>(c)), pivot)) >= 0) {
                if (r == 0) {
                    d--;
                    if (static_cast<uint64_t>(c) != d)
                        swap_bytes(at(static_cast<uint64_t>(c)), at(d), size);
                }
                c--;
            }
            if (static_cast<int64_t>(b) > c)
                break;
            // Here b stands on a greater element and c on a smaller one, so one swap puts both on
            // their proper side.
            swap_bytes(at(b), at(static_cast<uint64_t>(c)), size);
            b++;
            c--;
        }
        // Bring both blocks of equals to the middle.
        uint64_t below = b - a;
        // With n = 10, a = 2, b = 5, c = 4 and d = 8, both parts have 3 elements. Swapping 0..1
        // with 3..4 and then 5..6 with 8..9 leaves below at 0..2, the equals at 3..6 and above at
        // 7..9. Using the shorter length each time keeps the swapped blocks from overlapping.
        uint64_t above = d - static_cast<uint64_t>(c + 1);
        uint64_t s = std::min(a, below);
        if (s > 0)
            swap_bytes(at(0), at(b - s), s * size);
        s = std::min(n - d, above);
        if (s > 0)
            swap_bytes(at(b), at(n - s), s * size);

        // Recurse into the smaller part and loop on the larger one: the stack stays O(log n).
        unsigned char* above_base = at(n - above);
        // The equals in the middle are in their final place and are left out. Ten equal elements
        // give below = above = 0, so the loop ends after one pass.
        if (below <= above) {
            qsort_part(base, below, size, cmp);
            base = above_base;
            n = above;
        } else {
            qsort_part(above_base, above, size, cmp);
            n = below;
        }
    }
    insertion_sort(base, n, size, cmp);
}

// ---- comparators ----

template <typename T>
int sign_of(T a, T b) {
    // Subtracting two values that lie far apart could overflow; comparing can't. A result of
    // exactly -1, 0 or 1 can also be negated for descending order.
    return a < b ? -1 : (a > b ? 1 : 0);
}

// strcmp promises only the sign of its result, so it is reduced to -1, 0 or 1 before a descending
// comparator negates it.
int sign_int(int v) {
    return v < 0 ? -1 : (v > 0 ? 1 : 0);
}

// The value sits in the pointer itself and is cut to the width of T. For the signed comparators
// 0xFF becomes 255 as uint8_t and then -1 as int8_t.
template <typename T>
T by_value(const void* p) {
    return static_cast<T>(reinterpret_cast<uintptr_t>(p));
}

// p is the address of the value, which is what pl_qsort passes for an array element. Copying with
// memcpy puts no demand on its alignment.
template <typename T>
T by_ref(const void* p) {
    T v;
    memcpy(&v, p, sizeof(v));
    return v;
}

const char* text_ref(const void* p) {
    return by_ref<const char*>(p);
}

// Text at the first field of the record an array element points to.
const char* record_text(const void* element) {
    // Neither pointer may be null: the first is read through and the second goes to strcmp.
    const void* record = by_ref<const void*>(element);
    return by_ref<const char*>(record);
}

int cmp_u64_asc(const void* a, const void* b) { return sign_of(by_value<uint64_t>(a), by_value<uint64_t>(b)); }
int cmp_u64_desc(const void* a, const void* b) { return -cmp_u64_asc(a, b); }
int cmp_u64_ref_asc(const void* a, const void* b) { return sign_of(by_ref<uint64_t>(a), by_ref<uint64_t>(b)); }
int cmp_u64_ref_desc(const void* a, const void* b) { return -cmp_u64_ref_asc(a, b); }
int cmp_i8_asc(const void* a, const void* b) {
    return sign_of(static_cast<int8_t>(by_value<uint8_t>(a)), static_cast<int8_t>(by_value<uint8_t>(b)));
}
int cmp_i8_desc(const void* a, const void* b) { return -cmp_i8_asc(a, b); }
int cmp_i8_ref_asc(const void* a, const void* b) { return sign_of(by_ref<int8_t>(a), by_ref<int8_t>(b)); }
int cmp_i8_ref_desc(const void* a, const void* b) { return -cmp_i8_ref_asc(a, b); }
int cmp_i32_asc(const void* a, const void* b) {
    return sign_of(static_cast<int32_t>(by_value<uint32_t>(a)), static_cast<int32_t>(by_value<uint32_t>(b)));
}
int cmp_i32_desc(const void* a, const void* b) { return -cmp_i32_asc(a, b); }
int cmp_i32_ref_asc(const void* a, const void* b) { return sign_of(by_ref<int32_t>(a), by_ref<int32_t>(b)); }
int cmp_i32_ref_desc(const void* a, const void* b) { return -cmp_i32_ref_asc(a, b); }
int cmp_ptr_asc(const void* a, const void* b) { return sign_of(by_value<uintptr_t>(a), by_value<uintptr_t>(b)); }
int cmp_ptr_desc(const void* a, const void* b) { return -cmp_ptr_asc(a, b); }
int cmp_ptr_ref_asc(const void* a, const void* b) { return sign_of(by_ref<uintptr_t>(a), by_ref<uintptr_t>(b)); }
int cmp_ptr_ref_desc(const void* a, const void* b) { return -cmp_ptr_ref_asc(a, b); }
int cmp_str_asc(const void* a, const void* b) {
    return sign_int(strcmp(static_cast<const char*>(a), static_cast<const char*>(b)));
}
int cmp_str_desc(const void* a, const void* b) { return -cmp_str_asc(a, b); }
int cmp_str_ref_asc(const void* a, const void* b) { return sign_int(strcmp(text_ref(a), text_ref(b))); }
int cmp_str_ref_desc(const void* a, const void* b) { return -cmp_str_ref_asc(a, b); }
int cmp_record_str_asc(const void* a, const void* b) {
    return sign_int(strcmp(record_text(a), record_text(b)));
}
int cmp_record_str_desc(const void* a, const void* b) { return -cmp_record_str_asc(a, b); }

// ---- id tables ----

thread_local char t_id_miss[32];

// Takes the key first and the row second, the order in which pl_bsearch calls it. Sorting needs
// cmp_id_rows, which gets two rows.
int cmp_id_key(const void* key, const void* row) {
    return sign_of(*static_cast<const int32_t*>(key), static_cast<const id_table_row*>(row)->id);
}

int cmp_id_rows(const void* a, const void* b) {
    return sign_of(static_cast<const id_table_row*>(a)->id, static_cast<const id_table_row*>(b)->id);
}

// Index of the row with id: direct hit first, then a linear search; -1 when none.
int64_t id_table_index(int32_t id, const id_table_row* rows, uint64_t count) {
    if (rows == nullptr)
        return -1;
    // A table whose ids equal their row numbers needs no search. With duplicate ids this hit wins
    // over an earlier row: id 2 at rows 0 and 2 gives 2.
    if (id >= 0 && static_cast<uint64_t>(id) < count && rows[id].id == id)
        return id;
    for (uint64_t i = 0; i < count; i++) {
        if (rows[i].id == id)
            return static_cast<int64_t>(i);
    }
    return -1;
}

// Grows an array block of capacity + 1 slots of elem bytes, zeroing the new slots from index
// count on. False (block unchanged) on overflow or allocation failure.
bool array_grow(void** items, uint64_t* capacity, uint64_t count, uint64_t elem) {
    uint64_t cap = *capacity;
    uint64_t new_cap = cap == 0 ? 8 : cap * 2;
    // The second test leaves room for the extra slot: new_cap + 1 is then at most UINT64_MAX /
    // elem, so the byte count below can't wrap.
    if (cap > UINT64_MAX / 2 || new_cap >= UINT64_MAX / elem)
        return false;
    void* p = os_realloc(*items, (new_cap + 1) * elem);
    if (p == nullptr)
        return false;
    // Growing 8 full slots of 8 bytes gives 17 slots, 136 bytes, of which slots 8 to 16 are
    // cleared.
    memset(static_cast<unsigned char*>(p) + count * elem, 0, (new_cap + 1 - count) * elem);
    *items = p;
    *capacity = new_cap;
    return true;
}

template <typename A>
A* array_new(uint64_t capacity, uint64_t elem) {
    if (capacity == 0)
        capacity = 8;
    if (capacity >= UINT64_MAX / elem)
        return nullptr;
    A* a = static_cast<A*>(os_malloc0(sizeof(A)));
    if (a == nullptr)
        return nullptr;
    // The extra zeroed slot keeps items[count] readable and zero even when the array is full, so a
    // pointer array ends in a null.
    a->items = static_cast<decltype(a->items)>(os_calloc(capacity + 1, elem));
    if (a->items == nullptr) {
        os_free(a);
        return nullptr;
    }
    a->count = 0;
    a->capacity = capacity;
    return a;
}

}  // namespace

// ---- queue ----

pl_queue* queue_open(const queue_cfg* cfg) {
    // A null cfg acts as all zeros: no limit, no callback, and list nodes allocated by the queue.
    queue_cfg none{};
    if (cfg == nullptr)
        cfg = &none;
    void* mem = os_malloc0(sizeof(pl_queue));
    if (mem == nullptr)
        return nullptr;
    // The atomic counter needs its constructor to run on the raw memory; queue_release calls the
    // destructor to match.
    pl_queue* q = new (mem) pl_queue{};
    q->free_cb = cfg->free_cb;
    q->max = cfg->max > 0 ? cfg->max : 0;
    q->intrusive = cfg->intrusive ? 1 : 0;
    q->user = cfg->user;
    q->lock = mutex_malloc();
    q->not_empty = pcond_malloc();
    q->not_full = pcond_malloc();
    if (q->lock == nullptr || q->not_empty == nullptr || q->not_full == nullptr) {
        queue_release(q);
        return nullptr;
    }
    return q;
}

// Returns 0, the negative result of a wait, or -1 when no list node can be allocated. After a
// failure the item is still the caller's.
int32_t queue_push_wait(pl_queue* hq, void* node, int32_t ms) {
    hard_assert(hq!=NULL);
    hard_assert(node!=NULL);
    if (hq->max > 0 && hq->count.load(std::memory_order_acquire) >= hq->max) {
        // Wait for room until the time-out; a wake-up that finds the queue still full (another
        // producer took the slot) waits again for the rest of the time.
        int64_t deadline = os_get_mono_ms() + (ms > 0 ? ms : 0);
        while (hq->count.load(std::memory_order_acquire) >= hq->max) {
            int32_t r = pcond_wait(hq->not_full, remaining_ms(ms, deadline));
            if (r < 0)
                return r;
        }
    }
    void* element = node;
    // An intrusive item is its own list element. Its first pointer is overwritten, so it can be in
    // only one queue at a time.
    if (!hq->intrusive) {
        pl_queue_node* n = static_cast<pl_queue_node*>(os_malloc(sizeof(pl_queue_node)));
        if (n == nullptr)
            return -1;
        n->item = node;
        element = n;
    }
    link_set(element, nullptr);

    mutex_lock(hq->lock);
    pl_queue_node* e = static_cast<pl_queue_node*>(element);
    if (hq->in_tail != nullptr)
        link_set(hq->in_tail, e);
    else
        hq->in_head = e;
    hq->in_tail = e;
    mutex_unlock(hq->lock);

    // Counted after linking, because a consumer that sees a positive count goes straight to the
    // lists and must find an element there.
    hq->count.fetch_add(1, std::memory_order_acq_rel);
    pcond_signal(hq->not_empty);
    return 0;
}

// Producers append to the in list while the consumer drains out_head. That second list is used
// here without the lock, so only one thread at a time may pop.
void* queue_pop_wait(pl_queue* hq, int32_t ms) {
    hard_assert(hq!=NULL);
    // The count can drop below 0 for a moment, when queue_clear takes an element that its producer
    // has not counted yet; hence <= 0 and not == 0.
    if (hq->count.load(std::memory_order_acquire) <= 0) {
        // A stale signal (an item already taken without waiting) does not end the wait early.
        int64_t deadline = os_get_mono_ms() + (ms > 0 ? ms : 0);
        while (hq->count.load(std::memory_order_acquire) <= 0) {
            if (pcond_wait(hq->not_empty, remaining_ms(ms, deadline)) < 0)
                return nullptr;
        }
    }
    // The lock is needed once per batch. After pushes of 1, 2 and 3 the first pop moves all three
    // over and returns 1; a later 4 stays in the in list until 2 and 3 are gone, which keeps the
    // order.
    if (hq->out_head == nullptr) {
        mutex_lock(hq->lock);
        hq->out_head = hq->in_head;
        hq->in_head = nullptr;
        hq->in_tail = nullptr;
        mutex_unlock(hq->lock);
        if (hq->out_head == nullptr)
            return nullptr;
    }
    pl_queue_node* e = hq->out_head;
    hq->out_head = static_cast<pl_queue_node*>(link_get(e));
    void* item = e;
    // The wrapping node ends here, while an intrusive item goes back with its old next pointer
    // still in its first bytes.
    if (!hq->intrusive) {
        item = e->item;
        os_free(e);
    }
    hq->count.fetch_sub(1, std::memory_order_acq_rel);
    if (hq->max > 0)
        pcond_signal(hq->not_full);
    return item;
}

void* queue_pop_nowait(pl_queue* queue) {
    return queue_pop_wait(queue, 0);
}

// Must not run while another thread pops, since queue_pop_wait changes out_head without the lock.
// Intrusive items are only dropped from the lists: free_cb is not called for them.
int32_t queue_clear(pl_queue* hq) {
    hard_assert(hq!=NULL);
    int32_t removed = 0;
    mutex_lock(hq->lock);
    pl_queue_node* lists[2] = {hq->in_head, hq->out_head};
    hq->in_head = nullptr;
    hq->in_tail = nullptr;
    hq->out_head = nullptr;
    for (pl_queue_node* e : lists) {
        while (e != nullptr) {
            pl_queue_node* next = static_cast<pl_queue_node*>(link_get(e));
            if (!hq->intrusive) {
                // The callback runs with the queue's lock held, so it must not wait for a thread
                // that needs this queue.
                if (hq->free_cb != nullptr)
                    hq->free_cb(hq->user, e->item);
                os_free(e);
            }
            removed++;
            e = next;
        }
    }
    mutex_unlock(hq->lock);
    // Subtract what was taken: a producer between its link and its count update stays counted.
    hq->count.fetch_sub(removed, std::memory_order_acq_rel);
    pcond_reset(hq->not_empty);
    pcond_reset(hq->not_full);
    // A producer blocked on a full queue must learn that there is room now.
    if (hq->max > 0 && removed > 0)
        pcond_signal(hq->not_full);
    return 0;
}

int32_t queue_close(pl_queue* queue) {
    if (queue == nullptr)
        return 0;
    queue_clear(queue);
    queue_release(queue);
    return 0;
}

// Elements still linked are not freed, so queue_close empties the queue first. queue_open also
// uses this to take down a partly built queue.
void queue_release(pl_queue* queue) {
    if (queue == nullptr)
        return;
    mutex_free(queue->lock);
    pcond_free(queue->not_empty);
    pcond_free(queue->not_full);
    queue->~pl_queue();
    os_free(queue);
}

// ---- sorting and searching ----

void pl_qsort(void* base, uint64_t count, uint64_t size, pl_cmp_fn cmp) {
    // Equal elements may change their order, as the partition swaps over long distances. A null
    // cmp, such as cmp_val_get_proc returns for an unknown type, leaves the array as it was.
    if (base == nullptr || count < 2 || size == 0 || cmp == nullptr)
        return;
    qsort_part(static_cast<unsigned char*>(base), count, size, cmp);
}

int64_t pl_bsearch(const void* key, const void* base, uint64_t count, uint64_t size,
                   pl_cmp_fn cmp) {
    if (base == nullptr || cmp == nullptr)
        return -1;
    const unsigned char* b = static_cast<const unsigned char*>(base);
    uint64_t lo = 0, n = count;
    // A match can only lie in lo .. lo + n - 1. With 7 elements mid is 3: a greater key leaves lo
    // = 4 and n = 3, a smaller one keeps lo and sets n = 3. Among duplicates the first one probed
    // is returned.
    while (n > 0) {
        uint64_t half = n / 2;
        uint64_t mid = lo + half;
        int r = cmp(key, b + mid * size);
        if (r == 0)
            return static_cast<int64_t>(mid);
        if (r < 0) {
            n = half;
        } else {
            lo = mid + 1;
            n -= half + 1;
        }
    }
    return -1;
}

// key is the text itself but element is the address of a text pointer, so this fits pl_bsearch and
// not pl_qsort, which passes two elements.
int cmp_str_key(const void* key, const void* element) {
    return strcmp(static_cast<const char*>(key), text_ref(element));
}

int cmp_str_key_ref(const void* key, const void* element) {
    return strcmp(static_cast<const char*>(key), record_text(element));
}

// The plain types expect the value in the pointer argument, the _REF types its address. Sorting an
// array with pl_qsort therefore needs a _REF type.
pl_cmp_fn cmp_val_get_proc(int32_t val_type, int32_t descending) {
    bool d = descending != 0;
    switch (val_type) {
    case PL_VAL_U64: return d ? cmp_u64_desc : cmp_u64_asc;
    case PL_VAL_U64_REF: return d ? cmp_u64_ref_desc : cmp_u64_ref_asc;
    case PL_VAL_I8: return d ? cmp_i8_desc : cmp_i8_asc;
    case PL_VAL_I8_REF: return d ? cmp_i8_ref_desc : cmp_i8_ref_asc;
    case PL_VAL_I32: return d ? cmp_i32_desc : cmp_i32_asc;
    case PL_VAL_I32_REF: return d ? cmp_i32_ref_desc : cmp_i32_ref_asc;
    case PL_VAL_PTR: return d ? cmp_ptr_desc : cmp_ptr_asc;
    case PL_VAL_PTR_REF: return d ? cmp_ptr_ref_desc : cmp_ptr_ref_asc;
    case PL_VAL_STR: return d ? cmp_str_desc : cmp_str_asc;
    case PL_VAL_STR_REF: return d ? cmp_str_ref_desc : cmp_str_ref_asc;
    default:
        log_err("val_type=%d not support\n", val_type);
        pl_dump_stack();
        return nullptr;
    }
}

pl_cmp_fn cmp_array_get_proc(uint32_t mode, pl_cmp_fn user_cmp, int32_t descending) {
    // The caller's comparator is returned unchanged, so descending has no effect on it.
    if (user_cmp != nullptr)
        return user_cmp;
    bool d = descending != 0;
    // Elements are text pointers and the comparator gets their addresses, hence the _ref form.
    // When several mode bits are set, the first one tested decides.
    if (mode & PL_ARRAY_STR)
        return d ? cmp_str_ref_desc : cmp_str_ref_asc;
    if (mode & PL_ARRAY_PTR)
        return d ? cmp_ptr_ref_desc : cmp_ptr_ref_asc;
    if (mode & PL_ARRAY_STR_REF)
        return d ? cmp_record_str_desc : cmp_record_str_asc;
    log_err("mode=0x%x not support\n", mode);
    pl_dump_stack();
    return nullptr;
}

// ---- id tables ----

const void* id_table_find(int32_t id, const id_table_row* rows, uint64_t count, int32_t sorted) {
    if (rows != nullptr) {
        if (id >= 0 && static_cast<uint64_t>(id) < count && rows[id].id == id)
            return rows[id].value;
        // The binary search needs rows ascending by id, as id_table_sort leaves them; in another
        // order it can miss an id that is present.
        if (sorted) {
            int64_t i = pl_bsearch(&id, rows, count, sizeof(id_table_row), cmp_id_key);
            if (i >= 0)
                return rows[i].value;
        } else {
            int64_t i = id_table_index(id, rows, count);
            if (i >= 0)
                return rows[i].value;
        }
    }
    // A miss gives a text and not null. The buffer belongs to the thread, and its next miss
    // overwrites it. The longest text, for -2147483648, takes 20 of the 32 bytes with its NUL.
    snprintf(t_id_miss, sizeof(t_id_miss), "unkown(%d)", id);
    return t_id_miss;
}

const void* id_table_get(int32_t id, const id_table_row* rows, uint64_t count) {
    return id_table_find(id, rows, count, 0);
}

const void* id_table_get_sorted(int32_t id, const id_table_row* rows, uint64_t count) {
    return id_table_find(id, rows, count, 1);
}

int32_t id_table_set(int32_t id, id_table_row* rows, uint64_t count, const void* value) {
    int64_t i = id_table_index(id, rows, count);
    if (i < 0)
        return -1;
    rows[i].value = value;
    return 0;
}

// Each value must be a text or null. A result of -1 means no match, so a row with id -1 can't be
// told from one.
int32_t id_table_find_str(const char* text, const id_table_row* rows, uint64_t count) {
    if (text == nullptr || rows == nullptr)
        return -1;
    for (uint64_t i = 0; i < count; i++) {
        const char* v = static_cast<const char*>(rows[i].value);
        if (v != nullptr && strcmp(v, text) == 0)
            return rows[i].id;
    }
    return -1;
}

void id_table_sort(id_table_row* rows, uint64_t count) {
    pl_qsort(rows, count, sizeof(id_table_row), cmp_id_rows);
}

// ---- pointer and integer arrays ----

ptr_array* ptr_array_new(uint64_t capacity) {
    return array_new<ptr_array>(capacity, sizeof(void*));
}

int32_t ptr_array_push_back(ptr_array* array, void* ptr) {
    if (array == nullptr)
        return -1;
    if (array->count >= array->capacity) {
        // array_grow works on a void*, so the typed pointer goes through a local. On failure it is
        // not written back and the array keeps its contents.
        void* items = array->items;
        if (!array_grow(&items, &array->capacity, array->count, sizeof(void*)))
            return -1;
        array->items = static_cast<void**>(items);
    }
    array->items[array->count++] = ptr;
    return 0;
}

int64_t ptr_array_find(const ptr_array* array, const void* ptr) {
    if (array == nullptr)
        return -1;
    for (uint64_t i = 0; i < array->count; i++) {
        if (array->items[i] == ptr)
            return static_cast<int64_t>(i);
    }
    return -1;
}

// Drops the first match and closes the gap. Removing B from A, B, C moves one pointer, sets count
// to 2 and clears slot 2, so the null at the end is kept. The object itself is not freed.
int64_t ptr_array_remove(ptr_array* array, const void* ptr) {
    int64_t i = ptr_array_find(array, ptr);
    if (i < 0)
        return -1;
    uint64_t idx = static_cast<uint64_t>(i);
    memmove(array->items + idx, array->items + idx + 1,
            (array->count - idx - 1) * sizeof(void*));
    array->count--;
    array->items[array->count] = nullptr;
    return i;
}

void ptr_array_sort(ptr_array* array, pl_cmp_fn cmp) {
    if (array == nullptr)
        return;
    // cmp receives the address of each element, so it has to read the stored pointer through its
    // argument.
    pl_qsort(array->items, array->count, sizeof(void*), cmp);
}

void ptr_array_free(ptr_array* array) {
    if (array == nullptr)
        return;
    os_free(array->items);
    os_free(array);
}

u64_array* u64_array_new(uint64_t capacity) {
    return array_new<u64_array>(capacity, sizeof(uint64_t));
}

int32_t u64_array_push_back(u64_array* array, uint64_t value) {
    if (array == nullptr)
        return -1;
    if (array->count >= array->capacity) {
        void* items = array->items;
        if (!array_grow(&items, &array->capacity, array->count, sizeof(uint64_t)))
            return -1;
        array->items = static_cast<uint64_t*>(items);
    }
    array->items[array->count++] = value;
    return 0;
}

void u64_array_sort(u64_array* array, int32_t descending) {
    if (array == nullptr)
        return;
    pl_qsort(array->items, array->count, sizeof(uint64_t), cmp_val_get_proc(PL_VAL_U64_REF, descending));
}

void u64_array_free(u64_array* array) {
    if (array == nullptr)
        return;
    os_free(array->items);
    os_free(array);
}

// ---- intrusive list ----

void pl_list_init(pl_list* head) {
    // An empty list is a head that points to itself, which is why adding and removing need no null
    // checks.
    head->next = head;
    head->prev = head;
}

void pl_list_add_tail(pl_list* head, pl_list* link) {
    // The old tail is reached through head->prev, so that field must change last. In an empty list
    // the old tail is head itself, and head->next becomes link.
    link->prev = head->prev;
    link->next = head;
    head->prev->next = link;
    head->prev = link;
}

void pl_list_del(pl_list* link) {
    // The link must be in a list or point to itself, because both neighbours are written through.
    link->prev->next = link->next;
    link->next->prev = link->prev;
    // A removed link points to itself, so a second removal changes nothing.
    link->next = link;
    link->prev = link;
}

// ---- integers ----

int32_t pl_sign(int32_t value) {
    return value < 0 ? -1 : (value > 0 ? 1 : 0);
}

uint32_t pl_ilog2(uint32_t value) {
    // Rounds down: 1000 has 22 leading zero bits, so the result is 9. Zero is handled apart
    // because __builtin_clz(0) is undefined.
    return value <= 1 ? 0 : 31u - static_cast<uint32_t>(__builtin_clz(value));
}
