/*
 * Checks that bsp_net_host_to_addr turns dotted text into four address bytes and that
 * bsp_net_getHostAddressByItfcName writes an interface's address as text, each returning 1 on
 * success and 0 for a null argument or, for the second, an unknown interface.
 */
#include <gtest/gtest.h>

#include "platform/netfunc.h"

#include <array>
#include <string>

namespace {

TEST(NetFunc, HostToAddr)
{
    struct Case {
        const char* text;
        std::array<uint8_t, 4> bytes;
    };
    const Case cases[] = {
        {"192.168.1.10", {192, 168, 1, 10}},
        {"255.255.255.0", {255, 255, 255, 0}},
        {"300.1.2.3", {44, 1, 2, 3}},          // low 8 bits, no range check
        {"10.0.0", {10, 0, 0, 0}},             // fewer fields: missing bytes 0
        {"10.1.", {10, 1, 0, 0}},
        {"", {0, 0, 0, 0}},
        {"1..2.3", {1, 0, 2, 3}},
        {"123456789012.7.8.9", {0x4E, 7, 8, 9}},  // field cut to 8 characters: 12345678 = 0xBC614E
        {"1.2.3.4.5", {1, 2, 3, 4}},
        {"a.b.c.d", {0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        // Prefilled with 0xAA so that a byte the call leaves unwritten shows up as a mismatch
        // instead of matching an expected 0 by chance.
        std::array<uint8_t, 4> addr{0xAA, 0xAA, 0xAA, 0xAA};
        ASSERT_EQ(bsp_net_host_to_addr(c.text, addr.data()), 1) << c.text;
        EXPECT_EQ(addr, c.bytes) << c.text;
    }
    std::array<uint8_t, 4> addr{};
    EXPECT_EQ(bsp_net_host_to_addr(nullptr, addr.data()), 0);
    EXPECT_EQ(bsp_net_host_to_addr("1.2.3.4", nullptr), 0);
}

TEST(NetFunc, HostAddressOfInterface)
{
    char host[BSP_NET_HOST_TEXT_SIZE] = {};
    // Expects the host running the tests to have a loopback interface named "lo".
    ASSERT_EQ(bsp_net_getHostAddressByItfcName("lo", host), 1);
    EXPECT_EQ(std::string(host), "127.0.0.1");
    EXPECT_EQ(bsp_net_getHostAddressByItfcName("no_such_if0", host), 0);
    EXPECT_EQ(bsp_net_getHostAddressByItfcName(nullptr, host), 0);
    EXPECT_EQ(bsp_net_getHostAddressByItfcName("lo", nullptr), 0);
}

}  // namespace
