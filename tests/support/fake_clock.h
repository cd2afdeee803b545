#pragma once

// Fake clock for tests: installs itself as the time module's source while it
// lives, so timers and the wall clock move only when the test says so.
// Header-only so that unit tests linking just the platform library can use it.
//
//   FakeClock clock;               // Monday 2026-01-05 12:00:00 local time
//   clock.advance_ms(10'000);      // a 10 s alarm delay, without sleeping

#include "platform/bsp_time.h"

#include <atomic>
#include <cstdint>
#include <ctime>

class FakeClock {
public:
    explicit FakeClock(int year = 2026, int month = 1, int day = 5, int hour = 12, int minute = 0,
                       int second = 0, uint64_t tick_ms = 1'000'000)
        : tick_(tick_ms)
    {
        set_local(year, month, day, hour, minute, second);
        source_ = BSP_TIME_SOURCE{&FakeClock::tick_of, &FakeClock::wall_of, this};
        bsp_time_setOffset(0);
        bsp_time_setSource(&source_);
    }
    ~FakeClock()
    {
        bsp_time_setSource(nullptr);
        bsp_time_setOffset(0);
    }
    FakeClock(const FakeClock&) = delete;
    FakeClock& operator=(const FakeClock&) = delete;

    // Moves tick and wall clock together.
    void advance_ms(uint64_t ms)
    {
        tick_ += ms;
        wall_ms_ += static_cast<int64_t>(ms);
    }
    // Sets the tick alone (e.g. just before a wrap of the counter).
    void set_tick(uint64_t tick_ms) { tick_ = tick_ms; }
    // Wall clock to a local date and time (month 1..12); the tick is kept.
    void set_local(int year, int month, int day, int hour, int minute, int second)
    {
        std::tm t = make_tm(year, month, day, hour, minute, second);
        t.tm_isdst = -1;
        wall_ms_ = static_cast<int64_t>(std::mktime(&t)) * 1000;
    }
    // Broken-down time of a calendar date (month 1..12), other fields 0.
    static std::tm make_tm(int year, int month, int day, int hour = 0, int minute = 0, int second = 0)
    {
        std::tm t{};
        t.tm_year = year - 1900;
        t.tm_mon = month - 1;
        t.tm_mday = day;
        t.tm_hour = hour;
        t.tm_min = minute;
        t.tm_sec = second;
        return t;
    }
    void set_unix(int64_t seconds) { wall_ms_ = seconds * 1000; }

    uint64_t tick() const { return tick_; }
    int64_t unix_seconds() const { return wall_ms_ / 1000; }

private:
    static uint64_t tick_of(void* self) { return static_cast<FakeClock*>(self)->tick_; }
    static int64_t wall_of(void* self) { return static_cast<FakeClock*>(self)->unix_seconds(); }

    // Atomic: link threads of the module under test read the clock while the test moves it.
    std::atomic<uint64_t> tick_;
    std::atomic<int64_t> wall_ms_{0};
    BSP_TIME_SOURCE source_{};
};
