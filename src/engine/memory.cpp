/*
 * Keeps every engine memory area in the single io_memory object and routes each access by address
 * and bounds. Data addresses below RETAIN_MEM_OFFSET go to working RAM, and those from it go to
 * retained memory. Retained writes are accepted only once the init phase is done or the enable
 * flag is set. Register access optionally calls hooks that the binding installs. IO_MemoryReset
 * rebuilds the whole object and then refills program memory.
 */
#include "engine/memory.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <memory>

#include "engine/engine.h"
#include "engine/heap.h"
#include "platform/module_state.h"

// Constant-initialised (all zero, no hooks); only program memory is filled below.
constinit _IO_MEMORY_S io_memory;
KLX_MODULE_STATE(io_memory, "engine/memory", IO_MemoryReset);

namespace {

// Program memory starts erased, as after every reset.
[[maybe_unused]] const bool prog_memory_filled = (IO_ProgMemoryInit(), true);

// Returns false when the write is ignored.
bool write_data(std::uint64_t address, std::uint8_t value) {
    // An address at or beyond MAX_MEMSPACE but still below RETAIN_MEM_OFFSET falls in neither
    // area, so the write is dropped.
    if (address < RETAIN_MEM_OFFSET) {
        if (address >= MAX_MEMSPACE) return false;
        io_memory._ramMemory[address] = value;
        return true;
    }
    // Retained values restored from the files must survive the init section,
    // unless retained initialisation was explicitly enabled.
    if (!io_memory.bsp_retain_vars.load(std::memory_order_relaxed) && !prg_getInitPhaseDone()) return false;
    // Example: address 0x10000010 becomes offset 16 in retained memory.
    const std::uint64_t offset = address - RETAIN_MEM_OFFSET;
    if (offset >= MAX_RETAINSPACE) return false;
    io_memory._retainMemory[offset] = value;
    return true;
}

// Checks only this one address. The further bytes of a multi-byte read go through read_data's own
// bounds check and read as 255 past the end.
bool in_data(std::uint64_t address) {
    return address < RETAIN_MEM_OFFSET ? address < MAX_MEMSPACE : address - RETAIN_MEM_OFFSET < MAX_RETAINSPACE;
}

std::uint8_t read_data(std::uint64_t address) {
    // Addresses in the gap between RAM and retained memory read as 255.
    if (address < RETAIN_MEM_OFFSET) return address < MAX_MEMSPACE ? io_memory._ramMemory[address] : 255;
    const std::uint64_t offset = address - RETAIN_MEM_OFFSET;
    return offset < MAX_RETAINSPACE ? io_memory._retainMemory[offset] : 255;
}

}  // namespace

// Fixed-extent spans over the raw arrays. Writes through them skip the bounds checks and gating of
// the accessors below.
std::span<std::uint8_t, MAX_PRGSPACE> IO_progMemory() { return io_memory._progMemory; }
std::span<std::uint8_t, MAX_RETAINSPACE> IO_retainMemory() { return io_memory._retainMemory; }

// Retained memory, registers and program memory keep their contents here.
void IO_MemoryInit() {
    IO_RAMMemoryInit();
    IO_StackMemoryInit();
    xMemInit();
}
void IO_RAMMemoryInit() { io_memory._ramMemory.fill(0); }
void IO_StackMemoryInit() { io_memory._stackMemory.fill(0); }
void IO_RetainMemoryInit() { io_memory._retainMemory.fill(0); }
void IO_RegMemoryInit() { io_memory._regMemory.fill(0); }
void IO_ProgMemoryInit() { io_memory._progMemory.fill(PRG_FILL_BYTE); }

void IO_MemoryReset() {
    // Re-created in place (the atomics cannot be assigned): every member,
    // including one added later, gets its initial value.
    std::construct_at(&io_memory);
    // construct_at value-initialises program memory to zeros, so the END_PROGRAM fill must be
    // applied again afterwards.
    IO_ProgMemoryInit();
    xMemInit();
}

std::uint8_t IO_ReadProgByte(std::uint64_t address) {
    return address < MAX_PRGSPACE ? io_memory._progMemory[address] : 255;
}

int IO_ReadProgBytes(std::uint64_t address, std::uint8_t* buffer, std::uint8_t count) {
    // The check is written as a subtraction so that address + count cannot overflow. Example:
    // address MAX_PRGSPACE - 4 with count 8 gives 4 < 8, so the function returns 0.
    if (count == 0 || address > MAX_PRGSPACE || MAX_PRGSPACE - address < count) return 0;
    // The instruction fetch: a fixed-size copy is a single load, a variable
    // one a string move that costs more than executing the instruction.
    if (count == 8) std::memcpy(buffer, &io_memory._progMemory[address], 8);
    else std::memcpy(buffer, &io_memory._progMemory[address], count);
    return 1;
}

std::uint8_t IO_ReadMemByte(std::uint64_t address) { return read_data(address); }
std::uint8_t IO_ReadMem1Byte(std::uint64_t address) { return read_data(address); }

std::uint16_t IO_ReadMem2Bytes(std::uint64_t address) {
    // An out-of-range start returns 255, not 0xFFFF. Example: 0x34 at address and 0x12 at address
    // + 1 give 0x1234.
    if (!in_data(address)) return 255;
    return static_cast<std::uint16_t>(read_data(address) | (read_data(address + 1) << 8));
}

std::uint32_t IO_ReadMem4Bytes(std::uint64_t address) {
    if (!in_data(address)) return 255;
    std::uint32_t v = 0;
    // Walks from the highest byte down, shifting left each time, so the byte at address ends up
    // lowest.
    for (int i = 3; i >= 0; --i) v = (v << 8) | read_data(address + i);
    return v;
}

