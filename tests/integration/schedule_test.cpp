// A control program creates a calendar, a schedule (mode 2) whose effective
// period comes from a season, and the season; a BACnet/IP client sets the
// controller's simulated clock through the Device's local date and time,
// writes the date list, the weekly schedule and an exception that references
// the calendar, and the schedule's outputs to the program change at the
// right simulated minutes. The answers are checked with tshark.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "bacnet_client.h"
#include "codec/bac_codec.h"
#include "codec/bacapp.h"
#include "services/rp.h"
#include "qilasm.h"
#include "support/process_runner.h"
#include "support/wireshark.h"

namespace {

using namespace klxtest;
using namespace std::chrono_literals;

// Data layout of the program: names, texts and outputs.
std::string program()
{
    // The data area holds the calendar at 2000, the schedule block at 3000 and the season at 6000;
    // 3000 plus the last weekly day (1920 + 128 = 2048) ends at 5048, below 6000, so the blocks
    // never overlap.
    std::string p = R"(
.equ CAL_N 1000
.equ SCH_N 1040
.equ STC_N 1080
.equ CAL 2000
.equ SCH 3000
.equ STC 6000
        .string D[CAL_N] "Festivi"
        .string D[SCH_N] "Riscaldamento"
        .string D[STC_N] "Inverno"
        .set u32 D[STC] 274
        .set u32 D[STC+4] 120
        .set u8 D[SCH+8] 1
        .set u32 D[SCH+100] 1
        .set u32 D[SCH+104] 1
        .set u32 D[SCH+108] 16
        .create CALENDAR D[CAL+200] name=D[CAL_N] instance=1 pDateList=D[CAL] pDescription=D[CAL+128]
        .create STAGCLIM D[STC+200] name=D[STC_N] instance=1 pParUint[0]=D[STC] pParUint[1]=D[STC+4]
)";
    // Mode 2 is what makes the schedule take its effective period from the season, and the
    // EffectivePeriod buffer sits at SCH+384.
    p += "        .create SCHEDULE D[SCH+200] name=D[SCH_N] instance=1 mode=2 pFault=D[SCH] pError=D[SCH+1]"
         " pOutOfService=D[SCH+2] pOverridden=D[SCH+3] pReliability=D[SCH+4] pEnable=D[SCH+8]"
         " pPresentValue=D[SCH+12] pPriorityWriting=D[SCH+108] pListOfObjects=D[SCH+112]"
         " pParUint[0]=D[SCH+20] pParUint[1]=D[SCH+24] pParUint[2]=D[SCH+28] pParUint[3]=D[SCH+32]"
         " pParUint[4]=D[SCH+36] pParReal[0]=D[SCH+40] pParReal[1]=D[SCH+44] pParSel[0]=D[SCH+100]"
         " pParUint[7]=D[SCH+104] pDefaultScheduleValue=D[SCH+256] EffectivePeriod=D[SCH+384]"
         " pExceptionSchedule=D[SCH+512] pDescription=D[SCH+1024]";
    // Each of the seven days gets its own 128-byte block: day 0 at SCH+1152 and day 6 at SCH+1920.
    for (int d = 0; d < 7; ++d)
        p += " Weekly_Schedule[" + std::to_string(d) + "]=D[SCH+" + std::to_string(1152 + 128 * d) + "]";
    // The program body is empty, so after creation the scan runs no instructions of its own.
    p += "\n        PROGRAM\n        END_PROGRAM\n";
    return p;
}

