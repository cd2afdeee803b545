// The controller as a BACnet/IP device over loopback, driven by the `bacnet`
// tool's client: discovery, reads and writes of the Device and of an analog
// value, failure replies, communication control, bad input, and every answer
// well formed on the wire.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <thread>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bacnet_client.h"
#include "codec/bac_codec.h"
#include "services/rp.h"
#include "qilasm.h"
#include "support/bacnet_device.h"
#include "support/wireshark.h"

namespace {

using namespace klxtest;

constexpr std::uint32_t kDevice = 714;

// One analog value, instance 1, present value 19.0, relinquish default 18.0,
// every priority slot bound.
std::string av_program()
{
    // Builds the .create line for the analog value; slot i of the priority array is bound to
    // D[4300 + 4 * i], so i = 0 maps to D[4300] and i = 15 to D[4360], each one real apart.
    std::string line = ".create AV D[4400] name=D[1080] instance=1 pPresentValue=D[4000] pUnit=D[4004]"
                       " pOutOfService=D[4021] pInAlarm=D[4022] pFault=D[4023] pOverridden=D[4024]"
                       " pFirstStart=D[4025] pBasePriority=D[4026] pRelinquishDefault=D[4044]"
                       " pDescription=D[4100]";
    for (int i = 0; i < 16; ++i)
        line += " pPriorityArray[" + std::to_string(i) + "]=D[" + std::to_string(4300 + 4 * i) + "]";
    // The name, a present value of 19.0, unit 62 and a relinquish default of 18.0 are set before
    // the .create line that points at those addresses; the command-line tests read the unit back
    // as degrees-celsius.
    return R"(
        .string D[1080] "Setpoint ambiente"
        .set real D[4000] 19.0
        .set u16 D[4004] 62
        .set real D[4044] 18.0
)" + line + "\n        PROGRAM\n        END_PROGRAM\n";
}

class ServicesProcess : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Each test gets a freshly assembled image and a device started on its own port; an ASSERT
        // failing here stops the test before it runs.
        QilProgram image = qilasm_assemble(av_program());
        ASSERT_TRUE(image.ok()) << qilasm_formatErrors(image, "services");
        ASSERT_TRUE(device_.start(kDevice, qilasm_imageText(image))) << device_.proc.output() << device_.proc.errors();
        ASSERT_TRUE(client_.open("127.0.0.1", device_.port));
    }
    // The wire check runs only when tshark exists and the device actually sent something; the
    // device must then stop with exit status 0.
    void TearDown() override
    {
        // Everything the device sent to this client must decode cleanly.
        if (klx::test::wireshark_available() && !client_.received().empty()) {
            const auto report = klx::test::wireshark_check_bip(client_.received());
            EXPECT_TRUE(report.ok) << report.problems;
        }
        EXPECT_EQ(device_.stop(), 0) << device_.proc.output();
    }

    // Returns -1.0 when the reply is not a decodable Read-Property ACK; the EXPECTs record the
    // failure without aborting, so callers still compare a value.
    static float real_of(const BacReply& reply)
    {
        BACNET_READ_PROPERTY_DATA data{};
        BacBytes ack = reply.service_data;
        float value = -1.0f;
        EXPECT_EQ(reply.kind, BacReply::ComplexAck) << bacnet_reply_text(reply);
        if (rp_ack_decode_service_request(ack.data(), static_cast<unsigned>(ack.size()), &data) > 0) {
            EXPECT_GT(decode_application_real(data.application_data, data.application_data_len, &value), 0);
        }
        return value;
    }
    // std::to_string gives six decimals, so 22.5f becomes "r:22.500000" and 21.123457f becomes
    // "r:21.123457" before it is parsed into an application-tagged real.
    static BacBytes real(float v)
    {
        BacBytes out;
        EXPECT_TRUE(bacnet_parse_value("r:" + std::to_string(v), &out));
        return out;
    }
    // The results of an RPM ACK, as (property, is_error).
    static std::vector<std::pair<std::uint32_t, bool>> rpm_results(const BacReply& reply)
    {
        std::vector<std::pair<std::uint32_t, bool>> out;
        EXPECT_EQ(reply.kind, BacReply::ComplexAck) << bacnet_reply_text(reply);
        const int n = rpm_ack_decode_service_request(
            reply.service_data.data(), static_cast<unsigned>(reply.service_data.size()),
            [](const BACNET_RPM_ACK_ELEMENT* el, void* ctx) {
                static_cast<std::vector<std::pair<std::uint32_t, bool>>*>(ctx)->emplace_back(el->property, el->is_error);
            },
            &out);
        EXPECT_GT(n, 0);
        return out;
    }
    // Any reply, including an Error or Reject, counts as answering; only silence within the
    // client's timeout gives false.
    bool answers_read() { return client_.read_property(OBJECT_ANALOG_VALUE, 1, PROP_PRESENT_VALUE).kind != BacReply::None; }

    BacnetDevice device_;
    BacnetClient client_;
};

