// UDP manager: announcement timing of the step, and the real UDP thread.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "net/bacnet_msg_queue.h"
#include "net/bip.h"
#include "net/bvlc.h"
#include "net/link_drops.h"
#include "net/link_port.h"
#include "net/npdu.h"
#include "net/router.h"
#include "runtime/udp_manager.h"
#include "settings/configuration.h"
#include "settings/device_params.h"
#include "support/eventually.h"
#include "support/fake_clock.h"
#include "support/wireshark.h"
#include "support/clean_state.h"
#include "unit/net/bip_peer.h"

namespace {

using namespace bip_test;

// What one step left in transmit queue 3: "" or a short name of the message.
std::string queued_announcement()
{
    static _bcnet_queue_msg msg;
    std::string what;
    while (bacnet_queue_GetFromQueue(QUEUE_BIP_TX, &msg) > 0) {
        BACNET_ADDRESS dest{};
        BACNET_NPDU_DATA data{};
        const int off = npdu_decode(msg.data, msg.len, &dest, nullptr, &data);
        EXPECT_GE(off, 0);
        EXPECT_EQ(dest.net, 65535);
        if (!what.empty()) what += ",";
        if (data.network_layer_message)
            what += data.network_message_type == NETWORK_MESSAGE_I_AM_ROUTER_TO_NETWORK ? "i-am-router" : "who-is-router";
        else if (msg.data[off] == 0x10 && msg.data[off + 1] == 0x00)
            what += "i-am";
        else if (msg.data[off] == 0x10 && msg.data[off + 1] == 0x08)
            what += "who-is";
        else
            what += "?";
    }
    return what;
}

TEST(UdpManager, AnnouncementsKeepTheirTiming)
{
    FakeClock clock;
    udp_manager_exit();   // fresh pass counter, no socket: sends fail quietly
    bip_cleanup();
    bip_set_broadcast_addr(inet_addr("10.0.0.255"));
    bip_set_port(htons(47808));
    conf_change([&](BOARD_CONFIGURATION& c) { c.bacnet_conf.mstp_bac_mac = 5; });
    bacnet_queue_init();
    testing::internal::CaptureStdout();   // "Err send TX message" of the socket-less sends

    for (int pass = 1; pass <= 10; ++pass) {
        udp_manager_step();
        EXPECT_EQ(queued_announcement(), "") << "pass " << pass;
    }
    udp_manager_step();
    EXPECT_EQ(queued_announcement(), "i-am");

    struct Due {
        uint64_t at_ms;   // since the first pass
        const char* what;
    };
    const Due schedule[] = {
        {1500, ""}, {1501, "i-am-router"}, {2000, ""}, {2001, "who-is-router"},
        {3000, ""}, {3001, "who-is"},      // MS/TP MAC 5: (5 + 1) x 500 ms
        {3001 + 1'800'000, ""}, {3002 + 1'800'000, "who-is"},   // then every 30 min
        {1502 + 3'600'000, "i-am-router"}, {2002 + 3'600'000, "who-is-router"},   // and every hour
    };
    uint64_t now = 0;
    for (const auto& due : schedule) {
        clock.advance_ms(due.at_ms - now);
        now = due.at_ms;
        udp_manager_step();
        EXPECT_EQ(queued_announcement(), due.what) << "at " << due.at_ms << " ms";
    }
    testing::internal::GetCapturedStdout();
    udp_manager_exit();
}

// The link as the BACnet task starts it: one socket and one thread per process.
class UdpLink : public klx_test::CleanStateTest {
protected:
    void SetUp() override
    {
        CleanStateTest::SetUp();
        port_ = free_udp_port();
        conf_change([this](BOARD_CONFIGURATION& c) {
            std::strcpy(c.bacnet_conf.bacnet_iface, "lo");
            c.bacnet_conf.bacnet_port = port_;
            c.bacnet_conf.nat_forward_enable = 0;
            c.bacnet_conf.mstp_bac_mac = 3;
        });
        (void)dSetGeneralDataField(&_GEN_DEFS::ip_net, 20, ParamsSave::none);   // set-up; the test checks behaviour
        (void)dSetGeneralDataField(&_GEN_DEFS::mstp_net, 5, ParamsSave::none);   // set-up; the test checks behaviour
        bvlc_init_tables();
    }
    void TearDown() override
    {
        udp_manager_exit();
        CleanStateTest::TearDown();
    }
    uint16_t port_ = 0;
};

TEST_F(UdpLink, StartsOnceAndServesBbmdAndRouterRequests)
{
    ASSERT_EQ(udp_manager_init(), 0);
    const int sock = bip_socket();
    ASSERT_GE(sock, 0);
    ASSERT_EQ(udp_manager_init(), 0);   // a second task start reuses the running link
    EXPECT_EQ(bip_socket(), sock);

    Peer fd(port_);
    fd.send(bvlc(5, {0, 60}));
    EXPECT_EQ(fd.receive(), (Bytes{0x81, 0x00, 0x00, 0x06, 0x00, 0x00}));

    // Who-Is-Router-To-Network: the answer is an IP broadcast, which reaches
    // the registered foreign device as a Forwarded-NPDU.
    fd.send(bvlc(10, {0x01, 0x80, 0x00}));
    // Forwarded-NPDU of 01 A0 FF FF 00 FF 01 00 05: global I-Am-Router-To-Network listing mstp_net.
    const Bytes i_am_router_npdu = {0x01, 0xA0, 0xFF, 0xFF, 0x00, 0xFF, 0x01, 0x00, 0x05};
    auto is_i_am_router = [&](const Bytes& f) {
        return f.size() == 19 && f[1] == 4 && Bytes(f.begin() + 10, f.end()) == i_am_router_npdu;
    };
    const auto answer = fd.receive_until(is_i_am_router);
    ASSERT_TRUE(answer);
    // Originating address: the device itself.
    EXPECT_EQ(Bytes(answer->begin() + 4, answer->begin() + 10),
              (Bytes{127, 0, 0, 1, static_cast<uint8_t>(port_ >> 8), static_cast<uint8_t>(port_)}));

    // Its own I-Am goes out the same way.
    const Bytes i_am_start = {0x01, 0x20, 0xFF, 0xFF, 0x00, 0xFF, 0x10, 0x00, 0xC4};
    const auto i_am = fd.receive_until([&](const Bytes& f) {
        return f.size() > 19 && f[1] == 4 && Bytes(f.begin() + 10, f.begin() + 19) == i_am_start;
    });
    ASSERT_TRUE(i_am);

    if (klx::test::wireshark_available()) {
        const auto report = klx::test::wireshark_check_bip({*answer, *i_am});
        EXPECT_TRUE(report.ok) << report.problems;
    }
}

TEST_F(UdpLink, StopsCooperativelyAndCanStartAgain)
{
    ASSERT_EQ(udp_manager_init(), 0);
    udp_manager_exit();
    EXPECT_LT(bip_socket(), 0);
    ASSERT_EQ(udp_manager_init(), 0);
    Peer peer(port_);
    peer.send(bvlc(2));
    EXPECT_EQ(peer.receive(), (Bytes{0x81, 0x03, 0x00, 0x04}));
}

// A datagram that finds receive queue 4 full is dropped and counted. The UDP
// thread drains the queue on its next pass, so the fill is tried again until
// a datagram lands while it is full (bounded).
TEST_F(UdpLink, DatagramFindingTheReceiveQueueFullIsCounted)
{
    ASSERT_EQ(udp_manager_init(), 0);
    Peer peer(port_);
    link_drops_init();
    static _bcnet_queue_msg filler{};
    const Bytes who_is = {0x01, 0x00, 0x10, 0x08};
    std::copy(who_is.begin(), who_is.end(), filler.data);
    filler.len = static_cast<uint16_t>(who_is.size());
    filler.src.source_net = BACNET_PORT_BIP;
    testing::internal::CaptureStdout();
    for (int attempt = 0; attempt < 20 && link_drops_get(DROP_PATH_BVLC, DROP_QUEUE_FULL) == 0; ++attempt) {
        while (bacnet_queue_InsertInQueue(QUEUE_BIP_RX, &filler) >= 0) {
        }
        peer.send(bvlc(10, who_is));
        for (int waited = 0; waited < 500 && link_drops_get(DROP_PATH_BVLC, DROP_QUEUE_FULL) == 0; waited += 10)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_GE(link_drops_get(DROP_PATH_BVLC, DROP_QUEUE_FULL), 1u);
    EXPECT_NE(out.find("Non posso inserire in coda RX IP causa FULL"), std::string::npos);
    link_drops_init();
    bacnet_queue_init();   // the filler no task takes here
}

// Answers every APDU with itself, from the UDP thread that dispatched it.
void echo_apdu(BACNET_ADDRESS* src, uint8_t* apdu, uint16_t apdu_len)
{
    uint8_t pdu[64];
    BACNET_NPDU_DATA data{};
    npdu_encode_npdu_data(&data, false, MESSAGE_PRIORITY_NORMAL);
    const int off = npdu_encode_pdu(pdu, sizeof pdu, src, nullptr, &data);
    ASSERT_GT(off, 0);
    ASSERT_LE(off + apdu_len, static_cast<int>(sizeof pdu));
    std::memcpy(pdu + off, apdu, apdu_len);
    EXPECT_GT(switched_send_pdu(src, &data, pdu, static_cast<unsigned>(off + apdu_len)), 0);
}

// A burst is taken in one batch and answered from the UDP thread, whose own
// queued replies wake nobody: every reply must still go out, in order.
TEST_F(UdpLink, BurstFromOnePeerIsAnsweredWholeAndInOrder)
{
    npdu_set_apdu_handler(echo_apdu);
    ASSERT_EQ(udp_manager_init(), 0);
    Peer peer(port_);
    const S_BACNET_STATS before = link_port_stats(BACNET_PORT_BIP);
    constexpr int kBurst = 48;   // within one receive queue
    for (int i = 0; i < kBurst; ++i)
        peer.send(bvlc(10, {0x01, 0x00, 0x10, 0x08, static_cast<uint8_t>(i)}));
    for (int i = 0; i < kBurst; ++i) {
        const auto reply = peer.receive();
        ASSERT_TRUE(reply) << "reply " << i;
        EXPECT_EQ(*reply, (Bytes{0x81, 0x0A, 0x00, 0x09, 0x01, 0x00, 0x10, 0x08, static_cast<uint8_t>(i)}));
    }
    // Replies that skipped the queues are counted like queued ones, once the
    // batch that carried them is back from the socket.
    EXPECT_TRUE(klxtest::eventually(
        [&] { return link_port_stats(BACNET_PORT_BIP).packet_tx - before.packet_tx >= kBurst; }, std::chrono::seconds(5)));
    const S_BACNET_STATS after = link_port_stats(BACNET_PORT_BIP);
    EXPECT_EQ(after.packet_rx - before.packet_rx, static_cast<uint64_t>(kBurst));
    EXPECT_EQ(after.packet_repeat, 0u);
    udp_manager_exit();
    npdu_set_apdu_handler(nullptr);
}

// On the UDP thread, files a copy of the APDU (marked 0xEE) in the transmit
// queue as another thread would have, then answers as echo_apdu does.
void queue_older_then_echo(BACNET_ADDRESS* src, uint8_t* apdu, uint16_t apdu_len)
{
    static _bcnet_queue_msg older{};
    older.src = *src;
    npdu_encode_npdu_data(&older.npdu_data, false, MESSAGE_PRIORITY_NORMAL);
    const int off = npdu_encode_pdu(older.data, sizeof older.data, src, nullptr, &older.npdu_data);
    ASSERT_GT(off, 0);
    std::memcpy(older.data + off, apdu, apdu_len);
    older.data[off + apdu_len] = 0xEE;
    older.len = static_cast<uint32_t>(off + apdu_len + 1);
    ASSERT_GT(bacnet_queue_InsertInQueue(QUEUE_BIP_TX, &older), 0);
    echo_apdu(src, apdu, apdu_len);
}

// A reply the UDP thread sends itself skips the transmit queue, but never
// overtakes what other threads queued before it; both are counted as sent.
TEST_F(UdpLink, ReplyFromTheUdpThreadLeavesAfterPdusQueuedBeforeIt)
{
    npdu_set_apdu_handler(queue_older_then_echo);
    ASSERT_EQ(udp_manager_init(), 0);
    Peer peer(port_);
    const S_BACNET_STATS before = link_port_stats(BACNET_PORT_BIP);
    peer.send(bvlc(10, {0x01, 0x00, 0x10, 0x08, 0x42}));
    const auto first = peer.receive();
    const auto second = peer.receive();
    ASSERT_TRUE(first && second);
    EXPECT_EQ(*first, (Bytes{0x81, 0x0A, 0x00, 0x0A, 0x01, 0x00, 0x10, 0x08, 0x42, 0xEE}));
    EXPECT_EQ(*second, (Bytes{0x81, 0x0A, 0x00, 0x09, 0x01, 0x00, 0x10, 0x08, 0x42}));
    // The queued one and the reply (announcements may add), counted once the batch is back from the socket.
    EXPECT_TRUE(klxtest::eventually(
        [&] { return link_port_stats(BACNET_PORT_BIP).packet_tx - before.packet_tx >= 2; }, std::chrono::seconds(5)));
    EXPECT_EQ(link_port_stats(BACNET_PORT_BIP).packet_rx - before.packet_rx, 1u);
    udp_manager_exit();
    npdu_set_apdu_handler(nullptr);
}

// Every PDU given to the link is counted once in the port's statistics: TX
// when it left, INVALID when it did not (the socket refused it at the pass's
// flush, it had no way out, or there was no socket).
TEST_F(UdpLink, EveryPduIsCountedOnceSentOrRefused)
{
    FakeClock clock;   // no announcement falls due after the first I-Am
    ASSERT_EQ(udp_manager_init(), 0);
    auto counted = [] {
        const S_BACNET_STATS s = link_port_stats(BACNET_PORT_BIP);
        return s.packet_tx + s.packet_invalid;
    };
    ASSERT_TRUE(klxtest::eventually([&] { return counted() >= 1; }, std::chrono::seconds(5)));   // the I-Am
    Peer peer(port_);
    const Bytes who_is = {0x01, 0x00, 0x10, 0x08};
    struct Case {
        const char* what;
        uint8_t mac_len;
        bool port_zero;
        uint64_t tx, invalid;
    };
    const Case cases[] = {
        {"to the peer", 6, false, 1, 0},
        {"to port 0: refused by the socket at the flush", 6, true, 0, 1},
        {"a 3-octet MAC on BACnet/IP: no way out", 3, false, 0, 1},
    };
    struct Seen {
        bool settled;
        uint64_t tx, invalid;
    };
    std::vector<Seen> seen;
    testing::internal::CaptureStdout();   // "Err send TX message"
    for (const Case& c : cases) {
        BACNET_ADDRESS dest{};
        dest.mac_len = c.mac_len;
        const Bytes mac = peer.endpoint();
        std::copy(mac.begin(), mac.end(), dest.mac);
        if (c.port_zero) dest.mac[4] = dest.mac[5] = 0;
        BACNET_NPDU_DATA data{};
        const S_BACNET_STATS before = link_port_stats(BACNET_PORT_BIP);
        const bool queued = link_port_queue_send(*link_port(BACNET_PORT_BIP), dest, &data, who_is.data(),
                                                 static_cast<unsigned>(who_is.size()), "full");
        // The answer to a Read-BDT sent after the first one's came back leaves
        // from a later pass than the PDU: the PDU's count is final by then.
        bool settled = queued;
        for (int round = 0; round < 2 && settled; ++round) {
            peer.send(bvlc(2));
            settled = bool(peer.receive_until([](const Bytes& f) { return f.size() >= 2 && f[1] == 0x03; }));
        }
        const S_BACNET_STATS after = link_port_stats(BACNET_PORT_BIP);
        seen.push_back({settled, after.packet_tx - before.packet_tx, after.packet_invalid - before.packet_invalid});
    }
    udp_manager_exit();

    // No socket: the step's send reaches nothing.
    BACNET_ADDRESS dest{};
    dest.mac_len = 6;
    const Bytes mac = peer.endpoint();
    std::copy(mac.begin(), mac.end(), dest.mac);
    BACNET_NPDU_DATA data{};
    const bool queued = link_port_queue_send(*link_port(BACNET_PORT_BIP), dest, &data, who_is.data(),
                                             static_cast<unsigned>(who_is.size()), "full");
    const S_BACNET_STATS before = link_port_stats(BACNET_PORT_BIP);
    udp_manager_step();   // the first pass after the reset only starts the timers
    udp_manager_step();
    const S_BACNET_STATS after = link_port_stats(BACNET_PORT_BIP);
    testing::internal::GetCapturedStdout();

    for (size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_TRUE(seen[i].settled) << cases[i].what;
        EXPECT_EQ(seen[i].tx, cases[i].tx) << cases[i].what;
        EXPECT_EQ(seen[i].invalid, cases[i].invalid) << cases[i].what;
    }
    EXPECT_TRUE(queued);
    EXPECT_EQ(after.packet_tx - before.packet_tx, 0u) << "no socket";
    EXPECT_EQ(after.packet_invalid - before.packet_invalid, 1u) << "no socket";
}

TEST_F(UdpLink, FailsOnAnUnknownInterface)
{
    conf_change([](BOARD_CONFIGURATION& c) { std::strcpy(c.bacnet_conf.bacnet_iface, "nosuch0"); });
    testing::internal::CaptureStdout();
    EXPECT_EQ(udp_manager_init(), -1);
    testing::internal::GetCapturedStdout();
    EXPECT_LT(bip_socket(), 0);
}

// A UDP socket on `address`:`port`, with SO_REUSEADDR set before the bind as
// most BACnet programs do; -1 when the bind fails.
int bound_socket(const char* address, uint16_t port, bool reuse)
{
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    int on = 1;
    if (reuse) setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(port);
    inet_pton(AF_INET, address, &sin.sin_addr);
    if (bind(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// A shared port hands the unicasts to whichever socket bound last: a second
// controller took every request of the first.
TEST_F(UdpLink, PortHeldByAnotherSocketIsRefusedEvenWhenItSharesAddresses)
{
    for (const bool reuse : {false, true}) {
        SCOPED_TRACE(reuse ? "holder with SO_REUSEADDR" : "plain holder");
        const int holder = bound_socket("0.0.0.0", port_, reuse);
        ASSERT_GE(holder, 0);
        testing::internal::CaptureStdout();
        EXPECT_EQ(udp_manager_init(), -1);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_NE(out.find("cannot be opened: Address already in use"), std::string::npos) << out;
        EXPECT_LT(bip_socket(), 0);
        close(holder);
        udp_manager_exit();
    }
    // Nor does a second link (bound as the link binds) start on the port of a running one.
    ASSERT_EQ(udp_manager_init(), 0);
    EXPECT_LT(bound_socket("0.0.0.0", port_, false), 0);
    EXPECT_LT(bound_socket("127.0.0.1", port_, false), 0);
}

// The port is not shared, yet the link still hears the subnet's broadcasts,
// and a tool on this host may listen on the broadcast address beside it,
// started before or after the link.
TEST_F(UdpLink, BroadcastsStillArriveAndABroadcastListenerCanBindBesideTheLink)
{
    const int before = bound_socket("127.255.255.255", port_, true);
    ASSERT_GE(before, 0);
    ASSERT_EQ(udp_manager_init(), 0);
    const int after = bound_socket("127.255.255.255", port_, true);
    EXPECT_GE(after, 0);
    close(before);
    if (after >= 0) close(after);

    // Read-BDT sent to the broadcast address: the answer comes back to the sender.
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port_);
    inet_pton(AF_INET, "127.255.255.255", &to.sin_addr);
    const Bytes read_bdt = bvlc(2);
    ASSERT_EQ(sendto(fd, read_bdt.data(), read_bdt.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
              static_cast<ssize_t>(read_bdt.size()));
    pollfd pfd{fd, POLLIN, 0};
    ASSERT_EQ(poll(&pfd, 1, 5000), 1);
    uint8_t reply[64];
    EXPECT_EQ(recv(fd, reply, sizeof reply, 0), 4);
    EXPECT_EQ(reply[1], 0x03);   // Read-BDT-Ack, empty table
    close(fd);
}

// A link that could not start is tried again with a growing pause until it
// comes up: an interface without its address yet, a port still taken.
TEST_F(UdpLink, FailedStartIsRetriedWithGrowingPauseUntilTheLinkComesUp)
{
    FakeClock clock;
    const int holder = bound_socket("0.0.0.0", port_, false);
    ASSERT_GE(holder, 0);
    testing::internal::CaptureStdout();
    EXPECT_EQ(udp_manager_init(), -1);
    EXPECT_EQ(udp_manager_retry(), 0);   // the pause has not passed: no attempt
    clock.advance_ms(1001);
    EXPECT_EQ(udp_manager_retry(), 0);
    clock.advance_ms(2000);
    EXPECT_EQ(udp_manager_retry(), 0);   // 2 s pause now
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("BACnet/IP link not up (attempt 1), next attempt in 1000 ms\n\r"), std::string::npos) << out;
    EXPECT_NE(out.find("BACnet/IP link not up (attempt 2), next attempt in 2000 ms\n\r"), std::string::npos) << out;
    EXPECT_EQ(out.find("attempt 3"), std::string::npos) << out;

    close(holder);
    testing::internal::CaptureStdout();
    clock.advance_ms(1);
    EXPECT_EQ(udp_manager_retry(), 1);
    out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("BACnet/IP link up on lo UDP port " + std::to_string(port_) + " after 2 failed attempts"),
              std::string::npos)
        << out;
    EXPECT_GE(bip_socket(), 0);
    EXPECT_EQ(udp_manager_retry(), 1);
    Peer peer(port_);
    peer.send(bvlc(2));
    EXPECT_EQ(peer.receive(), (Bytes{0x81, 0x03, 0x00, 0x04}));
}

// Past link_timeout the retries give up (the process then exits); 0 never does.
TEST_F(UdpLink, RetriesGiveUpAfterTheLinkTimeoutUnlessItIsZero)
{
    FakeClock clock;
    conf_change([](BOARD_CONFIGURATION& c) { std::strcpy(c.bacnet_conf.bacnet_iface, "nosuch0"); });
    for (const uint32_t limit_s : {3u, 0u}) {
        SCOPED_TRACE(limit_s);
        conf_change([&](BOARD_CONFIGURATION& c) { c.bacnet_conf.link_timeout = limit_s; });
        testing::internal::CaptureStdout();
        ASSERT_EQ(udp_manager_init(), -1);
        uint64_t waited_ms = 0;
        int result = 0;
        while (result == 0 && waited_ms < 600'000) {
            clock.advance_ms(100);
            waited_ms += 100;
            result = udp_manager_retry();
        }
        const std::string out = testing::internal::GetCapturedStdout();
        if (limit_s == 0) {
            EXPECT_EQ(result, 0);
            EXPECT_NE(out.find("next attempt in 10000 ms"), std::string::npos);   // the pause stops growing
        } else {
            EXPECT_EQ(result, -1);
            EXPECT_GT(waited_ms, 3000u);
            EXPECT_LE(waited_ms, 3100u);
            EXPECT_NE(out.find("ERROR: BACnet/IP link not up within 3 s, exit"), std::string::npos) << out;
        }
        udp_manager_exit();
    }
}

}  // namespace
