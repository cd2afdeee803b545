/*
 * Serves Read-Property requests and sends them as a client. The handler decodes the request and
 * resolves the wildcard Device instance, then writes the NPDU into the transmit buffer. It builds
 * the Complex-ACK either after that NPDU or, when segmentation is accepted, in the separate
 * segment reply buffer. Objects_Read_Property writes the value straight into the ACK, between the
 * opening tag 3 and one byte kept back for the closing tag. The client functions bind the address
 * and hand an encoding callback to apdu_send_confirmed_request. The ACK callback decodes the reply
 * and passes the value to the import/export verification under the model lock.
 */
#include "services/rp.h"

#include "services/address.h"
#include "services/apdu.h"
#include "codec/bac_codec.h"
#include "codec/bacapp.h"
#include "codec/bac_writer.h"
#include "services/dcc.h"
#include "services/segment.h"
#include "services/whois.h"
#include "objects/device.h"
#include "objects/imp_exp.h"
#include "objects/objects.h"
#include "platform/model_lock.h"

namespace {

// The context-tagged object identifier takes 5 bytes and the property at least 2, so anything
// shorter than 7 is rejected before any tag is decoded.
constexpr unsigned RP_MIN_REQUEST = 7;   // object identifier + property

// Closing tag 3 of the ACK, kept free while the object encodes its value.
constexpr int CLOSING_TAG_BYTES = 1;

// Stores the reason only when a place for it is given, so rp_ack_decode_service_request can pass
// null; it returns -1 so callers can return its result directly.
int fail(std::uint8_t* reason_out, std::uint8_t reason)
{
    if (reason_out != nullptr)
        *reason_out = reason;
    return -1;
}

// A null apdu only measures.
int encode_object_property_ref(std::uint8_t* apdu, const BACNET_READ_PROPERTY_DATA* data)
{
    // Keeps a null base null at every offset, so each encoder below only counts its bytes when
    // apdu is null.
    auto at = [apdu](int len) { return apdu ? apdu + len : nullptr; };
    int len = encode_context_object_id(apdu, 0, data->object_type, data->object_instance);
    len += encode_context_enumerated(at(len), 1, data->object_property);
    // The index is written only when it is not BACNET_ARRAY_ALL, so that value stands for an
    // absent tag 2 on both the encoding and decoding sides.
    if (data->array_index != BACNET_ARRAY_ALL)
        len += encode_context_unsigned(at(len), 2, data->array_index);
    return len;
}

}  // namespace

int rp_decode_object_property(const std::uint8_t* apdu, unsigned apdu_len, BACNET_OBJECT_PROPERTY_REF* ref,
                              std::uint8_t* reject_reason)
{
    // No null checks are made here; each caller checks apdu and its other pointers first.
    int len = decode_context_object_id(apdu, apdu_len, 0, &ref->object_type, &ref->instance);
    if (len <= 0)
        return fail(reject_reason, REJECT_REASON_INVALID_TAG);
    unsigned pos = static_cast<unsigned>(len);
    len = decode_context_enumerated(apdu + pos, apdu_len - pos, 1, &ref->property);
    if (len <= 0)
        return fail(reject_reason, REJECT_REASON_INVALID_TAG);
    pos += static_cast<unsigned>(len);
    // Preset before the optional tag 2: a return of 0 is accepted as the tag being absent, and
    // only a negative one rejects.
    ref->array_index = BACNET_ARRAY_ALL;
    len = decode_context_unsigned(apdu + pos, apdu_len - pos, 2, &ref->array_index);
    if (len < 0)
        return fail(reject_reason, REJECT_REASON_INVALID_TAG);
    return static_cast<int>(pos + static_cast<unsigned>(len));
}

