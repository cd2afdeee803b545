/*
 * Decodes a Write-Property-Multiple request and applies each property write as soon as it is
 * decoded, through Objects_Write_Property, reusing one module-level write record. The handler
 * walks each object in the request, and decode_property fills that record for one property at a
 * time. The first write that fails ends the service with an Error-ACK built by
 * wpm_error_ack_encode_apdu. A decoding fault ends it with a Reject carrying the chosen reason,
 * and a request that decodes and writes fully gets a Simple-ACK.
 */
#include "services/wpm.h"

#include <cstring>

#include "services/apdu.h"
#include "codec/bac_codec.h"
#include "codec/bacapp.h"
#include "services/rp.h"
#include "services/wp.h"
#include "objects/objects.h"
#include "platform/module_state.h"

namespace {

struct Failure {
    bool reject;                 // decoding fault: Reject with reason
    std::uint8_t reason;
};

// Error-ACK of a failed write: [0] class and code, [1] the object property reference.
int wpm_error_ack_encode_apdu(std::uint8_t* apdu, std::uint8_t invoke_id, const BACNET_WRITE_PROPERTY_DATA& wp)
{
    // Error PDU header: type, invoke ID and service choice, so the error body starts at byte 3.
    apdu[0] = PDU_TYPE_ERROR;
    apdu[1] = invoke_id;
    apdu[2] = SERVICE_CONFIRMED_WRITE_PROP_MULTIPLE;
    int len = 3;
    len += encode_opening_tag(apdu + len, 0);
    len += encode_application_enumerated(apdu + len, wp.error_class);
    len += encode_application_enumerated(apdu + len, wp.error_code);
    len += encode_closing_tag(apdu + len, 0);
    len += encode_opening_tag(apdu + len, 1);
    len += encode_context_object_id(apdu + len, 0, wp.object_type, wp.object_instance);
    len += encode_context_enumerated(apdu + len, 1, wp.object_property);
    // The index is named only when the write addressed one element; BACNET_ARRAY_ALL leaves
    // context tag 2 out.
    if (wp.array_index != BACNET_ARRAY_ALL)
        len += encode_context_unsigned(apdu + len, 2, wp.array_index);
    len += encode_closing_tag(apdu + len, 1);
    return len;
}

// Decodes one property value of the current object into wp; bytes consumed, or
// -1 with the reject reason.
int decode_property(const std::uint8_t* apdu, unsigned apdu_len, BACNET_WRITE_PROPERTY_DATA* wp,
                    std::uint8_t* reason)
{
    std::uint32_t property = 0;
    // A length of 0 with bytes left means another tag stands where the property should be, so the
    // reason is a wrong tag rather than a missing one.
    int len = decode_context_enumerated(apdu, apdu_len, 0, &property);
    if (len <= 0) {
        *reason = len == 0 && apdu_len > 0 ? REJECT_REASON_INVALID_TAG : REJECT_REASON_MISSING_REQUIRED_PARAMETER;
        return -1;
    }
    unsigned pos = static_cast<unsigned>(len);
    std::uint32_t index = BACNET_ARRAY_ALL;
    // The index is optional: a length of 0 leaves it at BACNET_ARRAY_ALL, and only a negative
    // length is a fault.
    len = decode_context_unsigned(apdu + pos, apdu_len - pos, 1, &index);
    if (len < 0) {
        *reason = REJECT_REASON_MISSING_REQUIRED_PARAMETER;
        return -1;
    }
    pos += static_cast<unsigned>(len);
    if (!decode_is_opening_tag_number(apdu + pos, apdu_len - pos, 2)) {
        *reason = pos < apdu_len ? REJECT_REASON_INVALID_TAG : REJECT_REASON_MISSING_REQUIRED_PARAMETER;
        return -1;
    }
    unsigned offset = 0;
    unsigned value_len = 0;
    // offset and value_len locate the value between opening and closing tag 2. A value larger than
    // the record's buffer is rejected rather than cut.
    len = rp_decode_enclosed_value(apdu + pos, apdu_len - pos, 2, &offset, &value_len);
    if (len < 0 || value_len > WRITE_PROPERTY_VALUE_BYTES) {
        *reason = REJECT_REASON_MISSING_REQUIRED_PARAMETER;
        return -1;
    }
    std::memcpy(wp->application_data, apdu + pos + offset, value_len);
    wp->application_data_len = static_cast<int>(value_len);
    pos += static_cast<unsigned>(len);
    // Priority tag 3 is optional; when it is absent the value stays at BACNET_MAX_PRIORITY.
    std::uint32_t priority = BACNET_MAX_PRIORITY;
    len = decode_context_unsigned(apdu + pos, apdu_len - pos, 3, &priority);
    if (len < 0) {
        *reason = REJECT_REASON_MISSING_REQUIRED_PARAMETER;
        return -1;
    }
    if (priority < BACNET_MIN_PRIORITY || priority > BACNET_MAX_PRIORITY) {
        *reason = REJECT_REASON_PARAMETER_OUT_OF_RANGE;
        return -1;
    }
    pos += static_cast<unsigned>(len);
    // The property, index and priority are stored only once the whole entry has decoded, although
    // application_data was already overwritten above.
    wp->object_property = static_cast<BACNET_PROPERTY_ID>(property);
    wp->array_index = index;
    wp->priority = static_cast<std::uint8_t>(priority);
    return static_cast<int>(pos);
}


// One property write at a time, under the model lock: too big for the stack.
BACNET_WRITE_PROPERTY_DATA request{};
KLX_MODULE_STATE(request, "services/wpm", [] { request = BACNET_WRITE_PROPERTY_DATA{}; });

}  // namespace

