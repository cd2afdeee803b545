// NPDU header encoding and decoding.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "net/npdu.h"

namespace {

// Builds an address with network number net and adr as its MAC, with len set to the MAC's size. An
// empty adr gives len 0, which the global-broadcast cases use with net 65535.
BACNET_ADDRESS remote(uint16_t net, std::vector<uint8_t> adr)
{
    BACNET_ADDRESS a{};
    a.net = net;
    a.len = static_cast<uint8_t>(adr.size());
    if (!adr.empty()) std::memcpy(a.adr, adr.data(), adr.size());
    return a;
}

// One header case: an optional destination and source, the control options, the network message
// type and vendor id, and the exact bytes the encoder must write for them.
struct RoundTrip {
    const char* name;
    bool has_dest;
    BACNET_ADDRESS dest;
    bool has_src;
    BACNET_ADDRESS src;
    bool network_message;
    uint8_t message_type;
    uint16_t vendor;
    bool expecting_reply;
    uint8_t priority;
    std::vector<uint8_t> wire;
};

TEST(Npdu, EncodeDecodeRoundTrips)
{
    // Each wire vector holds only the header, plus the type and vendor for network messages, with
    // no APDU. Its size is therefore exactly what encode must return and decode must consume.
    const std::vector<RoundTrip> cases = {
        {"local apdu", false, {}, false, {}, false, 0, 0, false, 0, {0x01, 0x00}},
        {"expecting reply, urgent", false, {}, false, {}, false, 0, 0, true, 1, {0x01, 0x05}},
        {"global broadcast", true, remote(65535, {}), false, {}, false, 0, 0, false, 0,
         {0x01, 0x20, 0xFF, 0xFF, 0x00, 0xFF}},
        {"dnet+dadr mstp", true, remote(5, {12}), false, {}, false, 0, 0, true, 0,
         {0x01, 0x24, 0x00, 0x05, 0x01, 0x0C, 0xFF}},
        {"snet+sadr ip", false, {}, true, remote(20, {127, 0, 0, 1, 0xBA, 0xC0}), false, 0, 0, false, 0,
         {0x01, 0x08, 0x00, 0x14, 0x06, 127, 0, 0, 1, 0xBA, 0xC0}},
        {"both", true, remote(7, {1, 2}), true, remote(9, {3}), false, 0, 0, false, 3,
         {0x01, 0x2B, 0x00, 0x07, 0x02, 1, 2, 0x00, 0x09, 0x01, 3, 0xFF}},
        {"who-is-router", false, {}, false, {}, true, 0, 0, false, 0, {0x01, 0x80, 0x00}},
        {"vendor message", true, remote(65535, {}), false, {}, true, 0x85, 0x0102, false, 0,
         {0x01, 0xA0, 0xFF, 0xFF, 0x00, 0xFF, 0x85, 0x01, 0x02}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        BACNET_NPDU_DATA data{};
        // The network-message fields are set after this call, so the encoder sees the case's
        // values and not whatever the call left in them.
        npdu_encode_npdu_data(&data, c.expecting_reply, static_cast<BACNET_MESSAGE_PRIORITY>(c.priority));
        data.network_layer_message = c.network_message;
        data.network_message_type = static_cast<BACNET_NETWORK_MESSAGE_TYPE>(c.message_type);
        data.vendor_id = c.vendor;
        uint8_t buf[64];
        // A null pointer means no destination or no source. The result is the number of bytes
        // written, or -1 when they do not fit.
        const int len = npdu_encode_pdu(buf, sizeof buf, c.has_dest ? &c.dest : nullptr,
                                        c.has_src ? &c.src : nullptr, &data);
        ASSERT_EQ(len, static_cast<int>(c.wire.size()));
        EXPECT_EQ(std::vector<uint8_t>(buf, buf + len), c.wire);

        BACNET_ADDRESS dest{}, src{};
        BACNET_NPDU_DATA back{};
        // Decoding the encoder's bytes must consume exactly the bytes the encoder wrote.
        ASSERT_EQ(npdu_decode(c.wire.data(), static_cast<unsigned>(c.wire.size()), &dest, &src, &back), len);
        EXPECT_EQ(dest.net, c.has_dest ? c.dest.net : 0);
        EXPECT_EQ(dest.len, c.has_dest ? c.dest.len : 0);
        // Without a destination, dest.len is 0, so memcmp compares no bytes against the
        // zero-initialised c.dest.
        EXPECT_EQ(0, std::memcmp(dest.adr, c.dest.adr, dest.len));
        EXPECT_EQ(src.net, c.has_src ? c.src.net : 0);
        EXPECT_EQ(0, std::memcmp(src.adr, c.src.adr, src.len));
        EXPECT_EQ(back.network_layer_message, c.network_message);
        EXPECT_EQ(back.data_expecting_reply, c.expecting_reply);
        EXPECT_EQ(back.priority, c.priority);
        // The hop count is checked only when a destination is present. In those cases the decoder
        // must read back 255.
        if (c.has_dest) { EXPECT_EQ(back.hop_count, 255); }
        if (c.network_message) { EXPECT_EQ(back.network_message_type, c.message_type); }
        // The vendor id is compared only for message types from 0x80 upward. For lower types it is
        // left unchecked.
        if (c.message_type >= 0x80) { EXPECT_EQ(back.vendor_id, c.vendor); }
    }
}

// Every case is either cut short or contradicts itself, and decode returns -1 for all of them.
TEST(Npdu, MalformedHeadersAreRejected)
{
    const std::vector<std::pair<const char*, std::vector<uint8_t>>> cases = {
        {"empty", {}},
        {"version only", {0x01}},
        {"dnet cut", {0x01, 0x20, 0x00}},
        {"dadr cut", {0x01, 0x20, 0x00, 0x05, 0x03, 1, 2}},
        {"dlen too long", {0x01, 0x20, 0x00, 0x05, 0x08, 1, 2, 3, 4, 5, 6, 7, 8, 0xFF}},
        {"dnet zero", {0x01, 0x20, 0x00, 0x00, 0x00, 0xFF}},
        {"hop count missing", {0x01, 0x20, 0xFF, 0xFF, 0x00}},
        {"slen zero", {0x01, 0x08, 0x00, 0x05, 0x00}},
        {"snet broadcast", {0x01, 0x08, 0xFF, 0xFF, 0x01, 0x05}},
        {"sadr cut", {0x01, 0x08, 0x00, 0x05, 0x06, 1, 2, 3}},
        {"message type missing", {0x01, 0x80}},
        {"vendor id cut", {0x01, 0x80, 0x90, 0x01}},
    };
    for (const auto& [name, wire] : cases) {
        SCOPED_TRACE(name);
        BACNET_ADDRESS dest{}, src{};
        BACNET_NPDU_DATA data{};
        EXPECT_EQ(npdu_decode(wire.data(), static_cast<unsigned>(wire.size()), &dest, &src, &data), -1);
        // The handler takes the same input without touching anything beyond it.
        std::vector<uint8_t> copy = wire;
        BACNET_ADDRESS from{};
        from.source_net = BACNET_PORT_BIP;
        // The handler gets a copy of exactly the input's size, tagged as arriving on the BACnet/IP
        // port. Any read beyond the input would fall outside that allocation.
        npdu_handler_ext(&from, copy.data(), static_cast<uint16_t>(copy.size()));
    }
}

TEST(Npdu, EncodeRefusesASmallBuffer)
{
    BACNET_NPDU_DATA data{};
    npdu_encode_npdu_data(&data, false, MESSAGE_PRIORITY_NORMAL);
    const BACNET_ADDRESS dest = remote(5, {1, 2, 3, 4, 5, 6});
    uint8_t buf[12];
    // With a 6-octet destination MAC the header needs 12 bytes, so 11 is refused with -1 while 12
    // encodes fully.
    EXPECT_EQ(npdu_encode_pdu(buf, 11, &dest, nullptr, &data), -1);
    EXPECT_EQ(npdu_encode_pdu(buf, 12, &dest, nullptr, &data), 12);
}

TEST(Npdu, BroadcastUnconfirmedCheck)
{
    const std::vector<std::pair<std::vector<uint8_t>, int>> cases = {
        {{0x01, 0x20, 0xFF, 0xFF, 0x00, 0xFF, 0x10, 0x08}, 1},   // global Who-Is
        {{0x01, 0x00, 0x10, 0x08}, 0},                           // local only
        {{0x01, 0x24, 0xFF, 0xFF, 0x00, 0xFF, 0x00, 0x05}, 0},   // confirmed request
        {{0x01, 0xA0, 0xFF, 0xFF, 0x00, 0xFF, 0x00}, 0},         // network message
        {{0x02, 0x20, 0xFF, 0xFF, 0x00, 0xFF, 0x10, 0x08}, 0},   // other version
        {{0x01, 0x20, 0xFF, 0xFF, 0x00, 0xFF}, 0},               // no APDU
    };
    // Only the first case gives 1. Each other case differs from it in the one respect its comment
    // names.
    for (const auto& [wire, expected] : cases)
        EXPECT_EQ(npdu_check_broadcast_unconfirmed(nullptr, wire.data(), static_cast<uint16_t>(wire.size())),
                  expected);
}

}  // namespace

namespace {
// Holds the APDU that the installed handler last received. It is cleared before each pass.
std::vector<uint8_t> g_handed_up;
void record_apdu(BACNET_ADDRESS*, uint8_t* apdu, uint16_t apdu_len) { g_handed_up.assign(apdu, apdu + apdu_len); }
}  // namespace

// The APDU layer sits above; a local APDU reaches whatever the start-up installed, and
// nothing (no crash) before that.
TEST(Npdu, LocalApduGoesToTheInstalledHandler)
{
    const std::vector<uint8_t> who_is = {0x01, 0x00, 0x10, 0x08};
    // The pass without a handler comes first: the same PDU must reach nothing and leave
    // g_handed_up empty.
    for (const bool installed : {false, true}) {
        SCOPED_TRACE(installed);
        g_handed_up.clear();
        npdu_set_apdu_handler(installed ? record_apdu : nullptr);
        std::vector<uint8_t> copy = who_is;
        BACNET_ADDRESS from{};
        from.source_net = BACNET_PORT_BIP;
        npdu_handler_ext(&from, copy.data(), static_cast<uint16_t>(copy.size()));
        // With a handler installed, it receives the bytes that follow the two-byte local header.
        EXPECT_EQ(g_handed_up, installed ? std::vector<uint8_t>({0x10, 0x08}) : std::vector<uint8_t>{});
    }
    // Cleared so that later tests start with no handler installed.
    npdu_set_apdu_handler(nullptr);
}
