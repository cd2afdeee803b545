// Device object: every property on read, the write paths with their errors,
// the array properties and their size limit, persistence of instance and name,
// the clock properties and the operating mode.

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <iterator>
#include <string>
#include <vector>

#include "services/apdu.h"
#include "net/dlmstp.h"
#include "codec/bacapp.h"
#include "unit/objects/objects_fixture.h"
#include "runtime/wiring.h"
#include "platform/equipment.h"
#include "settings/configuration.h"
#include "settings/device_params.h"
#include "platform/mailbox.h"
#include "support/fake_clock.h"
#include "support/full_fs.h"
#include "support/wireshark.h"

namespace {

using Value = BACNET_APPLICATION_DATA_VALUE;

// The serial number a Device reads when the equipment file sets none.
std::string host_machine_id()
{
    std::ifstream in(BSP_EQUIP_MACHINE_ID);
    std::string line;
    std::getline(in, line);
    return line;
}

// Fixture for Device tests. Each test starts with the services wired, no APDU handlers registered,
// an empty mailbox, operating mode 0, a freshly initialised Device and the database revision
// recorded, so every count in a test is relative to this state.
class DeviceTest : public ObjectsTest {
protected:
    void SetUp() override
    {
        ObjectsTest::SetUp();
        // The device reaches the address cache, the APDU settings and the
        // client requests through the services runtime wires.
        wire();
        // Clearing the handlers keeps a handler registered by an earlier test out of
        // Protocol_Services_Supported, where ServicesSupportedFollowTheRegisteredHandlers expects
        // bit 12 to start clear.
        apdu_handlers_clear();
        // Empties the mailbox so that OperatingModeIsPostedToTheMailbox counts only the messages
        // its own writes post.
        bactask_msg_init();
        // Set before Device_Init. The Selector_1 property reads back the current operating mode,
        // so ReadsEveryPropertyOfItsLists sets 4 and expects 4.
        Objects_OpMode_Set(0);
        Device_Init(nullptr);   // fresh parameter record in the temporary working dir
        // Baseline for revisions(). Any later instance or name change raises
        // Device_Database_Revision_Get above this value.
        revision_at_start_ = Device_Database_Revision_Get();
    }
    void TearDown() override
    {
        // Cleared again on the way out, so the handlers and messages of this test cannot reach the
        // next one in the same process.
        apdu_handlers_clear();
        bactask_msg_init();
        ObjectsTest::TearDown();
    }

    // Reads into `buffer`; result as Device_Read_Property gives it.
    int read(BACNET_PROPERTY_ID property, std::uint32_t index = BACNET_ARRAY_ALL, int capacity = MAX_APDU)
    {
        // Resetting the whole struct keeps the error class and code of the previous read from
        // passing an error check on this one.
        rp_ = BACNET_READ_PROPERTY_DATA{};
        rp_.object_type = OBJECT_DEVICE;
        // Asks for the current instance rather than a fixed number, so reads still reach the
        // Device after a test has changed its instance, for example to 65535.
        rp_.object_instance = Device_Instance_Number_Get();
        rp_.object_property = property;
        rp_.array_index = index;
        rp_.application_data = buffer_;
        // The capacity may be anything up to sizeof buffer_, which is DEVICE_MAX_SEGMENTED_BYTES.
        // Tests pass 0, 12, the default MAX_APDU and the segmented maximum to see how the Device
        // handles each limit.
        rp_.application_data_len = capacity;
        return Device_Read_Property(&rp_);
    }
    // First value of a successful read.
    Value read_value(BACNET_PROPERTY_ID property, std::uint32_t index = BACNET_ARRAY_ALL)
    {
        // Only the first element is decoded. A whole-array read such as Object_List yields its
        // first identifier, and an indexed read yields the one element asked for.
        Value value{};
        const int len = read(property, index);
        // EXPECT rather than ASSERT, so a failed read still returns the zeroed value and the test
        // goes on to report its later checks.
        EXPECT_GT(len, 0) << "property " << property;
        if (len > 0) {
            EXPECT_GT(bacapp_decode_application_data(buffer_, static_cast<std::uint32_t>(len), &value), 0);
        }
        return value;
    }

    // Encodes `value` into the request and returns Device_Write_Property's verdict. On a refusal
    // the error class and code stay in wp_ for the caller to check.
    bool write(BACNET_PROPERTY_ID property, const Value& value, std::uint32_t index = BACNET_ARRAY_ALL)
    {
        wp_ = BACNET_WRITE_PROPERTY_DATA{};
        wp_.object_type = OBJECT_DEVICE;
        wp_.object_instance = Device_Instance_Number_Get();
        wp_.object_property = property;
        wp_.array_index = index;
        // BACNET_MAX_PRIORITY is the lowest write priority, 16, which is also the default when
        // none is given.
        wp_.priority = BACNET_MAX_PRIORITY;
        wp_.application_data_len = bacapp_encode_application_data(wp_.application_data, &value);
        return Device_Write_Property(&wp_);
    }

    // Counts the revision bumps since SetUp. Refused writes must leave it at 0; one accepted
    // instance write plus one accepted name write give 2.
    std::uint32_t revisions() const { return Device_Database_Revision_Get() - revision_at_start_; }