// The first call sets no range; the second names exactly this device; the third range, 715 to 724,
// excludes it, so no I-Am arrives within 500 ms.
TEST_F(ServicesProcess, WhoIsIsAnsweredWithIAm)
{
    auto found = client_.who_is(-1, -1, 1000);
    ASSERT_EQ(found.size(), 1u);   // the second I-Am goes to the device's own port
    EXPECT_EQ(found[0].device, kDevice);
    EXPECT_EQ(found[0].max_apdu, 1476u);
    // Segmentation code 3 is what the command-line test prints as no-segmentation.
    EXPECT_EQ(found[0].segmentation, 3);
    EXPECT_EQ(client_.who_is(kDevice, kDevice, 1000).size(), 1u);
    EXPECT_TRUE(client_.who_is(kDevice + 1, kDevice + 10, 500).empty());
}

TEST_F(ServicesProcess, ReadPropertyAndRpmOfTheDeviceAndAnAnalogValue)
{
    // BACNET_MAX_INSTANCE is the wildcard Device instance, so the ACK must carry the configured
    // instance 714 rather than the wildcard.
    BacReply id = client_.read_property(OBJECT_DEVICE, BACNET_MAX_INSTANCE, PROP_OBJECT_IDENTIFIER);
    ASSERT_EQ(id.kind, BacReply::ComplexAck) << bacnet_reply_text(id);
    BACNET_READ_PROPERTY_DATA data{};
    ASSERT_GT(rp_ack_decode_service_request(id.service_data.data(), static_cast<unsigned>(id.service_data.size()), &data), 0);
    EXPECT_EQ(data.object_instance, kDevice);

    EXPECT_FLOAT_EQ(real_of(client_.read_property(OBJECT_ANALOG_VALUE, 1, PROP_PRESENT_VALUE)), 19.0f);

    for (BACNET_OBJECT_TYPE type : {OBJECT_DEVICE, OBJECT_ANALOG_VALUE}) {
        const std::uint32_t instance = type == OBJECT_DEVICE ? kDevice : 1;
        const auto all = rpm_results(client_.read_property_multiple(type, instance, {{PROP_ALL, BACNET_ARRAY_ALL}}));
        const auto required =
            rpm_results(client_.read_property_multiple(type, instance, {{PROP_REQUIRED, BACNET_ARRAY_ALL}}));
        // PROP_ALL must yield more results than PROP_REQUIRED for both object types.
        EXPECT_GT(all.size(), required.size()) << type;
        // Identity is always readable (other items may be refused on this host).
        for (std::uint32_t property : {PROP_OBJECT_IDENTIFIER, PROP_OBJECT_NAME, PROP_OBJECT_TYPE})
            EXPECT_NE(std::find(required.begin(), required.end(), std::make_pair(property, false)), required.end())
                << type << " property " << property;
    }
}

