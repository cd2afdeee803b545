#include "binding/registers.h"

#include <cstdio>
#include <span>
#include <string_view>

#include "binding/reg_tables.h"
#include "binding/ticket_itfc.h"
#include "codec/bacenum.h"
#include "runtime/bacnet_task.h"
#include "engine/memory.h"
#include "objects/ai.h"
#include "objects/alarm_enable.h"
#include "objects/imp_exp.h"
#include "objects/ao.h"
#include "objects/av.h"
#include "objects/bi.h"
#include "objects/bo.h"
#include "objects/bv.h"
#include "objects/msi.h"
#include "objects/mso.h"
#include "objects/msv.h"
#include "objects/notif_class.h"
#include "objects/calendar.h"
#include "objects/schedule.h"
#include "objects/season.h"
#include "platform/bsp_time.h"
#include "platform/model_lock.h"
#include "runtime/bac_qil_app.h"
#include "runtime/engine_task.h"

namespace {

// Creation of every family plugs in here, one row per object type. Types
// without a row fail creation like an unknown type.
constexpr REG_CREATE_ROW reg_create_table[] = {
    {OBJECT_ANALOG_INPUT, AI_Create, AI_Compile, AI_Name_Read},
    {OBJECT_ANALOG_OUTPUT, AO_Create, AO_Compile, AO_Name_Read},
    {OBJECT_ANALOG_VALUE, AV_Create, AV_Compile, AV_Name_Read},
    {OBJECT_BINARY_INPUT, BI_Create, BI_Compile, BI_Name_Read},
    {OBJECT_BINARY_OUTPUT, BO_Create, BO_Compile, BO_Name_Read},
    {OBJECT_BINARY_VALUE, BV_Create, BV_Compile, BV_Name_Read},
    {OBJECT_MULTI_STATE_INPUT, MSI_Create, MSI_Compile, MSI_Name_Read},
    {OBJECT_MULTI_STATE_OUTPUT, MSO_Create, MSO_Compile, MSO_Name_Read},
    {OBJECT_MULTI_STATE_VALUE, MSV_Create, MSV_Compile, MSV_Name_Read},
    {OBJECT_NOTIFICATION_CLASS, Notif_Class_Create, Notif_Class_Compile, Notif_Class_Name_Read},
    {OBJECT_CALENDAR, Calendar_Create, Calendar_Compile, Calendar_Name_Read},
    {OBJECT_SCHEDULE, Schedule_Create, Schedule_Compile, Schedule_Name_Read},
    {OBJECT_SEASON, Prop_StagClim_Create, Prop_StagClim_Compile, Prop_StagClim_Name_Read},
    {OBJECT_ALARM_ENABLE, Prop_EnaAlarm_Create, Prop_EnaAlarm_Compile, Prop_EnaAlarm_Name_Read},
    {OBJECT_IMPORT_EXPORT, IMP_EXP_Create, IMP_EXP_Compile, IMP_EXP_Name_Read},
};

// Register of a field of a description table; a name missing from the table
// stops the build.
consteval std::uint16_t reg_of(std::span<const RegField> fields, std::string_view name)
{
    const auto offset = reg_fieldOffset(fields, name);
    if (!offset) throw "field without a description register";
    return *offset;
}

void bind(std::uint32_t& field, std::uint16_t reg) { field = ConnectPointer(reg); }

// Elements without a register keep what they hold.
template <std::size_t N>
void bind(std::array<std::uint32_t, N>& field, std::span<const RegField> fields, std::string_view name)
{
    for (unsigned i = 0; i < N; ++i)
        if (const auto offset = reg_fieldOffset(fields, name, i)) field[i] = ConnectPointer(*offset);
}

// The fields the analog, binary and multi-state records share.
template <const auto& F, std::size_t U, std::size_t I, std::size_t R>
void bind_commandable(IOV_CommandableFields<U, I, R>* r)
{
    bind(r->pDescription, reg_of(F, "pDescription"));
    bind(r->pPresentValue, reg_of(F, "pPresentValue"));
    bind(r->pFault, reg_of(F, "pFault"));
    bind(r->pInAlarm, reg_of(F, "pInAlarm"));
    bind(r->pOutOfService, reg_of(F, "pOutOfService"));
    bind(r->pOverridden, reg_of(F, "pOverridden"));
    bind(r->pFirstStart, reg_of(F, "pFirstStart"));
    bind(r->pBasePriority, reg_of(F, "pBasePriority"));
    bind(r->pEventEnable, reg_of(F, "pEventEnable"));
    bind(r->pTimeDelay, reg_of(F, "pTimeDelay"));
    bind(r->pNotifyType, reg_of(F, "pNotifyType"));
    bind(r->pEventDetectionEnable, reg_of(F, "pEventDetectionEnable"));
    bind(r->pNotificationClass, reg_of(F, "pNotificationClass"));
    bind(r->pRelinquishDefault, reg_of(F, "pRelinquishDefault"));
    bind(r->pReliability, reg_of(F, "pReliability"));
    bind(r->pAckedTransitions, reg_of(F, "pAckedTransitions"));
    bind(r->pEventTimeStamp, F, "pEventTimeStamp");
    bind(r->pEventDateStamp, F, "pEventDateStamp");
    bind(r->pPriorityArray, F, "pPriorityArray");
    bind(r->pParBool, F, "pParBool");
    bind(r->pParUint, F, "pParUint");
    bind(r->pParInt, F, "pParInt");
    bind(r->pParReal, F, "pParReal");
    bind(r->pParString, F, "pParString");
}

// Description and event byte of the calendar, schedule, season and alarm-enable records.
template <const auto& F, class Record>
void bind_described(Record* r)
{
    bind(r->pDescription, reg_of(F, "pDescription"));
    bind(r->pQILEvent, reg_of(F, "pQILEvent"));
}

// Season and alarm-enable: a description and an array of settings.
template <const auto& F, class Record>
bool compile_settings_record(Record* r)
{
    if (r == nullptr) return false;
    bind_described<F>(r);
    bind(r->pParUint, F, "pParUint");
    return true;
}

// --- Time registers ------------------------------------------------------------------

// 32-bit values refreshed on a read of their top byte. The engine reads a
// multi-byte register from its lowest byte up, so a refresh only at the top
// byte would hand a 32-bit read three bytes of the previous value (a year of
// 0 at the first read). A read of any byte therefore refreshes the register,
// except a read that continues an ascending access from the byte below: every
// access sees one value.
struct RefreshedRegister {
    std::uint16_t reg;
    std::uint32_t (*value)();
};

constexpr RefreshedRegister refreshed_registers[] = {
    {REG_SAMPLE_TIME, [] { return GetEngineSampleTime(); }},
    {REG_TICK, [] { return static_cast<std::uint32_t>(Time_getValue(time_tickms)); }},
    {REG_MDAY, [] { return static_cast<std::uint32_t>(Time_getValue(time_mday)); }},
    {REG_MONTH, [] { return static_cast<std::uint32_t>(Time_getValue(time_month)); }},
    {REG_YEAR, [] { return static_cast<std::uint32_t>(Time_getValue(time_year)); }},
    {REG_HOUR, [] { return static_cast<std::uint32_t>(Time_getValue(time_hour)); }},
    {REG_MINUTE, [] { return static_cast<std::uint32_t>(Time_getValue(time_min)); }},
    {REG_SECOND, [] { return static_cast<std::uint32_t>(Time_getValue(time_sec)); }},
};

// Address of the previous hook call when it was a read, else past the window.
std::uint64_t last_read = MAX_REGSPACE;

void refresh_on_read(std::uint64_t address, std::uint64_t previous)
{
    for (const auto& r : refreshed_registers) {
        if (address < r.reg || address >= r.reg + 4u) continue;
        const bool continues = address > r.reg && previous == address - 1;
        if (!continues) reg_writeLong(r.reg, r.value());
        return;
    }
}

// Byte 192 low byte of the tick, 193 seconds, 194 minutes, 195 hours.
void refresh_clock_bytes()
{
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
    ModelLock guard;
    const auto type = static_cast<std::uint32_t>(reg_readLong(REG_CREATE_TYPE));
    const auto requested = static_cast<std::uint32_t>(reg_readLong(REG_CREATE_INSTANCE));
    std::uint32_t instance = requested;
    std::uint32_t mode = static_cast<std::uint32_t>(reg_readLong(REG_CREATE_MODE));
    std::uint32_t result = 0;
    bool failed = true;

    const RegObjectType* kind = reg_findObjectType(type);
    const REG_CREATE_ROW* row = reg_findCreateRow(type);
    if (kind != nullptr && row != nullptr) {
        _a_value_object* node = row->create(ConnectPointer(REG_CREATE_NAME), &instance, &mode);
        // A node without its type record cannot be compiled: report it as a
        // refused creation instead of writing through a null record.
        if (node != nullptr && node->pSpecific != nullptr) {
            if (kind->has_transition) node->pTransitionMask = ConnectPointer(REG_CREATE_TRANSITION);
            row->compile(node->pSpecific);
            node->obj_type = type;
            const char* name = row->name_read != nullptr ? row->name_read(static_cast<std::uint32_t>(node->Id))
                                                         : nullptr;
            std::printf(is_value_family(kind->family) ? " CREATO %.*s <%s> istanza = %d\n\r"
                                                      : " CREATO %.*s <%s> istanza= %d\n\r",
                        static_cast<int>(kind->name.size()), kind->name.data(), name != nullptr ? name : "",
                        static_cast<int>(node->Id));
            result = static_cast<std::uint32_t>(node->Id);
            if (result == 0xFFFFFFFFu) result = 0;
            failed = false;
        }
    }

    if (failed) {
        reg_writeLong(REG_CREATE_MODE, 0);
        bac_qil_raiseError(BACNET_FATAL_ERROR);
        std::printf(" ERRORE CREANDO BACobj :tipo= %d, istanza=%d\r\n", static_cast<int>(type),
                    static_cast<int>(requested));
    } else {
        reg_writeLong(REG_CREATE_MODE, result);
    }
    reg_writeLong(REG_CREATE_INSTANCE, 0);
}

// --- Ticket access and present-value query -------------------------------------

void ticket_access()
{
    if (!bacnet_isTaskInited()) return;
    auto address = static_cast<std::uint32_t>(reg_readLong(REG_TICKET_ADDRESS));
    auto value = static_cast<std::uint32_t>(reg_readLong(REG_TICKET_VALUE));
    auto operation = static_cast<std::uint32_t>(reg_readLong(REG_TICKET_OPERATION));
    auto format = static_cast<std::uint32_t>(reg_readLong(REG_TICKET_FORMAT));
    {
        ModelLock guard;
        ticket_do_action(&address, &value, &operation, &format);
    }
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
    auto status = static_cast<std::uint8_t>(reg_readLong(REG_PVQ_STATUS));
    {
        ModelLock guard;
        bacnet_property_do_action(type, instance, property, &value, &status);
    }
    reg_writeLong(REG_PVQ_STATUS, status);
    reg_writeLong(REG_PVQ_VALUE, value & 0xFFFFFFFFu);
}

}  // namespace

