// Logger core: line building, outputs, commands, configuration, exit paths.
#include "liblog/log2.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/zqtest.h"

using testing::HasSubstr;

namespace {

// Being a macro, it expands __func__ at the place of use: lines logged in a test body carry
// TestBody, and those logged in a lambda carry operator().
#define LOGT(level, ...) log2_printf(nullptr, (level), "t", __FILE__, __LINE__, __func__, __VA_ARGS__)

// Restores the default context's settings after each test.
class Log2Test : public testing::Test {
protected:
    // The default context is shared by the whole process, so its settings are saved before a test
    // changes them.
    void SetUp() override
    {
        ctx_ = log2_get_ctx(nullptr);
        ASSERT_NE(ctx_, nullptr);
        flags_ = ctx_->flags;
        level_ = ctx_->level;
        console_level_ = ctx_->console_level;
        console_on_ = ctx_->console_on;
    }
    // Switches file output off and takes away the fake outputs, hook and config reader, so that
    // the next test starts without them. The callbacks cb_high and cb_low are not restored here: a
    // test that sets them must put them back itself.
    void TearDown() override
    {
        ctx_->flags = flags_;
        ctx_->level = level_;
        ctx_->console_level = console_level_;
        ctx_->console_on = console_on_;
        ctx_->file_on = 0;
        log2_set_outputs(nullptr);
        log2_set_bsv_hook(nullptr);
        log2_set_conf_ops(nullptr);
    }
    log2_ctx* ctx_ = nullptr;
    uint32_t flags_ = 0;
    int32_t level_ = 0;
    int32_t console_level_ = 0;
    uint8_t console_on_ = 0;
};

// ---- a fake log file output, to see what the file receives ----

std::vector<std::string> g_file_lines;
// Each fake setter appends one "name=value" entry, so comparing this vector checks the arguments
// and the order of calls at once. It is global because the outputs are plain functions with no
// place for test state; tests clear it before use.
std::vector<std::string> g_file_calls;

// Builds the string from len rather than from a terminating zero, so a wrong length shows up as
// wrong text.
int32_t fake_file_write(log2_ctx*, int32_t, const char*, const char* text, int32_t len)
{
    g_file_lines.emplace_back(text, static_cast<size_t>(len));
    return 0;
}
int32_t fake_file_open(log2_ctx*, const char* name)
{
    g_file_calls.push_back(std::string("open=") + name);
    return 0;
}
int32_t fake_file_dir(log2_ctx*, const char* dir)
{
    g_file_calls.push_back(std::string("dir=") + dir);
    return 0;
}
int32_t fake_file_size(log2_ctx*, int32_t n)
{
    g_file_calls.push_back("size=" + std::to_string(n));
    return 0;
}
int32_t fake_file_max_num(log2_ctx*, int32_t n)
{
    g_file_calls.push_back("max_num=" + std::to_string(n));
    return 0;
}
int32_t fake_file_key(log2_ctx*, const char* key)
{
    g_file_calls.push_back(std::string("key=") + key);
    return 0;
}
int32_t fake_file_mode(log2_ctx*, const char* mode)
{
    g_file_calls.push_back(std::string("mode=") + mode);
    return 0;
}
int32_t fake_syslog_open(log2_ctx*, const char* url)
{
    g_file_calls.push_back(std::string("syslog=") + url);
    return 0;
}
int32_t fake_bsv_open(log2_ctx*, const char* url)
{
    g_file_calls.push_back(std::string("bsvlog=") + url);
    return 0;
}

// Installing this table does not by itself send lines to the file: file_on must be set too,
// through LOG2_CMD_FILE_ON or by the log.file key of a configuration.
const log2_outputs kFakeOutputs = {
    .file_open = fake_file_open,
    .file_dir = fake_file_dir,
    .file_size = fake_file_size,
    .file_max_num = fake_file_max_num,
    .file_key = fake_file_key,
    .file_mode = fake_file_mode,
    .file_write = fake_file_write,
    .syslog_open = fake_syslog_open,
    .bsv_udp_open = fake_bsv_open,
};

// ---- a fake bsv hook ----

std::vector<std::string> g_bsv_msgs;
// Keeps the message argument alone, which is enough to show that a record has the errno text but
// no prefix.
void fake_bsv_hook(int32_t, const char*, const char*, int32_t, const char*, const char* msg)
{
    g_bsv_msgs.emplace_back(msg);
}

// ---- line format ----

TEST_F(Log2Test, LineBodyAndNewline)
{
    zqtest::LogCapture cap;
    ctx_->flags = 0;
    struct Case {
        const char* name;
        const char* msg;
        const char* line;
    };
    const Case cases[] = {
        {"newline added", "abc", "abc\n"},
        {"existing newline kept single", "abc\n", "abc\n"},
        {"empty message is one newline", "", "\n"},
        {"inner newlines untouched", "a\nb", "a\nb\n"},
    };
    for (const Case& c : cases) {
        cap.clear();
        // The result is the length of the message, not of the delivered line: "abc" gives 3
        // although the line is 4 bytes with its newline, while "abc\n" gives 4 because that
        // newline belongs to the message.
        const int32_t n = LOGT(LOG2_INFO, "%s", c.msg);
        EXPECT_EQ(n, static_cast<int32_t>(strlen(c.msg))) << c.name;
        ASSERT_EQ(cap.lines().size(), 1u) << c.name;
        EXPECT_EQ(cap.lines()[0].text, c.line) << c.name;
    }
}

TEST_F(Log2Test, PrefixPiecesFollowFlags)
{
    zqtest::LogCapture cap;
    // Has the form "[1234] ", with the trailing space, exactly as the piece appears in a line.
    const std::string tid = "[" + std::to_string(gettid()) + "] ";
    struct Case {
        const char* name;
        uint32_t flags;
        std::string pattern;  // regular expression of the whole line
    };
    // The tid pattern is built from the real id: for "[1234] " the last two characters are cut, a
    // backslash goes in front and "\] " follows, giving "\[1234\] msg". The full path case needs
    // __FILE__ to be relative to the source root, so it depends on how the build names its
    // sources. An unnamed thread shows digits where its name would stand.
    const Case cases[] = {
        {"none", 0, "msg\n"},
        {"tid", LOG2_F_TID, "\\" + tid.substr(0, tid.size() - 2) + "\\] msg\n"},
        {"func", LOG2_F_FUNC, "TestBody\\(\\): msg\n"},
        {"time", LOG2_F_TIME, "[0-2][0-9]:[0-5][0-9]:[0-6][0-9] msg\n"},
        {"time_ms", LOG2_F_TIME_MS, "[0-2][0-9]:[0-5][0-9]:[0-6][0-9]\\.[0-9]{3} msg\n"},
        {"time wins over time_ms", LOG2_F_TIME | LOG2_F_TIME_MS, "[0-9]{2}:[0-9]{2}:[0-9]{2} msg\n"},
        {"file full path", LOG2_F_FILE, "\\[tests/lib/liblog/log2_test\\.cpp:[0-9]+\\] msg\n"},
        {"file base name", LOG2_F_FILE | LOG2_F_BASENAME, "\\[log2_test\\.cpp:[0-9]+\\] msg\n"},
        {"tid name of unnamed thread", LOG2_F_TID_NAME, "\\[[0-9]+\\] msg\n"},
        {"default order", LOG2_F_TID | LOG2_F_TIME | LOG2_F_FUNC | LOG2_F_COLOUR,
         "[0-9]{2}:[0-9]{2}:[0-9]{2} \\[[0-9]+\\] TestBody\\(\\): msg\n"},
        {"all pieces in order", LOG2_F_TIME | LOG2_F_TID | LOG2_F_TID_NAME | LOG2_F_FILE | LOG2_F_BASENAME | LOG2_F_FUNC,
         "[0-9:]{8} \\[[0-9]+\\] \\[[0-9]+\\] \\[log2_test\\.cpp:[0-9]+\\] TestBody\\(\\): msg\n"},
    };
    for (const Case& c : cases) {
        cap.clear();
        ctx_->flags = c.flags;
        LOGT(LOG2_INFO, "msg");
        ASSERT_EQ(cap.lines().size(), 1u) << c.name;
        // regex_match must cover the whole line, so a piece that was not asked for fails the case
        // just as a missing one does.
        EXPECT_TRUE(std::regex_match(cap.lines()[0].text, std::regex(c.pattern)))
            << c.name << ": [" << cap.lines()[0].text << "]";
    }
    // The thread id is the system's.
    cap.clear();
    ctx_->flags = LOG2_F_TID;
    LOGT(LOG2_INFO, "msg");
    EXPECT_EQ(cap.lines()[0].text, tid + "msg\n");
}

TEST_F(Log2Test, BasenameCutsAtBackslashToo)
{
    zqtest::LogCapture cap;
    ctx_->flags = LOG2_F_FILE | LOG2_F_BASENAME;
    // The last separator here is a backslash. Cutting at the last slash alone would leave
    // "x\y.cpp".
    log2_printf(nullptr, LOG2_INFO, "t", "c:\\src\\lib/x\\y.cpp", 7, nullptr, "m");
    EXPECT_EQ(cap.lines().at(0).text, "[y.cpp:7] m\n");
}

TEST_F(Log2Test, NullFunctionLeavesNoFunctionPiece)
{
    zqtest::LogCapture cap;
    ctx_->flags = LOG2_F_FUNC;
    // The flag asks for the function, but with a null name the whole piece goes, including its
    // "(): ".
    log2_printf(nullptr, LOG2_INFO, "t", __FILE__, __LINE__, nullptr, "m");
    EXPECT_EQ(cap.lines().at(0).text, "m\n");
}

TEST_F(Log2Test, TagDefaultsAndLongTagIsEmpty)
{
    zqtest::LogCapture cap;
    log2_printf(nullptr, LOG2_INFO, "", __FILE__, __LINE__, __func__, "a");
    log2_printf(nullptr, LOG2_INFO, nullptr, __FILE__, __LINE__, __func__, "b");
    log2_printf(nullptr, LOG2_INFO, "pal", __FILE__, __LINE__, __func__, "c");
    // These two lengths sit on either side of the limit. A tag of 255 characters is kept whole;
    // one of 256 becomes empty, and is neither cut to fit nor replaced by the default "tag".
    const std::string t255(255, 'x');
    const std::string t256(256, 'x');
    log2_printf(nullptr, LOG2_INFO, t255.c_str(), __FILE__, __LINE__, __func__, "d");
    log2_printf(nullptr, LOG2_INFO, t256.c_str(), __FILE__, __LINE__, __func__, "e");
    const auto lines = cap.lines();
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[0].tag, "tag");
    EXPECT_EQ(lines[1].tag, "tag");
    EXPECT_EQ(lines[2].tag, "pal");
    EXPECT_EQ(lines[3].tag, t255);
    EXPECT_EQ(lines[4].tag, "");
}

