/*
 * Finds the value a schedule has in force now and the next time it changes, then publishes these
 * through the proprietary outputs. Schedule_RT_Run first publishes whether today lies in the
 * effective period. Schedule_Eval_Periods_NoInteractive then asks CheckPeriod for the current
 * value, which tries an exception first, then the weekly day list, then the default. Next it runs
 * Schedule_Eval_Periods_Deep, which offers every future time-value, plus the end of the effective
 * period, to Schedule_CheckEvent; that keeps the earliest one in event->new_event. Dates and times
 * are packed into ordered integer keys so they compare with plain integer comparisons.
 */
#include "objects/schedule_eval.h"

#include <cstring>

#include "objects/calendar.h"
#include "platform/bsp_time.h"

namespace {

// Stored in every look-ahead candidate; Schedule_CheckEvent orders candidates by time only and
// never reads it.
constexpr int kLookAheadPriority = 1000;
// A week-and-day entry repeats at least once a year; a little more covers any month pattern.
constexpr int kProjectionDays = 400;

// The "no value" marker: returned for an unreadable default, written into cleared results and used
// for the effective-period end event.
const s_any_number kNull{tnull, {}};

bool is_null(const s_any_number& v) { return v.type == tnull; }

std::uint64_t key_of(const BACNET_DATE_TIME& t)
{
    // Date key in the upper 32 bits, time key in the lower, so a single integer comparison orders
    // date-times. This holds because toLongDate and toLongTime keep month, day, minute and second
    // below 256.
    return (static_cast<std::uint64_t>(toLongDate(t.date.year, t.date.month, t.date.day)) << 32) |
           toLongTime(t.time.hour, t.time.min, t.time.sec);
}

std::uint8_t days_in_month(std::uint16_t year, std::uint8_t month)
{
    // Any February of a year divisible by 4 gets 29 days; all other cases come from
    // bsp_getDaysInMonth.
    if (month == 2 && year % 4 == 0)
        return 29;
    return bsp_getDaysInMonth(month);
}

BACNET_DATE_TIME local_now()
{
    BACNET_DATE_TIME now{};
    mTime_Tm2Bacnet(bsp_getClock(), &now);
    // Seconds and hundredths are dropped so "now" is a whole minute. A list entry at the current
    // minute then compares equal to now, which makes it the value in force rather than the next
    // change.
    now.time.sec = 0;
    now.time.hundredths = 0;
    return now;
}

s_any_number schedule_default(std::uint32_t instance)
{
    s_any_number value{};
    return Schedule_Schedule_Default(instance, &value) ? value : kNull;
}

// Value of the last time-value of the list at or before the time; false when none.
bool value_at(const char* text, const BACNET_TIME& time, s_any_number* value, bool* any)
{
    // Sized for twice the day-entry limit, and the decoder is told this capacity.
    S_TIME_VALUE list[EXPERIOD_DAY_ENTRIES_MAX * 2];
    const int count = experiod_decodeTimeValues(text, list, static_cast<int>(std::size(list)));
    *any = false;
    // Takes the last entry in list order whose hour and minute are not after the time, ignoring
    // seconds. For a sorted list 08:00=21, 18:00=16 at 12:30 this gives 21. At 07:00 nothing
    // matches and *value is left untouched.
    for (int i = 0; i < count; ++i) {
        if (toLongTime(list[i].hour, list[i].minute, 0) > toLongTime(time.hour, time.min, 0))
            continue;
        *value = list[i].value;
        *any = true;
    }
    return *any;
}

// Offers every time-value of a list on a date.
// Places a date's wildcards on the day the look-ahead starts from; false for
// month patterns and special days, which have no single date to place.
bool place_date(const BACNET_DATE& start, BACNET_DATE* d)
{
    if (d->year == EXPERIOD_ANY_YEAR)
        d->year = start.year;
    if (d->month == EXPERIOD_ANY)
        d->month = start.month;
    if (d->day == EXPERIOD_ANY)
        d->day = start.day;
    // A wildcard month or day is resolved before this check, so only real dates pass. Month
    // patterns above 12 fail it, and so does a day past the month's end, e.g. 31 in April.
    if (d->month < 1 || d->month > 12 || d->day < 1 || d->day > days_in_month(d->year, d->month))
        return false;
    // The weekday is recomputed because the filled-in date may differ from the one the entry was
    // decoded with.
    getWDay(d);
    return true;
}

// Whether an exception covers a day of the look-ahead: a calendar reference
// reads the calendar's entries for that day, not its present value (today's).
bool exception_covers(const S_SPECIAL_EVENT& e, const BACNET_DATE& date)
{
    if (e.kind == 0)
        return CheckCalendarEntry(&e.entry, &date);
    if (e.ref_type != OBJECT_CALENDAR)
        return false;
    char list[EXPERIOD_DATE_LIST_MAX + 1];
    if (!Calendar_Date_List(e.ref_instance, list))
        return false;
    const int entries = experiod_getNumberOfPeriods(list);
    for (int k = 0; k < entries; ++k) {
        S_PERIOD_CALENTRY entry{};
        if (experiod_calendarEntryAt(list, k, &entry) && CheckCalendarEntry(&entry, &date))
            return true;
    }
    return false;
}

struct ExceptionWinner {
    // kind repeats the winning event's kind (0 date entry, 1 object reference), which
    // CheckExceptionPeriod maps to period kinds 2 and 3.
    bool readable = false;   // false: the list or one of its events does not parse
    int index = -1;          // -1: no exception in force
    int kind = -1;
    s_any_number value{};
};

// The exception in force at a time: the best priority with a value other than
// null then, the earlier of equals; `covers` says whether an event holds that day.
template <typename Covers>
ExceptionWinner exception_winner(std::uint32_t instance, const BACNET_TIME& time, Covers covers)
{
    ExceptionWinner w;
    char text[EXPERIOD_EXCEPTION_TEXT_MAX + 1];
    if (!Schedule_Exception_Schedule(instance, text))
        return w;
    const int count = experiod_getNumberOfPeriods(text);
    // Only priorities below 100 can win. Because of ">=", an equal priority later in the list
    // never replaces the earlier one.
    int best = 100;
    for (int i = 0; i < count; ++i) {
        S_SPECIAL_EVENT e{};
        // One unparsable event makes the whole result unreadable, discarding any winner found
        // before it.
        if (!experiod_specialEventAt(text, i, &e))
            return w;
        if (e.priority >= best || !covers(e))
            continue;
        s_any_number v{};
        bool any = false;
        // An event with no entry yet at this time, or whose entry holds null, does not count. For
        // example, a priority-3 event whose only entry is at 18:00 loses at 12:00 to a priority-5
        // event holding 20 from 08:00.
        value_at(e.time_values, time, &v, &any);
        if (any && !is_null(v)) {
            best = e.priority;
            w.index = i;
            w.kind = e.kind;
            w.value = v;
        }
    }
    w.readable = true;
    return w;
}

// Index of the exception in force at a time of the look-ahead, -1 when none.
int exception_in_force_at(std::uint32_t instance, const BACNET_DATE_TIME& when)
{
    // An unreadable exception list gives -1 here, so it masks nothing.
    return exception_winner(instance, when.time, [&](const S_SPECIAL_EVENT& e) { return exception_covers(e, when.date); })
        .index;
}

// Offers the entries of one day's list; an entry another exception masks at its
// time is no change (exception -1: the weekly schedule, masked by any exception).
void offer_time_values(std::uint32_t instance, _s_event* event, const char* text, const BACNET_DATE& date,
                       std::uint32_t kind, int exception, bool ignore_null)
{
    S_TIME_VALUE list[EXPERIOD_DAY_ENTRIES_MAX * 2];
    const int count = experiod_decodeTimeValues(text, list, static_cast<int>(std::size(list)));
    for (int i = 0; i < count; ++i) {
        _s_period_event candidate{};
        candidate.dvalue = list[i].value;
        candidate.dtime.date = date;
        candidate.dtime.time = BACNET_TIME{list[i].hour, list[i].minute, 0, 0};
        candidate.priority = kLookAheadPriority;
        candidate.dperiod_type = kind;
        // Every entry shares the same date, so a date that cannot be placed ends the whole list
        // rather than one entry.
        if (!place_date(event->start_event.dtime.date, &candidate.dtime.date))
            return;
        const int in_force = exception_in_force_at(instance, candidate.dtime);
        // The weekly schedule (exception -1) is dropped wherever any exception is in force. An
        // exception's own entries are dropped only where a different exception wins at that time.
        if (in_force >= 0 && in_force != exception)
            continue;
        Schedule_CheckEvent(event, &candidate, ignore_null);
    }
}

// Returns true only when the text is both read and decoded; *readable tells a read failure apart
// from a decode failure.
bool read_effective_period(std::uint32_t instance, BACNET_DATE* start, BACNET_DATE* end, bool* readable)
{
    char text[EXPERIOD_PERIOD_TEXT_MAX + 1];
    *readable = Schedule_Effective_Period(instance, text);
    return *readable && experiod_decodePeriod(text, start, end);
}

} // namespace

