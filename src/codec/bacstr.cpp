/*
 * Fixed-capacity character, octet and bit string containers, with init, compare, copy and accessor
 * functions that take null pointers without dereferencing them. Character strings are zero-filled
 * on init and hold one byte less than their array, so the content is followed by a zero byte. Bit
 * strings keep their bits in value octets plus a bits_used count. Set bits individually with
 * bitstring_set_bit, or whole octets with bitstring_set_octet together with
 * bitstring_set_bits_used.
 */
#include "codec/bacstr.h"

#include <algorithm>
#include <cstring>

namespace {

// One byte of each character array is held back, so content never fills it.
constexpr std::size_t kCharCapacity = MAX_CHARACTER_STRING_BYTES - 1;
constexpr std::size_t kLongCharCapacity = MAX_LONG_CHARACTER_STRING_BYTES - 1;
constexpr unsigned kMaxBits = MAX_BITSTRING_BYTES * 8;

}  // namespace

bool characterstring_init(BACNET_CHARACTER_STRING* string, std::uint8_t encoding, const char* bytes,
                          std::size_t length)
{
    if (!string) return false;
    // The string is reset to empty with the new encoding before any check, so a refused init
    // leaves it empty instead of keeping old content.
    std::memset(string->value, 0, sizeof string->value);
    string->length = 0;
    string->encoding = encoding;
    // Text that is too long is refused, not truncated.
    if (length > kCharCapacity) return false;
    if (length > 0) {
        if (!bytes) return false;
        std::memcpy(string->value, bytes, length);
    }
    string->length = length;
    return true;
}

bool characterstring_init_ansi(BACNET_CHARACTER_STRING* string, const char* text)
{
    // Null text becomes an empty ANSI string and succeeds.
    return characterstring_init(string, CHARACTER_ANSI_X34, text, text ? std::strlen(text) : 0);
}

bool characterstring_copy(BACNET_CHARACTER_STRING* dest, const BACNET_CHARACTER_STRING* src)
{
    if (!dest || !src) return false;
    return characterstring_init(dest, src->encoding, src->value, src->length);
}

bool characterstring_same(const BACNET_CHARACTER_STRING* a, const BACNET_CHARACTER_STRING* b)
{
    // Two nulls compare equal; one null and one non-null compare unequal.
    if (!a || !b) return a == b;
    // The capacity bound keeps memcmp within the array even if length holds a larger value.
    return a->length == b->length && a->encoding == b->encoding && a->length <= kCharCapacity &&
           std::memcmp(a->value, b->value, a->length) == 0;
}

bool characterstring_ansi_same(const BACNET_CHARACTER_STRING* string, const char* text)
{
    if (!string || string->encoding != CHARACTER_ANSI_X34) return false;
    // Null text matches only an empty ANSI string.
    if (!text) return string->length == 0;
    const std::size_t n = std::strlen(text);
    return n == string->length && n <= kCharCapacity && std::memcmp(string->value, text, n) == 0;
}

bool characterstring_ansi_copy(char* buffer, std::size_t size, const BACNET_CHARACTER_STRING* string)
{
    if (!buffer || !string || string->encoding != CHARACTER_ANSI_X34) return false;
    // Room is needed for the terminator, so a 5-character string needs a size of at least 6.
    if (string->length >= size || string->length > kCharCapacity) return false;
    std::memcpy(buffer, string->value, string->length);
    buffer[string->length] = '\0';
    return true;
}

bool characterstring_printable(const BACNET_CHARACTER_STRING* string)
{
    if (!string) return false;
    // Strings that are not ANSI are not inspected and count as printable.
    if (string->encoding != CHARACTER_ANSI_X34) return true;
    const std::size_t n = std::min(string->length, kCharCapacity);
    return std::all_of(string->value, string->value + n, [](char c) {
        const auto u = static_cast<unsigned char>(c);
        // Accepts space through tilde; a tab (9) or any byte above 126 fails.
        return u >= 32 && u <= 126;
    });
}

const char* characterstring_value(const BACNET_CHARACTER_STRING* string)
{
    return string ? string->value : nullptr;
}

std::size_t characterstring_length(const BACNET_CHARACTER_STRING* string)
{
    return string ? string->length : 0;
}

std::size_t characterstring_capacity(const BACNET_CHARACTER_STRING* string)
{
    // Capacity is the fixed constant, not the current length.
    return string ? kCharCapacity : 0;
}