TEST_F(Log2Test, LongMessageCutOnLineButWholeInFile)
{
    zqtest::LogCapture cap;
    g_file_lines.clear();
    log2_set_outputs(&kFakeOutputs);
    log2_ioctl(nullptr, LOG2_CMD_FILE_ON, 1, 0);
    ctx_->flags = LOG2_F_FUNC;
    const std::string big(10000, 'q');
    // The return value counts the full message, even though the line given to the callbacks is
    // cut.
    EXPECT_EQ(LOGT(LOG2_INFO, "%s", big.c_str()), 10000);
    ASSERT_EQ(cap.lines().size(), 1u);
    const std::string line = cap.lines()[0].text;
    EXPECT_EQ(line.size(), 8191u);
    EXPECT_EQ(line.back(), '\n');
    // The prefix "TestBody(): " takes 12 bytes and the newline 1, so a line of 8191 bytes has room
    // for 8178 of the 10000 characters. The newline is kept when the text is cut. The file gets
    // the prefix, all 10000 characters and the newline.
    EXPECT_EQ(line, "TestBody(): " + std::string(8191 - 13, 'q') + "\n");
    ASSERT_EQ(g_file_lines.size(), 1u);
    EXPECT_EQ(g_file_lines[0], "TestBody(): " + big + "\n");
}

TEST_F(Log2Test, FileReceivesFunctionAndMessageOnly)
{
    zqtest::LogCapture cap;
    g_file_lines.clear();
    log2_set_outputs(&kFakeOutputs);
    // Four pieces are switched on, yet the file line shows just the function; with the flags at 0
    // even that goes, so the function flag does govern the file.
    ctx_->flags = LOG2_F_TID | LOG2_F_TIME | LOG2_F_FUNC | LOG2_F_FILE;
    log2_ioctl(nullptr, LOG2_CMD_FILE_ON, 0, 0);
    LOGT(LOG2_INFO, "off\n");
    EXPECT_TRUE(g_file_lines.empty());
    log2_ioctl(nullptr, LOG2_CMD_FILE_ON, 1, 0);
    LOGT(LOG2_INFO, "on");
    ctx_->flags = 0;
    LOGT(LOG2_INFO, "bare\n");
    ASSERT_EQ(g_file_lines.size(), 2u);
    EXPECT_EQ(g_file_lines[0], "TestBody(): on\n");
    EXPECT_EQ(g_file_lines[1], "bare\n");
}

