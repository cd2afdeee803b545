#pragma once

// Equipment-information items 0..19 read (operation 0) and written
// (operation 1) by the device object. Non-zero on success.

#include <cstdint>

constexpr int BSP_EQUIP_READ = 0;
constexpr int BSP_EQUIP_WRITE = 1;
constexpr const char* BSP_FIRMWARE_VERSION = "1.1.0";

// `length`: capacity on entry and byte count on exit for a read; data length
// for a write.
int bsp_misc_equipmentInfos(int operation, uint32_t item, void* buffer, uint32_t* length);
