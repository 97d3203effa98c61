// String map (key/value cells, optionally inline and sorted) and string vector.
#pragma once

#include <cstdint>

// str_map flags. The low nibble is the comparison kind used to sort the cells
// (1 to 3 texts, 8 records whose first field is a text; 0 becomes 8).
enum : uint32_t {
    STR_MAP_KEY_INLINE = 0x1,
    STR_MAP_KIND_MASK = 0xF,
    STR_MAP_KIND_REC = 0x8,
    STR_MAP_SORTED = 0x80,
    STR_MAP_VAL_INLINE = 0x100,
    STR_MAP_VAL_OWNED = 0x200,
};

struct str_map {
    void** cells;
    uint64_t count;
    uint64_t capacity;  // may be preset before str_map_init to preallocate
    uint32_t flags;
};

int str_map_init(str_map* map, uint32_t flags);
int str_map_destroy(str_map* map);
void str_map_clear(str_map* map);
// Frees an owned value of the cell, then the cell.
void str_map_del_cell(str_map* map, void* cell);
int str_map_add(str_map* map, const char* key, const void* value);
int str_map_set(str_map* map, const char* key, const void* value);
void* str_map_get(str_map* map, const char* key);
int64_t str_map_find(str_map* map, const char* key);
const char* str_map_get_key(str_map* map, uint64_t i);
void* str_map_get_val(str_map* map, uint64_t i);
void str_map_sort(str_map* map);
// Binary-search comparators (key text, element of the cell array).
int str_map_bsearch_inline(const void* key, const void* elem);
int str_map_bsearch_ptr(const void* key, const void* elem);

// str_vector flags. The low nibble is the sort kind (0 becomes 4, pointer order).
enum : uint32_t {
    STR_VEC_COPY = 0x1,
    STR_VEC_KIND_MASK = 0xF,
    STR_VEC_KIND_PTR = 0x4,
    STR_VEC_ICASE = 0x10,
    STR_VEC_SKIP_EMPTY = 0x20,
    STR_VEC_UNIQUE = 0x40,
};

struct str_vector {
    char** items;       // after a split, followed by a NULL entry
    uint64_t count;
    uint64_t capacity;
    uint32_t flags;
    uint32_t on_heap;   // 1 when made by str_vector_new
    char* split_buf;    // own copy of the last split text
    uint64_t split_buf_size;
};

void str_vector_init(str_vector* v, uint32_t flags);
str_vector* str_vector_new(uint32_t flags);
void str_vector_free(str_vector* v);
void str_vector_delete(str_vector* v);
int str_vector_push_back(str_vector* v, const char* text);
int64_t str_vector_find(str_vector* v, const char* text);
int64_t str_vector_find_icase(str_vector* v, const char* text);
int64_t str_vector_find_case(str_vector* v, const char* text);
int str_vector_split(str_vector* v, const char* text, const char* delims);
void str_vector_sort(str_vector* v);

// Ascending sort of the pointer array by the record's kind nibble.
void str_array_sort(str_map* map);
void str_array_sort(str_vector* v);
