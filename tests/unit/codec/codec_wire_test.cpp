// Encodings checked against Wireshark's BACnet dissector: every application
// tag, and an analog object's Read-Property answers, in complete frames.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "codec/bacapp.h"
#include "support/wireshark.h"

namespace {

using klx::test::Frame;

// Complex-ACK PDU type, written as the first byte by ack_header; the two service numbers below go
// in that header's third byte.
constexpr std::uint8_t kPduComplexAck = 0x30;
constexpr std::uint8_t kServiceReadProperty = 12;
constexpr std::uint8_t kServiceReadPropertyMultiple = 14;
constexpr std::uint16_t kAnalogValue = 2;
constexpr std::uint32_t kPropPresentValue = 85;
constexpr std::uint32_t kPropPriorityArray = 87;
constexpr std::uint32_t kPropStatusFlags = 111;
constexpr std::uint32_t kPropProprietary = 600;

// Builds one APDU in a fixed MAX_APDU buffer: callers encode at at(), pass the length the encoder
// returns to add() to move the end, and frame() copies bytes 0 to len_ out.
class Apdu {
public:
    // Returns *this so calls can be chained; len_written is the count an encoder returned.
    Apdu& add(int len_written)
    {
        len_ += static_cast<std::size_t>(len_written);
        return *this;
    }
    std::uint8_t* at() { return buf_ + len_; }
    Frame frame() const { return Frame(buf_, buf_ + len_); }

private:
    std::uint8_t buf_[MAX_APDU]{};
    std::size_t len_ = 0;
};

// Complex-ACK header for a confirmed service.
void ack_header(Apdu& a, std::uint8_t invoke_id, std::uint8_t service)
{
    // Three bytes: PDU type, invoke id, service choice; for example, invoke 4 with service 14
    // gives 30 04 0E.
    std::uint8_t* p = a.at();
    p[0] = kPduComplexAck;
    p[1] = invoke_id;
    p[2] = service;
    a.add(3);
}

// Read-Property ack for analog-value instance 1: object id in context tag 0, property in tag 1,
// then every value between opening and closing tag 3. No array index is written, so the whole
// property is answered, and a list such as the 16-entry priority array fits in one frame.
Frame read_property_ack(std::uint8_t invoke_id, std::uint32_t property,
                        const std::vector<BACNET_APPLICATION_DATA_VALUE>& values)
{
    Apdu a;
    ack_header(a, invoke_id, kServiceReadProperty);
    a.add(encode_context_object_id(a.at(), 0, kAnalogValue, 1));
    a.add(encode_context_enumerated(a.at(), 1, property));
    a.add(encode_opening_tag(a.at(), 3));
    for (const auto& v : values) a.add(bacapp_encode_application_data(a.at(), &v));
    a.add(encode_closing_tag(a.at(), 3));
    return a.frame();
}

// Wraps an APDU as a BACnet/IP datagram: the NPDU header is added first, then the BVLC unicast
// header around it.
Frame bip(const Frame& apdu)
{
    return klx::test::wireshark_bvlc_unicast(klx::test::wireshark_npdu(apdu));
}

BACNET_APPLICATION_DATA_VALUE real_value(float f)
{
    BACNET_APPLICATION_DATA_VALUE v{};
    v.tag = BACNET_APPLICATION_TAG_REAL;
    v.type.Real = f;
    return v;
}

BACNET_APPLICATION_DATA_VALUE null_value()
{
    BACNET_APPLICATION_DATA_VALUE v{};
    v.tag = BACNET_APPLICATION_TAG_NULL;
    return v;
}

// Thirteen values, one per application tag, each holding a sample the decode checks can look for
// in the dissector's text.
std::vector<BACNET_APPLICATION_DATA_VALUE> one_of_each_tag()
{
    std::vector<BACNET_APPLICATION_DATA_VALUE> out;
    // Zeroes a value, sets its tag, lets fill set the matching union member, then appends a copy
    // to out.
    auto add = [&](std::uint8_t tag, auto&& fill) {
        BACNET_APPLICATION_DATA_VALUE v{};
        v.tag = tag;
        fill(v);
        out.push_back(v);
    };
    add(BACNET_APPLICATION_TAG_NULL, [](auto&) {});
    add(BACNET_APPLICATION_TAG_BOOLEAN, [](auto& v) { v.type.Boolean = true; });
    add(BACNET_APPLICATION_TAG_UNSIGNED_INT, [](auto& v) { v.type.Unsigned_Int = 70000; });
    add(BACNET_APPLICATION_TAG_SIGNED_INT, [](auto& v) { v.type.Signed_Int = -129; });
    add(BACNET_APPLICATION_TAG_REAL, [](auto& v) { v.type.Real = 21.5f; });
    add(BACNET_APPLICATION_TAG_DOUBLE, [](auto& v) { v.type.Double = -1.25; });
    add(BACNET_APPLICATION_TAG_OCTET_STRING, [](auto& v) {
        const std::uint8_t o[] = {0xDE, 0xAD, 0xBE, 0xEF};
        (void)octetstring_init(&v.type.Octet_String, o, sizeof o);   // test data fits
    });
    add(BACNET_APPLICATION_TAG_CHARACTER_STRING,
        // test text fits
        [](auto& v) { (void)characterstring_init_ansi(&v.type.Character_String, "Temperatura mandata"); });
    add(BACNET_APPLICATION_TAG_BIT_STRING, [](auto& v) {
        bitstring_init(&v.type.Bit_String);
        bitstring_set_bit(&v.type.Bit_String, 0, true);
        // Bit 9 lies past the first octet, so the encoded string spans two octets.
        bitstring_set_bit(&v.type.Bit_String, 9, true);
    });
    add(BACNET_APPLICATION_TAG_ENUMERATED, [](auto& v) { v.type.Enumerated = 62; });
    add(BACNET_APPLICATION_TAG_DATE, [](auto& v) { v.type.Date = {2026, 12, 12, 6}; });
    add(BACNET_APPLICATION_TAG_TIME, [](auto& v) { v.type.Time = {13, 45, 30, 17}; });
    // Type 8, instance 714; the first test expects the decode to show it as "device, 714".
    add(BACNET_APPLICATION_TAG_OBJECT_ID, [](auto& v) { v.type.Object_Id = {8, 714}; });
    return out;
}

// Skips every test when tshark or text2pcap cannot be run, so these checks only run where the
// tools are present.
class WireCheck : public testing::Test {
protected:
    void SetUp() override
    {
        if (!klx::test::wireshark_available()) GTEST_SKIP() << "tshark/text2pcap not installed";
    }
};

TEST_F(WireCheck, EveryApplicationTagDecodesWithoutFault)
{
    std::vector<Frame> frames;
    std::uint8_t invoke = 1;
    const auto values = one_of_each_tag();
    // One frame per tag, with invoke ids 1 to 13, then a fourteenth frame carrying all thirteen
    // values.
    for (const auto& v : values) frames.push_back(bip(read_property_ack(invoke++, kPropProprietary, {v})));
    frames.push_back(bip(read_property_ack(invoke++, kPropProprietary, values)));   // all in one list
    // report.ok says whether the dissector took every frame without problems; report.decode is its
    // text output, searched below.
    const auto report = klx::test::wireshark_check_bip(frames);
    EXPECT_TRUE(report.ok) << report.problems;
    for (const char* shown : {"Temperatura mandata", "21.5", "-129", "70000", "device, 714"})
        EXPECT_NE(report.decode.find(shown), std::string::npos) << "missing in decode: " << shown;
}

TEST_F(WireCheck, AnalogReadPropertyAnswersDecodeWithoutFault)
{
    BACNET_APPLICATION_DATA_VALUE flags{};
    flags.tag = BACNET_APPLICATION_TAG_BIT_STRING;
    bitstring_init(&flags.type.Bit_String);
    // Four status bits, with only bit 1 set.
    for (std::uint8_t bit = 0; bit < 4; ++bit) bitstring_set_bit(&flags.type.Bit_String, bit, bit == 1);  // fault

    // Sixteen priority slots, null except slots 8 and 16 (indices 7 and 15).
    std::vector<BACNET_APPLICATION_DATA_VALUE> priorities(16, null_value());
    priorities[7] = real_value(19.5f);
    priorities[15] = real_value(-2.0f);

    std::vector<Frame> frames{
        bip(read_property_ack(1, kPropPresentValue, {real_value(72.5f)})),
        bip(read_property_ack(2, kPropStatusFlags, {flags})),
        bip(read_property_ack(3, kPropPriorityArray, priorities)),
    };

    // The same three in one Read-Property-Multiple answer.
    Apdu a;
    // Read-Property-Multiple ack: object id in tag 0, then a list in tag 1 holding, for each
    // property, its id in tag 2 and its values inside tag 4.
    ack_header(a, 4, kServiceReadPropertyMultiple);
    a.add(encode_context_object_id(a.at(), 0, kAnalogValue, 1));
    a.add(encode_opening_tag(a.at(), 1));
    // Appends one property result to a, in call order, between the list's opening and closing tag
    // 1.
    auto result = [&](std::uint32_t property, const std::vector<BACNET_APPLICATION_DATA_VALUE>& values) {
        a.add(encode_context_enumerated(a.at(), 2, property));
        a.add(encode_opening_tag(a.at(), 4));
        for (const auto& v : values) a.add(bacapp_encode_application_data(a.at(), &v));
        a.add(encode_closing_tag(a.at(), 4));
    };
    result(kPropPresentValue, {real_value(72.5f)});
    result(kPropStatusFlags, {flags});
    result(kPropPriorityArray, priorities);
    a.add(encode_closing_tag(a.at(), 1));
    frames.push_back(bip(a.frame()));

    const auto report = klx::test::wireshark_check_bip(frames);
    EXPECT_TRUE(report.ok) << report.problems;
    EXPECT_NE(report.decode.find("72.5"), std::string::npos) << report.decode;
    EXPECT_NE(report.decode.find("priority-array"), std::string::npos);

    // And once over MS/TP, so the MS/TP framing helper is held to the dissector too.
    const Frame npdu = klx::test::wireshark_npdu(read_property_ack(5, kPropPriorityArray, priorities));
    // The priority-array reply again, with its NPDU placed in an MS/TP frame, followed by a second
    // MS/TP frame with an empty payload.
    const auto mstp = klx::test::wireshark_check_mstp({klx::test::wireshark_mstp_frame(6, 2, 1, npdu),
                                                       klx::test::wireshark_mstp_frame(0, 2, 1, {})});
    EXPECT_TRUE(mstp.ok) << mstp.problems;
    EXPECT_EQ(mstp.decode.find("incorrect"), std::string::npos) << mstp.decode;
}

TEST_F(WireCheck, ABrokenFrameIsReported)
{
    Frame apdu = read_property_ack(9, kPropPresentValue, {real_value(1.0f)});
    // The ack ends with the real (one tag byte and four data bytes) and then closing tag 3, so
    // dropping three bytes removes the closing tag and the real's last two bytes.
    apdu.resize(apdu.size() - 3);   // cut inside the real
    const auto report = klx::test::wireshark_check_bip({bip(apdu)});
    EXPECT_FALSE(report.ok);
    // Only one frame is checked, so the problem must be reported against frame 1.
    EXPECT_NE(report.problems.find("frame 1"), std::string::npos) << report.problems;
}

}  // namespace
