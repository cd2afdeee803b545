/*
 * Shared property handling, event-state logic and priority-array actuation for a family of value,
 * input and output objects, with each family described by an IOV_Family: its field layout, value
 * codec, reporter, transition table and proprietary parameter ranges. IOV_Read_Property and
 * IOV_Write_Property serve the Read-Property and Write-Property services, trying the common
 * handlers and the family callback in turn. IOV_Do_Init_Values must run once per node before
 * IOV_Do_Run; it clears the priority slots, seeds one or two from the present value and resets
 * state, event and timer. Each IOV_Do_Run pass then runs the table state machine, actuates the
 * present value, refreshes the status flags and lets a detect step post the next event. A missing
 * record or an unbound address (0) marks the whole system non-operational rather than faulting one
 * object.
 */
#include "objects/iov_common.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "binding/bacnet_memory_itfc.h"
#include "binding/ticket_itfc.h"
#include "codec/bac_codec.h"
#include "codec/bac_writer.h"
#include "codec/timestamp.h"
#include "objects/device_state.h"
#include "platform/bsp_time.h"
#include "platform/module_state.h"

namespace {

// Marks the whole device non-operational. It is reserved for configuration faults such as a
// missing record or an unbound address, while failed accesses to bound registers go through
// CMMN_Report instead.
void non_operational() { Objects_System_Status_Set(STATUS_NON_OPERATIONAL, true); }

// Replies longer than this would need segmentation, which the device does not do.
constexpr int kMaxReply = static_cast<int>(MAX_APDU) - 1;

// The node's Id is taken as the BACnet instance number, narrowed to 32 bits.
std::uint32_t instance_of(const _a_value_object* node) { return static_cast<std::uint32_t>(node->Id); }

// Returns BACNET_STATUS_ERROR so that a read case can finish with a single return statement.
int read_error(BACNET_READ_PROPERTY_DATA* data, BACNET_ERROR_CLASS error_class, BACNET_ERROR_CODE code)
{
    data->error_class = error_class;
    data->error_code = code;
    return BACNET_STATUS_ERROR;
}

// Bits are numbered in list order, the first element being bit 0. For example, {true, false,
// false, true} sets bits 0 and 3.
int encode_bits(std::uint8_t* apdu, std::initializer_list<bool> bits)
{
    BACNET_BIT_STRING string;
    bitstring_init(&string);
    std::uint8_t n = 0;
    for (bool bit : bits)
        bitstring_set_bit(&string, n++, bit);
    return encode_application_bitstring(apdu, &string);
}

// A priority slot or the relinquish-default; an empty slot as NULL when null_if_empty.
// The variable is read once, before the writer measures the encoding.
int encode_slot(bac_writer& w, const IOV_Family& family, void* record, std::uint32_t address, bool null_if_empty)
{
    const std::uint32_t value = IOV_Value_Get(family, record, address);
    // IOV_Value_Get also returns the empty marker when a read fails, so an unreadable priority
    // slot is sent as NULL, like an empty one.
    if (null_if_empty && value == family.value.empty)
        return encode_application_null(w);
    return w.put([&](std::uint8_t* p) { return family.value.encode(p, value); });
}

// Reads the one-byte transition bit set at address, with 0 passed as the fallback.
std::uint8_t transition_bits(const IOV_Family& family, void* record, std::uint32_t address)
{
    return CMMN_uint8Property_Get(record, address, 0, family.reporter);
}

// Builds a date-time stamp from the paired date and time registers at index, each read with
// CMMN_STAMP_UNSPECIFIED as its fallback.
int encode_stamp(bac_writer& w, const IOV_Family& family, void* record, const IOV_Fields& f, unsigned index)
{
    BACNET_TIMESTAMP stamp{};
    stamp.tag = TIME_STAMP_DATETIME;
    CMMN_Stamp_Decode(CMMN_uint32Property_Get(record, f.pEventDateStamp[index], CMMN_STAMP_UNSPECIFIED, family.reporter),
                      CMMN_uint32Property_Get(record, f.pEventTimeStamp[index], CMMN_STAMP_UNSPECIFIED, family.reporter),
                      &stamp.value.dateTime);
    return bacapp_encode_timestamp(w, &stamp);
}

// How a proprietary parameter of each kind is tagged, read into a reply and stored from a request.
struct ParAccess {
    // The application tag that a written value must carry for this kind.
    std::uint8_t tag;
    // Reads the parameter at address and encodes it into apdu, returning the encoded length.
    int (*encode)(std::uint8_t* apdu, void* record, std::uint32_t address, CMMN_EventState_Set_t rep);
    // Stores a decoded value at address; the result must be exactly 1 for the write to succeed.
    int (*store)(void* record, std::uint32_t address, const BACNET_APPLICATION_DATA_VALUE& value,
                 CMMN_EventState_Set_t rep);
};
using Value = BACNET_APPLICATION_DATA_VALUE;
using Rep = CMMN_EventState_Set_t;
// Indexed by the numeric value of IOV_ParKind, so the entries must stay in the order Bool, Uint,
// Int, Real, String, which is the order IOV_ParAddress also switches on.
constexpr std::array<ParAccess, 5> kParAccess = {{
    {BACNET_APPLICATION_TAG_BOOLEAN,
     [](std::uint8_t* apdu, void* r, std::uint32_t a, Rep rep) {
         return encode_application_boolean(apdu, CMMN_boolProperty_Get(r, a, false, rep));
     },
     [](void* r, std::uint32_t a, const Value& v, Rep rep) { return CMMN_boolProperty_Set(r, a, v.type.Boolean, rep); }},
    {BACNET_APPLICATION_TAG_UNSIGNED_INT,
     [](std::uint8_t* apdu, void* r, std::uint32_t a, Rep rep) {
         return encode_application_unsigned(apdu, CMMN_uint32Property_Get(r, a, 0, rep));
     },
     [](void* r, std::uint32_t a, const Value& v, Rep rep) {
         return CMMN_uint32Property_Set(r, a, v.type.Unsigned_Int, rep);
     }},
    {BACNET_APPLICATION_TAG_SIGNED_INT,
     [](std::uint8_t* apdu, void* r, std::uint32_t a, Rep rep) {
         return encode_application_signed(apdu, CMMN_int32Property_Get(r, a, 0, rep));
     },
     [](void* r, std::uint32_t a, const Value& v, Rep rep) { return CMMN_int32Property_Set(r, a, v.type.Signed_Int, rep); }},
    {BACNET_APPLICATION_TAG_REAL,
     [](std::uint8_t* apdu, void* r, std::uint32_t a, Rep rep) {
         return encode_application_real(apdu, CMMN_floatProperty_Get(r, a, 0.0f, rep));
     },
     [](void* r, std::uint32_t a, const Value& v, Rep rep) { return CMMN_floatProperty_Set(r, a, v.type.Real, rep); }},
    {BACNET_APPLICATION_TAG_CHARACTER_STRING,
     [](std::uint8_t* apdu, void* r, std::uint32_t a, Rep rep) {
         // A null string from the register is encoded as empty text by IOV_Encode_Text.
         return IOV_Encode_Text(apdu, CMMN_stringProperty_Get(r, a, nullptr, rep));
     },
     [](void* r, std::uint32_t a, const Value& v, Rep rep) {
         return CMMN_stringProperty_Set(r, a, v.type.Character_String.value, rep);
     }},
}};

// There is no bounds check, so kind must be one of the five table entries.
const ParAccess& par_access(IOV_ParKind kind) { return kParAccess[static_cast<std::size_t>(kind)]; }

int encode_parameter(std::uint8_t* apdu, const IOV_Family& family, void* record, const IOV_Fields& f,
                     int property, IOV_ParKind kind)
{
    // If no range of this kind covers property, IOV_ParAddress yields 0, and the accessor is then
    // called with that unbound address.
    return par_access(kind).encode(apdu, record, IOV_ParAddress(family, f, property, kind), family.reporter);
}

bool write_parameter(const IOV_Family& family, void* record, const IOV_Fields& f, int property, IOV_ParKind kind,
                     BACNET_WRITE_PROPERTY_DATA* data, const BACNET_APPLICATION_DATA_VALUE& value)
{
    const ParAccess& access = par_access(kind);
    // On a tag mismatch the invalid-data-type error has already been set in data.
    if (!IOV_Write_Tag_Ok(data, value, access.tag))
        return false;
    // Any store result other than 1 records write-access-denied and returns false.
    return access.store(record, IOV_ParAddress(family, f, property, kind), value, family.reporter) == 1 ||
           IOV_Write_Error(data, ERROR_CLASS_PROPERTY, ERROR_CODE_WRITE_ACCESS_DENIED);
}

} // namespace

