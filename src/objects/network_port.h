#pragma once

// Network Port objects (type 56): one per row of the port table, instance =
// the row's port number, present only with the network_port extension on.
// The values are read from the row and the device parameter record; writes of
// the port settings wait as pending changes (Changes_Pending) until
// ReinitializeDevice activate-changes or a restart applies them through the
// record's one write path, which saves them.

#include <cstdint>

#include "codec/bacreq.h"
#include "codec/bacstr.h"

unsigned Network_Port_Count();
std::uint32_t Network_Port_Index_To_Instance(unsigned index);
bool Network_Port_Valid_Instance(std::uint32_t instance);
bool Network_Port_Object_Name(std::uint32_t instance, BACNET_CHARACTER_STRING* name);
int Network_Port_Read_Property(BACNET_READ_PROPERTY_DATA* data);
bool Network_Port_Write_Property(BACNET_WRITE_PROPERTY_DATA* data);
void Network_Port_Property_Lists(std::uint32_t instance, const int** required, const int** optional,
                                 const int** proprietary);

// true when a written value waits for activation on some port.
[[nodiscard]] bool Network_Port_Changes_Pending();
// Applies and saves every pending change, then clears them; false when one was
// refused or could not be saved (the others are applied all the same).
bool Network_Port_Activate_Changes();
// Drops the pending changes (process start, tests; registered as the module's reset).
void Network_Port_Reset();
