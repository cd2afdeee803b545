#pragma once

#include <string>

namespace klxtest {

// configuration.json text for a controller under test: BACnet/IP on "lo" and
// the TCP command port on free ports, the log in the working directory, no
// statistics file, and a process period of `il_interval_ms`.
std::string loopback_configuration(unsigned il_interval_ms = 100);

}  // namespace klxtest