// Resolves a node to its record and field set. A null node or record flags the system
// non-operational and yields default fields, so callers must test o.record before they touch o.f.
IOV_Object IOV_Object_Of(const IOV_Family& family, const _a_value_object* node)
{
    void* record = node ? node->pSpecific : nullptr;
    if (!record)
        non_operational();   // as a lookup that finds no record
    return IOV_Object{record, record ? family.fields(record) : IOV_Fields{}};
}

// Looks up by instance. Unlike IOV_Object_Of, a miss here is not flagged, and the caller decides
// what an unknown instance means.
IOV_Object IOV_Object_Get(const IOV_Family& family, _a_value_object* head, std::uint32_t instance)
{
    void* record = CMMN_pSpecific_Get(head, instance);
    return IOV_Object{record, record ? family.fields(record) : IOV_Fields{}};
}

// --- Status -------------------------------------------------------------------------

bool IOV_StatusFlag_Get(const IOV_Family& family, _a_value_object* head, std::uint32_t instance,
                        std::uint8_t index)
{
    // Reads all four flag registers and decodes the one chosen by index. An unknown instance
    // yields false for every flag.
    const IOV_Object o = IOV_Object_Get(family, head, instance);
    if (!o.record)
        return false;
    const bool in_alarm = CMMN_boolProperty_Get(o.record, o.f.pInAlarm, false, family.reporter);
    const bool fault = CMMN_boolProperty_Get(o.record, o.f.pFault, false, family.reporter);
    const bool overridden = CMMN_boolProperty_Get(o.record, o.f.pOverridden, false, family.reporter);
    const bool out_of_service = CMMN_boolProperty_Get(o.record, o.f.pOutOfService, false, family.reporter);
    return CMMN_StatusFlag_Decode(index, in_alarm, fault, overridden, out_of_service);
}

// Only the value 1 stores true; any other byte, such as 2, stores false.
int IOV_Flag_Write(const IOV_Family& family, void* record, std::uint32_t address, std::uint8_t value)
{
    return CMMN_boolProperty_Set(record, address, value == 1, family.reporter);
}

BACNET_EVENT_STATE IOV_EventState_Get(const IOV_Family& family, _a_value_object* head, std::uint32_t instance)
{
    const IOV_Object o = IOV_Object_Get(family, head, instance);
    // An unknown instance reports its event state as fault.
    return o.record ? CMMN_EventState_Decode(*o.f.actual_state) : EVENT_STATE_FAULT;
}

// Posts an event for IOV_FSM. IOV_Do_Run clears actual_event right after the FSM, so an event set
// between passes is seen by exactly one FSM run.
int IOV_EventState_Set(const IOV_Family& family, void* record, std::uint8_t event)
{
    if (!record) {
        non_operational();
        return 0;
    }
    *family.fields(record).actual_event = event;
    return 1;
}

std::uint8_t IOV_CurrentCommandPriority_Get(const IOV_Family& family, _a_value_object* head,
                                            std::uint32_t instance)
{
    const IOV_Object o = IOV_Object_Get(family, head, instance);
    if (!o.record)
        return 0;
    // Every slot must be bound before any is read; a single unbound slot flags the system and
    // reports no priority at all.
    for (std::uint32_t address : o.f.pPriorityArray) {
        if (address == 0) {
            non_operational();
            return 0;
        }
    }
    // Slot index 0 is priority 1, and the lowest non-empty slot wins. For example, if slots 1 to 7
    // are empty and slot 8 holds a value, the result is 8.
    for (std::size_t slot = 0; slot < o.f.pPriorityArray.size(); ++slot) {
        // A slot that cannot be read counts as empty.
        if (IOV_Value_Get(family, o.record, o.f.pPriorityArray[slot]) != family.value.empty)
            return static_cast<std::uint8_t>(slot + 1);
    }
    // A result of 0 means every slot is empty, so the relinquish default applies.
    return 0;
}

namespace {

// Writes a status flag only when it changes, so the program sees no needless writes.
void update_flag(const IOV_Family& family, void* record, std::uint32_t address, bool value)
{
    // The stored flag is compared first, so an unchanged flag costs only a read.
    if (CMMN_boolProperty_Get(record, address, false, family.reporter) != value)
        CMMN_boolProperty_Set(record, address, value, family.reporter);
}

} // namespace

// In alarm whenever the event state is anything but normal, including fault.
void IOV_Flag_IN_ALARM(const IOV_Family& family, _a_value_object* /*head*/, _a_value_object* node)
{
    if (!node)
        return;
    const IOV_Object o = IOV_Object_Of(family, node);
    if (o.record)
        update_flag(family, o.record, o.f.pInAlarm, CMMN_EventState_Decode(*o.f.actual_state) != EVENT_STATE_NORMAL);
}

void IOV_Flag_FAULT(const IOV_Family& family, _a_value_object* /*head*/, _a_value_object* node)
{
    if (!node)
        return;
    const IOV_Object o = IOV_Object_Of(family, node);
    if (!o.record)
        return;
    // An object without a reliability property has nothing that could report a fault.
    const std::uint16_t reliability =
        !IOV_Is_Bound(o.f.pReliability)
            ? 0
            : CMMN_uint16Property_Get(o.record, o.f.pReliability, RELIABILITY_UNRELIABLE_OTHER, family.reporter);
    // An unbound reliability yields 0, which is no-fault-detected in BACnet, so the fault flag
    // stays clear. A failed reliability read falls back to unreliable-other and sets it.
    update_flag(family, o.record, o.f.pFault, reliability != RELIABILITY_NO_FAULT_DETECTED);
}

void IOV_Flag_OVERRIDDEN(const IOV_Family& family, _a_value_object* /*head*/, _a_value_object* node)
{
    if (!node)
        return;
    const IOV_Object o = IOV_Object_Of(family, node);
    // The overridden flag is maintained only for a present value held in ticket memory; for other
    // memory types it is left as it is.
    if (!o.record || bacnet_mem_itfc_getMemType(o.f.pPresentValue) != BACNET_MEM_TICKET)
        return;
    // Only the quality flags matter here; the value itself is read as raw bits.
    std::uint32_t raw = 0;
    std::uint8_t flags = 0;
    // On a failed read the error is reported and the flag keeps its old value.
    if (!bacnet_mem_itfc_getUint32(&raw, o.f.pPresentValue, &flags)) {
        CMMN_Report(family.reporter, o.record, cmmn_event_rwError);
        return;
    }
    // Bit 7 of the quality flags drives the overridden status flag.
    update_flag(family, o.record, o.f.pOverridden, (flags & 0x80u) != 0);
}

// --- Reporting state machine -------------------------------------------------------------

void IOV_Timer_Restart(const IOV_Fields& f) { *f.Timer = static_cast<std::uint32_t>(Time_getTimer()); }

