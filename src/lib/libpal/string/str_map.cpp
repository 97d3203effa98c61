// String map (key/value cells) and string vector.
#define LOG_TAG "pal"

#include "libpal/string/str_map.h"

#include <cstring>
#include <strings.h>

#include "liblog/log2.h"
#include "libpal/basic/pal_err.h"
#include "libpal/basic/pal_mem.h"
#include "libpal/comm/pal_queue.h"

namespace {

constexpr uint64_t k_map_first_capacity = 16;
// Capacity grows fourfold below this limit and twofold from there on: 16, 64, 256, 1024, 4096,
// 16384, 65536, then 131072.
constexpr uint64_t k_fast_growth_limit = 64001;
constexpr uint64_t k_vec_first_capacity = 16;

inline bool key_inline(const str_map* m)
{
    return (m->flags & STR_MAP_KEY_INLINE) != 0;
}

inline bool val_inline(const str_map* m)
{
    return (m->flags & STR_MAP_VAL_INLINE) != 0;
}

// A cell is one block holding a key part followed by a value part. Each part is either
// NUL-terminated text or a pointer, as the map's flags say, so the flags must not change these two
// choices while cells exist.
inline const char* cell_key(const str_map* m, void* cell)
{
    return key_inline(m) ? static_cast<const char*>(cell) : *static_cast<char**>(cell);
}

// Where the value (pointer slot or inline text) sits in a cell.
inline char* cell_val_place(const str_map* m, void* cell)
{
    auto* c = static_cast<char*>(cell);
    return key_inline(m) ? c + strlen(c) + 1 : c + sizeof(char*);
}

inline void* cell_val(const str_map* m, void* cell)
{
    char* place = cell_val_place(m, cell);
    if (val_inline(m))
        return place;
    void* v;
    // After an inline key the pointer can start at any byte offset, so it is copied out with
    // memcpy instead of being read through a possibly misaligned char**.
    memcpy(&v, place, sizeof v);
    return v;
}

inline void cell_set_ptr(const str_map* m, void* cell, const void* value)
{
    memcpy(cell_val_place(m, cell), &value, sizeof value);
}

// Makes one cell laid out by the map's flags. NULL when the allocation fails.
void* cell_make(const str_map* m, const char* key, const void* value)
{
    uint64_t kl = key_inline(m) ? strlen(key) + 1 : sizeof(char*);
    const char* vtext = static_cast<const char*>(value);
    // Inline text has no way to store null, so a null value becomes the empty string.
    if (val_inline(m) && vtext == nullptr)
        vtext = "";
    uint64_t vl = val_inline(m) ? strlen(vtext) + 1 : sizeof(void*);
    // Key and value share one allocation. With both inline, "ab" and "xyz" take 3 + 4 = 7 bytes. A
    // key that is not inline is stored as the caller's pointer and must outlive the cell.
    auto* cell = static_cast<char*>(os_malloc(kl + vl));
    if (cell == nullptr)
        return nullptr;
    if (key_inline(m))
        memcpy(cell, key, kl);
    else
        memcpy(cell, &key, sizeof key);
    if (val_inline(m))
        memcpy(cell + kl, vtext, vl);
    else
        memcpy(cell + kl, &value, sizeof value);
    return cell;
}

int map_grow(str_map* m)
{
    if (m->count < m->capacity && m->cells != nullptr)
        return 0;
    uint64_t cap;
    if (m->capacity == 0)
        cap = k_map_first_capacity;
    else {
        uint64_t factor = m->capacity < k_fast_growth_limit ? 4 : 2;
        // Checks the multiplication by the factor and by the pointer size together, before either
        // is done.
        if (m->capacity > UINT64_MAX / factor / sizeof(void*))
            return -1;
        cap = m->capacity * factor;
    }
    // The result goes to a local first: if the reallocation fails, the map still holds its old
    // array and count.
    auto* cells = static_cast<void**>(os_realloc(m->cells, cap * sizeof(void*)));
    if (cells == nullptr)
        return -1;
    memset(cells + m->count, 0, (cap - m->count) * sizeof(void*));
    m->cells = cells;
    m->capacity = cap;
    return 0;
}

// Makes room for at least one more item. Splitting relies on this for its closing null pointer as
// well as for each piece.
int vec_grow(str_vector* v)
{
    if (v->count < v->capacity)
        return 0;
    uint64_t cap = v->capacity == 0 ? k_vec_first_capacity : v->capacity * 2;
    if (cap > UINT64_MAX / sizeof(char*))
        return -1;
    auto* items = static_cast<char**>(os_realloc(v->items, cap * sizeof(char*)));
    if (items == nullptr)
        return -1;
    v->items = items;
    v->capacity = cap;
    return 0;
}

// The low four bits of the flags choose the comparison; if there is none for them, the order is
// left as it is. Only the pointers move, so cells and strings keep their addresses while their
// indexes change.
void sort_pointers(void** items, uint64_t count, uint32_t flags)
{
    if (items == nullptr || count == 0)
        return;
    auto cmp = cmp_array_get_proc(flags & 0xF, nullptr, 0);
    if (cmp == nullptr)
        return;
    pl_qsort(items, count, sizeof(void*), cmp);
}

}  // namespace

