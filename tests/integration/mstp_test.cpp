// The controller on an MS/TP segment: a pseudo-terminal stands in for the
// RS-485 line and simulated master stations sit on the other side of it.
// Token passing, requests answered or postponed, routing to and from BACnet/IP,
// a hostile line, an unplugged line, and a wire check of the device's frames.

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "net/rs485.h"
#include "klxctl.h"
#include "settings/device_params.h"
#include "support/mstp_bus.h"
#include "support/process_runner.h"
#include "support/wireshark.h"
#include "unit/net/bip_peer.h"

namespace {

using klxtest::MstpBus;
using klxtest::MstpBytes;
using klxtest::MstpFrame;
using klxtest::Process;
using klxtest::TempDir;
using klxtest::ToolRun;
using klxtest::run_tool;
using namespace bip_test;
using namespace std::chrono_literals;

constexpr const char* kReady = "Task BACNET Inizializzato";
constexpr uint8_t kMe = 3;
constexpr uint8_t kPeer = 5;
constexpr uint16_t kMstpNet = 2000;
constexpr uint16_t kIpNet = 20;
constexpr uint32_t kDevice = 714;

// Read-Property object-name of device 714 (APDU only).
Bytes read_name_apdu(uint8_t invoke_id)
{
    return {0x00, 0x05, invoke_id, 0x0C, 0x0C, 0x02, 0x00, 0x02, 0xCA, 0x19, 0x4D};
}
Bytes cat(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

bool is(const MstpFrame& f, uint8_t type, uint8_t src, uint8_t dest)
{
    return f.type == type && f.src == src && f.dest == dest;
}

// Station handler: a routed Read-Property (one with SNET/SADR) is answered
// with a Complex-ACK that carries the requester's address as DNET/DADR.
std::optional<MstpBytes> answer_routed_read(uint8_t, const MstpFrame& req)
{
    if (req.data.size() < 12 || (req.data[1] & 0x08) == 0) return std::nullopt;
    const uint8_t slen = req.data[4];
    MstpBytes reply = {0x01, 0x20, req.data[2], req.data[3], slen};
    reply.insert(reply.end(), req.data.begin() + 5, req.data.begin() + 5 + slen);
    const uint8_t invoke = req.data[5 + slen + 2];
    const MstpBytes ack = {0xFF, 0x30, invoke, 0x0C, 0x0C, 0x02, 0x00, 0x00, 0x05, 0x19, 0x4D, 0x3E, 0x75, 0x02, 0x00, 0x41, 0x3F};
    reply.insert(reply.end(), ack.begin(), ack.end());
    return reply;
}

// Busy loops on one more thread than there are cores, so that every thread of
// the controller waits for a CPU now and then. They stop at the latest after
// `limit`, or when the object goes.
class HostLoad {
public:
    explicit HostLoad(std::chrono::seconds limit)
    {
        const auto until = std::chrono::steady_clock::now() + limit;
        const unsigned count = std::max(2u, std::thread::hardware_concurrency()) + 1;
        for (unsigned i = 0; i < count; ++i)
            threads_.emplace_back([this, until] {
                volatile uint64_t spin = 0;
                while (!stop_ && std::chrono::steady_clock::now() < until) spin = spin + 1;
            });
    }
    ~HostLoad()
    {
        stop_ = true;
        for (auto& t : threads_) t.join();
    }

private:
    std::atomic<bool> stop_{false};
    std::vector<std::thread> threads_;
};

// A socket on the device's own UDP port that sees the broadcasts of the IP side.
class BroadcastListener {
public:
    explicit BroadcastListener(uint16_t port)
    {
        fd_ = socket(AF_INET, SOCK_DGRAM, 0);
        int on = 1;
        setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        setsockopt(fd_, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
        sockaddr_in sin{};
        sin.sin_family = AF_INET;
        sin.sin_port = htons(port);
        bind(fd_, reinterpret_cast<sockaddr*>(&sin), sizeof sin);
    }
    ~BroadcastListener() { close(fd_); }
    template <class Pred>
    std::optional<Bytes> receive_until(Pred pred, int timeout_ms = 5000) const
    {
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (std::chrono::steady_clock::now() < until) {
            pollfd pfd{fd_, POLLIN, 0};
            if (poll(&pfd, 1, 100) <= 0) continue;
            Bytes buf(2048);
            const ssize_t n = recv(fd_, buf.data(), buf.size(), 0);
            if (n <= 0) continue;
            buf.resize(static_cast<size_t>(n));
            if (pred(buf)) return buf;
        }
        return std::nullopt;
    }
    // A datagram to the loopback broadcast on the port, from a port of its own
    // (the device ignores what seems to come from itself).
    static void broadcast(uint16_t port, const Bytes& frame)
    {
        const int fd = socket(AF_INET, SOCK_DGRAM, 0);
        int on = 1;
        setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(0x7FFFFFFF);
        to.sin_port = htons(port);
        sendto(fd, frame.data(), frame.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
        close(fd);
    }

private:
    int fd_ = -1;
};

class MstpController : public ::testing::Test {
protected:
    // Writes the configuration and starts the controller with the bus running.
    void start(uint8_t max_masters, uint8_t max_info_frames = 1,
               const nlohmann::ordered_json& extra = nlohmann::ordered_json::object())
    {
        udp_port_ = klxtest::free_port();
        nlohmann::ordered_json conf = {
            {"il_conf",
             {{"il_interval", 100}, {"bacstats_interval", 0}, {"default_log_path", "./log"},
              {"bsp_conf", {{"mstp_uart_name", bus_.device_path()}, {"IPPort", tcp_port_ = klxtest::free_port()}}}}},
            {"bacnet_conf",
             {{"device_name", "MSTP test"},
              {"device_instance", kDevice},
              {"mstp_conf",
               {{"mstp_bac_mac", kMe}, {"mstp_net", kMstpNet}, {"mstp_max_masters", max_masters},
                {"mstp_max_info_frames", max_info_frames}, {"mstp_uart_baud", 38400}}},
              {"bip_conf",
               {{"iface_name", "lo"}, {"bacnet_port", udp_port_}, {"ip_net", kIpNet}, {"nat_forward_enable", 0},
                {"bbmd", nlohmann::ordered_json::array()}}}}}};
        conf.merge_patch(extra);
        dir_.write("configuration.json", conf.dump(4));
        bus_.start();
        ASSERT_TRUE(klxtest::start_controller(proc_, dir_)) << proc_.output();
        ASSERT_TRUE(proc_.wait_for_output(kReady, 20s)) << proc_.output();
    }
    void TearDown() override
    {
        bus_.stop();
        if (proc_.pid() > 0) {
            proc_.send_signal(SIGTERM);
            const auto status = proc_.wait_exit(20s);
            ASSERT_TRUE(status.has_value());
            EXPECT_EQ(*status, 0) << proc_.output() << proc_.errors();
        }
    }
    // Waits for the token to go from the device to the peer and back again.
    bool token_circulates(std::size_t from = 0, std::chrono::milliseconds deadline = 10s)
    {
        const int to_peer = bus_.wait_frame([](const MstpFrame& f) { return is(f, 0, kMe, kPeer); }, from, deadline);
        if (to_peer < 0) return false;
        const int back = bus_.wait_frame([](const MstpFrame& f) { return is(f, 0, kPeer, kMe); },
                                         static_cast<std::size_t>(to_peer), deadline);
        if (back < 0) return false;
        return bus_.wait_frame([](const MstpFrame& f) { return is(f, 0, kMe, kPeer); },
                               static_cast<std::size_t>(back), deadline) >= 0;
    }

    // klxctl on the controller's command port; its standard output.
    std::string klxctl(const std::vector<std::string>& args)
    {
        std::vector<std::string> all = {"--port", std::to_string(tcp_port_)};
        all.insert(all.end(), args.begin(), args.end());
        Process tool;
        EXPECT_TRUE(tool.start(std::string(KLX_BINARY_DIR) + "/klxctl", all, dir_.path()));
        EXPECT_EQ(tool.wait_exit(20s).value_or(-1), 0) << tool.output() << tool.errors();
        return tool.output();
    }

    TempDir dir_;
    MstpBus bus_{kMe};
    Process proc_;
    uint16_t udp_port_ = 0;
    uint16_t tcp_port_ = 0;
};

TEST_F(MstpController, SoleMasterThenPassesTheTokenToANewStation)
{
    bus_.add_station(kPeer);
    bus_.mute(kPeer, true);
    start(127, 2);
    // Alone: it polls 4..127 and 0..2, then uses the token itself.
    ASSERT_GE(bus_.wait_frame([](const MstpFrame& f) { return is(f, 1, kMe, 2); }, 0, 30s), 0);
    const auto polls = bus_.log();
    std::vector<int> polled;
    for (const MstpFrame& f : polls)
        if (f.type == 1 && f.src == kMe && (polled.empty() || polled.back() != f.dest)) polled.push_back(f.dest);
    ASSERT_GE(polled.size(), 126u);
    EXPECT_EQ(polled.front(), 4);
    EXPECT_EQ(polled.back(), 2);

    // Broadcasts from the IP side give the device something to send over MS/TP.
    Peer peer(udp_port_);
    const std::size_t mark = bus_.log().size();
    bus_.mute(kPeer, false);
    ASSERT_TRUE(token_circulates(mark, 20s));
    for (int i = 0; i < 12; ++i) peer.send(bvlc(0x0A, {0x01, 0x20, 0xFF, 0xFF, 0x00, 0xFF, 0x10, 0x08}));
    ASSERT_TRUE(bus_.wait_for(
        [&](const std::vector<MstpFrame>& log) {
            int data = 0;
            for (std::size_t i = mark; i < log.size(); ++i) data += log[i].src == kMe && log[i].type == 6;
            return data >= 12;
        },
        10s));

    // Each time it holds the token it sends at most max-info-frames (2) frames.
    const auto log = bus_.log();
    int sent = -1;   // -1: not holding the token
    int most = 0;
    for (std::size_t i = mark; i < log.size(); ++i) {
        const MstpFrame& f = log[i];
        if (is(f, 0, kPeer, kMe)) sent = 0;
        else if (f.src == kMe && f.type == 0) sent = -1;
        else if (f.src == kMe && (f.type == 5 || f.type == 6) && sent >= 0) most = std::max(most, ++sent);
    }
    EXPECT_EQ(most, 2);

    const auto report = klx::test::wireshark_check_mstp(bus_.device_frames());
    if (report.available) {
        EXPECT_TRUE(report.ok) << report.problems;
    }
}

TEST_F(MstpController, AnswersAStationAndPostponesWhatIsNotReady)
{
    bus_.add_station(kPeer);
    start(7);
    ASSERT_TRUE(token_circulates());

    // Read-Property of the device from station 5: the answer comes before the
    // device passes any token, within the reply timeout. A sanitizer build on
    // a busy machine may miss the window once and postpone instead (shown
    // below), so the request gets up to three tries.
    std::size_t mark = 0;
    int request = -1;
    int reply = -1;
    std::vector<MstpFrame> log;
    for (int attempt = 0; attempt < 3; ++attempt) {
        mark = bus_.log().size();
        bus_.queue_data(kPeer, kMe, cat({0x01, 0x04}, read_name_apdu(21)), true);
        request = bus_.wait_frame([](const MstpFrame& f) { return is(f, 5, kPeer, kMe); }, mark, 5s);
        ASSERT_GE(request, 0);
        reply = bus_.wait_frame([](const MstpFrame& f) { return f.src == kMe; }, static_cast<std::size_t>(request), 2s);
        ASSERT_GE(reply, 0);
        log = bus_.log();
        if (is(log[static_cast<std::size_t>(reply)], 6, kMe, kPeer))
            break;
        ASSERT_TRUE(token_circulates());
    }
    const MstpFrame& answer = log[static_cast<std::size_t>(reply)];
    ASSERT_TRUE(is(answer, 6, kMe, kPeer));
    ASSERT_GE(answer.data.size(), 5u);
    EXPECT_EQ(answer.data[2], 0x30);   // Complex-ACK
    EXPECT_EQ(answer.data[3], 21);
    EXPECT_LT(answer.at - log[static_cast<std::size_t>(request)].at, 260ms);

    // A request for a BACnet/IP station is routed there; the device cannot
    // answer it in time and says Reply-Postponed.
    Peer ip_station(udp_port_);
    const Bytes to_ip = cat(cat({0x01, 0x24, 0x00, kIpNet, 0x06}, ip_station.endpoint()), cat({0xFF}, read_name_apdu(22)));
    mark = bus_.log().size();
    bus_.queue_data(kPeer, kMe, to_ip, true);
    request = bus_.wait_frame([](const MstpFrame& f) { return is(f, 5, kPeer, kMe); }, mark, 5s);
    ASSERT_GE(request, 0);
    reply = bus_.wait_frame([](const MstpFrame& f) { return f.src == kMe; }, static_cast<std::size_t>(request), 2s);
    ASSERT_GE(reply, 0);
    log = bus_.log();
    EXPECT_TRUE(is(log[static_cast<std::size_t>(reply)], 7, kMe, kPeer));
    const auto routed = ip_station.receive_until([](const Bytes& d) { return d.size() > 10 && d[1] == 0x0A; });
    ASSERT_TRUE(routed);
    // SNET = mstp_net, SADR = station 5, no DNET any more.
    EXPECT_EQ(Bytes(routed->begin() + 4, routed->begin() + 10), (Bytes{0x01, 0x0C, 0x07, 0xD0, 0x01, kPeer}));
}

TEST_F(MstpController, RoutesBetweenBacnetIpAndMstp)
{
    bus_.add_station(kPeer);
    bus_.set_handler(answer_routed_read);
    start(7);
    ASSERT_TRUE(token_circulates());

    // BACnet/IP client -> MS/TP device 5 (DNET mstp_net, DADR 5) and back.
    Peer client(udp_port_);
    client.send(bvlc(0x0A, cat({0x01, 0x24, 0x07, 0xD0, 0x01, kPeer, 0xFF}, read_name_apdu(33))));
    const auto answer = client.receive_until([](const Bytes& d) { return d.size() > 12 && d[1] == 0x0A; });
    ASSERT_TRUE(answer) << proc_.output();
    EXPECT_EQ(Bytes(answer->begin() + 4, answer->begin() + 13),
              (Bytes{0x01, 0x08, 0x07, 0xD0, 0x01, kPeer, 0x30, 33, 0x0C}));
    auto log = bus_.log();
    const auto req = std::find_if(log.begin(), log.end(), [](const MstpFrame& f) { return is(f, 5, kMe, kPeer); });
    ASSERT_NE(req, log.end());
    // On MS/TP: no DNET, SNET = ip_net with the client's address as SADR.
    EXPECT_EQ(MstpBytes(req->data.begin(), req->data.begin() + 11),
              cat({0x01, 0x0C, 0x00, kIpNet, 0x06}, client.endpoint()));

    // Who-Is from MS/TP: answered here and forwarded to BACnet/IP with SNET = mstp_net.
    BroadcastListener listener(udp_port_);
    bus_.queue_data(kPeer, 255, {0x01, 0x20, 0xFF, 0xFF, 0x00, 0xFF, 0x10, 0x08}, false);
    std::optional<Bytes> forwarded;
    bool i_am = false;
    const Bytes i_am_device = {0x10, 0x00, 0xC4, 0x02, 0x00, 0x02, 0xCA};
    listener.receive_until([&](const Bytes& d) {
        if (d.size() == 16 && d[1] == 0x0B && d[5] == 0x28) forwarded = d;
        i_am = i_am || std::search(d.begin(), d.end(), i_am_device.begin(), i_am_device.end()) != d.end();
        return forwarded && i_am;
    });
    ASSERT_TRUE(forwarded);
    EXPECT_EQ(Bytes(forwarded->begin() + 4, forwarded->end()),
              (Bytes{0x01, 0x28, 0xFF, 0xFF, 0x00, 0x07, 0xD0, 0x01, kPeer, 0xFE, 0x10, 0x08}));
    EXPECT_TRUE(i_am);

    // Who-Is-Router-To-Network from either side, answered on that side.
    std::size_t mark = bus_.log().size();
    bus_.queue_data(kPeer, 255, {0x01, 0x80, 0x00}, false);
    EXPECT_GE(bus_.wait_frame(
                  [](const MstpFrame& f) {
                      return is(f, 6, kMe, 255) && f.data.size() >= 5 && (f.data[1] & 0x80) &&
                             MstpBytes(f.data.end() - 3, f.data.end()) == MstpBytes{0x01, 0x00, kIpNet};
                  },
                  mark, 5s),
              0);
    listener.broadcast(udp_port_, bvlc(0x0B, {0x01, 0x80, 0x00}));
    const auto i_am_router = listener.receive_until([](const Bytes& d) {
        return d.size() >= 9 && d[1] == 0x0B && (d[5] & 0x80) && Bytes(d.end() - 3, d.end()) == Bytes{0x01, 0x07, 0xD0};
    });
    EXPECT_TRUE(i_am_router);
}

// With network_port on, each network-layer message a router takes, sent from
// the BACnet/IP side and from the MS/TP side: answered on the port it came
// from (to the sender, or broadcast where the standard says so), or taken
// silently. Every frame of both ports decodes in tshark.
TEST_F(MstpController, RouterNetworkMessagesAnsweredOnBothPorts)
{
    bus_.add_station(kPeer);
    start(7, 1, {{"bacnet_conf", {{"extensions", {{"network_port", true}}}}}});
    ASSERT_TRUE(token_circulates());
    Peer client(udp_port_);
    constexpr uint8_t kNone = 0xFF;
    constexpr uint8_t kOwnNet = 0xFE;   // answer data: the port's network number, configured
    struct Case {
        const char* name;
        Bytes npdu;
        uint8_t type;          // of the answer, kNone: no answer
        Bytes data;            // of the answer, or {kOwnNet}
        bool broadcast;        // the answer is broadcast on the port
    };
    const Bytes rp = {0x00, 0x05, 0x01, 0x0C, 0x0C, 0x02, 0x00, 0x02, 0xCA, 0x19, 0x4D};
    const std::vector<Case> cases = {
        {"What-Is-Network-Number", {0x01, 0x80, 0x12}, 0x13, {kOwnNet}, true},
        {"Initialize-Routing-Table query", {0x01, 0x80, 0x06, 0x00}, 0x07,
         {2, 0x00, kIpNet, 4, 0, kMstpNet >> 8, kMstpNet & 0xFF, 1, 0}, false},
        {"Initialize-Routing-Table update", {0x01, 0x80, 0x06, 0x01, 0x00, 99, 0x01, 0x00}, 0x03, {0, 0x00, 99}, false},
        {"I-Could-Be-Router-To-Network", {0x01, 0x80, 0x02, 0x00, 99, 30}, kNone, {}, false},
        {"Network-Number-Is", {0x01, 0x80, 0x13, 0x00, 9, 1}, kNone, {}, false},
        {"Router-Busy-To-Network", {0x01, 0x80, 0x04, 0x00, 99}, kNone, {}, false},
        {"Router-Available-To-Network", {0x01, 0x80, 0x05, 0x00, 99}, kNone, {}, false},
        {"unknown message type", {0x01, 0x80, 0x20}, 0x03, {3, 0x00, 0x00}, false},
        {"request to an unknown network", cat({0x01, 0x24, 0x00, 99, 0x01, 4, 0xFF}, rp), 0x03, {1, 0x00, 99}, false},
    };
    std::vector<klx::test::Frame> ip_frames;
    // Network message type and data of a datagram without DNET/SNET; type kNone for others.
    const auto message_of = [](const Bytes& d, Bytes* data) -> uint8_t {
        if (d.size() < 7 || d[4] != 0x01 || d[5] != 0x80) return kNone;
        *data = Bytes(d.begin() + 7, d.end());
        return d[6];
    };
    for (const bool from_ip : {true, false}) {
        const uint16_t own = from_ip ? kIpNet : kMstpNet;
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (from_ip ? " from BACnet/IP" : " from MS/TP"));
            Bytes expected = c.data;
            if (expected == Bytes{kOwnNet}) expected = {static_cast<uint8_t>(own >> 8), static_cast<uint8_t>(own), 1};
            // Who-Is-Router-To-Network goes out for the unknown network besides the answer.
            const auto wanted = [&](uint8_t type) { return c.type == kNone ? type != 0x00 : type == c.type; };
            if (from_ip) {
                // A listener on the device's port would take unicasts meant for the device:
                // it lives only for a broadcast question and its broadcast answer.
                std::optional<BroadcastListener> listener;
                if (c.broadcast) {
                    listener.emplace(udp_port_);
                    listener->broadcast(udp_port_, bvlc(0x0B, c.npdu));
                } else {
                    client.send(bvlc(0x0A, c.npdu));
                }
                Bytes data;
                uint8_t type = kNone;
                const auto pred = [&](const Bytes& d) {
                    ip_frames.push_back(d);
                    type = message_of(d, &data);
                    return type != kNone && wanted(type);
                };
                const auto got = c.broadcast ? listener->receive_until(pred, c.type == kNone ? 500 : 5000)
                                             : client.receive_until(pred, c.type == kNone ? 500 : 5000);
                if (c.type == kNone) {
                    EXPECT_FALSE(got) << "answered with type " << int(type);
                    continue;
                }
                ASSERT_TRUE(got);
                EXPECT_EQ((*got)[1], c.broadcast ? 0x0B : 0x0A);
                EXPECT_EQ(data, expected);
            } else {
                const std::size_t mark = bus_.log().size();
                bus_.queue_data(kPeer, c.broadcast ? 255 : kMe, c.npdu, false);
                const int at = bus_.wait_frame(
                    [&](const MstpFrame& f) {
                        return f.src == kMe && f.type == 6 && f.data.size() >= 3 && f.data[1] == 0x80 &&
                               wanted(f.data[2]);
                    },
                    mark, c.type == kNone ? 500ms : 5s);
                if (c.type == kNone) {
                    EXPECT_LT(at, 0);
                    continue;
                }
                ASSERT_GE(at, 0);
                const MstpFrame f = bus_.log()[static_cast<std::size_t>(at)];
                EXPECT_EQ(f.dest, c.broadcast ? 255 : kPeer);
                EXPECT_EQ(MstpBytes(f.data.begin() + 3, f.data.end()), expected);
            }
        }
    }
    // The tool's view: the router, the networks it reaches and its table.
    const std::string port = std::to_string(udp_port_);
    const ToolRun routers = run_tool("bacnet", {"--port", port, "--timeout", "1000", "routers"}, dir_.path());
    EXPECT_EQ(routers.status, 0) << routers.err;
    EXPECT_EQ(routers.out, "router 127.0.0.1:" + port + " networks 2000\n  network 20 port 4\n  network 2000 port 1\n")
        << routers.err;

    if (!klx::test::wireshark_available()) GTEST_SKIP() << "tshark not installed";
    const auto mstp = klx::test::wireshark_check_mstp(bus_.device_frames());
    EXPECT_TRUE(mstp.ok) << mstp.problems;
    const auto ip = klx::test::wireshark_check_bip(ip_frames);
    EXPECT_TRUE(ip.ok) << ip.problems;
    EXPECT_NE(ip.decode.find("Initialize-Routing-Table-Ack"), std::string::npos) << ip.decode.substr(0, 4000);
}

TEST_F(MstpController, RoutedRepliesAreNotLostOnABusyHost)
{
    bus_.add_station(kPeer);
    bus_.set_handler(answer_routed_read);
    // The station answers at once: the pty hands the request over the moment
    // the device writes it, so the answer is back while the device is still
    // busy with its own send, as on a line whose host falls behind.
    bus_.set_turnaround(0us);
    start(7);
    ASSERT_TRUE(token_circulates());

    // Routed reads one after the other while every core is busy: the station
    // answers each at once, and each answer must come back to the client.
    Peer client(udp_port_);
    constexpr int kReads = 32;
    std::vector<int> missing;
    {
        HostLoad load(60s);
        for (uint8_t invoke = 1; invoke <= kReads; ++invoke) {
            client.send(bvlc(0x0A, cat({0x01, 0x24, 0x07, 0xD0, 0x01, kPeer, 0xFF}, read_name_apdu(invoke))));
            const auto answer = client.receive_until(
                [invoke](const Bytes& d) { return d.size() > 11 && d[1] == 0x0A && d[10] == 0x30 && d[11] == invoke; },
                3000);
            if (!answer) missing.push_back(invoke);
        }
    }
    EXPECT_TRUE(missing.empty()) << missing.size() << " of " << kReads << " replies lost, first invoke ID "
                                 << (missing.empty() ? 0 : missing.front());
    // The station did answer every one of them.
    const auto log = bus_.log();
    EXPECT_EQ(std::count_if(log.begin(), log.end(), [](const MstpFrame& f) { return is(f, 6, kPeer, kMe); }), kReads);
}

// The command port rewrites the whole parameter record while both link threads
// route (requests out on the UDP thread, replies and a station's Who-Is back on
// the MS/TP thread). Under ThreadSanitizer a link thread that reads the record
// itself instead of a copy or the published network numbers is a race report.
TEST_F(MstpController, RoutesBothWaysWhileTheCommandPortRewritesTheParameterRecord)
{
    bus_.add_station(kPeer);
    bus_.set_handler(answer_routed_read);
    start(7);
    ASSERT_TRUE(token_circulates());

    KlxClient klx;
    ASSERT_EQ(klx.connect("127.0.0.1", tcp_port_, 10000), 0) << klx.error();
    std::array<uint8_t, KLX_PARAMS_SIZE> stored{};
    ASSERT_EQ(klx.read_params(&stored), 0) << klx.error();
    _GEN_DEFS rec{};
    dGenDefsDecode(stored.data(), &rec);
    ASSERT_EQ(rec.ip_net, kIpNet);
    ASSERT_EQ(rec.mstp_net, kMstpNet);

    // Same network numbers every time, so that routing goes on; the APDU
    // timeout changes so that each rewrite is a real change of the record.
    constexpr int kRewrites = 24;
    std::atomic<bool> rewriting{true};
    int refused = 0;
    std::array<uint8_t, KLX_PARAMS_SIZE> last{};
    std::thread writer([&] {
        for (int i = 0; i < kRewrites; ++i) {
            rec.APDUtimeout_ms = static_cast<uint16_t>(3000 + 1000 * (i % 3));
            dGenDefsEncode(&rec, last.data());
            if (klx.write_params(last) != 0) ++refused;
        }
        rewriting = false;
    });

    Peer client(udp_port_);
    std::vector<int> missing;
    int reads = 0;
    const auto until = std::chrono::steady_clock::now() + 90s;
    while ((rewriting || reads < 8) && reads < 200 && std::chrono::steady_clock::now() < until) {
        const uint8_t invoke = static_cast<uint8_t>(1 + reads % 250);
        if (reads % 4 == 0) bus_.queue_data(kPeer, 255, {0x01, 0x20, 0xFF, 0xFF, 0x00, 0xFF, 0x10, 0x08}, false);
        client.send(bvlc(0x0A, cat({0x01, 0x24, 0x07, 0xD0, 0x01, kPeer, 0xFF}, read_name_apdu(invoke))));
        const auto answer = client.receive_until(
            [invoke](const Bytes& d) { return d.size() > 11 && d[1] == 0x0A && d[10] == 0x30 && d[11] == invoke; },
            5000);
        if (!answer) missing.push_back(invoke);
        ++reads;
    }
    writer.join();
    EXPECT_EQ(refused, 0) << klx.error();
    EXPECT_TRUE(missing.empty()) << missing.size() << " of " << reads << " routed reads unanswered";
    ASSERT_EQ(klx.read_params(&stored), 0) << klx.error();
    EXPECT_EQ(stored, last);
}

TEST_F(MstpController, BacnetToolFindsAndReadsARoutedStation)
{
    bus_.add_station(kPeer);
    bus_.set_handler(answer_routed_read);
    start(7);
    ASSERT_TRUE(token_circulates());
    const std::string port = std::to_string(udp_port_);

    // A global Who-Is reaches the MS/TP side, where station 5 answers with a
    // global I-Am that the router brings back with SNET and SADR.
    Process who_is;
    ASSERT_TRUE(who_is.start(std::string(KLX_BINARY_DIR) + "/bacnet",
                             {"--json", "--port", port, "--global", "--timeout", "3000", "who-is"}, dir_.path()));
    const std::size_t mark = bus_.log().size();
    ASSERT_GE(bus_.wait_frame(
                  [](const MstpFrame& f) {
                      return is(f, klxtest::MSTP_DATA_NOT_EXPECTING_REPLY, kMe, 255) && f.data.size() >= 2 &&
                             MstpBytes(f.data.end() - 2, f.data.end()) == MstpBytes{0x10, 0x08};
                  },
                  mark, 5s),
              0);
    bus_.queue_data(kPeer, 255,
                    {0x01, 0x20, 0xFF, 0xFF, 0x00, 0xFF, 0x10, 0x00, 0xC4, 0x02, 0x00, 0x00, 0x05, 0x22, 0x01, 0xE0,
                     0x91, 0x03, 0x21, 0x07},
                    false);
    ASSERT_EQ(who_is.wait_exit(10s), 0) << who_is.output() << who_is.errors();
    const auto found = nlohmann::json::parse(who_is.output(), nullptr, false);
    const std::string router = "127.0.0.1:" + port;
    EXPECT_EQ(found, nlohmann::json::parse(R"([
        {"device": 714, "address": ")" + router + R"(", "network": 0, "mac": ")" + router + R"(",
         "max-apdu": 1476, "segmentation": "no-segmentation", "vendor": 1414},
        {"device": 5, "address": ")" + router + R"(", "network": 2000, "mac": "05",
         "max-apdu": 480, "segmentation": "no-segmentation", "vendor": 7}])"))
        << who_is.output();

    // A confirmed request through the router to the station and back.
    const ToolRun routed = run_tool("bacnet", {"--json", "--port", port, "--dnet", "2000", "--dadr", "05", "read",
                                             "device", "5", "object-name"},
                                  dir_.path(), 10s);
    EXPECT_EQ(routed.status, 0) << routed.out << routed.err;
    EXPECT_EQ(nlohmann::json::parse(routed.out, nullptr, false),
              nlohmann::json::parse(R"({"object": "device:5", "property": "object-name", "value": "A"})"))
        << routed.out;

    const ToolRun routers = run_tool("bacnet", {"--port", port, "--timeout", "1000", "whois-router"}, dir_.path());
    EXPECT_EQ(routers.out, "router " + router + " networks [2000]\n") << routers.err;
}

TEST_F(MstpController, BadFramesAndNoiseLeaveTheNodeWorking)
{
    bus_.add_station(kPeer);
    start(7);
    ASSERT_TRUE(token_circulates());
    std::mt19937 rng(42);
    for (int round = 0; round < 30; ++round) {
        MstpBytes junk(1 + rng() % 400);
        for (auto& b : junk) b = static_cast<uint8_t>(rng());
        if (round % 3 == 0) {
            junk = klxtest::mstp_frame_bytes(6, kMe, kPeer, {0x01, 0x00, 0x10, 0x08});
            junk[round % 2 ? 7 : junk.size() - 1] ^= 0x5A;   // bad header or data CRC
        }
        bus_.write_raw(junk);
        std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 30));
    }
    // A frame for another station on the way is simply dropped.
    bus_.write_raw(klxtest::mstp_frame_bytes(6, 9, kPeer, {0x01, 0x04, 0x00, 0x05, 1, 0x0C}));
    ASSERT_TRUE(token_circulates(bus_.log().size(), 10s)) << proc_.output();
    const std::size_t mark = bus_.log().size();
    bus_.queue_data(kPeer, kMe, cat({0x01, 0x04}, read_name_apdu(44)), true);
    EXPECT_GE(bus_.wait_frame([](const MstpFrame& f) { return is(f, 6, kMe, kPeer) && f.data.size() > 3 && f.data[3] == 44; },
                              mark, 5s),
              0);
    EXPECT_EQ(bus_.wait_frame([](const MstpFrame& f) { return f.src == kMe && f.dest == 9; }, 0, 0ms), -1);
}

