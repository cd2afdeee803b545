#include "engine/memory.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>

#include "engine/engine.h"
#include "engine/heap.h"

std::array<std::uint8_t, MAX_MEMSPACE> _ramMemory{};

namespace {

std::array<std::uint8_t, MAX_PRGSPACE> _progMemory = [] {
    std::array<std::uint8_t, MAX_PRGSPACE> a{};
    a.fill(PRG_FILL_BYTE);
    return a;
}();
std::array<std::uint8_t, MAX_RETAINSPACE> _retainMemory{};
std::array<std::uint8_t, MAX_STACKSPACE> _stackMemory{};
std::array<std::uint8_t, MAX_REGSPACE> _regMemory{};

// Read by the retained-file writer, possibly from another thread.
std::atomic<bool> bsp_retain_vars{false};
std::atomic<std::uint64_t> retain_file_modified{0};

RegReadHook reg_read_hook = nullptr;
RegWriteHook reg_write_hook = nullptr;

// Returns false when the write is ignored.
bool write_data(std::uint64_t address, std::uint8_t value) {
    if (address < RETAIN_MEM_OFFSET) {
        if (address >= MAX_MEMSPACE) return false;
        _ramMemory[address] = value;
        return true;
    }
    // Retained values restored from the files must survive the init section,
    // unless retained initialisation was explicitly enabled.
    if (!bsp_retain_vars.load(std::memory_order_relaxed) && !prg_getInitPhaseDone()) return false;
    const std::uint64_t offset = address - RETAIN_MEM_OFFSET;
    if (offset >= MAX_RETAINSPACE) return false;
    _retainMemory[offset] = value;
    return true;
}

bool in_data(std::uint64_t address) {
    return address < RETAIN_MEM_OFFSET ? address < MAX_MEMSPACE : address - RETAIN_MEM_OFFSET < MAX_RETAINSPACE;
}

std::uint8_t read_data(std::uint64_t address) {
    if (address < RETAIN_MEM_OFFSET) return address < MAX_MEMSPACE ? _ramMemory[address] : 255;
    const std::uint64_t offset = address - RETAIN_MEM_OFFSET;
    return offset < MAX_RETAINSPACE ? _retainMemory[offset] : 255;
}

}  // namespace

std::span<std::uint8_t, MAX_PRGSPACE> IO_progMemory() { return _progMemory; }
std::span<std::uint8_t, MAX_RETAINSPACE> IO_retainMemory() { return _retainMemory; }

void IO_MemoryInit() {
    IO_RAMMemoryInit();
    IO_StackMemoryInit();
    xMemInit();
}
void IO_RAMMemoryInit() { _ramMemory.fill(0); }
void IO_StackMemoryInit() { _stackMemory.fill(0); }
void IO_RetainMemoryInit() { _retainMemory.fill(0); }
void IO_RegMemoryInit() { _regMemory.fill(0); }

std::uint8_t IO_ReadProgByte(std::uint64_t address) {
    return address < MAX_PRGSPACE ? _progMemory[address] : 255;
}

int IO_ReadProgBytes(std::uint64_t address, std::uint8_t* buffer, std::uint8_t count) {
    if (count == 0 || address > MAX_PRGSPACE || MAX_PRGSPACE - address < count) return 0;
    // The instruction fetch: a fixed-size copy is a single load, a variable
    // one a string move that costs more than executing the instruction.
    if (count == 8) std::memcpy(buffer, &_progMemory[address], 8);
    else std::memcpy(buffer, &_progMemory[address], count);
    return 1;
}

std::uint8_t IO_ReadMemByte(std::uint64_t address) { return read_data(address); }
std::uint8_t IO_ReadMem1Byte(std::uint64_t address) { return read_data(address); }

std::uint16_t IO_ReadMem2Bytes(std::uint64_t address) {
    if (!in_data(address)) return 255;
    return static_cast<std::uint16_t>(read_data(address) | (read_data(address + 1) << 8));
}

std::uint32_t IO_ReadMem4Bytes(std::uint64_t address) {
    if (!in_data(address)) return 255;
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | read_data(address + i);
    return v;
}

