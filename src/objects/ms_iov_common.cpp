/*
 * Builds the multi-state input, output and value objects on the shared commandable machinery. One
 * family table holds the state-machine rows, the unsigned value operations, the callbacks and the
 * property lists, and every IOV_ call is handed that table. Read/Write-Property pass through the
 * common skeleton, which hands number-of-states, state texts, alarm values and the feedback value
 * to read_multistate and write_multistate. Each cycle runs MS_IOV_Do_Init once, then
 * MS_IOV_Do_Run. The detection step saves a fault cause in OOR_CE_Condition and an event in
 * actual_event, and before_fsm uses both on a later pass to decide how that fault may end.
 */
#include "objects/ms_iov_common.h"

#include <algorithm>
#include <array>

#include "binding/bacnet_memory_itfc.h"
#include "codec/bac_codec.h"
#include "codec/bac_writer.h"
#include "objects/nc.h"
#include "codec/bacapp.h"
#include "objects/b_iov_common.h"
#include "platform/module_state.h"

namespace {

// The property lists the family's objects answer with, written per request
// (under the model lock): scratch, but the module's state all the same.
struct PropertyListState {
    // Scratch for the optional properties one instance reports, with room for the -1 that ends the
    // list.
    int optional[MS_IOV_OPTIONAL_MAX + 1];
    // Scratch for the proprietary properties, ended by -1 in the same way.
    int proprietary[MS_IOV_PROPRIETARY_MAX + 1];
};
// Shared by every instance. It is only correct for the request that last filled it, which is why
// every call must hold the model lock.
PropertyListState lists{};
// The reset lambda puts both scratch arrays back to all zeros.
KLX_MODULE_STATE(lists, "objects/ms_iov_common", [] { lists = PropertyListState{}; });

// The reliability the out-of-range rows set when a state number goes above number-of-states.
constexpr int kOutOfRange = MS_IOV_RELIABILITY_OUT_OF_RANGE;

// Fault rows act on the pass that sees the event. Alarm and feedback rows are delayed, so they
// only take effect once the time delay has passed. Read/write ok, within-range and
// configuration-OFF all lead from fault to normal. before_fsm decides which of them can actually
// reach a given fault.
constexpr IOV_FsmRow kFsm[] = {
    {cmmn_state_normal, cmmn_event_rwError, false, cmmn_state_fault, RELIABILITY_UNRELIABLE_OTHER,
     TRANSITION_TO_FAULT},
    {cmmn_state_normal, cmmn_event_multiStateOutOfRange, false, cmmn_state_fault, kOutOfRange, TRANSITION_TO_FAULT},
    {cmmn_state_normal, cmmn_event_configurationErrorON, false, cmmn_state_fault, RELIABILITY_CONFIGURATION_ERROR,
     TRANSITION_TO_FAULT},
    {cmmn_state_normal, cmmn_event_alarmValueMatch, true, cmmn_state_offNormal, -1, TRANSITION_TO_OFFNORMAL},
    {cmmn_state_normal, cmmn_event_feedbackValueDontMatch, true, cmmn_state_offNormal, -1, TRANSITION_TO_OFFNORMAL},
    // Read/write ok ends only a fault without a remembered condition (see before_fsm).
    {cmmn_state_fault, cmmn_event_rwOk, false, cmmn_state_normal, RELIABILITY_NO_FAULT_DETECTED,
     TRANSITION_TO_NORMAL},
    {cmmn_state_fault, cmmn_event_multiStateWithinRange, false, cmmn_state_normal, RELIABILITY_NO_FAULT_DETECTED,
     TRANSITION_TO_NORMAL},
    {cmmn_state_fault, cmmn_event_configurationErrorOFF, false, cmmn_state_normal, RELIABILITY_NO_FAULT_DETECTED,
     TRANSITION_TO_NORMAL},
    {cmmn_state_offNormal, cmmn_event_rwError, false, cmmn_state_fault, RELIABILITY_UNRELIABLE_OTHER,
     TRANSITION_TO_FAULT},
    {cmmn_state_offNormal, cmmn_event_multiStateOutOfRange, false, cmmn_state_fault, kOutOfRange,
     TRANSITION_TO_FAULT},
    {cmmn_state_offNormal, cmmn_event_configurationErrorON, false, cmmn_state_fault, RELIABILITY_CONFIGURATION_ERROR,
     TRANSITION_TO_FAULT},
    {cmmn_state_offNormal, cmmn_event_alarmValueDontMatch, true, cmmn_state_normal, RELIABILITY_NO_FAULT_DETECTED,
     TRANSITION_TO_NORMAL},
    {cmmn_state_offNormal, cmmn_event_feedbackValueMatch, true, cmmn_state_normal, RELIABILITY_NO_FAULT_DETECTED,
     TRANSITION_TO_NORMAL},
};

// Short name for the reporter passed to the CMMN_ property accessors; a failed access reports its
// event through it.
constexpr auto rep = MS_IOV_EventState_Set;

// A state number is read as an unsigned 32-bit value; no context argument is passed.
int read_state(std::uint32_t address, std::uint32_t* value) { return bacnet_mem_itfc_getUint32(value, address, nullptr); }

int write_state(std::uint32_t address, std::uint32_t value, std::uint8_t mode)
{
    // The write mode is passed through unchanged, so actuation can write with mode 1 or 2 and
    // plain stores with mode 0.
    return bacnet_mem_itfc_writeUint32Val(address, value, mode);
}

// Besides the common arrays, only these two properties accept an array index.
bool is_array(int property) { return property == PROP_STATE_TEXT || property == PROP_ALARM_VALUES; }

// Gives the skeleton a field view of a multi-state record.
IOV_Fields fields_of(void* record) { return IOV_FieldsOf(static_cast<_ms_iov_object_t*>(record)); }

// The binary family's proprietary properties and mapping.
constexpr auto kProprietary = IOV_Proprietary_List<MS_IOV_PROPRIETARY_MAX>(B_IOV_ParameterRanges);

// The constant lists sit beside the scratch arrays, and MS_IOV_Check_Property decides for each
// property whether it is present. The scratch arrays are then filled for the instance being asked
// about.
const CMMN_FamilyLists kLists{MS_IOV_Properties_Required,   MS_IOV_Properties_Optional_All, lists.optional,
                              MS_IOV_OPTIONAL_MAX,          kProprietary.data(),          lists.proprietary,
                              MS_IOV_PROPRIETARY_MAX,       MS_IOV_Check_Property};

using Columns =
    IOV_StateColumns<MS_IOV_PresentValue_Get, object_present_value::Kind::Wide, EVENT_STATE_CHOICE_UNSIGNED>;

// The state is an unsigned number, so the COV report goes out on every change and peers are asked
// for the unsigned tag. Do-init fills the slots from MS_IOV_PresentValue_Get. Because actuate is
// null, IOV_actuatePresentValue drives the variable.
const IOV_Family kFamily{fields_of,
                         MS_IOV_EventState_Set,
                         &kLists,
                         B_IOV_ParameterRanges,
                         kFsm,
                         MS_IOV_Bound::Transition_Perform,
                         IOV_ValueOps{MS_IOV_EMPTY, read_state, write_state, encode_application_unsigned,
                                      MS_IOV_PresentValue_Get, nullptr},
                         MS_IOV_Bound::Ack_Function,
                         Columns::present_value,
                         Columns::notification_parameters,
                         IOV_CovKind::EveryChange,
                         BACNET_APPLICATION_TAG_UNSIGNED_INT,
                         nc_Transition,
                         is_array};

// Role of an instance by its type; Input when the instance does not exist.
IOV_Role role_of(_a_value_object* head, std::uint32_t instance) { return IOV_Role_At(kFamily, head, instance); }

// Reads number-of-states, with 1 as the fallback passed to the accessor.
std::uint32_t number_of(_ms_iov_object_t* r) { return CMMN_uint32Property_Get(r, r->pNumberOfStates, 1, rep); }

// State numbers run from 1 to the number of states.
bool valid(std::uint32_t value, std::uint32_t states) { return value >= 1 && value <= states; }

} // namespace

