// Log file output: prefix per level, trimming, recreation, modes, purge, shared files, the key.
#include "liblog/log2.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Reopens the file on each call, so a caller sees what is on disk now, and reads it as raw bytes,
// so sizes can be compared with the byte limits below. A file that can't be opened gives an empty
// string, not an exception.
std::string slurp(const fs::path& p)
{
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// getline drops the newline, and a newline at the very end adds no empty entry, so "a\nb\n" gives
// two elements and the size of the result is the number of log lines.
std::vector<std::string> lines_of(const std::string& text)
{
    std::vector<std::string> out;
    std::stringstream ss(text);
    for (std::string l; std::getline(ss, l);)
        out.push_back(l);
    return out;
}

// log2_ioctl takes its arguments as integers, so a string travels as its address. Temporaries such
// as (dir_ / "sub/logs") live until the end of the full expression, which keeps the pointer valid
// for the whole call.
uint64_t arg(const char* s)
{
    return reinterpret_cast<uint64_t>(s);
}

// A context of its own with the console off, writing to a file in a fresh directory.
class LogFileTest : public testing::Test {
protected:
    void SetUp() override
    {
        log2_outputs_install();
        // mkdtemp writes the chosen name over the six X characters, so this has to be a writable
        // array and not a pointer to a literal.
        char tmpl[] = "/tmp/zq_logfile_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        ctx_ = make_ctx();
    }
    void TearDown() override
    {
        // ctx_ is still null when the mkdtemp assertion left SetUp early, because gtest runs
        // TearDown even then.
        if (ctx_ != nullptr)
            log2_exit(ctx_);
        fs::remove_all(dir_);
    }
    // Static and independent of ctx_, so that a forked child can build its own context. Level 9 is
    // the highest level logged here, and the prefix test expects a line for it.
    static log2_ctx* make_ctx()
    {
        log2_ctx* c = log2_ctx_new();
        log2_ioctl(c, LOG2_CMD_CON_ON, 0, 0);
        log2_ioctl(c, LOG2_CMD_LEVEL, 9, 0);
        return c;
    }
    // Returns the result of the open command alone; the output is switched on whatever that result
    // was. Calling it again on the same context moves the log to the new name and mode.
    int32_t open(const std::string& name, const char* mode = "w")
    {
        // The mode goes in before the open, because truncating or appending is decided when the
        // file is opened.
        log_file_set_mode(ctx_, mode);
        const int32_t r = log2_ioctl(ctx_, LOG2_CMD_FILE_OPEN, arg(name.c_str()), 0);
        log2_ioctl(ctx_, LOG2_CMD_FILE_ON, 1, 0);
        return r;
    }
    void line(int32_t level, const char* msg)
    {
        // An errno text follows the message on the same line.
        log2_printf(ctx_, level, "ftag", "f.cpp", 1, "fn", (level & LOG2_ERRNO) != 0 ? "%s: " : "%s\n", msg);
    }
    fs::path dir_;
    log2_ctx* ctx_ = nullptr;
};

// Each message is the level name expected in its own prefix, so one string per row checks both the
// level column and the message text.
TEST_F(LogFileTest, PrefixNamesTheLevelByteWithModifierBitsAndUnknownLevels)
{
    const fs::path p = dir_ / "app.log";
    ASSERT_EQ(open(p.string()), 0);
    struct Case {
        int32_t level;
        const char* name;
    } cases[] = {
        {LOG2_CRIT | LOG2_NOEXIT, "CRIT "},  {LOG2_ERR | LOG2_ERRNO, "ERROR"},
        {LOG2_WARN, "WARN "},                {LOG2_NOTI | LOG2_BSV, "NOTI "},
        {LOG2_INFO, "INFO "},                {LOG2_DBG, "DEBUG"},
        {LOG2_VERB, "VERB "},                {0, "unkown(0)"},
        {1, "unkown(1)"},                    {9, "unkown(9)"},
    };
    for (const Case& c : cases)
        line(c.level, c.name);
    const auto ls = lines_of(slurp(p));
    ASSERT_EQ(ls.size(), std::size(cases));
    // Group 1 is the level name with an optional padding space ("INFO " but "ERROR"), group 2 the
    // process id and group 3 the message. Six digits of fraction are required in the time.
    const std::regex shape(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{6} (\S+ ?) (\d+) --- \[[^\]]+\] ftag fn\(\): (.*)$)");
    for (size_t i = 0; i < ls.size(); ++i) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(ls[i], m, shape)) << ls[i];
        // Both sides are cut to the shorter length, so a name is compared over the part that the
        // level column shows: a column of "unkow" would be compared with the first five characters
        // of "unkown(0)".
        EXPECT_EQ(m[1].str().substr(0, strlen(cases[i].name)), std::string(cases[i].name).substr(0, m[1].length()))
            << ls[i];
        EXPECT_EQ(std::stoi(m[2].str()), getpid());
        // rfind(text, 0) == 0 is a "starts with" test. The ERRNO row needs it, as its message goes
        // on with the errno text.
        EXPECT_EQ(m[3].str().rfind(cases[i].name, 0), 0u) << ls[i];
    }
    // ERR|ERRNO carries the errno text after the message, on the same line.
    EXPECT_NE(ls[1].find("ERROR "), std::string::npos);
}