void IO_WriteMemByte(std::uint64_t address, std::uint8_t value) {
    // Only accepted writes that land in retained memory are counted. The retained-file writer
    // compares this count against its limit to trigger an earlier save.
    if (write_data(address, value) && address >= RETAIN_MEM_OFFSET)
        io_memory.retain_file_modified.fetch_add(1, std::memory_order_relaxed);
}
void IO_WriteMem1Byte(std::uint64_t address, std::uint8_t value) { write_data(address, value); }
void IO_WriteMem2Bytes(std::uint64_t address, std::uint16_t value) {
    // Each byte is bounds-checked and gated on its own, so a value straddling the end of an area
    // stores only the bytes inside it.
    for (int i = 0; i < 2; ++i) write_data(address + i, static_cast<std::uint8_t>(value >> (8 * i)));
}
void IO_WriteMem4Bytes(std::uint64_t address, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) write_data(address + i, static_cast<std::uint8_t>(value >> (8 * i)));
}

std::uint64_t IO_ReadMemLESlow(std::uint64_t address, std::uint8_t count) {
    // The result is 64 bits wide, so at most 8 bytes can contribute.
    if (count > 8) count = 8;
    std::uint64_t v = 0;
    for (int i = count - 1; i >= 0; --i) v = (v << 8) | read_data(address + i);
    return v;
}

void IO_WriteMemLESlow(std::uint64_t address, std::uint64_t value, std::uint8_t count) {
    if (count > 8) count = 8;
    // The direct path is taken only when all count bytes fit in RAM. Example: address MAX_MEMSPACE
    // - 2 with count 4 takes the byte path, which stores the first two bytes and drops the two
    // that fall in the gap.
    if (address < MAX_MEMSPACE && MAX_MEMSPACE - address >= count) {
        for (std::uint8_t i = 0; i < count; ++i) io_memory._ramMemory[address + i] = static_cast<std::uint8_t>(value >> (8 * i));
        return;
    }
    // The byte path gates retained bytes and counts each accepted one as a modification.
    for (std::uint8_t i = 0; i < count; ++i) IO_WriteMemByte(address + i, static_cast<std::uint8_t>(value >> (8 * i)));
}

std::uint64_t IO_extRetainMemOffset() { return RETAIN_MEM_OFFSET; }
// A raw pointer to the start of RAM. Access through it is not bounds-checked.
std::uint8_t* IO_extMemBaseAddress() { return io_memory._ramMemory.data(); }
std::uint8_t IO_extRamRead(std::uint64_t address) { return address < MAX_MEMSPACE ? io_memory._ramMemory[address] : 255; }
void IO_extRamWrite(std::uint64_t address, std::uint8_t value) {
    if (address < MAX_MEMSPACE) io_memory._ramMemory[address] = value;
}

void IO_extRetainSetWriteableFlag(bool flag) { io_memory.bsp_retain_vars.store(flag, std::memory_order_relaxed); }
bool IO_extRetainGetWritebleFlag() { return io_memory.bsp_retain_vars.load(std::memory_order_relaxed); }

std::uint64_t IO_GetRetainModified() { return io_memory.retain_file_modified.load(std::memory_order_relaxed); }
// rf_Check clears the count before it decides whether to write, so the count restarts with each
// check cycle that passes its limits.
void IO_ClearRetainModified() { io_memory.retain_file_modified.store(0, std::memory_order_relaxed); }

std::uint8_t IO_ReadStackByte(std::uint64_t address) {
    return address < MAX_STACKSPACE ? io_memory._stackMemory[address] : 255;
}
void IO_WriteStackByte(std::uint64_t address, std::uint8_t value) {
    if (address < MAX_STACKSPACE) io_memory._stackMemory[address] = value;
}
bool IO_WriteStackAddress(std::uint64_t address, std::uint64_t value) {
    if (address >= MAX_STACKSPACE) return false;
    // Only the start address is checked; bytes past the end are dropped by IO_WriteStackByte. Only
    // the low 32 bits of value are stored, so with address MAX_STACKSPACE - 2 this still returns
    // true but keeps just two bytes.
    for (std::uint64_t i = 0; i < 4; ++i) IO_WriteStackByte(address + i, static_cast<std::uint8_t>(value >> (8 * i)));
    return true;
}
std::uint32_t IO_ReadStackAddress(std::uint64_t address) {
    // An out-of-range start returns 0, unlike the 255 of the byte reads.
    if (address >= MAX_STACKSPACE) return 0;
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | IO_ReadStackByte(address + i);
    return v;
}

void IO_SetRegHooks(RegReadHook onRead, RegWriteHook onWrite) {
    // Either hook may be null; a null hook is simply not called.
    io_memory.reg_read_hook = onRead;
    io_memory.reg_write_hook = onWrite;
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
    if (io_memory.reg_read_hook) io_memory.reg_read_hook(address);
    return io_memory._regMemory[address];
}
void IO_extRegWriteWithCallback(std::uint64_t address, std::uint8_t value) {
    if (address >= MAX_REGSPACE) return;
    // The byte is stored before the hook runs, so a hook that reads the register back sees the new
    // value.
    io_memory._regMemory[address] = value;
    if (io_memory.reg_write_hook) io_memory.reg_write_hook(address, value);
}
// Neither hook is called here, so the binding's own hook code can use these without calling itself
// again.
std::uint8_t IO_extRegRead(std::uint64_t address) { return address < MAX_REGSPACE ? io_memory._regMemory[address] : 255; }
void IO_extRegWrite(std::uint64_t address, std::uint8_t value) {
    if (address < MAX_REGSPACE) io_memory._regMemory[address] = value;
}
