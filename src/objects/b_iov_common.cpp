/*
 * Implements the binary input, output and value family on top of the generic IOV_ engine. kFamily
 * bundles the record-field accessor, the event-state FSM table, byte-wide value operations, the
 * column encoders and nc_Transition. The exported B_IOV_ functions pass kFamily together with the
 * caller's list head. IOV_Read_Property and IOV_Write_Property receive read_binary and
 * write_binary for the binary-only properties and handle the rest themselves. Polarity applies
 * only at the edges: B_IOV_PresentValue_Get inverts what it reads and B_IOV_actuatePresentValue
 * inverts what it drives. B_IOV_Do_Run gives IOV_Do_Run B_IOV_AFV, the check that compares the
 * present value with the alarm or feedback value.
 */
#include "objects/b_iov_common.h"

#include "binding/bacnet_memory_itfc.h"
#include "codec/bac_codec.h"
#include "codec/bacapp.h"
#include "objects/nc.h"
#include "platform/module_state.h"

namespace {

// Parameter ranges of the family; the proprietary property list is built from them at compile
// time.
constexpr std::span<const IOV_ParRange> kParameters = B_IOV_ParameterRanges;
constexpr auto kProprietary = IOV_Proprietary_List<B_IOV_PROPRIETARY_MAX>(kParameters);
// The list must end with the -1 marker exactly at index B_IOV_PROPRIETARY_MAX, or list builders
// would read past it.
static_assert(kProprietary[B_IOV_PROPRIETARY_MAX] == -1);

// The property lists the family's objects answer with, written per request
// (under the model lock): scratch, but the module's state all the same.
struct PropertyListState {
    // Each array has one slot more than its maximum to hold the -1 end marker.
    int optional[B_IOV_OPTIONAL_MAX + 1];
    int proprietary[B_IOV_PROPRIETARY_MAX + 1];
};
PropertyListState lists{};
KLX_MODULE_STATE(lists, "objects/b_iov_common", [] { lists = PropertyListState{}; });

// Each row gives a from-state, an event, a flag (true only on the alarm and feedback rows), a
// to-state, the reliability to set (-1 leaves it alone) and the transition. An rwError moves
// normal or offNormal to fault, and rwOk leads out of fault only. Alarm match or feedback mismatch
// moves normal to offNormal, and the opposite events move offNormal back to normal.
constexpr IOV_FsmRow kFsm[] = {
    {cmmn_state_normal, cmmn_event_rwError, false, cmmn_state_fault, RELIABILITY_UNRELIABLE_OTHER,
     TRANSITION_TO_FAULT},
    {cmmn_state_normal, cmmn_event_alarmValueMatch, true, cmmn_state_offNormal, -1, TRANSITION_TO_OFFNORMAL},
    {cmmn_state_normal, cmmn_event_feedbackValueDontMatch, true, cmmn_state_offNormal, -1, TRANSITION_TO_OFFNORMAL},
    {cmmn_state_fault, cmmn_event_rwOk, false, cmmn_state_normal, RELIABILITY_NO_FAULT_DETECTED,
     TRANSITION_TO_NORMAL},
    {cmmn_state_offNormal, cmmn_event_rwError, false, cmmn_state_fault, RELIABILITY_UNRELIABLE_OTHER,
     TRANSITION_TO_FAULT},
    {cmmn_state_offNormal, cmmn_event_alarmValueDontMatch, true, cmmn_state_normal, RELIABILITY_NO_FAULT_DETECTED,
     TRANSITION_TO_NORMAL},
    {cmmn_state_offNormal, cmmn_event_feedbackValueMatch, true, cmmn_state_normal, RELIABILITY_NO_FAULT_DETECTED,
     TRANSITION_TO_NORMAL},
};

// Error reporter passed to every register access in this file.
constexpr auto rep = B_IOV_EventState_Set;

int read_byte(std::uint32_t address, std::uint32_t* value)
{
    // Preset to B_IOV_EMPTY so the output holds that marker unless the read stores a byte; the
    // output is written in either case, and ok tells the caller whether the read worked.
    std::uint8_t byte = B_IOV_EMPTY;
    const int ok = bacnet_mem_itfc_getUint8(&byte, address, nullptr);
    *value = byte;
    return ok;
}

int write_byte(std::uint32_t address, std::uint32_t value, std::uint8_t mode)
{
    // Only the low byte of value is written; for example 0x101 is stored as 1.
    return bacnet_mem_itfc_writeUint8Val(address, static_cast<std::uint8_t>(value), mode);
}

// Adapter to the 32-bit signature of IOV_ValueOps; it reads through polarity.
std::uint32_t present_value(_a_value_object* head, std::uint32_t instance)
{
    return B_IOV_PresentValue_Get(head, instance);
}

bool actuate(_a_value_object* head, std::uint32_t instance, std::uint32_t value, bool flag)
{
    // Narrows the value to a byte and goes through B_IOV_actuatePresentValue, so polarity
    // inversion happens before driving.
    return B_IOV_actuatePresentValue(head, instance, static_cast<std::uint8_t>(value), flag);
}

IOV_Fields fields_of(void* record) { return IOV_FieldsOf(static_cast<_b_iov_object_t*>(record)); }

const CMMN_FamilyLists kLists{B_IOV_Properties_Required,   B_IOV_Properties_Optional_All, lists.optional,
                              B_IOV_OPTIONAL_MAX,          kProprietary.data(),           lists.proprietary,
                              B_IOV_PROPRIETARY_MAX,       B_IOV_Check_Property};

using Columns =
    IOV_StateColumns<B_IOV_PresentValue_Get, object_present_value::Kind::Byte, EVENT_STATE_CHOICE_BINARY_VALUE>;

// Present-value COV is reported on every change, and the present value is tagged as enumerated.
const IOV_Family kFamily{fields_of,
                         B_IOV_EventState_Set,
                         &kLists,
                         kParameters,
                         kFsm,
                         B_IOV_Bound::Transition_Perform,
                         IOV_ValueOps{B_IOV_EMPTY, read_byte, write_byte, encode_application_enumerated, present_value,
                                      actuate},
                         B_IOV_Bound::Ack_Function,
                         Columns::present_value,
                         Columns::notification_parameters,
                         IOV_CovKind::EveryChange,
                         BACNET_APPLICATION_TAG_ENUMERATED,
                         nc_Transition};

IOV_Role role_of(_a_value_object* head, std::uint32_t instance) { return IOV_Role_At(kFamily, head, instance); }

// Reverse polarity applies to inputs and outputs while in service.
bool inverted(_b_iov_object_t* r, IOV_Role role)
{
    // Inverts only for an input or output, with polarity bound, in service, and set to exactly 1.
    // Any other polarity value leaves the value as it is.
    return role != IOV_Role::Value && IOV_Is_Bound(r->pPolarity) && !CMMN_boolProperty_Get(r, r->pOutOfService, false, rep) &&
           CMMN_uint8Property_Get(r, r->pPolarity, 0, rep) == 1;
}

// Swaps 0 and 1. Any value above 1, such as B_IOV_EMPTY, passes through unchanged. Example: 1
// becomes 0, and 7 stays 7.
std::uint8_t invert(std::uint8_t value) { return value <= 1 ? static_cast<std::uint8_t>(value ^ 1u) : value; }

std::uint8_t byte_of(_b_iov_object_t* r, std::uint32_t address)
{
    // Reads a bound field through the family's byte read operation and narrows the result to 8
    // bits.
    return static_cast<std::uint8_t>(IOV_Value_Get(kFamily, r, address));
}

} // namespace

