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

// Reads: true when the result is 0. A program-variable address gives 255.
bool ticket_ReadToBool(bool* dest, const std::uint32_t* ticket, std::uint8_t* flags, EN_TKAPI_RESULT_t* result);
bool ticket_ReadToUint8(std::uint8_t* dest, const std::uint32_t* ticket, std::uint8_t* flags,
                        EN_TKAPI_RESULT_t* result);
bool ticket_ReadToInt8(std::int8_t* dest, const std::uint32_t* ticket, std::uint8_t* flags,
                       EN_TKAPI_RESULT_t* result);
bool ticket_ReadToUint16(std::uint16_t* dest, const std::uint32_t* ticket, std::uint8_t* flags,
                         EN_TKAPI_RESULT_t* result);
bool ticket_ReadToInt16(std::int16_t* dest, const std::uint32_t* ticket, std::uint8_t* flags,
                        EN_TKAPI_RESULT_t* result);
bool ticket_ReadToUint32(std::uint32_t* dest, const std::uint32_t* ticket, std::uint8_t* flags,
                         EN_TKAPI_RESULT_t* result);
bool ticket_ReadToInt32(std::int32_t* dest, const std::uint32_t* ticket, std::uint8_t* flags,
                        EN_TKAPI_RESULT_t* result);
bool ticket_ReadToFloat(float* dest, const std::uint32_t* ticket, std::uint8_t* flags, EN_TKAPI_RESULT_t* result);
bool ticket_ReadToString(char* dest, std::uint16_t maximum, const std::uint32_t* ticket, std::uint8_t* flags,
                         EN_TKAPI_RESULT_t* result);

// Writes: variant A/B select write modes 10/11 (B wins); the null flag sets flags bit 1.
bool ticket_WriteFromBool(bool source, const std::uint32_t* ticket, bool variantA, bool variantB, bool nullFlag,
                          EN_TKAPI_RESULT_t* result);
bool ticket_WriteFromUint8(std::uint8_t source, const std::uint32_t* ticket, bool variantA, bool variantB,
                           bool nullFlag, EN_TKAPI_RESULT_t* result);
bool ticket_WriteFromInt8(std::int8_t source, const std::uint32_t* ticket, bool variantA, bool variantB,
                          bool nullFlag, EN_TKAPI_RESULT_t* result);
bool ticket_WriteFromUint16(std::uint16_t source, const std::uint32_t* ticket, bool variantA, bool variantB,
                            bool nullFlag, EN_TKAPI_RESULT_t* result);
bool ticket_WriteFromInt16(std::int16_t source, const std::uint32_t* ticket, bool variantA, bool variantB,
                           bool nullFlag, EN_TKAPI_RESULT_t* result);
bool ticket_WriteFromUint32(std::uint32_t source, const std::uint32_t* ticket, bool variantA, bool variantB,
                            bool nullFlag, EN_TKAPI_RESULT_t* result);
bool ticket_WriteFromInt32(std::int32_t source, const std::uint32_t* ticket, bool variantA, bool variantB,
                           bool nullFlag, EN_TKAPI_RESULT_t* result);
bool ticket_WriteFromFloat(float source, const std::uint32_t* ticket, bool variantA, bool variantB, bool nullFlag,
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
