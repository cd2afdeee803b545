#pragma once

// Shared by the engine tests: a clean engine and a tiny program builder that
// encodes instructions the way the engine decodes them (opcode, descriptor,
// operand value little-endian).

#include <gtest/gtest.h>

#include <cstdint>
#include <algorithm>
#include <cstring>

#include "engine/alu.h"
#include "engine/cmds.h"
#include "engine/engine.h"
#include "engine/memory.h"

inline constexpr std::uint8_t Imm(TypeCode code, bool isSigned = false) { return MakeDescriptor(code, isSigned); }
inline constexpr std::uint8_t Ref(TypeCode code, MemArea area, bool isSigned = false) {
    return MakeDescriptor(code, isSigned, true, area);
}
inline constexpr std::uint8_t kTarget = MakeDescriptor(TC_32, false, true, AREA_PROG);

inline std::uint32_t FloatBits(float f) {
    std::uint32_t b;
    std::memcpy(&b, &f, 4);
    return b;
}

struct ProgBuilder {
    std::uint64_t pc = 0;

    // Emits one instruction; returns its address.
    std::uint64_t op(cmds c, std::uint8_t descriptor = Imm(TC_BOOL), std::uint64_t value = 0) {
        const std::uint64_t at = pc;
        auto mem = IO_progMemory();
        mem[pc++] = static_cast<std::uint8_t>(c);
        mem[pc++] = descriptor;
        for (std::uint8_t i = 0; i < Instr_OperandSize(descriptor); ++i)
            mem[pc++] = static_cast<std::uint8_t>(value >> (8 * i));
        return at;
    }
    std::uint64_t jump(cmds c, std::uint64_t target = 0) { return op(c, kTarget, target); }
    // Points the jump/call emitted at `at` to `target`.
    static void patch(std::uint64_t at, std::uint64_t target) {
        for (int i = 0; i < 4; ++i) IO_progMemory()[at + 2 + i] = static_cast<std::uint8_t>(target >> (8 * i));
    }
};

class EngineTest : public ::testing::Test {
protected:
    void SetUp() override {
        Engine_Reset();
        Prog_SetActualStatus(0, P_ENABLE);
    }
    void TearDown() override { IO_SetRegHooks(nullptr, nullptr); }

    // Runs one scan; returns the number of steps.
    static std::uint64_t Scan(std::uint64_t maxSteps = 1'000'000) { return Engine_RunScan(maxSteps, nullptr); }

    ProgBuilder p;
};
