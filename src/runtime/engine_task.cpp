#include "runtime/engine_task.h"

namespace {
_engine_task_params _eng_parms{};
uint64_t engine_tick = 0;
uint8_t reallyNeededQILExecutionsCounter = 0;
uint32_t engine_sample_time = ENGINE_SAMPLE_TIME;
}  // namespace

int vEngineTaskInit(void) { return 1; }  // TODO
int vEngineTaskRun(void) { return 1; }   // TODO
int thread_engine_init(void) { return 1; }
int thread_engine(void) { return 1; }
void thread_engine_bac_qil_starting_cb_set(engine_bac_qil_starting_cb_t cb) { _eng_parms.engine_bac_qil_starting_cb = cb; }
void thread_engine_bac_qil_started_cb_set(engine_bac_qil_started_cb_t cb) { _eng_parms.engine_bac_qil_started_cb = cb; }
void SetEngineSampleTime(uint32_t ms) { engine_sample_time = ms; }
uint32_t GetEngineSampleTime(void) { return engine_sample_time; }
bool vEngineProgExitInit(void) { return false; }
_engine_task_params* engine_task_getParams(void) { return &_eng_parms; }
uint64_t engine_task_getTick(void) { return engine_tick; }
uint8_t engine_task_getExecutions(void) { return reallyNeededQILExecutionsCounter; }
