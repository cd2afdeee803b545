#pragma once

// Multi-state output objects: the variable follows the priority array (not while out of service); the
// feedback value is compared with the present value.
// Everything else is the multi-state family's (ms_iov_common.h).

#include <cstdint>

#include "codec/bacreq.h"
#include "codec/bacenum.h"
#include "codec/bacstr.h"
#include "objects/bacnet_objects.h"

// Object-type table row.
void MSO_Init();
unsigned MSO_Count();
std::uint32_t MSO_Index_To_Instance(unsigned index);
bool MSO_Valid_Instance(std::uint32_t instance);
bool MSO_Name_Get_Encoded(std::uint32_t instance, BACNET_CHARACTER_STRING* name);
int MSO_Read_Property(BACNET_READ_PROPERTY_DATA* data);
bool MSO_Write_Property(BACNET_WRITE_PROPERTY_DATA* data);
void MSO_Property_Lists(std::uint32_t instance, const int** required, const int** optional, const int** proprietary);

// Creation by the register interface; the node or null.
_a_value_object* MSO_Create(std::uint32_t name_address, std::uint32_t* instance, std::uint32_t* mode);
bool MSO_Compile(void* record);
// Name text of an instance; null when unreadable.
const char* MSO_Name_Read(std::uint32_t instance);
void MSO_FreeAll();
_a_value_object* MSO_QueueHead_Get();

// Present value (state number 1..N, 0 when unreadable).
std::uint32_t MSO_PresentValue_Get(std::uint32_t instance);
// Writes slot 1..16; other slots fail.
bool MSO_PresentValue_Set(std::uint32_t instance, std::uint32_t value, std::uint8_t slot);
// Empties slot 1..16.
bool MSO_PresentValue_UnSet(std::uint32_t instance, std::uint8_t slot);
bool MSO_actuatePresentValue(std::uint32_t instance, std::uint32_t value, bool flag);
// Ticket write callback (parameter = instance).
bool MSO_PresentValue_Write(std::uint32_t instance, std::uint32_t value, std::uint8_t slot);

// BACnet task passes.
void MSO_Do_Init(_a_value_object* node);
void MSO_Do_Run(_a_value_object* node);

// Acknowledge-Alarm of an instance (the object-type table registers it by family).
int MSO_Ack_Function(BACNET_ALARM_ACK_DATA* ack, BACNET_ERROR_CODE* status);
