/*
 * A gtest fixture that creates calendar, schedule and season objects and points each of their text
 * and output fields at an address from var(n), then drives them through the object table and a
 * fake clock. SetUp initialises the three object kinds after the base fixture, and TearDown frees
 * them before the base fixture tears down. make_* writes defaults into the bound memory, so a test
 * changes only the texts it cares about. read and write wrap Objects_Read_Property and
 * Objects_Write_Property. The static encoders build the tagged request bytes that tests compare
 * with replies. ScheduleTest adds schedule instance 1 before each test.
 */
#pragma once

// Calendars, schedules and seasons with every text and output bound to its
// own program variable, on a fake clock (Monday 2026-01-05 12:00), with
// Read/Write-Property through the object table.

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "codec/bac_codec.h"
#include "codec/bacapp.h"
#include "engine/memory.h"
#include "objects/calendar.h"
#include "objects/experiod.h"
#include "objects/objects.h"
#include "objects/schedule.h"
#include "objects/schedule_eval.h"
#include "objects/season.h"
#include "objects_fixture.h"
#include "support/fake_clock.h"

class TimeObjectsTest : public ObjectsTest {
protected:
    // The base fixture is set up first, so the object table and memory exist before the three
    // object kinds are initialised.
    void SetUp() override
    {
        ObjectsTest::SetUp();
        Calendar_Init();
        Schedule_Init();
        Prop_StagClim_Init();
    }
    // Objects are freed before ObjectsTest::TearDown, while the base fixture's state still exists.
    void TearDown() override
    {
        Calendar_FreeAll();
        Schedule_FreeAll();
        Prop_StagClim_FreeAll();
        ObjectsTest::TearDown();
    }

    // Writes a text into a program variable.
    void set_text(std::uint32_t address, const std::string& text)
    {
        // Writes the characters and then a terminating zero at address + size, so the text uses
        // size + 1 bytes. For example, the 21-character effective period needs 22 of the 129 bytes
        // bound for it.
        for (std::size_t i = 0; i < text.size(); ++i)
            IO_WriteMemByte(address + i, static_cast<std::uint8_t>(text[i]));
        IO_WriteMemByte(address + text.size(), 0);
    }
    // Stops at the first zero byte. If no zero comes within max bytes, it returns exactly max
    // characters.
    std::string text_at(std::uint32_t address, std::size_t max = 512)
    {
        std::string s;
        for (std::size_t i = 0; i < max; ++i) {
            const auto c = IO_ReadMem1Byte(address + i);
            if (c == 0)
                break;
            s.push_back(static_cast<char>(c));
        }
        return s;
    }

    // Creates calendar <instance> named "CAL_<instance>" with mode 2 and stores the date-list
    // text. On failure it records a failed expectation and returns nullptr, so callers that go on
    // must check the result.
    _an_calendar_object* make_calendar(std::uint32_t instance, const std::string& dates)
    {
        std::uint32_t requested = instance;
        std::uint32_t mode = 2;
        _a_value_object* node = Calendar_Create(put_string("CAL_" + std::to_string(instance)), &requested, &mode);
        EXPECT_NE(node, nullptr);
        if (!node)
            return nullptr;
        auto* r = static_cast<_an_calendar_object*>(node->pSpecific);
        r->pDescription = var(128);
        r->pDateList = var(128);
        set_text(r->pDateList, dates);
        return r;
    }

    // A schedule with all texts bound; weekly texts Monday first.
    _an_schedule_object* make_schedule(std::uint32_t instance, std::uint32_t mode = 2)
    {
        std::uint32_t requested = instance;
        _a_value_object* node = Schedule_Create(put_string("SCH_" + std::to_string(instance)), &requested, &mode);
        EXPECT_NE(node, nullptr);
        if (!node)
            return nullptr;
        auto* r = static_cast<_an_schedule_object*>(node->pSpecific);
        r->pDescription = var(128);
        // The five status outputs get one byte each. Enable is set to 1 just below, so a new
        // schedule evaluates unless a test clears it.
        for (std::uint32_t* f : {&r->pFault, &r->pError, &r->pOutOfService, &r->pOverridden, &r->pReliability})
            *f = var(1);
        r->pEnable = var(1);
        IO_WriteMemByte(r->pEnable, 1);
        r->pPresentValue = var(4);
        r->pPriorityWriting = var(4);
        r->pListOfObjects = var(4);
        // 01-01-2000 to 31-12-2099 covers every date the fake clock is set to.
        r->EffectivePeriod = var(129);
        set_text(r->EffectivePeriod, "01-01-2000:31-12-2099");
        // All seven days start empty. Slot 0 is Monday, as day_text's day - 1 shows.
        for (auto& day : r->Weekly_Schedule) {
            day = var(128);
            set_text(day, "");
        }
        r->pDefaultScheduleValue = var(128);
        // The default value "r10.00" is why the evaluation tests expect 10.0 whenever no weekly
        // entry or exception applies.
        set_text(r->pDefaultScheduleValue, "r10.00");
        r->pExceptionSchedule = var(512);
        // Only pParUint slots 0 to 4 and 7 get memory. The tests read 0 to 4 as outputs and write
        // slot 7.
        for (int i : {0, 1, 2, 3, 4, 7})
            r->pParUint[static_cast<std::size_t>(i)] = var(4);
        for (auto& a : r->pParReal)
            a = var(4);
        r->pParSel[0] = var(4);
        r->pQILEvent = var(1);
        Schedule_RT_Init(node);
        return r;
    }

