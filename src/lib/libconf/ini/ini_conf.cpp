// The ini driver of the configuration layer: names ending in .ini, .zqi, .inf, .cfg or .dat,
// loaded into a dictionary and saved back with a byte-order mark.
#define LOG_TAG "conf"

#include <cstdio>
#include <cstring>
#include <string>

#include "libconf/ini/ini.h"
#include "libpal/basic/pal_mem.h"
#include "libpal/os/pal_file.h"
#include "libpal/string/pal_path.h"
#include "libpal/string/pal_str.h"
#include "libpal/vfile/pal_vfile.h"
#include "liblog/log2.h"

namespace {

ini_conf* ini_of(void* h) { return static_cast<ini_conf*>(h); }

// Takes over d, freeing it on failure, so callers need no cleanup of their own. The path is
// copied; NULL marks a handle made from text, which ini_conf_save refuses.
ini_conf* ini_new(const char* path, dictionary* d) {
    auto* c = static_cast<ini_conf*>(os_malloc0(sizeof(ini_conf)));
    if (c == nullptr) {
        dictionary_del(d);
        return nullptr;
    }
    c->dict = d;
    if (path != nullptr && (c->path = os_strdup(path)) == nullptr) {
        dictionary_del(d);
        os_free(c);
        return nullptr;
    }
    return c;
}

// section + tab + key, or false when it does not fit the lookup buffer.
bool entry_key(const char* section, const char* key, std::string& out) {
    if (section == nullptr || key == nullptr) return false;
    char buf[8192];
    // The tab and the closing NUL need room too, so section and key together may have at most 8190
    // bytes.
    if (strlen(section) + 1 + strlen(key) >= sizeof(buf)) return false;
    const int n = str_sprintf_s(buf, sizeof(buf), "%s\t%s", section, key);
    if (n < 0 || static_cast<size_t>(n) >= sizeof(buf)) return false;
    out.assign(buf, static_cast<size_t>(n));
    return true;
}

// Lists section names when section is NULL, otherwise the keys of that section. The caller owns
// the vector; a NULL dictionary gives one without names.
str_vector* names(const dictionary* d, const char* section) {
    str_vector* v = str_vector_new(STR_VEC_COPY | STR_VEC_SKIP_EMPTY | STR_VEC_UNIQUE);
    if (v == nullptr || d == nullptr) return v;
    const size_t sl = section != nullptr ? strlen(section) : 0;
    for (uint64_t i = 0; i < d->size; i++) {
        const char* k = d->key[i];
        if (k == nullptr) continue;
        if (section == nullptr) {
            // Only section entries have no tab, so "net" is listed and "net\tport" is not. A
            // section that has keys but no entry of its own does not show up.
            if (strchr(k, '\t') == nullptr) str_vector_push_back(v, k);
        } else if (strncmp(k, section, sl) == 0 && k[sl] == '\t') {
            // Skips the section and the tab: "net\tport" gives "port".
            str_vector_push_back(v, k + sl + 1);
        }
    }
    return v;
}

}  // namespace

int32_t ini_conf_probe(const char* name) {
    // The matcher's result is turned round, since a probe reports a match as 0.
    return name != nullptr && pl_glob_match_list_icase(name, "*.ini|*.zqi|*.inf|*.cfg|*.dat") ? 0 : 1;
}

void* ini_conf_open(const char* path, int32_t create) {
    if (path == nullptr) return nullptr;
    if (os_file_exist(path) < 0) {
        if (create == 0) {
            fprintf(stderr, "iniparser: cannot open %s\n", path);
            return nullptr;
        }
        // Creates the empty file and closes it, so that a new file then goes through the same
        // loader as an existing one. The mode "w+" would empty a file, which is why this is
        // reached only when none was found.
        vfile* f = zqfile_fopen(path, "w+");
        if (f == nullptr) {
            fprintf(stderr, "iniparser: cannot open %s\n", path);
            return nullptr;
        }
        zqfile_close(f);
    }
    dictionary* d = iniparser_load(path);
    if (d == nullptr) return nullptr;
    return ini_new(path, d);
}

void* ini_conf_open_str(const char* text) {
    dictionary* d = iniparser_load_str(text);
    if (d == nullptr) return nullptr;
    return ini_new(nullptr, d);
}

void ini_conf_free(void* h) {
    ini_conf* c = ini_of(h);
    if (c == nullptr) return;
    dictionary_del(c->dict);
    os_free(c->path);
    os_free(c);
}

const char* ini_conf_get(void* h, const char* section, const char* key, const char* def) {
    ini_conf* c = ini_of(h);
    std::string k;
    // A name too long for entry_key reads as absent, too.
    if (c == nullptr || !entry_key(section, key, k)) return def;
    // A key without a value (a section entry, or one set to NULL) reads as absent.
    const char* v = dictionary_get(c->dict, k.c_str(), nullptr);
    return v != nullptr ? v : def;
}

