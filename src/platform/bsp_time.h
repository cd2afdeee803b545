#pragma once

// Time and clock: the monotonic millisecond tick every timer uses, the wall
// clock (read and set), firmware timestamps (seconds since 2000-01-01 UTC) and
// the calendar arithmetic of schedules, calendars and the log.

#include <cstdint>
#include <ctime>

using tm_s = struct tm;

enum time_value : uint32_t {
    time_tickms = 0,
    time_mday = 1,
    time_month = 2,
    time_year = 3,
    time_hour = 4,
    time_min = 5,
    time_sec = 6,
};

// Unix time of 2000-01-01 00:00:00 UTC.
constexpr int64_t BSP_MILLENNIUM_UNIX = 946684800;

// Days of January..December in a common year.
inline constexpr uint8_t DayInMonth[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};

void bsp_time_init(uint64_t value);
uint64_t bsp_time_ms();

uint64_t Time_getValue(uint32_t selector);
uint64_t Time_getTimer();
uint64_t Time_getElapsed(uint64_t start);
// 1 when strictly more than `interval` ms have passed since `start`.
int Time_elapsedTimer(uint64_t start, uint64_t interval);

// 0 mday, 1 month (1..12), 2 year (4 digits), 3 hour, 4 min, 5 sec, 6 wday; else 0.
uint16_t bsp_getClockeg(uint8_t index);
// Local time of now / of a Unix instant. The result is per thread and is
// overwritten by the next call on the same thread.
tm_s* bsp_getClock();
tm_s* bsp_localtime(int64_t unix_seconds);
// 1 on success, 0 when the time is invalid or the system refuses it.
int bsp_setClock(const tm_s* time);

uint8_t bsp_getDaysInMonth(int32_t month);
int64_t bsp_GetDaysFromMillennium(const tm_s* time);
// Differences later - earlier; -1 instead of any negative difference.
int64_t bsp_GetHoursFromDate(const tm_s* later, const tm_s* earlier);
int64_t bsp_GetMinutesFromDate(const tm_s* later, const tm_s* earlier);
int64_t bsp_GetSecondsFromDate(const tm_s* later, const tm_s* earlier);
int8_t bsp_getDayWeek(int16_t day, int16_t ref_day, uint8_t ref_weekday);

uint64_t bsp_getTimestamp();
uint64_t bsp_getTimestampFromTm(const tm_s* time);
// "05-Sep-2025 14:03:07"; the buffer must hold 21 bytes. 0 without a buffer.
constexpr int BSP_TIMESTAMP_TEXT_SIZE = 21;
int bsp_TimestampToString(uint64_t timestamp, char* text);

// ---- clock source -------------------------------------------------------
// Where the tick and the wall clock come from. Tests install a fake source;
// null restores the host clocks (CLOCK_BOOTTIME and CLOCK_REALTIME). The
// caller keeps the source alive while it is installed.
struct BSP_TIME_SOURCE {
    uint64_t (*tick_ms)(void* context);
    int64_t (*unix_seconds)(void* context);
    void* context;
};
void bsp_time_setSource(const BSP_TIME_SOURCE* source);

// Simulated clock: with KLX_SIMULATED_CLOCK=1 in the environment (or a
// non-host source installed) bsp_setClock only moves this offset, which every
// wall-clock read adds; the host clock is never touched.
void bsp_time_setOffset(int64_t seconds);
int64_t bsp_time_getOffset();
// Wall clock as Unix seconds, offset applied.
int64_t bsp_time_now();
// The host's own wall clock (of the installed source), the offset left out:
// it does not jump when a client sets the device's clock.
int64_t bsp_time_host_now();
// The same in microseconds (line capture stamps); whole seconds with a fake source.
int64_t bsp_time_now_us();
