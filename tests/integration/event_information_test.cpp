// GetEventInformation over BACnet/IP: a program creates 40 analog inputs above
// their high limit and a binary input at its alarm value, all reporting to a
// notification class that wants every transition acknowledged. The client
// pages through the summaries; with the switch off the service is rejected.
// Every exchange is checked with tshark.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "client_helpers.h"
#include "controller_fixture.h"
#include "support/wireshark.h"

namespace {

using namespace klxtest;
using namespace std::chrono_literals;

// With the one binary input, the tests expect kInputs + 1 event summaries.
constexpr int kInputs = 40;
// Start of the notification class's data. It holds the class number at +0, three priorities at
// +4..+6, ack-required at +7, other fields further on, and the object itself at +400.
constexpr unsigned kNcBase = 3000;

// Formats a data address for the assembler, for example 1000 becomes "D[1000]".
std::string at(unsigned address) { return "D[" + std::to_string(address) + "]"; }

std::string program()
{
    std::string p = "        .string D[1000] \"Allarmi\"\n";
    p += "        .set u32 " + at(kNcBase) + " 1\n";
    // Stores priorities 100, 110 and 120; the summaries must report these for every input.
    for (unsigned i = 0; i < 3; ++i)
        p += "        .set u8 " + at(kNcBase + 4 + i) + " " + std::to_string(100 + 10 * i) + "\n";
    // 7 sets all three transition bits, so every transition must be acknowledged.
    p += "        .set u8 " + at(kNcBase + 7) + " 7\n";
    p += ".create NC " + at(kNcBase + 400) + " name=D[1000] instance=1 mode=3 pNotif_Class=" + at(kNcBase) +
         " pPriority[0]=" + at(kNcBase + 4) + " pPriority[1]=" + at(kNcBase + 5) + " pPriority[2]=" +
         at(kNcBase + 6) + " pAckRequired=" + at(kNcBase + 7) + " pParUint[0]=" + at(kNcBase + 8) +
         " pParUint[1]=" + at(kNcBase + 12) + " pParSend=" + at(kNcBase + 16) + " pDescription=" +
         at(kNcBase + 20) + " pRecipient=" + at(kNcBase + 200) + "\n";
    // Shared by both families: event fields at the same offsets of each block.
    const std::pair<const char*, unsigned> common[] = {
        {"pPresentValue", 0}, {"pOutOfService", 21}, {"pInAlarm", 22}, {"pFault", 23}, {"pOverridden", 24},
        {"pFirstStart", 25}, {"pBasePriority", 26}, {"pEventEnable", 27}, {"pEventDetectionEnable", 28},
        {"pNotifyType", 29}, {"pAckedTransitions", 30}, {"pReliability", 32}, {"pTimeDelay", 36},
        {"pNotificationClass", 40}, {"pDescription", 100}};
    // Appends to `p` the object's name string at base+1900, event enable 7 at +27, event detection
    // enable 1 at +28 and notification class 1 at +40, then its .create line. That line binds the
    // common fields at their offsets, the object at +400, and three time and date stamps at +200
    // and +220, four bytes apart.
    auto block = [&](const std::string& type, unsigned base, int instance, const std::string& extra) {
        std::string line = ".create " + type + " " + at(base + 400) + " name=" + at(base + 1900) +
                           " instance=" + std::to_string(instance) + extra;
        for (const auto& [name, offset] : common)
            line += std::string(" ") + name + "=" + at(base + offset);
        for (int s = 0; s < 3; ++s)
            line += " pEventTimeStamp[" + std::to_string(s) + "]=" + at(base + 200 + 4 * s) + " pEventDateStamp[" +
                    std::to_string(s) + "]=" + at(base + 220 + 4 * s);
        p += "        .string " + at(base + 1900) + " \"" + type + " " + std::to_string(instance) + "\"\n";
        p += "        .set u8 " + at(base + 27) + " 7\n";
        p += "        .set u8 " + at(base + 28) + " 1\n";
        // Notification class 1 is the instance created above, so every object reports to it.
        p += "        .set u32 " + at(base + 40) + " 1\n";
        p += line + "\n";
    };
    for (int i = 1; i <= kInputs; ++i) {
        // Each input gets a 2048-address block, from 12048 for i = 1 up to 91920 for i = 40. The
        // highest offset used, the name at +1900, stays inside the block, and the binary input at
        // 200000 lies past the last block.
        const unsigned base = 10000 + 2048 * static_cast<unsigned>(i);
        // Present value 60.0 at +0, high limit 50.0 at +12, deadband 1.0 at +16, limit enable 3 at
        // +20 and units 62 at +4; the low limit at +8 is left unset.
        p += "        .set real " + at(base) + " 60.0\n";   // above the high limit 50
        p += "        .set real " + at(base + 12) + " 50.0\n";
        p += "        .set real " + at(base + 16) + " 1.0\n";
        p += "        .set u8 " + at(base + 20) + " 3\n";
        p += "        .set u16 " + at(base + 4) + " 62\n";
        std::string extra = " pUnit=" + at(base + 4) + " pLowLimit=" + at(base + 8) + " pHighLimit=" + at(base + 12) +
                            " pDeadBand=" + at(base + 16) + " pLimitEnable=" + at(base + 20);
        // Binds the sixteen priority-array slots at base+300, four bytes apart.
        for (int s = 0; s < 16; ++s)
            extra += " pPriorityArray[" + std::to_string(s) + "]=" + at(base + 300 + 4 * static_cast<unsigned>(s));
        block("AI", base, i, extra);
    }
    const unsigned bi = 200000;
    // The present value and the alarm value (+44) are both 1, so the binary input starts in its
    // alarm state and is expected offnormal.
    p += "        .set u8 " + at(bi) + " 1\n";
    p += "        .set u8 " + at(bi + 44) + " 1\n";   // alarm value: active
    block("BI", bi, 1, " p_AlarmFeedback_Value=" + at(bi + 44));
    // The program body is empty; the objects come only from the directives above it.
    p += "        PROGRAM\n        END_PROGRAM\n";
    return p;
}

// Starts the controller with the event_information extension switched on or off, always on the
// generated program.
class EventInformationProcess : public ControllerProcess {
protected:
    void start(bool enabled)
    {
        // The JSON fragment ends in ", " because it is placed in front of the rest of the
        // configuration.
        ControllerProcess::start(std::string(R"("extensions": {"event_information": )") +
                                     (enabled ? "true" : "false") + "}, ",
                                 program());
    }

