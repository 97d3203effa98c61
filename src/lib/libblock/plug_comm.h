// Plug-in drivers: image back ends written against a small call table (comm_plugin) instead of
// the block driver interface. One set of generic driver operations turns such a table into a
// driver; the table is the driver record's user_data.
#pragma once

#include <cstdint>

#include "libblock/block.h"

struct comm_plugin {
    uint32_t kind;  // layout of the table: 1, the in-process table below
    bd_drv* drv;    // the driver record (its name goes into the information text)
    // Plug-in handle, or NULL with e filled.
    void* (*open)(const char* path, int32_t oflag, void* data, errp* e, const char* given);
    int32_t (*close)(void* h);
    int64_t (*size)(void* h);
    int32_t (*sector_size)(void* h);
    int32_t (*get_kind)(void* h);  // optional: NULL means kind 6 (fixed size)
    int64_t (*read)(void* h, void* buf, uint64_t len, int64_t offset);
    int64_t (*write)(void* h, const void* buf, uint64_t len, int64_t offset);
    int32_t (*sync)(void* h);        // optional
    int32_t (*is_volatile)(void* h); // optional: 1 when the data ends with the handle
};

// The generic driver operations (bdrv_open ... bdrv_ioctl of a plug-in driver record; the size
// is the block layer's bd_drv_fsize).
void* comm_plugin_open(const char* path, bd_open_args* args);
int comm_plugin_close(void* handle);
int64_t comm_plugin_read(bd_dev* dev, void* handle, int64_t offset, void* buf, uint64_t len);
int64_t comm_plugin_write(bd_dev* dev, void* handle, int64_t offset, const void* buf, uint64_t len);
int64_t comm_plugin_ioctl(bd_dev* dev, void* handle, int32_t code, void* arg, int64_t arg_len);
// Frees a driver record of the dynamic list together with its table (nothing creates such
// records in this build).
void comm_plugin_drv_free(bd_drv* drv);

// The driver record of a plug-in: its type, name and probe, the generic operations, no packed
// ones, and the call table as user_data.
constexpr bd_drv comm_plugin_record(uint32_t type, const char* name, int (*probe)(const char*, int32_t, void*),
                                    comm_plugin* table) {
    return bd_drv{
        .type = type,
        .user_data = table,
        .name = name,
        .bdrv_probe = probe,
        .bdrv_open = comm_plugin_open,
        .bdrv_close = comm_plugin_close,
        .bdrv_read = comm_plugin_read,
        .bdrv_readz = nullptr,
        .bdrv_write = comm_plugin_write,
        .bdrv_writez = nullptr,
        .bdrv_size = bd_drv_fsize,
        .bdrv_ioctl = comm_plugin_ioctl,
    };
}
