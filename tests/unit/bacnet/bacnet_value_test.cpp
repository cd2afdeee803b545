// The bacnet tool's names and values: enumeration words both ways, structured
// property values through JSON and the codec and back, and malformed input.
#include <gtest/gtest.h>

#include <string>

#include "bacnet_names.h"
#include "bacnet_value.h"

namespace {

// Passed as the index argument where the whole property is meant; the weekly-schedule case with
// index 3 instead takes a single day's list.
constexpr std::uint32_t ALL = 0xFFFFFFFFu;

// Each row must map its value to the word and the word back to the same value, under the row's
// enumeration.
TEST(BacnetNames, EveryEnumerationBothWays)
{
    const struct {
        BacEnum e;
        std::uint32_t value;
        const char* word;
    } cases[] = {
        {BacEnum::BACnetObjectType, OBJECT_ANALOG_INPUT, "analog-input"},
        {BacEnum::BACnetObjectType, OBJECT_SEASON, "season"},
        {BacEnum::BACnetObjectType, 56, "network-port"},
        {BacEnum::BACnetPropertyIdentifier, PROP_PRESENT_VALUE, "present-value"},
        {BacEnum::BACnetPropertyIdentifier, PROP_PAR_INT3, "par-int3"},
        {BacEnum::BACnetPropertyIdentifier, 427, "network-type"},
        {BacEnum::BACnetErrorClass, ERROR_CLASS_OBJECT, "object"},
        {BacEnum::BACnetErrorCode, ERROR_CODE_UNKNOWN_OBJECT, "unknown-object"},
        {BacEnum::BACnetEngineeringUnits, UNITS_DEGREES_CELSIUS, "degrees-celsius"},
        {BacEnum::BACnetEngineeringUnits, 47814, "millirems"},
        {BacEnum::BACnetEventState, EVENT_STATE_HIGH_LIMIT, "high-limit"},
        {BacEnum::BACnetEventType, 18, "change-of-status-flags"},
        {BacEnum::BACnetReliability, 19, "renew-fd-registration-failure"},
        {BacEnum::BACnetDeviceStatus, STATUS_NON_OPERATIONAL, "non-operational"},
        {BacEnum::BACnetBinaryPV, BINARY_ACTIVE, "active"},
        {BacEnum::BACnetSegmentation, SEGMENTATION_NONE, "no-segmentation"},
        {BacEnum::BACnetRejectReason, REJECT_REASON_INVALID_TAG, "invalid-tag"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(bacnet_enum_word(c.e, c.value), c.word) << c.word;
        EXPECT_EQ(bacnet_enum_value(c.e, c.word), c.value) << c.word;
    }
    // The standard's spelling is taken in any case; numbers pass both ways;
    // unknown words have no value.
    EXPECT_EQ(bacnet_enum_value(BacEnum::BACnetEngineeringUnits, "degrees-Celsius"), UNITS_DEGREES_CELSIUS);
    // A decimal string gives its number even where the enumeration names no such value.
    EXPECT_EQ(bacnet_enum_value(BacEnum::BACnetPropertyIdentifier, "4711"), 4711u);
    // For a value with no word, bacnet_enum_text falls back to the decimal digits.
    EXPECT_EQ(bacnet_enum_text(BacEnum::BACnetEngineeringUnits, 9999), "9999");
    // A near miss such as a plural has no value.
    EXPECT_EQ(bacnet_enum_value(BacEnum::BACnetObjectType, "analog-inputs"), std::nullopt);
    EXPECT_EQ(bacnet_enum_value(BacEnum::BACnetObjectType, ""), std::nullopt);
}

// Every value the firmware's codec defines has its word in the tool's table,
// so nothing the controller sends is printed as a bare number.
TEST(BacnetNames, TheTableNamesEveryValueOfTheCodec)
{
    // Pairs each codec enumeration name, as the list header spells it, with the tool's table;
    // members of codec enumerations not listed here go unchecked.
    const struct {
        const char* codec_enum;
        BacEnum e;
    } map[] = {
        {"BACNET_OBJECT_TYPE", BacEnum::BACnetObjectType},
        {"BACNET_PROPERTY_ID", BacEnum::BACnetPropertyIdentifier},
        {"BACNET_ERROR_CLASS", BacEnum::BACnetErrorClass},
        {"BACNET_ERROR_CODE", BacEnum::BACnetErrorCode},
        {"BACNET_REJECT_REASON", BacEnum::BACnetRejectReason},
        {"BACNET_ABORT_REASON", BacEnum::BACnetAbortReason},
        {"BACNET_EVENT_STATE", BacEnum::BACnetEventState},
        {"BACNET_EVENT_TRANSITION", BacEnum::BACnetEventTransitionBits},
        {"BACNET_EVENT_TYPE", BacEnum::BACnetEventType},
        {"BACNET_NOTIFY_TYPE", BacEnum::BACnetNotifyType},
        {"BACNET_RELIABILITY", BacEnum::BACnetReliability},
        {"BACNET_STATUS_FLAGS", BacEnum::BACnetStatusFlags},
        {"BACNET_LIMIT_ENABLE", BacEnum::BACnetLimitEnable},
        {"BACNET_DEVICE_STATUS", BacEnum::BACnetDeviceStatus},
        {"BACNET_SEGMENTATION", BacEnum::BACnetSegmentation},
        {"BACNET_POLARITY", BacEnum::BACnetPolarity},
        {"BACNET_BINARY_PV", BacEnum::BACnetBinaryPV},
        {"BACNET_FILE_ACCESS_METHOD", BacEnum::BACnetFileAccessMethod},
        {"BACNET_ENGINEERING_UNITS", BacEnum::BACnetEngineeringUnits},
    };
    // The list header expands KLX_BACENUM once per codec member: #E and #S turn the enumeration
    // and symbol names into strings, and S gives the value, so the test follows the codec as it
    // changes.
    const struct {
        const char* codec_enum;
        const char* symbol;
        std::uint32_t value;
    } members[] = {
#define KLX_BACENUM(E, S) {#E, #S, static_cast<std::uint32_t>(S)},
#include "bacnet_enum_list.h"
#undef KLX_BACENUM
    };
    // Markers are recognised by name alone, so any symbol with a MAX_ prefix or a
    // _PROPRIETARY_FIRST suffix is left out.
    for (const auto& m : members) {
        const std::string symbol = m.symbol;
        // Markers and the first value of a range are no members of their own.
        if (symbol.starts_with("MAX_") || symbol.ends_with("_PROPRIETARY_FIRST"))
            continue;
        for (const auto& e : map) {
            if (std::string(m.codec_enum) == e.codec_enum) {
                // An empty word from bacnet_enum_word means the value has no name in the table.
                EXPECT_NE(bacnet_enum_word(e.e, m.value), "") << m.codec_enum << " " << symbol;
            }
        }
    }
}

// One property value: the object type, property and index select how the codec reads it.
struct Case {
    std::uint16_t type;
    std::uint32_t property;
    std::uint32_t index;
    const char* json;   // as written and as read back
};

// Each value must come back from the decoder as exactly the same JSON value. The recipients cover
// a device, an IP address with port on network 20 and a one-byte hex address on network 2000; the
// calendar and schedule cases mix forms with '*' and with weekdays.
const Case kCases[] = {
    {OBJECT_ANALOG_VALUE, PROP_PRESENT_VALUE, ALL, "21.123457"},
    {OBJECT_ANALOG_VALUE, PROP_UNITS, ALL, R"("degrees-celsius")"},
    {OBJECT_BINARY_OUTPUT, PROP_PRESENT_VALUE, ALL, R"("active")"},
    {OBJECT_ANALOG_VALUE, PROP_PRIORITY_ARRAY, ALL, "[null, 21.5, null]"},
    {OBJECT_ANALOG_VALUE, PROP_STATUS_FLAGS, ALL,
     R"({"in-alarm": true, "fault": false, "overridden": false, "out-of-service": true})"},
    {OBJECT_DEVICE, PROP_OBJECT_NAME, ALL, R"("Caldaia \"nord\"")"},
    {OBJECT_CALENDAR, PROP_DATE_LIST, ALL,
     R"([{"date": "*-12-25"}, {"date-range": ["2026-07-01 wed", "2026-08-31"]}, {"week-n-day": [13, 6, 7]}])"},
    {OBJECT_SCHEDULE, PROP_WEEKLY_SCHEDULE, ALL,
     R"([[{"time": "08:00:00.00", "value": 21.5}, {"time": "17:30:00.00", "value": null}], [], [], [], [], [],
         [{"time": "*:30:00.00", "value": {"enumerated": 1}}]])"},
    {OBJECT_SCHEDULE, PROP_WEEKLY_SCHEDULE, 3, R"([{"time": "06:00:00.00", "value": 7}])"},
    {OBJECT_SCHEDULE, PROP_EXCEPTION_SCHEDULE, ALL,
     R"([{"date": "2026-12-24 thu", "times": [{"time": "00:00:00.00", "value": 5.0}], "priority": 1},
         {"calendar": "calendar:1", "times": [], "priority": 16}])"},
    {OBJECT_NOTIFICATION_CLASS, PROP_RECIPIENT_LIST, ALL,
     R"([{"valid-days": "1111100", "from": "08:00:00.00", "to": "18:00:00.00", "device": "device:4000",
          "process": 7, "confirmed": true, "transitions": "100"},
         {"valid-days": "1111111", "from": "00:00:00.00", "to": "23:59:00.00", "network": 20,
          "address": "192.168.1.10:47808", "process": 0, "confirmed": false, "transitions": "111"},
         {"valid-days": "1111111", "from": "00:00:00.00", "to": "23:59:00.00", "network": 2000,
          "address": "05", "process": 0, "confirmed": false, "transitions": "111"}])"},
};

