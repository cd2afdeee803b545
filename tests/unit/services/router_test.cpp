// Router: forwarding decisions between the BACnet/IP and MS/TP ports, routing
// table, network-layer messages; the message queues under them.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "net/bacnet_msg_queue.h"
#include "net/bip.h"
#include "services/apdu.h"
#include "net/npdu.h"
#include "net/router.h"
#include "net/router_messages.h"
#include "net/rs485.h"
#include "settings/configuration.h"
#include "settings/device_params.h"
#include "unit/net/drop_counts.h"
#include "support/fake_clock.h"
#include "support/mstp_bus.h"
#include "support/clean_state.h"

namespace {

// The two network numbers this router serves and its own MS/TP MAC, all written into the settings
// in SetUp.
constexpr uint16_t IP_NET = 20;
constexpr uint16_t MSTP_NET = 5;
constexpr uint8_t MY_MSTP_MAC = 3;
const uint8_t PEER_IP[6] = {10, 0, 0, 9, 0xBA, 0xC0};

using Bytes = std::vector<uint8_t>;

// One PDU taken from a transmit queue, with its NPDU header decoded into addresses and control
// data.
struct Sent {
    BACNET_ADDRESS to;   // data-link destination
    BACNET_ADDRESS dnet; // DNET/DADR of the NPDU
    BACNET_ADDRESS snet; // SNET/SADR of the NPDU
    BACNET_NPDU_DATA npdu;
    Bytes payload;       // APDU or network message data
};

class Router : public klx_test::CleanStateTest {
protected:
    void SetUp() override
    {
        // The base reset runs first, so the settings below are not wiped afterwards.
        CleanStateTest::SetUp();
        (void)dSetGeneralDataField(&_GEN_DEFS::ip_net, IP_NET, ParamsSave::none);   // set-up; the test checks behaviour
        // set-up; the test checks behaviour
        (void)dSetGeneralDataField(&_GEN_DEFS::mstp_net, MSTP_NET, ParamsSave::none);
        conf_change([&](BOARD_CONFIGURATION& c) { c.bacnet_conf.mstp_bac_mac = MY_MSTP_MAC; });
        inet_pton(AF_INET, "10.0.0.2", &own_);
        bip_set_addr(own_.s_addr);
        bip_set_broadcast_addr(inet_addr("10.0.0.255"));
        bip_set_port(htons(47808));
        npdu_set_apdu_handler(apdu_handler);
        // Opened last, after the MS/TP MAC is configured.
        open_line();
    }
    void TearDown() override
    {
        // Several tests turn the network_port switch on. Turning it off here and closing the
        // serial line happen before the base class runs its teardown check.
        conf_change([&](BOARD_CONFIGURATION& c) { c.bacnet_conf.extensions.network_port = false; });
        RS485_Cleanup();
        CleanStateTest::TearDown();
    }

    // The MS/TP side only takes PDUs while its line is open: a real pty.
    void open_line()
    {
        // The pty path from bus_ becomes the MS/TP UART name, so RS485_Initialize opens the fake
        // bus instead of a real serial port.
        conf_change([this](BOARD_CONFIGURATION& c) {
            std::snprintf(c.bsp_conf.mstp_uart_name, sizeof c.bsp_conf.mstp_uart_name, "%s", bus_.device_path().c_str());
        });
        RS485_Initialize();
        // A failed baud-rate set ends SetUp here, and the test then fails.
        ASSERT_TRUE(RS485_Set_Baud_Rate(38400));
    }

    // A source address as the MS/TP port reports it: a one-byte MAC, tagged with the port it came
    // in on.
    static BACNET_ADDRESS from_mstp(uint8_t mac)
    {
        BACNET_ADDRESS a{};
        a.mac_len = 1;
        a.mac[0] = mac;
        a.source_net = BACNET_PORT_MSTP;
        return a;
    }
    // A B/IP source: the six bytes are the IPv4 address followed by the UDP port.
    static BACNET_ADDRESS from_bip(const uint8_t* mac6)
    {
        BACNET_ADDRESS a{};
        a.mac_len = 6;
        std::memcpy(a.mac, mac6, 6);
        a.source_net = BACNET_PORT_BIP;
        return a;
    }

    // Feeds one NPDU to the router as if it had arrived from src, taking the same path as real
    // input.
    static void receive(BACNET_ADDRESS src, Bytes npdu)
    {
        npdu_handler_ext(&src, npdu.data(), static_cast<uint16_t>(npdu.size()));
    }

    // Everything queued for one link, decoded.
    static std::vector<Sent> sent(int queue)
    {
        // The queue is drained completely, so calling sent() also serves to discard whatever a
        // step left behind.
        std::vector<Sent> out;
        static _bcnet_queue_msg msg;
        while (bacnet_queue_GetFromQueue(queue, &msg) > 0) {
            Sent s{};
            // The queue entry keeps the data-link destination in its src field.
            s.to = msg.src;
            const int off = npdu_decode(msg.data, msg.len, &s.dnet, &s.snet, &s.npdu);
            // Every queued PDU must decode. On failure the entry is still recorded, with an empty
            // payload.
            EXPECT_GE(off, 0);
            if (off >= 0) s.payload.assign(msg.data + off, msg.data + msg.len);
            out.push_back(s);
        }
        return out;
    }

