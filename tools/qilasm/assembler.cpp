// Assembler: two passes. Pass 1 splits lines, expands directives into
// instructions, sizes everything and collects symbols; pass 2 evaluates the
// expressions (labels may be used before they are defined) and emits bytes.

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>

#include "binding/reg_tables.h"
#include "engine/cmds.h"
#include "engine/memory.h"
#include "qilasm.h"
#include "qilasm_syntax.h"

namespace {

using qilasm_syntax::TypeInfo;

// Nesting of parentheses and .equ references.
constexpr int kMaxDepth = 64;

// One value field of an item: a constant or an expression checked against a range.
struct Field {
    // Number of bytes this field occupies in the output, written little-endian in pass 2, so 4
    // means the low four bytes of the value.
    std::uint8_t size;
    // Selects which of constant or expr is the value; only expressions are evaluated and
    // range-checked in pass 2.
    bool is_expr;
    std::uint64_t constant;
    std::string expr;
    // Inclusive bounds an evaluated expression must fall within; constants carry 0..0 and are
    // never checked.
    std::int64_t lo, hi;
};

// A group of fields emitted back to back; line is kept so that errors found when pass 2 evaluates
// the fields point at the source line that produced them.
struct Item {
    int line;
    std::uint64_t address;
    std::vector<Field> fields;
};

// Constants get a zero range since pass 2 does not check them.
Field constant(std::uint8_t size, std::uint64_t v) { return {size, false, v, {}, 0, 0}; }
Field expression(std::uint8_t size, std::string e, std::int64_t lo, std::int64_t hi) {
    return {size, true, 0, std::move(e), lo, hi};
}

// Characters go through unsigned char before tolower/toupper, because passing a negative char
// value to them is undefined behaviour.
std::string lower(std::string_view s) {
    std::string r(s);
    for (auto& c : r) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return r;
}
std::string upper(std::string_view s) {
    std::string r(s);
    for (auto& c : r) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return r;
}

// A '.' counts as an identifier character so directive names and dotted symbols scan as one token;
// callers reject a leading '.' where a symbol is defined.
bool is_ident_start(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_' || c == '.'; }
bool is_ident_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.'; }

// Removes a ';' comment (outside quotes).
std::string_view strip_comment(std::string_view line) {
    // Tracks the open quote so a ';' inside "..." or '...' is kept, e.g. ld u8 ';' ; load keeps
    // the quoted semicolon; a backslash skips the next character so an escaped quote does not
    // close the string.
    char quote = 0;
    for (std::size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (quote) {
            if (c == '\\') ++i;
            else if (c == quote) quote = 0;
        } else if (c == '"' || c == '\'') {
            quote = c;
        } else if (c == ';') {
            return line.substr(0, i);
        }
    }
    return line;
}

// Splits on blanks and commas, keeping "strings", 'c' and [ ... ] together.
// On an error, err says what and column (1-based) where: the start of the
// operand whose ']' is missing, or the ']' that closes nothing.
bool split(std::string_view s, std::vector<std::string>& out, std::string& err, int& column) {
    std::string cur;
    std::size_t cur_start = 0;
    char quote = 0;
    int depth = 0;
    // Empty tokens are never pushed, so repeated separators such as ",," produce no empty operand.
    auto flush = [&] {
        if (!cur.empty()) out.push_back(cur);
        cur.clear();
    };
    // Remembers where the current token began so an unterminated quote or unclosed '[' can be
    // reported at its start.
    auto add = [&](char c, std::size_t at) {
        if (cur.empty()) cur_start = at;
        cur += c;
    };
    for (std::size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        if (quote) {
            cur += c;
            // A backslash takes the following character along, so "a\"b" is one token and not
            // closed by the escaped quote.
            if (c == '\\' && i + 1 < s.size()) cur += s[++i];
            else if (c == quote) quote = 0;
            continue;
        }
        if (c == '"' || c == '\'') {
            quote = c;
            add(c, i);
        } else if (c == '[') {
            ++depth;
            add(c, i);
        } else if (c == ']') {
            if (depth == 0) {
                err = "']' without '['";
                column = static_cast<int>(i) + 1;
                return false;
            }
            --depth;
            add(c, i);
        } else if ((c == ' ' || c == '\t' || c == ',' || c == '\r') && depth == 0) {
            flush();
        } else if (c != ' ' && c != '\t') {
            add(c, i);
        }
    }
    if (quote) {
        err = "unterminated quote";
        column = static_cast<int>(cur_start) + 1;
        return false;
    }
    if (depth != 0) {
        err = "missing ']' in '" + cur + "'";
        column = static_cast<int>(cur_start) + 1;
        return false;
    }
    flush();
    return true;
}

// Edit distance, letters compared without case.
std::size_t distance(std::string_view a, std::string_view b) {
    std::vector<std::size_t> row(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        std::size_t diagonal = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const std::size_t up = row[j];
            const bool same = std::tolower(static_cast<unsigned char>(a[i - 1])) ==
                              std::tolower(static_cast<unsigned char>(b[j - 1]));
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (same ? 0 : 1)});
            diagonal = up;
        }
    }
    return row[b.size()];
}

