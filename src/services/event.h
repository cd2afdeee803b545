#pragma once

// Event notifications (Confirmed- and Unconfirmed-Event-Notification): the
// service data for the event types this device reports (change-of-state and
// out-of-range), its encoding and decoding, both sends and the handler of
// the acknowledgement.

#include <cstdint>

#include "codec/bac_codec.h"
#include "codec/bacenum.h"
#include "codec/bacreq.h"
#include "codec/bacstr.h"
#include "codec/timestamp.h"

struct BACNET_ADDRESS;

// Service data (past the service choice); bytes written, 0 for an event type
// this device does not report.
[[nodiscard]] int event_notify_encode_service_request(std::uint8_t* apdu, const BACNET_EVENT_NOTIFICATION_DATA* data);
// Whole Unconfirmed- / Confirmed-Request APDU; bytes written, 0 on failure.
[[nodiscard]] int uevent_notify_encode_apdu(std::uint8_t* apdu, const BACNET_EVENT_NOTIFICATION_DATA* data);
[[nodiscard]] int cevent_notify_encode_apdu(std::uint8_t* apdu, std::uint8_t invoke_id, const BACNET_EVENT_NOTIFICATION_DATA* data);
// Service data back into data: bytes used, -1 when malformed or of another event type.
[[nodiscard]] int event_notify_decode_service_request(const std::uint8_t* apdu, unsigned apdu_len,
                                        BACNET_EVENT_NOTIFICATION_DATA* data);

// Sends an Unconfirmed-Event-Notification to dest through buffer (MAX_PDU
// bytes); bytes queued, 0 when nothing was sent (communication disabled too).
[[nodiscard]] int Send_UEvent_Notify(std::uint8_t* buffer, const BACNET_EVENT_NOTIFICATION_DATA* data, BACNET_ADDRESS* dest);

// Sends a Confirmed-Event-Notification to dest through buffer (MAX_PDU bytes)
// as a transaction: the invoke ID, 0 when nothing was sent.
std::uint8_t Send_CEvent_Notify_My(std::uint8_t* buffer, const BACNET_EVENT_NOTIFICATION_DATA* data,
                                   BACNET_ADDRESS* dest);
// Simple-ACK of a confirmed event notification: releases the invoke ID.
void handler_confirmed_event_ack(BACNET_ADDRESS* src, std::uint8_t invoke_id);
