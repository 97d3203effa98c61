// Associative containers: an open-addressing hash dictionary, an AVL tree and the map
// interface over both.
#pragma once

#include <cstdint>

struct pl_mutex;
struct mem_alloc_mgr;

// Bytes of a key to hash (text keys: the characters without the NUL).
typedef const void* (*pl_map_key_bytes_fn)(const void* key, uint64_t* len);
// Negative, 0 or positive.
typedef int (*pl_map_compare_fn)(const void* a, const void* b);
// Releases a value the container owns.
typedef void (*pl_map_free_fn)(void* user, void* value);

// Container kinds.
enum : int32_t {
    PL_MAP_KIND_DICT0 = 0,  // stored as PL_MAP_KIND_DICT
    PL_MAP_KIND_DICT = 1,
    PL_MAP_KIND_AVL = 2,
};

// Ownership and key kind flags.
enum : uint32_t {
    PL_MAP_KEY_STR_COPY = 0x1,   // text keys, copied by the container
    PL_MAP_KEY_STR = 0x2,        // text keys, used as given
    PL_MAP_VAL_STR = 0x100,      // text values, copied by the container
    PL_MAP_VAL_OWNED = 0x200,    // dict: values go to free_cb; tree: values are os_free'd
    PL_MAP_VAL_FREE_CB = 0x400,  // tree: values go to free_cb
};

struct pl_map_cfg {
    int32_t kind;
    uint32_t flags;
    int32_t locked;     // not 0: the map gets its own mutex
    int32_t slab_type;  // tree node allocator type (0 only)
    int32_t pool_type;  // tree text pool type (0 only)
    void* mgr;          // handed to both tree allocators
    pl_map_key_bytes_fn key_bytes;
    pl_map_compare_fn compare;
    pl_map_free_fn free_cb;
    void* user;
};

struct pl_map {
    int32_t kind;      // 1 dictionary, 2 tree
    void* impl;        // dict* or avl_tree*
    pl_mutex* mutex;   // NULL when not locked
};

// ---- hash dictionary ----

struct dict_slot {
    const void* key;   // 0 empty, all ones deleted
    void* value;
    uint64_t hash;
};

struct dict {
    uint32_t flags;
    uint64_t fill;     // slots taken since the last resize, deleted ones included
    uint64_t live;     // entries present
    uint64_t size;     // slot count, a power of two
    dict_slot* slots;
    pl_map_key_bytes_fn key_bytes;
    pl_map_compare_fn compare;
    pl_map_free_fn free_cb;
    void* user;
};

dict* dict_new(const pl_map_cfg* cfg);
int dict_set(dict* d, const void* key, const void* value);
void* dict_get(dict* d, const void* key, void* def);
int dict_del(dict* d, const void* key);
void dict_exit(dict* d);
int dict_resize(dict* d);
dict_slot* dict_lookup(dict* d, const void* key, uint64_t* out_hash);

// ---- AVL tree ----

struct avl_node {
    const void* key;
    void* value;
    avl_node* left;
    avl_node* right;
    int32_t balance;   // -1 left higher, 0 equal, +1 right higher
};

struct avl_tree {
    uint32_t flags;
    pl_map_compare_fn compare;
    pl_map_free_fn free_cb;
    void* user;
    mem_alloc_mgr* hslab;  // node allocator
    mem_alloc_mgr* hpool;  // text pool
    avl_node* root;
    uint64_t count;
};

avl_tree* avl_new(const pl_map_cfg* cfg);
int avl_insert(avl_tree* t, const void* key, const void* value);
void* avl_find(avl_tree* t, const void* key);
bool avl_del(avl_tree* t, const void* key);
void avl_destroy(avl_tree* t);

// ---- map ----

pl_map* pl_map_new(const pl_map_cfg* cfg);
void pl_map_free(pl_map* map);
int pl_map_set(pl_map* map, const void* key, const void* value);
int pl_map_del(pl_map* map, const void* key);
void* pl_map_get(pl_map* map, const void* key);
void* pl_map_get_nolock(pl_map* map, const void* key);