// ---- str_map ----

int str_map_init(str_map* map, uint32_t flags)
{
    if ((flags & STR_MAP_KIND_MASK) == 0)
        flags |= STR_MAP_KIND_REC;
    map->flags = flags;
    map->count = 0;
    map->cells = nullptr;
    if (map->capacity > 0) {
        map->cells = static_cast<void**>(os_calloc(map->capacity, sizeof(void*)));
        if (map->cells == nullptr) {
            map->capacity = 0;
            return -1;
        }
    }
    return 0;
}

void str_map_del_cell(str_map* map, void* cell)
{
    if (cell == nullptr)
        return;
    // An owned value is freed first, because its pointer is stored in the cell. Inline values go
    // with the cell, and keys held by pointer are left to the caller.
    if (!val_inline(map) && (map->flags & STR_MAP_VAL_OWNED))
        os_free(cell_val(map, cell));
    os_free(cell);
}

// Keeps the slot array and its capacity for reuse; str_map_destroy gives those up too.
void str_map_clear(str_map* map)
{
    for (uint64_t i = 0; i < map->count; ++i) {
        str_map_del_cell(map, map->cells[i]);
        map->cells[i] = nullptr;
    }
    map->count = 0;
}

int str_map_destroy(str_map* map)
{
    str_map_clear(map);
    os_free(map->cells);
    map->cells = nullptr;
    map->capacity = 0;
    return 0;
}

// Appends without looking for an equal key or restoring the order. On a map marked sorted,
// str_map_sort must follow before the next lookup, as str_map_set does. If the call fails, the
// value is not freed.
int str_map_add(str_map* map, const char* key, const void* value)
{
    if (key == nullptr)
        return -1;
    if (map_grow(map) != 0)
        return -1;
    void* p = cell_make(map, key, value);
    chk_assert(p, -1);
    map->cells[map->count++] = p;
    return 0;
}

// The search passes the address of a slot. One dereference gives the cell, which for inline keys
// is the key text itself; str_map_bsearch_ptr needs a second one to follow the stored key pointer.
int str_map_bsearch_inline(const void* key, const void* elem)
{
    return strcmp(static_cast<const char*>(key), *static_cast<char* const*>(elem));
}

int str_map_bsearch_ptr(const void* key, const void* elem)
{
    const char* cell = *static_cast<char* const*>(elem);
    const char* k;
    memcpy(&k, cell, sizeof k);
    return strcmp(static_cast<const char*>(key), k);
}