    BACNET_READ_PROPERTY_DATA rp_{};
    BACNET_WRITE_PROPERTY_DATA wp_{};
    // Sized for the largest segmented answer, so a read with DEVICE_MAX_SEGMENTED_BYTES capacity
    // stays inside it.
    std::uint8_t buffer_[DEVICE_MAX_SEGMENTED_BYTES]{};
    // Local Date and Local Time reads follow this clock, and advance_ms moves it forward, as
    // LocalDateAndTimeWritesMoveTheSimulatedClock shows.
    FakeClock clock_;   // Monday 2026-01-05 12:00:00
    std::uint32_t revision_at_start_ = 0;
};

// Value builders. Each zeroes the whole value, then sets the tag and only the matching union
// member, because the encoder chooses what to write by the tag.
Value unsigned_value(std::uint32_t v)
{
    Value value{};
    value.tag = BACNET_APPLICATION_TAG_UNSIGNED_INT;
    value.type.Unsigned_Int = v;
    return value;
}
Value enumerated_value(std::uint32_t v)
{
    Value value{};
    value.tag = BACNET_APPLICATION_TAG_ENUMERATED;
    value.type.Enumerated = v;
    return value;
}
Value boolean_value(bool v)
{
    Value value{};
    value.tag = BACNET_APPLICATION_TAG_BOOLEAN;
    value.type.Boolean = v;
    return value;
}
Value real_value(float v)
{
    Value value{};
    value.tag = BACNET_APPLICATION_TAG_REAL;
    value.type.Real = v;
    return value;
}
// Builds an ANSI character string from the text's data and size, so the length comes from the
// std::string and not from a terminator.
Value text_value(const std::string& text)
{
    Value value{};
    value.tag = BACNET_APPLICATION_TAG_CHARACTER_STRING;
    // test text fits
    (void)characterstring_init(&value.type.Character_String, CHARACTER_ANSI_X34, text.data(), text.size());
    return value;
}
Value object_id_value(std::uint16_t type, std::uint32_t instance)
{
    Value value{};
    value.tag = BACNET_APPLICATION_TAG_OBJECT_ID;
    value.type.Object_Id = {type, instance};
    return value;
}
// The weekday is stored exactly as given and never computed from the date. Tests pass 7 for a
// Sunday and 255 for the unspecified date.
Value date_value(std::uint16_t year, std::uint8_t month, std::uint8_t day, std::uint8_t wday)
{
    Value value{};
    value.tag = BACNET_APPLICATION_TAG_DATE;
    value.type.Date = {year, month, day, wday};
    return value;
}
Value time_value(std::uint8_t hour, std::uint8_t min, std::uint8_t sec, std::uint8_t hundredths)
{
    Value value{};
    value.tag = BACNET_APPLICATION_TAG_TIME;
    value.type.Time = {hour, min, sec, hundredths};
    return value;
}

// Builds the text from the stored length, not from a terminator, so an empty Description or
// Tavrek-type item comes back as "".
std::string text_of(const Value& value)
{
    return std::string(value.type.Character_String.value, value.type.Character_String.length);
}

// --- Read ------------------------------------------------------------------------------

TEST_F(DeviceTest, ReadsEveryPropertyOfItsLists)
{
    // Mode 4 is set only to show that Selector_1 reports the mode in effect at read time, not the
    // SetUp value of 0.
    Objects_OpMode_Set(4);
    // Nothing stored yet: the stored items read as their defaults, and no
    // program is loaded. Only the serial number comes from the host.
    bsp_equipment_setAppSignature(false, 0);
    const std::string serial = host_machine_id();
    // One row per listed property. A tag of -1 expects the object / read-access-denied error, 0
    // expects an empty answer of length 0, and any other tag expects a decoded value with that tag
    // which then passes `check`.
    struct Case {
        BACNET_PROPERTY_ID property;
        int tag;   // -1: object / read-access-denied
        std::function<void(const Value&)> check;
    };
    // Each factory captures the expected value and returns the check for a row, so every row of
    // the table stays one line.
    const auto is_unsigned = [](std::uint32_t v) { return [v](const Value& x) { EXPECT_EQ(x.type.Unsigned_Int, v); }; };
    const auto is_enum = [](std::uint32_t v) { return [v](const Value& x) { EXPECT_EQ(x.type.Enumerated, v); }; };
    const auto is_text = [](std::string v) { return [v](const Value& x) { EXPECT_EQ(text_of(x), v); }; };
    const auto is_real = [](float v) { return [v](const Value& x) { EXPECT_FLOAT_EQ(x.type.Real, v); }; };
    // For values this test does not fix, such as the daylight-savings flag, only the tag is
    // compared.
    const auto any = [](const Value&) {};
    const std::vector<Case> cases = {
        {PROP_OBJECT_IDENTIFIER, BACNET_APPLICATION_TAG_OBJECT_ID,
         [](const Value& x) {
             EXPECT_EQ(x.type.Object_Id.type, OBJECT_DEVICE);
             EXPECT_EQ(x.type.Object_Id.instance, 1u);
         }},
        {PROP_OBJECT_NAME, BACNET_APPLICATION_TAG_CHARACTER_STRING, is_text("KLX 714 - TODO")},
        {PROP_OBJECT_TYPE, BACNET_APPLICATION_TAG_ENUMERATED, is_enum(OBJECT_DEVICE)},
        {PROP_SYSTEM_STATUS, BACNET_APPLICATION_TAG_ENUMERATED, is_enum(STATUS_OPERATIONAL)},
        {PROP_VENDOR_NAME, BACNET_APPLICATION_TAG_CHARACTER_STRING, is_text("Tavrek Group S.r.l.")},
        {PROP_VENDOR_IDENTIFIER, BACNET_APPLICATION_TAG_UNSIGNED_INT, is_unsigned(BACNET_VENDOR_ID)},
        {PROP_MODEL_NAME, BACNET_APPLICATION_TAG_CHARACTER_STRING, is_text("KLX 714")},
        // Version text, "_", no hardware item, then "_3.0".
        {PROP_FIRMWARE_REVISION, BACNET_APPLICATION_TAG_CHARACTER_STRING, is_text("1.1.0__3.0")},
        {PROP_APPLICATION_SOFTWARE_VERSION, BACNET_APPLICATION_TAG_CHARACTER_STRING, is_text("APPLESS")},
        {PROP_PROTOCOL_VERSION, BACNET_APPLICATION_TAG_UNSIGNED_INT, is_unsigned(1)},
        {PROP_PROTOCOL_REVISION, BACNET_APPLICATION_TAG_UNSIGNED_INT, is_unsigned(19)},
        {PROP_PROTOCOL_SERVICES_SUPPORTED, BACNET_APPLICATION_TAG_BIT_STRING,
         [](const Value& x) { EXPECT_EQ(x.type.Bit_String.bits_used, 44); }},
        {PROP_PROTOCOL_OBJECT_TYPES_SUPPORTED, BACNET_APPLICATION_TAG_BIT_STRING,
         [](const Value& x) {
             // Sixty bits are carried. The Device's own bit must be set whatever object table is
             // installed.
             EXPECT_EQ(x.type.Bit_String.bits_used, 60);
             EXPECT_TRUE(bitstring_bit(&x.type.Bit_String, OBJECT_DEVICE));
         }},
        {PROP_OBJECT_LIST, BACNET_APPLICATION_TAG_OBJECT_ID,
         [](const Value& x) { EXPECT_EQ(x.type.Object_Id.type, OBJECT_DEVICE); }},
        {PROP_MAX_APDU_LENGTH_ACCEPTED, BACNET_APPLICATION_TAG_UNSIGNED_INT, is_unsigned(1476)},
        {PROP_SEGMENTATION_SUPPORTED, BACNET_APPLICATION_TAG_ENUMERATED, is_enum(SEGMENTATION_NONE)},
        {PROP_APDU_TIMEOUT, BACNET_APPLICATION_TAG_UNSIGNED_INT, is_unsigned(10000)},
        {PROP_NUMBER_OF_APDU_RETRIES, BACNET_APPLICATION_TAG_UNSIGNED_INT, is_unsigned(3)},
        {PROP_DEVICE_ADDRESS_BINDING, 0, any},   // empty cache: no bytes
        {PROP_DATABASE_REVISION, BACNET_APPLICATION_TAG_UNSIGNED_INT, is_unsigned(0)},
        {PROP_PROPERTY_LIST, BACNET_APPLICATION_TAG_ENUMERATED, is_enum(PROP_SYSTEM_STATUS)},
        {PROP_DESCRIPTION, BACNET_APPLICATION_TAG_CHARACTER_STRING, is_text("")},
        {PROP_LOCAL_TIME, BACNET_APPLICATION_TAG_TIME,
         [](const Value& x) {
             EXPECT_EQ(x.type.Time.hour, 12);
             EXPECT_EQ(x.type.Time.min, 0);
             EXPECT_EQ(x.type.Time.hundredths, 0);
         }},
        {PROP_LOCAL_DATE, BACNET_APPLICATION_TAG_DATE,
         [](const Value& x) {
             EXPECT_EQ(x.type.Date.year, 2026);
             EXPECT_EQ(x.type.Date.month, 1);
             EXPECT_EQ(x.type.Date.day, 5);
             EXPECT_EQ(x.type.Date.wday, 1);   // Monday
         }},
        {PROP_DAYLIGHT_SAVINGS_STATUS, BACNET_APPLICATION_TAG_BOOLEAN, any},
        {PROP_SERIAL_NUMBER, BACNET_APPLICATION_TAG_CHARACTER_STRING, is_text(serial)},
        {PROP_SELECTOR_1, BACNET_APPLICATION_TAG_UNSIGNED_INT, is_unsigned(4)},
        {PROP_SELECTOR_2, BACNET_APPLICATION_TAG_UNSIGNED_INT, is_unsigned(0)},
        {PROP_PAR_INT4, BACNET_APPLICATION_TAG_BOOLEAN, [](const Value& x) { EXPECT_FALSE(x.type.Boolean); }},
        {PROP_PAR_INT5, BACNET_APPLICATION_TAG_UNSIGNED_INT, is_unsigned(38400)},
        {PROP_PAR_INT6, BACNET_APPLICATION_TAG_UNSIGNED_INT, is_unsigned(0)},
        {PROP_PAR_INT7, BACNET_APPLICATION_TAG_UNSIGNED_INT, is_unsigned(1010000)},   // hardware ident
        {PROP_PAR_INT8, BACNET_APPLICATION_TAG_UNSIGNED_INT, is_unsigned(0)},
        {PROP_PAR_REAL1, BACNET_APPLICATION_TAG_REAL, is_real(0)},
        {PROP_PAR_REAL2, BACNET_APPLICATION_TAG_REAL, is_real(0)},
        {PROP_PAR_REAL3, BACNET_APPLICATION_TAG_REAL, is_real(0)},
        {PROP_TAVREK_TYPE, BACNET_APPLICATION_TAG_CHARACTER_STRING, is_text("")},
        {PROP_PAR_STRING, BACNET_APPLICATION_TAG_CHARACTER_STRING, is_text("")},
        {PROP_PAR_STRING3, BACNET_APPLICATION_TAG_CHARACTER_STRING, is_text("")},
        {PROP_PAR_STRING4, BACNET_APPLICATION_TAG_CHARACTER_STRING, is_text("")},
    };

    // The table covers the Device's three lists, no more, no less.
    const int* lists[3] = {};
    // Fills three lists of property identifiers, each ended by -1: the required, the optional and
    // the proprietary properties.
    Device_Property_Lists(1, &lists[0], &lists[1], &lists[2]);
    std::size_t listed = 0;
    for (const int* list : lists) {
        // Every listed property must have a row. Together with the count check below, this makes
        // the table match the lists exactly, as long as no property appears twice.
        for (const int* p = list; *p != -1; ++p, ++listed) {
            const bool covered = std::any_of(cases.begin(), cases.end(), [p](const Case& c) {
                return static_cast<int>(c.property) == *p;
            });
            EXPECT_TRUE(covered) << "property " << *p << " not in the table";
        }
    }
    EXPECT_EQ(listed, cases.size());

    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "property " << c.property);
        const int len = read(c.property);
        // No row uses -1 at present, but the branch keeps the expected error for a property that
        // refuses reads.
        if (c.tag < 0) {
            EXPECT_EQ(len, -1);
            EXPECT_EQ(rp_.error_class, ERROR_CLASS_OBJECT);
            EXPECT_EQ(rp_.error_code, ERROR_CODE_READ_ACCESS_DENIED);
            continue;
        }
        // Device_Address_Binding with an empty cache returns length 0, which is an empty list and
        // not an error.
        if (c.tag == 0) {
            EXPECT_EQ(len, 0);
            continue;
        }
        ASSERT_GT(len, 0);
        Value value{};
        // ASSERT stops the whole test at the first answer that does not decode, since the rows
        // after it would read the same shared buffer.
        ASSERT_GT(bacapp_decode_application_data(buffer_, static_cast<std::uint32_t>(len), &value), 0);
        EXPECT_EQ(value.tag, c.tag);
        c.check(value);
    }
    // Reading System_Status left the Device's status unchanged.
    EXPECT_EQ(Objects_System_Status_Get(), STATUS_OPERATIONAL);
}