// Every multi-state object has these; each list ends with -1.
const int MS_IOV_Properties_Required[] = {PROP_OBJECT_IDENTIFIER, PROP_OBJECT_NAME,      PROP_OBJECT_TYPE,
                                          PROP_PRESENT_VALUE,     PROP_NUMBER_OF_STATES, PROP_STATUS_FLAGS,
                                          PROP_EVENT_STATE,       PROP_OUT_OF_SERVICE,   PROP_PROPERTY_LIST,
                                          -1};
// The candidates that MS_IOV_Check_Property keeps or drops, depending on role and bindings.
const int MS_IOV_Properties_Optional_All[] = {
    PROP_RELINQUISH_DEFAULT, PROP_PRIORITY_ARRAY,    PROP_CURRENT_COMMAND_PRIORITY, PROP_ALARM_VALUES,
    PROP_FEEDBACK_VALUE,     PROP_DESCRIPTION,       PROP_STATE_TEXT,               PROP_RELIABILITY,
    PROP_TIME_DELAY,         PROP_NOTIFICATION_CLASS, PROP_EVENT_ENABLE,            PROP_ACKED_TRANSITIONS,
    PROP_NOTIFY_TYPE,        PROP_EVENT_TIME_STAMPS, PROP_EVENT_DETECTION_ENABLE,   -1};
// Points at the constant list built at compile time from the binary family's ranges.
const int* const MS_IOV_Properties_Proprietary_All = kProprietary.data();

// The family table, for code outside this file such as the IOV_Bound callbacks.
const IOV_Family& MS_IOV_Family() { return kFamily; }

