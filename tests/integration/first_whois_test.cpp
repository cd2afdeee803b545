// A workstation asks Who-Is as soon as a controller boots: every request the
// controller's socket took in is answered, however early it came and from
// whichever UDP port it was sent.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <algorithm>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "services/whois.h"
#include "controller_fixture.h"

namespace {

using namespace klxtest;
using namespace std::chrono_literals;

// Whether an IPv4 UDP socket is bound to `port`, read from the kernel's table:
// a probing bind could take the port from the controller.
bool udp_port_bound(std::uint16_t port)
{
    char wanted[8];
    std::snprintf(wanted, sizeof wanted, "%04X", port);
    std::ifstream table("/proc/net/udp");
    std::string line;
    std::getline(table, line);   // header
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local;
        fields >> slot >> local;
        if (local.size() > 5 && local.substr(local.size() - 4) == wanted)
            return true;
    }
    return false;
}

BacBytes who_is_apdu()
{
    std::uint8_t apdu[16];
    return BacBytes(apdu, apdu + whois_encode_apdu(apdu, -1, -1));
}

// I-Ams that reach the client until `expected` came or the deadline passed.
int count_i_ams(BacnetClient& client, int expected, std::chrono::milliseconds wait)
{
    int count = 0;
    const auto deadline = std::chrono::steady_clock::now() + wait;
    BacMessage m;
    while (count < expected && std::chrono::steady_clock::now() < deadline) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (!client.receive_message(static_cast<int>(std::max<long long>(left.count(), 1)), &m))
            continue;
        if (!m.network_message && m.apdu.size() >= 2 && m.apdu[0] == PDU_TYPE_UNCONFIRMED_SERVICE_REQUEST &&
            m.apdu[1] == SERVICE_UNCONFIRMED_I_AM)
            ++count;
    }
    return count;
}

class FirstWhoIs : public ControllerProcess {};

// The link used to start before the service handlers were installed: what it
// took in during that time found no handler and went unanswered.
TEST_F(FirstWhoIs, WhoIsTakenInBeforeTheHandlersWereInstalledIsAnswered)
{
    constexpr int kRequests = 10;   // well inside the receive queue
    launch("", test_program("engine_smoke.qil"));
    ASSERT_TRUE(client_.open("127.0.0.1", port_));
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!udp_port_bound(port_) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(200us);
    ASSERT_TRUE(udp_port_bound(port_)) << proc_.output() << proc_.errors();
    const BacBytes apdu = who_is_apdu();
    for (int i = 0; i < kRequests; ++i)
        client_.send_apdu(apdu, false);
    ASSERT_TRUE(proc_.wait_for_output(kBacnetStarted, 20s)) << proc_.output() << proc_.errors();
    // Each request is answered by one I-Am to the client's port.
    EXPECT_EQ(count_i_ams(client_, kRequests, 10s), kRequests);
}

// The requester's port was replaced by the configured one when either of its
// bytes was zero, so that a client on such a port never heard an answer.
TEST_F(FirstWhoIs, WhoIsFromAPortWithAZeroByteIsAnswered)
{
    start("", test_program("engine_smoke.qil"));
    // Some port n * 256 in the ephemeral range is free.
    std::unique_ptr<BacnetClient> client;
    for (std::uint16_t port = 0x8000; port < 0xE000 && client == nullptr; port += 0x100) {
        client = std::make_unique<BacnetClient>();
        if (!client->open("127.0.0.1", port_, port))
            client.reset();
    }
    ASSERT_NE(client, nullptr);
    EXPECT_EQ(client->who_is(-1, -1, 2000).size(), 1u) << "client port " << client->local_port();
}

}  // namespace
