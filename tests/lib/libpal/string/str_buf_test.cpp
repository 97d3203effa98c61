// Growable text buffer, line buffer and the in-place text tools.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <strings.h>
#include <vector>

#include "libpal/basic/pal_mem.h"
#include "libpal/string/str_buf.h"
#include "support/zqtest.h"

namespace {

// Checks the rule that the unused part of the block is all zeros. It starts at len, so the
// terminator is included, and ends at capacity, so bytes left over from an earlier, longer text
// are found too.
bool zero_beyond_text(const str_buf* b)
{
    for (uint64_t i = b->len; i < b->capacity; ++i) {
        if (b->data[i] != '\0')
            return false;
    }
    return true;
}

// ---------------------------------------------------------------------------------------------
// str_buf

TEST(StrBuf, NewBufferIsEmptyAndZeroed)
{
    str_buf* b = str_buf_new();
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->capacity, 4096u);
    EXPECT_EQ(b->len, 0u);
    EXPECT_TRUE(zero_beyond_text(b));
    // An empty buffer gives NULL here, not an empty string, so callers must test the result before
    // using it as text.
    EXPECT_EQ(str_buf_get(b), nullptr);
    str_buf_free(b);
}

TEST(StrBuf, GrowthRuleFromOneAppend)
{
    struct Case {
        uint64_t n;
        uint64_t capacity;
    };
    // 4095 characters plus the terminator fill the first block exactly, so nothing grows. Once
    // growth is needed, the size goes up by 4 until 65536 and by 2 after that, until it exceeds
    // the need. So 16382 characters need 16383 bytes and stop at 16384, while 16383 need 16384 and
    // go on to 65536.
    const Case cases[] = {
        // The new capacity is strictly greater than the bytes needed (text and terminator).
        {1, 4096},        {4095, 4096},     {4096, 16384},    {16382, 16384},   {16383, 65536},
        {16384, 65536},   {65534, 65536},   {65535, 131072},  {70000, 131072},  {131070, 131072},
        {131071, 262144}, {300000, 524288},
    };
    for (const Case& c : cases) {
        // Each row starts from a fresh 4096-byte buffer, so the larger ones must pass several
        // growth steps in a single append: 70000 goes through 16384 and 65536 to 131072.
        str_buf* b = str_buf_new();
        std::string text(c.n, 'x');
        ASSERT_EQ(str_buf_add(b, text.data(), c.n), 0);
        EXPECT_EQ(b->capacity, c.capacity) << c.n << " bytes";
        EXPECT_EQ(b->len, c.n);
        EXPECT_EQ(strlen(b->data), c.n);
        EXPECT_TRUE(zero_beyond_text(b)) << c.n << " bytes";
        str_buf_free(b);
    }
}

// Many small appends against std::string: same text, terminated, zeros behind, and the
// capacity is always one of the growth steps.
TEST(StrBuf, ModelRandomAppends)
{
    // The fixed seed repeats the same mix of appends on every run.
    std::mt19937 rng(7);
    str_buf* b = str_buf_new();
    std::string model;
    for (int step = 0; step < 3000; ++step) {
        switch (rng() % 5) {
        case 0: {
            std::string piece(rng() % 300, static_cast<char>('a' + rng() % 26));
            ASSERT_EQ(str_buf_add(b, piece.data(), piece.size()), 0);
            model += piece;
            break;
        }
        case 1: {
            std::string piece = "w" + std::to_string(rng());
            ASSERT_EQ(str_buf_add_str(b, piece.c_str()), 0);
            model += piece;
            break;
        }
        case 2: {
            // With only two candidate characters, the text often ends in the chosen one already,
            // so both the adding and the skipping path are taken.
            char c = rng() % 2 ? '/' : 'q';
            ASSERT_EQ(str_buf_add_chr_not_exist_tail(b, c), 0);
            if (model.empty() || model.back() != c)
                model += c;
            break;
        }
        case 3: {
            unsigned v = rng();
            // The result is the number of characters this call appended, not the new total, and is
            // compared with what snprintf reports for the same format.
            int n = str_buf_printf(b, "[%u:%s]", v, "x");
            // Ample room: an unsigned value has at most 10 digits, and the brackets, colon and x
            // add 4.
            char want[64];
            int wn = snprintf(want, sizeof want, "[%u:%s]", v, "x");
            ASSERT_EQ(n, wn);
            model += want;
            break;
        }
        default:
            ASSERT_EQ(str_buf_add_chr(b, '-'), 0);
            model += '-';
        }
        ASSERT_EQ(b->len, model.size());
        // Built from the stored length rather than up to the first NUL, so a stray NUL inside the
        // text would make the comparison fail.
        ASSERT_EQ(std::string(b->data, b->len), model);
        ASSERT_EQ(b->data[b->len], '\0');
        // Replays the growth steps from 4096 until the actual capacity is reached or passed. The
        // two agree only if the buffer stopped exactly on a step.
        uint64_t cap = 4096;
        while (cap < b->capacity)
            cap *= cap < 65536 ? 4 : 2;
        ASSERT_EQ(cap, b->capacity);
        // The terminator must always have a byte inside the block, whatever append came last.
        ASSERT_LE(b->len + 1, b->capacity);
    }
    // Done once after the loop, since it scans the rest of the block and would be costly after
    // each of the 3000 steps.
    EXPECT_TRUE(zero_beyond_text(b));
    str_buf_free(b);
}

