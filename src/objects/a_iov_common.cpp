/*
 * Implements an analog object family on top of the shared IOV_ and CMMN_ helpers. One constant
 * descriptor, kFamily, gathers the family's record field map, event-state setter, property lists,
 * proprietary parameter table, transition table kFsm, REAL value operations, present-value and
 * notification builders. Most public A_IOV_ functions pass kFamily to a shared helper or reach the
 * record through get and set. REAL values travel as their 32-bit patterns, so the null marker
 * A_IOV_NULL_PATTERN passes through unchanged. Read and write requests go to the shared handlers,
 * which receive read_analog and write_analog for the analog-only properties. Each cycle,
 * A_IOV_LL_HL_IW sets the limit event that kFsm's rows map to a next state.
 */
#include "objects/a_iov_common.h"

#include <algorithm>
#include <bit>

#include "binding/bacnet_memory_itfc.h"
#include "codec/bac_codec.h"
#include "codec/bacapp.h"
#include "objects/nc.h"
#include "settings/configuration.h"
#include "platform/module_state.h"

namespace {

// The property lists the family's objects answer with, written per request
// (under the model lock): scratch, but the module's state all the same.
struct PropertyListState {
    int optional[A_IOV_OPTIONAL_MAX + 1];
    int proprietary[A_IOV_PROPRIETARY_MAX + 1];
};
// These arrays are filled through kLists' pointers each time a property list is built; the module
// reset zeroes them.
PropertyListState lists{};
KLX_MODULE_STATE(lists, "objects/a_iov_common", [] { lists = PropertyListState{}; });

// Proprietary identifier -> record array and index; in table order also the proprietary list.
constexpr IOV_ParRange kParameters[] = {
    {512, 512, IOV_ParKind::Bool, 0},  {600, 602, IOV_ParKind::Bool, 1},   {519, 527, IOV_ParKind::Uint, 0},
    {620, 666, IOV_ParKind::Uint, 9},  {667, 674, IOV_ParKind::Int, 0},    {513, 513, IOV_ParKind::Real, 0},
    {528, 536, IOV_ParKind::Real, 1},  {538, 543, IOV_ParKind::Real, 10},  {716, 763, IOV_ParKind::Real, 16},
    {514, 514, IOV_ParKind::String, 0}, {516, 516, IOV_ParKind::String, 1}, {610, 611, IOV_ParKind::String, 2},
};
// Expands kParameters into the proprietary identifier list. The twelve ranges cover 136
// identifiers, and the assert below requires the entry at A_IOV_PROPRIETARY_MAX to be the -1 end
// marker.
constexpr auto kProprietary = IOV_Proprietary_List<A_IOV_PROPRIETARY_MAX>(kParameters);
static_assert(kProprietary[A_IOV_PROPRIETARY_MAX] == -1);

// Each row holds a from-state, an event, a flag, a to-state, a reliability value and a transition.
// The flag is true only on limit and in-window rows, and the reliability is -1 on the rows into a
// limit state. Fault is left only on rwOk, and normal has no in-window row.
constexpr IOV_FsmRow kFsm[] = {
    {cmmn_state_normal, cmmn_event_rwError, false, cmmn_state_fault, RELIABILITY_UNRELIABLE_OTHER,
     TRANSITION_TO_FAULT},
    {cmmn_state_normal, cmmn_event_lowLimit, true, cmmn_state_lowLimit, -1, TRANSITION_TO_OFFNORMAL},
    {cmmn_state_normal, cmmn_event_highLimit, true, cmmn_state_highLimit, -1, TRANSITION_TO_OFFNORMAL},
    {cmmn_state_fault, cmmn_event_rwOk, false, cmmn_state_normal, RELIABILITY_NO_FAULT_DETECTED,
     TRANSITION_TO_NORMAL},
    {cmmn_state_lowLimit, cmmn_event_rwError, false, cmmn_state_fault, RELIABILITY_UNRELIABLE_OTHER,
     TRANSITION_TO_FAULT},
    {cmmn_state_lowLimit, cmmn_event_highLimit, true, cmmn_state_highLimit, -1, TRANSITION_TO_OFFNORMAL},
    {cmmn_state_lowLimit, cmmn_event_inWindow, true, cmmn_state_normal, RELIABILITY_NO_FAULT_DETECTED,
     TRANSITION_TO_NORMAL},
    {cmmn_state_highLimit, cmmn_event_rwError, false, cmmn_state_fault, RELIABILITY_UNRELIABLE_OTHER,
     TRANSITION_TO_FAULT},
    {cmmn_state_highLimit, cmmn_event_lowLimit, true, cmmn_state_lowLimit, -1, TRANSITION_TO_OFFNORMAL},
    {cmmn_state_highLimit, cmmn_event_inWindow, true, cmmn_state_normal, RELIABILITY_NO_FAULT_DETECTED,
     TRANSITION_TO_NORMAL},
};

// The event-state setter handed to each CMMN property accessor below.
constexpr auto rep = A_IOV_EventState_Set;

// REAL variables seen as their 32 bits by the shared steps; a ticket converts from and to its own type.
int read_real(std::uint32_t address, std::uint32_t* value)
{
    // Starts as the null pattern, so the caller gets that pattern unless the memory interface
    // supplies a value.
    float real = toNaNNull();
    const int ok = bacnet_mem_itfc_getFloat(&real, address, nullptr);
    *value = std::bit_cast<std::uint32_t>(real);
    return ok;
}

// The bits are turned back into a float; mode goes to the memory interface unchanged.
int write_real(std::uint32_t address, std::uint32_t value, std::uint8_t mode)
{
    return bacnet_mem_itfc_writeFloatVal(address, std::bit_cast<float>(value), mode);
}

// Encodes the REAL in application form and returns the encoder's byte count.
int encode_real(std::uint8_t* apdu, std::uint32_t value)
{
    return encode_application_real(apdu, std::bit_cast<float>(value));
}

std::uint32_t bits(float value) { return std::bit_cast<std::uint32_t>(value); }

IOV_Fields fields_of(void* record) { return IOV_FieldsOf(static_cast<_a_iov_object_t*>(record)); }

// Bundles the required, optional and proprietary lists with their size limits and scratch arrays,
// plus A_IOV_Check_Property; the property count, list and identifier calls all use it.
const CMMN_FamilyLists kLists{A_IOV_Properties_Required,   A_IOV_Properties_Optional_All, lists.optional,
                              A_IOV_OPTIONAL_MAX,          kProprietary.data(),           lists.proprietary,
                              A_IOV_PROPRIETARY_MAX,       A_IOV_Check_Property};

bool typed_present_value(_a_value_object* head, std::uint32_t instance, object_present_value* out)
{
    // Returns false for a null output or for an instance that CMMN_Valid_Instance rejects;
    // otherwise it returns the present value as a REAL.
    if (!out || !CMMN_Valid_Instance(head, instance))
        return false;
    *out = {object_present_value::Kind::Real, A_IOV_PresentValue_Get(head, instance), 0};
    return true;
}

// Out-of-range with the limit crossed.
void notification_parameters(_a_value_object* head, std::uint32_t instance, BACNET_EVENT_STATE from,
                             BACNET_EVENT_STATE to, const BACNET_BIT_STRING& flags,
                             BACNET_EVENT_NOTIFICATION_DATA* data)
{
    // Only the six transitions among normal, low limit and high limit fill in the limit fields;
    // any other pair leaves them zero, with only the status flags set.
    data->eventType = EVENT_OUT_OF_RANGE;
    auto& p = data->notificationParams.outOfRange;
    p = {};
    p.statusFlags = flags;
    const float pv = A_IOV_PresentValue_Get(head, instance);
    const float low = A_IOV_LowLimit_Get(head, instance);
    const float high = A_IOV_HighLimit_Get(head, instance);
    const float deadband = A_IOV_DeadBand_Get(head, instance);
    // Sites read the distance from the limit here; the standard has the value itself.
    const bool standard = conf_getExtensions().standard_events;
    auto set = [&](float limit, float exceeding) {
        p.exceededLimit = limit;
        // exceedingValue is the present value under standard_events, and otherwise the signed
        // distance passed in; the deadband is reported in every case.
        p.exceedingValue = standard ? pv : exceeding;
        p.deadband = deadband;
    };
    // Take low 10 and deadband 1. Normal to low at pv 8 reports limit 10 and an exceeding value of
    // 2 (low - pv), or 8 when standard_events is on. Low to normal at pv 11.5 reports 1.5.
    if (from == EVENT_STATE_LOW_LIMIT && to == EVENT_STATE_NORMAL) set(low, pv - low);
    else if (from == EVENT_STATE_LOW_LIMIT && to == EVENT_STATE_HIGH_LIMIT) set(high, pv - high);
    else if (from == EVENT_STATE_HIGH_LIMIT && to == EVENT_STATE_NORMAL) set(high, high - pv);
    else if (from == EVENT_STATE_HIGH_LIMIT && to == EVENT_STATE_LOW_LIMIT) set(low, low - pv);
    else if (from == EVENT_STATE_NORMAL && to == EVENT_STATE_HIGH_LIMIT) set(high, pv - high);
    else if (from == EVENT_STATE_NORMAL && to == EVENT_STATE_LOW_LIMIT) set(low, low - pv);
}

// Do-init copies the variable as stored; actuation writes the value unchanged.
const IOV_Family kFamily{fields_of,
                         A_IOV_EventState_Set,
                         &kLists,
                         kParameters,
                         kFsm,
                         A_IOV_Bound::Transition_Perform,
                         IOV_ValueOps{A_IOV_NULL_PATTERN, read_real, write_real, encode_real, nullptr, nullptr},
                         A_IOV_Bound::Ack_Function,
                         typed_present_value,
                         notification_parameters,
                         IOV_CovKind::Increment,
                         BACNET_APPLICATION_TAG_REAL,
                         nc_Transition};

// Reads a value through the family's value operations and reinterprets its bits as a float; every
// REAL field and REAL parameter here is read this way.
float read_float(void* record, std::uint32_t address)
{
    return std::bit_cast<float>(IOV_Value_Get(kFamily, record, address));
}

} // namespace

