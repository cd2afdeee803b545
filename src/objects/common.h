#pragma once

// Property machinery shared by every object family: property lists built from
// what the program bound, typed get/set of bound properties with one reaction
// to failure, the encodings of status flags, event state, event enable, acked
// transitions and stamps, the event-transition step and the acknowledgement.
//
// The families pass their own accessors in; nothing here knows a family.
// Missing node, record or binding: the device goes non-operational
// (Objects_System_Status_Set(4, true)) and the call returns its failure value.
// A failed memory access calls the family's fault reporter with
// cmmn_event_rwError. Static result buffers stay valid until the next call of
// the same helper; callers hold the object-model lock while they use them.

#include <cstddef>
#include <cstdint>

#include "codec/bacreq.h"
#include "codec/bac_codec.h"
#include "codec/bacenum.h"
#include "codec/bacstr.h"
#include "objects/bacnet_objects.h"

// Events fed to the families' reporting state machines.
enum cmmn_events : std::uint8_t {
    cmmn_event_none = 0,
    cmmn_event_rwError = 1,
    cmmn_event_rwOk = 2,
    cmmn_event_lowLimit = 3,
    cmmn_event_highLimit = 4,
    cmmn_event_inWindow = 5,
    cmmn_event_alarmValueMatch = 6,
    cmmn_event_alarmValueDontMatch = 7,
    cmmn_event_feedbackValueMatch = 8,
    cmmn_event_feedbackValueDontMatch = 9,
    cmmn_event_multiStateOutOfRange = 10,
    cmmn_event_multiStateWithinRange = 11,
    cmmn_event_configurationErrorON = 12,
    cmmn_event_configurationErrorOFF = 13,
};

// Reporting state (actual_state of the analog, binary and multi-state records).
enum cmmn_reporting_state : std::uint8_t {
    cmmn_state_normal = 0,
    cmmn_state_fault = 1,
    cmmn_state_lowLimit = 2,
    cmmn_state_highLimit = 3,
    cmmn_state_offNormal = 4,
};

// Packed stamps kept in program variables. Date: year-2000 (255 unspecified),
// month, day, weekday (1 Monday..7 Sunday) from the top byte down. Time: hour,
// minute, second, hundredths.
inline constexpr std::uint32_t CMMN_STAMP_UNSPECIFIED = 0xFFFFFFFFu;

// --- Family callbacks ----------------------------------------------------------
// Fault reporter: stores the event in the family's record (actual_event).
using CMMN_EventState_Set_t = int (*)(void* record, std::uint8_t event);
// Passes an access result (cmmn_event_*) to the object's reporter, except
// inside a CMMN_ReadScope: a client's read of a reporting object (analog,
// binary, multi-state) never changes its state.
int CMMN_Report(CMMN_EventState_Set_t reporter, void* record, std::uint8_t event);
// Held by the thread that serves such a read.
class CMMN_ReadScope {
public:
    CMMN_ReadScope();
    ~CMMN_ReadScope();
    CMMN_ReadScope(const CMMN_ReadScope&) = delete;
    CMMN_ReadScope& operator=(const CMMN_ReadScope&) = delete;
};
// Negative for a property the object does not have.
using CMMN_Check_Property_t = int (*)(_a_value_object* head, std::uint32_t instance, int property);
using CMMN_EventState_Get_t = BACNET_EVENT_STATE (*)(_a_value_object* head, std::uint32_t instance);
using CMMN_EventEnable_Get_t = bool (*)(_a_value_object* head, std::uint32_t instance, std::uint8_t transition);
using CMMN_EventDetectionEnable_Get_t = bool (*)(_a_value_object* head, std::uint32_t instance);
using CMMN_Stamp_Set_t = bool (*)(_a_value_object* head, std::uint32_t instance, std::uint8_t index,
                                  std::uint32_t stamp);
using CMMN_AckedTransitions_Set_t = bool (*)(_a_value_object* head, std::uint32_t instance,
                                             std::uint8_t transition, std::uint8_t acked);

// A family's constant lists and work buffers. Each work buffer holds the
// family's maximum plus the -1 terminator.
struct CMMN_FamilyLists {
    const int* required;
    const int* optional_all;
    int* optional_buffer;
    std::size_t optional_max;
    const int* proprietary_all;
    int* proprietary_buffer;
    std::size_t proprietary_max;
    CMMN_Check_Property_t check;
};

