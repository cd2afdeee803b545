#pragma once

// A controller under test as a BACnet/IP device on loopback: its own working
// directory and configuration (interface "lo", a free UDP port, a chosen
// device instance), optionally a control program, started and waited for.

#include <cstdint>
#include <string>

#include "support/process_runner.h"

namespace klxtest {

struct BacnetDevice {
    TempDir dir;
    Process proc;
    std::uint16_t port = 0;           // its BACnet/IP port
    std::uint32_t instance = 0;

    // Writes the configuration (and prog.hex from image_text when not empty),
    // starts klx714 and waits for "Task BACNET Inizializzato". false on failure.
    bool start(std::uint32_t device_instance, const std::string& image_text = {});
    // SIGTERM and wait; the exit status, -1 when it did not end.
    int stop();
};

}  // namespace klxtest
