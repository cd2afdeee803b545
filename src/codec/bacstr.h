#pragma once

// BACnet string and bit-string value types with the size limits of this device.

#include <cstddef>
#include <cstdint>

inline constexpr std::size_t MAX_CHARACTER_STRING_BYTES = 128;   // 127 text bytes + terminator
inline constexpr std::size_t MAX_LONG_CHARACTER_STRING_BYTES = 512;
inline constexpr std::size_t MAX_OCTET_STRING_BYTES = 1476;      // one full APDU
inline constexpr std::size_t MAX_BITSTRING_BYTES = 15;           // 120 bits

// Character-set codes of the standard.
inline constexpr std::uint8_t CHARACTER_ANSI_X34 = 0;            // UTF-8 / ANSI X3.4
inline constexpr std::uint8_t CHARACTER_UTF8 = 0;
inline constexpr std::uint8_t CHARACTER_MS_DBCS = 1;
inline constexpr std::uint8_t CHARACTER_JISC_6226 = 2;
inline constexpr std::uint8_t CHARACTER_UCS4 = 3;
inline constexpr std::uint8_t CHARACTER_UCS2 = 4;
inline constexpr std::uint8_t CHARACTER_ISO8859 = 5;

struct BACNET_CHARACTER_STRING {
    std::size_t length;
    std::uint8_t encoding;
    char value[MAX_CHARACTER_STRING_BYTES];   // zero-filled past length: always terminated
};

struct BACNET_LONG_CHARACTER_STRING {
    std::size_t length;
    std::uint8_t encoding;
    char value[MAX_LONG_CHARACTER_STRING_BYTES];
};

struct BACNET_OCTET_STRING {
    std::size_t length;
    std::uint8_t value[MAX_OCTET_STRING_BYTES];
};

// Bit n is bit (n mod 8) of octet n / 8, least significant first.
struct BACNET_BIT_STRING {
    std::uint8_t bits_used;
    std::uint8_t value[MAX_BITSTRING_BYTES];
};

// --- Character strings -------------------------------------------------------
// false (string left empty) when length exceeds the capacity or string is null.
[[nodiscard]] bool characterstring_init(BACNET_CHARACTER_STRING* string, std::uint8_t encoding, const char* bytes,
                          std::size_t length);
[[nodiscard]] bool characterstring_init_ansi(BACNET_CHARACTER_STRING* string, const char* text);
[[nodiscard]] bool characterstring_copy(BACNET_CHARACTER_STRING* dest, const BACNET_CHARACTER_STRING* src);
[[nodiscard]] bool characterstring_same(const BACNET_CHARACTER_STRING* a, const BACNET_CHARACTER_STRING* b);
// Encoding 0 and same bytes; a null text matches only an empty string.
[[nodiscard]] bool characterstring_ansi_same(const BACNET_CHARACTER_STRING* string, const char* text);
// Only for encoding 0 and when the text fits with its terminator.
[[nodiscard]] bool characterstring_ansi_copy(char* buffer, std::size_t size, const BACNET_CHARACTER_STRING* string);
[[nodiscard]] bool characterstring_printable(const BACNET_CHARACTER_STRING* string);
[[nodiscard]] const char* characterstring_value(const BACNET_CHARACTER_STRING* string);
std::size_t characterstring_length(const BACNET_CHARACTER_STRING* string);
std::size_t characterstring_capacity(const BACNET_CHARACTER_STRING* string);   // 127
std::uint8_t characterstring_encoding(const BACNET_CHARACTER_STRING* string);

// Long strings (schedule texts): same rules, capacity 511.
[[nodiscard]] bool long_characterstring_init(BACNET_LONG_CHARACTER_STRING* string, std::uint8_t encoding,
                               const char* bytes, std::size_t length);

// --- Octet strings -------------------------------------------------------------
[[nodiscard]] bool octetstring_init(BACNET_OCTET_STRING* string, const std::uint8_t* bytes, std::size_t length);
[[nodiscard]] bool octetstring_truncate(BACNET_OCTET_STRING* string, std::size_t length);
[[nodiscard]] std::uint8_t* octetstring_value(BACNET_OCTET_STRING* string);
std::size_t octetstring_length(const BACNET_OCTET_STRING* string);
std::size_t octetstring_capacity(const BACNET_OCTET_STRING* string);      // 1476

// --- Bit strings -----------------------------------------------------------------
void bitstring_init(BACNET_BIT_STRING* string);
void bitstring_set_bit(BACNET_BIT_STRING* string, std::uint8_t bit, bool value);
[[nodiscard]] bool bitstring_bit(const BACNET_BIT_STRING* string, std::uint8_t bit);
std::uint8_t bitstring_bits_used(const BACNET_BIT_STRING* string);
std::uint8_t bitstring_bytes_used(const BACNET_BIT_STRING* string);
std::uint8_t bitstring_octet(const BACNET_BIT_STRING* string, std::uint8_t index);
[[nodiscard]] bool bitstring_set_octet(BACNET_BIT_STRING* string, std::uint8_t index, std::uint8_t octet);
// bits_used := bytes * 8 - unused_bits; false when that does not fit.
[[nodiscard]] bool bitstring_set_bits_used(BACNET_BIT_STRING* string, std::uint8_t bytes, std::uint8_t unused_bits);
