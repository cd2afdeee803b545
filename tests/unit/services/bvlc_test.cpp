// BVLC as BBMD on a loopback segment without sockets: datagrams go in through
// bvlc_input, frames come out through the installed output. BDT, FDT,
// forwarding, sends, hostile datagrams and dropped-input counters.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <map>
#include <filesystem>
#include <random>

#include "net/bacnet_msg_queue.h"
#include "net/bip.h"
#include "net/bvlc.h"
#include "services/apdu.h"
#include "net/npdu.h"
#include "net/router.h"
#include "settings/configuration.h"
#include "support/fake_clock.h"
#include "support/process_runner.h"
#include "support/wireshark.h"
#include "unit/net/bip_peer.h"
#include "unit/net/drop_counts.h"
#include "support/clean_state.h"

namespace {

using namespace bip_test;

const Bytes WHO_IS_NPDU = {0x01, 0x20, 0xFF, 0xFF, 0x00, 0xFF, 0x10, 0x08};

// 127.0.0.0/8 as the device sees it: what it sends to 127.x reaches the
// station on that port, or itself on its own port (its broadcasts loop back
// as on a real socket); other addresses reach nobody.
struct Segment {
    uint16_t device_port = htons(47808);                    // network order
    std::deque<std::pair<sockaddr_in, Bytes>> to_device;    // sender, datagram
    std::map<uint16_t, std::deque<Bytes>> to_station;       // by port, network order
};
Segment* g_segment = nullptr;

int segment_output(const uint8_t* frame, unsigned length, const sockaddr_in* to)
{
    if (g_segment == nullptr) return 0;
    if ((ntohl(to->sin_addr.s_addr) >> 24) != 127) return static_cast<int>(length);
    Bytes bytes(frame, frame + length);
    if (to->sin_port == g_segment->device_port) {
        sockaddr_in me{};
        me.sin_family = AF_INET;
        me.sin_addr.s_addr = bip_get_addr();
        me.sin_port = bip_get_port();
        g_segment->to_device.emplace_back(me, std::move(bytes));
    } else {
        g_segment->to_station[to->sin_port].push_back(std::move(bytes));
    }
    return static_cast<int>(length);
}

// A BACnet/IP station at 127.0.0.1 on a port of its own.
class Station {
public:
    explicit Station(Segment& segment) : segment_(segment), port_(htons(next_port_++)) {}
    void send(const Bytes& frame) const
    {
        sockaddr_in from{};
        from.sin_family = AF_INET;
        from.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        from.sin_port = port_;
        segment_.to_device.emplace_back(from, frame);
    }
    // The next frame the device sent here, if any.
    std::optional<Bytes> receive(int = 0) const
    {
        auto& inbox = segment_.to_station[port_];
        if (inbox.empty()) return std::nullopt;
        Bytes f = std::move(inbox.front());
        inbox.pop_front();
        return f;
    }
    uint16_t port_net() const { return port_; }
    Bytes endpoint() const
    {
        return {127, 0, 0, 1, static_cast<uint8_t>(ntohs(port_) >> 8), static_cast<uint8_t>(ntohs(port_))};
    }

private:
    Segment& segment_;
    uint16_t port_;
    static inline uint16_t next_port_ = 40000;
};

class Bvlc : public klx_test::CleanStateTest {
protected:
    void SetUp() override
    {
        CleanStateTest::SetUp();
        old_cwd_ = std::filesystem::current_path();
        std::filesystem::current_path(dir_.path());
        conf_change([&](BOARD_CONFIGURATION& c) { c.bacnet_conf.nat_forward_enable = 0; });
        bip_set_addr(htonl(INADDR_LOOPBACK));
        bip_set_broadcast_addr(inet_addr("127.255.255.255"));
        bip_set_port(segment_.device_port);
        g_segment = &segment_;
        bvlc_set_output(segment_output);
        bvlc_init_tables();
        conf_set_bdt_sync(bvlc_bdt_load_conf, table_to_bbmd);
        npdu_set_apdu_handler(apdu_handler);
    }
    void TearDown() override
    {
        bvlc_set_output(nullptr);
        g_segment = nullptr;
        conf_set_bdt_sync(nullptr, nullptr);
        bvlc_init_tables();
        std::filesystem::current_path(old_cwd_);
        CleanStateTest::TearDown();
    }

