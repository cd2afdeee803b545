/*
 * Serves ReadPropertyMultiple and sends it as a client. The handler's Service walks the request
 * one object and one property reference at a time. It reads each value into a shared work buffer,
 * then copies it into the ACK between tags 4, or writes an error between tags 5, through a
 * bac_writer over the reply buffer. A reject or abort stops the walk and records the outcome and
 * reason, and the handler then sends that single PDU in place of the ACK. The client side encodes
 * one-object or grouped requests and decodes ACKs element by element through a callback. The ACK
 * callback checks the whole ACK before handing any element to the import/export verification and
 * always signals the end.
 */
#include "services/rpm.h"

#include <array>

#include "services/apdu.h"
#include "codec/bac_codec.h"
#include "codec/bacapp.h"
#include "codec/bac_writer.h"
#include "services/dcc.h"
#include "services/rp.h"
#include "services/segment.h"
#include "services/whois.h"
#include "objects/device.h"
#include "objects/imp_exp.h"
#include "objects/objects.h"
#include "platform/model_lock.h"
#include "platform/module_state.h"

namespace {

// Object entries shorter than this are rejected with missing-required-parameter before any tag is
// decoded.
constexpr unsigned RPM_MIN_OBJECT_ENTRY = 5;   // object identifier tag + opening tag of its property list

// Room for one property value while a result is built.
struct RpmState {
    // Sized to the segment reply maximum, so one property value can be as long as a whole
    // segmented reply; the array is shared by every call.
    std::array<std::uint8_t, SEGMENT_REPLY_MAX> work{};
};
RpmState state;
// The module-state reset zeroes the work buffer.
KLX_MODULE_STATE(state, "services/rpm", [] { state.work.fill(0); });

// Chooses what the handler sends when the walk stops: nothing special for ok, a Reject for reject,
// an Abort for abort.
enum class Outcome { ok, reject, abort };

// Builds the ACK in the transmit buffer, never past one APDU: the first piece
// that does not fit stops the writer and the service ends with the Abort.
struct Service {
    // Refers to the handler's writer, so the Service must not outlive the handler call.
    bac_writer& ack;
    // Room for one property value, and the abort when the ACK outgrows its buffer.
    unsigned work_size = MAX_APDU;
    // Starts as segmentation-not-supported; a segmented reply that outgrows its buffer reports
    // buffer-overflow instead.
    std::uint8_t full_reason = ABORT_REASON_SEGMENTATION_NOT_SUPPORTED;
    Outcome outcome = Outcome::ok;
    std::uint8_t reason = 0;

    // Records why the walk stopped and returns false; the int-returning members pair it with the
    // comma operator to return 0.
    bool fail(Outcome o, std::uint8_t r)
    {
        outcome = o;
        reason = r;
        return false;
    }
    // The pieces written since the last check all fitted, else the Abort.
    bool fits() { return !ack.overflow() || fail(Outcome::abort, full_reason); }

    // [2] property and [3] index of one result.
    void put_reference(std::uint32_t property, std::uint32_t index)
    {
        // In the ACK the property and index use tags 2 and 3, while the request uses tags 0 and 1.
        encode_context_enumerated(ack, 2, property);
        if (index != BACNET_ARRAY_ALL)
            encode_context_unsigned(ack, 3, index);
    }

    // [2] property, [3] index, then [5] error class and code.
    bool put_error(std::uint32_t property, std::uint32_t index, BACNET_ERROR_CLASS cls, BACNET_ERROR_CODE code)
    {
        // An unknown object yields tag 2 with the property, opening tag 5, class object and code
        // unknown-object as application enumerations, then closing tag 5.
        put_reference(property, index);
        encode_opening_tag(ack, 5);
        encode_application_enumerated(ack, cls);
        encode_application_enumerated(ack, code);
        encode_closing_tag(ack, 5);
        return fits();
    }

