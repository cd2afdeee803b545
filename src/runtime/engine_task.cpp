#include "runtime/engine_task.h"

#include <cinttypes>
#include <cstdio>

#include "binding/registers.h"
#include "engine/engine.h"
#include "engine/memory.h"
#include "objects/objects.h"
#include "platform/bsp_time.h"
#include "platform/log.h"
#include "platform/model_lock.h"
#include "runtime/bacnet_task.h"
#include "platform/module_state.h"

namespace {

constexpr uint64_t REG_TREAL = 184;
constexpr uint64_t REG_TCYCLE = 188;

struct EngineTaskState {
    _engine_task_params params{};
    uint64_t tick = 0;
    uint64_t step_timer = 0;
    uint8_t reallyNeededQILExecutionsCounter = 0;
    uint32_t sample_time = ENGINE_SAMPLE_TIME;
};
EngineTaskState et;
KLX_MODULE_STATE(et, "runtime/engine_task", [] { et = EngineTaskState{}; });

bool scan_must_stop()
{
    return prg_getRequestToStop() || bac_qil_IsFatalError();
}

// Runs the scan after an initialisation to its end, to a stop request, to a
// fatal error or to the per-slice instruction bound, whichever comes first.
void run_single_scan()
{
    if (et.params.engine_bac_qil_starting_cb != nullptr) {
        et.params.engine_bac_qil_starting_cb();
    }
    // A program stuck in a loop would hold the supervisor loop and the BACnet
    // task: past the bound the engine ends the scan as an error would.
    const uint64_t steps = Engine_RunScan(ENGINE_MAX_SCAN_STEPS, scan_must_stop);
    et.params.ProgramSteps += steps;
    if (steps >= ENGINE_MAX_SCAN_STEPS) {
        std::printf("[vEngineTaskRun] Scansione interrotta dopo %" PRIu64 " istruzioni\n\r", steps);
    }
}

}  // namespace

void report_program_state(prg_state state, const char* how)
{
    prg_setProgramState(state);
    std::printf("Program state: %s (%s)\n\r", prg_programStateName(state), how);
    log_func(state == PRG_STATE_LOAD_FAILED ? log_error : log_info, "Program state: %s (%s)",
             prg_programStateName(state), how);
}

int vEngineTaskInit(void)
{
    et.reallyNeededQILExecutionsCounter = 0;
    et.params.phase = vengine_phase_init;
    et.params.vengine_wait_resume = false;
    et.params.ProgramSteps = 0;

    IO_MemoryInit();
    if (!Engine_Init()) {
        std::printf("[vEngineTaskInit] Errore nell'inizializzazione della Virtual Machine\n\r");
        return 0;
    }
    std::printf("[vEngineTaskInit] SM Inizializzata\n\r");
    _PROG_CONTROL* ctl = prg_getControl();
    ctl->_request_to_stop = 0;
    ctl->_ack_stop = 0;
    ctl->_step_mode = stepmode_continuous;
    ctl->_new_step = 0;
    Prog_SetActualStatus(Prog_GetProgIdx(), P_ENABLE);
    et.params.phase = vengine_phase_running;
    SetEngineSampleTime(ENGINE_SAMPLE_TIME);
    reg_writeLong(REG_TREAL, ENGINE_SAMPLE_TIME);
    return 1;
}

int vEngineTaskRun(void)
{
    const uint64_t sample_time = reg_readLong(REG_TCYCLE);

    if (et.params.vengine_wait_resume) {
        return et.params.exit ? 0 : 1;
    }
    et.tick = et.tick >= 0xFFFFFFFFu ? 0 : et.tick + 1;

    // Stop handshake with the TCP port. A stopped program stays as it is: its
    // memory, and so its objects' values, are kept until a run resumes it
    // (re-initialising here would clear them under the objects and run the
    // creation scan again over objects that exist).
    if (prg_getRequestToStop()) {
        prg_setAckStopFlag(true);
        prg_setRequestToStop(false);
        et.params.phase = vengine_phase_stopped;
        if (prg_getProgramState() == PRG_STATE_RUNNING)
            report_program_state(PRG_STATE_STOPPED, "stopped from the command port, objects keep their values");
        return 1;
    }

    // The scan after an initialisation is due at once: a restart's objects
    // come back in the same step, not a sample time later.
    if (et.reallyNeededQILExecutionsCounter != 0 && Time_elapsedTimer(et.step_timer, sample_time) == 0) {
        return 1;
    }
    reg_writeLong(REG_TREAL, Time_getElapsed(et.step_timer));

    if (et.reallyNeededQILExecutionsCounter == 0) {
        run_single_scan();
        et.reallyNeededQILExecutionsCounter = 1;
    }
    if (et.reallyNeededQILExecutionsCounter == 1) {
        if (et.params.engine_bac_qil_started_cb != nullptr) {
            et.params.engine_bac_qil_started_cb();
        }
        BACnet_QIL_starting = false;
    }
    et.step_timer = Time_getTimer();
    return 1;
}

int thread_engine_init(void)
{
    et.params.exit = false;
    et.params.phase = vengine_phase_init;
    et.params.engine_bac_qil_starting_cb = nullptr;
    et.params.engine_bac_qil_started_cb = nullptr;
    return thread_engine();
}

int thread_engine(void)
{
    // The scan creates objects and writes engine memory that the link threads
    // and the TCP port read.
    ModelLock guard;
    switch (et.params.phase) {
    case vengine_phase_init:
        return vEngineTaskInit();
    case vengine_phase_running:
        return vEngineTaskRun();
    case vengine_phase_need_restart:
        std::printf("[thread_engine] Resetto memoria, programma e parto\n\r");
        et.params.phase = vengine_phase_init;
        return 0;
    case vengine_phase_stopped:
        // Run withdraws the acknowledgement: the program goes on where it stood.
        if (!prg_getAckStopFlag() && !prg_getRequestToStop()) {
            et.params.phase = vengine_phase_running;
            if (prg_getProgramState() == PRG_STATE_STOPPED)
                report_program_state(PRG_STATE_RUNNING, "resumed from the command port");
        }
        // Still a live engine: APPLESS mode keeps its BACnet task running.
        return 1;
    case vengine_phase_stopping:
        break;
    }
    return 0;
}

void thread_engine_bac_qil_starting_cb_set(engine_bac_qil_starting_cb_t cb)
{
    et.params.engine_bac_qil_starting_cb = cb;
}

void thread_engine_bac_qil_started_cb_set(engine_bac_qil_started_cb_t cb)
{
    et.params.engine_bac_qil_started_cb = cb;
}

void SetEngineSampleTime(uint32_t ms)
{
    if (ms < ENGINE_SAMPLE_TIME_MIN) {
        ms = ENGINE_SAMPLE_TIME_MIN;
    } else if (ms > ENGINE_SAMPLE_TIME_MAX) {
        ms = ENGINE_SAMPLE_TIME_MAX;
    }
    et.sample_time = ms;
    reg_writeLong(REG_TCYCLE, ms);
}

uint32_t GetEngineSampleTime(void)
{
    return et.sample_time;
}

bool vEngineProgExitInit(void)
{
    ModelLock guard;
    const PROG_T* prog = Prog_GetActualProg(Prog_GetProgIdx());
    return prog != nullptr && prog->Base_Address != 0;
}

_engine_task_params* engine_task_getParams(void) { return &et.params; }
uint64_t engine_task_getTick(void) { return et.tick; }
uint8_t engine_task_getExecutions(void) { return et.reallyNeededQILExecutionsCounter; }
