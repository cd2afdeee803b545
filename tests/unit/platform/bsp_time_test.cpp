/*
 * Checks the platform time layer against a FakeClock and the C library: millisecond timers and
 * their wrap, clock fields and value lookups, calendar arithmetic counted from 2000, timestamps
 * and their text form, and setting the clock. The fixture forces UTC and clears
 * KLX_SIMULATED_CLOCK so results don't depend on the host's zone or a leftover flag. A FakeClock
 * made in a test is the source the functions read while it exists; once it goes out of scope the
 * host source is read again.
 */
#include <gtest/gtest.h>

#include "platform/bsp_time.h"
#include "support/fake_clock.h"

#include <cstdlib>
#include <limits>
#include <string>

namespace {

class TimeTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Without tzset the new TZ may not reach localtime, and the expected fields and strings
        // would follow the host zone.
        setenv("TZ", "UTC0", 1);
        tzset();
        // SimulatedClockMovesOnlyAnOffset sets this flag, so both SetUp and TearDown clear it to
        // keep other tests in the default mode.
        unsetenv("KLX_SIMULATED_CLOCK");
    }
    void TearDown() override { unsetenv("KLX_SIMULATED_CLOCK"); }
};

tm_s date(int year, int month, int day, int hour = 0, int minute = 0, int second = 0)
{
    return FakeClock::make_tm(year, month, day, hour, minute, second);
}

TEST_F(TimeTest, ElapsedTimerIsStrictlyGreaterAndSurvivesTickWrap)
{
    FakeClock clock;
    struct Case {
        uint64_t start;
        uint64_t advance;
        uint64_t interval;
        int elapsed;
    };
    // Advancing max-5 by 10 wraps the counter past zero; unsigned subtraction still yields an
    // elapsed time of 10.
    constexpr uint64_t near_wrap = std::numeric_limits<uint64_t>::max() - 5;
    // Time_elapsedTimer gives 1 only when elapsed is strictly greater than the interval: 100 ms
    // against 100 gives 0 and 101 gives 1, so interval 0 needs at least 1 ms.
    const Case cases[] = {
        {1000, 0, 0, 0},   {1000, 1, 0, 1},        // interval 0: one millisecond later
        {1000, 100, 100, 0}, {1000, 101, 100, 1},
        {near_wrap, 10, 9, 1}, {near_wrap, 10, 10, 0},  // counter wraps between start and now
    };
    for (const Case& c : cases) {
        clock.set_tick(c.start);
        const uint64_t start = Time_getTimer();
        clock.advance_ms(c.advance);
        EXPECT_EQ(Time_getElapsed(start), c.advance) << c.start << "+" << c.advance;
        EXPECT_EQ(Time_elapsedTimer(start, c.interval), c.elapsed) << c.start << "+" << c.advance;
    }
}

TEST_F(TimeTest, ClockFieldsFollowTheSource)
{
    FakeClock clock(2026, 1, 5, 12, 34, 56);  // a Monday
    // Index order is day, month, year, hour, minute, second, weekday (Monday is 1), and 0 for
    // index 7.
    const uint16_t expected[] = {5, 1, 2026, 12, 34, 56, 1, 0};
    for (uint8_t i = 0; i < 8; ++i)
        EXPECT_EQ(bsp_getClockeg(i), expected[i]) << int(i);
    EXPECT_EQ(Time_getValue(time_tickms), clock.tick());
    EXPECT_EQ(Time_getValue(time_year), 2026u);
    EXPECT_EQ(Time_getValue(time_sec), 56u);
    // An unknown key such as 99 yields 0.
    EXPECT_EQ(Time_getValue(99), 0u);

    // 12:34:56 plus 4 s gives 12:35:00, so the fields are recomputed from the running tick, not
    // fixed at construction.
    clock.advance_ms(4000);
    EXPECT_EQ(bsp_getClock()->tm_min, 35);
    EXPECT_EQ(bsp_getClock()->tm_sec, 0);
}

