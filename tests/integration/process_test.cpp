// The controller process: command line, first start, files, bad input, stop.

#include <gtest/gtest.h>

#include <array>
#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bacnet_client.h"
#include "codec/bac_codec.h"
#include "services/rp.h"
#include "settings/device_params.h"
#include "support/full_fs.h"
#include "support/loopback_config.h"
#include "support/process_runner.h"

namespace {

using klxtest::Process;
using klxtest::TempDir;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Printed by the APPLESS mode's first step: the supervisor loop is running and
// the signal handlers are installed.
constexpr const char* kAppless = "Enter QIL AppLess";

_GEN_DEFS stored_record(const TempDir& dir)
{
    std::string image = dir.read("eeprom.bin");
    _GEN_DEFS r{};
    if (image.size() >= GEN_DEFS_EEPROM_OFFSET + GEN_DEFS_SIZE)
        dGenDefsDecode(reinterpret_cast<const uint8_t*>(image.data()) + GEN_DEFS_EEPROM_OFFSET, &r);
    return r;
}

// Stops the controller with `sig` and checks the orderly stop.
void expect_orderly_stop(Process& proc, const TempDir& dir, int sig = SIGTERM)
{
    ASSERT_TRUE(proc.send_signal(sig));
    auto status = proc.wait_exit(20s);
    ASSERT_TRUE(status.has_value()) << proc.output();
    EXPECT_EQ(*status, 0) << proc.output() << proc.errors();
    // A line of its own: the lines the tasks print while they stop follow it.
    EXPECT_NE(proc.output().find("\n\rGot term signal\n\r"), std::string::npos) << proc.output();
    if (dir.exists("log/log.txt")) {
        EXPECT_NE(dir.read("log/log.txt").find("|3|Got TERM signal, exit\n"), std::string::npos);
    }
}

// Asking for help once started a controller in the current directory
// (configuration.json, eeprom.bin, flash.bin and log/ written there).
TEST(Process, InformationOptionsTouchNoFile)
{
    struct Case {
        std::vector<std::string> args;
        int status;
        const char* out;   // start of standard output
        const char* err;   // in standard error
    };
    const Case cases[] = {
        {{"--version"}, 0, "1.1.0\n", ""},
        {{"prog.hex", "--version"}, 0, "1.1.0\n", ""},
        {{"--help"}, 0, "Usage: klx714 [--help] [--version] [-p <port>] [<control program file>]\n", ""},
        {{"-p", "5000", "-h"}, 0, "Usage: klx714", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.back());
        TempDir dir;
        Process proc;
        ASSERT_TRUE(klxtest::start_controller(proc, dir, c.args));
        EXPECT_EQ(proc.wait_exit(20s), c.status) << proc.output();
        EXPECT_EQ(proc.output().rfind(c.out, 0), 0u) << proc.output();
        EXPECT_NE(proc.errors().find(c.err), std::string::npos) << proc.errors();
        EXPECT_TRUE(fs::is_empty(dir.path()));
    }
}

struct FirstStartCase {
    const char* name;
    std::vector<std::string> args;
    int sig;
    const char* console;   // extra console text expected
    const char* log;       // extra log text expected
};

void PrintTo(const FirstStartCase& c, std::ostream* os) { *os << c.name; }

class FirstStart : public ::testing::TestWithParam<FirstStartCase> {};

TEST_P(FirstStart, CreatesParametersLogsAndStopsOnSignal)
{
    const FirstStartCase& c = GetParam();
    TempDir dir;
    fs::create_directory(dir / "log");
    Process proc;
    ASSERT_TRUE(klxtest::start_controller(proc, dir, c.args));
    ASSERT_TRUE(proc.wait_for_output(kAppless, 20s)) << proc.output() << proc.errors();

    std::string out = proc.output();
    EXPECT_EQ(out.rfind("Starting KLX 714 board v. 1.1.0 - ", 0), 0u) << out;
    EXPECT_NE(out.find("NORFLASH code invalid, set default\n\r"), std::string::npos);
    EXPECT_NE(out.find("No input file, lauch simulator in APPLESS mode\n\r"), std::string::npos);
    EXPECT_NE(out.find("MSTP serial port is /dev/ttyUSB0\n\r"), std::string::npos);
    if (c.console) {
        EXPECT_NE(out.find(c.console), std::string::npos) << out;
    }

    EXPECT_EQ(fs::file_size(dir / "eeprom.bin"), GEN_DEFS_EEPROM_OFFSET + GEN_DEFS_SIZE);
    _GEN_DEFS r = stored_record(dir);
    EXPECT_EQ(r.norflash_valid_code, BAC_VALIDITY);
    EXPECT_EQ(r.instance_number, 1u);
    EXPECT_TRUE(dir.exists("configuration.json"));

    std::string log = dir.read("log/log.txt");
    EXPECT_NE(log.find("|0|Starting KLX 714 board v. 1.1.0 - "), std::string::npos) << log;
    if (c.log) {
        EXPECT_NE(log.find(c.log), std::string::npos) << log;
    }

    expect_orderly_stop(proc, dir, c.sig);
}

INSTANTIATE_TEST_SUITE_P(
    Args, FirstStart,
    ::testing::Values(
        FirstStartCase{"no_args_sigterm", {}, SIGTERM, nullptr, nullptr},
        FirstStartCase{"unknown_option", {"-x"}, SIGTERM, "Unknown option '-x'\n\r",
                       "|1|Unknown option '-x'\n"},
        // The port argument is consumed: it is neither an option nor a program file.
        FirstStartCase{"command_port", {"-p", "5000"}, SIGTERM, nullptr, nullptr},
        FirstStartCase{"sigint", {}, SIGINT, nullptr, nullptr},
        FirstStartCase{"sigquit", {}, SIGQUIT, nullptr, nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Process, ExistingConfigurationSurvivesFirstStart)
{
    TempDir dir;
    dir.write("configuration.json", R"({
        // written by the installer
        "il_conf": {"il_interval": 200, "bacstats_interval": 0, "default_log_path": "./log",
                    "bsp_conf": {"mstp_uart_name": "/dev/ttyS7", "IPPort": 1234}},
        "bacnet_conf": {"device_name": "Survivor", "device_instance": 321,
                        "dcc_password": "not-the-default",
                        "bip_conf": {"iface_name": "lo", "bacnet_port": 47999}}})");
    Process proc;
    ASSERT_TRUE(klxtest::start_controller(proc, dir));
    ASSERT_TRUE(proc.wait_for_output(kAppless, 20s)) << proc.output();
    EXPECT_NE(proc.output().find("MSTP serial port is /dev/ttyS7"), std::string::npos);
    expect_orderly_stop(proc, dir);

    // Nothing changed: the installer's file, comment included, stays as it was.
    auto doc = nlohmann::json::parse(dir.read("configuration.json"), nullptr, true, true);
    EXPECT_EQ(doc["il_conf"]["il_interval"], 200);
    EXPECT_EQ(doc["il_conf"]["bsp_conf"]["IPPort"], 1234);
    EXPECT_EQ(doc["bacnet_conf"]["device_name"], "Survivor");
    EXPECT_EQ(doc["bacnet_conf"]["device_instance"], 321);
    EXPECT_EQ(doc["bacnet_conf"]["dcc_password"], "not-the-default");
    EXPECT_EQ(doc["bacnet_conf"]["bip_conf"]["iface_name"], "lo");
    _GEN_DEFS r = stored_record(dir);
    EXPECT_EQ(r.instance_number, 321u);
    EXPECT_STREQ(r.dev_object_name, "Survivor");
}

TEST(Process, MissingProgramFileRunsTheErrorModeAndStops)
{
    TempDir dir;
    fs::create_directory(dir / "log");
    Process proc;
    ASSERT_TRUE(klxtest::start_controller(proc, dir, {"missing.hex"}));
    // The error mode brings the BACnet side up without the program.
    ASSERT_TRUE(proc.wait_for_output("Task BACNET Inizializzato", 20s)) << proc.output();
    EXPECT_EQ(proc.output().find("APPLESS"), std::string::npos) << proc.output();
    expect_orderly_stop(proc, dir);
}

// "il_interval": -5 was cut to 2^64 - 5 ms: no process step ran again (BACnet
// never started) and SIGTERM, seen only by a step, was ignored. The value is
// refused with a warning and the default used; a signal ends the process
// within a few seconds whatever the period.
TEST(Process, NegativeIntervalTakesTheDefaultAndSigtermStillStops)
{
    TempDir dir;
    nlohmann::json conf = nlohmann::json::parse(klxtest::loopback_configuration(100));
    conf["il_conf"]["il_interval"] = -5;
    dir.write("configuration.json", conf.dump());
    Process proc;
    ASSERT_TRUE(klxtest::start_controller(proc, dir));
    ASSERT_TRUE(proc.wait_for_output("Task BACNET Inizializzato", 20s)) << proc.output();
    EXPECT_NE(proc.output().find("WARNING: il_interval -5 is out of range (10 to 60000), default 1000 used"),
              std::string::npos)
        << proc.output();
    EXPECT_NE(dir.read("log.txt").find("|1|WARNING: il_interval -5 is out of range"), std::string::npos);
    ASSERT_TRUE(proc.send_signal(SIGTERM));
    EXPECT_EQ(proc.wait_exit(20s), 0) << proc.output();
    // Never saved back as 18446744073709551611: with nothing else changed the
    // operator's file stays as written.
    EXPECT_EQ(nlohmann::json::parse(dir.read("configuration.json"))["il_conf"]["il_interval"], -5);
}

// An HTTPS client resetting its connection mid-reply raised SIGPIPE in the
// writing thread, and its default action ended the whole controller.
TEST(Process, BrokenPipeDoesNotEndTheController)
{
    TempDir dir;
    dir.write("configuration.json", klxtest::loopback_configuration(100));
    Process proc;
    ASSERT_TRUE(klxtest::start_controller(proc, dir));
    ASSERT_TRUE(proc.wait_for_output("Task BACNET Inizializzato", 20s)) << proc.output();
    ASSERT_TRUE(proc.send_signal(SIGPIPE));
    ASSERT_TRUE(proc.send_signal(SIGTERM));
    EXPECT_EQ(proc.wait_exit(20s), 0) << "ended by SIGPIPE, not by the stop: " << proc.output();
}

// The signal was looked at once per process period: with the longest period
// a stop took up to a minute.
TEST(Process, SigtermIsServedWithoutWaitingForTheProcessPeriod)
{
    TempDir dir;
    nlohmann::json conf = nlohmann::json::parse(klxtest::loopback_configuration(100));
    conf["il_conf"]["il_interval"] = 60000;
    {
        // A first run leaves a valid parameter record, so that the next start
        // saves nothing and its file, without mstp_uart_name, says so at each read.
        dir.write("configuration.json", conf.dump());
        Process first;
        ASSERT_TRUE(klxtest::start_controller(first, dir));
        ASSERT_TRUE(first.wait_for_output(kAppless, 20s)) << first.output();
        ASSERT_TRUE(first.send_signal(SIGTERM));
        ASSERT_EQ(first.wait_exit(90s), 0) << first.output();
    }
    dir.write("configuration.json", conf.dump());
    Process proc;
    ASSERT_TRUE(klxtest::start_controller(proc, dir));
    // The second read of the file (APPLESS entry) set the period.
    ASSERT_TRUE(proc.wait_for_output("INFO: MSTP UART NOT set", 20s, 2)) << proc.output();
    ASSERT_TRUE(proc.send_signal(SIGTERM));
    EXPECT_EQ(proc.wait_exit(10s), 0) << proc.output();
}

// A port that is not 1..65535 was cut to 16 bits (70000 became 4464) or read
// as 0 (an ephemeral port): it is refused and the configured port is kept.
TEST(Process, BadCommandPortArgumentKeepsTheConfiguredPort)
{
    for (const char* bad : {"abc", "70000", "0", "-5", "80x", ""}) {
        SCOPED_TRACE(bad);
        TempDir dir;
        const std::string conf = klxtest::loopback_configuration(100);
        const int port = nlohmann::json::parse(conf)["il_conf"]["bsp_conf"]["IPPort"].get<int>();
        dir.write("configuration.json", conf);
        Process proc;
        ASSERT_TRUE(klxtest::start_controller(proc, dir, {"-p", bad}));
        ASSERT_TRUE(proc.wait_for_output("[TCPMAN] bind done", 20s)) << proc.output() << proc.errors();
        const std::string refused = "Invalid command port '" + std::string(bad) +
                                    "' (not 1..65535), keeping port " + std::to_string(port);
        EXPECT_NE(proc.output().find(refused + "\n\r"), std::string::npos) << proc.output();
        EXPECT_NE(proc.output().find("Socket created on port " + std::to_string(port) + "\n"), std::string::npos)
            << proc.output();
        expect_orderly_stop(proc, dir);
        EXPECT_NE(dir.read("log.txt").find("|1|" + refused + "\n"), std::string::npos) << dir.read("log.txt");
    }
}

struct BadInputCase {
    const char* name;
    const char* file;       // file to write ("" none)
    std::string content;
    const char* console;    // expected console text
};

void PrintTo(const BadInputCase& c, std::ostream* os) { *os << c.name; }

std::string bbmd_200()
{
    std::string s = R"({"il_conf": {}, "bacnet_conf": {"bip_conf": {"bbmd": [)";
    for (int i = 0; i < 200; ++i)
        s += std::string(i ? "," : "") + R"({"ip_addr": "127.0.0.)" + std::to_string(i % 250 + 1) +
             R"(", "ip_mask": "255.255.255.255", "port": )" + std::to_string(40000 + i) + "}";
    return s + "]}}}";
}

