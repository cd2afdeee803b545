// Faults the network fuzz targets found, each replayed from the input that
// showed it, so that they stay fixed.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstring>
#include <vector>

#include "net/bacnet_msg_queue.h"
#include "net/bip.h"
#include "services/apdu.h"
#include "net/npdu.h"
#include "net/router.h"
#include "settings/device_params.h"
#include "support/clean_state.h"

namespace {

using Bytes = std::vector<uint8_t>;

class FuzzFindings : public klx_test::CleanStateTest {
protected:
    void SetUp() override
    {
        CleanStateTest::SetUp();
        (void)dSetGeneralDataField(&_GEN_DEFS::ip_net, 20, ParamsSave::none);   // set-up; the test checks behaviour
        (void)dSetGeneralDataField(&_GEN_DEFS::mstp_net, 2000, ParamsSave::none);   // set-up; the test checks behaviour
        bip_set_addr(inet_addr("10.0.0.2"));
        bip_set_broadcast_addr(inet_addr("10.0.0.255"));
        bip_set_port(htons(47808));
        npdu_set_apdu_handler(apdu_handler);
    }

    static BACNET_ADDRESS from_bip(uint8_t host)
    {
        BACNET_ADDRESS a{};
        a.mac_len = 6;
        const uint8_t mac[6] = {10, 0, 0, host, 0xBA, 0xC0};
        std::memcpy(a.mac, mac, 6);
        a.source_net = BACNET_PORT_BIP;
        return a;
    }
    static BACNET_ADDRESS from_mstp(uint8_t mac)
    {
        BACNET_ADDRESS a{};
        a.mac_len = 1;
        a.mac[0] = mac;
        a.source_net = BACNET_PORT_MSTP;
        return a;
    }
    static void receive(BACNET_ADDRESS src, Bytes npdu)
    {
        npdu_handler_ext(&src, npdu.data(), static_cast<uint16_t>(npdu.size()));
    }
    // Hop counts of the NPDUs queued for BACnet/IP that carry a DNET.
    static std::vector<int> forwarded_hops()
    {
        std::vector<int> hops;
        static _bcnet_queue_msg msg;
        while (bacnet_queue_GetFromQueue(QUEUE_BIP_TX, &msg) > 0) {
            BACNET_ADDRESS dest{};
            BACNET_NPDU_DATA data{};
            if (npdu_decode(msg.data, msg.len, &dest, nullptr, &data) >= 0 && dest.net != 0)
                hops.push_back(data.hop_count);
        }
        return hops;
    }
};

// A network-layer message for a remote network was forwarded whatever its hop
// count (0 included) and without using up a hop, so it could circle between
// routers for ever. It now follows the rule of APDUs.
TEST_F(FuzzFindings, NetworkMessageForwardedWithoutHopsLeft)
{
    // The router to network 77 is 10.0.0.9.
    receive(from_bip(9), {0x01, 0x80, 0x01, 0x00, 77});
    for (const auto& [hop, forwarded] : {std::pair{0, -1}, {1, -1}, {2, 1}, {255, 254}}) {
        // Who-Is-Router-To-Network 9 from MS/TP, DNET 77, the given hop count.
        receive(from_mstp(12), {0x01, 0xA0, 0x00, 77, 0x00, static_cast<uint8_t>(hop), 0x00, 0x00, 0x09});
        const auto hops = forwarded_hops();
        if (forwarded < 0) {
            EXPECT_TRUE(hops.empty()) << "hop count " << hop;
        } else {
            ASSERT_EQ(hops.size(), 1u) << "hop count " << hop;
            EXPECT_EQ(hops[0], forwarded);
        }
    }
}

}  // namespace
