/*
 * Serves the 21 equipment-information items through one table that gives each item a read kind, a
 * write kind and, for the stored kinds, a JSON key. bsp_misc_equipmentInfos checks the arguments
 * and hands the item to read_item or write_item, which branch on the item's kind. Stored values
 * come from BSP_EQUIP_FILE, loaded lazily into a shared Store under store_lock. A write builds a
 * new document, replaces the file atomically and updates the in-memory copy only after the save
 * succeeds. The program signature comes only from bsp_equipment_setAppSignature, never from the
 * file.
 */
#include "platform/equipment.h"

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/file_atomic.h"
#include "platform/log.h"
#include "platform/module_state.h"

namespace {

using json = nlohmann::ordered_json;

// System-value store of the items the board itself has no source for: this
// board keeps none, every access fails and the callers fall back to their
// own defaults.
int SYSV_ReadValue(uint32_t, uint32_t, void*, uint32_t*) { return 0; }
int SYSV_WriteValue(uint32_t, uint32_t, const void*, uint32_t) { return 0; }

// Kind::none in the read or write column makes that operation fail, because it falls to the
// default branch, which returns 0.
enum class Kind : uint8_t {
    none, sysv, sysv_text, uint32_const, zero2, version, todo,
    stored_u8, stored_u32, stored_real, stored_text,   // kept in BSP_EQUIP_FILE under `key`
    app_signature, serial,
};

struct Item {
    Kind read;
    Kind write;
    uint32_t id;
    uint32_t index;
    const char* key;   // in BSP_EQUIP_FILE, for the stored kinds
};

// The array index is the item number. Reads and writes have separate kinds, so item 0, for
// example, can be read but not written. id and index are only passed on by the sysv kinds; key
// names the JSON member for the stored kinds and serial.
constexpr std::array<Item, 21> items{{
    {Kind::stored_u8, Kind::none, 4, 0, "selector_2"},            // 0
    {Kind::sysv, Kind::sysv, 20, 0, nullptr},                     // 1
    {Kind::sysv, Kind::sysv, 20, 1, nullptr},                     // 2
    {Kind::sysv, Kind::sysv, 20, 2, nullptr},                     // 3
    {Kind::stored_u8, Kind::stored_u8, 7, 0, "par_int4"},         // 4
    {Kind::stored_u32, Kind::none, 40, 0, "par_int6"},            // 5
    {Kind::uint32_const, Kind::none, 0, 0, nullptr},              // 6
    {Kind::zero2, Kind::none, 0, 0, nullptr},                     // 7
    {Kind::stored_real, Kind::none, 41, 0, "par_real1"},          // 8
    {Kind::stored_real, Kind::none, 42, 0, "par_real2"},          // 9
    {Kind::stored_real, Kind::none, 43, 0, "par_real3"},          // 10
    {Kind::stored_text, Kind::stored_text, 44, 0, "par_string"},  // 11
    {Kind::stored_text, Kind::stored_text, 45, 0, "par_string3"}, // 12
    {Kind::stored_text, Kind::stored_text, 46, 0, "par_string4"}, // 13
    {Kind::stored_text, Kind::none, 10, 0, "board_type"},         // 14
    {Kind::app_signature, Kind::none, 38, 0, nullptr},            // 15
    {Kind::sysv, Kind::none, 14, 0, nullptr},                     // 16
    {Kind::version, Kind::none, 0, 0, nullptr},                   // 17
    {Kind::stored_text, Kind::stored_text, 21, 0, "description"}, // 18
    {Kind::todo, Kind::none, 0, 0, nullptr},                      // 19
    {Kind::serial, Kind::none, 0, 0, "serial_number"},            // 20
}};

// Returned as four little-endian bytes for item 6.
constexpr uint32_t HW_IDENT = 1010000;

// The file's contents, read at the first access. A file that is there but
// does not parse is never overwritten: its values read as defaults and every
// write is refused, so the user's file survives for repair.
std::mutex store_lock;
// read marks the file as loaded for this cache. writable drops to false only after a parse
// failure, and load resets it on the next reload. The app fields are kept apart from the file's
// values.
struct Store {
    bool read = false;
    bool writable = true;
    json values = json::object();
    bool app_loaded = false;
    uint32_t app_signature = 0;
};

Store equipment;
KLX_MODULE_STATE(equipment, "platform/equipment", [] {
    std::lock_guard guard(store_lock);
    equipment = Store{};
});

// The single Store; every caller takes store_lock before touching it.
Store& store()
{
    return equipment;
}

// Runs once per cache lifetime. Parsing throws no exceptions, so malformed text and valid JSON
// that is not an object both take the refusal path. A missing file gives an empty, writable
// document.
void load(Store& s)
{
    if (s.read)
        return;
    s.read = true;
    s.writable = true;
    s.values = json::object();
    std::ifstream in(BSP_EQUIP_FILE);
    if (!in)
        return;   // nothing written yet
    json doc = json::parse(in, nullptr, /*allow_exceptions=*/false, /*ignore_comments=*/true);
    if (!doc.is_object()) {
        std::printf("WARNING: %s is not a JSON object: equipment information read as defaults, not written\n\r",
                    BSP_EQUIP_FILE);
        log_func(log_warning, "%s is not a JSON object: equipment information read as defaults, not written",
                 BSP_EQUIP_FILE);
        s.writable = false;
        return;
    }
    s.values = std::move(doc);
}

// Copies `size` bytes when they fit the caller's capacity.
int put(void* buffer, uint32_t* length, const void* data, uint32_t size)
{
    // On a too-small capacity the caller's length is left as it was.
    if (*length < size)
        return 0;
    std::memcpy(buffer, data, size);
    *length = size;
    return 1;
}

// Little-endian, and size cuts it to the low bytes: 0x01020304 with size 2 puts 04 03.
int put_u32(void* buffer, uint32_t* length, uint32_t value, uint32_t size)
{
    const uint8_t bytes[4] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
                              static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)};
    return put(buffer, length, bytes, size);
}