void handler_write_property_multiple(std::uint8_t* service_request, std::uint16_t service_len,
                                     BACNET_ADDRESS* src, BACNET_CONFIRMED_SERVICE_DATA* service_data)
{
    if (src == nullptr || service_data == nullptr)
        return;
    const std::uint8_t invoke_id = service_data->invoke_id;
    BACNET_WRITE_PROPERTY_DATA& wp = request;   // under the model lock; 1.5 kB
    // Cleared for each request so that no field of the previous request carries over into its
    // writes or error replies.
    wp = BACNET_WRITE_PROPERTY_DATA{};
    const std::uint8_t* apdu = service_request;
    const unsigned apdu_len = apdu != nullptr ? service_len : 0;
    unsigned pos = 0;
    std::uint8_t reason = REJECT_REASON_MISSING_REQUIRED_PARAMETER;
    // A null or empty request is a fault from the start and is rejected as missing a required
    // parameter.
    bool fault = apdu_len == 0;
    while (!fault && pos < apdu_len) {
        std::uint16_t type = 0;
        std::uint32_t instance = 0;
        int len = decode_context_object_id(apdu + pos, apdu_len - pos, 0, &type, &instance);
        if (len <= 0 || !decode_is_opening_tag_number(apdu + pos + len, apdu_len - pos - len, 1)) {
            // Example: an object ID followed by some other tag gives pos + len < apdu_len, so the
            // reason is an invalid tag. An object ID that ends the request gives pos + len ==
            // apdu_len, so the reason is a missing parameter.
            reason = len == 0 || (len > 0 && pos + len < apdu_len) ? REJECT_REASON_INVALID_TAG
                                                                  : REJECT_REASON_MISSING_REQUIRED_PARAMETER;
            fault = true;
            break;
        }
        // The opening tag 1 is counted as one byte.
        pos += static_cast<unsigned>(len) + 1;
        wp.object_type = static_cast<BACNET_OBJECT_TYPE>(type);
        wp.object_instance = instance;
        for (;;) {
            // Data that ends before closing tag 1 is a missing parameter.
            if (pos >= apdu_len) {
                reason = REJECT_REASON_MISSING_REQUIRED_PARAMETER;
                fault = true;
                break;
            }
            if (decode_is_closing_tag_number(apdu + pos, apdu_len - pos, 1)) {
                pos += 1;
                break;
            }
            len = decode_property(apdu + pos, apdu_len - pos, &wp, &reason);
            if (len < 0) {
                fault = true;
                break;
            }
            pos += static_cast<unsigned>(len);
            // Written at once: earlier writes stay done whatever follows.
            if (!Objects_Write_Property(&wp)) {
                // The Error-ACK names wp's error class and code and the property that failed.
                // Properties after it are neither decoded nor written.
                std::uint8_t* buffer = apdu_transmit_buffer();
                BACNET_NPDU_DATA npdu_data{};
                const int npdu_len = apdu_reply_npdu(buffer, src, &npdu_data);
                if (npdu_len >= 0) {
                    const int n = npdu_len + wpm_error_ack_encode_apdu(buffer + npdu_len, invoke_id, wp);
                    // a reply lost on the link is the requester's retry
                    (void)apdu_send_reply(src, &npdu_data, static_cast<unsigned>(n));
                }
                // Returning here keeps the Reject or Simple-ACK below from following the
                // Error-ACK. When the NPDU cannot be built, no reply is sent.
                return;
            }
        }
    }
    // Reached only when no write failed. A decoding fault rejects with the last reason set, even
    // after earlier writes succeeded; otherwise every property was written.
    if (fault)
        apdu_send_reject(src, invoke_id, reason);
    else
        apdu_send_simple_ack(src, invoke_id, SERVICE_CONFIRMED_WRITE_PROP_MULTIPLE);
}
