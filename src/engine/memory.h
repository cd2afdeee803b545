#pragma once

// Engine memory areas: program, working RAM, retained memory, stack and the
// register window. Every access is bounds-checked: an out-of-range read gives
// 255 (0 for the 32-bit stack read), an out-of-range write is ignored.
// Multi-byte values are little-endian.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "platform/limits.h"

inline constexpr std::uint64_t MAX_PRGSPACE = LIMIT_PROGRAM_BYTES;       // 2097152
inline constexpr std::uint64_t MAX_MEMSPACE = LIMIT_RAM_BYTES;       // 2048000
inline constexpr std::uint64_t MAX_RETAINSPACE = LIMIT_RETAIN_BYTES;         // 1024000
inline constexpr std::uint64_t MAX_STACKSPACE = LIMIT_STACK_BYTES;           // 512000
inline constexpr std::uint64_t MAX_REGSPACE = LIMIT_REGISTER_BYTES;               // 2048
inline constexpr std::uint64_t RETAIN_MEM_OFFSET = 0x10000000u;         // 268435456

// Fill byte of program memory (END_PROGRAM) and the first byte of an erased program (PROGRAM).
inline constexpr std::uint8_t PRG_FILL_BYTE = 53;
inline constexpr std::uint8_t PRG_ERASED_FIRST_BYTE = 54;

// --- Raw areas (for the loader, the retained-memory files and tests) -------
std::span<std::uint8_t, MAX_PRGSPACE> IO_progMemory();
std::span<std::uint8_t, MAX_RETAINSPACE> IO_retainMemory();

// --- Initialisation --------------------------------------------------------
void IO_MemoryInit();        // RAM + stack to zero, heap init; retained and registers kept
void IO_RAMMemoryInit();
void IO_StackMemoryInit();
void IO_RetainMemoryInit();
void IO_RegMemoryInit();     // registers to zero (not part of IO_MemoryInit)
void IO_ProgMemoryInit();    // program memory to PRG_FILL_BYTE
// Everything as at process start: every area (program memory filled), the
// retained-write enable off, the modification count 0, no register hooks.
void IO_MemoryReset();

// --- Program memory, engine side (read-only for the engine) ----------------
std::uint8_t IO_ReadProgByte(std::uint64_t address);
// 0 when count is 0 or address + count exceeds the program memory, else 1.
int IO_ReadProgBytes(std::uint64_t address, std::uint8_t* buffer, std::uint8_t count);

// --- Data memory: RAM below RETAIN_MEM_OFFSET, retained memory from it -----
std::uint8_t IO_ReadMemByte(std::uint64_t address);
std::uint8_t IO_ReadMem1Byte(std::uint64_t address);
std::uint16_t IO_ReadMem2Bytes(std::uint64_t address);
std::uint32_t IO_ReadMem4Bytes(std::uint64_t address);
// Engine store path: a retained write through it counts as a modification.
void IO_WriteMemByte(std::uint64_t address, std::uint8_t value);
// Property path: same rules, retained writes are not counted.
void IO_WriteMem1Byte(std::uint64_t address, std::uint8_t value);
void IO_WriteMem2Bytes(std::uint64_t address, std::uint16_t value);
void IO_WriteMem4Bytes(std::uint64_t address, std::uint32_t value);

// Multi-byte forms for the engine's operand fetch and store (count up to 8):
// the same result as the byte-by-byte accessors above, little-endian; the
// write is the counted engine path. Inline: they run on most instructions,
// and an access well inside working RAM is a plain load or store.
std::uint64_t IO_ReadMemLESlow(std::uint64_t address, std::uint8_t count);
void IO_WriteMemLESlow(std::uint64_t address, std::uint64_t value, std::uint8_t count);

// Seam for the register services: the binding plugs its reg_onRead/reg_onWrite
// in here. Null hooks (the default) are not called.
using RegReadHook = int (*)(std::uint64_t address);
using RegWriteHook = int (*)(std::uint64_t address, std::uint64_t value);

