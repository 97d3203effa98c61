// Shared libraries through the system loader.
#include "libpal/env/pal_env.h"

#include <dlfcn.h>
#include <cstdio>

#include "libpal/basic/pal_err.h"
#include "liblog/log2.h"

// Loads shared libraries and finds their symbols through the dl functions. os_dlopen2 also keeps
// the loader's reason for a failure in a per-thread buffer, which os_dlopen2_error returns.
#define LOG_TAG "pal"

void* os_dlopen(const char* name)
{
    chk_assert(name, nullptr);
    // RTLD_LAZY puts off resolving functions until their first call, so a missing one may not show
    // here.
    return dlopen(name, RTLD_LAZY);
}

void* os_dlsym(void* h, const char* name)
{
    chk_assert(h && name, nullptr);
    return dlsym(h, name);
}

int32_t os_dlclose(void* h)
{
    chk_assert(h, -1);
    return dlclose(h) == 0 ? 0 : -1;
}

namespace {
thread_local char t_dl_error[512];
}

// The text is empty until a load fails on this thread, and a later success does not clear it.
const char* os_dlopen2_error()
{
    return t_dl_error;
}

void* os_dlopen2(const char* path)
{
    log_verb("dll=%s\n", path != nullptr ? path : "");
    void* h = os_dlopen(path);
    if (h == nullptr && path != nullptr) {
        // The loader tells its reason through dlerror(), not errno.
        const char* why = dlerror();
        // Copied before anything else runs, since dlerror() reports an error once and its text may
        // be overwritten.
        snprintf(t_dl_error, sizeof(t_dl_error), "%s", why != nullptr ? why : "");
        log_verb("os_dlopen %s error: %s\n", path, why != nullptr ? why : "");
    }
    return h;
}
