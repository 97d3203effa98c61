// The ini dictionary: entries in slots scanned in order (the stored hash is compared before the
// text), growing by doubling; each entry keeps the comment lines that stood before it.
#define LOG_TAG "conf"

#include <cstring>
#include <string>

#include "libconf/ini/ini.h"
#include "libpal/basic/pal_mem.h"
#include "liblog/log2.h"

namespace {

// Smaller requests to dictionary_new are raised to this, so doubling never starts from 0 slots.
constexpr uint64_t k_min_size = 128;

char* dup_or_null(const char* s) { return s != nullptr ? os_strdup(s) : nullptr; }

// Index of the entry of this key, or -1. Free slots (key NULL) never match.
int64_t find_slot(const dictionary* d, const char* key) {
    const uint32_t h = dictionary_hash(key);
    // Scans all slots rather than the first n, because a removal leaves a hole and entries may
    // stand behind it.
    for (uint64_t i = 0; i < d->size; i++) {
        if (d->key[i] != nullptr && d->hash[i] == h && strcmp(d->key[i], key) == 0)
            return static_cast<int64_t>(i);
    }
    return -1;
}

// Leaves the slot free but does not touch n; the caller has to lower it.
void free_slot(dictionary* d, uint64_t i) {
    os_free(d->key[i]);
    os_free(d->val[i]);
    os_free(d->comment[i]);
    d->key[i] = nullptr;
    d->val[i] = nullptr;
    d->comment[i] = nullptr;
    d->hash[i] = 0;
}

// Doubles the slot arrays; 0 or -1 (nothing changed).
int32_t grow(dictionary* d) {
    // All four new arrays must exist before an old one is released, which is what keeps a failure
    // harmless to the entries. Entries keep their index, and the zeroed upper half is free slots:
    // 128 becomes 256 with slots 128 to 255 free.
    const uint64_t nsize = d->size * 2;
    auto** nval = static_cast<char**>(os_calloc(nsize, sizeof(char*)));
    auto** nkey = static_cast<char**>(os_calloc(nsize, sizeof(char*)));
    auto** ncom = static_cast<char**>(os_calloc(nsize, sizeof(char*)));
    auto* nhash = static_cast<uint32_t*>(os_calloc(nsize, sizeof(uint32_t)));
    if (nval == nullptr || nkey == nullptr || ncom == nullptr || nhash == nullptr) {
        os_free(nval);
        os_free(nkey);
        os_free(ncom);
        os_free(nhash);
        return -1;
    }
    memcpy(nval, d->val, d->size * sizeof(char*));
    memcpy(nkey, d->key, d->size * sizeof(char*));
    memcpy(ncom, d->comment, d->size * sizeof(char*));
    memcpy(nhash, d->hash, d->size * sizeof(uint32_t));
    os_free(d->val);
    os_free(d->key);
    os_free(d->comment);
    os_free(d->hash);
    d->val = nval;
    d->key = nkey;
    d->comment = ncom;
    d->hash = nhash;
    d->size = nsize;
    return 0;
}

}  // namespace

// Jenkins' one-at-a-time hash with its shifts written as products: 1025 is 1 + 2^10, 9 is 1 + 2^3
// and 32769 is 1 + 2^15, all modulo 2^32. The key "a" gives 0xCA2E9442.
uint32_t dictionary_hash(const char* key) {
    if (key == nullptr) return 0;
    uint32_t h = 0;
    for (const char* p = key; *p != '\0'; p++) {
        // Bytes from 0x80 up are sign-extended, so 0xE9 adds 0xFFFFFFE9. The explicit int8_t makes
        // this the same on platforms where plain char is unsigned.
        h += static_cast<uint32_t>(static_cast<int32_t>(static_cast<int8_t>(*p)));
        h *= 1025u;
        h ^= h >> 6;
    }
    if (key[0] == '\0') return 0;
    h *= 9u;
    h ^= h >> 11;
    h *= 32769u;
    return h;
}

dictionary* dictionary_new(uint64_t size) {
    if (size < k_min_size) size = k_min_size;
    auto* d = static_cast<dictionary*>(os_malloc0(sizeof(dictionary)));
    if (d == nullptr) return nullptr;
    d->size = size;
    d->val = static_cast<char**>(os_calloc(size, sizeof(char*)));
    d->key = static_cast<char**>(os_calloc(size, sizeof(char*)));
    d->comment = static_cast<char**>(os_calloc(size, sizeof(char*)));
    d->hash = static_cast<uint32_t*>(os_calloc(size, sizeof(uint32_t)));
    if (d->val == nullptr || d->key == nullptr || d->comment == nullptr || d->hash == nullptr) {
        // Some arrays may be NULL here; dictionary_del copes with that.
        dictionary_del(d);
        return nullptr;
    }
    return d;
}

