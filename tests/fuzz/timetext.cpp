// Calendar, schedule and season texts as programs keep them, and the
// notification-class recipient list in its stored text and wire forms.
//
// Input: one mode byte, then the text (or wire bytes):
//   0 calendar date list   {t0,{25-12-2024}}|{t1,{..:..}}|{t2,{FF01FF}}
//   1 date and period      25-12-2024 / 01-07-2024:31-08-2024
//   2 day text             |08:00,r21.00|17:00,n
//   3 exception schedule   {{t0,{t0,{25-12-2024}}},{08:00,r18.00|20:00,n},{10}}|...
//   4 recipient list       1111100,08:00,18:00,0,0,111,[8:000004D2]-...
//   5 BACnetDestination list (wire bytes)
//   6 BACnetCalendarEntry (wire bytes)
// What parses is encoded again and must parse to the same value.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "common/app_harness.h"
#include "objects/calendar.h"
#include "objects/experiod.h"
#include "objects/ncp.h"
#include "objects/schedule_eval.h"

namespace {

// A text in a heap block of exactly its length plus terminator, cut to max,
// so that a read past its end is caught.
std::vector<char> text_of(std::string_view bytes, std::size_t max)
{
    // Longer inputs keep only their first max characters, and the terminator is added after the
    // cut, so the block is at most max plus one long.
    if (bytes.size() > max)
        bytes = bytes.substr(0, max);
    std::vector<char> t(bytes.begin(), bytes.end());
    t.push_back('\0');
    return t;
}

// Traps instead of returning, so libFuzzer records any failed round-trip as a crash together with
// its input.
void check(bool ok)
{
    if (!ok)
        __builtin_trap();
}

bool same_date(const BACNET_DATE& a, const BACNET_DATE& b)
{
    return a.year == b.year && a.month == b.month && a.day == b.day;
}

// Compares only the fields that the entry's kind uses; an entry of any other kind never counts as
// equal, so it fails the round-trip checks that call this.
bool same_entry(const S_PERIOD_CALENTRY& a, const S_PERIOD_CALENTRY& b)
{
    if (a.calentry != b.calentry)
        return false;
    switch (a.calentry) {
    case calentry_date:
        return same_date(a.period_start_or_date, b.period_start_or_date);
    case calentry_range:
        return same_date(a.period_start_or_date, b.period_start_or_date) && same_date(a.period_stop, b.period_stop);
    case calentry_weeknday:
        // The week-and-day form is compared as three raw octets.
        return std::memcmp(a.WeekNDay, b.WeekNDay, 3) == 0;
    }
    return false;
}

// Dates an entry is checked against: a plain day, a leap day, the ends of the year.
constexpr BACNET_DATE kDates[] = {
    {2026, 1, 5, 1}, {2024, 2, 29, 4}, {2024, 12, 31, 2}, {2155, 255, 255, 255},
};

// Text that does not parse as a calendar entry is ignored. An entry that parses is evaluated
// against every date in kDates, which only has to not crash; it must then survive a text encode
// and decode unchanged, and encode onto the wire within 64 octets.
void calendar_entry(const char* text)
{
    S_PERIOD_CALENTRY e{};
    if (!experiod_analyzeCalendarEntry(text, &e))
        return;
    for (const BACNET_DATE& d : kDates)
        CheckCalendarEntry(&e, &d);
    std::vector<char> out(64);
    const int n = experiod_encodeCalendarEntry(&e, out.data(), out.size());
    // n counts the characters written, so it must stay below 64 to leave room for the terminator.
    check(n > 0 && static_cast<std::size_t>(n) < out.size());
    S_PERIOD_CALENTRY again{};
    check(experiod_analyzeCalendarEntry(out.data(), &again) && same_entry(e, again));
    std::uint8_t apdu[64];
    const int len = Calendar_Encode_Entry(apdu, &e);
    check(len > 0 && len <= static_cast<int>(sizeof apdu));
    S_PERIOD_CALENTRY wire{};
    // The wire decode runs only to catch memory errors; its result is not compared.
    Calendar_Decode_Entry(apdu, static_cast<std::uint32_t>(len), &wire);
}

void date_list(std::string_view bytes)
{
    const auto text = text_of(bytes, EXPERIOD_DATE_LIST_MAX);
    const int count = experiod_getNumberOfPeriods(text.data());
    // The loop runs to count inclusive, so one index past the reported number of periods is also
    // asked for, and must either fail or give an entry that is checked like any other.
    for (int n = 0; n < count + 1; ++n) {
        // Each entry buffer is as large as the whole list text plus terminator, so any single
        // period fits.
        std::vector<char> entry(EXPERIOD_DATE_LIST_MAX + 1);
        if (experiod_getPeriod(text.data(), n, entry.data(), entry.size()))
            calendar_entry(entry.data());
    }
}

void date_and_period(std::string_view bytes)
{
    const auto text = text_of(bytes, EXPERIOD_PERIOD_TEXT_MAX);
    BACNET_DATE d{};
    // A full date such as 25-12-2024 is ten characters, and only a parse that reports all ten is
    // re-encoded; out holds those ten and the terminator.
    if (decode_date_tostring(text.data(), &d) == 10) {
        char out[11];
        encode_date_tostring(&d, out);
        BACNET_DATE again{};
        check(decode_date_tostring(out, &again) == 10 && same_date(d, again));
    }
    BACNET_DATE start{}, end{};
    // A period that decodes is re-encoded and must decode to the same start and end dates.
    if (experiod_decodePeriod(text.data(), &start, &end)) {
        std::vector<char> out(EXPERIOD_PERIOD_TEXT_MAX + 1);
        check(experiod_encodePeriod(&start, &end, out.data(), out.size()) > 0);
        BACNET_DATE s2{}, e2{};
        check(experiod_decodePeriod(out.data(), &s2, &e2) && same_date(start, s2) && same_date(end, e2));
    }
}

void day_text(const char* text)
{
    S_TIME_VALUE list[EXPERIOD_DAY_ENTRIES_MAX];
    // The decoded count must lie within the array, and the count returned by experiod_orderDay
    // must stay within it too.
    int count = experiod_decodeTimeValues(text, list, EXPERIOD_DAY_ENTRIES_MAX);
    check(count >= 0 && count <= EXPERIOD_DAY_ENTRIES_MAX);
    count = experiod_orderDay(list, count);
    check(count >= 0 && count <= EXPERIOD_DAY_ENTRIES_MAX);
    std::vector<char> out(EXPERIOD_DAY_TEXT_MAX + 1);
    // Output that fits is decoded again only to catch memory errors; its entries are not compared
    // with list.
    if (experiod_encodeDay(list, count, out.data(), out.size())) {
        S_TIME_VALUE again[EXPERIOD_DAY_ENTRIES_MAX];
        experiod_decodeTimeValues(out.data(), again, EXPERIOD_DAY_ENTRIES_MAX);
    }
}

void exception_schedule(std::string_view bytes)
{
    const auto text = text_of(bytes, EXPERIOD_EXCEPTION_TEXT_MAX);
    const int count = experiod_getNumberOfPeriods(text.data());
    // As in date_list, one index past the reported count is also tried.
    for (int n = 0; n < count + 1; ++n) {
        std::vector<char> entry(EXPERIOD_EXCEPTION_TEXT_MAX + 1);
        if (!experiod_getPeriod(text.data(), n, entry.data(), entry.size()))
            continue;
        S_SPECIAL_EVENT ev{};
        if (!experiod_decodeSpecialEvent(entry.data(), &ev))
            continue;
        for (const BACNET_DATE& d : kDates)
            CheckExcInPeriod(&ev, &d);
        // The event's time-value text goes through the same day checks as mode 2.
        day_text(ev.time_values);
        std::vector<char> out(EXPERIOD_EXCEPTION_TEXT_MAX + 1);
        // A re-encoded event must parse again; its fields are not compared.
        if (experiod_encodeSpecialEvent(&ev, out.data(), out.size()) > 0) {
            S_SPECIAL_EVENT again{};
            check(experiod_decodeSpecialEvent(out.data(), &again));
        }
    }
}

void recipient_list(std::string_view bytes)
{
    // Work buffers of the firmware hold NCP_TEXT_MAX characters.
    std::vector<char> text(NCP_TEXT_MAX + 1, '\0');
    // Input past NCP_TEXT_MAX is cut, and the zero-filled buffer keeps the text terminated.
    std::memcpy(text.data(), bytes.data(), std::min(bytes.size(), NCP_TEXT_MAX));
    const int count = ncp_getDestinationsNumber(text.data());
    check(count >= 0);
    // Indices run to count inclusive but stop at 64, so a huge reported count cannot make the loop
    // run long.
    for (int i = 0; i < count + 1 && i < 64; ++i) {
        recipient_class rc{};
        if (!ncp_strRecipientToClass(text.data(), i, &rc))
            continue;
        std::vector<char> one(NCP_DESTINATION_MAX);
        const int n = ncp_ClassToString(one.data(), &rc);
        check(n > 0 && static_cast<std::size_t>(n) < one.size());
        recipient_class again{};
        // One recipient printed on its own must parse back at index 0 equal to the original.
        check(ncp_strRecipientToClass(one.data(), 0, &again) && ncp_CompareRecipient(&rc, &again));
        check(ncp_isRecipientInList(&rc, text.data()) >= 0);
        std::uint8_t apdu[128];
        const int len = ncp_EncodeDestination(apdu, &rc);
        check(len > 0 && len <= static_cast<int>(sizeof apdu));
        recipient_class wire{};
        int used = 0;
        // An all-zero MAC on the wire stands for the broadcast address.
        recipient_class expected = rc;
        if (rc.recipient_type == NCP_RECIPIENT_ADDRESS && rc.recipient.address.mac_address == 0 &&
            rc.recipient.address.port == 0) {
            expected.recipient.address.mac_address = 0xFFFFFFFFul;
            expected.recipient.address.port = 0xFFFF;
        }
        check(ncp_DecodeDestination(apdu, static_cast<std::uint32_t>(len), &wire, &used) == NcpDecode::Ok &&
              used == len && ncp_CompareRecipient(&expected, &wire));
        // The printed recipient is added into the same text, so later iterations run on the edited
        // list.
        ncp_AddRecpientString(text.data(), one.data());
    }
    // Removal is tried at the first index and at count, one past the last, only to catch memory
    // errors.
    ncp_RemoveRecipientAtIndex(text.data(), 0);
    ncp_RemoveRecipientAtIndex(text.data(), count);
}

void destination_wire(std::string_view bytes)
{
    std::vector<std::uint8_t> apdu(bytes.begin(), bytes.end());
    std::uint32_t offset = 0;
    std::vector<char> list(NCP_TEXT_MAX + 1, '\0');
    // Destinations are decoded one after another until a decode fails, the octets run out or 64
    // have been read.
    for (int guard = 0; guard < 64 && offset < apdu.size(); ++guard) {
        recipient_class rc{};
        int used = 0;
        if (ncp_DecodeDestination(apdu.data() + offset, static_cast<std::uint32_t>(apdu.size() - offset), &rc, &used,
                                  3) != NcpDecode::Ok)
            break;
        // used must be positive, or offset would not move; each destination is then printed and
        // appended to a list text held to NCP_STORED_MAX.
        check(used > 0 && static_cast<std::size_t>(used) <= apdu.size() - offset);
        offset += static_cast<std::uint32_t>(used);
        std::vector<char> one(NCP_DESTINATION_MAX);
        check(ncp_ClassToString(one.data(), &rc) > 0);
        ncp_AddRecpientString(list.data(), one.data(), NCP_STORED_MAX);
    }
    // The list built from the wire then goes through the same text checks as mode 4.
    recipient_list(std::string_view(list.data()));
}

void calendar_wire(std::string_view bytes)
{
    std::vector<std::uint8_t> apdu(bytes.begin(), bytes.end());
    S_PERIOD_CALENTRY e{};
    const int len = Calendar_Decode_Entry(apdu.data(), static_cast<std::uint32_t>(apdu.size()), &e);
    if (len <= 0)
        return;
    // A decoded entry may not claim more octets than were given.
    check(static_cast<std::size_t>(len) <= apdu.size());
    for (const BACNET_DATE& d : kDates)
        CheckCalendarEntry(&e, &d);
    std::vector<char> out(64);
    // The wire entry is written back as text only to catch memory errors; the result is not parsed
    // again.
    experiod_encodeCalendarEntry(&e, out.data(), out.size());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // The harness is set up once per fuzzing process, before the first input.
    app_harness::init({});
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    app_harness::Reader in{data, size};
    // The mode is the first octet modulo 7, so every octet value selects a case: 200 gives 200 -
    // 196 = 4, the recipient list.
    const std::uint8_t mode = in.byte() % 7;
    const std::string_view bytes = in.rest();
    switch (mode) {
    case 0: date_list(bytes); break;
    case 1: date_and_period(bytes); break;
    case 2: {
        const auto text = text_of(bytes, EXPERIOD_DAY_TEXT_MAX);
        day_text(text.data());
        break;
    }
    case 3: exception_schedule(bytes); break;
    case 4: recipient_list(bytes); break;
    case 5: destination_wire(bytes); break;
    case 6: calendar_wire(bytes); break;
    }
    return 0;
}