TEST_F(Log2Test, ErrnoTextAppendedAndErrnoPreserved)
{
    zqtest::LogCapture cap;
    g_bsv_msgs.clear();
    log2_set_bsv_hook(fake_bsv_hook);
    ctx_->flags = 0;
    // Cleared first, so that the ENOENT checked below must come from open.
    errno = 0;
    const int fd = open("/nonexistent/zq/log2", O_RDONLY | O_CLOEXEC);
    ASSERT_EQ(fd, -1);
    ASSERT_EQ(errno, ENOENT);
    // The message ends in ": " because the error text is joined straight onto it. The newline
    // comes after that text, and the hook receives the same completed message as the line.
    LOGT(LOG2_ERR | LOG2_ERRNO, "open failed: ");
    // Checked directly after the log call, before another library call could change errno.
    EXPECT_EQ(errno, ENOENT);
    ASSERT_EQ(cap.lines().size(), 1u);
    EXPECT_EQ(cap.lines()[0].text, "open failed: No such file or directory\n");
    ASSERT_EQ(g_bsv_msgs.size(), 1u);
    EXPECT_EQ(g_bsv_msgs[0], "open failed: No such file or directory\n");

    // errno survives every path: passed, dropped by level, dropped by re-entry.
    ctx_->level = LOG2_DBG;
    errno = EIO;
    LOGT(LOG2_INFO, "x");
    EXPECT_EQ(errno, EIO);
    errno = EPERM;
    LOGT(LOG2_VERB, "x");
    EXPECT_EQ(errno, EPERM);
}

TEST_F(Log2Test, LevelFilterReachesNoOutputNorHook)
{
    zqtest::LogCapture cap;
    g_bsv_msgs.clear();
    g_file_lines.clear();
    log2_set_bsv_hook(fake_bsv_hook);
    log2_set_outputs(&kFakeOutputs);
    log2_ioctl(nullptr, LOG2_CMD_FILE_ON, 1, 0);
    ctx_->level = LOG2_DBG;
    // A std::string copy, so it stays fixed even if the buffer of last lines changes. Comparing it
    // later shows that a filtered line does not enter that buffer either.
    const std::string before = log2_last_msg(nullptr);
    EXPECT_EQ(LOGT(LOG2_VERB, "hidden"), 0);
    EXPECT_TRUE(cap.lines().empty());
    EXPECT_TRUE(g_bsv_msgs.empty());
    EXPECT_TRUE(g_file_lines.empty());
    EXPECT_EQ(before, log2_last_msg(nullptr));
    EXPECT_EQ(LOGT(LOG2_DBG, "shown"), 5);
    EXPECT_EQ(cap.count("shown"), 1u);

    // A level of -1 lies below every named level, crit being 2, so it mutes them all. A crit line
    // that is filtered out does not end the process either: the call returns 0 and the test goes
    // on.
    ctx_->level = -1;
    EXPECT_EQ(LOGT(LOG2_CRIT, "nothing passes"), 0);
    EXPECT_EQ(cap.count("nothing"), 0u);
}

TEST_F(Log2Test, BsvOnlyGivesRecordButNoText)
{
    zqtest::LogCapture cap;
    g_bsv_msgs.clear();
    log2_set_bsv_hook(fake_bsv_hook);
    ctx_->flags = LOG2_F_FUNC | LOG2_F_TID;
    // The record still counts as logged, so the call returns the message length, 5 for "rec 5",
    // although no text line is produced.
    EXPECT_EQ(LOGT(LOG2_INFO | LOG2_BSV_ONLY, "rec %d", 5), 5);
    EXPECT_TRUE(cap.lines().empty());
    ASSERT_EQ(g_bsv_msgs.size(), 1u);
    EXPECT_EQ(g_bsv_msgs[0], "rec 5");  // the record carries no prefix
    // A crit record alone does not end the process.
    EXPECT_EQ(LOGT(LOG2_CRIT | LOG2_BSV_ONLY, "crit rec"), 8);
}

TEST_F(Log2Test, ConsoleHonoursSwitchAndLevel)
{
    // Passing false leaves the console switch alone, so the cases can set it themselves while the
    // capture still records the lines.
    zqtest::LogCapture cap(false);
    ctx_->flags = 0;
    struct Case {
        const char* name;
        uint8_t on;
        int32_t console_level;
        int32_t level;
        bool shown;
    };
    // Smaller numbers are more severe. A line is shown when its level is not above the console
    // level: warn is 4 and exceeds err, 3, so the third case stays silent.
    const Case cases[] = {
        {"on, level within", 1, LOG2_DBG, LOG2_INFO, true},
        {"on, level equal", 1, LOG2_INFO, LOG2_INFO, true},
        {"on, level above console level", 1, LOG2_ERR, LOG2_WARN, false},
        {"off", 0, LOG2_DBG, LOG2_ERR, false},
    };
    for (const Case& c : cases) {
        ctx_->console_on = c.on;
        ctx_->console_level = c.console_level;
        // Each capture of standard error must be ended by GetCapturedStderr before the next
        // begins, because the test library allows one at a time.
        testing::internal::CaptureStderr();
        LOGT(c.level, "console %s", c.name);
        const std::string err = testing::internal::GetCapturedStderr();
        if (c.shown)
            EXPECT_EQ(err, std::string("console ") + c.name + "\n") << c.name;
        else
            EXPECT_EQ(err, "") << c.name;
        // The callbacks see the line either way.
        EXPECT_EQ(cap.count(c.name), 1u) << c.name;
    }
}

TEST_F(Log2Test, ConsoleOnPipeHasNoColour)
{
    // Colour is asked for, but captured standard error is not a terminal, so no escape sequence
    // may appear.
    ctx_->flags = LOG2_F_COLOUR;
    ctx_->console_on = 1;
    ctx_->console_level = LOG2_VERB;
    ctx_->level = LOG2_VERB;
    testing::internal::CaptureStderr();
    // Starts at err, since a crit line without LOG2_NOEXIT would end the test process.
    for (int32_t lv = LOG2_ERR; lv <= LOG2_VERB; ++lv)
        LOGT(lv, "plain %d", lv);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.find('\x1b'), std::string::npos) << err;
    EXPECT_THAT(err, HasSubstr("plain 3\n"));
}