int rp_decode_enclosed_value(const std::uint8_t* apdu, unsigned apdu_len, std::uint8_t tag_number,
                             unsigned* value_offset, unsigned* value_len)
{
    // For a value of 4 bytes between opening tag 3 and closing tag 3, len is 4, the closing tag
    // sits at offset 5, and the result is 6 with the value at offset 1.
    if (!decode_is_opening_tag_number(apdu, apdu_len, tag_number))
        return -1;
    const int len = bacapp_data_len(apdu, apdu_len, tag_number);
    // Tags below 15 take one octet each.
    if (len < 0 || static_cast<unsigned>(len) + 2 > apdu_len ||
        !decode_is_closing_tag_number(apdu + 1 + len, apdu_len - 1 - static_cast<unsigned>(len), tag_number))
        return -1;
    *value_offset = 1;
    *value_len = static_cast<unsigned>(len);
    // The count includes both one-byte tags.
    return len + 2;
}

int rp_decode_service_request(const std::uint8_t* apdu, unsigned apdu_len, BACNET_READ_PROPERTY_DATA* data,
                              std::uint8_t* reject_reason)
{
    // Null pointers and requests under 7 bytes are both reported as missing-required-parameter.
    if (apdu == nullptr || data == nullptr || apdu_len < RP_MIN_REQUEST)
        return fail(reject_reason, REJECT_REASON_MISSING_REQUIRED_PARAMETER);
    BACNET_OBJECT_PROPERTY_REF ref{};
    const int len = rp_decode_object_property(apdu, apdu_len, &ref, reject_reason);
    if (len < 0)
        return -1;
    // A well-formed reference followed by extra bytes is refused: a 9-byte request whose reference
    // takes 7 gets too-many-arguments.
    if (static_cast<unsigned>(len) < apdu_len)
        return fail(reject_reason, REJECT_REASON_TOO_MANY_ARGUMENTS);
    // data is written only after every check has passed, so a failed decode leaves the caller's
    // data unchanged.
    data->object_type = static_cast<BACNET_OBJECT_TYPE>(ref.object_type);
    data->object_instance = ref.instance;
    data->object_property = static_cast<BACNET_PROPERTY_ID>(ref.property);
    data->array_index = ref.array_index;
    return len;
}

// No size is checked; the send callback below makes sure at least 19 bytes are available.
int rp_encode_apdu(std::uint8_t* apdu, std::uint8_t invoke_id, const BACNET_READ_PROPERTY_DATA* data)
{
    const int len = encode_confirmed_request_header(apdu, invoke_id, SERVICE_CONFIRMED_READ_PROPERTY);
    return len + encode_object_property_ref(apdu + len, data);
}

// Three header bytes (PDU type, invoke ID, service choice), then the object reference and opening
// tag 3; with a null apdu the same length is only counted.
int rp_ack_encode_apdu_init(std::uint8_t* apdu, std::uint8_t invoke_id, const BACNET_READ_PROPERTY_DATA* data)
{
    if (apdu != nullptr) {
        apdu[0] = PDU_TYPE_COMPLEX_ACK;
        apdu[1] = invoke_id;
        apdu[2] = SERVICE_CONFIRMED_READ_PROPERTY;
    }
    int len = 3 + encode_object_property_ref(apdu ? apdu + 3 : nullptr, data);
    return len + encode_opening_tag(apdu ? apdu + len : nullptr, 3);
}

// Writes only the single closing tag 3 that ends the value.
int rp_ack_encode_apdu_object_property_end(std::uint8_t* apdu) { return encode_closing_tag(apdu, 3); }

// apdu starts past the service choice, with the object reference first and the enclosed value
// right after it.
int rp_ack_decode_service_request(const std::uint8_t* apdu, unsigned apdu_len, BACNET_READ_PROPERTY_DATA* data)
{
    if (apdu == nullptr || data == nullptr)
        return -1;
    BACNET_OBJECT_PROPERTY_REF ref{};
    // A null reason pointer is passed because a malformed ACK is just dropped, not rejected.
    const int len = rp_decode_object_property(apdu, apdu_len, &ref, nullptr);
    unsigned offset = 0;
    unsigned value_len = 0;
    // The value is looked for only when the reference decoded, and it must begin at the byte right
    // after it.
    const int value = len < 0 ? -1 : rp_decode_enclosed_value(apdu + len, apdu_len - len, 3, &offset, &value_len);
    if (value < 0)
        return -1;
    data->object_type = static_cast<BACNET_OBJECT_TYPE>(ref.object_type);
    data->object_instance = ref.instance;
    data->object_property = static_cast<BACNET_PROPERTY_ID>(ref.property);
    data->array_index = ref.array_index;
    // The request type is shared with the objects, which write through it.
    data->application_data = const_cast<std::uint8_t*>(apdu + len + offset);
    data->application_data_len = static_cast<int>(value_len);
    // The total covers the reference and the enclosed value with both of its tags.
    return len + value;
}

