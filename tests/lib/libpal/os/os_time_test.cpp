// Clocks, deadlines, sleeps and time-stamp texts.
#include <gtest/gtest.h>
#include <time.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <string>

#include "libpal/os/pal_thread.h"
#include "support/testfs.h"
#include "support/zqtest.h"

namespace {

// Checks the clock, deadline, sleep and time-text functions of the platform layer against
// references of three kinds: worked tables, the C library's clocks read beside the call, and GNU
// date run through this helper. The formatting tests start from a filled struct tm, then from
// epoch seconds, then from the current moment, with a small integer choosing the layout. Readings
// of a running clock are compared with a margin, because the two calls do not fall on the same
// instant, while sleeps are held to a lower bound.
std::string run(const std::string& cmd) { return zqtest::trim_end(zqtest::run_output(cmd), "\n\r"); }

TEST(OsTime, AddMsCarriesAndBorrows) {
    struct Case {
        int64_t sec;
        int32_t nsec;
        int64_t ms;
        int64_t want_sec;
        int32_t want_nsec;
    };
    const Case cases[] = {
        {10, 600000000, 1500, 12, 100000000},  // carry into the seconds
        {10, 600000000, 0, 10, 600000000},
        {10, 0, 999, 10, 999000000},
        {10, 1000000, 999, 11, 0},             // exactly one second of nanoseconds
        {10, 600000000, 400, 11, 0},
        {10, 600000000, -1, INT64_MAX, 0},     // -1: no limit
        {10, 600000000, -1500, 9, 100000000},  // negative amounts keep nsec in range
        {10, 100000000, -200, 9, 900000000},
        {INT64_MAX - 1, 0, 5000, INT64_MAX, 0},  // saturates instead of wrapping
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ms);
        os_timespec t{c.sec, c.nsec};
        // The row of -200 shows the borrow: 100000000 less 200000000 is below zero, so one second
        // is taken and 900000000 is left with sec 9.
        os_timespec_add_ms(&t, c.ms);
        EXPECT_EQ(t.sec, c.want_sec);
        EXPECT_EQ(t.nsec, c.want_nsec);
    }
}

TEST(OsTime, WallClockHasMicrosecondResolution) {
    os_timespec t;
    os_get_timespec(&t);
    time_t now = time(nullptr);
    EXPECT_LE(std::llabs(t.sec - static_cast<int64_t>(now)), 2);
    // Three zero digits at the end show that the reading was scaled up from microseconds; a raw
    // nanosecond clock would fail here almost every time.
    EXPECT_EQ(t.nsec % 1000, 0);
    EXPECT_GE(t.nsec, 0);
    EXPECT_LT(t.nsec, 1000000000);
    int64_t ns = os_get_time_ns();
    int64_t ms = os_get_time_ms();
    EXPECT_EQ(ns % 1000, 0);
    EXPECT_LE(std::llabs(ms - ns / 1000000), 50);
    EXPECT_LE(std::llabs(ms / 1000 - static_cast<int64_t>(now)), 2);
}

TEST(OsTime, ClockIdsAreHonoured) {
    timespec m{};
    clock_gettime(CLOCK_MONOTONIC, &m);
    os_timespec t;
    EXPECT_EQ(os_clock_gettime(CLOCK_MONOTONIC, &t), 0);
    EXPECT_LE(std::llabs(t.sec - static_cast<int64_t>(m.tv_sec)), 1);
    EXPECT_LE(std::llabs(os_get_mono_ms() - (static_cast<int64_t>(m.tv_sec) * 1000 +
                                              m.tv_nsec / 1000000)),
              1000);
    EXPECT_EQ(os_clock_gettime(CLOCK_REALTIME, &t), 0);
    EXPECT_LE(std::llabs(t.sec - static_cast<int64_t>(time(nullptr))), 2);
    // An unknown id fails and gives the wall clock.
    EXPECT_EQ(os_clock_gettime(12345, &t), -1);
    EXPECT_LE(std::llabs(t.sec - static_cast<int64_t>(time(nullptr))), 2);
}

TEST(OsTime, DeadlinesRunOnTheMonotonicClock) {
    os_timespec d;
    os_deadline_ms(&d, 2500);
    timespec m{};
    clock_gettime(CLOCK_MONOTONIC, &m);
    int64_t d_ms = d.sec * 1000 + d.nsec / 1000000;
    int64_t m_ms = static_cast<int64_t>(m.tv_sec) * 1000 + m.tv_nsec / 1000000;
    // The deadline was taken before the clock was read, so time spent in between can make the gap
    // smaller than 2500 but not larger. The lower bound leaves half a second for a busy machine.
    EXPECT_GE(d_ms - m_ms, 2000);
    EXPECT_LE(d_ms - m_ms, 2500);
    os_deadline_ms(&d, -1);
    EXPECT_EQ(d.sec, INT64_MAX);
    EXPECT_EQ(d.nsec, 0);
}