// " (did you mean 'X'?)" for the nearest of names, when one is near enough
// to be a slip of the keyboard; else empty.
template <typename Names>
std::string did_you_mean(std::string_view word, const Names& names) {
    std::string_view best;
    // The +1 turns the strict comparison below into "at most max(1, len/3) edits".
    std::size_t best_distance = std::max<std::size_t>(1, word.size() / 3) + 1;
    for (const auto& n : names) {
        const std::string_view name(n);
        const std::size_t d = distance(word, name);
        if (d < best_distance) {
            best = name;
            best_distance = d;
        }
    }
    return best.empty() ? "" : " (did you mean '" + std::string(best) + "'?)";
}

// Entries of instr_table with an empty name are left out so they are never offered as suggestions.
std::vector<std::string_view> instruction_names() {
    std::vector<std::string_view> names;
    for (const auto& info : instr_table)
        if (!info.name.empty()) names.push_back(info.name);
    return names;
}

// Used only for spelling suggestions; directive() dispatches by comparing the names itself.
constexpr std::string_view kDirectives[] = {".equ", ".signature", ".db", ".set", ".string", ".create"};

std::vector<std::string_view> type_names() {
    std::vector<std::string_view> names;
    for (const auto& t : qilasm_syntax::type_table) names.push_back(t.name);
    return names;
}

// Pass 1 runs line by line through line(), which fills items_, labels_ and equs_ while advancing
// pc_; pass 2 in run() evaluates every expression field against the complete symbol tables.
// Members only accumulate and are never reset, so each instance assembles one source.
class Assembler {
public:
    QilProgram run(std::string_view source);

private:
    // --- pass 1 ---
    void line(std::string_view text);
    void instruction(const std::string& mnemonic, const std::vector<std::string>& args);
    void directive(const std::string& name, const std::vector<std::string>& args);
    void dir_set(const std::vector<std::string>& args);
    void dir_string(const std::vector<std::string>& args);
    void dir_create(const std::vector<std::string>& args);

    // Operand parsing: descriptor + value fields.
    struct Operand {
        std::uint8_t desc = 0;
        std::vector<Field> fields;
    };
    // Both parsers fill op with a descriptor byte and the fields that follow it in the encoded
    // instruction.
    bool parse_ref(const std::string& tok, const TypeInfo& type, Operand& op);
    bool parse_immediate(const std::string& tok, const TypeInfo& type, Operand& op);
    bool parse_typed(const std::vector<std::string>& args, std::size_t& i, Operand& op, bool& indirect);
    void emit_instr(cmds opcode, Operand op);
    void emit_ld_st_u32(Field value, std::uint8_t dest_area, Field dest_address);

    // --- pass 2 ---
    std::optional<std::int64_t> eval(const std::string& e, int line, int depth = 0);
    // Depth is shared with eval so that parentheses, unary minus and .equ chains all count toward
    // kMaxDepth.
    std::optional<std::int64_t> eval_term(std::string_view t, int line, int depth);

    // Errors without a column get the column of the token they quote (finish).
    void error(std::string msg, int column = 0) { result_.errors.push_back({line_, std::move(msg), column}); }
    int column_of(const QilAsmError& e) const;
    QilProgram finish();
    void error_at(int line, std::string msg) { result_.errors.push_back({line, std::move(msg), 0}); }

    QilProgram result_;
    std::vector<Item> items_;
    // Address of each label, taken from pc_ at the point of definition.
    std::map<std::string, std::uint64_t> labels_;
    // Stored as unevaluated text with the line it came from, so an .equ may refer to labels
    // defined later and its errors point at the .equ line.
    std::map<std::string, std::pair<std::string, int>> equs_;  // name -> (expr, line)
    std::optional<std::pair<std::string, std::string>> signature_;  // expr, revision expr
    int signature_line_ = 0;
    // Running program address in pass 1; its final value is the total size checked against
    // MAX_PRGSPACE.
    std::uint64_t pc_ = 0;
    int line_ = 0;
    bool creates_ = false;                  // a .create or any register access
    std::vector<std::string_view> lines_;   // the source, for error columns
};

