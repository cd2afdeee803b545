/*
 * Encodes and decodes the Event-Notification service data for change-of-state, out-of-range and
 * buffer-ready events, and sends it unconfirmed or as a confirmed transaction. The encoders offset
 * the buffer through at(), which keeps a null buffer null; uevent_notify_encode_apdu and
 * cevent_notify_encode_apdu only write their headers when a buffer is given. Decoding walks the
 * bytes with a Reader that bounds every step by what is left, and any step that fails makes the
 * whole decode fail. Both sends first require communication to be fully enabled. The confirmed
 * send reserves an invoke ID under the model lock, and handler_confirmed_event_ack releases it.
 */
#include "services/event.h"

#include <cstdio>
#include <cstring>

#include "services/apdu.h"
#include "net/bacnet_address.h"
#include "services/dcc.h"
#include "net/npdu.h"
#include "services/tsm.h"
#include "platform/model_lock.h"
#include "platform/log.h"

namespace {

std::uint8_t* at(std::uint8_t* apdu, int offset) { return apdu ? apdu + offset : nullptr; }

// Wraps the event values in [12] and then in a tag numbered by the event type. Every type other
// than change-of-state and buffer-ready is written in out-of-range form, and
// event_notify_encode_service_request admits only these three types.
int encode_params(std::uint8_t* apdu, const BACNET_EVENT_NOTIFICATION_DATA* d)
{
    int len = encode_opening_tag(apdu, 12);
    len += encode_opening_tag(at(apdu, len), d->eventType);
    if (d->eventType == EVENT_CHANGE_OF_STATE) {
        const auto& p = d->notificationParams.changeOfState;
        len += encode_opening_tag(at(apdu, len), 0);
        // The choice tag also serves as the context tag of the value: a binary value is written as
        // enumerated, and any other choice as unsigned.
        if (p.tag == EVENT_STATE_CHOICE_BINARY_VALUE)
            len += encode_context_enumerated(at(apdu, len), p.tag, p.value);
        else
            len += encode_context_unsigned(at(apdu, len), p.tag, p.value);
        len += encode_closing_tag(at(apdu, len), 0);
        len += encode_context_bitstring(at(apdu, len), 1, &p.statusFlags);
    } else if (d->eventType == EVENT_BUFFER_READY) {
        const auto& p = d->notificationParams.bufferReady;
        len += bacapp_encode_context_device_obj_property_ref(at(apdu, len), 0, &p.bufferProperty);
        len += encode_context_unsigned(at(apdu, len), 1, p.previousNotification);
        len += encode_context_unsigned(at(apdu, len), 2, p.currentNotification);
    } else {
        const auto& p = d->notificationParams.outOfRange;
        len += encode_context_real(at(apdu, len), 0, p.exceedingValue);
        len += encode_context_bitstring(at(apdu, len), 1, &p.statusFlags);
        len += encode_context_real(at(apdu, len), 2, p.deadband);
        len += encode_context_real(at(apdu, len), 3, p.exceededLimit);
    }
    len += encode_closing_tag(at(apdu, len), d->eventType);
    len += encode_closing_tag(at(apdu, len), 12);
    return len;
}

// Walks a buffer; every step checks what is left.
class Reader {
public:
    Reader(const std::uint8_t* apdu, unsigned len) : p_(apdu), left_(len) {}
    bool take(int n)
    {
        // A non-positive n, which is how a decode call reports failure, stops the walk, as does a
        // length longer than what remains.
        if (n <= 0 || static_cast<unsigned>(n) > left_) return false;
        p_ += n;
        left_ -= static_cast<unsigned>(n);
        return true;
    }
    // An opening or closing tag numbered up to 14 is one byte in BACnet, which is why each
    // consumes exactly one byte.
    bool opening(std::uint8_t tag) { return decode_is_opening_tag_number(p_, left_, tag) && take(1); }
    bool closing(std::uint8_t tag) { return decode_is_closing_tag_number(p_, left_, tag) && take(1); }
    bool is_context(std::uint8_t tag) const { return decode_is_context_tag(p_, left_, tag); }
    const std::uint8_t* p() const { return p_; }
    unsigned left() const { return left_; }

private:
    const std::uint8_t* p_;
    unsigned left_;
};

// The [3] wrapper holds one choice, picked by peeking: an opening date-time tag, a context time,
// and otherwise a sequence number.
bool decode_timestamp(Reader& r, BACNET_TIMESTAMP* ts)
{
    if (!r.opening(3)) return false;
    if (r.opening(TIME_STAMP_DATETIME)) {
        ts->tag = TIME_STAMP_DATETIME;
        if (!r.take(decode_application_date(r.p(), r.left(), &ts->value.dateTime.date)) ||
            !r.take(decode_application_time(r.p(), r.left(), &ts->value.dateTime.time)) ||
            !r.closing(TIME_STAMP_DATETIME))
            return false;
    } else if (r.is_context(TIME_STAMP_TIME)) {
        ts->tag = TIME_STAMP_TIME;
        if (!r.take(decode_context_time(r.p(), r.left(), TIME_STAMP_TIME, &ts->value.time))) return false;
    } else {
        std::uint32_t seq = 0;
        ts->tag = TIME_STAMP_SEQUENCE;
        // Sequence numbers above 0xFFFF are refused because they are stored in 16 bits.
        if (!r.take(decode_context_unsigned(r.p(), r.left(), TIME_STAMP_SEQUENCE, &seq)) || seq > 0xFFFF)
            return false;
        ts->value.sequenceNum = static_cast<std::uint16_t>(seq);
    }
    return r.closing(3);
}

bool decode_params(Reader& r, BACNET_EVENT_NOTIFICATION_DATA* d)
{
    // d->eventType must already be decoded. Any type other than the three handled here returns
    // false and fails the whole notification.
    if (!r.opening(12) || !r.opening(d->eventType)) return false;
    if (d->eventType == EVENT_CHANGE_OF_STATE) {
        auto& p = d->notificationParams.changeOfState;
        if (!r.opening(0)) return false;
        if (r.is_context(EVENT_STATE_CHOICE_BINARY_VALUE)) {
            p.tag = EVENT_STATE_CHOICE_BINARY_VALUE;
            if (!r.take(decode_context_enumerated(r.p(), r.left(), p.tag, &p.value))) return false;
        } else {
            // Any value that is not tagged as a binary value is read as the unsigned choice.
            p.tag = EVENT_STATE_CHOICE_UNSIGNED;
            if (!r.take(decode_context_unsigned(r.p(), r.left(), p.tag, &p.value))) return false;
        }
        if (!r.closing(0) || !r.take(decode_context_bitstring(r.p(), r.left(), 1, &p.statusFlags))) return false;
    } else if (d->eventType == EVENT_OUT_OF_RANGE) {
        auto& p = d->notificationParams.outOfRange;
        if (!r.take(decode_context_real(r.p(), r.left(), 0, &p.exceedingValue)) ||
            !r.take(decode_context_bitstring(r.p(), r.left(), 1, &p.statusFlags)) ||
            !r.take(decode_context_real(r.p(), r.left(), 2, &p.deadband)) ||
            !r.take(decode_context_real(r.p(), r.left(), 3, &p.exceededLimit)))
            return false;
    } else if (d->eventType == EVENT_BUFFER_READY) {
        auto& p = d->notificationParams.bufferReady;
        if (!r.take(bacapp_decode_context_device_obj_property_ref(r.p(), r.left(), 0, &p.bufferProperty)) ||
            !r.take(decode_context_unsigned(r.p(), r.left(), 1, &p.previousNotification)) ||
            !r.take(decode_context_unsigned(r.p(), r.left(), 2, &p.currentNotification)))
            return false;
    } else {
        return false;
    }
    return r.closing(d->eventType) && r.closing(12);
}

template <typename T>
bool enumerated(Reader& r, std::uint8_t tag, T* out)
{
    std::uint32_t v = 0;
    // Values above 255 are refused before the cast to T.
    if (!r.take(decode_context_enumerated(r.p(), r.left(), tag, &v)) || v > 255) return false;
    *out = static_cast<T>(v);
    return true;
}

}  // namespace