TEST_F(LogFileTest, TrimmingKeepsNewestPartFromALineStart)
{
    const fs::path p = dir_ / "trim.log";
    ASSERT_EQ(open(p.string()), 0);
    log2_ioctl(ctx_, LOG2_CMD_FILE_SIZE, 4096, 0);
    std::string before;
    // A line takes more than 60 bytes with its prefix, so 200 lines write over 12000 bytes and
    // pass the 4096 limit several times.
    for (int i = 0; i < 200; ++i) {
        char msg[64];
        snprintf(msg, sizeof(msg), "line %04d", i);
        line(LOG2_INFO, msg);
        const std::string now = slurp(p);
        // A line otherwise adds bytes, so a smaller file is the sign of a trim. Reading after
        // every line keeps a trim from hiding between two looks.
        if (now.size() < before.size()) {
            // The line that pushed the file past 4096 bytes trimmed it to at most half.
            EXPECT_LE(now.size(), 2048u);
            // "20" is the start of the year in the time stamp, so a cut in the middle of a line
            // would show here.
            EXPECT_EQ(now.rfind("20", 0), 0u) << "starts at a line start";
            EXPECT_NE(now.find(msg), std::string::npos);
        }
        before = now;
        EXPECT_LT(now.size(), 4096u);
    }
}

TEST_F(LogFileTest, TrimmingALongLineKeepsItWholeOrItsLastHalfMaximum)
{
    const fs::path p = dir_ / "long.log";
    ASSERT_EQ(open(p.string()), 0);
    log2_ioctl(ctx_, LOG2_CMD_FILE_SIZE, 4096, 0);
    line(LOG2_INFO, "short first line");
    // Longer than half the maximum, shorter than the maximum: kept whole.
    const std::string mid(3000, 'm');
    // This filler makes the next line cross the limit: roughly 1250 bytes here and 3050 for the
    // next line come to more than 4096. Without it both other lines would fit and nothing would be
    // trimmed.
    line(LOG2_INFO, std::string(1200, 'x').c_str());
    line(LOG2_INFO, mid.c_str());
    std::string text = slurp(p);
    ASSERT_LT(text.size(), 4096u);
    EXPECT_EQ(lines_of(text).size(), 1u);
    EXPECT_NE(text.find(mid + "\n"), std::string::npos);
    EXPECT_EQ(text.rfind("20", 0), 0u);
    // Longer than the maximum alone: its last 2048 bytes stay.
    const std::string huge = std::string(3000, 'a') + std::string(3000, 'b');
    line(LOG2_INFO, huge.c_str());
    text = slurp(p);
    EXPECT_EQ(text.size(), 2048u);
    EXPECT_EQ(text, std::string(2047, 'b') + "\n");
    // Lines after it are appended behind it.
    line(LOG2_INFO, "after");
    text = slurp(p);
    EXPECT_EQ(text.rfind(std::string(2047, 'b') + "\n", 0), 0u);
    EXPECT_NE(text.find("fn(): after\n"), std::string::npos);
}

