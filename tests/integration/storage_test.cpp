// What the controller writes to its storage (often a flash card): an idle
// controller writes nothing, a restart that changes nothing leaves
// configuration.json byte for byte as the operator wrote it, a retained value
// reaches the disk within the configured write period and survives a crash,
// and a damaged program image is refused with a message.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include <sys/inotify.h>
#include <unistd.h>

#include "engine/ext_prog.h"
#include "qilasm.h"
#include "support/process_runner.h"

namespace {

using namespace klxtest;
using namespace std::chrono_literals;

constexpr const char* kBacnetStarted = "Task BACNET Inizializzato\n\r";

std::string test_program(const std::string& name)
{
    std::ifstream in(std::string(KLX_SOURCE_DIR) + "/tests/programs/" + name);
    std::stringstream source;
    source << in.rdbuf();
    return source.str();
}

// Counts the files written in a directory: a replace (temp file renamed over)
// or a write in place, by final name.
class WriteCounter {
public:
    explicit WriteCounter(const std::filesystem::path& dir) : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC))
    {
        if (fd_ >= 0)
            (void)inotify_add_watch(fd_, dir.c_str(), IN_MOVED_TO | IN_CLOSE_WRITE);
    }
    ~WriteCounter()
    {
        if (fd_ >= 0)
            close(fd_);
    }
    bool ok() const { return fd_ >= 0; }
    // Writes since the last call, per file (temp files left out).
    std::map<std::string, int> take()
    {
        alignas(inotify_event) char buf[16384];
        for (;;) {
            const ssize_t n = read(fd_, buf, sizeof buf);
            if (n <= 0)
                break;
            for (ssize_t off = 0; off < n;) {
                const auto* e = reinterpret_cast<const inotify_event*>(buf + off);
                const std::string name = e->len ? e->name : "";
                if (!name.empty() && !name.ends_with(".tmp"))
                    ++counts_[name];
                off += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
            }
        }
        return std::exchange(counts_, {});
    }

private:
    int fd_;
    std::map<std::string, int> counts_;
};

int storage_writes(const std::map<std::string, int>& counts)
{
    int n = 0;
    for (const auto& [name, count] : counts) {
        if (name == "configuration.json" || name == "eeprom.bin" || name.starts_with("r_tempfile_"))
            n += count;
    }
    return n;
}

std::string describe(const std::map<std::string, int>& counts)
{
    std::string text;
    for (const auto& [name, count] : counts)
        text += name + "=" + std::to_string(count) + " ";
    return text;
}

// A configuration as an operator writes it: comments, own layout, keys in
// another order, settings left to their defaults.
std::string operator_configuration(uint16_t command_port, uint16_t bacnet_port, const std::string& il_extra = "")
{
    return "// Cabinet 3, boiler room\n"
           "{\n"
           "  \"bacnet_conf\": { \"bip_conf\": { \"bacnet_port\": " + std::to_string(bacnet_port) +
           ",   \"iface_name\": \"lo\" },\n"
           "                   \"device_instance\": 714 },\n"
           "  \"il_conf\":  {\n"
           "      \"il_interval\": 100,   /* fast period for the test */\n"
           "      \"bacstats_interval\": 0, \"default_log_path\": \".\",\n" + il_extra +
           "      \"bsp_conf\": {\"IPPort\": " + std::to_string(command_port) + "}\n"
           "  }\n"
           "}\n";
}

class StorageTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        command_port_ = free_port();
        bacnet_port_ = free_port();
    }
    void write_program(const std::string& source)
    {
        QilProgram image = qilasm_assemble(source);
        ASSERT_TRUE(image.ok()) << qilasm_formatErrors(image, "program");
        dir_.write("prog.hex", qilasm_imageText(image));
    }
    void start(Process& proc)
    {
        ASSERT_TRUE(start_controller(proc, dir_, {"prog.hex"}));
        ASSERT_TRUE(proc.wait_for_output(kBacnetStarted, 20s)) << proc.output();
    }
    std::string bacnet(const std::vector<std::string>& args)
    {
        std::vector<std::string> all = {"--port", std::to_string(bacnet_port_)};
        all.insert(all.end(), args.begin(), args.end());
        const ToolRun r = run_tool("bacnet", all, dir_.path(), 20s);
        return r.out + r.err;
    }

    TempDir dir_;
    uint16_t command_port_ = 0;
    uint16_t bacnet_port_ = 0;
};

