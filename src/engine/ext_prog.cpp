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

struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

int hex_digit(std::uint8_t c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

void store_prog(void*, std::uint64_t address, std::uint8_t value) { IO_progMemory()[address] = value; }

}  // namespace

ProgImageParser::Status ProgImageParser::end_header() {
    if (digits_ != 8 && digits_ != 12) {
        phase_ = Phase::Failed;
        return failure_ = Status::BadHeader;
    }
    return Status::Ok;
}

ProgImageParser::Status ProgImageParser::step(std::uint8_t c) {
    switch (phase_) {
    case Phase::Failed:
        return failure_;
    case Phase::Start:
        if (c != '*') {
            phase_ = Phase::Failed;
            return failure_ = Status::BadHeader;
        }
        phase_ = Phase::Header;
        return Status::Ok;
    case Phase::Header: {
        if (c == '\r' || c == '\n') {
            // The byte after the first line end is taken as the LF of CR LF.
            phase_ = Phase::SkipOne;
            return end_header();
        }
        const int d = hex_digit(c);
        if (d < 0) {
            phase_ = Phase::Failed;
            return failure_ = Status::BadHeader;
        }
        if (digits_ < 8)
            signature_ = signature_ * 16 + static_cast<std::uint32_t>(d);
        else
            revision_ = static_cast<std::uint16_t>(revision_ * 16 + d);
        ++digits_;
        return Status::Ok;
    }
    case Phase::SkipOne:
        phase_ = Phase::Data;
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
            if (next_ >= capacity_) {
                phase_ = Phase::Failed;
                return failure_ = Status::Overflow;
            }
            if (sink_ != nullptr) sink_(context_, next_, value_);
            ++next_;
        }
        state_ = 0;
        break;
    }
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

ProgImageParser::Status ProgImageParser::finish() {
    if (phase_ == Phase::Failed) return failure_;
    if (phase_ == Phase::Start) {
        phase_ = Phase::Failed;
        return failure_ = Status::BadHeader;  // empty file
    }
    // End of file inside the header ends it like a line end.
    if (phase_ == Phase::Header) return end_header();
    return Status::Ok;
}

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
        if (n == 0) break;
        status = parser.feed(std::span(buf.data(), n));
        if (status != ProgImageParser::Status::Ok) break;
    }
    if (status == ProgImageParser::Status::Ok) status = parser.finish();
    // The signature is handed back once the header was accepted.
    if (status != ProgImageParser::Status::BadHeader && firma != nullptr) *firma = parser.signature();
    return status == ProgImageParser::Status::Ok && !std::ferror(f.get()) ? 1 : 0;
}

std::uint8_t IO_extProgRead(std::uint64_t address) {
    return address < MAX_PRGSPACE ? IO_progMemory()[address] : 255;
}

int IO_extProgReadBlock(std::uint64_t address, std::uint8_t* buffer, std::uint16_t count) {
    if (address >= MAX_PRGSPACE || buffer == nullptr) return 0;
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
    IO_progMemory()[0] = PRG_ERASED_FIRST_BYTE;
    return bsp_programSave(path);
}

int ExtProgDelete() { return bsp_programErase(PRG_FLASH_FILE) == 1 ? 0 : 1; }
