#pragma once

// BACnetDateTime and BACnetTimeStamp value types (time, sequence number or
// date-time choice).

#include <cstdint>

#include "codec/bac_codec.h"
#include "codec/bacenum.h"

struct BACNET_DATE_TIME {
    BACNET_DATE date;
    BACNET_TIME time;
};

struct BACNET_TIMESTAMP {
    BACNET_TIMESTAMP_TAG tag;
    union {
        BACNET_TIME time;
        std::uint16_t sequenceNum;
        BACNET_DATE_TIME dateTime;
    } value;
};

// BACnetTimeStamp choice (time [0], sequence [1] or date-time [2]); bytes written.
[[nodiscard]] int bacapp_encode_timestamp(std::uint8_t* apdu, const BACNET_TIMESTAMP* value);
// One BACnetTimeStamp choice at apdu: bytes consumed, -1 when malformed.
[[nodiscard]] int bacapp_decode_timestamp(const std::uint8_t* apdu, unsigned apdu_len, BACNET_TIMESTAMP* stamp);
// The same inside opening and closing context tag tag_number.
[[nodiscard]] int bacapp_encode_context_timestamp(std::uint8_t* apdu, std::uint8_t tag_number, const BACNET_TIMESTAMP* value);
