// Context text forms: exact layout, resuming a digest from its text, and refused restores.
#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

#define XXH_STATIC_LINKING_ONLY
#include <xxhash.h>

#include "lib/libpal/hash/digest_test_util.h"
#include "libpal/hash/pal_digest.h"
#include "support/zqtest.h"

using namespace digest_test;

namespace {

// Keeps empty fields, which the field counts rely on: "a,,b" gives three fields, "a," gives two
// and an empty string gives one empty field.
std::vector<std::string> split(const std::string& s)
{
    std::vector<std::string> out;
    size_t start = 0;
    for (;;) {
        const size_t c = s.find(',', start);
        out.push_back(s.substr(start, c == std::string::npos ? std::string::npos : c - start));
        if (c == std::string::npos)
            return out;
        start = c + 1;
    }
}

// Reverses split, with commas between fields and none after the last, which is the form the
// restore functions accept.
std::string join(const std::vector<std::string>& f)
{
    std::string s;
    for (size_t i = 0; i < f.size(); ++i)
        s += (i ? "," : "") + f[i];
    return s;
}

std::string get_text(const stream& s)
{
    // The buffer is filled with 'x' so that the terminator ending the returned string has to come
    // from the get call itself.
    std::vector<char> buf(PL_DIGEST_CTX_TEXT_SIZE, 'x');
    EXPECT_EQ(s.get(buf.data(), buf.size()), 0);
    return std::string(buf.data());
}

// Fields per text of the five field-list contexts, and which fields hold what width.
struct layout {
    const char* algo;
    // Number of comma-separated values. MD5 has 4 state words, 2 counter fields and 64 buffer
    // bytes, which makes 70; SHA-256 has bit_len, 8 state words, buffered and 64 buffer bytes,
    // which makes 74.
    size_t fields;
    // Buffer size needed for the widest text. It counts the terminator and one comma more than the
    // finished text contains.
    uint64_t max_text;
};
const layout kLayouts[] = {
    {"md5", 70, PL_MD5_CTX_TEXT_MAX},       {"sha1", 71, PL_SHA1_CTX_TEXT_MAX},
    {"sha256", 74, PL_SHA256_CTX_TEXT_MAX}, {"sha512", 138, PL_SHA512_CTX_TEXT_MAX},
    {"sm3", 74, PL_SM3_CTX_TEXT_MAX},
};

const algo& find_algo(const std::string& name)
{
    for (const algo& a : algos()) {
        if (name == a.name)
            return a;
    }
    // Returning a reference leaves no way to report a missing row, so a misspelled name in
    // kLayouts ends the test with an exception.
    throw std::runtime_error("no algo " + name);
}

}  // namespace

TEST(digest_text, fresh_md5_text_is_the_documented_one)
{
    pl_md5_ctx c;
    pl_md5_init(&c);
    char buf[4096];
    ASSERT_EQ(pl_md5_get_ctx(&c, buf, sizeof(buf)), 0);
    // Four state words at their MD5 starting values, then two zero counter fields; the loop adds
    // the 64 zero bytes of the empty buffer.
    std::string want = "67452301,efcdab89,98badcfe,10325476,0,0";
    for (int i = 0; i < 64; ++i)
        want += ",0";
    EXPECT_EQ(buf, want);
}

TEST(digest_text, fields_are_lower_case_hex_without_leading_zeros)
{
    const std::vector<uint8_t> data = random_bytes(1000, 1);
    for (const layout& l : kLayouts) {
        SCOPED_TRACE(l.algo);
        auto s = find_algo(l.algo).make();
        // 777 bytes are whole blocks plus 9 bytes for both block sizes, 12 * 64 + 9 and 6 * 128 +
        // 9, so counters, state and buffer all hold data.
        s->update(data.data(), 777);
        const std::vector<std::string> f = split(get_text(*s));
        ASSERT_EQ(f.size(), l.fields);
        for (const std::string& x : f) {
            ASSERT_FALSE(x.empty());
            EXPECT_EQ(x.find_first_not_of("0123456789abcdef"), std::string::npos) << x;
            // A zero value is written as the single digit 0; in any other field a leading zero is
            // an error.
            EXPECT_TRUE(x == "0" || x[0] != '0') << x;
        }
    }
    // SHA-256 writes bit_len first, then the state, buffered, and the buffer.
    pl_sha256_ctx c;
    pl_sha256_init(&c);
    pl_sha256_update(&c, data.data(), 777);
    char buf[4096];
    pl_sha256_get_ctx(&c, buf, sizeof(buf));
    const std::vector<std::string> f = split(buf);
    // 777 bytes are 6216 bits, which is 1848 in hexadecimal.
    EXPECT_EQ(f[0], "1848");  // 777 * 8
    EXPECT_EQ(f[9], "9");     // 777 mod 64
    char first_byte[8];
    snprintf(first_byte, sizeof(first_byte), "%x", c.buffer[0]);
    // Field 10 is the first buffer byte, after bit_len at 0, the eight state words at 1 to 8 and
    // buffered at 9.
    EXPECT_EQ(f[10], first_byte);
}