TEST_F(StorageTest, IdleMinuteWritesNothingAndANoOpRestartKeepsTheOperatorsFile)
{
    const std::string conf = operator_configuration(command_port_, bacnet_port_);
    dir_.write("configuration.json", conf);
    write_program(test_program("retained_av.qil"));
    {
        Process first;   // creates eeprom.bin and the retained files
        start(first);
        first.send_signal(SIGTERM);
        ASSERT_EQ(first.wait_exit(20s), 0) << first.output();
    }
    EXPECT_EQ(dir_.read("configuration.json"), conf);

    WriteCounter writes(dir_.path());
    ASSERT_TRUE(writes.ok());
    Process proc;
    start(proc);
    EXPECT_EQ(storage_writes(writes.take()), 0) << "start-up";
    // A minute of a running program with nothing to change: at least eleven
    // retained-memory attempts (one per 11 periods, at most every 5 s).
    std::this_thread::sleep_for(60s);
    const auto idle = writes.take();
    EXPECT_EQ(storage_writes(idle), 0) << describe(idle);

    // A retained value written over BACnet: one write of the image, then quiet again.
    EXPECT_NE(bacnet({"write", "analog-value", "1", "present-value", "42.5", "8"}).find("ok"), std::string::npos);
    std::this_thread::sleep_for(8s);   // more than 11 periods and the 5 s rule
    const auto changed = writes.take();
    EXPECT_EQ(storage_writes(changed), 1) << describe(changed);
    std::this_thread::sleep_for(8s);
    const auto after = writes.take();
    EXPECT_EQ(storage_writes(after), 0) << describe(after);

    proc.send_signal(SIGTERM);
    ASSERT_EQ(proc.wait_exit(20s), 0) << proc.output();
    const auto stop = writes.take();
    EXPECT_EQ(storage_writes(stop), 0) << describe(stop);
    EXPECT_EQ(dir_.read("configuration.json"), conf);
}

TEST_F(StorageTest, RetainedWriteSurvivesACrashWithinTheConfiguredPeriod)
{
    dir_.write("configuration.json",
               operator_configuration(command_port_, bacnet_port_, "      \"retain_write_ms\": 300,\n"));
    write_program(test_program("retained_av.qil"));
    WriteCounter writes(dir_.path());
    ASSERT_TRUE(writes.ok());
    Process proc;
    start(proc);
    // The worst moment: just after a write of the image, should one come
    // (an idle controller writes none, but the old writer did every 5.5 s).
    (void)writes.take();   // those of the start
    for (int i = 0; i < 70 && storage_writes(writes.take()) == 0; ++i)
        std::this_thread::sleep_for(100ms);
    EXPECT_NE(bacnet({"write", "analog-value", "1", "present-value", "42.5", "8"}).find("ok"), std::string::npos);
    // 300 ms plus one 100 ms period and the write; the default takes up to 5 s.
    std::this_thread::sleep_for(1500ms);
    proc.send_signal(SIGKILL);
    (void)proc.wait_exit(10s);

    Process again;
    start(again);
    EXPECT_NE(bacnet({"read", "analog-value", "1", "present-value"}).find("42.5"), std::string::npos)
        << again.output();
    again.send_signal(SIGTERM);
    EXPECT_EQ(again.wait_exit(20s), 0);
}

TEST_F(StorageTest, DamagedProgramImageIsRefusedWithItsReason)
{
    dir_.write("configuration.json", operator_configuration(command_port_, bacnet_port_));
    QilProgram program = qilasm_assemble(test_program("retained_av.qil"));
    ASSERT_TRUE(program.ok());
    const std::string good = qilasm_imageText(program);
    std::string flipped = good;
    flipped[good.find('=') + 16] ^= 1;   // a digit of the check line's CRC
    struct Case {
        const char* what;
        std::string image;
        const char* reason;
    };
    const Case cases[] = {
        {"zero length", "", "the file is empty"},
        {"bad signature", "*51A7G001" + good.substr(good.find('\r')), "8 or 12 hexadecimal digits"},
        {"truncated", good.substr(0, good.size() / 2), "the image is truncated"},
        {"flipped checksum", flipped, "the image is damaged"},
    };
    for (const Case& c : cases) {
        dir_.write("prog.hex", c.image);
        Process proc;
        ASSERT_TRUE(start_controller(proc, dir_, {"prog.hex"}));
        const std::string message = std::string("ERROR: program file prog.hex cannot be loaded: ");
        EXPECT_TRUE(proc.wait_for_output(message, 20s)) << c.what << proc.output();
        EXPECT_NE(proc.output().find(c.reason), std::string::npos) << c.what << proc.output();
        // Runs on as a BACnet device without the program.
        EXPECT_TRUE(proc.wait_for_output(kBacnetStarted, 20s)) << c.what << proc.output();
        EXPECT_NE(bacnet({"read", "analog-value", "1", "present-value"}).find("unknown-object"), std::string::npos)
            << c.what;
        proc.send_signal(SIGTERM);
        EXPECT_EQ(proc.wait_exit(20s), 0) << c.what;
        EXPECT_NE(dir_.read("log.txt").find(message), std::string::npos) << c.what;
    }
}

}  // namespace
