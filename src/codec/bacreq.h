#pragma once

// Service requests as the objects see them: the decoders in comm fill these,
// the objects read and answer them. Kept below both so neither includes the other.

#include <cstdint>

#include "codec/bac_codec.h"
#include "codec/bacenum.h"
#include "codec/bacstr.h"
#include "codec/timestamp.h"

// What an object answers in place of an encoded length when a request fails;
// the request's error class and code say why. The services turn each into
// its reply.
enum OBJECT_RESULT : int {
    OBJECT_ERROR = -1,           // an Error PDU
    OBJECT_ABORT = -2,           // an Abort PDU
    OBJECT_REJECT = -3,          // a Reject PDU
    OBJECT_NOT_HANDLED = -100,   // within the objects: a family skeleton leaves the property to its family
};
static_assert(OBJECT_ERROR == BACNET_STATUS_ERROR);

// Read-Property request. The service decoder fills the first four fields and
// the buffer; the object encodes the value into the buffer and, on failure,
// sets error_class/error_code (or an abort/reject pseudo code, see bacenum.h).
struct BACNET_READ_PROPERTY_DATA {
    BACNET_OBJECT_TYPE object_type;
    std::uint32_t object_instance;
    BACNET_PROPERTY_ID object_property;
    std::uint32_t array_index;            // BACNET_ARRAY_ALL when absent
    std::uint8_t* application_data;       // the reply buffer
    int application_data_len;             // capacity in; bytes used by the object
    BACNET_ERROR_CLASS error_class;
    BACNET_ERROR_CODE error_code;
};

// One property of one object in a Read-Property-Multiple request this device
// sends; neighbouring references of the same object are encoded under one
// object identifier, which keeps the request short.
struct BACNET_READ_ACCESS_REF {
    BACNET_OBJECT_TYPE object_type;
    std::uint32_t object_instance;
    BACNET_PROPERTY_ID property;
    std::uint32_t array_index;            // BACNET_ARRAY_ALL when absent
};

// Write-Property request: the encoded value and the priority (1..16, 16 when
// absent). On failure the object sets error_class and error_code.
inline constexpr int WRITE_PROPERTY_VALUE_BYTES = 1476;
inline constexpr std::uint8_t BACNET_NO_PRIORITY = 0;
inline constexpr std::uint8_t BACNET_MIN_PRIORITY = 1;
inline constexpr std::uint8_t BACNET_MAX_PRIORITY = 16;

struct BACNET_WRITE_PROPERTY_DATA {
    BACNET_OBJECT_TYPE object_type;
    std::uint32_t object_instance;
    BACNET_PROPERTY_ID object_property;
    std::uint32_t array_index;            // BACNET_ARRAY_ALL when absent
    std::uint8_t application_data[WRITE_PROPERTY_VALUE_BYTES];
    int application_data_len;
    std::uint8_t priority;
    BACNET_ERROR_CLASS error_class;
    BACNET_ERROR_CODE error_code;
};

// Acknowledge-Alarm request as the objects' acknowledgement functions see it.
struct BACNET_ALARM_ACK_DATA {
    std::uint32_t ackProcessIdentifier;
    BACNET_OBJECT_ID eventObjectIdentifier;
    BACNET_EVENT_STATE eventStateAcked;
    BACNET_TIMESTAMP eventTimeStamp;
    BACNET_CHARACTER_STRING ackSource;
    BACNET_TIMESTAMP ackTimeStamp;
};

// An object type's acknowledgement: 1 acknowledged, -1 refused with *error_code
// set (class object), anything else aborts the service.
using alarm_ack_function = int (*)(BACNET_ALARM_ACK_DATA* alarm_data, BACNET_ERROR_CODE* error_code);

// Add-/Remove-List-Element request as the object type's list function sees it.
struct BACNET_LIST_ELEMENT_DATA {
    BACNET_OBJECT_TYPE object_type;
    std::uint32_t object_instance;
    BACNET_PROPERTY_ID object_property;
    std::uint32_t array_index;                   // BACNET_ARRAY_ALL when absent
    const std::uint8_t* application_data;        // the list of elements, inside the request
    int application_data_len;
    std::uint32_t first_failed_element_number;   // 0 when not set
    BACNET_ERROR_CLASS error_class;
    BACNET_ERROR_CODE error_code;
};

// Atomic-Read-File / Atomic-Write-File request and acknowledgement.
struct BACNET_ATOMIC_FILE_DATA {
    BACNET_OBJECT_TYPE object_type;
    std::uint32_t object_instance;
    BACNET_FILE_ACCESS_METHOD access;
    std::int32_t fileStartPosition;      // start position / start record
    std::uint32_t requestedOctetCount;   // read: octets / records asked for
    BACNET_OCTET_STRING fileData;        // write request / read acknowledgement
    bool endOfFile;                      // read acknowledgement
};

// Event notification as the notification classes build it and the event
// service encodes it.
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
        struct {
            BACNET_DEVICE_OBJECT_PROPERTY_REFERENCE bufferProperty;
            std::uint32_t previousNotification;
            std::uint32_t currentNotification;
        } bufferReady;
    } notificationParams;
};

inline constexpr std::uint8_t EVENT_STATE_CHOICE_BINARY_VALUE = 1;
inline constexpr std::uint8_t EVENT_STATE_CHOICE_UNSIGNED = 11;

struct BACNET_APPLICATION_DATA_VALUE;

// A refused request: its error class and code (any request struct above).
template <typename Data>
void request_set_error(Data* data, BACNET_ERROR_CLASS error_class, BACNET_ERROR_CODE error_code)
{
    data->error_class = error_class;
    data->error_code = error_code;
}

// The one application value a Write-Property carries, into value. false with
// the error set (class property, code `refusal`) when the value is empty, too
// long or does not decode, or, when `whole`, when bytes follow it.
[[nodiscard]] bool WPDecodeValue(BACNET_WRITE_PROPERTY_DATA* data, BACNET_APPLICATION_DATA_VALUE* value,
                                 BACNET_ERROR_CODE refusal, bool whole);

// Write checks for the objects. true when the value is acceptable, else the
// class and code of the refusal are set.
[[nodiscard]] bool WPValidateArgType(const BACNET_APPLICATION_DATA_VALUE* value, std::uint8_t expected_tag,
                       BACNET_ERROR_CLASS* error_class, BACNET_ERROR_CODE* error_code);
[[nodiscard]] bool WPValidateString(const BACNET_APPLICATION_DATA_VALUE* value, int max_length, int empty_allowed,
                      BACNET_ERROR_CLASS* error_class, BACNET_ERROR_CODE* error_code);