TEST(digest_text, the_largest_text_fits_the_documented_size_and_no_less)
{
    for (const layout& l : kLayouts) {
        SCOPED_TRACE(l.algo);
        auto s = find_algo(l.algo).make();
        // Every item at its widest; the SHA-256 buffered field then reads ff, still two digits.
        auto* ss = dynamic_cast<sha256_stream*>(s.get());
        // The cast that matches the concrete stream gives access to its c_; the others yield null
        // and their fill is skipped.
        auto* s5 = dynamic_cast<sha512_stream*>(s.get());
        auto* s1 = dynamic_cast<sha1_stream*>(s.get());
        auto* m5 = dynamic_cast<md5_stream*>(s.get());
        auto* sm = dynamic_cast<sm3_stream*>(s.get());
        if (ss) { memset(&ss->c_, 0xff, sizeof(ss->c_)); ss->c_.buffered = 0xffffffff; }
        if (s5) memset(&s5->c_, 0xff, sizeof(s5->c_));
        if (s1) memset(&s1->c_, 0xff, sizeof(s1->c_));
        if (m5) memset(&m5->c_, 0xff, sizeof(m5->c_));
        if (sm) memset(&sm->c_, 0xff, sizeof(sm->c_));
        std::vector<char> buf(l.max_text + 8, 'x');
        // A size of exactly max_text must be enough, while one byte less is refused below.
        // Together the two calls pin the constant from both sides.
        ASSERT_EQ(s->get(buf.data(), l.max_text), 0);
        EXPECT_EQ(strlen(buf.data()), l.max_text - 2);  // without the last "," and the NUL
        zqtest::LogCapture cap;
        EXPECT_EQ(s->get(buf.data(), l.max_text - 1), -1);
        // The buffer still held the text from the successful call, so an empty string here shows
        // that the failing call wrote a terminator at the front.
        EXPECT_EQ(buf[0], '\0');
        EXPECT_TRUE(cap.contains("context text needs"));
    }
}

TEST(digest_text, resuming_from_the_text_mid_stream_equals_an_uninterrupted_digest)
{
    const std::vector<uint8_t> data = random_bytes(5000, 77);
    for (const algo& a : algos()) {
        const std::vector<uint8_t> want = a.oneshot(data.data(), data.size());
        // The cuts sit on and beside the 64-byte and 128-byte block edges and their padding
        // limits, and beside 240, 256 and 1024, where XXH3 changes its method, fills its buffer or
        // ends a block. Cuts 0 and 5000 leave one side empty.
        for (size_t cut : {0, 1, 55, 63, 64, 65, 127, 128, 129, 240, 255, 256, 257, 1000, 1024, 4999, 5000}) {
            SCOPED_TRACE(std::string(a.name) + " cut at " + std::to_string(cut));
            auto first = a.make();
            first->update(data.data(), cut);
            const std::string text = get_text(*first);

            auto second = a.make();
            second->update(data.data() + 9, 11);  // something to overwrite
            ASSERT_EQ(second->set(text.c_str()), 0);
            // Writing the restored context out again must give the same text, which catches a
            // field that is read but stored wrongly even if the digest would not show it.
            EXPECT_EQ(get_text(*second), text);
            second->update(data.data() + cut, data.size() - cut);
            // The first context continues too, so the test also shows that producing the text did
            // not disturb the running digest.
            first->update(data.data() + cut, data.size() - cut);
            EXPECT_EQ(hex(second->final()), hex(want));
            EXPECT_EQ(hex(first->final()), hex(want));
        }
    }
}

