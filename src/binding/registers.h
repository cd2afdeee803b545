#pragma once

// Register window services: the firmware side of the engine's 2048-byte
// register area. Reading or writing certain register bytes creates an object,
// prints a character, reads the clock, reads or sets the sample time, accesses
// a ticket or queries a present value. The engine calls reg_onRead before it
// hands a register byte to the program and reg_onWrite after it stored one.
//
// Also here: the type records of the analog, binary and multi-state families
// (every pointer field is a 32-bit binding address, 0xFFFFFFFF when the
// program does not provide the property) and the compilers that copy the
// description registers into them.

#include <array>
#include <cstddef>
#include <cstdint>

#include "objects/bacnet_objects.h"

// Service registers (32-bit unless said otherwise).
inline constexpr std::uint16_t REG_PUTCHAR_OUT = 176;    // byte: standard output
inline constexpr std::uint16_t REG_PUTCHAR_ERR = 180;    // byte: standard error
inline constexpr std::uint16_t REG_SAMPLE_TIME = 188;    // engine sample time, ms (trigger 191)
inline constexpr std::uint16_t REG_CLOCK_BYTES = 192;    // tick low byte, sec, min, hour (trigger 195)
inline constexpr std::uint16_t REG_TIMESTAMP = 196;      // seconds since 2000-01-01
inline constexpr std::uint16_t REG_TICK = 200;           // millisecond tick (trigger 203)
inline constexpr std::uint16_t REG_MDAY = 204;           // trigger 207
inline constexpr std::uint16_t REG_MONTH = 208;          // trigger 211
inline constexpr std::uint16_t REG_YEAR = 212;           // trigger 215
inline constexpr std::uint16_t REG_HOUR = 216;           // trigger 219
inline constexpr std::uint16_t REG_MINUTE = 220;         // trigger 223
inline constexpr std::uint16_t REG_SECOND = 224;         // trigger 227
inline constexpr std::uint16_t REG_TICKET_ADDRESS = 232;
inline constexpr std::uint16_t REG_TICKET_VALUE = 236;
inline constexpr std::uint16_t REG_TICKET_OPERATION = 240;  // in: operation; out: result code
inline constexpr std::uint16_t REG_TICKET_FORMAT = 244;
inline constexpr std::uint16_t REG_PVQ_TYPE = 364;
inline constexpr std::uint16_t REG_PVQ_INSTANCE = 368;
inline constexpr std::uint16_t REG_PVQ_PROPERTY = 372;
inline constexpr std::uint16_t REG_PVQ_VALUE = 376;
inline constexpr std::uint16_t REG_PVQ_STATUS = 380;

// Fields the analog, binary and multi-state records share by name; U, I and R
// are the sizes of the proprietary unsigned, signed and real arrays.
template <std::size_t U, std::size_t I, std::size_t R>
struct IOV_CommandableFields {
    std::uint32_t pFirstStart;
    std::uint32_t pBasePriority;
    std::uint32_t pPresentValue;   // float (analog), u8 (binary), u32 (multi-state)
    std::uint32_t pInAlarm;
    std::uint32_t pFault;
    std::uint32_t pOverridden;
    std::uint32_t pOutOfService;
    std::uint8_t actual_event;     // not bound
    std::uint8_t actual_state;     // not bound
    std::uint32_t pDescription;
    std::uint32_t pEventEnable;
    std::uint32_t pTimeDelay;
    std::uint32_t pNotifyType;
    std::uint32_t pEventDetectionEnable;
    std::uint32_t pNotificationClass;
    std::uint32_t pRelinquishDefault;
    std::uint32_t pReliability;
    std::uint32_t pAckedTransitions;
    std::array<std::uint32_t, 3> pEventDateStamp;
    std::array<std::uint32_t, 3> pEventTimeStamp;
    std::array<std::uint32_t, 16> pPriorityArray;
    std::array<std::uint32_t, 4> pParBool;
    std::array<std::uint32_t, U> pParUint;
    std::array<std::uint32_t, I> pParInt;
    std::array<std::uint32_t, R> pParReal;
    std::array<std::uint32_t, 4> pParString;
    std::uint32_t Timer;           // not bound: start of the reporting time delay, ms
};

