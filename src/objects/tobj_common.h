#pragma once

// Pieces the calendar, schedule and season families share: creation with a
// name unique in the family, and the small Read-Property helpers.

#include <cstddef>
#include <cstdint>

#include "comm/rp.h"
#include "objects/bacnet_objects.h"
#include "objects/common.h"

// Creates the node and a zeroed record of record_size bytes in head's list;
// null when the name cannot be read or another object of the list carries
// it, the registry refuses, or there is no memory (the node is removed again).
_a_value_object* TOBJ_Create(_a_value_object* head, std::uint32_t type, std::uint32_t name_address,
                             std::uint32_t* instance, const std::uint32_t* mode, std::size_t record_size);
// Sets the error and returns -1.
int TOBJ_Read_Error(BACNET_READ_PROPERTY_DATA* data, BACNET_ERROR_CLASS error_class, BACNET_ERROR_CODE code);
// Application character string of text (empty for null).
int TOBJ_Encode_Text(std::uint8_t* apdu, const char* text);
// property-list of an object: index 0 the count, n the n-th entry, none all;
// -1 with invalid-array-index past the end.
int TOBJ_Encode_Property_List(BACNET_READ_PROPERTY_DATA* data, std::uint8_t* apdu, _a_value_object* head,
                              const CMMN_FamilyLists& lists);