_ms_iov_object_t* MS_IOV_Record(_a_value_object* head, std::uint32_t instance)
{
    // Null when the instance does not exist; every accessor below checks for that.
    return static_cast<_ms_iov_object_t*>(CMMN_pSpecific_Get(head, instance));
}

_a_value_object* MS_IOV_Create(_a_value_object* head, std::uint32_t name_address, std::uint32_t type,
                               std::uint32_t* instance, const std::uint32_t* mode)
{
    // The size passed here makes the zeroed record big enough for the multi-state fields.
    return IOV_Create(head, name_address, type, instance, mode, sizeof(_ms_iov_object_t));
}

// --- Accessors --------------------------------------------------------------------------------

std::uint32_t MS_IOV_NumberOfStates_Get(_a_value_object* head, std::uint32_t instance)
{
    // With no record, the answer is 1, the smallest valid count.
    _ms_iov_object_t* r = MS_IOV_Record(head, instance);
    return r ? number_of(r) : 1;
}

bool MS_IOV_NumberOfStates_Set(_a_value_object* head, std::uint32_t instance, std::uint32_t value)
{
    _ms_iov_object_t* r = MS_IOV_Record(head, instance);
    // True only when the record exists and the accessor reports 1, meaning it wrote the value.
    return r && CMMN_uint32Property_Set(r, r->pNumberOfStates, value, rep) == 1;
}

char* MS_IOV_StateText_Get(_a_value_object* head, std::uint32_t instance, std::uint32_t state)
{
    // State 1 maps to pStateText[0]. The check is against the record's capacity, not against
    // number-of-states, so a state above N but within the capacity still finds its text.
    _ms_iov_object_t* r = MS_IOV_Record(head, instance);
    if (!r || !valid(state, MS_IOV_STATES_MAX))
        return nullptr;
    // Null when the text cannot be read.
    return CMMN_stringProperty_Get(r, r->pStateText[state - 1], nullptr, rep);
}

bool MS_IOV_StateText_Set(_a_value_object* head, std::uint32_t instance, std::uint32_t state, const char* text)
{
    // Refused for a missing record or a state outside 1..capacity; otherwise the text goes into
    // state - 1.
    _ms_iov_object_t* r = MS_IOV_Record(head, instance);
    return r && valid(state, MS_IOV_STATES_MAX) &&
           CMMN_stringProperty_Set(r, r->pStateText[state - 1], text, rep) == 1;
}

std::uint32_t MS_IOV_AlarmValues_Get(_a_value_object* head, std::uint32_t instance, std::uint32_t position)
{
    // Position 3 reads pAlarmValues[2]. An unknown position or a missing record gives
    // MS_IOV_EMPTY, the same value as an empty slot.
    _ms_iov_object_t* r = MS_IOV_Record(head, instance);
    if (!r || !valid(position, MS_IOV_STATES_MAX))
        return MS_IOV_EMPTY;
    // A failed read also gives the empty value and reports the read error through the family's
    // reporter.
    return IOV_Value_Get(kFamily, r, r->pAlarmValues[position - 1]);
}

bool MS_IOV_AlarmValues_Set(_a_value_object* head, std::uint32_t instance, std::uint32_t position,
                            std::uint32_t value)
{
    _ms_iov_object_t* r = MS_IOV_Record(head, instance);
    // Write mode 0. False for a read-only ticket or a failed write.
    return r && valid(position, MS_IOV_STATES_MAX) && IOV_Value_Set(kFamily, r, r->pAlarmValues[position - 1], value);
}

std::uint32_t MS_IOV_FeedbackValue_Get(_a_value_object* head, std::uint32_t instance)
{
    _ms_iov_object_t* r = MS_IOV_Record(head, instance);
    // MS_IOV_EMPTY for a missing record or a failed read.
    return r ? IOV_Value_Get(kFamily, r, r->pFeedbackValue) : MS_IOV_EMPTY;
}

bool MS_IOV_FeedbackValue_Set(_a_value_object* head, std::uint32_t instance, std::uint32_t value)
{
    _ms_iov_object_t* r = MS_IOV_Record(head, instance);
    // Stored with no range check; write_number does the 1..N check for Write-Property.
    return r && IOV_Value_Set(kFamily, r, r->pFeedbackValue, value);
}

std::uint32_t MS_IOV_RelinquishDefault_Get(_a_value_object* head, std::uint32_t instance)
{
    _ms_iov_object_t* r = MS_IOV_Record(head, instance);
    // The value used when no slot is set; MS_IOV_EMPTY when it cannot be read.
    return r ? IOV_Value_Get(kFamily, r, r->pRelinquishDefault) : MS_IOV_EMPTY;
}

bool MS_IOV_RelinquishDefault_Set(_a_value_object* head, std::uint32_t instance, std::uint32_t value)
{
    _ms_iov_object_t* r = MS_IOV_Record(head, instance);
    // As above, stored with no 1..N check.
    return r && IOV_Value_Set(kFamily, r, r->pRelinquishDefault, value);
}