TEST(BacnetValue, StructuredValuesGoThroughTheCodecAndBackUnchanged)
{
    for (const Case& c : kCases) {
        // Parse, encode, decode, then compare as JSON values, so the spacing in the literals does
        // not matter.
        const BacJson value = BacJson::parse(c.json);
        BacValueBytes bytes;
        std::string error;
        // ASSERT stops the whole test at the first case that will not encode, with the error text
        // shown.
        ASSERT_TRUE(bacnet_property_encode(c.type, c.property, c.index, value, &bytes, &error)) << c.json << error;
        EXPECT_EQ(bacnet_property_json(c.type, c.property, c.index, bytes.data(), static_cast<unsigned>(bytes.size())),
                  value)
            << c.json;
    }
}

TEST(BacnetValue, TruncatedOrCorruptBytesAreReportedNotOverrun)
{
    for (const Case& c : kCases) {
        BacValueBytes bytes;
        std::string error;
        ASSERT_TRUE(bacnet_property_encode(c.type, c.property, c.index, BacJson::parse(c.json), &bytes, &error));
        // Every proper prefix of a structured value, and a stray closing tag after it.
        for (std::size_t n = 0; n < bytes.size(); ++n) {
            // Lengths 0 to size-1, each a cut that drops at least the last byte.
            const BacValueBytes cut(bytes.begin(), bytes.begin() + static_cast<long>(n));
            const BacJson j = bacnet_property_json(c.type, c.property, c.index, cut.data(), static_cast<unsigned>(n));
            // A cut may still decode to a plain value; only when one is reported must 'undecoded'
            // be a string.
            if (j.is_object() && j.contains("undecoded")) {
                EXPECT_TRUE(j["undecoded"].is_string());
            }
        }
        BacValueBytes extra = bytes;
        extra.push_back(0x0F);   // closing tag 0 with no opening
        const BacJson j = bacnet_property_json(c.type, c.property, c.index, extra.data(), static_cast<unsigned>(extra.size()));
        // The value itself decodes and only the stray byte is left over, so the report holds
        // exactly its hex.
        ASSERT_TRUE(j.is_object() && j.contains("undecoded")) << c.json << " -> " << j;
        EXPECT_EQ(j["undecoded"], "0f");
    }
}

