#pragma once

// Change-of-value subscriptions: the fixed subscription table, the change
// detection of the objects that report (analog, binary and multi-state
// inputs, outputs and values), lifetimes and the notification content. The
// notifications leave through a sender the application layer installs.
// Every function runs under the model lock.

#include <cstdint>

#include "codec/bac_codec.h"
#include "codec/bacenum.h"
#include "net/bacnet_address.h"
#include "platform/limits.h"

inline constexpr int MAX_COV_SUBSCRIPTIONS = LIMIT_COV_SUBSCRIPTIONS;  // table entries
inline constexpr int COV_VALUE_MAX = 64;           // encoded bytes of a monitored value kept for comparison
inline constexpr int COV_MAX_VALUES = 2;           // monitored value + status flags

// A SubscribeCOV (has_property false) or SubscribeCOVProperty request.
struct BACNET_COV_SUBSCRIBE_DATA {
    std::uint32_t subscriberProcessIdentifier;
    BACNET_OBJECT_ID monitoredObjectIdentifier;
    bool cancellationRequest;            // both optional parameters left out
    bool issueConfirmedNotifications;
    std::uint32_t lifetime;              // seconds, 0 = indefinite
    bool has_property;
    std::uint32_t monitoredProperty;
    std::uint32_t arrayIndex;            // BACNET_ARRAY_ALL when absent
    bool has_covIncrement;
    float covIncrement;
};

// One value of a notification: the property and its application-encoded value.
struct BACNET_COV_VALUE {
    std::uint32_t propertyIdentifier;
    std::uint32_t arrayIndex;            // BACNET_ARRAY_ALL when absent
    std::uint8_t value[COV_VALUE_MAX];
    std::uint8_t value_len;
};

// Content of a COV notification.
struct BACNET_COV_DATA {
    std::uint32_t subscriberProcessIdentifier;
    std::uint32_t initiatingDeviceInstance;
    BACNET_OBJECT_ID monitoredObjectIdentifier;
    std::uint32_t timeRemaining;         // seconds
    BACNET_COV_VALUE values[COV_MAX_VALUES];
    std::uint8_t value_count;
};

// Notifications go out through the object services' Send_COV_Notify: to dest;
// pending_invoke_id holds the invoke ID of the last confirmed notification of
// that subscription (0 none), which the sender keeps up to date. 1 when the
// notification left (or is in a transaction), 0 when this subscription has to
// wait, -1 when nothing more can go out in this pass.

// Empties the table (start of every BACnet task run).
void COV_Init();
// Adds, replaces or cancels a subscription of src. false with the error set
// when refused (unknown object, object that cannot report, table full, ...).
bool COV_Subscribe(const BACNET_ADDRESS* src, const BACNET_COV_SUBSCRIBE_DATA* data,
                   BACNET_ERROR_CLASS* error_class, BACNET_ERROR_CODE* error_code);
// Ends expired subscriptions, then notifies every subscription that is new or
// whose values changed. Once per BACnet task pass. A notification the sender
// cannot take now (a full transmit queue: the pass stops there; a confirmed one
// still unanswered) stays due, and the next call starts with the first one left
// due, so that every subscription gets its turn in order: true then.
bool COV_Task();
// Notifications sent, and the times one was held back (each goes out on a
// later call with the newest values), since COV_Init.
std::uint64_t COV_Sent();
std::uint64_t COV_Deferred();
// Subscriptions in use.
int COV_Count();
// Active_COV_Subscriptions of the Device object into apdu (size bytes); bytes
// written, -1 when it does not fit.
int COV_Active_Subscriptions_Encode(std::uint8_t* apdu, unsigned size);

// Notification service data (past the service choice): bytes written, -1 when
// it does not fit in size.
int cov_notify_encode_service_request(std::uint8_t* apdu, unsigned size, const BACNET_COV_DATA* data);
// Back into data: bytes used, -1 when malformed (values longer than
// COV_VALUE_MAX or more than COV_MAX_VALUES included).
int cov_notify_decode_service_request(const std::uint8_t* apdu, unsigned apdu_len, BACNET_COV_DATA* data);