std::uint32_t MS_IOV_PriorityArray_Get(_a_value_object* head, std::uint32_t instance, std::uint8_t slot)
{
    // Slot 1..16; any other slot gives the empty value.
    return IOV_PriorityArray_Get(kFamily, head, instance, slot);
}

bool MS_IOV_PriorityArray_Set(_a_value_object* head, std::uint32_t instance, std::uint8_t slot,
                              std::uint32_t value)
{
    // Delegates to the shared slot writer, which is given the family's value operations.
    return IOV_PriorityArray_Set(kFamily, head, instance, slot, value);
}

BACNET_EVENT_STATE MS_IOV_EventState_Get(_a_value_object* head, std::uint32_t instance)
{
    // Decided by the family's field view, so the same record layout serves all three roles.
    return IOV_EventState_Get(kFamily, head, instance);
}

// The reporter the record accessors call: it stores the event in actual_event for the state
// machine.
int MS_IOV_EventState_Set(void* record, std::uint8_t event) { return IOV_EventState_Set(kFamily, record, event); }

// Multi-state uses the binary family's proprietary parameter table, so each mapping is the binary
// one.
std::uint8_t MS_IOV_propParBool_To_parBoolIndex(int property) { return B_IOV_propParBool_To_parBoolIndex(property); }
std::uint8_t MS_IOV_propParUint_To_parUintIndex(int property) { return B_IOV_propParUint_To_parUintIndex(property); }
std::uint8_t MS_IOV_propParInt_To_parIntIndex(int property) { return B_IOV_propParInt_To_parIntIndex(property); }
std::uint8_t MS_IOV_propParReal_To_parRealIndex(int property) { return B_IOV_propParReal_To_parRealIndex(property); }
std::uint8_t MS_IOV_propParString_To_parStringIndex(int property)
{
    return B_IOV_propParString_To_parStringIndex(property);
}

// --- Property lists ------------------------------------------------------------------------------

int MS_IOV_Check_Property(_a_value_object* head, std::uint32_t instance, int property)
{
    // The skeleton decides identity, status, command, reporting and proprietary properties. Only
    // the multi-state ones reach the switch below.
    const int common = IOV_Check_Property_Common(kFamily, head, instance, property);
    if (common != IOV_NOT_HANDLED)
        return common;
    _ms_iov_object_t* r = MS_IOV_Record(head, instance);
    // The role decides which of alarm-values and feedback-value an instance can have.
    const IOV_Role role = role_of(head, instance);
    // An array property is present when at least one of its 12 positions is bound. For example, if
    // only pStateText[4] is bound, state-text still counts as present.
    const auto any_bound = [&](const std::array<std::uint32_t, 12>& addresses) {
        for (std::uint32_t a : addresses)
            if (IOV_Is_Bound(a))
                return 0;
        return -1;
    };
    switch (property) {
    // Number-of-states is required, but it is only reported when it is bound.
    case PROP_NUMBER_OF_STATES: return IOV_Presence(r->pNumberOfStates);
    case PROP_STATE_TEXT: return any_bound(r->pStateText);
    // Outputs report feedback instead of alarm values.
    case PROP_ALARM_VALUES: return role == IOV_Role::Output ? -1 : any_bound(r->pAlarmValues);
    // Feedback-value exists only on an output.
    case PROP_FEEDBACK_VALUE: return role == IOV_Role::Output ? IOV_Presence(r->pFeedbackValue) : -1;
    // Any other property is unknown to this family.
    default: return -1;
    }
}

unsigned MS_IOV_Property_Count(_a_value_object* head, std::uint32_t instance)
{
    // Counts from the filtered lists, so it matches what Property_Lists returns for the same
    // instance.
    return CMMN_Property_Count(head, instance, kLists);
}

void MS_IOV_Property_Lists(_a_value_object* head, std::uint32_t instance, const int** required,
                           const int** optional, const int** proprietary)
{
    // Fills the module's scratch arrays; the pointers returned stay valid until the next call.
    CMMN_Property_Lists(head, instance, required, optional, proprietary, kLists);
}

// --- Services -----------------------------------------------------------------------------------

