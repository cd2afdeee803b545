/*
 * Keeps the BACnet/IP socket descriptor, local address, broadcast address and UDP port in
 * file-scope variables that are set and read through accessors. It also packs an address and port
 * into the six-byte MAC that BACnet addresses carry. The local and broadcast address builders read
 * that stored state, so the setters must run before them.
 */
#include "comm/bip.h"

#include <cstring>

namespace {
int BIP_Socket = -1;
uint32_t BIP_Address = 0;
uint32_t BIP_Broadcast_Address = 0;
uint16_t BIP_Port = 0;
}  // namespace

bool bip_init(const char*) { return false; }
void bip_cleanup() {}
void bip_set_interface(const char*) {}
int get_local_ifr_ioctl(const char*, struct ifreq*, int) { return -1; }
int get_local_address_ioctl(const char*, struct in_addr*, int) { return -1; }
uint32_t bip_getaddrbyname(const char*) { return 0; }

void bip_set_socket(int sock_fd) { BIP_Socket = sock_fd; }
int bip_socket() { return BIP_Socket; }
void bip_set_addr(uint32_t net_address) { BIP_Address = net_address; }
uint32_t bip_get_addr() { return BIP_Address; }
void bip_set_broadcast_addr(uint32_t net_address) { BIP_Broadcast_Address = net_address; }
uint32_t bip_get_broadcast_addr() { return BIP_Broadcast_Address; }
void bip_set_port(uint16_t port) { BIP_Port = port; }
uint16_t bip_get_port() { return BIP_Port; }

// Bytes are copied in the host memory order of the two values: the MAC holds them as the caller
// keeps them, and bip_decode_mac undoes it exactly.
void bip_encode_mac(uint8_t* mac, uint32_t net_address, uint16_t port) {
    std::memcpy(mac, &net_address, 4);
    std::memcpy(mac + 4, &port, 2);
}

void bip_decode_mac(const uint8_t* mac, uint32_t* net_address, uint16_t* port) {
    if (net_address != nullptr) std::memcpy(net_address, mac, 4);
    if (port != nullptr) std::memcpy(port, mac + 4, 2);
}

void bip_get_my_address(BACNET_ADDRESS* my_address) {
    if (my_address == nullptr) return;
    *my_address = BACNET_ADDRESS{};
    my_address->mac_len = 6;
    bip_encode_mac(my_address->mac, BIP_Address, BIP_Port);
}

// Unlike bip_get_my_address, the address is not zeroed first: only mac_len and mac are written,
// and every other field keeps its value.
void bip_get_my_routed_address(BACNET_ADDRESS* my_address) {
    if (my_address == nullptr) return;
    my_address->mac_len = 6;
    bip_encode_mac(my_address->mac, BIP_Address, BIP_Port);
}

void bip_get_broadcast_address(BACNET_ADDRESS* dest) {
    if (dest == nullptr) return;
    *dest = BACNET_ADDRESS{};
    dest->mac_len = 6;
    bip_encode_mac(dest->mac, BIP_Broadcast_Address, BIP_Port);
    dest->net = BACNET_BROADCAST_NETWORK;
}
