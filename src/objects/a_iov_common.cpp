#include "objects/a_iov_common.h"

#include <algorithm>
#include <array>
#include <bit>

#include "binding/bacnet_memory_itfc.h"
#include "binding/ticket_itfc.h"
#include "comm/bac_codec.h"
#include "comm/bacapp.h"
#include "engine/heap.h"
#include "objects/device.h"

namespace {

constexpr std::uint32_t kTypeAI = OBJECT_ANALOG_INPUT;

void non_operational() { Objects_System_Status_Set(STATUS_NON_OPERATIONAL, true); }

template <std::size_t N>
constexpr void append_range(std::array<int, N>& list, std::size_t& n, int first, int last)
{
    for (int p = first; p <= last; ++p)
        list[n++] = p;
}

constexpr auto make_proprietary()
{
    std::array<int, A_IOV_PROPRIETARY_MAX + 1> list{};
    std::size_t n = 0;
    append_range(list, n, 512, 512);
    append_range(list, n, 600, 602);
    append_range(list, n, 519, 527);
    append_range(list, n, 620, 674);
    append_range(list, n, 513, 513);
    append_range(list, n, 528, 536);
    append_range(list, n, 538, 543);
    append_range(list, n, 716, 763);
    append_range(list, n, 514, 514);
    append_range(list, n, 516, 516);
    append_range(list, n, 610, 611);
    list[n] = -1;
    return list;
}
constexpr auto kProprietary = make_proprietary();
static_assert(kProprietary[A_IOV_PROPRIETARY_MAX] == -1);

int optional_buffer[A_IOV_OPTIONAL_MAX + 1];
int proprietary_buffer[A_IOV_PROPRIETARY_MAX + 1];

// Proprietary identifier -> record array and index.
constexpr IOV_ParRange kParameters[] = {
    {512, 512, IOV_ParKind::Bool, 0},  {600, 602, IOV_ParKind::Bool, 1},   {519, 527, IOV_ParKind::Uint, 0},
    {620, 666, IOV_ParKind::Uint, 9},  {667, 674, IOV_ParKind::Int, 0},    {513, 513, IOV_ParKind::Real, 0},
    {528, 536, IOV_ParKind::Real, 1},  {538, 543, IOV_ParKind::Real, 10},  {716, 763, IOV_ParKind::Real, 16},
    {514, 514, IOV_ParKind::String, 0}, {516, 516, IOV_ParKind::String, 1}, {610, 611, IOV_ParKind::String, 2},
};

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

float read_float(void* record, std::uint32_t address)
{
    return CMMN_floatProperty_Get(record, address, toNaNNull(), A_IOV_EventState_Set);
}

bool slot_empty(void* record, std::uint32_t address, bool* ok)
{
    const std::uint8_t before = static_cast<_a_iov_object_t*>(record)->actual_event;
    const bool empty = A_IOV_IsNull(read_float(record, address));
    if (ok)
        *ok = static_cast<_a_iov_object_t*>(record)->actual_event == before;
    return empty;
}

int slot_encode(std::uint8_t* apdu, void* record, std::uint32_t address, bool null_if_empty)
{
    const float value = read_float(record, address);
    if (null_if_empty && A_IOV_IsNull(value))
        return encode_application_null(apdu);
    return encode_application_real(apdu, value);
}

bool slot_write_null(void* record, std::uint32_t address)
{
    return CMMN_floatProperty_Set(record, address, toNaNNull(), A_IOV_EventState_Set) == 1;
}

IOV_Fields fields_of(void* record) { return IOV_FieldsOf(static_cast<_a_iov_object_t*>(record)); }

const CMMN_FamilyLists kLists{A_IOV_Properties_Required,   A_IOV_Properties_Optional_All, optional_buffer,
                              A_IOV_OPTIONAL_MAX,          kProprietary.data(),           proprietary_buffer,
                              A_IOV_PROPRIETARY_MAX,       A_IOV_Check_Property};

const IOV_Family kFamily{fields_of, A_IOV_EventState_Set, &kLists, kParameters, kFsm,
                         IOV_SlotOps{slot_empty, slot_encode}, A_IOV_Transition_Perform};

bool bound(std::uint32_t address) { return address != IOV_NOT_BOUND; }

std::uint32_t type_of(_a_value_object* head, std::uint32_t instance)
{
    const auto* node = x_GetExistInstance(instance, head);
    return node ? node->obj_type : kTypeAI;
}

} // namespace

