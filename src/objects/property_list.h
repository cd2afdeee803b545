#pragma once

// Property lists: int arrays of property identifiers ended by -1.

#include <array>
#include <cstdint>
#include <initializer_list>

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

// Membership in up to three fixed lists by bit index instead of a scan: a
// request's property is checked against an object's lists on every read.
// Every identifier the lists hold is below PROPERTY_SET_BITS; one beyond it
// would be found by a scan of the lists themselves.
inline constexpr int PROPERTY_SET_BITS = 1024;

class property_set_t {
public:
    constexpr property_set_t(std::initializer_list<const int*> lists)
    {
        std::size_t n = 0;
        for (const int* list : lists) {
            if (n < lists_.size())
                lists_[n++] = list;
            for (const int* p = list; p && *p != -1; ++p) {
                if (*p >= 0 && *p < PROPERTY_SET_BITS)
                    bits_[static_cast<std::size_t>(*p) / 64] |= std::uint64_t{1} << (*p % 64);
                else
                    beyond_ = true;
            }
        }
    }

    constexpr bool contains(int property) const
    {
        if (property >= 0 && property < PROPERTY_SET_BITS)
            return (bits_[static_cast<std::size_t>(property) / 64] >> (property % 64)) & 1u;
        if (!beyond_)
            return false;
        for (const int* list : lists_) {
            for (const int* p = list; p && *p != -1; ++p) {
                if (*p == property)
                    return true;
            }
        }
        return false;
    }

private:
    std::array<std::uint64_t, PROPERTY_SET_BITS / 64> bits_{};
    std::array<const int*, 3> lists_{};
    bool beyond_ = false;
};
