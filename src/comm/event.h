#pragma once

// Event notifications (Confirmed- and Unconfirmed-Event-Notification): the
// service data for the event types this device reports (change-of-state and
// out-of-range), its encoding and decoding, and the unconfirmed send.

#include <cstdint>

#include "codec/bac_codec.h"
#include "codec/bacenum.h"
#include "codec/bacstr.h"
#include "codec/timestamp.h"

struct BACNET_ADDRESS;

struct BACNET_EVENT_NOTIFICATION_DATA {
    std::uint32_t processIdentifier;
    BACNET_OBJECT_ID initiatingObjectIdentifier;
    BACNET_OBJECT_ID eventObjectIdentifier;
    BACNET_TIMESTAMP timeStamp;
    std::uint32_t notificationClass;
    std::uint8_t priority;
    BACNET_EVENT_TYPE eventType;
    bool has_messageText;
    BACNET_CHARACTER_STRING messageText;
    BACNET_NOTIFY_TYPE notifyType;
    bool ackRequired;   // alarm and event notifications only
    BACNET_EVENT_STATE fromState;
    BACNET_EVENT_STATE toState;
    struct {
        // change-of-state: newState as a binary value (tag 1) or an unsigned state (tag 11)
        struct {
            std::uint8_t tag;   // BACnetPropertyStates choice: 1 binary-value, 11 unsigned
            std::uint32_t value;
            BACNET_BIT_STRING statusFlags;
        } changeOfState;
        struct {
            float exceedingValue;
            BACNET_BIT_STRING statusFlags;
            float deadband;
            float exceededLimit;
        } outOfRange;
    } notificationParams;
};

inline constexpr std::uint8_t EVENT_STATE_CHOICE_BINARY_VALUE = 1;
inline constexpr std::uint8_t EVENT_STATE_CHOICE_UNSIGNED = 11;

// Service data (past the service choice); bytes written, 0 for an event type
// this device does not report.
int event_notify_encode_service_request(std::uint8_t* apdu, const BACNET_EVENT_NOTIFICATION_DATA* data);
// Whole Unconfirmed- / Confirmed-Request APDU; bytes written, 0 on failure.
int uevent_notify_encode_apdu(std::uint8_t* apdu, const BACNET_EVENT_NOTIFICATION_DATA* data);
int cevent_notify_encode_apdu(std::uint8_t* apdu, std::uint8_t invoke_id, const BACNET_EVENT_NOTIFICATION_DATA* data);
// Service data back into data: bytes used, -1 when malformed or of another event type.
int event_notify_decode_service_request(const std::uint8_t* apdu, unsigned apdu_len,
                                        BACNET_EVENT_NOTIFICATION_DATA* data);

// Sends an Unconfirmed-Event-Notification to dest through buffer (MAX_PDU
// bytes); bytes queued, 0 when nothing was sent (communication disabled too).
int Send_UEvent_Notify(std::uint8_t* buffer, const BACNET_EVENT_NOTIFICATION_DATA* data, BACNET_ADDRESS* dest);
