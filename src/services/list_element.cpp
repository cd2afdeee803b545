/*
 * Serves Add-List-Element and Remove-List-Element: both handlers funnel into one routine that
 * decodes the request, takes the add or remove list function from the object type's table row, and
 * answers with a Simple-ACK or a Change-List-Error. The list function does the list work itself
 * and fills the error class, code and first failed element number of the shared request data. The
 * request decoder leaves the element bytes in place inside the received buffer, so they stay valid
 * only while that buffer does.
 */
#include "services/list_element.h"

#include "services/apdu.h"
#include "codec/bac_codec.h"
#include "codec/bacapp.h"
#include "net/bacnet_address.h"
#include "objects/objects.h"
#include "platform/model_lock.h"

namespace {

// Keeps a null buffer null, so each encoder call below gets null instead of a pointer offset from
// null.
std::uint8_t* at(std::uint8_t* apdu, int offset) { return apdu ? apdu + offset : nullptr; }

void send_change_list_error(BACNET_ADDRESS* src, std::uint8_t invoke_id, std::uint8_t service,
                            const BACNET_LIST_ELEMENT_DATA& data)
{
    apdu_send_encoded_reply(src, [&](std::uint8_t* apdu) {
        return list_element_error_encode_apdu(apdu, invoke_id, service, data.error_class, data.error_code,
                                              data.first_failed_element_number);
    });
}

void handle(std::uint8_t* service_request, std::uint16_t service_len, BACNET_ADDRESS* src,
            BACNET_CONFIRMED_SERVICE_DATA* service_data, std::uint8_t service, bool add)
{
    // Without the service data there is no invoke ID to answer with, so the request is dropped.
    if (service_data == nullptr) return;
    // The model stays locked through the list function and the reply.
    ModelLock guard;
    BACNET_LIST_ELEMENT_DATA data{};
    if (list_element_decode_service_request(service_request, service_len, &data) < 0) {
        apdu_send_reject(src, service_data->invoke_id, REJECT_REASON_INVALID_TAG);
        return;
    }
    const object_functions* row = Find_Functions(data.object_type);
    list_element_function fn = row == nullptr ? nullptr
                               : add          ? row->Object_Add_List_Element_Function
                                              : row->Object_Remove_List_Element_Function;
    int result = -1;
    if (fn == nullptr || !Objects_Valid_Object_Id(data.object_type, data.object_instance)) {
        data.error_class = ERROR_CLASS_OBJECT;
        // Property-Is-Not-A-List is chosen only when the type lacks the function but its own
        // instance check accepts the instance; the requested property is not looked at here. Every
        // other case, including a missing object of a type that has the function, is
        // Unknown-Object.
        data.error_code = fn == nullptr && row != nullptr && row->Object_Valid_Instance != nullptr &&
                                  row->Object_Valid_Instance(data.object_instance)
                              ? ERROR_CODE_PROPERTY_IS_NOT_A_LIST
                              : ERROR_CODE_UNKNOWN_OBJECT;
        if (data.error_code == ERROR_CODE_PROPERTY_IS_NOT_A_LIST) data.error_class = ERROR_CLASS_PROPERTY;
    } else {
        result = fn(&data);
    }
    // A list function result of 1 or more is success; otherwise the error fields it left in data
    // go back, with the first failed element still 0 if it never set one.
    if (result >= 1) apdu_send_simple_ack(src, service_data->invoke_id, service);
    else send_change_list_error(src, service_data->invoke_id, service, data);
}

}  // namespace

