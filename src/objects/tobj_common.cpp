#include "objects/tobj_common.h"

#include <cstring>

#include "binding/bacnet_memory_itfc.h"
#include "comm/bac_codec.h"
#include "engine/heap.h"

_a_value_object* TOBJ_Create(_a_value_object* head, std::uint32_t type, std::uint32_t name_address,
                             std::uint32_t* instance, const std::uint32_t* mode, std::size_t record_size)
{
    if (!head || !instance || !mode || record_size == 0)
        return nullptr;
    char name[OBJECT_NAME_BYTES] = {};
    if (bacnet_mem_itfc_getString(name, name_address, OBJECT_NAME_BYTES - 1) <= 0)
        return nullptr;
    for (_a_value_object* n = head->pNext; n; n = n->pNext) {
        char other[OBJECT_NAME_BYTES] = {};
        if (bacnet_mem_itfc_getString(other, n->pName, OBJECT_NAME_BYTES - 1) > 0 && std::strcmp(other, name) == 0)
            return nullptr;
    }
    _a_value_object* node = x_CreateNewObject(head, instance, type, name_address);
    if (!node)
        return nullptr;
    node->mode = *mode;
    node->obj_type = type;
    void* record = xMalloc(record_size);
    if (!record) {
        x_DeleteObject(node->Id, type, head);
        return nullptr;
    }
    std::memset(record, 0, record_size);
    node->pSpecific = record;
    return node;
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
    characterstring_init_ansi(&s, text ? text : "");
    return encode_application_character_string(apdu, &s);
}

int TOBJ_Encode_Property_List(BACNET_READ_PROPERTY_DATA* data, std::uint8_t* apdu, _a_value_object* head,
                              const CMMN_FamilyLists& lists)
{
    const std::uint32_t instance = data->object_instance;
    const unsigned count = CMMN_Property_Count(head, instance, lists);
    const auto id_at = [&](unsigned i) {
        int id = 0;
        CMMN_Property_List_Identifier(head, instance, i, &id, lists);
        return static_cast<std::uint32_t>(id);
    };
    if (data->array_index == 0)
        return encode_application_unsigned(apdu, count);
    if (data->array_index == BACNET_ARRAY_ALL) {
        int len = 0;
        for (unsigned i = 0; i < count; ++i)
            len += encode_application_enumerated(apdu + len, id_at(i));
        return len;
    }
    if (data->array_index > count)
        return TOBJ_Read_Error(data, ERROR_CLASS_PROPERTY, ERROR_CODE_INVALID_ARRAY_INDEX);
    return encode_application_enumerated(apdu, id_at(data->array_index - 1));
}
