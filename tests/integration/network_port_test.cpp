// Network Port objects over BACnet/IP: with the switch on, every property of
// both ports is read by RPM ALL and decodes cleanly in tshark; a written MS/TP
// network number waits as a pending change until activate-changes, then is
// routed by and saved. With the switch off the device lists what it always did.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "codec/bac_codec.h"
#include "controller_fixture.h"
#include "services/reinit.h"
#include "services/rpm.h"
#include "support/wireshark.h"

namespace {

using namespace klxtest;
using namespace std::chrono_literals;

constexpr std::uint32_t kMstpPort = 1;
constexpr std::uint32_t kIpPort = 4;

// Each test calls start before anything else, since the inherited client_, port_ and dir_ are used
// against the controller that start launches.
class NetworkPortProcess : public ControllerProcess {
protected:
    void start(bool on)
    {
        // With on the extensions object reads {"reinitialize": true, "network_port": true}; with
        // off only reinitialize stays. ReinitializeDevice is therefore enabled in both runs, so a
        // refused activate-changes with the switch off comes from the port switch, not from
        // reinitialize. The 2001 here is the network number the tests read back and later replace.
        ControllerProcess::start(std::string(R"("mstp_conf": {"mstp_net": 2001}, "extensions": {"reinitialize": true)") +
                                     (on ? R"(, "network_port": true)" : "") + "}, ",
                                 test_program("retained_av.qil"));
    }

    // (property, is_error) of every result of an RPM ALL of the object.
    std::vector<std::pair<std::uint32_t, bool>> rpm_all(BACNET_OBJECT_TYPE type, std::uint32_t instance)
    {
        // Collects into this vector through the decoder's context pointer. If the reply is not an
        // ack or fails to decode, the failure is recorded and whatever was decoded so far is still
        // returned.
        std::vector<std::pair<std::uint32_t, bool>> out;
        const BacReply reply = client_.read_property_multiple(type, instance, {{PROP_ALL, BACNET_ARRAY_ALL}});
        EXPECT_EQ(reply.kind, BacReply::ComplexAck) << bacnet_reply_text(reply);
        EXPECT_GT(rpm_ack_decode_service_request(
                      reply.service_data.data(), static_cast<unsigned>(reply.service_data.size()),
                      [](const BACNET_RPM_ACK_ELEMENT* el, void* ctx) {
                          // A captureless lambda converts to the plain callback pointer the
                          // decoder expects; ctx is &out, cast back here.
                          static_cast<std::vector<std::pair<std::uint32_t, bool>>*>(ctx)->emplace_back(el->property,
                                                                                                     el->is_error);
                      },
                      &out),
                  0);
        return out;
    }

    BacReply reinit(BACNET_REINITIALIZED_STATE state)
    {
        // 64 bytes holds the whole request: a short password plus the state and its tags.
        std::uint8_t b[64];
        BACNET_CHARACTER_STRING pw{};
        (void)characterstring_init_ansi(&pw, "quendral");
        // Invoke id 0 is only a placeholder: the first 4 bytes of the encoded APDU are the
        // confirmed-request header, which is cut off on the next line.
        const int n = reinit_encode_apdu(b, 0, state, &pw);
        // Only the service data from byte 4 to n is sent, and client_.request builds its own
        // confirmed-request header around it.
        return client_.request(SERVICE_CONFIRMED_REINITIALIZE_DEVICE, BacBytes(b + 4, b + n));
    }