// --- Family list helpers -----------------------------------------------------------
void CMMN_Init(_a_value_object* head);   // empties the list
// Frees every object of the list and empties it: a type module's reset.
void CMMN_Reset(_a_value_object* head, std::uint32_t type);
unsigned CMMN_Count(_a_value_object* head);
std::uint32_t CMMN_Index_To_Instance(_a_value_object* head, unsigned index);   // 0 when none
bool CMMN_Valid_Instance(_a_value_object* head, std::uint32_t instance);
// Name from program memory, character set 0; false when the object or the read fails.
bool CMMN_Name_Get_Encoded(_a_value_object* head, std::uint32_t instance, BACNET_CHARACTER_STRING* name);
// Creates the node (x_CreateNewObject) with the creation mode and type and a
// zeroed type record of record_size bytes. Null when instance or mode is null,
// record_size is 0, the node cannot be created, or there is no memory for the
// record (the node is deleted again).
_a_value_object* CMMN_Create(_a_value_object* head, std::uint32_t name_address, std::uint32_t type,
                             std::uint32_t* instance, const std::uint32_t* mode, std::size_t record_size);

// --- Property lists ------------------------------------------------------------------
// Copies the entries of full for which check is not negative, at most maximum,
// then -1; returns buffer.
int* CMMN_GetProperties(_a_value_object* head, std::uint32_t instance, const int* full, int* buffer,
                        std::size_t maximum, CMMN_Check_Property_t check);
// Entries of property-list: the required list without object-identifier,
// object-name, object-type and property-list, then the built optional and
// proprietary lists.
unsigned CMMN_Property_Count(_a_value_object* head, std::uint32_t instance, const CMMN_FamilyLists& lists);

// Room for any object's property-list: a family's required list plus its
// optional and proprietary maxima (each family checks that it fits).
inline constexpr std::size_t CMMN_PROPERTY_LIST_MAX = 256;
// The whole property-list sequence built once: its encoders index it rather
// than rebuilding the lists for every entry.
struct CMMN_PropertyListIds {
    int ids[CMMN_PROPERTY_LIST_MAX];
    unsigned count;
};
void CMMN_Property_List_Build(_a_value_object* head, std::uint32_t instance, const CMMN_FamilyLists& lists,
                              CMMN_PropertyListIds* out);
// For a family's static check that its largest property-list fits.
template <std::size_t N>
constexpr bool CMMN_Property_List_Fits(const int (&)[N], std::size_t optional_max, std::size_t proprietary_max)
{
    return N - 1 + optional_max + proprietary_max <= CMMN_PROPERTY_LIST_MAX;
}
// Entry at 0-based index of that sequence; false past the end.
bool CMMN_Property_List_Identifier(_a_value_object* head, std::uint32_t instance, unsigned index, int* property,
                                   const CMMN_FamilyLists& lists);
// Required list unchanged and the two built lists; any output may be null.
void CMMN_Property_Lists(_a_value_object* head, std::uint32_t instance, const int** required,
                         const int** optional, const int** proprietary, const CMMN_FamilyLists& lists);

// --- Object access -------------------------------------------------------------------
void* CMMN_pSpecific_Get(_a_value_object* head, std::uint32_t instance);
std::uint64_t CMMN_mode_Get(_a_value_object* head, std::uint32_t instance);
// Shared static string; null when the object is missing or the read fails.
BACNET_CHARACTER_STRING* CMMN_ObjectName_Get(_a_value_object* head, std::uint32_t instance,
                                             CMMN_EventState_Set_t reporter);

// --- Typed property helpers ------------------------------------------------------
// Get: the value read; on a failed read the reporter gets event 1 and the
// result is what the read left (the default when it wrote nothing). Set: 1
// when written; 0 on failure (reporter called), and silently 0 for a ticket
// marked read-only. Writes use write mode 0.
bool CMMN_boolProperty_Get(void* record, std::uint32_t address, bool def, CMMN_EventState_Set_t reporter);
int CMMN_boolProperty_Set(void* record, std::uint32_t address, bool value, CMMN_EventState_Set_t reporter);
std::uint8_t CMMN_uint8Property_Get(void* record, std::uint32_t address, std::uint8_t def,
                                    CMMN_EventState_Set_t reporter);