namespace {

// The number of states used by the arrays, kept within what the record can hold.
unsigned states_of(_ms_iov_object_t* r) { return std::min(number_of(r), MS_IOV_STATES_MAX); }

// The skeleton calls this only for the properties it leaves open; anything else returns
// IOV_NOT_HANDLED and becomes unknown-property.
int read_multistate(_a_value_object* head, void* record, BACNET_READ_PROPERTY_DATA* data, std::uint8_t* apdu)
{
    auto* r = static_cast<_ms_iov_object_t*>(record);
    switch (data->object_property) {
    case PROP_PRESENT_VALUE:
        // Goes through MS_IOV_PresentValue_Get, so an output that is out of service reports the
        // value of its commanding slot.
        return encode_application_unsigned(apdu, MS_IOV_PresentValue_Get(head, data->object_instance));
    case PROP_NUMBER_OF_STATES: return encode_application_unsigned(apdu, number_of(r));
    case PROP_FEEDBACK_VALUE:
        return encode_application_unsigned(apdu, IOV_Value_Get(kFamily, r, r->pFeedbackValue));
    case PROP_STATE_TEXT: {
        // Element i (counted from 0) is the text of state i + 1. A null text is encoded as an
        // empty string.
        const unsigned n = states_of(r);
        // The writer is limited to what the reply can carry, so a long list of texts ends as the
        // abort rather than a longer copy.
        bac_writer w = IOV_Reply_Writer(data, apdu);
        return bacnet_array_encode(data, w, n, n, [&](bac_writer& out, unsigned i) {
            return IOV_Encode_Text(out, CMMN_stringProperty_Get(r, r->pStateText[i], nullptr, rep));
        });
    }
    case PROP_ALARM_VALUES: {
        // A position the program left unbound holds no alarm value: the whole
        // list gives only the bound ones, and naming it finds no element.
        const unsigned n = states_of(r);
        // Index 0 and the whole-array marker skip this check. An index above n is left for
        // bacnet_array_encode to handle.
        const std::uint32_t index = data->array_index;
        if (index != 0 && index != BACNET_ARRAY_ALL && index <= n && !IOV_Is_Bound(r->pAlarmValues[index - 1])) {
            data->error_class = ERROR_CLASS_PROPERTY;
            data->error_code = ERROR_CODE_INVALID_ARRAY_INDEX;
            return BACNET_STATUS_ERROR;
        }
        // Index 0 answers the capacity, not the number in use.
        bac_writer w = IOV_Reply_Writer(data, apdu);
        // An unbound position writes 0 bytes, so with positions 1 and 3 bound and n = 3 the whole
        // list holds two values.
        return bacnet_array_encode(data, w, n, MS_IOV_STATES_MAX, [&](bac_writer& out, unsigned i) {
            const std::uint32_t address = r->pAlarmValues[i];
            return IOV_Is_Bound(address) ? encode_application_unsigned(out, IOV_Value_Get(kFamily, r, address)) : 0;
        });
    }
    default: return IOV_NOT_HANDLED;
    }
}

IOV_WriteResult write_error(BACNET_WRITE_PROPERTY_DATA* data, BACNET_ERROR_CODE code)
{
    // IOV_Write_Error always returns false, so this always gives Failed, with the property error
    // class and the given code.
    return IOV_Write_Result(IOV_Write_Error(data, ERROR_CLASS_PROPERTY, code));
}

// One state number, 1..N.
IOV_WriteResult write_number(BACNET_WRITE_PROPERTY_DATA* data, const BACNET_APPLICATION_DATA_VALUE& value,
                             _ms_iov_object_t* r, std::uint32_t address)
{
    // The tag check sets invalid-data-type itself.
    if (!IOV_Write_Tag_Ok(data, value, BACNET_APPLICATION_TAG_UNSIGNED_INT))
        return IOV_WriteResult::Failed;
    // With number-of-states 4, the values 1..4 are accepted and 0 or 5 gives value-out-of-range.
    if (!valid(value.type.Unsigned_Int, number_of(r)))
        return write_error(data, ERROR_CODE_VALUE_OUT_OF_RANGE);
    // A failed store, such as one to a read-only ticket, gives write-access-denied.
    return IOV_Value_Set(kFamily, r, address, value.type.Unsigned_Int) ? IOV_WriteResult::Done
                                                                        : write_error(data, ERROR_CODE_WRITE_ACCESS_DENIED);
}

// Alarm-values or state-text: with an index 1..N one element, without one
// positions 1.. in order. Every element is checked before any is stored, so a
// bad element leaves the array as it was.
IOV_WriteResult write_array(BACNET_WRITE_PROPERTY_DATA* data, _ms_iov_object_t* r,
                            const std::array<std::uint32_t, 12>& addresses, bool texts)
{
    // Both the number of elements and their values are checked against n, which is at most the 12
    // positions.
    const unsigned n = states_of(r);
    const bool whole = data->array_index == BACNET_ARRAY_ALL;
    // With n = 4, index 0 or 5 gives invalid-array-index.
    if (!whole && (data->array_index == 0 || data->array_index > n))
        return write_error(data, ERROR_CODE_INVALID_ARRAY_INDEX);
    // State texts must be character strings; alarm values must be unsigned numbers.
    const std::uint8_t tag = texts ? BACNET_APPLICATION_TAG_CHARACTER_STRING : BACNET_APPLICATION_TAG_UNSIGNED_INT;
    // Decoded values are held here until every one has passed its checks.
    std::array<BACNET_APPLICATION_DATA_VALUE, MS_IOV_STATES_MAX> values{};
    unsigned count = 0;
    int offset = 0;
    while (offset < data->application_data_len) {
        // One element too many: with n = 4, a fifth value in a whole-array write gives
        // value-out-of-range, and a second value in an indexed write gives invalid-data-type.
        if (count == (whole ? n : 1u))
            return write_error(data, whole ? ERROR_CODE_VALUE_OUT_OF_RANGE : ERROR_CODE_INVALID_DATA_TYPE);
        BACNET_APPLICATION_DATA_VALUE& v = values[count];
        const int len = bacapp_decode_application_data(data->application_data + offset,
                                                       static_cast<std::uint32_t>(data->application_data_len - offset),
                                                       &v);
        // Data that cannot be decoded gives value-out-of-range.
        if (len <= 0)
            return write_error(data, ERROR_CODE_VALUE_OUT_OF_RANGE);
        if (!IOV_Write_Tag_Ok(data, v, tag))
            return IOV_WriteResult::Failed;
        // Each alarm value must be a state number from 1 to n.
        if (!texts && !valid(v.type.Unsigned_Int, n))
            return write_error(data, ERROR_CODE_VALUE_OUT_OF_RANGE);
        offset += len;
        ++count;
    }
    // An indexed write of element 2 stores at addresses[1]; a whole-array write starts at position
    // 1.
    const unsigned first = whole ? 0 : data->array_index - 1;
    bool ok = true;
    for (unsigned i = 0; i < count; ++i) {
        const std::uint32_t address = addresses[first + i];
        // ok is on the right of && so every store is tried even after one fails. Any failure turns
        // into write-access-denied.
        ok = (texts ? CMMN_stringProperty_Set(r, address, values[i].type.Character_String.value, rep) == 1
                    : IOV_Value_Set(kFamily, r, address, values[i].type.Unsigned_Int)) &&
             ok;
    }
    // A whole-array write with fewer than n elements leaves the positions after them unchanged.
    return ok ? IOV_WriteResult::Done : write_error(data, ERROR_CODE_WRITE_ACCESS_DENIED);
}

IOV_WriteResult write_multistate(_a_value_object* head, void* record, BACNET_WRITE_PROPERTY_DATA* data,
                                 const BACNET_APPLICATION_DATA_VALUE& value)
{
    auto* r = static_cast<_ms_iov_object_t*>(record);
    // The role decides which writes are refused with unknown-property.
    const IOV_Role role = role_of(head, data->object_instance);
    switch (data->object_property) {
    case PROP_PRESENT_VALUE:
        // The range check uses the current number-of-states, so with 3 states a write of 4 gives
        // value-out-of-range.
        return IOV_Write_Result(IOV_Write_PresentValue(kFamily, head, data, value, BACNET_APPLICATION_TAG_UNSIGNED_INT,
                                                       value.type.Unsigned_Int,
                                                       valid(value.type.Unsigned_Int, number_of(r))));
    case PROP_ALARM_VALUES:
        if (role == IOV_Role::Output)
            return write_error(data, ERROR_CODE_UNKNOWN_PROPERTY);
        // Alarm values are stored as numbers.
        return write_array(data, r, r->pAlarmValues, false);
    // State texts are accepted for every role.
    case PROP_STATE_TEXT: return write_array(data, r, r->pStateText, true);
    case PROP_FEEDBACK_VALUE:
        if (role != IOV_Role::Output)
            return write_error(data, ERROR_CODE_UNKNOWN_PROPERTY);
        return write_number(data, value, r, r->pFeedbackValue);
    case PROP_RELINQUISH_DEFAULT:
        if (role == IOV_Role::Input)
            return write_error(data, ERROR_CODE_UNKNOWN_PROPERTY);
        return write_number(data, value, r, r->pRelinquishDefault);
    // Number-of-states can only be changed through its binding, never over the network.
    case PROP_NUMBER_OF_STATES: return write_error(data, ERROR_CODE_WRITE_ACCESS_DENIED);
    // NotHandled: the property is answered as unknown.
    default: return IOV_WriteResult::NotHandled;
    }
}

} // namespace

