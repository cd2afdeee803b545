// stats.txt of the real controller: written every interval, counting real
// BACnet/IP datagrams, restarting when deleted, listing a router that
// announced its networks and a master station on a simulated MS/TP line.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <csignal>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "support/mstp_bus.h"
#include "support/process_runner.h"

namespace {

using namespace klxtest;
using json = nlohmann::ordered_json;

// MS/TP address the controller is configured with (mstp_bac_mac); the simulated bus in
// ListsAMasterStationOfTheMstpLine is built with the same value.
constexpr uint8_t kMe = 3;
// The one extra station on the simulated MS/TP line; the master-station test passes once a
// mstp_nodes entry has this mac.
constexpr uint8_t kPeer = 5;

// Each test runs one controller in its own temporary directory; start() launches it and TearDown()
// stops it.
class StatsFile : public ::testing::Test {
protected:
    // serial is the UART path: a file that is never created for tests without a line, or the
    // simulated bus device.
    void start(uint64_t interval_ms, const std::string& serial)
    {
        // Chosen before the configuration is written so send_datagram() can aim at the same
        // BACnet/IP port; the command port IPPort gets a second free port.
        udp_port_ = free_port();
        const json conf = {
            {"il_conf",
             {{"il_interval", 100}, {"bacstats_interval", interval_ms}, {"default_log_path", "."},
              {"bsp_conf", {{"mstp_uart_name", serial}, {"IPPort", free_port()}}}}},
            {"bacnet_conf",
             {{"mstp_conf", {{"mstp_bac_mac", kMe}, {"mstp_max_masters", 7}}},
              {"bip_conf", {{"iface_name", "lo"}, {"bacnet_port", udp_port_}}}}}};
        dir_.write("configuration.json", conf.dump(4));
        ASSERT_TRUE(start_controller(proc_, dir_));
        // Returning only after this line means no datagram is sent before the BACnet task is up.
        ASSERT_TRUE(proc_.wait_for_output("Task BACNET Inizializzato", 20s)) << proc_.output();
    }
    void TearDown() override
    {
        // pid() stays at or below zero when start() never launched a process, so there is nothing
        // to signal.
        if (proc_.pid() > 0) {
            proc_.send_signal(SIGTERM);
            // A SIGTERM must end the controller with status 0.
            EXPECT_EQ(proc_.wait_exit(20s), 0) << proc_.output();
        }
    }

    // Polls stats.txt until pred holds on its contents (bounded).
    json wait_stats(const std::function<bool(const json&)>& pred, std::chrono::milliseconds deadline = 10s)
    {
        const auto end = std::chrono::steady_clock::now() + deadline;
        json last;
        while (std::chrono::steady_clock::now() < end) {
            if (dir_.exists("stats.txt")) {
                // Parsing without exceptions turns a half-written or non-JSON file into a
                // discarded value, and polling simply goes on.
                last = json::parse(dir_.read("stats.txt"), nullptr, false);
                if (!last.is_discarded() && pred(last))
                    return last;
            }
            std::this_thread::sleep_for(50ms);
        }
        // On timeout the last parsed contents are returned along with the failure, so callers
        // still get something to print.
        ADD_FAILURE() << "stats.txt never matched; last: " << last.dump();
        return last;
    }

    // A BACnet/IP datagram to the controller from a socket bound to `from_port`.
    void send_datagram(const std::vector<uint8_t>& frame, uint16_t from_port = 0)
    {
        const int fd = socket(AF_INET, SOCK_DGRAM, 0);
        ASSERT_GE(fd, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(from_port);
        // Port 0 lets the kernel pick the source port; a nonzero from_port gives the controller a
        // sender address the test can predict.
        ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        // Only the port changes: source and destination are both the loopback address.
        a.sin_port = htons(udp_port_);
        sendto(fd, frame.data(), frame.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
        close(fd);
    }

    TempDir dir_;
    Process proc_;
    uint16_t udp_port_ = 0;
};

// Sent as-is as a whole datagram; the traffic test sends it five times.
const std::vector<uint8_t> kWhoIs = {0x81, 0x0A, 0x00, 0x08, 0x01, 0x00, 0x10, 0x08};

TEST_F(StatsFile, CountsTrafficAndRestartsWhenDeleted)
{
    // The UART path does not exist, so no MS/TP line runs and its tx counter must stay 0.
    start(200, (dir_ / "no-tty").string());
    // An always-true predicate returns the first file that parses.
    const json first = wait_stats([](const json&) { return true; });
    EXPECT_EQ(first["packets"]["mstp"]["tx"], 0);

    for (int i = 0; i < 5; ++i)
        send_datagram(kWhoIs);
    const json busy = wait_stats([](const json& j) { return j["packets"]["ip"]["rx"].get<uint64_t>() >= 5; });
    const uint64_t rx = busy["packets"]["ip"]["rx"].get<uint64_t>();

    // After deletion the next file must count from scratch. If busy showed rx 5, fresh must show
    // fewer than 5.
    std::filesystem::remove(dir_ / "stats.txt");
    const json fresh = wait_stats([](const json&) { return true; });
    EXPECT_LT(fresh["packets"]["ip"]["rx"].get<uint64_t>(), rx) << fresh.dump();
    EXPECT_EQ(fresh["packets"]["mstp"]["tx"], 0);
}

TEST_F(StatsFile, ListsARouterThatAnnouncedItsNetworks)
{
    start(200, (dir_ / "no-tty").string());
    const uint16_t router_port = free_port();
    // I-Am-Router-To-Network 3000 and 3001.
    send_datagram({0x81, 0x0A, 0x00, 0x0B, 0x01, 0x80, 0x01, 0x0B, 0xB8, 0x0B, 0xB9}, router_port);
    // The router is expected to be listed as "address:port" of the socket the announcement came
    // from.
    const std::string ip = "127.0.0.1:" + std::to_string(router_port);
    // A new router enters one per file; its further networks follow in the next.
    const json j = wait_stats([&](const json& s) { return !s["routers"].empty() && s["routers"][0]["nets"].size() == 2; });
    ASSERT_EQ(j["routers"].size(), 1u) << j.dump();
    EXPECT_EQ(j["routers"][0]["ip"], ip);
    EXPECT_EQ(j["routers"][0]["nets"], json::parse("[3000, 3001]"));
    // Only the length of last_seen is checked, not its contents.
    EXPECT_EQ(j["routers"][0]["last_seen"].get<std::string>().size(), 20u);
}

TEST_F(StatsFile, ListsAMasterStationOfTheMstpLine)
{
    MstpBus bus(kMe);
    bus.add_station(kPeer);
    bus.start();
    // The controller opens the bus device as its UART only after the bus is running.
    start(200, bus.device_path());
    // Twice the default deadline; returns once the peer's mac shows up among mstp_nodes.
    const json j = wait_stats([](const json& s) {
        for (const auto& n : s["mstp_nodes"])
            if (n["mac"] == kPeer)
                return true;
        return false;
    }, 20s);
    EXPECT_FALSE(j["mstp_nodes"].empty()) << j.dump();
    bus.stop();
}

TEST_F(StatsFile, ZeroIntervalWritesNoFile)
{
    // An interval of 0 must write no file at all, even with traffic arriving.
    start(0, (dir_ / "no-tty").string());
    send_datagram(kWhoIs);
    // Several process periods and supervisor passes.
    std::this_thread::sleep_for(1500ms);
    EXPECT_FALSE(dir_.exists("stats.txt"));
}

}  // namespace
