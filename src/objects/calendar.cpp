/*
 * Calendar objects keep their date list as text at a bound program-memory address and derive a
 * boolean present value from it. Each run pass turns the clock into a BACnet date, walks the
 * stored entries through the period helpers and stops at the first one CheckCalendarEntry matches;
 * the result is cached in the record for reads and for the address handed out by
 * Calendar_GetPropertyAddress. Read-Property goes through the generic family table, with
 * encode_own for the present value and the date list. Write-Property decodes BACnetCalendarEntry
 * elements, renders them as text joined by '|' and stores that text. The entry codec and the
 * matcher are shared with schedules, and a new record keeps its date list unbound until compile
 * binds it.
 */
#include "objects/calendar.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>

#include "binding/bacnet_memory_itfc.h"
#include "binding/registers.h"
#include "codec/bacapp.h"
#include "objects/common.h"
#include "objects/property_list.h"
#include "objects/iov_common.h"
#include "objects/tobj_common.h"
#include "platform/bsp_time.h"
#include "platform/module_state.h"

namespace {

// The list of objects and the property lists they answer with (written per
// request, under the model lock).
struct TypeState {
    _a_value_object list{};
    // Room for one optional property plus the -1 terminator, since the list builder writes the
    // terminator after up to optional_max entries.
    int optional[2];
    // Only the terminator fits: proprietary_max is 0 in kLists.
    int proprietary[1];
};
TypeState state{};
constexpr std::uint32_t kType = OBJECT_CALENDAR;
// Frees every calendar node first, then value-initialises the whole state, which clears the list
// buffers too.
KLX_MODULE_STATE(state, "objects/calendar", [] {
    CMMN_Reset(&state.list, kType);
    state = TypeState{};
});

constexpr int kRequired[] = {PROP_OBJECT_IDENTIFIER, PROP_OBJECT_NAME, PROP_OBJECT_TYPE, PROP_PROPERTY_LIST,
                         PROP_PRESENT_VALUE,     PROP_DATE_LIST,   -1};
constexpr property_set_t kRequiredSet{kRequired};
const int kOptional[] = {PROP_DESCRIPTION, -1};
const int kProprietary[] = {-1};

int check_property(_a_value_object* head, std::uint32_t instance, int property)
{
    // The family callback answers -1 for every property it is asked about, so which properties are
    // reported rests on the generic check and the required set.
    return TOBJ_Check_Property<_an_calendar_object>(head, instance, property, kRequiredSet,
                                                    [](const _a_value_object&, const _an_calendar_object&, int) {
                                                        return -1;
                                                    });
}

// The counts 1 and 0 are how many entries the builder may place in state.optional and
// state.proprietary; each buffer is one longer for the terminator.
const CMMN_FamilyLists kLists{kRequired, kOptional, state.optional, 1, kProprietary, state.proprietary, 0,
                              check_property};
static_assert(CMMN_Property_List_Fits(kRequired, 1, 0));

// Event reporter for the common helpers: it records the event code in actual_event and answers 1,
// or 0 when there is no record. Date-list read failures report event 1 through it.
int reporter(void* record, std::uint8_t event)
{
    if (!record)
        return 0;
    static_cast<_an_calendar_object*>(record)->actual_event = event;
    return 1;
}

int encode_own(BACNET_READ_PROPERTY_DATA* data, std::uint8_t* apdu, int property);

// Ties together the list, type, property lists, reporter, description getter and own encoder; the
// generic TOBJ helpers take everything from here.
const TOBJ_Family kFamily{&state.list, kType, kLists, reporter, Calendar_Description, nullptr, encode_own};

_an_calendar_object* record_of(std::uint32_t instance) { return TOBJ_Record<_an_calendar_object>(kFamily, instance); }

} // namespace

// --- Shared with the schedule: BACnetCalendarEntry on the wire --------------------------------

BACNET_DATE Calendar_Wire_Date(BACNET_DATE date)
{
    // A wildcard field leaves the weekday unknowable, so it is sent as EXPERIOD_ANY; otherwise
    // getWDay fills it in from the year, month and day.
    if (date.year == EXPERIOD_ANY_YEAR || date.month < 1 || date.month > 12 || date.day < 1 || date.day > 31)
        date.wday = EXPERIOD_ANY;
    else
        getWDay(&date);
    return date;
}

