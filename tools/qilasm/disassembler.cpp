// Disassembler: prints each instruction in the assembler's syntax and checks
// that the line assembles back to the very same bytes; whatever does not
// (unknown opcodes, odd descriptor bits, a cut-off last instruction) is
// printed as .db, so the text always reassembles to the same image.

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <set>

#include "engine/cmds.h"
#include "qilasm.h"
#include "qilasm_syntax.h"

namespace {

// One piece of the output. text is set only when it was checked to reassemble to exactly these
// bytes; otherwise the bytes print as .db. target is the operand of a jump-style instruction and
// feeds label placement.
struct Entry {
    std::uint64_t address;
    std::uint64_t length;
    std::string text;  // empty: raw bytes
    std::optional<std::uint64_t> target;
};

// Values below 0x10000 print in decimal and larger ones in hex, so 1000 gives "1000" and 70000
// gives "0x11170".
std::string number(std::uint64_t v) {
    char buf[24];
    std::snprintf(buf, sizeof buf, v < 0x10000 ? "%llu" : "0x%llX", static_cast<unsigned long long>(v));
    return buf;
}

// Little-endian read, most significant byte first into the shift. For example, bytes 34 12 with
// n=2 give 0x1234. n must be at most 8.
std::uint64_t le(const std::uint8_t* p, int n) {
    std::uint64_t v = 0;
    for (int k = n - 1; k >= 0; --k) v = (v << 8) | p[k];
    return v;
}

// bool prints any byte other than 0 or 1 as its number, so the byte survives reassembly. Unsigned
// widths come from _var_size for the descriptor's type code. barray prints a 4-byte field and a
// following 2-byte field joined by ':'.
std::string immediate(const qilasm_syntax::TypeInfo& t, const std::uint8_t* v) {
    const std::string_view n = t.name;
    char buf[48];
    if (n == "bool") return v[0] == 0 ? "false" : v[0] == 1 ? "true" : std::to_string(v[0]);
    if (n == "u8" || n == "u16" || n == "u32") return std::to_string(le(v, _var_size[t.descriptor & DESC_TYPE_MASK]));
    if (n == "s8") return std::to_string(static_cast<std::int8_t>(v[0]));
    if (n == "s16") return std::to_string(static_cast<std::int16_t>(le(v, 2)));
    if (n == "s32") return std::to_string(static_cast<std::int32_t>(le(v, 4)));
    if (n == "real") return qilasm_syntax::format_real(static_cast<std::uint32_t>(le(v, 4)));
    if (n == "barray") return number(le(v, 4)) + ":" + std::to_string(le(v + 4, 2));
    std::snprintf(buf, sizeof buf, "0x%08llX", static_cast<unsigned long long>(le(v, 4)));  // date, tod
    return buf;
}

// Assembler text of one instruction, without checking it.
std::optional<std::string> format(const InstrInfo& info, const std::uint8_t* p, std::optional<std::uint64_t>& target) {
    // The opcode is at p[0], the descriptor at p[1] and the operand from p[2]. Target operands
    // also store their address in target. Null comes back when the descriptor's type bits name no
    // type.
    std::string s(info.name);
    const std::uint8_t desc = p[1];
    const std::uint8_t* v = p + 2;
    switch (info.operand) {
    case OperandRule::Unused:
        return s;
    case OperandRule::Target:
        target = le(v, 4);
        return s + " " + number(*target);
    case OperandRule::Byte:
        return s + " " + std::to_string(v[0]);
    default:
        break;
    }
    const auto* type = qilasm_syntax::type_of_descriptor(desc);
    if (type == nullptr) return std::nullopt;
    s += " ";
    s += type->name;
    s += " ";
    if (desc & DESC_INDIRECT) {
        // The descriptor's area bits pick the letter, so area index 1 prints as "D[…]".
        s += qilasm_syntax::area_letters[(desc & DESC_AREA_MASK) >> DESC_AREA_SHIFT];
        return s + "[" + number(le(v, 4)) + "]";
    }
    return s + immediate(*type, v);
}

std::string raw(const std::uint8_t* p, std::uint64_t n) {
    std::string s = ".db";
    char buf[8];
    for (std::uint64_t i = 0; i < n; ++i) {
        // The first byte gets a space and later ones ", ", giving ".db 0x01, 0xFF"; 7 characters
        // fit buf.
        std::snprintf(buf, sizeof buf, "%s0x%02X", i ? ", " : " ", p[i]);
        s += buf;
    }
    return s;
}

std::string label(std::uint64_t a) {
    char buf[24];
    // At least four hex digits, so 0x40 gives L_0040.
    std::snprintf(buf, sizeof buf, "L_%04llX", static_cast<unsigned long long>(a));
    return buf;
}

// The .string a run of entries from `first` stores, with the number of
// entries it takes: LD of a 4/2/1-byte constant, ST of the same size to
// consecutive data addresses, ending with the chunk whose last byte is the
// terminating zero. Only printable text of three characters or more counts
// (a short number stored is no string), no jump may land inside it, and the
// directive must assemble back to the very same bytes.
std::optional<std::pair<std::size_t, std::string>> string_at(const std::vector<Entry>& entries, std::size_t first,
                                                             const std::vector<std::uint8_t>& code,
                                                             const std::set<std::uint64_t>& labels) {
    std::string bytes;
    std::uint64_t base = 0;
    for (std::size_t i = first; i + 1 < entries.size(); i += 2) {
        const Entry& ld = entries[i];
        const Entry& st = entries[i + 1];
        // A label on any pair after the first would put a jump target inside the directive, so the
        // run is refused.
        if (ld.text.empty() || st.text.empty() || (i > first && (labels.count(ld.address) || labels.count(st.address))))
            return std::nullopt;
        const std::uint8_t* l = &code[ld.address];
        const std::uint8_t* s = &code[st.address];
        const std::uint8_t type = l[1] & DESC_TYPE_MASK;
        // Constant chunks of 4, 2 or 1 bytes; any other type code ends the match.
        const std::uint8_t n = type == TC_32 ? 4 : type == TC_16 ? 2 : type == TC_8 ? 1 : 0;
        if (n == 0 || l[0] != static_cast<std::uint8_t>(cmds::LD) || l[1] != MakeDescriptor(static_cast<TypeCode>(type)) ||
            s[0] != static_cast<std::uint8_t>(cmds::ST) ||
            s[1] != MakeDescriptor(static_cast<TypeCode>(type), false, true, AREA_DATA))
            return std::nullopt;
        const std::uint64_t address = le(s + 2, 4);
        if (i == first) base = address;
        // Each store must continue where the previous chunk ended: from base 100, a 4-byte chunk
        // makes the next store go to 104.
        if (address != base + bytes.size()) return std::nullopt;
        for (std::uint8_t k = 0; k < n; ++k) bytes.push_back(static_cast<char>(l[2 + k]));
        // The zero must be the last byte of a chunk; an earlier zero stays in the text and fails
        // the printable check.
        if (bytes.back() != '\0') continue;
        bytes.pop_back();
        if (bytes.size() < 3 || !std::all_of(bytes.begin(), bytes.end(), [](char c) {
                return (c >= 0x20 && c < 0x7F) || c == '\n' || c == '\r' || c == '\t';
            }))
            return std::nullopt;
        const std::string text = ".string D[" + number(base) + "] " + qilasm_syntax::quote(bytes);
        const std::uint64_t from = entries[first].address, to = st.address + st.length;
        const QilProgram back = qilasm_assemble(text);
        if (!back.ok() || back.code.size() != to - from || std::memcmp(back.code.data(), &code[from], to - from) != 0)
            return std::nullopt;
        // Entries consumed: two for each LD/ST pair.
        return std::make_pair(i + 2 - first, text);
    }
    // The entries ran out before a chunk ended in zero.
    return std::nullopt;
}

}  // namespace