// One malformed datagram of each kind on BACnet/IP and one malformed frame of
// each kind on the line: each is counted under its reason, on the command port
// and in stats.txt, and the node goes on working.
TEST_F(MstpController, MalformedInputIsCountedByReason)
{
    bus_.add_station(kPeer);
    start(7, 1,
          {{"il_conf", {{"bacstats_interval", 200}, {"default_log_path", "."}}},
           {"bacnet_conf", {{"extensions", {{"drop_counters", true}}}}}});
    ASSERT_TRUE(token_circulates());

    Peer peer(udp_port_);
    const Bytes who_is = {0x10, 0x08};
    for (const Bytes& datagram : {Bytes{0x81, 0x0A, 0x00},                                     // short
                                  Bytes{0x82, 0x0A, 0x00, 0x06, 0x01, 0x00},                   // not BVLC
                                  Bytes{0x81, 0x0A, 0x00, 0x20, 0x01, 0x00, 0x10, 0x08},       // length
                                  bvlc(0x0C, cat({0x01, 0x00}, who_is)),                        // function
                                  bvlc(0x0A, cat({0x02, 0x00}, who_is)),                        // NPDU version
                                  bvlc(0x0A, {0x01, 0x20, 0xFF, 0xFF, 0x00, 0xFF}),             // no APDU
                                  bvlc(0x0B, cat({0x01, 0x20, 0xFF, 0xFF, 0x00, 0x01}, who_is))})   // hops
        peer.send(datagram);
    // Communication disabled (default password): the next Who-Is is not served.
    peer.send(bvlc(0x0A, {0x01, 0x04, 0x00, 0x05, 61, 0x11, 0x19, 0x01, 0x2D, 0x09, 0x00, 'q', 'u', 'e', 'n', 'd',
                          'r', 'a', 'l'}));
    ASSERT_TRUE(peer.receive_until([](const Bytes& d) { return d.size() >= 9 && d[6] == 0x20 && d[7] == 61; }));
    peer.send(bvlc(0x0A, cat({0x01, 0x00}, who_is)));

    MstpBytes bad_header = klxtest::mstp_frame_bytes(6, kMe, kPeer, {0x01, 0x00, 0x10, 0x08});
    bad_header[7] ^= 0x01;
    MstpBytes bad_data = klxtest::mstp_frame_bytes(6, kMe, kPeer, {0x01, 0x00, 0x10, 0x08});
    bad_data.back() ^= 0x80;
    MstpBytes too_long = klxtest::mstp_frame_bytes(6, kMe, kPeer);
    too_long[5] = 0x05;   // length 1506, header CRC made good again
    too_long[6] = 0xE2;
    too_long[7] = klxtest::mstp_ref_header_crc(too_long.data() + 2, 5);
    for (const MstpBytes& frame : {bad_header, bad_data, too_long, klxtest::mstp_frame_bytes(0x20, kMe, kPeer)})
        bus_.queue_raw(kPeer, frame);

    const std::map<std::string, uint64_t> expected = {
        {"bvlc short_frame", 1}, {"bvlc bad_header", 1},   {"bvlc bad_length", 1}, {"bvlc unknown_function", 1},
        {"npdu bad_header", 1},  {"npdu short_frame", 1},  {"npdu hop_count", 1},  {"mstp bad_crc", 2},
        {"mstp bad_length", 1},  {"mstp unknown_function", 1}, {"apdu dcc", 1}};
    std::map<std::string, uint64_t> counted;
    const auto until = std::chrono::steady_clock::now() + 15s;
    do {
        counted.clear();
        std::istringstream lines(klxctl({"drops"}));
        std::string path, reason;
        uint64_t n = 0;
        while (lines >> path >> reason >> n)
            if (n != 0) counted[path + " " + reason] = n;
        if (counted == expected) break;
        std::this_thread::sleep_for(100ms);
    } while (std::chrono::steady_clock::now() < until);
    EXPECT_EQ(counted, expected);
    ASSERT_TRUE(token_circulates(bus_.log().size()));

    nlohmann::json stats;
    const auto stats_until = std::chrono::steady_clock::now() + 10s;
    const auto stats_ready = [&] {
        std::ifstream in(dir_.path() / "stats.txt");
        stats = nlohmann::json::parse(in, nullptr, false);
        return !stats.is_discarded() && stats.contains("link_drops") &&
               stats["link_drops"]["mstp"]["unknown_function"] == 1;
    };
    while (!stats_ready() && std::chrono::steady_clock::now() < stats_until) std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(stats_ready()) << stats.dump(2);
    for (const auto& [key, n] : expected) {
        const std::string path = key.substr(0, key.find(' ')), reason = key.substr(key.find(' ') + 1);
        EXPECT_EQ(stats["link_drops"][path][reason], n) << key;
    }
}

