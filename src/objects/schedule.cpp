/*
 * Implements the BACnet Schedule object on the shared typed-object helpers. Each instance is a
 * record whose fields are register addresses: Schedule_Create marks them all unbound and
 * CompileBacnetScheduleObject binds them from reg_schedule_fields. Every accessor reads or writes
 * through those bindings and records rwError in the record when an access fails. Read-Property and
 * Write-Property go through the family descriptor kFamily, where encode_own and the write helpers
 * convert weekly days, exceptions and the effective period between their wire form and the text
 * that the experiod helpers store. Schedule_Do_Run runs the evaluation pass and then hands the
 * schedule's value and priority to the object-reference writer.
 */
#include "objects/schedule.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "binding/registers.h"
#include "codec/bacapp.h"
#include "objects/calendar.h"
#include "objects/common.h"
#include "objects/property_list.h"
#include "objects/device_state.h"
#include "objects/sched_refs.h"
#include "objects/experiod.h"
#include "objects/iov_common.h"
#include "objects/schedule_eval.h"
#include "objects/season.h"
#include "objects/tobj_common.h"
#include "platform/module_state.h"

namespace {

constexpr std::uint32_t kType = OBJECT_SCHEDULE;
// Upper bound on the bytes of a weekly schedule or reference list reply; a longer reply fails with
// no-space-for-object.
constexpr int kMaxReply = 1475;

constexpr int kRequired[] = {PROP_OBJECT_IDENTIFIER,
                         PROP_OBJECT_NAME,
                         PROP_OBJECT_TYPE,
                         PROP_PRESENT_VALUE,
                         PROP_STATUS_FLAGS,
                         PROP_OUT_OF_SERVICE,
                         PROP_EFFECTIVE_PERIOD,
                         PROP_WEEKLY_SCHEDULE,
                         PROP_EXCEPTION_SCHEDULE,
                         PROP_SCHEDULE_DEFAULT,
                         PROP_LIST_OF_OBJECT_PROPERTY_REFERENCES,
                         PROP_PRIORITY_FOR_WRITING,
                         PROP_RELIABILITY,
                         PROP_PROPERTY_LIST,
                         -1};
// Gives check_property a bit lookup instead of a scan of kRequired on every request.
constexpr property_set_t kRequiredSet{kRequired};
const int kOptional[] = {PROP_DESCRIPTION, -1};
constexpr int kProprietary[] = {PROP_SENSOR_ENABLE, PROP_SELECTOR_1, PROP_PAR_REAL1, PROP_PAR_REAL2, PROP_PAR_INT1,
                            PROP_PAR_INT2,      PROP_PAR_INT3,   PROP_PAR_INT4,  PROP_PAR_INT5,  PROP_PAR_INT8,
                            -1};
// Used by check_property to recognise a proprietary identifier before it looks at mode and
// binding.
constexpr property_set_t kProprietarySet{kProprietary};
constexpr std::size_t kProprietaryMax = 10;
// The buffers hold one optional entry and up to kProprietaryMax proprietary entries, each followed
// by the -1 terminator, and are rebuilt for each request.
struct ScheduleState {
    _a_value_object Schedule_Tail{};
    // The property lists the objects answer with, written per request (under the model lock).
    int optional_buffer[2];
    int proprietary_buffer[kProprietaryMax + 1];
};
ScheduleState sched{};
// A module reset empties the object list and zeroes both property-list buffers.
KLX_MODULE_STATE(sched, "objects/schedule", [] {
    CMMN_Reset(&sched.Schedule_Tail, kType);
    std::fill(std::begin(sched.optional_buffer), std::end(sched.optional_buffer), 0);
    std::fill(std::begin(sched.proprietary_buffer), std::end(sched.proprietary_buffer), 0);
});

int check_property(_a_value_object* head, std::uint32_t instance, int property);
// Ties the static lists to the per-request buffers with their entry capacities, and lets
// check_property decide which entries an instance shows.
const CMMN_FamilyLists kLists{kRequired,    kOptional,          sched.optional_buffer, 1, kProprietary,
                              sched.proprietary_buffer, kProprietaryMax, check_property};
// Fails the build if the required list plus the largest optional and proprietary lists could not
// fit a Property_List reply.
static_assert(CMMN_Property_List_Fits(kRequired, 1, kProprietaryMax));
constexpr int kArrays[] = {PROP_WEEKLY_SCHEDULE, PROP_EXCEPTION_SCHEDULE, -1};
// Marks the two properties that answer array indexes, including index 0 for the size, in
// encode_own and write_weekly/write_exceptions.
constexpr property_set_t kArraySet{kArrays};

// The common helpers report a failed access with their event 1; a schedule records rwError.
int access_reporter(void* record, std::uint8_t /*event*/)
{
    return Schedule_EventState_Set(record, sched_event_rwError);
}

int encode_own(BACNET_READ_PROPERTY_DATA* data, std::uint8_t* apdu, int property);

const TOBJ_Family kFamily{&sched.Schedule_Tail, kType, kLists, access_reporter, Schedule_Description, &kArraySet, encode_own};

_an_schedule_object* record_of(std::uint32_t instance) { return TOBJ_Record<_an_schedule_object>(kFamily, instance); }

bool bound(std::uint32_t address) { return address != EXPERIOD_NOT_BOUND; }

// Binding of a proprietary property; 0 when the identifier is not one.
std::uint32_t proprietary_address(const _an_schedule_object* r, int property)
{
    switch (property) {
    case PROP_SENSOR_ENABLE: return r->pEnable;
    case PROP_SELECTOR_1: return r->pParSel[0];
    case PROP_PAR_REAL1: return r->pParReal[0];
    case PROP_PAR_REAL2: return r->pParReal[1];
    case PROP_PAR_INT1:
    case PROP_PAR_INT2:
    case PROP_PAR_INT3:
    case PROP_PAR_INT4:
    case PROP_PAR_INT5: return r->pParUint[static_cast<std::size_t>(property - PROP_PAR_INT1)];
    case PROP_PAR_INT8: return r->pParUint[7];
    default: return 0;
    }
}

// Proprietary properties exist only for objects in modes 2 through 4.
bool proprietary_mode(std::uint64_t mode) { return mode >= 2 && mode <= 4; }

// The lambda answers 0 only for a proprietary identifier whose object is in a proprietary mode and
// whose register is bound, and -1 otherwise.
int check_property(_a_value_object* head, std::uint32_t instance, int property)
{
    return TOBJ_Check_Property<_an_schedule_object>(
        head, instance, property, kRequiredSet, [](const _a_value_object& node, const _an_schedule_object& r, int p) {
            return kProprietarySet.contains(p) && proprietary_mode(node.mode) &&
                           bound(proprietary_address(&r, p))
                       ? 0
                       : -1;
        });
}

bool get_flag(_an_schedule_object* r, std::uint32_t address)
{
    // Flags are stored as uint8; any nonzero value reads as true, and a failed read gives the
    // default 0.
    return CMMN_uint8Property_Get(r, address, 0, access_reporter) != 0;
}

bool set_flag(_an_schedule_object* r, std::uint32_t address, bool value)
{
    // Stores 1 or 0 and reports success only when the helper returns 1.
    return CMMN_uint8Property_Set(r, address, value ? 1 : 0, access_reporter) == 1;
}

// Every failed text read leaves rwError in the record, so callers only need the false return.
bool read_text(_an_schedule_object* r, std::uint32_t address, char* out, std::size_t max)
{
    if (experiod_readText(address, out, max))
        return true;
    Schedule_EventState_Set(r, sched_event_rwError);
    return false;
}

// --- Encoding --------------------------------------------------------------------------------

int encode_any(std::uint8_t* apdu, const s_any_number& any)
{
    BACNET_APPLICATION_DATA_VALUE value{};
    // A value that cannot be converted encodes as 0 bytes, so the caller's length stays unchanged.
    if (!Anynum2BacnetApplicationDataValue(&any, &value))
        return 0;
    return bacapp_encode_application_data(apdu, &value);
}

int encode_time_values(std::uint8_t* apdu, const char* text)
{
    S_TIME_VALUE list[EXPERIOD_TIME_VALUES_MAX / 7 + 1];
    // A text that does not decode gives a count of zero or less, so nothing is encoded between the
    // caller's tags.
    const int count = experiod_decodeTimeValues(text, list, static_cast<int>(std::size(list)));
    int len = 0;
    for (int i = 0; i < count; ++i) {
        // Seconds and hundredths are always encoded as 0; the stored text keeps only hour and
        // minute.
        const BACNET_TIME t{list[i].hour, list[i].minute, 0, 0};
        len += encode_application_time(apdu + len, &t);
        len += encode_any(apdu + len, list[i].value);
    }
    return len;
}

int encode_day(std::uint8_t* apdu, const char* text)
{
    // A day without entries still encodes as its opening and closing tags, that is an empty list.
    int len = encode_opening_tag(apdu, 0);
    len += encode_time_values(apdu + len, text);
    len += encode_closing_tag(apdu + len, 0);
    return len;
}

int encode_special_event(std::uint8_t* apdu, const S_SPECIAL_EVENT& e)
{
    int len = 0;
    // Kind 0 holds a calendar entry inside tag 0; any other kind is an object reference in context
    // tag 1.
    if (e.kind == 0) {
        len += encode_opening_tag(apdu + len, 0);
        len += Calendar_Encode_Entry(apdu + len, &e.entry);
        len += encode_closing_tag(apdu + len, 0);
    } else {
        len += encode_context_object_id(apdu + len, 1, e.ref_type, e.ref_instance);
    }
    len += encode_opening_tag(apdu + len, 2);
    len += encode_time_values(apdu + len, e.time_values);
    len += encode_closing_tag(apdu + len, 2);
    len += encode_context_unsigned(apdu + len, 3, e.priority);
    return len;
}

// --- Decoding a request ----------------------------------------------------------------------

// One BACnetTimeValue (application time, then a value of the six types).
int decode_time_value(const std::uint8_t* apdu, std::uint32_t len, S_TIME_VALUE* tv)
{
    BACNET_TIME t{};
    const int a = decode_application_time(apdu, len, &t);
    if (a <= 0)
        return BACNET_STATUS_ERROR;
    BACNET_APPLICATION_DATA_VALUE value{};
    const int b = bacapp_decode_application_data(apdu + a, len - static_cast<std::uint32_t>(a), &value);
    // Seconds and hundredths are dropped; an hour above 23 or a minute above 59 rejects the
    // element.
    if (b <= 0 || !BacnetApplicationDataValue2Anynum(&value, &tv->value) || t.hour > 23 || t.min > 59)
        return BACNET_STATUS_ERROR;
    tv->hour = t.hour;
    tv->minute = t.min;
    return a + b;
}

// Time-values up to closing tag `closing`: bytes read including that tag, -1 when
// an element is neither a time-value nor the closing tag.
int decode_time_values(const std::uint8_t* apdu, std::uint32_t len, std::uint8_t closing, S_TIME_VALUE* list,
                       int max, int* count)
{
    std::uint32_t pos = 0;
    *count = 0;
    while (pos < len) {
        if (decode_is_closing_tag_number(apdu + pos, len - pos, closing))
            return static_cast<int>(pos + 1);
        S_TIME_VALUE tv{};
        const int n = decode_time_value(apdu + pos, len - pos, &tv);
        // A list with more than max entries is refused as a whole, not truncated.
        if (n <= 0 || *count >= max)
            return BACNET_STATUS_ERROR;
        list[(*count)++] = tv;
        pos += static_cast<std::uint32_t>(n);
    }
    // Running out of bytes before the closing tag is an error.
    return BACNET_STATUS_ERROR;
}

// One BACnetSpecialEvent into its text; bytes read, -1 when it does not decode.
int decode_special_event(const std::uint8_t* apdu, std::uint32_t len, S_SPECIAL_EVENT* e)
{
    *e = S_SPECIAL_EVENT{};
    std::uint32_t pos = 0;
    // Tag 0 opens a calendar entry that must be closed by tag 0; otherwise the event must start
    // with a context-1 object identifier.
    if (decode_is_opening_tag_number(apdu, len, 0)) {
        pos = 1;
        const int n = Calendar_Decode_Entry(apdu + pos, len - pos, &e->entry);
        if (n <= 0)
            return BACNET_STATUS_ERROR;
        pos += static_cast<std::uint32_t>(n);
        if (!decode_is_closing_tag_number(apdu + pos, len - pos, 0))
            return BACNET_STATUS_ERROR;
        pos += 1;
        e->kind = 0;
    } else {
        std::uint16_t type = 0;
        std::uint32_t instance = 0;
        const int n = decode_context_object_id(apdu, len, 1, &type, &instance);
        if (n <= 0)
            return BACNET_STATUS_ERROR;
        pos = static_cast<std::uint32_t>(n);
        e->kind = 1;
        e->ref_type = type;
        e->ref_instance = instance;
    }
    if (!decode_is_opening_tag_number(apdu + pos, len - pos, 2))
        return BACNET_STATUS_ERROR;
    pos += 1;
    S_TIME_VALUE list[EXPERIOD_TIME_VALUES_MAX / 7 + 1];
    int count = 0;
    const int n = decode_time_values(apdu + pos, len - pos, 2, list, static_cast<int>(std::size(list)), &count);
    // An event with an empty list of time-values is refused.
    if (n <= 0 || count == 0)
        return BACNET_STATUS_ERROR;
    pos += static_cast<std::uint32_t>(n);
    e->time_values[0] = '\0';
    for (int i = 0; i < count; ++i)
        if (!experiod_appendTimeValue(&list[i], i > 0, e->time_values, sizeof e->time_values))
            return BACNET_STATUS_ERROR;
    std::uint32_t priority = 0;
    const int p = decode_context_unsigned(apdu + pos, len - pos, 3, &priority);
    if (p <= 0)
        return BACNET_STATUS_ERROR;
    // Priorities above 16 are clamped, e.g. 40 is stored as 16.
    e->priority = static_cast<std::uint8_t>(std::min<std::uint32_t>(priority, 16));
    return static_cast<int>(pos) + p;
}

bool fail(BACNET_WRITE_PROPERTY_DATA* data, BACNET_ERROR_CLASS error_class, BACNET_ERROR_CODE code)
{
    return IOV_Write_Error(data, error_class, code);
}
bool out_of_range(BACNET_WRITE_PROPERTY_DATA* data)
{
    return fail(data, ERROR_CLASS_PROPERTY, ERROR_CODE_VALUE_OUT_OF_RANGE);
}
// A zero or negative length gives 0, and a larger one is cut to WRITE_PROPERTY_VALUE_BYTES so that
// decoding never reads past the buffer.
std::uint32_t data_length(const BACNET_WRITE_PROPERTY_DATA* data)
{
    return data->application_data_len <= 0 ? 0u
                                            : static_cast<std::uint32_t>(std::min<int>(data->application_data_len,
                                                                                       WRITE_PROPERTY_VALUE_BYTES));
}

// One day list from opening tag 0 to closing tag 0, stored as the day's text.
// Bytes read, or -1 with the error set.
int write_one_day(BACNET_WRITE_PROPERTY_DATA* data, std::uint32_t pos, int day)
{
    const std::uint32_t len = data_length(data);
    const std::uint8_t* apdu = data->application_data;
    if (!decode_is_opening_tag_number(apdu + pos, len - pos, 0)) {
        fail(data, ERROR_CLASS_PROPERTY, ERROR_CODE_REJECT_INVALID_TAG);
        return OBJECT_ERROR;
    }
    S_TIME_VALUE list[EXPERIOD_DAY_ENTRIES_MAX];
    int count = 0;
    // Starts after the opening tag; the list must end in closing tag 0 within
    // EXPERIOD_DAY_ENTRIES_MAX entries.
    const int n = decode_time_values(apdu + pos + 1, len - pos - 1, 0, list, EXPERIOD_DAY_ENTRIES_MAX, &count);
    if (n <= 0) {
        out_of_range(data);
        return OBJECT_ERROR;
    }
    // Entries are put in time order before they are stored, so a request may list them in any
    // order.
    count = experiod_orderDay(list, count);
    char text[EXPERIOD_DAY_TEXT_MAX + 1];
    if (!experiod_encodeDay(list, count, text, sizeof text) ||
        !Schedule_Weekly_Schedule_Char_Set(data->object_instance, day, text)) {
        out_of_range(data);
        return OBJECT_ERROR;
    }
    // Adds the opening tag's byte to the n bytes read, which already include the closing tag, so
    // that write_weekly can move to the next day.
    return n + 1;
}

bool write_weekly(BACNET_WRITE_PROPERTY_DATA* data)
{
    const std::uint32_t instance = data->object_instance;
    char current[EXPERIOD_DAY_TEXT_MAX + 1];
    if (data->array_index != BACNET_ARRAY_ALL) {
        if (data->array_index < 1 || data->array_index > 7)
            return fail(data, ERROR_CLASS_PROPERTY, ERROR_CODE_INVALID_ARRAY_INDEX);
        const int day = static_cast<int>(data->array_index);
        // Reading the day first checks that its register is bound before anything is written.
        if (!Schedule_Weekly_Schedule(instance, day, current))
            return out_of_range(data);
        if (write_one_day(data, 0, day) < 0)
            return false;
    } else {
        std::uint32_t pos = 0;
        // With no index the data must hold seven day lists in a row, starting at byte 0.
        for (int day = 1; day <= 7; ++day) {
            if (!Schedule_Weekly_Schedule(instance, day, current))
                return out_of_range(data);
            const int n = write_one_day(data, pos, day);
            if (n < 0)
                return false;
            pos += static_cast<std::uint32_t>(n);
        }
    }
    // Restarts the evaluation so the changed week takes effect from the next pass.
    Schedule_Init_Optimizer(instance);
    return true;
}

bool write_exceptions(BACNET_WRITE_PROPERTY_DATA* data)
{
    const std::uint32_t instance = data->object_instance;
    const std::uint32_t len = data_length(data);
    const std::uint8_t* apdu = data->application_data;
    const auto no_space = [&] { return fail(data, ERROR_CLASS_RESOURCES, ERROR_CODE_NO_SPACE_TO_WRITE_PROPERTY); };
    char text[EXPERIOD_EXCEPTION_TEXT_MAX + 1] = {};
    char event_text[EXPERIOD_EXCEPTION_TEXT_MAX + 1];
    S_SPECIAL_EVENT e{};

    if (data->array_index == BACNET_ARRAY_ALL) {
        std::size_t used = 0;
        // Each decoded event is turned into text and joined with '|'; an empty request stores an
        // empty text, that is no exceptions.
        for (std::uint32_t pos = 0; pos < len;) {
            const int n = decode_special_event(apdu + pos, len - pos, &e);
            if (n <= 0)
                return fail(data, ERROR_CLASS_PROPERTY, ERROR_CODE_INVALID_DATA_TYPE);
            pos += static_cast<std::uint32_t>(n);
            const int t = experiod_encodeSpecialEvent(&e, event_text, sizeof event_text);
            if (t <= 0)
                return fail(data, ERROR_CLASS_PROPERTY, ERROR_CODE_INVALID_DATA_TYPE);
            // The separator counts toward the limit, e.g. with 100 bytes used and an event of 20
            // the check needs 121 to fit.
            const std::size_t need = static_cast<std::size_t>(t) + (used > 0 ? 1 : 0);
            if (used + need > EXPERIOD_EXCEPTION_TEXT_MAX)
                return no_space();
            if (used > 0)
                text[used++] = '|';
            std::memcpy(text + used, event_text, static_cast<std::size_t>(t) + 1);
            used += static_cast<std::size_t>(t);
        }
        // A store that fails is reported as write-access-denied.
        return Schedule_Exception_Schedule_Set(instance, text) || TOBJ_Write_Denied(data);
    }

    char current[EXPERIOD_EXCEPTION_TEXT_MAX + 1];
    if (!Schedule_Exception_Schedule(instance, current))
        return out_of_range(data);
    const int count = experiod_getNumberOfPeriods(current);
    const std::uint32_t index = data->array_index;
    if (index == 0)
        return fail(data, ERROR_CLASS_PROPERTY, ERROR_CODE_INVALID_ARRAY_INDEX);
    // Index k from 1 to count replaces entry k and count+1 appends, e.g. with 3 events index 4
    // appends and index 5 is out of range.
    if (index > static_cast<std::uint32_t>(count) + 1)
        return out_of_range(data);
    if (decode_special_event(apdu, len, &e) <= 0)
        return fail(data, ERROR_CLASS_PROPERTY, ERROR_CODE_INVALID_DATA_TYPE);
    if (experiod_encodeSpecialEvent(&e, event_text, sizeof event_text) <= 0)
        return fail(data, ERROR_CLASS_PROPERTY, ERROR_CODE_INVALID_DATA_TYPE);
    std::size_t used = 0;
    const auto add = [&](const char* piece) {
        const std::size_t n = std::strlen(piece);
        const std::size_t need = n + (used > 0 ? 1 : 0);
        if (used + need > EXPERIOD_EXCEPTION_TEXT_MAX)
            return false;
        if (used > 0)
            text[used++] = '|';
        std::memcpy(text + used, piece, n + 1);
        used += n;
        return true;
    };
    // Rebuilds the whole text from the stored entries, with the new event in place of the indexed
    // one.
    for (int i = 0; i < count; ++i) {
        char old[EXPERIOD_EXCEPTION_TEXT_MAX + 1];
        const bool replace = static_cast<std::uint32_t>(i) + 1 == index;
        if (!replace && !experiod_getPeriod(current, i, old, sizeof old))
            return out_of_range(data);
        if (!add(replace ? event_text : old))
            return no_space();
    }
    if (index == static_cast<std::uint32_t>(count) + 1 && !add(event_text))
        return no_space();
    return Schedule_Exception_Schedule_Set(instance, text) || TOBJ_Write_Denied(data);
}

// Accepts two application dates, start then end; a first value that is not a date is an invalid
// data type, while a missing or wrong second one is out of range.
bool write_effective_period(BACNET_WRITE_PROPERTY_DATA* data)
{
    const std::uint32_t instance = data->object_instance;
    // The season object rules the period while the selector is set.
    if (Schedule_Selector(instance) != 0)
        return true;
    char current[EXPERIOD_PERIOD_TEXT_MAX + 1];
    if (!Schedule_Effective_Period(instance, current))
        return out_of_range(data);
    const std::uint32_t len = data_length(data);
    BACNET_APPLICATION_DATA_VALUE first{};
    const int a = bacapp_decode_application_data(data->application_data, len, &first);
    if (a <= 0)
        return out_of_range(data);
    if (first.tag != BACNET_APPLICATION_TAG_DATE)
        return fail(data, ERROR_CLASS_PROPERTY, ERROR_CODE_INVALID_DATA_TYPE);
    BACNET_APPLICATION_DATA_VALUE second{};
    if (bacapp_decode_application_data(data->application_data + a, len - static_cast<std::uint32_t>(a), &second) <=
            0 ||
        second.tag != BACNET_APPLICATION_TAG_DATE)
        return out_of_range(data);
    char text[EXPERIOD_PERIOD_TEXT_MAX + 1];
    if (experiod_encodePeriod(&first.type.Date, &second.type.Date, text, sizeof text) <= 0 ||
        !Schedule_Effective_Period_Char_Set(instance, text))
        return out_of_range(data);
    return true;
}

} // namespace