    // The next datagram for the device through the BVLC layer, as the UDP
    // thread reads it (a longer one is cut to the buffer); 0 when none waits.
    uint16_t pump(BACNET_ADDRESS* src = nullptr, int = 0)
    {
        if (segment_.to_device.empty()) return 0;
        const auto [from, datagram] = segment_.to_device.front();
        segment_.to_device.pop_front();
        const size_t n = std::min(datagram.size(), sizeof buf_);
        std::copy_n(datagram.begin(), n, buf_);
        BACNET_ADDRESS s{};
        return bvlc_input(buf_, static_cast<uint16_t>(n), &from, src != nullptr ? src : &s);
    }
    // A raw datagram that reached the device's own port (its broadcasts loop back).
    std::optional<Bytes> own_socket_receive()
    {
        if (segment_.to_device.empty()) return std::nullopt;
        Bytes b = segment_.to_device.front().second;
        segment_.to_device.pop_front();
        return b;
    }

    bool own_socket_pending() const { return !segment_.to_device.empty(); }

    static Bytes result(uint16_t code) { return bvlc(0, {static_cast<uint8_t>(code >> 8), static_cast<uint8_t>(code)}); }
    static Bytes register_fd(uint16_t ttl) { return bvlc(5, {static_cast<uint8_t>(ttl >> 8), static_cast<uint8_t>(ttl)}); }
    Bytes npdu_out(uint16_t len) const { return Bytes(buf_, buf_ + len); }