// For a token such as D[x+4], the address expression x+4 is the text between the two-character
// prefix and the final ']'; the descriptor packs the type, the indirect flag and the area index
// shifted into place.
bool Assembler::parse_ref(const std::string& tok, const TypeInfo& type, Operand& op) {
    const auto area = qilasm_syntax::area_of(tok);
    if (!area) return false;
    if (qilasm_syntax::area_letters[*area] == 'R') creates_ = true;   // a program may drive the registers by hand
    op.desc = static_cast<std::uint8_t>(type.descriptor | DESC_INDIRECT | (*area << DESC_AREA_SHIFT));
    op.fields = {expression(4, tok.substr(2, tok.size() - 3), 0, 0xFFFFFFFFll)};
    return true;
}

// Real literals are converted to their 32-bit pattern here in pass 1 and stored as a constant;
// other types become expressions checked in pass 2 against the type's own range.
bool Assembler::parse_immediate(const std::string& tok, const TypeInfo& type, Operand& op) {
    op.desc = type.descriptor;
    const std::uint8_t size = _var_size[type.descriptor & DESC_TYPE_MASK];
    if (type.descriptor == (TC_REAL)) {
        std::uint32_t bits = 0;
        if (!qilasm_syntax::parse_real(tok, bits)) {
            error("bad real literal '" + tok + "'");
            return false;
        }
        op.fields = {constant(4, bits)};
        return true;
    }
    // A barray immediate is written as address:length, e.g. buf:16, and emits a 4-byte address
    // followed by a 2-byte length.
    if (type.descriptor == TC_BARRAY) {
        const auto colon = tok.find(':');
        if (colon == std::string::npos) {
            error("barray literal must be address:length, got '" + tok + "'");
            return false;
        }
        op.fields = {expression(4, tok.substr(0, colon), 0, 0xFFFFFFFFll),
                     expression(2, tok.substr(colon + 1), 0, 0xFFFF)};
        return true;
    }
    std::string e = tok;
    // true and false are matched without case and replaced by 1 and 0; any other text goes to the
    // evaluator unchanged.
    if (type.descriptor == TC_BOOL) {
        const std::string l = lower(tok);
        if (l == "true") e = "1";
        if (l == "false") e = "0";
    }
    op.fields = {expression(size, e, type.lo, type.hi)};
    return true;
}

// <type> <immediate | X[address]>
bool Assembler::parse_typed(const std::vector<std::string>& args, std::size_t& i, Operand& op, bool& indirect) {
    if (i >= args.size()) {
        error("missing operand type (bool, u8, u16, u32, s8, s16, s32, real, date, tod, barray)");
        return false;
    }
    const TypeInfo* type = qilasm_syntax::find_type(args[i]);
    if (type == nullptr) {
        error("unknown operand type '" + args[i] + "'" + did_you_mean(args[i], type_names()));
        return false;
    }
    if (++i >= args.size()) {
        error("missing value after type '" + args[i - 1] + "'");
        return false;
    }
    const std::string& tok = args[i++];
    // Whether the operand is indirect is decided only by whether the value token has an area
    // prefix.
    indirect = qilasm_syntax::area_of(tok).has_value();
    if (indirect) return parse_ref(tok, *type, op);
    return parse_immediate(tok, *type, op);
}

// Layout is opcode byte, descriptor byte, then the operand fields. pc_ advances by
// Instr_Length(desc) and not by the field sizes, so the two have to match, or label addresses
// drift away from the byte offsets of the emitted code.
void Assembler::emit_instr(cmds opcode, Operand op) {
    Item it{line_, pc_, {constant(1, static_cast<std::uint8_t>(opcode)), constant(1, op.desc)}};
    for (auto& f : op.fields) it.fields.push_back(std::move(f));
    pc_ += Instr_Length(op.desc);
    items_.push_back(std::move(it));
}