// --- Registry -------------------------------------------------------------------------------

void Schedule_Init() { CMMN_Init(&sched.Schedule_Tail); }
unsigned Schedule_Count() { return CMMN_Count(&sched.Schedule_Tail); }
std::uint32_t Schedule_Index_To_Instance(unsigned index) { return CMMN_Index_To_Instance(&sched.Schedule_Tail, index); }
bool Schedule_Valid_Instance(std::uint32_t instance) { return CMMN_Valid_Instance(&sched.Schedule_Tail, instance); }
bool Schedule_Object_Name(std::uint32_t instance, BACNET_CHARACTER_STRING* name)
{
    return CMMN_Name_Get_Encoded(&sched.Schedule_Tail, instance, name);
}
void Schedule_Property_Lists(std::uint32_t instance, const int** required, const int** optional,
                             const int** proprietary)
{
    CMMN_Property_Lists(&sched.Schedule_Tail, instance, required, optional, proprietary, kLists);
}

// Every address starts as EXPERIOD_NOT_BOUND, so a register the program leaves out reads as
// unbound (e.g. Schedule_Selector gives 0 and check_property hides the proprietary property).
_a_value_object* Schedule_Create(std::uint32_t name_address, std::uint32_t* instance, std::uint32_t* mode)
{
    _a_value_object* node =
        TOBJ_Create<_an_schedule_object>(kFamily, name_address, instance, mode, Schedule_RT_Init, Schedule_RT_Run);
    if (!node)
        return nullptr;
    auto* r = static_cast<_an_schedule_object*>(node->pSpecific);
    for (std::uint32_t* field :
         {&r->pFault, &r->pError, &r->pOutOfService, &r->pOverridden, &r->pPresentValue, &r->EffectivePeriod,
          &r->pDefaultScheduleValue, &r->pExceptionSchedule, &r->pReliability, &r->pListOfObjects,
          &r->pPriorityWriting, &r->pEnable})
        *field = EXPERIOD_NOT_BOUND;
    r->Weekly_Schedule.fill(EXPERIOD_NOT_BOUND);
    r->pParUint.fill(EXPERIOD_NOT_BOUND);
    r->pParReal.fill(EXPERIOD_NOT_BOUND);
    r->pParSel.fill(EXPERIOD_NOT_BOUND);
    return node;
}