// Colour is written when standard error is a terminal: run in a child whose stderr is a pty.
TEST_F(Log2Test, ConsoleOnTerminalIsColouredByLevel)
{
    // The child must share this process's terminal pair: fork, not re-run.
    GTEST_FLAG_SET(death_test_style, "fast");
    // O_NOCTTY keeps the new terminal from becoming the controlling one of the test process.
    // grantpt and unlockpt have to succeed before the other side can be opened.
    const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    // ptsname returns a static buffer, so the name is copied at once.
    const std::string slave_name = ptsname(master);
    const std::string out_path = testing::TempDir() + "log2_colour.txt";

    // The child makes the terminal its standard error and logs one line per level, with
    // LOG2_NOEXIT so that the crit line does not stop it. A last line is logged with the colour
    // flag off. Exit code 3 tells a failed open apart from a logging failure. The pattern is empty
    // because the text goes to the terminal, where the parent reads it afterwards.
    EXPECT_EXIT(
        {
            const int slave = open(slave_name.c_str(), O_RDWR | O_NOCTTY);
            if (slave < 0)
                _exit(3);
            dup2(slave, STDERR_FILENO);
            log2_ctx* c = log2_get_ctx(nullptr);
            c->flags = LOG2_F_COLOUR;
            c->console_on = 1;
            c->console_level = LOG2_VERB;
            c->level = LOG2_VERB;
            for (int32_t lv = LOG2_CRIT; lv <= LOG2_VERB; ++lv)
                log2_printf(nullptr, lv | LOG2_NOEXIT, "t", __FILE__, __LINE__, __func__, "L%d", lv);
            c->flags = 0;
            log2_printf(nullptr, LOG2_ERR, "t", __FILE__, __LINE__, __func__, "nocolour");
            _exit(0);
        },
        testing::ExitedWithCode(0), "");

    std::string got;
    char buf[4096];
    // The child has ended by now and its output waits in the terminal. Without O_NONBLOCK a read
    // after the last byte could hang; this way it fails or returns nothing, and either ends the
    // loop.
    const int fl = fcntl(master, F_GETFL);
    fcntl(master, F_SETFL, fl | O_NONBLOCK);
    for (;;) {
        const ssize_t n = read(master, buf, sizeof(buf));
        if (n <= 0)
            break;
        got.append(buf, static_cast<size_t>(n));
    }
    close(master);
    // The terminal may turn "\n" into "\r\n".
    std::string norm;
    for (char ch : got)
        if (ch != '\r')
            norm += ch;
    // The reset sequence comes after the newline, not before it. Level 6, info, has no colour of
    // its own and is written plain, as is the line logged with the flag off.
    const std::string expect = std::string("\x1b[01;07;31mL2\n\x1b[0m") + "\x1b[01;31mL3\n\x1b[0m" +
                               "\x1b[01;33mL4\n\x1b[0m" + "\x1b[07;37mL5\n\x1b[0m" + "L6\n" +
                               "\x1b[36mL7\n\x1b[0m" + "\x1b[32mL8\n\x1b[0m" + "nocolour\n";
    EXPECT_EQ(norm, expect);
}

// ---- callbacks, re-entry, the buffer of last lines ----

std::vector<std::string> g_high_lines;
void only_high(int32_t, const char*, const char* line, int32_t len)
{
    g_high_lines.emplace_back(line, static_cast<size_t>(len));
}

TEST_F(Log2Test, OneCallbackAloneIsNeverCalled)
{
    // The fixture does not save the callbacks, so this test does.
    log2_cb old_high = ctx_->cb_high;
    log2_cb old_low = ctx_->cb_low;
    ctx_->console_on = 0;
    g_high_lines.clear();
    log2_ioctl(nullptr, LOG2_CMD_CB_LOW, 0, 0);
    log2_ioctl(nullptr, LOG2_CMD_CB_HIGH, reinterpret_cast<uint64_t>(&only_high), 0);
    // This is the telling line: info belongs to the high callback, which is set, and still nothing
    // arrives because the low one is null. The err line would go to the low callback in any case.
    LOGT(LOG2_INFO, "x");
    LOGT(LOG2_ERR, "y");
    EXPECT_TRUE(g_high_lines.empty());
    ctx_->cb_high = old_high;
    ctx_->cb_low = old_low;
}

// Each call leaves the callback it came through, 'h' or 'l', and the raw level argument.
std::vector<std::pair<char, int32_t>> g_route;
void route_high(int32_t level, const char*, const char*, int32_t)
{
    g_route.emplace_back('h', level);
}
void route_low(int32_t level, const char*, const char*, int32_t)
{
    g_route.emplace_back('l', level);
}

TEST_F(Log2Test, CallbacksSplitAtNoticeLevel)
{
    log2_cb old_high = ctx_->cb_high;
    log2_cb old_low = ctx_->cb_low;
    ctx_->console_on = 0;
    ctx_->level = LOG2_VERB;
    g_route.clear();
    log2_ioctl(nullptr, LOG2_CMD_CB_HIGH, reinterpret_cast<uint64_t>(&route_high), 0);
    log2_ioctl(nullptr, LOG2_CMD_CB_LOW, reinterpret_cast<uint64_t>(&route_low), 0);
    for (int32_t lv = LOG2_CRIT; lv <= LOG2_VERB; ++lv)
        LOGT(lv | LOG2_NOEXIT, "x");
    ctx_->cb_high = old_high;
    ctx_->cb_low = old_low;
    // Crit, err and warn go to the low callback, and noti and everything above it to the high one:
    // the names follow the numbers, not the severity.
    std::vector<std::pair<char, int32_t>> want = {
        {'l', 2}, {'l', 3}, {'l', 4}, {'h', 5}, {'h', 6}, {'h', 7}, {'h', 8}};
    for (auto& r : g_route) {
        EXPECT_EQ(r.second & LOG2_NOEXIT, LOG2_NOEXIT);  // the level argument comes whole
        // The modifier bits lie above the low eight, so the mask leaves the plain level: crit with
        // LOG2_NOEXIT becomes 2.
        r.second &= 0xff;
    }
    EXPECT_EQ(g_route, want);
}

// 99 marks a callback that has not run. A dropped nested call stores 0, and one that was logged
// would store 6, the length of "nested".
int32_t g_nested_ret = 99;
void nesting_cb(int32_t, const char*, const char*, int32_t)
{
    // Logs from inside a callback, that is, while the same thread is still delivering the outer
    // line.
    g_nested_ret = log2_printf(nullptr, LOG2_ERR, "t", __FILE__, __LINE__, __func__, "nested");
}

TEST_F(Log2Test, NestedLineFromSameThreadIsDropped)
{
    log2_cb old_high = ctx_->cb_high;
    log2_cb old_low = ctx_->cb_low;
    ctx_->console_on = 0;
    log2_ioctl(nullptr, LOG2_CMD_CB_HIGH, reinterpret_cast<uint64_t>(&nesting_cb), 0);
    log2_ioctl(nullptr, LOG2_CMD_CB_LOW, reinterpret_cast<uint64_t>(&nesting_cb), 0);
    g_nested_ret = 99;
    EXPECT_EQ(LOGT(LOG2_INFO, "outer"), 5);  // would deadlock if the nested call took the lock
    EXPECT_EQ(g_nested_ret, 0);
    ctx_->cb_high = old_high;
    ctx_->cb_low = old_low;
    // The dropped line must not slip into the buffer of last lines either.
    EXPECT_EQ(std::string(log2_last_msg(nullptr)).find("nested"), std::string::npos);
}