// --- Time helpers ------------------------------------------------------------------------

std::uint32_t toLongDate(std::uint32_t year, std::uint32_t month, std::uint32_t day)
{
    // For example, 2024-03-05 becomes 2024*65536 + 3*256 + 5. Ordering holds because month and day
    // stay below 256.
    return year * 65536u + month * 256u + day;
}

std::uint32_t toLongTime(std::uint32_t hour, std::uint32_t minute, std::uint32_t second)
{
    return hour * 65536u + minute * 256u + second;
}

void mTime_Tm2Bacnet(const std::tm* tm, BACNET_DATE_TIME* date_time)
{
    if (!tm || !date_time)
        return;
    date_time->date.year = static_cast<std::uint16_t>(tm->tm_year + 1900);
    date_time->date.month = static_cast<std::uint8_t>(tm->tm_mon + 1);
    date_time->date.day = static_cast<std::uint8_t>(tm->tm_mday);
    // tm uses 0 for Sunday; BACnet weekdays run 1 Monday to 7 Sunday, the same numbering
    // Schedule_Weekly_Schedule uses.
    date_time->date.wday = static_cast<std::uint8_t>(tm->tm_wday == 0 ? 7 : tm->tm_wday);
    date_time->time.hour = static_cast<std::uint8_t>(tm->tm_hour);
    date_time->time.min = static_cast<std::uint8_t>(tm->tm_min);
    date_time->time.sec = static_cast<std::uint8_t>(tm->tm_sec);
    date_time->time.hundredths = 0;
}

