#pragma once

// Schedule objects (type 17): weekly schedule, exception schedule, effective
// period and schedule default kept in program memory as texts
// (objects/experiod.h). In modes 2 and above the evaluation
// (objects/schedule_eval.h) hands the program the current and next value and
// the minutes to the next change through the proprietary outputs.

#include <array>
#include <cstdint>

#include "codec/any_value.h"
#include "codec/bacstr.h"
#include "codec/bacreq.h"
#include "codec/timestamp.h"
#include "objects/bacnet_objects.h"

enum sched_events : std::uint8_t {
    sched_event_none = 0,
    sched_event_rwOk = 1,
    sched_event_rwError = 2,
    sched_event_rw_fatal = 3,
    sched_event_disable = 4,
    sched_event_enable = 5,
    sched_event_alarm_wrong = 6,
    sched_event_alarm_ok = 7,
    sched_event_last = 8,
};

// Minutes that stand for "no change known" (three days).
inline constexpr std::uint32_t SCHEDULE_NO_CHANGE_MINUTES = 4320;

struct _s_period_scan {
    std::uint8_t phase;   // 4 after each evaluation, back to 0 by the run function
    std::uint32_t partial_counter;
    std::uint32_t minutes_to_next;
    std::uint32_t next_period;
    std::uint32_t minutes_next_valid_period;
    s_any_number actual_value;
    s_any_number next_value;
    BACNET_DATE_TIME dnow;
    std::uint32_t minute_to_add;
};

// Binding addresses (0xFFFFFFFF when not provided) and the evaluation state.
struct _an_schedule_object {
    std::uint32_t pDescription;
    std::uint32_t pFault;
    std::uint32_t pError;
    std::uint32_t pOutOfService;
    std::uint32_t pOverridden;
    std::uint32_t pPresentValue;          // float
    std::uint32_t EffectivePeriod;        // text
    std::array<std::uint32_t, 7> Weekly_Schedule;   // day texts, Monday first
    std::uint32_t pDefaultScheduleValue;  // any-number text
    std::uint32_t pExceptionSchedule;     // text, at most 511 characters
    std::uint32_t pReliability;           // u8
    std::uint32_t pListOfObjects;         // bound, not used
    std::uint32_t pPriorityWriting;       // u32
    std::uint32_t pEnable;                // u8
    std::array<std::uint32_t, 9> pParUint;   // [0]..[4], [7] bound; [5], [6], [8] never
    std::array<std::uint32_t, 2> pParReal;
    std::array<std::uint32_t, 1> pParSel;
    std::uint32_t pQILEvent;
    std::uint8_t actual_state;
    std::uint8_t actual_event;            // sched_events
    std::uint64_t Timer;                  // not used
    std::uint8_t tipo_periodo_corrente;   // 0 default, 1 weekly, 2 exception by entry, 3 by calendar reference
    std::uint32_t minuti_fine_periodo_corrente;
    std::uint8_t tipo_prossimo_periodo;
    std::uint32_t minuti_inizio_prossimo_periodo;
    s_any_number setpoint_attuale;        // also the value written while out of service
    s_any_number setpoint_prossimo_periodo;
    _s_period_scan scan_data;
    bool not_a_valid_result;
    void (*init)(_a_value_object* node);
    void (*run)(_a_value_object* node);
};

// Object-type table row.
void Schedule_Init();
unsigned Schedule_Count();
std::uint32_t Schedule_Index_To_Instance(unsigned index);
bool Schedule_Valid_Instance(std::uint32_t instance);
bool Schedule_Object_Name(std::uint32_t instance, BACNET_CHARACTER_STRING* name);
int Schedule_Read_Property(BACNET_READ_PROPERTY_DATA* data);
bool Schedule_Write_Property(BACNET_WRITE_PROPERTY_DATA* data);
void Schedule_Property_Lists(std::uint32_t instance, const int** required, const int** optional,
                             const int** proprietary);

// Creation by the register interface; the node or null.
_a_value_object* Schedule_Create(std::uint32_t name_address, std::uint32_t* instance, std::uint32_t* mode);
bool Schedule_Compile(void* record);
// Binds the record's fields to the description registers; false only for a null record.
bool CompileBacnetScheduleObject(_an_schedule_object* record);
const char* Schedule_Name_Read(std::uint32_t instance);
void Schedule_FreeAll();
_a_value_object* GetScheduleQUeueHead();
_an_schedule_object* Schedule_Record(std::uint32_t instance);   // null when unknown

// BACnet task passes (the record's init and run; Schedule_RT_Run is the evaluation's).
void Schedule_Do_Init(_a_value_object* node);
void Schedule_Do_Run(_a_value_object* node);
void Schedule_RT_Init(_a_value_object* node);

// Fault reporter: records the event in actual_event.
int Schedule_EventState_Set(void* record, std::uint8_t event);

// --- Accessors by instance ------------------------------------------------------------
float Schedule_Present_Value(std::uint32_t instance);
bool Schedule_Present_Value_Set(std::uint32_t instance, float value);
const char* Schedule_Name(std::uint32_t instance);
const char* Schedule_Description(std::uint32_t instance);
bool Schedule_Out_Of_Service(std::uint32_t instance);
bool Schedule_Out_Of_Service_Set(std::uint32_t instance, bool value);   // false also clears overridden
std::uint8_t Schedule_Reliability(std::uint32_t instance);               // 10 when unreadable
std::uint32_t Schedule_Priority_For_Writing(std::uint32_t instance);    // 16 when unreadable, capped at 16
bool Schedule_Priority_For_Writing_Set(std::uint32_t instance, std::uint32_t value);
// n: 0 in-alarm, 1 fault, 2 overridden, 3 out-of-service.
bool Schedule_Status_Flag(std::uint32_t instance, std::uint8_t n);
// Texts are copied into out (EXPERIOD_*_MAX + 1 bytes); false when unreadable.
// The effective period comes from the season object of pParUint[7] when the selector is not 0.
bool Schedule_Effective_Period(std::uint32_t instance, char* out);
bool Schedule_Effective_Period_Char_Set(std::uint32_t instance, const char* text);
bool Schedule_Exception_Schedule(std::uint32_t instance, char* out);
bool Schedule_Exception_Schedule_Set(std::uint32_t instance, const char* text);   // refuses > 511
// day 1 Monday .. 7 Sunday.
bool Schedule_Weekly_Schedule(std::uint32_t instance, int day, char* out);
// Orders the text first; refuses a text that orders to nothing or does not fit.
bool Schedule_Weekly_Schedule_Char_Set(std::uint32_t instance, int day, const char* text);
bool Schedule_Schedule_Default(std::uint32_t instance, s_any_number* value);
bool Schedule_Schedule_Default_Set(std::uint32_t instance, const s_any_number* value);
bool Schedule_Enable(std::uint32_t instance);
std::uint32_t Schedule_ParUint(std::uint32_t instance, int index);   // index 0..7
bool Schedule_ParUint_Set(std::uint32_t instance, int index, std::uint32_t value);
float Schedule_ParReal(std::uint32_t instance, int index);           // index 0..1
bool Schedule_ParReal_Set(std::uint32_t instance, int index, float value);
std::uint32_t Schedule_Selector(std::uint32_t instance, int index = 0);
bool Schedule_Selector_Set(std::uint32_t instance, int index, std::uint32_t value);
// Resets the evaluation results: kinds 0, minute counts 4320, values null, phase 4.
void Schedule_Init_Optimizer(std::uint32_t instance);
std::uint64_t Schedule_Mode(std::uint32_t instance);