// Sets the timer to now minus delay·1000 minus 1 ms, so a delayed FSM row fires on the next pass.
// For example, with a 5 s delay the timer becomes now−5001, since is 5001, and 5001 > 5000 passes
// the delay test.
void IOV_Timer_BackDate(const IOV_Family& family, void* record, const IOV_Fields& f)
{
    const std::uint32_t delay = CMMN_uint32Property_Get(record, f.pTimeDelay, 0, family.reporter);
    *f.Timer = static_cast<std::uint32_t>(Time_getTimer()) - delay * 1000u - 1u;
}

// Applies the family's transition table once to the current state and the pending event. The
// caller clears the event afterwards.
void IOV_FSM(const IOV_Family& family, _a_value_object* head, _a_value_object* node)
{
    if (!node)
        return;
    const std::uint32_t instance = instance_of(node);
    const IOV_Object o = IOV_Object_Of(family, node);
    if (!o.record)
        return;
    // With detection disabled the object is forced to normal with no fault, every transition is
    // marked acknowledged and all stamps are reset to unspecified. The table is not consulted.
    if (!CMMN_boolProperty_Get(o.record, o.f.pEventDetectionEnable, false, family.reporter)) {
        *o.f.actual_state = cmmn_state_normal;
        CMMN_uint16Property_Set(o.record, o.f.pReliability, RELIABILITY_NO_FAULT_DETECTED, family.reporter);
        std::uint8_t acked = transition_bits(family, o.record, o.f.pAckedTransitions);
        // Sets the acknowledged bit of each transition to 1.
        for (std::uint8_t t = 0; t < MAX_BACNET_EVENT_TRANSITION; ++t)
            CMMN_AckedTransitions_Encode(t, 1, &acked);
        CMMN_uint8Property_Set(o.record, o.f.pAckedTransitions, acked, family.reporter);
        for (std::size_t i = 0; i < o.f.pEventDateStamp.size(); ++i) {
            CMMN_uint32Property_Set(o.record, o.f.pEventDateStamp[i], CMMN_STAMP_UNSPECIFIED, family.reporter);
            CMMN_uint32Property_Set(o.record, o.f.pEventTimeStamp[i], CMMN_STAMP_UNSPECIFIED, family.reporter);
        }
        return;
    }
    // The first row that matches both the state and the event is used. If no row matches, the
    // state stays as it is.
    for (const IOV_FsmRow& row : family.fsm) {
        if (row.state != *o.f.actual_state || row.event != *o.f.actual_event)
            continue;
        // The state must have held for strictly more than the delay. The 32-bit subtraction wraps,
        // so a timer of 4294967000 and a current tick of 200 give a since of 496.
        if (row.delayed) {
            // Time delays are counted on the 32-bit tick, wrap-safe.
            const std::uint64_t delay_ms =
                static_cast<std::uint64_t>(CMMN_uint32Property_Get(o.record, o.f.pTimeDelay, 0, family.reporter)) *
                1000u;
            const std::uint32_t since = static_cast<std::uint32_t>(Time_getTimer()) - *o.f.Timer;
            // Returning here means that an unripe delayed row also stops any later row for the
            // same state and event from being tried in this pass.
            if (since <= delay_ms)
                return;
        }
        // The old state is captured before it is overwritten so that the transition callback
        // receives both ends of the transition.
        const BACNET_EVENT_STATE from_state = CMMN_EventState_Decode(*o.f.actual_state);
        *o.f.actual_state = row.next;
        // A negative reliability in a row leaves the reliability register unchanged.
        if (row.reliability >= 0)
            CMMN_uint16Property_Set(o.record, o.f.pReliability, static_cast<std::uint16_t>(row.reliability),
                                    family.reporter);
        // The transition callback is optional; without it the state changes silently.
        if (family.transition_perform)
            family.transition_perform(head, instance, from_state, row.transition);
        return;
    }
}

// --- Proprietary parameters ---------------------------------------------------------------------

std::uint8_t IOV_ParIndex(const IOV_Family& family, int property, IOV_ParKind kind)
{
    // The index is the range's base index plus the offset into the range. For example, a range
    // from 1000 to 1009 with index 4 maps property 1003 to index 7. A range of another kind does
    // not match.
    for (const IOV_ParRange& r : family.parameters) {
        if (r.kind == kind && property >= r.first && property <= r.last)
            return static_cast<std::uint8_t>(r.index + (property - r.first));
    }
    return IOV_NO_INDEX;
}

// The first range that contains property decides its kind, whatever the kind; kind may be null
// when only membership is wanted.
bool IOV_ParKind_Of(const IOV_Family& family, int property, IOV_ParKind* kind)
{
    for (const IOV_ParRange& r : family.parameters) {
        if (property >= r.first && property <= r.last) {
            if (kind)
                *kind = r.kind;
            return true;
        }
    }
    return false;
}

std::uint32_t IOV_ParAddress(const IOV_Family& family, const IOV_Fields& f, int property, IOV_ParKind kind)
{
    // The index is looked up for the requested kind and then applied to that kind's address span.
    const std::uint8_t index = IOV_ParIndex(family, property, kind);
    std::span<const std::uint32_t> array;
    switch (kind) {
    case IOV_ParKind::Bool: array = f.pParBool; break;
    case IOV_ParKind::Uint: array = f.pParUint; break;
    case IOV_ParKind::Int: array = f.pParInt; break;
    case IOV_ParKind::Real: array = f.pParReal; break;
    case IOV_ParKind::String: array = f.pParString; break;
    }
    // An index at or beyond the end of the span, including IOV_NO_INDEX when that exceeds the span
    // size, gives 0, the unbound address.
    return index < array.size() ? array[index] : 0;
}

// --- Read/Write-Property skeleton ---------------------------------------------------------------

bool IOV_Is_Array_Property(int property)
{
    // The properties that accept an array index for every family; a family adds its own through
    // is_array.
    return property == PROP_PRIORITY_ARRAY || property == PROP_EVENT_TIME_STAMPS || property == PROP_PROPERTY_LIST;
}