TEST(StrBuf, EmptyAppendsChangeNothing)
{
    str_buf* b = str_buf_new();
    // The length argument decides, not the text: with 0 nothing is taken from "abc".
    EXPECT_EQ(str_buf_add(b, "abc", 0), 0);
    EXPECT_EQ(str_buf_add_str(b, ""), 0);
    EXPECT_EQ(str_buf_printf(b, "%s", ""), 0);
    EXPECT_EQ(b->len, 0u);
    EXPECT_EQ(str_buf_get(b), nullptr);
    str_buf_free(b);
}

TEST(StrBuf, PrintfReturnsTheLengthAndHandlesLongTexts)
{
    str_buf* b = str_buf_new();
    std::string big(10000, 'z');
    // 10000 characters, the bar and two digits make 10003. The text is longer than the initial
    // 4096 bytes, so the formatted append must grow the block and still deliver all of it.
    EXPECT_EQ(str_buf_printf(b, "%s|%d", big.c_str(), 42), 10003);
    EXPECT_EQ(std::string(b->data), big + "|42");
    EXPECT_EQ(b->capacity, 16384u);
    str_buf_free(b);
}

TEST(StrBuf, AddChrNotExistTail)
{
    str_buf* b = str_buf_new();
    EXPECT_EQ(str_buf_add_chr_not_exist_tail(b, '/'), 0);
    EXPECT_STREQ(b->data, "/") << "an empty text gets the character";
    EXPECT_EQ(str_buf_add_chr_not_exist_tail(b, '/'), 0);
    EXPECT_STREQ(b->data, "/") << "a text ending in it stays unchanged";
    str_buf_add_str(b, "dir");
    EXPECT_EQ(str_buf_add_chr_not_exist_tail(b, '/'), 0);
    EXPECT_STREQ(b->data, "/dir/");
    str_buf_free(b);
}

TEST(StrBuf, ClearKeepsCapacityAndZeroesTheOldText)
{
    str_buf* b = str_buf_new();
    // 5000 characters force one growth step, so the check below can tell a kept capacity of 16384
    // from a return to the initial 4096.
    std::string text(5000, 'k');
    str_buf_add(b, text.data(), text.size());
    str_buf_clear(b);
    EXPECT_EQ(b->len, 0u);
    EXPECT_EQ(b->capacity, 16384u);
    EXPECT_EQ(b->data[0], '\0');
    // Setting the first byte to NUL would be enough to make the text empty; this byte shows that
    // the old characters themselves are overwritten.
    EXPECT_EQ(b->data[1], '\0');
    EXPECT_TRUE(zero_beyond_text(b));
    EXPECT_EQ(str_buf_get(b), nullptr);
    // A cleared buffer stays usable, and the new text starts at the front.
    str_buf_add_str(b, "ab");
    EXPECT_STREQ(str_buf_get(b), "ab");
    str_buf_free(b);
}

