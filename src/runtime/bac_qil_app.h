#pragma once

#include <atomic>
#include <cstdint>

#include "platform/mailbox.h"

typedef void (*engine_bac_qil_starting_cb_t)(void);
typedef void (*engine_bac_qil_started_cb_t)(void);

// Operating modes of the BACnet task (ST_BACKTASK_PARS_t::mode).
constexpr uint8_t BACTASK_MODE_NORMALRUN = 0;
constexpr uint8_t BACTASK_MODE_APPLESS = 4;
constexpr uint8_t BACTASK_MODE_ERROR = 99;

// Fatal error code of bac_qil_raiseError (254 as unsigned, -2 as signed).
constexpr int8_t BACNET_FATAL_ERROR = -2;

// Parameters handed to the BACnet task through ST_BACTASK_STAT_t::pVoidQilSpecific.
struct ST_BACKTASK_PARS_t {
    uint8_t mode;
    uint8_t last_message_for_service;
};

// Process status block: one instance, owned by the supervisor loop, passed to every step.
struct ST_BACTASK_STAT_t {
    uint16_t bit4_Status : 4;
    uint16_t bit4_ReqStat : 4;
    uint16_t bit3_Phase : 3;
    uint16_t bit_UsbOn : 1;
    uint16_t bit2_AppTyp : 2;
    uint16_t bit_AppRcv : 1;
    uint16_t bit_DisplayOn : 1;
    uint8_t u8_free;
    uint8_t u8_Phase;
    uint32_t u32_AppSize;
    uint32_t u32_AppSignature;
    char ach_AppName[128];
    ST_BAC_EXCHG_t st_Exchg;
    char* pchExchgBuffer;
    uint32_t u32_FlashOffs;
    uint32_t u32_FlashSize;
    void* xHandleTaskBacnet;
    engine_bac_qil_starting_cb_t bac_qil_normalrun_main_starting_cb;
    engine_bac_qil_started_cb_t bac_qil_normalrun_main_started_cb;
    uint32_t xLastCycleTick;
    uint8_t u8_storageStatusDueToRemoteDownload;
    void* pVoidQilSpecific;  // -> ST_BACKTASK_PARS_t of the BACnet task
};

// Process steps: 0 success, negative failure; -1 for a null status block.
int bac_qil_identify_enter(ST_BACTASK_STAT_t* stat);
int bac_qil_identify_cont(ST_BACTASK_STAT_t* stat);
int bac_qil_identify_main(ST_BACTASK_STAT_t* stat);
int bac_qil_identify_exit(ST_BACTASK_STAT_t* stat);
int bac_qil_initialize_enter(ST_BACTASK_STAT_t* stat);
int bac_qil_initialize_init(ST_BACTASK_STAT_t* stat);
// Loads the program named in ach_AppName (or erases it): 0 ok, -1 load failed,
// -2 file cannot be opened.
int bac_qil_configuration_appload(ST_BACTASK_STAT_t* stat);
int bac_qil_normalrun_enter(ST_BACTASK_STAT_t* stat);
int bac_qil_normalrun_init(ST_BACTASK_STAT_t* stat);
// One BACnet task pass and one engine slice; returns bacnet_error.
int bac_qil_normalrun_main(ST_BACTASK_STAT_t* stat);
int bac_qil_normalrun_main_export(ST_BACTASK_STAT_t* stat);
int bac_qil_appless(ST_BACTASK_STAT_t* stat);
int bac_qil_stopping(ST_BACTASK_STAT_t* stat);
int bac_qil_error(ST_BACTASK_STAT_t* stat);

void bac_qil_raiseError(int8_t code);
bool bac_qil_IsFatalError(void);
int8_t bac_qil_getError(void);

// Reloads device parameters and configuration, resets the sample time and
// handles bac_reload. 1 ok, 0 failure.
int qil_app_init(void);

// The BACnet task parameters (mode, last_message_for_service).
ST_BACKTASK_PARS_t* bac_qil_getParams(void);

// Sub-step counters of the APPLESS, service and error modes (names for
// fields of the module's state).
extern uint32_t& appless_phase;
extern uint32_t& service_phase;
extern uint32_t& error_phase;

// Set when the application configuration is (re)loaded, cleared after the first scan.
extern std::atomic<bool>& BACnet_QIL_starting;
