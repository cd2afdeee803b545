/*
 * Router and routing-table entry points for the network layer. Sends report 0, lookups return
 * null, and no address counts as routed.
 */
#include "comm/router.h"

int switched_send_pdu(BACNET_ADDRESS*, BACNET_NPDU_DATA*, void*, unsigned) { return 0; }
void switched_get_broadcast_address(BACNET_ADDRESS*) {}
void network_apdu_handler(BACNET_ADDRESS*, BACNET_ADDRESS*, BACNET_NPDU_DATA*, uint8_t*, uint16_t) {}
void Router_Entry_Init() {}
void Router_Entry_Add(const BACNET_ADDRESS*, uint16_t) {}
BACNET_ADDRESS* getRouterToNetwork(uint16_t) { return nullptr; }
BACNET_ADDRESS* Router_Get(int, uint64_t*) { return nullptr; }
int is_router_in_list(const int*, int) { return 0; }
void router_build_my_table(const BACNET_ADDRESS*, int* list) {
    // Only list[0] is written, set to -1; the rest of list is left as it is.
    if (list != nullptr) list[0] = -1;
}
void My_Router_SendIAmRouterToNetwork(BACNET_ADDRESS*) {}
bool My_Router_Handler(BACNET_ADDRESS*, BACNET_NPDU_DATA*, uint8_t*, uint16_t) { return false; }
int Send_Network_Layer_Message(BACNET_NETWORK_MESSAGE_TYPE, BACNET_ADDRESS*, int*) { return 0; }
void Send_Who_Is_Router_To_Network(BACNET_ADDRESS*, int) {}
bool mstp_isMyRoutedAddress(const BACNET_ADDRESS*) { return false; }