TEST(StrBuf, DetachHandsOverTheTextOrNothing)
{
    str_buf* b = str_buf_new();
    // Detaching ends the life of the buffer object even when there is no text, so b must not be
    // used or freed afterwards. A NULL result leaves the caller nothing to release.
    EXPECT_EQ(str_buf_detach(b), nullptr);  // everything freed (ASan checks)
    b = str_buf_new();
    str_buf_add_str(b, "kept");
    char* t = str_buf_detach(b);
    ASSERT_NE(t, nullptr);
    EXPECT_STREQ(t, "kept");
    // The detached text now belongs to the caller and is released with os_free.
    os_free(t);
}

// The wiping kind: the text survives growth intact and every release path is clean (ASan).
TEST(StrBuf, WipingBufferKeepsItsTextAcrossGrowth)
{
    str_buf* b = str_buf_new_wipe();
    ASSERT_NE(b, nullptr);
    // Marks the wiping kind. The test checks only that the field is non-zero, not for a particular
    // value.
    EXPECT_NE(b->wipe, 0u);
    std::string model;
    // The pieces add up to 18890 characters, enough to outgrow both 4096 and 16384 bytes. The text
    // therefore has to survive two growth steps, as the capacity check after the loop confirms.
    for (int i = 0; i < 2000; ++i) {
        std::string piece = "secret" + std::to_string(i);
        ASSERT_EQ(str_buf_add_str(b, piece.c_str()), 0);
        model += piece;
    }
    EXPECT_GT(b->capacity, 16384u);
    EXPECT_EQ(std::string(b->data), model);
    EXPECT_TRUE(zero_beyond_text(b));
    str_buf_clear(b);
    EXPECT_TRUE(zero_beyond_text(b)) << "a cleared secret is gone from the block";
    str_buf_printf(b, "%s", "k2");
    str_buf_wipe_free(b);
    // Both release functions accept NULL, so cleanup code needs no test of its own.
    str_buf_wipe_free(nullptr);
    str_buf_free(nullptr);
    b = str_buf_new();
    str_buf_add_str(b, "plain buffer, wiped on free");
    // Wiping on release does not depend on how the buffer was made: an ordinary one may be
    // released this way too.
    str_buf_wipe_free(b);
}

// ---------------------------------------------------------------------------------------------
// str_log_buf

TEST(StrLogBuf, DropsWholeOldLinesToMakeRoom)
{
    struct Case {
        const char* name;
        uint64_t size;
        // Runs in step with results: entry i of the one is the expected return of adding entry i
        // of the other.
        std::vector<const char*> adds;
        std::vector<int> results;
        const char* text;
    };
    // Old lines go from the front, whole, and only as many as needed. With size 9, "abc" and "def"
    // with their newlines use 8 bytes plus the terminator; adding "gh" and its newline drops "abc"
    // and leaves 4 + 3 + 1 = 8. A text too long for the whole buffer is refused with -1, and the
    // existing lines are not sacrificed for it.
    const Case cases[] = {
        {"fits", 16, {"abc\n", "def\n"}, {0, 0}, "abc\ndef\n"},
        {"exactly full", 9, {"abc\n", "def\n"}, {0, 0}, "abc\ndef\n"},
        {"drops the oldest line", 9, {"abc\n", "def\n", "gh\n"}, {0, 0, 0}, "def\ngh\n"},
        {"drops two lines for a long one", 16, {"abc\n", "def\n", "ghi\n", "jklmnop\n"}, {0, 0, 0, 0},
         "ghi\njklmnop\n"},
        {"drops everything", 9, {"abc\n", "def\n", "12345678"}, {0, 0, 0}, "12345678"},
        {"no newline: unchanged", 9, {"abcdefg", "xy"}, {0, -1}, "abcdefg"},
        {"text longer than the buffer", 9, {"ab\n", "cd\n", "0123456789"}, {0, 0, -1}, "ab\ncd\n"},
        {"partial line kept behind a newline", 10, {"ab\ncd\nef", "gh"}, {0, 0}, "cd\nefgh"},
        {"dropping all lines is not enough", 11, {"abc\nde", "fghij"}, {0, -1}, "abc\nde"},
    };
    for (const Case& c : cases) {
        // Eight extra bytes follow the size given to the buffer, and the last loop checks that
        // they are untouched.
        std::vector<char> mem(c.size + 8, '#');
        str_log_buf lb;
        // The structure works in memory supplied by the caller, which must outlive it; here mem
        // does.
        str_log_buf_init(&lb, mem.data(), c.size);
        EXPECT_EQ(lb.used, 0u);
        for (size_t i = 0; i < c.adds.size(); ++i)
            EXPECT_EQ(str_log_buf_add(&lb, c.adds[i]), c.results[i]) << c.name << " add " << i;
        EXPECT_STREQ(lb.buf, c.text) << c.name;
        EXPECT_EQ(lb.used, strlen(c.text)) << c.name;
        for (size_t i = c.size; i < mem.size(); ++i)
            ASSERT_EQ(mem[i], '#') << c.name << ": wrote past the buffer";
    }
}

