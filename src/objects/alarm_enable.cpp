#include "objects/alarm_enable.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "binding/registers.h"
#include "comm/bacapp.h"
#include "objects/common.h"
#include "objects/experiod.h"
#include "objects/iov_common.h"
#include "objects/property_list.h"
#include "objects/tobj_common.h"

namespace {

_a_value_object EnaAlarm_Tail{};
constexpr std::uint32_t kType = OBJECT_ALARM_ENABLE;

const int kRequired[] = {PROP_OBJECT_IDENTIFIER, PROP_OBJECT_NAME, PROP_OBJECT_TYPE, PROP_PROPERTY_LIST,
                         PROP_PRESENT_VALUE, -1};
const int kOptional[] = {PROP_DESCRIPTION, -1};
const int kProprietary[] = {PROP_PAR_INT1, PROP_PAR_INT2, PROP_PAR_INT3, PROP_PAR_INT4, PROP_PAR_INT5, -1};
int optional_buffer[2];
int proprietary_buffer[PROP_ENAALARM_SETTINGS + 1];

int check_property(_a_value_object* head, std::uint32_t instance, int property);
const CMMN_FamilyLists kLists{kRequired, kOptional, optional_buffer, 1, kProprietary, proprietary_buffer,
                              PROP_ENAALARM_SETTINGS, check_property};

bool is_setting(int property) { return property >= static_cast<int>(PROP_PAR_INT1) && property <= static_cast<int>(PROP_PAR_INT5); }

int reporter(void* record, std::uint8_t /*event*/)
{
    if (!record)
        return 0;
    static_cast<_an_enaalarm_object*>(record)->actual_event = ena_event_rwError;
    return 1;
}

_an_enaalarm_object* record_of(std::uint32_t instance)
{
    return static_cast<_an_enaalarm_object*>(CMMN_pSpecific_Get(&EnaAlarm_Tail, instance));
}

int check_property(_a_value_object* head, std::uint32_t instance, int property)
{
    const _a_value_object* node = x_GetExistInstance(instance, head);
    if (!node || !node->pSpecific)
        return -1;
    const auto* r = static_cast<const _an_enaalarm_object*>(node->pSpecific);
    if (property_list_member(kRequired, property))
        return 0;
    if (property == PROP_DESCRIPTION)
        return r->pDescription != EXPERIOD_NOT_BOUND ? 0 : -1;
    if (is_setting(property))
        return r->pParUint[static_cast<std::size_t>(property - PROP_PAR_INT1)] != EXPERIOD_NOT_BOUND ? 0 : -1;
    return -1;
}

const char* name_of(std::uint32_t instance)
{
    const BACNET_CHARACTER_STRING* name = CMMN_ObjectName_Get(&EnaAlarm_Tail, instance, reporter);
    return name ? name->value : nullptr;
}

} // namespace

void Prop_EnaAlarm_Init() { CMMN_Init(&EnaAlarm_Tail); }
unsigned Prop_EnaAlarm_Count() { return CMMN_Count(&EnaAlarm_Tail); }
std::uint32_t Prop_EnaAlarm_Index_To_Instance(unsigned index) { return CMMN_Index_To_Instance(&EnaAlarm_Tail, index); }
bool Prop_EnaAlarm_Valid_Instance(std::uint32_t instance) { return CMMN_Valid_Instance(&EnaAlarm_Tail, instance); }
bool Prop_EnaAlarm_Object_Name(std::uint32_t instance, BACNET_CHARACTER_STRING* name)
{
    return CMMN_Name_Get_Encoded(&EnaAlarm_Tail, instance, name);
}
void Prop_EnaAlarm_Property_Lists(std::uint32_t instance, const int** required, const int** optional,
                                  const int** proprietary)
{
    CMMN_Property_Lists(&EnaAlarm_Tail, instance, required, optional, proprietary, kLists);
}