const int A_IOV_Properties_Required[] = {PROP_OBJECT_IDENTIFIER, PROP_OBJECT_NAME, PROP_OBJECT_TYPE,
                                         PROP_PRESENT_VALUE,     PROP_STATUS_FLAGS, PROP_EVENT_STATE,
                                         PROP_OUT_OF_SERVICE,    PROP_UNITS,        PROP_PROPERTY_LIST,
                                         -1};
const int A_IOV_Properties_Optional_All[] = {
    PROP_RELINQUISH_DEFAULT, PROP_PRIORITY_ARRAY,   PROP_CURRENT_COMMAND_PRIORITY, PROP_DESCRIPTION,
    PROP_RELIABILITY,        PROP_TIME_DELAY,       PROP_NOTIFICATION_CLASS,       PROP_LIMIT_ENABLE,
    PROP_EVENT_ENABLE,       PROP_ACKED_TRANSITIONS, PROP_NOTIFY_TYPE,             PROP_LOW_LIMIT,
    PROP_HIGH_LIMIT,         PROP_DEADBAND,         PROP_EVENT_TIME_STAMPS,        PROP_MIN_PRES_VALUE,
    PROP_MAX_PRES_VALUE,     PROP_RESOLUTION,       PROP_EVENT_DETECTION_ENABLE,   -1};
const int* const A_IOV_Properties_Proprietary_All = kProprietary.data();

float toNaNNull() { return std::bit_cast<float>(A_IOV_NULL_PATTERN); }
bool A_IOV_IsNull(float value) { return std::bit_cast<std::uint32_t>(value) == A_IOV_NULL_PATTERN; }

const IOV_Family& A_IOV_Family() { return kFamily; }

_a_iov_object_t* A_IOV_Record(_a_value_object* head, std::uint32_t instance)
{
    return static_cast<_a_iov_object_t*>(CMMN_pSpecific_Get(head, instance));
}

// --- Creation ------------------------------------------------------------------------

_a_value_object* A_IOV_Create(_a_value_object* head, std::uint32_t name_address, std::uint32_t type,
                              std::uint32_t* instance, const std::uint32_t* mode)
{
    if (!instance || !mode)
        return nullptr;
    _a_value_object* node = x_CreateNewObject(head, instance, type, name_address);
    if (!node)
        return nullptr;
    node->old_trans_mask = 4;
    node->mode = *mode;
    node->obj_type = type;
    auto* record = static_cast<_a_iov_object_t*>(xMalloc(sizeof(_a_iov_object_t)));
    if (!record) {
        x_DeleteObject(node->Id, type, head);
        return nullptr;
    }
    *record = _a_iov_object_t{};
    node->pSpecific = record;
    return node;
}

// --- Accessors --------------------------------------------------------------------------

namespace {

// The record of an instance and the family's reporter, for the one-line accessors.
template <typename T, typename Get>
T get(_a_value_object* head, std::uint32_t instance, T fail, Get read)
{
    _a_iov_object_t* r = A_IOV_Record(head, instance);
    return r ? read(r) : fail;
}

template <typename Set>
bool set(_a_value_object* head, std::uint32_t instance, Set write)
{
    _a_iov_object_t* r = A_IOV_Record(head, instance);
    return r && write(r) == 1;
}

constexpr auto rep = A_IOV_EventState_Set;

} // namespace