int IOV_Read_Property_Common(const IOV_Family& family, _a_value_object* head, void* record,
                             BACNET_READ_PROPERTY_DATA* data, std::uint8_t* apdu)
{
    // The object type is taken from the request itself, and only the instance selects the record.
    const std::uint32_t instance = data->object_instance;
    const int property = static_cast<int>(data->object_property);
    // Unbound properties are absent from the object, so a client learns that
    // instead of the read failing and faulting the object.
    if (family.lists->check(head, instance, property) < 0)
        return read_error(data, ERROR_CLASS_PROPERTY, ERROR_CODE_UNKNOWN_PROPERTY);
    // An array index is refused for a property that is not an array, before any register is read.
    if (data->array_index != BACNET_ARRAY_ALL && !IOV_Is_Array_Property(property) &&
        !(family.is_array && family.is_array(property)))
        return read_error(data, ERROR_CLASS_PROPERTY, ERROR_CODE_PROPERTY_IS_NOT_AN_ARRAY);

    const IOV_Fields f = family.fields(record);
    const CMMN_EventState_Set_t rep = family.reporter;
    switch (property) {
    case PROP_OBJECT_IDENTIFIER:
        // The object type comes from the request, not from the record.
        return encode_application_object_id(apdu, data->object_type, instance);
    case PROP_OBJECT_NAME: {
        // A missing name is reported as error class property with code other.
        const BACNET_CHARACTER_STRING* name = CMMN_ObjectName_Get(head, instance, rep);
        if (!name)
            return read_error(data, ERROR_CLASS_PROPERTY, ERROR_CODE_OTHER);
        return encode_application_character_string(apdu, name);
    }
    case PROP_OBJECT_TYPE:
        return encode_application_enumerated(apdu, data->object_type);
    case PROP_STATUS_FLAGS:
        // Each flag repeats the lookup by instance, and the bits go out in the order in-alarm,
        // fault, overridden, out-of-service.
        return encode_bits(apdu, {IOV_StatusFlag_Get(family, head, instance, STATUS_FLAG_IN_ALARM),
                                  IOV_StatusFlag_Get(family, head, instance, STATUS_FLAG_FAULT),
                                  IOV_StatusFlag_Get(family, head, instance, STATUS_FLAG_OVERRIDDEN),
                                  IOV_StatusFlag_Get(family, head, instance, STATUS_FLAG_OUT_OF_SERVICE)});
    case PROP_EVENT_STATE:
        return encode_application_enumerated(apdu, CMMN_EventState_Decode(*f.actual_state));
    case PROP_OUT_OF_SERVICE:
        return encode_application_boolean(apdu, CMMN_boolProperty_Get(record, f.pOutOfService, false, rep));
    case PROP_DESCRIPTION:
        return IOV_Encode_Text(apdu, CMMN_stringProperty_Get(record, f.pDescription, nullptr, rep));
    case PROP_RELIABILITY:
        // An unreadable reliability is reported as unreliable-other.
        return encode_application_enumerated(
            apdu, CMMN_uint16Property_Get(record, f.pReliability, RELIABILITY_UNRELIABLE_OTHER, rep));
    case PROP_NOTIFY_TYPE:
        return encode_application_enumerated(apdu, CMMN_uint8Property_Get(record, f.pNotifyType, NOTIFY_EVENT, rep));
    case PROP_NOTIFICATION_CLASS:
        return encode_application_unsigned(apdu, CMMN_uint32Property_Get(record, f.pNotificationClass, 0, rep));
    case PROP_TIME_DELAY:
        return encode_application_unsigned(apdu, CMMN_uint32Property_Get(record, f.pTimeDelay, 0, rep));
    case PROP_EVENT_ENABLE: {
        const std::uint8_t bits = transition_bits(family, record, f.pEventEnable);
        // Only transitions 0 to 2 are encoded, giving a three-bit string.
        return encode_bits(apdu, {CMMN_EventEnable_Decode(0, bits), CMMN_EventEnable_Decode(1, bits),
                                  CMMN_EventEnable_Decode(2, bits)});
    }
    case PROP_ACKED_TRANSITIONS: {
        const std::uint8_t bits = transition_bits(family, record, f.pAckedTransitions);
        return encode_bits(apdu, {CMMN_AckedTransitions_Decode(0, bits), CMMN_AckedTransitions_Decode(1, bits),
                                  CMMN_AckedTransitions_Decode(2, bits)});
    }
    case PROP_EVENT_DETECTION_ENABLE:
        return encode_application_boolean(apdu, CMMN_boolProperty_Get(record, f.pEventDetectionEnable, false, rep));
    case PROP_CURRENT_COMMAND_PRIORITY: {
        const std::uint8_t priority = IOV_CurrentCommandPriority_Get(family, head, instance);
        // Priority 0, meaning all slots are empty, is sent as NULL.
        return priority == 0 ? encode_application_null(apdu) : encode_application_unsigned(apdu, priority);
    }
    case PROP_RELINQUISH_DEFAULT:
    {
        // The writer is bounded by the client's room and the unsegmented limit, so
        // bacnet_read_result receives an encoding that already respects the reply size.
        bac_writer w = IOV_Reply_Writer(data, apdu);
        return bacnet_read_result(data, w, 0, encode_slot(w, family, record, f.pRelinquishDefault, false));
    }
    case PROP_PRIORITY_ARRAY: {
        bac_writer w = IOV_Reply_Writer(data, apdu);
        // The element callback reads zero-based slot i, sending empty slots as NULL.
        return bacnet_array_encode(data, w, static_cast<unsigned>(f.pPriorityArray.size()), 16,
                                   [&](bac_writer& out, unsigned i) {
                                       return encode_slot(out, family, record, f.pPriorityArray[i], true);
                                   });
    }
    case PROP_EVENT_TIME_STAMPS: {
        bac_writer w = IOV_Reply_Writer(data, apdu);
        return bacnet_array_encode(data, w, static_cast<unsigned>(f.pEventDateStamp.size()), 3,
                                   [&](bac_writer& out, unsigned i) { return encode_stamp(out, family, record, f, i); });
    }
    case PROP_PROPERTY_LIST: {
        CMMN_PropertyListIds list;
        // The property list comes from the family's property lists and reflects only the
        // properties that are present for this instance.
        CMMN_Property_List_Build(head, instance, *family.lists, &list);
        bac_writer w = IOV_Reply_Writer(data, apdu);
        return bacnet_array_encode(data, w, list.count, list.count, [&](bac_writer& out, unsigned i) {
            return encode_application_enumerated(out, static_cast<std::uint32_t>(list.ids[i]));
        });
    }
    default:
        break;
    }
    // Properties not handled above may be proprietary parameters. IOV_NOT_HANDLED lets
    // IOV_Read_Property pass the request on to the family encoder.
    IOV_ParKind kind{};
    if (IOV_ParKind_Of(family, property, &kind))
        return encode_parameter(apdu, family, record, f, property, kind);
    return IOV_NOT_HANDLED;
}

namespace {

// A null text is encoded as an empty string.
BACNET_CHARACTER_STRING ansi_text(const char* text)
{
    BACNET_CHARACTER_STRING string;
    (void)characterstring_init_ansi(&string, text ? text : "");   // an over-long text is sent empty
    return string;
}

} // namespace

// Same encoding as the pointer overload below, but written through a bounded writer.
int IOV_Encode_Text(bac_writer& w, const char* text)
{
    const BACNET_CHARACTER_STRING string = ansi_text(text);
    return encode_application_character_string(w, &string);
}

int IOV_Encode_Text(std::uint8_t* apdu, const char* text)
{
    const BACNET_CHARACTER_STRING string = ansi_text(text);
    return encode_application_character_string(apdu, &string);
}

bac_writer IOV_Reply_Writer(const BACNET_READ_PROPERTY_DATA* data, std::uint8_t* apdu)
{
    // The room is the smaller of the client's buffer and kMaxReply, clamped at 0. For example, a
    // client length of -3 gives a writer of size 0.
    const int room = std::min(kMaxReply, data->application_data_len);
    return bac_writer(apdu, static_cast<std::size_t>(std::max(room, 0)));
}

int IOV_Read_Property_Reply(BACNET_READ_PROPERTY_DATA* data, const std::uint8_t* apdu, int length)
{
    // Negative lengths are error statuses and pass through unchanged.
    if (length < 0)
        return length;
    // A reply that would need segmentation is turned into an abort, with
    // segmentation-not-supported recorded in data.
    if (length > kMaxReply || length > data->application_data_len) {
        data->error_class = ERROR_CLASS_SERVICES;
        data->error_code = ERROR_CODE_ABORT_SEGMENTATION_NOT_SUPPORTED;
        return OBJECT_ABORT;
    }
    std::memcpy(data->application_data, apdu, static_cast<std::size_t>(length));
    return length;
}

// Always returns false, so that `ok || IOV_Write_Error(...)` sets the error only when ok is false
// and yields ok.
bool IOV_Write_Error(BACNET_WRITE_PROPERTY_DATA* data, BACNET_ERROR_CLASS error_class, BACNET_ERROR_CODE code)
{
    data->error_class = error_class;
    data->error_code = code;
    return false;
}

bool IOV_Write_Tag_Ok(BACNET_WRITE_PROPERTY_DATA* data, const BACNET_APPLICATION_DATA_VALUE& value,
                      std::uint8_t tag)
{
    // true when the tag matches; otherwise invalid-data-type is recorded and false is returned.
    return value.tag == tag || IOV_Write_Error(data, ERROR_CLASS_PROPERTY, ERROR_CODE_INVALID_DATA_TYPE);
}