// Properties that every instance has; the list ends with -1.
const int A_IOV_Properties_Required[] = {PROP_OBJECT_IDENTIFIER, PROP_OBJECT_NAME, PROP_OBJECT_TYPE,
                                         PROP_PRESENT_VALUE,     PROP_STATUS_FLAGS, PROP_EVENT_STATE,
                                         PROP_OUT_OF_SERVICE,    PROP_UNITS,        PROP_PROPERTY_LIST,
                                         -1};
// PROP_COV_INCREMENT on this list is reported only when the cov extension is on.
const int A_IOV_Properties_Optional_All[] = {
    PROP_RELINQUISH_DEFAULT, PROP_PRIORITY_ARRAY,   PROP_CURRENT_COMMAND_PRIORITY, PROP_DESCRIPTION,
    PROP_RELIABILITY,        PROP_TIME_DELAY,       PROP_NOTIFICATION_CLASS,       PROP_LIMIT_ENABLE,
    PROP_EVENT_ENABLE,       PROP_ACKED_TRANSITIONS, PROP_NOTIFY_TYPE,             PROP_LOW_LIMIT,
    PROP_HIGH_LIMIT,         PROP_DEADBAND,         PROP_EVENT_TIME_STAMPS,        PROP_MIN_PRES_VALUE,
    PROP_MAX_PRES_VALUE,     PROP_RESOLUTION,       PROP_EVENT_DETECTION_ENABLE,   PROP_COV_INCREMENT,
    -1};