// Binds the fields by their names in reg_schedule_fields; false only for a null record.
bool CompileBacnetScheduleObject(_an_schedule_object* r)
{
    if (r == nullptr) return false;
    constexpr const auto& F = reg_schedule_fields;
    reg_bindDescribed<F>(r);
    reg_bind(r->pFault, reg_of(F, "pFault"));
    reg_bind(r->pError, reg_of(F, "pError"));
    reg_bind(r->pOutOfService, reg_of(F, "pOutOfService"));
    reg_bind(r->pOverridden, reg_of(F, "pOverridden"));
    reg_bind(r->pPriorityWriting, reg_of(F, "pPriorityWriting"));
    reg_bind(r->pListOfObjects, reg_of(F, "pListOfObjects"));
    reg_bind(r->pReliability, reg_of(F, "pReliability"));
    reg_bind(r->Weekly_Schedule, F, "Weekly_Schedule");
    reg_bind(r->pDefaultScheduleValue, reg_of(F, "pDefaultScheduleValue"));
    reg_bind(r->EffectivePeriod, reg_of(F, "EffectivePeriod"));
    reg_bind(r->pExceptionSchedule, reg_of(F, "pExceptionSchedule"));
    reg_bind(r->pEnable, reg_of(F, "pEnable"));
    reg_bind(r->pParUint, F, "pParUint");
    reg_bind(r->pParReal, F, "pParReal");
    reg_bind(r->pPresentValue, reg_of(F, "pPresentValue"));
    reg_bind(r->pParSel, F, "pParSel");
    return true;
}

