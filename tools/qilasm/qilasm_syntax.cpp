/*
 * Implements the lexical helpers shared by both directions: type lookup in type_table by name or
 * by descriptor bits, area references, integer and real literals, quoted text and binding keys.
 * format_real checks every candidate it prints against parse_real, and quote emits only escapes
 * that unquote accepts, so printed literals read back to the same value. find_binding normalizes
 * both the key and each field name before comparing them, then asks reg_fieldOffset for the
 * offset.
 */
#include "qilasm_syntax.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace qilasm_syntax {

namespace {
// Case-insensitive equality; the unsigned char cast keeps tolower defined for bytes above 0x7F.
bool iequal(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}
}  // namespace

// First match in table order, so "U16" finds u16; null when no name matches.
const TypeInfo* find_type(std::string_view name) {
    for (const auto& t : type_table)
        if (iequal(t.name, name)) return &t;
    return nullptr;
}

// Only the type-code and signed bits are compared, so indirect and area bits never change the
// result; a combination no table row holds gives null, which makes the disassembler print .db.
const TypeInfo* type_of_descriptor(std::uint8_t descriptor) {
    const std::uint8_t bits = descriptor & (DESC_TYPE_MASK | DESC_SIGNED);
    for (const auto& t : type_table)
        if (t.descriptor == bits) return &t;
    return nullptr;
}

// Needs at least a letter, '[' and ']'; the text between the brackets is not checked here. The
// result is the index into area_letters, so "d[5]" gives 1.
std::optional<std::uint8_t> area_of(std::string_view token) {
    if (token.size() < 3 || token[1] != '[' || token.back() != ']') return std::nullopt;
    const char c = static_cast<char>(std::toupper(static_cast<unsigned char>(token[0])));
    for (std::uint8_t i = 0; i < area_letters.size(); ++i)
        if (area_letters[i] == c) return i;
    return std::nullopt;
}

// A prefix counts only when something follows it, so "0x" alone is read as decimal and fails on
// 'x'. There is no sign, so negative text is rejected.
std::optional<std::int64_t> parse_uint(std::string_view text) {
    int base = 10;
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        text.remove_prefix(2);
    } else if (text.size() > 2 && text[0] == '0' && (text[1] == 'b' || text[1] == 'B')) {
        base = 2;
        text.remove_prefix(2);
    }
    // More than 20 digits is rejected outright; shorter inputs still go through the overflow guard
    // below.
    if (text.empty() || text.size() > 20) return std::nullopt;
    std::int64_t v = 0;
    for (const char c : text) {
        int d;
        if (c >= '0' && c <= '9') d = c - '0';
        else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
        else return std::nullopt;
        // Each digit must be below the base, so "0b12" and decimal "1a" both fail.
        if (d >= base) return std::nullopt;
        // Keeps v * base + d within INT64_MAX before computing it.
        if (v > (INT64_MAX - d) / base) return std::nullopt;
        v = v * base + d;
    }
    return v;
}

// Exactly "0x" plus 8 characters is taken as raw bits; any other hex-looking text fails the
// character check below.
bool parse_real(std::string_view text, std::uint32_t& bits) {
    if (text.size() == 10 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        const auto v = parse_uint(text);
        if (!v) return false;
        bits = static_cast<std::uint32_t>(*v);
        return true;
    }
    const std::string s(text);
    // Allowing only digits, signs, '.' and e/E rejects "inf", "nan" and hex floats that strtof
    // would otherwise accept.
    if (s.empty() || s.find_first_not_of("0123456789+-.eE") != std::string::npos) return false;
    char* end = nullptr;
    errno = 0;
    const float f = std::strtof(s.c_str(), &end);
    // The whole text must be consumed, and an out-of-range value is refused.
    if (end != s.c_str() + s.size() || errno == ERANGE) return false;
    std::memcpy(&bits, &f, sizeof bits);
    return true;
}

