/*
 * Helpers shared by the object families. Each family keeps a list of nodes behind a head; creation
 * pairs each node with a zeroed record of the family's type, and lookups by instance go through
 * the x_ list functions. Property values live in program memory at addresses held in the record:
 * the typed getters and setters go through the memory interface, fall back to defaults, and report
 * failed accesses through the family's reporter, while a missing argument or address sets the
 * system status to non-operational. Reports are suppressed while a CMMN_ReadScope is open on the
 * calling thread, and getters that return a name or text hand back shared scratch storage that the
 * next call overwrites. The rest decodes stamps and event bits and performs transitions and
 * acknowledgements.
 */
#include "objects/common.h"

#include <cstring>
#include <initializer_list>

#include "binding/bacnet_memory_itfc.h"
#include "binding/ticket_itfc.h"
#include "engine/heap.h"
#include "objects/bacnet_objects.h"
#include "objects/bacnet_timer.h"
#include "objects/device_state.h"
#include "objects/property_list.h"
#include "platform/module_state.h"

namespace {

constexpr std::uint32_t kStringMax = OBJECT_NAME_BYTES - 1;   // text bytes; the buffer adds the terminator

// Used wherever an argument or binding is missing, in place of a report against a record.
void non_operational() { Objects_System_Status_Set(STATUS_NON_OPERATIONAL, true); }

// The four properties every object has that property-list leaves out.
bool listed_in_property_list(int property)
{
    // Property-list building filters the required list through this, so these four never appear in
    // it.
    return property != PROP_OBJECT_IDENTIFIER && property != PROP_OBJECT_NAME && property != PROP_OBJECT_TYPE &&
           property != PROP_PROPERTY_LIST;
}

// Depth of the client reads this thread serves.
thread_local int read_scope_depth = 0;

template <typename T, typename Read>
T get_typed(void* record, std::uint32_t address, T def, CMMN_EventState_Set_t reporter, Read read)
{
    // A missing record, reporter or address flags the system non-operational and returns def
    // without reading.
    if (!record || !reporter || address == 0) {
        non_operational();
        return def;
    }
    T value = def;
    // A failed read is reported as cmmn_event_rwError, and the value comes back as the read left
    // it, starting from def.
    if (!read(&value, address, nullptr))
        CMMN_Report(reporter, record, cmmn_event_rwError);
    return value;
}

template <typename T, typename Write>
int set_typed(void* record, std::uint32_t address, T value, CMMN_EventState_Set_t reporter, Write write)
{
    if (!record || !reporter || address == 0) {
        non_operational();
        return 0;
    }
    // A read-only ticket address refuses the write quietly: 0 and no report.
    if (ticket_isAddressATicketMarkedAsReadOnly(address))
        return 0;
    // A failed write is reported as cmmn_event_rwError; 1 comes back only when the write succeeds.
    if (!write(address, value, 0)) {
        CMMN_Report(reporter, record, cmmn_event_rwError);
        return 0;
    }
    return 1;
}

// Reads the name of a node into buffer (kStringMax + 1 bytes); false when it cannot be read.
bool read_node_name(const _a_value_object* node, char* buffer)
{
    std::memset(buffer, 0, kStringMax + 1);
    // The buffer is zeroed first, so with at most kStringMax bytes read the text ends in a
    // terminator; only a positive result counts as a readable name.
    return bacnet_mem_itfc_getString(buffer, node->pName, kStringMax) > 0;
}

// The name and text the getters hand back, valid until the next call (under
// the model lock).
struct CommonScratch {
    BACNET_CHARACTER_STRING name;
    char text[kStringMax + 1];
};
// One instance serves every family, so a pointer from CMMN_ObjectName_Get or
// CMMN_stringProperty_Get is overwritten by the next such call from any family.
CommonScratch scratch{};
KLX_MODULE_STATE(scratch, "objects/common", [] { scratch = CommonScratch{}; });

} // namespace

// --- Family list helpers -----------------------------------------------------------

void CMMN_Reset(_a_value_object* head, std::uint32_t type)
{
    // Frees every node of the type, then re-initialises the head so the list is empty.
    x_FreeAll(head, type);
    CMMN_Init(head);
}

void CMMN_Init(_a_value_object* head)
{
    if (!head)
        return;
    // The head stays but forgets its chain; its own link and Id are cleared afterwards.
    x_ForgetList(head);
    head->pNext = nullptr;
    head->Id = 0;
}