_a_value_object* Prop_EnaAlarm_Create(std::uint32_t name_address, std::uint32_t* instance, std::uint32_t* mode)
{
    _a_value_object* node = TOBJ_Create(&EnaAlarm_Tail, kType, name_address, instance, mode,
                                        sizeof(_an_enaalarm_object));
    if (!node)
        return nullptr;
    auto* r = static_cast<_an_enaalarm_object*>(node->pSpecific);
    *r = _an_enaalarm_object{};
    r->pDescription = EXPERIOD_NOT_BOUND;
    r->pParUint.fill(EXPERIOD_NOT_BOUND);
    r->pQILEvent = EXPERIOD_NOT_BOUND;
    r->init = Prop_EnaAlarm_RT_Init;
    r->run = Prop_EnaAlarm_RT_Run;
    return node;
}

bool Prop_EnaAlarm_Compile(void* record)
{
    return CompileBacnetPOEnaAlarmObject(static_cast<_an_enaalarm_object*>(record));
}
const char* Prop_EnaAlarm_Name_Read(std::uint32_t instance) { return name_of(instance); }
void Prop_EnaAlarm_FreeAll() { x_FreeAll(&EnaAlarm_Tail, kType); }
_a_value_object* GetPropEnaAlarmQUeueHead() { return &EnaAlarm_Tail; }

void Prop_EnaAlarm_Do_Init(_a_value_object* node) { Prop_EnaAlarm_RT_Init(node); }
void Prop_EnaAlarm_Do_Run(_a_value_object* node) { Prop_EnaAlarm_RT_Run(node); }

void Prop_EnaAlarm_RT_Init(_a_value_object* node)
{
    if (!node || !node->pSpecific)
        return;
    auto* r = static_cast<_an_enaalarm_object*>(node->pSpecific);
    r->actual_state = 0;
    r->actual_event = ena_event_none;
}

void Prop_EnaAlarm_RT_Run(_a_value_object* /*node*/) {}

std::uint16_t Prop_EnaAlarm_ParUint(std::uint32_t instance, int index)
{
    _an_enaalarm_object* r = record_of(instance);
    if (!r || index < 0 || index >= PROP_ENAALARM_SETTINGS)
        return 0;
    return CMMN_uint16Property_Get(r, r->pParUint[static_cast<std::size_t>(index)], 0, reporter);
}

bool Prop_EnaAlarm_ParUint_Set(std::uint32_t instance, int index, std::uint32_t value)
{
    _an_enaalarm_object* r = record_of(instance);
    return r && index >= 0 && index < PROP_ENAALARM_SETTINGS && value <= PROP_ENAALARM_SETTING_MAX &&
           CMMN_uint16Property_Set(r, r->pParUint[static_cast<std::size_t>(index)],
                                   static_cast<std::uint16_t>(value), reporter) == 1;
}

bool Prop_EnaAlarm_Present_Value(std::uint32_t instance, char* out)
{
    if (!out || !record_of(instance))
        return false;
    char* p = out;
    for (int i = 0; i < PROP_ENAALARM_SETTINGS; ++i) {
        if (i > 0)
            *p++ = ',';
        *p++ = static_cast<char>('0' + (Prop_EnaAlarm_ParUint(instance, i) & 0xFF));
    }
    *p = '\0';
    return true;
}

const char* Prop_EnaAlarm_Description(std::uint32_t instance)
{
    _an_enaalarm_object* r = record_of(instance);
    return r ? CMMN_stringProperty_Get(r, r->pDescription, nullptr, reporter) : nullptr;
}

bool Prop_EnaAlarm_Description_Set(std::uint32_t instance, const char* text)
{
    _an_enaalarm_object* r = record_of(instance);
    return r && CMMN_stringProperty_Set(r, r->pDescription, text, reporter) == 1;
}

