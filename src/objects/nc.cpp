/*
 * Turns object event transitions into BACnet event notifications. nc_Transition queues a message
 * in the notification class that the object names, then acknowledges the transition at once unless
 * that class requires an acknowledgement. Notif_Class_RT_Run drains a class's queue once per pass
 * and calls nc_SendMessage for each destination in the recipient text. nc_SendMessage filters by
 * time window, weekday and transition, then calls nc_SendEvent, which resolves the address, fills
 * the notification and sends it confirmed or unconfirmed. The sent_recipient bits and retry_count
 * travel with the requeued message, so a retry skips destinations already served and stops after
 * the class's retry limit.
 */
#include "objects/nc.h"

#include <cstring>

#include "net/bacnet_address.h"
#include "net/router.h"
#include "objects/device_state.h"
#include "objects/iov_common.h"
#include "objects/notif_class.h"
#include "objects/object_services.h"
#include "objects/objects.h"
#include "platform/bsp_time.h"
#include "platform/model_lock.h"

namespace {

// Unix seconds of 2000-01-01. Adding it turns a message's since-2000 timestamp into Unix time for
// the local-time conversion.
constexpr std::int64_t kUnixAt2000 = 946684800;

// A reporting object's family and list; family null for any other type.
struct Sender {
    const IOV_Family* family = nullptr;
    _a_value_object* head = nullptr;
};

// A type without a family row gives an empty Sender, and every caller treats that as not a
// reporting object.
Sender sender_of(std::uint32_t type)
{
    const object_type_row* row = Object_Family_Row(type);
    return row ? Sender{&row->family(), row->list_head()} : Sender{};
}

// The class record hangs off pSpecific; a null node and a null record both give null.
_an_nc_object* record_of(_a_value_object* nc) { return nc ? static_cast<_an_nc_object*>(nc->pSpecific) : nullptr; }
std::uint32_t instance_of(_a_value_object* node) { return static_cast<std::uint32_t>(node->Id); }

// Reads the recipient's per-transition bits; any event value beyond the three transitions is
// refused.
bool transition_accepted(const recipient_class& rc, std::uint32_t event)
{
    switch (event) {
    case TRANSITION_TO_OFFNORMAL: return rc.transBit.toOffNormal;
    case TRANSITION_TO_FAULT: return rc.transBit.toFault;
    case TRANSITION_TO_NORMAL: return rc.transBit.toNormal;
    default: return false;
    }
}

// Station bytes of an address-form destination: 6 bytes (IPv4 + port) when
// the upper byte of the address is used, else the MS/TP station.
void station_of(const bac_address& a, std::uint8_t* bytes, std::uint8_t* len)
{
    // Example: mac_address 0xC0A80105 with port 0xBAC0 gives C0 A8 01 05 BA C0 and length 6, while
    // mac_address 5 gives the single byte 05.
    if ((a.mac_address & 0xFF000000ul) != 0) {
        const std::uint32_t ip = static_cast<std::uint32_t>(a.mac_address);
        bytes[0] = static_cast<std::uint8_t>(ip >> 24);
        bytes[1] = static_cast<std::uint8_t>(ip >> 16);
        bytes[2] = static_cast<std::uint8_t>(ip >> 8);
        bytes[3] = static_cast<std::uint8_t>(ip);
        bytes[4] = static_cast<std::uint8_t>(a.port >> 8);
        bytes[5] = static_cast<std::uint8_t>(a.port);
        *len = 6;
    } else {
        bytes[0] = static_cast<std::uint8_t>(a.mac_address);
        *len = 1;
    }
}

// Fills dest for one recipient; false means it cannot be reached on this pass.
bool resolve(const recipient_class& rc, BACNET_ADDRESS* dest)
{
    *dest = BACNET_ADDRESS{};
    if (rc.recipient_type == NCP_RECIPIENT_DEVICE) {
        unsigned max_apdu = 0;
        const auto device = static_cast<std::uint32_t>(rc.recipient.device.object_instance);
        const OBJECT_SERVICES& svc = Object_Services();
        // On a miss in the device address table, a Who-Is for that one instance is sent so that a
        // later retry can find the address.
        if (svc.address_get_by_device(device, &max_apdu, dest)) return true;
        svc.Send_WhoIs(static_cast<std::int32_t>(device), static_cast<std::int32_t>(device));
        return false;
    }
    const bac_address& a = rc.recipient.address;
    // An address of 0 or all ones becomes a global broadcast: network 0xFFFF with no remote
    // station.
    if (a.mac_address == 0 || a.mac_address == 0xFFFFFFFFul) {
        switched_get_broadcast_address(dest);
        dest->net = 0xFFFF;
        dest->len = 0;
        return true;
    }
    std::uint8_t station[MAX_MAC_LEN] = {};
    std::uint8_t len = 0;
    station_of(a, station, &len);
    // On a local or global network the station is the MAC itself; a 6-byte station is marked
    // BACnet/IP and a 1-byte station MS/TP.
    if (a.net == 0 || a.net == 0xFFFF) {
        dest->mac_len = len;
        std::memcpy(dest->mac, station, len);
        dest->net = a.net;
        dest->source_net = len == 6 ? BACNET_PORT_BIP : BACNET_PORT_MSTP;
        return true;
    }
    // A remote network goes through the known router, whose MAC is used, with the station as the
    // remote address. With no router the recipient is unresolved.
    const BACNET_ADDRESS* router = getRouterToNetwork(a.net);
    if (router == nullptr) return false;
    dest->mac_len = router->mac_len;
    std::memcpy(dest->mac, router->mac, router->mac_len <= MAX_MAC_LEN ? router->mac_len : MAX_MAC_LEN);
    dest->source_net = router->source_net;
    dest->net = a.net;
    dest->len = len;
    std::memcpy(dest->adr, station, len);
    return true;
}

// Only the three transitions can require an acknowledgement; any other event value gets false
// without asking the class.
bool ack_required(_a_value_object* nc, std::uint32_t event)
{
    return event <= TRANSITION_TO_NORMAL && Notif_Class_Ack_Required(instance_of(nc), event);
}

// Always a date-time stamp. The weekday maps Sunday from 0 to 7 so that Monday to Sunday are 1 to
// 7, and hundredths are always 0.
void local_stamp(std::uint32_t timestamp, BACNET_TIMESTAMP* ts)
{
    ts->tag = TIME_STAMP_DATETIME;
    const tm_s* t = bsp_localtime(static_cast<std::int64_t>(timestamp) + kUnixAt2000);
    if (t == nullptr) {
        // The conversion failed: a fixed date-time is filled in so the notification can still be
        // built.
        ts->value.dateTime = BACNET_DATE_TIME{{2155, 255, 255, 255}, {255, 255, 255, 255}};
        return;
    }
    ts->value.dateTime.date.year = static_cast<std::uint16_t>(t->tm_year + 1900);
    ts->value.dateTime.date.month = static_cast<std::uint8_t>(t->tm_mon + 1);
    ts->value.dateTime.date.day = static_cast<std::uint8_t>(t->tm_mday);
    ts->value.dateTime.date.wday = static_cast<std::uint8_t>(t->tm_wday == 0 ? 7 : t->tm_wday);
    ts->value.dateTime.time = BACNET_TIME{static_cast<std::uint8_t>(t->tm_hour), static_cast<std::uint8_t>(t->tm_min),
                                          static_cast<std::uint8_t>(t->tm_sec), 0};
}

// Both paths use the shared transmit buffer. nc_SendEvent counts a call as sent only when it
// returns a positive value.
int send(const BACNET_EVENT_NOTIFICATION_DATA* data, BACNET_ADDRESS* dest, bool confirmed)
{
    const OBJECT_SERVICES& svc = Object_Services();
    if (confirmed) return svc.Send_CEvent_Notify_My(svc.apdu_transmit_buffer(), data, dest);
    return svc.Send_UEvent_Notify(svc.apdu_transmit_buffer(), data, dest);
}

}  // namespace