int32_t ini_conf_set(void* h, const char* section, const char* key, const char* value) {
    ini_conf* c = ini_of(h);
    std::string k;
    // A tab in the section would make entries ambiguous: section "a\tb" with key "c" composes the
    // same text as section "a" with key "b\tc".
    if (c == nullptr || !entry_key(section, key, k) || strchr(section, '\t') != nullptr) return -1;
    // The section entry is made before its first key, because ini_conf_sections lists only such
    // entries. If this fails, the key is not set.
    if (dictionary_has(c->dict, section) == 0 && dictionary_set(c->dict, section, nullptr, nullptr) != 0) return -1;
    return dictionary_set(c->dict, k.c_str(), value, nullptr);
}

str_vector* ini_conf_sections(void* h) {
    ini_conf* c = ini_of(h);
    return names(c != nullptr ? c->dict : nullptr, nullptr);
}

str_vector* ini_conf_keys(void* h, const char* section) {
    ini_conf* c = ini_of(h);
    // NULL is turned into the empty section here, because names() would take NULL as a request for
    // the section names.
    return names(c != nullptr ? c->dict : nullptr, section != nullptr ? section : "");
}

int32_t ini_conf_del_section(void* h, const char* section) {
    ini_conf* c = ini_of(h);
    if (c == nullptr || section == nullptr) return -2;
    dictionary* d = c->dict;
    const size_t sl = strlen(section);
    int32_t removed = 0;
    for (uint64_t i = 0; i < d->size; i++) {
        const char* k = d->key[i];
        // After an equal prefix the next character must end the name or be the tab: "net" removes
        // "net" and "net\tport" but leaves "network\tport".
        if (k == nullptr || strncmp(k, section, sl) != 0 || (k[sl] != '\0' && k[sl] != '\t')) continue;
        // dictionary_unset frees the slot's key text, so it is given a copy instead of a pointer
        // into the slot.
        const std::string copy(k);
        if (dictionary_unset(d, copy.c_str()) == 0) removed++;
    }
    return removed > 0 ? 0 : -2;
}

int32_t ini_conf_del_key(void* h, const char* section, const char* key) {
    ini_conf* c = ini_of(h);
    std::string k;
    if (c == nullptr || !entry_key(section, key, k)) return -1;
    return dictionary_unset(c->dict, k.c_str());
}

int32_t ini_conf_rename_section(void* h, const char* old_name, const char* new_name) {
    ini_conf* c = ini_of(h);
    if (c == nullptr) return -2;
    // NULL names are handled there and give -2.
    return dictionary_secrename(c->dict, old_name, new_name);
}

int32_t ini_conf_rename_key(void* h, const char* section, const char* old_key, const char* new_key) {
    LOG2(LOG2_WARN, LOG_TAG, "noimpl\n");
    return 0;
}

int32_t ini_conf_dump(void* h) {
    ini_conf* c = ini_of(h);
    if (c == nullptr) return -1;
    char* text = iniparser_format(c->dict);
    if (text == nullptr) return -1;
    fputs(text, stdout);
    fflush(stdout);
    os_free(text);
    return 0;
}

int32_t ini_conf_save(void* h) {
    ini_conf* c = ini_of(h);
    if (c == nullptr || c->path == nullptr) return -1;
    char* text = iniparser_format(c->dict);
    if (text == nullptr) return -1;
    // A file that would not load again is not written.
    if (!iniparser_lines_fit(text)) {
        LOG2(LOG2_ERR, LOG_TAG, "save [%s]: a line is too long to load again\n", c->path);
        os_free(text);
        return -1;
    }
    // Opening with "w+" empties the file, so the text is built and checked before this point; a
    // failure up to here leaves the old content in place.
    vfile* f = zqfile_fopen(c->path, "w+");
    if (f == nullptr) {
        LOG2(LOG2_DBG | LOG2_ERRNO, LOG_TAG, "fopen [%s] err: ", c->path);
        os_free(text);
        return -1;
    }
    const size_t n = strlen(text);
    // The three bytes are the UTF-8 byte-order mark.
    bool ok = zqfile_fwrite("\xEF\xBB\xBF", 1, 3, f) == 3;
    // An empty dictionary text is valid and leaves a file with only the mark.
    ok = ok && (n == 0 || zqfile_fwrite(text, 1, n, f) == n);
    // Flush and close stand left of the && so that they run even after a failed write; otherwise
    // the file would stay open. Once ok is false it stays false.
    ok = zqfile_fflush(f) == 0 && ok;
    ok = zqfile_close(f) == 0 && ok;
    os_free(text);
    if (!ok) LOG2(LOG2_ERR | LOG2_ERRNO, LOG_TAG, "write [%s] err: ", c->path);
    return ok ? 0 : -1;
}

const conf_drv* ini_conf_drv_get() {
    // The table is static, so the registry and each conf_ctx can keep its address for the whole
    // run.
    static const conf_drv drv = {
        .id = 0,
        .probe = ini_conf_probe,
        .open = ini_conf_open,
        .open_str = ini_conf_open_str,
        .free = ini_conf_free,
        .get = ini_conf_get,
        .set = ini_conf_set,
        .sections = ini_conf_sections,
        .keys = ini_conf_keys,
        .del_section = ini_conf_del_section,
        .del_key = ini_conf_del_key,
        .rename_section = ini_conf_rename_section,
        .rename_key = ini_conf_rename_key,
        .dump = ini_conf_dump,
        .save = ini_conf_save,
    };
    return &drv;
}
