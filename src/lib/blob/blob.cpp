// TLV attribute encoding, message buffer and parser of the zqsd protocol.
#include "blob/blob.h"

#include <cstring>

#include "libpal/basic/pal_mem.h"
#include "libpal/memory/pal_memory.h"

namespace {

// Builds and reads tables of length-prefixed attributes in one contiguous byte buffer.
// blob_buf_init writes an empty root, and the add functions go through blobmsg_new and blob_add,
// which append behind the root's current length and then raise it, so that length is the write
// position. Growing can move the buffer, so attribute pointers taken before an add may dangle
// after it. For received data, blobmsg_parse walks the same layout and runs blobmsg_check_attr on
// candidates before it hands out pointers into the caller's bytes.
constexpr int k_be = 1;  // wire integers are byte-swapped against the host order

const uint8_t* raw(const blob_attr* attr) { return reinterpret_cast<const uint8_t*>(attr); }
uint8_t* raw(blob_attr* attr) { return reinterpret_cast<uint8_t*>(attr); }

uint32_t hdr_word(const blob_attr* attr) { return mem_get_u32(k_be, attr, 0); }

// Keeps the named flag already in the word, so blob_add and blob_buf_init zero the word first.
// Bits of id and len outside their masks are dropped.
void set_hdr(blob_attr* attr, int32_t id, uint32_t len) {
    const uint32_t named = hdr_word(attr) & BLOB_ATTR_EXTENDED;
    mem_set_u32(k_be, attr, 0,
                named | ((static_cast<uint32_t>(id) << BLOB_ATTR_ID_SHIFT) & BLOB_ATTR_ID_MASK) |
                    (len & BLOB_ATTR_LEN_MASK));
}

void set_len(blob_attr* attr, uint32_t len) {
    mem_set_u32(k_be, attr, 0, (hdr_word(attr) & ~BLOB_ATTR_LEN_MASK) | (len & BLOB_ATTR_LEN_MASK));
}

constexpr uint64_t pad4(uint64_t n) { return (n + 3) & ~uint64_t{3}; }

// Appends an attribute of payload bytes behind everything the root holds: header written,
// pad zeroed, root length updated. NULL (buffer unchanged) on failure.
blob_attr* blob_add(blob_buf* buf, int32_t id, uint64_t payload) {
    if (buf->head == nullptr || buf->buf == nullptr) return nullptr;
    const uint64_t offset = blob_pad_len(buf->head);
    const uint64_t attr_len = BLOB_ATTR_HDR_LEN + payload;
    // The limit covers header, data and padding, because the root's 24-bit length has to count
    // them all. Testing payload by itself first means the sum cannot wrap, and end then fits the
    // int32_t passed to the grower.
    if (payload > BLOB_ATTR_LEN_MASK || offset + pad4(attr_len) > BLOB_ATTR_LEN_MASK) return nullptr;
    const uint64_t end = offset + pad4(attr_len);
    if (end > static_cast<uint64_t>(buf->buflen)) {
        const uint64_t missing = end - static_cast<uint64_t>(buf->buflen);
        if (buf->grow == nullptr || !buf->grow(buf, static_cast<int32_t>(missing))) return nullptr;
        // The grower may have moved the block. head is the start of buf, so it is set again, and
        // attr is computed only after this.
        buf->head = reinterpret_cast<blob_attr*>(buf->buf);
        if (end > static_cast<uint64_t>(buf->buflen)) return nullptr;
    }
    auto* attr = reinterpret_cast<blob_attr*>(buf->buf + offset);
    // A reused buffer still holds bytes of the previous message here, and set_hdr would carry over
    // an old named flag.
    mem_set_u32(k_be, attr, 0, 0);
    set_hdr(attr, id, static_cast<uint32_t>(attr_len));
    std::memset(buf->buf + offset + attr_len, 0, pad4(attr_len) - attr_len);
    // Moves the write position. In a fresh table (root length 4) an INT32 named "id" takes a name
    // area of 8 and 4 data bytes: attr_len is 16 and the root length becomes 20, where the next
    // attribute starts.
    set_len(buf->head, static_cast<uint32_t>(end));
    return attr;
}

// A named attribute with room for len data bytes; the name area is written.
blob_attr* blobmsg_new(blob_buf* buf, int32_t type, const char* name, uint64_t len) {
    const size_t namelen = name == nullptr ? 0 : std::strlen(name);
    if (namelen > 0xffff) return nullptr;
    const uint32_t hdrlen = blobmsg_hdrlen(static_cast<uint32_t>(namelen));
    if (len > BLOB_ATTR_LEN_MASK) return nullptr;
    blob_attr* attr = blob_add(buf, type, hdrlen + len);
    if (attr == nullptr) return nullptr;
    // blob_add leaves the attribute unnamed. The flag and the name length must both be in place
    // before blobmsg_data is used, since it derives the data position from them.
    mem_set_u32(k_be, attr, 0, hdr_word(attr) | BLOB_ATTR_EXTENDED);
    uint8_t* p = raw(attr) + BLOB_ATTR_HDR_LEN;
    std::memset(p, 0, hdrlen);
    mem_set_u16(k_be, p, 0, static_cast<uint16_t>(namelen));
    if (namelen > 0) std::memcpy(p + 2, name, namelen);
    return attr;
}

// Data length check of the type table.
bool type_len_ok(int32_t id, const blob_attr* attr) {
    const uint32_t n = blobmsg_data_len(attr);
    switch (id) {
    case BLOBMSG_TYPE_STRING:
        // n >= 1 is tested first so that an empty value does not read the byte before the data.
        // The final NUL lets blobmsg_get_string hand out the bytes as a C string.
        return n >= 1 && static_cast<const uint8_t*>(blobmsg_data(attr))[n - 1] == 0;
    case BLOBMSG_TYPE_INT64: return n == 8;
    case BLOBMSG_TYPE_INT32: return n == 4;
    case BLOBMSG_TYPE_INT16: return n == 2;
    case BLOBMSG_TYPE_INT8: return n == 1;
    default: return true;  // unspecified and binary: any length
    }
}

}  // namespace