void handler_read_property(std::uint8_t* service_request, std::uint16_t service_len, BACNET_ADDRESS* src,
                           BACNET_CONFIRMED_SERVICE_DATA* service_data)
{
    // Without a source address or service data there is no one to reply to.
    if (src == nullptr || service_data == nullptr)
        return;
    const std::uint8_t invoke_id = service_data->invoke_id;
    BACNET_READ_PROPERTY_DATA data{};
    // The starting reason is only a fallback; rp_decode_service_request overwrites it on each
    // failure it reports.
    std::uint8_t reason = REJECT_REASON_OTHER;
    if (rp_decode_service_request(service_request, service_len, &data, &reason) < 0) {
        apdu_send_reject(src, invoke_id, reason);
        return;
    }
    // The Device object addressed with BACNET_MAX_INSTANCE is read as this device's own instance,
    // and the ACK echoes the resolved number because it is encoded after this line.
    if (data.object_type == OBJECT_DEVICE && data.object_instance == BACNET_MAX_INSTANCE)
        data.object_instance = Device_Instance_Number_Get();

    std::uint8_t* buffer = apdu_transmit_buffer();
    BACNET_NPDU_DATA npdu_data{};
    // The NPDU is written first so the non-segmented ACK can follow it in the same buffer; if the
    // NPDU fails, no reply is sent at all.
    const int npdu_len = apdu_reply_npdu(buffer, src, &npdu_data);
    if (npdu_len < 0)
        return;
    // A reply that may go in segments is built aside, in the larger buffer.
    const bool segmented = segment_reply_accepted(service_data);
    // Without segmentation the room is what MAX_PDU leaves after the NPDU; with segmentation it is
    // the whole segment reply buffer.
    bac_writer ack(segmented ? segment_reply_buffer() : buffer + npdu_len,
                   segmented ? SEGMENT_REPLY_MAX : MAX_PDU - static_cast<unsigned>(npdu_len));
    // If even the header does not fit, the service ends with an Abort before any object is read.
    ack.put([&](std::uint8_t* p) { return rp_ack_encode_apdu_init(p, invoke_id, &data); });
    if (ack.overflow()) {
        apdu_send_abort(src, invoke_id, ABORT_REASON_SEGMENTATION_NOT_SUPPORTED);
        return;
    }
    // The object encodes straight after the header, within what is left.
    data.application_data = ack.data() + ack.length();
    // One byte is kept back for closing tag 3: with 40 bytes remaining, the object may use 39.
    data.application_data_len = static_cast<int>(ack.remaining()) - CLOSING_TAG_BYTES;
    // The result is the value length, or one of the OBJECT_ERROR, OBJECT_ABORT or OBJECT_REJECT
    // codes together with the error class and code it set.
    const int value_len = Objects_Read_Property(&data);
    // Too long even for segments: our buffer is what overflows.
    if (segmented && value_len == OBJECT_ABORT && data.error_code == ERROR_CODE_ABORT_SEGMENTATION_NOT_SUPPORTED)
        data.error_code = ERROR_CODE_ABORT_BUFFER_OVERFLOW;
    // Each failure code from the object becomes the matching Error, Abort or Reject PDU.
    switch (value_len) {
    case OBJECT_ERROR:
        apdu_send_error(src, invoke_id, SERVICE_CONFIRMED_READ_PROPERTY, data.error_class, data.error_code);
        return;
    case OBJECT_ABORT:
        apdu_send_abort(src, invoke_id, abort_convert_error_code(data.error_code));
        return;
    case OBJECT_REJECT:
        apdu_send_reject(src, invoke_id, reject_convert_error_code(data.error_code));
        return;
    default:
        break;
    }
    // advance moves the writer over the bytes the object wrote in place; a length past the room it
    // was given, or any other negative value, ends in an Abort.
    if (value_len < 0 || value_len > data.application_data_len ||
        !ack.advance(static_cast<std::size_t>(value_len))) {
        apdu_send_abort(src, invoke_id, ABORT_REASON_OTHER);
        return;
    }
    // Uses the byte kept back above, so a value that filled all of its room still closes properly.
    encode_closing_tag(ack, 3);
    const int apdu_len = static_cast<int>(ack.length());
    // The segment module takes the whole ACK from the segment buffer and splits it to suit the
    // requester.
    if (segmented && !ack.overflow()) {
        segment_send_complex_ack(src, service_data, ack.data(), static_cast<unsigned>(apdu_len));
        return;
    }
    // No segmentation: an answer too long for the requester is refused whole.
    if (ack.overflow() || apdu_len > service_data->max_resp || apdu_len > static_cast<int>(MAX_APDU)) {
        apdu_send_abort(src, invoke_id, ABORT_REASON_SEGMENTATION_NOT_SUPPORTED);
        return;
    }
    // a reply lost on the link is the requester's retry
    (void)apdu_send_reply(src, &npdu_data, static_cast<unsigned>(npdu_len + apdu_len));
}

