/*
 * Implements the alarm-enable object type with the generic TOBJ_ helpers. TypeState holds the
 * instance list and the scratch property lists, and kFamily bundles them with the reporter, the
 * description getter and the family encoder. The exported Prop_EnaAlarm_ functions send reads,
 * writes and setting accesses through kFamily. Each record carries five setting register
 * addresses, all set to EXPERIOD_NOT_BOUND at creation; check_property lists only the settings
 * whose address differs from that marker. A failed register access marks the record's event as
 * rwError through reporter.
 */
#include "objects/alarm_enable.h"

#include "binding/registers.h"
#include "objects/iov_common.h"
#include "objects/tobj_common.h"
#include "platform/module_state.h"

namespace {

// The list of objects and the property lists they answer with (written per
// request, under the model lock).
struct TypeState {
    // Instance list. The reset hook first calls CMMN_Reset on it while it still holds its nodes,
    // and only then zeroes the whole struct.
    _a_value_object list{};
    // Filled per request with the optional list: room for the one optional property plus the -1
    // end marker, matching the count 1 in kLists.
    int optional[2];
    // Filled per request with the proprietary list: up to five settings plus the -1 end marker.
    int proprietary[PROP_ENAALARM_SETTINGS + 1];
};
TypeState state{};
constexpr std::uint32_t kType = OBJECT_ALARM_ENABLE;
KLX_MODULE_STATE(state, "objects/alarm_enable", [] {
    CMMN_Reset(&state.list, kType);
    state = TypeState{};
});

constexpr int kRequired[] = {PROP_OBJECT_IDENTIFIER, PROP_OBJECT_NAME, PROP_OBJECT_TYPE, PROP_PROPERTY_LIST,
                         PROP_PRESENT_VALUE, -1};
// Membership set built from kRequired; check_property uses it to answer for the required
// properties.
constexpr property_set_t kRequiredSet{kRequired};
const int kOptional[] = {PROP_DESCRIPTION, -1};
const int kProprietary[] = {PROP_PAR_INT1, PROP_PAR_INT2, PROP_PAR_INT3, PROP_PAR_INT4, PROP_PAR_INT5, -1};

// Settings are handled as the contiguous range PROP_PAR_INT1..PROP_PAR_INT5; property minus
// PROP_PAR_INT1 gives the index 0..4 used everywhere below.
bool is_setting(int property) { return property >= static_cast<int>(PROP_PAR_INT1) && property <= static_cast<int>(PROP_PAR_INT5); }

int check_property(_a_value_object* head, std::uint32_t instance, int property)
{
    return TOBJ_Check_Property<_an_enaalarm_object>(
        head, instance, property, kRequiredSet, [](const _a_value_object&, const _an_enaalarm_object& r, int p) {
            // Called for properties outside kRequiredSet. It returns 0 only for a setting whose
            // address is bound and -1 for everything else. Example: PROP_PAR_INT2 with pParUint[1]
            // still EXPERIOD_NOT_BOUND gives -1.
            return is_setting(p) && r.pParUint[static_cast<std::size_t>(p - PROP_PAR_INT1)] != EXPERIOD_NOT_BOUND ? 0
                                                                                                                 : -1;
        });
}

// The counts 1 and PROP_ENAALARM_SETTINGS limit how many entries go into state.optional and
// state.proprietary.
const CMMN_FamilyLists kLists{kRequired, kOptional, state.optional, 1, kProprietary, state.proprietary,
                              PROP_ENAALARM_SETTINGS, check_property};
// Checks at compile time that the required list together with 1 optional entry and 5 proprietary
// entries fits the combined property list.
static_assert(CMMN_Property_List_Fits(kRequired, 1, PROP_ENAALARM_SETTINGS));

// Error reporter for the register accessors. It ignores the event code and marks the record
// rwError, which Prop_EnaAlarm_RT_Init clears again. It returns 0 for a null record and 1
// otherwise.
int reporter(void* record, std::uint8_t /*event*/)
{
    if (!record)
        return 0;
    static_cast<_an_enaalarm_object*>(record)->actual_event = ena_event_rwError;
    return 1;
}

// Family encoder. The present value is encoded as the text from Prop_EnaAlarm_Present_Value,
// settings as unsigned integers, and any other property gets an unknown-property error.
int encode_own(BACNET_READ_PROPERTY_DATA* data, std::uint8_t* apdu, int property)
{
    if (property == PROP_PRESENT_VALUE)
        return TOBJ_Encode_Text_Of(apdu, data->object_instance, Prop_EnaAlarm_Present_Value);
    if (!is_setting(property))
        return TOBJ_Read_Error(data, ERROR_CLASS_PROPERTY, ERROR_CODE_UNKNOWN_PROPERTY);
    // Example: PROP_PAR_INT3 reads setting index 2.
    return encode_application_unsigned(apdu, Prop_EnaAlarm_ParUint(data->object_instance, property - PROP_PAR_INT1));
}

const TOBJ_Family kFamily{&state.list, kType, kLists, reporter, Prop_EnaAlarm_Description, nullptr, encode_own};

_an_enaalarm_object* record_of(std::uint32_t instance) { return TOBJ_Record<_an_enaalarm_object>(kFamily, instance); }

} // namespace

void Prop_EnaAlarm_Init() { CMMN_Init(&state.list); }
unsigned Prop_EnaAlarm_Count() { return CMMN_Count(&state.list); }
std::uint32_t Prop_EnaAlarm_Index_To_Instance(unsigned index) { return CMMN_Index_To_Instance(&state.list, index); }
bool Prop_EnaAlarm_Valid_Instance(std::uint32_t instance) { return CMMN_Valid_Instance(&state.list, instance); }
bool Prop_EnaAlarm_Object_Name(std::uint32_t instance, BACNET_CHARACTER_STRING* name)
{
    return CMMN_Name_Get_Encoded(&state.list, instance, name);
}
void Prop_EnaAlarm_Property_Lists(std::uint32_t instance, const int** required, const int** optional,
                                  const int** proprietary)
{
    CMMN_Property_Lists(&state.list, instance, required, optional, proprietary, kLists);
}

