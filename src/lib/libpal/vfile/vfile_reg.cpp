// Registry of the virtual-file drivers: fixed numbers, one table each.
#define LOG_TAG "pal"

#include <atomic>
#include <cstdint>

#include "libpal/vfile/pal_vfile.h"

namespace {

// Maps driver numbers to their operation tables. Registering stores a pointer with release order
// and lookup loads it with acquire, so a thread that sees a table also sees its contents. Tables
// are not copied and must stay alive; registering a number again replaces its table.
struct vfile_drv_row {
    int32_t id;
    std::atomic<const vfile_drv*> table;
};

// In registration order; the closing row (-1) never matches a lookup.
vfile_drv_row g_drv_rows[] = {
    {VFILE_DRV_FILE, {nullptr}}, {VFILE_DRV_TMP, {nullptr}}, {VFILE_DRV_STR, {nullptr}},
    {VFILE_DRV_CMD, {nullptr}},  {VFILE_DRV_FD, {nullptr}},  {-1, {nullptr}},
};
constexpr int32_t k_rows = static_cast<int32_t>(sizeof(g_drv_rows) / sizeof(g_drv_rows[0]));

vfile_drv_row* row_find(int32_t id)
{
    if (id < 0)
        return nullptr;
    // The row at index id is tried first; the scan below covers numbers whose row stands
    // elsewhere.
    if (id < k_rows && g_drv_rows[id].id == id)
        return &g_drv_rows[id];
    for (auto& row : g_drv_rows) {
        if (row.id == id)
            return &row;
    }
    return nullptr;
}

}  // namespace

const vfile_drv* zqfile_drv_get(int32_t drv)
{
    const vfile_drv_row* row = row_find(drv);
    return row != nullptr ? row->table.load(std::memory_order_acquire) : nullptr;
}

int32_t zqfile_drv_register(int32_t drv, const vfile_drv* table)
{
    vfile_drv_row* row = row_find(drv);
    if (row == nullptr || table == nullptr)
        return -1;
    row->table.store(table, std::memory_order_release);
    return 0;
}
