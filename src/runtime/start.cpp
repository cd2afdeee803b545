#include "runtime/start.h"

#include <cerrno>
#include <chrono>
#include <algorithm>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include <pthread.h>

#include "services/dcc.h"
#include "net/dlmstp.h"
#include "net/link_common.h"
#include "engine/engine.h"
#include "engine/memory.h"
#include "engine/retain_file.h"
#include "runtime/sc_manager.h"
#include "runtime/udp_manager.h"
#include "runtime/wiring.h"
#include "cmdport/tcpman.h"
#include "runtime/bsp.h"
#include "platform/bsp_time.h"
#include "platform/equipment.h"
#include "platform/file_atomic.h"
#include "platform/led.h"
#include "platform/log.h"
#include "platform/model_lock.h"
#include "platform/quiet_thread.h"
#include "platform/watchdog.h"
#include "net/bac_presence.h"
#include "objects/backup.h"
#include "platform/module_state.h"
#include "runtime/bac_qil_app.h"
#include "runtime/bac_stats.h"
#include "runtime/bacnet_task.h"
#include "runtime/mstp_manager.h"
#include "settings/configuration.h"
#include "settings/device_params.h"
#include "web/web_server.h"

std::mutex mx_tcpman;

namespace {

constexpr const char* kBoardModel = "KLX 714";
constexpr const char* kBuildDate = __DATE__;

constexpr uint64_t kTickMs = 10;
// Steps of APPLESS or error mode until its BACnet task runs (erase, settings,
// task set-up, first pass).
constexpr int kStartSteps = 4;
constexpr auto kTick = std::chrono::milliseconds(kTickMs);
// Longest sleep between supervisor steps: keeps the sole-master LED current.
constexpr uint64_t kIdleTickMs = 100;
constexpr size_t kFileNameSize = 128;
constexpr size_t kLogNameSize = 256;

// Exit statuses: a stop nobody asked for is not 0, so that a supervisor
// (systemd Restart=on-failure) brings the controller back.
constexpr int kExitStopped = 0;        // SIGINT, SIGTERM, SIGQUIT, --help, --version
constexpr int kExitWatchdog = 2;       // the command port's watchdog ran out
constexpr int kExitLinkDown = 3;       // BACnet/IP not up within bip_conf.link_timeout

constexpr const char* kUsage =
    "Usage: klx714 [--help] [--version] [-p <port>] [<control program file>]\n"
    "   or: klx714 --set-password <user> [viewer|operator|admin]\n"
    "  -p <port>   TCP command port (overrides IPPort of configuration.json)\n"
    "  <file>      control program image (qilasm output); without one: APPLESS mode\n"
    "  --set-password <user> [<role>]\n"
    "              set the password of an account of the HTTPS server (role admin\n"
    "              when not given), read from the terminal or standard input; exit\n"
    "  -h, --help  this text\n"
    "  --version   the version\n"
    "\n"
    "Works in the current directory (configuration.json, eeprom.bin, flash.bin, log/).\n"
    "As a service: /var/lib/klx714, seeded at the first start from\n"
    "/etc/klx714/configuration.json; the log is the journal (journalctl -u klx714).\n";

// ---- link queries ----------------------------------------------------------

bool mstp_is_sole_master() { return dlmstp_is_sole_master(); }

// Activity LED pin and polarity from the parameter record; the command port and
// the links rewrite the record from their threads.
std::pair<int, int> led_pin()
{
    const _GEN_DEFS params = dGetGeneralData();
    return {params.led_activity, params.led_polarity};
}

// ---- supervisor -----------------------------------------------------------

// Warm and cold from ReinitializeDevice; program from the command port.
enum class Restart : int { none, warm, cold, program };

struct StartState {
    std::atomic<uint8_t> exit_sig{0};
    std::atomic<uint8_t> quit_sig{0};
    // Set by the ReinitializeDevice handler (UDP or MS/TP thread), taken by the supervisor.
    std::atomic<Restart> restart_request{Restart::none};
};
StartState sup;
KLX_MODULE_STATE(sup, "runtime/start", [] {
    sup.exit_sig = 0;
    sup.quit_sig = 0;
    sup.restart_request = Restart::none;
});

// The start-up steps a restart runs back to back, up to normal run or another mode.
bool restarting_phase(tasksm_phase phase)
{
    return phase == tasksm_phase_initialize_init || phase == tasksm_phase_configuration_appload ||
           phase == tasksm_phase_normalrun_enter || phase == tasksm_phase_normalrun_init;
}

bool running_phase(tasksm_phase phase)
{
    return phase == tasksm_phase_normalrun_main || phase == tasksm_phase_appless || phase == tasksm_phase_error;
}

struct Supervisor {
    S_SIM_TASK taskSM{tasksm_phase_idle};
    char filename[kFileNameSize] = {};
    const char* pFilm = nullptr;
    ST_BACTASK_STAT_t bacnet_task_params{};
    bool sig_exit = false;
    bool warm_restart = false;   // the program's initialisation section keeps retained values
    int exit_status = kExitStopped;   // set with exit_sig by a stop the loop decides itself
    // Start-up is over: the program had its first pass, or APPLESS/error mode
    // has its BACnet task running. From then on the steps follow the
    // configured period; before, the phases wait for nothing, and the first
    // I-Am and the objects wait for them.
    bool started = false;
    int start_steps = 0;   // steps taken in a running phase before that

