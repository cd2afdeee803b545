#pragma once

// Season objects (proprietary type 133): one yearly period as a start and an
// end day of a 366-day year; the present value is that period made concrete
// for today, DD/MM/YYYY:DD/MM/YYYY. A schedule whose selector is not 0 takes
// it as its effective period.

#include <array>
#include <cstdint>

#include "codec/bac_codec.h"
#include "codec/bacstr.h"
#include "codec/bacreq.h"
#include "objects/bacnet_objects.h"

enum stc_events : std::uint8_t {
    stc_event_none = 0,
    stc_event_rwOk = 1,
    stc_event_rwError = 2,
};

struct _an_stagclim_object {
    std::uint32_t pDescription;
    std::array<std::uint32_t, 2> pParUint;   // [0] start day, [1] end day, 0 = 1 January
    std::uint32_t pQILEvent;
    std::uint8_t actual_state;
    std::uint8_t actual_event;               // stc_events
    void (*init)(_a_value_object* node);
    void (*run)(_a_value_object* node);
};

inline constexpr std::size_t PROP_STAGCLIM_PERIOD_MAX = 128;

// Object-type table row.
void Prop_StagClim_Init();
unsigned Prop_StagClim_Count();
std::uint32_t Prop_StagClim_Index_To_Instance(unsigned index);
bool Prop_StagClim_Valid_Instance(std::uint32_t instance);
bool Prop_StagClim_Object_Name(std::uint32_t instance, BACNET_CHARACTER_STRING* name);
int Prop_StagClim_Read_Property(BACNET_READ_PROPERTY_DATA* data);
bool Prop_StagClim_Write_Property(BACNET_WRITE_PROPERTY_DATA* data);
void Prop_StagClim_Property_Lists(std::uint32_t instance, const int** required, const int** optional,
                                  const int** proprietary);

_a_value_object* Prop_StagClim_Create(std::uint32_t name_address, std::uint32_t* instance, std::uint32_t* mode);
bool Prop_StagClim_Compile(void* record);
// Binds the record's fields to the description registers; false only for a null record.
bool CompileBacnetPOStagClimObject(_an_stagclim_object* record);
const char* Prop_StagClim_Name_Read(std::uint32_t instance);
void Prop_StagClim_FreeAll();
_a_value_object* GetPropStagClimQUeueHead();

// No work at start or per pass.
void Prop_StagClim_Do_Init(_a_value_object* node);
void Prop_StagClim_Do_Run(_a_value_object* node);
void Prop_StagClim_RT_Init(_a_value_object* node);
void Prop_StagClim_RT_Run(_a_value_object* node);

// Period text for today into out (PROP_STAGCLIM_PERIOD_MAX + 1 bytes); false
// when a day cannot be converted or the instance is unknown.
bool Prop_StagClim_Present_Value(std::uint32_t instance, char* out);
bool Prop_StagClim_Period(std::uint32_t instance, char* out);
bool Prop_StagClim_CreateString(std::uint32_t start_day, std::uint32_t end_day, char* out);
std::uint32_t Prop_StagClim_ParUint(std::uint32_t instance, int index);   // index 0..1
bool Prop_StagClim_ParUint_Set(std::uint32_t instance, int index, std::uint32_t value);
const char* Prop_StagClim_Description(std::uint32_t instance);
bool Prop_StagClim_Description_Set(std::uint32_t instance, const char* text);
const char* Prop_StagClim_Name(std::uint32_t instance);
std::uint64_t Prop_StagClim_Mode(std::uint32_t instance);

// Day numbers on a 366-day year (February always 29 days), 1-based.
std::uint32_t BacnetDate2Number(const BACNET_DATE* date);
// Month and day of day n (1..366); false outside.
bool Prop_StagClim_GetBacDate(std::uint32_t n, BACNET_DATE* date);
// Month and day of day n, the year of the period's start (of its end when
// end is set), weekday 1; false when n cannot be converted.
bool Number2BacnetDate(BACNET_DATE* date, std::uint32_t n, std::uint32_t instance, bool end);