const int B_IOV_Properties_Required[] = {PROP_OBJECT_IDENTIFIER, PROP_OBJECT_NAME,   PROP_OBJECT_TYPE,
                                         PROP_PRESENT_VALUE,     PROP_STATUS_FLAGS,  PROP_EVENT_STATE,
                                         PROP_OUT_OF_SERVICE,    PROP_PROPERTY_LIST, -1};
// All candidate optional properties; B_IOV_Check_Property decides for each instance which of them
// it has.
const int B_IOV_Properties_Optional_All[] = {
    PROP_POLARITY,         PROP_ACTIVE_TEXT,       PROP_INACTIVE_TEXT,     PROP_ALARM_VALUE,
    PROP_FEEDBACK_VALUE,   PROP_RELINQUISH_DEFAULT, PROP_PRIORITY_ARRAY,   PROP_CURRENT_COMMAND_PRIORITY,
    PROP_DESCRIPTION,      PROP_RELIABILITY,       PROP_TIME_DELAY,        PROP_NOTIFICATION_CLASS,
    PROP_EVENT_ENABLE,     PROP_ACKED_TRANSITIONS, PROP_NOTIFY_TYPE,       PROP_EVENT_TIME_STAMPS,
    PROP_EVENT_DETECTION_ENABLE, -1};
