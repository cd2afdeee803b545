#pragma once

// EEPROM image kept in the file "eeprom.bin" of the working directory,
// addressed by byte offset. Every rewrite is a durable temp file + rename
// (file_atomic_write).

#include <cstdint>

constexpr const char* BSP_EEPROM_FILE = "eeprom.bin";

// 1 when `length` bytes were read. A missing image, or one with nothing at
// `offset`, is recreated as `length` zero bytes and reads as zeros (result 1).
// 0 on a short read.
[[nodiscard]] int BSP_EEPROM_Read(uint32_t offset, uint8_t* buffer, uint32_t length);
// Recreates the image holding only these bytes at `offset` (zeros before).
// 1 when all were written.
[[nodiscard]] int BSP_EEPROM_Write(uint32_t offset, const uint8_t* buffer, uint32_t length);
// Recreates the image as `length` zero bytes; 1.
[[nodiscard]] int BSP_EEPROM_Create(uint8_t* buffer, uint32_t length);