    // The router's own IPv4 address, also used to build broadcasts that seem to come from the
    // router itself.
    struct in_addr own_ {};
    // Fake MS/TP bus backed by a pty; tests can unplug it to simulate a lost line.
    klxtest::MstpBus bus_;
};

// READ_PROPERTY is a confirmed request, so headers carrying it set the expecting-reply bit
// (control 0x24); WHO_IS goes with 0x20.
const Bytes WHO_IS = {0x10, 0x08};
const Bytes READ_PROPERTY = {0x00, 0x05, 0x01, 0x0C, 0x0C, 0x02, 0x00, 0x00, 0x01, 0x19, 0x4D};

// Takes the header by value and appends the APDU to that copy.
Bytes npdu(Bytes header, const Bytes& apdu)
{
    header.insert(header.end(), apdu.begin(), apdu.end());
    return header;
}

// The second header names ip_net as DNET. Since that network is directly attached on the IP side,
// the router treats it like a global broadcast.
TEST_F(Router, GlobalBroadcastFromMstpGoesToIpBroadcastWithSnet)
{
    // Plain global broadcast, and one for ip_net that counts as global.
    for (const Bytes& header : {Bytes{0x01, 0x20, 0xFF, 0xFF, 0x00, 0xFF}, Bytes{0x01, 0x20, 0x00, IP_NET, 0x00, 0xFF}}) {
        receive(from_mstp(7), npdu(header, WHO_IS));
        auto ip = sent(QUEUE_BIP_TX);
        ASSERT_EQ(ip.size(), 1u);
        const uint8_t bcast[6] = {10, 0, 0, 255, 0xBA, 0xC0};
        EXPECT_EQ(ip[0].to.mac_len, 6);
        EXPECT_EQ(0, std::memcmp(ip[0].to.mac, bcast, 6));
        EXPECT_EQ(ip[0].dnet.net, 65535);
        EXPECT_EQ(ip[0].snet.net, MSTP_NET);
        EXPECT_EQ(ip[0].snet.len, 1);
        EXPECT_EQ(ip[0].snet.adr[0], 7);
        // Forwarding uses up one hop: 255 arrives, 254 goes out.
        EXPECT_EQ(ip[0].npdu.hop_count, 254);
        EXPECT_EQ(ip[0].payload, WHO_IS);
        EXPECT_TRUE(sent(QUEUE_MSTP_TX).empty());
    }
}

// DNET 5 with a one-byte DADR 12 is on the router's own MS/TP network. The router strips the DNET
// and adds SNET ip_net with the sender's six-byte B/IP address, so the reply can find its way
// back.
TEST_F(Router, DirectedToMstpStationLosesDnetAndGainsIpSource)
{
    receive(from_bip(PEER_IP), npdu({0x01, 0x24, 0x00, MSTP_NET, 0x01, 12, 0xFF}, READ_PROPERTY));
    auto ms = sent(QUEUE_MSTP_TX);
    ASSERT_EQ(ms.size(), 1u);
    EXPECT_EQ(ms[0].to.mac_len, 1);
    EXPECT_EQ(ms[0].to.mac[0], 12);
    EXPECT_EQ(ms[0].dnet.net, 0);
    EXPECT_EQ(ms[0].snet.net, IP_NET);
    ASSERT_EQ(ms[0].snet.len, 6);
    EXPECT_EQ(0, std::memcmp(ms[0].snet.adr, PEER_IP, 6));
    EXPECT_TRUE(ms[0].npdu.data_expecting_reply);
    EXPECT_EQ(ms[0].payload, READ_PROPERTY);
}

TEST_F(Router, ForwardingDecisions)
{
    const uint8_t own_mac[6] = {10, 0, 0, 2, 0xBA, 0xC0};
    // to_ip and to_mstp are how many PDUs each transmit queue must hold after the single input.
    struct Case {
        const char* name;
        BACNET_ADDRESS src;
        Bytes wire;
        size_t to_ip;
        size_t to_mstp;
    };
    const std::vector<Case> cases = {
        {"confirmed global broadcast is forwarded", from_bip(PEER_IP),
         npdu({0x01, 0x24, 0xFF, 0xFF, 0x00, 0xFF}, READ_PROPERTY), 0, 1},
        {"hop count 1 stops", from_bip(PEER_IP), npdu({0x01, 0x20, 0xFF, 0xFF, 0x00, 0x01}, WHO_IS), 0, 0},
        {"own broadcast is not routed", from_bip(own_mac), npdu({0x01, 0x20, 0xFF, 0xFF, 0x00, 0xFF}, WHO_IS), 0, 0},
        {"local message", from_bip(PEER_IP), npdu({0x01, 0x04}, READ_PROPERTY), 0, 0},
        {"not back onto the arrival network", from_bip(PEER_IP),
         npdu({0x01, 0x24, 0x00, IP_NET, 0x06, 10, 0, 0, 7, 0xBA, 0xC0, 0xFF}, READ_PROPERTY), 0, 0},
        {"broadcast on the mstp network", from_bip(PEER_IP), npdu({0x01, 0x24, 0x00, MSTP_NET, 0x00, 0xFF}, READ_PROPERTY),
         0, 1},
        {"wrong dadr length for mstp", from_bip(PEER_IP),
         npdu({0x01, 0x24, 0x00, MSTP_NET, 0x02, 1, 2, 0xFF}, READ_PROPERTY), 0, 0},
        {"apdu missing", from_bip(PEER_IP), Bytes{0x01, 0x20, 0xFF, 0xFF, 0x00, 0xFF}, 0, 0},
    };
    // Each case drains both queues when it checks them, so no output carries over to the next
    // case.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        receive(c.src, c.wire);
        EXPECT_EQ(sent(QUEUE_BIP_TX).size(), c.to_ip);
        EXPECT_EQ(sent(QUEUE_MSTP_TX).size(), c.to_mstp);
    }
}