TEST_F(MstpController, UnpluggedLineIsReportedAndComesBackWithTheBaudRate)
{
    bus_.add_station(kPeer);
    start(7);
    ASSERT_TRUE(token_circulates());
    const std::string path = bus_.device_path();
    bus_.unplug();
    ASSERT_TRUE(proc_.wait_for_output("Error: Serial [" + path + "] disconnect", 10s)) << proc_.output();

    bus_.replug();
    const std::size_t mark = bus_.log().size();
    // Write-Property Device 714 baud rate (property 523) = 38400.
    Peer client(udp_port_);
    client.send(bvlc(0x0A, {0x01, 0x04, 0x00, 0x05, 55, 0x0F, 0x0C, 0x02, 0x00, 0x02, 0xCA, 0x1A, 0x02, 0x0B, 0x3E,
                            0x22, 0x96, 0x00, 0x3F}));
    const auto ack = client.receive_until([](const Bytes& d) { return d.size() >= 9 && d[6] == 0x20 && d[7] == 55; });
    EXPECT_TRUE(ack) << proc_.output();
    EXPECT_TRUE(token_circulates(mark, 20s)) << proc_.output();
}

}  // namespace

// Records of a pcap file: its link type and each record's bytes.
struct Pcap {
    uint32_t linktype = 0;
    std::vector<MstpBytes> records;
};

