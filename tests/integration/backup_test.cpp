// Backup and restore of the demo with the bacnet tool: what is restored is
// what every object answered at the backup, and a restore the controller
// refuses changes nothing.

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>

#include "bacnet_value.h"
#include "demo_fixture.h"
#include "services/rpm.h"

using namespace std::chrono_literals;

namespace klxtest {
namespace {

constexpr std::uint32_t kDevice = 714;
constexpr const char* kPassword = "quendral";

class BackupRestore : public Demo {
protected:
    ToolRun bacnet(std::vector<std::string> args)
    {
        args.insert(args.begin(), {"-p", std::to_string(port_), "-t", "5000"});
        return run_tool("bacnet", args, dir_.path(), 120s);
    }

    // RPM ALL of one object, property name -> value (errors as their text).
    BacJson object_answers(BACNET_OBJECT_TYPE type, std::uint32_t instance)
    {
        const BacReply reply = client_.read_property_multiple(type, instance, {{PROP_ALL, BACNET_ARRAY_ALL}});
        BacJson out = BacJson::object();
        if (reply.kind != BacReply::ComplexAck)
            return {{"failed", static_cast<int>(reply.kind)}};
        (void)rpm_ack_decode_service_request(
            reply.service_data.data(), static_cast<unsigned>(reply.service_data.size()),
            [](const BACNET_RPM_ACK_ELEMENT* el, void* context) {
                (*static_cast<BacJson*>(context))[std::to_string(el->property)] =
                    el->is_error ? BacJson("error " + std::to_string(el->error_code))
                                 : bacnet_property_json(el->object_type, el->property, el->array_index, el->value,
                                                        el->value_len);
            },
            &out);
        return out;
    }

    // Every object of the object list, "type,instance" -> its answers.
    BacJson all_answers()
    {
        BacJson all = BacJson::object();
        const BacReply reply = client_.read_property(OBJECT_DEVICE, kDevice, PROP_OBJECT_LIST);
        for (const BACNET_APPLICATION_DATA_VALUE& id : values_of(reply)) {
            const auto type = static_cast<BACNET_OBJECT_TYPE>(id.type.Object_Id.type);
            all[std::to_string(type) + "," + std::to_string(id.type.Object_Id.instance)] =
                object_answers(type, id.type.Object_Id.instance);
        }
        return all;
    }

    // Properties whose answers move by themselves (clock, inputs, trend
    // buffers) show in two reads a moment apart; they are left out of the
    // comparison, as is what a restore itself changes.
    BacJson steady_answers(std::set<std::string>* moving)
    {
        BacJson first = all_answers();
        std::this_thread::sleep_for(1500ms);
        BacJson second = all_answers();
        for (auto& [object, props] : first.items())
            for (auto& [prop, value] : props.items())
                if (!second.contains(object) || second[object][prop] != value)
                    moving->insert(object + "/" + prop);
        return first;
    }

    static BacJson without(BacJson answers, const std::set<std::string>& moving)
    {
        for (auto& [object, props] : answers.items()) {
            for (const std::string& m : moving)
                if (m.rfind(object + "/", 0) == 0)
                    props.erase(m.substr(object.size() + 1));
            props.erase(std::to_string(PROP_DATABASE_REVISION));
            props.erase(std::to_string(PROP_LAST_RESTORE_TIME));
            // The restore itself wrote the configuration files.
            if (object.rfind(std::to_string(OBJECT_FILE) + ",10", 0) == 0)
                props.erase(std::to_string(PROP_MODIFICATION_DATE));
        }
        return answers;
    }

    // Writes that reach every kind of file a restore brings back.
    void change_everything()
    {
        BacBytes v(8);
        v.resize(static_cast<std::size_t>(encode_application_real(v.data(), 45.0f)));
        ASSERT_EQ(client_.write_property(OBJECT_ANALOG_INPUT, 1, PROP_HIGH_LIMIT, v).kind,
                  BacReply::SimpleAck);   // retained memory
        BACNET_CHARACTER_STRING text{};
        BacBytes t(64);
        ASSERT_TRUE(characterstring_init_ansi(&text, "changed after the backup"));
        t.resize(static_cast<std::size_t>(encode_application_character_string(t.data(), &text)));
        ASSERT_EQ(client_.write_property(OBJECT_DEVICE, kDevice, PROP_DESCRIPTION, t).kind,
                  BacReply::SimpleAck);   // equipment.json
        ASSERT_TRUE(characterstring_init_ansi(&text, "KLX 714 Changed"));
        t.resize(64);
        t.resize(static_cast<std::size_t>(encode_application_character_string(t.data(), &text)));
        ASSERT_EQ(client_.write_property(OBJECT_DEVICE, kDevice, PROP_OBJECT_NAME, t).kind,
                  BacReply::SimpleAck);   // configuration.json and the parameter record
        BacBytes u(8);
        u.resize(static_cast<std::size_t>(encode_application_unsigned(u.data(), 4000)));
        ASSERT_EQ(client_.write_property(OBJECT_DEVICE, kDevice, PROP_APDU_TIMEOUT, u).kind, BacReply::SimpleAck);
        u.resize(8);
        u.resize(static_cast<std::size_t>(encode_application_unsigned(u.data(), 500)));
        ASSERT_EQ(client_.write_property(OBJECT_TRENDLOG, 1, PROP_LOG_INTERVAL, u).kind,
                  BacReply::SimpleAck);   // trendlogs.json
    }