int event_notify_encode_service_request(std::uint8_t* apdu, const BACNET_EVENT_NOTIFICATION_DATA* d)
{
    // A null d or another event type gives 0, which the APDU encoders pass on as failure.
    if (d == nullptr || (d->eventType != EVENT_CHANGE_OF_STATE && d->eventType != EVENT_OUT_OF_RANGE &&
                         d->eventType != EVENT_BUFFER_READY))
        return 0;
    // Fields are written in context-tag order 0 to 11, with the optional message text at 7.
    int len = encode_context_unsigned(apdu, 0, d->processIdentifier);
    len += encode_context_object_id(at(apdu, len), 1, d->initiatingObjectIdentifier.type,
                                    d->initiatingObjectIdentifier.instance);
    len += encode_context_object_id(at(apdu, len), 2, d->eventObjectIdentifier.type,
                                    d->eventObjectIdentifier.instance);
    len += bacapp_encode_context_timestamp(at(apdu, len), 3, &d->timeStamp);
    len += encode_context_unsigned(at(apdu, len), 4, d->notificationClass);
    len += encode_context_unsigned(at(apdu, len), 5, d->priority);
    len += encode_context_enumerated(at(apdu, len), 6, d->eventType);
    if (d->has_messageText) len += encode_context_character_string(at(apdu, len), 7, &d->messageText);
    len += encode_context_enumerated(at(apdu, len), 8, d->notifyType);
    // Ack-notifications carry neither ack-required, from-state nor event values.
    if (d->notifyType != NOTIFY_ACK_NOTIFICATION) {
        len += encode_context_boolean(at(apdu, len), 9, d->ackRequired);
        len += encode_context_enumerated(at(apdu, len), 10, d->fromState);
    }
    len += encode_context_enumerated(at(apdu, len), 11, d->toState);
    if (d->notifyType != NOTIFY_ACK_NOTIFICATION) len += encode_params(at(apdu, len), d);
    return len;
}

