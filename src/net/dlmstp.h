#pragma once

// MS/TP data link of the device: transmit buffer and transmit queue 0, the
// receive side, reply matching, addresses and the persistent link parameters.

#include <cstdint>

#include "net/bacnet_msg_queue.h"
#include "net/mstp.h"
#include "settings/device_params.h"

// Creates the serial port object, resets the node, the statistics and the presence table.
[[nodiscard]] bool dlmstp_init(const char* ifname);
// Releases the serial port.
void dlmstp_cleanup(void);

// Queues an outgoing PDU in transmit queue 0: length, 0 when the queue is full.
[[nodiscard]] int dlmstp_buffered_send_pdu(BACNET_ADDRESS* dest, BACNET_NPDU_DATA* npdu_data, uint8_t* pdu, unsigned length);
// Loads the transmit buffer (re-queues when a frame is pending): length, 0 when dropped.
[[nodiscard]] int dlmstp_send_pdu(BACNET_ADDRESS* dest, BACNET_NPDU_DATA* npdu_data, uint8_t* pdu, unsigned length);
[[nodiscard]] int dlmstp_send_queued_pdu(_bcnet_queue_msg* msg);
// Runs the state machines once: length of a received NPDU (src mac_len 1, mac = source) or 0.
uint16_t dlmstp_receive(BACNET_ADDRESS* src, uint8_t* pdu, uint16_t max_pdu, unsigned timeout);
// Milliseconds the link may be left alone before dlmstp_receive has work:
// 0 when bytes or a frame wait, a reply can go out or a timeout is due; else
// the time to the next timeout of the state machines.
uint32_t dlmstp_idle_ms(void);

// true when reply answers request (same invoke ID/service, priority, version, and
// the reply goes back to the request's source).
[[nodiscard]] bool dlmstp_compare_data_expecting_reply(const uint8_t* request_pdu, uint16_t request_pdu_len,
                                         uint8_t src_address, const uint8_t* reply_pdu, uint16_t reply_pdu_len,
                                         uint8_t dest_address);

// Parameter setters: validated and saved in the device parameter record; true when accepted.
// A client's write (undo) whose save fails is refused and changes nothing, the
// record, its files and the link's value alike; start-up passes keep, and the
// link runs with the value even when it cannot be saved.
[[nodiscard]] bool dlmstp_set_mac_address(uint8_t mac_address, ParamsSave save = ParamsSave::undo);
[[nodiscard]] bool dlmstp_set_max_master(uint8_t max_master, ParamsSave save = ParamsSave::undo);
[[nodiscard]] bool dlmstp_set_max_info_frames(uint8_t max_info_frames, ParamsSave save = ParamsSave::undo);
// Reopens the serial port at the rate once it is saved; saved even when the port cannot be opened.
[[nodiscard]] bool dlmstp_set_baud_rate(uint32_t baud, ParamsSave save = ParamsSave::undo);
uint8_t dlmstp_mac_address(void);
uint8_t dlmstp_max_master(void);
uint8_t dlmstp_max_info_frames(void);
uint32_t dlmstp_baud_rate(void);

void dlmstp_get_my_address(BACNET_ADDRESS* my_address);
void dlmstp_get_broadcast_address(BACNET_ADDRESS* dest);
[[nodiscard]] bool dlmstp_is_sole_master(void);

// The node itself, for the MS/TP thread and tests.
[[nodiscard]] mstp_port_struct_t* dlmstp_port(void);
// Hands a received data frame up (sets ReceivePacketPending).
void dlmstp_deliver(mstp_port_struct_t* port);
// Takes one PDU of transmit queue 0 into the transmit buffer (USE_TOKEN, ANSWER_DATA_REQUEST).
void dlmstp_load_from_queue(mstp_port_struct_t* port);
