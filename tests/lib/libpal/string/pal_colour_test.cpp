// Colour output (on a pseudo-terminal and on redirected streams), quoting and the rate text.
#include "libpal/string/pal_colour.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "support/zqtest.h"

namespace {

// Compares the coloured writers, the escape table and several text helpers with literal expected
// strings. The writers run against two kinds of stream: Pty supplies a terminal and hands back the
// bytes from its master side, while on_file supplies a temporary file and reads it back. The same
// call has to give escapes on the first and bare text on the second. The Text tests need no
// stream: they pass a buffer or a string and check the result. kEsc holds the escape byte alone,
// so the tables carry just the printable part of a sequence.
const std::string kEsc = "\x1b";

// A pseudo-terminal in raw mode: what is written to `out` is read back from the master.
struct Pty {
    int master = -1;
    FILE* out = nullptr;
    // Returns early on failure with `out` still null, which is what the tests assert on before
    // they write. The slave can be opened only after grantpt and unlockpt.
    Pty()
    {
        master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0)
            return;
        const char* name = ptsname(master);
        const int slave = name != nullptr ? open(name, O_RDWR | O_NOCTTY | O_CLOEXEC) : -1;
        if (slave < 0)
            return;
        termios t{};
        tcgetattr(slave, &t);
        // Raw mode turns off output processing; without it a newline would come back as "\r\n" and
        // the byte comparisons would fail.
        cfmakeraw(&t);
        tcsetattr(slave, TCSANOW, &t);
        // The stream takes over the slave descriptor, so the destructor closes `out` and `master`
        // and nothing else.
        out = fdopen(slave, "w");
    }
    ~Pty()
    {
        if (out != nullptr)
            fclose(out);
        if (master >= 0)
            close(master);
    }
    // Flushes the stream, then collects bytes until 200 ms pass in silence. The slave stays open,
    // so there is no end of file to wait for and a plain read would block. Draining everything
    // also keeps one call's output out of the next expectation.
    std::string read_all()
    {
        fflush(out);
        std::string s;
        pollfd p{master, POLLIN, 0};
        char buf[4096];
        while (poll(&p, 1, 200) > 0) {
            const ssize_t n = read(master, buf, sizeof(buf));
            if (n <= 0)
                break;
            s.append(buf, static_cast<size_t>(n));
        }
        return s;
    }
};

// What a function writes to a redirected stream (a temporary file).
template <typename F>
std::string on_file(F f)
{
    FILE* tf = tmpfile();
    if (tf == nullptr)
        return "<no tmpfile>";
    f(tf);
    // One stream is written and then read, and C requires a flush or a reposition between the two.
    fflush(tf);
    std::string s;
    rewind(tf);
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), tf)) > 0)
        s.append(buf, n);
    fclose(tf);
    return s;
}

TEST(Colour, Table)
{
    const struct {
        int index;
        const char* seq;
    } rows[] = {
        {0, ""}, {1, "[37m"}, {2, "[07;37m"}, {3, "[32m"}, {4, "[37m"}, {5, "[36m"},
        {6, "[37m"}, {7, "[01;33m"}, {8, "[01;31m"}, {9, "[01;07;31m"}, {10, "[37m"},
        {12, "[37m"}, {-1, "[37m"},
    };
    for (const auto& r : rows) {
        // Index 0 must give a wholly empty string, not a lone escape byte.
        const std::string want = r.index == 0 ? "" : kEsc + r.seq;
        EXPECT_EQ(os_color_str(r.index), want) << r.index;
    }
}

TEST(Colour, TerminalGetsEscapes)
{
    Pty pty;
    ASSERT_NE(pty.out, nullptr) << "no pseudo-terminal";
    // Index 0 adds nothing at either end; the other indexes put their sequence before the text and
    // the reset after it.
    EXPECT_EQ(os_fputs_color(pty.out, 0, "plain"), 0);
    EXPECT_EQ(pty.read_all(), "plain");
    EXPECT_EQ(os_fputs_color(pty.out, 8, "error"), 0);
    EXPECT_EQ(pty.read_all(), kEsc + "[01;31merror" + kEsc + "[0m");
    EXPECT_EQ(os_fputs_color(pty.out, 12, "other"), 0);
    EXPECT_EQ(pty.read_all(), kEsc + "[37mother" + kEsc + "[0m");
    EXPECT_EQ(os_fprintf_color(pty.out, 3, "%s=%d", "n", 5), 0);
    EXPECT_EQ(pty.read_all(), kEsc + "[32mn=5" + kEsc + "[0m");
}

// A redirected stream (a file, a pipe) always gets clean text: digest lines and reports that
// go into files must not carry escapes.
TEST(Colour, RedirectedStreamGetsCleanText)
{
    for (int index : {0, 2, 8, 9, 12}) {
        EXPECT_EQ(on_file([&](FILE* f) { os_fputs_color(f, index, "d41d8cd9 file\n"); }),
                  "d41d8cd9 file\n")
            << index;
        EXPECT_EQ(on_file([&](FILE* f) { os_fprintf_color(f, index, "%d%%", 50); }), "50%") << index;
    }
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    FILE* w = fdopen(fds[1], "w");
    ASSERT_NE(w, nullptr);
    os_fputs_color(w, 8, "piped");
    // Closing flushes the five buffered bytes into the pipe; reading earlier would block.
    fclose(w);
    char buf[32] = {};
    EXPECT_EQ(read(fds[0], buf, sizeof(buf) - 1), 5);
    EXPECT_STREQ(buf, "piped");
    close(fds[0]);
}