    klxtest::TempDir dir_;
    std::filesystem::path old_cwd_;
    Segment segment_;
    uint8_t buf_[MAX_NPDU];
};

TEST_F(Bvlc, WriteBdtThenReadBdtAndTheTableSurvivesARestart)
{
    Station peer(segment_);
    // Two entries and five stray bytes.
    const Bytes entries = {10, 0, 0, 1, 0xBA, 0xC0, 255, 255, 255, 255, 10, 0, 1, 1, 0xBA, 0xC1, 255, 255, 255, 0};
    Bytes data = entries;
    data.insert(data.end(), {1, 2, 3, 4, 5});
    peer.send(bvlc(1, data));
    EXPECT_EQ(pump(), 0);
    EXPECT_EQ(peer.receive(), result(0));

    BBMD_TABLE_ENTRY table[MAX_BBMD_ENTRIES];
    ASSERT_EQ(bvlc_get_bdt_local(table), 2);
    EXPECT_TRUE(table[1].keep_present);
    EXPECT_EQ(table[1].dest_port, htons(0xBAC1));
    EXPECT_EQ(table[1].broadcast_mask.s_addr, inet_addr("255.255.255.0"));
    EXPECT_EQ(std::filesystem::file_size(BVLC_BDT_FILE), 2048u);

    peer.send(bvlc(2));
    EXPECT_EQ(pump(), 0);
    EXPECT_EQ(peer.receive(), bvlc(3, entries));

    // More than 128 entries: refused, table untouched.
    peer.send(bvlc(1, Bytes(129 * 10, 1)));
    EXPECT_EQ(pump(), 0);
    EXPECT_EQ(peer.receive(), result(0x0010));
    EXPECT_EQ(bvlc_get_bdt_local(nullptr), 2);

    bvlc_init_tables();
    EXPECT_EQ(bvlc_get_bdt_local(nullptr), 0);
    EXPECT_TRUE(bvlc_bdt_restore_local());
    ASSERT_EQ(bvlc_get_bdt_local(table), 2);
    EXPECT_EQ(table[0].dest_address.s_addr, inet_addr("10.0.0.1"));
}

// A Write-BDT whose table or configuration could not be saved used to be
// answered with success while the disk kept the old table.
TEST_F(Bvlc, WriteBdtThatCannotBeSavedIsRefusedAndChangesNothing)
{
    Station peer(segment_);
    const Bytes old_entry = {10, 0, 0, 1, 0xBA, 0xC0, 255, 255, 255, 255};
    const Bytes new_entry = {10, 0, 0, 2, 0xBA, 0xC0, 255, 255, 255, 255};
    // A directory where the save puts its temporary file makes that save fail.
    for (const char* blocked : {"BACnet_BDT_table.tmp", "configuration.json.tmp"}) {
        SCOPED_TRACE(blocked);
        bvlc_init_tables();
        testing::internal::CaptureStdout();
        peer.send(bvlc(1, old_entry));
        EXPECT_EQ(pump(), 0);
        ASSERT_EQ(peer.receive(), result(0));
        std::filesystem::create_directory(blocked);
        peer.send(bvlc(1, new_entry));
        EXPECT_EQ(pump(), 0);
        EXPECT_EQ(peer.receive(), result(0x0010));
        std::filesystem::remove(blocked);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_NE(out.find("ERROR: cannot save "), std::string::npos) << out;

        peer.send(bvlc(2));   // the table answered is the old one
        EXPECT_EQ(pump(), 0);
        EXPECT_EQ(peer.receive(), bvlc(3, old_entry));
        BBMD_TABLE_ENTRY table[MAX_BBMD_ENTRIES];
        bvlc_init_tables();   // and so is the one on disk
        ASSERT_TRUE(bvlc_bdt_restore_local());
        ASSERT_EQ(bvlc_get_bdt_local(table), 1);
        EXPECT_EQ(table[0].dest_address.s_addr, inet_addr("10.0.0.1"));
        const std::string conf = dir_.read("configuration.json");
        EXPECT_NE(conf.find("10.0.0.1"), std::string::npos);
        EXPECT_EQ(conf.find("10.0.0.2"), std::string::npos);
    }
}

TEST_F(Bvlc, BdtTableAddAndFileRules)
{
    BBMD_TABLE_ENTRY e{};
    e.dest_address.s_addr = inet_addr("192.168.1.10");
    e.dest_port = htons(47808);
    e.broadcast_mask.s_addr = INADDR_BROADCAST;
    EXPECT_TRUE(bvlc_add_bdt_entry_local(&e));
    EXPECT_FALSE(bvlc_add_bdt_entry_local(&e));   // exact duplicate
    e.broadcast_mask.s_addr = inet_addr("255.255.255.0");
    EXPECT_TRUE(bvlc_add_bdt_entry_local(&e));    // other mask: another peer entry
    for (uint32_t i = 2; i < MAX_BBMD_ENTRIES; ++i) {
        e.dest_address.s_addr = htonl(0x0A000000 + i);
        ASSERT_TRUE(bvlc_add_bdt_entry_local(&e));
    }
    e.dest_address.s_addr = inet_addr("10.9.9.9");
    EXPECT_FALSE(bvlc_add_bdt_entry_local(&e));   // full
    EXPECT_EQ(bvlc_get_bdt_local(nullptr), 128);

    // Stored layout: valid, keep, 0, 0, address, port, 0, 0, mask.
    ASSERT_TRUE(bvlc_bdt_save_local());
    FILE* f = fopen(BVLC_BDT_FILE, "rb");
    ASSERT_NE(f, nullptr);
    uint8_t rec[16];
    ASSERT_EQ(fread(rec, 1, 16, f), 16u);
    fclose(f);
    const uint8_t expect[16] = {1, 0, 0, 0, 192, 168, 1, 10, 0xBA, 0xC0, 0, 0, 255, 255, 255, 255};
    EXPECT_EQ(0, memcmp(rec, expect, 16));

    // A short file does not replace the table.
    f = fopen(BVLC_BDT_FILE, "wb");
    fwrite(rec, 1, 16, f);
    fclose(f);
    bvlc_init_tables();
    EXPECT_FALSE(bvlc_bdt_restore_local());
    EXPECT_EQ(bvlc_get_bdt_local(nullptr), 0);
}

TEST_F(Bvlc, RegisteredForeignDeviceReceivesForwardedBroadcasts)
{
    Station fd(segment_), sender(segment_);
    fd.send(register_fd(60));
    EXPECT_EQ(pump(), 0);
    EXPECT_EQ(fd.receive(), result(0));

    sender.send(bvlc(11, WHO_IS_NPDU));
    BACNET_ADDRESS src{};
    const uint16_t len = pump(&src);
    EXPECT_EQ(npdu_out(len), WHO_IS_NPDU);
    EXPECT_EQ(src.mac_len, 6);
    EXPECT_EQ(Bytes(src.mac, src.mac + 6), sender.endpoint());

    Bytes forwarded = sender.endpoint();
    forwarded.insert(forwarded.end(), WHO_IS_NPDU.begin(), WHO_IS_NPDU.end());
    EXPECT_EQ(fd.receive(), bvlc(4, forwarded));
    EXPECT_FALSE(sender.receive(200));

    // The FDT lists it with TTL and the 30 s grace.
    sender.send(bvlc(6));
    EXPECT_EQ(pump(), 0);
    Bytes row = fd.endpoint();
    row.insert(row.end(), {0, 60, 0, 90});
    EXPECT_EQ(sender.receive(), bvlc(7, row));
}

TEST_F(Bvlc, RegisterForeignDeviceWithoutTimeToLiveIsNakedNotIgnored)
{
    Station fd(segment_);
    for (const Bytes& body : {Bytes{}, Bytes{0x3C}}) {
        fd.send(bvlc(5, body));
        EXPECT_EQ(pump(), 0);
        EXPECT_EQ(fd.receive(), result(0x0030));
    }
    // Nothing was registered: its broadcasts are not distributed.
    fd.send(bvlc(9, WHO_IS_NPDU));
    pump();
    EXPECT_EQ(fd.receive(), result(0x0060));
}

TEST_F(Bvlc, ForeignDeviceEntriesExpireAfterTtlPlusGraceOrByDelete)
{
    FakeClock clock;
    Station fd(segment_), sender(segment_);
    fd.send(register_fd(10));
    pump();
    ASSERT_EQ(fd.receive(), result(0));

    clock.advance_ms(40'000);   // exactly TTL + 30 s: still there
    sender.send(bvlc(11, WHO_IS_NPDU));
    pump();
    EXPECT_TRUE(fd.receive());

    clock.advance_ms(1);
    sender.send(bvlc(11, WHO_IS_NPDU));
    pump();
    EXPECT_FALSE(fd.receive(200));
    sender.send(bvlc(6));
    pump();
    EXPECT_EQ(sender.receive(), bvlc(7));

    // Delete: a known entry once, then NAK.
    fd.send(register_fd(10));
    pump();
    ASSERT_EQ(fd.receive(), result(0));
    for (uint16_t code : {0x0000, 0x0050}) {
        sender.send(bvlc(8, fd.endpoint()));
        pump();
        EXPECT_EQ(sender.receive(), result(code));
    }
    sender.send(bvlc(8, {127, 0}));   // too short to name an entry
    pump();
    EXPECT_EQ(sender.receive(), result(0x0050));
}

TEST_F(Bvlc, DistributeBroadcastOnlyForRegisteredForeignDevices)
{
    Station fd1(segment_), fd2(segment_);
    fd1.send(bvlc(9, WHO_IS_NPDU));
    EXPECT_EQ(pump(), 0);
    EXPECT_EQ(fd1.receive(), result(0x0060));

    for (Station* p : {&fd1, &fd2}) {
        p->send(register_fd(60));
        pump();
        ASSERT_EQ(p->receive(), result(0));
    }
    fd1.send(bvlc(9, WHO_IS_NPDU));
    BACNET_ADDRESS src{};
    EXPECT_EQ(npdu_out(pump(&src)), WHO_IS_NPDU);
    EXPECT_EQ(Bytes(src.mac, src.mac + 6), fd1.endpoint());
    Bytes forwarded = fd1.endpoint();
    forwarded.insert(forwarded.end(), WHO_IS_NPDU.begin(), WHO_IS_NPDU.end());
    EXPECT_EQ(fd2.receive(), bvlc(4, forwarded));
    EXPECT_FALSE(fd1.receive(200));
    // Its local broadcast comes back to us and is not taken twice.
    EXPECT_EQ(pump(), 0);
}

TEST_F(Bvlc, ForwardedNpduFromUnicastPeerIsRebroadcastLocally)
{
    Station peer(segment_);
    BBMD_TABLE_ENTRY e{};
    e.dest_address.s_addr = htonl(INADDR_LOOPBACK);
    e.dest_port = peer.port_net();
    e.broadcast_mask.s_addr = INADDR_BROADCAST;
    ASSERT_TRUE(bvlc_add_bdt_entry_local(&e));

    Bytes data = {10, 1, 2, 3, 0xBA, 0xC0};
    data.insert(data.end(), WHO_IS_NPDU.begin(), WHO_IS_NPDU.end());
    peer.send(bvlc(4, data));
    BACNET_ADDRESS src{};
    EXPECT_EQ(npdu_out(pump(&src)), WHO_IS_NPDU);
    EXPECT_EQ(Bytes(src.mac, src.mac + 6), (Bytes{10, 1, 2, 3, 0xBA, 0xC0}));
    EXPECT_EQ(own_socket_receive(), bvlc(4, data));   // the local re-broadcast
}

TEST_F(Bvlc, OwnDatagramsAreNotProcessedAgain)
{
    // Unicast and broadcast from the device's own address and port.
    for (uint8_t function : {10, 11}) {
        sockaddr_in me{};
        me.sin_family = AF_INET;
        me.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        me.sin_port = segment_.device_port;
        segment_.to_device.emplace_back(me, bvlc(function, WHO_IS_NPDU));
        EXPECT_EQ(pump(), 0);
    }
}

TEST_F(Bvlc, SendChoosesFunctionAndDestination)
{
    Station peer(segment_), nat(segment_);
    const Bytes pdu = {0x01, 0x00, 0x10, 0x08};
    auto send = [&](BACNET_ADDRESS dest) {
        Bytes copy = pdu;
        return bvlc_send_pdu_nat(&dest, nullptr, copy.data(), static_cast<unsigned>(copy.size()));
    };
    BACNET_ADDRESS unicast{};
    unicast.mac_len = 6;
    memcpy(unicast.mac, peer.endpoint().data(), 6);
    EXPECT_EQ(send(unicast), 8);
    EXPECT_EQ(peer.receive(), bvlc(10, pdu));

    // Broadcast to the port in mac, or to the configured port when it is zero.
    BACNET_ADDRESS bcast{};
    bip_get_broadcast_address(&bcast);
    memcpy(bcast.mac + 4, peer.endpoint().data() + 4, 2);
    EXPECT_EQ(send(bcast), 8);
    EXPECT_EQ(peer.receive(), bvlc(11, pdu));
    bcast.mac[4] = bcast.mac[5] = 0;
    EXPECT_EQ(send(bcast), 8);
    EXPECT_EQ(own_socket_receive(), bvlc(11, pdu));

    BACNET_ADDRESS mstp{};
    mstp.mac_len = 1;
    EXPECT_EQ(send(mstp), -1);

    // NAT forwarding: every PDU leaves a second time, to the NAT site.
    conf_change([&nat](BOARD_CONFIGURATION& c) {
        c.bacnet_conf.nat_forward_enable = 1;
        strcpy(c.bacnet_conf.nat_forward_site, "127.0.0.1");
        c.bacnet_conf.nat_forward_port = ntohs(nat.port_net());
    });
    EXPECT_EQ(send(unicast), 8);
    EXPECT_EQ(peer.receive(), bvlc(10, pdu));
    EXPECT_EQ(nat.receive(), bvlc(10, pdu));
    conf_change([](BOARD_CONFIGURATION& c) { c.bacnet_conf.nat_forward_enable = 0; });

    bvlc_set_output(nullptr);   // the socket, not open
    EXPECT_EQ(send(unicast), 0);
}

TEST_F(Bvlc, RandomAndTruncatedDatagramsNeverCrash)
{
    Station peer(segment_), fd(segment_);
    fd.send(register_fd(600));
    pump();
    std::mt19937 rng(714);
    const Bytes seeds[] = {bvlc(1, Bytes(25, 7)), bvlc(4, Bytes(12, 1)), bvlc(5, {0, 5}), bvlc(8, Bytes(6, 0)),
                           bvlc(9, WHO_IS_NPDU), bvlc(10, WHO_IS_NPDU), bvlc(11, WHO_IS_NPDU),
                           bvlc(10, {0x01, 0x80, 0x01, 0x00})};
    testing::internal::CaptureStdout();
    for (int i = 0; i < 3000; ++i) {
        Bytes frame = seeds[rng() % std::size(seeds)];
        switch (rng() % 4) {
        case 0: frame.resize(rng() % (frame.size() + 1)); break;                // truncated
        case 1: frame[rng() % frame.size()] = static_cast<uint8_t>(rng()); break;  // one byte flipped
        case 2: frame[2] = static_cast<uint8_t>(rng()); frame[3] = static_cast<uint8_t>(rng()); break;  // length
        default: for (auto& b : frame) b = static_cast<uint8_t>(rng()); break;  // noise
        }
        if (rng() % 8 == 0) frame.resize(frame.size() + rng() % 1600, static_cast<uint8_t>(rng()));
        peer.send(frame);
        BACNET_ADDRESS src{};
        const uint16_t len = pump(&src, 100);
        ASSERT_LE(len, sizeof buf_);
        src.source_net = BACNET_PORT_BIP;
        if (len > 0) npdu_handler_ext(&src, buf_, len);
        bacnet_queue_init();
    }
    testing::internal::GetCapturedStdout();
    // Looped-back re-broadcasts may still wait; then it is still a working BBMD.
    for (int i = 0; i < 10000 && own_socket_pending(); ++i) pump(nullptr, 0);
    Station after(segment_);
    after.send(register_fd(60));
    pump();
    EXPECT_EQ(after.receive(), result(0));
}

TEST_F(Bvlc, FramesSentAreWellFormedForWireshark)
{
    if (!klx::test::wireshark_available()) GTEST_SKIP() << "tshark/text2pcap not installed";
    Station peer(segment_), fd(segment_);
    std::vector<klx::test::Frame> frames;
    auto collect = [&](const Station& p) {
        auto f = p.receive();
        ASSERT_TRUE(f);
        frames.push_back(*f);
    };
    fd.send(register_fd(60));
    pump();
    collect(fd);                                                     // Result
    peer.send(bvlc(1, {10, 0, 0, 1, 0xBA, 0xC0, 255, 255, 255, 255}));
    pump();
    collect(peer);                                                   // Result
    peer.send(bvlc(2));
    pump();
    collect(peer);                                                   // Read-BDT-Ack
    peer.send(bvlc(6));
    pump();
    collect(peer);                                                   // Read-FDT-Ack
    peer.send(bvlc(11, WHO_IS_NPDU));
    pump();
    collect(fd);                                                     // Forwarded-NPDU

    // A routed I-Am-Router-To-Network as the router sends it.
    int list[] = {5, 300, -1};
    BACNET_ADDRESS to{};
    to.mac_len = 6;
    memcpy(to.mac, peer.endpoint().data(), 6);
    bacnet_queue_init();
    // the queued message is checked below
    (void)Send_Network_Layer_Message(NETWORK_MESSAGE_I_AM_ROUTER_TO_NETWORK, &to, list);
    static _bcnet_queue_msg msg;
    ASSERT_GT(bacnet_queue_GetFromQueue(QUEUE_BIP_TX, &msg), 0);
    (void)bvlc_send_pdu(&msg.src, &msg.npdu_data, msg.data, msg.len);   // the peer checks what arrived
    collect(peer);

    const auto report = klx::test::wireshark_check_bip(frames);
    EXPECT_TRUE(report.ok) << report.problems;
}

TEST_F(Bvlc, MalformedDatagramsAreCountedByReasonAndAnswerNothing)
{
    const std::vector<drop_test::Case> cases = {
        {"empty", {}, "bvlc.short_frame"},
        {"three octets", {0x81, 0x0A, 0x00}, "bvlc.short_frame"},
        {"not BACnet/IP", {0x82, 0x0A, 0x00, 0x08, 0x01, 0x00, 0x10, 0x08}, "bvlc.bad_header"},
        {"length below the header", {0x81, 0x0A, 0x00, 0x03, 0x01, 0x00, 0x10, 0x08}, "bvlc.bad_length"},
        {"length past the datagram", {0x81, 0x0A, 0x00, 0x09, 0x01, 0x00, 0x10, 0x08}, "bvlc.bad_length"},
        {"unknown function", bvlc(0x0C, WHO_IS_NPDU), "bvlc.unknown_function"},
        {"Forwarded-NPDU without origin", bvlc(4, {10, 0, 0, 9, 0xBA}), "bvlc.short_frame"},
        {"Result without code", bvlc(0, {0}), "bvlc.short_frame"},
    };
    Station peer(segment_);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        link_drops_init();
        peer.send(c.input);
        EXPECT_EQ(pump(), 0);
        EXPECT_EQ(drop_test::counted(), (drop_test::Counts{{c.counter, 1}}));
        EXPECT_FALSE(peer.receive());
    }

    // Answers to requests never sent and good requests are not malformed input.
    link_drops_init();
    for (const Bytes& good : {bvlc(3), bvlc(7), register_fd(60), bvlc(10, WHO_IS_NPDU)}) {
        peer.send(good);
        pump();
    }
    EXPECT_TRUE(drop_test::counted().empty());
}

}  // namespace
