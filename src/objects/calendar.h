#pragma once

// Calendar objects (type 6): a date list kept in program memory as
// calendar-entry text (objects/experiod.h); the present value is true while
// today matches an entry and is recomputed every BACnet task pass.
// Schedules consult calendars through calendar references.

#include <cstdint>

#include "codec/bac_codec.h"
#include "codec/bacstr.h"
#include "codec/bacreq.h"
#include "objects/bacnet_objects.h"
#include "objects/experiod.h"

struct _an_calendar_object {
    std::uint32_t pDescription;   // binding addresses, 0xFFFFFFFF when not provided
    bool bValue;                  // present value
    std::uint32_t pDateList;
    std::uint32_t pQILEvent;      // not used by the calendar
    std::uint8_t actual_state;
    std::uint8_t actual_event;
    void (*init)(_a_value_object* node);
    void (*run)(_a_value_object* node);
};

// Object-type table row.
void Calendar_Init();
unsigned Calendar_Count();
std::uint32_t Calendar_Index_To_Instance(unsigned index);
bool Calendar_Valid_Instance(std::uint32_t instance);
bool Calendar_Object_Name(std::uint32_t instance, BACNET_CHARACTER_STRING* name);
int Calendar_Read_Property(BACNET_READ_PROPERTY_DATA* data);
bool Calendar_Write_Property(BACNET_WRITE_PROPERTY_DATA* data);
void Calendar_Property_Lists(std::uint32_t instance, const int** required, const int** optional,
                             const int** proprietary);

// Creation by the register interface; the node or null.
_a_value_object* Calendar_Create(std::uint32_t name_address, std::uint32_t* instance, std::uint32_t* mode);
bool Calendar_Compile(void* record);
// Binds the record's fields to the description registers; false only for a null record.
bool CompileBacnetCalendarObject(_an_calendar_object* record);
const char* Calendar_Name_Read(std::uint32_t instance);   // null when unreadable
void Calendar_FreeAll();
_a_value_object* GetCalendarQUeueHead();

// BACnet task passes (the record's init and run).
void Calendar_Do_Init(_a_value_object* node);
void Calendar_Do_Run(_a_value_object* node);
void Calendar_RT_Init(_a_value_object* node);
void Calendar_RT_Run(_a_value_object* node);

// Accessors by instance.
bool Calendar_Present_Value(std::uint32_t instance);   // false for an unknown instance
// The present value's address for property 85; null for any other property,
// and for an unknown instance (with a console message).
const bool* Calendar_GetPropertyAddress(std::uint32_t instance, std::uint32_t property);
// Date list text into out (EXPERIOD_DATE_LIST_MAX + 1 bytes); false when unreadable.
bool Calendar_Date_List(std::uint32_t instance, char* out);
// Refuses texts longer than 127 characters.
bool Calendar_Date_List_Set(std::uint32_t instance, const char* text);
int Calendar_Date_List_Count(std::uint32_t instance);   // -1 when unreadable
const char* Calendar_Name(std::uint32_t instance);
bool Calendar_Name_Set(std::uint32_t instance, const char* text);
const char* Calendar_Description(std::uint32_t instance);
bool Calendar_Description_Set(std::uint32_t instance, const char* text);
std::uint64_t Calendar_Mode(std::uint32_t instance);

// BACnetCalendarEntry on the wire (date [0], date range [1], week-n-day [2]),
// shared with the schedule's special events. Encode: bytes written. Decode:
// bytes read, CALENDAR_ENTRY_BAD_TAG for a tag number above 2,
// CALENDAR_ENTRY_BAD when it does not decode.
inline constexpr int CALENDAR_ENTRY_BAD = -1;
inline constexpr int CALENDAR_ENTRY_BAD_TAG = -2;
int Calendar_Encode_Entry(std::uint8_t* apdu, const S_PERIOD_CALENTRY* entry);
int Calendar_Decode_Entry(const std::uint8_t* apdu, std::uint32_t apdu_len, S_PERIOD_CALENTRY* entry);
// A date as sent: weekday computed, 255 when the year, month or day is a wildcard.
BACNET_DATE Calendar_Wire_Date(BACNET_DATE date);

// True when date (year, month, day, wday) matches the entry.
bool CheckCalendarEntry(const S_PERIOD_CALENTRY* entry, const BACNET_DATE* date);
// Sets and returns the weekday of a date (1 Monday .. 7 Sunday).
std::uint8_t getWDay(BACNET_DATE* date);
