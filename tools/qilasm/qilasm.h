#pragma once

// qilasm: assembler from a readable instruction-list text to the program
// image the controller loads, and the reverse (disassembly) for debugging.
// The instruction set comes from the engine's instruction table.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

struct QilAsmError {
    int line;  // 1-based source line
    std::string message;
    int column = 1;  // 1-based: the token the message quotes, else the statement
};

struct QilProgram {
    std::vector<std::uint8_t> code;  // program memory from address 0
    std::uint32_t signature = 0;
    std::optional<std::uint16_t> revision;  // long header form when present
    std::vector<QilAsmError> errors;
    std::vector<QilAsmError> warnings;  // the image is still written
    bool ok() const { return errors.empty(); }
};

// Text -> program. On errors, `errors` lists them all (code is then partial).
QilProgram qilasm_assemble(std::string_view source);

// Program -> image file text: "*" header, one "0xHH" line per byte, CR LF.
std::string qilasm_imageText(const QilProgram& program);

// Image file text -> program, with the loader's own header and line rules.
// On a bad header or an image larger than program memory, errors is set.
QilProgram qilasm_parseImage(std::string_view text);

// Program -> assembler text that reassembles to the same bytes and header.
std::string qilasm_disassemble(const QilProgram& program);

// "file:line:column: error: message" lines, one per error.
std::string qilasm_formatErrors(const QilProgram& program, std::string_view file_name);
// The same for the warnings ("file:line:column: warning: message").
std::string qilasm_formatWarnings(const QilProgram& program, std::string_view file_name);
