// The demo as `make run` starts it: examples/demo/demo.qil assembled by the
// built qilasm, the controller on examples/demo/configuration.json (moved to
// free ports) creates every object of the demo, and a BACnet/IP client reads
// the Device's object-list and the name and present value of every object.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "demo_fixture.h"

namespace {

using namespace klxtest;

// Pairs the exact message the controller prints when it creates an object with the identifier the
// client must then find in the Device's object-list. `line` is searched for verbatim in the
// output, so its leading space, its spacing (" istanza= " for some types, " istanza = " for
// others) and its "\n\r" ending must match the print. The text between '<' and '>' also serves as
// the expected object-name in the dump test.
struct DemoObject {
    const char* line;            // creation message
    BACNET_OBJECT_TYPE type;
    std::uint32_t instance;
};

// One object of every type the program can create, as demo.qil names them.
const DemoObject kObjects[] = {
    {" CREATO NC <Allarmi centrale termica> istanza= 1\n\r", OBJECT_NOTIFICATION_CLASS, 1},
    {" CREATO CALENDAR <Festivita> istanza= 1\n\r", OBJECT_CALENDAR, 1},
    {" CREATO STAGCLIM <Stagione di riscaldamento> istanza= 1\n\r", OBJECT_SEASON, 1},
    {" CREATO SCHEDULE <Programma riscaldamento> istanza= 1\n\r", OBJECT_SCHEDULE, 1},
    {" CREATO ENAALARM <Abilitazione allarmi> istanza= 1\n\r", OBJECT_ALARM_ENABLE, 1},
    {" CREATO AI <Temperatura esterna> istanza = 1\n\r", OBJECT_ANALOG_INPUT, 1},
    {" CREATO AI <Temperatura mandata> istanza = 2\n\r", OBJECT_ANALOG_INPUT, 2},
    {" CREATO AI <Setpoint da programma orario> istanza = 3\n\r", OBJECT_ANALOG_INPUT, 3},
    {" CREATO AI <Minuti al prossimo cambio orario> istanza = 4\n\r", OBJECT_ANALOG_INPUT, 4},
    {" CREATO AO <Valvola riscaldamento> istanza = 1\n\r", OBJECT_ANALOG_OUTPUT, 1},
    {" CREATO AV <Setpoint ambiente> istanza = 1\n\r", OBJECT_ANALOG_VALUE, 1},
    {" CREATO BI <Termostato di sicurezza> istanza = 1\n\r", OBJECT_BINARY_INPUT, 1},
    {" CREATO BO <Pompa circolazione> istanza = 1\n\r", OBJECT_BINARY_OUTPUT, 1},
    {" CREATO BV <Abilitazione riscaldamento> istanza = 1\n\r", OBJECT_BINARY_VALUE, 1},
    {" CREATO MSI <Stato caldaia> istanza = 1\n\r", OBJECT_MULTI_STATE_INPUT, 1},
    {" CREATO MSO <Velocita ventilatore> istanza = 1\n\r", OBJECT_MULTI_STATE_OUTPUT, 1},
    {" CREATO MSV <Modo impianto> istanza = 1\n\r", OBJECT_MULTI_STATE_VALUE, 1},
};

// Takes a plain number so that it accepts both a raw `id.type` from the object-list and a
// `DemoObject::type`. It is false only for Device, Notification Class, File, Trend Log, Trend Log
// Multiple and Network Port, and the tests skip the present-value check for those.
bool has_present_value(std::uint16_t type)
{
    return type != OBJECT_DEVICE && type != OBJECT_NOTIFICATION_CLASS && type != OBJECT_FILE &&
           type != OBJECT_TRENDLOG && type != OBJECT_TREND_LOG_MULTIPLE && type != OBJECT_NETWORK_PORT;
}

TEST_F(Demo, CreatesEveryObjectAndTheClientReadsThemAll)
{
    const std::string source = source_;
    Process& proc = this->proc();
    BacnetClient& client = client_;
    // The output is copied once, after SetUp has seen the BACnet task's start line; anything
    // printed later is not in this copy.
    const std::string out = proc.output();
    for (const auto& o : kObjects)
        EXPECT_NE(out.find(o.line), std::string::npos) << "missing:" << o.line << "\n" << out;
    // Every .create of the program produced an object, and none failed.
    const std::string program = read_file(source + "demo.qil");
    std::istringstream lines(program);
    std::size_t creates = 0, created = 0;
    // Counts lines whose first non-space text is ".create " (eight characters, trailing space
    // included). The npos check skips blank and all-space lines before `compare` runs. "
    // .create AV ..." counts, but ".created" or a tab-indented line does not.
    for (std::string line; std::getline(lines, line);)
        creates += line.find_first_not_of(' ') != std::string::npos &&
                   line.compare(line.find_first_not_of(' '), 8, ".create ") == 0;
    // Each search resumes one character past the last match, so every " CREATO " message is
    // counted once. The equality below demands exactly one message per .create line, with none
    // missing and none extra.
    for (auto at = out.find(" CREATO "); at != std::string::npos; at = out.find(" CREATO ", at + 1))
        ++created;
    EXPECT_EQ(created, creates);
    // The controller's failure message for a creation must not appear anywhere in the output.
    EXPECT_EQ(out.find("ERRORE CREANDO"), std::string::npos) << out;

    // Device instance 714 is the demo's device. Every decoded element of its object-list must
    // carry the object-identifier tag, and the ASSERT stops the test at the first one that does
    // not.
    const BacReply list_reply = client.read_property(OBJECT_DEVICE, 714, PROP_OBJECT_LIST);
    ASSERT_EQ(list_reply.kind, BacReply::ComplexAck) << bacnet_reply_text(list_reply);
    std::vector<BACNET_OBJECT_ID> listed;
    for (const auto& v : values_of(list_reply)) {
        ASSERT_EQ(v.tag, BACNET_APPLICATION_TAG_OBJECT_ID);
        listed.push_back(v.type.Object_Id);
    }
    // An entry counts as found only when both type and instance match, so AI 1 and AI 2 are told
    // apart.
    for (const auto& o : kObjects)
        EXPECT_TRUE(std::any_of(listed.begin(), listed.end(), [&](const BACNET_OBJECT_ID& id) {
            return id.type == o.type && id.instance == o.instance;
        })) << "not listed: " << o.line;

    // Walks every listed object, not only `kObjects`, so the Device and any other object the
    // program creates must also answer. The name must decode to exactly one character-string
    // value.
    for (const auto& id : listed) {
        const auto type = static_cast<BACNET_OBJECT_TYPE>(id.type);
        const BacReply name = client.read_property(type, id.instance, PROP_OBJECT_NAME);
        const auto name_values = values_of(name);
        EXPECT_TRUE(name_values.size() == 1 && name_values[0].tag == BACNET_APPLICATION_TAG_CHARACTER_STRING)
            << "(" << id.type << ", " << id.instance << ") name: " << bacnet_reply_text(name);
        if (!has_present_value(id.type))
            continue;
        const BacReply pv = client.read_property(type, id.instance, PROP_PRESENT_VALUE);
        // An error reply or no reply decodes to zero values, so this fails for any object that
        // cannot give its present value.
        EXPECT_EQ(values_of(pv).size(), 1u)
            << "(" << id.type << ", " << id.instance << ") present-value: " << bacnet_reply_text(pv);
    }
}

// An integrator simulates an input by taking it out of service and writing its
// present value; the demo binds the inputs' priority slot 1, where that value goes.
TEST_F(Demo, OutOfServiceInputsTakeAWrittenPresentValue)
{
    // Each case writes `value` and expects the same bytes back, so it must already be in the exact
    // application encoding the object answers with.
    struct Case {
        BACNET_OBJECT_TYPE type;
        std::uint32_t instance;
        BacBytes value;   // application-encoded
    };
    const Case cases[] = {
        {OBJECT_ANALOG_INPUT, 1, {0x44, 0x41, 0x48, 0x00, 0x00}},   // 12.5
        {OBJECT_ANALOG_INPUT, 2, {0x44, 0x42, 0x20, 0x00, 0x00}},   // 40.0
        {OBJECT_BINARY_INPUT, 1, {0x91, 0x01}},                     // active
        {OBJECT_MULTI_STATE_INPUT, 1, {0x21, 0x01}},
    };
    for (const auto& c : cases) {
        // Labels every failure in this pass with the numeric object type and instance.
        SCOPED_TRACE(std::to_string(c.type) + "," + std::to_string(c.instance));
        // Bound slots read without error: the input is not in fault.
        EXPECT_EQ(application_data_of(client_.read_property(c.type, c.instance, PROP_RELIABILITY)),
                  (BacBytes{0x91, 0x00}));
        // Out-of-service is written before the present value for each input. Each read that
        // follows polls through `present_value_when`: up to 100 reads 50 ms apart, because the
        // object only takes the written value on its next pass.
        EXPECT_EQ(client_.write_property(c.type, c.instance, PROP_OUT_OF_SERVICE, {0x11}).kind, BacReply::SimpleAck);
        const BacReply written = client_.write_property(c.type, c.instance, PROP_PRESENT_VALUE, c.value);
        EXPECT_EQ(written.kind, BacReply::SimpleAck) << bacnet_reply_text(written);
        EXPECT_EQ(present_value_when(c.type, c.instance, c.value), c.value);
    }
    // Back in service the input follows the program's value (slot 16) again.
    ASSERT_EQ(client_.write_property(OBJECT_ANALOG_INPUT, 1, PROP_OUT_OF_SERVICE, {0x10}).kind, BacReply::SimpleAck);
    const BacBytes program_value{0x44, 0x41, 0x08, 0x00, 0x00};   // 8.5
    EXPECT_EQ(present_value_when(OBJECT_ANALOG_INPUT, 1, program_value), program_value);
}

TEST_F(Demo, BacnetToolDumpsEveryObject)
{
    // The bacnet tool is run against this run's port with a 30 s limit. Parsing with exceptions
    // off yields a discarded value on bad output, so the `is_array` check fails instead of
    // throwing.
    const ToolRun json = run_tool("bacnet", {"--json", "--port", std::to_string(port_), "dump", "714"}, dir_.path(), 30s);
    ASSERT_EQ(json.status, 0) << json.out << json.err;
    const auto rows = nlohmann::json::parse(json.out, nullptr, false);
    ASSERT_TRUE(rows.is_array()) << json.out;
    const ToolRun list = run_tool("bacnet", {"--json", "--port", std::to_string(port_), "read", "device", "714",
                                             "object-list"},
                                  dir_.path());
    // The dump must have exactly one row per object-list entry, as read by the same tool.
    EXPECT_EQ(rows.size(), nlohmann::json::parse(list.out, nullptr, false)["value"].size()) << list.out;
    // Returns the first row whose "object" key equals `id`, such as "analog-input:2", or a null
    // json when there is none. Callers rely on `is_object` to tell these apart.
    const auto row_of = [&](const std::string& id) {
        for (const auto& row : rows)
            if (row["object"] == id)
                return row;
        return nlohmann::json();
    };
    for (const auto& o : kObjects) {
        const std::string line = o.line;
        // Takes the text between the first '<' and the first '>'. For " CREATO AV <Setpoint
        // ambiente> istanza = 1\n\r" this gives "Setpoint ambiente".
        const std::string name = line.substr(line.find('<') + 1, line.find('>') - line.find('<') - 1);
        // Builds keys in the tool's form, type word then ':' then instance, as in
        // "analog-input:2".
        const std::string type = bacnet_enum_word(BacEnum::BACnetObjectType, o.type);
        const auto row = row_of(type + ":" + std::to_string(o.instance));
        ASSERT_TRUE(row.is_object()) << "not dumped: " << line << json.out;
        EXPECT_EQ(row["object-name"], name);
        if (has_present_value(o.type)) {
            EXPECT_FALSE(row["present-value"].is_null()) << row;
        }
    }
    // Units, status flags and event state of an input; binary states by name.
    const auto ai = row_of("analog-input:2");
    EXPECT_EQ(ai["units"], "degrees-celsius");
    EXPECT_EQ(ai["status-flags"],
              nlohmann::json::parse(R"({"in-alarm": false, "fault": false, "overridden": false, "out-of-service": false})"));
    EXPECT_EQ(ai["event-state"], "normal");
    EXPECT_TRUE(ai["present-value"].is_number_float()) << ai;
    // A binary present value must come out as a state name, not as a number.
    const auto pump = row_of("binary-output:1")["present-value"];
    EXPECT_TRUE(pump == "active" || pump == "inactive") << pump;

    // The table for people: a heading and one line per object.
    const ToolRun table = run_tool("bacnet", {"--port", std::to_string(port_), "dump", "714"}, dir_.path(), 30s);
    ASSERT_EQ(table.status, 0) << table.err;
    // The table must start with its heading. Counting newlines (rows plus one) requires the
    // heading and every object line to end in '\n'.
    EXPECT_EQ(table.out.rfind("object ", 0), 0u) << table.out;
    EXPECT_EQ(static_cast<std::size_t>(std::count(table.out.begin(), table.out.end(), '\n')), rows.size() + 1);
    // The spaces pin the column where the name starts after the identifier.
    EXPECT_NE(table.out.find("analog-value:1        Setpoint ambiente"), std::string::npos) << table.out;
}

// The export integrators import into head ends: EDE's header lines, then one
// line per object with its number type, instance, name, description and the
// units as the standard numbers them.
TEST_F(Demo, BacnetToolExportsTheObjectsAsAnEdeTable)
{
    const ToolRun ede = run_tool("bacnet", {"--port", std::to_string(port_), "--ede", "dump", "714"}, dir_.path(), 30s);
    ASSERT_EQ(ede.status, 0) << ede.out << ede.err;
    std::vector<std::vector<std::string>> rows;
    std::vector<std::string> header;
    std::istringstream lines(ede.out);
    // Eight header lines, then the objects.
    for (std::string line; std::getline(lines, line);) {
        // The first eight lines are taken as the header whatever they contain; every later line is
        // an object row.
        if (header.size() < 8) {
            header.push_back(line);
            continue;
        }
        std::vector<std::string> fields;
        std::istringstream cells(line);
        // Splitting on ';' with getline drops an empty last field, so a trailing ';' is added back
        // as an empty cell. For example, "a;b;" gives "a", "b" and "".
        for (std::string cell; std::getline(cells, cell, ';');)
            fields.push_back(cell);
        if (line.back() == ';')
            fields.emplace_back();
        rows.push_back(fields);
    }
    ASSERT_EQ(header.size(), 8u) << ede.out;
    EXPECT_EQ(header[0], "#Engineering-Data-Exchange - B.I.G.-EU");
    EXPECT_EQ(header[1], "PROJECT_NAME;KLX 714 Demo");
    EXPECT_EQ(header[5], "VERSION_OF_LAYOUT;2.3");
    EXPECT_EQ(header[7].rfind("# keyname;device obj.-instance;object-name;object-type;object-instance;description;", 0), 0u);
    const ToolRun list = run_tool("bacnet", {"--json", "--port", std::to_string(port_), "read", "device", "714",
                                             "object-list"},
                                  dir_.path());
    // The EDE table has one row per object-list entry.
    EXPECT_EQ(rows.size(), nlohmann::json::parse(list.out, nullptr, false)["value"].size()) << ede.out;
    std::map<std::string, std::vector<std::string>> by_key;
    for (const auto& r : rows) {
        // Every row must have 16 fields. Field 0 is the key (for example "714_analog-input:1") and
        // field 1 is the device instance.
        ASSERT_EQ(r.size(), 16u) << ede.out;
        EXPECT_EQ(r[1], "714");
        by_key[r[0]] = r;
    }
    // A missing key makes `operator[]` insert an empty vector, so the size ASSERT is what reports
    // an object absent from the table.
    const auto ai = by_key["714_analog-input:1"];
    ASSERT_EQ(ai.size(), 16u) << ede.out;
    EXPECT_EQ(ai[2], "Temperatura esterna");
    // Fields 3 and 4 hold the object type and instance as numbers; analog-input is type 0 and
    // notification-class is type 15 in BACnet's numbering.
    EXPECT_EQ(ai[3], "0");
    EXPECT_EQ(ai[4], "1");
    EXPECT_EQ(ai[5], "Sonda esterna lato nord");
    // Field 14 holds the units as BACnet numbers them; 62 is degrees Celsius, the unit the JSON
    // dump names for the inputs.
    EXPECT_EQ(ai[14], "62");
    const auto nc = by_key["714_notification-class:1"];
    ASSERT_EQ(nc.size(), 16u) << ede.out;
    EXPECT_EQ(nc[3], "15");
    EXPECT_EQ(nc[14], "");   // a notification class has no units
    EXPECT_EQ(by_key["714_device:714"][2], "KLX 714 Demo");
}

}  // namespace
