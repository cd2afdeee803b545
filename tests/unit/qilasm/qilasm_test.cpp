/*
 * Tests the QIL assembler end to end: the bytes each operand form and opcode encode to,
 * disassembly that reassembles to the same code and header, the hex image text that the engine's
 * loader reads back, error and warning reports with their line and column, and the .set, .string
 * and .create directives run on the real engine. expect_round_trip is the shared check used by
 * most tests. The directive tests install record_creation as a register hook to snapshot what a
 * program wrote into the register window at each creation.
 */
#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "binding/reg_tables.h"
#include "engine/ext_prog.h"
#include "qilasm.h"
#include "unit/engine/engine_fixture.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// If the file cannot be opened the result is an empty string, so a comparison against it fails
// rather than stopping the run.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Failure only records the errors and the source; the program is still returned, so the caller
// goes on with whatever was assembled.
QilProgram assemble_ok(const std::string& src) {
    QilProgram p = qilasm_assemble(src);
    EXPECT_TRUE(p.ok()) << qilasm_formatErrors(p, "src") << src;
    return p;
}

// Disassembles and reassembles; the bytes and the header must come back.
void expect_round_trip(const QilProgram& p) {
    const std::string text = qilasm_disassemble(p);
    const QilProgram back = qilasm_assemble(text);
    ASSERT_TRUE(back.ok()) << qilasm_formatErrors(back, "disassembly") << text;
    // Comparing the code alone would miss a header lost in the text form, hence the separate
    // signature and revision checks.
    EXPECT_EQ(back.code, p.code) << text;
    EXPECT_EQ(back.signature, p.signature);
    EXPECT_EQ(back.revision, p.revision);
}

TEST(QilasmEncoding, OperandsOfEveryTypeAndArea) {
    struct Case {
        const char* line;
        Bytes bytes;
    };
    // Each line is assembled alone into opcode, descriptor, then operand bytes low byte first: "LD
    // u16 0x1234" gives 1, 0x02, 0x34, 0x12. Mnemonic and type are case-insensitive ("ld U16"),
    // address expressions are evaluated (D[1+2-1] stores address 2), a hex real is taken as raw
    // bits, and a barray operand is a four-byte address followed by a two-byte length, so 300
    // becomes 0x2C, 0x01.
    const Case cases[] = {
        {"LD bool true", {1, 0x00, 1}},
        {"LD bool false", {1, 0x00, 0}},
        {"LD u8 200", {1, 0x01, 200}},
        {"LD s8 -1", {1, 0x11, 0xFF}},
        {"LD u16 0x1234", {1, 0x02, 0x34, 0x12}},
        {"LD s16 -2", {1, 0x12, 0xFE, 0xFF}},
        {"LD u32 4294967295", {1, 0x03, 0xFF, 0xFF, 0xFF, 0xFF}},
        {"LD s32 -2147483648", {1, 0x13, 0, 0, 0, 0x80}},
        {"LD real 1.0", {1, 0x04, 0, 0, 0x80, 0x3F}},
        {"LD real 0x7FC00001", {1, 0x04, 0x01, 0, 0xC0, 0x7F}},
        {"LD date 0x19050501", {1, 0x05, 0x01, 0x05, 0x05, 0x19}},
        {"LD tod 0x0C000000", {1, 0x06, 0, 0, 0, 0x0C}},
        {"LD barray 0x10000000:300", {1, 0x07, 0, 0, 0, 0x10, 0x2C, 0x01}},
        {"LD u8 'A'", {1, 0x01, 65}},
        {"ld U16 p[2]", {1, 0x82, 2, 0, 0, 0}},
        {"LD u16 D[0x10000000]", {1, 0xA2, 0, 0, 0, 0x10}},
        {"LD s32 S[8]", {1, 0xD3, 8, 0, 0, 0}},
        {"LD real R[188]", {1, 0xE4, 188, 0, 0, 0}},
        {"ST u8 D[1+2-1]", {3, 0xA1, 2, 0, 0, 0}},
        {"JMP 0x20", {39, 0x83, 0x20, 0, 0, 0}},
        {"XSP 16", {52, 0x01, 16}},
        {"RET", {47, 0x00, 0}},
        {"STA u32 100", {68, 0x03, 100, 0, 0, 0}},
        {"LDP u32 D[4]", {5, 0xA3, 4, 0, 0, 0}},
    };
    for (const auto& c : cases) {
        const QilProgram p = qilasm_assemble(c.line);
        ASSERT_TRUE(p.ok()) << c.line << ": " << qilasm_formatErrors(p, "line");
        EXPECT_EQ(p.code, c.bytes) << c.line;
        expect_round_trip(p);
    }
}

