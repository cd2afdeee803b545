#pragma once

// Analog output objects: the present value follows the priority array; relinquish-default when every slot is empty.
// Everything else is the analog family's (a_iov_common.h).

#include <cstdint>

#include "codec/bacreq.h"
#include "codec/bacenum.h"
#include "codec/bacstr.h"
#include "objects/bacnet_objects.h"

// Object-type table row.
void AO_Init();
unsigned AO_Count();
std::uint32_t AO_Index_To_Instance(unsigned index);
bool AO_Valid_Instance(std::uint32_t instance);
bool AO_Name_Get_Encoded(std::uint32_t instance, BACNET_CHARACTER_STRING* name);
int AO_Read_Property(BACNET_READ_PROPERTY_DATA* data);
bool AO_Write_Property(BACNET_WRITE_PROPERTY_DATA* data);
void AO_Property_Lists(std::uint32_t instance, const int** required, const int** optional, const int** proprietary);

// Creation by the register interface; the node or null.
_a_value_object* AO_Create(std::uint32_t name_address, std::uint32_t* instance, std::uint32_t* mode);
bool AO_Compile(void* record);
// Name text of an instance; null when unreadable.
const char* AO_Name_Read(std::uint32_t instance);
void AO_FreeAll();
_a_value_object* AO_QueueHead_Get();

// Present value.
float AO_PresentValue_Get(std::uint32_t instance);
// Writes slot 1..16; other slots fail.
bool AO_PresentValue_Set(std::uint32_t instance, float value, std::uint8_t slot);
// Empties slot 1..16.
bool AO_PresentValue_UnSet(std::uint32_t instance, std::uint8_t slot);
bool AO_actuatePresentValue(std::uint32_t instance, float value, bool flag);
// Ticket write callback (parameter = instance).
bool AO_PresentValue_Write(std::uint32_t instance, float value, std::uint8_t slot);

// BACnet task passes.
void AO_Do_Init(_a_value_object* node);
void AO_Do_Run(_a_value_object* node);

// Acknowledge-Alarm of an instance (the object-type table registers it by family).
int AO_Ack_Function(BACNET_ALARM_ACK_DATA* ack, BACNET_ERROR_CODE* status);
