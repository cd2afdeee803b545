#pragma once

// Analog input, output and value objects: everything the three types share.
// The per-type modules (ai, ao, av) pass their list head in; the node's
// obj_type tells the type: 0 AI, 1 AO, 2 AV. Built on iov_common: only the
// analog parts (REAL values, units, limits and deadband, limit detection)
// live here. Accessors return the value in the comment on failure.

#include <cstdint>

#include "binding/registers.h"
#include "codec/bacreq.h"
#include "codec/bacenum.h"
#include "codec/bacstr.h"
#include "objects/bacnet_objects.h"
#include "objects/common.h"
#include "objects/iov_common.h"
#include "objects/property_list.h"

// The null REAL: a priority slot holding this bit pattern is empty.
inline constexpr std::uint32_t A_IOV_NULL_PATTERN = 0xFFFFFFFFu;
float toNaNNull();
bool A_IOV_IsNull(float value);

inline constexpr std::size_t A_IOV_OPTIONAL_MAX = 20;
inline constexpr std::size_t A_IOV_PROPRIETARY_MAX = 136;
extern const int A_IOV_Properties_Required[];
extern const int A_IOV_Properties_Optional_All[];
extern const int* const A_IOV_Properties_Proprietary_All;   // 136 entries and -1

const IOV_Family& A_IOV_Family();
_a_iov_object_t* A_IOV_Record(_a_value_object* head, std::uint32_t instance);
// Transition step and acknowledgement of the family.
using A_IOV_Bound = IOV_Bound<A_IOV_Family>;

// --- Creation ------------------------------------------------------------------------
// Node with a zeroed record, old_trans_mask 4 and the creation mode; null when
// the name cannot be read, the registry refuses or there is no memory.
_a_value_object* A_IOV_Create(_a_value_object* head, std::uint32_t name_address, std::uint32_t type,
                              std::uint32_t* instance, const std::uint32_t* mode);

// --- Accessors --------------------------------------------------------------------------
std::uint16_t A_IOV_Unit_Get(_a_value_object* head, std::uint32_t instance);   // 98
char* A_IOV_Description_Get(_a_value_object* head, std::uint32_t instance);    // null
bool A_IOV_Description_Set(_a_value_object* head, std::uint32_t instance, const char* text);
float A_IOV_Resolution_Get(_a_value_object* head, std::uint32_t instance);     // null REAL (all floats)
float A_IOV_MinPresValue_Get(_a_value_object* head, std::uint32_t instance);
float A_IOV_MaxPresValue_Get(_a_value_object* head, std::uint32_t instance);
float A_IOV_LowLimit_Get(_a_value_object* head, std::uint32_t instance);
bool A_IOV_LowLimit_Set(_a_value_object* head, std::uint32_t instance, float value);   // min(value, high)
float A_IOV_HighLimit_Get(_a_value_object* head, std::uint32_t instance);
bool A_IOV_HighLimit_Set(_a_value_object* head, std::uint32_t instance, float value);  // max(value, low)
float A_IOV_DeadBand_Get(_a_value_object* head, std::uint32_t instance);
bool A_IOV_DeadBand_Set(_a_value_object* head, std::uint32_t instance, float value);
// which: 1 low-limit (bit 0), 2 high-limit (bit 1). false
bool A_IOV_LimitEnable_Get(_a_value_object* head, std::uint32_t instance, std::uint8_t which);
bool A_IOV_LimitEnable_Set(_a_value_object* head, std::uint32_t instance, std::uint8_t bits);
bool A_IOV_EventEnable_Get(_a_value_object* head, std::uint32_t instance, std::uint8_t transition);   // false
bool A_IOV_EventEnable_Set(_a_value_object* head, std::uint32_t instance, std::uint8_t bits);
std::uint32_t A_IOV_TimeDelay_Get(_a_value_object* head, std::uint32_t instance);   // 0
bool A_IOV_TimeDelay_Set(_a_value_object* head, std::uint32_t instance, std::uint32_t seconds);
std::uint8_t A_IOV_NotifyType_Get(_a_value_object* head, std::uint32_t instance);   // 1
bool A_IOV_NotifyType_Set(_a_value_object* head, std::uint32_t instance, std::uint8_t value);
bool A_IOV_EventDetectionEnable_Get(_a_value_object* head, std::uint32_t instance);   // false
bool A_IOV_EventDetectionEnable_Set(_a_value_object* head, std::uint32_t instance, bool value);
std::uint32_t A_IOV_NotificationClass_Get(_a_value_object* head, std::uint32_t instance);   // 0
bool A_IOV_NotificationClass_Set(_a_value_object* head, std::uint32_t instance, std::uint32_t value);
float A_IOV_RelinquishDefault_Get(_a_value_object* head, std::uint32_t instance);   // null REAL
bool A_IOV_RelinquishDefault_Set(_a_value_object* head, std::uint32_t instance, float value);
std::uint16_t A_IOV_Reliability_Get(_a_value_object* head, std::uint32_t instance);   // 7
bool A_IOV_Reliability_Set(_a_value_object* head, std::uint32_t instance, std::uint16_t value);
// True when acknowledged (bit clear).
bool A_IOV_AckedTransitions_Get(_a_value_object* head, std::uint32_t instance, std::uint8_t transition);
bool A_IOV_AckedTransitions_Set(_a_value_object* head, std::uint32_t instance, std::uint8_t transition,
                                std::uint8_t acked);
