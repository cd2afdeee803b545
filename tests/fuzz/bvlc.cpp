// BACnet/IP receive path as the UDP manager runs it: one datagram from a
// sender through the BVLC and BBMD functions (BDT writes and reads, foreign
// device registration, distribution of broadcasts, forwarded NPDUs), and the
// NPDU left over handed to the network layer. Every frame the device sends
// must be a complete BVLC frame.
//
// Input: one flag octet (bit 0 NAT on), then datagrams, each a sender octet
// (0 the device itself, else 10.0.0.<n & 0x7F>, port 0xBAC0 or 0xBAC1 by the
// top bit), a seconds octet (time passing before it arrives), a 2-octet
// big-endian length and that many octets (the last one takes what is left).

#include <arpa/inet.h>

#include <algorithm>
#include <vector>

#include "net/bacnet_msg_queue.h"
#include "net/bip.h"
#include "net/bvlc.h"
#include "net/npdu.h"
#include "common/fuzz_check.h"
#include "common/fuzz_device.h"

namespace {

constexpr std::uint8_t kBvllType = 0x81;
constexpr std::uint8_t kLastFunction = 11;   // Original-Broadcast-NPDU

// Frames the device sends, kept instead of going to a socket.
std::vector<std::vector<std::uint8_t>> sent;

int keep_frame(const std::uint8_t* frame, unsigned length, const sockaddr_in*)
{
    sent.emplace_back(frame, frame + length);
    return static_cast<int>(length);
}

void check_sent()
{
    for (const auto& f : sent) {
        FUZZ_CHECK(f.size() >= 4 && f.size() <= 10u + MAX_NPDU);
        FUZZ_CHECK(f[0] == kBvllType && f[1] <= kLastFunction);
        FUZZ_CHECK((static_cast<std::size_t>(f[2]) << 8 | f[3]) == f.size());
        if (f[1] == BVLC_FORWARDED_NPDU) FUZZ_CHECK(f.size() >= 10);
        if (f[1] == BVLC_RESULT) FUZZ_CHECK(f.size() == 6);
    }
    sent.clear();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 1 || size > 16384) return 0;
    fuzz::reset_device(BACTASK_MODE_APPLESS);
    bvlc_init_tables();
    bvlc_set_output(keep_frame);
    sent.clear();
    fuzz::Reader in(data, size);
    if (in.byte() & 1) {
        in_addr global{};
        global.s_addr = inet_addr("192.0.2.10");
        bvlc_set_global_address_for_nat(&global);
    }

    for (int n = 0; !in.empty() && n < 16; ++n) {
        const std::uint8_t who = in.byte();
        fuzz::clock().advance_ms(static_cast<std::uint64_t>(in.byte()) * 1000);
        const std::size_t len = in.u16();
        const auto bytes = in.take(len);
        sockaddr_in sender{};
        sender.sin_family = AF_INET;
        sender.sin_addr.s_addr = bip_get_addr();
        sender.sin_port = bip_get_port();
        if (who != 0) {
            sender.sin_addr.s_addr = htonl(0x0A000000u | (who & 0x7Fu));
            sender.sin_port = htons(static_cast<std::uint16_t>((who & 0x80) ? 0xBAC1 : 0xBAC0));
        }
        // The buffer the UDP thread reads into: a longer datagram is cut, as UDP does.
        static _bcnet_queue_msg msg;
        const std::size_t received = std::min(bytes.size(), sizeof msg.data);
        std::copy_n(bytes.begin(), received, msg.data);

        BACNET_ADDRESS src{};
        const std::uint16_t got = bvlc_input(msg.data, static_cast<std::uint16_t>(received), &sender, &src);
        FUZZ_CHECK(got <= received);
        if (got > 0) {
            FUZZ_CHECK(src.mac_len == 6);
            src.source_net = BACNET_PORT_BIP;
            npdu_handler_ext(&src, msg.data, got);
        }
        check_sent();
        fuzz::drain_queues();
    }
    return 0;
}