    // Reads one property and appends its result element.
    bool read_one(std::uint16_t type, std::uint32_t instance, std::uint32_t property, std::uint32_t index)
    {
        std::uint8_t* work = state.work.data();   // under the model lock
        BACNET_READ_PROPERTY_DATA rp{};
        rp.object_type = static_cast<BACNET_OBJECT_TYPE>(type);
        rp.object_instance = instance;
        rp.object_property = static_cast<BACNET_PROPERTY_ID>(property);
        rp.array_index = index;
        // The object writes into the work buffer, not into the ACK, so a failed read leaves the
        // ACK as it was and the value is copied only once its length is known.
        rp.application_data = work;
        rp.application_data_len = static_cast<int>(work_size);
        // Preset so that a failed read that sets no error of its own reports unknown-object.
        rp.error_class = ERROR_CLASS_OBJECT;
        rp.error_code = ERROR_CODE_UNKNOWN_OBJECT;
        const int len = Objects_Read_Property(&rp);
        // A buffer-related abort from the object turns into the Service's own full_reason, which
        // depends on whether the reply is segmented.
        if (len == OBJECT_ABORT && rp.error_code == ERROR_CODE_ABORT_SEGMENTATION_NOT_SUPPORTED)
            return fail(Outcome::abort, full_reason);
        if (len == OBJECT_ABORT)
            return fail(Outcome::abort, abort_convert_error_code(rp.error_code));
        if (len == OBJECT_REJECT)
            return fail(Outcome::reject, reject_convert_error_code(rp.error_code));
        // OBJECT_ERROR, any other negative value or an overlong length becomes an error element
        // for this property, and the walk carries on.
        if (len < 0 || len > static_cast<int>(work_size))
            return put_error(property, index, rp.error_class, rp.error_code);
        put_reference(property, index);
        encode_opening_tag(ack, 4);
        ack.bytes(work, static_cast<std::size_t>(len));
        encode_closing_tag(ack, 4);
        return fits();
    }

    bool read_list(std::uint16_t type, std::uint32_t instance, const property_list_t& list)
    {
        // Every property in the list is read whole, with BACNET_ARRAY_ALL, and the first failure
        // stops the list.
        for (unsigned i = 0; i < list.count; ++i) {
            if (!read_one(type, instance, static_cast<std::uint32_t>(list.pList[i]), BACNET_ARRAY_ALL))
                return false;
        }
        return true;
    }

    // all, required and optional stand for the object's property lists.
    bool read_special(std::uint16_t type, std::uint32_t instance, std::uint32_t property, std::uint32_t index)
    {
        // An index on all, required or optional gets a property-is-not-an-array error element, not
        // a Reject.
        if (index != BACNET_ARRAY_ALL)
            return put_error(property, index, ERROR_CLASS_PROPERTY, ERROR_CODE_PROPERTY_IS_NOT_AN_ARRAY);
        // An unknown object gets one error element naming the special property itself.
        if (!Objects_Valid_Object_Id(type, instance))
            return put_error(property, index, ERROR_CLASS_OBJECT, ERROR_CODE_UNKNOWN_OBJECT);
        special_property_list_t lists{};
        Objects_Property_List(type, instance, &lists);
        // required reads only the required list and optional only the optional list; any other
        // special property reads required, optional and proprietary in that order.
        if (property == PROP_REQUIRED)
            return read_list(type, instance, lists.Required);
        if (property == PROP_OPTIONAL)
            return read_list(type, instance, lists.Optional);
        return read_list(type, instance, lists.Required) && read_list(type, instance, lists.Optional) &&
               read_list(type, instance, lists.Proprietary);
    }