void Assembler::instruction(const std::string& mnemonic, const std::vector<std::string>& args) {
    // The mnemonic is uppercased for the lookup, so instruction names are case-insensitive.
    const auto opcode = Instr_FindByName(upper(mnemonic));
    if (!opcode) {
        error("unknown instruction '" + mnemonic + "'" + did_you_mean(mnemonic, instruction_names()));
        return;
    }
    const InstrInfo& info = *Instr_Info(static_cast<std::uint8_t>(*opcode));
    Operand op;
    std::size_t i = 0;
    bool indirect = false;
    switch (info.operand) {
    // No operand: a zero descriptor followed by one zero byte.
    case OperandRule::Unused:
        op.desc = 0;
        op.fields = {constant(1, 0)};
        break;
    case OperandRule::Target:
        if (args.empty()) {
            error(std::string(info.name) + " needs a target (label or program address)");
            return;
        }
        // A jump-style target is a u32 program-area reference whose value must lie inside program
        // memory, e.g. a label.
        op.desc = MakeDescriptor(TC_32, false, true, AREA_PROG);
        op.fields = {expression(4, args[i++], 0, static_cast<std::int64_t>(MAX_PRGSPACE) - 1)};
        break;
    case OperandRule::Byte:
        // An optional leading u8 type word is accepted and skipped before the count.
        if (!args.empty() && lower(args[0]) == "u8") ++i;
        if (i >= args.size()) {
            error(std::string(info.name) + " needs a byte count");
            return;
        }
        op.desc = MakeDescriptor(TC_8);
        op.fields = {expression(1, args[i++], 0, 255)};
        break;
    default:
        if (!parse_typed(args, i, op, indirect)) return;
        // Pointer and Address rules accept only a P/D/S/R reference, never an immediate.
        if (!indirect && (info.operand == OperandRule::Pointer || info.operand == OperandRule::Address)) {
            error(std::string(info.name) + " needs an indirect operand (P[..], D[..], S[..] or R[..])");
            return;
        }
        // StoreAddr accepts an indirect reference of any type, but an immediate only when it is a
        // u32.
        if (!indirect && info.operand == OperandRule::StoreAddr && (op.desc & DESC_TYPE_MASK) != TC_32) {
            error(std::string(info.name) + " needs a u32 address or an indirect reference to one");
            return;
        }
        break;
    }
    // Every instruction takes at most one operand, so any remaining token is an error.
    if (i < args.size()) {
        error("unexpected '" + args[i] + "' after the operand of " + std::string(info.name));
        return;
    }
    emit_instr(*opcode, std::move(op));
}

// Two instructions: load the u32 value as an immediate, then store it at dest_address in
// dest_area.
void Assembler::emit_ld_st_u32(Field value, std::uint8_t dest_area, Field dest_address) {
    emit_instr(cmds::LD, {MakeDescriptor(TC_32), {std::move(value)}});
    emit_instr(cmds::ST, {MakeDescriptor(TC_32, false, true, static_cast<MemArea>(dest_area)), {std::move(dest_address)}});
}

// .set <type> <X[address]> <literal>
void Assembler::dir_set(const std::vector<std::string>& args) {
    if (args.size() != 3) {
        error(".set needs: <type> <X[address]> <value>");
        return;
    }
    const TypeInfo* type = qilasm_syntax::find_type(args[0]);
    if (type == nullptr) {
        error("unknown operand type '" + args[0] + "'" + did_you_mean(args[0], type_names()));
        return;
    }
    Operand dest, value;
    if (!parse_ref(args[1], *type, dest)) {
        error(".set destination must be P[..], D[..], S[..] or R[..], got '" + args[1] + "'");
        return;
    }
    // Checked after parse_ref, so a P[..] destination is first accepted as a reference and then
    // refused here.
    if (qilasm_syntax::area_of(args[1]) == AREA_PROG) {
        error(".set cannot store into program memory (use .db for constants)");
        return;
    }
    if (qilasm_syntax::area_of(args[2])) {
        error(".set value must be a literal, got '" + args[2] + "'");
        return;
    }
    if (!parse_immediate(args[2], *type, value)) return;
    emit_instr(cmds::LD, std::move(value));
    emit_instr(cmds::ST, std::move(dest));
}

// .string <D[address]> "text"   (zero-terminated)
void Assembler::dir_string(const std::vector<std::string>& args) {
    if (args.size() != 2) {
        error(".string needs: <D[address]> \"text\"");
        return;
    }
    const auto area = qilasm_syntax::area_of(args[0]);
    if (!area || *area != AREA_DATA) {
        error(".string destination must be a data address D[..], got '" + args[0] + "'");
        return;
    }
    std::string text, err;
    if (!qilasm_syntax::unquote(args[1], text, err)) {
        error(err);
        return;
    }
    // The terminator is appended before chunking, so it is stored along with the text.
    text.push_back('\0');
    // The address expression is wrapped in parentheses so each offset is added to it as one term:
    // D[x-1] gives (x-1)+0, (x-1)+4 and so on.
    const std::string base = "(" + args[0].substr(2, args[0].size() - 3) + ")";
    // Four bytes per load/store pair, then the tail in smaller pieces.
    std::size_t off = 0;
    while (off < text.size()) {
        const std::size_t left = text.size() - off;
        // Example: "hello" plus its terminator is 6 bytes, stored as 4 bytes at offset 0 and 2 at
        // offset 4; 7 bytes would go as 4, 2 and 1.
        const std::uint8_t n = left >= 4 ? 4 : left >= 2 ? 2 : 1;
        std::uint64_t v = 0;
        // Packs the bytes little-endian, the first character in the lowest byte.
        for (std::uint8_t k = 0; k < n; ++k) v |= static_cast<std::uint64_t>(static_cast<std::uint8_t>(text[off + k])) << (8 * k);
        const TypeCode tc = n == 4 ? TC_32 : n == 2 ? TC_16 : TC_8;
        emit_instr(cmds::LD, {MakeDescriptor(tc), {constant(n, v)}});
        emit_instr(cmds::ST, {MakeDescriptor(tc, false, true, AREA_DATA),
                              {expression(4, base + "+" + std::to_string(off), 0, 0xFFFFFFFFll)}});
        off += n;
    }
}

