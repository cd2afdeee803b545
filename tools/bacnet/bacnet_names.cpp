/*
 * Maps BACnet enumeration numbers to words and back by scanning kBacEnumMembers in order. Word
 * lookups ignore letter case and take a decimal number first. bacnet_enum_text shows the decimal
 * when a value has no word.
 */
#include "bacnet_names.h"

#include <algorithm>
#include <cctype>
#include <charconv>

namespace {

bool same_word(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

}  // namespace

std::string bacnet_enum_word(BacEnum e, std::uint32_t value)
{
    // The first matching member wins, and an unknown value gives an empty string.
    for (const BacEnumMember& m : kBacEnumMembers)
        if (m.e == e && m.value == value)
            return std::string(m.word);
    return {};
}

std::optional<std::uint32_t> bacnet_enum_value(BacEnum e, std::string_view word)
{
    std::uint32_t number = 0;
    // Only a whole decimal counts: "12" gives 12, while "12a" or an overflowing number falls
    // through to the word search.
    const auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), number);
    if (!word.empty() && ec == std::errc() && end == word.data() + word.size())
        return number;
    for (const BacEnumMember& m : kBacEnumMembers)
        if (m.e == e && same_word(m.word, word))
            return m.value;
    return std::nullopt;
}

std::string bacnet_enum_text(BacEnum e, std::uint32_t value)
{
    std::string word = bacnet_enum_word(e, value);
    return word.empty() ? std::to_string(value) : word;
}
