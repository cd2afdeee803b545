#pragma once

// Register window of the control program: the registers through which the
// program describes an object before reading register 0 creates it. One
// table per object family gives every description register (32-bit binding
// address) with the name of the type-record field it fills. The register
// services and the assembler's .create directive both read these tables.
//
// Data only: no code depends on anything but this header.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

// Creation registers (32-bit, little-endian).
inline constexpr std::uint16_t REG_CREATE_MODE = 0;       // in: creation mode; out: instance, 0 on failure
inline constexpr std::uint16_t REG_CREATE_TYPE = 4;       // BACnet object type
inline constexpr std::uint16_t REG_CREATE_NAME = 8;       // binding address of the name string
inline constexpr std::uint16_t REG_CREATE_INSTANCE = 12;  // requested instance; cleared after each attempt
inline constexpr std::uint16_t REG_CREATE_TRANSITION = 44;  // analog/binary/multi-state: transition byte
inline constexpr std::uint32_t REG_CREATE_MODE_DEFAULT = 2;
// Binding address of a property the program does not provide.
inline constexpr std::uint32_t REG_BINDING_NONE = 0xFFFFFFFFu;

// One description register, or the array elements first .. first + count - 1
// of a type-record field, element i at offset + 4 * (i - first).
struct RegField {
    std::uint16_t offset;
    std::string_view name;  // type-record field
    std::uint8_t count;     // 1 for a scalar
    std::uint8_t first;     // index of the first element (arrays bound in pieces)
    bool is_array;
};

// Object types the register window can create (register 4).
enum class RegFamily : std::uint8_t {
    Analog, Binary, MultiState, Calendar, Schedule, NotificationClass, ImportExport, Season, AlarmEnable,
};

namespace reg_tables_detail {
constexpr RegField F(std::uint16_t offset, std::string_view name) { return {offset, name, 1, 0, false}; }
constexpr RegField A(std::uint16_t offset, std::string_view name, std::uint8_t count, std::uint8_t first = 0) {
    return {offset, name, count, first, true};
}
}  // namespace reg_tables_detail

// _a_iov_object_t
inline constexpr auto reg_analog_fields = [] {
    using reg_tables_detail::F;
    using reg_tables_detail::A;
    return std::to_array<RegField>({
        F(16, "pDescription"), F(20, "pPresentValue"), F(24, "pFault"), F(28, "pInAlarm"),
        F(32, "pOutOfService"), F(36, "pOverridden"), F(40, "pUnit"), F(48, "pFirstStart"),
        F(52, "pBasePriority"), F(68, "pResolution"), F(72, "pMinPresValue"), F(76, "pMaxPresValue"),
        F(88, "pLowLimit"), F(92, "pHighLimit"), F(96, "pDeadBand"), F(100, "pLimitEnable"),
        F(108, "pEventEnable"), F(112, "pTimeDelay"), F(116, "pNotifyType"), F(120, "pEventDetectionEnable"),
        F(124, "pNotificationClass"), F(132, "pRelinquishDefault"), F(152, "pReliability"),
        F(156, "pAckedTransitions"), A(160, "pEventTimeStamp", 3), A(256, "pEventDateStamp", 3),
        A(268, "pPriorityArray", 16), A(400, "pParBool", 4), A(424, "pParUint", 56), A(648, "pParInt", 8),
        A(688, "pParReal", 64), A(952, "pParString", 4),
    });
}();

// _b_iov_object_t
inline constexpr auto reg_binary_fields = [] {
    using reg_tables_detail::F;
    using reg_tables_detail::A;
    return std::to_array<RegField>({
        F(16, "pDescription"), F(20, "pPresentValue"), F(24, "pFault"), F(28, "pInAlarm"),
        F(32, "pOutOfService"), F(36, "pOverridden"), F(48, "pFirstStart"), F(52, "pBasePriority"),
        F(72, "pActiveText"), F(76, "pInactiveText"), F(88, "p_AlarmFeedback_Value"), F(104, "pPolarity"),
        F(108, "pEventEnable"), F(112, "pTimeDelay"), F(116, "pNotifyType"), F(120, "pEventDetectionEnable"),
        F(124, "pNotificationClass"), F(132, "pRelinquishDefault"), F(152, "pReliability"),
        F(156, "pAckedTransitions"), A(160, "pEventTimeStamp", 3), A(256, "pEventDateStamp", 3),
        A(268, "pPriorityArray", 16), A(400, "pParBool", 4), A(420, "pParUint", 14), A(476, "pParInt", 2),
        A(488, "pParReal", 16), A(556, "pParString", 4),
    });
}();

