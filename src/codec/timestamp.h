#pragma once

// BACnetDateTime and BACnetTimeStamp value types (time, sequence number or
// date-time choice).

#include <cstdint>
#include <ctime>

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

// The fields of a date and time, every one specified and in range (year
// 1900..2154, a day the month has), into a std::tm (tm_isdst -1, weekday and
// day of the year left to the caller's conversion); false, out untouched,
// otherwise. Local time or UTC is the caller's choice (mktime or timegm).
[[nodiscard]] bool bacapp_date_time_to_tm(const BACNET_DATE& date, const BACNET_TIME& time, std::tm* out);