TEST(QilasmEncoding, EveryOpcodeByName) {
    std::string src;
    for (const auto& i : instr_table) {
        src += std::string(i.name);
        switch (i.operand) {
        case OperandRule::Unused: break;
        // Target operands jump to the label here, which is defined only right after the entry
        // whose opcode is cmds::NONE.
        case OperandRule::Target: src += " here"; break;
        case OperandRule::Byte: src += " 3"; break;
        case OperandRule::Pointer:
        case OperandRule::Address: src += " u16 D[10]"; break;
        case OperandRule::StoreAddr: src += " u32 10"; break;
        case OperandRule::Value: src += " s16 -2"; break;
        }
        src += i.opcode == cmds::NONE ? "\nhere:\n" : "\n";
    }
    const QilProgram p = assemble_ok(src);
    // Walk the code: one instruction per table entry, in order.
    std::size_t pos = 0;
    for (const auto& i : instr_table) {
        // Both the opcode and the descriptor byte must lie inside the code before code[pos + 1] is
        // read.
        ASSERT_LT(pos + 1, p.code.size());
        EXPECT_EQ(p.code[pos], static_cast<std::uint8_t>(i.opcode)) << i.name;
        // The walk steps by a length derived from the descriptor byte alone; in the encoding cases
        // a 0x01 descriptor spans 3 bytes and an 0xA2 descriptor spans 6.
        pos += Instr_Length(p.code[pos + 1]);
    }
    // Landing exactly on the end shows that no entry was emitted with an extra instruction or a
    // different length.
    EXPECT_EQ(pos, p.code.size());
    const std::string text = qilasm_disassemble(p);
    for (const auto& i : instr_table) EXPECT_NE(text.find(std::string(i.name)), std::string::npos) << i.name;
    expect_round_trip(p);
}

// Assembles the smoke program, compares its image with the checked-in one, loads that image
// through ExtProgLoad, then disassembles what reached program memory and reassembles it to the
// same image.
TEST(QilasmRoundTrip, SmokeProgramThroughTheLoader) {
    const std::string dir = KLX_SOURCE_DIR "/tests/programs/";
    const QilProgram p = assemble_ok(read_file(dir + "engine_smoke.qil"));
    const std::string image = qilasm_imageText(p);
    // The checked-in image the engine tests load must match its source.
    EXPECT_EQ(image, read_file(dir + "engine_smoke.hex"));

    // The temporary image is removed right after the load; only program memory is used afterwards.
    const auto path = std::filesystem::temp_directory_path() / "qilasm_roundtrip.hex";
    std::ofstream(path, std::ios::binary) << image;
    std::uint32_t firma = 0;
    // On success ExtProgLoad returns 1 and writes the image's signature into firma.
    ASSERT_EQ(ExtProgLoad(path.c_str(), &firma), 1u);
    std::filesystem::remove(path);
    EXPECT_EQ(firma, p.signature);
    QilProgram loaded;
    loaded.signature = firma;
    loaded.code.assign(IO_progMemory().begin(), IO_progMemory().begin() + static_cast<long>(p.code.size()));
    EXPECT_EQ(loaded.code, p.code);
    // The byte just past the program must still read PRG_FILL_BYTE, so the load wrote no more than
    // the image's length.
    EXPECT_EQ(IO_extProgRead(p.code.size()), PRG_FILL_BYTE);

    const QilProgram back = assemble_ok(qilasm_disassemble(loaded));
    EXPECT_EQ(qilasm_imageText(back), image);
}

