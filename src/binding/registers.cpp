/*
 * Serves the engine's register window. reg_onRead sends reads of trigger registers to object
 * creation, the clock bytes, the timestamp, ticket access and the present-value query; any other
 * read may refresh a time register. reg_onWrite prints characters and applies the sample time. The
 * shared state rs holds the installed services and the last read address, which keeps a multi-byte
 * time read consistent. Creation, ticket access and the query run their work under ModelLock. The
 * record compilers copy description registers into type records through reg_bind, and reg_of
 * resolves each scalar register from the tables at compile time.
 */
#include "binding/registers.h"

#include <cstdio>

#include "binding/reg_tables.h"
#include "binding/ticket_itfc.h"
#include "codec/bacenum.h"
#include "engine/memory.h"
#include "platform/bsp_time.h"
#include "platform/model_lock.h"
#include "platform/module_state.h"

namespace {

// Services start null, so every service has its default until reg_setServices runs; last_read
// starts past the window, so the first read of a time register refreshes it.
struct RegistersState {
    REG_SERVICES services{};
    // Address of the previous hook call when it was a read, else past the window.
    std::uint64_t last_read = MAX_REGSPACE;
};
RegistersState rs;
// The reset lambda restores exactly that default state.
KLX_MODULE_STATE(rs, "binding/registers", [] { rs = RegistersState{}; });

// The fields the analog, binary and multi-state records share.
template <const auto& F, std::size_t U, std::size_t I, std::size_t R>
void bind_commandable(IOV_CommandableFields<U, I, R>* r)
{
    // F is a reference template parameter so that reg_of, which is consteval, can check each name
    // against the table during the build.
    reg_bind(r->pDescription, reg_of(F, "pDescription"));
    reg_bind(r->pPresentValue, reg_of(F, "pPresentValue"));
    reg_bind(r->pFault, reg_of(F, "pFault"));
    reg_bind(r->pInAlarm, reg_of(F, "pInAlarm"));
    reg_bind(r->pOutOfService, reg_of(F, "pOutOfService"));
    reg_bind(r->pOverridden, reg_of(F, "pOverridden"));
    reg_bind(r->pFirstStart, reg_of(F, "pFirstStart"));
    reg_bind(r->pBasePriority, reg_of(F, "pBasePriority"));
    reg_bind(r->pEventEnable, reg_of(F, "pEventEnable"));
    reg_bind(r->pTimeDelay, reg_of(F, "pTimeDelay"));
    reg_bind(r->pNotifyType, reg_of(F, "pNotifyType"));
    reg_bind(r->pEventDetectionEnable, reg_of(F, "pEventDetectionEnable"));
    reg_bind(r->pNotificationClass, reg_of(F, "pNotificationClass"));
    reg_bind(r->pRelinquishDefault, reg_of(F, "pRelinquishDefault"));
    reg_bind(r->pReliability, reg_of(F, "pReliability"));
    reg_bind(r->pAckedTransitions, reg_of(F, "pAckedTransitions"));
    // Array fields are looked up element by element at run time; an element with no register keeps
    // its previous contents.
    reg_bind(r->pEventTimeStamp, F, "pEventTimeStamp");
    reg_bind(r->pEventDateStamp, F, "pEventDateStamp");
    reg_bind(r->pPriorityArray, F, "pPriorityArray");
    reg_bind(r->pParBool, F, "pParBool");
    reg_bind(r->pParUint, F, "pParUint");
    reg_bind(r->pParInt, F, "pParInt");
    reg_bind(r->pParReal, F, "pParReal");
    reg_bind(r->pParString, F, "pParString");
}

// --- Time registers ------------------------------------------------------------------

// 32-bit values refreshed on a read of their top byte. The engine reads a
// multi-byte register from its lowest byte up, so a refresh only at the top
// byte would hand a 32-bit read three bytes of the previous value (a year of
// 0 at the first read). A read of any byte therefore refreshes the register,
// except a read that continues an ascending access from the byte below: every
// access sees one value.
struct RefreshedRegister {
    // First of the register's four bytes.
    std::uint16_t reg;
    // Produces the current value written into all four bytes.
    std::uint32_t (*value)();
};

// Each entry covers reg .. reg + 3, and the ranges do not overlap, so refresh_on_read stops at the
// first match.
constexpr RefreshedRegister refreshed_registers[] = {
    {REG_SAMPLE_TIME, [] { return rs.services.get_sample_time(); }},
    {REG_TICK, [] { return static_cast<std::uint32_t>(Time_getValue(time_tickms)); }},
    {REG_MDAY, [] { return static_cast<std::uint32_t>(Time_getValue(time_mday)); }},
    {REG_MONTH, [] { return static_cast<std::uint32_t>(Time_getValue(time_month)); }},
    {REG_YEAR, [] { return static_cast<std::uint32_t>(Time_getValue(time_year)); }},
    {REG_HOUR, [] { return static_cast<std::uint32_t>(Time_getValue(time_hour)); }},
    {REG_MINUTE, [] { return static_cast<std::uint32_t>(Time_getValue(time_min)); }},
    {REG_SECOND, [] { return static_cast<std::uint32_t>(Time_getValue(time_sec)); }},
};


// Example with REG_YEAR (212): a read of 212 refreshes. A following read of 213 with previous 212
// continues the access and does not refresh. A read of 214 after a write, or after some other
// address, refreshes again.
void refresh_on_read(std::uint64_t address, std::uint64_t previous)
{
    for (const auto& r : refreshed_registers) {
        if (address < r.reg || address >= r.reg + 4u) continue;
        // Without a sample-time service the register keeps whatever the program stored there.
        if (r.reg == REG_SAMPLE_TIME && rs.services.get_sample_time == nullptr) return;
        // address > r.reg makes a read of the first byte always refresh, even when the byte below
        // belonged to the neighbouring register.
        const bool continues = address > r.reg && previous == address - 1;
        if (!continues) reg_writeLong(r.reg, r.value());
        return;
    }
}

// Byte 192 low byte of the tick, 193 seconds, 194 minutes, 195 hours.
void refresh_clock_bytes()
{
    // Runs only on a read of byte 195. Reads of 192..194 return the values stored at the last read
    // of 195.
    const tm_s* now = bsp_getClock();
    IO_extRegWrite(REG_CLOCK_BYTES, static_cast<std::uint8_t>(Time_getValue(time_tickms)));
    IO_extRegWrite(REG_CLOCK_BYTES + 1, static_cast<std::uint8_t>(now->tm_sec));
    IO_extRegWrite(REG_CLOCK_BYTES + 2, static_cast<std::uint8_t>(now->tm_min));
    IO_extRegWrite(REG_CLOCK_BYTES + 3, static_cast<std::uint8_t>(now->tm_hour));
}

// --- Object creation -------------------------------------------------------------------

bool is_value_family(RegFamily family)
{
    return family == RegFamily::Analog || family == RegFamily::Binary || family == RegFamily::MultiState;
}

// Creates one object from the creation and description registers. The
// instance given, 0 on failure, is left in register 0.
void create_object()
{
    // The lock covers the whole creation, including the message and the register writes.
    ModelLock guard;
    const auto type = static_cast<std::uint32_t>(reg_readLong(REG_CREATE_TYPE));
    const auto requested = static_cast<std::uint32_t>(reg_readLong(REG_CREATE_INSTANCE));
    const auto mode = static_cast<std::uint32_t>(reg_readLong(REG_CREATE_MODE));
    std::uint32_t result = 0;
    bool failed = true;

    const RegObjectType* kind = reg_findObjectType(type);
    if (kind != nullptr && rs.services.create_object != nullptr) {
        // Both addresses are read from their registers now. id and name are outputs that the
        // service fills.
        REG_CREATE_REQUEST request{type, ConnectPointer(REG_CREATE_NAME), requested, mode, kind->has_transition,
                                   ConnectPointer(REG_CREATE_TRANSITION), 0, nullptr};
        if (rs.services.create_object(&request)) {
            std::printf(is_value_family(kind->family) ? " CREATO %.*s <%s> istanza = %d\n\r"
                                                      : " CREATO %.*s <%s> istanza= %d\n\r",
                        static_cast<int>(kind->name.size()), kind->name.data(),
                        request.name != nullptr ? request.name : "", static_cast<int>(request.id));
            result = static_cast<std::uint32_t>(request.id);
            // An id of 0xFFFFFFFF reads back as 0, but it counts as a success, so fatal_error is
            // not raised.
            if (result == 0xFFFFFFFFu) result = 0;
            failed = false;
        }
    }

    // This branch runs for an unknown type, a missing create service or a refused request.
    if (failed) {
        reg_writeLong(REG_CREATE_MODE, 0);
        if (rs.services.fatal_error != nullptr) rs.services.fatal_error();
        std::printf(" ERRORE CREANDO BACobj :tipo= %d, istanza=%d\r\n", static_cast<int>(type),
                    static_cast<int>(requested));
    } else {
        reg_writeLong(REG_CREATE_MODE, result);
    }
    // Clearing the instance after every attempt keeps the next creation from reusing a stale
    // request.
    reg_writeLong(REG_CREATE_INSTANCE, 0);
}

// --- Ticket access and present-value query -------------------------------------

void ticket_access()
{
    // Before the task is ready, the registers are left as the program wrote them, so the operation
    // register reads back unchanged.
    if (rs.services.task_inited == nullptr || !rs.services.task_inited()) return;
    auto address = static_cast<std::uint32_t>(reg_readLong(REG_TICKET_ADDRESS));
    auto value = static_cast<std::uint32_t>(reg_readLong(REG_TICKET_VALUE));
    auto operation = static_cast<std::uint32_t>(reg_readLong(REG_TICKET_OPERATION));
    auto format = static_cast<std::uint32_t>(reg_readLong(REG_TICKET_FORMAT));
    {
        // Only the ticket action is locked; the register reads and writes happen outside the lock.
        ModelLock guard;
        ticket_do_action(&address, &value, &operation, &format);
    }
    // The result code replaces the operation. The address register is not written back.
    reg_writeLong(REG_TICKET_OPERATION, operation);
    reg_writeLong(REG_TICKET_VALUE, value);
    reg_writeLong(REG_TICKET_FORMAT, format);
}

void present_value_query()
{
    const auto type = static_cast<std::uint32_t>(reg_readLong(REG_PVQ_TYPE));
    const auto instance = static_cast<std::uint32_t>(reg_readLong(REG_PVQ_INSTANCE));
    const auto property = static_cast<std::uint32_t>(reg_readLong(REG_PVQ_PROPERTY));
    // The family writes a float, a byte or 64 bits at the start of value; a
    // byte leaves the upper bytes of the previous register contents.
    std::uint64_t value = reg_readLong(REG_PVQ_VALUE);
    // Only the low byte of the status register takes part.
    auto status = static_cast<std::uint8_t>(reg_readLong(REG_PVQ_STATUS));
    {
        ModelLock guard;
        if (rs.services.present_value != nullptr) {
            rs.services.present_value(type, instance, property, &value, &status);
        } else {
            // With no service the value goes back unchanged and the status reads 1.
            status = 1;   // not served
        }
    }
    reg_writeLong(REG_PVQ_STATUS, status);
    // Only the low 32 bits return to the register; the upper half of value is dropped.
    reg_writeLong(REG_PVQ_VALUE, value & 0xFFFFFFFFu);
}

}  // namespace

