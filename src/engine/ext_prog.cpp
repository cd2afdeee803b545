/*
 * Loads a text program image into program memory and gives byte-level access to that memory.
 * ProgImageParser is a streaming state machine that may be fed the file in chunks of any size,
 * because each byte moves it one step. The image is a '*' header line of 8 or 12 hex digits, then
 * an optional check line "=SSSSSSSS CCCCCCCC" giving the byte count and CRC-32. After that come
 * data lines, each "0xHH" line yielding one byte that goes to the sink and into the running CRC.
 * finish() must follow the last feed() to catch truncated, damaged or empty images. ExtProgLoad
 * drives the parser with store_prog as sink and clears program memory again when anything fails.
 */
#include "engine/ext_prog.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <memory>

#include "engine/io_file.h"
#include "engine/memory.h"

namespace {

// Deleter for std::unique_ptr, so fclose runs on every return path of ExtProgLoad.
struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// Returns -1 for any non-hex byte; callers take a negative result as a reject or a reset of the
// line recogniser.
int hex_digit(std::uint8_t c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Sink for ExtProgLoad; the context pointer is unused. The parser calls it only with next_ below
// its capacity, here MAX_PRGSPACE.
void store_prog(void*, std::uint64_t address, std::uint8_t value) { IO_progMemory()[address] = value; }

// CRC-32 (IEEE 802.3, reflected, as zlib and most tools compute it).
constexpr std::array<std::uint32_t, 256> kCrcTable = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
        std::uint32_t c = i;
        // One shift per bit with the reflected polynomial; the result is the CRC of the single
        // byte i.
        for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        t[i] = c;
    }
    return t;
}();

// Table-driven update of one byte; callers start from 0xFFFFFFFF and invert at the end, as
// check_line and finish do.
std::uint32_t crc_step(std::uint32_t crc, std::uint8_t b) { return kCrcTable[(crc ^ b) & 0xFF] ^ (crc >> 8); }

// "=" + 8 hex + " " + 8 hex.
constexpr std::size_t kCheckLineLength = 18;

}  // namespace

const char* ProgImageParser::describe(Status status) {
    switch (status) {
    case Status::Ok:
        return "loaded";
    case Status::BadHeader:
        return "the header line needs '*' and 8 or 12 hexadecimal digits";
    case Status::Overflow:
        return "larger than program memory";
    case Status::Truncated:
        return "the image is truncated (it ends inside a line or holds fewer bytes than its check line says)";
    case Status::Damaged:
        return "the image is damaged (its bytes do not match its check line)";
    case Status::Empty:
        return "the image holds no program byte";
    }
    return "unknown";
}

// Builds the check line the parser accepts: the size as 8 hex digits, a space, then the inverted
// CRC. Three bytes, for example, give "=00000003 " plus 8 CRC digits, 18 characters in all.
std::string ProgImageParser::check_line(std::span<const std::uint8_t> bytes) {
    std::uint32_t crc = 0xFFFFFFFFu;
    for (const std::uint8_t b : bytes) crc = crc_step(crc, b);
    char text[kCheckLineLength + 1];
    std::snprintf(text, sizeof text, "=%08X %08X", static_cast<unsigned>(bytes.size()), ~crc);
    return text;
}

// Latches the failure: every later step, feed or finish returns this same status.
ProgImageParser::Status ProgImageParser::fail(Status s) {
    phase_ = Phase::Failed;
    return failure_ = s;
}

ProgImageParser::Status ProgImageParser::end_header() {
    // 8 digits give a signature only, 12 add a 4-digit revision; any other count, including more
    // than 12, is rejected here.
    if (digits_ != 8 && digits_ != 12) return fail(Status::BadHeader);
    return Status::Ok;
}

