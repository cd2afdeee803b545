// Segmented Complex-ACKs over BACnet/IP: with the switch on, the object-list of
// a 999-object program and a Read-Property-Multiple `all` of a Device bound to
// 150 devices come whole to a client that accepts segments, also when one
// segment or one Segment-ACK is lost; a reply needing more segments than the
// client takes is aborted. With the switch off the answers are today's.
// Every exchange is checked with tshark.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "codec/bac_codec.h"
#include "services/rpm.h"
#include "services/whois.h"
#include "controller_fixture.h"
#include "support/av_program.h"
#include "support/wireshark.h"

namespace {

using namespace klxtest;
using namespace std::chrono_literals;

constexpr std::uint32_t kDevice = 714;
constexpr const char* kSegmentationOn = R"("device_instance": 714, "extensions": {"segmentation": true}, )";
constexpr const char* kSegmentationOff = R"("device_instance": 714, )";

// Object identifiers in an encoded list (application tag 12, 4 octets each).
int object_ids(const BacBytes& list)
{
    int count = 0;
    for (std::size_t pos = 0; pos + 5 <= list.size(); pos += 5) {
        if (list[pos] != 0xC4)
            return -1;
        ++count;
    }
    return count;
}

class SegmentationProcess : public ControllerProcess {
protected:
    // Value of a Read-Property ACK, empty when the reply is no ACK.
    static BacBytes value_of(const BacReply& reply)
    {
        BacBytes ack = reply.service_data;
        BACNET_READ_PROPERTY_DATA data{};
        if (reply.kind != BacReply::ComplexAck ||
            rp_ack_decode_service_request(ack.data(), static_cast<unsigned>(ack.size()), &data) <= 0)
            return {};
        return BacBytes(data.application_data, data.application_data + data.application_data_len);
    }