unsigned CMMN_Count(_a_value_object* head) { return x_GetNumberOfIstances(head); }

std::uint32_t CMMN_Index_To_Instance(_a_value_object* head, unsigned index)
{
    const auto* node = x_GetObjectFromIndex(index, head);
    // Instance 0 also comes back for an index with no node.
    return node ? static_cast<std::uint32_t>(node->Id) : 0;
}

bool CMMN_Valid_Instance(_a_value_object* head, std::uint32_t instance)
{
    return x_GetExistInstance(instance, head) != nullptr;
}

bool CMMN_Name_Get_Encoded(_a_value_object* head, std::uint32_t instance, BACNET_CHARACTER_STRING* name)
{
    const auto* node = x_GetExistInstance(instance, head);
    if (!node || !name)
        return false;
    char text[kStringMax + 1];
    if (!read_node_name(node, text))
        return false;
    // Encoded as ANSI text of the name's own length.
    return characterstring_init(name, CHARACTER_ANSI_X34, text, std::strlen(text));
}

_a_value_object* CMMN_Create(_a_value_object* head, std::uint32_t name_address, std::uint32_t type,
                             std::uint32_t* instance, const std::uint32_t* mode, std::size_t record_size)
{
    // The instance and mode pointers must both be given and the record size must be non-zero;
    // otherwise nothing is created.
    if (!instance || !mode || record_size == 0)
        return nullptr;
    // The list function hands the instance back through instance; mode and type are set on the
    // node afterwards.
    _a_value_object* node = x_CreateNewObject(head, instance, type, name_address);
    if (!node)
        return nullptr;
    node->mode = *mode;
    node->obj_type = type;
    void* record = xMalloc(record_size);
    // If the record cannot be allocated, the new node is deleted again, so this path leaves no
    // node without pSpecific.
    if (!record) {
        x_DeleteObject(node->Id, type, head);
        return nullptr;
    }
    // Zeroing leaves every binding address in the record at 0 until compile, and the typed helpers
    // treat address 0 as missing.
    std::memset(record, 0, record_size);
    node->pSpecific = record;
    return node;
}

// --- Property lists ------------------------------------------------------------------

int* CMMN_GetProperties(_a_value_object* head, std::uint32_t instance, const int* full, int* buffer,
                        std::size_t maximum, CMMN_Check_Property_t check)
{
    if (!buffer)
        return nullptr;
    std::size_t used = 0;
    // buffer must hold maximum + 1 ints: up to maximum properties plus the -1. Example: full {A,
    // B, -1} with maximum 1 and a check accepting both gives {A, -1}; with no check nothing is
    // kept.
    for (const int* p = full; p && *p != -1 && used < maximum; ++p) {
        if (check && check(head, instance, *p) >= 0)
            buffer[used++] = *p;
    }
    buffer[used] = -1;
    return buffer;
}

void CMMN_Property_Lists(_a_value_object* head, std::uint32_t instance, const int** required,
                         const int** optional, const int** proprietary, const CMMN_FamilyLists& lists)
{
    // The required list is handed back as it is; the optional and proprietary lists are rebuilt
    // per instance into the family's buffers, so the returned pointers are shared and change on
    // the next call.
    if (required)
        *required = lists.required;
    const int* built_optional = CMMN_GetProperties(head, instance, lists.optional_all, lists.optional_buffer,
                                                   lists.optional_max, lists.check);
    const int* built_proprietary = CMMN_GetProperties(head, instance, lists.proprietary_all,
                                                      lists.proprietary_buffer, lists.proprietary_max, lists.check);
    if (optional)
        *optional = built_optional;
    if (proprietary)
        *proprietary = built_proprietary;
}

void CMMN_Property_List_Build(_a_value_object* head, std::uint32_t instance, const CMMN_FamilyLists& lists,
                              CMMN_PropertyListIds* out)
{
    const int* required = nullptr;
    const int* optional = nullptr;
    const int* proprietary = nullptr;
    CMMN_Property_Lists(head, instance, &required, &optional, &proprietary, lists);
    out->count = 0;
    // Required, optional, then proprietary, each in list order and capped at
    // CMMN_PROPERTY_LIST_MAX in total; the four leading properties are dropped only from the
    // required list.
    for (const int* list : {required, optional, proprietary}) {
        for (const int* p = list; p && *p != -1 && out->count < CMMN_PROPERTY_LIST_MAX; ++p) {
            if (list == required && !listed_in_property_list(*p))
                continue;
            out->ids[out->count++] = *p;
        }
    }
}

