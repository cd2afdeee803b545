// Instructions per second of the engine's step function on a load/add/
// compare/jump loop, beside a minimal switch-dispatch interpreter that runs the
// very same encoded program (same fetch of opcode, descriptor and operand, but
// only 32-bit unsigned values and no type rules). The engine's scan loop aims
// at 0.8 of the baseline or better; the host is shared, so compare the two
// from alternating runs (--benchmark_repetitions) rather than from one.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "engine/alu.h"
#include "engine/cmds.h"
#include "engine/engine.h"
#include "engine/memory.h"

namespace {

constexpr std::uint64_t kCounter = 0;  // data address of the loop counter
constexpr std::int64_t kStepsPerIteration = 10'000;

void Emit(std::uint64_t& pc, cmds c, std::uint8_t descriptor, std::uint32_t value) {
    auto mem = IO_progMemory();
    mem[pc++] = static_cast<std::uint8_t>(c);
    mem[pc++] = descriptor;
    for (std::uint8_t i = 0; i < Instr_OperandSize(descriptor); ++i) mem[pc++] = static_cast<std::uint8_t>(value >> (8 * i));
}

// PROGRAM; loop: LD [counter]; ADD 1; ST [counter]; LT 4e9; JMPC loop
void LoadLoopProgram() {
    std::ranges::fill(IO_progMemory(), PRG_FILL_BYTE);
    constexpr std::uint8_t u32data = MakeDescriptor(TC_32, false, true, AREA_DATA);
    constexpr std::uint8_t target = MakeDescriptor(TC_32, false, true, AREA_PROG);
    std::uint64_t pc = 0;
    Emit(pc, cmds::PROGRAM, MakeDescriptor(TC_BOOL), 0);
    const auto loop = static_cast<std::uint32_t>(pc);
    Emit(pc, cmds::LD, u32data, kCounter);
    Emit(pc, cmds::ADD, MakeDescriptor(TC_8), 1);
    Emit(pc, cmds::ST, u32data, kCounter);
    Emit(pc, cmds::LT, MakeDescriptor(TC_32), 4'000'000'000u);
    Emit(pc, cmds::JMPC, target, loop);
    IO_MemoryInit();
    Engine_Init();
    Prog_SetActualStatus(0, P_ENABLE);
}

void BM_EngineStep(benchmark::State& state) {
    LoadLoopProgram();
    for (auto _ : state) {
        for (std::int64_t i = 0; i < kStepsPerIteration; ++i) benchmark::DoNotOptimize(Engine_Step());
    }
    state.SetItemsProcessed(state.iterations() * kStepsPerIteration);
    state.counters["counter"] = IO_ReadMem4Bytes(kCounter);
}
BENCHMARK(BM_EngineStep);

// The same loop through Engine_RunScan, as the engine task runs a scan.
void BM_EngineRunScan(benchmark::State& state) {
    LoadLoopProgram();
    for (auto _ : state) benchmark::DoNotOptimize(Engine_RunScan(kStepsPerIteration, nullptr));
    state.SetItemsProcessed(state.iterations() * kStepsPerIteration);
    state.counters["counter"] = IO_ReadMem4Bytes(kCounter);
}
BENCHMARK(BM_EngineRunScan);

// The baseline: fetch, decode the operand length from the descriptor, switch.
struct MiniVm {
    const std::uint8_t* prog;
    std::uint8_t* ram;
    std::uint64_t pc = 0;
    std::uint32_t acc = 0;

    static std::uint32_t Le32(const std::uint8_t* p) {
        std::uint32_t v;
        std::memcpy(&v, p, 4);
        return v;
    }
    std::uint32_t Operand(const std::uint8_t* in) const {
        const std::uint8_t d = in[1];
        if (d & DESC_INDIRECT) return Le32(ram + Le32(in + 2));
        std::uint32_t v = 0;
        std::memcpy(&v, in + 2, std::min<std::uint8_t>(4, _var_size[d & DESC_TYPE_MASK]));
        return v;
    }
    void Run(std::int64_t steps) {
        for (std::int64_t i = 0; i < steps; ++i) {
            const std::uint8_t* in = prog + pc;
            pc += Instr_Length(in[1]);
            switch (static_cast<cmds>(in[0])) {
            case cmds::LD: acc = Operand(in); break;
            case cmds::ADD: acc += Operand(in); break;
            case cmds::ST: std::memcpy(ram + Le32(in + 2), &acc, 4); break;
            case cmds::LT: acc = acc < Operand(in); break;
            case cmds::JMPC: if (acc == 1) pc = Le32(in + 2); break;
            case cmds::END_PROGRAM: pc = 3; break;
            default: break;
            }
        }
    }
};

void BM_SwitchBaseline(benchmark::State& state) {
    LoadLoopProgram();
    MiniVm vm{IO_progMemory().data(), IO_extMemBaseAddress()};
    for (auto _ : state) {
        vm.Run(kStepsPerIteration);
        benchmark::DoNotOptimize(vm.acc);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * kStepsPerIteration);
    state.counters["counter"] = IO_ReadMem4Bytes(kCounter);
}
BENCHMARK(BM_SwitchBaseline);

}  // namespace