bool Schedule_Compile(void* record)
{
    return CompileBacnetScheduleObject(static_cast<_an_schedule_object*>(record));
}

const char* Schedule_Name_Read(std::uint32_t instance) { return Schedule_Name(instance); }
void Schedule_FreeAll() { x_FreeAll(&sched.Schedule_Tail, kType); }
_a_value_object* GetScheduleQUeueHead() { return &sched.Schedule_Tail; }
_an_schedule_object* Schedule_Record(std::uint32_t instance) { return record_of(instance); }

// Records the event in the record; 0 for a null record, 1 otherwise.
int Schedule_EventState_Set(void* record, std::uint8_t event)
{
    if (!record)
        return 0;
    static_cast<_an_schedule_object*>(record)->actual_event = event;
    return 1;
}

// --- Passes ----------------------------------------------------------------------------------

void Schedule_Do_Init(_a_value_object* node) { TOBJ_Pass(node, &_an_schedule_object::init); }
void Schedule_Do_Run(_a_value_object* node)
{
    // The reference writer runs after the evaluation pass, so it sees this pass's result.
    TOBJ_Pass(node, &_an_schedule_object::run);
    if (node == nullptr || !Sched_Refs_Enabled())
        return;
    // The value as a client reads it goes to the referenced properties.
    const auto instance = static_cast<std::uint32_t>(node->Id);
    _an_schedule_object* r = record_of(instance);
    if (r == nullptr)
        return;
    s_any_number value{};
    // Out of service, the value written to Present_Value is sent with its own type; otherwise the
    // bound present value is sent as a real.
    if (Schedule_Out_Of_Service(instance)) {
        value = r->setpoint_attuale;
    } else {
        value.type = treal;
        value.value.vreal = Schedule_Present_Value(instance);
    }
    // The priority is already clamped to 16 by Schedule_Priority_For_Writing.
    Sched_Refs_Run(instance, value, static_cast<std::uint8_t>(Schedule_Priority_For_Writing(instance)),
                   Device_Instance_Number_Get());
}