void mTime_Bacnet2Tm(const BACNET_DATE_TIME* date_time, std::tm* tm)
{
    if (!tm || !date_time)
        return;
    *tm = std::tm{};
    tm->tm_year = date_time->date.year - 1900;
    tm->tm_mon = date_time->date.month - 1;
    tm->tm_mday = date_time->date.day;
    // Maps 7 (Sunday) back to 0. mktime ignores tm_wday on input anyway.
    tm->tm_wday = date_time->date.wday % 7;
    tm->tm_hour = date_time->time.hour;
    tm->tm_min = date_time->time.min;
    tm->tm_sec = date_time->time.sec;
    // -1 lets mktime work out daylight saving for the local date.
    tm->tm_isdst = -1;
}

std::int64_t Schedule_ToTImestamp(const BACNET_DATE_TIME* date_time)
{
    std::tm tm{};
    mTime_Bacnet2Tm(date_time, &tm);
    // Uses local time through mktime. Callers here only subtract two results, so the
    // BSP_MILLENNIUM_UNIX offset cancels out.
    return static_cast<std::int64_t>(std::mktime(&tm)) - BSP_MILLENNIUM_UNIX;
}

void IncrementDay(BACNET_DATE* date)
{
    if (!date)
        return;
    // Rolls into the next month or year: 2024-02-28 becomes 02-29, and 12-31 becomes 01-01 of the
    // next year.
    if (date->day < days_in_month(date->year, date->month)) {
        ++date->day;
    } else {
        date->day = 1;
        if (date->month >= 12) {
            date->month = 1;
            ++date->year;
        } else {
            ++date->month;
        }
    }
    // An out-of-range weekday is left unchanged instead of being advanced.
    if (date->wday >= 1 && date->wday <= 7)
        date->wday = static_cast<std::uint8_t>(date->wday == 7 ? 1 : date->wday + 1);
}

