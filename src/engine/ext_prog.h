#pragma once

// Program image loader and board-side program-memory access.
//
// Image file: a header line "*" + 8 hex digits (signature) [+ 4 hex digits
// (revision)] + CR LF, then one line "0xHH" + line end per byte, for
// consecutive program addresses from 0. Everything the image does not cover
// reads as END_PROGRAM.
//
// The assembler puts a check line right after the header: "=" + 8 hex digits
// (number of bytes) + " " + 8 hex digits (CRC-32 of those bytes) + CR LF. A
// loader that does not know it skips it like any line that is not "0xHH", so
// images stay loadable by older firmware; this loader refuses an image whose
// bytes do not match it. Images without it (older assemblers) still load, but
// without that check.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

// Name of the raw program-memory copy written on erase and by the TCP port.
inline constexpr const char* PRG_FLASH_FILE = "flash.bin";

// 1 = loaded; 0 = not readable, bad header, larger than program memory or
// damaged (see ProgImageParser::Status; program memory is then left erased to
// END_PROGRAM); 0xFFFFFFFF = exists but cannot be opened. firma (may be null)
// gets the signature once the header was accepted.
std::uint32_t ExtProgLoad(const char* filename, std::uint32_t* firma);

// 255 beyond the end of program memory.
std::uint8_t IO_extProgRead(std::uint64_t address);
// 0 when address is past the end; else copies count bytes (cut at the end of
// program memory) and returns 1.
int IO_extProgReadBlock(std::uint64_t address, std::uint8_t* buffer, std::uint16_t count);
// 0 past the end, else stores and returns 1.
int IO_extProgWrite(std::uint64_t address, std::uint8_t value);

// Whole program memory to path (temp file + rename). 1 = written, 0 = failure.
int bsp_programSave(const char* path);
// Erased program (PROGRAM then END_PROGRAM fill), saved to path; result of the save.
int bsp_programErase(const char* path);
// bsp_programErase(PRG_FLASH_FILE): 0 on success, 1 on failure.
int ExtProgDelete();

// Streaming recogniser of the image text, shared by the loader and the
// assembler's disassembly mode. Feed every byte of the file, then finish().
class ProgImageParser {
public:
    enum class Status {
        Ok,
        BadHeader,
        Overflow,
        Truncated,   // ends inside a line, or fewer bytes than the check line says
        Damaged,     // check line malformed, or the bytes do not match it
        Empty,       // no program byte at all
    };
    // Why an image was refused, in words for the person who supplied it.
    static const char* describe(Status status);

    // Sink receives (address, byte) for each recognised data line.
    using Sink = void (*)(void* context, std::uint64_t address, std::uint8_t value);
    ProgImageParser(Sink sink, void* context, std::uint64_t capacity = UINT64_MAX)
        : sink_(sink), context_(context), capacity_(capacity) {}

    Status feed(std::span<const std::uint8_t> bytes);
    Status finish();  // end of file

    std::uint32_t signature() const { return signature_; }
    std::uint16_t revision() const { return revision_; }
    std::uint64_t size() const { return next_; }
    bool checked() const { return has_check_; }

    // The check line for these bytes (without its line end).
    static std::string check_line(std::span<const std::uint8_t> bytes);

private:
    enum class Phase { Start, Header, SkipOne, DataStart, Check, Data, Failed };
    Status step(std::uint8_t c);
    Status end_header();
    Status end_check();
    Status fail(Status s);

    Sink sink_;
    void* context_;
    std::uint64_t capacity_;
    Phase phase_ = Phase::Start;
    Status failure_ = Status::Ok;
    unsigned digits_ = 0;
    std::uint32_t signature_ = 0;
    std::uint16_t revision_ = 0;
    int state_ = 0;
    std::uint8_t value_ = 0;
    std::uint64_t next_ = 0;
    std::uint32_t crc_ = 0xFFFFFFFFu;
    bool has_check_ = false;
    std::uint64_t check_size_ = 0;
    std::uint32_t check_crc_ = 0;
    std::string check_text_;
};
