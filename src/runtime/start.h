#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

// Process state of the supervisor loop.
enum tasksm_phase : uint8_t {
    tasksm_phase_idle = 0,
    tasksm_phase_idetify_enter = 1,
    tasksm_phase_identify_cont = 2,
    tasksm_phase_identify_main = 3,
    tasksm_phase_identify_exit = 4,
    tasksm_phase_initialize_enter = 5,
    tasksm_phase_initialize_init = 6,
    tasksm_phase_configuration_appload = 7,
    tasksm_phase_normalrun_enter = 8,
    tasksm_phase_normalrun_init = 9,
    tasksm_phase_normalrun_main = 10,
    tasksm_phase_normalrun_export = 11,
    tasksm_phase_appless = 12,
    tasksm_phase_stopping = 13,
    tasksm_phase_stopped = 14,
    tasksm_phase_error = 15,
    tasksm_phase_restarting = 16,   // ReinitializeDevice: program and BACnet task stop, then start again
};

struct S_SIM_TASK {
    tasksm_phase phase;
};

// Set by the signal handler (and by the loop on watchdog expiry).
extern std::atomic<uint8_t>& exit_sig;
extern std::atomic<uint8_t>& quit_sig;

// Serialises TCP command execution.
extern std::mutex mx_tcpman;

// Process entry: brings the controller up and runs the supervisor loop.
// Returns the process exit status (0 after an orderly stop or --version).
int start(int argc, char** argv);

// Asks the supervisor for a warm or a cold restart (ReinitializeDevice, the web API).
void request_restart(bool cold);

void sig_handler(int signal);
int tcp_incoming_data(uint8_t* data, int length);
int running_func(void* parms);
void BACnetMSTP_LED_soleMaster();
