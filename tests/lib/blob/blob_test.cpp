// TLV tables: the wire examples through both codecs (this library and the test server's own),
// the buffer's growth and failure rules, and the parser's policy walk and checks.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "blob/blob.h"
#include "support/zqsd_server.h"

namespace {

// Copies the whole message out of the buffer, from the root header through the trailing padding,
// since blob_pad_len rounds the root's length up to the alignment. The copy stays valid when the
// buffer later grows or is freed.
std::string bytes_of(const blob_buf& b) {
    return std::string(reinterpret_cast<const char*>(b.buf), blob_pad_len(b.head));
}

// Turns hex text into bytes, two digits at a time. Spaces may stand only between pairs, and every
// byte needs both digits, because p moves on by two: "86 0A" gives the bytes 0x86 and 0x0A.
std::string unhex(const char* h) {
    std::string s;
    for (const char* p = h; *p != '\0';) {
        if (*p == ' ') {
            ++p;
            continue;
        }
        s.push_back(static_cast<char>(std::stoi(std::string(p, 2), nullptr, 16)));
        p += 2;
    }
    return s;
}

// A buffer with an open root table that frees itself at the end of the scope. The constructor uses
// EXPECT because the ASSERT macros cannot be used in constructors.
struct built {
    blob_buf b{};
    built() { EXPECT_EQ(blob_buf_init(&b, BLOBMSG_TYPE_TABLE), 0); }
    ~built() { blob_buf_free(&b); }
    // Drops the 4-byte root header, so the result can be compared directly with what the server's
    // encode_field or unhex gives.
    std::string fields() const { return bytes_of(b).substr(4); }
};

// Parses a table's data without its root header. The slots of out follow the order of the policy,
// not of the message, and are cleared first so nothing from an earlier call remains. A filled slot
// points into root_data, which must therefore outlive out.
int parse(const std::string& root_data, const std::vector<blobmsg_policy>& pol, std::vector<const blob_attr*>* out) {
    out->assign(pol.size(), nullptr);
    return blobmsg_parse(pol.data(), static_cast<int>(pol.size()), out->data(), root_data.data(),
                         static_cast<int64_t>(root_data.size()));
}

// The field layouts: each example built by this library and by the test server's codec, both
// compared with the expected bytes, and read back by both parsers.
TEST(BlobWire, FieldExamplesThroughBothCodecs) {
    // The second to fourth bytes of an example are the attribute's length: header, name area and
    // data, but not the final padding. For "param" that is 4 + 8 + 1 = 13 (0x0D), while 16 bytes
    // are written; "abcdef" has 4 + 12 + 3 = 19 (0x13) and takes 20.
    struct wire_case {
        const char* what;
        int type;
        const char* name;
        // Raw payload, integers high byte first. Literals holding NULs are given with an explicit
        // length, as the string would otherwise end at the first one.
        std::string data;
        const char* hex;
    } cases[] = {
        {"int32 len=1", BLOBMSG_TYPE_INT32, "len", std::string("\0\0\0\1", 4),
         "86 00 00 10 00 03 6C 65 6E 00 00 00 00 00 00 01"},
        {"int64 fd=5 (two-letter name, area 8)", BLOBMSG_TYPE_INT64, "fd", std::string("\0\0\0\0\0\0\0\5", 8),
         "85 00 00 14 00 02 66 64 00 00 00 00 00 00 00 00 00 00 00 05"},
        {"string empty text (NUL alone, padded)", BLOBMSG_TYPE_STRING, "param", std::string("\0", 1),
         "84 00 00 0D 00 05 70 61 72 61 6D 00 00 00 00 00"},
        {"binary of 0 bytes (one-letter name, area 4)", BLOBMSG_TYPE_BINARY, "d", "",
         "83 00 00 08 00 01 64 00"},
        {"binary of 3 bytes (six-letter name, area 12)", BLOBMSG_TYPE_BINARY, "abcdef", "xyz",
         "83 00 00 13 00 06 61 62 63 64 65 66 00 00 00 00 78 79 7A 00"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        built b;
        ASSERT_EQ(blobmsg_add_field(&b.b, c.type, c.name, c.data.data(), c.data.size()), 0);
        const std::string want = unhex(c.hex);
        EXPECT_EQ(zqsrv::hex(b.fields()), zqsrv::hex(want));
        EXPECT_EQ(zqsrv::hex(zqsrv::encode_field({c.name, c.type, c.data})), zqsrv::hex(want));
        // Root header: type 2, not named, length 4 + the padded field.
        EXPECT_EQ(zqsrv::hex(bytes_of(b.b).substr(0, 4)),
                  zqsrv::hex(unhex(("02 00 00 " + zqsrv::hex(std::string(1, static_cast<char>(4 + want.size())))).c_str())));
        // Back through the server's decoder.
        std::vector<zqsrv::field> fs;
        std::string why;
        ASSERT_TRUE(zqsrv::decode_fields(reinterpret_cast<const uint8_t*>(want.data()), want.size(), &fs, &why)) << why;
        ASSERT_EQ(fs.size(), 1u);
        EXPECT_EQ(fs[0].name, c.name);
        EXPECT_EQ(fs[0].data, c.data);
        // And through this library's parser.
        std::vector<const blob_attr*> out;
        ASSERT_EQ(parse(want, {{c.name, c.type}}, &out), 0);
        ASSERT_NE(out[0], nullptr);
        // The length leaves out the padding but counts a string's NUL, so the "param" case
        // compares one byte and the empty binary compares none.
        EXPECT_EQ(std::string(static_cast<const char*>(blobmsg_data(out[0])), blobmsg_data_len(out[0])), c.data);
    }
}

// The name area holds a 2-byte length, the name and its NUL, rounded up to a multiple of 4. Five
// letters need 2 + 5 + 1 = 8 and fit exactly; six need 9 and take 12.
TEST(BlobWire, NameAreaSizes) {
    const struct {
        unsigned from, to, area;
    } rows[] = {{1, 1, 4}, {2, 5, 8}, {6, 9, 12}};
    for (const auto& r : rows)
        for (unsigned n = r.from; n <= r.to; n++) {
            SCOPED_TRACE(n);
            EXPECT_EQ(blobmsg_hdrlen(n), r.area);
            const std::string name(n, 'n');
            built b;
            ASSERT_EQ(blobmsg_add_u32(&b.b, name.c_str(), 7), 0);
            // The first field starts at offset 4, behind the root header. Its length is the
            // attribute header, the name area and the 4-byte value, so a six-letter name gives 4 +
            // 12 + 4 = 20.
            EXPECT_EQ(blob_raw_len(reinterpret_cast<const blob_attr*>(b.b.buf + 4)), 4 + r.area + 4);
            EXPECT_EQ(zqsrv::encode_field(zqsrv::f_i32(name, 7)), b.fields());
        }
}

// The root length counts its own header, so a table without fields has length 4. Parsing no data
// succeeds and leaves the slots null: a missing field is for the caller to notice, not a parse
// error.
TEST(BlobWire, EmptyTable) {
    built b;
    EXPECT_EQ(zqsrv::hex(bytes_of(b.b)), "02000004");
    EXPECT_EQ(zqsrv::encode_table({}), bytes_of(b.b));
    std::vector<const blob_attr*> out;
    EXPECT_EQ(parse("", {{"errno", BLOBMSG_TYPE_INT32}, {"errno_str", BLOBMSG_TYPE_STRING}}, &out), 0);
    EXPECT_EQ(out[0], nullptr);
    EXPECT_EQ(out[1], nullptr);
}

// A request built here reads back field by field on the server side, and a reply the server
// encodes parses here, with the typed accessors.
TEST(BlobWire, RequestAndReplyRoundTrip) {
    built b;
    // Eight different bytes, so a swapped or dropped byte changes the value read back.
    ASSERT_EQ(blobmsg_add_u64(&b.b, "fd", 0x0102030405060708ull), 0);
    // The wire holds only the 32 bits; the server reads them as signed, so 0xfffffffe comes back
    // as -2.
    ASSERT_EQ(blobmsg_add_u32(&b.b, "len", 0xfffffffe), 0);
    ASSERT_EQ(blobmsg_add_string(&b.b, "path", "/a/b.img"), 0);
    std::vector<zqsrv::field> fs;
    std::string why;
    const std::string f = b.fields();
    ASSERT_TRUE(zqsrv::decode_fields(reinterpret_cast<const uint8_t*>(f.data()), f.size(), &fs, &why)) << why;
    ASSERT_EQ(fs.size(), 3u);
    EXPECT_EQ(zqsrv::as_int(fs[0]), 0x0102030405060708ll);
    EXPECT_EQ(zqsrv::as_int(fs[1]), -2);
    EXPECT_EQ(zqsrv::as_str(fs[2]), "/a/b.img");

    const std::string reply = zqsrv::encode_table({zqsrv::f_i32("errno", -102), zqsrv::f_str("errno_str", "File not found."),
                                                   zqsrv::f_i64("offset", -5), zqsrv::f_bin("data", std::string("\0\1", 2))});
    std::vector<const blob_attr*> out;
    const std::string root_data = reply.substr(4);  // the results point into it
    ASSERT_EQ(parse(root_data, {{"errno", BLOBMSG_TYPE_INT32}, {"errno_str", BLOBMSG_TYPE_STRING},
                                      {"offset", BLOBMSG_TYPE_INT64}, {"data", BLOBMSG_TYPE_BINARY}}, &out), 0);
    EXPECT_EQ(blobmsg_get_u32(out[0]), -102);
    EXPECT_STREQ(blobmsg_get_string(out[1]), "File not found.");
    EXPECT_EQ(blobmsg_get_u64(out[2]), -5);
    // The data begins with a NUL, so only the stored length can tell its size.
    EXPECT_EQ(blobmsg_data_len(out[3]), 2u);
}

// ---- the parser's walk ----

TEST(BlobParse, PolicyCases) {
    using zqsrv::encode_field;
    const zqsrv::field len1 = zqsrv::f_i32("len", 1), len2 = zqsrv::f_i32("len", 2);
    // The name differs from "len" but has the same length, which is enough for its data length to
    // be checked against the policy's type. The six-letter field below matches no entry's name
    // length and escapes that check.
    const zqsrv::field wide_other{"abc", BLOBMSG_TYPE_INT32, std::string(8, '\0')};  // int32 of 8 bytes
    const zqsrv::field wide_long{"abcdef", BLOBMSG_TYPE_INT32, std::string(8, '\0')};
    // No data at all, not even the NUL; f_str below adds the terminator and so makes a valid empty
    // text.
    const zqsrv::field str0{"s", BLOBMSG_TYPE_STRING, ""};
    const zqsrv::field str_empty = zqsrv::f_str("s", "");
    std::string name_past_end = encode_field(zqsrv::f_i32("len", 3));
    // Bytes 4 and 5 hold the name length, high byte first, so this turns 3 into 9. The name area
    // then takes 12 bytes and ends at byte 16, leaving no data, and the byte where the NUL belongs
    // holds the value's 3. The policy name in this case has nine letters so that the entry is
    // considered.
    name_past_end[5] = 9;  // name length 9 in a 16-byte attribute
    // A name whose NUL fits but whose name area ends behind the attribute: data would start
    // outside it.
    const std::string data_outside = unhex("86 00 00 0A 00 03 6C 65 6E 00 00 00");
    // The fields found and value count only when ret is 0. The value is read as an int32, so a
    // case that fills a slot must use an int32 field.
    struct parse_case {
        const char* what;
        std::string data;
        std::vector<blobmsg_policy> pol;
        int ret;
        int found;  // index of the slot expected filled, -1 none
        int32_t value;
    } cases[] = {
        {"two len fields: the first wins", encode_field(len1) + encode_field(len2), {{"len", BLOBMSG_TYPE_INT32}}, 0, 0, 1},
        {"same name length and type, bad data length: the whole parse fails",
         encode_field(wide_other) + encode_field(len1), {{"len", BLOBMSG_TYPE_INT32}}, -1, -1, 0},
        {"bad data length, a name length no entry has: skipped",
         encode_field(wide_long) + encode_field(len1), {{"len", BLOBMSG_TYPE_INT32}}, 0, 0, 1},
        {"length 0 ends the walk with the fields seen so far",
         encode_field(len1) + std::string(4, '\0') + encode_field(zqsrv::f_i32("fd", 3)),
         {{"len", BLOBMSG_TYPE_INT32}, {"fd", BLOBMSG_TYPE_INT32}}, 0, 0, 1},
        {"attribute claiming more than remains ends the walk", encode_field(len1).substr(0, 12), {{"len", BLOBMSG_TYPE_INT32}}, 0, -1, 0},
        {"attribute length 1 is a data error", unhex("86 00 00 01") + encode_field(len1), {{"len", BLOBMSG_TYPE_INT32}}, -1, -1, 0},
        {"attribute length 3 is a data error", unhex("86 00 00 03") + encode_field(len1), {{"len", BLOBMSG_TYPE_INT32}}, -1, -1, 0},
        {"a name running past its attribute", name_past_end, {{"lenxxxxxx", BLOBMSG_TYPE_INT32}}, -1, -1, 0},
        {"data start outside the attribute", data_outside, {{"len", BLOBMSG_TYPE_INT32}}, -1, -1, 0},
        {"string of data length 0 fails", encode_field(str0), {{"s", BLOBMSG_TYPE_STRING}}, -1, -1, 0},
        {"type 0 in the policy matches any type", encode_field(len2), {{"len", BLOBMSG_TYPE_UNSPEC}}, 0, 0, 2},
        {"entry without a name is skipped", encode_field(len2), {{nullptr, BLOBMSG_TYPE_INT32}, {"len", BLOBMSG_TYPE_INT32}}, 0, 1, 2},
        {"type above 8 fails", encode_field({"len", 9, std::string(4, '\0')}), {{"len", BLOBMSG_TYPE_UNSPEC}}, -1, -1, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<const blob_attr*> out;
        EXPECT_EQ(parse(c.data, c.pol, &out), c.ret);
        // What a failed parse leaves in the slots is not part of the contract tested here.
        if (c.ret != 0) continue;
        // Checking the unfilled slots too shows where the walk stopped: "fd" behind the zero
        // length must stay null. An entry without a name still keeps its slot, so "len" after it
        // lands in slot 1.
        for (size_t i = 0; i < out.size(); i++) {
            if (static_cast<int>(i) == c.found) {
                ASSERT_NE(out[i], nullptr);
                EXPECT_EQ(blobmsg_get_u32(out[i]), c.value);
            } else {
                EXPECT_EQ(out[i], nullptr) << i;
            }
        }
    }
    // The empty text is a valid string.
    std::vector<const blob_attr*> out;
    // Kept in a variable because out[0] points into it.
    const std::string empty_text = encode_field(str_empty);
    ASSERT_EQ(parse(empty_text, {{"s", BLOBMSG_TYPE_STRING}}, &out), 0);
    ASSERT_NE(out[0], nullptr);
    EXPECT_STREQ(blobmsg_get_string(out[0]), "");
}

// ---- the buffer ----

TEST(BlobBuf, DefaultGrowthSteps) {
    // Growth is missing / 256 + 1 steps of 256 bytes, so an exact multiple takes one step more:
    // 255 gives 256, but 256 gives 512.
    const struct {
        int32_t missing, grows_by;
    } rows[] = {{1, 256}, {255, 256}, {256, 512}, {300, 512}, {600, 768}};
    for (const auto& r : rows) {
        // Starts without an allocation, so buflen afterwards is the growth itself.
        blob_buf b{};
        ASSERT_TRUE(blob_buf_grow_default(&b, r.missing));
        EXPECT_EQ(b.buflen, r.grows_by) << r.missing;
        blob_buf_free(&b);
    }
    // A field whose end lies 300 bytes past the allocation grows it by 512.
    built b;
    const int32_t before = b.b.buflen;
    // Subtracts the root header, the field header and the 8-byte area of "data", then adds 300.
    // With 256 bytes allocated this is 540 bytes of data, ending at 556.
    const uint64_t data_len = static_cast<uint64_t>(before) - 4 - 4 - 8 + 300;
    std::string data(data_len, 'q');
    ASSERT_EQ(blobmsg_add_field(&b.b, BLOBMSG_TYPE_BINARY, "data", data.data(), data.size()), 0);
    EXPECT_EQ(b.b.buflen, before + 512);
    EXPECT_EQ(blob_raw_len(b.b.head), 4 + 4 + 8 + data_len);
}

// A grow hook that always fails and leaves the buffer alone, so any add that needs more room must
// fail.
bool refuse_growth(blob_buf*, int32_t) { return false; }

TEST(BlobBuf, FailedAddsLeaveTheBufferAsItWas) {
    built b;
    ASSERT_EQ(blobmsg_add_u32(&b.b, "len", 1), 0);
    const std::string before = bytes_of(b.b);
    const int32_t cap = b.b.buflen;
    // A table that would pass 0xFFFFFF bytes is refused before anything is written.
    std::string big(0xfffff0, 'b');
    // The field alone would still fit a 24-bit length, at 0xfffff0 + 12 = 0xfffffc. Together with
    // the root header and the 16 bytes of "len" the table reaches 0x1000010, so the check has to
    // cover the total.
    EXPECT_EQ(blobmsg_add_field(&b.b, BLOBMSG_TYPE_BINARY, "data", big.data(), big.size()), -1);
    EXPECT_EQ(bytes_of(b.b), before);
    void* p = nullptr;
    EXPECT_EQ(blobmsg_reserve_data(&b.b, "data", 0x1000000, &p), nullptr);
    // Growth refused.
    b.b.grow = refuse_growth;
    // As much data as the whole allocation cannot fit beside the headers, so the add has to ask
    // for growth.
    std::string more(static_cast<size_t>(cap), 'm');
    EXPECT_EQ(blobmsg_add_field(&b.b, BLOBMSG_TYPE_BINARY, "data", more.data(), more.size()), -1);
    EXPECT_EQ(b.b.buflen, cap);
    EXPECT_EQ(bytes_of(b.b), before);
    // A fresh buffer whose first growth fails cannot start a message.
    blob_buf none{};
    // Set before the init: the buffer has no memory yet, so even the 4-byte root header needs
    // growth. Nothing is allocated, so nothing is freed.
    none.grow = refuse_growth;
    EXPECT_EQ(blob_buf_init(&none, BLOBMSG_TYPE_TABLE), -1);
}

TEST(BlobBuf, ReserveThenCommitEqualsAPlainAdd) {
    const std::string payload = "0123456789";
    built a, r;
    ASSERT_EQ(blobmsg_add_u64(&a.b, "fd", 9), 0);
    ASSERT_EQ(blobmsg_add_field(&a.b, BLOBMSG_TYPE_BINARY, "data", payload.data(), payload.size()), 0);
    ASSERT_EQ(blobmsg_add_u64(&r.b, "fd", 9), 0);
    void* p = nullptr;
    // Reserves far more than is used; the commit below must shrink the field to the 10 bytes
    // written.
    blob_attr* at = blobmsg_reserve_data(&r.b, "data", 1000, &p);
    ASSERT_NE(at, nullptr);
    std::memcpy(p, payload.data(), payload.size());
    // A refused commit leaves the reservation usable, as the next call commits the same attribute.
    EXPECT_EQ(blobmsg_commit_data(&r.b, at, 1001), -1);  // more than reserved
    ASSERT_EQ(blobmsg_commit_data(&r.b, at, payload.size()), 0);
    // Compares lengths and padding as well as data, so no trace of the larger reservation may
    // remain in the message.
    EXPECT_EQ(bytes_of(r.b), bytes_of(a.b));
    // Re-initialising keeps the allocation and starts an empty table.
    const int32_t cap = r.b.buflen;
    ASSERT_EQ(blob_buf_init(&r.b, BLOBMSG_TYPE_TABLE), 0);
    EXPECT_EQ(r.b.buflen, cap);
    EXPECT_EQ(blob_raw_len(r.b.head), 4u);
}

}  // namespace
