#pragma once

// Pieces the calendar, schedule, season and alarm-enable families share:
// creation with a name unique in the family, the record and text accessors,
// the passes, and the steps of Read/Write-Property that every one of them takes.
// A family describes itself once in a TOBJ_Family and hands that to the helpers.

#include <cstddef>
#include <cstdint>

#include "codec/bacapp.h"
#include "codec/bacreq.h"
#include "objects/bacnet_objects.h"
#include "objects/common.h"
#include "objects/experiod.h"
#include "objects/property_list.h"

struct TOBJ_Family {
    _a_value_object* head;
    std::uint32_t type;
    const CMMN_FamilyLists& lists;   // lists.check decides which properties an object has
    CMMN_EventState_Set_t reporter;
    const char* (*description)(std::uint32_t instance);
    // Properties besides property-list that take an array index; null for none.
    const property_set_t* arrays;
    // Read of the family's own properties: encoded length, or -1 with the error
    // set (TOBJ_Read_Error).
    int (*encode)(BACNET_READ_PROPERTY_DATA* data, std::uint8_t* apdu, int property);
};

// Creates the node and a zeroed record of record_size bytes in head's list;
// null when the name cannot be read or another object of the list carries
// it, the registry refuses, or there is no memory (the node is removed again).
_a_value_object* TOBJ_Create(_a_value_object* head, std::uint32_t type, std::uint32_t name_address,
                             std::uint32_t* instance, const std::uint32_t* mode, std::size_t record_size);

// The same for a family record with pDescription, pQILEvent, init and run:
// the record value-initialised, both bindings not provided, init and run
// installed. The family marks its other bindings itself.
template <class Record>
_a_value_object* TOBJ_Create(const TOBJ_Family& family, std::uint32_t name_address, std::uint32_t* instance,
                             const std::uint32_t* mode, void (*init)(_a_value_object*),
                             void (*run)(_a_value_object*))
{
    _a_value_object* node = TOBJ_Create(family.head, family.type, name_address, instance, mode, sizeof(Record));
    if (!node)
        return nullptr;
    auto* r = static_cast<Record*>(node->pSpecific);
    *r = Record{};
    r->pDescription = EXPERIOD_NOT_BOUND;
    r->pQILEvent = EXPERIOD_NOT_BOUND;
    r->init = init;
    r->run = run;
    return node;
}

// The record of an instance; null (and the device non-operational) when missing.
template <class Record>
Record* TOBJ_Record(const TOBJ_Family& family, std::uint32_t instance)
{
    return static_cast<Record*>(CMMN_pSpecific_Get(family.head, instance));
}

// Calls the record's init or run (the member `step`) when the node has both.
template <class Record>
void TOBJ_Pass(_a_value_object* node, void (*Record::*step)(_a_value_object*))
{
    auto* r = node ? static_cast<Record*>(node->pSpecific) : nullptr;
    if (r && r->*step)
        (r->*step)(node);
}

// The property check of a family: -1 for a missing object or record, 0 for a
// required property, for the description 0 when it is bound; any other
// property is the family's: own(node, record, property).
template <class Record, class Own>
int TOBJ_Check_Property(_a_value_object* head, std::uint32_t instance, int property, const property_set_t& required,
                        Own own)
{
    const _a_value_object* node = x_GetExistInstance(instance, head);
    if (!node || !node->pSpecific)
        return -1;
    const auto& r = *static_cast<const Record*>(node->pSpecific);
    if (required.contains(property))
        return 0;
    if (property == PROP_DESCRIPTION)
        return r.pDescription != EXPERIOD_NOT_BOUND ? 0 : -1;
    return own(*node, r, property);
}

// Name from program memory; null when it cannot be read (reporter called).
const char* TOBJ_Name(const TOBJ_Family& family, std::uint32_t instance);

// Description text (shared buffer of CMMN_stringProperty_Get), null when unreadable.
template <class Record>
const char* TOBJ_Description(const TOBJ_Family& family, std::uint32_t instance)
{
    Record* r = TOBJ_Record<Record>(family, instance);
    return r ? CMMN_stringProperty_Get(r, r->pDescription, nullptr, family.reporter) : nullptr;
}

template <class Record>
bool TOBJ_Description_Set(const TOBJ_Family& family, std::uint32_t instance, const char* text)
{
    Record* r = TOBJ_Record<Record>(family, instance);
    return r && CMMN_stringProperty_Set(r, r->pDescription, text, family.reporter) == 1;
}

// --- Read-Property ---------------------------------------------------------------------------

// The whole Read-Property of a family: 0 without a reply buffer; unknown-object,
// unknown-property (lists.check) and property-is-not-an-array refused first;
// object-identifier, object-name (other when unreadable), object-type,
// description and property-list answered here, the rest by family.encode.
int TOBJ_Read_Property(BACNET_READ_PROPERTY_DATA* data, const TOBJ_Family& family);
// Sets the error and returns -1.
int TOBJ_Read_Error(BACNET_READ_PROPERTY_DATA* data, BACNET_ERROR_CLASS error_class, BACNET_ERROR_CODE code);
// Application character string of text (empty for null).
int TOBJ_Encode_Text(std::uint8_t* apdu, const char* text);
// The text that fill writes for the instance into a buffer of TOBJ_TEXT_BYTES;
// an empty string when fill fails.
inline constexpr std::size_t TOBJ_TEXT_BYTES = 256;
int TOBJ_Encode_Text_Of(std::uint8_t* apdu, std::uint32_t instance, bool (*fill)(std::uint32_t instance, char* out));
// property-list of an object: index 0 the count, n the n-th entry, none all;
// -1 with invalid-array-index past the end.
int TOBJ_Encode_Property_List(BACNET_READ_PROPERTY_DATA* data, std::uint8_t* apdu, _a_value_object* head,
                              const CMMN_FamilyLists& lists);

// --- Write-Property --------------------------------------------------------------------------

// First steps of a family's Write-Property: false for null data, with
// unknown-object for a missing object, with write-access-denied for a
// property the object does not have (lists.check).
bool TOBJ_Write_Check(BACNET_WRITE_PROPERTY_DATA* data, const TOBJ_Family& family);
// The request's one application value; false with value-out-of-range when it
// is empty, too long or does not decode.
bool TOBJ_Write_Decode(BACNET_WRITE_PROPERTY_DATA* data, BACNET_APPLICATION_DATA_VALUE* value);
// A character string handed to set with at most 127 characters; false with
// invalid-data-type for another tag, with write-access-denied when set refuses.
bool TOBJ_Write_Text(BACNET_WRITE_PROPERTY_DATA* data, const BACNET_APPLICATION_DATA_VALUE& value,
                     bool (*set)(std::uint32_t instance, const char* text));
// Sets write-access-denied and returns false.
bool TOBJ_Write_Denied(BACNET_WRITE_PROPERTY_DATA* data);
