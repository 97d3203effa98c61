// Configuration files behind one handle: a driver table per format (the ini driver is the only
// one), loading by name or from text, and typed lookups.
#pragma once

#include <cstdint>

#include "libpal/string/str_map.h"

// Operations of a configuration format on its own handle.
struct conf_drv {
    int32_t id;  // number used by conf_load_str (the ini driver is 0)
    int32_t (*probe)(const char* name);  // 0: the driver takes a file of this name
    void* (*open)(const char* name, int32_t create);
    void* (*open_str)(const char* text);
    void (*free)(void* h);
    // The value (owned by the handle), or def when the key is absent or has no value.
    const char* (*get)(void* h, const char* section, const char* key, const char* def);
    int32_t (*set)(void* h, const char* section, const char* key, const char* value);
    str_vector* (*sections)(void* h);  // free with str_vector_delete
    str_vector* (*keys)(void* h, const char* section);
    int32_t (*del_section)(void* h, const char* section);
    int32_t (*del_key)(void* h, const char* section, const char* key);
    int32_t (*rename_section)(void* h, const char* old_name, const char* new_name);
    int32_t (*rename_key)(void* h, const char* section, const char* old_key, const char* new_key);
    int32_t (*dump)(void* h);
    int32_t (*save)(void* h);
};

struct conf_ctx {
    void* handle;        // the driver's handle
    const conf_drv* drv; // the driver that made it
};

// Loads a file by name with the first driver whose probe takes it; NULL when none does (no
// message) or the file cannot be loaded (the loader's message on standard error).
conf_ctx* conf_load(const char* name);
conf_ctx* conf_load_imp(const char* name, int32_t create);
// Loads a text with the driver of that id.
conf_ctx* conf_load_str(const char* text, int32_t drv_id);
void conf_free(conf_ctx* ctx);
// The value (valid until conf_free) or def when the key is absent or has no value.
const char* conf_get_str(conf_ctx* ctx, const char* section, const char* key, const char* def);
// The value as a decimal integer (str_atoi), or def when the key is absent or has no value.
int32_t conf_get_int(conf_ctx* ctx, const char* section, const char* key, int32_t def);
// 1 when the configuration has a section of exactly this name, else 0.
int32_t conf_has_section(conf_ctx* ctx, const char* section);

// Puts the ini reader behind the logger's configuration seam (section "log" of zqdd.ini). The
// program calls it before log2_init; a file that does not exist is skipped without a message.
void conf_log2_install();