int uevent_notify_encode_apdu(std::uint8_t* apdu, const BACNET_EVENT_NOTIFICATION_DATA* data)
{
    if (apdu) {
        apdu[0] = PDU_TYPE_UNCONFIRMED_SERVICE_REQUEST;
        apdu[1] = SERVICE_UNCONFIRMED_EVENT_NOTIFICATION;
    }
    const int len = event_notify_encode_service_request(at(apdu, 2), data);
    // The two header bytes are counted only when the service data encoded, so a failure returns 0
    // rather than a bare header.
    return len > 0 ? len + 2 : 0;
}

int cevent_notify_encode_apdu(std::uint8_t* apdu, std::uint8_t invoke_id, const BACNET_EVENT_NOTIFICATION_DATA* data)
{
    // Without a buffer the header is counted as 4 bytes so the length can still be measured.
    int header = 4;
    if (apdu) header = encode_confirmed_request_header(apdu, invoke_id, SERVICE_CONFIRMED_EVENT_NOTIFICATION);
    const int len = event_notify_encode_service_request(at(apdu, header), data);
    return len > 0 ? len + header : 0;
}

int event_notify_decode_service_request(const std::uint8_t* apdu, unsigned apdu_len,
                                        BACNET_EVENT_NOTIFICATION_DATA* d)
{
    if (apdu == nullptr || d == nullptr) return -1;
    *d = BACNET_EVENT_NOTIFICATION_DATA{};
    Reader r(apdu, apdu_len);
    std::uint32_t v = 0;
    if (!r.take(decode_context_unsigned(r.p(), r.left(), 0, &d->processIdentifier)) ||
        !r.take(decode_context_object_id(r.p(), r.left(), 1, &d->initiatingObjectIdentifier.type,
                                         &d->initiatingObjectIdentifier.instance)) ||
        !r.take(decode_context_object_id(r.p(), r.left(), 2, &d->eventObjectIdentifier.type,
                                         &d->eventObjectIdentifier.instance)) ||
        !decode_timestamp(r, &d->timeStamp) ||
        !r.take(decode_context_unsigned(r.p(), r.left(), 4, &d->notificationClass)) ||
        !r.take(decode_context_unsigned(r.p(), r.left(), 5, &v)) || v > 255)
        return -1;
    d->priority = static_cast<std::uint8_t>(v);
    if (!enumerated(r, 6, &d->eventType)) return -1;
    if (r.is_context(7)) {
        d->has_messageText = true;
        if (!r.take(decode_context_character_string(r.p(), r.left(), 7, &d->messageText))) return -1;
    }
    if (!enumerated(r, 8, &d->notifyType)) return -1;
    // Tags 9 and 10 are optional on decode, so an ack notification without them keeps the cleared
    // values.
    if (r.is_context(9) && !r.take(decode_context_boolean(r.p(), r.left(), 9, &d->ackRequired))) return -1;
    if (r.is_context(10) && !enumerated(r, 10, &d->fromState)) return -1;
    if (!enumerated(r, 11, &d->toState)) return -1;
    // Parameters are decoded only when bytes remain, so a notification that ends after to-state is
    // accepted. Bytes after the parameters are not read, and the return value counts only what was
    // read.
    if (r.left() > 0 && !decode_params(r, d)) return -1;
    return static_cast<int>(apdu_len - r.left());
}