int Calendar_Encode_Entry(std::uint8_t* apdu, const S_PERIOD_CALENTRY* entry)
{
    // Each branch returns the octets written; apdu may be null, because offsets are only added to
    // a non-null pointer.
    switch (entry->calentry) {
    case calentry_date: {
        const BACNET_DATE d = Calendar_Wire_Date(entry->period_start_or_date);
        return encode_context_date(apdu, 0, &d);
    }
    case calentry_range: {
        const BACNET_DATE a = Calendar_Wire_Date(entry->period_start_or_date);
        const BACNET_DATE b = Calendar_Wire_Date(entry->period_stop);
        // Range form: opening tag [1], two application dates, then closing tag [1], with the
        // lengths summed in that order.
        int len = encode_opening_tag(apdu, 1);
        len += encode_application_date(apdu ? apdu + len : nullptr, &a);
        len += encode_application_date(apdu ? apdu + len : nullptr, &b);
        len += encode_closing_tag(apdu ? apdu + len : nullptr, 1);
        return len;
    }
    case calentry_weeknday: {
        BACNET_OCTET_STRING octets;
        (void)octetstring_init(&octets, entry->WeekNDay, 3);   // 3 octets always fit
        return encode_context_octet_string(apdu, 2, &octets);
    }
    }
    return 0;
}

int Calendar_Decode_Entry(const std::uint8_t* apdu, std::uint32_t apdu_len, S_PERIOD_CALENTRY* entry)
{
    BACNET_TAG tag{};
    // The first tag must decode and be a context tag, so an application tag or empty input gives
    // CALENDAR_ENTRY_BAD.
    if (!apdu || !entry || apdu_len == 0 || bacnet_tag_decode(apdu, apdu_len, &tag) <= 0 || !tag.context)
        return CALENDAR_ENTRY_BAD;
    // Tag numbers 0 to 2 are the three choices; anything above gives CALENDAR_ENTRY_BAD_TAG, which
    // the date-list writer answers with its own error.
    if (tag.number > 2)
        return CALENDAR_ENTRY_BAD_TAG;
    // The entry is decoded into a local and copied out only on success, so a failed decode leaves
    // *entry unchanged.
    S_PERIOD_CALENTRY e{};
    e.calentry = static_cast<calentry_type>(tag.number);
    int len = 0;
    switch (tag.number) {
    case 0:
        len = decode_context_date(apdu, apdu_len, 0, &e.period_start_or_date);
        break;
    case 1: {
        if (!tag.opening)
            return CALENDAR_ENTRY_BAD;
        // The opening tag [1] takes one octet, so the first date starts at offset 1; each later
        // read is bounded by what remains of apdu_len.
        len = 1;
        const int a = decode_application_date(apdu + len, apdu_len - len, &e.period_start_or_date);
        if (a <= 0)
            return CALENDAR_ENTRY_BAD;
        len += a;
        const int b = decode_application_date(apdu + len, apdu_len - len, &e.period_stop);
        if (b <= 0)
            return CALENDAR_ENTRY_BAD;
        len += b;
        // Example: the opening tag, two 5-octet application dates and the closing tag give len 1 +
        // 5 + 5 + 1 = 12.
        if (!decode_is_closing_tag_number(apdu + len, apdu_len - len, 1))
            return CALENDAR_ENTRY_BAD;
        len += 1;
        break;
    }
    case 2: {
        BACNET_OCTET_STRING octets{};
        len = decode_context_octet_string(apdu, apdu_len, 2, &octets);
        // A week-n-day needs three octets (month, week, weekday); a shorter string is rejected,
        // and only the first three octets of a longer one are kept.
        if (len > 0 && octetstring_length(&octets) < 3)
            return CALENDAR_ENTRY_BAD;
        if (len > 0)
            std::memcpy(e.WeekNDay, octetstring_value(&octets), 3);
        break;
    }
    default: break;
    }
    // This also catches the context-date and octet-string decoders failing, which they report as
    // zero or below.
    if (len <= 0)
        return CALENDAR_ENTRY_BAD;
    *entry = e;
    return len;
}

// --- Registry -------------------------------------------------------------------------------