    // One property reference at apdu; bytes consumed, 0 when it failed.
    int reference(const std::uint8_t* apdu, unsigned apdu_len, std::uint16_t type, std::uint32_t instance)
    {
        std::uint32_t property = 0;
        // A zero result counts as a wrong tag and a negative one as a missing property.
        int len = decode_context_enumerated(apdu, apdu_len, 0, &property);
        if (len <= 0)
            return fail(Outcome::reject, len == 0 ? REJECT_REASON_INVALID_TAG
                                                  : REJECT_REASON_MISSING_REQUIRED_PARAMETER),
                   0;
        unsigned pos = static_cast<unsigned>(len);
        std::uint32_t index = BACNET_ARRAY_ALL;
        // The index under tag 1 is optional; only a negative result rejects.
        len = decode_context_unsigned(apdu + pos, apdu_len - pos, 1, &index);
        if (len < 0)
            return fail(Outcome::reject, REJECT_REASON_MISSING_REQUIRED_PARAMETER), 0;
        pos += static_cast<unsigned>(len);
        // all, required and optional are expanded into many results; every other property gives
        // exactly one.
        const bool special = property == PROP_ALL || property == PROP_REQUIRED || property == PROP_OPTIONAL;
        const bool ok = special ? read_special(type, instance, property, index)
                                : read_one(type, instance, property, index);
        // A successful reference consumes at least one byte, so 0 is free to mean failure.
        return ok ? static_cast<int>(pos) : 0;
    }

    // One object with its property references; bytes consumed, 0 when it failed.
    int object_spec(const std::uint8_t* apdu, unsigned apdu_len)
    {
        if (apdu_len < RPM_MIN_OBJECT_ENTRY)
            return fail(Outcome::reject, REJECT_REASON_MISSING_REQUIRED_PARAMETER), 0;
        std::uint16_t type = 0;
        std::uint32_t instance = 0;
        int len = decode_context_object_id(apdu, apdu_len, 0, &type, &instance);
        if (len <= 0)
            return fail(Outcome::reject, REJECT_REASON_INVALID_TAG), 0;
        unsigned pos = static_cast<unsigned>(len);
        // Without opening tag 1 the result is invalid-tag if bytes remain, or
        // missing-required-parameter if the input ended.
        if (!decode_is_opening_tag_number(apdu + pos, apdu_len - pos, 1))
            return fail(Outcome::reject, pos < apdu_len ? REJECT_REASON_INVALID_TAG
                                                        : REJECT_REASON_MISSING_REQUIRED_PARAMETER),
                   0;
        pos += 1;
        // The wildcard Device instance is resolved before anything is encoded, so the ACK names
        // the real instance.
        if (type == OBJECT_DEVICE && instance == BACNET_MAX_INSTANCE)
            instance = Device_Instance_Number_Get();
        // The ACK repeats the request's layout: object identifier under tag 0, then the results
        // inside tags 1.
        encode_context_object_id(ack, 0, type, instance);
        encode_opening_tag(ack, 1);
        if (!fits())
            return 0;
        for (;;) {
            // Input that ends before closing tag 1 is a missing parameter.
            if (pos >= apdu_len)
                return fail(Outcome::reject, REJECT_REASON_MISSING_REQUIRED_PARAMETER), 0;
            // An empty list is accepted and yields the object with an empty result list.
            if (decode_is_closing_tag_number(apdu + pos, apdu_len - pos, 1)) {
                pos += 1;
                break;
            }
            // Each reference is read as soon as it is decoded, so the ACK grows while the request
            // is still being parsed.
            const int used = reference(apdu + pos, apdu_len - pos, type, instance);
            if (used == 0)
                return 0;
            pos += static_cast<unsigned>(used);
        }
        encode_closing_tag(ack, 1);
        // The count includes the closing tag 1 of the request.
        return fits() ? static_cast<int>(pos) : 0;
    }
};

}  // namespace