// --- Queuing ----------------------------------------------------------------------------

bool nc_Send_To_Nc(_a_value_object* object, BACNET_EVENT_STATE from_state, BACNET_EVENT_STATE to_state,
                   std::uint8_t event)
{
    if (object == nullptr) return false;
    const Sender t = sender_of(object->obj_type);
    if (t.family == nullptr) return false;
    const std::uint32_t instance = instance_of(object);
    // Only objects of the registry: their accessors find them by instance.
    if (Objects_Find_Object(object->obj_type, instance) != object) return false;
    // The class number comes from the object's own property. A class missing from the
    // notification-class list, or one without a record, drops the transition.
    const std::uint32_t number = IOV_NotificationClass_Get(*t.family, t.head, instance);
    _an_nc_object* r = record_of(x_GetExistInstance(number, GetNotifClassQUeueHead()));
    if (r == nullptr) return false;
    // The notify type is captured at queuing. The push stamps the timer, and retry_count 0 lets
    // the first drain send without waiting.
    const _an_nc_message msg =
        nc_queue_compileMessage(object, from_state, to_state, event, IOV_NotifyType_Get(*t.family, t.head, instance));
    return nc_queue_push(&r->msgQueue, &msg, true);
}

void nc_Acknowledge_Unless_Required(_a_value_object* object, std::uint8_t event, bool notified)
{
    if (object == nullptr || event > TRANSITION_TO_NORMAL) return;
    const Sender t = sender_of(object->obj_type);
    if (t.family == nullptr) return;
    const std::uint32_t instance = instance_of(object);
    // Only objects of the registry: their accessors find them by instance.
    if (Objects_Find_Object(object->obj_type, instance) != object) return;
    // When notified, the acked bit is left alone only if the class exists and requires an
    // acknowledgement of this event. In every other case the transition is marked acknowledged (1)
    // at once.
    if (notified) {
        _a_value_object* nc =
            x_GetExistInstance(IOV_NotificationClass_Get(*t.family, t.head, instance), GetNotifClassQUeueHead());
        if (nc != nullptr && record_of(nc) != nullptr && ack_required(nc, event)) return;
    }
    IOV_AckedTransitions_Set(*t.family, t.head, instance, event, 1);
}