int64_t str_map_find(str_map* map, const char* key)
{
    if (map == nullptr || key == nullptr || map->count == 0)
        return -1;
    // Binary search compares with strcmp, so the cells have to be in that order. An unsorted map
    // is scanned, and the first of several equal keys wins.
    if (map->flags & STR_MAP_SORTED) {
        return pl_bsearch(key, map->cells, map->count, sizeof(void*),
                          key_inline(map) ? str_map_bsearch_inline : str_map_bsearch_ptr);
    }
    for (uint64_t i = 0; i < map->count; ++i) {
        if (strcmp(cell_key(map, map->cells[i]), key) == 0)
            return static_cast<int64_t>(i);
    }
    return -1;
}

// Replaces the value of an existing key or adds a new entry. On replacement the stored key stays,
// so the key passed in need not outlive the call.
int str_map_set(str_map* map, const char* key, const void* value)
{
    if (key == nullptr)
        return -1;
    int64_t i = str_map_find(map, key);
    if (i < 0) {
        if (str_map_add(map, key, value) != 0)
            return -1;
        if (map->flags & STR_MAP_SORTED)
            str_map_sort(map);
        return 0;
    }
    void* cell = map->cells[i];
    if (!val_inline(map)) {
        void* old = cell_val(map, cell);
        cell_set_ptr(map, cell, value);
        // Setting the same pointer again must not free it, as the cell still refers to it.
        if ((map->flags & STR_MAP_VAL_OWNED) && old != value)
            os_free(old);
        return 0;
    }
    const char* vtext = value != nullptr ? static_cast<const char*>(value) : "";
    char* place = cell_val_place(map, cell);
    size_t nl = strlen(vtext);
    // Room is judged by the current text, not by the block's size: "abcdef" cut to "ab" and then
    // set to "abcd" gets a new cell. memmove is needed because the new value may be a part of the
    // old one.
    if (nl <= strlen(place)) {
        memmove(place, vtext, nl + 1);
        return 0;
    }
    void* nval = cell_make(map, cell_key(map, cell), vtext);
    chk_assert(nval, -1);
    map->cells[i] = nval;
    // Freed only after the new cell is built, since the key, and possibly the value, is copied out
    // of the old one. The key is unchanged, so a sorted map stays in order.
    os_free(cell);
    return 0;
}

// Null means a missing key, but also a stored null pointer; str_map_find tells them apart. An
// inline value is returned as a pointer into its cell, so a later set of that key can overwrite or
// free it.
void* str_map_get(str_map* map, const char* key)
{
    int64_t i = str_map_find(map, key);
    return i < 0 ? nullptr : cell_val(map, map->cells[i]);
}

const char* str_map_get_key(str_map* map, uint64_t i)
{
    if (map == nullptr || i >= map->count)
        return nullptr;
    return cell_key(map, map->cells[i]);
}

void* str_map_get_val(str_map* map, uint64_t i)
{
    if (map == nullptr || i >= map->count)
        return nullptr;
    return cell_val(map, map->cells[i]);
}

void str_map_sort(str_map* map)
{
    map->flags |= STR_MAP_SORTED;
    str_array_sort(map);
}

// ---- str_vector ----

void str_vector_init(str_vector* v, uint32_t flags)
{
    memset(v, 0, sizeof *v);
    if ((flags & STR_VEC_KIND_MASK) == 0)
        flags |= STR_VEC_KIND_PTR;
    v->flags = flags;
}

str_vector* str_vector_new(uint32_t flags)
{
    auto* v = static_cast<str_vector*>(os_malloc0(sizeof(str_vector)));
    if (v == nullptr)
        return nullptr;
    str_vector_init(v, flags);
    // Set after str_vector_init, which zeroes the whole structure. str_vector_delete uses it to
    // decide whether the structure itself is to be freed.
    v->on_heap = 1;
    return v;
}

// Releases the contents but keeps flags and on_heap, so the vector can be filled again. Strings
// are freed only when the vector made its own copies.
void str_vector_free(str_vector* v)
{
    if (v == nullptr)
        return;
    if (v->flags & STR_VEC_COPY) {
        for (uint64_t i = 0; i < v->count; ++i)
            os_free(v->items[i]);
    }
    os_free(v->items);
    os_free(v->split_buf);
    v->items = nullptr;
    v->split_buf = nullptr;
    v->split_buf_size = 0;
    v->count = 0;
    v->capacity = 0;
}