const int* const A_IOV_Properties_Proprietary_All = kProprietary.data();

// The null marker is a fixed bit pattern. A_IOV_IsNull compares bits, which finds the pattern even
// where a float comparison would not, as with a NaN.
float toNaNNull() { return std::bit_cast<float>(A_IOV_NULL_PATTERN); }
bool A_IOV_IsNull(float value) { return std::bit_cast<std::uint32_t>(value) == A_IOV_NULL_PATTERN; }

const IOV_Family& A_IOV_Family() { return kFamily; }

_a_iov_object_t* A_IOV_Record(_a_value_object* head, std::uint32_t instance)
{
    return static_cast<_a_iov_object_t*>(CMMN_pSpecific_Get(head, instance));
}

_a_value_object* A_IOV_Create(_a_value_object* head, std::uint32_t name_address, std::uint32_t type,
                              std::uint32_t* instance, const std::uint32_t* mode)
{
    // Shared creation, given the record size of this family.
    return IOV_Create(head, name_address, type, instance, mode, sizeof(_a_iov_object_t));
}

// --- Accessors --------------------------------------------------------------------------

namespace {

// The record of an instance, for the one-line accessors.
template <typename T, typename Get>
T get(_a_value_object* head, std::uint32_t instance, T fail, Get read)
{
    // Returns fail without calling read when the instance has no record.
    _a_iov_object_t* r = A_IOV_Record(head, instance);
    return r ? read(r) : fail;
}

template <typename Set>
bool set(_a_value_object* head, std::uint32_t instance, Set write)
{
    // Succeeds only when the record exists and the writer returns exactly 1.
    _a_iov_object_t* r = A_IOV_Record(head, instance);
    return r && write(r) == 1;
}

} // namespace

std::uint16_t A_IOV_Unit_Get(_a_value_object* head, std::uint32_t instance)
{
    // UNITS_PERCENT is both the result for a missing instance and the default passed to the
    // property read.
    return get<std::uint16_t>(head, instance, UNITS_PERCENT,
                              [](auto* r) { return CMMN_uint16Property_Get(r, r->pUnit, UNITS_PERCENT, rep); });
}

char* A_IOV_Description_Get(_a_value_object* head, std::uint32_t instance)
{
    return get<char*>(head, instance, nullptr,
                      [](auto* r) { return CMMN_stringProperty_Get(r, r->pDescription, nullptr, rep); });
}

bool A_IOV_Description_Set(_a_value_object* head, std::uint32_t instance, const char* text)
{
    return set(head, instance, [&](auto* r) { return CMMN_stringProperty_Set(r, r->pDescription, text, rep); });
}

// Defines one getter per REAL field; a missing instance yields the null pattern.
#define A_IOV_FLOAT_GET(Name, field)                                                                               \
    float A_IOV_##Name##_Get(_a_value_object* head, std::uint32_t instance)                                        \
    {                                                                                                              \
        return get<float>(head, instance, toNaNNull(), [](auto* r) { return read_float(r, r->field); });         \
    }
A_IOV_FLOAT_GET(Resolution, pResolution)
A_IOV_FLOAT_GET(MinPresValue, pMinPresValue)
A_IOV_FLOAT_GET(MaxPresValue, pMaxPresValue)
A_IOV_FLOAT_GET(LowLimit, pLowLimit)
A_IOV_FLOAT_GET(HighLimit, pHighLimit)
A_IOV_FLOAT_GET(DeadBand, pDeadBand)
A_IOV_FLOAT_GET(RelinquishDefault, pRelinquishDefault)
#undef A_IOV_FLOAT_GET

namespace {

// field is a member pointer to an address member; the float is stored as its bit pattern through
// the family's value operations.
bool set_float(_a_value_object* head, std::uint32_t instance, std::uint32_t _a_iov_object_t::* field, float value)
{
    _a_iov_object_t* r = A_IOV_Record(head, instance);
    return r && IOV_Value_Set(kFamily, r, r->*field, bits(value));
}

} // namespace

bool A_IOV_LowLimit_Set(_a_value_object* head, std::uint32_t instance, float value)
{
    // Clamped to the current high limit: with high 50, a request for 60 stores 50.
    return set_float(head, instance, &_a_iov_object_t::pLowLimit, std::min(value, A_IOV_HighLimit_Get(head, instance)));
}

bool A_IOV_HighLimit_Set(_a_value_object* head, std::uint32_t instance, float value)
{
    // Clamped to the current low limit: with low 10, a request for 5 stores 10.
    return set_float(head, instance, &_a_iov_object_t::pHighLimit, std::max(value, A_IOV_LowLimit_Get(head, instance)));
}

bool A_IOV_DeadBand_Set(_a_value_object* head, std::uint32_t instance, float value)
{
    return set_float(head, instance, &_a_iov_object_t::pDeadBand, value);
}

bool A_IOV_RelinquishDefault_Set(_a_value_object* head, std::uint32_t instance, float value)
{
    return set_float(head, instance, &_a_iov_object_t::pRelinquishDefault, value);
}

bool A_IOV_LimitEnable_Get(_a_value_object* head, std::uint32_t instance, std::uint8_t which)
{
    // which is a bit mask: 1 tests the low limit and 2 the high limit, as read_analog and
    // A_IOV_LL_HL_IW use it.
    return get<bool>(head, instance, false,
                     [&](auto* r) { return (CMMN_uint8Property_Get(r, r->pLimitEnable, 0, rep) & which) != 0; });
}

bool A_IOV_LimitEnable_Set(_a_value_object* head, std::uint32_t instance, std::uint8_t bits)
{
    return set(head, instance, [&](auto* r) { return CMMN_uint8Property_Set(r, r->pLimitEnable, bits, rep); });
}

