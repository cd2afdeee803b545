// What the command-line tools say and how they exit: bacnet and klxctl share
// one exit-status table (0 done, 1 answered with a refusal, 2 no answer,
// 3 usage, 4 local failure); failures are named on standard error with the
// word, host or file at fault; answers and confirmations go to standard output.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

#include "qilasm.h"
#include "support/av_program.h"
#include "support/loopback_config.h"
#include "support/process_runner.h"

namespace {

using namespace klxtest;

// One tool call and what it must produce: exit status, plus a substring of each output stream or,
// with nullptr, an empty stream.
struct ToolCase {
    const char* tool;
    std::vector<std::string> args;   // {bacnet}, {cmd}, {dead}: the controller's ports, a port nobody serves
    int status;
    const char* out;                 // part of standard output; nullptr: nothing there
    const char* err;                 // part of standard error; nullptr: nothing there
};

// One controller (an analog value, instance 1; COV on) for every case of the suite.
class Tools : public ::testing::Test {
protected:
    // A single controller serves the whole suite, so its directory and process live in
    // heap-allocated statics. Both ports are read from the generated configuration. dead_port_ is
    // a free port nobody listens on. short.bin is 100 zero bytes, for the record-size refusal.
    static void SetUpTestSuite()
    {
        dir_ = new TempDir;
        proc_ = new Process;
        auto conf = nlohmann::json::parse(loopback_configuration(100));
        conf["bacnet_conf"]["extensions"] = {{"cov", true}};
        bacnet_port_ = conf["bacnet_conf"]["bip_conf"]["bacnet_port"].get<std::uint16_t>();
        command_port_ = conf["il_conf"]["bsp_conf"]["IPPort"].get<std::uint16_t>();
        dead_port_ = free_port();
        dir_->write("configuration.json", conf.dump());
        const QilProgram image = qilasm_assemble(analog_values_program(1));
        ASSERT_TRUE(image.ok());
        dir_->write("prog.hex", qilasm_imageText(image));
        dir_->write("short.bin", std::string(100, '\0'));
        ASSERT_TRUE(start_controller(*proc_, *dir_, {"prog.hex"}));
        ASSERT_TRUE(proc_->wait_for_output("Task BACNET Inizializzato", 20s)) << proc_->output();
        // The klxctl cases need the command port, so setup also waits until it is bound.
        ASSERT_TRUE(proc_->wait_for_output("[TCPMAN] bind done", 20s)) << proc_->output();
    }
    static void TearDownTestSuite()
    {
        proc_->send_signal(SIGTERM);
        EXPECT_EQ(proc_->wait_exit(20s), 0) << proc_->output();
        delete proc_;
        delete dir_;
    }

    static std::string expand(std::string text)
    {
        for (const auto& [name, value] : {std::pair<std::string, std::uint16_t>{"{bacnet}", bacnet_port_},
                                          {"{cmd}", command_port_}, {"{dead}", dead_port_}})
            for (auto at = text.find(name); at != std::string::npos; at = text.find(name))
                text.replace(at, name.size(), std::to_string(value));
        return text;
    }

    // Placeholders are expanded first. Then bacnet and klxctl get the controller's port in front
    // of the case's own arguments. Other tools, such as qilasm, get no port.
    static ToolRun run(const std::string& tool, std::vector<std::string> args)
    {
        for (auto& a : args)
            a = expand(a);
        // The controller's ports unless a case names others.
        if (tool == "bacnet")
            args.insert(args.begin(), {"--port", std::to_string(bacnet_port_)});
        else if (tool == "klxctl")
            args.insert(args.begin(), {"--port", std::to_string(command_port_)});
        return run_tool(tool, args, dir_->path(), 30s);
    }

    static void check(const ToolCase& c)
    {
        std::string line = c.tool;
        for (const auto& a : c.args)
            line += " " + a;
        // Every failure message carries the full command line of the case.
        SCOPED_TRACE(line);
        const ToolRun r = run(c.tool, c.args);
        EXPECT_EQ(r.status, c.status) << r.out << r.err;
        if (c.out == nullptr)
            EXPECT_EQ(r.out, "");
        else
            EXPECT_NE(r.out.find(expand(c.out)), std::string::npos) << r.out;
        if (c.err == nullptr)
            EXPECT_EQ(r.err, "");
        else
            EXPECT_NE(r.err.find(expand(c.err)), std::string::npos) << r.err;
    }

