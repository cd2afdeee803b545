#pragma once

// Machinery shared by the commandable families (analog, binary, multi-state
// input/output/value): status flags, current command priority, the reporting
// state machine driven by a family table, proprietary parameters by property
// identifier, and the Read/Write-Property skeleton for the properties every
// such family has. A family describes itself once in an IOV_Family and keeps
// only what is its own (present-value type, limits, texts, states).
//
// All calls run under the object-model lock.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "codec/bac_codec.h"
#include "codec/bacapp.h"
#include "codec/bacenum.h"
#include "codec/bacreq.h"
#include "objects/bacnet_objects.h"
#include "objects/common.h"
#include "objects/objects.h"

class bac_writer;   // codec/bac_writer.h

// The bound fields every commandable record has, as binding addresses, and
// the three unbound ones the family logic updates.
struct IOV_Fields {
    std::uint32_t pFirstStart;
    std::uint32_t pBasePriority;
    std::uint32_t pPresentValue;
    std::uint32_t pInAlarm;
    std::uint32_t pFault;
    std::uint32_t pOverridden;
    std::uint32_t pOutOfService;
    std::uint32_t pDescription;
    std::uint32_t pEventEnable;
    std::uint32_t pTimeDelay;
    std::uint32_t pNotifyType;
    std::uint32_t pEventDetectionEnable;
    std::uint32_t pNotificationClass;
    std::uint32_t pRelinquishDefault;
    std::uint32_t pReliability;
    std::uint32_t pAckedTransitions;
    std::span<const std::uint32_t> pEventDateStamp;
    std::span<const std::uint32_t> pEventTimeStamp;
    std::span<const std::uint32_t> pPriorityArray;
    std::span<const std::uint32_t> pParBool;
    std::span<const std::uint32_t> pParUint;
    std::span<const std::uint32_t> pParInt;
    std::span<const std::uint32_t> pParReal;
    std::span<const std::uint32_t> pParString;
    std::uint8_t* actual_event;
    std::uint8_t* actual_state;
    std::uint32_t* Timer;
};

// The three records share these field names, so one template views them all.
template <typename Record>
IOV_Fields IOV_FieldsOf(Record* r)
{
    return IOV_Fields{r->pFirstStart,       r->pBasePriority,        r->pPresentValue,     r->pInAlarm,
                      r->pFault,            r->pOverridden,          r->pOutOfService,     r->pDescription,
                      r->pEventEnable,      r->pTimeDelay,           r->pNotifyType,       r->pEventDetectionEnable,
                      r->pNotificationClass, r->pRelinquishDefault,  r->pReliability,      r->pAckedTransitions,
                      r->pEventDateStamp,   r->pEventTimeStamp,      r->pPriorityArray,    r->pParBool,
                      r->pParUint,          r->pParInt,              r->pParReal,          r->pParString,
                      &r->actual_event,     &r->actual_state,        &r->Timer};
}

inline constexpr std::uint32_t IOV_NOT_BOUND = 0xFFFFFFFFu;   // property not provided by the program
inline constexpr std::uint8_t IOV_NO_INDEX = 255;             // unmapped proprietary identifier
inline constexpr std::uint32_t IOV_TIME_DELAY_MAX = 4294967;  // seconds; x1000 still fits 32 bits
// Read skeleton result for a property the family must answer itself.
inline constexpr int IOV_NOT_HANDLED = OBJECT_NOT_HANDLED;

inline constexpr bool IOV_Is_Bound(std::uint32_t address) { return address != IOV_NOT_BOUND; }
// Presence of a property by its binding: 0 present, -1 absent.
inline constexpr int IOV_Presence(std::uint32_t address) { return IOV_Is_Bound(address) ? 0 : -1; }

// Proprietary parameters: consecutive identifiers first..last map to
// consecutive entries of one record array from `index`.
enum class IOV_ParKind : std::uint8_t { Bool, Uint, Int, Real, String };
struct IOV_ParRange {
    std::uint16_t first;
    std::uint16_t last;
    IOV_ParKind kind;
    std::uint8_t index;
};