void IO_WriteMemByte(std::uint64_t address, std::uint8_t value) {
    if (write_data(address, value) && address >= RETAIN_MEM_OFFSET)
        retain_file_modified.fetch_add(1, std::memory_order_relaxed);
}
void IO_WriteMem1Byte(std::uint64_t address, std::uint8_t value) { write_data(address, value); }
void IO_WriteMem2Bytes(std::uint64_t address, std::uint16_t value) {
    for (int i = 0; i < 2; ++i) write_data(address + i, static_cast<std::uint8_t>(value >> (8 * i)));
}
void IO_WriteMem4Bytes(std::uint64_t address, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) write_data(address + i, static_cast<std::uint8_t>(value >> (8 * i)));
}

std::uint64_t IO_ReadMemLESlow(std::uint64_t address, std::uint8_t count) {
    if (count > 8) count = 8;
    std::uint64_t v = 0;
    for (int i = count - 1; i >= 0; --i) v = (v << 8) | read_data(address + i);
    return v;
}

void IO_WriteMemLESlow(std::uint64_t address, std::uint64_t value, std::uint8_t count) {
    if (count > 8) count = 8;
    if (address < MAX_MEMSPACE && MAX_MEMSPACE - address >= count) {
        for (std::uint8_t i = 0; i < count; ++i) _ramMemory[address + i] = static_cast<std::uint8_t>(value >> (8 * i));
        return;
    }
    for (std::uint8_t i = 0; i < count; ++i) IO_WriteMemByte(address + i, static_cast<std::uint8_t>(value >> (8 * i)));
}

std::uint64_t IO_extRetainMemOffset() { return RETAIN_MEM_OFFSET; }
std::uint8_t* IO_extMemBaseAddress() { return _ramMemory.data(); }
std::uint8_t IO_extRamRead(std::uint64_t address) { return address < MAX_MEMSPACE ? _ramMemory[address] : 255; }
void IO_extRamWrite(std::uint64_t address, std::uint8_t value) {
    if (address < MAX_MEMSPACE) _ramMemory[address] = value;
}

void IO_extRetainSetWriteableFlag(bool flag) { bsp_retain_vars.store(flag, std::memory_order_relaxed); }
bool IO_extRetainGetWritebleFlag() { return bsp_retain_vars.load(std::memory_order_relaxed); }

std::uint64_t IO_GetRetainModified() { return retain_file_modified.load(std::memory_order_relaxed); }
void IO_ClearRetainModified() { retain_file_modified.store(0, std::memory_order_relaxed); }

std::uint8_t IO_ReadStackByte(std::uint64_t address) {
    return address < MAX_STACKSPACE ? _stackMemory[address] : 255;
}
void IO_WriteStackByte(std::uint64_t address, std::uint8_t value) {
    if (address < MAX_STACKSPACE) _stackMemory[address] = value;
}
bool IO_WriteStackAddress(std::uint64_t address, std::uint64_t value) {
    if (address >= MAX_STACKSPACE) return false;
    for (std::uint64_t i = 0; i < 4; ++i) IO_WriteStackByte(address + i, static_cast<std::uint8_t>(value >> (8 * i)));
    return true;
}
std::uint32_t IO_ReadStackAddress(std::uint64_t address) {
    if (address >= MAX_STACKSPACE) return 0;
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | IO_ReadStackByte(address + i);
    return v;
}

void IO_SetRegHooks(RegReadHook onRead, RegWriteHook onWrite) {
    reg_read_hook = onRead;
    reg_write_hook = onWrite;
}

std::uint8_t IO_ReadRegByte(std::uint64_t address) {
    if (address >= MAX_REGSPACE) return 255;
    return IO_extRegReadWithCallback(address);
}
void IO_WriteRegByte(std::uint64_t address, std::uint8_t value) {
    if (address >= MAX_REGSPACE) return;
    IO_extRegWriteWithCallback(address, value);
}
std::uint8_t IO_extRegReadWithCallback(std::uint64_t address) {
    if (address >= MAX_REGSPACE) return 255;
    // The hook may refresh the byte before the program sees it.
    if (reg_read_hook) reg_read_hook(address);
    return _regMemory[address];
}
void IO_extRegWriteWithCallback(std::uint64_t address, std::uint8_t value) {
    if (address >= MAX_REGSPACE) return;
    _regMemory[address] = value;
    if (reg_write_hook) reg_write_hook(address, value);
}
std::uint8_t IO_extRegRead(std::uint64_t address) { return address < MAX_REGSPACE ? _regMemory[address] : 255; }
void IO_extRegWrite(std::uint64_t address, std::uint8_t value) {
    if (address < MAX_REGSPACE) _regMemory[address] = value;
}
