// List buffer and the slab and pool memory managers over it.
#include <cstddef>
#include <cstring>
#include <new>

#include "libpal/basic/pal_err.h"
#include "libpal/basic/pal_mem.h"
#include "libpal/memory/pal_memory.h"
#include "libpal/os/pal_thread.h"

// Keeps each allocated item on a circular doubly linked list whose end marker is the lbuf itself,
// so that what is still allocated can be freed in one go. A payload sits directly behind its
// lbuf_item header, and freeing or measuring it steps back from the payload to that header.
// Allocation appends at the tail under the lock; clearing and iterating take no lock and need the
// list to be quiet. A memory manager owns one such list and calls it through function pointers,
// which is how slab and pool share the same code.
#define LOG_TAG "pal"
#include "liblog/log2.h"

namespace {

// Item header; its size is a multiple of the strictest fundamental alignment, so the payload
// right behind it is as aligned as the block from the allocator.
struct alignas(alignof(std::max_align_t)) lbuf_item : lbuf_link {
    uint64_t size;  // payload size
};
static_assert(sizeof(lbuf_item) % alignof(std::max_align_t) == 0, "payload alignment");

void* payload_of(lbuf_item* it)
{
    return reinterpret_cast<uint8_t*>(it) + sizeof(lbuf_item);
}

// Undoes payload_of without a check, so the pointer must be one that lbuf_alloc_imp returned.
lbuf_item* item_of(void* payload)
{
    return reinterpret_cast<lbuf_item*>(static_cast<uint8_t*>(payload) - sizeof(lbuf_item));
}

// Calls a clear callback with an empty extra argument list.
void call_clear(lbuf_clear_fn cb, void* payload, void* user, ...)
{
    va_list ap;
    va_start(ap, user);
    cb(payload, user, ap);
    va_end(ap);
}

// Ignores size: a 10-byte request to a slab of 64-byte items gets a whole item, after
// mem_alloc_mgr_alloc has refused requests above 64.
void* slab_alloc_slot(lbuf* list, uint64_t size)
{
    return lbuf_slab_malloc(list);
}

// Slab and pool differ only in item_size and alloc; the rest of the function table is the same
// list code.
mem_alloc_mgr* mgr_new(uint32_t type, uint64_t item_size, void* (*alloc)(lbuf*, uint64_t))
{
    if (type != 0) {
        hard_assert(0);
    }
    auto* mgr = static_cast<mem_alloc_mgr*>(os_calloc(1, sizeof(mem_alloc_mgr)));
    if (mgr == nullptr) {
        return nullptr;
    }
    lbuf_cfg cfg{};
    cfg.item_size = item_size;
    mgr->list = lbuf_init(&cfg);
    if (mgr->list == nullptr) {
        os_free(mgr);
        return nullptr;
    }
    mgr->type = type;
    mgr->item_size = item_size;
    mgr->alloc = alloc;
    mgr->free = lbuf_free;
    mgr->clear = lbuf_clear;
    mgr->destroy = lbuf_exit;
    return mgr;
}

void mgr_exit(mem_alloc_mgr* mgr)
{
    if (mgr == nullptr) {
        return;
    }
    // Frees the items still allocated as well, so their payloads die with the manager.
    if (mgr->destroy != nullptr) {
        mgr->destroy(mgr->list);
    }
    os_free(mgr);
}

}  // namespace

lbuf* lbuf_init(const lbuf_cfg* cfg)
{
    auto* lb = static_cast<lbuf*>(os_calloc(1, sizeof(lbuf)));
    if (lb == nullptr) {
        return nullptr;
    }
    new (lb) lbuf{};
    // An empty list points at itself, so linking and unlinking never meet a null neighbour.
    lb->next = lb;
    lb->prev = lb;
    if (cfg != nullptr) {
        if (cfg->name != nullptr) {
            lb->name = os_strdup(cfg->name);
            if (lb->name == nullptr) {
                os_free(lb);
                return nullptr;
            }
        }
        lb->init_cb = cfg->init_cb;
        lb->clear_cb = cfg->clear_cb;
        lb->user = cfg->user;
        lb->item_size = cfg->item_size;
    }
    lb->lock = mutex_malloc();
    if (lb->lock == nullptr) {
        os_free(lb->name);
        os_free(lb);
        return nullptr;
    }
    return lb;
}

void lbuf_exit(lbuf* lb)
{
    if (lb == nullptr) {
        return;
    }
    lbuf_clear(lb);
    mutex_free(lb->lock);
    os_free(lb->name);
    os_free(lb);
}

void lbuf_clear(lbuf* lb)
{
    if (lb == nullptr) {
        return;
    }
    lbuf_link* cur = lb->next;
    while (cur != lb) {
        // Read the link first, because it lives in the block freed below.
        lbuf_link* next = cur->next;
        auto* it = static_cast<lbuf_item*>(cur);
        if (lb->clear_cb != nullptr) {
            call_clear(lb->clear_cb, payload_of(it), lb->user);
        }
        os_free(it);
        cur = next;
    }
    lb->next = lb;
    lb->prev = lb;
    lb->count = 0;
}