bool A_IOV_EventEnable_Get(_a_value_object* head, std::uint32_t instance, std::uint8_t transition)
{
    // Event enable, notify type, detection enable and notification class are read through the
    // shared helpers with kFamily, while their setters write the record directly.
    return IOV_EventEnable_Get(kFamily, head, instance, transition);
}

bool A_IOV_EventEnable_Set(_a_value_object* head, std::uint32_t instance, std::uint8_t bits)
{
    return set(head, instance, [&](auto* r) { return CMMN_uint8Property_Set(r, r->pEventEnable, bits, rep); });
}

std::uint32_t A_IOV_TimeDelay_Get(_a_value_object* head, std::uint32_t instance)
{
    return get<std::uint32_t>(head, instance, 0,
                              [](auto* r) { return CMMN_uint32Property_Get(r, r->pTimeDelay, 0, rep); });
}

bool A_IOV_TimeDelay_Set(_a_value_object* head, std::uint32_t instance, std::uint32_t seconds)
{
    return set(head, instance, [&](auto* r) { return CMMN_uint32Property_Set(r, r->pTimeDelay, seconds, rep); });
}

std::uint8_t A_IOV_NotifyType_Get(_a_value_object* head, std::uint32_t instance)
{
    return IOV_NotifyType_Get(kFamily, head, instance);
}

bool A_IOV_NotifyType_Set(_a_value_object* head, std::uint32_t instance, std::uint8_t value)
{
    return set(head, instance, [&](auto* r) { return CMMN_uint8Property_Set(r, r->pNotifyType, value, rep); });
}

bool A_IOV_EventDetectionEnable_Get(_a_value_object* head, std::uint32_t instance)
{
    return IOV_EventDetectionEnable_Get(kFamily, head, instance);
}

bool A_IOV_EventDetectionEnable_Set(_a_value_object* head, std::uint32_t instance, bool value)
{
    return set(head, instance,
               [&](auto* r) { return CMMN_boolProperty_Set(r, r->pEventDetectionEnable, value, rep); });
}

std::uint32_t A_IOV_NotificationClass_Get(_a_value_object* head, std::uint32_t instance)
{
    return IOV_NotificationClass_Get(kFamily, head, instance);
}

bool A_IOV_NotificationClass_Set(_a_value_object* head, std::uint32_t instance, std::uint32_t value)
{
    return set(head, instance,
               [&](auto* r) { return CMMN_uint32Property_Set(r, r->pNotificationClass, value, rep); });
}

std::uint16_t A_IOV_Reliability_Get(_a_value_object* head, std::uint32_t instance)
{
    // RELIABILITY_UNRELIABLE_OTHER is the result for a missing instance and also the default
    // passed to the read.
    return get<std::uint16_t>(head, instance, RELIABILITY_UNRELIABLE_OTHER, [](auto* r) {
        return CMMN_uint16Property_Get(r, r->pReliability, RELIABILITY_UNRELIABLE_OTHER, rep);
    });
}

bool A_IOV_Reliability_Set(_a_value_object* head, std::uint32_t instance, std::uint16_t value)
{
    return set(head, instance, [&](auto* r) { return CMMN_uint16Property_Set(r, r->pReliability, value, rep); });
}

bool A_IOV_AckedTransitions_Get(_a_value_object* head, std::uint32_t instance, std::uint8_t transition)
{
    return get<bool>(head, instance, false, [&](auto* r) {
        return CMMN_AckedTransitions_Decode(transition, CMMN_uint8Property_Get(r, r->pAckedTransitions, 0, rep));
    });
}

bool A_IOV_AckedTransitions_Set(_a_value_object* head, std::uint32_t instance, std::uint8_t transition,
                                std::uint8_t acked)
{
    return IOV_AckedTransitions_Set(kFamily, head, instance, transition, acked);
}

std::uint32_t A_IOV_DateStamp_Get(_a_value_object* head, std::uint32_t instance, std::uint8_t index)
{
    return get<std::uint32_t>(head, instance, 0, [&](auto* r) {
        // There are three stamps, indexes 0 to 2; any other index gives 0 without a read.
        return index < 3 ? CMMN_uint32Property_Get(r, r->pEventDateStamp[index], 0, rep) : 0u;
    });
}

bool A_IOV_DateStamp_Set(_a_value_object* head, std::uint32_t instance, std::uint8_t index, std::uint32_t stamp)
{
    // The last argument is true for the date stamp here and false for the time stamp in
    // A_IOV_TimeStamp_Set.
    return IOV_Stamp_Set(kFamily, head, instance, index, stamp, true);
}

std::uint32_t A_IOV_TimeStamp_Get(_a_value_object* head, std::uint32_t instance, std::uint8_t index)
{
    return get<std::uint32_t>(head, instance, 0, [&](auto* r) {
        return index < 3 ? CMMN_uint32Property_Get(r, r->pEventTimeStamp[index], 0, rep) : 0u;
    });
}

bool A_IOV_TimeStamp_Set(_a_value_object* head, std::uint32_t instance, std::uint8_t index, std::uint32_t stamp)
{
    return IOV_Stamp_Set(kFamily, head, instance, index, stamp, false);
}

float A_IOV_PriorityArray_Get(_a_value_object* head, std::uint32_t instance, std::uint8_t slot)
{
    return std::bit_cast<float>(IOV_PriorityArray_Get(kFamily, head, instance, slot));
}

bool A_IOV_PriorityArray_Set(_a_value_object* head, std::uint32_t instance, std::uint8_t slot, float value)
{
    return IOV_PriorityArray_Set(kFamily, head, instance, slot, bits(value));
}