TEST_F(Router, DroppedInputIsCountedByReason)
{
    // Each case gives a name, the raw input, and the one drop counter that must rise by exactly
    // one.
    const std::vector<drop_test::Case> cases = {
        {"version without control", Bytes{0x01}, "npdu.bad_header"},
        {"version 2", npdu({0x02, 0x00}, WHO_IS), "npdu.bad_header"},
        {"dadr past the end", Bytes{0x01, 0x20, 0x00, MSTP_NET, 0x06, 1, 2}, "npdu.bad_header"},
        {"apdu missing", Bytes{0x01, 0x20, 0xFF, 0xFF, 0x00, 0xFF}, "npdu.short_frame"},
        {"global broadcast with one hop left", npdu({0x01, 0x20, 0xFF, 0xFF, 0x00, 0x01}, WHO_IS), "npdu.hop_count"},
        {"network message for a remote network with no hop left",
         Bytes{0x01, 0xA0, 0x00, 99, 0x00, 0x00, 0x12, 0x00}, "npdu.hop_count"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        link_drops_init();
        receive(from_bip(PEER_IP), c.input);
        // Only the named counter may change; any other counter moving makes the maps differ.
        EXPECT_EQ(drop_test::counted(), (drop_test::Counts{{c.counter, 1}}));
        // Discards anything queued so that the next case starts with empty queues.
        sent(QUEUE_BIP_TX);
        sent(QUEUE_MSTP_TX);
    }
    // Routed and local traffic is not a drop.
    link_drops_init();
    // A confirmed global broadcast is routed on to MS/TP, and a local Who-Is is delivered locally;
    // neither counts as a drop.
    receive(from_bip(PEER_IP), npdu({0x01, 0x24, 0xFF, 0xFF, 0x00, 0xFF}, READ_PROPERTY));
    receive(from_bip(PEER_IP), npdu({0x01, 0x00}, WHO_IS));
    EXPECT_TRUE(drop_test::counted().empty());
    EXPECT_EQ(sent(QUEUE_MSTP_TX).size(), 1u);   // the broadcast read went on to MS/TP
}

// Network 99 has no known router. The read is dropped, and a Who-Is-Router-To-Network for 99 is
// broadcast on the arrival port (MS/TP MAC 255). Nothing goes to IP.
TEST_F(Router, RemoteNetworkWithoutRouterAsksWhoIsRouterAndDrops)
{
    receive(from_mstp(7), npdu({0x01, 0x24, 0x00, 99, 0x01, 4, 0xFF}, READ_PROPERTY));
    EXPECT_TRUE(sent(QUEUE_BIP_TX).empty());
    auto ms = sent(QUEUE_MSTP_TX);
    ASSERT_EQ(ms.size(), 1u);
    EXPECT_EQ(ms[0].to.mac[0], 255);
    EXPECT_TRUE(ms[0].npdu.network_layer_message);
    EXPECT_EQ(ms[0].npdu.network_message_type, NETWORK_MESSAGE_WHO_IS_ROUTER_TO_NETWORK);
    EXPECT_EQ(ms[0].payload, (Bytes{0x00, 99}));
}

TEST_F(Router, RemoteNetworkGoesToLearntRouterKeepingDnetAndSnet)
{
    // I-Am-Router-To-Network 99, 100 from a router on the IP side.
    receive(from_bip(PEER_IP), {0x01, 0x80, 0x01, 0x00, 99, 0x00, 100});
    // Both networks in one I-Am-Router message must be learnt.
    ASSERT_NE(getRouterToNetwork(99), nullptr);
    ASSERT_NE(getRouterToNetwork(100), nullptr);

    // Without SNET: the previous hop on MS/TP becomes the source.
    receive(from_mstp(7), npdu({0x01, 0x24, 0x00, 99, 0x01, 4, 0xFF}, READ_PROPERTY));
    // With SNET from further away: kept so that the reply finds its way back.
    receive(from_mstp(7), npdu({0x01, 0x2C, 0x00, 100, 0x01, 4, 0x00, 77, 0x01, 42, 0xFF}, READ_PROPERTY));
    auto ip = sent(QUEUE_BIP_TX);
    ASSERT_EQ(ip.size(), 2u);
    // Both reads go to the learnt router's B/IP address, keep DADR 4, and use up one hop.
    for (const auto& s : ip) {
        EXPECT_EQ(0, std::memcmp(s.to.mac, PEER_IP, 6));
        EXPECT_EQ(s.dnet.len, 1);
        EXPECT_EQ(s.dnet.adr[0], 4);
        EXPECT_EQ(s.npdu.hop_count, 254);
    }
    EXPECT_EQ(ip[0].dnet.net, 99);
    EXPECT_EQ(ip[0].snet.net, MSTP_NET);
    EXPECT_EQ(ip[0].snet.adr[0], 7);
    EXPECT_EQ(ip[1].dnet.net, 100);
    EXPECT_EQ(ip[1].snet.net, 77);
    EXPECT_EQ(ip[1].snet.adr[0], 42);
}

// Forty networks are added through one router, but the table holds only 32.
TEST_F(Router, RoutingTableKeepsThirtyTwoNetworksAndRefreshesKnownOnes)
{
    const BACNET_ADDRESS ip_router = from_bip(PEER_IP);
    const BACNET_ADDRESS ms_router = from_mstp(9);
    for (uint16_t net = 100; net < 140; ++net) Router_Entry_Add(&ip_router, net);
    int used = 0;
    // Router_Get(i) returns null for an unused slot, so this counts the slots in use.
    for (int i = 0; i < MAX_ROUTER_ENTRIES; ++i) used += Router_Get(i, nullptr) != nullptr;
    EXPECT_EQ(used, 32);
    // The last 32 heard of are known; the first eight gave up their entries.
    EXPECT_EQ(getRouterToNetwork(107), nullptr);
    EXPECT_NE(getRouterToNetwork(108), nullptr);
    EXPECT_NE(getRouterToNetwork(139), nullptr);
    EXPECT_EQ(Router_Get(32, nullptr), nullptr);

    // Adding a known network again replaces its router instead of taking a second slot.
    Router_Entry_Add(&ms_router, 108);   // same network, new router
    const BACNET_ADDRESS* r = getRouterToNetwork(108);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->mac_len, 1);
    EXPECT_EQ(r->mac[0], 9);
}

