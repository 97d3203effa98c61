// Open-addressing hash dictionary with perturbed probing.
#define LOG_TAG "pal"

#include <cstring>

#include "liblog/log2.h"
#include "libpal/basic/pal_err.h"
#include "libpal/basic/pal_mem.h"
#include "libpal/comm/pal_map.h"
#include "libpal/hash/pal_crc.h"

namespace {

// The slot count must stay a power of two, because an index is made by masking the hash with size
// - 1. dict_resize keeps this by doubling only.
constexpr uint64_t k_initial_size = 8;
constexpr uint64_t k_fast_growth_limit = 64001;
// Marks a slot whose entry was removed. Null can't serve for that, as it ends a probe and would
// cut off entries placed further along.
const void* const k_deleted = reinterpret_cast<const void*>(~uintptr_t(0));

inline bool slot_empty(const dict_slot* s)
{
    return s->key == nullptr;
}

inline bool slot_deleted(const dict_slot* s)
{
    return s->key == k_deleted;
}

inline bool slot_used(const dict_slot* s)
{
    return !slot_empty(s) && !slot_deleted(s);
}

inline bool text_keys(const dict* d)
{
    return (d->flags & (PL_MAP_KEY_STR_COPY | PL_MAP_KEY_STR)) != 0;
}

// Keys compared by contents (texts, or keys with their own byte function).
inline bool keys_by_contents(const dict* d)
{
    return text_keys(d) || d->key_bytes != nullptr;
}

const void* text_key_bytes(const void* key, uint64_t* len)
{
    *len = key != nullptr ? strlen(static_cast<const char*>(key)) : 0;
    return key;
}

int text_compare(const void* a, const void* b)
{
    return strcmp(static_cast<const char*>(a), static_cast<const char*>(b));
}

// A key_bytes function takes precedence over the text length. With neither in use the pointer's
// own bits are hashed, so integers cast to pointers work as keys.
uint64_t key_hash(const dict* d, const void* key)
{
    if (keys_by_contents(d)) {
        uint64_t len = 0;
        const void* bytes = d->key_bytes != nullptr ? d->key_bytes(key, &len) : text_key_bytes(key, &len);
        return hash_murmur2(bytes, len);
    }
    auto v = reinterpret_cast<uintptr_t>(key);
    unsigned char raw[sizeof v];
    memcpy(raw, &v, sizeof v);
    return hash_murmur2(raw, sizeof raw);
}

// The same pointer matches at once. Otherwise the stored hash is compared first, which spares a
// compare call when the hashes differ.
bool keys_equal(const dict* d, const dict_slot* s, const void* key, uint64_t hash)
{
    if (s->key == key)
        return true;
    if (!keys_by_contents(d) || s->hash != hash || d->compare == nullptr)
        return false;
    return d->compare(s->key, key) == 0;
}

// A value the dictionary copied is its own; an owned value goes to free_cb.
void release_value(dict* d, void* value)
{
    if (value == nullptr)
        return;
    // PL_MAP_VAL_STR wins when both flags are set, so free_cb is not called for copied texts. With
    // neither flag the value stays the caller's.
    if (d->flags & PL_MAP_VAL_STR) {
        os_free(value);
    } else if (d->flags & PL_MAP_VAL_OWNED) {
        if (d->free_cb != nullptr)
            d->free_cb(d->user, value);
        else
            os_free(value);
    }
}

void release_key(dict* d, dict_slot* s)
{
    if (d->flags & PL_MAP_KEY_STR_COPY)
        os_free(const_cast<void*>(s->key));
}

// Shifting perturb brings the high hash bits into the index. After at most 13 shifts it is 0, and
// 5 * i + 1 then runs through every slot; with 8 slots the order is 0, 1, 6, 7, 4, 5, 2, 3.
inline uint64_t probe_next(uint64_t i, uint64_t* perturb, uint64_t mask)
{
    i = (5 * i + *perturb + 1) & mask;
    *perturb >>= 5;
    return i;
}

// Places an entry known to be absent into a table without deleted slots.
void place(dict_slot* slots, uint64_t size, const dict_slot& e)
{
    uint64_t mask = size - 1;
    uint64_t perturb = e.hash;
    uint64_t i = e.hash & mask;
    while (!slot_empty(&slots[i]))
        i = probe_next(i, &perturb, mask);
    slots[i] = e;
}

// Rebuilds the table at new_size, dropping deleted slots.
int rebuild(dict* d, uint64_t new_size)
{
    if (new_size > UINT64_MAX / sizeof(dict_slot))
        return -1;
    // Zeroed memory means that every slot starts empty. The old table is kept until the new one is
    // filled, so a failed allocation loses nothing.
    auto* slots = static_cast<dict_slot*>(os_calloc(new_size, sizeof(dict_slot)));
    if (slots == nullptr)
        return -1;
    uint64_t live = 0;
    for (uint64_t i = 0; i < d->size; ++i) {
        if (slot_used(&d->slots[i])) {
            place(slots, new_size, d->slots[i]);
            ++live;
        }
    }
    os_free(d->slots);
    d->slots = slots;
    d->size = new_size;
    d->fill = live;
    d->live = live;
    return 0;
}

}  // namespace

