#pragma once

// Acknowledge-Alarm request as the objects' acknowledgement functions see it.

#include <cstdint>

#include "comm/bac_codec.h"
#include "comm/bacenum.h"
#include "comm/bacstr.h"
#include "comm/timestamp.h"

struct BACNET_ALARM_ACK_DATA {
    std::uint32_t ackProcessIdentifier;
    BACNET_OBJECT_ID eventObjectIdentifier;
    BACNET_EVENT_STATE eventStateAcked;
    BACNET_TIMESTAMP eventTimeStamp;
    BACNET_CHARACTER_STRING ackSource;
    BACNET_TIMESTAMP ackTimeStamp;
};
