/*
 * Keeps the season objects. Each record stores a start day and an end day as 0-based numbers of a
 * 366-day year and turns them into concrete dates for the current clock year when they are read.
 * Read-Property goes through the shared TOBJ helpers, with encode_own answering the present value,
 * the status flags and the two day properties. Write-Property accepts a description or a date for
 * either day. stored_days makes the stored numbers 1-based, period_of picks the years from today's
 * date, and both Number2BacnetDate and the present-value text are built from that period.
 */
#include "objects/season.h"

#include <array>

#include "binding/registers.h"
#include "objects/iov_common.h"
#include "objects/tobj_common.h"
#include "platform/bsp_time.h"
#include "platform/module_state.h"

namespace {

// The list of objects and the property lists they answer with (written per
// request, under the model lock).
struct TypeState {
    // Head of the object list; the shared helpers walk the objects from its pNext.
    _a_value_object list{};
    // Buffers the property-list code fills per object, each one slot larger than the count kLists
    // gives for it (1 and 2).
    int optional[2];
    int proprietary[3];
};
TypeState state{};
constexpr std::uint32_t kType = OBJECT_SEASON;
// The registry entries of the list are reset before the whole state, list included, is
// value-initialised again.
KLX_MODULE_STATE(state, "objects/season", [] {
    CMMN_Reset(&state.list, kType);
    state = TypeState{};
});
// Every year counts 366 days: February always has 29.
constexpr std::array<std::uint8_t, 12> kMonthDays = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};

// Properties every season object answers; the -1 ends the list, as in the two lists below.
constexpr int kRequired[] = {PROP_OBJECT_IDENTIFIER, PROP_OBJECT_NAME, PROP_OBJECT_TYPE, PROP_PROPERTY_LIST,
                         PROP_PRESENT_VALUE,     PROP_STATUS_FLAGS, -1};
constexpr property_set_t kRequiredSet{kRequired};
const int kOptional[] = {PROP_DESCRIPTION, -1};
const int kProprietary[] = {PROP_PAR_INT1, PROP_PAR_INT2, -1};

// The code takes PROP_PAR_INT2 to follow PROP_PAR_INT1, since pParUint is indexed by property -
// PROP_PAR_INT1 here and in Write-Property.
bool is_day(int property) { return property == PROP_PAR_INT1 || property == PROP_PAR_INT2; }

int check_property(_a_value_object* head, std::uint32_t instance, int property)
{
    return TOBJ_Check_Property<_an_stagclim_object>(
        head, instance, property, kRequiredSet, [](const _a_value_object&, const _an_stagclim_object& r, int p) {
            // A day property exists only while its slot is bound, so a freshly created object
            // lists neither day; any other property that is neither required nor the description
            // is unknown.
            return is_day(p) && r.pParUint[static_cast<std::size_t>(p - PROP_PAR_INT1)] != EXPERIOD_NOT_BOUND ? 0
                                                                                                             : -1;
        });
}

const CMMN_FamilyLists kLists{kRequired, kOptional, state.optional, 1, kProprietary, state.proprietary, 2,
                              check_property};
static_assert(CMMN_Property_List_Fits(kRequired, 1, 2));

// Marks a failed read or write on the record, whatever the event; 0 when there is no record.
int reporter(void* record, std::uint8_t /*event*/)
{
    if (!record)
        return 0;
    static_cast<_an_stagclim_object*>(record)->actual_event = stc_event_rwError;
    return 1;
}

int encode_own(BACNET_READ_PROPERTY_DATA* data, std::uint8_t* apdu, int property);

// No array properties besides property-list, so an array index on any other property is refused.
const TOBJ_Family kFamily{&state.list, kType, kLists, reporter, Prop_StagClim_Description, nullptr, encode_own};

_an_stagclim_object* record_of(std::uint32_t instance) { return TOBJ_Record<_an_stagclim_object>(kFamily, instance); }