bool CMMN_Property_List_Identifier(_a_value_object* head, std::uint32_t instance, unsigned index, int* property,
                                   const CMMN_FamilyLists& lists)
{
    CMMN_PropertyListIds built;
    // The list is rebuilt on each call, so the index follows the instance's current optional
    // properties.
    CMMN_Property_List_Build(head, instance, lists, &built);
    if (index >= built.count)
        return false;
    if (property)
        *property = built.ids[index];
    return true;
}

unsigned CMMN_Property_Count(_a_value_object* head, std::uint32_t instance, const CMMN_FamilyLists& lists)
{
    CMMN_PropertyListIds built;
    CMMN_Property_List_Build(head, instance, lists, &built);
    return built.count;
}

// --- Object access -------------------------------------------------------------------

void* CMMN_pSpecific_Get(_a_value_object* head, std::uint32_t instance)
{
    // An unknown instance or a missing record flags non-operational and gives null.
    const auto* node = x_GetExistInstance(instance, head);
    if (!node || !node->pSpecific) {
        non_operational();
        return nullptr;
    }
    return node->pSpecific;
}

std::uint64_t CMMN_mode_Get(_a_value_object* head, std::uint32_t instance)
{
    const auto* node = x_GetExistInstance(instance, head);
    // An unknown instance flags non-operational and reads as mode 0.
    if (!node) {
        non_operational();
        return 0;
    }
    return node->mode;
}

BACNET_CHARACTER_STRING* CMMN_ObjectName_Get(_a_value_object* head, std::uint32_t instance,
                                             CMMN_EventState_Set_t reporter)
{
    // Points into the shared scratch, so the result holds only until the next name lookup.
    BACNET_CHARACTER_STRING& name = scratch.name;
    const auto* node = x_GetExistInstance(instance, head);
    if (!node) {
        non_operational();
        return nullptr;
    }
    char text[kStringMax + 1];
    if (!read_node_name(node, text)) {
        // The failure is reported against the record when a reporter is given; without one, it
        // falls back to the system status.
        if (reporter && node->pSpecific)
            CMMN_Report(reporter, node->pSpecific, cmmn_event_rwError);
        else
            non_operational();
        return nullptr;
    }
    (void)characterstring_init(&name, CHARACTER_ANSI_X34, text, std::strlen(text));   // text is bounded above
    return &name;
}

int CMMN_Report(CMMN_EventState_Set_t reporter, void* record, std::uint8_t event)
{
    // While any read scope is open on this thread nothing is reported and 0 comes back; otherwise
    // the reporter's own result is returned.
    if (!reporter || read_scope_depth > 0)
        return 0;
    return reporter(record, event);
}

// Scopes nest by counting, so suppression lasts until the outermost scope is destroyed.
CMMN_ReadScope::CMMN_ReadScope() { ++read_scope_depth; }
CMMN_ReadScope::~CMMN_ReadScope() { --read_scope_depth; }

// --- Typed property helpers ------------------------------------------------------

bool CMMN_boolProperty_Get(void* record, std::uint32_t address, bool def, CMMN_EventState_Set_t reporter)
{
    return get_typed<bool>(record, address, def, reporter, bacnet_mem_itfc_getBool);
}

int CMMN_boolProperty_Set(void* record, std::uint32_t address, bool value, CMMN_EventState_Set_t reporter)
{
    // Stored as a byte, 1 or 0.
    return set_typed<std::uint8_t>(record, address, value ? 1 : 0, reporter, bacnet_mem_itfc_writeBoolVal);
}

std::uint8_t CMMN_uint8Property_Get(void* record, std::uint32_t address, std::uint8_t def,
                                    CMMN_EventState_Set_t reporter)
{
    return get_typed<std::uint8_t>(record, address, def, reporter, bacnet_mem_itfc_getUint8);
}

int CMMN_uint8Property_Set(void* record, std::uint32_t address, std::uint8_t value, CMMN_EventState_Set_t reporter)
{
    return set_typed<std::uint8_t>(record, address, value, reporter, bacnet_mem_itfc_writeUint8Val);
}

