#include <gtest/gtest.h>

#include "support/process_runner.h"

#include <csignal>
#include <string>
#include <thread>

namespace {

using namespace klxtest;

// A controller that was never told of an LED drives no GPIO (pin 5 used to be
// exported by default, on any host); a configured pin with inverted polarity
// is exported, made an output and kept dark (pin high) while the controller
// is the only MS/TP master. All through the test's GPIO folder.
TEST(LedActivity, OnlyAConfiguredPinIsExportedAndLeftDark)
{
    struct Case {
        const char* what;
        bool configured;
    };
    for (const Case c : {Case{"no configuration", false}, Case{"pin 5, inverted", true}}) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        dir.write("gpio/gpio5/value", "");  // the kernel would create it on export
        if (c.configured)
            dir.write("configuration.json",
                      R"({"il_conf": {}, "bacnet_conf": {"mstp_conf": {"mstp_led_activity": 5, "mstp_led_polarity": 1},
                          "bip_conf": {"iface_name": "lo", "bacnet_port": )" +
                          std::to_string(free_port()) + "}}}");
        Process proc;
        ASSERT_TRUE(start_controller(proc, dir, {"-p", std::to_string(free_port())}));
        ASSERT_TRUE(proc.wait_for_output("MSTP serial port is")) << proc.output();

        bool ready = false;
        for (int i = 0; i < (c.configured ? 1000 : 100) && !ready; ++i) {
            ready = dir.read("gpio/gpio5/direction") == "out";
            if (!ready)
                std::this_thread::sleep_for(10ms);
        }
        EXPECT_EQ(ready, c.configured);
        EXPECT_EQ(dir.read("gpio/export"), c.configured ? "5" : "");

        proc.send_signal(SIGTERM);
        EXPECT_EQ(proc.wait_exit(), 0);
        EXPECT_EQ(dir.read("gpio/gpio5/value"), c.configured ? "1" : "");
    }
}

}  // namespace
