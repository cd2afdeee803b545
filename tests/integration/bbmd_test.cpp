// The controller as BBMD on loopback: the broadcast distribution table kept
// across a restart, and hostile datagrams that must not stop it answering.
// And as the BBMD a laptop on another subnet registers with (bacnet --bbmd),
// in two network namespaces.

#include <gtest/gtest.h>

#include <unistd.h>

#include <csignal>
#include <memory>
#include <random>
#include <string>

#include <nlohmann/json.hpp>

#include "support/netns.h"
#include "support/process_runner.h"
#include "support/wireshark.h"
#include "unit/net/bip_peer.h"

namespace {

using klxtest::Process;
using klxtest::TempDir;
using namespace bip_test;
using namespace std::chrono_literals;

// The log text that start() waits for before a test talks to the controller; every test here waits
// for it after launching.
constexpr const char* kReady = "Task BACNET Inizializzato";

// A controller without a program (APPLESS) on "lo" and a free UDP port.
uint16_t write_configuration(const TempDir& dir)
{
    // Only the BACnet/IP port is returned, as it is the one the tests talk to; the bsp IPPort gets
    // a second free port that is not used again here. The MS/TP UART points at a path inside the
    // temporary directory, and the bbmd list starts empty.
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
    // The restart test reads this same file back to find the table the controller saved into it.
    dir.write("configuration.json", conf.dump(4));
    return port;
}

bool start(Process& proc, const TempDir& dir)
{
    // Both steps must succeed: a launched process that never logs the ready text within 20 seconds
    // counts as a failed start.
    return klxtest::start_controller(proc, dir) && proc.wait_for_output(kReady, 20s);
}

void stop(Process& proc)
{
    // SIGTERM asks for an orderly stop; a process still running after 20 seconds fails the ASSERT,
    // and a nonzero exit status fails the EXPECT with the logs attached.
    proc.send_signal(SIGTERM);
    const auto status = proc.wait_exit(20s);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 0) << proc.output() << proc.errors();
}

TEST(Bbmd, WrittenBdtIsReadBackAndSurvivesARestart)
{
    TempDir dir;
    const uint16_t port = write_configuration(dir);
    // Twenty bytes written as the table; after the restart the read answer must carry these same
    // bytes.
    const Bytes entries = {127, 0, 0, 1, 0xBA, 0xC0, 255, 255, 255, 255, 10, 0, 1, 1, 0xBA, 0xC1, 255, 255, 255, 0};
    // Frames the controller sent in both runs, kept so that tshark can check them at the end where
    // it is installed.
    std::vector<klx::test::Frame> sent_by_device;
    {
        Process proc;
        ASSERT_TRUE(start(proc, dir)) << proc.output();
        Peer peer(port);
        peer.send(bvlc(1, entries));
        const auto result = peer.receive(5000);
        ASSERT_TRUE(result);
        // The write is answered with this six-byte result frame before the controller is stopped.
        EXPECT_EQ(*result, (Bytes{0x81, 0x00, 0x00, 0x06, 0x00, 0x00}));
        sent_by_device.push_back(*result);
        stop(proc);
    }
    // The table file is 2048 bytes long for the two entries written, and the configuration's bbmd
    // list must now hold those two entries.
    EXPECT_EQ(dir.read("BACnet_BDT_table").size(), 2048u);
    const auto saved = nlohmann::json::parse(dir.read("configuration.json"));
    EXPECT_EQ(saved["bacnet_conf"]["bip_conf"]["bbmd"].size(), 2u);

    // A fresh process on the same directory, so whatever the read returns must come from what the
    // first run saved.
    Process proc;
    ASSERT_TRUE(start(proc, dir)) << proc.output();
    Peer peer(port);
    peer.send(bvlc(2));
    const auto ack = peer.receive(5000);
    ASSERT_TRUE(ack);
    EXPECT_EQ(*ack, bvlc(3, entries));
    sent_by_device.push_back(*ack);
    stop(proc);

    // The wire-format check runs only where tshark exists; without it the test still rests on the
    // byte comparisons above.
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
    // A fixed seed makes the 3000 datagrams the same on every run, so a failure can be reproduced.
    std::mt19937 rng(2026);
    // The seeds are well-formed frames of several kinds, so their mutations reach further into the
    // parser than purely random bytes would.
    const Bytes seeds[] = {
        bvlc(10, {0x01, 0x04, 0x00, 0x05, 0x01, 0x0C, 0x0C, 0x02, 0x00, 0x02, 0xCA, 0x19, 0x4D}),   // Read-Property
        bvlc(11, {0x01, 0x20, 0xFF, 0xFF, 0x00, 0xFF, 0x10, 0x08}),                               // Who-Is
        bvlc(10, {0x01, 0x24, 0x07, 0xD0, 0x01, 0x05, 0xFF, 0x00, 0x05, 0x01, 0x0C}),             // to MS/TP
        bvlc(10, {0x01, 0x80, 0x01, 0x00, 0x63}),                                                 // I-Am-Router
        bvlc(4, {127, 0, 0, 1, 0xBA, 0xC0, 0x01, 0x00, 0x10, 0x08}), bvlc(5, {0, 30}), bvlc(6), bvlc(2),
    };
    for (int i = 0; i < 3000; ++i) {
        Bytes frame = seeds[rng() % std::size(seeds)];
        // One of four mutations per frame: truncation to any length down to zero, one byte
        // overwritten, up to 63 copies of one byte appended, or every byte replaced.
        switch (rng() % 4) {
        case 0: frame.resize(rng() % (frame.size() + 1)); break;
        case 1: frame[rng() % frame.size()] = static_cast<uint8_t>(rng()); break;
        case 2: frame.resize(frame.size() + rng() % 64, static_cast<uint8_t>(rng())); break;
        default: for (auto& b : frame) b = static_cast<uint8_t>(rng()); break;
        }
        noise.send(frame);
        if (i % 64 == 0) std::this_thread::sleep_for(1ms);   // keep the socket buffer from overflowing
    }
    // A peer with its own socket, so answers sent to the noise socket cannot be taken for the
    // probe's answer.
    Peer probe(port);
    std::optional<Bytes> answer;
    // Up to 50 tries of 200 ms each give the controller about ten seconds to work through the
    // noise; the filter keeps only a six-byte frame with a zero second byte, the shape of the
    // expected result.
    for (int attempt = 0; attempt < 50 && !answer; ++attempt) {
        probe.send(bvlc(5, {0, 60}));
        answer = probe.receive_until([](const Bytes& f) { return f.size() == 6 && f[1] == 0; }, 200);
    }
    ASSERT_TRUE(answer) << proc.output();
    EXPECT_EQ(*answer, (Bytes{0x81, 0x00, 0x00, 0x06, 0x00, 0x00}));
    stop(proc);
}

