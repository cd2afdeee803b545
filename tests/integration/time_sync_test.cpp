// Time synchronisation over BACnet/IP: TimeSynchronization and
// UTCTimeSynchronization move the controller's simulated clock and a
// schedule evaluated by the firmware follows; switched off, the requests are
// ignored. Requests and answers are checked with tshark.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "codec/bac_codec.h"
#include "services/timesync.h"
#include "controller_fixture.h"
#include "support/wireshark.h"

namespace {

using namespace klxtest;
using namespace std::chrono_literals;

// The encoder reports how many bytes it wrote into b; only those bytes are copied out. utc picks
// between the two request kinds that the tshark check looks for.
BacBytes sync_apdu(BACNET_DATE date, BACNET_TIME time, bool utc)
{
    std::uint8_t b[32];
    return BacBytes(b, b + timesync_encode_apdu(b, &date, &time, utc));
}

// Runs any encoder on a MAX_APDU-sized buffer and keeps the bytes it reports, so tags and values
// can be joined into one property value.
template <typename F>
BacBytes enc(F f)
{
    std::uint8_t b[MAX_APDU];
    return BacBytes(b, b + f(b));
}

class TimeSyncProcess : public ControllerProcess {
protected:
    // bacnet_members is spliced into the controller's BACnet configuration; passing "" leaves time
    // sync switched off. Who-Is is tried up to three times, 2000 ms each, and exactly one device
    // must answer.
    void start(const std::string& bacnet_members)
    {
        ControllerProcess::start(bacnet_members, test_program("schedule_season.qil"));
        // A loaded host once left the first Who-Is after start-up unanswered: ask again.
        std::vector<BacIAm> devices;
        for (int attempt = 0; attempt < 3 && devices.empty(); ++attempt)
            devices = client_.who_is(-1, -1, 2000);
        ASSERT_EQ(devices.size(), 1u);
        device_ = devices[0].device;
    }

    // The wrapped frame goes into sent_ because received() holds only incoming frames; the tshark
    // check needs both directions.
    void sync(BACNET_DATE date, BACNET_TIME time, bool utc)
    {
        const BacBytes apdu = sync_apdu(date, time, utc);
        sent_.push_back(klx::test::wireshark_bvlc_unicast(klx::test::wireshark_npdu(apdu)));
        client_.send_apdu(apdu, false);
    }

    std::uint32_t device_ = 0;
    std::vector<BacBytes> sent_;
};

TEST_F(TimeSyncProcess, SynchronisationMovesTheClockAndTheScheduleFollows)
{
    // Time sync on, with a UTC offset of -60 minutes for the UTC request below.
    start(R"("utc_offset": -60, "extensions": {"time_sync": true}, )");
    const auto app_time = [](int h, int m) {
        const BACNET_TIME t{static_cast<std::uint8_t>(h), static_cast<std::uint8_t>(m), 0, 0};
        return enc([&](std::uint8_t* b) { return encode_application_time(b, &t); });
    };
    const auto real = [](float v) { return enc([&](std::uint8_t* b) { return encode_application_real(b, v); }); };
    const auto open = [](std::uint8_t t) { return enc([&](std::uint8_t* b) { return encode_opening_tag(b, t); }); };
    const auto close = [](std::uint8_t t) { return enc([&](std::uint8_t* b) { return encode_closing_tag(b, t); }); };
    // First day: 08:00 sets 21 and 17:00 sets 16; the schedule default is written as 10.
    BacBytes week;
    for (const BacBytes& part : {open(0), app_time(8, 0), real(21), app_time(17, 0), real(16), close(0)})
        week.insert(week.end(), part.begin(), part.end());
    // Adds the pair named empty six times, for d from 2 to 7, after the first day.
    for (int d = 2; d <= 7; ++d) {
        const BacBytes empty = {0x0E, 0x0F};
        week.insert(week.end(), empty.begin(), empty.end());
    }
    ASSERT_EQ(client_.write_property(OBJECT_SCHEDULE, 1, PROP_WEEKLY_SCHEDULE, week).kind, BacReply::SimpleAck);
    ASSERT_EQ(client_.write_property(OBJECT_SCHEDULE, 1, PROP_SCHEDULE_DEFAULT, real(10)).kind, BacReply::SimpleAck);

    // At 07:59 no entry has been reached yet, so the output holds the default, 10.
    sync({2026, 1, 5, 1}, {7, 59, 0, 0}, false);   // a Monday, before the first change
    EXPECT_TRUE(becomes(OBJECT_DEVICE, device_, PROP_LOCAL_DATE, "2026-1-5"));
    EXPECT_TRUE(becomes(OBJECT_SCHEDULE, 1, PROP_PAR_REAL1, "10"));
    // Exactly 08:00 reaches the first entry, so the output becomes 21.
    sync({2026, 1, 5, 1}, {8, 0, 0, 0}, false);
    EXPECT_TRUE(becomes(OBJECT_SCHEDULE, 1, PROP_PAR_REAL1, "21"));
    // 16:00 UTC is 17:00 here (UTC offset -60 minutes).
    sync({2026, 1, 5, 1}, {16, 0, 0, 0}, true);
    EXPECT_TRUE(becomes(OBJECT_SCHEDULE, 1, PROP_PAR_REAL1, "16"));
    EXPECT_EQ(read_text(OBJECT_DEVICE, device_, PROP_UTC_OFFSET), "-60");
    // February 30 is ignored and counted in the log.
    sync({2026, 2, 30, 255}, {9, 0, 0, 0}, false);
    // The local date must still show the earlier synchronised day.
    EXPECT_TRUE(becomes(OBJECT_DEVICE, device_, PROP_LOCAL_DATE, "2026-1-5"));

    // Every clock assertion above has already run when tshark is missing.
    if (!klx::test::wireshark_available())
        GTEST_SKIP() << "tshark not installed";
    std::vector<BacBytes> frames = sent_;
    frames.insert(frames.end(), client_.received().begin(), client_.received().end());
    const auto report = klx::test::wireshark_check_bip(frames);
    EXPECT_TRUE(report.ok) << report.problems;
    for (const char* field : {"timeSynchronization", "utcTimeSynchronization"})
        EXPECT_NE(report.decode.find(field), std::string::npos) << field << "\n" << report.decode;
}

TEST_F(TimeSyncProcess, SwitchedOffTheClockIsNotMovedAndNoOffsetIsListed)
{
    // No members, so the extension is off and no utc_offset is set.
    start("");
    sync({2030, 6, 3, 1}, {7, 0, 0, 0}, false);
    sync({2030, 6, 3, 1}, {7, 0, 0, 0}, true);
    // A confirmed request after them: the unconfirmed ones have been handled.
    const std::string year = read_text(OBJECT_DEVICE, device_, PROP_LOCAL_DATE).substr(0, 4);
    // The local year must not be the year sent in either request.
    EXPECT_NE(year, "2030");
    const BacReply offset = client_.read_property(OBJECT_DEVICE, device_, PROP_UTC_OFFSET);
    // With time sync off, reading the UTC offset must return an error.
    EXPECT_EQ(offset.kind, BacReply::Error) << bacnet_reply_text(offset);
}

}  // namespace
