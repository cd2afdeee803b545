// Schedule objects: the stored texts, the properties over Read/Write-Property,
// and the evaluation on the fake clock.

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "schedule_fixture.h"

namespace {

// --- Texts ------------------------------------------------------------------------------

TEST(ScheduleText, TimeValues)
{
    // ok is whether experiod_decodeTimeValue returns more than zero. type and value are checked
    // only on success, with value compared as a float through AnyValue2Float.
    struct Case {
        const char* text;
        bool ok;
        e_any_type type;
        float value;
    };
    // The refused texts cover a one-digit hour, hour 24, minute 60, ';' instead of ',', an unknown
    // type letter, a type with no number, "1.2.3", and nothing after the comma.
    // "12:00,u3|13:00,u4" decodes only its first entry, giving 3.
    const Case cases[] = {
        {"08:00,r21.50", true, treal, 21.5f},  {"23:59,n", true, tnull, 0},      {"07:30,b1", true, tbool, 1},
        {"00:00,s-5", true, tsigned, -5},      {"12:00,u3|13:00,u4", true, tunsigned, 3},
        {"06:00,e2", true, tenum, 2},          {"8:00,r1", false, tnull, 0},     {"24:00,r1", false, tnull, 0},
        {"08:60,r1", false, tnull, 0},         {"08:00;r1", false, tnull, 0},    {"08:00,x1", false, tnull, 0},
        {"08:00,u", false, tnull, 0},          {"08:00,r1.2.3", false, tnull, 0}, {"08:00,", false, tnull, 0},
    };
    for (const auto& c : cases) {
        S_TIME_VALUE tv{};
        const bool ok = experiod_decodeTimeValue(c.text, &tv) > 0;
        EXPECT_EQ(ok, c.ok) << c.text;
        // Fields are compared only when both the decoder and the case say the text parses, so a
        // wrong result is reported once through the ok check.
        if (ok && c.ok) {
            EXPECT_EQ(tv.value.type, c.type) << c.text;
            EXPECT_FLOAT_EQ(AnyValue2Float(&tv.value, 0), c.value) << c.text;
        }
    }
    // The largest real still makes a time-value text that reads back.
    const S_TIME_VALUE big{6, 30, s_any_number{treal, {.vreal = 3.0e38f}}};
    char out[128] = {};
    // With true, the append puts one character before the entry, so decoding starts at out + 1.
    ASSERT_TRUE(experiod_appendTimeValue(&big, true, out, sizeof out));
    S_TIME_VALUE back{};
    ASSERT_GT(experiod_decodeTimeValue(out + 1, &back), 0);
    EXPECT_FLOAT_EQ(back.value.value.vreal, 3.0e38f);

    // A list is read until an entry does not parse.
    S_TIME_VALUE list[8];
    // A leading '|' is accepted. Reading stops at "bad", so the 09:00 entry after it is never
    // counted and the result is 1.
    EXPECT_EQ(experiod_decodeTimeValues("|08:00,r1.00|bad|09:00,r2.00", list, 8), 1);
    EXPECT_EQ(experiod_decodeTimeValues("08:00,r1.00|09:00,n", list, 8), 2);
}

TEST(ScheduleText, DayOrderKeepsOneEntryPerTime)
{
    // in is the text as given. stored is the expected text after ordering by time and encoding.
    struct Case {
        const char* in;
        const char* stored;
    };
    const Case cases[] = {
        {"|17:00,r16.00|08:00,r21.00", "|08:00,r21.00|17:00,r16.00"},
        {"|12:00,u3|06:00,u1|09:00,u2", "|06:00,u1|09:00,u2|12:00,u3"},
        {"|08:00,r1.00|08:00,r2.00", "|08:00,r1.00"},
        {"|09:00,u2|08:00,u1|09:00,u3|07:00,u0", "|07:00,u0|08:00,u1|09:00,u2"},
        {"|22:00,n|06:00,b1", "|06:00,b1|22:00,n"},
    };
    for (const auto& c : cases) {
        S_TIME_VALUE list[EXPERIOD_DAY_ENTRIES_MAX];
        // experiod_orderDay sorts by time and returns the new count. When two entries share a time
        // the first one read is kept: "|09:00,u2|08:00,u1|09:00,u3|07:00,u0" keeps u2 and drops
        // u3, leaving 3 entries.
        const int n = experiod_orderDay(list, experiod_decodeTimeValues(c.in, list, EXPERIOD_DAY_ENTRIES_MAX));
        char out[128];
        ASSERT_TRUE(experiod_encodeDay(list, n, out, sizeof out)) << c.in;
        EXPECT_STREQ(out, c.stored) << c.in;
    }
    char out[128];
    // No entries still encodes successfully, as a single null at 00:00. The weekly write stores an
    // empty day the same way.
    ASSERT_TRUE(experiod_encodeDay(nullptr, 0, out, sizeof out));
    EXPECT_STREQ(out, "|00:00,n");   // the empty day
}

TEST(ScheduleText, SpecialEvents)
{
    // Each text must decode and re-encode to the same characters. The four texts cover a single
    // date, a calendar reference {6,3} (6 being OBJECT_CALENDAR, as the special_ref write test
    // shows), a week-and-day entry and a date range.
    for (const char* text : {"{{t0,{t0,{25-12-2024}}},{08:00,r18.00|20:00,n},{10}}", "{{t1,{6,3}},{07:00,b1},{5}}",
                             "{{t0,{t2,{FF01FF}}},{00:00,u1},{16}}",
                             "{{t0,{t1,{01-07-2024:31-08-2024}}},{06:00,e2},{1}}"}) {
        S_SPECIAL_EVENT e{};
        ASSERT_TRUE(experiod_decodeSpecialEvent(text, &e)) << text;
        char out[600];
        ASSERT_GT(experiod_encodeSpecialEvent(&e, out, sizeof out), 0) << text;
        EXPECT_STREQ(out, text);
    }
    S_SPECIAL_EVENT e{};
    ASSERT_TRUE(experiod_decodeSpecialEvent("{{t1,{6,3}},{07:00,b1},{20}}", &e));
    // A priority above 16 is stored as 16: 20 becomes 16. The reference's instance 3 is kept in
    // ref_instance.
    EXPECT_EQ(e.priority, 16);   // read as 16
    EXPECT_EQ(e.ref_instance, 3u);

    // A time-values part of 129 characters must be refused.
    const std::string long_values = "{{t1,{6,3}},{" + std::string(129, '0') + "},{5}}";
    // Refused texts include an empty text, t2 used as the top-level choice, a missing priority, a
    // reference with only one number, a missing final brace, a bad date, a non-numeric priority
    // and a missing comma between parts.
    for (const char* text : {"", "{{t2,{6,3}},{07:00,b1},{5}}", "{{t1,{6,3}},{07:00,b1}}", "{{t1,{6}},{07:00,b1},{5}}",
                             "{{t1,{6,3}},{07:00,b1},{5}", "{{t0,{t0,{bad}}},{07:00,b1},{5}}",
                             "{{t1,{6,3}},{07:00,b1},{x}}", "{{t1,{6,3}}{07:00,b1},{5}}", long_values.c_str()})
        EXPECT_FALSE(experiod_decodeSpecialEvent(text, &e)) << text;
}

// --- Properties -----------------------------------------------------------------------------

TEST_F(ScheduleTest, WeeklyScheduleByIndexIsOrderedAndReadsBackWithoutSeconds)
{
    // The entries are out of time order, and the 08:00 entry has 30 seconds.
    const Bytes day = cat({open(0), app_time(17, 0), real(16), app_time(8, 0, 30), real(21), close(0)});
    // Index 1 is Monday, stored in Weekly_Schedule[0].
    ASSERT_TRUE(write(OBJECT_SCHEDULE, 1, PROP_WEEKLY_SCHEDULE, day, 1).ok);
    // The stored text is sorted by time, and the 30 seconds are gone because the text keeps only
    // hours and minutes.
    EXPECT_EQ(day_text(1), "|08:00,r21.00|17:00,r16.00");
    EXPECT_EQ(read(OBJECT_SCHEDULE, 1, PROP_WEEKLY_SCHEDULE, 1).bytes,
              cat({open(0), app_time(8, 0), real(21), app_time(17, 0), real(16), close(0)}));
    // Index 0 reads the array length, which is 7.
    EXPECT_EQ(read(OBJECT_SCHEDULE, 1, PROP_WEEKLY_SCHEDULE, 0).bytes, unsig(7));
    // The valid indexes are 0 to 7, so 8 is refused.
    EXPECT_EQ(read(OBJECT_SCHEDULE, 1, PROP_WEEKLY_SCHEDULE, 8).error_code, ERROR_CODE_INVALID_ARRAY_INDEX);

    // The empty day is stored as one null entry.
    ASSERT_TRUE(write(OBJECT_SCHEDULE, 1, PROP_WEEKLY_SCHEDULE, cat({open(0), close(0)}), 2).ok);
    // An empty day is written as an opening and closing tag 0 with nothing between them.
    EXPECT_EQ(day_text(2), "|00:00,n");
}

TEST_F(ScheduleTest, WholeWeekRoundTripAndResetOfTheResults)
{
    // Day d gets (6 + d):15 with unsigned d and 20:00 with boolean "d is even". For d = 3 that is
    // "|09:15,u3|20:00,b0", as checked below.
    Bytes week;
    Bytes expected;
    for (int d = 1; d <= 7; ++d) {
        week = cat({week, open(0), app_time(6 + d, 15), unsig(static_cast<std::uint32_t>(d)), app_time(20, 0),
                    boolean(d % 2 == 0), close(0)});
    }
    // Set to a non-default value so the reset done by the whole-week write can be seen.
    rec->minuti_fine_periodo_corrente = 5;
    ASSERT_TRUE(write(OBJECT_SCHEDULE, 1, PROP_WEEKLY_SCHEDULE, week).ok);
    EXPECT_EQ(day_text(3), "|09:15,u3|20:00,b0");
    // The whole-week read must equal the request byte for byte, because every time has zero
    // seconds and the entries are already in order.
    EXPECT_EQ(read(OBJECT_SCHEDULE, 1, PROP_WEEKLY_SCHEDULE).bytes, week);
    EXPECT_EQ(rec->minuti_fine_periodo_corrente, SCHEDULE_NO_CHANGE_MINUTES);   // Schedule_Init_Optimizer
    // The whole-week write also leaves scan_data.phase at 4.
    EXPECT_EQ(rec->scan_data.phase, 4);
}

TEST_F(ScheduleTest, WeeklyScheduleWritesThatFail)
{
    struct Case {
        const char* what;
        Bytes value;
        std::uint32_t index;
        BACNET_ERROR_CODE code;
    };
    const Case cases[] = {
        {"index 0", cat({open(0), close(0)}), 0, ERROR_CODE_INVALID_ARRAY_INDEX},
        {"index 8", cat({open(0), close(0)}), 8, ERROR_CODE_INVALID_ARRAY_INDEX},
        {"no opening tag", cat({app_time(8, 0), real(1), close(0)}), 1, ERROR_CODE_REJECT_INVALID_TAG},
        // An element that is neither a time-value nor closing tag 0 ends the write.
        {"foreign element", cat({open(0), text("x"), close(0)}), 1, ERROR_CODE_VALUE_OUT_OF_RANGE},
        {"value of another type", cat({open(0), app_time(8, 0), text("x"), close(0)}), 1,
         ERROR_CODE_VALUE_OUT_OF_RANGE},
        {"not closed", cat({open(0), app_time(8, 0), real(1)}), 1, ERROR_CODE_VALUE_OUT_OF_RANGE},
        {"second day without opening tag", cat({open(0), close(0), app_time(8, 0)}), BACNET_ARRAY_ALL,
         ERROR_CODE_REJECT_INVALID_TAG},
    };
    for (const auto& c : cases) {
        // Monday is reset before each case, so an indexed write that fails can be checked for
        // leaving it untouched.
        set_text(rec->Weekly_Schedule[0], "|07:00,r1.00");
        const WriteResult w = write(OBJECT_SCHEDULE, 1, PROP_WEEKLY_SCHEDULE, c.value, c.index);
        EXPECT_FALSE(w.ok) << c.what;
        EXPECT_EQ(w.error_code, c.code) << c.what;
        // Monday's text is checked only for indexed writes, and case 7 uses BACNET_ARRAY_ALL.
        if (c.index != BACNET_ARRAY_ALL) {
            EXPECT_EQ(day_text(1), "|07:00,r1.00") << c.what;
        }
    }
}

TEST_F(ScheduleTest, ExceptionScheduleWholeIndexAndAppend)
{
    // The weekday 3 goes into the request, but the stored text keeps only day, month and year.
    const Bytes christmas = special_entry(ctx_date(0, date(2024, 12, 25, 3)),
                                          cat({app_time(8, 0), real(18), app_time(20, 0), null()}), 10);
    // A reference to calendar 3 at priority 5, whose value is boolean true from 07:00.
    const Bytes holidays = special_ref(3, cat({app_time(7, 0), boolean(true)}), 5);
    ASSERT_TRUE(write(OBJECT_SCHEDULE, 1, PROP_EXCEPTION_SCHEDULE, cat({christmas, holidays})).ok);
    // Events are stored one after another, separated by '|'.
    EXPECT_EQ(text_at(rec->pExceptionSchedule),
              "{{t0,{t0,{25-12-2024}}},{08:00,r18.00|20:00,n},{10}}|{{t1,{6,3}},{07:00,b1},{5}}");
    EXPECT_EQ(read(OBJECT_SCHEDULE, 1, PROP_EXCEPTION_SCHEDULE).bytes, cat({christmas, holidays}));
    // Index 0 reads the event count, which is 2.
    EXPECT_EQ(read(OBJECT_SCHEDULE, 1, PROP_EXCEPTION_SCHEDULE, 0).bytes, unsig(2));
    EXPECT_EQ(read(OBJECT_SCHEDULE, 1, PROP_EXCEPTION_SCHEDULE, 2).bytes, holidays);
    // Index 3 is past the two events. The read returns length 0 and does not report an error.
    EXPECT_EQ(read(OBJECT_SCHEDULE, 1, PROP_EXCEPTION_SCHEDULE, 3).len, 0);

    const Bytes summer = special_entry(cat({open(1), app_date(date(2024, 7, 1, 1)), app_date(date(2024, 8, 31, 6)),
                                            close(1)}),
                                       cat({app_time(0, 0), unsig(2)}), 16);
    const Bytes first_mondays = special_entry(week_n_day(255, 1, 1), cat({app_time(6, 0), real(19.5f)}), 1);
    // Index 1 replaces the first event. Index 3, one past the current count of 2, appends a new
    // event.
    ASSERT_TRUE(write(OBJECT_SCHEDULE, 1, PROP_EXCEPTION_SCHEDULE, summer, 1).ok);   // replace
    ASSERT_TRUE(write(OBJECT_SCHEDULE, 1, PROP_EXCEPTION_SCHEDULE, first_mondays, 3).ok);   // append
    EXPECT_EQ(read(OBJECT_SCHEDULE, 1, PROP_EXCEPTION_SCHEDULE).bytes, cat({summer, holidays, first_mondays}));
    // With 3 events, index 5 is more than one past the end, so the write is refused as out of
    // range.
    const WriteResult beyond = write(OBJECT_SCHEDULE, 1, PROP_EXCEPTION_SCHEDULE, summer, 5);
    EXPECT_FALSE(beyond.ok);
    EXPECT_EQ(beyond.error_code, ERROR_CODE_VALUE_OUT_OF_RANGE);

    // A malformed event is refused and leaves the list as it was; an empty request clears it.
    const std::string before = text_at(rec->pExceptionSchedule);
    // The priority, context tag 3, is missing. The write fails both as part of a whole list and
    // alone at index 1, and the stored text stays as it was.
    const Bytes no_priority = cat({ctx_object(1, OBJECT_CALENDAR, 3), open(2), app_time(7, 0), real(1), close(2)});
    for (std::uint32_t index : {BACNET_ARRAY_ALL, 1u}) {
        const WriteResult bad = write(OBJECT_SCHEDULE, 1, PROP_EXCEPTION_SCHEDULE,
                                      index == BACNET_ARRAY_ALL ? cat({holidays, no_priority}) : no_priority, index);
        EXPECT_FALSE(bad.ok);
        EXPECT_EQ(bad.error_code, ERROR_CODE_INVALID_DATA_TYPE);
        EXPECT_EQ(text_at(rec->pExceptionSchedule), before);
    }
    // An empty value with BACNET_ARRAY_ALL clears the list, and the count then reads 0.
    ASSERT_TRUE(write(OBJECT_SCHEDULE, 1, PROP_EXCEPTION_SCHEDULE, {}).ok);
    EXPECT_EQ(read(OBJECT_SCHEDULE, 1, PROP_EXCEPTION_SCHEDULE, 0).bytes, unsig(0));
}

TEST_F(ScheduleTest, ExceptionScheduleThatDoesNotFitIsRefused)
{
    Bytes values;
    for (int h = 0; h < 10; ++h)
        values = cat({values, app_time(h, 0), real(static_cast<float>(h))});   // 120 characters of values
    const Bytes big = special_ref(3, values, 5);                                // 139 characters
    // Three events fit: 3 × 139 characters plus 2 separators is 419. Four would take 559, more
    // than the 512 bytes bound for pExceptionSchedule in make_schedule.
    ASSERT_TRUE(write(OBJECT_SCHEDULE, 1, PROP_EXCEPTION_SCHEDULE, cat({big, big, big})).ok);
    const std::string before = text_at(rec->pExceptionSchedule);
    // Both a whole list of four and an append at index 4 would need the fourth event. Both fail
    // with a resources error, and the stored text is left unchanged.
    for (std::uint32_t index : {BACNET_ARRAY_ALL, 4u}) {
        const Bytes value = index == BACNET_ARRAY_ALL ? cat({big, big, big, big}) : big;
        const WriteResult w = write(OBJECT_SCHEDULE, 1, PROP_EXCEPTION_SCHEDULE, value, index);
        EXPECT_FALSE(w.ok);
        EXPECT_EQ(w.error_class, ERROR_CLASS_RESOURCES);
        EXPECT_EQ(w.error_code, ERROR_CODE_NO_SPACE_TO_WRITE_PROPERTY);
        EXPECT_EQ(text_at(rec->pExceptionSchedule), before);
    }
}

TEST_F(ScheduleTest, EffectivePeriodDefaultAndPriorityForWriting)
{
    ASSERT_TRUE(write(OBJECT_SCHEDULE, 1, PROP_EFFECTIVE_PERIOD,
                      cat({app_date(date(2024, 1, 1)), app_date(date(2024, 12, 31))})).ok);
    EXPECT_EQ(text_at(rec->EffectivePeriod), "01-01-2024:31-12-2024");
    EXPECT_EQ(read(OBJECT_SCHEDULE, 1, PROP_EFFECTIVE_PERIOD).bytes,
              cat({app_date(date(2024, 1, 1, 1)), app_date(date(2024, 12, 31, 2))}));
    // A non-date first element gives INVALID_DATA_TYPE, while a non-date second element gives
    // VALUE_OUT_OF_RANGE. The stored period is unchanged by either.
    EXPECT_EQ(write(OBJECT_SCHEDULE, 1, PROP_EFFECTIVE_PERIOD, cat({real(1), app_date(date(2024, 1, 1))})).error_code,
              ERROR_CODE_INVALID_DATA_TYPE);
    EXPECT_EQ(write(OBJECT_SCHEDULE, 1, PROP_EFFECTIVE_PERIOD, cat({app_date(date(2024, 1, 1)), real(1)})).error_code,
              ERROR_CODE_VALUE_OUT_OF_RANGE);
    EXPECT_EQ(text_at(rec->EffectivePeriod), "01-01-2024:31-12-2024");

    ASSERT_TRUE(write(OBJECT_SCHEDULE, 1, PROP_SCHEDULE_DEFAULT, boolean(true)).ok);
    // The default is stored as a type letter plus value, so boolean true becomes "b1".
    EXPECT_EQ(text_at(rec->pDefaultScheduleValue), "b1");
    EXPECT_EQ(read(OBJECT_SCHEDULE, 1, PROP_SCHEDULE_DEFAULT).bytes, boolean(true));
    ASSERT_TRUE(write(OBJECT_SCHEDULE, 1, PROP_SCHEDULE_DEFAULT, real(21.5f)).ok);
    EXPECT_EQ(read(OBJECT_SCHEDULE, 1, PROP_SCHEDULE_DEFAULT).bytes, real(21.5f));
    EXPECT_EQ(write(OBJECT_SCHEDULE, 1, PROP_SCHEDULE_DEFAULT, text("x")).error_code, ERROR_CODE_INVALID_DATA_TYPE);

    struct Case {
        Bytes value;
        bool ok;
        BACNET_ERROR_CODE code;
    };
    // Only 5 is accepted. 0 and 17 are out of range, a boolean is the wrong type, and the lone
    // byte 0x21 does not decode.
    const Case cases[] = {{unsig(5), true, ERROR_CODE_OTHER},
                          {unsig(0), false, ERROR_CODE_VALUE_OUT_OF_RANGE},
                          {unsig(17), false, ERROR_CODE_VALUE_OUT_OF_RANGE},
                          {boolean(true), false, ERROR_CODE_INVALID_DATA_TYPE},
                          {Bytes{0x21}, false, ERROR_CODE_VALUE_OUT_OF_RANGE}};   // does not decode
    for (const auto& c : cases) {
        const WriteResult w = write(OBJECT_SCHEDULE, 1, PROP_PRIORITY_FOR_WRITING, c.value);
        EXPECT_EQ(w.ok, c.ok);
        if (!c.ok) {
            EXPECT_EQ(w.error_code, c.code);
        }
        // The first case sets the value to 5. Each later case fails, and the value stays 5.
        EXPECT_EQ(read(OBJECT_SCHEDULE, 1, PROP_PRIORITY_FOR_WRITING).bytes, unsig(5));
    }
}

TEST_F(ScheduleTest, PresentValueOnlyWhileOutOfServiceAndProprietaryListsByMode)
{
    IO_WriteMem4Bytes(rec->pPresentValue, std::bit_cast<std::uint32_t>(21.5f));
    EXPECT_EQ(read(OBJECT_SCHEDULE, 1, PROP_PRESENT_VALUE).bytes, real(21.5f));
    // While in service, the present value cannot be written. After out-of-service is set to true,
    // a text value is still refused but an unsigned value is accepted.
    EXPECT_EQ(write(OBJECT_SCHEDULE, 1, PROP_PRESENT_VALUE, unsig(3)).error_code, ERROR_CODE_WRITE_ACCESS_DENIED);
    ASSERT_TRUE(write(OBJECT_SCHEDULE, 1, PROP_OUT_OF_SERVICE, boolean(true)).ok);
    EXPECT_EQ(write(OBJECT_SCHEDULE, 1, PROP_PRESENT_VALUE, text("x")).error_code, ERROR_CODE_INVALID_DATA_TYPE);
    ASSERT_TRUE(write(OBJECT_SCHEDULE, 1, PROP_PRESENT_VALUE, unsig(3)).ok);
    EXPECT_EQ(read(OBJECT_SCHEDULE, 1, PROP_PRESENT_VALUE).bytes, unsig(3));
    BACNET_BIT_STRING flags{};
    // The write made while out of service sets both the overridden flag and the out-of-service
    // flag.
    const Reply sf = read(OBJECT_SCHEDULE, 1, PROP_STATUS_FLAGS);
    ASSERT_GT(decode_application_bitstring(sf.bytes.data(), static_cast<std::uint32_t>(sf.len), &flags), 0);
    EXPECT_TRUE(bitstring_bit(&flags, STATUS_FLAG_OVERRIDDEN));
    EXPECT_TRUE(bitstring_bit(&flags, STATUS_FLAG_OUT_OF_SERVICE));
    ASSERT_TRUE(write(OBJECT_SCHEDULE, 1, PROP_OUT_OF_SERVICE, boolean(false)).ok);
    EXPECT_FALSE(Schedule_Status_Flag(1, 2));   // overridden cleared

    // Schedule 1 uses mode 2 and lists 21 properties and has PAR_INT8. Schedule 2 uses mode 1,
    // lists 11 properties and reports PAR_INT8 as unknown.
    EXPECT_EQ(read(OBJECT_SCHEDULE, 1, PROP_PROPERTY_LIST, 0).bytes, unsig(21));
    EXPECT_EQ(read(OBJECT_SCHEDULE, 1, PROP_PAR_INT8).len, 2);
    EXPECT_EQ(write(OBJECT_SCHEDULE, 1, PROP_SELECTOR_1, real(1)).error_code, ERROR_CODE_INVALID_DATA_TYPE);
    ASSERT_NE(make_schedule(2, 1), nullptr);
    EXPECT_EQ(read(OBJECT_SCHEDULE, 2, PROP_PROPERTY_LIST, 0).bytes, unsig(11));
    EXPECT_EQ(read(OBJECT_SCHEDULE, 2, PROP_PAR_INT8).error_code, ERROR_CODE_UNKNOWN_PROPERTY);
    // Out-of-service is not an array, so reading it with an index is refused.
    EXPECT_EQ(read(OBJECT_SCHEDULE, 2, PROP_OUT_OF_SERVICE, 1).error_code, ERROR_CODE_PROPERTY_IS_NOT_AN_ARRAY);
    EXPECT_EQ(read(OBJECT_SCHEDULE, 2, PROP_LIST_OF_OBJECT_PROPERTY_REFERENCES).len, 0);
}

// --- Evaluation -----------------------------------------------------------------------------------

struct Outputs {
    // Filled by run_at from ParUint 0 to 4 and ParReal 0 and 1. The tests expect kind 0 while the
    // default applies, 1 for a weekly entry, 2 for a dated exception and 3 for a
    // calendar-referenced one.
    std::uint32_t kind, next_kind, minutes_end, minutes_next, in_period;
    float current, next;
};

class ScheduleEvalTest : public ScheduleTest {
protected:
    void SetUp() override
    {
        ScheduleTest::SetUp();
        // Monday has 21.0 from 08:00 and 16.0 from 17:00. Tuesday has 21.0 from 08:00. All other
        // days are empty.
        set_text(rec->Weekly_Schedule[0], "|08:00,r21.00|17:00,r16.00");
        set_text(rec->Weekly_Schedule[1], "|08:00,r21.00");
    }
    Outputs run_at(int y, int mo, int d, int h, int mi)
    {
        // Calendars run before the schedule, so a calendar reference sees each calendar's state at
        // the new time.
        clock.set_local(y, mo, d, h, mi, 0);
        run_calendars();
        run_schedule(1);
        return Outputs{Schedule_ParUint(1, 0), Schedule_ParUint(1, 1), Schedule_ParUint(1, 2), Schedule_ParUint(1, 3),
                       Schedule_ParUint(1, 4), Schedule_ParReal(1, 0), Schedule_ParReal(1, 1)};
    }
};

// in_period is not checked here. Tests that care about it read it separately.
#define EXPECT_OUTPUTS(o, k, nk, me, mn, cur, nxt)                                                                   \
    do {                                                                                                             \
        EXPECT_EQ((o).kind, k);                                                                                      \
        EXPECT_EQ((o).next_kind, nk);                                                                                \
        EXPECT_EQ((o).minutes_end, me);                                                                              \
        EXPECT_EQ((o).minutes_next, mn);                                                                             \
        EXPECT_FLOAT_EQ((o).current, cur);                                                                           \
        EXPECT_FLOAT_EQ((o).next, nxt);                                                                              \
    } while (0)

TEST_F(ScheduleEvalTest, WeeklyValuesOnAMonday)
{
    // At 12:00, 17:00 is 300 minutes away. At 18:00 the next change is Tuesday 08:00: 6 + 8 hours,
    // which is 840 minutes.
    EXPECT_OUTPUTS(run_at(2026, 1, 5, 12, 0), 1u, 1u, 300u, 300u, 21.0f, 16.0f);
    EXPECT_OUTPUTS(run_at(2026, 1, 5, 18, 0), 1u, 1u, 840u, 840u, 16.0f, 21.0f);
    // At the minute of a change that change is in force, the next one is tomorrow's.
    EXPECT_OUTPUTS(run_at(2026, 1, 5, 17, 0), 1u, 1u, 900u, 900u, 16.0f, 21.0f);
    // Before the first entry of the day the default is in force.
    EXPECT_OUTPUTS(run_at(2026, 1, 5, 7, 0), 0u, 1u, 60u, 60u, 10.0f, 21.0f);
    // The default period, 2000 to 2099, includes 5 January 2026.
    EXPECT_EQ(run_at(2026, 1, 5, 12, 0).in_period, 1u);
}

TEST_F(ScheduleEvalTest, ExceptionsByPriorityAndNulls)
{
    set_text(rec->pExceptionSchedule, "{{t0,{t0,{05-01-2026}}},{00:00,r5.00},{10}}|"
                                      "{{t0,{t0,{I5-I5-2155}}},{00:00,r7.00},{5}}");
    // Priority 5 wins over priority 10, giving 7.0 with kind 2.
    Outputs o = run_at(2026, 1, 5, 12, 0);
    EXPECT_EQ(o.kind, 2u);
    EXPECT_FLOAT_EQ(o.current, 7.0f);

    // An exception whose only value is null does not override the weekly value.
    set_text(rec->pExceptionSchedule, "{{t0,{t0,{05-01-2026}}},{00:00,n},{1}}");
    o = run_at(2026, 1, 5, 12, 0);
    EXPECT_EQ(o.kind, 1u);
    EXPECT_FLOAT_EQ(o.current, 21.0f);

    // Same priority: the earlier event wins.
    set_text(rec->pExceptionSchedule, "{{t0,{t2,{FFFF01}}},{00:00,r1.00},{8}}|{{t0,{t0,{05-01-2026}}},{00:00,r2.00},{8}}");
    // Both events are at priority 8 and both apply, so the first one in the list gives 1.0.
    EXPECT_FLOAT_EQ(run_at(2026, 1, 5, 12, 0).current, 1.0f);

    // A special event that does not parse leaves the weekly schedule in force.
    set_text(rec->pExceptionSchedule, "{{t0,{t0,{bad}}},{00:00,r1.00},{8}}");
    EXPECT_FLOAT_EQ(run_at(2026, 1, 5, 12, 0).current, 21.0f);
}

TEST_F(ScheduleEvalTest, EndOfDayNullReturnsToTheDefault)
{
    set_text(rec->Weekly_Schedule[0], "|08:00,r21.00|22:00,n");
    // At 12:00 the change at 22:00 returns to the default: the next value is tomorrow's 21.0.
    EXPECT_OUTPUTS(run_at(2026, 1, 5, 12, 0), 1u, 1u, 600u, 1200u, 21.0f, 21.0f);
    const Outputs late = run_at(2026, 1, 5, 23, 0);
    EXPECT_EQ(late.kind, 0u);
    EXPECT_FLOAT_EQ(late.current, 10.0f);
}

TEST_F(ScheduleEvalTest, DisabledOutOfServiceAndModeOne)
{
    // A disabled schedule reports kind 0, no next kind, -100.0 for both values, and 4320 minutes
    // (3 × 1440, three days) for both counts.
    IO_WriteMemByte(rec->pEnable, 0);
    EXPECT_OUTPUTS(run_at(2026, 1, 5, 12, 0), 0u, 0u, 4320u, 4320u, -100.0f, -100.0f);
    IO_WriteMemByte(rec->pEnable, 1);

    // A value written while out of service is reported once as kind 1, then cleared.
    ASSERT_TRUE(Schedule_Out_Of_Service_Set(1, true));
    // This value is reported as kind 1 on the first run, and at the next minute everything returns
    // to the disabled-like outputs.
    rec->setpoint_attuale = s_any_number{treal, {.vreal = 3.0f}};
    EXPECT_EQ(run_at(2026, 1, 5, 12, 0).kind, 1u);
    EXPECT_OUTPUTS(run_at(2026, 1, 5, 12, 1), 0u, 0u, 4320u, 4320u, -100.0f, -100.0f);
    ASSERT_TRUE(Schedule_Out_Of_Service_Set(1, false));

    // Modes 0 and 1 compute nothing and report no change known.
    ASSERT_NE(make_schedule(2, 1), nullptr);
    // Here the clock is set and schedule 2 is run directly, because run_at evaluates only schedule
    // 1.
    clock.set_local(2026, 1, 5, 12, 0, 0);
    run_schedule(2);
    EXPECT_EQ(Schedule_ParUint(2, 2), 4320u);
    EXPECT_EQ(Schedule_ParUint(2, 3), 4320u);
    EXPECT_EQ(Schedule_ParUint(2, 0), 0u);
}

TEST_F(ScheduleEvalTest, LookAheadReachesTwentyNinthOfFebruaryInALeapYear)
{
    // Monday 28 February 2028, 12:00.
    for (auto& day : rec->Weekly_Schedule)
        set_text(day, "");
    set_text(rec->pExceptionSchedule, "{{t0,{t0,{29-02-2028}}},{06:00,r30.00},{5}}");
    // The whole week is empty, so the default of 10.0 applies. From Monday 12:00 to Tuesday 29
    // February at 06:00 is 12 + 6 hours, which is 1080 minutes. minutes_end is the same, because
    // that exception ends the default.
    EXPECT_OUTPUTS(run_at(2028, 2, 28, 12, 0), 0u, 2u, 1080u, 1080u, 10.0f, 30.0f);
    set_text(rec->pExceptionSchedule, "{{t0,{t0,{01-03-2028}}},{06:00,r31.00},{5}}");
    // 1 March is one day later, so the count is 1080 + 1440 = 2520.
    EXPECT_EQ(run_at(2028, 2, 28, 12, 0).minutes_next, 1080u + 1440u);
    // The weekly schedule counts the days the same way: Wednesday is 1 March.
    set_text(rec->pExceptionSchedule, "");
    // Index 2 is Wednesday, which in 2028 is 1 March. So it gives the same 2520 minutes.
    set_text(rec->Weekly_Schedule[2], "|06:00,r32.00");
    EXPECT_EQ(run_at(2028, 2, 28, 12, 0).minutes_next, 1080u + 1440u);
}

TEST_F(ScheduleEvalTest, SundayEntriesAreSeenFromEveryWeekday)
{
    for (auto& day : rec->Weekly_Schedule)
        set_text(day, "");
    set_text(rec->Weekly_Schedule[6], "|09:00,r19.00");
    // From 08:00 on day d to Sunday 11 at 09:00 is (11 − d) days and 60 minutes. For d = 5 that is
    // 8700 minutes, and on Sunday itself it is 60.
    for (int day = 5; day <= 11; ++day) {   // Monday 5 .. Sunday 11 January 2026, at 08:00
        const Outputs o = run_at(2026, 1, day, 8, 0);
        EXPECT_EQ(o.minutes_next, static_cast<std::uint32_t>((11 - day) * 1440 + 60)) << "day " << day;
        EXPECT_FLOAT_EQ(o.next, 19.0f) << "day " << day;
    }
}

TEST_F(ScheduleEvalTest, CalendarReferenceAndWeekAndDayProjection)
{
    make_calendar(3, "{t0,{05-01-2026}}");
    set_text(rec->pExceptionSchedule, "{{t1,{6,3}},{07:00,b1},{5}}");
    Outputs o = run_at(2026, 1, 5, 12, 0);
    EXPECT_EQ(o.kind, 3u);
    EXPECT_FLOAT_EQ(o.current, 20.0f);   // boolean true as float

    // Seen from the day before, the calendar's date gives the next change.
    const Outputs before = run_at(2026, 1, 4, 12, 0);
    // From Sunday 4 January at 12:00 to Monday at 07:00 is 19 hours.
    EXPECT_EQ(before.next_kind, 3u);
    EXPECT_EQ(before.minutes_next, 19u * 60u);

    // A week-and-day entry places the earliest matching date from today:
    // the first Monday of February 2026 is the 2nd.
    set_text(rec->pExceptionSchedule, "{{t0,{t2,{020101}}},{06:00,r30.00},{5}}");
    for (auto& day : rec->Weekly_Schedule)
        set_text(day, "");
    // From Saturday 31 January at 12:00 to Monday 2 February at 06:00 is 42 hours: 2880 − 360 =
    // 2520 minutes.
    o = run_at(2026, 1, 31, 12, 0);
    EXPECT_EQ(o.next_kind, 2u);
    EXPECT_EQ(o.minutes_next, 2u * 1440u - 360u);
}

TEST_F(ScheduleEvalTest, WeeklyEntriesAHolidayMasksAreNoChange)
{
    // Tuesday 6 January 2026 is a holiday of calendar 3 at 16.0 all day.
    make_calendar(3, "{t0,{06-01-2026}}");
    // The holiday covers Tuesday from 00:00 at priority 5. Wednesday, index 2, gets 22.0 at 08:00.
    // Tuesday keeps its weekly 21.0 at 08:00 from SetUp.
    set_text(rec->pExceptionSchedule, "{{t1,{6,3}},{00:00,r16.00},{5}}");
    set_text(rec->Weekly_Schedule[2], "|08:00,r22.00");
    // On the holiday, Tuesday's 08:00 is masked: the next change is Wednesday's.
    const Outputs holiday = run_at(2026, 1, 6, 7, 0);
    // At Tuesday 07:00 the holiday rules (kind 3). Tuesday's 08:00 entry is masked, so the next
    // change is Wednesday 08:00: 1440 + 60 minutes.
    EXPECT_EQ(holiday.kind, 3u);
    EXPECT_EQ(holiday.minutes_next, 1440u + 60u);
    EXPECT_FLOAT_EQ(holiday.next, 22.0f);
    // Seen from Monday evening the holiday itself is next, not Tuesday's 08:00.
    const Outputs monday = run_at(2026, 1, 5, 18, 0);
    EXPECT_EQ(monday.next_kind, 3u);
    // From Monday 18:00, the holiday starting at Tuesday 00:00 is 360 minutes away.
    EXPECT_EQ(monday.minutes_next, 360u);
    // An exception of a better priority masks a worse one's entries the same way.
    set_text(rec->pExceptionSchedule, "{{t1,{6,3}},{00:00,r16.00},{5}}|{{t0,{t0,{06-01-2026}}},{09:00,r18.00},{9}}");
    // The priority 9 event at 09:00 on the holiday is masked by the priority 5 holiday, so the
    // next change is still Wednesday 08:00.
    EXPECT_EQ(run_at(2026, 1, 6, 7, 0).minutes_next, 1440u + 60u);
}

TEST_F(ScheduleEvalTest, EffectivePeriodFromASeasonOverTheNewYear)
{
    // Start 274 and end 120 are day numbers, so the season wraps past the new year.
    make_season(4, 274, 120);   // 1 October .. 30 April
    // Selector 1 makes the effective period come from a season. pParUint[7] is set to 4, the
    // instance given to make_season.
    IO_WriteMem4Bytes(rec->pParSel[0], 1);
    IO_WriteMem4Bytes(rec->pParUint[7], 4);
    char period[129];
    ASSERT_TRUE(Schedule_Effective_Period(1, period));
    // The clock is in January 2026, so the wrapping season runs from October 2025 to April 2026.
    // The text uses '/' separators.
    EXPECT_STREQ(period, "01/10/2025:30/04/2026");
    // The read carries the real weekdays: 1 October 2025 is a Wednesday (3) and 30 April 2026 a
    // Thursday (4).
    EXPECT_EQ(read(OBJECT_SCHEDULE, 1, PROP_EFFECTIVE_PERIOD).bytes,
              cat({app_date(date(2025, 10, 1, 3)), app_date(date(2026, 4, 30, 4))}));
    // The season rules: a client's write changes nothing.
    ASSERT_TRUE(write(OBJECT_SCHEDULE, 1, PROP_EFFECTIVE_PERIOD,
                      cat({app_date(date(2024, 1, 1)), app_date(date(2024, 1, 2))})).ok);
    // The write reports success, but the stored text keeps the default from make_schedule.
    EXPECT_EQ(text_at(rec->EffectivePeriod), "01-01-2000:31-12-2099");

    const Outputs winter = run_at(2026, 1, 5, 12, 0);
    EXPECT_EQ(winter.in_period, 1u);
    EXPECT_EQ(winter.kind, 1u);
    // On 15 June the date is outside the period, so in_period is 0 and the default of 10.0 applies
    // with kind 0.
    const Outputs summer = run_at(2026, 6, 15, 12, 0);   // a Monday outside the period
    EXPECT_EQ(summer.in_period, 0u);
    EXPECT_EQ(summer.kind, 0u);
    EXPECT_FLOAT_EQ(summer.current, 10.0f);

    // The period ends at midnight after its last day.
    const Outputs last_day = run_at(2026, 4, 30, 18, 0);   // Thursday
    EXPECT_EQ(last_day.in_period, 1u);
    // From 18:00 on the last day to the following midnight is 6 hours, so minutes_end is 360.
    EXPECT_EQ(last_day.minutes_end, 6u * 60u);
}

} // namespace