// A site with more networks than table entries: a full table used to ignore
// every new network, so a router never learnt the one a path needed.
TEST_F(Router, FullRoutingTableLearnsNewNetworkInPlaceOfLeastRecentlyHeard)
{
    // The table is filled to 32 entries: IP_NET, MSTP_NET and 100 to 129.
    const BACNET_ADDRESS ip_router = from_bip(PEER_IP);
    const BACNET_ADDRESS ms_router = from_mstp(9);
    Router_Entry_Add(&ms_router, IP_NET);     // oldest, but one of our own networks
    Router_Entry_Add(&ip_router, MSTP_NET);
    for (uint16_t net = 100; net < 130; ++net) Router_Entry_Add(&ip_router, net);
    // Hearing 100 again makes it the most recent, so 101 is now the least recently heard network.
    Router_Entry_Add(&ip_router, 100);        // heard again: now the newest
    // Learnt from the wire, as the path to network 500 would be.
    receive(from_mstp(9), {0x01, 0x80, 0x01, 0x01, 0xF4});
    receive(from_mstp(9), {0x01, 0x80, 0x01, 0x01, 0xF5});

    struct Case {
        uint16_t net;
        bool known;
    };
    // IP_NET and MSTP_NET are the oldest entries but stay. 100 was refreshed. 101 and 102 gave way
    // to 500 and 501. 103 onward remain.
    for (const Case& c : std::vector<Case>{{IP_NET, true}, {MSTP_NET, true}, {100, true}, {101, false},
                                           {102, false}, {103, true}, {129, true}, {500, true}, {501, true}}) {
        SCOPED_TRACE(c.net);
        EXPECT_EQ(getRouterToNetwork(c.net) != nullptr, c.known);
    }
    const BACNET_ADDRESS* r = getRouterToNetwork(500);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->mac_len, 1);
    EXPECT_EQ(r->mac[0], 9);

    // A read for network 500 now goes to its router instead of asking again.
    receive(from_bip(PEER_IP), npdu({0x01, 0x24, 0x01, 0xF4, 0x01, 0x0C, 0xFF}, READ_PROPERTY));
    auto ms = sent(QUEUE_MSTP_TX);
    ASSERT_EQ(ms.size(), 1u);
    EXPECT_EQ(ms[0].to.mac[0], 9);
    EXPECT_EQ(ms[0].dnet.net, 500);
}

TEST_F(Router, WhoIsRouterToNetworkAnswers)
{
    const BACNET_ADDRESS ip_router = from_bip(PEER_IP);
    const BACNET_ADDRESS ms_router = from_mstp(9);
    // These two entries give the router something to list in its answers besides its own networks.
    Router_Entry_Add(&ip_router, 300);   // behind the IP side
    Router_Entry_Add(&ms_router, 400);   // behind the MS/TP side
    struct Case {
        const char* name;
        BACNET_ADDRESS src;
        // The header 01 80 00 is added in the loop below.
        Bytes message;   // after the NPDU header 01 80 00
        int queue;
        Bytes answer;    // empty: no answer
    };
    const std::vector<Case> cases = {
        {"for ip_net from mstp", from_mstp(7), {0x00, IP_NET}, QUEUE_MSTP_TX, {0x00, IP_NET, 0x01, 0x2C}},
        {"any from ip", from_bip(PEER_IP), {}, QUEUE_BIP_TX, {0x00, MSTP_NET, 0x01, 0x90}},
        {"unknown network", from_bip(PEER_IP), {0x00, 77}, QUEUE_BIP_TX, {}},
        {"broadcast network", from_bip(PEER_IP), {0xFF, 0xFF}, QUEUE_BIP_TX, {}},
        {"truncated", from_bip(PEER_IP), {0x00}, QUEUE_BIP_TX, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes wire = {0x01, 0x80, 0x00};
        wire.insert(wire.end(), c.message.begin(), c.message.end());
        // Stdout is captured only to keep the router's prints out of the test log; the text is not
        // checked.
        testing::internal::CaptureStdout();
        receive(c.src, wire);
        testing::internal::GetCapturedStdout();
        auto out = sent(c.queue);
        if (c.answer.empty()) {
            EXPECT_TRUE(out.empty());
            continue;
        }
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0].npdu.network_message_type, NETWORK_MESSAGE_I_AM_ROUTER_TO_NETWORK);
        // Answers start with a full 255 hop count and go as a global broadcast (DNET 65535).
        EXPECT_EQ(out[0].npdu.hop_count, 255);
        EXPECT_EQ(out[0].dnet.net, 65535);
        EXPECT_EQ(out[0].payload, c.answer);
    }
    // No case leaves a PDU on the other port's queue.
    EXPECT_TRUE(sent(QUEUE_BIP_TX).empty());
    EXPECT_TRUE(sent(QUEUE_MSTP_TX).empty());
}

