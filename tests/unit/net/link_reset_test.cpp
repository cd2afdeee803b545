// The tests' reset brings the links back to their start: what they hold open
// (the UDP socket, serial devices and their receivers) is closed, the tables
// and addresses are empty again.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>

#include "net/bip.h"
#include "net/bvlc.h"
#include "net/serial.h"
#include "net/uart.h"
#include "support/clean_state.h"
#include "support/mstp_bus.h"

namespace {

TEST(LinkReset, ClosesWhatTheLinksHoldAndEmptiesTheirTables)
{
    klx_test::ResetAll();
    klxtest::MstpBus bus;
    const int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    ASSERT_GE(sock, 0);
    bip_set_socket(sock);
    bip_set_addr(inet_addr("10.0.0.2"));
    bip_set_port(htons(47808));
    ASSERT_EQ(UartCreate(1, bus.device_path().c_str(), 0), 1);
    ASSERT_EQ(UartInit(1, 38400, 0, 1, 8), 0);
    ASSERT_EQ(UartIsConnected(1), 1);
    BBMD_TABLE_ENTRY peer{};
    peer.dest_address.s_addr = inet_addr("10.0.1.2");
    peer.dest_port = htons(47808);
    peer.broadcast_mask.s_addr = INADDR_BROADCAST;
    ASSERT_TRUE(bvlc_add_bdt_entry_local(&peer));

    klx_test::ResetAll();

    EXPECT_EQ(bip_socket(), -1);
    errno = 0;
    EXPECT_EQ(fcntl(sock, F_GETFD), -1) << "the socket is still open";
    EXPECT_EQ(errno, EBADF);
    EXPECT_EQ(bip_get_addr(), 0u);
    EXPECT_EQ(bip_get_port(), 0);
    EXPECT_EQ(UartIsConnected(1), 0);
    EXPECT_EQ(bvlc_get_bdt_local(nullptr), 0);
    // Every slot of the serial pool is free again (the receiver joined).
    std::array<serial_t*, SERIAL_MAX_PORTS> ports{};
    for (serial_t*& port : ports) {
        port = serial_create("unused");
        EXPECT_NE(port, nullptr);
    }
    for (serial_t* port : ports) serial_destroy(port);
}

}  // namespace