int Prop_EnaAlarm_Read_Property(BACNET_READ_PROPERTY_DATA* data)
{
    if (!data || !data->application_data || data->application_data_len <= 0)
        return 0;
    const std::uint32_t instance = data->object_instance;
    if (!record_of(instance))
        return TOBJ_Read_Error(data, ERROR_CLASS_OBJECT, ERROR_CODE_UNKNOWN_OBJECT);
    const int property = static_cast<int>(data->object_property);
    if (check_property(&EnaAlarm_Tail, instance, property) < 0)
        return TOBJ_Read_Error(data, ERROR_CLASS_PROPERTY, ERROR_CODE_UNKNOWN_PROPERTY);
    if (data->array_index != BACNET_ARRAY_ALL && property != PROP_PROPERTY_LIST)
        return TOBJ_Read_Error(data, ERROR_CLASS_PROPERTY, ERROR_CODE_PROPERTY_IS_NOT_AN_ARRAY);

    std::array<std::uint8_t, MAX_APDU + 64> buffer{};
    std::uint8_t* apdu = buffer.data();
    int len = 0;
    switch (property) {
    case PROP_OBJECT_IDENTIFIER: len = encode_application_object_id(apdu, kType, instance); break;
    case PROP_OBJECT_NAME: len = TOBJ_Encode_Text(apdu, name_of(instance)); break;
    case PROP_OBJECT_TYPE: len = encode_application_enumerated(apdu, kType); break;
    case PROP_DESCRIPTION: len = TOBJ_Encode_Text(apdu, Prop_EnaAlarm_Description(instance)); break;
    case PROP_PRESENT_VALUE: {
        char text[2 * PROP_ENAALARM_SETTINGS] = {};
        Prop_EnaAlarm_Present_Value(instance, text);
        len = TOBJ_Encode_Text(apdu, text);
        break;
    }
    case PROP_PROPERTY_LIST: len = TOBJ_Encode_Property_List(data, apdu, &EnaAlarm_Tail, kLists); break;
    default:
        if (!is_setting(property))
            return TOBJ_Read_Error(data, ERROR_CLASS_PROPERTY, ERROR_CODE_UNKNOWN_PROPERTY);
        len = encode_application_unsigned(apdu, Prop_EnaAlarm_ParUint(instance, property - PROP_PAR_INT1));
        break;
    }
    return IOV_Read_Property_Reply(data, apdu, len);
}

bool Prop_EnaAlarm_Write_Property(BACNET_WRITE_PROPERTY_DATA* data)
{
    if (!data)
        return false;
    const std::uint32_t instance = data->object_instance;
    if (!record_of(instance))
        return IOV_Write_Error(data, ERROR_CLASS_OBJECT, ERROR_CODE_UNKNOWN_OBJECT);
    const int property = static_cast<int>(data->object_property);
    const auto denied = [&] { return IOV_Write_Error(data, ERROR_CLASS_PROPERTY, ERROR_CODE_WRITE_ACCESS_DENIED); };
    if (check_property(&EnaAlarm_Tail, instance, property) < 0)
        return denied();
    BACNET_APPLICATION_DATA_VALUE value{};
    if (data->application_data_len <= 0 || data->application_data_len > WRITE_PROPERTY_VALUE_BYTES ||
        bacapp_decode_application_data(data->application_data,
                                       static_cast<std::uint32_t>(data->application_data_len), &value) <= 0)
        return IOV_Write_Error(data, ERROR_CLASS_PROPERTY, ERROR_CODE_VALUE_OUT_OF_RANGE);
    if (property == PROP_DESCRIPTION) {
        if (!IOV_Write_Tag_Ok(data, value, BACNET_APPLICATION_TAG_CHARACTER_STRING))
            return false;
        char text[MAX_CHARACTER_STRING_BYTES + 1] = {};
        const std::size_t n = std::min<std::size_t>(characterstring_length(&value.type.Character_String), 127);
        std::memcpy(text, characterstring_value(&value.type.Character_String), n);
        return Prop_EnaAlarm_Description_Set(instance, text) || denied();
    }
    if (!is_setting(property))
        return denied();
    if (!IOV_Write_Tag_Ok(data, value, BACNET_APPLICATION_TAG_UNSIGNED_INT))
        return false;
    // Settings grade alarms 0..3; anything larger would be misread by the program.
    if (value.type.Unsigned_Int > PROP_ENAALARM_SETTING_MAX)
        return IOV_Write_Error(data, ERROR_CLASS_PROPERTY, ERROR_CODE_VALUE_OUT_OF_RANGE);
    return Prop_EnaAlarm_ParUint_Set(instance, property - PROP_PAR_INT1, value.type.Unsigned_Int) || denied();
}