    // Next state, unless a termination signal or a restart is pending.
    void go(tasksm_phase next, bool signal_check = true)
    {
        if (signal_check && (quit_sig.load() || exit_sig.load()))
            next = tasksm_phase_stopping;
        else if (running_phase(next) && (sup.restart_request.load() != Restart::none || prg_getRequestRestart()))
            next = tasksm_phase_restarting;
        taskSM.phase = next;
    }

    void step();
};

void Supervisor::step()
{
    ST_BACTASK_STAT_t* p = &bacnet_task_params;
    switch (taskSM.phase) {
    case tasksm_phase_idle:
        go(tasksm_phase_idetify_enter);
        break;
    case tasksm_phase_idetify_enter:
        bac_qil_identify_enter(p);
        go(tasksm_phase_identify_cont);
        break;
    case tasksm_phase_identify_cont:
        bac_qil_identify_cont(p);
        go(tasksm_phase_identify_main);
        break;
    case tasksm_phase_identify_main:
        bac_qil_identify_main(p);
        go(tasksm_phase_identify_exit);
        break;
    case tasksm_phase_identify_exit:
        bac_qil_identify_exit(p);
        go(tasksm_phase_initialize_enter);
        break;
    case tasksm_phase_initialize_enter:
        bac_qil_initialize_enter(p);
        go(tasksm_phase_initialize_init);
        break;
    case tasksm_phase_initialize_init:
        bac_qil_initialize_init(p);
        go(tasksm_phase_configuration_appload);
        break;
    case tasksm_phase_configuration_appload:
        if (!pFilm) {
            go(tasksm_phase_appless, false);
            break;
        }
        std::snprintf(p->ach_AppName, sizeof p->ach_AppName, "%s", filename);
        p->bit_AppRcv = 1;
        p->bit2_AppTyp = 2;
        if (bac_qil_configuration_appload(p) < 0) {
            go(tasksm_phase_error, false);
        } else {
            // A warm start keeps retained values, whatever the initialisation section stores.
            if (warm_restart)
                prg_setRetainWriteableFlag(false);
            go(tasksm_phase_normalrun_enter);
        }
        warm_restart = false;
        break;
    case tasksm_phase_normalrun_enter:
        if (bac_qil_normalrun_enter(p) < 0)
            go(tasksm_phase_error, false);
        else
            go(tasksm_phase_normalrun_init);
        break;
    case tasksm_phase_normalrun_init:
        bac_qil_normalrun_init(p);
        go(tasksm_phase_normalrun_main);
        break;
    case tasksm_phase_normalrun_main:
        bac_qil_normalrun_main(p);
        running_func(nullptr);
        if (bsp_watchDogElapsed() == 1 && !exit_sig.load() && !quit_sig.load()) {
            std::printf("ERROR: watchdog not fed in time, stopping (exit status %d)\n\r", kExitWatchdog);
            log_func(log_fatal, "ERROR: watchdog not fed in time, stopping (exit status %d)", kExitWatchdog);
            exit_status = kExitWatchdog;
            exit_sig = 1;
        }
        go(tasksm_phase_normalrun_main);
        break;
    case tasksm_phase_normalrun_export:
        bac_qil_normalrun_main_export(p);
        go(tasksm_phase_normalrun_export, false);
        break;
    case tasksm_phase_appless:
        bac_qil_appless(p);
        go(tasksm_phase_appless);
        break;
    case tasksm_phase_stopping:
        std::printf("\n\rGot term signal\n\r");
        std::fflush(stdout);
        log_func(log_fatal, "Got TERM signal, exit");
        // No management request may reach the objects while they go.
        web_server_stop();
        bac_qil_stopping(p);
        go(tasksm_phase_stopped, false);
        break;
    case tasksm_phase_stopped:
        // The BACnet/IP link lives for the whole process: it ends here, before
        // the board goes (the MS/TP link ended with the BACnet task).
        udp_manager_exit();
        sc_manager_exit();
        bsp_destroy();
        bac_presence_destroy();
        sig_exit = true;
        break;
    case tasksm_phase_error:
        bac_qil_error(p);
        go(tasksm_phase_error);
        break;
    case tasksm_phase_restarting: {
        Restart kind = sup.restart_request.exchange(Restart::none);
        // A BACnet restart also serves a command-port one asked for meanwhile.
        if (prg_takeRequestRestart() && kind == Restart::none)
            kind = Restart::program;
        if (kind == Restart::program) {
            std::printf("Riavvio del programma richiesto dalla porta comandi\n\r");
            log_func(log_info, "Program restart requested over the command port: retained memory cleared");
        } else {
            const bool cold = kind == Restart::cold;
            std::printf("Riavvio %s richiesto via BACnet\n\r", cold ? "a freddo" : "a caldo");
            log_func(log_info, "%s restart requested over BACnet", cold ? "Cold" : "Warm");
        }
        // Whether the program in program memory ran: a command-port restart runs it again.
        const bool program_loaded = prg_getProgramState() == PRG_STATE_RUNNING ||
                                    prg_getProgramState() == PRG_STATE_STOPPED;
        // The MS/TP thread is joined here, never under the object-model lock.
        mstp_manager_exit();
        // From the stop to the objects the program creates again, no request
        // is served: a client sees the old objects, then the new ones, never
        // an object list without them.
        ModelLock guard;
        if (kind == Restart::program)
            IO_RetainMemoryInit();   // written out as the new image below
        // As at a power cycle: retained memory written out, everything stopped,
        // retained memory read back, then the start-up steps again.
        bac_qil_stopping(p);
        if (kind == Restart::program)
            (void)rf_FlushOnStop();   // outside normal run the stop did not write it; a failure is printed
        // A checked restore replaces the files now, after everything that writes them stopped.
        Backup_Restore_Commit();
        rf_Init();
        warm_restart = kind == Restart::warm;
        if (kind == Restart::program && program_loaded) {
            // The program memory as it is (a command-port write included), not the file again.
            prg_setRetainWriteableFlag(true);
            prg_setRequestToStop(false);
            go(tasksm_phase_normalrun_enter);
        } else {
            // enable always succeeds
            (void)dcc_set_status_duration(COMMUNICATION_ENABLE, 0);   // a restarted device talks again
            go(tasksm_phase_initialize_init);
        }
        while (restarting_phase(taskSM.phase))
            step();
        if (taskSM.phase == tasksm_phase_normalrun_main)
            step();   // the scan and the objects' do-init
        break;
    }
    }
}

void parse_command_line(int argc, char** argv, Supervisor& sv)
{
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        if (std::strncmp(arg, "-p", 2) == 0) {
            if (i + 1 < argc) {
                // Only a whole number 1..65535: anything else would bind an
                // ephemeral port or a port cut to 16 bits without a word.
                const char* text = argv[++i];
                char* end = nullptr;
                errno = 0;
                const long port = std::strtol(text, &end, 10);
                if (end != text && *end == '\0' && errno == 0 && port >= 1 && port <= 65535) {
                    conf_change([port](BOARD_CONFIGURATION& c) { c.bsp_conf.IPPort = static_cast<uint16_t>(port); });
                } else {
                    const int kept = conf_getBspConf().IPPort;
                    std::printf("Invalid command port '%s' (not 1..65535), keeping port %d\n\r", text, kept);
                    log_func(log_warning, "Invalid command port '%s' (not 1..65535), keeping port %d", text, kept);
                }
            }
        } else if (arg[0] == '-') {
            std::printf("Unknown option '%s'\n\r", arg);
            log_func(log_warning, "Unknown option '%s'", arg);
        } else {
            std::snprintf(sv.filename, sizeof sv.filename, "%s", arg);
            sv.pFilm = sv.filename;
        }
    }
}