std::uint8_t characterstring_encoding(const BACNET_CHARACTER_STRING* string)
{
    return string ? string->encoding : 0;
}

bool long_characterstring_init(BACNET_LONG_CHARACTER_STRING* string, std::uint8_t encoding, const char* bytes,
                               std::size_t length)
{
    if (!string) return false;
    std::memset(string->value, 0, sizeof string->value);
    string->length = 0;
    string->encoding = encoding;
    if (length > kLongCharCapacity || (length > 0 && !bytes)) return false;
    if (length > 0) std::memcpy(string->value, bytes, length);
    string->length = length;
    return true;
}

bool octetstring_init(BACNET_OCTET_STRING* string, const std::uint8_t* bytes, std::size_t length)
{
    if (!string) return false;
    // On failure the length is 0, but unlike character strings the old bytes are not cleared.
    string->length = 0;
    if (length > MAX_OCTET_STRING_BYTES || (length > 0 && !bytes)) return false;
    if (length > 0) std::memcpy(string->value, bytes, length);
    string->length = length;
    return true;
}

bool octetstring_truncate(BACNET_OCTET_STRING* string, std::size_t length)
{
    // Can only shorten the string; the bytes past the new length stay in the array.
    if (!string || length > string->length) return false;
    string->length = length;
    return true;
}

std::uint8_t* octetstring_value(BACNET_OCTET_STRING* string)
{
    return string ? string->value : nullptr;
}

std::size_t octetstring_length(const BACNET_OCTET_STRING* string)
{
    return string ? string->length : 0;
}

std::size_t octetstring_capacity(const BACNET_OCTET_STRING* string)
{
    return string ? MAX_OCTET_STRING_BYTES : 0;
}

void bitstring_init(BACNET_BIT_STRING* string)
{
    if (!string) return;
    string->bits_used = 0;
    std::memset(string->value, 0, sizeof string->value);
}

void bitstring_set_bit(BACNET_BIT_STRING* string, std::uint8_t bit, bool value)
{
    if (!string || bit >= kMaxBits) return;
    // Bit 0 is the low-order bit of octet 0. For example, bit 10 lands in octet 1 with mask 0x04.
    const std::uint8_t mask = static_cast<std::uint8_t>(1u << (bit % 8));
    if (value)
        string->value[bit / 8] |= mask;
    else
        string->value[bit / 8] &= static_cast<std::uint8_t>(~mask);
    // Setting a bit, even to false, extends bits_used to cover it; setting bit 10 in an empty
    // string makes bits_used 11.
    if (bit >= string->bits_used) string->bits_used = static_cast<std::uint8_t>(bit + 1);
}

bool bitstring_bit(const BACNET_BIT_STRING* string, std::uint8_t bit)
{
    if (!string || bit >= kMaxBits) return false;
    return (string->value[bit / 8] >> (bit % 8)) & 1u;
}

std::uint8_t bitstring_bits_used(const BACNET_BIT_STRING* string)
{
    return string ? string->bits_used : 0;
}

std::uint8_t bitstring_bytes_used(const BACNET_BIT_STRING* string)
{
    if (!string) return 0;
    // Rounds up to whole octets, so 11 bits gives 2.
    return static_cast<std::uint8_t>((std::min<unsigned>(string->bits_used, kMaxBits) + 7) / 8);
}

std::uint8_t bitstring_octet(const BACNET_BIT_STRING* string, std::uint8_t index)
{
    // An out-of-range index yields 0 instead of reading past the array.
    if (!string || index >= MAX_BITSTRING_BYTES) return 0;
    return string->value[index];
}

bool bitstring_set_octet(BACNET_BIT_STRING* string, std::uint8_t index, std::uint8_t octet)
{
    if (!string || index >= MAX_BITSTRING_BYTES) return false;
    string->value[index] = octet;
    return true;
}

// Sets the count from an octet count and the unused bits in the last octet. For example, 2 octets
// with 5 unused bits gives 11.
bool bitstring_set_bits_used(BACNET_BIT_STRING* string, std::uint8_t bytes, std::uint8_t unused_bits)
{
    if (!string || bytes > MAX_BITSTRING_BYTES || unused_bits > 7) return false;
    const int bits = bytes * 8 - unused_bits;
    // This only happens when bytes is 0 and unused_bits is nonzero.
    if (bits < 0) return false;
    // Only the count changes; the octets themselves must be filled separately with
    // bitstring_set_octet.
    string->bits_used = static_cast<std::uint8_t>(bits);
    return true;
}
