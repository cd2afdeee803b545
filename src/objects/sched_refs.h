#pragma once

// Schedules that write objects (extensions.building_controller): the
// List_Of_Object_Property_References of a schedule, writable and kept in
// "schedule_refs.json" in the working directory. At the first pass after a
// start and at each change of the schedule's value, the value goes to every
// referenced property at the schedule's Priority_For_Writing: a property of
// this device directly, one of another device with WriteProperty through the
// client path (address binding by Who-Is, the transaction's retries). A write
// that fails shows in the schedule's Reliability until a later write succeeds.
// With the switch off the list is empty and read-only, as before.

#include <cstddef>
#include <cstdint>

#include "codec/any_value.h"
#include "codec/bacenum.h"

inline constexpr const char* SCHED_REFS_FILE = "schedule_refs.json";

// Turns the lists on and reads dir/schedule_refs.json (missing or unreadable:
// no references; a broken entry is skipped with a warning).
void Sched_Refs_Load(const char* dir);
void Sched_Refs_Unload();
bool Sched_Refs_Enabled();

// The list of a schedule as BACnetDeviceObjectPropertyReferences; bytes
// written, -1 when it does not fit capacity.
int Sched_Refs_Encode(std::uint32_t schedule, std::uint8_t* apdu, std::size_t capacity);
// Replaces the list from a Write-Property's data (zero or more references);
// false with the error: invalid-data-type for a value of another shape,
// no-space-to-write-property past LIMIT_SCHEDULE_REFS or the lists' table,
// write-access-denied when the file cannot be saved (the list then unchanged).
bool Sched_Refs_Write(std::uint32_t schedule, const std::uint8_t* data, int len, BACNET_ERROR_CLASS* error_class,
                      BACNET_ERROR_CODE* error_code);

// Called after each pass of a schedule with its value and priority: writes it
// where it changed or is still owed. own_device is this device's instance.
void Sched_Refs_Run(std::uint32_t schedule, const s_any_number& value, std::uint8_t priority,
                    std::uint32_t own_device);
// Answers of the peers, handed in by the service handlers: true when the
// invoke ID was a schedule's write.
bool Sched_Refs_Write_Ack(std::uint8_t invoke_id);
bool Sched_Refs_Write_Failed(std::uint8_t invoke_id);
// The reliability a failed write gives the schedule (communication-failure for
// another device's property, configuration-error for one of this device);
// false while every reference was written.
bool Sched_Refs_Reliability(std::uint32_t schedule, std::uint8_t* reliability);
