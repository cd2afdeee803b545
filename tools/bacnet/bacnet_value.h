#pragma once

// Property values as JSON, both ways: what a Read-Property answer carries,
// decoded with the property in mind (enumerations by name, reals at full
// precision, dates, times, calendar entries, weekly and exception schedules,
// recipient lists, time stamps), and the JSON a person or a script gives to
// write them back. The text form for people is derived from the same JSON.

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

struct BACNET_DATE;
struct BACNET_TIME;

using BacJson = nlohmann::ordered_json;
using BacValueBytes = std::vector<std::uint8_t>;

// The value of `property` of an object of `object_type` (array_index
// 0xFFFFFFFF for the whole property). Bytes the decoder cannot walk come back
// as {"undecoded": "<hex>"} after whatever was decoded before them.
BacJson bacnet_property_json(std::uint16_t object_type, std::uint32_t property, std::uint32_t array_index,
                             const std::uint8_t* data, unsigned len);
// Application-encoded bytes of `value` for writing `property`; false with a
// reason naming the part that does not fit.
bool bacnet_property_encode(std::uint16_t object_type, std::uint32_t property, std::uint32_t array_index,
                            const BacJson& value, BacValueBytes* out, std::string* error);
// A value word of the command line: "null", "true"/"false", typed "u:5", "s:-3",
// "e:1", "r:21.5", "t:text", a JSON array or object for a structured property,
// an enumeration word or number for an enumerated property, else a bare real.
bool bacnet_value_word_encode(std::uint16_t object_type, std::uint32_t property, std::uint32_t array_index,
                              const std::string& word, BacValueBytes* out, std::string* error);

// A real as JSON with the fewest digits that still read back as the same float.
BacJson bacnet_real_json(float value);
// Text for people: a top-level string bare, a real with all its digits, and
// anything structured as compact JSON.
std::string bacnet_json_text(const BacJson& value);
// The same on one line for tables and streams, but a named bit string as the
// names of its set bits ("in-alarm,fault", "-" for none) and null as "".
std::string bacnet_value_line(const BacJson& value);

// "2026-12-24 thu" and "08:00:00.00", "*" for a wildcard field.
std::string bacnet_date_text(const BACNET_DATE& date);
std::string bacnet_time_text(const BACNET_TIME& time);

// Object identifiers as "analog-input:1" (a type word or number, colon, instance).
std::string bacnet_object_id_text(std::uint16_t type, std::uint32_t instance);
bool bacnet_object_id_parse(const std::string& text, std::uint16_t* type, std::uint32_t* instance);
// A 6-octet BACnet/IP MAC as "a.b.c.d:port", any other as hex; and back.
std::string bacnet_mac_text(const std::uint8_t* mac, unsigned len);
bool bacnet_mac_parse(const std::string& text, std::vector<std::uint8_t>* mac);
