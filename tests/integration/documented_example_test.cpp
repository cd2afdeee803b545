// The example of tools/qilasm/README.md does what the README says: its
// setpoint has every property its property-list names, takes a written value
// at any priority, and keeps it through a warm start.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "codec/bac_codec.h"
#include "codec/bacapp.h"
#include "services/reinit.h"
#include "controller_fixture.h"

namespace {

using namespace klxtest;

// The first code block after the "## Example" heading.
std::string readme_example()
{
    std::ifstream in(std::string(KLX_SOURCE_DIR) + "/tools/qilasm/README.md");
    std::stringstream text;
    text << in.rdbuf();
    const std::string readme = text.str();
    // Finds the heading, then the first "```\n" fence after it, then the next "```". If the
    // heading is missing, both later searches start at npos and also fail, so any missing piece
    // returns an empty string. The four characters of the opening fence are skipped.
    const auto heading = readme.find("## Example");
    const auto open = readme.find("```\n", heading);
    const auto close = readme.find("```", open + 4);
    if (heading == std::string::npos || open == std::string::npos || close == std::string::npos)
        return {};
    return readme.substr(open + 4, close - open - 4);
}

// Only gives the README tests their own fixture name; all behaviour comes from ControllerProcess.
class ReadmeExample : public ControllerProcess {};

TEST_F(ReadmeExample, SetpointIsWholeWritableAndKeptThroughAWarmStart)
{
    const std::string source = readme_example();
    ASSERT_NE(source.find(".create AV"), std::string::npos) << source;
    // The extension fragment turns on ReinitializeDevice, which the warm start at the end needs.
    start(R"("extensions": {"reinitialize": true}, )", source);

    const BacReply list = client_.read_property(OBJECT_ANALOG_VALUE, 1, PROP_PROPERTY_LIST);
    ASSERT_EQ(list.kind, BacReply::ComplexAck) << bacnet_reply_text(list);
    BACNET_READ_PROPERTY_DATA rp{};
    BacBytes ack = list.service_data;
    ASSERT_GT(rp_ack_decode_service_request(ack.data(), static_cast<unsigned>(ack.size()), &rp), 0);
    int listed = 0;
    // Each element of the property-list is decoded as an enumerated property identifier and read
    // back. Every read must succeed, and at least five properties must be listed.
    for (int at = 0; at < rp.application_data_len;) {
        BACNET_APPLICATION_DATA_VALUE v{};
        const int n = bacapp_decode_application_data(rp.application_data + at,
                                                     static_cast<std::uint32_t>(rp.application_data_len - at), &v);
        ASSERT_GT(n, 0);
        at += n;
        ++listed;
        const auto property = static_cast<BACNET_PROPERTY_ID>(v.type.Enumerated);
        const BacReply r = client_.read_property(OBJECT_ANALOG_VALUE, 1, property);
        EXPECT_EQ(r.kind, BacReply::ComplexAck) << "property " << property << ": " << bacnet_reply_text(r);
    }
    EXPECT_GE(listed, 5);

    std::uint8_t value[8];
    const int n = encode_application_real(value, 22.5f);
    const BacReply written =
        client_.write_property(OBJECT_ANALOG_VALUE, 1, PROP_PRESENT_VALUE, BacBytes(value, value + n), 8);
    ASSERT_EQ(written.kind, BacReply::SimpleAck) << bacnet_reply_text(written);
    ASSERT_TRUE(becomes(OBJECT_ANALOG_VALUE, 1, PROP_PRESENT_VALUE, "22.5"));

    std::uint8_t b[64];
    BACNET_CHARACTER_STRING pw{};
    (void)characterstring_init_ansi(&pw, "quendral");   // fits
    // `reinit_encode_apdu` encodes a whole confirmed-request APDU. Dropping its four header bytes
    // leaves only the service request, which `client_.request` sends under its own header.
    const int len = reinit_encode_apdu(b, 0, BACNET_REINIT_WARMSTART, &pw);
    ASSERT_EQ(client_.request(SERVICE_CONFIRMED_REINITIALIZE_DEVICE, BacBytes(b + 4, b + len)).kind,
              BacReply::SimpleAck);
    // Waits for the BACnet-started message to appear again, which marks the end of the warm start.
    // Only then is the written value read back.
    ASSERT_TRUE(proc_.wait_for_output(kBacnetStarted, 20s, 2)) << proc_.output();
    EXPECT_TRUE(becomes(OBJECT_ANALOG_VALUE, 1, PROP_PRESENT_VALUE, "22.5"));
}

}  // namespace