TEST(QilasmRoundTrip, ImageTextAndHeaderForms) {
    QilProgram p = assemble_ok(".signature 0xABCD 0x12\nPROGRAM\n");
    // For signature 0xABCD, revision 0x12 and code 36 00 00, the header is '*' with eight hex
    // digits of signature and four of revision, the check line is '=' with the byte count 00000003
    // and the CRC, then one 0xNN line per byte, each line ended by CRLF.
    const std::string image = qilasm_imageText(p);
    // The check line: byte count and CRC-32 (as zlib.crc32 gives it) of 36 00 00.
    EXPECT_EQ(image, "*0000ABCD0012\r\n=00000003 DFA74030\r\n0x36\r\n0x00\r\n0x00\r\n");
    const QilProgram parsed = qilasm_parseImage(image);
    ASSERT_TRUE(parsed.ok());
    EXPECT_EQ(parsed.code, p.code);
    EXPECT_EQ(parsed.signature, 0xABCDu);
    EXPECT_EQ(parsed.revision, 0x12);
    expect_round_trip(parsed);

    // A header too short to hold its fields and an image with no header are both refused, as is an
    // image whose CRC differs from the right one in its last digit.
    EXPECT_FALSE(qilasm_parseImage("*123\r\n0x00\r\n").ok());
    EXPECT_FALSE(qilasm_parseImage("0x00\r\n").ok());
    // The disassembler refuses what the controller refuses.
    EXPECT_FALSE(qilasm_parseImage("*0000ABCD0012\r\n=00000003 DFA74031\r\n0x36\r\n0x00\r\n0x00\r\n").ok());
}

TEST(QilasmRoundTrip, ArbitraryBytesReassembleIdentically) {
    // The fixed seed 714 gives the same 200 programs on every run, each with 1 to 64 bytes and a
    // random signature.
    std::mt19937 rng(714);
    for (int round = 0; round < 200; ++round) {
        QilProgram p;
        p.signature = rng();
        const std::size_t n = 1 + rng() % 64;
        for (std::size_t i = 0; i < n; ++i) {
            // Mostly plausible opcodes and descriptors, sometimes anything.
            const std::uint32_t r = rng();
            // When r % 4 == 0 the byte is the low 8 bits of r >> 8, so any value; otherwise (r >>
            // 8) % 80 keeps it within 0..79.
            p.code.push_back(static_cast<std::uint8_t>(r % 4 == 0 ? r >> 8 : (r >> 8) % 80));
        }
        expect_round_trip(p);
        // Stops at the first failing round so one bad encoding does not give 200 reports.
        if (HasFailure()) break;
    }
}

// The instructions a .string expands to are disassembled as that .string;
// a short number stored, or a run a jump lands in, stays instructions.
TEST(QilasmRoundTrip, StringsComeBackAsStrings) {
    const QilProgram p = assemble_ok(
        ".string D[1000] \"Temperatura esterna\"\n"
        ".string D[2000] \"a\\\"b\\n\"\n"
        "        LD u16 65\n        ST u16 D[3000]\n"
        "        LD u32 0x64636261\n        ST u32 D[4000]\n"
        "mid:    LD u32 0x00676665\n        ST u32 D[4004]\n"
        "        JMP mid\n"
        ".create AV D[0]\n");
    const std::string text = qilasm_disassemble(p);
    EXPECT_NE(text.find("    .string D[1000] \"Temperatura esterna\""), std::string::npos) << text;
    // The escaped quote comes back escaped, while the newline comes back as \x0A.
    EXPECT_NE(text.find("    .string D[2000] \"a\\\"b\\x0A\""), std::string::npos) << text;
    EXPECT_NE(text.find("    LD u16 65"), std::string::npos) << text;
    // A plain LD value is printed in decimal: 0x64636261 is 1684234849.
    EXPECT_NE(text.find("    LD u32 1684234849"), std::string::npos) << text;
    // The label mid falls inside the run stored from D[4000], so no .string appears there.
    EXPECT_EQ(text.find(".string D[4000]"), std::string::npos) << text;
    expect_round_trip(p);
}