// The proprietary property list of a family: every identifier of its ranges in
// table order, then -1.
template <std::size_t N>
constexpr std::array<int, N + 1> IOV_Proprietary_List(std::span<const IOV_ParRange> ranges)
{
    std::array<int, N + 1> list{};
    std::size_t n = 0;
    for (const IOV_ParRange& r : ranges)
        for (int p = r.first; p <= r.last; ++p)
            list[n++] = p;
    list[n] = -1;
    return list;
}

// One row of a family's reporting state machine: in `state`, `event` leads to
// `next` (when `delayed`, only once the time delay has elapsed), sets the
// reliability when `reliability` is not negative and performs `transition`.
struct IOV_FsmRow {
    std::uint8_t state;
    std::uint8_t event;
    bool delayed;
    std::uint8_t next;
    int reliability;
    std::uint8_t transition;
};

// A family's present value as a raw 32-bit number (state number, byte or
// REAL bits), for the steps written once for every family: priority slots,
// actuation, do-init and do-run.
struct IOV_ValueOps {
    std::uint32_t empty;   // what an empty priority slot holds
    // Memory access to one value variable; 1 when done.
    int (*read)(std::uint32_t address, std::uint32_t* value);
    int (*write)(std::uint32_t address, std::uint32_t value, std::uint8_t mode);
    // Application-encodes a value (REAL, enumerated or unsigned).
    int (*encode)(std::uint8_t* apdu, std::uint32_t value);
    // What do-init copies into the slots; null: the variable as stored.
    std::uint32_t (*present_value)(_a_value_object* head, std::uint32_t instance);
    // Drives the present-value variable (e.g. with polarity); null: IOV_actuatePresentValue.
    bool (*actuate)(_a_value_object* head, std::uint32_t instance, std::uint32_t value, bool flag);
};

// The type's role in its family; the object-type table gives it per type.
enum class IOV_Role : std::uint8_t { Input, Output, Value };

// How COV reports the present value: a REAL once it has moved by the COV
// increment, a state on every change.
enum class IOV_CovKind : std::uint8_t { Increment, EveryChange };

struct IOV_Family {
    IOV_Fields (*fields)(void* record);
    CMMN_EventState_Set_t reporter;   // the family's EventState_Set
    const CMMN_FamilyLists* lists;
    std::span<const IOV_ParRange> parameters;
    std::span<const IOV_FsmRow> fsm;
    // The family's transition step (CMMN_Transition_Perform with its accessors).
    int (*transition_perform)(_a_value_object* head, std::uint32_t instance, BACNET_EVENT_STATE from_state,
                              std::uint8_t transition);
    IOV_ValueOps value;
    // Acknowledge-Alarm of an instance (the family's CMMN_Ack_Function).
    int (*acknowledge)(_a_value_object* head, BACNET_ALARM_ACK_DATA* ack, BACNET_ERROR_CODE* status);
    // The present value as the control program reads it (register window).
    bool (*present_value)(_a_value_object* head, std::uint32_t instance, object_present_value* out);
    // Event type and values of a notification of the transition from -> to;
    // the status flags are read by the dispatch.
    void (*notification_parameters)(_a_value_object* head, std::uint32_t instance, BACNET_EVENT_STATE from,
                                    BACNET_EVENT_STATE to, const BACNET_BIT_STRING& flags,
                                    BACNET_EVENT_NOTIFICATION_DATA* data);
    IOV_CovKind cov;
    std::uint8_t application_tag;   // of the present value (import/export asks peers for it)
    // Where a transition goes to be notified (the notification dispatch).
    CMMN_Notify_t notify;
    // Family properties that answer an array index besides the common three; may be null.
    bool (*is_array)(int property) = nullptr;
};

// Record of an instance together with its field view; record null when missing.
struct IOV_Object {
    void* record;
    IOV_Fields f;
};
IOV_Object IOV_Object_Get(const IOV_Family& family, _a_value_object* head, std::uint32_t instance);
// Same for a node in hand (object passes): no lookup.
IOV_Object IOV_Object_Of(const IOV_Family& family, const _a_value_object* node);

