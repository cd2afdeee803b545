/*
 * Implements the creation and Read/Write-Property steps that object families share by handing over
 * their TOBJ_Family. Creation reads the new name from program memory and refuses it when another
 * node of the list has the same text, before CMMN_Create runs. Read-Property answers the common
 * properties itself and passes the rest to family.encode. Write-Property is split into check,
 * decode and text steps that a family calls in that order before it handles its own properties.
 */
#include "objects/tobj_common.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "binding/bacnet_memory_itfc.h"
#include "codec/bac_codec.h"
#include "codec/bac_writer.h"
#include "objects/iov_common.h"

_a_value_object* TOBJ_Create(_a_value_object* head, std::uint32_t type, std::uint32_t name_address,
                             std::uint32_t* instance, const std::uint32_t* mode, std::size_t record_size)
{
    if (!head)
        return nullptr;
    char name[OBJECT_NAME_BYTES] = {};
    // The name is read with one byte less than the buffer, so the zeroed last byte keeps it
    // terminated; an empty or unreadable name refuses the creation.
    if (bacnet_mem_itfc_getString(name, name_address, OBJECT_NAME_BYTES - 1) <= 0)
        return nullptr;
    // The scan starts after head, whose own name is not compared; a node whose name cannot be read
    // is skipped and does not block the creation.
    for (_a_value_object* n = head->pNext; n; n = n->pNext) {
        char other[OBJECT_NAME_BYTES] = {};
        if (bacnet_mem_itfc_getString(other, n->pName, OBJECT_NAME_BYTES - 1) > 0 && std::strcmp(other, name) == 0)
            return nullptr;
    }
    return CMMN_Create(head, name_address, type, instance, mode, record_size);
}

const char* TOBJ_Name(const TOBJ_Family& family, std::uint32_t instance)
{
    const BACNET_CHARACTER_STRING* name = CMMN_ObjectName_Get(family.head, instance, family.reporter);
    return name ? name->value : nullptr;
}

// --- Read-Property ---------------------------------------------------------------------------

int TOBJ_Read_Property(BACNET_READ_PROPERTY_DATA* data, const TOBJ_Family& family)
{
    if (!data || !data->application_data || data->application_data_len <= 0)
        return 0;
    const std::uint32_t instance = data->object_instance;
    // The object is checked before the property, since lists.check looks at the record.
    if (!CMMN_pSpecific_Get(family.head, instance))
        return TOBJ_Read_Error(data, ERROR_CLASS_OBJECT, ERROR_CODE_UNKNOWN_OBJECT);
    const int property = static_cast<int>(data->object_property);
    if (family.lists.check(family.head, instance, property) < 0)
        return TOBJ_Read_Error(data, ERROR_CLASS_PROPERTY, ERROR_CODE_UNKNOWN_PROPERTY);
    // property-list always takes an array index; other properties take one only when the family
    // lists them in arrays.
    const bool array = property == PROP_PROPERTY_LIST || (family.arrays && family.arrays->contains(property));
    if (data->array_index != BACNET_ARRAY_ALL && !array)
        return TOBJ_Read_Error(data, ERROR_CLASS_PROPERTY, ERROR_CODE_PROPERTY_IS_NOT_AN_ARRAY);

    // Zeroed local buffer that every branch encodes into before IOV_Read_Property_Reply receives
    // it with the length.
    std::array<std::uint8_t, MAX_APDU + 64> buffer{};
    std::uint8_t* apdu = buffer.data();
    int len = 0;
    switch (property) {
    case PROP_OBJECT_IDENTIFIER: len = encode_application_object_id(apdu, family.type, instance); break;
    case PROP_OBJECT_NAME: {
        const BACNET_CHARACTER_STRING* name = CMMN_ObjectName_Get(family.head, instance, family.reporter);
        // An unreadable name is answered with the error class property and code other, not with an
        // empty string.
        if (!name)
            return TOBJ_Read_Error(data, ERROR_CLASS_PROPERTY, ERROR_CODE_OTHER);
        len = encode_application_character_string(apdu, name);
        break;
    }
    case PROP_OBJECT_TYPE: len = encode_application_enumerated(apdu, family.type); break;
    case PROP_DESCRIPTION: len = TOBJ_Encode_Text(apdu, family.description(instance)); break;
    case PROP_PROPERTY_LIST: len = TOBJ_Encode_Property_List(data, apdu, family.head, family.lists); break;
    // Everything else, the family's own properties and the required ones not handled above, goes
    // to family.encode.
    default: len = family.encode(data, apdu, property); break;
    }
    return IOV_Read_Property_Reply(data, apdu, len);
}