void addDays(BACNET_DATE* date, int days)
{
    // Steps one day at a time; zero or negative counts leave the date unchanged.
    for (int i = 0; i < days; ++i)
        IncrementDay(date);
}

// --- Value in force --------------------------------------------------------------------------

bool CheckCalendarReference(std::uint16_t type, std::uint32_t instance)
{
    if (type != OBJECT_CALENDAR)
        return false;
    // Unlike exception_covers, this reads the calendar's present value, which holds only for
    // today. It is suitable for "now" but not for other days.
    const bool* value = Calendar_GetPropertyAddress(instance, PROP_PRESENT_VALUE);
    return value && *value;
}

bool CheckExcInPeriod(const S_SPECIAL_EVENT* event, const BACNET_DATE* date)
{
    if (!event || !date)
        return false;
    if (event->kind == 0)
        return CheckCalendarEntry(&event->entry, date);
    return CheckCalendarReference(event->ref_type, event->ref_instance);
}

// Returns 2 for a winning date entry and 3 for a winning calendar reference, with *value set to
// its value. Returns 0 with the default when no exception is in force. Returns -1 without touching
// *value for null arguments or an unreadable list.
int CheckExceptionPeriod(_an_schedule_object* schedule, std::uint32_t instance, const BACNET_DATE_TIME* now,
                         s_any_number* value)
{
    if (!schedule || !now || !value)
        return -1;
    const ExceptionWinner w =
        exception_winner(instance, now->time, [&](const S_SPECIAL_EVENT& e) { return CheckExcInPeriod(&e, &now->date); });
    if (!w.readable)
        return -1;
    if (w.index >= 0) {
        *value = w.value;
        return w.kind == 1 ? 3 : 2;
    }
    *value = schedule_default(instance);
    return 0;
}

bool CheckValidPeriod(_an_schedule_object* schedule, std::uint32_t instance)
{
    if (!schedule)
        return false;
    BACNET_DATE start{};
    BACNET_DATE end{};
    bool readable = false;
    if (!read_effective_period(instance, &start, &end, &readable))
        return false;
    // Compares against the clock's date, not the caller's now; both ends are inclusive, so the
    // period's last day still counts.
    const BACNET_DATE today = local_now().date;
    const std::uint32_t key = toLongDate(today.year, today.month, today.day);
    return toLongDate(start.year, start.month, start.day) <= key && key <= toLongDate(end.year, end.month, end.day);
}

int CheckPeriod(_an_schedule_object* schedule, std::uint32_t instance, const BACNET_DATE_TIME* now,
                s_any_number* value)
{
    if (!schedule || !now || !value)
        return -1;
    // Out of service leaves *value untouched and returns -1, which the caller clamps to kind 0.
    if (Schedule_Out_Of_Service(instance))
        return -1;
    // Exceptions apply whether or not today lies in the effective period.
    const int exception = CheckExceptionPeriod(schedule, instance, now, value);
    if (exception == 2 || exception == 3)
        return exception;
    if (!CheckValidPeriod(schedule, instance)) {
        *value = schedule_default(instance);
        return 0;
    }
    char day[EXPERIOD_DAY_TEXT_MAX + 1];
    s_any_number v = kNull;
    bool any = false;
    // Weekday 1..7 selects the day list. No entry before now, or a null entry, falls back to the
    // default with kind 0. For example, with a Monday list of 08:00=21, at 07:00 the result is the
    // default.
    if (Schedule_Weekly_Schedule(instance, now->date.wday, day))
        value_at(day, now->time, &v, &any);
    if (!any || is_null(v)) {
        *value = schedule_default(instance);
        return 0;
    }
    *value = v;
    return 1;
}

// --- Look-ahead ----------------------------------------------------------------------------

