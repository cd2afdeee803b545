/*
 * Decodes, handles, encodes and sends Write-Property. handler_write_property decodes into a
 * module-held request and hands it to Objects_Write_Property. It replies with a Simple-ACK, with
 * an Error carrying the class and code the object code set, or with an Abort when the request is
 * malformed. Sends copy the encoded value into the module-held send data, resolve the device
 * address (or start a Who-Is) and let apdu_send_confirmed_request call wp_encode_apdu with that
 * data as context. A Simple-ACK goes first to the schedule references, then to the import/export
 * code.
 */
#include "services/wp.h"

#include <cstring>

#include "services/address.h"
#include "services/apdu.h"
#include "codec/bac_codec.h"
#include "codec/bacapp.h"
#include "services/dcc.h"
#include "services/rp.h"
#include "services/whois.h"
#include "objects/imp_exp.h"
#include "objects/objects.h"
#include "objects/sched_refs.h"
#include "platform/model_lock.h"
#include "platform/module_state.h"

namespace {

// Encoded values of a Write-Property request must leave room for its framing.
constexpr int WP_MAX_VALUE_BYTES = static_cast<int>(MAX_APDU) - 1;


// The requests decoded and built here: too big for a link thread's stack, one
// at a time under the model lock.
struct WpState {
    BACNET_WRITE_PROPERTY_DATA request;
    BACNET_WRITE_PROPERTY_DATA send;
};
WpState state{};
// A module reset clears both buffers.
KLX_MODULE_STATE(state, "services/wp", [] { state = WpState{}; });

}  // namespace

int wp_decode_service_request(const std::uint8_t* apdu, unsigned apdu_len, BACNET_WRITE_PROPERTY_DATA* data)
{
    if (apdu == nullptr || data == nullptr)
        return -1;
    BACNET_OBJECT_PROPERTY_REF ref{};
    int len = rp_decode_object_property(apdu, apdu_len, &ref, nullptr);
    if (len < 0)
        return -1;
    unsigned pos = static_cast<unsigned>(len);
    unsigned offset = 0;
    unsigned value_len = 0;
    // Finds the value enclosed in tag 3: offset is where the raw value starts, value_len is its
    // size, and len is the span including both tags.
    len = rp_decode_enclosed_value(apdu + pos, apdu_len - pos, 3, &offset, &value_len);
    // A value longer than application_data is refused before it is copied.
    if (len < 0 || value_len > WRITE_PROPERTY_VALUE_BYTES)
        return -1;
    std::memcpy(data->application_data, apdu + pos + offset, value_len);
    data->application_data_len = static_cast<int>(value_len);
    pos += static_cast<unsigned>(len);
    // An absent priority (decode length 0) leaves this value, which passes the range check.
    std::uint32_t priority = BACNET_MAX_PRIORITY;
    len = decode_context_unsigned(apdu + pos, apdu_len - pos, 4, &priority);
    if (len < 0 || priority < BACNET_MIN_PRIORITY || priority > BACNET_MAX_PRIORITY)
        return -1;
    pos += static_cast<unsigned>(len);
    // Bytes left after the priority make the request malformed.
    if (pos != apdu_len)
        return -1;
    // Output fields are set only after the whole request checks out; application_data is already
    // filled.
    data->object_type = static_cast<BACNET_OBJECT_TYPE>(ref.object_type);
    data->object_instance = ref.instance;
    data->object_property = static_cast<BACNET_PROPERTY_ID>(ref.property);
    data->array_index = ref.array_index;
    data->priority = static_cast<std::uint8_t>(priority);
    return static_cast<int>(pos);
}

int wp_encode_apdu(std::uint8_t* apdu, unsigned apdu_size, std::uint8_t invoke_id,
                   const BACNET_WRITE_PROPERTY_DATA* data)
{
    // Header, reference, tags and priority take at most 25 bytes.
    if (apdu == nullptr || data == nullptr || data->application_data_len < 0 ||
        static_cast<unsigned>(data->application_data_len) + 25 > apdu_size)
        return -1;
    int len = encode_confirmed_request_header(apdu, invoke_id, SERVICE_CONFIRMED_WRITE_PROPERTY);
    len += encode_context_object_id(apdu + len, 0, data->object_type, data->object_instance);
    len += encode_context_enumerated(apdu + len, 1, data->object_property);
    // BACNET_ARRAY_ALL omits tag 2, and BACNET_NO_PRIORITY omits tag 4 below.
    if (data->array_index != BACNET_ARRAY_ALL)
        len += encode_context_unsigned(apdu + len, 2, data->array_index);
    len += encode_opening_tag(apdu + len, 3);
    // The value bytes are copied as already encoded, between the opening and closing tag 3.
    std::memcpy(apdu + len, data->application_data, static_cast<std::size_t>(data->application_data_len));
    len += data->application_data_len;
    len += encode_closing_tag(apdu + len, 3);
    if (data->priority != BACNET_NO_PRIORITY)
        len += encode_context_unsigned(apdu + len, 4, data->priority);
    return len;
}