// --- Status -------------------------------------------------------------------------
bool IOV_StatusFlag_Get(const IOV_Family& family, _a_value_object* head, std::uint32_t instance,
                        std::uint8_t index);
// Writes 1 for value 1 and 0 otherwise; 1 when written.
int IOV_Flag_Write(const IOV_Family& family, void* record, std::uint32_t address, std::uint8_t value);
BACNET_EVENT_STATE IOV_EventState_Get(const IOV_Family& family, _a_value_object* head, std::uint32_t instance);
// Stores the event in actual_event.
int IOV_EventState_Set(const IOV_Family& family, void* record, std::uint8_t event);
// Lowest slot 1..16 that is not empty; 0 when all are (and, non-operational,
// when a slot binding is missing).
std::uint8_t IOV_CurrentCommandPriority_Get(const IOV_Family& family, _a_value_object* head,
                                            std::uint32_t instance);
// in-alarm := event state != normal, fault := reliability != 0, overridden :=
// quality bit 7 of a ticket-bound present value; each written only on change.
void IOV_Flag_IN_ALARM(const IOV_Family& family, _a_value_object* head, _a_value_object* node);
void IOV_Flag_FAULT(const IOV_Family& family, _a_value_object* head, _a_value_object* node);
void IOV_Flag_OVERRIDDEN(const IOV_Family& family, _a_value_object* head, _a_value_object* node);

// --- Reporting state machine -------------------------------------------------------------
// With detection disabled: normal, reliability 0, all acknowledged, stamps
// unspecified. Otherwise the family's table for actual_state/actual_event.
void IOV_FSM(const IOV_Family& family, _a_value_object* head, _a_value_object* node);
// Timer := now.
void IOV_Timer_Restart(const IOV_Fields& f);
// Timer moved back by the time delay, so the next delayed step is immediate.
void IOV_Timer_BackDate(const IOV_Family& family, void* record, const IOV_Fields& f);

// --- Proprietary parameters -------------------------------------------------------------------
// Index in the record array of that kind, IOV_NO_INDEX when unmapped.
std::uint8_t IOV_ParIndex(const IOV_Family& family, int property, IOV_ParKind kind);
// Kind of a mapped identifier; false when unmapped.
bool IOV_ParKind_Of(const IOV_Family& family, int property, IOV_ParKind* kind);
// Binding address of a mapped parameter; 0 when unmapped (any access then fails quietly).
std::uint32_t IOV_ParAddress(const IOV_Family& family, const IOV_Fields& f, int property, IOV_ParKind kind);

// --- Read/Write-Property skeleton ---------------------------------------------------------------
// Answers unknown-property for what the family's check leaves out (also a
// property the program did not bind) and property-is-not-an-array for an
// index on a scalar. Then encodes the properties common to the commandable
// families into apdu (at least MAX_APDU + 64 bytes): the identity, status, event, description,
// reliability, notification, acked transitions, detection, command
// priority, priority array, time stamps, property list and proprietary
// parameters. IOV_NOT_HANDLED for a property the family encodes itself;
// negative with the error set on failure.
int IOV_Read_Property_Common(const IOV_Family& family, _a_value_object* head, void* record,
                             BACNET_READ_PROPERTY_DATA* data, std::uint8_t* apdu);
// Writer for a value encoded into the skeleton's scratch buffer apdu, held to
// what the reply can carry (the request's buffer, at most 1475 bytes), so an
// array or list that grows too long ends as the abort instead of a longer copy.
bac_writer IOV_Reply_Writer(const BACNET_READ_PROPERTY_DATA* data, std::uint8_t* apdu);
// A character string; null encodes as empty.
int IOV_Encode_Text(std::uint8_t* apdu, const char* text);
int IOV_Encode_Text(bac_writer& w, const char* text);
// Copies an encoded reply into the request's buffer; -2 (abort
// segmentation-not-supported) when it is longer than the buffer or 1475 bytes.
int IOV_Read_Property_Reply(BACNET_READ_PROPERTY_DATA* data, const std::uint8_t* apdu, int length);
// Property answers an array index (priority-array, event-time-stamps, property-list).
bool IOV_Is_Array_Property(int property);

