#pragma once

#include <cstdint>

#include "engine/engine.h"
#include "runtime/bac_qil_app.h"

enum vengine_phase : uint8_t {
    vengine_phase_init = 0,
    vengine_phase_running = 1,
    vengine_phase_need_restart = 2,
    vengine_phase_stopping = 3,
    vengine_phase_stopped = 4,
};

struct _engine_task_params {
    bool exit;
    vengine_phase phase;
    volatile bool vengine_wait_resume;
    uint64_t ProgramSteps;  // instructions executed since the engine was initialised
    engine_bac_qil_starting_cb_t engine_bac_qil_starting_cb;
    engine_bac_qil_started_cb_t engine_bac_qil_started_cb;
};

constexpr uint32_t ENGINE_SAMPLE_TIME = 100;
constexpr uint32_t ENGINE_SAMPLE_TIME_MIN = 100;
constexpr uint32_t ENGINE_SAMPLE_TIME_MAX = 5000;

// Engine slice: initialise or run by phase. 1 ok, 0 failure / nothing to do.
int vEngineTaskInit(void);
int vEngineTaskRun(void);
int thread_engine_init(void);
int thread_engine(void);
void thread_engine_bac_qil_starting_cb_set(engine_bac_qil_starting_cb_t cb);
void thread_engine_bac_qil_started_cb_set(engine_bac_qil_started_cb_t cb);

// Engine period in ms, limited to 100..5000, written into REG_TCYCLE.
void SetEngineSampleTime(uint32_t ms);
// The sample time last set (100 at start).
uint32_t GetEngineSampleTime(void);

// Sets the program state and says so on the console and in the log:
// "Program state: <name> (<how>)".
void report_program_state(prg_state state, const char* how);

// True once the program has executed its PROGRAM instruction (base address set).
bool vEngineProgExitInit(void);

// Read access for diagnostics and tests.
_engine_task_params* engine_task_getParams(void);
uint64_t engine_task_getTick(void);
uint8_t engine_task_getExecutions(void);  // reallyNeededQILExecutionsCounter