void nc_Transition(_a_value_object* object, BACNET_EVENT_STATE from_state, BACNET_EVENT_STATE to_state,
                   std::uint8_t event, bool notified)
{
    // The acknowledgement step runs even when queuing failed.
    if (notified) nc_Send_To_Nc(object, from_state, to_state, event);
    nc_Acknowledge_Unless_Required(object, event, notified);
}

// One pass over a class's queue. Parameters 0 and 1 of the class are the retry interval and the
// maximum retry count.
void Notif_Class_RT_Run(_a_value_object* node)
{
    _an_nc_object* r = record_of(node);
    if (r == nullptr) return;
    const std::uint32_t instance = instance_of(node);
    const std::uint32_t interval = Notif_Class_ParUint(instance, 0);
    const std::uint32_t max_retries = Notif_Class_ParUint(instance, 1);
    // Taken before the loop, so messages pushed back during this pass are not handled again in it.
    const int pending = nc_queue_size(&r->msgQueue);
    for (int handled = 0; handled < pending; ++handled) {
        _an_nc_message* slot = nc_queue_pop(&r->msgQueue);
        if (slot == nullptr) break;
        // Copied because the pushes below may reuse the popped slot.
        _an_nc_message msg = *slot;
        if (msg.retry_count != 0 && !Time_elapsedTimer(msg.timer, interval)) {
            // Waiting retries go back without a new stamp, so they keep their timer.
            nc_queue_push(&r->msgQueue, &msg, false);
            continue;
        }
        char text[NCP_TEXT_MAX + 1];
        // An unreadable recipient list drops the message. An empty text gives 0 destinations, so
        // the message counts as done and is dropped.
        if (!Notif_Class_Recipient_Get(instance, text)) continue;
        const int count = text[0] == '\0' ? 0 : ncp_getDestinationsNumber(text);
        // One retry copy per pass, queued after every destination was tried so
        // that it carries all of this pass's served destinations.
        bool failed = false;
        bool counted = false;
        for (int d = 0; d < count; ++d) {
            const int before = msg.retry_count;
            if (nc_SendMessage(&msg, text, d, node)) continue;
            failed = true;
            // nc_SendEvent raises retry_count itself for an unresolved address; only a pass with
            // no such raise gets the single increment below.
            counted = counted || msg.retry_count != before;   // an unresolved address counted itself
        }
        if (!failed) continue;
        if (!counted) ++msg.retry_count;
        // Example with max_retries 3: failures take retry_count to 1, 2 and 3, each requeued with
        // a fresh timer; the fourth failure makes it 4 and the message is dropped.
        if (msg.retry_count <= static_cast<int>(max_retries)) nc_queue_push(&r->msgQueue, &msg, true);
    }
}