const int* const B_IOV_Properties_Proprietary_All = kProprietary.data();

std::span<const IOV_ParRange> B_IOV_Parameters() { return kParameters; }

const IOV_Family& B_IOV_Family() { return kFamily; }

_b_iov_object_t* B_IOV_Record(_a_value_object* head, std::uint32_t instance)
{
    // Callers treat a null result as an unknown instance.
    return static_cast<_b_iov_object_t*>(CMMN_pSpecific_Get(head, instance));
}

_a_value_object* B_IOV_Create(_a_value_object* head, std::uint32_t name_address, std::uint32_t type,
                              std::uint32_t* instance, const std::uint32_t* mode)
{
    // The new record is sized for the binary layout.
    return IOV_Create(head, name_address, type, instance, mode, sizeof(_b_iov_object_t));
}

// --- Accessors --------------------------------------------------------------------------------

std::uint8_t B_IOV_Polarity_Get(_a_value_object* head, std::uint32_t instance)
{
    _b_iov_object_t* r = B_IOV_Record(head, instance);
    // Unknown instances and failed reads both give 0.
    return r ? CMMN_uint8Property_Get(r, r->pPolarity, 0, rep) : 0;
}

bool B_IOV_Polarity_Set(_a_value_object* head, std::uint32_t instance, std::uint8_t value)
{
    _b_iov_object_t* r = B_IOV_Record(head, instance);
    return r && CMMN_uint8Property_Set(r, r->pPolarity, value, rep) == 1;
}

namespace {

// Accessors of a text or a byte value field of an instance's record.
using Field = std::uint32_t _b_iov_object_t::*;

char* text_get(_a_value_object* head, std::uint32_t instance, Field field)
{
    _b_iov_object_t* r = B_IOV_Record(head, instance);
    // Unknown instances and failed reads both give null.
    return r ? CMMN_stringProperty_Get(r, r->*field, nullptr, rep) : nullptr;
}

bool text_set(_a_value_object* head, std::uint32_t instance, Field field, const char* text)
{
    _b_iov_object_t* r = B_IOV_Record(head, instance);
    return r && CMMN_stringProperty_Set(r, r->*field, text, rep) == 1;
}

std::uint8_t byte_get(_a_value_object* head, std::uint32_t instance, Field field)
{
    _b_iov_object_t* r = B_IOV_Record(head, instance);
    // An unknown instance gives B_IOV_EMPTY, the same marker read_byte leaves when a read fails.
    return r ? byte_of(r, r->*field) : B_IOV_EMPTY;
}

bool byte_set(_a_value_object* head, std::uint32_t instance, Field field, std::uint8_t value)
{
    _b_iov_object_t* r = B_IOV_Record(head, instance);
    // Writes through the family's write_byte operation, so only the low byte is stored.
    return r && IOV_Value_Set(kFamily, r, r->*field, value);
}

} // namespace

char* B_IOV_ActiveText_Get(_a_value_object* head, std::uint32_t instance)
{
    return text_get(head, instance, &_b_iov_object_t::pActiveText);
}

bool B_IOV_ActiveText_Set(_a_value_object* head, std::uint32_t instance, const char* text)
{
    return text_set(head, instance, &_b_iov_object_t::pActiveText, text);
}

char* B_IOV_InactiveText_Get(_a_value_object* head, std::uint32_t instance)
{
    return text_get(head, instance, &_b_iov_object_t::pInactiveText);
}

bool B_IOV_InactiveText_Set(_a_value_object* head, std::uint32_t instance, const char* text)
{
    return text_set(head, instance, &_b_iov_object_t::pInactiveText, text);
}

std::uint8_t B_IOV_AlarmFeedback_Value_Get(_a_value_object* head, std::uint32_t instance)
{
    return byte_get(head, instance, &_b_iov_object_t::p_AlarmFeedback_Value);
}

bool B_IOV_AlarmFeedback_Value_Set(_a_value_object* head, std::uint32_t instance, std::uint8_t value)
{
    return byte_set(head, instance, &_b_iov_object_t::p_AlarmFeedback_Value, value);
}

std::uint8_t B_IOV_RelinquishDefault_Get(_a_value_object* head, std::uint32_t instance)
{
    return byte_get(head, instance, &_b_iov_object_t::pRelinquishDefault);
}

