// Network Port objects: present only with the switch, writes checked and kept
// pending, activation through the parameter setters in an order that lets a
// MAC and a Max_Master move past each other, and the array properties.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <vector>

#include "codec/bacapp.h"
#include "net/bvlc.h"
#include "net/dlmstp.h"
#include "objects/network_port.h"
#include "objects_fixture.h"
#include "settings/configuration.h"
#include "settings/device_params.h"

namespace {

// kMstp and kIp are the instance numbers the two Network Port objects answer to while the switch
// is on; instance 2 lies between them and is not a port, as the first test checks.
constexpr std::uint32_t kMstp = 1;
constexpr std::uint32_t kIp = 4;

// Each test starts from a fresh device parameter record, made by Device_Init in the fixture's
// temporary directory, with the network-port extension turned on. TearDown turns the extension off
// again before the base teardown runs.
class NetworkPortTest : public ObjectsTest {
protected:
    void SetUp() override
    {
        ObjectsTest::SetUp();
        Device_Init(nullptr);   // fresh parameter record in the temporary working dir
        // The port objects exist only while this configuration flag is set. It must be set after
        // Device_Init so the tests see both ports.
        switch_on(true);
    }
    void TearDown() override
    {
        // Undoes SetUp's switch_on(true) before the base fixture restores the directory and state.
        switch_on(false);
        ObjectsTest::TearDown();
    }
    // conf_change is given an editor for BOARD_CONFIGURATION, and only the network_port extension
    // flag is changed.
    static void switch_on(bool on) { conf_change([&](BOARD_CONFIGURATION& c) { c.bacnet_conf.extensions.network_port = on; }); }

    // Builds a fresh request on every call, aimed at the fixture's buffer_ with its full size. It
    // returns the encoded length, or BACNET_STATUS_ERROR with rp_.error_code set, which the tests
    // check after the call. With the default BACNET_ARRAY_ALL the whole property is read.
    int read(std::uint32_t instance, BACNET_PROPERTY_ID property, std::uint32_t index = BACNET_ARRAY_ALL)
    {
        rp_ = BACNET_READ_PROPERTY_DATA{};
        rp_.object_type = OBJECT_NETWORK_PORT;
        rp_.object_instance = instance;
        rp_.object_property = property;
        rp_.array_index = index;
        rp_.application_data = buffer_;
        rp_.application_data_len = sizeof buffer_;
        return Network_Port_Read_Property(&rp_);
    }
    // Decodes only the first application value of the reply. For index 0 of an array property this
    // value is the element count. A failed read records a test failure but still returns the
    // zeroed value, so the test goes on.
    BACNET_APPLICATION_DATA_VALUE value_of(std::uint32_t instance, BACNET_PROPERTY_ID property,
                                           std::uint32_t index = BACNET_ARRAY_ALL)
    {
        BACNET_APPLICATION_DATA_VALUE v{};
        const int len = read(instance, property, index);
        EXPECT_GT(len, 0) << property;
        if (len > 0) {
            EXPECT_GT(bacapp_decode_application_data(buffer_, static_cast<std::uint32_t>(len), &v), 0);
        }
        return v;
    }
    // Encodes a single application value into wp_ and always addresses the whole property. wp_
    // stays in the fixture so the caller can print or compare error_code after a refusal.
    bool write(std::uint32_t instance, BACNET_PROPERTY_ID property, const BACNET_APPLICATION_DATA_VALUE& v)
    {
        wp_ = BACNET_WRITE_PROPERTY_DATA{};
        wp_.object_type = OBJECT_NETWORK_PORT;
        wp_.object_instance = instance;
        wp_.object_property = property;
        wp_.array_index = BACNET_ARRAY_ALL;
        wp_.application_data_len = bacapp_encode_application_data(wp_.application_data, &v);
        return Network_Port_Write_Property(&wp_);
    }
    static BACNET_APPLICATION_DATA_VALUE unsigned_value(std::uint32_t n)
    {
        BACNET_APPLICATION_DATA_VALUE v{};
        v.tag = BACNET_APPLICATION_TAG_UNSIGNED_INT;
        v.type.Unsigned_Int = n;
        return v;
    }
    // Builds a one-octet octet string, which is the MAC form of the MS/TP port. The IP port's MAC
    // reads back as six octets and refuses this value.
    static BACNET_APPLICATION_DATA_VALUE mac_value(std::uint8_t mac)
    {
        BACNET_APPLICATION_DATA_VALUE v{};
        v.tag = BACNET_APPLICATION_TAG_OCTET_STRING;
        EXPECT_TRUE(octetstring_init(&v.type.Octet_String, &mac, 1));
        return v;
    }