// _ms_iov_object_t
inline constexpr auto reg_multistate_fields = [] {
    using reg_tables_detail::F;
    using reg_tables_detail::A;
    return std::to_array<RegField>({
        F(16, "pDescription"), F(20, "pPresentValue"), F(24, "pFault"), F(28, "pInAlarm"),
        F(32, "pOutOfService"), F(36, "pOverridden"), F(48, "pFirstStart"), F(52, "pBasePriority"),
        A(56, "pStateText", 12), F(108, "pEventEnable"), F(112, "pTimeDelay"), F(116, "pNotifyType"),
        F(120, "pEventDetectionEnable"), F(124, "pNotificationClass"), F(132, "pRelinquishDefault"),
        F(140, "pNumberOfStates"), F(144, "pFeedbackValue"), F(152, "pReliability"),
        F(156, "pAckedTransitions"), A(160, "pEventTimeStamp", 3), A(256, "pEventDateStamp", 3),
        A(268, "pPriorityArray", 16), A(400, "pParBool", 4), A(420, "pParUint", 14), A(476, "pParInt", 2),
        A(488, "pParReal", 16), A(556, "pParString", 4), A(572, "pAlarmValues", 12),
    });
}();

// _an_calendar_object
inline constexpr auto reg_calendar_fields = [] {
    using reg_tables_detail::F;
    using reg_tables_detail::A;
    return std::to_array<RegField>({F(16, "pDescription"), F(172, "pQILEvent"), F(264, "pDateList")});
}();

// _an_schedule_object; pParUint[5], [6] and [8] have no register.
inline constexpr auto reg_schedule_fields = [] {
    using reg_tables_detail::F;
    using reg_tables_detail::A;
    return std::to_array<RegField>({
        F(16, "pDescription"), F(24, "pFault"), F(28, "pError"), F(32, "pOutOfService"), F(36, "pOverridden"),
        F(88, "pPriorityWriting"), F(92, "pListOfObjects"), F(112, "pReliability"),
        A(128, "Weekly_Schedule", 7), F(172, "pQILEvent"), F(256, "pDefaultScheduleValue"),
        F(260, "EffectivePeriod"), F(264, "pExceptionSchedule"), F(400, "pEnable"), A(404, "pParUint", 5),
        A(424, "pParReal", 2), F(432, "pPresentValue"), A(436, "pParUint", 1, 7), A(440, "pParSel", 1, 0),
    });
}();

// _an_nc_object
inline constexpr auto reg_nc_fields = [] {
    using reg_tables_detail::F;
    using reg_tables_detail::A;
    return std::to_array<RegField>({
        F(16, "pDescription"), F(48, "pAckRequired"), F(52, "pNotif_Class"), A(56, "pPriority", 3),
        F(68, "pRecipient"), A(404, "pParUint", 2), F(412, "pParSend"),
    });
}();

// _imp_exp_object_t
inline constexpr auto reg_imp_exp_fields = [] {
    using reg_tables_detail::F;
    using reg_tables_detail::A;
    return std::to_array<RegField>({
        F(20, "pTicketToBeAccessed"), F(88, "pForeignObjectName"), F(92, "pForeignDeviceIDMin"),
        F(96, "pForeignDeviceIDMax"), F(108, "pAccessPollingTimeMs"), F(112, "pAccessTimeoutMs"),
        F(116, "pRepeatTimesAfterAccessTimeout"), F(120, "pReadOrWriteAccess"), F(124, "pWriteAccessPriority"),
        F(128, "pEnableImportExport"), F(132, "pSetWriteValue"), F(136, "pOUTError"),
    });
}();