std::uint32_t A_IOV_DateStamp_Get(_a_value_object* head, std::uint32_t instance, std::uint8_t index);   // 0
bool A_IOV_DateStamp_Set(_a_value_object* head, std::uint32_t instance, std::uint8_t index, std::uint32_t stamp);
std::uint32_t A_IOV_TimeStamp_Get(_a_value_object* head, std::uint32_t instance, std::uint8_t index);   // 0
bool A_IOV_TimeStamp_Set(_a_value_object* head, std::uint32_t instance, std::uint8_t index, std::uint32_t stamp);
float A_IOV_PriorityArray_Get(_a_value_object* head, std::uint32_t instance, std::uint8_t slot);   // null REAL
std::uint8_t A_IOV_CurrentCommandPriority_Get(_a_value_object* head, std::uint32_t instance);   // 0

// Proprietary parameters by property identifier (unmapped: false/0/null).
bool A_IOV_ParBool_Get(_a_value_object* head, std::uint32_t instance, int property);
bool A_IOV_ParBool_Set(_a_value_object* head, std::uint32_t instance, int property, bool value);
std::uint32_t A_IOV_ParUint_Get(_a_value_object* head, std::uint32_t instance, int property);
// PROP_PAR_INT6 on an analog input also switches limit detection on (1) or off.
bool A_IOV_ParUint_Set(_a_value_object* head, std::uint32_t instance, int property, std::uint32_t value);
std::int32_t A_IOV_ParInt_Get(_a_value_object* head, std::uint32_t instance, int property);
bool A_IOV_ParInt_Set(_a_value_object* head, std::uint32_t instance, int property, std::int32_t value);
float A_IOV_ParReal_Get(_a_value_object* head, std::uint32_t instance, int property);
bool A_IOV_ParReal_Set(_a_value_object* head, std::uint32_t instance, int property, float value);
char* A_IOV_ParString_Get(_a_value_object* head, std::uint32_t instance, int property);   // null
bool A_IOV_ParString_Set(_a_value_object* head, std::uint32_t instance, int property, const char* text);

std::uint8_t A_IOV_propParBool_To_parBoolIndex(int property);       // 255 when unmapped
std::uint8_t A_IOV_propParUint_To_parUintIndex(int property);
std::uint8_t A_IOV_propParInt_To_parIntIndex(int property);
std::uint8_t A_IOV_propParReal_To_parRealIndex(int property);
std::uint8_t A_IOV_propParString_To_parStringIndex(int property);

// --- Status -----------------------------------------------------------------------------
bool A_IOV_StatusFlag_Get(_a_value_object* head, std::uint32_t instance, std::uint8_t index);
bool A_IOV_InAlarm_Set(_a_value_object* head, std::uint32_t instance, std::uint8_t value);
bool A_IOV_Fault_Set(_a_value_object* head, std::uint32_t instance, std::uint8_t value);
bool A_IOV_Overridden_Set(_a_value_object* head, std::uint32_t instance, std::uint8_t value);
bool A_IOV_OutOfService_Set(_a_value_object* head, std::uint32_t instance, std::uint8_t value);
BACNET_EVENT_STATE A_IOV_EventState_Get(_a_value_object* head, std::uint32_t instance);
int A_IOV_EventState_Set(void* record, std::uint8_t event);   // the family's fault reporter

// --- Property lists -------------------------------------------------------------------------
int A_IOV_Check_Property(_a_value_object* head, std::uint32_t instance, int property);
unsigned A_IOV_Property_Count(_a_value_object* head, std::uint32_t instance);
bool A_IOV_Property_List_Identifier(_a_value_object* head, std::uint32_t instance, unsigned index, int* property);
void A_IOV_Property_Lists(_a_value_object* head, std::uint32_t instance, const int** required, const int** optional,
                          const int** proprietary);

// --- Services ---------------------------------------------------------------------------------
int A_IOV_Read_Property(_a_value_object* head, BACNET_READ_PROPERTY_DATA* data);
bool A_IOV_Write_Property(_a_value_object* head, BACNET_WRITE_PROPERTY_DATA* data);

// --- Present value and cyclic logic -------------------------------------------------------------
// The present value; for an AO out of service the commanded value; the null
// REAL when the read fails (event 1).
float A_IOV_PresentValue_Get(_a_value_object* head, std::uint32_t instance);
// Writes slot 1..16 (others fail).
bool A_IOV_PriorityArray_Set(_a_value_object* head, std::uint32_t instance, std::uint8_t slot, float value);
// Drives the variable (write mode 1 with flag, else 2); false when overridden
// or bound to a read-only ticket.
bool A_IOV_actuatePresentValue(_a_value_object* head, std::uint32_t instance, float value, bool flag);
// Ticket write callback: ignored while out of service, else the slot is written.
bool A_IOV_PresentValue_Write(_a_value_object* head, std::uint32_t instance, float value, std::uint8_t slot);
// Do-init of every type (iov_common), then low-limit made at most high-limit.
void A_IOV_Do_Init(_a_value_object* head, _a_value_object* node);
// Do-run of every type (iov_common) with A_IOV_LL_HL_IW as the detection.
void A_IOV_Do_Run(_a_value_object* head, _a_value_object* node);
// High/low-limit detection with deadband; skipped while in fault.
void A_IOV_LL_HL_IW(_a_value_object* head, _a_value_object* node);
void A_IOV_FSM(_a_value_object* head, _a_value_object* node);
void A_IOV_Flag_IN_ALARM(_a_value_object* head, _a_value_object* node);
void A_IOV_Flag_FAULT(_a_value_object* head, _a_value_object* node);
void A_IOV_Flag_OVERRIDDEN(_a_value_object* head, _a_value_object* node);
int A_IOV_Transition_Perform(_a_value_object* head, std::uint32_t instance, BACNET_EVENT_STATE from_state,
                             std::uint8_t transition);
int A_IOV_Ack_Function(_a_value_object* head, BACNET_ALARM_ACK_DATA* ack, BACNET_ERROR_CODE* status);
