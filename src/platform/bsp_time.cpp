/*
 * Provides the millisecond tick and the wall clock through a swappable source (the host clocks by
 * default, a test's fake otherwise), plus a simulated-clock offset that bsp_time_now and
 * bsp_time_now_us add to the source's seconds. Setting the clock moves only that offset when a
 * fake source is installed or KLX_SIMULATED_CLOCK is 1; otherwise it sets the host's
 * CLOCK_REALTIME. Local-time reads fill one thread_local tm, so a returned pointer is overwritten
 * by the next read on that thread. Calendar helpers count days from 2000-01-01, chain hours into
 * minutes into seconds, and format firmware timestamps as text.
 */
#include "platform/bsp_time.h"

#include "platform/module_state.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace {

// Milliseconds since boot, going through a double: tv_sec 5 and tv_nsec 250000000 give 5000 + 250
// = 5250.
uint64_t host_tick_ms(void*)
{
    timespec ts{};
    clock_gettime(CLOCK_BOOTTIME, &ts);
    return static_cast<uint64_t>(static_cast<double>(ts.tv_sec) * 1000.0 +
                                 static_cast<double>(ts.tv_nsec) / 1000000.0);
}

int64_t host_unix_seconds(void*)
{
    return static_cast<int64_t>(time(nullptr));
}

constexpr BSP_TIME_SOURCE host_source{host_tick_ms, host_unix_seconds, nullptr};

// Both fields are atomics, so any thread may read or swap them without a lock.
struct TimeState {
    std::atomic<const BSP_TIME_SOURCE*> source{&host_source};
    std::atomic<int64_t> offset{0};   // the simulated clock's distance from the source's
};
TimeState g_time;
// The source stays: whoever installed it puts the host's back (a test's fake
// clock lives across the reset of the test it runs in).
KLX_MODULE_STATE(g_time, "platform/bsp_time", [] { g_time.offset.store(0); });

constexpr const char* month_names[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// One per thread: callers may read the clock from any thread.
thread_local tm_s t_clock{};

// The environment is read again on every call, so changing KLX_SIMULATED_CLOCK takes effect at the
// next bsp_setClock.
bool simulated_clock()
{
    if (g_time.source.load() != &host_source)
        return true;  // never move the host clock under a fake source
    const char* env = std::getenv("KLX_SIMULATED_CLOCK");
    return env != nullptr && std::strcmp(env, "1") == 0;
}

int64_t source_unix_seconds()
{
    const BSP_TIME_SOURCE* s = g_time.source.load();
    return s->unix_seconds(s->context);
}

}  // namespace

void bsp_time_setSource(const BSP_TIME_SOURCE* source)
{
    g_time.source.store(source != nullptr ? source : &host_source);
}

void bsp_time_setOffset(int64_t seconds) { g_time.offset.store(seconds); }
int64_t bsp_time_getOffset() { return g_time.offset.load(); }

int64_t bsp_time_now() { return source_unix_seconds() + g_time.offset.load(); }
int64_t bsp_time_host_now() { return source_unix_seconds(); }

// With the host source the microseconds come straight from CLOCK_REALTIME plus the offset: tv_sec
// 100, offset 10 and tv_nsec 1500 give 110 * 1000000 + 1 = 110000001.
int64_t bsp_time_now_us()
{
    if (g_time.source.load() != &host_source)
        return bsp_time_now() * 1000000;
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return (static_cast<int64_t>(ts.tv_sec) + g_time.offset.load()) * 1000000 + ts.tv_nsec / 1000;
}

void bsp_time_init(uint64_t) {}

uint64_t bsp_time_ms()
{
    const BSP_TIME_SOURCE* s = g_time.source.load();
    return s->tick_ms(s->context);
}

// Selectors 1..6 map to bsp_getClockeg indexes 0..5 (time_mday 1 -> mday, time_sec 6 -> seconds),
// so the weekday at index 6 is not reachable here. Any selector above 6 reads 0.
uint64_t Time_getValue(uint32_t selector)
{
    if (selector == time_tickms)
        return bsp_time_ms();
    if (selector <= time_sec)
        return bsp_getClockeg(static_cast<uint8_t>(selector - 1));
    return 0;
}

uint64_t Time_getTimer() { return Time_getValue(time_tickms); }

// Unsigned arithmetic keeps the difference right across a wrap of the tick.
uint64_t Time_getElapsed(uint64_t start) { return Time_getTimer() - start; }

int Time_elapsedTimer(uint64_t start, uint64_t interval)
{
    return Time_getElapsed(start) > interval ? 1 : 0;
}

uint16_t bsp_getClockeg(uint8_t index)
{
    const tm_s* t = bsp_getClock();
    switch (index) {
    case 0: return static_cast<uint16_t>(t->tm_mday);
    case 1: return static_cast<uint16_t>(t->tm_mon + 1);
    case 2: return static_cast<uint16_t>(t->tm_year + 1900);
    case 3: return static_cast<uint16_t>(t->tm_hour);
    case 4: return static_cast<uint16_t>(t->tm_min);
    case 5: return static_cast<uint16_t>(t->tm_sec);
    case 6: return static_cast<uint16_t>(t->tm_wday);
    default: return 0;
    }
}

tm_s* bsp_getClock() { return bsp_localtime(bsp_time_now()); }

// When localtime_r fails the caller gets an all-zero tm rather than stale fields from an earlier
// call.
tm_s* bsp_localtime(int64_t unix_seconds)
{
    const time_t t = static_cast<time_t>(unix_seconds);
    if (localtime_r(&t, &t_clock) == nullptr)
        t_clock = tm_s{};
    return &t_clock;
}