TEST(Colour, FormattedTextIsCutAt8191)
{
    const std::string big(10000, 'x');
    const std::string got = on_file([&](FILE* f) { os_fprintf_color(f, 8, "%s", big.c_str()); });
    EXPECT_EQ(got, std::string(8191, 'x'));
    Pty pty;
    ASSERT_NE(pty.out, nullptr);
    os_fprintf_color(pty.out, 5, "%s", big.c_str());
    // The limit counts the text alone: 5 bytes of colour, 8191 of text and 4 of reset make 8200.
    EXPECT_EQ(pty.read_all(), kEsc + "[36m" + std::string(8191, 'x') + kEsc + "[0m");
}

TEST(Colour, NullArgumentsWriteNothing)
{
    EXPECT_EQ(os_fputs_color(nullptr, 8, "x"), 0);
    EXPECT_EQ(on_file([](FILE* f) { os_fputs_color(f, 8, nullptr); }), "");
}

TEST(Text, U16Len)
{
    // Counts units, not characters: the surrogate pair adds two, and 'b' after the zero is not
    // reached, so 4.
    const uint16_t t[] = {'a', 0xE9, 0xD83D, 0xDE00, 0, 'b'};
    EXPECT_EQ(str_u16_len(t), 4u);
    const uint16_t e[] = {0};
    EXPECT_EQ(str_u16_len(e), 0u);
}

TEST(Text, Quote)
{
    struct Case {
        const char* text;
        const char* want;
    };
    // A space, '#', ';' or an empty or null text brings quotes; a tab does not, and a text that
    // already starts with a quote is left alone.
    const Case ini[] = {
        {"", "\"\""},
        {nullptr, "\"\""},
        {"a b", "\"a b\""},
        {"x#y", "\"x#y\""},
        {"x;y", "\"x;y\""},
        {"plain", "plain"},
        {"\"already quoted", "\"already quoted"},
        {"tab\there", "tab\there"},
    };
    for (const Case& c : ini) {
        SCOPED_TRACE(c.text != nullptr ? c.text : "(null)");
        char buf[32];
        EXPECT_STREQ(str_quote_ini(c.text, buf, sizeof(buf)), c.want);
    }
    char buf[32];
    EXPECT_STREQ(str_quote_chars("a,b", ",", '\'', buf, sizeof(buf)), "'a,b'");
    EXPECT_STREQ(str_quote_chars("", ",", '\'', buf, sizeof(buf)), "''");
    // Bounded: a quoted text that does not fit is not left cut (no unbalanced quote).
    zqtest::LogCapture cap;
    char small[5];
    EXPECT_STREQ(str_quote_ini("a b c", small, sizeof(small)), "");
    EXPECT_STREQ(str_quote_ini("abcdef", small, sizeof(small)), "");
}

TEST(Text, Unquote)
{
    struct Case {
        const char* text;
        const char* want;
    };
    // Blanks and matching outer quotes come off in turn, layer by layer. A lone quote or a
    // mismatched pair stays, and "a" "b" loses just its first and last character.
    const Case cases[] = {
        {" \"x\" ", "x"},
        {"'a'", "a"},
        {"\"'a'\"", "a"},
        {"'\"a\"'", "a"},
        {" \" ' b ' \" ", "b"},
        {"\"\"\"\"", ""},
        {"\"", "\""},
        {"'x\"", "'x\""},
        {"  plain  ", "plain"},
        {"\"a\" \"b\"", "a\" \"b"},
        {"", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        char buf[64];
        strcpy(buf, c.text);
        EXPECT_STREQ(str_unquote(buf), c.want);
    }
    EXPECT_EQ(str_unquote(nullptr), nullptr);
}

TEST(Text, SpeedFmt)
{
    struct Case {
        double v;
        const char* want;
    };
    // A unit changes above its boundary, not on it: 1048576 is still 1024.0KB/S, one more gives
    // 1.00MB/S.
    const Case cases[] = {
        {0, "0B/S"},
        {1024, "1024B/S"},
        {1536, "1.5KB/S"},
        {1048576, "1024.0KB/S"},
        {1048577, "1.00MB/S"},
        {1073741824.0, "1024.00MB/S"},
        {3.0 * 1073741824.0, "3.000GB/S"},
        {100.4, "100B/S"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.v);
        char buf[32];
        EXPECT_STREQ(str_speed_fmt(buf, sizeof(buf), c.v), c.want);
    }
    zqtest::LogCapture cap;
    char small[4];
    // "1.5KB/S" needs 8 bytes with its terminator; with 4 the result is empty rather than cut.
    EXPECT_STREQ(str_speed_fmt(small, sizeof(small), 1536), "");
}

}  // namespace
