// Base64, hexadecimal, double-NUL lists, UTF conversion and byte-pattern searches, checked
// against coreutils (base64, basenc), xxd and python3 where they give the answer.
#include "libpal/string/pal_conv.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "libpal/basic/pal_mem.h"
#include "libpal/string/pal_colour.h"
#include "support/zqtest.h"

namespace {

using bytes = std::vector<uint8_t>;

// Checks the conversions in three ways: against external programs, against tables of literals, and
// against a brute-force model for the searches. For the first, random data goes into a TempFile,
// run() executes a command on it and returns its standard output, and that text is compared with
// the library's result. The generators have constant seeds, so a failing case repeats. The helpers
// b64(), unb64() and conv() turn a refusal into a marker value, which lets a test compare success
// and failure with the same assertion. ExactBlock holds input that has no spare byte behind it.
std::string run(const std::string& cmd)
{
    FILE* p = popen(cmd.c_str(), "r");
    if (p == nullptr)
        return "<popen failed>";
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0)
        out.append(buf, n);
    pclose(p);
    return out;
}

// A temporary file holding data; removed with the object.
struct TempFile {
    std::string path;
    explicit TempFile(const void* data, size_t n)
    {
        char name[] = "/tmp/pal_conv_test_XXXXXX";
        const int fd = mkstemp(name);
        // mkstemp replaces the X characters in place, so the name is known only after the call.
        path = name;
        if (fd >= 0) {
            if (n > 0 && write(fd, data, n) != static_cast<ssize_t>(n))
                path.clear();
            close(fd);
        }
    }
    explicit TempFile(const std::string& s) : TempFile(s.data(), s.size()) {}
    ~TempFile()
    {
        if (!path.empty())
            unlink(path.c_str());
    }
};

// xxd -p breaks its output into lines, so the digits must be joined before a comparison with the
// library's single run of text.
std::string strip_newlines(std::string s)
{
    s.erase(std::remove(s.begin(), s.end(), '\n'), s.end());
    return s;
}

bytes random_bytes(std::mt19937& rng, size_t n)
{
    bytes b(n);
    for (auto& x : b)
        x = static_cast<uint8_t>(rng());
    return b;
}

// Data pointer of a vector, never NULL (an empty vector has none).
const uint8_t* ptr(const bytes& d)
{
    // The encoder asserts that its input pointer is not null, whatever the length, so zero bytes
    // of data still need an address. Being static, the byte outlives the call.
    static const uint8_t none = 0;
    return d.empty() ? &none : d.data();
}

std::string b64(const bytes& d, int url)
{
    // The filler is not zero, so the '\0' checked at out[n] must have been written by the encoder.
    // The returned length leaves that terminator out.
    std::string out(PL_BASE64_ENCODE_LEN(d.size()), '\x7f');
    const int64_t n = str_base64_encode_imp(ptr(d), d.size(), out.data(), out.size(), url);
    if (n < 0)
        return "<fail>";
    EXPECT_EQ(out[static_cast<size_t>(n)], '\0');
    out.resize(static_cast<size_t>(n));
    return out;
}

bytes unb64(const std::string& text, size_t room)
{
    // The spare byte keeps data() usable when room is 0; the decoder is told about `room` only.
    bytes out(room + 1);
    const int64_t n = str_base64_decode(text.c_str(), out.data(), room);
    if (n < 0)
        return bytes{0xEE, 0xEE, 0xEE};
    out.resize(static_cast<size_t>(n));
    return out;
}

// ---- Base64 ----

TEST(Base64, MatchesCoreutils)
{
    std::mt19937 rng(3);
    std::vector<size_t> lens;
    // Lengths 0 to 40 meet each remainder modulo 3, and so each padding, many times. The longer
    // ones sit around powers of two: 255, 256 and 257 leave remainders 0, 1 and 2.
    for (size_t n = 0; n <= 40; ++n)
        lens.push_back(n);
    for (size_t n : {255, 256, 257, 1000, 4095, 65537})
        lens.push_back(n);
    for (size_t n : lens) {
        SCOPED_TRACE(n);
        const bytes d = random_bytes(rng, n);
        TempFile f(d.data(), d.size());
        // -w0 turns off line wrapping, which the library does not do either.
        const std::string std_ref = strip_newlines(run("base64 -w0 " + f.path));
        std::string url_ref = strip_newlines(run("basenc --base64url -w0 " + f.path));
        ASSERT_EQ(b64(d, 0), std_ref);
        // The URL-safe form pads with ',' where RFC 4648 uses '='.
        std::replace(url_ref.begin(), url_ref.end(), '=', ',');
        ASSERT_EQ(b64(d, 1), url_ref);
        // The reference string doubles as the output buffer. The extra byte of room is the
        // string's own terminator position, where writing '\0' is allowed. The decode below
        // therefore reads what this call wrote.
        ASSERT_EQ(str_base64_encode_url(ptr(d), d.size(), url_ref.data(), url_ref.size() + 1),
                  static_cast<int64_t>(url_ref.size()));
        // Both alphabets and both paddings decode back to the data.
        ASSERT_EQ(unb64(std_ref, n), d);
        ASSERT_EQ(unb64(url_ref, n), d);
    }
}

