#pragma once

// Analog value objects: priority array as the output, actuated also while out of service.
// Everything else is the analog family's (a_iov_common.h).

#include <cstdint>

#include "codec/bacreq.h"
#include "codec/bacenum.h"
#include "codec/bacstr.h"
#include "objects/bacnet_objects.h"

// Object-type table row.
void AV_Init();
unsigned AV_Count();
std::uint32_t AV_Index_To_Instance(unsigned index);
bool AV_Valid_Instance(std::uint32_t instance);
bool AV_Name_Get_Encoded(std::uint32_t instance, BACNET_CHARACTER_STRING* name);
int AV_Read_Property(BACNET_READ_PROPERTY_DATA* data);
bool AV_Write_Property(BACNET_WRITE_PROPERTY_DATA* data);
void AV_Property_Lists(std::uint32_t instance, const int** required, const int** optional, const int** proprietary);

// Creation by the register interface; the node or null.
_a_value_object* AV_Create(std::uint32_t name_address, std::uint32_t* instance, std::uint32_t* mode);
bool AV_Compile(void* record);
// Name text of an instance; null when unreadable.
const char* AV_Name_Read(std::uint32_t instance);
void AV_FreeAll();
_a_value_object* AV_QueueHead_Get();

// Present value.
float AV_PresentValue_Get(std::uint32_t instance);
// Writes slot 1..16; other slots fail.
bool AV_PresentValue_Set(std::uint32_t instance, float value, std::uint8_t slot);
// Empties slot 1..16.
bool AV_PresentValue_UnSet(std::uint32_t instance, std::uint8_t slot);
bool AV_actuatePresentValue(std::uint32_t instance, float value, bool flag);
// Ticket write callback (parameter = instance).
bool AV_PresentValue_Write(std::uint32_t instance, float value, std::uint8_t slot);

// BACnet task passes.
void AV_Do_Init(_a_value_object* node);
void AV_Do_Run(_a_value_object* node);

// Acknowledge-Alarm of an instance (the object-type table registers it by family).
int AV_Ack_Function(BACNET_ALARM_ACK_DATA* ack, BACNET_ERROR_CODE* status);