    static TempDir* dir_;
    static Process* proc_;
    static std::uint16_t bacnet_port_, command_port_, dead_port_;
};

TempDir* Tools::dir_ = nullptr;
Process* Tools::proc_ = nullptr;
std::uint16_t Tools::bacnet_port_ = 0;
std::uint16_t Tools::command_port_ = 0;
std::uint16_t Tools::dead_port_ = 0;

TEST_F(Tools, ExitStatusAndMessageOfEveryKindOfFailure)
{
    // Cases are grouped by expected exit status. The last two rpm cases show that a partly failed
    // rpm still exits 0 while its successful result is printed; exit 1 comes only when every
    // result is an error.
    const ToolCase cases[] = {
        // 3: usage, the bad word named.
        {"bacnet", {"frobnicate"}, 3, nullptr, "bacnet: unknown command 'frobnicate'"},
        {"bacnet", {"read", "av", "x1", "present-value"}, 3, nullptr, "bad object instance 'x1'"},
        {"bacnet", {"--ede", "read", "av", "1", "units"}, 3, nullptr, "--ede is for dump, not 'read'"},
        {"bacnet", {"time-sync", "2026-02-30", "10:00:00"}, 3, nullptr, "bad date and time '2026-02-30 10:00:00'"},
        {"klxctl", {"mem-write", "10000", "zz"}, 3, nullptr, "klxctl: bad hex bytes 'zz'"},
        {"klxctl", {"mem-write", "x10", "0a"}, 3, nullptr, "klxctl: bad address 'x10'"},
        {"klxctl", {"clock-set", "2026-02-30", "10:00:00"}, 3, nullptr, "bad date '2026-02-30' (no such day)"},
        {"klxctl", {"clock-set", "2026-12-13"}, 3, nullptr, "clock-set takes <YYYY-MM-DD> <HH:MM:SS>"},
        {"klxctl", {"restart"}, 3, nullptr, "add --yes"},
        {"klxctl", {"-t", "0", "identify"}, 3, nullptr, "klxctl: bad timeout '0' (1..600000 ms)"},
        {"bacnet", {"-t", "0", "who-is"}, 3, nullptr, "bacnet: bad timeout '0' (1..86400000 ms)"},
        {"qilasm", {"-x", "a.qil"}, 2, nullptr, "qilasm: unknown option '-x'"},
        // 4: a local file.
        {"klxctl", {"params-write", "missing.bin"}, 4, nullptr, "cannot read missing.bin: No such file or directory"},
        {"klxctl", {"params-write", "short.bin"}, 4, nullptr, "short.bin holds 100 bytes; a parameter record is 256 bytes"},
        {"klxctl", {"prog-write", "missing.hex"}, 4, nullptr, "cannot read missing.hex"},
        // 2: nothing answered; where and how long it waited.
        {"bacnet", {"-H", "nosuch.invalid", "read", "av", "1", "units"}, 2, nullptr, "cannot resolve nosuch.invalid"},
        {"klxctl", {"-H", "nosuch.invalid", "identify"}, 2, nullptr, "cannot resolve nosuch.invalid"},
        {"klxctl", {"-p", "{dead}", "identify"}, 2, nullptr, "cannot connect to 127.0.0.1:{dead}: Connection refused"},
        {"bacnet", {"-p", "{dead}", "-t", "300", "read", "av", "1", "units"}, 2, nullptr,
         "no answer from 127.0.0.1:{dead} within 300 ms"},
        {"bacnet", {"--json", "-p", "{dead}", "-t", "300", "read", "av", "1", "units"}, 2, "\"error\": \"timeout\"",
         "no answer from 127.0.0.1:{dead}"},
        {"bacnet", {"-p", "{dead}", "-t", "300", "who-is"}, 2, nullptr, "no device answered Who-Is within 300 ms"},
        {"bacnet", {"-t", "500", "--dnet", "3000", "--dadr", "05", "read", "device", "5", "object-name"}, 2, nullptr,
         "no router answered for network 3000"},
        {"bacnet", {"-t", "300", "--bbmd", "127.0.0.1:{dead}", "who-is"}, 2, nullptr,
         "the BBMD at 127.0.0.1:{dead} did not answer Register-Foreign-Device within 300 ms"},
        // 1: the device answered with an error; every result of an rpm an error.
        {"bacnet", {"read", "av", "7", "present-value"}, 1, "error object unknown-object", nullptr},
        {"bacnet", {"rpm", "av", "1", "date-list,weekly-schedule"}, 1, "analog-value:1 date-list: error property unknown-property",
         nullptr},
        {"bacnet", {"rpm", "av", "1", "date-list,object-name"}, 0, "analog-value:1 object-name: Valore analogico 1", nullptr},
    };
    for (const ToolCase& c : cases)
        check(c);
}

TEST_F(Tools, SuccessfulCommandsSayWhatTheyDid)
{
    // The order matters on the shared controller. params-read creates rec.bin before params-write
    // reads it back. stop comes before run, so the program is running again for later tests.
    // Decimal address 3000 is printed as 0x00000bb8. A real takes 4 bytes where "0102" takes 2.
    const ToolCase cases[] = {
        {"klxctl", {"mem-write", "3000", "0102"}, 0, "2 bytes written at 0x00000bb8\n", nullptr},
        {"klxctl", {"--type", "real", "mem-write", "3000", "21.5"}, 0, "4 bytes written at 0x00000bb8\n", nullptr},
        {"klxctl", {"clock-set", "2026-12-13", "10:30:00"}, 0, "clock set to 2026-12-13 10:30:00\n", nullptr},
        {"klxctl", {"params-read", "rec.bin"}, 0, "parameter record (256 bytes) written to rec.bin\n", nullptr},
        {"klxctl", {"params-write", "rec.bin"}, 0, "parameter record written\n", nullptr},
        {"klxctl", {"stop"}, 0, "program stopped\n", nullptr},
        {"klxctl", {"run"}, 0, "program running\n", nullptr},
        {"bacnet", {"time-sync", "--utc", "2026-05-04", "10:00:00"}, 0,
         "sent utc-time-synchronization 2026-05-04 mon 10:00:00.00\n", nullptr},
    };
    for (const ToolCase& c : cases)
        check(c);
}

// A failed read-file leaves what was there before: no partial file, no neighbour.
TEST_F(Tools, FailedReadFileKeepsTheOldLocalFile)
{
    // Instance 9 is refused with unknown-object.
    dir_->write("kept.bin", "old contents");
    check({"bacnet", {"read-file", "9", "kept.bin"}, 1, "error object unknown-object", nullptr});
    // After the refusal the old file must be unchanged and no .part file may be left beside it.
    EXPECT_EQ(dir_->read("kept.bin"), "old contents");
    EXPECT_FALSE(std::filesystem::exists(dir_->path() / "kept.bin.part"));
    check({"bacnet", {"read-file", "9", "new.bin"}, 1, "error object unknown-object", nullptr});
    // A refused read into a new name must create nothing.
    EXPECT_FALSE(std::filesystem::exists(dir_->path() / "new.bin"));
}

// A device tells COV subscribers apart by address, port and process: a cancel
// from another port is answered "ok" and ends nothing, so the tool says so.
TEST_F(Tools, CancelFromAnotherPortIsWarnedAbout)
{
    // A free port fixed in advance, so the subscription and the later cancel can come from the
    // same sender port.
    const std::string port = std::to_string(free_port());
    const ToolRun sub = run("bacnet", {"--local-port", port, "subscribe-cov", "av", "1", "unconfirmed", "300", "1"});
    ASSERT_EQ(sub.status, 0) << sub.out << sub.err;
    EXPECT_NE(sub.out.find("cov 1 analog-value:1 remaining "), std::string::npos) << sub.out;
    EXPECT_NE(sub.out.find(": present-value 0.5; status-flags -;"), std::string::npos) << sub.out;
    // On standard error the tool prints the exact cancel command, including the --local-port the
    // subscription used.
    EXPECT_NE(sub.err.find("cancel with: bacnet --local-port " + port + " subscribe-cov av 1 cancel"), std::string::npos)
        << sub.err;

    // A cancel from the tool's default port is answered "ok" and exits 0, but the subscription
    // remains. The warning names the subscriber's address, port and process.
    check({"bacnet", {"subscribe-cov", "av", "1", "cancel"}, 0, "ok\n",
           ("warning: analog-value:1 is still subscribed by 127.0.0.1:" + port +
            " process 1: a device ends a subscription only for the address, port and process that made it "
            "(run the cancel with --local-port " + port + ")")
               .c_str()});
    // Cancelling from the subscribing port ends the subscription without any warning.
    check({"bacnet", {"--local-port", port, "subscribe-cov", "av", "1", "cancel"}, 0, "ok\n", nullptr});
    const ToolRun left = run("bacnet", {"--json", "read", "device", "4194303", "active-cov-subscriptions"});
    // The subscription list must now be empty, which confirms the second cancel took effect.
    EXPECT_EQ(nlohmann::json::parse(left.out, nullptr, false)["value"], nlohmann::json::array()) << left.out;
}

}  // namespace