std::string qilasm_disassemble(const QilProgram& program) {
    const auto& code = program.code;
    std::vector<Entry> entries;
    std::uint64_t pos = 0;
    while (pos < code.size()) {
        Entry e{pos, 1, {}, std::nullopt};
        const InstrInfo* info = Instr_Info(code[pos]);
        // Needs a known opcode and a descriptor byte; the descriptor decides the length. Otherwise
        // the entry stays one raw byte.
        if (info != nullptr && pos + 1 < code.size()) {
            const std::uint64_t len = Instr_Length(code[pos + 1]);
            if (pos + len <= code.size()) {
                e.length = len;
                std::optional<std::uint64_t> target;
                if (auto text = format(*info, &code[pos], target)) {
                    const QilProgram back = qilasm_assemble(*text);
                    // Every line is assembled on its own and kept only if the bytes match exactly.
                    if (back.ok() && back.code.size() == len && std::memcmp(back.code.data(), &code[pos], len) == 0) {
                        e.text = *text;
                        e.target = target;
                    }
                }
            } else {
                // An instruction running past the end turns the rest of the image into one .db
                // entry.
                e.length = code.size() - pos;
            }
        }
        entries.push_back(std::move(e));
        pos += entries.back().length;
    }

    std::set<std::uint64_t> starts, labels;
    for (const auto& e : entries) starts.insert(e.address);
    // Only targets that land on an entry start get labels; others stay numeric.
    for (const auto& e : entries)
        if (e.target && starts.count(*e.target)) labels.insert(*e.target);

    // The instructions a .string expands to come back as the .string.
    std::vector<Entry> merged;
    for (std::size_t i = 0; i < entries.size();) {
        if (const auto s = string_at(entries, i, code, labels)) {
            const Entry& last = entries[i + s->first - 1];
            // The merged entry spans from the first LD to the end of the last ST.
            merged.push_back(Entry{entries[i].address, last.address + last.length - entries[i].address, s->second, {}});
            i += s->first;
        } else {
            merged.push_back(entries[i++]);
        }
    }
    entries = std::move(merged);

    std::string out = "; qilasm disassembly, " + std::to_string(code.size()) + " bytes\n";
    char buf[64];
    std::snprintf(buf, sizeof buf, ".signature 0x%08X", program.signature);
    out += buf;
    if (program.revision) {
        std::snprintf(buf, sizeof buf, " 0x%04X", *program.revision);
        out += buf;
    }
    out += "\n";
    for (const auto& e : entries) {
        if (labels.count(e.address)) out += label(e.address) + ":\n";
        std::string text = e.text;
        if (text.empty()) {
            text = raw(&code[e.address], e.length);
        } else if (e.target && labels.count(*e.target)) {
            // Keeps the mnemonic through its first space and swaps the numeric address for the
            // label.
            text = text.substr(0, text.find(' ') + 1) + label(*e.target);
        }
        // Padding to 36 columns lines up the address comments.
        if (text.size() < 36) text.resize(36, ' ');
        std::snprintf(buf, sizeof buf, " ; %06llX", static_cast<unsigned long long>(e.address));
        out += "    " + text + buf;
        out += "\n";
    }
    return out;
}
