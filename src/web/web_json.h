#pragma once

// BACnet values and names as the management API shows and takes them: words
// from the codec's enum header ("analog-input", "present-value",
// "high-limit"), application data as JSON and back.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

using web_json = nlohmann::ordered_json;

// Enumerations the API names.
enum class WebEnum : std::uint8_t { object_type, property, event_state, units, reliability, error_class, error_code };

// Octets as lower-case hex text, two digits each.
std::string web_json_hex(const std::uint8_t* data, std::size_t length);
// The word of a value ("analog-input"), or the number as text when unnamed.
std::string web_json_name(WebEnum e, std::uint32_t value);
// A word or a decimal number; nullopt when neither.
std::optional<std::uint32_t> web_json_value(WebEnum e, std::string_view text);

// Every application-tagged value of an encoded property: one value as itself,
// several as an array. A context-tagged or undecodable part stops the walk; the
// encoding then comes as {"encoded": "<hex>"}.
web_json web_json_from_application(const std::uint8_t* data, int length);

// Application tags a written value may take ("real", "unsigned", ...).
// A value encoded as `tag`: bytes written into out (room for out_size),
// or -1 when the JSON value does not fit that type.
int web_json_to_application(const web_json& value, std::uint8_t tag, std::uint8_t* out, int out_size);
// The tag named by a word; nullopt when not one the API writes.
std::optional<std::uint8_t> web_json_tag(std::string_view word);

// JSON text that never throws: invalid UTF-8 from an object name is replaced.
std::string web_json_text(const web_json& value);