bool B_IOV_RelinquishDefault_Set(_a_value_object* head, std::uint32_t instance, std::uint8_t value)
{
    return byte_set(head, instance, &_b_iov_object_t::pRelinquishDefault, value);
}

std::uint8_t B_IOV_PriorityArray_Get(_a_value_object* head, std::uint32_t instance, std::uint8_t slot)
{
    // The family value is narrowed to a byte; slot checking is left to IOV_PriorityArray_Get.
    return static_cast<std::uint8_t>(IOV_PriorityArray_Get(kFamily, head, instance, slot));
}

bool B_IOV_PriorityArray_Set(_a_value_object* head, std::uint32_t instance, std::uint8_t slot, std::uint8_t value)
{
    return IOV_PriorityArray_Set(kFamily, head, instance, slot, value);
}

BACNET_EVENT_STATE B_IOV_EventState_Get(_a_value_object* head, std::uint32_t instance)
{
    return IOV_EventState_Get(kFamily, head, instance);
}

// Used as rep; it forwards the event to the family's state machine.
int B_IOV_EventState_Set(void* record, std::uint8_t event) { return IOV_EventState_Set(kFamily, record, event); }

std::uint8_t B_IOV_propParBool_To_parBoolIndex(int property)
{
    // Maps a proprietary property number to its index in the Bool parameter table; the siblings
    // below do the same for the other kinds.
    return IOV_ParIndex(kFamily, property, IOV_ParKind::Bool);
}
std::uint8_t B_IOV_propParUint_To_parUintIndex(int property)
{
    return IOV_ParIndex(kFamily, property, IOV_ParKind::Uint);
}
std::uint8_t B_IOV_propParInt_To_parIntIndex(int property) { return IOV_ParIndex(kFamily, property, IOV_ParKind::Int); }
std::uint8_t B_IOV_propParReal_To_parRealIndex(int property)
{
    return IOV_ParIndex(kFamily, property, IOV_ParKind::Real);
}
std::uint8_t B_IOV_propParString_To_parStringIndex(int property)
{
    return IOV_ParIndex(kFamily, property, IOV_ParKind::String);
}

// --- Property lists ------------------------------------------------------------------------------

int B_IOV_Check_Property(_a_value_object* head, std::uint32_t instance, int property)
{
    const int common = IOV_Check_Property_Common(kFamily, head, instance, property);
    // Properties the common check answers are returned as they are; only the binary-specific ones
    // fall through.
    if (common != IOV_NOT_HANDLED)
        return common;
    _b_iov_object_t* r = B_IOV_Record(head, instance);
    const IOV_Role role = role_of(head, instance);
    switch (property) {
    // Polarity never appears on value objects; on inputs and outputs it appears only if bound.
    case PROP_POLARITY: return role == IOV_Role::Value ? -1 : IOV_Presence(r->pPolarity);
    case PROP_ACTIVE_TEXT: return IOV_Presence(r->pActiveText);
    case PROP_INACTIVE_TEXT: return IOV_Presence(r->pInactiveText);
    // One field, p_AlarmFeedback_Value, serves as the alarm value for inputs and values and as the
    // feedback value for outputs, so exactly one of these two properties can appear.
    case PROP_ALARM_VALUE: return role == IOV_Role::Output ? -1 : IOV_Presence(r->p_AlarmFeedback_Value);
    case PROP_FEEDBACK_VALUE: return role == IOV_Role::Output ? IOV_Presence(r->p_AlarmFeedback_Value) : -1;
    // Any other property is reported absent.
    default: return -1;
    }
}

unsigned B_IOV_Property_Count(_a_value_object* head, std::uint32_t instance)
{
    return CMMN_Property_Count(head, instance, kLists);
}

void B_IOV_Property_Lists(_a_value_object* head, std::uint32_t instance, const int** required, const int** optional,
                          const int** proprietary)
{
    CMMN_Property_Lists(head, instance, required, optional, proprietary, kLists);
}

// --- Services -----------------------------------------------------------------------------------