struct Period {
    BACNET_DATE start;
    BACNET_DATE end;
};

// The period of 1-based days s and e made concrete for today; false when a
// day cannot be converted. A period whose end is not after its start runs
// over the new year.
bool period_of(std::uint32_t s, std::uint32_t e, Period* period)
{
    Period p{};
    if (!Prop_StagClim_GetBacDate(s, &p.start) || !Prop_StagClim_GetBacDate(e, &p.end))
        return false;
    // Only the year and today's date come from the local clock; tm_year counts from 1900 and
    // tm_mon from 0.
    const tm_s* now = bsp_getClock();
    const auto year = static_cast<std::uint16_t>(now->tm_year + 1900);
    p.start.year = year;
    p.end.year = year;
    // An end equal to the start also counts as over the new year. Example: s = 306 (1 November)
    // and e = 60 (29 February). On 15 November of year Y today is day 320 >= 306, so the period is
    // 1/11/Y to 29/2/Y+1; on 10 January (day 10) it is 1/11/Y-1 to 29/2/Y.
    if (e <= s) {
        p.start.year = static_cast<std::uint16_t>(year - 1);
        // Today's number on the same 366-day scale; BacnetDate2Number reads only month and day.
        BACNET_DATE today{year, static_cast<std::uint8_t>(now->tm_mon + 1), static_cast<std::uint8_t>(now->tm_mday), 1};
        if (BacnetDate2Number(&today) >= s) {
            ++p.start.year;
            ++p.end.year;
        }
    }
    *period = p;
    return true;
}

bool stored_days(std::uint32_t instance, std::uint32_t* s, std::uint32_t* e)
{
    // Stored days are 0-based (0 = 1 January); period_of and the present value take them 1-based.
    // A missing record gives false before anything is read.
    if (!record_of(instance))
        return false;
    *s = Prop_StagClim_ParUint(instance, 0) + 1;
    *e = Prop_StagClim_ParUint(instance, 1) + 1;
    return true;
}

} // namespace

// --- Day numbers ---------------------------------------------------------------------------

std::uint32_t BacnetDate2Number(const BACNET_DATE* date)
{
    // 0 means no valid date: a month outside 1..12 or a day past the month's length, where
    // February always allows 29.
    if (!date || date->month < 1 || date->month > 12 || date->day < 1 || date->day > kMonthDays[date->month - 1u])
        return 0;
    std::uint32_t n = 0;
    // Example: 1 March adds January and February, 31 + 29 = 60, and returns 61 in every year.
    for (int m = 1; m < date->month; ++m)
        n += kMonthDays[static_cast<std::size_t>(m - 1)];
    return n + date->day;
}

bool Prop_StagClim_GetBacDate(std::uint32_t n, BACNET_DATE* date)
{
    // Only month and day are written; the caller sets the year and weekday. Example: n = 61 loses
    // 31, then 29, and leaves month 3, day 1.
    if (!date || n < 1 || n > 366)
        return false;
    std::uint8_t month = 1;
    while (n > kMonthDays[month - 1u]) {
        n -= kMonthDays[month - 1u];
        ++month;
    }
    date->month = month;
    date->day = static_cast<std::uint8_t>(n);
    return true;
}

bool Number2BacnetDate(BACNET_DATE* date, std::uint32_t n, std::uint32_t instance, bool end)
{
    std::uint32_t s = 0;
    std::uint32_t e = 0;
    Period p{};
    // False when n is outside 1..366, the instance has no record or a stored day cannot be
    // converted; date may already hold a month and day then.
    if (!date || !Prop_StagClim_GetBacDate(n, date) || !stored_days(instance, &s, &e) || !period_of(s, e, &p))
        return false;
    // The end day takes the period's end year, so for a period over the new year the two days show
    // different years.
    date->year = end ? p.end.year : p.start.year;
    date->wday = 1;
    return true;
}

// --- Registry -------------------------------------------------------------------------------