// Text with its terminator; length = the text's length.
int put_text(void* buffer, uint32_t* length, std::string_view text)
{
    // The terminator needs one more byte than the text: "abc" needs a capacity of 4 and reports 3.
    const auto size = static_cast<uint32_t>(text.size());
    if (*length <= size)
        return 0;
    std::memcpy(buffer, text.data(), size);
    static_cast<char*>(buffer)[size] = '\0';
    *length = size;
    return 1;
}

// First line of the host's machine id; empty when there is none.
std::string machine_id()
{
    // A missing file yields an empty line, and a line over BSP_EQUIP_TEXT_MAX is dropped as empty
    // too.
    std::ifstream in(BSP_EQUIP_MACHINE_ID);
    std::string line;
    std::getline(in, line);
    return line.size() <= BSP_EQUIP_TEXT_MAX ? line : std::string();
}

int read_stored(Store& s, const Item& it, void* buffer, uint32_t* length)
{
    // The contains check comes first because operator[] on the non-const document would add a
    // missing key.
    const json* v = s.values.contains(it.key) ? &s.values[it.key] : nullptr;
    switch (it.read) {
    case Kind::stored_u8:
    case Kind::stored_u32: {
        // Booleans read as 0 or 1, and unsigned numbers within range are taken as they are.
        // Negative, fractional, textual or too large values read as 0: 300 for a stored_u8 gives
        // 0.
        const uint32_t max = it.read == Kind::stored_u8 ? 0xFF : 0xFFFFFFFF;
        uint32_t value = 0;
        if (v && v->is_boolean())
            value = v->get<bool>() ? 1 : 0;
        else if (v && v->is_number_unsigned() && v->get<uint64_t>() <= max)
            value = static_cast<uint32_t>(v->get<uint64_t>());
        return put_u32(buffer, length, value, it.read == Kind::stored_u8 ? 1 : 4);
    }
    case Kind::stored_real: {
        // Any JSON number is narrowed to float and its bit pattern is sent as a little-endian u32.
        const float value = v && v->is_number() ? v->get<float>() : 0.0f;
        uint32_t bits = 0;
        std::memcpy(&bits, &value, sizeof bits);
        return put_u32(buffer, length, bits, 4);
    }
    default: {
        // A string value wins. Only serial falls back to the machine id; any other missing or
        // non-string value reads as empty text.
        std::string text;
        if (v && v->is_string())
            text = v->get<std::string>();
        else if (it.read == Kind::serial)
            text = machine_id();
        return text.size() <= BSP_EQUIP_TEXT_MAX ? put_text(buffer, length, text) : 0;
    }
    }
}