// Handles the common writable properties and rejects the read-only ones. head is unused.
IOV_WriteResult IOV_Write_Property_Common(const IOV_Family& family, _a_value_object* head, void* record,
                                          BACNET_WRITE_PROPERTY_DATA* data,
                                          const BACNET_APPLICATION_DATA_VALUE& value)
{
    (void)head;
    const IOV_Fields f = family.fields(record);
    const CMMN_EventState_Set_t rep = family.reporter;
    const auto done = [&](bool ok) { return ok ? IOV_WriteResult::Done : IOV_WriteResult::Failed; };
    // A setter result of exactly 1 means the value was stored; anything else becomes
    // write-access-denied.
    const auto stored = [&](int result) {
        return done(result == 1 || IOV_Write_Error(data, ERROR_CLASS_PROPERTY, ERROR_CODE_WRITE_ACCESS_DENIED));
    };
    const int property = static_cast<int>(data->object_property);
    switch (property) {
    case PROP_OUT_OF_SERVICE:
        if (!IOV_Write_Tag_Ok(data, value, BACNET_APPLICATION_TAG_BOOLEAN))
            return IOV_WriteResult::Failed;
        return stored(CMMN_boolProperty_Set(record, f.pOutOfService, value.type.Boolean, rep));
    case PROP_RELIABILITY:
        if (!IOV_Write_Tag_Ok(data, value, BACNET_APPLICATION_TAG_ENUMERATED))
            return IOV_WriteResult::Failed;
        // Reliability can be written only while the object is out of service; otherwise the write
        // is denied.
        if (!CMMN_boolProperty_Get(record, f.pOutOfService, false, rep))
            return done(IOV_Write_Error(data, ERROR_CLASS_PROPERTY, ERROR_CODE_WRITE_ACCESS_DENIED));
        return stored(CMMN_uint16Property_Set(record, f.pReliability,
                                              static_cast<std::uint16_t>(value.type.Enumerated), rep));
    case PROP_DESCRIPTION:
        if (!IOV_Write_Tag_Ok(data, value, BACNET_APPLICATION_TAG_CHARACTER_STRING))
            return IOV_WriteResult::Failed;
        return stored(CMMN_stringProperty_Set(record, f.pDescription, value.type.Character_String.value, rep));
    case PROP_NOTIFICATION_CLASS:
        if (!IOV_Write_Tag_Ok(data, value, BACNET_APPLICATION_TAG_UNSIGNED_INT))
            return IOV_WriteResult::Failed;
        return stored(CMMN_uint32Property_Set(record, f.pNotificationClass, value.type.Unsigned_Int, rep));
    case PROP_NOTIFY_TYPE:
        if (!IOV_Write_Tag_Ok(data, value, BACNET_APPLICATION_TAG_ENUMERATED))
            return IOV_WriteResult::Failed;
        return stored(CMMN_uint8Property_Set(record, f.pNotifyType, static_cast<std::uint8_t>(value.type.Enumerated),
                                             rep));
    case PROP_TIME_DELAY:
        if (!IOV_Write_Tag_Ok(data, value, BACNET_APPLICATION_TAG_UNSIGNED_INT))
            return IOV_WriteResult::Failed;
        // Delays above IOV_TIME_DELAY_MAX are refused rather than clamped.
        if (value.type.Unsigned_Int > IOV_TIME_DELAY_MAX)
            return done(IOV_Write_Error(data, ERROR_CLASS_PROPERTY, ERROR_CODE_VALUE_OUT_OF_RANGE));
        return stored(CMMN_uint32Property_Set(record, f.pTimeDelay, value.type.Unsigned_Int, rep));
    case PROP_EVENT_DETECTION_ENABLE:
        if (!IOV_Write_Tag_Ok(data, value, BACNET_APPLICATION_TAG_BOOLEAN))
            return IOV_WriteResult::Failed;
        return stored(CMMN_boolProperty_Set(record, f.pEventDetectionEnable, value.type.Boolean, rep));
    // Properties the device derives or fixes itself are reported as write-access-denied, not as
    // unknown.
    case PROP_ACKED_TRANSITIONS:
    case PROP_EVENT_ENABLE:
    case PROP_EVENT_STATE:
    case PROP_OBJECT_IDENTIFIER:
    case PROP_OBJECT_NAME:
    case PROP_OBJECT_TYPE:
    case PROP_PRIORITY_ARRAY:
    case PROP_STATUS_FLAGS:
    case PROP_EVENT_TIME_STAMPS:
    case PROP_PROPERTY_LIST:
    case PROP_CURRENT_COMMAND_PRIORITY:
        return done(IOV_Write_Error(data, ERROR_CLASS_PROPERTY, ERROR_CODE_WRITE_ACCESS_DENIED));
    default:
        break;
    }
    IOV_ParKind kind{};
    // Other properties may be proprietary parameters; anything else returns NotHandled so
    // IOV_Write_Property can report unknown-property.
    if (IOV_ParKind_Of(family, property, &kind))
        return done(write_parameter(family, record, f, property, kind, data, value));
    return IOV_WriteResult::NotHandled;
}

// --- Raw value steps ------------------------------------------------------------------------------

void IOV_Change_Of_State(BACNET_EVENT_NOTIFICATION_DATA* data, const BACNET_BIT_STRING& flags, std::uint8_t tag,
                         std::uint32_t value)
{
    // Fills a change-of-state notification, taking the new state's tag and value and copying the
    // status flags.
    data->eventType = EVENT_CHANGE_OF_STATE;
    auto& p = data->notificationParams.changeOfState;
    p.tag = tag;
    p.value = value;
    p.statusFlags = flags;
}

IOV_WriteResult IOV_Write_Result(bool ok) { return ok ? IOV_WriteResult::Done : IOV_WriteResult::Failed; }

IOV_Role IOV_Role_Of(const IOV_Family&, const _a_value_object* node)
{
    // The role comes from the family row of the node's object type; a type with no row counts as a
    // value object.
    const object_type_row* row = Object_Family_Row(node->obj_type);
    return row ? row->role : IOV_Role::Value;
}

IOV_Role IOV_Role_At(const IOV_Family& family, _a_value_object* head, std::uint32_t instance)
{
    // An unknown instance counts as an input.
    const _a_value_object* node = x_GetExistInstance(instance, head);
    return node ? IOV_Role_Of(family, node) : IOV_Role::Input;
}

_a_value_object* IOV_Create(_a_value_object* head, std::uint32_t name_address, std::uint32_t type,
                            std::uint32_t* instance, const std::uint32_t* mode, std::size_t record_size)
{
    // The transition mask is set only on a node that was created; a failed create returns null.
    _a_value_object* node = CMMN_Create(head, name_address, type, instance, mode, record_size);
    if (node)
        node->old_trans_mask = 4;
    return node;
}

std::uint32_t IOV_Value_Get(const IOV_Family& family, void* record, std::uint32_t address, bool* ok)
{
    // Starts from the empty marker. A null record or address 0 flags the system instead of
    // reporting an access error. A read counts only when it returns exactly 1, and any failure
    // returns empty, so callers that must tell an empty value from a failed read pass ok.
    std::uint32_t value = family.value.empty;
    bool good = false;
    if (!record || address == 0)
        non_operational();
    else if (!(good = family.value.read(address, &value) == 1))
        CMMN_Report(family.reporter, record, cmmn_event_rwError);
    if (ok)
        *ok = good;
    return good ? value : family.value.empty;
}

bool IOV_Value_Set(const IOV_Family& family, void* record, std::uint32_t address, std::uint32_t value)
{
    // A null record or address 0 flags the system. A read-only ticket is refused quietly, without
    // an error report.
    if (!record || address == 0) {
        non_operational();
        return false;
    }
    if (ticket_isAddressATicketMarkedAsReadOnly(address))
        return false;
    // The write uses mode 0; any result other than 1 is reported as an access error.
    if (family.value.write(address, value, 0) != 1) {
        CMMN_Report(family.reporter, record, cmmn_event_rwError);
        return false;
    }
    return true;
}