    // Creates season <instance> and writes start and end as 4-byte values into pParUint[0] and
    // pParUint[1].
    _an_stagclim_object* make_season(std::uint32_t instance, std::uint32_t start, std::uint32_t end)
    {
        std::uint32_t requested = instance;
        std::uint32_t mode = 2;
        _a_value_object* node =
            Prop_StagClim_Create(put_string("STC_" + std::to_string(instance)), &requested, &mode);
        EXPECT_NE(node, nullptr);
        if (!node)
            return nullptr;
        auto* r = static_cast<_an_stagclim_object*>(node->pSpecific);
        r->pDescription = var(128);
        r->pParUint[0] = var(4);
        r->pParUint[1] = var(4);
        IO_WriteMem4Bytes(r->pParUint[0], start);
        IO_WriteMem4Bytes(r->pParUint[1], end);
        return r;
    }

    // Finds the schedule by instance in the schedule queue and evaluates it once at the current
    // fake time.
    static void run_schedule(std::uint32_t instance)
    {
        Schedule_Do_Run(x_GetExistInstance(instance, GetScheduleQUeueHead()));
    }
    // Starts from the head's pNext, so the head node itself is never run. Each queued calendar is
    // run once. ScheduleEvalTest::run_at calls this before run_schedule.
    static void run_calendars()
    {
        for (_a_value_object* n = GetCalendarQUeueHead()->pNext; n; n = n->pNext)
            Calendar_Do_Run(n);
    }

    // --- Read/Write-Property through the object table -------------------------------------
    struct Reply {
        int len;
        std::vector<std::uint8_t> bytes;
        BACNET_ERROR_CLASS error_class;
        BACNET_ERROR_CODE error_code;
    };
    Reply read(BACNET_OBJECT_TYPE type, std::uint32_t instance, BACNET_PROPERTY_ID property,
               std::uint32_t index = BACNET_ARRAY_ALL)
    {
        // The reply buffer is MAX_APDU bytes long, and application_data_len tells the reader that
        // limit.
        std::vector<std::uint8_t> buffer(MAX_APDU);
        BACNET_READ_PROPERTY_DATA rp{};
        rp.object_type = type;
        rp.object_instance = instance;
        rp.object_property = property;
        rp.array_index = index;
        rp.application_data = buffer.data();
        rp.application_data_len = static_cast<int>(buffer.size());
        const int len = Objects_Read_Property(&rp);
        // A failed read returns a non-positive length, so the buffer shrinks to zero bytes instead
        // of keeping stale data.
        buffer.resize(len > 0 ? static_cast<std::size_t>(len) : 0);
        return Reply{len, buffer, rp.error_class, rp.error_code};
    }
    struct WriteResult {
        bool ok;
        BACNET_ERROR_CLASS error_class;
        BACNET_ERROR_CODE error_code;
    };
    // Sends every write at priority 16 and copies the encoded value into the request's own buffer.
    // The EXPECT_LE check makes an oversized value visible as a test failure.
    WriteResult write(BACNET_OBJECT_TYPE type, std::uint32_t instance, BACNET_PROPERTY_ID property,
                      const std::vector<std::uint8_t>& value, std::uint32_t index = BACNET_ARRAY_ALL)
    {
        BACNET_WRITE_PROPERTY_DATA wp{};
        wp.object_type = type;
        wp.object_instance = instance;
        wp.object_property = property;
        wp.array_index = index;
        wp.priority = 16;
        EXPECT_LE(value.size(), sizeof wp.application_data);
        std::copy(value.begin(), value.end(), wp.application_data);
        wp.application_data_len = static_cast<int>(value.size());
        const bool ok = Objects_Write_Property(&wp);
        return WriteResult{ok, wp.error_class, wp.error_code};
    }

