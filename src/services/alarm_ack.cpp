/*
 * Decodes an Acknowledge-Alarm request and checks that the named object exists. It then passes the
 * request to the acknowledgement registered for that object's type and answers with a simple ack,
 * an error or an abort. The per-type table is filled by handler_alarm_ack_set and emptied by
 * handler_alarm_ack_clear. Both take the model lock.
 */
#include "services/alarm_ack.h"

#include <array>

#include "services/apdu.h"
#include "objects/objects.h"
#include "platform/model_lock.h"
#include "platform/module_state.h"

namespace {

// Indexed by object type; a null slot means the type has no acknowledgement and is answered with
// NO_ALARM_CONFIGURED.
std::array<alarm_ack_function, MAX_BACNET_OBJECT_TYPE> Alarm_Ack{};
KLX_MODULE_STATE(Alarm_Ack, "services/alarm_ack", handler_alarm_ack_clear);

// BACnetTimeStamp inside opening/closing tag tag_number; bytes consumed, -1 when malformed.
int decode_context_timestamp(const std::uint8_t* apdu, unsigned apdu_len, std::uint8_t tag_number,
                             BACNET_TIMESTAMP* stamp)
{
    if (!decode_is_opening_tag_number(apdu, apdu_len, tag_number))
        return -1;
    // The opening tag is taken as one byte, which holds for context tags 3 and 5 used here.
    // Example: a 5-byte timestamp brings pos to 6, the closing tag is checked at 6, and the
    // function returns 7.
    unsigned pos = 1;
    const int len = bacapp_decode_timestamp(apdu + pos, apdu_len - pos, stamp);
    if (len <= 0)
        return -1;
    pos += static_cast<unsigned>(len);
    if (!decode_is_closing_tag_number(apdu + pos, apdu_len - pos, tag_number))
        return -1;
    return static_cast<int>(pos + 1);
}

}  // namespace

void handler_alarm_ack_set(std::uint16_t object_type, alarm_ack_function fn)
{
    if (object_type < MAX_BACNET_OBJECT_TYPE) {
        ModelLock guard;
        Alarm_Ack[object_type] = fn;
    }
}

void handler_alarm_ack_clear()
{
    ModelLock guard;
    Alarm_Ack.fill(nullptr);
}

int alarm_ack_decode_service_request(const std::uint8_t* apdu, unsigned apdu_len, BACNET_ALARM_ACK_DATA* data)
{
    if (apdu == nullptr || data == nullptr)
        return -1;
    unsigned pos = 0;
    int len = decode_context_unsigned(apdu, apdu_len, 0, &data->ackProcessIdentifier);
    if (len <= 0)
        return -1;
    pos += static_cast<unsigned>(len);
    len = decode_context_object_id(apdu + pos, apdu_len - pos, 1, &data->eventObjectIdentifier.type,
                                   &data->eventObjectIdentifier.instance);
    if (len <= 0)
        return -1;
    pos += static_cast<unsigned>(len);
    std::uint32_t state = 0;
    len = decode_context_enumerated(apdu + pos, apdu_len - pos, 2, &state);
    // The enumeration must fit in a byte before the cast; any larger value makes the request
    // undecodable.
    if (len <= 0 || state > 0xFF)
        return -1;
    data->eventStateAcked = static_cast<BACNET_EVENT_STATE>(state);
    pos += static_cast<unsigned>(len);
    len = decode_context_timestamp(apdu + pos, apdu_len - pos, 3, &data->eventTimeStamp);
    if (len <= 0)
        return -1;
    pos += static_cast<unsigned>(len);
    len = decode_context_character_string(apdu + pos, apdu_len - pos, 4, &data->ackSource);
    if (len <= 0)
        return -1;
    pos += static_cast<unsigned>(len);
    len = decode_context_timestamp(apdu + pos, apdu_len - pos, 5, &data->ackTimeStamp);
    if (len <= 0)
        return -1;
    pos += static_cast<unsigned>(len);
    // Trailing bytes after field [5] make the whole request undecodable.
    return pos == apdu_len ? static_cast<int>(pos) : -1;
}

int alarm_ack_apply(BACNET_ALARM_ACK_DATA* data, BACNET_ERROR_CLASS* error_class, BACNET_ERROR_CODE* error_code)
{
    *error_class = ERROR_CLASS_OBJECT;
    const BACNET_OBJECT_ID& object = data->eventObjectIdentifier;
    if (!Objects_Valid_Object_Id(object.type, object.instance)) {
        *error_code = ERROR_CODE_UNKNOWN_OBJECT;
        return -1;
    }
    // The type is bounded before indexing the table, independent of the object check above.
    const alarm_ack_function fn = object.type < MAX_BACNET_OBJECT_TYPE ? Alarm_Ack[object.type] : nullptr;
    if (fn == nullptr) {
        *error_code = ERROR_CODE_NO_ALARM_CONFIGURED;
        return -1;
    }
    *error_code = ERROR_CODE_OTHER;
    return fn(data, error_code);
}

void handler_alarm_ack(std::uint8_t* service_request, std::uint16_t service_len, BACNET_ADDRESS* src,
                       BACNET_CONFIRMED_SERVICE_DATA* service_data)
{
    if (src == nullptr || service_data == nullptr)
        return;
    const std::uint8_t invoke_id = service_data->invoke_id;
    BACNET_ALARM_ACK_DATA data{};
    // Any decode failure is answered with an abort with reason OTHER, never a reject.
    if (alarm_ack_decode_service_request(service_request, service_len, &data) < 0) {
        apdu_send_abort(src, invoke_id, ABORT_REASON_OTHER);
        return;
    }
    BACNET_ERROR_CLASS error_class = ERROR_CLASS_OBJECT;
    BACNET_ERROR_CODE code = ERROR_CODE_OTHER;
    // Only 1 counts as success. OBJECT_ERROR sends the class and code that apply set, and any
    // other value aborts.
    switch (alarm_ack_apply(&data, &error_class, &code)) {
    case 1:
        apdu_send_simple_ack(src, invoke_id, SERVICE_CONFIRMED_ACKNOWLEDGE_ALARM);
        break;
    case OBJECT_ERROR:
        apdu_send_error(src, invoke_id, SERVICE_CONFIRMED_ACKNOWLEDGE_ALARM, error_class, code);
        break;
    default:
        apdu_send_abort(src, invoke_id, ABORT_REASON_OTHER);
        break;
    }
}
