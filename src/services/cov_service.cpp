/*
 * Decodes and answers SubscribeCOV and SubscribeCOVProperty requests, encodes subscription
 * requests and COV notifications, and sends notifications. handle_subscribe serves both subscribe
 * handlers. It aborts segmented requests, rejects with the reason the decoder set, and calls
 * COV_Subscribe under the model lock before sending a Simple-ACK or an Error.
 * cov_send_notification holds back when communication control disables sending or the port's
 * transmit queue is nearly full. It sends unconfirmed notifications directly and confirmed ones as
 * a transaction, keeping at most one open invoke ID in each slot the caller passes.
 */
#include "services/cov_service.h"

#include "codec/bac_codec.h"
#include "net/bacnet_msg_queue.h"
#include "services/apdu.h"
#include "services/dcc.h"
#include "services/tsm.h"
#include "net/link_port.h"
#include "platform/model_lock.h"

namespace {

// Reject reason of a decode step that returned len for a required (or optional) field.
bool field_ok(int len, bool required, std::uint8_t* reason)
{
    // A negative length is a malformed field. Zero means the tag was absent, which is acceptable
    // only for an optional field.
    if (len < 0) {
        *reason = REJECT_REASON_INVALID_TAG;
        return false;
    }
    if (len == 0 && required) {
        *reason = REJECT_REASON_MISSING_REQUIRED_PARAMETER;
        return false;
    }
    return true;
}

void handle_subscribe(std::uint8_t* request, std::uint16_t len, BACNET_ADDRESS* src,
                      BACNET_CONFIRMED_SERVICE_DATA* service_data, bool property)
{
    if (service_data == nullptr || src == nullptr)
        return;
    const std::uint8_t invoke_id = service_data->invoke_id;
    const std::uint8_t service =
        property ? SERVICE_CONFIRMED_SUBSCRIBE_COV_PROPERTY : SERVICE_CONFIRMED_SUBSCRIBE_COV;
    if (service_data->segmented_message) {
        apdu_send_abort(src, invoke_id, ABORT_REASON_SEGMENTATION_NOT_SUPPORTED);
        return;
    }
    BACNET_COV_SUBSCRIBE_DATA data{};
    // Every failing path of the decoder overwrites this reason.
    std::uint8_t reason = REJECT_REASON_OTHER;
    if (cov_subscribe_decode_service_request(request, len, property, &data, &reason) < 0) {
        apdu_send_reject(src, invoke_id, reason);
        return;
    }
    BACNET_ERROR_CLASS error_class = ERROR_CLASS_SERVICES;
    BACNET_ERROR_CODE error_code = ERROR_CODE_OTHER;
    bool ok = false;
    {
        // The lock is held only around COV_Subscribe; the reply goes out after it is released.
        ModelLock guard;
        ok = COV_Subscribe(src, &data, &error_class, &error_code);
    }
    // The initial notification follows on the next pass, after this acknowledgement.
    if (ok)
        apdu_send_simple_ack(src, invoke_id, service);
    else
        apdu_send_error(src, invoke_id, service, error_class, error_code);
}

int encode_notification(std::uint8_t* apdu, unsigned size, std::uint8_t invoke_id, const void* context)
{
    // Adapter to apdu_request_encoder. The context is the BACNET_COV_DATA given to
    // apdu_send_confirmed_request, and the invoke ID chosen there goes into the confirmed header.
    return cov_notify_encode_apdu(apdu, size, true, invoke_id, static_cast<const BACNET_COV_DATA*>(context));
}

} // namespace