// A certification tool reads every property the Device lists: none may be
// refused. The description is the user's and survives a restart; the software
// version names the loaded program by its signature.
TEST_F(ServicesProcess, DeviceAnswersEveryListedPropertyAndKeepsItsDescription)
{
    const auto all = rpm_results(client_.read_property_multiple(OBJECT_DEVICE, kDevice, {{PROP_ALL, BACNET_ARRAY_ALL}}));
    EXPECT_EQ(all.size(), 40u);   // the 36 listed and the 4 every object has
    for (const auto& [property, is_error] : all)
        EXPECT_FALSE(is_error) << "property " << property;

    BacBytes text;
    ASSERT_TRUE(bacnet_parse_value("t:Centrale termica", &text));
    const BacReply w = client_.write_property(OBJECT_DEVICE, kDevice, PROP_DESCRIPTION, text);
    ASSERT_EQ(w.kind, BacReply::SimpleAck) << bacnet_reply_text(w);
    // The device is stopped and restarted with an image that differs only by its signature, so the
    // description read afterwards can only come from what the device kept across the restart.
    ASSERT_EQ(device_.stop(), 0) << device_.proc.output();
    const QilProgram image = qilasm_assemble(".signature 123456789\n" + av_program());
    ASSERT_TRUE(image.ok()) << qilasm_formatErrors(image, "services");
    ASSERT_TRUE(device_.start(kDevice, qilasm_imageText(image))) << device_.proc.output();
    // A fresh client is used for the restarted device.
    BacnetClient client;
    ASSERT_TRUE(client.open("127.0.0.1", device_.port));

    const auto text_of = [&client](BACNET_PROPERTY_ID property) {
        BacReply reply;
        for (int i = 0; i < 20 && reply.kind == BacReply::None; ++i)   // the link may still be opening
            reply = client.read_property(OBJECT_DEVICE, kDevice, property);
        BACNET_READ_PROPERTY_DATA data{};
        BACNET_CHARACTER_STRING value{};
        if (reply.kind != BacReply::ComplexAck ||
            rp_ack_decode_service_request(reply.service_data.data(), static_cast<unsigned>(reply.service_data.size()),
                                          &data) <= 0 ||
            decode_application_character_string(data.application_data, data.application_data_len, &value) <= 0)
            return bacnet_reply_text(reply);
        // On any failure the lambda returns the reply text instead, so a mismatch shows why the
        // read failed.
        return std::string(value.value, value.length);
    };
    EXPECT_EQ(text_of(PROP_DESCRIPTION), "Centrale termica");
    EXPECT_EQ(text_of(PROP_APPLICATION_SOFTWARE_VERSION), "123456789");
}

TEST_F(ServicesProcess, WritePropertyAtAPriorityShowsInThePriorityArray)
{
    // Writing at priority 8 must fill slot 8 and leave slot 9 empty.
    BacReply w = client_.write_property(OBJECT_ANALOG_VALUE, 1, PROP_PRESENT_VALUE, real(22.5f), 8);
    ASSERT_EQ(w.kind, BacReply::SimpleAck) << bacnet_reply_text(w);
    EXPECT_FLOAT_EQ(real_of(client_.read_property(OBJECT_ANALOG_VALUE, 1, PROP_PRIORITY_ARRAY, 8)), 22.5f);
    BacReply slot9 = client_.read_property(OBJECT_ANALOG_VALUE, 1, PROP_PRIORITY_ARRAY, 9);
    ASSERT_EQ(slot9.kind, BacReply::ComplexAck);
    // The decoded octet is the one just before the last octet of the ACK, which must read as an
    // application null.
    EXPECT_EQ(bacnet_value_text(slot9.service_data.data() + slot9.service_data.size() - 2, 1), "null");
    // The object takes the new command on its next period.
    float value = 0;
    // Polls for up to 50 × 100 ms = 5 s for the present value to follow the command.
    for (int i = 0; i < 50 && value != 22.5f; ++i) {
        std::this_thread::sleep_for(100ms);
        value = real_of(client_.read_property(OBJECT_ANALOG_VALUE, 1, PROP_PRESENT_VALUE));
    }
    EXPECT_FLOAT_EQ(value, 22.5f);
}

TEST_F(ServicesProcess, FailureReplies)
{
    // Instance 99 does not exist in the program, which creates only instance 1.
    BacReply unknown = client_.read_property(OBJECT_ANALOG_VALUE, 99, PROP_PRESENT_VALUE);
    EXPECT_EQ(unknown.kind, BacReply::Error);
    EXPECT_EQ(unknown.error_class, ERROR_CLASS_OBJECT);
    EXPECT_EQ(unknown.error_code, ERROR_CODE_UNKNOWN_OBJECT);

    // ReinitializeDevice is rejected as an unrecognized service rather than answered with an
    // Error.
    BacReply reinit = client_.request(SERVICE_CONFIRMED_REINITIALIZE_DEVICE, {0x09, 0x00});
    EXPECT_EQ(reinit.kind, BacReply::Reject);
    EXPECT_EQ(reinit.reason, REJECT_REASON_UNRECOGNIZED_SERVICE);

    // A wrong password gives a security-class Error, not a Reject or silence.
    BacReply wrong = client_.device_communication_control(COMMUNICATION_DISABLE, 0, "sbagliata");
    EXPECT_EQ(wrong.kind, BacReply::Error);
    EXPECT_EQ(wrong.error_class, ERROR_CLASS_SECURITY);
    EXPECT_EQ(wrong.error_code, ERROR_CODE_PASSWORD_FAILURE);
}