ProgImageParser::Status ProgImageParser::end_check() {
    std::uint64_t values[2] = {0, 0};
    // Layout of check_text_: '=' at index 0, size digits at 1..8, a space at 9, CRC digits at
    // 10..17. i / 10 therefore sends 1..8 to values[0] and 10..17 to values[1].
    bool ok = check_text_.size() == kCheckLineLength && check_text_[9] == ' ';
    for (std::size_t i = 1; ok && i < kCheckLineLength; ++i) {
        if (i == 9) continue;
        const int d = hex_digit(static_cast<std::uint8_t>(check_text_[i]));
        ok = d >= 0;
        values[i / 10] = values[i / 10] * 16 + static_cast<std::uint64_t>(d);
    }
    if (!ok) return fail(Status::Damaged);
    has_check_ = true;
    check_size_ = values[0];
    check_crc_ = static_cast<std::uint32_t>(values[1]);
    phase_ = Phase::Data;
    return Status::Ok;
}

ProgImageParser::Status ProgImageParser::step(std::uint8_t c) {
    switch (phase_) {
    case Phase::Failed:
        return failure_;
    case Phase::Start:
        if (c != '*') return fail(Status::BadHeader);
        phase_ = Phase::Header;
        return Status::Ok;
    case Phase::Header: {
        if (c == '\r' || c == '\n') {
            // The byte after the first line end is taken as the LF of CR LF.
            phase_ = Phase::SkipOne;
            return end_header();
        }
        const int d = hex_digit(c);
        if (d < 0) return fail(Status::BadHeader);
        // Digits past the eighth accumulate into the 16-bit revision; an excess count is caught by
        // end_header.
        if (digits_ < 8)
            signature_ = signature_ * 16 + static_cast<std::uint32_t>(d);
        else
            revision_ = static_cast<std::uint16_t>(revision_ * 16 + d);
        ++digits_;
        return Status::Ok;
    }
    case Phase::SkipOne:
        phase_ = Phase::DataStart;
        return Status::Ok;
    // Only the first byte of the data section can open a check line; any other byte falls through
    // to the recogniser.
    case Phase::DataStart:
        phase_ = Phase::Data;
        if (c == '=') {
            phase_ = Phase::Check;
            check_text_.assign(1, '=');
            return Status::Ok;
        }
        break;
    case Phase::Check:
        if (c == '\r' || c == '\n') return end_check();
        // A check line longer than 18 characters can never be valid, so it fails as soon as it
        // overruns.
        if (check_text_.size() >= kCheckLineLength) return fail(Status::Damaged);
        check_text_ += static_cast<char>(c);
        return Status::Ok;
    case Phase::Data:
        break;
    }
    // Line recogniser: a byte counts only for exactly "0x" + 2 digits + line end.
    const int d = hex_digit(c);
    switch (state_) {
    case 0:
        state_ = c == '0' ? 1 : 0;
        break;
    case 1:
        state_ = c == 'x' ? 2 : 0;
        break;
    case 2:
        if (d >= 0) {
            value_ = static_cast<std::uint8_t>(d);
            state_ = 3;
        } else {
            state_ = 0;
        }
        break;
    case 3:
        if (d >= 0) {
            value_ = static_cast<std::uint8_t>(value_ * 16 + d);
            state_ = 4;
        } else {
            state_ = 0;
        }
        break;
    default:
        if (c == '\r' || c == '\n') {
            // Checked before the sink is called, so no byte is ever written at or past the
            // capacity.
            if (next_ >= capacity_) return fail(Status::Overflow);
            if (sink_ != nullptr) sink_(context_, next_, value_);
            crc_ = crc_step(crc_, value_);
            ++next_;
        }
        state_ = 0;
        break;
    }
    // Every reset of the recogniser also clears the partial byte.
    if (state_ == 0) value_ = 0;
    return Status::Ok;
}

ProgImageParser::Status ProgImageParser::feed(std::span<const std::uint8_t> bytes) {
    for (const std::uint8_t c : bytes) {
        const Status s = step(c);
        if (s != Status::Ok) return s;
    }
    return phase_ == Phase::Failed ? failure_ : Status::Ok;
}