std::uint16_t CMMN_uint16Property_Get(void* record, std::uint32_t address, std::uint16_t def,
                                      CMMN_EventState_Set_t reporter)
{
    return get_typed<std::uint16_t>(record, address, def, reporter, bacnet_mem_itfc_getUint16);
}

int CMMN_uint16Property_Set(void* record, std::uint32_t address, std::uint16_t value,
                            CMMN_EventState_Set_t reporter)
{
    return set_typed<std::uint16_t>(record, address, value, reporter, bacnet_mem_itfc_writeUint16Val);
}

std::uint32_t CMMN_uint32Property_Get(void* record, std::uint32_t address, std::uint32_t def,
                                      CMMN_EventState_Set_t reporter)
{
    return get_typed<std::uint32_t>(record, address, def, reporter, bacnet_mem_itfc_getUint32);
}

int CMMN_uint32Property_Set(void* record, std::uint32_t address, std::uint32_t value,
                            CMMN_EventState_Set_t reporter)
{
    return set_typed<std::uint32_t>(record, address, value, reporter, bacnet_mem_itfc_writeUint32Val);
}

std::int32_t CMMN_int32Property_Get(void* record, std::uint32_t address, std::int32_t def,
                                    CMMN_EventState_Set_t reporter)
{
    return get_typed<std::int32_t>(record, address, def, reporter, bacnet_mem_itfc_getInt32);
}

int CMMN_int32Property_Set(void* record, std::uint32_t address, std::int32_t value, CMMN_EventState_Set_t reporter)
{
    return set_typed<std::int32_t>(record, address, value, reporter, bacnet_mem_itfc_writeInt32Val);
}

float CMMN_floatProperty_Get(void* record, std::uint32_t address, float def, CMMN_EventState_Set_t reporter)
{
    return get_typed<float>(record, address, def, reporter, bacnet_mem_itfc_getFloat);
}

int CMMN_floatProperty_Set(void* record, std::uint32_t address, float value, CMMN_EventState_Set_t reporter)
{
    return set_typed<float>(record, address, value, reporter, bacnet_mem_itfc_writeFloatVal);
}

char* CMMN_stringProperty_Get(void* record, std::uint32_t address, char* def, CMMN_EventState_Set_t reporter)
{
    char* const text = scratch.text;
    if (!record || !reporter || address == 0) {
        non_operational();
        return def;
    }
    // Cleared first so the text is terminated; here any non-negative result counts, so an empty
    // string reads as "" and not as a failure.
    std::memset(text, 0, sizeof scratch.text);
    if (bacnet_mem_itfc_getString(text, address, kStringMax) < 0) {
        CMMN_Report(reporter, record, cmmn_event_rwError);
        return def;
    }
    return text;
}

int CMMN_stringProperty_Set(void* record, std::uint32_t address, const char* value, CMMN_EventState_Set_t reporter)
{
    if (!record || !reporter || address == 0 || !value) {
        non_operational();
        return 0;
    }
    if (ticket_isAddressATicketMarkedAsReadOnly(address))
        return 0;
    // The memory layer may cut its source in place: hand it a copy.
    char text[kStringMax + 1] = {};
    // Copies at most kStringMax bytes, and the zero-initialised buffer keeps the terminator even
    // when value is longer.
    std::strncpy(text, value, kStringMax);
    const int result = bacnet_mem_itfc_setString(address, text, kStringMax);
    // Ticket memory reports success as TKAPI_RESULT_OK; other memory types report it as any
    // non-negative result.
    const bool ok = bacnet_mem_itfc_getMemType(address) == BACNET_MEM_TICKET ? result == TKAPI_RESULT_OK
                                                                              : result >= 0;
    if (!ok) {
        CMMN_Report(reporter, record, cmmn_event_rwError);
        return 0;
    }
    return 1;
}

// --- Encodings -----------------------------------------------------------------------

bool CMMN_StatusFlag_Decode(std::uint8_t index, bool in_alarm, bool fault, bool overridden, bool out_of_service)
{
    // Any other index reads as false.
    switch (index) {
    case STATUS_FLAG_IN_ALARM:
        return in_alarm;
    case STATUS_FLAG_FAULT:
        return fault;
    case STATUS_FLAG_OVERRIDDEN:
        return overridden;
    case STATUS_FLAG_OUT_OF_SERVICE:
        return out_of_service;
    default:
        return false;
    }
}