TEST_F(ServicesProcess, CommunicationControlSilencesRequestsAndWhoIs)
{
    // The device accepts communication control with the password used here; the client timeout is
    // lowered to 500 ms so the expected silences are short.
    ASSERT_EQ(client_.device_communication_control(COMMUNICATION_DISABLE, 0, "quendral").kind, BacReply::SimpleAck);
    client_.timeout_ms = 500;
    EXPECT_EQ(client_.read_property(OBJECT_ANALOG_VALUE, 1, PROP_PRESENT_VALUE).kind, BacReply::None);
    EXPECT_TRUE(client_.who_is(-1, -1, 500).empty());
    // While communication is disabled, reads and Who-Is get no answer, yet the ReinitializeDevice
    // request still gets its Reject.
    EXPECT_EQ(client_.request(SERVICE_CONFIRMED_REINITIALIZE_DEVICE, {0x09, 0x00}).kind, BacReply::Reject);
    // Re-enabling is accepted while disabled, and answers_read then confirms that reads work
    // again.
    ASSERT_EQ(client_.device_communication_control(COMMUNICATION_ENABLE, 0, "quendral").kind, BacReply::SimpleAck);
    EXPECT_TRUE(answers_read());
}

TEST_F(ServicesProcess, CommandLineClientReadsWritesAndDiscovers)
{
    // Runs the bacnet tool; its exit status and output.
    auto run = [&](std::vector<std::string> args) {
        // Every call goes to this test's device port, prepended before the subcommand.
        args.insert(args.begin(), {"--port", std::to_string(device_.port)});
        const ToolRun r = run_tool("bacnet", args, device_.dir.path(), 10s);
        return std::make_pair(r.status, r.out);
    };
    // The tool prints the real 19.0 as "19"; a write at priority 9 prints "ok" and then shows in
    // slot 9.
    EXPECT_EQ(run({"read", "av", "1", "present-value"}), std::make_pair(0, std::string("19\n")));
    EXPECT_EQ(run({"write", "av", "1", "present-value", "r:23", "9"}), std::make_pair(0, std::string("ok\n")));
    EXPECT_EQ(run({"read", "av", "1", "priority-array", "9"}), std::make_pair(0, std::string("23\n")));
    const auto [status, text] = run({"read", "av", "7", "present-value"});
    // An unknown object gives exit status 1 with the error class and code as text.
    EXPECT_EQ(status, 1);
    EXPECT_EQ(text, "error object unknown-object\n");
    const auto found = run({"who-is"});
    EXPECT_EQ(found.first, 0);
    EXPECT_NE(found.second.find("device 714 at 127.0.0.1:" + std::to_string(device_.port) +
                                " network 0 mac 127.0.0.1:" + std::to_string(device_.port) +
                                " max-apdu 1476 segmentation no-segmentation"),
              std::string::npos)
        << found.second;
    EXPECT_EQ(run({"rpm", "av", "1", "object-name,units"}).second,
              "analog-value:1 object-name: Setpoint ambiente\nanalog-value:1 units: degrees-celsius\n");
    // An unknown subcommand gives exit status 3.
    EXPECT_EQ(run({"frobnicate"}).first, 3);
}

