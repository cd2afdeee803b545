#pragma once

// Segmentation, when the "segmentation" extension is on: a Complex-ACK longer
// than the requester's maximum APDU is sent in segments with the window
// protocol (when the request accepts segmented replies), and a confirmed
// request sent in segments is reassembled, acknowledged window by window, and
// handed to its service whole. State is guarded by the model lock; the timers
// run from the BACnet task.

#include <cstdint>

#include "services/apdu.h"
#include "objects/device.h"
#include "platform/limits.h"

// Largest Complex-ACK this device segments (16 full APDUs, about 23 KiB, as
// the Device's longest value); a longer reply is aborted with buffer-overflow.
// Bounded so that a few slots stay a fixed, small memory budget.
inline constexpr unsigned SEGMENT_REPLY_MAX = DEVICE_MAX_SEGMENTED_BYTES;
// Segmented replies in flight at once; one more is aborted (out-of-resources).
inline constexpr int SEGMENT_TRANSACTIONS = LIMIT_SEGMENT_REPLIES;
// Window this device proposes; the requester's Segment-ACK sets the actual one.
// Also the largest window it takes for a segmented request.
inline constexpr std::uint8_t SEGMENT_PROPOSED_WINDOW = 16;
// Segmented requests: service data of one (longer: Abort buffer-overflow),
// segments of one (Max_Segments_Accepted; more: Abort buffer-overflow),
// reassembled at once (one more: Abort out-of-resources).
inline constexpr unsigned SEGMENT_REQUEST_MAX = LIMIT_SEGMENT_REQUEST_BYTES;
inline constexpr unsigned SEGMENT_MAX_SEGMENTS_ACCEPTED = DEVICE_MAX_SEGMENTS_ACCEPTED;
inline constexpr int SEGMENT_REQUESTS = LIMIT_SEGMENT_REQUESTS;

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
// An Abort from src for invoke_id ends its segmented reply or request.
void segment_abort_received(const BACNET_ADDRESS* src, std::uint8_t invoke_id);
// Hands a whole confirmed request (service data past the service choice) to its service.
using segment_request_delivery = void (*)(BACNET_ADDRESS* src, BACNET_CONFIRMED_SERVICE_DATA* service_data,
                                          std::uint8_t service, std::uint8_t* request, std::uint16_t request_len);
// One segment of a confirmed request (header in service_data, its service data
// after the service choice): taken in order and acknowledged per window; the
// last one hands the whole request to deliver, as if it had come unsegmented.
// Out of order: a negative Segment-ACK naming the last segment taken.
void segment_request_received(BACNET_ADDRESS* src, const BACNET_CONFIRMED_SERVICE_DATA* service_data,
                              std::uint8_t service, const std::uint8_t* segment, unsigned segment_len,
                              segment_request_delivery deliver);
// Counts segment timers down: resends the window, or aborts a lost requester;
// drops a segmented request whose next segment is overdue.
void segment_timer_milliseconds(std::uint32_t milliseconds);
// Drops every segmented reply and request.
void segment_init();
// Segmented replies in flight / requests being reassembled (tests).
[[nodiscard]] int segment_transaction_count();
[[nodiscard]] int segment_request_count();
