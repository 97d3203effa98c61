// Growable text buffer and bounded line buffer.
#define LOG_TAG "pal"

#include "libpal/string/str_buf.h"

#include <cstring>
#include <strings.h>

#include "liblog/log2.h"
#include "libpal/basic/pal_err.h"
#include "libpal/basic/pal_mem.h"

namespace {

constexpr uint64_t k_initial_capacity = 4096;
// Below this capacity a block grows fourfold, from here on twofold: 4096, 16384, 65536, 131072.
constexpr uint64_t k_fast_growth_limit = 0x10000;

// len is not set here, so the empty state relies on os_malloc0 returning zeroed memory.
str_buf* buf_make(uint32_t wipe)
{
    auto* b = static_cast<str_buf*>(os_malloc0(sizeof(str_buf)));
    if (b == nullptr)
        return nullptr;
    b->data = static_cast<char*>(os_malloc0(k_initial_capacity));
    if (b->data == nullptr) {
        os_free(b);
        return nullptr;
    }
    b->capacity = k_initial_capacity;
    b->wipe = wipe;
    return b;
}

// Makes room for n more bytes and the terminator. The old text stays intact on failure.
int buf_reserve(str_buf* b, uint64_t n)
{
    // Rules out a wrap of len + n + 1 before the sum is formed.
    if (n > UINT64_MAX - b->len - 1)
        return -1;
    uint64_t need = b->len + n + 1;
    if (need <= b->capacity)
        return 0;
    uint64_t cap = b->capacity < 1 ? 1 : b->capacity;
    // Runs on while cap equals need, so a grown block has at least one spare byte. With 4000 bytes
    // held and 200 to add, need is 4201 and cap goes from 4096 to 16384.
    while (cap <= need) {
        uint64_t factor = cap < k_fast_growth_limit ? 4 : 2;
        if (cap > UINT64_MAX / factor)
            return -1;
        cap *= factor;
    }
    char* data;
    if (b->wipe) {
        // A secret must not stay behind in a block handed back to the allocator.
        data = static_cast<char*>(os_malloc(cap));
        if (data == nullptr)
            return -1;
        memcpy(data, b->data, b->capacity);
        // Has to come after the copy and before the free. os_realloc is avoided on this path
        // because it could release the old block with the text still in it.
        explicit_bzero(b->data, b->capacity);
        os_free(b->data);
    } else {
        data = static_cast<char*>(os_realloc(b->data, cap));
        if (data == nullptr)
            return -1;
    }
    // Clears just the added part, so that bytes beyond the text stay zero.
    memset(data + b->capacity, 0, cap - b->capacity);
    b->data = data;
    b->capacity = cap;
    return 0;
}

}  // namespace

str_buf* str_buf_new()
{
    return buf_make(0);
}

str_buf* str_buf_new_wipe()
{
    return buf_make(1);
}

void str_buf_free(str_buf* b)
{
    if (b == nullptr)
        return;
    if (b->wipe) {
        str_buf_wipe_free(b);
        return;
    }
    os_free(b->data);
    os_free(b);
}

// Wipes whatever the wipe flag says, over the full capacity and not only the current text.
void str_buf_wipe_free(str_buf* b)
{
    if (b == nullptr)
        return;
    if (b->data != nullptr)
        explicit_bzero(b->data, b->capacity);
    os_free(b->data);
    os_free(b);
}

// The record is gone afterwards in either case, so b must not be used again. The text is handed
// over unwiped, even from a buffer made for secrets.
char* str_buf_detach(str_buf* b)
{
    if (b == nullptr)
        return nullptr;
    char* text = b->data;
    bool empty = b->len == 0;
    os_free(b);
    if (empty) {
        os_free(text);
        return nullptr;
    }
    return text;
}

