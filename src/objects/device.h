#pragma once

// Device object. This first part holds what the registry and the object
// families need: the system status, the Device's row functions for identity and
// Device_Init. Property reading and writing come with the rest of the module.

#include <cstdint>

#include "comm/bacenum.h"
#include "comm/bacstr.h"

struct object_functions;

// status as BACNET_DEVICE_STATUS; local = true from the firmware, false from a
// Write-Property. 0 set, -1 out of range, -2 refused.
int Objects_System_Status_Set(std::uint32_t status, bool local);
BACNET_DEVICE_STATUS Objects_System_Status_Get();

std::uint8_t Objects_OpMode_Get();
void Objects_OpMode_Set(std::uint8_t mode);

unsigned Device_Count();
std::uint32_t Device_Index_To_Instance(unsigned index);
bool Device_Valid_Instance(std::uint32_t instance);
bool Device_Name_Get(std::uint32_t instance, BACNET_CHARACTER_STRING* name);
std::uint32_t Device_Instance_Number_Get();

// Loads the device parameters, registers the Device in the name table, selects
// the object-type table (the built-in one for null) and runs every row's init.
void Device_Init(object_functions* table);
