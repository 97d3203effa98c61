// Read cursor over a text held in memory, shared by the drivers that serve one (a caller's
// string, a finished command's output).
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>

struct vfile_text_cursor {
    const char* text;
    int64_t pos;
    int64_t len;
};

// A position before the start (or one that overflows) is refused and the position kept;
// an unknown whence leaves the position where it is.
inline int64_t vfile_text_seek(vfile_text_cursor* c, int64_t offset, int whence)
{
    int64_t base = 0;
    switch (whence) {
    case 0:
        base = 0;
        break;
    case 1:
        base = c->pos;
        break;
    case 2:
        base = c->len;
        break;
    default:
        return c->pos;
    }
    int64_t pos = 0;
    if (__builtin_add_overflow(base, offset, &pos) || pos < 0)
        return -1;
    c->pos = pos;
    return pos;
}

inline int64_t vfile_text_read(vfile_text_cursor* c, void* buf, uint64_t len)
{
    if (c->pos >= c->len)
        return 0;
    const uint64_t n = std::min<uint64_t>(len, static_cast<uint64_t>(c->len - c->pos));
    std::memcpy(buf, c->text + c->pos, n);
    c->pos += static_cast<int64_t>(n);
    return static_cast<int64_t>(n);
}