std::uint32_t IOV_PresentValue_Read(const IOV_Family& family, _a_value_object* head, std::uint32_t instance)
{
    // A good read while the object is in fault reports rwOk, which is the event that lets the
    // state machine leave fault.
    const IOV_Object o = IOV_Object_Get(family, head, instance);
    if (!o.record)
        return family.value.empty;
    bool ok = false;
    const std::uint32_t value = IOV_Value_Get(family, o.record, o.f.pPresentValue, &ok);
    if (ok && *o.f.actual_state == cmmn_state_fault)
        CMMN_Report(family.reporter, o.record, cmmn_event_rwOk);   // the way out of fault
    // Any mode other than 2 flags the system, yet the value that was read is still returned.
    if (CMMN_mode_Get(head, instance) != 2)
        non_operational();
    return value;
}

std::uint32_t IOV_PresentValue_Get(const IOV_Family& family, _a_value_object* head, std::uint32_t instance)
{
    const IOV_Object o = IOV_Object_Get(family, head, instance);
    if (!o.record)
        return family.value.empty;
    // For an output that is out of service, the commanded value is reported: the highest-priority
    // slot, or the relinquish default when every slot is empty.
    if (IOV_Role_At(family, head, instance) == IOV_Role::Output &&
        CMMN_boolProperty_Get(o.record, o.f.pOutOfService, false, family.reporter)) {
        // Out of service the output is not driven: report what is commanded.
        const std::uint8_t priority = IOV_CurrentCommandPriority_Get(family, head, instance);
        return priority == 0 ? IOV_Value_Get(family, o.record, o.f.pRelinquishDefault)
                             : IOV_PriorityArray_Get(family, head, instance, priority);
    }
    return IOV_PresentValue_Read(family, head, instance);
}

std::uint32_t IOV_PriorityArray_Get(const IOV_Family& family, _a_value_object* head, std::uint32_t instance,
                                    std::uint8_t slot)
{
    // Slots are numbered 1 to 16 and stored at index slot−1; any other number yields the empty
    // marker.
    if (slot < 1 || slot > 16)
        return family.value.empty;
    const IOV_Object o = IOV_Object_Get(family, head, instance);
    return o.record ? IOV_Value_Get(family, o.record, o.f.pPriorityArray[slot - 1u]) : family.value.empty;
}

bool IOV_PriorityArray_Set(const IOV_Family& family, _a_value_object* head, std::uint32_t instance,
                           std::uint8_t slot, std::uint32_t value)
{
    // An out-of-range slot is refused before the record is looked up.
    if (slot < 1 || slot > 16)
        return false;
    const IOV_Object o = IOV_Object_Get(family, head, instance);
    return o.record && IOV_Value_Set(family, o.record, o.f.pPriorityArray[slot - 1u], value);
}

namespace {
// The observer is process-wide, and the module-state hook resets it to null.
IOV_Actuation_Observer_t actuation_observer = nullptr;
KLX_MODULE_STATE(actuation_observer, "objects/iov_common", [] { actuation_observer = nullptr; });
} // namespace

void IOV_Set_Actuation_Observer(IOV_Actuation_Observer_t observer) { actuation_observer = observer; }

// Writes a value straight to the present value register, bypassing the priority array. The write
// mode is selected by flag.
bool IOV_actuatePresentValue(const IOV_Family& family, _a_value_object* head, std::uint32_t instance,
                             std::uint32_t value, bool flag)
{
    const IOV_Object o = IOV_Object_Get(family, head, instance);
    if (!o.record)
        return false;
    // An overridden object or a read-only ticket keeps its value, and false is returned without
    // any report.
    if (CMMN_boolProperty_Get(o.record, o.f.pOverridden, false, family.reporter) ||
        ticket_isAddressATicketMarkedAsReadOnly(o.f.pPresentValue))
        return false;
    const std::uint8_t mode = flag ? BACNET_MEM_WMODE_A : BACNET_MEM_WMODE_B;
    // The observer is told about the write before it is attempted, so it sees values whose writes
    // later fail.
    if (actuation_observer)
        actuation_observer(o.f.pPresentValue, value, mode);
    if (family.value.write(o.f.pPresentValue, value, mode) != 1) {
        CMMN_Report(family.reporter, o.record, cmmn_event_rwError);
        return false;
    }
    return true;
}

bool IOV_PresentValue_Write(const IOV_Family& family, _a_value_object* head, std::uint32_t instance,
                            std::uint32_t value, std::uint8_t slot)
{
    // While out of service the write is accepted but nothing is stored.
    if (IOV_StatusFlag_Get(family, head, instance, STATUS_FLAG_OUT_OF_SERVICE))
        return true;
    return IOV_PriorityArray_Set(family, head, instance, slot, value);
}

bool IOV_Reads_Ok(const IOV_Fields& f)
{
    // Actuation goes ahead only when no event other than rwOk is pending.
    return *f.actual_event == cmmn_event_none || *f.actual_event == cmmn_event_rwOk;
}

namespace {

// A family actuate hook, if set, replaces the default present-value write.
bool actuate(const IOV_Family& family, _a_value_object* head, std::uint32_t instance, std::uint32_t value, bool flag)
{
    return family.value.actuate ? family.value.actuate(head, instance, value, flag)
                                : IOV_actuatePresentValue(family, head, instance, value, flag);
}

} // namespace

// Drives the present value from the priority array for one node, once per pass.
void IOV_Actuate(const IOV_Family& family, _a_value_object* head, _a_value_object* node)
{
    const std::uint32_t instance = instance_of(node);
    const IOV_Object o = IOV_Object_Of(family, node);
    if (!o.record)
        return;
    const IOV_Role role = IOV_Role_Of(family, node);
    const bool out_of_service = CMMN_boolProperty_Get(o.record, o.f.pOutOfService, false, family.reporter);
    if (role == IOV_Role::Input) {
        // The program writes the input into slot 16; while out of service a
        // client's value in slot 1 is actuated instead.
        const std::uint32_t slot1 = IOV_PriorityArray_Get(family, head, instance, 1);
        // Both slots are read before IOV_Reads_Ok examines the pending event.
        const std::uint32_t slot16 = IOV_PriorityArray_Get(family, head, instance, 16);
        if (!IOV_Reads_Ok(o.f))
            return;
        if (out_of_service) {
            // While out of service a client's value in slot 1 is written with flag true.
            actuate(family, head, instance, slot1, true);
        } else {
            actuate(family, head, instance, slot16, false);
            // Slot 1 is kept equal to the program's value, so a client sees that value when the
            // input is put out of service.
            IOV_PriorityArray_Set(family, head, instance, 1, slot16);
        }
        return;
    }
    // A value object with no relinquish default has no priority array, so nothing is actuated.
    if (role == IOV_Role::Value && !IOV_Is_Bound(o.f.pRelinquishDefault))
        return;
    const std::uint8_t priority = IOV_CurrentCommandPriority_Get(family, head, instance);
    const std::uint32_t relinquish = IOV_Value_Get(family, o.record, o.f.pRelinquishDefault);
    // With priority 0 this read returns empty, but that value is used only when priority is not 0.
    const std::uint32_t commanded = IOV_PriorityArray_Get(family, head, instance, priority);
    const std::uint8_t base = CMMN_uint8Property_Get(o.record, o.f.pBasePriority, 16, family.reporter);
    // An output that is out of service is not driven.
    if (!IOV_Reads_Ok(o.f) || (out_of_service && role == IOV_Role::Output))
        return;
    // If every slot is empty, the relinquish default is written with flag true. Otherwise flag is
    // true when out of service or below the base priority: with base 16, priority 8 gives true and
    // priority 16 gives false.
    if (priority == 0)
        actuate(family, head, instance, relinquish, true);
    else
        actuate(family, head, instance, commanded, out_of_service || priority < base);
}