TEST(QilasmErrors, BadSyntaxIsReportedWithItsLine) {
    struct Case {
        const char* src;
        int line;
        const char* text;
    };
    // Each case checks only the first error's line and a fragment of its message, so a case may
    // raise further errors without failing.
    const Case cases[] = {
        {"NOP", 1, "unknown instruction 'NOP'"},
        {"LD u8 1\nLD u9 1", 2, "unknown operand type 'u9'"},
        {"LD u8 256", 1, "out of range"},
        {"LD s8 -129", 1, "out of range"},
        {"LD u8", 1, "missing value"},
        {"LD", 1, "missing operand type"},
        {"\n\nST u8 5", 3, "ST needs an indirect operand"},
        {"LDP u32 4", 1, "LDP needs an indirect operand"},
        {"JMP", 1, "needs a target"},
        {"JMP nowhere", 1, "undefined symbol 'nowhere'"},
        {"a:\na:", 2, "defined twice"},
        {"RET u8 1", 1, "unexpected"},
        {"LD real 1.5x", 1, "bad real literal"},
        {"LD u8 D[5", 1, "missing ']'"},
        {".string D[0] \"abc", 1, "unterminated quote"},
        {".string R[0] \"abc\"", 1, "data address"},
        {".set u8 5 5", 1, ".set destination"},
        {".set u8 P[5] 5", 1, "program memory"},
        {".create XX D[0]", 1, "unknown object type 'XX'"},
        {".create AV D[0] pBogus=1", 1, "unknown binding 'pBogus'"},
        {".create AV D[0] pPriorityArray[16]=1", 1, "unknown binding"},
        {".create BV D[0] pUnit=1", 1, "unknown binding 'pUnit'"},
        {".create AV 5", 1, "second argument"},
        {".create AV P[5]", 1, "second argument"},
        {"LD u8 1\n.equ X Y\n.equ Y X\nLD u8 X", 2, "in terms of itself"},
        {".frobnicate", 1, "unknown directive"},
        {"LD barray 5", 1, "address:length"},
        {"LD u32 9223372036854775807+1", 1, "too large"},
        {"LD u32 99999999999999999999999", 1, "bad number"},
    };
    for (const auto& c : cases) {
        const QilProgram p = qilasm_assemble(c.src);
        ASSERT_FALSE(p.ok()) << c.src;
        EXPECT_EQ(p.errors[0].line, c.line) << c.src;
        EXPECT_NE(p.errors[0].message.find(c.text), std::string::npos) << c.src << " -> " << p.errors[0].message;
    }
    // Deep nesting is an error, not a stack overflow.
    const QilProgram deep = qilasm_assemble("LD u8 " + std::string(100000, '(') + "1" + std::string(100000, ')'));
    ASSERT_FALSE(deep.ok());
    EXPECT_NE(deep.errors[0].message.find("nested too deeply"), std::string::npos);

    const QilProgram p = qilasm_assemble("NOP\nLD u8 1\nFOO");
    // Errors are listed in source order as file:line:column: error: message, one per line; the
    // valid LD between them adds nothing.
    EXPECT_EQ(qilasm_formatErrors(p, "x.qil"),
              "x.qil:1:1: error: unknown instruction 'NOP'\nx.qil:3:1: error: unknown instruction 'FOO'\n");
}

TEST(QilAsm, ErrorsPointAtTheQuotedTokenOrTheStatement)
{
    const struct {
        const char* src;
        int line, column;
    } cases[] = {
        {"LD u8 1\n    FOO", 2, 5},
        {"  .set u8 D[1] zz", 1, 16},
        {"\t.create XX D[0]", 1, 10},
        {".create AV D[0] pBogus=1", 1, 17},
        {"   JMP", 1, 4},              // nothing quoted: the statement
        {"LD u8 1\n\n JMP nowhere", 3, 6},   // found after the first pass
        {"  LD u8 D[5 ; comment", 1, 9},   // a missing ']': the operand
        {"ADD u8 5]", 1, 9},               // a ']' that closes nothing
    };
    for (const auto& c : cases) {
        const QilProgram p = qilasm_assemble(c.src);
        ASSERT_FALSE(p.ok()) << c.src;
        EXPECT_EQ(p.errors[0].line, c.line) << c.src;
        EXPECT_EQ(p.errors[0].column, c.column) << c.src << " -> " << p.errors[0].message;
    }
}