TEST(BacnetValue, BadInputNamesThePartThatDoesNotFit)
{
    // Each case must fail to encode, and the error must quote the part that does not fit, given by
    // named.
    const struct {
        std::uint32_t property;
        const char* json;
        const char* named;
    } cases[] = {
        {PROP_WEEKLY_SCHEDULE, R"([[{"time": "25:00", "value": 1.0}]])", "25:00"},
        {PROP_WEEKLY_SCHEDULE, R"([[{"value": 1.0}]])", "\"time\""},
        {PROP_EXCEPTION_SCHEDULE, R"([{"date": "2026-12-24", "times": [], "priority": 17}])", "priority"},
        {PROP_DATE_LIST, R"([{"date": "2026-13-45"}])", "2026-13-45"},
        {PROP_DATE_LIST, R"([{"when": "today"}])", "calendar entry"},
        {PROP_RECIPIENT_LIST, R"([{"address": "1.2.3.4:0"}])", "1.2.3.4:0"},
        {PROP_STATUS_FLAGS, R"({"on-fire": true})", "on-fire"},
    };
    for (const auto& c : cases) {
        BacValueBytes bytes;
        std::string error;
        // Every case uses a schedule object, so the property alone picks the structure. Priority
        // 17 fails where 1 and 16 encode in kCases, and a missing time must name the key with its
        // quotes.
        EXPECT_FALSE(bacnet_property_encode(OBJECT_SCHEDULE, c.property, ALL, BacJson::parse(c.json), &bytes, &error))
            << c.json;
        EXPECT_NE(error.find(c.named), std::string::npos) << c.json << " -> " << error;
    }
    // Command-line words: typed, enumerated by the property's own names, JSON.
    BacValueBytes bytes;
    std::string error;
    // The word is looked up in the property's own enumeration; 0x91 is application tag 9,
    // enumerated, with one content byte, 62.
    EXPECT_TRUE(bacnet_value_word_encode(OBJECT_ANALOG_INPUT, PROP_UNITS, ALL, "degrees-celsius", &bytes, &error));
    EXPECT_EQ(bytes, (BacValueBytes{0x91, 62}));
    // Present value takes a number as a REAL: 0x44 is tag 4 with four bytes, and -1.5 in IEEE 754
    // single precision is BF C0 00 00.
    EXPECT_TRUE(bacnet_value_word_encode(OBJECT_ANALOG_INPUT, PROP_PRESENT_VALUE, ALL, "-1.5", &bytes, &error));
    EXPECT_EQ(bytes, (BacValueBytes{0x44, 0xBF, 0xC0, 0x00, 0x00}));
    // Prefixed typed words whose values do not fit, cut-off JSON and a bare word that is not a
    // unit name all fail.
    for (const char* bad : {"u:-1", "s:x", "r:", "e:warm", "[1,", "warm"})
        EXPECT_FALSE(bacnet_value_word_encode(OBJECT_ANALOG_INPUT, PROP_UNITS, ALL, bad, &bytes, &error)) << bad;
}