void Schedule_CheckEvent(_s_event* event, _s_period_event* candidate, bool ignore_null)
{
    if (!event || !candidate || !place_date(event->start_event.dtime.date, &candidate->dtime.date))
        return;
    const BACNET_DATE_TIME& start = event->start_event.dtime;
    const std::uint64_t when = key_of(candidate->dtime);
    // A change at the current minute is what is in force now, not the next change.
    if (when <= key_of(start))
        return;
    // Deep starts new_event as a copy of start_event, so an equal key means no change has been
    // found yet.
    const bool found = key_of(event->new_event.dtime) != key_of(start);
    // Only a strictly earlier candidate replaces the current best; on equal times the first one
    // offered is kept.
    if (found && when >= key_of(event->new_event.dtime))
        return;
    if (ignore_null && is_null(candidate->dvalue))
        return;
    // place_date above has already written the resolved date into the candidate, so the stored
    // date has no wildcards.
    event->new_event = *candidate;
}

bool Schedule_CheckCalendarEntry(_s_period_event* candidate, const _s_event* event, const S_PERIOD_CALENTRY* entry,
                                 bool /*ignore_null*/)
{
    if (!candidate || !event || !entry)
        return false;
    // The caller passes its own kind to offer_time_values, which uses only the date chosen here.
    candidate->dperiod_type = 2;
    const BACNET_DATE today = event->start_event.dtime.date;
    switch (entry->calentry) {
    case calentry_date:
        candidate->dtime.date = entry->period_start_or_date;   // wildcards resolved by Schedule_CheckEvent
        return true;
    case calentry_range: {
        // The earliest day of the range from today on.
        const auto key = [](const BACNET_DATE& d) { return toLongDate(d.year, d.month, d.day); };
        if (key(entry->period_stop) < key(today))
            return false;
        // The earliest day of the range from today on. With a range of 03-01..03-10 and today
        // 03-05, this gives 03-05.
        candidate->dtime.date = key(entry->period_start_or_date) > key(today) ? entry->period_start_or_date : today;
        return true;
    }
    case calentry_weeknday: {
        BACNET_DATE d = today;
        // Scans from today itself onward, recomputing each weekday so CheckCalendarEntry can match
        // week-and-day patterns; only the first matching day is used.
        for (int i = 0; i < kProjectionDays; ++i, IncrementDay(&d)) {
            getWDay(&d);
            if (CheckCalendarEntry(entry, &d)) {
                candidate->dtime.date = d;
                return true;
            }
        }
        return false;
    }
    }
    return false;
}

void Schedule_Eval_Periods_Deep(_an_schedule_object* schedule, std::uint32_t instance, _s_event* event,
                                bool ignore_null)
{
    if (!schedule || !event)
        return;
    // Acts as the "nothing found" marker that Schedule_CheckEvent checks for.
    event->new_event = event->start_event;
    const BACNET_DATE today = event->start_event.dtime.date;

    // Weekly schedule: today and the six days after it.
    for (int offset = 0; offset < 7; ++offset) {
        BACNET_DATE date = today;
        addDays(&date, offset);
        // Starts from today's weekday (1..7): Saturday 6 plus offset 3 gives (5+3)%7+1 = 2,
        // Tuesday.
        const int weekday = (today.wday - 1 + offset) % 7 + 1;
        char day[EXPERIOD_DAY_TEXT_MAX + 1];
        if (Schedule_Weekly_Schedule(instance, weekday, day))
            offer_time_values(instance, event, day, date, 1, -1, ignore_null);
    }

    // Exceptions.
    char text[EXPERIOD_EXCEPTION_TEXT_MAX + 1];
    if (Schedule_Exception_Schedule(instance, text)) {
        const int count = experiod_getNumberOfPeriods(text);
        for (int i = 0; i < count; ++i) {
            S_SPECIAL_EVENT e{};
            // An unparsable event stops the whole look-ahead, including the effective-period end
            // below.
            if (!experiod_specialEventAt(text, i, &e))
                return;
            _s_period_event candidate{};
            if (e.kind == 0) {
                if (Schedule_CheckCalendarEntry(&candidate, event, &e.entry, ignore_null))
                    offer_time_values(instance, event, e.time_values, candidate.dtime.date, 2, i, ignore_null);
                continue;
            }
            // Calendar reference: every entry of the calendar places its own date.
            if (e.ref_type != OBJECT_CALENDAR)
                continue;
            char list[EXPERIOD_DATE_LIST_MAX + 1];
            if (!Calendar_Date_List(e.ref_instance, list))
                continue;
            const int entries = experiod_getNumberOfPeriods(list);
            for (int k = 0; k < entries; ++k) {
                S_PERIOD_CALENTRY entry{};
                if (!experiod_calendarEntryAt(list, k, &entry))
                    continue;
                if (Schedule_CheckCalendarEntry(&candidate, event, &entry, ignore_null))
                    offer_time_values(instance, event, e.time_values, candidate.dtime.date, 3, i, ignore_null);
            }
        }
    }

    // End of the effective period: the end day is still inside, so the period
    // ends at midnight after it.
    BACNET_DATE start{};
    BACNET_DATE end{};
    bool readable = false;
    if (read_effective_period(instance, &start, &end, &readable)) {
        // Only a fully specified end date can be placed, e.g. 2024-12-31 gives a null change at
        // 2025-01-01 00:00.
        if (end.year == EXPERIOD_ANY_YEAR || end.month > 12 || end.day > 31)
            return;
        _s_period_event candidate{};
        candidate.dvalue = kNull;
        candidate.dtime.date = end;
        IncrementDay(&candidate.dtime.date);
        candidate.dtime.time = BACNET_TIME{0, 0, 0, 0};
        candidate.priority = kLookAheadPriority;
        candidate.dperiod_type = 0;
        // Always offered with ignore_null false, so even in a pass that skips null values this
        // null change can be the one found.
        Schedule_CheckEvent(event, &candidate, false);
    }
}