// One run names every error of the file, an undefined symbol among them,
// with a guess for a name a slip away from a known one.
TEST(QilAsm, EveryErrorOfAFileInOneRunWithGuesses)
{
    // Nine lines with one fault each give nine errors in order, so assembly carries on past every
    // error, and undefined symbols are still reported though the first pass already failed.
    // nowhere+nowhere is reported once, at its first use; FROBNICATE, which is close to no known
    // name, gets no guess.
    const QilProgram p = qilasm_assemble("LDD u8 1\nJMP nowhere\nLD u8 D[100\n.strng D[0] \"x\"\nLD u88 5\nFROBNICATE\n"
                                         "LD u8 256\n.create AV D[0] pBogus=1\nLD u8 nowhere+nowhere");
    EXPECT_EQ(qilasm_formatErrors(p, "p.qil"),
              "p.qil:1:1: error: unknown instruction 'LDD' (did you mean 'LD'?)\n"
              "p.qil:2:5: error: undefined symbol 'nowhere'\n"
              "p.qil:3:7: error: missing ']' in 'D[100'\n"
              "p.qil:4:1: error: unknown directive '.strng' (did you mean '.string'?)\n"
              "p.qil:5:4: error: unknown operand type 'u88' (did you mean 'u8'?)\n"
              "p.qil:6:1: error: unknown instruction 'FROBNICATE'\n"
              "p.qil:7:7: error: value 256 ('256') out of range 0..255\n"
              "p.qil:8:17: error: .create AV: unknown binding 'pBogus'\n"
              "p.qil:9:7: error: undefined symbol 'nowhere'\n");
}

TEST(QilAsm, WarnsAboutAProgramThatCreatesNoObject)
{
    const QilProgram none = qilasm_assemble("LD u8 1\nLD u8 D[4]");
    ASSERT_TRUE(none.ok());
    // The warning is anchored at 1:1 and leaves the program ok; a single .create, or a single
    // R[...] access, is enough to silence it.
    EXPECT_EQ(qilasm_formatWarnings(none, "p.qil"),
              "p.qil:1:1: warning: the program creates no BACnet object (no .create, no register access)\n");
    for (const char* src : {".create AV D[0]", "LD real R[188]"}) {
        const QilProgram p = qilasm_assemble(src);
        EXPECT_TRUE(p.ok()) << qilasm_formatErrors(p, "p.qil");
        EXPECT_TRUE(p.warnings.empty()) << src;
    }
}

// The directives run on the real engine; a register hook plays the object
// registry and records what the program described before reading register 0.
std::array<std::uint32_t, MAX_REGSPACE / 4> described{};
int creations = 0;
// Every address other than REG_CREATE_MODE is let through with 1. On that address the hook counts
// the creation, copies the whole register space into described as 32-bit words, and answers with
// instance 40 + creations in bytes 0..3, so the first creation gets 41 and the second 42.
int record_creation(std::uint64_t address) {
    if (address != REG_CREATE_MODE) return 1;
    ++creations;
    for (std::size_t r = 0; r < described.size(); ++r) {
        std::uint32_t v = 0;
        // Byte 4r+3 ends up in the top bits, so bytes 05 00 00 00 give the word 5.
        for (int k = 3; k >= 0; --k) v = (v << 8) | IO_extRegRead(4 * r + k);
        described[r] = v;
    }
    const std::uint32_t instance = 40 + static_cast<std::uint32_t>(creations);
    for (int k = 0; k < 4; ++k) IO_extRegWrite(static_cast<std::uint64_t>(k), static_cast<std::uint8_t>(instance >> (8 * k)));
    return 1;
}

using QilasmDirectives = EngineTest;

