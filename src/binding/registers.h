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
#include <span>
#include <string_view>

#include "binding/reg_tables.h"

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
// import/export have their CompileBacnet...Object in their own module, from
// their table in reg_tables.h, with the helpers below.
bool CompileBacnet_A_IOV_Object(_a_iov_object_t* record);
bool CompileBacnet_B_IOV_Object(_b_iov_object_t* record);
bool CompileBacnet_MS_IOV_Object(_ms_iov_object_t* record);

// --- Field binding for the record compilers ----------------------------------------

// Register of a field of a description table; a name missing from the table
// stops the build.
consteval std::uint16_t reg_of(std::span<const RegField> fields, std::string_view name)
{
    const auto offset = reg_fieldOffset(fields, name);
    if (!offset) throw "field without a description register";
    return *offset;
}

inline void reg_bind(std::uint32_t& field, std::uint16_t reg) { field = ConnectPointer(reg); }

// Elements without a register keep what they hold.
template <std::size_t N>
void reg_bind(std::array<std::uint32_t, N>& field, std::span<const RegField> fields, std::string_view name)
{
    for (unsigned i = 0; i < N; ++i)
        if (const auto offset = reg_fieldOffset(fields, name, i)) field[i] = ConnectPointer(*offset);
}

// Description and event byte of the calendar, schedule, season and alarm-enable records.
template <const auto& F, class Record>
void reg_bindDescribed(Record* r)
{
    reg_bind(r->pDescription, reg_of(F, "pDescription"));
    reg_bind(r->pQILEvent, reg_of(F, "pQILEvent"));
}

// Season and alarm-enable: a description and an array of settings.
template <const auto& F, class Record>
bool reg_compileSettings(Record* r)
{
    if (r == nullptr) return false;
    reg_bindDescribed<F>(r);
    reg_bind(r->pParUint, F, "pParUint");
    return true;
}

// --- Services of the layers above ---------------------------------------------------
// The register window creates objects, reads and sets the engine's sample
// time, raises the fatal error and asks the BACnet task through these. Runtime
// installs them at start-up; one left null keeps its default, so the window
// also runs alone in a test.

// One creation (register 0 read) as the registers describe it.
struct REG_CREATE_REQUEST {
    std::uint32_t type;
    std::uint32_t name_address;        // binding address of the name
    std::uint32_t instance;            // requested instance; the family may change it
    std::uint32_t mode;                // creation mode
    bool bind_transition;              // the type reports transitions: bind its transition byte
    std::uint32_t transition_address;
    std::uint64_t id;                  // out: the new object's instance
    const char* name;                  // out: its name text, null when unreadable
};

struct REG_SERVICES {
    // Creates and compiles one object; false when refused. Default: nothing can be created.
    bool (*create_object)(REG_CREATE_REQUEST* request);
    // Default: the sample-time register is neither refreshed nor applied.
    std::uint32_t (*get_sample_time)();
    void (*set_sample_time)(std::uint32_t ms);
    // Raised when a creation fails. Default: none.
    void (*fatal_error)();
    // Tickets are served only once the BACnet task has initialised its objects. Default: never.
    bool (*task_inited)();
    // Present value by type and instance, as bacnet_property_do_action answers. Default: not served.
    int (*present_value)(std::uint32_t type, std::uint32_t instance, std::uint32_t property, void* value,
                         std::uint8_t* error);
};

// Replaces every service at once (a default-constructed struct restores the defaults).
void reg_setServices(const REG_SERVICES& services);
