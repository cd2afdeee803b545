#include <gtest/gtest.h>

#include "support/process_runner.h"

#include <csignal>
#include <string>
#include <thread>

namespace {

using namespace klxtest;

// The default device parameters name pin 5 with inverted polarity: the
// controller exports it, makes it an output and keeps the LED dark (pin high)
// while it is the only MS/TP master. All through the test's GPIO folder.
TEST(LedActivity, DefaultPinIsExportedAsOutputAndLeftDark)
{
    TempDir dir;
    dir.write("gpio/gpio5/value", "");  // the kernel would create it on export
    Process proc;
    ASSERT_TRUE(start_controller(proc, dir, {"-p", std::to_string(free_port())}));
    ASSERT_TRUE(proc.wait_for_output("MSTP serial port is")) << proc.output();

    bool ready = false;
    for (int i = 0; i < 1000 && !ready; ++i) {
        ready = dir.read("gpio/gpio5/direction") == "out";
        if (!ready)
            std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(ready);
    EXPECT_EQ(dir.read("gpio/export"), "5");
    EXPECT_EQ(dir.read("gpio/gpio5/value"), "1");

    proc.send_signal(SIGTERM);
    EXPECT_EQ(proc.wait_exit(), 0);
    EXPECT_EQ(dir.read("gpio/gpio5/value"), "1");
}

}  // namespace
