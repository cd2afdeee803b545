// Calendar objects: the calendar-entry text, matching of dates, the present
// value per pass, and the date list over Read/Write-Property.

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "binding/reg_tables.h"
#include "binding/registers.h"
#include "runtime/engine_task.h"
#include "runtime/wiring.h"
#include "runtime/bacnet_task.h"
#include "runtime/bac_qil_app.h"
#include "unit/objects/schedule_fixture.h"

namespace {

// Parses the text into an S_PERIOD_CALENTRY and encodes it back, so the result is the form the
// code stores. It returns "<bad>" when parsing refuses the text and "<unencodable>" when encoding
// returns zero or less, which keeps the two failure stages apart in the expectations.
std::string canonical(const char* text)
{
    S_PERIOD_CALENTRY e{};
    if (!experiod_analyzeCalendarEntry(text, &e))
        return "<bad>";
    // The encoder is given the buffer size; a 128-byte buffer holds any single entry used in these
    // tests.
    char out[128];
    return experiod_encodeCalendarEntry(&e, out, sizeof out) > 0 ? out : "<unencodable>";
}

// Each accepted text must come back in its stored form. Hex digits are read in either case and
// written upper case, "/" is read as a date separator but "-" is written, and the comma after the
// type is optional on input but always written.
TEST(CalendarEntryText, GoodTextsReadAndWriteInTheStoredForm)
{
    struct Case {
        const char* text;
        const char* written;
    };
    const Case cases[] = {
        {"{t0,{25-12-2024}}", "{t0,{25-12-2024}}"},
        {"{t1,{01-07-2024:31-08-2024}}", "{t1,{01-07-2024:31-08-2024}}"},
        {"{t2,{FF01FF}}", "{t2,{FF01FF}}"},
        {"{t2,{ff01fe}}", "{t2,{FF01FE}}"},            // either case read, upper case written
        {"{t0{25/12/2024}}", "{t0,{25-12-2024}}"},      // comma optional, "/" read
        {"{t0,{I5-I5-2155}}", "{t0,{I5-I5-2155}}"},     // every day: wildcards as I5
        {"{t1,{01/01/2024:I5-12-2024}}", "{t1,{01-01-2024:I5-12-2024}}"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(canonical(c.text), c.written) << c.text;

    // Checks the fields behind the wildcard text: "I5" for day and month is held as 255, and the
    // year 2155 is kept exactly as written.
    S_PERIOD_CALENTRY e{};
    ASSERT_TRUE(experiod_analyzeCalendarEntry("{t0,{I5-I5-2155}}", &e));
    EXPECT_EQ(e.period_start_or_date.day, 255);
    EXPECT_EQ(e.period_start_or_date.month, 255);
    EXPECT_EQ(e.period_start_or_date.year, 2155);
}

// Each text is refused at the parse step. The cases cover an unknown type t3, a two-digit year,
// letters among the digits, a "." separator, a missing or extra brace, a range with one date or a
// "-" between its dates, week-n-day fields that are too short, too long or not hex, an unknown
// wildcard form, and text after the closing brace.
TEST(CalendarEntryText, BadTextsAreRefused)
{
    for (const char* text : {"", "{t3,{25-12-2024}}", "{t0,{25-12-24}}", "{t0,{2a-12-2024}}", "{t0,{25.12.2024}}",
                             "{t0,{25-12-2024}", "t0,{25-12-2024}}", "{t1,{01-07-2024}}", "{t1,{01-07-2024-31-08-2024}}",
                             "{t2,{FF01F}}", "{t2,{GG01FF}}", "{t2,{FF01FF00}}", "{t0,{J0-12-2024}}",
                             "{t0,{25-12-2024}}x", "{t0,{{25-12-2024}}}"})
        EXPECT_EQ(canonical(text), "<bad>") << text;
}

// Entries are separated by "|", and a leading "|" is ignored. A count of zero comes back for an
// empty text, for "A", and whenever the braces do not balance, even if a complete entry comes
// before the unbalanced part.
TEST(CalendarEntryText, EntriesAreCountedAndFoundOutsideBraces)
{
    struct Case {
        const char* text;
        int count;
    };
    const Case cases[] = {
        {"", 0},
        {"A", 0},                                  // what an empty program string reads as
        {"{t0,{25-12-2024}}", 1},
        {"|{t0,{25-12-2024}}", 1},                  // leading "|" skipped
        {"{t0,{25-12-2024}}|{t2,{FF01FF}}", 2},
        {"{t0,{25-12-2024}}|{t2,{FF01FF}", 0},      // unbalanced: no valid entry
        {"{t0,{25-12-2024}}}{", 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(experiod_getNumberOfPeriods(c.text), c.count) << c.text;

    char out[128];
    // The period index is zero-based, so index 1 of the two-entry text gives the week-n-day entry
    // and index 1 of a one-entry text fails. The 17-character entry plus its terminator does not
    // fit in 8 bytes, so the call fails instead of writing a cut-off entry.
    ASSERT_TRUE(experiod_getPeriod("|{t0,{25-12-2024}}|{t2,{FF01FF}}", 1, out, sizeof out));
    EXPECT_STREQ(out, "{t2,{FF01FF}}");
    EXPECT_FALSE(experiod_getPeriod("{t0,{25-12-2024}}", 1, out, sizeof out));
    EXPECT_FALSE(experiod_getPeriod("{t0,{25-12-2024}}", 0, out, 8));   // does not fit: refused, not cut
}

// getWDay numbers Monday as 1 through Sunday as 7. For example, 2026-01-05 is a Monday (1),
// 2023-10-01 a Sunday (7), the leap day 2024-02-29 a Thursday (4), and 2100-03-01 comes after the
// 28-day February of 2100 and is a Monday (1).
TEST(CalendarMatching, WeekdayFormula)
{
    struct Case {
        int y, m, d, wday;
    };
    const Case cases[] = {{2026, 1, 5, 1}, {2024, 2, 29, 4}, {2024, 12, 25, 3}, {2000, 1, 1, 6},
                          {2023, 10, 1, 7}, {2100, 3, 1, 1}};
    for (const auto& c : cases) {
        // wday starts at 0, so the check on d.wday below proves getWDay also stores the weekday in
        // the date it is given.
        BACNET_DATE d{static_cast<std::uint16_t>(c.y), static_cast<std::uint8_t>(c.m), static_cast<std::uint8_t>(c.d), 0};
        EXPECT_EQ(getWDay(&d), c.wday) << c.y << "-" << c.m << "-" << c.d;
        EXPECT_EQ(d.wday, c.wday);
    }
}

// Year 2155 acts as "any year", so {25-12-2155} matches 2030-12-25 while {25-12-2024} misses 2025.
// Range ends are inclusive. Week numbers count back from the month's end: in 31-day January 2026,
// week 6 is days 25 to 31, week 7 is days 18 to 24, week 8 is days 11 to 17, and week 9 is days 4
// to 10. Month 13 means odd months and 14 even months. Values out of range (month 15, week 10,
// weekday 8) match no date.
TEST(CalendarMatching, DatesRangesAndWeekAndDayRules)
{
    const auto entry = [](const char* text) {
        S_PERIOD_CALENTRY e{};
        EXPECT_TRUE(experiod_analyzeCalendarEntry(text, &e)) << text;
        return e;
    };
    // The weekday is computed here because week-n-day entries compare it against the rule's
    // weekday field.
    const auto day = [](int y, int m, int d) {
        BACNET_DATE date{static_cast<std::uint16_t>(y), static_cast<std::uint8_t>(m), static_cast<std::uint8_t>(d), 0};
        getWDay(&date);
        return date;
    };
    struct Case {
        const char* entry;
        BACNET_DATE date;
        bool match;
    };
    const Case cases[] = {
        {"{t0,{I5-I5-2155}}", day(2026, 1, 5), true},
        {"{t0,{I5-I5-2155}}", day(1999, 12, 31), true},
        {"{t0,{25-12-2155}}", day(2030, 12, 25), true},
        {"{t0,{25-12-2024}}", day(2025, 12, 25), false},
        {"{t0,{25-I5-2024}}", day(2024, 3, 25), true},
        {"{t1,{01-07-2024:31-08-2024}}", day(2024, 7, 1), true},    // both ends included
        {"{t1,{01-07-2024:31-08-2024}}", day(2024, 8, 31), true},
        {"{t1,{01-07-2024:31-08-2024}}", day(2024, 6, 30), false},
        {"{t1,{01-07-2024:31-08-2024}}", day(2024, 9, 1), false},
        {"{t2,{FF06FF}}", day(2026, 1, 25), true},    // week 6: the last 7 days of a 31-day month
        {"{t2,{FF06FF}}", day(2026, 1, 31), true},
        {"{t2,{FF06FF}}", day(2026, 1, 24), false},
        {"{t2,{FF07FF}}", day(2026, 1, 18), true},    // dim-13 <= day < dim-6
        {"{t2,{FF07FF}}", day(2026, 1, 25), false},
        {"{t2,{FF08FF}}", day(2026, 1, 11), true},
        {"{t2,{FF09FF}}", day(2026, 1, 4), true},
        {"{t2,{FF09FF}}", day(2026, 1, 11), false},
        {"{t2,{FF05FF}}", day(2026, 1, 29), true},
        {"{t2,{FF01FF}}", day(2026, 1, 8), false},
        {"{t2,{0D01FF}}", day(2026, 3, 2), true},     // odd months
        {"{t2,{0D01FF}}", day(2026, 2, 2), false},
        {"{t2,{0E01FF}}", day(2026, 2, 2), true},     // even months
        {"{t2,{01FF01}}", day(2026, 1, 5), true},     // January, Mondays
        {"{t2,{01FF02}}", day(2026, 1, 5), false},
        {"{t2,{0FFFFF}}", day(2026, 1, 5), false},    // month 15 matches none
        {"{t2,{FF0AFF}}", day(2026, 1, 5), false},    // week 10 matches none
        {"{t2,{FFFF08}}", day(2026, 1, 5), false},    // weekday 8 matches none
    };
    for (const auto& c : cases) {
        const S_PERIOD_CALENTRY e = entry(c.entry);
        EXPECT_EQ(CheckCalendarEntry(&e, &c.date), c.match)
            << c.entry << " on " << c.date.year << "-" << int(c.date.month) << "-" << int(c.date.day);
    }
}

// Builds on TimeObjectsTest from the included schedule fixture; the calendar tests below run
// against that fixture's state.
class CalendarTest : public TimeObjectsTest {};

// Each case stores a date list, runs one calendar pass, and checks the present value both directly
// and through a decoded ReadProperty. The cases hold when today is 05-01-2026, a Monday in
// January. The scan stops at the first entry that does not parse: in the fourth case the matching
// third entry is never reached, so the value is false, while in the fifth case the match comes
// before the bad entry and the value is true.
TEST_F(CalendarTest, PresentValueFollowsTodayAndStopsAtAMalformedEntry)
{
    struct Case {
        const char* dates;
        bool value;
    };
    const Case cases[] = {
        {"", false},
        {"{t0,{05-01-2026}}", true},
        {"{t0,{06-01-2026}}|{t2,{01FF01}}", true},
        {"{t0,{06-01-2026}}|{t0,{bad}}|{t0,{05-01-2026}}", false},   // the scan ends at the bad entry
        {"{t0,{05-01-2026}}|{t0,{bad}}", true},
    };
    _an_calendar_object* r = make_calendar(1, "");
    ASSERT_NE(r, nullptr);
    for (const auto& c : cases) {
        set_text(r->pDateList, c.dates);
        run_calendars();
        EXPECT_EQ(Calendar_Present_Value(1), c.value) << c.dates;
        const Reply pv = read(OBJECT_CALENDAR, 1, PROP_PRESENT_VALUE);
        // The value starts as the opposite of the expected one, so a decode that writes nothing
        // cannot pass.
        bool value = !c.value;
        ASSERT_GT(decode_application_boolean(pv.bytes.data(), static_cast<std::uint32_t>(pv.len), &value), 0);
        EXPECT_EQ(value, c.value);
    }
    // The program's present-value query: the value widened to 64 bits; an unknown instance fails.
    std::uint64_t queried = 0xFFFF;
    std::uint8_t status = 9;
    // queried and status start as sentinel values, so each check shows that the query wrote them.
    EXPECT_EQ(bacnet_property_do_action(OBJECT_CALENDAR, 1, PROP_PRESENT_VALUE, &queried, &status), 1);
    EXPECT_EQ(queried, 1u);   // the last case matched
    EXPECT_EQ(status, 0);
    // Instance 99 does not exist, so the query returns 0 and sets status to 1, the present value
    // reads false, and no property address is given. Instance 1 also gives no address for
    // PROP_DESCRIPTION.
    EXPECT_EQ(bacnet_property_do_action(OBJECT_CALENDAR, 99, PROP_PRESENT_VALUE, &queried, &status), 0);
    EXPECT_EQ(status, 1);
    EXPECT_FALSE(Calendar_Present_Value(99));
    EXPECT_EQ(Calendar_GetPropertyAddress(99, PROP_PRESENT_VALUE), nullptr);
    EXPECT_EQ(Calendar_GetPropertyAddress(1, PROP_DESCRIPTION), nullptr);
}

TEST_F(CalendarTest, DateListWriteThenReadGivesTheSameEntries)
{
    _an_calendar_object* r = make_calendar(1, "");
    ASSERT_NE(r, nullptr);
    // One entry of each kind: a context-0 date, a context-1 range framed by opening and closing
    // tags, and a week-n-day rule. They are stored as t0, t1 and t2 text joined by "|".
    const Bytes list = cat({ctx_date(0, date(2024, 12, 25, 3)),
                            open(1), app_date(date(2024, 7, 1, 1)), app_date(date(2024, 8, 31, 6)), close(1),
                            week_n_day(255, 1, 255)});
    ASSERT_TRUE(write(OBJECT_CALENDAR, 1, PROP_DATE_LIST, list).ok);
    EXPECT_EQ(text_at(r->pDateList), "{t0,{25-12-2024}}|{t1,{01-07-2024:31-08-2024}}|{t2,{FF01FF}}");
    const Reply back = read(OBJECT_CALENDAR, 1, PROP_DATE_LIST);
    // Reading the list back re-encodes the stored text into exactly the bytes that were written.
    EXPECT_EQ(back.bytes, list);

    // A wildcard date goes out with an unspecified weekday.
    set_text(r->pDateList, "{t0,{I5-12-2155}}");
    // The "I5" day goes out as 255 with the year 2155 unchanged, and the weekday is sent as 255
    // because no single weekday applies.
    EXPECT_EQ(read(OBJECT_CALENDAR, 1, PROP_DATE_LIST).bytes, ctx_date(0, date(2155, 12, 255, 255)));

    // An empty list clears the date list.
    ASSERT_TRUE(write(OBJECT_CALENDAR, 1, PROP_DATE_LIST, {}).ok);
    EXPECT_EQ(read(OBJECT_CALENDAR, 1, PROP_DATE_LIST).len, 0);
}

TEST_F(CalendarTest, DateListErrorsStoreNothing)
{
    // The calendar starts with a one-entry list, and every refused write below must leave that
    // text unchanged.
    _an_calendar_object* r = make_calendar(1, "{t0,{01-01-2026}}");
    ASSERT_NE(r, nullptr);
    const Bytes one = ctx_date(0, date(2024, 12, 25));
    Bytes eight;
    // Each date entry is 17 characters of text, so eight entries take 8 × 17 + 7 separators = 143
    // characters, which exceeds the limit.
    for (int i = 0; i < 8; ++i)
        eight = cat({eight, one});   // 8 x 17 characters + separators > 127
    struct Case {
        const char* what;
        Bytes value;
        std::uint32_t index;
        BACNET_ERROR_CLASS error_class;
        BACNET_ERROR_CODE error_code;
    };
    // Writing with array index 1 is refused. A context tag 3 gives an invalid-tag error. A range
    // without its closing tag, a three-byte week-n-day and an application-tagged date all give
    // ERROR_CODE_INVALID_ARRAY_INDEX. Only the over-long list gives a resources error.
    const Case cases[] = {
        {"array index", one, 1, ERROR_CLASS_PROPERTY, ERROR_CODE_INVALID_ARRAY_INDEX},
        {"tag 3", cat({one, ctx_date(3, date(2024, 1, 1))}), BACNET_ARRAY_ALL, ERROR_CLASS_PROPERTY,
         ERROR_CODE_REJECT_INVALID_TAG},
        {"range not closed", cat({open(1), app_date(date(2024, 7, 1)), app_date(date(2024, 8, 1))}),
         BACNET_ARRAY_ALL, ERROR_CLASS_PROPERTY, ERROR_CODE_INVALID_ARRAY_INDEX},
        {"short week-n-day", Bytes{0x2A, 0xFF, 0x01}, BACNET_ARRAY_ALL, ERROR_CLASS_PROPERTY,
         ERROR_CODE_INVALID_ARRAY_INDEX},
        {"application tag", app_date(date(2024, 1, 1)), BACNET_ARRAY_ALL, ERROR_CLASS_PROPERTY,
         ERROR_CODE_INVALID_ARRAY_INDEX},
        {"too long", eight, BACNET_ARRAY_ALL, ERROR_CLASS_RESOURCES, ERROR_CODE_NO_SPACE_TO_WRITE_PROPERTY},
    };
    for (const auto& c : cases) {
        const WriteResult w = write(OBJECT_CALENDAR, 1, PROP_DATE_LIST, c.value, c.index);
        EXPECT_FALSE(w.ok) << c.what;
        EXPECT_EQ(w.error_class, c.error_class) << c.what;
        EXPECT_EQ(w.error_code, c.error_code) << c.what;
        EXPECT_EQ(text_at(r->pDateList), "{t0,{01-01-2026}}") << c.what;
    }
    // Seven entries fit (7 x 17 + 6 = 125 characters).
    Bytes seven;
    for (int i = 0; i < 7; ++i)
        seven = cat({seven, one});
    // Seven entries take 125 characters and are accepted, so the limit lies between 125 and 143
    // characters.
    EXPECT_TRUE(write(OBJECT_CALENDAR, 1, PROP_DATE_LIST, seven).ok);
}

TEST_F(CalendarTest, PropertyErrorsAndSimpleProperties)
{
    // The stored entry does not parse, so a whole-list read fails with inconsistent parameters
    // instead of returning a partial list.
    _an_calendar_object* r = make_calendar(1, "{t0,{bad}}");
    ASSERT_NE(r, nullptr);
    const Reply indexed = read(OBJECT_CALENDAR, 1, PROP_DATE_LIST, 1);
    EXPECT_EQ(indexed.error_code, ERROR_CODE_PROPERTY_IS_NOT_AN_ARRAY);
    EXPECT_EQ(read(OBJECT_CALENDAR, 1, PROP_DATE_LIST).error_code, ERROR_CODE_INCONSISTENT_PARAMETERS);
    EXPECT_EQ(read(OBJECT_CALENDAR, 1, PROP_UNITS).error_code, ERROR_CODE_UNKNOWN_PROPERTY);

    // Present value, identifier, type and units refuse writes. For description, a real value is
    // the wrong data type and the single byte is refused as out of range. A proper character
    // string is stored and read back byte for byte.
    for (BACNET_PROPERTY_ID p : {PROP_PRESENT_VALUE, PROP_OBJECT_IDENTIFIER, PROP_OBJECT_TYPE, PROP_UNITS})
        EXPECT_EQ(write(OBJECT_CALENDAR, 1, p, boolean(true)).error_code, ERROR_CODE_WRITE_ACCESS_DENIED) << p;
    EXPECT_EQ(write(OBJECT_CALENDAR, 1, PROP_DESCRIPTION, real(1)).error_code, ERROR_CODE_INVALID_DATA_TYPE);
    EXPECT_EQ(write(OBJECT_CALENDAR, 1, PROP_DESCRIPTION, Bytes{0x75}).error_code, ERROR_CODE_VALUE_OUT_OF_RANGE);
    ASSERT_TRUE(write(OBJECT_CALENDAR, 1, PROP_DESCRIPTION, text("Festivi")).ok);
    EXPECT_EQ(read(OBJECT_CALENDAR, 1, PROP_DESCRIPTION).bytes, text("Festivi"));

    // property-list: present-value, date-list and the bound description.
    const Reply count = read(OBJECT_CALENDAR, 1, PROP_PROPERTY_LIST, 0);
    EXPECT_EQ(count.bytes, unsig(3));
}

// A written name is what name lookups (Who-Has) find from then on.
TEST_F(CalendarTest, NameWriteRenamesTheNameTableEntry)
{
    // The two calendars start with the names CAL_1 and CAL_2, as the lookups below show.
    ASSERT_NE(make_calendar(1, ""), nullptr);
    ASSERT_NE(make_calendar(2, ""), nullptr);
    ASSERT_TRUE(write(OBJECT_CALENDAR, 2, PROP_OBJECT_NAME, text("Ferie")).ok);
    EXPECT_EQ(read(OBJECT_CALENDAR, 2, PROP_OBJECT_NAME).bytes, text("Ferie"));

    std::uint16_t type = 0;
    std::uint32_t instance = 0;
    // After the rename, the new name resolves to calendar 2 and the old name "CAL_2" no longer
    // resolves. A null output pointer is accepted when only the found/not-found result is needed.
    ASSERT_TRUE(x_FindObjectName("Ferie", &type, &instance));
    EXPECT_EQ(type, OBJECT_CALENDAR);
    EXPECT_EQ(instance, 2u);
    EXPECT_FALSE(x_FindObjectName("CAL_2", nullptr, nullptr));
    ASSERT_TRUE(x_FindObjectName("CAL_1", &type, &instance));   // the other calendar keeps its entry
    EXPECT_EQ(instance, 1u);
}

// The register window creates the three types and binds their fields; a
// second object with the same name in the family is refused.
TEST_F(CalendarTest, RegisterWindowCreatesCalendarScheduleAndSeason)
{
    // Register memory is reset and wired, and any pending error is cleared, before the create
    // calls.
    IO_RegMemoryInit();
    wire();
    bac_qil_raiseError(0);
    // Each call clears the registers and writes a create request (mode 2, type, name string,
    // instance 7). It fills every field register with a distinct counting value, so a bound field
    // shows which register it came from. It then returns the instance read from register bytes 0
    // to 3, which is 0 when the create is refused.
    const auto create = [&](std::uint32_t type, const char* name, std::span<const RegField> fields) {
        IO_RegMemoryInit();
        reg_writeLong(REG_CREATE_MODE, 2);
        reg_writeLong(REG_CREATE_TYPE, type);
        reg_writeLong(REG_CREATE_NAME, put_string(name));
        reg_writeLong(REG_CREATE_INSTANCE, 7);
        // The base value is 0x8000 plus 0x100 times the type. For example, the calendar (type 6)
        // counts up from 0x8600 and the schedule (type 17) from 0x9100.
        std::uint32_t next = 0x8000 + type * 0x100;
        for (const auto& f : fields)
            for (unsigned i = 0; i < f.count; ++i)
                reg_writeLong(f.offset + 4 * i, next++);
        std::uint32_t instance = 0;
        // Byte i is shifted left by 8 × i, so register bytes 0 to 3 are read as a little-endian
        // 32-bit value.
        for (int i = 0; i < 4; ++i)
            instance |= static_cast<std::uint32_t>(IO_ReadRegByte(static_cast<std::uint16_t>(i))) << (8 * i);
        return instance;
    };
    EXPECT_EQ(create(OBJECT_CALENDAR, "HOLIDAYS", reg_calendar_fields), 7u);
    EXPECT_EQ(create(OBJECT_SCHEDULE, "HEATING", reg_schedule_fields), 7u);
    EXPECT_EQ(create(OBJECT_SEASON, "WINTER", reg_season_fields), 7u);
    // A second calendar with the same name returns instance 0 and raises BACNET_FATAL_ERROR, which
    // is then cleared.
    EXPECT_EQ(create(OBJECT_CALENDAR, "HOLIDAYS", reg_calendar_fields), 0u);   // same name
    EXPECT_EQ(bac_qil_getError(), BACNET_FATAL_ERROR);
    bac_qil_raiseError(0);

    const auto* cal = static_cast<_an_calendar_object*>(x_GetExistInstance(7, GetCalendarQUeueHead())->pSpecific);
    // 0x8600 + 2 means the date list is bound to the third calendar field register.
    EXPECT_EQ(cal->pDateList, 0x8600u + 2);
    const auto* sch = Schedule_Record(7);
    ASSERT_NE(sch, nullptr);
    // The weekly schedule entries follow eight earlier schedule values, so entry 6 got value 8 +
    // 6. pParSel[0] got value 29 and pParUint[7] got value 28. pParUint[5] has no register and
    // stays EXPERIOD_NOT_BOUND.
    EXPECT_EQ(sch->Weekly_Schedule[6], 0x8000u + 17 * 0x100 + 8 + 6);
    EXPECT_EQ(sch->pParSel[0], 0x8000u + 17 * 0x100 + 29);
    EXPECT_EQ(sch->pParUint[7], 0x8000u + 17 * 0x100 + 28);
    EXPECT_EQ(sch->pParUint[5], EXPERIOD_NOT_BOUND);   // no register
    EXPECT_STREQ(Schedule_Name(7), "HEATING");
    EXPECT_STREQ(Prop_StagClim_Name(7), "WINTER");
    // Undoes wire() so the next test starts without this binding.
    unwire();
}

} // namespace
