#pragma once

// Binary input, output and value objects: everything the three types share.
// Values are bytes, 0 inactive and 1 active; an empty priority slot holds
// 255. The per-type modules (bi, bo, bv) pass their list head in; the node's
// obj_type tells the type (3 BI, 4 BO, 5 BV). Built on iov_common: only the
// binary parts (polarity, texts, alarm/feedback value, detection) live here.

#include <cstdint>
#include <span>

#include "binding/registers.h"
#include "codec/bacreq.h"
#include "codec/bacenum.h"
#include "objects/bacnet_objects.h"
#include "objects/common.h"
#include "objects/iov_common.h"

inline constexpr std::uint8_t B_IOV_EMPTY = 255;   // empty slot, also the failed-read value
inline constexpr std::size_t B_IOV_OPTIONAL_MAX = 17;
inline constexpr std::size_t B_IOV_PROPRIETARY_MAX = 40;
extern const int B_IOV_Properties_Required[];
extern const int B_IOV_Properties_Optional_All[];
extern const int* const B_IOV_Properties_Proprietary_All;   // 40 entries and -1
// Proprietary identifier -> record array and index (shared with the multi-state family).
inline constexpr IOV_ParRange B_IOV_ParameterRanges[] = {
    {512, 512, IOV_ParKind::Bool, 0},   {600, 602, IOV_ParKind::Bool, 1},   {519, 527, IOV_ParKind::Uint, 0},
    {620, 624, IOV_ParKind::Uint, 9},   {625, 626, IOV_ParKind::Int, 0},    {513, 513, IOV_ParKind::Real, 0},
    {528, 536, IOV_ParKind::Real, 1},   {538, 543, IOV_ParKind::Real, 10},  {514, 514, IOV_ParKind::String, 0},
    {516, 516, IOV_ParKind::String, 1}, {610, 611, IOV_ParKind::String, 2},
};
std::span<const IOV_ParRange> B_IOV_Parameters();

const IOV_Family& B_IOV_Family();
_b_iov_object_t* B_IOV_Record(_a_value_object* head, std::uint32_t instance);

// Node with a zeroed record; null when the name cannot be read, the registry refuses or there is no memory.
_a_value_object* B_IOV_Create(_a_value_object* head, std::uint32_t name_address, std::uint32_t type,
                              std::uint32_t* instance, const std::uint32_t* mode);

// --- Accessors (value on failure in the comment) --------------------------------------------
std::uint8_t B_IOV_Polarity_Get(_a_value_object* head, std::uint32_t instance);   // 0
bool B_IOV_Polarity_Set(_a_value_object* head, std::uint32_t instance, std::uint8_t value);
char* B_IOV_ActiveText_Get(_a_value_object* head, std::uint32_t instance);        // null
bool B_IOV_ActiveText_Set(_a_value_object* head, std::uint32_t instance, const char* text);
char* B_IOV_InactiveText_Get(_a_value_object* head, std::uint32_t instance);      // null
bool B_IOV_InactiveText_Set(_a_value_object* head, std::uint32_t instance, const char* text);
// Alarm-value of BI and BV, feedback-value of BO.
std::uint8_t B_IOV_AlarmFeedback_Value_Get(_a_value_object* head, std::uint32_t instance);   // 255
bool B_IOV_AlarmFeedback_Value_Set(_a_value_object* head, std::uint32_t instance, std::uint8_t value);
std::uint8_t B_IOV_RelinquishDefault_Get(_a_value_object* head, std::uint32_t instance);     // 255
bool B_IOV_RelinquishDefault_Set(_a_value_object* head, std::uint32_t instance, std::uint8_t value);
// Slot 1..16; 255 for an empty slot, another slot or a failed read.
std::uint8_t B_IOV_PriorityArray_Get(_a_value_object* head, std::uint32_t instance, std::uint8_t slot);
bool B_IOV_PriorityArray_Set(_a_value_object* head, std::uint32_t instance, std::uint8_t slot, std::uint8_t value);
BACNET_EVENT_STATE B_IOV_EventState_Get(_a_value_object* head, std::uint32_t instance);
int B_IOV_EventState_Set(void* record, std::uint8_t event);   // the family's fault reporter
// Transition step and acknowledgement of the family.
using B_IOV_Bound = IOV_Bound<B_IOV_Family>;

std::uint8_t B_IOV_propParBool_To_parBoolIndex(int property);   // 255 when unmapped
std::uint8_t B_IOV_propParUint_To_parUintIndex(int property);
std::uint8_t B_IOV_propParInt_To_parIntIndex(int property);
std::uint8_t B_IOV_propParReal_To_parRealIndex(int property);
std::uint8_t B_IOV_propParString_To_parStringIndex(int property);

// --- Property lists -----------------------------------------------------------------------------
int B_IOV_Check_Property(_a_value_object* head, std::uint32_t instance, int property);
unsigned B_IOV_Property_Count(_a_value_object* head, std::uint32_t instance);
void B_IOV_Property_Lists(_a_value_object* head, std::uint32_t instance, const int** required, const int** optional,
                          const int** proprietary);

// --- Services -------------------------------------------------------------------------------------
int B_IOV_Read_Property(_a_value_object* head, BACNET_READ_PROPERTY_DATA* data);
bool B_IOV_Write_Property(_a_value_object* head, BACNET_WRITE_PROPERTY_DATA* data);

// --- Present value and cyclic logic -------------------------------------------------------------
// The present value as BACnet sees it: inverted under reverse polarity (BI,
// BO) while in service; for a BO out of service the commanded value; 255
// when the read fails (event 1).
std::uint8_t B_IOV_PresentValue_Get(_a_value_object* head, std::uint32_t instance);
// Drives the variable (write mode 1 with flag, else 2), inverted under reverse polarity while in service.
bool B_IOV_actuatePresentValue(_a_value_object* head, std::uint32_t instance, std::uint8_t value, bool flag);
// Ticket write callback: ignored while out of service, else the slot is written.
bool B_IOV_PresentValue_Write(_a_value_object* head, std::uint32_t instance, std::uint8_t value, std::uint8_t slot);
void B_IOV_Do_Init(_a_value_object* head, _a_value_object* node);
void B_IOV_Do_Run(_a_value_object* head, _a_value_object* node);
// Alarm (BI, BV) or feedback (BO) detection; skipped while in fault.
void B_IOV_AFV(_a_value_object* head, _a_value_object* node);