// The Device's subscription list: who subscribed (address or device, and
// process), to what, and how; every cut of it is reported, not overrun.
TEST(BacnetValue, CovSubscriptionListIsDecodedByName)
{
    const BacValueBytes list = {
        // 127.0.0.1:47808 process 1, analog-value:1 present-value, unconfirmed, 60 s, increment 0.5
        0x0E, 0x0E, 0x1E, 0x21, 0x00, 0x65, 0x06, 127, 0, 0, 1, 0xBA, 0xC0, 0x1F, 0x0F, 0x19, 0x01, 0x0F,
        0x1E, 0x0C, 0x00, 0x80, 0x00, 0x01, 0x19, 0x55, 0x1F, 0x29, 0x00, 0x39, 0x3C, 0x4C, 0x3F, 0x00, 0x00, 0x00,
        // device:5 process 7, analog-input:3 present-value[2], confirmed, no time left
        0x0E, 0x0E, 0x0C, 0x02, 0x00, 0x00, 0x05, 0x0F, 0x19, 0x07, 0x0F,
        0x1E, 0x0C, 0x00, 0x00, 0x00, 0x03, 0x19, 0x55, 0x29, 0x02, 0x1F, 0x29, 0x01, 0x39, 0x00};
    // Network 0 appears for the address form, while the device form carries no network and adds
    // index 2.
    EXPECT_EQ(bacnet_property_json(OBJECT_DEVICE, PROP_ACTIVE_COV_SUBSCRIPTIONS, ALL, list.data(),
                                   static_cast<unsigned>(list.size())),
              BacJson::parse(R"([
        {"network": 0, "address": "127.0.0.1:47808", "process": 1, "object": "analog-value:1",
         "property": "present-value", "confirmed": false, "time-remaining": 60, "cov-increment": 0.5},
        {"device": "device:5", "process": 7, "object": "analog-input:3", "property": "present-value", "index": 2,
         "confirmed": true, "time-remaining": 0}])"));
    // Every cut from 1 byte up: at 31 bytes the first entry ends just before its 5-byte increment,
    // and at 36 it is whole, so both of those decode cleanly.
    for (std::size_t n = 1; n < list.size(); ++n) {
        const BacJson j = bacnet_property_json(OBJECT_DEVICE, PROP_ACTIVE_COV_SUBSCRIPTIONS, ALL, list.data(),
                                               static_cast<unsigned>(n));
        // Whole entries (the first one with or without its increment) are no cut.
        EXPECT_TRUE(n == 31 || n == 36 || (j.is_object() && j.contains("undecoded"))) << n << " " << j;
    }
}

}  // namespace
