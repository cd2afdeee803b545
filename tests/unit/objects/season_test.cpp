// Season objects: day numbers on a 366-day year, the period text over the new
// year, and the start and end dates over Read/Write-Property.

#include <gtest/gtest.h>

#include <string>

#include "schedule_fixture.h"

namespace {

TEST(SeasonDays, NumbersCountEveryYearAsALeapYear)
{
    struct Case {
        int month, day;
        std::uint32_t number;
    };
    const Case cases[] = {{1, 1, 1}, {1, 31, 31}, {2, 29, 60}, {3, 1, 61}, {4, 30, 121}, {10, 1, 275}, {12, 31, 366}};
    for (const auto& c : cases) {
        BACNET_DATE d{2023, static_cast<std::uint8_t>(c.month), static_cast<std::uint8_t>(c.day), 0};
        EXPECT_EQ(BacnetDate2Number(&d), c.number) << c.month << "/" << c.day;
        BACNET_DATE back{};
        ASSERT_TRUE(Prop_StagClim_GetBacDate(c.number, &back));
        EXPECT_EQ(back.month, c.month);
        EXPECT_EQ(back.day, c.day);
    }
    BACNET_DATE d{};
    EXPECT_FALSE(Prop_StagClim_GetBacDate(0, &d));
    EXPECT_FALSE(Prop_StagClim_GetBacDate(367, &d));
    for (BACNET_DATE bad : {BACNET_DATE{2023, 2, 30, 0}, BACNET_DATE{2023, 13, 1, 0}, BACNET_DATE{2023, 255, 1, 0},
                            BACNET_DATE{2023, 1, 0, 0}})
        EXPECT_EQ(BacnetDate2Number(&bad), 0u);
}

class SeasonTest : public TimeObjectsTest {};

TEST_F(SeasonTest, PeriodTextOverTheNewYear)
{
    ASSERT_NE(make_season(1, 274, 120), nullptr);   // 1 October .. 30 April
    ASSERT_NE(make_season(2, 0, 365), nullptr);     // the whole year
    ASSERT_NE(make_season(3, 100, 100), nullptr);   // start = end: a full year over the new year
    struct Case {
        int y, m, d;
        std::uint32_t instance;
        const char* text;
    };
    const Case cases[] = {
        {2024, 11, 15, 1, "01/10/2024:30/04/2025"}, {2025, 3, 15, 1, "01/10/2024:30/04/2025"},
        {2025, 6, 15, 1, "01/10/2024:30/04/2025"},  {2025, 10, 1, 1, "01/10/2025:30/04/2026"},
        {2026, 1, 5, 2, "01/01/2026:31/12/2026"},   {2026, 1, 5, 3, "10/04/2025:10/04/2026"},
        {2026, 4, 10, 3, "10/04/2026:10/04/2027"},
    };
    for (const auto& c : cases) {
        clock.set_local(c.y, c.m, c.d, 12, 0, 0);
        char period[PROP_STAGCLIM_PERIOD_MAX + 1];
        ASSERT_TRUE(Prop_StagClim_Present_Value(c.instance, period));
        EXPECT_STREQ(period, c.text) << c.y << "-" << c.m << "-" << c.d;
        EXPECT_EQ(read(OBJECT_SEASON, c.instance, PROP_PRESENT_VALUE).bytes, text(c.text));
    }
}

TEST_F(SeasonTest, StartAndEndDatesOverReadWriteProperty)
{
    _an_stagclim_object* r = make_season(1, 274, 120);
    ASSERT_NE(r, nullptr);
    // Read: the year of the period's start, or of its end; weekday field 1.
    EXPECT_EQ(read(OBJECT_SEASON, 1, PROP_PAR_INT1).bytes, app_date(date(2025, 10, 1, 1)));
    EXPECT_EQ(read(OBJECT_SEASON, 1, PROP_PAR_INT2).bytes, app_date(date(2026, 4, 30, 1)));

    // 29 February of a year without one is still day 60; the year is ignored.
    ASSERT_TRUE(write(OBJECT_SEASON, 1, PROP_PAR_INT1, app_date(date(2023, 2, 29, 255))).ok);
    EXPECT_EQ(IO_ReadMem4Bytes(r->pParUint[0]), 59u);
    EXPECT_EQ(read(OBJECT_SEASON, 1, PROP_PAR_INT1).bytes, app_date(date(2026, 2, 29, 1)));

    struct Case {
        Bytes value;
        BACNET_ERROR_CODE code;
    };
    const Case cases[] = {{real(1), ERROR_CODE_INVALID_DATA_TYPE},
                          {app_date(date(2023, 2, 30)), ERROR_CODE_VALUE_OUT_OF_RANGE},
                          {app_date(date(2023, 255, 1)), ERROR_CODE_VALUE_OUT_OF_RANGE},
                          {Bytes{0xA4}, ERROR_CODE_VALUE_OUT_OF_RANGE}};
    for (const auto& c : cases) {
        const WriteResult w = write(OBJECT_SEASON, 1, PROP_PAR_INT2, c.value);
        EXPECT_FALSE(w.ok);
        EXPECT_EQ(w.error_code, c.code);
        EXPECT_EQ(IO_ReadMem4Bytes(r->pParUint[1]), 120u);
    }

    // A stored day that is on no calendar reads as an internal error and gives no period.
    IO_WriteMem4Bytes(r->pParUint[1], 400);
    EXPECT_EQ(read(OBJECT_SEASON, 1, PROP_PAR_INT2).error_code, static_cast<BACNET_ERROR_CODE>(131));
    EXPECT_EQ(read(OBJECT_SEASON, 1, PROP_PRESENT_VALUE).bytes, text(""));

    EXPECT_EQ(write(OBJECT_SEASON, 1, PROP_PRESENT_VALUE, text("x")).error_code, ERROR_CODE_WRITE_ACCESS_DENIED);
    EXPECT_EQ(read(OBJECT_SEASON, 1, PROP_PAR_INT1, 1).error_code, ERROR_CODE_PROPERTY_IS_NOT_AN_ARRAY);
    EXPECT_EQ(read(OBJECT_SEASON, 1, PROP_PROPERTY_LIST, 0).bytes, unsig(5));
}

} // namespace