// Returns 0 without sending when Device-Communication-Control has disabled communication.
std::uint8_t Send_Read_Property_Request_Address(BACNET_ADDRESS* dest, unsigned max_apdu,
                                                BACNET_OBJECT_TYPE object_type, std::uint32_t object_instance,
                                                BACNET_PROPERTY_ID object_property, std::uint32_t array_index)
{
    if (!dcc_communication_enabled())
        return 0;
    BACNET_READ_PROPERTY_DATA data{};
    data.object_type = object_type;
    data.object_instance = object_instance;
    data.object_property = object_property;
    data.array_index = array_index;
    // 4 header bytes plus 5 for the object identifier, up to 5 for the property and up to 5 for
    // the index gives the 19-byte limit checked in the callback.
    return apdu_send_confirmed_request(
        dest, max_apdu,
        [](std::uint8_t* apdu, unsigned size, std::uint8_t invoke_id, const void* context) {
            // A request is at most 19 bytes.
            return size < 19 ? -1 : rp_encode_apdu(apdu, invoke_id, static_cast<const BACNET_READ_PROPERTY_DATA*>(context));
        },
        &data);
}

std::uint8_t Send_Read_Property_Request(std::uint32_t device_id, BACNET_OBJECT_TYPE object_type,
                                        std::uint32_t object_instance, BACNET_PROPERTY_ID object_property,
                                        std::uint32_t array_index)
{
    if (!dcc_communication_enabled())
        return 0;
    // The lock is held across both the address lookup and the send.
    ModelLock guard;
    BACNET_ADDRESS dest{};
    unsigned max_apdu = 0;
    // A device whose address is not bound yet returns 0, and no request is sent this time.
    if (!address_bind_or_whois(device_id, &max_apdu, &dest))
        return 0;
    return Send_Read_Property_Request_Address(&dest, max_apdu, object_type, object_instance, object_property,
                                              array_index);
}

void handler_read_property_ack_callback(std::uint8_t* service_request, std::uint16_t service_len,
                                        BACNET_ADDRESS* /*src*/, BACNET_CONFIRMED_SERVICE_ACK_DATA* service_data)
{
    // A missing or malformed ACK is dropped without any reply or verification call.
    BACNET_READ_PROPERTY_DATA data{};
    if (!service_request || !service_data ||
        rp_ack_decode_service_request(service_request, service_len, &data) < 0)
        return;
    // The object type is narrowed to 16 bits to fit BACNET_OBJECT_ID.
    const BACNET_OBJECT_ID object{static_cast<std::uint16_t>(data.object_type), data.object_instance};
    // The lock is taken only after decoding, so it covers just the verification call.
    ModelLock guard;
    verifyReceivedDataFromReadAck(service_data->invoke_id, &object, data.object_property, data.application_data,
                                  data.application_data_len);
}
