// Status catalogue, error records, errno tables, OS error texts and the check paths.
#include "libpal/basic/pal_err.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>
#include <thread>

#include "support/zqtest.h"

#define LOG_TAG "pal"
#include "liblog/log2.h"

#if defined(__SANITIZE_ADDRESS__)
// The hard check ends the process by SIGSEGV; keep the sanitizer from claiming that signal.
extern "C" const char* __asan_default_options()
{
    // died_by_sigsegv needs the raw signal in the wait status. With its own SIGSEGV handler in
    // place, ASan would print a report and, by default, leave with an exit code instead.
    return "handle_segv=0";
}
#endif

namespace {

constexpr const char* k_invalid = "Invalid error code";

// Walks every code from -2000 to 2000 and counts those whose text differs from k_invalid. Adding
// or removing a catalogue row changes the expected 259, a new text must end with a full stop, and
// a code outside the range would go uncounted.
TEST(PalErrCatalogue, HoldsExactly259CodesWithFullStops)
{
    zqtest::LogCapture cap;
    int known = 0;
    for (int32_t code = -2000; code <= 2000; ++code) {
        const char* text = verr2str(code);
        if (strcmp(text, k_invalid) == 0) {
            continue;
        }
        ++known;
        const size_t n = strlen(text);
        ASSERT_GT(n, 0u) << code;
        EXPECT_EQ(text[n - 1], '.') << code;
        if (code > 0) {
            EXPECT_EQ(code, 203) << "the only positive code";
        }
    }
    EXPECT_EQ(known, 259);
}

TEST(PalErrCatalogue, TextsOfSelectedRows)
{
    struct row {
        int32_t code;
        const char* text;
    };
    // Texts are not unique: -230 to -232 share one, and so do -459 and -460, so a text cannot be
    // mapped back to its code.
    const row rows[] = {
        {0, "Success."},
        {-1, "General failure - DON'T USE THIS!!!."},
        {-2, "Invalid parameter."},
        {-8, "Memory allocation failed."},
        {-14, "The request was aborted."},
        {-18, "Not equal."},
        {-93, "The caller does not have a reference to the object. This status is used when two threads is "
              "caught sharing the same object reference."},
        {-102, "File not found."},
        {-122, "The type of media was not recognized. Not formatted?."},
        {-148, "Invalid file baby data."},
        {203, "RTDirReadEx() failed to retrieve the extra data which was requested."},
        {-230, "Internal error: Unexpected status code."},
        {-231, "Internal error: Unexpected status code."},
        {-232, "Internal error: Unexpected status code."},
        {-233, "Internal error: Uninitialized status code. @remarks This is used by value elsewhere."},
        {-258, "Device i/o: No such device or address."},
        {-438, "Attempted socket operation with a non-socket handle. (This includes closed handles.)."},
        {-459, "Too many references: can't splice."},
        {-460, "Too many references: can't splice."},
        {-467, "Incomplete packet was submitted by guest."},
        {-619, "Code signing error."},
        {-901, "This indicates that the process does not have sufficient privileges to perform the operation."},
        {-902, "An account is restricted in a certain way."},
    };
    for (const row& r : rows) {
        EXPECT_STREQ(verr2str(r.code), r.text) << r.code;
    }
}

TEST(PalErrCatalogue, UnknownCodeLogsOneDebugLine)
{
    zqtest::LogCapture cap;
    cap.set_level(LOG2_DBG);
    // Each of these codes is a gap in the catalogue. -203 shows that the sign counts, since 203 is
    // known, and INT32_MIN is the lowest possible input.
    for (int32_t code : {-15, 5, -94, -203, INT32_MIN}) {
        cap.clear();
        EXPECT_STREQ(verr2str(code), k_invalid);
        char want[64];
        // The hex part is the two's complement pattern of the code: -15 is expected as "Invalid
        // errno=-15 (0xfffffff1)".
        snprintf(want, sizeof(want), "Invalid errno=%d (0x%x)", code, static_cast<unsigned>(code));
        EXPECT_EQ(cap.count(LOG2_DBG, want), 1u) << cap.text();
        EXPECT_EQ(cap.lines().size(), 1u);
    }
    cap.clear();
    EXPECT_STREQ(verr2str(-102), "File not found.");
    EXPECT_TRUE(cap.lines().empty());
}

TEST(PalErrRecord, InitStoresPlaceCodeAndMessage)
{
    errp e;
    // The record starts as junk, so a field that ERRP_SET fails to write, or a message without its
    // terminator, shows up in the checks below.
    memset(&e, 0x5a, sizeof(e));
    // Must stay directly above the ERRP_SET line, because the record is expected to hold the line
    // of that call.
    const int32_t line = __LINE__ + 1;
    ERRP_SET(&e, -102, "open [%s] failed: %d", "/x", 7);
    EXPECT_STREQ(e.file, "tests/lib/libpal/basic/pal_err_test.cpp");
    EXPECT_EQ(e.line, line);
    // TestBody is the method that the TEST macro generates around this block.
    EXPECT_STREQ(e.func, "TestBody");
    EXPECT_EQ(e.code, -102);
    EXPECT_STREQ(e.msg, "open [/x] failed: 7");
    EXPECT_STREQ(errp2str(&e), "open [/x] failed: 7");

    // Without a message errp2str falls back to the catalogue text of the code. The empty msg also
    // shows that the previous message was cleared.
    ERRP_SET0(&e, -8);
    EXPECT_EQ(e.code, -8);
    EXPECT_STREQ(e.msg, "");
    EXPECT_STREQ(errp2str(&e), "Memory allocation failed.");

    ERRP_SET(nullptr, -2, "ignored %d", 1);  // a NULL record drops the detail
    ERRP_SET0(nullptr, -2);
}

TEST(PalErrRecord, LongAndPercentTexts)
{
    errp e;
    const std::string long_text(5000, 'q');
    ERRP_SET(&e, -1, "%s", long_text.c_str());
    // The message keeps at most 4095 characters plus the terminator, so the last 905 of the 5000
    // are cut off without an error.
    EXPECT_EQ(strlen(e.msg), 4095u);
    EXPECT_EQ(std::string(e.msg), long_text.substr(0, 4095));

    // The text goes in as an argument, not as the format. A second formatting pass anywhere on the
    // way to errp2str would act on its %s and %n.
    const char* percent = "100% of %s and %n done";
    ERRP_SET(&e, -1, "%s", percent);
    EXPECT_STREQ(errp2str(&e), percent);
}

TEST(PalErrRecord, CopyWholeAndOntoItself)
{
    errp src;
    // Fills the message to its full 4095 characters, so the copy has to carry everything up to the
    // terminator. The temporary string is gone after this statement, so msg must hold its own
    // characters.
    ERRP_SET(&src, -40, "%s", std::string(4095, 'm').c_str());
    errp dst;
    memset(&dst, 0, sizeof(dst));
    errp_copy(&dst, &src);
    EXPECT_EQ(dst.code, -40);
    EXPECT_EQ(dst.line, src.line);
    // Compares pointers, not texts: a copied record shares the file and func strings of its
    // source.
    EXPECT_EQ(dst.file, src.file);
    EXPECT_EQ(dst.func, src.func);
    EXPECT_STREQ(dst.msg, src.msg);

    errp before;
    memcpy(&before, &src, sizeof(src));
    errp_copy(&src, &src);
    // Compares the whole record byte for byte, including what lies behind the end of the message.
    EXPECT_EQ(memcmp(&before, &src, sizeof(src)), 0);

    ERRP_SET0(&src, -4);
    // dst still holds the 4095 character message here. The empty one must replace it, or errp2str
    // would return the old text instead of the one for -4.
    errp_copy(&dst, &src);
    EXPECT_STREQ(errp2str(&dst), "Invalid handle.");
}

// Used for both directions, always with errno first. The mapping is not one to one: EPERM and
// EACCES both give -38, while -1 and -38 both give EPERM.
struct eno_case {
    int eno;
    int32_t code;
};

TEST(PalErrErrno, ErrnoToStatus)
{
    const eno_case cases[] = {
        {0, 0},           {EPERM, -38},        {EACCES, -38},        {ENOENT, -102},
        {ENODEV, -102},   {EIO, -250},         {ENXIO, -258},        {EOVERFLOW, -42},
        {ENOEXEC, -608},  {EDEADLK, -365},     {EINVAL, -2},         {ERANGE, -2},
        {EDQUOT, -152},   {EAGAIN, -52},       {EWOULDBLOCK, -52},   {ENOTSUP, -37},
        {EOPNOTSUPP, -37}, {ETOOMANYREFS, -459}, {ETIMEDOUT, -40},   {ENOSYS, -12},
        {ECANCELED, -14}, {EILSEQ, -58},       {ENODATA, -304},      {EPROTO, -466},
        {EHOSTUNREACH, -465}, {ENOTEMPTY, -125}, {ENOLCK, -115},    {EPIPE, -301},
    };
    zqtest::LogCapture cap;
    for (const eno_case& c : cases) {
        EXPECT_EQ(os_verr_get(c.eno), c.code) << c.eno;
    }
    EXPECT_TRUE(cap.lines().empty()) << cap.text();

    // An errno outside the table yields the general failure -1 and one warning. The number in the
    // expected text is the Linux value of EOWNERDEAD.
    EXPECT_EQ(os_verr_get(EOWNERDEAD), -1);
    EXPECT_EQ(cap.count(LOG2_WARN, "unkown eno=130"), 1u) << cap.text();
}

TEST(PalErrErrno, StatusToErrno)
{
    const eno_case cases[] = {
        {0, 0},          {EPERM, -1},        {EPERM, -38},       {ENOSYS, -12},
        {ECANCELED, -70}, {ENOTSUP, -37},    {EOPNOTSUPP, -445}, {ENXIO, -252},
        {ENXIO, -258},   {ENODATA, -304},    {EINPROGRESS, -436}, {ESOCKTNOSUPPORT, -444},
        {EPFNOSUPPORT, -446}, {ETOOMANYREFS, -459}, {ECONNREFUSED, -461}, {EPROTO, -466},
        {ENOEXEC, -608}, {EDEADLK, -365},    {ELOOP, -156},      {EMFILE, -106},
    };
    zqtest::LogCapture cap;
    for (const eno_case& c : cases) {
        EXPECT_EQ(verr_2_posix(c.code), c.eno) << c.code;
    }
    EXPECT_TRUE(cap.lines().empty()) << cap.text();

    // Codes without an errno: -460 shares its text with -459 but not its errno; this host has
    // no EPROCLIM for -44.
    for (int32_t code : {-3, -460, -44, -9999}) {
        cap.clear();
        // EPERM is also the regular answer for -1 and -38, so only the warning tells an unmapped
        // code apart.
        EXPECT_EQ(verr_2_posix(code), EPERM) << code;
        EXPECT_EQ(cap.count(LOG2_WARN, "unkown verrno = " + std::to_string(code)), 1u) << cap.text();
    }
}

// Every errno the first table knows maps to a catalogue code whose errno maps back to it.
TEST(PalErrErrno, TablesAgreeOnEveryKnownErrno)
{
    zqtest::LogCapture cap;
    int mapped = 0;
    for (int eno = 1; eno < 200; ++eno) {
        const int32_t code = os_verr_get(eno);
        // -1 marks an errno without a mapping. Each of these logs an "unkown eno" warning, which
        // is why the final check looks only for "unkown verrno".
        if (code == -1) {
            continue;
        }
        ++mapped;
        EXPECT_STRNE(verr2str(code), k_invalid) << eno;
        const int back = verr_2_posix(code);
        // The errno that comes back may differ from the first, but must lead to the same code:
        // EACCES gives -38, -38 gives EPERM, and EPERM gives -38 again.
        EXPECT_EQ(os_verr_get(back), code) << "errno " << eno << " code " << code;
    }
    // The loop counts numbers, not names, so aliases such as EAGAIN and EWOULDBLOCK on Linux count
    // once.
    EXPECT_EQ(mapped, 72);  // every errno name of the table that this host has (no EPROCLIM, ENOATTR)
    EXPECT_FALSE(cap.contains("unkown verrno")) << cap.text();
}

TEST(PalErrErrno, SetErrnoFromStatus)
{
    errno = 0;
    os_set_errno_verr(-102);
    EXPECT_EQ(errno, ENOENT);
    os_set_errno_verr2(-40);
    EXPECT_EQ(errno, ETIMEDOUT);
    // Success is written to errno as well, so it clears the ETIMEDOUT left by the call before.
    os_set_errno_verr(0);
    EXPECT_EQ(errno, 0);
}

TEST(PalErrText, LastErrorText)
{
    errno = 0;
    EXPECT_STREQ(os_last_error_str(), "ok");
    EXPECT_STREQ(os_file_last_error_str(), "ok");
    errno = ENOENT;
    EXPECT_STREQ(os_last_error_str(), "No such file or directory");
    // Fetching the text must leave errno as it was, so a caller can still act on it after logging.
    EXPECT_EQ(errno, ENOENT);
    errno = EACCES;
    EXPECT_STREQ(os_file_last_error_str(), "Permission denied");
    errno = 4321;
    EXPECT_STREQ(os_last_error_str(), "Unknown error 4321");

    // errno and its text belong to the calling thread.
    std::string other;
    // The thread copies the text into a std::string while it is still running, since a buffer that
    // belongs to the thread may end with it. The join comes before other is read.
    std::thread t([&] {
        errno = 0;
        other = os_last_error_str();
    });
    t.join();
    EXPECT_EQ(other, "ok");
    EXPECT_EQ(errno, 4321);
}

TEST(PalErrText, ErrnoToText)
{
    char buf[4096];
    EXPECT_EQ(os_errno_2_str(0, buf, sizeof(buf)), buf);
    EXPECT_STREQ(buf, "ok");
    EXPECT_STREQ(os_errno_2_str(ENOENT, buf, sizeof(buf)), "No such file or directory");
    EXPECT_STREQ(os_errno_2_str(EPIPE, buf, sizeof(buf)), "Broken pipe");
    EXPECT_STREQ(os_errno_2_str(77777, buf, sizeof(buf)), "Unknown error 77777");

    // A small buffer gets the head of the text, terminated, and nothing past its end.
    char small[8];
    memset(small, '#', sizeof(small));
    // Size 5 leaves room for four characters and the terminator, and the byte right behind them
    // must keep its '#'.
    EXPECT_STREQ(os_errno_2_str(ENOENT, small, 5), "No s");
    EXPECT_EQ(small[5], '#');
    EXPECT_STREQ(os_errno_2_str(0, small, 2), "o");

    EXPECT_EQ(os_errno_2_str(ENOENT, nullptr, 10), nullptr);
    small[0] = '#';
    // With size 0 there is no room even for a terminator, so the buffer must stay untouched.
    os_errno_2_str(ENOENT, small, 0);
    EXPECT_EQ(small[0], '#');
}

const char* custom_stack()
{
    return "frame0|frame1";
}

TEST(PalErrCheck, StackLineThroughItsSource)
{
    zqtest::LogCapture cap;
    pl_dump_stack();
    EXPECT_EQ(cap.count(LOG2_ERR, "[release no stack info]"), 1u) << cap.text();
    pl_set_stack_text_fn(custom_stack);
    pl_dump_stack();
    EXPECT_TRUE(cap.contains(LOG2_ERR, "[frame0|frame1]"));
    // The text source is shared by the whole process. A null function restores the default line,
    // which SoftCheckLogsAndReturnsFailureValue relies on.
    pl_set_stack_text_fn(nullptr);
    cap.clear();
    pl_dump_stack();
    EXPECT_TRUE(cap.contains("[release no stack info]"));
}

int soft_checked(const int* p)
{
    // On failure chk_assert logs and returns -2 from this function, so the dereference below is
    // not reached with null. The expression is logged as it is spelled here, so adding spaces
    // around != would break the expected text.
    chk_assert(p!=nullptr, -2);
    return *p;
}

TEST(PalErrCheck, SoftCheckLogsAndReturnsFailureValue)
{
    zqtest::LogCapture cap;
    const int v = 9;
    EXPECT_EQ(soft_checked(&v), 9);
    EXPECT_TRUE(cap.lines().empty());
    EXPECT_EQ(soft_checked(nullptr), -2);
    const auto lines = cap.lines();
    ASSERT_EQ(lines.size(), 2u) << cap.text();
    EXPECT_EQ(lines[0].level, LOG2_ERR);
    EXPECT_NE(lines[0].text.find("expr[p!=nullptr]: chk_assert failed"), std::string::npos);
    EXPECT_NE(lines[1].text.find("[release no stack info]"), std::string::npos);
}

// Predicate for EXPECT_EXIT, which passes it the wait status of the child. An ordinary exit, even
// with a failure code, does not count.
bool died_by_sigsegv(int status)
{
    return WIFSIGNALED(status) && WTERMSIG(status) == SIGSEGV;
}

void hard_checked(int x)
{
    hard_assert(x==1);
}

void returning_handler(int) {}

TEST(PalErrCheckDeathTest, HardCheckEndsTheProcessBySigsegv)
{
    // In this style each death statement runs in a freshly started copy of the test binary, so the
    // signal settings changed below do not reach the parent process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    hard_checked(1);
    // The pattern is searched for in the child's stderr. The brackets are escaped because it is a
    // regular expression.
    EXPECT_EXIT(hard_checked(2), died_by_sigsegv, "expr\\[x==1\\]: assert failed");
    // Still dies when the signal is ignored, blocked, or its handler returns.
    EXPECT_EXIT(
        {
            signal(SIGSEGV, SIG_IGN);
            pl_assert_abort();
        },
        died_by_sigsegv, "");
    EXPECT_EXIT(
        {
            sigset_t set;
            sigemptyset(&set);
            sigaddset(&set, SIGSEGV);
            pthread_sigmask(SIG_BLOCK, &set, nullptr);
            pl_assert_abort();
        },
        died_by_sigsegv, "");
    EXPECT_EXIT(
        {
            signal(SIGSEGV, returning_handler);
            pl_assert_abort();
        },
        died_by_sigsegv, "");
}

}  // namespace