// Write result of the skeleton: written, refused with the error set, or left to the family.
enum class IOV_WriteResult : std::uint8_t { Done, Failed, NotHandled };
IOV_WriteResult IOV_Write_Property_Common(const IOV_Family& family, _a_value_object* head, void* record,
                                          BACNET_WRITE_PROPERTY_DATA* data,
                                          const BACNET_APPLICATION_DATA_VALUE& value);
// Sets the error of a write and returns false.
bool IOV_Write_Error(BACNET_WRITE_PROPERTY_DATA* data, BACNET_ERROR_CLASS error_class, BACNET_ERROR_CODE code);
// False with invalid-data-type unless the value carries `tag`.
bool IOV_Write_Tag_Ok(BACNET_WRITE_PROPERTY_DATA* data, const BACNET_APPLICATION_DATA_VALUE& value,
                      std::uint8_t tag);

// --- Raw value steps ----------------------------------------------------------------------------
// Role of a node by its type's row; Value for a type outside the families.
IOV_Role IOV_Role_Of(const IOV_Family& family, const _a_value_object* node);
// Role of an instance; Input when it does not exist.
IOV_Role IOV_Role_At(const IOV_Family& family, _a_value_object* head, std::uint32_t instance);
// Node with a zeroed record of record_size bytes, old_trans_mask 4, type and
// creation mode; null when the name cannot be read, the registry refuses or
// there is no memory.
_a_value_object* IOV_Create(_a_value_object* head, std::uint32_t name_address, std::uint32_t type,
                            std::uint32_t* instance, const std::uint32_t* mode, std::size_t record_size);
// A value variable: `empty` and the reporter's event 1 when the read fails
// (non-operational for a null binding); ok tells which.
std::uint32_t IOV_Value_Get(const IOV_Family& family, void* record, std::uint32_t address, bool* ok = nullptr);
// Write mode 0; false (silently) for a read-only ticket, false with event 1 when the write fails.
bool IOV_Value_Set(const IOV_Family& family, void* record, std::uint32_t address, std::uint32_t value);
// Reads the present-value variable; event 1 on a failed read, 2 on a good
// read while in fault; non-operational unless the creation mode is 2.
std::uint32_t IOV_PresentValue_Read(const IOV_Family& family, _a_value_object* head, std::uint32_t instance);
// The present value as BACnet sees it before the family's own rules: for an
// output out of service (which is not driven) the value of the current
// command priority, or the relinquish-default when no slot is set; otherwise
// IOV_PresentValue_Read. `empty` for a missing record.
std::uint32_t IOV_PresentValue_Get(const IOV_Family& family, _a_value_object* head, std::uint32_t instance);
// Slot 1..16; `empty` for another slot or a failed read.
std::uint32_t IOV_PriorityArray_Get(const IOV_Family& family, _a_value_object* head, std::uint32_t instance,
                                    std::uint8_t slot);
bool IOV_PriorityArray_Set(const IOV_Family& family, _a_value_object* head, std::uint32_t instance,
                           std::uint8_t slot, std::uint32_t value);
// Writes the present-value variable with write mode 1 (flag) or 2; false when
// overridden or bound to a read-only ticket.
bool IOV_actuatePresentValue(const IOV_Family& family, _a_value_object* head, std::uint32_t instance,
                             std::uint32_t value, bool flag);
// Called with every actuation write before it is made (null: none). Lets a
// test see the write mode, which only a ticket's I/O side would otherwise observe.
using IOV_Actuation_Observer_t = void (*)(std::uint32_t address, std::uint32_t value, std::uint8_t mode);
void IOV_Set_Actuation_Observer(IOV_Actuation_Observer_t observer);
// Ticket write callback: ignored (success) while out of service, else the slot is written.
bool IOV_PresentValue_Write(const IOV_Family& family, _a_value_object* head, std::uint32_t instance,
                            std::uint32_t value, std::uint8_t slot);
