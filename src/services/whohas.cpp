/*
 * Encodes and decodes Who-Has and I-Have, answers a received Who-Has and passes received I-Have
 * data on to the import/export code. handler_who_has decodes the request, checks this device's
 * instance against the optional range, looks the object up by name or by identifier and, when it
 * is found, calls Send_I_Have. Every send builds its APDU in a local buffer and goes through
 * broadcast. broadcast drops the APDU while communication is disabled and otherwise sends it to
 * the link's broadcast address under the model lock.
 */
#include "services/whohas.h"

#include "services/apdu.h"
#include "codec/bac_codec.h"
#include "services/dcc.h"
#include "net/router.h"
#include "objects/device.h"
#include "objects/imp_exp.h"
#include "objects/objects.h"
#include "platform/model_lock.h"

namespace {

// Unconfirmed broadcasts are initiated only while communication is enabled.
void broadcast(const std::uint8_t* apdu, int apdu_len)
{
    if (!dcc_communication_enabled())
        return;
    ModelLock guard;
    BACNET_ADDRESS dest{};
    switched_get_broadcast_address(&dest);
    // unconfirmed: nothing to retry
    (void)apdu_send_unconfirmed(apdu_transmit_buffer(), &dest, apdu, static_cast<unsigned>(apdu_len));
}

}  // namespace

int whohas_encode_apdu(std::uint8_t* apdu, const BACNET_WHO_HAS_DATA* data)
{
    apdu[0] = PDU_TYPE_UNCONFIRMED_SERVICE_REQUEST;
    apdu[1] = SERVICE_UNCONFIRMED_WHO_HAS;
    int len = 2;
    // Limits go out only as a pair: when either is negative the request is unlimited and starts
    // straight with the object.
    if (data->low_limit >= 0 && data->high_limit >= 0) {
        len += encode_context_unsigned(apdu + len, 0, static_cast<std::uint32_t>(data->low_limit));
        len += encode_context_unsigned(apdu + len, 1, static_cast<std::uint32_t>(data->high_limit));
    }
    // Exactly one of tag 3 (name) or tag 2 (object identifier) follows, chosen by is_object_name.
    if (data->is_object_name)
        len += encode_context_character_string(apdu + len, 3, &data->object_name);
    else
        len += encode_context_object_id(apdu + len, 2, data->object_type, data->object_instance);
    return len;
}

int whohas_decode_service_request(const std::uint8_t* apdu, unsigned apdu_len, BACNET_WHO_HAS_DATA* data)
{
    if (apdu == nullptr || data == nullptr)
        return -1;
    *data = BACNET_WHO_HAS_DATA{};
    // Limits stay -1 unless the request carries them.
    data->low_limit = -1;
    data->high_limit = -1;
    unsigned pos = 0;
    std::uint32_t low = 0;
    std::uint32_t high = 0;
    // A negative result is malformed; 0 is taken as tag 0 absent, so there are no limits and
    // decoding goes on at the object.
    int len = decode_context_unsigned(apdu, apdu_len, 0, &low);
    if (len < 0)
        return -1;
    if (len > 0) {
        pos += static_cast<unsigned>(len);
        len = decode_context_unsigned(apdu + pos, apdu_len - pos, 1, &high);
        // Once tag 0 is present tag 1 must follow, and both must lie within 0..BACNET_MAX_INSTANCE
        // so they fit the signed fields.
        if (len <= 0 || low > BACNET_MAX_INSTANCE || high > BACNET_MAX_INSTANCE)
            return -1;
        pos += static_cast<unsigned>(len);
        data->low_limit = static_cast<std::int32_t>(low);
        data->high_limit = static_cast<std::int32_t>(high);
    }
    std::uint16_t type = 0;
    // Tries the object identifier first and falls back to the name; when neither decodes, the
    // request is malformed.
    len = decode_context_object_id(apdu + pos, apdu_len - pos, 2, &type, &data->object_instance);
    if (len > 0) {
        data->object_type = static_cast<BACNET_OBJECT_TYPE>(type);
    } else {
        len = decode_context_character_string(apdu + pos, apdu_len - pos, 3, &data->object_name);
        if (len <= 0)
            return -1;
        data->is_object_name = true;
    }
    pos += static_cast<unsigned>(len);
    // Any bytes after the object make the whole request malformed.
    return pos == apdu_len ? static_cast<int>(pos) : -1;
}

int ihave_encode_apdu(std::uint8_t* apdu, std::uint32_t device_id, BACNET_OBJECT_TYPE object_type,
                      std::uint32_t object_instance, const BACNET_CHARACTER_STRING* object_name)
{
    apdu[0] = PDU_TYPE_UNCONFIRMED_SERVICE_REQUEST;
    apdu[1] = SERVICE_UNCONFIRMED_I_HAVE;
    int len = 2;
    len += encode_application_object_id(apdu + len, OBJECT_DEVICE, device_id);
    len += encode_application_object_id(apdu + len, object_type, object_instance);
    len += encode_application_character_string(apdu + len, object_name);
    return len;
}