void Calendar_Init() { CMMN_Init(&state.list); }
unsigned Calendar_Count() { return CMMN_Count(&state.list); }
std::uint32_t Calendar_Index_To_Instance(unsigned index) { return CMMN_Index_To_Instance(&state.list, index); }
bool Calendar_Valid_Instance(std::uint32_t instance) { return CMMN_Valid_Instance(&state.list, instance); }
bool Calendar_Object_Name(std::uint32_t instance, BACNET_CHARACTER_STRING* name)
{
    return CMMN_Name_Get_Encoded(&state.list, instance, name);
}
void Calendar_Property_Lists(std::uint32_t instance, const int** required, const int** optional,
                             const int** proprietary)
{
    CMMN_Property_Lists(&state.list, instance, required, optional, proprietary, kLists);
}

_a_value_object* Calendar_Create(std::uint32_t name_address, std::uint32_t* instance, std::uint32_t* mode)
{
    _a_value_object* node =
        TOBJ_Create<_an_calendar_object>(kFamily, name_address, instance, mode, Calendar_RT_Init, Calendar_RT_Run);
    // The record comes back zeroed, so the date list is marked EXPERIOD_NOT_BOUND until compile
    // binds it to its register.
    if (node)
        static_cast<_an_calendar_object*>(node->pSpecific)->pDateList = EXPERIOD_NOT_BOUND;
    return node;
}

bool CompileBacnetCalendarObject(_an_calendar_object* r)
{
    if (r == nullptr) return false;
    constexpr const auto& F = reg_calendar_fields;
    // Fields in the description table are bound generically, and pDateList is then bound by name.
    reg_bindDescribed<F>(r);
    reg_bind(r->pDateList, reg_of(F, "pDateList"));
    return true;
}

bool Calendar_Compile(void* record)
{
    return CompileBacnetCalendarObject(static_cast<_an_calendar_object*>(record));
}

const char* Calendar_Name_Read(std::uint32_t instance) { return Calendar_Name(instance); }
void Calendar_FreeAll() { x_FreeAll(&state.list, kType); }
_a_value_object* GetCalendarQUeueHead() { return &state.list; }

// --- Passes ----------------------------------------------------------------------------------

void Calendar_Do_Init(_a_value_object* node) { TOBJ_Pass(node, &_an_calendar_object::init); }
void Calendar_Do_Run(_a_value_object* node) { TOBJ_Pass(node, &_an_calendar_object::run); }

void Calendar_RT_Init(_a_value_object* node)
{
    // Guards against both a null node and a node without a record.
    auto* r = node ? static_cast<_an_calendar_object*>(node->pSpecific) : nullptr;
    if (!r)
        return;
    // Clears the state and event, including an event 1 left behind by an earlier unreadable date
    // list.
    r->actual_state = 0;
    r->actual_event = 0;
}

void Calendar_RT_Run(_a_value_object* node)
{
    auto* r = node ? static_cast<_an_calendar_object*>(node->pSpecific) : nullptr;
    if (!r)
        return;
    const tm_s* now = bsp_getClock();
    BACNET_DATE today{};
    // The tm fields are offset: years count from 1900 and months from 0. tm_wday 0 is Sunday and
    // becomes 7, so the weekday follows getWDay's 1 Monday to 7 Sunday numbering.
    today.year = static_cast<std::uint16_t>(now->tm_year + 1900);
    today.month = static_cast<std::uint8_t>(now->tm_mon + 1);
    today.day = static_cast<std::uint8_t>(now->tm_mday);
    today.wday = static_cast<std::uint8_t>(now->tm_wday == 0 ? 7 : now->tm_wday);

    // EXPERIOD_DATE_LIST_MAX characters plus the terminator.
    char text[EXPERIOD_DATE_LIST_MAX + 1];
    bool value = false;
    if (experiod_readText(r->pDateList, text, EXPERIOD_DATE_LIST_MAX)) {
        const int count = experiod_getNumberOfPeriods(text);
        // Stops at the first matching entry; with no entries or no match the value stays false.
        for (int i = 0; i < count && !value; ++i) {
            S_PERIOD_CALENTRY entry{};
            // A malformed entry ends the scan: what matched before it still counts.
            if (!experiod_calendarEntryAt(text, i, &entry))
                break;
            value = CheckCalendarEntry(&entry, &today);
        }
    } else {
        // An unreadable list reports event 1 and leaves the present value false.
        reporter(r, 1);
    }
    // The cached value serves Calendar_Present_Value and the address from
    // Calendar_GetPropertyAddress; it changes only on the next run pass or init.
    r->bValue = value;
}