uint32_t blob_raw_len(const blob_attr* attr) { return hdr_word(attr) & BLOB_ATTR_LEN_MASK; }
uint32_t blob_pad_len(const blob_attr* attr) { return static_cast<uint32_t>(pad4(blob_raw_len(attr))); }
int32_t blob_id(const blob_attr* attr) {
    return static_cast<int32_t>((hdr_word(attr) & BLOB_ATTR_ID_MASK) >> BLOB_ATTR_ID_SHIFT);
}
bool blob_is_named(const blob_attr* attr) { return (hdr_word(attr) & BLOB_ATTR_EXTENDED) != 0; }
const void* blob_data(const blob_attr* attr) { return raw(attr) + BLOB_ATTR_HDR_LEN; }
uint32_t blob_len(const blob_attr* attr) {
    const uint32_t n = blob_raw_len(attr);
    return n < BLOB_ATTR_HDR_LEN ? 0 : n - BLOB_ATTR_HDR_LEN;
}

uint16_t blobmsg_namelen(const blob_attr* attr) {
    // Two bytes must exist for the length. Its value is not compared with the attribute's size
    // here; blobmsg_check_attr does that.
    if (!blob_is_named(attr) || blob_len(attr) < 2) return 0;
    return mem_get_u16(k_be, raw(attr), BLOB_ATTR_HDR_LEN);
}
const char* blobmsg_name(const blob_attr* attr) {
    if (!blob_is_named(attr) || blob_len(attr) < 2) return "";
    return reinterpret_cast<const char*>(raw(attr) + BLOB_ATTR_HDR_LEN + 2);
}
// Two length bytes, the name and its NUL, rounded up to 4: name lengths 0 and 1 give 4, 2 to 5
// give 8.
uint32_t blobmsg_hdrlen(uint32_t namelen) { return (namelen + 6) & ~3u; }

const void* blobmsg_data(const blob_attr* attr) {
    const uint8_t* p = raw(attr) + BLOB_ATTR_HDR_LEN;
    if (blob_is_named(attr)) p += blobmsg_hdrlen(blobmsg_namelen(attr));
    return p;
}
void* blobmsg_data(blob_attr* attr) {
    return const_cast<void*>(blobmsg_data(static_cast<const blob_attr*>(attr)));
}
uint32_t blobmsg_data_len(const blob_attr* attr) {
    const uint64_t start = static_cast<const uint8_t*>(blobmsg_data(attr)) - raw(attr);
    const uint64_t len = blob_raw_len(attr);
    return len > start ? static_cast<uint32_t>(len - start) : 0;
}
// Reads 8 bytes without looking at type or length. A blobmsg_parse policy entry of type INT64
// guarantees them; an entry of type 0 does not.
int64_t blobmsg_get_u64(const blob_attr* attr) {
    return static_cast<int64_t>(mem_get_u64(k_be, blobmsg_data(attr), 0));
}
int32_t blobmsg_get_u32(const blob_attr* attr) {
    return static_cast<int32_t>(mem_get_u32(k_be, blobmsg_data(attr), 0));
}
const char* blobmsg_get_string(const blob_attr* attr) {
    return static_cast<const char*>(blobmsg_data(attr));
}

