// TLV tables of the zqsd protocol: the attribute encoding (big-endian header word with named
// flag, type id and 24-bit length; optional name area; data padded to 4 bytes), the growable
// message buffer that builds one table, and the policy-driven parser that picks named fields
// out of a received table without copying.
#pragma once

#include <cstdint>

// Type ids.
enum : int32_t {
    BLOBMSG_TYPE_UNSPEC = 0,
    BLOBMSG_TYPE_ARRAY = 1,
    BLOBMSG_TYPE_TABLE = 2,
    BLOBMSG_TYPE_BINARY = 3,
    BLOBMSG_TYPE_STRING = 4,
    BLOBMSG_TYPE_INT64 = 5,
    BLOBMSG_TYPE_INT32 = 6,
    BLOBMSG_TYPE_INT16 = 7,
    BLOBMSG_TYPE_INT8 = 8,
    BLOBMSG_TYPE_LAST = 8,
};

inline constexpr uint32_t BLOB_ATTR_ID_SHIFT = 24;
inline constexpr uint32_t BLOB_ATTR_ID_MASK = 0x7f000000;
inline constexpr uint32_t BLOB_ATTR_LEN_MASK = 0x00ffffff;
inline constexpr uint32_t BLOB_ATTR_EXTENDED = 0x80000000;  // named flag
inline constexpr uint32_t BLOB_ATTR_HDR_LEN = 4;

// An attribute on the wire. Only its start is named here; every field is read and written
// through the accessors below (the bytes are big-endian and may be unaligned).
struct blob_attr;

struct blob_buf;
// Grows the buffer by at least missing bytes; true on success.
using blob_grow_fn = bool (*)(blob_buf* buf, int32_t missing);

// One message being built; reused for every request of a session.
struct blob_buf {
    blob_attr* head;    // the root attribute (the start of buf)
    blob_grow_fn grow;  // installed by blob_buf_init when NULL
    int32_t buflen;     // bytes allocated
    uint8_t* buf;       // owned; NULL before the first init and after free
};

struct blobmsg_policy {
    const char* name;  // NULL: the entry is skipped
    int32_t type;      // 0 matches every type
};

// ---- accessors ----

uint32_t blob_raw_len(const blob_attr* attr);  // the length field
uint32_t blob_pad_len(const blob_attr* attr);  // (length + 3) & ~3
int32_t blob_id(const blob_attr* attr);
bool blob_is_named(const blob_attr* attr);
// The bytes behind the 4-byte header (the name area of a named attribute comes first).
const void* blob_data(const blob_attr* attr);
uint32_t blob_len(const blob_attr* attr);  // length - 4 (0 for a shorter length)
// Name length and name of a named attribute (0 / "" otherwise).
uint16_t blobmsg_namelen(const blob_attr* attr);
const char* blobmsg_name(const blob_attr* attr);
uint32_t blobmsg_hdrlen(uint32_t namelen);  // size of the name area: (namelen + 6) & ~3
// Data of an attribute: behind the name area when named, else behind the header.
const void* blobmsg_data(const blob_attr* attr);
void* blobmsg_data(blob_attr* attr);
uint32_t blobmsg_data_len(const blob_attr* attr);
int64_t blobmsg_get_u64(const blob_attr* attr);
int32_t blobmsg_get_u32(const blob_attr* attr);
const char* blobmsg_get_string(const blob_attr* attr);

// ---- building ----

// Starts a new message with a root attribute of type id; 0, or -1 when growing failed.
int blob_buf_init(blob_buf* buf, int32_t id);
void blob_buf_free(blob_buf* buf);
// The default grower: (missing / 256) * 256 + 256 more bytes, zeroed.
bool blob_buf_grow_default(blob_buf* buf, int32_t missing);
// Appends a named attribute with a copy of len data bytes; 0, or -1 (no memory, a table that
// would pass 0xFFFFFF bytes, a name over 0xFFFF bytes); the buffer is unchanged on failure.
int blobmsg_add_field(blob_buf* buf, int32_t type, const char* name, const void* data, uint64_t len);
int blobmsg_add_u64(blob_buf* buf, const char* name, uint64_t value);
int blobmsg_add_u32(blob_buf* buf, const char* name, uint32_t value);
// The text with its NUL.
int blobmsg_add_string(blob_buf* buf, const char* name, const char* text);
// A binary attribute with room for len bytes; *data receives where to write them. NULL on
// failure (buffer unchanged). The pointers stay valid until the next add.
blob_attr* blobmsg_reserve_data(blob_buf* buf, const char* name, uint64_t len, void** data);
// Shrinks the last reserved attribute to used bytes (not more than reserved); 0 or -1.
int blobmsg_commit_data(blob_buf* buf, blob_attr* attr, uint64_t used);

// ---- parsing ----

// Checks one attribute: its name area and data lie inside it, a name is present when required,
// and the data length fits the type. true when valid.
bool blobmsg_check_attr(const blob_attr* attr, bool name_required);
// Fills result[0..count) with the first attribute of each policy entry's name and type found in
// data (the root's data, len bytes). 0, or -1 when a candidate attribute fails its check or an
// attribute's length is 1 to 3.
int blobmsg_parse(const blobmsg_policy* policy, int count, const blob_attr** result,
                  const void* data, int64_t len);