TEST_F(ServicesProcess, CommandLineClientJsonOfReadRpmAndWhoIs)
{
    const std::string port = std::to_string(device_.port);
    auto json = [&](std::vector<std::string> args) {
        args.insert(args.begin(), {"--json", "--port", port});
        const ToolRun r = run_tool("bacnet", args, device_.dir.path(), 10s);
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        // Parsing with exceptions off yields a discarded value on bad output, which then fails the
        // equality checks instead of throwing.
        return nlohmann::json::parse(r.out, nullptr, false);
    };
    EXPECT_EQ(json({"read", "analog-value", "1", "present-value"}),
              nlohmann::json::parse(R"({"object": "analog-value:1", "property": "present-value", "value": 19.0})"));
    // A real that is not a short decimal keeps every digit of the float.
    ASSERT_EQ(client_.write_property(OBJECT_ANALOG_VALUE, 1, PROP_PRESENT_VALUE, real(21.123457f), 8).kind,
              BacReply::SimpleAck);
    EXPECT_EQ(json({"read", "av", "1", "priority-array", "8"}),
              nlohmann::json::parse(R"({"object": "analog-value:1", "property": "priority-array", "index": 8,
                                        "value": 21.123457})"));
    // The requested properties come back as one array in request order, with the index kept for
    // priority-array[16].
    EXPECT_EQ(json({"rpm", "av", "1", "object-name,units,status-flags,priority-array[16]"}),
              nlohmann::json::parse(R"([
        {"object": "analog-value:1", "property": "object-name", "value": "Setpoint ambiente"},
        {"object": "analog-value:1", "property": "units", "value": "degrees-celsius"},
        {"object": "analog-value:1", "property": "status-flags",
         "value": {"in-alarm": false, "fault": false, "overridden": false, "out-of-service": false}},
        {"object": "analog-value:1", "property": "priority-array", "index": 16, "value": 19.0}])"));
    const std::string at = "127.0.0.1:" + port;
    const auto devices = json({"who-is"});
    ASSERT_TRUE(devices.is_array()) << devices;
    ASSERT_EQ(devices.size(), 1u) << devices;
    // Address and MAC are both the loopback address and port of the device on network 0.
    EXPECT_EQ(devices[0]["device"], kDevice);
    EXPECT_EQ(devices[0]["address"], at);
    EXPECT_EQ(devices[0]["network"], 0);
    EXPECT_EQ(devices[0]["mac"], at);
    EXPECT_EQ(devices[0]["segmentation"], "no-segmentation");

    // Failures are JSON too, with the exit status of the failure.
    const ToolRun missing = run_tool("bacnet", {"--json", "--port", port, "read", "av", "7", "units"},
                                     device_.dir.path(), 10s);
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(nlohmann::json::parse(missing.out, nullptr, false),
              nlohmann::json::parse(R"({"error": {"class": "object", "code": "unknown-object"}})"));
}

TEST_F(ServicesProcess, RandomAndTruncatedDatagramsLeaveItAnswering)
{
    // A fixed seed replays the same 5000 datagrams on every run.
    std::mt19937 rng(1714);
    BacBytes rp = {0x81, 0x0A, 0x00, 0x11, 0x01, 0x04, 0x00, 0x05, 0x01, 0x0C,
                   0x0C, 0x00, 0x80, 0x00, 0x01, 0x19, 0x55};
    for (int i = 0; i < 5000; ++i) {
        BacBytes d;
        switch (i % 3) {
        case 0:   // truncated request, BVLC length left as it was
            // rng() % size is always shorter than the whole request, from empty up to one octet
            // short, while the BVLC length field still states the full size.
            d.assign(rp.begin(), rp.begin() + static_cast<long>(rng() % rp.size()));
            break;
        case 1:   // valid BVLC and NPDU headers around random bytes
            d = {0x81, 0x0A, 0, 0, 0x01, 0x04};
            // The datagram is 6 to 45 octets long; the BVLC length octets are then set to that
            // size, so only the bytes after the headers are random.
            d.resize(6 + rng() % 40);
            for (std::size_t k = 6; k < d.size(); ++k)
                d[k] = static_cast<std::uint8_t>(rng());
            d[2] = static_cast<std::uint8_t>(d.size() >> 8);
            d[3] = static_cast<std::uint8_t>(d.size());
            break;
        default:   // anything
            // From 0 to 63 random octets with no header at all.
            d.resize(rng() % 64);
            for (auto& b : d)
                b = static_cast<std::uint8_t>(rng());
            break;
        }
        client_.send_datagram(d);
        // Every 64 sends, replies are drained with 1 ms receives so the client's socket does not
        // fill with answers.
        if (i % 64 == 0)
            while (!client_.receive(1).empty()) {
            }
    }
    // Drains until 50 ms pass with nothing received, so the final read's reply is not confused
    // with an earlier one.
    while (!client_.receive(50).empty()) {
    }
    client_.timeout_ms = 5000;
    // A correct 19.0 after the flood shows the device still answers and no random datagram changed
    // the present value.
    EXPECT_FLOAT_EQ(real_of(client_.read_property(OBJECT_ANALOG_VALUE, 1, PROP_PRESENT_VALUE)), 19.0f);
}

}  // namespace