void handler_read_property_multiple(std::uint8_t* service_request, std::uint16_t service_len,
                                    BACNET_ADDRESS* src, BACNET_CONFIRMED_SERVICE_DATA* service_data)
{
    // Without a source address or service data there is no one to reply to.
    if (src == nullptr || service_data == nullptr)
        return;
    const std::uint8_t invoke_id = service_data->invoke_id;
    std::uint8_t* buffer = apdu_transmit_buffer();
    BACNET_NPDU_DATA npdu_data{};
    // The NPDU goes in first; if it fails, no reply is sent.
    const int npdu_len = apdu_reply_npdu(buffer, src, &npdu_data);
    if (npdu_len < 0)
        return;
    // A reply that may go in segments is built aside, in the larger buffer.
    const bool segmented = segment_reply_accepted(service_data);
    std::uint8_t* apdu = segmented ? segment_reply_buffer() : buffer + npdu_len;
    // The non-segmented ACK is limited to MAX_APDU, and the segmented one to the whole segment
    // reply buffer.
    bac_writer ack(apdu, segmented ? SEGMENT_REPLY_MAX : MAX_APDU);
    Service service{ack};
    // Both the room for a single value and the abort reason follow the choice of buffer.
    if (segmented) {
        service.work_size = SEGMENT_REPLY_MAX;
        service.full_reason = ABORT_REASON_BUFFER_OVERFLOW;
    }
    // Complex-ACK header of PDU type, invoke ID and service choice, 3 bytes.
    const std::uint8_t header[3] = {PDU_TYPE_COMPLEX_ACK, invoke_id, SERVICE_CONFIRMED_READ_PROP_MULTIPLE};
    ack.bytes(header, sizeof header);
    bool ok = service.fits();
    unsigned pos = 0;
    // An empty request is rejected before any object is decoded.
    if (ok && (service_request == nullptr || service_len == 0))
        ok = service.fail(Outcome::reject, REJECT_REASON_MISSING_REQUIRED_PARAMETER);
    // Object entries follow one another with no separator until service_len is used up; each
    // successful one consumes at least one byte.
    while (ok && pos < service_len) {
        const int used = service.object_spec(service_request + pos, service_len - pos);
        ok = used > 0;
        pos += static_cast<unsigned>(used);
    }
    // A reject or abort replaces the whole ACK; errors for single properties were already written
    // into it as elements.
    if (!ok) {
        if (service.outcome == Outcome::reject)
            apdu_send_reject(src, invoke_id, service.reason);
        else
            apdu_send_abort(src, invoke_id, service.reason);
        return;
    }
    // The segment module sends the ACK from the segment buffer in pieces.
    if (segmented) {
        segment_send_complex_ack(src, service_data, apdu, ack.length());
        return;
    }
    // A 480-byte ACK to a requester whose max_resp is 206 is refused whole with an Abort.
    if (static_cast<int>(ack.length()) > service_data->max_resp) {
        apdu_send_abort(src, invoke_id, ABORT_REASON_SEGMENTATION_NOT_SUPPORTED);
        return;
    }
    // a reply lost on the link is the requester's retry
    (void)apdu_send_reply(src, &npdu_data, static_cast<unsigned>(npdu_len) + ack.length());
}

// 4 header bytes, 5 for the object, 2 for the list tags, and up to 10 per reference: 3 references
// need 41 bytes; the 64-bit product keeps a huge count from wrapping.
int rpm_encode_apdu_one_object(std::uint8_t* apdu, unsigned apdu_size, std::uint8_t invoke_id,
                               BACNET_OBJECT_TYPE object_type, std::uint32_t instance,
                               const BACNET_RPM_PROPERTY_REF* refs, unsigned ref_count)
{
    // Header, object and tags take 11 bytes; each reference at most 10.
    if (apdu == nullptr || (refs == nullptr && ref_count > 0) || 11 + 10ull * ref_count > apdu_size)
        return -1;
    int len = encode_confirmed_request_header(apdu, invoke_id, SERVICE_CONFIRMED_READ_PROP_MULTIPLE);
    len += encode_context_object_id(apdu + len, 0, object_type, instance);
    len += encode_opening_tag(apdu + len, 1);
    for (unsigned i = 0; i < ref_count; ++i) {
        len += encode_context_enumerated(apdu + len, 0, refs[i].property);
        if (refs[i].array_index != BACNET_ARRAY_ALL)
            len += encode_context_unsigned(apdu + len, 1, refs[i].array_index);
    }
    len += encode_closing_tag(apdu + len, 1);
    return len;
}