dict* dict_new(const pl_map_cfg* cfg)
{
    auto* d = static_cast<dict*>(os_malloc0(sizeof(dict)));
    if (d == nullptr)
        return nullptr;
    d->slots = static_cast<dict_slot*>(os_calloc(k_initial_size, sizeof(dict_slot)));
    if (d->slots == nullptr) {
        os_free(d);
        return nullptr;
    }
    d->size = k_initial_size;
    if (cfg != nullptr) {
        d->flags = cfg->flags;
        d->key_bytes = cfg->key_bytes;
        d->compare = cfg->compare;
        d->free_cb = cfg->free_cb;
        d->user = cfg->user;
    }
    if (d->compare == nullptr && text_keys(d))
        d->compare = text_compare;
    return d;
}

// Returns the slot holding the key, or else one where it can be stored, so callers must test
// slot_used on the result. Null means that neither was found.
dict_slot* dict_lookup(dict* d, const void* key, uint64_t* out_hash)
{
    uint64_t hash = key_hash(d, key);
    if (out_hash != nullptr)
        *out_hash = hash;
    uint64_t mask = d->size - 1;
    uint64_t perturb = hash;
    uint64_t i = hash & mask;
    dict_slot* free_slot = nullptr;
    for (uint64_t n = 0; n < d->size; ++n) {
        dict_slot* s = &d->slots[i];
        if (slot_empty(s))
            return free_slot != nullptr ? free_slot : s;
        // The first deleted slot is remembered for reuse, but the search goes on: the key may lie
        // further along, and stopping here would let dict_set store it twice.
        if (slot_deleted(s)) {
            if (free_slot == nullptr)
                free_slot = s;
        } else if (keys_equal(d, s, key, hash)) {
            return s;
        }
        i = probe_next(i, &perturb, mask);
    }
    return free_slot;
}

int dict_resize(dict* d)
{
    // The size doubles until it exceeds four times the live entries, or twice in a large table.
    // Six live entries in 8 slots give a limit of 24, so the size goes 8, 16, 32. It never
    // shrinks, as the loop starts from the current size.
    uint64_t limit = d->size < k_fast_growth_limit ? 4 * d->live : 2 * d->live;
    uint64_t size = d->size;
    while (size <= limit) {
        if (size > UINT64_MAX / 2)
            return -1;
        size *= 2;
    }
    if (size == d->size) {
        // Same size: only a table crowded with deleted slots is rebuilt, so probes stay short.
        if (d->fill > d->live && 3 * d->fill >= 2 * d->size)
            return rebuild(d, size);
        return 0;
    }
    return rebuild(d, size);
}

int dict_set(dict* d, const void* key, const void* value)
{
    chk_assert(key != nullptr && key != k_deleted, -1);
    uint64_t hash = 0;
    dict_slot* s = dict_lookup(d, key, &hash);
    if (s == nullptr) {
        if (dict_resize(d) != 0)
            return -1;
        s = dict_lookup(d, key, &hash);
        if (s == nullptr)
            return -1;
    }
    bool is_new = !slot_used(s);

    // Everything that can fail is made before the slot changes.
    const void* new_key = key;
    if (is_new && (d->flags & PL_MAP_KEY_STR_COPY)) {
        new_key = os_strdup(static_cast<const char*>(key));
        if (new_key == nullptr)
            return -1;
    }
    void* new_value = const_cast<void*>(value);
    if ((d->flags & PL_MAP_VAL_STR) && value != nullptr) {
        new_value = os_strdup(static_cast<const char*>(value));
        if (new_value == nullptr) {
            if (new_key != key)
                os_free(const_cast<void*>(new_key));
            return -1;
        }
    }

    if (is_new) {
        // A reused deleted slot is already counted in fill. With 8 slots the load test below first
        // holds at fill 6, since 18 >= 16.
        if (slot_empty(s))
            ++d->fill;
        ++d->live;
        s->key = new_key;
        s->hash = hash;
        s->value = new_value;
        // A failed growth is not a failed set: the entry is in and the table still has
        // free slots; the next new key tries again.
        if (3 * d->fill >= 2 * d->size)
            dict_resize(d);
        return 0;
    }

    // An existing entry keeps its stored key, so with PL_MAP_KEY_STR the pointer from the first
    // set must stay valid. Setting the same value pointer again must not release it.
    void* old = s->value;
    s->value = new_value;
    if (old != new_value)
        release_value(d, old);
    return 0;
}

void* dict_get(dict* d, const void* key, void* def)
{
    if (d == nullptr || key == nullptr || key == k_deleted)
        return def;
    dict_slot* s = dict_lookup(d, key, nullptr);
    if (s == nullptr || !slot_used(s))
        return def;
    return s->value;
}

int dict_del(dict* d, const void* key)
{
    if (d == nullptr || key == nullptr || key == k_deleted)
        return -1;
    dict_slot* s = dict_lookup(d, key, nullptr);
    if (s == nullptr || !slot_used(s))
        return -1;
    release_key(d, s);
    // The slot becomes deleted, not empty, and fill stays unchanged. The value is detached before
    // release_value, so a callback can't find it through the dictionary.
    s->key = k_deleted;
    void* old = s->value;
    s->value = nullptr;
    release_value(d, old);
    --d->live;
    return 0;
}

void dict_exit(dict* d)
{
    hard_assert(d!=NULL);
    for (uint64_t i = 0; i < d->size; ++i) {
        dict_slot* s = &d->slots[i];
        // A deleted slot holds a marker instead of a key, and its value was released by dict_del.
        if (!slot_used(s))
            continue;
        release_key(d, s);
        release_value(d, s->value);
    }
    os_free(d->slots);
    os_free(d);
}