TEST(Base64, EdgeCases)
{
    const bytes abc = {'a', 'b', 'c'};
    const bytes ab = {'a', 'b'};
    EXPECT_EQ(b64(abc, 0), "YWJj");
    EXPECT_EQ(b64(abc, 1), "YWJj");
    EXPECT_EQ(b64(ab, 0), "YWI=");
    EXPECT_EQ(b64(ab, 1), "YWI,");
    EXPECT_EQ(b64({}, 0), "");
    EXPECT_EQ(unb64("YWI=", 8), ab);
    EXPECT_EQ(unb64("YWI,", 8), ab);
    // Three characters carry 18 bits: two whole bytes, with two bits left over and dropped.
    EXPECT_EQ(unb64("YWI", 8), ab);   // missing padding
    // The fifth character brings only 6 bits, too few for a byte, and is ignored rather than
    // refused.
    EXPECT_EQ(unb64("YWJjY", 8), abc);  // a dangling character adds no byte
    EXPECT_EQ(unb64("", 8), bytes{});
    // Text after the padding is not examined: '!' belongs to neither alphabet and still causes no
    // error.
    EXPECT_EQ(unb64("YWJj=garbage!", 8), abc);  // ends at the padding
    char out[8];
    EXPECT_EQ(str_base64_encode(abc.data(), 3, out, sizeof(out)), 4);
    EXPECT_STREQ(out, "YWJj");
}

TEST(Base64, AlphabetsMix)
{
    // These bytes reach the two characters in which the alphabets differ. FB FF BF splits into the
    // values 62, 63, 62, 63, written "+/+/" or "-_-_"; FE gives 63 and 32, written "/g" or "_g".
    const bytes d = {0xFB, 0xFF, 0xBF, 0xFE};
    EXPECT_EQ(b64(d, 0), "+/+//g==");
    EXPECT_EQ(b64(d, 1), "-_-__g,,");
    // One text may mix both alphabets and leave out its padding.
    EXPECT_EQ(unb64("-_+/_g", 8), d);
}

TEST(Base64, RefusalsAndBounds)
{
    zqtest::LogCapture cap;
    const bytes abc = {'a', 'b', 'c'};
    char out[8];
    // Exactly the encoded length plus the terminator is enough; one byte less is not.
    EXPECT_EQ(str_base64_encode(abc.data(), 3, out, 5), 4);
    // The fill shows that a refused call leaves the output untouched.
    memset(out, 'Z', sizeof(out));
    EXPECT_EQ(str_base64_encode(abc.data(), 3, out, 4), -1);
    EXPECT_EQ(out[0], 'Z');
    // The logged text is the source of the checked expression, so rewording that condition in the
    // library means changing this string as well.
    EXPECT_TRUE(cap.contains("expr[ib && ob && !(in >= UINT32_MAX / 4 || on < PL_BASE64_ENCODE_LEN(in))]: chk_assert failed"))
        << cap.text();
    EXPECT_EQ(str_base64_encode(nullptr, 3, out, sizeof(out)), -1);
    EXPECT_EQ(str_base64_encode(abc.data(), 3, nullptr, sizeof(out)), -1);
    // A count too large to encode is refused before anything is read.
    EXPECT_EQ(str_base64_encode(abc.data(), 0x3FFFFFFF, out, UINT64_MAX), -1);

    cap.clear();
    uint8_t dec[8];
    EXPECT_EQ(str_base64_decode("YW.j", dec, sizeof(dec)), -1);
    EXPECT_TRUE(cap.contains(LOG2_ERR, "invalid chr=0x2e [.]")) << cap.text();
    // "YWJj" decodes to three bytes; the whole call fails rather than returning the two that fit.
    EXPECT_EQ(str_base64_decode("YWJj", dec, 2), -1);  // third byte does not fit
    EXPECT_EQ(str_base64_decode("YWJj", dec, 3), 3);
    EXPECT_EQ(str_base64_decode(nullptr, dec, 3), -1);
}

TEST(Base64, EncodeCatBuildsBasicAuth)
{
    zqtest::LogCapture cap;
    char out[64] = "Basic ";
    // Appends after the text already in the buffer and returns 0 on success, not a length.
    ASSERT_EQ(str_base64_encode_cat("user:pass word", out, sizeof(out)), 0);
    TempFile f(std::string("user:pass word"));
    EXPECT_EQ(std::string(out), "Basic " + strip_newlines(run("base64 -w0 " + f.path)));
    // Lengths 0 to 4 go through all the padding forms, starting from an empty buffer.
    for (const char* t : {"", "a", "ab", "abc", "abcd"}) {
        char o[32] = "";
        ASSERT_EQ(str_base64_encode_cat(t, o, sizeof(o)), 0);
        const bytes d(t, t + strlen(t));
        EXPECT_EQ(std::string(o), b64(d, 0)) << t;
    }
    // Strict: an authorization value that does not fit leaves nothing, and nothing of it
    // shows in the log.
    char small[16] = "Basic ";
    // The result is non-zero on overflow, and the "Basic " that was there before is cleared too.
    EXPECT_EQ(str_base64_encode_cat("user:secretpw", small, sizeof(small)), 34);
    EXPECT_STREQ(small, "");
    // "dXNl" is Base64 for "use", so finding it would mean the encoded form had reached the log;
    // the next check looks for the plain form.
    EXPECT_FALSE(cap.contains("dXNl")) << cap.text();
    EXPECT_FALSE(cap.contains("secret")) << cap.text();
}

// ---- hexadecimal ----

TEST(Hex, MatchesXxd)
{
    std::mt19937 rng(5);
    for (size_t n : {0, 1, 2, 31, 32, 33, 100, 4096}) {
        SCOPED_TRACE(n);
        const bytes d = random_bytes(rng, n);
        TempFile f(d.data(), d.size());
        const std::string ref = strip_newlines(run("xxd -p " + f.path));
        // Two digits per byte plus the terminator. The filler makes a missing terminator show,
        // since the comparison below goes through c_str().
        std::string out(2 * n + 1, '\x7f');
        ASSERT_EQ(str_bin_encode_hex(ptr(d), n, out.data(), out.size()), static_cast<int64_t>(2 * n));
        ASSERT_EQ(std::string(out.c_str()), ref);
        // Upper-case digits decode to the same bytes; xxd reads our text back to the data.
        const std::string upper = strip_newlines(run("xxd -p -u " + f.path));
        // The 1 passed to the decoder asks for a zero byte after the data. With the vector filled
        // with 0xEE, the zero at back[n] can only come from the decoder, and the returned count
        // does not include it.
        bytes back(n + 1, 0xEE);
        ASSERT_EQ(str_hex_decode_bin(upper.c_str(), 1, back.data(), back.size()), static_cast<int64_t>(n));
        ASSERT_EQ(back[n], 0);
        back.resize(n);
        ASSERT_EQ(back, d);
        // c_str() ends the text before the terminator that out.size() includes, so the file holds
        // digits only.
        TempFile h(out.c_str());
        const std::string rev = run("xxd -r -p " + h.path);
        ASSERT_EQ(bytes(rev.begin(), rev.end()), d);
    }
}