TEST_F(Log2Test, LastLinesKeepNewestWholeLines)
{
    zqtest::LogCapture cap;
    ctx_->flags = 0;
    // Each line is 13 characters and a newline, so 200 of them make 2800 bytes and cannot fit. At
    // most 73 whole lines, 1022 bytes, stay within the limit of 1023.
    for (int i = 0; i < 200; ++i)
        LOGT(LOG2_INFO, "last-line-%03d", i);
    const std::string last = log2_last_msg(nullptr);
    EXPECT_LE(last.size(), 1023u);
    // A lower bound as well, so that a buffer which throws away far more than it needs to also
    // fails.
    EXPECT_GT(last.size(), 900u);
    EXPECT_TRUE(last.ends_with("last-line-199\n"));
    EXPECT_TRUE(last.starts_with("last-line-")) << last.substr(0, 20);
    // Lines are consecutive and whole.
    std::istringstream in(last);
    std::string l;
    // -1 stands for "no line read yet", because the number of the oldest line kept is not fixed in
    // advance.
    int prev = -1;
    while (std::getline(in, l)) {
        ASSERT_EQ(l.size(), 13u) << l;
        // The digits begin at offset 10, after "last-line-"; leading zeros do no harm, "007" reads
        // as 7.
        const int n = std::stoi(l.substr(10));
        if (prev >= 0) {
            EXPECT_EQ(n, prev + 1);
        }
        prev = n;
    }
    EXPECT_EQ(prev, 199);
}

TEST_F(Log2Test, FormatFailureLogsPlaceholder)
{
    zqtest::LogCapture cap;
    ctx_->flags = 0;
    // A wide character the C locale cannot encode makes the formatter fail.
    static const wchar_t bad[] = {static_cast<wchar_t>(0xe9), 0};
    const char* fmt = "%ls";
    // The caller is told of the failure by -1, yet one line is still delivered, with a fixed text
    // in place of the message. That text is compared as it stands, odd spelling included.
    EXPECT_EQ(log2_printf(nullptr, LOG2_INFO, "t", __FILE__, __LINE__, __func__, fmt, bad), -1);
    ASSERT_EQ(cap.lines().size(), 1u);
    EXPECT_EQ(cap.lines()[0].text, "!!! vasprintf faild not msg !!!\n");
}

// Lines of many threads never interleave; each is delivered once and whole.
TEST_F(Log2Test, ConcurrentLinesStayWhole)
{
    zqtest::LogCapture cap;
    ctx_->flags = LOG2_F_TID | LOG2_F_FUNC;
    constexpr int kThreads = 8;
    constexpr int kLines = 300;
    std::vector<std::thread> ts;
    for (int t = 0; t < kThreads; ++t)
        ts.emplace_back([t] {
            // Each thread has its own letter and its own length, for example 211 times 'd' for
            // thread 3, so a line with bytes from two threads cannot match.
            const std::string pad(100 + t * 37, static_cast<char>('a' + t));
            for (int i = 0; i < kLines; ++i)
                LOGT(LOG2_INFO, "T%d#%d %s", t, i, pad.c_str());
        });
    for (auto& th : ts)
        th.join();
    const auto lines = cap.lines();
    // 8 threads with 300 lines each make 2400; a lost or doubled line changes the count.
    ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kLines));
    std::map<int, int> next;
    // The lines are logged in a lambda, so the function piece reads "operator()()": the name
    // followed by the logger's own brackets.
    const std::regex re("\\[[0-9]+\\] operator\\(\\)\\(\\): T([0-9])#([0-9]+) ([a-h]+)\n");
    for (const auto& l : lines) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(l.text, m, re)) << l.text;
        const int t = std::stoi(m[1]);
        // A thread's entry in next starts at 0 and must go up by one per line. Lines of different
        // threads may come in any order.
        EXPECT_EQ(std::stoi(m[2]), next[t]++);  // per-thread order kept
        EXPECT_EQ(m[3].str(), std::string(100 + t * 37, static_cast<char>('a' + t)));
    }
}

// ---- names and commands ----

TEST(Log2Names, LevelNames)
{
    struct Case {
        const char* name;
        int32_t level;
    };
    const Case cases[] = {
        {"crit", 2}, {"err", 3}, {"warn", 4}, {"noti", 5}, {"info", 6}, {"dbg", 7}, {"verb", 8},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(log_level_2_int(c.name), c.level) << c.name;
        EXPECT_STREQ(log2_level_name(c.level), c.name);
    }
    // Indexed by level minus 2, as crit is the lowest. These longer names differ from the short
    // ones accepted as input: "dbg" here is "DEBUG".
    const char* files[] = {"CRIT", "ERROR", "WARN", "NOTI", "INFO", "DEBUG", "VERB"};
    for (int32_t lv = 2; lv <= 8; ++lv)
        EXPECT_STREQ(log2_level_file_name(lv), files[lv - 2]);
    EXPECT_EQ(log2_level_file_name(9), nullptr);
    // Unlike an unknown name, this case makes no claim about a message on standard error.
    EXPECT_EQ(log_level_2_int(nullptr), -1);

    // A name must match exactly: case, a trailing blank and the long form "debug" each make it
    // invalid, and an empty name is no better.
    for (const char* bad : {"debug", "ERR", "Info", "", "dbg "}) {
        testing::internal::CaptureStderr();
        EXPECT_EQ(log_level_2_int(bad), -1) << bad;
        EXPECT_EQ(testing::internal::GetCapturedStderr(), std::string("error: invalid level [") + bad + "]\n");
    }
}

TEST(Log2Names, FlagTokens)
{
    struct Case {
        const char* text;
        uint32_t flags;
        const char* err;
    };
    // Parsing starts from 0x20, the colour bit, and handles tokens from left to right. time_ms
    // clears the time bit but time does not clear time_ms, so order counts: "time|time_ms" goes
    // 0x22, then 0x60, while "time_ms|time" goes 0x60, then 0x62. "file" sets two bits, 0x18. An
    // unknown token is reported and skipped, and the others still apply.
    const Case cases[] = {
        {"", 0x20, ""},
        {"time", 0x22, ""},
        {"time|time_ms", 0x60, ""},
        {"time_ms|time", 0x62, ""},
        {"tid|bogus", 0x21, "Invalid tags: [bogus]\n"},
        {"no_colour", 0x00, ""},
        {"func|tid|time", 0x27, ""},
        {"file", 0x38, ""},
        {"tid_name", 0xa0, ""},
        {"Time|tid", 0x21, "Invalid tags: [Time]\n"},
        {"time|tid|func|no_colour", 0x07, ""},
    };
    for (const Case& c : cases) {
        testing::internal::CaptureStderr();
        EXPECT_EQ(log_flags_2_int(c.text), c.flags) << c.text;
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.err) << c.text;
    }
}