void Schedule_RT_Init(_a_value_object* node)
{
    auto* r = node ? static_cast<_an_schedule_object*>(node->pSpecific) : nullptr;
    if (!r)
        return;
    // Clears state and events, restarts the optimizer, then publishes the no-valid-result outputs
    // before the first run.
    r->actual_state = 0;
    r->actual_event = 0;
    const auto instance = static_cast<std::uint32_t>(node->Id);
    Schedule_Init_Optimizer(instance);
    r->scan_data.phase = 0;
    r->not_a_valid_result = true;
    Schedule_Results_Publish(r, instance);
    // Evaluated at once, not on its later turn of the run loop: the outputs
    // (and an object reading them) never show the null of no result yet.
    Schedule_RT_Run(node);
}

void Schedule_Init_Optimizer(std::uint32_t instance)
{
    _an_schedule_object* r = record_of(instance);
    if (!r)
        return;
    r->tipo_periodo_corrente = 0;
    r->tipo_prossimo_periodo = 0;
    // Both change times start as "no change known", and both setpoints start as null.
    r->minuti_fine_periodo_corrente = SCHEDULE_NO_CHANGE_MINUTES;
    r->minuti_inizio_prossimo_periodo = SCHEDULE_NO_CHANGE_MINUTES;
    r->setpoint_attuale = s_any_number{tnull, {}};
    r->setpoint_prossimo_periodo = s_any_number{tnull, {}};
    // What modes 0 and 1 copy to the outputs: no change known.
    r->scan_data.minutes_to_next = SCHEDULE_NO_CHANGE_MINUTES;
    r->scan_data.minutes_next_valid_period = SCHEDULE_NO_CHANGE_MINUTES;
    r->scan_data.phase = 4;
}

