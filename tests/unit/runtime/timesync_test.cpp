// Time synchronisation: the clock moves through the Device's clock path,
// impossible requests change nothing and are counted, and with the switch off
// the requests are ignored as before.
#include "services/timesync.h"

#include "services_fixture.h"
#include "support/fake_clock.h"

namespace services_test {
namespace {

// timesync_encode_apdu writes a whole unconfirmed APDU. Skipping its first two octets leaves only
// the date and time parameters, the body unconfirmed() is given.
Bytes sync_body(BACNET_DATE date, BACNET_TIME time)
{
    std::uint8_t b[16];
    const int n = timesync_encode_apdu(b, &date, &time, false);
    return Bytes(b + 2, b + n);
}

// The defaulted == lets EXPECT_EQ compare all six fields at once, and operator<< prints both
// values when it fails.
struct ClockNow {
    int year, month, day, hour, minute, second;
    bool operator==(const ClockNow&) const = default;
};
std::ostream& operator<<(std::ostream& os, const ClockNow& c)
{
    return os << c.year << "-" << c.month << "-" << c.day << " " << c.hour << ":" << c.minute << ":" << c.second;
}
ClockNow clock_now()
{
    // tm_year counts from 1900 and tm_mon from 0, so both are shifted to calendar numbers.
    const tm_s t = *bsp_getClock();
    return {t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec};
}

class TimeSync : public Services {
protected:
    // The switch is read when the handlers are registered, so they are registered again after
    // every change.
    void enable(bool on)
    {
        conf_change([&](BOARD_CONFIGURATION& c) { c.bacnet_conf.extensions.time_sync = on; });
        register_handlers();
    }
    FakeClock clock_;   // Monday 2026-01-05 12:00:00
};

TEST_F(TimeSync, TimeSynchronizationSetsTheLocalClock)
{
    enable(true);
    receive(unconfirmed(SERVICE_UNCONFIRMED_TIME_SYNCHRONIZATION, sync_body({2027, 3, 14, 7}, {6, 30, 15, 0})));
    // Hundredths of a second are not compared; the wday in the request is not checked either.
    EXPECT_EQ(clock_now(), (ClockNow{2027, 3, 14, 6, 30, 15}));
    EXPECT_TRUE(sent().empty());
}

TEST_F(TimeSync, UtcTimeSynchronizationAppliesTheConfiguredOffset)
{
    enable(true);
    conf_change([&](BOARD_CONFIGURATION& c) { c.bacnet_conf.utc_offset = -60; });   // one hour east of Greenwich
    // Local time is UTC minus the offset in minutes: 23:30 minus -60 gives 00:30, which rolls the
    // date over into 2027.
    receive(unconfirmed(SERVICE_UNCONFIRMED_UTC_TIME_SYNCHRONIZATION, sync_body({2026, 12, 31, 4}, {23, 30, 0, 0})));
    EXPECT_EQ(clock_now(), (ClockNow{2027, 1, 1, 0, 30, 0}));
}

TEST_F(TimeSync, UtcToLocalConversion)
{
    // ok says whether the conversion must succeed; local_date and local_hour are checked only in
    // that case.
    struct Case {
        BACNET_DATE date;
        BACNET_TIME time;
        int offset;
        bool ok;
        BACNET_DATE local_date;
        std::uint8_t local_hour;
    } cases[] = {
        {{2026, 6, 1, 1}, {10, 0, 0, 0}, 0, true, {2026, 6, 1, 1}, 10},
        {{2026, 6, 1, 1}, {1, 0, 0, 0}, 120, true, {2026, 5, 31, 7}, 23},   // west: previous day
        {{2024, 2, 28, 3}, {23, 0, 0, 0}, -120, true, {2024, 2, 29, 4}, 1},  // leap day
        {{2026, 2, 29, 255}, {1, 0, 0, 0}, 0, false, {}, 0},
        {{2026, 13, 1, 255}, {1, 0, 0, 0}, 0, false, {}, 0},
        {{2026, 1, 1, 255}, {24, 0, 0, 0}, 0, false, {}, 0},
        {{2026, 1, 1, 255}, {255, 255, 255, 255}, 0, false, {}, 0},
    };
    for (const Case& c : cases) {
        BACNET_DATE d{};
        BACNET_TIME t{};
        // The unary + prints the uint8_t day as a number rather than as a character.
        EXPECT_EQ(timesync_utc_to_local(&c.date, &c.time, c.offset, &d, &t), c.ok) << c.date.month << "/" << +c.date.day;
        if (c.ok) {
            EXPECT_EQ(d.year, c.local_date.year);
            EXPECT_EQ(d.month, c.local_date.month);
            EXPECT_EQ(d.day, c.local_date.day);
            EXPECT_EQ(d.wday, c.local_date.wday);
            EXPECT_EQ(t.hour, c.local_hour);
        }
    }
}

TEST_F(TimeSync, ImpossibleOrMalformedRequestsChangeNothingAndAreCounted)
{
    enable(true);
    const ClockNow before = clock_now();
    const std::uint32_t counted = timesync_ignored_count();
    const Bytes bad[] = {
        sync_body({2026, 2, 30, 255}, {8, 0, 0, 0}),     // February 30
        sync_body({2155, 255, 255, 255}, {8, 0, 0, 0}),  // unspecified date
        sync_body({2026, 3, 1, 7}, {8, 60, 0, 0}),       // minute 60
        {0xA4, 0x7E, 0x01},                              // cut short
        {},                                              // empty
    };
    for (const Bytes& body : bad) {
        receive(unconfirmed(SERVICE_UNCONFIRMED_TIME_SYNCHRONIZATION, body));
        receive(unconfirmed(SERVICE_UNCONFIRMED_UTC_TIME_SYNCHRONIZATION, body));
    }
    EXPECT_EQ(clock_now(), before);
    // Each bad body is sent under both services, so the count rises by 2 × 5 = 10.
    EXPECT_EQ(timesync_ignored_count() - counted, 2 * std::size(bad));
    EXPECT_TRUE(sent().empty());
}

TEST_F(TimeSync, SwitchedOffTheRequestsAreIgnoredAsBefore)
{
    enable(false);
    const ClockNow before = clock_now();
    const std::uint32_t counted = timesync_ignored_count();
    receive(unconfirmed(SERVICE_UNCONFIRMED_TIME_SYNCHRONIZATION, sync_body({2027, 3, 14, 7}, {6, 30, 15, 0})));
    receive(unconfirmed(SERVICE_UNCONFIRMED_UTC_TIME_SYNCHRONIZATION, sync_body({2027, 3, 14, 7}, {6, 30, 15, 0})));
    EXPECT_EQ(clock_now(), before);
    // With the switch off, requests are not counted as ignored: only rejected requests count.
    EXPECT_EQ(timesync_ignored_count(), counted);
    EXPECT_FALSE(apdu_service_supported(32));   // time-synchronization bit
    enable(true);
    EXPECT_TRUE(apdu_service_supported(32));
    EXPECT_TRUE(apdu_service_supported(36));
}

}  // namespace
}  // namespace services_test