std::uint8_t A_IOV_CurrentCommandPriority_Get(_a_value_object* head, std::uint32_t instance)
{
    return IOV_CurrentCommandPriority_Get(kFamily, head, instance);
}

// --- Proprietary parameters -------------------------------------------------------------

std::uint8_t A_IOV_propParBool_To_parBoolIndex(int property)
{
    return IOV_ParIndex(kFamily, property, IOV_ParKind::Bool);
}
std::uint8_t A_IOV_propParUint_To_parUintIndex(int property)
{
    return IOV_ParIndex(kFamily, property, IOV_ParKind::Uint);
}
std::uint8_t A_IOV_propParInt_To_parIntIndex(int property) { return IOV_ParIndex(kFamily, property, IOV_ParKind::Int); }
// By kParameters' base column, identifier 530 lies in 528..536 with base 1, so it maps to Real
// index 1 + 2 = 3.
std::uint8_t A_IOV_propParReal_To_parRealIndex(int property)
{
    return IOV_ParIndex(kFamily, property, IOV_ParKind::Real);
}
std::uint8_t A_IOV_propParString_To_parStringIndex(int property)
{
    return IOV_ParIndex(kFamily, property, IOV_ParKind::String);
}

namespace {

// Address of a mapped parameter, 0 when the identifier is not one of that kind.
std::uint32_t par_address(_a_iov_object_t* r, int property, IOV_ParKind kind)
{
    return IOV_ParAddress(kFamily, fields_of(r), property, kind);
}

} // namespace

bool A_IOV_ParBool_Get(_a_value_object* head, std::uint32_t instance, int property)
{
    return get<bool>(head, instance, false, [&](auto* r) {
        const std::uint32_t a = par_address(r, property, IOV_ParKind::Bool);
        // An identifier not mapped as Bool gives false without touching the record.
        return a != 0 && CMMN_boolProperty_Get(r, a, false, rep);
    });
}

bool A_IOV_ParBool_Set(_a_value_object* head, std::uint32_t instance, int property, bool value)
{
    return set(head, instance, [&](auto* r) {
        const std::uint32_t a = par_address(r, property, IOV_ParKind::Bool);
        return a != 0 ? CMMN_boolProperty_Set(r, a, value, rep) : 0;
    });
}

std::uint32_t A_IOV_ParUint_Get(_a_value_object* head, std::uint32_t instance, int property)
{
    return get<std::uint32_t>(head, instance, 0, [&](auto* r) {
        const std::uint32_t a = par_address(r, property, IOV_ParKind::Uint);
        return a != 0 ? CMMN_uint32Property_Get(r, a, 0, rep) : 0u;
    });
}

bool A_IOV_ParUint_Set(_a_value_object* head, std::uint32_t instance, int property, std::uint32_t value)
{
    const bool ok = set(head, instance, [&](auto* r) {
        const std::uint32_t a = par_address(r, property, IOV_ParKind::Uint);
        return a != 0 ? CMMN_uint32Property_Set(r, a, value, rep) : 0;
    });
    // On an input this parameter is the program's switch for limit alarms.
    if (ok && property == PROP_PAR_INT6 && IOV_Role_At(kFamily, head, instance) == IOV_Role::Input) {
        const bool on = value == 1;
        A_IOV_LimitEnable_Set(head, instance, on ? 3 : 0);
        A_IOV_EventEnable_Set(head, instance, on ? 7 : 0);
        A_IOV_EventDetectionEnable_Set(head, instance, on);
    }
    return ok;
}

std::int32_t A_IOV_ParInt_Get(_a_value_object* head, std::uint32_t instance, int property)
{
    return get<std::int32_t>(head, instance, 0, [&](auto* r) {
        const std::uint32_t a = par_address(r, property, IOV_ParKind::Int);
        return a != 0 ? CMMN_int32Property_Get(r, a, 0, rep) : 0;
    });
}

bool A_IOV_ParInt_Set(_a_value_object* head, std::uint32_t instance, int property, std::int32_t value)
{
    return set(head, instance, [&](auto* r) {
        const std::uint32_t a = par_address(r, property, IOV_ParKind::Int);
        return a != 0 ? CMMN_int32Property_Set(r, a, value, rep) : 0;
    });
}

float A_IOV_ParReal_Get(_a_value_object* head, std::uint32_t instance, int property)
{
    return get<float>(head, instance, toNaNNull(), [&](auto* r) {
        const std::uint32_t a = par_address(r, property, IOV_ParKind::Real);
        // An unmapped identifier yields the null pattern, as a missing instance does.
        return a != 0 ? read_float(r, a) : toNaNNull();
    });
}

bool A_IOV_ParReal_Set(_a_value_object* head, std::uint32_t instance, int property, float value)
{
    return set(head, instance, [&](auto* r) {
        const std::uint32_t a = par_address(r, property, IOV_ParKind::Real);
        // Written through CMMN_floatProperty_Set, not through the family value operations that
        // set_float uses.
        return a != 0 ? CMMN_floatProperty_Set(r, a, value, rep) : 0;
    });
}

char* A_IOV_ParString_Get(_a_value_object* head, std::uint32_t instance, int property)
{
    return get<char*>(head, instance, nullptr, [&](auto* r) {
        const std::uint32_t a = par_address(r, property, IOV_ParKind::String);
        return a != 0 ? CMMN_stringProperty_Get(r, a, nullptr, rep) : nullptr;
    });
}

bool A_IOV_ParString_Set(_a_value_object* head, std::uint32_t instance, int property, const char* text)
{
    return set(head, instance, [&](auto* r) {
        const std::uint32_t a = par_address(r, property, IOV_ParKind::String);
        return a != 0 ? CMMN_stringProperty_Set(r, a, text, rep) : 0;
    });
}

// --- Status -----------------------------------------------------------------------------