// .create <type> <X[instance address]> key=value ...
void Assembler::dir_create(const std::vector<std::string>& args) {
    if (args.size() < 2) {
        error(".create needs: <object type> <X[address for the instance]> [binding=value ...]");
        return;
    }
    const RegObjectType* type = nullptr;
    // A type number without a table of its own gets only the common registers;
    // the firmware reports the creation failure if it has no such family.
    RegObjectType by_number{};
    const auto number = qilasm_syntax::parse_uint(args[0]);
    for (const auto& t : reg_object_types)
        if (upper(args[0]) == t.name || (number && *number == t.type)) type = &t;
    if (type == nullptr && number && *number <= 0xFFFFFFFFll) {
        // by_number lives on this function's stack, and type points to it only until the function
        // returns.
        by_number = {static_cast<std::uint32_t>(*number), args[0], RegFamily::Analog, false, {}};
        type = &by_number;
    }
    if (type == nullptr) {
        std::string names;
        for (const auto& t : reg_object_types) names += std::string(names.empty() ? "" : ", ") + std::string(t.name);
        error("unknown object type '" + args[0] + "' (one of " + names + ")");
        return;
    }
    Operand dest;
    // The instance handle is stored as a u32; a P[..] target is refused before parse_ref is tried,
    // through the short-circuiting ||.
    if (qilasm_syntax::area_of(args[1]) == AREA_PROG || !parse_ref(args[1], *qilasm_syntax::find_type("u32"), dest)) {
        error(".create: the second argument must be where the instance goes (D[..], S[..] or R[..]), got '" +
              args[1] + "'");
        return;
    }
    // Every register the creation reads, with its value (default: not provided).
    std::map<std::uint16_t, std::string> regs;
    for (const auto& f : type->fields)
        for (unsigned k = 0; k < f.count; ++k) regs[static_cast<std::uint16_t>(f.offset + 4 * k)] = "";
    regs[REG_CREATE_NAME] = "";
    if (type->has_transition) regs[REG_CREATE_TRANSITION] = "";
    std::string mode = std::to_string(REG_CREATE_MODE_DEFAULT), instance = "0";

    std::set<std::uint16_t> given;
    for (std::size_t i = 2; i < args.size(); ++i) {
        const auto eq = args[i].find('=');
        if (eq == std::string::npos || eq == 0 || eq + 1 == args[i].size()) {
            error(".create: expected binding=value, got '" + args[i] + "'");
            return;
        }
        const std::string key = args[i].substr(0, eq);
        std::string value = args[i].substr(eq + 1);
        // A D[..] value is reduced to its address expression, so the register receives the address
        // itself, not the data stored there.
        if (const auto a = qilasm_syntax::area_of(value)) {
            if (*a != AREA_DATA) {
                error(".create: a binding names a data address D[..] or a ticket number, got '" + value + "'");
                return;
            }
            value = value.substr(2, value.size() - 3);
        }
        const std::string k = qilasm_syntax::normalize_key(key);
        // mode and instance are not tracked in given, so repeating them keeps the last value
        // without an error.
        if (k == "mode") {
            mode = value;
            continue;
        }
        if (k == "instance") {
            instance = value;
            continue;
        }
        std::optional<std::uint16_t> reg;
        if (k == "name") reg = REG_CREATE_NAME;
        else if (k == "transitionmask" && type->has_transition) reg = REG_CREATE_TRANSITION;
        else reg = qilasm_syntax::find_binding(type->fields, key);
        if (!reg) {
            error(".create " + std::string(type->name) + ": unknown binding '" + key + "'");
            return;
        }
        if (!given.insert(*reg).second) {
            error(".create: binding '" + key + "' given twice");
            return;
        }
        regs[*reg] = value;
    }
    // One load of REG_BINDING_NONE serves all the stores that follow it, so it is emitted only
    // before the first register left unbound.
    const Field none = constant(4, REG_BINDING_NONE);
    bool loaded_none = false;
    for (const auto& [reg, value] : regs) {
        if (!value.empty()) continue;
        if (!loaded_none) emit_instr(cmds::LD, {MakeDescriptor(TC_32), {none}});
        loaded_none = true;
        emit_instr(cmds::ST, {MakeDescriptor(TC_32, false, true, AREA_REG), {constant(4, reg)}});
    }
    // The lower bound INT32_MIN admits negative values: -1 passes the range check and is written
    // as the four bytes FF FF FF FF.
    const auto u32 = [](const std::string& e) { return expression(4, e, INT32_MIN, 0xFFFFFFFFll); };
    for (const auto& [reg, value] : regs)
        if (!value.empty()) emit_ld_st_u32(u32(value), AREA_REG, constant(4, reg));
    // Type, instance and mode are written after all bindings, so the creation registers are
    // complete before the read below.
    emit_ld_st_u32(constant(4, type->type), AREA_REG, constant(4, REG_CREATE_TYPE));
    emit_ld_st_u32(u32(instance), AREA_REG, constant(4, REG_CREATE_INSTANCE));
    emit_ld_st_u32(u32(mode), AREA_REG, constant(4, REG_CREATE_MODE));
    // Reading register 0 creates the object and returns its instance.
    emit_instr(cmds::LD, {MakeDescriptor(TC_32, false, true, AREA_REG), {constant(4, REG_CREATE_MODE)}});
    // The value produced by the read is stored at the reference given as the second argument.
    emit_instr(cmds::ST, std::move(dest));
}