// ---------------------------------------------------------------------------------------------
// In-place tools

std::string run_edit(const std::string& in, char* (*fn)(char*))
{
    // The tools edit in place, so the input is copied to writable memory. The vector holds just
    // the text and its terminator, which lets a sanitizer notice an access beyond the end.
    std::vector<char> buf(in.begin(), in.end());
    buf.push_back('\0');
    char* r = fn(buf.data());
    // Callers may rely on the pointer staying the same: a trimmed text is moved to the front of
    // the buffer, not returned as a pointer into its middle.
    EXPECT_EQ(r, buf.data()) << "returns its text argument";
    return std::string(buf.data());
}

TEST(StrTools, TrimMatchesAStdModel)
{
    const char* cases[] = {"", " ", "  a  ", "\t\n\v\f\r x y \r\n", "abc", " \xc3\xa9 ", "\x80  ",
                           "  \xff", "a\xa0", "\n"};
    const std::string ws = " \t\n\v\f\r";
    auto model = [&](const std::string& s) {
        // Stops at either end at the first byte that is not white space (bytes >= 0x80 included).
        size_t b = s.find_first_not_of(ws);
        // A text of white space alone has no first character to keep and must become empty.
        if (b == std::string::npos)
            return std::string();
        size_t e = s.find_last_not_of(ws);
        return s.substr(b, e - b + 1);
    };
    for (const char* c : cases)
        EXPECT_EQ(run_edit(c, str_trim), model(c)) << "[" << c << "]";
    std::mt19937 rng(3);
    // The high bytes are negative where char is signed. A classification that used them
    // unconverted as a table index could go wrong, so they are mixed in with white space and
    // letters.
    const char alphabet[] = " \t\n\v\f\rab\x80\xa0\xff";
    for (int i = 0; i < 2000; ++i) {
        std::string s;
        // Draws 0 to 11 bytes. The minus one in the index range leaves out the array's own
        // terminator, since a NUL inside the text would end it early for the function but not for
        // the model.
        for (unsigned n = rng() % 12; n > 0; --n)
            s += alphabet[rng() % (sizeof alphabet - 1)];
        ASSERT_EQ(run_edit(s, str_trim), model(s)) << "[" << s << "]";
    }
}

TEST(StrTools, TrimImpWithTestAndCharacter)
{
    char t1[] = "//path//";
    // Without a test function, only the given character is trimmed.
    EXPECT_STREQ(str_trim_imp(t1, nullptr, '/'), "path");
    char t2[] = " ,a, ";
    // A byte is trimmed if either the test or the character matches, in any order, so the space
    // and the comma at each end both go.
    EXPECT_STREQ(str_trim_imp(t2, str_is_space, ','), "a");
    char t3[] = ",\x80,";
    EXPECT_STREQ(str_trim_imp(t3, nullptr, ','), "\x80") << "the high byte stops both ends";
    char t4[] = "\x81,,";
    EXPECT_STREQ(str_trim_imp(t4, nullptr, ','), "\x81");
}