bool A_IOV_StatusFlag_Get(_a_value_object* head, std::uint32_t instance, std::uint8_t index)
{
    return IOV_StatusFlag_Get(kFamily, head, instance, index);
}

bool A_IOV_InAlarm_Set(_a_value_object* head, std::uint32_t instance, std::uint8_t value)
{
    return set(head, instance, [&](auto* r) { return IOV_Flag_Write(kFamily, r, r->pInAlarm, value); });
}

bool A_IOV_Fault_Set(_a_value_object* head, std::uint32_t instance, std::uint8_t value)
{
    return set(head, instance, [&](auto* r) { return IOV_Flag_Write(kFamily, r, r->pFault, value); });
}

bool A_IOV_Overridden_Set(_a_value_object* head, std::uint32_t instance, std::uint8_t value)
{
    return set(head, instance, [&](auto* r) { return IOV_Flag_Write(kFamily, r, r->pOverridden, value); });
}

bool A_IOV_OutOfService_Set(_a_value_object* head, std::uint32_t instance, std::uint8_t value)
{
    return set(head, instance, [&](auto* r) { return IOV_Flag_Write(kFamily, r, r->pOutOfService, value); });
}

BACNET_EVENT_STATE A_IOV_EventState_Get(_a_value_object* head, std::uint32_t instance)
{
    return IOV_EventState_Get(kFamily, head, instance);
}

int A_IOV_EventState_Set(void* record, std::uint8_t event) { return IOV_EventState_Set(kFamily, record, event); }

// --- Property lists -------------------------------------------------------------------------

int A_IOV_Check_Property(_a_value_object* head, std::uint32_t instance, int property)
{
    // The shared check answers the common properties; any result other than IOV_NOT_HANDLED is
    // final.
    const int common = IOV_Check_Property_Common(kFamily, head, instance, property);
    if (common != IOV_NOT_HANDLED)
        return common;
    const _a_iov_object_t* r = A_IOV_Record(head, instance);
    switch (property) {
    // For these the answer depends on whether the record binds the field, as judged by
    // IOV_Presence.
    case PROP_UNITS: return IOV_Presence(r->pUnit);
    case PROP_LIMIT_ENABLE: return IOV_Presence(r->pLimitEnable);
    case PROP_LOW_LIMIT: return IOV_Presence(r->pLowLimit);
    case PROP_HIGH_LIMIT: return IOV_Presence(r->pHighLimit);
    case PROP_DEADBAND: return IOV_Presence(r->pDeadBand);
    case PROP_MIN_PRES_VALUE: return IOV_Presence(r->pMinPresValue);
    case PROP_MAX_PRES_VALUE: return IOV_Presence(r->pMaxPresValue);
    case PROP_RESOLUTION: return IOV_Presence(r->pResolution);
    // Only a device with change-of-value subscriptions has the property.
    case PROP_COV_INCREMENT: return conf_getExtensions().cov ? 0 : -1;
    // Any other property is reported as absent with -1.
    default: return -1;
    }
}

unsigned A_IOV_Property_Count(_a_value_object* head, std::uint32_t instance)
{
    return CMMN_Property_Count(head, instance, kLists);
}

bool A_IOV_Property_List_Identifier(_a_value_object* head, std::uint32_t instance, unsigned index, int* property)
{
    return CMMN_Property_List_Identifier(head, instance, index, property, kLists);
}

void A_IOV_Property_Lists(_a_value_object* head, std::uint32_t instance, const int** required, const int** optional,
                          const int** proprietary)
{
    CMMN_Property_Lists(head, instance, required, optional, proprietary, kLists);
}

// --- Services ---------------------------------------------------------------------------------