TEST(Hex, EdgeCases)
{
    const uint8_t d[] = {0x00, 0xAB, 0xFF};
    char out[16];
    // A null output asks for the size needed, terminator included: 3 * 2 + 1 = 7. A real call
    // returns the digits written, 6.
    EXPECT_EQ(str_bin_encode_hex(d, 3, nullptr, 0), 7);
    EXPECT_EQ(str_bin_encode_hex(d, 3, out, 6), -1);
    EXPECT_EQ(str_bin_encode_hex(d, 3, out, 7), 6);
    EXPECT_STREQ(out, "00abff");
    EXPECT_EQ(str_bin_encode_hex("AZ", UINT64_MAX, out, sizeof(out)), 4);  // all ones: strlen
    EXPECT_STREQ(out, "415a");
    // Same text as above, but this form reports 1 or 0 instead of a length and leaves an empty
    // string when the room is short.
    EXPECT_EQ(str_bin_2_hex(d, 3, out, 7), 1);
    EXPECT_STREQ(out, "00abff");
    EXPECT_EQ(str_bin_2_hex(d, 3, out, 6), 0);
    EXPECT_STREQ(out, "");

    uint8_t b[8];
    memset(b, 0xEE, sizeof(b));
    // The size query counts the optional zero byte, so it gives 4 with the flag and 3 without. The
    // writing call below returns 3 although it fills four bytes.
    EXPECT_EQ(str_hex_decode_bin("00ABff", 1, nullptr, 0), 4);
    EXPECT_EQ(str_hex_decode_bin("00ABff", 0, nullptr, 0), 3);
    EXPECT_EQ(str_hex_decode_bin("00ABff", 1, b, 3), -1);
    EXPECT_EQ(str_hex_decode_bin("00ABff", 1, b, 4), 3);
    EXPECT_EQ(memcmp(b, "\x00\xab\xff\x00", 4), 0);
    // An odd number of digits is refused, and the size query refuses it too, so a caller learns of
    // it before allocating.
    EXPECT_EQ(str_hex_decode_bin("abc", 0, b, sizeof(b)), -1);
    EXPECT_EQ(str_hex_decode_bin("abc", 0, nullptr, 0), -1);
    memset(b, 0xEE, sizeof(b));
    // Pairs are decoded as they are read: "41" is stored before "zz" fails.
    EXPECT_EQ(str_hex_decode_bin("41zz", 0, b, sizeof(b)), -1);
    EXPECT_EQ(b[0], 0x41);  // bytes already written stay
    EXPECT_EQ(str_hex_decode_bin("", 1, b, 1), 0);

    const std::string all = "0123456789abcdefABCDEF";
    for (int c = 0; c < 256; ++c) {
        const char ch = static_cast<char>(c);
        const size_t pos = all.find(ch);
        // In `all`, positions 0 to 15 are the digit values themselves, and the capitals at 16 to
        // 21 are moved down by 6, so 'A' at 16 gives 10. Other characters, zero included, give
        // 255.
        const int want = c == 0 || pos == std::string::npos ? 255 : (pos < 16 ? static_cast<int>(pos) : static_cast<int>(pos) - 6);
        ASSERT_EQ(str_hex_val(ch), want) << c;
    }

    uint64_t n = 0;
    uint8_t* blk = str_hex_decode_alloc("DeadBeef", &n);
    ASSERT_NE(blk, nullptr);
    EXPECT_EQ(n, 4u);
    EXPECT_EQ(memcmp(blk, "\xde\xad\xbe\xef", 4), 0);
    // The block belongs to the caller and goes back through os_free.
    os_free(blk);
    EXPECT_EQ(str_hex_decode_alloc("abc", &n), nullptr);
    EXPECT_EQ(str_hex_decode_alloc("g0", &n), nullptr);
}

// ---- double-NUL lists ----

// A list in a heap block of exactly its size, so a read beyond the bound shows under ASan.
struct ExactBlock {
    char* p;
    // Copies exactly the string's bytes without its terminator, so even a strlen on the block
    // would overrun.
    explicit ExactBlock(const std::string& s) : p(static_cast<char*>(malloc(s.size())))
    {
        memcpy(p, s.data(), s.size());
    }
    ~ExactBlock() { free(p); }
};