TEST(StrTools, EditingTable)
{
    struct Case {
        const char* name;
        // A plain function pointer; the lambdas made by OP capture nothing and therefore convert
        // to it.
        std::string (*op)(std::string);
        const char* in;
        const char* out;
    };
// Gives the body a writable, terminated copy of the input under the name t and returns the text
// left in it. The body's own return value is discarded, so these rows check only the edit.
#define OP(body) [](std::string s) { std::vector<char> b(s.begin(), s.end()); b.push_back('\0'); char* t = b.data(); body; return std::string(t); }
    // The two strip functions differ: str_strip_ends removes the first and last characters
    // whatever they are and empties texts of one or two, while str_strip_pair acts only if both
    // ends match and are separate characters, so a lone quote stays. str_delete clips a count that
    // runs past the end.
    const Case cases[] = {
        {"tolower ascii only", OP(str_tolower(t)), "AbC-\xc3\x89Z", "abc-\xc3\x89z"},
        {"del CR and LF", OP(str_del_chrs(t, "\r\n")), "a\r\nb\nc\r", "abc"},
        {"del empty set", OP(str_del_chrs(t, "")), "abc", "abc"},
        {"squeeze slashes", OP(str_squeeze_chr(t, '/')), "//a///b/c//", "/a/b/c/"},
        {"squeeze none", OP(str_squeeze_chr(t, '/')), "abc", "abc"},
        {"strip ends", OP(str_strip_ends(t)), "[abc]", "abc"},
        {"strip ends of 3", OP(str_strip_ends(t)), "abc", "b"},
        {"strip ends of 2", OP(str_strip_ends(t)), "ab", ""},
        {"strip ends of 1", OP(str_strip_ends(t)), "a", ""},
        {"strip quote pair", OP(str_strip_pair(t, '"', '"')), "\"a b\"", "a b"},
        {"strip empty pair", OP(str_strip_pair(t, '"', '"')), "\"\"", ""},
        {"strip lone quote", OP(str_strip_pair(t, '"', '"')), "\"", "\""},
        {"strip unmatched", OP(str_strip_pair(t, '(', ')')), "(ab", "(ab"},
        {"delete middle", OP(str_delete(t, 1, 2)), "abcde", "ade"},
        {"delete past end", OP(str_delete(t, 3, 100)), "abcde", "abc"},
        {"delete at length", OP(str_delete(t, 5, 1)), "abcde", "abcde"},
        {"delete nothing", OP(str_delete(t, 0, 0)), "abcde", "abcde"},
        {"replace chr", OP(str_replace_chr(t, '\\', '/')), "a\\b\\c", "a/b/c"},
        {"set last chr to NUL", OP(str_set_last_chr(t, '\0')), "a,b,", "a,b"},
        {"set last chr of empty", OP(str_set_last_chr(t, 'x')), "", ""},
    };
#undef OP
    for (const Case& c : cases)
        EXPECT_EQ(c.op(c.in), std::string(c.out)) << c.name;
}

TEST(StrTools, AddChrNotExistTailInABoundedBuffer)
{
    struct Case {
        const char* name;
        const char* in;
        uint64_t size;
        int rc;
        const char* out;
    };
    // Adding a character takes the length plus 2 bytes: "ab" just fits in 4 and "abc" does not. If
    // the character is already there, nothing needs to be added, so even a full buffer succeeds.
    const Case cases[] = {
        {"appends", "ab", 8, 0, "ab/"},
        {"already ends with it", "ab/", 8, 0, "ab/"},
        {"empty text", "", 2, 0, "/"},
        {"just fits", "ab", 4, 0, "ab/"},
        {"full buffer fails unchanged", "abc", 4, -1, "abc"},
        {"full buffer ending in it", "ab/", 4, 0, "ab/"},
        {"one-byte buffer", "", 1, -1, ""},
    };
    for (const Case& c : cases) {
        char buf[16];
        memset(buf, '#', sizeof buf);
        strcpy(buf, c.in);
        EXPECT_EQ(str_add_chr_not_exist_tail(buf, c.size, '/'), c.rc) << c.name;
        EXPECT_STREQ(buf, c.out) << c.name;
        EXPECT_LE(strlen(buf) + 1, std::max<uint64_t>(c.size, strlen(c.in) + 1)) << c.name;
        // Starts right behind the terminator rather than at the size, so needless writes inside
        // the allowed area are caught as well.
        for (size_t k = strlen(buf) + 1; k < sizeof buf; ++k)
            ASSERT_EQ(buf[k], '#') << c.name << ": byte " << k;
    }
    zqtest::LogCapture cap;
    char one[1] = {'x'};  // not terminated within its size
    // This is a soft check: it logs and returns -1, and the process goes on, unlike the "assert
    // failed" checks that end it.
    EXPECT_EQ(str_add_chr_not_exist_tail(one, 1, '/'), -1);
    EXPECT_TRUE(cap.contains("expr[len+1 <= slen || slen >= 2]: chk_assert failed"));
}