TEST(digest_text, restores_accept_either_case_and_leading_zeros)
{
    const std::vector<uint8_t> data = random_bytes(300, 5);
    for (const algo& a : algos()) {
        SCOPED_TRACE(a.name);
        auto s = a.make();
        s->update(data.data(), 150);
        std::string text = get_text(*s);
        std::string upper = text;
        for (char& ch : upper)
            ch = static_cast<char>(toupper(static_cast<unsigned char>(ch)));
        auto t = a.make();
        ASSERT_EQ(t->set(upper.c_str()), 0);
        // Compares whole contexts byte for byte, which is stricter than comparing digests and
        // depends on ctx_stream clearing its memory first.
        EXPECT_EQ(t->raw(), s->raw());
        // The XXH3 text is one unbroken run with two digits per byte. Extra zeros would shift the
        // bytes after them instead of padding a number, so the leading-zero case applies to the
        // field lists.
        if (std::string(a.name) != "xxh3") {
            std::vector<std::string> f = split(text);
            f[0] = "00" + f[0];
            auto u = a.make();
            ASSERT_EQ(u->set(join(f).c_str()), 0);
            EXPECT_EQ(u->raw(), s->raw());
        }
    }
}

TEST(digest_text, refused_restores_leave_the_context_unchanged)
{
    const std::vector<uint8_t> data = random_bytes(300, 9);
    for (const layout& l : kLayouts) {
        const algo& a = find_algo(l.algo);
        auto src = a.make();
        src->update(data.data(), 200);
        const std::vector<std::string> good = split(get_text(*src));
        ASSERT_EQ(good.size(), l.fields);

        std::vector<std::pair<std::string, std::string>> bad;
        // With a comma at the end the text has one more, empty field, so the field count no longer
        // matches.
        bad.push_back({"trailing comma", join(good) + ","});
        bad.push_back({"one field fewer", join(std::vector<std::string>(good.begin(), good.end() - 1))});
        bad.push_back({"empty text", ""});
        // Starts from the good fields and replaces one, so each text built with it differs from an
        // accepted one in a single place.
        auto with = [&](size_t i, const std::string& v) {
            std::vector<std::string> f = good;
            f[i] = v;
            return join(f);
        };
        bad.push_back({"non-hex state word", with(1, "12g4")});
        bad.push_back({"empty field", with(2, "")});
        bad.push_back({"blank in field", with(2, " 1")});
        bad.push_back({"sign", with(2, "-1")});
        bad.push_back({"prefix", with(2, "0x1")});
        // The last field is a buffer byte, whose largest value is ff; hexadecimal 100 is 256 and
        // needs a ninth bit.
        bad.push_back({"byte too wide", with(l.fields - 1, "100")});
        // The values are one above the largest word: 2^64 for the 64-bit words of SHA-512 and 2^32
        // for the 32-bit words of the others. Field 1 is used for the latter because field 0 of
        // SHA-256 is bit_len, not a state word.
        bad.push_back({"word too wide", with(std::string(l.algo) == "sha512" ? 0 : 1,
                                             std::string(l.algo) == "sha512" ? "10000000000000000" : "100000000")});

        for (const auto& [what, text] : bad) {
            SCOPED_TRACE(std::string(l.algo) + ": " + what);
            auto dst = a.make();
            // The target has its own data before the refused restore, so a parser that stored
            // fields before finding the bad one would change raw() and be caught.
            dst->update(data.data() + 50, 77);
            const std::vector<uint8_t> before = dst->raw();
            zqtest::LogCapture cap;
            EXPECT_EQ(dst->set(text.c_str()), -1);
            EXPECT_EQ(dst->raw(), before);
        }
        auto dst = a.make();
        const std::vector<uint8_t> before = dst->raw();
        // A null text is refused like a malformed one, without touching the context.
        EXPECT_EQ(dst->set(nullptr), -1);
        EXPECT_EQ(dst->raw(), before);
    }
}