// Options that end the process before anything is read or written. -1 when
// the start goes on, else the exit status.
int check_options(int argc, char** argv)
{
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        if (std::strcmp(arg, "--help") == 0 || std::strcmp(arg, "-h") == 0) {
            std::fputs(kUsage, stdout);
            return kExitStopped;
        }
        if (std::strcmp(arg, "--version") == 0) {
            std::printf("%s\n", BSP_FIRMWARE_VERSION);
            return kExitStopped;
        }
        if (std::strncmp(arg, "-p", 2) == 0)
            ++i;   // its value, checked once the configuration is read
    }
    return -1;
}

// The log does not create its directory and stays silent when it cannot
// write: a missing directory would lose every line without a word. Called
// once the log file is set, so that the note reaches the new log too.
void ensure_log_directory(const char* path)
{
    if (path == nullptr || path[0] == '\0')
        return;
    const int made = log_make_directory(path);
    if (made > 0) {
        std::printf("INFO: log directory %s did not exist, created\n\r", path);
        log_func(log_warning, "INFO: log directory %s did not exist, created", path);
    } else if (made < 0) {
        std::printf("ERROR: log directory %s cannot be created: %s\n\r", path, std::strerror(errno));
    }
}

// A kill during a save leaves its temp file; nothing saves yet at this point.
void remove_stale_temp_files(const char* log_dir)
{
    const auto note = [](const char* path) { log_func(log_info, "Stale temp file %s removed", path); };
    (void)file_atomic_remove_stale(".", note);
    if (log_dir != nullptr && log_dir[0] != '\0' && std::strcmp(log_dir, ".") != 0)
        (void)file_atomic_remove_stale(log_dir, note);
}

