// The bacnet tool's names and values: enumeration words both ways, structured
// property values through JSON and the codec and back, and malformed input.
#include <gtest/gtest.h>

#include <string>

#include "bacnet_names.h"
#include "bacnet_value.h"

namespace {

constexpr std::uint32_t ALL = 0xFFFFFFFFu;

TEST(BacnetNames, EveryEnumerationBothWays)
{
    const struct {
        const char* enum_name;
        std::uint32_t value;
        const char* word;
    } cases[] = {
        {"BACNET_OBJECT_TYPE", OBJECT_ANALOG_INPUT, "analog-input"},
        {"BACNET_OBJECT_TYPE", OBJECT_SEASON, "season"},
        {"BACNET_PROPERTY_ID", PROP_PRESENT_VALUE, "present-value"},
        {"BACNET_PROPERTY_ID", PROP_PAR_INT3, "par-int3"},
        {"BACNET_ERROR_CLASS", ERROR_CLASS_OBJECT, "object"},
        {"BACNET_ERROR_CODE", ERROR_CODE_UNKNOWN_OBJECT, "unknown-object"},
        {"BACNET_ENGINEERING_UNITS", UNITS_DEGREES_CELSIUS, "degrees-celsius"},
        {"BACNET_EVENT_STATE", EVENT_STATE_HIGH_LIMIT, "high-limit"},
        {"BACNET_DEVICE_STATUS", STATUS_NON_OPERATIONAL, "non-operational"},
        {"BACNET_BINARY_PV", BINARY_ACTIVE, "active"},
        {"BACNET_SEGMENTATION", SEGMENTATION_NONE, "none"},
        {"BACNET_REJECT_REASON", REJECT_REASON_INVALID_TAG, "invalid-tag"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(bacnet_enum_word(c.enum_name, c.value), c.word) << c.enum_name;
        EXPECT_EQ(bacnet_enum_value(c.enum_name, c.word), c.value) << c.word;
    }
    // Numbers pass both ways; markers and unknown words have no name.
    EXPECT_EQ(bacnet_enum_value("BACNET_PROPERTY_ID", "4711"), 4711u);
    EXPECT_EQ(bacnet_enum_text("BACNET_ENGINEERING_UNITS", 9999), "9999");
    EXPECT_EQ(bacnet_enum_value("BACNET_OBJECT_TYPE", "max-bacnet-object-type"), std::nullopt);
    EXPECT_EQ(bacnet_enum_value("BACNET_OBJECT_TYPE", "analog-inputs"), std::nullopt);
    EXPECT_EQ(bacnet_enum_value("BACNET_OBJECT_TYPE", ""), std::nullopt);
}

struct Case {
    std::uint16_t type;
    std::uint32_t property;
    std::uint32_t index;
    const char* json;   // as written and as read back
};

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
        const BacJson value = BacJson::parse(c.json);
        BacValueBytes bytes;
        std::string error;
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
            const BacValueBytes cut(bytes.begin(), bytes.begin() + static_cast<long>(n));
            const BacJson j = bacnet_property_json(c.type, c.property, c.index, cut.data(), static_cast<unsigned>(n));
            if (j.is_object() && j.contains("undecoded")) {
                EXPECT_TRUE(j["undecoded"].is_string());
            }
        }
        BacValueBytes extra = bytes;
        extra.push_back(0x0F);   // closing tag 0 with no opening
        const BacJson j = bacnet_property_json(c.type, c.property, c.index, extra.data(), static_cast<unsigned>(extra.size()));
        ASSERT_TRUE(j.is_object() && j.contains("undecoded")) << c.json << " -> " << j;
        EXPECT_EQ(j["undecoded"], "0f");
    }
}

TEST(BacnetValue, BadInputNamesThePartThatDoesNotFit)
{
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
        EXPECT_FALSE(bacnet_property_encode(OBJECT_SCHEDULE, c.property, ALL, BacJson::parse(c.json), &bytes, &error))
            << c.json;
        EXPECT_NE(error.find(c.named), std::string::npos) << c.json << " -> " << error;
    }
    // Command-line words: typed, enumerated by the property's own names, JSON.
    BacValueBytes bytes;
    std::string error;
    EXPECT_TRUE(bacnet_value_word_encode(OBJECT_ANALOG_INPUT, PROP_UNITS, ALL, "degrees-celsius", &bytes, &error));
    EXPECT_EQ(bytes, (BacValueBytes{0x91, 62}));
    EXPECT_TRUE(bacnet_value_word_encode(OBJECT_ANALOG_INPUT, PROP_PRESENT_VALUE, ALL, "-1.5", &bytes, &error));
    EXPECT_EQ(bytes, (BacValueBytes{0x44, 0xBF, 0xC0, 0x00, 0x00}));
    for (const char* bad : {"u:-1", "s:x", "r:", "e:warm", "[1,", "warm"})
        EXPECT_FALSE(bacnet_value_word_encode(OBJECT_ANALOG_INPUT, PROP_UNITS, ALL, bad, &bytes, &error)) << bad;
}

}  // namespace
