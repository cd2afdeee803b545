#include "platform/equipment.h"

#include <array>
#include <cstring>

namespace {

// System-value store. This board keeps no system values: every access fails,
// and the callers fall back to their own defaults.
int SYSV_ReadValue(uint32_t, uint32_t, void*, uint32_t*) { return 0; }
int SYSV_WriteValue(uint32_t, uint32_t, const void*, uint32_t) { return 0; }

enum class Kind : uint8_t { none, sysv, sysv_text, uint32_const, zero2, version, todo };

struct Item {
    Kind read;
    Kind write;
    uint32_t id;
    uint32_t index;
};

constexpr std::array<Item, 20> items{{
    {Kind::sysv, Kind::none, 4, 0},            // 0
    {Kind::sysv, Kind::sysv, 20, 0},           // 1
    {Kind::sysv, Kind::sysv, 20, 1},           // 2
    {Kind::sysv, Kind::sysv, 20, 2},           // 3
    {Kind::sysv, Kind::sysv, 7, 0},            // 4
    {Kind::sysv, Kind::none, 40, 0},           // 5
    {Kind::uint32_const, Kind::none, 0, 0},    // 6
    {Kind::zero2, Kind::none, 0, 0},           // 7
    {Kind::sysv, Kind::none, 41, 0},           // 8
    {Kind::sysv, Kind::none, 42, 0},           // 9
    {Kind::sysv, Kind::none, 43, 0},           // 10
    {Kind::sysv, Kind::sysv, 44, 0},           // 11
    {Kind::sysv, Kind::sysv, 45, 0},           // 12
    {Kind::sysv, Kind::sysv, 46, 0},           // 13
    {Kind::sysv, Kind::none, 10, 0},           // 14
    {Kind::sysv, Kind::none, 38, 0},           // 15
    {Kind::sysv, Kind::none, 14, 0},           // 16
    {Kind::version, Kind::none, 0, 0},         // 17
    {Kind::sysv, Kind::sysv_text, 21, 0},      // 18
    {Kind::todo, Kind::none, 0, 0},            // 19
}};

constexpr uint32_t HW_IDENT = 1010000;

// Copies `size` bytes when they fit the caller's capacity.
int put(void* buffer, uint32_t* length, const void* data, uint32_t size)
{
    if (*length < size)
        return 0;
    std::memcpy(buffer, data, size);
    *length = size;
    return 1;
}

int read_item(const Item& it, void* buffer, uint32_t* length)
{
    switch (it.read) {
    case Kind::sysv:
        return SYSV_ReadValue(it.id, it.index, buffer, length);
    case Kind::uint32_const: {
        const uint8_t bytes[4] = {static_cast<uint8_t>(HW_IDENT), static_cast<uint8_t>(HW_IDENT >> 8),
                                  static_cast<uint8_t>(HW_IDENT >> 16), static_cast<uint8_t>(HW_IDENT >> 24)};
        return put(buffer, length, bytes, sizeof bytes);
    }
    case Kind::zero2: {
        const uint8_t bytes[2] = {0, 0};
        return put(buffer, length, bytes, sizeof bytes);
    }
    case Kind::version: {
        const auto size = static_cast<uint32_t>(std::strlen(BSP_FIRMWARE_VERSION));
        if (*length <= size)
            return 0;  // room for the terminator too
        std::memcpy(buffer, BSP_FIRMWARE_VERSION, size + 1);
        *length = size;
        return 1;
    }
    case Kind::todo: {
        // Length deliberately left unchanged.
        constexpr char text[] = "TODO";
        if (*length < sizeof text)
            return 0;
        std::memcpy(buffer, text, sizeof text);
        return 1;
    }
    default:
        return 0;
    }
}

int write_item(const Item& it, const void* buffer, uint32_t length)
{
    switch (it.write) {
    case Kind::sysv:
        return SYSV_WriteValue(it.id, it.index, buffer, length);
    case Kind::sysv_text: {
        // Stored as a zero-terminated text of length + 1 bytes.
        std::array<char, 256> text{};
        if (length >= text.size())
            return 0;
        std::memcpy(text.data(), buffer, length);
        return SYSV_WriteValue(it.id, it.index, text.data(), length + 1);
    }
    default:
        return 0;
    }
}

}  // namespace

int bsp_misc_equipmentInfos(int operation, uint32_t item, void* buffer, uint32_t* length)
{
    if (buffer == nullptr || length == nullptr || item >= items.size())
        return 0;
    if (operation == BSP_EQUIP_READ)
        return read_item(items[item], buffer, length);
    if (operation == BSP_EQUIP_WRITE)
        return write_item(items[item], buffer, *length);
    return 0;
}