TEST_F(TimeTest, HostSourceTickIsMonotonicAndRestoredAfterFake)
{
    {
        FakeClock clock;
        EXPECT_EQ(bsp_time_ms(), clock.tick());
    }
    const uint64_t a = bsp_time_ms();
    const uint64_t b = bsp_time_ms();
    EXPECT_LE(a, b);
    EXPECT_NE(a, 1'000'000u);
}

TEST_F(TimeTest, DaysInMonth)
{
    // Months outside 1..12 give 0; February is always 28 since no year is passed.
    const std::pair<int, int> cases[] = {{0, 0}, {1, 31}, {2, 28}, {4, 30}, {12, 31}, {13, 0}, {-1, 0}};
    for (auto [month, days] : cases)
        EXPECT_EQ(bsp_getDaysInMonth(month), days) << month;
}

TEST_F(TimeTest, DaysFromMillenniumMatchesTheCalendarFor2000To2099)
{
    const tm_s march_2000 = date(2000, 3, 1);
    const tm_s jan_2001 = date(2001, 1, 1);
    // March 1, 2000 is day 60: 31 days of January plus 29 of February, as 2000 is a leap year.
    EXPECT_EQ(bsp_GetDaysFromMillennium(&march_2000), 60);
    EXPECT_EQ(bsp_GetDaysFromMillennium(&jan_2001), 366);
    // Every day of the century against the C library.
    for (int64_t day = 0; day < 36525; ++day) {
        // 36525 days cover 2000 to 2099, where every fourth year, 2000 included, is a leap year.
        const time_t t = static_cast<time_t>(BSP_MILLENNIUM_UNIX + day * 86400);
        tm_s utc{};
        gmtime_r(&t, &utc);
        ASSERT_EQ(bsp_GetDaysFromMillennium(&utc), day);
        // Every 97th day also checks seconds: day 97 at 13:00:07 is 97*86400 + 46807 = 8427607.
        if (day % 97 == 0) {
            utc.tm_hour = 13;
            utc.tm_sec = 7;
            ASSERT_EQ(bsp_getTimestampFromTm(&utc), static_cast<uint64_t>(day * 86400 + 13 * 3600 + 7));
        }
    }
    EXPECT_EQ(bsp_GetDaysFromMillennium(nullptr), 0);
}

