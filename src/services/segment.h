#pragma once

// Segmented Complex-ACKs (transmit side): a reply longer than the requester's
// maximum APDU is sent in segments with the window protocol, when the
// "segmentation" extension is on and the request accepts segmented replies.
// Requests are never received segmented. State is guarded by the model lock;
// the timers run from the BACnet task.

#include <cstdint>

#include "services/apdu.h"
#include "objects/device.h"

// Largest Complex-ACK this device segments (16 full APDUs, about 23 KiB, as
// the Device's longest value); a longer reply is aborted with buffer-overflow.
// Bounded so that a few slots stay a fixed, small memory budget.
inline constexpr unsigned SEGMENT_REPLY_MAX = DEVICE_MAX_SEGMENTED_BYTES;
// Segmented replies in flight at once; one more is aborted (out-of-resources).
inline constexpr int SEGMENT_TRANSACTIONS = 4;
// Window this device proposes; the requester's Segment-ACK sets the actual one.
inline constexpr std::uint8_t SEGMENT_PROPOSED_WINDOW = 16;
// Max_Segments_Accepted of the Device: requests are never accepted segmented.
inline constexpr unsigned SEGMENT_MAX_SEGMENTS_ACCEPTED = 1;

// The extension switch.
[[nodiscard]] bool segment_enabled();
// A reply to this request may be segmented (switch on, segments accepted).
[[nodiscard]] bool segment_reply_accepted(const BACNET_CONFIRMED_SERVICE_DATA* service_data);
// Work buffer (SEGMENT_REPLY_MAX bytes) for a Complex-ACK that may be
// segmented; used under the model lock, until segment_send_complex_ack.
[[nodiscard]] std::uint8_t* segment_reply_buffer();
// Sends the Complex-ACK apdu (unsegmented form: type, invoke ID, service,
// data) to src: whole when it fits the requester, else in segments; Abort
// segmentation-not-supported when the requester cannot take that many.
void segment_send_complex_ack(BACNET_ADDRESS* src, const BACNET_CONFIRMED_SERVICE_DATA* service_data,
                              const std::uint8_t* apdu, unsigned apdu_len);
// A Segment-ACK PDU (the whole APDU) from src.
void segment_ack_handler(BACNET_ADDRESS* src, const std::uint8_t* apdu, std::uint16_t apdu_len);
// An Abort from src for invoke_id ends its segmented reply.
void segment_abort_received(const BACNET_ADDRESS* src, std::uint8_t invoke_id);
// Counts segment timers down: resends the window, or aborts a lost requester.
void segment_timer_milliseconds(std::uint32_t milliseconds);
// Drops every segmented reply.
void segment_init();
// Segmented replies in flight (tests).
[[nodiscard]] int segment_transaction_count();
