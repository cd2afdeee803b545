#pragma once

// The process-wide state of the Device that every object family reads or
// updates: system status, operating mode, database revision and the
// Device's instance. Kept apart from the Device object so that the families
// below the object table reach it without reaching the Device's properties.
//
// Callers hold the object-model lock (platform/model_lock.h).

#include <cstdint>

#include "codec/bacenum.h"

// status as BACNET_DEVICE_STATUS; local = true from the firmware, false from a
// Write-Property. 0 set, -1 out of range, -2 refused.
int Objects_System_Status_Set(std::uint32_t status, bool local);
BACNET_DEVICE_STATUS Objects_System_Status_Get();

std::uint8_t Objects_OpMode_Get();
void Objects_OpMode_Set(std::uint8_t mode);

std::uint32_t Device_Database_Revision_Get();
void Increment_Database_Revision();

// The instance kept in the device parameter record.
std::uint32_t Device_Instance_Number_Get();