TEST(ZzList, SplitAndEnd)
{
    zqtest::LogCapture cap;
    const char list[] = "a\0bc\0";  // with the literal's own NUL: a, bc, end
    const char* words[4] = {};
    uint64_t size = 0;
    // Too many words is an error, not a cut list: with room for one, finding "bc" gives -1.
    EXPECT_EQ(str_split_zz(list, sizeof(list), words, 1, &size), -1);
    EXPECT_TRUE(cap.contains(LOG2_ERR, "[a] error: more '0' sep, max_sep=1")) << cap.text();
    EXPECT_EQ(str_split_zz(list, sizeof(list), words, 2, &size), 2);
    // The size covers both closing NULs: a, NUL, b, c, NUL, NUL.
    EXPECT_EQ(size, 6u);
    EXPECT_STREQ(words[0], "a");
    EXPECT_STREQ(words[1], "bc");
    EXPECT_EQ(str_split_zz(list, 0, words, 4, nullptr), 2);  // 0: the default bound

    // Two NULs are the smallest valid list: no words, size 2.
    const char empty[2] = {0, 0};
    EXPECT_EQ(str_split_zz(empty, 2, words, 4, &size), 0);
    EXPECT_EQ(size, 2u);

    // The result is the offset of the first of the two closing NULs.
    EXPECT_EQ(str_zz_end(list, sizeof(list)), 4);
    EXPECT_EQ(str_zz_end(list, 5), -1);  // the second NUL lies beyond the bound
    EXPECT_EQ(str_zz_end(empty, 2), 0);
    EXPECT_EQ(str_zz_end(empty, 1), -1);

    // No double NUL within the bound: refused, and nothing beyond the bound is read.
    cap.clear();
    // The explicit length keeps the bytes behind the embedded NUL, which a plain literal would
    // lose. The single NUL inside ends a word but not the list.
    ExactBlock open_list(std::string("ab\0cd", 5));
    EXPECT_EQ(str_split_zz(open_list.p, 5, words, 4, &size), -1);
    EXPECT_EQ(str_zz_end(open_list.p, 5), -1);
    EXPECT_TRUE(cap.contains("error: not zz end")) << cap.text();
    ExactBlock no_nul(std::string("abcd", 4));
    EXPECT_EQ(str_split_zz(no_nul.p, 4, words, 4, &size), -1);
    EXPECT_TRUE(cap.contains("[abcd] error: not zz end")) << cap.text();
}

TEST(ZzList, Escape)
{
    zqtest::LogCapture cap;
    char out[64];
    const char list[] = "a\0bc\0";
    EXPECT_STREQ(str_escape_tab_zz_buf(list, sizeof(list), out, sizeof(out)), "a\\0bc\\0\\0");
    // Control characters that have a letter form get it. 0x01 has none, so a backslash is put
    // before the raw byte; a backslash itself is doubled.
    const char ctl[] = "\b\t\n\f\r\x01\\x\0";
    EXPECT_STREQ(str_escape_tab_zz_buf(ctl, sizeof(ctl), out, sizeof(out)),
                 "\\b\\t\\n\\f\\r\\\x01\\\\x\\0\\0");
    const char empty[2] = {0, 0};
    EXPECT_STREQ(str_escape_tab_zz_buf(empty, 2, out, sizeof(out)), "\\0\\0");
    EXPECT_TRUE(cap.lines().empty()) << cap.text();

    ExactBlock open_list(std::string("ab\0cd", 5));
    // A list without an end is shown as an empty one; its contents appear in the log message only.
    EXPECT_STREQ(str_escape_tab_zz_buf(open_list.p, 5, out, sizeof(out)), "\\0\\0");
    EXPECT_TRUE(cap.contains(LOG2_ERR, "[ab] error: not zz end")) << cap.text();

    // One byte short of the escaped text: strict overflow, the output ends empty.
    cap.clear();
    char small[9];
    EXPECT_STREQ(str_escape_tab_zz_buf(list, sizeof(list), small, sizeof(small)), "");
    EXPECT_TRUE(cap.contains("buf_size=9 need_size=10")) << cap.text();
    char exact[10];
    // "a\0bc\0\0" is nine characters with the NULs spelt out, so ten bytes are just enough.
    EXPECT_STREQ(str_escape_tab_zz_buf(list, sizeof(list), exact, sizeof(exact)), "a\\0bc\\0\\0");
}

// ---- UTF conversion ----

// Converts a whole input; returns the output bytes or {0xEE} with the errno in err.
bytes conv(int from, int to, const bytes& in, size_t room = 4096, int* err = nullptr)
{
    bytes out(room);
    const char* ip = reinterpret_cast<const char*>(in.data());
    uint64_t il = in.size();
    char* op = reinterpret_cast<char*>(out.data());
    uint64_t ol = out.size();
    // A call that succeeds need not reset errno, so an older value could otherwise be taken for
    // this call's error.
    errno = 0;
    const int64_t n = str_conv_imp(from, to, &ip, &il, &op, &ol);
    if (err != nullptr)
        *err = errno;
    // A truncated last character is reported by the count so far, not by -1, so input left over
    // must be tested as well.
    if (n < 0 || il != 0)
        return bytes{0xEE};
    // The returned count must agree with how far the output room shrank.
    EXPECT_EQ(static_cast<uint64_t>(n), out.size() - ol);
    out.resize(static_cast<size_t>(n));
    return out;
}

bytes u32_host(const std::vector<uint32_t>& cps)
{
    bytes b(cps.size() * 4);
    // An empty vector may have a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (!cps.empty())
        memcpy(b.data(), cps.data(), b.size());
    return b;
}

bytes from_hex(const std::string& h)
{
    bytes b;
    for (size_t i = 0; i + 1 < h.size(); i += 2)
        b.push_back(static_cast<uint8_t>(std::stoi(h.substr(i, 2), nullptr, 16)));
    return b;
}