_a_value_object* Prop_EnaAlarm_Create(std::uint32_t name_address, std::uint32_t* instance, std::uint32_t* mode)
{
    // Right after creation every setting is marked unbound, so check_property hides all of them
    // until a register address replaces the marker.
    _a_value_object* node = TOBJ_Create<_an_enaalarm_object>(kFamily, name_address, instance, mode,
                                                              Prop_EnaAlarm_RT_Init, Prop_EnaAlarm_RT_Run);
    if (node)
        static_cast<_an_enaalarm_object*>(node->pSpecific)->pParUint.fill(EXPERIOD_NOT_BOUND);
    return node;
}

bool CompileBacnetPOEnaAlarmObject(_an_enaalarm_object* r) { return reg_compileSettings<reg_enaalarm_fields>(r); }

bool Prop_EnaAlarm_Compile(void* record)
{
    return CompileBacnetPOEnaAlarmObject(static_cast<_an_enaalarm_object*>(record));
}
const char* Prop_EnaAlarm_Name_Read(std::uint32_t instance) { return TOBJ_Name(kFamily, instance); }
void Prop_EnaAlarm_FreeAll() { x_FreeAll(&state.list, kType); }
_a_value_object* GetPropEnaAlarmQUeueHead() { return &state.list; }

void Prop_EnaAlarm_Do_Init(_a_value_object* node) { Prop_EnaAlarm_RT_Init(node); }
void Prop_EnaAlarm_Do_Run(_a_value_object* node) { Prop_EnaAlarm_RT_Run(node); }

void Prop_EnaAlarm_RT_Init(_a_value_object* node)
{
    if (!node || !node->pSpecific)
        return;
    auto* r = static_cast<_an_enaalarm_object*>(node->pSpecific);
    // Clears the state and the event, including any rwError that reporter set.
    r->actual_state = 0;
    r->actual_event = ena_event_none;
}

// Settings are read on demand, so there is no cyclic work to do.
void Prop_EnaAlarm_RT_Run(_a_value_object* /*node*/) {}

std::uint16_t Prop_EnaAlarm_ParUint(std::uint32_t instance, int index)
{
    _an_enaalarm_object* r = record_of(instance);
    // An unknown instance or an index outside 0..4 returns 0, the same value as a failed read,
    // because the getter below is also given 0 as its default.
    if (!r || index < 0 || index >= PROP_ENAALARM_SETTINGS)
        return 0;
    return CMMN_uint16Property_Get(r, r->pParUint[static_cast<std::size_t>(index)], 0, reporter);
}

bool Prop_EnaAlarm_ParUint_Set(std::uint32_t instance, int index, std::uint32_t value)
{
    _an_enaalarm_object* r = record_of(instance);
    // The checks short-circuit, so the array is indexed only after the range tests pass. Only a
    // setter result of 1 counts as success.
    return r && index >= 0 && index < PROP_ENAALARM_SETTINGS && value <= PROP_ENAALARM_SETTING_MAX &&
           CMMN_uint16Property_Set(r, r->pParUint[static_cast<std::size_t>(index)],
                                   static_cast<std::uint16_t>(value), reporter) == 1;
}

bool Prop_EnaAlarm_Present_Value(std::uint32_t instance, char* out)
{
    if (!out || !record_of(instance))
        return false;
    char* p = out;
    // Writes five digits and four commas, plus the terminator: 10 bytes. Example: settings
    // 1,0,3,2,0 give "1,0,3,2,0".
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
    return TOBJ_Description<_an_enaalarm_object>(kFamily, instance);
}

bool Prop_EnaAlarm_Description_Set(std::uint32_t instance, const char* text)
{
    return TOBJ_Description_Set<_an_enaalarm_object>(kFamily, instance, text);
}

int Prop_EnaAlarm_Read_Property(BACNET_READ_PROPERTY_DATA* data) { return TOBJ_Read_Property(data, kFamily); }

bool Prop_EnaAlarm_Write_Property(BACNET_WRITE_PROPERTY_DATA* data)
{
    BACNET_APPLICATION_DATA_VALUE value{};
    // A failed family check or a failed decode ends the write at once with false.
    if (!TOBJ_Write_Check(data, kFamily) || !TOBJ_Write_Decode(data, &value))
        return false;
    const int property = static_cast<int>(data->object_property);
    // The description is the only writable property that is not a setting.
    if (property == PROP_DESCRIPTION)
        return TOBJ_Write_Text(data, value, Prop_EnaAlarm_Description_Set);
    if (!is_setting(property))
        return TOBJ_Write_Denied(data);
    if (!IOV_Write_Tag_Ok(data, value, BACNET_APPLICATION_TAG_UNSIGNED_INT))
        return false;
    // Settings grade alarms 0..3; anything larger would be misread by the program.
    if (value.type.Unsigned_Int > PROP_ENAALARM_SETTING_MAX)
        return IOV_Write_Error(data, ERROR_CLASS_PROPERTY, ERROR_CODE_VALUE_OUT_OF_RANGE);
    // If the setter fails (unknown record or rejected register write), the write falls back to
    // TOBJ_Write_Denied.
    return Prop_EnaAlarm_ParUint_Set(data->object_instance, property - PROP_PAR_INT1, value.type.Unsigned_Int) ||
           TOBJ_Write_Denied(data);
}
