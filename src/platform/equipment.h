#pragma once

// Equipment-information items 0..20 read (operation 0) and written
// (operation 1) by the device object. Non-zero on success.
//
// The values the board cannot know by itself (description, the proprietary
// parameters, the serial number) are kept in BSP_EQUIP_FILE in the working
// directory, beside the configuration; a value never written reads as its
// default. Every change rewrites the file atomically.

#include <cstdint>

#include "platform/version.h"   // generated from the build's project version

constexpr int BSP_EQUIP_READ = 0;
constexpr int BSP_EQUIP_WRITE = 1;
constexpr const char* BSP_FIRMWARE_VERSION = KLX_FIRMWARE_VERSION;
constexpr const char* BSP_EQUIP_FILE = "equipment.json";
// Where the serial number comes from when the file sets none.
constexpr const char* BSP_EQUIP_MACHINE_ID = "/etc/machine-id";
// Longest text item kept, in bytes.
constexpr std::uint32_t BSP_EQUIP_TEXT_MAX = 127;

// Items the device object reads beyond the board's own table.
constexpr std::uint32_t BSP_EQUIP_APP_SIGNATURE = 15;   // u32, only while a program is loaded
constexpr std::uint32_t BSP_EQUIP_SERIAL_NUMBER = 20;   // text

// `length`: capacity on entry and byte count on exit for a read; data length
// for a write.
int bsp_misc_equipmentInfos(int operation, uint32_t item, void* buffer, uint32_t* length);

// The loaded control program's signature; loaded = false when none runs.
void bsp_equipment_setAppSignature(bool loaded, std::uint32_t signature);
// Drops what was read from the file, so that the next access reads it again
// (from the current working directory).
void bsp_equipment_reset();