// Adds more than was asked for: 255 missing bytes give 256, 256 give 512. The fields change only
// after the reallocation succeeded.
bool blob_buf_grow_default(blob_buf* buf, int32_t missing) {
    if (missing <= 0) return true;
    const int64_t delta = (static_cast<int64_t>(missing) / 256) * 256 + 256;
    const int64_t n = static_cast<int64_t>(buf->buflen) + delta;
    if (n > 0x7fffffff) return false;
    auto* p = static_cast<uint8_t*>(os_realloc(buf->buf, static_cast<uint64_t>(n)));
    if (p == nullptr) return false;
    std::memset(p + buf->buflen, 0, static_cast<size_t>(delta));
    buf->buf = p;
    buf->buflen = static_cast<int32_t>(n);
    return true;
}

// The fields are read before they are set, so a new blob_buf has to start zeroed. An existing
// block is kept and only the root is rewritten, to length 4, which drops the previous message
// without freeing memory.
int blob_buf_init(blob_buf* buf, int32_t id) {
    if (buf->grow == nullptr) buf->grow = blob_buf_grow_default;
    if (buf->buf == nullptr || buf->buflen < static_cast<int32_t>(BLOB_ATTR_HDR_LEN)) {
        const int32_t missing = static_cast<int32_t>(BLOB_ATTR_HDR_LEN) - (buf->buf == nullptr ? 0 : buf->buflen);
        if (!buf->grow(buf, missing) || buf->buf == nullptr) return -1;
    }
    buf->head = reinterpret_cast<blob_attr*>(buf->buf);
    mem_set_u32(k_be, buf->head, 0, 0);
    set_hdr(buf->head, id, BLOB_ATTR_HDR_LEN);
    return 0;
}

// grow stays installed. Adds fail on the NULL head until blob_buf_init runs again.
void blob_buf_free(blob_buf* buf) {
    os_free(buf->buf);
    buf->buf = nullptr;
    buf->head = nullptr;
    buf->buflen = 0;
}

// data must not point into this same buffer, because blobmsg_new may move it before the copy.
int blobmsg_add_field(blob_buf* buf, int32_t type, const char* name, const void* data, uint64_t len) {
    blob_attr* attr = blobmsg_new(buf, type, name, len);
    if (attr == nullptr) return -1;
    if (len > 0) std::memcpy(blobmsg_data(attr), data, len);
    return 0;
}

int blobmsg_add_u64(blob_buf* buf, const char* name, uint64_t value) {
    uint8_t be[8];
    mem_set_u64(k_be, be, 0, value);
    return blobmsg_add_field(buf, BLOBMSG_TYPE_INT64, name, be, sizeof(be));
}

int blobmsg_add_u32(blob_buf* buf, const char* name, uint32_t value) {
    uint8_t be[4];
    mem_set_u32(k_be, be, 0, value);
    return blobmsg_add_field(buf, BLOBMSG_TYPE_INT32, name, be, sizeof(be));
}

int blobmsg_add_string(blob_buf* buf, const char* name, const char* text) {
    if (text == nullptr) text = "";
    return blobmsg_add_field(buf, BLOBMSG_TYPE_STRING, name, text, std::strlen(text) + 1);
}

// The reserved bytes are not cleared and may hold parts of an earlier message, so the caller has
// to write all it commits.
blob_attr* blobmsg_reserve_data(blob_buf* buf, const char* name, uint64_t len, void** data) {
    blob_attr* attr = blobmsg_new(buf, BLOBMSG_TYPE_BINARY, name, len);
    if (attr == nullptr) return nullptr;
    if (data != nullptr) *data = blobmsg_data(attr);
    return attr;
}

