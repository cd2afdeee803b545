// The log and the console under a flood of unauthenticated datagrams: the log
// is rotated at its size and keeps its number of files, a repeated kind of
// line is held back with a count, and the console is limited the same way.
// Also what start-up does to the files: stale temp files of a killed save are
// removed, and the log directory and file modes do not follow the umask.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/loopback_config.h"
#include "support/process_runner.h"

namespace {

using namespace klxtest;
using namespace std::chrono_literals;
using json = nlohmann::json;
namespace fs = std::filesystem;

std::size_t count(const std::string& text, const std::string& what)
{
    std::size_t n = 0;
    for (auto pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1))
        ++n;
    return n;
}

// BVLC Original-Unicast-NPDU around an NPDU.
std::vector<uint8_t> bvlc_unicast(std::vector<uint8_t> npdu)
{
    const auto len = static_cast<uint16_t>(npdu.size() + 4);
    npdu.insert(npdu.begin(), {0x81, 0x0A, static_cast<uint8_t>(len >> 8), static_cast<uint8_t>(len & 0xFF)});
    return npdu;
}

class LogFlood : public ::testing::Test {
protected:
    void TearDown() override
    {
        if (started_) {
            proc_.send_signal(SIGTERM);
            EXPECT_EQ(proc_.wait_exit(20s), 0) << proc_.output();
        }
    }

    // Starts the controller (no program) with these il_conf members, under `mask`.
    void start(const json& il_members, mode_t mask)
    {
        conf_ = json::parse(loopback_configuration(100));
        conf_["il_conf"]["default_log_path"] = "var/log";
        for (const auto& [key, value] : il_members.items())
            conf_["il_conf"][key] = value;
        conf_["bacnet_conf"]["extensions"]["time_sync"] = true;
        dir_.write("configuration.json", conf_.dump());
        const mode_t old = umask(mask);
        const bool ok = start_controller(proc_, dir_);
        umask(old);
        ASSERT_TRUE(ok);
        started_ = true;
        ASSERT_TRUE(proc_.wait_for_output("Task BACNET Inizializzato", 20s)) << proc_.output();
    }

    void send(const std::vector<uint8_t>& datagram, int times)
    {
        const int fd = socket(AF_INET, SOCK_DGRAM, 0);
        ASSERT_GE(fd, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(conf_["bacnet_conf"]["bip_conf"]["bacnet_port"].get<uint16_t>());
        inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
        for (int i = 0; i < times; ++i) {
            (void)sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
            if (i % 200 == 199)
                std::this_thread::sleep_for(2ms);   // a flood, not a socket buffer overrun
        }
        close(fd);
    }

    std::string read_logs() const
    {
        std::string all;
        for (const char* name : {"var/log/log.txt.2", "var/log/log.txt.1", "var/log/log.txt"})
            if (dir_.exists(name))
                all += dir_.read(name);
        return all;
    }

    TempDir dir_;
    Process proc_;
    json conf_;
    bool started_ = false;
};

TEST_F(LogFlood, MalformedDatagramsKeepTheLogBoundedAndTheConsoleLimited)
{
    start({{"log_max_kb", 1}, {"log_files", 2}, {"log_repeat_window_s", 2}}, 022);

    // TimeSynchronization whose date is garbage: one log line each before.
    const auto time_sync = bvlc_unicast({0x01, 0x00, 0x10, 0x06, 0xA4, 0xFF});
    // Who-Is-Router-To-Network for a made-up network: one console line each before.
    const auto who_is_router = bvlc_unicast({0x01, 0x80, 0x00, 0x7A, 0x69});
    const auto begin = std::chrono::steady_clock::now();
    for (int round = 0; round < 5; ++round) {
        send(time_sync, 1000);
        send(who_is_router, 400);
    }
    // Processed: the first window's lines are written, then wait for a note.
    ASSERT_TRUE(proc_.wait_for_output("similar lines held back, the last: [router_build_my_table]", 20s))
        << proc_.output().substr(0, 4000);
    std::string logs;
    for (int i = 0; i < 200 && logs.find("similar lines held back, the last: TimeSynchronization") == std::string::npos;
         ++i) {
        std::this_thread::sleep_for(50ms);
        logs = read_logs();
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    EXPECT_NE(logs.find("similar lines held back, the last: TimeSynchronization ignored (malformed)"),
              std::string::npos)
        << logs;

    // Rotated at 1 KiB, two files in all.
    EXPECT_TRUE(dir_.exists("var/log/log.txt.1"));
    EXPECT_FALSE(dir_.exists("var/log/log.txt.2"));
    for (const char* name : {"var/log/log.txt", "var/log/log.txt.1"}) {
        if (dir_.exists(name)) {
            EXPECT_LE(fs::file_size(dir_.path() / name), 1024u) << name;
        }
    }

    // At most 10 lines of a kind and one summing-up line per 2 s window.
    const std::string out = proc_.output();
    const auto windows = static_cast<std::size_t>(seconds / 2) + 2;
    EXPECT_GE(count(out, "[router_build_my_table]"), 10u);
    EXPECT_LE(count(out, "[router_build_my_table] with source"), 11 * windows) << seconds << " s";
    EXPECT_LE(count(logs, "TimeSynchronization ignored"), 11 * windows) << seconds << " s";
}

TEST_F(LogFlood, StartRemovesStaleTempFilesAndSetsModesWhateverTheUmask)
{
    // A kill between the write of a temp file and its rename left these.
    dir_.write("flash.bin.tmp", "half");
    dir_.write("stats.txt.tmp", "half");
    start(json::object(), 0);

    std::string log;
    for (int i = 0; i < 100 && log.find("Stale temp file ./stats.txt.tmp removed") == std::string::npos; ++i) {
        std::this_thread::sleep_for(50ms);
        log = dir_.exists("var/log/log.txt") ? dir_.read("var/log/log.txt") : "";
    }
    EXPECT_NE(log.find("Stale temp file ./flash.bin.tmp removed"), std::string::npos) << log;
    EXPECT_NE(log.find("Stale temp file ./stats.txt.tmp removed"), std::string::npos) << log;
    EXPECT_FALSE(dir_.exists("flash.bin.tmp"));
    EXPECT_FALSE(dir_.exists("stats.txt.tmp"));

    const auto mode = [&](const char* name) { return fs::status(dir_.path() / name).permissions() & fs::perms::all; };
    EXPECT_EQ(mode("var/log"), static_cast<fs::perms>(0755));
    EXPECT_EQ(mode("var/log/log.txt"), static_cast<fs::perms>(0644));
}

}  // namespace
