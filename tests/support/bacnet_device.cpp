/*
 * Starts and stops one controller under test, each in its own directory. start writes a JSON
 * configuration with the chosen device instance and a fresh BACnet/IP port on "lo", adds prog.hex
 * when an image is given, launches the process and waits for its ready line. stop sends SIGTERM
 * and waits for the exit status.
 */
#include "support/bacnet_device.h"

#include <csignal>

namespace klxtest {

bool BacnetDevice::start(std::uint32_t device_instance, const std::string& image_text)
{
    instance = device_instance;
    // The chosen port is kept in port so tests can reach the device; a second free_port call
    // supplies the IPPort setting in bsp_conf.
    port = free_port();
    dir.write("configuration.json",
              R"({"il_conf": {"il_interval": 100, "bacstats_interval": 0, "default_log_path": ".",
                  "bsp_conf": {"IPPort": )" + std::to_string(free_port()) +
                  R"(}}, "bacnet_conf": {"device_instance": )" + std::to_string(device_instance) +
                  R"(, "bip_conf": {"iface_name": "lo", "bacnet_port": )" + std::to_string(port) + "}}}");
    std::vector<std::string> args;
    // An empty image_text starts the controller with no program argument.
    if (!image_text.empty()) {
        dir.write("prog.hex", image_text);
        args.push_back("prog.hex");
    }
    // Ready means the process started and printed its BACnet initialisation line within 20 s.
    return start_controller(proc, dir, args) && proc.wait_for_output("Task BACNET Inizializzato\n\r", 20s);
}

int BacnetDevice::stop()
{
    proc.send_signal(SIGTERM);
    const auto status = proc.wait_exit(20s);
    // -1 stands for no exit within 20 s.
    return status ? *status : -1;
}

}  // namespace klxtest
