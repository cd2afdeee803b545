#pragma once

// BACnet/IP socket and interface addressing.

#include <net/if.h>
#include <netinet/in.h>

#include <cstdint>

#include "net/bacnet_address.h"

// Opens and binds the UDP socket on the set port for interface ifname ("eth0" when
// null) and reads its address and broadcast. Messages on failure; false then.
[[nodiscard]] bool bip_init(const char* ifname);
// Closes the socket.
void bip_cleanup();
// Reads the interface's address and broadcast (255.255.255.255 without a netmask).
void bip_set_interface(const char* ifname);
// ioctl helpers: request SIOCGIFADDR / SIOCGIFNETMASK. 0 on success, -1 on failure.
[[nodiscard]] int get_local_ifr_ioctl(const char* ifname, struct ifreq* ifr, int request);
[[nodiscard]] int get_local_address_ioctl(const char* ifname, struct in_addr* addr, int request);
// First IPv4 address of a host name or dotted text, network order; 0 when unknown.
uint32_t bip_getaddrbyname(const char* host_name);

void bip_set_socket(int sock_fd);
[[nodiscard]] int bip_socket();
void bip_set_addr(uint32_t net_address);          // network order
uint32_t bip_get_addr();
void bip_set_broadcast_addr(uint32_t net_address);  // network order
uint32_t bip_get_broadcast_addr();
// Subnet mask and default gateway of the interface as bip_set_interface found them (network order); 0 unknown.
uint32_t bip_get_netmask();
uint32_t bip_get_gateway();
void bip_set_port(uint16_t port);                 // network order
uint16_t bip_get_port();

void bip_get_my_address(BACNET_ADDRESS* my_address);
// Sets only mac_len and mac to the own address.
void bip_get_my_routed_address(BACNET_ADDRESS* my_address);
void bip_get_broadcast_address(BACNET_ADDRESS* dest);

// The socket half of the link. bip_receive takes one waiting datagram (never
// blocks): its byte count, -1 when none; from gets the sender. bip_send_datagram
// is the default output of the BVLC layer: bytes sent, 0 when the socket is closed.
[[nodiscard]] int bip_receive(uint8_t* buffer, uint16_t max_len, struct sockaddr_in* from);
[[nodiscard]] int bip_send_datagram(const uint8_t* frame, unsigned length, const struct sockaddr_in* to);

// Batches of the UDP thread: one system call for every datagram that is ready.
struct BIP_DATAGRAM {
    uint8_t* data;
    uint16_t size;              // room in data
    uint16_t len;               // bytes received
    struct sockaddr_in from;
};
// Takes up to count waiting datagrams (never blocks): how many, 0 when none.
// The system call's headers are kept for the batch of the last call: its
// buffers stay where they are while it is used again.
[[nodiscard]] int bip_receive_many(BIP_DATAGRAM* batch, unsigned count);
// Between hold and flush, what bip_send_datagram sends on this thread is kept
// and handed to the socket in order by the flush, in as few calls as it can.
// One thread at a time holds (the UDP thread). The flush returns the number of
// datagrams the socket refused.
void bip_send_hold();
int bip_send_flush();
// The next datagram this thread hands to bip_send_datagram carries one PDU of
// the port's statistics and is counted once: TX when the socket took it (a
// held one at the flush), INVALID when it did not. bip_count_end closes the
// send: a PDU that never reached the socket (no route, too long) is INVALID.
void bip_count_next_datagram();
void bip_count_end();

// Packs an IPv4 address and port (network order) into a 6-byte mac / back.
void bip_encode_mac(uint8_t* mac, uint32_t net_address, uint16_t port);
void bip_decode_mac(const uint8_t* mac, uint32_t* net_address, uint16_t* port);
