#pragma once

// IPv4 address helpers of the BACnet/IP link and the broadcast table.

#include <cstdint>

constexpr int BSP_NET_HOST_TEXT_SIZE = 1025;

// Numeric IPv4 address of the named interface into `host` (BSP_NET_HOST_TEXT_SIZE
// bytes). 1 found, 0 otherwise.
int bsp_net_getHostAddressByItfcName(const char* itfc_name, char* host);
// Dotted decimal -> four bytes in text order, each field's low 8 bits; missing
// fields give 0. 0 when an argument is absent, else 1.
int bsp_net_host_to_addr(const char* text, uint8_t* addr);
