#pragma once

// Tickets: 32-bit binding addresses from 0x20000000 up that carry the variable's
// kind (bits 31..29: 1 BOOL, 2 UINT8, 3 UINT16, 4 UINT32, 5 REAL) and a read-only
// mark (bit 28) besides its engine address. Typed reads and writes through the
// single-access interface, and the ticket-access register service.

#include <cstdint>

#include "binding/tkapi_interface.h"

inline constexpr std::uint32_t TICKET_FIRST = 0x20000000u;
inline constexpr std::uint32_t TICKET_READONLY_BIT = 0x10000000u;
// Null floats written here are a normal value (flag bit 2), not a bad-quality write.
inline constexpr std::uint32_t TICKET_RESERVED_FIRST = 0x20FF0000u;
inline constexpr std::uint32_t TICKET_RESERVED_END = 0x20FF1000u;
// Bit patterns of the firmware's null float.
inline constexpr std::uint32_t NULL_FLOAT_PATTERN_A = 0x7F810000u;
inline constexpr std::uint32_t NULL_FLOAT_PATTERN_B = 0xFFFFFFFFu;

bool ticket_isQILVariable(std::uint32_t address);
bool ticket_isAddressATicketMarkedAsReadOnly(std::uint32_t address);

// Typed access through a ticket for T = bool, std::uint8_t, std::int8_t,
// std::uint16_t, std::int16_t, std::uint32_t, std::int32_t or float (the ticket
// formats 1..8). Reads: true when the result is 0; a program-variable address
// gives 255. Writes: variant A/B select write modes 10/11 (B wins); the null
// flag sets flags bit 1.
template <typename T>
struct ticket_Typed {
    static bool read(T* dest, const std::uint32_t* ticket, std::uint8_t* flags, EN_TKAPI_RESULT_t* result);
    static bool write(T source, const std::uint32_t* ticket, bool variantA, bool variantB, bool nullFlag,
                      EN_TKAPI_RESULT_t* result);
};

// The firmware's names of the typed reads and writes.
inline constexpr auto& ticket_ReadToBool = ticket_Typed<bool>::read;
inline constexpr auto& ticket_ReadToUint8 = ticket_Typed<std::uint8_t>::read;
inline constexpr auto& ticket_ReadToInt8 = ticket_Typed<std::int8_t>::read;
inline constexpr auto& ticket_ReadToUint16 = ticket_Typed<std::uint16_t>::read;
inline constexpr auto& ticket_ReadToInt16 = ticket_Typed<std::int16_t>::read;
inline constexpr auto& ticket_ReadToUint32 = ticket_Typed<std::uint32_t>::read;
inline constexpr auto& ticket_ReadToInt32 = ticket_Typed<std::int32_t>::read;
inline constexpr auto& ticket_ReadToFloat = ticket_Typed<float>::read;
inline constexpr auto& ticket_WriteFromBool = ticket_Typed<bool>::write;
inline constexpr auto& ticket_WriteFromUint8 = ticket_Typed<std::uint8_t>::write;
inline constexpr auto& ticket_WriteFromInt8 = ticket_Typed<std::int8_t>::write;
inline constexpr auto& ticket_WriteFromUint16 = ticket_Typed<std::uint16_t>::write;
inline constexpr auto& ticket_WriteFromInt16 = ticket_Typed<std::int16_t>::write;
inline constexpr auto& ticket_WriteFromUint32 = ticket_Typed<std::uint32_t>::write;
inline constexpr auto& ticket_WriteFromInt32 = ticket_Typed<std::int32_t>::write;
inline constexpr auto& ticket_WriteFromFloat = ticket_Typed<float>::write;

bool ticket_ReadToString(char* dest, std::uint16_t maximum, const std::uint32_t* ticket, std::uint8_t* flags,
                         EN_TKAPI_RESULT_t* result);

// As ticket_WriteFromFloat with the caller's flags byte (bit 1 follows nullFlag);
// the caller sees the byte after the access.
bool ticket_WriteFromFloatWithUnderlyingFlags(float source, const std::uint32_t* ticket, bool variantA,
                                              bool variantB, bool nullFlag, std::uint8_t* flags,
                                              EN_TKAPI_RESULT_t* result);
bool ticket_WriteFromString(const char* source, std::uint16_t length, const std::uint32_t* ticket, bool variantA,
                            bool variantB, bool nullFlag, EN_TKAPI_RESULT_t* result);

// Ticket-access register service: on return operation holds the result code.
bool ticket_do_action(std::uint32_t* address, std::uint32_t* value, std::uint32_t* operation,
                      std::uint32_t* format);
// Direct engine-memory access (address modulo 0x20000000). Operation 0 reads,
// 1, 2, 3, 10, 11 write; format 0 does nothing, 1..8 typed; else operation := 11.
bool ticket_rwAsInternalMemory(std::uint32_t* address, std::uint32_t* value, std::uint32_t* operation,
                               std::uint32_t* format);