// --- Evaluation and run function ------------------------------------------------------------

namespace {

// valid false sets not_a_valid_result, which Schedule_RT_Run checks after the evaluation.
void clear_results(_an_schedule_object* r, std::uint8_t current_kind, bool valid)
{
    r->tipo_periodo_corrente = current_kind;
    r->tipo_prossimo_periodo = 0;
    r->minuti_fine_periodo_corrente = SCHEDULE_NO_CHANGE_MINUTES;
    r->minuti_inizio_prossimo_periodo = SCHEDULE_NO_CHANGE_MINUTES;
    r->setpoint_attuale = kNull;
    r->setpoint_prossimo_periodo = kNull;
    r->scan_data.phase = 4;
    r->not_a_valid_result = !valid;
}

std::uint32_t minutes_between(const BACNET_DATE_TIME& later, const BACNET_DATE_TIME& earlier)
{
    const std::int64_t seconds = Schedule_ToTImestamp(&later) - Schedule_ToTImestamp(&earlier);
    // Truncates to whole minutes (90 s gives 1), and a change that is not in the future gives 0.
    return seconds <= 0 ? 0u : static_cast<std::uint32_t>(seconds / 60);
}

bool enabled(_an_schedule_object* r, std::uint32_t instance)
{
    // A program that does not bind the enable flag has its schedules always enabled.
    return r->pEnable == EXPERIOD_NOT_BOUND || Schedule_Enable(instance);
}

} // namespace

