/*
 * UDP manager entry points: init and queued send return -1, the rest do nothing.
 */
#include "comm/udp_manager.h"

int udp_manager_init(void) { return -1; }
void udp_manager_exit(void) {}
void BacUDP_task(void*) {}
void udp_manager_step(void) {}
int udp_send_queued_pdu(_bcnet_queue_msg*) { return -1; }
void udp_manager_wakeup(void) {}