void Assembler::directive(const std::string& name, const std::vector<std::string>& args) {
    // Directive names are compared in lowercase, so .EQU and .equ are the same.
    const std::string d = lower(name);
    if (d == ".equ") {
        // The name must start like an identifier but not with '.', the same rule labels follow in
        // line().
        if (args.size() != 2 || !is_ident_start(args[0][0]) || args[0][0] == '.') {
            error(".equ needs: <name> <value>");
            return;
        }
        // Labels and .equ names share one namespace; line() checks the other order, a label after
        // an .equ of the same name.
        if (labels_.count(args[0]) || equs_.count(args[0])) {
            error("symbol '" + args[0] + "' defined twice");
            return;
        }
        equs_[args[0]] = {args[1], line_};
    } else if (d == ".signature") {
        if (args.empty() || args.size() > 2) {
            error(".signature needs: <32-bit signature> [<16-bit revision>]");
            return;
        }
        // A later .signature replaces an earlier one; an empty revision string means no revision
        // was given.
        signature_ = {args[0], args.size() == 2 ? args[1] : std::string()};
        signature_line_ = line_;
    } else if (d == ".db") {
        if (args.empty()) {
            error(".db needs at least one byte");
            return;
        }
        Item it{line_, pc_, {}};
        // Each byte accepts -128..255, so -1 and 255 both emit FF.
        for (const auto& a : args) it.fields.push_back(expression(1, a, -128, 255));
        pc_ += args.size();
        items_.push_back(std::move(it));
    } else if (d == ".set") {
        dir_set(args);
    } else if (d == ".string") {
        dir_string(args);
    } else if (d == ".create") {
        // Set before parsing, so even a .create that fails counts as creating an object.
        creates_ = true;
        dir_create(args);
    } else {
        error("unknown directive '" + name + "'" + did_you_mean(name, kDirectives));
    }
}

void Assembler::line(std::string_view text) {
    text = strip_comment(text);
    std::vector<std::string> toks;
    std::string err;
    int column = 0;
    if (!split(text, toks, err, column)) {
        error(err, column);
        return;
    }
    if (toks.empty()) return;
    // Label: identifier followed by ':' as the first token.
    std::string& first = toks[0];
    const auto colon = first.find(':');
    // Example: loop:ld u8 1 defines loop at the current pc_ and leaves ld as the head; a bare
    // loop: token is removed entirely, and a line holding only a label ends here.
    if (colon != std::string::npos && colon > 0 && is_ident_start(first[0]) && first[0] != '.' &&
        std::all_of(first.begin(), first.begin() + static_cast<long>(colon), is_ident_char)) {
        const std::string label = first.substr(0, colon);
        // A duplicate is reported but the rest of the line is still assembled.
        if (labels_.count(label) || equs_.count(label)) error("symbol '" + label + "' defined twice");
        else labels_[label] = pc_;
        first.erase(0, colon + 1);
        if (first.empty()) toks.erase(toks.begin());
        if (toks.empty()) return;
    }
    const std::string head = toks[0];
    toks.erase(toks.begin());
    if (head[0] == '.') directive(head, toks);
    else instruction(head, toks);
}