TEST_F(Log2Test, IoctlCommands)
{
    int32_t got = 0;
    EXPECT_EQ(log2_ioctl(nullptr, LOG2_CMD_LEVEL, LOG2_WARN, 0), 0);
    // Commands carry pointers as 64-bit integers, and the last argument gives the size of the
    // caller's variable, 4 for an int32_t.
    EXPECT_EQ(log2_ioctl(nullptr, LOG2_CMD_GET_LEVEL, reinterpret_cast<uint64_t>(&got), 4), 0);
    EXPECT_EQ(got, LOG2_WARN);
    got = 0;
    // A size of 2 is too small for the level, so the command fails and leaves the variable as it
    // was.
    EXPECT_EQ(log2_ioctl(nullptr, LOG2_CMD_GET_LEVEL, reinterpret_cast<uint64_t>(&got), 2), -1);
    EXPECT_EQ(got, 0);
    // The cast turns -1 into a large unsigned value, which must come back as -1 in the signed
    // level, where it mutes all lines.
    EXPECT_EQ(log2_ioctl(nullptr, LOG2_CMD_LEVEL, static_cast<uint64_t>(-1), 0), 0);
    EXPECT_EQ(ctx_->level, -1);

    EXPECT_EQ(log2_ioctl(nullptr, LOG2_CMD_LEVEL_STR, reinterpret_cast<uint64_t>("info"), 0), 0);
    EXPECT_EQ(ctx_->level, LOG2_INFO);
    testing::internal::CaptureStderr();
    EXPECT_EQ(log2_ioctl(nullptr, LOG2_CMD_LEVEL_STR, reinterpret_cast<uint64_t>("debug"), 0), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "error: invalid level [debug]\n");
    // A name that cannot be parsed leaves the earlier level in force.
    EXPECT_EQ(ctx_->level, LOG2_INFO);

    EXPECT_EQ(log2_ioctl(nullptr, LOG2_CMD_CON_LEVEL_STR, reinterpret_cast<uint64_t>("err"), 0), 0);
    EXPECT_EQ(ctx_->console_level, LOG2_ERR);
    testing::internal::CaptureStderr();
    EXPECT_EQ(log2_ioctl(nullptr, LOG2_CMD_CON_LEVEL_STR, reinterpret_cast<uint64_t>("x"), 0), -1);
    // Called to end the capture; the text itself is not checked here.
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(ctx_->console_level, LOG2_ERR);

    EXPECT_EQ(log2_ioctl(nullptr, LOG2_CMD_FLAGS, 0x11, 0), 0);
    EXPECT_EQ(ctx_->flags, 0x11u);
    // The string replaces the flags and does not add to them: the result is 0x20, 0x40 and 0x01,
    // and the 0x10 set just before is gone.
    EXPECT_EQ(log2_ioctl(nullptr, LOG2_CMD_FLAGS_STR, reinterpret_cast<uint64_t>("time_ms|tid"), 0), 0);
    EXPECT_EQ(ctx_->flags, 0x61u);

    // Each switch ends in the off state. That matters for syslog_on, which TearDown does not
    // reset.
    for (uint32_t cmd : {LOG2_CMD_CON_ON, LOG2_CMD_FILE_ON, LOG2_CMD_SYSLOG_ON}) {
        EXPECT_EQ(log2_ioctl(nullptr, cmd, 1, 0), 0);
        EXPECT_EQ(log2_ioctl(nullptr, cmd, 0, 0), 0);
    }
    EXPECT_EQ(ctx_->file_on, 0);
    EXPECT_EQ(ctx_->syslog_on, 0);
    EXPECT_EQ(ctx_->console_on, 0);

    testing::internal::CaptureStderr();
    EXPECT_EQ(log2_ioctl(nullptr, 99, 0, 0), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Invalid command code=99\n");
}

TEST_F(Log2Test, OutputCommandsWithoutTheirOutputFail)
{
    const char* arg = "x.log";
    // The size and count commands get the same pointer value as their number; it makes no
    // difference, as there is no output to receive it.
    for (uint32_t cmd : {LOG2_CMD_FILE_OPEN, LOG2_CMD_FILE_DIR, LOG2_CMD_FILE_SIZE, LOG2_CMD_FILE_MAX_NUM,
                         LOG2_CMD_FILE_KEY, LOG2_CMD_BSV_UDP, LOG2_CMD_SYSLOG})
        EXPECT_EQ(log2_ioctl(nullptr, cmd, reinterpret_cast<uint64_t>(arg), 0), -1) << cmd;

    // Once an output is installed its commands reach it.
    g_file_calls.clear();
    log2_set_outputs(&kFakeOutputs);
    EXPECT_EQ(log2_ioctl(nullptr, LOG2_CMD_FILE_OPEN, reinterpret_cast<uint64_t>(arg), 0), 0);
    EXPECT_EQ(log2_ioctl(nullptr, LOG2_CMD_FILE_SIZE, 4096, 0), 0);
    EXPECT_EQ(log2_ioctl(nullptr, LOG2_CMD_FILE_OPEN, 0, 0), -1);  // no name
    // Only two entries: the open command without a name was refused before it reached the output.
    EXPECT_EQ(g_file_calls, (std::vector<std::string>{"open=x.log", "size=4096"}));
}

TEST_F(Log2Test, SetLevelSetsBoth)
{
    // The numeric form returns the level it set, whereas the string form returns 0 or -1.
    EXPECT_EQ(log2_set_level(nullptr, LOG2_WARN), LOG2_WARN);
    EXPECT_EQ(ctx_->level, LOG2_WARN);
    EXPECT_EQ(ctx_->console_level, LOG2_WARN);
    EXPECT_EQ(log2_set_level_str(nullptr, "verb"), 0);
    EXPECT_EQ(ctx_->level, LOG2_VERB);
    EXPECT_EQ(ctx_->console_level, LOG2_VERB);
    testing::internal::CaptureStderr();
    EXPECT_EQ(log2_set_level_str(nullptr, "loud"), -1);
    testing::internal::GetCapturedStderr();
    // An invalid name must change neither level, not just the first of the two.
    EXPECT_EQ(ctx_->level, LOG2_VERB);
    EXPECT_EQ(ctx_->console_level, LOG2_VERB);
}

TEST(Log2Ctx, NewContextHasDefaults)
{
    log2_ctx* c = log2_ctx_new();
    ASSERT_NE(c, nullptr);
    EXPECT_NE(c, log2_get_ctx(nullptr));
    // 0x27 is tid, time, func and colour, the same value that the string "func|tid|time" gives.
    EXPECT_EQ(c->flags, 0x27u);
    EXPECT_EQ(c->level, 7);
    EXPECT_EQ(c->console_on, 1);
    EXPECT_EQ(c->console_level, 7);
    EXPECT_EQ(c->file_on, 0);
    EXPECT_EQ(c->syslog_on, 0);
    EXPECT_EQ(c->cb_high.load(), nullptr);
    EXPECT_EQ(c->cb_low.load(), nullptr);
    EXPECT_STREQ(log2_last_msg(c), "");
    // A private context logs on its own.
    c->console_on = 0;
    c->flags = 0;
    // Returns 3, the length of "own": with the console off and no callbacks the line still goes
    // into this context's own buffer of last lines.
    EXPECT_EQ(log2_printf(c, LOG2_INFO, "t", __FILE__, __LINE__, __func__, "own"), 3);
    EXPECT_STREQ(log2_last_msg(c), "own\n");
    // Ending a private context leaves the default one in use. Passing null instead shuts the
    // default down for the rest of the process.
    EXPECT_EQ(log2_exit(c), 0);
    // The default context is untouched.
    EXPECT_NE(log2_get_ctx(nullptr), nullptr);
}

TEST(Log2Dbg, TraceOnlyWhenSwitchedOn)
{
    // The trace switch takes no context and is shared by the process, so the old value is put back
    // at the end.
    const int32_t old = log_dbg_get();
    log_dbg_set(0);
    testing::internal::CaptureStderr();
    log_dbg_printf("hidden %d\n", 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    log_dbg_set(1);
    testing::internal::CaptureStderr();
    log_dbg_printf("shown %d\n", 2);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "shown 2\n");
    log_dbg_set(old);
}

TEST(Log2Dbg, EnvironmentTurnsTraceOnAtInit)
{
    const int32_t old = log_dbg_get();
    log_dbg_set(0);
    // The value is looked at, not just the presence of the variable: "0" leaves the trace off,
    // while "2" turns it on and is read back as 1.
    setenv("ZQ_LOG_DBG", "0", 1);
    log2_ctx* a = log2_init(nullptr, nullptr);
    EXPECT_EQ(log_dbg_get(), 0);
    setenv("ZQ_LOG_DBG", "2", 1);
    testing::internal::CaptureStderr();
    log2_ctx* b = log2_init(nullptr, nullptr);
    const std::string trace = testing::internal::GetCapturedStderr();
    EXPECT_EQ(log_dbg_get(), 1);
    // A null configuration name is traced as empty brackets.
    EXPECT_THAT(trace, HasSubstr("conf=[]\n"));
    unsetenv("ZQ_LOG_DBG");
    log_dbg_set(old);
    // Depending on what ran before in this process, log2_init may return the default context.
    // Calling log2_exit on that one would stop the logging of later tests, so it is left out.
    for (log2_ctx* x : {a, b})
        if (x != log2_get_ctx(nullptr))
            log2_exit(x);
}

// ---- configuration ----

// A fake ini reader: "ini_str" texts of "section.key=value" lines.
struct fake_conf {
    // Section and key are joined by a dot into one map key, such as "log.level".
    std::map<std::string, std::string> kv;
};
// Accepts the type "ini_str" alone and returns null for others, which also serves as the load
// failure in a later test. Each line is split at its first '=', so a value may contain more of
// them; lines without one are skipped, and a repeated key keeps its last value. The result is
// owned by the caller until it goes to fake_free.
void* fake_load(const char* type, const char* text)
{
    if (strcmp(type, "ini_str") != 0)
        return nullptr;
    auto* c = new fake_conf;
    std::istringstream in(text);
    std::string l;
    while (std::getline(in, l)) {
        const size_t eq = l.find('=');
        if (eq != std::string::npos)
            c->kv[l.substr(0, eq)] = l.substr(eq + 1);
    }
    return c;
}
// The returned text lives inside the map, so it is valid until fake_free; null means that the key
// is absent.
const char* fake_get(void* conf, const char* section, const char* key)
{
    auto* c = static_cast<fake_conf*>(conf);
    auto it = c->kv.find(std::string(section) + "." + key);
    return it == c->kv.end() ? nullptr : it->second.c_str();
}
void fake_free(void* conf)
{
    delete static_cast<fake_conf*>(conf);
}
const log2_conf_ops kFakeConf = {fake_load, fake_get, fake_free};

TEST_F(Log2Test, InitWithoutConfigReaderReturnsContext)
{
    // With no config reader installed the named file cannot be read, yet the caller still gets a
    // usable context, not null.
    log2_ctx* c = log2_init("/nonexistent/zqdd.ini", nullptr);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->level, 7);  // defaults kept
    if (c != ctx_)
        log2_exit(c);
}

