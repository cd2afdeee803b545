#pragma once

// Property lists: int arrays of property identifiers ended by -1.

#include <cstdint>

struct property_list_t {
    const int* pList;
    unsigned count;
};

struct special_property_list_t {
    property_list_t Required;
    property_list_t Optional;
    property_list_t Proprietary;
};

// Entries before the -1 terminator; 0 for a null list.
unsigned property_list_count(const int* list);
// True when the property is in the list.
bool property_list_member(const int* list, int property);
