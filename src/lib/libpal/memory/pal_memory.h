// Memory building blocks: the locked list buffer, the slab and pool managers over it, the page
// size set-up, the growable byte buffer, locked pointer and slot arrays, byte-order readers and
// writers, bounded concatenation, the sparse memory disk and the random fill.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

struct pl_mutex;

// ---------------------------------------------------------------------------------------------
// List buffer: a locked, circular, doubly linked list of allocated items. Callers only see
// payload pointers; each payload sits directly behind its item header and is aligned to
// alignof(max_align_t).

// Called with (payload, user) for each new item.
using lbuf_init_fn = void (*)(void* payload, void* user);
// Called with (payload, user, extra arguments of lbuf_free) before an item is freed; lbuf_clear
// passes an empty argument list.
using lbuf_clear_fn = void (*)(void* payload, void* user, va_list extra);

struct lbuf_cfg {
    const char* name;  // copied; may be NULL
    lbuf_init_fn init_cb;
    lbuf_clear_fn clear_cb;
    void* user;
    uint64_t item_size;  // fixed payload size of the slab form; 0 for sized items
};

// Link of the circular list; the list record and every item header begin with one.
struct lbuf_link {
    lbuf_link* next;
    lbuf_link* prev;
};

// next and prev (from lbuf_link) are the circular list head; an empty list points to itself.
struct lbuf : lbuf_link {
    char* name;      // owned copy or NULL
    void* user;
    uint64_t item_size;
    lbuf_init_fn init_cb;
    lbuf_clear_fn clear_cb;
    uint64_t count;
    pl_mutex* lock;
    int32_t no_lock;  // not 0: lbuf_free does not take the mutex (the caller holds its own)
};

struct lbuf_iter {
    lbuf_link* cur;  // the next item
    lbuf_link* end;  // the list head
};

lbuf* lbuf_init(const lbuf_cfg* cfg);
void lbuf_exit(lbuf* lb);
// Frees every item (clear_cb first); takes no lock.
void lbuf_clear(lbuf* lb);
void* lbuf_alloc_imp(lbuf* lb, uint64_t size, int zero);
void* lbuf_pool_malloc(lbuf* lb, uint64_t size);
void* lbuf_slab_malloc(lbuf* lb);
// NULL does nothing. The extra arguments go to clear_cb.
void lbuf_free(lbuf* lb, void* payload, ...);
uint64_t lbuf_get_count(const lbuf* lb);
// Payload size of an item of the list.
uint64_t lbuf_get_size(const void* payload);
void lbuf_iter_init(lbuf* lb, lbuf_iter* iter);
// The payload of the next item, or NULL at the end. Does not lock.
void* lbuf_iter_next(lbuf_iter* iter);

// ---------------------------------------------------------------------------------------------
// Memory managers: everything allocated through one can be dropped at once.

struct mem_alloc_mgr {
    uint32_t type;  // 0 is the only type
    lbuf* list;
    uint64_t item_size;                                // slab form
    void* (*alloc)(lbuf* list, uint64_t size);        // the slab form ignores size
    void (*free)(lbuf* list, void* payload, ...);
    void (*clear)(lbuf* list);
    void (*destroy)(lbuf* list);
};

mem_alloc_mgr* mem_slab_mgr_init(uint32_t type, uint64_t item_size);
mem_alloc_mgr* mem_pool_mgr_init(uint32_t type);
void mem_slab_mgr_exit(mem_alloc_mgr* mgr);
void mem_pool_mgr_exit(mem_alloc_mgr* mgr);
// size is ignored by a slab manager.
void* mem_alloc_mgr_alloc(mem_alloc_mgr* mgr, uint64_t size);
void mem_alloc_mgr_free(mem_alloc_mgr* mgr, void* p);
// Does nothing when the manager has no free slot.
void mem_alloc_mgr_free_opt(mem_alloc_mgr* mgr, void* p);
char* mem_alloc_mgr_strdup(mem_alloc_mgr* mgr, const char* text);

// ---------------------------------------------------------------------------------------------
// Page size and memory totals, set once by mem_init at platform start-up.

extern int32_t page_size;
extern int32_t page_shift;
extern uint64_t phy_mem_total;  // total physical memory in bytes

int mem_init();

// ---------------------------------------------------------------------------------------------
// Growable byte buffer; appends keep a NUL byte after the data.

struct mem_buf {
    uint8_t* data;
    uint64_t len;
    uint64_t capacity;  // a multiple of 4096 once allocated
};

int mem_buf_init(mem_buf* b, uint64_t n);
int mem_buf_reserve(mem_buf* b, uint64_t n);
int mem_buf_append(mem_buf* b, const void* bytes, uint64_t n);
int mem_buf_set_len(mem_buf* b, uint64_t n);
int mem_buf_free(mem_buf* b);

