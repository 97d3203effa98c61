// AVL tree whose nodes come from a slab manager and whose copied texts come from a pool.
#define LOG_TAG "pal"

#include <cstring>

#include "liblog/log2.h"
#include "libpal/basic/pal_err.h"
#include "libpal/basic/pal_mem.h"
#include "libpal/comm/pal_map.h"
#include "libpal/memory/pal_memory.h"

namespace {

int text_compare(const void* a, const void* b)
{
    return strcmp(static_cast<const char*>(a), static_cast<const char*>(b));
}

// Orders keys by the pointer value itself, without reading what it points to. Comparing instead of
// subtracting matters because a 64-bit difference may not fit an int.
int value_compare(const void* a, const void* b)
{
    auto x = reinterpret_cast<uintptr_t>(a);
    auto y = reinterpret_cast<uintptr_t>(b);
    return x < y ? -1 : (x > y ? 1 : 0);
}

inline bool text_keys(const avl_tree* t)
{
    return (t->flags & (PL_MAP_KEY_STR_COPY | PL_MAP_KEY_STR)) != 0;
}

// Stores a key: a pool copy for copied text keys. NULL when the copy fails.
const void* key_store(avl_tree* t, const void* key)
{
    if (t->flags & PL_MAP_KEY_STR_COPY)
        return mem_alloc_mgr_strdup(t->hpool, static_cast<const char*>(key));
    // Without the copy flag the caller's pointer is stored, so a text key must stay valid and
    // unchanged while its node exists.
    return key;
}

void key_release(avl_tree* t, const void* key)
{
    if (t->flags & PL_MAP_KEY_STR_COPY)
        mem_alloc_mgr_free(t->hpool, const_cast<void*>(key));
}

// Stores a value: a pool copy for text values. Sets *ok to false when the copy fails.
void* value_store(avl_tree* t, const void* value, bool* ok)
{
    *ok = true;
    // A NULL value is legal and stays NULL, which is why failure is reported through ok and not
    // through the result.
    if ((t->flags & PL_MAP_VAL_STR) && value != nullptr) {
        char* copy = mem_alloc_mgr_strdup(t->hpool, static_cast<const char*>(value));
        *ok = copy != nullptr;
        return copy;
    }
    return const_cast<void*>(value);
}

// One ownership rule per value: a pool copy goes back to the pool, else free_cb, else os_free.
void value_release(avl_tree* t, void* value)
{
    // NULL values never reach free_cb. A value with none of the three flags below remains the
    // caller's.
    if (value == nullptr)
        return;
    if (t->flags & PL_MAP_VAL_STR) {
        mem_alloc_mgr_free(t->hpool, value);
    } else if (t->flags & PL_MAP_VAL_FREE_CB) {
        if (t->free_cb != nullptr)
            t->free_cb(t->user, value);
        else
            os_free(value);
    } else if (t->flags & PL_MAP_VAL_OWNED) {
        os_free(value);
    }
}

// Needs a left child. Key order is kept, but balance fields are not touched; the caller must set
// them.
avl_node* rotate_right(avl_node* n)
{
    avl_node* l = n->left;
    n->left = l->right;
    l->right = n;
    return l;
}

avl_node* rotate_left(avl_node* n)
{
    avl_node* r = n->right;
    n->right = r->left;
    r->left = n;
    return r;
}

// The subtree at n leans two steps left: repair it. Returns the new root; *lower tells
// whether its height went down by one (always true after insertion repairs).
avl_node* fix_left_heavy(avl_node* n, bool* lower)
{
    // Balance is right height minus left height. On entry n still stores -1 although the real
    // difference is -2.
    avl_node* l = n->left;
    if (l->balance <= 0) {
        avl_node* r = rotate_right(n);
        // Say n's right side has height 1 and both children of l have height 2. After the rotation
        // n has 2 and 1 (balance -1), l has 2 and 3 (balance 1), and the total height is still 4,
        // so the parent sees no change.
        if (l->balance == 0) {  // only after a deletion
            n->balance = -1;
            l->balance = 1;
            *lower = false;
        } else {
            n->balance = 0;
            l->balance = 0;
            *lower = true;
        }
        return r;
    }
    // Here l leans right, so a single rotation would only move the lean to the other side. Two
    // rotations lift lr to the top; its left subtree goes to l and its right subtree to n.
    avl_node* lr = l->right;
    n->left = rotate_left(l);
    avl_node* r = rotate_right(n);
    // The node that receives the shorter half of lr ends up uneven: with lr at -1 its right half
    // is short and goes to n, which gets 1. Both lines read lr's balance before it is reset.
    n->balance = lr->balance == -1 ? 1 : 0;
    l->balance = lr->balance == 1 ? -1 : 0;
    lr->balance = 0;
    *lower = true;
    return r;
}

// Mirror image of fix_left_heavy: n stores 1 but really leans two steps right. A change to one
// function needs the mirrored change in the other.
avl_node* fix_right_heavy(avl_node* n, bool* lower)
{
    avl_node* r = n->right;
    if (r->balance >= 0) {
        avl_node* top = rotate_left(n);
        if (r->balance == 0) {
            n->balance = 1;
            r->balance = -1;
            *lower = false;
        } else {
            n->balance = 0;
            r->balance = 0;
            *lower = true;
        }
        return top;
    }
    avl_node* rl = r->left;
    n->right = rotate_right(r);
    avl_node* top = rotate_left(n);
    n->balance = rl->balance == 1 ? -1 : 0;
    r->balance = rl->balance == -1 ? 1 : 0;
    rl->balance = 0;
    *lower = true;
    return top;
}

// The left subtree of n lost one level. *shrunk: the height of n's subtree went down.
avl_node* left_shrunk(avl_node* n, bool* shrunk)
{
    // The taller side lost a level, so n is now even and one lower; the parent must adjust too.
    if (n->balance == -1) {
        n->balance = 0;
        *shrunk = true;
        return n;
    }
    // An even node keeps its height through the other side, so the adjustment stops here.
    if (n->balance == 0) {
        n->balance = 1;
        *shrunk = false;
        return n;
    }
    // The right side was already taller and is now two levels ahead. Whether the height drops
    // depends on the rotation chosen.
    return fix_right_heavy(n, shrunk);
}

avl_node* right_shrunk(avl_node* n, bool* shrunk)
{
    if (n->balance == 1) {
        n->balance = 0;
        *shrunk = true;
        return n;
    }
    if (n->balance == 0) {
        n->balance = -1;
        *shrunk = false;
        return n;
    }
    return fix_left_heavy(n, shrunk);
}

// Carries the arguments down the recursion and the outcome back up, since insert_at returns the
// subtree root.
struct insert_ctx {
    avl_tree* t;
    const void* key;
    const void* value;
    int result;  // 1 added, 0 replaced, -1 failure
};

// The node is counted only once key and value are both stored. On failure whatever was obtained is
// given back, so tree and count stay as they were.
avl_node* make_node(insert_ctx* c)
{
    avl_tree* t = c->t;
    auto* node = static_cast<avl_node*>(mem_alloc_mgr_alloc(t->hslab, sizeof(avl_node)));
    chk_assert(node != NULL, nullptr);
    const void* key = key_store(t, c->key);
    bool ok = key != nullptr;
    void* value = ok ? value_store(t, c->value, &ok) : nullptr;
    if (!ok) {
        // A pointer different from the caller's is a pool copy made here and has to be released.
        if (key != nullptr && key != c->key)
            key_release(t, key);
        mem_alloc_mgr_free(t->hslab, node);
        return nullptr;
    }
    node->key = key;
    node->value = value;
    node->left = nullptr;
    node->right = nullptr;
    node->balance = 0;
    ++t->count;
    return node;
}

// Replaces key and value of an existing node; new copies are made before the old are given up.
void replace_in_place(insert_ctx* c, avl_node* n)
{
    avl_tree* t = c->t;
    bool ok = true;
    void* value = value_store(t, c->value, &ok);
    if (!ok) {
        c->result = -1;
        return;
    }
    // Keys that are not copied keep the pointer first inserted, even though the new one compares
    // equal, so that first text must outlive the node.
    if (t->flags & PL_MAP_KEY_STR_COPY) {
        const void* key = key_store(t, c->key);
        if (key == nullptr) {
            // The new value may be a pool copy that nothing refers to yet; the caller's own
            // pointer is left alone.
            if (value != c->value)
                value_release(t, value);
            c->result = -1;
            return;
        }
        key_release(t, n->key);
        n->key = key;
    }
    void* old = n->value;
    n->value = value;
    // Inserting the pointer that is already stored must not free it.
    if (old != value)
        value_release(t, old);
    c->result = 0;
}

// Each level links the returned root again because a rotation may have changed it. grown says that
// the subtree became taller; once it is false, the levels above need no adjustment.
avl_node* insert_at(insert_ctx* c, avl_node* n, bool* grown)
{
    if (n == nullptr) {
        avl_node* node = make_node(c);
        c->result = node != nullptr ? 1 : -1;
        *grown = node != nullptr;
        return node;
    }
    int cmp = c->t->compare(c->key, n->key);
    if (cmp == 0) {
        replace_in_place(c, n);
        *grown = false;
        return n;
    }
    bool lower = false;
    if (cmp < 0) {
        n->left = insert_at(c, n->left, grown);
        if (!*grown)
            return n;
        // Inserting 3, 2, 1 shows the cases: 2 makes node 3 go from 0 to -1; 1 makes node 2 go to
        // -1 with grown still true, then node 3, already at -1, is rotated and 2 becomes the root.
        // The rotation restores the earlier height, so grown is cleared.
        if (n->balance == 1) {
            n->balance = 0;
            *grown = false;
        } else if (n->balance == 0) {
            n->balance = -1;
        } else {
            n = fix_left_heavy(n, &lower);
            *grown = false;
        }
        return n;
    }
    n->right = insert_at(c, n->right, grown);
    if (!*grown)
        return n;
    if (n->balance == -1) {
        n->balance = 0;
        *grown = false;
    } else if (n->balance == 0) {
        n->balance = 1;
    } else {
        n = fix_right_heavy(n, &lower);
        *grown = false;
    }
    return n;
}

// Detaches the rightmost node into out; its left child, possibly NULL, takes its place. The node's
// own links are left stale for unlink_node to overwrite.
avl_node* remove_max(avl_node* n, avl_node** out, bool* shrunk)
{
    if (n->right == nullptr) {
        *out = n;
        *shrunk = true;
        return n->left;
    }
    n->right = remove_max(n->right, out, shrunk);
    return *shrunk ? right_shrunk(n, shrunk) : n;
}

avl_node* remove_min(avl_node* n, avl_node** out, bool* shrunk)
{
    if (n->left == nullptr) {
        *out = n;
        *shrunk = true;
        return n->right;
    }
    n->left = remove_min(n->left, out, shrunk);
    return *shrunk ? left_shrunk(n, shrunk) : n;
}

// Unlinks n from its place; returns what takes its place.
avl_node* unlink_node(avl_node* n, bool* shrunk)
{
    // With at most one child, that child or NULL moves up, and the subtree is one level lower.
    if (n->left == nullptr || n->right == nullptr) {
        *shrunk = true;
        return n->left != nullptr ? n->left : n->right;
    }
    avl_node* repl = nullptr;
    bool sub = false;
    // The replacement comes from the taller side, or from the left when even. Losing a level there
    // leaves a balance of 0 or 1, so no rotation is needed at this node.
    if (n->balance <= 0) {
        avl_node* left = remove_max(n->left, &repl, &sub);
        // The links are set after the removal because it may have changed the root of that side.
        // repl takes over n's balance along with its place, and that is then corrected if the side
        // shrank.
        repl->left = left;
        repl->right = n->right;
        repl->balance = n->balance;
        if (sub)
            return left_shrunk(repl, shrunk);
    } else {
        avl_node* right = remove_min(n->right, &repl, &sub);
        repl->left = n->left;
        repl->right = right;
        repl->balance = n->balance;
        if (sub)
            return right_shrunk(repl, shrunk);
    }
    *shrunk = false;
    return repl;
}

avl_node* delete_at(avl_tree* t, avl_node* n, const void* key, bool* shrunk, avl_node** removed)
{
    // The key is absent: removed keeps its initial NULL, and shrunk false leaves the balances on
    // the path alone.
    if (n == nullptr) {
        *shrunk = false;
        return nullptr;
    }
    int cmp = t->compare(key, n->key);
    if (cmp == 0) {
        *removed = n;
        return unlink_node(n, shrunk);
    }
    if (cmp < 0) {
        n->left = delete_at(t, n->left, key, shrunk, removed);
        return *shrunk ? left_shrunk(n, shrunk) : n;
    }
    n->right = delete_at(t, n->right, key, shrunk, removed);
    return *shrunk ? right_shrunk(n, shrunk) : n;
}

// On failure the slab manager may already exist; it stays in avl->hslab for avl_new to close.
bool make_parts(avl_tree* avl, const pl_map_cfg* cfg)
{
    avl->hslab = mem_slab_mgr_init(static_cast<uint32_t>(cfg->slab_type), sizeof(avl_node));
    chk_assert(avl->hslab != NULL, false);
    avl->hpool = mem_pool_mgr_init(static_cast<uint32_t>(cfg->pool_type));
    chk_assert(avl->hpool != NULL, false);
    return true;
}

}  // namespace