// Runs encoder `f` on a stack buffer of MAX_APDU bytes and copies out as many bytes as it returns;
// the encoded value must fit in that buffer.
template <typename F>
BacBytes enc(F f)
{
    std::uint8_t b[MAX_APDU];
    return BacBytes(b, b + f(b));
}
// Joins the encoded parts in order, for example opening tag, entries and closing tag, into one
// buffer.
BacBytes cat(std::initializer_list<BacBytes> parts)
{
    BacBytes out;
    for (const auto& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}
// The weekday defaults to 255, which BACnet date encoding treats as unspecified.
BACNET_DATE date(int y, int m, int d, int wday = 255)
{
    return BACNET_DATE{static_cast<std::uint16_t>(y), static_cast<std::uint8_t>(m), static_cast<std::uint8_t>(d),
                       static_cast<std::uint8_t>(wday)};
}
BacBytes app_date(BACNET_DATE d) { return enc([&](std::uint8_t* b) { return encode_application_date(b, &d); }); }
BacBytes app_time(int h, int m)
{
    const BACNET_TIME t{static_cast<std::uint8_t>(h), static_cast<std::uint8_t>(m), 0, 0};
    return enc([&](std::uint8_t* b) { return encode_application_time(b, &t); });
}
BacBytes real(float v) { return enc([&](std::uint8_t* b) { return encode_application_real(b, v); }); }
BacBytes null() { return enc([](std::uint8_t* b) { return encode_application_null(b); }); }
BacBytes open(std::uint8_t t) { return enc([&](std::uint8_t* b) { return encode_opening_tag(b, t); }); }
BacBytes close(std::uint8_t t) { return enc([&](std::uint8_t* b) { return encode_closing_tag(b, t); }); }

// The schedule's seven outputs, compared as a whole so one poll checks every field at once.
struct Outputs {
    // In the expectations, kind is 0 under the default, 1 under the weekly schedule and 3 under
    // the exception; the minute fields count minutes from the simulated clock to the next changes.
    std::uint32_t kind = 0, next_kind = 0, minutes_end = 0, minutes_next = 0, in_period = 0;
    float current = 0, next = 0;
    bool operator==(const Outputs&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Outputs& o)
{
    return os << "{kind " << o.kind << " -> " << o.next_kind << ", minutes " << o.minutes_end << "/"
              << o.minutes_next << ", in period " << o.in_period << ", values " << o.current << " -> " << o.next
              << "}";
}

class ScheduleProcess : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Two ports are drawn: `port` for BACnet/IP, which the client opens, and a second for
        // bsp_conf IPPort.
        const std::uint16_t port = port_ = free_port();
        dir_.write("configuration.json",
                   R"({"il_conf": {"il_interval": 100, "bacstats_interval": 0, "default_log_path": ".",
                       "bsp_conf": {"IPPort": )" + std::to_string(free_port()) +
                       R"(}}, "bacnet_conf": {"bip_conf": {"iface_name": "lo", "bacnet_port": )" +
                       std::to_string(port) + "}}}");
        // The image is assembled at start-up from program(); a syntax error there stops the
        // fixture before the controller starts.
        QilProgram image = qilasm_assemble(program());
        ASSERT_TRUE(image.ok()) << qilasm_formatErrors(image, "schedule");
        dir_.write("prog.hex", qilasm_imageText(image));
        ASSERT_TRUE(start_controller(proc_, dir_, {"prog.hex"}));
        // The schedule objects exist only after the program ran its .create lines, which happens
        // before this start-up line.
        ASSERT_TRUE(proc_.wait_for_output("Task BACNET Inizializzato\n\r", 20s)) << proc_.output() << proc_.errors();
        ASSERT_TRUE(client_.open("127.0.0.1", port));
        // A loaded host once left the first Who-Is after start-up unanswered: ask again.
        std::vector<BacIAm> devices;
        // Up to three Who-Is broadcasts of 2 seconds each; the loop stops at the first answer.
        for (int attempt = 0; attempt < 3 && devices.empty(); ++attempt)
            devices = client_.who_is(-1, -1, 2000);
        // Exactly one device must answer, and its instance addresses the Device object in
        // set_clock.
        ASSERT_EQ(devices.size(), 1u);
        device_ = devices[0].device;
    }
    void TearDown() override
    {
        // Every test ends by requiring a clean exit after SIGTERM, so a crash during the test
        // fails it here.
        proc_.send_signal(SIGTERM);
        EXPECT_EQ(proc_.wait_exit(20s), 0) << proc_.output();
    }

    // The simulated clock, through the Device object's local date and time.
    void set_clock(int y, int mo, int d, int h, int mi)
    {
        // The weekday is left unspecified; the date is written before the time, and each write
        // must be acknowledged.
        BACNET_DATE day = date(y, mo, d);
        BACNET_TIME time{static_cast<std::uint8_t>(h), static_cast<std::uint8_t>(mi), 0, 0};
        const BacReply on_date = client_.write_property(OBJECT_DEVICE, device_, PROP_LOCAL_DATE, app_date(day));
        ASSERT_EQ(on_date.kind, BacReply::SimpleAck) << bacnet_reply_text(on_date);
        const BacReply at_time = client_.write_property(OBJECT_DEVICE, device_, PROP_LOCAL_TIME,
                                                  enc([&](std::uint8_t* b) { return encode_application_time(b, &time); }));
        ASSERT_EQ(at_time.kind, BacReply::SimpleAck) << bacnet_reply_text(at_time);
    }

    // Reads one property of schedule 1 and decodes the first application value, returning nullopt
    // on any reply but a ComplexAck or on a decode failure.
    std::optional<BACNET_APPLICATION_DATA_VALUE> value(BACNET_PROPERTY_ID property)
    {
        BacReply r = client_.read_property(OBJECT_SCHEDULE, 1, property);
        if (r.kind != BacReply::ComplexAck)
            return std::nullopt;
        BACNET_READ_PROPERTY_DATA ack{};
        if (rp_ack_decode_service_request(r.service_data.data(), static_cast<unsigned>(r.service_data.size()),
                                          &ack) <= 0)
            return std::nullopt;
        BACNET_APPLICATION_DATA_VALUE v{};
        if (bacapp_decode_application_data(ack.application_data, static_cast<std::uint32_t>(ack.application_data_len),
                                           &v) <= 0)
            return std::nullopt;
        return v;
    }

    // The program's outputs, read through the schedule's proprietary properties.
    Outputs outputs()
    {
        Outputs o;
        // A failed read yields 0xFFFFFFFF or -1e9, values no expectation uses, so the poll goes on
        // and the failure message shows the read failed.
        const auto u = [&](BACNET_PROPERTY_ID p) {
            const auto v = value(p);
            return v ? v->type.Unsigned_Int : 0xFFFFFFFFu;
        };
        const auto f = [&](BACNET_PROPERTY_ID p) {
            const auto v = value(p);
            return v ? v->type.Real : -1.0e9f;
        };
        // The five proprietary unsigned properties and two reals map in order onto the Outputs
        // fields.
        o.kind = u(PROP_PAR_INT1);
        o.next_kind = u(PROP_PAR_INT2);
        o.minutes_end = u(PROP_PAR_INT3);
        o.minutes_next = u(PROP_PAR_INT4);
        o.in_period = u(PROP_PAR_INT5);
        o.current = f(PROP_PAR_REAL1);
        o.next = f(PROP_PAR_REAL2);
        return o;
    }

    // Polls until the outputs are the expected ones (the schedule runs every period).
    ::testing::AssertionResult outputs_become(const Outputs& expected)
    {
        Outputs last;
        // 50 polls 100 ms apart give the schedule about 5 seconds to recompute after a clock
        // change.
        for (int i = 0; i < 50; ++i) {
            last = outputs();
            if (last == expected)
                return ::testing::AssertionSuccess();
            std::this_thread::sleep_for(100ms);
        }
        return ::testing::AssertionFailure() << "outputs " << last << ", expected " << expected;
    }

    std::uint16_t port_ = 0;
    TempDir dir_;
    Process proc_;
    BacnetClient client_;
    std::uint32_t device_ = 0;
};

