// BVLC as BBMD over real UDP sockets on loopback: BDT, FDT, forwarding, sends,
// and hostile datagrams.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <random>

#include "comm/bip.h"
#include "comm/bvlc.h"
#include "comm/apdu.h"
#include "comm/npdu.h"
#include "comm/router.h"
#include "settings/configuration.h"
#include "support/fake_clock.h"
#include "support/process_runner.h"
#include "support/wireshark.h"
#include "unit/comm/bip_peer.h"

namespace {

using namespace bip_test;

// NPDU used as the payload wherever something is forwarded; the tests compare it byte for byte
// after it has passed through.
const Bytes WHO_IS_NPDU = {0x01, 0x20, 0xFF, 0xFF, 0x00, 0xFF, 0x10, 0x08};

// Each test runs against the device's own B/IP socket, bound to loopback on a free port, with
// empty BDT and FDT, inside a temporary working directory.
class Bvlc : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Switches into the temp dir, so the BDT file and configuration.json written by saves land
        // there and are removed with it.
        old_cwd_ = std::filesystem::current_path();
        std::filesystem::current_path(dir_.path());
        // NAT forwarding starts off; only the send test turns it on, and it turns it off again.
        conf_getStruct()->bacnet_conf.nat_forward_enable = 0;
        port_ = free_udp_port();
        // bip_set_port takes network byte order, hence htons.
        bip_set_port(htons(port_));
        ASSERT_TRUE(bip_init("lo"));
        ASSERT_EQ(bip_get_addr(), htonl(INADDR_LOOPBACK));
        bvlc_init_tables();
        // Registers the callbacks that keep the BDT and the configuration in step; TearDown
        // unregisters them.
        conf_set_bdt_sync(bvlc_bdt_load_conf, table_to_bbmd);
        npdu_set_apdu_handler(apdu_handler);
        bacnet_queue_init();
    }
    void TearDown() override
    {
        bip_cleanup();
        conf_set_bdt_sync(nullptr, nullptr);
        bvlc_init_tables();
        // The working directory is restored last, before dir_ is destroyed and removes the temp
        // dir.
        std::filesystem::current_path(old_cwd_);
    }

    // One datagram through the BVLC layer.
    uint16_t pump(BACNET_ADDRESS* src = nullptr, int timeout_ms = 1000)
    {
        BACNET_ADDRESS s{};
        // Returns the NPDU length written to buf_; it is 0 when the datagram was answered inside
        // BVLC, as the table and registration tests expect.
        return bvlc_receive(src != nullptr ? src : &s, buf_, sizeof buf_, static_cast<unsigned>(timeout_ms));
    }
    // A raw datagram the device's own socket received (its broadcasts loop back).
    std::optional<Bytes> own_socket_receive()
    {
        // Reads the device socket directly, bypassing bvlc_receive, to see what the device itself
        // got; it waits up to 1 s and returns nullopt on timeout.
        pollfd pfd{bip_socket(), POLLIN, 0};
        if (poll(&pfd, 1, 1000) <= 0) return std::nullopt;
        Bytes b(2048);
        const ssize_t n = recv(bip_socket(), b.data(), b.size(), 0);
        // A failed recv gives an empty frame rather than nullopt.
        b.resize(n < 0 ? 0 : static_cast<size_t>(n));
        return b;
    }

    bool own_socket_pending()
    {
        pollfd pfd{bip_socket(), POLLIN, 0};
        // Zero timeout: only reports whether a datagram is already waiting.
        return poll(&pfd, 1, 0) > 0;
    }

    // BVLC-Result, function 0, with the code in two bytes, high byte first; 0x0010 gives 00 10.
    static Bytes result(uint16_t code) { return bvlc(0, {static_cast<uint8_t>(code >> 8), static_cast<uint8_t>(code)}); }
    // Register-Foreign-Device, function 5, with the TTL high byte first; 60 gives 00 3C.
    static Bytes register_fd(uint16_t ttl) { return bvlc(5, {static_cast<uint8_t>(ttl >> 8), static_cast<uint8_t>(ttl)}); }
    Bytes npdu_out(uint16_t len) const { return Bytes(buf_, buf_ + len); }

    klxtest::TempDir dir_;
    std::filesystem::path old_cwd_;
    uint16_t port_ = 0;
    // Receives the NPDU that each pump extracts; npdu_out copies its first len bytes.
    uint8_t buf_[MAX_NPDU];
};

