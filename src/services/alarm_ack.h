#pragma once

// Acknowledge-Alarm service: the per-type acknowledgements, decoding and the handler.

#include <cstdint>

#include "codec/bac_codec.h"
#include "codec/bacenum.h"
#include "codec/bacreq.h"
#include "codec/bacstr.h"
#include "codec/timestamp.h"

struct BACNET_ADDRESS;
struct BACNET_CONFIRMED_SERVICE_DATA;

// Registers the acknowledgement of one object type (ignored for type >= 1024);
// null removes it. Every application run starts without any.
void handler_alarm_ack_set(std::uint16_t object_type, alarm_ack_function fn);
void handler_alarm_ack_clear();

// Request fields [0]..[5]. Length, or -1 when undecodable.
[[nodiscard]] int alarm_ack_decode_service_request(const std::uint8_t* apdu, unsigned apdu_len, BACNET_ALARM_ACK_DATA* data);

// Acknowledges the transition the request names, as the service does: 1 done,
// -1 refused with the error set, anything else a failure to abort on.
// Called with the object-model lock held.
[[nodiscard]] int alarm_ack_apply(BACNET_ALARM_ACK_DATA* data, BACNET_ERROR_CLASS* error_class,
                                  BACNET_ERROR_CODE* error_code);

void handler_alarm_ack(std::uint8_t* service_request, std::uint16_t service_len, BACNET_ADDRESS* src,
                       BACNET_CONFIRMED_SERVICE_DATA* service_data);