int TOBJ_Read_Error(BACNET_READ_PROPERTY_DATA* data, BACNET_ERROR_CLASS error_class, BACNET_ERROR_CODE code)
{
    data->error_class = error_class;
    data->error_code = code;
    return BACNET_STATUS_ERROR;
}

int TOBJ_Encode_Text(std::uint8_t* apdu, const char* text)
{
    BACNET_CHARACTER_STRING s;
    (void)characterstring_init_ansi(&s, text ? text : "");   // an over-long text is sent empty
    return encode_application_character_string(apdu, &s);
}

int TOBJ_Encode_Text_Of(std::uint8_t* apdu, std::uint32_t instance, bool (*fill)(std::uint32_t instance, char* out))
{
    // fill may leave part of a text behind when it fails, so the first byte is cleared and an
    // empty string is sent.
    char text[TOBJ_TEXT_BYTES] = {};
    if (!fill(instance, text))
        text[0] = '\0';
    return TOBJ_Encode_Text(apdu, text);
}

int TOBJ_Encode_Property_List(BACNET_READ_PROPERTY_DATA* data, std::uint8_t* apdu, _a_value_object* head,
                              const CMMN_FamilyLists& lists)
{
    CMMN_PropertyListIds list;
    CMMN_Property_List_Build(head, data->object_instance, lists, &list);
    bac_writer w = IOV_Reply_Writer(data, apdu);
    return bacnet_array_encode(data, w, list.count, list.count, [&](bac_writer& out, unsigned i) {
        return encode_application_enumerated(out, static_cast<std::uint32_t>(list.ids[i]));
    });
}

// --- Write-Property --------------------------------------------------------------------------

bool TOBJ_Write_Check(BACNET_WRITE_PROPERTY_DATA* data, const TOBJ_Family& family)
{
    if (!data)
        return false;
    const std::uint32_t instance = data->object_instance;
    // Same order as Read-Property, but a property the object lacks is refused as
    // write-access-denied, not unknown-property.
    if (!CMMN_pSpecific_Get(family.head, instance))
        return IOV_Write_Error(data, ERROR_CLASS_OBJECT, ERROR_CODE_UNKNOWN_OBJECT);
    if (family.lists.check(family.head, instance, static_cast<int>(data->object_property)) < 0)
        return TOBJ_Write_Denied(data);
    return true;
}

bool TOBJ_Write_Decode(BACNET_WRITE_PROPERTY_DATA* data, BACNET_APPLICATION_DATA_VALUE* value)
{
    // The length is checked before decoding, so the decoder never sees an empty or over-long
    // buffer.
    if (data->application_data_len <= 0 || data->application_data_len > WRITE_PROPERTY_VALUE_BYTES ||
        bacapp_decode_application_data(data->application_data,
                                       static_cast<std::uint32_t>(data->application_data_len), value) <= 0)
        return IOV_Write_Error(data, ERROR_CLASS_PROPERTY, ERROR_CODE_VALUE_OUT_OF_RANGE);
    return true;
}

bool TOBJ_Write_Text(BACNET_WRITE_PROPERTY_DATA* data, const BACNET_APPLICATION_DATA_VALUE& value,
                     bool (*set)(std::uint32_t instance, const char* text))
{
    if (!IOV_Write_Tag_Ok(data, value, BACNET_APPLICATION_TAG_CHARACTER_STRING))
        return false;
    // The buffer is zeroed and at most 127 bytes are copied, so the text stays terminated however
    // long the received string is.
    char text[MAX_CHARACTER_STRING_BYTES + 1] = {};
    const std::size_t n = std::min<std::size_t>(characterstring_length(&value.type.Character_String), 127);
    std::memcpy(text, characterstring_value(&value.type.Character_String), n);
    // A refused set becomes write-access-denied; the result is false either way.
    return set(data->object_instance, text) || TOBJ_Write_Denied(data);
}

bool TOBJ_Write_Denied(BACNET_WRITE_PROPERTY_DATA* data)
{
    return IOV_Write_Error(data, ERROR_CLASS_PROPERTY, ERROR_CODE_WRITE_ACCESS_DENIED);
}