void reg_Init() { IO_SetRegHooks(reg_onRead, reg_onWrite); }

int reg_onRead(std::uint64_t address)
{
    const std::uint64_t previous = last_read;
    last_read = address;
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
    last_read = MAX_REGSPACE;
    switch (address) {
    case REG_PUTCHAR_OUT: std::putchar(static_cast<unsigned char>(value)); break;
    case REG_PUTCHAR_ERR: std::fputc(static_cast<unsigned char>(value), stderr); break;
    case REG_SAMPLE_TIME + 3: {
        const auto wanted = static_cast<std::uint32_t>(reg_readLong(REG_SAMPLE_TIME));
        if (wanted != GetEngineSampleTime()) SetEngineSampleTime(wanted);
        break;
    }
    default: break;
    }
    return 1;
}

std::uint64_t reg_readLong(std::uint64_t address)
{
    std::uint64_t value = 0;
    for (unsigned i = 0; i < 4; ++i) value |= static_cast<std::uint64_t>(IO_extRegRead(address + i)) << (8 * i);
    return value;
}

void reg_writeLong(std::uint64_t address, std::uint64_t value)
{
    for (int i = 3; i >= 0; --i) IO_extRegWrite(address + i, static_cast<std::uint8_t>(value >> (8 * i)));
}