int Send_UEvent_Notify(std::uint8_t* buffer, const BACNET_EVENT_NOTIFICATION_DATA* data, BACNET_ADDRESS* dest)
{
    // Only the fully enabled state passes, so a disabled-initiation device sends nothing either.
    if (!dcc_communication_enabled() || buffer == nullptr || data == nullptr || dest == nullptr) return 0;
    std::uint8_t apdu[MAX_APDU];
    const int len = uevent_notify_encode_apdu(apdu, data);
    if (len <= 0) return 0;
    return apdu_send_unconfirmed(buffer, dest, apdu, static_cast<unsigned>(len));
}

std::uint8_t Send_CEvent_Notify_My(std::uint8_t* buffer, const BACNET_EVENT_NOTIFICATION_DATA* data,
                                   BACNET_ADDRESS* dest)
{
    if (!dcc_communication_enabled() || buffer == nullptr || data == nullptr || dest == nullptr) return 0;
    // The lock is held from reserving the invoke ID until the transaction is handed to the TSM.
    ModelLock guard;
    const std::uint8_t invoke_id = tsm_next_free_invokeID();
    if (invoke_id == 0) {
        log_console("No free TSM!\n\r");
        return 0;
    }
    BACNET_NPDU_DATA npdu_data{};
    npdu_encode_npdu_data(&npdu_data, true, MESSAGE_PRIORITY_NORMAL);
    // The NPDU goes straight into buffer. The APDU is encoded into a separate array and then
    // copied behind it.
    const int npdu_len = npdu_encode_pdu(buffer, MAX_PDU, dest, nullptr, &npdu_data);
    std::uint8_t apdu[MAX_APDU + 64];
    const int apdu_len = npdu_len < 0 ? 0 : cevent_notify_encode_apdu(apdu, invoke_id, data);
    // On any failure the reserved invoke ID is freed so it is not kept by a transaction that never
    // started. The combined length must stay below MAX_APDU.
    if (apdu_len <= 0 || npdu_len + apdu_len >= static_cast<int>(MAX_APDU)) {
        tsm_free_invoke_id(invoke_id);
        return 0;
    }
    std::memcpy(buffer + npdu_len, apdu, static_cast<std::size_t>(apdu_len));
    const auto len = static_cast<std::uint16_t>(npdu_len + apdu_len);
    return tsm_send_confirmed_unsegmented(invoke_id, dest, &npdu_data, buffer, len);
}

void handler_confirmed_event_ack(BACNET_ADDRESS* src, std::uint8_t invoke_id)
{
    (void)src;
    ModelLock guard;
    // The Simple-ACK ends the transaction. src is not used to match the ID.
    tsm_free_invoke_id(invoke_id);
}