// --- Accessors -------------------------------------------------------------------------------

float Schedule_Present_Value(std::uint32_t instance)
{
    _an_schedule_object* r = record_of(instance);
    // Falls back to 0.0 for a missing record or a failed read.
    return r ? CMMN_floatProperty_Get(r, r->pPresentValue, 0.0f, access_reporter) : 0.0f;
}

bool Schedule_Present_Value_Set(std::uint32_t instance, float value)
{
    _an_schedule_object* r = record_of(instance);
    return r && CMMN_floatProperty_Set(r, r->pPresentValue, value, access_reporter) == 1;
}

const char* Schedule_Name(std::uint32_t instance) { return TOBJ_Name(kFamily, instance); }

const char* Schedule_Description(std::uint32_t instance)
{
    return TOBJ_Description<_an_schedule_object>(kFamily, instance);
}

bool Schedule_Out_Of_Service(std::uint32_t instance)
{
    _an_schedule_object* r = record_of(instance);
    return r && get_flag(r, r->pOutOfService);
}

bool Schedule_Out_Of_Service_Set(std::uint32_t instance, bool value)
{
    _an_schedule_object* r = record_of(instance);
    if (!r || !set_flag(r, r->pOutOfService, value))
        return false;
    // Going back in service also clears Overridden, which a Present_Value write set.
    if (!value)
        set_flag(r, r->pOverridden, false);
    return true;
}

std::uint8_t Schedule_Reliability(std::uint32_t instance)
{
    _an_schedule_object* r = record_of(instance);
    // Without a record the default 10 is returned, as it is for a failed read.
    return r ? CMMN_uint8Property_Get(r, r->pReliability, 10, access_reporter) : 10;
}

std::uint32_t Schedule_Priority_For_Writing(std::uint32_t instance)
{
    _an_schedule_object* r = record_of(instance);
    const std::uint32_t value = r ? CMMN_uint32Property_Get(r, r->pPriorityWriting, 16, access_reporter) : 16;
    // Clamped, so a stored 20 reads as 16; a missing record or a failed read gives 16.
    return std::min<std::uint32_t>(value, 16);
}

bool Schedule_Priority_For_Writing_Set(std::uint32_t instance, std::uint32_t value)
{
    _an_schedule_object* r = record_of(instance);
    // Values outside 1 to 16 are refused before the register is touched.
    return r && value >= 1 && value <= 16 && CMMN_uint32Property_Set(r, r->pPriorityWriting, value, access_reporter) == 1;
}

bool Schedule_Status_Flag(std::uint32_t instance, std::uint8_t n)
{
    _an_schedule_object* r = record_of(instance);
    if (!r)
        return false;
    // Status_Flags bit n comes from pError, pFault, pOverridden and pOutOfService, in that order.
    switch (n) {
    case 0: return get_flag(r, r->pError);
    case 1: return get_flag(r, r->pFault);
    case 2: return get_flag(r, r->pOverridden);
    case 3: return get_flag(r, r->pOutOfService);
    default: return false;
    }
}

bool Schedule_Effective_Period(std::uint32_t instance, char* out)
{
    _an_schedule_object* r = record_of(instance);
    if (!r || !out)
        return false;
    // While the selector is nonzero, the period comes from Prop_StagClim_Period, keyed by ParUint
    // slot 7.
    if (Schedule_Selector(instance) != 0)
        return Prop_StagClim_Period(Schedule_ParUint(instance, 7), out);
    return read_text(r, r->EffectivePeriod, out, EXPERIOD_PERIOD_TEXT_MAX);
}

bool Schedule_Effective_Period_Char_Set(std::uint32_t instance, const char* text)
{
    _an_schedule_object* r = record_of(instance);
    return r && experiod_writeText(r->EffectivePeriod, text, EXPERIOD_PERIOD_TEXT_MAX);
}

bool Schedule_Exception_Schedule(std::uint32_t instance, char* out)
{
    _an_schedule_object* r = record_of(instance);
    return r && read_text(r, r->pExceptionSchedule, out, EXPERIOD_EXCEPTION_TEXT_MAX);
}

bool Schedule_Exception_Schedule_Set(std::uint32_t instance, const char* text)
{
    _an_schedule_object* r = record_of(instance);
    return r && experiod_writeText(r->pExceptionSchedule, text, EXPERIOD_EXCEPTION_TEXT_MAX);
}

bool Schedule_Weekly_Schedule(std::uint32_t instance, int day, char* out)
{
    _an_schedule_object* r = record_of(instance);
    // Days 1 to 7 map to Weekly_Schedule slots 0 to 6.
    return r && day >= 1 && day <= 7 &&
           read_text(r, r->Weekly_Schedule[static_cast<std::size_t>(day - 1)], out, EXPERIOD_DAY_TEXT_MAX);
}

bool Schedule_Weekly_Schedule_Char_Set(std::uint32_t instance, int day, const char* text)
{
    _an_schedule_object* r = record_of(instance);
    if (!r || !text || day < 1 || day > 7)
        return false;
    S_TIME_VALUE list[EXPERIOD_DAY_ENTRIES_MAX];
    int count = experiod_decodeTimeValues(text, list, EXPERIOD_DAY_ENTRIES_MAX);
    count = experiod_orderDay(list, count);
    // A day with no entries left after decoding and ordering is refused.
    if (count == 0)
        return false;
    char ordered[EXPERIOD_DAY_TEXT_MAX + 1];
    return experiod_encodeDay(list, count, ordered, sizeof ordered) &&
           experiod_writeText(r->Weekly_Schedule[static_cast<std::size_t>(day - 1)], ordered, EXPERIOD_DAY_TEXT_MAX);
}

bool Schedule_Schedule_Default(std::uint32_t instance, s_any_number* value)
{
    _an_schedule_object* r = record_of(instance);
    char text[EXPERIOD_DAY_TEXT_MAX + 1];
    // The default is kept as text and decoded on each read; an empty or undecodable text gives
    // false.
    return r && value && read_text(r, r->pDefaultScheduleValue, text, EXPERIOD_DAY_TEXT_MAX) &&
           decode_any_number(text, value) > 0;
}