TEST_F(ScheduleProcess, OutputsChangeAtTheScheduledMinutes)
{
    const std::string out = proc_.output();
    EXPECT_NE(out.find(" CREATO CALENDAR <Festivi> istanza= 1\n\r"), std::string::npos) << out;
    EXPECT_NE(out.find(" CREATO SCHEDULE <Riscaldamento> istanza= 1\n\r"), std::string::npos) << out;
    EXPECT_NE(out.find(" CREATO STAGCLIM <Inverno> istanza= 1\n\r"), std::string::npos) << out;

    // 5 January 2026 at 07:59, one minute before the first weekly entry.
    set_clock(2026, 1, 5, 7, 59);   // a Monday
    // Today is a holiday; also a summer range and every first Monday.
    const BacBytes dates = cat({enc([](std::uint8_t* b) {
                                    const BACNET_DATE d{2026, 1, 5, 1};
                                    return encode_context_date(b, 0, &d);
                                }),
                                open(1), app_date(date(2026, 7, 1, 3)), app_date(date(2026, 8, 31, 1)), close(1),
                                enc([](std::uint8_t* b) {
                                    const std::uint8_t v[3] = {255, 1, 1};
                                    BACNET_OCTET_STRING o;
                                    (void)octetstring_init(&o, v, 3);   // test data fits
                                    return encode_context_octet_string(b, 2, &o);
                                })});
    ASSERT_EQ(client_.write_property(OBJECT_CALENDAR, 1, PROP_DATE_LIST, dates).kind, BacReply::SimpleAck);

    // Day 1 holds 21 at 08:00 and 16 at 17:00, day 2 holds 21 at 08:00, and the loop adds five
    // empty days for seven in all.
    BacBytes week = cat({open(0), app_time(8, 0), real(21), app_time(17, 0), real(16), close(0), open(0),
                         app_time(8, 0), real(21), close(0)});
    for (int d = 3; d <= 7; ++d)
        week = cat({week, open(0), close(0)});
    ASSERT_EQ(client_.write_property(OBJECT_SCHEDULE, 1, PROP_WEEKLY_SCHEDULE, week).kind, BacReply::SimpleAck);
    // The exception refers to calendar 1 (context tag 1), holds 30 from 12:00 and a null at 13:00
    // inside tag 2, and has priority 5 under tag 3.
    const BacBytes holiday = cat({enc([](std::uint8_t* b) { return encode_context_object_id(b, 1, OBJECT_CALENDAR, 1); }),
                                  open(2), app_time(12, 0), real(30), app_time(13, 0), null(), close(2),
                                  enc([](std::uint8_t* b) { return encode_context_unsigned(b, 3, 5); })});
    ASSERT_EQ(client_.write_property(OBJECT_SCHEDULE, 1, PROP_EXCEPTION_SCHEDULE, holiday).kind, BacReply::SimpleAck);
    ASSERT_EQ(client_.write_property(OBJECT_SCHEDULE, 1, PROP_SCHEDULE_DEFAULT, real(10)).kind, BacReply::SimpleAck);

    // 07:59: the default, the weekly 21.0 comes in one minute. Inside the season.
    EXPECT_TRUE(outputs_become({0, 1, 1, 1, 1, 10.0f, 21.0f}));
    // 08:00: weekly 21.0 until the holiday exception at 12:00.
    set_clock(2026, 1, 5, 8, 0);
    // From 08:00 the exception at 12:00 is 240 minutes away, and it brings 30.0 with kind 3.
    EXPECT_TRUE(outputs_become({1, 3, 240, 240, 1, 21.0f, 30.0f}));
    // 12:00: the exception through the calendar; it ends at 13:00, then 16.0 at 17:00.
    set_clock(2026, 1, 5, 12, 0);
    // The exception ends at 13:00, 60 minutes away, and the weekly 16.0 at 17:00 is 300 minutes
    // away.
    EXPECT_TRUE(outputs_become({3, 1, 60, 300, 1, 30.0f, 16.0f}));
    set_clock(2026, 1, 5, 13, 0);
    // After the null at 13:00 the weekly 21.0 is back, and 17:00 is 240 minutes away.
    EXPECT_TRUE(outputs_become({1, 1, 240, 240, 1, 21.0f, 16.0f}));
    // A Monday in June lies outside the season: the default is in force.
    set_clock(2026, 6, 15, 9, 0);
    // 15 June is outside the season, so in_period is 0 and the default 10.0 holds, with 16.0 at
    // 17:00 480 minutes after 09:00.
    EXPECT_TRUE(outputs_become({0, 1, 480, 480, 0, 10.0f, 16.0f}));

    // Effective period as the season gives it.
    BacReply period = client_.read_property(OBJECT_SCHEDULE, 1, PROP_EFFECTIVE_PERIOD);
    ASSERT_EQ(period.kind, BacReply::ComplexAck);
    BACNET_READ_PROPERTY_DATA ack{};
    ASSERT_GT(rp_ack_decode_service_request(period.service_data.data(),
                                            static_cast<unsigned>(period.service_data.size()), &ack),
              0);
    // The period is compared as raw bytes, two application dates with their weekdays, Wednesday
    // and Thursday.
    EXPECT_EQ(BacBytes(ack.application_data, ack.application_data + ack.application_data_len),
              cat({app_date(date(2025, 10, 1, 3)), app_date(date(2026, 4, 30, 4))}));
}