// Lowers both lengths without moving data. A 4-character name puts the data at 12; with 100 bytes
// reserved at offset 4 and 5 used, the attribute shrinks from 112 to 17, 3 bytes are zeroed and
// the root ends at 24.
int blobmsg_commit_data(blob_buf* buf, blob_attr* attr, uint64_t used) {
    if (buf->head == nullptr || attr == nullptr) return -1;
    const uint8_t* root = buf->buf;
    const uint64_t offset = raw(attr) - root;
    const uint32_t old_len = blob_raw_len(attr);
    // Only the last attribute of the table can shrink.
    if (offset + pad4(old_len) != blob_pad_len(buf->head)) return -1;
    const uint64_t start = static_cast<const uint8_t*>(blobmsg_data(attr)) - raw(attr);
    if (used > old_len - start) return -1;
    const uint64_t new_len = start + used;
    set_len(attr, static_cast<uint32_t>(new_len));
    std::memset(raw(attr) + new_len, 0, pad4(new_len) - new_len);
    set_len(buf->head, static_cast<uint32_t>(offset + pad4(new_len)));
    return 0;
}

bool blobmsg_check_attr(const blob_attr* attr, bool name_required) {
    const uint32_t len = blob_raw_len(attr);
    if (len < BLOB_ATTR_HDR_LEN + 2) return false;
    if (!blob_is_named(attr)) {
        if (name_required) return false;
    } else {
        const uint32_t namelen = blobmsg_namelen(attr);
        if (name_required && namelen == 0) return false;
        // Header 4, length 2, the name and its NUL make namelen + 7. Passing this puts the byte
        // tested next inside the attribute.
        if (namelen + 7 > len) return false;
        if (raw(attr)[BLOB_ATTR_HDR_LEN + 2 + namelen] != 0) return false;
        // The data begins inside the attribute.
        if (BLOB_ATTR_HDR_LEN + blobmsg_hdrlen(namelen) > len) return false;
    }
    const int32_t id = blob_id(attr);
    if (id > BLOBMSG_TYPE_LAST) return false;
    if (id == BLOBMSG_TYPE_ARRAY || id == BLOBMSG_TYPE_TABLE) return true;
    return type_len_ok(id, attr);
}

int blobmsg_parse(const blobmsg_policy* policy, int count, const blob_attr** result,
                  const void* data, int64_t len) {
    if (count <= 0) return 0;
    uint8_t plen[256];
    // The length table has 256 slots. Results past it are set to NULL, but no attribute is matched
    // to them.
    const int n = count > 256 ? 256 : count;
    for (int i = 0; i < count; i++) result[i] = nullptr;
    for (int i = 0; i < n; i++) {
        plen[i] = policy[i].name == nullptr ? 0 : static_cast<uint8_t>(std::strlen(policy[i].name));
    }
    const auto* p = static_cast<const uint8_t*>(data);
    int64_t rem = len;
    while (rem >= static_cast<int64_t>(BLOB_ATTR_HDR_LEN)) {
        const auto* attr = reinterpret_cast<const blob_attr*>(p);
        const uint32_t rlen = blob_raw_len(attr);
        // A length inside the header itself can never be walked over: a data error.
        if (rlen > 0 && rlen < BLOB_ATTR_HDR_LEN) return -1;
        const int64_t pad = blob_pad_len(attr);
        // A zero length, or an attribute whose padded size runs past the data, ends the walk; the
        // results so far are kept and the return value is still 0.
        if (pad == 0 || pad > rem) break;
        const int32_t id = blob_id(attr);
        // The name length is read only when the attribute holds it.
        const bool named = blob_is_named(attr) && rlen >= BLOB_ATTR_HDR_LEN + 2;
        const uint32_t namelen = named ? blobmsg_namelen(attr) : 0;
        for (int i = 0; i < n; i++) {
            if (policy[i].name == nullptr) continue;
            if (policy[i].type != BLOBMSG_TYPE_UNSPEC && policy[i].type != id) continue;
            if (!named || namelen != plen[i]) continue;
            // Runs before the names are compared, because memcmp needs the name to lie inside the
            // attribute. A malformed attribute therefore fails the table even when only its type
            // and name length match an entry.
            if (!blobmsg_check_attr(attr, true)) return -1;
            // The first match wins, and one attribute may fill several entries.
            if (result[i] == nullptr && std::memcmp(blobmsg_name(attr), policy[i].name, plen[i]) == 0)
                result[i] = attr;
        }
        p += pad;
        rem -= pad;
    }
    return 0;
}
