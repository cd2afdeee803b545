#pragma once

// BACnet/IP link manager: the UDP thread (receive, BVLC, network layer, queued
// sends) and the periodic announcements of the IP side.

#include "net/bacnet_msg_queue.h"

// Starts the link once per process: interface, socket, UDP thread, NAT, statistics.
// 0 success (also when it runs already), -1 failure: udp_manager_retry then
// tries again.
int udp_manager_init(void);
// Called by the supervisor on every tick after a failed start: tries the link
// again with a growing pause (1 s doubling up to 10 s), a console and log line
// per attempt. 1 up (or no start failed), 0 not yet, -1 not up within
// bip_conf.link_timeout seconds (never with 0): the process gives up.
int udp_manager_retry(void);
// Stops the UDP thread cooperatively and closes the socket (orderly process stop).
void udp_manager_exit(void);
// One pass of the manager: queued receive/send, periodic announcements.
void udp_manager_step(void);
// Sends one queued PDU (bvlc_send_pdu_nat) and counts it.
int udp_send_queued_pdu(_bcnet_queue_msg* msg);
// Wakes the UDP thread: something was queued for sending.
void udp_manager_wakeup(void);