// --- Accessors -------------------------------------------------------------------------------

bool Calendar_Present_Value(std::uint32_t instance)
{
    const _a_value_object* node = x_GetExistInstance(instance, &state.list);
    // An unknown instance or a node without a record reads as false.
    return node && node->pSpecific && static_cast<const _an_calendar_object*>(node->pSpecific)->bValue;
}

const bool* Calendar_GetPropertyAddress(std::uint32_t instance, std::uint32_t property)
{
    const _a_value_object* node = x_GetExistInstance(instance, &state.list);
    if (!node || !node->pSpecific) {
        std::printf("Calendar istanza %ul non esiste!", static_cast<unsigned>(instance));
        return nullptr;
    }
    // Only the present value has an address; any other property gives null without a message.
    if (property != PROP_PRESENT_VALUE)
        return nullptr;
    // Points into the record itself, so it follows each run pass and is meaningful only while the
    // node exists.
    return &static_cast<const _an_calendar_object*>(node->pSpecific)->bValue;
}

bool Calendar_Date_List(std::uint32_t instance, char* out)
{
    _an_calendar_object* r = record_of(instance);
    // An unreadable list sets the record's event to 1, as the run pass does, and false tells the
    // caller not to use out.
    if (!r || !experiod_readText(r->pDateList, out, EXPERIOD_DATE_LIST_MAX)) {
        if (r)
            reporter(r, 1);
        return false;
    }
    return true;
}

bool Calendar_Date_List_Set(std::uint32_t instance, const char* text)
{
    _an_calendar_object* r = record_of(instance);
    // The length check comes before the write, so an overlong text is refused without touching
    // memory.
    return r && text && std::strlen(text) <= EXPERIOD_DATE_LIST_MAX &&
           experiod_writeText(r->pDateList, text, EXPERIOD_DATE_LIST_MAX);
}

int Calendar_Date_List_Count(std::uint32_t instance)
{
    char text[EXPERIOD_DATE_LIST_MAX + 1];
    // Uses a local buffer of the size Calendar_Date_List requires for out.
    return Calendar_Date_List(instance, text) ? experiod_getNumberOfPeriods(text) : -1;
}

const char* Calendar_Name(std::uint32_t instance) { return TOBJ_Name(kFamily, instance); }

bool Calendar_Name_Set(std::uint32_t instance, const char* text)
{
    const _a_value_object* node = x_GetExistInstance(instance, &state.list);
    // Name lookups (Who-Has, the device-name check) go through the name table:
    // it takes the name as it now reads.
    return node && experiod_writeText(node->pName, text, OBJECT_NAME_BYTES - 1) &&
           x_updateObjectInObjectList(kType, instance, Calendar_Name(instance));
}

const char* Calendar_Description(std::uint32_t instance)
{
    return TOBJ_Description<_an_calendar_object>(kFamily, instance);
}

bool Calendar_Description_Set(std::uint32_t instance, const char* text)
{
    return TOBJ_Description_Set<_an_calendar_object>(kFamily, instance, text);
}

std::uint64_t Calendar_Mode(std::uint32_t instance) { return CMMN_mode_Get(&state.list, instance); }

// --- Matching ---------------------------------------------------------------------------------

std::uint8_t getWDay(BACNET_DATE* date)
{
    if (!date)
        return 0;
    // For January and February the year is folded into d and y is decremented, so those months
    // count as the end of the previous year; 23 * m / 9 with integer division adds the month's
    // offset, and a remainder of 0 becomes 7 for Sunday.
    long m = date->month;
    long d = date->day;
    long y = date->year;
    if (m < 3) {
        d += y;
        y -= 1;
    } else {
        d += y - 2;
    }
    long w = (23 * m / 9 + d + 4 + y / 4 - y / 100 + y / 400) % 7;
    if (w == 0)
        w = 7;
    date->wday = static_cast<std::uint8_t>(w);
    return date->wday;
}

