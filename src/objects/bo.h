#pragma once

// Binary output objects: the variable follows the priority array (not while out of service); the
// feedback value is compared with the present value. Reverse polarity inverts the value in service.
// Everything else is the binary family's (b_iov_common.h).

#include <cstdint>

#include "codec/bacreq.h"
#include "codec/bacenum.h"
#include "codec/bacstr.h"
#include "objects/bacnet_objects.h"

// Object-type table row.
void BO_Init();
unsigned BO_Count();
std::uint32_t BO_Index_To_Instance(unsigned index);
bool BO_Valid_Instance(std::uint32_t instance);
bool BO_Name_Get_Encoded(std::uint32_t instance, BACNET_CHARACTER_STRING* name);
int BO_Read_Property(BACNET_READ_PROPERTY_DATA* data);
bool BO_Write_Property(BACNET_WRITE_PROPERTY_DATA* data);
void BO_Property_Lists(std::uint32_t instance, const int** required, const int** optional, const int** proprietary);

// Creation by the register interface; the node or null.
_a_value_object* BO_Create(std::uint32_t name_address, std::uint32_t* instance, std::uint32_t* mode);
bool BO_Compile(void* record);
// Name text of an instance; null when unreadable.
const char* BO_Name_Read(std::uint32_t instance);
void BO_FreeAll();
_a_value_object* BO_QueueHead_Get();

// Present value (0 inactive, 1 active, 255 when unreadable).
std::uint8_t BO_PresentValue_Get(std::uint32_t instance);
// Writes slot 1..16; other slots fail.
bool BO_PresentValue_Set(std::uint32_t instance, std::uint8_t value, std::uint8_t slot);
// Empties slot 1..16.
bool BO_PresentValue_UnSet(std::uint32_t instance, std::uint8_t slot);
bool BO_actuatePresentValue(std::uint32_t instance, std::uint8_t value, bool flag);
// Ticket write callback (parameter = instance).
bool BO_PresentValue_Write(std::uint32_t instance, std::uint8_t value, std::uint8_t slot);

// BACnet task passes.
void BO_Do_Init(_a_value_object* node);
void BO_Do_Run(_a_value_object* node);

// Acknowledge-Alarm of an instance (the object-type table registers it by family).
int BO_Ack_Function(BACNET_ALARM_ACK_DATA* ack, BACNET_ERROR_CODE* status);