namespace {

int read_binary(_a_value_object* head, void* record, BACNET_READ_PROPERTY_DATA* data, std::uint8_t* apdu)
{
    auto* r = static_cast<_b_iov_object_t*>(record);
    switch (data->object_property) {
    case PROP_PRESENT_VALUE:
        // Goes through B_IOV_PresentValue_Get, so clients see the polarity-adjusted value.
        return encode_application_enumerated(apdu, B_IOV_PresentValue_Get(head, data->object_instance));
    case PROP_POLARITY: return encode_application_enumerated(apdu, CMMN_uint8Property_Get(r, r->pPolarity, 0, rep));
    case PROP_ACTIVE_TEXT: return IOV_Encode_Text(apdu, CMMN_stringProperty_Get(r, r->pActiveText, nullptr, rep));
    case PROP_INACTIVE_TEXT: return IOV_Encode_Text(apdu, CMMN_stringProperty_Get(r, r->pInactiveText, nullptr, rep));
    case PROP_ALARM_VALUE:
    case PROP_FEEDBACK_VALUE: return encode_application_enumerated(apdu, byte_of(r, r->p_AlarmFeedback_Value));
    // Any other property goes back to the generic engine.
    default: return IOV_NOT_HANDLED;
    }
}

// A binary value written by a client is 0 or 1.
bool write_state(BACNET_WRITE_PROPERTY_DATA* data, const BACNET_APPLICATION_DATA_VALUE& value,
                 _b_iov_object_t* r, std::uint32_t address)
{
    if (!IOV_Write_Tag_Ok(data, value, BACNET_APPLICATION_TAG_ENUMERATED))
        return false;
    // Example: an enumerated write of 2 fails with value-out-of-range; 0 and 1 reach the register.
    if (value.type.Enumerated > 1)
        return IOV_Write_Error(data, ERROR_CLASS_PROPERTY, ERROR_CODE_VALUE_OUT_OF_RANGE);
    // If the register write fails, the error is write-access-denied.
    return IOV_Value_Set(kFamily, r, address, value.type.Enumerated) ||
           IOV_Write_Error(data, ERROR_CLASS_PROPERTY, ERROR_CODE_WRITE_ACCESS_DENIED);
}

bool write_text(BACNET_WRITE_PROPERTY_DATA* data, const BACNET_APPLICATION_DATA_VALUE& value, _b_iov_object_t* r,
                std::uint32_t address)
{
    if (!IOV_Write_Tag_Ok(data, value, BACNET_APPLICATION_TAG_CHARACTER_STRING))
        return false;
    return CMMN_stringProperty_Set(r, address, value.type.Character_String.value, rep) == 1 ||
           IOV_Write_Error(data, ERROR_CLASS_PROPERTY, ERROR_CODE_WRITE_ACCESS_DENIED);
}

IOV_WriteResult write_binary(_a_value_object* head, void* record, BACNET_WRITE_PROPERTY_DATA* data,
                             const BACNET_APPLICATION_DATA_VALUE& value)
{
    auto* r = static_cast<_b_iov_object_t*>(record);
    // The role decides which of alarm value, feedback value and relinquish default exist for this
    // instance.
    const IOV_Role role = role_of(head, data->object_instance);
    const auto unknown = [&] {
        return IOV_Write_Result(IOV_Write_Error(data, ERROR_CLASS_PROPERTY, ERROR_CODE_UNKNOWN_PROPERTY));
    };
    switch (data->object_property) {
    case PROP_PRESENT_VALUE:
        // The range test value <= 1 goes in as a flag, so the generic present-value write sees the
        // binary range.
        return IOV_Write_Result(IOV_Write_PresentValue(kFamily, head, data, value, BACNET_APPLICATION_TAG_ENUMERATED,
                                                       value.type.Enumerated, value.type.Enumerated <= 1));
    case PROP_ALARM_VALUE:
        if (role == IOV_Role::Output)
            return unknown();
        return IOV_Write_Result(write_state(data, value, r, r->p_AlarmFeedback_Value));
    case PROP_FEEDBACK_VALUE:
        if (role != IOV_Role::Output)
            return unknown();
        return IOV_Write_Result(write_state(data, value, r, r->p_AlarmFeedback_Value));
    case PROP_RELINQUISH_DEFAULT:
        // Relinquish default exists only for outputs and values.
        if (role == IOV_Role::Input)
            return unknown();
        // Above 1 it would be actuated as a state the variable cannot mean.
        return IOV_Write_Result(write_state(data, value, r, r->pRelinquishDefault));
    case PROP_ACTIVE_TEXT: return IOV_Write_Result(write_text(data, value, r, r->pActiveText));
    case PROP_INACTIVE_TEXT: return IOV_Write_Result(write_text(data, value, r, r->pInactiveText));
    case PROP_POLARITY:
        // Polarity can be read but never written through the protocol.
        return IOV_Write_Result(IOV_Write_Error(data, ERROR_CLASS_PROPERTY, ERROR_CODE_WRITE_ACCESS_DENIED));
    // Other properties are left to the generic write path.
    default: return IOV_WriteResult::NotHandled;
    }
}

} // namespace

