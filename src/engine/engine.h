#pragma once

// Instruction execution: program status, control block, stack frames and the
// step function. One instruction per Engine_Step; a scan runs from the program
// counter to the next END_PROGRAM. An error ends the current scan and nothing
// else: the next scan starts at Base_Address again.

#include <atomic>
#include <cstdint>

#include "engine/alu.h"

enum stat_s : std::uint8_t { P_DISABLE = 0, P_ENABLE = 1, P_SUSPEND = 2, P_ERROR = 3 };

enum stepmode : std::uint8_t { stepmode_continuous = 0, stepmode_cyclebycycle = 1, stepmode_stepbystep = 2 };

struct PROG_T {
    std::uint8_t p_id;
    stat_s Status;
    std::uint64_t Base_Address;  // where every scan after the first starts
    std::uint64_t PC;            // next instruction
};

// What the controller does with its control program, for the command port's
// identify, stats.txt and the console.
enum prg_state : std::uint8_t {
    PRG_STATE_NONE = 0,          // APPLESS: no program
    PRG_STATE_RUNNING = 1,       // loaded, its objects live
    PRG_STATE_STOPPED = 2,       // stopped from the command port, objects keep their values
    PRG_STATE_LOAD_FAILED = 3,   // the named program could not be loaded: error mode
};

struct _PROG_CONTROL {
    // Set and read by the TCP command thread without the model lock.
    std::atomic<char> _request_to_stop;
    std::atomic<char> _ack_stop;
    std::atomic<char> _request_restart;
    std::atomic<std::uint8_t> _program_state;
    stepmode _step_mode;
    char _new_step;
    char _init_phase_done;
};

struct _STACK_S {
    std::uint64_t base_stack;    // current frame base
    std::uint64_t actual_stack;  // offset from the base where the next frame starts
};

// A single scan is cut short after this many instructions in one engine slice.
inline constexpr std::uint64_t ENGINE_MAX_SCAN_STEPS = 10'000'000;

// Longest instruction: opcode, descriptor, 6 value bytes.
inline constexpr std::uint8_t INSTR_MAX_LEN = 8;

bool Engine_Init();
// The whole engine as at process start: every memory area (program memory
// erased), stack, ALU and accumulator, program status and control block,
// retained-write enable and modification count, register hooks, heap and the
// retained-file writer's state. For tests and tools; the runtime uses the
// narrower init functions.
void Engine_Reset();
// 1: instruction executed, scan goes on. 0: scan ended (already reset for the next one).
int Engine_Step();
// Ends the current scan as after an error (used when a slice's step bound is reached
// or a stop is requested mid-scan).
void Engine_AbortScan();
// Runs Engine_Step until the scan ends, stop() returns true (checked before each
// step; may be null) or max_steps instructions ran; in the last two cases the
// scan is cut short. Returns the number of instructions executed.
std::uint64_t Engine_RunScan(std::uint64_t max_steps, bool (*stop)());

bool Prog_InitProg(std::uint8_t index, std::uint64_t address);
PROG_T* Prog_GetActualProg(std::uint8_t index);
std::uint64_t Prog_GetActualPC(std::uint8_t index);
void Prog_SetActualPC(std::uint8_t index, std::uint64_t pc);
stat_s Prog_GetActualStatus(std::uint8_t index);
void Prog_SetActualStatus(std::uint8_t index, stat_s status);
std::uint8_t Prog_GetProgIdx();
bool Prog_Fetch(std::uint8_t idx, std::uint8_t* buffer);
bool Prog_ReadInstruction(std::uint64_t address, std::uint8_t* buffer);
int Prog_Exec(std::uint8_t* buffer);

bool Instr_checkInstrCode(std::uint8_t opcode);
bool IO_ReadInstructionAndVariable(std::uint64_t address, std::uint8_t* buffer);

_PROG_CONTROL* prg_getControl();
void prg_setRetainWriteableFlag(bool flag);
bool prg_getRetainWritebleFlag();
void prg_setInitPhaseDone(bool flag);
bool prg_getInitPhaseDone();
void prg_setRequestToStop(bool flag);
bool prg_getRequestToStop();
void prg_setAckStopFlag(bool flag);
bool prg_getAckStopFlag();
// A restart of the program asked for from the command port; taken once by the supervisor.
void prg_setRequestRestart(bool flag);
bool prg_getRequestRestart();
bool prg_takeRequestRestart();
void prg_setProgramState(prg_state state);
prg_state prg_getProgramState();
// "none", "running", "stopped", "load failed".
const char* prg_programStateName(prg_state state);

void Err_RiseError(errtype code);

void Stack_Init();
std::uint64_t Stack_GetBaseAddress();
const _STACK_S& Stack_GetState();
void Stack_IncSPAddress(std::uint64_t count);
bool Stack_Jump(std::uint64_t actualPC);
bool Stack_Ret(std::uint64_t* nPC);