// Must run before the first IOV_Do_Run, since it empties the priority array, seeds it from the
// present value and resets the state machine.
void IOV_Do_Init_Values(const IOV_Family& family, _a_value_object* head, _a_value_object* node)
{
    if (!node || !node->pSpecific)
        return;
    void* record = node->pSpecific;
    const IOV_Fields f = family.fields(record);
    const CMMN_EventState_Set_t rep = family.reporter;
    for (std::uint32_t address : f.pPriorityArray)
        IOV_Value_Set(family, record, address, family.value.empty);
    // The first-start flag is set once; a later init leaves it alone.
    if (!CMMN_boolProperty_Get(record, f.pFirstStart, false, rep))
        CMMN_boolProperty_Set(record, f.pFirstStart, true, rep);
    const bool input = IOV_Role_Of(family, node) == IOV_Role::Input;
    std::uint8_t base = 16;
    if (!input) {
        base = CMMN_uint8Property_Get(record, f.pBasePriority, 16, rep);
        // A base priority of 0 or above 16 is replaced by 16 and written back. For example, 20
        // becomes 16.
        if (base == 0 || base > 16) {
            base = 16;
            CMMN_uint8Property_Set(record, f.pBasePriority, base, rep);
        }
    }
    // The single-access interface of this board keeps no ticket registrations:
    // a ticket-bound present value is reached through the ticket itself.
    const std::uint32_t value = family.value.present_value ? family.value.present_value(head, instance_of(node))
                                                           : IOV_Value_Get(family, record, f.pPresentValue);
    // An input seeds both slots 1 and 16, which keeps IOV_Actuate from writing empty on the first
    // pass. Other objects seed only their base slot.
    if (input) {
        IOV_Value_Set(family, record, f.pPriorityArray[0], value);
        IOV_Value_Set(family, record, f.pPriorityArray[15], value);
    } else {
        IOV_Value_Set(family, record, f.pPriorityArray[base - 1u], value);
    }
    *f.actual_event = cmmn_event_none;
    *f.actual_state = cmmn_state_normal;
    // A condition present at start must also last the time delay.
    IOV_Timer_Restart(f);
    // Only a bound time delay is clamped to IOV_TIME_DELAY_MAX.
    if (IOV_Is_Bound(f.pTimeDelay) && CMMN_uint32Property_Get(record, f.pTimeDelay, 0, rep) > IOV_TIME_DELAY_MAX)
        CMMN_uint32Property_Set(record, f.pTimeDelay, IOV_TIME_DELAY_MAX, rep);
}

// One pass for one node, in a fixed order: pre-step, state machine, event cleared, actuation, the
// three flags, then detect. The event posted by detect is consumed by the next pass's state
// machine.
void IOV_Do_Run(const IOV_Family& family, _a_value_object* head, _a_value_object* node, IOV_Step_t before_fsm,
                IOV_Step_t detect)
{
    if (!node || !node->pSpecific)
        return;
    const IOV_Fields f = family.fields(node->pSpecific);
    if (before_fsm)
        before_fsm(head, node);
    // The pending event is cleared right after this call, so each event drives the table at most
    // once.
    IOV_FSM(family, head, node);
    *f.actual_event = cmmn_event_none;
    IOV_Actuate(family, head, node);
    IOV_Flag_IN_ALARM(family, head, node);
    IOV_Flag_FAULT(family, head, node);
    IOV_Flag_OVERRIDDEN(family, head, node);
    if (detect)
        detect(head, node);
}

// Chooses the next event from whether the value matches. With feedback, being normal with a
// mismatch raises don't-match and being off-normal with a match raises match; without feedback the
// sense is reversed.
void IOV_AlarmFeedback_Event(const IOV_Fields& f, bool feedback, bool match)
{
    const bool normal = *f.actual_state == cmmn_state_normal;
    cmmn_events event = cmmn_event_none;
    if (feedback) {
        // Feedback: off-normal while the output does not follow its command.
        if (normal && !match)
            event = cmmn_event_feedbackValueDontMatch;
        else if (!normal && match)
            event = cmmn_event_feedbackValueMatch;
    } else {
        if (normal && match)
            event = cmmn_event_alarmValueMatch;
        else if (!normal && !match)
            event = cmmn_event_alarmValueDontMatch;
    }
    // When there is no event the timer restarts, so a delayed transition needs its condition to
    // hold without a break for the whole time delay.
    if (event == cmmn_event_none)
        IOV_Timer_Restart(f);
    else
        *f.actual_event = event;
}

// --- Accessors by field --------------------------------------------------------------------------

bool IOV_EventEnable_Get(const IOV_Family& family, _a_value_object* head, std::uint32_t instance,
                         std::uint8_t transition)
{
    const IOV_Object o = IOV_Object_Get(family, head, instance);
    // An unknown instance reports every transition as disabled.
    return o.record && CMMN_EventEnable_Decode(transition, transition_bits(family, o.record, o.f.pEventEnable));
}

bool IOV_EventDetectionEnable_Get(const IOV_Family& family, _a_value_object* head, std::uint32_t instance)
{
    const IOV_Object o = IOV_Object_Get(family, head, instance);
    return o.record && CMMN_boolProperty_Get(o.record, o.f.pEventDetectionEnable, false, family.reporter);
}

bool IOV_Stamp_Set(const IOV_Family& family, _a_value_object* head, std::uint32_t instance, std::uint8_t index,
                   std::uint32_t stamp, bool date)
{
    const IOV_Object o = IOV_Object_Get(family, head, instance);
    // The index is bounded by the date stamp span, and the time stamp span is indexed with the
    // same value.
    if (!o.record || index >= o.f.pEventDateStamp.size())
        return false;
    const std::uint32_t address = date ? o.f.pEventDateStamp[index] : o.f.pEventTimeStamp[index];
    return CMMN_uint32Property_Set(o.record, address, stamp, family.reporter) == 1;
}

bool IOV_AckedTransitions_Set(const IOV_Family& family, _a_value_object* head, std::uint32_t instance,
                              std::uint8_t transition, std::uint8_t acked)
{
    const IOV_Object o = IOV_Object_Get(family, head, instance);
    if (!o.record)
        return false;
    // Read-modify-write of the bit set, so the other transitions keep their acknowledged state.
    std::uint8_t bits = transition_bits(family, o.record, o.f.pAckedTransitions);
    CMMN_AckedTransitions_Encode(transition, acked, &bits);
    return CMMN_uint8Property_Set(o.record, o.f.pAckedTransitions, bits, family.reporter) == 1;
}

std::uint32_t IOV_NotificationClass_Get(const IOV_Family& family, _a_value_object* head, std::uint32_t instance)
{
    const IOV_Object o = IOV_Object_Get(family, head, instance);
    // An unknown instance reports notification class 0.
    return o.record ? CMMN_uint32Property_Get(o.record, o.f.pNotificationClass, 0, family.reporter) : 0;
}

std::uint8_t IOV_NotifyType_Get(const IOV_Family& family, _a_value_object* head, std::uint32_t instance)
{
    const IOV_Object o = IOV_Object_Get(family, head, instance);
    return o.record ? CMMN_uint8Property_Get(o.record, o.f.pNotifyType, NOTIFY_EVENT, family.reporter)
                    : static_cast<std::uint8_t>(NOTIFY_EVENT);
}