int list_element_decode_service_request(const std::uint8_t* apdu, unsigned apdu_len, BACNET_LIST_ELEMENT_DATA* data)
{
    if (apdu == nullptr || data == nullptr) return -1;
    *data = BACNET_LIST_ELEMENT_DATA{};
    unsigned pos = 0;
    std::uint16_t type = 0;
    int len = decode_context_object_id(apdu, apdu_len, 0, &type, &data->object_instance);
    if (len <= 0) return -1;
    pos += static_cast<unsigned>(len);
    data->object_type = static_cast<BACNET_OBJECT_TYPE>(type);
    std::uint32_t property = 0;
    len = decode_context_enumerated(apdu + pos, apdu_len - pos, 1, &property);
    if (len <= 0) return -1;
    pos += static_cast<unsigned>(len);
    data->object_property = static_cast<BACNET_PROPERTY_ID>(property);
    data->array_index = BACNET_ARRAY_ALL;
    // A length of 0 is taken as the optional index being absent; only a negative length fails.
    len = decode_context_unsigned(apdu + pos, apdu_len - pos, 2, &data->array_index);
    if (len < 0) return -1;
    pos += static_cast<unsigned>(len);
    if (!decode_is_opening_tag_number(apdu + pos, apdu_len - pos, 3)) return -1;
    const int inner = bacapp_data_len(apdu + pos, apdu_len - pos, 3);
    if (inner < 0) return -1;
    // The elements are not copied: application_data points into the request buffer, just past
    // opening tag 3.
    data->application_data = apdu + pos + 1;
    data->application_data_len = inner;
    // One byte each for opening and closing tag 3 around the inner length; bytes after the closing
    // tag are not rejected, and the returned length leaves them out.
    pos += 1 + static_cast<unsigned>(inner) + 1;
    return pos <= apdu_len ? static_cast<int>(pos) : -1;
}

int list_element_encode_service_request(std::uint8_t* apdu, const BACNET_LIST_ELEMENT_DATA* data)
{
    if (data == nullptr) return 0;
    int len = encode_context_object_id(apdu, 0, data->object_type, data->object_instance);
    len += encode_context_enumerated(at(apdu, len), 1, data->object_property);
    if (data->array_index != BACNET_ARRAY_ALL) len += encode_context_unsigned(at(apdu, len), 2, data->array_index);
    len += encode_opening_tag(at(apdu, len), 3);
    // With a null buffer nothing is copied but the length still counts the elements, so the call
    // gives the encoded size.
    for (int i = 0; i < data->application_data_len; ++i)
        if (apdu) apdu[len + i] = data->application_data[i];
    len += data->application_data_len;
    len += encode_closing_tag(at(apdu, len), 3);
    return len;
}

int list_element_error_encode_apdu(std::uint8_t* apdu, std::uint8_t invoke_id, std::uint8_t service,
                                   BACNET_ERROR_CLASS error_class, BACNET_ERROR_CODE error_code,
                                   std::uint32_t first_failed_element_number)
{
    // Writes the three header bytes directly, so unlike the request encoder this needs a real
    // buffer.
    apdu[0] = PDU_TYPE_ERROR;
    apdu[1] = invoke_id;
    apdu[2] = service;
    int len = 3;
    len += encode_opening_tag(apdu + len, 0);
    len += encode_application_enumerated(apdu + len, error_class);
    len += encode_application_enumerated(apdu + len, error_code);
    len += encode_closing_tag(apdu + len, 0);
    // Opening tag 0 holds the error class and code; context tag 1 carries the first failed element
    // number.
    len += encode_context_unsigned(apdu + len, 1, first_failed_element_number);
    return len;
}

void handler_add_list_element(std::uint8_t* service_request, std::uint16_t service_len, BACNET_ADDRESS* src,
                              BACNET_CONFIRMED_SERVICE_DATA* service_data)
{
    handle(service_request, service_len, src, service_data, SERVICE_CONFIRMED_ADD_LIST_ELEMENT, true);
}

void handler_remove_list_element(std::uint8_t* service_request, std::uint16_t service_len, BACNET_ADDRESS* src,
                                 BACNET_CONFIRMED_SERVICE_DATA* service_data)
{
    handle(service_request, service_len, src, service_data, SERVICE_CONFIRMED_REMOVE_LIST_ELEMENT, false);
}