    void expect_clean_capture(const char* what)
    {
        // GTEST_SKIP only returns from this helper, so each test calls it last and the checks
        // before it still count.
        if (!klx::test::wireshark_available())
            GTEST_SKIP() << "tshark not installed";
        // Checks every packet this client received during the test, not only the last reply.
        const auto report = klx::test::wireshark_check_bip(client_.received());
        EXPECT_TRUE(report.ok) << report.problems;
        // `what` must appear somewhere in tshark's decode, which proves the service or object type
        // was recognised.
        EXPECT_NE(report.decode.find(what), std::string::npos) << report.decode;
    }
};

TEST_F(NetworkPortProcess, EveryPropertyOfBothPortsIsReadByRpmAllAndDecodes)
{
    start(true);
    // 56 is the Network Port object type, so "(56, 1)" and "(56, 4)" are the two ports in the
    // Device's object list.
    const std::string list = read_text(OBJECT_DEVICE, BACNET_MAX_INSTANCE, PROP_OBJECT_LIST);
    EXPECT_NE(list.find("(56, 1)"), std::string::npos) << list;
    EXPECT_NE(list.find("(56, 4)"), std::string::npos) << list;

    struct Case {
        std::uint32_t instance;
        std::size_t properties;   // 13 required (Property_List among them) and the port's own
        std::vector<std::uint32_t> must;
    } cases[] = {
        {kMstpPort, 13 + 4, {PROP_MAC_ADDRESS, PROP_LINK_SPEED, PROP_MAX_MASTER, PROP_MAX_INFO_FRAMES}},
        {kIpPort, 13 + 10,
         {PROP_IP_ADDRESS, PROP_IP_SUBNET_MASK, PROP_BACNET_IP_UDP_PORT, PROP_BBMD_BROADCAST_DISTRIBUTION_TABLE,
          PROP_BBMD_FOREIGN_DEVICE_TABLE}},
    };
    // The expected counts are exact: 17 for the MS/TP port and 23 for the IP port. An extra
    // property fails the test as surely as a missing one.
    for (const Case& c : cases) {
        const auto all = rpm_all(OBJECT_NETWORK_PORT, c.instance);
        EXPECT_EQ(all.size(), c.properties) << c.instance;
        for (const auto& [property, is_error] : all)
            EXPECT_FALSE(is_error) << "port " << c.instance << " property " << property;
        // The pair (property, false) must match exactly, so a must-have property that is answered
        // with an error also fails.
        for (std::uint32_t property : c.must)
            EXPECT_NE(std::find(all.begin(), all.end(), std::make_pair(property, false)), all.end())
                << "port " << c.instance << " property " << property;
    }
    // 2001 is the mstp_net that start put in the configuration.
    EXPECT_EQ(read_text(OBJECT_NETWORK_PORT, kMstpPort, PROP_NETWORK_NUMBER), "2001");
    // The IP port must report the UDP port the fixture's client talks to.
    EXPECT_EQ(read_text(OBJECT_NETWORK_PORT, kIpPort, PROP_BACNET_IP_UDP_PORT), std::to_string(port_));
    EXPECT_EQ(read_text(OBJECT_NETWORK_PORT, kMstpPort, PROP_MAX_APDU_LENGTH_ACCEPTED), "480");
    // A property the port does not have is refused, not answered empty.
    EXPECT_EQ(read_text(OBJECT_NETWORK_PORT, kMstpPort, PROP_IP_ADDRESS), "error property unknown-property");
    // The tool lists both ports with their properties; a device without ports is an error.
    const ToolRun tool = run_tool("bacnet", {"--port", std::to_string(port_), "ports", "999"}, dir_.path());
    EXPECT_EQ(tool.status, 0) << tool.err;
    for (const char* part : {"network-port:1\n", "network-port:4\n", "network-type: mstp", "network-type: ipv4",
                             "network-number: 2001", "max-master:", "bacnet-ip-udp-port: " })
        EXPECT_NE(tool.out.find(part), std::string::npos) << part << "\n" << tool.out;
    // A non-numeric argument must give a non-zero status too.
    EXPECT_NE(run_tool("bacnet", {"--port", std::to_string(port_), "ports", "x"}, dir_.path()).status, 0);
    expect_clean_capture("network-port");
}

TEST_F(NetworkPortProcess, WrittenMstpNetworkNumberWaitsForActivateChangesAndIsSaved)
{
    start(true);
    BacBytes value;
    // The "u:" prefix makes the value an unsigned integer. The bad cases below use other prefixes
    // to get other data types.
    ASSERT_TRUE(bacnet_parse_value("u:2002", &value));
    const BacReply w = client_.write_property(OBJECT_NETWORK_PORT, kMstpPort, PROP_NETWORK_NUMBER, value);
    ASSERT_EQ(w.kind, BacReply::SimpleAck) << bacnet_reply_text(w);
    // Only the written port becomes pending; the IP port, untouched, stays "false".
    EXPECT_EQ(read_text(OBJECT_NETWORK_PORT, kMstpPort, PROP_CHANGES_PENDING), "true");
    EXPECT_EQ(read_text(OBJECT_NETWORK_PORT, kIpPort, PROP_CHANGES_PENDING), "false");
    // Not in effect yet: the file still has the old number.
    EXPECT_NE(dir_.read("configuration.json").find("2001"), std::string::npos);
    // The whole file is searched, so 2002 must not appear anywhere in it before activation.
    EXPECT_EQ(dir_.read("configuration.json").find("2002"), std::string::npos);

    // Refused values change nothing.
    struct Bad {
        BACNET_PROPERTY_ID property;
        const char* value;
        const char* error;
    } bad[] = {
        {PROP_NETWORK_NUMBER, "u:65535", "error property value-out-of-range"},
        {PROP_NETWORK_NUMBER, "r:5", "error property invalid-data-type"},
        {PROP_MAX_MASTER, "u:128", "error property value-out-of-range"},
        {PROP_LINK_SPEED, "r:12345", "error property value-out-of-range"},
        {PROP_NETWORK_TYPE, "e:5", "error property write-access-denied"},
    };
    // Each bad write comes between the good write and activation. After activation the number read
    // is 2002, so none of the refused values replaced the pending one.
    for (const Bad& b : bad) {
        BacBytes v;
        ASSERT_TRUE(bacnet_parse_value(b.value, &v));
        EXPECT_EQ(bacnet_reply_text(client_.write_property(OBJECT_NETWORK_PORT, kMstpPort, b.property, v)), b.error)
            << b.property << " " << b.value;
    }

    EXPECT_EQ(reinit(BACNET_REINIT_ACTIVATE_CHANGES).kind, BacReply::SimpleAck);
    // After activate-changes the pending flag must turn false before the new number is read.
    EXPECT_TRUE(becomes(OBJECT_NETWORK_PORT, kMstpPort, PROP_CHANGES_PENDING, "false"));
    EXPECT_EQ(read_text(OBJECT_NETWORK_PORT, kMstpPort, PROP_NETWORK_NUMBER), "2002");
    const std::string saved = dir_.read("configuration.json");
    // The match includes the exact spacing, so it depends on how the controller formats the saved
    // file.
    EXPECT_NE(saved.find("\"mstp_net\": 2002"), std::string::npos) << saved;
    expect_clean_capture("reinitializeDevice");
}

// One BACnetBDTEntry as a client writes it: host given by an IPv4 address, or by name.
BacBytes bdt_entry(std::array<std::uint8_t, 4> address, std::uint16_t port, std::array<std::uint8_t, 4> mask)
{
    BacBytes e = {0x0E, 0x0E, 0x1C};
    e.insert(e.end(), address.begin(), address.end());
    // The port goes in high byte first, e.g. 47809 = 0xBAC1 becomes 0xBA, 0xC1.
    e.insert(e.end(), {0x0F, 0x1A, static_cast<std::uint8_t>(port >> 8), static_cast<std::uint8_t>(port), 0x0F, 0x1C});
    e.insert(e.end(), mask.begin(), mask.end());
    return e;
}

TEST_F(NetworkPortProcess, WrittenBdtWaitsForActivateChangesThenIsInForceAndSaved)
{
    start(true);
    // Two entries are simply concatenated into one table value.
    BacBytes table = bdt_entry({10, 1, 2, 3}, 47809, {255, 255, 255, 0});
    const BacBytes second = bdt_entry({127, 0, 0, 2}, 47808, {255, 255, 255, 255});
    table.insert(table.end(), second.begin(), second.end());
    const BacReply w = client_.write_property(OBJECT_NETWORK_PORT, kIpPort, PROP_BBMD_BROADCAST_DISTRIBUTION_TABLE, table);
    ASSERT_EQ(w.kind, BacReply::SimpleAck) << bacnet_reply_text(w);
    EXPECT_EQ(read_text(OBJECT_NETWORK_PORT, kIpPort, PROP_CHANGES_PENDING), "true");
    EXPECT_EQ(read_text(OBJECT_NETWORK_PORT, kMstpPort, PROP_CHANGES_PENDING), "false");
    // Until activation the written address must not reach the saved configuration.
    EXPECT_EQ(dir_.read("configuration.json").find("10.1.2.3"), std::string::npos);

    // Refused tables change nothing: a host by name, a port past 65535, no mask.
    BacBytes named = {0x0E, 0x0E, 0x2D, 0x05, 0x00, 'h', 'o', 's', 't', 0x0F, 0x1A, 0xBA, 0xC0, 0x0F, 0x1C, 255, 255, 255, 255};
    BacBytes big_port = {0x0E, 0x0E, 0x1C, 10, 1, 2, 3, 0x0F, 0x1B, 0x01, 0x11, 0x70, 0x0F, 0x1C, 255, 255, 255, 0};
    BacBytes no_mask(second.begin(), second.end() - 5);
    for (const auto& [bad, error] : {std::pair{named, "error property value-out-of-range"},
                                     std::pair{big_port, "error property value-out-of-range"},
                                     std::pair{no_mask, "error property invalid-data-type"}})
        EXPECT_EQ(bacnet_reply_text(client_.write_property(OBJECT_NETWORK_PORT, kIpPort,
                                                           PROP_BBMD_BROADCAST_DISTRIBUTION_TABLE, bad)),
                  error);
    // The MS/TP port has no table.
    EXPECT_EQ(bacnet_reply_text(client_.write_property(OBJECT_NETWORK_PORT, kMstpPort,
                                                       PROP_BBMD_BROADCAST_DISTRIBUTION_TABLE, table)),
              "error property unknown-property");
    // The pending table as read back is captured before activation, so the table in force can be
    // compared with it afterwards.
    const std::string pending = read_text(OBJECT_NETWORK_PORT, kIpPort, PROP_BBMD_BROADCAST_DISTRIBUTION_TABLE);

    EXPECT_EQ(reinit(BACNET_REINIT_ACTIVATE_CHANGES).kind, BacReply::SimpleAck);
    EXPECT_TRUE(becomes(OBJECT_NETWORK_PORT, kIpPort, PROP_CHANGES_PENDING, "false"));
    // The table in force is the one written, read the same as while it waited.
    EXPECT_EQ(read_text(OBJECT_NETWORK_PORT, kIpPort, PROP_BBMD_BROADCAST_DISTRIBUTION_TABLE), pending);
    const std::string saved = dir_.read("configuration.json");
    EXPECT_NE(saved.find("\"10.1.2.3\""), std::string::npos) << saved;
    EXPECT_NE(saved.find("\"255.255.255.0\""), std::string::npos) << saved;
    EXPECT_NE(saved.find("47809"), std::string::npos) << saved;
    // Activation must also write a non-empty BACnet_BDT_table file in the run directory.
    EXPECT_FALSE(dir_.read("BACnet_BDT_table").empty());
    expect_clean_capture("writeProperty");
}

TEST_F(NetworkPortProcess, WhoHasFindsThePortsByNameAndById)
{
    start(true);
    std::string name = read_text(OBJECT_NETWORK_PORT, kIpPort, PROP_OBJECT_NAME);
    ASSERT_GT(name.size(), 2u);
    // For example, a read value of "\"port\"" becomes port.
    name = name.substr(1, name.size() - 2);   // without the quotes
    const auto who_has = [&](std::vector<std::string> what) {
        // The options are put before the search terms, so each call passes only what to look for.
        what.insert(what.begin(), {"--json", "--port", std::to_string(port_), "--timeout", "1500", "who-has"});
        const ToolRun r = run_tool("bacnet", what, dir_.path());
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        // Parsing without exceptions turns output that is not JSON into a discarded value. That
        // value is not an array, so the ASSERT below fails instead of the test throwing.
        return nlohmann::json::parse(r.out, nullptr, false);
    };
    const auto by_name = who_has({name});
    // Exactly one answer is required; the name of port 4 must not also match another object.
    ASSERT_TRUE(by_name.is_array() && by_name.size() == 1) << by_name;
    EXPECT_EQ(by_name[0]["object"], "network-port:4");
    EXPECT_EQ(by_name[0]["name"], name);
    // Search by object type and instance instead of by name.
    const auto by_id = who_has({"network-port", "1"});
    ASSERT_TRUE(by_id.is_array() && by_id.size() == 1) << by_id;
    EXPECT_EQ(by_id[0]["object"], "network-port:1");
}

TEST_F(NetworkPortProcess, SwitchedOffTheDeviceListsNoPortAndRefusesActivateChanges)
{
    start(false);
    const std::string list = read_text(OBJECT_DEVICE, BACNET_MAX_INSTANCE, PROP_OBJECT_LIST);
    // No object of type 56 may appear with any instance.
    EXPECT_EQ(list.find("(56, "), std::string::npos) << list;
    EXPECT_EQ(read_text(OBJECT_NETWORK_PORT, kMstpPort, PROP_OBJECT_NAME), "error object unknown-object");
    const ToolRun tool = run_tool("bacnet", {"--port", std::to_string(port_), "ports", "999"}, dir_.path());
    EXPECT_NE(tool.status, 0);
    EXPECT_NE(tool.err.find("no network-port object"), std::string::npos) << tool.err;
    // Bit 56 of the supported object types stays clear.
    const std::string types = read_text(OBJECT_DEVICE, BACNET_MAX_INSTANCE, PROP_PROTOCOL_OBJECT_TYPES_SUPPORTED);
    // The length check comes first, so indexing position 56 stays inside the string.
    ASSERT_GT(types.size(), 56u) << types;
    EXPECT_EQ(types[56], '0') << types;
    // The reinitialize extension is still on here, so only the port switch makes this refusal.
    EXPECT_EQ(bacnet_reply_text(reinit(BACNET_REINIT_ACTIVATE_CHANGES)),
              "error services optional-functionality-not-supported");
}

}  // namespace