// Tries 1 to 9 significant digits and returns the first text that parses back to identical bits;
// for example, 0.1f comes out as "0.1". Non-finite values, or anything no precision reproduces,
// fall back to 0x and 8 hex digits.
std::string format_real(std::uint32_t bits) {
    float f;
    std::memcpy(&f, &bits, sizeof f);
    if (std::isfinite(f)) {
        for (int prec = 1; prec <= 9; ++prec) {
            char buf[48];
            std::snprintf(buf, sizeof buf, "%.*g", prec, static_cast<double>(f));
            std::string s(buf);
            // Keep it recognisably a real: 2 -> 2.0
            if (s.find_first_of(".e") == std::string::npos) s += ".0";
            std::uint32_t back = 0;
            if (parse_real(s, back) && back == bits) return s;
        }
    }
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08X", bits);
    return buf;
}

// Either quote character works, but it must close with the same one; a single-quoted token can
// hold any length.
bool unquote(std::string_view token, std::string& out, std::string& error) {
    if (token.size() < 2 || (token[0] != '"' && token[0] != '\'') || token.back() != token[0]) {
        error = "expected a quoted text, got '" + std::string(token) + "'";
        return false;
    }
    out.clear();
    for (std::size_t i = 1; i + 1 < token.size(); ++i) {
        char c = token[i];
        if (c == '\\') {
            // The escape letter must sit before the closing quote, not be it.
            if (i + 2 >= token.size()) {
                error = "escape at the end of " + std::string(token);
                return false;
            }
            const char e = token[++i];
            switch (e) {
            case 'n': c = '\n'; break;
            case 'r': c = '\r'; break;
            case 't': c = '\t'; break;
            case '0': c = '\0'; break;
            case '\\': case '"': case '\'': c = e; break;
            case 'x': {
                // Two hex digits, both before the closing quote.
                const auto v = i + 2 < token.size() - 1 ? parse_uint("0x" + std::string(token.substr(i + 1, 2)))
                                                        : std::nullopt;
                if (!v) {
                    error = "bad \\x escape in " + std::string(token);
                    return false;
                }
                c = static_cast<char>(*v);
                // Skips the two digits just consumed.
                i += 2;
                break;
            }
            default:
                error = std::string("unknown escape \\") + e;
                return false;
            }
        }
        out.push_back(c);
    }
    return true;
}

// Always uses double quotes and escapes only '"' and '\\'. Every other byte outside printable
// ASCII, newline included, becomes \xHH, so "a\nb" becomes "a\x0Ab".
std::string quote(std::string_view text) {
    std::string out = "\"";
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (u >= 0x20 && u < 0x7F) {
            out += c;
        } else {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02X", u);
            out += buf;
        }
    }
    return out + "\"";
}

// For example, "Max_Speed" becomes "maxspeed".
std::string normalize_key(std::string_view key) {
    std::string r;
    for (const char c : key)
        if (c != '_') r += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return r;
}

// An optional "[i]" suffix with i from 0 to 255 selects an array element; the part before '[' is
// the name.
std::optional<std::uint16_t> find_binding(std::span<const RegField> fields, std::string_view key) {
    unsigned index = 0;
    bool indexed = false;
    if (const auto open = key.find('['); open != std::string_view::npos) {
        if (key.back() != ']') return std::nullopt;
        const auto v = parse_uint(key.substr(open + 1, key.size() - open - 2));
        if (!v || *v > 255) return std::nullopt;
        index = static_cast<unsigned>(*v);
        indexed = true;
        key = key.substr(0, open);
    }
    const std::string k = normalize_key(key);
    for (const auto& f : fields) {
        const std::string n = normalize_key(f.name);
        // A field matches the whole key or, when its normalized name starts with 'p', the key
        // without that letter; for example, field pSpeed matches "speed".
        if (k != n && !(n.size() > 1 && n[0] == 'p' && k == n.substr(1))) continue;
        // Indexing a non-array field, or leaving an array field unindexed, fails at once instead
        // of trying later fields.
        if (indexed != f.is_array) return std::nullopt;
        // Passes the field's own name to reg_fieldOffset; when no offset comes back, the search
        // continues with later fields.
        if (const auto r = reg_fieldOffset(fields, f.name, index)) return r;
    }
    return std::nullopt;
}

}  // namespace qilasm_syntax