TEST_F(DeviceTest, ReadErrors)
{
    struct Case {
        BACNET_PROPERTY_ID property;
        std::uint32_t index;
        BACNET_ERROR_CODE code;
    };
    // Unknown properties fail the same way with or without an index. Scalars refuse every index,
    // index 0 included. Arrays refuse one past their end: Object_List at count + 1, and
    // Property_List at 37 when it holds 36 entries.
    const std::vector<Case> cases = {
        {PROP_PRESENT_VALUE, BACNET_ARRAY_ALL, ERROR_CODE_UNKNOWN_PROPERTY},
        {PROP_PRESENT_VALUE, 1, ERROR_CODE_UNKNOWN_PROPERTY},
        {PROP_MODEL_NAME, 1, ERROR_CODE_PROPERTY_IS_NOT_AN_ARRAY},
        {PROP_LOCAL_DATE, 0, ERROR_CODE_PROPERTY_IS_NOT_AN_ARRAY},
        {PROP_OBJECT_LIST, Objects_Object_List_Count() + 1, ERROR_CODE_INVALID_ARRAY_INDEX},
        {PROP_PROPERTY_LIST, 37, ERROR_CODE_INVALID_ARRAY_INDEX},
    };
    for (const auto& c : cases) {
        // Every refusal returns -1 with the property error class.
        EXPECT_EQ(read(c.property, c.index), -1) << c.property << "[" << c.index << "]";
        EXPECT_EQ(rp_.error_class, ERROR_CLASS_PROPERTY) << c.property;
        EXPECT_EQ(rp_.error_code, c.code) << c.property;
    }
}

TEST_F(DeviceTest, ReadWithoutBufferReportsNonOperationalAndEmptyBufferReadsNothing)
{
    // Aggregate order: object type, instance, property, array index, buffer, capacity, error
    // class, error code. Here the buffer is null with a nonzero capacity.
    rp_ = BACNET_READ_PROPERTY_DATA{OBJECT_DEVICE, 1, PROP_MODEL_NAME, BACNET_ARRAY_ALL, nullptr, 100, {}, {}};
    // With no buffer the read returns 0 instead of an error, and the fixture's non_operational()
    // check then turns true.
    EXPECT_EQ(Device_Read_Property(&rp_), 0);
    EXPECT_TRUE(non_operational());
    // A real buffer with capacity 0 also reads nothing and returns 0.
    EXPECT_EQ(read(PROP_MODEL_NAME, BACNET_ARRAY_ALL, 0), 0);
}

TEST_F(DeviceTest, PropertyListByIndexAndWhole)
{
    // Index 0 returns the count (36), and indexes 1 to 36 return the entries in order, from
    // System_Status to the last proprietary string item.
    EXPECT_EQ(Device_Property_Count(), 36u);
    EXPECT_EQ(read_value(PROP_PROPERTY_LIST, 0).type.Unsigned_Int, 36u);
    EXPECT_EQ(read_value(PROP_PROPERTY_LIST, 1).type.Enumerated, PROP_SYSTEM_STATUS);
    EXPECT_EQ(read_value(PROP_PROPERTY_LIST, 36).type.Enumerated, PROP_PAR_STRING4);

    const int len = read(PROP_PROPERTY_LIST);
    ASSERT_GT(len, 0);
    std::vector<std::uint32_t> all;
    // Decodes the whole-list answer one application value at a time. Each step must consume at
    // least one byte, so the loop always moves forward until all `len` bytes are read.
    for (int at = 0; at < len;) {
        Value v{};
        const int used = bacapp_decode_application_data(buffer_ + at, static_cast<std::uint32_t>(len - at), &v);
        ASSERT_GT(used, 0);
        all.push_back(v.type.Enumerated);
        at += used;
    }
    ASSERT_EQ(all.size(), 36u);
    // The whole list holds 36 entries and none of these four, which Property_List leaves out by
    // definition of the property.
    for (std::uint32_t left_out : {PROP_OBJECT_IDENTIFIER, PROP_OBJECT_NAME, PROP_OBJECT_TYPE, PROP_PROPERTY_LIST})
        EXPECT_EQ(std::count(all.begin(), all.end(), left_out), 0) << left_out;
}

// --- Object list over a table with many objects ---------------------------------------------

unsigned g_av_count = 0;
// The count comes from a global, so a test can change the number of analog values between reads
// without installing the table again.
unsigned av_count() { return g_av_count; }
// Index i maps to instance i + 100. With three analog values the instances are 100, 101 and 102.
std::uint32_t av_index(unsigned index) { return index + 100; }
unsigned no_calendars() { return 0; }