std::optional<std::int64_t> Assembler::eval_term(std::string_view t, int line, int depth) {
    if (t.empty()) {
        error_at(line, "missing value");
        return std::nullopt;
    }
    if (t[0] == '-') {
        // Unary minus recurses with one more level of depth, so a chain of minus signs is bounded
        // as well.
        const auto v = eval_term(t.substr(1), line, depth + 1);
        return v ? std::optional<std::int64_t>(-*v) : std::nullopt;
    }
    // A term is taken as parenthesized only when it both starts with '(' and ends with ')'; eval
    // has already split at operators outside parentheses.
    if (t[0] == '(' && t.back() == ')') return eval(std::string(t.substr(1, t.size() - 2)), line, depth + 1);
    if (t[0] == '\'') {
        std::string s, err;
        if (!qilasm_syntax::unquote(t, s, err) || s.size() != 1) {
            error_at(line, "bad character literal " + std::string(t));
            return std::nullopt;
        }
        // A character literal must unquote to exactly one character, whose byte value 0..255 is
        // the result.
        return static_cast<std::uint8_t>(s[0]);
    }
    if (std::isdigit(static_cast<unsigned char>(t[0]))) {
        const auto v = qilasm_syntax::parse_uint(t);
        if (!v) error_at(line, "bad number '" + std::string(t) + "'");
        return v;
    }
    const std::string name(t);
    // Labels are looked up before .equ names; both can never hold the same name, as definitions
    // check both tables.
    if (auto l = labels_.find(name); l != labels_.end()) return static_cast<std::int64_t>(l->second);
    if (auto e = equs_.find(name); e != equs_.end()) {
        // This limit fires one level before eval's own: for .equ a a, the term check trips at
        // depth 65 while eval would only stop at 66, so a cycle gets this message rather than the
        // nesting one.
        if (depth > kMaxDepth) {
            error_at(line, "symbol '" + name + "' is defined in terms of itself");
            return std::nullopt;
        }
        return eval(e->second.first, e->second.second, depth + 1);
    }
    error_at(line, "undefined symbol '" + name + "'");
    return std::nullopt;
}

// term (('+' | '-') term)*, with a leading '-' allowed; no blanks inside.
std::optional<std::int64_t> Assembler::eval(const std::string& e, int line, int depth) {
    if (depth > kMaxDepth + 1) {
        error_at(line, "expression nested too deeply");
        return std::nullopt;
    }
    std::int64_t sum = 0;
    std::size_t i = 0;
    int sign = 1;
    if (!e.empty() && (e[0] == '-' || e[0] == '+')) {
        sign = e[0] == '-' ? -1 : 1;
        i = 1;
    }
    for (;;) {
        std::size_t j = i;
        int paren = 0;
        char quote = 0;
        while (j < e.size()) {
            const char c = e[j];
            if (quote) {
                if (c == '\\') ++j;
                else if (c == quote) quote = 0;
            } else if (c == '\'') {
                quote = c;
            } else if (c == '(') {
                ++paren;
            } else if (c == ')') {
                --paren;
            } else if ((c == '+' || c == '-') && paren == 0 && j > i) {
                break;
            }
            ++j;
        }
        const auto v = eval_term(std::string_view(e).substr(i, j - i), line, depth);
        if (!v) return std::nullopt;
        // The sum is checked for signed 64-bit overflow at each term instead of silently wrapping.
        if (__builtin_add_overflow(sum, sign * *v, &sum)) {
            error_at(line, "value of '" + e + "' too large");
            return std::nullopt;
        }
        // A trailing operator, as in 4+, leaves an empty last term, which eval_term reports as a
        // missing value.
        if (j >= e.size()) return sum;
        sign = e[j] == '-' ? -1 : 1;
        i = j + 1;
    }
}