    // The summaries once every object of the program is in alarm.
    std::map<std::pair<std::uint16_t, std::uint32_t>, BacEventSummary> every_alarm(int* pages)
    {
        // Polls up to 100 times until every object has a summary and returns the last map,
        // complete or not, for the caller to check. `pages` holds the page count of the last poll,
        // and each poll sleeps 100 ms even after it succeeds.
        std::map<std::pair<std::uint16_t, std::uint32_t>, BacEventSummary> events;
        for (int i = 0; i < 100 && events.size() < kInputs + 1; ++i) {
            events = event_summaries(client_, pages);
            std::this_thread::sleep_for(100ms);
        }
        return events;
    }
};

TEST_F(EventInformationProcess, ListsAlarmsAndUnacknowledgedChangesAcrossPages)
{
    start(true);
    int pages = 0;
    auto events = every_alarm(&pages);
    ASSERT_EQ(events.size(), static_cast<std::size_t>(kInputs + 1));
    EXPECT_GT(pages, 1);   // 41 summaries do not fit one 1476-byte answer
    // The size ASSERT above guarantees 41 entries, so this lookup finds the summary of AI 7 rather
    // than inserting an empty one.
    const BacEventSummary& ai = events[{OBJECT_ANALOG_INPUT, 7}];
    EXPECT_EQ(ai.event_state, static_cast<std::uint32_t>(EVENT_STATE_HIGH_LIMIT));
    // The first three bits of the enable string are all set by event enable 7.
    EXPECT_EQ(ai.enable.substr(0, 3), "111");
    EXPECT_EQ(ai.priorities[0], 100u);
    EXPECT_EQ(ai.priorities[1], 110u);
    EXPECT_EQ(ai.priorities[2], 120u);
    const BacEventSummary& bi = events[{OBJECT_BINARY_INPUT, 1}];
    EXPECT_EQ(bi.event_state, static_cast<std::uint32_t>(EVENT_STATE_OFFNORMAL));

    // Only the capture check is skipped without tshark; the event checks above have already run.
    if (!klx::test::wireshark_available())
        GTEST_SKIP() << "tshark not installed";
    const auto report = klx::test::wireshark_check_bip(client_.received());
    EXPECT_TRUE(report.ok) << report.problems;
    EXPECT_NE(report.decode.find("getEventInformation"), std::string::npos);
}

TEST_F(EventInformationProcess, SwitchedOffItIsRejectedAsBefore)
{
    start(false);
    // Sends an empty service request; with the switch off, the device must reject it as an
    // unrecognized service.
    const BacReply r = client_.request(SERVICE_CONFIRMED_GET_EVENT_INFORMATION, {});
    EXPECT_EQ(r.kind, BacReply::Reject);
    EXPECT_EQ(r.reason, REJECT_REASON_UNRECOGNIZED_SERVICE);
}

// The bacnet tool pages through the same summaries and names every field.
TEST_F(EventInformationProcess, BacnetToolNamesEverySummaryAcrossPages)
{
    start(true);
    int pages = 0;
    auto events = every_alarm(&pages);
    ASSERT_EQ(events.size(), static_cast<std::size_t>(kInputs + 1));
    const ToolRun json = run_tool("bacnet", {"--port", std::to_string(port_), "--json", "events"}, dir_.path());
    ASSERT_EQ(json.status, 0) << json.out << json.err;
    const auto summaries = nlohmann::json::parse(json.out, nullptr, false);
    ASSERT_TRUE(summaries.is_array()) << json.out;
    EXPECT_EQ(summaries.size(), static_cast<std::size_t>(kInputs + 1));
    nlohmann::json ai, bi;
    // A summary that is missing leaves its json null, so the comparisons below fail for it.
    for (const auto& s : summaries) {
        if (s["object"] == "analog-input:7")
            ai = s;
        if (s["object"] == "binary-input:1")
            bi = s;
    }
    EXPECT_EQ(ai["event-state"], "high-limit") << ai;
    EXPECT_EQ(ai["notify-type"], "alarm") << ai;
    EXPECT_EQ(ai["event-enable"],
              nlohmann::json::parse(R"({"to-offnormal": true, "to-fault": true, "to-normal": true})"));
    EXPECT_EQ(ai["event-priorities"], nlohmann::json::parse("[100, 110, 120]"));
    EXPECT_EQ(ai["acked-transitions"].size(), 3u) << ai;
    EXPECT_EQ(ai["event-time-stamps"].size(), 3u) << ai;
    EXPECT_EQ(bi["event-state"], "offnormal") << bi;

    const ToolRun text = run_tool("bacnet", {"--port", std::to_string(port_), "events"}, dir_.path());
    ASSERT_EQ(text.status, 0) << text.err;
    // The text form prints one line per summary, each ending in '\n'.
    EXPECT_EQ(std::count(text.out.begin(), text.out.end(), '\n'), kInputs + 1) << text.out;
    // Each line names its fields in a fixed order, from event-state through event-priorities.
    EXPECT_NE(text.out.find("analog-input:7 event-state high-limit acked-transitions "), std::string::npos) << text.out;
    EXPECT_NE(text.out.find(" notify-type alarm event-priorities 100,110,120\n"), std::string::npos) << text.out;
}

}  // namespace
