#pragma once

// Machinery shared by the commandable families (analog, binary, multi-state
// input/output/value): status flags, current command priority, the reporting
// state machine driven by a family table, proprietary parameters by property
// identifier, and the Read/Write-Property skeleton for the properties every
// such family has. A family describes itself once in an IOV_Family and keeps
// only what is its own (present-value type, limits, texts, states).
//
// All calls run under the object-model lock.

#include <cstdint>
#include <span>

#include "comm/bacapp.h"
#include "comm/bacenum.h"
#include "comm/rp.h"
#include "comm/wp.h"
#include "objects/bacnet_objects.h"
#include "objects/common.h"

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
inline constexpr int IOV_NOT_HANDLED = -100;

// Proprietary parameters: consecutive identifiers first..last map to
// consecutive entries of one record array from `index`.
enum class IOV_ParKind : std::uint8_t { Bool, Uint, Int, Real, String };
struct IOV_ParRange {
    std::uint16_t first;
    std::uint16_t last;
    IOV_ParKind kind;
    std::uint8_t index;
};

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

// A family's present-value type as it appears in the priority slots.
struct IOV_SlotOps {
    // True when the slot variable holds the family's null; ok := the read worked.
    bool (*empty)(void* record, std::uint32_t address, bool* ok);
    // Application-encodes the variable (NULL for an empty slot when null_if_empty).
    int (*encode)(std::uint8_t* apdu, void* record, std::uint32_t address, bool null_if_empty);
};

struct IOV_Family {
    IOV_Fields (*fields)(void* record);
    CMMN_EventState_Set_t reporter;   // the family's EventState_Set
    const CMMN_FamilyLists* lists;
    std::span<const IOV_ParRange> parameters;
    std::span<const IOV_FsmRow> fsm;
    IOV_SlotOps slots;
    // The family's transition step (CMMN_Transition_Perform with its accessors).
    int (*transition_perform)(_a_value_object* head, std::uint32_t instance, BACNET_EVENT_STATE from_state,
                              std::uint8_t transition);
};

// Record of an instance together with its field view; record null when missing.
struct IOV_Object {
    void* record;
    IOV_Fields f;
};
IOV_Object IOV_Object_Get(const IOV_Family& family, _a_value_object* head, std::uint32_t instance);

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

// --- Common do-init steps --------------------------------------------------------------------
// Empties the 16 slots through write_null, sets the
// first-start variable, and for outputs and values clamps the base priority
// into 1..16 (0 or above 16 become 16). Returns the base priority (16 for inputs).
std::uint8_t IOV_Do_Init_Common(const IOV_Family& family, void* record, bool commandable,
                                bool (*write_null)(void* record, std::uint32_t address));
// Clamps time-delay to IOV_TIME_DELAY_MAX, resets actual_event/actual_state and
// starts the delay timer.
void IOV_Do_Init_Reporting(const IOV_Family& family, void* record);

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
