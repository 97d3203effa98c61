// Map interface over the hash dictionary and the AVL tree, with an optional mutex.
#define LOG_TAG "pal"

#include "libpal/comm/pal_map.h"

#include "liblog/log2.h"
#include "libpal/basic/pal_err.h"
#include "libpal/basic/pal_mem.h"
#include "libpal/os/pal_thread.h"

namespace {

// Holds the map's mutex (when it has one) for the whole call.
class map_lock {
public:
    // For a map made without locking mutex_ is null, and the null is passed on to mutex_lock and
    // mutex_unlock.
    explicit map_lock(pl_map* map) : mutex_(map->mutex) { mutex_lock(mutex_); }
    ~map_lock() { mutex_unlock(mutex_); }
    map_lock(const map_lock&) = delete;
    map_lock& operator=(const map_lock&) = delete;

private:
    pl_mutex* mutex_;
};

inline bool is_tree(const pl_map* map)
{
    return map->kind == PL_MAP_KIND_AVL;
}

// With a dictionary, null means either an absent key or an entry whose stored value is null.
void* get_unlocked(pl_map* map, const void* key)
{
    if (is_tree(map))
        return avl_find(static_cast<avl_tree*>(map->impl), key);
    return dict_get(static_cast<dict*>(map->impl), key, nullptr);
}

}  // namespace

pl_map* pl_map_new(const pl_map_cfg* cfg)
{
    if (cfg == nullptr)
        return nullptr;
    int32_t kind = cfg->kind;
    if (kind != PL_MAP_KIND_DICT0 && kind != PL_MAP_KIND_DICT && kind != PL_MAP_KIND_AVL)
        return nullptr;
    if (kind == PL_MAP_KIND_DICT0)
        kind = PL_MAP_KIND_DICT;
    auto* map = static_cast<pl_map*>(os_malloc0(sizeof(pl_map)));
    if (map == nullptr)
        return nullptr;
    map->kind = kind;
    if (kind == PL_MAP_KIND_AVL)
        map->impl = avl_new(cfg);
    else
        map->impl = dict_new(cfg);
    // From here on each failure undoes what was already built, so the caller gets a complete map
    // or null.
    if (map->impl == nullptr) {
        os_free(map);
        return nullptr;
    }
    if (cfg->locked) {
        map->mutex = mutex_malloc();
        if (map->mutex == nullptr) {
            if (kind == PL_MAP_KIND_AVL)
                avl_destroy(static_cast<avl_tree*>(map->impl));
            else
                dict_exit(static_cast<dict*>(map->impl));
            os_free(map);
            return nullptr;
        }
    }
    return map;
}

// Takes no lock, since the mutex itself is freed here: no other thread may still be using the map.
void pl_map_free(pl_map* map)
{
    if (map == nullptr)
        return;
    if (is_tree(map))
        avl_destroy(static_cast<avl_tree*>(map->impl));
    else
        dict_exit(static_cast<dict*>(map->impl));
    mutex_free(map->mutex);
    os_free(map);
}

int pl_map_set(pl_map* map, const void* key, const void* value)
{
    if (map == nullptr)
        return -1;
    map_lock lock(map);
    // Only a result of 1 from avl_insert counts as success; it is turned into the 0 that dict_set
    // also returns.
    if (is_tree(map))
        return avl_insert(static_cast<avl_tree*>(map->impl), key, value) == 1 ? 0 : -1;
    return dict_set(static_cast<dict*>(map->impl), key, value);
}

int pl_map_del(pl_map* map, const void* key)
{
    if (map == nullptr)
        return -1;
    map_lock lock(map);
    if (is_tree(map))
        return avl_del(static_cast<avl_tree*>(map->impl), key) ? 0 : -1;
    return dict_del(static_cast<dict*>(map->impl), key);
}

// The lock ends with the call, but a dictionary hands out the stored pointer itself. Threads
// sharing the map must keep the entry from being replaced or removed while the value is in use.
void* pl_map_get(pl_map* map, const void* key)
{
    if (map == nullptr)
        return nullptr;
    map_lock lock(map);
    return get_unlocked(map, key);
}

// The caller must keep other threads from changing the map during the call, because a dict_set
// that grows the table frees the slots being searched.
void* pl_map_get_nolock(pl_map* map, const void* key)
{
    if (map == nullptr)
        return nullptr;
    return get_unlocked(map, key);
}