TEST_F(ScheduleProcess, BacnetToolWritesAndDecodesTheDateListAndBothSchedules)
{
    // Every call asks for JSON on this controller's port; the output is parsed with exceptions
    // off, so text that is not JSON compares unequal instead of throwing.
    auto tool = [&](std::vector<std::string> args) {
        args.insert(args.begin(), {"--json", "--port", std::to_string(port_)});
        const ToolRun r = run_tool("bacnet", args, dir_.path(), 10s);
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        return nlohmann::json::parse(r.out, nullptr, false);
    };
    // What is written and what reads back (the device adds the weekdays).
    struct Case {
        const char* type;
        const char* property;
        const char* written;
        const char* read;
    };
    // Each case is written and then read back; the reads differ from the writes only where the
    // device adds weekdays, times to hundredths and midnight nulls for empty days.
    const Case cases[] = {
        {"calendar", "date-list",
         R"([{"date": "*-12-25"}, {"date-range": ["2026-07-01", "2026-08-31"]}, {"week-n-day": [13, 6, 7]}])",
         R"([{"date": "*-12-25"}, {"date-range": ["2026-07-01 wed", "2026-08-31 mon"]}, {"week-n-day": [13, 6, 7]}])"},
        {"schedule", "weekly-schedule",
         R"([[{"time": "08:00", "value": 21.5}, {"time": "17:30", "value": 16.0}], [], [], [], [], [],
             [{"time": "09:30", "value": null}]])",
         // The device keeps an empty day as a relinquish at midnight.
         R"([[{"time": "08:00:00.00", "value": 21.5}, {"time": "17:30:00.00", "value": 16.0}],
             [{"time": "00:00:00.00", "value": null}], [{"time": "00:00:00.00", "value": null}],
             [{"time": "00:00:00.00", "value": null}], [{"time": "00:00:00.00", "value": null}],
             [{"time": "00:00:00.00", "value": null}], [{"time": "09:30:00.00", "value": null}]])"},
        {"schedule", "exception-schedule",
         R"([{"date-range": ["2026-12-24", "2026-12-26"], "times": [{"time": "00:00", "value": 5.0}], "priority": 1},
             {"calendar": "calendar:1", "times": [{"time": "07:00", "value": 19.25}], "priority": 16}])",
         R"([{"date-range": ["2026-12-24 thu", "2026-12-26 sat"], "times": [{"time": "00:00:00.00", "value": 5.0}],
              "priority": 1},
             {"calendar": "calendar:1", "times": [{"time": "07:00:00.00", "value": 19.25}], "priority": 16}])"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(tool({"write", c.type, "1", c.property, c.written}), nlohmann::json::parse(R"({"result": "ok"})"))
            << c.property;
        EXPECT_EQ(tool({"read", c.type, "1", c.property})["value"], nlohmann::json::parse(c.read)) << c.property;
    }
    // One day of the week by its array index.
    EXPECT_EQ(tool({"read", "schedule", "1", "weekly-schedule", "7"})["value"],
              nlohmann::json::parse(R"([{"time": "09:30:00.00", "value": null}])"));
    // The season's period, whatever today's year: two dates from the 1st of October.
    const auto period = tool({"read", "schedule", "1", "effective-period"})["value"];
    ASSERT_TRUE(period.is_array() && period.size() == 2 && period[0].is_string()) << period;
    // Characters 4 to 9 of a "YYYY-10-01" date are "-10-01", so the check holds for any year.
    EXPECT_EQ(period[0].get<std::string>().substr(4, 6), "-10-01") << period;

    // A malformed structure is refused before anything is sent, naming the part.
    const ToolRun bad = run_tool("bacnet", {"--port", std::to_string(port_), "write", "schedule", "1",
                                            "weekly-schedule", R"([[{"time": "25:00", "value": 1.0}]])"},
                                 dir_.path(), 10s);
    // Status 3 and an error message naming "25:00" show the out-of-range time was refused by the
    // tool itself.
    EXPECT_EQ(bad.status, 3);
    EXPECT_NE(bad.err.find("25:00"), std::string::npos) << bad.err;
}