namespace {

int read_analog(_a_value_object* head, void* record, BACNET_READ_PROPERTY_DATA* data, std::uint8_t* apdu)
{
    auto* r = static_cast<_a_iov_object_t*>(record);
    const std::uint32_t instance = data->object_instance;
    switch (data->object_property) {
    // Returns the encoded length, or IOV_NOT_HANDLED so that the shared reader answers the
    // property.
    case PROP_PRESENT_VALUE: return encode_application_real(apdu, A_IOV_PresentValue_Get(head, instance));
    case PROP_UNITS: return encode_application_enumerated(apdu, A_IOV_Unit_Get(head, instance));
    case PROP_LIMIT_ENABLE: {
        BACNET_BIT_STRING limits;
        bitstring_init(&limits);
        // Bit 1 of the limit-enable byte is the low limit and bit 2 the high limit.
        bitstring_set_bit(&limits, LIMIT_ENABLE_LOW_LIMIT, A_IOV_LimitEnable_Get(head, instance, 1));
        bitstring_set_bit(&limits, LIMIT_ENABLE_HIGH_LIMIT, A_IOV_LimitEnable_Get(head, instance, 2));
        return encode_application_bitstring(apdu, &limits);
    }
    case PROP_LOW_LIMIT: return encode_application_real(apdu, read_float(r, r->pLowLimit));
    case PROP_HIGH_LIMIT: return encode_application_real(apdu, read_float(r, r->pHighLimit));
    case PROP_DEADBAND: return encode_application_real(apdu, read_float(r, r->pDeadBand));
    case PROP_MIN_PRES_VALUE: return encode_application_real(apdu, read_float(r, r->pMinPresValue));
    case PROP_MAX_PRES_VALUE: return encode_application_real(apdu, read_float(r, r->pMaxPresValue));
    case PROP_RESOLUTION: return encode_application_real(apdu, read_float(r, r->pResolution));
    // Kept in the record itself, not in program memory; only write_analog changes it.
    case PROP_COV_INCREMENT: return encode_application_real(apdu, r->cov_increment);
    default: return IOV_NOT_HANDLED;
    }
}

// A written present value against Min_Pres_Value and Max_Pres_Value, where
// the object has them; sites may write beyond them unless standard_events is on.
bool within_pres_limits(_a_iov_object_t* r, float value)
{
    // Without standard_events every value passes. With it, a limit the object does not bind is
    // skipped: min 0 and max 100 reject 120, and with no max bound 120 passes.
    if (!conf_getExtensions().standard_events)
        return true;
    const bool above_min = !IOV_Is_Bound(r->pMinPresValue) || value >= read_float(r, r->pMinPresValue);
    const bool below_max = !IOV_Is_Bound(r->pMaxPresValue) || value <= read_float(r, r->pMaxPresValue);
    return above_min && below_max;
}

IOV_WriteResult write_analog(_a_value_object* head, void* record, BACNET_WRITE_PROPERTY_DATA* data,
                             const BACNET_APPLICATION_DATA_VALUE& value)
{
    const std::uint32_t instance = data->object_instance;
    // A failed store records write-access-denied; the || skips the error when the value was
    // stored.
    const auto result = [&](bool stored) {
        return IOV_Write_Result(stored || IOV_Write_Error(data, ERROR_CLASS_PROPERTY, ERROR_CODE_WRITE_ACCESS_DENIED));
    };
    // A REAL stored through its setter.
    const auto real = [&](bool (*setter)(_a_value_object*, std::uint32_t, float)) {
        // A value with the wrong tag fails before the setter runs.
        if (!IOV_Write_Tag_Ok(data, value, BACNET_APPLICATION_TAG_REAL))
            return IOV_WriteResult::Failed;
        return result(setter(head, instance, value.type.Real));
    };
    switch (data->object_property) {
    case PROP_PRESENT_VALUE:
        // The result of the present-value limit check goes to the shared present-value write along
        // with the value's bits.
        return IOV_Write_Result(IOV_Write_PresentValue(kFamily, head, data, value, BACNET_APPLICATION_TAG_REAL,
                                                       bits(value.type.Real),
                                                       within_pres_limits(static_cast<_a_iov_object_t*>(record),
                                                                          value.type.Real)));
    case PROP_PAR_INT6:
        // Goes through the setter for its side effect on an input.
        if (!IOV_Write_Tag_Ok(data, value, BACNET_APPLICATION_TAG_UNSIGNED_INT))
            return IOV_WriteResult::Failed;
        return result(A_IOV_ParUint_Set(head, instance, PROP_PAR_INT6, value.type.Unsigned_Int));
    case PROP_LIMIT_ENABLE: {
        if (!IOV_Write_Tag_Ok(data, value, BACNET_APPLICATION_TAG_BIT_STRING))
            return IOV_WriteResult::Failed;
        const BACNET_BIT_STRING& limits = value.type.Bit_String;
        // The low bit maps to 1 and the high bit to 2: both set gives 3, the byte that
        // A_IOV_LimitEnable_Get tests.
        const auto byte = static_cast<std::uint8_t>((bitstring_bit(&limits, LIMIT_ENABLE_LOW_LIMIT) ? 1 : 0) |
                                                    (bitstring_bit(&limits, LIMIT_ENABLE_HIGH_LIMIT) ? 2 : 0));
        return result(A_IOV_LimitEnable_Set(head, instance, byte));
    }
    case PROP_COV_INCREMENT:
        // Without the cov extension the property does not exist, in line with
        // A_IOV_Check_Property's -1.
        if (!conf_getExtensions().cov)
            return IOV_WriteResult::NotHandled;
        if (!IOV_Write_Tag_Ok(data, value, BACNET_APPLICATION_TAG_REAL))
            return IOV_WriteResult::Failed;
        // A negative or NaN increment would silence or flood every subscriber.
        if (!(value.type.Real >= 0.0f)) {
            IOV_Write_Error(data, ERROR_CLASS_PROPERTY, ERROR_CODE_VALUE_OUT_OF_RANGE);
            return IOV_WriteResult::Failed;
        }
        static_cast<_a_iov_object_t*>(record)->cov_increment = value.type.Real;
        return IOV_WriteResult::Done;
    case PROP_LOW_LIMIT: return real(A_IOV_LowLimit_Set);
    case PROP_HIGH_LIMIT: return real(A_IOV_HighLimit_Set);
    case PROP_DEADBAND: return real(A_IOV_DeadBand_Set);
    case PROP_RELINQUISH_DEFAULT:
        // Inputs have no Relinquish_Default, so a write to it is answered as an unknown property.
        if (IOV_Role_At(kFamily, head, instance) == IOV_Role::Input)
            return IOV_Write_Result(IOV_Write_Error(data, ERROR_CLASS_PROPERTY, ERROR_CODE_UNKNOWN_PROPERTY));
        return real(A_IOV_RelinquishDefault_Set);
    case PROP_UNITS:
    case PROP_MIN_PRES_VALUE:
    case PROP_MAX_PRES_VALUE:
    // These can be read, but writes to them are refused as write-access-denied.
    case PROP_RESOLUTION: return result(false);
    // Everything else is left to the shared writer.
    default: return IOV_WriteResult::NotHandled;
    }
}

} // namespace

int A_IOV_Read_Property(_a_value_object* head, BACNET_READ_PROPERTY_DATA* data)
{
    return IOV_Read_Property(kFamily, head, data, read_analog);
}

bool A_IOV_Write_Property(_a_value_object* head, BACNET_WRITE_PROPERTY_DATA* data)
{
    return IOV_Write_Property(kFamily, head, data, write_analog);
}

// --- Present value and cyclic logic ------------------------------------------------------------

float A_IOV_PresentValue_Get(_a_value_object* head, std::uint32_t instance)
{
    return std::bit_cast<float>(IOV_PresentValue_Get(kFamily, head, instance));
}

bool A_IOV_actuatePresentValue(_a_value_object* head, std::uint32_t instance, float value, bool flag)
{
    return IOV_actuatePresentValue(kFamily, head, instance, bits(value), flag);
}

