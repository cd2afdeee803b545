#pragma once

// Single-access ticket interface. On this board the ticket's variable lives in
// engine memory, so opening always succeeds and closing does nothing.

#include <cstdint>

enum EN_TKAPI_RESULT_t : std::uint8_t {
    TKAPI_RESULT_OK = 0,
    TKAPI_RESULT_BADVERSION = 1,
    TKAPI_RESULT_NOFILE = 2,
    TKAPI_RESULT_OUTOFRANGE = 3,
    TKAPI_RESULT_TIMEOUT = 4,
    TKAPI_RESULT_APPERROR = 7,
    TKAPI_RESULT_BADFORMAT = 8,
    TKAPI_RESULT_HWERROR = 10,
    TKAPI_RESULT_CASE_UNMANAGED = 11,
    TKAPI_RESULT_BACNET_FLAGS_INV_SFAIL = 150,
    TKAPI_RESULT_INVALID = 255,
};

// Request formats (also the type codes of ticket_rwAsInternalMemory).
inline constexpr std::uint8_t TKAPI_FMT_NATIVE = 0;
inline constexpr std::uint8_t TKAPI_FMT_BOOL = 1;
inline constexpr std::uint8_t TKAPI_FMT_UINT8 = 2;
inline constexpr std::uint8_t TKAPI_FMT_INT8 = 3;
inline constexpr std::uint8_t TKAPI_FMT_UINT16 = 4;
inline constexpr std::uint8_t TKAPI_FMT_INT16 = 5;
inline constexpr std::uint8_t TKAPI_FMT_UINT32 = 6;
inline constexpr std::uint8_t TKAPI_FMT_INT32 = 7;
inline constexpr std::uint8_t TKAPI_FMT_REAL = 8;
inline constexpr std::uint8_t TKAPI_FMT_STRING = 21;

// Request modes.
inline constexpr std::uint8_t TKAPI_MODE_READ = 0;
inline constexpr std::uint8_t TKAPI_MODE_WRITE = 1;
inline constexpr std::uint8_t TKAPI_MODE_WRITE_A = 10;
inline constexpr std::uint8_t TKAPI_MODE_WRITE_B = 11;

// Quality flags byte.
inline constexpr std::uint8_t TKAPI_FLAG_QUALITY_MASK = 0x03;   // bits 0/1: quality not good
inline constexpr std::uint8_t TKAPI_FLAG_NULL = 0x02;           // null written to an ordinary ticket
inline constexpr std::uint8_t TKAPI_FLAG_NULL_RESERVED = 0x04;  // null written to the reserved range
inline constexpr std::uint8_t TKAPI_FLAG_SKIP_WRITE = 0x80;

struct ST_TKAPI_REQ_t {
    std::uint32_t u32_Index;   // the ticket
    void* Val;                 // read: destination; write: source
    std::uint8_t* pu8_Flags;
    std::uint8_t u8_Format;
    std::uint8_t u8_Mode;
    std::uint16_t u16_Param;   // string length for format 21
};

struct ST_TKAPI_HANDLE_t {
    bool open;
};

EN_TKAPI_RESULT_t TKAPI_InterfaceOpen(ST_TKAPI_HANDLE_t* handle);
EN_TKAPI_RESULT_t TKAPI_InterfaceSingleAccess(ST_TKAPI_HANDLE_t* handle, ST_TKAPI_REQ_t* request);
void TKAPI_InterfaceClose(ST_TKAPI_HANDLE_t* handle);