// A laptop on a subnet of its own, on the same wire as the controller: the
// controller's broadcasts do not reach it, so a plain who-is finds nothing.
// Registered with the controller's BBMD as a foreign device it discovers the
// controller (Distribute-Broadcast-To-Network, I-Am forwarded to it), reads
// it, renews the registration while it listens and deletes it at the end.
TEST(Bbmd, ALaptopOnAnotherSubnetDiscoversAndReadsThroughTheBbmd)
{
    // Network namespaces need root; the test is skipped rather than failed where it cannot have
    // them.
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to create network namespaces";
    klxtest::NetnsPair net;
    if (!net.ok())
        GTEST_SKIP() << "cannot create network namespaces: " << net.error();
    const std::string controller = net.address(0);
    std::string laptop = net.address(1);
    {
        // 10.a.b.2 -> 10.a.(b+128).2, reached on the same link by host routes.
        const auto a = laptop.find('.') + 1, b = laptop.find('.', a) + 1, c = laptop.find('.', b);
        laptop = laptop.substr(0, b) + std::to_string(std::stoi(laptop.substr(b, c - b)) + 128) + laptop.substr(c);
    }
    // The laptop's first address is replaced by one on the other /24, and a host route on each
    // side keeps unicast working over the shared link while the controller's subnet broadcasts no
    // longer reach the laptop.
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"-n", net.ns(1), "addr", "del", net.address(1) + "/24", "dev", net.iface(1)},
             {"-n", net.ns(1), "addr", "add", laptop + "/24", "dev", net.iface(1)},
             {"-n", net.ns(1), "route", "add", controller + "/32", "dev", net.iface(1)},
             {"-n", net.ns(0), "route", "add", laptop + "/32", "dev", net.iface(0)}}) {
        std::string out;
        ASSERT_EQ(klxtest::netns_ip_run(args, &out), 0) << out;
    }
    // The capture runs in namespace 0, the controller's side, into fd.pcap.
    klxtest::NetnsCapture capture;
    TempDir capture_dir;
    const bool capturing = klx::test::wireshark_available();
    if (capturing) {
        ASSERT_TRUE(capture.start(net, 0, capture_dir / "fd.pcap")) << "tshark did not start";
    }

    TempDir dir;
    // The controller listens on port 47808 on the namespace's interface, the port the tool is
    // given below as part of the BBMD address.
    dir.write("configuration.json",
              R"({"il_conf": {"il_interval": 100, "bacstats_interval": 0, "default_log_path": ".",
                  "bsp_conf": {"mstp_uart_name": ")" + (dir / "no-tty").string() + R"(", "IPPort": )" +
                  std::to_string(klxtest::free_port()) + R"(}}, "bacnet_conf": {"device_name": "Centrale remota",
                  "device_instance": 7140, "bip_conf": {"iface_name": ")" + net.iface(0) + R"(", "bacnet_port": 47808}}})");
    Process proc;
    // Started inside namespace 0 with a simulated clock and a GPIO root under the temporary
    // directory.
    ASSERT_TRUE(net.start(proc, 0, klxtest::klx714_path(), {}, dir.path(),
                          {{"KLX_SIMULATED_CLOCK", "1"}, {"KLX_GPIO_ROOT", (dir / "gpio").string()}}) &&
                proc.wait_for_output(kReady, 20s))
        << proc.output();

    // Runs the bacnet tool inside the laptop's namespace; if it cannot start, the returned ToolRun
    // keeps its defaults, and a tool still running after 30 seconds gives status -1.
    const auto bacnet = [&](const std::vector<std::string>& args) {
        Process tool;
        klxtest::ToolRun r;
        if (net.start(tool, 1, std::string(KLX_BINARY_DIR) + "/bacnet", args, dir.path())) {
            r.status = tool.wait_exit(30s).value_or(-1);
            r.out = tool.output();
            r.err = tool.errors();
        }
        return r;
    };
    const std::string bbmd = controller + ":47808";
    const auto alone = bacnet({"-H", controller, "-t", "1500", "who-is"});
    // Without the BBMD the who-is must end with status 2, since the controller's broadcasts do not
    // reach the laptop.
    EXPECT_EQ(alone.status, 2) << alone.out << alone.err;
    // With --bbmd the who-is goes through the BBMD, and the device must be reported at the BBMD's
    // address and port.
    const auto found = bacnet({"--bbmd", bbmd, "--ttl", "60", "-t", "2000", "who-is"});
    EXPECT_EQ(found.status, 0) << found.out << found.err;
    EXPECT_NE(found.out.find("device 7140 at " + bbmd + " network 0"), std::string::npos) << found.out << found.err;
    const auto name = bacnet({"--bbmd", controller, "read", "device", "7140", "object-name"});
    EXPECT_EQ(name.status, 0) << name.err;
    EXPECT_EQ(name.out, "Centrale remota\n");
    // One-second registrations renewed while it listens for three and a half.
    const auto listen = bacnet({"--bbmd", bbmd, "--ttl", "1", "-t", "3500", "listen"});
    EXPECT_EQ(listen.status, 0) << listen.out << listen.err;

    // Every run deleted its registration on the way out.
    std::unique_ptr<bip_test::Peer> peer;
    // The peer is created inside the controller's namespace so that it can reach the controller on
    // port 47808 there.
    ASSERT_TRUE(net.run_in(0, [&] { peer = std::make_unique<bip_test::Peer>(47808); }));
    peer->send(bvlc(6));   // Read-Foreign-Device-Table
    const auto table = peer->receive_until([](const Bytes& f) { return f.size() >= 4 && f[1] == 7; }, 5000);
    ASSERT_TRUE(table);
    // An empty table answer means no registration was left behind; on failure the message counts
    // leftover entries as ten bytes each after the four-byte header.
    EXPECT_EQ(*table, bvlc(7)) << "foreign devices left: " << (table->size() - 4) / 10;

    stop(proc);
    if (capturing) {
        capture.stop();
        const auto report = capture.check();
        EXPECT_TRUE(report.ok) << report.problems;
        const std::string registration = "Function: Register-Foreign-Device (0x05)";
        std::size_t registrations = 0;
        for (auto at = report.decode.find(registration); at != std::string::npos;
             at = report.decode.find(registration, at + 1))
            ++registrations;
        // The who-is, the read, the listen's first and at least two renewals.
        EXPECT_GE(registrations, 5u) << report.decode;
        // Distribute-Broadcast-To-Network shows the who-is went through the BBMD, and
        // Delete-Foreign-Device-Table-Entry shows a tool removing its registration.
        EXPECT_NE(report.decode.find("Distribute-Broadcast-To-Network"), std::string::npos);
        EXPECT_NE(report.decode.find("Delete-Foreign-Device-Table-Entry"), std::string::npos);
    }
}

}  // namespace