// All of the module's state in one place, so that a reset cannot miss a part.
// Extern for the inline RAM paths only: everything else goes through the
// functions of this header.
struct _IO_MEMORY_S {
    std::array<std::uint8_t, MAX_MEMSPACE> _ramMemory{};
    std::array<std::uint8_t, MAX_PRGSPACE> _progMemory{};  // PRG_FILL_BYTE from start-up on
    std::array<std::uint8_t, MAX_RETAINSPACE> _retainMemory{};
    std::array<std::uint8_t, MAX_STACKSPACE> _stackMemory{};
    std::array<std::uint8_t, MAX_REGSPACE> _regMemory{};
    // Read by the retained-file writer, possibly from another thread.
    std::atomic<bool> bsp_retain_vars{false};
    std::atomic<std::uint64_t> retain_file_modified{0};
    RegReadHook reg_read_hook = nullptr;
    RegWriteHook reg_write_hook = nullptr;
};
extern _IO_MEMORY_S io_memory;

inline std::uint64_t IO_ReadMemLE(std::uint64_t address, std::uint8_t count) {
    if (address < MAX_MEMSPACE - 8 && count <= 8) {
        std::uint64_t v;
        std::memcpy(&v, &io_memory._ramMemory[address], 8);
        return count == 8 ? v : v & ((std::uint64_t{1} << (8 * count)) - 1);
    }
    return IO_ReadMemLESlow(address, count);
}

inline void IO_WriteMemLE(std::uint64_t address, std::uint64_t value, std::uint8_t count) {
    if (address < MAX_MEMSPACE - 8) {
        // Fixed-size copies: each is a single store.
        std::uint8_t* at = &io_memory._ramMemory[address];
        switch (count) {
        case 1: *at = static_cast<std::uint8_t>(value); return;
        case 2: { const auto v = static_cast<std::uint16_t>(value); std::memcpy(at, &v, 2); return; }
        case 4: { const auto v = static_cast<std::uint32_t>(value); std::memcpy(at, &v, 4); return; }
        default: break;
        }
    }
    IO_WriteMemLESlow(address, value, count);
}

std::uint64_t IO_extRetainMemOffset();
std::uint8_t* IO_extMemBaseAddress();
// Working RAM by offset, without the retained region (file services).
std::uint8_t IO_extRamRead(std::uint64_t address);
void IO_extRamWrite(std::uint64_t address, std::uint8_t value);

// Retained-write enable (bsp_retain_vars). Writes to retained memory are
// accepted when it is on or when the program's init section has ended.
void IO_extRetainSetWriteableFlag(bool flag);
bool IO_extRetainGetWritebleFlag();

// retain_file_modified: single-byte engine writes into retained memory since
// the last clear (read and cleared by the retained-file writer).
std::uint64_t IO_GetRetainModified();
void IO_ClearRetainModified();

// --- Stack -------------------------------------------------------------------
std::uint8_t IO_ReadStackByte(std::uint64_t address);
void IO_WriteStackByte(std::uint64_t address, std::uint8_t value);
bool IO_WriteStackAddress(std::uint64_t address, std::uint64_t value);
std::uint32_t IO_ReadStackAddress(std::uint64_t address);

// --- Registers ---------------------------------------------------------------
void IO_SetRegHooks(RegReadHook onRead, RegWriteHook onWrite);

std::uint8_t IO_ReadRegByte(std::uint64_t address);           // calls the read hook first
void IO_WriteRegByte(std::uint64_t address, std::uint8_t value); // stores, then the write hook
std::uint8_t IO_extRegReadWithCallback(std::uint64_t address);
void IO_extRegWriteWithCallback(std::uint64_t address, std::uint8_t value);
// Without hooks: used by the binding itself.
std::uint8_t IO_extRegRead(std::uint64_t address);
void IO_extRegWrite(std::uint64_t address, std::uint8_t value);