std::uint16_t A_IOV_Unit_Get(_a_value_object* head, std::uint32_t instance)
{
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

bool A_IOV_LowLimit_Set(_a_value_object* head, std::uint32_t instance, float value)
{
    const float high = A_IOV_HighLimit_Get(head, instance);
    return set(head, instance,
               [&](auto* r) { return CMMN_floatProperty_Set(r, r->pLowLimit, std::min(value, high), rep); });
}

bool A_IOV_HighLimit_Set(_a_value_object* head, std::uint32_t instance, float value)
{
    const float low = A_IOV_LowLimit_Get(head, instance);
    return set(head, instance,
               [&](auto* r) { return CMMN_floatProperty_Set(r, r->pHighLimit, std::max(value, low), rep); });
}

bool A_IOV_DeadBand_Set(_a_value_object* head, std::uint32_t instance, float value)
{
    return set(head, instance, [&](auto* r) { return CMMN_floatProperty_Set(r, r->pDeadBand, value, rep); });
}

bool A_IOV_RelinquishDefault_Set(_a_value_object* head, std::uint32_t instance, float value)
{
    return set(head, instance,
               [&](auto* r) { return CMMN_floatProperty_Set(r, r->pRelinquishDefault, value, rep); });
}

bool A_IOV_LimitEnable_Get(_a_value_object* head, std::uint32_t instance, std::uint8_t which)
{
    return get<bool>(head, instance, false,
                     [&](auto* r) { return (CMMN_uint8Property_Get(r, r->pLimitEnable, 0, rep) & which) != 0; });
}

bool A_IOV_LimitEnable_Set(_a_value_object* head, std::uint32_t instance, std::uint8_t bits)
{
    return set(head, instance, [&](auto* r) { return CMMN_uint8Property_Set(r, r->pLimitEnable, bits, rep); });
}

bool A_IOV_EventEnable_Get(_a_value_object* head, std::uint32_t instance, std::uint8_t transition)
{
    return get<bool>(head, instance, false, [&](auto* r) {
        return CMMN_EventEnable_Decode(transition, CMMN_uint8Property_Get(r, r->pEventEnable, 0, rep));
    });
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
    return get<std::uint8_t>(head, instance, NOTIFY_EVENT,
                             [](auto* r) { return CMMN_uint8Property_Get(r, r->pNotifyType, NOTIFY_EVENT, rep); });
}

bool A_IOV_NotifyType_Set(_a_value_object* head, std::uint32_t instance, std::uint8_t value)
{
    return set(head, instance, [&](auto* r) { return CMMN_uint8Property_Set(r, r->pNotifyType, value, rep); });
}

bool A_IOV_EventDetectionEnable_Get(_a_value_object* head, std::uint32_t instance)
{
    return get<bool>(head, instance, false,
                     [](auto* r) { return CMMN_boolProperty_Get(r, r->pEventDetectionEnable, false, rep); });
}

bool A_IOV_EventDetectionEnable_Set(_a_value_object* head, std::uint32_t instance, bool value)
{
    return set(head, instance,
               [&](auto* r) { return CMMN_boolProperty_Set(r, r->pEventDetectionEnable, value, rep); });
}

std::uint32_t A_IOV_NotificationClass_Get(_a_value_object* head, std::uint32_t instance)
{
    return get<std::uint32_t>(head, instance, 0,
                              [](auto* r) { return CMMN_uint32Property_Get(r, r->pNotificationClass, 0, rep); });
}

bool A_IOV_NotificationClass_Set(_a_value_object* head, std::uint32_t instance, std::uint32_t value)
{
    return set(head, instance,
               [&](auto* r) { return CMMN_uint32Property_Set(r, r->pNotificationClass, value, rep); });
}

std::uint16_t A_IOV_Reliability_Get(_a_value_object* head, std::uint32_t instance)
{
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
    return set(head, instance, [&](auto* r) {
        std::uint8_t bits = CMMN_uint8Property_Get(r, r->pAckedTransitions, 0, rep);
        CMMN_AckedTransitions_Encode(transition, acked, &bits);
        return CMMN_uint8Property_Set(r, r->pAckedTransitions, bits, rep);
    });
}

std::uint32_t A_IOV_DateStamp_Get(_a_value_object* head, std::uint32_t instance, std::uint8_t index)
{
    return get<std::uint32_t>(head, instance, 0, [&](auto* r) {
        return index < 3 ? CMMN_uint32Property_Get(r, r->pEventDateStamp[index], 0, rep) : 0u;
    });
}

bool A_IOV_DateStamp_Set(_a_value_object* head, std::uint32_t instance, std::uint8_t index, std::uint32_t stamp)
{
    return index < 3 && set(head, instance, [&](auto* r) {
               return CMMN_uint32Property_Set(r, r->pEventDateStamp[index], stamp, rep);
           });
}

std::uint32_t A_IOV_TimeStamp_Get(_a_value_object* head, std::uint32_t instance, std::uint8_t index)
{
    return get<std::uint32_t>(head, instance, 0, [&](auto* r) {
        return index < 3 ? CMMN_uint32Property_Get(r, r->pEventTimeStamp[index], 0, rep) : 0u;
    });
}

bool A_IOV_TimeStamp_Set(_a_value_object* head, std::uint32_t instance, std::uint8_t index, std::uint32_t stamp)
{
    return index < 3 && set(head, instance, [&](auto* r) {
               return CMMN_uint32Property_Set(r, r->pEventTimeStamp[index], stamp, rep);
           });
}

float A_IOV_PriorityArray_Get(_a_value_object* head, std::uint32_t instance, std::uint8_t slot)
{
    if (slot < 1 || slot > 16)
        return toNaNNull();
    return get<float>(head, instance, toNaNNull(),
                      [&](auto* r) { return read_float(r, r->pPriorityArray[slot - 1]); });
}

bool A_IOV_PriorityArray_Set(_a_value_object* head, std::uint32_t instance, std::uint8_t slot, float value)
{
    return slot >= 1 && slot <= 16 && set(head, instance, [&](auto* r) {
               return CMMN_floatProperty_Set(r, r->pPriorityArray[slot - 1], value, rep);
           });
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
    if (ok && property == PROP_PAR_INT6 && type_of(head, instance) == kTypeAI) {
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
        return a != 0 ? read_float(r, a) : toNaNNull();
    });
}