int MS_IOV_Read_Property(_a_value_object* head, BACNET_READ_PROPERTY_DATA* data)
{
    // The skeleton encodes the common properties and calls read_multistate for the rest.
    return IOV_Read_Property(kFamily, head, data, read_multistate);
}

bool MS_IOV_Write_Property(_a_value_object* head, BACNET_WRITE_PROPERTY_DATA* data)
{
    // The common write comes first; write_multistate gets only what it leaves over.
    return IOV_Write_Property(kFamily, head, data, write_multistate);
}

// --- Present value and cyclic logic ------------------------------------------------------------

std::uint32_t MS_IOV_PresentValue_Get(_a_value_object* head, std::uint32_t instance)
{
    // The raw state number before any family rule. MS_IOV_EMPTY for a missing record.
    return IOV_PresentValue_Get(kFamily, head, instance);
}

bool MS_IOV_actuatePresentValue(_a_value_object* head, std::uint32_t instance, std::uint32_t value, bool flag)
{
    // Writes the present-value variable with mode 1 when flag is set and mode 2 otherwise; false
    // when overridden or read-only.
    return IOV_actuatePresentValue(kFamily, head, instance, value, flag);
}

bool MS_IOV_PresentValue_Write(_a_value_object* head, std::uint32_t instance, std::uint32_t value,
                               std::uint8_t slot)
{
    // Called by the ticket. Ignored while out of service; otherwise it goes into the given slot.
    return IOV_PresentValue_Write(kFamily, head, instance, value, slot);
}