void Prop_StagClim_Init() { CMMN_Init(&state.list); }
unsigned Prop_StagClim_Count() { return CMMN_Count(&state.list); }
std::uint32_t Prop_StagClim_Index_To_Instance(unsigned index) { return CMMN_Index_To_Instance(&state.list, index); }
bool Prop_StagClim_Valid_Instance(std::uint32_t instance) { return CMMN_Valid_Instance(&state.list, instance); }
bool Prop_StagClim_Object_Name(std::uint32_t instance, BACNET_CHARACTER_STRING* name)
{
    return CMMN_Name_Get_Encoded(&state.list, instance, name);
}
void Prop_StagClim_Property_Lists(std::uint32_t instance, const int** required, const int** optional,
                                  const int** proprietary)
{
    CMMN_Property_Lists(&state.list, instance, required, optional, proprietary, kLists);
}

_a_value_object* Prop_StagClim_Create(std::uint32_t name_address, std::uint32_t* instance, std::uint32_t* mode)
{
    _a_value_object* node = TOBJ_Create<_an_stagclim_object>(kFamily, name_address, instance, mode,
                                                              Prop_StagClim_RT_Init, Prop_StagClim_RT_Run);
    // Both day slots start unbound, so neither day property is listed until the record's fields
    // are bound.
    if (node)
        static_cast<_an_stagclim_object*>(node->pSpecific)->pParUint.fill(EXPERIOD_NOT_BOUND);
    return node;
}

bool CompileBacnetPOStagClimObject(_an_stagclim_object* r) { return reg_compileSettings<reg_season_fields>(r); }

bool Prop_StagClim_Compile(void* record)
{
    return CompileBacnetPOStagClimObject(static_cast<_an_stagclim_object*>(record));
}
const char* Prop_StagClim_Name_Read(std::uint32_t instance) { return Prop_StagClim_Name(instance); }
void Prop_StagClim_FreeAll() { x_FreeAll(&state.list, kType); }
_a_value_object* GetPropStagClimQUeueHead() { return &state.list; }

void Prop_StagClim_Do_Init(_a_value_object* /*node*/) {}
void Prop_StagClim_Do_Run(_a_value_object* /*node*/) {}
void Prop_StagClim_RT_Init(_a_value_object* /*node*/) {}
void Prop_StagClim_RT_Run(_a_value_object* /*node*/) {}

// --- Accessors ---------------------------------------------------------------------------------

bool Prop_StagClim_CreateString(std::uint32_t start_day, std::uint32_t end_day, char* out)
{
    Period p{};
    // out must hold PROP_STAGCLIM_PERIOD_MAX + 1 bytes; a length of 0 or less from
    // experiod_encodePeriod counts as failure.
    return out && period_of(start_day, end_day, &p) &&
           experiod_encodePeriod(&p.start, &p.end, out, PROP_STAGCLIM_PERIOD_MAX + 1, '/') > 0;
}

bool Prop_StagClim_Present_Value(std::uint32_t instance, char* out)
{
    std::uint32_t s = 0;
    std::uint32_t e = 0;
    return stored_days(instance, &s, &e) && Prop_StagClim_CreateString(s, e, out);
}

bool Prop_StagClim_Period(std::uint32_t instance, char* out) { return Prop_StagClim_Present_Value(instance, out); }

std::uint32_t Prop_StagClim_ParUint(std::uint32_t instance, int index)
{
    _an_stagclim_object* r = record_of(instance);
    // An index outside 0..1 or a missing record reads as 0, the same value as 1 January.
    if (!r || index < 0 || index > 1)
        return 0;
    return CMMN_uint32Property_Get(r, r->pParUint[static_cast<std::size_t>(index)], 0, reporter);
}

bool Prop_StagClim_ParUint_Set(std::uint32_t instance, int index, std::uint32_t value)
{
    _an_stagclim_object* r = record_of(instance);
    // The registry setter reports a failure through reporter; only a result of 1 counts as
    // success.
    return r && index >= 0 && index <= 1 &&
           CMMN_uint32Property_Set(r, r->pParUint[static_cast<std::size_t>(index)], value, reporter) == 1;
}