void dictionary_del(dictionary* d) {
    if (d == nullptr) return;
    // Entries are walked only when the three text arrays exist. For a dictionary whose creation
    // failed, just the arrays that were made are released.
    for (uint64_t i = 0; d->key != nullptr && d->val != nullptr && d->comment != nullptr && i < d->size; i++) {
        os_free(d->key[i]);
        os_free(d->val[i]);
        os_free(d->comment[i]);
    }
    os_free(d->val);
    os_free(d->key);
    os_free(d->comment);
    os_free(d->hash);
    os_free(d->tail);
    os_free(d);
}

const char* dictionary_get(const dictionary* d, const char* key, const char* def) {
    if (d == nullptr || key == nullptr) return def;
    // The whole key is compared: a key cut short could find another entry.
    int64_t i = find_slot(d, key);
    // A section entry yields its NULL value and not def, so callers that want def for it must test
    // for NULL themselves.
    return i < 0 ? def : d->val[i];
}

int32_t dictionary_has(const dictionary* d, const char* key) {
    return d != nullptr && key != nullptr && find_slot(d, key) >= 0 ? 1 : 0;
}

int32_t dictionary_set(dictionary* d, const char* key, const char* value, const char* comment) {
    if (d == nullptr || key == nullptr) return -1;
    if (d->n > 0) {
        int64_t i = find_slot(d, key);
        if (i >= 0) {
            // Copy first: value may be the very text that is replaced.
            char* nv = nullptr;
            if (value != nullptr && (nv = os_strdup(value)) == nullptr) return -1;
            os_free(d->val[i]);
            d->val[i] = nv;
            return 0;
        }
    }
    if (static_cast<uint64_t>(d->n) >= d->size && grow(d) != 0) return -1;
    // Without earlier removals slot n is the first free one, so entries stay in the order they
    // were added. With holes the search may wrap: with 128 slots full and entry 5 removed, n is
    // 127, slot 127 is taken, and the search goes on from 0 and ends at 5. Since n is below size
    // here, a free slot exists.
    uint64_t slot = static_cast<uint64_t>(d->n);
    for (uint64_t tries = 0; tries < d->size; tries++, slot++) {
        if (slot == d->size) slot = 0;
        if (d->key[slot] == nullptr) break;
    }
    char* k = os_strdup(key);
    char* v = dup_or_null(value);
    char* c = dup_or_null(comment);
    // The slot is written only after all copies succeeded, so a failure leaves no half-filled
    // entry.
    if (k == nullptr || (value != nullptr && v == nullptr) || (comment != nullptr && c == nullptr)) {
        os_free(k);
        os_free(v);
        os_free(c);
        return -1;
    }
    d->key[slot] = k;
    d->val[slot] = v;
    d->comment[slot] = c;
    d->hash[slot] = dictionary_hash(key);
    d->n++;
    return 0;
}

int32_t dictionary_unset(dictionary* d, const char* key) {
    if (d == nullptr || key == nullptr) return -1;
    int64_t i = find_slot(d, key);
    if (i < 0) return -1;
    // The other entries do not move, so a caller may remove entries while it walks the slots by
    // index.
    free_slot(d, static_cast<uint64_t>(i));
    d->n--;
    return 0;
}

int32_t dictionary_secrename(dictionary* d, const char* old_name, const char* new_name) {
    if (d == nullptr || old_name == nullptr || new_name == nullptr) return -2;
    // Both names are cut to 1024 bytes before they are compared or used.
    const std::string oldn(old_name, strnlen(old_name, 1024));
    const std::string newn(new_name, strnlen(new_name, 1024));
    // Giving a section its own name also ends here when its section entry exists.
    if (find_slot(d, newn.c_str()) >= 0) {
        LOG2(LOG2_ERR, LOG_TAG, "nsec=%s exist error\n", newn.c_str());
        return -1;
    }
    // The tab keeps longer names apart: renaming "net" must not touch "network\tport".
    const std::string prefix = oldn + "\t";
    int32_t renamed = 0;
    for (uint64_t i = 0; i < d->size; i++) {
        const char* k = d->key[i];
        if (k == nullptr) continue;
        std::string rest;
        if (oldn == k)
            rest.clear();
        else if (strncmp(k, prefix.c_str(), prefix.size()) == 0)
            rest = k + oldn.size();
        else
            continue;
        // For "net" to "lan", the entry "net" has an empty rest and becomes "lan"; "net\tport" has
        // the rest "\tport" and becomes "lan\tport".
        const std::string nk = newn + rest;
        if (nk.size() >= 4096) continue;  // composed in 4096 bytes: a longer key keeps its name
        char* copy = os_strdup(nk.c_str());
        if (copy == nullptr) return -1;
        os_free(d->key[i]);
        d->key[i] = copy;
        // The stored hash must follow the new key, or find_slot would no longer find the entry.
        d->hash[i] = dictionary_hash(copy);
        renamed++;
    }
    return renamed > 0 ? 0 : -2;
}
