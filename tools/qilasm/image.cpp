// Image file text in both directions. Reading uses the loader's own
// recogniser, so the tool accepts exactly what the controller loads.

#include <cctype>
#include <cstdio>

#include "engine/ext_prog.h"
#include "engine/memory.h"
#include "qilasm.h"

std::string qilasm_imageText(const QilProgram& program) {
    std::string out;
    out.reserve(16 + program.code.size() * 6);
    char buf[24];
    std::snprintf(buf, sizeof buf, "*%08X", program.signature);
    out += buf;
    if (program.revision) {
        std::snprintf(buf, sizeof buf, "%04X", *program.revision);
        out += buf;
    }
    out += "\r\n";
    // Lets the controller refuse a copy cut short or damaged on its way.
    out += ProgImageParser::check_line(program.code);
    out += "\r\n";
    static constexpr char hex[] = "0123456789ABCDEF";
    for (const std::uint8_t b : program.code) {
        out += "0x";
        out += hex[b >> 4];
        out += hex[b & 15];
        out += "\r\n";
    }
    return out;
}

QilProgram qilasm_parseImage(std::string_view text) {
    QilProgram p;
    ProgImageParser parser(
        [](void* ctx, std::uint64_t, std::uint8_t v) { static_cast<QilProgram*>(ctx)->code.push_back(v); }, &p,
        MAX_PRGSPACE);
    auto s = parser.feed(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    if (s == ProgImageParser::Status::Ok) s = parser.finish();
    if (s == ProgImageParser::Status::BadHeader) {
        p.errors.push_back({1, "bad image header (expected '*' and 8 or 12 hex digits)"});
        return p;
    }
    if (s == ProgImageParser::Status::Overflow) {
        p.errors.push_back({0, "image larger than program memory"});
        return p;
    }
    if (s != ProgImageParser::Status::Ok) {
        p.errors.push_back({0, ProgImageParser::describe(s)});
        return p;
    }
    p.signature = parser.signature();
    // The 12-digit header form carries a revision.
    std::size_t digits = 0;
    while (digits + 1 < text.size() && std::isxdigit(static_cast<unsigned char>(text[digits + 1]))) ++digits;
    if (digits == 12) p.revision = parser.revision();
    return p;
}