// A NULL cfg acts as an all-zero one: keys are compared by pointer value and values stay the
// caller's. The zeroed allocation also gives an empty root and a count of 0.
avl_tree* avl_new(const pl_map_cfg* cfg)
{
    pl_map_cfg none{};
    if (cfg == nullptr)
        cfg = &none;
    auto* avl = static_cast<avl_tree*>(os_malloc0(sizeof(avl_tree)));
    chk_assert(avl != NULL, nullptr);
    avl->flags = cfg->flags;
    avl->free_cb = cfg->free_cb;
    avl->user = cfg->user;
    avl->compare = cfg->compare;
    if (avl->compare == nullptr)
        avl->compare = text_keys(avl) ? text_compare : value_compare;
    if (!make_parts(avl, cfg)) {
        // The block was zeroed, so a NULL hslab means the first step failed. A failure of the
        // second step leaves only the slab manager to close.
        if (avl->hslab != nullptr)
            mem_slab_mgr_exit(avl->hslab);
        os_free(avl);
        return nullptr;
    }
    return avl;
}

// Returns 1 when added, 0 when an equal key was replaced and -1 on failure, which keeps the
// existing entries. t must not be NULL.
int avl_insert(avl_tree* t, const void* key, const void* value)
{
    if (text_keys(t))
        chk_assert(key != NULL, -1);
    insert_ctx c{t, key, value, -1};
    bool grown = false;
    t->root = insert_at(&c, t->root, &grown);
    return c.result;
}