// True when no read of this pass failed (actual_event none or read/write ok).
bool IOV_Reads_Ok(const IOV_Fields& f);
// Actuation by role: an input drives slot 16 (as B) and copies it into slot
// 1, or out of service drives slot 1 (as A); an output or value drives the
// relinquish-default as A when no slot is set, else the commanding slot, as A
// above the base priority (or out of service, for a value) and as B at or
// below it; an output is not driven while out of service. A value without a
// relinquish-default has no priority array and is left to the program.
void IOV_Actuate(const IOV_Family& family, _a_value_object* head, _a_value_object* node);
// Do-init: slots emptied, first start, base priority clamped into 1..16 (0
// or above 16 become 16; outputs and values), the present value copied into
// slots 1 and 16 (input) or the base-priority slot, reporting reset (state
// normal, no event, delay timer started, time-delay at most IOV_TIME_DELAY_MAX).
void IOV_Do_Init_Values(const IOV_Family& family, _a_value_object* head, _a_value_object* node);
// Do-run: `before_fsm` (may be null), the reporting state machine, actuation,
// status flags, then the family's detection.
using IOV_Step_t = void (*)(_a_value_object* head, _a_value_object* node);
void IOV_Do_Run(const IOV_Family& family, _a_value_object* head, _a_value_object* node, IOV_Step_t before_fsm,
                IOV_Step_t detect);

// Change-of-state notification parameters: the new state under `tag`
// (binary value or unsigned) and the status flags.
void IOV_Change_Of_State(BACNET_EVENT_NOTIFICATION_DATA* data, const BACNET_BIT_STRING& flags, std::uint8_t tag,
                         std::uint32_t value);

// The present-value and notification columns of a family whose present value
// is a state number (binary, multi-state): Get reads it, Kind says how the
// program receives it, Tag is its change-of-state choice.
template <auto Get, object_present_value::Kind Kind, std::uint8_t Tag>
struct IOV_StateColumns {
    static bool present_value(_a_value_object* head, std::uint32_t instance, object_present_value* out)
    {
        if (!out || !CMMN_Valid_Instance(head, instance))
            return false;
        *out = {Kind, 0.0f, Get(head, instance)};
        return true;
    }
    static void notification_parameters(_a_value_object* head, std::uint32_t instance, BACNET_EVENT_STATE,
                                        BACNET_EVENT_STATE, const BACNET_BIT_STRING& flags,
                                        BACNET_EVENT_NOTIFICATION_DATA* data)
    {
        IOV_Change_Of_State(data, flags, Tag, Get(head, instance));
    }
};

// The end of an alarm-value (match: the present value is an alarm value) or
// feedback-value (match: the present value follows its command) detection:
// in normal state a match (alarm) or a mismatch (feedback) raises the
// off-normal event, in off-normal state the opposite raises the way back;
// otherwise the delay timer restarts.
void IOV_AlarmFeedback_Event(const IOV_Fields& f, bool feedback, bool match);

// Accessors by field, for the callbacks of the transition step and the notification dispatch.
bool IOV_EventEnable_Get(const IOV_Family& family, _a_value_object* head, std::uint32_t instance,
                         std::uint8_t transition);
bool IOV_EventDetectionEnable_Get(const IOV_Family& family, _a_value_object* head, std::uint32_t instance);
// index 0..2; date stamp when `date`, else time stamp.
bool IOV_Stamp_Set(const IOV_Family& family, _a_value_object* head, std::uint32_t instance, std::uint8_t index,
                   std::uint32_t stamp, bool date);
bool IOV_AckedTransitions_Set(const IOV_Family& family, _a_value_object* head, std::uint32_t instance,
                              std::uint8_t transition, std::uint8_t acked);