std::uint32_t ConnectPointer(int address)
{
    return static_cast<std::uint32_t>(cast_pointer(reg_readLong(static_cast<std::uint64_t>(address))));
}

std::uint64_t cast_pointer(std::uint64_t value) { return value; }

const REG_CREATE_ROW* reg_findCreateRow(std::uint32_t type)
{
    for (const auto& row : reg_create_table)
        if (row.type == type && row.create != nullptr && row.compile != nullptr) return &row;
    return nullptr;
}

bool CompileBacnet_A_IOV_Object(_a_iov_object_t* r)
{
    if (r == nullptr) return false;
    constexpr const auto& F = reg_analog_fields;
    bind_commandable<F>(r);
    bind(r->pUnit, reg_of(F, "pUnit"));
    bind(r->pResolution, reg_of(F, "pResolution"));
    bind(r->pMinPresValue, reg_of(F, "pMinPresValue"));
    bind(r->pMaxPresValue, reg_of(F, "pMaxPresValue"));
    bind(r->pLowLimit, reg_of(F, "pLowLimit"));
    bind(r->pHighLimit, reg_of(F, "pHighLimit"));
    bind(r->pDeadBand, reg_of(F, "pDeadBand"));
    bind(r->pLimitEnable, reg_of(F, "pLimitEnable"));
    return true;
}

bool CompileBacnet_B_IOV_Object(_b_iov_object_t* r)
{
    if (r == nullptr) return false;
    constexpr const auto& F = reg_binary_fields;
    bind_commandable<F>(r);
    bind(r->pActiveText, reg_of(F, "pActiveText"));
    bind(r->pInactiveText, reg_of(F, "pInactiveText"));
    bind(r->p_AlarmFeedback_Value, reg_of(F, "p_AlarmFeedback_Value"));
    bind(r->pPolarity, reg_of(F, "pPolarity"));
    return true;
}

