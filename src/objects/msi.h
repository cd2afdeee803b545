#pragma once

// Multi-state input objects: the program writes the input into slot 16; a client writes slot 1 while
// out of service.
// Everything else is the multi-state family's (ms_iov_common.h).

#include <cstdint>

#include "codec/bacreq.h"
#include "codec/bacenum.h"
#include "codec/bacstr.h"
#include "objects/bacnet_objects.h"

// Object-type table row.
void MSI_Init();
unsigned MSI_Count();
std::uint32_t MSI_Index_To_Instance(unsigned index);
bool MSI_Valid_Instance(std::uint32_t instance);
bool MSI_Name_Get_Encoded(std::uint32_t instance, BACNET_CHARACTER_STRING* name);
int MSI_Read_Property(BACNET_READ_PROPERTY_DATA* data);
bool MSI_Write_Property(BACNET_WRITE_PROPERTY_DATA* data);
void MSI_Property_Lists(std::uint32_t instance, const int** required, const int** optional, const int** proprietary);

// Creation by the register interface; the node or null.
_a_value_object* MSI_Create(std::uint32_t name_address, std::uint32_t* instance, std::uint32_t* mode);
bool MSI_Compile(void* record);
// Name text of an instance; null when unreadable.
const char* MSI_Name_Read(std::uint32_t instance);
void MSI_FreeAll();
_a_value_object* MSI_QueueHead_Get();

// Present value (state number 1..N, 0 when unreadable).
std::uint32_t MSI_PresentValue_Get(std::uint32_t instance);
// Writes slot 1..16; other slots fail.
bool MSI_PresentValue_Set(std::uint32_t instance, std::uint32_t value, std::uint8_t slot);
bool MSI_actuatePresentValue(std::uint32_t instance, std::uint32_t value, bool flag);
// Ticket write callback (parameter = instance).
bool MSI_PresentValue_Write(std::uint32_t instance, std::uint32_t value, std::uint8_t slot);

// BACnet task passes.
void MSI_Do_Init(_a_value_object* node);
void MSI_Do_Run(_a_value_object* node);

// Acknowledge-Alarm of an instance (the object-type table registers it by family).
int MSI_Ack_Function(BACNET_ALARM_ACK_DATA* ack, BACNET_ERROR_CODE* status);
