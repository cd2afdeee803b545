#pragma once

// BACnet/IP link manager: the UDP thread (receive, BVLC, network layer, queued
// sends) and the periodic announcements of the IP side.

#include "net/bacnet_msg_queue.h"

// Starts the link once per process: interface, socket, UDP thread, NAT, statistics.
// Later calls return the result of the first start. 0 success, -1 failure.
int udp_manager_init(void);
// Stops the UDP thread cooperatively and closes the socket (orderly process stop).
void udp_manager_exit(void);
// Thread body: waits on the socket and the send wake-up until stopped.
void BacUDP_task(void* arg);
// One pass of the manager: queued receive/send, periodic announcements.
void udp_manager_step(void);
// Sends one queued PDU (bvlc_send_pdu_nat) and counts it.
int udp_send_queued_pdu(_bcnet_queue_msg* msg);
// Wakes the UDP thread: something was queued for sending.
void udp_manager_wakeup(void);
