// TCP command port: the request handler the connection thread calls for each
// receive, without the socket.
//
// Input: a session of receives, each written as a 2-byte big-endian length and
// that many bytes (cut to the 1032-byte frame and to what is left). Each
// receive lands in a zeroed frame buffer, as recv() leaves it, and
// TCPMan_Cmd runs on it; the reply must stay within the frame.
//
// What the commands change (program and data memory, the parameter record and
// configuration, program control flags, watchdog, clock) is put back after the
// input, so a finding reproduces from its input alone.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "cmdport/tcpman.h"
#include "common/app_harness.h"
#include "engine/engine.h"
#include "engine/ext_prog.h"
#include "engine/memory.h"
#include "platform/eeprom.h"
#include "platform/watchdog.h"
#include "settings/configuration.h"
#include "settings/device_params.h"

namespace {

constexpr std::uint8_t kProgWrite = 2;
constexpr std::uint8_t kMemWrite = 36;

BOARD_CONFIGURATION g_conf_start{};
_GEN_DEFS g_params_start{};

struct Range {
    std::uint64_t begin;
    std::uint64_t end;
};
std::vector<Range> g_prog_dirty;
std::vector<Range> g_data_dirty;

// The range a write command names, cut to its area; the handler itself decides
// whether it writes, this only has to cover what it may write.
void note_write(const std::uint8_t* frame)
{
    const std::uint64_t size = std::min<std::uint64_t>(frame[2] << 8 | frame[3], TCPMAN_DATA_SIZE);
    const std::uint64_t address = static_cast<std::uint64_t>(frame[4]) << 24 | frame[5] << 16 | frame[6] << 8 | frame[7];
    if (frame[0] == kProgWrite && address < MAX_PRGSPACE)
        g_prog_dirty.push_back({address, std::min(address + size, MAX_PRGSPACE)});
    if (frame[0] == kMemWrite)
        g_data_dirty.push_back({address, address + size});
}

void restore_memory()
{
    auto prog = IO_progMemory();
    for (const Range& r : g_prog_dirty)
        std::fill(prog.begin() + static_cast<std::ptrdiff_t>(r.begin), prog.begin() + static_cast<std::ptrdiff_t>(r.end),
                  PRG_FILL_BYTE);
    g_prog_dirty.clear();
    std::uint8_t* ram = IO_extMemBaseAddress();
    auto retained = IO_retainMemory();
    for (const Range& r : g_data_dirty) {
        if (r.begin < MAX_MEMSPACE)
            std::memset(ram + r.begin, 0, std::min(r.end, MAX_MEMSPACE) - r.begin);
        if (r.end > RETAIN_MEM_OFFSET) {
            const std::uint64_t b = std::max(r.begin, RETAIN_MEM_OFFSET) - RETAIN_MEM_OFFSET;
            const std::uint64_t e = std::min(r.end - RETAIN_MEM_OFFSET, MAX_RETAINSPACE);
            if (b < e)
                std::memset(retained.data() + b, 0, e - b);
        }
    }
    g_data_dirty.clear();
}

void reset()
{
    restore_memory();
    app_harness::reset_clock();
    conf_change([](BOARD_CONFIGURATION& c) { c = g_conf_start; });
    dReplaceGeneralData(g_params_start);
    bsp_watchDogReset();
    prg_setRequestToStop(false);
    prg_setAckStopFlag(false);
    prg_setRetainWriteableFlag(false);
    IO_ClearRetainModified();
    Prog_InitProg(0, 0);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    app_harness::init({PRG_FLASH_FILE, BSP_EEPROM_FILE, CONFIGURATION_FILE});
    std::ranges::fill(IO_progMemory(), PRG_FILL_BYTE);
    IO_MemoryInit();
    IO_RetainMemoryInit();
    Engine_Init();
    (void)LoadConfig();   // defaults: the files cannot be written
    g_conf_start = conf_get();
    g_params_start = dGetGeneralData();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    app_harness::Reader in{data, size};
    std::array<std::uint8_t, TCPMAN_FRAME_SIZE> frame{};
    while (!in.empty()) {
        const std::size_t want = in.u16();
        const std::string_view bytes = in.take(std::min<std::size_t>(want, TCPMAN_FRAME_SIZE));
        if (bytes.empty())
            continue;   // recv() returning 0 closes the connection instead
        frame.fill(0);
        std::memcpy(frame.data(), bytes.data(), bytes.size());
        note_write(frame.data());
        const int reply = TCPMan_Cmd(frame.data(), static_cast<int>(bytes.size()));
        if (reply < 0 || reply > TCPMAN_FRAME_SIZE)
            __builtin_trap();
    }
    reset();
    return 0;
}