QilProgram Assembler::run(std::string_view source) {
    std::size_t pos = 0;
    // Lines are numbered from 1; a last line without '\n' is still assembled, and an empty source
    // gives one empty line.
    while (pos <= source.size()) {
        const std::size_t end = std::min(source.find('\n', pos), source.size());
        ++line_;
        // The views point into source, which the caller keeps alive for the whole run, including
        // finish().
        lines_.push_back(source.substr(pos, end - pos));
        line(source.substr(pos, end - pos));
        if (end == source.size()) break;
        pos = end + 1;
    }
    // An oversized program stops before pass 2, so its expressions are not evaluated.
    if (pc_ > MAX_PRGSPACE) {
        error_at(line_, "program of " + std::to_string(pc_) + " bytes does not fit program memory (" +
                            std::to_string(MAX_PRGSPACE) + ")");
        return finish();
    }
    // The second pass runs after errors too, so that one run reports every
    // error of the file (an undefined symbol among them).

    if (signature_) {
        const auto s = eval(signature_->first, signature_line_);
        if (s && (*s < 0 || *s > 0xFFFFFFFFll)) error_at(signature_line_, "signature out of 32-bit range");
        else if (s) result_.signature = static_cast<std::uint32_t>(*s);
        if (!signature_->second.empty()) {
            const auto r = eval(signature_->second, signature_line_);
            if (r && (*r < 0 || *r > 0xFFFF)) error_at(signature_line_, "revision out of 16-bit range");
            else if (r) result_.revision = static_cast<std::uint16_t>(*r);
        }
    }
    result_.code.reserve(pc_);
    for (const auto& it : items_) {
        for (const auto& f : it.fields) {
            // For expression fields constant is 0, so a failed evaluation or an out-of-range value
            // still writes zero bytes of the field's size and keeps the code length equal to pc_.
            std::uint64_t v = f.constant;
            if (f.is_expr) {
                const auto r = eval(f.expr, it.line);
                if (!r) {
                    v = 0;
                } else if (*r < f.lo || *r > f.hi) {
                    error_at(it.line, "value " + std::to_string(*r) + " ('" + f.expr + "') out of range " +
                                          std::to_string(f.lo) + ".." + std::to_string(f.hi));
                } else {
                    v = static_cast<std::uint64_t>(*r);
                }
            }
            // Writes the low f.size bytes little-endian; a negative value in range, such as -1 in
            // a 1-byte field, becomes FF.
            for (std::uint8_t k = 0; k < f.size; ++k) result_.code.push_back(static_cast<std::uint8_t>(v >> (8 * k)));
        }
    }
    // The warning is only added when no error was reported.
    if (result_.ok() && !creates_)
        result_.warnings.push_back({1, "the program creates no BACnet object (no .create, no register access)"});
    return finish();
}

QilProgram Assembler::finish() {
    for (auto& e : result_.errors)
        if (e.column == 0) e.column = column_of(e);
    // Stable sort by line keeps errors on the same line in the order they were reported.
    std::stable_sort(result_.errors.begin(), result_.errors.end(),
                     [](const QilAsmError& a, const QilAsmError& b) { return a.line < b.line; });
    // The same symbol missing twice in one statement is one error.
    std::set<std::pair<int, std::string>> seen;
    // After sorting, the first copy of each line and message pair is kept and later copies are
    // dropped.
    std::erase_if(result_.errors, [&](const QilAsmError& e) { return !seen.insert({e.line, e.message}).second; });
    return result_;
}

// Where on its line an error points: the first token its message quotes, else
// the start of the statement.
int Assembler::column_of(const QilAsmError& e) const {
    // Errors on a line outside the source point at column 1.
    if (e.line < 1 || static_cast<std::size_t>(e.line) > lines_.size()) return 1;
    const std::string_view text = lines_[static_cast<std::size_t>(e.line) - 1];
    const auto open = e.message.find('\'');
    const auto close = open == std::string::npos ? open : e.message.find('\'', open + 1);
    // Takes the first quoted text in the message, e.g. 'lx' in "unknown instruction 'lx'", and
    // points at its first occurrence on the line; an empty quote falls back to the statement
    // start.
    if (close != std::string::npos && close > open + 1) {
        const auto at = text.find(std::string_view(e.message).substr(open + 1, close - open - 1));
        if (at != std::string_view::npos) return static_cast<int>(at) + 1;
    }
    const auto first = text.find_first_not_of(" \t");
    return first == std::string_view::npos ? 1 : static_cast<int>(first) + 1;
}

}  // namespace

// A fresh Assembler per call, since its state is never reset.
QilProgram qilasm_assemble(std::string_view source) { return Assembler().run(source); }

namespace {

// One line per entry in the form file:line:column: kind: message.
std::string format_list(const std::vector<QilAsmError>& list, std::string_view file_name, const char* kind) {
    std::string out;
    for (const auto& e : list)
        out += std::string(file_name) + ":" + std::to_string(e.line) + ":" + std::to_string(e.column) + ": " + kind +
               ": " + e.message + "\n";
    return out;
}

}  // namespace

std::string qilasm_formatErrors(const QilProgram& program, std::string_view file_name) {
    return format_list(program.errors, file_name, "error");
}

std::string qilasm_formatWarnings(const QilProgram& program, std::string_view file_name) {
    return format_list(program.warnings, file_name, "warning");
}