TEST(Utf, RandomTextsMatchPython)
{
    std::mt19937 rng(9);
    std::vector<std::vector<uint32_t>> texts;
    std::string script_in;
    for (int t = 0; t < 200; ++t) {
        std::vector<uint32_t> cps;
        const int len = static_cast<int>(rng() % 20);
        for (int i = 0; i < len; ++i) {
            uint32_t cp;
            // The four ranges match the UTF-8 lengths of one to four bytes. The first starts at 1
            // because a zero would end the text early in the name reader below.
            switch (rng() % 4) {
            case 0: cp = 1 + rng() % 0x7F; break;
            case 1: cp = 0x80 + rng() % (0x800 - 0x80); break;
            case 2: cp = 0x800 + rng() % (0x10000 - 0x800); break;
            default: cp = 0x10000 + rng() % (0x110000 - 0x10000); break;
            }
            // The converter refuses surrogates, U+FFFE and U+FFFF, and Python will not encode
            // surrogates, so these become U+00E9.
            if ((cp >= 0xD800 && cp <= 0xDFFF) || cp == 0xFFFE || cp == 0xFFFF)
                cp = 0xE9;
            cps.push_back(cp);
        }
        texts.push_back(cps);
        for (uint32_t cp : cps)
            script_in += std::to_string(cp) + " ";
        // One line per text, written for empty texts too, keeps the lines of the reference in step
        // with `texts`.
        script_in += "\n";
    }
    TempFile in(script_in);
    // Prints three hex fields per text. The '-' stands in for an empty last field, so an empty
    // text gives two spaces and a dash, which still splits into three fields.
    const std::string py =
        "python3 -c \"import sys\n"
        "for line in open(sys.argv[1]):\n"
        "    s = ''.join(chr(int(x)) for x in line.split())\n"
        "    print(s.encode('utf-8').hex(), s.encode('utf-16-le').hex(), s.encode('utf-16-be').hex() or '-')\n"
        "\" " + in.path;
    const std::string ref = run(py);
    size_t pos = 0;
    for (const auto& cps : texts) {
        const size_t nl = ref.find('\n', pos);
        ASSERT_NE(nl, std::string::npos);
        const std::string line = ref.substr(pos, nl - pos);
        pos = nl + 1;
        std::vector<std::string> f;
        size_t s = 0;
        // Splits on each single space and keeps empty fields, which the lines of empty texts rely
        // on.
        while (s <= line.size()) {
            const size_t sp = line.find(' ', s);
            f.push_back(line.substr(s, sp == std::string::npos ? std::string::npos : sp - s));
            if (sp == std::string::npos)
                break;
            s = sp + 1;
        }
        ASSERT_EQ(f.size(), 3u) << line;
        const bytes u8 = from_hex(f[0]);
        const bytes u16le = from_hex(f[1]);
        const bytes u16be = f[2] == "-" ? bytes{} : from_hex(f[2]);
        const bytes u32 = u32_host(cps);
        if (cps.empty())
            continue;  // an empty input converts to nothing
        ASSERT_EQ(conv(STR_ENC_UTF32, STR_ENC_UTF8, u32), u8);
        ASSERT_EQ(conv(STR_ENC_UTF32, STR_ENC_UTF16LE, u32), u16le);
        ASSERT_EQ(conv(STR_ENC_UTF32, STR_ENC_UTF16BE, u32), u16be);
        ASSERT_EQ(conv(STR_ENC_UTF8, STR_ENC_UTF32, u8), u32);
        ASSERT_EQ(conv(STR_ENC_UTF16LE, STR_ENC_UTF8, u16le), u8);
        ASSERT_EQ(conv(STR_ENC_UTF16BE, STR_ENC_UTF8, u16be), u8);
        ASSERT_EQ(conv(STR_ENC_UTF8, STR_ENC_UTF16BE, u8), u16be);
        // Counting only gives the same length.
        const char* ip = reinterpret_cast<const char*>(u8.data());
        // With no output pointers the function only counts, in bytes of the destination encoding.
        // It moves ip and il along, so they are set up afresh here.
        uint64_t il = u8.size();
        EXPECT_EQ(str_conv_imp(STR_ENC_UTF8, STR_ENC_UTF16LE, &ip, &il, nullptr, nullptr),
                  static_cast<int64_t>(u16le.size()));
        // The UTF-16LE name reader.
        bytes z = u16le;
        // Two zero bytes make the zero unit that ends the name. Copying into a uint16_t vector
        // gives the aligned storage the reader's argument type needs.
        z.push_back(0);
        z.push_back(0);
        std::vector<uint16_t> units(z.size() / 2);
        memcpy(units.data(), z.data(), z.size());
        char out[256];
        ASSERT_NE(str_u16_2_utf8(units.data(), out, sizeof(out)), nullptr);
        ASSERT_EQ(std::string(out), std::string(u8.begin(), u8.end()));
    }
}