// A minimal object table. The Device row uses the real Device functions, the analog-value row
// provides only a count and an index-to-instance mapping, the calendar row has a count of zero,
// and the MAX_BACNET_OBJECT_TYPE row ends the table.
object_functions g_table[] = {
    {OBJECT_DEVICE, nullptr, Device_Count, Device_Index_To_Instance, Device_Valid_Instance, Device_Name_Get,
     Device_Read_Property, Device_Write_Property, Device_Property_Lists, nullptr, nullptr, nullptr, nullptr, nullptr,
     nullptr, nullptr, nullptr},
    {OBJECT_ANALOG_VALUE, nullptr, av_count, av_index, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
     nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
    {OBJECT_CALENDAR, nullptr, no_calendars, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
     nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
    {MAX_BACNET_OBJECT_TYPE, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
     nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
};

class DeviceObjectListTest : public DeviceTest {
protected:
    // The Device fixture runs first. Three analog values are set before the table is installed, so
    // the first read already sees four objects.
    void SetUp() override
    {
        DeviceTest::SetUp();
        g_av_count = 3;
        Object_Table_Set(g_table);
    }
};

TEST_F(DeviceObjectListTest, ByIndexAndCount)
{
    // 4 = the Device plus three analog values. Index 1 is the Device, and index 4 is the third
    // analog value: 2 + 100 = instance 102.
    EXPECT_EQ(read_value(PROP_OBJECT_LIST, 0).type.Unsigned_Int, 4u);
    const Value first = read_value(PROP_OBJECT_LIST, 1);
    EXPECT_EQ(first.type.Object_Id.type, OBJECT_DEVICE);
    EXPECT_EQ(first.type.Object_Id.instance, Device_Instance_Number_Get());
    const Value last = read_value(PROP_OBJECT_LIST, 4);
    EXPECT_EQ(last.type.Object_Id.type, OBJECT_ANALOG_VALUE);
    EXPECT_EQ(last.type.Object_Id.instance, 102u);
    EXPECT_EQ(read(PROP_OBJECT_LIST, 5), -1);
    EXPECT_EQ(rp_.error_code, ERROR_CODE_INVALID_ARRAY_INDEX);
    // An application-tagged object identifier takes 5 bytes, one tag byte and four data bytes, so
    // four identifiers take 4 * 5 = 20 bytes.
    EXPECT_EQ(read(PROP_OBJECT_LIST), 4 * 5);
}

TEST_F(DeviceObjectListTest, WholeListStopsAt1475Bytes)
{
    // Each identifier takes 5 bytes: 295 of them fill the 1475 bytes exactly.
    g_av_count = 294;
    // 294 analog values plus the Device make 295 identifiers, which is the 1475 bytes given in the
    // comment above.
    EXPECT_EQ(read(PROP_OBJECT_LIST), 1475);
    g_av_count = 295;
    // One more analog value makes 296 * 5 = 1480 bytes. That exceeds the limit, so the whole list
    // fails with -2 and the segmentation abort.
    EXPECT_EQ(read(PROP_OBJECT_LIST), -2);
    EXPECT_EQ(rp_.error_code, ERROR_CODE_ABORT_SEGMENTATION_NOT_SUPPORTED);
    // An element by index is still served.
    EXPECT_EQ(read_value(PROP_OBJECT_LIST, 296).type.Object_Id.instance, 394u);
}

TEST_F(DeviceObjectListTest, WithSegmentedRepliesTheWholeListGoesPast1475Bytes)
{
    // Turns segmentation on in the board configuration. It is turned off again at the end of this
    // test, and Max_Segments_Accepted then refuses reads.
    conf_change([&](BOARD_CONFIGURATION& c) { c.bacnet_conf.extensions.segmentation = true; });
    g_av_count = 996;
    const std::uint32_t count = read_value(PROP_OBJECT_LIST, 0).type.Unsigned_Int;
    // 996 analog values plus the Device make 997 identifiers, or 4985 bytes. This is more than
    // several plain APDUs hold, so only a segmented answer can carry the list.
    EXPECT_GT(count * 5, 4000u);
    // With the segmented-size buffer the Device returns the whole list.
    EXPECT_EQ(read(PROP_OBJECT_LIST, BACNET_ARRAY_ALL, DEVICE_MAX_SEGMENTED_BYTES), static_cast<int>(count * 5));
    // A requester's buffer of one APDU still gets the abort.
    EXPECT_EQ(read(PROP_OBJECT_LIST), -2);
    EXPECT_EQ(rp_.error_code, ERROR_CODE_ABORT_SEGMENTATION_NOT_SUPPORTED);
    EXPECT_EQ(read_value(PROP_SEGMENTATION_SUPPORTED).type.Enumerated, static_cast<std::uint32_t>(SEGMENTATION_BOTH));
    EXPECT_EQ(read_value(PROP_MAX_SEGMENTS_ACCEPTED).type.Unsigned_Int, DEVICE_MAX_SEGMENTS_ACCEPTED);
    conf_change([&](BOARD_CONFIGURATION& c) { c.bacnet_conf.extensions.segmentation = false; });
    // With segmentation off, Max_Segments_Accepted is no longer readable and returns -1.
    EXPECT_EQ(read(PROP_MAX_SEGMENTS_ACCEPTED), -1);
}

TEST_F(DeviceObjectListTest, AnswerLongerThanTheCallersBufferAbortsWithoutWritingPastIt)
{
    // Fills the buffer with a marker byte, so any byte written past the capacity would show.
    std::memset(buffer_, 0xA5, sizeof buffer_);
    // Twelve bytes hold only two of the four 5-byte identifiers, so the read aborts instead of
    // answering with part of the list.
    EXPECT_EQ(read(PROP_OBJECT_LIST, BACNET_ARRAY_ALL, 12), -2);
    EXPECT_EQ(rp_.error_code, ERROR_CODE_ABORT_SEGMENTATION_NOT_SUPPORTED);
    EXPECT_EQ(buffer_[12], 0xA5);
}

TEST_F(DeviceObjectListTest, ObjectTypesSupportedFollowTheCountsAtReadTime)
{
    Value v = read_value(PROP_PROTOCOL_OBJECT_TYPES_SUPPORTED);
    // Bits follow the counts at read time: analog value is set while its count is 3, calendar is
    // clear because its row counts 0, and analog input has no row at all.
    EXPECT_TRUE(bitstring_bit(&v.type.Bit_String, OBJECT_ANALOG_VALUE));
    EXPECT_FALSE(bitstring_bit(&v.type.Bit_String, OBJECT_CALENDAR));   // a row, but no calendar
    EXPECT_FALSE(bitstring_bit(&v.type.Bit_String, OBJECT_ANALOG_INPUT));
    // With no analog values left, the same read clears that bit. The Device bit stays set.
    g_av_count = 0;
    v = read_value(PROP_PROTOCOL_OBJECT_TYPES_SUPPORTED);
    EXPECT_FALSE(bitstring_bit(&v.type.Bit_String, OBJECT_ANALOG_VALUE));
    EXPECT_TRUE(bitstring_bit(&v.type.Bit_String, OBJECT_DEVICE));
}

// Has no body. Registering it is what sets the readProperty bit.
void rp_stub(std::uint8_t*, std::uint16_t, BACNET_ADDRESS*, BACNET_CONFIRMED_SERVICE_DATA*) {}

TEST_F(DeviceTest, ServicesSupportedFollowTheRegisteredHandlers)
{
    Value v = read_value(PROP_PROTOCOL_SERVICES_SUPPORTED);
    EXPECT_FALSE(bitstring_bit(&v.type.Bit_String, 12));
    apdu_set_confirmed_handler(SERVICE_CONFIRMED_READ_PROPERTY, rp_stub);
    v = read_value(PROP_PROTOCOL_SERVICES_SUPPORTED);
    EXPECT_TRUE(bitstring_bit(&v.type.Bit_String, 12));   // readProperty
    EXPECT_FALSE(bitstring_bit(&v.type.Bit_String, 15));  // writeProperty
}

// Objects built without the services above them: the APDU settings come from
// the parameter record and cannot be changed, no service is announced and the
// address cache is empty.
TEST_F(DeviceTest, WithoutTheServicesAboveTheDeviceAnswersFromTheRecord)
{
    // Detaches the services layer. Even a registered readProperty handler then sets no bit, and
    // the APDU settings come from the parameter record.
    Object_Services_Set(nullptr);
    apdu_set_confirmed_handler(SERVICE_CONFIRMED_READ_PROPERTY, rp_stub);
    // set-up; the test checks behaviour
    (void)dSetGeneralDataField(&_GEN_DEFS::APDUtimeout_ms, 4321, ParamsSave::none);
    // set-up; the test checks behaviour
    (void)dSetGeneralDataField(&_GEN_DEFS::numberOfAPDURetries, 2, ParamsSave::none);
    EXPECT_EQ(read_value(PROP_APDU_TIMEOUT).type.Unsigned_Int, 4321u);
    EXPECT_EQ(read_value(PROP_NUMBER_OF_APDU_RETRIES).type.Unsigned_Int, 2u);
    const Value services = read_value(PROP_PROTOCOL_SERVICES_SUPPORTED);
    // Checks every bit the string carries, not only the readProperty bit.
    for (unsigned bit = 0; bit < bitstring_bits_used(&services.type.Bit_String); ++bit)
        EXPECT_FALSE(bitstring_bit(&services.type.Bit_String, static_cast<std::uint8_t>(bit))) << bit;
    EXPECT_EQ(read(PROP_DEVICE_ADDRESS_BINDING), 0);
    // Both writes use a value that the full write path accepts elsewhere, so the refusal with
    // value-out-of-range comes from the missing services layer.
    for (const BACNET_PROPERTY_ID p : {PROP_APDU_TIMEOUT, PROP_NUMBER_OF_APDU_RETRIES}) {
        EXPECT_FALSE(write(p, unsigned_value(3)));
        EXPECT_EQ(wp_.error_code, ERROR_CODE_VALUE_OUT_OF_RANGE);
    }
    // The refused writes left the record's timeout at 4321.
    EXPECT_EQ(dGetGeneralData().APDUtimeout_ms, 4321);
}

// --- Write ----------------------------------------------------------------------------------

// What a user sets is kept in the equipment file beside the configuration and
// read back after a restart; a file that does not parse is never overwritten.
TEST_F(DeviceTest, EquipmentItemsPersistInTheirFileAndABrokenFileIsKept)
{
    // Reads the whole equipment file as text, so its exact bytes can be compared.
    const auto file_text = [] {
        std::ifstream in(BSP_EQUIP_FILE);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    ASSERT_TRUE(write(PROP_DESCRIPTION, text_value("Centrale termica")));
    ASSERT_TRUE(write(PROP_PAR_INT4, boolean_value(true)));
    ASSERT_TRUE(write(PROP_PAR_STRING, text_value("Piano 2")));
    // Re-initialising reloads from the equipment file, which is how the values written above show
    // that they persist.
    Device_Init(nullptr);   // as at the next start
    EXPECT_EQ(text_of(read_value(PROP_DESCRIPTION)), "Centrale termica");
    EXPECT_TRUE(read_value(PROP_PAR_INT4).type.Boolean);
    EXPECT_EQ(text_of(read_value(PROP_PAR_STRING)), "Piano 2");
    // The description is stored as a quoted string in the file's JSON text.
    EXPECT_NE(file_text().find("\"Centrale termica\""), std::string::npos) << file_text();

    // A serial number set in the file wins over the host's.
    std::ofstream(BSP_EQUIP_FILE) << R"({"serial_number": "KLX-000714", "par_real2": 2.5})";
    Device_Init(nullptr);
    EXPECT_EQ(text_of(read_value(PROP_SERIAL_NUMBER)), "KLX-000714");
    EXPECT_FLOAT_EQ(read_value(PROP_PAR_REAL2).type.Real, 2.5f);
    EXPECT_EQ(text_of(read_value(PROP_DESCRIPTION)), "");

    // The software version follows the loaded program.
    bsp_equipment_setAppSignature(true, 0xABCD);
    EXPECT_EQ(text_of(read_value(PROP_APPLICATION_SOFTWARE_VERSION)), "43981");
    bsp_equipment_setAppSignature(false, 0);
    EXPECT_EQ(text_of(read_value(PROP_APPLICATION_SOFTWARE_VERSION)), "APPLESS");

    // A JSON object cut off after a trailing comma, which cannot parse.
    const std::string broken = "{\"description\": \"Caldaia\",";
    std::ofstream(BSP_EQUIP_FILE) << broken;
    Device_Init(nullptr);
    EXPECT_EQ(text_of(read_value(PROP_DESCRIPTION)), "");
    // With the file unparsable the write is refused with write-access-denied, and the file keeps
    // its exact broken text instead of being replaced.
    EXPECT_FALSE(write(PROP_DESCRIPTION, text_value("Nuova")));
    EXPECT_EQ(wp_.error_code, ERROR_CODE_WRITE_ACCESS_DENIED);
    EXPECT_EQ(file_text(), broken);
}

// Runs write cases in order against one Device. The accepted ones change state: status becomes
// read-only, the timeout becomes 5000, the retries 5 and the baud rate 19200. The checks after the
// loop depend on that order.
TEST_F(DeviceTest, WritePathsAndTheirErrors)
{
    struct Case {
        const char* what;
        BACNET_PROPERTY_ID property;
        Value value;
        BACNET_ERROR_CLASS error_class;   // ERROR_CLASS_DEVICE with code OTHER: accepted
        BACNET_ERROR_CODE error_code;
    };
    // ERROR_CLASS_DEVICE with ERROR_CODE_OTHER marks a case that must be accepted. Its error
    // fields are not checked.
    constexpr auto ok_class = ERROR_CLASS_DEVICE;
    constexpr auto ok_code = ERROR_CODE_OTHER;
    // Forty characters are more than the record keeps; RefusedLongNameLeavesTheNameTableAlone puts
    // the limit at 31.
    const std::string long_name(40, 'n');
    const Case cases[] = {
        {"object id of another type", PROP_OBJECT_IDENTIFIER, object_id_value(OBJECT_ANALOG_INPUT, 5),
         ERROR_CLASS_PROPERTY, ERROR_CODE_VALUE_OUT_OF_RANGE},
        {"object id as unsigned", PROP_OBJECT_IDENTIFIER, unsigned_value(5), ERROR_CLASS_PROPERTY,
         ERROR_CODE_INVALID_DATA_TYPE},
        {"the current name", PROP_OBJECT_NAME, text_value("KLX 714 - TODO"), ERROR_CLASS_PROPERTY,
         ERROR_CODE_DUPLICATE_NAME},
        {"empty name", PROP_OBJECT_NAME, text_value(""), ERROR_CLASS_PROPERTY, ERROR_CODE_VALUE_OUT_OF_RANGE},
        {"name as unsigned", PROP_OBJECT_NAME, unsigned_value(1), ERROR_CLASS_PROPERTY, ERROR_CODE_INVALID_DATA_TYPE},
        {"name longer than the record keeps", PROP_OBJECT_NAME, text_value(long_name), ERROR_CLASS_PROPERTY,
         ERROR_CODE_WRITE_ACCESS_DENIED},
        {"status download-required", PROP_SYSTEM_STATUS, enumerated_value(2), ERROR_CLASS_PROPERTY,
         ERROR_CODE_OPTIONAL_FUNCTIONALITY_NOT_SUPPORTED},
        {"status backup-in-progress", PROP_SYSTEM_STATUS, enumerated_value(5), ERROR_CLASS_PROPERTY,
         ERROR_CODE_OPTIONAL_FUNCTIONALITY_NOT_SUPPORTED},
        {"status 7", PROP_SYSTEM_STATUS, enumerated_value(7), ERROR_CLASS_PROPERTY, ERROR_CODE_VALUE_OUT_OF_RANGE},
        {"status as unsigned", PROP_SYSTEM_STATUS, unsigned_value(1), ERROR_CLASS_PROPERTY,
         ERROR_CODE_INVALID_DATA_TYPE},
        {"status operational-read-only", PROP_SYSTEM_STATUS, enumerated_value(1), ok_class, ok_code},
        {"apdu timeout beyond 16 bits", PROP_APDU_TIMEOUT, unsigned_value(70000), ERROR_CLASS_PROPERTY,
         ERROR_CODE_VALUE_OUT_OF_RANGE},
        {"apdu timeout as real", PROP_APDU_TIMEOUT, real_value(3000), ERROR_CLASS_PROPERTY,
         ERROR_CODE_INVALID_DATA_TYPE},
        {"apdu timeout 0 with retries", PROP_APDU_TIMEOUT, unsigned_value(0), ERROR_CLASS_PROPERTY,
         ERROR_CODE_VALUE_OUT_OF_RANGE},
        {"apdu timeout 5000", PROP_APDU_TIMEOUT, unsigned_value(5000), ok_class, ok_code},
        {"retries 256", PROP_NUMBER_OF_APDU_RETRIES, unsigned_value(256), ERROR_CLASS_PROPERTY,
         ERROR_CODE_VALUE_OUT_OF_RANGE},
        {"retries as enumerated", PROP_NUMBER_OF_APDU_RETRIES, enumerated_value(2), ERROR_CLASS_PROPERTY,
         ERROR_CODE_INVALID_DATA_TYPE},
        {"retries 5", PROP_NUMBER_OF_APDU_RETRIES, unsigned_value(5), ok_class, ok_code},
        {"date as time", PROP_LOCAL_DATE, time_value(1, 2, 3, 4), ERROR_CLASS_PROPERTY, ERROR_CODE_INVALID_DATA_TYPE},
        {"unspecified date", PROP_LOCAL_DATE, date_value(2155, 255, 255, 255), ERROR_CLASS_PROPERTY,
         ERROR_CODE_WRITE_ACCESS_DENIED},
        {"February 30", PROP_LOCAL_DATE, date_value(2026, 2, 30, 1), ERROR_CLASS_PROPERTY,
         ERROR_CODE_WRITE_ACCESS_DENIED},
        {"time as date", PROP_LOCAL_TIME, date_value(2026, 1, 1, 4), ERROR_CLASS_PROPERTY,
         ERROR_CODE_INVALID_DATA_TYPE},
        {"hour 24", PROP_LOCAL_TIME, time_value(24, 0, 0, 0), ERROR_CLASS_PROPERTY, ERROR_CODE_WRITE_ACCESS_DENIED},
        {"description", PROP_DESCRIPTION, text_value("Caldaia"), ok_class, ok_code},
        {"description as real", PROP_DESCRIPTION, real_value(1), ERROR_CLASS_PROPERTY, ERROR_CODE_INVALID_DATA_TYPE},
        {"operating mode 2", PROP_SELECTOR_1, unsigned_value(2), ERROR_CLASS_OBJECT, ERROR_CODE_OTHER},
        {"operating mode as boolean", PROP_SELECTOR_1, boolean_value(true), ERROR_CLASS_PROPERTY,
         ERROR_CODE_INVALID_DATA_TYPE},
        {"operating mode 0", PROP_SELECTOR_1, unsigned_value(0), ok_class, ok_code},
        {"item 4", PROP_PAR_INT4, boolean_value(true), ok_class, ok_code},
        {"item 4 as unsigned", PROP_PAR_INT4, unsigned_value(1), ERROR_CLASS_PROPERTY, ERROR_CODE_INVALID_DATA_TYPE},
        {"baud rate 4800", PROP_PAR_INT5, unsigned_value(4800), ERROR_CLASS_PROPERTY, ERROR_CODE_WRITE_ACCESS_DENIED},
        {"baud rate as real", PROP_PAR_INT5, real_value(9600), ERROR_CLASS_PROPERTY, ERROR_CODE_INVALID_DATA_TYPE},
        {"baud rate 19200", PROP_PAR_INT5, unsigned_value(19200), ok_class, ok_code},
        {"string item", PROP_PAR_STRING3, text_value("x"), ok_class, ok_code},
        {"string item as unsigned", PROP_PAR_STRING4, unsigned_value(1), ERROR_CLASS_PROPERTY,
         ERROR_CODE_INVALID_DATA_TYPE},
        {"read-only model name", PROP_MODEL_NAME, text_value("X"), ERROR_CLASS_PROPERTY,
         ERROR_CODE_WRITE_ACCESS_DENIED},
        {"read-only object list", PROP_OBJECT_LIST, object_id_value(OBJECT_DEVICE, 1), ERROR_CLASS_PROPERTY,
         ERROR_CODE_WRITE_ACCESS_DENIED},
        {"read-only item", PROP_PAR_REAL1, real_value(1), ERROR_CLASS_PROPERTY, ERROR_CODE_WRITE_ACCESS_DENIED},
        {"not a Device property", PROP_PRESENT_VALUE, real_value(1), ERROR_CLASS_PROPERTY,
         ERROR_CODE_UNKNOWN_PROPERTY},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A case is expected to succeed exactly when it carries the accepted marker.
        const bool accepted = c.error_class == ok_class && c.error_code == ok_code;
        EXPECT_EQ(write(c.property, c.value), accepted);
        if (!accepted) {
            EXPECT_EQ(wp_.error_class, c.error_class);
            EXPECT_EQ(wp_.error_code, c.error_code);
        }
    }
    // The accepted writes took effect; the refused ones changed nothing.
    EXPECT_EQ(Objects_System_Status_Get(), STATUS_OPERATIONAL_READ_ONLY);
    EXPECT_EQ(dGetGeneralData().APDUtimeout_ms, 5000);
    EXPECT_EQ(dGetGeneralData().numberOfAPDURetries, 5);
    EXPECT_EQ(Device_MSTPBaudrate_Get(), 19200u);
    EXPECT_EQ(Device_Instance_Number_Get(), 1u);
    EXPECT_EQ(revisions(), 0u);
}

TEST_F(DeviceTest, ValuesThatDoNotDecodeOrCarryAnIndexAreRefused)
{
    // Builds the request by hand, so the value bytes can be empty, cut short or of a kind that
    // write() could never encode.
    wp_ = BACNET_WRITE_PROPERTY_DATA{};
    wp_.object_type = OBJECT_DEVICE;
    wp_.object_instance = 1;
    wp_.object_property = PROP_APDU_TIMEOUT;
    wp_.array_index = BACNET_ARRAY_ALL;
    const std::vector<std::vector<std::uint8_t>> bad = {
        {},             // nothing
        {0x24, 0x01},   // unsigned of 4 bytes cut after one
        {0x0C},         // context tag
    };
    // All three byte strings are refused with value-out-of-range. For the empty one, std::copy
    // copies nothing and the length is 0.
    for (const auto& bytes : bad) {
        std::copy(bytes.begin(), bytes.end(), wp_.application_data);
        wp_.application_data_len = static_cast<int>(bytes.size());
        EXPECT_FALSE(Device_Write_Property(&wp_));
        EXPECT_EQ(wp_.error_class, ERROR_CLASS_PROPERTY);
        EXPECT_EQ(wp_.error_code, ERROR_CODE_VALUE_OUT_OF_RANGE);
    }
    // A name is not an array, so an index of 1 is refused before the value is looked at.
    EXPECT_FALSE(write(PROP_OBJECT_NAME, text_value("Indexed"), 1));
    EXPECT_EQ(wp_.error_code, ERROR_CODE_PROPERTY_IS_NOT_AN_ARRAY);
    EXPECT_EQ(revisions(), 0u);
}

// --- Identity: instance and name --------------------------------------------------------------

TEST_F(DeviceTest, InstanceAndNamePersistAndRaiseTheDatabaseRevision)
{
    // 65535 is the largest instance the configuration file keeps; 65536 is refused in
    // InstancesOutsideTheStoresRangeAreRefused.
    ASSERT_TRUE(write(PROP_OBJECT_IDENTIFIER, object_id_value(OBJECT_DEVICE, 65535)));
    ASSERT_TRUE(write(PROP_OBJECT_NAME, text_value("Centrale termica")));
    // Each accepted identity write raises the revision once, so two writes give 2, and
    // Database_Revision reads the same counter.
    EXPECT_EQ(revisions(), 2u);
    EXPECT_EQ(read_value(PROP_DATABASE_REVISION).type.Unsigned_Int, Device_Database_Revision_Get());

    // The name table follows both.
    BACNET_CHARACTER_STRING name;
    (void)characterstring_init_ansi(&name, "Centrale termica");   // test text fits
    std::uint16_t type = 0;
    std::uint32_t instance = 0;
    // The name lookup returns the Device under its new instance, so the name table follows both
    // changes.
    ASSERT_TRUE(Objects_Valid_Object_Name(&name, &type, &instance));
    EXPECT_EQ(type, OBJECT_DEVICE);
    EXPECT_EQ(instance, 65535u);

    // Reloaded from the files, while the Device is still registered under that name.
    dReplaceGeneralData(_GEN_DEFS{});
    ASSERT_TRUE(LoadConfig());
    EXPECT_EQ(Device_Instance_Number_Get(), 65535u);
    EXPECT_STREQ(dGetGeneralData().dev_object_name, "Centrale termica");
    EXPECT_EQ(text_of(read_value(PROP_OBJECT_NAME)), "Centrale termica");
}

// A write refused because it could not be saved used to take effect in memory
// anyway (and in configuration.json when only eeprom.bin failed), so the name
// in use and the one of the next start differed.
TEST_F(DeviceTest, NameOrInstanceThatCannotBeSavedChangesNothing)
{
    const std::string name_before = text_of(read_value(PROP_OBJECT_NAME));
    // Shared check: the refusal code, the name and the instance unchanged in memory, the new name
    // absent from the name table, no revision raised, and the same name and instance after
    // reloading from the files.
    const auto expect_unchanged = [&] {
        EXPECT_EQ(wp_.error_code, ERROR_CODE_WRITE_ACCESS_DENIED);
        EXPECT_EQ(text_of(read_value(PROP_OBJECT_NAME)), name_before);
        EXPECT_EQ(Device_Instance_Number_Get(), 1u);
        BACNET_CHARACTER_STRING name;
        (void)characterstring_init_ansi(&name, "Nuovo nome");   // test text fits
        EXPECT_FALSE(Objects_Valid_Object_Name(&name, nullptr, nullptr));
        EXPECT_EQ(revisions(), 0u);
        // Nor at the next start.
        dReplaceGeneralData(_GEN_DEFS{});
        ASSERT_TRUE(LoadConfig());
        EXPECT_STREQ(dGetGeneralData().dev_object_name, name_before.c_str());
        EXPECT_EQ(Device_Instance_Number_Get(), 1u);
    };
    // A directory where a save puts its temporary file makes that save fail.
    for (const char* blocked : {"configuration.json.tmp", "eeprom.bin.tmp"}) {
        SCOPED_TRACE(blocked);
        std::filesystem::create_directory(blocked);
        // Captures standard output so the save error message printed by the refused write can be
        // checked.
        testing::internal::CaptureStdout();
        EXPECT_FALSE(write(PROP_OBJECT_NAME, text_value("Nuovo nome")));
        EXPECT_FALSE(write(PROP_OBJECT_IDENTIFIER, object_id_value(OBJECT_DEVICE, 77)));
        const std::string out = testing::internal::GetCapturedStdout();
        // Removed before expect_unchanged, so the reload there is not blocked.
        std::filesystem::remove(blocked);
        EXPECT_NE(out.find("ERROR: cannot save "), std::string::npos) << out;
        expect_unchanged();
    }

    // The same on a file system with no space left, with the reason printed.
    std::string why;
    const std::filesystem::path here = std::filesystem::current_path();
    // Runs the callback on a 64 KiB tmpfs. It returns false and fills `why` when no such file
    // system can be made, which is reported as a skip at the end.
    const bool ran = klxtest::run_on_tmpfs(here, 64 * 1024, [&] {
        ASSERT_TRUE(LoadConfig());   // fresh files on the new file system
        ASSERT_EQ(text_of(read_value(PROP_OBJECT_NAME)), name_before);
        // Fills the file system with a file named filler, so the next save runs out of space.
        klxtest::fill_file_system(".");
        testing::internal::CaptureStdout();
        EXPECT_FALSE(write(PROP_OBJECT_NAME, text_value("Nuovo nome")));
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_NE(out.find("ERROR: cannot save configuration.json: No space left on device"), std::string::npos)
            << out;
        // Removing the filler frees room before the reload inside expect_unchanged.
        std::filesystem::remove("filler");
        expect_unchanged();
    }, &why);
    if (!ran)
        GTEST_SKIP() << "no tmpfs of our own (" << why << "): the full file system case did not run";
}

// A write of an APDU or MS/TP setting that could not be saved used to be
// answered as a success while the value stayed in use (and in whichever file
// was written), so the running device and the next start disagreed.
TEST_F(DeviceTest, SettingThatCannotBeSavedIsRefusedAndChangesNothing)
{
    struct Setting {
        const char* what;
        // Each writer sets a valid new value. The MS/TP writers return the setter's own result
        // instead of going through WriteProperty.
        std::function<bool()> write;   // a valid new value
        bool bacnet;                   // a WriteProperty: refused with property / write-access-denied
        bool in_file;                  // kept in configuration.json too, not only in eeprom.bin
    };
    const std::vector<Setting> settings = {
        {"apdu timeout", [this] { return write(PROP_APDU_TIMEOUT, unsigned_value(5000)); }, true, false},
        {"apdu retries", [this] { return write(PROP_NUMBER_OF_APDU_RETRIES, unsigned_value(5)); }, true, false},
        {"baud rate", [this] { return write(PROP_PAR_INT5, unsigned_value(19200)); }, true, true},
        {"mac address", [] { return dlmstp_set_mac_address(20); }, false, true},   // raises max master too
        {"max master", [] { return dlmstp_set_max_master(100); }, false, true},
        {"max info frames", [] { return dlmstp_set_max_info_frames(4); }, false, true},
    };
    const auto json = [] {
        std::ifstream in("configuration.json", std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    // Returns the record's GEN_DEFS_SIZE bytes at GEN_DEFS_EEPROM_OFFSET in eeprom.bin, or
    // "unreadable" when the file is missing or shorter.
    const auto stored = [] {   // the record's bytes in eeprom.bin
        std::ifstream in("eeprom.bin", std::ios::binary);
        std::string bytes(GEN_DEFS_SIZE, '\0');
        in.seekg(GEN_DEFS_EEPROM_OFFSET);
        in.read(bytes.data(), GEN_DEFS_SIZE);
        return in ? bytes : std::string("unreadable");
    };
    // What the device runs with and answers, what it keeps and what the next start reads.
    const auto values = [this] {
        const _GEN_DEFS rec = dGetGeneralData();
        return std::vector<std::uint64_t>{
            apdu_timeout(), apdu_retries(), dlmstp_mac_address(), dlmstp_max_master(), dlmstp_max_info_frames(),
            dlmstp_baud_rate(), read_value(PROP_APDU_TIMEOUT).type.Unsigned_Int,
            read_value(PROP_NUMBER_OF_APDU_RETRIES).type.Unsigned_Int, read_value(PROP_PAR_INT5).type.Unsigned_Int,
            rec.APDUtimeout_ms, rec.numberOfAPDURetries, rec.bacnet_mac, rec.max_masters, rec.max_info_frames,
            rec.baudrate};
    };
    // reason: the end of the message for a setting, none when the blocked file
    // needs no write for it (its content stays the same) and the setting is taken.
    const auto refuse_all = [&](const std::function<std::optional<std::string>(const Setting&)>& reason_for) {
        for (const Setting& setting : settings) {
            SCOPED_TRACE(setting.what);
            const std::optional<std::string> reason = reason_for(setting);
            if (!reason) {
                const std::string json_before = json();
                const _GEN_DEFS rec_before = dGetGeneralData();
                testing::internal::CaptureStdout();
                // Here the blocked file is one this setting does not need, so the write succeeds,
                // prints no error, and leaves configuration.json byte for byte as before.
                EXPECT_TRUE(setting.write());
                EXPECT_EQ(testing::internal::GetCapturedStdout().find("ERROR"), std::string::npos);
                EXPECT_EQ(json(), json_before);
                // Back as it was, so that the next case writes a new value again.
                EXPECT_EQ(dChangeGeneralData([&rec_before](_GEN_DEFS& r) { r = rec_before; return true; },
                                             ParamsSave::keep), 1);
                continue;
            }
            const auto before = values();
            const std::string json_before = json();
            const std::string stored_before = stored();
            wp_ = BACNET_WRITE_PROPERTY_DATA{};
            testing::internal::CaptureStdout();
            // A refused save must make the writer return false, whether it is a WriteProperty or a
            // direct MS/TP setter.
            EXPECT_FALSE(setting.write());
            const std::string out = testing::internal::GetCapturedStdout();
            EXPECT_NE(out.find("ERROR: cannot save " + *reason), std::string::npos) << out;
            // Only WriteProperty writes report an error class and code. The MS/TP setters report
            // nothing but their return value.
            if (setting.bacnet) {
                EXPECT_EQ(wp_.error_class, ERROR_CLASS_PROPERTY);
                EXPECT_EQ(wp_.error_code, ERROR_CODE_WRITE_ACCESS_DENIED);
            }
            // Nothing moved: the running values, configuration.json, and the record's bytes in
            // eeprom.bin.
            EXPECT_EQ(values(), before);
            EXPECT_EQ(json(), json_before);
            EXPECT_EQ(stored(), stored_before);
        }
    };

    // Saves first, so both files exist and match the record before any save is blocked.
    ASSERT_TRUE(SaveConfig());
    // A directory where a save puts its temporary file makes that save fail.
    for (const char* blocked : {"configuration.json.tmp", "eeprom.bin.tmp"}) {
        SCOPED_TRACE(blocked);
        std::filesystem::create_directory(blocked);
        const bool json_blocked = std::string(blocked) == "configuration.json.tmp";
        // With configuration.json blocked, settings kept only in eeprom.bin still succeed. Every
        // other combination must be refused, and the empty reason accepts any "cannot save"
        // message.
        refuse_all([json_blocked](const Setting& setting) -> std::optional<std::string> {
            if (json_blocked && !setting.in_file)
                return std::nullopt;
            return "";
        });
        std::filesystem::remove(blocked);
    }
    // The same on a file system with no space left.
    std::string why;
    const bool ran = klxtest::run_on_tmpfs(std::filesystem::current_path(), 64 * 1024, [&] {
        ASSERT_TRUE(SaveConfig());   // the files on the new file system
        klxtest::fill_file_system(".");
        // On a full file system the message names the first file the setting needs:
        // configuration.json for settings kept there, otherwise eeprom.bin.
        refuse_all([](const Setting& setting) -> std::optional<std::string> {
            return std::string(setting.in_file ? "configuration.json" : "eeprom.bin") + ": No space left on device";
        });
        std::filesystem::remove("filler");
    }, &why);
    // With room again each write is taken: the refusals above were the saves'.
    for (const Setting& setting : settings)
        EXPECT_TRUE(setting.write()) << setting.what;
    // The last setting written is the MS/TP max-info-frames value of 4.
    EXPECT_EQ(dGetGeneralData().max_info_frames, 4);
    if (!ran)
        GTEST_SKIP() << "no tmpfs of our own (" << why << "): the full file system case did not run";
}

TEST_F(DeviceTest, InstancesOutsideTheStoresRangeAreRefused)
{
    // An object identifier cannot carry 4194304 on the wire; the setter still guards it.
    EXPECT_FALSE(Device_Instance_Number_Set(4194304));
    // Accepted, they would come back changed at the next start: 4194303 (the
    // wildcard) as 1, 70000 cut to 16 bits by the configuration file.
    for (std::uint32_t instance : {4194303u, 70000u, 65536u}) {
        EXPECT_FALSE(write(PROP_OBJECT_IDENTIFIER, object_id_value(OBJECT_DEVICE, instance))) << instance;
        EXPECT_EQ(wp_.error_code, ERROR_CODE_WRITE_ACCESS_DENIED) << instance;
    }
    EXPECT_EQ(Device_Instance_Number_Get(), 1u);
    EXPECT_EQ(revisions(), 0u);
}

TEST_F(DeviceTest, NameOfAnotherObjectIsRefused)
{
    // The fixture creates an analog input named "Mandata", so the Device may not take that name.
    create(&ai_head, 1, OBJECT_ANALOG_INPUT, "Mandata");
    EXPECT_FALSE(write(PROP_OBJECT_NAME, text_value("Mandata")));
    EXPECT_EQ(wp_.error_class, ERROR_CLASS_PROPERTY);
    EXPECT_EQ(wp_.error_code, ERROR_CODE_DUPLICATE_NAME);
    BACNET_CHARACTER_STRING name;
    (void)characterstring_init_ansi(&name, "Mandata");   // test text fits
    // The direct setter refuses the duplicate too.
    EXPECT_FALSE(Device_Name_Set(&name));
    // Returns 0 for a name owned by another object and 1 for the Device's own current name.
    EXPECT_EQ(Check_DeviceObjectName("Mandata"), 0);
    EXPECT_EQ(Check_DeviceObjectName("KLX 714 - TODO"), 1);   // the Device's own name
    EXPECT_EQ(revisions(), 0u);
}

TEST_F(DeviceTest, RefusedLongNameLeavesTheNameTableAlone)
{
    // Thirty-two characters are refused and thirty-one accepted, so 31 is the longest name the
    // record keeps.
    const std::string long_name(32, 'x');
    BACNET_CHARACTER_STRING name;
    (void)characterstring_init_ansi(&name, long_name.c_str());   // test text fits
    EXPECT_FALSE(Device_Name_Set(&name));
    // The refused name must not have been entered in the name table.
    EXPECT_FALSE(Objects_Valid_Object_Name(&name, nullptr, nullptr));
    (void)characterstring_init_ansi(&name, std::string(31, 'x').c_str());   // test text fits
    EXPECT_TRUE(Device_Name_Set(&name));
    EXPECT_TRUE(Objects_Valid_Object_Name(&name, nullptr, nullptr));
    // Same name again: accepted, nothing changes.
    const std::uint32_t after = revisions();
    // Setting the same name again returns true but raises no revision.
    EXPECT_TRUE(Device_Name_Set(&name));
    EXPECT_EQ(revisions(), after);
}

// --- Clock ----------------------------------------------------------------------------------------

TEST_F(DeviceTest, LocalDateAndTimeWritesMoveTheSimulatedClock)
{
    // BACnet numbers the weekdays 1 to 7 with Sunday as 7, while the clock's tm_wday uses 0 for
    // Sunday. The read returns the BACnet 7.
    ASSERT_TRUE(write(PROP_LOCAL_DATE, date_value(2026, 3, 1, 7)));   // a Sunday
    EXPECT_EQ(bsp_getClock()->tm_wday, 0);
    Value date = read_value(PROP_LOCAL_DATE);
    EXPECT_EQ(date.type.Date.year, 2026);
    EXPECT_EQ(date.type.Date.month, 3);
    EXPECT_EQ(date.type.Date.day, 1);
    EXPECT_EQ(date.type.Date.wday, 7);
    EXPECT_EQ(read_value(PROP_LOCAL_TIME).type.Time.hour, 12);   // the time of day is kept

    // Written as 15.55 s, then 2000 ms pass: 15 + 2 = 17 seconds. The reading shows hundredths 0,
    // not the 55 written.
    ASSERT_TRUE(write(PROP_LOCAL_TIME, time_value(8, 30, 15, 55)));
    clock_.advance_ms(2000);
    const Value time = read_value(PROP_LOCAL_TIME);
    EXPECT_EQ(time.type.Time.hour, 8);
    EXPECT_EQ(time.type.Time.min, 30);
    EXPECT_EQ(time.type.Time.sec, 17);
    EXPECT_EQ(time.type.Time.hundredths, 0);
    EXPECT_EQ(read_value(PROP_LOCAL_DATE).type.Date.day, 1);   // the date is kept
}

// --- Operating mode ---------------------------------------------------------------------------------

TEST_F(DeviceTest, OperatingModeIsPostedToTheMailbox)
{
    std::uint8_t from = 0;
    // Each mode in this list is accepted and posts exactly one message, from the Device, whose
    // request byte equals the mode.
    for (std::uint32_t mode : {1u, 3u, 9u, 10u}) {
        ASSERT_TRUE(write(PROP_SELECTOR_1, unsigned_value(mode)));
        ASSERT_EQ(bactask_msg_newmsg(&from), 1) << mode;
        EXPECT_EQ(from, BAC_MSG_FROM_DEVICE);
        EXPECT_EQ(bactask_msg_pop(&from)->u8_Request, mode);
    }
    // 0, 2 and 257 post nothing. The writes' own results are not checked here;
    // WritePathsAndTheirErrors covers them.
    for (std::uint32_t mode : {0u, 2u, 256u + 1u}) {
        write(PROP_SELECTOR_1, unsigned_value(mode));
        EXPECT_EQ(bactask_msg_newmsg(&from), 0) << mode;
    }
    // Preset to a different code, so the check below shows that the call itself set
    // ERROR_CODE_OTHER.
    BACNET_ERROR_CODE status = ERROR_CODE_UNKNOWN_OBJECT;
    // Called directly with these arguments, the setter refuses and reports ERROR_CODE_OTHER.
    EXPECT_FALSE(Device_BACnetOpMode_Set(1, 4, &status));
    EXPECT_EQ(status, ERROR_CODE_OTHER);
}

// --- Wire check ---------------------------------------------------------------------------------------

using klx::test::Frame;

// Complex-ACK of a Read-Property with the Device's answer.
Frame read_property_ack(BACNET_PROPERTY_ID property, const std::uint8_t* value, int len)
{
    // Three header bytes precede the service body. The second byte is 1 here and 2 in the
    // multiple-property frame.
    Frame apdu = {0x30, 1, SERVICE_CONFIRMED_READ_PROPERTY};
    // Sixteen bytes hold any one of the tag encodings appended below. The value itself is copied
    // from the caller's buffer and never passes through tmp.
    std::uint8_t tmp[16];
    auto add = [&](int n) { apdu.insert(apdu.end(), tmp, tmp + n); };
    // The body is the object identifier in context tag 0, the property in context tag 1, and the
    // value bytes between opening and closing tag 3.
    add(encode_context_object_id(tmp, 0, OBJECT_DEVICE, Device_Instance_Number_Get()));
    add(encode_context_enumerated(tmp, 1, property));
    add(encode_opening_tag(tmp, 3));
    apdu.insert(apdu.end(), value, value + len);
    add(encode_closing_tag(tmp, 3));
    return apdu;
}

// Read-Property-Multiple ACK with every property of the Device, values and errors.
Frame rpm_all_ack()
{
    // Builds one result list for the Device, inside tags 1, with every property of its three lists
    // in list order.
    Frame apdu = {0x30, 2, SERVICE_CONFIRMED_READ_PROP_MULTIPLE};
    std::uint8_t tmp[MAX_APDU];
    auto add = [&](int n) { apdu.insert(apdu.end(), tmp, tmp + n); };
    add(encode_context_object_id(tmp, 0, OBJECT_DEVICE, Device_Instance_Number_Get()));
    add(encode_opening_tag(tmp, 1));
    const int* lists[3] = {};
    Device_Property_Lists(Device_Instance_Number_Get(), &lists[0], &lists[1], &lists[2]);
    for (const int* list : lists) {
        for (const int* p = list; *p != -1; ++p) {
            add(encode_context_enumerated(tmp, 2, static_cast<std::uint32_t>(*p)));
            std::uint8_t value[MAX_APDU];
            BACNET_READ_PROPERTY_DATA rp{OBJECT_DEVICE, Device_Instance_Number_Get(),
                                         static_cast<BACNET_PROPERTY_ID>(*p), BACNET_ARRAY_ALL, value,
                                         static_cast<int>(sizeof value), {}, {}};
            // Each property is read into its own MAX_APDU buffer with the same call the
            // Read-Property path uses.
            const int len = Device_Read_Property(&rp);
            // A length of 0 counts as a value, so the empty Device_Address_Binding becomes an
            // empty tag 4 pair. Only negative results become an error.
            if (len >= 0) {
                add(encode_opening_tag(tmp, 4));
                apdu.insert(apdu.end(), value, value + len);
                add(encode_closing_tag(tmp, 4));
            } else {
                add(encode_opening_tag(tmp, 5));
                // An error is the class and the code as application enumerateds inside tag 5.
                add(encode_application_enumerated(tmp, rp.error_class));
                add(encode_application_enumerated(tmp, rp.error_code));
                add(encode_closing_tag(tmp, 5));
            }
        }
    }
    add(encode_closing_tag(tmp, 1));
    return apdu;
}

TEST_F(DeviceObjectListTest, ObjectListAndRpmAllAnswersDecodeInWireshark)
{
    if (!klx::test::wireshark_available())
        GTEST_SKIP() << "tshark/text2pcap not installed";
    // Five analog values take instances 100 to 104, so the decoded Object_List must show the last
    // one, 104.
    g_av_count = 5;
    const int len = read(PROP_OBJECT_LIST);
    ASSERT_GT(len, 0);
    const Frame rp_ack = read_property_ack(PROP_OBJECT_LIST, buffer_, len);
    const Frame rpm_ack = rpm_all_ack();
    // The multiple-property answer must fit in one APDU, since it is sent unsegmented.
    ASSERT_LE(rpm_ack.size(), MAX_APDU);
    // Both frames go out as unicast BACnet/IP packets with an NPDU header, and Wireshark must
    // decode them without problems.
    const auto report = klx::test::wireshark_check_bip(
        {klx::test::wireshark_bvlc_unicast(klx::test::wireshark_npdu(rp_ack)),
         klx::test::wireshark_bvlc_unicast(klx::test::wireshark_npdu(rpm_ack))});
    EXPECT_TRUE(report.ok) << report.problems;
    // Besides the last list entry, the decode must show the vendor name, the firmware revision
    // text and the no-program version text.
    for (const char* shown : {"analog-value, 104", "Tavrek Group S.r.l.", "1.1.0__3.0", "APPLESS"})
        EXPECT_NE(report.decode.find(shown), std::string::npos) << "missing in decode: " << shown;
}

}  // namespace