bool A_IOV_ParReal_Set(_a_value_object* head, std::uint32_t instance, int property, float value)
{
    return set(head, instance, [&](auto* r) {
        const std::uint32_t a = par_address(r, property, IOV_ParKind::Real);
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

int A_IOV_EventState_Set(void* record, std::uint8_t event)
{
    if (!record) {
        non_operational();
        return 0;
    }
    static_cast<_a_iov_object_t*>(record)->actual_event = event;
    return 1;
}

// --- Property lists -------------------------------------------------------------------------

int A_IOV_Check_Property(_a_value_object* head, std::uint32_t instance, int property)
{
    const _a_value_object* node = x_GetExistInstance(instance, head);
    if (!node || !node->pSpecific)
        return -1;
    const auto* r = static_cast<const _a_iov_object_t*>(node->pSpecific);
    const auto present = [](std::uint32_t address) { return bound(address) ? 0 : -1; };
    switch (property) {
    case PROP_OBJECT_IDENTIFIER:
    case PROP_OBJECT_NAME:
    case PROP_OBJECT_TYPE:
    case PROP_PROPERTY_LIST:
    case PROP_STATUS_FLAGS:
    case PROP_EVENT_STATE:
        return 0;
    case PROP_PRESENT_VALUE: return present(r->pPresentValue);
    case PROP_OUT_OF_SERVICE: return present(r->pOutOfService);
    case PROP_UNITS: return present(r->pUnit);
    case PROP_PRIORITY_ARRAY:
    case PROP_RELINQUISH_DEFAULT:
    case PROP_CURRENT_COMMAND_PRIORITY:
        if (node->obj_type == OBJECT_ANALOG_INPUT)
            return -1;
        return node->obj_type == OBJECT_ANALOG_OUTPUT ? 0 : present(r->pRelinquishDefault);
    case PROP_EVENT_TIME_STAMPS:
    case PROP_EVENT_DETECTION_ENABLE: return present(r->pEventDetectionEnable);
    case PROP_DESCRIPTION: return present(r->pDescription);
    case PROP_RELIABILITY: return present(r->pReliability);
    case PROP_TIME_DELAY: return present(r->pTimeDelay);
    case PROP_NOTIFICATION_CLASS: return present(r->pNotificationClass);
    case PROP_LIMIT_ENABLE: return present(r->pLimitEnable);
    case PROP_EVENT_ENABLE: return present(r->pEventEnable);
    case PROP_ACKED_TRANSITIONS: return present(r->pAckedTransitions);
    case PROP_NOTIFY_TYPE: return present(r->pNotifyType);
    case PROP_LOW_LIMIT: return present(r->pLowLimit);
    case PROP_HIGH_LIMIT: return present(r->pHighLimit);
    case PROP_DEADBAND: return present(r->pDeadBand);
    case PROP_MIN_PRES_VALUE: return present(r->pMinPresValue);
    case PROP_MAX_PRES_VALUE: return present(r->pMaxPresValue);
    case PROP_RESOLUTION: return present(r->pResolution);
    default:
        break;
    }
    IOV_ParKind kind{};
    if (!IOV_ParKind_Of(kFamily, property, &kind))
        return -1;
    const std::uint32_t address = IOV_ParAddress(kFamily, fields_of(node->pSpecific), property, kind);
    return address != 0 ? present(address) : -1;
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

int A_IOV_Read_Property(_a_value_object* head, BACNET_READ_PROPERTY_DATA* data, A_IOV_PresentValue_Get_t pv_get)
{
    if (!data || !data->application_data) {
        non_operational();
        return 0;
    }
    if (data->application_data_len <= 0)
        return 0;
    _a_iov_object_t* r = A_IOV_Record(head, data->object_instance);
    if (!r) {
        data->error_class = ERROR_CLASS_OBJECT;
        data->error_code = ERROR_CODE_UNKNOWN_OBJECT;
        return BACNET_STATUS_ERROR;
    }
    std::array<std::uint8_t, MAX_APDU + 64> apdu{};
    int len = IOV_Read_Property_Common(kFamily, head, r, data, apdu.data());
    if (len == IOV_NOT_HANDLED) {
        const std::uint32_t instance = data->object_instance;
        switch (data->object_property) {
        case PROP_PRESENT_VALUE:
            len = encode_application_real(apdu.data(), pv_get ? pv_get(instance) : toNaNNull());
            break;
        case PROP_UNITS:
            len = encode_application_enumerated(apdu.data(), A_IOV_Unit_Get(head, instance));
            break;
        case PROP_LIMIT_ENABLE: {
            BACNET_BIT_STRING bits;
            bitstring_init(&bits);
            bitstring_set_bit(&bits, LIMIT_ENABLE_LOW_LIMIT, A_IOV_LimitEnable_Get(head, instance, 1));
            bitstring_set_bit(&bits, LIMIT_ENABLE_HIGH_LIMIT, A_IOV_LimitEnable_Get(head, instance, 2));
            len = encode_application_bitstring(apdu.data(), &bits);
            break;
        }
        case PROP_LOW_LIMIT: len = encode_application_real(apdu.data(), A_IOV_LowLimit_Get(head, instance)); break;
        case PROP_HIGH_LIMIT: len = encode_application_real(apdu.data(), A_IOV_HighLimit_Get(head, instance)); break;
        case PROP_DEADBAND: len = encode_application_real(apdu.data(), A_IOV_DeadBand_Get(head, instance)); break;
        case PROP_MIN_PRES_VALUE:
            len = encode_application_real(apdu.data(), A_IOV_MinPresValue_Get(head, instance));
            break;
        case PROP_MAX_PRES_VALUE:
            len = encode_application_real(apdu.data(), A_IOV_MaxPresValue_Get(head, instance));
            break;
        case PROP_RESOLUTION: len = encode_application_real(apdu.data(), A_IOV_Resolution_Get(head, instance)); break;
        default:
            data->error_class = ERROR_CLASS_PROPERTY;
            data->error_code = ERROR_CODE_UNKNOWN_PROPERTY;
            return BACNET_STATUS_ERROR;
        }
    }
    return IOV_Read_Property_Reply(data, apdu.data(), len);
}

namespace {

bool write_present_value(_a_value_object* head, BACNET_WRITE_PROPERTY_DATA* data,
                         const BACNET_APPLICATION_DATA_VALUE& value, A_IOV_PresentValue_Set_t pv_set,
                         A_IOV_PresentValue_UnSet_t pv_unset)
{
    const std::uint32_t instance = data->object_instance;
    const auto denied = [&] { return IOV_Write_Error(data, ERROR_CLASS_PROPERTY, ERROR_CODE_WRITE_ACCESS_DENIED); };
    if (type_of(head, instance) == kTypeAI) {
        if (!IOV_Write_Tag_Ok(data, value, BACNET_APPLICATION_TAG_REAL))
            return false;
        // A client may set an input only while the program does not feed it.
        if (!A_IOV_StatusFlag_Get(head, instance, STATUS_FLAG_OUT_OF_SERVICE))
            return denied();
        return (pv_set && pv_set(instance, value.type.Real, 1)) || denied();
    }
    if (value.tag != BACNET_APPLICATION_TAG_REAL && value.tag != BACNET_APPLICATION_TAG_NULL)
        return IOV_Write_Error(data, ERROR_CLASS_PROPERTY, ERROR_CODE_INVALID_DATA_TYPE);
    const std::uint8_t priority = data->priority;
    // Priority 6 is reserved for minimum on/off times; it can only be relinquished.
    if (priority == 0 || priority > 16 || (priority == 6 && value.tag == BACNET_APPLICATION_TAG_REAL))
        return IOV_Write_Error(data, ERROR_CLASS_PROPERTY, ERROR_CODE_VALUE_OUT_OF_RANGE);
    if (value.tag == BACNET_APPLICATION_TAG_REAL)
        return (pv_set && pv_set(instance, value.type.Real, priority)) || denied();
    return (pv_unset && pv_unset(instance, priority)) || denied();
}

} // namespace

bool A_IOV_Write_Property(_a_value_object* head, BACNET_WRITE_PROPERTY_DATA* data, A_IOV_PresentValue_Set_t pv_set,
                          A_IOV_PresentValue_UnSet_t pv_unset)
{
    if (!data)
        return false;
    const std::uint32_t instance = data->object_instance;
    if (!CMMN_Valid_Instance(head, instance))
        return IOV_Write_Error(data, ERROR_CLASS_OBJECT, ERROR_CODE_UNKNOWN_OBJECT);
    _a_iov_object_t* r = A_IOV_Record(head, instance);
    if (!r)
        return IOV_Write_Error(data, ERROR_CLASS_OBJECT, ERROR_CODE_UNKNOWN_OBJECT);

    BACNET_APPLICATION_DATA_VALUE value{};
    if (data->application_data_len <= 0 || data->application_data_len > WRITE_PROPERTY_VALUE_BYTES ||
        bacapp_decode_application_data(data->application_data,
                                       static_cast<std::uint32_t>(data->application_data_len), &value) <= 0)
        return IOV_Write_Error(data, ERROR_CLASS_PROPERTY, ERROR_CODE_VALUE_OUT_OF_RANGE);

    const auto denied = [&] { return IOV_Write_Error(data, ERROR_CLASS_PROPERTY, ERROR_CODE_WRITE_ACCESS_DENIED); };
    const auto real_ok = [&] { return IOV_Write_Tag_Ok(data, value, BACNET_APPLICATION_TAG_REAL); };
    switch (data->object_property) {
    case PROP_PRESENT_VALUE:
        return write_present_value(head, data, value, pv_set, pv_unset);
    case PROP_PAR_INT6:
        // Goes through the setter for its side effect on an input.
        if (!IOV_Write_Tag_Ok(data, value, BACNET_APPLICATION_TAG_UNSIGNED_INT))
            return false;
        return A_IOV_ParUint_Set(head, instance, PROP_PAR_INT6, value.type.Unsigned_Int) || denied();
    case PROP_LIMIT_ENABLE: {
        if (!IOV_Write_Tag_Ok(data, value, BACNET_APPLICATION_TAG_BIT_STRING))
            return false;
        const BACNET_BIT_STRING& bits = value.type.Bit_String;
        const auto byte = static_cast<std::uint8_t>((bitstring_bit(&bits, LIMIT_ENABLE_LOW_LIMIT) ? 1 : 0) |
                                                    (bitstring_bit(&bits, LIMIT_ENABLE_HIGH_LIMIT) ? 2 : 0));
        return A_IOV_LimitEnable_Set(head, instance, byte) || denied();
    }
    case PROP_LOW_LIMIT:
        return real_ok() && (A_IOV_LowLimit_Set(head, instance, value.type.Real) || denied());
    case PROP_HIGH_LIMIT:
        return real_ok() && (A_IOV_HighLimit_Set(head, instance, value.type.Real) || denied());
    case PROP_DEADBAND:
        return real_ok() && (A_IOV_DeadBand_Set(head, instance, value.type.Real) || denied());
    case PROP_RELINQUISH_DEFAULT:
        if (type_of(head, instance) == kTypeAI)
            return IOV_Write_Error(data, ERROR_CLASS_PROPERTY, ERROR_CODE_UNKNOWN_PROPERTY);
        return real_ok() && (A_IOV_RelinquishDefault_Set(head, instance, value.type.Real) || denied());
    case PROP_UNITS:
    case PROP_MIN_PRES_VALUE:
    case PROP_MAX_PRES_VALUE:
    case PROP_RESOLUTION:
        return denied();
    default:
        break;
    }
    switch (IOV_Write_Property_Common(kFamily, head, r, data, value)) {
    case IOV_WriteResult::Done: return true;
    case IOV_WriteResult::Failed: return false;
    case IOV_WriteResult::NotHandled: break;
    }
    return IOV_Write_Error(data, ERROR_CLASS_PROPERTY, ERROR_CODE_UNKNOWN_PROPERTY);
}

// --- Cyclic logic -----------------------------------------------------------------------------

void A_IOV_FSM(_a_value_object* head, _a_value_object* node)
{
    if (node)
        IOV_FSM(kFamily, head, node);
}

void A_IOV_LL_HL_IW(_a_value_object* head, _a_value_object* node, A_IOV_PresentValue_Get_t pv_get)
{
    if (!node || !node->pSpecific || !pv_get)
        return;
    auto* r = static_cast<_a_iov_object_t*>(node->pSpecific);
    if (r->actual_state == cmmn_state_fault)
        return;
    const auto instance = static_cast<std::uint32_t>(node->Id);
    const IOV_Fields f = fields_of(r);
    r->actual_event = cmmn_event_none;
    const float low = read_float(r, r->pLowLimit);
    const float high = read_float(r, r->pHighLimit);
    const float deadband = read_float(r, r->pDeadBand);
    const float value = pv_get(instance);
    const bool low_enabled = A_IOV_LimitEnable_Get(head, instance, 1);
    const bool high_enabled = A_IOV_LimitEnable_Get(head, instance, 2);
    if (r->actual_event == cmmn_event_rwError)
        return;

    switch (r->actual_state) {
    case cmmn_state_normal:
        if (high_enabled && value > high)
            r->actual_event = cmmn_event_highLimit;
        else if (low_enabled && value < low)
            r->actual_event = cmmn_event_lowLimit;
        else
            IOV_Timer_Restart(f);
        break;
    case cmmn_state_lowLimit:
        if (!low_enabled) {
            r->actual_event = cmmn_event_inWindow;
            IOV_Timer_BackDate(kFamily, r, f);
        } else if (high_enabled && value > high) {
            r->actual_event = cmmn_event_highLimit;
        } else if (value > low + deadband) {
            r->actual_event = cmmn_event_inWindow;
        } else {
            IOV_Timer_Restart(f);
        }
        break;
    case cmmn_state_highLimit:
        if (!high_enabled) {
            r->actual_event = cmmn_event_inWindow;
            IOV_Timer_BackDate(kFamily, r, f);
        } else if (low_enabled && value < low) {
            r->actual_event = cmmn_event_lowLimit;
        } else if (value < high - deadband) {
            r->actual_event = cmmn_event_inWindow;
        } else {
            IOV_Timer_Restart(f);
        }
        break;
    default:
        break;
    }
}

void A_IOV_Flag_IN_ALARM(_a_value_object* head, _a_value_object* node)
{
    if (node)
        IOV_Flag_IN_ALARM(kFamily, head, node);
}

void A_IOV_Flag_FAULT(_a_value_object* head, _a_value_object* node)
{
    if (node)
        IOV_Flag_FAULT(kFamily, head, node);
}

void A_IOV_Flag_OVERRIDDEN(_a_value_object* head, _a_value_object* node)
{
    if (node)
        IOV_Flag_OVERRIDDEN(kFamily, head, node);
}

int A_IOV_Transition_Perform(_a_value_object* head, std::uint32_t instance, BACNET_EVENT_STATE from_state,
                             std::uint8_t transition)
{
    return CMMN_Transition_Perform(head, instance, from_state, transition, A_IOV_EventState_Get, A_IOV_EventState_Set,
                                   A_IOV_EventEnable_Get, A_IOV_EventDetectionEnable_Get, A_IOV_DateStamp_Set,
                                   A_IOV_TimeStamp_Set);
}

int A_IOV_Ack_Function(_a_value_object* head, BACNET_ALARM_ACK_DATA* ack, BACNET_ERROR_CODE* status)
{
    return CMMN_Ack_Function(head, ack, status, A_IOV_AckedTransitions_Set);
}

// --- Present-value steps shared by the types ---------------------------------------------

float A_IOV_PresentValue_Read(_a_value_object* head, std::uint32_t instance)
{
    _a_iov_object_t* r = A_IOV_Record(head, instance);
    if (!r)
        return toNaNNull();
    float value = toNaNNull();
    if (!bacnet_mem_itfc_getFloat(&value, r->pPresentValue, nullptr))
        A_IOV_EventState_Set(r, cmmn_event_rwError);
    else if (r->actual_state == cmmn_state_fault)
        A_IOV_EventState_Set(r, cmmn_event_rwOk);   // the way out of fault
    if (CMMN_mode_Get(head, instance) != 2)
        non_operational();
    return value;
}

namespace {
A_IOV_PresentValue_Writer_t present_value_writer = bacnet_mem_itfc_writeFloatVal;
} // namespace

void A_IOV_Set_PresentValue_Writer(A_IOV_PresentValue_Writer_t writer)
{
    present_value_writer = writer ? writer : bacnet_mem_itfc_writeFloatVal;
}

bool A_IOV_actuatePresentValue(_a_value_object* head, std::uint32_t instance, float value, bool flag)
{
    _a_iov_object_t* r = A_IOV_Record(head, instance);
    if (!r)
        return false;
    if (CMMN_boolProperty_Get(r, r->pOverridden, false, rep) ||
        ticket_isAddressATicketMarkedAsReadOnly(r->pPresentValue))
        return false;
    if (!present_value_writer(r->pPresentValue, value, flag ? BACNET_MEM_WMODE_A : BACNET_MEM_WMODE_B)) {
        A_IOV_EventState_Set(r, cmmn_event_rwError);
        return false;
    }
    return true;
}

bool A_IOV_PresentValue_Write(_a_value_object* head, std::uint32_t instance, float value, std::uint8_t slot,
                              A_IOV_PresentValue_Set_t pv_set)
{
    if (A_IOV_StatusFlag_Get(head, instance, STATUS_FLAG_OUT_OF_SERVICE))
        return true;
    return pv_set && pv_set(instance, value, slot);
}

bool A_IOV_Reads_Ok(const _a_iov_object_t* record)
{
    return record &&
           (record->actual_event == cmmn_event_none || record->actual_event == cmmn_event_rwOk);
}

void A_IOV_Actuate_Commanded(_a_value_object* head, _a_value_object* node, bool drive_out_of_service)
{
    auto* r = static_cast<_a_iov_object_t*>(node->pSpecific);
    const auto instance = static_cast<std::uint32_t>(node->Id);
    const std::uint8_t priority = A_IOV_CurrentCommandPriority_Get(head, instance);
    const float relinquish = A_IOV_RelinquishDefault_Get(head, instance);
    const bool out_of_service = CMMN_boolProperty_Get(r, r->pOutOfService, false, rep);
    const float commanded = A_IOV_PriorityArray_Get(head, instance, priority);
    const std::uint8_t base = CMMN_uint8Property_Get(r, r->pBasePriority, 16, rep);
    if (!A_IOV_Reads_Ok(r) || (out_of_service && !drive_out_of_service))
        return;
    if (priority == 0)
        A_IOV_actuatePresentValue(head, instance, relinquish, true);
    else
        A_IOV_actuatePresentValue(head, instance, commanded, out_of_service || priority < base);
}

void A_IOV_Do_Init(_a_value_object* head, _a_value_object* node)
{
    if (!node || !node->pSpecific || !head)
        return;
    auto* r = static_cast<_a_iov_object_t*>(node->pSpecific);
    const bool input = node->obj_type == kTypeAI;
    const std::uint8_t base = IOV_Do_Init_Common(kFamily, r, !input, slot_write_null);
    // The single-access interface of this board keeps no ticket registrations:
    // a ticket-bound present value is reached through the ticket itself.
    const float value = read_float(r, r->pPresentValue);
    if (input) {
        CMMN_floatProperty_Set(r, r->pPriorityArray[0], value, rep);
        CMMN_floatProperty_Set(r, r->pPriorityArray[15], value, rep);
    } else {
        CMMN_floatProperty_Set(r, r->pPriorityArray[base - 1], value, rep);
    }
    IOV_Do_Init_Reporting(kFamily, r);
    // Limits and delay the program left out are not checked: reading them would only fault the object.
    if (bound(r->pLowLimit) && bound(r->pHighLimit)) {
        const float high = read_float(r, r->pHighLimit);
        if (read_float(r, r->pLowLimit) > high)
            CMMN_floatProperty_Set(r, r->pLowLimit, high, rep);
    }
}

void A_IOV_Do_Run(_a_value_object* head, _a_value_object* node, A_IOV_PresentValue_Get_t pv_get,
                  A_IOV_Actuate_t actuate)
{
    if (!node || !node->pSpecific)
        return;
    auto* r = static_cast<_a_iov_object_t*>(node->pSpecific);
    A_IOV_FSM(head, node);
    r->actual_event = cmmn_event_none;
    if (actuate)
        actuate(node);
    A_IOV_Flag_IN_ALARM(head, node);
    A_IOV_Flag_FAULT(head, node);
    A_IOV_Flag_OVERRIDDEN(head, node);
    A_IOV_LL_HL_IW(head, node, pv_get);
}