void Schedule_Eval_Periods_NoInteractive(_an_schedule_object* schedule, std::uint32_t instance)
{
    _an_schedule_object* r = schedule;
    if (!r)
        return;
    // A disabled schedule reports kind 0, no values, 4320 minutes and an invalid result.
    if (!enabled(r, instance)) {
        clear_results(r, 0, false);
        return;
    }
    if (Schedule_Out_Of_Service(instance)) {
        // The value written while out of service is reported once, then cleared.
        clear_results(r, is_null(r->setpoint_attuale) ? 0 : 1, true);
        return;
    }
    const std::uint64_t mode = Schedule_Mode(instance);
    // Below mode 2 the previous results, phase and validity flag are left as they were.
    if (mode < 2)
        return;

    const BACNET_DATE_TIME now = local_now();
    s_any_number current{};
    const int kind = CheckPeriod(r, instance, &now, &current);
    r->setpoint_attuale = current;
    // Kind -1 cannot be published, so it becomes 0.
    r->tipo_periodo_corrente = static_cast<std::uint8_t>(kind < 0 ? 0 : kind);

    _s_event event{};
    event.start_event = _s_period_event{current, now, kLookAheadPriority, static_cast<std::uint32_t>(kind)};
    Schedule_Eval_Periods_Deep(r, instance, &event, false);
    // Nothing later was found (new_event is still the start), so every "next" result is reported
    // as unknown.
    if (key_of(event.new_event.dtime) <= key_of(now)) {
        r->minuti_fine_periodo_corrente = SCHEDULE_NO_CHANGE_MINUTES;
        r->tipo_prossimo_periodo = 0;
        r->minuti_inizio_prossimo_periodo = SCHEDULE_NO_CHANGE_MINUTES;
        r->setpoint_prossimo_periodo = kNull;
    } else {
        // For example, at 17:00 with a weekly change at 18:00 this gives 60.
        const std::uint32_t minutes = minutes_between(event.new_event.dtime, now);
        r->minuti_fine_periodo_corrente = minutes;
        if (!is_null(event.new_event.dvalue)) {
            r->tipo_prossimo_periodo = static_cast<std::uint8_t>(event.new_event.dperiod_type);
            r->minuti_inizio_prossimo_periodo = minutes;
            r->setpoint_prossimo_periodo = event.new_event.dvalue;
        } else {
            // The change returns to the default: the next period is the next real value.
            _s_event next{};
            next.start_event = event.start_event;
            // Second pass skipping nulls. With 18:00=null today and 08:00=21 tomorrow, checked at
            // 17:00, the current period ends in 60 minutes and the next value 21 starts in 900.
            Schedule_Eval_Periods_Deep(r, instance, &next, true);
            if (key_of(next.new_event.dtime) > key_of(now) && !is_null(next.new_event.dvalue)) {
                r->tipo_prossimo_periodo = static_cast<std::uint8_t>(next.new_event.dperiod_type);
                r->minuti_inizio_prossimo_periodo = minutes_between(next.new_event.dtime, now);
                r->setpoint_prossimo_periodo = next.new_event.dvalue;
            } else {
                r->tipo_prossimo_periodo = 0;
                r->minuti_inizio_prossimo_periodo = SCHEDULE_NO_CHANGE_MINUTES;
                r->setpoint_prossimo_periodo = kNull;
            }
        }
    }
    r->scan_data.phase = 4;
    r->not_a_valid_result = false;
}

void Schedule_Results_Publish(_an_schedule_object* r, std::uint32_t instance)
{
    Schedule_ParUint_Set(instance, 0, r->tipo_periodo_corrente);
    Schedule_ParUint_Set(instance, 1, r->tipo_prossimo_periodo);
    Schedule_ParUint_Set(instance, 2, r->minuti_fine_periodo_corrente);
    Schedule_ParUint_Set(instance, 3, r->minuti_inizio_prossimo_periodo);
    // Values are converted to float with the on/off conversion, so null or text-like values rely
    // on that conversion's result.
    Schedule_ParReal_Set(instance, 0, AnyValue2Float_WithOnOffConv(&r->setpoint_attuale));
    Schedule_ParReal_Set(instance, 1, AnyValue2Float_WithOnOffConv(&r->setpoint_prossimo_periodo));
}

void Schedule_RT_Run(_a_value_object* node)
{
    // The record is the node's pSpecific, and the node's Id is used as the instance.
    auto* r = node ? static_cast<_an_schedule_object*>(node->pSpecific) : nullptr;
    if (!r)
        return;
    const auto instance = static_cast<std::uint32_t>(node->Id);
    // Output 4 is written on every run, whatever the mode or enable state.
    Schedule_ParUint_Set(instance, 4, CheckValidPeriod(r, instance) ? 1 : 0);
    Schedule_Eval_Periods_NoInteractive(r, instance);
    // The evaluation sets this flag only for a disabled schedule. When the schedule is enabled,
    // the flag can still be set from an earlier pass if the evaluation returned early, for example
    // when the mode is below 2. The minute counts then come from scan_data.
    if (r->not_a_valid_result && enabled(r, instance)) {
        r->tipo_prossimo_periodo = 0;
        r->minuti_inizio_prossimo_periodo = r->scan_data.minutes_next_valid_period;
        r->minuti_fine_periodo_corrente = r->scan_data.minutes_to_next;
        r->setpoint_prossimo_periodo = kNull;
    }
    Schedule_Results_Publish(r, instance);
    // A phase left unchanged by an early return in the evaluation also stays as it is here.
    if (r->scan_data.phase == 4)
        r->scan_data.phase = 0;
}