TEST_F(Bvlc, WriteBdtThenReadBdtAndTheTableSurvivesARestart)
{
    Peer peer(port_);
    // Two entries and five stray bytes.
    const Bytes entries = {10, 0, 0, 1, 0xBA, 0xC0, 255, 255, 255, 255, 10, 0, 1, 1, 0xBA, 0xC1, 255, 255, 255, 0};
    // Each entry is 10 bytes (address, port, mask), so the five extra bytes do not form an entry;
    // the read-back below returns only the 20 entry bytes.
    Bytes data = entries;
    data.insert(data.end(), {1, 2, 3, 4, 5});
    peer.send(bvlc(1, data));
    // Write-BDT yields no NPDU; its answer is a success Result.
    EXPECT_EQ(pump(), 0);
    EXPECT_EQ(peer.receive(), result(0));

    BBMD_TABLE_ENTRY table[MAX_BBMD_ENTRIES];
    ASSERT_EQ(bvlc_get_bdt_local(table), 2);
    EXPECT_TRUE(table[1].keep_present);
    EXPECT_EQ(table[1].dest_port, htons(0xBAC1));
    EXPECT_EQ(table[1].broadcast_mask.s_addr, inet_addr("255.255.255.0"));
    // The saved file holds 128 slots of 16 bytes, 2048 in all, whatever the entry count.
    EXPECT_EQ(std::filesystem::file_size(BVLC_BDT_FILE), 2048u);

    // Read-BDT (function 2) is answered by function 3, carrying exactly the entries as written.
    peer.send(bvlc(2));
    EXPECT_EQ(pump(), 0);
    EXPECT_EQ(peer.receive(), bvlc(3, entries));

    // More than 128 entries: refused, table untouched.
    peer.send(bvlc(1, Bytes(129 * 10, 1)));
    EXPECT_EQ(pump(), 0);
    EXPECT_EQ(peer.receive(), result(0x0010));
    EXPECT_EQ(bvlc_get_bdt_local(nullptr), 2);

    // Clearing memory empties the table; restore then reads back the file saved by the Write-BDT.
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
    Peer peer(port_);
    const Bytes old_entry = {10, 0, 0, 1, 0xBA, 0xC0, 255, 255, 255, 255};
    const Bytes new_entry = {10, 0, 0, 2, 0xBA, 0xC0, 255, 255, 255, 255};
    // A directory where the save puts its temporary file makes that save fail.
    for (const char* blocked : {"BACnet_BDT_table.tmp", "configuration.json.tmp"}) {
        SCOPED_TRACE(blocked);
        // Each round starts from an empty table and stores old_entry with a successful save.
        bvlc_init_tables();
        // Stdout is captured so the save error message can be searched.
        testing::internal::CaptureStdout();
        peer.send(bvlc(1, old_entry));
        EXPECT_EQ(pump(), 0);
        ASSERT_EQ(peer.receive(), result(0));
        // The directory is created only after the first save, so only the second write fails.
        std::filesystem::create_directory(blocked);
        peer.send(bvlc(1, new_entry));
        EXPECT_EQ(pump(), 0);
        EXPECT_EQ(peer.receive(), result(0x0010));
        // Removed before the checks, so Read-BDT and the restore below run normally.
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
        // configuration.json must still name only the old address.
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
    // Writes a single 16-byte record instead of the 2048-byte table.
    fwrite(rec, 1, 16, f);
    fclose(f);
    bvlc_init_tables();
    EXPECT_FALSE(bvlc_bdt_restore_local());
    EXPECT_EQ(bvlc_get_bdt_local(nullptr), 0);
}

TEST_F(Bvlc, RegisteredForeignDeviceReceivesForwardedBroadcasts)
{
    Peer fd(port_), sender(port_);
    // TTL of 60 s.
    fd.send(register_fd(60));
    EXPECT_EQ(pump(), 0);
    EXPECT_EQ(fd.receive(), result(0));

    // Broadcast (function 11) from a peer that is not registered: it is delivered locally with the
    // sender's 6-byte address and port as source, and sent on to the registered foreign device.
    sender.send(bvlc(11, WHO_IS_NPDU));
    BACNET_ADDRESS src{};
    const uint16_t len = pump(&src);
    EXPECT_EQ(npdu_out(len), WHO_IS_NPDU);
    EXPECT_EQ(src.mac_len, 6);
    EXPECT_EQ(Bytes(src.mac, src.mac + 6), sender.endpoint());

    // Forwarded-NPDU (function 4) carries the original sender's address and port ahead of the
    // NPDU.
    Bytes forwarded = sender.endpoint();
    forwarded.insert(forwarded.end(), WHO_IS_NPDU.begin(), WHO_IS_NPDU.end());
    EXPECT_EQ(fd.receive(), bvlc(4, forwarded));
    // The sender is not a foreign device and gets no copy of its own broadcast.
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
    Peer fd(port_);
    // The empty body and the one-byte body both lack the two TTL bytes.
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
    // FakeClock lets the test move time forward without waiting; the FDT entries age by it.
    FakeClock clock;
    Peer fd(port_), sender(port_);
    fd.send(register_fd(10));
    pump();
    ASSERT_EQ(fd.receive(), result(0));

    clock.advance_ms(40'000);   // exactly TTL + 30 s: still there
    sender.send(bvlc(11, WHO_IS_NPDU));
    pump();
    EXPECT_TRUE(fd.receive());

    // One ms past 40,000 (TTL 10 s plus 30 s grace) the entry is gone: nothing is forwarded, and
    // the Read-FDT ack has no rows.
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
    // Delete-FDT-Entry (function 8) with the 6-byte address: success while the entry exists, NAK
    // once it has been removed.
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
    Peer fd1(port_), fd2(port_);
    fd1.send(bvlc(9, WHO_IS_NPDU));
    EXPECT_EQ(pump(), 0);
    EXPECT_EQ(fd1.receive(), result(0x0060));

    for (Peer* p : {&fd1, &fd2}) {
        p->send(register_fd(60));
        pump();
        ASSERT_EQ(p->receive(), result(0));
    }
    // Once registered, fd1's broadcast is delivered locally with fd1 as source and forwarded to
    // fd2, never back to fd1.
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
    Peer peer(port_);
    // The peer goes into the BDT at its loopback port, with a full mask.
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
    // The source reported is the one in the body, not the peer that sent the datagram.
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
        me.sin_port = htons(port_);
        const Bytes frame = bvlc(function, WHO_IS_NPDU);
        // Sent from the device's own socket, so the source address and port are its own; pump must
        // return 0 in both cases.
        sendto(bip_socket(), frame.data(), frame.size(), 0, reinterpret_cast<sockaddr*>(&me), sizeof me);
        EXPECT_EQ(pump(), 0);
    }
}

TEST_F(Bvlc, SendChoosesFunctionAndDestination)
{
    Peer peer(port_), nat(port_);
    const Bytes pdu = {0x01, 0x00, 0x10, 0x08};
    // Each call sends a fresh copy of pdu and returns the bytes sent: a 4-byte BVLC header plus
    // the 4-byte PDU gives 8.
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
    // MAC bytes 4 and 5 hold the port; here they are the peer's port.
    memcpy(bcast.mac + 4, peer.endpoint().data() + 4, 2);
    EXPECT_EQ(send(bcast), 8);
    EXPECT_EQ(peer.receive(), bvlc(11, pdu));
    // With a zero port the broadcast goes to the configured port, the device's own, so it comes
    // back on its own socket.
    bcast.mac[4] = bcast.mac[5] = 0;
    EXPECT_EQ(send(bcast), 8);
    EXPECT_EQ(own_socket_receive(), bvlc(11, pdu));

    BACNET_ADDRESS mstp{};
    // A one-byte MAC is not a B/IP address, and the send returns -1.
    mstp.mac_len = 1;
    EXPECT_EQ(send(mstp), -1);

    // NAT forwarding: every PDU leaves a second time, to the NAT site.
    auto& conf = conf_getStruct()->bacnet_conf;
    conf.nat_forward_enable = 1;
    strcpy(conf.nat_forward_site, "127.0.0.1");
    // nat_forward_port is stored in host order.
    conf.nat_forward_port = ntohs(nat.port_net());
    EXPECT_EQ(send(unicast), 8);
    EXPECT_EQ(peer.receive(), bvlc(10, pdu));
    EXPECT_EQ(nat.receive(), bvlc(10, pdu));
    conf.nat_forward_enable = 0;

    // With the socket closed, nothing is sent and 0 is returned.
    bip_cleanup();
    EXPECT_EQ(send(unicast), 0);
}

TEST_F(Bvlc, RandomAndTruncatedDatagramsNeverCrash)
{
    Peer peer(port_), fd(port_);
    fd.send(register_fd(600));
    pump();
    // A fixed seed gives the same 3000 frames on every run.
    std::mt19937 rng(714);
    const Bytes seeds[] = {bvlc(1, Bytes(25, 7)), bvlc(4, Bytes(12, 1)), bvlc(5, {0, 5}), bvlc(8, Bytes(6, 0)),
                           bvlc(9, WHO_IS_NPDU), bvlc(10, WHO_IS_NPDU), bvlc(11, WHO_IS_NPDU),
                           bvlc(10, {0x01, 0x80, 0x01, 0x00})};
    // Keeps the log output from malformed frames out of the test output.
    testing::internal::CaptureStdout();
    for (int i = 0; i < 3000; ++i) {
        Bytes frame = seeds[rng() % std::size(seeds)];
        switch (rng() % 4) {
        case 0: frame.resize(rng() % (frame.size() + 1)); break;                // truncated
        case 1: frame[rng() % frame.size()] = static_cast<uint8_t>(rng()); break;  // one byte flipped
        case 2: frame[2] = static_cast<uint8_t>(rng()); frame[3] = static_cast<uint8_t>(rng()); break;  // length
        default: for (auto& b : frame) b = static_cast<uint8_t>(rng()); break;  // noise
        }
        // One time in eight, up to 1599 random padding bytes are appended.
        if (rng() % 8 == 0) frame.resize(frame.size() + rng() % 1600, static_cast<uint8_t>(rng()));
        peer.send(frame);
        BACNET_ADDRESS src{};
        const uint16_t len = pump(&src, 100);
        // Whatever arrives, the extracted NPDU must fit in buf_.
        ASSERT_LE(len, sizeof buf_);
        // Any NPDU that comes through is handed to the network layer as coming from B/IP; the
        // queue is emptied on every round.
        src.source_net = BACNET_PORT_BIP;
        if (len > 0) npdu_handler_ext(&src, buf_, len);
        bacnet_queue_init();
    }
    testing::internal::GetCapturedStdout();
    // Looped-back re-broadcasts may still wait; then it is still a working BBMD.
    for (int i = 0; i < 10000 && own_socket_pending(); ++i) pump(nullptr, 0);
    // A new registration must still succeed after the flood.
    Peer after(port_);
    after.send(register_fd(60));
    pump();
    EXPECT_EQ(after.receive(), result(0));
}

TEST_F(Bvlc, FramesSentAreWellFormedForWireshark)
{
    if (!klx::test::wireshark_available()) GTEST_SKIP() << "tshark/text2pcap not installed";
    Peer peer(port_), fd(port_);
    std::vector<klx::test::Frame> frames;
    // Takes the next datagram the peer got; a failing ASSERT ends only this lambda call.
    auto collect = [&](const Peer& p) {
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
    // Router message for networks 5 and 300 (the list ends at -1). It goes to the queue; it is
    // then taken from QUEUE_BIP_TX and sent through bvlc_send_pdu.
    Send_Network_Layer_Message(NETWORK_MESSAGE_I_AM_ROUTER_TO_NETWORK, &to, list);
    static _bcnet_queue_msg msg;
    ASSERT_GT(bacnet_queue_GetFromQueue(QUEUE_BIP_TX, &msg), 0);
    bvlc_send_pdu(&msg.src, &msg.npdu_data, msg.data, msg.len);
    collect(peer);

    // The six captured datagrams are checked together.
    const auto report = klx::test::wireshark_check_bip(frames);
    EXPECT_TRUE(report.ok) << report.problems;
}

}  // namespace