int read_item(const Item& it, void* buffer, uint32_t* length)
{
    switch (it.read) {
    case Kind::sysv:
        return SYSV_ReadValue(it.id, it.index, buffer, length);
    case Kind::uint32_const:
        return put_u32(buffer, length, HW_IDENT, 4);
    case Kind::zero2:
        return put_u32(buffer, length, 0, 2);
    case Kind::version:
        return put_text(buffer, length, BSP_FIRMWARE_VERSION);
    // Five bytes (the text and its terminator) are copied, and the caller's length still holds its
    // capacity.
    case Kind::todo: {
        // Length deliberately left unchanged.
        constexpr char text[] = "TODO";
        if (*length < sizeof text)
            return 0;
        std::memcpy(buffer, text, sizeof text);
        return 1;
    }
    // Does not read the file. It fails while no program is loaded.
    case Kind::app_signature: {
        Store& s = store();
        std::lock_guard guard(store_lock);
        return s.app_loaded ? put_u32(buffer, length, s.app_signature, 4) : 0;
    }
    case Kind::stored_u8:
    case Kind::stored_u32:
    case Kind::stored_real:
    case Kind::stored_text:
    case Kind::serial: {
        Store& s = store();
        std::lock_guard guard(store_lock);
        load(s);
        return read_stored(s, it, buffer, length);
    }
    default:
        return 0;
    }
}

// The file with `key` set to `value`; on a failed save nothing changes.
int store_value(const char* key, json value)
{
    // Changes are made on a copy, so a failed save leaves both the file and the cache as they
    // were. The dump uses a 4-space indent, and invalid UTF-8 is replaced rather than thrown on.
    Store& s = store();
    std::lock_guard guard(store_lock);
    load(s);
    if (!s.writable)
        return 0;
    json next = s.values;
    next[key] = std::move(value);
    const std::string text = next.dump(4, ' ', false, json::error_handler_t::replace) + "\n";
    if (!file_atomic_replace(BSP_EQUIP_FILE, text.data(), text.size())) {
        file_atomic_report(BSP_EQUIP_FILE);   // worded as every other failed save
        return 0;
    }
    s.values = std::move(next);
    return 1;
}

int write_item(const Item& it, const void* buffer, uint32_t length)
{
    switch (it.write) {
    case Kind::sysv:
        return SYSV_WriteValue(it.id, it.index, buffer, length);
    // The length must stay below 256 so the terminator fits.
    case Kind::sysv_text: {
        // Stored as a zero-terminated text of length + 1 bytes.
        std::array<char, 256> text{};
        if (length >= text.size())
            return 0;
        std::memcpy(text.data(), buffer, length);
        return SYSV_WriteValue(it.id, it.index, text.data(), length + 1);
    }
    case Kind::stored_u8:
        // Only an exact one-byte write is accepted; it is stored as a JSON number.
        return length == 1 ? store_value(it.key, *static_cast<const uint8_t*>(buffer)) : 0;
    case Kind::stored_text: {
        // Exactly length bytes are taken; the caller sends no terminator.
        const std::string_view text(static_cast<const char*>(buffer), length);
        // A terminator inside would cut the text on the next read.
        if (length > BSP_EQUIP_TEXT_MAX || text.find('\0') != std::string_view::npos)
            return 0;
        return store_value(it.key, std::string(text));
    }
    default:
        return 0;
    }
}

}  // namespace

// A read passes length as a pointer, used as capacity in and count out; a write passes *length as
// the data length.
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

// The signature is cleared when no program is loaded, so item 15 never reports a stale one.
void bsp_equipment_setAppSignature(bool loaded, std::uint32_t signature)
{
    Store& s = store();
    std::lock_guard guard(store_lock);
    s.app_loaded = loaded;
    s.app_signature = loaded ? signature : 0;
}

// Keeps the app signature. writable is set again by load on the next access.
void bsp_equipment_reset()
{
    Store& s = store();
    std::lock_guard guard(store_lock);
    s.read = false;
    s.values = json::object();
}