TEST_F(Log2Test, InitAppliesKeysInOrder)
{
    log2_set_conf_ops(&kFakeConf);
    log2_set_outputs(&kFakeOutputs);
    g_file_calls.clear();
    // The fake reader stores these lines in a sorted map, so the order of the calls checked below
    // comes from the logger and not from this text. Directory and mode have to reach the output
    // before the file is opened. The last line belongs to a different section, "log_other".
    const char* ini =
        "log.level=warn\n"
        "log.flags=tid|func\n"
        "log.syslog=udp://127.0.0.1:514\n"
        "log.bsvlog=udp://127.0.0.2\n"
        "log.file_dir=logs\n"
        "log.file_mode=a\n"
        "log.file=app.log\n"
        "log.max_num_file=3\n"
        "log.key=s3cret\n"
        "log.file_size=4096\n"
        "log_other.level=err\n";
    log2_ctx* c = log2_init_imp("ini_str", ini, nullptr);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->level, LOG2_WARN);
    // The colour bit 0x20 stays on unless it is refused, so tid and func give 0x25.
    EXPECT_EQ(c->flags, 0x25u);
    EXPECT_EQ(c->syslog_on, 1);
    EXPECT_EQ(c->file_on, 1);
    EXPECT_EQ(g_file_calls, (std::vector<std::string>{"syslog=udp://127.0.0.1:514", "bsvlog=udp://127.0.0.2",
                                                      "dir=logs", "mode=a", "open=app.log", "max_num=3",
                                                      "key=s3cret", "size=4096"}));

    // A named section.
    log2_ctx* d = log2_init_imp("ini_str", ini, "other");
    ASSERT_NE(d, nullptr);
    // The name "other" is looked up as section "log_other". That section has nothing but a level,
    // so the file is not opened for this context and its file_on stays 0.
    EXPECT_EQ(d->level, LOG2_ERR);
    EXPECT_EQ(d->file_on, 0);
    for (log2_ctx* x : {c, d})
        if (x != ctx_)
            log2_exit(x);
}

TEST_F(Log2Test, InitRefusesSmallFileSizeAndHidesKey)
{
    log2_set_conf_ops(&kFakeConf);
    log2_set_outputs(&kFakeOutputs);
    g_file_calls.clear();
    const int32_t old_dbg = log_dbg_get();
    // The trace repeats configuration values on standard error, so it must be on for the test to
    // show that the key is held back.
    log_dbg_set(1);
    zqtest::LogCapture cap;
    testing::internal::CaptureStderr();
    // The context is configured in its own record so the capture (on the default) sees the line
    // only when it is the default; log the warning through the context that was configured.
    log2_ctx* c = log2_init_imp("ini_str", "log.file_size=1024\nlog.key=topsecret\nlog.debug=1\n", nullptr);
    const std::string trace = testing::internal::GetCapturedStderr();
    log_dbg_set(old_dbg);
    ASSERT_NE(c, nullptr);
    // 1024 is under the minimum of 2048, so the size is not passed on. The key reaches the output
    // in full although the trace must not contain it.
    EXPECT_EQ(g_file_calls, (std::vector<std::string>{"key=topsecret"}));
    EXPECT_EQ(trace.find("topsecret"), std::string::npos);
    EXPECT_THAT(trace, HasSubstr("log.file_size=1024\n"));
    EXPECT_THAT(trace, HasSubstr("conf=["));
    // Whether the default context or a new one was configured depends on earlier tests, so the
    // warning is looked for in the place that fits.
    if (c == ctx_) {
        EXPECT_TRUE(cap.contains(LOG2_WARN, "log2_ioctl log.file_size=1024 (must>=2048 error)\n"));
    } else {
        EXPECT_THAT(std::string(log2_last_msg(c)), HasSubstr("log2_ioctl log.file_size=1024 (must>=2048 error)\n"));
    }
    if (c != ctx_)
        log2_exit(c);
}

