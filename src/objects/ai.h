#pragma once

// Analog input objects: the program writes the input into slot 16; a client writes slot 1 while out of service.
// Everything else is the analog family's (a_iov_common.h).

#include <cstdint>

#include "codec/bacreq.h"
#include "codec/bacenum.h"
#include "codec/bacstr.h"
#include "objects/bacnet_objects.h"

// Object-type table row.
void AI_Init();
unsigned AI_Count();
std::uint32_t AI_Index_To_Instance(unsigned index);
bool AI_Valid_Instance(std::uint32_t instance);
bool AI_Name_Get_Encoded(std::uint32_t instance, BACNET_CHARACTER_STRING* name);
int AI_Read_Property(BACNET_READ_PROPERTY_DATA* data);
bool AI_Write_Property(BACNET_WRITE_PROPERTY_DATA* data);
void AI_Property_Lists(std::uint32_t instance, const int** required, const int** optional, const int** proprietary);

// Creation by the register interface; the node or null.
_a_value_object* AI_Create(std::uint32_t name_address, std::uint32_t* instance, std::uint32_t* mode);
bool AI_Compile(void* record);
// Name text of an instance; null when unreadable.
const char* AI_Name_Read(std::uint32_t instance);
void AI_FreeAll();
_a_value_object* AI_QueueHead_Get();

// Present value.
float AI_PresentValue_Get(std::uint32_t instance);
// Writes slot 1..16; other slots fail.
bool AI_PresentValue_Set(std::uint32_t instance, float value, std::uint8_t slot);
bool AI_actuatePresentValue(std::uint32_t instance, float value, bool flag);
// Ticket write callback (parameter = instance).
bool AI_PresentValue_Write(std::uint32_t instance, float value, std::uint8_t slot);

// BACnet task passes.
void AI_Do_Init(_a_value_object* node);
void AI_Do_Run(_a_value_object* node);

// Acknowledge-Alarm of an instance (the object-type table registers it by family).
int AI_Ack_Function(BACNET_ALARM_ACK_DATA* ack, BACNET_ERROR_CODE* status);