// NULL means either no such key or a stored NULL value. For text values the result is the tree's
// own copy, usable only until that entry is replaced or deleted.
void* avl_find(avl_tree* t, const void* key)
{
    if (t == nullptr || (key == nullptr && text_keys(t)))
        return nullptr;
    avl_node* n = t->root;
    while (n != nullptr) {
        int cmp = t->compare(key, n->key);
        if (cmp == 0)
            return n->value;
        n = cmp < 0 ? n->left : n->right;
    }
    return nullptr;
}

bool avl_del(avl_tree* t, const void* key)
{
    if (t == nullptr || (key == nullptr && text_keys(t)))
        return false;
    avl_node* removed = nullptr;
    bool shrunk = false;
    // The node is only unlinked here. Its key is released after all comparisons are done, so key
    // may be the stored key itself.
    t->root = delete_at(t, t->root, key, &shrunk, &removed);
    if (removed == nullptr)
        return false;
    key_release(t, removed->key);
    value_release(t, removed->value);
    mem_alloc_mgr_free(t->hslab, removed);
    --t->count;
    return true;
}

void avl_destroy(avl_tree* t)
{
    if (t == nullptr)
        return;
    // In-order teardown without a stack: rotate left children up until the root has none.
    avl_node* n = t->root;
    // For root 2 with children 1 and 3, one rotation gives the chain 1, 2, 3, freed in that order.
    // Balances go stale, which no longer matters. t->root is stale too until the loop ends, so
    // free_cb must not use the tree.
    while (n != nullptr) {
        if (n->left != nullptr) {
            n = rotate_right(n);
            continue;
        }
        // Read the link before the node goes back to the slab.
        avl_node* next = n->right;
        // Text values, like copied keys, are not given back one by one; the pool holding them is
        // closed below.
        if (!(t->flags & PL_MAP_VAL_STR))
            value_release(t, n->value);
        mem_alloc_mgr_free(t->hslab, n);
        n = next;
    }
    t->root = nullptr;
    t->count = 0;
    // Both managers are closed after the loop, which still returns nodes to the slab, and before
    // the tree that holds their handles is freed.
    mem_slab_mgr_exit(t->hslab);
    mem_pool_mgr_exit(t->hpool);
    os_free(t);
}
