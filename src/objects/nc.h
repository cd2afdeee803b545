#pragma once

// Event notification dispatch: a transition of an analog, binary or
// multi-state object is queued in the notification class the object names;
// each BACnet task cycle the class sends it to every destination of its
// recipient list whose days, window and transitions accept it, retrying a
// bounded number of times (property 519 interval, 520 count).

#include <array>
#include <cstdint>

#include "codec/bacenum.h"
#include "objects/bacnet_objects.h"
#include "objects/nc_queue.h"
#include "objects/ncp.h"
#include "platform/limits.h"

struct BACNET_ADDRESS;
struct BACNET_EVENT_NOTIFICATION_DATA;
struct _an_nc_object;

// Queues a transition of an AI, AO, AV, BI, BO, BV, MSI, MSO or MSV object in
// its notification class; false when the type is none of these, the class
// does not exist or has no record, or its queue is full.
bool nc_Send_To_Nc(_a_value_object* object, BACNET_EVENT_STATE from_state, BACNET_EVENT_STATE to_state,
                   std::uint8_t event);

// Called for every transition of such an object: one that is not notified
// (notified false), or whose class does not ask for an acknowledgement of it,
// is acknowledged at once in the object's acked-transitions.
void nc_Acknowledge_Unless_Required(_a_value_object* object, std::uint8_t event, bool notified);

// The hand-off of every transition of such an object (the families' notify
// column): queued when notified, then acknowledged unless required.
void nc_Transition(_a_value_object* object, BACNET_EVENT_STATE from_state, BACNET_EVENT_STATE to_state,
                   std::uint8_t event, bool notified);

// Send filter of mode 3 (property 521); every other mode allows all.
bool nc_isExternalAllowed(_a_value_object* nc, std::uint32_t event);
// Tries destination d of text for msg; true when served.
bool nc_SendMessage(_an_nc_message* msg, const char* text, int d, _a_value_object* nc);

// Outcome of one send.
enum class NcSend {
    Sent,      // delivered to the data link (or, confirmed, handed to the transaction layer)
    Failed,    // nothing sent; the caller counts the attempt
    Requeued,  // address not resolved yet: a retry copy is already queued, do not queue another
};
NcSend nc_SendEvent(_an_nc_message* msg, const recipient_class* destination, _a_value_object* nc);
// Event type and values of the sender (out-of-range for analog, change-of-state
// for binary and multi-state); clears the sender's acked-transitions bit when
// ack is required. false for another type.
bool nc_getNotificationParamsByObjectType(const _an_nc_message* msg, BACNET_EVENT_NOTIFICATION_DATA* data);