TEST(StrTools, SepStr)
{
    // Must be a writable array, because each piece is terminated inside the text itself.
    char text[] = "a::b::::c";
    char* cur = text;
    std::vector<std::string> parts;
    // Each call returns the piece before the next separator and moves cur behind it. The last
    // piece sets cur to NULL, so the following call returns NULL and ends the loop. Two separators
    // in a row yield an empty piece, which is the third part here.
    while (char* p = str_sep_str(&cur, "::"))
        parts.push_back(p);
    EXPECT_EQ(parts, (std::vector<std::string>{"a", "b", "", "c"}));
    EXPECT_EQ(cur, nullptr);
    char t2[] = "abc";
    cur = t2;
    EXPECT_EQ(str_sep_str(&cur, ""), nullptr);
    EXPECT_EQ(str_sep_str(&cur, nullptr), nullptr);
    EXPECT_EQ(str_sep_str(nullptr, ","), nullptr);
    char* none = nullptr;
    EXPECT_EQ(str_sep_str(&none, ","), nullptr);
}

// ---------------------------------------------------------------------------------------------
// Searching

// glibc's strcasestr in the C locale folds ASCII letters only: an outside oracle.
TEST(StrTools, IstrAgreesWithStrcasestr)
{
    std::mt19937 rng(11);
    // A small alphabet makes matches frequent. The underscore and the high bytes are there to
    // catch case folding done by simply flipping a bit, which would change bytes that are not
    // letters.
    const char alphabet[] = "aAbB_\x80\xe9";
    for (int i = 0; i < 5000; ++i) {
        std::string text, sub;
        for (unsigned n = rng() % 10; n > 0; --n)
            text += alphabet[rng() % (sizeof alphabet - 1)];
        // The searched text is never empty here, since str_istr gives NULL for two empty texts
        // while strcasestr gives the text; the empty cases are checked separately below.
        for (unsigned n = 1 + rng() % 3; n > 0; --n)
            sub += alphabet[rng() % (sizeof alphabet - 1)];
        const char* want = strcasestr(text.c_str(), sub.c_str());
        ASSERT_EQ(str_istr(text.c_str(), sub.c_str()), want) << "[" << text << "] [" << sub << "]";
    }
    const char* t = "abc";
    EXPECT_EQ(str_istr(t, ""), t) << "empty sub gives the text";
    EXPECT_EQ(str_istr("", ""), nullptr) << "unless the text is empty";
    EXPECT_EQ(str_istr("ab", "abc"), nullptr);
    EXPECT_STREQ(str_istr("xHTTPs://", "https:"), "HTTPs://");
    // The underscore must not be skipped or taken for an s.
    EXPECT_EQ(str_istr("xHTTP_s://", "https"), nullptr);
}

TEST(StrToolsDeath, IstrNullArgumentsAreHardChecks)
{
    EXPECT_DEATH(str_istr(nullptr, "a"), "expr\\[pstr!=NULL\\]: assert failed");
    EXPECT_DEATH(str_istr("a", nullptr), "expr\\[psubstr!=NULL\\]: assert failed");
}

TEST(StrTools, FindWord)
{
    struct Case {
        const char* text;
        const char* word;
        bool icase;
        int pos;  // -1 for NULL
    };
    // A match counts only when neither neighbour is a letter, a digit or an underscore; the ends
    // of the text, spaces, dots and brackets are fine. In "ab_cd cd" the first cd follows an
    // underscore, so the result is 6. The search goes on after a rejected match, as "cdcd cd"
    // shows with 5.
    const Case cases[] = {
        {"ab_cd cd", "cd", false, 6},
        {"cd", "cd", false, 0},
        {"xcd cdx cd_ (cd)", "cd", false, 13},
        {"abcd", "cd", false, -1},
        {"CD cd", "cd", false, 3},
        {"xCD CD", "cd", true, 4},
        {"a.cd.b", "cd", false, 2},
        {"cd9 cd", "cd", false, 4},
        {"cdcd cd", "cd", false, 5},
        {"abc", "", false, -1},
        {"abc", nullptr, false, -1},
    };
    for (const Case& c : cases) {
        char* r = c.icase ? str_find_word_icase(c.text, c.word) : str_find_word(c.text, c.word);
        // Turned into an offset so that a failure prints a readable position instead of an
        // address.
        int pos = r == nullptr ? -1 : static_cast<int>(r - c.text);
        EXPECT_EQ(pos, c.pos) << c.text << " / " << (c.word ? c.word : "NULL");
    }
}

