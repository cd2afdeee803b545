#pragma once

// Texts in which calendars and schedules keep their lists in program memory:
// the calendar entry ({t0,{25-12-2024}}, {t1,{01-07-2024:31-08-2024}},
// {t2,{FF01FF}}), date texts (DD-MM-YYYY, "/" also read; a wildcard 255 is
// written "I5"), periods (start:end), time-values (08:00,r21.00), day texts
// (|08:00,r21.00|17:00,r16.00) and special events
// ({{t0,{t0,{25-12-2024}}},{08:00,r18.00|20:00,n},{10}}).
//
// Every parser is bounded by the text it is given and by the sizes below; a
// text that does not fit its buffer is refused, never cut.

#include <cstddef>
#include <cstdint>

#include "codec/any_value.h"
#include "codec/bac_codec.h"

inline constexpr std::size_t EXPERIOD_DATE_LIST_MAX = 127;        // calendar date list
inline constexpr std::size_t EXPERIOD_DAY_TEXT_MAX = 127;         // one weekday of a schedule
inline constexpr std::size_t EXPERIOD_EXCEPTION_TEXT_MAX = 511;   // exception schedule
inline constexpr std::size_t EXPERIOD_TIME_VALUES_MAX = 128;      // time-values of one special event
inline constexpr std::size_t EXPERIOD_PERIOD_TEXT_MAX = 128;      // effective period / season period
// An any-number text: "r" and the largest float with two decimals fit.
inline constexpr std::size_t EXPERIOD_VALUE_TEXT_MAX = 63;
inline constexpr std::uint16_t EXPERIOD_ANY_YEAR = 2155;
inline constexpr std::uint8_t EXPERIOD_ANY = 255;

enum calentry_type : std::uint8_t {
    calentry_date = 0,
    calentry_range = 1,
    calentry_weeknday = 2,
};

// One decoded calendar entry.
struct S_PERIOD_CALENTRY {
    calentry_type calentry;
    BACNET_DATE period_start_or_date;
    BACNET_DATE period_stop;
    std::uint8_t WeekNDay[3];   // month, week of month, day of week
};

// --- Calendar entries ----------------------------------------------------------------
// Entries of a list: "|" outside braces plus one; 0 for an empty text, one
// without "{" or with unbalanced braces. A leading "|" is skipped.
int experiod_getNumberOfPeriods(const char* text);
// Copies entry n (0-based) into out; false when absent or it does not fit.
bool experiod_getPeriod(const char* text, int n, char* out, std::size_t size);
// Parses one entry; false when it does not follow the format.
bool experiod_analyzeCalendarEntry(const char* entry, S_PERIOD_CALENTRY* out);
// Entry n of a date list parsed; false when absent, longer than a date list
// or malformed.
bool experiod_calendarEntryAt(const char* text, int n, S_PERIOD_CALENTRY* entry);
// Text of an entry; its length, 0 when it does not fit.
int experiod_encodeCalendarEntry(const S_PERIOD_CALENTRY* entry, char* out, std::size_t size);
int experiod_encodeCalendarEntryDate(const BACNET_DATE* date, char* out, std::size_t size);
int experiod_encodeCalendarEntryRange(const BACNET_DATE* start, const BACNET_DATE* stop, char* out,
                                      std::size_t size);
int experiod_encodeCalendarEntryWeekNDay(const std::uint8_t week_n_day[3], char* out, std::size_t size);
// Two upper-case hex digits, high first (out holds 2 bytes); either case read.
void experiod_encode_hex(std::uint8_t value, char* out);
bool experiod_decode_hex(const char* text, std::uint8_t* value);

// --- Dates -----------------------------------------------------------------------------
// DD<sep>MM<sep>YYYY, 10 characters (out holds 11). Weekday not written.
void encode_date_tostring(const BACNET_DATE* date, char* out, char separator = '-');
// Reads 10 characters ("-" or "/" as separators); wday set to 255. 10, or 0
// when the text is not a date text.
int decode_date_tostring(const char* text, BACNET_DATE* date);

// --- Periods (effective period, season) ------------------------------------------------------
// "start:end" of two date texts; false when either does not parse.
bool experiod_decodePeriod(const char* text, BACNET_DATE* start, BACNET_DATE* end);
int experiod_encodePeriod(const BACNET_DATE* start, const BACNET_DATE* end, char* out, std::size_t size,
                          char separator = '-');

// --- Time-values ---------------------------------------------------------------------------
struct S_TIME_VALUE {
    std::uint8_t hour;
    std::uint8_t minute;
    s_any_number value;
};
// Reads "HH:MM,<any-number>" up to "|" or the end; the characters used, 0
// when it does not parse.
int experiod_decodeTimeValue(const char* text, S_TIME_VALUE* tv);
// Reads a list (optional leading "|", entries joined by "|") until an entry
// does not parse; the entries read (at most max).
int experiod_decodeTimeValues(const char* text, S_TIME_VALUE* list, int max);
// Appends "|HH:MM,value" (leading "|" when bar) to out; false when it does not fit.
bool experiod_appendTimeValue(const S_TIME_VALUE* tv, bool bar, char* out, std::size_t size);
// Day text of a list in ascending time order, one entry per time (see
// experiod_orderDay); an empty list gives "|00:00,n". false when it does not fit.
bool experiod_encodeDay(const S_TIME_VALUE* list, int count, char* out, std::size_t size);
// Puts a list in the stored day order: passes that append later times and move
// earlier ones to the front, dropping repeats of a time, until a pass moves
// nothing. Returns the new count.
int experiod_orderDay(S_TIME_VALUE* list, int count);
inline constexpr int EXPERIOD_DAY_ENTRIES_MAX = 32;   // a 127-character day holds at most 15

// --- Texts in program memory -----------------------------------------------------------------
inline constexpr std::uint32_t EXPERIOD_NOT_BOUND = 0xFFFFFFFFu;
// Reads at most max characters into out (max + 1 bytes); false for an
// unbound address or a failed read.
bool experiod_readText(std::uint32_t address, char* out, std::size_t max);
// Writes the whole text and its terminator; false (nothing written) when it is
// longer than max, the address is unbound or a ticket (tickets carry no texts).
bool experiod_writeText(std::uint32_t address, const char* text, std::size_t max);

// --- Special events --------------------------------------------------------------------------
struct S_SPECIAL_EVENT {
    std::uint8_t kind;            // 0 calendar entry, 1 calendar reference
    S_PERIOD_CALENTRY entry;      // kind 0
    std::uint16_t ref_type;       // kind 1
    std::uint32_t ref_instance;
    char time_values[EXPERIOD_TIME_VALUES_MAX + 1];   // "08:00,r18.00|20:00,n"
    std::uint8_t priority;        // above 16 read as 16
};
// Parses one special event; false when it does not follow the format.
bool experiod_decodeSpecialEvent(const char* text, S_SPECIAL_EVENT* event);
// Special event n of an exception-schedule text parsed; false when absent or malformed.
bool experiod_specialEventAt(const char* text, int n, S_SPECIAL_EVENT* event);
// Text of a special event; its length, 0 when it does not fit.
int experiod_encodeSpecialEvent(const S_SPECIAL_EVENT* event, char* out, std::size_t size);
