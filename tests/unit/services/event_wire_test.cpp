// Event notifications checked against Wireshark's BACnet dissector.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "codec/bacapp.h"
#include "services/event.h"
#include "support/wireshark.h"

namespace {

using klx::test::Frame;

// Wraps an APDU in an NPDU and a BVLC unicast header, so the dissector gets a whole BACnet/IP
// frame to decode.
Frame bip(const Frame& apdu)
{
    return klx::test::wireshark_bvlc_unicast(klx::test::wireshark_npdu(apdu));
}

// Each test here is skipped, not failed, when tshark or text2pcap is missing, since the check runs
// the external dissector.
class WireCheck : public testing::Test {
protected:
    void SetUp() override
    {
        if (!klx::test::wireshark_available()) GTEST_SKIP() << "tshark/text2pcap not installed";
    }
};

// A binary object's new state is the BACnetPropertyStates choice binary-value;
// any other choice makes a workstation show a different kind of state.
TEST_F(WireCheck, ChangeOfStateNewStateIsDecodedAsBinaryOrUnsignedValue)
{
    // One row per new-state choice: the choice tag and value set on the notification, the bytes
    // that element must have in the encoded APDU, and the label the dissector prints for it.
    struct Case {
        std::uint8_t choice;
        std::uint32_t state;
        Frame new_state;   // the new-state element as sent
        const char* shown;
    };
    const Case cases[] = {
        {EVENT_STATE_CHOICE_BINARY_VALUE, 1, {0x0E, 0x19, 0x01, 0x0F}, "binary-value"},
        {EVENT_STATE_CHOICE_UNSIGNED, 3, {0x0E, 0xB9, 0x03, 0x0F}, "unsigned-value"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.shown);
        // Only the fields the encoder needs are filled; everything else stays zero from
        // value-initialisation.
        BACNET_EVENT_NOTIFICATION_DATA d{};
        d.processIdentifier = 1;
        d.initiatingObjectIdentifier = {8, 714};
        d.eventObjectIdentifier = {3, 1};
        d.timeStamp.tag = TIME_STAMP_SEQUENCE;
        d.notificationClass = 1;
        d.priority = 10;
        d.eventType = EVENT_CHANGE_OF_STATE;
        d.notifyType = NOTIFY_ALARM;
        d.toState = EVENT_STATE_OFFNORMAL;
        d.notificationParams.changeOfState.tag = c.choice;
        d.notificationParams.changeOfState.value = c.state;
        // Status flags get four bits with only bit 0 (in-alarm) set.
        bitstring_init(&d.notificationParams.changeOfState.statusFlags);
        for (std::uint8_t bit = 0; bit < 4; ++bit)
            bitstring_set_bit(&d.notificationParams.changeOfState.statusFlags, bit, bit == 0);
        std::uint8_t apdu[MAX_APDU];
        const int len = uevent_notify_encode_apdu(apdu, &d);
        ASSERT_GT(len, 0);
        const Frame frame(apdu, apdu + len);
        // The expected new-state bytes must appear somewhere in the raw APDU before the dissector
        // is asked at all.
        EXPECT_NE(std::search(frame.begin(), frame.end(), c.new_state.begin(), c.new_state.end()), frame.end());

        const auto report = klx::test::wireshark_check_bip({bip(frame)});
        EXPECT_TRUE(report.ok) << report.problems;
        // The new state is the element before the status flags.
        const auto from = report.decode.find("notification parameters");
        // If "notification parameters" is missing, from is npos, so this find also returns npos
        // and the assertion below stops the case.
        const auto to = report.decode.find("status-flags", from);
        ASSERT_NE(to, std::string::npos) << report.decode;
        const std::string new_state = report.decode.substr(from, to - from);
        EXPECT_NE(new_state.find(std::string(c.shown) + ":"), std::string::npos) << new_state;

        BACNET_EVENT_NOTIFICATION_DATA back{};
        // Skipping two bytes, the unconfirmed-request PDU type and service choice, leaves the
        // service request, which is decoded back to check that choice and value survive the round
        // trip.
        ASSERT_GT(event_notify_decode_service_request(apdu + 2, static_cast<unsigned>(len - 2), &back), 0);
        EXPECT_EQ(back.notificationParams.changeOfState.tag, c.choice);
        EXPECT_EQ(back.notificationParams.changeOfState.value, c.state);
    }
}

}  // namespace
