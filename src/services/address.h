#pragma once

// Address cache: device instance -> network address and maximum APDU, learnt
// from I-Am. 255 entries; when full, the entry with the smallest time-to-live
// (the last of equals) that is neither static nor a bind request is replaced.

#include <cstdint>

#include "net/bacnet_address.h"
#include "platform/limits.h"

inline constexpr int MAX_ADDRESS_CACHE = LIMIT_ADDRESS_CACHE;

// Address_Cache_Entry::Flags
inline constexpr std::uint8_t BAC_ADDR_IN_USE = 0x01;
inline constexpr std::uint8_t BAC_ADDR_BIND_REQ = 0x02;
inline constexpr std::uint8_t BAC_ADDR_STATIC = 0x04;
inline constexpr std::uint8_t BAC_ADDR_SHORT_TTL = 0x08;
inline constexpr std::uint8_t BAC_ADDR_RESERVED = 0x80;

inline constexpr std::uint32_t BAC_ADDR_LONG_TIME = 86400;
inline constexpr std::uint32_t BAC_ADDR_SHORT_TIME = 3600;
inline constexpr std::uint32_t BAC_ADDR_FOREVER = 0xFFFFFFFF;

struct Address_Cache_Entry {
    std::uint8_t Flags;
    std::uint32_t device_id;
    unsigned max_apdu;
    BACNET_ADDRESS address;
    std::uint32_t TimeToLive;            // seconds
};

// Empties the cache and forgets this device's instance.
void address_init();
// This device's instance, never cached.
void address_own_device_id_set(std::uint32_t device_id);
void address_add(std::uint32_t device_id, unsigned max_apdu, const BACNET_ADDRESS* src);
// Found only for an in-use entry without a bind request.
[[nodiscard]] bool address_get_by_device(std::uint32_t device_id, unsigned* max_apdu, BACNET_ADDRESS* src);
// Looks the device up; when unknown, reserves a bind-request entry for it (if
// there is room) so that its I-Am fills it. true when found.
[[nodiscard]] bool address_bind_request(std::uint32_t device_id, unsigned* max_apdu, BACNET_ADDRESS* src);
void address_remove_device(std::uint32_t device_id);
// Copy of entry index (0..254); false when out of range.
[[nodiscard]] bool address_get_entry(int index, Address_Cache_Entry* entry);
// Entries in use, bind requests included (tests and statistics).
[[nodiscard]] int address_count();
// Device-address-binding: per bound entry an object identifier, the network
// number and the address as an octet string. Bytes written, -1 when the list
// does not fit apdu_size (never a silently shortened list).
[[nodiscard]] int address_list_encode(std::uint8_t* apdu, unsigned apdu_size);
