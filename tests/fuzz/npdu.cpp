// Network layer and router: NPDUs as the data-link threads hand them in
// (from the BACnet/IP or the MS/TP port), decoded, delivered locally and/or
// forwarded, network-layer messages answered and learnt into the routing
// table. Everything queued must decode, and the routing table must only hold
// real networks.
//
// Input: an optional 0xFF octet switching the router's further network
// messages on (network_port: Initialize-Routing-Table, Reject-, Router-Busy/
// Available-, What-Is-Network-Number ...), then NPDUs, each one octet
// choosing the port and sender (bit 0 MS/TP, the rest the sender's address),
// a 2-octet big-endian length and that many octets (the last one takes what
// is left).

#include <cstring>
#include <vector>

#include "net/bacnet_msg_queue.h"
#include "net/npdu.h"
#include "net/router_messages.h"
#include "common/fuzz_check.h"
#include "common/fuzz_device.h"

namespace {

BACNET_ADDRESS sender(std::uint8_t pick)
{
    BACNET_ADDRESS a{};
    if (pick & 1) {
        a.mac_len = 1;
        a.mac[0] = static_cast<std::uint8_t>(pick >> 1);   // 0..127
        a.source_net = BACNET_PORT_MSTP;
    } else {
        const std::uint8_t mac[6] = {10, 0, 0, static_cast<std::uint8_t>(pick >> 1), 0xBA, 0xC0};
        a.mac_len = 6;
        std::memcpy(a.mac, mac, 6);
        a.source_net = BACNET_PORT_BIP;
    }
    return a;
}

void check_queued()
{
    static _bcnet_queue_msg msg;
    for (int q : {QUEUE_BIP_TX, QUEUE_MSTP_TX}) {
        while (bacnet_queue_GetFromQueue(q, &msg) > 0) {
            FUZZ_CHECK(msg.len <= static_cast<std::uint32_t>(MAX_NPDU));
            FUZZ_CHECK(msg.dest_mask == (q == QUEUE_BIP_TX ? QUEUE_MEDIUM_BIP : QUEUE_MEDIUM_MSTP));
            BACNET_ADDRESS dest{};
            BACNET_ADDRESS src{};
            BACNET_NPDU_DATA data{};
            FUZZ_CHECK(npdu_decode(msg.data, msg.len, &dest, &src, &data) >= 0);
            FUZZ_CHECK(data.protocol_version == NPDU_PROTOCOL_VERSION);
            // What is forwarded has used up one hop and still has one left.
            if (dest.net != 0) FUZZ_CHECK(data.hop_count >= 1);
        }
    }
    fuzz::drain_queues();
    for (int i = 0; i < MAX_ROUTER_ENTRIES; ++i) {
        std::uint64_t seen = 0;
        const BACNET_ADDRESS* r = Router_Get(i, &seen);
        if (r != nullptr) FUZZ_CHECK(r->net != 0);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 1 || size > 8192) return 0;
    fuzz::reset_device(BACTASK_MODE_APPLESS);
    const bool network_port = data[0] == 0xFF;
    conf_change([network_port](BOARD_CONFIGURATION& c) { c.bacnet_conf.extensions.network_port = network_port; });
    fuzz::Reader in(data + (network_port ? 1 : 0), size - (network_port ? 1 : 0));
    for (int n = 0; !in.empty() && n < 16; ++n) {
        BACNET_ADDRESS src = sender(in.byte());
        const std::size_t len = in.u16();
        const auto bytes = in.take(len);
        std::vector<std::uint8_t> npdu(bytes.begin(), bytes.end());   // exact size: overreads are caught
        npdu_handler_ext(&src, npdu.data(), static_cast<std::uint16_t>(npdu.size()));
        fuzz::clock().advance_ms(1000);
        router_messages_tick();
        check_queued();
    }
    return 0;
}