Pcap read_pcap(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    const MstpBytes all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto u32 = [&](std::size_t at) {
        return static_cast<uint32_t>(all[at] | all[at + 1] << 8 | all[at + 2] << 16 | all[at + 3] << 24);
    };
    Pcap p;
    if (all.size() < 24 || u32(0) != 0xA1B2C3D4) return p;
    p.linktype = u32(20);
    for (std::size_t at = 24; at + 16 <= all.size();) {
        const uint32_t len = u32(at + 8);
        if (at + 16 + len > all.size()) break;
        p.records.emplace_back(all.begin() + static_cast<long>(at + 16), all.begin() + static_cast<long>(at + 16 + len));
        at += 16 + len;
    }
    return p;
}

bool is_frame(const MstpBytes& r) { return r.size() >= 2 && r[0] == 0x55 && r[1] == 0xFF; }

TEST_F(MstpController, CaptureHoldsEveryFrameOfTheLineAndStationsAreCounted)
{
    bus_.add_station(kPeer);
    start(7, 1,
          {{"il_conf", {{"bacstats_interval", 200}, {"default_log_path", "."}, {"mstp_capture", {{"file", "mstp.pcap"}, {"max_kb", 1024}}}}},
           {"bacnet_conf", {{"extensions", {{"mstp_line_stats", true}}}}}});
    ASSERT_TRUE(token_circulates());

    // Noise, a frame with a bad data CRC from station 5, and a frame from a
    // second station using the controller's MAC (for station 9, so dropped).
    const MstpBytes noise = {0x13, 0x37, 0x42, 0x99};
    MstpBytes bad_crc = klxtest::mstp_frame_bytes(6, kMe, kPeer, {0x01, 0x00, 0x10, 0x08});
    bad_crc.back() ^= 0x5A;
    const MstpBytes impostor = klxtest::mstp_frame_bytes(6, 9, kMe, {0x01, 0x00, 0x10, 0x08});
    // A loaded host may let a burst reach the controller while it still
    // clears its receiver after sending; the three go again until the
    // impostor is reported (a pty has no line timing to rely on).
    bool reported = false;
    for (int attempt = 0; attempt < 3 && !reported; ++attempt) {
        bus_.queue_raw(kPeer, noise);
        bus_.queue_raw(kPeer, bad_crc);
        bus_.queue_raw(kPeer, impostor);
        reported = proc_.wait_for_output("MSTP: another station uses our MAC 3", 8s);
    }
    ASSERT_TRUE(reported) << proc_.output();
    ASSERT_TRUE(token_circulates(bus_.log().size()));
    // Enough of the line to compare with: a loaded host passes the token slowly.
    for (const auto enough = std::chrono::steady_clock::now() + 10s;
         bus_.log().size() < 40 && std::chrono::steady_clock::now() < enough;)
        std::this_thread::sleep_for(50ms);

    const std::string stopped = klxctl({"capture", "stop"});
    EXPECT_NE(stopped.find("capture=off"), std::string::npos) << stopped;
    const auto dup_at = stopped.find("duplicate_mac_frames=");
    ASSERT_NE(dup_at, std::string::npos) << stopped;
    const int duplicates = std::atoi(stopped.c_str() + dup_at + std::strlen("duplicate_mac_frames="));
    EXPECT_GE(duplicates, 1) << stopped;

    const Pcap cap = read_pcap(dir_.path() / "mstp.pcap");
    EXPECT_EQ(cap.linktype, 165u);
    EXPECT_NE(std::find(cap.records.begin(), cap.records.end(), noise), cap.records.end());
    EXPECT_NE(std::find(cap.records.begin(), cap.records.end(), bad_crc), cap.records.end());
    EXPECT_NE(std::find(cap.records.begin(), cap.records.end(), impostor), cap.records.end());

    // The frames of the line, as the simulated masters saw them, are the
    // captured frames from the first one the bus also logged, in order.
    std::vector<MstpBytes> frames;
    for (const MstpBytes& r : cap.records)
        if (is_frame(r) && r != bad_crc && r != impostor) frames.push_back(r);
    // The last frames sent before the stop may still be on their way to the
    // simulated masters: read their log again until it holds the whole capture.
    std::vector<MstpFrame> line;
    std::size_t first = 0;
    auto at = line.end();
    const auto deadline = std::chrono::steady_clock::now() + 2s;
    do {
        line = bus_.log();
        at = line.end();
        for (first = 0; first < frames.size(); ++first) {
            at = std::find_if(line.begin(), line.end(), [&](const MstpFrame& f) { return f.raw == frames[first]; });
            if (at != line.end()) break;
        }
        if (at != line.end() && static_cast<std::size_t>(line.end() - at) >= frames.size() - first) break;
        std::this_thread::sleep_for(20ms);
    } while (std::chrono::steady_clock::now() < deadline);
    ASSERT_LT(first, 3u) << "the capture starts with frames the line never carried";
    const std::size_t count = frames.size() - first;
    ASSERT_GE(count, 20u);
    ASSERT_LE(static_cast<std::size_t>(line.end() - at), line.size());
    ASSERT_GE(static_cast<std::size_t>(line.end() - at), count);
    for (std::size_t i = 0; i < count; ++i)
        ASSERT_EQ((at + static_cast<long>(i))->raw, frames[first + i]) << "capture frame " << first + i;

    // tshark reads the file as MS/TP; only the noise record is not a frame.
    const auto all = klx::test::wireshark_tshark({"-r", (dir_.path() / "mstp.pcap").string(), "-T", "fields", "-e",
                                                  "frame.number", "-e", "frame.protocols"});
    if (all) {
        EXPECT_EQ(static_cast<std::size_t>(std::count(all->begin(), all->end(), '\n')), cap.records.size());
        EXPECT_NE(all->find("mstp"), std::string::npos);
        const auto bad = klx::test::wireshark_tshark({"-r", (dir_.path() / "mstp.pcap").string(), "-Y",
                                                      "_ws.malformed || _ws.expert.severity >= error", "-T",
                                                      "fields", "-e", "frame.number"});
        ASSERT_TRUE(bad);
        std::stringstream numbers(*bad);
        for (std::size_t n = 0; numbers >> n;) {
            ASSERT_GE(n, 1u);
            EXPECT_FALSE(is_frame(cap.records[n - 1])) << "record " << n << " is a frame tshark calls malformed";
        }
    }

    // The statistics file and the command port show the same line.
    const auto stats_file = dir_.path() / "stats.txt";
    nlohmann::json stats;
    const auto until = std::chrono::steady_clock::now() + 10s;
    const auto stats_ready = [&] {
            std::ifstream in(stats_file);
            stats = nlohmann::json::parse(in, nullptr, false);
            return !stats.is_discarded() && stats.contains("mstp_line") &&
                   stats["mstp_line"]["duplicate_mac_frames"] == duplicates;
    };
    while (!stats_ready() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(stats_ready()) << stats.dump(2);
    EXPECT_GE(stats["mstp_line"]["noise_octets"].get<int>(), static_cast<int>(noise.size()));
    EXPECT_EQ(stats["mstp_line"]["capture"]["active"], false);
    const auto peer = std::find_if(stats["mstp_stations"].begin(), stats["mstp_stations"].end(),
                                   [](const nlohmann::json& s) { return s["mac"] == kPeer; });
    ASSERT_NE(peer, stats["mstp_stations"].end()) << stats.dump(2);
    EXPECT_EQ((*peer)["data_crc_errors"], 1);
    EXPECT_GT((*peer)["tokens_to"].get<int>(), 0);
    EXPECT_GT((*peer)["tokens_from"].get<int>(), 0);
    EXPECT_GT((*peer)["pfm_replies"].get<int>(), 0);
    const std::string table = klxctl({"mstp-stations"});
    EXPECT_NE(table.find("last_heard"), std::string::npos) << table;
    EXPECT_NE(table.find("\n   5 "), std::string::npos) << table;

    // Started again at run time: the old file is kept as ".1".
    EXPECT_NE(klxctl({"capture", "start"}).find("capture=on"), std::string::npos);
    EXPECT_TRUE(std::filesystem::exists(dir_.path() / "mstp.pcap.1"));
}

// An RS-485 adapter that is not there at start: one ERROR line on the console
// and in the log, nothing in the capture (no frame reached a line), and the
// port is tried again, so the link comes up once the adapter appears.
TEST_F(MstpController, MissingAdapterIsReportedOnceRetriedAndNothingIsCapturedMeanwhile)
{
    bus_.add_station(kPeer);
    const std::string adapter = (dir_.path() / "ttyRS485").string();
    start(7, 1,
          {{"il_conf",
            {{"default_log_path", "."},
             {"bsp_conf", {{"mstp_uart_name", adapter}}},
             {"mstp_capture", {{"file", "mstp.pcap"}, {"max_kb", 1024}}}}},
           {"bacnet_conf", {{"extensions", {{"mstp_line_stats", true}}}}}});
    const std::string error = "ERROR: MS/TP serial port " + adapter + " cannot be opened: No such file or directory";
    ASSERT_TRUE(proc_.wait_for_output(error, 10s)) << proc_.output() << proc_.errors();
    // Two retries fail meanwhile: the loss stays reported once.
    const auto retried = std::chrono::steady_clock::now() + std::chrono::milliseconds(2 * RS485_REOPEN_INTERVAL_MS + 500);
    while (std::chrono::steady_clock::now() < retried) {
        const std::string out = proc_.output();
        ASSERT_EQ(out.find(error), out.rfind(error)) << "reported more than once:\n" << out;
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_NE(dir_.read("log.txt").find("|2|" + error), std::string::npos) << dir_.read("log.txt");
    EXPECT_TRUE(std::none_of(bus_.log().begin(), bus_.log().end(), [](const MstpFrame& f) { return f.src == kMe; }));

    std::filesystem::create_symlink(bus_.device_path(), adapter);
    ASSERT_TRUE(proc_.wait_for_output("MS/TP serial port " + adapter + " is open", 10s)) << proc_.output();
    EXPECT_TRUE(token_circulates(0, 20s)) << proc_.output();
    const std::string stopped = klxctl({"capture", "stop"});
    // Every frame of the controller in the capture went out on the line, after the adapter came.
    const Pcap cap = read_pcap(dir_.path() / "mstp.pcap");
    std::size_t ours = 0;
    for (const MstpBytes& r : cap.records)
        ours += is_frame(r) && r.size() > 4 && r[4] == kMe;
    std::size_t sent = 0;
    for (const MstpFrame& f : bus_.log())
        sent += f.src == kMe;
    EXPECT_GT(ours, 0u) << stopped;
    EXPECT_LE(ours, sent) << stopped;
}
