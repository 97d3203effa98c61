// Internal to the block layer: the volume-by-number step of bd_open2s (query parameter vol_idx)
// and the partition reader's name opener. Not part of the layer's public interface.
#pragma once

#include <cstdint>

#include "libblock/block.h"
#include "libpal/basic/pal_err.h"
#include "libpart/part.h"

// Values of bd_dev::window.
enum : uint8_t {
    BD_WINDOW_NONE = 0,
    BD_WINDOW_OFFSET = 1,  // sector_off only: the window runs to the end of the device
    BD_WINDOW_VOLUME = 2,  // a volume of the partition table: the window has a fixed end
};

// The vol_idx of a name: 0 when absent or empty. A value that is not an int32 number fails
// with -2 and e filled: a mistyped volume number must never select the whole device.
int32_t bd_vol_idx_get(const char* name, int32_t* vol_idx, errp* e);

// Reads the partition table of the device the caller's name names (without its vol_idx and
// sector_off, through the same kind of open as the device itself) and gives volume vol_idx's
// absolute byte range. 0, or -2 with e filled: status -2 with the partition reader's text, or
// the open's own error when the device cannot be opened at all.
int32_t bd_vol_lookup(const char* name, int32_t oflag, int32_t vol_idx, void* data, libpart_range* vol,
                      errp* e);

// Sets the window of an opened device to the volume moved by the device offset of sector_off:
// start = volume start + dev_off, size = the volume size clipped to the device's end. 0, or -1
// with dev->errp filled.
int32_t bd_vol_window(bd_dev* dev, const libpart_range* vol, int64_t dev_off);

// Installs the name opener of the partition reader (libpart_get by name); bd_init calls it.
void bd_vol_init();