TEST(OsTime, SleepsLastAtLeastTheirTime) {
    int64_t t0 = os_get_mono_ns();
    os_usleep(20000);
    EXPECT_GE(os_get_mono_ns() - t0, 20000000);
    t0 = os_get_mono_ns();
    os_sleep_ms(1030);  // whole seconds and a rest
    EXPECT_GE(os_get_mono_ns() - t0, 1030000000LL);
    t0 = os_get_mono_ns();
    os_sleep(1);
    EXPECT_GE(os_get_mono_ns() - t0, 1000000000LL);
    t0 = os_get_mono_ns();
    os_sleep_ms(0);
    EXPECT_GE(os_get_mono_ns() - t0, 0);
}

TEST(OsTime, LayoutsOfAFixedInstant) {
    struct tm tm {};
    tm.tm_year = 2024 - 1900;
    tm.tm_mon = 2;  // March
    tm.tm_mday = 5;
    tm.tm_hour = 7;
    tm.tm_min = 8;
    tm.tm_sec = 9;
    // The seconds here are 0 while the date sits in tm, so a text from 1970 would show that the
    // wrong argument was read.
    os_timespec ts{0, 123456789};
    // The index is the layout number. Fractions are cut, not rounded: 123456789 gives 123456 at
    // six digits, where rounding would give 123457.
    const char* want[] = {
        "2024-03-05 07:08:09",
        "2024-03-05 07:08:09.123",
        "2024-03-05 07:08:09.123456",
        "2024-03-05 07:08:09.123456789",
        "07:08:09",
        "07:08:09.123",
        "20240305070809",
        "20240305070809123",
        "20240305070809123456",
    };
    for (int layout = 0; layout < 9; layout++) {
        char buf[64];
        // Filling with x makes a missing terminator show up as extra characters in the comparison.
        memset(buf, 'x', sizeof(buf));
        EXPECT_STREQ(os_get_time_type2(&tm, &ts, layout, buf, sizeof(buf)), want[layout])
            << "layout " << layout;
    }
    // Small fractions keep their leading zeros.
    os_timespec small{0, 5000};
    char buf[64];
    EXPECT_STREQ(os_get_time_type2(&tm, &small, 2, buf, sizeof(buf)),
                 "2024-03-05 07:08:09.000005");
}

TEST(OsTime, UnknownLayoutLogsAndGivesEmptyText) {
    struct tm tm {};
    tm.tm_year = 100;
    tm.tm_mday = 1;
    os_timespec ts{0, 0};
    // The table above ends at layout 8, so 9 is the first number past it and -1 lies below its
    // start.
    for (int layout : {9, -1}) {
        zqtest::LogCapture cap;
        char buf[64] = "stale";
        EXPECT_STREQ(os_get_time_type2(&tm, &ts, layout, buf, sizeof(buf)), "");
        EXPECT_TRUE(cap.contains(LOG2_ERR, "invalid type=" + std::to_string(layout)));
        strcpy(buf, "stale");
        EXPECT_STREQ(os_get_time_type(&ts, layout, buf, sizeof(buf)), "");
    }
}

TEST(OsTime, TooSmallBufferIsLeftEmpty) {
    zqtest::LogCapture cap;
    os_timespec ts;
    os_get_timespec(&ts);
    char buf[10];
    memset(buf, 'x', sizeof(buf));
    // Layout 0 needs 19 characters and a terminator, 20 bytes against 10, and the result must be
    // empty, not a cut date.
    EXPECT_STREQ(os_get_time_type(&ts, 0, buf, sizeof(buf)), "");
    EXPECT_EQ(os_get_time_type(&ts, 0, nullptr, 10), nullptr);
}

TEST(OsTime, LocalTimeAgreesWithDate) {
    // GNU date turns the same seconds into local time under the same TZ.
    const int64_t secs[] = {0, 86399, 951782400 /* leap day 2000 */, 1700000000, 4102444800};
    // The last value lies above 2147483647, so seconds squeezed into 32 signed bits would give
    // another date.
    for (int64_t s : secs) {
        SCOPED_TRACE(s);
        os_timespec ts{s, 654321000};
        char buf[64];
        std::string want = run("date -d @" + std::to_string(s) + " '+%Y-%m-%d %H:%M:%S'");
        ASSERT_FALSE(want.empty());
        EXPECT_EQ(std::string(os_get_time_type(&ts, 0, buf, sizeof(buf))), want);
        EXPECT_EQ(std::string(os_get_time_type(&ts, 2, buf, sizeof(buf))), want + ".654321");
        std::string compact = run("date -d @" + std::to_string(s) + " '+%Y%m%d%H%M%S'");
        EXPECT_EQ(std::string(os_get_time_type(&ts, 7, buf, sizeof(buf))), compact + "654");
    }
}

TEST(OsTime, NowMatchesTheWallClock) {
    char buf[64];
    time_t before = time(nullptr);
    // The call sits between two readings of the clock, so if the second turns during it the text
    // still equals one of the two.
    std::string got = os_get_time_type_now(6, buf, sizeof(buf));
    time_t after = time(nullptr);
    char lo[32], hi[32];
    struct tm tm {};
    localtime_r(&before, &tm);
    strftime(lo, sizeof(lo), "%Y%m%d%H%M%S", &tm);
    localtime_r(&after, &tm);
    strftime(hi, sizeof(hi), "%Y%m%d%H%M%S", &tm);
    EXPECT_TRUE(got == lo || got == hi) << got;
}

}  // namespace