// --- Serving one destination ------------------------------------------------------------

bool nc_isExternalAllowed(_a_value_object* nc, std::uint32_t event)
{
    // Only a class in mode 3 filters; a null class and any other mode allow every event. Setting 2
    // allows all events, 1 only to-offnormal and to-fault, and any other value none.
    if (nc == nullptr || nc->mode != 3) return true;
    switch (Notif_Class_ParSend(instance_of(nc))) {
    case 2: return true;
    case 1: return event == TRANSITION_TO_OFFNORMAL || event == TRANSITION_TO_FAULT;
    default: return false;
    }
}

bool nc_SendMessage(_an_nc_message* msg, const char* text, int d, _a_value_object* nc)
{
    // d selects a bit of sent_recipient, so it must fall within that field's width.
    if (msg == nullptr || nc == nullptr || d < 0 || d >= static_cast<int>(8 * sizeof msg->sent_recipient))
        return false;
    recipient_class rc{};
    if (!ncp_strRecipientToClass(text, d, &rc)) return false;
    const tm_s* now = bsp_getClock();
    if (now == nullptr) return false;
    // The text keeps minutes only: a to-time of 23:59:59.99 is stored as 23:59,
    // so the to-minute counts whole (the standard's window includes its end).
    const int minutes = now->tm_hour * 60 + now->tm_min;
    // Example: at 08:30 minutes is 510, and a 08:00 to 17:59 window spans 480 to 1079, so it
    // accepts.
    if (!(rc.from.hour * 60 + rc.from.min <= minutes && minutes <= rc.to.hour * 60 + rc.to.min)) return false;
    // tm_wday counts from Sunday = 0 and the list from Monday, so Sunday maps to 6 and Monday to
    // 0.
    if (!rc.dayOfWeek[(now->tm_wday + 6) % 7]) return false;
    if (!transition_accepted(rc, msg->event)) return false;
    const unsigned long bit = 1ul << d;
    // A destination served on an earlier pass counts as served without sending again.
    if (msg->sent_recipient & bit) return true;
    if (!nc_isExternalAllowed(nc, msg->event)) {
        // Marked served, so later passes skip it, but this pass reports it as not served.
        msg->sent_recipient |= bit;
        return false;
    }
    if (nc_SendEvent(msg, &rc, nc) == NcSend::Sent) {
        msg->sent_recipient |= bit;
        return true;
    }
    // Every unsent outcome clears the bit so the next retry tries this destination again.
    msg->sent_recipient &= ~bit;
    return false;
}