void handler_write_property(std::uint8_t* service_request, std::uint16_t service_len, BACNET_ADDRESS* src,
                            BACNET_CONFIRMED_SERVICE_DATA* service_data)
{
    if (src == nullptr || service_data == nullptr)
        return;
    const std::uint8_t invoke_id = service_data->invoke_id;
    BACNET_WRITE_PROPERTY_DATA& data = state.request;   // 1.5 kB: kept off the link thread's stack
    data = BACNET_WRITE_PROPERTY_DATA{};
    // Malformed requests get an Abort, not an Error.
    if (wp_decode_service_request(service_request, service_len, &data) < 0) {
        apdu_send_abort(src, invoke_id, ABORT_REASON_OTHER);
        return;
    }
    // The Error carries data.error_class and data.error_code as Objects_Write_Property left them.
    if (Objects_Write_Property(&data))
        apdu_send_simple_ack(src, invoke_id, SERVICE_CONFIRMED_WRITE_PROPERTY);
    else
        apdu_send_error(src, invoke_id, SERVICE_CONFIRMED_WRITE_PROPERTY, data.error_class, data.error_code);
}

std::uint8_t Send_Write_Property_Request_Data(std::uint32_t device_id, BACNET_OBJECT_TYPE object_type,
                                              std::uint32_t object_instance, BACNET_PROPERTY_ID object_property,
                                              const std::uint8_t* application_data, int application_data_len,
                                              std::uint8_t priority, std::uint32_t array_index)
{
    // Nothing is sent (0 is returned) for a null or oversized value, or while communication is
    // disabled.
    if (application_data == nullptr || application_data_len < 0 || application_data_len > WP_MAX_VALUE_BYTES ||
        !dcc_communication_enabled())
        return 0;
    ModelLock guard;
    BACNET_ADDRESS dest{};
    unsigned max_apdu = 0;
    // An unbound device returns 0 after a Who-Is has gone out; a later request finds the address
    // once the I-Am has filled the cache.
    if (!address_bind_or_whois(device_id, &max_apdu, &dest))
        return 0;
    // Passed as the encoder's context, so it must outlive the call below.
    BACNET_WRITE_PROPERTY_DATA& data = state.send;   // under the model lock
    data = BACNET_WRITE_PROPERTY_DATA{};
    data.object_type = object_type;
    data.object_instance = object_instance;
    data.object_property = object_property;
    data.array_index = array_index;
    data.priority = priority;
    std::memcpy(data.application_data, application_data, static_cast<std::size_t>(application_data_len));
    data.application_data_len = application_data_len;
    return apdu_send_confirmed_request(
        &dest, max_apdu,
        [](std::uint8_t* apdu, unsigned size, std::uint8_t invoke_id, const void* context) {
            return wp_encode_apdu(apdu, size, invoke_id, static_cast<const BACNET_WRITE_PROPERTY_DATA*>(context));
        },
        &data);
}

std::uint8_t Send_Write_Property_Request(std::uint32_t device_id, BACNET_OBJECT_TYPE object_type,
                                         std::uint32_t object_instance, BACNET_PROPERTY_ID object_property,
                                         const BACNET_APPLICATION_DATA_VALUE* value, std::uint8_t priority,
                                         std::uint32_t array_index)
{
    // values concatenates every value of the list; an empty list (null value) sends an empty
    // value.
    std::uint8_t values[MAX_APDU];
    int len = 0;
    for (const auto* v = value; v != nullptr; v = v->next) {
        // One value never encodes to more than a full APDU; stop before the buffer can overflow.
        std::uint8_t one[MAX_APDU + 8];
        const int n = bacapp_encode_data(one, v);
        // Fails the whole send (0) on a value that cannot be encoded or once the sum would pass
        // WP_MAX_VALUE_BYTES; for example, with len already at MAX_APDU - 3, a 5-byte value is
        // refused because the sum passes MAX_APDU - 1.
        if (n <= 0 || len + n > WP_MAX_VALUE_BYTES)
            return 0;
        std::memcpy(values + len, one, static_cast<std::size_t>(n));
        len += n;
    }
    return Send_Write_Property_Request_Data(device_id, object_type, object_instance, object_property, values, len,
                                            priority, array_index);
}

void handler_write_property_ack_callback(BACNET_ADDRESS* /*src*/, std::uint8_t invoke_id)
{
    ModelLock guard;
    // A Simple-ACK claimed by the schedule references stops here; any other invoke ID is offered
    // to the import/export code.
    if (Sched_Refs_Write_Ack(invoke_id))
        return;
    verifyReceivedDataFromWriteAck(invoke_id);
}