TEST(StrTools, PrefixAndSuffixTests)
{
    struct Case {
        const char* name;
        bool (*fn)(const char*, const char*);
        const char* text;
        const char* fix;
        bool want;
    };
    // The case-blind versions do more than fold letters: a space or a byte such as 0x80 or 0xA0
    // ends the comparison as a mismatch, even when both sides are identical. Thus "a b" is not a
    // suffix of "a b" there. An empty prefix or suffix matches.
    const Case cases[] = {
        {"prefix", str_start_with, "https://x", "https", true},
        {"prefix case", str_start_with, "HTTPS://x", "https", false},
        {"prefix longer", str_start_with, "ht", "https", false},
        {"prefix empty", str_start_with, "abc", "", true},
        {"icase prefix of an upper-case URL", str_start_with_icase, "HTTPS://HOST/", "https", true},
        {"icase prefix stops at a space", str_start_with_icase, "HT TPS", "ht tps", false},
        {"icase prefix stops at 0xA0", str_start_with_icase, "ab\xa0z", "ab\xa0", false},
        {"icase prefix stops at 0x80", str_start_with_icase, "ab\x80z", "ab\x80", false},
        {"icase other bytes exact", str_start_with_icase, "a_b", "A-B", false},
        {"icase prefix longer than text", str_start_with_icase, "ab", "abc", false},
        {"suffix", str_end_with, "disk.vdi", ".vdi", true},
        {"suffix case", str_end_with, "disk.VDI", ".vdi", false},
        {"suffix longer", str_end_with, "vdi", ".vdi", false},
        {"icase suffix VDI", str_end_with_icase, "DISK.VDI", ".vdi", true},
        {"icase suffix differs", str_end_with_icase, "disk.vdx", ".vdi", false},
        {"icase suffix with spaces both", str_end_with_icase, "my disk", " disk", false},
        {"icase suffix equal with space", str_end_with_icase, "a b", "a b", false},
        {"icase suffix longer", str_end_with_icase, "di", ".vdi", false},
        {"icase suffix 0xA0", str_end_with_icase, "x\xa0", "\xa0", false},
        {"icase suffix empty", str_end_with_icase, "abc", "", true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.fn(c.text, c.fix), c.want) << c.name;
}

TEST(StrTools, CharacterSets)
{
    const char* t = "a/b;c/d";
    EXPECT_EQ(str_find_any_chr(t, ";/"), t + 3) << "set order decides, not text order";
    EXPECT_EQ(str_find_any_chr(t, "/;"), t + 1);
    EXPECT_EQ(str_find_any_chr(t, "xyz"), nullptr);
    EXPECT_EQ(str_find_any_chr(t, ""), nullptr);
    // Last character of the set: std::string::find_last_of as the oracle.
    std::mt19937 rng(5);
    // Texts of up to 9 letters and sets of up to 2, both from a to e, give many hits as well as
    // misses. An empty set finds nothing in either implementation.
    for (int i = 0; i < 2000; ++i) {
        std::string s, set;
        for (unsigned n = rng() % 10; n > 0; --n)
            s += static_cast<char>('a' + rng() % 5);
        for (unsigned n = rng() % 3; n > 0; --n)
            set += static_cast<char>('a' + rng() % 5);
        size_t p = s.find_last_of(set);
        // Computed from the same c_str() that the function receives, so the two pointers can be
        // compared directly.
        const char* want = p == std::string::npos ? nullptr : s.c_str() + p;
        ASSERT_EQ(str_find_last_any_chr(s.c_str(), set.c_str()), want) << s << " / " << set;
    }
    EXPECT_TRUE(str_is_all_chr("0000", '0'));
    EXPECT_FALSE(str_is_all_chr("0010", '0'));
    // An empty text is not "all" of a character, whereas str_is_chr_class accepts an empty text
    // for a class.
    EXPECT_FALSE(str_is_all_chr("", '0'));
}

TEST(StrTools, ListLookups)
{
    struct Case {
        const char* text;
        const char* list;
        int want;
    };
    // The result is 0 for found and -1 for not found, not a position: the last word of the list
    // also gives 0. Words must match whole and in case, so "tc" does not match "tcp". An empty
    // text is found only where the list has an empty element.
    const Case cases[] = {
        {"tcp", "tcp|tcps|http|https|zqp|zqps", 0}, {"zqps", "tcp|tcps|http|https|zqp|zqps", 0},
        {"tc", "tcp|tcps|http", -1},                {"TCP", "tcp|tcps", -1},
        {"tcpsx", "tcp|tcps", -1},                  {"", "a||b", 0},
        {"", "a|b", -1},                            {"a", "a", 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(str_is_in_list(c.text, c.list, '|'), c.want) << c.text << " in " << c.list;

    // Words end with a NUL and the list ends with an empty word. The terminator that the compiler
    // adds after the last written one supplies it.
    static const char zz[] = "notrunc\0sync\0noerror\0fsync\0";
    EXPECT_EQ(str_zz_index(zz, "notrunc"), 0);
    EXPECT_EQ(str_zz_index(zz, "fsync"), 3);
    EXPECT_EQ(str_zz_index(zz, "FSYNC"), -1);
    EXPECT_EQ(str_zz_index(zz, "sync"), 1);
    // The empty word marks the end of the list, so it cannot be looked up.
    EXPECT_EQ(str_zz_index(zz, ""), -1);
    EXPECT_EQ(str_zz_index(zz, "noerror", sizeof zz), 2);
    // "notrunc" and "sync" with their terminators take 8 + 5 = 13 bytes, so "noerror" begins
    // exactly at the bound and is not examined.
    EXPECT_EQ(str_zz_index(zz, "noerror", 13), -1) << "the bound ends the walk";
    // A list without its ending empty word is read only up to the bound.
    const char unterminated[8] = {'a', '\0', 'b', 'c', 'd', 'e', 'f', 'g'};
    // The letters are all inside the bound but their terminator is not, so they do not count as a
    // word, and reading on to look for one would leave the array.
    EXPECT_EQ(str_zz_index(unterminated, "bcdefg", sizeof unterminated), -1);
    EXPECT_EQ(str_zz_index(unterminated, "a", sizeof unterminated), 0);
}

TEST(StrTools, Ctok)
{
    const char* text = "key=val&&x=1";
    char out[16];
    std::vector<std::string> tokens;
    const char* p = text;
    for (;;) {
        // Copies the token to out and returns a pointer to the character that ended it, either the
        // separator or the terminator of the text.
        const char* end = str_ctok(p, "&", out, sizeof out);
        ASSERT_NE(end, nullptr);
        tokens.push_back(out);
        // The terminator has to be tested before stepping on, because end + 1 would then point
        // beyond the text.
        if (*end == '\0')
            break;
        // Steps over one separator only, which is why the doubled ampersand yields an empty token.
        p = end + 1;
    }
    EXPECT_EQ(tokens, (std::vector<std::string>{"key=val", "", "x=1"}));

    zqtest::LogCapture cap;
    char small[8];
    // The token "password=s3cret" has 15 characters and needs 16 bytes. A token that does not fit
    // gives NULL, so a caller must check the result before reading through it.
    EXPECT_EQ(str_ctok("password=s3cret&x", "&", small, sizeof small), nullptr);
    EXPECT_TRUE(cap.contains(LOG2_ERR, "need_len=16 req_len=8 head=[]")) << cap.text();
    EXPECT_FALSE(cap.contains("s3cret")) << "the head of the text is never shown";
    cap.clear();
    EXPECT_EQ(str_ctok("abcdefghij", ",", small, 8), nullptr);
    EXPECT_TRUE(cap.contains("need_len=11 req_len=8")) << cap.text();
    // The returned pointer stands on the terminator of the input, which reads as an empty string.
    EXPECT_STREQ(str_ctok("abcdefg", ",", small, 8), "");
    EXPECT_STREQ(small, "abcdefg") << "a token of size - 1 characters fits";
}

}  // namespace
