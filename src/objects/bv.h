#pragma once

// Binary value objects: the variable follows the priority array when a relinquish-default is bound.
// Everything else is the binary family's (b_iov_common.h).

#include <cstdint>

#include "codec/bacreq.h"
#include "codec/bacenum.h"
#include "codec/bacstr.h"
#include "objects/bacnet_objects.h"

// Object-type table row.
void BV_Init();
unsigned BV_Count();
std::uint32_t BV_Index_To_Instance(unsigned index);
bool BV_Valid_Instance(std::uint32_t instance);
bool BV_Name_Get_Encoded(std::uint32_t instance, BACNET_CHARACTER_STRING* name);
int BV_Read_Property(BACNET_READ_PROPERTY_DATA* data);
bool BV_Write_Property(BACNET_WRITE_PROPERTY_DATA* data);
void BV_Property_Lists(std::uint32_t instance, const int** required, const int** optional, const int** proprietary);

// Creation by the register interface; the node or null.
_a_value_object* BV_Create(std::uint32_t name_address, std::uint32_t* instance, std::uint32_t* mode);
bool BV_Compile(void* record);
// Name text of an instance; null when unreadable.
const char* BV_Name_Read(std::uint32_t instance);
void BV_FreeAll();
_a_value_object* BV_QueueHead_Get();

// Present value (0 inactive, 1 active, 255 when unreadable).
std::uint8_t BV_PresentValue_Get(std::uint32_t instance);
// Writes slot 1..16; other slots fail.
bool BV_PresentValue_Set(std::uint32_t instance, std::uint8_t value, std::uint8_t slot);
// Empties slot 1..16.
bool BV_PresentValue_UnSet(std::uint32_t instance, std::uint8_t slot);
bool BV_actuatePresentValue(std::uint32_t instance, std::uint8_t value, bool flag);
// Ticket write callback (parameter = instance).
bool BV_PresentValue_Write(std::uint32_t instance, std::uint8_t value, std::uint8_t slot);

// BACnet task passes.
void BV_Do_Init(_a_value_object* node);
void BV_Do_Run(_a_value_object* node);

// Acknowledge-Alarm of an instance (the object-type table registers it by family).
int BV_Ack_Function(BACNET_ALARM_ACK_DATA* ack, BACNET_ERROR_CODE* status);