TEST_F(QilasmDirectives, SetStringAndCreateExpandToInstructions) {
    creations = 0;
    IO_SetRegHooks(record_creation, nullptr);
    // .equ feeds both D[NAME] uses; lowercase av and Unit without the p prefix are accepted. The
    // BV is created first, so the snapshot left in described is the AV's.
    const QilProgram q = assemble_ok(R"(
        .equ NAME 1000
        .string D[NAME] "Room \"A\"\n"
        .set s16 D[20] -300
        .set real D[24] 2.5
        .create BV D[96] name=D[NAME] pPolarity=D[3000]
        .create av D[100] name=D[NAME] pPresentValue=D[2000] Unit=D[2004] pPriorityArray[15]=0x20000005 instance=7
        PROGRAM
    )");
    const auto mem = IO_progMemory();
    std::copy(q.code.begin(), q.code.end(), mem.begin());
    Scan();

    const char expect_name[] = "Room \"A\"\n";
    // sizeof includes the terminating zero, so the .string must also store its terminator.
    for (std::size_t i = 0; i < sizeof expect_name; ++i) EXPECT_EQ(IO_ReadMemByte(1000 + i), expect_name[i]) << i;
    EXPECT_EQ(static_cast<std::int16_t>(IO_ReadMem2Bytes(20)), -300);
    EXPECT_EQ(IO_ReadMem4Bytes(24), FloatBits(2.5f));

    ASSERT_EQ(creations, 2);
    EXPECT_EQ(IO_ReadMem4Bytes(96), 41u);
    EXPECT_EQ(IO_ReadMem4Bytes(100), 42u);
    // Every register the analog family reads: none of the binary value's bindings remain.
    const auto reg = [](std::uint16_t r) { return described[r / 4]; };
    // Because the AV's description follows the BV's, the check that no pPolarity value remains
    // shows the registers were cleared between the two creations.
    EXPECT_EQ(reg(REG_CREATE_MODE), REG_CREATE_MODE_DEFAULT);
    EXPECT_EQ(reg(REG_CREATE_TYPE), 2u);
    EXPECT_EQ(reg(REG_CREATE_NAME), 1000u);
    EXPECT_EQ(reg(REG_CREATE_INSTANCE), 7u);
    EXPECT_EQ(reg(REG_CREATE_TRANSITION), REG_BINDING_NONE);
    for (const auto& f : reg_analog_fields)
        for (unsigned i = 0; i < f.count; ++i) {
            const std::uint16_t r = static_cast<std::uint16_t>(f.offset + 4 * i);
            // Only three fields carry values: pPresentValue at register 20 (2000), Unit at 40
            // (2004) and pPriorityArray element 15 at 268 + 60 = 328; every other analog field
            // must read REG_BINDING_NONE.
            const std::uint32_t expected = r == 20 ? 2000 : r == 40 ? 2004 : r == 268 + 4 * 15 ? 0x20000005 : REG_BINDING_NONE;
            EXPECT_EQ(reg(r), expected) << f.name << "[" << i << "]";
        }
    // Service registers are never touched.
    EXPECT_EQ(IO_extRegRead(176), 0);
    EXPECT_EQ(IO_extRegRead(188), 0);
}

// A type number is accepted whatever its form; one without a register table
// of its own is still assembled, and the firmware decides whether it can
// create it (and reports when it cannot).
TEST_F(QilasmDirectives, CreateAcceptsAnyTypeNumber) {
    struct Case {
        const char* src;
        std::uint32_t type, name, instance;
        std::uint16_t field;  // a register of the type's own table, or 0
    };
    const Case cases[] = {
        {".create 7 D[96] name=D[1000] instance=3", 7, 1000, 3, 0},
        {".create 0x11 D[96]", 17, REG_BINDING_NONE, 0, 432},  // schedule: its table is written
    };
    const auto reg = [](std::uint16_t r) { return described[r / 4]; };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.src);
        // The loop shares one TEST_F, so the fixture's SetUp is run again by hand so that no case
        // starts from the previous case's scan.
        SetUp();
        creations = 0;
        IO_SetRegHooks(record_creation, nullptr);
        const QilProgram q = assemble_ok(std::string(c.src) + "\nPROGRAM");
        std::ranges::copy(q.code, IO_progMemory().begin());
        Scan();
        ASSERT_EQ(creations, 1);
        EXPECT_EQ(reg(REG_CREATE_TYPE), c.type);
        EXPECT_EQ(reg(REG_CREATE_NAME), c.name);
        EXPECT_EQ(reg(REG_CREATE_INSTANCE), c.instance);
        EXPECT_EQ(reg(REG_CREATE_MODE), REG_CREATE_MODE_DEFAULT);
        if (c.field != 0) {
            EXPECT_EQ(reg(c.field), REG_BINDING_NONE);
        }
        // Both cases expect instance 41, because creations is set back to 0 before each one.
        EXPECT_EQ(IO_ReadMem4Bytes(96), 41u);
    }
    // 0x100000000 is one past the 32-bit range and is refused as an unknown type, and the analog
    // bindings are refused on type 7, for which the cases give no register table of its own.
    const char* const refused[][2] = {
        {".create 7 D[0] pPresentValue=D[4]", "unknown binding 'pPresentValue'"},
        {".create 7 D[0] TransitionMask=D[4]", "unknown binding"},
        {".create 0x100000000 D[0]", "unknown object type"},
    };
    for (const auto& [src, text] : refused) {
        const QilProgram p = qilasm_assemble(src);
        ASSERT_FALSE(p.ok()) << src;
        EXPECT_NE(p.errors[0].message.find(text), std::string::npos) << src << " -> " << p.errors[0].message;
    }
}

}  // namespace
