#pragma once

// Multi-state input, output and value objects: everything the three types
// share. Values are u32 state numbers 1..N (N = number of states, 1..12); an
// empty priority slot holds 0. The per-type modules (msi, mso, msv) pass
// their list head in; the node's obj_type tells the type (13 MSI, 14 MSO,
// 19 MSV). Built on iov_common: only the multi-state parts (states, texts,
// alarm and feedback values, out-of-range and configuration-error detection)
// live here.

#include <cstdint>
#include <span>

#include "binding/registers.h"
#include "codec/bacreq.h"
#include "codec/bacenum.h"
#include "objects/bacnet_objects.h"
#include "objects/common.h"
#include "objects/iov_common.h"

inline constexpr std::uint32_t MS_IOV_EMPTY = 0;   // empty slot, also the failed-read value
inline constexpr std::uint32_t MS_IOV_STATES_MAX = 12;
inline constexpr std::size_t MS_IOV_OPTIONAL_MAX = 15;
inline constexpr std::size_t MS_IOV_PROPRIETARY_MAX = 40;   // the binary family's list and mapping
inline constexpr std::uint16_t MS_IOV_RELIABILITY_OUT_OF_RANGE = 25;   // multi-state-out-of-range
extern const int MS_IOV_Properties_Required[];
extern const int MS_IOV_Properties_Optional_All[];
extern const int* const MS_IOV_Properties_Proprietary_All;

// Remembered cause of a fault (OOR_CE_Condition).
enum MS_IOV_Condition : std::uint8_t {
    MS_IOV_COND_NONE = 0,              // read/write error
    MS_IOV_COND_OUT_OF_RANGE = 1,      // present value above N
    MS_IOV_COND_SLOT = 2,              // a priority slot above N (MSO, MSV)
    MS_IOV_COND_RELINQUISH = 4,        // relinquish-default 0 or above N (MSO, MSV)
    MS_IOV_COND_ALARM_VALUES = 8,      // an alarm value 0 or above N (MSI, MSV)
    MS_IOV_COND_FEEDBACK = 16,         // feedback value 0 or above N (MSO)
};

const IOV_Family& MS_IOV_Family();
_ms_iov_object_t* MS_IOV_Record(_a_value_object* head, std::uint32_t instance);

// Node with a zeroed record; null when the name cannot be read, the registry refuses or there is no memory.
_a_value_object* MS_IOV_Create(_a_value_object* head, std::uint32_t name_address, std::uint32_t type,
                              std::uint32_t* instance, const std::uint32_t* mode);

// --- Accessors (value on failure in the comment) --------------------------------------------
// Number of states N as stored (do-init keeps it in 1..12).
std::uint32_t MS_IOV_NumberOfStates_Get(_a_value_object* head, std::uint32_t instance);   // 1
bool MS_IOV_NumberOfStates_Set(_a_value_object* head, std::uint32_t instance, std::uint32_t value);
// Text of state 1..12; null for another state or a failed read.
char* MS_IOV_StateText_Get(_a_value_object* head, std::uint32_t instance, std::uint32_t state);
bool MS_IOV_StateText_Set(_a_value_object* head, std::uint32_t instance, std::uint32_t state, const char* text);
// Alarm value at position 1..12; 0 for another position or a failed read.
std::uint32_t MS_IOV_AlarmValues_Get(_a_value_object* head, std::uint32_t instance, std::uint32_t position);
bool MS_IOV_AlarmValues_Set(_a_value_object* head, std::uint32_t instance, std::uint32_t position,
                            std::uint32_t value);
std::uint32_t MS_IOV_FeedbackValue_Get(_a_value_object* head, std::uint32_t instance);   // 0
bool MS_IOV_FeedbackValue_Set(_a_value_object* head, std::uint32_t instance, std::uint32_t value);
std::uint32_t MS_IOV_RelinquishDefault_Get(_a_value_object* head, std::uint32_t instance);   // 0
bool MS_IOV_RelinquishDefault_Set(_a_value_object* head, std::uint32_t instance, std::uint32_t value);
// Slot 1..16; 0 for an empty slot, another slot or a failed read.
std::uint32_t MS_IOV_PriorityArray_Get(_a_value_object* head, std::uint32_t instance, std::uint8_t slot);
bool MS_IOV_PriorityArray_Set(_a_value_object* head, std::uint32_t instance, std::uint8_t slot,
                              std::uint32_t value);
BACNET_EVENT_STATE MS_IOV_EventState_Get(_a_value_object* head, std::uint32_t instance);
int MS_IOV_EventState_Set(void* record, std::uint8_t event);   // the family's fault reporter
// Transition step and acknowledgement of the family.
using MS_IOV_Bound = IOV_Bound<MS_IOV_Family>;

std::uint8_t MS_IOV_propParBool_To_parBoolIndex(int property);   // 255 when unmapped
std::uint8_t MS_IOV_propParUint_To_parUintIndex(int property);
std::uint8_t MS_IOV_propParInt_To_parIntIndex(int property);
std::uint8_t MS_IOV_propParReal_To_parRealIndex(int property);
std::uint8_t MS_IOV_propParString_To_parStringIndex(int property);

// --- Property lists -----------------------------------------------------------------------------
int MS_IOV_Check_Property(_a_value_object* head, std::uint32_t instance, int property);
unsigned MS_IOV_Property_Count(_a_value_object* head, std::uint32_t instance);
void MS_IOV_Property_Lists(_a_value_object* head, std::uint32_t instance, const int** required, const int** optional,
                          const int** proprietary);

// --- Services -------------------------------------------------------------------------------------
int MS_IOV_Read_Property(_a_value_object* head, BACNET_READ_PROPERTY_DATA* data);
bool MS_IOV_Write_Property(_a_value_object* head, BACNET_WRITE_PROPERTY_DATA* data);

// --- Present value and cyclic logic -------------------------------------------------------------
// The present value; for an MSO out of service the commanded value; 0 when
// the read fails (event 1).
std::uint32_t MS_IOV_PresentValue_Get(_a_value_object* head, std::uint32_t instance);
// Drives the variable (write mode 1 with flag, else 2).
bool MS_IOV_actuatePresentValue(_a_value_object* head, std::uint32_t instance, std::uint32_t value, bool flag);
// Ticket write callback: ignored while out of service, else the slot is written.
bool MS_IOV_PresentValue_Write(_a_value_object* head, std::uint32_t instance, std::uint32_t value,
                               std::uint8_t slot);
void MS_IOV_Do_Init(_a_value_object* head, _a_value_object* node);
void MS_IOV_Do_Run(_a_value_object* head, _a_value_object* node);
// Out-of-range, configuration-error and alarm/feedback detection, run at the
// end of every do-run. In fault with a remembered condition it looks only for
// the end of that condition.
void MS_IOV_OOR_CE_AFV(_a_value_object* head, _a_value_object* node);
