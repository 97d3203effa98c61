// The ini format: its dictionary (entries in slots, with the comment lines before each), the
// loader of ini text, the save format and the ini driver of the configuration layer.
#pragma once

#include <cstdint>

#include "libconf/conf.h"

// Largest file or text the loader accepts.
inline constexpr uint64_t INI_MAX_INPUT = 1024 * 1024;

// Entries: a section is the key "name" with a NULL value; a key is "section\tkey" with its
// value. Keys before any section belong to the empty section ("\tkey"). A slot whose key is
// NULL is free.
struct dictionary {
    int32_t n;        // entries in use
    uint64_t size;    // slots (128 at creation, doubled when full)
    char** val;
    char** key;
    char** comment;   // comment and blank lines before the entry, each with its "\n"; or NULL
    uint32_t* hash;
    char* tail;       // comment and blank lines after the last entry, or NULL
};

uint32_t dictionary_hash(const char* key);
dictionary* dictionary_new(uint64_t size);
void dictionary_del(dictionary* d);
// The value of the key (NULL for a section entry), or def when absent.
const char* dictionary_get(const dictionary* d, const char* key, const char* def);
// 1 when an entry of exactly this key exists.
int32_t dictionary_has(const dictionary* d, const char* key);
// Sets the key to a copy of value (may be NULL); a new entry also takes a copy of comment, an
// existing one keeps its own. 0, or -1 (NULL arguments, no memory).
int32_t dictionary_set(dictionary* d, const char* key, const char* value, const char* comment);
// Removes the entry; 0, or -1 when absent.
int32_t dictionary_unset(dictionary* d, const char* key);
// Renames a section and its keys; 0, -1 when the new name exists, -2 when nothing was renamed.
int32_t dictionary_secrename(dictionary* d, const char* old_name, const char* new_name);

// Loaders; NULL after a message on standard error (cannot open, not a regular file, larger
// than INI_MAX_INPUT, a NUL byte, a line too long, no memory).
dictionary* iniparser_load(const char* path);
dictionary* iniparser_load_str(const char* text);
// The bytes of an ini text (they may hold anything); what the other loaders end in.
dictionary* iniparser_load_buf(const char* data, uint64_t len, const char* shown);

// The save format of the dictionary (without the byte-order mark).
char* iniparser_format(const dictionary* d);  // free with os_free; NULL when out of memory
// True when every line of a saved text is short enough to load again (the save format adds a
// few characters to some lines: quotes, " = ").
bool iniparser_lines_fit(const char* text);

// The ini driver's handle.
struct ini_conf {
    char* path;  // NULL for a handle made from text
    dictionary* dict;
};

int32_t ini_conf_probe(const char* name);
void* ini_conf_open(const char* path, int32_t create);
void* ini_conf_open_str(const char* text);
void ini_conf_free(void* h);
const char* ini_conf_get(void* h, const char* section, const char* key, const char* def);
int32_t ini_conf_set(void* h, const char* section, const char* key, const char* value);
str_vector* ini_conf_sections(void* h);
str_vector* ini_conf_keys(void* h, const char* section);
int32_t ini_conf_del_section(void* h, const char* section);
int32_t ini_conf_del_key(void* h, const char* section, const char* key);
int32_t ini_conf_rename_section(void* h, const char* old_name, const char* new_name);
int32_t ini_conf_rename_key(void* h, const char* section, const char* old_key, const char* new_key);
int32_t ini_conf_dump(void* h);
// Writes the byte-order mark and the save format to the handle's path; 0, or -1 (no path, the
// open, a write, the flush or the close failed).
int32_t ini_conf_save(void* h);
const conf_drv* ini_conf_drv_get();