const char* Prop_StagClim_Description(std::uint32_t instance)
{
    return TOBJ_Description<_an_stagclim_object>(kFamily, instance);
}

bool Prop_StagClim_Description_Set(std::uint32_t instance, const char* text)
{
    return TOBJ_Description_Set<_an_stagclim_object>(kFamily, instance, text);
}

const char* Prop_StagClim_Name(std::uint32_t instance) { return TOBJ_Name(kFamily, instance); }

std::uint64_t Prop_StagClim_Mode(std::uint32_t instance) { return CMMN_mode_Get(&state.list, instance); }

// --- Read/Write-Property ------------------------------------------------------------------------

namespace {

int encode_own(BACNET_READ_PROPERTY_DATA* data, std::uint8_t* apdu, int property)
{
    const std::uint32_t instance = data->object_instance;
    switch (property) {
    case PROP_PRESENT_VALUE: return TOBJ_Encode_Text_Of(apdu, instance, Prop_StagClim_Present_Value);
    // All four flags are always sent false.
    case PROP_STATUS_FLAGS: {
        BACNET_BIT_STRING bits;
        bitstring_init(&bits);
        for (std::uint8_t n = 0; n < 4; ++n)
            bitstring_set_bit(&bits, n, false);
        return encode_application_bitstring(apdu, &bits);
    }
    case PROP_PAR_INT1:
    case PROP_PAR_INT2: {
        // The end property reads slot 1 and takes the end year; the stored 0-based day is made
        // 1-based for Number2BacnetDate.
        const bool end = property == PROP_PAR_INT2;
        BACNET_DATE date{};
        if (!Number2BacnetDate(&date, Prop_StagClim_ParUint(instance, end ? 1 : 0) + 1, instance, end))
            return TOBJ_Read_Error(data, ERROR_CLASS_PROPERTY, static_cast<BACNET_ERROR_CODE>(131));   // internal-error
        return encode_application_date(apdu, &date);
    }
    default: return TOBJ_Read_Error(data, ERROR_CLASS_PROPERTY, ERROR_CODE_UNKNOWN_PROPERTY);
    }
}

} // namespace

int Prop_StagClim_Read_Property(BACNET_READ_PROPERTY_DATA* data) { return TOBJ_Read_Property(data, kFamily); }

bool Prop_StagClim_Write_Property(BACNET_WRITE_PROPERTY_DATA* data)
{
    BACNET_APPLICATION_DATA_VALUE value{};
    if (!TOBJ_Write_Check(data, kFamily) || !TOBJ_Write_Decode(data, &value))
        return false;
    const int property = static_cast<int>(data->object_property);
    if (property == PROP_DESCRIPTION)
        return TOBJ_Write_Text(data, value, Prop_StagClim_Description_Set);
    // Required properties that reach this point are read-only and refused.
    if (!is_day(property))
        return TOBJ_Write_Denied(data);
    // Only a date value goes on to be stored.
    if (!IOV_Write_Tag_Ok(data, value, BACNET_APPLICATION_TAG_DATE))
        return false;
    // The year and weekday do not matter; a day that is on no calendar is refused.
    const std::uint32_t n = BacnetDate2Number(&value.type.Date);
    // Example: 30 February gives 0 and is refused, while 29 February is accepted for any year.
    if (n == 0)
        return IOV_Write_Error(data, ERROR_CLASS_PROPERTY, ERROR_CODE_VALUE_OUT_OF_RANGE);
    // Stored 0-based: 1 March, day 61, is kept as 60. A refused set becomes write-access-denied.
    return Prop_StagClim_ParUint_Set(data->object_instance, property - PROP_PAR_INT1, n - 1) ||
           TOBJ_Write_Denied(data);
}