bool CheckCalendarEntry(const S_PERIOD_CALENTRY* entry, const BACNET_DATE* date)
{
    if (!entry || !date)
        return false;
    switch (entry->calentry) {
    case calentry_date: {
        // A date entry matches when each of year, month and day is equal or a wildcard; the
        // entry's weekday is not compared.
        const BACNET_DATE& e = entry->period_start_or_date;
        return (e.year == EXPERIOD_ANY_YEAR || e.year == date->year) &&
               (e.month == EXPERIOD_ANY || e.month == date->month) && (e.day == EXPERIOD_ANY || e.day == date->day);
    }
    case calentry_range: {
        // Packs a date so that integer order equals date order: month 3 day 5 gives 3 * 256 + 5 =
        // 773, below month 4 day 1 at 1025, and the year lies above both. Both bounds are
        // inclusive.
        const auto key = [](const BACNET_DATE& d) {
            return static_cast<std::uint32_t>(d.year) * 65536u + d.month * 256u + d.day;
        };
        const std::uint32_t today = key(*date);
        return key(entry->period_start_or_date) <= today && today <= key(entry->period_stop);
    }
    case calentry_weeknday: {
        const std::uint8_t month = entry->WeekNDay[0];
        const std::uint8_t week = entry->WeekNDay[1];
        const std::uint8_t wday = entry->WeekNDay[2];
        bool month_ok = false;
        // Month 13 selects odd months, 14 even months and EXPERIOD_ANY every month; any other
        // value matches nothing.
        if (month >= 1 && month <= 12)
            month_ok = month == date->month;
        else if (month == 13)
            month_ok = date->month % 2 == 1;
        else if (month == 14)
            month_ok = date->month % 2 == 0;
        else if (month == EXPERIOD_ANY)
            month_ok = true;
        // Weeks 1 to 5 are days 1-7, 8-14 and so on; week 6 is the last seven days, and weeks 7 to
        // 9 are the three seven-day blocks before it. For a 30-day month, week 6 is days 24 to 30,
        // week 7 days 17 to 23 and week 8 days 10 to 16.
        const int dim = bsp_getDaysInMonth(date->month);
        const int day = date->day;
        bool week_ok = false;
        if (week >= 1 && week <= 5)
            week_ok = day >= (week - 1) * 7 + 1 && day <= week * 7;
        else if (week == 6)
            week_ok = day > dim - 7;
        else if (week == 7)
            week_ok = dim - 13 <= day && day < dim - 6;
        else if (week == 8)
            week_ok = dim - 20 <= day && day < dim - 13;
        else if (week == 9)
            week_ok = dim - 27 <= day && day < dim - 20;
        else if (week == EXPERIOD_ANY)
            week_ok = true;
        // The weekday is compared with date->wday, so the caller must have filled it in; the run
        // pass takes it from the clock.
        const bool wday_ok = (wday >= 1 && wday <= 7) ? wday == date->wday : wday == EXPERIOD_ANY;
        return month_ok && week_ok && wday_ok;
    }
    }
    return false;
}

// --- Read/Write-Property ------------------------------------------------------------------------