// mktime takes the fields as local time. In simulated mode a target of 1000 with the source at 900
// stores an offset of 100, so later reads of bsp_time_now run 100 s ahead of the source.
int bsp_setClock(const tm_s* time)
{
    if (time == nullptr)
        return 0;
    tm_s copy = *time;
    copy.tm_isdst = -1;  // let the C library decide for the given date
    const time_t target = mktime(&copy);
    if (target == static_cast<time_t>(-1))
        return 0;
    if (simulated_clock()) {
        g_time.offset.store(static_cast<int64_t>(target) - source_unix_seconds());
        return 1;
    }
    timespec ts{};
    ts.tv_sec = target;
    ts.tv_nsec = 0;
    return clock_settime(CLOCK_REALTIME, &ts) == 0 ? 1 : 0;
}

uint8_t bsp_getDaysInMonth(int32_t month)
{
    if (month < 1 || month > 12)
        return 0;
    return DayInMonth[month - 1];
}

// Counts whole days in the current year, with one extra day once February is passed in a year
// divisible by 4. (y + 3) / 4 is the number of leap years from 2000 up to the year before: y = 1
// (2001) adds 365 + 1 = 366 days.
int64_t bsp_GetDaysFromMillennium(const tm_s* time)
{
    if (time == nullptr)
        return 0;
    const int64_t y = static_cast<int64_t>(time->tm_year) - 100;
    int64_t days = time->tm_mday - 1;
    for (int m = 0; m < time->tm_mon && m < 12; ++m) {
        days += DayInMonth[m];
        if (m == 1 && y % 4 == 0)
            ++days;
    }
    // Every fourth year from 2000 is a leap year: exact for 2000..2099.
    if (y > 0)
        days += 365 * y + (y + 3) / 4;
    return days;
}

// Differences are built at coarse units first and then corrected by the finer field: later 2 Jan
// 01:00 and earlier 1 Jan 23:00 give 1 * 24 + (1 - 23) = 2 hours. The minute and second versions
// pass a -1 straight through.
int64_t bsp_GetHoursFromDate(const tm_s* later, const tm_s* earlier)
{
    if (later == nullptr || earlier == nullptr)
        return -1;
    const int64_t days = bsp_GetDaysFromMillennium(later) - bsp_GetDaysFromMillennium(earlier);
    if (days < 0)
        return -1;
    const int64_t hours = days * 24 + (later->tm_hour - earlier->tm_hour);
    return hours < 0 ? -1 : hours;
}

int64_t bsp_GetMinutesFromDate(const tm_s* later, const tm_s* earlier)
{
    const int64_t hours = bsp_GetHoursFromDate(later, earlier);
    if (hours == -1)
        return -1;
    const int64_t minutes = hours * 60 + (later->tm_min - earlier->tm_min);
    return minutes < 0 ? -1 : minutes;
}

int64_t bsp_GetSecondsFromDate(const tm_s* later, const tm_s* earlier)
{
    const int64_t minutes = bsp_GetMinutesFromDate(later, earlier);
    if (minutes == -1)
        return -1;
    const int64_t seconds = minutes * 60 + (later->tm_sec - earlier->tm_sec);
    return seconds < 0 ? -1 : seconds;
}

// Shifts the weekday of the reference day by the distance in days, reduced mod 7. For day 1,
// reference day 6 and reference weekday 0: 0 - 6 + 1 = -5, and adding 7 gives 2.
int8_t bsp_getDayWeek(int16_t day, int16_t ref_day, uint8_t ref_weekday)
{
    int w = (ref_weekday - ref_day % 7 + day % 7) % 7;
    if (w < 0)
        w += 7;
    return static_cast<int8_t>(w);
}

// Seconds since 2000-01-01 UTC on the offset-aware clock; instants before that read as 0.
uint64_t bsp_getTimestamp()
{
    const int64_t since = bsp_time_now() - BSP_MILLENNIUM_UNIX;
    return since > 0 ? static_cast<uint64_t>(since) : 0;
}

// The fields are compared with midnight of 2000-01-01 through the day arithmetic above, with no
// time-zone conversion; earlier dates read as 0.
uint64_t bsp_getTimestampFromTm(const tm_s* time)
{
    tm_s reference{};
    reference.tm_year = 100;
    reference.tm_mon = 0;
    reference.tm_mday = 1;
    const int64_t seconds = bsp_GetSecondsFromDate(time, &reference);
    return seconds > 0 ? static_cast<uint64_t>(seconds) : 0;
}

// The timestamp is shown in local time, so the printed text follows the host's time zone.
int bsp_TimestampToString(uint64_t timestamp, char* text)
{
    if (text == nullptr)
        return 0;
    // Beyond the range of time_t the stamp is meaningless; show the epoch.
    constexpr uint64_t max_ts = static_cast<uint64_t>(std::numeric_limits<int32_t>::max()) * 64;
    const int64_t unix_s = static_cast<int64_t>(timestamp > max_ts ? 0 : timestamp) + BSP_MILLENNIUM_UNIX;
    const tm_s* t = bsp_localtime(unix_s);
    const int mon = (t->tm_mon >= 0 && t->tm_mon < 12) ? t->tm_mon : 0;
    // A year beyond four digits is cut to the field rather than written past it.
    if (std::snprintf(text, BSP_TIMESTAMP_TEXT_SIZE, "%02d-%s-%d %02d:%02d:%02d", t->tm_mday,
                      month_names[mon], t->tm_year + 1900, t->tm_hour, t->tm_min, t->tm_sec) < 0)
        text[0] = '\0';
    return 1;
}
