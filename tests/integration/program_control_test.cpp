// The command port's program control on the demo, end to end: a stopped
// program leaves its objects' values as they were, run resumes it, restart
// runs it again with its objects created anew and retained memory cleared,
// and each step is logged. The program state (running, stopped, none, load
// failed) shows in klxctl identify, in stats.txt and on the console.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <thread>
#include <vector>

#include "codec/bac_codec.h"
#include "client_helpers.h"
#include "demo_fixture.h"
#include "support/loopback_config.h"

namespace {

using namespace klxtest;

// Polls until stats.txt (written every `dir`/log/stats.txt period) names the program state.
::testing::AssertionResult stats_say(const std::filesystem::path& file, const std::string& state)
{
    // The most recent program value seen, kept only for the failure message, which prints "none"
    // if no parse ever found a program key.
    std::string last;
    // 100 tries 100 ms apart give the controller about 10 seconds to write the state.
    for (int i = 0; i < 100; ++i) {
        std::ifstream in(file);
        // Parsing runs with exceptions off, so a missing or half-written file comes back discarded
        // and the loop simply tries again.
        const auto j = nlohmann::json::parse(in, nullptr, false);
        if (!j.is_discarded() && j.contains("program")) {
            last = j["program"].dump();
            // Compares the JSON value with a string, so a value that is not a string never
            // matches.
            if (j["program"] == state)
                return ::testing::AssertionSuccess();
        }
        std::this_thread::sleep_for(100ms);
    }
    return ::testing::AssertionFailure() << "stats.txt program: " << (last.empty() ? "none" : last);
}

// Demo fixture whose helpers poll for program state through klxctl identify and stats.txt, read
// the log and check the plant outputs the demo program sets.
class DemoProgramControl : public Demo {
protected:
    void edit_configuration(std::string& conf) override
    {
        // The intervals are cut to 200 ms so a state change reaches stats.txt within the polling
        // windows; replace_once failing means the demo configuration no longer has the expected
        // text.
        ASSERT_TRUE(replace_once(conf, "\"il_interval\": 1000", "\"il_interval\": 200"));
        ASSERT_TRUE(replace_once(conf, "\"bacstats_interval\": 2000", "\"bacstats_interval\": 200"));
    }
    ToolRun klxctl(std::vector<std::string> args)
    {
        // The command port goes first, so every call reaches this fixture's controller whatever
        // subcommand follows.
        args.insert(args.begin(), {"--port", std::to_string(tcp_port_)});
        return run_tool("klxctl", args, dir_.path());
    }
    // Polls identify until it reports `line` (the identity, running flag and program state).
    ::testing::AssertionResult identify_says(const std::string& line)
    {
        std::string last;
        for (int i = 0; i < 100; ++i) {
            // Polls 100 times 50 ms apart, about 5 seconds; the last field of the first line reads
            // 1 while running and 0 once stopped.
            last = klxctl({"identify"}).out;
            if (last == line)
                return ::testing::AssertionSuccess();
            std::this_thread::sleep_for(50ms);
        }
        return ::testing::AssertionFailure() << "identify printed " << last;
    }
    std::string log() const { return dir_.read("log/log.txt"); }
    // Reads four properties the demo program sets and compares their application-encoded bytes;
    // `when` names the phase in any failure.
    void expect_plant_as_the_program_set_it(const char* when)
    {
        EXPECT_EQ(application_data_of(client_.read_property(OBJECT_ANALOG_OUTPUT, 1, PROP_PRESENT_VALUE)), real(35.0f))
            << when;
        EXPECT_EQ(application_data_of(client_.read_property(OBJECT_BINARY_OUTPUT, 1, PROP_PRESENT_VALUE)),
                  (BacBytes{0x91, 0x01}))
            << when;
        EXPECT_EQ(application_data_of(client_.read_property(OBJECT_MULTI_STATE_OUTPUT, 1, PROP_PRESENT_VALUE)),
                  (BacBytes{0x21, 0x02}))
            << when;
        EXPECT_EQ(application_data_of(client_.read_property(OBJECT_ANALOG_VALUE, 1, PROP_UNITS)), (BacBytes{0x91, 62}))
            << when;
    }
};

TEST_F(DemoProgramControl, StopKeepsValuesRunResumesRestartRecreatesEachLogged)
{
    // The console line names the loaded image and its signature as the program starts.
    EXPECT_NE(proc().output().find("Program state: running (demo.hex, signature 00000714)"), std::string::npos)
        << proc().output();
    EXPECT_TRUE(identify_says("193,160,1,1,0,1\nprogram: running\n"));
    EXPECT_TRUE(stats_say(dir_ / "log/stats.txt", "running"));
    expect_plant_as_the_program_set_it("running");

    // After stop the identify line's running field drops to 0 and stats.txt reports stopped.
    ASSERT_EQ(klxctl({"stop"}).status, 0);
    EXPECT_TRUE(identify_says("193,160,1,1,0,0\nprogram: stopped\n"));
    EXPECT_TRUE(stats_say(dir_ / "log/stats.txt", "stopped"));
    // Stopped for several periods: the values stand, no object is created again.
    const auto stopped_until = std::chrono::steady_clock::now() + 2s;
    // About 20 checks over 2 seconds, leaving early after the first failure so one fault does not
    // repeat in every pass.
    while (std::chrono::steady_clock::now() < stopped_until && !HasFailure()) {
        expect_plant_as_the_program_set_it("stopped");
        std::this_thread::sleep_for(100ms);
    }
    // Without the creation-failure message, the objects were not created a second time while
    // stopped.
    EXPECT_EQ(proc().output().find("ERRORE CREANDO"), std::string::npos) << proc().output();
    EXPECT_NE(log().find("|0|Program state: stopped"), std::string::npos) << log();
    // The objects live on: a setpoint written while stopped takes.
    ASSERT_EQ(client_.write_property(OBJECT_ANALOG_VALUE, 1, PROP_PRESENT_VALUE, real(22.5f), 8).kind,
              BacReply::SimpleAck);
    EXPECT_EQ(present_value_when(OBJECT_ANALOG_VALUE, 1, real(22.5f)), real(22.5f));

    ASSERT_EQ(klxctl({"run"}).status, 0);
    EXPECT_TRUE(identify_says("193,160,1,1,0,1\nprogram: running\n"));
    EXPECT_NE(log().find("|0|Program state: running (resumed"), std::string::npos) << log();
    expect_plant_as_the_program_set_it("resumed");

    // Restart: retained memory cleared, so the setpoint's default is stored again.
    ASSERT_EQ(klxctl({"--yes", "restart"}).status, 0);
    // The count 2 waits for the second start-up line, because the first start already printed it
    // once.
    ASSERT_TRUE(proc().wait_for_output("Task BACNET Inizializzato\n\r", 20s, 2)) << proc().output();
    EXPECT_NE(proc().output().find("Riavvio del programma richiesto dalla porta comandi"), std::string::npos);
    EXPECT_NE(log().find("|0|Program restart requested over the command port"), std::string::npos) << log();
    // 20.0 rather than the 22.5 written while stopped shows that retained memory was cleared and
    // the default was stored again.
    EXPECT_EQ(present_value_when(OBJECT_ANALOG_VALUE, 1, real(20.0f)), real(20.0f));
    expect_plant_as_the_program_set_it("restarted");
    EXPECT_TRUE(identify_says("193,160,1,1,0,1\nprogram: running\n"));
    EXPECT_EQ(proc().output().find("ERRORE CREANDO"), std::string::npos) << proc().output();
}

// Runs the controller twice, once with no image and once with an image file that does not exist,
// and checks that identify, stats.txt and the console name the state for each.
TEST(ProgramState, IdentifyStatsAndConsoleTellNoProgramFromAFailedLoad)
{
    struct Case {
        std::vector<std::string> args;
        std::string state, console;
    };
    const Case cases[] = {
        {{}, "none", "Program state: none (APPLESS mode"},
        {{"missing.hex"}, "load failed", "Program state: load failed (error mode"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.state);
        TempDir dir;
        // Here stats.txt is written every 100 ms into the directory root, not under log/ as in the
        // demo.
        auto conf = nlohmann::json::parse(loopback_configuration(100));
        conf["il_conf"]["bacstats_interval"] = 100;
        // klxctl reaches the controller on the command port taken from bsp_conf IPPort.
        const std::string port = std::to_string(conf["il_conf"]["bsp_conf"]["IPPort"].get<int>());
        dir.write("configuration.json", conf.dump(4));
        Process proc;
        ASSERT_TRUE(start_controller(proc, dir, c.args));
        EXPECT_TRUE(proc.wait_for_output(c.console, 20s)) << proc.output();
        const ToolRun id = run_tool("klxctl", {"--port", port, "identify"}, dir.path());
        // Read once, with no polling, because the console line above already shows the state is
        // set.
        EXPECT_EQ(id.out, "193,160,1,1,0,1\nprogram: " + c.state + "\n") << id.err;
        EXPECT_TRUE(stats_say(dir / "stats.txt", c.state));
        // Each case ends with SIGTERM and requires a clean exit status 0 before the next one
        // starts.
        proc.send_signal(SIGTERM);
        EXPECT_EQ(proc.wait_exit(20s), 0) << proc.output();
    }
}

}  // namespace