bool A_IOV_PresentValue_Write(_a_value_object* head, std::uint32_t instance, float value, std::uint8_t slot)
{
    return IOV_PresentValue_Write(kFamily, head, instance, bits(value), slot);
}

void A_IOV_Do_Init(_a_value_object* head, _a_value_object* node)
{
    // Does nothing for a missing head, node or record.
    if (!node || !node->pSpecific || !head)
        return;
    // Runs after the shared value initialisation. Then, when both limits are bound, a low limit
    // above the high limit is lowered to it: low 60 and high 50 give low 50.
    IOV_Do_Init_Values(kFamily, head, node);
    auto* r = static_cast<_a_iov_object_t*>(node->pSpecific);
    // Limits the program left out are not checked: reading them would only fault the object.
    if (IOV_Is_Bound(r->pLowLimit) && IOV_Is_Bound(r->pHighLimit)) {
        const float high = read_float(r, r->pHighLimit);
        if (read_float(r, r->pLowLimit) > high)
            IOV_Value_Set(kFamily, r, r->pLowLimit, bits(high));
    }
}

void A_IOV_Do_Run(_a_value_object* head, _a_value_object* node)
{
    // No extra per-cycle step is passed (nullptr); A_IOV_LL_HL_IW is the limit evaluation handed
    // to the shared run.
    IOV_Do_Run(kFamily, head, node, nullptr, A_IOV_LL_HL_IW);
}

void A_IOV_LL_HL_IW(_a_value_object* head, _a_value_object* node)
{
    if (!node || !node->pSpecific)
        return;
    auto* r = static_cast<_a_iov_object_t*>(node->pSpecific);
    // A faulted object gets no limit evaluation.
    if (r->actual_state == cmmn_state_fault)
        return;
    // node->Id is used as the instance number for the present-value and limit-enable lookups.
    const auto instance = static_cast<std::uint32_t>(node->Id);
    const IOV_Fields f = fields_of(r);
    r->actual_event = cmmn_event_none;
    const float low = read_float(r, r->pLowLimit);
    const float high = read_float(r, r->pHighLimit);
    const float deadband = read_float(r, r->pDeadBand);
    // Limits, deadband and value are read on every cycle, so a change takes effect on the next
    // run.
    const float value = A_IOV_PresentValue_Get(head, instance);
    const bool low_enabled = A_IOV_LimitEnable_Get(head, instance, 1);
    const bool high_enabled = A_IOV_LimitEnable_Get(head, instance, 2);
    // actual_event was cleared just before the reads, so an rwError here arose while reading, and
    // no limit event is chosen.
    if (r->actual_event == cmmn_event_rwError)
        return;

    // A disabled limit never counts as crossed, so a value beyond it raises no event.
    const bool above = high_enabled && value > high;
    const bool below = low_enabled && value < low;
    // In one limit state: on to the other limit, back into the window past
    // the deadband, or at once when this limit was disabled.
    const auto in_limit = [&](bool enabled, bool other_crossed, cmmn_events other, bool inside) {
        if (!enabled) {
            r->actual_event = cmmn_event_inWindow;
            IOV_Timer_BackDate(kFamily, r, f);
        } else if (other_crossed) {
            r->actual_event = other;
        } else if (inside) {
            r->actual_event = cmmn_event_inWindow;
        } else {
            // Still beyond the deadband: the timer restarts and the state holds.
            IOV_Timer_Restart(f);
        }
    };
    switch (r->actual_state) {
    case cmmn_state_normal:
        // above is tested first, so the high limit wins if both limits are crossed; inside the
        // window the timer is restarted.
        if (above)
            r->actual_event = cmmn_event_highLimit;
        else if (below)
            r->actual_event = cmmn_event_lowLimit;
        else
            IOV_Timer_Restart(f);
        break;
    case cmmn_state_lowLimit:
        // Leaving low needs value > low + deadband: with low 10 and deadband 1, the value must
        // exceed 11.
        in_limit(low_enabled, above, cmmn_event_highLimit, value > low + deadband);
        break;
    case cmmn_state_highLimit:
        in_limit(high_enabled, below, cmmn_event_lowLimit, value < high - deadband);
        break;
    // The fault state returned earlier; any other state gets no event.
    default:
        break;
    }
}

void A_IOV_FSM(_a_value_object* head, _a_value_object* node) { IOV_FSM(kFamily, head, node); }
void A_IOV_Flag_IN_ALARM(_a_value_object* head, _a_value_object* node) { IOV_Flag_IN_ALARM(kFamily, head, node); }
void A_IOV_Flag_FAULT(_a_value_object* head, _a_value_object* node) { IOV_Flag_FAULT(kFamily, head, node); }
void A_IOV_Flag_OVERRIDDEN(_a_value_object* head, _a_value_object* node)
{
    IOV_Flag_OVERRIDDEN(kFamily, head, node);
}

int A_IOV_Transition_Perform(_a_value_object* head, std::uint32_t instance, BACNET_EVENT_STATE from_state,
                             std::uint8_t transition)
{
    // The transition and acknowledgement entry points call the same A_IOV_Bound functions that
    // kFamily holds.
    return A_IOV_Bound::Transition_Perform(head, instance, from_state, transition);
}

int A_IOV_Ack_Function(_a_value_object* head, BACNET_ALARM_ACK_DATA* ack, BACNET_ERROR_CODE* status)
{
    return A_IOV_Bound::Ack_Function(head, ack, status);
}

// Compile-time check that the required list and both maximum sizes fit CMMN's property list.
static_assert(CMMN_Property_List_Fits(A_IOV_Properties_Required, A_IOV_OPTIONAL_MAX, A_IOV_PROPRIETARY_MAX));