bool Schedule_Schedule_Default_Set(std::uint32_t instance, const s_any_number* value)
{
    _an_schedule_object* r = record_of(instance);
    char text[EXPERIOD_VALUE_TEXT_MAX + 1];
    return r && value && encode_any_number(text, value, sizeof text) > 0 &&
           experiod_writeText(r->pDefaultScheduleValue, text, EXPERIOD_DAY_TEXT_MAX);
}

bool Schedule_Enable(std::uint32_t instance)
{
    _an_schedule_object* r = record_of(instance);
    return r && get_flag(r, r->pEnable);
}

std::uint32_t Schedule_ParUint(std::uint32_t instance, int index)
{
    _an_schedule_object* r = record_of(instance);
    // Indexes 0 to 7; any other index, or a missing record, gives 0.
    if (!r || index < 0 || index > 7)
        return 0;
    return CMMN_uint32Property_Get(r, r->pParUint[static_cast<std::size_t>(index)], 0, access_reporter);
}

bool Schedule_ParUint_Set(std::uint32_t instance, int index, std::uint32_t value)
{
    _an_schedule_object* r = record_of(instance);
    return r && index >= 0 && index <= 7 &&
           CMMN_uint32Property_Set(r, r->pParUint[static_cast<std::size_t>(index)], value, access_reporter) == 1;
}

float Schedule_ParReal(std::uint32_t instance, int index)
{
    _an_schedule_object* r = record_of(instance);
    if (!r || index < 0 || index > 1)
        return 0.0f;
    return CMMN_floatProperty_Get(r, r->pParReal[static_cast<std::size_t>(index)], 0.0f, access_reporter);
}

bool Schedule_ParReal_Set(std::uint32_t instance, int index, float value)
{
    _an_schedule_object* r = record_of(instance);
    return r && index >= 0 && index <= 1 &&
           CMMN_floatProperty_Set(r, r->pParReal[static_cast<std::size_t>(index)], value, access_reporter) == 1;
}

std::uint32_t Schedule_Selector(std::uint32_t instance, int index)
{
    _an_schedule_object* r = record_of(instance);
    // A program that leaves the selector out keeps the schedule's own period.
    if (!r || index != 0 || !bound(r->pParSel[0]))
        return 0;
    return CMMN_uint32Property_Get(r, r->pParSel[0], 0, access_reporter);
}

bool Schedule_Selector_Set(std::uint32_t instance, int index, std::uint32_t value)
{
    _an_schedule_object* r = record_of(instance);
    return r && index == 0 && CMMN_uint32Property_Set(r, r->pParSel[0], value, access_reporter) == 1;
}

std::uint64_t Schedule_Mode(std::uint32_t instance) { return CMMN_mode_Get(&sched.Schedule_Tail, instance); }

// --- Read-Property ----------------------------------------------------------------------------

namespace {

int encode_own(BACNET_READ_PROPERTY_DATA* data, std::uint8_t* apdu, int property)
{
    const std::uint32_t instance = data->object_instance;
    _an_schedule_object* r = record_of(instance);
    int len = 0;
    switch (property) {
    case PROP_PRESENT_VALUE:
        // Out of service, the value written by a client is encoded with its own type; in service,
        // the bound present value is encoded as a real.
        len = Schedule_Out_Of_Service(instance) ? encode_any(apdu, r->setpoint_attuale)
                                                : encode_application_real(apdu, Schedule_Present_Value(instance));
        break;
    case PROP_STATUS_FLAGS: {
        BACNET_BIT_STRING bits;
        bitstring_init(&bits);
        for (std::uint8_t n = 0; n < 4; ++n)
            bitstring_set_bit(&bits, n, Schedule_Status_Flag(instance, n));
        len = encode_application_bitstring(apdu, &bits);
        break;
    }
    case PROP_OUT_OF_SERVICE: len = encode_application_boolean(apdu, Schedule_Out_Of_Service(instance)); break;
    case PROP_EFFECTIVE_PERIOD: {
        char text[EXPERIOD_PERIOD_TEXT_MAX + 1];
        BACNET_DATE start{};
        BACNET_DATE end{};
        // The stored dates go through Calendar_Wire_Date before encoding; a period that cannot be
        // read or decoded encodes as nothing.
        if (Schedule_Effective_Period(instance, text) && experiod_decodePeriod(text, &start, &end)) {
            start = Calendar_Wire_Date(start);
            end = Calendar_Wire_Date(end);
            len = encode_application_date(apdu, &start);
            len += encode_application_date(apdu + len, &end);
        }
        break;
    }
    case PROP_WEEKLY_SCHEDULE: {
        char text[EXPERIOD_DAY_TEXT_MAX + 1];
        if (data->array_index == 0) {
            // Index 0 answers the array size, always 7.
            len = encode_application_unsigned(apdu, 7);
        } else if (data->array_index == BACNET_ARRAY_ALL) {
            for (int day = 1; day <= 7; ++day) {
                if (!Schedule_Weekly_Schedule(instance, day, text))
                    text[0] = '\0';
                len += encode_day(apdu + len, text);
            }
        } else if (data->array_index > 7) {
            return TOBJ_Read_Error(data, ERROR_CLASS_PROPERTY, ERROR_CODE_INVALID_ARRAY_INDEX);
        } else {
            if (!Schedule_Weekly_Schedule(instance, static_cast<int>(data->array_index), text))
                text[0] = '\0';
            len = encode_day(apdu, text);
        }
        if (len > kMaxReply)
            return TOBJ_Read_Error(data, ERROR_CLASS_SERVICES, ERROR_CODE_NO_SPACE_FOR_OBJECT);
        break;
    }
    case PROP_EXCEPTION_SCHEDULE: {
        char text[EXPERIOD_EXCEPTION_TEXT_MAX + 1];
        if (!Schedule_Exception_Schedule(instance, text))
            text[0] = '\0';
        // Index 0 answers the number of stored events; otherwise the loop encodes every event or
        // only the one at the requested index.
        const int count = experiod_getNumberOfPeriods(text);
        if (data->array_index == 0) {
            len = encode_application_unsigned(apdu, static_cast<std::uint32_t>(count));
            break;
        }
        const bool all = data->array_index == BACNET_ARRAY_ALL;
        for (int i = 0; i < count; ++i) {
            if (!all && static_cast<std::uint32_t>(i) + 1 != data->array_index)
                continue;
            S_SPECIAL_EVENT e{};
            // An event whose text does not decode fails the read with invalid-array-index.
            if (!experiod_specialEventAt(text, i, &e))
                return TOBJ_Read_Error(data, ERROR_CLASS_PROPERTY, ERROR_CODE_INVALID_ARRAY_INDEX);
            len += encode_special_event(apdu + len, e);
        }
        break;
    }
    case PROP_SCHEDULE_DEFAULT: {
        s_any_number value{};
        if (Schedule_Schedule_Default(instance, &value))
            len = encode_any(apdu, value);
        break;
    }
    case PROP_LIST_OF_OBJECT_PROPERTY_REFERENCES:
        // Empty unless the schedules write objects.
        len = Sched_Refs_Encode(instance, apdu, kMaxReply);
        if (len < 0)
            return TOBJ_Read_Error(data, ERROR_CLASS_SERVICES, ERROR_CODE_NO_SPACE_FOR_OBJECT);
        break;
    case PROP_PRIORITY_FOR_WRITING:
        len = encode_application_unsigned(apdu, Schedule_Priority_For_Writing(instance));
        break;
    case PROP_RELIABILITY: {
        std::uint8_t reliability = Schedule_Reliability(instance);
        (void)Sched_Refs_Reliability(instance, &reliability);   // a failed write of a reference shows first
        len = encode_application_enumerated(apdu, reliability);
        break;
    }
    case PROP_SENSOR_ENABLE: len = encode_application_boolean(apdu, Schedule_Enable(instance)); break;
    case PROP_SELECTOR_1:
        // The selector is read as an unsigned value but encoded as a real.
        len = encode_application_real(apdu, static_cast<float>(Schedule_Selector(instance)));
        break;
    case PROP_PAR_REAL1:
    case PROP_PAR_REAL2:
        len = encode_application_real(apdu, Schedule_ParReal(instance, property - PROP_PAR_REAL1));
        break;
    case PROP_PAR_INT1:
    case PROP_PAR_INT2:
    case PROP_PAR_INT3:
    case PROP_PAR_INT4:
    case PROP_PAR_INT5:
        len = encode_application_unsigned(apdu, Schedule_ParUint(instance, property - PROP_PAR_INT1));
        break;
    case PROP_PAR_INT8: len = encode_application_unsigned(apdu, Schedule_ParUint(instance, 7)); break;
    default: return TOBJ_Read_Error(data, ERROR_CLASS_PROPERTY, ERROR_CODE_UNKNOWN_PROPERTY);
    }
    return len;
}

} // namespace