    BacJson device_name()
    {
        return object_answers(OBJECT_DEVICE, kDevice)[std::to_string(PROP_OBJECT_NAME)];
    }
};

TEST_F(BackupRestore, RestoreBringsBackWhatEveryObjectAnsweredAtTheBackup)
{
    client_.accept_segments = true;
    client_.timeout_ms = 5000;
    // The demo's schedule counts the minutes to its next change (AI 4 and the
    // schedule's two counters): they move once a minute, too slowly for the look above.
    std::set<std::string> moving = {
        std::to_string(OBJECT_ANALOG_INPUT) + ",4/" + std::to_string(PROP_PRESENT_VALUE),
        std::to_string(OBJECT_SCHEDULE) + ",1/" + std::to_string(PROP_PAR_INT3),
        std::to_string(OBJECT_SCHEDULE) + ",1/" + std::to_string(PROP_PAR_INT4)};
    const BacJson before = steady_answers(&moving);
    ASSERT_GT(before.size(), 20u);
    ASSERT_EQ(before[std::to_string(OBJECT_DEVICE) + "," + std::to_string(kDevice)]
                    [std::to_string(PROP_BACKUP_AND_RESTORE_STATE)],
              "idle");

    const ToolRun backup = bacnet({"backup", std::to_string(kDevice), "saved", kPassword});
    ASSERT_EQ(backup.status, 0) << backup.err << backup.out;
    EXPECT_TRUE(std::filesystem::exists(dir_ / "saved" / "backup.json"));
    EXPECT_TRUE(std::filesystem::exists(dir_ / "saved" / "configuration.json"));

    const BacJson name = device_name();
    change_everything();
    const BacJson changed = all_answers();
    ASSERT_NE(without(changed, moving), without(before, moving));

    const ToolRun restore = bacnet({"restore", std::to_string(kDevice), "saved", kPassword});
    ASSERT_EQ(restore.status, 0) << restore.err << restore.out;
    // The device restarts into the restored files.
    ASSERT_TRUE(proc().wait_for_output("restore written", 20s)) << proc().output();
    BacJson after;
    for (int i = 0; i < 100; ++i) {
        std::this_thread::sleep_for(200ms);
        if (device_name() != name)
            continue;
        after = all_answers();
        if (without(after, moving) == without(before, moving))
            break;
    }
    // As a JSON patch from before to after: empty when they are equal.
    EXPECT_EQ(BacJson::diff(without(before, moving), without(after, moving)).dump(), "[]");
}

TEST_F(BackupRestore, RestoreOfAFileCutShortChangesNothing)
{
    const ToolRun backup = bacnet({"backup", std::to_string(kDevice), "saved", kPassword});
    ASSERT_EQ(backup.status, 0) << backup.err << backup.out;
    change_everything();
    const std::string conf = read_file((dir_ / "configuration.json").string());
    const std::string equipment = read_file((dir_ / "equipment.json").string());

    for (const char* file : {"configuration.json", "retained.bin", "parameters.bin"}) {
        SCOPED_TRACE(file);
        const std::filesystem::path damaged = dir_ / "saved" / file;
        const auto size = std::filesystem::file_size(damaged);
        const std::string whole = read_file(damaged.string());
        std::filesystem::resize_file(damaged, size / 2);
        const ToolRun restore = bacnet({"restore", std::to_string(kDevice), "saved", kPassword});
        EXPECT_NE(restore.status, 0) << restore.out;
        EXPECT_NE(restore.out.find("invalid-configuration-data"), std::string::npos) << restore.out << restore.err;
        std::ofstream(damaged, std::ios::binary | std::ios::trunc) << whole;

        EXPECT_EQ(read_file((dir_ / "configuration.json").string()), conf);
        EXPECT_EQ(read_file((dir_ / "equipment.json").string()), equipment);
        EXPECT_FALSE(std::filesystem::exists(dir_ / "configuration.json.restore"));
        EXPECT_EQ(device_name(), "KLX 714 Changed");
        EXPECT_EQ(object_answers(OBJECT_DEVICE, kDevice)[std::to_string(PROP_BACKUP_AND_RESTORE_STATE)], "idle");
    }
    EXPECT_EQ(proc().output().find("restore written"), std::string::npos);
    // The controller ran on with what it had: the changed limit is still there.
    const auto limit = values_of(client_.read_property(OBJECT_ANALOG_INPUT, 1, PROP_HIGH_LIMIT));
    ASSERT_EQ(limit.size(), 1u);
    EXPECT_FLOAT_EQ(limit[0].type.Real, 45.0f);
}

TEST_F(BackupRestore, BackupAndRestoreNeedThePasswordAndTheirOrder)
{
    const ToolRun wrong = bacnet({"backup", std::to_string(kDevice), "saved", "wrong"});
    EXPECT_NE(wrong.status, 0);
    EXPECT_NE(wrong.out.find("password-failure"), std::string::npos) << wrong.out << wrong.err;
    // A restore from a directory without a backup goes nowhere.
    const ToolRun none = bacnet({"restore", std::to_string(kDevice), "nothing", kPassword});
    EXPECT_NE(none.status, 0);
    // Outside a backup or restore the configuration files are empty and refuse writes.
    EXPECT_EQ(values_of(client_.read_property(OBJECT_FILE, 101, PROP_FILE_SIZE)).at(0).type.Unsigned_Int, 0u);
}

}  // namespace
}  // namespace klxtest
