#pragma once

// BACnetDateTime and BACnetTimeStamp value types (time, sequence number or
// date-time choice).

#include <cstdint>

#include "comm/bac_codec.h"
#include "comm/bacenum.h"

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