int reg_onRead(std::uint64_t address)
{
    // The previous address is taken before it is overwritten so that refresh_on_read can tell
    // whether this read continues an ascending access.
    const std::uint64_t previous = rs.last_read;
    rs.last_read = address;
    // REG_TIMESTAMP refreshes only on a read of 196, so reads of 197..199 see the value stored
    // then.
    switch (address) {
    case REG_CREATE_MODE: create_object(); break;
    case REG_CLOCK_BYTES + 3: refresh_clock_bytes(); break;
    case REG_TIMESTAMP: reg_writeLong(REG_TIMESTAMP, bsp_getTimestamp()); break;
    case REG_TICKET_OPERATION: ticket_access(); break;
    case REG_PVQ_STATUS: present_value_query(); break;
    default: refresh_on_read(address, previous); break;
    }
    return 1;
}

int reg_onWrite(std::uint64_t address, std::uint64_t value)
{
    // Any write ends an ascending read, so the next read of a time register refreshes it.
    rs.last_read = MAX_REGSPACE;
    switch (address) {
    case REG_PUTCHAR_OUT: std::putchar(static_cast<unsigned char>(value)); break;
    case REG_PUTCHAR_ERR: std::fputc(static_cast<unsigned char>(value), stderr); break;
    // The value is taken from all four bytes as they stand when byte 191 is stored. It is applied
    // only when it differs from the current sample time.
    case REG_SAMPLE_TIME + 3: {
        const auto wanted = static_cast<std::uint32_t>(reg_readLong(REG_SAMPLE_TIME));
        if (rs.services.get_sample_time != nullptr && rs.services.set_sample_time != nullptr &&
            wanted != rs.services.get_sample_time())
            rs.services.set_sample_time(wanted);
        break;
    }
    default: break;
    }
    return 1;
}

