// Pattern writer: fills byte ranges of a target with one byte value or with random data, for
// the clear (wipe) job. The buffer is prepared once and written over and over; only random data
// is regenerated per write. The writer never changes its own buffer otherwise: the write
// callback receives it read-only, so every chunk carries the pattern.
#pragma once

#include <cstdint>

struct errp;

// Positional write: bytes written, or < 0 on error.
using pwritex_write_fn = int64_t (*)(void* user, const void* buf, uint64_t len, uint64_t offset);
// Fills the error record from the target's own last error.
using pwritex_vperror_fn = int32_t (*)(void* user, errp* e);

inline constexpr int32_t PWRITEX_FILL_RANDOM = 256;

struct pwritex_ctx {
    int32_t fill;                // 0..255 a byte value, 256 random data
    void* user;                  // passed to write; the os_file when write is NULL
    uint8_t* buffer;             // the prepared data
    uint64_t buffer_len;
    pwritex_write_fn write;      // NULL: os_file_pwrit
    pwritex_vperror_fn vperror;  // fills errp after a failed write callback
    struct errp* errp;           // error record to fill
};

// A zeroed writer record (NULL without memory) and its release (buffer included; NULL allowed).
pwritex_ctx* pwritex_new();
void pwritex_free(pwritex_ctx* ctx);
// Prepares a buffer of len bytes for fill: 0, or -1 with status -8 in errp (the record then
// has no buffer) or -2 for a fill outside 0..256 or a length of 0.
int32_t pwritex_init(pwritex_ctx* ctx, void* user, int32_t fill, uint64_t len);
// Writes the pattern over [offset, offset + len): the bytes written (fewer after a short
// write), or -1 with errp filled.
int64_t pwritex_exec(pwritex_ctx* ctx, uint64_t offset, uint64_t len);