BACNET_EVENT_STATE CMMN_EventState_Decode(std::uint8_t actual_state)
{
    // Any state outside the four known codes is reported as fault.
    switch (actual_state) {
    case cmmn_state_normal:
        return EVENT_STATE_NORMAL;
    case cmmn_state_lowLimit:
        return EVENT_STATE_LOW_LIMIT;
    case cmmn_state_highLimit:
        return EVENT_STATE_HIGH_LIMIT;
    case cmmn_state_offNormal:
        return EVENT_STATE_OFFNORMAL;
    default:
        return EVENT_STATE_FAULT;
    }
}

bool CMMN_EventEnable_Decode(std::uint8_t transition, std::uint8_t event_enable)
{
    // One bit per transition, bit n for transition n. Example: transition 1 with event_enable 2
    // (binary 010) gives true; an out-of-range transition gives false.
    return transition < MAX_BACNET_EVENT_TRANSITION && (event_enable >> transition) & 1u;
}

bool CMMN_AckedTransitions_Decode(std::uint8_t transition, std::uint8_t acked_transitions)
{
    // In the stored byte a set bit marks an unacknowledged transition, so the decode answers true
    // when the bit is clear: acked_transitions 1 gives false for transition 0 and true for
    // transition 1.
    return transition < MAX_BACNET_EVENT_TRANSITION && !((acked_transitions >> transition) & 1u);
}

void CMMN_AckedTransitions_Encode(std::uint8_t transition, std::uint8_t acked, std::uint8_t* acked_transitions)
{
    if (!acked_transitions || transition >= MAX_BACNET_EVENT_TRANSITION)
        return;
    const auto bit = static_cast<std::uint8_t>(1u << transition);
    // Acknowledging (acked 1) clears the transition's bit and any other value sets it. Example:
    // acked_transitions 7 with transition 1 acknowledged becomes 5.
    if (acked == 1)
        *acked_transitions = static_cast<std::uint8_t>(*acked_transitions & ~bit);
    else
        *acked_transitions = static_cast<std::uint8_t>(*acked_transitions | bit);
}

void CMMN_DateStamp_Decode(std::uint32_t stamp, BACNET_DATE* date)
{
    if (!date)
        return;
    // Stamp bytes from high to low are year offset, month, day and weekday. Example: a top byte of
    // 5 gives year 2005.
    const auto year = static_cast<std::uint8_t>(stamp >> 24);
    // The codec keeps full years; 1900 + 255 is its "unspecified" year.
    date->year = year == 0xFF ? 1900 + 255 : 2000 + year;
    date->month = static_cast<std::uint8_t>(stamp >> 16);
    date->day = static_cast<std::uint8_t>(stamp >> 8);
    date->wday = static_cast<std::uint8_t>(stamp);
}

void CMMN_TimeStamp_Decode(std::uint32_t stamp, BACNET_TIME* time)
{
    if (!time)
        return;
    // Bytes from high to low are hour, minute, second and hundredths.
    time->hour = static_cast<std::uint8_t>(stamp >> 24);
    time->min = static_cast<std::uint8_t>(stamp >> 16);
    time->sec = static_cast<std::uint8_t>(stamp >> 8);
    time->hundredths = static_cast<std::uint8_t>(stamp);
}

namespace {

// A field of a BACnet date or time: in its range or 255, unspecified.
bool field_ok(std::uint8_t value, std::uint8_t low, std::uint8_t high)
{
    return value == 0xFF || (value >= low && value <= high);
}


}  // namespace

void CMMN_Stamp_Decode(std::uint32_t date_stamp, std::uint32_t time_stamp, BACNET_DATE_TIME* date_time)
{
    if (!date_time)
        return;
    CMMN_DateStamp_Decode(date_stamp, &date_time->date);
    CMMN_TimeStamp_Decode(time_stamp, &date_time->time);
    // Months 13 and 14 (odd, even) and days 32 to 34 (last, odd, even) are the standard's own.
    const BACNET_DATE& d = date_time->date;
    const BACNET_TIME& t = date_time->time;
    // Example: an hour byte of 24 fails the 0 to 23 range, so both date and time are replaced.
    const bool valid = field_ok(d.month, 1, 14) && field_ok(d.day, 1, 34) && field_ok(d.wday, 1, 7) &&
                       field_ok(t.hour, 0, 23) && field_ok(t.min, 0, 59) && field_ok(t.sec, 0, 59) &&
                       field_ok(t.hundredths, 0, 99);
    if (!valid) {
        // One bad field discards the whole stamp: date and time are both decoded from
        // CMMN_STAMP_UNSPECIFIED.
        CMMN_DateStamp_Decode(CMMN_STAMP_UNSPECIFIED, &date_time->date);
        CMMN_TimeStamp_Decode(CMMN_STAMP_UNSPECIFIED, &date_time->time);
    }
}