TEST_F(LogFileTest, DeletedFileIsRecreatedByTheNextLine)
{
    const fs::path p = dir_ / "gone.log";
    ASSERT_EQ(open(p.string()), 0);
    line(LOG2_INFO, "one");
    // An unlinked file can still be written through a descriptor that is open, so without a new
    // look at the path the second line would go to a file that has no name.
    fs::remove(p);
    // The file is looked at once per 100 ms of lines: the next line after that recreates it.
    usleep(150000);
    line(LOG2_INFO, "two");
    const std::string text = slurp(p);
    EXPECT_EQ(text.find("one"), std::string::npos);
    EXPECT_NE(text.find("fn(): two\n"), std::string::npos);
}

TEST_F(LogFileTest, ModesTruncateOrAppendAndOthersAreRefused)
{
    const fs::path p = dir_ / "mode.log";
    // The temporary stream is destroyed at the end of the statement, so the old line is on disk
    // before the log opens the file.
    std::ofstream(p) << "old line\n";
    ASSERT_EQ(open(p.string(), "a"), 0);
    line(LOG2_INFO, "appended");
    EXPECT_EQ(slurp(p).rfind("old line\n", 0), 0u);
    // Reopening the same name with "w" drops the old line and the appended one, which leaves
    // exactly one line below.
    ASSERT_EQ(open(p.string(), "w"), 0);
    line(LOG2_INFO, "fresh");
    std::string text = slurp(p);
    EXPECT_EQ(text.find("old line"), std::string::npos);
    EXPECT_EQ(lines_of(text).size(), 1u);
    // Called directly, since open() discards the result of setting the mode.
    EXPECT_EQ(log_file_set_mode(ctx_, "r+"), -1);
    // An upper-case ".PCAP" is a text log.
    const fs::path up = dir_ / "x.PCAP";
    ASSERT_EQ(open(up.string()), 0);
    line(LOG2_INFO, "text");
    EXPECT_NE(slurp(up).find("fn(): text\n"), std::string::npos);
}

TEST_F(LogFileTest, RelativeNameGoesBelowTheDirectory)
{
    // Neither "sub" nor "logs" exists yet, so reading the line back also shows that the missing
    // directories were created.
    ASSERT_EQ(log2_ioctl(ctx_, LOG2_CMD_FILE_DIR, arg((dir_ / "sub/logs").c_str()), 0), 0);
    ASSERT_EQ(open("app.log"), 0);
    line(LOG2_INFO, "here");
    EXPECT_NE(slurp(dir_ / "sub/logs/app.log").find("here"), std::string::npos);
}

TEST_F(LogFileTest, PurgeKeepsTheNewestMatchingFilesOfTheDirectory)
{
    struct Case {
        const char* name;
        std::vector<std::string> existing;
        const char* open_as;  // value of ZQ_T_N
        int32_t keep;
        std::vector<std::string> left;
    } cases[] = {
        // Five matching files (the open one counts): the two first go; others stay.
        {"app_$ZQ_T_N-x.log", {"app_1-x.log", "app_2-x.log", "app_3-x.log", "app_4-x.log", "other.txt"}, "5", 3,
         {"app_3-x.log", "app_4-x.log", "app_5-x.log", "other.txt"}},
        // Glob characters of the template match literally.
        {"a[1]_${ZQ_T_N}.log", {"a[1]_1.log", "a[1]_2.log", "a1_1.log", "a[1]_3.log"}, "4", 2,
         {"a1_1.log", "a[1]_3.log", "a[1]_4.log"}},
        // An all-variable template purges nothing.
        {"$ZQ_T_N", {"a", "b", "c"}, "d", 2, {"a", "b", "c", "d"}},
        // The open file is never deleted, even when it sorts first, and counts among the kept.
        {"app_${ZQ_T_N}.log", {"app_1.log", "app_2.log", "app_3.log"}, "0", 2, {"app_0.log", "app_3.log"}},
    };
    for (const Case& c : cases) {
        // Each row starts from an empty directory, because the whole listing is compared and
        // leftovers of the row before would count.
        fs::path d = dir_ / "purge";
        fs::remove_all(d);
        fs::create_directories(d);
        for (const auto& f : c.existing)
            std::ofstream(d / f) << "x\n";
        // Set before the open, where the template becomes a file name: with "5" the first row
        // opens app_5-x.log.
        setenv("ZQ_T_N", c.open_as, 1);
        log2_ioctl(ctx_, LOG2_CMD_FILE_DIR, arg(d.c_str()), 0);
        ASSERT_EQ(open(c.name), 0) << c.name;
        line(LOG2_INFO, "x");
        // The listing is taken right after this command with no further line logged, so the purge
        // has to be finished when the command returns.
        log2_ioctl(ctx_, LOG2_CMD_FILE_MAX_NUM, static_cast<uint64_t>(c.keep), 0);
        std::vector<std::string> left;
        for (const auto& e : fs::directory_iterator(d))
            left.push_back(e.path().filename().string());
        // A directory iterator gives names in no fixed order, so both sides are sorted before
        // comparing.
        std::sort(left.begin(), left.end());
        auto want = c.left;
        std::sort(want.begin(), want.end());
        EXPECT_EQ(left, want) << c.name;
    }
    unsetenv("ZQ_T_N");
}