int CMMN_uint8Property_Set(void* record, std::uint32_t address, std::uint8_t value, CMMN_EventState_Set_t reporter);
std::uint16_t CMMN_uint16Property_Get(void* record, std::uint32_t address, std::uint16_t def,
                                      CMMN_EventState_Set_t reporter);
int CMMN_uint16Property_Set(void* record, std::uint32_t address, std::uint16_t value,
                            CMMN_EventState_Set_t reporter);
std::uint32_t CMMN_uint32Property_Get(void* record, std::uint32_t address, std::uint32_t def,
                                      CMMN_EventState_Set_t reporter);
int CMMN_uint32Property_Set(void* record, std::uint32_t address, std::uint32_t value,
                            CMMN_EventState_Set_t reporter);
std::int32_t CMMN_int32Property_Get(void* record, std::uint32_t address, std::int32_t def,
                                    CMMN_EventState_Set_t reporter);
int CMMN_int32Property_Set(void* record, std::uint32_t address, std::int32_t value, CMMN_EventState_Set_t reporter);
float CMMN_floatProperty_Get(void* record, std::uint32_t address, float def, CMMN_EventState_Set_t reporter);
int CMMN_floatProperty_Set(void* record, std::uint32_t address, float value, CMMN_EventState_Set_t reporter);
// Shared static 128-byte buffer, or def on failure.
char* CMMN_stringProperty_Get(void* record, std::uint32_t address, char* def, CMMN_EventState_Set_t reporter);
int CMMN_stringProperty_Set(void* record, std::uint32_t address, const char* value, CMMN_EventState_Set_t reporter);

// --- Encodings -----------------------------------------------------------------------
// Index 0 in-alarm, 1 fault, 2 overridden, 3 out-of-service; any other false.
bool CMMN_StatusFlag_Decode(std::uint8_t index, bool in_alarm, bool fault, bool overridden, bool out_of_service);
// Reporting state -> BACnet event state (unknown states read as fault).
BACNET_EVENT_STATE CMMN_EventState_Decode(std::uint8_t actual_state);
// Bit `transition` of the event-enable byte; false above 2.
bool CMMN_EventEnable_Decode(std::uint8_t transition, std::uint8_t event_enable);
// True (acknowledged) when the bit is clear; a set bit means not acknowledged.
bool CMMN_AckedTransitions_Decode(std::uint8_t transition, std::uint8_t acked_transitions);
void CMMN_AckedTransitions_Encode(std::uint8_t transition, std::uint8_t acked, std::uint8_t* acked_transitions);
// Packed stamps -> BACnet date/time (0xFFFFFFFF reads as fully unspecified).
void CMMN_DateStamp_Decode(std::uint32_t stamp, BACNET_DATE* date);
void CMMN_TimeStamp_Decode(std::uint32_t stamp, BACNET_TIME* time);
// Both stamps of a transition as one date-time; a pair that is no date and
// time (a stamp never written, month or day 0) reads as fully unspecified.
void CMMN_Stamp_Decode(std::uint32_t date_stamp, std::uint32_t time_stamp, BACNET_DATE_TIME* date_time);

// --- Transition and acknowledgement --------------------------------------------------
// Called right after the family set the new reporting state; from_state is the
// event state before. Records the transition bit in the program's byte, and for
// an enabled transition stamps it; hands every transition to `notify` (notified
// tells whether it was enabled). 1 on success, 0 when nothing could be recorded.
// The dispatch is passed in by the family, which sits above it.
using CMMN_Notify_t = void (*)(_a_value_object* node, BACNET_EVENT_STATE from_state, BACNET_EVENT_STATE to_state,
                               std::uint8_t transition, bool notified);
int CMMN_Transition_Perform(_a_value_object* head, std::uint32_t instance, BACNET_EVENT_STATE from_state,
                            std::uint8_t transition, CMMN_EventState_Get_t event_state_get,
                            CMMN_EventState_Set_t reporter, CMMN_EventEnable_Get_t event_enable_get,
                            CMMN_EventDetectionEnable_Get_t event_detection_enable_get,
                            CMMN_Stamp_Set_t date_stamp_set, CMMN_Stamp_Set_t time_stamp_set,
                            CMMN_Notify_t notify = nullptr);
// Marks the acknowledged transition; 1 or -1. status is not written.
int CMMN_Ack_Function(_a_value_object* head, BACNET_ALARM_ACK_DATA* ack, BACNET_ERROR_CODE* status,
                      CMMN_AckedTransitions_Set_t acked_transitions_set);
