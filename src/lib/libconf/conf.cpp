// Configuration layer: the driver registry (filled with the ini driver on the first load), the
// handle and its typed lookups, and the logger's configuration reader.
#define LOG_TAG "conf"

#include <cstring>
#include <mutex>

#include "libconf/conf.h"
#include "libconf/ini/ini.h"
#include "libpal/basic/pal_err.h"
#include "libpal/basic/pal_mem.h"
#include "libpal/os/pal_file.h"
#include "libpal/string/pal_str.h"
#include "liblog/log2.h"

namespace {

// The registry has four slots; a NULL slot is free, and the lookups below skip it.
constexpr int k_slots = 4;
const conf_drv* g_drivers[k_slots] = {};
std::once_flag g_drivers_once;

// Runs its body once even when several threads load at the same time. The break matters: without
// it the ini driver would fill every free slot.
void drivers_init() {
    std::call_once(g_drivers_once, [] {
        for (auto& slot : g_drivers) {
            if (slot == nullptr) {
                slot = ini_conf_drv_get();
                break;
            }
        }
    });
}

// Takes over handle: when the context cannot be allocated, the driver frees it here, so callers
// can pass the result of open or open_str straight in. A NULL handle, meaning the load failed,
// simply gives NULL.
conf_ctx* ctx_new(void* handle, const conf_drv* drv) {
    if (handle == nullptr) return nullptr;
    auto* ctx = static_cast<conf_ctx*>(os_malloc0(sizeof(conf_ctx)));
    if (ctx == nullptr) {
        drv->free(handle);
        return nullptr;
    }
    ctx->handle = handle;
    ctx->drv = drv;
    return ctx;
}

// ---- the logger's reader ----

void* log_conf_load(const char* type, const char* path_or_text) {
    // For this type the second argument is the ini text itself, not a path; 0 is the id of the ini
    // driver.
    if (type != nullptr && strcmp(type, "ini_str") == 0) return conf_load_str(path_or_text, 0);
    // zqdd.ini is optional: a missing file is no error and prints nothing.
    if (path_or_text == nullptr || os_file_exist(path_or_text) < 0) return nullptr;
    return conf_load(path_or_text);
}

// A NULL conf, as left by a skipped file, reads as a configuration without values.
const char* log_conf_get(void* conf, const char* section, const char* key) {
    return conf_get_str(static_cast<conf_ctx*>(conf), section, key, nullptr);
}

void log_conf_free(void* conf) { conf_free(static_cast<conf_ctx*>(conf)); }

const log2_conf_ops g_log_ops = {
    .load = log_conf_load,
    .get_str = log_conf_get,
    .free = log_conf_free,
};

}  // namespace

conf_ctx* conf_load(const char* name) { return conf_load_imp(name, 0); }

conf_ctx* conf_load_imp(const char* name, int32_t create) {
    chk_assert(name != NULL, nullptr);
    drivers_init();
    for (const conf_drv* drv : g_drivers) {
        // A probe result of 0 means a match. The first matching driver decides: if its open fails,
        // the result is NULL and no later driver is tried.
        if (drv == nullptr || drv->probe(name) != 0) continue;
        return ctx_new(drv->open(name, create), drv);
    }
    return nullptr;
}

conf_ctx* conf_load_str(const char* text, int32_t drv_id) {
    drivers_init();
    for (const conf_drv* drv : g_drivers) {
        if (drv == nullptr || drv->id != drv_id) continue;
        return ctx_new(drv->open_str(text), drv);
    }
    return nullptr;
}

void conf_free(conf_ctx* ctx) {
    if (ctx == nullptr) return;
    // The driver's handle goes first, because the driver pointer is read from ctx. Strings
    // returned by conf_get_str belong to that handle and end with it.
    ctx->drv->free(ctx->handle);
    os_free(ctx);
}

const char* conf_get_str(conf_ctx* ctx, const char* section, const char* key, const char* def) {
    if (ctx == nullptr) return def;
    return ctx->drv->get(ctx->handle, section, key, def);
}

int32_t conf_get_int(conf_ctx* ctx, const char* section, const char* key, int32_t def) {
    static const char k_absent[] = "NOT_EXIST_VAL_!!!";
    const char* v = conf_get_str(ctx, section, key, k_absent);
    // The marker text tells an absent key from a stored value, so a stored "0" gives 0 and not
    // def.
    if (v == nullptr || strcmp(v, k_absent) == 0) return def;
    return str_atoi(v);
}

int32_t conf_has_section(conf_ctx* ctx, const char* section) {
    if (ctx == nullptr || section == nullptr) return 0;
    // The vector belongs to this function, so the loop ends through its condition instead of
    // returning early, and the delete is always reached.
    str_vector* v = ctx->drv->sections(ctx->handle);
    if (v == nullptr) return 0;
    int32_t found = 0;
    for (uint64_t i = 0; i < v->count && found == 0; i++) found = strcmp(v->items[i], section) == 0 ? 1 : 0;
    str_vector_delete(v);
    return found;
}

void conf_log2_install() { log2_set_conf_ops(&g_log_ops); }