// Up to 17 bytes per reference (object 5, list tags 2, property and index 10) after the 4-byte
// header: 2 references need 38.
int rpm_encode_apdu(std::uint8_t* apdu, unsigned apdu_size, std::uint8_t invoke_id, const BACNET_READ_ACCESS_REF* refs,
                    unsigned count)
{
    // Header 4 bytes; each reference at most 17 with its object's tags.
    if (apdu == nullptr || refs == nullptr || count == 0 || 4 + 17ull * count > apdu_size)
        return -1;
    int len = encode_confirmed_request_header(apdu, invoke_id, SERVICE_CONFIRMED_READ_PROP_MULTIPLE);
    for (unsigned i = 0; i < count; ++i) {
        const BACNET_READ_ACCESS_REF& ref = refs[i];
        // Only the previous entry is compared, so an object groups its references only when they
        // are adjacent; a later repeat of the object opens a new block.
        const bool same_object = i > 0 && refs[i - 1].object_type == ref.object_type &&
                                 refs[i - 1].object_instance == ref.object_instance;
        if (!same_object) {
            // The previous object's list is closed before the next object begins.
            if (i > 0)
                len += encode_closing_tag(apdu + len, 1);
            len += encode_context_object_id(apdu + len, 0, ref.object_type, ref.object_instance);
            len += encode_opening_tag(apdu + len, 1);
        }
        len += encode_context_enumerated(apdu + len, 0, ref.property);
        if (ref.array_index != BACNET_ARRAY_ALL)
            len += encode_context_unsigned(apdu + len, 1, ref.array_index);
    }
    // Closes the last object's list; count is at least 1, so one list is always open here.
    len += encode_closing_tag(apdu + len, 1);
    return len;
}

namespace {

// Carries the references through the send call's void context to the encoding callback.
struct RpmRequest {
    const BACNET_READ_ACCESS_REF* refs;
    unsigned count;
};

// Called once per result; context points at the invoke ID byte of the ACK being handled.
void rpm_ack_element(const BACNET_RPM_ACK_ELEMENT* el, void* context)
{
    const BACNET_OBJECT_ID object{static_cast<std::uint16_t>(el->object_type), el->object_instance};
    verifyReceivedDataFromReadMultipleElement(*static_cast<const std::uint8_t*>(context), &object, el->property,
                                              el->is_error, el->value, static_cast<int>(el->value_len));
}

}  // namespace

std::uint8_t Send_Read_Property_Multiple_Request(std::uint32_t device_id, const BACNET_READ_ACCESS_REF* refs,
                                                 unsigned count)
{
    // Nothing is sent, and 0 is returned, when communication is disabled or there is nothing to
    // request.
    if (!dcc_communication_enabled() || refs == nullptr || count == 0)
        return 0;
    ModelLock guard;
    BACNET_ADDRESS dest{};
    unsigned max_apdu = 0;
    // A device whose address is not bound yet returns 0, and no request is sent this time.
    if (!address_bind_or_whois(device_id, &max_apdu, &dest))
        return 0;
    const RpmRequest request{refs, count};
    return apdu_send_confirmed_request(
        &dest, max_apdu,
        [](std::uint8_t* apdu, unsigned size, std::uint8_t invoke_id, const void* context) {
            const auto* r = static_cast<const RpmRequest*>(context);
            return rpm_encode_apdu(apdu, size, invoke_id, r->refs, r->count);
        },
        &request);
}