TEST_F(ScheduleProcess, CalendarEntriesSpecialEventsAndWeeklyScheduleAreWellFormedOnTheWire)
{
    if (!klx::test::wireshark_available())
        GTEST_SKIP() << "tshark not installed";
    const BacBytes dates = cat({open(1), app_date(date(2026, 7, 1, 3)), app_date(date(2026, 8, 31, 1)), close(1),
                                enc([](std::uint8_t* b) {
                                    // The expected decode shows this date as 25 December in any
                                    // year.
                                    const BACNET_DATE d{2155, 12, 25, 255};
                                    return encode_context_date(b, 0, &d);
                                }),
                                enc([](std::uint8_t* b) {
                                    const std::uint8_t v[3] = {13, 6, 7};
                                    BACNET_OCTET_STRING o;
                                    (void)octetstring_init(&o, v, 3);   // test data fits
                                    return encode_context_octet_string(b, 2, &o);
                                })});
    ASSERT_EQ(client_.write_property(OBJECT_CALENDAR, 1, PROP_DATE_LIST, dates).kind, BacReply::SimpleAck);
    // Seven days: 21 at 08:00 on the first, five empty days, and a null at 09:30 on the seventh.
    const BacBytes week = cat({open(0), app_time(8, 0), real(21), close(0), open(0), close(0), open(0), close(0),
                               open(0), close(0), open(0), close(0), open(0), close(0), open(0), app_time(9, 30),
                               null(), close(0)});
    ASSERT_EQ(client_.write_property(OBJECT_SCHEDULE, 1, PROP_WEEKLY_SCHEDULE, week).kind, BacReply::SimpleAck);
    // Two special events, a date range at priority 1 and a calendar reference at priority 16, each
    // with its own times list.
    const BacBytes events = cat({open(0), open(1), app_date(date(2026, 12, 24, 4)), app_date(date(2026, 12, 26, 6)),
                                 close(1), close(0), open(2), app_time(0, 0), real(5), close(2),
                                 enc([](std::uint8_t* b) { return encode_context_unsigned(b, 3, 1); }),
                                 enc([](std::uint8_t* b) { return encode_context_object_id(b, 1, OBJECT_CALENDAR, 1); }),
                                 open(2), app_time(7, 0), real(19), close(2),
                                 enc([](std::uint8_t* b) { return encode_context_unsigned(b, 3, 16); })});
    ASSERT_EQ(client_.write_property(OBJECT_SCHEDULE, 1, PROP_EXCEPTION_SCHEDULE, events).kind, BacReply::SimpleAck);

    // Only the replies to the four reads below count; received() also holds the replies from
    // earlier in the test.
    const std::size_t before = client_.received().size();
    struct Read {
        BACNET_OBJECT_TYPE type;
        BACNET_PROPERTY_ID property;
    };
    for (const Read r : {Read{OBJECT_CALENDAR, PROP_DATE_LIST}, Read{OBJECT_SCHEDULE, PROP_WEEKLY_SCHEDULE},
                         Read{OBJECT_SCHEDULE, PROP_EXCEPTION_SCHEDULE}, Read{OBJECT_SCHEDULE, PROP_EFFECTIVE_PERIOD}}) {
        const BacReply reply = client_.read_property(r.type, 1, r.property);
        ASSERT_EQ(reply.kind, BacReply::ComplexAck) << r.property;
    }
    // The slice after `before` holds exactly the four answers, so tshark checks only the reads of
    // the structures.
    const std::vector<BacBytes> answers(client_.received().begin() + static_cast<std::ptrdiff_t>(before),
                                        client_.received().end());
    ASSERT_EQ(answers.size(), 4u);
    const auto report = klx::test::wireshark_check_bip(answers);
    ASSERT_TRUE(report.available);
    EXPECT_TRUE(report.ok) << report.problems;
    // The dissector saw the structures, not just bytes.
    for (const char* field : {"Start Date: July 1, 2026", "Date: December 25, any year", "Sunday",
                              "event priority: (Unsigned) 16", "effective-period: October 1"})
        EXPECT_NE(report.decode.find(field), std::string::npos) << field << "\n" << report.decode;
}

} // namespace