// Returns -1 for an absent property and 0 for one that is always present. Bound-dependent
// properties get IOV_Presence of their register, and IOV_NOT_HANDLED lets the family decide the
// rest.
int IOV_Check_Property_Common(const IOV_Family& family, _a_value_object* head, std::uint32_t instance,
                              int property)
{
    const _a_value_object* node = x_GetExistInstance(instance, head);
    if (!node || !node->pSpecific)
        return -1;
    const IOV_Fields f = family.fields(node->pSpecific);
    switch (property) {
    case PROP_OBJECT_IDENTIFIER:
    case PROP_OBJECT_NAME:
    case PROP_OBJECT_TYPE:
    case PROP_PROPERTY_LIST:
    case PROP_STATUS_FLAGS:
    case PROP_EVENT_STATE:
        return 0;
    case PROP_PRESENT_VALUE: return IOV_Presence(f.pPresentValue);
    case PROP_OUT_OF_SERVICE: return IOV_Presence(f.pOutOfService);
    case PROP_PRIORITY_ARRAY:
    case PROP_RELINQUISH_DEFAULT:
    case PROP_CURRENT_COMMAND_PRIORITY:
        // Inputs have no priority array, outputs always have one, and value objects have one only
        // when a relinquish default is bound.
        switch (IOV_Role_Of(family, node)) {
        case IOV_Role::Input: return -1;
        case IOV_Role::Output: return 0;
        case IOV_Role::Value: return IOV_Presence(f.pRelinquishDefault);
        }
        return -1;
    case PROP_EVENT_TIME_STAMPS:
    // Event time stamps are present exactly when event detection enable is bound.
    case PROP_EVENT_DETECTION_ENABLE: return IOV_Presence(f.pEventDetectionEnable);
    case PROP_DESCRIPTION: return IOV_Presence(f.pDescription);
    case PROP_RELIABILITY: return IOV_Presence(f.pReliability);
    case PROP_TIME_DELAY: return IOV_Presence(f.pTimeDelay);
    case PROP_NOTIFICATION_CLASS: return IOV_Presence(f.pNotificationClass);
    case PROP_EVENT_ENABLE: return IOV_Presence(f.pEventEnable);
    case PROP_ACKED_TRANSITIONS: return IOV_Presence(f.pAckedTransitions);
    case PROP_NOTIFY_TYPE: return IOV_Presence(f.pNotifyType);
    default:
        break;
    }
    IOV_ParKind kind{};
    if (IOV_ParKind_Of(family, property, &kind)) {
        const std::uint32_t address = IOV_ParAddress(family, f, property, kind);
        // A proprietary parameter without a bound address is absent.
        return address != 0 ? IOV_Presence(address) : -1;
    }
    return IOV_NOT_HANDLED;
}

int IOV_Read_Property(const IOV_Family& family, _a_value_object* head, BACNET_READ_PROPERTY_DATA* data,
                      IOV_Read_Family_t encode)
{
    // A null request or buffer flags the system and encodes nothing.
    if (!data || !data->application_data) {
        non_operational();
        return 0;
    }
    // A client with no room gets an empty result instead of an error.
    if (data->application_data_len <= 0)
        return 0;
    void* record = CMMN_pSpecific_Get(head, data->object_instance);
    if (!record)
        return read_error(data, ERROR_CLASS_OBJECT, ERROR_CODE_UNKNOWN_OBJECT);
    // A failed access found by a read shows in the reply; only the object's
    // own pass changes its state and sends notifications.
    CMMN_ReadScope quiet;
    // The scratch buffer is larger than MAX_APDU. IOV_Read_Property_Reply then rejects anything
    // longer than kMaxReply or the client's room before copying.
    std::array<std::uint8_t, MAX_APDU + 64> apdu{};
    // For reads the common handler goes first and the family encoder sees only the properties it
    // leaves.
    int len = IOV_Read_Property_Common(family, head, record, data, apdu.data());
    if (len == IOV_NOT_HANDLED)
        len = encode(head, record, data, apdu.data());
    if (len == IOV_NOT_HANDLED)
        return read_error(data, ERROR_CLASS_PROPERTY, ERROR_CODE_UNKNOWN_PROPERTY);
    return IOV_Read_Property_Reply(data, apdu.data(), len);
}

bool IOV_Write_Property(const IOV_Family& family, _a_value_object* head, BACNET_WRITE_PROPERTY_DATA* data,
                        IOV_Write_Family_t write)
{
    if (!data)
        return false;
    const std::uint32_t instance = data->object_instance;
    if (!CMMN_Valid_Instance(head, instance))
        return IOV_Write_Error(data, ERROR_CLASS_OBJECT, ERROR_CODE_UNKNOWN_OBJECT);
    void* record = CMMN_pSpecific_Get(head, instance);
    if (!record)
        return IOV_Write_Error(data, ERROR_CLASS_OBJECT, ERROR_CODE_UNKNOWN_OBJECT);
    BACNET_APPLICATION_DATA_VALUE value{};
    // The encoded value must be non-empty, fit in WRITE_PROPERTY_VALUE_BYTES and decode, or the
    // write is refused as out of range.
    if (data->application_data_len <= 0 || data->application_data_len > WRITE_PROPERTY_VALUE_BYTES ||
        bacapp_decode_application_data(data->application_data,
                                       static_cast<std::uint32_t>(data->application_data_len), &value) <= 0)
        return IOV_Write_Error(data, ERROR_CLASS_PROPERTY, ERROR_CODE_VALUE_OUT_OF_RANGE);
    // For writes the family handler goes first, the reverse of reads, so a family can override a
    // common property such as out-of-service.
    IOV_WriteResult result = write(head, record, data, value);
    if (result == IOV_WriteResult::NotHandled)
        result = IOV_Write_Property_Common(family, head, record, data, value);
    switch (result) {
    case IOV_WriteResult::Done: return true;
    case IOV_WriteResult::Failed: return false;
    case IOV_WriteResult::NotHandled: break;
    }
    return IOV_Write_Error(data, ERROR_CLASS_PROPERTY, ERROR_CODE_UNKNOWN_PROPERTY);
}

// Writes a present value that the caller has already converted to raw, with in_range set by the
// caller. An input accepts only a typed value, only while out of service, and only into slot 1.
bool IOV_Write_PresentValue(const IOV_Family& family, _a_value_object* head, BACNET_WRITE_PROPERTY_DATA* data,
                            const BACNET_APPLICATION_DATA_VALUE& value, std::uint8_t tag, std::uint32_t raw,
                            bool in_range)
{
    const std::uint32_t instance = data->object_instance;
    const auto denied = [&] { return IOV_Write_Error(data, ERROR_CLASS_PROPERTY, ERROR_CODE_WRITE_ACCESS_DENIED); };
    const auto out_of_range = [&] {
        return IOV_Write_Error(data, ERROR_CLASS_PROPERTY, ERROR_CODE_VALUE_OUT_OF_RANGE);
    };
    const _a_value_object* node = x_GetExistInstance(instance, head);
    if (!node)
        return IOV_Write_Error(data, ERROR_CLASS_OBJECT, ERROR_CODE_UNKNOWN_OBJECT);
    if (IOV_Role_Of(family, node) == IOV_Role::Input) {
        if (!IOV_Write_Tag_Ok(data, value, tag))
            return false;
        // A client may set an input only while the program does not feed it.
        if (!IOV_StatusFlag_Get(family, head, instance, STATUS_FLAG_OUT_OF_SERVICE))
            return denied();
        if (!in_range)
            return out_of_range();
        return IOV_PriorityArray_Set(family, head, instance, 1, raw) || denied();
    }
    // On a commandable object NULL relinquishes the slot by storing the empty marker, and any
    // other tag must equal tag.
    const bool is_null = value.tag == BACNET_APPLICATION_TAG_NULL;
    if (!is_null && !IOV_Write_Tag_Ok(data, value, tag))
        return false;
    const std::uint8_t priority = data->priority;
    // Priority 6 is reserved for minimum on/off times; it can only be relinquished.
    if (priority == 0 || priority > 16 || (priority == 6 && !is_null) || (!is_null && !in_range))
        return out_of_range();
    // For example, a write at priority 8 stores raw in slot 8. When the slot cannot be set,
    // write-access-denied is reported.
    return IOV_PriorityArray_Set(family, head, instance, priority, is_null ? family.value.empty : raw) || denied();
}
