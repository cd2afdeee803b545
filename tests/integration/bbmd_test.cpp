// The controller as BBMD on loopback: the broadcast distribution table kept
// across a restart, and hostile datagrams that must not stop it answering.

#include <gtest/gtest.h>

#include <csignal>
#include <random>
#include <string>

#include <nlohmann/json.hpp>

#include "support/process_runner.h"
#include "support/wireshark.h"
#include "unit/net/bip_peer.h"

namespace {

using klxtest::Process;
using klxtest::TempDir;
using namespace bip_test;
using namespace std::chrono_literals;

constexpr const char* kReady = "Task BACNET Inizializzato";

// A controller without a program (APPLESS) on "lo" and a free UDP port.
uint16_t write_configuration(const TempDir& dir)
{
    const uint16_t port = klxtest::free_port();
    nlohmann::ordered_json conf = {
        {"il_conf", {{"il_interval", 100}, {"bacstats_interval", 0}, {"default_log_path", "./log"},
                     {"bsp_conf", {{"mstp_uart_name", (dir / "no-tty").string()}, {"IPPort", klxtest::free_port()}}}}},
        {"bacnet_conf",
         {{"device_name", "BBMD test"},
          {"device_instance", 714},
          {"mstp_conf", {{"mstp_bac_mac", 2}, {"mstp_net", 2000}}},
          {"bip_conf",
           {{"iface_name", "lo"}, {"bacnet_port", port}, {"ip_net", 20}, {"nat_forward_enable", 0},
            {"bbmd", nlohmann::ordered_json::array()}}}}}};
    dir.write("configuration.json", conf.dump(4));
    return port;
}

bool start(Process& proc, const TempDir& dir)
{
    return klxtest::start_controller(proc, dir) && proc.wait_for_output(kReady, 20s);
}

void stop(Process& proc)
{
    proc.send_signal(SIGTERM);
    const auto status = proc.wait_exit(20s);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 0) << proc.output() << proc.errors();
}

TEST(Bbmd, WrittenBdtIsReadBackAndSurvivesARestart)
{
    TempDir dir;
    const uint16_t port = write_configuration(dir);
    const Bytes entries = {127, 0, 0, 1, 0xBA, 0xC0, 255, 255, 255, 255, 10, 0, 1, 1, 0xBA, 0xC1, 255, 255, 255, 0};
    std::vector<klx::test::Frame> sent_by_device;
    {
        Process proc;
        ASSERT_TRUE(start(proc, dir)) << proc.output();
        Peer peer(port);
        peer.send(bvlc(1, entries));
        const auto result = peer.receive(5000);
        ASSERT_TRUE(result);
        EXPECT_EQ(*result, (Bytes{0x81, 0x00, 0x00, 0x06, 0x00, 0x00}));
        sent_by_device.push_back(*result);
        stop(proc);
    }
    EXPECT_EQ(dir.read("BACnet_BDT_table").size(), 2048u);
    const auto saved = nlohmann::json::parse(dir.read("configuration.json"));
    EXPECT_EQ(saved["bacnet_conf"]["bip_conf"]["bbmd"].size(), 2u);

    Process proc;
    ASSERT_TRUE(start(proc, dir)) << proc.output();
    Peer peer(port);
    peer.send(bvlc(2));
    const auto ack = peer.receive(5000);
    ASSERT_TRUE(ack);
    EXPECT_EQ(*ack, bvlc(3, entries));
    sent_by_device.push_back(*ack);
    stop(proc);

    if (klx::test::wireshark_available()) {
        const auto report = klx::test::wireshark_check_bip(sent_by_device);
        EXPECT_TRUE(report.ok) << report.problems;
    }
}

TEST(Bbmd, RandomAndTruncatedDatagramsLeaveItAnswering)
{
    TempDir dir;
    const uint16_t port = write_configuration(dir);
    Process proc;
    ASSERT_TRUE(start(proc, dir)) << proc.output();
    Peer noise(port);
    std::mt19937 rng(2026);
    const Bytes seeds[] = {
        bvlc(10, {0x01, 0x04, 0x00, 0x05, 0x01, 0x0C, 0x0C, 0x02, 0x00, 0x02, 0xCA, 0x19, 0x4D}),   // Read-Property
        bvlc(11, {0x01, 0x20, 0xFF, 0xFF, 0x00, 0xFF, 0x10, 0x08}),                               // Who-Is
        bvlc(10, {0x01, 0x24, 0x07, 0xD0, 0x01, 0x05, 0xFF, 0x00, 0x05, 0x01, 0x0C}),             // to MS/TP
        bvlc(10, {0x01, 0x80, 0x01, 0x00, 0x63}),                                                 // I-Am-Router
        bvlc(4, {127, 0, 0, 1, 0xBA, 0xC0, 0x01, 0x00, 0x10, 0x08}), bvlc(5, {0, 30}), bvlc(6), bvlc(2),
    };
    for (int i = 0; i < 3000; ++i) {
        Bytes frame = seeds[rng() % std::size(seeds)];
        switch (rng() % 4) {
        case 0: frame.resize(rng() % (frame.size() + 1)); break;
        case 1: frame[rng() % frame.size()] = static_cast<uint8_t>(rng()); break;
        case 2: frame.resize(frame.size() + rng() % 64, static_cast<uint8_t>(rng())); break;
        default: for (auto& b : frame) b = static_cast<uint8_t>(rng()); break;
        }
        noise.send(frame);
        if (i % 64 == 0) std::this_thread::sleep_for(1ms);   // keep the socket buffer from overflowing
    }
    Peer probe(port);
    std::optional<Bytes> answer;
    for (int attempt = 0; attempt < 50 && !answer; ++attempt) {
        probe.send(bvlc(5, {0, 60}));
        answer = probe.receive_until([](const Bytes& f) { return f.size() == 6 && f[1] == 0; }, 200);
    }
    ASSERT_TRUE(answer) << proc.output();
    EXPECT_EQ(*answer, (Bytes{0x81, 0x00, 0x00, 0x06, 0x00, 0x00}));
    stop(proc);
}

}  // namespace