// SHA-256 carries the buffer fill as a field of its own beside bit_len, so a text can be well
// formed and still contradict itself. These cases keep the syntax right and change just a counter.
TEST(digest_text, counters_that_no_running_digest_holds_are_refused)
{
    const std::vector<uint8_t> data = random_bytes(300, 10);
    pl_sha256_ctx src;
    pl_sha256_init(&src);
    pl_sha256_update(&src, data.data(), 100);  // bit_len 0x320, buffered 0x24
    char buf[4096];
    pl_sha256_get_ctx(&src, buf, sizeof(buf));
    const std::vector<std::string> good = split(buf);
    ASSERT_EQ(good[0], "320");
    ASSERT_EQ(good[9], "24");

    // Values are hexadecimal: 40 is 64, one past the last valid fill of 63; 23 is 35, where 0x320
    // bits (100 bytes) leave 36 buffered; 321 is 801 bits, one more than 100 bytes.
    struct { const char* what; size_t field; const char* value; } cases[] = {
        {"buffered 64 would write past the buffer", 9, "40"},
        {"buffered far above 63", 9, "ffffffff"},
        {"buffered not matching bit_len", 9, "23"},
        {"bit_len not whole bytes", 0, "321"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> f = good;
        f[c.field] = c.value;
        pl_sha256_ctx dst;
        pl_sha256_init(&dst);
        pl_sha256_update(&dst, data.data(), 7);
        const pl_sha256_ctx before = dst;
        zqtest::LogCapture cap;
        EXPECT_EQ(pl_sha256_set_ctx(&dst, join(f).c_str()), -1);
        EXPECT_EQ(0, memcmp(&dst, &before, sizeof(dst)));
    }

    // A bit count that is not whole bytes, for the digests that derive the fill from it.
    pl_md5_ctx m;
    pl_md5_init(&m);
    pl_md5_get_ctx(&m, buf, sizeof(buf));
    std::vector<std::string> f = split(buf);
    // Field 4 follows the four state words and belongs to the bit count; 3 bits do not make a
    // byte, so no fill can be derived from it.
    f[4] = "3";
    zqtest::LogCapture cap;
    EXPECT_EQ(pl_md5_set_ctx(&m, join(f).c_str()), -1);
    EXPECT_TRUE(cap.contains("not whole bytes"));
}

// ---- XXH3 ----

namespace {

std::string xxh3_text(const XXH3_state_s* s)
{
    char buf[4096];
    EXPECT_EQ(pl_xxh3_128_get_ctx(s, buf, sizeof(buf)), 0);
    return buf;
}

// Turns two digits into one byte, so "efbe" becomes ef and be. Expects valid digits, since
// std::stoi throws when a pair does not start with one; a single digit left over at the end is
// dropped.
std::vector<uint8_t> unhex(const std::string& t)
{
    std::vector<uint8_t> v(t.size() / 2);
    for (size_t i = 0; i < v.size(); ++i)
        v[i] = static_cast<uint8_t>(std::stoi(t.substr(2 * i, 2), nullptr, 16));
    return v;
}

}  // namespace

TEST(digest_xxh3, fresh_text_is_1152_lower_case_digits_with_no_secret_address)
{
    XXH3_state_s* s = pl_xxh3_128_new();
    ASSERT_NE(s, nullptr);
    const std::string t = xxh3_text(s);
    EXPECT_EQ(t.size(), 1152u);
    EXPECT_EQ(t.find_first_not_of("0123456789abcdef"), std::string::npos);
    // A byte offset is doubled because a byte takes two digits. The substring runs to the end of
    // the text, so this also checks that the 8-byte pointer is the last thing in it.
    EXPECT_EQ(t.substr(2 * offsetof(XXH3_state_t, extSecret)), std::string(16, '0'));
    // The state itself must keep its pointer; the zeros belong to the text alone.
    EXPECT_NE(reinterpret_cast<XXH3_state_t*>(s)->extSecret, nullptr);

    // A buffer one byte short gets nothing.
    std::vector<char> small(1152, 'x');
    zqtest::LogCapture cap;
    EXPECT_EQ(pl_xxh3_128_get_ctx(s, small.data(), small.size()), -1);
    EXPECT_TRUE(cap.contains(LOG2_ERR, "str_bin_encode_hex failed"));
    pl_xxh3_128_free(s);
}

TEST(digest_xxh3, final_leaves_the_state_usable)
{
    const std::vector<uint8_t> data = random_bytes(10000, 3);
    XXH3_state_s* s = pl_xxh3_128_new();
    pl_xxh3_128_update(s, data.data(), 4000);
    uint8_t a[16], b[16], c[16];
    pl_xxh3_128_final(s, a);
    // A second final without an update in between must give the same digest, so final may not
    // alter what it reads.
    pl_xxh3_128_final(s, b);
    EXPECT_EQ(hex(a, 16), hex(b, 16));
    EXPECT_EQ(hex(a, 16), hex(xxh3_once(data.data(), 4000)));
    // The stream goes on after two finals, and 4000 + 6000 bytes must hash like the 10000 bytes in
    // one call.
    pl_xxh3_128_update(s, data.data() + 4000, 6000);
    pl_xxh3_128_final(s, c);
    EXPECT_EQ(hex(c, 16), hex(xxh3_once(data.data(), 10000)));
    pl_xxh3_128_free(s);
}

TEST(digest_xxh3, restore_points_the_secret_at_this_process_default)
{
    const std::vector<uint8_t> data = random_bytes(3000, 4);
    XXH3_state_s* a = pl_xxh3_128_new();
    pl_xxh3_128_update(a, data.data(), 1500);
    std::string t = xxh3_text(a);
    // Puts a foreign address in the text, eight little-endian bytes that read 0xdeadbeef. A
    // restore that took it over would make the next long update read the secret from there.
    t.replace(2 * offsetof(XXH3_state_t, extSecret), 16, "efbeadde00000000");
    XXH3_state_s* b = pl_xxh3_128_new();
    ASSERT_EQ(pl_xxh3_128_set_ctx(b, t.c_str()), 0);
    EXPECT_EQ(reinterpret_cast<XXH3_state_t*>(b)->extSecret, reinterpret_cast<XXH3_state_t*>(a)->extSecret);
    pl_xxh3_128_update(b, data.data() + 1500, 1500);
    uint8_t out[16];
    pl_xxh3_128_final(b, out);
    EXPECT_EQ(hex(out, 16), hex(xxh3_once(data.data(), 3000)));
    pl_xxh3_128_free(a);
    pl_xxh3_128_free(b);
}

TEST(digest_xxh3, a_short_text_replaces_only_the_leading_bytes)
{
    const std::vector<uint8_t> data = random_bytes(3000, 6);
    XXH3_state_s* a = pl_xxh3_128_new();
    XXH3_state_s* b = pl_xxh3_128_new();
    pl_xxh3_128_update(a, data.data(), 1000);
    pl_xxh3_128_update(b, data.data(), 2000);
    const std::vector<uint8_t> ra = unhex(xxh3_text(a));
    std::vector<uint8_t> rb(PL_XXH3_STATE_SIZE);
    memcpy(rb.data(), b, rb.size());
    // 128 digits are 64 bytes, the eight 64-bit accumulators at the start of the state.
    ASSERT_EQ(pl_xxh3_128_set_ctx(b, xxh3_text(a).substr(0, 128).c_str()), 0);  // the accumulators
    EXPECT_EQ(0, memcmp(b, ra.data(), 64));
    // The bytes after the accumulators must still be those of b's own 2000-byte stream, so a short
    // text neither clears nor replaces them.
    EXPECT_EQ(0, memcmp(reinterpret_cast<uint8_t*>(b) + 64, rb.data() + 64, PL_XXH3_STATE_SIZE - 64));
    pl_xxh3_128_free(a);
    pl_xxh3_128_free(b);
}

TEST(digest_xxh3, refused_restores_leave_the_state_unchanged)
{
    const std::vector<uint8_t> data = random_bytes(3000, 8);
    XXH3_state_s* src = pl_xxh3_128_new();
    pl_xxh3_128_update(src, data.data(), 1000);
    const std::string good = xxh3_text(src);

    // Overwrites n bytes at a struct offset in the decoded good text and encodes it again. The
    // value is copied in native byte order, so its type must be as wide as the field.
    auto edit = [&](size_t off, const void* v, size_t n) {
        std::vector<uint8_t> raw = unhex(good);
        memcpy(raw.data() + off, v, n);
        return hex(raw.data(), raw.size());
    };
    // 257 is one more than the 256-byte internal buffer. With the default 192-byte secret the
    // secret limit is 128 and a block has 16 stripes, so 16 stripes done, 3 per block and a limit
    // of 127 all contradict the state.
    const uint32_t u257 = 257, u0 = 0, u1 = 1;
    // A total of 200 bytes would fit the internal buffer, so all 200 would have to be buffered,
    // which does not match the fill left by the 1000 bytes src took.
    const uint64_t z16 = 16, z3 = 3, z127 = 127, seed = 5, len200 = 200;

    std::vector<std::pair<std::string, std::string>> bad = {
        {"odd length", good.substr(0, 1151)},
        {"longer than the state", good + "00"},
        {"non-hex pair", good.substr(0, 100) + "zz" + good.substr(102)},
        {"buffered above the internal buffer", edit(offsetof(XXH3_state_t, bufferedSize), &u257, 4)},
        {"use seed set", edit(offsetof(XXH3_state_t, useSeed), &u1, 4)},
        {"stripes done reach the block", edit(offsetof(XXH3_state_t, nbStripesSoFar), &z16, 8)},
        {"stripes per block changed", edit(offsetof(XXH3_state_t, nbStripesPerBlock), &z3, 8)},
        {"secret limit changed", edit(offsetof(XXH3_state_t, secretLimit), &z127, 8)},
        {"seed set", edit(offsetof(XXH3_state_t, seed), &seed, 8)},
        {"nothing buffered on a long stream", edit(offsetof(XXH3_state_t, bufferedSize), &u0, 4)},
        {"short stream with a different buffered size", edit(offsetof(XXH3_state_t, totalLen), &len200, 8)},
    };
    // A short stream with stripes counted.
    {
        // Needs a state of its own because src is already a long stream. Ten bytes stay in the
        // buffer, so a stripe count of 1 cannot be right.
        XXH3_state_s* s = pl_xxh3_128_new();
        pl_xxh3_128_update(s, data.data(), 10);
        std::vector<uint8_t> raw = unhex(xxh3_text(s));
        const uint64_t one = 1;
        memcpy(raw.data() + offsetof(XXH3_state_t, nbStripesSoFar), &one, 8);
        bad.push_back({"short stream with stripes done", hex(raw.data(), raw.size())});
        pl_xxh3_128_free(s);
    }
    for (const auto& [what, text] : bad) {
        SCOPED_TRACE(what);
        XXH3_state_s* dst = pl_xxh3_128_new();
        pl_xxh3_128_update(dst, data.data() + 7, 333);
        std::vector<uint8_t> before(PL_XXH3_STATE_SIZE);
        memcpy(before.data(), dst, before.size());
        zqtest::LogCapture cap;
        EXPECT_EQ(pl_xxh3_128_set_ctx(dst, text.c_str()), -1);
        EXPECT_EQ(0, memcmp(dst, before.data(), before.size()));
        // Any log line will do, because the message depends on which check refused the text.
        EXPECT_FALSE(cap.lines().empty());
        pl_xxh3_128_free(dst);
    }
    {
        zqtest::LogCapture cap;
        XXH3_state_s* dst = pl_xxh3_128_new();
        // Three digits cannot form whole bytes, so decoding fails before any state field can be
        // judged; here the message is checked as well.
        EXPECT_EQ(pl_xxh3_128_set_ctx(dst, "abc"), -1);
        EXPECT_TRUE(cap.contains(LOG2_ERR, "str_hex_decode_bin failed"));
        pl_xxh3_128_free(dst);
    }
    // The unedited text still restores.
    XXH3_state_s* dst = pl_xxh3_128_new();
    // This is the control for the table above: since the good text is accepted, the refusals come
    // from the edits and not from the text they started with.
    EXPECT_EQ(pl_xxh3_128_set_ctx(dst, good.c_str()), 0);
    pl_xxh3_128_free(dst);
    pl_xxh3_128_free(src);
}