TEST_F(Log2Test, InitTypeAndLoadFailuresKeepDefaults)
{
    log2_set_conf_ops(&kFakeConf);
    const int32_t old_dbg = log_dbg_get();
    log_dbg_set(1);
    testing::internal::CaptureStderr();
    log2_ctx* a = log2_init_imp("yaml", "log.level=err\n", nullptr);
    // The load fails because fake_load returns null for this type; the path is not even looked at.
    log2_ctx* b = log2_init_imp("ini_file", "/nonexistent/zqdd.ini", nullptr);
    const std::string trace = testing::internal::GetCapturedStderr();
    log_dbg_set(old_dbg);
    EXPECT_THAT(trace, HasSubstr("type [yaml] error\n"));
    EXPECT_THAT(trace, HasSubstr("conf_load [/nonexistent/zqdd.ini] failed\n"));
    for (log2_ctx* x : {a, b}) {
        ASSERT_NE(x, nullptr);
        // A new context has the built-in level 7, while the default one must still have the level
        // that SetUp saved.
        EXPECT_EQ(x->level, x == ctx_ ? level_ : 7);
        if (x != ctx_)
            log2_exit(x);
    }
}

// In a fresh process: the first log2_init configures the default context, a later one a new one.
TEST(Log2InitDeath, FirstInitConfiguresDefault)
{
    // The child cannot hand its contexts back to the parent, so it sums up the checks in its exit
    // code: 0 when they all hold, 2 otherwise. The levels are noti, 5, for the first and err, 3,
    // for the second.
    EXPECT_EXIT(
        {
            log2_set_conf_ops(&kFakeConf);
            log2_ctx* first = log2_init_imp("ini_str", "log.level=noti\n", nullptr);
            log2_ctx* second = log2_init_imp("ini_str", "log.level=err\n", nullptr);
            const bool ok = first == log2_get_ctx(nullptr) && second != first && first->level == 5 &&
                            second->level == 3;
            _exit(ok ? 0 : 2);
        },
        testing::ExitedWithCode(0), "");
}

// ---- exit paths ----

TEST(Log2Death, CritLineEndsProcessWithStatus1)
{
    // In this style the child runs the test program anew instead of carrying on from a fork, so
    // the logger does not inherit threads or locks from earlier tests.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The pattern is matched against the child's standard error, which is why the console is
    // switched on. If the crit line returned, the status would be 0 and the check would fail.
    EXPECT_EXIT(
        {
            log2_get_ctx(nullptr)->console_on = 1;
            log2_printf(nullptr, LOG2_CRIT, "t", __FILE__, __LINE__, __func__, "fatal %s\n", "thing");
            _exit(0);  // not reached
        },
        testing::ExitedWithCode(1), "fatal thing");
}

// Modifier bits other than LOG2_NOEXIT keep a crit line fatal.
TEST(Log2Death, CritWithErrnoOrBsvStillEnds)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // errno is set right before the call, so the error text is known. It must be written out
    // before the process ends.
    EXPECT_EXIT(
        {
            errno = ENOSPC;
            log2_printf(nullptr, LOG2_CRIT | LOG2_ERRNO, "t", __FILE__, __LINE__, __func__, "write: ");
            _exit(0);
        },
        testing::ExitedWithCode(1), "write: No space left on device");
    EXPECT_EXIT(
        {
            log2_printf(nullptr, LOG2_CRIT | LOG2_BSV, "t", __FILE__, __LINE__, __func__, "bsv crit");
            _exit(0);
        },
        testing::ExitedWithCode(1), "bsv crit");
}

TEST(Log2Death, CritNoexitReturns)
{
    zqtest::LogCapture cap;
    // 7 is the length of "survive"; coming back at all is the main point.
    EXPECT_EQ(log2_printf(nullptr, LOG2_CRIT | LOG2_NOEXIT, "t", __FILE__, __LINE__, __func__, "survive"), 7);
    EXPECT_TRUE(cap.contains(LOG2_CRIT, "survive"));
}

// A crit line leaves pending standard output behind it, flushed.
TEST(Log2Death, CritFlushesStdout)
{
    const std::string path = testing::TempDir() + "log2_crit_stdout.txt";
    // Removes a file left by an earlier run, whose content could make the check pass wrongly.
    unlink(path.c_str());
    // _exit does not flush standard output, so the buffered text can get into the file only if the
    // crit path flushes it. The console is off to show that this does not depend on a visible
    // line.
    EXPECT_EXIT(
        {
            if (freopen(path.c_str(), "w", stdout) == nullptr)
                _exit(3);
            fputs("pending-output", stdout);  // buffered: the file is not a terminal
            log2_get_ctx(nullptr)->console_on = 0;
            log2_printf(nullptr, LOG2_CRIT, "t", __FILE__, __LINE__, __func__, "stop");
            _exit(0);
        },
        testing::ExitedWithCode(1), "");
    // Read after the child has ended, when the file has its final content.
    std::ifstream in(path);
    std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(got, "pending-output");
    unlink(path.c_str());
}

TEST(Log2Death, NothingLogsAfterExit)
{
    // Shutting down the default context lasts for the life of the process, so it is done in a
    // child. Each failed check sets its own bit, and the sum is at most 127, which fits an exit
    // status: a code of 10 is 2 + 8, meaning that the late line did not return -1 and that
    // log2_get_ctx still gave a context.
    EXPECT_EXIT(
        {
            log2_get_ctx(nullptr)->console_on = 0;
            int bad = 0;
            if (log2_exit(nullptr) != 0)
                bad |= 1;
            errno = EBADF;
            if (log2_printf(nullptr, LOG2_ERR, "t", __FILE__, __LINE__, __func__, "late") != -1)
                bad |= 2;
            if (errno != EBADF)
                bad |= 4;
            if (log2_get_ctx(nullptr) != nullptr)  // no new default after shut-down
                bad |= 8;
            if (log2_ioctl(nullptr, LOG2_CMD_LEVEL, 3, 0) != -1)
                bad |= 16;
            if (log2_exit(nullptr) != 0)  // a second shut-down is harmless
                bad |= 32;
            if (log2_init(nullptr, nullptr) != nullptr)
                bad |= 64;
            _exit(bad);
        },
        testing::ExitedWithCode(0), "");
}

}  // namespace