    // --- Encoders for request values ----------------------------------------------------------
    using Bytes = std::vector<std::uint8_t>;
    // f encodes into a local MAX_APDU buffer and returns the byte count n. Only those n bytes are
    // kept.
    template <typename F>
    static Bytes enc(F f)
    {
        std::uint8_t b[MAX_APDU];
        const int n = f(b);
        return Bytes(b, b + n);
    }
    // Joins the parts in the order given. For example, cat({open(0), close(0)}) is an empty day.
    static Bytes cat(std::initializer_list<Bytes> parts)
    {
        Bytes out;
        for (const auto& p : parts)
            out.insert(out.end(), p.begin(), p.end());
        return out;
    }
    // wday defaults to 255 and is encoded as given. Read replies carry the real weekday, so
    // expected replies pass it explicitly, as in date(2024, 1, 1, 1).
    static BACNET_DATE date(int y, int m, int d, int wday = 255)
    {
        return BACNET_DATE{static_cast<std::uint16_t>(y), static_cast<std::uint8_t>(m), static_cast<std::uint8_t>(d),
                           static_cast<std::uint8_t>(wday)};
    }
    static Bytes app_date(BACNET_DATE d) { return enc([&](std::uint8_t* b) { return encode_application_date(b, &d); }); }
    static Bytes ctx_date(std::uint8_t tag, BACNET_DATE d)
    {
        return enc([&](std::uint8_t* b) { return encode_context_date(b, tag, &d); });
    }
    static Bytes open(std::uint8_t tag) { return enc([&](std::uint8_t* b) { return encode_opening_tag(b, tag); }); }
    static Bytes close(std::uint8_t tag) { return enc([&](std::uint8_t* b) { return encode_closing_tag(b, tag); }); }
    // Encodes the three octets m, w, d as an octet string under context tag 2, the week-and-day
    // form of a calendar entry.
    static Bytes week_n_day(std::uint8_t m, std::uint8_t w, std::uint8_t d)
    {
        return enc([&](std::uint8_t* b) {
            BACNET_OCTET_STRING o;
            const std::uint8_t v[3] = {m, w, d};
            (void)octetstring_init(&o, v, 3);   // test data fits
            return encode_context_octet_string(b, 2, &o);
        });
    }
    // The hundredths field is always 0. Seconds can be set so tests can check that they are
    // dropped.
    static Bytes app_time(int h, int m, int s = 0)
    {
        BACNET_TIME t{static_cast<std::uint8_t>(h), static_cast<std::uint8_t>(m), static_cast<std::uint8_t>(s), 0};
        return enc([&](std::uint8_t* b) { return encode_application_time(b, &t); });
    }
    static Bytes real(float v) { return enc([&](std::uint8_t* b) { return encode_application_real(b, v); }); }
    static Bytes boolean(bool v) { return enc([&](std::uint8_t* b) { return encode_application_boolean(b, v); }); }
    static Bytes unsig(std::uint32_t v) { return enc([&](std::uint8_t* b) { return encode_application_unsigned(b, v); }); }
    static Bytes null() { return enc([&](std::uint8_t* b) { return encode_application_null(b); }); }
    static Bytes text(const char* t)
    {
        return enc([&](std::uint8_t* b) {
            BACNET_CHARACTER_STRING s;
            (void)characterstring_init_ansi(&s, t);   // test text fits
            return encode_application_character_string(b, &s);
        });
    }
    static Bytes ctx_unsigned(std::uint8_t tag, std::uint32_t v)
    {
        return enc([&](std::uint8_t* b) { return encode_context_unsigned(b, tag, v); });
    }
    static Bytes ctx_object(std::uint8_t tag, std::uint16_t type, std::uint32_t instance)
    {
        return enc([&](std::uint8_t* b) { return encode_context_object_id(b, tag, type, instance); });
    }
    // BACnetSpecialEvent with a calendar entry (already encoded) or a calendar reference.
    static Bytes special_entry(const Bytes& entry, const Bytes& time_values, std::uint32_t priority)
    {
        return cat({open(0), entry, close(0), open(2), time_values, close(2), ctx_unsigned(3, priority)});
    }
    // Same layout as special_entry, but the first element is a calendar object identifier under
    // context tag 1 instead of a wrapped entry.
    static Bytes special_ref(std::uint32_t calendar, const Bytes& time_values, std::uint32_t priority)
    {
        return cat({ctx_object(1, OBJECT_CALENDAR, calendar), open(2), time_values, close(2), ctx_unsigned(3, priority)});
    }

    // Reinterprets the 4 stored bytes as a float without conversion, which is how present values
    // and ParReal outputs are read.
    static float get_float(std::uint32_t address) { return std::bit_cast<float>(IO_ReadMem4Bytes(address)); }

    // Holds local time. Tests move it with set_local before each evaluation.
    FakeClock clock;   // Monday 2026-01-05 12:00:00
};

// One schedule (instance 1) made before each test.
class ScheduleTest : public TimeObjectsTest {
protected:
    // day is 1-based with 1 meaning Monday, so day_text(1) reads Weekly_Schedule[0].
    std::string day_text(int day) { return text_at(rec->Weekly_Schedule[static_cast<std::size_t>(day - 1)]); }
    _an_schedule_object* rec = nullptr;
    // ASSERT_NE stops the test if schedule 1 cannot be created, so rec is never null in test
    // bodies.
    void SetUp() override
    {
        TimeObjectsTest::SetUp();
        rec = make_schedule(1);
        ASSERT_NE(rec, nullptr);
    }
};