int cov_subscribe_decode_service_request(const std::uint8_t* apdu, unsigned apdu_len, bool property,
                                         BACNET_COV_SUBSCRIBE_DATA* data, std::uint8_t* reject_reason)
{
    std::uint8_t scratch = 0;
    // A null reject_reason is allowed; the reason is then written to a local byte and dropped.
    std::uint8_t* reason = reject_reason != nullptr ? reject_reason : &scratch;
    if (apdu == nullptr || data == nullptr) {
        *reason = REJECT_REASON_MISSING_REQUIRED_PARAMETER;
        return -1;
    }
    *data = BACNET_COV_SUBSCRIBE_DATA{};
    data->has_property = property;
    // BACNET_ARRAY_ALL stands for an absent array index, so only a present [1] inside [4] narrows
    // the subscription to one element.
    data->arrayIndex = BACNET_ARRAY_ALL;
    unsigned pos = 0;
    // Decodes one field at pos; false with the reason set on a fault.
    const auto field = [&](int len, bool required) {
        if (!field_ok(len, required, reason))
            return false;
        // pos advances only after a field is accepted, so each later decode starts past the last
        // good field; an absent optional field adds 0.
        pos += static_cast<unsigned>(len);
        return true;
    };
    // The process identifier [0] and the monitored object [1] are required; the first decode reads
    // at apdu because pos is still 0.
    if (!field(decode_context_unsigned(apdu, apdu_len, 0, &data->subscriberProcessIdentifier), true) ||
        !field(decode_context_object_id(apdu + pos, apdu_len - pos, 1, &data->monitoredObjectIdentifier.type,
                                        &data->monitoredObjectIdentifier.instance),
               true))
        return -1;
    const int confirmed_len = decode_context_boolean(apdu + pos, apdu_len - pos, 2,
                                                     &data->issueConfirmedNotifications);
    if (!field(confirmed_len, false))
        return -1;
    const int lifetime_len = decode_context_unsigned(apdu + pos, apdu_len - pos, 3, &data->lifetime);
    if (!field(lifetime_len, false))
        return -1;
    // A lifetime without the notification kind is no subscription nor a cancellation.
    if (confirmed_len == 0 && lifetime_len > 0) {
        *reason = REJECT_REASON_MISSING_REQUIRED_PARAMETER;
        return -1;
    }
    // With no [2] the request is a cancellation. For example, [0] [1] cancels, [0] [1] [2]
    // subscribes with lifetime 0 from the reset, and [0] [1] [3] was already rejected above.
    data->cancellationRequest = confirmed_len == 0;
    if (property) {
        // Running out of bytes before [4] counts as a missing parameter, and any other tag as an
        // invalid one. ++pos consumes the opening and the closing tag as one octet each.
        if (pos >= apdu_len || !decode_is_opening_tag_number(apdu + pos, apdu_len - pos, 4)) {
            *reason = pos >= apdu_len ? REJECT_REASON_MISSING_REQUIRED_PARAMETER : REJECT_REASON_INVALID_TAG;
            return -1;
        }
        ++pos;
        if (!field(decode_context_enumerated(apdu + pos, apdu_len - pos, 0, &data->monitoredProperty), true) ||
            !field(decode_context_unsigned(apdu + pos, apdu_len - pos, 1, &data->arrayIndex), false))
            return -1;
        if (pos >= apdu_len || !decode_is_closing_tag_number(apdu + pos, apdu_len - pos, 4)) {
            *reason = REJECT_REASON_INVALID_TAG;
            return -1;
        }
        ++pos;
        const int increment_len = decode_context_real(apdu + pos, apdu_len - pos, 5, &data->covIncrement);
        if (!field(increment_len, false))
            return -1;
        data->has_covIncrement = increment_len > 0;
        // Written as !(x >= 0) so that a NaN increment is rejected along with negative ones.
        if (data->has_covIncrement && !(data->covIncrement >= 0.0f)) {
            *reason = REJECT_REASON_PARAMETER_OUT_OF_RANGE;
            return -1;
        }
    }
    // Bytes left over after the last known field are rejected, not ignored.
    if (pos != apdu_len) {
        *reason = REJECT_REASON_TOO_MANY_ARGUMENTS;
        return -1;
    }
    return static_cast<int>(pos);
}

int cov_subscribe_encode_apdu(std::uint8_t* apdu, std::uint8_t invoke_id, const BACNET_COV_SUBSCRIBE_DATA* data)
{
    // Returns 0 for null arguments. Otherwise the fields mirror the decoder: [2] and [3] are left
    // out for a cancellation, and [1] inside [4] is left out when the index is BACNET_ARRAY_ALL.
    if (apdu == nullptr || data == nullptr)
        return 0;
    int n = encode_confirmed_request_header(
        apdu, invoke_id, data->has_property ? SERVICE_CONFIRMED_SUBSCRIBE_COV_PROPERTY : SERVICE_CONFIRMED_SUBSCRIBE_COV);
    n += encode_context_unsigned(apdu + n, 0, data->subscriberProcessIdentifier);
    n += encode_context_object_id(apdu + n, 1, data->monitoredObjectIdentifier.type,
                                  data->monitoredObjectIdentifier.instance);
    if (!data->cancellationRequest) {
        n += encode_context_boolean(apdu + n, 2, data->issueConfirmedNotifications);
        n += encode_context_unsigned(apdu + n, 3, data->lifetime);
    }
    if (data->has_property) {
        n += encode_opening_tag(apdu + n, 4);
        n += encode_context_enumerated(apdu + n, 0, data->monitoredProperty);
        if (data->arrayIndex != BACNET_ARRAY_ALL)
            n += encode_context_unsigned(apdu + n, 1, data->arrayIndex);
        n += encode_closing_tag(apdu + n, 4);
        if (data->has_covIncrement)
            n += encode_context_real(apdu + n, 5, data->covIncrement);
    }
    return n;
}

