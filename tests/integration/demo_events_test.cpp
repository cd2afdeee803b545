// The demo's alarms as a head end sees them: what GetEventInformation lists
// after a start and through alarms, returns and acknowledgements of every
// transition, the values its notifications and time stamps carry, the limits
// of commanded values, and its operator settings across restarts. Every
// frame exchanged must decode in tshark with no malformed frame and no expert
// warning.
#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "codec/bac_codec.h"
#include "services/event.h"
#include "services/reinit.h"
#include "client_helpers.h"
#include "demo_fixture.h"
#include "klxctl.h"
#include "objects/ncp.h"
#include "support/wireshark.h"

namespace {

using namespace klxtest;
using Key = BacObjectKey;

// Program variables of demo.qil: MSI 1's slot 16, where its program's value goes.
constexpr std::uint32_t kMsi1Slot16 = 26000 + 300 + 60;

const BacBytes kTrue{0x11};
const BacBytes kFalse{0x10};

class DemoEvents : public Demo {
protected:
    // Polls until GetEventInformation lists exactly `expected` (object and acked-transitions).
    ::testing::AssertionResult events_become(const std::map<Key, std::string>& expected)
    {
        std::map<Key, std::string> seen;
        for (int i = 0; i < 100; ++i) {
            seen.clear();
            for (const auto& [key, e] : event_summaries(client_))
                seen[key] = e.acked;
            if (seen == expected)
                return ::testing::AssertionSuccess();
            std::this_thread::sleep_for(100ms);
        }
        std::string text;
        for (const auto& [key, acked] : seen)
            text += " " + std::to_string(key.first) + ":" + std::to_string(key.second) + " acked " + acked;
        return ::testing::AssertionFailure() << "listed:" << (text.empty() ? " nothing" : text);
    }
    // acked-transitions as "111" (to-offnormal, to-fault, to-normal).
    std::string acked(BACNET_OBJECT_TYPE type, std::uint32_t instance)
    {
        const auto v = values_of(client_.read_property(type, instance, PROP_ACKED_TRANSITIONS));
        if (v.size() != 1 || v[0].tag != BACNET_APPLICATION_TAG_BIT_STRING)
            return "?";
        std::string bits;
        for (std::uint8_t i = 0; i < 3; ++i)
            bits += bitstring_bit(&v[0].type.Bit_String, i) ? '1' : '0';
        return bits;
    }
    void write(BACNET_OBJECT_TYPE type, std::uint32_t instance, BACNET_PROPERTY_ID property, const BacBytes& value,
               std::uint8_t priority = 0)
    {
        const BacReply r = client_.write_property(type, instance, property, value, priority);
        EXPECT_EQ(r.kind, BacReply::SimpleAck) << type << ":" << instance << " " << property << " "
                                               << bacnet_reply_text(r);
    }
    ToolRun tool(std::vector<std::string> args)
    {
        args.insert(args.begin(), {"--port", std::to_string(port_)});
        return run_tool("bacnet", args, dir_.path());
    }
    // The program's value of MSI 1, as its program would write it.
    void feed_msi(std::uint32_t state)
    {
        KlxClient klx;
        ASSERT_EQ(klx.connect("127.0.0.1", tcp_port_), 0) << klx.error();
        const std::array<std::uint8_t, 4> bytes{static_cast<std::uint8_t>(state), 0, 0, 0};
        ASSERT_EQ(klx.write_memory(kMsi1Slot16, bytes), 0) << klx.error();
    }
    BacReply reinit_warm()
    {
        std::uint8_t b[64];
        BACNET_CHARACTER_STRING pw{};
        (void)characterstring_init_ansi(&pw, "quendral");   // fits
        const int n = reinit_encode_apdu(b, 0, BACNET_REINIT_WARMSTART, &pw);
        return client_.request(SERVICE_CONFIRMED_REINITIALIZE_DEVICE, BacBytes(b + 4, b + n));
    }
};

TEST_F(DemoEvents, FreshStartHasEverythingAcknowledgedAndAlarmValuesAreStates)
{
    EXPECT_TRUE(events_become({}));
    for (const auto& [type, instance] :
         {Key{OBJECT_ANALOG_INPUT, 1}, Key{OBJECT_BINARY_INPUT, 1}, Key{OBJECT_MULTI_STATE_INPUT, 1}})
        EXPECT_EQ(acked(static_cast<BACNET_OBJECT_TYPE>(type), instance), "111") << type;
    // Time stamps never written are unspecified, not month 0, day 0.
    const BacBytes stamps = application_data_of(client_.read_property(OBJECT_BINARY_INPUT, 1, PROP_EVENT_TIME_STAMPS, 2));
    EXPECT_EQ(stamps, (BacBytes{0x2E, 0xA4, 0xFF, 0xFF, 0xFF, 0xFF, 0xB4, 0xFF, 0xFF, 0xFF, 0xFF, 0x2F}));
    // Only the bound alarm value, state 3 (Blocco): no 0, which is no state.
    const auto values = values_of(client_.read_property(OBJECT_MULTI_STATE_INPUT, 1, PROP_ALARM_VALUES));
    ASSERT_EQ(values.size(), 1u);
    EXPECT_EQ(values[0].type.Unsigned_Int, 3u);
}

TEST_F(DemoEvents, AlarmsReturnsAndAcknowledgementsOfEveryTransitionDecodeCleanly)
{
    // A listener for every transition, all day, every day.
    BacnetClient listener;
    ASSERT_TRUE(listener.open("127.0.0.1", port_));
    recipient_class rc{};
    char text[96];
    std::snprintf(text, sizeof text, "1111111,00:00,23:59,5,0,111,[0,7F000001%04X]", listener.local_port());
    ASSERT_TRUE(ncp_strRecipientToClass(text, 0, &rc));
    BacBytes destination(64);
    destination.resize(static_cast<std::size_t>(ncp_EncodeDestination(destination.data(), &rc)));
    write(OBJECT_NOTIFICATION_CLASS, 1, PROP_RECIPIENT_LIST, destination);
    std::vector<BACNET_EVENT_NOTIFICATION_DATA> heard;
    std::vector<klx::test::Frame> wire;
    const auto hear = [&](std::size_t count) {
        for (int i = 0; i < 200 && heard.size() < count; ++i) {
            const BacBytes d = listener.receive(100);
            const BacBytes apdu = bacnet_datagram_apdu(d);
            if (apdu.size() < 2 || apdu[0] != PDU_TYPE_UNCONFIRMED_SERVICE_REQUEST ||
                apdu[1] != SERVICE_UNCONFIRMED_EVENT_NOTIFICATION)
                continue;
            BACNET_EVENT_NOTIFICATION_DATA n{};
            if (event_notify_decode_service_request(apdu.data() + 2, static_cast<unsigned>(apdu.size() - 2), &n) > 0) {
                heard.push_back(n);
                wire.push_back(d);
            }
        }
        return heard.size() >= count;
    };

    // BI 1 and AI 1 simulated out of service; MSI 1 fed as its program would.
    write(OBJECT_ANALOG_INPUT, 1, PROP_TIME_DELAY, unsigned_value(1));
    write(OBJECT_BINARY_INPUT, 1, PROP_OUT_OF_SERVICE, kTrue);
    write(OBJECT_BINARY_INPUT, 1, PROP_PRESENT_VALUE, enumerated(1));   // INTERVENUTO
    ASSERT_TRUE(hear(1)) << proc().output();
    write(OBJECT_ANALOG_INPUT, 1, PROP_OUT_OF_SERVICE, kTrue);
    write(OBJECT_ANALOG_INPUT, 1, PROP_PRESENT_VALUE, real(45.0f));
    ASSERT_TRUE(hear(2)) << proc().output();
    feed_msi(3);   // Blocco
    ASSERT_TRUE(hear(3));
    feed_msi(4);   // no such state: fault
    ASSERT_TRUE(hear(4));
    feed_msi(2);
    ASSERT_TRUE(hear(5));
    write(OBJECT_BINARY_INPUT, 1, PROP_PRESENT_VALUE, enumerated(0));
    ASSERT_TRUE(hear(6));

    const BACNET_EVENT_NOTIFICATION_DATA& high = heard[1];
    EXPECT_EQ(high.toState, EVENT_STATE_HIGH_LIMIT);
    EXPECT_FLOAT_EQ(high.notificationParams.outOfRange.exceededLimit, 40.0f);
    // standard_events (on in the demo): the value that exceeded the limit.
    EXPECT_FLOAT_EQ(high.notificationParams.outOfRange.exceedingValue, 45.0f);
    EXPECT_EQ(heard[3].toState, EVENT_STATE_FAULT);
    EXPECT_TRUE(heard[3].ackRequired);
    EXPECT_EQ(heard[5].toState, EVENT_STATE_NORMAL);
    EXPECT_FALSE(heard[5].ackRequired);

    // The class wants to-offnormal and to-fault acknowledged; the returns to
    // normal need nothing and count as acknowledged at once.
    EXPECT_TRUE(events_become({{Key{OBJECT_ANALOG_INPUT, 1}, "011"},
                               {Key{OBJECT_BINARY_INPUT, 1}, "011"},
                               {Key{OBJECT_MULTI_STATE_INPUT, 1}, "001"}}));
    for (const auto& args : std::vector<std::vector<std::string>>{{"ack-alarm", "bi", "1", "offnormal"},
                                                                  {"ack-alarm", "msi", "1", "offnormal"},
                                                                  {"ack-alarm", "msi", "1", "fault"},
                                                                  {"ack-alarm", "ai", "1", "high-limit"}}) {
        const ToolRun r = tool(args);
        EXPECT_EQ(r.status, 0) << args[1] << " " << args[3] << ": " << r.out << r.err;
    }
    // Still in alarm, nothing left to acknowledge: listed for its state alone.
    EXPECT_TRUE(events_become({{Key{OBJECT_ANALOG_INPUT, 1}, "111"}}));
    write(OBJECT_ANALOG_INPUT, 1, PROP_OUT_OF_SERVICE, kFalse);   // back to the program's 8.5
    ASSERT_TRUE(hear(7));
    EXPECT_TRUE(events_become({}));

    // Summaries and notifications carry time stamps; the ones never set too.
    const BacReply stamps = client_.read_property(OBJECT_BINARY_INPUT, 1, PROP_EVENT_TIME_STAMPS);
    EXPECT_EQ(stamps.kind, BacReply::ComplexAck);
    if (!klx::test::wireshark_available())
        GTEST_SKIP() << "tshark not installed";
    for (const auto& d : client_.received())
        wire.push_back(d);
    const auto report = klx::test::wireshark_check_bip(wire, true);
    EXPECT_TRUE(report.ok) << report.problems;
    for (const char* seen : {"unconfirmedEventNotification", "getEventInformation"})
        EXPECT_NE(report.decode.find(seen), std::string::npos) << seen;
}

// standard_events (on in the demo): a commanded value beyond the object's
// Min_Pres_Value..Max_Pres_Value is refused as the standard has it.
TEST_F(DemoEvents, CommandsBeyondTheObjectsLimitsAreOutOfRange)
{
    struct Case {
        BACNET_OBJECT_TYPE type;
        float value;
        bool accepted;
    };
    const Case cases[] = {{OBJECT_ANALOG_OUTPUT, 150.0f, false}, {OBJECT_ANALOG_VALUE, -1000.0f, false},
                          {OBJECT_ANALOG_OUTPUT, 80.0f, true}, {OBJECT_ANALOG_VALUE, 22.0f, true}};
    for (const Case& c : cases) {
        const BacReply r = client_.write_property(c.type, 1, PROP_PRESENT_VALUE, real(c.value), 8);
        EXPECT_EQ(bacnet_reply_text(r), c.accepted ? "ok" : "error property value-out-of-range") << c.value;
    }
}

// What an operator sets over BACnet stays through a warm start and a restart
// of the controller: the demo keeps its settings in retained memory.
TEST_F(DemoEvents, OperatorSettingsSurviveWarmStartsAndRestarts)
{
    recipient_class rc{};
    ASSERT_TRUE(ncp_strRecipientToClass("1111100,08:00,18:00,7,1,111,[8:00000FA0]", 0, &rc));
    BacBytes destination(64);
    destination.resize(static_cast<std::size_t>(ncp_EncodeDestination(destination.data(), &rc)));
    BacBytes monday;
    for (std::uint8_t b : {0x0E, 0xB4, 0x07, 0x00, 0x00, 0x00, 0x44, 0x41, 0xB0, 0x00, 0x00, 0x0F})
        monday.push_back(b);   // [07:00 -> 22.0]
    struct Setting {
        BACNET_OBJECT_TYPE type;
        BACNET_PROPERTY_ID property;
        std::uint32_t index;
        BacBytes value;
        std::uint8_t priority;
    };
    const Setting settings[] = {
        {OBJECT_NOTIFICATION_CLASS, PROP_RECIPIENT_LIST, BACNET_ARRAY_ALL, destination, 0},
        {OBJECT_ANALOG_INPUT, PROP_HIGH_LIMIT, BACNET_ARRAY_ALL, real(35.0f), 0},
        {OBJECT_ANALOG_VALUE, PROP_PRESENT_VALUE, BACNET_ARRAY_ALL, real(22.5f), 8},
        {OBJECT_MULTI_STATE_VALUE, PROP_PRESENT_VALUE, BACNET_ARRAY_ALL, unsigned_value(2), 8},
        {OBJECT_SCHEDULE, PROP_WEEKLY_SCHEDULE, 1, monday, 0},
        {OBJECT_NOTIFICATION_CLASS, PROP_PRIORITY, 1, unsigned_value(90), 0},
    };
    for (const Setting& s : settings) {
        const BacReply r = client_.write_property(s.type, 1, s.property, s.value, s.priority, s.index);
        ASSERT_EQ(r.kind, BacReply::SimpleAck) << s.type << " " << s.property << " " << bacnet_reply_text(r);
    }
    const auto check = [&](const char* after) {
        for (const Setting& s : settings) {
            const BacReply r = client_.read_property(s.type, 1, s.property, s.index);
            EXPECT_EQ(application_data_of(r), s.value) << after << ": " << s.type << " " << s.property;
        }
    };
    ASSERT_EQ(present_value_when(OBJECT_ANALOG_VALUE, 1, real(22.5f)), real(22.5f));
    ASSERT_EQ(present_value_when(OBJECT_MULTI_STATE_VALUE, 1, unsigned_value(2)), unsigned_value(2));
    check("written");

    ASSERT_EQ(reinit_warm().kind, BacReply::SimpleAck);
    ASSERT_TRUE(proc().wait_for_output("Task BACNET Inizializzato\n\r", 20s, 2)) << proc().output();
    check("after a warm start");
    restart_process();
    check("after a restart of the controller");
}

}  // namespace