void handler_read_property_multiple_ack_callback(std::uint8_t* service_request, std::uint16_t service_len,
                                                 BACNET_ADDRESS* /*src*/, BACNET_CONFIRMED_SERVICE_ACK_DATA* service_data)
{
    // Without service data there is no invoke ID to report against.
    if (!service_data)
        return;
    ModelLock guard;
    // Walked once to check it whole: a malformed ACK hands over no value.
    const bool valid = service_request != nullptr &&
                       rpm_ack_decode_service_request(service_request, service_len, nullptr, nullptr) >= 0;
    // The second pass runs only after the first has accepted the whole ACK, because the decoder
    // hands over each element as soon as it is decoded.
    if (valid)
        (void)rpm_ack_decode_service_request(service_request, service_len, rpm_ack_element, &service_data->invoke_id);
    // The end is reported even for a malformed ACK, so the import/export side learns that the
    // reply came back with no values.
    verifyReceivedDataFromReadMultipleEnd(service_data->invoke_id);
}

// Returns the number of results across all objects, or -1 at the first malformed byte; an empty
// ACK gives 0.
int rpm_ack_decode_service_request(const std::uint8_t* apdu, unsigned apdu_len, rpm_ack_element_function fn,
                                   void* context)
{
    if (apdu == nullptr)
        return -1;
    unsigned pos = 0;
    int count = 0;
    while (pos < apdu_len) {
        BACNET_RPM_ACK_ELEMENT el{};
        std::uint16_t type = 0;
        int len = decode_context_object_id(apdu + pos, apdu_len - pos, 0, &type, &el.object_instance);
        if (len <= 0)
            return -1;
        el.object_type = static_cast<BACNET_OBJECT_TYPE>(type);
        pos += static_cast<unsigned>(len);
        if (!decode_is_opening_tag_number(apdu + pos, apdu_len - pos, 1))
            return -1;
        pos += 1;
        // The results of one object run until its closing tag 1.
        while (!decode_is_closing_tag_number(apdu + pos, apdu_len - pos, 1)) {
            std::uint32_t property = 0;
            len = decode_context_enumerated(apdu + pos, apdu_len - pos, 2, &property);
            if (len <= 0)
                return -1;
            pos += static_cast<unsigned>(len);
            el.property = static_cast<BACNET_PROPERTY_ID>(property);
            el.array_index = BACNET_ARRAY_ALL;
            // The index under tag 3 is optional; if it is absent, BACNET_ARRAY_ALL stays.
            len = decode_context_unsigned(apdu + pos, apdu_len - pos, 3, &el.array_index);
            if (len < 0)
                return -1;
            pos += static_cast<unsigned>(len);
            // Each result holds either an error inside tags 5 or a value inside tags 4; anything
            // else makes the ACK malformed.
            el.is_error = decode_is_opening_tag_number(apdu + pos, apdu_len - pos, 5);
            if (!el.is_error && !decode_is_opening_tag_number(apdu + pos, apdu_len - pos, 4))
                return -1;
            const std::uint8_t tag = el.is_error ? 5 : 4;
            const int inner = bacapp_data_len(apdu + pos, apdu_len - pos, tag);
            if (inner < 0)
                return -1;
            // value points into apdu just past the one-byte opening tag, with no copy, so it is
            // valid only while apdu is.
            el.value = apdu + pos + 1;
            el.value_len = static_cast<unsigned>(inner);
            // An error must hold two application enumerations, class then code; if either is
            // missing, the ACK is malformed.
            if (el.is_error) {
                std::uint32_t cls = 0;
                std::uint32_t code = 0;
                const int a = decode_application_enumerated(el.value, el.value_len, &cls);
                const int b = a > 0 ? decode_application_enumerated(el.value + a, el.value_len - a, &code) : -1;
                if (b <= 0)
                    return -1;
                el.error_class = static_cast<BACNET_ERROR_CLASS>(cls);
                el.error_code = static_cast<BACNET_ERROR_CODE>(code);
            }
            // Steps over the opening tag, the content and the closing tag: for inner 6, pos moves
            // by 8.
            pos += 2 + static_cast<unsigned>(inner);
            if (fn != nullptr)
                fn(&el, context);
            ++count;
        }
        // Steps over the object's closing tag 1 before the next object identifier.
        pos += 1;
    }
    return count;
}