TEST(Utf, RefusedUtf8)
{
    struct Case {
        const char* name;
        bytes in;
    };
    // The overlong forms encode values that fit a shorter form: E0 9F BF would be U+07FF and F0 8F
    // BF BF would be U+FFFF. ED A0 80 would be the surrogate U+D800, and F4 90 80 80 would be
    // U+110000, one past the last code point.
    const Case cases[] = {
        {"continuation_lead", {0x80}},
        {"lone_bf", {0xBF}},
        {"overlong_c0", {0xC0, 0x80}},
        {"overlong_c1", {0xC1, 0xBF}},
        {"overlong_e0", {0xE0, 0x9F, 0xBF}},
        {"overlong_f0", {0xF0, 0x8F, 0xBF, 0xBF}},
        {"surrogate", {0xED, 0xA0, 0x80}},
        {"fffe", {0xEF, 0xBF, 0xBE}},
        {"ffff", {0xEF, 0xBF, 0xBF}},
        {"above_10ffff", {0xF4, 0x90, 0x80, 0x80}},
        {"f5_lead", {0xF5, 0x80, 0x80, 0x80}},
        {"f8_lead", {0xF8, 0x88, 0x80, 0x80, 0x80}},
        {"ff", {0xFF}},
        {"bad_continuation", {0xE2, 0x28, 0xA1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Two good characters go first so that the stopping point can be checked: they give four
        // bytes of UTF-16, and exactly the bad bytes remain as input.
        bytes in = {'o', 'k'};
        in.insert(in.end(), c.in.begin(), c.in.end());
        const char* ip = reinterpret_cast<const char*>(in.data());
        uint64_t il = in.size();
        char out[16];
        char* op = out;
        uint64_t ol = sizeof(out);
        errno = 0;
        EXPECT_EQ(str_conv_imp(STR_ENC_UTF8, STR_ENC_UTF16LE, &ip, &il, &op, &ol), -1);
        EXPECT_EQ(errno, EILSEQ);
        // The pointers stand after the characters already converted.
        EXPECT_EQ(il, c.in.size());
        EXPECT_EQ(op - out, 4);
    }
    // Still valid at the edges.
    EXPECT_EQ(conv(STR_ENC_UTF8, STR_ENC_UTF32, {0xEF, 0xBF, 0xBD}), u32_host({0xFFFD}));
    EXPECT_EQ(conv(STR_ENC_UTF8, STR_ENC_UTF32, {0xF4, 0x8F, 0xBF, 0xBF}), u32_host({0x10FFFF}));
    EXPECT_EQ(conv(STR_ENC_UTF8, STR_ENC_UTF32, {0xED, 0x9F, 0xBF}), u32_host({0xD7FF}));
}

TEST(Utf, StopsAndCounts)
{
    int err = 0;
    // Truncated last character: EINVAL, and the count so far.
    {
        // E2 82 starts a three-byte character. 'a' has become two bytes, and the two unfinished
        // ones stay in the input, so a caller can add the missing byte and go on.
        const bytes in = {'a', 0xE2, 0x82};
        const char* ip = reinterpret_cast<const char*>(in.data());
        uint64_t il = in.size();
        char out[8];
        char* op = out;
        uint64_t ol = sizeof(out);
        errno = 0;
        EXPECT_EQ(str_conv_imp(STR_ENC_UTF8, STR_ENC_UTF16BE, &ip, &il, &op, &ol), 2);
        EXPECT_EQ(errno, EINVAL);
        EXPECT_EQ(il, 2u);
    }
    {
        // A leading surrogate in the last bytes is a truncation too.
        const bytes in = {0x41, 0x00, 0x3D, 0xD8, 0x00};
        const char* ip = reinterpret_cast<const char*>(in.data());
        uint64_t il = in.size();
        errno = 0;
        EXPECT_EQ(str_conv_imp(STR_ENC_UTF16LE, STR_ENC_UTF8, &ip, &il, nullptr, nullptr), 1);
        EXPECT_EQ(errno, EINVAL);
        EXPECT_EQ(il, 3u);
    }
    // Lone surrogates are refused.
    EXPECT_EQ(conv(STR_ENC_UTF16LE, STR_ENC_UTF8, {0x00, 0xDC, 0x41, 0x00}, 16, &err), bytes{0xEE});
    EXPECT_EQ(err, EILSEQ);
    EXPECT_EQ(conv(STR_ENC_UTF16LE, STR_ENC_UTF8, {0x3D, 0xD8, 0x41, 0x00}, 16, &err), bytes{0xEE});
    EXPECT_EQ(err, EILSEQ);
    EXPECT_EQ(conv(STR_ENC_UTF32, STR_ENC_UTF8, u32_host({0xD800}), 16, &err), bytes{0xEE});
    EXPECT_EQ(err, EILSEQ);
    EXPECT_EQ(conv(STR_ENC_UTF32, STR_ENC_UTF8, u32_host({0x110000}), 16, &err), bytes{0xEE});
    EXPECT_EQ(err, EILSEQ);
    // Output full: E2BIG after the characters that fit.
    {
        const bytes in = {'a', 'b', 0xC3, 0xA9};
        const char* ip = reinterpret_cast<const char*>(in.data());
        uint64_t il = in.size();
        // 'a' and 'b' use two of the three bytes. The next character needs two, so it is left
        // whole in the input and the last output byte stays unused.
        char out[3];
        char* op = out;
        uint64_t ol = sizeof(out);
        errno = 0;
        EXPECT_EQ(str_conv_imp(STR_ENC_UTF8, STR_ENC_UTF8, &ip, &il, &op, &ol), -1);
        EXPECT_EQ(errno, E2BIG);
        EXPECT_EQ(op - out, 2);
        EXPECT_EQ(il, 2u);
    }
    // The second UTF-16 unit needs bytes 3 and 4, and there is room for three only.
    EXPECT_EQ(conv(STR_ENC_UTF8, STR_ENC_UTF16LE, {'a', 'b'}, 3, &err), bytes{0xEE});
    EXPECT_EQ(err, E2BIG);
    EXPECT_EQ(conv(STR_ENC_UTF8, STR_ENC_UTF32, {'a'}, 3, &err), bytes{0xEE});
    EXPECT_EQ(err, E2BIG);
    // Unsupported destination.
    EXPECT_EQ(conv(STR_ENC_UTF8, STR_ENC_UTF32BE, {'a'}, 16, &err), bytes{0xEE});
    EXPECT_EQ(err, EBADF);
    EXPECT_EQ(conv(STR_ENC_UTF8, 7, {'a'}, 16, &err), bytes{0xEE});
    EXPECT_EQ(err, EBADF);
    // Single-byte sources: ASCII only.
    EXPECT_EQ(conv(STR_ENC_ASCII, STR_ENC_UTF8, {'h', 'i'}), (bytes{'h', 'i'}));
    EXPECT_EQ(conv(9, STR_ENC_UTF8, {'h', 0xE9}, 16, &err), bytes{0xEE});
    EXPECT_EQ(err, EILSEQ);
    // 32-bit sources of either byte order.
    EXPECT_EQ(conv(STR_ENC_UTF32BE, STR_ENC_UTF8, {0x00, 0x00, 0x00, 0xE9}), (bytes{0xC3, 0xA9}));
    EXPECT_EQ(conv(STR_ENC_UTF32LE, STR_ENC_UTF8, {0xE9, 0x00, 0x00, 0x00}), (bytes{0xC3, 0xA9}));
    // Missing input converts nothing.
    const char* ip = nullptr;
    uint64_t il = 4;
    // A null text and a null pointer to the text both count as nothing to convert, even with il at
    // 4, and neither is an error.
    EXPECT_EQ(str_conv_imp(STR_ENC_UTF8, STR_ENC_UTF8, &ip, &il, nullptr, nullptr), 0);
    EXPECT_EQ(str_conv_imp(STR_ENC_UTF8, STR_ENC_UTF8, nullptr, &il, nullptr, nullptr), 0);
}

TEST(Utf, PartExamples)
{
    // 0x1F600 - 0x10000 = 0xF600. Its upper ten bits, 0x3D, are added to D800 and its lower ten,
    // 0x200, to DC00, which gives D83D DE00.
    EXPECT_EQ(conv(STR_ENC_UTF32, STR_ENC_UTF16BE, u32_host({0x1F600})), (bytes{0xD8, 0x3D, 0xDE, 0x00}));
    const uint16_t e_acute[] = {0x00E9, 0};
    char out[8];
    memset(out, 'Z', sizeof(out));
    ASSERT_EQ(str_u16_2_utf8(e_acute, out, sizeof(out)), out);
    EXPECT_EQ(memcmp(out, "\xc3\xa9\x00", 3), 0);
    // No room for the terminator: refused.
    EXPECT_EQ(str_u16_2_utf8(e_acute, out, 2), nullptr);
    // A surrogate pair decodes to its code point.
    const uint16_t grin[] = {0xD83D, 0xDE00, 0};
    ASSERT_NE(str_u16_2_utf8(grin, out, sizeof(out)), nullptr);
    EXPECT_STREQ(out, "\xf0\x9f\x98\x80");
    const uint16_t lone[] = {0x41, 0xDE00, 0};
    // A lone surrogate spoils the whole name: the 'A' before it is not returned.
    EXPECT_EQ(str_u16_2_utf8(lone, out, sizeof(out)), nullptr);

    // Both sides of each length boundary. Past 0x10FFFF the length falls back to 1, because '?' is
    // stored instead. A null buffer asks for the length alone.
    for (uint32_t cp : {0x7Fu, 0x80u, 0x7FFu, 0x800u, 0xFFFFu, 0x10000u, 0x10FFFFu, 0x110000u}) {
        char b[4];
        const int want = cp <= 0x7F ? 1 : cp <= 0x7FF ? 2 : cp <= 0xFFFF ? 3 : cp <= 0x10FFFF ? 4 : 1;
        EXPECT_EQ(str_utf8_put(nullptr, cp), want) << cp;
        EXPECT_EQ(str_utf8_put(b, cp), want) << cp;
    }
    char q[4];
    str_utf8_put(q, 0x110000);
    EXPECT_EQ(q[0], '?');
}

// Names read from disk: a bound in 16-bit units, any alignment, no terminator needed.
TEST(Utf, BoundedNames)
{
    // "Linux" in UTF-16LE at an odd address, filling the field with no zero unit.
    const std::string raw = std::string("\x01L\0i\0n\0u\0x\0", 11);
    ExactBlock field(raw);
    char out[16];
    EXPECT_STREQ(str_utf16_2_utf8_n(field.p + 1, 5, out, sizeof(out)), "Linux");
    EXPECT_STREQ(str_utf16_2_utf8_n(field.p + 1, 3, out, sizeof(out)), "Lin");
    EXPECT_STREQ(str_utf16_2_utf8_n(field.p + 1, 0, out, sizeof(out)), "");
    // Ends at a zero unit inside the bound.
    const char zero_inside[] = {'a', 0, 0, 0, 'b', 0};
    EXPECT_STREQ(str_utf16_2_utf8_n(zero_inside, 3, out, sizeof(out)), "a");
    // Does not fit: empty, never cut.
    char tiny[5];
    // "Linux" needs six bytes with its terminator. The two functions report the same failure
    // differently: null here, an empty string from the one below.
    EXPECT_EQ(str_u16_2_utf8_n(field.p + 1, 5, tiny, sizeof(tiny)), nullptr);
    EXPECT_STREQ(str_utf16_2_utf8_n(field.p + 1, 5, tiny, sizeof(tiny)), "");
    // A pair cut by the bound is refused.
    const char cut[] = {0x3D, static_cast<char>(0xD8), 0x00, static_cast<char>(0xDE)};
    EXPECT_STREQ(str_utf16_2_utf8_n(cut, 1, out, sizeof(out)), "");
    EXPECT_STREQ(str_utf16_2_utf8_n(cut, 2, out, sizeof(out)), "\xf0\x9f\x98\x80");

    const uint16_t bad[] = {0xDC00, 0};
    // Old contents show that a failed conversion clears the buffer.
    strcpy(out, "old");
    EXPECT_STREQ(str_utf16_2_utf8(bad, out, sizeof(out)), "");
    const uint16_t good[] = {'o', 'k', 0};
    EXPECT_STREQ(str_utf16_2_utf8(good, out, sizeof(out)), "ok");
}

// ---- pattern search ----

TEST(Pattern, Parse)
{
    struct Case {
        const char* text;
        int count;
        bytes b;
        const char* mask;
    };
    // A '?' stands for one whole byte: it is stored as 0 and marked '?' in the mask, while '_'
    // marks a byte to compare. Between the two digits of a byte other characters are skipped, '?'
    // included, so "4?1" is one byte, 0x41. Where a new byte should start they are refused, as in
    // " 41".
    const Case cases[] = {
        {"41", 1, {0x41}, "_"},
        {"41?43", 3, {0x41, 0, 0x43}, "_?_"},
        {"4 1", 1, {0x41}, "_"},        // a pending digit skips other characters
        {"4?1", 1, {0x41}, "_"},
        {"??", 2, {0, 0}, "??"},
        {"aBcD", 2, {0xAB, 0xCD}, "__"},
        {"", 0, {}, ""},
        {"4", -1, {}, nullptr},         // pending digit at the end
        {"g0", -1, {}, nullptr},
        {" 41", -1, {}, nullptr},
        {"\x80", -1, {}, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // Without output buffers the parser only counts, and it already rejects a bad pattern
        // there.
        EXPECT_EQ(str_hex_pattern_parse(c.text, nullptr, nullptr), c.count);
        if (c.count < 0)
            continue;
        uint8_t b[16];
        // One longer than the byte buffer, since the mask is a terminated string and the bytes are
        // not.
        char m[17];
        ASSERT_EQ(str_hex_pattern_parse(c.text, b, m), c.count);
        EXPECT_EQ(bytes(b, b + c.count), c.b);
        EXPECT_STREQ(m, c.mask);
        uint8_t* ab = nullptr;
        char* am = nullptr;
        // Starts at a value that no pattern gives, so the check below proves the count was stored.
        int n = -5;
        const int r = str_hex_pattern_alloc(c.text, &ab, &n, &am);
        EXPECT_EQ(r, c.count);
        if (r > 0) {
            EXPECT_EQ(n, c.count);
            EXPECT_EQ(bytes(ab, ab + n), c.b);
            EXPECT_STREQ(am, c.mask);
            // Both blocks pass to the caller and are freed separately.
            os_free(ab);
            os_free(am);
        }
    }
}

TEST(Pattern, SearchExamples)
{
    const std::string aab = "aab", xxab = "xxab", xxa = "xxa";
    const auto* p_aab = reinterpret_cast<const uint8_t*>(aab.data());
    EXPECT_EQ(mem_mask_search(aab.data(), 3, "ab", 2, nullptr), p_aab + 1);
    EXPECT_EQ(mem_mask_search(aab.data(), 3, "ab", 2, "__"), p_aab + 1);
    // The wildcard ignores the 'x', so the first place with 'b' in second position matches.
    EXPECT_EQ(mem_mask_search(aab.data(), 3, "xb", 2, "?_"), p_aab + 1);
    EXPECT_EQ(mem_mask_search(aab.data(), 3, "ab", 2, "_"), nullptr);  // mask too short
    EXPECT_EQ(mem_quick_search(xxab.data(), 4, "ab", 2), reinterpret_cast<const uint8_t*>(xxab.data()) + 2);
    EXPECT_EQ(mem_quick_search(xxa.data(), 3, "ab", 2), nullptr);
    EXPECT_EQ(mem_quick_search(xxa.data(), 3, "", 0), nullptr);
    // The third byte would complete the match, but the bound of 2 excludes it.
    EXPECT_EQ(mem_quick_search(xxa.data(), 2, "xxa", 3), nullptr);

    const uint8_t data[] = {0x10, 0x41, 0x20, 0x43, 0x41, 0x99, 0x43};
    EXPECT_EQ(str_hex_pattern_find(data, sizeof(data), "?"), data);
    EXPECT_EQ(str_hex_pattern_find(data, 0, "?"), nullptr);
    // Offset 4 also fits (41 99 43); the first match, 41 20 43 at offset 1, is the one returned.
    EXPECT_EQ(str_hex_pattern_find(data, sizeof(data), "41?43"), data + 1);
    EXPECT_EQ(str_hex_pattern_find(data, sizeof(data), "4199"), data + 4);
    EXPECT_EQ(str_hex_pattern_find(data, sizeof(data), "4243"), nullptr);
    EXPECT_EQ(str_hex_pattern_find(data, sizeof(data), "419"), nullptr);   // odd text
    EXPECT_EQ(str_hex_pattern_find(data, sizeof(data), "4?"), nullptr);    // bad pattern
    EXPECT_EQ(str_hex_pattern_find(data, sizeof(data), ""), nullptr);
}

// Randomised model: both searches against std::search on a small alphabet, so that partial
// matches and shifts by the table are frequent.
TEST(Pattern, RandomModel)
{
    std::mt19937 rng(13);
    for (int round = 0; round < 20000; ++round) {
        const size_t n = rng() % 40;
        // At least one byte, because std::search finds an empty pattern at the start while
        // mem_quick_search returns null for it. The data may still be shorter than the pattern.
        const size_t m = 1 + rng() % 5;
        bytes d(n), p(m);
        for (auto& x : d)
            x = static_cast<uint8_t>('a' + rng() % 3);
        for (auto& x : p)
            x = static_cast<uint8_t>('a' + rng() % 3);
        std::string mask(m, '_');
        for (auto& c : mask)
            if (rng() % 4 == 0)
                c = '?';
        const auto it = std::search(d.begin(), d.end(), p.begin(), p.end());
        const uint8_t* want = it == d.end() || n < m ? nullptr : d.data() + (it - d.begin());
        ASSERT_EQ(mem_quick_search(d.data(), n, p.data(), m), want);
        // Without a mask all bytes are compared, so the masked search must agree with the plain
        // one.
        ASSERT_EQ(mem_mask_search(d.data(), n, p.data(), m, nullptr), want);
        const uint8_t* mwant = nullptr;
        // Tries each offset in turn and stops at the first match. Writing s + m <= n avoids n - m,
        // which would wrap to a huge unsigned value when the data is shorter than the pattern.
        for (size_t s = 0; s + m <= n && mwant == nullptr; ++s) {
            bool ok = true;
            for (size_t i = 0; i < m && ok; ++i)
                ok = mask[i] == '?' || d[s + i] == p[i];
            if (ok)
                mwant = d.data() + s;
        }
        ASSERT_EQ(mem_mask_search(d.data(), n, p.data(), m, mask.c_str()), mwant);
    }
}

}  // namespace
