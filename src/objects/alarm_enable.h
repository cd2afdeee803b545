#pragma once

// Alarm-enable objects (proprietary type 134): five settings 0..3 that the
// control program reads to enable or grade its alarms. The firmware exposes
// them as proprietary properties 519..523 and checks their range.

#include <array>
#include <cstdint>

#include "codec/bacstr.h"
#include "codec/bacreq.h"
#include "objects/bacnet_objects.h"

// Same values as the notification-class events.
enum ena_events : std::uint8_t {
    ena_event_none = 0,
    ena_event_rwOk = 1,
    ena_event_rwError = 2,
    ena_event_rw_fatal = 3,
};

inline constexpr int PROP_ENAALARM_SETTINGS = 5;
inline constexpr std::uint16_t PROP_ENAALARM_SETTING_MAX = 3;

struct _an_enaalarm_object {
    std::uint32_t pDescription;
    std::array<std::uint32_t, PROP_ENAALARM_SETTINGS> pParUint;   // each an unsigned 16-bit value
    std::uint32_t pQILEvent;
    std::uint8_t actual_state;
    std::uint8_t actual_event;               // ena_events
    void (*init)(_a_value_object* node);
    void (*run)(_a_value_object* node);
};

// Object-type table row.
void Prop_EnaAlarm_Init();
unsigned Prop_EnaAlarm_Count();
std::uint32_t Prop_EnaAlarm_Index_To_Instance(unsigned index);
bool Prop_EnaAlarm_Valid_Instance(std::uint32_t instance);
bool Prop_EnaAlarm_Object_Name(std::uint32_t instance, BACNET_CHARACTER_STRING* name);
int Prop_EnaAlarm_Read_Property(BACNET_READ_PROPERTY_DATA* data);
bool Prop_EnaAlarm_Write_Property(BACNET_WRITE_PROPERTY_DATA* data);
void Prop_EnaAlarm_Property_Lists(std::uint32_t instance, const int** required, const int** optional,
                                  const int** proprietary);

_a_value_object* Prop_EnaAlarm_Create(std::uint32_t name_address, std::uint32_t* instance, std::uint32_t* mode);
bool Prop_EnaAlarm_Compile(void* record);
// Binds the record's fields to the description registers; false only for a null record.
bool CompileBacnetPOEnaAlarmObject(_an_enaalarm_object* record);
const char* Prop_EnaAlarm_Name_Read(std::uint32_t instance);
void Prop_EnaAlarm_FreeAll();
_a_value_object* GetPropEnaAlarmQUeueHead();

void Prop_EnaAlarm_Do_Init(_a_value_object* node);
void Prop_EnaAlarm_Do_Run(_a_value_object* node);
void Prop_EnaAlarm_RT_Init(_a_value_object* node);   // clears state and event
void Prop_EnaAlarm_RT_Run(_a_value_object* node);    // no work

// Setting i (0..4); 0 for any other i or a failed read.
std::uint16_t Prop_EnaAlarm_ParUint(std::uint32_t instance, int index);
// Stored only for i 0..4 and a value 0..3; false otherwise.
bool Prop_EnaAlarm_ParUint_Set(std::uint32_t instance, int index, std::uint32_t value);
// "a,b,c,d,e": each setting as '0' plus its low byte. out holds at least 10 bytes;
// false for an unknown instance.
bool Prop_EnaAlarm_Present_Value(std::uint32_t instance, char* out);
const char* Prop_EnaAlarm_Description(std::uint32_t instance);
bool Prop_EnaAlarm_Description_Set(std::uint32_t instance, const char* text);