class BadInput : public ::testing::TestWithParam<BadInputCase> {};

TEST_P(BadInput, StartsWithFallbacksAndStopsCleanly)
{
    const BadInputCase& c = GetParam();
    TempDir dir;
    fs::create_directory(dir / "log");
    if (*c.file)
        dir.write(c.file, c.content);
    Process proc;
    ASSERT_TRUE(klxtest::start_controller(proc, dir));
    ASSERT_TRUE(proc.wait_for_output(kAppless, 20s)) << proc.output() << proc.errors();
    EXPECT_NE(proc.output().find(c.console), std::string::npos) << proc.output();
    expect_orderly_stop(proc, dir);
    EXPECT_EQ(proc.errors().find("runtime error"), std::string::npos) << proc.errors();
    // A file that could not be read is kept, not overwritten by the fallbacks.
    if (std::string(c.file) == "configuration.json" && c.content.find("not json") != std::string::npos) {
        EXPECT_EQ(dir.read("configuration.json.bad"), c.content);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Files, BadInput,
    ::testing::Values(
        BadInputCase{"configuration_not_json", "configuration.json", "{ this is : not json",
                     "NORFLASH code invalid, set default"},
        BadInputCase{"configuration_wrong_types", "configuration.json",
                     R"({"il_conf": {"il_interval": "x", "default_log_path": 3, "bsp_conf": []},
                         "bacnet_conf": {"device_name": [], "mstp_conf": {"mstp_uart_baud": "fast"},
                         "bip_conf": {"bacnet_port": {}, "bbmd": [1, "two", null]}}})",
                     "WARNING: Data type for mstp_baudrate seems wrong, please check"},
        BadInputCase{"configuration_200_peers", "configuration.json", bbmd_200(),
                     "INFO: no configuration for mstp_conf "},
        BadInputCase{"eeprom_truncated", "eeprom.bin", std::string(16515072 + 10, '\0'),
                     "Configuration file not found, use default"},
        // The log directory is a file, so the log cannot be opened.
        BadInputCase{"log_directory_unusable", "configuration.json",
                     R"({"il_conf": {"default_log_path": "./eeprom.bin"}, "bacnet_conf": {}})",
                     "No input file, lauch simulator in APPLESS mode"}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace

namespace {

// A second unreadable configuration.json used to overwrite the copy kept of
// the first, and nothing said where the file was wrong.
TEST(Process, EveryUnreadableConfigurationIsKeptAndItsErrorReported)
{
    TempDir dir;
    fs::create_directory(dir / "log");
    const std::array<std::pair<const char*, std::string>, 2> files = {{
        {"configuration.json.bad", "{ \"il_conf\": 1,\n  this is : not json"},
        {"configuration.json.bad.1", "{\"il_conf\": {}, \"bacnet_conf\": {}} trailing"},
    }};
    for (const auto& [kept, text] : files) {
        SCOPED_TRACE(kept);
        dir.write("configuration.json", text);
        fs::remove(dir / "eeprom.bin");   // defaults are saved at once
        Process proc;
        ASSERT_TRUE(klxtest::start_controller(proc, dir));
        ASSERT_TRUE(proc.wait_for_output(kAppless, 20s)) << proc.output() << proc.errors();
        expect_orderly_stop(proc, dir);
        EXPECT_EQ(dir.read(kept), text);
        const std::string warning = "WARNING: configuration.json is not valid JSON: line ";
        EXPECT_NE(proc.output().find(warning), std::string::npos) << proc.output();
        EXPECT_NE(proc.output().find(std::string("kept as ") + kept), std::string::npos) << proc.output();
        const std::string log = dir.read("log/log.txt");
        EXPECT_NE(log.find("|1|" + warning), std::string::npos) << log;
    }
    EXPECT_EQ(dir.read("configuration.json.bad"), files[0].second);
}

// With the working directory on a full file system, a refused object-name
// write used to take effect in memory while configuration.json kept the old
// name, and nothing was printed.
TEST(Process, NameWriteOnAFullFileSystemIsRefusedAndChangesNothing)
{
    TempDir dir;
    std::string why;
    const bool ran = klxtest::run_on_tmpfs(dir.path(), 8 << 20, [&] {
        const uint16_t port = klxtest::free_port();
        dir.write("configuration.json",
                  R"({"il_conf": {"il_interval": 100, "bacstats_interval": 0, "default_log_path": ".",
                      "bsp_conf": {"IPPort": )" + std::to_string(klxtest::free_port()) +
                      R"(}}, "bacnet_conf": {"device_name": "Centrale", "device_instance": 714,
                      "bip_conf": {"iface_name": "lo", "bacnet_port": )" + std::to_string(port) + "}}}");
        Process proc;
        ASSERT_TRUE(klxtest::start_controller(proc, dir));
        ASSERT_TRUE(proc.wait_for_output("Task BACNET Inizializzato\n\r", 20s)) << proc.output() << proc.errors();
        BacnetClient client;
        ASSERT_TRUE(client.open("127.0.0.1", port));
        const auto name = [&client] {
            const BacReply r = client.read_property(OBJECT_DEVICE, 714, PROP_OBJECT_NAME);
            BACNET_READ_PROPERTY_DATA ack{};
            if (r.kind != BacReply::ComplexAck ||
                rp_ack_decode_service_request(r.service_data.data(), static_cast<unsigned>(r.service_data.size()),
                                              &ack) <= 0)
                return "no name: " + bacnet_reply_text(r);
            return bacnet_value_text(ack.application_data, static_cast<unsigned>(ack.application_data_len));
        };
        ASSERT_EQ(name(), "\"Centrale\"") << proc.output();

        klxtest::fill_file_system(dir.path());
        BACNET_CHARACTER_STRING text{};
        (void)characterstring_init_ansi(&text, "Nuovo nome");   // test text fits
        BacBytes value(64);
        value.resize(static_cast<std::size_t>(encode_application_character_string(value.data(), &text)));
        const BacReply w = client.write_property(OBJECT_DEVICE, 714, PROP_OBJECT_NAME, value);
        EXPECT_EQ(w.kind, BacReply::Error) << bacnet_reply_text(w);
        EXPECT_EQ(w.error_code, static_cast<uint32_t>(ERROR_CODE_WRITE_ACCESS_DENIED));
        EXPECT_EQ(name(), "\"Centrale\"");
        EXPECT_TRUE(proc.wait_for_output("ERROR: cannot save configuration.json: No space left on device", 5s))
            << proc.output();
        fs::remove(dir / "filler");
        expect_orderly_stop(proc, dir);
        EXPECT_EQ(nlohmann::json::parse(dir.read("configuration.json"))["bacnet_conf"]["device_name"], "Centrale");
        EXPECT_STREQ(stored_record(dir).dev_object_name, "Centrale");
    }, &why);
    if (!ran)
        GTEST_SKIP() << "no tmpfs of our own (" << why << "): needs root";
}

}  // namespace