int Schedule_Read_Property(BACNET_READ_PROPERTY_DATA* data) { return TOBJ_Read_Property(data, kFamily); }

// --- Write-Property ---------------------------------------------------------------------------

bool Schedule_Write_Property(BACNET_WRITE_PROPERTY_DATA* data)
{
    // Checks access through kFamily before any decoding.
    if (!TOBJ_Write_Check(data, kFamily))
        return false;
    const std::uint32_t instance = data->object_instance;
    _an_schedule_object* r = record_of(instance);
    const int property = static_cast<int>(data->object_property);
    // The structured properties are decoded from the raw data here, before the single-value decode
    // that follows could reject them.
    switch (property) {
    case PROP_WEEKLY_SCHEDULE: return write_weekly(data);
    case PROP_EXCEPTION_SCHEDULE: return write_exceptions(data);
    case PROP_EFFECTIVE_PERIOD: return write_effective_period(data);
    case PROP_LIST_OF_OBJECT_PROPERTY_REFERENCES:
        // With the module off the list is read-only, so any write is denied.
        if (!Sched_Refs_Enabled())
            return TOBJ_Write_Denied(data);
        return Sched_Refs_Write(instance, data->application_data, data->application_data_len, &data->error_class,
                                &data->error_code);
    default: break;
    }

    BACNET_APPLICATION_DATA_VALUE value{};
    if (!TOBJ_Write_Decode(data, &value))
        return false;
    switch (property) {
    case PROP_OUT_OF_SERVICE:
        if (!IOV_Write_Tag_Ok(data, value, BACNET_APPLICATION_TAG_BOOLEAN))
            return false;
        return Schedule_Out_Of_Service_Set(instance, value.type.Boolean) || TOBJ_Write_Denied(data);
    case PROP_PRESENT_VALUE: {
        s_any_number any{};
        if (!BacnetApplicationDataValue2Anynum(&value, &any))
            return fail(data, ERROR_CLASS_PROPERTY, ERROR_CODE_INVALID_DATA_TYPE);
        // Present_Value is writable only out of service; the value is kept in the record and
        // Overridden is set.
        if (!Schedule_Out_Of_Service(instance))
            return TOBJ_Write_Denied(data);
        r->setpoint_attuale = any;
        return set_flag(r, r->pOverridden, true) || TOBJ_Write_Denied(data);
    }
    case PROP_SCHEDULE_DEFAULT: {
        s_any_number any{};
        if (!BacnetApplicationDataValue2Anynum(&value, &any))
            return fail(data, ERROR_CLASS_PROPERTY, ERROR_CODE_INVALID_DATA_TYPE);
        return Schedule_Schedule_Default_Set(instance, &any) || TOBJ_Write_Denied(data);
    }
    case PROP_PRIORITY_FOR_WRITING:
        if (!IOV_Write_Tag_Ok(data, value, BACNET_APPLICATION_TAG_UNSIGNED_INT))
            return false;
        // Out-of-range priorities get value-out-of-range, not write-access-denied.
        if (value.type.Unsigned_Int < 1 || value.type.Unsigned_Int > 16)
            return out_of_range(data);
        return Schedule_Priority_For_Writing_Set(instance, value.type.Unsigned_Int) || TOBJ_Write_Denied(data);
    case PROP_SELECTOR_1:
        if (!IOV_Write_Tag_Ok(data, value, BACNET_APPLICATION_TAG_UNSIGNED_INT))
            return false;
        // The selector write goes to slot 0 only; a failed store is reported as
        // write-access-denied.
        return Schedule_Selector_Set(instance, 0, value.type.Unsigned_Int) || TOBJ_Write_Denied(data);
    default: return TOBJ_Write_Denied(data);
    }
}