namespace {

int encode_own(BACNET_READ_PROPERTY_DATA* data, std::uint8_t* apdu, int property)
{
    const std::uint32_t instance = data->object_instance;
    switch (property) {
    case PROP_PRESENT_VALUE: return encode_application_boolean(apdu, Calendar_Present_Value(instance));
    // Entries are re-read from the stored text and encoded back to back; an entry that does not
    // parse fails the whole read with inconsistent parameters.
    case PROP_DATE_LIST: {
        char text[EXPERIOD_DATE_LIST_MAX + 1];
        if (!Calendar_Date_List(instance, text))
            return TOBJ_Read_Error(data, ERROR_CLASS_PROPERTY, ERROR_CODE_OTHER);
        const int count = experiod_getNumberOfPeriods(text);
        int len = 0;
        for (int i = 0; i < count; ++i) {
            S_PERIOD_CALENTRY entry{};
            if (!experiod_calendarEntryAt(text, i, &entry))
                return TOBJ_Read_Error(data, ERROR_CLASS_PROPERTY, ERROR_CODE_INCONSISTENT_PARAMETERS);
            len += Calendar_Encode_Entry(apdu + len, &entry);
        }
        return len;
    }
    default: return TOBJ_Read_Error(data, ERROR_CLASS_PROPERTY, ERROR_CODE_UNKNOWN_PROPERTY);
    }
}

bool write_date_list(BACNET_WRITE_PROPERTY_DATA* data)
{
    // Only the whole list can be written.
    if (data->array_index != BACNET_ARRAY_ALL)
        return IOV_Write_Error(data, ERROR_CLASS_PROPERTY, ERROR_CODE_INVALID_ARRAY_INDEX);
    // A negative length counts as zero, so the loop decodes nothing and an empty date list is
    // stored.
    const auto length = static_cast<std::uint32_t>(data->application_data_len < 0 ? 0 : data->application_data_len);
    // Room for one entry past the limit, so an overlong list is seen as such.
    char text[EXPERIOD_DATE_LIST_MAX + 64] = {};
    std::size_t used = 0;
    bool too_long = false;
    // Each element is decoded at pos, and pos advances by the octets it used; the loop ends at
    // length or returns at the first bad element.
    for (std::uint32_t pos = 0; pos < length;) {
        S_PERIOD_CALENTRY entry{};
        const int n = Calendar_Decode_Entry(data->application_data + pos, length - pos, &entry);
        if (n == CALENDAR_ENTRY_BAD_TAG)
            return IOV_Write_Error(data, ERROR_CLASS_PROPERTY, ERROR_CODE_REJECT_INVALID_TAG);
        if (n <= 0)
            return IOV_Write_Error(data, ERROR_CLASS_PROPERTY, ERROR_CODE_INVALID_ARRAY_INDEX);
        pos += static_cast<std::uint32_t>(n);
        if (too_long)
            continue;   // keep checking the rest for malformed elements
        char entry_text[64];
        // Example: entries rendering as 10 and 12 characters take 10 + 1 + 12 = 23 characters with
        // the '|' separator; once the next entry would pass EXPERIOD_DATE_LIST_MAX, the list is
        // marked too long.
        const int written = experiod_encodeCalendarEntry(&entry, entry_text, sizeof entry_text);
        const std::size_t need = static_cast<std::size_t>(written) + (used > 0 ? 1 : 0);
        if (written <= 0 || used + need > EXPERIOD_DATE_LIST_MAX) {
            too_long = true;
            continue;
        }
        if (used > 0)
            text[used++] = '|';
        std::memcpy(text + used, entry_text, static_cast<std::size_t>(written));
        used += static_cast<std::size_t>(written);
        text[used] = '\0';
    }
    // Reported only after every element has decoded, so a malformed element anywhere in the list
    // gets its own error first.
    if (too_long)
        return IOV_Write_Error(data, ERROR_CLASS_RESOURCES, ERROR_CODE_NO_SPACE_TO_WRITE_PROPERTY);
    if (!Calendar_Date_List_Set(data->object_instance, text))
        return IOV_Write_Error(data, ERROR_CLASS_PROPERTY, ERROR_CODE_WRITE_ACCESS_DENIED);
    return true;
}

} // namespace

int Calendar_Read_Property(BACNET_READ_PROPERTY_DATA* data) { return TOBJ_Read_Property(data, kFamily); }

bool Calendar_Write_Property(BACNET_WRITE_PROPERTY_DATA* data)
{
    // The generic family check must pass before any property is handled.
    if (!TOBJ_Write_Check(data, kFamily))
        return false;
    switch (data->object_property) {
    case PROP_DATE_LIST: return write_date_list(data);
    case PROP_OBJECT_NAME:
    case PROP_DESCRIPTION: {
        BACNET_APPLICATION_DATA_VALUE value{};
        if (!TOBJ_Write_Decode(data, &value))
            return false;
        // Names and descriptions share the decode and text write and differ only in the setter;
        // the name setter also refreshes the name table.
        return TOBJ_Write_Text(data, value,
                               data->object_property == PROP_OBJECT_NAME ? Calendar_Name_Set : Calendar_Description_Set);
    }
    // Every other property, the present value included, is denied.
    default: return TOBJ_Write_Denied(data);
    }
}