bool CompileBacnet_MS_IOV_Object(_ms_iov_object_t* r)
{
    if (r == nullptr) return false;
    constexpr const auto& F = reg_multistate_fields;
    bind_commandable<F>(r);
    bind(r->pNumberOfStates, reg_of(F, "pNumberOfStates"));
    bind(r->pFeedbackValue, reg_of(F, "pFeedbackValue"));
    bind(r->pStateText, F, "pStateText");
    bind(r->pAlarmValues, F, "pAlarmValues");
    return true;
}

bool CompileBacnetCalendarObject(_an_calendar_object* r)
{
    if (r == nullptr) return false;
    constexpr const auto& F = reg_calendar_fields;
    bind_described<F>(r);
    bind(r->pDateList, reg_of(F, "pDateList"));
    return true;
}

bool CompileBacnetScheduleObject(_an_schedule_object* r)
{
    if (r == nullptr) return false;
    constexpr const auto& F = reg_schedule_fields;
    bind_described<F>(r);
    bind(r->pFault, reg_of(F, "pFault"));
    bind(r->pError, reg_of(F, "pError"));
    bind(r->pOutOfService, reg_of(F, "pOutOfService"));
    bind(r->pOverridden, reg_of(F, "pOverridden"));
    bind(r->pPriorityWriting, reg_of(F, "pPriorityWriting"));
    bind(r->pListOfObjects, reg_of(F, "pListOfObjects"));
    bind(r->pReliability, reg_of(F, "pReliability"));
    bind(r->Weekly_Schedule, F, "Weekly_Schedule");
    bind(r->pDefaultScheduleValue, reg_of(F, "pDefaultScheduleValue"));
    bind(r->EffectivePeriod, reg_of(F, "EffectivePeriod"));
    bind(r->pExceptionSchedule, reg_of(F, "pExceptionSchedule"));
    bind(r->pEnable, reg_of(F, "pEnable"));
    bind(r->pParUint, F, "pParUint");
    bind(r->pParReal, F, "pParReal");
    bind(r->pPresentValue, reg_of(F, "pPresentValue"));
    bind(r->pParSel, F, "pParSel");
    return true;
}

bool CompileBacnetPOStagClimObject(_an_stagclim_object* r) { return compile_settings_record<reg_season_fields>(r); }

bool CompileBacnetPOEnaAlarmObject(_an_enaalarm_object* r) { return compile_settings_record<reg_enaalarm_fields>(r); }

bool CompileBacnet_IMP_EXP_Object(_imp_exp_object_t* r)
{
    if (r == nullptr) return false;
    constexpr const auto& F = reg_imp_exp_fields;
    bind(r->pTicketToBeAccessed, reg_of(F, "pTicketToBeAccessed"));
    bind(r->pForeignObjectName, reg_of(F, "pForeignObjectName"));
    bind(r->pForeignDeviceIDMin, reg_of(F, "pForeignDeviceIDMin"));
    bind(r->pForeignDeviceIDMax, reg_of(F, "pForeignDeviceIDMax"));
    bind(r->pAccessPollingTimeMs, reg_of(F, "pAccessPollingTimeMs"));
    bind(r->pAccessTimeoutMs, reg_of(F, "pAccessTimeoutMs"));
    bind(r->pRepeatTimesAfterAccessTimeout, reg_of(F, "pRepeatTimesAfterAccessTimeout"));
    bind(r->pReadOrWriteAccess, reg_of(F, "pReadOrWriteAccess"));
    bind(r->pWriteAccessPriority, reg_of(F, "pWriteAccessPriority"));
    bind(r->pEnableImportExport, reg_of(F, "pEnableImportExport"));
    bind(r->pSetWriteValue, reg_of(F, "pSetWriteValue"));
    bind(r->pOUTError, reg_of(F, "pOUTError"));
    return true;
}

bool CompileBacnet_NC_Object(_an_nc_object* r)
{
    if (r == nullptr) return false;
    constexpr const auto& F = reg_nc_fields;
    bind(r->pDescription, reg_of(F, "pDescription"));
    bind(r->pAckRequired, reg_of(F, "pAckRequired"));
    bind(r->pNotif_Class, reg_of(F, "pNotif_Class"));
    bind(r->pRecipient, reg_of(F, "pRecipient"));
    bind(r->pParSend, reg_of(F, "pParSend"));
    bind(r->pPriority, F, "pPriority");
    bind(r->pParUint, F, "pParUint");
    return true;
}
