#include "runtime/bac_qil_app.h"

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "runtime/bacnet_task.h"
#include "engine/engine.h"
#include "engine/ext_prog.h"
#include "engine/memory.h"
#include "engine/retain_file.h"
#include "objects/bacfile.h"
#include "platform/bsp_time.h"
#include "platform/equipment.h"
#include "platform/log.h"
#include "platform/model_lock.h"
#include "platform/module_state.h"
#include "settings/device_params.h"
#include "runtime/engine_task.h"

namespace {

constexpr uint32_t EXTPROG_CANNOT_OPEN = 0xFFFFFFFFu;
constexpr uint32_t EXTPROG_LOADED = 1;

struct BacQilAppState {
    uint32_t appless_phase = 0;
    uint32_t service_phase = 0;
    uint32_t error_phase = 0;
    std::atomic<bool> starting{false};
    std::atomic<int8_t> bacnet_error{0};
    ST_BACKTASK_PARS_t bac_params{};
    // Set while the program runs in normal operation: the orderly stop then
    // writes the retained memory once more.
    bool normalrun_active = false;
    // Operating mode a client asked for through the Device object; 0 while the
    // process runs in the mode the supervisor chose.
    uint8_t service_mode = 0;
};
BacQilAppState app;
KLX_MODULE_STATE(app, "runtime/bac_qil_app", [] {
    app.appless_phase = app.service_phase = app.error_phase = 0;
    app.starting = false;
    app.bacnet_error = 0;
    app.bac_params = ST_BACKTASK_PARS_t{};
    app.normalrun_active = false;
    app.service_mode = 0;
});

// Modes the Device object passes on (its request byte is the mode).
bool is_mode_request(uint8_t request) { return request == 1 || request == 3 || request == 9 || request == 10; }

void set_mode(ST_BACTASK_STAT_t* stat, uint8_t mode)
{
    app.bac_params.mode = mode;
    stat->pVoidQilSpecific = &app.bac_params;
}

void hand_over_callbacks(const ST_BACTASK_STAT_t* stat)
{
    thread_engine_bac_qil_starting_cb_set(stat->bac_qil_normalrun_main_starting_cb);
    thread_engine_bac_qil_started_cb_set(stat->bac_qil_normalrun_main_started_cb);
}

// ExtProgDelete answers 0 on success and 1 on failure; the steps report 0 / -1.
int erase_program()
{
    return ExtProgDelete() == 0 ? 0 : -1;
}

bool ends_with(std::string_view text, std::string_view tail)
{
    return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

// Why `file` could not be loaded, in words for the person who named it.
std::string program_problem(const char* file)
{
    std::error_code ec;
    if (std::filesystem::is_directory(file, ec))
        return "it is a directory";
    std::FILE* f = std::fopen(file, "rb");
    if (f == nullptr)
        return std::strerror(errno);
    ProgImageParser parser(nullptr, nullptr, MAX_PRGSPACE);
    std::array<uint8_t, 4096> buf{};
    ProgImageParser::Status status = ProgImageParser::Status::Ok;
    int first = EOF;
    size_t n = 0;
    while (status == ProgImageParser::Status::Ok && (n = std::fread(buf.data(), 1, buf.size(), f)) > 0) {
        if (first == EOF)
            first = buf[0];
        status = parser.feed(std::span(buf.data(), n));
    }
    const bool read_error = std::ferror(f) != 0;
    std::fclose(f);
    if (read_error)
        return "read error";
    if (status == ProgImageParser::Status::Ok)
        status = parser.finish();
    if (status == ProgImageParser::Status::Overflow)
        return "not a program image: larger than program memory";
    if (status != ProgImageParser::Status::Ok && status != ProgImageParser::Status::BadHeader)
        return ProgImageParser::describe(status);
    if (first == EOF)
        return "not a program image: the file is empty";
    // Assembler sources start with comments or directives, never with '*'.
    if (ends_with(file, ".qil") || first == ';' || first == '.')
        return "not a program image but a .qil source: assemble it with qilasm first";
    if (first != '*')
        return "not a program image: it does not start with a '*' header line";
    return "not a program image: the header line needs '*' and 8 or 12 hexadecimal digits";
}

void report_load_failure(const char* file)
{
    const std::string why = program_problem(file);
    std::printf("ERROR: program file %s cannot be loaded: %s\n\r", file, why.c_str());
    log_func(log_error, "ERROR: program file %s cannot be loaded: %s", file, why.c_str());
}

int app_init_or_complain()
{
    if (qil_app_init() == 0) {
        std::puts("FAILED to init QIL-APP conf");
        return -1;
    }
    return 0;
}

int engine_init_or_complain()
{
    if (thread_engine_init() == 0) {
        std::puts("FAILED to init QIL task");
        return -1;
    }
    return 0;
}

// Serves the request the BACnet task relayed from the mailbox in this pass:
// transfers are reported on the console, a mode change is remembered so
// that the next step restarts the BACnet task in that mode.
void serve_exchange(ST_BACTASK_STAT_t* stat)
{
    ST_BAC_EXCHG_t& ex = stat->st_Exchg;
    const uint8_t request = ex.u8_Request;
    if (request == 0) {
        return;
    }
    ex.u8_Request = 0;  // served once, not again on the next pass
    // The name is the file's description, which a client may write: no
    // control characters reach the console.
    char name[sizeof ex.asz_FileName + 1] = {};
    std::memcpy(name, ex.asz_FileName, sizeof ex.asz_FileName);
    for (char& c : name) {
        if (c != '\0' && (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)) {
            c = '?';
        }
    }
    if (request == BACFILE_MSG_PROGRESS) {
        std::printf("Trasferimento %s (tipo %u): offset %u di %u byte\n\r", name, ex.u8_FileType,
                    static_cast<unsigned>(ex.u32_Offset), static_cast<unsigned>(ex.u32_Size));
    } else if (request == BACFILE_MSG_COMPLETE) {
        std::printf("Trasferimento %s (tipo %u) completato: %u byte\n\r", name, ex.u8_FileType,
                    static_cast<unsigned>(ex.u32_Size));
        log_func(log_info, "File %s (type %u) received, %u bytes", name, ex.u8_FileType,
                 static_cast<unsigned>(ex.u32_Size));
    } else if (is_mode_request(request)) {
        app.service_mode = request;
        service_phase = 0;
    }
}

// Runs the BACnet task in the mode a client asked for. The program stays
// stopped: the download files keep their data in working RAM.
int service_step(ST_BACTASK_STAT_t* stat)
{
    set_mode(stat, app.service_mode);
    if (service_phase == 0) {
        std::printf("Task BACNET riavviato in modo %u\n\r", app.service_mode);
        log_func(log_info, "BACnet task restarted in operating mode %u", app.service_mode);
        vBacnetTaskExit();
        hand_over_callbacks(stat);
        vBacnetTaskInit(stat);
        service_phase = 1;
        return 0;
    }
    vBacnetTask(stat);
    serve_exchange(stat);
    return 0;
}

}  // namespace

uint32_t& appless_phase = app.appless_phase;
uint32_t& service_phase = app.service_phase;
uint32_t& error_phase = app.error_phase;
std::atomic<bool>& BACnet_QIL_starting = app.starting;

int bac_qil_identify_enter(ST_BACTASK_STAT_t* stat) { return stat != nullptr ? 0 : -1; }
int bac_qil_identify_cont(ST_BACTASK_STAT_t* stat) { return stat != nullptr ? 0 : -1; }
int bac_qil_identify_main(ST_BACTASK_STAT_t* stat) { return stat != nullptr ? 0 : -1; }
int bac_qil_identify_exit(ST_BACTASK_STAT_t* stat) { return stat != nullptr ? 0 : -1; }
int bac_qil_initialize_enter(ST_BACTASK_STAT_t* stat) { return stat != nullptr ? 0 : -1; }

int bac_qil_initialize_init(ST_BACTASK_STAT_t* stat)
{
    if (stat == nullptr) {
        return -1;
    }
    appless_phase = 0;
    service_phase = 0;
    error_phase = 0;
    app.service_mode = 0;
    return 0;
}

int bac_qil_configuration_appload(ST_BACTASK_STAT_t* stat)
{
    if (stat == nullptr) {
        return -1;
    }
    bsp_equipment_setAppSignature(false, 0);   // until a program is loaded
    if (stat->bit2_AppTyp == 0) {
        appless_phase = 0;
        error_phase = 0;
        return 0;
    }
    if (stat->ach_AppName[0] == '\0' && stat->u32_FlashSize == 0) {
        const int result = erase_program();
        std::printf("Cancello programma qil, result=%d\n\r", result);
        appless_phase = 0;
        error_phase = 0;
        return result;
    }

    prg_setRequestToStop(true);
    uint32_t signature = 0;
    const uint32_t loaded = ExtProgLoad(stat->ach_AppName, &signature);
    if (loaded != EXTPROG_LOADED) {
        // The process goes on in error mode: say why, or it looks merely idle.
        report_load_failure(stat->ach_AppName);
        return loaded == EXTPROG_CANNOT_OPEN ? -2 : -1;  // the stop request stays
    }
    stat->u32_AppSignature = signature;
    bsp_equipment_setAppSignature(true, signature);
    prg_setRetainWriteableFlag(true);
    prg_setRequestToStop(false);
    return 0;
}

int bac_qil_normalrun_enter(ST_BACTASK_STAT_t* stat)
{
    if (stat == nullptr) {
        return -1;
    }
    if (app_init_or_complain() != 0) {
        return -1;
    }
    stat->bit_AppRcv = 1;
    bac_qil_raiseError(0);
    return 0;
}

int bac_qil_normalrun_init(ST_BACTASK_STAT_t* stat)
{
    if (stat == nullptr) {
        return -1;
    }
    set_mode(stat, BACTASK_MODE_NORMALRUN);
    if (engine_init_or_complain() != 0) {
        return -1;
    }
    hand_over_callbacks(stat);
    vBacnetTaskInit(stat);
    app.normalrun_active = true;
    char how[sizeof stat->ach_AppName + 32];
    std::snprintf(how, sizeof how, "%s, signature %08X", stat->ach_AppName,
                  static_cast<unsigned>(stat->u32_AppSignature));
    report_program_state(PRG_STATE_RUNNING, how);
    return 0;
}

int bac_qil_normalrun_main(ST_BACTASK_STAT_t* stat)
{
    if (stat == nullptr) {
        return -1;
    }
    if (app.service_mode != 0) {
        service_step(stat);
        return app.bacnet_error.load();
    }
    set_mode(stat, BACTASK_MODE_NORMALRUN);
    vBacnetTask(stat);
    serve_exchange(stat);
    if (app.service_mode == 0) {
        // The objects the scan creates get their do-init before any request
        // sees them: no client reads a binding's raw start value.
        ModelLock guard;
        thread_engine();
        (void)vBacnetTaskObjectsStart(stat);   // false until the scan has run
    }
    return app.bacnet_error.load();
}

int bac_qil_normalrun_main_export(ST_BACTASK_STAT_t* stat)
{
    if (stat == nullptr) {
        return -1;
    }
    set_mode(stat, BACTASK_MODE_NORMALRUN);
    if (stat->ach_AppName[0] != '\0') {
        prg_setRequestToStop(true);
        prg_setRequestToStop(false);
    }
    return 0;
}

int bac_qil_appless(ST_BACTASK_STAT_t* stat)
{
    if (stat == nullptr) {
        return -1;
    }
    if (app.service_mode != 0) {
        return service_step(stat);
    }
    set_mode(stat, BACTASK_MODE_APPLESS);
    switch (appless_phase) {
    case 0: {
        const int result = erase_program();
        std::printf("Enter QIL AppLess -> Cancello programma qil, result=%d\n\r", result);
        appless_phase = 1;
        return result;
    }
    case 1:
        if (app_init_or_complain() != 0) {
            return -1;
        }
        appless_phase = 2;
        return 0;
    case 2:
        if (engine_init_or_complain() != 0) {
            return -1;
        }
        hand_over_callbacks(stat);
        vBacnetTaskInit(stat);
        appless_phase = 3;
        report_program_state(PRG_STATE_NONE, "APPLESS mode: device and router only");
        return 0;
    default:
        if (thread_engine() == 0) {
            return -1;
        }
        vBacnetTask(stat);
        serve_exchange(stat);
        return 0;
    }
}

int bac_qil_stopping(ST_BACTASK_STAT_t* stat)
{
    if (stat == nullptr) {
        return -1;
    }
    prg_setRequestToStop(true);
    vBacnetTaskExit();
    if (app.normalrun_active) {
        // Changes since the last periodic write would otherwise be lost.
        (void)rf_FlushOnStop();   // stopping anyway; a failure is printed
        app.normalrun_active = false;
    }
    thread_engine_init();
    hand_over_callbacks(stat);
    return 0;
}

int bac_qil_error(ST_BACTASK_STAT_t* stat)
{
    if (stat == nullptr) {
        return -1;
    }
    if (app.service_mode != 0) {
        return service_step(stat);
    }
    set_mode(stat, BACTASK_MODE_ERROR);
    switch (error_phase) {
    case 0:
        error_phase = 1;
        return 0;
    case 1:
        if (app_init_or_complain() != 0) {
            return -1;
        }
        error_phase = 2;
        return 0;
    case 2:
        hand_over_callbacks(stat);
        vBacnetTaskInit(stat);
        error_phase = 3;
        report_program_state(PRG_STATE_LOAD_FAILED, "error mode: device and router only");
        return 0;
    default:
        vBacnetTask(stat);
        serve_exchange(stat);
        return 0;
    }
}

void bac_qil_raiseError(int8_t code) { app.bacnet_error = code; }
bool bac_qil_IsFatalError(void) { return app.bacnet_error.load() == BACNET_FATAL_ERROR; }
int8_t bac_qil_getError(void) { return app.bacnet_error.load(); }

int qil_app_init(void)
{
    BACnet_QIL_starting = true;
    if (!LoadConfig()) {
        std::printf("NORFLASH error\n\r");
        return 0;
    }
    bsp_time_init(100);
    SetEngineSampleTime(ENGINE_SAMPLE_TIME);
    if (dGetGeneralData().bac_reload != 0) {
        // A reload request lets the coming initialisation section write its
        // retained variables once.
        (void)dSetGeneralDataField(&_GEN_DEFS::bac_reload, 0);   // a failed save is printed by the save
        prg_setRetainWriteableFlag(true);
    }
    return 1;
}

ST_BACKTASK_PARS_t* bac_qil_getParams(void) { return &app.bac_params; }