// The block and its capacity are kept for reuse; pointers from str_buf_get stay valid but now see
// an empty text.
void str_buf_clear(str_buf* b)
{
    if (b == nullptr)
        return;
    // Zeroing the old text keeps "bytes beyond the text are zero" and leaves no secret behind.
    if (b->wipe)
        explicit_bzero(b->data, b->len + 1);
    else
        memset(b->data, 0, b->len + 1);
    if (b->capacity >= 2)
        b->data[1] = '\0';
    b->len = 0;
}

// Points into the buffer, so a later add that grows the block, or a free, makes the result
// invalid.
char* str_buf_get(str_buf* b)
{
    if (b == nullptr || b->len == 0)
        return nullptr;
    return b->data;
}

// bytes must not point into the buffer's own block, since making room may move that block before
// the copy. The length is explicit, so NUL bytes can be stored.
int str_buf_add(str_buf* b, const void* bytes, uint64_t n)
{
    if (n == 0)
        return 0;
    if (b == nullptr || bytes == nullptr)
        return -1;
    if (buf_reserve(b, n) != 0)
        return -1;
    memcpy(b->data + b->len, bytes, n);
    b->len += n;
    b->data[b->len] = '\0';
    return 0;
}

// A null text counts as nothing to add and succeeds, even without a buffer.
int str_buf_add_str(str_buf* b, const char* text)
{
    if (text == nullptr)
        return 0;
    return str_buf_add(b, text, strlen(text));
}

int str_buf_add_chr(str_buf* b, char c)
{
    return str_buf_add(b, &c, 1);
}

// An empty buffer has no tail to compare, so c is added to it.
int str_buf_add_chr_not_exist_tail(str_buf* b, char c)
{
    if (b == nullptr)
        return -1;
    if (b->len > 0 && b->data[b->len - 1] == c)
        return 0;
    return str_buf_add_chr(b, c);
}

// Formats into a temporary block first, so a formatting failure leaves the buffer as it was.
// Success returns the number of characters added, not 0.
int str_buf_vprintf(str_buf* b, const char* fmt, va_list ap)
{
    if (b == nullptr || fmt == nullptr)
        return -1;
    char* text = nullptr;
    int n = os_vasprintf(&text, fmt, ap);
    if (n < 0 || text == nullptr) {
        os_free(text);
        return -1;
    }
    int rc = n;
    if (n > 0 && str_buf_add(b, text, static_cast<uint64_t>(n)) != 0)
        rc = -1;
    // The temporary block holds the same secret as the buffer, so it is wiped before it is freed.
    if (b->wipe)
        explicit_bzero(text, static_cast<size_t>(n));
    os_free(text);
    return rc;
}

int str_buf_printf(str_buf* b, const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int rc = str_buf_vprintf(b, fmt, ap);
    va_end(ap);
    return rc;
}

void str_log_buf_init(str_log_buf* lb, char* buf, uint64_t size)
{
    lb->buf = buf;
    lb->size = size;
    lb->used = 0;
    if (buf != nullptr && size > 0)
        buf[0] = '\0';
}

int str_log_buf_add(str_log_buf* lb, const char* text)
{
    if (lb->buf == nullptr || lb->size == 0 || text == nullptr)
        return -1;
    uint64_t n = strlen(text);
    if (lb->used + n + 1 > lb->size) {
        // Drop whole lines from the front until at least n bytes are free.
        uint64_t cut = 0;
        // With size 10, "ab\ncd\n" held and 4 bytes to add, the first line gives cut = 3, which is
        // too little, and the second gives 6.
        while (cut < n) {
            auto* nl = static_cast<char*>(memchr(lb->buf + cut, '\n', lb->used - cut));
            // Only cut has moved so far, so giving up for want of a further complete line leaves
            // the buffer unchanged.
            if (nl == nullptr)
                return -1;
            cut = static_cast<uint64_t>(nl - lb->buf) + 1;
        }
        memmove(lb->buf, lb->buf + cut, lb->used - cut);
        lb->used -= cut;
        lb->buf[lb->used] = '\0';
        if (lb->used + n + 1 > lb->size)
            return -1;
    }
    memcpy(lb->buf + lb->used, text, n + 1);
    lb->used += n;
    return 0;
}
