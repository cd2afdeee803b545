#pragma once

// TimeSynchronization and UTCTimeSynchronization: the handlers (clock set
// through the Device's local date/time path), the encoder and the decoder.

#include <cstdint>

#include "codec/bac_codec.h"

struct BACNET_ADDRESS;

// Service data (past the choice): application date then application time.
// Length, or -1 when malformed or followed by anything else.
[[nodiscard]] int timesync_decode_service_request(const std::uint8_t* apdu, unsigned apdu_len, BACNET_DATE* date,
                                    BACNET_TIME* time);
// Whole Unconfirmed-Request; utc selects UTCTimeSynchronization.
[[nodiscard]] int timesync_encode_apdu(std::uint8_t* apdu, const BACNET_DATE* date, const BACNET_TIME* time, bool utc);

// UTC date and time to local ones: local = UTC - offset minutes. false when
// the UTC values are impossible.
[[nodiscard]] bool timesync_utc_to_local(const BACNET_DATE* utc_date, const BACNET_TIME* utc_time, int offset_minutes,
                           BACNET_DATE* date, BACNET_TIME* time);

// Requests that cannot be applied (malformed, impossible date or time, clock
// refused) are ignored, as the service has no reply, and counted here.
std::uint32_t timesync_ignored_count();

void handler_timesync(std::uint8_t* service_request, std::uint16_t service_len, BACNET_ADDRESS* src);
void handler_timesync_utc(std::uint8_t* service_request, std::uint16_t service_len, BACNET_ADDRESS* src);
