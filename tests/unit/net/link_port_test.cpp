// Port table: which port an address leaves through, what a row must keep so
// that routing can find it again, and the counters of the queue hand-over.
#include <gtest/gtest.h>

#include <set>

#include "net/link_port.h"
#include "support/clean_state.h"

namespace {

class LinkPort : public klx_test::CleanStateTest {
protected:
    void SetUp() override
    {
        CleanStateTest::SetUp();
        link_port_stats_init_all();
    }
};

BACNET_ADDRESS address(uint8_t port, uint8_t mac_len)
{
    BACNET_ADDRESS a{};
    a.source_net = port;
    a.mac_len = mac_len;
    return a;
}

TEST_F(LinkPort, DestinationLeavesThroughItsPortUnlessTheMacLengthSaysOtherwise)
{
    struct Case {
        const char* name;
        uint8_t source_net;
        uint8_t mac_len;
        int expected;   // port, -1 none
    };
    const Case cases[] = {
        {"BACnet/IP", BACNET_PORT_BIP, 6, BACNET_PORT_BIP},
        {"MS/TP", BACNET_PORT_MSTP, 1, BACNET_PORT_MSTP},
        // Addresses made without a port (caches, configured peers) go by MAC length.
        {"no port, 6 octets", BACNET_PORT_NONE, 6, BACNET_PORT_BIP},
        {"no port, 1 octet", BACNET_PORT_NONE, 1, BACNET_PORT_MSTP},
        {"MS/TP port, 6 octets", BACNET_PORT_MSTP, 6, BACNET_PORT_BIP},
        {"BACnet/IP port, 1 octet", BACNET_PORT_BIP, 1, BACNET_PORT_MSTP},
        {"unknown MAC length", BACNET_PORT_NONE, 3, -1},
        {"no MAC", BACNET_PORT_BIP, 0, -1},
        // No SC link set up: no SC row, its VMACs go by length like any address.
        {"SC port, no SC link", BACNET_PORT_SC, 6, BACNET_PORT_BIP},
    };
    for (const Case& c : cases) {
        const BACNET_ADDRESS a = address(c.source_net, c.mac_len);
        const LINK_PORT* row = link_port_of(&a);
        EXPECT_EQ(row ? row->port : -1, c.expected) << c.name;
    }
    EXPECT_EQ(link_port_of(nullptr), nullptr);
    EXPECT_EQ(link_port(BACNET_PORT_NONE), nullptr);
    EXPECT_EQ(link_port(BACNET_PORT_SC), nullptr);
    EXPECT_EQ(link_ports().size(), 2u);
}

// What a new row must keep: its own number and queues, and a broadcast
// address that leads back to it.
TEST_F(LinkPort, EveryRowIsDistinctAndItsBroadcastLeadsBackToIt)
{
    std::set<int> numbers, queues;
    for (const LINK_PORT& row : link_ports()) {
        EXPECT_TRUE(numbers.insert(row.port).second) << row.name;
        EXPECT_TRUE(queues.insert(row.tx_queue).second) << row.name;
        EXPECT_TRUE(queues.insert(row.rx_queue).second) << row.name;
        EXPECT_EQ(link_port(row.port), &row);
        BACNET_ADDRESS b{};
        b.source_net = row.port;
        row.broadcast(&b);
        EXPECT_EQ(b.mac_len, row.mac_len) << row.name;
        EXPECT_EQ(b.net, BACNET_BROADCAST_NETWORK) << row.name;
        EXPECT_EQ(link_port_of(&b), &row) << row.name;
        BACNET_ADDRESS me{};
        row.own_address(&me);
        EXPECT_EQ(me.mac_len, row.mac_len) << row.name;
    }
    EXPECT_EQ(numbers.count(BACNET_PORT_NONE), 0u);
}

TEST_F(LinkPort, QueueHandOverCountsWaitingRefusedAndReceived)
{
    const LINK_PORT& ip = *link_port(BACNET_PORT_BIP);
    const BACNET_ADDRESS to = address(BACNET_PORT_BIP, 6);
    uint8_t pdu[MAX_NPDU + 1] = {1, 0};

    EXPECT_FALSE(link_port_queue_send(ip, to, nullptr, pdu, sizeof pdu, "full\n"));   // longer than a frame
    ASSERT_TRUE(link_port_queue_send(ip, to, nullptr, pdu, 2, "full\n"));
    ASSERT_TRUE(link_port_queue_send(ip, to, nullptr, pdu, 2, "full\n"));
    EXPECT_EQ(link_port_stats(BACNET_PORT_BIP).packet_repeat, 2u);
    EXPECT_EQ(link_port_stats(BACNET_PORT_BIP).packet_invalid, 1u);
    EXPECT_EQ(link_port_stats(BACNET_PORT_MSTP).packet_invalid, 0u);   // counted on its own port only

    // Counters restarted while PDUs wait (the statistics file deleted): the
    // waiting count stops at 0 as they leave.
    link_port_stats_init(BACNET_PORT_BIP);
    ASSERT_TRUE(link_port_queue_send(ip, to, nullptr, pdu, 2, "full\n"));
    _bcnet_queue_msg msg{};
    int taken = 0;
    while (link_port_next_to_send(ip, &msg)) {
        ++taken;
        EXPECT_EQ(msg.dest_mask, ip.medium);
        EXPECT_EQ(msg.len, 2u);
    }
    EXPECT_EQ(taken, 3);
    EXPECT_EQ(link_port_stats(BACNET_PORT_BIP).packet_repeat, 0u);

    // Received: stamped with the port, counted; a full queue drops and counts.
    const LINK_PORT& mstp = *link_port(BACNET_PORT_MSTP);
    const BACNET_ADDRESS from = address(BACNET_PORT_NONE, 1);
    int queued = 0;
    while (link_port_queue_received(mstp, from, 2, &msg)) ++queued;
    EXPECT_EQ(queued, BACNET_QUEUE_SLOTS - 1);
    const S_BACNET_STATS s = link_port_stats(BACNET_PORT_MSTP);
    EXPECT_EQ(s.packet_rx, static_cast<uint64_t>(queued));
    EXPECT_EQ(s.packet_invalid, 1u);
    EXPECT_EQ(link_drops_get(DROP_PATH_MSTP, DROP_QUEUE_FULL), 1u);
    ASSERT_GT(bacnet_queue_GetFromQueue(mstp.rx_queue, &msg), 0);
    EXPECT_EQ(msg.src.source_net, BACNET_PORT_MSTP);
    bacnet_queue_reset(mstp.rx_queue);
}

}  // namespace