// ---------------------------------------------------------------------------------------------
// Pointer arrays, optionally locked: set `locked` before init to get a mutex.

enum : uint8_t {
    MEM_PTR_ARRAY_UNIQUE = 0x40,  // a pointer already present is not added again
};

struct mem_ptr_array {
    void** items;  // capacity + 1 entries; the one past the last item is NULL
    uint64_t count;
    uint64_t capacity;
    uint8_t flags;
    uint32_t locked;
    pl_mutex* lock;
};

int mem_ptr_array_init_n(mem_ptr_array* a, uint64_t n);
int mem_ptr_array_init(mem_ptr_array* a);
int mem_ptr_array_destroy(mem_ptr_array* a);
// 0, or -1 when growing fails. *idx (may be NULL) receives the item's index; with the unique
// flag a pointer already present is not added and *idx is its index.
int mem_ptr_array_push_idx(mem_ptr_array* a, void* p, uint64_t* idx);
int mem_ptr_array_push(mem_ptr_array* a, void* p);
// Former index of the first equal entry, or -1; later entries move down.
int64_t mem_ptr_array_remove(mem_ptr_array* a, void* p);
// Index of the first equal entry, or -1.
int64_t mem_ptr_array_find(mem_ptr_array* a, void* p);

// Slot array: NULL marks an empty slot; slots keep their index.
struct mem_slot_array {
    void** items;
    uint64_t count;  // one past the highest slot ever used
    uint64_t capacity;
    uint32_t locked;
    pl_mutex* lock;
};

int mem_slot_array_init(mem_slot_array* s);
int mem_slot_array_destroy(mem_slot_array* s);
int mem_slot_array_add_idx(mem_slot_array* s, void* p, uint64_t* idx);
int mem_slot_array_add(mem_slot_array* s, void* p);
// Empties slot idx (under the lock when locked); 0, or -1 for an index past the capacity.
int mem_slot_array_del(mem_slot_array* s, uint64_t idx);

// ---------------------------------------------------------------------------------------------
// Integers at byte offsets, unaligned-safe. A set swap flag (mode 1) means the stored value is
// byte-swapped against the host order (little-endian).

uint16_t mem_get_u16(int swap, const void* data, uint64_t offset);
uint32_t mem_get_u32(int swap, const void* data, uint64_t offset);
uint64_t mem_get_u64(int swap, const void* data, uint64_t offset);
void mem_set_u16(int mode, void* data, uint64_t offset, uint16_t value);
void mem_set_u32(int mode, void* data, uint64_t offset, uint32_t value);
void mem_set_u64(int mode, void* data, uint64_t offset, uint64_t value);

// ---------------------------------------------------------------------------------------------
// Bounded concatenation.

// One piece of mem_cat_bufs.
struct mem_piece {
    const void* ptr;
    uint64_t len;
};

// Copies n bytes; n, or -1 when n > room.
int64_t mem_add_str(void* dst, uint64_t room, const void* src, uint64_t n);
// Texts (NULL-ended list) each with its NUL; -1 when one does not fit.
int64_t mem_cat_strs_strict(char* dst, uint64_t room, ...);
// Texts (NULL-ended list) each with its NUL; the one that does not fit is cut so that its last
// copied byte is a NUL. Returns the bytes used.
int64_t mem_cat_strs(char* dst, uint64_t room, ...);
// Pieces one after another; a piece that passes the end of the room is cut with a NUL in its
// last copied byte. Returns the bytes used.
int64_t mem_cat_bufs(void* dst, uint64_t room, const mem_piece* pairs, uint64_t count);
// n >= 1 bytes all equal to byte.
bool mem_is_all_chr(const void* data, uint8_t byte, uint64_t n);

// ---------------------------------------------------------------------------------------------
// Sparse memory disk: pages are allocated when first written; holes read as zeros. Not locked.

struct mem_disk {
    void** pages;  // page table; NULL is a page never written
    int64_t page_count;
    int64_t size;
    int32_t page_size;
};

// Page size and page count for a disk of size bytes: 0, or -1 when the pages would have to be
// larger than 2^30 bytes (or size is negative).
int mem_disk_geometry(int64_t size, int32_t* page_size, int64_t* page_count);
mem_disk* mem_disk_alloc(int64_t size);
void mem_disk_free(mem_disk* disk);
// Both return len (the range is clipped at the disk's end), or -1 for an offset at or past the
// size, a negative offset or length, an offset + length overflow, or (write) a failed page.
int64_t mem_disk_pread(mem_disk* disk, void* buf, int64_t len, int64_t offset);
int64_t mem_disk_pwrit(mem_disk* disk, const void* buf, int64_t len, int64_t offset);

// Pseudo-random fill: mode 0 xorshift64, any other the rand()-based generator. n or -1.
int64_t memory_random_imp(int32_t mode, void* buf, int64_t n);
int64_t memory_random(void* buf, int64_t n);