    // The device's datagrams and the client's Segment-ACKs, as tshark reads them.
    void expect_wire_clean(const std::string& must_contain)
    {
        if (!klx::test::wireshark_available())
            GTEST_SKIP() << "tshark not installed";
        std::vector<klx::test::Frame> frames = client_.received();
        for (const BacBytes& ack : client_.segment_acks())
            frames.push_back(klx::test::wireshark_bvlc_unicast(klx::test::wireshark_npdu(ack)));
        const auto report = klx::test::wireshark_check_bip(frames);
        EXPECT_TRUE(report.ok) << report.problems;
        EXPECT_NE(report.decode.find(must_contain), std::string::npos) << report.decode.substr(0, 4000);
    }
};

TEST_F(SegmentationProcess, ObjectListOf999ObjectsComesWholeAlsoAfterALostSegmentOrSegmentAck)
{
    start(kSegmentationOn, analog_values_program(999));
    // Short segment timeout, so that a lost Segment-ACK is resent soon.
    BacBytes timeout(8);
    timeout.resize(static_cast<std::size_t>(encode_application_unsigned(timeout.data(), 1000)));
    ASSERT_EQ(client_.write_property(OBJECT_DEVICE, kDevice, PROP_APDU_TIMEOUT, timeout).kind, BacReply::SimpleAck);
    EXPECT_EQ(read_text(OBJECT_DEVICE, kDevice, PROP_SEGMENTATION_SUPPORTED), "enum 0");
    EXPECT_EQ(read_text(OBJECT_DEVICE, kDevice, PROP_MAX_SEGMENTS_ACCEPTED), "32");
    EXPECT_EQ(read_text(OBJECT_DEVICE, kDevice, PROP_APDU_SEGMENT_TIMEOUT), "1000");
    // The 999 values, the Device and the device's own file objects.
    const std::string count = read_text(OBJECT_DEVICE, kDevice, PROP_OBJECT_LIST, 0);
    ASSERT_GE(std::stoi(count), 1000) << count;

    client_.accept_segments = true;
    client_.max_apdu = 480;          // about 11 segments
    client_.segment_window = 4;
    client_.timeout_ms = 10000;
    struct Case {
        const char* name;
        int lose_segment;
        int drop_segment_ack;
    } const cases[] = {
        {"whole", -1, -1},
        {"segment 2 lost: negative Segment-ACK", 2, -1},
        {"Segment-ACK of segment 4 lost: window resent", -1, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        client_.lose_segment = c.lose_segment;
        client_.drop_segment_ack = c.drop_segment_ack;
        const std::size_t acks_before = client_.segment_acks().size();
        const BacBytes list = value_of(client_.read_property(OBJECT_DEVICE, kDevice, PROP_OBJECT_LIST));
        EXPECT_EQ(object_ids(list), std::stoi(count));
        const bool negative_sent = std::any_of(client_.segment_acks().begin() + static_cast<long>(acks_before),
                                               client_.segment_acks().end(),
                                               [](const BacBytes& a) { return (a[0] & 0x02) != 0; });
        EXPECT_EQ(negative_sent, c.lose_segment >= 0 || c.drop_segment_ack >= 0);
    }

    // A Segment-ACK for no reply in flight is ignored.
    client_.send_apdu({PDU_TYPE_SEGMENT_ACK, 200, 3, 4}, false);
    EXPECT_EQ(client_.wait_reply(200, 300).kind, BacReply::None);

    // More segments than the client takes, or none at all: Abort, segmentation-not-supported.
    client_.max_segments_code = 1;   // 2 segments
    BacReply reply = client_.read_property(OBJECT_DEVICE, kDevice, PROP_OBJECT_LIST);
    EXPECT_EQ(reply.kind, BacReply::Abort);
    EXPECT_EQ(reply.reason, ABORT_REASON_SEGMENTATION_NOT_SUPPORTED);
    client_.accept_segments = false;
    reply = client_.read_property(OBJECT_DEVICE, kDevice, PROP_OBJECT_LIST);
    EXPECT_EQ(reply.kind, BacReply::Abort);
    EXPECT_EQ(reply.reason, ABORT_REASON_SEGMENTATION_NOT_SUPPORTED);

    expect_wire_clean("Reassembled");
}

TEST_F(SegmentationProcess, ReadPropertyMultipleAllOfADeviceWith150BindingsComesWhole)
{
    start(kSegmentationOn, analog_values_program(3));
    constexpr int kBindings = 150;
    for (std::uint32_t device = 1; device <= kBindings; ++device) {
        BacBytes iam(32);
        iam.resize(static_cast<std::size_t>(iam_encode_apdu(iam.data(), 1000 + device, 1476, SEGMENTATION_NONE, 7)));
        client_.send_apdu(iam, false);
        if (device % 25 == 0)
            std::this_thread::sleep_for(50ms);   // a pause for the receive queue
    }
    client_.accept_segments = true;
    client_.timeout_ms = 10000;
    struct Found {
        int results = 0;
        int bindings = -1;
        bool object_list = false;
    };
    Found found;
    for (int attempt = 0; attempt < 50 && found.bindings != kBindings; ++attempt) {
        found = Found{};
        const BacReply reply = client_.read_property_multiple(OBJECT_DEVICE, kDevice, {{PROP_ALL, BACNET_ARRAY_ALL}});
        ASSERT_EQ(reply.kind, BacReply::ComplexAck) << bacnet_reply_text(reply);
        found.results = rpm_ack_decode_service_request(
            reply.service_data.data(), static_cast<unsigned>(reply.service_data.size()),
            [](const BACNET_RPM_ACK_ELEMENT* e, void* context) {
                auto* f = static_cast<Found*>(context);
                if (e->property == PROP_OBJECT_LIST)
                    f->object_list = !e->is_error;
                if (e->property != PROP_DEVICE_ADDRESS_BINDING || e->is_error)
                    return;
                // Each binding: object identifier, network number, MAC (6 octets).
                f->bindings = 0;
                for (unsigned pos = 0; pos < e->value_len; pos += 5 + 2 + 8)
                    f->bindings += e->value[pos] == 0xC4 ? 1 : 0;
            },
            &found);
        if (found.bindings != kBindings)
            std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(found.bindings, kBindings);
    EXPECT_TRUE(found.object_list);
    EXPECT_GT(found.results, 20);
    expect_wire_clean("Reassembled");
}

TEST_F(SegmentationProcess, WpmOf3000OctetsInSegmentsFromA480OctetClientIsAppliedWholeAfterALostSegment)
{
    constexpr int kValues = 190;   // 16 octets each: 3,040 octets of service data
    // COV increments: writable on every analog value of the program, kept in memory.
    start(R"("device_instance": 714, "extensions": {"segmentation": true, "cov": true}, )",
          analog_values_program(kValues));
    BacBytes body;
    for (int i = 1; i <= kValues; ++i) {
        std::uint8_t b[32];
        int n = encode_context_object_id(b, 0, OBJECT_ANALOG_VALUE, static_cast<std::uint32_t>(i));
        n += encode_opening_tag(b + n, 1);
        n += encode_context_enumerated(b + n, 0, PROP_COV_INCREMENT);
        n += encode_opening_tag(b + n, 2);
        n += encode_application_real(b + n, static_cast<float>(i) + 0.5f);
        n += encode_closing_tag(b + n, 2);
        n += encode_closing_tag(b + n, 1);
        body.insert(body.end(), b, b + n);
    }
    ASSERT_GE(body.size(), 3000u);
    client_.max_apdu = 480;
    client_.peer_max_apdu = 480;
    client_.segment_requests = true;
    client_.segment_window = 4;
    client_.lose_request_segment = 3;   // inside the first full window
    client_.timeout_ms = 5000;
    const BacReply reply = client_.request(SERVICE_CONFIRMED_WRITE_PROP_MULTIPLE, body);
    EXPECT_EQ(reply.kind, BacReply::SimpleAck) << bacnet_reply_text(reply);
    // Seven segments, the lost one sent again after the device's negative Segment-ACK.
    const auto& segments = client_.request_segments();
    ASSERT_EQ(segments.size(), 8u);
    EXPECT_EQ(segments[3][3], 4);
    EXPECT_EQ(segments[4][3], 3);
    for (const int instance : {1, 95, kValues})
        EXPECT_EQ(read_text(OBJECT_ANALOG_VALUE, static_cast<std::uint32_t>(instance), PROP_COV_INCREMENT),
                  std::to_string(instance) + ".5");
    if (!klx::test::wireshark_available())
        GTEST_SKIP() << "tshark not installed";
    std::vector<klx::test::Frame> frames;
    for (const BacBytes& segment : segments)
        frames.push_back(klx::test::wireshark_bvlc_unicast(klx::test::wireshark_npdu(segment, true)));
    for (const auto& datagram : client_.received())
        frames.push_back(datagram);
    const auto report = klx::test::wireshark_check_bip(frames);
    EXPECT_TRUE(report.ok) << report.problems;
    EXPECT_NE(report.decode.find("Segment-ACK"), std::string::npos) << report.decode.substr(0, 6000);
}

TEST_F(SegmentationProcess, SwitchOffAbortsALongReplyAsBefore)
{
    start(kSegmentationOff, analog_values_program(999));
    EXPECT_EQ(read_text(OBJECT_DEVICE, kDevice, PROP_SEGMENTATION_SUPPORTED), "enum 3");
    EXPECT_EQ(read_text(OBJECT_DEVICE, kDevice, PROP_MAX_SEGMENTS_ACCEPTED), "error property unknown-property");
    client_.accept_segments = true;
    const BacReply reply = client_.read_property(OBJECT_DEVICE, kDevice, PROP_OBJECT_LIST);
    EXPECT_EQ(reply.kind, BacReply::Abort);
    EXPECT_EQ(reply.reason, ABORT_REASON_SEGMENTATION_NOT_SUPPORTED);
    expect_wire_clean("segmentation-not-supported");
}

}  // namespace