// _a_iov_object_t: analog input, output and value.
struct _a_iov_object_t : IOV_CommandableFields<56, 8, 64> {
    std::uint32_t pUnit;
    std::uint32_t pResolution;
    std::uint32_t pMinPresValue;
    std::uint32_t pMaxPresValue;
    std::uint32_t pLowLimit;
    std::uint32_t pHighLimit;
    std::uint32_t pDeadBand;
    std::uint32_t pLimitEnable;
    float cov_increment;           // not bound: COV_Increment, 0 = every change
};

// _b_iov_object_t: binary input, output and value.
struct _b_iov_object_t : IOV_CommandableFields<14, 2, 16> {
    std::uint32_t pPolarity;
    std::uint32_t pActiveText;
    std::uint32_t pInactiveText;
    std::uint32_t p_AlarmFeedback_Value;   // alarm-value (input, value) or feedback-value (output)
};

// _ms_iov_object_t: multi-state input, output and value.
struct _ms_iov_object_t : IOV_CommandableFields<14, 2, 16> {
    std::uint32_t pNumberOfStates;
    std::array<std::uint32_t, 12> pStateText;
    std::array<std::uint32_t, 12> pAlarmValues;
    std::uint32_t pFeedbackValue;
    std::uint8_t OOR_CE_Condition;   // not bound: out-of-range / configuration-error condition
};

// Installs reg_onRead/reg_onWrite as the engine's register hooks.
void reg_Init();

// Engine register hooks; both always return 1.
int reg_onRead(std::uint64_t address);
int reg_onWrite(std::uint64_t address, std::uint64_t value);

// 32-bit little-endian register values, without firing the hooks. Addresses
// past the window read 255 per byte and are not written.
std::uint64_t reg_readLong(std::uint64_t address);
void reg_writeLong(std::uint64_t address, std::uint64_t value);

// The 32-bit register at `address` taken as a binding address.
std::uint32_t ConnectPointer(int address);
std::uint64_t cast_pointer(std::uint64_t value);

// Copy the description registers into a type record; false only for a null record.
// Calendar, schedule, season, alarm-enable, notification class and
// import/export have their CompileBacnet...Object beside these, in
// registers.cpp, from their table in reg_tables.h.
bool CompileBacnet_A_IOV_Object(_a_iov_object_t* record);
bool CompileBacnet_B_IOV_Object(_b_iov_object_t* record);
bool CompileBacnet_MS_IOV_Object(_ms_iov_object_t* record);
struct _an_nc_object;
bool CompileBacnet_NC_Object(_an_nc_object* record);
struct _an_calendar_object;
struct _an_schedule_object;
struct _an_stagclim_object;
bool CompileBacnetCalendarObject(_an_calendar_object* record);
bool CompileBacnetScheduleObject(_an_schedule_object* record);
bool CompileBacnetPOStagClimObject(_an_stagclim_object* record);
struct _an_enaalarm_object;
struct _imp_exp_object_t;
bool CompileBacnetPOEnaAlarmObject(_an_enaalarm_object* record);
bool CompileBacnet_IMP_EXP_Object(_imp_exp_object_t* record);

// --- Creation dispatch ---------------------------------------------------------------
// One row per creatable object type (register 4). A family plugs in by adding
// its row to the table in registers.cpp: its Create (name binding address,
// requested instance in/out, creation mode in), the compiler of its type record
// and its Name_Read (name text of an instance, null when unreadable).
using reg_create_function = _a_value_object* (*)(std::uint32_t name_address, std::uint32_t* instance,
                                                 std::uint32_t* mode);
using reg_compile_function = bool (*)(void* record);
using reg_name_read_function = const char* (*)(std::uint32_t instance);

struct REG_CREATE_ROW {
    std::uint32_t type;
    reg_create_function create;
    reg_compile_function compile;
    reg_name_read_function name_read;
};

// The row of that type, null when the type cannot be created (yet).
const REG_CREATE_ROW* reg_findCreateRow(std::uint32_t type);