void* lbuf_alloc_imp(lbuf* lb, uint64_t size, int zero)
{
    chk_assert(lb != nullptr, nullptr);
    uint64_t total;
    // A size close to the 64-bit maximum would wrap to a tiny total, and the payload would run
    // past the block.
    if (__builtin_add_overflow(size, sizeof(lbuf_item), &total)) {
        return nullptr;
    }
    void* block = os_malloc(total);
    if (block == nullptr) {
        return nullptr;
    }
    auto* it = new (block) lbuf_item{};
    it->size = size;
    void* payload = payload_of(it);
    if (zero) {
        memset(payload, 0, size);
    }
    // Runs before the item is linked, so no other user of the list meets a payload that is not set
    // up.
    if (lb->init_cb != nullptr) {
        lb->init_cb(payload, lb->user);
    }
    mutex_lock(lb->lock);
    // Appending before the end marker keeps allocation order: iterating after allocating A then B
    // gives A, then B.
    it->next = lb;
    it->prev = lb->prev;
    lb->prev->next = it;
    lb->prev = it;
    lb->count++;
    mutex_unlock(lb->lock);
    return payload;
}

void* lbuf_pool_malloc(lbuf* lb, uint64_t size)
{
    return lbuf_alloc_imp(lb, size, 0);
}

void* lbuf_slab_malloc(lbuf* lb)
{
    lbuf* B = lb;
    chk_assert(B != nullptr, nullptr);
    chk_assert(B->item_size != 0, nullptr);
    return lbuf_pool_malloc(lb, lb->item_size);
}

// Arguments after payload go to the clear callback as a va_list. The payload must be a live item
// of this very list, since its neighbours and lb->count are changed without a check.
void lbuf_free(lbuf* lb, void* payload, ...)
{
    if (payload == nullptr || lb == nullptr) {
        return;
    }
    if (lb->clear_cb != nullptr) {
        va_list ap;
        va_start(ap, payload);
        lb->clear_cb(payload, lb->user, ap);
        va_end(ap);
    }
    lbuf_item* it = item_of(payload);
    if (!lb->no_lock) {
        mutex_lock(lb->lock);
    }
    it->prev->next = it->next;
    it->next->prev = it->prev;
    lb->count--;
    if (!lb->no_lock) {
        mutex_unlock(lb->lock);
    }
    it->~lbuf_item();
    os_free(it);
}

uint64_t lbuf_get_count(const lbuf* lb)
{
    if (lb == nullptr) {
        return 0;
    }
    mutex_lock(lb->lock);
    uint64_t n = lb->count;
    mutex_unlock(lb->lock);
    return n;
}

uint64_t lbuf_get_size(const void* payload)
{
    if (payload == nullptr) {
        return 0;
    }
    return item_of(const_cast<void*>(payload))->size;
}

void lbuf_iter_init(lbuf* lb, lbuf_iter* iter)
{
    hard_assert(iter != NULL);
    iter->cur = lb->next;
    iter->end = lb;
}

void* lbuf_iter_next(lbuf_iter* iter)
{
    hard_assert(iter != NULL);
    if (iter->cur == iter->end) {
        return nullptr;
    }
    auto* it = static_cast<lbuf_item*>(iter->cur);
    // Step on before returning, so the caller may free the item it just got; freeing the following
    // one would leave cur dangling.
    iter->cur = it->next;
    return payload_of(it);
}

// ---- memory managers ----

mem_alloc_mgr* mem_slab_mgr_init(uint32_t type, uint64_t item_size)
{
    return mgr_new(type, item_size, slab_alloc_slot);
}

mem_alloc_mgr* mem_pool_mgr_init(uint32_t type)
{
    // Item size 0 switches off the size limit in mem_alloc_mgr_alloc.
    return mgr_new(type, 0, lbuf_pool_malloc);
}

void mem_slab_mgr_exit(mem_alloc_mgr* mgr)
{
    mgr_exit(mgr);
}

void mem_pool_mgr_exit(mem_alloc_mgr* mgr)
{
    mgr_exit(mgr);
}

void* mem_alloc_mgr_alloc(mem_alloc_mgr* mgr, uint64_t size)
{
    chk_assert(mgr != nullptr && mgr->alloc != nullptr, nullptr);
    // A slab hands out items of its one size; a larger request would overrun the item.
    chk_assert(mgr->item_size == 0 || size <= mgr->item_size, nullptr);
    return mgr->alloc(mgr->list, size);
}

void mem_alloc_mgr_free(mem_alloc_mgr* mgr, void* p)
{
    chk_assert(mgr != nullptr && mgr->free != nullptr, );
    mgr->free(mgr->list, p);
}

void mem_alloc_mgr_free_opt(mem_alloc_mgr* mgr, void* p)
{
    if (mgr == nullptr || mgr->free == nullptr) {
        return;
    }
    mgr->free(mgr->list, p);
}

char* mem_alloc_mgr_strdup(mem_alloc_mgr* mgr, const char* text)
{
    if (mgr == nullptr || text == nullptr) {
        return nullptr;
    }
    // The terminator counts: in a slab of 8-byte items an 8-character text needs 9 bytes and
    // yields null.
    uint64_t n = strlen(text) + 1;
    auto* p = static_cast<char*>(mem_alloc_mgr_alloc(mgr, n));
    if (p != nullptr) {
        memcpy(p, text, n);
    }
    return p;
}
