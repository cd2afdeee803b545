#include "bacnet_names.h"

#include <array>
#include <cctype>
#include <charconv>
#include <cstddef>

namespace {

struct Member {
    std::string_view enum_name;
    std::string_view symbol;
    std::uint32_t value;
};

// Built at compile time from the list CMake generates out of the enum header.
constexpr Member kMembers[] = {
#define KLX_BACENUM(E, S) {#E, #S, static_cast<std::uint32_t>(S)},
#include "bacnet_enum_list.h"
#undef KLX_BACENUM
};

bool is_marker(std::string_view symbol) { return symbol.starts_with("MAX_"); }

// The words shared by every member of an enum ("OBJECT_", "ERROR_CODE_"),
// cut at an underscore; markers such as MAX_... do not count.
std::string_view common_prefix(std::string_view enum_name)
{
    std::string_view prefix;
    bool first = true;
    for (const Member& m : kMembers) {
        if (m.enum_name != enum_name || is_marker(m.symbol))
            continue;
        if (first) {
            prefix = m.symbol.substr(0, m.symbol.rfind('_') + 1);
            first = false;
            continue;
        }
        while (!prefix.empty() && !m.symbol.starts_with(prefix))
            prefix = prefix.substr(0, prefix.substr(0, prefix.size() - 1).rfind('_') + 1);
    }
    return prefix;
}

std::string word_of(const Member& m)
{
    std::string_view rest = m.symbol.substr(common_prefix(m.enum_name).size());
    std::string word;
    for (char c : rest)
        word += c == '_' ? '-' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return word;
}

}  // namespace

std::string bacnet_enum_word(std::string_view enum_name, std::uint32_t value)
{
    for (const Member& m : kMembers)
        if (m.enum_name == enum_name && m.value == value && !is_marker(m.symbol))
            return word_of(m);
    return {};
}

std::optional<std::uint32_t> bacnet_enum_value(std::string_view enum_name, std::string_view word)
{
    std::uint32_t number = 0;
    const auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), number);
    if (!word.empty() && ec == std::errc() && end == word.data() + word.size())
        return number;
    for (const Member& m : kMembers)
        if (m.enum_name == enum_name && !is_marker(m.symbol) && word_of(m) == word)
            return m.value;
    return std::nullopt;
}

std::string bacnet_enum_text(std::string_view enum_name, std::uint32_t value)
{
    std::string word = bacnet_enum_word(enum_name, value);
    return word.empty() ? std::to_string(value) : word;
}