void MS_IOV_Do_Init(_a_value_object* head, _a_value_object* node)
{
    // Without a record there is nothing to set up.
    if (!node || !node->pSpecific)
        return;
    auto* r = static_cast<_ms_iov_object_t*>(node->pSpecific);
    // Number-of-states is clamped before the common init, so the slots and ranges later in the
    // cycle see a usable count. For example, 0 becomes 1, and anything above capacity becomes the
    // capacity.
    const std::uint32_t n = number_of(r);
    if (n == 0 || n > MS_IOV_STATES_MAX)
        CMMN_uint32Property_Set(r, r->pNumberOfStates, n == 0 ? 1 : MS_IOV_STATES_MAX, rep);
    // No fault cause is carried over from before the init.
    r->OOR_CE_Condition = MS_IOV_COND_NONE;
    // Empties the slots, copies the present value and resets reporting to normal.
    IOV_Do_Init_Values(kFamily, head, node);
}

namespace {

// The remembered condition decides how a fault ends: one entered by a
// read/write error has none, and only such a fault ends with a good read.
void before_fsm(_a_value_object*, _a_value_object* node)
{
    // Runs before the state machine, on the event left in actual_event.
    auto* r = static_cast<_ms_iov_object_t*>(node->pSpecific);
    // A read error that is about to start a fault clears the saved cause, so that fault counts as
    // one from a read error.
    if (r->actual_event == cmmn_event_rwError && r->actual_state != cmmn_state_fault)
        r->OOR_CE_Condition = MS_IOV_COND_NONE;
    // A good read while the fault has a range or configuration cause is dropped. Only that cause's
    // own event can end such a fault.
    if (r->actual_event == cmmn_event_rwOk && r->actual_state == cmmn_state_fault &&
        r->OOR_CE_Condition != MS_IOV_COND_NONE)
        r->actual_event = cmmn_event_none;
}

// Reads of one detection pass: a value counts only when its read worked.
struct Reader {
    // Its failed reads report through the family, so read_failed sees them afterwards.
    _ms_iov_object_t* r;
    // The number of states for this pass, read once when the Reader is made.
    std::uint32_t n;
    // True when every bound slot that could be read holds at most N.
    bool slots_ok() const
    {
        // Walks all 16 slot bindings. A slot that cannot be read is skipped rather than counted as
        // bad.
        for (std::uint32_t address : r->pPriorityArray) {
            bool ok = false;
            const std::uint32_t v = IOV_Value_Get(kFamily, r, address, &ok);
            if (ok && v > n)
                return false;
        }
        return true;
    }
    // An unreadable variable counts as in range; the failed read is what decides that pass.
    bool in_range(std::uint32_t address) const
    {
        bool ok = false;
        const std::uint32_t v = IOV_Value_Get(kFamily, r, address, &ok);
        return !ok || valid(v, n);
    }
    // Only the first min(N, capacity) positions are checked, and only the bound ones among them.
    bool alarm_values_ok() const
    {
        for (unsigned i = 0; i < std::min(n, MS_IOV_STATES_MAX); ++i)
            if (IOV_Is_Bound(r->pAlarmValues[i]) && !in_range(r->pAlarmValues[i]))
                return false;
        return true;
    }
    // Uses the same positions as alarm_values_ok. An unreadable value gives the empty value and
    // counts as no match.
    bool alarm_match(std::uint32_t value) const
    {
        for (unsigned i = 0; i < std::min(n, MS_IOV_STATES_MAX); ++i)
            if (IOV_Is_Bound(r->pAlarmValues[i]) && IOV_Value_Get(kFamily, r, r->pAlarmValues[i]) == value)
                return true;
        return false;
    }
};

// Every failed read in this pass has stored this event through the reporter.
bool read_failed(const _ms_iov_object_t* r) { return r->actual_event == cmmn_event_rwError; }

} // namespace

void MS_IOV_Do_Run(_a_value_object* head, _a_value_object* node)
{
    // before_fsm runs ahead of the state machine; MS_IOV_OOR_CE_AFV runs last as the family's
    // detection.
    IOV_Do_Run(kFamily, head, node, before_fsm, MS_IOV_OOR_CE_AFV);
}