int cov_notify_encode_apdu(std::uint8_t* apdu, unsigned size, bool confirmed, std::uint8_t invoke_id,
                           const BACNET_COV_DATA* data)
{
    // Four octets cover either header (four for confirmed, two for unconfirmed). The body encoder
    // gets the space left after the header, and its failure makes the whole result -1.
    if (apdu == nullptr || size < 4)
        return -1;
    int n = 0;
    if (confirmed) {
        n = encode_confirmed_request_header(apdu, invoke_id, SERVICE_CONFIRMED_COV_NOTIFICATION);
    } else {
        apdu[0] = PDU_TYPE_UNCONFIRMED_SERVICE_REQUEST;
        apdu[1] = SERVICE_UNCONFIRMED_COV_NOTIFICATION;
        n = 2;
    }
    const int body = cov_notify_encode_service_request(apdu + n, size - static_cast<unsigned>(n), data);
    return body < 0 ? -1 : n + body;
}

void handler_cov_subscribe(std::uint8_t* service_request, std::uint16_t service_len, BACNET_ADDRESS* src,
                           BACNET_CONFIRMED_SERVICE_DATA* service_data)
{
    handle_subscribe(service_request, service_len, src, service_data, false);
}

void handler_cov_subscribe_property(std::uint8_t* service_request, std::uint16_t service_len, BACNET_ADDRESS* src,
                                    BACNET_CONFIRMED_SERVICE_DATA* service_data)
{
    handle_subscribe(service_request, service_len, src, service_data, true);
}

void handler_ccov_notification(std::uint8_t* service_request, std::uint16_t service_len, BACNET_ADDRESS* src,
                               BACNET_CONFIRMED_SERVICE_DATA* service_data)
{
    if (service_data == nullptr)
        return;
    BACNET_COV_DATA data{};
    // The request is only checked for decoding. A well-formed notification is acknowledged, a
    // malformed one is rejected with invalid-tag, and the decoded values are not used.
    if (cov_notify_decode_service_request(service_request, service_len, &data) < 0) {
        apdu_send_reject(src, service_data->invoke_id, REJECT_REASON_INVALID_TAG);
        return;
    }
    apdu_send_simple_ack(src, service_data->invoke_id, SERVICE_CONFIRMED_COV_NOTIFICATION);
}

// Unconfirmed notifications are accepted and ignored.
void handler_ucov_notification(std::uint8_t*, std::uint16_t, BACNET_ADDRESS*) {}

int cov_send_notification(BACNET_ADDRESS* dest, bool confirmed, const BACNET_COV_DATA* data,
                          std::uint8_t* pending_invoke_id)
{
    // Returns 1 when the notification was sent. Returns 0 when it was not: a null argument, an
    // encoding or link failure, or a transaction still open. Returns -1 when communication control
    // or a nearly full queue holds sending back.
    if (dest == nullptr || data == nullptr || pending_invoke_id == nullptr)
        return 0;
    if (!dcc_communication_enabled())
        return -1;
    // A full queue would refuse (and report) every further datagram of the pass.
    const LINK_PORT* port = link_port_of(dest);
    // Uses the transmit queue of the port that reaches dest, or of the default port when
    // link_port_of finds none.
    const int queue = (port != nullptr ? *port : link_port_default()).tx_queue;
    if (bacnet_queue_ActualSize(queue) >= BACNET_QUEUE_SLOTS - 1)
        return -1;
    ModelLock guard;
    if (!confirmed) {
        // The unconfirmed APDU is built in this local buffer and then handed to
        // apdu_send_unconfirmed together with the shared transmit buffer.
        std::uint8_t apdu[MAX_APDU];
        const int len = cov_notify_encode_apdu(apdu, sizeof apdu, false, 0, data);
        return len > 0 && apdu_send_unconfirmed(apdu_transmit_buffer(), dest, apdu, static_cast<unsigned>(len)) > 0
                   ? 1
                   : 0;
    }
    // One transaction per subscription: a silent subscriber holds one slot, never the table.
    if (*pending_invoke_id != 0 && !tsm_invoke_id_free(*pending_invoke_id))
        return 0;
    *pending_invoke_id = apdu_send_confirmed_request(dest, MAX_PDU, encode_notification, data);
    // pending_invoke_id now holds the new transaction's invoke ID, or 0 when nothing was sent, so
    // the next call can start a fresh one. While an earlier ID is still in use, the check above
    // returns 0.
    return *pending_invoke_id != 0 ? 1 : 0;
}