int ihave_decode_service_request(const std::uint8_t* apdu, unsigned apdu_len, std::uint32_t* device_id,
                                 BACNET_OBJECT_TYPE* object_type, std::uint32_t* object_instance,
                                 BACNET_CHARACTER_STRING* object_name)
{
    if (apdu == nullptr || device_id == nullptr || object_type == nullptr || object_instance == nullptr ||
        object_name == nullptr)
        return -1;
    std::uint16_t type = 0;
    // The first identifier must name a Device, or the I-Have is rejected.
    int pos = decode_application_object_id(apdu, apdu_len, &type, device_id);
    if (pos <= 0 || type != OBJECT_DEVICE)
        return -1;
    int len = decode_application_object_id(apdu + pos, apdu_len - pos, &type, object_instance);
    if (len <= 0)
        return -1;
    *object_type = static_cast<BACNET_OBJECT_TYPE>(type);
    pos += len;
    len = decode_application_character_string(apdu + pos, apdu_len - pos, object_name);
    if (len <= 0)
        return -1;
    return pos + len;
}

void handler_who_has(std::uint8_t* service_request, std::uint16_t service_len, BACNET_ADDRESS*)
{
    BACNET_WHO_HAS_DATA data{};
    if (whohas_decode_service_request(service_request, service_len, &data) < 0)
        return;
    ModelLock guard;
    const std::uint32_t own = Device_Instance_Number_Get();
    // low_limit >= 0 implies the decoder also set high_limit. Example: own 100 with limits 50..80
    // is outside the range and gets no answer; with no limits every device answers.
    if (data.low_limit >= 0 &&
        (own < static_cast<std::uint32_t>(data.low_limit) || own > static_cast<std::uint32_t>(data.high_limit)))
        return;
    std::uint16_t type = data.object_type;
    std::uint32_t instance = data.object_instance;
    BACNET_CHARACTER_STRING name{};
    bool found = false;
    if (data.is_object_name) {
        // A name match fills type and instance with the matching object's, and the requested name
        // is echoed back.
        found = Objects_Valid_Object_Name(&data.object_name, &type, &instance);
        name = data.object_name;
    } else {
        // An identifier request needs the object to exist and its name to be copyable; if either
        // fails, nothing is sent.
        found = Objects_Valid_Object_Id(type, instance) && Objects_Object_Name_Copy(type, instance, &name);
    }
    if (found)
        Send_I_Have(own, static_cast<BACNET_OBJECT_TYPE>(type), instance, &name);
}

void Send_I_Have(std::uint32_t device_id, BACNET_OBJECT_TYPE object_type, std::uint32_t object_instance,
                 const BACNET_CHARACTER_STRING* object_name)
{
    if (object_name == nullptr)
        return;
    // Room for the longest name plus 32 bytes for the rest of the APDU.
    std::uint8_t apdu[MAX_CHARACTER_STRING_BYTES + 32];
    broadcast(apdu, ihave_encode_apdu(apdu, device_id, object_type, object_instance, object_name));
}

void Send_WhoHas_Name(std::int32_t low_limit, std::int32_t high_limit, const char* object_name)
{
    BACNET_WHO_HAS_DATA data{};
    data.low_limit = low_limit;
    data.high_limit = high_limit;
    data.is_object_name = true;
    // A name that cannot be set as a character string sends nothing.
    if (!characterstring_init_ansi(&data.object_name, object_name))
        return;
    std::uint8_t apdu[MAX_CHARACTER_STRING_BYTES + 32];
    broadcast(apdu, whohas_encode_apdu(apdu, &data));
}

void Send_WhoHas_Object(std::int32_t low_limit, std::int32_t high_limit, BACNET_OBJECT_TYPE object_type,
                        std::uint32_t object_instance)
{
    // is_object_name stays false from the value-initialisation, so the identifier form is encoded.
    BACNET_WHO_HAS_DATA data{};
    data.low_limit = low_limit;
    data.high_limit = high_limit;
    data.object_type = object_type;
    data.object_instance = object_instance;
    std::uint8_t apdu[MAX_CHARACTER_STRING_BYTES + 32];
    broadcast(apdu, whohas_encode_apdu(apdu, &data));
}

void handler_i_have_callback(std::uint8_t* service_request, std::uint16_t service_len, BACNET_ADDRESS* /*src*/)
{
    BACnet_I_Have_Data data{};
    std::uint32_t device = 0;
    BACNET_OBJECT_TYPE type{};
    // A null or malformed I-Have is dropped before the lock is taken.
    if (!service_request ||
        ihave_decode_service_request(service_request, service_len, &device, &type, &data.object_id.instance,
                                     &data.object_name) < 0)
        return;
    // The decoded device instance and object type are packed into the identifier pairs of
    // BACnet_I_Have_Data before the import/export code checks them.
    data.device_id = {OBJECT_DEVICE, device};
    data.object_id.type = static_cast<std::uint16_t>(type);
    ModelLock guard;
    verifyReceivedDataFromIHave(&data);
}
