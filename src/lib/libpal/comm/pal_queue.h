// Blocking queue, quicksort and binary search, comparator tables, id tables, growable pointer
// and integer arrays, an intrusive circular list and two integer helpers.
#pragma once

#include <atomic>
#include <cstdint>

struct pl_mutex;
struct pcond;

// ---- blocking queue (many producers, one consumer) ----

// Called by queue_clear for each dropped item (wrapped mode only).
typedef void (*queue_free_fn)(void* user, void* item);

struct queue_cfg {
    void* user;             // handed to free_cb
    int32_t max;            // 0: unbounded
    uint8_t intrusive;      // 1: items carry their own link in their first pointer-sized field
    queue_free_fn free_cb;  // may be NULL
};

// Node of wrapped mode; in intrusive mode the item itself is the node (its first field is next).
struct pl_queue_node {
    pl_queue_node* next;
    void* item;
};

struct pl_queue {
    queue_free_fn free_cb;
    pl_queue_node* in_head;   // producers append here, under lock
    pl_queue_node* in_tail;
    pl_queue_node* out_head;  // the consumer takes from here without the lock
    int32_t max;
    std::atomic<int32_t> count;
    pl_mutex* lock;
    pcond* not_empty;
    pcond* not_full;
    uint8_t intrusive;
    void* user;
};

pl_queue* queue_open(const queue_cfg* cfg);
// 0, -1 (no node) or the negative result of the wait for room (-2 time-out, -1 failure).
int32_t queue_push_wait(pl_queue* queue, void* item, int32_t ms);
// The oldest item, or NULL when none arrived within ms (-1: no limit). One consumer only.
void* queue_pop_wait(pl_queue* queue, int32_t ms);
void* queue_pop_nowait(pl_queue* queue);
int32_t queue_clear(pl_queue* queue);
int32_t queue_close(pl_queue* queue);  // clear, then release
void queue_release(pl_queue* queue);   // frees the queue itself, never the items

// ---- sorting and searching ----

typedef int (*pl_cmp_fn)(const void* a, const void* b);

// In-place three-way quicksort of count elements of size bytes each; not stable.
void pl_qsort(void* base, uint64_t count, uint64_t size, pl_cmp_fn cmp);
// cmp (key, element). Index of an element equal to key, or -1.
int64_t pl_bsearch(const void* key, const void* base, uint64_t count, uint64_t size, pl_cmp_fn cmp);
// strcmp of the key with the text the element (a char* slot) points to.
int cmp_str_key(const void* key, const void* element);
// strcmp of the key with the first field (a char*) of the record the element points to.
int cmp_str_key_ref(const void* key, const void* element);

// Value types of cmp_val_get_proc: a type and its successor are the same value by value and
// through a pointer.
enum : int32_t {
    PL_VAL_U64 = 14,
    PL_VAL_U64_REF = 15,
    PL_VAL_I8 = 16,
    PL_VAL_I8_REF = 17,
    PL_VAL_I32 = 22,
    PL_VAL_I32_REF = 23,
    PL_VAL_PTR = 24,
    PL_VAL_PTR_REF = 25,
    PL_VAL_STR = 28,
    PL_VAL_STR_REF = 29,
};

// Array modes of cmp_array_get_proc.
enum : uint32_t {
    PL_ARRAY_STR = 0x3,      // elements are texts
    PL_ARRAY_PTR = 0x4,      // elements compared as pointers
    PL_ARRAY_STR_REF = 0x8,  // elements point to records whose first field is a text
};

pl_cmp_fn cmp_val_get_proc(int32_t val_type, int32_t descending);
pl_cmp_fn cmp_array_get_proc(uint32_t mode, pl_cmp_fn user_cmp, int32_t descending);

// ---- id tables ----

struct id_table_row {
    int32_t id;
    const void* value;
};

// The value of the row with id, or the per-thread text "unkown(<id>)" when there is none.
const void* id_table_find(int32_t id, const id_table_row* rows, uint64_t count, int32_t sorted);
const void* id_table_get(int32_t id, const id_table_row* rows, uint64_t count);
const void* id_table_get_sorted(int32_t id, const id_table_row* rows, uint64_t count);
int32_t id_table_set(int32_t id, id_table_row* rows, uint64_t count, const void* value);
// Id of the first row whose text value equals text (NULL values skipped), -1 when none.
int32_t id_table_find_str(const char* text, const id_table_row* rows, uint64_t count);
void id_table_sort(id_table_row* rows, uint64_t count);

// ---- pointer and integer arrays ----

// items has capacity + 1 slots; the one after the last item is always NULL (0).
struct ptr_array {
    void** items;
    uint64_t count;
    uint64_t capacity;
};

struct u64_array {
    uint64_t* items;
    uint64_t count;
    uint64_t capacity;
};

ptr_array* ptr_array_new(uint64_t capacity);  // 0 means 8
int32_t ptr_array_push_back(ptr_array* array, void* ptr);
int64_t ptr_array_remove(ptr_array* array, const void* ptr);
int64_t ptr_array_find(const ptr_array* array, const void* ptr);
void ptr_array_sort(ptr_array* array, pl_cmp_fn cmp);
void ptr_array_free(ptr_array* array);  // not the items

u64_array* u64_array_new(uint64_t capacity);  // 0 means 8
int32_t u64_array_push_back(u64_array* array, uint64_t value);
void u64_array_sort(u64_array* array, int32_t descending);
void u64_array_free(u64_array* array);

// ---- intrusive circular list ----

struct pl_list {
    pl_list* next;
    pl_list* prev;
};

void pl_list_init(pl_list* head);
void pl_list_add_tail(pl_list* head, pl_list* link);
void pl_list_del(pl_list* link);

// ---- integers ----

int32_t pl_sign(int32_t value);
uint32_t pl_ilog2(uint32_t value);  // floor(log2(value)); 0 for 0 and 1
