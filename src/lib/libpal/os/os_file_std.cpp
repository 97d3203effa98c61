// The process's standard-stream files, opened once at platform start-up and kept in the
// locked open-file list until shut-down.
#define LOG_TAG "pal"

#include <atomic>

#include "libpal/basic/pal_err.h"
#include "libpal/memory/pal_memory.h"
#include "libpal/os/pal_file.h"
#include "liblog/log2.h"

namespace {

// Opens the three standard streams through the file layer and hands them out by index from atomic
// slots. Opened files also go into a shared list, which shut-down walks first; the slots then give
// up whatever the list did not hold. Until pl_std_files_init has run, lookups return NULL.
std::atomic<os_file*> g_std_files[3];
mem_ptr_array g_open_files;
std::atomic<bool> g_open_files_live{false};

const char* const k_std_names[3] = {"/dev/stdin", "/dev/stdout", "/dev/stderr"};
const uint32_t k_std_flags[3] = {OS_FILE_RDONLY, OS_FILE_WRONLY, OS_FILE_WRONLY};

}  // namespace

int32_t pl_std_files_init() {
    if (!g_open_files_live.load()) {
        g_open_files = mem_ptr_array{};
        g_open_files.locked = 1;
        if (mem_ptr_array_init(&g_open_files) == 0) g_open_files_live.store(true);
    }
    for (int i = 0; i < 3; ++i) {
        // A repeated call keeps open streams and retries only the missing ones.
        if (g_std_files[i].load() != nullptr) continue;
        os_file* f = os_file_open(k_std_names[i], k_std_flags[i]);
        if (f == nullptr) continue;
        g_std_files[i].store(f);
        if (g_open_files_live.load()) mem_ptr_array_push(&g_open_files, f);
    }
    return 0;
}

void pl_std_files_exit() {
    if (g_open_files_live.load()) {
        for (uint64_t i = 0; i < g_open_files.count; ++i) {
            auto* f = static_cast<os_file*>(g_open_files.items[i]);
            if (f == nullptr) continue;
            // The slot is emptied before the close, so lookups stop returning the file and the
            // later loop does not close it twice.
            for (auto& s : g_std_files) {
                os_file* expected = f;
                s.compare_exchange_strong(expected, nullptr);
            }
            os_file_close(f);
            g_open_files.items[i] = nullptr;
        }
    }
    // Catches files that were opened while the list was not live.
    for (auto& s : g_std_files) {
        os_file* f = s.exchange(nullptr);
        if (f != nullptr) os_file_close(f);
    }
    if (g_open_files_live.exchange(false)) mem_ptr_array_destroy(&g_open_files);
}

os_file* pl_std_files_get(int32_t idx) {
    if (idx < 0 || idx > 2) return nullptr;
    return g_std_files[idx].load();
}
