#pragma once

// Binary input objects: the program writes the input into slot 16; a client writes slot 1 while out of
// service. Reverse polarity inverts the value BACnet sees while in service.
// Everything else is the binary family's (b_iov_common.h).

#include <cstdint>

#include "codec/bacreq.h"
#include "codec/bacenum.h"
#include "codec/bacstr.h"
#include "objects/bacnet_objects.h"

// Object-type table row.
void BI_Init();
unsigned BI_Count();
std::uint32_t BI_Index_To_Instance(unsigned index);
bool BI_Valid_Instance(std::uint32_t instance);
bool BI_Name_Get_Encoded(std::uint32_t instance, BACNET_CHARACTER_STRING* name);
int BI_Read_Property(BACNET_READ_PROPERTY_DATA* data);
bool BI_Write_Property(BACNET_WRITE_PROPERTY_DATA* data);
void BI_Property_Lists(std::uint32_t instance, const int** required, const int** optional, const int** proprietary);

// Creation by the register interface; the node or null.
_a_value_object* BI_Create(std::uint32_t name_address, std::uint32_t* instance, std::uint32_t* mode);
bool BI_Compile(void* record);
// Name text of an instance; null when unreadable.
const char* BI_Name_Read(std::uint32_t instance);
void BI_FreeAll();
_a_value_object* BI_QueueHead_Get();

// Present value (0 inactive, 1 active, 255 when unreadable).
std::uint8_t BI_PresentValue_Get(std::uint32_t instance);
// Writes slot 1..16; other slots fail.
bool BI_PresentValue_Set(std::uint32_t instance, std::uint8_t value, std::uint8_t slot);
bool BI_actuatePresentValue(std::uint32_t instance, std::uint8_t value, bool flag);
// Ticket write callback (parameter = instance).
bool BI_PresentValue_Write(std::uint32_t instance, std::uint8_t value, std::uint8_t slot);

// BACnet task passes.
void BI_Do_Init(_a_value_object* node);
void BI_Do_Run(_a_value_object* node);

// Acknowledge-Alarm of an instance (the object-type table registers it by family).
int BI_Ack_Function(BACNET_ALARM_ACK_DATA* ack, BACNET_ERROR_CODE* status);