// _an_stagclim_object (season)
inline constexpr auto reg_season_fields = [] {
    using reg_tables_detail::F;
    using reg_tables_detail::A;
    return std::to_array<RegField>({F(16, "pDescription"), F(172, "pQILEvent"), A(408, "pParUint", 2)});
}();

// _an_enaalarm_object (alarm-enable)
inline constexpr auto reg_enaalarm_fields = [] {
    using reg_tables_detail::F;
    using reg_tables_detail::A;
    return std::to_array<RegField>({F(16, "pDescription"), F(172, "pQILEvent"), A(408, "pParUint", 5)});
}();

struct RegObjectType {
    std::uint32_t type;         // value of register 4
    std::string_view name;      // as in the creation message ("AI", "CALENDAR", ...)
    RegFamily family;
    bool has_transition;        // register 44 is read
    std::span<const RegField> fields;
};

inline constexpr auto reg_object_types = std::to_array<RegObjectType>({
    {0, "AI", RegFamily::Analog, true, reg_analog_fields},
    {1, "AO", RegFamily::Analog, true, reg_analog_fields},
    {2, "AV", RegFamily::Analog, true, reg_analog_fields},
    {3, "BI", RegFamily::Binary, true, reg_binary_fields},
    {4, "BO", RegFamily::Binary, true, reg_binary_fields},
    {5, "BV", RegFamily::Binary, true, reg_binary_fields},
    {6, "CALENDAR", RegFamily::Calendar, false, reg_calendar_fields},
    {13, "MSI", RegFamily::MultiState, true, reg_multistate_fields},
    {14, "MSO", RegFamily::MultiState, true, reg_multistate_fields},
    {15, "NC", RegFamily::NotificationClass, false, reg_nc_fields},
    {17, "SCHEDULE", RegFamily::Schedule, false, reg_schedule_fields},
    {19, "MSV", RegFamily::MultiState, true, reg_multistate_fields},
    {132, "IMP_EXP", RegFamily::ImportExport, false, reg_imp_exp_fields},
    {133, "STAGCLIM", RegFamily::Season, false, reg_season_fields},
    {134, "ENAALARM", RegFamily::AlarmEnable, false, reg_enaalarm_fields},
});

constexpr const RegObjectType* reg_findObjectType(std::uint32_t type) {
    for (const auto& t : reg_object_types)
        if (t.type == type) return &t;
    return nullptr;
}

// Register of a field element (index for array fields); nullopt for an
// unknown name or an element without a register.
constexpr std::optional<std::uint16_t> reg_fieldOffset(std::span<const RegField> fields, std::string_view name,
                                                      unsigned index = 0) {
    for (const auto& f : fields)
        if (f.name == name && index >= f.first && index < f.first + f.count)
            return static_cast<std::uint16_t>(f.offset + 4 * (index - f.first));
    return std::nullopt;
}

// Registers of a table must not overlap each other, the creation registers or
// the service registers (176..247, 364..383): the assembler fills them all.
constexpr bool reg_tableIsSound(std::span<const RegField> fields) {
    std::array<bool, 2048> used{};
    for (auto r : {REG_CREATE_MODE, REG_CREATE_TYPE, REG_CREATE_NAME, REG_CREATE_INSTANCE, REG_CREATE_TRANSITION})
        used[r] = true;
    for (const auto& f : fields)
        for (unsigned i = 0; i < f.count; ++i) {
            const unsigned r = f.offset + 4u * i;
            if (r % 4 != 0 || r + 4 > 2048 || used[r] || (r + 4 > 176 && r < 248) || (r + 4 > 364 && r < 384))
                return false;
            used[r] = true;
        }
    return true;
}
static_assert(reg_tableIsSound(reg_analog_fields));
static_assert(reg_tableIsSound(reg_binary_fields));
static_assert(reg_tableIsSound(reg_multistate_fields));
static_assert(reg_tableIsSound(reg_calendar_fields));
static_assert(reg_tableIsSound(reg_schedule_fields));
static_assert(reg_tableIsSound(reg_nc_fields));
static_assert(reg_tableIsSound(reg_imp_exp_fields));
static_assert(reg_tableIsSound(reg_season_fields));
static_assert(reg_tableIsSound(reg_enaalarm_fields));
