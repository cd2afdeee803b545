#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "settings/configuration.h"

namespace {

// configuration.json's record is read as copies and changed only through
// conf_change: a reader's copy never moves under it, and a reader on another
// thread never sees a change half made.
TEST(ConfigurationRecord, CopiesOutAndChangesThroughOnePath)
{
    conf_change([](BOARD_CONFIGURATION& c) { c = BOARD_CONFIGURATION{}; });
    BOARD_CONFIGURATION copy = conf_get();
    std::strcpy(copy.bsp_conf.mstp_uart_name, "/dev/only-mine");
    EXPECT_STREQ(conf_get().bsp_conf.mstp_uart_name, "");

    conf_change([](BOARD_CONFIGURATION& c) { std::strcpy(c.bsp_conf.mstp_uart_name, "/dev/ttyS1"); });
    EXPECT_STREQ(conf_get().bsp_conf.mstp_uart_name, "/dev/ttyS1");
    EXPECT_STREQ(conf_getBspConf().mstp_uart_name, "/dev/ttyS1");
    EXPECT_STREQ(copy.bsp_conf.mstp_uart_name, "/dev/only-mine");

    // Two fields always changed together: a copy taken meanwhile has them equal.
    std::atomic<bool> done{false};
    std::atomic<int> torn{0};
    std::thread reader([&] {
        while (!done.load()) {
            const BOARD_CONFIGURATION c = conf_get();
            if (c.stat_interval != c.bacstats_interval)
                ++torn;
        }
    });
    for (uint32_t i = 1; i <= 2000; ++i)
        conf_change([i](BOARD_CONFIGURATION& c) {
            c.stat_interval = i;
            c.bacstats_interval = i;
        });
    done = true;
    reader.join();
    EXPECT_EQ(torn.load(), 0);
    conf_change([](BOARD_CONFIGURATION& c) { c = BOARD_CONFIGURATION{}; });
}

}  // namespace