std::uint64_t reg_readLong(std::uint64_t address)
{
    std::uint64_t value = 0;
    // Little-endian: bytes 0x01, 0x02, 0x00, 0x00 at address .. address + 3 give 0x0201.
    for (unsigned i = 0; i < 4; ++i) value |= static_cast<std::uint64_t>(IO_extRegRead(address + i)) << (8 * i);
    return value;
}

void reg_writeLong(std::uint64_t address, std::uint64_t value)
{
    // Writes the four bytes from the top byte down; the upper 32 bits of value are ignored.
    for (int i = 3; i >= 0; --i) IO_extRegWrite(address + i, static_cast<std::uint8_t>(value >> (8 * i)));
}

std::uint32_t ConnectPointer(int address)
{
    // The register's 32-bit contents pass unchanged through cast_pointer.
    return static_cast<std::uint32_t>(cast_pointer(reg_readLong(static_cast<std::uint64_t>(address))));
}

std::uint64_t cast_pointer(std::uint64_t value) { return value; }

// Services left null in installed fall back to their defaults.
void reg_setServices(const REG_SERVICES& installed) { rs.services = installed; }

bool CompileBacnet_A_IOV_Object(_a_iov_object_t* r)
{
    if (r == nullptr) return false;
    // A constexpr reference to the table, so that it can serve as bind_commandable's template
    // argument and reg_of's constant argument.
    constexpr const auto& F = reg_analog_fields;
    bind_commandable<F>(r);
    reg_bind(r->pUnit, reg_of(F, "pUnit"));
    reg_bind(r->pResolution, reg_of(F, "pResolution"));
    reg_bind(r->pMinPresValue, reg_of(F, "pMinPresValue"));
    reg_bind(r->pMaxPresValue, reg_of(F, "pMaxPresValue"));
    reg_bind(r->pLowLimit, reg_of(F, "pLowLimit"));
    reg_bind(r->pHighLimit, reg_of(F, "pHighLimit"));
    reg_bind(r->pDeadBand, reg_of(F, "pDeadBand"));
    reg_bind(r->pLimitEnable, reg_of(F, "pLimitEnable"));
    return true;
}

bool CompileBacnet_B_IOV_Object(_b_iov_object_t* r)
{
    if (r == nullptr) return false;
    constexpr const auto& F = reg_binary_fields;
    bind_commandable<F>(r);
    reg_bind(r->pActiveText, reg_of(F, "pActiveText"));
    reg_bind(r->pInactiveText, reg_of(F, "pInactiveText"));
    reg_bind(r->p_AlarmFeedback_Value, reg_of(F, "p_AlarmFeedback_Value"));
    reg_bind(r->pPolarity, reg_of(F, "pPolarity"));
    return true;
}

bool CompileBacnet_MS_IOV_Object(_ms_iov_object_t* r)
{
    if (r == nullptr) return false;
    constexpr const auto& F = reg_multistate_fields;
    bind_commandable<F>(r);
    reg_bind(r->pNumberOfStates, reg_of(F, "pNumberOfStates"));
    reg_bind(r->pFeedbackValue, reg_of(F, "pFeedbackValue"));
    // pStateText and pAlarmValues are arrays, bound element by element from the table.
    reg_bind(r->pStateText, F, "pStateText");
    reg_bind(r->pAlarmValues, F, "pAlarmValues");
    return true;
}

