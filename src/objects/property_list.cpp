/*
 * Counts and searches int property-identifier lists ended by -1, treating a null list as empty and
 * holding no members.
 */
#include "objects/property_list.h"

unsigned property_list_count(const int* list)
{
    unsigned count = 0;
    if (list) {
        while (list[count] != -1)
            ++count;
    }
    return count;
}

bool property_list_member(const int* list, int property)
{
    if (!list)
        return false;
    for (; *list != -1; ++list) {
        if (*list == property)
            return true;
    }
    return false;
}