void str_vector_delete(str_vector* v)
{
    if (v == nullptr)
        return;
    str_vector_free(v);
    if (v->on_heap)
        os_free(v);
}

int64_t str_vector_find_case(str_vector* v, const char* text)
{
    for (uint64_t i = 0; i < v->count; ++i) {
        if (strcmp(v->items[i], text) == 0)
            return static_cast<int64_t>(i);
    }
    return -1;
}

int64_t str_vector_find_icase(str_vector* v, const char* text)
{
    for (uint64_t i = 0; i < v->count; ++i) {
        if (strcasecmp(v->items[i], text) == 0)
            return static_cast<int64_t>(i);
    }
    return -1;
}

int64_t str_vector_find(str_vector* v, const char* text)
{
    if (v == nullptr || text == nullptr)
        return -1;
    return (v->flags & STR_VEC_ICASE) ? str_vector_find_icase(v, text) : str_vector_find_case(v, text);
}

// Returns 0 both when the string is added and when it is skipped as empty or as a duplicate, so
// only the count shows which happened. Without STR_VEC_COPY the pointer itself is kept and the
// string must outlive its use here.
int str_vector_push_back(str_vector* v, const char* str)
{
    chk_assert(str!=NULL, -1);
    if ((v->flags & STR_VEC_SKIP_EMPTY) && *str == '\0')
        return 0;
    if (vec_grow(v) != 0)
        return -1;
    if ((v->flags & STR_VEC_UNIQUE) && str_vector_find(v, str) >= 0)
        return 0;
    char* item = const_cast<char*>(str);
    if (v->flags & STR_VEC_COPY) {
        item = os_strdup(str);
        if (item == nullptr)
            return -1;
    }
    v->items[v->count++] = item;
    return 0;
}

int str_vector_split(str_vector* v, const char* text, const char* delims)
{
    if (v == nullptr || text == nullptr)
        return -1;
    // The text is copied before anything is given up: it may be one of our own items.
    uint64_t len = strlen(text);
    // The old buffer is reused when it is large enough. memmove allows for text that lies inside
    // that same buffer.
    if (v->split_buf != nullptr && v->split_buf_size >= len + 1) {
        memmove(v->split_buf, text, len + 1);
    } else {
        char* copy = os_strdup(text);
        os_free(v->split_buf);
        v->split_buf = copy;
        v->split_buf_size = copy != nullptr ? len + 1 : 0;
    }
    // Items of the last split are replaced: copies are freed, pointers into the buffer dropped.
    if (v->flags & STR_VEC_COPY) {
        for (uint64_t i = 0; i < v->count; ++i)
            os_free(v->items[i]);
    }
    v->count = 0;
    if (v->split_buf == nullptr)
        return -1;
    char* cursor = v->split_buf;
    const char* set = delims != nullptr ? delims : "";
    char* piece;
    // strsep writes NULs into the buffer and returns empty pieces too: "a,,b" split at "," gives
    // "a", "" and "b" unless STR_VEC_SKIP_EMPTY is set. Null delims leave the text as one piece.
    // Without STR_VEC_COPY the items point into split_buf and last until the next split or free.
    while ((piece = strsep(&cursor, set)) != nullptr) {
        if (str_vector_push_back(v, piece) != 0)
            return -1;
    }
    if (vec_grow(v) != 0)
        return -1;
    // The closing null is not counted: "a,b" leaves count at 2 and items[2] null. A later
    // push_back overwrites it and adds no new one.
    v->items[v->count] = nullptr;
    return 0;
}

void str_vector_sort(str_vector* v)
{
    if (v != nullptr && v->count > 0)
        str_array_sort(v);
}

void str_array_sort(str_map* map)
{
    sort_pointers(map->cells, map->count, map->flags);
}

void str_array_sort(str_vector* v)
{
    sort_pointers(reinterpret_cast<void**>(v->items), v->count, v->flags);
}