std::uint32_t IOV_NotificationClass_Get(const IOV_Family& family, _a_value_object* head, std::uint32_t instance);
std::uint8_t IOV_NotifyType_Get(const IOV_Family& family, _a_value_object* head, std::uint32_t instance);
// The family-bound callbacks of the transition step and of the
// acknowledgement, for the family that F returns.
template <const IOV_Family& (*F)()>
struct IOV_Bound {
    static BACNET_EVENT_STATE EventState_Get(_a_value_object* head, std::uint32_t instance)
    {
        return IOV_EventState_Get(F(), head, instance);
    }
    static bool EventEnable_Get(_a_value_object* head, std::uint32_t instance, std::uint8_t transition)
    {
        return IOV_EventEnable_Get(F(), head, instance, transition);
    }
    static bool EventDetectionEnable_Get(_a_value_object* head, std::uint32_t instance)
    {
        return IOV_EventDetectionEnable_Get(F(), head, instance);
    }
    static bool DateStamp_Set(_a_value_object* head, std::uint32_t instance, std::uint8_t index, std::uint32_t stamp)
    {
        return IOV_Stamp_Set(F(), head, instance, index, stamp, true);
    }
    static bool TimeStamp_Set(_a_value_object* head, std::uint32_t instance, std::uint8_t index, std::uint32_t stamp)
    {
        return IOV_Stamp_Set(F(), head, instance, index, stamp, false);
    }
    static bool AckedTransitions_Set(_a_value_object* head, std::uint32_t instance, std::uint8_t transition,
                                     std::uint8_t acked)
    {
        return IOV_AckedTransitions_Set(F(), head, instance, transition, acked);
    }
    static int Transition_Perform(_a_value_object* head, std::uint32_t instance, BACNET_EVENT_STATE from_state,
                                  std::uint8_t transition)
    {
        return CMMN_Transition_Perform(head, instance, from_state, transition, EventState_Get, F().reporter,
                                       EventEnable_Get, EventDetectionEnable_Get, DateStamp_Set, TimeStamp_Set,
                                       F().notify);
    }
    static int Ack_Function(_a_value_object* head, BACNET_ALARM_ACK_DATA* ack, BACNET_ERROR_CODE* status)
    {
        return CMMN_Ack_Function(head, ack, status, AckedTransitions_Set);
    }
};

// Presence of the properties every such family has: identity, status,
// command (by role), reporting and proprietary ones by binding. -1 absent, 0
// present, IOV_NOT_HANDLED for a property the family decides.
int IOV_Check_Property_Common(const IOV_Family& family, _a_value_object* head, std::uint32_t instance,
                              int property);

// Read/Write-Property services around the skeleton. The family's callback
// encodes (or writes) what the skeleton leaves to it; IOV_NOT_HANDLED (or
// NotHandled) makes the property unknown.
using IOV_Read_Family_t = int (*)(_a_value_object* head, void* record, BACNET_READ_PROPERTY_DATA* data,
                                  std::uint8_t* apdu);
int IOV_Read_Property(const IOV_Family& family, _a_value_object* head, BACNET_READ_PROPERTY_DATA* data,
                      IOV_Read_Family_t encode);
using IOV_Write_Family_t = IOV_WriteResult (*)(_a_value_object* head, void* record,
                                               BACNET_WRITE_PROPERTY_DATA* data,
                                               const BACNET_APPLICATION_DATA_VALUE& value);
bool IOV_Write_Property(const IOV_Family& family, _a_value_object* head, BACNET_WRITE_PROPERTY_DATA* data,
                        IOV_Write_Family_t write);
// Present-value write of every role: an input only while out of service
// (into slot 1); an output or value at the request's priority (0, above 16,
// or 6 with a value: value-out-of-range), NULL emptying the slot. `tag` is the
// family's value tag; a value outside the family's range (in_range false)
// gives value-out-of-range.
bool IOV_Write_PresentValue(const IOV_Family& family, _a_value_object* head, BACNET_WRITE_PROPERTY_DATA* data,
                            const BACNET_APPLICATION_DATA_VALUE& value, std::uint8_t tag, std::uint32_t raw,
                            bool in_range);
// Done/Failed of a bool result.
IOV_WriteResult IOV_Write_Result(bool ok);