TEST_F(TimeTest, DateDifferencesNeverNegative)
{
    struct Case {
        tm_s later, earlier;
        int64_t hours, minutes, seconds;
    };
    // Each unit is the difference of whole fields, so 23:59:30 to 01:00:00 next day gives 2 hours
    // and 61 minutes though only 3630 s passed; when the first date is the earlier one, a unit
    // whose fields already differ gives -1, while equal higher fields give 0.
    const Case cases[] = {
        {date(2026, 1, 5, 12, 30, 10), date(2026, 1, 5, 12, 30, 10), 0, 0, 0},
        {date(2026, 1, 6, 1, 0, 0), date(2026, 1, 5, 23, 59, 30), 2, 61, 30 + 60 * 60},
        {date(2024, 3, 1, 0, 0, 0), date(2024, 2, 28, 0, 0, 0), 48, 48 * 60, 48 * 3600},
        // a day earlier, even with a larger hour
        {date(2026, 1, 4, 23, 0, 0), date(2026, 1, 5, 1, 0, 0), -1, -1, -1},
        // same day, earlier hour / minute / second
        {date(2026, 1, 5, 10, 0, 0), date(2026, 1, 5, 11, 0, 0), -1, -1, -1},
        {date(2026, 1, 5, 11, 5, 0), date(2026, 1, 5, 11, 50, 0), 0, -1, -1},
        {date(2026, 1, 5, 11, 5, 0), date(2026, 1, 5, 11, 5, 1), 0, 0, -1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(bsp_GetHoursFromDate(&c.later, &c.earlier), c.hours);
        EXPECT_EQ(bsp_GetMinutesFromDate(&c.later, &c.earlier), c.minutes);
        EXPECT_EQ(bsp_GetSecondsFromDate(&c.later, &c.earlier), c.seconds);
    }
}

TEST_F(TimeTest, DayOfWeekFromReference)
{
    struct Case {
        int16_t day, ref;
        uint8_t ref_weekday;
        int8_t weekday;
    };
    // The weekday is the reference weekday moved by day minus ref, kept in 0..6: day -8 from ref 0
    // on weekday 0 is -8, which lands on 6.
    const Case cases[] = {
        {10, 10, 3, 3}, {11, 10, 6, 0}, {9, 10, 0, 6}, {0, 13, 6, 0},
        {300, 1, 1, (1 + 299) % 7}, {-1, 0, 0, 6}, {-8, 0, 0, 6},
    };
    for (const Case& c : cases)
        EXPECT_EQ(bsp_getDayWeek(c.day, c.ref, c.ref_weekday), c.weekday) << c.day << " " << c.ref;
}

TEST_F(TimeTest, TimestampsCountFromMillennium)
{
    FakeClock clock;
    clock.set_unix(1757080987);  // 2025-09-05 14:03:07 UTC
    // The stamp counts seconds from 2000-01-01 00:00 UTC, which is Unix time 946684800.
    EXPECT_EQ(bsp_getTimestamp(), 1757080987u - 946684800u);

    char text[BSP_TIMESTAMP_TEXT_SIZE];
    ASSERT_EQ(bsp_TimestampToString(bsp_getTimestamp(), text), 1);
    EXPECT_STREQ(text, "05-Sep-2025 14:03:07");
    ASSERT_EQ(bsp_TimestampToString(0, text), 1);
    EXPECT_STREQ(text, "01-Jan-2000 00:00:00");
    EXPECT_EQ(bsp_TimestampToString(0, nullptr), 0);
    // A nonsense stamp stays inside the buffer.
    char guard[BSP_TIMESTAMP_TEXT_SIZE + 4] = {};
    guard[BSP_TIMESTAMP_TEXT_SIZE] = 'G';
    bsp_TimestampToString(std::numeric_limits<uint64_t>::max(), guard);
    EXPECT_EQ(guard[BSP_TIMESTAMP_TEXT_SIZE], 'G');

    // Unix 100 lies before 2000; the stamp stays at 0 instead of wrapping to a huge unsigned
    // value.
    clock.set_unix(100);  // before 2000: no wrap to a huge stamp
    EXPECT_EQ(bsp_getTimestamp(), 0u);
}

TEST_F(TimeTest, SimulatedClockMovesOnlyAnOffset)
{
    setenv("KLX_SIMULATED_CLOCK", "1", 1);
    // Clearing the offset first keeps an earlier test's offset out of the expected fields.
    bsp_time_setOffset(0);
    const int64_t host_before = time(nullptr);
    tm_s target = date(2031, 7, 15, 8, 30, 0);
    ASSERT_EQ(bsp_setClock(&target), 1);

    EXPECT_EQ(bsp_getClockeg(2), 2031);
    EXPECT_EQ(bsp_getClockeg(1), 7);
    EXPECT_EQ(bsp_getClockeg(3), 8);
    EXPECT_NEAR(static_cast<double>(bsp_getTimestamp()),
                static_cast<double>(timegm(&target) - BSP_MILLENNIUM_UNIX), 2.0);
    // The host clock itself did not move.
    EXPECT_NEAR(static_cast<double>(time(nullptr)), static_cast<double>(host_before), 5.0);
    // Later tests must see unshifted time.
    bsp_time_setOffset(0);
}

TEST_F(TimeTest, SetClockUnderFakeSourceKeepsRunningFromTheNewTime)
{
    // One second after 23:59:59 on 31 December 2027 the clock reads 2028-01-01 00:00, which tm
    // gives as year 128 (since 1900) and month 0.
    FakeClock clock;  // no KLX_SIMULATED_CLOCK: a fake source alone must protect the host clock
    tm_s target = date(2027, 12, 31, 23, 59, 59);
    ASSERT_EQ(bsp_setClock(&target), 1);
    clock.advance_ms(1000);
    const tm_s* now = bsp_getClock();
    EXPECT_EQ(now->tm_year, 128);
    EXPECT_EQ(now->tm_mon, 0);
    EXPECT_EQ(now->tm_mday, 1);
    EXPECT_EQ(now->tm_hour, 0);
    // A null target is refused with 0.
    EXPECT_EQ(bsp_setClock(nullptr), 0);
}

}  // namespace