int B_IOV_Read_Property(_a_value_object* head, BACNET_READ_PROPERTY_DATA* data)
{
    return IOV_Read_Property(kFamily, head, data, read_binary);
}

bool B_IOV_Write_Property(_a_value_object* head, BACNET_WRITE_PROPERTY_DATA* data)
{
    return IOV_Write_Property(kFamily, head, data, write_binary);
}

// --- Present value and cyclic logic ------------------------------------------------------------

std::uint8_t B_IOV_PresentValue_Get(_a_value_object* head, std::uint32_t instance)
{
    _b_iov_object_t* r = B_IOV_Record(head, instance);
    if (!r)
        return B_IOV_EMPTY;
    const auto value = static_cast<std::uint8_t>(IOV_PresentValue_Get(kFamily, head, instance));
    // Out of service nothing is inverted, also not what an output reports as commanded.
    return inverted(r, role_of(head, instance)) ? invert(value) : value;
}

bool B_IOV_actuatePresentValue(_a_value_object* head, std::uint32_t instance, std::uint8_t value, bool flag)
{
    _b_iov_object_t* r = B_IOV_Record(head, instance);
    if (!r)
        return false;
    // Inverting before actuation keeps the register value in physical terms, matching what
    // B_IOV_PresentValue_Get undoes on the way back.
    if (inverted(r, role_of(head, instance)))
        value = invert(value);
    return IOV_actuatePresentValue(kFamily, head, instance, value, flag);
}

bool B_IOV_PresentValue_Write(_a_value_object* head, std::uint32_t instance, std::uint8_t value, std::uint8_t slot)
{
    // Passes the value on without polarity inversion, unlike B_IOV_actuatePresentValue.
    return IOV_PresentValue_Write(kFamily, head, instance, value, slot);
}

void B_IOV_Do_Init(_a_value_object* head, _a_value_object* node)
{
    if (!node || !node->pSpecific)
        return;
    auto* r = static_cast<_b_iov_object_t*>(node->pSpecific);
    // Settings outside 0/1 are taken as 1, before the present value is read through the polarity.
    for (std::uint32_t address : {r->pPolarity, r->p_AlarmFeedback_Value}) {
        if (IOV_Is_Bound(address) && byte_of(r, address) > 1)
            IOV_Value_Set(kFamily, r, address, 1);
    }
    IOV_Do_Init_Values(kFamily, head, node);
}

// The null argument is passed to IOV_Do_Run, and B_IOV_AFV as the alarm/feedback check.
void B_IOV_Do_Run(_a_value_object* head, _a_value_object* node) { IOV_Do_Run(kFamily, head, node, nullptr, B_IOV_AFV); }

void B_IOV_AFV(_a_value_object* head, _a_value_object* node)
{
    if (!node || !node->pSpecific)
        return;
    auto* r = static_cast<_b_iov_object_t*>(node->pSpecific);
    // In the fault state no comparison is made; the FSM leaves fault only on rwOk.
    if (r->actual_state == cmmn_state_fault)
        return;
    const auto instance = static_cast<std::uint32_t>(node->Id);
    // Clears the event each pass, so a stale event is not seen after the returns below.
    r->actual_event = cmmn_event_none;
    // Without an alarm or feedback value there is nothing to compare.
    if (!IOV_Is_Bound(r->p_AlarmFeedback_Value))
        return;
    const std::uint8_t value = B_IOV_PresentValue_Get(head, instance);
    const std::uint8_t reference = byte_of(r, r->p_AlarmFeedback_Value);
    // The reads above report failures through rep. If actual_event is now rwError, a value from a
    // failed read is not compared.
    if (r->actual_event == cmmn_event_rwError)
        return;
    // Outputs compare against the feedback value, inputs and values against the alarm value; the
    // bool says whether the two match.
    IOV_AlarmFeedback_Event(fields_of(r), IOV_Role_Of(kFamily, node) == IOV_Role::Output, value == reference);
}

// Checks at compile time that the required list plus the largest optional and proprietary lists
// fits the combined property list.
static_assert(CMMN_Property_List_Fits(B_IOV_Properties_Required, B_IOV_OPTIONAL_MAX, B_IOV_PROPRIETARY_MAX));
