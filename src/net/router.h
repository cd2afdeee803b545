#pragma once

// BACnet router between the BACnet/IP port (ip_net) and the MS/TP port
// (mstp_net): outgoing PDUs to the right link, forwarding, routing table learnt
// from I-Am-Router-To-Network, announcements.

#include <cstdint>

#include "net/bacnet_address.h"
#include "platform/limits.h"

constexpr int MAX_ROUTER_ENTRIES = LIMIT_ROUTER_ENTRIES;
constexpr int MAX_ROUTER_LIST = LIMIT_ROUTER_ENTRIES + 1;   // announcement list incl. the -1 terminator

// Queues a finished PDU (NPDU header + APDU) for the port dest leaves through
// (link_port_of). Returns length, or 0 for an unknown medium / full queue.
[[nodiscard]] int switched_send_pdu(BACNET_ADDRESS* dest, BACNET_NPDU_DATA* npdu_data, void* pdu, unsigned length);

// Replaces addr by the broadcast address of its port (source_net; an unknown
// port: BACnet/IP, keeping a UDP port given in mac[4..5]).
void switched_get_broadcast_address(BACNET_ADDRESS* addr);

// Forwards an APDU: dest carries DNET/DADR and the port of arrival in source_net,
// src the data-link source with SNET/SADR as received.
void network_apdu_handler(BACNET_ADDRESS* dest, BACNET_ADDRESS* src, BACNET_NPDU_DATA* npdu_data,
                          uint8_t* apdu, uint16_t apdu_len);

// Routing table.
// Clears the routing table and the router's held-back console notices.
void Router_Entry_Init();
// Learns or refreshes the router to a network; a full table gives up the entry
// heard of longest ago (never one for ip_net or mstp_net).
void Router_Entry_Add(const BACNET_ADDRESS* address, uint16_t network);
[[nodiscard]] BACNET_ADDRESS* getRouterToNetwork(uint16_t network);               // null when unknown
[[nodiscard]] BACNET_ADDRESS* Router_Get(int index, uint64_t* last_seen);         // null for a free/out-of-range entry
[[nodiscard]] int is_router_in_list(const int* list, int network);                // 1 when network is in the -1 ended list

// Announcements.
void router_build_my_table(const BACNET_ADDRESS* address, int* list);   // list of MAX_ROUTER_LIST
void My_Router_SendIAmRouterToNetwork(BACNET_ADDRESS* address);
// true when the network-layer message was handled here.
[[nodiscard]] bool My_Router_Handler(BACNET_ADDRESS* src, BACNET_NPDU_DATA* npdu_data, uint8_t* message, uint16_t length);
// Sends a network-layer message to dest (broadcast of dest's port when dest is null).
// data: for Who-Is-Router one network (-1 none), for I-Am-Router the -1 ended list.
[[nodiscard]] int Send_Network_Layer_Message(BACNET_NETWORK_MESSAGE_TYPE type, BACNET_ADDRESS* dest, int* data);
void Send_Who_Is_Router_To_Network(BACNET_ADDRESS* dest, int network);

// Network number of a port (source_net), 0 for none.
uint16_t router_port_network(uint8_t port);