void MS_IOV_OOR_CE_AFV(_a_value_object* head, _a_value_object* node)
{
    // Leaves actual_event as it was when there is no record.
    if (!node || !node->pSpecific)
        return;
    auto* r = static_cast<_ms_iov_object_t*>(node->pSpecific);
    // The node's Id is the instance used for the present-value lookups.
    const auto instance = static_cast<std::uint32_t>(node->Id);
    const IOV_Role role = IOV_Role_Of(kFamily, node);
    // Slots and relinquish-default exist for an output, and for a value that has a relinquish-default.
    const bool commanded =
        role == IOV_Role::Output || (role == IOV_Role::Value && IOV_Is_Bound(r->pRelinquishDefault));
    // Feedback detection needs an output that has feedback-value bound.
    const bool feedback = role == IOV_Role::Output && IOV_Is_Bound(r->pFeedbackValue);
    // Cleared first, so that any event seen below comes from this pass's reads or checks.
    r->actual_event = cmmn_event_none;
    // Reading number-of-states here can itself fail; the check below catches that.
    const Reader read{r, number_of(r)};
    const bool out_of_service = CMMN_boolProperty_Get(r, r->pOutOfService, false, rep);
    if (read_failed(r))
        return;

    if (r->actual_state == cmmn_state_fault) {
        // While out of service, a fault neither ends nor changes: the event stays none.
        if (out_of_service)
            return;
        bool ended = false;
        // Every condition except out-of-range ends with configuration-error OFF.
        cmmn_events event = cmmn_event_configurationErrorOFF;
        switch (r->OOR_CE_Condition) {
        case MS_IOV_COND_OUT_OF_RANGE:
            // For example, with 4 states, a present value of 4 ends the fault and 5 keeps it.
            ended = MS_IOV_PresentValue_Get(head, instance) <= read.n;
            event = cmmn_event_multiStateWithinRange;
            break;
        case MS_IOV_COND_SLOT: ended = read.slots_ok(); break;
        case MS_IOV_COND_RELINQUISH: ended = read.in_range(r->pRelinquishDefault); break;
        case MS_IOV_COND_ALARM_VALUES: ended = read.alarm_values_ok(); break;
        case MS_IOV_COND_FEEDBACK: ended = read.in_range(r->pFeedbackValue); break;
        default: return;   // fault from a read/write error: only a good present-value read ends it
        }
        // The fault's end is reported only if this pass had no read error, so a read error wins.
        if (ended && !read_failed(r))
            r->actual_event = event;
        return;
    }

    // Reading the present value can set the read error; in that case nothing more is decided this
    // pass.
    const std::uint32_t value = MS_IOV_PresentValue_Get(head, instance);
    if (read_failed(r))
        return;
    // Out of service skips the range and configuration checks, but not the alarm or feedback
    // checks.
    if (!out_of_service) {
        MS_IOV_Condition condition = MS_IOV_COND_NONE;
        // Checked in order, and only the first condition found is kept. With 4 states, a value of
        // 6 is out of range no matter what the slots hold.
        if (value > read.n)
            condition = MS_IOV_COND_OUT_OF_RANGE;
        else if (commanded && !read.slots_ok())
            condition = MS_IOV_COND_SLOT;
        else if (commanded && !read.in_range(r->pRelinquishDefault))
            condition = MS_IOV_COND_RELINQUISH;
        else if (role != IOV_Role::Output && !read.alarm_values_ok())
            condition = MS_IOV_COND_ALARM_VALUES;
        else if (feedback && !read.in_range(r->pFeedbackValue))
            condition = MS_IOV_COND_FEEDBACK;
        // Any check above may have set a read error, which takes the place of the configuration
        // result.
        if (read_failed(r))
            return;
        if (condition != MS_IOV_COND_NONE) {
            // The fault wins over any alarm this pass could also see.
            r->OOR_CE_Condition = condition;
            // The condition is saved so that the fault branch above knows which check can end it.
            // The state machine rows give out-of-range its own reliability, and the rest
            // configuration-error.
            r->actual_event = condition == MS_IOV_COND_OUT_OF_RANGE ? cmmn_event_multiStateOutOfRange
                                                                    : cmmn_event_configurationErrorON;
            return;
        }
    }

    // An output without a feedback binding has no alarm or feedback detection.
    if (role == IOV_Role::Output && !feedback)
        return;
    // For an output, a match means the present value equals the feedback value. For an input or a
    // value, it means the present value equals one of the bound alarm values among the first N.
    const bool match = role == IOV_Role::Output ? value == IOV_Value_Get(kFamily, r, r->pFeedbackValue)
                                                : read.alarm_match(value);
    if (read_failed(r))
        return;
    // feedback is passed as true for an output, so a mismatch there raises the off-normal event.
    // For the other roles, a match raises it.
    IOV_AlarmFeedback_Event(fields_of(r), role == IOV_Role::Output, match);
}

// Checked at compile time: the required list and both maxima fit the property list the skeleton
// builds.
static_assert(CMMN_Property_List_Fits(MS_IOV_Properties_Required, MS_IOV_OPTIONAL_MAX, MS_IOV_PROPRIETARY_MAX));
