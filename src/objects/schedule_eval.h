#pragma once

// Schedule evaluation: what is in force now (schedule default, weekly
// schedule or an exception), what comes next and when, for the program's
// outputs of a schedule in modes 2 and above. Local time, one-minute
// resolution.

#include <cstdint>
#include <ctime>

#include "codec/any_value.h"
#include "codec/timestamp.h"
#include "objects/bacnet_objects.h"
#include "objects/experiod.h"
#include "objects/schedule.h"

// A change of the scheduled value: value, when, priority and kind (0 default
// or effective-period end, 1 weekly, 2 exception by calendar entry, 3
// exception by calendar reference).
struct _s_period_event {
    s_any_number dvalue;
    BACNET_DATE_TIME dtime;
    int priority;
    std::uint32_t dperiod_type;
};

// The look-ahead starts from start_event and leaves the earliest later change in new_event.
struct _s_event {
    _s_period_event start_event;
    _s_period_event new_event;
};

// The run function of every schedule (one schedule per BACnet task pass).
void Schedule_RT_Run(_a_value_object* node);
// Copies the evaluation results to the program's outputs: the two kinds and
// minute counts (pParUint 0..3) and the two values as reals (pParReal 0..1).
void Schedule_Results_Publish(_an_schedule_object* schedule, std::uint32_t instance);

bool CheckValidPeriod(_an_schedule_object* schedule, std::uint32_t instance);
void Schedule_Eval_Periods_NoInteractive(_an_schedule_object* schedule, std::uint32_t instance);
// Kind in force (-1 out of service) and its value.
int CheckPeriod(_an_schedule_object* schedule, std::uint32_t instance, const BACNET_DATE_TIME* now,
                s_any_number* value);
// 2 or 3 with an exception in force, 0 otherwise (value = schedule default),
// -1 when the text cannot be read or a special event does not parse.
int CheckExceptionPeriod(_an_schedule_object* schedule, std::uint32_t instance, const BACNET_DATE_TIME* now,
                         s_any_number* value);
bool CheckExcInPeriod(const S_SPECIAL_EVENT* event, const BACNET_DATE* date);
bool CheckCalendarReference(std::uint16_t type, std::uint32_t instance);
void Schedule_Eval_Periods_Deep(_an_schedule_object* schedule, std::uint32_t instance, _s_event* event,
                                bool ignore_null);
void Schedule_CheckEvent(_s_event* event, _s_period_event* candidate, bool ignore_null);
// Places the date an entry gives from the start event on (kind 2); false when none.
bool Schedule_CheckCalendarEntry(_s_period_event* candidate, const _s_event* event,
                                 const S_PERIOD_CALENTRY* entry, bool ignore_null);

// --- Time helpers ------------------------------------------------------------------------
std::uint32_t toLongDate(std::uint32_t year, std::uint32_t month, std::uint32_t day);
std::uint32_t toLongTime(std::uint32_t hour, std::uint32_t minute, std::uint32_t second);
// Seconds since 2000-01-01 00:00:00 of the local broken-down time.
std::int64_t Schedule_ToTImestamp(const BACNET_DATE_TIME* date_time);
void mTime_Tm2Bacnet(const std::tm* tm, BACNET_DATE_TIME* date_time);
void mTime_Bacnet2Tm(const BACNET_DATE_TIME* date_time, std::tm* tm);
// One day later (February 29 days in years divisible by 4; weekday wraps 7 -> 1).
void IncrementDay(BACNET_DATE* date);
void addDays(BACNET_DATE* date, int days);
