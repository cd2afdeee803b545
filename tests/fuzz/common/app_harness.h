#pragma once

// Set-up shared by the fuzz targets that feed the controller's own inputs
// (configuration, program image, calendar/schedule/recipient texts, command
// port). Header-only: every .cpp in tests/fuzz/ is a target of its own.
//
// - The clock is a fake one, reset before each input, so no input can move the
//   host clock and a finding does not depend on when it ran.
// - Console output goes to /dev/null (the firmware prints a lot per input).
// - Whole-file rewrites (flash.bin, eeprom.bin, configuration.json, ...) always
//   go through "<name>.tmp"; a directory of that name makes the open fail at
//   once, after the content has been built. An input then costs microseconds
//   instead of a 2 MB write and an fsync.

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <string>
#include <string_view>

#include "platform/bsp_time.h"
#include "support/fake_clock.h"

namespace app_harness {

inline FakeClock& fake_clock()
{
    static FakeClock clock;
    return clock;
}

// Monday 2026-01-05 12:00:00, tick 1000000 ms, no offset set by an earlier input.
inline void reset_clock()
{
    FakeClock& c = fake_clock();
    c.set_local(2026, 1, 5, 12, 0, 0);
    c.set_tick(1'000'000);
    bsp_time_setOffset(0);
}

inline void refuse_saves(std::initializer_list<const char*> files)
{
    for (const char* file : files) {
        const std::string dir = std::string(file) + ".tmp";
        ::mkdir(dir.c_str(), 0755);
        // Not empty, so that a remove() of the temp name cannot take it away.
        if (std::FILE* f = std::fopen((dir + "/keep").c_str(), "w"))
            std::fclose(f);
    }
}

// Once per process, from LLVMFuzzerInitialize.
inline void init(std::initializer_list<const char*> refused_files)
{
    ::setenv("KLX_SIMULATED_CLOCK", "1", 1);
    fake_clock();
    if (!std::getenv("KLX_FUZZ_VERBOSE"))
        (void)std::freopen("/dev/null", "w", stdout);
    refuse_saves(refused_files);
    reset_clock();
}

inline bool write_file(const char* name, const std::uint8_t* data, std::size_t size)
{
    std::FILE* f = std::fopen(name, "wb");
    if (!f)
        return false;
    const bool ok = std::fwrite(data, 1, size, f) == size;
    return std::fclose(f) == 0 && ok;
}

// Consumes bytes from the front of an input.
struct Reader {
    const std::uint8_t* data;
    std::size_t size;

    bool empty() const { return size == 0; }
    std::uint8_t byte()
    {
        if (size == 0)
            return 0;
        --size;
        return *data++;
    }
    std::uint16_t u16()
    {
        const std::uint16_t hi = byte();
        return static_cast<std::uint16_t>(hi << 8 | byte());
    }
    // Up to n bytes (fewer at the end).
    std::string_view take(std::size_t n)
    {
        n = n < size ? n : size;
        std::string_view out(reinterpret_cast<const char*>(data), n);
        data += n;
        size -= n;
        return out;
    }
    std::string_view rest() { return take(size); }
};

}  // namespace app_harness