NcSend nc_SendEvent(_an_nc_message* msg, const recipient_class* destination, _a_value_object* nc)
{
    if (msg == nullptr || destination == nullptr || nc == nullptr || msg->pObj_sender == nullptr)
        return NcSend::Failed;
    BACNET_ADDRESS dest{};
    if (!resolve(*destination, &dest)) {
        // Counted here; the drain queues the one retry copy of this pass.
        ++msg->retry_count;
        // Measured against the class's retry limit (parameter 1). Beyond the limit the result is
        // Failed; otherwise it is Requeued.
        return msg->retry_count > static_cast<int>(Notif_Class_ParUint(instance_of(nc), 1)) ? NcSend::Failed
                                                                                           : NcSend::Requeued;
    }
    BACNET_EVENT_NOTIFICATION_DATA data{};
    data.processIdentifier = static_cast<std::uint32_t>(destination->process_identifier);
    // The device is the initiator, and the event object is the sender with its stored type and
    // instance.
    data.initiatingObjectIdentifier = BACNET_OBJECT_ID{OBJECT_DEVICE, Device_Instance_Number_Get()};
    data.eventObjectIdentifier =
        BACNET_OBJECT_ID{static_cast<std::uint16_t>(msg->pObj_sender->obj_type), instance_of(msg->pObj_sender)};
    local_stamp(msg->timestamp, &data.timeStamp);
    data.notificationClass = instance_of(nc);
    // Priority comes from the class only for the three transitions; otherwise it is 0.
    data.priority = msg->event <= TRANSITION_TO_NORMAL ? Notif_Class_Priority(instance_of(nc), msg->event) : 0;
    data.notifyType = static_cast<BACNET_NOTIFY_TYPE>(msg->notif_type);
    // The parameter fill below reads this flag to decide whether to clear the sender's acked bit.
    data.ackRequired = ack_required(nc, msg->event);
    data.fromState = static_cast<BACNET_EVENT_STATE>(msg->from_state);
    data.toState = static_cast<BACNET_EVENT_STATE>(msg->to_state);
    // A sender type with no parameter fill aborts the send as Failed.
    if (!nc_getNotificationParamsByObjectType(msg, &data)) return NcSend::Failed;
    const int result = send(&data, &dest, destination->issue_confirmed_notification);
    return result > 0 ? NcSend::Sent : NcSend::Failed;
}

// Fills the event-specific part of the notification.
bool nc_getNotificationParamsByObjectType(const _an_nc_message* msg, BACNET_EVENT_NOTIFICATION_DATA* data)
{
    if (msg == nullptr || data == nullptr || msg->pObj_sender == nullptr) return false;
    // A type outside the families fills its own (trend logs: BUFFER_READY).
    const object_type_row* row = Object_Type_Row(msg->pObj_sender->obj_type);
    // A type with its own notification_params in the type table fills everything itself.
    if (row != nullptr && row->notification_params != nullptr)
        return row->notification_params(msg, data);
    const Sender t = sender_of(msg->pObj_sender->obj_type);
    if (t.family == nullptr) return false;
    const std::uint32_t instance = instance_of(msg->pObj_sender);

    // Family types send the object name as message text, the four status flags and the family's
    // event values.
    const BACNET_CHARACTER_STRING* name = CMMN_ObjectName_Get(t.head, instance, t.family->reporter);
    data->has_messageText = true;
    // An over-long text is sent empty.
    (void)characterstring_init_ansi(&data->messageText, name ? name->value : "");

    BACNET_BIT_STRING flags{};
    bitstring_init(&flags);
    // Flag bit i is the family's status flag i, for i = 0 to 3.
    for (std::uint8_t i = 0; i < 4; ++i)
        bitstring_set_bit(&flags, i, IOV_StatusFlag_Get(*t.family, t.head, instance, i));

    // Clearing the acked bit at send time marks the transition as awaiting acknowledgement. This
    // repeats on every retry that reaches this point.
    if (data->ackRequired && msg->event <= TRANSITION_TO_NORMAL)
        IOV_AckedTransitions_Set(*t.family, t.head, instance, static_cast<std::uint8_t>(msg->event), 0);

    t.family->notification_parameters(t.head, instance, static_cast<BACNET_EVENT_STATE>(msg->from_state),
                                      static_cast<BACNET_EVENT_STATE>(msg->to_state), flags, data);
    return true;
}

