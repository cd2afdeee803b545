#include "runtime/bac_qil_app.h"

#include "runtime/engine_task.h"

uint32_t appless_phase = 0;
uint32_t service_phase = 0;
uint32_t error_phase = 0;
std::atomic<bool> BACnet_QIL_starting{false};

namespace {
std::atomic<int8_t> bacnet_error{0};
ST_BACKTASK_PARS_t bac_params{};
}  // namespace

int bac_qil_identify_enter(ST_BACTASK_STAT_t* stat) { return stat ? 0 : -1; }
int bac_qil_identify_cont(ST_BACTASK_STAT_t* stat) { return stat ? 0 : -1; }
int bac_qil_identify_main(ST_BACTASK_STAT_t* stat) { return stat ? 0 : -1; }
int bac_qil_identify_exit(ST_BACTASK_STAT_t* stat) { return stat ? 0 : -1; }
int bac_qil_initialize_enter(ST_BACTASK_STAT_t* stat) { return stat ? 0 : -1; }
int bac_qil_initialize_init(ST_BACTASK_STAT_t* stat)
{
    if (!stat) return -1;
    appless_phase = service_phase = error_phase = 0;
    return 0;
}
int bac_qil_configuration_appload(ST_BACTASK_STAT_t* stat) { return stat ? 0 : -1; }  // TODO
int bac_qil_normalrun_enter(ST_BACTASK_STAT_t* stat) { return stat ? 0 : -1; }        // TODO
int bac_qil_normalrun_init(ST_BACTASK_STAT_t* stat) { return stat ? 0 : -1; }         // TODO
int bac_qil_normalrun_main(ST_BACTASK_STAT_t* stat) { return stat ? bacnet_error.load() : -1; }
int bac_qil_normalrun_main_export(ST_BACTASK_STAT_t* stat) { return stat ? 0 : -1; }
int bac_qil_appless(ST_BACTASK_STAT_t* stat) { return stat ? 0 : -1; }   // TODO
int bac_qil_stopping(ST_BACTASK_STAT_t* stat) { return stat ? 0 : -1; }  // TODO
int bac_qil_error(ST_BACTASK_STAT_t* stat) { return stat ? 0 : -1; }     // TODO

void bac_qil_raiseError(int8_t code) { bacnet_error = code; }
bool bac_qil_IsFatalError(void) { return bacnet_error.load() == BACNET_FATAL_ERROR; }
int8_t bac_qil_getError(void) { return bacnet_error.load(); }
int qil_app_init(void) { return 1; }  // TODO
ST_BACKTASK_PARS_t* bac_qil_getParams(void) { return &bac_params; }