void install_signal_handlers()
{
    struct sigaction sa {};
    sa.sa_handler = sig_handler;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;
    sigaction(SIGQUIT, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    // A peer that resets a TCP or TLS connection while we write to it ends
    // that connection (EPIPE), not the controller: OpenSSL and the HTTP
    // library write with plain write(2).
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGPIPE, &ignore, nullptr);
}

bool create_command_thread(pthread_t* thread, tcpman* params)
{
    return with_termination_signals_blocked(
        [&] { return pthread_create(thread, nullptr, TCPMan_task, params) == 0; });
}

} // namespace

// Names for fields of the module's state.
std::atomic<uint8_t>& exit_sig = sup.exit_sig;
std::atomic<uint8_t>& quit_sig = sup.quit_sig;

void request_restart(bool cold) { sup.restart_request.store(cold ? Restart::cold : Restart::warm); }

int start(int argc, char** argv)
{
    Supervisor sv;

    if (argc > 1 && std::strcmp(argv[1], "--set-password") == 0)
        return web_set_password_main(argc > 2 ? argv[2] : nullptr, argc > 3 ? argv[3] : nullptr);
    // Asking for help must not start a controller in the current directory.
    if (const int status = check_options(argc, argv); status >= 0) {
        std::fflush(stdout);
        return status;
    }
    // A supervising script reads the console as it happens.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);

    std::printf("Starting %s board v. %s - %s\n", kBoardModel, BSP_FIRMWARE_VERSION, kBuildDate);
    // The layers below call up through their hooks from the first load on.
    wire();
    if (!LoadConfig()) {
        conf_change([](BOARD_CONFIGURATION& c) { set_default_configuration(&c); });
        std::puts("Configuration file not found, use default");
    }

    const BOARD_CONFIGURATION first = conf_get();
    char logfilename[kLogNameSize];
    std::snprintf(logfilename, sizeof logfilename, "%s/%s", first.default_log_path, "log.txt");
    log_set_limits(first.log_max_kb, first.log_files);
    log_set_repeat_limit(first.log_repeat_limit, uint64_t{first.log_repeat_window_s} * 1000);
    log_set_file(logfilename);
    ensure_log_directory(first.default_log_path);
    log_func(log_info, "Starting %s board v. %s - %s", kBoardModel, BSP_FIRMWARE_VERSION, kBuildDate);
    remove_stale_temp_files(first.default_log_path);

    parse_command_line(argc, argv, sv);
    Backup_Set_Program_File(sv.pFilm);
    if (!sv.pFilm) {
        std::printf("No input file, lauch simulator in APPLESS mode\n\r");
        log_func(log_info, "No input file, lauch simulator in APPLESS mode");
    }

    bsp_struct bsp_parms{};
    std::snprintf(bsp_parms.com_name[0], sizeof bsp_parms.com_name[0], "%s",
                  conf_getBspConf().mstp_uart_name);
    bsp_init(&bsp_parms);
    std::printf("MSTP serial port is %s\n\r", bsp_parms.com_name[0]);
    log_func(log_info, "MSTP serial port is %s", bsp_parms.com_name[0]);

    {
        const auto [pin, polarity] = led_pin();
        BSP_LED_Init(pin, polarity);
    }
    install_signal_handlers();

    tcpman tcp_parms{};
    tcp_parms.incoming_callback = tcp_incoming_data;
    pthread_t thrid_tcpman;
    if (!create_command_thread(&thrid_tcpman, &tcp_parms)) {
        std::puts("ERROR: [main] impossible to create TCPMAN thread");
        log_func(log_fatal, "ERROR: [main] impossible to create TCPMAN thread");
        return 1;
    }

    // The management server, when configured: beside the command port, never
    // in its place; without it the controller runs on.
    WEB_SERVICES web{};
    web.command = tcp_incoming_data;
    web.restart = request_restart;
    web.start_ms = Time_getTimer();
    (void)web_server_start(web);

    uint64_t stat_timer = Time_getTimer();
    uint64_t qil_timer = stat_timer;
    sv.bacnet_task_params.bit4_Status = 0;
    sv.bacnet_task_params.bac_qil_normalrun_main_starting_cb = nullptr;
    sv.bacnet_task_params.bac_qil_normalrun_main_started_cb = nullptr;

    while (!sv.sig_exit) {
        // The periods as the configuration gives them now (a reload may change them).
        const BOARD_CONFIGURATION conf = conf_get();
        const uint64_t period = sv.started ? conf.stat_interval : kTickMs;
        // Between steps only the LED needs a look: sleep until the next step or
        // statistics record is due instead of waking every tick.
        const bool ticking = sv.taskSM.phase == tasksm_phase_stopping || sv.taskSM.phase == tasksm_phase_stopped;
        if (ticking) {
            std::this_thread::sleep_for(kTick);
        } else {
            uint64_t wait = LinkTimer{qil_timer, period}.wait();
            if (conf.bacstats_interval != 0)
                wait = std::min(wait, LinkTimer{stat_timer, conf.bacstats_interval}.wait());
            // Never finer than the tick, so a due time is met as before.
            std::this_thread::sleep_for(std::chrono::milliseconds(std::clamp<uint64_t>(wait, kTickMs, kIdleTickMs)));
        }
        if (Time_elapsedTimer(stat_timer, conf.bacstats_interval)) {
            stat_timer = Time_getTimer();
            if (conf.bacstats_interval != 0)
                Log_Bacnet_Stats(conf.default_log_path);
        }
        BACnetMSTP_LED_soleMaster();
        log_flush_held(false);
        // Once stopping, the stop sequence runs on the next ticks instead of
        // waiting whole process periods.
        bool stopping = sv.taskSM.phase == tasksm_phase_stopping ||
                        sv.taskSM.phase == tasksm_phase_stopped;
        // A BACnet/IP link that did not start is tried again; one that cannot
        // come up in time ends the process, so that its supervisor restarts it.
        if (!stopping && udp_manager_retry() < 0 && !exit_sig.load() && !quit_sig.load()) {
            sv.exit_status = kExitLinkDown;
            exit_sig = 1;
        }
        // A stop request is served on this tick, not after a whole process
        // period (which may be long).
        const bool stop_requested = exit_sig.load() || quit_sig.load();
        if (stopping || stop_requested || Time_elapsedTimer(qil_timer, period)) {
            qil_timer = Time_getTimer();
            const tasksm_phase before = sv.taskSM.phase;
            sv.step();
            // APPLESS and error mode bring the BACnet task up in a few steps;
            // the bound holds even if it never comes up.
            if (!sv.started && running_phase(before))
                sv.started = before == tasksm_phase_normalrun_main || bacnet_isTaskInited() ||
                             ++sv.start_steps >= kStartSteps;
        }
    }

    // Cooperative stop: the threads are woken and joined, never cancelled.
    web_server_stop();
    TCPMan_requestStop();
    pthread_join(thrid_tcpman, nullptr);
    log_flush_held(true);
    std::fflush(stdout);
    return sv.exit_status;
}

void sig_handler(int signal)
{
    if (signal == SIGQUIT)
        quit_sig = 1;
    else if (signal == SIGINT || signal == SIGTERM)
        exit_sig = 1;
}

int tcp_incoming_data(uint8_t* data, int length)
{
    std::lock_guard<std::mutex> lk(mx_tcpman);
    return TCPMan_Cmd(data, length);
}

int running_func(void* /*parms*/)
{
    bsp_runtime();
    return 0;
}

void BACnetMSTP_LED_soleMaster()
{
    const auto [pin, polarity] = led_pin();
    BSP_LED_Set(2, !mstp_is_sole_master(), pin, polarity);
}
