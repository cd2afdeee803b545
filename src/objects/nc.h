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
#include "objects/ncp.h"
#include "platform/limits.h"

struct BACNET_ADDRESS;
struct BACNET_EVENT_NOTIFICATION_DATA;
struct _an_nc_object;

struct _an_nc_message {
    _a_value_object* pObj_sender;
    std::uint32_t from_state;   // BACnet event states
    std::uint32_t to_state;
    std::uint32_t event;        // transition: 0 to-offnormal, 1 to-fault, 2 to-normal
    std::uint32_t timestamp;    // seconds since 2000-01-01 at queuing
    int retry_count;
    std::uint8_t notif_type;
    unsigned long timer;           // tick of the last queuing, ms
    unsigned long sent_recipient;  // bit d: destination d served
};

inline constexpr int NC_QUEUE_SLOTS = LIMIT_NC_QUEUE_SLOTS;   // one slot stays free: 15 messages at most

struct _nc_queue {
    int base_queue;
    int index;
    std::array<_an_nc_message, NC_QUEUE_SLOTS> message;
};

void nc_queue_init(_nc_queue* queue);
int nc_queue_size(const _nc_queue* queue);
// Copies msg into the next slot (stamping its timer with the tick when asked); false when full.
bool nc_queue_push(_nc_queue* queue, const _an_nc_message* msg, bool stamp);
// The oldest slot (valid until the next push), null when empty.
_an_nc_message* nc_queue_pop(_nc_queue* queue);
// A fresh message: timestamp now, retry count 0, nothing served.
_an_nc_message nc_queue_compileMessage(_a_value_object* sender, std::uint32_t from_state, std::uint32_t to_state,
                                       std::uint32_t event, std::uint8_t notif_type);

// Queues a transition of an AI, AO, AV, BI, BO, BV, MSI, MSO or MSV object in
// its notification class; false when the type is none of these, the class
// does not exist or has no record, or its queue is full.
bool nc_Send_To_Nc(_a_value_object* object, BACNET_EVENT_STATE from_state, BACNET_EVENT_STATE to_state,
                   std::uint8_t event);

// Called for every transition of such an object: one that is not notified
// (notified false), or whose class does not ask for an acknowledgement of it,
// is acknowledged at once in the object's acked-transitions.
void nc_Acknowledge_Unless_Required(_a_value_object* object, std::uint8_t event, bool notified);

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

// Tests replace the sending (confirmed: return an invoke ID, unconfirmed: a
// length); null restores the network sends.
using nc_sender_function = int (*)(const BACNET_EVENT_NOTIFICATION_DATA* data, BACNET_ADDRESS* dest,
                                   bool confirmed);
void nc_Set_Sender(nc_sender_function sender);