TEST_F(LogFileTest, TwoProcessesSharingAFileLoseNoLine)
{
    const fs::path p = dir_ / "shared.log";
    constexpr int kLines = 2000;
    pid_t kids[2];
    for (pid_t& k : kids) {
        k = fork();
        ASSERT_GE(k, 0);
        if (k == 0) {
            // The child opens the file through its own context, so the two writers don't share one
            // inherited descriptor.
            log2_ctx* c = make_ctx();
            // With "w" the second child to open would wipe lines the first had already written.
            log_file_set_mode(c, "a");
            log2_ioctl(c, LOG2_CMD_FILE_OPEN, arg(p.c_str()), 0);
            log2_ioctl(c, LOG2_CMD_FILE_ON, 1, 0);
            // 64 MiB is far above what 4000 short lines need, so no trim can remove a line and
            // spoil the count.
            log2_ioctl(c, LOG2_CMD_FILE_SIZE, 64 << 20, 0);
            for (int i = 0; i < kLines; ++i)
                log2_printf(c, LOG2_INFO, "kid", "f.cpp", 1, "fn", "pid %d line %d\n", getpid(), i);
            // _exit skips the fixture's TearDown, which would delete the directory under the other
            // child. It flushes no stdio buffers either, so lines must have reached the file by
            // then.
            _exit(0);
        }
    }
    for (pid_t k : kids) {
        int st = 0;
        waitpid(k, &st, 0);
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    }
    const auto ls = lines_of(slurp(p));
    EXPECT_EQ(ls.size(), 2u * kLines);
    // The line count alone would miss two lines written into each other; the full shape catches
    // those.
    const std::regex shape(R"(^\d{4}-.* kid fn\(\): pid \d+ line \d+$)");
    size_t good = 0;
    for (const auto& l : ls)
        good += std::regex_match(l, shape) ? 1 : 0;
    EXPECT_EQ(good, 2u * kLines);
}

TEST_F(LogFileTest, KeyWarnsOnceWithoutTheKeyAndTheFileStaysPlain)
{
    const fs::path p = dir_ / "key.log";
    const char* key = "s3cr3t-log-key";
    testing::internal::CaptureStderr();
    log2_ioctl(ctx_, LOG2_CMD_FILE_KEY, arg(key), 0);
    ASSERT_EQ(open(p.string()), 0);
    // The second open is deliberate: the warning must not be repeated when the file is opened
    // again.
    ASSERT_EQ(open(p.string()), 0);
    line(LOG2_INFO, "plain text");
    const std::string err = testing::internal::GetCapturedStderr();
    size_t count = 0;
    for (size_t at = err.find("key ignored"); at != std::string::npos; at = err.find("key ignored", at + 1))
        ++count;
    EXPECT_EQ(count, 1u) << err;
    // The warning may say that a key was ignored, but must not print the key itself.
    EXPECT_EQ(err.find(key), std::string::npos);
    const std::string text = slurp(p);
    EXPECT_NE(text.find("plain text"), std::string::npos);
    EXPECT_EQ(text.find(key), std::string::npos);
}

}  // namespace