// --- Transition and acknowledgement --------------------------------------------------

int CMMN_Transition_Perform(_a_value_object* head, std::uint32_t instance, BACNET_EVENT_STATE from_state,
                            std::uint8_t transition, CMMN_EventState_Get_t event_state_get,
                            CMMN_EventState_Set_t reporter, CMMN_EventEnable_Get_t event_enable_get,
                            CMMN_EventDetectionEnable_Get_t event_detection_enable_get,
                            CMMN_Stamp_Set_t date_stamp_set, CMMN_Stamp_Set_t time_stamp_set,
                            CMMN_Notify_t notify)
{
    void* record = CMMN_pSpecific_Get(head, instance);
    if (!record)
        return 0;
    // Every callback except notify is required, and the transition must be in range.
    if (!event_state_get || !reporter || !event_enable_get || !event_detection_enable_get || !date_stamp_set ||
        !time_stamp_set || transition >= MAX_BACNET_EVENT_TRANSITION) {
        non_operational();
        return 0;
    }
    // With detection off, nothing is stamped, notified or recorded.
    if (!event_detection_enable_get(head, instance))
        return 0;
    _a_value_object* node = x_GetExistInstance(instance, head);
    // The node exists here because its record was found above; a mask address of 0 is treated like
    // any missing binding.
    if (node->pTransitionMask == 0) {
        non_operational();
        return 0;
    }
    std::uint8_t mask = 0;
    if (!bacnet_mem_itfc_getUint8(&mask, node->pTransitionMask, nullptr)) {
        CMMN_Report(reporter, record, cmmn_event_rwError);
        return 0;
    }

    const auto bit = static_cast<std::uint8_t>(1u << transition);
    // The state is read from the getter as it stands now, while from_state comes from the caller.
    const BACNET_EVENT_STATE to_state = event_state_get(head, instance);
    // Time and date are taken once, so both stamps refer to the same moment.
    const std::uint32_t time = BACnetTimeStamp();
    const std::uint32_t date = BACnetDateStamp();
    // Stamps and notifications only for enabled transitions; the program's
    // byte records every transition while detection is on.
    const bool notified = event_enable_get(head, instance, transition);
    if (notified) {
        date_stamp_set(head, instance, transition, date);
        time_stamp_set(head, instance, transition, time);
    }
    // Queued when notified; nobody can acknowledge what needs no
    // acknowledgement: the dispatch counts it as done.
    if (notify)
        notify(node, from_state, to_state, transition, notified);
    // The transition's bit is set in the program's byte last, after the stamps and notification,
    // and 1 comes back only when that write succeeds. Example: mask 1 with transition 2 writes 5.
    mask = static_cast<std::uint8_t>(mask | bit);
    return bacnet_mem_itfc_writeUint8Val(node->pTransitionMask, mask, 0) ? 1 : 0;
}

int CMMN_Ack_Function(_a_value_object* head, BACNET_ALARM_ACK_DATA* ack, BACNET_ERROR_CODE* status,
                      CMMN_AckedTransitions_Set_t acked_transitions_set)
{
    if (!ack || !status || !acked_transitions_set) {
        non_operational();
        return -1;
    }
    // The acknowledged event state picks the transition: normal and fault map to their own
    // transitions, and every other state maps to off-normal.
    std::uint8_t transition = TRANSITION_TO_OFFNORMAL;
    if (ack->eventStateAcked == EVENT_STATE_NORMAL)
        transition = TRANSITION_TO_NORMAL;
    else if (ack->eventStateAcked == EVENT_STATE_FAULT)
        transition = TRANSITION_TO_FAULT;
    // Marks the transition acknowledged for the instance named in the request; status is not
    // written here, and the result is 1 or -1.
    return acked_transitions_set(head, ack->eventObjectIdentifier.instance, transition, 1) ? 1 : -1;
}
