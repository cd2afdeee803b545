#pragma once

// Property memory access: the one place where a binding address is resolved.
// Program-variable addresses are read and written in engine memory
// (little-endian); ticket addresses go through the ticket functions.
// Reads return 1/0 and set the quality flags (0 for direct reads; flags may be
// null). Writes return 1/0; the write mode's bit 0 selects ticket variant A,
// bit 1 variant B, bit 2 the null flag (direct writes ignore it).

#include <cstdint>

inline constexpr int BACNET_MEM_RAM = 1;
inline constexpr int BACNET_MEM_RETAIN = 2;
inline constexpr int BACNET_MEM_TICKET = 3;

inline constexpr std::uint8_t BACNET_MEM_WMODE_A = 0x01;
inline constexpr std::uint8_t BACNET_MEM_WMODE_B = 0x02;
inline constexpr std::uint8_t BACNET_MEM_WMODE_NULL = 0x04;

int bacnet_mem_itfc_getMemType(std::uint32_t address);

int bacnet_mem_itfc_getBool(bool* dest, std::uint32_t address, std::uint8_t* flags);
int bacnet_mem_itfc_getUint8(std::uint8_t* dest, std::uint32_t address, std::uint8_t* flags);
int bacnet_mem_itfc_getInt8(std::int8_t* dest, std::uint32_t address, std::uint8_t* flags);
int bacnet_mem_itfc_getUint16(std::uint16_t* dest, std::uint32_t address, std::uint8_t* flags);
int bacnet_mem_itfc_getInt16(std::int16_t* dest, std::uint32_t address, std::uint8_t* flags);
int bacnet_mem_itfc_getUint32(std::uint32_t* dest, std::uint32_t address, std::uint8_t* flags);
int bacnet_mem_itfc_getInt32(std::int32_t* dest, std::uint32_t address, std::uint8_t* flags);
int bacnet_mem_itfc_getFloat(float* dest, std::uint32_t address, std::uint8_t* flags);
// Characters read (dest must hold maximum + 1 bytes); an empty program string
// reads as "A" (1); -1 when a ticket read fails; 0 for a null dest.
int bacnet_mem_itfc_getString(char* dest, std::uint32_t address, std::uint32_t maximum);

int bacnet_mem_itfc_writeBoolVal(std::uint32_t address, std::uint8_t value, std::uint8_t mode);
int bacnet_mem_itfc_writeBool(std::uint32_t address, const bool* value, std::uint8_t mode);
int bacnet_mem_itfc_writeUint8Val(std::uint32_t address, std::uint8_t value, std::uint8_t mode);
int bacnet_mem_itfc_writeInt8Val(std::uint32_t address, std::int8_t value, std::uint8_t mode);
int bacnet_mem_itfc_writeUint16Val(std::uint32_t address, std::uint16_t value, std::uint8_t mode);
int bacnet_mem_itfc_writeInt16Val(std::uint32_t address, std::int16_t value, std::uint8_t mode);
int bacnet_mem_itfc_writeUint32Val(std::uint32_t address, std::uint32_t value, std::uint8_t mode);
int bacnet_mem_itfc_writeInt32Val(std::uint32_t address, std::int32_t value, std::uint8_t mode);
int bacnet_mem_itfc_writeFloatVal(std::uint32_t address, float value, std::uint8_t mode);
// Characters written (direct; maximum without terminator when cut) or, for a
// ticket, its result code. source may be cut in place for a ticket.
int bacnet_mem_itfc_setString(std::uint32_t address, char* source, std::uint32_t maximum);
