/*
 * Builds the controller's JSON configuration as one string, inserting the process period and two
 * ports, each taken from its own free_port() call.
 */
#include "support/loopback_config.h"

#include "support/process_runner.h"

namespace klxtest {

std::string loopback_configuration(unsigned il_interval_ms)
{
    return R"({"il_conf": {"il_interval": )" + std::to_string(il_interval_ms) +
           R"(, "bacstats_interval": 0, "default_log_path": ".", "bsp_conf": {"IPPort": )" +
           std::to_string(free_port()) + R"(}}, "bacnet_conf": {"bip_conf": {"iface_name": "lo", "bacnet_port": )" +
           std::to_string(free_port()) + "}}}";
}

}  // namespace klxtest