TEST_F(Router, SwitchedSendRejectsUnknownMediaAndFullQueues)
{
    uint8_t pdu[4] = {1, 0, 0x10, 0x08};
    BACNET_ADDRESS none{};
    testing::internal::CaptureStdout();
    // A MAC length of 0 matches neither port, so nothing is sent and 0 is returned.
    EXPECT_EQ(switched_send_pdu(&none, nullptr, pdu, sizeof pdu), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Unknown Media with MAC Length=0 \n\r");

    BACNET_ADDRESS ip = from_bip(PEER_IP);
    // Each transmit queue takes 63 PDUs. The 64th is refused with 0 and a printed message.
    for (int i = 0; i < 63; ++i) ASSERT_EQ(switched_send_pdu(&ip, nullptr, pdu, sizeof pdu), 4);
    testing::internal::CaptureStdout();
    EXPECT_EQ(switched_send_pdu(&ip, nullptr, pdu, sizeof pdu), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Non posso inserire in coda TX IP causa FULL \n\r");

    BACNET_ADDRESS ms = from_mstp(4);
    for (int i = 0; i < 63; ++i) ASSERT_EQ(switched_send_pdu(&ms, nullptr, pdu, sizeof pdu), 4);
    testing::internal::CaptureStdout();
    EXPECT_EQ(switched_send_pdu(&ms, nullptr, pdu, sizeof pdu), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Non posso inserire in coda TX MSTP causa FULL \n\r");

    // One byte over MAX_NPDU is refused even with the queue just emptied by bacnet_queue_init.
    static uint8_t huge[MAX_NPDU + 1];
    bacnet_queue_init();
    EXPECT_EQ(switched_send_pdu(&ip, nullptr, huge, sizeof huge), 0);
    EXPECT_EQ(bacnet_queue_ActualSize(QUEUE_BIP_TX), 0);
}

// A controller without a serial line queued every broadcast from BACnet/IP for
// MS/TP: nothing drained the queue, so it stayed full and every further
// broadcast printed the full-queue message.
TEST_F(Router, BroadcastsAreNotQueuedForMstpWithoutSerialLine)
{
    const Bytes who_is_broadcast = npdu({0x01, 0x20, 0xFF, 0xFF, 0x00, 0xFF}, WHO_IS);
    struct Case {
        const char* name;
        void (*take_line_away)(klxtest::MstpBus&);
    };
    // The line is lost in two ways: the port is closed outright, or the bus is unplugged and the
    // driver has to notice.
    const Case cases[] = {
        {"no serial port", [](klxtest::MstpBus&) { RS485_Cleanup(); }},
        {"line gone", [](klxtest::MstpBus& bus) { bus.unplug(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        open_line();
        c.take_line_away(bus_);
        // Losing the line may only be noticed later, so the test polls for up to five seconds
        // before asserting that it is gone.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (RS485_Is_Connected() && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ASSERT_FALSE(RS485_Is_Connected());
        testing::internal::CaptureStdout();
        // A hundred broadcasts is more than the queue's 63, so a queue that kept filling would
        // print the full-queue message.
        for (int i = 0; i < 100; ++i) receive(from_bip(PEER_IP), who_is_broadcast);
        EXPECT_EQ(testing::internal::GetCapturedStdout().find("causa FULL"), std::string::npos);
        EXPECT_EQ(bacnet_queue_ActualSize(QUEUE_MSTP_TX), 0);
    }
}

// In a storm the full-queue message of a running MS/TP link was printed once
// per frame for as long as the storm lasted.
TEST_F(Router, FullMstpQueueMessageLimitedPerMinuteWithHeldBackCount)
{
    FakeClock clock;
    uint8_t pdu[4] = {1, 0, 0x10, 0x08};
    BACNET_ADDRESS ms = from_mstp(4);
    // The MS/TP queue is filled to its 63 first, so every send below is refused.
    for (int i = 0; i < 63; ++i) ASSERT_EQ(switched_send_pdu(&ms, nullptr, pdu, sizeof pdu), 4);
    const std::string full = "Non posso inserire in coda TX MSTP causa FULL \n\r";
    std::string ten_full;
    for (int i = 0; i < 10; ++i) ten_full += full;
    struct Step {
        uint64_t advance_ms;
        int sends;
        std::string printed;
    };
    // At most 10 full-queue lines per minute. The first 15 refusals print 10 and hold back 5. 10
    // more at 59,999 ms add 10 held back, for 15. At exactly 60,000 ms the next refusal prints a
    // summary of those 15, then its own line. A full minute later one refusal prints just its
    // line.
    const Step steps[] = {
        {0, 15, ten_full},
        {59'999, 10, ""},
        {1, 1, "... 15 similar lines held back, the last: Non posso inserire in coda TX MSTP causa FULL\n\r" + full},
        {60'000, 1, full},
    };
    for (const auto& s : steps) {
        clock.advance_ms(s.advance_ms);
        testing::internal::CaptureStdout();
        for (int i = 0; i < s.sends; ++i) EXPECT_EQ(switched_send_pdu(&ms, nullptr, pdu, sizeof pdu), 0);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), s.printed) << "after +" << s.advance_ms << " ms";
    }
    EXPECT_EQ(bacnet_queue_ActualSize(QUEUE_MSTP_TX), 63);
    // The queue still holds the original 63 PDUs; no refused send displaced one.
    EXPECT_EQ(sent(QUEUE_MSTP_TX).size(), 63u);   // the first 63, none of the refused
}

TEST_F(Router, BroadcastAddressPerPort)
{
    BACNET_ADDRESS a{};
    a.source_net = BACNET_PORT_MSTP;
    // On the MS/TP port the broadcast is MAC 255, with net 65535.
    switched_get_broadcast_address(&a);
    EXPECT_EQ(a.mac_len, 1);
    EXPECT_EQ(a.mac[0], 255);
    EXPECT_EQ(a.net, 65535);

    // A B/IP source on another UDP port (0xBAC1) gets the configured broadcast IP, but keeps its
    // own port.
    const uint8_t other_port[6] = {1, 2, 3, 4, 0xBA, 0xC1};
    BACNET_ADDRESS b = from_bip(other_port);
    switched_get_broadcast_address(&b);
    const uint8_t expect_b[6] = {10, 0, 0, 255, 0xBA, 0xC1};
    EXPECT_EQ(0, std::memcmp(b.mac, expect_b, 6));

    BACNET_ADDRESS c{};   // no port recorded: BACnet/IP with the configured port
    // A source_net of zero counts as B/IP, and the configured port 0xBAC0 is used.
    switched_get_broadcast_address(&c);
    const uint8_t expect_c[6] = {10, 0, 0, 255, 0xBA, 0xC0};
    EXPECT_EQ(0, std::memcmp(c.mac, expect_c, 6));
}

// --- queues ---------------------------------------------------------------------

// With the network_port switch: the network-layer messages a router answers
// on either port, and what stays silent (always with the switch off).
TEST_F(Router, NetworkMessagesAnsweredOnEitherPort)
{
    const BACNET_ADDRESS ip_router = from_bip(PEER_IP);
    // Network 300 is added so that the routing table answers list a third entry.
    Router_Entry_Add(&ip_router, 300);   // behind the IP side
    struct Case {
        const char* name;
        BACNET_ADDRESS src;
        Bytes wire;      // the whole NPDU
        int queue;
        uint8_t type;    // of the answer
        // answer stays empty for messages that get no reply even with the switch on.
        Bytes answer;    // empty: no answer with the switch on
        bool broadcast;  // answer broadcast on the port (else to the sender)
    };
    const std::vector<Case> cases = {
        {"what-is-network-number on ms/tp", from_mstp(7), {0x01, 0x80, 0x12}, QUEUE_MSTP_TX,
         NETWORK_MESSAGE_NETWORK_NUMBER_IS, {0x00, MSTP_NET, 1}, true},
        {"what-is-network-number on ip", from_bip(PEER_IP), {0x01, 0x80, 0x12}, QUEUE_BIP_TX,
         NETWORK_MESSAGE_NETWORK_NUMBER_IS, {0x00, IP_NET, 1}, true},
        {"what-is-network-number routed: never answered", from_bip(PEER_IP),
         {0x01, 0x88, 0x00, 77, 0x01, 42, 0x12}, QUEUE_BIP_TX, 0, {}, false},
        {"routing table query on ip", from_bip(PEER_IP), {0x01, 0x80, 0x06, 0x00}, QUEUE_BIP_TX,
         NETWORK_MESSAGE_INIT_RT_TABLE_ACK,
         {3, 0x00, IP_NET, BACNET_PORT_BIP, 0, 0x00, MSTP_NET, BACNET_PORT_MSTP, 0, 0x01, 0x2C, BACNET_PORT_BIP, 0},
         false},
        {"routing table query on ms/tp", from_mstp(7), {0x01, 0x80, 0x06, 0x00}, QUEUE_MSTP_TX,
         NETWORK_MESSAGE_INIT_RT_TABLE_ACK,
         {3, 0x00, IP_NET, BACNET_PORT_BIP, 0, 0x00, MSTP_NET, BACNET_PORT_MSTP, 0, 0x01, 0x2C, BACNET_PORT_BIP, 0},
         false},
        {"routing table update refused", from_bip(PEER_IP), {0x01, 0x80, 0x06, 0x01, 0x00, 99, 0x01, 0x00},
         QUEUE_BIP_TX, NETWORK_MESSAGE_REJECT_MESSAGE_TO_NETWORK, {ROUTER_REJECT_OTHER, 0x00, 99}, false},
        {"routing table request without ports", from_bip(PEER_IP), {0x01, 0x80, 0x06}, QUEUE_BIP_TX,
         NETWORK_MESSAGE_REJECT_MESSAGE_TO_NETWORK, {ROUTER_REJECT_OTHER, 0x00, 0x00}, false},
        {"unknown message type", from_mstp(7), {0x01, 0x80, 0x20}, QUEUE_MSTP_TX,
         NETWORK_MESSAGE_REJECT_MESSAGE_TO_NETWORK, {ROUTER_REJECT_UNKNOWN_MESSAGE, 0x00, 0x00}, false},
        {"i-could-be-router ignored", from_bip(PEER_IP), {0x01, 0x80, 0x02, 0x00, 99, 30}, QUEUE_BIP_TX, 0, {},
         false},
        {"proprietary message left alone", from_bip(PEER_IP), {0x01, 0x80, 0x80, 0x05, 0x86}, QUEUE_BIP_TX, 0,
         {}, false},
        {"network-number-is taken silently", from_mstp(7), {0x01, 0x80, 0x13, 0x00, 9, 1}, QUEUE_MSTP_TX, 0, {},
         false},
        {"ack and reject for a station: silent", from_bip(PEER_IP), {0x01, 0x80, 0x03, 0x01, 0x00, 99},
         QUEUE_BIP_TX, 0, {}, false},
    };
    // Every case runs first with the switch off, where nothing may be answered, then with it on.
    for (const bool on : {false, true}) {
        conf_change([&](BOARD_CONFIGURATION& c) { c.bacnet_conf.extensions.network_port = on; });
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (on ? " (on)" : " (off)"));
            receive(c.src, c.wire);
            auto out = sent(c.queue);
            // Whatever the message, nothing may appear on the other port's queue.
            EXPECT_TRUE(sent(c.queue == QUEUE_BIP_TX ? QUEUE_MSTP_TX : QUEUE_BIP_TX).empty());
            if (!on || c.answer.empty()) {
                EXPECT_TRUE(out.empty());
                continue;
            }
            ASSERT_EQ(out.size(), 1u);
            EXPECT_TRUE(out[0].npdu.network_layer_message);
            EXPECT_EQ(out[0].npdu.network_message_type, c.type);
            EXPECT_EQ(out[0].payload, c.answer);
            EXPECT_EQ(out[0].dnet.net, 0);   // local: never a DNET
            if (c.broadcast) {
                // For a broadcast the address byte that becomes 255 is the MS/TP MAC, or the last
                // IPv4 octet for B/IP.
                EXPECT_EQ(out[0].to.mac[c.src.mac_len == 1 ? 0 : 3], 255);
            } else {
                EXPECT_EQ(0, std::memcmp(out[0].to.mac, c.src.mac, c.src.mac_len));
            }
        }
    }
}

// A message for a network nobody reaches went silent; with the switch the
// originator gets Reject-Message-To-Network, also through a router (to its
// SNET/SADR), and a path a Router-Busy marked is refused until available.
TEST_F(Router, UnreachableOrBusyNetworkIsRejectedToTheOriginator)
{
    // The fake clock lets the test measure the 30-second end of a busy mark without waiting.
    FakeClock clock;
    conf_change([&](BOARD_CONFIGURATION& c) { c.bacnet_conf.extensions.network_port = true; });
    const Bytes to_99 = npdu({0x01, 0x24, 0x00, 99, 0x01, 4, 0xFF}, READ_PROPERTY);
    receive(from_mstp(7), to_99);
    auto ms = sent(QUEUE_MSTP_TX);
    // The unknown network 99 still causes a Who-Is-Router broadcast. With the switch on, a Reject
    // goes after it to the originator, MS/TP station 7.
    ASSERT_EQ(ms.size(), 2u);
    EXPECT_EQ(ms[0].npdu.network_message_type, NETWORK_MESSAGE_WHO_IS_ROUTER_TO_NETWORK);
    EXPECT_EQ(ms[1].npdu.network_message_type, NETWORK_MESSAGE_REJECT_MESSAGE_TO_NETWORK);
    EXPECT_EQ(ms[1].to.mac[0], 7);
    EXPECT_EQ(ms[1].payload, (Bytes{ROUTER_REJECT_UNKNOWN_NETWORK, 0x00, 99}));
    // From a station behind another router on the IP side: back through that router.
    receive(from_bip(PEER_IP), npdu({0x01, 0x2C, 0x00, 99, 0x01, 4, 0x00, 77, 0x01, 42, 0xFF}, READ_PROPERTY));
    auto ip = sent(QUEUE_BIP_TX);
    // The reject is the second PDU on the IP queue. It goes to the router it came through,
    // addressed to SNET 77 and SADR 42 from the original NPDU.
    ASSERT_EQ(ip.size(), 2u);
    EXPECT_EQ(0, std::memcmp(ip[1].to.mac, PEER_IP, 6));
    EXPECT_EQ(ip[1].dnet.net, 77);
    EXPECT_EQ(ip[1].dnet.adr[0], 42);
    EXPECT_EQ(ip[1].payload, (Bytes{ROUTER_REJECT_UNKNOWN_NETWORK, 0x00, 99}));
    // A Reject for a network nobody reaches is never answered with another one.
    receive(from_mstp(7), {0x01, 0x80 | 0x20, 0x00, 99, 0x00, 0xFF, 0x03, 0x01, 0x00, 0x58});
    ms = sent(QUEUE_MSTP_TX);
    ASSERT_EQ(ms.size(), 1u);
    EXPECT_EQ(ms[0].npdu.network_message_type, NETWORK_MESSAGE_WHO_IS_ROUTER_TO_NETWORK);

    // The router to 99 and 100 says it is busy for 99, then for all it serves.
    receive(from_bip(PEER_IP), {0x01, 0x80, 0x01, 0x00, 99, 0x00, 100});
    struct Step {
        const char* name;
        Bytes message;            // from the router to 99 and 100; empty: none
        uint64_t advance_ms;
        // For each step, busy_99 and busy_100 say whether a read for that network must be refused
        // with a Router-Busy reject instead of being forwarded to IP.
        bool busy_99, busy_100;
    } const steps[] = {
        {"busy for 99", {0x01, 0x80, 0x04, 0x00, 99}, 0, true, false},
        {"available for 99", {0x01, 0x80, 0x05, 0x00, 99}, 0, false, false},
        {"busy for all it serves", {0x01, 0x80, 0x04}, 0, true, true},
        {"available for all", {0x01, 0x80, 0x05}, 0, false, false},
        {"busy again", {0x01, 0x80, 0x04}, 29'999, true, true},
        {"no available within 30 s: the mark ends", {}, 1, false, false},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.name);
        if (!s.message.empty())
            receive(from_bip(PEER_IP), s.message);
        clock.advance_ms(s.advance_ms);
        for (const uint16_t net : {uint16_t{99}, uint16_t{100}}) {
            receive(from_mstp(7), npdu({0x01, 0x24, 0x00, static_cast<uint8_t>(net), 0x01, 4, 0xFF}, READ_PROPERTY));
            const bool busy = net == 99 ? s.busy_99 : s.busy_100;
            auto back = sent(QUEUE_MSTP_TX);
            auto forward = sent(QUEUE_BIP_TX);
            EXPECT_EQ(forward.size(), busy ? 0u : 1u) << net;
            ASSERT_EQ(back.size(), busy ? 1u : 0u) << net;
            if (busy) {
                EXPECT_EQ(back[0].payload, (Bytes{ROUTER_REJECT_BUSY, 0x00, static_cast<uint8_t>(net)}));
            }
        }
    }
}

// A full transmit queue is announced to the other port with Router-Busy for
// the networks behind it, once, and Router-Available follows when it drained.
TEST_F(Router, FullQueueAnnouncesRouterBusyThenAvailableOnTheOtherPort)
{
    // Router-Busy and Router-Available are sent only with the switch on.
    conf_change([&](BOARD_CONFIGURATION& c) { c.bacnet_conf.extensions.network_port = true; });
    const BACNET_ADDRESS ms_router = from_mstp(9);
    // 400 is one of the networks behind MS/TP, so it is listed in the announcement with MSTP_NET.
    Router_Entry_Add(&ms_router, 400);   // behind the MS/TP side
    uint8_t pdu[4] = {1, 0, 0x10, 0x08};
    BACNET_ADDRESS ms = from_mstp(4);
    for (int i = 0; i < 63; ++i) ASSERT_EQ(switched_send_pdu(&ms, nullptr, pdu, sizeof pdu), 4);
    testing::internal::CaptureStdout();
    EXPECT_EQ(switched_send_pdu(&ms, nullptr, pdu, sizeof pdu), 0);
    // Two refused sends produce one Router-Busy; the second refusal sends nothing more.
    EXPECT_EQ(switched_send_pdu(&ms, nullptr, pdu, sizeof pdu), 0);
    testing::internal::GetCapturedStdout();
    auto ip = sent(QUEUE_BIP_TX);
    ASSERT_EQ(ip.size(), 1u);
    EXPECT_EQ(ip[0].npdu.network_message_type, NETWORK_MESSAGE_ROUTER_BUSY_TO_NETWORK);
    // The payload lists MSTP_NET and 400 (0x0190), broadcast on the IP side (last octet 255).
    EXPECT_EQ(ip[0].payload, (Bytes{0x00, MSTP_NET, 0x01, 0x90}));
    EXPECT_EQ(ip[0].to.mac[3], 255);
    router_messages_tick();   // still full
    EXPECT_TRUE(sent(QUEUE_BIP_TX).empty());
    static _bcnet_queue_msg msg;
    for (int i = 0; i < 31; ++i) ASSERT_GT(bacnet_queue_GetFromQueue(QUEUE_MSTP_TX, &msg), 0);
    // 63 minus 31 leaves 32, more than half of 63, so the router is still busy.
    router_messages_tick();   // drained to 32: still more than half
    EXPECT_TRUE(sent(QUEUE_BIP_TX).empty());
    ASSERT_GT(bacnet_queue_GetFromQueue(QUEUE_MSTP_TX, &msg), 0);
    // With 31 left the queue is at half or below, so this tick sends Router-Available once. The
    // next tick sends nothing.
    router_messages_tick();
    ip = sent(QUEUE_BIP_TX);
    ASSERT_EQ(ip.size(), 1u);
    EXPECT_EQ(ip[0].npdu.network_message_type, NETWORK_MESSAGE_ROUTER_AVAILABLE_TO_NETWORK);
    EXPECT_EQ(ip[0].payload, (Bytes{0x00, MSTP_NET, 0x01, 0x90}));
    router_messages_tick();
    EXPECT_TRUE(sent(QUEUE_BIP_TX).empty());
    (void)sent(QUEUE_MSTP_TX);
}

// The queue holds at most 63 entries. InsertInQueue returns the new size, -1 when full, and 0 for
// an unknown queue or a null message.
TEST(MessageQueue, HoldsSixtyThreeAndKeepsOrder)
{
    bacnet_queue_init();
    static _bcnet_queue_msg msg{};
    for (uint32_t i = 1; i <= 63; ++i) {
        msg.len = i;
        ASSERT_EQ(bacnet_queue_InsertInQueue(QUEUE_MSTP_RX, &msg), static_cast<int>(i));
    }
    EXPECT_EQ(bacnet_queue_InsertInQueue(QUEUE_MSTP_RX, &msg), -1);
    EXPECT_EQ(bacnet_queue_InsertInQueue(BACNET_QUEUE_COUNT, &msg), 0);
    EXPECT_EQ(bacnet_queue_InsertInQueue(QUEUE_MSTP_RX, nullptr), 0);
    EXPECT_EQ(bacnet_queue_ActualSize(BACNET_QUEUE_COUNT + 2), 0);
    for (uint32_t i = 1; i <= 63; ++i) {
        // GetFromQueue returns the size before removal, 63 down to 1, and gives the messages back
        // in the order they went in.
        ASSERT_EQ(bacnet_queue_GetFromQueue(QUEUE_MSTP_RX, &msg), static_cast<int>(64 - i));
        EXPECT_EQ(msg.len, i);
    }
    msg.len = 999;
    // An empty queue returns 0 and leaves the caller's message untouched.
    EXPECT_EQ(bacnet_queue_GetFromQueue(QUEUE_MSTP_RX, &msg), 0);
    EXPECT_EQ(msg.len, 999u);
    EXPECT_EQ(bacnet_msg_ActualSize(nullptr), -1);
}

TEST(MessageQueue, ConcurrentProducersLoseNothing)
{
    bacnet_queue_init();
    constexpr int producers = 4;
    constexpr uint32_t per_producer = 2000;
    std::atomic<int> done{0};
    std::vector<std::thread> threads;
    for (int p = 0; p < producers; ++p) {
        threads.emplace_back([&done] {
            _bcnet_queue_msg m{};
            for (uint32_t i = 1; i <= per_producer; ++i) {
                m.len = i;
                while (bacnet_queue_InsertInQueue(QUEUE_BIP_TX, &m) < 0) std::this_thread::yield();
            }
            done++;
        });
    }
    uint64_t count = 0, sum = 0;
    static _bcnet_queue_msg out;
    // The consumer keeps going until every producer has finished and the queue is empty, so
    // nothing inserted late is missed.
    while (done < producers || bacnet_queue_ActualSize(QUEUE_BIP_TX) > 0) {
        if (bacnet_queue_GetFromQueue(QUEUE_BIP_TX, &out) > 0) {
            ++count;
            sum += out.len;
        }
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(count, producers * per_producer);
    // Each producer sends lengths 1 to 2000, which sum to 2,001,000. Four producers give
    // 8,004,000, so one lost or repeated message would change the sum.
    EXPECT_EQ(sum, producers * (uint64_t{per_producer} * (per_producer + 1) / 2));
}

}  // namespace