    std::uint8_t buffer_[MAX_APDU] = {};
    BACNET_READ_PROPERTY_DATA rp_{};
    BACNET_WRITE_PROPERTY_DATA wp_{};
};

// With the switch on there are exactly two ports. Turning it off removes both from the device's
// object list, so the list count falls by exactly 2, and a read then answers unknown object.
TEST_F(NetworkPortTest, OnePortObjectPerRowOnlyWithTheSwitch)
{
    const unsigned with = Objects_Object_List_Count();
    EXPECT_EQ(Network_Port_Count(), 2u);
    EXPECT_TRUE(Network_Port_Valid_Instance(kMstp));
    EXPECT_TRUE(Network_Port_Valid_Instance(kIp));
    EXPECT_FALSE(Network_Port_Valid_Instance(2));
    switch_on(false);
    EXPECT_EQ(Network_Port_Count(), 0u);
    EXPECT_FALSE(Network_Port_Valid_Instance(kMstp));
    EXPECT_EQ(Objects_Object_List_Count(), with - 2);
    EXPECT_EQ(read(kMstp, PROP_OBJECT_NAME), BACNET_STATUS_ERROR);
    EXPECT_EQ(rp_.error_code, ERROR_CODE_UNKNOWN_OBJECT);
}

TEST_F(NetworkPortTest, ArrayPropertiesAndIndexesOnScalars)
{
    // Index 0 of Property_List is its length: 13 entries for the MS/TP port and 19 for the IP
    // port. Index 1 is the first entry, Status_Flags, and index 14 is one past the MS/TP end.
    EXPECT_EQ(value_of(kMstp, PROP_PROPERTY_LIST, 0).type.Unsigned_Int, 13u);
    EXPECT_EQ(value_of(kIp, PROP_PROPERTY_LIST, 0).type.Unsigned_Int, 19u);
    EXPECT_EQ(value_of(kMstp, PROP_PROPERTY_LIST, 1).type.Enumerated, static_cast<std::uint32_t>(PROP_STATUS_FLAGS));
    EXPECT_EQ(read(kMstp, PROP_PROPERTY_LIST, 14), BACNET_STATUS_ERROR);
    EXPECT_EQ(rp_.error_code, ERROR_CODE_INVALID_ARRAY_INDEX);
    // The IP port's DNS server array is empty, so index 0 gives a count of 0.
    EXPECT_EQ(value_of(kIp, PROP_IP_DNS_SERVER, 0).type.Unsigned_Int, 0u);
    // Network_Number is a scalar, so any index other than BACNET_ARRAY_ALL is refused as not an
    // array.
    EXPECT_EQ(read(kMstp, PROP_NETWORK_NUMBER, 1), BACNET_STATUS_ERROR);
    EXPECT_EQ(rp_.error_code, ERROR_CODE_PROPERTY_IS_NOT_AN_ARRAY);
    // The MAC length follows the data link: six octets on IP and one octet on MS/TP.
    EXPECT_EQ(value_of(kIp, PROP_MAC_ADDRESS).type.Octet_String.length, 6u);
    EXPECT_EQ(value_of(kMstp, PROP_MAC_ADDRESS).type.Octet_String.length, 1u);
}

// MAC and Max_Master pass each other: raising the MAC above the old
// Max_Master, or lowering Max_Master below the old MAC, is taken whole.
TEST_F(NetworkPortTest, MacAndMaxMasterActivateTogetherWhicheverWayTheyMove)
{
    // In each case MAC and Max_Master cross each other. Case 1 writes Max_Master 60 first, and
    // then MAC 50 passes against the pending 60 rather than the applied 10. Case 2 writes MAC 3
    // first, and then Max_Master 10 passes against the pending 3 rather than the applied 20.
    struct Case {
        std::uint8_t mac, max_master;          // before
        std::uint8_t new_mac, new_max_master;  // written; each checked against the other's pending value
        bool mac_first;
    } cases[] = {{5, 10, 50, 60, false}, {20, 30, 3, 10, true}};
    for (const Case& c : cases) {
        // Max_Master is first raised to 127 so that any case MAC is accepted whatever the previous
        // pass left. For example, pass 2 starts at MAC 50 and Max_Master 60. Setting Max_Master 30
        // directly would fall below MAC 50, so MAC 20 is set under the 127 ceiling before
        // Max_Master drops to 30.
        ASSERT_TRUE(dlmstp_set_max_master(127));
        ASSERT_TRUE(dlmstp_set_mac_address(c.mac));
        ASSERT_TRUE(dlmstp_set_max_master(c.max_master));
        for (int step = 0; step < 2; ++step) {
            // Step 0 writes the MAC when mac_first is set, and otherwise Max_Master; step 1 writes
            // the other one.
            if ((step == 0) == c.mac_first)
                ASSERT_TRUE(write(kMstp, PROP_MAC_ADDRESS, mac_value(c.new_mac))) << wp_.error_code;
            else
                ASSERT_TRUE(write(kMstp, PROP_MAX_MASTER, unsigned_value(c.new_max_master))) << wp_.error_code;
        }
        // Only the written MS/TP port reports pending changes; the IP port stays clean.
        EXPECT_TRUE(value_of(kMstp, PROP_CHANGES_PENDING).type.Boolean);
        EXPECT_FALSE(value_of(kIp, PROP_CHANGES_PENDING).type.Boolean);
        EXPECT_EQ(dlmstp_mac_address(), c.mac);   // nothing applied yet
        // Activation applies MAC and Max_Master together. It also stores the new MAC in the
        // general parameter data, as the last check shows.
        EXPECT_TRUE(Network_Port_Activate_Changes());
        EXPECT_FALSE(Network_Port_Changes_Pending());
        EXPECT_EQ(dlmstp_mac_address(), c.new_mac);
        EXPECT_EQ(dlmstp_max_master(), c.new_max_master);
        EXPECT_EQ(dGetGeneralData().bacnet_mac, c.new_mac);
    }
}

// Max_Master 40 is set before MAC 30 so the MAC fits under it. Every case must be refused with its
// own error code, and none of the refused writes may leave a pending change.
TEST_F(NetworkPortTest, RefusedWritesLeaveNothingPending)
{
    ASSERT_TRUE(dlmstp_set_max_master(40));
    ASSERT_TRUE(dlmstp_set_mac_address(30));
    BACNET_APPLICATION_DATA_VALUE nan_speed{};
    nan_speed.tag = BACNET_APPLICATION_TAG_REAL;
    // A baud value with a fraction, 38400.5, is expected to be refused as out of range.
    nan_speed.type.Real = 38400.5f;
    struct Case {
        std::uint32_t instance;
        BACNET_PROPERTY_ID property;
        BACNET_APPLICATION_DATA_VALUE value;
        BACNET_ERROR_CODE error;
    } cases[] = {
        {kMstp, PROP_MAC_ADDRESS, mac_value(41), ERROR_CODE_VALUE_OUT_OF_RANGE},       // above max master
        {kMstp, PROP_MAX_MASTER, unsigned_value(29), ERROR_CODE_VALUE_OUT_OF_RANGE},   // below the MAC
        {kMstp, PROP_MAX_INFO_FRAMES, unsigned_value(0), ERROR_CODE_VALUE_OUT_OF_RANGE},
        {kMstp, PROP_LINK_SPEED, nan_speed, ERROR_CODE_VALUE_OUT_OF_RANGE},
        {kMstp, PROP_NETWORK_NUMBER, mac_value(1), ERROR_CODE_INVALID_DATA_TYPE},
        {kIp, PROP_NETWORK_NUMBER, unsigned_value(65535), ERROR_CODE_VALUE_OUT_OF_RANGE},
        {kIp, PROP_MAC_ADDRESS, mac_value(1), ERROR_CODE_WRITE_ACCESS_DENIED},
        {kIp, PROP_MAX_MASTER, unsigned_value(5), ERROR_CODE_UNKNOWN_PROPERTY},
    };
    // Each write is refused, and error_code is compared per case. The labels print which object
    // and property failed.
    for (const Case& c : cases) {
        EXPECT_FALSE(write(c.instance, c.property, c.value)) << c.instance << " " << c.property;
        EXPECT_EQ(wp_.error_code, c.error) << c.instance << " " << c.property;
    }
    // After eight refusals nothing is pending, so a later activation would change nothing.
    EXPECT_FALSE(Network_Port_Changes_Pending());
}

// A written IP network number reads back at once from the pending value. The router and the saved
// general data take it only when activation runs.
TEST_F(NetworkPortTest, IpNetworkNumberIsSavedOnActivation)
{
    ASSERT_TRUE(write(kIp, PROP_NETWORK_NUMBER, unsigned_value(7)));
    EXPECT_EQ(value_of(kIp, PROP_NETWORK_NUMBER).type.Unsigned_Int, 7u);   // the pending value shows
    // Shows that the write alone left the router's IP network untouched.
    EXPECT_NE(router_getIpNet(), 7u);
    EXPECT_TRUE(Network_Port_Activate_Changes());
    EXPECT_EQ(router_getIpNet(), 7u);
    EXPECT_EQ(dGetGeneralData().ip_net, 7u);
}

// A written BDT waits whole, then replaces the table in force and is saved as
// Write-BDT saves it; a wrong entry anywhere refuses the whole list.
TEST_F(NetworkPortTest, WrittenBdtReplacesTheTableOnActivation)
{
    // entry(last, port) returns the encoded bytes of one table entry. Only the last address octet
    // and the port vary; the port is split into a high byte and then a low byte. The other bytes
    // are fixed, so every entry has the same length.
    const auto entry = [](std::uint8_t last, std::uint16_t port) {
        return std::vector<std::uint8_t>{0x0E, 0x0E, 0x1C, 10, 0, 0, last, 0x0F, 0x1A,
                                         static_cast<std::uint8_t>(port >> 8), static_cast<std::uint8_t>(port),
                                         0x0F, 0x1C, 255, 255, 255, 0};
    };
    // Copies raw bytes instead of encoding one application value, because the table is a list of
    // entries. An empty vector gives a zero length.
    const auto write_bdt = [&](std::vector<std::uint8_t> bytes) {
        wp_ = BACNET_WRITE_PROPERTY_DATA{};
        wp_.object_type = OBJECT_NETWORK_PORT;
        wp_.object_instance = kIp;
        wp_.object_property = PROP_BBMD_BROADCAST_DISTRIBUTION_TABLE;
        wp_.array_index = BACNET_ARRAY_ALL;
        std::copy(bytes.begin(), bytes.end(), wp_.application_data);
        wp_.application_data_len = static_cast<int>(bytes.size());
        return Network_Port_Write_Property(&wp_);
    };
    std::vector<std::uint8_t> two = entry(1, 47808);
    const auto second = entry(2, 47809);
    two.insert(two.end(), second.begin(), second.end());

    // Both entries have the same length, so second.size() + 2 indexes the third byte of the second
    // entry.
    std::vector<std::uint8_t> named = two;
    named[second.size() + 2] = 0x2C;   // the second host by name: not an address this BBMD can forward to
    // A 6-octet "address" (its length in the octet after the tag).
    const std::vector<std::uint8_t> six_octets = {0x0E, 0x0E, 0x1D, 6, 10, 0, 0, 3, 0, 0, 0x0F, 0x1A, 0xBA, 0xC0,
                                                  0x0F, 0x1C, 255, 255, 255, 0};
    // Each bad list must be refused with its code. A list one byte short, or a value that is not a
    // table, is a data-type error. An entry whose form is unusable is out of range.
    struct Bad {
        std::vector<std::uint8_t> bytes;
        BACNET_ERROR_CODE error;
    } bad[] = {
        {named, ERROR_CODE_VALUE_OUT_OF_RANGE},
        {six_octets, ERROR_CODE_VALUE_OUT_OF_RANGE},
        {std::vector<std::uint8_t>(two.begin(), two.end() - 1), ERROR_CODE_INVALID_DATA_TYPE},
        {{0x21, 0x05}, ERROR_CODE_INVALID_DATA_TYPE},
    };
    for (const Bad& b : bad) {
        EXPECT_FALSE(write_bdt(b.bytes));
        EXPECT_EQ(wp_.error_code, b.error);
    }
    // None of the refused lists leaves anything pending.
    EXPECT_FALSE(Network_Port_Changes_Pending());

    ASSERT_TRUE(write_bdt(two)) << wp_.error_code;
    EXPECT_TRUE(value_of(kIp, PROP_CHANGES_PENDING).type.Boolean);
    BBMD_TABLE_ENTRY table[MAX_BBMD_ENTRIES] = {};
    // The accepted list waits as a pending change, so the table in force is still empty.
    EXPECT_EQ(bvlc_get_bdt_local(table), 0) << "not in force before activation";
    // A read returns the pending table byte for byte, with the same length that was written.
    ASSERT_EQ(read(kIp, PROP_BBMD_BROADCAST_DISTRIBUTION_TABLE), static_cast<int>(two.size()));
    EXPECT_EQ(std::vector<std::uint8_t>(buffer_, buffer_ + two.size()), two) << "the pending table reads back";

    EXPECT_TRUE(Network_Port_Activate_Changes());
    // After activation both entries are in force. table[1] holds entry(2, 47809), and its fields
    // are kept in network byte order.
    ASSERT_EQ(bvlc_get_bdt_local(table), 2);
    EXPECT_EQ(ntohs(table[1].dest_port), 47809);
    EXPECT_EQ(table[1].dest_address.s_addr, htonl(0x0A000002));
    EXPECT_EQ(table[1].broadcast_mask.s_addr, htonl(0xFFFFFF00));
    EXPECT_EQ(read(kIp, PROP_BBMD_BROADCAST_DISTRIBUTION_TABLE), static_cast<int>(two.size()));
    // Activation also writes the table file in the working directory, as Write-BDT does.
    EXPECT_TRUE(std::filesystem::exists(BVLC_BDT_FILE));
    // An empty list empties the table.
    ASSERT_TRUE(write_bdt({}));
    // An empty pending list also needs activation before the table in force becomes empty.
    EXPECT_TRUE(Network_Port_Activate_Changes());
    EXPECT_EQ(bvlc_get_bdt_local(table), 0);
}

}  // namespace