// For chunks fed earlier, this decides whether the image is complete and intact.
ProgImageParser::Status ProgImageParser::finish() {
    if (phase_ == Phase::Failed) return failure_;
    if (phase_ == Phase::Start) return fail(Status::BadHeader);  // empty file
    // End of file inside the header ends it like a line end.
    if (phase_ == Phase::Header && end_header() != Status::Ok) return failure_;
    // A copy cut short mostly ends inside a line: the last byte would be lost.
    if (phase_ == Phase::Check || state_ != 0) return fail(Status::Truncated);
    if (has_check_) {
        // Fewer bytes than the check line states counts as truncation; more bytes, or a CRC
        // mismatch, counts as damage.
        if (next_ < check_size_) return fail(Status::Truncated);
        if (next_ != check_size_ || ~crc_ != check_crc_) return fail(Status::Damaged);
    }
    // A check line stating size 0 with no data lines still ends here as Empty.
    if (next_ == 0) return fail(Status::Empty);
    return Status::Ok;
}

// Returns 0 for a null or unreadable name, leaving memory untouched. It returns 0xFFFFFFFF when
// fopen fails after memory was reset, 1 on success, and 0 for a refused image.
std::uint32_t ExtProgLoad(const char* filename, std::uint32_t* firma) {
    if (filename == nullptr || access(filename, R_OK) != 0) return 0;
    IO_ProgMemoryInit();
    File f(std::fopen(filename, "rb"));
    if (!f) return 0xFFFFFFFFu;

    ProgImageParser parser(store_prog, nullptr, MAX_PRGSPACE);
    std::array<std::uint8_t, 64 * 1024> buf;
    ProgImageParser::Status status = ProgImageParser::Status::Ok;
    for (;;) {
        const std::size_t n = std::fread(buf.data(), 1, buf.size(), f.get());
        // A read error also ends the loop; ferror below keeps it from counting as success.
        if (n == 0) break;
        status = parser.feed(std::span(buf.data(), n));
        if (status != ProgImageParser::Status::Ok) break;
    }
    // finish runs only when every chunk was accepted; otherwise the first failure stands.
    if (status == ProgImageParser::Status::Ok) status = parser.finish();
    // The signature is handed back once the header was accepted.
    if (status != ProgImageParser::Status::BadHeader && firma != nullptr) *firma = parser.signature();
    if (status == ProgImageParser::Status::Ok && !std::ferror(f.get())) return 1;
    // No half of a refused image stays behind to be started later.
    IO_ProgMemoryInit();
    return 0;
}

// Reads beyond program memory yield 255 instead of failing.
std::uint8_t IO_extProgRead(std::uint64_t address) {
    return address < MAX_PRGSPACE ? IO_progMemory()[address] : 255;
}

int IO_extProgReadBlock(std::uint64_t address, std::uint8_t* buffer, std::uint16_t count) {
    if (address >= MAX_PRGSPACE || buffer == nullptr) return 0;
    // The count is clamped to the end of memory, and a shortened copy still reports 1.
    const std::uint64_t n = std::min<std::uint64_t>(count, MAX_PRGSPACE - address);
    std::memcpy(buffer, IO_progMemory().data() + address, n);
    return 1;
}

int IO_extProgWrite(std::uint64_t address, std::uint8_t value) {
    if (address >= MAX_PRGSPACE) return 0;
    IO_progMemory()[address] = value;
    return 1;
}

int bsp_programSave(const char* path) {
    const auto mem = IO_progMemory();
    return IO_fileReplace(path, std::span<const std::uint8_t>(mem.data(), mem.size())) ? 1 : 0;
}

int bsp_programErase(const char* path) {
    IO_ProgMemoryInit();
    // An erased image is an all-reset memory with this marker in byte 0, saved over the file.
    IO_progMemory()[0] = PRG_ERASED_FIRST_BYTE;
    return bsp_programSave(path);
}

// The result is inverted from bsp_programErase: 0 means the erase and save succeeded.
int ExtProgDelete() { return bsp_programErase(PRG_FLASH_FILE) == 1 ? 0 : 1; }
